// The array classes of the type system through their own WriteJson: element forms
// by element class, elements without a JSON form, ExtensionObject bodies.
#include <gtest/gtest.h>

#include "module/base/mx_alloc.h"
#include "opcua/types/generated/opcua_structures.h"
#include "structure_json_support.h"
#include "tests/support/result_print.h"

using dztest::CallOf;
using dztest::WriteDocument;

TEST(StructureJsonArrayTest, ElementFormsByClass) {
  OpcUaArray<OpcUaString> strings;
  ASSERT_EQ(strings.Resize(2), MX_OK);
  EXPECT_EQ(strings.At(0)->AssignCString("a"), MX_OK);  // the second stays null
  OpcUaArray<OpcUaDataValue> values;
  ASSERT_EQ(values.Resize(3), MX_OK);
  OpcUaArray<OpcUaDiagnosticInfo> infos;
  ASSERT_EQ(infos.Resize(2), MX_OK);
  OpcUaArray<OpcUaStatusCode> codes;
  ASSERT_EQ(codes.Resize(2), MX_OK);
  codes.At(1)->value = 0x80000000u;
  OpcUaArray<OpcUaNodeId> ids;
  ASSERT_EQ(ids.Resize(1), MX_OK);
  ids.At(0)->SetNumeric(3, 4);
  // Bodies written as their own objects; an element without a body is skipped.
  OpcUaArray<OpcUaExtensionObject> objects;
  ASSERT_EQ(objects.Resize(3), MX_OK);
  auto* r = MxNew<RationalNumber>();
  r->Numerator = 1;
  r->Denominator = 2;
  ASSERT_EQ(objects.At(0)->SetBody(r, true), MX_OK);
  auto* c = MxNew<ConfigurationVersionDataType>();
  c->MajorVersion = 3;
  ASSERT_EQ(objects.At(2)->SetBody(c, true), MX_OK);
  OpcUaArray<RationalNumber> empty;
  OpcUaArray<OpcUaString> null;

  struct Case {
    const char* what;
    dztest::JsonWriteCall call;
    const char* text;
  };
  const Case cases[] = {
      {"String", CallOf(strings), R"(["a",null])"},
      {"DataValue", CallOf(values), "[]"},
      {"DiagnosticInfo", CallOf(infos), "[]"},
      {"StatusCode", CallOf(codes), "[0,2147483648]"},
      {"NodeId", CallOf(ids), R"([{"Id":4,"Namespace":3}])"},
      {"ExtensionObject", CallOf(objects), R"([{"Numerator":1,"Denominator":2},{"MajorVersion":3,"MinorVersion":0}])"},
      {"empty structures", CallOf(empty), "[]"},
      {"null", CallOf(null), "[]"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.what);
    MxResult result = MX_E_FAIL;
    EXPECT_EQ(WriteDocument(k.call, false, &result), k.text);
    EXPECT_EQ(result, MX_OK);
  }
}

// A structure array hands its flag pointer on; with the flag clear (as every
// structure writer leaves it for its members) each element is an object of its own.
TEST(StructureJsonArrayTest, ElementsOpenTheirOwnObjects) {
  OpcUaArray<ConfigurationVersionDataType> a;
  ASSERT_EQ(a.Resize(2), MX_OK);
  dztest::FakeJsonWriter w;
  uint8_t flag = 0;
  EXPECT_EQ(a.WriteJson(w.HandOn(), &flag), MX_OK);
  EXPECT_EQ(w.Trace(),
            "[ { K:MajorVersion U:0 K:MinorVersion U:0 } { K:MajorVersion U:0 K:MinorVersion U:0 } ]");
  EXPECT_EQ(w.Refs(), 1);
}
