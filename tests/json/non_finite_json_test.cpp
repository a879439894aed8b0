// Float and Double values that are not numbers, wherever an OPC UA value carries
// them (a Variant scalar or array, a structure member, a Duration array member):
// written as the JSON strings "NaN", "Infinity" and "-Infinity", never as null; finite
// values stay numbers. The text is read back with a standard JSON parser.
#include <gtest/gtest.h>
#include <rapidjson/document.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "opcua/json/json_sax_writer.h"
#include "opcua/types/generated/opcua_structures.h"
#include "opcua/types/opcua_types.h"
#include "runtime/json_writer.h"
#include "tests/support/variant_builders.h"
#include "variant_array.h"
#include "tests/support/result_print.h"

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Writes one value as the document and parses the text.
std::string DocumentOf(const std::function<MxResult(IJsonSaxWriter*)>& write) {
  void* out = nullptr;
  EXPECT_EQ(CreateJsonWriterObject(kIidJsonSaxWriter, &out), MX_OK);
  JsonWriterPtr w = JsonAdopt(static_cast<IJsonSaxWriter*>(out));
  EXPECT_EQ(write(JsonHandOn(w)), MX_OK);
  const char* text = nullptr;
  EXPECT_EQ(w->GetString(&text, 0), MX_OK);
  return text != nullptr ? text : "";
}

// The JSON form a value must have: its text as a string, or the number.
void ExpectValue(const rapidjson::Value& v, double expected, const std::string& where) {
  if (std::isnan(expected)) {
    ASSERT_TRUE(v.IsString()) << where;
    EXPECT_STREQ(v.GetString(), "NaN") << where;
  } else if (std::isinf(expected)) {
    ASSERT_TRUE(v.IsString()) << where;
    EXPECT_STREQ(v.GetString(), expected > 0 ? "Infinity" : "-Infinity") << where;
  } else {
    ASSERT_TRUE(v.IsNumber()) << where;
    EXPECT_EQ(v.GetDouble(), expected) << where;
  }
}

rapidjson::Document Parse(const std::string& text) {
  rapidjson::Document d;
  d.Parse(text.c_str(), text.size());
  EXPECT_FALSE(d.HasParseError()) << text;
  return d;
}

class NonFiniteJson : public testing::TestWithParam<double> {};

TEST_P(NonFiniteJson, VariantScalarsAndArraysOfFloatAndDouble) {
  const double v = GetParam();
  // A Variant is {"Type": n, "Body": value}.
  OpcUaVariant d;
  dztest::SetDouble(d, v);
  const std::string dt = DocumentOf([&](IJsonSaxWriter* w) { return d.WriteJson(w); });
  ExpectValue(Parse(dt)["Body"], v, "Double " + dt);

  OpcUaVariant f;
  dztest::SetFloat(f, static_cast<float>(v));
  const std::string ft = DocumentOf([&](IJsonSaxWriter* w) { return f.WriteJson(w); });
  ExpectValue(Parse(ft)["Body"], static_cast<float>(v), "Float " + ft);

  const double elements[3] = {v, 2.0, -v};
  const dztest::VariantArray a(kOpcUaTypeDouble, dztest::Numbers(elements));
  const std::string at = DocumentOf([&](IJsonSaxWriter* w) { return a->WriteJson(w); });
  const rapidjson::Document doc = Parse(at);
  ASSERT_TRUE(doc.IsObject() && doc.HasMember("Body")) << at;
  const rapidjson::Value& ad = doc["Body"];
  ASSERT_TRUE(ad.IsArray()) << at;
  ASSERT_EQ(ad.Size(), 3u) << at;
  for (rapidjson::SizeType i = 0; i < 3; ++i) ExpectValue(ad[i], elements[i], "Double[] " + at);
}

TEST_P(NonFiniteJson, StructureMembersAndDurationArrays) {
  const double v = GetParam();
  XVType xv;
  xv.X = v;
  xv.Value = static_cast<float>(-v);
  const std::string xt = DocumentOf([&](IJsonSaxWriter* w) { return xv.WriteJson(w, nullptr); });
  const rapidjson::Document xd = Parse(xt);
  ASSERT_TRUE(xd.IsObject()) << xt;
  ExpectValue(xd["X"], v, "X " + xt);
  ExpectValue(xd["Value"], static_cast<float>(-v), "Value " + xt);

  // PublishingOffset: an array of Durations.
  uint8_t encoded[4 + 2 * 8];
  const int32_t count = 2;
  const double offsets[2] = {v, 0.5};
  std::memcpy(encoded, &count, 4);
  std::memcpy(encoded + 4, offsets, sizeof(offsets));
  UadpWriterGroupMessageDataType m;
  uint32_t at = 0;
  ASSERT_EQ(m.PublishingOffset.Decode(encoded, &at, sizeof(encoded)), MX_OK);
  const std::string mt = DocumentOf([&](IJsonSaxWriter* w) { return m.WriteJson(w, nullptr); });
  const rapidjson::Document md = Parse(mt);
  ASSERT_TRUE(md.IsObject() && md.HasMember("PublishingOffset")) << mt;
  ASSERT_EQ(md["PublishingOffset"].Size(), 2u) << mt;
  ExpectValue(md["PublishingOffset"][0], v, "PublishingOffset " + mt);
  ExpectValue(md["PublishingOffset"][1], 0.5, "PublishingOffset " + mt);
}

INSTANTIATE_TEST_SUITE_P(Values, NonFiniteJson,
                         testing::Values(std::numeric_limits<double>::quiet_NaN(), kInf, -kInf, 1.5),
                         [](const testing::TestParamInfo<double>& i) {
                           const double v = i.param;
                           return std::string(std::isnan(v) ? "NaN" : std::isinf(v) ? (v > 0 ? "Inf" : "MinusInf")
                                                                                    : "Finite");
                         });

}  // namespace
