#include "opcua/json/json_text.h"

#include "module/base/date_time.h"

namespace {

// Writes value as exactly digits decimal digits (leading zeros), returns the end.
char* PutDigits(char* out, uint32_t value, int digits) {
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return out + digits;
}

// At least minDigits digits, more when the value needs them (years past 9999).
char* PutNumber(char* out, uint32_t value, int minDigits) {
  int digits = 1;
  for (uint32_t v = value; v >= 10; v /= 10) ++digits;
  return PutDigits(out, value, digits > minDigits ? digits : minDigits);
}

char* PutHex(char* out, uint32_t value, int digits) {
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = digits - 1; i >= 0; --i) {
    out[i] = kHex[value & 0xF];
    value >>= 4;
  }
  return out + digits;
}

// Decimal digits of value and a NUL (at most 21 bytes).
void PutUnsigned(char* out, uint64_t value) {
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = 0; i < n; ++i) out[i] = digits[n - 1 - i];
  out[n] = 0;
}

}  // namespace

bool DateTimeToIso8601(int64_t ticks, char* buffer, size_t size) {
  if (buffer == nullptr || size < kJsonDateTimeTextSize) return false;
  // Before 1601 the calendar split has no answer; the earliest time stands in.
  if (ticks < 0) ticks = 0;
  MxDateTimeFields f{};
  if (!TicksToDateTime(ticks, &f)) return false;
  // The longest text, year 30828 with seven fraction digits, is 29 characters.
  char* p = PutNumber(buffer, f.year, 4);
  *p++ = '-';
  p = PutDigits(p, f.month, 2);
  *p++ = '-';
  p = PutDigits(p, f.day, 2);
  *p++ = 'T';
  p = PutDigits(p, f.hour, 2);
  *p++ = ':';
  p = PutDigits(p, f.minute, 2);
  *p++ = ':';
  p = PutDigits(p, f.second, 2);
  uint32_t fraction = static_cast<uint32_t>(ticks % kDtTicksPerSecond);
  if (fraction != 0) {
    int digits = 7;
    while (fraction % 10 == 0) {
      fraction /= 10;
      --digits;
    }
    *p++ = '.';
    p = PutDigits(p, fraction, digits);
  }
  *p++ = 'Z';
  *p = 0;
  return true;
}

bool GuidToText(const MxGuid* guid, char* buffer, size_t size) {
  if (guid == nullptr || buffer == nullptr || size < kJsonGuidTextSize) return false;
  char* p = PutHex(buffer, guid->d1, 8);
  *p++ = '-';
  p = PutHex(p, guid->d2, 4);
  *p++ = '-';
  p = PutHex(p, guid->d3, 4);
  *p++ = '-';
  p = PutHex(p, guid->d4[0], 2);
  p = PutHex(p, guid->d4[1], 2);
  *p++ = '-';
  for (int i = 2; i < 8; ++i) p = PutHex(p, guid->d4[i], 2);
  *p = 0;
  return true;
}

bool UInt64ToText(uint64_t value, char* buffer, size_t size) {
  if (buffer == nullptr || size < kJsonInt64TextSize) return false;
  PutUnsigned(buffer, value);
  return true;
}

// The decimal text printf would make, made without snprintf: it is on the path of every published
// 64-bit value, and snprintf made a dataset of 100 values two thirds slower.
bool Int64ToText(int64_t value, char* buffer, size_t size) {
  if (buffer == nullptr || size < kJsonInt64TextSize) return false;
  if (value >= 0) {
    PutUnsigned(buffer, static_cast<uint64_t>(value));
  } else {
    buffer[0] = '-';
    // The magnitude in unsigned arithmetic, so the most negative value works too.
    PutUnsigned(buffer + 1, 0 - static_cast<uint64_t>(value));
  }
  return true;
}

MxResult Json_WriteDateTime(JsonWriterPtr writer, int64_t ticks) {
  if (!writer) return MX_E_POINTER;
  char text[kJsonDateTimeTextSize];
  if (!DateTimeToIso8601(ticks, text, sizeof text)) return writer->Null();
  return writer->String(text);
}

MxResult Json_WriteGuid(JsonWriterPtr writer, const MxGuid* guid) {
  if (!writer) return MX_E_POINTER;
  char text[kJsonGuidTextSize];
  if (!GuidToText(guid, text, sizeof text)) return MX_E_POINTER;
  return writer->String(text);
}

MxResult Json_WriteKeyGuid(JsonWriterPtr writer, const char* key, const MxGuid& guid) {
  if (!writer) return MX_E_POINTER;
  char text[kJsonGuidTextSize];
  GuidToText(&guid, text, sizeof text);
  return writer->KeyString(key, text);
}

MxResult Json_WriteInt64(JsonWriterPtr writer, int64_t value) {
  if (!writer) return MX_E_POINTER;
  char text[kJsonInt64TextSize];
  Int64ToText(value, text, sizeof text);
  return writer->String(text);
}

MxResult Json_WriteUInt64Text(JsonWriterPtr writer, uint64_t value) {
  if (!writer) return MX_E_POINTER;
  char text[kJsonInt64TextSize];
  UInt64ToText(value, text, sizeof text);
  return writer->String(text);
}
