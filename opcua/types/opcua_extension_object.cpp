// ExtensionObject, body-pointer fields, the message envelope and the factory.
#include "opcua/types/opcua_extension_object.h"

#include <cstring>
#include <new>

#include "module/base/mx_alloc.h"
#include "os/le_bytes.h"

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
      le::Put16(buffer + at + 2, uint16_t(id));
    }
    *offset = at + 4;
  } else {
    if (!OpcUaFits(at, 7, size)) return kOpcUaBadData;
    if (buffer != nullptr) {
      buffer[at] = 0x02;
      buffer[at + 1] = 0;
      buffer[at + 2] = 0;
      le::Put<uint32_t>(buffer + at + 3, id);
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
  if (MxSucceeded(r)) r = OpcUaEncodeByte(kBodyBinary, buffer, offset, size);
  if (MxFailed(r)) return r;
  uint32_t lengthAt = *offset;
  r = OpcUaEncodeInt32(0, buffer, offset, size);
  if (MxFailed(r)) return r;
  uint32_t bodyStart = *offset;
  r = body->Encode(buffer, offset, size);
  if (MxFailed(r)) return r;
  uint32_t length = *offset - bodyStart;
  if (length > 0x7FFFFFFFu) return kOpcUaBadData;
  if (buffer != nullptr) le::Put<uint32_t>(buffer + lengthAt, length);
  return MX_OK;
}

// ---- ExtensionObject ------------------------------------------------------------

namespace {
bool IsNs0NumericId(const OpcUaNodeId& id) { return id.Kind() == kOpcUaIdNumeric && id.NamespaceIndex() == 0; }

// Destroys a body held with the given ownership (own allocation or in an arena).
void DestroyBody(OpcUaExtensionObject* body, uint8_t owns) {
  if (body == nullptr) return;
  if (owns == kOpcUaOwnAllocation)
    MxDelete(body);
  else if (owns == kOpcUaInArena)
    body->~OpcUaExtensionObject();
}

// Reads an encoding id in one of the usual forms (two-byte, four-byte and numeric,
// namespace 0) in place; false (offset unchanged) for any other form. formMask 0x0F
// passes over the namespace-URI and server-index bits of the encoding byte, as a
// standalone NodeId reads it.
bool ReadNs0NumericId(const uint8_t* buffer, uint32_t* offset, uint32_t size, uint32_t* id, uint8_t formMask = 0xFF) {
  const uint32_t at = *offset;
  if (buffer == nullptr || !OpcUaFits(at, 1, size)) return false;
  const uint8_t form = buffer[at] & formMask;
  if (form == 0x00 && OpcUaFits(at, 2, size)) {
    *id = buffer[at + 1];
    *offset = at + 2;
  } else if (form == 0x01 && OpcUaFits(at, 4, size) && buffer[at + 1] == 0) {
    *id = le::U16(buffer + at + 2);
    *offset = at + 4;
  } else if (form == 0x02 && OpcUaFits(at, 7, size) && buffer[at + 1] == 0 && buffer[at + 2] == 0) {
    *id = le::Get<uint32_t>(buffer + at + 3);
    *offset = at + 7;
  } else {
    return false;
  }
  return true;
}

// Body kind, length and body after the encoding id (id: the numeric encoding id of
// namespace 0, else 0). body/owns hold an attached body on entry, which is decoded
// into only when it is of the announced type and not in the arena of an earlier
// decode; a body made here is left in body/owns even when its decode fails.
MxResult DecodeBodyAfterId(uint32_t id, uint8_t* kind, OpcUaExtensionObject** body, uint8_t* owns,
                           const uint8_t** raw, uint32_t* rawLength, const uint8_t* buffer,
                           uint32_t* offset, uint32_t size, OpcUaDecodeContext* ctx) {
  *raw = nullptr;
  *rawLength = 0;
  uint8_t readKind = 0;
  MxResult r = OpcUaDecodeByte(&readKind, buffer, offset, size);
  if (MxFailed(r)) return r;
  if (readKind > kBodyXml && buffer != nullptr) {
    *offset -= 1;
    return kOpcUaBadData;  // the value keeps its kind
  }
  if (readKind == kBodyNone) {
    *kind = readKind;
    DestroyBody(*body, *owns);
    *body = nullptr;
    *owns = 0;
    return MX_OK;
  }
  int32_t length = 0;
  r = OpcUaDecodeLength(&length, 1, buffer, offset, size);
  if (MxFailed(r)) return r;
  if (length < 0) {
    *offset -= 4;
    return kOpcUaBadData;
  }
  // The kind changes only with a body length that holds.
  *kind = readKind;
  const uint32_t bodyStart = *offset;
  const uint32_t bodyEnd = bodyStart + uint32_t(length);  // within size: checked with the length
  if (*kind != kBodyBinary) id = 0;
  if (*body != nullptr && (id == 0 || (*body)->GetBinaryEncodingId() != id || *owns == kOpcUaInArena)) {
    DestroyBody(*body, *owns);
    *body = nullptr;
    *owns = 0;
  }
  if (*body == nullptr && id != 0 && buffer != nullptr && OpcUaStructureFactory::Knows(int32_t(id))) {
    // A known type that cannot be made (budget or memory) is a failure, not an unknown body.
    MxResult made = MX_OK;
    uint8_t where = 0;
    *body = OpcUaStructureFactory::CreateByEncodingId(int32_t(id), ctx, &made, &where);
    *owns = *body != nullptr ? where : 0;
    if (*body == nullptr) {
      *offset = bodyStart - 4;
      return made;
    }
  }
  if (*body != nullptr) {
    // The body is read within its announced length and must fill it: a body that its
    // type's fields end short of (a count or a length one less somewhere inside, which
    // drops what follows it) is refused where its fields ended, not skipped over.
    uint32_t at = bodyStart;
    r = (*body)->Decode(buffer, &at, bodyEnd, ctx);
    if (MxSucceeded(r) && at != bodyEnd) {
      const char* name = OpcUaStructureFactory::NameOf(int32_t(id));
      OpcUaNoteShortBody(ctx, name != nullptr ? name : "a structure body", bodyStart, bodyEnd);
      r = kOpcUaBadData;
    }
    if (MxFailed(r)) {
      *offset = at;
      return r;
    }
    *offset = bodyEnd;
    return MX_OK;
  }
  *raw = length > 0 && buffer != nullptr ? buffer + bodyStart : nullptr;
  *rawLength = uint32_t(length);
  *offset = bodyEnd;
  return MX_OK;
}
}  // namespace

void OpcUaExtensionObject::ClassIds(uint32_t* typeId, uint32_t* encodingId) {
  // Without the record the table answers the class's ids.
  Side* side = m_side;
  m_side = nullptr;
  *typeId = GetTypeId();
  *encodingId = GetBinaryEncodingId();
  m_side = side;
}

OpcUaExtensionObject::Side* OpcUaExtensionObject::MakeSide() const {
  if (m_side != nullptr) return m_side;
  void* block = MxMemAllocate(sizeof(Side), nullptr, 0);
  if (block == nullptr) return nullptr;
  auto* side = new (block) Side();
  side->where = kOpcUaOwnAllocation;
  side->typeNumeric = GetTypeId();
  side->encodingNumeric = GetBinaryEncodingId();
  m_side = side;
  return side;
}

OpcUaExtensionObject::Side* OpcUaExtensionObject::MakeSideForDecode(OpcUaDecodeContext* ctx, MxResult* result) {
  if (m_side != nullptr) return m_side;
  uint8_t where = 0;
  void* block = OpcUaDecodeNew(ctx, sizeof(Side), result, &where);
  if (block == nullptr) return nullptr;
  auto* side = new (block) Side();
  side->where = where;
  side->typeNumeric = GetTypeId();
  side->encodingNumeric = GetBinaryEncodingId();
  m_side = side;
  return side;
}

OpcUaExtensionObject::NodeIds* OpcUaExtensionObject::EnsureNodeIds() const {
  Side* side = MakeSide();
  if (side == nullptr) return nullptr;
  if (side->nodeIds != nullptr) return side->nodeIds;
  void* block = MxMemAllocate(sizeof(NodeIds), nullptr, 0);
  if (block == nullptr) return nullptr;
  side->nodeIds = new (block) NodeIds();
  side->nodeIds->typeId.SetNumeric(0, side->typeNumeric);
  side->nodeIds->encodingId.SetNumeric(0, side->encodingNumeric);
  return side->nodeIds;
}

void OpcUaExtensionObject::EmptySide(Side* side) {
  DestroySide(side->previous);
  DestroyBody(side->body, side->ownsBody);
  if (side->nodeIds != nullptr) {
    side->nodeIds->~NodeIds();
    MxMemFree(side->nodeIds);
  }
  if (side->textBlock != nullptr) MxMemFree(side->textBlock);
  side->~Side();
}

void OpcUaExtensionObject::DestroySide(Side* side) {
  if (side == nullptr) return;
  const uint8_t where = side->where;
  EmptySide(side);
  if (where == kOpcUaOwnAllocation) MxMemFree(side);  // with an inline arena; in an arena: goes with it
}

void OpcUaExtensionObject::RetireSide(Side* side, OpcUaDecodeContext* ctx) {
  OpcUaArenaSpare* spare = ctx->spare;
  if (side == nullptr || spare == nullptr || side->textInline == 0 || side->where != kOpcUaOwnAllocation) {
    DestroySide(side);
    return;
  }
  const uint64_t capacity = side->inlineCapacity;
  EmptySide(side);
  // Kept only while it is about the size the holder's messages need now: one
  // outsized message leaves no large block behind for long.
  const uint64_t needed = uint64_t(ctx->arenaObjects) + ctx->arenaTexts;
  if (capacity > 2 * needed + 4096) {
    MxMemFree(side);
    return;
  }
  if (spare->block != nullptr) MxMemFree(spare->block);
  spare->block = side;
  spare->capacity = uint32_t(capacity);
}

OpcUaExtensionObject::OpcUaExtensionObject(const OpcUaExtensionObject& other, uint32_t classTypeId,
                                           uint32_t classEncodingId) {
  CopyFrom(other, classTypeId, classEncodingId);
}

OpcUaExtensionObject& OpcUaExtensionObject::operator=(const OpcUaExtensionObject& other) {
  if (this == &other) return *this;
  uint32_t typeId = 0;
  uint32_t encodingId = 0;
  ClassIds(&typeId, &encodingId);
  CopyFrom(other, typeId, encodingId);
  return *this;
}

// Takes over other's ids and shares its raw body or body (never owned). A record
// that keeps the arena of a decode stays: the members of a structure being
// assigned still refer to it until destruction or the next decode.
void OpcUaExtensionObject::CopyFrom(const OpcUaExtensionObject& other, uint32_t classTypeId,
                                    uint32_t classEncodingId) {
  const Side* from = other.m_side;
  const bool foreignIds = from != nullptr && from->nodeIds != nullptr &&
                          (!IsNs0NumericId(from->nodeIds->typeId) || !IsNs0NumericId(from->nodeIds->encodingId));
  const uint32_t typeId = other.GetTypeId();
  const uint32_t encodingId = other.GetBinaryEncodingId();
  const bool holds = from != nullptr && (from->body != nullptr || from->bodyKind != kBodyNone);
  const bool failed = other.DecodeFailed();  // a copy of a failed decode is no value either
  Side* side = m_side;
  if (side != nullptr) {
    side->decodeFailed = 0;
    DestroyBody(side->body, side->ownsBody);
    side->body = nullptr;
    side->ownsBody = 0;
    side->raw = nullptr;
    side->rawLength = 0;
    side->bodyKind = kBodyNone;
    if (side->nodeIds != nullptr) {
      side->nodeIds->~NodeIds();
      MxMemFree(side->nodeIds);
      side->nodeIds = nullptr;
    }
    side->typeNumeric = classTypeId;
    side->encodingNumeric = classEncodingId;
  }
  if (!foreignIds && !holds && !failed && typeId == classTypeId && encodingId == classEncodingId) {
    if (side != nullptr && side->textBlock == nullptr && side->textInline == 0 && side->previous == nullptr) {
      DestroySide(side);
      m_side = nullptr;
    }
    return;
  }
  if (side == nullptr) {
    // The record starts from the class's ids (no record: the table answers them).
    void* block = MxMemAllocate(sizeof(Side), nullptr, 0);
    if (block == nullptr) return;  // no memory: the copy stays null with its class's ids
    side = new (block) Side();
    side->where = kOpcUaOwnAllocation;
    m_side = side;
  }
  side->typeNumeric = typeId;
  side->encodingNumeric = encodingId;
  side->decodeFailed = failed ? 1 : 0;
  if (foreignIds) {
    // Without memory the copy keeps the numeric ids only.
    void* block = MxMemAllocate(sizeof(NodeIds), nullptr, 0);
    if (block != nullptr) {
      side->nodeIds = new (block) NodeIds();
      side->nodeIds->typeId.Assign(from->nodeIds->typeId);
      side->nodeIds->encodingId.Assign(from->nodeIds->encodingId);
    }
  }
  if (holds) {
    side->raw = from->raw;
    side->rawLength = from->rawLength;
    side->body = from->body;
    side->bodyKind = from->bodyKind;
  }
}

uint32_t OpcUaExtensionObject::GetBinaryEncodingId() const {
  const Side* side = m_side;
  if (side == nullptr) return 0;
  return side->nodeIds != nullptr ? Ns0Numeric(side->nodeIds->encodingId) : side->encodingNumeric;
}

uint32_t OpcUaExtensionObject::GetTypeId() const {
  const Side* side = m_side;
  if (side == nullptr) return 0;
  if (side->nodeIds == nullptr) return side->typeNumeric;
  return side->nodeIds->typeId.Kind() == kOpcUaIdNumeric ? side->nodeIds->typeId.Numeric() : 0;
}

void OpcUaExtensionObject::SetBinaryEncodingId(uint32_t id) {
  if (m_side == nullptr && id == GetBinaryEncodingId()) return;
  Side* side = MakeSide();
  if (side == nullptr) return;
  if (side->nodeIds != nullptr)
    side->nodeIds->encodingId.SetNumeric(side->nodeIds->encodingId.NamespaceIndex(), id);
  else
    side->encodingNumeric = id;
}

void OpcUaExtensionObject::SetTypeId(uint32_t id) {
  if (m_side == nullptr && id == GetTypeId()) return;
  Side* side = MakeSide();
  if (side == nullptr) return;
  if (side->nodeIds != nullptr)
    side->nodeIds->typeId.SetNumeric(side->nodeIds->typeId.NamespaceIndex(), id);
  else
    side->typeNumeric = id;
}

void OpcUaExtensionObject::PrepareArena(OpcUaExtensionObject* structure, OpcUaDecodeContext* ctx,
                                        const uint8_t* buffer, uint32_t offset, uint32_t size,
                                        OpcUaArenaMeasureFn measure) {
  if (structure == nullptr || buffer == nullptr || offset >= size || measure == nullptr) return;
  Side* side = structure->m_side;
  if (side != nullptr && side->previous != nullptr)
    return;  // pieces of a failed decode are spread over two arenas: own allocations this time
  OpcUaArenaMeasure m;
  m.walk.depth = ctx->depth;
  m.walk.maxDepth = ctx->maxDepth;
  uint32_t at = offset;
  if (!measure(buffer, &at, size, &m)) return;  // malformed: the decode says where
  const uint64_t total = m.objects + m.texts;
  if (total == 0 || total > 0x7FFFFFF0u || total > ctx->allocLimit - ctx->allocated) return;
  if (side != nullptr && (side->textBlock != nullptr || side->textInline != 0)) {
    // Pieces of the earlier contents are in this record's arena: the record is set
    // aside and ids and body go on in a record of their own (or none when the class
    // answers the ids and there is no body).
    uint32_t typeId = 0;
    uint32_t encodingId = 0;
    structure->m_side = nullptr;
    structure->ClassIds(&typeId, &encodingId);
    const bool plain = side->nodeIds == nullptr && side->body == nullptr && side->bodyKind == kBodyNone &&
                       side->typeNumeric == typeId && side->encodingNumeric == encodingId;
    if (!plain) {
      void* block = MxMemAllocate(sizeof(Side), nullptr, 0);
      if (block == nullptr) {
        structure->m_side = side;
        return;  // no memory: own allocations, the arena stays
      }
      Side* fresh = new (block) Side();
      fresh->where = kOpcUaOwnAllocation;
      fresh->typeNumeric = side->typeNumeric;
      fresh->encodingNumeric = side->encodingNumeric;
      fresh->nodeIds = side->nodeIds;
      fresh->raw = side->raw;
      fresh->rawLength = side->rawLength;
      fresh->body = side->body;
      fresh->bodyKind = side->bodyKind;
      fresh->ownsBody = side->ownsBody;
      side->nodeIds = nullptr;
      side->body = nullptr;
      side->ownsBody = 0;
      structure->m_side = fresh;
    }
    ctx->arenaRetired = side;
  }
  ctx->arenaObjects = uint32_t(m.objects);
  ctx->arenaTexts = uint32_t(m.texts);
  ctx->arenaOwner = structure;
  ctx->makeArena = &MakeArena;
}

MxResult OpcUaExtensionObject::FinishArena(OpcUaExtensionObject* structure, OpcUaDecodeContext* ctx,
                                           MxResult result) {
  if (structure == nullptr) return result;
  auto* retired = static_cast<Side*>(ctx->arenaRetired);
  ctx->arenaRetired = nullptr;
  Side* side = structure->m_side;
  if (MxSucceeded(result)) {
    // Everything in the structure was decoded again: the earlier arenas are unused.
    RetireSide(retired, ctx);
    if (side != nullptr && side->previous != nullptr) {
      DestroySide(side->previous);
      side->previous = nullptr;
      if (side->textBlock != nullptr) MxMemFree(side->textBlock);
      side->textBlock = nullptr;  // an inline arena goes with its record
    }
    return result;
  }
  // Failed part way: pieces decoded before the failure are in the new arena, the
  // rest still in the set-aside one; both are kept.
  if (retired != nullptr) {
    if (side == nullptr)
      structure->m_side = retired;  // nothing was carved: the record comes back as it was
    else
      side->previous = retired;
  }
  return result;
}

// The arena goes behind the side record in one allocation when there is no record
// yet (the record then holds the class's ids).
uint8_t* OpcUaExtensionObject::MakeArena(OpcUaDecodeContext* ctx, uint32_t size) {
  auto* self = static_cast<OpcUaExtensionObject*>(ctx->arenaOwner);
  Side* side = self->m_side;
  if (side == nullptr) {
    constexpr size_t kHead = (sizeof(Side) + 15) & ~size_t(15);
    OpcUaArenaSpare* spare = ctx->spare;
    void* block = nullptr;
    uint32_t capacity = size;
    if (spare != nullptr && spare->block != nullptr && spare->capacity >= size) {
      block = spare->block;
      capacity = spare->capacity;
      *spare = OpcUaArenaSpare{};
    } else {
      block = MxMemAllocate(kHead + size, nullptr, 0);
    }
    if (block == nullptr) return nullptr;
    side = new (block) Side();
    side->where = kOpcUaOwnAllocation;
    side->typeNumeric = self->GetTypeId();
    side->encodingNumeric = self->GetBinaryEncodingId();
    side->textInline = 1;
    side->inlineCapacity = capacity;
    self->m_side = side;
    return static_cast<uint8_t*>(block) + kHead;
  }
  if (side->textBlock != nullptr || side->textInline != 0) return nullptr;
  side->textBlock = static_cast<uint8_t*>(MxMemAllocate(size, nullptr, 0));
  return side->textBlock;
}

const OpcUaNodeId& OpcUaExtensionObject::EncodingIdNode() const {
  NodeIds* ids = EnsureNodeIds();
  return ids != nullptr ? ids->encodingId : NullNodeId();
}


MxResult OpcUaExtensionObject::WriteTypeIdJson(IJsonSaxWriter* writer) const {
  if (m_side != nullptr && m_side->nodeIds != nullptr) return m_side->nodeIds->typeId.WriteJson(writer);
  const OpcUaNodeId id(0, GetTypeId());
  return id.WriteJson(writer);
}

MxResult OpcUaExtensionObject::EncodeEncodingId(uint8_t* buffer, uint32_t* offset, uint32_t size) const {
  if (m_side != nullptr && m_side->nodeIds != nullptr) return m_side->nodeIds->encodingId.Encode(buffer, offset, size);
  return EncodeNs0Numeric(GetBinaryEncodingId(), buffer, offset, size);
}

MxResult OpcUaExtensionObject::SetBody(OpcUaExtensionObject* body, bool takeOwnership) {
  Side* side = m_side;
  if (side == nullptr) {
    if (body == nullptr && GetBinaryEncodingId() == 0) return MX_OK;  // nothing attached, id 0 already
    side = MakeSide();
    if (side == nullptr) return kOpcUaNoMemory;
  }
  if (body != side->body) {
    DestroyBody(side->body, side->ownsBody);
    side->ownsBody = 0;
  }
  side->body = body;
  if (body == nullptr)
    side->ownsBody = 0;
  else if (takeOwnership && side->ownsBody == 0)
    side->ownsBody = kOpcUaOwnAllocation;
  side->raw = nullptr;
  side->rawLength = 0;
  side->encodingNumeric = body != nullptr ? body->GetBinaryEncodingId() : 0;
  if (side->nodeIds != nullptr) side->nodeIds->encodingId.SetNumeric(0, side->encodingNumeric);
  side->bodyKind = body != nullptr ? kBodyBinary : kBodyNone;
  return MX_OK;
}

MxResult OpcUaExtensionObject::Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const {
  const Side* side = m_side;
  if (DecodeFailed()) return kOpcUaBadData;
  if (side != nullptr && side->body != nullptr) return EncodeWithBody(side->body, buffer, offset, size);
  MxResult r = EncodeEncodingId(buffer, offset, size);
  if (MxFailed(r)) return r;
  if (side == nullptr || side->bodyKind == kBodyNone) return OpcUaEncodeByte(kBodyNone, buffer, offset, size);
  const uint32_t length = side->rawLength;
  if (length > 0x7FFFFFFFu || (side->raw == nullptr && length != 0)) return kOpcUaBadData;
  if (!OpcUaFits(*offset, 5 + uint64_t(length), size)) return kOpcUaBadData;
  MxIgnore(OpcUaEncodeByte(side->bodyKind, buffer, offset, size), "room checked above");
  MxIgnore(OpcUaEncodeInt32(int32_t(length), buffer, offset, size), "room checked above");
  return OpcUaEncodeBytes(side->raw, length, buffer, offset, size);
}

void OpcUaExtensionObject::MarkDecodeFailed() {
  Side* side = MakeSide();
  if (side != nullptr) side->decodeFailed = 1;
}

void OpcUaExtensionObject::ForgetDecodeFailure() {
  Side* side = m_side;
  side->decodeFailed = 0;
  uint32_t typeId = 0;
  uint32_t encodingId = 0;
  ClassIds(&typeId, &encodingId);
  const bool onlyTheMark = side->where == kOpcUaOwnAllocation && side->nodeIds == nullptr && side->body == nullptr &&
                           side->bodyKind == kBodyNone && side->raw == nullptr && side->textBlock == nullptr &&
                           side->textInline == 0 && side->previous == nullptr && side->typeNumeric == typeId &&
                           side->encodingNumeric == encodingId;
  if (onlyTheMark) {
    DestroySide(side);
    m_side = nullptr;
  }
}

MxResult OpcUaExtensionObject::StructureDecodeFailed(OpcUaDecodeContext* ctx, const char* structure, uint32_t* offset,
                                                     uint32_t at, MxResult r) {
  MarkDecodeFailed();
  return OpcUaStructureDecodeFailed(ctx, structure, offset, at, r);
}

MxResult OpcUaExtensionObject::Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaDecodeContext* ctx) {
  OPCUA_ENSURE_DECODE_CONTEXT(ctx, size);
  const MxResult r = DecodeValue(buffer, offset, size, ctx);
  if (MxFailed(r))
    MarkDecodeFailed();
  else
    ClearDecodeFailed();
  return r;
}

// The usual id forms are read in place; any other form is kept as a NodeId. The
// side record is made only when the value is not null (or has it already).
MxResult OpcUaExtensionObject::DecodeValue(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                                           OpcUaDecodeContext* ctx) {
  OpcUaDepthGuard depth(ctx);
  if (!depth.Ok()) return kOpcUaBadData;
  if (m_side != nullptr && m_side->where == kOpcUaInArena) {
    // A record in the arena of an earlier decode is not decoded into again.
    DestroySide(m_side);
    m_side = nullptr;
  }
  if (m_side != nullptr) {
    m_side->raw = nullptr;
    m_side->rawLength = 0;
  }
  MxResult r = MX_OK;
  uint32_t id = 0;
  const bool numeric = ReadNs0NumericId(buffer, offset, size, &id);
  if (!numeric) {
    if ((m_side == nullptr || m_side->nodeIds == nullptr) && !ctx->Charge(sizeof(NodeIds))) return kOpcUaBadData;
    Side* side = MakeSideForDecode(ctx, &r);
    if (side == nullptr) return r;
    NodeIds* ids = EnsureNodeIds();
    if (ids == nullptr) return kOpcUaNoMemory;
    r = ids->encodingId.Decode(buffer, offset, size, ctx);
    if (MxFailed(r)) return r;
    id = Ns0Numeric(ids->encodingId);
  } else if (m_side != nullptr) {
    if (m_side->nodeIds != nullptr)
      m_side->nodeIds->encodingId.SetNumeric(0, id);
    else
      m_side->encodingNumeric = id;
  }
  if (m_side == nullptr) {
    // A null value of the class's ids needs no record.
    const uint32_t at = *offset;
    if (buffer != nullptr && !OpcUaFits(at, 1, size)) return kOpcUaBadData;
    if (buffer != nullptr && buffer[at] == kBodyNone && id == GetBinaryEncodingId()) {
      *offset = at + 1;
      return MX_OK;
    }
    Side* side = MakeSideForDecode(ctx, &r);
    if (side == nullptr) return r;
    side->encodingNumeric = id;
  }
  Side* side = m_side;
  return DecodeBodyAfterId(id, &side->bodyKind, &side->body, &side->ownsBody, &side->raw, &side->rawLength, buffer,
                           offset, size, ctx);
}

MxResult OpcUaExtensionObject::Skip(const uint8_t* buffer, uint32_t* offset, uint32_t size) {
  uint32_t at = *offset;
  MxResult r = OpcUaNodeId::Skip(buffer, &at, size);
  if (MxFailed(r)) return r;
  if (!OpcUaFits(at, 1, size)) return kOpcUaBadData;
  uint8_t kind = buffer[at++];
  if (kind > kBodyXml) return kOpcUaBadData;
  if (kind != kBodyNone) {
    int32_t length = 0;
    r = OpcUaDecodeLength(&length, 1, buffer, &at, size);
    if (MxFailed(r)) return r;
    if (length < 0) return kOpcUaBadData;
    at += uint32_t(length);
  }
  *offset = at;
  return MX_OK;
}

// Reads the value without keeping it: only the body goes to the field.
MxResult OpcUaExtensionObject::DecodeToPointer(OpcUaStructurePtr* field, const uint8_t* buffer, uint32_t* offset,
                                               uint32_t size, OpcUaDecodeContext* ctx) {
  OpcUaDecodeContext local;
  if (ctx == nullptr) {
    local = OpcUaDecodeContext::ForInput(size);
    ctx = &local;
  }
  OpcUaDepthGuard depth(ctx);
  if (!depth.Ok()) return kOpcUaBadData;
  uint32_t id = 0;
  if (!ReadNs0NumericId(buffer, offset, size, &id)) {
    OpcUaNodeId foreign;
    MxResult r = foreign.Decode(buffer, offset, size, ctx);
    if (MxFailed(r)) return r;
    id = Ns0Numeric(foreign);
  }
  uint8_t kind = 0;
  OpcUaExtensionObject* body = nullptr;
  uint8_t owns = 0;
  const uint8_t* raw = nullptr;
  uint32_t rawLength = 0;
  MxResult r = DecodeBodyAfterId(id, &kind, &body, &owns, &raw, &rawLength, buffer, offset, size, ctx);
  if (MxFailed(r)) {
    DestroyBody(body, owns);  // a body it made
    return r;
  }
  field->Reset();
  field->m_ptr = body;
  field->m_owns = body != nullptr ? owns : 0;
  field->m_dropped = body == nullptr && kind != kBodyNone ? 1 : 0;
  field->m_droppedId = field->m_dropped != 0 ? id : 0;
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
  m_dropped = 0;
  m_droppedId = 0;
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

OpcUaTypedStructure::~OpcUaTypedStructure() {
  SetBody(nullptr);
  if (m_spareArena.block != nullptr) MxMemFree(m_spareArena.block);
}

void OpcUaTypedStructure::SetBody(OpcUaExtensionObject* body, bool takeOwnership) {
  if (body != m_body) DestroyBody(m_body, m_ownsBody);
  if (body != m_body) m_ownsBody = 0;
  m_body = body;
  if (body != nullptr && takeOwnership && m_ownsBody == 0) m_ownsBody = kOpcUaOwnAllocation;
  if (body == nullptr) m_ownsBody = 0;
  m_encodingId.hasNamespaceUri = 0;
  m_encodingId.hasServerIndex = 0;
  m_encodingId.namespaceUri.Clear();
  m_encodingId.nodeId.SetNumeric(0, body != nullptr ? body->GetBinaryEncodingId() : 0);
}

MxResult OpcUaTypedStructure::Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const {
  MxResult r = m_encodingId.Encode(buffer, offset, size);
  if (MxSucceeded(r) && m_body != nullptr) r = m_body->Encode(buffer, offset, size);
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
  if (MxFailed(r)) return r;
  uint32_t id = GetBinaryEncodingId();
  if (m_body != nullptr && (id == 0 || m_body->GetBinaryEncodingId() != id || m_ownsBody == kOpcUaInArena)) {
    DestroyBody(m_body, m_ownsBody);
    m_body = nullptr;
    m_ownsBody = 0;
  }
  if (m_body == nullptr && id != 0 && OpcUaStructureFactory::Knows(int32_t(id))) {
    MxResult made = MX_OK;
    uint8_t where = 0;
    m_body = OpcUaStructureFactory::CreateByEncodingId(int32_t(id), ctx, &made, &where);
    m_ownsBody = m_body != nullptr ? where : 0;
    if (m_body == nullptr) return made;
  }
  if (m_body == nullptr) return r;  // unknown type: the body bytes stay unread
  OpcUaDepthGuard depth(ctx);
  if (!depth.Ok()) return kOpcUaBadData;
  if (!top) return m_body->Decode(buffer, offset, size, ctx);
  // A message decoded from the top keeps its contents in one arena of the body; the
  // arena of the message before goes to the spare, for the message after.
  ctx->spare = &m_spareArena;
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
  // Without a decode context: no budget, always an allocation of its own.
  MxResult result = MX_OK;
  uint8_t where = 0;
  return CreateByEncodingId(encodingId, nullptr, &result, &where);
}

bool OpcUaStructureFactory::Knows(int32_t encodingId) { return FindEntry(encodingId) != nullptr; }

OpcUaExtensionObject* OpcUaStructureFactory::CreateByEncodingId(int32_t encodingId, OpcUaDecodeContext* ctx,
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

const char* OpcUaStructureFactory::NameOf(int32_t encodingId) {
  const OpcUaFactoryEntry* entry = FindEntry(encodingId);
  return entry != nullptr ? entry->name : nullptr;
}

bool OpcUaExtensionObject::MeasureEncoded(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                                          OpcUaArenaMeasure* m, bool holder) {
  OpcUaDepthGuard depth(&m->walk);
  uint32_t at = *offset;
  if (!depth.Ok() || buffer == nullptr || !OpcUaFits(at, 1, size)) return false;
  // The encoding id as Decode reads it: a numeric id of namespace 0 names the body.
  uint32_t id = 0;
  uint32_t idEnd = at;
  if (!ReadNs0NumericId(buffer, &idEnd, size, &id, 0x0F)) id = 0;  // any other form names no body
  if (!OpcUaNodeId::MeasureArena(buffer, &at, size, m) || !OpcUaFits(at, 1, size)) return false;
  const uint8_t kind = buffer[at++];
  if (kind > kBodyXml) return false;
  // A value that is not null keeps its ids and body in a side record.
  uint32_t plainId = 0;
  uint32_t idAt = *offset;
  const bool plain = ReadNs0NumericId(buffer, &idAt, size, &plainId) && plainId == 0;
  if (holder && (!plain || kind != kBodyNone)) m->Object(sizeof(Side));
  if (kind != kBodyNone) {
    int32_t length = 0;
    if (MxFailed(OpcUaDecodeLength(&length, 1, buffer, &at, size)) || length < 0) return false;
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
