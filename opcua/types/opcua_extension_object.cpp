// ExtensionObject, body-pointer fields, the message envelope and the factory.
#include "opcua/types/opcua_extension_object.h"

#include <cstring>
#include <new>

#include "module/base/mx_alloc.h"

namespace {

constexpr uint8_t kBodyNone = 0;
constexpr uint8_t kBodyBinary = 1;
constexpr uint8_t kBodyXml = 2;  // the last encoding byte the standard defines

// The factory is asked only for numeric ids of namespace 0: another namespace's
// id 631 is not ReadRequest.
uint32_t Ns0Numeric(const OpcUaNodeId& id) {
  return id.Kind() == kOpcUaIdNumeric && id.NamespaceIndex() == 0 ? id.Numeric() : 0;
}

// A numeric NodeId of namespace 0 in its shortest form (as OpcUaNodeId writes it).
MxResult EncodeNs0Numeric(uint32_t id, uint8_t* buffer, uint32_t* offset, uint32_t size) {
  const uint32_t at = *offset;
  if (id < 256) {
    if (!OpcUaFits(at, 2, size)) return kOpcUaBadData;
    if (buffer != nullptr) {
      buffer[at] = 0x00;
      buffer[at + 1] = uint8_t(id);
    }
    *offset = at + 2;
  } else if (id < 65536) {
    if (!OpcUaFits(at, 4, size)) return kOpcUaBadData;
    if (buffer != nullptr) {
      buffer[at] = 0x01;
      buffer[at + 1] = 0;
      buffer[at + 2] = uint8_t(id);
      buffer[at + 3] = uint8_t(id >> 8);
    }
    *offset = at + 4;
  } else {
    if (!OpcUaFits(at, 7, size)) return kOpcUaBadData;
    if (buffer != nullptr) {
      buffer[at] = 0x02;
      buffer[at + 1] = 0;
      buffer[at + 2] = 0;
      std::memcpy(buffer + at + 3, &id, 4);
    }
    *offset = at + 7;
  }
  return MX_OK;
}

const OpcUaNodeId& NullNodeId() {
  static const OpcUaNodeId null;
  return null;
}

}  // namespace

// Encoding NodeId, body kind 1, Int32 length (patched after the body), body fields.
MxResult OpcUaExtensionObject::EncodeWithBody(const OpcUaExtensionObject* body, uint8_t* buffer, uint32_t* offset,
                                              uint32_t size) {
  MxResult r = body->EncodeEncodingId(buffer, offset, size);
  if (r >= 0) r = OpcUaEncodeByte(kBodyBinary, buffer, offset, size);
  if (r < 0) return r;
  uint32_t lengthAt = *offset;
  r = OpcUaEncodeInt32(0, buffer, offset, size);
  if (r < 0) return r;
  uint32_t bodyStart = *offset;
  r = body->Encode(buffer, offset, size);
  if (r < 0) return r;
  uint32_t length = *offset - bodyStart;
  if (length > 0x7FFFFFFFu) return kOpcUaBadData;
  if (buffer != nullptr) std::memcpy(buffer + lengthAt, &length, 4);
  return MX_OK;
}

// ---- ExtensionObject ------------------------------------------------------------

OpcUaExtensionObject::NodeIds* OpcUaExtensionObject::EnsureIds() const {
  if (m_ids != nullptr) return m_ids;
  void* block = MxMemAllocate(sizeof(NodeIds), nullptr, 0);
  if (block == nullptr) return nullptr;
  m_ids = new (block) NodeIds();
  m_ids->typeId.SetNumeric(0, m_typeNumeric);
  m_ids->encodingId.SetNumeric(0, m_encodingNumeric);
  return m_ids;
}

void OpcUaExtensionObject::DestroyIds(NodeIds* ids) {
  if (ids == nullptr) return;
  DestroyIds(ids->previous);
  if (ids->textBlock != nullptr) MxMemFree(ids->textBlock);
  ids->~NodeIds();
  MxMemFree(ids);  // with an inline text block
}

void OpcUaExtensionObject::ReleaseIds() {
  DestroyIds(m_ids);
  m_ids = nullptr;
}

namespace {
bool IsNs0NumericId(const OpcUaNodeId& id) { return id.Kind() == kOpcUaIdNumeric && id.NamespaceIndex() == 0; }
}  // namespace

void OpcUaExtensionObject::PrepareArena(OpcUaExtensionObject* structure, OpcUaDecodeContext* ctx,
                                        const uint8_t* buffer, uint32_t offset, uint32_t size,
                                        OpcUaArenaMeasureFn measure) {
  if (structure == nullptr || buffer == nullptr || offset >= size || measure == nullptr) return;
  NodeIds* ids = structure->m_ids;
  if (ids != nullptr && ids->previous != nullptr)
    return;  // pieces of a failed decode are spread over two arenas: own allocations this time
  OpcUaArenaMeasure m;
  m.walk.depth = ctx->depth;
  m.walk.maxDepth = ctx->maxDepth;
  uint32_t at = offset;
  if (!measure(buffer, &at, size, &m)) return;  // malformed: the decode says where
  const uint64_t total = m.objects + m.texts;
  if (total == 0 || total > 0x7FFFFFF0u || total > ctx->allocLimit - ctx->allocated) return;
  if (ids != nullptr && (ids->textBlock != nullptr || ids->textInline != 0)) {
    // Pieces of the earlier contents are in this record's arena: the record is set
    // aside and the ids go on in numbers or in a record of their own.
    if (IsNs0NumericId(ids->typeId) && IsNs0NumericId(ids->encodingId)) {
      structure->m_typeNumeric = ids->typeId.Numeric();
      structure->m_encodingNumeric = ids->encodingId.Numeric();
      structure->m_ids = nullptr;
    } else {
      void* block = MxMemAllocate(sizeof(NodeIds), nullptr, 0);
      if (block == nullptr) return;  // no memory: own allocations, the arena stays
      NodeIds* fresh = new (block) NodeIds();
      fresh->typeId.Assign(ids->typeId);
      fresh->encodingId.Assign(ids->encodingId);
      structure->m_ids = fresh;
    }
    ctx->arenaRetired = ids;
  }
  ctx->arenaObjects = uint32_t(m.objects);
  ctx->arenaTexts = uint32_t(m.texts);
  ctx->arenaOwner = structure;
  ctx->makeArena = &MakeArena;
}

MxResult OpcUaExtensionObject::FinishArena(OpcUaExtensionObject* structure, OpcUaDecodeContext* ctx,
                                           MxResult result) {
  if (structure == nullptr) return result;
  auto* retired = static_cast<NodeIds*>(ctx->arenaRetired);
  ctx->arenaRetired = nullptr;
  NodeIds* ids = structure->m_ids;
  if (result >= 0) {
    // Everything in the structure was decoded again: the earlier arenas are unused.
    DestroyIds(retired);
    if (ids != nullptr && ids->previous != nullptr) {
      DestroyIds(ids->previous);
      ids->previous = nullptr;
      if (ids->textBlock != nullptr) MxMemFree(ids->textBlock);
      ids->textBlock = nullptr;  // an inline arena goes with its record
    }
    return result;
  }
  // Failed part way: pieces decoded before the failure are in the new arena, the
  // rest still in the set-aside one; both are kept.
  if (retired != nullptr) {
    if (ids == nullptr)
      structure->m_ids = retired;  // nothing was carved: the record comes back as it was
    else
      ids->previous = retired;
  }
  return result;
}

// The arena goes behind the id record in one allocation when there is no record
// yet (the ids stay numeric: the record just mirrors them).
uint8_t* OpcUaExtensionObject::MakeArena(void* owner, uint32_t size) {
  auto* self = static_cast<OpcUaExtensionObject*>(owner);
  if (self->m_ids == nullptr) {
    constexpr size_t kHead = (sizeof(NodeIds) + 15) & ~size_t(15);
    void* block = MxMemAllocate(kHead + size, nullptr, 0);
    if (block == nullptr) return nullptr;
    self->m_ids = new (block) NodeIds();
    self->m_ids->typeId.SetNumeric(0, self->m_typeNumeric);
    self->m_ids->encodingId.SetNumeric(0, self->m_encodingNumeric);
    self->m_ids->textInline = 1;
    return static_cast<uint8_t*>(block) + kHead;
  }
  if (self->m_ids->textBlock != nullptr || self->m_ids->textInline != 0) return nullptr;
  self->m_ids->textBlock = static_cast<uint8_t*>(MxMemAllocate(size, nullptr, 0));
  return self->m_ids->textBlock;
}

void OpcUaExtensionObject::CopyIds(const OpcUaExtensionObject& other) {
  if (m_ids != nullptr && (m_ids->textBlock != nullptr || m_ids->textInline != 0 || m_ids->previous != nullptr)) {
    // The record keeps the arena of a decode: the members of a structure being
    // assigned still refer to it, so it stays until destruction or the next decode.
    if (other.m_ids != nullptr) {
      m_ids->typeId.Assign(other.m_ids->typeId);
      m_ids->encodingId.Assign(other.m_ids->encodingId);
    } else {
      m_ids->typeId.SetNumeric(0, other.m_typeNumeric);
      m_ids->encodingId.SetNumeric(0, other.m_encodingNumeric);
    }
    return;
  }
  ReleaseIds();
  if (other.m_ids == nullptr) return;
  // Without memory the copy keeps the numeric ids only.
  if (NodeIds* ids = EnsureIds()) {
    ids->typeId.Assign(other.m_ids->typeId);
    ids->encodingId.Assign(other.m_ids->encodingId);
  }
}

uint32_t OpcUaExtensionObject::GetBinaryEncodingId() const {
  return m_ids != nullptr ? Ns0Numeric(m_ids->encodingId) : m_encodingNumeric;
}

uint32_t OpcUaExtensionObject::GetTypeId() const {
  if (m_ids == nullptr) return m_typeNumeric;
  return m_ids->typeId.Kind() == kOpcUaIdNumeric ? m_ids->typeId.Numeric() : 0;
}

void OpcUaExtensionObject::SetBinaryEncodingId(uint32_t id) {
  if (m_ids != nullptr)
    m_ids->encodingId.SetNumeric(m_ids->encodingId.NamespaceIndex(), id);
  else
    m_encodingNumeric = id;
}

void OpcUaExtensionObject::SetTypeId(uint32_t id) {
  if (m_ids != nullptr)
    m_ids->typeId.SetNumeric(m_ids->typeId.NamespaceIndex(), id);
  else
    m_typeNumeric = id;
}

const OpcUaNodeId& OpcUaExtensionObject::TypeIdNode() const {
  NodeIds* ids = EnsureIds();
  return ids != nullptr ? ids->typeId : NullNodeId();
}

const OpcUaNodeId& OpcUaExtensionObject::EncodingIdNode() const {
  NodeIds* ids = EnsureIds();
  return ids != nullptr ? ids->encodingId : NullNodeId();
}

OpcUaNodeId& OpcUaExtensionObject::EncodingIdNode() {
  static OpcUaNodeId scratch;  // only without memory
  NodeIds* ids = EnsureIds();
  if (ids != nullptr) return ids->encodingId;
  scratch.SetNumeric(0, 0);
  return scratch;
}

MxResult OpcUaExtensionObject::WriteTypeIdJson(IJsonSaxWriter* writer) const {
  if (m_ids != nullptr) return m_ids->typeId.WriteJson(writer);
  const OpcUaNodeId id(0, m_typeNumeric);
  return id.WriteJson(writer);
}

MxResult OpcUaExtensionObject::EncodeEncodingId(uint8_t* buffer, uint32_t* offset, uint32_t size) const {
  if (m_ids != nullptr) return m_ids->encodingId.Encode(buffer, offset, size);
  return EncodeNs0Numeric(m_encodingNumeric, buffer, offset, size);
}

// The usual forms (two-byte, four-byte and numeric in namespace 0) are read in
// place; any other form is kept as a NodeId.
MxResult OpcUaExtensionObject::DecodeEncodingId(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                                                OpcUaDecodeContext* ctx) {
  const uint32_t at = *offset;
  if (buffer != nullptr && OpcUaFits(at, 1, size)) {
    const uint8_t form = buffer[at];
    uint32_t id = 0;
    uint32_t n = 0;
    if (form == 0x00 && OpcUaFits(at, 2, size)) {
      id = buffer[at + 1];
      n = 2;
    } else if (form == 0x01 && OpcUaFits(at, 4, size) && buffer[at + 1] == 0) {
      id = uint32_t(buffer[at + 2]) | uint32_t(buffer[at + 3]) << 8;
      n = 4;
    } else if (form == 0x02 && OpcUaFits(at, 7, size) && buffer[at + 1] == 0 && buffer[at + 2] == 0) {
      std::memcpy(&id, buffer + at + 3, 4);
      n = 7;
    }
    if (n != 0) {
      if (m_ids != nullptr)
        m_ids->encodingId.SetNumeric(0, id);
      else
        m_encodingNumeric = id;
      *offset = at + n;
      return MX_OK;
    }
  }
  if (m_ids == nullptr && ctx != nullptr && !ctx->Charge(sizeof(NodeIds))) return kOpcUaBadData;
  NodeIds* ids = EnsureIds();
  if (ids == nullptr) return kOpcUaNoMemory;
  return ids->encodingId.Decode(buffer, offset, size, ctx);
}

namespace {
// Destroys a body held with the given ownership (own allocation or in an arena).
void DestroyBody(OpcUaExtensionObject* body, uint8_t owns) {
  if (body == nullptr) return;
  if (owns == kOpcUaOwnAllocation)
    MxDelete(body);
  else if (owns == kOpcUaInArena)
    body->~OpcUaExtensionObject();
}
}  // namespace

void OpcUaExtensionObject::ReleaseBody() {
  DestroyBody(m_body, m_ownsBody);
  m_ownsBody = 0;
}

MxResult OpcUaExtensionObject::SetBody(OpcUaExtensionObject* body, bool takeOwnership) {
  if (body != m_body) ReleaseBody();
  m_body = body;
  if (body == nullptr)
    m_ownsBody = 0;
  else if (takeOwnership && m_ownsBody == 0)
    m_ownsBody = kOpcUaOwnAllocation;
  m_raw = nullptr;
  m_rawLength = 0;
  m_encodingNumeric = body != nullptr ? body->GetBinaryEncodingId() : 0;
  if (m_ids != nullptr) m_ids->encodingId.SetNumeric(0, m_encodingNumeric);
  m_bodyKind = body != nullptr ? kBodyBinary : kBodyNone;
  return MX_OK;
}

MxResult OpcUaExtensionObject::Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const {
  if (m_body != nullptr) return EncodeWithBody(m_body, buffer, offset, size);
  MxResult r = EncodeEncodingId(buffer, offset, size);
  if (r < 0) return r;
  if (m_bodyKind == kBodyNone) return OpcUaEncodeByte(kBodyNone, buffer, offset, size);
  if (m_rawLength > 0x7FFFFFFFu || (m_raw == nullptr && m_rawLength != 0)) return kOpcUaBadData;
  if (!OpcUaFits(*offset, 5 + uint64_t(m_rawLength), size)) return kOpcUaBadData;
  OpcUaEncodeByte(m_bodyKind, buffer, offset, size);
  OpcUaEncodeInt32(int32_t(m_rawLength), buffer, offset, size);
  return OpcUaEncodeBytes(m_raw, m_rawLength, buffer, offset, size);
}

MxResult OpcUaExtensionObject::Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaDecodeContext* ctx) {
  OPCUA_ENSURE_DECODE_CONTEXT(ctx, size);
  OpcUaDepthGuard depth(ctx);
  if (!depth.Ok()) return kOpcUaBadData;
  m_raw = nullptr;
  m_rawLength = 0;
  MxResult r = DecodeEncodingId(buffer, offset, size, ctx);
  if (r < 0) return r;
  uint8_t kind = 0;
  r = OpcUaDecodeByte(&kind, buffer, offset, size);
  if (r < 0) return r;
  if (kind > kBodyXml && buffer != nullptr) {
    *offset -= 1;
    return kOpcUaBadData;
  }
  m_bodyKind = kind;
  if (kind == kBodyNone) {
    ReleaseBody();
    m_body = nullptr;
    return MX_OK;
  }
  int32_t length = 0;
  r = OpcUaDecodeLength(&length, 1, buffer, offset, size);
  if (r < 0) return r;
  if (length < 0) {
    *offset -= 4;
    return kOpcUaBadData;
  }
  uint32_t bodyStart = *offset;
  uint32_t bodyEnd = bodyStart + uint32_t(length);  // within size: checked with the length
  uint32_t id = kind == kBodyBinary ? OpcUaExtensionObject::GetBinaryEncodingId() : 0;
  // An attached body is decoded into only when it is of the announced type (and not
  // in the arena of an earlier decode).
  if (m_body != nullptr && (id == 0 || m_body->GetBinaryEncodingId() != id || m_ownsBody == kOpcUaInArena)) {
    ReleaseBody();
    m_body = nullptr;
  }
  if (m_body == nullptr && id != 0 && buffer != nullptr && OpcUaStructureFactory::Knows(int32_t(id))) {
    // A known type that cannot be made (budget or memory) is a failure, not an unknown body.
    MxResult made = MX_OK;
    uint8_t where = 0;
    m_body = OpcUaStructureFactory::CreateForDecode(int32_t(id), ctx, &made, &where);
    m_ownsBody = m_body != nullptr ? where : 0;
    if (m_body == nullptr) {
      *offset = bodyStart - 4;
      return made;
    }
  }
  if (m_body != nullptr) {
    // The body is read within its announced length; the offset then continues
    // after the body whatever the body's decoder consumed.
    uint32_t at = bodyStart;
    r = m_body->Decode(buffer, &at, bodyEnd, ctx);
    if (r < 0) {
      *offset = at;
      return r;
    }
    *offset = bodyEnd;
    return MX_OK;
  }
  m_raw = length > 0 && buffer != nullptr ? buffer + bodyStart : nullptr;
  m_rawLength = uint32_t(length);
  *offset = bodyEnd;
  return MX_OK;
}

MxResult OpcUaExtensionObject::Skip(const uint8_t* buffer, uint32_t* offset, uint32_t size) {
  uint32_t at = *offset;
  MxResult r = OpcUaNodeId::Skip(buffer, &at, size);
  if (r < 0) return r;
  if (!OpcUaFits(at, 1, size)) return kOpcUaBadData;
  uint8_t kind = buffer[at++];
  if (kind > kBodyXml) return kOpcUaBadData;
  if (kind != kBodyNone) {
    int32_t length = 0;
    r = OpcUaDecodeLength(&length, 1, buffer, &at, size);
    if (r < 0) return r;
    if (length < 0) return kOpcUaBadData;
    at += uint32_t(length);
  }
  *offset = at;
  return MX_OK;
}

MxResult OpcUaExtensionObject::DecodeToPointer(OpcUaStructurePtr* field, const uint8_t* buffer, uint32_t* offset,
                                               uint32_t size, OpcUaDecodeContext* ctx) {
  OpcUaExtensionObject temp;
  MxResult r = temp.Decode(buffer, offset, size, ctx);
  if (r < 0) return r;  // the temporary frees a body it made
  const uint8_t owns = temp.m_ownsBody;
  OpcUaExtensionObject* body = temp.ReleaseBodyOwnership();
  field->Reset();
  field->m_ptr = body;
  field->m_owns = body != nullptr ? owns : 0;
  return MX_OK;
}

MxResult OpcUaExtensionObject::EncodeFromPointer(const OpcUaExtensionObject* body, uint8_t* buffer, uint32_t* offset,
                                                 uint32_t size) {
  if (body == nullptr) {
    // Null encoding NodeId (two-byte form 0) and no body.
    if (!OpcUaFits(*offset, 3, size)) return kOpcUaBadData;
    if (buffer != nullptr) std::memset(buffer + *offset, 0, 3);
    *offset += 3;
    return MX_OK;
  }
  return EncodeWithBody(body, buffer, offset, size);
}

// ---- body-pointer field -----------------------------------------------------------

void OpcUaStructurePtr::Reset(OpcUaExtensionObject* body, bool takeOwnership) {
  if (body == m_ptr) {
    if (takeOwnership && body != nullptr && m_owns == 0) m_owns = kOpcUaOwnAllocation;
    return;
  }
  DestroyBody(m_ptr, m_owns);
  m_ptr = body;
  m_owns = body != nullptr && takeOwnership ? 1 : 0;
}

// ---- envelope ---------------------------------------------------------------------

uint32_t OpcUaTypedStructure::GetBinaryEncodingId() const {
  if (m_encodingId.hasNamespaceUri != 0 || m_encodingId.hasServerIndex != 0) return 0;
  return Ns0Numeric(m_encodingId.nodeId);
}

MxResult OpcUaTypedStructure::SetBody(OpcUaExtensionObject* body, bool takeOwnership) {
  if (body != m_body) DestroyBody(m_body, m_ownsBody);
  if (body != m_body) m_ownsBody = 0;
  m_body = body;
  if (body != nullptr && takeOwnership && m_ownsBody == 0) m_ownsBody = kOpcUaOwnAllocation;
  if (body == nullptr) m_ownsBody = 0;
  m_encodingId.hasNamespaceUri = 0;
  m_encodingId.hasServerIndex = 0;
  m_encodingId.namespaceUri.Clear();
  m_encodingId.nodeId.SetNumeric(0, body != nullptr ? body->GetBinaryEncodingId() : 0);
  return MX_OK;
}

MxResult OpcUaTypedStructure::Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const {
  MxResult r = m_encodingId.Encode(buffer, offset, size);
  if (r >= 0 && m_body != nullptr) r = m_body->Encode(buffer, offset, size);
  return r;
}

MxResult OpcUaTypedStructure::Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaDecodeContext* ctx) {
  const bool top = ctx == nullptr;
  OpcUaDecodeContext topContext;
  if (top) {
    topContext = OpcUaDecodeContext::ForInput(size);
    ctx = &topContext;
  }
  MxResult r = m_encodingId.Decode(buffer, offset, size, ctx);
  if (r < 0) return r;
  uint32_t id = GetBinaryEncodingId();
  if (m_body != nullptr && (id == 0 || m_body->GetBinaryEncodingId() != id || m_ownsBody == kOpcUaInArena)) {
    DestroyBody(m_body, m_ownsBody);
    m_body = nullptr;
    m_ownsBody = 0;
  }
  if (m_body == nullptr && id != 0 && OpcUaStructureFactory::Knows(int32_t(id))) {
    MxResult made = MX_OK;
    uint8_t where = 0;
    m_body = OpcUaStructureFactory::CreateForDecode(int32_t(id), ctx, &made, &where);
    m_ownsBody = m_body != nullptr ? where : 0;
    if (m_body == nullptr) return made;
  }
  if (m_body == nullptr) return r;  // unknown type: the body bytes stay unread
  OpcUaDepthGuard depth(ctx);
  if (!depth.Ok()) return kOpcUaBadData;
  if (!top) return m_body->Decode(buffer, offset, size, ctx);
  // A message decoded from the top keeps its contents in one arena of the body.
  OpcUaExtensionObject::PrepareArena(m_body, ctx, buffer, *offset, size,
                                     OpcUaStructureFactory::MeasureFor(int32_t(id)));
  return OpcUaExtensionObject::FinishArena(m_body, ctx, m_body->Decode(buffer, offset, size, ctx));
}

// ---- factory ----------------------------------------------------------------------

namespace {
const OpcUaFactoryEntry* FindEntry(int32_t encodingId) {
  if (encodingId <= 0) return nullptr;
  uint32_t id = uint32_t(encodingId);
  size_t lo = 0;
  size_t hi = g_OpcUaFactoryTableSize;
  while (lo < hi) {
    size_t mid = lo + (hi - lo) / 2;
    uint32_t at = g_OpcUaFactoryTable[mid].encodingId;
    if (at == id) return &g_OpcUaFactoryTable[mid];
    if (at < id)
      lo = mid + 1;
    else
      hi = mid;
  }
  return nullptr;
}
}  // namespace

OpcUaExtensionObject* OpcUaStructureFactory::CreateByEncodingId(int32_t encodingId) {
  const OpcUaFactoryEntry* entry = FindEntry(encodingId);
  return entry != nullptr && entry->create != nullptr ? entry->create() : nullptr;
}

bool OpcUaStructureFactory::Knows(int32_t encodingId) { return FindEntry(encodingId) != nullptr; }

OpcUaExtensionObject* OpcUaStructureFactory::CreateForDecode(int32_t encodingId, OpcUaDecodeContext* ctx,
                                                            MxResult* result, uint8_t* where) {
  const OpcUaFactoryEntry* entry = FindEntry(encodingId);
  if (entry == nullptr || entry->construct == nullptr) {
    *result = kOpcUaBadData;
    return nullptr;
  }
  // An own allocation is made as MxNew makes it: MxDelete destroys it.
  void* at = OpcUaDecodeNew(ctx, entry->objectSize, result, where);
  return at != nullptr ? entry->construct(at) : nullptr;
}

OpcUaArenaMeasureFn OpcUaStructureFactory::MeasureFor(int32_t encodingId) {
  const OpcUaFactoryEntry* entry = FindEntry(encodingId);
  return entry != nullptr ? entry->measure : nullptr;
}

bool OpcUaExtensionObject::MeasureArena(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                                        OpcUaArenaMeasure* m) {
  OpcUaDepthGuard depth(&m->walk);
  uint32_t at = *offset;
  if (!depth.Ok() || buffer == nullptr || !OpcUaFits(at, 1, size)) return false;
  // The encoding id as Decode reads it: a numeric id of namespace 0 names the body.
  uint32_t id = 0;
  const uint8_t form = buffer[at] & 0x0F;
  if (form == 0x00 && OpcUaFits(at, 2, size)) {
    id = buffer[at + 1];
  } else if (form == 0x01 && OpcUaFits(at, 4, size) && buffer[at + 1] == 0) {
    id = uint32_t(buffer[at + 2]) | uint32_t(buffer[at + 3]) << 8;
  } else if (form == 0x02 && OpcUaFits(at, 7, size) && buffer[at + 1] == 0 && buffer[at + 2] == 0) {
    std::memcpy(&id, buffer + at + 3, 4);
  }
  if (!OpcUaNodeId::MeasureArena(buffer, &at, size, m) || !OpcUaFits(at, 1, size)) return false;
  const uint8_t kind = buffer[at++];
  if (kind > kBodyXml) return false;
  if (kind != kBodyNone) {
    int32_t length = 0;
    if (OpcUaDecodeLength(&length, 1, buffer, &at, size) < 0 || length < 0) return false;
    const uint32_t bodyEnd = at + uint32_t(length);
    const OpcUaFactoryEntry* entry = kind == kBodyBinary && id != 0 ? FindEntry(int32_t(id)) : nullptr;
    if (entry != nullptr) {
      m->Object(entry->objectSize);
      if (!entry->measure(buffer, &at, bodyEnd, m)) return false;
    }
    at = bodyEnd;
  }
  *offset = at;
  return true;
}
