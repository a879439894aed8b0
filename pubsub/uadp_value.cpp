/*
 * Converts dataset field values between their process-image form and the OPC UA binary encoding,
 * either as a Variant (encoding byte, array length, elements, array dimensions) or as raw data.
 * UadpCheckField fixes the sizes each conversion may have, and the encoders and decoders rely on
 * them without checking again. EncodeField and DecodeField walk a field's elements and pass each
 * one to EncodeProcessValue, DecodeProcessValue or the structure codec. When image and wire bytes
 * agree, they use a single bulk copy instead. Decoding fills a caller-supplied work buffer and
 * copies it into the image only after the whole field has decoded, so a malformed field leaves the
 * image as it was.
 */
#include "pubsub/uadp_value.h"

#include <cstring>

#include "opcua/json/process_text.h"
#include "os/mx_os.h"
#include "pubsub/uadp_structure.h"

namespace {

// DateTime counts 100-ns ticks from 1601; this offset in seconds is added to Unix seconds before
// they are scaled to ticks.
constexpr int64_t kSecondsTo1970 = 11644473600LL;

bool Is64BitInteger(uint8_t type) { return type == kUaInt64 || type == kUaUInt64; }

// The wire types a reader accepts for a field of the given type.
bool WireTypeAccepted(uint8_t fieldType, uint8_t wireType) {
  // For example, a UInt32 field also takes a DateTime, and a DateTime field also takes Int64 or
  // UInt64; DecodeProcessValue converts these.
  if (wireType == fieldType) return true;
  if (Is64BitInteger(fieldType) && wireType == kUaDateTime) return true;
  if (fieldType == kUaDateTime && Is64BitInteger(wireType)) return true;
  return fieldType == kUaUInt32 && wireType == kUaDateTime;
}

// The sum is formed in 64 bits, so even UINT32_MAX seconds neither overflows nor wraps.
int64_t TicksFromUnixSeconds(uint32_t seconds) { return (int64_t{seconds} + kSecondsTo1970) * kTicksPerSecond; }

uint32_t UnixSecondsFromTicks(int64_t ticks) {
  // Rounded to the nearest second; before 1970 gives 0, past 2106 the largest value.
  if (ticks <= kTicks1601To1970) return 0;
  // Only reached for ticks after 1970, so the unsigned difference is positive.
  const uint64_t since1970 = static_cast<uint64_t>(ticks) - static_cast<uint64_t>(kTicks1601To1970);
  // Adding half a second rounds to the nearest second: 1.5 s after 1970 becomes 2, and 1.4 s
  // becomes 1.
  const uint64_t seconds = (since1970 + kTicksPerSecond / 2) / kTicksPerSecond;
  return seconds > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(seconds);
}

void WriteUtf8(uint32_t cp, UadpWriteCursor& out) {
  char b[4];
  PutUtf8(cp, b);
  out.Bytes(reinterpret_cast<const uint8_t*>(b), static_cast<uint32_t>(Utf8Length(cp)));
}

// The wide text up to its first NUL as an OPC UA String (UTF-8).
void EncodeWide(const UadpField& field, const uint8_t* element, UadpWriteCursor& out) {
  // Stops at the first zero unit or at the end of the buffer, so a buffer filled to the end
  // without a NUL is still bounded.
  const uint32_t units = field.elementSize / 2;
  uint32_t end = 0;
  while (end < units && HopGetU16(element + 2 * end) != 0) ++end;
  uint64_t bytes = 0;
  // The String length prefix comes before the text, so the UTF-8 size is counted in one pass over
  // the code points and the bytes are written in a second pass.
  for (uint32_t i = 0; i < end;) bytes += Utf8Length(WideTextCodePoint(element, end, &i));
  out.I32(static_cast<int32_t>(bytes));
  for (uint32_t i = 0; i < end;) WriteUtf8(WideTextCodePoint(element, end, &i), out);
}

// The next code point of UTF-8 text; a sequence that is not UTF-8 (overlong,
// a surrogate, beyond U+10FFFF, cut short) takes one byte and gives U+FFFD.
uint32_t NextUtf8(const uint8_t* p, uint32_t length, uint32_t* i) {
  // Advancing past the lead byte first means that each bad sequence consumes exactly that byte.
  const uint32_t c = p[(*i)++];
  uint32_t cp, more, min;
  if (c < 0x80) return c;
  if ((c & 0xE0) == 0xC0) cp = c & 0x1F, more = 1, min = 0x80;
  else if ((c & 0xF0) == 0xE0) cp = c & 0x0F, more = 2, min = 0x800;
  else if ((c & 0xF8) == 0xF0) cp = c & 0x07, more = 3, min = 0x10000;
  else return 0xFFFD;
  // A lead byte with too few bytes left, such as E2 82 at the end of the text, gives U+FFFD.
  if (length - *i < more) return 0xFFFD;
  for (uint32_t k = 0; k < more; ++k)
    if ((p[*i + k] & 0xC0) != 0x80) return 0xFFFD;
  // The continuation bytes are consumed only after all of them have been checked, so a rejected
  // sequence still advances by one byte.
  for (uint32_t k = 0; k < more; ++k) cp = (cp << 6) | (p[(*i)++] & 0x3F);
  // Overlong forms are caught here: C0 80 decodes to 0, which is below the minimum 0x80 for two
  // bytes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0xFFFD;
  return cp;
}

// UTF-8 text into the wide buffer (already cleared): as many whole characters as
// fit before the terminating NUL, which is always kept. A NUL in the text ends it.
void DecodeWide(const UadpField& field, const uint8_t* text, uint32_t length, uint8_t* element) {
  // One unit is held back for the terminating NUL; the buffer was already zeroed, so that unit
  // stays 0.
  const uint32_t capacity = field.elementSize / 2 > 0 ? field.elementSize / 2 - 1 : 0;
  uint32_t units = 0;
  for (uint32_t i = 0; i < length;) {
    const uint32_t cp = NextUtf8(text, length, &i);
    if (cp == 0) break;
    const uint32_t need = cp >= 0x10000 ? 2 : 1;
    // A character that does not fit whole is dropped, so a surrogate pair is never split.
    if (units + need > capacity) break;
    if (need == 2) {
      // U+1F600 minus 0x10000 is 0xF600, which gives the units D83D and DE00.
      HopPutU16(element + 2 * units++, static_cast<uint16_t>(0xD800 + ((cp - 0x10000) >> 10)));
      HopPutU16(element + 2 * units++, static_cast<uint16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF)));
    } else {
      HopPutU16(element + 2 * units++, static_cast<uint16_t>(cp));
    }
  }
}

// A signed integer of 1, 2 or 4 bytes, widened.
int32_t ReadSigned(const uint8_t* p, uint32_t size) {
  // Sign-extends the value, so a byte 0xFF reads as -1.
  if (size == 1) return static_cast<int8_t>(p[0]);
  if (size == 2) return static_cast<int16_t>(HopGetU16(p));
  return static_cast<int32_t>(HopGetU32(p));
}

}  // namespace

uint32_t UadpBuiltInWidth(uint8_t type) {
  switch (type) {
    case kUaBoolean: case kUaSByte: case kUaByte: return 1;
    case kUaInt16: case kUaUInt16: return 2;
    case kUaInt32: case kUaUInt32: case kUaFloat: case kUaStatusCode: return 4;
    case kUaInt64: case kUaUInt64: case kUaDouble: case kUaDateTime: return 8;
    case kUaGuid: return 16;
    default: return 0;
  }
}

uint32_t UadpFieldCapacity(const UadpField& field) {
  // A scalar counts as one element.
  if (field.dimensionCount == 0) return 1;
  uint64_t n = 1;
  for (uint32_t i = 0; i < field.dimensionCount && i < 3; ++i)
    if (field.dimensions[i] != 0) n *= field.dimensions[i];
  return n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

uint64_t UadpMaxElementSize(const UadpField& field) {
  switch (field.conversion) {
    case UadpConversion::String: return 4 + uint64_t{field.elementSize};
    case UadpConversion::ByteString: return 4 + uint64_t{field.elementSize};
    // A 16-bit unit becomes at most 3 bytes of UTF-8 (a surrogate pair 4 for 2).
    case UadpConversion::WideString: return 4 + 3 * uint64_t{field.elementSize / 2};
    case UadpConversion::Enumeration: return 4;
    case UadpConversion::Structure: return field.structure != nullptr ? UadpStructureMaxSize(*field.structure) : 0;
    default: return UadpBuiltInWidth(field.builtInType);
  }
}

uint64_t UadpMaxVariantSize(const UadpField& field) {
  // Encoding byte, element count, elements, dimension count and dimensions.
  return 1 + 4 + uint64_t{UadpFieldCapacity(field)} * UadpMaxElementSize(field) + 4 + 4 * 3;
}

MxResult UadpCheckField(const UadpField& field) {
  if (field.dimensionCount > 3 || field.elementSize == 0) return MX_E_INVALID_PARAM;
  const uint32_t width = UadpBuiltInWidth(field.builtInType);
  switch (field.conversion) {
    case UadpConversion::Copy:
      // Copy moves bytes unchanged, so the image element must be exactly the wire width.
      if (width == 0 || field.elementSize != width) return MX_E_INVALID_PARAM;
      break;
    case UadpConversion::UnixSeconds:
      if (field.elementSize != 4 || (field.builtInType != kUaDateTime && field.builtInType != kUaUInt32))
        return MX_E_INVALID_PARAM;
      break;
    case UadpConversion::DurationSeconds:
    case UadpConversion::Widen32:
      if (field.elementSize != 4 || width != 8) return MX_E_INVALID_PARAM;
      break;
    case UadpConversion::String:
      if (field.builtInType != kUaString) return MX_E_INVALID_PARAM;
      break;
    case UadpConversion::ByteString:
      // The first 4 bytes hold the length, so fewer cannot hold a ByteString.
      if (field.builtInType != kUaByteString || field.elementSize < 4) return MX_E_INVALID_PARAM;
      break;
    case UadpConversion::WideString:
      if (field.builtInType != kUaString || field.elementSize < 2 || field.elementSize % 2 != 0)
        return MX_E_INVALID_PARAM;
      break;
    case UadpConversion::Enumeration:
      if (field.builtInType != kUaInt32 || (field.elementSize != 1 && field.elementSize != 2 && field.elementSize != 4))
        return MX_E_INVALID_PARAM;
      break;
    case UadpConversion::Structure:
      if (field.builtInType != kUaExtensionObject || field.structure == nullptr) return MX_E_INVALID_PARAM;
      break;
    default:
      return MX_E_INVALID_PARAM;
  }
  // The image size must match exactly: dimensions {4} with 2-byte elements need totalSize 8.
  if (uint64_t{UadpFieldCapacity(field)} * field.elementSize != field.totalSize) return MX_E_INVALID_PARAM;
  return MX_OK;
}

MxResult EncodeProcessValue(const UadpField& field, const uint8_t* element, UadpWriteCursor& out) {
  switch (field.conversion) {
    case UadpConversion::Copy:
      out.Bytes(element, field.elementSize);
      break;
    case UadpConversion::UnixSeconds: {
      const uint32_t seconds = HopGetU32(element);
      if (field.builtInType == kUaDateTime) out.U64(static_cast<uint64_t>(TicksFromUnixSeconds(seconds)));
      else out.U32(seconds);
      break;
    }
    case UadpConversion::DurationSeconds: {
      const uint32_t seconds = HopGetU32(element);
      out.U64(uint64_t{seconds} * kTicksPerSecond);
      break;
    }
    case UadpConversion::Widen32: {
      // Fills the 64-bit wire value from the 32-bit image value.
      out.U64(HopGetU32(element));  // the image value is unsigned (UDINT): zero-extended
      break;
    }
    case UadpConversion::String: {
      // The text runs to the first NUL, or to the whole buffer when no NUL is present.
      const void* end = std::memchr(element, 0, field.elementSize);
      const uint32_t n = end != nullptr ? static_cast<uint32_t>(static_cast<const uint8_t*>(end) - element)
                                        : field.elementSize;
      out.I32(static_cast<int32_t>(n));
      out.Bytes(element, n);
      break;
    }
    case UadpConversion::ByteString: {
      uint32_t n = HopGetU32(element);
      // The stored length is clamped to the buffer's data bytes; UadpCheckField guarantees
      // elementSize is at least 4, so the subtraction cannot wrap.
      if (n > field.elementSize - 4) n = field.elementSize - 4;
      out.I32(static_cast<int32_t>(n));
      out.Bytes(element + 4, n);
      break;
    }
    case UadpConversion::WideString:
      EncodeWide(field, element, out);
      break;
    case UadpConversion::Enumeration:
      out.I32(ReadSigned(element, field.elementSize));
      break;
    case UadpConversion::Structure:
      return UadpEncodeStructure(field, element, out, false);
  }
  return out.failed ? MX_E_SIZE : MX_OK;
}

MxResult DecodeProcessValue(const UadpField& field, uint8_t wireType, UadpReadCursor& in, uint8_t* element) {
  switch (field.conversion) {
    case UadpConversion::Structure:
      return UadpDecodeStructure(field, in, false, element);
    case UadpConversion::Enumeration: {
      // Enumerations are accepted only as Int32 on the wire.
      if (wireType != kUaInt32) return MX_E_DATA_INVALID;
      const int32_t v = in.I32();
      if (in.failed) return MX_E_DATA_INVALID;
      // Narrowed to the image's width, as the image holds it.
      uint8_t b[4];
      // The value is written in little-endian order, so copying the first elementSize bytes keeps
      // the low-order bytes.
      HopPutU32(b, static_cast<uint32_t>(v));
      std::memcpy(element, b, field.elementSize);
      return MX_OK;
    }
    case UadpConversion::WideString:
    case UadpConversion::String:
    case UadpConversion::ByteString: {
      const int32_t length = in.I32();
      if (in.failed) return MX_E_DATA_INVALID;
      // A negative length (a null String or ByteString) is read as empty.
      const uint32_t n = length < 0 ? 0 : static_cast<uint32_t>(length);
      const uint8_t* bytes = in.Take(n);
      if (bytes == nullptr) return MX_E_DATA_INVALID;
      std::memset(element, 0, field.elementSize);
      if (field.conversion == UadpConversion::WideString) {
        DecodeWide(field, bytes, n, element);
      } else if (field.conversion == UadpConversion::String) {
        // Text that fills the buffer gets no NUL; the encoder then takes the whole buffer back.
        std::memcpy(element, bytes, n < field.elementSize ? n : field.elementSize);
      } else {
        const uint32_t kept = n < field.elementSize - 4 ? n : field.elementSize - 4;
        HopPutU32(element, kept);
        std::memcpy(element + 4, bytes, kept);
      }
      return MX_OK;
    }
    default:
      break;
  }
  const uint32_t width = UadpBuiltInWidth(wireType);
  const uint8_t* p = in.Take(width);
  // Take(0) succeeds, so an unknown wire type (width 0) has to be rejected after the take.
  if (p == nullptr || width == 0) return MX_E_DATA_INVALID;
  if (field.elementSize == width && field.conversion == UadpConversion::Copy) {
    std::memcpy(element, p, width);
    return MX_OK;
  }
  // A Copy field whose width equals the wire width was handled above. Every other conversion left
  // here has a 4-byte image element.
  if (field.elementSize != 4) return MX_E_DATA_INVALID;
  uint32_t v;
  if (width == 8) {
    const uint64_t wide = HopGetU64(p);
    if (wireType == kUaDateTime || field.conversion == UadpConversion::UnixSeconds)
      v = UnixSecondsFromTicks(static_cast<int64_t>(wide));
    else if (field.conversion == UadpConversion::DurationSeconds)
      v = static_cast<uint32_t>(wide / kTicksPerSecond);
    else
      v = static_cast<uint32_t>(wide);  // narrowed back
  } else if (width == 4) {
    // A 4-byte wire value is stored as it is.
    v = HopGetU32(p);
  } else {
    // Wire widths of 1, 2 and 16 cannot go into a converted 4-byte element.
    return MX_E_DATA_INVALID;
  }
  HopPutU32(element, v);
  return MX_OK;
}

MxResult EncodeField(const UadpField& field, UadpWriteCursor& out, bool raw) {
  // A field with no image place cannot be encoded, and is refused with an aborted error.
  if (field.image == nullptr) return MxModuleError(LnkErr::Aborted);
  const uint32_t count = UadpFieldCapacity(field);
  const bool array = field.dimensionCount >= 1;
  if (!raw) {
    uint8_t encoding = field.builtInType;
    // These are the Variant encoding bits: 0x80 marks an array, and 0x40 marks that dimensions
    // follow the elements.
    if (field.dimensionCount >= 2) encoding |= 0x40;
    if (array) encoding |= 0x80;
    out.U8(encoding);
  }
  if (array) out.I32(static_cast<int32_t>(count));
  if (field.conversion == UadpConversion::Copy) {
    // Same bytes on both sides (little-endian): the elements in one copy.
    out.Bytes(field.image, count * field.elementSize);
  }
  // Skipped for Copy, whose elements were already written in bulk above.
  for (uint32_t i = 0; i < count && field.conversion != UadpConversion::Copy; ++i) {
    const uint8_t* element = field.image + uint64_t{i} * field.elementSize;
    // Raw structures are their members alone.
    const MxResult r = field.conversion == UadpConversion::Structure ? UadpEncodeStructure(field, element, out, raw)
                                                                     : EncodeProcessValue(field, element, out);
    // The first failing element ends the field; bytes already written remain in the cursor.
    if (MxFailed(r)) return r;
  }
  // Only multi-dimensional Variants carry the dimension list, and its values come from the field
  // record.
  if (!raw && field.dimensionCount >= 2) {
    out.I32(static_cast<int32_t>(field.dimensionCount));
    for (uint32_t d = 0; d < field.dimensionCount; ++d) out.U32(field.dimensions[d]);
  }
  return out.failed ? MX_E_SIZE : MX_OK;
}

MxResult DecodeField(const UadpField& field, UadpReadCursor& in, bool raw, uint8_t* work) {
  const uint32_t capacity = UadpFieldCapacity(field);
  uint32_t count = 1;
  uint8_t wireType = field.builtInType;
  uint8_t encoding = 0;
  if (raw) {
    if (field.dimensionCount >= 1) {
      const int32_t n = in.I32();
      // In the raw form, the array length is only range-checked; the elements decoded are always
      // the field's full capacity.
      if (in.failed || n < 0 || static_cast<uint32_t>(n) > capacity) return MX_E_DATA_INVALID;
    }
    count = capacity;
  } else {
    encoding = in.U8();
    if (in.failed) return MX_E_DATA_INVALID;
    // The low six bits hold the built-in type, and the two high bits hold the array flags.
    wireType = encoding & 0x3F;
    if (!WireTypeAccepted(field.builtInType, wireType)) return MX_E_DATA_INVALID;
    if (encoding & 0x80) {
      const int32_t n = in.I32();
      if (in.failed || n < 0 || static_cast<uint32_t>(n) > capacity) return MX_E_DATA_INVALID;
      // A shorter Variant array is accepted; a longer one is refused as invalid.
      count = static_cast<uint32_t>(n);
    }
  }
  // Elements beyond a shorter array are left zero.
  std::memset(work, 0, field.totalSize);
  // A bulk copy is used only when the wire type is the field's own; an accepted other type goes
  // through DecodeProcessValue one element at a time.
  const bool same = field.conversion == UadpConversion::Copy && wireType == field.builtInType;
  if (same) {
    const uint8_t* p = in.Take(uint64_t{count} * field.elementSize);
    if (p == nullptr) return MX_E_DATA_INVALID;
    std::memcpy(work, p, uint64_t{count} * field.elementSize);
  }
  for (uint32_t i = 0; i < count && !same; ++i) {
    uint8_t* element = work + uint64_t{i} * field.elementSize;
    const MxResult r = field.conversion == UadpConversion::Structure ? UadpDecodeStructure(field, in, raw, element)
                                                                     : DecodeProcessValue(field, wireType, in, element);
    if (MxFailed(r)) return r;
  }
  if (encoding & 0x40) {
    const int32_t dims = in.I32();
    // The dimensions on the wire are skipped; the shape is taken from the field record.
    if (in.failed || dims < 0 || !in.Skip(uint64_t{static_cast<uint32_t>(dims)} * 4)) return MX_E_DATA_INVALID;
  }
  // This is reached only when every element decoded, so a failure leaves the image unchanged.
  std::memcpy(field.image, work, field.totalSize);
  return MX_OK;
}
