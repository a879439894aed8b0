/*
 * Tests helpers from module/base. SplitUrl is checked against a table and under failed
 * allocations, with its outputs freed through ModuleMemFree. LnkDataTypeEntry_GetSubItem is run on
 * entries built byte by byte, with corrupted lengths. RegQueryDword reads through the fake
 * registry in MxOsControl. RaiseException is tested with a throwing hook and without one.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "module/base/module_globals.h"
#include "module/base/mx_alloc.h"
#include "module/base/mx_util.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "table.h"
#include "tests/support/result_print.h"

namespace {

// ---- SplitUrl --------------------------------------------------------------------------

TEST(SplitUrlTest, Table) {
  for (const auto& row : dztest::LoadTable("split_url.txt")) {
    SCOPED_TRACE("split_url.txt line " + std::to_string(row.line));
    // "<empty>" stands for an empty URL. In column 1, "-" means the full text length, and any
    // other value passes a length that may differ from the text.
    std::string url = row[0] == "<empty>" ? "" : row[0];
    uint32_t length = row[1] == "-" ? uint32_t(url.size()) : uint32_t(dztest::Int(row[1]));
    // The text is given without a terminator behind it.
    std::vector<char> text(url.begin(), url.end());
    char* host = nullptr;
    char* scheme = nullptr;
    // 0xBEEF shows that a failing call leaves the port untouched.
    uint16_t port = 0xBEEF;
    // An empty text is passed as a null pointer rather than a pointer to zero bytes.
    MxResult r = SplitUrl(text.empty() ? nullptr : text.data(), length, &host, &scheme, &port);
    EXPECT_EQ(r, MxResult::FromWord(uint32_t(dztest::Int(row[2]))));
    if (r == MX_OK) {
      EXPECT_STREQ(scheme, row[3].c_str());
      EXPECT_STREQ(host, row[4].c_str());
      EXPECT_EQ(port, dztest::Int(row[5]));
    } else {
      EXPECT_EQ(host, nullptr);
      EXPECT_EQ(scheme, nullptr);
      EXPECT_EQ(port, 0xBEEF);
    }
    // This runs on both paths. On failure the outputs are null.
    ModuleMemFree(host);
    ModuleMemFree(scheme);
  }
}

TEST(SplitUrlTest, OldTextsAreFreedAndAllocationFailureLeavesNothing) {
  int64_t live = MxOsControl::LiveBlocks();
  const char url[] = "opc.tcp://plc:4840";
  char* host = nullptr;
  char* scheme = nullptr;
  uint16_t port = 0;
  ASSERT_EQ(SplitUrl(url, sizeof url - 1, &host, &scheme, &port), MX_OK);
  ASSERT_EQ(SplitUrl(url, sizeof url - 1, &host, &scheme, &port), MX_OK);  // replaces, no leak
  // After two successful calls only two blocks remain above the start. So the second call freed
  // the host and scheme from the first.
  EXPECT_EQ(MxOsControl::LiveBlocks(), live + 2);
  // Failing the first or the second allocation must both null the outputs and bring the count back
  // to live. This means the texts from earlier calls are freed too.
  for (uint64_t nth : {1u, 2u}) {
    MxOsControl::FailAllocation(nth);
    EXPECT_EQ(SplitUrl(url, sizeof url - 1, &host, &scheme, &port), MX_E_NO_MEMORY);
    EXPECT_EQ(host, nullptr);
    EXPECT_EQ(scheme, nullptr);
    EXPECT_EQ(MxOsControl::LiveBlocks(), live);
  }
  MxOsControl::FailAllocation(0);
  EXPECT_EQ(SplitUrl(url, sizeof url - 1, nullptr, &scheme, &port), MX_E_INVALID_PARAM);
}

// ---- data-type entry sub-items ----------------------------------------------------------

// Builds an entry: head, name, type, comment, dims, then the given sub-items.
std::vector<uint8_t> Entry(const std::string& name, const std::string& type, const std::string& comment,
                           uint16_t dims, const std::vector<std::vector<uint8_t>>& items) {
  // The head is 42 bytes. The total length sits at offset 0 in host order. Offsets 32 to 41 hold
  // 16-bit little-endian counts: name, type and comment lengths, dimension count and sub-item
  // count.
  std::vector<uint8_t> e(42, 0);
  auto put16 = [&](size_t at, uint32_t v) {
    e[at] = uint8_t(v);
    e[at + 1] = uint8_t(v >> 8);
  };
  put16(32, uint32_t(name.size()));
  put16(34, uint32_t(type.size()));
  put16(36, uint32_t(comment.size()));
  put16(38, dims);
  put16(40, uint32_t(items.size()));
  // Each text is followed by a zero terminator, which is why the fixed part counts as 42 + 3 = 45.
  for (const std::string* s : {&name, &type, &comment}) {
    e.insert(e.end(), s->begin(), s->end());
    e.push_back(0);
  }
  e.insert(e.end(), size_t(dims) * 8, 0xAA);
  for (const auto& item : items) e.insert(e.end(), item.begin(), item.end());
  uint32_t total = uint32_t(e.size());
  std::memcpy(e.data(), &total, 4);
  return e;
}

// A sub-item is itself a complete entry. Its leading length word is what the lookup steps over.
std::vector<uint8_t> SubItem(const std::string& name) {
  return Entry(name, "INT", "", 0, {});
}

TEST(DataTypeEntryTest, SubItemsAreFoundByWalkingTheirLengths) {
  std::vector<std::vector<uint8_t>> items = {SubItem("a"), SubItem("second"), SubItem("third_member")};
  std::vector<uint8_t> e = Entry("ST_Test", "ST_Test", "a comment", 2, items);
  // 45 + "ST_Test" (7) + "ST_Test" (7) + "a comment" (9) + 2 dimensions × 8 = 84, the offset of
  // the first sub-item.
  size_t at = 45 + 7 + 7 + 9 + 16;
  for (uint32_t n = 0; n < 3; ++n) {
    const uint8_t* item = LnkDataTypeEntry_GetSubItem(e.data(), n);
    ASSERT_EQ(item, e.data() + at) << n;
    at += items[n].size();
  }
  EXPECT_EQ(LnkDataTypeEntry_GetSubItem(e.data(), 3), nullptr);  // n equal to the count
  EXPECT_EQ(LnkDataTypeEntry_GetSubItem(e.data(), 0xFFFFFFFF), nullptr);
  EXPECT_EQ(LnkDataTypeEntry_GetSubItem(nullptr, 0), nullptr);
}

// Lengths that lead outside the entry give null instead of a pointer past it.
TEST(DataTypeEntryTest, LengthsOutsideTheEntryAreRefused) {
  const std::vector<uint8_t> good = Entry("S", "S", "", 0, {SubItem("a"), SubItem("b")});
  // For names "S" and "S", an empty comment and no dimensions: 45 + 1 + 1 = 47.
  const size_t firstItem = 45 + 1 + 1;
  struct Case {
    const char* what;
    size_t at;       // where to write
    uint32_t value;  // 16- or 32-bit value
    int width;
    uint32_t n;
  };
  const Case cases[] = {
      {"entry length below the head", 0, 41, 4, 0},
      {"entry length cuts the last sub-item", 0, uint32_t(good.size() - 1), 4, 1},
      {"name length beyond the entry", 32, 0xFFFF, 2, 0},
      {"dimension count beyond the entry", 38, 0xFFFF, 2, 0},
      {"sub-item count above what is there", 40, 3, 2, 2},
      {"first sub-item longer than the entry", firstItem, 0xFFFFFFF0u, 4, 1},
      {"zero sub-item length", firstItem, 0, 4, 1},
      {"sub-item length below its head", firstItem, 41, 4, 0},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> e = good;
    // Writes value little-endian over width bytes at offset at, corrupting one field of a copy of
    // the good entry.
    for (int i = 0; i < c.width; ++i) e[c.at + i] = uint8_t(c.value >> (8 * i));
    EXPECT_EQ(LnkDataTypeEntry_GetSubItem(e.data(), c.n), nullptr) << c.what;
  }
  // A caller that knows the buffer is shorter than the length word says.
  std::vector<uint8_t> e = good;
  // This overload takes the buffer size. The exact size succeeds, one byte short is refused, and
  // 10 bytes, shorter than the head, is refused.
  EXPECT_NE(LnkDataTypeEntry_GetSubItem(e.data(), uint32_t(e.size()), 1), nullptr);
  EXPECT_EQ(LnkDataTypeEntry_GetSubItem(e.data(), uint32_t(e.size() - 1), 1), nullptr);
  EXPECT_EQ(LnkDataTypeEntry_GetSubItem(e.data(), 10, 0), nullptr);
}

// ---- registry ----------------------------------------------------------------------------

TEST(RegQueryDwordTest, ReadsOnlyFourByteValues) {
  // Clearing first keeps values set by other tests out of the fake registry.
  MxOsControl::RegClear();
  const uint32_t v = 0x12345678;
  MxOsControl::RegSetValue("Morlane\\Module", "Word", &v, 4);
  const uint16_t shortValue = 5;
  MxOsControl::RegSetValue("Morlane\\Module", "Short", &shortValue, 2);
  uint32_t out = 0;
  EXPECT_TRUE(RegQueryDword("Morlane\\Module", "Word", &out));
  EXPECT_EQ(out, v);
  EXPECT_FALSE(RegQueryDword("Morlane\\Module", "Short", &out));
  EXPECT_FALSE(RegQueryDword("Morlane\\Module", "Missing", &out));
  EXPECT_FALSE(RegQueryDword("Morlane\\Module", "Word", nullptr));
  MxOsControl::RegClear();
}

// ---- RaiseException ----------------------------------------------------------------------

struct Raised {
  uint32_t code;
};
// Throwing returns control to the test. Without a hook, RaiseException ends the process, as the
// death test shows.
void ThrowingHook(uint32_t code) { throw Raised{code}; }

TEST(RaiseExceptionTest, CallsTheHookWithTheCode) {
  MxOsControl::SetRaiseHook(ThrowingHook);
  try {
    RaiseException();
    ADD_FAILURE() << "returned";
  } catch (const Raised& r) {
    EXPECT_EQ(r.code, 0xE8910102u);
  }
  MxOsControl::SetRaiseHook(nullptr);
}

TEST(RaiseExceptionDeathTest, EndsTheProcess) {
  // With no hook set, the process must die and print the code it was given.
  EXPECT_DEATH(RaiseException(0xE8910202u), "non-continuable exception 0xE8910202");
}

}  // namespace
