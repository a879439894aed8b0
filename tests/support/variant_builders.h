// Builders of Variant values and string NodeIds for tests. The module fills its
// Variants by decoding; tests make values directly, through the type system's
// test-side friend.
#pragma once
#include <cstdint>
#include <cstring>

#include "tests/support/opcua_type_probe.h"

namespace dztest {

// true is stored as the byte 1 and false as 0, whatever the bool's own representation.
inline void SetBoolean(OpcUaVariant& v, bool x) {
  const uint8_t b = x ? 1 : 0;
  OpcUaTypeProbe::SetInline(v, kOpcUaTypeBoolean, &b, 1);
}
// One-byte types go through SetInline with their byte; wider numbers go through SetNumber with the
// type id.
inline void SetSByte(OpcUaVariant& v, int8_t x) { OpcUaTypeProbe::SetInline(v, kOpcUaTypeSByte, &x, 1); }
inline void SetByte(OpcUaVariant& v, uint8_t x) { OpcUaTypeProbe::SetInline(v, kOpcUaTypeByte, &x, 1); }
inline void SetInt16(OpcUaVariant& v, int16_t x) { OpcUaTypeProbe::SetNumber(v, kOpcUaTypeInt16, x); }
inline void SetUInt16(OpcUaVariant& v, uint16_t x) { OpcUaTypeProbe::SetNumber(v, kOpcUaTypeUInt16, x); }
inline void SetInt32(OpcUaVariant& v, int32_t x) { OpcUaTypeProbe::SetNumber(v, kOpcUaTypeInt32, x); }
inline void SetUInt32(OpcUaVariant& v, uint32_t x) { OpcUaTypeProbe::SetNumber(v, kOpcUaTypeUInt32, x); }
inline void SetInt64(OpcUaVariant& v, int64_t x) { OpcUaTypeProbe::SetNumber(v, kOpcUaTypeInt64, x); }
inline void SetUInt64(OpcUaVariant& v, uint64_t x) { OpcUaTypeProbe::SetNumber(v, kOpcUaTypeUInt64, x); }
inline void SetFloat(OpcUaVariant& v, float x) { OpcUaTypeProbe::SetNumber(v, kOpcUaTypeFloat, x); }
inline void SetDouble(OpcUaVariant& v, double x) { OpcUaTypeProbe::SetNumber(v, kOpcUaTypeDouble, x); }
inline void SetDateTime(OpcUaVariant& v, int64_t x) { OpcUaTypeProbe::SetNumber(v, kOpcUaTypeDateTime, x); }
// The 16 bytes of the MxGuid go through SetInline as the Guid value.
inline void SetGuid(OpcUaVariant& v, const MxGuid& x) { OpcUaTypeProbe::SetInline(v, kOpcUaTypeGuid, &x, 16); }

// The own flag goes unchanged to SetObject; every object setter here defaults it to false.
inline void SetString(OpcUaVariant& v, OpcUaString* x, bool own = false) {
  OpcUaTypeProbe::SetObject(v, kOpcUaTypeString, x, own);
}
inline void SetByteString(OpcUaVariant& v, OpcUaByteString* x, bool own = false) {
  OpcUaTypeProbe::SetObject(v, kOpcUaTypeByteString, x, own);
}
inline void SetNodeId(OpcUaVariant& v, OpcUaNodeId* x, bool own = false) {
  OpcUaTypeProbe::SetObject(v, kOpcUaTypeNodeId, x, own);
}
inline void SetLocalizedText(OpcUaVariant& v, OpcUaLocalizedText* x, bool own = false) {
  OpcUaTypeProbe::SetObject(v, kOpcUaTypeLocalizedText, x, own);
}
inline void SetExtensionObject(OpcUaVariant& v, OpcUaExtensionObject* x, bool own = false) {
  OpcUaTypeProbe::SetObject(v, kOpcUaTypeExtensionObject, x, own);
}

// A String NodeId of a NUL-terminated text (null: the null string).
inline MxResult SetString(OpcUaNodeId& n, uint16_t ns, const char* text) {
  // A null text gives the length -1 (the null string), while "" gives 0, an empty string that is
  // not null.
  const size_t length = text == nullptr ? 0 : std::strlen(text);
  // Longer texts would turn negative in the int32_t cast; e.g. a length of 0x80000000 would read
  // as the null length, so it reports kOpcUaNoMemory instead.
  if (length > 0x7FFFFFFFu) return kOpcUaNoMemory;
  return n.SetString(ns, text, text == nullptr ? -1 : int32_t(length));
}

}  // namespace dztest
