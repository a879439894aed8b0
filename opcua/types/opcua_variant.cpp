// Variant and DataValue codecs.
#include "opcua/types/opcua_variant.h"

#include <cstring>
#include <new>

#include "opcua/types/opcua_extension_object.h"

namespace {

// Wire size of the fixed-size types; 0 for the others.
constexpr uint8_t kFixedSize[26] = {0, 1, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 0, 8, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
// kFixedSize of types 0-13 in 4 bits each: no table load in the walks over
// DataValue arrays, whose next offset waits for it.
constexpr uint64_t PackFixedSizes() {
  uint64_t packed = 0;
  for (int t = 13; t >= 0; --t) packed = (packed << 4) | kFixedSize[t];
  return packed;
}
constexpr uint64_t kFixedSizePacked = PackFixedSizes();
inline uint32_t FixedSizeUpToDateTime(uint8_t type) { return uint32_t(kFixedSizePacked >> (4 * type)) & 0xF; }

// Smallest wire size of one element of each type (bounds array counts).
constexpr uint8_t kMinWireSize[26] = {1, 1, 1, 1, 2, 2, 4, 4, 8, 8, 4, 8, 4, 8, 16, 4, 4, 2, 2, 4, 6, 1, 3, 1, 1, 1};

// Booleans are written as 0 or 1 whatever byte was stored or decoded.
void NormaliseBooleans(uint8_t* bytes, uint32_t n) {
  for (uint32_t i = 0; i < n; ++i) bytes[i] = bytes[i] != 0 ? 1 : 0;
}

bool IsObjectType(uint8_t type) { return type == kOpcUaTypeString || (type >= kOpcUaTypeByteString && type <= 25); }

size_t ObjectSize(uint8_t type) {
  switch (type) {
    case kOpcUaTypeString:
    case kOpcUaTypeXmlElement: return sizeof(OpcUaString);
    case kOpcUaTypeByteString: return sizeof(OpcUaByteString);
    case kOpcUaTypeNodeId: return sizeof(OpcUaNodeId);
    case kOpcUaTypeExpandedNodeId: return sizeof(OpcUaExpandedNodeId);
    case kOpcUaTypeStatusCode: return sizeof(OpcUaStatusCode);
    case kOpcUaTypeQualifiedName: return sizeof(OpcUaQualifiedName);
    case kOpcUaTypeLocalizedText: return sizeof(OpcUaLocalizedText);
    case kOpcUaTypeExtensionObject: return sizeof(OpcUaExtensionObject);
    case kOpcUaTypeDataValue: return sizeof(OpcUaDataValue);
    case kOpcUaTypeVariant: return sizeof(OpcUaVariant);
    case kOpcUaTypeDiagnosticInfo: return sizeof(OpcUaDiagnosticInfo);
    default: return 0;
  }
}

// Calls f with a typed pointer to the value object (or a null pointer of that type).
// Only an object type (IsObjectType) has a class here: any other type fails without
// calling f.
template <typename F>
MxResult WithObject(uint8_t type, void* p, F&& f) {
  switch (type) {
    case kOpcUaTypeString:
    case kOpcUaTypeXmlElement: return f(static_cast<OpcUaString*>(p));
    case kOpcUaTypeByteString: return f(static_cast<OpcUaByteString*>(p));
    case kOpcUaTypeNodeId: return f(static_cast<OpcUaNodeId*>(p));
    case kOpcUaTypeExpandedNodeId: return f(static_cast<OpcUaExpandedNodeId*>(p));
    case kOpcUaTypeStatusCode: return f(static_cast<OpcUaStatusCode*>(p));
    case kOpcUaTypeQualifiedName: return f(static_cast<OpcUaQualifiedName*>(p));
    case kOpcUaTypeLocalizedText: return f(static_cast<OpcUaLocalizedText*>(p));
    case kOpcUaTypeExtensionObject: return f(static_cast<OpcUaExtensionObject*>(p));
    case kOpcUaTypeDataValue: return f(static_cast<OpcUaDataValue*>(p));
    case kOpcUaTypeVariant: return f(static_cast<OpcUaVariant*>(p));
    case kOpcUaTypeDiagnosticInfo: return f(static_cast<OpcUaDiagnosticInfo*>(p));
    default: return kOpcUaBadData;
  }
}

// Destroys a value object; its memory is freed unless it lives in a decode's arena.
// The type must be an object type (IsObjectType), as it is for every value a variant owns.
void DeleteObject(uint8_t type, void* p, uint8_t where) {
  MxIgnore(WithObject(type, p,
                      [where](auto* object) {
                        using T = std::remove_pointer_t<decltype(object)>;
                        object->~T();  // virtual for ExtensionObject bodies handed over as structures
                        if (where == kOpcUaOwnAllocation) MxMemFree(object);
                        return MX_OK;
                      }),
           "an object type, as required: the lambda runs and cannot fail");
}

// Makes a value object of an object type (IsObjectType): for any other type the block
// would stay unconstructed, so the decoder calls it only for types without a fixed size,
// which are the object types.
void* NewObject(uint8_t type, OpcUaDecodeContext* ctx, MxResult* result, uint8_t* where) {
  void* block = OpcUaDecodeNew(ctx, ObjectSize(type), result, where);
  if (block == nullptr) return nullptr;
  MxIgnore(WithObject(type, block,
                      [](auto* object) {
                        using T = std::remove_pointer_t<decltype(object)>;
                        new (object) T();
                        return MX_OK;
                      }),
           "an object type, as required: the lambda runs and cannot fail");
  return block;
}

// Encodes a value object; a missing one is written as the initial value of its class.
MxResult EncodeObject(uint8_t type, const void* p, uint8_t* buffer, uint32_t* offset, uint32_t size) {
  return WithObject(type, const_cast<void*>(p), [&](auto* object) {
    using T = std::remove_pointer_t<decltype(object)>;
    if (object != nullptr) return object->Encode(buffer, offset, size);
    T initial;
    return initial.Encode(buffer, offset, size);
  });
}

MxResult SkipVariant(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaDecodeContext* ctx);

MxResult SkipDiagnosticInfo(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                            OpcUaDecodeContext* ctx) {
  OpcUaDepthGuard depth(ctx);
  if (!depth.Ok()) return kOpcUaBadData;
  uint32_t at = *offset;
  if (buffer == nullptr || !OpcUaFits(at, 1, size)) return kOpcUaBadData;
  uint8_t mask = buffer[at++];
  uint32_t fixed = 0;
  if (mask & OpcUaDiagnosticInfo::kSymbolicId) fixed += 4;
  if (mask & OpcUaDiagnosticInfo::kNamespaceUri) fixed += 4;
  if (mask & OpcUaDiagnosticInfo::kLocale) fixed += 4;
  if (mask & OpcUaDiagnosticInfo::kLocalizedText) fixed += 4;
  if (!OpcUaFits(at, fixed, size)) return kOpcUaBadData;
  at += fixed;
  MxResult r = MX_OK;
  if (mask & OpcUaDiagnosticInfo::kAdditionalInfo) r = OpcUaSkipLengthPrefixed(buffer, &at, size, true);
  if (MxSucceeded(r) && (mask & OpcUaDiagnosticInfo::kInnerStatusCode)) {
    if (!OpcUaFits(at, 4, size)) return kOpcUaBadData;
    at += 4;
  }
  if (MxSucceeded(r) && (mask & OpcUaDiagnosticInfo::kInnerDiagnosticInfo)) r = SkipDiagnosticInfo(buffer, &at, size, ctx);
  if (MxSucceeded(r)) *offset = at;
  return r;
}

MxResult SkipDataValue(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                       OpcUaDecodeContext* ctx) {
  OpcUaDepthGuard depth(ctx);
  if (!depth.Ok()) return kOpcUaBadData;
  uint32_t at = *offset;
  if (buffer == nullptr || !OpcUaFits(at, 1, size)) return kOpcUaBadData;
  uint8_t mask = buffer[at++];
  MxResult r = MX_OK;
  if (mask & OpcUaDataValue::kValue) r = SkipVariant(buffer, &at, size, ctx);
  if (MxFailed(r)) return r;
  uint32_t fixed = 0;
  if (mask & OpcUaDataValue::kStatusCode) fixed += 4;
  if (mask & OpcUaDataValue::kSourceTimestamp) fixed += 8;
  if (mask & OpcUaDataValue::kSourcePicoseconds) fixed += 2;
  if (mask & OpcUaDataValue::kServerTimestamp) fixed += 8;
  if (mask & OpcUaDataValue::kServerPicoseconds) fixed += 2;
  if (!OpcUaFits(at, fixed, size)) return kOpcUaBadData;
  *offset = at + fixed;
  return MX_OK;
}

// Reads and checks an encoding byte: type 0..25, and no flags on the empty Variant.
MxResult ReadEncodingByte(const uint8_t* buffer, uint32_t at, uint32_t size, uint8_t* encoding) {
  if (buffer == nullptr || !OpcUaFits(at, 1, size)) return kOpcUaBadData;
  uint8_t enc = buffer[at];
  uint8_t type = enc & OpcUaVariant::kTypeMask;
  if (type > kOpcUaTypeDiagnosticInfo || (type == kOpcUaTypeNull && enc != 0)) return kOpcUaBadData;
  *encoding = enc;
  return MX_OK;
}

// Array dimensions must describe the array: none negative, and their product (in
// 64 bits, stopping once it passes the length) equal to the array length. A
// dimension count of 0 or -1 says nothing and passes.
bool DimensionsMatch(const uint8_t* dims, int32_t count, int32_t arrayLength) {
  if (count <= 0) return true;
  if (arrayLength < 0) return false;  // the null array has no dimensions
  uint64_t product = 1;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t d = le::Get<int32_t>(dims + 4 * size_t(i));
    if (d < 0) return false;
    product *= uint64_t(d);
    if (product > 0x7FFFFFFFull) return false;
  }
  return product == uint64_t(arrayLength);
}

// Steps over the array length and the elements of an array of the given type.
MxResult SkipArrayBody(uint8_t type, const uint8_t* buffer, uint32_t* offset, uint32_t size,
                       OpcUaDecodeContext* ctx, int32_t* count) {
  int32_t n = 0;
  uint32_t at = *offset;
  MxResult r = OpcUaDecodeLength(&n, kMinWireSize[type], buffer, &at, size);
  if (MxFailed(r)) return r;
  if (kFixedSize[type] != 0) {
    if (n > 0) at += uint32_t(n) * kFixedSize[type];  // within size: checked with the length
  } else {
    for (int32_t i = 0; i < n && MxSucceeded(r); ++i) r = OpcUaVariant::SkipBuiltIn(type, buffer, &at, size, ctx);
    if (MxFailed(r)) return r;
  }
  *count = n;
  *offset = at;
  return MX_OK;
}

MxResult SkipVariant(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaDecodeContext* ctx) {
  OpcUaDepthGuard depth(ctx);
  if (!depth.Ok()) return kOpcUaBadData;
  uint8_t enc = 0;
  uint32_t at = *offset;
  MxResult r = ReadEncodingByte(buffer, at, size, &enc);
  if (MxFailed(r)) return r;
  ++at;
  uint8_t type = enc & OpcUaVariant::kTypeMask;
  if (type == kOpcUaTypeNull) {
    *offset = at;
    return MX_OK;
  }
  // Only arrays of Variants may hold Variants.
  if (type == kOpcUaTypeVariant && (enc & OpcUaVariant::kIsArray) == 0) return kOpcUaBadData;
  int32_t n = 0;
  if ((enc & OpcUaVariant::kIsArray) != 0)
    r = SkipArrayBody(type, buffer, &at, size, ctx, &n);
  else
    r = OpcUaVariant::SkipBuiltIn(type, buffer, &at, size, ctx);
  if (MxFailed(r)) return r;
  if ((enc & OpcUaVariant::kHasDimensions) != 0) {
    const int32_t arrayLength = n;
    r = OpcUaDecodeLength(&n, 4, buffer, &at, size);
    if (MxFailed(r)) return r;
    if ((enc & OpcUaVariant::kIsArray) != 0 && !DimensionsMatch(buffer + at, n, arrayLength)) return kOpcUaBadData;
    if (n > 0) at += uint32_t(n) * 4;
  }
  *offset = at;
  return MX_OK;
}

}  // namespace

MxResult OpcUaVariant::SkipBuiltIn(uint8_t type, const uint8_t* buffer, uint32_t* offset, uint32_t size,
                                   OpcUaDecodeContext* ctx) {
  if (type > kOpcUaTypeDiagnosticInfo) return kOpcUaBadData;
  if (kFixedSize[type] != 0 || type == kOpcUaTypeStatusCode) {
    uint32_t n = type == kOpcUaTypeStatusCode ? 4 : kFixedSize[type];
    if (!OpcUaFits(*offset, n, size)) return kOpcUaBadData;
    *offset += n;
    return MX_OK;
  }
  uint32_t at = *offset;
  MxResult r;
  switch (type) {
    case kOpcUaTypeNull:
      return MX_OK;
    case kOpcUaTypeString:
    case kOpcUaTypeXmlElement:
      return OpcUaSkipLengthPrefixed(buffer, offset, size, true);
    case kOpcUaTypeByteString:
      return OpcUaSkipLengthPrefixed(buffer, offset, size, false);
    case kOpcUaTypeNodeId:
      return OpcUaNodeId::Skip(buffer, offset, size);
    case kOpcUaTypeExpandedNodeId:
      return OpcUaExpandedNodeId::Skip(buffer, offset, size);
    case kOpcUaTypeQualifiedName:
      if (!OpcUaFits(at, 2, size)) return kOpcUaBadData;
      at += 2;
      r = OpcUaSkipLengthPrefixed(buffer, &at, size, true);
      break;
    case kOpcUaTypeLocalizedText: {
      if (buffer == nullptr || !OpcUaFits(at, 1, size)) return kOpcUaBadData;
      uint8_t mask = buffer[at++];
      r = MX_OK;
      if (mask & OpcUaLocalizedText::kHasLocale) r = OpcUaSkipLengthPrefixed(buffer, &at, size, true);
      if (MxSucceeded(r) && (mask & OpcUaLocalizedText::kHasText)) r = OpcUaSkipLengthPrefixed(buffer, &at, size, true);
      break;
    }
    case kOpcUaTypeExtensionObject:
      return OpcUaExtensionObject::Skip(buffer, offset, size);
    case kOpcUaTypeDataValue:
      return SkipDataValue(buffer, offset, size, ctx);
    case kOpcUaTypeVariant:
      return SkipVariant(buffer, offset, size, ctx);
    default:  // DiagnosticInfo
      return SkipDiagnosticInfo(buffer, offset, size, ctx);
  }
  if (MxSucceeded(r)) *offset = at;
  return r;
}

// ---- Variant ----------------------------------------------------------------------

namespace {
const OpcUaUInt32Array& EmptyDimensions() {
  static const OpcUaUInt32Array empty;
  return empty;
}

// Fixed-size values copied with a constant length each (a variable-length copy of
// 1 to 16 bytes costs more than the value).
inline void CopyFixed(void* to, const void* from, uint32_t n) {
  switch (n) {
    case 1: std::memcpy(to, from, 1); break;
    case 2: std::memcpy(to, from, 2); break;
    case 4: std::memcpy(to, from, 4); break;
    case 8: std::memcpy(to, from, 8); break;
    default: std::memcpy(to, from, 16); break;
  }
}
}  // namespace

const OpcUaUInt32Array& OpcUaVariant::Dimensions() const {
  return m_holdsDimensions != 0 ? m_ref.dims->dims : EmptyDimensions();
}

// The block takes over the raw value pointer.
void OpcUaVariant::AttachDimensions(void* block, uint8_t where) {
  DimensionsBlock* dims = new (block) DimensionsBlock();
  dims->raw = m_ref.raw;
  m_ref.dims = dims;
  m_holdsDimensions = 1;
  m_ownsDimensions = where;
}

// Gives the raw value pointer back to m_ref; a shared block is not touched.
void OpcUaVariant::ReleaseDimensions() {
  if (m_holdsDimensions != 0) {
    DimensionsBlock* dims = m_ref.dims;
    m_ref.raw = nullptr;
    if (m_ownsDimensions != 0) {
      m_ref.raw = dims->raw;
      dims->~DimensionsBlock();
      if (m_ownsDimensions == kOpcUaOwnAllocation) MxMemFree(dims);
    }
  }
  m_holdsDimensions = 0;
  m_ownsDimensions = 0;
}

void OpcUaVariant::ReleaseValue() {
  if (m_ownsValue != 0 && m_value.ptr != nullptr && !IsArray() && IsObjectType(Type()))
    DeleteObject(Type(), m_value.ptr, m_ownsValue);
  m_ownsValue = 0;
}

void OpcUaVariant::CopyFrom(const OpcUaVariant& other) {
  ReleaseDimensions();
  m_encoding = other.m_encoding;
  std::memcpy(m_value.bytes, other.m_value.bytes, sizeof(m_value.bytes));
  m_length = other.m_length;
  m_ref = other.m_ref;  // a dimensions block is shared, never owned by the copy
  m_holdsDimensions = other.m_holdsDimensions;
  m_ownsValue = 0;  // value objects stay with the source
  m_decodeFailed = other.m_decodeFailed;
}

void OpcUaVariant::Clear() {
  ReleaseValue();
  ReleaseDimensions();
  m_encoding = 0;
  m_value.u64[0] = m_value.u64[1] = 0;
  m_length = 0;
  m_ref.raw = nullptr;
  m_decodeFailed = 0;
}

uint32_t OpcUaVariant::EncodedElementSize(const uint8_t* buffer, uint32_t offset, uint32_t size) const {
  OpcUaDecodeContext ctx = OpcUaDecodeContext::ForInput(size);
  uint32_t at = offset;
  if (Type() == kOpcUaTypeNull || MxFailed(SkipBuiltIn(Type(), buffer, &at, size, &ctx))) return 0;
  return at - offset;
}

MxResult OpcUaVariant::Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const {
  // What a failed decode left (a type byte with a default value, a refused byte left
  // as the empty Variant, an array without its length) is no value to write.
  if (m_decodeFailed != 0) return kOpcUaBadData;
  uint8_t type = Type();
  if (type > kOpcUaTypeDiagnosticInfo) return kOpcUaBadData;
  if (type == kOpcUaTypeNull) return OpcUaEncodeByte(0, buffer, offset, size);
  MxResult r = OpcUaEncodeByte(m_encoding, buffer, offset, size);
  if (MxFailed(r)) return r;
  if (!IsArray()) {
    if (type == kOpcUaTypeGuid) {
      MxGuid g;
      std::memcpy(&g, m_value.bytes, sizeof(g));
      r = OpcUaEncodeGuid(g, buffer, offset, size);
    } else if (type == kOpcUaTypeBoolean) {
      r = OpcUaEncodeBoolean(m_value.bytes[0], buffer, offset, size);
    } else if (kFixedSize[type] != 0) {
      const uint32_t n = kFixedSize[type];
      if (!OpcUaFits(*offset, n, size)) return kOpcUaBadData;
      if (buffer != nullptr) CopyFixed(buffer + *offset, m_value.bytes, n);
      *offset += n;
    } else {
      r = EncodeObject(type, m_value.ptr, buffer, offset, size);
    }
  } else {
    // An array (only a successful Decode makes one): its length and elements are
    // written again as they came (Booleans as 0 or 1).
    const uint32_t rawLength = m_value.array.rawLength;
    uint32_t at = *offset;
    r = OpcUaEncodeBytes(RawValue(), rawLength, buffer, offset, size);
    if (MxSucceeded(r) && type == kOpcUaTypeBoolean && buffer != nullptr && rawLength > 4)
      NormaliseBooleans(buffer + at + 4, rawLength - 4);
  }
  if (MxSucceeded(r) && HasDimensions()) r = m_ref.dims->dims.Encode(buffer, offset, size);
  return r;
}

MxResult OpcUaVariant::Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaDecodeContext* ctx) {
  OPCUA_ENSURE_DECODE_CONTEXT(ctx, size);
  const MxResult r = DecodeValue(buffer, offset, size, ctx);
  m_decodeFailed = MxFailed(r) ? 1 : 0;
  return r;
}

MxResult OpcUaVariant::DecodeValue(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaDecodeContext* ctx) {
  OpcUaDepthGuard depth(ctx);
  if (!depth.Ok()) return kOpcUaBadData;
  if (m_ownsValue != 0 || m_holdsDimensions != 0 || m_encoding != 0) Clear();
  if (buffer == nullptr) return OpcUaDecodeBytes(nullptr, 1, buffer, offset, size);
  uint8_t enc = 0;
  MxResult r = ReadEncodingByte(buffer, *offset, size, &enc);
  if (MxFailed(r)) return r;
  uint8_t type = enc & kTypeMask;
  // Only arrays of Variants may hold Variants.
  if (type == kOpcUaTypeVariant && (enc & kIsArray) == 0) return kOpcUaBadData;
  *offset += 1;
  m_encoding = enc;
  if (type == kOpcUaTypeNull) return MX_OK;
  uint32_t rawStart = *offset;
  m_ref.raw = buffer + rawStart;
  if (IsArray()) {
    r = SkipArrayBody(type, buffer, offset, size, ctx, &m_length);
  } else if (type == kOpcUaTypeGuid) {
    MxGuid g{};
    r = OpcUaDecodeGuid(&g, buffer, offset, size);
    std::memcpy(m_value.bytes, &g, sizeof(g));
  } else if (kFixedSize[type] != 0) {
    const uint32_t n = kFixedSize[type];
    if (!OpcUaFits(*offset, n, size)) return kOpcUaBadData;
    CopyFixed(m_value.bytes, buffer + *offset, n);
    *offset += n;
  } else {
    // Left: String and types 15 to 25 (ReadEncodingByte refused any above), the object types.
    uint8_t where = 0;
    void* object = NewObject(type, ctx, &r, &where);
    if (object == nullptr) return r;
    m_value.ptr = object;
    m_ownsValue = where;
    r = WithObject(type, object, [&](auto* o) { return o->Decode(buffer, offset, size, ctx); });
  }
  if (MxFailed(r)) return r;
  if (IsArray())
    m_value.array.rawLength = *offset - rawStart;
  else
    m_length = int32_t(*offset - rawStart);
  if (HasDimensions()) {
    const uint32_t dimensionsAt = *offset;
    uint8_t where = 0;
    void* block = OpcUaDecodeNew(ctx, sizeof(DimensionsBlock), &r, &where);
    if (block == nullptr) return r;
    AttachDimensions(block, where);
    OpcUaUInt32Array& dims = m_ref.dims->dims;
    r = dims.Decode(buffer, offset, size, ctx);
    if (MxSucceeded(r) && IsArray() && !DimensionsMatch(buffer + dimensionsAt + 4, dims.Count(), m_length)) {
      *offset = dimensionsAt;
      return kOpcUaBadData;
    }
  }
  return r;
}

// ---- DataValue --------------------------------------------------------------------

MxResult OpcUaDataValue::Encode(uint8_t* buffer, uint32_t* offset, uint32_t size) const {
  // A failed decode leaves a mask whose fields were not all read (zeros, or those of
  // the value before): no value to write. Its Variant keeps that record.
  if (value.m_decodeFailed != 0) return kOpcUaBadData;
  // Reserved mask bits (0x40, 0x80) are written as 0.
  MxResult r = OpcUaEncodeByte(mask & 0x3F, buffer, offset, size);
  if (MxSucceeded(r) && (mask & kValue) != 0) r = value.Encode(buffer, offset, size);
  if (MxSucceeded(r) && (mask & kStatusCode) != 0) r = status.Encode(buffer, offset, size);
  if (MxSucceeded(r) && (mask & kSourceTimestamp) != 0) r = OpcUaEncodeDateTime(sourceTimestamp, buffer, offset, size);
  if (MxSucceeded(r) && (mask & kSourcePicoseconds) != 0) r = OpcUaEncodeUInt16(sourcePicoseconds, buffer, offset, size);
  if (MxSucceeded(r) && (mask & kServerTimestamp) != 0) r = OpcUaEncodeDateTime(serverTimestamp, buffer, offset, size);
  if (MxSucceeded(r) && (mask & kServerPicoseconds) != 0) r = OpcUaEncodeUInt16(serverPicoseconds, buffer, offset, size);
  return r;
}

// The usual value of a DataValue (a number or DateTime; Boolean 1 to DateTime 13,
// not String 12): read as Decode would, without the calls and checks of the general
// path. The nesting level that Decode would enter must be free.
inline bool OpcUaVariant::DecodeFixedScalar(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                                            const OpcUaDecodeContext* ctx) {
  const uint32_t at = *offset;
  if (buffer == nullptr || at >= size || ctx->depth >= ctx->maxDepth) return false;
  const uint8_t enc = buffer[at];
  if (enc == kOpcUaTypeNull || enc > kOpcUaTypeDateTime || enc == kOpcUaTypeString) return false;
  const uint32_t n = kFixedSize[enc];
  if (!OpcUaFits(at + 1, n, size)) return false;
  SetDecodedFixed(enc, buffer + at + 1, n);
  *offset = at + 1 + n;
  return true;
}

inline void OpcUaVariant::SetDecodedFixed(uint8_t type, const uint8_t* raw, uint32_t n) {
  if (m_ownsValue != 0 || m_holdsDimensions != 0) Clear();
  m_decodeFailed = 0;
  m_encoding = type;
  m_value.u64[0] = m_value.u64[1] = 0;
  CopyFixed(m_value.bytes, raw, n);
  m_ref.raw = raw;
  m_length = int32_t(n);
}

namespace {
// Wire bytes of the fields behind the value that the mask names.
inline uint32_t FixedFieldsSize(uint8_t bits) {
  return ((bits & OpcUaDataValue::kStatusCode) != 0 ? 4 : 0) + ((bits & OpcUaDataValue::kSourceTimestamp) != 0 ? 8 : 0) +
         ((bits & OpcUaDataValue::kSourcePicoseconds) != 0 ? 2 : 0) +
         ((bits & OpcUaDataValue::kServerTimestamp) != 0 ? 8 : 0) +
         ((bits & OpcUaDataValue::kServerPicoseconds) != 0 ? 2 : 0);
}

template <typename T>
inline const uint8_t* ReadField(T* to, const uint8_t* from) {
  *to = le::Get<T>(from);
  return from + sizeof(T);
}
}  // namespace

// The fields behind the value that bits names, read from p (already checked to
// hold FixedFieldsSize(bits) bytes), in wire order.
inline void OpcUaDataValue::ReadFixedFields(uint8_t bits, const uint8_t* p) {
  if ((bits & kStatusCode) != 0) p = ReadField(&status.value, p);
  if ((bits & kSourceTimestamp) != 0) p = ReadField(&sourceTimestamp, p);
  if ((bits & kSourcePicoseconds) != 0) p = ReadField(&sourcePicoseconds, p);
  if ((bits & kServerTimestamp) != 0) p = ReadField(&serverTimestamp, p);
  if ((bits & kServerPicoseconds) != 0) ReadField(&serverPicoseconds, p);
}

// The usual element of a read answer or a notification: a value of a fixed-size
// type (Boolean to DateTime, not String) and the fields behind it, all within the
// input. Read whole (the offset behind it returned), or nothing read (0). The
// offset goes by value: a walk keeps it in a register.
inline uint32_t OpcUaDataValue::DecodeUsual(const uint8_t* buffer, uint32_t at, uint32_t size,
                                            const OpcUaDecodeContext* ctx) {
  if (buffer == nullptr || !OpcUaFits(at, 2, size)) return 0;
  const uint8_t bits = buffer[at];
  const uint8_t enc = buffer[at + 1];
  if ((bits & kValue) == 0 || enc == kOpcUaTypeNull || enc > kOpcUaTypeDateTime || enc == kOpcUaTypeString ||
      ctx->depth >= ctx->maxDepth)
    return 0;
  const uint32_t n = FixedSizeUpToDateTime(enc);
  const uint32_t fixed = FixedFieldsSize(bits);
  if (!OpcUaFits(at + 2, uint64_t(n) + fixed, size)) return 0;
  mask = bits;
  value.SetDecodedFixed(enc, buffer + at + 2, n);
  ReadFixedFields(bits, buffer + at + 2 + n);
  return at + 2 + n + fixed;
}

MxResult OpcUaDataValue::DecodeFields(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                                             OpcUaDecodeContext* ctx) {
  MxResult r = OpcUaDecodeByte(&mask, buffer, offset, size);
  if (MxSucceeded(r)) {
    // An absent value drops the earlier one (its texts may be in a block a new decode frees).
    if ((mask & kValue) == 0)
      value.Clear();
    else if (!value.DecodeFixedScalar(buffer, offset, size, ctx))
      r = value.Decode(buffer, offset, size, ctx);
  }
  // The fields behind the value fit (the usual case): read in place, checked once.
  const uint32_t fixed = FixedFieldsSize(mask);
  if (MxSucceeded(r) && buffer != nullptr && OpcUaFits(*offset, fixed, size)) {
    ReadFixedFields(mask, buffer + *offset);
    *offset += fixed;
    return MX_OK;
  }
  // Short input: field by field up to the first that does not fit.
  if (MxSucceeded(r) && (mask & kStatusCode) != 0) r = status.Decode(buffer, offset, size, ctx);
  if (MxSucceeded(r) && (mask & kSourceTimestamp) != 0) r = OpcUaDecodeDateTime(&sourceTimestamp, buffer, offset, size);
  if (MxSucceeded(r) && (mask & kSourcePicoseconds) != 0) r = OpcUaDecodeUInt16(&sourcePicoseconds, buffer, offset, size);
  if (MxSucceeded(r) && (mask & kServerTimestamp) != 0) r = OpcUaDecodeDateTime(&serverTimestamp, buffer, offset, size);
  if (MxSucceeded(r) && (mask & kServerPicoseconds) != 0) r = OpcUaDecodeUInt16(&serverPicoseconds, buffer, offset, size);
  if (MxFailed(r)) value.m_decodeFailed = 1;
  return r;
}

MxResult OpcUaDataValue::Decode(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaDecodeContext* ctx) {
  OPCUA_ENSURE_DECODE_CONTEXT(ctx, size);
  OpcUaDepthGuard depth(ctx);
  if (!depth.Ok()) {
    value.m_decodeFailed = 1;
    return kOpcUaBadData;
  }
  const uint32_t end = DecodeUsual(buffer, *offset, size, ctx);
  if (end == 0) return DecodeFields(buffer, offset, size, ctx);
  *offset = end;
  return MX_OK;
}

// n elements constructed and decoded in one run (no call per element); each is
// made right before it is decoded, and after a failure the rest are made empty.
MxResult OpcUaDataValue::DecodeArray(OpcUaDataValue* elements, int32_t n, const uint8_t* buffer, uint32_t* offset,
                                     uint32_t size, OpcUaDecodeContext* ctx, bool* bare) {
  // Every element enters the same nesting level: checked once for the run.
  OpcUaDepthGuard depth(ctx);
  MxResult r = depth.Ok() ? MX_OK : kOpcUaBadData;
  int32_t i = 0;
  uint32_t at = *offset;
  // The usual form holds its value inline; only the general one may own something.
  bool held = false;
  for (; i < n && MxSucceeded(r); ++i) {
    new (&elements[i]) OpcUaDataValue;
    const uint32_t end = elements[i].DecodeUsual(buffer, at, size, ctx);
    if (end != 0) {
      at = end;
    } else {
      uint32_t o = at;
      r = elements[i].DecodeFields(buffer, &o, size, ctx);
      at = o;
      held |= !elements[i].HoldsNothingToRelease();
    }
  }
  *offset = at;
  for (; i < n; ++i) new (&elements[i]) OpcUaDataValue;
  // Without a level to enter none was read: the first is the element that failed.
  if (!depth.Ok() && n > 0) elements[0].value.m_decodeFailed = 1;
  *bare = !held;
  return r;
}

// ---- arena measures ---------------------------------------------------------------

namespace {
bool MeasureObject(uint8_t type, const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaArenaMeasure* m) {
  switch (type) {
    case kOpcUaTypeString:
    case kOpcUaTypeXmlElement: return OpcUaString::MeasureArena(buffer, offset, size, m);
    case kOpcUaTypeByteString: return OpcUaByteString::MeasureArena(buffer, offset, size, m);
    case kOpcUaTypeNodeId: return OpcUaNodeId::MeasureArena(buffer, offset, size, m);
    case kOpcUaTypeExpandedNodeId: return OpcUaExpandedNodeId::MeasureArena(buffer, offset, size, m);
    case kOpcUaTypeStatusCode: return OpcUaStatusCode::MeasureArena(buffer, offset, size, m);
    case kOpcUaTypeQualifiedName: return OpcUaQualifiedName::MeasureArena(buffer, offset, size, m);
    case kOpcUaTypeLocalizedText: return OpcUaLocalizedText::MeasureArena(buffer, offset, size, m);
    case kOpcUaTypeExtensionObject: return OpcUaExtensionObject::MeasureArena(buffer, offset, size, m);
    case kOpcUaTypeDataValue: return OpcUaDataValue::MeasureArena(buffer, offset, size, m);
    case kOpcUaTypeDiagnosticInfo: return OpcUaDiagnosticInfo::MeasureArena(buffer, offset, size, m);
    default: return false;
  }
}
}  // namespace

// Arrays stay in the input: only scalar value objects and dimensions take memory.
bool OpcUaVariant::MeasureArena(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaArenaMeasure* m) {
  OpcUaDepthGuard depth(&m->walk);
  uint8_t enc = 0;
  if (!depth.Ok() || MxFailed(ReadEncodingByte(buffer, *offset, size, &enc))) return false;
  const uint8_t type = enc & kTypeMask;
  *offset += 1;
  if (type == kOpcUaTypeNull) return true;
  if ((enc & kIsArray) != 0) {
    int32_t n = 0;
    if (MxFailed(SkipArrayBody(type, buffer, offset, size, &m->walk, &n))) return false;
  } else if (kFixedSize[type] != 0) {
    if (!OpcUaArenaStep(offset, kFixedSize[type], size)) return false;
  } else {
    if (type == kOpcUaTypeVariant) return false;
    m->Object(ObjectSize(type));
    if (!MeasureObject(type, buffer, offset, size, m)) return false;
  }
  if ((enc & kHasDimensions) == 0) return true;
  m->Object(sizeof(DimensionsBlock));
  return OpcUaUInt32Array::MeasureArena(buffer, offset, size, m);
}

// Within one nesting level entered by the caller.
inline bool OpcUaDataValue::MeasureFields(const uint8_t* buffer, uint32_t* offset, uint32_t size,
                                          OpcUaArenaMeasure* m) {
  uint32_t at = *offset;
  if (buffer == nullptr || at >= size) return false;
  const uint8_t bits = buffer[at++];
  if ((bits & kValue) != 0) {
    // A fixed-size scalar (the usual value) takes nothing: stepped over at once.
    const uint8_t enc = at < size ? buffer[at] : 0;
    if (enc != kOpcUaTypeNull && enc <= kOpcUaTypeDateTime && enc != kOpcUaTypeString &&
        m->walk.depth < m->walk.maxDepth) {
      const uint32_t n = 1u + FixedSizeUpToDateTime(enc);
      if (!OpcUaFits(at, n, size)) {
        *offset = at;
        return false;
      }
      at += n;
    } else {
      uint32_t o = at;  // the walk's own offset stays in a register
      const bool ok = OpcUaVariant::MeasureArena(buffer, &o, size, m);
      at = o;
      if (!ok) {
        *offset = at;
        return false;
      }
    }
  }
  const uint32_t fixed = FixedFieldsSize(bits);
  if (!OpcUaFits(at, fixed, size)) {
    *offset = at;
    return false;
  }
  *offset = at + fixed;
  return true;
}

bool OpcUaDataValue::MeasureArena(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaArenaMeasure* m) {
  OpcUaDepthGuard depth(&m->walk);
  return depth.Ok() && MeasureFields(buffer, offset, size, m);
}

bool OpcUaDataValue::MeasureArenaArray(const uint8_t* buffer, uint32_t* offset, uint32_t size, OpcUaArenaMeasure* m,
                                       int32_t n) {
  OpcUaDepthGuard depth(&m->walk);  // the level of every element
  if (!depth.Ok()) return n <= 0;
  uint32_t at = *offset;
  bool ok = true;
  for (int32_t i = 0; i < n && ok; ++i) ok = MeasureFields(buffer, &at, size, m);
  *offset = at;
  return ok;
}
