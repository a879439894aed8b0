// What a Variant keeps of a decode: the raw value, its length, the element count and
// the dimensions, read back after decodes of every form, after reuse of one Variant
// across forms, in copies and until a scalar is set, and after a decode that failed.
#include <cstring>
#include <optional>

#include "builtin_support.h"
#include "os/mx_os_control.h"
#include "tests/support/variant_builders.h"

using namespace builtin_test;
using dztest::Hex;
using dztest::ToHex;

namespace {

class VariantState : public LeakCheck {};

std::string EncodeHex(const OpcUaVariant& value) {
  std::vector<uint8_t> out;
  MxResult r = EncodeToVector(value, &out);
  return MxFailed(r) ? "failed " + std::to_string(static_cast<int32_t>(r.Word())) : ToHex(out);
}

std::string Lower(const std::string& hex) { return ToHex(Hex(hex)); }

int32_t ReadInt32(const uint8_t* p) {
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

struct DecodedCase {
  const char* name;
  const char* hex;
  uint8_t type;
  bool array;
  int32_t arrayLength;
  uint32_t rawLength;
  std::vector<uint32_t> dims;
};

// Every form once, with and without dimensions (a scalar may carry them too).
const DecodedCase kCases[] = {
    {"Int32 array", "86 03 00 00 00 0A 00 00 00 0B 00 00 00 0C 00 00 00", kOpcUaTypeInt32, true, 3, 16, {}},
    {"Int32 matrix 3x1", "C6 03 00 00 00 0A 00 00 00 0B 00 00 00 0C 00 00 00 02 00 00 00 03 00 00 00 01 00 00 00",
     kOpcUaTypeInt32, true, 3, 16, {3, 1}},
    {"String array with dimensions", "CC 02 00 00 00 01 00 00 00 61 02 00 00 00 62 63 01 00 00 00 02 00 00 00",
     kOpcUaTypeString, true, 2, 15, {2}},
    {"empty array", "8B 00 00 00 00", kOpcUaTypeDouble, true, 0, 4, {}},
    {"null array", "8B FF FF FF FF", kOpcUaTypeDouble, true, -1, 4, {}},
    {"Guid scalar", "0E 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10", kOpcUaTypeGuid, false, 0, 16, {}},
    {"Guid scalar with dimensions", "4E 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F 10 01 00 00 00 01 00 00 00",
     kOpcUaTypeGuid, false, 0, 16, {1}},
    {"String scalar", "0C 02 00 00 00 48 69", kOpcUaTypeString, false, 0, 6, {}},
};

void ExpectDecoded(const OpcUaVariant& v, const DecodedCase& c, const std::vector<uint8_t>& wire) {
  EXPECT_EQ(v.Type(), c.type);
  EXPECT_EQ(v.IsArray(), c.array);
  EXPECT_EQ(OpcUaTypeProbe::ArrayLength(v), c.arrayLength);
  EXPECT_EQ(v.RawValue(), wire.data() + 1);
  EXPECT_EQ(v.RawValueLength(), c.rawLength);
  EXPECT_EQ(v.HasDimensions(), !c.dims.empty());
  ASSERT_EQ(v.DimensionCount(), static_cast<int32_t>(c.dims.size()));
  for (size_t i = 0; i < c.dims.size(); ++i) EXPECT_EQ(*v.Dimensions().At(uint32_t(i)), c.dims[i]);
  EXPECT_EQ(EncodeHex(v), Lower(c.hex));
}

TEST_F(VariantState, DecodedFormsReadBackCopyAndGiveWayToAScalar) {
  for (const DecodedCase& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<uint8_t> wire = Hex(c.hex);
    OpcUaVariant v;
    uint32_t offset = 0;
    ASSERT_EQ(v.Decode(wire.data(), &offset, uint32_t(wire.size())), MX_OK);
    EXPECT_EQ(offset, wire.size());
    ExpectDecoded(v, c, wire);
    if (c.array && c.arrayLength > 0) {
      // The elements, one by one from the raw value: the count, then each element.
      EXPECT_EQ(ReadInt32(v.RawValue()), c.arrayLength);
      uint32_t at = 4;
      for (int32_t i = 0; i < c.arrayLength; ++i) {
        const uint32_t n = v.EncodedElementSize(v.RawValue(), at, v.RawValueLength());
        ASSERT_GT(n, 0u);
        if (c.type == kOpcUaTypeInt32) {
          EXPECT_EQ(ReadInt32(v.RawValue() + at), 10 + i);
        }
        at += n;
      }
      EXPECT_EQ(at, v.RawValueLength());
    }
    if (c.type == kOpcUaTypeGuid) {
      const MxGuid g = v.Scalar<MxGuid>();
      EXPECT_EQ(std::memcmp(&g, wire.data() + 1, 16), 0);
    }
    {
      // Copies share what the source holds; each may go first.
      std::optional<OpcUaVariant> copy(v);
      ExpectDecoded(*copy, c, wire);
      OpcUaVariant assigned;
      dztest::SetInt32(assigned, 5);
      assigned = *copy;
      copy.reset();
      ExpectDecoded(assigned, c, wire);
    }
    ExpectDecoded(v, c, wire);
    // A scalar afterwards drops the array or the value object, and the dimensions
    // (what was decoded into memory of its own is freed: the fixture counts it).
    dztest::SetInt32(v, 9);
    EXPECT_EQ(v.Type(), kOpcUaTypeInt32);
    EXPECT_FALSE(v.IsArray());
    EXPECT_EQ(OpcUaTypeProbe::ArrayLength(v), 0);
    EXPECT_FALSE(v.HasDimensions());
    EXPECT_EQ(v.DimensionCount(), 0);
    EXPECT_EQ(EncodeHex(v), "06 09 00 00 00");
  }
}

TEST_F(VariantState, OneVariantReusedAcrossForms) {
  // Each decode leaves nothing of the one before: count, raw length, dimensions.
  std::vector<std::vector<uint8_t>> inputs;
  OpcUaVariant v;
  for (int round = 0; round < 2; ++round) {
    for (const DecodedCase& c : kCases) {
      SCOPED_TRACE(c.name);
      inputs.push_back(Hex(c.hex));
      const std::vector<uint8_t>& wire = inputs.back();
      uint32_t offset = 0;
      ASSERT_EQ(v.Decode(wire.data(), &offset, uint32_t(wire.size())), MX_OK);
      ExpectDecoded(v, c, wire);
    }
  }
  // Then the fixed-size scalar of a DataValue, read by its short path.
  OpcUaDataValue dv;
  for (const DecodedCase& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> wire = Hex("01");
    const std::vector<uint8_t> body = Hex(c.hex);
    wire.insert(wire.end(), body.begin(), body.end());
    uint32_t offset = 0;
    ASSERT_EQ(dv.Decode(wire.data(), &offset, uint32_t(wire.size())), MX_OK);
    const std::vector<uint8_t> scalar = Hex("01 06 07 00 00 00");
    offset = 0;
    ASSERT_EQ(dv.Decode(scalar.data(), &offset, uint32_t(scalar.size())), MX_OK);
    EXPECT_EQ(dv.value.Type(), kOpcUaTypeInt32);
    EXPECT_FALSE(dv.value.IsArray());
    EXPECT_EQ(OpcUaTypeProbe::ArrayLength(dv.value), 0);
    EXPECT_EQ(dv.value.Scalar<int32_t>(), 7);
    EXPECT_EQ(dv.value.RawValue(), scalar.data() + 2);
    EXPECT_EQ(dv.value.RawValueLength(), 4u);
    EXPECT_EQ(dv.value.DimensionCount(), 0);
    EXPECT_FALSE(dv.value.HasDimensions());
  }
}

// A Variant whose decode failed holds part of a value at most, whatever its kind: a
// scalar cut in its value (its type byte and a default value), an encoding byte that
// was refused (left empty), an array without its length, a flag that announced
// dimensions that were not read. It is refused when written, and so is a copy of it.
TEST_F(VariantState, AFailedDecodeLeavesNothingToWrite) {
  const struct {
    const char* what;
    const char* hex;
    uint32_t size;           // the input cut here
    uint64_t failAllocation;  // this allocation fails (0: none)
    MxResult decoded;
    bool dimensions;  // announced by the encoding byte
  } cases[] = {
      {"Int32 matrix cut in its elements", kCases[1].hex, 9, 0, kOpcUaBadData, true},
      {"Guid scalar with dimensions cut in the Guid", kCases[6].hex, 5, 0, kOpcUaBadData, true},
      {"Int32 matrix without memory for its dimensions", kCases[1].hex, 29, 1, kOpcUaNoMemory, true},
      {"Int32 array cut in its elements", kCases[0].hex, 9, 0, kOpcUaBadData, false},
      {"Int32 array cut in its length", kCases[0].hex, 3, 0, kOpcUaBadData, false},
      {"Int32 scalar cut in its value", "06 01 00 00 00", 3, 0, kOpcUaBadData, false},
      {"String scalar cut in its text", kCases[7].hex, 6, 0, kOpcUaBadString, false},
      {"String scalar without memory for its text", kCases[7].hex, 7, 1, kOpcUaNoMemory, false},
      {"ExtensionObject scalar cut in its body", "16 01 00 D4 02 01 10 00 00 00 01 00 00 00 02 00 00 00", 18, 0,
       kOpcUaBadData, false},
      {"refused encoding byte: type 26", "1A 00 00 00 00", 5, 0, kOpcUaBadData, false},
      {"refused encoding byte: flags on the empty Variant", "80 00 00 00 00", 5, 0, kOpcUaBadData, false},
      {"refused encoding byte: a Variant scalar in a Variant", "18 06 01 00 00 00", 6, 0, kOpcUaBadData, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> whole = Hex(c.hex);
    ASSERT_LE(c.size, whole.size());
    // An exact-size copy, so that a read past the cut is seen by the sanitizer.
    const std::vector<uint8_t> wire(whole.begin(), whole.begin() + c.size);
    OpcUaVariant v;
    uint32_t offset = 0;
    MxOsControl::FailAllocation(c.failAllocation);
    const MxResult decoded = v.Decode(wire.data(), &offset, uint32_t(wire.size()));
    MxOsControl::FailAllocation(0);
    EXPECT_EQ(decoded.Word(), c.decoded.Word());
    EXPECT_EQ(v.HasDimensions(), c.dimensions);
    EXPECT_EQ(v.DimensionCount(), 0);
    std::vector<uint8_t> out;
    EXPECT_EQ(EncodeToVector(v, &out).Word(), kOpcUaBadData.Word());
    const OpcUaVariant copy(v);
    EXPECT_EQ(EncodeToVector(copy, &out).Word(), kOpcUaBadData.Word());
  }
}

// The same for a DataValue: one whose decode failed keeps a mask whose fields were not
// all read (zeros, or those of the value decoded before), so it is refused when
// written, alone or as an element of an array. The next decode or a value set makes it
// a value to write again.
TEST_F(VariantState, AFailedDataValueDecodeLeavesNothingToWrite) {
  const struct {
    const char* what;
    const char* hex;
    uint32_t size;  // the input cut here
  } cases[] = {
      {"its StatusCode cut, behind a whole value", "03 06 01 00 00 00 00 00 34 80", 8},
      {"its SourceTimestamp cut", "05 06 01 00 00 00 01 02 03 04 05 06 07 08", 10},
      {"its ServerPicoseconds cut", "20 01 02", 2},
      {"its value cut", "01 06 01 00 00 00", 4},
      {"its String value cut", "01 0C 02 00 00 00 48 69", 7},
      {"no mask at all", "00", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<uint8_t> whole = Hex(c.hex);
    const std::vector<uint8_t> wire(whole.begin(), whole.begin() + c.size);
    // Decoded into a DataValue that held every field before (stale fields to write).
    const std::vector<uint8_t> full =
        Hex("3F 06 01 00 00 00 00 00 34 80 01 02 03 04 05 06 07 08 0A 00 11 12 13 14 15 16 17 18 0B 00");
    OpcUaDataValue dv;
    uint32_t offset = 0;
    ASSERT_EQ(dv.Decode(full.data(), &offset, uint32_t(full.size())), MX_OK);
    offset = 0;
    EXPECT_TRUE(MxFailed(dv.Decode(wire.empty() ? nullptr : wire.data(), &offset, uint32_t(wire.size()))));
    std::vector<uint8_t> out;
    EXPECT_EQ(EncodeToVector(dv, &out).Word(), kOpcUaBadData.Word());
    const OpcUaDataValue copy(dv);
    EXPECT_EQ(EncodeToVector(copy, &out).Word(), kOpcUaBadData.Word());
    // An array of two whose second element is this one.
    std::vector<uint8_t> array = Hex("02 00 00 00 01 06 07 00 00 00");
    array.insert(array.end(), wire.begin(), wire.end());
    OpcUaArray<OpcUaDataValue> values;
    offset = 0;
    EXPECT_TRUE(MxFailed(values.Decode(array.data(), &offset, uint32_t(array.size()))));
    EXPECT_EQ(EncodeToVector(values, &out).Word(), kOpcUaBadData.Word());
    // The healthy neighbour: the whole encoding decodes and is written as it came.
    offset = 0;
    ASSERT_EQ(dv.Decode(whole.data(), &offset, uint32_t(whole.size())), MX_OK);
    ASSERT_EQ(EncodeToVector(dv, &out), MX_OK);
    EXPECT_EQ(ToHex(out), Lower(c.hex));
  }
  // A value set after a failed decode is one to write.
  OpcUaDataValue dv;
  const std::vector<uint8_t> cut = Hex("01 06 01");
  uint32_t offset = 0;
  EXPECT_TRUE(MxFailed(dv.Decode(cut.data(), &offset, uint32_t(cut.size()))));
  dv.mask = OpcUaDataValue::kValue;
  dztest::SetInt32(dv.value, 5);
  EXPECT_EQ(EncodeHex(dv.value), "06 05 00 00 00");
  std::vector<uint8_t> out;
  ASSERT_EQ(EncodeToVector(dv, &out), MX_OK);
  EXPECT_EQ(ToHex(out), "01 06 05 00 00 00");
}

TEST_F(VariantState, DataValueFieldsSurviveChangesOfItsVariant) {
  // The mask and the picoseconds share space with the padding of the Variant and
  // of the status: nothing done to those may touch them.
  OpcUaDataValue dv;
  dv.mask = 0x3F;
  dv.status.value = 0x80350000u;
  dv.sourcePicoseconds = 11;
  dv.serverPicoseconds = 12;
  dv.sourceTimestamp = 13;
  dv.serverTimestamp = 14;
  const auto expectKept = [&] {
    EXPECT_EQ(dv.mask, 0x3F);
    EXPECT_EQ(dv.status.value, 0x80350000u);
    EXPECT_EQ(dv.sourcePicoseconds, 11);
    EXPECT_EQ(dv.serverPicoseconds, 12);
    EXPECT_EQ(dv.sourceTimestamp, 13);
    EXPECT_EQ(dv.serverTimestamp, 14);
  };
  dztest::SetGuid(dv.value, MxGuid{});
  expectKept();
  const std::vector<uint8_t> wire = Hex(kCases[6].hex);
  uint32_t offset = 0;
  ASSERT_EQ(dv.value.Decode(wire.data(), &offset, uint32_t(wire.size())), MX_OK);
  expectKept();
  OpcUaVariant other;
  dztest::SetDouble(other, 2.5);
  dv.value = other;
  expectKept();
  dv.status.value = 0x80350000u;
  dv.value.Clear();
  expectKept();
  OpcUaDataValue copy(dv);
  EXPECT_EQ(copy.mask, 0x3F);
  EXPECT_EQ(copy.sourcePicoseconds, 11);
  EXPECT_EQ(copy.serverPicoseconds, 12);
}

}  // namespace
