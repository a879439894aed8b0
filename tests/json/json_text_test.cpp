// DateTime, Guid and 64-bit integer texts and the small writing functions on them.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "fake_writer.h"
#include "opcua/json/json_text.h"
#include "table.h"
#include "tests/support/result_print.h"

using dztest::FakeJsonWriter;

namespace {

// Table columns 0-2 hold the three numeric parts, column 3 the eight trailing bytes in hex, and
// column 4 the expected text.
MxGuid GuidOf(const dztest::TableRow& row) {
  MxGuid g{};
  g.d1 = static_cast<uint32_t>(dztest::Int(row[0]));
  g.d2 = static_cast<uint16_t>(dztest::Int(row[1]));
  g.d3 = static_cast<uint16_t>(dztest::Int(row[2]));
  const auto d4 = dztest::Hex(row[3]);
  EXPECT_EQ(d4.size(), 8u);
  std::memcpy(g.d4, d4.data(), 8);
  return g;
}

TEST(JsonTextTest, DateTimeTextTable) {
  for (const auto& row : dztest::LoadTable("datetime_text.txt")) {
    SCOPED_TRACE("datetime_text.txt line " + std::to_string(row.line));
    const int64_t ticks = dztest::Int(row[0]);
    // Filled with a marker so that a text that stops short or runs on shows.
    char text[kJsonDateTimeTextSize];
    std::memset(text, '#', sizeof text);
    ASSERT_TRUE(DateTimeToIso8601(ticks, text, sizeof text));
    EXPECT_STREQ(text, row[1].c_str());

    FakeJsonWriter w;
    EXPECT_EQ(Json_WriteDateTime(w.Ptr(), ticks), MX_OK);
    // The writer gets the whole text in one String call, with the same characters as the buffer
    // form.
    EXPECT_EQ(w.Trace(), "S:" + row[1]);
    EXPECT_EQ(w.Refs(), 1);
  }
}

TEST(JsonTextTest, DateTimeTextNeedsThirtyTwoBytes) {
  char text[64];
  std::memset(text, '#', sizeof text);
  // One byte under kJsonDateTimeTextSize is refused before anything is written, so the marker at
  // text[0] survives.
  EXPECT_FALSE(DateTimeToIso8601(0, text, kJsonDateTimeTextSize - 1));
  EXPECT_EQ(text[0], '#');
  // A null buffer is refused whatever size is given.
  EXPECT_FALSE(DateTimeToIso8601(0, nullptr, sizeof text));
  // Exactly kJsonDateTimeTextSize is enough for the text and its NUL.
  EXPECT_TRUE(DateTimeToIso8601(0, text, kJsonDateTimeTextSize));
}

TEST(JsonTextTest, GuidTextTable) {
  for (const auto& row : dztest::LoadTable("guid_text.txt")) {
    SCOPED_TRACE("guid_text.txt line " + std::to_string(row.line));
    const MxGuid g = GuidOf(row);
    char text[kJsonGuidTextSize];
    std::memset(text, '#', sizeof text);
    ASSERT_TRUE(GuidToText(&g, text, sizeof text));
    EXPECT_STREQ(text, row[4].c_str());

    FakeJsonWriter w;
    EXPECT_EQ(Json_WriteGuid(w.Ptr(), &g), MX_OK);
    // The key form is a single KeyString call with the key and the same text.
    EXPECT_EQ(Json_WriteKeyGuid(w.Ptr(), "DataSetClassId", g), MX_OK);
    EXPECT_EQ(w.Trace(), "S:" + row[4] + " KS:DataSetClassId=" + row[4]);
    EXPECT_EQ(w.Refs(), 1);
  }
  char small[kJsonGuidTextSize - 1];
  const MxGuid g{};
  // One byte short of kJsonGuidTextSize is refused.
  EXPECT_FALSE(GuidToText(&g, small, sizeof small));
  FakeJsonWriter w;
  // No Guid: nothing written, the reference still given back.
  EXPECT_EQ(Json_WriteGuid(w.Ptr(), nullptr), MX_E_POINTER);
  EXPECT_EQ(w.Calls(), 0);
  EXPECT_EQ(w.Refs(), 1);
}

TEST(JsonTextTest, Int64TextTable) {
  for (const auto& row : dztest::LoadTable("int64_text.txt")) {
    SCOPED_TRACE("int64_text.txt line " + std::to_string(row.line));
    const int64_t v = dztest::Int(row[0]);
    char text[kJsonInt64TextSize];
    std::memset(text, '#', sizeof text);
    ASSERT_TRUE(Int64ToText(v, text, sizeof text));
    EXPECT_STREQ(text, row[1].c_str());

    FakeJsonWriter w;
    EXPECT_EQ(Json_WriteInt64(w.Ptr(), v), MX_OK);
    EXPECT_EQ(w.Trace(), "S:" + row[1]);
    EXPECT_EQ(w.Refs(), 1);
  }
  char text[kJsonInt64TextSize];
  // UInt64 max has twenty digits. It fits the Int64 text size, so one buffer serves both signs.
  ASSERT_TRUE(UInt64ToText(18446744073709551615ull, text, sizeof text));
  EXPECT_STREQ(text, "18446744073709551615");
  // One byte below kJsonInt64TextSize is refused even for a one-digit value.
  EXPECT_FALSE(Int64ToText(1, text, kJsonInt64TextSize - 1));
}

// Each function passes its writer call's failure on and releases its reference.
TEST(JsonTextTest, WriterFailurePassesOnAndReferenceIsReleased) {
  // A module error instead of a common code checks that each function passes on the writer's
  // result unchanged.
  const MxResult kFail = MxModuleError(LnkErr::Incompatible);
  struct Case {
    const char* name;
    // A plain function pointer works because the case lambdas capture nothing.
    MxResult (*call)(JsonWriterPtr);
  };
  const Case cases[] = {
      {"DateTime", [](JsonWriterPtr w) { return Json_WriteDateTime(w, 5); }},
      {"DateTime negative", [](JsonWriterPtr w) { return Json_WriteDateTime(w, -5); }},
      {"Guid", [](JsonWriterPtr w) {
         const MxGuid x{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}};
         return Json_WriteGuid(w, &x);
       }},
      {"KeyGuid", [](JsonWriterPtr w) {
         const MxGuid x{};
         return Json_WriteKeyGuid(w, "Id", x);
       }},
      {"Int64", [](JsonWriterPtr w) { return Json_WriteInt64(w, -3); }},
      {"UInt64 text", [](JsonWriterPtr w) { return Json_WriteUInt64Text(w, 3); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeJsonWriter w(1, kFail);
    EXPECT_EQ(c.call(w.Ptr()), kFail);
    EXPECT_EQ(w.Calls(), 1);
    EXPECT_EQ(w.Refs(), 1);
    // OverReleased stays false, so no function gives back more references than it was handed.
    EXPECT_FALSE(w.OverReleased());
    // A null writer is refused, not called.
    EXPECT_EQ(c.call(JsonWriterPtr()), MX_E_POINTER);
  }
}

}  // namespace
