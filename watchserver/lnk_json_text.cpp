/*
 * Implements the shared text forms: FormatUInt writes the decimal digits that FormatFloat builds
 * its integer and fraction parts from, and the base64 encoder and decoder share one pair of
 * alphabets and the Sextet lookup. FormatFloat writes values below 2^31 in magnitude by hand and
 * hands the rest, and values whose digits all vanish, to "%g" through MxSnprintf. The decoder
 * checks every symbol before it writes a byte, so a refused text leaves out untouched.
 */
#include "watchserver/lnk_json_text.h"

#include <cmath>
#include <cstring>

#include "module/base/mx_format.h"

namespace {
constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Maps one character to its 6-bit value 0..63 by character range; only the last two symbols differ
// between the alphabets, and '=' or any other byte gives -1.
int Sextet(char c, bool urlSafe) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (urlSafe ? '-' : '+')) return 62;
  if (c == (urlSafe ? '_' : '/')) return 63;
  return -1;
}

uint32_t Pow10(int n) {
  uint32_t v = 1;
  for (int i = 0; i < n; ++i) v *= 10;
  return v;
}

int CountDigits(uint32_t v) {
  int n = 1;
  while (v >= 10) {
    v /= 10;
    ++n;
  }
  return n;
}
}  // namespace

// Digits are gathered least significant first into a 10-byte scratch, enough for 4294967295, then
// written reversed behind the padding; value 7 with minDigits 3 gives "007" and returns 3.
int FormatUInt(uint32_t value, char* buffer, int minDigits) {
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  int at = 0;
  for (int i = n; i < minDigits; ++i) buffer[at++] = '0';
  while (n > 0) buffer[at++] = digits[--n];
  buffer[at] = 0;
  return at;
}

int FormatFloat(double value, char* buffer, int precision) {
  // Precision is capped at 8 significant digits whatever the caller asks.
  const int p = precision < 8 ? precision : 8;
  if (value == 0.0) return MxSnprintf(buffer, kLnkFloatTextSize, std::signbit(value) ? "-0.0" : "0.0");
  // NaN fails both comparisons, so it goes to "%g" together with the infinities and magnitudes of
  // 2^31 or more; below that the integer part fits uint32_t.
  if (!(value > -2147483648.0 && value < 2147483648.0))
    return MxSnprintf(buffer, kLnkFloatTextSize, "%.*g", p, value);
  int at = 0;
  const double magnitude = std::fabs(value);
  if (value < 0) buffer[at++] = '-';
  const int sign = at;
  const uint32_t integer = static_cast<uint32_t>(magnitude);
  at += FormatUInt(integer, buffer + at, 0);
  if (p < 1) return at;
  const int integerDigits = CountDigits(integer);
  // Fraction digits left after the integer's digits, or p again when the integer already uses them
  // all; 12.5 with p 6 gives d 4, "12.5000", and trimming leaves "12.5".
  int d = integerDigits < p ? p - integerDigits : p;
  const double fraction = magnitude - static_cast<double>(integer);
  const int point = at;
  buffer[at++] = '.';
  auto fractionDigits = [&](int digits) {
    // The scale passes through float before it multiplies the fraction, and the product is
    // truncated, not rounded.
    const float scale = static_cast<float>(static_cast<double>(Pow10(digits)) + 0.5);
    const double scaled = std::trunc(fraction * scale);
    // Clamped so the cast to uint32_t stays defined.
    const uint32_t f = scaled >= 4294967295.0 ? 4294967295u : static_cast<uint32_t>(scaled);
    return point + 1 + FormatUInt(f, buffer + point + 1, digits);
  };
  at = fractionDigits(d);
  // A float whose digits run into ...998 or ...999 is its shorter neighbour.
  if (at - sign > 6 && buffer[at - 3] == '9' && buffer[at - 2] == '9' &&
      (buffer[at - 1] == '8' || buffer[at - 1] == '9') && d > 1)
    at = fractionDigits(d - 1);
  while (at - point > 2 && buffer[at - 1] == '0') --at;
  buffer[at] = 0;
  // All fraction digits truncated to zero, e.g. 1e-9 with p 6 trims to "0.0", so the magnitude is
  // written with "%g" behind the sign already in the buffer.
  if (at - sign == 3 && buffer[sign] == '0' && buffer[sign + 1] == '.')
    return sign + MxSnprintf(buffer + sign, kLnkFloatTextSize - sign, "%.*g", p, magnitude);
  return at;
}

uint64_t Base64EncodedLength(uint64_t n, bool urlSafe) {
  // Standard output pads to whole groups of four, URL-safe output does not: 4 bytes need 9 bytes
  // standard and 7 URL-safe, NUL included.
  if (!urlSafe) return 4 * ((n + 2) / 3) + 1;
  const uint64_t rest = n % 3;
  return 4 * (n / 3) + (rest == 1 ? 2 : rest == 2 ? 3 : 0) + 1;
}

int64_t Base64Encode(const uint8_t* data, uint64_t n, char* out, uint64_t outSize, bool urlSafe) {
  if (out == nullptr || outSize < Base64EncodedLength(n, urlSafe)) return -1;
  const char* alphabet = urlSafe ? kUrlSafe : kStandard;
  uint64_t at = 0;
  uint64_t i = 0;
  for (; i + 3 <= n; i += 3) {
    const uint32_t v = uint32_t(data[i]) << 16 | uint32_t(data[i + 1]) << 8 | data[i + 2];
    out[at++] = alphabet[v >> 18];
    out[at++] = alphabet[(v >> 12) & 63];
    out[at++] = alphabet[(v >> 6) & 63];
    out[at++] = alphabet[v & 63];
  }
  // One or two leftover bytes give two or three symbols, padded with '=' only in the standard
  // alphabet.
  if (i < n) {
    const bool two = i + 2 == n;
    const uint32_t v = uint32_t(data[i]) << 16 | (two ? uint32_t(data[i + 1]) << 8 : 0);
    out[at++] = alphabet[v >> 18];
    out[at++] = alphabet[(v >> 12) & 63];
    if (two) out[at++] = alphabet[(v >> 6) & 63];
    if (!urlSafe) {
      if (!two) out[at++] = '=';
      out[at++] = '=';
    }
  }
  out[at] = 0;
  return static_cast<int64_t>(at);
}

int64_t Base64Decode(const char* text, uint64_t length, uint8_t* out, uint64_t outSize, bool urlSafe) {
  if (text == nullptr && length != 0) return -1;
  uint64_t symbols = length;
  if (!urlSafe) {
    if (length % 4 != 0) return -1;
    // At most two trailing '=' are stripped; any other '=' fails the symbol check below.
    if (symbols > 0 && text[symbols - 1] == '=') --symbols;
    if (symbols > 0 && text[symbols - 1] == '=') --symbols;
  }
  // A single symbol in the last group holds too few bits for a byte.
  if (symbols % 4 == 1) return -1;
  // Six symbols give 1 * 3 + (2 - 1) = 4 bytes.
  const uint64_t decoded = symbols / 4 * 3 + (symbols % 4 == 0 ? 0 : symbols % 4 - 1);
  for (uint64_t i = 0; i < symbols; ++i)
    if (Sextet(text[i], urlSafe) < 0) return -1;
  if (out == nullptr) return static_cast<int64_t>(decoded);
  if (outSize < decoded) return -1;
  uint64_t at = 0;
  uint32_t acc = 0;
  int bits = 0;
  // Each symbol adds 6 bits and a byte leaves once 8 are collected; bits shifted out of the 32-bit
  // accumulator are already written, and the last symbol's leftover bits are dropped.
  for (uint64_t i = 0; i < symbols; ++i) {
    acc = (acc << 6) | static_cast<uint32_t>(Sextet(text[i], urlSafe));
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out[at++] = static_cast<uint8_t>(acc >> bits);
    }
  }
  return static_cast<int64_t>(at);
}

int64_t Base64DecodeString(const char* text, uint8_t* out, uint64_t outSize, bool urlSafe) {
  return Base64Decode(text, text != nullptr ? std::strlen(text) : 0, out, outSize, urlSafe);
}

bool Base64IsValid(const char* text, bool urlSafe) {
  if (text == nullptr) return false;
  size_t i = 0;
  while (text[i] != 0 && Sextet(text[i], urlSafe) >= 0) ++i;
  while (text[i] == '=') ++i;
  return text[i] == 0;
}
