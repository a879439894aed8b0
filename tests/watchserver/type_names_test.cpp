// Names derived from the installed table: the type names a type refers to, and the
// path text and type name of the item at an address.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>

#include "symbol_fixture.h"
#include "watchserver/lnk_type_names.h"
#include "tests/support/result_print.h"

namespace symtest {
namespace {

dztest::LnkTableBuilder ReferringTable() {
  dztest::LnkTableBuilder t;
  t.Type("T_Plain", 4);
  t.Alias("T_Word", "WORD", 2);
  t.Alias("T_Outer", "T_Inner", 4);
  t.Alias("T_Inner", "T_Plain", 4);
  t.Struct("ST_Leaf", 4).Member("v", "DINT", 0, 4);
  t.Array("ARR_P", "ST_Leaf", 8, {{0, 2}});
  t.EnumType("E_Col", "INT", 2).Enum("Red", 0);
  t.Struct("ST_Node", 16).Member("next", "ST_Node", 0, 8).Member("loop", "ST_Loop", 8, 8);
  t.Struct("ST_Loop", 8).Member("back", "ST_Node", 0, 8);
  t.Struct("ST_Top", 40)
      .Member("a", "DINT", 0, 4)
      .Member("b", "T_Plain", 4, 4)
      .Member("c", "T_Word", 8, 2)
      .Member("d", "T_Outer", 12, 4)
      .Member("e", "ARR_P", 16, 8)
      .Member("f", "st_leaf", 24, 4)
      .Member("g", "ST_Node", 28, 8)
      .Member("h", "E_Col", 36, 2);
  t.Symbol("MAIN.top", "ST_Top", kByteGroup, 0, 40);
  return t;
}

class TypeNames : public SymbolTest {
 protected:
  // The answer as "name name ..." with its count, checked for its layout.
  std::string Collect(const char* type, bool all, LnkError* error = nullptr) {
    uint32_t count = 0, size = 0;
    LnkError e = device.CollectTypeNames(type, all, &count, &size, nullptr);
    if (error != nullptr) *error = e;
    if (e != LnkErr::None) return "!";
    std::vector<char> buffer(size + 3, 'x');
    uint32_t room = size;
    EXPECT_EQ(device.CollectTypeNames(type, all, &count, &room, buffer.data()), LnkErr::None);
    EXPECT_EQ(room, size);
    EXPECT_EQ(buffer[size - 1], 0);
    EXPECT_EQ(buffer[size], 'x') << "written past the size";
    std::string text;
    uint32_t listed = 0;
    for (uint32_t at = 0; at + 1 < size; at += static_cast<uint32_t>(std::strlen(buffer.data() + at)) + 1, ++listed)
      text += (text.empty() ? "" : " ") + std::string(buffer.data() + at);
    EXPECT_EQ(listed, count);
    return text;
  }
};

TEST_F(TypeNames, TheTypeNamesATypeRefersToInByteOrder) {
  uint32_t count = 0, size = 0;
  EXPECT_EQ(device.CollectTypeNames("ST_Top", false, &count, &size, nullptr), LnkErr::SymbolNotFound);
  ASSERT_EQ(Download(ReferringTable().Download2()), 0u);
  const struct {
    const char* type;
    bool all;
    const char* names;
  } cases[] = {
      // a type without type name and members only with all types; plain names never
      {"ST_Top", false, "ARR_P E_Col ST_Leaf ST_Loop ST_Node T_Inner T_Outer T_Word st_leaf"},
      {"ST_Top", true, "ARR_P E_Col ST_Leaf ST_Loop ST_Node T_Inner T_Outer T_Plain T_Word st_leaf"},
      // a type that refers to itself is walked once and not listed for itself
      {"ST_Node", true, "ST_Loop"},
      {"st_loop", false, "ST_Node"},
      {"T_Outer", false, "T_Inner"},
      {"T_Outer", true, "T_Inner T_Plain"},
      {"T_Plain", true, ""},
      {"ST_Leaf", true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Collect(c.type, c.all), c.names) << c.type << (c.all ? " all" : "");

  LnkError error;
  EXPECT_EQ(Collect("NOPE", true, &error), "!");
  EXPECT_EQ(error, LnkErr::SymbolNotFound);
  // A short buffer is refused whole and reports the size it needs.
  ASSERT_EQ(device.CollectTypeNames("T_Outer", true, &count, &size, nullptr), LnkErr::None);
  EXPECT_EQ(size, 17u);  // "T_Inner\0T_Plain\0\0"
  std::vector<char> small(size - 1, 'x');
  uint32_t room = size - 1;
  EXPECT_EQ(device.CollectTypeNames("T_Outer", true, &count, &room, small.data()), LnkErr::SizeWrong);
  EXPECT_EQ(room, size);
  EXPECT_EQ(std::count(small.begin(), small.end(), 'x'), static_cast<long>(size - 1));
}

TEST_F(TypeNames, TheSetKeepsByteOrderWithoutDuplicates) {
  CLnkTypeNameSet set;
  std::set<std::string> model;
  uint32_t x = 12345;
  for (int i = 0; i < 600; ++i) {
    x = x * 1103515245u + 12345u;
    std::string name = "T" + std::to_string((x >> 8) % 250);
    if (i % 7 == 0) name += std::string(12, 'q');  // past the inline buffer
    if (i % 11 == 0) name = "t" + name;
    EXPECT_EQ(set.Insert(name.data(), name.size(), nullptr), model.insert(name).second) << name;
  }
  EXPECT_EQ(set.Count(), model.size());
  std::vector<std::string> walked;
  for (const CLnkTypeNameSet::Node* n = set.First(); n != nullptr; n = set.Next(n)) walked.emplace_back(n->name.CStr());
  EXPECT_EQ(walked, std::vector<std::string>(model.begin(), model.end()));
  EXPECT_TRUE(set.Contains("T7", 2) == (model.count("T7") != 0));
  EXPECT_FALSE(set.Contains("T", 1));
}

TEST_F(TypeNames, PathTextAndTypeNameOfAnAddress) {
  char text[64];
  EXPECT_EQ(device.GetSymbolNameByAddress(kByteGroup, 8, 8, text, sizeof(text)), 0u);  // no symbols
  ASSERT_EQ(Download(SampleTable().Download2()), 0u);
  const struct {
    uint32_t group, offset, size;
    const char* path;  // empty: nothing matches
  } cases[] = {
      {kByteGroup, 8, 8, "MAIN.point"},
      {kByteGroup, 12, 2, "MAIN.point.y"},
      {0, 12, 2, "MAIN.point.y"},
      {kByteGroup, 14, 1, "MAIN.point.ok"},
      {kByteGroup, 104, 4, "MAIN.motor.a.x"},
      {kByteGroup, 18, 2, "MAIN.arr[2]"},
      // offset 6 and size 4 in ten 2-byte elements from 1: a run of two
      {kByteGroup, 22, 4, "MAIN.arr[4-5]"},
      {kByteGroup, 16, 20, "MAIN.arr"},
      {kByteGroup, 17, 2, ""},
      {kByteGroup, 34, 4, ""},
      {kByteGroup, 52, 4, "MAIN.grid[1,2]"},
      {kByteGroup, 36, 12, "MAIN.grid[0,1-3]"},
      {kByteGroup, 44, 8, ""},  // more than one element of the first dimension
      {kByteGroup, 65, 1, "MAIN.cube[1,0,1]"},
      {kByteGroup, 82, 4, "MAIN.rPoint"},  // no descent behind a reference
      {kBitGroup, 128 * 8 + 5, 1, "MAIN.flag"},
      {kByteGroup, 250, 1, ""},
      {0x5000, 0, 4, "MAIN.noArea"},
      {0x5001, 0, 4, ""},
  };
  for (const auto& c : cases) {
    std::memset(text, 'x', sizeof(text));
    const uint32_t n = device.GetSymbolNameByAddress(c.group, c.offset, c.size, text, sizeof(text));
    EXPECT_EQ(std::string(text, n), c.path) << c.offset << "/" << c.size;
    if (n != 0) {
      EXPECT_EQ(text[n], 0);
    }
  }
  // The text never exceeds the buffer: 12 characters and the NUL need 13 bytes.
  EXPECT_EQ(device.GetSymbolNameByAddress(kByteGroup, 12, 2, text, 12), 0u);
  EXPECT_EQ(device.GetSymbolNameByAddress(kByteGroup, 12, 2, text, 13), 12u);

  uint32_t size = sizeof(text);
  EXPECT_EQ(device.GetTypeNameByAddress(kByteGroup, 104, 8, &size, text), LnkErr::None);
  EXPECT_STREQ(text, "ST_Point");
  EXPECT_EQ(size, 9u);
  size = 8;
  EXPECT_EQ(device.GetTypeNameByAddress(kByteGroup, 8, 8, &size, text), LnkErr::SizeWrong);
  EXPECT_EQ(size, 9u);
  size = sizeof(text);
  EXPECT_EQ(device.GetTypeNameByAddress(kByteGroup, 0, 4, &size, text), LnkErr::NotFound);  // DINT has no entry
}

}  // namespace
}  // namespace symtest
