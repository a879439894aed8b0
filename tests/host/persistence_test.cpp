// The default project run twice on one boot project folder: the persistent symbol that
// counts the starts comes back from the first run, and the device's retained state
// with it; a damaged file in the folder is refused with a line and the run goes on.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "host_run.h"
#include "tests/support/result_print.h"

namespace {

namespace fs = std::filesystem;

using hosttest::DefaultProjectIn;

TEST(HostPersistence, AValueSavedByOneRunComesBackInTheNext) {
  const fs::path dir = fs::path(DZ_BINARY_DIR) / "host_persistence";
  fs::remove_all(dir);
  fs::create_directories(dir);
  const fs::path project = DefaultProjectIn(dir);
  const char* restored = "persistent data of 'OpcUaClient' (0x03130100) restored";
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    if (run == 2) {
      // The retained file altered by one byte: refused with its line, the value stays.
      const fs::path retained = dir / "boot" / "Retained_0x03130100.mxr";
      std::fstream f(retained, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(5);
      f.put('\x7F');
    }
    const hosttest::HostRun r = hosttest::RunHost(project, dir / ("run" + std::to_string(run) + ".out"), "10");
    EXPECT_FALSE(r.hung);
    EXPECT_EQ(r.signal, 0) << r.output;
    EXPECT_FALSE(r.SanitizerReport()) << r.output;
    // Every object of the project takes every parameter the project writes.
    EXPECT_EQ(r.output.find("MxSetObjPara failed"), std::string::npos) << r.output;
    const std::string holds = "Demo.Spare (persistent) holds " + std::to_string(run) + " from the boot project folder";
    EXPECT_NE(r.output.find(holds), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("Demo.Spare written by name: " + std::to_string(run + 1)), std::string::npos);
    EXPECT_EQ(r.output.find(restored) != std::string::npos, run > 0);
    EXPECT_EQ(r.output.find("retained state of 'OpcUaClient' (0x03130100) restored") != std::string::npos, run == 1);
    if (run == 2) {
      EXPECT_NE(r.output.find("retained state of 'OpcUaClient' (0x03130100) not restored from "
                              "%MX_BOOTPRJPATH%/Retained_0x03130100.mxr: 0x98110706"),
                std::string::npos)
          << r.output;
    }
    EXPECT_NE(r.output.find("0 blocks live after unload"), std::string::npos);
  }
}

}  // namespace
