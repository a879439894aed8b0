// JSON of process values against exact texts: every device-messaging data type
// (tests/json/data/process_scalars.txt) and structures with nested structures,
// member arrays and bit members (tests/json/data/process_structs.txt). Each text is
// compared as bytes and as parsed JSON; writer failures and values outside the
// image are checked apart.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../support/fake_type_lookup.h"
#include "../support/guid_field.h"
#include "../support/lnk_type_entry.h"
#include "../support/table.h"
#include "fake_writer.h"
#include "pubsub/process_value_json.h"
#include "runtime/json_writer.h"
#include "tests/support/result_print.h"

// Entries are written as designated initializers of their spec; the fields left
// out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using dztest::BuildLnkEntry;
using dztest::FakeTypeLookup;
using dztest::LnkEntrySpec;
using dztest::LnkMember;

namespace {

// The GUID that marks a member as a bit. With it, the member's offset counts bits.
const MxGuid kBit = LnkGuid::Bit;

// The result, the text and the offset after the call. end starts at the offset passed in, so a
// refusal shows it unmoved.
struct Written {
  MxResult result = MX_OK;
  std::string text;
  uint32_t end = 0;
};

// The value at offset written as the whole document of the runtime's writer.
Written WriteProcessValue(const OpcUaFieldTypeDesc& d, const std::vector<uint8_t>& image, bool withTypeId, uint32_t offset = 0) {
  void* out = nullptr;
  // The writer comes from the runtime's factory. JsonAdopt takes over the reference it hands back.
  EXPECT_EQ(CreateJsonWriterObject(kIidJsonSaxWriter, &out), MX_OK);
  JsonWriterPtr w = JsonAdopt(static_cast<IJsonSaxWriter*>(out));
  Written wr;
  wr.end = offset;
  wr.result = Json_WriteProcessValue(d, image.data(), uint32_t(image.size()), &wr.end, w, withTypeId);
  const char* text = nullptr;
  EXPECT_EQ(w->GetString(&text, 0), MX_OK);
  // GetString may leave the text null when nothing was written, and that is kept as an empty
  // string.
  wr.text = text != nullptr ? text : "";
  return wr;
}

// Same bytes, and the same document for a standard parser.
void ExpectJson(const std::string& actual, const std::string& expected) {
  EXPECT_EQ(actual, expected);
  // An empty expected text stands for "nothing written", which no parser takes, so only the bytes
  // are compared.
  if (expected.empty()) return;
  rapidjson::Document a, e;
  a.Parse(actual.c_str());
  e.Parse(expected.c_str());
  ASSERT_FALSE(a.HasParseError()) << actual;
  ASSERT_FALSE(e.HasParseError()) << expected;
  // Comparing parsed documents as well as bytes shows that both texts are valid JSON and reports a
  // value mismatch apart from a spacing one.
  EXPECT_TRUE(a == e) << actual;
}

// A descriptor through LnkTypeToTypeDesc, as the providers make it.
OpcUaFieldTypeDesc Describe(ILnkTypeLookup* types, const std::vector<uint8_t>& entry, uint32_t size,
                     std::optional<MxGuid> guid = std::nullopt) {
  OpcUaFieldTypeDesc d;
  d.elementSize = d.copySize = d.totalSize = size;
  if (guid) d.typeGuid = *guid;
  EXPECT_EQ(LnkTypeToTypeDesc(types, &d, entry.data(), uint32_t(entry.size()), 0, nullptr), MX_OK);
  // The lookup is set after the conversion, so member types are found through it while writing.
  d.types = types;
  return d;
}

TEST(ProcessValueJsonTest, EveryDataTypeAsTheTableSays) {
  // Columns: name, type id, GUID, size, offset, image hex and expected JSON. An empty JSON column
  // means the type has no form.
  const auto rows = dztest::LoadTable("process_scalars.txt");
  ASSERT_GE(rows.size(), 45u);
  for (const auto& row : rows) {
    SCOPED_TRACE("line " + std::to_string(row.line) + ": " + row[0]);
    ASSERT_EQ(row.size(), 7u);
    const uint32_t size = uint32_t(dztest::Int(row[3]));
    const std::vector<uint8_t> entry = BuildLnkEntry(
        {.name = "v", .typeName = "T", .size = size, .offset = uint32_t(dztest::Int(row[4])),
         .typeId = uint32_t(dztest::Int(row[1]))});
    std::vector<uint8_t> image = dztest::Hex(row[5]);
    // An image shorter than the value is padded with zero bytes, so every row reads inside its
    // image.
    if (image.size() < size) image.resize(size, 0);
    OpcUaFieldTypeDesc d;
    d.elementSize = d.copySize = d.totalSize = size;
    if (auto g = dztest::GuidField(row[2])) d.typeGuid = *g;
    // Type ids without an OPC UA type are refused by the conversion but still
    // stepped over by the writer.
    EXPECT_EQ(LnkTypeToTypeDesc(nullptr, &d, entry.data(), uint32_t(entry.size()), 0, nullptr), MX_OK);
    // The table's id is set on the descriptor whatever the conversion left there.
    d.lnkTypeId = uint32_t(dztest::Int(row[1]));
    EXPECT_EQ(Json_ProcessValueHasForm(d), !row[6].empty());
    const Written w = WriteProcessValue(d, image, false);
    EXPECT_EQ(w.result, MX_OK);
    ExpectJson(w.text, row[6]);
    // The offset starts at 0, so after one value it equals the element size.
    EXPECT_EQ(w.end, d.elementSize) << "the offset steps by the element size";
  }
}

// ---- structures --------------------------------------------------------------------------

struct ProcessStructFixture : ::testing::Test {
  FakeTypeLookup types;

  void SetUp() override {
    // ST_Inner has x at byte 0 and y at byte 4, with two bytes between them. ST_Outer places it at
    // 4, after a, and a STRING(9) of ten bytes at 12, for 24 bytes in all.
    types.Add("ST_Inner", BuildLnkEntry({.name = "ST_Inner", .size = 8, .typeId = 65,
                                            .subItems = {LnkMember("x", "INT", 2, 0, 2), LnkMember("y", "REAL", 4, 4, 4)}}),
                 5001, 2);
    types.Add("ST_Outer", BuildLnkEntry({.name = "ST_Outer", .size = 24, .typeId = 65,
                                            .subItems = {LnkMember("a", "DINT", 3, 0, 4),
                                                         LnkMember("inner", "ST_Inner", 65, 4, 8),
                                                         LnkMember("s", "STRING(9)", 30, 12, 10)}}),
                 5002, 2);
  }

  // A structure type entered with the lookup and described at the top.
  OpcUaFieldTypeDesc Struct(const std::string& name, uint32_t size, std::vector<std::vector<uint8_t>> members) {
    // Registers the type with the lookup, then describes it as Named does.
    std::vector<uint8_t> entry = BuildLnkEntry({.name = name, .size = size, .typeId = 65, .subItems = std::move(members)});
    types.Add(name, entry);
    return Named(name, size);
  }
  OpcUaFieldTypeDesc Named(const std::string& name, uint32_t size) {
    LnkTypeInfo info;
    EXPECT_EQ(types.FindType(name.c_str(), &info), MX_OK);
    // A copy of the entry is described. d.entry is then pointed back at the lookup's bytes.
    const std::vector<uint8_t> entry(info.entry, info.entry + info.entryLength);
    OpcUaFieldTypeDesc d = Describe(&types, entry, size);
    d.entry = info.entry;  // the lookup's copy outlives this call
    return d;
  }

  struct Case {
    OpcUaFieldTypeDesc desc;
    std::vector<uint8_t> image;
    bool withTypeId = false;
  };
  Case Build(const std::string& name) {
    using H = std::vector<uint8_t>;
    // Each case is a lambda, so only the case asked for registers its structure type with the
    // lookup.
    const std::map<std::string, std::function<Case()>> cases = {
        {"typed structure", [&] { return Case{Named("ST_Inner", 8), dztest::Hex("fe ff 00 00 00 00 30 40"), true}; }},
        {"plain structure", [&] { return Case{Named("ST_Inner", 8), dztest::Hex("fe ff 00 00 00 00 30 40"), false}; }},
        {"nested structure",
         [&] {
           H image = dztest::Hex("07 00 00 00 fe ff 00 00 00 00 30 40 68 69");
           // Zero-filled up to the 24 bytes of ST_Outer, so the rest of the string member and the
           // padding read as zero.
           image.resize(24, 0);
           return Case{Named("ST_Outer", 24), image, true};
         }},
        {"member array",
         [&] {
           // The bound pairs give the lower bound and the element count: [1..3] is {1, 3} and
           // [0..1, 0..2] is {0, 2}, {0, 3}.
           return Case{Struct("ST_Arr", 8, {LnkMember("arr", "ARRAY [1..3] OF INT", 2, 0, 6, {}, {{1, 3}}),
                                            LnkMember("z", "USINT", 17, 6, 1)}),
                       dztest::Hex("01 00 fe ff 03 00 09 00")};
         }},
        {"array of structures",
         [&] {
           return Case{Struct("ST_Pts", 16, {LnkMember("pts", "ARRAY [0..1] OF ST_Inner", 65, 0, 16, {}, {{0, 2}})}),
                       dztest::Hex("01 00 00 00 00 00 00 3f 02 00 00 00 00 00 c0 3f"), true};
         }},
        {"two-dimensional member",
         [&] {
           return Case{Struct("ST_M", 6, {LnkMember("m", "ARRAY [0..1, 0..2] OF SINT", 16, 0, 6, {}, {{0, 2}, {0, 3}})}),
                       dztest::Hex("01 02 03 04 05 06")};
         }},
        {"empty member array",
         [&] {
           // [1..0] has no elements and a size of 0, so z shares offset 0 and the image is one
           // byte.
           return Case{Struct("ST_E", 1, {LnkMember("e", "ARRAY [1..0] OF INT", 2, 0, 0, {}, {{1, 0}}),
                                          LnkMember("z", "USINT", 17, 0, 1)}),
                       dztest::Hex("09")};
         }},
        {"bit members",
         [&] {
           // The bit members' offsets count bits, so b9 reads bit 1 of byte 1. n is a byte member
           // at byte offset 2.
           return Case{Struct("ST_Bits", 3, {LnkMember("b0", "BIT", 33, 0, 1, kBit), LnkMember("b1", "BIT", 33, 1, 1, kBit),
                                             LnkMember("b3", "BIT", 33, 3, 1, kBit), LnkMember("b9", "BIT", 33, 9, 1, kBit),
                                             LnkMember("n", "USINT", 17, 2, 1)}),
                       dztest::Hex("09 02 05")};
         }},
        {"bit array member",
         [&] {
           // Bit offset 8 puts the four bits in byte 1.
           return Case{Struct("ST_BitArr", 2, {LnkMember("bits", "ARRAY [0..3] OF BIT", 33, 8, 4, kBit, {{0, 4}})}),
                       dztest::Hex("ff 05")};
         }},
        {"bit members by their sizes",
         [&] {
           // BOOL members whose sizes count bits, without the bit GUID.
           auto bit = [](const char* name, uint32_t position) {
             dztest::LnkEntrySpec m;
             m.name = name;
             m.typeName = "BOOL";
             m.typeId = 33;
             m.offset = position;
             m.size = 1;
             m.flags = 0x20;
             // This BOOL carries no bit GUID. Its offset is a bit position, so b2 falls in byte 0
             // and b8 in byte 1.
             return dztest::BuildLnkEntry(m);
           };
           return Case{Struct("ST_SizeBits", 2, {bit("b2", 2), bit("b8", 8), LnkMember("n", "USINT", 17, 1, 1)}),
                       dztest::Hex("04 06")};
         }},
        {"members without form",
         [&] {
           // Two of these members carry a GUID or a type that the writer gives no form, between
           // two plain bytes.
           return Case{Struct("ST_Form", 7, {LnkMember("a", "USINT", 17, 0, 1),
                                             LnkMember("bs", "BYTES", 65, 1, 4, dztest::GuidField("6F706300-0000-0000-0000-000100000004")),
                                             LnkMember("nb", "BOOL", 33, 5, 1), LnkMember("c", "USINT", 17, 6, 1)}),
                       dztest::Hex("01 ff ff ff ff 01 02")};
         }},
        {"guid and texts",
         [&] {
           // The offsets add up to 42: 16 for the GUID, 6 for WSTRING(2) with its terminator, 4
           // for the DateTime, and 8 each for LINT and ULINT.
           return Case{Struct("ST_G", 42, {LnkMember("g", "GUID", 65, 0, 16, LnkGuid::Guid),
                                           LnkMember("w", "WSTRING(2)", 31, 16, 6),
                                           LnkMember("t", "DT", 19, 22, 4, LnkGuid::UnixTime),
                                           LnkMember("l", "LINT", 20, 26, 8), LnkMember("u", "ULINT", 21, 34, 8)}),
                       dztest::Hex("04 03 02 01 06 05 08 07 09 0a 0b 0c 0d 0e 0f 10 41 00 42 00 00 00 7f 1a e1 65 "
                                   "ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff ff")};
         }},
        {"non-finite members",
         [&] {
           // REAL and LREAL members. The image bytes of the first two are not finite numbers.
           return Case{Struct("ST_Nf", 16, {LnkMember("r", "REAL", 4, 0, 4), LnkMember("d", "LREAL", 5, 4, 8),
                                            LnkMember("f", "REAL", 4, 12, 4)}),
                       dztest::Hex("00 00 c0 7f 00 00 00 00 00 00 f0 ff 00 00 00 3f")};
         }},
        {"empty structure", [&] { return Case{Struct("ST_Empty", 0, {}), {}}; }},
        {"member names not UTF-8",
         [&] {
           // The first name holds bytes that are not valid UTF-8. The second is valid UTF-8.
           return Case{Struct("ST_Names", 2, {LnkMember("Gr\xfc\xdf" "e", "USINT", 17, 0, 1),
                                              LnkMember("\xc3\xa9t\xc3\xa9", "USINT", 17, 1, 1)}),
                       dztest::Hex("01 02")};
         }},
    };
    auto it = cases.find(name);
    if (it == cases.end()) {
      // An unknown name fails the test and gives an empty Case, so the caller goes on without
      // crashing.
      ADD_FAILURE() << "no case " << name;
      return Case{};
    }
    return it->second();
  }
};

TEST_F(ProcessStructFixture, StructuresAsTheTableSays) {
  const auto rows = dztest::LoadTable("process_structs.txt");
  ASSERT_GE(rows.size(), 13u);
  for (const auto& row : rows) {
    SCOPED_TRACE("line " + std::to_string(row.line) + ": " + row[0]);
    Case c = Build(row[0]);
    // An empty image has no byte for data() to point at, but the empty structure reads none.
    if (c.image.empty()) c.image.push_back(0);  // an image to point into
    const Written w = WriteProcessValue(c.desc, c.image, c.withTypeId);
    EXPECT_EQ(w.result, MX_OK);
    ExpectJson(w.text, row[1]);
    EXPECT_EQ(w.end, c.desc.elementSize) << "the offset steps over the whole structure";
  }
}

// Consecutive structures with padding: each starts where the previous one ends.
TEST_F(ProcessStructFixture, StructureElementsFollowEachOtherWithPadding) {
  const OpcUaFieldTypeDesc d = Named("ST_Outer", 24);
  // Two ST_Outer values of 24 bytes each, told apart by their first member.
  std::vector<uint8_t> image(48, 0);
  image[0] = 1;
  image[24] = 2;
  uint32_t offset = 0;
  void* out = nullptr;
  ASSERT_EQ(CreateJsonWriterObject(kIidJsonSaxWriter, &out), MX_OK);
  JsonWriterPtr w = JsonAdopt(static_cast<IJsonSaxWriter*>(out));
  ASSERT_EQ(w->StartArray(), MX_OK);
  // Each call moves the offset by the 24-byte element size, so the second value is read from byte
  // 24.
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Json_WriteProcessValue(d, image.data(), 48, &offset, w, false), MX_OK);
  ASSERT_EQ(w->EndArray(), MX_OK);
  EXPECT_EQ(offset, 48u);
  const char* text = nullptr;
  EXPECT_EQ(w->GetString(&text, 0), MX_OK);
  ExpectJson(text, R"([{"a":1,"inner":{"x":0,"y":0},"s":""},{"a":2,"inner":{"x":0,"y":0},"s":""}])");
}

// Every writer failure is returned, nothing is written after it, and every writer
// reference is given back.
TEST_F(ProcessStructFixture, EveryWriterFailureIsReturned) {
  for (const char* name : {"nested structure", "array of structures", "bit members", "guid and texts"}) {
    Case c = Build(name);
    dztest::FakeJsonWriter probe;
    uint32_t offset = 0;
    // A first run with a counting fake gives how many writer calls the case makes.
    ASSERT_EQ(Json_WriteProcessValue(c.desc, c.image.data(), uint32_t(c.image.size()), &offset, probe.Ptr(), true), MX_OK);
    const int calls = probe.Calls();
    ASSERT_GT(calls, 3);
    // Each call number in turn is made to fail, so a failure at any point is seen.
    for (int k = 1; k <= calls; ++k) {
      dztest::FakeJsonWriter w(k, MxModuleError(LnkErr::NoMemory));
      offset = 0;
      const MxResult r = Json_WriteProcessValue(c.desc, c.image.data(), uint32_t(c.image.size()), &offset, w.Ptr(), true);
      EXPECT_EQ(r, MxModuleError(LnkErr::NoMemory)) << name << " failing at call " << k;
      // Nothing after the failure but the close of the NodeId object, which the
      // NodeId writer makes itself.
      const std::string& t = w.Trace();
      // The fake marks the failing call with '!', so the trace after it must be empty or only the
      // NodeId object's close.
      const std::string after = t.substr(t.find('!') + 1);
      EXPECT_TRUE(after.empty() || after == " }") << name << ": " << t;
      EXPECT_EQ(offset, 0u) << "the offset stays where it was";
      // One reference left means the writer got back every reference it lent.
      EXPECT_EQ(w.Refs(), 1);
      EXPECT_FALSE(w.OverReleased());
    }
  }
}

TEST_F(ProcessStructFixture, ValuesOutsideTheImageAreRefused) {
  // A scalar that reaches past the end.
  const std::vector<uint8_t> dint = BuildLnkEntry({.name = "v", .size = 4, .typeId = 3});
  const OpcUaFieldTypeDesc d = Describe(nullptr, dint, 4);
  // Offset 1 leaves three bytes, and 4 leaves none. 0xFFFFFFFE plus 4 wraps in 32 bits to 2, which
  // would pass a check that adds before comparing.
  for (uint32_t at : {1u, 4u, 0xFFFFFFFEu}) {
    const Written w = WriteProcessValue(d, {1, 2, 3, 4}, false, at);
    EXPECT_EQ(w.result, MX_E_DATA_INVALID) << at;
    EXPECT_EQ(w.text, "");
    EXPECT_EQ(w.end, at);
  }
  // A string whose byte size runs past the image.
  const std::vector<uint8_t> str = BuildLnkEntry({.name = "v", .size = 81, .typeId = 30});
  // Both bytes sit inside the image, but the 81-byte size runs past it.
  EXPECT_EQ(WriteProcessValue(Describe(nullptr, str, 81), {0x41, 0x42}, false).result, MX_E_DATA_INVALID);
  // A structure whose member lies past the image: refused before its value.
  Case c = Build("nested structure");
  // The string member sits at 12 with ten bytes and needs 22, so a 14-byte image cuts it.
  c.image.resize(14);
  EXPECT_EQ(WriteProcessValue(c.desc, c.image, false).result, MX_E_DATA_INVALID);
  // A bit beyond the image.
  Case bits = Build("bit members");
  // With one byte, b9 in byte 1 and n in byte 2 lie outside.
  bits.image.resize(1);
  EXPECT_EQ(WriteProcessValue(bits.desc, bits.image, false).result, MX_E_DATA_INVALID);
}

TEST_F(ProcessStructFixture, MemberTypeLookupFailureEndsTheWalk) {
  OpcUaFieldTypeDesc d = Named("ST_Outer", 24);
  FakeTypeLookup empty;  // knows no member type
  d.types = &empty;
  std::vector<uint8_t> image(24, 0);
  EXPECT_EQ(WriteProcessValue(d, image, false).result, MX_E_NOT_FOUND);
  // With no lookup at all, the member type is not found either.
  d.types = nullptr;
  EXPECT_EQ(WriteProcessValue(d, image, false).result, MX_E_NOT_FOUND);
}

TEST(ProcessValueJsonTest, MissingArgumentsAreRefused) {
  OpcUaFieldTypeDesc d;
  d.lnkTypeId = LnkType::DInt;
  d.elementSize = 4;
  uint8_t image[4] = {};
  uint32_t offset = 0;
  dztest::FakeJsonWriter w;
  // Each of a null writer, a null image and a null offset is refused as a pointer error.
  EXPECT_EQ(Json_WriteProcessValue(d, image, 4, &offset, JsonWriterPtr(), false), MX_E_POINTER);
  EXPECT_EQ(Json_WriteProcessValue(d, nullptr, 4, &offset, w.Ptr(), false), MX_E_POINTER);
  EXPECT_EQ(Json_WriteProcessValue(d, image, 4, nullptr, w.Ptr(), false), MX_E_POINTER);
  // A structure without its entry.
  d.lnkTypeId = LnkType::Named;
  // A named type with no entry is refused before any writer call, and the writer's reference is
  // not kept.
  EXPECT_EQ(Json_WriteProcessStruct(w.Ptr(), d, image, 4, &offset, false), MX_E_DATA_INVALID);
  EXPECT_EQ(w.Calls(), 0);
  EXPECT_EQ(w.Refs(), 1);
}

}  // namespace

namespace {

// A member without a GUID of its own is not read by the structure's GUID.
TEST_F(ProcessStructFixture, MemberWithoutGuidDoesNotTakeTheStructuresGuid) {
  OpcUaFieldTypeDesc d = Struct("ST_U", 4, {LnkMember("u", "UDINT", 19, 0, 4)});
  // The GUID given to the structure should not make the UDINT member a DateTime.
  d.typeGuid = LnkGuid::UnixTime;
  const Written w = WriteProcessValue(d, dztest::Hex("05 00 00 00"), false);
  EXPECT_EQ(w.result, MX_OK);
  // The member is written as the plain number 5.
  ExpectJson(w.text, R"({"u":5})");
}

}  // namespace
