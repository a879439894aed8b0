// JSON forms of the built-in value classes: the writer calls of each form, the
// writer failure at every call, and the reference given back on every path.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fake_writer.h"
#include "tests/support/variant_builders.h"
#include "variant_array.h"
#include "opcua/json/json_sax_writer.h"
#include "opcua/types/opcua_types.h"
#include "runtime/json_writer.h"
#include "tests/support/result_print.h"

using dztest::EncodedElements;
using dztest::FakeJsonWriter;
using dztest::Guids;
using dztest::Numbers;
using dztest::Objects;
using dztest::VariantArray;

namespace {

// The one GUID behind the Guid NodeId, the Guid Variant and both Guid arrays. Only the NodeId form
// writes its text; the Variant forms put no element in a body for it.
const MxGuid kGuid{0xE695C12A, 0x2D9A, 0x408E, {0xB9, 0xB2, 0x50, 0x8D, 0x7C, 0xE3, 0xAF, 0x9A}};
// The result a failing FakeJsonWriter call returns. The failure test expects each form to hand
// back exactly this value, so it must differ from MX_OK.
const MxResult kFail = MxModuleError(LnkErr::Incompatible);

// One value to write: the call that writes it (owning the writer it is given),
// the trace it must give, and whether a failing call is followed by the closing
// "}" of an object that was already open.
struct FormCase {
  // Shown by SCOPED_TRACE so a mismatch names its case.
  std::string what;
  // Is given a writer that carries one reference added by HandOn, and must release it. The tests
  // check Refs() is back at 1 after every call, on success and on failure.
  std::function<MxResult(IJsonSaxWriter*)> write;
  // The expected tokens in fake_writer's notation, one per writer call. The failure test makes the
  // fake fail at each token in turn.
  std::string trace;
  // True only for the NodeId cases added through node(). For the other cases, the failure test
  // does not expect the closing "}" of an opening object.
  bool closesAfterFailure = false;
};

// Splits a trace at whitespace, so the count is the number of writer calls: "{ K:Id U:85 }" gives
// four. No token holds a space, not even "S:a\"b".
std::vector<std::string> Tokens(const std::string& trace) {
  std::vector<std::string> v;
  std::istringstream in(trace);
  std::string t;
  while (in >> t) v.push_back(t);
  return v;
}

// Values kept alive for the cases (the cases only hold pointers to them).
struct Values {
  // Namespace 0 with a numeric id. Its trace has neither IdType nor Namespace, only the Id as a
  // Uint.
  OpcUaNodeId numeric{0, 85};
  // An id above INT32_MAX. The trace expects Uint 2147483648, so it must not come out as a
  // negative Int.
  OpcUaNodeId bigNumeric{0, 0x80000000u};
  OpcUaNodeId motor;
  OpcUaNodeId guid;
  OpcUaNodeId bytes;
  OpcUaNodeId nullText;
  OpcUaString text = dztest::UaString("abc");
  uint32_t u32[3] = {1, 2, 3};
  int32_t i32[6] = {1, -2, 3, -4, 5, -6};
  MxGuid guids[2] = {kGuid, kGuid};
  // strings[1] is never assigned, so array traces show it as a null text "S:~".
  OpcUaString strings[2];
  OpcUaNodeId nodes[2];
  // Setter failures are EXPECTs, not ASSERTs. A broken setter is reported, but the cases are still
  // built and run.
  Values() {
    EXPECT_EQ(dztest::SetString(motor, 2, "Motor"), MX_OK);
    guid.SetGuid(0, kGuid);
    const uint8_t b[2] = {1, 2};
    EXPECT_EQ(bytes.SetByteString(1, b, 2), MX_OK);
    // A null pointer with length -1 gives a String NodeId without text. Its Id traces as "~", and
    // the real writer prints it as JSON null.
    EXPECT_EQ(nullText.SetString(0, nullptr, -1), MX_OK);
    EXPECT_EQ(strings[0].AssignCString("x"), MX_OK);
    nodes[0].SetNumeric(0, 1);
    EXPECT_EQ(dztest::SetString(nodes[1], 4, "n"), MX_OK);
  }
};

// The Variant is kept in a shared_ptr captured by the write lambda, so it lives as long as any
// copy of the case. set runs once here, not at each write.
FormCase VariantCase(const std::string& what, std::function<void(OpcUaVariant&)> set, const std::string& trace) {
  auto v = std::make_shared<OpcUaVariant>();
  set(*v);
  // closesAfterFailure is left false: a Variant's own object is not closed after a failure.
  return {what, [v](IJsonSaxWriter* w) { return v->WriteJson(w); }, trace};
}

// A Variant array decoded from its encoding (kept with the case).
FormCase ArrayCase(const std::string& what, uint8_t type, const EncodedElements& elements,
                   const std::vector<uint32_t>& dims, const std::string& trace) {
  // The decoded array is shared the same way as the Variant in VariantCase. Its WriteJson is
  // reached through operator-> on the VariantArray.
  auto a = std::make_shared<VariantArray>(type, elements, dims);
  return {what, [a](IJsonSaxWriter* w) { return (*a)->WriteJson(w); }, trace};
}

// The NodeId cases and several set lambdas hold raw pointers into x. x must outlive the returned
// cases, as the Values local in each test does.
std::vector<FormCase> Cases(Values& x) {
  std::vector<FormCase> c;
  // node captures c by reference and marks its case closesAfterFailure.
  auto node = [&](const std::string& what, OpcUaNodeId* n, const std::string& trace) {
    c.push_back({what, [n](IJsonSaxWriter* w) { return n->WriteJson(w); }, trace, true});
  };
  node("NodeId ns=0;i=85", &x.numeric, "{ K:Id U:85 }");
  node("NodeId numeric 2^31", &x.bigNumeric, "{ K:Id U:2147483648 }");
  // A non-numeric NodeId writes IdType first, then Id, then Namespace. Namespace 0 is left out, as
  // in the case without text.
  node("NodeId ns=2;s=Motor", &x.motor, "{ KI:IdType=1 KS:Id=Motor KI:Namespace=2 }");
  node("NodeId Guid", &x.guid, "{ KI:IdType=2 KS:Id=E695C12A-2D9A-408E-B9B2-508D7CE3AF9A }");
  // The bytes {1, 2} come after an Id key as a Bytes call, "Y:0102".
  node("NodeId ByteString", &x.bytes, "{ KI:IdType=3 K:Id Y:0102 KI:Namespace=1 }");
  node("NodeId String without text", &x.nullText, "{ KI:IdType=1 KS:Id=~ }");

  c.push_back(VariantCase("Variant Int32 -5", [](OpcUaVariant& v) { dztest::SetInt32(v, -5); }, "{ K:Type U:6 K:Body I:-5 }"));
  c.push_back(VariantCase("Variant SByte -1", [](OpcUaVariant& v) { dztest::SetSByte(v, -1); }, "{ K:Type U:2 K:Body I:-1 }"));
  c.push_back(VariantCase("Variant Float 0.5", [](OpcUaVariant& v) { dztest::SetFloat(v, 0.5f); }, "{ K:Type U:10 K:Body D:0.5 }"));
  // An unset Variant writes Type 0 and a Null body.
  c.push_back(VariantCase("Variant empty", [](OpcUaVariant&) {}, "{ K:Type U:0 K:Body N }"));
  // For DateTime and Guid Variants the trace ends after Type, with no Body key at all.
  c.push_back(VariantCase("Variant DateTime", [](OpcUaVariant& v) { dztest::SetDateTime(v, 1); }, "{ K:Type U:13 }"));
  c.push_back(VariantCase("Variant Guid", [](OpcUaVariant& v) { dztest::SetGuid(v, kGuid); }, "{ K:Type U:14 }"));
  c.push_back(VariantCase("Variant Boolean", [](OpcUaVariant& v) { dztest::SetBoolean(v, true); }, "{ K:Type U:1 K:Body B:true }"));
  c.push_back(VariantCase("Variant Byte", [](OpcUaVariant& v) { dztest::SetByte(v, 200); }, "{ K:Type U:3 K:Body U:200 }"));
  c.push_back(VariantCase("Variant Int16", [](OpcUaVariant& v) { dztest::SetInt16(v, -300); }, "{ K:Type U:4 K:Body I:-300 }"));
  c.push_back(VariantCase("Variant UInt16", [](OpcUaVariant& v) { dztest::SetUInt16(v, 65535); }, "{ K:Type U:5 K:Body U:65535 }"));
  // Limits of each integer width: UInt32 max goes through Uint, INT64_MIN through Int64, and
  // UInt64 max through Uint64.
  c.push_back(VariantCase("Variant UInt32", [](OpcUaVariant& v) { dztest::SetUInt32(v, 4294967295u); },
                          "{ K:Type U:7 K:Body U:4294967295 }"));
  c.push_back(VariantCase("Variant Int64", [](OpcUaVariant& v) { dztest::SetInt64(v, INT64_MIN); },
                          "{ K:Type U:8 K:Body I64:-9223372036854775808 }"));
  c.push_back(VariantCase("Variant UInt64", [](OpcUaVariant& v) { dztest::SetUInt64(v, ~0ull); },
                          "{ K:Type U:9 K:Body U64:18446744073709551615 }"));
  c.push_back(VariantCase("Variant Double", [](OpcUaVariant& v) { dztest::SetDouble(v, -2.5); }, "{ K:Type U:11 K:Body D:-2.5 }"));
  OpcUaString* text = &x.text;
  c.push_back(VariantCase("Variant String", [text](OpcUaVariant& v) { dztest::SetString(v, text); }, "{ K:Type U:12 K:Body S:abc }"));
  OpcUaNodeId* motor = &x.motor;
  // The NodeId's own object nests inside Body. The first "{" is still the Variant's, so this case
  // keeps closesAfterFailure false.
  c.push_back(VariantCase("Variant NodeId", [motor](OpcUaVariant& v) { dztest::SetNodeId(v, motor); },
                          "{ K:Type U:17 K:Body { KI:IdType=1 KS:Id=Motor KI:Namespace=2 } }"));
  // Without dimensions no Dimensions key is written.
  c.push_back(ArrayCase("Variant UInt32 array", kOpcUaTypeUInt32, Numbers(x.u32), {},
                        "{ K:Type U:7 K:Body [ U:1 U:2 U:3 ] }"));
  // With two dimensions, {2, 3}, the six elements are followed by Dimensions.
  c.push_back(ArrayCase("Variant Int32 2x3", kOpcUaTypeInt32, Numbers(x.i32), {2, 3},
                        "{ K:Type U:6 K:Body [ I:1 I:-2 I:3 I:-4 I:5 I:-6 ] K:Dimensions [ U:2 U:3 ] }"));
  // A single dimension writes no Dimensions key either.
  c.push_back(ArrayCase("Variant one dimension", kOpcUaTypeInt32, Numbers(x.i32, 2), {2},
                        "{ K:Type U:6 K:Body [ I:1 I:-2 ] }"));
  c.push_back(ArrayCase("Variant Guid array", kOpcUaTypeGuid, Guids(x.guids), {}, "{ K:Type U:14 K:Body [ ] }"));
  c.push_back(ArrayCase("Variant String array", kOpcUaTypeString, Objects(x.strings), {},
                        "{ K:Type U:12 K:Body [ S:x S:~ ] }"));
  c.push_back(ArrayCase("Variant NodeId array", kOpcUaTypeNodeId, Objects(x.nodes), {},
                        "{ K:Type U:17 K:Body [ { K:Id U:1 } { KI:IdType=1 KS:Id=n KI:Namespace=4 } ] }"));
  // A null element array writes an empty body.
  c.push_back(ArrayCase("Variant null array", kOpcUaTypeInt32, dztest::NullArray(), {}, "{ K:Type U:6 K:Body [ ] }"));

  // Locale only, no text: the form makes one String call with the text "NULL". A null pointer
  // would have traced as "S:~".
  auto lt = std::make_shared<OpcUaLocalizedText>();
  EXPECT_EQ(lt->locale.AssignCString("en"), MX_OK);
  lt->mask = OpcUaLocalizedText::kHasLocale;
  c.push_back({"LocalizedText without text", [lt](IJsonSaxWriter* w) { return lt->WriteJson(w); }, "S:NULL"});
  auto lt2 = std::make_shared<OpcUaLocalizedText>();
  EXPECT_EQ(lt2->AssignCString("Hello"), MX_OK);
  EXPECT_EQ(lt2->locale.AssignCString("en"), MX_OK);
  // The locale "en" never reaches the trace; only the text is written.
  c.push_back({"LocalizedText", [lt2](IJsonSaxWriter* w) { return lt2->WriteJson(w); }, "S:Hello"});
  auto qn = std::make_shared<OpcUaQualifiedName>();
  EXPECT_EQ(qn->AssignCString("Speed"), MX_OK);
  qn->namespaceIndex = 3;
  // The namespace index 3 is not written, only the name.
  c.push_back({"QualifiedName 3:Speed", [qn](IJsonSaxWriter* w) { return qn->WriteJson(w); }, "S:Speed"});
  auto s = std::make_shared<OpcUaString>(dztest::UaString("a\"b"));
  // The quote reaches the writer unchanged; any escaping is left to the writer.
  c.push_back({"String", [s](IJsonSaxWriter* w) { return s->WriteJson(w); }, "S:a\"b"});
  auto bs = std::make_shared<OpcUaByteString>();
  const uint8_t b3[3] = {0xde, 0xad, 0x01};
  EXPECT_EQ(bs->Assign(b3, 3), MX_OK);
  // Written with BytesEx, standard set to true, so the trace is "YX:" followed by the bytes in
  // hex.
  c.push_back({"ByteString", [bs](IJsonSaxWriter* w) { return bs->WriteJson(w); }, "YX:dead01"});
  auto nbs = std::make_shared<OpcUaByteString>();
  // With no bytes, BytesEx is passed a null pointer, which traces as "~".
  c.push_back({"ByteString null", [nbs](IJsonSaxWriter* w) { return nbs->WriteJson(w); }, "YX:~"});
  auto sc = std::make_shared<OpcUaStatusCode>();
  sc->value = 0x80340000u;
  // The value is written as a Uint: 0x80340000 is 2150891520.
  c.push_back({"StatusCode", [sc](IJsonSaxWriter* w) { return sc->WriteJson(w); }, "U:2150891520"});
  auto m32 = std::make_shared<OpcUaUInt32Mask>();
  m32->value = 0xFFFFFFFFu;
  // Both masks are written with Uint64, even at 32 and 16 bits; 0x8001 gives 32769.
  c.push_back({"UInt32Mask", [m32](IJsonSaxWriter* w) { return m32->WriteJson(w); }, "U64:4294967295"});
  auto m16 = std::make_shared<OpcUaUInt16Mask>();
  m16->value = 0x8001;
  c.push_back({"UInt16Mask", [m16](IJsonSaxWriter* w) { return m16->WriteJson(w); }, "U64:32769"});

  auto ua = std::make_shared<OpcUaUInt32Array>();
  ua->Attach(x.u32, 3);
  c.push_back({"UInt32Array", [ua](IJsonSaxWriter* w) { return ua->WriteJson(w); }, "[ U:1 U:2 U:3 ]"});
  auto uaEmpty = std::make_shared<OpcUaUInt32Array>();
  // Even an array with no elements writes its brackets.
  c.push_back({"UInt32Array empty", [uaEmpty](IJsonSaxWriter* w) { return uaEmpty->WriteJson(w); }, "[ ]"});
  auto dt = std::make_shared<OpcUaScalar64Array>();
  // Static so that they outlive this call. Setting elementType to DateTime turns each 64-bit
  // element into a date string; the trace expects 0 as 1601-01-01T00:00:00Z.
  static uint64_t kTimes[2] = {0, 133537247991234567ull};
  dt->Attach(kTimes, 2);
  dt->elementType = kOpcUaTypeDateTime;
  c.push_back({"Scalar64Array DateTime", [dt](IJsonSaxWriter* w) { return dt->WriteJson(w); },
               "[ S:1601-01-01T00:00:00Z S:2024-02-29T23:59:59.1234567Z ]"});
  auto db = std::make_shared<OpcUaScalar64Array>();
  static double kDoubles[2] = {0.5, -1.25};
  // The doubles are given as their 64-bit patterns. With elementType left as constructed, the
  // trace expects Double calls.
  db->Attach(reinterpret_cast<uint64_t*>(kDoubles), 2);
  c.push_back({"Scalar64Array Double", [db](IJsonSaxWriter* w) { return db->WriteJson(w); }, "[ D:0.5 D:-1.25 ]"});
  return c;
}

// Each case runs against a fresh writer. It must return MX_OK, give the exact trace, leave the
// reference count at 1 and never release below zero.
TEST(BuiltinJsonTest, FormsGiveTheirWriterCalls) {
  Values x;
  for (const auto& c : Cases(x)) {
    SCOPED_TRACE(c.what);
    FakeJsonWriter w;
    EXPECT_EQ(c.write(w.HandOn()), MX_OK);
    EXPECT_EQ(w.Trace(), c.trace);
    EXPECT_EQ(w.Refs(), 1);
    EXPECT_FALSE(w.OverReleased());
  }
}

// The writer fails at each call in turn: the failure comes back, nothing is written
// after it but the closing braces of NodeId objects that were opened, and the
// reference is given back.
TEST(BuiltinJsonTest, WriterFailureAtEveryCallIsPassedOn) {
  Values x;
  for (const auto& c : Cases(x)) {
    const auto tokens = Tokens(c.trace);
    for (size_t k = 1; k <= tokens.size(); ++k) {
      SCOPED_TRACE(c.what + ", failing call " + std::to_string(k));
      // The writer fails only at call k, so any later calls succeed and show up in the trace.
      FakeJsonWriter w(static_cast<int>(k), kFail);
      EXPECT_EQ(c.write(w.HandOn()), kFail);
      EXPECT_EQ(w.Refs(), 1);
      const auto got = Tokens(w.Trace());
      // The failing call must have been made, so at least k tokens must exist; ASSERT stops before
      // got[i] is read past its end.
      ASSERT_GE(got.size(), k);
      for (size_t i = 0; i + 1 < k; ++i) EXPECT_EQ(got[i], tokens[i]);
      // Only the NodeId objects open at the failure close again; arrays and the
      // Variant's own object stay open.
      int open = 0;
      // (a failed StartObject opened nothing; a failed EndObject was the close)
      for (size_t i = 0; i < k; ++i)
        if (!(i + 1 == k && tokens[i] == "{")) open += tokens[i] == "{" ? 1 : tokens[i] == "}" ? -1 : 0;
      // A non-NodeId case opening with "{" leaves that object open. For Variant NodeId at k=6
      // (KI:IdType=1): two "{" minus one gives one " }". At k=1 nothing was opened, so nothing is
      // subtracted.
      if (!c.closesAfterFailure && tokens[0] == "{" && k > 1) --open;
      std::string closes;
      for (int i = 0; i < open; ++i) closes += " }";
      std::string rest;
      // Built with a leading space per token, the same way closes is, so an empty rest matches no
      // closes.
      for (size_t i = k; i < got.size(); ++i) rest += " " + got[i];
      EXPECT_EQ(rest, closes) << w.Trace();
    }
  }
}

// Arrays that came from decoding are read from their encoded elements, each element
// type by its own form (a type without one leaves the body empty), with dimensions.
TEST(BuiltinJsonTest, DecodedVariantArraysGiveTheirElements) {
  Values x;
  const uint8_t flags[3] = {1, 0, 1};
  const int8_t sbytes[3] = {-1, 0, 127};
  const int16_t shorts[2] = {-300, 300};
  const int64_t longs[2] = {INT64_MIN, 5};
  const double doubles[2] = {0.5, -1e300};
  const float floats[2] = {0.25f, -3.5f};
  const struct {
    const char* what;
    uint8_t type;
    EncodedElements elements;
    const char* body;
  } cases[] = {
      {"Boolean", kOpcUaTypeBoolean, Numbers(flags), "B:true B:false B:true"},
      {"SByte", kOpcUaTypeSByte, Numbers(sbytes), "I:-1 I:0 I:127"},
      {"Int16", kOpcUaTypeInt16, Numbers(shorts), "I:-300 I:300"},
      {"UInt32", kOpcUaTypeUInt32, Numbers(x.u32), "U:1 U:2 U:3"},
      {"Int64", kOpcUaTypeInt64, Numbers(longs), "I64:-9223372036854775808 I64:5"},
      {"Double", kOpcUaTypeDouble, Numbers(doubles), "D:0.5 D:-1.0000000000000001e+300"},
      {"Float", kOpcUaTypeFloat, Numbers(floats), "D:0.25 D:-3.5"},
      {"String", kOpcUaTypeString, Objects(x.strings), "S:x S:~"},
      {"NodeId", kOpcUaTypeNodeId, Objects(x.nodes), "{ K:Id U:1 } { KI:IdType=1 KS:Id=n KI:Namespace=4 }"},
      {"Guid", kOpcUaTypeGuid, Guids(x.guids), ""},
      {"empty", kOpcUaTypeInt32, Numbers(x.i32, 0), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Dimensions that describe the array (a decoder refuses any others).
    const uint32_t count = uint32_t(c.elements.count);
    const VariantArray decoded(c.type, c.elements, {count, 1});
    FakeJsonWriter w;
    EXPECT_EQ(decoded->WriteJson(w.HandOn()), MX_OK);
    // A body with no elements adds nothing, so the expected trace has "[ ]" and no double space.
    const std::string body = *c.body != 0 ? std::string(c.body) + " " : "";
    EXPECT_EQ(w.Trace(), "{ K:Type U:" + std::to_string(c.type) + " K:Body [ " + body + "] K:Dimensions [ U:" +
                             std::to_string(count) + " U:1 ] }");
    EXPECT_EQ(w.Refs(), 1);
  }
}

// None of these types has a JSON form. Each returns MX_OK without a single writer call and
// releases its handed reference: five HandOn calls, yet Refs() ends at 1.
TEST(BuiltinJsonTest, NoJsonFormWritesNothing) {
  OpcUaExpandedNodeId e;
  e.nodeId.SetNumeric(0, 5);
  OpcUaDataValue dv;
  OpcUaDiagnosticInfo di;
  OpcUaExtensionObject eo;
  OpcUaTypedStructure ts;
  uint8_t nested = 1;
  FakeJsonWriter w;
  EXPECT_EQ(e.WriteJson(w.HandOn()), MX_OK);
  EXPECT_EQ(dv.WriteJson(w.HandOn()), MX_OK);
  EXPECT_EQ(di.WriteJson(w.HandOn()), MX_OK);
  EXPECT_EQ(eo.WriteJson(w.HandOn(), &nested), MX_OK);
  EXPECT_EQ(ts.WriteJson(w.HandOn(), &nested), MX_OK);
  EXPECT_EQ(w.Calls(), 0);
  EXPECT_EQ(w.Refs(), 1);
}

// A body stands for a structure class: it records what it was handed.
class RecordingBody : public OpcUaExtensionObject {
 public:
  // JsonAdopt takes over the handed reference, so it is released when w goes out of scope. The
  // body records the nested pointer and the reference count while it is inside.
  MxResult WriteJson(IJsonSaxWriter* writer, uint8_t* nested) const override {
    JsonWriterPtr w = JsonAdopt(writer);
    seenNested = nested;
    refsInside = static_cast<dztest::FakeJsonWriter*>(writer)->Refs();
    return w->KeyInt("Field", 1);
  }
  // Mutable because WriteJson is const.
  mutable uint8_t* seenNested = nullptr;
  mutable int refsInside = 0;
};

// Both holders must pass the writer and the nested flag through to their body.
TEST(BuiltinJsonTest, ExtensionObjectAndEnvelopeHandTheBodyTheWriterAndFlag) {
  RecordingBody body;
  OpcUaExtensionObject eo;
  EXPECT_EQ(eo.SetBody(&body, false), MX_OK);
  uint8_t nested = 1;
  {
    FakeJsonWriter w;
    EXPECT_EQ(eo.WriteJson(w.HandOn(), &nested), MX_OK);
    EXPECT_EQ(w.Trace(), "KI:Field=1");
    EXPECT_EQ(body.seenNested, &nested);
    EXPECT_EQ(body.refsInside, 3);  // the test's, the holder's and the body's own
    EXPECT_EQ(w.Refs(), 1);
  }
  {
    // The body's one KeyInt is call 1 and fails; the holder must return kFail unchanged and still
    // give back its reference.
    FakeJsonWriter w(1, kFail);
    EXPECT_EQ(eo.WriteJson(w.HandOn(), &nested), kFail);
    EXPECT_EQ(w.Refs(), 1);
  }
  EXPECT_EQ(eo.SetBody(nullptr), MX_OK);

  OpcUaTypedStructure ts;
  RecordingBody body2;
  // The typed structure takes the same path; its SetBody result is not checked.
  ts.SetBody(&body2, false);
  FakeJsonWriter w;
  EXPECT_EQ(ts.WriteJson(w.HandOn(), &nested), MX_OK);
  EXPECT_EQ(w.Trace(), "KI:Field=1");
  EXPECT_EQ(body2.seenNested, &nested);
  EXPECT_EQ(w.Refs(), 1);
  ts.SetBody(nullptr);
}

// The forms through the real writer object give the documents a reader sees.
TEST(BuiltinJsonTest, FormsThroughTheWriterObject) {
  Values x;
  void* out = nullptr;
  // Through the real writer, the traced forms become JSON text.
  ASSERT_EQ(CreateJsonWriterObject(kIidJsonSaxWriter, &out), MX_OK);
  JsonWriterPtr w;
  w.Attach(static_cast<IJsonSaxWriter*>(out));
  const VariantArray v(kOpcUaTypeInt32, Numbers(x.i32), {2, 3});
  ASSERT_EQ(w->StartObject(), MX_OK);
  ASSERT_EQ(w->Key("v"), MX_OK);
  // Each form gets its writer through JsonHandOn(w), while w stays usable for the next key.
  ASSERT_EQ(v->WriteJson(JsonHandOn(w)), MX_OK);
  ASSERT_EQ(w->Key("n"), MX_OK);
  ASSERT_EQ(x.guid.WriteJson(JsonHandOn(w)), MX_OK);
  ASSERT_EQ(w->Key("s"), MX_OK);
  ASSERT_EQ(x.nullText.WriteJson(JsonHandOn(w)), MX_OK);
  ASSERT_EQ(w->EndObject(), MX_OK);
  const char* text = nullptr;
  // The whole document shows: Dimensions for the 2x3 array, no Namespace for the namespace-0 Guid
  // NodeId, and a null Id for the NodeId without text.
  ASSERT_EQ(w->GetString(&text, 0), MX_OK);
  EXPECT_STREQ(text,
               "{\"v\":{\"Type\":6,\"Body\":[1,-2,3,-4,5,-6],\"Dimensions\":[2,3]},"
               "\"n\":{\"IdType\":2,\"Id\":\"E695C12A-2D9A-408E-B9B2-508D7CE3AF9A\"},"
               "\"s\":{\"IdType\":1,\"Id\":null}}");
}

}  // namespace
