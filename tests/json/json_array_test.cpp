// The shared array form: element order, empty and null arrays, the nested flag for
// structure elements, the stop at the first failing element.
#include <gtest/gtest.h>

#include <string>

#include "fake_writer.h"
#include "opcua/json/json_array.h"
#include "tests/support/result_print.h"

using dztest::FakeJsonWriter;

namespace {

// Element written through the one-argument WriteJson. It adopts the reference it is handed, so the
// pointer releases it on return, and the writer's count can be back at 1 after every test.
struct ValueElement {
  int v = 0;
  MxResult WriteJson(IJsonSaxWriter* writer) const {
    JsonWriterPtr w = JsonAdopt(writer);
    return w->Int(v);
  }
};

struct StructElement {
  int v = 0;
  MxResult WriteJson(IJsonSaxWriter* writer, uint8_t* nested) const {
    JsonWriterPtr w = JsonAdopt(writer);
    // The array writer passes the flag in set to 0 for each element, so this element opens and
    // closes its own braces. It clears the flag before writing, as a structure writer must.
    const bool inObject = *nested != 0;
    *nested = 0;
    MxResult r = inObject ? MX_OK : w->StartObject();
    if (MxSucceeded(r)) r = w->KeyInt("v", v);
    if (!inObject) {
      // The result of EndObject is only checked here and is not merged into r, so r carries just
      // the open and the member.
      EXPECT_EQ(w->EndObject(), MX_OK);
    }
    return r;
  }
};

TEST(JsonArrayTest, ElementsInOrderAndEmptyForms) {
  const ValueElement values[3] = {{1}, {-2}, {3}};
  struct Case {
    const char* what;
    const ValueElement* elements;
    int32_t count;
    std::string trace;
  };
  // A zero count, a negative count with no block, and a positive count with no block all give the
  // bare "[ ]".
  const Case cases[] = {
      {"three", values, 3, "[ I:1 I:-2 I:3 ]"},
      {"empty", values, 0, "[ ]"},
      {"null array", nullptr, -1, "[ ]"},
      {"count without block", nullptr, 5, "[ ]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeJsonWriter w;
    EXPECT_EQ(Json_WriteArray(w.HandOn(), c.elements, c.count, nullptr), MX_OK);
    EXPECT_EQ(w.Trace(), c.trace);
    // The reference handed to Json_WriteArray is given back before it returns.
    EXPECT_EQ(w.Refs(), 1);
  }
}

TEST(JsonArrayTest, StructureElementsGetTheFlagAndOpenTheirObjects) {
  const StructElement elements[2] = {{7}, {8}};
  uint8_t nested = 0;
  FakeJsonWriter w;
  EXPECT_EQ(Json_WriteArray(w.HandOn(), elements, 2, &nested), MX_OK);
  EXPECT_EQ(w.Trace(), "[ { KI:v=7 } { KI:v=8 } ]");
  EXPECT_EQ(nested, 0);
  EXPECT_EQ(w.Refs(), 1);
}

TEST(JsonArrayTest, FailureStopsTheArrayAndIsPassedOn) {
  const ValueElement values[3] = {{1}, {2}, {3}};
  // call k fails: 1 StartArray, 2-4 the elements, 5 EndArray
  for (int k = 1; k <= 5; ++k) {
    SCOPED_TRACE(k);
    // The fake fails its k-th call. Calls()==k shows that nothing is written after the failure,
    // not even the EndArray.
    FakeJsonWriter w(k, MX_E_NO_MEMORY);
    EXPECT_EQ(Json_WriteArray(w.HandOn(), values, 3, nullptr), MX_E_NO_MEMORY);
    EXPECT_EQ(w.Calls(), k);
    EXPECT_EQ(w.Refs(), 1);
  }
  EXPECT_EQ(Json_WriteArray<ValueElement>(nullptr, values, 3, nullptr), MX_E_POINTER);
}

}  // namespace
