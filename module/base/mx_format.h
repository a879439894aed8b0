// Bounded text formatting. Both formatters take the buffer size and always leave a
// NUL-terminated text when the size is not 0.
//
// Besides the C conversions, "%ws" takes a 16-bit character text (const char16_t*),
// converted explicitly to UTF-8 (an unpaired surrogate becomes '?'). "%n" is refused. 32-bit values are printed with
// the fixed-width macros (PRIu32, PRIx32, ...), never with %lu: long is 64-bit here.
#pragma once
#include <cstdarg>
#include <cstddef>
#include <cstdint>

// Like vsnprintf: the length of the complete text (without NUL), even when it
// did not fit; -1 for a malformed format.
// The compiler checks the arguments against the C conversions; a literal format with
// "%ws" is written where that check is off.
int MxVsnprintf(char* buffer, size_t size, const char* format, va_list args) __attribute__((format(printf, 3, 0)));
int MxSnprintf(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));

// The number of characters written; MX_E_SIZE when the text was cut to fit (the
// buffer holds the cut text), MX_E_INVALID_PARAM for no buffer or size 0 and
// MX_E_DATA_INVALID for a malformed format.
int32_t FormatString(char* buffer, size_t size, const char* format, ...) __attribute__((format(printf, 3, 4)));
