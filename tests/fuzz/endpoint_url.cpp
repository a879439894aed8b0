// Fuzz target: an endpoint URL as a project gives it to the own client (parameter
// 0x3130002). The check either names a fault or leaves a URL that splits into a host
// and a port of 1..65535; the host of an accepted URL holds only bytes of a host name
// or an IPv6 address; the form for the log never shows what stands between "//" and
// the last '@' before the path, nor a control byte.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "client/endpoint_url.h"
#include "module/base/mx_alloc.h"
#include "module/base/mx_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  const char* url = reinterpret_cast<const char*>(data);
  const auto n = static_cast<uint32_t>(size);
  char why[160];
  if (!EndpointUrlFault(url, n, why, sizeof why)) {
    char* host = nullptr;
    char* scheme = nullptr;
    uint16_t port = 0;
    if (MxFailed(SplitUrl(url, n, &host, &scheme, &port)) || port == 0) std::abort();
    for (const char* c = host; *c != 0; ++c)
      if (std::strchr("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._:", *c) == nullptr) std::abort();
    ModuleMemFree(host);
    ModuleMemFree(scheme);
  }
  char shown[64];
  EndpointUrlForLog(url, n, shown, sizeof shown);
  const void* slashes = memmem(url, size, "//", 2);
  const char* from = slashes != nullptr ? static_cast<const char*>(slashes) + 2 : url;
  const void* lastAt = nullptr;
  for (const char* p = from; p < url + size && *p != '/'; ++p)
    if (*p == '@') lastAt = p;
  for (const char* c = shown; *c != 0; ++c)
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7F) std::abort();
  if (lastAt != nullptr) {
    // Right after the "//" the line shows the mask and then the last '@'.
    const size_t head = size_t(from - url);
    size_t shownLength = std::strlen(shown);
    // A cut text ends in its mark, which may stand where the mask did.
    if (shownLength >= 5 && std::strcmp(shown + shownLength - 5, "[cut]") == 0) shownLength -= 5;
    static const char kMasked[] = "***@";
    for (size_t i = 0; i < 4 && head + i < shownLength; ++i)
      if (shown[head + i] != kMasked[i]) std::abort();
  }
  return 0;
}
