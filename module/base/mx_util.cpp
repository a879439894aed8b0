#include "module/base/mx_util.h"

#include <cstring>

#include "module/base/mx_alloc.h"
#include "os/le_bytes.h"
#include "os/mx_os.h"

bool RegQueryDword(const char* key, const char* valueName, uint32_t* value) {
  if (value == nullptr) return false;
  uint32_t stored = 0;
  return OsRegQueryDirect(key, valueName, 4, value, &stored);
}


const uint8_t* LnkDataTypeEntry_GetSubItem(const uint8_t* entry, uint32_t available, uint32_t n) {
  if (entry == nullptr || available < kLnkDataTypeHeadSize) return nullptr;
  uint64_t total = le::U32(entry);
  if (total > available) total = available;
  if (total < kLnkDataTypeHeadSize) return nullptr;
  if (n >= le::U16(entry + 40)) return nullptr;
  uint64_t pos = 45ull + le::U16(entry + 32) + le::U16(entry + 34) + le::U16(entry + 36) +
                 8ull * le::U16(entry + 38);
  for (uint32_t i = 0;; ++i) {
    if (pos + 4 > total) return nullptr;
    uint64_t itemLength = le::U32(entry + pos);
    // Each sub-item is itself an entry with the full head.
    if (itemLength < kLnkDataTypeHeadSize || pos + itemLength > total) return nullptr;
    if (i == n) return entry + pos;
    pos += itemLength;
  }
}

const uint8_t* LnkDataTypeEntry_GetSubItem(const uint8_t* entry, uint32_t n) {
  if (entry == nullptr) return nullptr;
  return LnkDataTypeEntry_GetSubItem(entry, le::U32(entry), n);
}

namespace {
char* CopyText(const char* text, size_t length) {
  auto* copy = static_cast<char*>(ModuleMemAlloc(length + 1));
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, text, length);
  copy[length] = '\0';
  return copy;
}
}  // namespace

MxResult SplitUrl(const char* url, uint32_t length, char** host, char** scheme, uint16_t* port) {
  if (url == nullptr || length == 0 || host == nullptr || scheme == nullptr || port == nullptr)
    return MX_E_INVALID_PARAM;
  // Everything is looked for inside [url, url + length): the text need not be
  // terminated, and a URL without the separators is refused rather than overrun.
  uint32_t sep = 0;
  while (sep + 3 <= length && std::memcmp(url + sep, "://", 3) != 0) ++sep;
  if (sep + 3 > length) return MX_E_INVALID_PARAM;
  uint32_t hostStart = sep + 3;
  uint32_t hostEnd = hostStart;
  uint32_t colon = hostStart;
  if (hostStart < length && url[hostStart] == '[') {
    // An IPv6 literal in brackets holds colons of its own: the port's ':' follows the
    // ']', and the host is the address without its brackets.
    uint32_t close = hostStart + 1;
    while (close < length && url[close] != ']') ++close;
    if (close + 1 >= length || url[close + 1] != ':') return MX_E_INVALID_PARAM;
    ++hostStart;
    hostEnd = close;
    colon = close + 1;
  } else {
    while (colon < length && url[colon] != ':') ++colon;
    if (colon >= length) return MX_E_INVALID_PARAM;
    hostEnd = colon;
  }

  // The port ends where the path begins: digits of a path ("/9") are no port digits.
  uint32_t value = 0;
  for (uint32_t i = colon + 1, seen = 0; i < length && seen < 6 && url[i] != '.' && url[i] != '/'; ++i, ++seen) {
    if (url[i] >= '0' && url[i] <= '9') value = value * 10 + uint32_t(url[i] - '0');
  }
  // A port that does not fit 16 bits names no port at all: it is not cut to one.
  if (value > 0xFFFF) return MX_E_INVALID_PARAM;

  ModuleMemFree(*host);
  ModuleMemFree(*scheme);
  *host = CopyText(url + hostStart, hostEnd - hostStart);
  *scheme = CopyText(url, sep);
  if (*host == nullptr || *scheme == nullptr) {
    ModuleMemFree(*host);
    ModuleMemFree(*scheme);
    *host = nullptr;
    *scheme = nullptr;
    return MX_E_NO_MEMORY;
  }
  *port = static_cast<uint16_t>(value);
  return MX_OK;
}
