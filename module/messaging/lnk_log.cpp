#include "module/messaging/lnk_log.h"

#include <bit>
#include <cctype>
#include <cstring>

#include "module/messaging/hop_addr.h"

MxResult CLnkLogSink::SendLog(uint8_t*) { return MxModuleError(LnkErr::NotSupported); }

const char* CLnkLogSink::GetDeviceName() { return "Unknown Device"; }

namespace {

// A byte inside a UTF-8 character: a text is never cut before one.
bool IsUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

enum class ArgKind { Int32, Double, Bits64, Quad, String };

// Ends a string argument that was cut to fit the block.
constexpr char kCutMark[] = "[cut]";
constexpr uint32_t kCutMarkLength = sizeof(kCutMark) - 1;

struct Packer {
  uint8_t* block;
  char* sig;
  uint32_t sigSize;
  uint32_t used = 0;
  uint32_t sigLen = 0;

  bool Room(uint32_t bytes) const { return uint64_t(kLnkLogHeadSize) + used + bytes <= kLnkLogDataEnd; }
  bool Mark(const char* marker) {
    if (sigLen + 2 >= sigSize) return false;
    sig[sigLen++] = marker[0];
    sig[sigLen++] = marker[1];
    sig[sigLen] = '\0';
    return true;
  }
  bool Put(const void* data, uint32_t bytes, const char* marker) {
    if (!Room(bytes) || !Mark(marker)) return false;
    std::memcpy(block + kLnkLogHeadSize + used, data, bytes);
    used += bytes;
    return true;
  }
  // A string of length characters with its NUL; one longer than cap (at least the
  // mark's length) keeps its first whole characters and ends in the whole kCutMark,
  // at most cap characters in all.
  bool PutString(const char* text, uint32_t length, uint32_t cap) {
    if (length <= cap) return Put(text, length + 1, "%s");
    if (cap < kCutMarkLength || !Room(cap + 1) || !Mark("%s")) return false;
    uint32_t kept = cap - kCutMarkLength;
    while (kept > 0 && IsUtf8Continuation(text[kept])) --kept;
    uint8_t* to = block + kLnkLogHeadSize + used;
    std::memcpy(to, text, kept);
    std::memcpy(to + kept, kCutMark, kCutMarkLength);
    to[kept + kCutMarkLength] = 0;
    used += kept + kCutMarkLength + 1;
    return true;
  }
};

struct ArgValue {
  uint64_t bits = 0;
  const char* text = nullptr;
  uint32_t length = 0;
};

// The longest a string argument may stay so that all of them fit room characters: the
// largest cap whose strings, each cut to at most cap, take no more than room (strings
// shorter than a fair share keep all of theirs). Without a string too long: no cut. A
// cut string keeps its whole mark, so cap is never below the mark's length: 0 when
// even that does not fit (the line is refused).
uint32_t StringCap(const ArgValue* values, const ArgKind* kinds, uint32_t count, uint32_t room) {
  auto needed = [&](uint32_t cap) {
    uint64_t sum = 0;
    for (uint32_t i = 0; i < count; ++i)
      if (kinds[i] == ArgKind::String) sum += values[i].length < cap ? values[i].length : cap;
    return sum;
  };
  uint32_t lo = kCutMarkLength, hi = kLnkLogBlockSize;
  if (needed(hi) <= room) return hi;
  if (needed(lo) > room) return 0;
  while (lo + 1 < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (needed(mid) <= room)
      lo = mid;
    else
      hi = mid;
  }
  return lo;
}

// The argument kinds of the format's conversions, at most kLnkLogMaxConversions
// arguments; 0x70B for a conversion the table does not serve. A conversion is taken
// whole or not at all: one whose '*' widths and value would pass the limit ends the
// scan before it, as the renderer ends its arguments there.
MxResult ScanConversions(const char* format, ArgKind* kinds, uint32_t* found) {
  uint32_t count = 0;
  for (const char* f = format; *f != '\0' && count < kLnkLogMaxConversions; ++f) {
    if (*f != '%') continue;
    ++f;
    uint32_t stars = 0;
    while (*f != '\0' && *f != '%' && *f != ',' && !std::isalpha(static_cast<unsigned char>(*f))) {
      if (*f == '*') ++stars;
      ++f;
    }
    if (*f == '\0') break;
    if (count + stars + (*f == '%' ? 0 : 1) > kLnkLogMaxConversions) break;
    for (uint32_t k = 0; k < stars; ++k) kinds[count++] = ArgKind::Int32;
    bool wide = false;
    if (*f == 'l') {
      ++f;
      if (*f == 'l') {
        wide = true;
        ++f;
      }
    }
    char c = *f;
    if (c == '%' && !wide) continue;
    switch (c) {
      case 'c': case 'd': case 'o':
        if (wide) return MX_E_INVALID_PARAM;
        kinds[count++] = ArgKind::Int32;
        break;
      case 'X': case 'i': case 'u': case 'x':
        kinds[count++] = wide ? ArgKind::Bits64 : ArgKind::Int32;
        break;
      case 'e': case 'E': case 'f': case 'g': case 'G':
        if (wide) return MX_E_INVALID_PARAM;
        kinds[count++] = ArgKind::Double;
        break;
      case 'p': case 'P':
        if (wide) return MX_E_INVALID_PARAM;
        kinds[count++] = ArgKind::Bits64;
        break;
      case 'q': case 'Q':
        if (wide) return MX_E_INVALID_PARAM;
        kinds[count++] = ArgKind::Quad;
        break;
      case 's': case 'a':
        if (wide) return MX_E_INVALID_PARAM;
        kinds[count++] = ArgKind::String;
        break;
      default:
        return MX_E_INVALID_PARAM;
    }
  }
  *found = count;
  return MX_OK;
}

}  // namespace

MxResult LnkLogFmtBuild(uint8_t* block, char* signature, uint32_t signatureSize, uint32_t type, const char* format,
        va_list args) {
  std::memset(block, 0, kLnkLogBlockSize);
  if (signatureSize != 0) signature[0] = '\0';
  HopPutU32(block + LnkLogBlk::Type, type & ~0x40u);
  if (format == nullptr) return MX_E_INVALID_PARAM;
  size_t formatLength = strnlen(format, kLnkLogFormatMax + 1);
  if (formatLength > kLnkLogFormatMax) return MX_E_INVALID_PARAM;

  Packer p{block, signature, signatureSize};
  if (!p.Put(format, static_cast<uint32_t>(formatLength + 1), "%s")) return MX_E_NO_MEMORY;

  // Record the conversions first: a format the table does not serve sends nothing.
  ArgKind kinds[kLnkLogMaxConversions];
  uint32_t count = 0;
  const MxResult scanned = ScanConversions(format, kinds, &count);
  if (MxFailed(scanned)) return scanned;

  // The arguments, read in order; the strings are measured (up to the block's size:
  // a longer one is cut anyway) before anything is packed.
  ArgValue values[kLnkLogMaxConversions];
  uint32_t fixedBytes = 0;
  uint32_t stringCount = 0;
  for (uint32_t i = 0; i < count; ++i) {
    ArgValue& v = values[i];
    switch (kinds[i]) {
      case ArgKind::Int32: v.bits = static_cast<uint32_t>(va_arg(args, int)); fixedBytes += 4; break;
      case ArgKind::Double: v.bits = std::bit_cast<uint64_t>(va_arg(args, double)); fixedBytes += 8; break;
      case ArgKind::Bits64: v.bits = static_cast<uint64_t>(va_arg(args, unsigned long long)); fixedBytes += 8; break;
      case ArgKind::Quad: v.bits = static_cast<uint64_t>(va_arg(args, unsigned long long)); fixedBytes += 9; break;
      case ArgKind::String:
        v.text = va_arg(args, const char*);
        if (v.text == nullptr) return MX_E_NO_MEMORY;
        v.length = static_cast<uint32_t>(strnlen(v.text, kLnkLogBlockSize));
        ++stringCount;
        break;
    }
  }
  // Strings that do not fit beside the rest are cut, each to a fair share of the room,
  // and marked: a long URL or reason shortens the line instead of losing it.
  const uint64_t taken = uint64_t(kLnkLogHeadSize) + p.used + fixedBytes + stringCount;
  if (taken > kLnkLogDataEnd) return MX_E_NO_MEMORY;
  const uint32_t cap = StringCap(values, kinds, count, kLnkLogDataEnd - static_cast<uint32_t>(taken));
  if (cap == 0) return MX_E_NO_MEMORY;

  for (uint32_t i = 0; i < count; ++i) {
    const ArgValue& v = values[i];
    bool ok = false;
    switch (kinds[i]) {
      case ArgKind::Int32: {
        uint8_t b[4];
        HopPutU32(b, static_cast<uint32_t>(v.bits));
        ok = p.Put(b, 4, "%d");
        break;
      }
      case ArgKind::Double:
      case ArgKind::Bits64: {
        uint8_t b[8];
        HopPutU64(b, v.bits);
        ok = p.Put(b, 8, kinds[i] == ArgKind::Double ? "%f" : "%p");
        break;
      }
      case ArgKind::Quad: {
        uint8_t b[9];
        b[0] = 8;
        HopPutU64(b + 1, v.bits);
        ok = p.Put(b, 9, "%q");
        break;
      }
      case ArgKind::String:
        ok = p.PutString(v.text, v.length, cap);
        break;
    }
    if (!ok) return MX_E_NO_MEMORY;
  }
  HopPutU32(block + LnkLogBlk::Used, p.used);
  return MX_OK;
}

MxResult LnkLogFmtV(CLnkLogSink* sink, uint32_t type, const char* format, va_list args) {
  if (sink == nullptr) return MX_E_INVALID_PARAM;
  uint8_t block[kLnkLogBlockSize];
  char signature[kLnkLogSignatureSize];
  MxResult r = LnkLogFmtBuild(block, signature, sizeof(signature), type, format, args);
  if (MxFailed(r)) return r;
  return sink->SendLog(block);
}

MxResult LnkLogFmt(CLnkLogSink* sink, uint32_t type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  MxResult r = LnkLogFmtV(sink, type, format, args);
  va_end(args);
  return r;
}

uint32_t LnkLogBlockLength(const uint8_t* block) {
  uint32_t used = HopGetU32(block + LnkLogBlk::Used);
  if (used > kLnkLogDataEnd - kLnkLogHeadSize) used = kLnkLogDataEnd - kLnkLogHeadSize;
  return kLnkLogHeadSize + used + 1;
}

void LnkLogSourceFromName(const char* name, char* out) {
  const size_t n = name != nullptr ? std::strlen(name) : 0;
  if (n <= kLnkLogSourceNameMax) {
    if (n != 0) std::memcpy(out, name, n);
    out[n] = 0;
    return;
  }
  constexpr size_t kTail = kLnkLogSourceNameMax / 2;
  size_t head = kLnkLogSourceNameMax - kTail - 1;
  while (head > 0 && IsUtf8Continuation(name[head])) --head;
  size_t tail = n - kTail;
  while (tail < n && IsUtf8Continuation(name[tail])) ++tail;
  std::memcpy(out, name, head);
  out[head] = '~';
  std::memcpy(out + head + 1, name + tail, n - tail);
  out[head + 1 + n - tail] = 0;
}
