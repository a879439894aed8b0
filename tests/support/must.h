// A call of test or benchmark code that must work, where no test framework reports it
// (shared fixtures, fakes, benchmarks): a failure ends the program with the call, its
// place and its result, so the run cannot go on measuring or checking the wrong thing.
#pragma once
#include <cstdio>
#include <cstdlib>

#include "os/mx_result.h"

namespace dz_support {
inline void Must(MxResult result, const char* call, const char* file, int line) {
  if (MxSucceeded(result)) return;
  std::fprintf(stderr, "%s:%d: %s failed: 0x%08X\n", file, line, call, result.Word());
  std::abort();
}
}  // namespace dz_support

#define DZ_MUST(call) ::dz_support::Must((call), #call, __FILE__, __LINE__)
