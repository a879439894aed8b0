// Tests that need a tool from outside the module: an open62541 test peer, node and
// node-opcua, a mosquitto broker or client, python3, the OPC UA schema folder.
// On a developer's machine that lacks one the test is skipped with the reason; with
// DZ_REQUIRE_PEERS=1 in the environment (CI sets it) the same place is a failure, so a
// run that checked nothing cannot pass. Skips for reasons of the test's own (a case that
// does not apply) stay GTEST_SKIP and are named in the README.
//
//   if (access(peer.c_str(), X_OK) != 0) DZ_SKIP_MISSING_TOOL() << "open62541 test peers not built";
#pragma once
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace dztest {

inline bool ToolsRequired() {
  const char* v = std::getenv("DZ_REQUIRE_PEERS");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

inline ::testing::TestPartResult::Type MissingToolOutcome() {
  return ToolsRequired() ? ::testing::TestPartResult::kFatalFailure : ::testing::TestPartResult::kSkip;
}

inline const char* MissingToolNote() {
  return ToolsRequired() ? "a test tool is missing and DZ_REQUIRE_PEERS=1 requires it" : "";
}

// For a test that checks less without the tool and goes on: true when it is there;
// when not, a failure under DZ_REQUIRE_PEERS=1.
inline bool ToolPresent(bool present, const char* what) {
  if (!present && ToolsRequired()) ADD_FAILURE() << what << ": missing and DZ_REQUIRE_PEERS=1 requires it";
  return present;
}

}  // namespace dztest

// Used like GTEST_SKIP() (also in SetUp): skips, or under DZ_REQUIRE_PEERS=1 fails,
// with the streamed reason.
#define DZ_SKIP_MISSING_TOOL() return GTEST_MESSAGE_(::dztest::MissingToolNote(), ::dztest::MissingToolOutcome())
