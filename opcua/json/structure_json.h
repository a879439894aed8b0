// What the generated structure writers (opcua/json/generated/) use beyond the member
// rules: the base part, the null test of text members and 64-bit integer fields.
#pragma once
#include <cstdint>

#include "opcua/json/json_member.h"
#include "opcua/json/json_text.h"
#include "opcua/types/generated/opcua_structures.h"

// String, LocalizedText and QualifiedName members are left out when they have no
// text: null or empty.
inline bool Json_HasText(const OpcUaString& s) { return !s.IsNull() && !s.IsEmpty(); }

// Int64 and UInt64 fields: the decimal text as a JSON string, so that readers with
// double-precision numbers keep every digit.
inline MxResult Json_KeyInt64Text(const JsonWriterPtr& w, const char* key, int64_t value) {
  MxResult r = w->Key(key);
  return MxFailed(r) ? r : Json_WriteInt64(w, value);
}
inline MxResult Json_KeyUInt64Text(const JsonWriterPtr& w, const char* key, uint64_t value) {
  MxResult r = w->Key(key);
  return MxFailed(r) ? r : Json_WriteUInt64Text(w, value);
}

// The base type's fields, written by the base writer into the object the derived
// writer has open (flag set around the call, clear afterwards). Its result enters
// the derived writer's chain, so a failure in the base part is not lost.
template <typename Base>
MxResult Json_WriteBasePart(const Base& self, const JsonWriterPtr& w, uint8_t* nested) {
  *nested = 1;
  const MxResult r = self.Base::WriteJson(JsonHandOn(w), nested);
  *nested = 0;
  return r;
}
