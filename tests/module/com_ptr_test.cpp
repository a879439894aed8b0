#include <gtest/gtest.h>

#include "fake_object.h"
#include "module/base/mx_com_ptr.h"
#include "tests/support/result_print.h"

using dztest::FakeObject;

namespace {

const MxGuid kServed = MxIid(0x0313000B);
const MxGuid kRefused = MxIid(0x03130006);

TEST(MxComPtrTest, AssignReferencesNewReleasesOldAndCopiesId) {
  FakeObject a, b;
  {
    MxComPtr<IMxBase> p;
    p.Assign(&a, 0x1234);
    EXPECT_EQ(a.Refs(), 1);
    EXPECT_EQ(p.ObjectId(), 0x1234u);
    p.Assign(&a, 0x1234);  // itself: never drops to zero on the way
    EXPECT_EQ(a.Refs(), 1);
    MxComPtr<IMxBase> copy(p);
    EXPECT_EQ(a.Refs(), 2);
    EXPECT_EQ(copy.ObjectId(), 0x1234u);
    copy.Assign(&b, 7);
    EXPECT_EQ(a.Refs(), 1);
    EXPECT_EQ(b.Refs(), 1);
    MxComPtr<IMxBase> moved(std::move(copy));
    EXPECT_EQ(copy.Get(), nullptr);
    EXPECT_EQ(b.Refs(), 1);
    EXPECT_EQ(moved.ObjectId(), 7u);
    p = moved;  // copy-assign: a released, b referenced
    EXPECT_EQ(a.Refs(), 0);
    EXPECT_EQ(b.Refs(), 2);
    p = std::move(moved);
    EXPECT_EQ(b.Refs(), 1);
    p.Release();
    EXPECT_EQ(p.Get(), nullptr);
    EXPECT_EQ(b.Refs(), 0);
    p.Release();  // a second release does nothing
    EXPECT_EQ(b.releases, 2);
  }
  EXPECT_EQ(a.Refs(), 0);
  EXPECT_EQ(b.Refs(), 0);
}

TEST(MxComPtrTest, AssignQI) {
  FakeObject served({kServed}), other({kServed});
  MxComPtr<IMxBase> p;
  // Null object on a null pointer: MX_E_NOINTERFACE and nothing touched.
  EXPECT_EQ(p.AssignQI(nullptr, kServed), MX_E_NOINTERFACE);
  EXPECT_EQ(p.Get(), nullptr);

  EXPECT_EQ(p.AssignQI(&served, kServed), MX_OK);
  EXPECT_EQ(p.Get(), &served);
  EXPECT_EQ(served.Refs(), 1);
  // Refused query: the old pointer is released and the pointer is left null.
  EXPECT_EQ(p.AssignQI(&other, kRefused), MX_E_NOINTERFACE);
  EXPECT_EQ(p.Get(), nullptr);
  EXPECT_EQ(served.Refs(), 0);
  EXPECT_EQ(other.Refs(), 0);
  // Re-querying the held object itself keeps it alive.
  ASSERT_EQ(p.AssignQI(&served, kServed), MX_OK);
  EXPECT_EQ(p.AssignQI(p.Get(), kServed), MX_OK);
  EXPECT_EQ(served.Refs(), 1);
  // A null object clears a held pointer.
  EXPECT_EQ(p.AssignQI(nullptr, kServed), MX_E_NOINTERFACE);
  EXPECT_EQ(p.Get(), nullptr);
  EXPECT_EQ(served.Refs(), 0);
}

TEST(MxComPtrTest, AssignQIFromPtrReleasesTheSourceCopy) {
  FakeObject served({kServed});
  MxComPtr<IMxBase> source(&served, 0x42);
  MxComPtr<IMxBase> target;
  EXPECT_EQ(target.AssignQIFromPtr(source, kServed), MX_OK);
  // Source still holds its own; the by-value copy was given back.
  EXPECT_EQ(served.Refs(), 2);
  EXPECT_EQ(target.ObjectId(), 0x42u);
  EXPECT_EQ(target.AssignQIFromPtr(MxComPtr<IMxBase>(), kServed), MX_E_NOINTERFACE);
  EXPECT_EQ(target.Get(), nullptr);
  EXPECT_EQ(target.AssignQIFromPtr(source, kRefused), MX_E_NOINTERFACE);
  EXPECT_EQ(served.Refs(), 1);
  source.Release();
  EXPECT_EQ(served.Refs(), 0);
}

}  // namespace
