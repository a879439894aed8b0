/*
 * Turns one received JSON scalar token into the little-endian bytes of a process value, chosen by
 * the descriptor's type id and GUID. Json_ProcessValueFromScalar takes the width from
 * Json_ProcessValueWidth and checks it against room. It then routes the token: integers through
 * TokenInteger and the range checks SignedIn or UnsignedIn, reals through TokenReal, texts through
 * StoreString, and DateTime and Guid texts through their parsers. Every check runs before the
 * first byte is stored, so a refused token leaves place as it was. Texts must parse whole, so
 * trailing characters refuse them, and no state is shared between calls.
 */
#include "pubsub/process_value_from_json.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "module/base/date_time.h"
#include "os/le_bytes.h"

namespace {

// Seconds from 1601 to 1970, used to move DateTime seconds between the two epochs.
constexpr int64_t kSeconds1601To1970 = 11644473600;

inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Picks the UTF-16 path of StoreString: a WString, or a String whose GUID marks wide characters.
bool IsWide(const OpcUaFieldTypeDesc& desc) {
  return desc.lnkTypeId == LnkType::WString || desc.typeGuid == LnkGuid::WideChars;
}

// An integer value of any token, as sign and magnitude.
struct Integer {
  bool negative = false;
  // Kept unsigned so that the magnitude of INT64_MIN, 2^63, fits.
  uint64_t magnitude = 0;
};

// Decimal integer text, whole: an optional '-', then digits (no blanks, no '+').
bool ParseIntegerText(const char* text, uint32_t length, Integer* out) {
  if (text == nullptr || length == 0) return false;
  const char* p = text;
  const char* end = text + length;
  // "-0" yields negative with magnitude 0, which UnsignedIn takes as zero; a lone "-" is refused
  // just below.
  out->negative = *p == '-';
  if (out->negative) ++p;
  if (p == end) return false;
  // from_chars on an unsigned type takes no sign, so "--5" fails, and an overflow sets an error
  // code that refuses the text.
  const auto r = std::from_chars(p, end, out->magnitude);
  return r.ec == std::errc() && r.ptr == end;
}

// Real text, whole, or one of the texts of the non-finite values.
bool ParseRealText(const char* text, uint32_t length, double* out) {
  if (text == nullptr || length == 0) return false;
  // Exact length and bytes, so "NaNx" or "nan" do not match.
  const auto is = [&](const char* t) { return std::strlen(t) == length && std::memcmp(text, t, length) == 0; };
  if (is("NaN")) {
    *out = std::numeric_limits<double>::quiet_NaN();
    return true;
  }
  if (is("Infinity")) {
    *out = std::numeric_limits<double>::infinity();
    return true;
  }
  if (is("-Infinity")) {
    *out = -std::numeric_limits<double>::infinity();
    return true;
  }
  // from_chars takes "inf", "nan" and hex forms that JSON never has: digits only.
  for (uint32_t i = 0; i < length; ++i) {
    const char c = text[i];
    if (!IsDigit(c) && c != '-' && c != '+' && c != '.' && c != 'e' && c != 'E') return false;
  }
  // from_chars takes no leading '+', so "+1" passes the filter but is refused here; an
  // out-of-range text like "1e400" sets an error code and is refused.
  const auto r = std::from_chars(text, text + length, *out);
  return r.ec == std::errc() && r.ptr == text + length;
}

// The integer a token holds: integer numbers, a Double without fraction, a decimal
// text, a raw number text without fraction or exponent.
bool TokenInteger(const JsonScalar& t, Integer* out) {
  switch (t.kind) {
    case JsonTokenKind::Int:
    case JsonTokenKind::Int64:
      out->negative = t.i < 0;
      // 0 - unsigned avoids negating INT64_MIN; for -5 the cast gives 2^64-5, and subtracting that
      // from 0 gives 5.
      out->magnitude = t.i < 0 ? 0 - static_cast<uint64_t>(t.i) : static_cast<uint64_t>(t.i);
      return true;
    case JsonTokenKind::Uint:
    case JsonTokenKind::Uint64:
      out->negative = false;
      out->magnitude = t.u;
      return true;
    case JsonTokenKind::Double: {
      // The lower bound -2^63 is inclusive, and the upper bound 2^64 is exclusive because 2^64
      // itself is a representable double; so 3.0 gives magnitude 3, while 3.5 and 1e20 are
      // refused.
      const double d = t.d;
      // Exactly integral and inside the 64-bit range of either sign.
      if (!std::isfinite(d) || std::trunc(d) != d || d < -9223372036854775808.0 || d >= 18446744073709551616.0)
        return false;
      out->negative = d < 0;
      // The sign is removed before the cast because converting a negative double to uint64_t is
      // undefined.
      out->magnitude = static_cast<uint64_t>(d < 0 ? -d : d);
      return true;
    }
    case JsonTokenKind::String:
    // A String "123" serves an integer field; a RawNumber "1.0" or "1e3" is refused, since only
    // digits are taken.
    case JsonTokenKind::RawNumber: return ParseIntegerText(t.text, t.length, out);
    default: return false;
  }
}

// The real a token holds: any number, a real text (the non-finite texts included).
bool TokenReal(const JsonScalar& t, double* out) {
  switch (t.kind) {
    case JsonTokenKind::Int:
    // Above 2^53 the conversion to double may round.
    case JsonTokenKind::Int64: *out = static_cast<double>(t.i); return true;
    case JsonTokenKind::Uint:
    case JsonTokenKind::Uint64: *out = static_cast<double>(t.u); return true;
    case JsonTokenKind::Double: *out = t.d; return true;
    case JsonTokenKind::String:
    case JsonTokenKind::RawNumber: return ParseRealText(t.text, t.length, out);
    default: return false;
  }
}

// A signed value inside [min, max].
bool SignedIn(const Integer& v, int64_t min, int64_t max, int64_t* out) {
  if (v.negative) {
    // -(min + 1) + 1 avoids negating min itself: for INT8_MIN it gives 127 + 1 = 128, so -128
    // passes and -129 fails; for INT64_MIN it gives 2^63.
    if (v.magnitude > static_cast<uint64_t>(-(min + 1)) + 1) return false;
    *out = static_cast<int64_t>(0 - v.magnitude);
    return true;
  }
  if (v.magnitude > static_cast<uint64_t>(max)) return false;
  *out = static_cast<int64_t>(v.magnitude);
  return true;
}

// An unsigned value up to max (a negative zero is zero).
bool UnsignedIn(const Integer& v, uint64_t max, uint64_t* out) {
  // Only "-0" gets past this with the negative flag set.
  if (v.negative && v.magnitude != 0) return false;
  if (v.magnitude > max) return false;
  *out = v.magnitude;
  return true;
}

// Two decimal digits at p.
bool Digits(const char* p, int n, int* out) {
  int v = 0;
  // Reads n characters unchecked; Json_ParseDateTimeText checks the length before calling it.
  for (int i = 0; i < n; ++i) {
    if (!IsDigit(p[i])) return false;
    v = v * 10 + (p[i] - '0');
  }
  *out = v;
  return true;
}

// UTF-8 into 16-bit little-endian units (out null: only counted); false for a text
// that is not UTF-8, that holds a NUL, or whose units do not fit maxUnits.
bool Utf8ToWide(const char* text, uint32_t length, uint8_t* out, uint32_t maxUnits, uint32_t* units) {
  const auto* p = reinterpret_cast<const unsigned char*>(text);
  const unsigned char* end = p + length;
  uint32_t n = 0;
  auto put = [&](uint32_t unit) {
    // Counting stops at maxUnits, which bounds the result for both passes of StoreString.
    if (n >= maxUnits) return false;
    if (out != nullptr) le::Put16(out + 2 * n, static_cast<uint16_t>(unit));
    ++n;
    return true;
  };
  while (p < end) {
    const uint32_t c = *p++;
    uint32_t cp, more, min;
    // A NUL byte is refused, as it would cut the stored text short.
    if (c == 0) return false;
    if (c < 0x80) {
      cp = c, more = 0, min = 0;
    } else if ((c & 0xE0) == 0xC0) {
      cp = c & 0x1F, more = 1, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      cp = c & 0x0F, more = 2, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      cp = c & 0x07, more = 3, min = 0x10000;
    } else {
      return false;
    }
    // A lead byte whose continuation bytes run past the end is refused.
    if (static_cast<uint32_t>(end - p) < more) return false;
    for (uint32_t i = 0; i < more; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (p[i] & 0x3F);
    }
    p += more;
    // min refuses overlong forms: C0 80 decodes to 0, which is below 0x80. Surrogate code points
    // and values above 0x10FFFF are refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // A code point above the BMP becomes a surrogate pair: U+1F600 minus 0x10000 is 0xF600,
      // giving 0xD83D and then 0xDE00.
      if (!put(0xD800 | (cp >> 10)) || !put(0xDC00 | (cp & 0x3FF))) return false;
    } else if (!put(cp)) {
      return false;
    }
  }
  *units = n;
  return true;
}

MxResult StoreString(const OpcUaFieldTypeDesc& desc, const JsonScalar& t, uint8_t* place,
                     uint32_t width) {
  // Only a String token fills a text field; numbers and booleans are refused.
  if (t.kind != JsonTokenKind::String || t.text == nullptr) return MX_E_DATA_INVALID;
  if (IsWide(desc)) {
    // The text and a terminating wide NUL must fit the element.
    if (width < 2) return MX_E_DATA_INVALID;
    // Checked and counted first, so that a refused text leaves the place as it was.
    uint32_t n = 0;
    // width / 2 - 1 keeps room for the wide terminator: a 10-byte element holds 4 units plus the
    // NUL unit.
    if (!Utf8ToWide(t.text, t.length, nullptr, width / 2 - 1, &n)) return MX_E_DATA_INVALID;
    // This second pass with the same text and limit n cannot fail after the first one succeeded,
    // so its result is not checked.
    Utf8ToWide(t.text, t.length, place, n, &n);
    // Zero-fills from the terminator to the end of the element, including an odd last byte, so no
    // bytes of an earlier longer text remain.
    std::memset(place + 2u * n, 0, width - 2u * n);
    return MX_OK;
  }
  // A NUL inside would end the text early in the image: another value than received.
  if (width == 0 || t.length > width - 1 || std::memchr(t.text, 0, t.length) != nullptr) return MX_E_DATA_INVALID;
  // The text fits with at least one byte to spare, so the zero fill below also writes the
  // terminator.
  std::memcpy(place, t.text, t.length);
  std::memset(place + t.length, 0, width - t.length);
  return MX_OK;
}

}  // namespace

bool Json_ParseGuidText(const char* text, uint32_t length, MxGuid* guid) {
  if (text == nullptr || guid == nullptr || length != 36) return false;
  uint8_t bytes[16];
  uint32_t b = 0;
  // The dashes are checked at positions 8, 13, 18 and 23; each other pair of hex digits becomes
  // one byte, for 16 bytes in all.
  for (uint32_t i = 0; i < 36;) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (text[i] != '-') return false;
      ++i;
      continue;
    }
    uint8_t v = 0;
    for (int k = 0; k < 2; ++k, ++i) {
      const char c = text[i];
      uint8_t d;
      if (c >= '0' && c <= '9') d = static_cast<uint8_t>(c - '0');
      else if (c >= 'A' && c <= 'F') d = static_cast<uint8_t>(c - 'A' + 10);
      else if (c >= 'a' && c <= 'f') d = static_cast<uint8_t>(c - 'a' + 10);
      else return false;
      v = static_cast<uint8_t>(v << 4 | d);
    }
    bytes[b++] = v;
  }
  // The text shows Data1 to Data3 as numbers, Data4 as bytes.
  guid->d1 = static_cast<uint32_t>(bytes[0]) << 24 | static_cast<uint32_t>(bytes[1]) << 16 |
             static_cast<uint32_t>(bytes[2]) << 8 | bytes[3];
  // Read big-endian from the text: "01020304-0506-..." gives d1 0x01020304 and d2 0x0506.
  guid->d2 = static_cast<uint16_t>(bytes[4] << 8 | bytes[5]);
  guid->d3 = static_cast<uint16_t>(bytes[6] << 8 | bytes[7]);
  std::memcpy(guid->d4, bytes + 8, 8);
  return true;
}

bool Json_ParseDateTimeText(const char* text, uint32_t length, int64_t* ticks) {
  // "YYYY-MM-DDThh:mm:ss", an optional fraction of 1 to 9 digits (100-ns units are
  // kept), then "Z" or an offset "+hh:mm" / "-hh:mm".
  if (text == nullptr || ticks == nullptr || length < 20) return false;
  int year, month, day, hour, minute, second;
  // The ranges of the fields are not checked here; DateTimeToTicks refuses what it cannot convert.
  if (!Digits(text, 4, &year) || text[4] != '-' || !Digits(text + 5, 2, &month) || text[7] != '-' ||
      !Digits(text + 8, 2, &day) || text[10] != 'T' || !Digits(text + 11, 2, &hour) || text[13] != ':' ||
      !Digits(text + 14, 2, &minute) || text[16] != ':' || !Digits(text + 17, 2, &second))
    return false;
  uint32_t at = 19;
  int64_t fraction = 0;
  // text[19] is readable, since length is at least 20.
  if (text[at] == '.') {
    ++at;
    uint32_t digits = 0;
    while (at < length && IsDigit(text[at])) {
      // Digits past the seventh are read and counted but dropped, truncating to 100-ns units; ".5"
      // becomes 5, then 5,000,000 ticks after scaling.
      if (digits < 7) fraction = fraction * 10 + (text[at] - '0');
      ++digits;
      ++at;
    }
    // A dot must be followed by 1 to 9 digits.
    if (digits == 0 || digits > 9) return false;
    for (uint32_t d = digits; d < 7; ++d) fraction *= 10;
  }
  int64_t offsetSeconds = 0;
  if (at < length && text[at] == 'Z') {
    ++at;
  } else if (at + 6 == length && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
    // The offset must be exactly the last six characters.
    int oh, om;
    if (!Digits(text + at + 1, 2, &oh) || !Digits(text + at + 4, 2, &om) || oh > 23 || om > 59) return false;
    offsetSeconds = (text[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return false;
  }
  if (at != length) return false;
  MxDateTimeFields f{static_cast<uint16_t>(year),   static_cast<uint16_t>(month),  0, static_cast<uint16_t>(day),
                     static_cast<uint16_t>(hour),   static_cast<uint16_t>(minute), static_cast<uint16_t>(second), 0};
  int64_t t;
  if (!DateTimeToTicks(f, &t)) return false;
  // A local time with an offset is that much later or earlier in UTC.
  t = t + fraction - offsetSeconds * kDtTicksPerSecond;
  // A time that comes before 1601 after applying the offset is refused.
  if (t < 0) return false;
  *ticks = t;
  return true;
}

bool Json_ProcessValueIsBit(const OpcUaFieldTypeDesc& desc) {
  return desc.lnkTypeId == LnkType::Bool && desc.typeGuid == LnkGuid::Bit;
}

uint32_t Json_ProcessValueWidth(const OpcUaFieldTypeDesc& desc) {
  switch (desc.lnkTypeId) {
    case LnkType::SInt:
    case LnkType::USInt: return 1;
    case LnkType::Int:
    case LnkType::UInt: return 2;
    case LnkType::DInt:
    case LnkType::Real: return 4;
    case LnkType::UDInt:
      // A UDInt with a date or text GUID always takes 4 bytes; otherwise copySize, capped at 4, so
      // a copySize of 3 gives 3 bytes and 0 gives 0.
      return LnkIsDateGuid(desc.typeGuid) || desc.typeGuid == LnkGuid::UDIntText
                 ? 4
                 : (desc.copySize < 4 ? desc.copySize : 4);
    case LnkType::LReal:
    case LnkType::LReal2:
    case LnkType::LInt:
    case LnkType::ULInt: return 8;
    case LnkType::String:
    case LnkType::WString: return desc.elementSize;
    // A bit yields 0, so it is refused below; its value goes through Json_ProcessBitFromScalar.
    case LnkType::Bool: return desc.typeGuid == LnkGuid::Bit ? 0 : 1;
    // Of the named types, only the Guid has a scalar form.
    case LnkType::Named: return desc.typeGuid == LnkGuid::Guid ? 16 : 0;
    default: return 0;
  }
}

MxResult Json_ProcessBitFromScalar(const JsonScalar& token, bool* value) {
  if (value == nullptr) return MX_E_POINTER;
  if (token.kind != JsonTokenKind::Bool) return MX_E_DATA_INVALID;
  *value = token.b;
  return MX_OK;
}

MxResult Json_ProcessValueFromScalar(const OpcUaFieldTypeDesc& desc, const JsonScalar& t, uint8_t* place,
                     uint32_t room, uint32_t* written) {
  if (place == nullptr || written == nullptr) return MX_E_POINTER;
  const uint32_t width = Json_ProcessValueWidth(desc);
  // A width of 0 gives MX_E_NOTIMPL before room is compared.
  if (width == 0) return MX_E_NOTIMPL;
  if (room < width) return MX_E_SIZE;
  Integer n;
  int64_t s = 0;
  uint64_t u = 0;
  double d = 0;
  switch (desc.lnkTypeId) {
    case LnkType::SInt:
      // A String "-128" passes for SInt, while 128 or "-129" is refused.
      if (!TokenInteger(t, &n) || !SignedIn(n, INT8_MIN, INT8_MAX, &s)) return MX_E_DATA_INVALID;
      le::Put(place, static_cast<int8_t>(s));
      break;
    case LnkType::Int:
      if (!TokenInteger(t, &n) || !SignedIn(n, INT16_MIN, INT16_MAX, &s)) return MX_E_DATA_INVALID;
      le::Put(place, static_cast<int16_t>(s));
      break;
    case LnkType::DInt:
      if (!TokenInteger(t, &n) || !SignedIn(n, INT32_MIN, INT32_MAX, &s)) return MX_E_DATA_INVALID;
      le::Put(place, static_cast<int32_t>(s));
      break;
    case LnkType::USInt:
      if (!TokenInteger(t, &n) || !UnsignedIn(n, UINT8_MAX, &u)) return MX_E_DATA_INVALID;
      le::Put(place, static_cast<uint8_t>(u));
      break;
    case LnkType::UInt:
      if (!TokenInteger(t, &n) || !UnsignedIn(n, UINT16_MAX, &u)) return MX_E_DATA_INVALID;
      le::Put(place, static_cast<uint16_t>(u));
      break;
    case LnkType::UDInt: {
      if (LnkIsDateGuid(desc.typeGuid)) {
        // Whole seconds of the DateTime text; a fraction is below the value's unit.
        int64_t ticks;
        // A date field takes only a DateTime text, never a number.
        if (t.kind != JsonTokenKind::String || !Json_ParseDateTimeText(t.text, t.length, &ticks))
          return MX_E_DATA_INVALID;
        // ticks is never negative here, so the division drops the fraction of a second.
        int64_t seconds = ticks / kDtTicksPerSecond;
        // Time1601 keeps seconds since 1601; the other date GUIDs count from 1970.
        if (desc.typeGuid != LnkGuid::Time1601) seconds -= kSeconds1601To1970;
        if (seconds < 0 || seconds > static_cast<int64_t>(UINT32_MAX)) return MX_E_DATA_INVALID;
        le::Put(place, static_cast<uint32_t>(seconds));
        break;
      }
      // The largest value is set by the width: a width of 3 gives 0xFFFFFF.
      const uint64_t max = width >= 4 ? UINT32_MAX : (1ull << (8 * width)) - 1;
      // An integer is tried first; a DateTime text is taken only for a full 4-byte field.
      if (TokenInteger(t, &n)) {
        if (!UnsignedIn(n, max, &u)) return MX_E_DATA_INVALID;
      } else if (t.kind == JsonTokenKind::String && width == 4 && Json_ParseDateTimeText(t.text, t.length, &s)) {
        // A UInt32 takes a DateTime as its seconds since 1970.
        const int64_t seconds = s / kDtTicksPerSecond - kSeconds1601To1970;
        if (seconds < 0 || seconds > static_cast<int64_t>(UINT32_MAX)) return MX_E_DATA_INVALID;
        u = static_cast<uint64_t>(seconds);
      } else {
        return MX_E_DATA_INVALID;
      }
      // Writes exactly width bytes, so a field narrower than 4 bytes is never overrun.
      le::PutUnsigned(place, u, width);
      break;
    }
    case LnkType::LInt: {
      // Integers are tried first; a DateTime text is stored as its ticks since 1601, unchanged.
      if (TokenInteger(t, &n)) {
        if (!SignedIn(n, INT64_MIN, INT64_MAX, &s)) return MX_E_DATA_INVALID;
      } else if (t.kind != JsonTokenKind::String || !Json_ParseDateTimeText(t.text, t.length, &s)) {
        // A DateTime is an Int64 of ticks (a received Type 13 is taken for an Int64 field).
        return MX_E_DATA_INVALID;
      }
      le::Put(place, s);
      break;
    }
    case LnkType::ULInt: {
      if (TokenInteger(t, &n)) {
        if (!UnsignedIn(n, UINT64_MAX, &u)) return MX_E_DATA_INVALID;
      } else if (t.kind == JsonTokenKind::String && Json_ParseDateTimeText(t.text, t.length, &s)) {
        // The parser never returns negative ticks, so the cast keeps the value.
        u = static_cast<uint64_t>(s);
      } else {
        return MX_E_DATA_INVALID;
      }
      le::Put(place, u);
      break;
    }
    case LnkType::Real: {
      if (t.kind == JsonTokenKind::Bool || !TokenReal(t, &d)) return MX_E_DATA_INVALID;
      // A finite value beyond the single-precision range would become infinite.
      if (std::isfinite(d) && std::fabs(d) > static_cast<double>(std::numeric_limits<float>::max()))
        return MX_E_DATA_INVALID;
      le::Put(place, static_cast<float>(d));
      break;
    }
    case LnkType::LReal:
    case LnkType::LReal2:
      if (t.kind == JsonTokenKind::Bool || !TokenReal(t, &d)) return MX_E_DATA_INVALID;
      le::Put(place, d);
      break;
    case LnkType::String:
    case LnkType::WString: {
      const MxResult r = StoreString(desc, t, place, width);
      if (MxFailed(r)) return r;
      break;
    }
    case LnkType::Bool:
      if (t.kind != JsonTokenKind::Bool) return MX_E_DATA_INVALID;
      // Stored as exactly 1 or 0, whatever the token's value was.
      place[0] = t.b ? 1 : 0;
      break;
    case LnkType::Named: {
      MxGuid g;
      if (t.kind != JsonTokenKind::String || !Json_ParseGuidText(t.text, t.length, &g)) return MX_E_DATA_INVALID;
      g.Store(place);
      break;
    }
    default: return MX_E_NOTIMPL;
  }
  *written = width;
  return MX_OK;
}
