// Fuzz target: one device-messaging command routed to a device object, as a peer
// on the router would send it, including the sum-up index groups that the device
// answers through its own indications. Input: command id (1 + byte % 9), state
// flags (low byte; 0x04 marks a device-messaging command, 0x01 a response),
// invoke id (4 bytes), then the command data. Every block must be freed once the
// router is quiet, and every runtime allocation once the device has closed.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "module/messaging/lnk_watch_server_module.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/object_server.h"
#include "runtime/router.h"

namespace {

// Serves group 0x2000 for reads, writes, read-writes and notifications (values
// offset, offset + 1, ...), refuses 0x2001, leaves 0x2002 unanswered, and reads
// symbol values of group 0x4020 for the watch server's sum-up reads.
class ServingDevice : public CLnkWatchServerModule {
 public:
  void LnkReadInd(const HopAddr& s, uint32_t id, uint32_t g, uint32_t o, uint32_t n) override {
    if (g == 0x2002) return;
    if (g != 0x2000) return CLnkWatchServerModule::LnkReadInd(s, id, g, o, n);
    uint8_t v[8];
    for (uint32_t i = 0; i < 8; ++i) v[i] = static_cast<uint8_t>(o + i);
    MxIgnore(LnkReadRes(s, id, 0, n < 8 ? n : 8, v), "fuzzing: every result is an outcome to explore");
  }
  void LnkWriteInd(const HopAddr& s, uint32_t id, uint32_t g, uint32_t o, uint32_t n, const uint8_t* d) override {
    if (g == 0x2002) return;
    if (g != 0x2000) return CLnkWatchServerModule::LnkWriteInd(s, id, g, o, n, d);
    MxIgnore(LnkWriteRes(s, id, 0), "fuzzing: every result is an outcome to explore");
  }
  void LnkReadWriteInd(const HopAddr& s, uint32_t id, uint32_t g, uint32_t o, uint32_t r, uint32_t w,
                       const uint8_t* d) override {
    if (g != 0x2000) return CLnkWatchServerModule::LnkReadWriteInd(s, id, g, o, r, w, d);
    MxIgnore(LnkReadWriteRes(s, id, 0, w < r ? w : r, d), "fuzzing: every result is an outcome to explore");
  }
  void LnkAddDeviceNotificationInd(const HopAddr& s, uint32_t id, uint32_t g, uint32_t o, const uint8_t* a) override {
    if (g != 0x2000) return CLnkWatchServerModule::LnkAddDeviceNotificationInd(s, id, g, o, a);
    MxIgnore(LnkAddDeviceNotificationRes(s, id, 0, 0x100 + o), "fuzzing: every result is an outcome to explore");
  }
  MxResult ReadSymbolValue(uint32_t group, uint32_t offset, uint32_t* length, uint8_t* destination) override {
    if (group != 0x4020) return CLnkWatchServerModule::ReadSymbolValue(group, offset, length, destination);
    for (uint32_t i = 0; i < *length; ++i) destination[i] = static_cast<uint8_t>(offset + i);
    return MX_OK;
  }
};

struct Bench {
  mxrt::CRouter router;
  mxrt::CObjectServer server;
  ServingDevice device;
  CLnkWatchServerModule peer;
  bool ok = false;
  Bench() {
    ok = server.RegisterObject(kMxRouterOid, static_cast<IMxRouter*>(&router)) == MX_OK &&
         device.MessagingOpen(&server) == MX_OK && peer.MessagingOpen(&server) == MX_OK;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6 || size > (1u << 16)) return 0;
  // A fresh device per input: requests may leave state behind on purpose (an installed
  // symbol table, notification clients), which must all be given back when it closes.
  const int64_t live = MxOsControl::LiveBlocks();
  {
    Bench bench;
    if (bench.ok) {
      const uint32_t length = static_cast<uint32_t>(size - 6);
      uint8_t* block = bench.router.AllocCmd(kHopHeaderSize + length);
      if (block != nullptr) {
        uint32_t invokeId = 0;
        std::memcpy(&invokeId, data + 2, 4);
        HopCmd_Init(block, bench.device.OwnRoutingAddress(), bench.peer.OwnRoutingAddress(),
                    static_cast<uint16_t>(1 + data[0] % 9), data[1], length, 0, invokeId);
        if (length != 0) std::memcpy(block + kHopHeaderSize, data + 6, length);
        MxIgnore(bench.router.Route(block), "fuzzing: every result is an outcome to explore");
        bench.router.PumpAll();
        if (bench.router.LiveBlocks() != 0) std::abort();
      }
    }
    bench.device.MessagingClose();
    bench.peer.MessagingClose();
  }
  if (MxOsControl::LiveBlocks() != live) std::abort();
  return 0;
}
