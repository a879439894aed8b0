// Fuzz target: one fast-path delivery to a device, as the runtime's channel hands it
// over: the input is the whole block, header included, with the input's size as the
// delivered length, so that headers announcing more (or less) data than delivered
// reach the port. The target address is set to the device, the source to a peer on
// the fast path. Every block must be freed once the router is quiet, and every
// runtime allocation once the devices have closed.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "module/messaging/lnk_watch_server_module.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/object_server.h"
#include "runtime/router.h"

namespace {

struct Bench {
  mxrt::CRouter router;
  mxrt::CObjectServer server;
  CLnkWatchServerModule device;
  CLnkWatchServerModule peer;
  bool ok = false;
  Bench() {
    router.SetFastPathOffered(true);
    ok = server.RegisterObject(kMxRouterOid, static_cast<IMxRouter*>(&router)) == MX_OK &&
         device.MessagingOpen(&server) == MX_OK && peer.MessagingOpen(&server) == MX_OK &&
         router.HasFastChannel(device.Port().GetPort()) && router.HasFastChannel(peer.Port().GetPort());
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  const int64_t live = MxOsControl::LiveBlocks();
  {
    Bench bench;
    if (!bench.ok) std::abort();
    std::vector<uint8_t> block(data, data + size);
    if (size >= 16) {
      HopAddr_Store(bench.device.OwnRoutingAddress(), block.data());
      HopAddr_Store(bench.peer.OwnRoutingAddress(), block.data() + 8);
    }
    uint64_t route = 0;
    if (MxFailed(bench.peer.Port().FastPathResolve(bench.device.OwnRoutingAddress(), &route))) std::abort();
    MxIgnore(bench.peer.Port().FastPathSend(route, block.data(), static_cast<uint32_t>(size)),
             "fuzzing: every result is an outcome to explore");
    bench.router.PumpAll();
    if (bench.router.LiveBlocks() != 0) std::abort();
    bench.device.MessagingClose();
    bench.peer.MessagingClose();
  }
  if (MxOsControl::LiveBlocks() != live) std::abort();
  return 0;
}
