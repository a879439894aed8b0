// Small helpers: registry words, the sub-item walk over a device-messaging
// data-type entry, and splitting an address URL.
#pragma once
#include <cstdint>

#include "os/mx_result.h"

// Reads a 4-byte registry value; true when it exists with exactly that size.
bool RegQueryDword(const char* key, const char* valueName, uint32_t* value);

// Data-type entry (little-endian): u32 entry length at 0, name/type/comment lengths
// (u16) at 32/34/36, array dimension count (u16) at 38, sub-item count (u16) at 40,
// then the name, type and comment with their NULs, 8 bytes per array dimension and
// the sub-items, each starting with its own u32 length.
constexpr uint32_t kLnkDataTypeHeadSize = 42;

// Sub-item n of entry, or null when n is not below the sub-item count or when any
// length would lead outside the entry. The entry's own length word bounds the walk;
// available (when the caller knows how many bytes it holds) bounds it further.
// Kept because the runtime's interface names it; nothing in the module calls it.
const uint8_t* LnkDataTypeEntry_GetSubItem(const uint8_t* entry, uint32_t n);
const uint8_t* LnkDataTypeEntry_GetSubItem(const uint8_t* entry, uint32_t available, uint32_t n);

// Splits "scheme://host:port..." into newly allocated NUL-terminated scheme and
// host texts (ModuleMemFree them; texts already held in the out arguments are freed
// first) and the port: the decimal digits after the ':' (other characters skipped)
// up to a '.', a '/' (the path) or the end, over at most six characters. A host in
// brackets is an IPv6 literal ("[::1]:4840"): the host is the text inside them and
// the port's ':' must follow the ']'.
// MX_E_INVALID_PARAM for a missing text or output, length 0, a URL without "://"
// or without ':' after the host, or a port above 65535; MX_E_NO_MEMORY when a text cannot be allocated
// (both outputs are then null).
MxResult SplitUrl(const char* url, uint32_t length, char** host, char** scheme, uint16_t* port);
