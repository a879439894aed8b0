// Builders of Variant values and string NodeIds for tests. The module fills its
// Variants by decoding; tests make values directly. The Variant's half is a friend
// of the Variant (OpcUaVariantProbe), so that the Variant keeps no setters that only
// tests call.
#pragma once
#include <cstdint>
#include <cstring>

#include "opcua/types/opcua_extension_object.h"
#include "opcua/types/opcua_variant.h"

struct OpcUaVariantProbe {
  // A scalar of n bytes (a number as the wire carries it, or a Guid) in the value field.
  static void SetInline(OpcUaVariant& v, uint8_t type, const void* bytes, uint32_t n) {
    v.Clear();
    v.m_encoding = type;
    std::memcpy(v.m_value.bytes, bytes, n);
  }
  template <typename T>
  static void SetNumber(OpcUaVariant& v, uint8_t type, T value) {
    uint8_t bytes[sizeof(T)];
    le::Put<T>(bytes, value);
    SetInline(v, type, bytes, sizeof(T));
  }
  // A value object of the class the type names; owned objects are freed with the Variant.
  static void SetObject(OpcUaVariant& v, uint8_t type, void* object, bool takeOwnership) {
    v.Clear();
    v.m_encoding = type;
    v.m_value.ptr = object;
    v.m_ownsValue = object != nullptr && takeOwnership ? 1 : 0;
  }
};

namespace dztest {

inline void SetBoolean(OpcUaVariant& v, bool x) {
  const uint8_t b = x ? 1 : 0;
  OpcUaVariantProbe::SetInline(v, kOpcUaTypeBoolean, &b, 1);
}
inline void SetSByte(OpcUaVariant& v, int8_t x) { OpcUaVariantProbe::SetInline(v, kOpcUaTypeSByte, &x, 1); }
inline void SetByte(OpcUaVariant& v, uint8_t x) { OpcUaVariantProbe::SetInline(v, kOpcUaTypeByte, &x, 1); }
inline void SetInt16(OpcUaVariant& v, int16_t x) { OpcUaVariantProbe::SetNumber(v, kOpcUaTypeInt16, x); }
inline void SetUInt16(OpcUaVariant& v, uint16_t x) { OpcUaVariantProbe::SetNumber(v, kOpcUaTypeUInt16, x); }
inline void SetInt32(OpcUaVariant& v, int32_t x) { OpcUaVariantProbe::SetNumber(v, kOpcUaTypeInt32, x); }
inline void SetUInt32(OpcUaVariant& v, uint32_t x) { OpcUaVariantProbe::SetNumber(v, kOpcUaTypeUInt32, x); }
inline void SetInt64(OpcUaVariant& v, int64_t x) { OpcUaVariantProbe::SetNumber(v, kOpcUaTypeInt64, x); }
inline void SetUInt64(OpcUaVariant& v, uint64_t x) { OpcUaVariantProbe::SetNumber(v, kOpcUaTypeUInt64, x); }
inline void SetFloat(OpcUaVariant& v, float x) { OpcUaVariantProbe::SetNumber(v, kOpcUaTypeFloat, x); }
inline void SetDouble(OpcUaVariant& v, double x) { OpcUaVariantProbe::SetNumber(v, kOpcUaTypeDouble, x); }
inline void SetDateTime(OpcUaVariant& v, int64_t x) { OpcUaVariantProbe::SetNumber(v, kOpcUaTypeDateTime, x); }
inline void SetGuid(OpcUaVariant& v, const MxGuid& x) { OpcUaVariantProbe::SetInline(v, kOpcUaTypeGuid, &x, 16); }

inline void SetString(OpcUaVariant& v, OpcUaString* x, bool own = false) {
  OpcUaVariantProbe::SetObject(v, kOpcUaTypeString, x, own);
}
inline void SetByteString(OpcUaVariant& v, OpcUaByteString* x, bool own = false) {
  OpcUaVariantProbe::SetObject(v, kOpcUaTypeByteString, x, own);
}
inline void SetNodeId(OpcUaVariant& v, OpcUaNodeId* x, bool own = false) {
  OpcUaVariantProbe::SetObject(v, kOpcUaTypeNodeId, x, own);
}
inline void SetLocalizedText(OpcUaVariant& v, OpcUaLocalizedText* x, bool own = false) {
  OpcUaVariantProbe::SetObject(v, kOpcUaTypeLocalizedText, x, own);
}
inline void SetExtensionObject(OpcUaVariant& v, OpcUaExtensionObject* x, bool own = false) {
  OpcUaVariantProbe::SetObject(v, kOpcUaTypeExtensionObject, x, own);
}

// A String NodeId of a NUL-terminated text (null: the null string).
inline MxResult SetString(OpcUaNodeId& n, uint16_t ns, const char* text) {
  const size_t length = text == nullptr ? 0 : std::strlen(text);
  if (length > 0x7FFFFFFFu) return kOpcUaNoMemory;
  return n.SetString(ns, text, text == nullptr ? -1 : int32_t(length));
}

}  // namespace dztest
