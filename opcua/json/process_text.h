// Texts of process values for JSON: the characters of a STRING or WSTRING image
// buffer as UTF-8, and the texts of floating-point values that JSON numbers cannot
// hold. The image buffers are written by tasks and may hold any bytes; what comes
// out is always valid UTF-8 that fits the given buffer, so that the JSON document
// stays valid whatever the image holds.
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

// Whether the length bytes at text are valid UTF-8 (a NUL ends nothing here).
bool IsValidUtf8(const uint8_t* text, size_t length);

// The wide text of at most units 16-bit little-endian characters at text, up to
// its first NUL character, as UTF-8: surrogate pairs are joined; a surrogate
// without its partner becomes U+FFFD. Cut like ProcessTextToUtf8.
size_t ProcessWideTextToUtf8(const uint8_t* text, uint32_t units, char* out, size_t size);

// "NaN", "Infinity" or "-Infinity" for a value that is not finite, else null:
// OPC UA writes these as JSON strings, as JSON numbers cannot hold them.
const char* NonFiniteText(double value);
