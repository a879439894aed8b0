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
// Decode and WriteJson with its field codecs and sets its ids in its constructor
// (InitIds).
//
// Table order: GetBinaryEncodingId, SetBinaryEncodingId, SetTypeId, GetTypeId,
// Encode, Decode, WriteJson, IsNull, then the (virtual) destructor, so that an
// owner that only knows the base (factory bodies) can destroy the whole object.
class OpcUaExtensionObject {
 public:
  OpcUaExtensionObject() = default;
  // Ids copied deep; raw body and body shared, never owned by the copy.
  OpcUaExtensionObject(const OpcUaExtensionObject& other)
      : m_raw(other.m_raw),
        m_body(other.m_body),
        m_rawLength(other.m_rawLength),
        m_typeNumeric(other.m_typeNumeric),
        m_encodingNumeric(other.m_encodingNumeric),
        m_bodyKind(other.m_bodyKind) {
    CopyIds(other);
  }
  OpcUaExtensionObject& operator=(const OpcUaExtensionObject& other) {
    if (this != &other) {
      ReleaseBody();
      m_typeNumeric = other.m_typeNumeric;
      m_encodingNumeric = other.m_encodingNumeric;
      CopyIds(other);
      m_raw = other.m_raw;
      m_rawLength = other.m_rawLength;
      m_body = other.m_body;
      m_bodyKind = other.m_bodyKind;
      m_ownsBody = 0;
    }
    return *this;
  }

  // Numeric identifier of the binary-encoding NodeId when it is Numeric in
  // namespace 0, else 0 (a foreign namespace's id never passes for a known type).
  virtual uint32_t GetBinaryEncodingId() const;
  virtual void SetBinaryEncodingId(uint32_t id);
  virtual void SetTypeId(uint32_t id);
  virtual uint32_t GetTypeId() const;
  virtual MxResult Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const;
  virtual MxResult Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaDecodeContext* ctx = nullptr);
  // JSON form; filled in by the JSON encoding (nested: see the structure classes).
  virtual MxResult WriteJson(IJsonSaxWriter* writer, uint8_t* nested) const;
  virtual bool IsNull() const { return m_body == nullptr; }
  virtual ~OpcUaExtensionObject() {
    if (m_body != nullptr) ReleaseBody();
    if (m_ids != nullptr) ReleaseIds();
  }

  // Attaches a structure as body and takes over its encoding id (null detaches
  // and sets the id to 0). With takeOwnership the body is destroyed with this.
  MxResult SetBody(OpcUaExtensionObject* body, bool takeOwnership = false);
  OpcUaExtensionObject* Body() const { return m_body; }
  // True when the body is destroyed with this value (made by the factory, or in the
  // arena of the structure this value was decoded into: BodyInArena).
  bool OwnsBody() const { return m_ownsBody != 0; }
  bool BodyInArena() const { return m_ownsBody == kOpcUaInArena; }
  // Gives up ownership of the body and returns it: the caller destroys it (MxDelete;
  // a body in an arena only with its destructor, its memory goes with the arena).
  OpcUaExtensionObject* ReleaseBodyOwnership() {
    m_ownsBody = 0;
    return m_body;
  }
  const uint8_t* RawBody() const { return m_raw; }
  uint32_t RawBodyLength() const { return m_rawLength; }
  // A raw body (not owned) to encode with the given encoding NodeId.
  void SetRawBody(const uint8_t* raw, uint32_t length) {
    m_raw = raw;
    m_rawLength = length;
    m_bodyKind = raw != nullptr || length != 0 ? 1 : 0;
  }
  uint8_t BodyKind() const { return m_bodyKind; }
  // The ids as NodeIds. Numeric ids of namespace 0 (every structure class, almost
  // every decoded value) are kept as numbers; these accessors make the NodeId
  // form on first use, which allocates (a static null NodeId when that fails): in
  // cyclic paths use GetBinaryEncodingId/GetTypeId or WriteTypeIdJson instead.
  const OpcUaNodeId& TypeIdNode() const;
  // The TypeId's JSON form, written without making the NodeId form.
  MxResult WriteTypeIdJson(IJsonSaxWriter* writer) const;
  const OpcUaNodeId& EncodingIdNode() const;
  OpcUaNodeId& EncodingIdNode();

  // The codec pair for structure fields of type ExtensionObject or of an abstract
  // structure type (see OpcUaStructurePtr). DecodeBody/EncodeBody are the same.
  static MxResult DecodeToPointer(OpcUaStructurePtr* field, const uint8_t* buffer, uint32_t* offset,
                                  uint32_t size, OpcUaDecodeContext* ctx = nullptr);
  static MxResult EncodeFromPointer(const OpcUaExtensionObject* body, uint8_t* buffer, uint32_t* offset,
                                    uint32_t size);
  static MxResult DecodeBody(OpcUaStructurePtr* field, const uint8_t* buffer, uint32_t* offset, uint32_t size,
                             OpcUaDecodeContext* ctx = nullptr) {
    return DecodeToPointer(field, buffer, offset, size, ctx);
  }
  static MxResult EncodeBody(const OpcUaExtensionObject* body, uint8_t* buffer, uint32_t* offset, uint32_t size) {
    return EncodeFromPointer(body, buffer, offset, size);
  }

  // Steps over one encoded ExtensionObject without allocating.
  static MxResult Skip(const uint8_t* buffer, uint32_t* offset, uint32_t size);
  // Walks one encoded ExtensionObject: a known body takes its object and what its
  // fields need (the structure classes' MeasureArena walk their fields instead).
  static bool MeasureArena(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaArenaMeasure* m);

  // Gives a top-level decode of structure (a context it made itself) an arena: the
  // input is walked first (measure: the structure class's MeasureArena) and the
  // element blocks, value objects, bodies and texts of everything decoded into
  // structure are then carved from one block of exactly that size (made on first
  // use), which structure keeps until it is destroyed or decoded again. An arena of
  // earlier contents is set aside here and freed by FinishArena once the decode has
  // replaced everything in it; a failed decode leaves pieces in both, so both stay,
  // and the next decode gives its pieces allocations of their own and frees them.
  static void PrepareArena(OpcUaExtensionObject* structure, OpcUaDecodeContext* ctx, const uint8_t* buffer,
                           uint32_t offset, uint32_t size, OpcUaArenaMeasureFn measure);
  // Ends a top-level decode begun with PrepareArena; returns result.
  static MxResult FinishArena(OpcUaExtensionObject* structure, OpcUaDecodeContext* ctx, MxResult result);

 protected:
  void ReleaseBody();
  // The ids of a structure class, set by its constructor (same as SetTypeId and
  // SetBinaryEncodingId, which the structure classes do not override).
  void InitIds(uint32_t typeId, uint32_t encodingId) {
    if (m_ids == nullptr) {
      m_typeNumeric = typeId;
      m_encodingNumeric = encodingId;
    } else {
      OpcUaExtensionObject::SetBinaryEncodingId(encodingId);
      OpcUaExtensionObject::SetTypeId(typeId);
    }
  }

 private:
  // Ids in any other form (another namespace, a String, Guid or ByteString id).
  struct NodeIds {
    OpcUaNodeId typeId;
    OpcUaNodeId encodingId;
    uint8_t* textBlock = nullptr;  // a decode's arena made apart from this record
    NodeIds* previous = nullptr;   // record (and arena) of the contents before a failed decode
    uint8_t textInline = 0;        // the arena follows this record in its block
  };
  static uint8_t* MakeArena(void* owner, uint32_t size);
  static void DestroyIds(NodeIds* ids);
  NodeIds* EnsureIds() const;
  void ReleaseIds();
  void CopyIds(const OpcUaExtensionObject& other);
  MxResult EncodeEncodingId(uint8_t* buffer, uint32_t* offset, uint32_t size) const;
  MxResult DecodeEncodingId(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaDecodeContext* ctx);
  static MxResult EncodeWithBody(const OpcUaExtensionObject* body, uint8_t* buffer, uint32_t* offset, uint32_t size);

  // Every structure object carries this base: it is kept small (48 bytes).
  const uint8_t* m_raw = nullptr;
  OpcUaExtensionObject* m_body = nullptr;
  mutable NodeIds* m_ids = nullptr;  // owned; authoritative when present
  uint32_t m_rawLength = 0;
  uint32_t m_typeNumeric = 0;      // ns=0 numeric TypeId (when m_ids is null)
  uint32_t m_encodingNumeric = 0;  // ns=0 numeric encoding id (when m_ids is null)
  uint8_t m_bodyKind = 0;
  uint8_t m_ownsBody = 0;
};
template <>
struct OpcUaMinEncoded<OpcUaExtensionObject> {
  static constexpr uint32_t value = 3;
};

// Decode prologue of the structure classes: a decoder given no context makes its
// own for its input, with an arena for the structure being decoded, runs itself
// (the same class's decoder, not an override) with it and then ends the arena.
#define OPCUA_ENSURE_STRUCTURE_DECODE_CONTEXT(ctx, buffer, offset, size)                                  \
  if ((ctx) == nullptr) {                                                                                 \
    using OpcUaDecodedClass_ = std::remove_pointer_t<decltype(this)>;                                     \
    OpcUaDecodeContext opcuaTopContext_ = OpcUaDecodeContext::ForInput(size);                             \
    OpcUaExtensionObject::PrepareArena(this, &opcuaTopContext_, buffer, *(offset), size,                  \
                                       &OpcUaDecodedClass_::MeasureArena);                                \
    const MxResult opcuaTopResult_ = this->OpcUaDecodedClass_::Decode(buffer, offset, size, &opcuaTopContext_); \
    return OpcUaExtensionObject::FinishArena(this, &opcuaTopContext_, opcuaTopResult_);                   \
  }

// Body-pointer field of a structure (a field of type ExtensionObject or of an
// abstract structure type): a structure object or null. A body made by decoding is
// owned and destroyed with the field (its memory may belong to the arena of the
// structure decoded from the top); copies share it without owning (a copy must not
// outlive its source). Encoded and decoded as an ExtensionObject.
class OpcUaStructurePtr {
 public:
  OpcUaStructurePtr() = default;
  OpcUaStructurePtr(const OpcUaStructurePtr& other) : m_ptr(other.m_ptr) {}
  OpcUaStructurePtr& operator=(const OpcUaStructurePtr& other) {
    if (this != &other) Reset(other.m_ptr, false);
    return *this;
  }
  ~OpcUaStructurePtr() { Reset(); }

  // Replaces the pointer (the previous one is destroyed when owned).
  void Reset(OpcUaExtensionObject* body = nullptr, bool takeOwnership = false);
  // Gives up ownership and returns the pointer (a body in an arena: see
  // OpcUaExtensionObject::ReleaseBodyOwnership).
  OpcUaExtensionObject* Release() {
    m_owns = 0;
    return m_ptr;
  }
  OpcUaExtensionObject* Get() const { return m_ptr; }
  OpcUaExtensionObject* operator->() const { return m_ptr; }
  explicit operator bool() const { return m_ptr != nullptr; }
  bool Owns() const { return m_owns != 0; }

  MxResult Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const {
    return OpcUaExtensionObject::EncodeFromPointer(m_ptr, buffer, offset, size);
  }
  MxResult Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaDecodeContext* ctx = nullptr) {
    return OpcUaExtensionObject::DecodeToPointer(this, buffer, offset, size, ctx);
  }
  static bool MeasureArena(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaArenaMeasure* m) {
    return OpcUaExtensionObject::MeasureArena(buffer, offset, size, m);
  }

 private:
  friend class OpcUaExtensionObject;
  OpcUaExtensionObject* m_ptr = nullptr;
  uint8_t m_owns = 0;
};

// Envelope of one service message: the binary-encoding ExpandedNodeId, then the
// message structure without length. A body made by Decode is owned by the envelope
// (and owns the arena of the decode).
class OpcUaTypedStructure {
 public:
  OpcUaTypedStructure() = default;
  OpcUaTypedStructure(const OpcUaTypedStructure&) = delete;
  OpcUaTypedStructure& operator=(const OpcUaTypedStructure&) = delete;
  ~OpcUaTypedStructure() { SetBody(nullptr); }

  virtual uint32_t GetBinaryEncodingId() const;
  virtual void SetBinaryEncodingId(uint32_t id) { m_encodingId.nodeId.SetNumeric(0, id); }
  virtual void SetTypeId(uint32_t id) { m_typeId.SetNumeric(0, id); }
  virtual MxResult Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const;
  virtual MxResult Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaDecodeContext* ctx = nullptr);
  virtual MxResult WriteJson(IJsonSaxWriter* writer, uint8_t* nested) const;
  virtual bool IsNull() const { return m_body == nullptr; }

  // Attaches the message structure and takes over its encoding id (null detaches,
  // id 0); the previous body is destroyed when owned.
  MxResult SetBody(OpcUaExtensionObject* body, bool takeOwnership = false);
  OpcUaExtensionObject* Body() const { return m_body; }
  const OpcUaExpandedNodeId& EncodingIdNode() const { return m_encodingId; }

 private:
  OpcUaNodeId m_typeId;
  OpcUaExpandedNodeId m_encodingId;
  OpcUaExtensionObject* m_body = nullptr;
  uint8_t m_ownsBody = 0;
};

// Factory table: one entry per structure class, sorted by encodingId ascending
// (generated together with the structure classes).
struct OpcUaFactoryEntry {
  uint32_t encodingId;
  OpcUaExtensionObject* (*create)();  // MxNew of the class; null when out of memory
  uint32_t objectSize;                // what one instance costs a decoder's budget
  OpcUaArenaMeasureFn measure;        // the class's MeasureArena (its fields)
  OpcUaExtensionObject* (*construct)(void* at);  // a default instance made in place
};
extern const OpcUaFactoryEntry g_OpcUaFactoryTable[];
extern const size_t g_OpcUaFactoryTableSize;

class OpcUaStructureFactory {
 public:
  // A new default-constructed structure (the caller owns it; destroy it with
  // MxDelete through the base pointer) or null for an unknown id or no memory.
  static OpcUaExtensionObject* CreateByEncodingId(int32_t encodingId);
  // True when the table has a class for the id (tells "no memory" from "unknown").
  static bool Knows(int32_t encodingId);
  // For a decoder: the object's size is booked against the decode budget first, so
  // that small hostile bodies cannot make large objects without bound. Made in the
  // decode's arena when it has room (*where kOpcUaInArena), else an allocation of
  // its own (kOpcUaOwnAllocation). Null with *result set: bad data (budget spent or
  // id unknown) or no memory.
  static OpcUaExtensionObject* CreateForDecode(int32_t encodingId, OpcUaDecodeContext* ctx, MxResult* result,
                                               uint8_t* where);
  // The class's MeasureArena, null for an unknown id.
  static OpcUaArenaMeasureFn MeasureFor(int32_t encodingId);
};
