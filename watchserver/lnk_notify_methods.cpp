// Notification methods in symbol paths: the method pair's text and its record.
#include "watchserver/lnk_notify_methods.h"

#include <cstring>

#include "module/base/mx_alloc.h"
#include "watchserver/lnk_method_call.h"

namespace {
// The digits an argument text may hold; an upper-case digit stands 6 places behind its value.
const char kHexDigits[] = "0123456789abcdefABCDEF";

// Maps a character to its digit value through its index in kHexDigits: 'b' at index 11 gives 11,
// 'B' at index 17 gives 17 - 6 = 11. Anything else gives -1, including NUL, because the search
// excludes the terminator.
int HexValue(char c) {
  const void* at = std::memchr(kHexDigits, c, sizeof(kHexDigits) - 1);
  if (at == nullptr) return -1;
  const int p = static_cast<int>(static_cast<const char*>(at) - kHexDigits);
  return p < 16 ? p : p - 6;
}

// LnkSplitNotifyPair accepts only '#' after the first part, so a name ending at any other of these
// characters makes the pair invalid.
bool IsNameEnd(char c) {
  return c == '#' || c == '(' || c == ')' || c == '.' || c == '[' || c == '^' || c == '<';
}

// A name at text[*at], then an optional "(" hex ")"; false on a malformed part.
bool ReadPart(const char* text, size_t length, size_t* at, const char** name, size_t* nameLength, const char** hex,
              size_t* hexLength) {
  // An empty name, such as text starting with '#' or '(', is refused.
  const size_t first = *at;
  while (*at < length && !IsNameEnd(text[*at])) ++*at;
  if (*at == first) return false;
  *name = text + first;
  *nameLength = *at - first;
  *hex = nullptr;
  *hexLength = 0;
  if (*at < length && text[*at] == '(') {
    const size_t digits = ++*at;
    while (*at < length && HexValue(text[*at]) >= 0) ++*at;
    const size_t n = *at - digits;
    // The argument text must be closed and hold an even count of at least two digits: "Get(0a1b)"
    // gives name "Get" and hex "0a1b", but "Get()", "Get(a)" and an unclosed "Get(0a" all fail.
    if (*at >= length || text[*at] != ')' || n < 2 || n % 2 != 0) return false;
    *hex = text + digits;
    *hexLength = n;
    ++*at;
  }
  return true;
}

// Relies on ReadPart having checked the digits. A null or empty hex text writes nothing because
// the loop never runs. "0a1B" gives the bytes 0x0a and 0x1b.
void Decode(const char* hex, size_t length, uint8_t* out) {
  for (size_t i = 0; i + 1 < length; i += 2)
    out[i / 2] = static_cast<uint8_t>(HexValue(hex[i]) * 16 + HexValue(hex[i + 1]));
}

// Returns the characters written, without a NUL. The caller must have sized out, as
// LnkNotifyMethodsText does.
size_t PutPart(const uint8_t* method, const uint8_t* args, uint32_t argLength, bool hash, char* out) {
  static const char kDigits[] = "0123456789abcdef";
  const LnkMethodView m{method};
  size_t at = 0;
  if (hash) out[at++] = '#';
  std::memcpy(out + at, m.Name(), m.NameLength());
  at += m.NameLength();
  if (argLength != 0) {
    out[at++] = '(';
    for (uint32_t i = 0; i < argLength; ++i) {
      out[at++] = kDigits[args[i] >> 4];
      out[at++] = kDigits[args[i] & 0xF];
    }
    out[at++] = ')';
  }
  return at;
}
}  // namespace

// Clearing out leaves second null unless a '#' follows the first part. Trailing text after the
// second part fails, so "Get(01)" and "Get#Changed" succeed while "Get" alone is refused.
bool LnkSplitNotifyPair(const char* text, size_t length, LnkNotifyPairText* out) {
  *out = LnkNotifyPairText{};
  size_t at = 0;
  if (!ReadPart(text, length, &at, &out->first, &out->firstLength, &out->firstHex, &out->firstHexLength))
    return false;
  if (at < length) {
    if (text[at] != '#') return false;
    ++at;
    if (!ReadPart(text, length, &at, &out->second, &out->secondLength, &out->secondHex, &out->secondHexLength))
      return false;
    if (at != length) return false;
  }
  // A bare name is a plain method.
  return out->second != nullptr || out->firstHex != nullptr;
}

LnkNotifyMethods* LnkNewNotifyMethods(const uint8_t* first, const uint8_t* second, const LnkNotifyPairText& text) {
  const uint64_t firstArgs = text.firstHexLength / 2;
  const uint64_t secondArgs = text.secondHexLength / 2;
  // The argument bytes follow the record in the same allocation, first then second, matching
  // FirstArgs and SecondArgs.
  const uint64_t bytes = sizeof(LnkNotifyMethods) + firstArgs + secondArgs;
  if (bytes > UINT32_MAX) return nullptr;
  auto* record = static_cast<LnkNotifyMethods*>(ModuleMemAlloc(static_cast<size_t>(bytes)));
  if (record == nullptr) return nullptr;
  record->first = first;
  record->second = second;
  record->firstArgLength = static_cast<uint32_t>(firstArgs);
  record->secondArgLength = static_cast<uint32_t>(secondArgs);
  auto* args = reinterpret_cast<uint8_t*>(record + 1);
  Decode(text.firstHex, text.firstHexLength, args);
  Decode(text.secondHex, text.secondHexLength, args + firstArgs);
  return record;
}

void LnkFreeNotifyMethods(LnkNotifyMethods* record) { ModuleMemFree(record); }

size_t LnkNotifyMethodsText(const LnkNotifyMethods* record, const char* interfaceName, size_t interfaceLength,
                            char* buffer, size_t size) {
  if (record == nullptr || record->first == nullptr) return 0;
  // Counts '#', four bracket characters around an interface name, each name, and "()" plus two
  // digits per argument byte. For "Get" with 2 argument bytes, no interface and no second method,
  // need is 1+3+4+2=10, so size must be at least 11.
  uint64_t need = (interfaceName != nullptr ? interfaceLength + 4 : 0) + 1 + LnkMethodView{record->first}.NameLength() +
                  (record->firstArgLength != 0 ? 2 + 2 * uint64_t(record->firstArgLength) : 0);
  if (record->second != nullptr)
    need += 1 + LnkMethodView{record->second}.NameLength() +
            (record->secondArgLength != 0 ? 2 + 2 * uint64_t(record->secondArgLength) : 0);
  if (need >= size) return 0;
  size_t at = 0;
  buffer[at++] = '#';
  if (interfaceName != nullptr) {  // "<<I>>" between the '#' and the first name
    buffer[at++] = '<';
    buffer[at++] = '<';
    std::memcpy(buffer + at, interfaceName, interfaceLength);
    at += interfaceLength;
    buffer[at++] = '>';
    buffer[at++] = '>';
  }
  at += PutPart(record->first, record->FirstArgs(), record->firstArgLength, false, buffer + at);
  if (record->second != nullptr) at += PutPart(record->second, record->SecondArgs(), record->secondArgLength, true, buffer + at);
  // at now equals need, which is below size, so the NUL fits.
  buffer[at] = 0;
  return at;
}
