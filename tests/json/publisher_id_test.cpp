// PublisherId texts: every PublisherId type, and the types that have none.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fake_writer.h"
#include "opcua/json/json_text.h"
#include "opcua/types/opcua_types.h"
#include "variant_array.h"
#include "tests/support/result_print.h"

using dztest::FakeJsonWriter;

namespace {

TEST(JsonPublisherIdTest, EachTypeGivesItsText) {
  OpcUaString name("Publisher-7");
  struct Case {
    const char* what;
    std::function<void(OpcUaVariant&)> set;
    std::string trace;
  };
  const Case cases[] = {
      {"Byte 7", [](OpcUaVariant& v) { v.SetByte(7); }, "S:7"},
      {"Byte 255", [](OpcUaVariant& v) { v.SetByte(255); }, "S:255"},
      {"UInt16 65535", [](OpcUaVariant& v) { v.SetUInt16(65535); }, "S:65535"},
      {"UInt32 2^31", [](OpcUaVariant& v) { v.SetUInt32(0x80000000u); }, "S:2147483648"},
      {"UInt32 max", [](OpcUaVariant& v) { v.SetUInt32(0xFFFFFFFFu); }, "S:4294967295"},
      {"UInt64 max", [](OpcUaVariant& v) { v.SetUInt64(~0ull); }, "S:18446744073709551615"},
      {"String", [&](OpcUaVariant& v) { v.SetString(&name); }, "S:Publisher-7"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    OpcUaVariant v;
    c.set(v);
    FakeJsonWriter w;
    EXPECT_EQ(Json_WritePublisherId(w.Ptr(), v), MX_OK);
    EXPECT_EQ(w.Trace(), c.trace);
    EXPECT_EQ(w.Refs(), 1);
  }
}

TEST(JsonPublisherIdTest, OtherTypesFailWithoutWriting) {
  const uint32_t ids[2] = {1, 2};
  const dztest::VariantArray idArray(kOpcUaTypeUInt32, dztest::Numbers(ids));
  const std::function<void(OpcUaVariant&)> sets[] = {
      [](OpcUaVariant& v) { v.SetInt32(7); },
      [](OpcUaVariant& v) { v.SetSByte(7); },
      [](OpcUaVariant& v) { v.SetInt64(7); },
      [](OpcUaVariant& v) { v.SetDouble(7); },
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
  v.SetUInt16(3);
  FakeJsonWriter w(1, MX_E_NO_MEMORY);
  EXPECT_EQ(Json_WritePublisherId(w.Ptr(), v), MX_E_NO_MEMORY);
  EXPECT_EQ(w.Refs(), 1);
}

}  // namespace
