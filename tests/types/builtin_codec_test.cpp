// Wire vectors of the built-in value classes: decode, re-encode, every truncated
// prefix, and allocation failures, all from one table.
#include <functional>
#include <map>

#include "builtin_support.h"
#include "os/mx_os_control.h"

using namespace builtin_test;
using dztest::Hex;
using dztest::ToHex;

namespace {

// encodeResult stays MX_OK and output stays empty when the decode failed.
struct Outcome {
  MxResult result = MX_OK;
  uint32_t end = 0;
  MxResult encodeResult = MX_OK;
  std::vector<uint8_t> output;
};

template <typename T>
Outcome Run(const uint8_t* data, uint32_t size) {
  Outcome o;
  T value;
  o.result = value.Decode(data, &o.end, size);
  if (MxSucceeded(o.result)) o.encodeResult = EncodeToVector(value, &o.output);
  return o;
}

using Runner = std::function<Outcome(const uint8_t*, uint32_t)>;

// Maps the type name in the table's first column to its runner; built once on first use.
const std::map<std::string, Runner>& Runners() {
  static const std::map<std::string, Runner> runners = {
      {"String", Run<OpcUaString>},
      {"ByteString", Run<OpcUaByteString>},
      {"LocalizedText", Run<OpcUaLocalizedText>},
      {"QualifiedName", Run<OpcUaQualifiedName>},
      {"StatusCode", Run<OpcUaStatusCode>},
      {"DiagnosticInfo", Run<OpcUaDiagnosticInfo>},
      {"NodeId", Run<OpcUaNodeId>},
      {"ExpandedNodeId", Run<OpcUaExpandedNodeId>},
      {"Variant", Run<OpcUaVariant>},
      {"DataValue", Run<OpcUaDataValue>},
      {"ExtensionObject", Run<OpcUaExtensionObject>},
      {"UInt32Array", Run<OpcUaUInt32Array>},
      {"Scalar64Array", Run<OpcUaScalar64Array>},
      {"StringArray", Run<OpcUaArray<OpcUaString>>},
      {"DataValueArray", Run<OpcUaArray<OpcUaDataValue>>},
      {"ExtensionObjectArray", Run<OpcUaArray<OpcUaExtensionObject>>},
      {"TypedStructure", Run<OpcUaTypedStructure>},
  };
  return runners;
}

struct Case {
  int line;
  std::string type;
  std::vector<uint8_t> input;
  bool ok;
  MxResult result;
  uint32_t end;
  std::vector<uint8_t> output;
};

// Columns: type, input hex, "ok" or the failing result word, end offset, and for good rows an
// optional expected output where a missing column or "=" means the first end bytes of the input;
// e.g. a 5-byte input with end 4 expects its first 4 bytes back.
std::vector<Case> LoadCases() {
  std::vector<Case> cases;
  for (const auto& row : dztest::LoadTable("builtin_vectors.txt")) {
    Case c;
    c.line = row.line;
    c.type = row[0];
    c.input = Hex(row[1]);
    c.ok = row[2] == "ok";
    c.result = c.ok ? MX_OK : MxResult::FromWord(static_cast<uint32_t>(dztest::Int(row[2])));
    c.end = static_cast<uint32_t>(dztest::Int(row[3]));
    if (c.ok) {
      std::string out = row.size() > 4 ? row[4] : "=";
      c.output = out == "=" ? std::vector<uint8_t>(c.input.begin(), c.input.begin() + c.end) : Hex(out);
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

class BuiltinVectors : public LeakCheck {};

TEST_F(BuiltinVectors, DecodeAndEncodeAgain) {
  for (const Case& c : LoadCases()) {
    SCOPED_TRACE("line " + std::to_string(c.line) + " " + c.type + " " + ToHex(c.input));
    auto runner = Runners().find(c.type);
    ASSERT_NE(runner, Runners().end());
    // An exact-size copy so that a read past the end is seen by the sanitizer.
    std::vector<uint8_t> input(c.input);
    Outcome o = runner->second(input.data(), static_cast<uint32_t>(input.size()));
    if (c.ok) {
      EXPECT_EQ(o.result, MX_OK);
      EXPECT_EQ(o.end, c.end);
      EXPECT_EQ(o.encodeResult, MX_OK);
      EXPECT_EQ(ToHex(o.output), ToHex(c.output));
    } else {
      // A failure must match the table's word and leave the offset where the table says.
      EXPECT_EQ(o.result.Word(), c.result.Word());
      EXPECT_EQ(o.end, c.end) << "offset after the failure";
    }
  }
}

// Every prefix of a good encoding fails cleanly: a negative result, no read past
// the prefix, nothing leaked.
TEST_F(BuiltinVectors, EveryTruncatedPrefixFails) {
  for (const Case& c : LoadCases()) {
    if (!c.ok) continue;
    const Runner& run = Runners().at(c.type);
    // Prefixes run from 0 to end - 1 bytes; the empty one is passed as null data with size 0.
    for (uint32_t n = 0; n < c.end; ++n) {
      SCOPED_TRACE("line " + std::to_string(c.line) + " prefix " + std::to_string(n));
      std::vector<uint8_t> prefix(c.input.begin(), c.input.begin() + n);
      int64_t live = MxOsControl::LiveBlocks();
      Outcome o = run(prefix.empty() ? nullptr : prefix.data(), n);
      // The run still happens under the sanitizer before this skip; only the result checks are
      // left out.
      if (c.type == "TypedStructure" && n >= 4) continue;  // the unknown body is never read
      EXPECT_TRUE(MxFailed(o.result));
      // The offset never passes the prefix length.
      EXPECT_LE(o.end, n);
      EXPECT_EQ(MxOsControl::LiveBlocks(), live);
    }
  }
}

// A decode whose n-th allocation fails reports out of memory and leaks nothing.
TEST_F(BuiltinVectors, AllocationFailuresReportNoMemory) {
  for (const Case& c : LoadCases()) {
    if (!c.ok) continue;
    const Runner& run = Runners().at(c.type);
    // An undisturbed run counts the allocations a decode needs; each k then fails exactly the
    // k-th, e.g. needed 3 runs k = 1, 2 and 3.
    uint64_t before = MxOsControl::AllocationCount();
    run(c.input.data(), static_cast<uint32_t>(c.input.size()));
    uint64_t needed = MxOsControl::AllocationCount() - before;
    for (uint64_t k = 1; k <= needed; ++k) {
      SCOPED_TRACE("line " + std::to_string(c.line) + " failing allocation " + std::to_string(k));
      int64_t live = MxOsControl::LiveBlocks();
      MxOsControl::FailAllocation(k);
      Outcome o = run(c.input.data(), static_cast<uint32_t>(c.input.size()));
      // Disarmed right after the run so nothing outside the decode meets the failure.
      MxOsControl::FailAllocation(0);
      EXPECT_EQ(o.result.Word(), kOpcUaNoMemory.Word());
      // Blocks live before and after the failed run must match: nothing leaked on the failure
      // path.
      EXPECT_EQ(MxOsControl::LiveBlocks(), live);
    }
  }
}

}  // namespace
