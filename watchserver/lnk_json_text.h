// Text forms shared by the watch server's JSON writers and readers: the short float
// text, zero-padded decimal digits, base64 (RFC 4648, standard and URL-safe
// alphabets) and the UTF-8 test that every text of a JSON document must pass.
#pragma once
#include <cstddef>
#include <cstdint>

// Buffer size that FormatFloat never exceeds (NUL included).
constexpr size_t kLnkFloatTextSize = 32;

// Short text of a float value: at most min(precision, 8) significant digits, trailing
// fraction zeros removed, "%g" for values beyond +-2^31 and for small ones that keep
// no digit. Returns the text length; buffer holds kLnkFloatTextSize bytes.
int FormatFloat(double value, char* buffer, int precision);
// Decimal digits of value, left-padded with '0' to minDigits; NUL-terminated. Returns
// the digit count (buffer holds at least max(minDigits, 10) + 1 bytes).
int FormatUInt(uint32_t value, char* buffer, int minDigits);

// Bytes of the encoded text of n bytes, its NUL included.
uint64_t Base64EncodedLength(uint64_t n, bool urlSafe);
// Encodes n bytes into out (NUL-terminated); the text length, or -1 when outSize is
// below Base64EncodedLength.
int64_t Base64Encode(const uint8_t* data, uint64_t n, char* out, uint64_t outSize, bool urlSafe);
// Decodes length characters; with a null out only the decoded length is returned.
// -1 for a text that is not base64 of that alphabet (standard: groups of four with at
// most two '=' at the end; URL-safe: no padding) or an out shorter than the result.
int64_t Base64Decode(const char* text, uint64_t length, uint8_t* out, uint64_t outSize, bool urlSafe);
// Kept because the runtime's interface names it; nothing in the module calls it.
int64_t Base64DecodeString(const char* text, uint8_t* out, uint64_t outSize, bool urlSafe);
// An empty text is valid; otherwise letters, digits and the alphabet's two characters,
// then only '=' up to the end.
// Kept because the runtime's interface names it; nothing in the module calls it.
bool Base64IsValid(const char* text, bool urlSafe);
