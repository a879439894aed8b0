// Structure and wide-string values of UADP fields beyond the exact bytes of the
// message table: what the reader takes and refuses of a received structure, the
// member kinds a structure field cannot have, and wide texts cut to their buffer.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_type_lookup.h"
#include "lnk_type_entry.h"
#include "pubsub/uadp_structure.h"
#include "table.h"
#include "uadp_test_support.h"
#include "tests/support/result_print.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

using namespace uadptest;
using Bytes = std::vector<uint8_t>;

// Spaces only group the bytes in the tables; they are removed before the hex is parsed.
Bytes HexBytes(const std::string& text) {
  std::string compact;
  for (char c : text)
    if (c != ' ') compact += c;
  return dztest::Hex(compact);
}

// One field (with its image) read from a Variant or raw value.
struct Field {
  FieldSpec spec;
  std::vector<uint8_t> image, work;
  // The image starts as 0xEE bytes, so a refused value can be seen to leave it untouched. The work
  // buffer is scratch space of the same size for DecodeField.
  explicit Field(const std::string& text) : spec(ParseFieldSpec(text)) {
    image.assign(spec.field.totalSize, 0xEE);
    work.resize(spec.field.totalSize);
    spec.field.image = image.data();
  }
  // raw selects the raw encoding over a Variant. consumed reports how far the cursor got, on
  // failure too.
  MxResult Decode(const Bytes& b, bool raw, uint32_t* consumed = nullptr) {
    UadpReadCursor in(b.data(), uint32_t(b.size()));
    const MxResult r = DecodeField(spec.field, in, raw, work.data());
    if (consumed != nullptr) *consumed = in.pos;
    return r;
  }
};

TEST(UadpStructureField, ReceivedStructuresTakenOrRefused) {
  // A structure of another type is refused with the module's Incompatible error rather than as
  // invalid data.
  constexpr MxResult kOtherType = MxModuleError(LnkErr::Incompatible);
  struct Case {
    const char* name;
    const char* hex;
    MxResult result;
    const char* image;  // the image after a success
  };
  // Each case decodes one Variant into a Point field. Successes must yield the 8 expected image
  // bytes, with the unused bytes 2 and 3 zeroed. Refusals must leave all 8 bytes at 0xEE.
  const Case cases[] = {
      {"four-byte NodeId", "16 01 02 89 13 01 06 00 00 00 fe ff 07 00 00 00", MX_OK, "feff000007000000"},
      {"full numeric NodeId", "16 02 0200 89130000 01 06000000 feff 07000000", MX_OK, "feff000007000000"},
      {"a longer body: the rest is passed over", "16 01 02 89 13 01 08 00 00 00 fe ff 07 00 00 00 aa bb", MX_OK,
       "feff000007000000"},
      {"another encoding NodeId", "16 01 02 8a 13 01 06 00 00 00 fe ff 07 00 00 00", kOtherType, nullptr},
      {"another namespace", "16 01 03 89 13 01 06 00 00 00 fe ff 07 00 00 00", kOtherType, nullptr},
      {"a string NodeId", "16 03 0200 01000000 41 01 06000000 feff 07000000", kOtherType, nullptr},
      {"an XML body", "16 01 02 89 13 02 06 00 00 00 fe ff 07 00 00 00", MX_E_DATA_INVALID, nullptr},
      {"no body", "16 01 02 89 13 00", MX_E_DATA_INVALID, nullptr},
      {"a body shorter than its members", "16 01 02 89 13 01 04 00 00 00 fe ff 07 00 00 00", MX_E_DATA_INVALID, nullptr},
      {"a body past the message", "16 01 02 89 13 01 07 00 00 00 fe ff 07 00 00 00", MX_E_DATA_INVALID, nullptr},
      {"a negative body length", "16 01 02 89 13 01 ff ff ff ff", MX_E_DATA_INVALID, nullptr},
      {"an Int32 instead", "06 01 00 00 00", MX_E_DATA_INVALID, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh Field per case restarts the image at 0xEE.
    Field f("struct:Point");
    const Bytes b = HexBytes(c.hex);
    EXPECT_EQ(f.Decode(b, false), c.result);
    if (c.image != nullptr) {
      EXPECT_EQ(dztest::ToHex(f.image), dztest::ToHex(dztest::Hex(c.image)));
    } else {
      EXPECT_EQ(f.image, std::vector<uint8_t>(8, 0xEE)) << "a refused value leaves the image";
    }
  }
  // A member array must hold the declared count.
  Field motor("struct:Motor");
  const Bytes wrongCount = HexBytes(
      "01 00 0000000000000440 02000000 6162 02000000 c3a9 0100 02000000 03000000 0300 0400 0000 05000000");
  // The raw Motor here differs from the good one only in the array count, which is refused because
  // it differs from the two declared elements.
  EXPECT_EQ(motor.Decode(wrongCount, true), MX_E_DATA_INVALID);
  // Every cut of a good raw Motor is refused.
  const Bytes good =
      HexBytes("01 00 0000000000000440 02000000 6162 02000000 c3a9 0100 02000000 02000000 0300 0400 05000000");
  uint32_t consumed = 0;
  // The good raw Motor must be consumed to its last byte.
  ASSERT_EQ(motor.Decode(good, true, &consumed), MX_OK);
  EXPECT_EQ(consumed, good.size());
  // Every proper prefix, including an empty one, is refused.
  for (size_t n = 0; n < good.size(); ++n)
    EXPECT_EQ(motor.Decode(Bytes(good.begin(), good.begin() + long(n)), true), MX_E_DATA_INVALID) << "cut at " << n;
}

TEST(UadpStructureField, MembersWithoutAFormOrOutsideTheirStructureAreRefused) {
  using dztest::BuildLnkEntry;
  using dztest::LnkMember;
  struct Case {
    const char* name;
    std::vector<std::vector<uint8_t>> members;
    MxResult result;
  };
  const Case cases[] = {
      {"a NodeId member", {LnkMember("n", "NODEID", 65, 0, 8, LnkGuid::UaNodeId)}, MxModuleError(LnkErr::NotSupported)},
      {"a LocalizedText member", {LnkMember("t", "LT", 65, 0, 8, LnkGuid::UaLocalizedText)},
       MxModuleError(LnkErr::NotSupported)},
      {"a member past the end", {LnkMember("x", "DINT", 3, 6, 4)}, MX_E_DATA_INVALID},
      {"an array past the end", {LnkMember("a", "ARRAY [0..2] OF INT", 2, 4, 6, std::nullopt, {{0, 3}})},
       MX_E_DATA_INVALID},
      {"a bit past the end", {LnkMember("b", "BOOL", 33, 64, 1, LnkGuid::Bit)}, MX_E_DATA_INVALID},
      {"a bit member in the last bit", {LnkMember("b", "BOOL", 33, 63, 1, LnkGuid::Bit)}, MX_OK},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    dztest::FakeTypeLookup types;
    // Structure S is 8 bytes with the one member of the case, so a member ending past byte 8 or
    // bit 64 is out of bounds: a DINT at 6 ends at 10, the array at 4 with 6 bytes ends at 10.
    const Bytes entry = BuildLnkEntry({.name = "S", .size = 8, .typeId = 65, .subItems = c.members});
    types.Add("S", entry, 6001, 2);
    OpcUaFieldTypeDesc d;
    d.elementSize = d.copySize = d.totalSize = 8;
    LnkTypeInfo info;
    ASSERT_EQ(types.FindType("S", &info), MX_OK);
    const MxResult described = LnkTypeToTypeDesc(&types, &d, info.entry, info.entryLength, 0, nullptr);
    d.types = &types;
    uint32_t needed = 0;
    // The sizing pass of UadpBuildStructure, with no buffer, already reports refused members.
    const MxResult built = MxFailed(described) ? described : UadpBuildStructure(d, nullptr, 0, &needed, nullptr);
    // A type whose member has no OPC UA form may already fail to resolve.
    if (c.result == MxModuleError(LnkErr::NotSupported) && MxFailed(described)) continue;
    EXPECT_EQ(built, c.result);
  }
}

// Each case is a String Variant decoded into a WideString field of N characters plus a terminator,
// e.g. 8 bytes for wstring3. The last unit is always zero. A surrogate pair is stored only when
// both units fit, and invalid UTF-8 becomes U+FFFD.
TEST(UadpWideString, TextsAreCutToTheBufferAtACharacterAndBadUtf8IsReplaced) {
  struct Case {
    const char* name;
    const char* field;
    const char* wire;  // the String value (Int32 length, bytes)
    const char* image;
  };
  const Case cases[] = {
      {"fits", "wstring3", "03000000 41 c3 a9", "4100e9000000 0000"},
      {"cut to three characters, the terminator kept", "wstring3", "05000000 41 42 43 44 45", "410042004300 0000"},
      {"a pair that does not fit whole is left out", "wstring2", "05000000 41 f0 9f 98 80", "4100 0000 0000"},
      {"a pair that fits", "wstring3", "05000000 41 f0 9f 98 80", "41003dd800de 0000"},
      {"a byte that is not UTF-8", "wstring3", "03000000 41 ff 42", "4100fdff4200 0000"},
      {"a sequence cut short", "wstring3", "02000000 41 e2", "4100fdff0000 0000"},
      {"an encoded surrogate", "wstring3", "03000000 ed a0 80", "fdff00000000 0000"},
      {"a NUL ends the text", "wstring3", "03000000 41 00 42", "410000000000 0000"},
      {"null String", "wstring3", "ffffffff", "000000000000 0000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Field f(std::string(c.field));
    // 0c is the String type byte put before the value of each case.
    const Bytes wire = HexBytes(std::string("0c") + c.wire);
    EXPECT_EQ(f.Decode(wire, false), MX_OK);
    EXPECT_EQ(dztest::ToHex(f.image), dztest::ToHex(HexBytes(c.image)));
  }
  // Written from an image whose text fills the buffer (no terminator) and holds a
  // lone surrogate: every unit is taken, the surrogate as U+FFFD.
  Field full("wstring1");
  // A one-character field holds 4 bytes: 'A' and a lone high surrogate with no room for a
  // terminator.
  const Bytes image = HexBytes("4100 00d8");
  std::copy(image.begin(), image.end(), full.image.begin());
  std::vector<uint8_t> out(16);
  UadpWriteCursor w(out.data(), uint32_t(out.size()));
  ASSERT_EQ(EncodeField(full.spec.field, w, true), MX_OK);
  out.resize(w.pos);
  // Both units are encoded: 'A' as one byte and the surrogate as the 3-byte UTF-8 form of U+FFFD,
  // after a 4-byte length. Only the bytes written are compared.
  EXPECT_EQ(dztest::ToHex(out), dztest::ToHex(HexBytes("04000000 41 ef bf bd")));
}

}  // namespace
