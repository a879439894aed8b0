// Every structure class: binary round trip of a filled value, the measuring pass,
// every truncated prefix, and copies. Values come from the generated Fill helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <typeinfo>
#include <string>
#include <vector>

#include "module/base/mx_alloc.h"
#include "opcua/types/generated/opcua_structures.h"
#include "os/mx_os_control.h"
#include "tests/support/owned_structure.h"
#include "structures_gen_fill.h"
#include "table.h"
#include "tests/support/result_print.h"

namespace {

using dztest::kStructureClasses;
using dztest::kStructureClassInfoCount;
using dztest::StructureClassInfo;

using Owned = dztest::OwnedStructure;

std::vector<uint8_t> EncodeAll(const OpcUaExtensionObject& v, MxResult* result) {
  uint32_t measured = 0;
  *result = v.Encode(nullptr, &measured, kOpcUaMeasureUnbounded);
  if (MxFailed(*result)) return {};
  std::vector<uint8_t> out(measured + 1, 0xCD);  // one spare byte must stay untouched
  uint32_t offset = 0;
  *result = v.Encode(out.data(), &offset, measured);
  EXPECT_EQ(offset, measured) << "measuring pass and writing pass disagree";
  EXPECT_EQ(out.back(), 0xCD) << "wrote past the measured size";
  out.pop_back();
  return out;
}

class EveryStructure : public ::testing::TestWithParam<uint32_t> {
 protected:
  const StructureClassInfo& Info() const { return kStructureClasses[GetParam()]; }
};

std::string ClassName(const ::testing::TestParamInfo<uint32_t>& p) { return kStructureClasses[p.param].name; }

INSTANTIATE_TEST_SUITE_P(All, EveryStructure, ::testing::Range(0u, 327u), ClassName);

// Fill, encode, decode into a fresh object, encode again: same bytes, every byte
// consumed. Different seeds must give different bytes for classes with fields, so
// a field that is skipped or written twice cannot hide behind equal values.
TEST_P(EveryStructure, RoundTripsAndMeasures) {
  const StructureClassInfo& info = Info();
  const int64_t start = MxOsControl::LiveBlocks();
  {
    Owned a(info.make());
    info.fill(a.get(), 7);
    MxResult r = MX_OK;
    std::vector<uint8_t> bytes = EncodeAll(*a, &r);
    ASSERT_TRUE(MxSucceeded(r));
    if (info.fieldCount == 0) {
      EXPECT_TRUE(bytes.empty());
    }

    Owned b(info.make());
    uint32_t offset = 0;
    ASSERT_EQ(b->Decode(bytes.data(), &offset, uint32_t(bytes.size())), MX_OK);
    EXPECT_EQ(offset, bytes.size());
    std::vector<uint8_t> again = EncodeAll(*b, &r);
    ASSERT_TRUE(MxSucceeded(r));
    EXPECT_EQ(dztest::ToHex(again), dztest::ToHex(bytes));

    if (info.fieldCount > 0) {
      Owned c(info.make());
      info.fill(c.get(), 8);
      std::vector<uint8_t> other = EncodeAll(*c, &r);
      EXPECT_NE(dztest::ToHex(other), dztest::ToHex(bytes));
    }
  }
  EXPECT_EQ(MxOsControl::LiveBlocks(), start);
}

// Wrapped in an ExtensionObject the value carries its encoding id and length and
// comes back, through the factory, as an object of its own class.
TEST_P(EveryStructure, TravelsAsExtensionObjectBody) {
  const StructureClassInfo& info = Info();
  const int64_t start = MxOsControl::LiveBlocks();
  {
    Owned a(info.make());
    info.fill(a.get(), 9);
    MxResult r = MX_OK;
    const std::vector<uint8_t> body = EncodeAll(*a, &r);
    ASSERT_TRUE(MxSucceeded(r));
    OpcUaExtensionObject wrapper;
    ASSERT_EQ(wrapper.SetBody(a.get()), MX_OK);
    EXPECT_EQ(wrapper.GetBinaryEncodingId(), info.binaryId);
    const std::vector<uint8_t> bytes = EncodeAll(wrapper, &r);
    ASSERT_TRUE(MxSucceeded(r));
    ASSERT_GE(bytes.size(), body.size() + 7);
    const size_t head = bytes.size() - body.size();
    uint32_t length = 0;
    std::memcpy(&length, &bytes[head - 4], 4);
    EXPECT_EQ(length, body.size());
    EXPECT_EQ(bytes[head - 5], 0x01);

    OpcUaExtensionObject back;
    uint32_t offset = 0;
    ASSERT_EQ(back.Decode(bytes.data(), &offset, uint32_t(bytes.size())), MX_OK);
    EXPECT_EQ(offset, bytes.size());
    ASSERT_NE(back.Body(), nullptr);
    const OpcUaExtensionObject& decoded = *back.Body();
    const OpcUaExtensionObject& original = *a;
    EXPECT_EQ(typeid(decoded), typeid(original));
    EXPECT_EQ(dztest::ToHex(EncodeAll(*back.Body(), &r)), dztest::ToHex(body));
  }
  EXPECT_EQ(MxOsControl::LiveBlocks(), start);
}

// Each prefix of a valid encoding must fail without reading past the prefix and
// without leaking whatever the partial decode made.
TEST_P(EveryStructure, EveryTruncatedPrefixFailsCleanly) {
  const StructureClassInfo& info = Info();
  if (info.fieldCount == 0) {
    // Nothing to cut: an empty input decodes and nothing is consumed.
    Owned b(info.make());
    uint32_t offset = 0;
    EXPECT_EQ(b->Decode(nullptr, &offset, 0), MX_OK);
    EXPECT_EQ(offset, 0u);
    return;
  }
  const int64_t start = MxOsControl::LiveBlocks();
  {
    Owned a(info.make());
    info.fill(a.get(), 3);
    MxResult r = MX_OK;
    std::vector<uint8_t> bytes = EncodeAll(*a, &r);
    ASSERT_TRUE(MxSucceeded(r));
    for (uint32_t cut = 0; cut < bytes.size(); ++cut) {
      // A copy of exactly the prefix, so that a read past it is caught by ASan.
      std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + cut);
      Owned b(info.make());
      uint32_t offset = 0;
      MxResult d = b->Decode(prefix.data(), &offset, cut);
      EXPECT_TRUE(MxFailed(d)) << "prefix of " << cut << " of " << bytes.size() << " bytes decoded";
      EXPECT_LE(offset, cut);
    }
  }
  EXPECT_EQ(MxOsControl::LiveBlocks(), start);
}

// Each allocation of a decode failing in turn: the decode reports out of memory
// (or, for a body the factory could not make, goes on without it) and leaks nothing.
TEST_P(EveryStructure, AllocationFailuresDuringDecodeLeakNothing) {
  const StructureClassInfo& info = Info();
  if (info.fieldCount == 0) return;
  const int64_t start = MxOsControl::LiveBlocks();
  {
    Owned a(info.make());
    info.fill(a.get(), 4);
    MxResult r = MX_OK;
    std::vector<uint8_t> bytes = EncodeAll(*a, &r);
    ASSERT_TRUE(MxSucceeded(r));
    Owned b(info.make());
    const uint64_t before = MxOsControl::AllocationCount();
    uint32_t offset = 0;
    ASSERT_EQ(b->Decode(bytes.data(), &offset, uint32_t(bytes.size())), MX_OK);
    const uint64_t allocations = MxOsControl::AllocationCount() - before;
    for (uint64_t nth = 1; nth <= allocations; ++nth) {
      Owned c(info.make());
      ASSERT_NE(c, nullptr);
      MxOsControl::FailAllocation(nth);
      offset = 0;
      MxResult d = c->Decode(bytes.data(), &offset, uint32_t(bytes.size()));
      MxOsControl::FailAllocation(0);
      EXPECT_TRUE(d == kOpcUaNoMemory || d == MX_OK) << "allocation " << nth << " gave " << std::hex << d;
      EXPECT_LE(offset, bytes.size());
    }
  }
  EXPECT_EQ(MxOsControl::LiveBlocks(), start);
}

// The writing pass into a buffer that is too small fails at the field that does not
// fit and never writes beyond the given size.
TEST_P(EveryStructure, EncodeIntoShortBufferFailsWithinBounds) {
  const StructureClassInfo& info = Info();
  Owned a(info.make());
  if (info.fieldCount == 0) {
    uint32_t offset = 0;
    EXPECT_EQ(a->Encode(nullptr, &offset, 0), MX_OK);
    EXPECT_EQ(offset, 0u);
    return;
  }
  info.fill(a.get(), 5);
  MxResult r = MX_OK;
  std::vector<uint8_t> bytes = EncodeAll(*a, &r);
  ASSERT_TRUE(MxSucceeded(r));
  for (uint32_t size : {0u, uint32_t(bytes.size() / 2), uint32_t(bytes.size() - 1)}) {
    std::vector<uint8_t> out(bytes.size(), 0xEE);
    uint32_t offset = 0;
    EXPECT_EQ(a->Encode(out.data(), &offset, size), kOpcUaBadData) << size;
    EXPECT_LE(offset, size);
    for (size_t i = size; i < out.size(); ++i) ASSERT_EQ(out[i], 0xEE) << "byte " << i << " written, size " << size;
    uint32_t measured = 0;
    EXPECT_EQ(a->Encode(nullptr, &measured, size), kOpcUaBadData) << "measuring pass " << size;
  }
}

// Copies share arrays and bodies with the source: they encode the same bytes, and
// destroying a copy leaves the source whole (no element released twice).
TEST_P(EveryStructure, CopiesEncodeLikeTheSourceAndReleaseNothingOfIt) {
  const StructureClassInfo& info = Info();
  const int64_t start = MxOsControl::LiveBlocks();
  {
    Owned a(info.make());
    info.fill(a.get(), 11);
    MxResult r = MX_OK;
    const std::string expected = dztest::ToHex(EncodeAll(*a, &r));
    ASSERT_TRUE(MxSucceeded(r));
    {
      Owned copy(info.copy(*a));
      ASSERT_NE(copy, nullptr);
      EXPECT_EQ(dztest::ToHex(EncodeAll(*copy, &r)), expected);
      EXPECT_EQ(copy->GetBinaryEncodingId(), info.binaryId);
    }
    {
      Owned target(info.make());
      info.fill(target.get(), 2);  // the target's own contents are released by assignment
      info.assign(*target, *a);
      EXPECT_EQ(dztest::ToHex(EncodeAll(*target, &r)), expected);
      info.assign(*target, *target);
      EXPECT_EQ(dztest::ToHex(EncodeAll(*target, &r)), expected);
    }
    EXPECT_EQ(dztest::ToHex(EncodeAll(*a, &r)), expected) << "source changed by its copies";
  }
  EXPECT_EQ(MxOsControl::LiveBlocks(), start);
}

}  // namespace
