// Fuzz target: device-notification requests and sampling passes against an installed
// sample table, as clients would send them through the router. Each step of the input:
//   op (u8), then by op mod 6:
//   0 add: group selector (u8), index offset (u32), 32 attribute bytes
//   1 delete: notification handle (u32)
//   2 pass: time step (u32), context (u8)
//   3 delivery confirmation: result (u32)
//   4 client summary 0xF091 / accept test 0xF090: read length (u16)
//   5 sum-up add 0xF085: record count (u8) and that many 40-byte records
// Offsets below 64 name the handle of symbol (offset mod count).
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lnk_table_builder.h"
#include "module/messaging/lnk_watch_server_module.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/object_server.h"
#include "runtime/router.h"

namespace {
constexpr uint32_t kMemory = 256;
int64_t g_now = 1000000;
int64_t Clock(void*) { return g_now; }

class Device : public CLnkWatchServerModule {
 public:
  uint8_t memory[kMemory] = {};
  uint8_t* ResolveAreaPointer(uint32_t group, uint32_t offset, uint32_t size, uint32_t*) override {
    if (group != 0x4020) return nullptr;
    if (uint64_t(offset) + size > kMemory) return nullptr;
    return memory + offset;
  }
};

class Client : public CLnkWatchServerModule {};

struct World {
  mxrt::CRouter router;
  mxrt::CObjectServer server;
  Device device;
  Client client;
  Client other;
  std::vector<uint8_t> table;
  World() {
    MxOsControl::SetClock(&Clock, nullptr);
    MxIgnore(server.RegisterObject(kMxRouterOid, static_cast<IMxRouter*>(&router)),
             "fuzzing: every result is an outcome to explore");
    MxIgnore(client.MessagingOpen(&server), "fuzzing: every result is an outcome to explore");
    MxIgnore(other.MessagingOpen(&server), "fuzzing: every result is an outcome to explore");
    MxIgnore(device.MessagingOpen(&server), "fuzzing: every result is an outcome to explore");
    dztest::LnkTableBuilder t;
    t.Struct("ST", 8).Member("x", "DINT", 0, 4).Member("y", "INT", 4, 2);
    t.Symbol("M.a", "DINT", 0x4020, 0, 4);
    t.Symbol("M.s", "ST", 0x4020, 8, 8);
    t.Symbol("M.big", "DINT", 0x4020, 16, 200);
    t.Symbol("M.none", "DINT", 0x7000, 0, 4);
    table = t.Download2(0, 16);
  }
};

uint32_t U32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  static World* w = new World();
  g_now = 1000000;
  // The fixed table and contexts must be there, or the input explores nothing.
  if (w->device.InstallDownload(0xF01C, w->table.data(), static_cast<uint32_t>(w->table.size())) != LnkErr::None) std::abort();
  if (w->device.InitNotificationContexts(100000, 3) != LnkErr::None) std::abort();
  CLnkSymbolData* table = w->device.AcquireSymbolData();
  const HopAddr to = w->device.OwnRoutingAddress();
  size_t at = 0;
  while (at < size) {
    const uint8_t raw = data[at++];
    const uint8_t op = raw % 6;
    Client& from = (raw & 0x80) != 0 ? w->other : w->client;
    if (op == 0 && at + 37 <= size) {
      const uint32_t group = (data[at] & 1) != 0 ? 0xF005 : 0xF000u + data[at];
      uint32_t offset = U32(data + at + 1);
      if (offset < 64 && table != nullptr && table->SymbolCount() != 0)
        offset = table->SymbolAt(offset % table->SymbolCount())->handle;
      MxIgnore(from.LnkAddDeviceNotificationReq(to, 1, group, offset, data + at + 5),
               "fuzzing: every result is an outcome to explore");
      at += 37;
    } else if (op == 1 && at + 4 <= size) {
      MxIgnore(from.LnkDelDeviceNotificationReq(to, 1, U32(data + at)),
               "fuzzing: every result is an outcome to explore");
      at += 4;
    } else if (op == 2 && at + 5 <= size) {
      g_now += U32(data + at) % 100000000;
      w->device.SampleContext(data[at + 4] % 5, g_now);
      at += 5;
    } else if (op == 3 && at + 4 <= size) {
      w->device.LnkDeviceNotificationCon(w->client.OwnRoutingAddress(), 0, U32(data + at));
      at += 4;
    } else if (op == 4 && at + 2 <= size) {
      uint16_t length;
      std::memcpy(&length, data + at, 2);
      MxIgnore(w->client.LnkReadReq(to, 1, 0xF091, 0, length), "fuzzing: every result is an outcome to explore");
      uint8_t addr[8];
      HopAddr_Store(w->client.OwnRoutingAddress(), addr);
      MxIgnore(w->client.LnkReadWriteReq(to, 1, 0xF090, 0, length, length % 9, addr),
               "fuzzing: every result is an outcome to explore");
      at += 2;
    } else if (op == 5 && at + 1 <= size) {
      const uint32_t n = data[at++] % 8;
      const uint32_t bytes = n * 40 <= size - at ? n * 40 : static_cast<uint32_t>(size - at);
      MxIgnore(w->client.LnkReadWriteReq(to, 1, 0xF085, n, n * 8, bytes, data + at),
               "fuzzing: every result is an outcome to explore");
      at += bytes;
    } else {
      break;
    }
    w->router.PumpAll();
  }
  if (table != nullptr) table->Release();
  w->router.PumpAll();
  MxIgnore(w->device.DropAllClients(), "any outcome of the input is fine here");
  w->router.PumpAll();
  return 0;
}
