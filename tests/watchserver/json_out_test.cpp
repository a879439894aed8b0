// The watch server's own JSON writer and the text forms it shares: float text,
// base64 in both alphabets, the writer's refusal of misuse and its text copy.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "watchserver/lnk_json_out.h"
#include "watchserver/lnk_json_text.h"
#include "tests/support/result_print.h"

namespace {

TEST(LnkJsonText, FloatTexts) {
  struct Case {
    double value;
    int precision;
    const char* text;
  };
  // Each case is fed to the formatter as a double, so 0.1f arrives as the float's rounded value
  // and still prints "0.1", while 1e-9f shows its rounding as "9.9999997e-10". Whole numbers keep
  // ".0", exponent forms do not, and a smaller precision shortens the text: 2/3 at 4 gives "0.667"
  // and 7.25 at 0 gives "7".
  const Case cases[] = {
      {0.1f, 324, "0.1"},       {1e-9, 324, "1e-09"},     {1e-9f, 324, "9.9999997e-10"},    {3e9f, 324, "3e+09"},     {-3e9f, 8, "-3e+09"},
      {0.0f, 324, "0.0"},       {-0.0f, 324, "-0.0"},     {2.75f, 324, "2.75"},     {-1.5f, 324, "-1.5"},
      {1.0f, 324, "1.0"},       {100.0f, 324, "100.0"},   {0.5f, 3, "0.5"},         {1.0f / 3, 324, "0.3333333"},
      {123.456f, 324, "123.456"}, {0.05f, 324, "0.05"},   {2.0f / 3, 4, "0.667"},   {7.25f, 0, "7"},
      {16777216.0f, 324, "16777216.0"},
  };
  // FormatFloat returns the length of the text without its NUL, and the check below compares it
  // with the expected text's length.
  for (const Case& c : cases) {
    char text[kLnkFloatTextSize];
    const int n = FormatFloat(c.value, text, c.precision);
    EXPECT_EQ(std::string(text), c.text) << c.value << " / " << c.precision;
    EXPECT_EQ(n, static_cast<int>(std::string(c.text).size()));
  }
  char digits[16];
  // The third argument is a minimum digit count, so 0 with width 0 still writes "0".
  EXPECT_EQ(FormatUInt(0, digits, 0), 1);
  EXPECT_STREQ(digits, "0");
  // 42 is padded with zeros up to width 5, and the return value counts all five digits.
  EXPECT_EQ(FormatUInt(42, digits, 5), 5);
  EXPECT_STREQ(digits, "00042");
  // A width below the number's own digit count is ignored, so all 10 digits of 4294967295 are
  // written.
  EXPECT_EQ(FormatUInt(4294967295u, digits, 3), 10);
  EXPECT_STREQ(digits, "4294967295");
}

TEST(LnkJsonText, Base64BothAlphabets) {
  struct Case {
    std::string bytes;
    const char* standard;
    const char* urlSafe;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\x00\x01\x02\x03\x04", 5), "AAECAwQ=", "AAECAwQ"},
  };
  for (const Case& c : cases) {
    const auto* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
    for (bool url : {false, true}) {
      const std::string want = url ? c.urlSafe : c.standard;
      // The encoded length includes the NUL. "f" is 4 characters plus 1 in the standard form and 2
      // plus 1 in the URL-safe form, because that form drops the padding.
      ASSERT_EQ(Base64EncodedLength(c.bytes.size(), url), want.size() + 1);
      char text[16];
      // A buffer exactly as long as the text leaves no room for the NUL, so encoding refuses with
      // -1 rather than truncating.
      EXPECT_EQ(Base64Encode(data, c.bytes.size(), text, want.size(), url), -1) << "no room for the NUL";
      EXPECT_EQ(Base64Encode(data, c.bytes.size(), text, sizeof(text), url), int64_t(want.size()));
      EXPECT_EQ(std::string(text), want);
      uint8_t back[8];
      // A null output of size 0 acts as a size query and returns the decoded byte count.
      EXPECT_EQ(Base64DecodeString(want.c_str(), nullptr, 0, url), int64_t(c.bytes.size()));
      ASSERT_EQ(Base64DecodeString(want.c_str(), back, sizeof(back), url), int64_t(c.bytes.size()));
      EXPECT_EQ(std::string(reinterpret_cast<char*>(back), c.bytes.size()), c.bytes);
      EXPECT_TRUE(Base64IsValid(want.c_str(), url));
    }
  }
  uint8_t out[8];
  // These cover a wrong padding count, a character outside the alphabet, a length that is not a
  // multiple of four, padding in the middle, and URL-safe characters given to the standard
  // alphabet.
  for (const char* bad : {"Zg=", "Z===", "Zm9v!", "Z", "Zg==Zg==", "-_-_"})
    EXPECT_EQ(Base64DecodeString(bad, out, sizeof(out), false), -1) << bad;
  EXPECT_EQ(Base64DecodeString("Zm9v", out, 2, false), -1) << "output too short";
  EXPECT_EQ(Base64DecodeString("Zg==", out, sizeof(out), true), -1) << "no padding in the URL-safe form";
  // In the standard form, '=' may only close the text; '+' belongs only to the standard alphabet.
  EXPECT_FALSE(Base64IsValid("ab=c", false));
  EXPECT_FALSE(Base64IsValid("a+b", true));
  EXPECT_TRUE(Base64IsValid("ab==", false));
}

TEST(LnkJsonOut, WritesEveryFormAndRefusesMisuse) {
  CLnkJsonOut w;
  // AddRef answering 2 shows that the writer starts with a count of 1 held by its owner.
  EXPECT_EQ(w.AddRef(), 2u);
  EXPECT_EQ(w.Release(), 1u);
  void* p = nullptr;
  EXPECT_EQ(w.QueryInterface(kIidJsonSaxWriter, &p), MX_E_FAIL);
  // Before a root value exists, there is no object for a key or an EndObject to act on.
  EXPECT_EQ(w.Key("outside"), MX_E_INVALID_STATE);
  EXPECT_EQ(w.EndObject(), MX_E_INVALID_STATE);
  ASSERT_EQ(w.StartObject(), MX_OK);
  // Inside an object the writer alternates key and value, and any call out of turn is refused with
  // MX_E_INVALID_STATE.
  EXPECT_EQ(w.Int(1), MX_E_INVALID_STATE) << "a key is due";
  EXPECT_EQ(w.KeyInt("i", -5), MX_OK);
  EXPECT_EQ(w.Key("u"), MX_OK);
  EXPECT_EQ(w.Key("again"), MX_E_INVALID_STATE) << "a value is due";
  EXPECT_EQ(w.EndObject(), MX_E_INVALID_STATE) << "a value is due";
  EXPECT_EQ(w.Uint(4294967295u), MX_OK);
  EXPECT_EQ(w.Key("i64"), MX_OK);
  EXPECT_EQ(w.Int64(INT64_MIN), MX_OK);
  EXPECT_EQ(w.Key("u64"), MX_OK);
  EXPECT_EQ(w.Uint64(UINT64_MAX), MX_OK);
  EXPECT_EQ(w.Key("f"), MX_OK);
  EXPECT_EQ(w.Float(0.1f), MX_OK);
  EXPECT_EQ(w.Key("nan"), MX_OK);
  // NaN here and infinity below are written as null, as the expected text shows.
  EXPECT_EQ(w.Float(std::numeric_limits<float>::quiet_NaN()), MX_OK);
  EXPECT_EQ(w.KeyDouble("inf", std::numeric_limits<double>::infinity()), MX_OK);
  EXPECT_EQ(w.KeyDouble("d", 0.1), MX_OK);
  EXPECT_EQ(w.KeyBool("b", false), MX_OK);
  EXPECT_EQ(w.KeyNull("n"), MX_OK);
  EXPECT_EQ(w.KeyString("s", "a\"b"), MX_OK);
  EXPECT_EQ(w.KeyString("null", nullptr), MX_OK);
  // A string value that is not UTF-8 is written as null, but a key that is not UTF-8 is refused
  // outright.
  EXPECT_EQ(w.KeyString("latin1", "\xe9t\xe9"), MX_OK) << "not UTF-8: null";
  EXPECT_EQ(w.Key("\xff"), MX_E_INVALID_STATE);
  // Seconds and nanoseconds count from 1970; 1500000000 ns gives "...:01.5".
  EXPECT_EQ(w.KeyDateTimeSeconds("ts", 0), MX_OK);
  EXPECT_EQ(w.KeyDateTimeNanoseconds("tn", 1500000000), MX_OK);
  // Ticks are 100 ns since 1601, so 116444736000000001 is one tick past 1970 and ends in
  // ".0000001"; UINT64_MAX cannot be written as a date and becomes null.
  EXPECT_EQ(w.KeyDateTimeTicks("tt", 116444736000000001ull), MX_OK);
  EXPECT_EQ(w.KeyDateTimeTicks("tbad", UINT64_MAX), MX_OK);
  EXPECT_EQ(w.Key("raw"), MX_OK);
  // Raw text is copied verbatim, keeping its spaces.
  EXPECT_EQ(w.RawArray("[1, 2]"), MX_OK);
  EXPECT_EQ(w.Key("obj"), MX_OK);
  EXPECT_EQ(w.RawObject("{}"), MX_OK);
  EXPECT_EQ(w.Key("arr"), MX_OK);
  EXPECT_EQ(w.StartArray(), MX_OK);
  EXPECT_EQ(w.EndObject(), MX_E_INVALID_STATE) << "an array is open";
  EXPECT_EQ(w.EndArray(), MX_OK);
  EXPECT_EQ(w.Bytes(reinterpret_cast<const uint8_t*>("x"), 1), MX_E_NOTIMPL);
  EXPECT_EQ(w.BytesEx(reinterpret_cast<const uint8_t*>("x"), 1, true), MX_E_NOTIMPL);
  const char* text = nullptr;
  EXPECT_EQ(w.GetString(&text, 0), MX_E_NOTIMPL);
  // Complete turns true only once the root object is closed.
  EXPECT_FALSE(w.Complete());
  EXPECT_EQ(w.EndObject(), MX_OK);
  EXPECT_TRUE(w.Complete());
  EXPECT_EQ(w.Null(), MX_E_INVALID_STATE) << "a second root value";
  EXPECT_EQ(std::string(w.Text()),
            "{\"i\":-5,\"u\":4294967295,\"i64\":-9223372036854775808,\"u64\":18446744073709551615,\"f\":0.1,"
            "\"nan\":null,\"inf\":null,\"d\":0.1,\"b\":false,\"n\":null,\"s\":\"a\\\"b\",\"null\":null,"
            "\"latin1\":null,\"ts\":\"1970-01-01T00:00:00\",\"tn\":\"1970-01-01T00:00:01.5\","
            "\"tt\":\"1970-01-01T00:00:00.0000001\",\"tbad\":null,\"raw\":[1, 2],\"obj\":{},\"arr\":[]}");
  // Reset empties the text and allows a new root, here a bare string.
  EXPECT_EQ(w.Reset(), MX_OK);
  EXPECT_EQ(std::string(w.Text()), "");
  EXPECT_EQ(w.String("again"), MX_OK);
  EXPECT_EQ(std::string(w.Text()), "\"again\"");
}

// Edits go in in one pass; one that does not lie inside the text, or overlaps the one
// before it, is refused and leaves the text as it was.
TEST(LnkJsonOut, SpliceTakesEditsInsideTheTextOnly) {
  struct Case {
    CLnkJsonOut::Edit edits[2];
    size_t count;
    MxResult result;
    const char* text;
  };
  // An edit is {offset, characters removed, text, its length} against the original 7-character
  // "\"abc\"". Inserting at 1 and at 5 gives "\"xabc\"y", and removing 3 at 1 replaces abc. The
  // refused cases start at 6, remove 4..6, and start at 3 inside the 2..4 edit before.
  const Case cases[] = {
      {{{1, 0, "x", 1}, {5, 0, "y", 1}}, 2, MX_OK, "\"xabc\"y"},  // at the start and the very end
      {{{1, 3, "zz", 2}, {0, 0, "", 0}}, 1, MX_OK, "\"zz\""},
      {{{6, 0, "x", 1}, {0, 0, "", 0}}, 1, MX_E_INVALID_PARAM, "\"abc\""},  // past the end
      {{{4, 2, "x", 1}, {0, 0, "", 0}}, 1, MX_E_INVALID_PARAM, "\"abc\""},  // removes past the end
      {{{2, 2, "x", 1}, {3, 0, "y", 1}}, 2, MX_E_INVALID_PARAM, "\"abc\""}, // overlaps the edit before
  };
  for (const Case& c : cases) {
    CLnkJsonOut w;
    ASSERT_EQ(w.String("abc"), MX_OK);
    EXPECT_EQ(w.Splice(c.edits, c.count), c.result) << c.text;
    EXPECT_EQ(std::string(w.Text()), c.text);
  }
}

TEST(LnkJsonOut, CopyStringNeedsRoomForTheNul) {
  CLnkJsonOut w;
  ASSERT_EQ(w.String("abc"), MX_OK);  // "abc" with quotes: 5 characters
  uint32_t size = 0;
  // A null buffer reports the size needed, the 5 characters plus the NUL.
  EXPECT_EQ(w.CopyString(nullptr, &size), MX_OK);
  EXPECT_EQ(size, 6u);
  char text[6];
  size = 5;
  // A size of 5 leaves no room for the NUL, so the copy is refused.
  EXPECT_EQ(w.CopyString(text, &size), MxResult::FromWord(0x98110705u));
  size = 6;
  EXPECT_EQ(w.CopyString(text, &size), MX_OK);
  EXPECT_STREQ(text, "\"abc\"");
  EXPECT_EQ(size, 6u);
  // Nesting is bounded.
  CLnkJsonOut deep;
  // Exactly kLnkJsonOutMaxDepth containers may be open at once; one more is refused.
  for (uint32_t i = 0; i < kLnkJsonOutMaxDepth; ++i) ASSERT_EQ(deep.StartArray(), MX_OK);
  EXPECT_EQ(deep.StartArray(), MX_E_INVALID_STATE);
}

}  // namespace
