// Platform functions of the cryptographic library: time, bounded formatting and
// heap over the runtime, and the runtime's random source as the only entropy.
//
// The library as installed has no platform hooks compiled in (no memory, time or
// snprintf alternatives, no hardware-entropy slot), so the hooks cannot be installed
// into it; the provider uses the entropy source directly, and the others keep the
// runtime's contract for a build of the library that takes them.
#pragma once
#include <cstddef>
#include <cstdint>

extern "C" {
// Kept because the runtime's interface names them; nothing in the module calls them.
// Seconds since 1970 from the system time; stored through t when not null.
int64_t MxTlsPlatformTime(int64_t* t);
int MxTlsPlatformSnprintf(char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
void* MxTlsPlatformCalloc(size_t count, size_t size);
void MxTlsPlatformFree(void* block);
// The runtime's random source: 0 on success, -1 on failure.
int mbedtls_hardware_poll(void* context, unsigned char* output, size_t length, size_t* produced);
}

// Entropy callback for CTR_DRBG seeding (the f_entropy of mbedtls_ctr_drbg_seed):
// its only source is mbedtls_hardware_poll, a strong source with a threshold of 32
// bytes, conditioned through SHA-512. Requests above 64 bytes fail.
int MxTlsEntropyGather(void* context, unsigned char* output, size_t length);
constexpr size_t kMxTlsEntropyThreshold = 32;

// Initialises the library's PSA core once per process; 0 on success.
int MxTlsEnsurePsa();
