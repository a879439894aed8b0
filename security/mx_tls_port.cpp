#include "security/mx_tls_port.h"

#include <mbedtls/entropy.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha512.h>
#include <psa/crypto.h>

#include <atomic>
#include <cstdarg>
#include <cstring>

#include "module/base/mx_format.h"
#include "module/factory/module_runtime.h"
#include "os/mx_os.h"

extern "C" {

int64_t MxTlsPlatformTime(int64_t* t) {
  int64_t ticks = 0;
  OsQuerySystemTime(&ticks);
  const int64_t seconds = (ticks - kTicks1601To1970) / kTicksPerSecond;  // rounds toward zero
  if (t != nullptr) *t = seconds;
  return seconds;
}

int MxTlsPlatformSnprintf(char* buffer, size_t size, const char* format, ...) {
  if (buffer == nullptr || size == 0 || format == nullptr) return -1;
  va_list args;
  va_start(args, format);
  const int n = MxVsnprintf(buffer, size, format, args);
  va_end(args);
  // A cut text is reported as a failure, always zero-terminated within size.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    buffer[size - 1] = 0;
    return -1;
  }
  return n;
}

void* MxTlsPlatformCalloc(size_t count, size_t size) {
  size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total)) return nullptr;
  void* p = MxMemAllocate(total, nullptr, 0);
  if (p != nullptr) std::memset(p, 0, total);
  return p;
}

void MxTlsPlatformFree(void* block) { MxMemFree(block); }

int mbedtls_hardware_poll(void* context, unsigned char* output, size_t length, size_t* produced) {
  return OsGetRandomData(context, output, length, produced) ? 0 : -1;
}

}  // extern "C"

int MxTlsEntropyGather(void* context, unsigned char* output, size_t length) {
  if (output == nullptr || length > 64) return MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
  unsigned char pool[64];
  size_t collected = 0;
  // Poll until the strong threshold is met; a source that fails or gives nothing
  // three times in a row fails the request.
  for (int idle = 0; collected < sizeof pool && idle < 3;) {
    size_t got = 0;
    if (mbedtls_hardware_poll(context, pool + collected, sizeof pool - collected, &got) != 0) {
      mbedtls_platform_zeroize(pool, sizeof pool);
      return MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
    }
    if (got > sizeof pool - collected) got = sizeof pool - collected;
    collected += got;
    idle = got == 0 ? idle + 1 : 0;
  }
  if (collected < kMxTlsEntropyThreshold) {
    mbedtls_platform_zeroize(pool, sizeof pool);
    return MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
  }
  unsigned char digest[64];
  int rc = mbedtls_sha512(pool, collected, digest, 0);
  if (rc == 0) std::memcpy(output, digest, length);
  mbedtls_platform_zeroize(pool, sizeof pool);
  mbedtls_platform_zeroize(digest, sizeof digest);
  return rc == 0 ? 0 : MBEDTLS_ERR_ENTROPY_SOURCE_FAILED;
}

namespace {
std::atomic<bool> g_psaDone{false};
// The PSA core keeps allocated state in the crypto library; it is given back when the
// module goes, so that nothing stays behind an unload.
void FreePsa() {
  if (!g_psaDone.exchange(false)) return;
  mbedtls_psa_crypto_free();
}
}  // namespace

int MxTlsEnsurePsa() {
  // psa_crypto_init is idempotent; the flag keeps later calls to one branch.
  if (g_psaDone) return 0;
  if (psa_crypto_init() != PSA_SUCCESS) return -1;
  if (!g_psaDone.exchange(true)) MxRegisterTerminator(FreePsa);
  return 0;
}
