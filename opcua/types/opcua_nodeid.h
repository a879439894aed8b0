// OPC UA NodeId and ExpandedNodeId.
#pragma once
#include <cstdint>
#include <new>

#include "opcua/types/opcua_builtin.h"

// Identifier kinds (the module's own numbering, not the standard's IdType).
enum : uint8_t {
  kOpcUaIdString = 1,
  kOpcUaIdNumeric = 2,
  kOpcUaIdGuid = 3,
  kOpcUaIdByteString = 4,
};

class OpcUaNodeId {
 public:
  OpcUaNodeId() { ClearStorage(); }
  explicit OpcUaNodeId(uint32_t numeric) {
    ClearStorage();
    m_id.numeric = numeric;
  }
  OpcUaNodeId(uint16_t namespaceIndex, uint32_t numeric) : m_namespace(namespaceIndex) {
    ClearStorage();
    m_id.numeric = numeric;
  }
  // Deep copy of the identifiers (a borrowed string identifier stays borrowed).
  OpcUaNodeId(const OpcUaNodeId& other) {
    ClearStorage();
    Assign(other);
  }
  OpcUaNodeId& operator=(const OpcUaNodeId& other) { return Assign(other); }
  ~OpcUaNodeId() { DestroyIdentifier(); }

  virtual MxResult Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const;
  virtual MxResult Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaDecodeContext* ctx = nullptr);
  virtual MxResult WriteJson(IJsonSaxWriter* writer) const;

  // Encode with the given high bits (0x80, 0x40) in the encoding byte.
  MxResult EncodeWithFlags(uint8_t flags, uint8_t* buffer, uint32_t* offset, uint32_t size) const;

  OpcUaNodeId& Assign(const OpcUaNodeId& other);
  // Configured identifier record: u16 namespace at 0, u8 kind at 4, u32 length at
  // 8, identifier bytes from 12 (text for String and Numeric). Null: no change.
  void SetFromIdentifier(const uint8_t* record);
  bool Equals(const OpcUaNodeId& other) const;
  bool IsNs0NumericBelow255() const { return m_namespace == 0 && m_kind == kOpcUaIdNumeric && m_id.numeric < 255; }
  bool IsVariableLengthBuiltInType() const {
    return m_namespace == 0 && m_kind == kOpcUaIdNumeric && m_id.numeric < 26 && ((0x3F79000u >> m_id.numeric) & 1u) != 0;
  }
  // Numeric ns=0 with identifier 0 (the null NodeId).
  bool IsNull() const { return m_namespace == 0 && m_kind == kOpcUaIdNumeric && m_id.numeric == 0; }

  // Setters: each sets the kind and namespace and drops identifiers of other kinds.
  void SetNumeric(uint16_t namespaceIndex, uint32_t id);
  MxResult SetString(uint16_t namespaceIndex, const char* text, int32_t length);
  MxResult SetString(uint16_t namespaceIndex, const char* text);
  void SetGuid(uint16_t namespaceIndex, const MxGuid& guid);
  MxResult SetByteString(uint16_t namespaceIndex, const uint8_t* bytes, uint32_t length);
  void SetNamespaceIndex(uint16_t ns) { m_namespace = ns; }

  uint8_t Kind() const { return m_kind; }
  uint16_t NamespaceIndex() const { return m_namespace; }
  uint32_t Numeric() const { return m_id.numeric; }
  const MxGuid& Guid() const { return m_id.guid; }
  // The String (ByteString) identifier; for a NodeId of another kind a null one
  // (writes through the non-const form then change nothing).
  const OpcUaString& StringId() const;
  OpcUaString& StringId();
  const OpcUaByteString& ByteStringId() const;
  OpcUaByteString& ByteStringId();

  // The ExpandedNodeId flags (0x80 namespace URI, 0x40 server index) carried in the
  // encoding byte; kept after decoding only when the NodeId is not standalone.
  uint8_t EncodingFlags() const { return m_flags; }
  void SetEncodingFlags(uint8_t flags) { m_flags = flags; }
  bool IsStandalone() const { return m_standalone != 0; }
  void SetStandalone(bool standalone) { m_standalone = standalone ? 1u : 0u; }

  // Steps over one encoded NodeId without allocating.
  static MxResult Skip(const uint8_t* buffer, uint32_t* offset, uint32_t size);
  static bool MeasureArena(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaArenaMeasure* m);

 private:
  // One identifier at a time in one storage (40 bytes in all): a number, a Guid,
  // or the String or ByteString object that the kind names (alive only then).
  void ClearStorage() { std::memset(m_id.storage, 0, sizeof(m_id.storage)); }
  void DestroyIdentifier();
  void BecomeKind(uint8_t kind);
  OpcUaString& Str() { return *std::launder(reinterpret_cast<OpcUaString*>(m_id.storage)); }
  const OpcUaString& Str() const { return *std::launder(reinterpret_cast<const OpcUaString*>(m_id.storage)); }
  OpcUaByteString& Bytes() { return *std::launder(reinterpret_cast<OpcUaByteString*>(m_id.storage)); }
  const OpcUaByteString& Bytes() const {
    return *std::launder(reinterpret_cast<const OpcUaByteString*>(m_id.storage));
  }

  union {
    uint32_t numeric;
    MxGuid guid;
    uint8_t bytes[16];
    alignas(8) unsigned char storage[24];
  } m_id;
  uint16_t m_namespace = 0;
  uint8_t m_kind = kOpcUaIdNumeric;
  uint8_t m_flags = 0;
  uint8_t m_standalone = 1;
};
static_assert(sizeof(OpcUaString) <= 24 && sizeof(OpcUaByteString) <= 24, "identifier storage");
template <>
struct OpcUaMinEncoded<OpcUaNodeId> {
  static constexpr uint32_t value = 2;
};

class OpcUaExpandedNodeId {
 public:
  OpcUaExpandedNodeId() { nodeId.SetStandalone(false); }
  explicit OpcUaExpandedNodeId(uint32_t numeric) : nodeId(numeric) { nodeId.SetStandalone(false); }
  OpcUaExpandedNodeId(const OpcUaExpandedNodeId& other) = default;
  OpcUaExpandedNodeId& operator=(const OpcUaExpandedNodeId& other) = default;

  virtual MxResult Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const;
  virtual MxResult Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaDecodeContext* ctx = nullptr);
  virtual MxResult WriteJson(IJsonSaxWriter* writer) const;

  bool Equals(const OpcUaExpandedNodeId& other) const {
    return nodeId.Equals(other.nodeId) && hasServerIndex == other.hasServerIndex &&
           hasNamespaceUri == other.hasNamespaceUri && (hasServerIndex == 0 || serverIndex == other.serverIndex) &&
           (hasNamespaceUri == 0 || namespaceUri.Equals(other.namespaceUri));
  }
  static MxResult Skip(const uint8_t* buffer, uint32_t* offset, uint32_t size);
  static bool MeasureArena(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaArenaMeasure* m);

  OpcUaNodeId nodeId;  // not standalone
  uint32_t hasServerIndex = 0;
  uint32_t hasNamespaceUri = 0;
  uint32_t serverIndex = 0;
  OpcUaString namespaceUri;
};
template <>
struct OpcUaMinEncoded<OpcUaExpandedNodeId> {
  static constexpr uint32_t value = 2;
};
