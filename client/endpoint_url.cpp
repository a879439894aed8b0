// Endpoint URLs: the own client's checks and the form log lines show.
#include "client/endpoint_url.h"

#include <strings.h>

#include <cstring>

#include "module/base/mx_format.h"

namespace {

constexpr ptrdiff_t kMaxHostLength = 255;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Four decimal parts of 0..255 with dots between them.
bool IsIpv4(const char* s, uint32_t n) {
  uint32_t parts = 0;
  uint32_t i = 0;
  while (i < n) {
    uint32_t value = 0;
    uint32_t digits = 0;
    for (; i < n && IsDigit(s[i]) && digits < 4; ++i, ++digits) value = value * 10 + uint32_t(s[i] - '0');
    if (digits == 0 || digits > 3 || value > 255) return false;
    ++parts;
    if (i == n) break;
    if (s[i] != '.' || ++i == n) return false;
  }
  return parts == 4;
}

// Eight groups of one to four hex digits with colons between them, a run of groups
// left out as "::" once at most, the last two groups also as an IPv4 address.
bool IsIpv6(const char* s, uint32_t n) {
  uint32_t groups = 0;
  bool gap = false;
  uint32_t i = 0;
  if (n >= 2 && s[0] == ':' && s[1] == ':') {
    gap = true;
    i = 2;
  }
  while (i < n) {
    const uint32_t start = i;
    while (i < n && IsHexDigit(s[i])) ++i;
    if (i < n && s[i] == '.') {
      if (!IsIpv4(s + start, n - start)) return false;
      groups += 2;
      break;
    }
    if (i == start || i - start > 4) return false;
    ++groups;
    if (i == n) break;
    if (s[i] != ':' || ++i == n) return false;
    if (s[i] == ':') {
      if (gap) return false;
      gap = true;
      ++i;
    }
  }
  return gap ? groups <= 7 : groups == 8;
}

bool IsHostNameByte(char c) {
  return IsDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.' || c == '_';
}

const char* Find(const char* from, const char* end, const char* what) {
  const size_t n = std::strlen(what);
  for (const char* p = from; p + n <= end; ++p)
    if (std::memcmp(p, what, n) == 0) return p;
  return nullptr;
}

// Where a URL's user part begins (after "//", or at the start without one) and the
// last '@' that ends it; null when the URL has none. The user part stands before the
// first '/' after "//": an '@' in the path is part of the path.
const char* UserPartEnd(const char* url, const char* end, const char** from) {
  const char* slashes = Find(url, end, "//");
  *from = slashes != nullptr ? slashes + 2 : url;
  const char* lastAt = nullptr;
  for (const char* p = *from; p < end && *p != '/'; ++p)
    if (*p == '@') lastAt = p;
  return lastAt;
}

bool IsUtf8Continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Ends a URL cut to fit its line.
constexpr char kCutMark[] = "[cut]";

}  // namespace

bool EndpointUrlFault(const char* url, uint32_t n, char* why, uint32_t whySize) {
  auto fault = [&](const char* text) {
    MxSnprintf(why, whySize, "%s", text);
    return true;
  };
  if (n == 0) return fault("empty");
  const char* end = url + n;
  const char* sep = Find(url, end, "://");
  // First: a URL that carries a password is refused before anything else is said of it.
  const char* userFrom = nullptr;
  if (UserPartEnd(url, end, &userFrom) != nullptr)
    return fault("a user name and password belong in the user name and password parameters (0x3130010, "
                 "0x3130011), not in the URL");
  if (sep == nullptr) return fault("not opc.tcp://host:port");
  if (sep - url != 7 || strncasecmp(url, "opc.tcp", 7) != 0) return fault("the scheme is not opc.tcp");
  const char* host = sep + 3;
  const char* at = host;
  if (at < end && *at == '[') {
    while (at < end && *at != ']' && *at != '/') ++at;
    if (at == end || *at != ']') return fault("the IPv6 address has no closing ']'");
    if (at == host + 1) return fault("no host");
    if (!IsIpv6(host + 1, uint32_t(at - host - 1))) return fault("the host in brackets is no IPv6 address");
    ++at;
  } else {
    while (at < end && *at != ':' && *at != '/') {
      if (!IsHostNameByte(*at)) {
        const auto c = static_cast<unsigned char>(*at);
        if (c >= 0x20 && c < 0x7F) MxSnprintf(why, whySize, "the host name holds '%c', which no host name holds", *at);
        else MxSnprintf(why, whySize, "the host name holds the byte 0x%02X, which no host name holds", c);
        return true;
      }
      ++at;
    }
    if (at == host) return fault("no host");
    // What the TCP object takes (a name of the DNS has at most 253).
    if (at - host > kMaxHostLength) return fault("the host is longer than 255 characters");
  }
  if (at == end || *at != ':') return fault("no port");
  uint32_t digits = 0;
  uint32_t port = 0;
  for (++at; at < end && *at != '/'; ++at, ++digits) {
    if (!IsDigit(*at)) return fault("the port is not a number");
    if (digits < 6) port = port * 10 + uint32_t(*at - '0');
  }
  if (digits == 0) return fault("no port");
  if (digits > 5 || port > 65535) return fault("port above 65535");
  if (port == 0) return fault("port 0");
  return false;
}

void EndpointUrlForLog(const char* url, uint32_t n, char* out, uint32_t size) {
  if (size == 0) return;
  out[0] = 0;
  if (url == nullptr) return;
  const char* end = url + n;
  const char* from = nullptr;
  const char* lastAt = UserPartEnd(url, end, &from);
  uint32_t k = 0;
  bool cut = false;
  auto put = [&](char c) {
    if (k + 1 < size) out[k++] = c;
    else cut = true;
  };
  for (const char* p = url; p < end && !cut; ++p) {
    if (lastAt != nullptr && p == from) {
      for (const char* mask = "***"; *mask != 0; ++mask) put(*mask);
      p = lastAt;
    }
    const auto c = static_cast<unsigned char>(*p);
    put(c < 0x20 || c == 0x7F ? '?' : char(c));
  }
  if (cut && size > sizeof kCutMark) {
    // A URL too long for its line keeps its first whole characters and says it was cut.
    k = size - sizeof kCutMark;
    while (k > 0 && IsUtf8Continuation(out[k])) --k;
    std::memcpy(out + k, kCutMark, sizeof kCutMark - 1);
    k += sizeof kCutMark - 1;
  }
  out[k] = 0;
}
