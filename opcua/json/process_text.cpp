/*
 * Converts text from process-image buffers into valid UTF-8. Narrow bytes keep each well-formed
 * UTF-8 sequence and turn every other byte into its Latin-1 character, while 16-bit little-endian
 * units are decoded to code points and encoded again. ValidSequence is the strict check used both
 * by IsValidUtf8 and by the narrow converter. Both converters stop at the first NUL, or at the
 * last whole character that still leaves room for the terminating NUL.
 */
#include "opcua/json/process_text.h"

#include "os/le_bytes.h"

size_t Utf8Length(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

void PutUtf8(uint32_t cp, char* out) {
  unsigned char* o = reinterpret_cast<unsigned char*>(out);
  if (cp < 0x80) {
    o[0] = static_cast<unsigned char>(cp);
  } else if (cp < 0x800) {
    o[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
    o[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    o[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    o[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    o[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  } else {
    o[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    o[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    o[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    o[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  }
}

uint32_t WideTextCodePoint(const uint8_t* text, uint32_t units, uint32_t* i) {
  uint32_t cp = le::U16(text + 2 * *i);
  ++*i;
  // A high surrogate is joined only when another unit follows and that unit is a low one; for
  // example D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = U+1F600.
  if (cp >= 0xD800 && cp <= 0xDBFF && *i < units) {
    const uint32_t low = le::U16(text + 2 * *i);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      ++*i;
      return 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
    }
  }
  return cp >= 0xD800 && cp <= 0xDFFF ? 0xFFFD : cp;
}

namespace {

// Length of the well-formed UTF-8 sequence at p (n bytes left), 0 when there is
// none: no overlong forms, no surrogates, nothing above U+10FFFF.
size_t ValidSequence(const uint8_t* p, size_t n) {
  const uint8_t b = p[0];
  if (b < 0x80) return 1;
  size_t len;
  uint8_t lo = 0x80, hi = 0xBF;  // bounds of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    len = 2;
  } else if (b >= 0xE0 && b <= 0xEF) {
    len = 3;
    // E0 needs a second byte of A0 or more and F0 one of 90 or more, which rules out overlong
    // forms; ED stops at 9F to keep out surrogates, and F4 at 8F to stay at or below U+10FFFF.
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    len = 4;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (n < len || p[1] < lo || p[1] > hi) return 0;
  for (size_t i = 2; i < len; ++i)
    if ((p[i] & 0xC0) != 0x80) return 0;
  return len;
}

}  // namespace

bool IsValidUtf8(const uint8_t* text, size_t length) {
  for (size_t i = 0; i < length;) {
    const size_t valid = ValidSequence(text + i, length - i);
    if (valid == 0) return false;
    i += valid;
  }
  return true;
}

size_t ProcessTextToUtf8(const uint8_t* text, uint32_t length, char* out, size_t size, size_t* consumed) {
  if (consumed != nullptr) *consumed = 0;
  if (out == nullptr || size == 0) return 0;
  size_t written = 0;
  size_t end = 0;
  if (text != nullptr) {
    while (end < length && text[end] != 0) ++end;
  }
  size_t i = 0;
  while (i < end) {
    const size_t valid = ValidSequence(text + i, end - i);
    // An invalid byte is encoded again as Latin-1, so a lone 0xE9 takes two output bytes (C3 A9).
    const size_t need = valid != 0 ? valid : Utf8Length(text[i]);
    // The >= keeps one byte free for the NUL: with size 4, "ab" followed by a two-byte character
    // stops after "ab".
    if (written + need >= size) break;
    if (valid != 0) {
      for (size_t k = 0; k < valid; ++k) out[written + k] = static_cast<char>(text[i + k]);
      i += valid;
    } else {
      PutUtf8(text[i], out + written);
      ++i;
    }
    written += need;
  }
  out[written] = 0;
  if (consumed != nullptr) *consumed = i;
  return written;
}

size_t ProcessWideTextToUtf8(const uint8_t* text, uint32_t units, char* out, size_t size) {
  if (out == nullptr || size == 0) return 0;
  size_t written = 0;
  for (uint32_t i = 0; text != nullptr && i < units && le::U16(text + 2 * i) != 0;) {
    uint32_t next = i;
    const uint32_t cp = WideTextCodePoint(text, units, &next);
    const size_t need = Utf8Length(cp);
    if (written + need >= size) break;
    PutUtf8(cp, out + written);
    written += need;
    i = next;
  }
  out[written] = 0;
  return written;
}
