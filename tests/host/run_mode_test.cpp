// The default project at its tasks' cycle times (--run), as for a peer started by hand:
// the host prints what a stepped run prints (the client device's view, the own
// clients' image, the symbols, the PubSub counters) and the secured multicast group
// publishes its counter, which the group's own subscriber receives; Ctrl-C ends the run
// with everything walked down.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "host_run.h"

namespace {

namespace fs = std::filesystem;

// The secured group's subscriber has received a counter the publisher counted up.
const std::regex kSecuredReceived("published counter [1-9][0-9]*, subscriber Secure_SecureRG received [1-9][0-9]*");

bool ShowsEverything(const std::string& out) {
  return out.find("(own client): polled status") != std::string::npos &&
         std::regex_search(out, std::regex("cycle [0-9]+: status 0x0401")) && std::regex_search(out, kSecuredReceived);
}

TEST(HostRunMode, PrintsAndPublishesAsASteppedRunDoesUntilCtrlC) {
  const fs::path dir = fs::path(DZ_BINARY_DIR) / "host_run_mode";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path project = hosttest::DefaultProjectIn(dir);
  const hosttest::HostRun r = hosttest::RunHostUntil(project, dir / "run.out", ShowsEverything, std::chrono::seconds(60));
  EXPECT_FALSE(r.hung);
  EXPECT_EQ(r.signal, 0) << r.output;
  EXPECT_FALSE(r.SanitizerReport()) << r.output;
  EXPECT_TRUE(ShowsEverything(r.output)) << r.output;
  for (const char* line : {"pubsub: configuration applied", "symbols: Demo.Status read by name: ",
                           "notifications: Demo.Status watched", "cycles run", "shutting down",
                           "runtime allocator: 0 blocks live after unload"})
    EXPECT_NE(r.output.find(line), std::string::npos) << line << "\n" << r.output;
  EXPECT_EQ(r.exitCode, 0) << r.output;
}

}  // namespace
