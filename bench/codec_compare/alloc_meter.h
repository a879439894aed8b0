// Counts the process's heap traffic: every malloc family call of the program and
// its libraries (both codecs) goes through the replacements in alloc_meter.cpp,
// which forward to glibc's own allocator unchanged.
#pragma once
#include <cstddef>
#include <cstdint>

struct AllocSnapshot {
  uint64_t allocations;  // calls that returned a block
  int64_t liveBytes;     // usable bytes of the blocks alive now
};

AllocSnapshot AllocMeterNow();
