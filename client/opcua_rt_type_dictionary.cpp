/*
 * Keeps a runtime dictionary of OPC UA structure, enumeration and alias types, and uses it to
 * convert values between the OPC UA binary encoding and a flat task-memory layout. Each of the
 * three maps is a fixed-capacity hash table keyed by NodeId, with nodes drawn from one pooled
 * block and guarded by the map's spin lock. Init must run before the Add methods, which store
 * owned deep copies. In task memory, fixed-width values are raw wire bytes and strings fill fixed
 * slots. Structures lay out their fields in order: optional structures add a 4-byte mask and
 * unions a 4-byte selector plus their largest field. The Decode*, Encode* and *SizeAt methods
 * recurse per field, limited by kMaxNesting, and VariantToTask and TaskToVariant reuse them for
 * decoded Variants.
 */
#include "client/opcua_rt_type_dictionary.h"

#include <cstring>

#include "module/base/mx_alloc.h"
#include "module/messaging/hop_addr.h"
#include "platform/os/mx_os.h"

namespace {

// Union selector that names no field; a selector s of 1 or more picks field s-1.
constexpr uint32_t kUnionNone = 0;

// Owned copy through the binary form, so nothing of the source is borrowed.
template <typename T>
MxResult DeepCopy(const T& source, T** out) {
  *out = nullptr;
  uint32_t size = 0;
  // The first pass, with a null buffer, only yields the needed byte count in size; the second pass
  // writes into a buffer of exactly that size.
  MxResult r = source.Encode(nullptr, &size, kOpcUaMeasureUnbounded);
  if (MxFailed(r)) return r;
  // One byte is requested for an empty encoding so Encode and Decode still get a non-null buffer.
  auto* bytes = static_cast<uint8_t*>(MxMemAllocate(size == 0 ? 1 : size, nullptr, 0));
  if (bytes == nullptr) return COpcUaRtTypeDictionary::kNoMemory;
  uint32_t at = 0;
  r = source.Encode(bytes, &at, size);
  T* copy = nullptr;
  if (MxSucceeded(r)) {
    copy = MxNew<T>();
    if (copy == nullptr) r = COpcUaRtTypeDictionary::kNoMemory;
  }
  if (MxSucceeded(r)) {
    at = 0;
    r = copy->Decode(bytes, &at, size);
    // Out of memory while decoding surfaces as the codec's own code.
    if (r == kOpcUaNoMemory) r = COpcUaRtTypeDictionary::kNoMemory;
  }
  // The scratch buffer is freed on every path; copy is still null here if MxNew was never reached.
  MxMemFree(bytes);
  if (MxFailed(r)) {
    MxDelete(copy);
    return r;
  }
  *out = copy;
  return MX_OK;
}

// Seeding with the length keeps strings of different lengths apart even though trailing bytes past
// the last whole word are not read. Example: length 6 gives 6 plus the word at bytes 0..3, and
// bytes 4 and 5 are ignored.
uint32_t SumWords(const uint8_t* data, int32_t length) {
  uint32_t sum = static_cast<uint32_t>(length);
  if (data == nullptr || length <= 0) return sum;
  for (int32_t i = 0; i + 4 <= length; i += 4) sum += HopGetU32(data + i);
  return sum;
}

using Map = COpcUaRtTypeDictionary::Map;
using Node = COpcUaRtTypeDictionary::Node;

// Caller holds the map's lock.
Node* FindNode(const Map& map, const OpcUaNodeId& key, uint32_t bucket) {
  // Only finds the key if bucket equals Bucket(key), because each node sits in the chain its hash
  // chose.
  for (Node* n = map.buckets[bucket]; n != nullptr; n = n->next) {
    if (n->key->Equals(key)) return n;
  }
  return nullptr;
}

// Carves capacity nodes into a singly linked free list. A second call returns MX_OK without
// touching anything, because the pool is already set.
MxResult InitMap(Map* map, uint32_t capacity) {
  if (map->pool != nullptr) return MX_OK;
  // Widened to size_t before the multiply so a large capacity cannot wrap a 32-bit product.
  auto* pool = static_cast<Node*>(MxMemAllocate(size_t(capacity) * sizeof(Node), nullptr, 0));
  if (pool == nullptr) return COpcUaRtTypeDictionary::kNoMemory;
  for (uint32_t i = 0; i < capacity; ++i) {
    pool[i].next = i + 1 < capacity ? &pool[i + 1] : nullptr;
    pool[i].key = nullptr;
    pool[i].value = nullptr;
    pool[i].bucket = 0;
  }
  // The lock is held only to publish the ready pool and free list together.
  CMxSpinLockGuard guard(map->lock);
  map->pool = pool;
  map->free = pool;
  return MX_OK;
}

// V must be the type the map's values were created as, since values are stored untyped and deleted
// through this cast. The destructor calls it without taking the lock.
template <typename V>
void ReleaseMap(Map* map) {
  if (map->pool == nullptr) return;
  // Bound by reference so each bucket head is cleared in place.
  for (Node*& head : map->buckets) {
    for (Node* n = head; n != nullptr; n = n->next) {
      MxDelete(n->key);
      MxDelete(static_cast<V*>(n->value));
    }
    head = nullptr;
  }
  // Nodes live in the single pool block, so one free releases them all; keys and values were
  // separate allocations deleted above.
  MxMemFree(map->pool);
  map->pool = nullptr;
  map->free = nullptr;
  map->count = 0;
}

// Takes ownership of key and value in every case.
template <typename V>
MxResult InsertOwned(Map* map, OpcUaNodeId* key, V* value) {
  // The hash is computed before the lock to keep the locked section short.
  uint32_t bucket = COpcUaRtTypeDictionary::Bucket(*key);
  V* old = nullptr;
  bool used = false;
  bool full = false;
  {
    CMxSpinLockGuard guard(map->lock);
    Node* n = FindNode(*map, *key, bucket);
    // For an existing key only the value is swapped. The old value is freed after unlocking, and
    // the unused new key copy is deleted because used stays false.
    if (n != nullptr) {
      old = static_cast<V*>(n->value);
      n->value = value;
    } else if (map->free != nullptr) {
      // Pops the free-list head and pushes it onto the front of its bucket chain.
      n = map->free;
      map->free = n->next;
      n->key = key;
      n->value = value;
      n->bucket = bucket;
      n->next = map->buckets[bucket];
      map->buckets[bucket] = n;
      ++map->count;
      used = true;
    } else {
      // The pool is exhausted, so key and value are both deleted and kPoolFull returned. Example:
      // with capacity 2 and two keys stored, a third distinct key fails, but replacing either
      // stored key still succeeds.
      full = true;
    }
  }
  // Frees outside the lock.
  if (!used) MxDelete(key);
  MxDelete(old);
  if (full) {
    MxDelete(value);
    return COpcUaRtTypeDictionary::kPoolFull;
  }
  return MX_OK;
}

template <typename V>
MxResult Insert(Map* map, const OpcUaNodeId& key, const V& value) {
  // Before Init the pool is null, so nothing is stored. A failed value copy also deletes the key
  // copy, so neither leaks.
  if (map->pool == nullptr) return COpcUaRtTypeDictionary::kNotInitialised;
  OpcUaNodeId* keyCopy = nullptr;
  MxResult r = DeepCopy(key, &keyCopy);
  if (MxFailed(r)) return r;
  V* valueCopy = nullptr;
  r = DeepCopy(value, &valueCopy);
  if (MxFailed(r)) {
    MxDelete(keyCopy);
    return r;
  }
  return InsertOwned(map, keyCopy, valueCopy);
}

// Copies the value out under the lock (out may be null: presence only).
template <typename V>
bool Lookup(const Map& map, const OpcUaNodeId& key, V* out) {
  if (map.pool == nullptr) return false;
  uint32_t bucket = COpcUaRtTypeDictionary::Bucket(key);
  CMxSpinLockGuard guard(map.lock);
  Node* n = FindNode(map, key, bucket);
  if (n == nullptr) return false;
  // The value is copied by assignment while the lock still keeps the node from being replaced.
  if (out != nullptr) *out = *static_cast<const V*>(n->value);
  return true;
}

// The entry's own value, for the conversions of the task context: no copy, so no
// allocation in the cycle. Valid until the entry is replaced.
template <typename V>
const V* LookupEntry(const Map& map, const OpcUaNodeId& key) {
  // The pointer outlives the lock: the lock only protects the walk down the chain.
  if (map.pool == nullptr) return nullptr;
  uint32_t bucket = COpcUaRtTypeDictionary::Bucket(key);
  CMxSpinLockGuard guard(map.lock);
  Node* n = FindNode(map, key, bucket);
  return n != nullptr ? static_cast<const V*>(n->value) : nullptr;
}

// Byte widths of built-in types whose binary form is a raw fixed-size block; 0 covers String,
// ExtensionObject and every variable-length type. These bytes are copied unchanged both ways, so
// task memory holds wire byte order.
uint32_t FixedWidth(uint32_t id) {
  switch (id) {
    case kOpcUaTypeBoolean:
    case kOpcUaTypeSByte:
    case kOpcUaTypeByte:
      return 1;
    case kOpcUaTypeInt16:
    case kOpcUaTypeUInt16:
      return 2;
    case kOpcUaTypeInt32:
    case kOpcUaTypeUInt32:
    case kOpcUaTypeFloat:
      return 4;
    case kOpcUaTypeInt64:
    case kOpcUaTypeUInt64:
    case kOpcUaTypeDouble:
    case kOpcUaTypeDateTime:
      return 8;
    case kOpcUaTypeGuid:
      return 16;
    default:
      return 0;
  }
}

// Element slots of an array field: the one declared dimension (0 or none: no slot).
bool ArrayFieldLength(const StructureField& f, uint32_t* length) {
  // Accepts only ValueRank 1 with exactly one declared dimension; the slot count is that
  // dimension.
  if (f.ValueRank != 1 || f.ArrayDimensions.Count() != 1 || f.ArrayDimensions.Data() == nullptr) return false;
  *length = f.ArrayDimensions.Data()[0];
  return *length != 0;
}

// Sums in 64 bits so an offset near UINT32_MAX plus n cannot wrap past size. Task memory must be
// non-null even for n of 0.
bool TaskFits(const uint8_t* task, uint32_t offset, uint64_t n, uint32_t size) {
  return task != nullptr && uint64_t(offset) + n <= uint64_t(size);
}

// Unlike TaskFits, a null input passes when nothing is to be read.
bool InputFits(const uint8_t* input, uint32_t offset, uint64_t n, uint32_t size) {
  return (input != nullptr || n == 0) && uint64_t(offset) + n <= uint64_t(size);
}


// Steps over a length-prefixed String or ByteString (-1 is the null one).
MxResult SkipLengthPrefixed(const uint8_t* input, uint32_t* offset, uint32_t size) {
  // Example: a length of 3 read at offset 10 moves the offset to 17; a length of -1 moves it to
  // 14.
  if (!InputFits(input, *offset, 4, size)) return kOpcUaBadData;
  int32_t length = static_cast<int32_t>(HopGetU32(input + *offset));
  if (length < -1) return kOpcUaBadData;
  uint32_t n = length < 0 ? 0u : uint32_t(length);
  if (!InputFits(input, *offset + 4u, n, size)) return kOpcUaBadData;
  *offset += 4 + n;
  return MX_OK;
}

// Steps over a built-in value that has no task form, without allocating where the
// form allows it.
MxResult SkipValue(uint32_t id, const uint8_t* input, uint32_t* offset, uint32_t size) {
  // Works on a local cursor and writes it back only on success, so a failed skip leaves *offset
  // unchanged; every failure becomes kOpcUaBadData.
  uint32_t at = *offset;
  MxResult r = MX_OK;
  switch (id) {
    case kOpcUaTypeByteString:
    case kOpcUaTypeXmlElement:
      r = SkipLengthPrefixed(input, &at, size);
      break;
    case kOpcUaTypeNodeId:
      r = input == nullptr ? kOpcUaBadData : OpcUaNodeId::Skip(input, &at, size);
      break;
    case kOpcUaTypeExpandedNodeId:
      r = input == nullptr ? kOpcUaBadData : OpcUaExpandedNodeId::Skip(input, &at, size);
      break;
    case kOpcUaTypeStatusCode:
      if (!InputFits(input, at, 4, size)) return kOpcUaBadData;
      at += 4;
      break;
    case kOpcUaTypeQualifiedName:
      // QualifiedName is a 2-byte namespace index followed by a String.
      if (!InputFits(input, at, 2, size)) return kOpcUaBadData;
      at += 2;
      r = SkipLengthPrefixed(input, &at, size);
      break;
    case kOpcUaTypeLocalizedText: {
      if (!InputFits(input, at, 1, size)) return kOpcUaBadData;
      // The mask byte decides which of locale and text follow, in that order.
      uint8_t mask = input[at++];
      if ((mask & OpcUaLocalizedText::kHasLocale) != 0) r = SkipLengthPrefixed(input, &at, size);
      if (MxSucceeded(r) && (mask & OpcUaLocalizedText::kHasText) != 0) r = SkipLengthPrefixed(input, &at, size);
      break;
    }
    default: {
      if (input == nullptr) return kOpcUaBadData;
      // Other type ids go to the Variant codec's skipper, with a decode context bounded by the
      // input size.
      OpcUaDecodeContext ctx = OpcUaDecodeContext::ForInput(size);
      r = OpcUaVariant::SkipBuiltIn(static_cast<uint8_t>(id), input, &at, size, &ctx);
      break;
    }
  }
  if (MxFailed(r)) return kOpcUaBadData;
  *offset = at;
  return MX_OK;
}

}  // namespace

// Hashes kind, namespace and identifier, so ids that compare equal under Equals land in the same
// bucket. Example: numeric id 1000 in namespace 2 gives Kind()+1002, then the magnitude modulo
// kBucketCount. For a Guid, only d1, d2 and d3 enter the hash.
uint32_t COpcUaRtTypeDictionary::Bucket(const OpcUaNodeId& id) {
  uint32_t h = uint32_t(id.Kind()) + id.NamespaceIndex();
  switch (id.Kind()) {
    case kOpcUaIdNumeric:
      h += id.Numeric();
      break;
    case kOpcUaIdString: {
      int32_t n = id.StringId().Size();
      h += SumWords(reinterpret_cast<const uint8_t*>(id.StringId().Data()), n < 0 ? 0 : n);
      break;
    }
    case kOpcUaIdByteString: {
      int32_t n = id.ByteStringId().Length();
      h += SumWords(id.ByteStringId().Data(), n < 0 ? 0 : n);
      break;
    }
    case kOpcUaIdGuid:
      h += id.Guid().d1 + id.Guid().d2 + id.Guid().d3;
      break;
    default:
      break;
  }
  // Absolute value of the signed hash, taken without overflowing at INT32_MIN.
  int32_t s = static_cast<int32_t>(h);
  // Example: h of 0x80000000 is INT32_MIN as signed, and the unsigned negation gives 0x80000000
  // without signed overflow.
  uint32_t magnitude = s < 0 ? 0u - uint32_t(s) : uint32_t(s);
  return magnitude % kBucketCount;
}

COpcUaRtTypeDictionary::~COpcUaRtTypeDictionary() {
  // Each map is released with the value type it stores; alias values are the target NodeIds.
  ReleaseMap<StructureDefinition>(&m_structures);
  ReleaseMap<EnumDefinition>(&m_enums);
  ReleaseMap<OpcUaNodeId>(&m_aliases);
}

MxResult COpcUaRtTypeDictionary::Init() {
  // Stops at the first failure, and maps already set up stay set up. Calling Init again only fills
  // pools that are still missing, because InitMap returns MX_OK for an existing pool.
  MxResult r = InitMap(&m_structures, kStructureCapacity);
  if (MxSucceeded(r)) r = InitMap(&m_enums, kEnumCapacity);
  if (MxSucceeded(r)) r = InitMap(&m_aliases, kAliasCapacity);
  return r;
}

bool COpcUaRtTypeDictionary::IsBuiltIn(const OpcUaNodeId& type, uint32_t* id) {
  // Only numeric ids of namespace 0 within the built-in range count. *id is written even when the
  // range check then fails.
  if (type.NamespaceIndex() != 0 || type.Kind() != kOpcUaIdNumeric) return false;
  *id = type.Numeric();
  return *id >= kOpcUaTypeBoolean && *id <= kOpcUaTypeDiagnosticInfo;
}

bool COpcUaRtTypeDictionary::HasStructure(const OpcUaNodeId& type) const {
  return Lookup<StructureDefinition>(m_structures, type, nullptr);
}
MxResult COpcUaRtTypeDictionary::AddStructure(const OpcUaNodeId& type, const StructureDefinition& definition) {
  return Insert(&m_structures, type, definition);
}
bool COpcUaRtTypeDictionary::HasEnum(const OpcUaNodeId& type) const {
  return Lookup<EnumDefinition>(m_enums, type, nullptr);
}
MxResult COpcUaRtTypeDictionary::AddEnum(const OpcUaNodeId& type, const EnumDefinition& definition) {
  return Insert(&m_enums, type, definition);
}
MxResult COpcUaRtTypeDictionary::AddAlias(const OpcUaNodeId& alias, const OpcUaNodeId& type) {
  return Insert(&m_aliases, alias, type);
}

// A direct entry wins over an alias with the same id. Exactly one alias step is followed, so an
// alias whose target is itself an alias finds nothing.
const StructureDefinition* COpcUaRtTypeDictionary::FindStructure(const OpcUaNodeId& type) const {
  const auto* def = LookupEntry<StructureDefinition>(m_structures, type);
  if (def != nullptr) return def;
  const auto* target = LookupEntry<OpcUaNodeId>(m_aliases, type);
  return target != nullptr ? LookupEntry<StructureDefinition>(m_structures, *target) : nullptr;
}

bool COpcUaRtTypeDictionary::IsEnumType(const OpcUaNodeId& type) const {
  if (LookupEntry<EnumDefinition>(m_enums, type) != nullptr) return true;
  const auto* target = LookupEntry<OpcUaNodeId>(m_aliases, type);
  return target != nullptr && LookupEntry<EnumDefinition>(m_enums, *target) != nullptr;
}

// ---- binary -> task memory ----

MxResult COpcUaRtTypeDictionary::DecodeValueAt(const OpcUaNodeId& type, uint8_t* task, uint32_t* taskOffset,
                                               uint32_t taskSize, const uint8_t* encoded, uint32_t* offset,
                                               uint32_t encodedLength, uint32_t depth) const {
  // Built-in ids are handled here and enumerations as Int32; any other type is decoded as a
  // structure one nesting level deeper.
  uint32_t id = 0;
  if (!IsBuiltIn(type, &id)) {
    // Enumeration values travel as Int32 and take 4 task bytes.
    if (IsEnumType(type)) id = kOpcUaTypeInt32;
    else return DecodeStructureAt(type, task, taskOffset, taskSize, encoded, offset, encodedLength, depth + 1, false);
  }
  uint32_t width = FixedWidth(id);
  if (width != 0) {
    if (!InputFits(encoded, *offset, width, encodedLength)) return kBadData;
    if (!TaskFits(task, *taskOffset, width, taskSize)) return kTaskTooSmall;
    std::memcpy(task + *taskOffset, encoded + *offset, width);
    *offset += width;
    *taskOffset += width;
    return MX_OK;
  }
  // Each String takes exactly kStringSlot task bytes, while the input advances by 4 plus the
  // length. Example: "Hello" copies 5 bytes and leaves the rest of the slot untouched, not zeroed;
  // a null string (-1) copies nothing.
  if (id == kOpcUaTypeString) {
    if (!InputFits(encoded, *offset, 4, encodedLength)) return kBadData;
    int32_t length = static_cast<int32_t>(HopGetU32(encoded + *offset));
    if (length < -1) return kBadData;
    uint32_t n = length < 0 ? 0u : uint32_t(length);
    if (!InputFits(encoded, *offset + 4u, n, encodedLength)) return kBadData;
    if (!TaskFits(task, *taskOffset, kStringSlot, taskSize)) return kTaskTooSmall;
    // Longer texts do not fit the slot and leave it as it was.
    if (n <= kStringSlot && n != 0) std::memcpy(task + *taskOffset, encoded + *offset + 4, n);
    *offset += 4 + n;
    *taskOffset += kStringSlot;
    return MX_OK;
  }
  // ExtensionObject wire form: a type NodeId, an encoding byte (0 no body, 1 binary, 2 XML), then
  // an Int32 length and the body.
  if (id == kOpcUaTypeExtensionObject) {
    uint32_t at = *offset;
    OpcUaNodeId typeId;
    MxResult r = typeId.Decode(encoded, &at, encodedLength);
    if (MxFailed(r)) return r == kOpcUaNoMemory ? kNoMemory : kBadData;
    uint8_t encoding = 0;
    if (!InputFits(encoded, at, 1, encodedLength)) return kBadData;
    encoding = encoded[at++];
    // Without a body only the input advances; the task offset stays put.
    if (encoding == 0) {
      *offset = at;
      return MX_OK;
    }
    if (encoding > 2 || !InputFits(encoded, at, 4, encodedLength)) return kBadData;
    int32_t length = static_cast<int32_t>(HopGetU32(encoded + at));
    at += 4;
    if (length < 0 || !InputFits(encoded, at, uint32_t(length), encodedLength)) return kBadData;
    // A body of encoding 2 is not decoded; the input jumps to bodyEnd and the task is untouched.
    uint32_t bodyEnd = at + uint32_t(length);
    uint32_t t = *taskOffset;
    if (encoding == 1) {
      // The body is bounded by its own length; an unknown body type is stepped over.
      uint32_t bodyAt = at;
      // With top set, an unknown type returns MX_OK without writing, so t stays at the caller's
      // offset.
      r = DecodeStructureAt(typeId, task, &t, taskSize, encoded, &bodyAt, bodyEnd, depth + 1, true);
      if (MxFailed(r)) return r;
    }
    *offset = bodyEnd;
    *taskOffset = t;
    return MX_OK;
  }
  // ByteString .. LocalizedText, DataValue, Variant, DiagnosticInfo: no task form;
  // stepped over so that the fields after them stay in place.
  return SkipValue(id, encoded, offset, encodedLength);
}

// ---- task sizes ----

MxResult COpcUaRtTypeDictionary::TaskSizeAt(const OpcUaNodeId& type, uint32_t stringSlot, uint32_t depth,
                                            uint64_t* size) const {
  // Gives the task bytes one value of the type occupies: a fixed width, stringSlot for String, or
  // 4 for an enumeration. Other built-ins have no task form. Example: Int16 gives 2.
  uint32_t id = 0;
  if (IsBuiltIn(type, &id)) {
    uint32_t width = FixedWidth(id);
    if (width == 0 && id != kOpcUaTypeString) return kNotSupported;
    *size = id == kOpcUaTypeString ? stringSlot : width;
    return MX_OK;
  }
  if (IsEnumType(type)) {
    *size = 4;
    return MX_OK;
  }
  const StructureDefinition* def = FindStructure(type);
  if (def == nullptr) return kUnknownType;
  return StructureSizeAt(*def, stringSlot, depth + 1, size);
}

MxResult COpcUaRtTypeDictionary::FieldSizeAt(const StructureField& field, uint32_t stringSlot, uint32_t depth,
                                             uint64_t* size) const {
  // Scalars (ValueRank -1) take one element; one-dimensional arrays take element times the
  // declared length. Example: Double with dimension 10 gives 80. Other non-negative ranks fail
  // ArrayFieldLength.
  uint64_t element = 0;
  MxResult r = TaskSizeAt(field.DataType, stringSlot, depth, &element);
  if (MxFailed(r)) return r;
  if (field.ValueRank < 0) {
    if (field.ValueRank != -1) return kNotSupported;  // scalar-or-array forms have no fixed slot
    *size = element;
    return MX_OK;
  }
  uint32_t length = 0;
  if (!ArrayFieldLength(field, &length)) return kNotSupported;
  *size = element * length;
  return MX_OK;
}

MxResult COpcUaRtTypeDictionary::StructureSizeAt(const StructureDefinition& def, uint32_t stringSlot, uint32_t depth,
                                                 uint64_t* size) const {
  // Type 0 sums its fields. Type 1 adds a 4-byte mask, and absent fields keep their slots. Type 2
  // is a 4-byte selector plus its largest field, for example 4 + 8 = 12 for fields Int32 and
  // Double. The running total is checked against kMaxTaskSize after each field.
  if (depth > kMaxNesting) return kNotSupported;
  int32_t count = def.Fields.Count();
  uint64_t total = def.StructureType == 0 ? 0 : 4;
  uint64_t largest = 0;
  if (def.StructureType < 0 || def.StructureType > 2) return kNotSupported;
  for (int32_t i = 0; i < count; ++i) {
    uint64_t n = 0;
    MxResult r = FieldSizeAt(def.Fields[uint32_t(i)], stringSlot, depth, &n);
    if (MxFailed(r)) return r;
    if (def.StructureType == 2) {
      if (n > largest) largest = n;
    } else {
      total += n;
    }
    if (total > kMaxTaskSize) return kNotSupported;
  }
  total += largest;
  if (total > kMaxTaskSize) return kNotSupported;
  *size = total;
  return MX_OK;
}

// ---- structure fields ----

MxResult COpcUaRtTypeDictionary::DecodeFieldAt(const StructureField& f, uint8_t* task, uint32_t* taskOffset,
                                               uint32_t taskSize, const uint8_t* encoded, uint32_t* offset,
                                               uint32_t encodedLength, uint32_t depth) const {
  // Arrays use a fixed block of declared slots sized with kStringSlot, whatever count the wire
  // carries.
  if (f.ValueRank < 0) return DecodeValueAt(f.DataType, task, taskOffset, taskSize, encoded, offset, encodedLength, depth);
  uint32_t slots = 0;
  uint64_t element = 0;
  if (!ArrayFieldLength(f, &slots)) return kNotSupported;
  MxResult r = TaskSizeAt(f.DataType, kStringSlot, depth, &element);
  if (MxFailed(r)) return r;
  uint32_t t = *taskOffset;
  uint32_t o = *offset;
  if (!InputFits(encoded, o, 4, encodedLength)) return kBadData;
  int32_t length = static_cast<int32_t>(HopGetU32(encoded + o));
  if (length < -1) return kBadData;
  o += 4;
  uint32_t n = length < 0 ? 0u : uint32_t(length);
  // The whole slot block must fit before any element is written.
  if (!TaskFits(task, t, element * slots, taskSize)) return kTaskTooSmall;
  // A wire count of -1 (null array) gives no elements, and the block is zeroed below.
  if (n > slots) return kTaskTooSmall;  // more elements than the task declares
  for (uint32_t i = 0; i < n; ++i) {
    r = DecodeValueAt(f.DataType, task, &t, taskSize, encoded, &o, encodedLength, depth);
    if (MxFailed(r)) return r;
  }
  // Unused trailing slots are zeroed. Example: 4 slots of 4 bytes with 2 elements on the wire
  // write 8 bytes, zero bytes 8..15, and advance the task offset by 16.
  uint32_t end = *taskOffset + uint32_t(element * slots);
  if (end > t) std::memset(task + t, 0, end - t);
  *taskOffset = end;
  *offset = o;
  return MX_OK;
}

MxResult COpcUaRtTypeDictionary::EncodeFieldAt(const StructureField& f, uint8_t* buffer, uint32_t* offset,
                                               uint32_t bufferSize, const uint8_t* task, uint32_t* taskOffset,
                                               uint32_t taskSize, uint32_t stringSlot, uint32_t depth) const {
  // Scalars encode straight from their task slot.
  if (f.ValueRank < 0)
    return EncodeValueAt(f.DataType, buffer, offset, bufferSize, task, taskOffset, taskSize, stringSlot, depth);
  uint32_t slots = 0;
  if (!ArrayFieldLength(f, &slots)) return kNotSupported;
  uint32_t o = *offset;
  uint32_t t = *taskOffset;
  if (buffer == nullptr || !OpcUaFits(o, 4, bufferSize)) return kBadData;
  // The declared slot count is always written as the array length, so every slot is encoded,
  // including ones zeroed on decode.
  HopPutU32(buffer + o, slots);
  o += 4;
  for (uint32_t i = 0; i < slots; ++i) {
    MxResult r = EncodeValueAt(f.DataType, buffer, &o, bufferSize, task, &t, taskSize, stringSlot, depth);
    if (MxFailed(r)) return r;
  }
  *offset = o;
  *taskOffset = t;
  return MX_OK;
}

MxResult COpcUaRtTypeDictionary::DecodeStructureAt(const OpcUaNodeId& type, uint8_t* task, uint32_t* taskOffset,
                                                   uint32_t taskSize, const uint8_t* encoded, uint32_t* offset,
                                                   uint32_t encodedLength, uint32_t depth, bool top) const {
  // top is set only for ExtensionObject bodies, where an unknown type is accepted and nothing is
  // written; a nested unknown type is an error.
  if (depth > kMaxNesting) return kNotSupported;
  const StructureDefinition* found = FindStructure(type);
  if (found == nullptr) return top ? MX_OK : kUnknownType;
  const StructureDefinition& def = *found;
  uint64_t total = 0;
  MxResult r = StructureSizeAt(def, kStringSlot, depth, &total);
  if (MxFailed(r)) return r;
  uint32_t t = *taskOffset;
  uint32_t o = *offset;
  // The whole structure area is bounds-checked once, which keeps skipSlot's memset and the union's
  // zeroing inside task memory.
  if (!TaskFits(task, t, total, taskSize)) return kTaskTooSmall;
  const uint32_t end = t + uint32_t(total);
  int32_t count = def.Fields.Count();
  auto field = [&](int32_t i) -> MxResult {
    return DecodeFieldAt(def.Fields[uint32_t(i)], task, &t, taskSize, encoded, &o, encodedLength, depth);
  };
  auto skipSlot = [&](int32_t i) -> MxResult {
    uint64_t n = 0;
    MxResult sr = FieldSizeAt(def.Fields[uint32_t(i)], kStringSlot, depth, &n);
    if (MxFailed(sr)) return sr;
    std::memset(task + t, 0, size_t(n));
    t += uint32_t(n);
    return MX_OK;
  };
  switch (def.StructureType) {
    case 0:
      for (int32_t i = 0; i < count && MxSucceeded(r); ++i) r = field(i);
      break;
    case 1: {
      if (!InputFits(encoded, o, 4, encodedLength)) return kBadData;
      uint32_t mask = HopGetU32(encoded + o);
      // The mask word is stored in task memory as the wire bytes.
      std::memcpy(task + t, encoded + o, 4);
      o += 4;
      t += 4;
      uint32_t optionalIndex = 0;
      for (int32_t i = 0; i < count && MxSucceeded(r); ++i) {
        if (def.Fields[uint32_t(i)].IsOptional != 0) {
          uint32_t bit = optionalIndex++;
          // Bits count optional fields only, and an optional field past the 32nd is treated as
          // absent. Example: fields A (required), B and C (optional) with mask 0b10 zero B's slot
          // and decode C.
          if (bit >= 32 || (mask & (1u << bit)) == 0) {
            r = skipSlot(i);
            continue;
          }
        }
        r = field(i);
      }
      break;
    }
    case 2: {
      if (!InputFits(encoded, o, 4, encodedLength)) return kBadData;
      uint32_t selector = HopGetU32(encoded + o);
      // Selector 0 means no field and a selector equal to count picks the last field; anything
      // larger is kBadSwitch.
      if (count < 0 || selector > uint32_t(count)) return kBadSwitch;
      std::memcpy(task + t, encoded + o, 4);
      o += 4;
      t += 4;
      if (selector != kUnionNone) r = field(int32_t(selector - 1));
      // The rest of the union's slot is zeroed.
      if (MxSucceeded(r) && end > t) std::memset(task + t, 0, end - t);
      // The union always advances by its full computed size, whichever field was chosen.
      t = end;
      break;
    }
    default:
      return kNotSupported;
  }
  if (MxFailed(r)) return r;
  *taskOffset = t;
  *offset = o;
  return MX_OK;
}

// ---- task memory -> binary ----

MxResult COpcUaRtTypeDictionary::EncodeValueAt(const OpcUaNodeId& type, uint8_t* buffer, uint32_t* offset,
                                               uint32_t bufferSize, const uint8_t* task, uint32_t* taskOffset,
                                               uint32_t taskSize, uint32_t stringSlot, uint32_t depth) const {
  // Mirrors DecodeValueAt: built-ins here, enumerations as Int32, anything else as a structure one
  // level deeper.
  uint32_t id = 0;
  if (!IsBuiltIn(type, &id)) {
    if (IsEnumType(type)) id = kOpcUaTypeInt32;
    else
      return EncodeStructureAt(type, buffer, offset, bufferSize, task, taskOffset, taskSize, stringSlot, depth + 1,
                               false);
  }
  uint32_t width = FixedWidth(id);
  if (width != 0) {
    if (!TaskFits(task, *taskOffset, width, taskSize)) return kTaskTooSmall;
    if (buffer == nullptr || !OpcUaFits(*offset, width, bufferSize)) return kBadData;
    std::memcpy(buffer + *offset, task + *taskOffset, width);
    *offset += width;
    *taskOffset += width;
    return MX_OK;
  }
  // The encoded length runs up to the first NUL in the slot, and a slot without a NUL encodes all
  // stringSlot bytes. Example: a slot of 8 holding "abc" and zeros encodes length 3; the task
  // offset still advances by the full slot.
  if (id == kOpcUaTypeString) {
    if (!TaskFits(task, *taskOffset, stringSlot, taskSize)) return kTaskTooSmall;
    const uint8_t* text = task + *taskOffset;
    const void* nul = std::memchr(text, 0, stringSlot);
    uint32_t n = nul != nullptr ? uint32_t(static_cast<const uint8_t*>(nul) - text) : stringSlot;
    if (n > uint32_t(kOpcUaMaxStringLength)) return kOpcUaBadString;
    if (buffer == nullptr || !OpcUaFits(*offset, uint64_t(4) + n, bufferSize)) return kBadData;
    HopPutU32(buffer + *offset, n);
    if (n != 0) std::memcpy(buffer + *offset + 4, text, n);
    *offset += 4 + n;
    *taskOffset += stringSlot;
    return MX_OK;
  }
  // The other built-in types have no task form to encode from.
  return kNotSupported;
}

// Encodes a structure from the same layout DecodeStructureAt writes, with stringSlot choosing the
// size of String slots.
MxResult COpcUaRtTypeDictionary::EncodeStructureAt(const OpcUaNodeId& type, uint8_t* buffer, uint32_t* offset,
                                                   uint32_t bufferSize, const uint8_t* task, uint32_t* taskOffset,
                                                   uint32_t taskSize, uint32_t stringSlot, uint32_t depth,
                                                   bool top) const {
  if (depth > kMaxNesting) return kNotSupported;
  const StructureDefinition* found = FindStructure(type);
  if (found == nullptr) return top ? MX_OK : kUnknownType;
  const StructureDefinition& def = *found;
  uint64_t total = 0;
  MxResult r = StructureSizeAt(def, stringSlot, depth, &total);
  if (MxFailed(r)) return r;
  uint32_t t = *taskOffset;
  uint32_t o = *offset;
  if (!TaskFits(task, t, total, taskSize)) return kTaskTooSmall;
  const uint32_t end = t + uint32_t(total);
  int32_t count = def.Fields.Count();
  auto field = [&](int32_t i) -> MxResult {
    return EncodeFieldAt(def.Fields[uint32_t(i)], buffer, &o, bufferSize, task, &t, taskSize, stringSlot, depth);
  };
  // Copies the 4-byte mask or selector from task memory to the output and returns its value; the
  // caller advances both cursors afterwards.
  auto header = [&](uint32_t* word) -> MxResult {
    if (buffer == nullptr || !OpcUaFits(o, 4, bufferSize)) return kBadData;
    *word = HopGetU32(task + t);
    std::memcpy(buffer + o, task + t, 4);
    return MX_OK;
  };
  switch (def.StructureType) {
    case 0:
      for (int32_t i = 0; i < count && MxSucceeded(r); ++i) r = field(i);
      break;
    case 1: {
      uint32_t mask = 0;
      r = header(&mask);
      if (MxFailed(r)) return r;
      o += 4;
      t += 4;
      uint32_t optionalIndex = 0;
      for (int32_t i = 0; i < count && MxSucceeded(r); ++i) {
        if (def.Fields[uint32_t(i)].IsOptional != 0) {
          uint32_t bit = optionalIndex++;
          if (bit >= 32 || (mask & (1u << bit)) == 0) {
            // An absent field keeps its slot in task memory.
            uint64_t n = 0;
            // A size failure here is recorded in r and ends the loop through its condition.
            r = FieldSizeAt(def.Fields[uint32_t(i)], stringSlot, depth, &n);
            t += uint32_t(n);
            continue;
          }
        }
        r = field(i);
      }
      break;
    }
    case 2: {
      uint32_t selector = 0;
      r = header(&selector);
      if (MxFailed(r)) return r;
      // An out-of-range selector is rejected after its word is copied but before the cursors move.
      if (count < 0 || selector > uint32_t(count)) return kBadSwitch;
      o += 4;
      t += 4;
      if (selector != kUnionNone) r = field(int32_t(selector - 1));
      // The task cursor skips the whole union area whichever field was encoded.
      t = end;
      break;
    }
    default:
      return kNotSupported;
  }
  if (MxFailed(r)) return r;
  *taskOffset = t;
  *offset = o;
  return MX_OK;
}

// ---- decoded Variant -> task memory ----

MxResult COpcUaRtTypeDictionary::VariantToTask(const OpcUaVariant& value, uint8_t* task, uint32_t* taskOffset,
                                               uint32_t taskSize) const {
  // A Null variant writes nothing and returns MX_OK. Other types not handled below also return
  // MX_OK without moving the offset.
  if (taskOffset == nullptr) return kBadData;
  uint8_t type = value.Type();
  if (type == kOpcUaTypeNull) return MX_OK;
  OpcUaNodeId typeId(0, type);
  uint32_t t = *taskOffset;
  if (value.IsArray()) {
    // Decoded arrays stay in their wire form: Int32 count, then the elements.
    const uint8_t* raw = value.RawValue();
    uint32_t rawLength = value.RawValueLength();
    if (rawLength < 4) return kBadData;
    // A count of -1 (null array) decodes no elements. Elements are decoded at depth 0 with the
    // variant's built-in type id.
    int32_t count = static_cast<int32_t>(HopGetU32(raw));
    if (count < -1) return kBadData;
    uint32_t o = 4;
    for (int32_t i = 0; i < count; ++i) {
      MxResult r = DecodeValueAt(typeId, task, &t, taskSize, raw, &o, rawLength, 0);
      if (MxFailed(r)) return r;
    }
    *taskOffset = t;
    return MX_OK;
  }
  uint32_t width = FixedWidth(type);
  if (width != 0) {
    struct Bytes16 {
      uint8_t b[16];
    };
    // The scalar is read as a 16-byte block, the widest fixed width (Guid), and only its first
    // width bytes are copied.
    Bytes16 v = value.Scalar<Bytes16>();
    if (!TaskFits(task, t, width, taskSize)) return kTaskTooSmall;
    std::memcpy(task + t, v.b, width);
    *taskOffset = t + width;
    return MX_OK;
  }
  if (type == kOpcUaTypeString) {
    if (!TaskFits(task, t, kStringSlot, taskSize)) return kTaskTooSmall;
    const auto* s = static_cast<const OpcUaString*>(value.Object());
    // A string longer than the slot leaves the slot unchanged, and the offset still advances by
    // kStringSlot.
    if (s != nullptr && s->Data() != nullptr && s->Size() > 0 && uint32_t(s->Size()) <= kStringSlot)
      std::memcpy(task + t, s->Data(), uint32_t(s->Size()));
    *taskOffset = t + kStringSlot;
    return MX_OK;
  }
  if (type == kOpcUaTypeExtensionObject) {
    const auto* object = static_cast<const OpcUaExtensionObject*>(value.Object());
    // An ExtensionObject without a body writes nothing.
    if (object == nullptr || object->BodyKind() == 0) return MX_OK;
    // Server-defined types arrive as raw bodies named by their encoding id.
    if (object->RawBody() == nullptr) return kNotSupported;
    uint32_t o = 0;
    // A numeric id of namespace 0 is named without making the object's NodeId form
    // (that would allocate in the task context); other forms exist already.
    const uint32_t numeric = object->GetBinaryEncodingId();
    const OpcUaNodeId ns0(0, numeric);
    // Passing top means a body of an unregistered type is accepted with nothing written.
    MxResult r = DecodeStructureAt(numeric != 0 ? ns0 : object->EncodingIdNode(), task, &t, taskSize,
                                   object->RawBody(), &o, object->RawBodyLength(), 0, true);
    if (MxFailed(r)) return r;
    *taskOffset = t;
    return MX_OK;
  }
  return MX_OK;
}

// ---- task memory -> Variant ----

MxResult COpcUaRtTypeDictionary::TaskToVariant(OpcUaVariant* out, const OpcUaNodeId& type, uint32_t dimensionCount,
                                               const uint32_t* dimensions, const uint8_t* task, uint32_t* taskOffset,
                                               uint32_t taskSize, uint32_t stringSlot, uint8_t* buffer,
                                               uint32_t bufferSize, uint32_t* used) const {
  // Builds a Variant binary encoding in the caller's buffer from task memory, then decodes it into
  // out. An enumeration is sent as Int32; a structure is sent as an ExtensionObject and needs a
  // DefaultEncodingId.
  if (out == nullptr || taskOffset == nullptr || (dimensionCount != 0 && dimensions == nullptr)) return kBadData;
  // The element type on the wire: built-in, Int32 for an enumeration, else an
  // ExtensionObject carrying the encoded structure.
  uint32_t id = 0;
  const StructureDefinition* def = nullptr;
  if (!IsBuiltIn(type, &id)) {
    if (IsEnumType(type)) {
      id = kOpcUaTypeInt32;
    } else {
      def = FindStructure(type);
      if (def == nullptr) return kUnknownType;
      if (def->DefaultEncodingId.IsNull()) return kUnknownType;
      id = kOpcUaTypeExtensionObject;
    }
  } else if (FixedWidth(id) == 0 && id != kOpcUaTypeString) {
    return kNotSupported;
  }
  uint64_t count = 1;
  uint32_t nonZero = 0;
  // Zero dimensions are skipped in the product. Example: dimensions {2,3} give 6 elements; {4}
  // gives 4; no dimensions give one scalar element with no length word.
  for (uint32_t i = 0; i < dimensionCount; ++i) {
    if (dimensions[i] == 0) continue;
    count *= dimensions[i];
    ++nonZero;
    if (count > kMaxTaskSize) return kNotSupported;
  }
  const bool isArray = dimensionCount != 0;
  // Dimensions are written only for more than one dimension with none zero. Example: {2,3} adds
  // Int32 2, then 2 and 3 after the elements.
  const bool withDimensions = isArray && nonZero == dimensionCount && dimensionCount > 1;

  uint32_t o = 0;
  uint32_t t = *taskOffset;
  if (buffer == nullptr || bufferSize < 1) return kBadData;
  buffer[o++] = uint8_t(id | (isArray ? OpcUaVariant::kIsArray : 0) | (withDimensions ? OpcUaVariant::kHasDimensions : 0));
  if (isArray) {
    if (!OpcUaFits(o, 4, bufferSize)) return kBadData;
    HopPutU32(buffer + o, uint32_t(count));
    o += 4;
  }
  for (uint64_t i = 0; i < count; ++i) {
    MxResult r;
    if (def != nullptr) {
      // TypeId = the encoding id, body encoded as a ByteString-like length and bytes.
      r = def->DefaultEncodingId.Encode(buffer, &o, bufferSize);
      if (MxFailed(r)) return kBadData;
      // Encoding byte 1 marks a binary body; the 4-byte length is a placeholder filled in once the
      // body is encoded.
      if (!OpcUaFits(o, 5, bufferSize)) return kBadData;
      buffer[o] = 1;
      uint32_t lengthAt = o + 1;
      o += 5;
      uint32_t bodyStart = o;
      // top is false, so a structure that disappears from the dictionary is an error rather than
      // an empty body.
      r = EncodeStructureAt(type, buffer, &o, bufferSize, task, &t, taskSize, stringSlot, 0, false);
      if (MxFailed(r)) return r;
      uint32_t bodyLength = o - bodyStart;
      HopPutU32(buffer + lengthAt, bodyLength);
    } else {
      r = EncodeValueAt(OpcUaNodeId(0, id), buffer, &o, bufferSize, task, &t, taskSize, stringSlot, 0);
      if (MxFailed(r)) return r;
    }
  }
  if (withDimensions) {
    if (!OpcUaFits(o, 4 + uint64_t(dimensionCount) * 4, bufferSize)) return kBadData;
    HopPutU32(buffer + o, dimensionCount);
    o += 4;
    for (uint32_t i = 0; i < dimensionCount; ++i, o += 4) HopPutU32(buffer + o, dimensions[i]);
  }
  // The Variant reads what was written; arrays and ExtensionObject bodies stay in
  // the buffer.
  out->Clear();
  uint32_t at = 0;
  // Only the o bytes written are decoded. On failure out is cleared again so it holds no partial
  // value.
  MxResult r = out->Decode(buffer, &at, o);
  if (MxFailed(r)) {
    out->Clear();
    return r == kOpcUaNoMemory ? kNoMemory : kBadData;
  }
  *taskOffset = t;
  // used reports how much of the buffer the Variant's data occupies.
  if (used != nullptr) *used = o;
  return MX_OK;
}
