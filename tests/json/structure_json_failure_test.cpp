// The result chain of the structure writers under a failing writer: the first
// failure ends every further key and value, the structure's own object is still
// closed, arrays and polymorphic objects are not, and the failure comes back as the
// result with the writer's reference count where it started.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../types/structures_gen_fill.h"
#include "module/base/mx_alloc.h"
#include "opcua/types/generated/opcua_structures.h"
#include "structure_json_support.h"
#include "tests/support/owned_structure.h"
#include "tests/support/result_print.h"
#include "tests/support/variant_builders.h"

using dztest::CallOf;
using dztest::JsonWriteCall;
using dztest::RunFake;

namespace {

std::vector<std::string> Tokens(const std::string& trace) {
  std::vector<std::string> out;
  std::istringstream in(trace);
  for (std::string t; in >> t;) out.push_back(t);
  return out;
}

// Every k from 1 to the call count of a clean run: the failure is the result,
// after the failing call only closing braces of structure objects follow, and
// the reference handed over is released exactly once.
void ExpectChainForEveryK(const JsonWriteCall& call, bool nested) {
  const auto clean = RunFake(call, 0, nested);
  ASSERT_EQ(clean.result, MX_OK);
  const auto cleanTokens = Tokens(clean.trace);
  for (int k = 1; k <= clean.calls; ++k) {
    SCOPED_TRACE("fail at call " + std::to_string(k));
    const auto run = RunFake(call, k, nested);
    EXPECT_EQ(run.result, MX_E_FAIL) << run.trace;
    EXPECT_EQ(run.refs, 1);
    EXPECT_FALSE(run.overReleased);
    const auto tokens = Tokens(run.trace);
    ASSERT_GE(tokens.size(), size_t(k));
    EXPECT_EQ(tokens[size_t(k) - 1], cleanTokens[size_t(k) - 1] + "!");
    for (size_t i = size_t(k); i < tokens.size(); ++i) EXPECT_EQ(tokens[i], "}") << run.trace;
  }
}

}  // namespace

TEST(StructureJsonFailureTest, EveryFailurePointOfRepresentativeClasses) {
  const char* names[] = {"DataSetMetaDataType", "PubSubConnectionDataType", "RequestHeader", "VariableNode",
                         "EnumField", "DatagramWriterGroupTransport2DataType", "SessionDiagnosticsDataType",
                         "ReceiveQosDataType"};
  for (const char* name : names) {
    const dztest::StructureClassInfo* info = nullptr;
    for (uint32_t i = 0; i < dztest::kStructureClassInfoCount; ++i)
      if (std::string(dztest::kStructureClasses[i].name) == name) info = &dztest::kStructureClasses[i];
    ASSERT_NE(info, nullptr) << name;
    SCOPED_TRACE(name);
    dztest::OwnedStructure s(info->make());
    info->fill(s.get(), 5);
    for (const bool nested : {false, true}) {
      SCOPED_TRACE(nested ? "nested" : "own object");
      ExpectChainForEveryK(CallOf(*s), nested);
    }
  }
}

TEST(StructureJsonFailureTest, ArrayOfStructuresEveryFailurePoint) {
  OpcUaArray<KeyValuePair> a;
  ASSERT_EQ(a.Resize(2), MX_OK);
  EXPECT_EQ(a.At(0)->Key.AssignCString("a"), MX_OK);
  dztest::SetInt32(a.At(1)->Value, 2);
  ExpectChainForEveryK(CallOf(a), false);
  // A failing StartArray ends it at once.
  const auto run = RunFake(CallOf(a), 1);
  EXPECT_EQ(run.trace, "[!");
  EXPECT_EQ(run.result, MX_E_FAIL);
}

// Exact traces of the chain at chosen failure points.
TEST(StructureJsonFailureTest, TracesAtChosenFailurePoints) {
  ResponseHeader plain;
  ResponseHeader withBody;
  auto* body = MxNew<RationalNumber>();
  body->Numerator = 1;
  withBody.AdditionalHeader.Reset(body, true);
  DataChangeNotification dcn;
  VariableNode node;
  node.ValueRank = -1;
  struct Case {
    const char* what;
    JsonWriteCall call;
    int failAt;
    const char* trace;
  };
  const Case cases[] = {
      {"clean", CallOf(plain), 0,
       "{ K:Timestamp S:1601-01-01T00:00:00Z K:RequestHandle U:0 K:ServiceResult U:0 }"},
      // A failing open writes nothing more and closes nothing.
      {"open fails", CallOf(plain), 1, "{!"},
      {"second field's key", CallOf(plain), 4, "{ K:Timestamp S:1601-01-01T00:00:00Z K:RequestHandle! }"},
      {"close fails", CallOf(plain), 8,
       "{ K:Timestamp S:1601-01-01T00:00:00Z K:RequestHandle U:0 K:ServiceResult U:0 }!"},
      // Inside a polymorphic member: its object stays open, the header's closes.
      {"body open", CallOf(withBody), 16,
       "{ K:Timestamp S:1601-01-01T00:00:00Z K:RequestHandle U:0 K:ServiceResult U:0 "
       "K:AdditionalHeader { K:TypeId { K:Id U:18806 } K:Body {! }"},
      {"array open", CallOf(dcn), 3, "{ K:MonitoredItems [! }"},
      // A failure in the base part ends the derived writer too.
      {"in the Node part", CallOf(node), 3, "{ K:NodeId {! }"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto run = RunFake(c.call, c.failAt);
    EXPECT_EQ(run.trace, c.trace);
    EXPECT_EQ(run.result, c.failAt == 0 ? MX_OK : MX_E_FAIL);
    EXPECT_EQ(run.refs, 1);
  }
}
