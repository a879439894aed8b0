// NodeId and ExpandedNodeId codecs, copying, comparison.
#include "opcua/types/opcua_nodeid.h"

#include <cstdlib>
#include <cstring>

namespace {
// Wire forms, kept in the low four bits of a NodeId's encoding byte; DecodeGeneral refuses any
// value above kFormByteString.
constexpr uint8_t kFormTwoByte = 0;
constexpr uint8_t kFormFourByte = 1;
constexpr uint8_t kFormNumeric = 2;
constexpr uint8_t kFormString = 3;
constexpr uint8_t kFormGuid = 4;
constexpr uint8_t kFormByteString = 5;
// High bits of the encoding byte that announce a namespace URI and a server index after the
// NodeId; only the ExpandedNodeId codecs read or skip what they announce.
constexpr uint8_t kFlagNamespaceUri = 0x80;
constexpr uint8_t kFlagServerIndex = 0x40;

// Shared null objects that StringId and ByteStringId return for NodeIds of other kinds, so those
// accessors return a valid reference for every kind.
const OpcUaString& NullString() {
  static const OpcUaString null;
  return null;
}
const OpcUaByteString& NullByteString() {
  static const OpcUaByteString null;
  return null;
}

}  // namespace

const OpcUaString& OpcUaNodeId::StringId() const { return m_kind == kOpcUaIdString ? Str() : NullString(); }

const OpcUaByteString& OpcUaNodeId::ByteStringId() const {
  return m_kind == kOpcUaIdByteString ? Bytes() : NullByteString();
}

// Self-assignment returns at once because BecomeKind would destroy this identifier before it could
// be copied from.
OpcUaNodeId& OpcUaNodeId::Assign(const OpcUaNodeId& other) {
  if (this == &other) return *this;
  // BecomeKind constructs an empty String or ByteString in the storage, so the assignments below
  // have a live object to assign to; the other kinds copy the 16 raw union bytes, which covers a
  // number and a Guid alike.
  BecomeKind(other.m_kind);
  if (m_kind == kOpcUaIdString)
    Str() = other.Str();  // borrowed text stays shared, owned text is copied
  else if (m_kind == kOpcUaIdByteString)
    Bytes() = other.Bytes();  // deep copy
  else
    std::memcpy(m_id.bytes, other.m_id.bytes, sizeof(m_id.bytes));
  // Encoding flags and the standalone mark are copied along with the identifier.
  m_namespace = other.m_namespace;
  m_flags = other.m_flags;
  m_standalone = other.m_standalone;
  return *this;
}

void OpcUaNodeId::SetNumeric(uint16_t namespaceIndex, uint32_t id) {
  // BecomeKind comes first so that a String or ByteString identifier is destroyed before the union
  // is reused for a number.
  BecomeKind(kOpcUaIdNumeric);
  m_namespace = namespaceIndex;
  m_id.numeric = id;
}

MxResult OpcUaNodeId::SetString(uint16_t namespaceIndex, const char* text, int32_t length) {
  BecomeKind(kOpcUaIdString);
  m_namespace = namespaceIndex;
  // Kind and namespace are already set when the result of Assign is returned, including when that
  // result is a failure.
  return Str().Assign(text, length);
}

void OpcUaNodeId::SetGuid(uint16_t namespaceIndex, const MxGuid& guid) {
  BecomeKind(kOpcUaIdGuid);
  m_namespace = namespaceIndex;
  m_id.guid = guid;
}

MxResult OpcUaNodeId::SetByteString(uint16_t namespaceIndex, const uint8_t* bytes, uint32_t length) {
  BecomeKind(kOpcUaIdByteString);
  m_namespace = namespaceIndex;
  return Bytes().Assign(bytes, length);
}

void OpcUaNodeId::SetFromIdentifier(const uint8_t* record) {
  if (record == nullptr) return;
  const uint16_t ns = le::U16(record);
  const uint8_t kind = record[4];
  const uint32_t length = le::U32(record + 8);
  const uint8_t* id = record + 12;
  // An unknown kind byte is stored as it is, with zeroed storage; Encode then refuses the NodeId
  // and Equals never matches it.
  BecomeKind(kind);
  m_namespace = ns;
  switch (kind) {
    case kOpcUaIdString:
      // A length above 0x7FFFFFFF would turn negative in the int32_t cast, so such a String
      // identifier stays null.
      if (length <= 0x7FFFFFFFu)
        MxIgnore(Str().Assign(reinterpret_cast<const char*>(id), int32_t(length)),
                 "an identifier that cannot be allocated is left null");
      break;
    case kOpcUaIdNumeric:
      if (length < 11) {
        // Up to 10 digits fit alongside the terminating zero that strtoul needs; e.g. length 3
        // with the characters 1, 2, 3 gives 123, while a length of 11 or more leaves the number at
        // the zero BecomeKind wrote.
        char text[11] = {};
        std::memcpy(text, id, length);
        m_id.numeric = static_cast<uint32_t>(std::strtoul(text, nullptr, 10));
      }
      break;
    case kOpcUaIdGuid: {
      // A shorter identifier is padded with zeros, a longer one cut at 16 bytes.
      uint8_t raw[16] = {};
      std::memcpy(raw, id, length < 16 ? length : 16);
      m_id.guid = MxGuid::Load(raw);
      break;
    }
    case kOpcUaIdByteString:
      MxIgnore(Bytes().Assign(id, length), "an identifier that cannot be allocated is left null");
      break;
    default:
      break;
  }
}

// Namespace and kind must match first, so a numeric 5 and a String "5" differ; encoding flags and
// the standalone mark are not compared.
bool OpcUaNodeId::Equals(const OpcUaNodeId& other) const {
  if (m_namespace != other.m_namespace || m_kind != other.m_kind) return false;
  switch (m_kind) {
    case kOpcUaIdString:
      return Str().Equals(other.Str());
    case kOpcUaIdNumeric:
      return m_id.numeric == other.m_id.numeric;
    case kOpcUaIdGuid:
      return std::memcmp(m_id.bytes, other.m_id.bytes, 16) == 0;
    case kOpcUaIdByteString:
      return Bytes().Equals(other.Bytes());
    default:
      return false;
  }
}

MxResult OpcUaNodeId::Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const {
  return EncodeWithFlags(m_flags, buffer, offset, size);
}

MxResult OpcUaNodeId::EncodeWithFlags(uint8_t flags, uint8_t* buffer, uint32_t* offset, uint32_t size) const {
  // Only the two ExpandedNodeId bits survive, so other bits passed in cannot alter the form
  // nibble.
  flags &= kFlagNamespaceUri | kFlagServerIndex;
  switch (m_kind) {
    case kOpcUaIdNumeric:
      // The smallest form that fits is chosen: ns=0, id=42 gives two bytes; ns=3, id=1000 gives
      // four (form, namespace byte, 16-bit id); ns=300 or id=70000 needs the seven-byte form.
      if (m_id.numeric < 256 && m_namespace == 0) {
        // Room for the whole fixed form is checked once, so on failure nothing is written and the
        // offset is unchanged; the single writes after it can then ignore their results.
        if (!OpcUaFits(*offset, 2, size)) return kOpcUaBadData;
        MxIgnore(OpcUaEncodeByte(uint8_t(kFormTwoByte | flags), buffer, offset, size), "room checked above");
        return OpcUaEncodeByte(uint8_t(m_id.numeric), buffer, offset, size);
      }
      if (m_id.numeric < 65536 && m_namespace < 256) {
        if (!OpcUaFits(*offset, 4, size)) return kOpcUaBadData;
        MxIgnore(OpcUaEncodeByte(uint8_t(kFormFourByte | flags), buffer, offset, size), "room checked above");
        MxIgnore(OpcUaEncodeByte(uint8_t(m_namespace), buffer, offset, size), "room checked above");
        return OpcUaEncodeUInt16(uint16_t(m_id.numeric), buffer, offset, size);
      }
      if (!OpcUaFits(*offset, 7, size)) return kOpcUaBadData;
      MxIgnore(OpcUaEncodeByte(uint8_t(kFormNumeric | flags), buffer, offset, size), "room checked above");
      MxIgnore(OpcUaEncodeUInt16(m_namespace, buffer, offset, size), "room checked above");
      return OpcUaEncodeUInt32(m_id.numeric, buffer, offset, size);
    case kOpcUaIdString:
      // Only the form byte and namespace are checked here; room for the String's own length and
      // text is left to its Encode.
      if (!OpcUaFits(*offset, 3, size)) return kOpcUaBadData;
      MxIgnore(OpcUaEncodeByte(uint8_t(kFormString | flags), buffer, offset, size), "room checked above");
      MxIgnore(OpcUaEncodeUInt16(m_namespace, buffer, offset, size), "room checked above");
      return Str().Encode(buffer, offset, size);
    case kOpcUaIdGuid:
      // Form byte, 16-bit namespace and the 16-byte Guid.
      if (!OpcUaFits(*offset, 19, size)) return kOpcUaBadData;
      MxIgnore(OpcUaEncodeByte(uint8_t(kFormGuid | flags), buffer, offset, size), "room checked above");
      MxIgnore(OpcUaEncodeUInt16(m_namespace, buffer, offset, size), "room checked above");
      return OpcUaEncodeGuid(m_id.guid, buffer, offset, size);
    case kOpcUaIdByteString:
      if (!OpcUaFits(*offset, 3, size)) return kOpcUaBadData;
      MxIgnore(OpcUaEncodeByte(uint8_t(kFormByteString | flags), buffer, offset, size), "room checked above");
      MxIgnore(OpcUaEncodeUInt16(m_namespace, buffer, offset, size), "room checked above");
      return Bytes().Encode(buffer, offset, size);
    default:
      // A NodeId of no known kind has no wire form: writing nothing would shift
      // every following field.
      return kOpcUaBadData;
  }
}

// A refused encoding byte puts the offset back at its start; a failure in a later read returns
// without restoring the offset and leaves the NodeId partly filled.
MxResult OpcUaNodeId::DecodeGeneral(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaDecodeContext* ctx) {
  uint8_t byte = 0;
  uint32_t start = *offset;
  MxResult r = OpcUaDecodeByte(&byte, buffer, offset, size);
  if (MxFailed(r)) return r;
  uint8_t form = byte & 0x0F;
  // The namespace URI and server index flags belong to an ExpandedNodeId: in a plain
  // NodeId they would leave what they announce unread in the stream.
  const uint8_t expandedFlags = byte & (kFlagNamespaceUri | kFlagServerIndex);
  // Refused: a form above 5, reserved bit 0x10 or 0x20, or ExpandedNodeId flags on a standalone
  // NodeId; e.g. byte 0x41 (four-byte form with the server index flag) is accepted only when not
  // standalone.
  if (form > kFormByteString || (byte & kOpcUaNodeIdReservedBits) != 0 || (m_standalone != 0 && expandedFlags != 0)) {
    *offset = start;
    return kOpcUaBadData;
  }
  // Drop the identifier before the new one is read (a String or ByteString of the
  // same kind stays and is read into).
  const uint8_t kind = form == kFormString       ? kOpcUaIdString
                       : form == kFormGuid       ? kOpcUaIdGuid
                       : form == kFormByteString ? kOpcUaIdByteString
                                                 : kOpcUaIdNumeric;
  // A String or ByteString of the same kind keeps its object to be read into; every other case,
  // numeric to numeric included, starts from zeroed storage.
  if (kind != m_kind || (kind != kOpcUaIdString && kind != kOpcUaIdByteString)) BecomeKind(kind);
  m_flags = expandedFlags;
  switch (form) {
    case kFormTwoByte: {
      uint8_t id = 0;
      m_kind = kOpcUaIdNumeric;
      m_namespace = 0;
      r = OpcUaDecodeByte(&id, buffer, offset, size);
      m_id.numeric = id;
      return r;
    }
    case kFormFourByte: {
      uint8_t ns = 0;
      uint16_t id = 0;
      m_kind = kOpcUaIdNumeric;
      r = OpcUaDecodeByte(&ns, buffer, offset, size);
      if (MxFailed(r)) return r;
      m_namespace = ns;
      r = OpcUaDecodeUInt16(&id, buffer, offset, size);
      m_id.numeric = id;
      return r;
    }
    case kFormNumeric:
      m_kind = kOpcUaIdNumeric;
      r = OpcUaDecodeUInt16(&m_namespace, buffer, offset, size);
      return MxFailed(r) ? r : OpcUaDecodeUInt32(&m_id.numeric, buffer, offset, size);
    case kFormString:
      m_kind = kOpcUaIdString;
      r = OpcUaDecodeUInt16(&m_namespace, buffer, offset, size);
      return MxFailed(r) ? r : Str().Decode(buffer, offset, size, ctx);
    case kFormGuid:
      m_kind = kOpcUaIdGuid;
      r = OpcUaDecodeUInt16(&m_namespace, buffer, offset, size);
      return MxFailed(r) ? r : OpcUaDecodeGuid(&m_id.guid, buffer, offset, size);
    default:  // kFormByteString
      m_kind = kOpcUaIdByteString;
      r = OpcUaDecodeUInt16(&m_namespace, buffer, offset, size);
      return MxFailed(r) ? r : Bytes().Decode(buffer, offset, size, ctx);
  }
}

MxResult OpcUaNodeId::Skip(const uint8_t* buffer, uint32_t* offset, uint32_t size) {
  // Works on a local copy of the offset, so any failure leaves *offset unchanged; it checks the
  // reserved bits but not the ExpandedNodeId flags, whose trailing fields it does not step over.
  uint32_t at = *offset;
  if (buffer == nullptr || !OpcUaFits(at, 1, size) || (buffer[at] & kOpcUaNodeIdReservedBits) != 0)
    return kOpcUaBadData;
  uint8_t form = buffer[at] & 0x0F;
  ++at;
  uint32_t fixed = 0;
  switch (form) {
    // Bytes after the encoding byte: 1 id byte, 1 namespace byte plus 2 id bytes, 2 plus 4, and 2
    // plus 16 for the Guid.
    case kFormTwoByte: fixed = 1; break;
    case kFormFourByte: fixed = 3; break;
    case kFormNumeric: fixed = 6; break;
    case kFormGuid: fixed = 18; break;
    case kFormString:
    case kFormByteString: {
      // Two namespace bytes, then a length-prefixed body; the last argument is true only for the
      // String form.
      if (!OpcUaFits(at, 2, size)) return kOpcUaBadData;
      at += 2;
      MxResult r = OpcUaSkipLengthPrefixed(buffer, &at, size, form == kFormString);
      if (MxFailed(r)) return r;
      *offset = at;
      return MX_OK;
    }
    default:
      return kOpcUaBadData;
  }
  if (!OpcUaFits(at, fixed, size)) return kOpcUaBadData;
  *offset = at + fixed;
  return MX_OK;
}

// ---- ExpandedNodeId ---------------------------------------------------------------

MxResult OpcUaExpandedNodeId::Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const {
  // The presence fields decide both the flag bits and the trailing fields written, so the two
  // agree: e.g. with both set, a two-byte numeric form byte becomes 0xC0, followed by the URI and
  // then the 32-bit server index.
  uint8_t flags = uint8_t((hasNamespaceUri != 0 ? kFlagNamespaceUri : 0) | (hasServerIndex != 0 ? kFlagServerIndex : 0));
  MxResult r = nodeId.EncodeWithFlags(flags, buffer, offset, size);
  if (MxSucceeded(r) && hasNamespaceUri != 0) r = namespaceUri.Encode(buffer, offset, size);
  if (MxSucceeded(r) && hasServerIndex != 0) r = OpcUaEncodeUInt32(serverIndex, buffer, offset, size);
  return r;
}

MxResult OpcUaExpandedNodeId::Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaDecodeContext* ctx) {
  // Clearing the standalone mark lets the inner Decode accept the 0x80 and 0x40 flags instead of
  // refusing them.
  nodeId.SetStandalone(false);
  MxResult r = nodeId.Decode(buffer, offset, size, ctx);
  if (MxFailed(r)) return r;
  uint8_t flags = nodeId.EncodingFlags();
  // The flags move into hasNamespaceUri and hasServerIndex and are cleared on the inner NodeId;
  // Encode recomputes them from those fields.
  nodeId.SetEncodingFlags(0);
  // Presence is reset before reading, so a failure while reading the URI or the index leaves that
  // part marked absent.
  hasNamespaceUri = 0;
  hasServerIndex = 0;
  if ((flags & kFlagNamespaceUri) != 0) {
    r = namespaceUri.Decode(buffer, offset, size, ctx);
    if (MxFailed(r)) return r;
    hasNamespaceUri = 1;
  } else {
    namespaceUri.Clear();
  }
  // When the flag is absent serverIndex keeps its previous value; only hasServerIndex says it is
  // unset.
  if ((flags & kFlagServerIndex) != 0) {
    r = OpcUaDecodeUInt32(&serverIndex, buffer, offset, size);
    if (MxFailed(r)) return r;
    hasServerIndex = 1;
  }
  return MX_OK;
}

MxResult OpcUaExpandedNodeId::Skip(const uint8_t* buffer, uint32_t* offset, uint32_t size) {
  uint32_t at = *offset;
  if (buffer == nullptr || !OpcUaFits(at, 1, size)) return kOpcUaBadData;
  // The flags are read before NodeId::Skip advances, since that Skip steps over the NodeId alone.
  uint8_t flags = buffer[at];
  MxResult r = OpcUaNodeId::Skip(buffer, &at, size);
  if (MxFailed(r)) return r;
  if ((flags & kFlagNamespaceUri) != 0) {
    r = OpcUaSkipLengthPrefixed(buffer, &at, size, true);
    if (MxFailed(r)) return r;
  }
  if ((flags & kFlagServerIndex) != 0) {
    if (!OpcUaFits(at, 4, size)) return kOpcUaBadData;
    at += 4;
  }
  *offset = at;
  return MX_OK;
}

bool OpcUaExpandedNodeId::MeasureArena(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                                       OpcUaArenaMeasure* m) {
  // Unlike Skip, this advances *offset directly, so after a false result the offset may have moved
  // partway.
  if (buffer == nullptr || !OpcUaFits(*offset, 1, size)) return false;
  const uint8_t flags = buffer[*offset];
  if (!OpcUaNodeId::MeasureArena(buffer, offset, size, m)) return false;
  if ((flags & kFlagNamespaceUri) != 0 && !OpcUaArenaString(buffer, offset, size, m, true)) return false;
  // The server index takes no arena memory, so it is only stepped over.
  return (flags & kFlagServerIndex) == 0 || OpcUaArenaStep(offset, 4, size);
}
