// Polled timer against the system time, and bounds-checked pointers into
// process-image areas. Neither allocates.
#pragma once
#include <cstdint>

#include "os/mx_result.h"

struct Timeout {
  uint8_t expired = 0;
  int64_t startTime = 0;
  int64_t lastReading = 0;
  int64_t period = 0;  // 100-ns units

  // A period of 0 starts expired.
  void Start(uint32_t milliseconds);
  // Expired once more than the period has passed since Start (strictly greater);
  // latches until the next Start and then no longer reads the clock.
  bool IsExpired();
};

constexpr uint32_t kAreaClamp = 1;  // GetAreaPointer flag: shorten the length to the area

// *length 0 asks for the size from offset to the end (then no pointer may be asked
// for). Otherwise checks [offset, offset + *length) against the area and gives
// base + offset; with kAreaClamp the length is shortened to the area instead of
// failing with MX_E_SIZE.
MxResult GetAreaPointer(uint8_t* base, uint32_t size, uint32_t offset, uint32_t* length,
                        uint8_t** pointer, uint32_t flags);
