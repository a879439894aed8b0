// Process-image values from received JSON: one scalar token of a JSON text turned
// into the bytes of a process value described by its type descriptor, the inverse
// of Json_WriteProcessValue. Every form the writer gives is taken back (numbers,
// the texts of 64-bit integers, DateTime, Guid, the texts of non-finite reals,
// strings); a token of the wrong kind, a text that does not parse whole and a
// value outside the range of the process type are refused, and nothing is written
// then. Nothing here allocates.
#pragma once
#include <cstdint>

#include "os/mx_result.h"
#include "pubsub/type_descriptor.h"

// The kinds of scalar tokens a JSON reader hands on.
enum class JsonTokenKind : uint8_t { Bool, Int, Uint, Int64, Uint64, Double, String, RawNumber };

// One scalar token. Numbers: Int and Int64 in i, Uint and Uint64 in u, Double in d,
// Bool in b; String and RawNumber: text with its length (text[length] need not be 0).
struct JsonScalar {
  JsonTokenKind kind = JsonTokenKind::Bool;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  const char* text = nullptr;
  uint32_t length = 0;
};

// Whether the process value is a bit (BOOL with the bit GUID): its value goes
// through Json_ProcessBitFromScalar and lies at a bit position.
bool Json_ProcessValueIsBit(const OpcUaFieldTypeDesc& desc);

// The bytes one value of the descriptor takes in the image when it is received: the
// width of a number, the whole element of a string, 16 for a Guid; 0 for a bit, a
// structure and a type without JSON form.
uint32_t Json_ProcessValueWidth(const OpcUaFieldTypeDesc& desc);

// Converts token into the value's bytes at place (room bytes there). *written gets
// the bytes written (Json_ProcessValueWidth). Results: 0; MX_E_DATA_INVALID for a
// token of the wrong kind, a text that does not parse, a value out of range or a
// text that does not fit the string; MX_E_SIZE when room is below the width;
// MX_E_NOTIMPL for a type without a scalar JSON form (structures, bits, byte
// strings, unknown ids); MX_E_POINTER for missing pointers. place is untouched on
// every failure.
MxResult Json_ProcessValueFromScalar(const OpcUaFieldTypeDesc& desc, const JsonScalar& token,
                                     uint8_t* place, uint32_t room, uint32_t* written);

// A bit value: only a JSON true or false (MX_E_DATA_INVALID otherwise).
MxResult Json_ProcessBitFromScalar(const JsonScalar& token, bool* value);

// Parses the whole text as "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX" (hex digits of
// either case); false for anything else.
bool Json_ParseGuidText(const char* text, uint32_t length, MxGuid* guid);

// Parses the whole text as an ISO 8601 DateTime into ticks since 1601; false for a
// text that is not one, or a time before 1601 or beyond what ticks hold.
bool Json_ParseDateTimeText(const char* text, uint32_t length, int64_t* ticks);
