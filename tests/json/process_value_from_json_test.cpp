// Process values from received JSON tokens: the forms that are taken besides the
// writer's own (integral reals, offsets in DateTime texts, lower-case Guids), the
// range edges of every integer type, and the place left untouched on a refusal.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "../support/lnk_type_entry.h"
#include "../support/table.h"
#include "pubsub/process_value_from_json.h"
#include "tests/support/result_print.h"

namespace {

// Builds a descriptor for a one-member entry named "v" through LnkTypeToTypeDesc, with the sizes
// preset. The optional GUID selects a reading, as the DateTime cases show.
OpcUaFieldTypeDesc Desc(uint32_t typeId, uint32_t size, MxGuid guid = {}) {
  OpcUaFieldTypeDesc d;
  d.elementSize = d.copySize = d.totalSize = size;
  d.typeGuid = guid;
  dztest::LnkEntrySpec s;
  s.name = "v";
  s.size = size;
  s.typeId = typeId;
  const std::vector<uint8_t> entry = dztest::BuildLnkEntry(s);
  EXPECT_EQ(LnkTypeToTypeDesc(nullptr, &d, entry.data(), uint32_t(entry.size()), 0, nullptr), MX_OK);
  // The entry bytes live in a local vector that is freed on return, so no pointer into them stays
  // in the descriptor.
  d.entry = nullptr;
  d.entryLength = 0;
  return d;
}

JsonScalar Text(const char* t) {
  JsonScalar s;
  s.kind = JsonTokenKind::String;
  s.text = t;
  s.length = uint32_t(std::strlen(t));
  return s;
}
JsonScalar Signed(int64_t v) {
  JsonScalar s;
  // The kind follows the range: INT32_MIN stays Int, INT64_MIN becomes Int64. Unsigned below does
  // the same at UINT32_MAX.
  s.kind = v >= INT32_MIN && v <= INT32_MAX ? JsonTokenKind::Int : JsonTokenKind::Int64;
  s.i = v;
  return s;
}
JsonScalar Unsigned(uint64_t v) {
  JsonScalar s;
  s.kind = v <= UINT32_MAX ? JsonTokenKind::Uint : JsonTokenKind::Uint64;
  s.u = v;
  return s;
}
JsonScalar Real(double v) {
  JsonScalar s;
  s.kind = JsonTokenKind::Double;
  s.d = v;
  return s;
}

// The bytes written, or "refused" (and then the place is as it was).
std::string Convert(const OpcUaFieldTypeDesc& d, const JsonScalar& t) {
  // The place is larger than any value tested and filled with 0xEE, so a refusal that wrote
  // anything shows as a changed byte.
  std::vector<uint8_t> place(32, 0xEE);
  uint32_t written = 0;
  const MxResult r = Json_ProcessValueFromScalar(d, t, place.data(), uint32_t(place.size()), &written);
  if (MxFailed(r)) {
    EXPECT_EQ(place, std::vector<uint8_t>(32, 0xEE)) << "untouched";
    return "refused";
  }
  std::string hex = dztest::ToHex(place.data(), written);
  // ToHex separates bytes with spaces. They are removed so an expected value reads as one run,
  // lowest address first: INT32_MIN is 00000080.
  hex.erase(std::remove(hex.begin(), hex.end(), ' '), hex.end());
  return hex;
}

TEST(ProcessValueFromJsonTest, TokensIntoEveryIntegerTypeAtItsEdges) {
  // Integral reals are taken (100.0 gives 6400) but 0.5 is not. A text takes no '+' and no leading
  // space. The range follows the size, so 65535 fits the 2-byte place of id 19 and 65536 does not.
  const struct {
    uint32_t typeId, size;
    JsonScalar token;
    const char* expected;
  } cases[] = {
      {16, 1, Signed(-128), "80"},          {16, 1, Signed(-129), "refused"},
      {16, 1, Unsigned(127), "7f"},         {16, 1, Unsigned(128), "refused"},
      {17, 1, Unsigned(255), "ff"},         {17, 1, Signed(-1), "refused"},
      {17, 1, Text("-0"), "00"},            {2, 2, Real(100.0), "6400"},
      {2, 2, Real(-32768.0), "0080"},       {2, 2, Real(0.5), "refused"},
      {2, 2, Text("+1"), "refused"},        {2, 2, Text(" 1"), "refused"},
      {18, 2, Unsigned(65535), "ffff"},     {3, 4, Signed(INT32_MIN), "00000080"},
      {19, 4, Text("4294967295"), "ffffffff"}, {19, 4, Unsigned(4294967296ull), "refused"},
      {19, 2, Unsigned(65535), "ffff"},     {19, 2, Unsigned(65536), "refused"},
      {20, 8, Text("-9223372036854775808"), "0000000000000080"},
      {20, 8, Signed(INT64_MIN), "0000000000000080"},
      {20, 8, Unsigned(9223372036854775808ull), "refused"},
      {20, 8, Real(-9223372036854775808.0), "0000000000000080"},
      {21, 8, Unsigned(UINT64_MAX), "ffffffffffffffff"},
      {21, 8, Real(18446744073709551616.0), "refused"},
      {21, 8, Text("18446744073709551616"), "refused"},
      {4, 4, Text("Infinity"), "0000807f"}, {4, 4, Real(3.5e38), "refused"},
      {4, 4, Text("inf"), "refused"},       {4, 4, Text("0x10"), "refused"},
      {5, 8, Signed(-1), "000000000000f0bf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.typeId) + "/" + std::to_string(c.size) + " -> " + c.expected);
    EXPECT_EQ(Convert(Desc(c.typeId, c.size), c.token), c.expected);
  }
}

TEST(ProcessValueFromJsonTest, TextsOfDateTimeGuidAndStrings) {
  // A DateTime with an offset is taken in UTC; a fraction below a second is cut.
  EXPECT_EQ(Convert(Desc(19, 4, LnkGuid::UnixTime), Text("2024-03-01T01:59:59.9+02:00")), "7f1ae165");
  // The line above reads 01:59:59.9 at +02:00 as 2024-02-29T23:59:59Z, which is 1709251199 seconds
  // since 1970, or 7f1ae165 little-endian. The same instant without a zone is refused.
  EXPECT_EQ(Convert(Desc(19, 4, LnkGuid::UnixTime), Text("2024-02-29T23:59:59")), "refused") << "no zone";
  // This instant is 4294967296 seconds after 1970, one past what four bytes hold.
  EXPECT_EQ(Convert(Desc(19, 4, LnkGuid::UnixTime), Text("2106-02-07T06:28:16Z")), "refused") << "beyond 32 bits";
  EXPECT_EQ(Convert(Desc(19, 4), Text("1970-01-01T00:00:01Z")), "01000000") << "a UInt32 takes a DateTime";
  // The 8-byte place counts 100-nanosecond ticks from 1601, so one tick gives 1.
  EXPECT_EQ(Convert(Desc(20, 8), Text("1601-01-01T00:00:00.0000001Z")), "0100000000000000") << "an Int64 one";
  int64_t ticks = 0;
  EXPECT_TRUE(Json_ParseDateTimeText("2024-02-29T23:59:59.1234567Z", 28, &ticks));
  // 1709251199 seconds plus 11644473600 from 1601 to 1970 gives 13353724799 seconds. That times
  // 10^7, plus the fraction 1234567, is the expected value.
  EXPECT_EQ(ticks, 133537247991234567);
  EXPECT_FALSE(Json_ParseDateTimeText("2024-02-29T23:59:59.1234567890Z", 31, &ticks)) << "ten digits";
  EXPECT_FALSE(Json_ParseDateTimeText("1600-12-31T23:59:59Z", 20, &ticks));

  const MxGuid g{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  MxGuid parsed;
  // The first three hex groups fill the numeric fields and the last two fill the eight bytes in
  // order. Lower-case digits are taken.
  ASSERT_TRUE(Json_ParseGuidText("01020304-0506-0708-090a-0b0c0d0e0f10", 36, &parsed));
  EXPECT_EQ(parsed, g);
  EXPECT_FALSE(Json_ParseGuidText("01020304-0506-0708-090a-0b0c0d0e0f1", 35, &parsed));
  EXPECT_FALSE(Json_ParseGuidText("01020304x0506-0708-090a-0b0c0d0e0f10", 36, &parsed));

  // STRING(3): three bytes and the terminator; WSTRING(3): three units and the terminator.
  EXPECT_EQ(Convert(Desc(30, 4), Text("abc")), "61626300");
  EXPECT_EQ(Convert(Desc(30, 4), Text("abcd")), "refused");
  // The two UTF-8 bytes, the terminator and one zero fill the four bytes.
  EXPECT_EQ(Convert(Desc(30, 4), Text("\xC3\xBC")), "c3bc0000") << "UTF-8 as it is";
  // Eight bytes hold four UTF-16 units, each little-endian: two for U+1F600, one for '!' and one
  // for the terminator. A second '!' needs five.
  EXPECT_EQ(Convert(Desc(31, 8), Text("\xF0\x9F\x98\x80!")), "3dd800de21000000") << "a surrogate pair";
  EXPECT_EQ(Convert(Desc(31, 8), Text("\xF0\x9F\x98\x80!!")), "refused");
  EXPECT_EQ(Convert(Desc(31, 8), Text("\xC0\xAF")), "refused") << "not UTF-8";
  EXPECT_EQ(Convert(Desc(30, 4), Signed(1)), "refused");
  // A bit takes only true or false; a place shorter than the value is refused.
  bool bit = false;
  EXPECT_EQ(Json_ProcessBitFromScalar(Signed(1), &bit), MX_E_DATA_INVALID);
  uint8_t small[1];
  uint32_t written = 0;
  // A one-byte place for a two-byte value gives MX_E_SIZE, not the result of a bad token.
  EXPECT_EQ(Json_ProcessValueFromScalar(Desc(2, 2), Signed(1), small, 1, &written), MX_E_SIZE);
}

}  // namespace
