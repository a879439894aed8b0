// OPC UA NodeId and ExpandedNodeId.
#pragma once
#include <cstdint>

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
  OpcUaNodeId() { m_id.numeric = 0; }
  explicit OpcUaNodeId(uint32_t numeric) { m_id.numeric = numeric; }
  OpcUaNodeId(uint16_t namespaceIndex, uint32_t numeric) : m_namespace(namespaceIndex) { m_id.numeric = numeric; }
  // Deep copy of the identifiers (a borrowed string identifier stays borrowed).
  OpcUaNodeId(const OpcUaNodeId& other) { Assign(other); }
  OpcUaNodeId& operator=(const OpcUaNodeId& other) { return Assign(other); }
  ~OpcUaNodeId() = default;  // the identifier members release themselves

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
  const OpcUaString& StringId() const { return m_string; }
  OpcUaString& StringId() { return m_string; }
  const OpcUaByteString& ByteStringId() const { return m_byteString; }
  OpcUaByteString& ByteStringId() { return m_byteString; }

  // The ExpandedNodeId flags (0x80 namespace URI, 0x40 server index) carried in the
  // encoding byte; kept after decoding only when the NodeId is not standalone.
  uint8_t EncodingFlags() const { return m_flags; }
  void SetEncodingFlags(uint8_t flags) { m_flags = flags; }
  bool IsStandalone() const { return m_standalone != 0; }
  void SetStandalone(bool standalone) { m_standalone = standalone ? 1u : 0u; }

  // Steps over one encoded NodeId without allocating.
  static MxResult Skip(const uint8_t* buffer, uint32_t* offset, uint32_t size);

 private:
  uint8_t m_kind = kOpcUaIdNumeric;
  union {
    uint32_t numeric;
    MxGuid guid;
    uint8_t bytes[16];
  } m_id;
  OpcUaString m_string;
  OpcUaByteString m_byteString;
  uint16_t m_namespace = 0;
  uint8_t m_flags = 0;
  uint32_t m_standalone = 1;
};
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
