/*
 * Timeout compares the elapsed system time with its period in 100-ns units; GetAreaPointer checks
 * a window of an area before handing out a pointer into it.
 */
#include "module/base/timeout.h"

#include "os/mx_os.h"

void Timeout::Start(uint32_t milliseconds) {
  // Milliseconds become 100-ns units: 5 ms gives 50000.
  period = static_cast<int64_t>(milliseconds) * 10000;
  OsQuerySystemTime(&startTime);
  expired = milliseconds == 0 ? 1 : 0;
}

bool Timeout::IsExpired() {
  if (expired != 0) return true;
  OsQuerySystemTime(&lastReading);
  int64_t elapsed;
  // A clock jump so large that the difference does not fit counts by its sign.
  if (__builtin_sub_overflow(lastReading, startTime, &elapsed)) elapsed = lastReading > startTime ? INT64_MAX : INT64_MIN;
  if (elapsed > period) expired = 1;
  return expired != 0;
}

MxResult GetAreaPointer(uint8_t* base, uint32_t size, uint32_t offset, uint32_t* length, uint8_t** pointer,
        uint32_t flags) {
  if (length == nullptr) return MX_E_POINTER;
  if (*length == 0) {
    if (pointer != nullptr || offset > size) return MX_E_INVALID_PARAM;
    *length = size - offset;
    return MX_OK;
  }
  if (pointer == nullptr || base == nullptr) return MX_E_POINTER;
  if (offset >= size) return MX_E_DATA_INVALID;
  // Clamping happens before the size check: with size 100, offset 90 and length 20, the length
  // becomes 10 at base + 90; without kAreaClamp the call fails with MX_E_SIZE.
  if (static_cast<uint64_t>(offset) + *length > size && (flags & kAreaClamp) != 0) *length = size - offset;
  if (static_cast<uint64_t>(offset) + *length > size) return MX_E_SIZE;
  *pointer = base + offset;
  return MX_OK;
}
