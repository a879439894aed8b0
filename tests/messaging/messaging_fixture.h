// Two in-process devices on the stand-in router, with everything they receive
// recorded, and a tap on the router that keeps a copy of every routed command.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "module/messaging/lnk_host.h"
#include "module/messaging/lnk_watch_server_module.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/object_server.h"
#include "runtime/router.h"
#include "table.h"
#include "tests/support/result_print.h"

namespace msgtest {

// What a confirmation or indication delivered.
struct Event {
  // Tag naming the callback that produced the event, such as "readCon"; tests compare it as a
  // string.
  std::string what;
  HopAddr peer{};
  uint32_t invokeId = 0;
  uint32_t result = 0;
  uint32_t group = 0;
  uint32_t offset = 0;
  uint32_t length = 0;
  uint32_t handle = 0;
  uint16_t state1 = 0;
  uint16_t state2 = 0;
  std::vector<uint8_t> data;
};

// Fills only the four fields every confirmation carries; all other fields keep their zero
// defaults, so comparing a whole Event stays stable.
inline Event Ev(const char* what, const HopAddr& peer, uint32_t invokeId, uint32_t result) {
  Event e;
  e.what = what;
  e.peer = peer;
  e.invokeId = invokeId;
  e.result = result;
  return e;
}

// A device that records its confirmations (the indications keep their defaults).
class RecordingDevice : public CLnkWatchServerModule {
 public:
  // Confirmations in arrival order; tests clear it before a request they want to inspect alone.
  std::vector<Event> events;

  void LnkReadDeviceInfoCon(const HopAddr& s, uint32_t id, uint32_t result, uint32_t version,
                            const char* name) override {
    Event e = Ev("infoCon", s, id, result);
    // Event has no version field, so the version is kept in handle; the name is copied without its
    // terminating zero.
    e.handle = version;
    e.data.assign(name, name + std::strlen(name));
    events.push_back(e);
  }
  void LnkWriteControlCon(const HopAddr& s, uint32_t id, uint32_t result) override {
    events.push_back(Ev("controlCon", s, id, result));
  }
  void LnkReadStateCon(const HopAddr& s, uint32_t id, uint32_t result, uint16_t a, uint16_t b) override {
    Event e = Ev("stateCon", s, id, result);
    e.state1 = a;
    e.state2 = b;
    events.push_back(e);
  }
  void LnkWriteCon(const HopAddr& s, uint32_t id, uint32_t result) override {
    events.push_back(Ev("writeCon", s, id, result));
  }
  void LnkReadCon(const HopAddr& s, uint32_t id, uint32_t result, uint32_t length, const uint8_t* data) override {
    Event e = Ev("readCon", s, id, result);
    e.length = length;
    // With a null data pointer the bytes stay empty while length still holds the reported count.
    if (data != nullptr) e.data.assign(data, data + length);
    events.push_back(e);
  }
  void LnkReadWriteCon(const HopAddr& s, uint32_t id, uint32_t result, uint32_t length,
                       const uint8_t* data) override {
    Event e = Ev("readWriteCon", s, id, result);
    e.length = length;
    if (data != nullptr) e.data.assign(data, data + length);
    events.push_back(e);
  }
  void LnkAddDeviceNotificationCon(const HopAddr& s, uint32_t id, uint32_t result, uint32_t handle) override {
    Event e = Ev("addCon", s, id, result);
    e.handle = handle;
    events.push_back(e);
  }
  void LnkDelDeviceNotificationCon(const HopAddr& s, uint32_t id, uint32_t result) override {
    events.push_back(Ev("delCon", s, id, result));
  }
  void LnkDeviceNotificationCon(const HopAddr& s, uint32_t id, uint32_t result) override {
    events.push_back(Ev("notifyCon", s, id, result));
  }
  // Null when nothing was received; the pointer is invalidated by the next push_back.
  const Event* Last() const { return events.empty() ? nullptr : &events.back(); }
};

class MessagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Snapshot of live runtime blocks, so TearDown compares against the count at start rather than
    // against zero.
    m_liveAtStart = MxOsControl::LiveBlocks();
    // Devices and ports that open through this server look the router up under kMxRouterOid;
    // without it their open fails.
    ASSERT_EQ(server.RegisterObject(kMxRouterOid, static_cast<IMxRouter*>(&router)), MX_OK);
    // Each routed block is copied whole, header plus data, with its size taken from the header, so
    // wire[i] is the i-th routed command.
    router.SetTap([this](const uint8_t* block) {
      wire.emplace_back(block, block + HopCmd_Size(block));
    });
  }
  void TearDown() override {
    // The tap is removed first so teardown traffic is not recorded, then queued commands are
    // drained so they are freed before both leak counts are checked.
    router.SetTap(nullptr);
    router.PumpAll();
    EXPECT_EQ(router.LiveBlocks(), 0) << "command blocks leaked";
    EXPECT_EQ(MxOsControl::LiveBlocks(), m_liveAtStart) << "runtime memory leaked";
  }
  // Opens a device's port; the router hands out 30000, 30001, ... in order.
  void Open(CLnkWatchServerModule& device) { ASSERT_EQ(device.MessagingOpen(&server), MX_OK); }
  // A whole command block as routed, from its bytes (allocated by the router).
  uint8_t* Block(const std::vector<uint8_t>& bytes) {
    // Allocated by the router so its live-block count covers the block; tests hand it to Route or
    // ReplyWithError and never free it themselves.
    uint8_t* b = router.AllocCmd(static_cast<uint32_t>(bytes.size()));
    std::memcpy(b, bytes.data(), bytes.size());
    return b;
  }
  static HopAddr Addr(const uint8_t netId[6], uint16_t port) { return HopAddr_Make(netId, port); }

  // Declared before server, so it is destroyed after the server that holds a pointer to it.
  mxrt::CRouter router;
  mxrt::CObjectServer server;
  std::vector<std::vector<uint8_t>> wire;
  int64_t m_liveAtStart = 0;
};

// Net id the router uses unless a test calls SetLocalNetId; addresses such as Addr(kLocalNet,
// 30000) are built from it.
inline const uint8_t kLocalNet[6] = {127, 0, 0, 1, 1, 1};

}  // namespace msgtest
