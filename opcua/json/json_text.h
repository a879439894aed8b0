// Short texts of the JSON encoding (DateTime, Guid, 64-bit integers) and the small
// writing functions built on them. The texts are made in fixed buffers on the stack;
// nothing here allocates, so these are safe in the publisher's cycle.
//
// Every Json_Write* function owns the writer reference it is given and releases it
// before it returns, on every path; it returns the result of its one writer call.
#pragma once
#include <cmath>
#include <cstddef>
#include <cstdint>

#include "opcua/json/json_sax_writer.h"
#include "os/mx_guid.h"

// Buffer sizes the texts need, NUL included.
constexpr size_t kJsonDateTimeTextSize = 32;
constexpr size_t kJsonGuidTextSize = 37;
constexpr size_t kJsonInt64TextSize = 21;

// ISO 8601 text of a DateTime (100-ns ticks since 1601-01-01 UTC):
// "YYYY-MM-DDThh:mm:ss", then "." and 1 to 7 fraction digits without trailing zeros
// when the time is not a whole second, then "Z". Ticks before 1601 (a negative
// decoded Int64) give the earliest time, "1601-01-01T00:00:00Z". False (and no
// text) only when the buffer is shorter than kJsonDateTimeTextSize.
bool DateTimeToIso8601(int64_t ticks, char* buffer, size_t size);

// "XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX", upper-case hexadecimal: Data1, Data2,
// Data3, then the eight bytes of Data4 in order. False when the buffer is shorter
// than kJsonGuidTextSize or guid is null.
bool GuidToText(const MxGuid* guid, char* buffer, size_t size);

// Decimal text of a signed 64-bit integer; false when the buffer is shorter than
// kJsonInt64TextSize.
bool Int64ToText(int64_t value, char* buffer, size_t size);
bool UInt64ToText(uint64_t value, char* buffer, size_t size);

// String with the DateTime text (Null when no text is made).
MxResult Json_WriteDateTime(JsonWriterPtr writer, int64_t ticks);
// String with the Guid text; a null guid gives MX_E_POINTER and writes nothing.
MxResult Json_WriteGuid(JsonWriterPtr writer, const MxGuid* guid);
// KeyString with the key and the Guid text.
MxResult Json_WriteKeyGuid(JsonWriterPtr writer, const char* key, const MxGuid& guid);
// String with the decimal text: 64-bit integers travel as JSON strings so that
// readers with double-precision numbers keep every digit.
MxResult Json_WriteInt64(JsonWriterPtr writer, int64_t value);
MxResult Json_WriteUInt64Text(JsonWriterPtr writer, uint64_t value);

// Float and Double through a borrowed writer: a number when finite, else the JSON
// string "NaN", "Infinity" or "-Infinity", as OPC UA JSON writes values that are
// not numbers (never null, which would read back as another value).
inline const char* Json_NonFiniteText(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  return nullptr;
}
inline MxResult Json_PutDouble(IJsonSaxWriter* w, double value) {
  const char* text = Json_NonFiniteText(value);
  return text != nullptr ? w->String(text) : w->Double(value);
}
inline MxResult Json_PutKeyDouble(IJsonSaxWriter* w, const char* key, double value) {
  const char* text = Json_NonFiniteText(value);
  return text != nullptr ? w->KeyString(key, text) : w->KeyDouble(key, value);
}

class OpcUaVariant;
// The text of a PublisherId: Byte, UInt16, UInt32 and UInt64 values as unsigned
// decimal text written to number, a String as its own text (null for a null String).
// Any other type, or an array, gives MX_E_FAIL.
MxResult Json_PublisherIdText(const OpcUaVariant& publisherId, char (&number)[kJsonInt64TextSize], const char** text);
// String with the PublisherId text; any other type writes nothing and gives MX_E_FAIL.
MxResult Json_WritePublisherId(JsonWriterPtr writer, OpcUaVariant publisherId);
