// JSON export of the device object: the text of a value of a named type and the
// description of a type by attribute names, with their error numbers and the size
// protocol of the text copy.
#include <gtest/gtest.h>

#include "json_fixture.h"
#include "watchserver/lnk_json_out.h"
#include "tests/support/result_print.h"

using dztest::Hex;

namespace jsontest {
namespace {

class JsonExport : public JsonTest {
 protected:
  // Uses the two-call size protocol: a call with a null buffer returns the needed size, NUL
  // included, and a second call fills a string of exactly that size. The last byte must be the
  // NUL; returning c_str() drops it from the string. Any error returns an empty text.
  std::string ValueText(const char* type, const std::vector<uint8_t>& value, LnkError* error) {
    uint32_t size = 0;
    *error = device.GetValueJsonText(type, static_cast<uint32_t>(value.size()), value.data(), &size, nullptr);
    if (*error != LnkErr::None) return "";
    std::string text(size, 'x');
    *error = device.GetValueJsonText(type, static_cast<uint32_t>(value.size()), value.data(), &size, text.data());
    EXPECT_EQ(text.back(), 0);
    return text.c_str();
  }
  // Makes a single call into a fixed 1024-byte buffer; size passes the room in and the length out.
  std::string TypeText(const char* type, const char* filter, LnkError* error) {
    char text[1024];
    uint32_t size = sizeof(text);
    *error = device.GetTypeJsonText(type, filter, &size, text);
    return *error == LnkErr::None ? std::string(text) : "";
  }
};

TEST_F(JsonExport, ValuesOfNamedTypes) {
  // Export types of their own: a REAL goes out through the float text, a byte type
  // without a form as base64, members that hold pointers are followed or null.
  dztest::LnkTableBuilder t = JsonTable();
  t.Struct("ST_Mix", 24)
      .Member("r", "REAL", 0, 4)
      .Member("t", "DT", 4, 4)
      .Member("raw", "T_Raw5", 8, 5)
      .Member("p", "POINTER TO INT", 16, 8);
  t.Type("T_Raw5", 5);
  const std::vector<uint8_t> block = t.Download2(0, 64);
  // The extended table is downloaded through the router, and the write must succeed before the new
  // type names can be resolved.
  EXPECT_EQ(client.LnkWriteReq(device.OwnRoutingAddress(), 2, LnkGroup::SymbolDownload2, 0,
                               static_cast<uint32_t>(block.size()), block.data()),
            MX_OK);

  struct Case {
    const char* type;
    const char* bytes;
    uint32_t error;
    const char* text;
  };
  const Case cases[] = {
      {"ARR_INT", "01 00 02 00 03 00", 0, "[1,2,3]"},
      {"ARR_2D", "01 00 00 00 02 00 00 00 03 00 00 00 04 00 00 00 05 00 00 00 06 00 00 00", 0, "[[1,2,3],[4,5,6]]"},
      {"ST_Point", "ff ff ff ff 02 00 03 00", 0, "{\"x\":-1,\"y\":2,\"ok\":true,\"mode\":1}"},
      {"DT", "00 00 00 00", 0, "\"1970-01-01T00:00:00\""},
      {"LDT", "00 2f 68 59 00 00 00 00", 0, "\"1970-01-01T00:00:01.5\""},
      {"T_Raw5", "01 02 03 04 05", 0, "\"AQIDBAU=\""},
      {"E_Color", "fe ff", 0, "-2"},
      {"T_Alias", "07 00 00 00", 0, "7"},
      {"ST_Mix", "cd cc cc 3d 00 00 00 00 01 02 03 04 05 00 00 00 00 00 00 00 00 00 00 00", 0,
       "{\"r\":0.1,\"t\":\"1970-01-01T00:00:00\",\"raw\":\"AQIDBAU=\",\"p\":null}"},
      {"NO_SUCH", "00", 0x70C, ""},
      {"ARR_INT", "01 00", 0x717, ""},
  };
  for (const Case& c : cases) {
    LnkError error;
    EXPECT_EQ(ValueText(c.type, Hex(c.bytes), &error), c.text) << c.type;
    EXPECT_EQ(error.Number(), c.error) << c.type;
  }
  // Without an output object the call is refused.
  EXPECT_EQ(device.WriteValueJson(nullptr, "ARR_INT", 6, "\1\0\2\0\3\0"), LnkErr::InvalidParam);
  // An unknown type still leaves a document: null.
  CLnkJsonOut out;
  // The error is reported, yet out still holds a complete document.
  EXPECT_EQ(device.WriteValueJson(&out, "NO_SUCH", 1, "\0"), LnkErr::NotFound);
  EXPECT_EQ(std::string(out.Text()), "null");
}

TEST_F(JsonExport, TextCopyReportsItsSize) {
  const std::vector<uint8_t> value = Hex("01 00 02 00 03 00");
  uint32_t size = 0;
  ASSERT_EQ(device.GetValueJsonText("ARR_INT", 6, value.data(), &size, nullptr), LnkErr::None);
  EXPECT_EQ(size, 8u);  // "[1,2,3]" and its NUL
  // The buffer is exactly the reported 8 bytes: with size 7 the copy is refused, and with 8 it
  // succeeds and size stays 8.
  char text[8];
  size = 7;
  EXPECT_EQ(device.GetValueJsonText("ARR_INT", 6, value.data(), &size, text), LnkErr::SizeWrong);
  size = 8;
  EXPECT_EQ(device.GetValueJsonText("ARR_INT", 6, value.data(), &size, text), LnkErr::None);
  EXPECT_STREQ(text, "[1,2,3]");
  EXPECT_EQ(size, 8u);
}

TEST_F(JsonExport, TypeDescriptionsByAttributeNames) {
  dztest::LnkTableBuilder t = JsonTable();
  // Attributes go on member m and on ST_Inner itself. The filter is a '|'-separated list, and the
  // reply follows the filter's order: "min|unit" answers min before unit, although unit was added
  // first. A filter that matches nothing answers null.
  dztest::LnkTypeDef& inner = t.Struct("ST_Inner", 4).Member("m", "INT", 0, 2).Member("n", "INT", 2, 2);
  inner.members[0].Attribute("unit", "V").Attribute("min", "0");
  inner.Attribute("doc", "inner");
  // The bound pairs read as start and count: {1, 10} gives the path [1..10], and {0, 4}, {1, 2}
  // give [0..3,1..2].
  t.Array("ARR_IN", "ST_Inner", 40, {{1, 10}});
  t.Array("ARR_IN2", "ST_Inner", 32, {{0, 4}, {1, 2}});
  dztest::LnkTypeDef& outer = t.Struct("ST_Outer", 72).Member("c", "ST_Inner", 0, 4).Member("a", "ARR_IN2", 4, 32);
  outer.members[1].Attribute("unit", "A");
  outer.Attribute("unit", "top").Attribute("doc", "outer");
  // A member of an unknown type makes the whole description fail rather than being skipped.
  t.Struct("ST_Lost", 4).Member("q", "NO_SUCH_TYPE", 0, 4);
  const std::vector<uint8_t> block = t.Download2(0, 64);
  EXPECT_EQ(client.LnkWriteReq(device.OwnRoutingAddress(), 2, LnkGroup::SymbolDownload2, 0,
                               static_cast<uint32_t>(block.size()), block.data()),
            MX_OK);

  struct Case {
    const char* type;
    const char* filter;
    uint32_t error;
    const char* text;
  };
  const Case cases[] = {
      {"ST_Inner", "unit|max", 0, "{\"m\":{\"unit\":\"V\"}}"},
      {"ST_Inner", "min|unit", 0, "{\"m\":{\"min\":\"0\",\"unit\":\"V\"}}"},
      {"ST_Inner", "doc", 0, "{\"doc\":\"inner\"}"},
      {"ST_Inner", "max", 0, "null"},
      {"ST_Inner", "", 0, "null"},
      {"ARR_IN", "unit", 0, "{\"[1..10].m\":{\"unit\":\"V\"}}"},
      {"ST_Outer", "unit", 0,
       "{\"unit\":\"top\",\"c.m\":{\"unit\":\"V\"},\"a\":{\"unit\":\"A\"},\"a[0..3,1..2].m\":{\"unit\":\"V\"}}"},
      {"ST_Outer", "doc", 0, "{\"doc\":\"outer\"}"},
      {"ST_Lost", "unit", 0x706, ""},
      {"NO_SUCH", "unit", 0x70C, ""},
  };
  for (const Case& c : cases) {
    LnkError error;
    EXPECT_EQ(TypeText(c.type, c.filter, &error), c.text) << c.type << " " << c.filter;
    EXPECT_EQ(error.Number(), c.error) << c.type << " " << c.filter;
  }
  // As with values, a null output object is refused.
  EXPECT_EQ(device.WriteTypeJson(nullptr, "ST_Inner", "unit"), LnkErr::InvalidParam);
}

TEST_F(JsonExport, MemberPathsLongerThanTheirBufferFailTheDescription) {
  // Nested structures whose member path grows past 255 bytes.
  dztest::LnkTableBuilder t;
  const std::string name(60, 'n');
  t.Struct("ST_0", 2).Member(name, "INT", 0, 2);
  t.types.back().members[0].Attribute("unit", "V");
  // ST_i holds ST_(i-1) under the same 60-byte name, so the path from ST_k to the INT is k + 1
  // names joined by k dots. ST_3 gives 4 * 60 + 3 = 243 bytes; ST_4 would give 304, past 255.
  for (int i = 1; i <= 5; ++i)
    t.Struct("ST_" + std::to_string(i), 2).Member(name, "ST_" + std::to_string(i - 1), 0, 2);
  const std::vector<uint8_t> block = t.Download2(0, 64);
  EXPECT_EQ(client.LnkWriteReq(device.OwnRoutingAddress(), 2, LnkGroup::SymbolDownload2, 0,
                               static_cast<uint32_t>(block.size()), block.data()),
            MX_OK);
  LnkError error;
  EXPECT_EQ(TypeText("ST_3", "unit", &error).size(), 4 * 60 + 3 + 17u);  // {"path":{"unit":"V"}}
  EXPECT_EQ(TypeText("ST_4", "unit", &error), "");
  EXPECT_EQ(error, LnkErr::DataInvalid);
}

}  // namespace
}  // namespace jsontest
