// The module's binary codecs against golden vectors made by node-opcua from the
// fixtures in data/golden/fixtures: every vector decodes, consumes exactly its bytes
// and re-encodes to the same bytes, unless data/golden/expected_differences.txt
// lists it with the reason why the module writes something else.
#include <gtest/gtest.h>

#include <bit>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "golden_vectors.h"
#include "module/base/mx_alloc.h"
#include "opcua/types/generated/opcua_structures.h"
#include "os/mx_os_control.h"
#include "required_tool.h"
#include "table.h"
#include "tests/support/opcua_type_probe.h"
#include "tests/support/result_print.h"

namespace fs = std::filesystem;
using dzgolden::GoldenVector;

namespace {

// Reads the whole file as bytes. A file that cannot be opened yields an empty string, so a missing
// file shows up as a content mismatch.
std::string Slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---- the committed vectors are node-opcua's ---------------------------------------

bool NodeAvailable() {
  // Both the node executable and the installed node-opcua-types package are required; either one
  // alone cannot run the script.
  const std::string nodeModules = std::string(DZ_SOURCE_DIR) + "/tools/node/node_modules/node-opcua-types";
  // A zero return from std::system means the shell ran node --version successfully.
  return std::system("node --version >/dev/null 2>&1") == 0 && fs::exists(nodeModules);
}

// Reruns the generator script on the fixtures into the build folder. The test then compares the
// set of file names and each file's content with the committed vectors.
TEST(GoldenVectors, CommittedVectorsAreWhatNodeOpcuaWrites) {
  if (!NodeAvailable()) {
    DZ_SKIP_MISSING_TOOL() << "node or tools/node/node_modules missing (scripts/setup.sh installs them); "
                    "the committed vectors are used unchecked";
  }
  const fs::path out = fs::path(DZ_BINARY_DIR) / "golden_regenerated";
  // The output folder is cleared first, so files left by an earlier run cannot count as freshly
  // generated.
  fs::remove_all(out);
  const std::string cmd = "node '" + dzgolden::ScriptPath() + "' '" + dzgolden::FixtureDir() + "' '" + out.string() +
                          "' >'" + (fs::path(DZ_BINARY_DIR) / "golden_regenerated.log").string() + "' 2>&1";
  // The script's output goes to a log file; only its exit status is checked here.
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "make_golden.js failed, see golden_regenerated.log in the build folder";

  // Comparing the two name sets reports added and missing vectors in one message.
  std::set<std::string> fresh, committed;
  for (const auto& e : fs::directory_iterator(out)) fresh.insert(e.path().filename().string());
  for (const auto& e : fs::directory_iterator(dzgolden::VectorDir())) committed.insert(e.path().filename().string());
  EXPECT_EQ(fresh, committed) << "regenerate the vectors: node tools/node/golden/make_golden.js "
                                 "tests/types/data/golden/fixtures tests/types/data/golden/vectors";
  for (const auto& name : fresh) {
    // Names found on one side only are already reported by the set comparison. They are skipped so
    // Slurp is not asked for a file that does not exist.
    if (committed.count(name) == 0) continue;
    EXPECT_EQ(Slurp(out / name), Slurp(fs::path(dzgolden::VectorDir()) / name)) << name << " differs";
  }
}

// The vectors stay independent of node-opcua's defaults only if every field is
// given: the script refuses incomplete or malformed fixtures, each with its place.
TEST(GoldenVectors, ScriptRefusesIncompleteFixtures) {
  if (!NodeAvailable())
    DZ_SKIP_MISSING_TOOL() << "node or tools/node/node_modules missing (scripts/setup.sh installs them)";
  // These paths are separate from the regeneration test's paths, so the two tests do not clear
  // each other's output.
  const fs::path out = fs::path(DZ_BINARY_DIR) / "golden_refused";
  const fs::path log = fs::path(DZ_BINARY_DIR) / "golden_refused.log";
  fs::remove_all(out);
  const std::string cmd = "node '" + dzgolden::ScriptPath() + "' '" + std::string(DZ_TEST_DATA) + "/golden/refused' '" +
                          out.string() + "' >'" + log.string() + "' 2>&1";
  // The refused fixtures must make the script exit with a nonzero status.
  EXPECT_NE(std::system(cmd.c_str()), 0);
  EXPECT_FALSE(fs::exists(out / "manifest.txt")) << "a refused run must not leave a manifest";
  const std::string messages = Slurp(log);
  // Each row names a case in row[0] and the text its refusal must print in row[1]. The text is
  // searched anywhere in the combined log.
  for (const auto& row : dztest::LoadTable("golden/refused_messages.txt")) {
    EXPECT_NE(messages.find(row[1]), std::string::npos) << row[0] << ": expected \"" << row[1] << "\" in\n" << messages;
  }
}

// A listed difference must still carry the same value: node-opcua decodes the
// module's bytes and, encoding them again, writes exactly its golden vector.
TEST(GoldenVectors, ListedDifferencesCarryTheSameValue) {
  if (!NodeAvailable())
    DZ_SKIP_MISSING_TOOL() << "node or tools/node/node_modules missing (scripts/setup.sh installs them)";
  // The module's encodings of the rewritten vectors go to one folder. node-opcua decodes and
  // re-encodes them into the other, and its output must equal the golden bytes.
  const fs::path in = fs::path(DZ_BINARY_DIR) / "golden_module_output";
  const fs::path out = fs::path(DZ_BINARY_DIR) / "golden_module_output_by_node";
  // Both folders are cleared, so only this run's files reach the script and the comparison.
  fs::remove_all(in);
  fs::remove_all(out);
  fs::create_directories(in);
  const auto differences = dzgolden::LoadExpectedDifferences();
  std::ofstream manifest(in / "manifest.txt");
  std::vector<const GoldenVector*> written;
  for (const auto& v : dzgolden::AllVectors()) {
    const auto listed = differences.find(v.name);
    // Only vectors listed as Rewritten are written. A Refused vector has no module encoding to
    // hand over.
    if (listed == differences.end() || listed->second.how != dzgolden::Difference::Rewritten) continue;
    dzgolden::RoundTrip r = dzgolden::DecodeAndEncode(v, v.bytes);
    // A vector whose type has no class is skipped here; DecodesAndReencodesTheSameBytes reports
    // it.
    if (!r.exists) continue;
    ASSERT_TRUE(MxSucceeded(r.decodeResult)) << v.name << ": the module must at least read node-opcua's form";
    ASSERT_TRUE(MxSucceeded(r.encodeResult)) << v.name;
    // v.kind is turned into a word by its numeric value, and that word goes into the manifest
    // line.
    static const char* kKinds[] = {"structure", "envelope", "extensionobject", "variant", "datavalue"};
    manifest << v.name << " | " << kKinds[static_cast<int>(v.kind)] << " | " << v.type << "\n";
    // Each vector's module encoding goes into its own hex file named after the vector.
    std::ofstream(in / (v.name + ".hex")) << dztest::ToHex(r.encoded) << "\n";
    written.push_back(&v);
  }
  // The manifest is closed, which flushes it, before the script reads the folder.
  manifest.close();
  // With no Rewritten entry in the table there is nothing for node-opcua to read, so the test is
  // skipped rather than passing vacuously.
  if (written.empty()) {
    GTEST_SKIP() << "no listed difference to check";
  }
  const std::string cmd = "node '" + dzgolden::ScriptPath() + "' --reencode '" + in.string() + "' '" + out.string() +
                          "' >'" + (fs::path(DZ_BINARY_DIR) / "golden_module_output.log").string() + "' 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "node-opcua cannot read the module's bytes, see golden_module_output.log";
  for (const GoldenVector* v : written) {
    // Hex turns the script's hex text back into bytes for comparison with the golden vector.
    EXPECT_EQ(dztest::Hex(Slurp(out / (v->name + ".hex"))), v->bytes)
        << v->name << ": node-opcua reads another value from the module's bytes";
  }
}

// Naming the generated table also makes sure this program links it (and not an
// empty stand-in): otherwise every structure vector would find no class.
TEST(GoldenVectors, StructureFactoryIsFilled) { EXPECT_GT(g_OpcUaFactoryTableSize, 300u); }

// Keeps the differences table consistent: every entry must name an existing vector and carry a
// non-empty reason.
TEST(GoldenVectors, ExpectedDifferencesNameExistingVectors) {
  std::set<std::string> names;
  for (const auto& v : dzgolden::AllVectors()) names.insert(v.name);
  for (const auto& [name, difference] : dzgolden::LoadExpectedDifferences()) {
    EXPECT_TRUE(names.count(name)) << "expected_differences.txt names no vector: " << name;
    EXPECT_FALSE(difference.reason.empty()) << name << ": a difference needs its reason";
  }
}

// ---- decode, re-encode, compare -------------------------------------------------------

class GoldenRoundTrip : public ::testing::TestWithParam<GoldenVector> {};

// For each vector: decode, measure, encode and compare. A vector listed in the differences table
// is checked against its listed kind instead.
TEST_P(GoldenRoundTrip, DecodesAndReencodesTheSameBytes) {
  const GoldenVector& v = GetParam();
  const auto differences = dzgolden::LoadExpectedDifferences();
  const auto listed = differences.find(v.name);
  // The block count is taken before DecodeAndEncode. The decoded value is gone by the time it
  // returns, so any change in the count is a leak.
  const int64_t blocksBefore = MxOsControl::LiveBlocks();

  dzgolden::RoundTrip r = dzgolden::DecodeAndEncode(v, v.bytes);
  ASSERT_TRUE(r.exists) << "the factory has no class for encoding id " << v.encodingId << " (" << v.type << ")";
  EXPECT_EQ(MxOsControl::LiveBlocks(), blocksBefore) << "decoding and destroying " << v.name << " leaks";

  if (listed != differences.end()) {
    const dzgolden::Difference& d = listed->second;
    // A listed vector that now reproduces its bytes fails the test, so a stale entry in the table
    // cannot hide behind a pass.
    EXPECT_FALSE(r.Reproduced(v.bytes)) << v.name << " is listed as an expected difference (" << d.reason
                                        << ") but now matches node-opcua: remove it from the table";
    if (d.how == dzgolden::Difference::Refused) {
      EXPECT_TRUE(MxFailed(r.decodeResult)) << v.name << " is listed as refused but decodes";
    } else {
      EXPECT_TRUE(MxSucceeded(r.decodeResult)) << v.name << " is listed as rewritten but does not decode";
      // A Rewritten vector must still be read to its end, and its measured size must equal what
      // was written, even though the bytes differ from node-opcua's.
      EXPECT_EQ(r.consumed, v.bytes.size());
      EXPECT_EQ(r.measured, r.encoded.size());
    }
    std::cout << "[ expected difference ] " << v.name << ": " << d.reason << "\n";
    // Returning here skips the byte comparison that the listed difference excuses.
    return;
  }
  // On failure the message gives the result word in hex and the offset the decoder reached, which
  // points at the failing field.
  ASSERT_TRUE(MxSucceeded(r.decodeResult)) << std::hex << "decode failed with 0x" << r.decodeResult.Word() << std::dec
                               << " at offset " << r.consumed << " of " << v.bytes.size();
  EXPECT_EQ(r.consumed, v.bytes.size()) << "decode did not consume exactly the vector";
  ASSERT_TRUE(MxSucceeded(r.measureResult)) << std::hex << "measuring pass failed with 0x" << r.measureResult.Word();
  // Checking the measured size separately from the written bytes catches a measuring pass that
  // disagrees with a correct writer.
  EXPECT_EQ(r.measured, v.bytes.size()) << "measuring pass disagrees with node-opcua's size";
  ASSERT_TRUE(MxSucceeded(r.encodeResult)) << std::hex << "encode failed with 0x" << r.encodeResult.Word();
  EXPECT_EQ(dztest::ToHex(r.encoded), dztest::ToHex(v.bytes));
}

// A body of an unknown type is kept as raw bytes and written back unchanged, which
// would reproduce the vector without any structure codec: the body must have been
// made by the factory as the class of the vector's encoding id.
TEST(GoldenVectors, BodiesAreMadeAsTheirStructureClass) {
  // Only these two kinds carry a structure body; the other kinds are skipped.
  for (const auto& v : dzgolden::AllVectors()) {
    if (v.kind != dzgolden::Kind::ExtensionObject && v.kind != dzgolden::Kind::Envelope) continue;
    SCOPED_TRACE(v.name);
    dzgolden::Value value(v);
    uint32_t offset = 0;
    ASSERT_TRUE(MxSucceeded(value.Decode(v.bytes.data(), &offset, static_cast<uint32_t>(v.bytes.size()))));
    const OpcUaExtensionObject* body =
        v.kind == dzgolden::Kind::Envelope ? value.Envelope()->Body() : value.Extension()->Body();
    ASSERT_NE(body, nullptr) << "encoding id " << v.encodingId << " (" << v.type << ") made no body";
    // The body's own encoding id must equal the vector's id, so the factory chose the class by
    // that id.
    EXPECT_EQ(body->GetBinaryEncodingId(), v.encodingId);
    if (v.kind == dzgolden::Kind::ExtensionObject) {
      // A null RawBody shows the body was not kept as undecoded bytes.
      EXPECT_EQ(value.Extension()->RawBody(), nullptr);
    }
  }
}

// The size bound holds in both passes: one byte less than the encoding needs fails
// with "data invalid" and writes nothing beyond the buffer (the sanitizers watch).
TEST_P(GoldenRoundTrip, EncodeRefusesABufferOneByteShort) {
  const GoldenVector& v = GetParam();
  const auto differences = dzgolden::LoadExpectedDifferences();
  const auto listed = differences.find(v.name);
  // A vector the module refuses cannot be decoded to get a size, so it is skipped.
  if (listed != differences.end() && listed->second.how == dzgolden::Difference::Refused) {
    GTEST_SKIP() << "the module refuses this vector by design";
  }
  dzgolden::Value value(v);
  ASSERT_TRUE(value.Exists()) << "the factory has no class for " << v.type;
  uint32_t offset = 0;
  ASSERT_TRUE(MxSucceeded(value.Decode(v.bytes.data(), &offset, static_cast<uint32_t>(v.bytes.size()))));
  uint32_t n = 0;
  ASSERT_TRUE(MxSucceeded(value.Encode(nullptr, &n, kOpcUaMeasureUnbounded)));
  // n must be above 0; otherwise n - 1 would wrap around to the largest uint32_t.
  ASSERT_GT(n, 0u);

  offset = 0;
  // In the measuring pass a limit one byte below the needed size must give kOpcUaBadData.
  EXPECT_EQ(value.Encode(nullptr, &offset, n - 1), kOpcUaBadData) << "measuring pass";
  EXPECT_LE(offset, n - 1);
  // The buffer holds exactly n - 1 bytes, so a write past the limit is an out-of-bounds write that
  // the sanitizers report.
  std::vector<uint8_t> shortBuffer(n - 1);
  offset = 0;
  EXPECT_EQ(value.Encode(shortBuffer.data(), &offset, n - 1), kOpcUaBadData) << "writing pass";
  // Even on failure the offset may not pass the limit.
  EXPECT_LE(offset, n - 1);
}

// Both round-trip tests run once per vector, each named after its vector.
INSTANTIATE_TEST_SUITE_P(NodeOpcua, GoldenRoundTrip, ::testing::ValuesIn(dzgolden::AllVectors()), dzgolden::VectorNamer());

// ---- what the decoder made of the bytes -------------------------------------------------
// A decoder and an encoder that share a mistake (two fields of equal width swapped,
// a value read with the wrong sign) still reproduce the bytes; these read back
// values that the fixtures set.

TEST(GoldenContent, VariantMatrixKeepsItsDimensions) {
  // A round trip only checks bytes. This test reads the dimensions and elements the decoder
  // produced.
  const GoldenVector& v = dzgolden::FindVector("Variant_Int32_matrix_2x3");
  OpcUaVariant value;
  uint32_t offset = 0;
  ASSERT_EQ(value.Decode(v.bytes.data(), &offset, static_cast<uint32_t>(v.bytes.size())), MX_OK);
  EXPECT_EQ(value.Type(), kOpcUaTypeInt32);
  EXPECT_TRUE(value.IsArray());
  EXPECT_TRUE(value.HasDimensions());
  EXPECT_EQ(OpcUaTypeProbe::ArrayLength(value), 6);
  ASSERT_EQ(value.DimensionCount(), 2);
  ASSERT_EQ(value.Dimensions().Length(), 2);
  EXPECT_EQ(*static_cast<const uint32_t*>(value.Dimensions().At(0)), 2u);
  EXPECT_EQ(*static_cast<const uint32_t*>(value.Dimensions().At(1)), 3u);
  // The elements stay in the input: the length, then 1..6.
  ASSERT_EQ(value.RawValue(), v.bytes.data() + 1);
  ASSERT_EQ(value.RawValueLength(), 4u + 6 * 4);
  for (int32_t i = 0; i < 6; ++i) {
    int32_t e;
    // memcpy reads each Int32 without assuming the input is aligned.
    std::memcpy(&e, value.RawValue() + 4 + 4 * i, 4);
    EXPECT_EQ(e, i + 1);
  }
}

// A scalar to check: the vector to decode, its expected type, the expected value bits and how many
// bytes the type is wide.
struct ScalarCase {
  const char* vector;
  uint8_t type;
  uint64_t bits;  // the value field's first 8 bytes, little-endian
  // Only this many low bytes of the scalar are compared, e.g. 1 for Boolean and 8 for Double.
  uint32_t width;
};

TEST(GoldenContent, VariantScalarsHoldTheFixtureValues) {
  // Most values are the sign bit or all ones of their type, so a value read with the wrong sign or
  // width shows up.
  const ScalarCase cases[] = {
      {"Variant_Boolean_scalar", kOpcUaTypeBoolean, 1, 1},
      {"Variant_SByte_scalar", kOpcUaTypeSByte, 0x80, 1},
      {"Variant_Byte_scalar", kOpcUaTypeByte, 0xFF, 1},
      {"Variant_Int16_scalar", kOpcUaTypeInt16, 0x8000, 2},
      {"Variant_UInt16_scalar", kOpcUaTypeUInt16, 0xFFFF, 2},
      {"Variant_Int32_scalar", kOpcUaTypeInt32, 0x80000000u, 4},
      {"Variant_UInt32_scalar", kOpcUaTypeUInt32, 0xFFFFFFFFu, 4},
      {"Variant_Int64_scalar", kOpcUaTypeInt64, 0x8000000000000000ull, 8},
      {"Variant_UInt64_scalar", kOpcUaTypeUInt64, 0xFFFFFFFFFFFFFFFFull, 8},
      {"Variant_Float_scalar", kOpcUaTypeFloat, 0x40600000u, 4},             // 3.5f
      {"Variant_Double_scalar", kOpcUaTypeDouble, 0x7FF8000000000000ull, 8},  // NaN
      {"Variant_DateTime_scalar", kOpcUaTypeDateTime, 133485408001234567ull, 8},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vector);
    const GoldenVector& v = dzgolden::FindVector(c.vector);
    OpcUaVariant value;
    uint32_t offset = 0;
    ASSERT_EQ(value.Decode(v.bytes.data(), &offset, static_cast<uint32_t>(v.bytes.size())), MX_OK);
    EXPECT_EQ(value.Type(), c.type);
    EXPECT_FALSE(value.IsArray());
    uint64_t bits = 0;
    // Scalar<uint64_t> returns 8 bytes whatever the type. Only c.width of them are copied into the
    // zeroed bits, so bytes beyond the type's width do not take part in the comparison.
    const uint64_t held = value.Scalar<uint64_t>();
    std::memcpy(&bits, &held, c.width);
    EXPECT_EQ(bits, c.bits);
  }
}

TEST(GoldenContent, VariantObjectsHoldTheFixtureValues) {
  {
    const GoldenVector& v = dzgolden::FindVector("Variant_String_scalar");
    OpcUaVariant value;
    uint32_t offset = 0;
    ASSERT_EQ(value.Decode(v.bytes.data(), &offset, static_cast<uint32_t>(v.bytes.size())), MX_OK);
    ASSERT_EQ(value.Type(), kOpcUaTypeString);
    // Object() holds the object of the class that Type() names, which is why the cast follows the
    // type check.
    const auto* s = static_cast<const OpcUaString*>(value.Object());
    ASSERT_NE(s, nullptr);
    // The text contains non-ASCII characters and is compared byte for byte as UTF-8.
    EXPECT_EQ(std::string(s->Data(), s->Size()), "Grüße ✓");
  }
  {
    const GoldenVector& v = dzgolden::FindVector("Variant_LocalizedText_scalar");
    OpcUaVariant value;
    uint32_t offset = 0;
    ASSERT_EQ(value.Decode(v.bytes.data(), &offset, static_cast<uint32_t>(v.bytes.size())), MX_OK);
    ASSERT_EQ(value.Type(), kOpcUaTypeLocalizedText);
    const auto* t = static_cast<const OpcUaLocalizedText*>(value.Object());
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->mask, 0x03);
    EXPECT_EQ(std::string(t->Data(), t->Size()), "Hallo");
    EXPECT_EQ(std::string(t->locale.Data(), t->locale.Size()), "de-DE");
  }
  {
    const GoldenVector& v = dzgolden::FindVector("Variant_ExpandedNodeId_scalar");
    OpcUaVariant value;
    uint32_t offset = 0;
    ASSERT_EQ(value.Decode(v.bytes.data(), &offset, static_cast<uint32_t>(v.bytes.size())), MX_OK);
    ASSERT_EQ(value.Type(), kOpcUaTypeExpandedNodeId);
    // This ExpandedNodeId sets both optional parts, namespace URI and server index, so both flags
    // and both values are checked.
    const auto* e = static_cast<const OpcUaExpandedNodeId*>(value.Object());
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->nodeId.NamespaceIndex(), 2);
    EXPECT_EQ(e->nodeId.Numeric(), 7u);
    EXPECT_TRUE(e->hasNamespaceUri);
    EXPECT_EQ(std::string(e->namespaceUri.Data(), e->namespaceUri.Size()), "urn:x");
    EXPECT_TRUE(e->hasServerIndex);
    EXPECT_EQ(e->serverIndex, 2u);
  }
}

TEST(GoldenContent, VariantExtensionObjectGetsItsStructure) {
  const GoldenVector& v = dzgolden::FindVector("Variant_ExtensionObject_scalar");
  OpcUaVariant value;
  uint32_t offset = 0;
  ASSERT_EQ(value.Decode(v.bytes.data(), &offset, static_cast<uint32_t>(v.bytes.size())), MX_OK);
  ASSERT_EQ(value.Type(), kOpcUaTypeExtensionObject);
  const auto* holder = static_cast<const OpcUaExtensionObject*>(value.Object());
  ASSERT_NE(holder, nullptr);
  ASSERT_NE(holder->Body(), nullptr);
  // The id check comes before the cast, so the cast never treats another class as Range.
  ASSERT_EQ(holder->Body()->GetBinaryEncodingId(), Range::kBinaryEncodingId);
  EXPECT_EQ(static_cast<const Range*>(holder->Body())->Low, -1.5);
  EXPECT_EQ(static_cast<const Range*>(holder->Body())->High, 99.5);
}

TEST(GoldenContent, DataValueWithEveryMaskBit) {
  // Every mask bit is set, so every field is present at once.
  const GoldenVector& v = dzgolden::FindVector("DataValue_mask_3F_all");
  OpcUaDataValue value;
  uint32_t offset = 0;
  ASSERT_EQ(value.Decode(v.bytes.data(), &offset, static_cast<uint32_t>(v.bytes.size())), MX_OK);
  EXPECT_EQ(value.mask, 0x3F);
  EXPECT_EQ(value.value.Type(), kOpcUaTypeDouble);
  // The value is a two-element Double array.
  EXPECT_EQ(OpcUaTypeProbe::ArrayLength(value.value), 2);
  EXPECT_EQ(value.status.value, 1083310080u);
  EXPECT_EQ(value.sourceTimestamp, 133485408001234567ll);
  EXPECT_EQ(value.sourcePicoseconds, 2222);
  EXPECT_EQ(value.serverTimestamp, 133485408109876543ll);
  EXPECT_EQ(value.serverPicoseconds, 3333);
}

// Each single-bit vector carries only its own field: a decoder that reads the
// fields in another order or for the wrong bit lands on the wrong value here.
TEST(GoldenContent, DataValueSingleBits) {
  // Zero stands for a field whose bit is clear; the decoder must leave that field at zero.
  struct Case {
    const char* vector;
    uint8_t mask;
    int64_t sourceTs, serverTs;
    uint16_t sourcePs, serverPs;
  };
  // 0x28 combines the server timestamp and server picoseconds bits. It checks that the picoseconds
  // are read after the timestamp.
  const Case cases[] = {
      {"DataValue_mask_04_source_ts", 0x04, 133485408001234567ll, 0, 0, 0},
      {"DataValue_mask_08_server_ts", 0x08, 0, 133485408109876543ll, 0, 0},
      {"DataValue_mask_10_source_ps", 0x10, 0, 0, 1234, 0},
      {"DataValue_mask_20_server_ps", 0x20, 0, 0, 0, 9999},
      {"DataValue_mask_28_server_ts_ps", 0x28, 0, 133485408109876543ll, 0, 4321},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.vector);
    const GoldenVector& v = dzgolden::FindVector(c.vector);
    OpcUaDataValue value;
    uint32_t offset = 0;
    ASSERT_EQ(value.Decode(v.bytes.data(), &offset, static_cast<uint32_t>(v.bytes.size())), MX_OK);
    EXPECT_EQ(value.mask, c.mask);
    EXPECT_EQ(value.sourceTimestamp, c.sourceTs);
    EXPECT_EQ(value.serverTimestamp, c.serverTs);
    EXPECT_EQ(value.sourcePicoseconds, c.sourcePs);
    EXPECT_EQ(value.serverPicoseconds, c.serverPs);
  }
}

// A null String prints as "<null>", so an expected empty text cannot match a null one.
std::string Text(const OpcUaString& s) { return s.IsNull() ? std::string("<null>") : std::string(s.Data(), s.Size()); }

// Decodes a service message vector through the envelope; the body comes from the
// factory, so its class is found by the encoding id on the wire.
template <typename T>
const T* DecodeEnvelope(const GoldenVector& v, OpcUaTypedStructure* envelope) {
  // Returns null if decoding fails or the body has another class. The result comes from
  // envelope->Body(), so callers keep envelope alive while they use it.
  uint32_t offset = 0;
  if (MxFailed(envelope->Decode(v.bytes.data(), &offset, static_cast<uint32_t>(v.bytes.size())))) return nullptr;
  // Checking the encoding id before the static_cast keeps a body of another class from being cast
  // to T.
  if (envelope->GetBinaryEncodingId() != T::kBinaryEncodingId) return nullptr;
  return static_cast<const T*>(envelope->Body());
}

// SymbolicId, NamespaceUri, Locale and LocalizedText are four Int32 indexes in a
// row: only their values show that they are read in the standard's order.
TEST(GoldenContent, ServiceDiagnosticsInTheirOrder) {
  const GoldenVector& v = dzgolden::FindVector("ResponseHeader_diagnostics");
  ResponseHeader h;
  uint32_t offset = 0;
  ASSERT_EQ(h.Decode(v.bytes.data(), &offset, static_cast<uint32_t>(v.bytes.size())), MX_OK);
  // All seven mask bits are set, and the four Int32 indexes hold 1 to 4, so a swap between any two
  // of them changes a value.
  const OpcUaDiagnosticInfo& d = h.ServiceDiagnostics;
  EXPECT_EQ(d.mask, 0x7F);
  EXPECT_EQ(d.symbolicId, 1);
  EXPECT_EQ(d.namespaceUri, 2);
  EXPECT_EQ(d.locale, 3);
  EXPECT_EQ(d.localizedText, 4);
  EXPECT_EQ(Text(d.additionalInfo), "more");
  EXPECT_EQ(d.innerStatusCode, 2150891520u);
  // The inner diagnostic has only its symbolic id set. It checks that the nested record is read
  // with its own mask.
  ASSERT_NE(OpcUaTypeProbe::Inner(d), nullptr);
  EXPECT_EQ(OpcUaTypeProbe::Inner(d)->mask, OpcUaDiagnosticInfo::kSymbolicId);
  EXPECT_EQ(OpcUaTypeProbe::Inner(d)->symbolicId, 5);
  ASSERT_EQ(h.StringTable.Count(), 5);
  EXPECT_EQ(Text(*h.StringTable.At(4)), "Sym2");
  // ServiceResult is read after the diagnostics, so its value also shows where the diagnostics
  // ended.
  EXPECT_EQ(h.ServiceResult.value, 2148663296u);
}

// These are the values GoldenBuild.ReadRequest sets, read back from the golden vector.
TEST(GoldenContent, ReadRequestFields) {
  OpcUaTypedStructure envelope;
  const auto* r = DecodeEnvelope<ReadRequest>(dzgolden::FindVector("ReadRequest"), &envelope);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->RequestHeader.AuthenticationToken.Kind(), kOpcUaIdGuid);
  EXPECT_EQ(r->RequestHeader.AuthenticationToken.NamespaceIndex(), 1);
  EXPECT_EQ(r->RequestHeader.Timestamp, 133485408001234567ll);
  EXPECT_EQ(r->RequestHeader.RequestHandle, 0x1000u);
  EXPECT_EQ(r->RequestHeader.TimeoutHint, 10000u);
  EXPECT_EQ(r->MaxAge, 500.0);
  EXPECT_EQ(r->TimestampsToReturn, 2);
  ASSERT_EQ(r->NodesToRead.Count(), 4);
  const ReadValueId* n = r->NodesToRead.At(1);
  EXPECT_EQ(n->NodeId.Kind(), kOpcUaIdString);
  EXPECT_EQ(n->NodeId.NamespaceIndex(), 3);
  EXPECT_EQ(Text(n->NodeId.StringId()), "Line1.Motor.Speed");
  EXPECT_EQ(n->AttributeId, 13u);
  EXPECT_EQ(Text(n->IndexRange), "1:3");
  EXPECT_EQ(Text(r->NodesToRead.At(2)->DataEncoding), "Default Binary");
  // Namespace 300 does not fit a byte, so this NodeId uses a form with a 16-bit namespace.
  EXPECT_EQ(r->NodesToRead.At(3)->NodeId.NamespaceIndex(), 300);
}

TEST(GoldenContent, EndpointsAndSessionFields) {
  {
    OpcUaTypedStructure envelope;
    // The second endpoint sets its optional strings and arrays, so the checks below read it
    // instead of the first.
    const auto* r = DecodeEnvelope<GetEndpointsResponse>(dzgolden::FindVector("GetEndpointsResponse"), &envelope);
    ASSERT_NE(r, nullptr);
    ASSERT_EQ(r->Endpoints.Count(), 2);
    const EndpointDescription* e = r->Endpoints.At(1);
    EXPECT_EQ(Text(e->EndpointUrl), "opc.tcp://localhost:4840/UA");
    EXPECT_EQ(e->SecurityMode, 3);
    EXPECT_EQ(Text(e->SecurityPolicyUri), "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
    EXPECT_EQ(e->SecurityLevel, 100);
    EXPECT_EQ(e->ServerCertificate.Length(), 9 + 40 + 5);
    EXPECT_EQ(Text(e->Server.ApplicationUri), "urn:peer:server");
    EXPECT_EQ(Text(e->Server.GatewayServerUri), "opc.tcp://gw:4841");
    ASSERT_EQ(e->Server.DiscoveryUrls.Count(), 2);
    ASSERT_EQ(e->UserIdentityTokens.Count(), 3);
    EXPECT_EQ(e->UserIdentityTokens.At(1)->TokenType, 1);
    EXPECT_EQ(Text(e->UserIdentityTokens.At(1)->PolicyId), "username_basic256");
    EXPECT_EQ(e->UserIdentityTokens.At(2)->TokenType, 3);
    EXPECT_EQ(Text(e->UserIdentityTokens.At(2)->IssuerEndpointUrl), "https://auth.example/token");
  }
  {
    OpcUaTypedStructure envelope;
    const auto* r = DecodeEnvelope<CreateSessionResponse>(dzgolden::FindVector("CreateSessionResponse"), &envelope);
    ASSERT_NE(r, nullptr);
    // Identifier 70000 needs more than 16 bits and so the full numeric form.
    EXPECT_EQ(r->SessionId.NamespaceIndex(), 1);
    EXPECT_EQ(r->SessionId.Numeric(), 70000u);
    EXPECT_EQ(r->AuthenticationToken.Kind(), kOpcUaIdByteString);
    EXPECT_EQ(r->AuthenticationToken.ByteStringId().Length(), 4);
    EXPECT_EQ(r->RevisedSessionTimeout, 600000.0);
    EXPECT_EQ(r->ServerNonce.Length(), 32);
    EXPECT_EQ(r->MaxRequestMessageSize, 4194304u);
    EXPECT_EQ(Text(r->ServerSignature.Algorithm), "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256");
  }
}

TEST(GoldenContent, MonitoredItemFilterIsADataChangeFilter) {
  OpcUaTypedStructure envelope;
  const auto* r = DecodeEnvelope<CreateMonitoredItemsRequest>(dzgolden::FindVector("CreateMonitoredItemsRequest_DataChangeFilter"),
                                                              &envelope);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->SubscriptionId, 987654321u);
  ASSERT_EQ(r->ItemsToCreate.Count(), 2);
  const MonitoringParameters& p = r->ItemsToCreate.At(0)->RequestedParameters;
  EXPECT_EQ(p.ClientHandle, 0x101u);
  EXPECT_EQ(p.SamplingInterval, 100.0);
  EXPECT_EQ(p.QueueSize, 5u);
  EXPECT_EQ(p.DiscardOldest, 1);
  // A filter is present; the checks after it read its class and its fields.
  ASSERT_TRUE(p.Filter);
  ASSERT_EQ(p.Filter->GetBinaryEncodingId(), DataChangeFilter::kBinaryEncodingId);
  const auto* f = static_cast<const DataChangeFilter*>(p.Filter.Get());
  EXPECT_EQ(f->Trigger, 2);
  EXPECT_EQ(f->DeadbandType, 1u);
  EXPECT_EQ(f->DeadbandValue, 0.25);
  // An absent filter decodes to an empty body, which reads as false.
  EXPECT_FALSE(r->ItemsToCreate.At(1)->RequestedParameters.Filter) << "a null filter decodes as no body";
  EXPECT_EQ(r->ItemsToCreate.At(1)->RequestedParameters.SamplingInterval, -1.0);
}

TEST(GoldenContent, UserNameTokenOfActivateSession) {
  OpcUaTypedStructure envelope;
  const auto* r = DecodeEnvelope<ActivateSessionRequest>(dzgolden::FindVector("ActivateSessionRequest_UserName"), &envelope);
  ASSERT_NE(r, nullptr);
  ASSERT_TRUE(r->UserIdentityToken);
  ASSERT_EQ(r->UserIdentityToken->GetBinaryEncodingId(), UserNameIdentityToken::kBinaryEncodingId);
  const auto* t = static_cast<const UserNameIdentityToken*>(r->UserIdentityToken.Get());
  EXPECT_EQ(Text(t->PolicyId), "username_basic256");
  EXPECT_EQ(Text(t->UserName), "operator");
  // These are the 40 password bytes that GoldenBuild.ActivateSessionWithAUserNameToken assembles.
  EXPECT_EQ(t->Password.Length(), 4 + 32 + 4);
  EXPECT_EQ(Text(t->EncryptionAlgorithm), "http://www.w3.org/2001/04/xmlenc#rsa-oaep");
  EXPECT_EQ(Text(r->UserTokenSignature.Algorithm), "http://www.w3.org/2000/09/xmldsig#rsa-sha1");
}

TEST(GoldenContent, PublishResponseCarriesTheDataChanges) {
  OpcUaTypedStructure envelope;
  const auto* r = DecodeEnvelope<PublishResponse>(dzgolden::FindVector("PublishResponse_DataChange"), &envelope);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->SubscriptionId, 987654321u);
  ASSERT_EQ(r->AvailableSequenceNumbers.Length(), 2);
  EXPECT_EQ(*r->AvailableSequenceNumbers.At(1), 4u);
  EXPECT_EQ(r->MoreNotifications, 1);
  EXPECT_EQ(r->NotificationMessage.SequenceNumber, 4u);
  ASSERT_EQ(r->NotificationMessage.NotificationData.Count(), 1);
  // The notification body sits inside the ExtensionObject held by NotificationData.
  const OpcUaExtensionObject* data = r->NotificationMessage.NotificationData.At(0)->Body();
  ASSERT_NE(data, nullptr);
  ASSERT_EQ(data->GetBinaryEncodingId(), DataChangeNotification::kBinaryEncodingId);
  // The cast happens only after the encoding id has matched.
  const auto* dcn = static_cast<const DataChangeNotification*>(data);
  ASSERT_EQ(dcn->MonitoredItems.Count(), 3);
  EXPECT_EQ(dcn->MonitoredItems.At(0)->ClientHandle, 0x101u);
  EXPECT_EQ(dcn->MonitoredItems.At(0)->Value.value.Scalar<double>(), 21.5);
  // Only the length of the second item's array is checked here; its elements are compared through
  // the round trip.
  EXPECT_EQ(OpcUaTypeProbe::ArrayLength(dcn->MonitoredItems.At(1)->Value.value), 4);
  EXPECT_EQ(dcn->MonitoredItems.At(2)->Value.mask, OpcUaDataValue::kStatusCode);
  EXPECT_EQ(dcn->MonitoredItems.At(2)->Value.status.value, 2150891520u);
  ASSERT_EQ(r->Results.Count(), 2);
  EXPECT_EQ(r->Results.At(1)->value, 2155544576u);
}

TEST(GoldenContent, PubSubConfigurationFileBody) {
  const GoldenVector& v = dzgolden::FindVector("UABinaryFile_PubSubConfiguration");
  UABinaryFileDataType file;
  uint32_t offset = 0;
  ASSERT_EQ(file.Decode(v.bytes.data(), &offset, static_cast<uint32_t>(v.bytes.size())), MX_OK);
  ASSERT_EQ(file.Namespaces.Count(), 2);
  EXPECT_EQ(Text(*file.Namespaces.At(1)), "urn:morlane:pubsub");
  ASSERT_EQ(file.StructureDataTypes.Count(), 1);
  EXPECT_EQ(file.StructureDataTypes.At(0)->StructureDefinition.Fields.Count(), 2);
  EXPECT_EQ(Text(file.SchemaLocation), "urn:morlane:pubsub:config");
  // The file body is a Variant that must hold an ExtensionObject, whose body is then the PubSub
  // configuration.
  ASSERT_EQ(file.Body.Type(), kOpcUaTypeExtensionObject);
  const auto* holder = static_cast<const OpcUaExtensionObject*>(file.Body.Object());
  ASSERT_NE(holder, nullptr);
  ASSERT_NE(holder->Body(), nullptr);
  ASSERT_EQ(holder->Body()->GetBinaryEncodingId(), PubSubConfigurationDataType::kBinaryEncodingId);
  const auto* config = static_cast<const PubSubConfigurationDataType*>(holder->Body());
  EXPECT_EQ(config->Enabled, 1);
  ASSERT_EQ(config->PublishedDataSets.Count(), 2);
  EXPECT_EQ(config->PublishedDataSets.At(0)->DataSetMetaData.Fields.Count(), 3);
  EXPECT_EQ(config->PublishedDataSets.At(0)->DataSetMetaData.ConfigurationVersion.MajorVersion, 3000000001u);
  ASSERT_EQ(config->Connections.Count(), 2);

  // The first connection has an address, its transport settings, a writer group and a reader
  // group.
  const PubSubConnectionDataType* udp = config->Connections.At(0);
  EXPECT_EQ(Text(udp->Name), "UDP Connection");
  ASSERT_TRUE(udp->Address);
  ASSERT_EQ(udp->Address->GetBinaryEncodingId(), NetworkAddressUrlDataType::kBinaryEncodingId);
  EXPECT_EQ(Text(static_cast<const NetworkAddressUrlDataType*>(udp->Address.Get())->Url), "opc.udp://239.0.0.1:4840");
  ASSERT_TRUE(udp->TransportSettings);
  EXPECT_EQ(udp->TransportSettings->GetBinaryEncodingId(), DatagramConnectionTransportDataType::kBinaryEncodingId);
  ASSERT_EQ(udp->WriterGroups.Count(), 1);
  const WriterGroupDataType* wg = udp->WriterGroups.At(0);
  EXPECT_EQ(wg->WriterGroupId, 100);
  EXPECT_EQ(wg->MaxNetworkMessageSize, 1472u);
  ASSERT_TRUE(wg->MessageSettings);
  ASSERT_EQ(wg->MessageSettings->GetBinaryEncodingId(), UadpWriterGroupMessageDataType::kBinaryEncodingId);
  const auto* uadp = static_cast<const UadpWriterGroupMessageDataType*>(wg->MessageSettings.Get());
  EXPECT_EQ(uadp->GroupVersion, 123456u);
  EXPECT_EQ(uadp->NetworkMessageContentMask.value, 0x3FFu);
  ASSERT_EQ(uadp->PublishingOffset.Length(), 2);
  // bit_cast reads the stored 8-byte element as a Double without going through a pointer cast.
  EXPECT_EQ(std::bit_cast<double>(*uadp->PublishingOffset.At(1)), 5.0);
  ASSERT_EQ(udp->ReaderGroups.Count(), 1);
  const DataSetReaderDataType* reader = udp->ReaderGroups.At(0)->DataSetReaders.At(0);
  ASSERT_TRUE(reader->SubscribedDataSet);
  ASSERT_EQ(reader->SubscribedDataSet->GetBinaryEncodingId(), TargetVariablesDataType::kBinaryEncodingId);
  EXPECT_EQ(static_cast<const TargetVariablesDataType*>(reader->SubscribedDataSet.Get())->TargetVariables.Count(), 2);

  // The second connection is disabled and reaches its DataSetWriter's broker transport settings
  // through a writer group.
  const PubSubConnectionDataType* mqtt = config->Connections.At(1);
  EXPECT_EQ(Text(mqtt->Name), "MQTT Connection");
  EXPECT_EQ(mqtt->Enabled, 0);
  ASSERT_TRUE(mqtt->TransportSettings);
  EXPECT_EQ(mqtt->TransportSettings->GetBinaryEncodingId(), BrokerConnectionTransportDataType::kBinaryEncodingId);
  const DataSetWriterDataType* w = mqtt->WriterGroups.At(0)->DataSetWriters.At(0);
  ASSERT_TRUE(w->TransportSettings);
  ASSERT_EQ(w->TransportSettings->GetBinaryEncodingId(), BrokerDataSetWriterTransportDataType::kBinaryEncodingId);
  const auto* bt = static_cast<const BrokerDataSetWriterTransportDataType*>(w->TransportSettings.Get());
  EXPECT_EQ(Text(bt->QueueName), "plant/line1/json/counters");
  EXPECT_EQ(bt->RequestedDeliveryGuarantee, 1);
  EXPECT_EQ(bt->MetaDataUpdateTime, 60000.0);
}

}  // namespace
