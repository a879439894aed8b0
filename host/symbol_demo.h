// The host's look at the symbol service of a device: installs a symbol table on the
// device's routing port and reads and writes a symbol by name, all through the router.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace mxrt {
class CRouter;
}

struct SymbolDemoSetup {
  bool enabled = false;
  uint16_t port = 0;                // the device's routing port
  std::vector<uint8_t> download;    // a download block of index group 0xF01C
  std::string readName;             // read by name
  std::string writeName;            // written by name (through its handle), then read back
  int32_t writeValue = 0;
  // The written symbol counts the starts of the project instead: it is persistent, its
  // value comes back from the boot folder and the demo writes it plus one.
  bool countStarts = false;
};

// Runs the demo and prints what it got; the number of failed steps. afterInstall runs
// once the table is installed (the runtime restores the device's symbol state then).
int RunSymbolDemo(mxrt::CRouter& router, const SymbolDemoSetup& setup, const std::function<void()>& afterInstall = {});
