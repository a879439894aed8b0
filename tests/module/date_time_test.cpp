/*
 * Tests date-time conversion between text, tick counts and calendar fields. Ticks count from 1601
 * in steps of kDtTicksPerSecond, with named constants marking 1970 and 2000. Table rows drive
 * parsing and formatting, and each format buffer is first filled with 'x' so that a refused call
 * can be shown to have written nothing. Random round trips check fields against gmtime_r and
 * timegm, then format and parse the same ticks as text. The last tests check range refusal for
 * fields and the fraction-and-offset suffix parser.
 */
#include "module/base/date_time.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <ctime>
#include <random>

#include "table.h"

namespace {

// Each row holds the text, a validity flag (non-zero means valid), and the expected results of the
// seconds, plain and tick parsers, all for the same text.
TEST(DateTimeText, ParseTable) {
  for (const auto& row : dztest::LoadTable(DZ_TEST_DATA "/date_time_parse.txt")) {
    SCOPED_TRACE("line " + std::to_string(row.line) + ": " + row[0]);
    const char* text = row[0].c_str();
    EXPECT_EQ(IsValidDateTimeText(text), dztest::Int(row[1]) != 0);
    EXPECT_EQ(ParseDateTimeSeconds(text), dztest::Int(row[2]));
    EXPECT_EQ(ParseDateTime(text), dztest::Int(row[3]));
    EXPECT_EQ(ParseDateTimeTicks(text), dztest::Int(row[4]));
  }
}

TEST(DateTimeText, FormatTable) {
  for (const auto& row : dztest::LoadTable(DZ_TEST_DATA "/date_time_format.txt")) {
    SCOPED_TRACE("line " + std::to_string(row.line) + ": " + row[1]);
    char buffer[32];
    std::memset(buffer, 'x', sizeof buffer);
    bool ok = false;
    if (row[0] == "ticks") ok = FormatDateTime(std::stoull(row[1]), buffer, sizeof buffer);
    else if (row[0] == "ns") ok = FormatDateTimeFraction(std::stoll(row[1]), buffer, sizeof buffer);
    else ok = FormatDateTimeSeconds(static_cast<uint32_t>(std::stoull(row[1])), buffer, 24);
    // A "-" row expects refusal, and the 'x' fill still in the first byte shows that nothing was
    // written.
    if (row[2] == "-") {
      EXPECT_FALSE(ok);
      EXPECT_EQ(buffer[0], 'x');
    } else {
      ASSERT_TRUE(ok);
      EXPECT_STREQ(buffer, row[2].c_str());
    }
  }
}

TEST(DateTimeText, BufferSizeLimits) {
  char buffer[40];
  struct Case {
    int kind;
    size_t size;
    bool ok;
  } cases[] = {{0, 23, false}, {0, 24, true}, {1, 31, false}, {1, 32, true}, {2, 31, false}, {2, 32, true}};
  for (const Case& c : cases) {
    // The trace packs kind and size into one number, so kind 1 with size 31 shows as 131.
    SCOPED_TRACE(c.kind * 100 + c.size);
    std::memset(buffer, 'x', sizeof buffer);
    bool ok = c.kind == 0   ? FormatDateTimeSeconds(0, buffer, c.size)
              : c.kind == 1 ? FormatDateTimeFraction(1, buffer, c.size)
                            : FormatDateTime(1, buffer, c.size);
    EXPECT_EQ(ok, c.ok);
    if (!c.ok) {
      EXPECT_EQ(buffer[0], 'x');
    }
  }
  EXPECT_FALSE(FormatDateTime(0, nullptr, 32));
}

TEST(DateTimeText, FieldsAgreeWithTheCLibrary) {
  // 2000-01-01 is a Saturday; the rest is checked against gmtime_r and timegm over
  // the whole range of four-digit years.
  MxDateTimeFields f;
  // Day of week follows tm_wday, counting from Sunday as 0, so the Saturday 2000-01-01 gives 6.
  ASSERT_TRUE(TicksToDateTime(kDtTicks1601To2000, &f));
  EXPECT_EQ(f.year, 2000);
  EXPECT_EQ(f.month, 1);
  EXPECT_EQ(f.day, 1);
  EXPECT_EQ(f.dayOfWeek, 6);
  EXPECT_FALSE(TicksToDateTime(-1, &f));

  std::mt19937_64 rng(42);
  const int64_t maxTicks = 2650467743999999999LL;  // 9999-12-31T23:59:59.9999999
  for (int i = 0; i < 20000; ++i) {
    // Ticks are drawn from [0, maxTicks), and the first four rounds are replaced by the edges: 0,
    // 1970, the last tick of 1999 and the last tick of 9999.
    int64_t ticks = static_cast<int64_t>(rng() % static_cast<uint64_t>(maxTicks));
    if (i < 4) ticks = std::array<int64_t, 4>{0, kDtTicks1601To1970, kDtTicks1601To2000 - 1, maxTicks}[i];
    ASSERT_TRUE(TicksToDateTime(ticks, &f));
    // Ticks are never negative here, so the division floors, and subtracting the 1970 offset in
    // whole seconds gives Unix seconds: kDtTicks1601To1970 maps to 0.
    int64_t floorSec = ticks / kDtTicksPerSecond - kDtTicks1601To1970 / kDtTicksPerSecond;
    time_t t = static_cast<time_t>(floorSec);
    struct tm tm;
    ASSERT_NE(gmtime_r(&t, &tm), nullptr);
    ASSERT_EQ(f.year, tm.tm_year + 1900) << ticks;
    ASSERT_EQ(f.month, tm.tm_mon + 1) << ticks;
    ASSERT_EQ(f.day, tm.tm_mday) << ticks;
    ASSERT_EQ(f.dayOfWeek, tm.tm_wday) << ticks;
    ASSERT_EQ(f.hour, tm.tm_hour) << ticks;
    ASSERT_EQ(f.minute, tm.tm_min) << ticks;
    ASSERT_EQ(f.second, tm.tm_sec) << ticks;
    // A millisecond is 10000 ticks, so fields keep nothing finer; the round trip drops the last
    // four digits, and ticks ending in 12345 come back ending in 10000.
    ASSERT_EQ(f.millisecond, ticks % kDtTicksPerSecond / 10000) << ticks;
    int64_t back = 0;
    ASSERT_TRUE(DateTimeToTicks(f, &back));
    ASSERT_EQ(back, ticks - ticks % 10000) << ticks;
    ASSERT_EQ(static_cast<int64_t>(timegm(&tm)), floorSec);

    // And through the text: formatting then parsing gives the ticks back.
    char text[32];
    // Text keeps every tick, so unlike the fields the parse must return the exact ticks.
    ASSERT_TRUE(FormatDateTime(static_cast<uint64_t>(ticks), text, sizeof text));
    ASSERT_TRUE(IsValidDateTimeText(text)) << text;
    ASSERT_EQ(ParseDateTimeTicks(text), ticks) << text;
  }
}

TEST(DateTimeText, FieldsOutOfRangeAreRefused) {
  int64_t ticks = 7;
  // Each entry breaks one rule, in initializer order: year 1600 or 10000, 29 February in the
  // non-leap 2023, month 0 or 13, 31 June, hour 24, minute 60, second 60, millisecond 1000.
  const MxDateTimeFields bad[] = {
      {1600, 12, 0, 31, 0, 0, 0, 0}, {10000, 1, 0, 1, 0, 0, 0, 0}, {2023, 2, 0, 29, 0, 0, 0, 0},
      {2024, 0, 0, 1, 0, 0, 0, 0},   {2024, 13, 0, 1, 0, 0, 0, 0}, {2024, 6, 0, 31, 0, 0, 0, 0},
      {2024, 6, 0, 1, 24, 0, 0, 0},  {2024, 6, 0, 1, 0, 60, 0, 0}, {2024, 6, 0, 1, 0, 0, 60, 0},
      {2024, 6, 0, 1, 0, 0, 0, 1000}};
  for (const auto& f : bad) EXPECT_FALSE(DateTimeToTicks(f, &ticks)) << f.year << "-" << f.month << "-" << f.day;
  // The 7 is left unchanged, so a refused conversion never writes its output.
  EXPECT_EQ(ticks, 7);
}

TEST(DateTimeText, SuffixValues) {
  struct Case {
    const char* suffix;
    int64_t scale;
    int64_t value;
  } cases[] = {
      {".5+01:30", 1000000000, 500000000 - 5400000000000LL},
      {".5+0130", 1000000000, 500000000 - 5400000000000LL},
      {".25-00:30", 10000000, 2500000 + 1800 * 10000000LL},
      {".123456789123", 1000000000, 123456789},
      {".99999999999999999999999", 10000000, 9999999},
      {"Z", 1000000000, 0},
      {".5Q+01", 1000000000, 500000000},  // any other character ends the parse
      {"", 10000000, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseFraction(c.suffix, c.scale), c.value) << c.suffix;
  // A null suffix reads as 0.
  EXPECT_EQ(ParseFraction(nullptr, 10), 0);
}

}  // namespace
