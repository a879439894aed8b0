/*
 * Loads the golden test vectors named in a manifest, each backed by a hex file of bytes, and runs
 * any of them through the module codec for its kind. LoadVectors reads five-field rows, parses the
 * kind, reads the hex bytes and checks their count against the manifest; AllVectors caches that
 * load for the whole program. Value builds one empty object of the vector's kind and forwards
 * Decode and Encode to it. DecodeAndEncode decodes, measures with no buffer, then encodes into a
 * buffer of exactly the measured size. It records each step's result in a RoundTrip and stops at
 * the first failing step.
 */
#include "golden_vectors.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "module/base/mx_alloc.h"
#include "table.h"

namespace dzgolden {

std::string VectorDir() { return DZ_TEST_DATA "/golden/vectors"; }
std::string FixtureDir() { return DZ_TEST_DATA "/golden/fixtures"; }
std::string ScriptPath() { return DZ_SOURCE_DIR "/tools/node/golden/make_golden.js"; }

namespace {

// Matching is exact and case-sensitive; unknown text throws with the manifest line so the faulty
// row is named.
Kind ParseKind(const std::string& s, int line) {
  if (s == "structure") return Kind::Structure;
  if (s == "envelope") return Kind::Envelope;
  if (s == "extensionobject") return Kind::ExtensionObject;
  if (s == "variant") return Kind::Variant;
  if (s == "datavalue") return Kind::DataValue;
  throw std::runtime_error("manifest line " + std::to_string(line) + ": unknown kind " + s);
}

// Binary mode returns the file's bytes unaltered; an unopenable path throws rather than yielding
// an empty vector.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

std::vector<GoldenVector> LoadVectors(const std::string& dirArg) {
  // An empty argument falls back to the committed vector folder.
  const std::string dir = dirArg.empty() ? VectorDir() : dirArg;
  std::vector<GoldenVector> out;
  for (const auto& row : dztest::LoadTable(dir + "/manifest.txt")) {
    // Fields in order: name, kind, type, encoding id, byte count; the name also names the .hex
    // file beside the manifest.
    if (row.size() != 5) throw std::runtime_error("manifest line " + std::to_string(row.line) + ": 5 fields expected");
    GoldenVector v;
    v.name = row[0];
    v.kind = ParseKind(row[1], row.line);
    v.type = row[2];
    v.encodingId = static_cast<uint32_t>(dztest::Int(row[3]));
    v.bytes = dztest::Hex(ReadFile(dir + "/" + v.name + ".hex"));
    // Catches a hex file that no longer matches the byte count recorded in the manifest.
    if (v.bytes.size() != static_cast<size_t>(dztest::Int(row[4]))) {
      throw std::runtime_error("vector " + v.name + ": size differs from the manifest");
    }
    out.push_back(std::move(v));
  }
  return out;
}

const std::vector<GoldenVector>& AllVectors() {
  // Function-local static: loaded on the first call, and a throw leaves it uninitialised so a
  // later call loads again.
  static const std::vector<GoldenVector> all = LoadVectors();
  return all;
}

// Linear search; with duplicate names the earlier manifest row wins.
const GoldenVector& FindVector(const std::string& name) {
  for (const auto& v : AllVectors()) {
    if (v.name == name) return v;
  }
  throw std::runtime_error("no golden vector " + name);
}

void PrintTo(const GoldenVector& v, std::ostream* os) { *os << v.name; }

std::map<std::string, Difference> LoadExpectedDifferences() {
  std::map<std::string, Difference> out;
  for (const auto& row : dztest::LoadTable("golden/expected_differences.txt")) {
    // The second field must be exactly "rewritten" or "refused"; a name listed twice keeps its
    // last row.
    if (row.size() != 3 || (row[1] != "rewritten" && row[1] != "refused")) {
      throw std::runtime_error("expected_differences line " + std::to_string(row.line) +
                               ": name | rewritten or refused | reason");
    }
    Difference d;
    d.how = row[1] == "refused" ? Difference::Refused : Difference::Rewritten;
    d.reason = row[2];
    out[row[0]] = d;
  }
  return out;
}

// Only the member for the vector's kind is set; for Structure the factory may give null for an
// unknown encoding id, which Exists then reports.
Value::Value(const GoldenVector& v) : m_kind(v.kind) {
  switch (m_kind) {
    case Kind::Structure:
      m_structure = OpcUaStructureFactory::CreateByEncodingId(static_cast<int32_t>(v.encodingId));
      break;
    case Kind::Envelope:
      m_envelope = MxNew<OpcUaTypedStructure>();
      break;
    case Kind::ExtensionObject:
      m_extension = MxNew<OpcUaExtensionObject>();
      break;
    case Kind::Variant:
      m_variant = MxNew<OpcUaVariant>();
      break;
    case Kind::DataValue:
      m_dataValue = MxNew<OpcUaDataValue>();
      break;
  }
}

// All five members are passed; the four not made for this kind are still null.
Value::~Value() {
  MxDelete(m_structure);
  MxDelete(m_envelope);
  MxDelete(m_extension);
  MxDelete(m_variant);
  MxDelete(m_dataValue);
}

bool Value::Exists() const {
  return m_structure != nullptr || m_envelope != nullptr || m_extension != nullptr || m_variant != nullptr ||
         m_dataValue != nullptr;
}

// Forwards to whichever member is set; with none set, returns MX_E_FAIL.
MxResult Value::Decode(const uint8_t* data, uint32_t* offset, uint32_t size) {
  if (m_structure) return m_structure->Decode(data, offset, size);
  if (m_envelope) return m_envelope->Decode(data, offset, size);
  if (m_extension) return m_extension->Decode(data, offset, size);
  if (m_variant) return m_variant->Decode(data, offset, size);
  if (m_dataValue) return m_dataValue->Decode(data, offset, size);
  return MX_E_FAIL;
}

MxResult Value::Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const {
  if (m_structure) return m_structure->Encode(buffer, offset, size);
  if (m_envelope) return m_envelope->Encode(buffer, offset, size);
  if (m_extension) return m_extension->Encode(buffer, offset, size);
  if (m_variant) return m_variant->Encode(buffer, offset, size);
  if (m_dataValue) return m_dataValue->Encode(buffer, offset, size);
  return MX_E_FAIL;
}

RoundTrip DecodeAndEncode(const GoldenVector& v, const std::vector<uint8_t>& input) {
  RoundTrip r;
  Value value(v);
  if (!value.Exists()) {
    r.exists = false;
    return r;
  }
  // consumed starts at 0, so after the call it holds how many input bytes the decode used.
  r.decodeResult = value.Decode(input.data(), &r.consumed, static_cast<uint32_t>(input.size()));
  if (MxFailed(r.decodeResult)) return r;
  // The first pass has no buffer; it only measures, leaving the encoded size in r.measured.
  r.measureResult = value.Encode(nullptr, &r.measured, kOpcUaMeasureUnbounded);
  if (MxFailed(r.measureResult)) return r;
  // Exactly the measured size: an encoder that writes past what it measured is
  // caught by the sanitizers (and by the size check of the caller).
  r.encoded.assign(r.measured, 0);
  uint32_t offset = 0;
  r.encodeResult = value.Encode(r.encoded.data(), &offset, r.measured);
  // A successful encode that wrote fewer bytes than measured counts as a failure, so the mismatch
  // cannot pass as reproduced.
  if (MxSucceeded(r.encodeResult) && offset != r.measured) r.encodeResult = MX_E_FAIL;
  return r;
}

}  // namespace dzgolden
