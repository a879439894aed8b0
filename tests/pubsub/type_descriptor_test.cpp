// LnkTypeToTypeDesc: every device-messaging data type against the table in
// tests/pubsub/data/type_descriptor_cases.txt; structures through a type lookup;
// entries that do not fit their bytes.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "../support/fake_type_lookup.h"
#include "../support/guid_field.h"
#include "../support/lnk_type_entry.h"
#include "../support/table.h"
#include "pubsub/type_descriptor.h"
#include "pubsub/type_member.h"
#include "tests/support/result_print.h"

// Entries are written as designated initializers of their spec; the fields left
// out keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

using dztest::BuildLnkEntry;
using dztest::FakeTypeLookup;
using dztest::LnkEntrySpec;
using dztest::LnkMember;

namespace {

// Turns a comma-separated table cell into numbers, each part read by dztest::Int; a lone "-"
// stands for an empty list, so "-" gives no numbers while "2,3" gives {2, 3}.
std::vector<uint32_t> Numbers(const std::string& text) {
  std::vector<uint32_t> out;
  if (text == "-") return out;
  std::stringstream in(text);
  std::string part;
  while (std::getline(in, part, ',')) out.push_back(static_cast<uint32_t>(dztest::Int(part)));
  return out;
}

// A descriptor as the caller prepares it: the symbol's byte size in the size words.
OpcUaFieldTypeDesc Prepared(uint32_t size, const std::optional<MxGuid>& guid) {
  // All three size words start at the symbol's byte size, so Prepared(4, std::nullopt) gives 4, 4,
  // 4; the GUID is set only when one is given, otherwise the descriptor keeps its default.
  OpcUaFieldTypeDesc d;
  d.elementSize = d.copySize = d.totalSize = size;
  if (guid) d.typeGuid = *guid;
  return d;
}

// Each row has twelve cells: name, type id, GUID, flags, byte size, upper bounds, expected result
// word, data type, value rank, three dimensions, copy size and descriptor flags; at least 40 rows
// are required so a missing or cut table cannot pass with few checks.
TEST(LnkTypeToTypeDescTest, EveryDataTypeAsTheTableSays) {
  const auto rows = dztest::LoadTable("type_descriptor_cases.txt");
  ASSERT_GE(rows.size(), 40u);
  for (const auto& row : rows) {
    SCOPED_TRACE("line " + std::to_string(row.line) + ": " + row[0]);
    ASSERT_EQ(row.size(), 12u);
    LnkEntrySpec spec;
    spec.name = "v";
    spec.typeName = "T";
    spec.typeId = static_cast<uint32_t>(dztest::Int(row[1]));
    spec.flags = static_cast<uint32_t>(dztest::Int(row[3]));
    const std::vector<uint8_t> entry = BuildLnkEntry(spec);
    OpcUaFieldTypeDesc d = Prepared(static_cast<uint32_t>(dztest::Int(row[4])), dztest::GuidField(row[2]));
    std::vector<uint32_t> pairs;
    // Every listed bound becomes a pair whose first word is fixed at 1, so a cell "3,4" gives {1,
    // 3, 1, 4} and a pair count of 2; with no bounds a null pointer and a count of 0 are passed.
    for (uint32_t n : Numbers(row[5])) {
      pairs.push_back(1);  // lower bound, not used
      pairs.push_back(n);
    }
    const MxResult r = LnkTypeToTypeDesc(nullptr, &d, entry.data(), uint32_t(entry.size()),
                                         uint32_t(pairs.size() / 2), pairs.empty() ? nullptr : pairs.data());
    EXPECT_EQ(r.Word(), uint32_t(dztest::Int(row[6])));
    EXPECT_EQ(d.dataType, dztest::Int(row[7]));
    EXPECT_EQ(d.valueRank, dztest::Int(row[8]));
    const std::vector<uint32_t> dims = Numbers(row[9]);
    // The dimension cell always holds three numbers, one per dimension slot of the descriptor, so
    // unused slots are checked as well.
    ASSERT_EQ(dims.size(), 3u);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(d.dimensions[i], dims[i]) << "dimension " << i;
    EXPECT_EQ(d.copySize, uint32_t(dztest::Int(row[10])));
    EXPECT_EQ(d.flags, uint32_t(dztest::Int(row[11])));
    // The element size and the whole size are the caller's.
    EXPECT_EQ(d.elementSize, uint32_t(dztest::Int(row[4])));
    EXPECT_EQ(d.totalSize, uint32_t(dztest::Int(row[4])));
  }
}

// The descriptor's entry pointer equals the caller's buffer, so it points into that buffer and the
// buffer must outlive the descriptor; a scalar entry counts as one element.
TEST(LnkTypeToTypeDescTest, KeepsTheEntryAndItsTypeId) {
  const std::vector<uint8_t> entry = BuildLnkEntry({.name = "b", .typeName = "BOOL", .size = 1, .offset = 5, .typeId = 33});
  OpcUaFieldTypeDesc d = Prepared(1, LnkGuid::Bit);
  ASSERT_EQ(LnkTypeToTypeDesc(nullptr, &d, entry.data(), 0, nullptr), MX_OK);  // bounded by its own length word
  EXPECT_EQ(d.entry, entry.data());
  EXPECT_EQ(d.entryLength, entry.size());
  EXPECT_EQ(d.lnkTypeId, 33u);
  EXPECT_EQ(OpcUaFieldTypeDescElementCount(d), 1u);
}

// ---- structures ------------------------------------------------------------------------

constexpr uint32_t kMarked = 0x10000000;

// The lookup stores each structure's entry under its name together with a namespace index of 2 and
// a numeric id, 5001 for ST_Inner and 5002 for ST_Outer; those two numbers come back as the
// encoding node id.
struct StructFixture : ::testing::Test {
  FakeTypeLookup types;
  // ST_Inner {x INT; y REAL}, ST_Outer {a DINT; inner ST_Inner; s STRING(9)}.
  void SetUp() override {
    types.Add("ST_Inner", BuildLnkEntry({.name = "ST_Inner", .size = 8, .typeId = 65,
                                            .subItems = {LnkMember("x", "INT", 2, 0, 2), LnkMember("y", "REAL", 4, 4, 4)}}),
                 5001, 2);
    types.Add("ST_Outer", OuterEntry(), 5002, 2);
  }
  // The flags argument lets a test build the same ST_Outer layout with or without the marked flag;
  // the inner member refers to ST_Inner by its type name, so resolving ST_Outer needs the lookup.
  static std::vector<uint8_t> OuterEntry(uint32_t flags = 0) {
    return BuildLnkEntry({.name = "ST_Outer", .size = 24, .typeId = 65, .flags = flags,
                          .subItems = {LnkMember("a", "DINT", 3, 0, 4), LnkMember("inner", "ST_Inner", 65, 4, 8),
                                       LnkMember("s", "STRING(9)", 30, 12, 10)}});
  }
};

// With and without kMarked the entry resolves to data type 22, and the marked flag shows as
// descriptor flag 1; the encoding id is the node id stored for ST_Outer, namespace 2 and id 5002.
TEST_F(StructFixture, StructureResolvesThroughTheProvider) {
  for (uint32_t flags : {0u, kMarked}) {
    const std::vector<uint8_t> entry = OuterEntry(flags);
    OpcUaFieldTypeDesc d = Prepared(24, std::nullopt);
    ASSERT_EQ(LnkTypeToTypeDesc(&types, &d, entry.data(), uint32_t(entry.size()), 0, nullptr), MX_OK);
    EXPECT_EQ(d.dataType, 22);
    EXPECT_EQ(d.flags, flags != 0 ? 1u : 0u);
    ASSERT_NE(d.encodingId, nullptr);
    EXPECT_TRUE(d.encodingId->Equals(OpcUaNodeId(2, 5002)));
  }
}

// Four entries fail for four different reasons, yet each must give the same result word and leave
// the data type other than 22.
TEST_F(StructFixture, StructureThatDoesNotResolveIsRefused) {
  // A member type the lookup does not know.
  const std::vector<uint8_t> unknown = BuildLnkEntry(
      {.name = "ST_Outer", .size = 8, .typeId = 65, .subItems = {LnkMember("m", "ST_Missing", 65, 0, 8)}});
  // A structure that contains itself.
  types.Add("ST_Loop", BuildLnkEntry({.name = "ST_Loop", .size = 8, .typeId = 65,
                                         .subItems = {LnkMember("self", "ST_Loop", 65, 0, 8)}}));
  // ST_Loop lists itself as a member, so resolving it must stop with a refusal instead of
  // descending without end.
  const std::vector<uint8_t> loop = BuildLnkEntry(
      {.name = "ST_Outer", .size = 8, .typeId = 65, .subItems = {LnkMember("l", "ST_Loop", 65, 0, 8)}});
  // A member type id without an OPC UA form.
  const std::vector<uint8_t> badMember = BuildLnkEntry(
      {.name = "ST_Outer", .size = 8, .typeId = 65, .subItems = {LnkMember("z", "X", 40, 0, 8)}});
  // An array member with more elements than bytes.
  const std::vector<uint8_t> crowded = BuildLnkEntry(
      {.name = "ST_Outer", .size = 8, .typeId = 65, .subItems = {LnkMember("c", "ARRAY [0..9] OF INT", 2, 0, 8, {}, {{0, 10}})}});
  // Each case gets a fresh descriptor so nothing left from an earlier refusal can hide a later
  // one.
  for (const auto* entry : {&unknown, &loop, &badMember, &crowded}) {
    OpcUaFieldTypeDesc d = Prepared(8, std::nullopt);
    EXPECT_EQ((LnkTypeToTypeDesc(&types, &d, entry->data(), uint32_t(entry->size()), 0, nullptr)).Word(),
              0x9811071Fu);
    EXPECT_NE(d.dataType, 22);
  }
}

// Eight levels with eight members each, every member naming the level below, would mean 8^8 =
// 16,777,216 visits if walked fully; the refusal plus the bound on types.Finds() shows the walk
// stops near kLnkMaxStructMembers lookups.
TEST_F(StructFixture, FanOutBeyondTheMemberBudgetIsRefused) {
  // Eight levels of 8 members each: 8^8 member visits.
  for (int level = 0; level < 8; ++level) {
    LnkEntrySpec s{.name = "L" + std::to_string(level), .size = 8, .typeId = 65};
    for (int m = 0; m < 8; ++m)
      s.subItems.push_back(level == 0 ? LnkMember("m", "INT", 2, 0, 2)
                                      : LnkMember("m", "L" + std::to_string(level - 1), 65, 0, 8));
    types.Add(s.name, BuildLnkEntry(s));
  }
  const std::vector<uint8_t> top = BuildLnkEntry(
      {.name = "Top", .size = 8, .typeId = 65, .subItems = {LnkMember("t", "L7", 65, 0, 8)}});
  OpcUaFieldTypeDesc d = Prepared(8, std::nullopt);
  EXPECT_EQ((LnkTypeToTypeDesc(&types, &d, top.data(), uint32_t(top.size()), 0, nullptr)).Word(), 0x9811071Fu);
  EXPECT_LE(types.Finds(), int(kLnkMaxStructMembers) + 1);
}

// ST_NotEntered is never added to the lookup, so its own encoding cannot be found and
// MX_E_NOT_FOUND is returned as it is, not the structure refusal word.
TEST_F(StructFixture, EncodingLookupFailureIsReturned) {
  const std::vector<uint8_t> entry =
      BuildLnkEntry({.name = "ST_NotEntered", .size = 4, .typeId = 65, .subItems = {LnkMember("a", "DINT", 3, 0, 4)}});
  OpcUaFieldTypeDesc d = Prepared(4, std::nullopt);
  EXPECT_EQ(LnkTypeToTypeDesc(&types, &d, entry.data(), uint32_t(entry.size()), 0, nullptr), MX_E_NOT_FOUND);
}

// A symbol entry names its type in the type name; an array type names its element.
TEST_F(StructFixture, TypeIsLookedUpByTheElementTypeName) {
  // The type name is an array of ST_Inner, so the lookup has to use "ST_Inner" and yields
  // namespace 2, id 5001; the one pair {1, 2} gives value rank 1 and a first dimension of 2.
  const std::vector<uint8_t> symbol = BuildLnkEntry(
      {.name = "MAIN.motors", .typeName = "ARRAY [1..2] OF ST_Inner", .size = 16, .typeId = 65,
       .subItems = {LnkMember("x", "INT", 2, 0, 2), LnkMember("y", "REAL", 4, 4, 4)}});
  OpcUaFieldTypeDesc d = Prepared(16, std::nullopt);
  const uint32_t pairs[] = {1, 2};
  ASSERT_EQ(LnkTypeToTypeDesc(&types, &d, symbol.data(), uint32_t(symbol.size()), 1, pairs), MX_OK);
  ASSERT_NE(d.encodingId, nullptr);
  EXPECT_TRUE(d.encodingId->Equals(OpcUaNodeId(2, 5001)));
  EXPECT_EQ(d.valueRank, 1);
  EXPECT_EQ(d.dimensions[0], 2u);
}

// The passed lengths are the names without their NUL (24, 35, 8, 20); nested arrays give the
// innermost element "INT", and the 20-character name plus its NUL does not fit the 16-byte buffer.
TEST(LnkElementTypeNameTest, TextAfterTheLastOfOrTheWholeName) {
  char b[16];
  EXPECT_TRUE(LnkElementTypeName("ARRAY [1..3] OF ST_Motor", 24, b, sizeof b));
  EXPECT_STREQ(b, "ST_Motor");
  EXPECT_TRUE(LnkElementTypeName("ARRAY [0..1] OF ARRAY [0..1] OF INT", 35, b, sizeof b));
  EXPECT_STREQ(b, "INT");
  EXPECT_TRUE(LnkElementTypeName("ST_Motor", 8, b, sizeof b));
  EXPECT_STREQ(b, "ST_Motor");
  // A name that does not fit is refused, not cut to another name.
  EXPECT_FALSE(LnkElementTypeName("ST_AVeryLongTypeName", 20, b, sizeof b));
}

// ---- entries that do not fit their bytes -------------------------------------------------

TEST(LnkReadTypeEntryTest, EntriesOutsideTheirBytesAreRefused) {
  // The good entry carries one dimension, one sub-item and a GUID, so each case below can break
  // exactly one of the rules that LnkReadTypeEntry checks.
  const std::vector<uint8_t> good = BuildLnkEntry({.name = "S", .typeName = "S", .size = 4, .typeId = 65,
                                                   .dims = {{0, 2}}, .subItems = {LnkMember("a", "INT", 2, 0, 2)},
                                                   .guid = LnkGuid::Guid});
  ASSERT_TRUE(LnkReadTypeEntry(good.data(), uint32_t(good.size())).Valid());
  EXPECT_TRUE(LnkReadTypeEntry(good.data(), uint32_t(good.size())).hasGuid);
  struct Case {
    const char* what;
    size_t at;
    uint32_t value;
    int width;
  };
  const Case cases[] = {
      {"entry length below the head", 0, 41, 4},
      {"name length beyond the entry", 32, 0xFFFF, 2},
      {"name without its NUL", 32, 2, 2},
      {"dimension count beyond the entry", 38, 0xFFFF, 2},
      {"sub-item count beyond the entry", 40, 2, 2},
      {"sub-item length beyond the entry", 42 + 2 + 2 + 1 + 8, 0xFFFFFF00u, 4},
      {"GUID flag without room for it", 0, uint32_t(good.size() - 1), 4},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> e = good;
    // The value is written low byte first over width bytes: 41 at width 4 becomes 29 00 00 00 at
    // offset 0, and 0xFFFF at width 2 becomes FF FF.
    for (int i = 0; i < c.width; ++i) e[c.at + i] = uint8_t(c.value >> (8 * i));
    EXPECT_FALSE(LnkReadTypeEntry(e.data(), uint32_t(e.size())).Valid()) << c.what;
    OpcUaFieldTypeDesc d;
    // An entry that LnkReadTypeEntry rejects makes LnkTypeToTypeDesc return MX_E_DATA_INVALID even
    // without a type lookup.
    EXPECT_EQ(LnkTypeToTypeDesc(nullptr, &d, e.data(), uint32_t(e.size()), 0, nullptr), MX_E_DATA_INVALID) << c.what;
  }
  // Fewer bytes than the length word says.
  EXPECT_FALSE(LnkReadTypeEntry(good.data(), uint32_t(good.size() - 1)).Valid());
  OpcUaFieldTypeDesc d;
  // A null descriptor or a null entry is refused with MX_E_POINTER before any byte is read.
  EXPECT_EQ(LnkTypeToTypeDesc(nullptr, nullptr, good.data(), 0, nullptr), MX_E_POINTER);
  EXPECT_EQ(LnkTypeToTypeDesc(nullptr, &d, nullptr, 0, nullptr), MX_E_POINTER);
}

// Sizes are fixed by data type except for type 12, which follows the second argument: 80 gives 84;
// types 15 and 22 and the unknown -1 give 0.
TEST(LnkValueSizeTest, BytesOfOneValueByDataType) {
  const struct {
    int32_t type;
    uint32_t size;
  } cases[] = {{1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2}, {6, 4}, {7, 4}, {10, 4}, {19, 4},
               {8, 8}, {9, 8}, {11, 8}, {13, 8}, {12, 84}, {14, 16}, {15, 0}, {22, 0}, {-1, 0}};
  for (const auto& c : cases) EXPECT_EQ(LnkValueSizeOfDataType(c.type, 80), c.size) << c.type;
}

}  // namespace
