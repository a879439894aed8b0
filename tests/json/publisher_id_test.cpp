// PublisherId texts: every PublisherId type, and the types that have none.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fake_writer.h"
#include "opcua/json/json_text.h"
#include "opcua/types/opcua_types.h"
#include "tests/support/variant_builders.h"
#include "variant_array.h"
#include "tests/support/result_print.h"

using dztest::FakeJsonWriter;

namespace {

TEST(JsonPublisherIdTest, EachTypeGivesItsText) {
  // Captured by reference in the String case, so it must outlive the loop.
  OpcUaString name = dztest::UaString("Publisher-7");
  struct Case {
    const char* what;
    std::function<void(OpcUaVariant&)> set;
    std::string trace;
  };
  // Every number, UInt64's largest included, is traced as a string token ("S:"), as is the String
  // case.
  const Case cases[] = {
      {"Byte 7", [](OpcUaVariant& v) { dztest::SetByte(v, 7); }, "S:7"},
      {"Byte 255", [](OpcUaVariant& v) { dztest::SetByte(v, 255); }, "S:255"},
      {"UInt16 65535", [](OpcUaVariant& v) { dztest::SetUInt16(v, 65535); }, "S:65535"},
      {"UInt32 2^31", [](OpcUaVariant& v) { dztest::SetUInt32(v, 0x80000000u); }, "S:2147483648"},
      {"UInt32 max", [](OpcUaVariant& v) { dztest::SetUInt32(v, 0xFFFFFFFFu); }, "S:4294967295"},
      {"UInt64 max", [](OpcUaVariant& v) { dztest::SetUInt64(v, ~0ull); }, "S:18446744073709551615"},
      {"String", [&](OpcUaVariant& v) { dztest::SetString(v, &name); }, "S:Publisher-7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OpcUaVariant v;
    c.set(v);
    FakeJsonWriter w;
    EXPECT_EQ(Json_WritePublisherId(w.Ptr(), v), MX_OK);
    EXPECT_EQ(w.Trace(), c.trace);
    // The writer's reference comes back whatever was written.
    EXPECT_EQ(w.Refs(), 1);
  }
}

TEST(JsonPublisherIdTest, OtherTypesFailWithoutWriting) {
  const uint32_t ids[2] = {1, 2};
  // A UInt32 array, refused although its element type is one of those taken as a scalar.
  const dztest::VariantArray idArray(kOpcUaTypeUInt32, dztest::Numbers(ids));
  // Signed and real numbers, an empty variant and an array all give MX_E_FAIL before any writer
  // call.
  const std::function<void(OpcUaVariant&)> sets[] = {
      [](OpcUaVariant& v) { dztest::SetInt32(v, 7); },
      [](OpcUaVariant& v) { dztest::SetSByte(v, 7); },
      [](OpcUaVariant& v) { dztest::SetInt64(v, 7); },
      [](OpcUaVariant& v) { dztest::SetDouble(v, 7); },
      [](OpcUaVariant&) {},  // empty
      [&idArray](OpcUaVariant& v) { idArray.DecodeInto(&v); },
  };
  for (size_t i = 0; i < std::size(sets); ++i) {
    SCOPED_TRACE(i);
    OpcUaVariant v;
    sets[i](v);
    FakeJsonWriter w;
    EXPECT_EQ(Json_WritePublisherId(w.Ptr(), v), MX_E_FAIL);
    EXPECT_EQ(w.Calls(), 0);
    EXPECT_EQ(w.Refs(), 1);
  }
  // The writer's failure is passed on.
  OpcUaVariant v;
  dztest::SetUInt16(v, 3);
  // The fake fails its first call. That failure is returned in place of MX_E_FAIL.
  FakeJsonWriter w(1, MX_E_NO_MEMORY);
  EXPECT_EQ(Json_WritePublisherId(w.Ptr(), v), MX_E_NO_MEMORY);
  EXPECT_EQ(w.Refs(), 1);
}

}  // namespace
