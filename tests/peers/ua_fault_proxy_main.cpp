// The UA TCP fault proxy of the tests as a program, for runs by hand (the host with a
// project against a test server that answers late):
//
//   ua_fault_proxy --upstream <server port> [--listen <port>] [--delay <ms>] [--cut-every <n>]
//
// --cut-every n closes the connection at every n-th MSG of the client (which does not
// reach the server), so that the client reconnects again and again.
// Prints "LISTENING <port>" once it accepts connections and every 10 s the number of
// connections the client opened; ends on SIGTERM, SIGINT or when its stdin closes.
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "ua_fault_proxy.h"

namespace {
volatile sig_atomic_t g_stop = 0;
void Stop(int) { g_stop = 1; }
}  // namespace

int main(int argc, char** argv) {
  static const char kUsage[] =
      "usage: ua_fault_proxy --upstream <port> [--listen <port>] [--delay <ms>] [--cut-every <n>]\n";
  unsigned long upstream = 0, listen = 0, delay = 0, cutEvery = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    unsigned long* target = std::strcmp(argv[i], "--upstream") == 0    ? &upstream
                            : std::strcmp(argv[i], "--listen") == 0    ? &listen
                            : std::strcmp(argv[i], "--delay") == 0     ? &delay
                            : std::strcmp(argv[i], "--cut-every") == 0 ? &cutEvery
                                                                       : nullptr;
    char* end = nullptr;
    if (target == nullptr || (*target = std::strtoul(argv[i + 1], &end, 10), *end != 0)) {
      std::fprintf(stderr, "%s", kUsage);
      return 2;
    }
  }
  if (upstream == 0 || upstream > 65535 || listen > 65535 || delay > 3600000 || cutEvery > 1000000) {
    std::fprintf(stderr, "%s", kUsage);
    return 2;
  }
  signal(SIGTERM, Stop);
  signal(SIGINT, Stop);
  dztest::UaFaultProxy proxy;
  if (!proxy.Start(uint16_t(upstream), uint16_t(listen))) {
    std::fprintf(stderr, "cannot listen on port %lu\n", listen);
    return 1;
  }
  if (delay != 0) proxy.SetFault(dztest::UaFaultProxy::Fault::Delay, uint32_t(delay));
  if (cutEvery != 0) {
    // The proxy calls a copy of the hook on its thread: the count lives outside it.
    auto seen = std::make_shared<unsigned long>(0);
    proxy.SetClientHook([cutEvery, seen](const std::string& message) {
      return message.compare(0, 3, "MSG") == 0 && ++*seen % cutEvery == 0;
    });
  }
  std::printf("LISTENING %u\n", unsigned(proxy.Port()));
  std::fflush(stdout);
  for (int ticks = 0; !g_stop; ++ticks) {
    pollfd in{0, POLLIN, 0};
    if (::poll(&in, 1, 100) > 0) {
      char c;
      if (::read(0, &c, 1) <= 0) break;
    }
    if (ticks % 100 == 99) {
      std::printf("connections %u, open %u, cut %u\n", proxy.Connections(), proxy.OpenConnections(), proxy.Cuts());
      std::fflush(stdout);
    }
  }
  proxy.Stop();
  return 0;
}
