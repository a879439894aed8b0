// DataValue arrays are decoded (and measured for the arena) in one run over the
// elements; every element must come out as a decode of its own would leave it.
#include <string>
#include <vector>

#include "array_reach.h"
#include "builtin_support.h"
#include "opcua/types/generated/opcua_structures.h"
#include "os/mx_os_control.h"
#include "tests/support/variant_builders.h"

using namespace array_reach;
using namespace builtin_test;
using dztest::Hex;
using dztest::ToHex;

namespace {

class DataValueArray : public LeakCheck {};

// One element of each path: the usual fixed-size values with their fields, and the
// values that take the general path (objects, arrays, Guid, none).
const char* const kElements[] = {
    "0D 0B 00 00 00 00 00 00 F8 3F 00 80 3E D5 DE B1 9D 01 01 80 3E D5 DE B1 9D 01",  // Double, both times
    "13 06 07 00 00 00 00 00 35 80 0C 00",                                      // Int32, status, picoseconds
    "01 01 01",                                                                 // Boolean
    "3F 0D 01 00 00 00 00 00 00 00 04 00 00 00 05 00 00 00 00 00 00 00 06 00 07 00 00 00 00 00 00 00 08 00",
    "05 0C 02 00 00 00 48 69 00 80 3E D5 DE B1 9D 01",                           // String
    "01 86 02 00 00 00 01 00 00 00 02 00 00 00",                                // Int32 array
    "01 C6 02 00 00 00 01 00 00 00 02 00 00 00 01 00 00 00 02 00 00 00",        // with dimensions
    "01 0E 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10",                    // Guid
    "02 00 00 32 80",                                                           // status only
    "00",                                                                       // nothing
    "01 00",                                                                    // empty Variant
};

std::vector<uint8_t> ArrayWire() {
  std::vector<uint8_t> wire = Hex("0B 00 00 00");
  for (const char* e : kElements) {
    const std::vector<uint8_t> b = Hex(e);
    wire.insert(wire.end(), b.begin(), b.end());
  }
  return wire;
}

std::string EncodeHex(const OpcUaDataValue& value) {
  std::vector<uint8_t> out;
  MxResult r = EncodeToVector(value, &out);
  return MxFailed(r) ? "failed " + std::to_string(static_cast<int32_t>(r.Word())) : ToHex(out);
}

// What a decode of its own leaves in a DataValue.
void ExpectSame(const OpcUaDataValue& run, const OpcUaDataValue& own) {
  EXPECT_EQ(run.mask, own.mask);
  EXPECT_EQ(OpcUaTypeProbe::Encoding(run.value), OpcUaTypeProbe::Encoding(own.value));
  EXPECT_EQ(OpcUaTypeProbe::ArrayLength(run.value), OpcUaTypeProbe::ArrayLength(own.value));
  EXPECT_EQ(run.value.RawValueLength(), own.value.RawValueLength());
  EXPECT_EQ(run.value.DimensionCount(), own.value.DimensionCount());
  EXPECT_EQ(run.status.value, own.status.value);
  EXPECT_EQ(run.sourceTimestamp, own.sourceTimestamp);
  EXPECT_EQ(run.serverTimestamp, own.serverTimestamp);
  EXPECT_EQ(run.sourcePicoseconds, own.sourcePicoseconds);
  EXPECT_EQ(run.serverPicoseconds, own.serverPicoseconds);
  EXPECT_EQ(EncodeHex(run), EncodeHex(own));
}

TEST_F(DataValueArray, EveryElementAsItsOwnDecode) {
  const std::vector<uint8_t> wire = ArrayWire();
  OpcUaArray<OpcUaDataValue> values;
  uint32_t offset = 0;
  ASSERT_EQ(values.Decode(wire.data(), &offset, uint32_t(wire.size())), MX_OK);
  EXPECT_EQ(offset, wire.size());
  ASSERT_EQ(values.Count(), 11);
  for (int32_t i = 0; i < values.Count(); ++i) {
    SCOPED_TRACE(kElements[i]);
    const std::vector<uint8_t> one = Hex(kElements[i]);
    OpcUaDataValue own;
    uint32_t at = 0;
    ASSERT_EQ(own.Decode(one.data(), &at, uint32_t(one.size())), MX_OK);
    ExpectSame(*values.At(uint32_t(i)), own);
    EXPECT_EQ(EncodeHex(own), ToHex(one));
  }
  EXPECT_EQ(values.At(2)->value.Scalar<uint8_t>(), 1);
  EXPECT_EQ(values.At(1)->sourcePicoseconds, 12);
}

TEST_F(DataValueArray, ReadAnswerTakesOneArena) {
  // The measuring run sizes the arena for every value object and dimensions block.
  std::vector<uint8_t> wire = Hex("00 80 3E D5 DE B1 9D 01 01 00 00 00 00 00 00 00 00 FF FF FF FF 00 00 00");
  const std::vector<uint8_t> results = ArrayWire();
  wire.insert(wire.end(), results.begin(), results.end());
  const std::vector<uint8_t> noDiagnostics = Hex("FF FF FF FF");
  wire.insert(wire.end(), noDiagnostics.begin(), noDiagnostics.end());
  ReadResponse r;
  const int64_t before = MxOsControl::LiveBlocks();
  uint32_t offset = 0;
  ASSERT_EQ(r.Decode(wire.data(), &offset, uint32_t(wire.size())), MX_OK);
  EXPECT_EQ(offset, wire.size());
  EXPECT_EQ(MxOsControl::LiveBlocks() - before, 1);
  ASSERT_EQ(r.Results.Count(), 11);
  EXPECT_STREQ(static_cast<const OpcUaString*>(r.Results.At(4)->value.Object())->Data(), "Hi");
  EXPECT_EQ(*r.Results.At(6)->value.Dimensions().At(0), 2u);
  std::vector<uint8_t> out;
  ASSERT_EQ(EncodeToVector(r, &out), MX_OK);
  EXPECT_EQ(ToHex(out), ToHex(wire));
}

TEST_F(DataValueArray, ShortInputFailsLikeElementByElement) {
  // Cut anywhere: the same result and offset as decoding the elements one by one,
  // and the elements behind the failure are left empty.
  const std::vector<uint8_t> wire = ArrayWire();
  for (uint32_t cut = 4; cut < wire.size(); ++cut) {
    SCOPED_TRACE("cut at " + std::to_string(cut));
    OpcUaArray<OpcUaDataValue> values;
    uint32_t offset = 0;
    const MxResult r = values.Decode(wire.data(), &offset, cut);
    if (cut < 4u + 11u) {  // not even a byte per element: refused with the count
      EXPECT_TRUE(MxFailed(r));
      continue;
    }
    OpcUaDecodeContext ctx = OpcUaDecodeContext::ForInput(cut);
    uint32_t at = 4;
    MxResult expected = MX_OK;
    int32_t failed = -1;
    for (int32_t i = 0; i < 11 && MxSucceeded(expected); ++i) {
      OpcUaDataValue own;
      expected = own.Decode(wire.data(), &at, cut, &ctx);
      if (MxFailed(expected)) failed = i;
    }
    EXPECT_EQ(r, expected);
    EXPECT_EQ(offset, at);
    ASSERT_EQ(values.Count(), 11);
    for (int32_t i = failed + 1; failed >= 0 && i < 11; ++i) EXPECT_EQ(values.At(uint32_t(i))->mask, 0);
  }
}

// Values that a decode leaves holding nothing to release (the array may then be
// released without a destructor pass): a value stored in an element afterwards,
// through any path that hands out a changeable element, must still be freed.
TEST_F(DataValueArray, ValueStoredAfterDecodeIsReleased) {
  const std::vector<uint8_t> wire = Hex(
      "04 00 00 00  0D 0B 00 00 00 00 00 00 F8 3F 00 80 3E D5 DE B1 9D 01 01 80 3E D5 DE B1 9D 01"
      "  01 0E 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10  00  01 00");
  for (Reach how : kEveryReach) {
    SCOPED_TRACE(int(how));
    const int64_t before = MxOsControl::LiveBlocks();
    {
      OpcUaArray<OpcUaDataValue> borrower;
      OpcUaArray<OpcUaDataValue> values;
      uint32_t offset = 0;
      ASSERT_EQ(values.Decode(wire.data(), &offset, uint32_t(wire.size())), MX_OK);
      ASSERT_EQ(values.Count(), 4);
      dztest::SetString(Reached(values, how, &borrower)->value, MxNew<OpcUaString>(dztest::UaString("stored later")), true);
      EXPECT_GT(MxOsControl::LiveBlocks(), before + 1);
    }
    EXPECT_EQ(MxOsControl::LiveBlocks(), before);
  }
  // In the arena of a structure, and through a copy of the structure.
  std::vector<uint8_t> response = Hex("00 80 3E D5 DE B1 9D 01 01 00 00 00 00 00 00 00 00 FF FF FF FF 00 00 00");
  response.insert(response.end(), wire.begin(), wire.end());
  const std::vector<uint8_t> noDiagnostics = Hex("FF FF FF FF");
  response.insert(response.end(), noDiagnostics.begin(), noDiagnostics.end());
  for (bool throughCopy : {false, true}) {
    SCOPED_TRACE(throughCopy);
    const int64_t before = MxOsControl::LiveBlocks();
    {
      ReadResponse r;
      uint32_t offset = 0;
      ASSERT_EQ(r.Decode(response.data(), &offset, uint32_t(response.size())), MX_OK);
      OpcUaByteString* bytes = MxNew<OpcUaByteString>();
      ASSERT_EQ(bytes->Assign(reinterpret_cast<const uint8_t*>("abc"), 3), MX_OK);
      if (throughCopy) {
        const ReadResponse copy(r);
        dztest::SetByteString(copy.Results.At(3)->value, bytes, true);
      } else {
        dztest::SetByteString(r.Results.At(3)->value, bytes, true);
      }
    }
    EXPECT_EQ(MxOsControl::LiveBlocks(), before);
  }
}

}  // namespace
