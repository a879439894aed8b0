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

// Bits of a NodeId's encoding byte that no form uses (0x10, 0x20): a byte with them
// is refused, not read as the form in its low bits.
constexpr uint8_t kOpcUaNodeIdReservedBits = 0x30;

class OpcUaNodeId final {
  friend struct OpcUaTypeProbe;  // the tests' views (tests/support)

 public:
  OpcUaNodeId() { ClearStorage(); }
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
  virtual MxResult Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                          OpcUaDecodeContext* ctx = nullptr);
  virtual MxResult WriteJson(IJsonSaxWriter* writer) const;

  // Encode with the given high bits (0x80, 0x40) in the encoding byte.
  MxResult EncodeWithFlags(uint8_t flags, uint8_t* buffer, uint32_t* offset, uint32_t size) const;

  OpcUaNodeId& Assign(const OpcUaNodeId& other);
  // Configured identifier record: u16 namespace at 0, u8 kind at 4, u32 length at
  // 8, identifier bytes from 12 (text for String and Numeric). Null: no change.
  // Kept because the runtime's interface names it; nothing in the module calls it.
  void SetFromIdentifier(const uint8_t* record);
  bool Equals(const OpcUaNodeId& other) const;
  // Kept because the type system's interface names them; nothing in the module calls them.
  bool IsNs0NumericBelow255() const { return m_namespace == 0 && m_kind == kOpcUaIdNumeric && m_id.numeric < 255; }
  bool IsVariableLengthBuiltInType() const {
    return m_namespace == 0 && m_kind == kOpcUaIdNumeric && m_id.numeric < 26 && ((0x3F79000u >> m_id.numeric) & 1u) != 0;
  }
  // Numeric ns=0 with identifier 0 (the null NodeId).
  bool IsNull() const { return m_namespace == 0 && m_kind == kOpcUaIdNumeric && m_id.numeric == 0; }

  // Setters: each sets the kind and namespace and drops identifiers of other kinds.
  void SetNumeric(uint16_t namespaceIndex, uint32_t id);
  MxResult SetString(uint16_t namespaceIndex, const char* text, int32_t length);
  void SetGuid(uint16_t namespaceIndex, const MxGuid& guid);
  MxResult SetByteString(uint16_t namespaceIndex, const uint8_t* bytes, uint32_t length);

  uint8_t Kind() const { return m_kind; }
  uint16_t NamespaceIndex() const { return m_namespace; }
  uint32_t Numeric() const { return m_id.numeric; }
  const MxGuid& Guid() const { return m_id.guid; }
  // The String (ByteString) identifier; for a NodeId of another kind a null one
  // (writes through the non-const form then change nothing).
  const OpcUaString& StringId() const;
  const OpcUaByteString& ByteStringId() const;

  // The ExpandedNodeId flags (0x80 namespace URI, 0x40 server index) carried in the
  // encoding byte; kept after decoding only when the NodeId is not standalone.
  uint8_t EncodingFlags() const { return m_flags; }
  void SetEncodingFlags(uint8_t flags) { m_flags = flags; }
  // Only String and ByteString identifiers may hold memory.
  bool HoldsNothingToRelease() const {
    if (m_kind == kOpcUaIdString) return Str().HoldsNothingToRelease();
    if (m_kind == kOpcUaIdByteString) return Bytes().HoldsNothingToRelease();
    return true;
  }
  void SetStandalone(bool standalone) { m_standalone = standalone ? 1u : 0u; }

  // Steps over one encoded NodeId without allocating.
  static MxResult Skip(const uint8_t* buffer, uint32_t* offset, uint32_t size);
  static bool MeasureArena(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaArenaMeasure* m);

 private:
  // One identifier at a time in one storage (40 bytes in all): a number, a Guid,
  // or the String or ByteString object that the kind names (alive only then).
  void ClearStorage() { std::memset(m_id.storage, 0, sizeof(m_id.storage)); }
  OPCUA_HOT_INLINE void DestroyIdentifier() {
    if (m_kind == kOpcUaIdString) Str().OpcUaString::~OpcUaString();
    if (m_kind == kOpcUaIdByteString) Bytes().OpcUaByteString::~OpcUaByteString();
  }
  // Ends the current identifier and starts an empty one of the kind (a null String
  // or ByteString object for those kinds, zeros otherwise).
  OPCUA_HOT_INLINE void BecomeKind(uint8_t kind) {
    DestroyIdentifier();
    ClearStorage();
    m_kind = kind;
    if (kind == kOpcUaIdString) new (m_id.storage) OpcUaString();
    if (kind == kOpcUaIdByteString) new (m_id.storage) OpcUaByteString();
  }
  // Every form and failure of Decode (the numeric and String forms also go inline).
  MxResult DecodeGeneral(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                         OpcUaDecodeContext* ctx);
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

// The usual forms inline (two-byte, four-byte and String identifiers with all
// their bytes in the input); the others, and any input too short, go the general
// way, which gives the same results.
OPCUA_HOT_INLINE MxResult OpcUaNodeId::Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                                              OpcUaDecodeContext* ctx) {
  const uint32_t at = *offset;
  // A plain NodeId carries no ExpandedNodeId flags: the general way refuses them.
  const uint8_t refused = m_standalone != 0 ? uint8_t(kOpcUaNodeIdReservedBits | 0xC0) : kOpcUaNodeIdReservedBits;
  if (buffer != nullptr && OpcUaFits(at, 4, size) && (buffer[at] & refused) == 0) {
    const uint8_t byte = buffer[at];
    const uint8_t flags = uint8_t(byte & 0xC0);
    switch (byte & 0x0F) {
      case 0:  // two-byte numeric
        BecomeKind(kOpcUaIdNumeric);
        m_flags = flags;
        m_namespace = 0;
        m_id.numeric = buffer[at + 1];
        *offset = at + 2;
        return MX_OK;
      case 1: {  // four-byte numeric
        const uint16_t id = le::Get<uint16_t>(buffer + at + 2);
        BecomeKind(kOpcUaIdNumeric);
        m_flags = flags;
        m_namespace = buffer[at + 1];
        m_id.numeric = id;
        *offset = at + 4;
        return MX_OK;
      }
      case 3:  // String: a String identifier already there is read into
        if (m_kind != kOpcUaIdString) BecomeKind(kOpcUaIdString);
        m_flags = flags;
        m_namespace = le::Get<uint16_t>(buffer + at + 1);
        *offset = at + 3;
        return Str().OpcUaString::Decode(buffer, offset, size, ctx);
      default:
        break;
    }
  }
  return DecodeGeneral(buffer, offset, size, ctx);
}

// The String and ByteString identifiers are the only parts that take memory.
OPCUA_HOT_INLINE bool OpcUaNodeId::MeasureArena(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                                               OpcUaArenaMeasure* m) {
  if (buffer == nullptr || !OpcUaFits(*offset, 1, size) || (buffer[*offset] & kOpcUaNodeIdReservedBits) != 0)
    return false;
  const uint8_t form = buffer[*offset] & 0x0F;
  switch (form) {
    case 0:
      return OpcUaArenaStep(offset, 2, size);
    case 1:
      return OpcUaArenaStep(offset, 4, size);
    case 3:
    case 5:
      *offset += 1;
      return OpcUaArenaStep(offset, 2, size) && OpcUaArenaString(buffer, offset, size, m, form == 3);
    default:
      return form <= 5 && MxSucceeded(Skip(buffer, offset, size));
  }
}

class OpcUaExpandedNodeId final {
 public:
  OpcUaExpandedNodeId() { nodeId.SetStandalone(false); }
  OpcUaExpandedNodeId(const OpcUaExpandedNodeId& other) = default;
  OpcUaExpandedNodeId& operator=(const OpcUaExpandedNodeId& other) = default;

  virtual MxResult Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const;
  virtual MxResult Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                          OpcUaDecodeContext* ctx = nullptr);
  virtual MxResult WriteJson(IJsonSaxWriter* writer) const;

  bool HoldsNothingToRelease() const { return nodeId.HoldsNothingToRelease() && namespaceUri.HoldsNothingToRelease(); }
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
