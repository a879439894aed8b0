#include "module/base/mx_format.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "os/mx_result.h"

namespace {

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
  int n = std::snprintf(out.Place(), out.Room(), directive, value);
  if (n < 0) return false;
  out.Advance(static_cast<size_t>(n));
  return true;
}

}  // namespace

int MxVsnprintf(char* buffer, size_t size, const char* format, va_list args) {
  Out out(buffer, size);
  if (format == nullptr) {
    out.Finish();
    return -1;
  }
  va_list ap;
  va_copy(ap, args);
  bool ok = true;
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
    // Rebuild the conversion with '*' resolved, for the C formatter.
    char directive[48];
    size_t k = 0;
    directive[k++] = '%';
    bool left = false;
    while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) {
      if (*p == '-') left = true;
      if (k < 8) directive[k++] = *p;
      ++p;
    }
    long width = -1;
    if (*p == '*') {
      int w = va_arg(ap, int);
      if (w < 0) {
        left = true;
        if (k < 8) directive[k++] = '-';
        w = w == INT_MIN ? INT_MAX : -w;
      }
      width = w;
      ++p;
    } else if (*p >= '0' && *p <= '9') {
      width = 0;
      while (*p >= '0' && *p <= '9') {
        width = width * 10 + (*p - '0');
        if (width > INT_MAX) {
          ok = false;
          break;
        }
        ++p;
      }
    }
    long precision = -1;
    if (ok && *p == '.') {
      ++p;
      precision = 0;
      if (*p == '*') {
        int pr = va_arg(ap, int);
        precision = pr < 0 ? -1 : pr;
        ++p;
      } else {
        while (*p >= '0' && *p <= '9') {
          precision = precision * 10 + (*p - '0');
          if (precision > INT_MAX) {
            ok = false;
            break;
          }
          ++p;
        }
      }
    }
    if (!ok) break;
    if (width >= 0) k += static_cast<size_t>(std::snprintf(directive + k, sizeof directive - k, "%ld", width));
    if (precision >= 0) k += static_cast<size_t>(std::snprintf(directive + k, sizeof directive - k, ".%ld", precision));
    // Length modifier.
    char len[3] = {0, 0, 0};
    if (*p == 'h' || *p == 'l') {
      len[0] = *p++;
      if (*p == len[0]) len[1] = *p++;
    } else if (*p == 'j' || *p == 'z' || *p == 't' || *p == 'L' || *p == 'w') {
      len[0] = *p++;
    }
    const char conv = *p;
    if (conv == '\0') {
      ok = false;
      break;
    }
    ++p;
    if (len[0] == 'w') {
      if (conv == 's') {
        const char16_t* s = va_arg(ap, const char16_t*);
        if (s == nullptr) {
          PutWide(out, u"(null)", 6, left, width, precision);
        } else {
          size_t count = 0;
          while (s[count] != 0) ++count;
          PutWide(out, s, count, left, width, precision);
        }
      } else if (conv == 'c') {
        char16_t c = static_cast<char16_t>(va_arg(ap, int));
        PutWide(out, &c, 1, left, width, -1);
      } else {
        ok = false;
      }
      continue;
    }
    for (size_t i = 0; len[i] != 0; ++i) directive[k++] = len[i];
    directive[k++] = conv;
    directive[k] = '\0';
    const bool l = len[0] == 'l' && len[1] == 0, ll = len[0] == 'l' && len[1] == 'l';
    switch (conv) {
      case 'd':
      case 'i':
        if (ll) ok = PutC(out, directive, va_arg(ap, long long));
        else if (l) ok = PutC(out, directive, va_arg(ap, long));
        else if (len[0] == 'j') ok = PutC(out, directive, va_arg(ap, intmax_t));
        else if (len[0] == 'z' || len[0] == 't') ok = PutC(out, directive, va_arg(ap, ptrdiff_t));
        else ok = PutC(out, directive, va_arg(ap, int));
        break;
      case 'u':
      case 'o':
      case 'x':
      case 'X':
        if (ll) ok = PutC(out, directive, va_arg(ap, unsigned long long));
        else if (l) ok = PutC(out, directive, va_arg(ap, unsigned long));
        else if (len[0] == 'j') ok = PutC(out, directive, va_arg(ap, uintmax_t));
        else if (len[0] == 'z' || len[0] == 't') ok = PutC(out, directive, va_arg(ap, size_t));
        else ok = PutC(out, directive, va_arg(ap, unsigned int));
        break;
      case 'c':
        ok = !ll && PutC(out, directive, va_arg(ap, int));
        break;
      case 's':
        if (l) ok = PutC(out, directive, va_arg(ap, const wchar_t*));
        else ok = len[0] == 0 && PutC(out, directive, va_arg(ap, const char*));
        break;
      case 'p':
        ok = len[0] == 0 && PutC(out, directive, va_arg(ap, void*));
        break;
      case 'f':
      case 'F':
      case 'e':
      case 'E':
      case 'g':
      case 'G':
      case 'a':
      case 'A':
        if (len[0] == 'L') ok = PutC(out, directive, va_arg(ap, long double));
        else ok = PutC(out, directive, va_arg(ap, double));
        break;
      default:  // includes %n: nothing writes through an argument
        ok = false;
        break;
    }
  }
  va_end(ap);
  out.Finish();
  if (!ok) return -1;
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
  if (buffer == nullptr || size == 0) return MX_E_INVALID_PARAM;
  va_list args;
  va_start(args, format);
  int n = MxVsnprintf(buffer, size, format, args);
  va_end(args);
  if (n < 0) return MX_E_DATA_INVALID;
  if (static_cast<size_t>(n) >= size) return MX_E_SIZE;
  return n;
}
