// The fixtures against a real OPC UA server when that server does not come up: the test
// fails with the reason, and the test program goes on (no crash in the tear-down of a
// fixture whose set-up stopped early). Each case runs one test of this program in a
// child process whose PATH finds no node, so the node-opcua server cannot start.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::string OwnProgram() {
  char path[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  return n > 0 ? std::string(path, size_t(n)) : std::string();
}

TEST(ServerFixtures, APeerThatDoesNotStartFailsTheTestWithoutACrash) {
  const char* const tests[] = {
      "Servers/RtClientServer.ReadListsOfEveryBuiltInTypeAndOfArrays/NodeOpcua",
      "Servers/RtClientSupervision.WritesAnsweredWithinTheServiceTimeoutSucceed/NodeOpcua",
      "Servers/RtSessionServer.ConnectsAnonymouslyThroughEveryStep/NodeOpcua",
  };
  const std::string program = OwnProgram();
  ASSERT_FALSE(program.empty());
  const std::string log = std::string(DZ_BINARY_DIR) + "/server_fixture_start_" + std::to_string(getpid()) + ".log";
  for (const char* test : tests) {
    SCOPED_TRACE(test);
    const std::string cmd = "PATH=/nonexistent exec '" + program + "' --gtest_filter='" + test + "' >'" + log + "' 2>&1";
    const int status = std::system(cmd.c_str());
    std::ifstream in(log);
    std::stringstream out;
    out << in.rdbuf();
    ASSERT_TRUE(WIFEXITED(status)) << "ended by a signal:\n" << out.str();
    EXPECT_EQ(WEXITSTATUS(status), 1) << out.str();
    EXPECT_NE(out.str().find("test server did not start"), std::string::npos) << out.str();
    EXPECT_NE(out.str().find("1 test, listed below"), std::string::npos) << out.str();
  }
  std::remove(log.c_str());
}

}  // namespace
