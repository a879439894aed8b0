// Texts of process values for JSON: the characters of a STRING or WSTRING image
// buffer as UTF-8, the strict UTF-8 check and the UTF-16 and UTF-8 forms of a code
// point, shared by the JSON of process values, the UADP value codec and the watch
// server's JSON. The image buffers are written by tasks and may hold any bytes; what
// comes out is always valid UTF-8 that fits the given buffer, so that the JSON
// document stays valid whatever the image holds.
#pragma once
#include <cstddef>
#include <cstdint>

// Size of the text buffer of a string value (NUL included): a longer text is cut.
constexpr size_t kProcessTextSize = 1024;

// The narrow text of at most length bytes at text, up to its first NUL. Valid
// UTF-8 sequences are kept as they are; every other byte is taken as the Latin-1
// character of that value. The text is cut at a character boundary when it does
// not fit size bytes with its NUL. Returns the bytes written before the NUL;
// *consumed (when given) gets the input bytes taken, so a caller sees a cut.
size_t ProcessTextToUtf8(const uint8_t* text, uint32_t length, char* out, size_t size, size_t* consumed = nullptr);

// Whether the length bytes at text are valid UTF-8 (a NUL ends nothing here): strict
// UTF-8 (RFC 3629), no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUtf8(const uint8_t* text, size_t length);
inline bool IsValidUtf8(const char* text, size_t length) {
  return IsValidUtf8(reinterpret_cast<const uint8_t*>(text), length);
}

// The wide text of at most units 16-bit little-endian characters at text, up to
// its first NUL character, as UTF-8: surrogate pairs are joined; a surrogate
// without its partner becomes U+FFFD. Cut like ProcessTextToUtf8.
size_t ProcessWideTextToUtf8(const uint8_t* text, uint32_t units, char* out, size_t size);

// The code point at 16-bit little-endian unit *i of a wide text of units units; *i
// moves past it (both units of a surrogate pair). A surrogate without its partner
// gives U+FFFD.
uint32_t WideTextCodePoint(const uint8_t* text, uint32_t units, uint32_t* i);

// Bytes of the UTF-8 form of a code point (at most U+10FFFF); PutUtf8 writes them at out.
size_t Utf8Length(uint32_t cp);
void PutUtf8(uint32_t cp, char* out);
