#include "module/messaging/lnk_log.h"

#include <cctype>
#include <cstring>

#include "module/messaging/hop_addr.h"

MxResult CLnkLogSink::SendLog(uint8_t*) { return MxModuleError(LnkErr::NotSupported); }

const char* CLnkLogSink::GetDeviceName() { return "Unknown Device"; }

namespace {

enum class ArgKind { Int32, Double, Bits64, Quad, String };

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
};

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
  for (const char* f = format; *f != '\0' && count < kLnkLogMaxConversions; ++f) {
    if (*f != '%') continue;
    ++f;
    while (*f != '\0' && *f != '%' && *f != ',' && !std::isalpha(static_cast<unsigned char>(*f))) {
      if (*f == '*') {
        kinds[count++] = ArgKind::Int32;
        if (count == kLnkLogMaxConversions) break;
      }
      ++f;
    }
    if (count == kLnkLogMaxConversions || *f == '\0') break;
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

  for (uint32_t i = 0; i < count; ++i) {
    bool ok = false;
    switch (kinds[i]) {
      case ArgKind::Int32: {
        uint8_t v[4];
        HopPutU32(v, static_cast<uint32_t>(va_arg(args, int)));
        ok = p.Put(v, 4, "%d");
        break;
      }
      case ArgKind::Double: {
        double d = va_arg(args, double);
        uint64_t bits;
        std::memcpy(&bits, &d, 8);
        uint8_t v[8];
        HopPutU64(v, bits);
        ok = p.Put(v, 8, "%f");
        break;
      }
      case ArgKind::Bits64: {
        uint8_t v[8];
        HopPutU64(v, static_cast<uint64_t>(va_arg(args, unsigned long long)));
        ok = p.Put(v, 8, "%p");
        break;
      }
      case ArgKind::Quad: {
        uint8_t v[9];
        v[0] = 8;
        HopPutU64(v + 1, static_cast<uint64_t>(va_arg(args, unsigned long long)));
        ok = p.Put(v, 9, "%q");
        break;
      }
      case ArgKind::String: {
        const char* s = va_arg(args, const char*);
        if (s == nullptr) break;
        size_t n = strnlen(s, kLnkLogBlockSize);
        ok = n < kLnkLogBlockSize && p.Put(s, static_cast<uint32_t>(n + 1), "%s");
        break;
      }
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
  auto continuation = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
  constexpr size_t kTail = kLnkLogSourceNameMax / 2;
  size_t head = kLnkLogSourceNameMax - kTail - 1;
  while (head > 0 && continuation(name[head])) --head;
  size_t tail = n - kTail;
  while (tail < n && continuation(name[tail])) ++tail;
  std::memcpy(out, name, head);
  out[head] = '~';
  std::memcpy(out + head + 1, name + tail, n - tail);
  out[head + 1 + n - tail] = 0;
}
