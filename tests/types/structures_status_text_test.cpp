// StatusCode texts.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "module/base/opcua_status_text.h"
#include "table.h"

namespace {

constexpr const char* kUnknown = "Unkown Error Code.";

TEST(StatusText, KnownCodesGiveTheirTextWordForWord) {
  for (const auto& row : dztest::LoadTable("structures_status_texts.txt")) {
    const uint32_t code = uint32_t(dztest::Int(row[0]));
    EXPECT_STREQ(OpcUa_StatusCodeToString(code), row[1].c_str()) << "line " << row.line;
  }
}

// The lookup matches the whole value: info bits or codes of no entry give the
// fixed unknown text, never null.
TEST(StatusText, OtherCodesGiveTheUnknownText) {
  for (uint32_t code : {0x80340001u, 0x12345678u, 0x80AB0004u, 0x00000001u, 0xFFFFFFFFu, 0x80290000u, 0x81210000u})
    EXPECT_STREQ(OpcUa_StatusCodeToString(code), kUnknown) << std::hex << code;
}

// Every code without info bits is looked up as the log lines look it up: 264 of them
// have a text, each starting with its own code.
TEST(StatusText, TableHas264DistinctCodesEachNamedInItsOwnText) {
  int good = 0, uncertain = 0, bad = 0;
  for (uint32_t high = 0; high <= 0xFFFFu; ++high) {
    const uint32_t code = high << 16;
    const char* text = OpcUa_StatusCodeToString(code);
    if (std::strcmp(text, kUnknown) == 0) continue;
    char prefix[16];
    std::snprintf(prefix, sizeof(prefix), "0x%08X - ", code);
    EXPECT_EQ(std::strncmp(text, prefix, 13), 0) << text;
    EXPECT_GT(std::strlen(text), 14u);
    EXPECT_EQ(text[std::strlen(text) - 1], '.') << text;
    switch (code >> 30) {
      case 0: ++good; break;
      case 1: ++uncertain; break;
      default: ++bad; break;
    }
  }
  EXPECT_EQ(good + uncertain + bad, 264);
  EXPECT_EQ(good, 30);
  EXPECT_EQ(uncertain, 18);
  EXPECT_EQ(bad, 216);
}

}  // namespace
