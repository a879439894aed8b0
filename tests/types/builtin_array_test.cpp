// The array template: owning, borrowing and unowned states, element management,
// and the failure paths of its allocations.
#include <bit>

#include "builtin_support.h"
#include "os/mx_os_control.h"
#include "tests/support/opcua_type_probe.h"

using namespace builtin_test;
using dztest::Hex;
using dztest::ToHex;

namespace {

class BuiltinArray : public LeakCheck {};
using StringArray = OpcUaArray<OpcUaString>;

TEST_F(BuiltinArray, NewResizeAndEncode) {
  // A default array has null Data and End and encodes as count 0 (four zero bytes), not as the
  // null array FF FF FF FF.
  StringArray a;
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_EQ(a.Count(), 0);
  EXPECT_EQ(a.Data(), nullptr);
  EXPECT_EQ(a.End(), nullptr);
  std::vector<uint8_t> out;
  ASSERT_EQ(EncodeToVector(a, &out), MX_OK);
  EXPECT_EQ(ToHex(out), "00 00 00 00");

  // Resize(0) allocates an owned empty block, so Data is non-null and equal to End.
  ASSERT_EQ(a.Resize(0), MX_OK);
  EXPECT_TRUE(a.Owns());
  EXPECT_NE(a.Data(), nullptr);
  EXPECT_EQ(a.Data(), a.End());
  EXPECT_TRUE(a.IsEmpty());
  ASSERT_EQ(a.Append(dztest::UaString("x")), MX_OK);  // frees the empty block
  EXPECT_EQ(a.Count(), 1);

  // A negative count fails with kOpcUaNoMemory and leaves the array empty with null Data.
  EXPECT_EQ(a.Resize(-1).Word(), kOpcUaNoMemory.Word());
  EXPECT_EQ(a.Count(), 0);
  EXPECT_EQ(a.Data(), nullptr);
}

TEST_F(BuiltinArray, ResizeNeverKeepsValues) {
  // Count 3, then three strings of Int32 length 1 and one byte each.
  std::vector<uint8_t> wire = Hex("03 00 00 00 01 00 00 00 61 01 00 00 00 62 01 00 00 00 63");
  StringArray a;
  uint32_t offset = 0;
  ASSERT_EQ(a.Decode(wire.data(), &offset, static_cast<uint32_t>(wire.size())), MX_OK);
  ASSERT_EQ(a.Count(), 3);
  EXPECT_STREQ(a.At(2)->Data(), "c");
  // Resizing to the same count gives fresh null elements; the decoded values are gone.
  ASSERT_EQ(a.Resize(3), MX_OK);
  for (uint32_t i = 0; i < 3; ++i) EXPECT_TRUE(a.At(i)->IsNull());
  EXPECT_EQ(a.End() - a.Data(), 3);
}

TEST_F(BuiltinArray, AppendCopiesAndGrowsByOne) {
  StringArray a;
  OpcUaString first = dztest::UaString("first"), second = dztest::UaString("second");
  ASSERT_EQ(a.Append(first), MX_OK);
  ASSERT_EQ(a.Append(second), MX_OK);
  ASSERT_EQ(a.Count(), 2);
  EXPECT_STREQ(a.At(0)->Data(), "first");
  EXPECT_STREQ(a.At(1)->Data(), "second");
  // Append copies the string: the element's bytes are not the source's.
  EXPECT_NE(a.At(0)->Data(), first.Data());

  OpcUaString* before = a.Data();
  // The next allocation fails; the failed append leaves count, block and ownership as they were.
  MxOsControl::FailAllocation(1);
  EXPECT_EQ(a.Append(OpcUaString()).Word(), kOpcUaNoMemory.Word());
  MxOsControl::FailAllocation(0);
  EXPECT_EQ(a.Count(), 2);
  EXPECT_EQ(a.Data(), before);
  EXPECT_TRUE(a.Owns());
}

TEST_F(BuiltinArray, BorrowingArraysReleaseNothing) {
  StringArray owner;
  ASSERT_EQ(owner.Append(dztest::UaString("a")), MX_OK);
  ASSERT_EQ(owner.Append(dztest::UaString("b")), MX_OK);
  ASSERT_EQ(owner.Append(dztest::UaString("c")), MX_OK);
  {
    StringArray view;
    // Assign from an owning array borrows its block: same Data, not owned, and Clear empties only
    // the view, as owner still reads "c" below.
    view.Assign(owner);
    EXPECT_FALSE(view.Owns());
    EXPECT_EQ(view.Count(), 3);
    EXPECT_EQ(view.Data(), owner.Data());
    view.Clear();
    EXPECT_TRUE(view.IsEmpty());
    // The copy constructor borrows as well.
    StringArray copy(owner);
    // Appending to a borrower copies the borrowed elements into its own block.
    ASSERT_EQ(copy.Append(dztest::UaString("d")), MX_OK);
    EXPECT_TRUE(copy.Owns());
    EXPECT_NE(copy.Data(), owner.Data());
    EXPECT_STREQ(copy.At(3)->Data(), "d");
    EXPECT_STREQ(copy.At(0)->Data(), "a");
  }
  EXPECT_STREQ(owner.At(2)->Data(), "c");
  owner.Assign(owner);  // self-assignment keeps the owning state
  EXPECT_TRUE(owner.Owns());
  EXPECT_EQ(owner.Count(), 3);
}

TEST_F(BuiltinArray, NullArrayRoundTrip) {
  // Count -1 is the null array: Count reports -1, yet IsEmpty holds and it re-encodes as FF FF FF
  // FF.
  std::vector<uint8_t> wire = Hex("FF FF FF FF");
  StringArray a;
  uint32_t offset = 0;
  ASSERT_EQ(a.Decode(wire.data(), &offset, 4), MX_OK);
  EXPECT_TRUE(a.IsEmpty());
  EXPECT_EQ(a.Count(), -1);
  EXPECT_EQ(a.Data(), a.End());
  std::vector<uint8_t> out;
  ASSERT_EQ(EncodeToVector(a, &out), MX_OK);
  EXPECT_EQ(ToHex(out), "ff ff ff ff");
  ASSERT_EQ(a.Append(dztest::UaString("x")), MX_OK);  // a null array appends as an empty one
  EXPECT_EQ(a.Count(), 1);
}

TEST_F(BuiltinArray, FailedElementKeepsTheBlockOwned) {
  // The third element's Int32 length has only three bytes, so decoding fails with kOpcUaBadData
  // while the first two elements stay in the owned block and the third stays null.
  std::vector<uint8_t> wire = Hex("03 00 00 00 01 00 00 00 61 01 00 00 00 62 FF FF 00");
  StringArray a;
  uint32_t offset = 0;
  EXPECT_EQ((a.Decode(wire.data(), &offset, static_cast<uint32_t>(wire.size()))).Word(),
            kOpcUaBadData.Word());
  EXPECT_EQ(a.Count(), 3);
  EXPECT_TRUE(a.Owns());
  EXPECT_STREQ(a.At(1)->Data(), "b");
  EXPECT_TRUE(a.At(2)->IsNull());
}

TEST_F(BuiltinArray, ScalarArrays) {
  OpcUaUInt32Array a;
  ASSERT_EQ(a.Resize(3), MX_OK);
  for (uint32_t i = 0; i < 3; ++i) *a.At(i) = i + 1;
  std::vector<uint8_t> out;
  ASSERT_EQ(EncodeToVector(a, &out), MX_OK);
  EXPECT_EQ(ToHex(out), "03 00 00 00 01 00 00 00 02 00 00 00 03 00 00 00");
  OpcUaUInt32Array view(a);  // borrows
  EXPECT_FALSE(view.Owns());
  OpcUaUInt32Array decoded;
  uint32_t offset = 0;
  ASSERT_EQ(decoded.Decode(out.data(), &offset, static_cast<uint32_t>(out.size())), MX_OK);
  EXPECT_TRUE(decoded.Owns());
  // offset is reset to 0 inside the call; decoding into an owning array replaces its block.
  ASSERT_EQ(decoded.Decode(out.data(), &(offset = 0), static_cast<uint32_t>(out.size())), MX_OK);  // replaces its block
  EXPECT_EQ(*decoded.At(2), 3u);
  MxOsControl::FailAllocation(1);
  // Unlike a failed Append, a failed Resize leaves the array empty.
  EXPECT_EQ(a.Resize(4).Word(), kOpcUaNoMemory.Word());
  MxOsControl::FailAllocation(0);
  EXPECT_EQ(a.Count(), 0);
  EXPECT_TRUE(a.IsEmpty());

  OpcUaScalar64Array d;
  ASSERT_EQ(d.Resize(1), MX_OK);
  *d.At(0) = std::bit_cast<uint64_t>(1.0);
  ASSERT_EQ(EncodeToVector(d, &out), MX_OK);
  // 1.0 has the bits 0x3FF0000000000000, little-endian after the count: 00 ... 00 f0 3f.
  EXPECT_EQ(ToHex(out), "01 00 00 00 00 00 00 00 00 00 f0 3f");
}

}  // namespace
