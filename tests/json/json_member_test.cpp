// Member rules of the structure writers: keys, number widening, failure chain.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "fake_writer.h"
#include "opcua/json/json_member.h"
#include "tests/support/result_print.h"

using dztest::FakeJsonWriter;

namespace {

// A value class stand-in: records the reference it owns and writes one number.
struct FakeMember {
  // Json_KeyValue picks this overload and Json_KeyNested picks the flagged one below. The traces
  // "K:V U:9" and "K:N {" tell them apart.
  MxResult WriteJson(IJsonSaxWriter* writer) const {
    JsonWriterPtr w = JsonAdopt(writer);
    return w->Uint(9);
  }
  MxResult WriteJson(IJsonSaxWriter* writer, uint8_t* nested) const {
    JsonWriterPtr w = JsonAdopt(writer);
    // The recorded pointer is compared with &flag after the loop. This shows the nested writer
    // passes the caller's own flag through.
    seen = nested;
    return w->StartObject();
  }
  mutable uint8_t* seen = nullptr;
};

TEST(JsonMemberTest, RulesByDeclaredType) {
  const MxGuid g{0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  FakeMember m;
  uint8_t flag = 0;
  struct Case {
    const char* what;
    std::function<MxResult(const JsonWriterPtr&)> call;
    std::string trace;
  };
  // Expected widening: SByte, Int16, Byte and UInt16 all come out as one KeyInt call. UInt32 goes
  // out as a Key call followed by Uint, Float and Duration as KeyDouble, DateTime as a Key call
  // and its ISO text, and Guid as one KeyString.
  const Case cases[] = {
      {"Boolean", [](const JsonWriterPtr& w) { return Json_KeyBoolean(w, "Enabled", true); }, "KB:Enabled=true"},
      {"SByte -1", [](const JsonWriterPtr& w) { return Json_KeySigned(w, "S", int8_t(-1)); }, "KI:S=-1"},
      {"Int16 min", [](const JsonWriterPtr& w) { return Json_KeySigned(w, "S", int16_t(-32768)); }, "KI:S=-32768"},
      {"Byte 255", [](const JsonWriterPtr& w) { return Json_KeyUnsigned16(w, "B", uint8_t(255)); }, "KI:B=255"},
      {"UInt16 max", [](const JsonWriterPtr& w) { return Json_KeyUnsigned16(w, "B", uint16_t(65535)); }, "KI:B=65535"},
      {"UInt32 max", [](const JsonWriterPtr& w) { return Json_KeyUInt32(w, "U", 4294967295u); }, "K:U U:4294967295"},
      {"Float 2.75", [](const JsonWriterPtr& w) { return Json_KeyFloat(w, "F", 2.75f); }, "KD:F=2.75"},
      {"Duration 0.5", [](const JsonWriterPtr& w) { return Json_KeyDouble(w, "D", 0.5); }, "KD:D=0.5"},
      {"DateTime", [](const JsonWriterPtr& w) { return Json_KeyDateTime(w, "T", 133537247991234567); },
       "K:T S:2024-02-29T23:59:59.1234567Z"},
      {"Guid", [&](const JsonWriterPtr& w) { return Json_KeyGuid(w, "G", g); },
       "KS:G=01020304-0506-0708-090A-0B0C0D0E0F10"},
      {"value member", [&](const JsonWriterPtr& w) { return Json_KeyValue(w, "V", m); }, "K:V U:9"},
      {"nested member", [&](const JsonWriterPtr& w) { return Json_KeyNested(w, "N", m, &flag); }, "K:N {"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FakeJsonWriter w;
    {
      // The inner block ends p before Refs() is read, so the count tells whether the member
      // functions gave back what they took.
      JsonWriterPtr p = w.Ptr();
      EXPECT_EQ(c.call(p), MX_OK);
    }
    EXPECT_EQ(w.Trace(), c.trace);
    EXPECT_EQ(w.Refs(), 1);
    // A failing first call ends the member there and comes back.
    FakeJsonWriter f(1, MX_E_NO_MEMORY);
    {
      JsonWriterPtr p = f.Ptr();
      EXPECT_EQ(c.call(p), MX_E_NO_MEMORY);
    }
    // For members written as two calls, such as "K:U U:...", the value call is skipped once the
    // key fails.
    EXPECT_EQ(f.Calls(), 1);
    EXPECT_EQ(f.Refs(), 1);
  }
  EXPECT_EQ(m.seen, &flag);
}

// Polymorphic body: WriteTypeIdJson gives the TypeId value and WriteJson writes its own object,
// which the trace wraps under "Body".
struct FakeBody {
  MxResult WriteTypeIdJson(IJsonSaxWriter* writer) const {
    JsonWriterPtr w = JsonAdopt(writer);
    return w->Uint(318);
  }
  MxResult WriteJson(IJsonSaxWriter* writer, uint8_t* nested) const {
    JsonWriterPtr w = JsonAdopt(writer);
    nestedSeen = *nested;
    MxResult r = w->StartObject();
    if (MxSucceeded(r)) r = w->KeyInt("X", 1);
    if (MxSucceeded(r)) r = w->EndObject();
    return r;
  }
  mutable int nestedSeen = -1;
};

TEST(JsonMemberTest, PolymorphicFieldWritesTypeIdAndBody) {
  FakeBody body;
  // Nine writer calls: K, {, K:TypeId, U, K:Body, {, KI, }, }. The failure loop below walks k over
  // each of them.
  const std::string full = "K:AdditionalHeader { K:TypeId U:318 K:Body { KI:X=1 } }";
  {
    FakeJsonWriter w;
    EXPECT_EQ(Json_KeyPolymorphic(w.Ptr(), "AdditionalHeader", &body), MX_OK);
    EXPECT_EQ(w.Trace(), full);
    EXPECT_EQ(body.nestedSeen, 0);  // the body opens its own object
    EXPECT_EQ(w.Refs(), 1);
  }
  {
    FakeJsonWriter w;
    // With a null body nothing at all is written and the result is still success. The template
    // argument is explicit because nullptr cannot deduce T from a pointer parameter.
    EXPECT_EQ(Json_KeyPolymorphic<FakeBody>(w.Ptr(), "AdditionalHeader", nullptr), MX_OK);
    EXPECT_EQ(w.Calls(), 0);
  }
  // A failure at any call stops everything after it, the closing brace included.
  for (int k = 1; k <= 9; ++k) {
    SCOPED_TRACE(k);
    FakeJsonWriter w(k, MX_E_FAIL);
    EXPECT_EQ(Json_KeyPolymorphic(w.Ptr(), "AdditionalHeader", &body), MX_E_FAIL);
    // The trace is printed on failure to show where writing went on past the failing call.
    EXPECT_EQ(w.Calls(), k) << w.Trace();
    EXPECT_EQ(w.Refs(), 1);
  }
}

}  // namespace

namespace {

// A structure with a base part and two fields, written through the frame.
struct BasePart {
  // The frame opens the object only when *nested is 0. Finish returns the first failure it has
  // merged.
  MxResult WriteJson(IJsonSaxWriter* writer, uint8_t* nested) const {
    JsonWriterPtr w = JsonAdopt(writer);
    JsonStructFrame f(w, nested);
    if (f.Ok()) f.Merge(Json_KeyUInt32(w, "Base", 1));
    return f.Finish();
  }
};
struct Derived : BasePart {
  // Its calls run {, K:Base, U:1, KI:A, KB:B, }, six in all; these are the six failure points in
  // the test.
  MxResult WriteJson(IJsonSaxWriter* writer, uint8_t* nested) const {
    JsonWriterPtr w = JsonAdopt(writer);
    JsonStructFrame f(w, nested);
    if (f.Ok()) {
      *nested = 1;
      // JsonHandOn gives the callee a reference of its own to adopt, so w stays valid here
      // afterwards.
      f.Merge(BasePart::WriteJson(JsonHandOn(w), nested));
      *nested = 0;
    }
    if (f.Ok()) f.Merge(Json_KeySigned(w, "A", -1));
    if (f.Ok()) f.Merge(Json_KeyBoolean(w, "B", false));
    return f.Finish();
  }
};

TEST(JsonMemberTest, StructureFrameOpensMergesAndCloses) {
  Derived d;
  const struct {
    uint8_t flag;
    std::string trace;
  } forms[] = {
      {0, "{ K:Base U:1 KI:A=-1 KB:B=false }"},
      {1, "K:Base U:1 KI:A=-1 KB:B=false"},  // nested: the caller's object
  };
  for (const auto& form : forms) {
    SCOPED_TRACE(int(form.flag));
    uint8_t nested = form.flag;
    FakeJsonWriter w;
    EXPECT_EQ(d.WriteJson(w.HandOn(), &nested), MX_OK);
    EXPECT_EQ(w.Trace(), form.trace);
    EXPECT_EQ(nested, 0);  // false afterwards, whatever it was
    EXPECT_EQ(w.Refs(), 1);
  }
  // Failure at each call of the own-object form: the first failure comes back; a
  // failing open writes nothing more; otherwise only the closing brace follows.
  const char* expected[] = {"{!", "{ K:Base! }", "{ K:Base U:1! }", "{ K:Base U:1 KI:A=-1! }",
                            "{ K:Base U:1 KI:A=-1 KB:B=false! }", "{ K:Base U:1 KI:A=-1 KB:B=false }!"};
  for (int k = 1; k <= 6; ++k) {
    SCOPED_TRACE(k);
    uint8_t nested = 0;
    FakeJsonWriter w(k, MX_E_FAIL);
    EXPECT_EQ(d.WriteJson(w.HandOn(), &nested), MX_E_FAIL);
    EXPECT_EQ(w.Trace(), expected[k - 1]);
    EXPECT_EQ(w.Refs(), 1);
  }
}

}  // namespace
