// Golden byte vectors made by an independent encoder (node-opcua, see
// tools/node/golden) and the means to run them through the module's codecs.
#pragma once
#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "opcua/types/opcua_types.h"

namespace dzgolden {

// Kinds of vector, as tools/node/golden/make_golden.js writes them.
enum class Kind {
  Structure,        // the fields of a structure (class made by its binary-encoding id)
  Envelope,         // service message: encoding ExpandedNodeId, then the fields
  ExtensionObject,  // a complete ExtensionObject
  Variant,
  DataValue,
};

struct GoldenVector {
  std::string name;
  Kind kind = Kind::Variant;
  std::string type;
  uint32_t encodingId = 0;
  std::vector<uint8_t> bytes;
};

// Folder of the committed vectors and of the fixtures they are made from.
std::string VectorDir();
std::string FixtureDir();
std::string ScriptPath();

// Reads manifest.txt and every vector it names from dir (default: VectorDir()).
// Throws on a malformed manifest or a vector whose size differs from the manifest.
std::vector<GoldenVector> LoadVectors(const std::string& dir = std::string());
// Every vector of VectorDir(), read once per program.
const std::vector<GoldenVector>& AllVectors();
// The vector of that name; throws when there is none.
const GoldenVector& FindVector(const std::string& name);
// A parameterised test's name for a vector: the vector's name.
struct VectorNamer {
  template <class Info>
  std::string operator()(const Info& info) const { return info.param.name; }
};
// gtest prints a vector parameter by its name.
void PrintTo(const GoldenVector& v, std::ostream* os);

// A vector that the module deliberately treats otherwise than node-opcua.
struct Difference {
  enum How {
    Rewritten,  // read, and written in another valid form of the same value
    Refused,    // not read, by design (a limit of the module)
  } how = Rewritten;
  std::string reason;
};
// data/golden/expected_differences.txt: vector name -> difference.
std::map<std::string, Difference> LoadExpectedDifferences();

// One value of a vector's kind, built empty, to decode into and encode from. It
// owns what it decodes and releases it when destroyed. The module objects are made
// through the runtime allocator, so their blocks are counted by LiveBlocks().
class Value {
 public:
  explicit Value(const GoldenVector& v);
  ~Value();
  Value(const Value&) = delete;
  Value& operator=(const Value&) = delete;

  // False when the structure class of the vector does not exist (factory gave null).
  bool Exists() const;
  MxResult Decode(const uint8_t* data, uint32_t* offset, uint32_t size);
  MxResult Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const;

  OpcUaExtensionObject* Structure() const { return m_structure; }
  OpcUaTypedStructure* Envelope() const { return m_envelope; }
  OpcUaExtensionObject* Extension() const { return m_extension; }
  OpcUaVariant* Variant() const { return m_variant; }
  OpcUaDataValue* DataValue() const { return m_dataValue; }

 private:
  Kind m_kind;
  OpcUaExtensionObject* m_structure = nullptr;
  OpcUaTypedStructure* m_envelope = nullptr;
  OpcUaExtensionObject* m_extension = nullptr;
  OpcUaVariant* m_variant = nullptr;
  OpcUaDataValue* m_dataValue = nullptr;
};

// Result of one decode and re-encode.
struct RoundTrip {
  bool exists = true;          // the class is there
  MxResult decodeResult = MX_OK;
  uint32_t consumed = 0;       // decode offset after the call
  MxResult measureResult = MX_OK;
  uint32_t measured = 0;       // size from the measuring pass
  MxResult encodeResult = MX_OK;
  std::vector<uint8_t> encoded;  // bytes written (measured bytes, when measuring worked)
  // Reproduced: decode and both encode passes succeeded and the bytes are the input.
  bool Reproduced(const std::vector<uint8_t>& input) const {
    return exists && MxSucceeded(decodeResult) && consumed == input.size() && MxSucceeded(measureResult) &&
           MxSucceeded(encodeResult) && encoded == input;
  }
};
RoundTrip DecodeAndEncode(const GoldenVector& v, const std::vector<uint8_t>& input);

}  // namespace dzgolden
