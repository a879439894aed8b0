// The runtime's time interface {00000066-0000-0000-E000-000000000064}: the time that
// a client level stands for. A device holds it while any client level is set (index
// group 0xF088) and stamps the device notifications of a client with a level by it.
#pragma once
#include <cstdint>

#include "runtime/mx_interfaces.h"

namespace MxIids {
constexpr MxGuid TimeLevels = MxIid(0x00000066);
}  // namespace MxIids

struct IMxTimeLevels : IMxBase {
  // The time (100-ns ticks since 1601) that `level` (1..3) gives for the system time
  // `now`. Called in the cyclic sampling pass: no blocking, no allocation.
  virtual int64_t LevelTime(uint32_t level, int64_t now) = 0;
};
