/*
 * Formats text into a bounded buffer the way vsnprintf does, while counting the length the
 * complete text would need. MxVsnprintf walks the format and copies plain bytes and "%%" through
 * Out. It hands each conversion to ParseConversion, which consumes any '*' arguments and rebuilds
 * a directive with literal numbers. That directive goes to snprintf with the argument type its
 * length modifier names, except "%ws", which is converted to UTF-8 here. Out is the single place
 * that writes and counts, so the total stays right whether the buffer is null, small or full.
 */
#include "module/base/mx_format.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "os/mx_result.h"

namespace {

// Bytes go into the buffer only while one byte stays free for the NUL, but m_total counts every
// byte, so Total is the length of the whole text. Example: size 4 and text "abcdef" store "abc",
// Total is 6, and Finish puts the NUL at index 3.
class Out {
 public:
  Out(char* buffer, size_t size) : m_buffer(buffer), m_size(size) {}
  void Put(char c) {
    if (m_buffer != nullptr && m_total + 1 < m_size) m_buffer[m_total] = c;
    ++m_total;
  }
  void Put(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(s[i]);
  }
  // Room left for a C formatter writing at the current place (0: measure only).
  char* Place() const { return m_buffer != nullptr && m_total < m_size ? m_buffer + m_total : nullptr; }
  size_t Room() const { return m_buffer != nullptr && m_total < m_size ? m_size - m_total : 0; }
  // Takes the length snprintf reports rather than what it stored, keeping the total exact after a
  // cut.
  void Advance(size_t n) { m_total += n; }
  void Finish() {
    if (m_buffer == nullptr || m_size == 0) return;
    m_buffer[m_total < m_size ? m_total : m_size - 1] = '\0';
  }
  size_t Total() const { return m_total; }

 private:
  char* m_buffer;
  size_t m_size;
  size_t m_total = 0;
};

// UTF-8 bytes of the code point starting at s[i] (advances i); '?' for an unpaired
// surrogate.
size_t EncodeUnit(const char16_t* s, size_t count, size_t* i, char out[4]) {
  uint32_t c = s[*i];
  ++*i;
  // Example: 0xD83D followed by 0xDE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, encoded in
  // four bytes. A high surrogate at the end of the text, or one not followed by a low surrogate,
  // becomes '?'.
  if (c >= 0xD800 && c <= 0xDBFF && *i < count && s[*i] >= 0xDC00 && s[*i] <= 0xDFFF) {
    c = 0x10000 + ((c - 0xD800) << 10) + (static_cast<uint32_t>(s[*i]) - 0xDC00);
    ++*i;
  } else if (c >= 0xD800 && c <= 0xDFFF) {
    c = '?';
  }
  if (c < 0x80) {
    out[0] = static_cast<char>(c);
    return 1;
  }
  if (c < 0x800) {
    out[0] = static_cast<char>(0xC0 | (c >> 6));
    out[1] = static_cast<char>(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (c >> 12));
    out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (c >> 18));
  out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (c & 0x3F));
  return 4;
}

// Bytes of the converted text, limited to precision (never splitting a character).
size_t Utf8Length(const char16_t* s, size_t count, long precision) {
  size_t total = 0;
  char tmp[4];
  for (size_t i = 0; i < count;) {
    size_t n = EncodeUnit(s, count, &i, tmp);
    // A character that would pass the precision ends the count, so the cut falls on a character
    // boundary: precision 4 over "aé€" keeps 3 bytes (1 + 2), because adding the 3-byte € would
    // make 6.
    if (precision >= 0 && total + n > static_cast<size_t>(precision)) break;
    total += n;
  }
  return total;
}

void PutWide(Out& out, const char16_t* s, size_t count, bool left, long width, long precision) {
  size_t length = Utf8Length(s, count, precision);
  size_t pad = width > 0 && static_cast<size_t>(width) > length ? static_cast<size_t>(width) - length : 0;
  if (!left)
    for (size_t k = 0; k < pad; ++k) out.Put(' ');
  char tmp[4];
  size_t written = 0;
  // Re-encodes the same sequence Utf8Length measured and stops at that length, so the padding
  // computed from it and the bytes written agree.
  for (size_t i = 0; i < count && written < length;) {
    size_t n = EncodeUnit(s, count, &i, tmp);
    out.Put(tmp, n);
    written += n;
  }
  if (left)
    for (size_t k = 0; k < pad; ++k) out.Put(' ');
}

template <typename T>
bool PutC(Out& out, const char* directive, T value) {
  // When the buffer is full or absent, snprintf gets null and 0 and only measures; either way n is
  // the full length of this piece.
  int n = std::snprintf(out.Place(), out.Room(), directive, value);
  if (n < 0) return false;
  out.Advance(static_cast<size_t>(n));
  return true;
}

// One conversion after its '%': flags, width and precision with '*' resolved, the
// length modifier and the conversion letter, and the same rebuilt for the C formatter.
struct Conversion {
  bool left = false;
  long width = -1;
  long precision = -1;
  char length[3] = {0, 0, 0};
  char letter = 0;
  // The rebuilt text for snprintf, with k as the next free index in it. Width and precision stay
  // at most INT_MAX (10 digits) and each flag appears once. The longest directive is therefore
  // '%', 5 flags, 10 digits, '.', 10 digits, 2 length letters, the letter and the NUL: 31 bytes.
  char directive[48];
  size_t k = 0;
};

// Reads decimal digits into *value; false when the number passes INT_MAX.
bool ParseNumber(const char** p, long* value) {
  *value = 0;
  while (**p >= '0' && **p <= '9') {
    *value = *value * 10 + (**p - '0');
    if (*value > INT_MAX) return false;
    ++*p;
  }
  return true;
}

// Each flag goes into the directive once, however often the format repeats it, so
// the directive never runs out of room for one that comes late.
void AddFlag(Conversion* c, char flag) {
  // Searches only the flags already added, which follow the '%' at index 0.
  if (std::memchr(c->directive + 1, flag, c->k - 1) == nullptr) c->directive[c->k++] = flag;
}

void ParseFlags(const char** p, Conversion* c) {
  while (**p != '\0' && std::strchr("-+ #0", **p) != nullptr) {
    if (**p == '-') c->left = true;
    AddFlag(c, **p);
    ++*p;
  }
}

bool ParseWidth(const char** p, va_list* ap, Conversion* c) {
  if (**p == '*') {
    int w = va_arg(*ap, int);
    // A negative '*' width means left-justify with its magnitude. INT_MIN becomes INT_MAX because
    // negating it would overflow int.
    if (w < 0) {
      c->left = true;
      AddFlag(c, '-');
      w = w == INT_MIN ? INT_MAX : -w;
    }
    c->width = w;
    ++*p;
    return true;
  }
  if (**p >= '0' && **p <= '9') return ParseNumber(p, &c->width);
  return true;
}

bool ParsePrecision(const char** p, va_list* ap, Conversion* c) {
  if (**p != '.') return true;
  ++*p;
  if (**p == '*') {
    const int pr = va_arg(*ap, int);
    // A negative '*' precision counts as none. A '.' without digits gives precision 0 through
    // ParseNumber.
    c->precision = pr < 0 ? -1 : pr;
    ++*p;
    return true;
  }
  return ParseNumber(p, &c->precision);
}

void ParseLength(const char** p, Conversion* c) {
  if (**p == 'h' || **p == 'l') {
    c->length[0] = *(*p)++;
    if (**p == c->length[0]) c->length[1] = *(*p)++;
  } else if (**p == 'j' || **p == 'z' || **p == 't' || **p == 'L' || **p == 'w') {
    c->length[0] = *(*p)++;
  }
}

// Parses the conversion at *p (just past its '%'); false for a malformed one.
bool ParseConversion(const char** p, va_list* ap, Conversion* c) {
  c->directive[c->k++] = '%';
  ParseFlags(p, c);
  if (!ParseWidth(p, ap, c) || !ParsePrecision(p, ap, c)) return false;
  // Width and precision go in as literal digits, so the directive holds no '*' and snprintf
  // consumes exactly the one value argument.
  if (c->width >= 0)
    c->k += static_cast<size_t>(std::snprintf(c->directive + c->k, sizeof c->directive - c->k, "%ld", c->width));
  if (c->precision >= 0)
    c->k += static_cast<size_t>(std::snprintf(c->directive + c->k, sizeof c->directive - c->k, ".%ld", c->precision));
  ParseLength(p, c);
  c->letter = **p;
  if (c->letter == '\0') return false;
  ++*p;
  // Stops here because PutWideConversion reads only left, width and precision, never the
  // directive.
  if (c->length[0] == 'w') return true;  // converted here, not by the C formatter
  for (size_t i = 0; c->length[i] != 0; ++i) c->directive[c->k++] = c->length[i];
  c->directive[c->k++] = c->letter;
  c->directive[c->k] = '\0';
  return true;
}

// "%ws": a 16-bit character text converted to UTF-8.
bool PutWideConversion(Out& out, const Conversion& c, va_list* ap) {
  if (c.letter != 's') return false;
  const char16_t* s = va_arg(*ap, const char16_t*);
  if (s == nullptr) {
    PutWide(out, u"(null)", 6, c.left, c.width, c.precision);
  } else {
    size_t count = 0;
    while (s[count] != 0) ++count;
    PutWide(out, s, count, c.left, c.width, c.precision);
  }
  return true;
}

bool PutSigned(Out& out, const Conversion& c, va_list* ap) {
  const char* d = c.directive;
  if (c.length[0] == 'l' && c.length[1] == 'l') return PutC(out, d, va_arg(*ap, long long));
  if (c.length[0] == 'l') return PutC(out, d, va_arg(*ap, long));
  if (c.length[0] == 'j') return PutC(out, d, va_arg(*ap, intmax_t));
  if (c.length[0] == 'z' || c.length[0] == 't') return PutC(out, d, va_arg(*ap, ptrdiff_t));
  // 'h' and 'hh' values arrive promoted to int; the modifier stays in the directive so snprintf
  // narrows them.
  return PutC(out, d, va_arg(*ap, int));
}

bool PutUnsigned(Out& out, const Conversion& c, va_list* ap) {
  const char* d = c.directive;
  if (c.length[0] == 'l' && c.length[1] == 'l') return PutC(out, d, va_arg(*ap, unsigned long long));
  if (c.length[0] == 'l') return PutC(out, d, va_arg(*ap, unsigned long));
  if (c.length[0] == 'j') return PutC(out, d, va_arg(*ap, uintmax_t));
  if (c.length[0] == 'z' || c.length[0] == 't') return PutC(out, d, va_arg(*ap, size_t));
  return PutC(out, d, va_arg(*ap, unsigned int));
}

// The C conversions, each with the argument type its length modifier names.
bool PutStandardConversion(Out& out, const Conversion& c, va_list* ap) {
  const bool l = c.length[0] == 'l' && c.length[1] == 0, ll = c.length[0] == 'l' && c.length[1] == 'l';
  switch (c.letter) {
    case 'd':
    case 'i':
      return PutSigned(out, c, ap);
    case 'u':
    case 'o':
    case 'x':
    case 'X':
      return PutUnsigned(out, c, ap);
    case 'c':
      // 'c' refuses "ll", and 's' accepts only no modifier or a single 'l'. A refused combination
      // fails before its argument is read.
      return !ll && PutC(out, c.directive, va_arg(*ap, int));
    case 's':
      if (l) return PutC(out, c.directive, va_arg(*ap, const wchar_t*));
      return c.length[0] == 0 && PutC(out, c.directive, va_arg(*ap, const char*));
    case 'p':
      return c.length[0] == 0 && PutC(out, c.directive, va_arg(*ap, void*));
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
    case 'a':
    case 'A':
      if (c.length[0] == 'L') return PutC(out, c.directive, va_arg(*ap, long double));
      return PutC(out, c.directive, va_arg(*ap, double));
    default:  // includes %n: nothing writes through an argument
      return false;
  }
}

}  // namespace

int MxVsnprintf(char* buffer, size_t size, const char* format, va_list args) {
  Out out(buffer, size);
  // Even without a format the buffer is left as an empty, terminated text.
  if (format == nullptr) {
    out.Finish();
    return -1;
  }
  va_list ap;
  // The helpers take a va_list pointer. Copying into a local va_list makes that pointer valid even
  // where va_list is an array type, which decays when passed as a parameter.
  va_copy(ap, args);
  bool ok = true;
  // The loop ends at the first refused conversion. The text written before it stays,
  // NUL-terminated, and the result is -1.
  for (const char* p = format; *p != '\0' && ok;) {
    if (*p != '%') {
      out.Put(*p++);
      continue;
    }
    ++p;
    if (*p == '%') {
      out.Put('%');
      ++p;
      continue;
    }
    Conversion c;
    ok = ParseConversion(&p, &ap, &c);
    if (ok) ok = c.length[0] == 'w' ? PutWideConversion(out, c, &ap) : PutStandardConversion(out, c, &ap);
  }
  va_end(ap);
  out.Finish();
  if (!ok) return -1;
  // The int result cannot carry a longer total, so it is clamped.
  return out.Total() > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(out.Total());
}

int MxSnprintf(char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = MxVsnprintf(buffer, size, format, args);
  va_end(args);
  return n;
}

int32_t FormatString(char* buffer, size_t size, const char* format, ...) {
  if (buffer == nullptr || size == 0) return static_cast<int32_t>(MX_E_INVALID_PARAM.Word());
  va_list args;
  va_start(args, format);
  int n = MxVsnprintf(buffer, size, format, args);
  va_end(args);
  if (n < 0) return static_cast<int32_t>(MX_E_DATA_INVALID.Word());
  // n counts the whole text, so n >= size means it was cut: size 8 and a 10-byte text leave 7
  // bytes plus the NUL and give MX_E_SIZE.
  if (static_cast<size_t>(n) >= size) return static_cast<int32_t>(MX_E_SIZE.Word());
  return n;
}
