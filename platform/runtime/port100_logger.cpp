/*
 * Turns log blocks that arrive as notifications into text lines, and keeps or passes on each line.
 * Render checks the block's 48-byte header and the length of its used data. It then walks the
 * NUL-terminated format, copying plain characters and printing each served conversion with
 * snprintf from packed arguments. ArgReader reads those arguments in order and marks a failure
 * once any read would pass their end. ReceiveNotification strips the u32 length prefix, renders
 * the block, and stores the line in m_lines when m_keep is set. It then calls the echo; the
 * accessors share m_lines, m_echo and m_keep under m_mutex.
 */
#include "runtime/port100_logger.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "os/le_bytes.h"

namespace mxrt {

namespace {
// Render copies the input into a zeroed buffer of this size, so header fields past a short block
// read as zero.
constexpr uint32_t kBlockSize = 304;
// The header holds the time at offset 4, the used-data count at 20, the type at 24 and a source
// name of up to 16 bytes at 28.
constexpr uint32_t kHead = 48;
constexpr uint32_t kDataEnd = 303;
// Both the value of a conversion and each '*' count toward this limit.
constexpr uint32_t kMaxConversions = 17;
constexpr size_t kLineMax = 1024;

using le::U32;
using le::U64;

// Reads the packed arguments in order; every read is checked against the end.
struct ArgReader {
  const uint8_t* p;
  const uint8_t* end;
  bool failed = false;
  // A failure sticks: once failed, every later Take fails too, so a single check after a
  // conversion catches any short read.
  bool Take(uint32_t n, const uint8_t** out) {
    if (failed || static_cast<size_t>(end - p) < n) {
      failed = true;
      return false;
    }
    *out = p;
    p += n;
    return true;
  }
};

void Append(std::string* out, const char* text) {
  // With 1020 characters already in the line, appending "hello" adds only "hell"; strnlen never
  // reads past the room.
  size_t room = kLineMax > out->size() ? kLineMax - out->size() : 0;
  out->append(text, strnlen(text, room));
}

bool TakesArgument(char c) { return c != '\0' && std::strchr("cdoXiuxeEfgGpPqQsa", c) != nullptr; }

// The packed arguments a conversion starting after its '%' takes: one per '*', and one
// for its value (none for "%%" or a conversion that is not served).
uint32_t ArgumentsOf(const char* f) {
  // "*.*d" gives 2 for the stars plus 1 for 'd', so 3; "%%" gives 0, because the loop stops at '%'
  // and '%' is not a served letter.
  uint32_t n = 0;
  while (*f != '\0' && *f != '%' && *f != ',' && !std::isalpha(static_cast<unsigned char>(*f))) n += *f++ == '*';
  if (*f == 'l') f += f[1] == 'l' ? 2 : 1;
  return n + (TakesArgument(*f) ? 1 : 0);
}

// Flags, width and precision of a conversion as printf reads them, the numbers (from
// the format or from '*' arguments) clamped to the room left in the line: a width near
// 2^31 would have printf pad for seconds for characters the line cannot hold.
struct ConversionForm {
  std::string flags;
  int64_t width = -1;
  int64_t precision = -1;
  std::string Text(size_t room) const {
    std::string t = "%" + flags;
    // Width 5000 with 100 characters of room becomes "%100"; flags keep the order in which they
    // were read.
    if (width >= 0) t += std::to_string(width < int64_t(room) ? width : int64_t(room));
    if (precision >= 0) t += "." + std::to_string(precision < int64_t(room) ? precision : int64_t(room));
    return t;
  }
};
}  // namespace

LnkLogLine CPort100Logger::Render(const uint8_t* in, uint32_t length) {
  LnkLogLine line;
  uint8_t block[kBlockSize] = {};
  // The block must hold the whole header and at least one byte of format.
  if (in == nullptr || length < kHead + 1 || length > kBlockSize) {
    line.malformed = true;
    return line;
  }
  std::memcpy(block, in, length);
  line.time = static_cast<int64_t>(U64(block + 4));
  line.type = U32(block + 24);
  line.source.assign(reinterpret_cast<const char*>(block + 28), strnlen(reinterpret_cast<const char*>(block + 28), 16));
  uint32_t used = U32(block + 20);
  // The used bytes follow the header and must fit in both the 255 data bytes and the given length:
  // with length 60 and used 20, 48 + 20 = 68 > 60, so the line is malformed.
  if (used > kDataEnd - kHead || kHead + used > length) {
    line.malformed = true;
    return line;
  }
  const char* format = reinterpret_cast<const char*>(block + kHead);
  size_t formatLength = strnlen(format, used);
  // If strnlen reaches used, the format has no terminator inside the data.
  if (formatLength == used) {
    line.malformed = true;
    return line;
  }
  // The arguments start just after the format's NUL and end with the used bytes.
  ArgReader args{block + kHead + formatLength + 1, block + kHead + used};

  std::string& out = line.text;
  uint32_t conversions = 0;
  char rendered[kLineMax + 1];
  for (const char* f = format; *f != '\0';) {
    // The packer takes a conversion whole or not at all: one whose arguments would
    // pass the limit, and all after it, are shown as written.
    if (*f == '%' && conversions < kMaxConversions && conversions + ArgumentsOf(f + 1) > kMaxConversions)
      conversions = kMaxConversions;
    // Plain characters, and every '%' once the limit is reached, are copied as they are.
    if (*f != '%' || conversions >= kMaxConversions) {
      out.push_back(*f++);
      if (out.size() >= kLineMax) break;
      continue;
    }
    const char* start = f++;
    // Flags, width and precision; each '*' takes a packed 32-bit integer (a negative
    // width is a '-' flag, a negative precision none).
    ConversionForm form;
    bool inPrecision = false;
    // The form's length starts at 1 for the '%'; each '*' adds 11, room for a signed 32-bit
    // number; past 40 the block is malformed.
    size_t formLength = 1;
    while (*f != '\0' && *f != '%' && *f != ',' && !std::isalpha(static_cast<unsigned char>(*f))) {
      int64_t& number = inPrecision ? form.precision : form.width;
      if (*f == '*') {
        const uint8_t* v;
        ++conversions;
        if (!args.Take(4, &v)) break;
        // The value is sign-extended: 0xFFFFFFF6 becomes -10, which adds a '-' flag and sets width
        // 10.
        const int64_t given = static_cast<int32_t>(U32(v));
        if (inPrecision) {
          number = given < 0 ? -1 : given;
        } else {
          if (given < 0) form.flags.push_back('-');
          number = given < 0 ? -given : given;
        }
        formLength += 11;
      } else if (*f == '.') {
        inPrecision = true;
        form.precision = 0;
        ++formLength;
      } else if (*f >= '0' && *f <= '9' && (inPrecision || *f != '0' || form.width >= 0)) {
        number = (number < 0 ? 0 : number) * 10 + (*f - '0');
        // The clamp stops a long run of digits from overflowing.
        if (number > int64_t(kLineMax)) number = int64_t(kLineMax);
        ++formLength;
      } else if (std::strchr("-+ #0", *f) != nullptr) {
        form.flags.push_back(*f);
        ++formLength;
      }
      ++f;
    }
    // A '*' whose argument was missing leaves the loop above early; it is reported here.
    if (args.failed || formLength > 40) {
      line.malformed = true;
      break;
    }
    // The room is taken before the value is printed: with 1000 characters in the line, width 100
    // becomes 24.
    const std::string formText = form.Text(kLineMax > out.size() ? kLineMax - out.size() : 0);
    bool wide = false;
    // A single 'l' is dropped; "ll" matters only for X, i, u and x.
    if (*f == 'l') {
      ++f;
      if (*f == 'l') {
        wide = true;
        ++f;
      }
    }
    const char c = *f;
    // A format that ends inside a conversion drops that conversion's text.
    if (c == '\0') break;
    ++f;
    const uint8_t* v = nullptr;
    // Emptied so that a conversion whose argument read fails appends nothing.
    rendered[0] = '\0';
    switch (c) {
      case '%':
        // "%%" uses no argument and skips the count below.
        Append(&out, "%");
        continue;
      case 'c': case 'd': case 'o':
        if (!args.Take(4, &v)) break;
        // 32-bit values are printed as 32-bit values, whatever the caller's 'l'.
        std::snprintf(rendered, sizeof(rendered), (formText + c).c_str(), static_cast<int32_t>(U32(v)));
        break;
      case 'X': case 'i': case 'u': case 'x':
        if (wide) {
          if (!args.Take(8, &v)) break;
          std::snprintf(rendered, sizeof(rendered), (formText + "ll" + c).c_str(),
                        static_cast<unsigned long long>(U64(v)));
        } else {
          if (!args.Take(4, &v)) break;
          // 'i' is printed as 'd'; the unsigned letters get the raw 32-bit value.
          if (c == 'i')
            std::snprintf(rendered, sizeof(rendered), (formText + 'd').c_str(), static_cast<int32_t>(U32(v)));
          else
            std::snprintf(rendered, sizeof(rendered), (formText + c).c_str(), U32(v));
        }
        break;
      case 'e': case 'E': case 'f': case 'g': case 'G': {
        if (!args.Take(8, &v)) break;
        // An 8-byte little-endian double.
        std::snprintf(rendered, sizeof(rendered), (formText + c).c_str(), le::Get<double>(v));
        break;
      }
      case 'p': case 'P':
        if (!args.Take(8, &v)) break;
        // Pointers ignore flags, width and precision and always show 16 hex digits.
        std::snprintf(rendered, sizeof(rendered), c == 'p' ? "0x%016llx" : "0x%016llX",
                      static_cast<unsigned long long>(U64(v)));
        break;
      case 'q': case 'Q': {
        const uint8_t* size;
        // A size byte that must be 8, then 8 bytes printed as a signed 64-bit value.
        if (!args.Take(1, &size) || size[0] != 8 || !args.Take(8, &v)) {
          args.failed = true;
          break;
        }
        std::snprintf(rendered, sizeof(rendered), (formText + "lld").c_str(), static_cast<long long>(U64(v)));
        break;
      }
      case 's': case 'a': {
        // The string lies inline in the arguments with its NUL; a string that runs to their end
        // without one fails the block.
        const char* s = reinterpret_cast<const char*>(args.p);
        size_t room = static_cast<size_t>(args.end - args.p);
        size_t n = strnlen(s, room);
        if (n == room) {
          args.failed = true;
          break;
        }
        const uint8_t* skip;
        // Cannot fail, since n + 1 is at most the room left.
        args.Take(static_cast<uint32_t>(n + 1), &skip);
        std::snprintf(rendered, sizeof(rendered), (formText + 's').c_str(), s);
        break;
      }
      default:
        // Not a served conversion: shown as written.
        out.append(start, static_cast<size_t>(f - start));
        continue;
    }
    // Together with the stars counted above, this matches what ArgumentsOf predicted for the
    // conversion.
    ++conversions;
    if (args.failed) {
      line.malformed = true;
      break;
    }
    Append(&out, rendered);
    if (out.size() >= kLineMax) break;
  }
  return line;
}

bool CPort100Logger::ReceiveNotification(const uint8_t* data, uint32_t dataLength) {
  // The data starts with a u32 length, followed by the block.
  if (data == nullptr || dataLength < 4) return false;
  uint32_t length = U32(data);
  // Widened so that a length near 2^32 cannot wrap past the check.
  if (uint64_t(length) + 4 > dataLength) return false;
  LnkLogLine line = Render(data + 4, length);
  // The echo is copied under the lock and called after it is released, so the callback can call
  // Lines or SetEcho without deadlocking on the non-recursive mutex.
  std::function<void(const LnkLogLine&)> echo;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_keep) m_lines.push_back(line);
    echo = m_echo;
  }
  if (echo) echo(line);
  // Malformed lines are still kept and echoed; only the result reports them.
  return !line.malformed;
}

std::vector<LnkLogLine> CPort100Logger::Lines() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_lines;
}

std::vector<LnkLogLine> CPort100Logger::TakeLines() {
  std::lock_guard<std::mutex> lock(m_mutex);
  std::vector<LnkLogLine> lines;
  // The swap hands over the stored lines and leaves m_lines empty.
  lines.swap(m_lines);
  return lines;
}

void CPort100Logger::Clear() {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_lines.clear();
}

void CPort100Logger::SetEcho(std::function<void(const LnkLogLine&)> echo) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_echo = std::move(echo);
}

void CPort100Logger::SetKeep(bool on) {
  std::lock_guard<std::mutex> lock(m_mutex);
  m_keep = on;
  // Swapping with an empty vector also frees the capacity, which clear would keep.
  if (!on) std::vector<LnkLogLine>().swap(m_lines);
}

}  // namespace mxrt
