// The installed table's lookups and records, without the messaging around them.
#include <gtest/gtest.h>

#include <string>

#include "os/mx_os_control.h"
#include "symbol_fixture.h"
#include "watchserver/lnk_method_call.h"
#include "watchserver/lnk_symbol_data.h"
#include "watchserver/lnk_symbol_values.h"
#include "tests/support/result_print.h"

namespace symtest {
namespace {

// Builds a table from the builder's 0xF01C block (null when refused).
CLnkSymbolData* Install(const dztest::LnkTableBuilder& t) {
  // The block goes to Create as three pointers: its start, 64 bytes in, and the end of the symbol
  // table that follows those 64 bytes; the last argument is null.
  const std::vector<uint8_t> block = t.Download2();
  return CLnkSymbolData::Create(block.data(), block.data() + 64, block.data() + 64 + t.SymbolTable().size(),
                                nullptr);
}

class SymbolStore : public ::testing::Test {
 protected:
  void SetUp() override {
    // Taken before the table is built, so TearDown can check that Release returned every block the
    // table allocated.
    live = MxOsControl::LiveBlocks();
    data = Install(SampleTable());
    ASSERT_NE(data, nullptr);
  }
  void TearDown() override {
    data->Release();
    EXPECT_EQ(MxOsControl::LiveBlocks(), live);
  }
  // Returns null for names with no entry of their own, such as the plain type DINT.
  const LnkDataTypeEntry* Type(const char* name) { return data->FindDataType(name); }
  CLnkSymbolData* data = nullptr;
  int64_t live = 0;
};

TEST(PlainTypes, SizesAndIds) {
  // Sizes follow the rows: "STRING(80)" gives 80 + 1 = 81, "WSTRING(10)" gives (10 + 1) * 2 = 22,
  // and a bare STRING or WSTRING sizes like length 80. Names not recognised give size 4 and id 65.
  // "STRING(2147483647)" still gives n + 1, but the wide form expects 4, where doubling 2147483648
  // would exceed 32 bits.
  const struct { const char* name; uint32_t size; uint32_t id; } cases[] = {
      {"BOOL", 1, 33},       {"bool", 4, 65},        {"BYTE", 1, 17},        {"SINT", 1, 16},
      {"INT", 2, 2},         {"UINT", 2, 18},        {"DINT", 4, 3},         {"REAL", 4, 4},
      {"LREAL", 8, 5},       {"LWORD", 8, 21},       {"LINT", 8, 20},        {"LTIME", 8, 65},
      {"STRING", 81, 30},    {"STRING(80)", 81, 30}, {"STRING(", 4, 30},     {"STRING(1)", 2, 30},
      {"STRINGX", 4, 30},    {"WSTRING", 162, 31},   {"WSTRING(10)", 22, 31}, {"WSTRING(", 4, 31},
      {"STRING(-5)", 4, 30}, {"STRING(99999999999)", 4, 30}, {"T_Unknown", 4, 65}, {"", 4, 65},
      // Read with the formats "STRING(%d)" / "WSTRING(%d)": %d skips blanks and takes a
      // sign, the closing ')' is not needed for the number; a number that %d would wrap
      // and a text shorter than 9 characters give 4.
      {"STRING( 7)", 8, 30},  {"STRING(+7)", 8, 30},  {"STRING(80", 81, 30},  {"WSTRING(3", 8, 31},
      {"STRING(4294967375)", 4, 30}, {"STRING(2147483647)", 2147483648u, 30}, {"WSTRING(2147483647)", 4, 31},
      {"STRING(x)", 4, 30},   {"STRING(1", 4, 30}};
  for (const auto& c : cases) {
    // Each name is checked for both size and id; the streamed name marks the failing row.
    EXPECT_EQ(LnkPlainType_SizeOf(c.name), c.size) << c.name;
    EXPECT_EQ(LnkPlainType_IdFromName(c.name), c.id) << c.name;
  }
}

TEST(SymbolStoreMethods, TypesWithFourOrMoreMethodsAreSearchedInTheirSortedTable) {
  // Baseline of live blocks; the test ends by checking that Release brings the count back to it.
  const int64_t live = MxOsControl::LiveBlocks();
  dztest::LnkTableBuilder t;
  auto method = [](const char* name, uint32_t slot) {
    dztest::LnkMethodDef m;
    m.name = name;
    m.slot = slot;
    return m;
  };
  // FB_Four declares d, B, c, a in slots 1 to 4; FB_Three has only three methods, which stays
  // below the count that gets a sorted table.
  t.Struct("FB_Four", 8).Method(method("d", 1)).Method(method("B", 2)).Method(method("c", 3)).Method(method("a", 4));
  t.Struct("FB_Three", 8).Method(method("z", 1)).Method(method("y", 2)).Method(method("x", 3));
  CLnkSymbolData* data = Install(t);
  ASSERT_NE(data, nullptr);
  // The length 7 is strlen("FB_Four"); the name is passed with an explicit length.
  const LnkTypeIndexEntry* four = data->LookupDataTypeByName("FB_Four", 7, false);
  ASSERT_NE(four, nullptr);
  ASSERT_EQ(four->methodCount, 4u);
  ASSERT_NE(four->sortedMethods, nullptr);
  std::string order;
  // The first letters of the sorted table read "aBcd": case-folded order, not declaration order.
  for (uint32_t i = 0; i < four->methodCount; ++i) order += LnkMethodView{four->sortedMethods[i]}.Name()[0];
  EXPECT_EQ(order, "aBcd");
  // Lookups ignore case ("b" finds "B", "D" finds "d"), in the unsorted FB_Three as well. An empty
  // name or an absent one gives null.
  const struct { const char* type; const char* name; const char* found; } cases[] = {
      {"FB_Four", "a", "a"},  {"FB_Four", "b", "B"},  {"FB_Four", "D", "d"}, {"FB_Four", "e", nullptr},
      {"FB_Four", "", nullptr}, {"FB_Three", "Y", "y"}, {"FB_Three", "a", nullptr}};
  for (const auto& c : cases) {
    const uint8_t* m = data->FindMethod(data->FindDataType(c.type), c.name, std::strlen(c.name));
    if (c.found == nullptr) {
      EXPECT_EQ(m, nullptr) << c.type << " " << c.name;
    } else {
      ASSERT_NE(m, nullptr) << c.type << " " << c.name;
      EXPECT_EQ(std::string(LnkMethodView{m}.Name(), LnkMethodView{m}.NameLength()), c.found);
    }
  }
  EXPECT_EQ(data->LookupDataTypeByName("FB_Three", 8, false)->sortedMethods, nullptr);  // searched in place
  data->Release();
  EXPECT_EQ(MxOsControl::LiveBlocks(), live);
}

TEST_F(SymbolStore, SubItemsOfLargerTypesAreSearchedInTheirSortedTable) {
  const LnkTypeIndexEntry* motor = data->LookupDataTypeByName("FB_Motor", 8, false);
  ASSERT_NE(motor, nullptr);
  // With five members, FB_Motor gets a sorted table even though the members are stored in reverse
  // order.
  ASSERT_NE(motor->sortedSubItems, nullptr);  // 5 members, stored e, d, c, b, a
  // "A" finds "a" through case folding. ST_Point is searched in place and still folds "MODE" to
  // "mode". The array ARR_INT has no member x.
  const struct { const char* type; const char* name; const char* found; } cases[] = {
      {"FB_Motor", "A", "a"}, {"FB_Motor", "e", "e"},   {"FB_Motor", "c", "c"},
      {"FB_Motor", "f", nullptr}, {"FB_Motor", "", nullptr}, {"ST_Point", "MODE", "mode"}, {"ARR_INT", "x", nullptr}};
  for (const auto& c : cases) {
    const LnkDataTypeEntry* item = data->FindSubItem(Type(c.type), c.name, std::strlen(c.name));
    if (c.found == nullptr) {
      EXPECT_EQ(item, nullptr) << c.type << " " << c.name;
    } else {
      ASSERT_NE(item, nullptr) << c.type << " " << c.name;
      EXPECT_EQ(std::string(item->Name(), item->NameLength()), c.found);
    }
  }
}

TEST_F(SymbolStore, NamesAreFoundCaseFoldedAndPartially) {
  EXPECT_EQ(data->SymbolCount(), 21u);
  EXPECT_EQ(data->TypeCount(), 9u);
  // The length 10 covers "main.Point", which matches the stored "MAIN.point" only after case
  // folding.
  const LnkSymbolEntry* s = data->FindSymbolByName("main.Point", 10, false);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->Name(), "MAIN.point");
  // Three segments of which only the first is a symbol.
  const std::string path = "MAIN.point.x";
  EXPECT_EQ(data->FindSymbolByName(path.data(), path.size(), false), nullptr);
  // With the last argument true, a symbol whose name is a prefix of the path ending at a segment
  // boundary is accepted; without it the full path must match.
  EXPECT_EQ(data->FindSymbolByName(path.data(), path.size(), true), s);
  const std::string indexed = "MAIN.arr[3]";
  EXPECT_STREQ(data->FindSymbolByName(indexed.data(), indexed.size(), true)->Name(), "MAIN.arr");
  // "MAIN" is no symbol on its own, and "MAIN.poin" stops inside a name, so neither prefix
  // matches.
  EXPECT_EQ(data->FindSymbolByName("MAIN", 4, true), nullptr);
  EXPECT_EQ(data->FindSymbolByName("MAIN.poin", 9, true), nullptr);
  // The index is in case-folded name order.
  for (uint32_t i = 1; i < data->SymbolCount(); ++i) {
    // EXPECT_LT is strict, so no two names in the index are equal after folding.
    const LnkSymbolEntry* a = data->SymbolAt(i - 1)->symbol;
    const LnkSymbolEntry* b = data->SymbolAt(i)->symbol;
    EXPECT_LT(lnkrec::CompareNames(a->Name(), a->NameLength(), b->Name(), b->NameLength()), 0) << b->Name();
  }
  EXPECT_STREQ(Type("st_point")->Name(), "ST_Point");
  EXPECT_EQ(Type("DINT"), nullptr);
}

TEST_F(SymbolStore, RecordsAndTheirParts) {
  const LnkSymbolEntry* s = data->FindSymbolByName("MAIN.lreal", 10, false);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->IndexGroup(), kByteGroup);
  EXPECT_EQ(s->Size(), 8u);
  EXPECT_EQ(s->DataTypeId(), 5u);
  EXPECT_STREQ(s->TypeName(), "LREAL");
  EXPECT_STREQ(s->Comment(), "length");
  ASSERT_NE(s->TypeGuid(), nullptr);
  // The last byte of the symbol's 16-byte GUID.
  EXPECT_EQ(s->TypeGuid()[15], 16);
  EXPECT_EQ(s->GetSymbolAttributeCount(), 1u);
  LnkAttribute a{};
  ASSERT_TRUE(s->GetSymbolAttribute(0, &a));
  EXPECT_EQ(std::string(a.name, a.nameLength), "unit");
  EXPECT_EQ(std::string(a.value, a.valueLength), "m");
  EXPECT_FALSE(s->GetSymbolAttribute(1, &a));  // index equal to the count
  EXPECT_EQ(s->ExtendedFlags(), 0x2u);
  const LnkSymbolEntry* plain = data->FindSymbolByName("MAIN.counter", 12, false);
  // A record without a GUID or attributes gives null pointers, a count of 0, and false for index
  // 0.
  EXPECT_EQ(plain->TypeGuid(), nullptr);
  EXPECT_EQ(plain->GetSymbolAttributes(), nullptr);
  EXPECT_EQ(plain->GetSymbolAttributeCount(), 0u);
  EXPECT_FALSE(plain->GetSymbolAttribute(0, &a));

  const LnkDataTypeEntry* motor = Type("FB_Motor");
  ASSERT_NE(motor, nullptr);
  EXPECT_EQ(motor->SubItemCount(), 5u);
  // Index 4 is "a" because members are stored e, d, c, b, a; index 5 equals the count and gives
  // null.
  EXPECT_STREQ(motor->SubItem(4)->Name(), "a");
  EXPECT_EQ(motor->SubItem(5), nullptr);
  EXPECT_EQ(motor->MethodCount(), 3u);
  // Method returns the raw method record; its name starts 56 bytes in.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(motor->Method(1)) + 56), "__getSpeed");
  EXPECT_EQ(motor->Method(3), nullptr);
  EXPECT_EQ(motor->AttributeCount(), 1u);
  ASSERT_NE(motor->TypeGuid(), nullptr);
  EXPECT_EQ(motor->TypeGuid()[0], 0x11);
  // Sub-items of a larger structure learn their place in name order.
  EXPECT_EQ(lnkrec::U16(motor->SubItem(4), 8), 0);  // "a"
  EXPECT_EQ(lnkrec::U16(motor->SubItem(0), 8), 4);  // "e"

  const LnkDataTypeEntry* color = Type("E_Color");
  EXPECT_EQ(color->EnumCount(), 3u);
  const char* name = nullptr;
  const uint8_t* value = nullptr;
  // Index 2 is the third of three values; index 3 equals the count and fails.
  ASSERT_TRUE(color->EnumValue(2, &name, &value));
  EXPECT_STREQ(name, "Blue");
  EXPECT_EQ(value[0], 2);
  EXPECT_FALSE(color->EnumValue(3, &name, &value));
  // A type that is not an enum has no value table.
  EXPECT_EQ(motor->GetTypeEnumValues(), nullptr);
  const LnkDataTypeEntry* grid = Type("ARR_2D");
  EXPECT_EQ(grid->DimensionCount(), 2u);
  EXPECT_EQ(grid->Dimension(1).lowerBound, 1);
  EXPECT_EQ(grid->Dimension(1).elementCount, 3u);
  // The product 6 with dimension 1 holding 3 elements means dimension 0 holds 2.
  EXPECT_EQ(grid->ElementCountProduct(), 6u);
}

TEST_F(SymbolStore, TypeWalks) {
  EXPECT_EQ(data->CountTypeItems(Type("ST_Point")), 4u);
  EXPECT_EQ(data->CountTypeItems(Type("ARR_INT")), 10u);
  EXPECT_EQ(data->CountTypeItems(Type("ARR_3D")), 8u);
  EXPECT_EQ(data->CountTypeItems(Type("FB_Motor")), 8u);
  EXPECT_EQ(data->GetTypeSizeByName("ST_Point"), 8u);
  // "STRING(20)" has no entry but is sized as a plain string, 20 + 1.
  EXPECT_EQ(data->GetTypeSizeByName("STRING(20)"), 21u);
  uint32_t open = 0;
  EXPECT_EQ(data->GetArrayTypeSize("ST_Point", &open), 0u);  // its type name names no type
  EXPECT_EQ(data->FindDataTypeThroughAliases("T_Alias", 7), nullptr);  // DINT has no entry
  EXPECT_EQ(data->FindDataTypeThroughAliases("E_Color", 7), Type("E_Color"));  // enums stop the walk
  // The lookup still yields an index entry for T_Alias itself, while the alias walk above ends at
  // null.
  EXPECT_EQ(data->LookupDataTypeByName("T_Alias", 7, true)->type, Type("T_Alias"));

  // By address: MAIN.point lies at 8..15 of group 0x4020.
  EXPECT_EQ(data->FindDataTypeByAddress(kByteGroup, 8, 8, false), Type("ST_Point"));
  // Offset 12 is 4 bytes into MAIN.point, where the 2-byte member y starts.
  const LnkDataTypeEntry* y = data->FindDataTypeByAddress(kByteGroup, 12, 2, false);
  ASSERT_NE(y, nullptr);
  EXPECT_STREQ(y->Name(), "y");
  // Offset 13 does not start any member, so nothing matches.
  EXPECT_EQ(data->FindDataTypeByAddress(kByteGroup, 13, 2, false), nullptr);
  // MAIN.motor at 96: member a (ST_Point) at 8, its x at 0.
  const LnkDataTypeEntry* ax = data->FindDataTypeByAddress(kByteGroup, 104, 4, false);
  // 104 = 96 + 8 reaches member a, and its x lies at a's offset 0.
  ASSERT_NE(ax, nullptr);
  EXPECT_STREQ(ax->Name(), "x");
  // No symbol lies in group 0x7777.
  EXPECT_EQ(data->FindDataTypeByAddress(0x7777, 0, 4, false), nullptr);
}

// A table whose types name each other in a ring, and a structure that contains
// itself: every walk ends.
TEST(SymbolStoreRings, WalksEndOnSelfReferences) {
  const int64_t live = MxOsControl::LiveBlocks();
  dztest::LnkTableBuilder t;
  // A and B alias each other, so following aliases from either name loops back to the start.
  t.Alias("A", "B", 4);
  t.Alias("B", "A", 4);
  // S contains a member of its own type, and R below is an array of R.
  t.Struct("S", 8).Member("self", "S", 0, 8);
  t.Array("R", "R", 8, {{0, 2}});
  t.Symbol("x", "S", 1, 0, 8);
  CLnkSymbolData* data = Install(t);
  ASSERT_NE(data, nullptr);
  // The alias walk around the A/B ring ends with null instead of looping.
  EXPECT_EQ(data->FindDataTypeThroughAliases("A", 1), nullptr);
  EXPECT_NE(data->LookupDataTypeByName("A", 1, true), nullptr);
  // Counting the items of the self-containing S ends with 0.
  EXPECT_EQ(data->CountTypeItems(data->FindDataType("S")), 0u);
  EXPECT_EQ(data->FindDataTypeByAddress(1, 0, 2, false), nullptr);
  uint8_t a[8] = {1, 2, 3, 4, 5, 6, 7, 8}, b[8] = {};
  // Copies through the self-referencing S and R return 0, while the alias ring A reports not
  // found.
  EXPECT_EQ(CopyValueByType(data, data->FindDataType("S"), b, a, 8), 0);
  EXPECT_EQ(CopyValueByType(data, data->FindDataType("R"), b, a, 8), 0);
  EXPECT_EQ(MxResult::FromSigned(CopyValueByType(data, data->FindDataType("A"), b, a, 4)), MX_E_NOT_FOUND);
  data->Release();
  EXPECT_EQ(MxOsControl::LiveBlocks(), live);
}

TEST(CopyBits, EveryOtherBitKept) {
  uint8_t src[3] = {0xFF, 0xFF, 0xFF};
  uint8_t dst[3] = {0x00, 0x00, 0x00};
  // Ten bits from source bit 0 are written at destination bit 3, counting from the low bit. Bits
  // 3..7 of byte 0 give 0xF8, bits 0..4 of byte 1 give 0x1F, and byte 2 is untouched.
  CopyBits(10, dst, src, 3, 0);
  EXPECT_EQ(dst[0], 0xF8);
  EXPECT_EQ(dst[1], 0x1F);
  EXPECT_EQ(dst[2], 0x00);
  uint8_t d2[2] = {0xAA, 0x55};
  const uint8_t s2[2] = {0x12, 0x34};
  // Sixteen bits at offset 0 replace both destination bytes whole.
  CopyBits(16, d2, s2, 0, 0);
  EXPECT_EQ(d2[0], 0x12);
  EXPECT_EQ(d2[1], 0x34);
}

}  // namespace
}  // namespace symtest
