// ExtensionObject (value class and base of every structure class), the body-pointer
// field type of structures, the service message envelope and the structure factory.
#pragma once
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "opcua/types/opcua_nodeid.h"

class OpcUaStructurePtr;

// ExtensionObject. As a value: encoding id, body kind, length-prefixed body; the
// body is either a structure object (attached or made by the factory while
// decoding) or raw bytes in the decoded input (unknown type; the input must outlive
// the value). As a base class: a structure class derives from it, overrides Encode,
// Decode and WriteJson with its field codecs and answers its class ids
// (GetTypeId/GetBinaryEncodingId) while it has no side record.
//
// Every structure object carries this base, so it is a table pointer and one
// pointer (16 bytes). What only a value holder needs (body, raw body, body kind,
// ownership) and what is rare (ids other than the class's, ids outside namespace 0
// or not numeric, the arena of a top-level decode) lives in a side record made on
// demand: from the decode's arena for a value decoded into one, else an allocation
// of its own. While the record exists its ids are the object's ids.
//
// Table order: GetBinaryEncodingId, SetBinaryEncodingId, SetTypeId, GetTypeId,
// Encode, Decode, WriteJson, IsNull, then the (virtual) destructor, so that an
// owner that only knows the base (factory bodies) can destroy the whole object.
class OpcUaExtensionObject {
  friend struct OpcUaTypeProbe;  // the tests' views (tests/support)

 public:
  OpcUaExtensionObject() = default;
  // Ids copied deep; raw body and body shared, never owned by the copy. Without
  // memory for the copy's side record the copy stays null (its class's ids).
  OpcUaExtensionObject(const OpcUaExtensionObject& other) : OpcUaExtensionObject(other, 0, 0) {}
  OpcUaExtensionObject& operator=(const OpcUaExtensionObject& other);

  // Numeric identifier of the binary-encoding NodeId when it is Numeric in
  // namespace 0, else 0 (a foreign namespace's id never passes for a known type).
  virtual uint32_t GetBinaryEncodingId() const;
  // Setting an id other than the current one may make the side record; without
  // memory the id stays as it was.
  virtual void SetBinaryEncodingId(uint32_t id);
  virtual void SetTypeId(uint32_t id);
  virtual uint32_t GetTypeId() const;
  virtual MxResult Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const;
  virtual MxResult Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                          OpcUaDecodeContext* ctx = nullptr);
  // JSON form; filled in by the JSON encoding (nested: see the structure classes).
  virtual MxResult WriteJson(IJsonSaxWriter* writer, uint8_t* nested) const;
  virtual bool IsNull() const { return Body() == nullptr; }
  virtual ~OpcUaExtensionObject() {
    if (m_side != nullptr) DestroySide(m_side);
  }

  // Attaches a structure as body and takes over its encoding id (null detaches
  // and sets the id to 0). With takeOwnership the body is destroyed with this.
  // kOpcUaNoMemory when the side record cannot be made (the body then stays the
  // caller's).
  // Kept because the type system's interface names it; nothing in the module calls it.
  MxResult SetBody(OpcUaExtensionObject* body, bool takeOwnership = false);
  OpcUaExtensionObject* Body() const { return m_side != nullptr ? m_side->body : nullptr; }
  // True when the body is destroyed with this value (made by the factory, or in the
  // arena of the structure this value was decoded into).
  bool OwnsBody() const { return m_side != nullptr && m_side->ownsBody != 0; }
  // Gives up ownership of the body and returns it: the caller destroys it (MxDelete;
  // a body in an arena only with its destructor, its memory goes with the arena).
  OpcUaExtensionObject* ReleaseBodyOwnership() {
    if (m_side == nullptr) return nullptr;
    m_side->ownsBody = 0;
    return m_side->body;
  }
  const uint8_t* RawBody() const { return m_side != nullptr ? m_side->raw : nullptr; }
  uint32_t RawBodyLength() const { return m_side != nullptr ? m_side->rawLength : 0; }
  uint8_t BodyKind() const { return m_side != nullptr ? m_side->bodyKind : 0; }
  // The TypeId's JSON form, written without making the NodeId form.
  MxResult WriteTypeIdJson(IJsonSaxWriter* writer) const;
  // The encoding id as a NodeId. Numeric ids of namespace 0 (every structure class,
  // almost every decoded value) are kept as numbers; this makes the NodeId form on
  // first use, which allocates (a static null NodeId when that fails): in cyclic
  // paths use GetBinaryEncodingId instead.
  const OpcUaNodeId& EncodingIdNode() const;

  // The codec pair for structure fields of type ExtensionObject or of an abstract
  // structure type (see OpcUaStructurePtr). DecodeBody/EncodeBody are the same, kept
  // because the type system's interface names them; nothing in the module calls them.
  static MxResult DecodeToPointer(OpcUaStructurePtr* field, const uint8_t* buffer, uint32_t* offset,
                                  uint32_t size, OpcUaDecodeContext* ctx = nullptr);
  static MxResult EncodeFromPointer(const OpcUaExtensionObject* body, uint8_t* buffer, uint32_t* offset,
                                    uint32_t size);
  static MxResult DecodeBody(OpcUaStructurePtr* field, const uint8_t* buffer, uint32_t* offset,
                             uint32_t size, OpcUaDecodeContext* ctx = nullptr) {
    return DecodeToPointer(field, buffer, offset, size, ctx);
  }
  static MxResult EncodeBody(const OpcUaExtensionObject* body, uint8_t* buffer, uint32_t* offset,
                             uint32_t size) {
    return EncodeFromPointer(body, buffer, offset, size);
  }

  // Steps over one encoded ExtensionObject without allocating.
  static MxResult Skip(const uint8_t* buffer, uint32_t* offset, uint32_t size);
  // Walks one encoded ExtensionObject decoded as a value: its side record (unless
  // null), a known body's object and what its fields need (the structure classes'
  // MeasureArena walk their fields instead).
  static bool MeasureArena(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaArenaMeasure* m) {
    return MeasureEncoded(buffer, offset, size, m, true);
  }
  // The same for a body-pointer field (no side record).
  static bool MeasurePointerArena(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaArenaMeasure* m) {
    return MeasureEncoded(buffer, offset, size, m, false);
  }

  // Gives a top-level decode of structure (a context it made itself) an arena: the
  // input is walked first (measure: the structure class's MeasureArena) and the
  // element blocks, value objects, bodies, side records and texts of everything
  // decoded into structure are then carved from one block of exactly that size
  // (made on first use, behind structure's side record), which structure keeps
  // until it is destroyed or decoded again. An arena of earlier contents is set
  // aside here and freed by FinishArena once the decode has replaced everything in
  // it; a failed decode leaves pieces in both, so both stay, and the next decode
  // gives its pieces allocations of their own and frees them.
  static void PrepareArena(OpcUaExtensionObject* structure, OpcUaDecodeContext* ctx, const uint8_t* buffer,
                           uint32_t offset, uint32_t size, OpcUaArenaMeasureFn measure);
  // Ends a top-level decode begun with PrepareArena; returns result.
  static MxResult FinishArena(OpcUaExtensionObject* structure, OpcUaDecodeContext* ctx,
                              MxResult result);

 protected:
  // Copy of a structure class with the given class ids: a side record only when
  // other's ids differ from them or other holds a body.
  OpcUaExtensionObject(const OpcUaExtensionObject& other, uint32_t classTypeId, uint32_t classEncodingId);
  // True when the ids are in the side record (a structure class answers its
  // constants otherwise).
  bool HasSideRecord() const { return m_side != nullptr; }
  // The base's part of a structure whose destructor would release nothing (each
  // structure class adds its fields).
  bool HoldsNothingToRelease() const { return m_side == nullptr; }
  // A structure whose last decode failed holds part of a value at most: its encoders
  // refuse it until a decode succeeds, as a Variant's do.
  bool DecodeFailed() const { return m_side != nullptr && m_side->decodeFailed != 0; }
  void ClearDecodeFailed() {
    if (m_side != nullptr && m_side->decodeFailed != 0) ForgetDecodeFailure();
  }
  // The failure branch of a structure class's decoder: marks the structure failed,
  // then as OpcUaStructureDecodeFailed.
  [[gnu::cold, gnu::noinline]] MxResult StructureDecodeFailed(OpcUaDecodeContext* ctx, const char* structure,
                                                              uint32_t* offset, uint32_t at, MxResult r);

 private:
  // Ids in any other form (another namespace, a String, Guid or ByteString id).
  struct NodeIds {
    OpcUaNodeId typeId;
    OpcUaNodeId encodingId;
  };
  struct Side {
    const uint8_t* raw = nullptr;
    OpcUaExtensionObject* body = nullptr;
    NodeIds* nodeIds = nullptr;    // own allocation; authoritative when present
    uint8_t* textBlock = nullptr;  // a decode's arena made apart from this record
    Side* previous = nullptr;      // record (and arena) of the contents before a failed decode
    uint32_t rawLength = 0;
    uint32_t typeNumeric = 0;      // ns=0 numeric TypeId (when nodeIds is null)
    uint32_t encodingNumeric = 0;  // ns=0 numeric encoding id (when nodeIds is null)
    uint32_t inlineCapacity = 0;   // arena bytes behind the record (textInline)
    uint8_t bodyKind = 0;
    uint8_t ownsBody = 0;
    uint8_t where = 0;       // the record's memory: kOpcUaOwnAllocation or kOpcUaInArena
    uint8_t textInline = 0;  // the arena follows this record in its block
    uint8_t decodeFailed = 0;  // the last decode failed: part of a value at most, not encoded
  };
  static uint8_t* MakeArena(OpcUaDecodeContext* ctx, uint32_t size);
  static void DestroySide(Side* side);
  // Destroys what the record holds and the record; its memory stays the caller's.
  static void EmptySide(Side* side);
  // DestroySide, but a record in an allocation of its own with its arena behind it
  // goes to the decode's spare (when it is one worth keeping) instead of being freed.
  static void RetireSide(Side* side, OpcUaDecodeContext* ctx);
  static bool MeasureEncoded(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaArenaMeasure* m,
                             bool holder);
  // The ids the object answers without a side record (its class's).
  void ClassIds(uint32_t* typeId, uint32_t* encodingId);
  // A new record (own allocation) with the current ids; null without memory.
  Side* MakeSide() const;
  // The record for a decode: from the context's arena when it has room.
  Side* MakeSideForDecode(OpcUaDecodeContext* ctx, MxResult* result);
  NodeIds* EnsureNodeIds() const;
  void CopyFrom(const OpcUaExtensionObject& other, uint32_t classTypeId, uint32_t classEncodingId);
  // Without memory for the record the mark is lost (the decode's result still tells).
  void MarkDecodeFailed();
  // Clears the mark; a record made only to carry it goes.
  void ForgetDecodeFailure();
  MxResult DecodeValue(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaDecodeContext* ctx);
  MxResult EncodeEncodingId(uint8_t* buffer, uint32_t* offset, uint32_t size) const;
  static MxResult EncodeWithBody(const OpcUaExtensionObject* body, uint8_t* buffer, uint32_t* offset,
                                 uint32_t size);

  mutable Side* m_side = nullptr;
};
static_assert(sizeof(OpcUaExtensionObject) == 16, "structure base: table pointer and side record pointer");
template <>
struct OpcUaMinEncoded<OpcUaExtensionObject> {
  static constexpr uint32_t value = 3;
};

// Decodes a structure from the top, as its decoder does when given no context: with a
// context of its own for the input and an arena for the structure (the class's own
// decoder, not an override). failure (when given) tells where a failed decode stopped.
template <typename Structure>
MxResult OpcUaDecodeStructure(Structure* structure, const uint8_t* buffer, uint32_t* offset,
                              uint32_t size, OpcUaDecodeFailure* failure = nullptr) {
  OpcUaDecodeContext ctx = OpcUaDecodeContext::ForInput(size);
  ctx.failure = failure;
  OpcUaExtensionObject::PrepareArena(structure, &ctx, buffer, *offset, size, &Structure::MeasureArena);
  const MxResult r = structure->Structure::Decode(buffer, offset, size, &ctx);
  return OpcUaExtensionObject::FinishArena(structure, &ctx, r);
}

// Decode prologue of the structure classes: a decoder given no context decodes from
// the top (OpcUaDecodeStructure).
#define OPCUA_ENSURE_STRUCTURE_DECODE_CONTEXT(ctx, buffer, offset, size) \
  if ((ctx) == nullptr) return OpcUaDecodeStructure(this, buffer, offset, size)

// Body-pointer field of a structure (a field of type ExtensionObject or of an
// abstract structure type): a structure object or null. A body made by decoding is
// owned and destroyed with the field (its memory may belong to the arena of the
// structure decoded from the top); copies share it without owning (a copy must not
// outlive its source). Encoded and decoded as an ExtensionObject.
class OpcUaStructurePtr {
 public:
  OpcUaStructurePtr() = default;
  OpcUaStructurePtr(const OpcUaStructurePtr& other)
      : m_ptr(other.m_ptr), m_dropped(other.m_dropped), m_droppedId(other.m_droppedId) {}
  OpcUaStructurePtr& operator=(const OpcUaStructurePtr& other) {
    if (this != &other) {
      Reset(other.m_ptr, false);
      m_dropped = other.m_dropped;
      m_droppedId = other.m_droppedId;
    }
    return *this;
  }
  ~OpcUaStructurePtr() { Reset(); }

  // Replaces the pointer (the previous one is destroyed when owned).
  void Reset(OpcUaExtensionObject* body = nullptr, bool takeOwnership = false);
  // Gives up ownership and returns the pointer (a body in an arena: see
  // OpcUaExtensionObject::ReleaseBodyOwnership).
  OpcUaExtensionObject* Get() const { return m_ptr; }
  OpcUaExtensionObject* operator->() const { return m_ptr; }
  explicit operator bool() const { return m_ptr != nullptr; }
  // The last decode met a body of a type the factory does not know and left the
  // field null; DroppedEncodingId is that type's numeric encoding id (0 when the id is
  // not numeric in namespace 0). Cleared by Reset and by a decode of a known or no body.
  bool DroppedUnknownBody() const { return m_dropped != 0; }
  uint32_t DroppedEncodingId() const { return m_droppedId; }
  bool HoldsNothingToRelease() const { return m_owns == 0 || m_ptr == nullptr; }

  MxResult Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const {
    return OpcUaExtensionObject::EncodeFromPointer(m_ptr, buffer, offset, size);
  }
  MxResult Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                  OpcUaDecodeContext* ctx = nullptr) {
    return OpcUaExtensionObject::DecodeToPointer(this, buffer, offset, size, ctx);
  }
  static bool MeasureArena(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaArenaMeasure* m) {
    return OpcUaExtensionObject::MeasurePointerArena(buffer, offset, size, m);
  }

 private:
  friend class OpcUaExtensionObject;
  friend struct OpcUaTypeProbe;  // the tests' views (tests/support)
  OpcUaExtensionObject* m_ptr = nullptr;
  uint8_t m_owns = 0;
  uint8_t m_dropped = 0;
  uint32_t m_droppedId = 0;
};
static_assert(sizeof(OpcUaStructurePtr) == 16, "body-pointer field: pointer, ownership and the dropped body's id");

// Envelope of one service message: the binary-encoding ExpandedNodeId, then the
// message structure without length. A body made by Decode is owned by the envelope
// (and owns the arena of the decode).
class OpcUaTypedStructure final {
 public:
  OpcUaTypedStructure() = default;
  OpcUaTypedStructure(const OpcUaTypedStructure&) = delete;
  OpcUaTypedStructure& operator=(const OpcUaTypedStructure&) = delete;
  ~OpcUaTypedStructure();

  virtual uint32_t GetBinaryEncodingId() const;
  virtual void SetBinaryEncodingId(uint32_t id) { m_encodingId.nodeId.SetNumeric(0, id); }
  virtual void SetTypeId(uint32_t id) { m_typeId.SetNumeric(0, id); }
  virtual MxResult Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const;
  virtual MxResult Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                          OpcUaDecodeContext* ctx = nullptr);
  virtual MxResult WriteJson(IJsonSaxWriter* writer, uint8_t* nested) const;
  virtual bool IsNull() const { return m_body == nullptr; }

  // Attaches the message structure and takes over its encoding id (null detaches,
  // id 0); the previous body is destroyed when owned.
  void SetBody(OpcUaExtensionObject* body, bool takeOwnership = false);
  OpcUaExtensionObject* Body() const { return m_body; }

 private:
  OpcUaNodeId m_typeId;
  OpcUaExpandedNodeId m_encodingId;
  OpcUaExtensionObject* m_body = nullptr;
  uint8_t m_ownsBody = 0;
  OpcUaArenaSpare m_spareArena;  // the arena block before last, for the next message
};

// Factory table: one entry per structure class, sorted by encodingId ascending
// (generated together with the structure classes).
struct OpcUaFactoryEntry {
  uint32_t encodingId;
  uint32_t objectSize;                // what one instance costs a decoder's budget
  OpcUaArenaMeasureFn measure;        // the class's MeasureArena (its fields)
  OpcUaExtensionObject* (*construct)(void* at);  // a default instance made in place
  const char* name;                   // the structure type's name, for log lines
};
extern const OpcUaFactoryEntry g_OpcUaFactoryTable[];
extern const size_t g_OpcUaFactoryTableSize;

class OpcUaStructureFactory {
 public:
  // A new default-constructed structure (the caller owns it; destroy it with
  // MxDelete through the base pointer) or null for an unknown id or no memory.
  // Kept because the type system's interface names it; nothing in the module calls it.
  static OpcUaExtensionObject* CreateByEncodingId(int32_t encodingId);
  // The same for a decoder: the object's size is booked against the decode budget
  // first, so that small hostile bodies cannot make large objects without bound.
  // Made in the decode's arena when it has room (*where kOpcUaInArena), else an
  // allocation of its own (kOpcUaOwnAllocation). Null with *result set: bad data
  // (budget spent or id unknown) or no memory.
  static OpcUaExtensionObject* CreateByEncodingId(int32_t encodingId, OpcUaDecodeContext* ctx, MxResult* result,
                                                  uint8_t* where);
  // True when the table has a class for the id (tells "no memory" from "unknown").
  static bool Knows(int32_t encodingId);
  // The class's MeasureArena, null for an unknown id.
  static OpcUaArenaMeasureFn MeasureFor(int32_t encodingId);
  // The structure type's name, null for an unknown id.
  static const char* NameOf(int32_t encodingId);
};
