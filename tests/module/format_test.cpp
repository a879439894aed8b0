/*
 * Tests MxSnprintf, a bounded formatter that also accepts %ws for UTF-16 text, written out as
 * UTF-8. Standard conversions must match std::snprintf byte for byte. The result is always the
 * full length the text needs, even when the buffer is smaller, and any malformed format returns
 * -1. FormatString wraps it: it returns the count when the text fits, and an MxResult code, read
 * back with FromSigned, on truncation or bad arguments.
 */
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstring>
#include <string>

#include "module/base/mx_format.h"
#include "os/mx_result.h"
#include "tests/support/result_print.h"

// "%ws" is this formatter's own conversion, unknown to the compiler's check.
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-extra-args"

namespace {

TEST(MxSnprintfTest, WideTextsAreConvertedToUtf8) {
  struct Case {
    const char* format;
    const char16_t* text;
    const char* expect;
  };
  // An unpaired surrogate becomes '?' and a null text prints "(null)"; width and precision count
  // UTF-8 bytes.
  const Case cases[] = {
      {"[%ws]", u"Plc1", "[Plc1]"},
      {"[%ws]", u"", "[]"},
      {"[%ws]", u"\u00e4\u20ac", "[\xc3\xa4\xe2\x82\xac]"},
      {"[%ws]", u"\U0001F600", "[\xf0\x9f\x98\x80]"},          // surrogate pair
      {"[%ws]", u"a\xD800" "b", "[a?b]"},                      // unpaired surrogate
      {"[%ws]", nullptr, "[(null)]"},
      {"[%6ws]", u"ab", "[    ab]"},
      {"[%-6ws]", u"ab", "[ab    ]"},
      {"[%.2ws]", u"abcdef", "[ab]"},
      {"[%.2ws]", u"\u00e4\u00e4", "[\xc3\xa4]"},  // precision in bytes, never half a character
      {"[%.1ws]", u"\u00e4", "[]"},
  };
  for (const Case& c : cases) {
    char buf[64];
    int n = MxSnprintf(buf, sizeof buf, c.format, c.text);
    EXPECT_STREQ(buf, c.expect) << c.format;
    EXPECT_EQ(n, int(std::strlen(c.expect))) << c.format;
  }
  char buf[32];
  // The * width is taken from the argument list (4), and the following %d then reads 7.
  MxSnprintf(buf, sizeof buf, "%*ws|%d", 4, u"x", 7);
  EXPECT_STREQ(buf, "   x|7");
}

TEST(MxSnprintfTest, StandardConversionsMatchTheCLibrary) {
  char mine[128], theirs[128];
  const uint32_t u32 = 0xFFFFFFF0u;
  const int64_t i64 = -1234567890123LL;
  MxSnprintf(mine, sizeof mine, "%d %5.3s %" PRIu32 " %" PRIx32 " %lli %llu %08.3f %c %% %-4d| %zu %p", -42,
             "abcdef", u32, u32, static_cast<long long>(i64), 18446744073709551615ull, 3.14159, 'Z', 7, size_t{9},
             static_cast<void*>(mine));
  std::snprintf(theirs, sizeof theirs, "%d %5.3s %" PRIu32 " %" PRIx32 " %lli %llu %08.3f %c %% %-4d| %zu %p", -42,
                "abcdef", u32, u32, static_cast<long long>(i64), 18446744073709551615ull, 3.14159, 'Z', 7,
                size_t{9}, static_cast<void*>(mine));
  EXPECT_STREQ(mine, theirs);
  // Star width and star precision each take an int before the value, and a negative-free width
  // pads to the left unless '-' is given.
  MxSnprintf(mine, sizeof mine, "%*d|%-*d|%.*f", 5, 1, 4, 2, 2, 1.0);
  EXPECT_STREQ(mine, "    1|2   |1.00");
  // Flags repeated past the directive's room: the one that comes last still counts.
  const char* const kRepeatedFlags = "[%00000000-5d|%++++++++ d|%#########x|%0000000*d]";
  MxSnprintf(mine, sizeof mine, kRepeatedFlags, 7, 8, 255, -4, 9);
  std::snprintf(theirs, sizeof theirs, kRepeatedFlags, 7, 8, 255, -4, 9);
  EXPECT_STREQ(mine, theirs);
}

// The buffer is never overrun and the text is always terminated; the result is the
// length the whole text needs.
TEST(MxSnprintfTest, BoundedByTheBufferSize) {
  char buf[16];
  for (size_t size : {0u, 1u, 2u, 5u, 8u, 9u, 10u}) {
    std::memset(buf, '#', sizeof buf);
    // Needs 9 bytes: "abc" (3), the 2-byte 'ä' and "-123" (4).
    int n = MxSnprintf(buf, size, "%ws-%d", u"abc\u00e4", 123);  // "abc" + 2 bytes + "-123" = 9
    EXPECT_EQ(n, 9) << size;
    // Bytes from size onward keep the '#' fill, so nothing lands past the given size.
    for (size_t i = size; i < sizeof buf; ++i) EXPECT_EQ(buf[i], '#') << "written past size " << size;
    if (size > 0) {
      EXPECT_EQ(std::strlen(buf), std::min<size_t>(size - 1, 9)) << size;
      // Unlike precision, buffer truncation may cut a character: size 5 keeps "abc" plus the first
      // byte of 'ä'.
      EXPECT_EQ(std::string(buf), std::string("abc\xc3\xa4-123").substr(0, size - 1));
    }
  }
  // A null buffer of size 0 still reports the 5 bytes needed.
  EXPECT_EQ(MxSnprintf(nullptr, 0, "%d", 12345), 5);
}

TEST(MxSnprintfTest, MalformedFormatsAreRefused) {
  char buf[16];
  int counter = 0;
  // These are a lone or trailing '%', 'w' before anything but 's', an unknown 'q', 'h' on 's', and
  // a width too large; each still leaves a terminated text.
  for (const char* format : {"%", "abc%", "%wd", "%wc", "%q", "%hs", "%99999999999d"}) {
    EXPECT_EQ(MxSnprintf(buf, sizeof buf, format, 1), -1) << format;
    EXPECT_LT(std::strlen(buf), sizeof buf);
  }
  // %n never writes through an argument.
  EXPECT_EQ(MxSnprintf(buf, sizeof buf, "ab%n", &counter), -1);
  EXPECT_EQ(counter, 0);
}

TEST(FormatStringTest, ReportsTruncationAndBadArguments) {
  char buf[8];
  // Seven digits plus the terminator fill the 8 bytes exactly, so the count comes back.
  EXPECT_EQ(FormatString(buf, sizeof buf, "%d", 1234567), 7);
  EXPECT_STREQ(buf, "1234567");
  // An eighth digit does not fit: the result is MX_E_SIZE and the buffer holds the cut text.
  EXPECT_EQ(MxResult::FromSigned(FormatString(buf, sizeof buf, "%d", 12345678)), MX_E_SIZE);
  EXPECT_STREQ(buf, "1234567");
  EXPECT_EQ(MxResult::FromSigned(FormatString(nullptr, 8, "x")), MX_E_INVALID_PARAM);
  EXPECT_EQ(MxResult::FromSigned(FormatString(buf, 0, "x")), MX_E_INVALID_PARAM);
  // A 32-bit value printed with its fixed-width macro is the whole value.
  const uint32_t v = 4000000000u;
  char wide[32];
  // 12 is "4000000000" (10) plus "/" plus "5".
  EXPECT_EQ(FormatString(wide, sizeof wide, "%" PRIu32 "/%llu", v, 5ull), 12);
  EXPECT_STREQ(wide, "4000000000/5");
}

}  // namespace
