// The module's identity.
#pragma once
#include <cstdint>

// The name SetName uses to look up the loaded module.
constexpr const char* kModuleFileName = "DoDeZodEd.mxd";
constexpr const char* kModuleClassPrefix = "DoDeZodEd!";
// Major, minor, build and revision, in the order SetVersion takes them.
constexpr uint32_t kModuleVersion[4] = {1, 8, 126, 0};
constexpr uint32_t kMxFrameworkVersion = 0xB0103;
