// The routing port on the router's fast path: the channel and its forwarders, whole
// commands carried to a resolved route (and, queued, only to the port they were sent
// to), short or cut deliveries refused, flagged
// commands kept on the router's route for the installed handler, and devices that
// talk to each other through their channels.
#include <gtest/gtest.h>

#include "messaging_fixture.h"
#include "module/messaging/hop_port.h"
#include "tests/support/result_print.h"

using namespace msgtest;

namespace {

class FastPort : public CHopPortR0 {
 public:
  explicit FastPort(const char* name) : CHopPortR0(0, name, 4, 1) {}
  std::vector<std::vector<uint8_t>> received;
  void OnHopCommand(uint8_t* block) override {
    received.emplace_back(block, block + HopCmd_Size(block));
    FreeCmd(block);
  }
};

struct CountingHandler final : IMxHopCmdHandler {
  uint32_t AddRef() override { return ++refs; }
  MxResult QueryInterface(const MxGuid&, void** out) override {
    *out = nullptr;
    return MX_E_NOINTERFACE;
  }
  uint32_t Release() override { return --refs; }
  uint32_t HandleCommand(uint8_t* block) override {
    ++handled;
    port->FreeCmd(block);
    return 0;
  }
  CHopPortR0* port = nullptr;
  int refs = 0;
  int handled = 0;
};

class FastPathTest : public MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    router.SetFastPathOffered(true);
  }
  // A request with 4 data bytes from one port to another.
  static std::vector<uint8_t> Request(const CHopPortR0& from, const CHopPortR0& to, uint16_t flags) {
    std::vector<uint8_t> b(36, 0);
    HopCmd_Init(b.data(), to.GetAddress(), from.GetAddress(), 2, flags, 4, 0, 0x77);
    return b;
  }
  CountingHandler handler;  // outlives the ports
  FastPort a{"a"};
  FastPort b{"b"};
};

TEST_F(FastPathTest, EveryForwarderReachesTheChannelOnlyWhileItIsOpen) {
  uint32_t handle = 0;
  uint16_t portNo = 0;
  uint8_t* block = nullptr;
  uint32_t maxLength = 0;
  HopAddr local{};
  uint64_t route = 0, sent = 0, refused = 0;
  const uint8_t header[32] = {};
  // Each forwarder once; all answer 0x98110718 without a channel.
  auto forwarders = [&]() {
    std::vector<MxResult> r;
    r.push_back(a.FastPathHandle(&handle));
    r.push_back(a.FastPathPort(&portNo));
    r.push_back(a.FastPathAlloc(40, &block));
    r.push_back(a.FastPathFree(block));
    r.push_back(a.FastPathResolve(b.GetAddress(), &route));
    r.push_back(a.FastPathSend(route, header, 0));  // refused by the receiving port, not by the forwarder
    r.push_back(a.FastPathReleaseRoute(route));
    r.push_back(a.FastPathMaxLength(&maxLength));
    r.push_back(a.FastPathLocalAddress(&local));
    r.push_back(a.FastPathCounters(&sent, &refused));
    return r;
  };
  for (MxResult r : forwarders()) EXPECT_EQ(r, MxModuleError(LnkErr::NotInitialised));

  ASSERT_EQ(b.OpenFastPath(&server, -1, false), MX_OK);
  ASSERT_EQ(a.OpenFastPath(&server, -1, false), MX_OK);
  EXPECT_TRUE(router.HasFastChannel(a.GetPort()));
  // The record of a fast-path port: first word 10, second word with bits 0, 1 and 6.
  const std::string record = router.PortRecord(a.GetPort());
  EXPECT_EQ(dztest::ToHex(reinterpret_cast<const uint8_t*>(record.data()) + 8, 8), "0a 00 00 00 43 00 00 00");

  const std::vector<MxResult> open = forwarders();
  ASSERT_EQ(open.size(), 10u);
  for (size_t i = 0; i < open.size(); ++i) {
    if (i == 5) EXPECT_EQ(open[i], MX_E_SIZE) << "a 0-byte delivery";
    else EXPECT_EQ(open[i], MX_OK) << "forwarder " << i;
  }
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(portNo, a.GetPort());
  EXPECT_TRUE(HopAddr_Equal(local, a.GetAddress()));
  EXPECT_EQ(maxLength, mxrt::CRouter::kFastMaxLength);
  EXPECT_EQ(refused, 1u);
  EXPECT_EQ(b.received.size(), 0u);

  // Targets the channel cannot reach: the logger port, another net, a closed port.
  const struct { HopAddr target; } unreachable[] = {
      {Addr(kLocalNet, 100)}, {Addr((const uint8_t[6]){10, 0, 0, 1, 1, 1}, b.GetPort())}, {Addr(kLocalNet, 4711)}};
  for (const auto& u : unreachable) EXPECT_EQ(a.FastPathResolve(u.target, &route), MX_E_NOT_FOUND);

  a.CloseFastPath();
  EXPECT_FALSE(a.IsOpen());
  EXPECT_FALSE(router.HasFastChannel(a.GetPort()));
  for (MxResult r : forwarders()) EXPECT_EQ(r, MxModuleError(LnkErr::NotInitialised));
  b.CloseFastPath();
}

TEST_F(FastPathTest, WholeCommandsTravelTheChannelAndShortOrCutOnesAreRefused) {
  ASSERT_EQ(a.OpenFastPath(&server, -1, false), MX_OK);
  ASSERT_EQ(b.OpenFastPath(&server, -1, false), MX_OK);
  const std::vector<uint8_t> request = Request(a, b, 0x0004);
  ASSERT_EQ(a.SendCmd(Block(request)), HopSent::HandedOn);
  ASSERT_EQ(b.received.size(), 1u);
  EXPECT_EQ(b.received[0], request);
  EXPECT_EQ(router.FastDeliveredCount(), 1u);
  EXPECT_EQ(router.DeliveredCount(), 0u) << "the router's route was not taken";

  uint64_t route = 0;
  ASSERT_EQ(a.FastPathResolve(b.GetAddress(), &route), MX_OK);
  // length given to the channel | result at the port (a header announcing 4 data bytes)
  const struct { uint32_t length; MxResult result; } deliveries[] = {
      {0, MX_E_SIZE}, {20, MX_E_SIZE}, {31, MX_E_SIZE}, {32, MX_E_SIZE}, {35, MX_E_SIZE}, {36, MX_OK}, {60, MX_OK}};
  std::vector<uint8_t> big = request;
  big.resize(60, 0xEE);
  size_t expected = 1;
  for (const auto& d : deliveries) {
    EXPECT_EQ(a.FastPathSend(route, big.data(), d.length), d.result) << d.length;
    if (d.result == MX_OK) ++expected;
    EXPECT_EQ(b.received.size(), expected) << d.length;
  }
  EXPECT_EQ(router.FastRefusedCount(), 5u);

  // A route to a port that closed and opened again under the same number is stale: the
  // command takes the router's route, which answers "port not found" to the sender.
  const uint16_t bPort = b.GetPort();
  b.CloseFastPath();
  ASSERT_EQ(b.OpenFastPath(&server, bPort, false), MX_OK);
  EXPECT_EQ(a.FastPathSend(route, request.data(), 36), MX_E_NOT_FOUND);
  b.CloseFastPath();
  a.received.clear();
  ASSERT_EQ(a.SendCmd(Block(request)), HopSent::HandedOn);
  ASSERT_EQ(a.received.size(), 1u);
  EXPECT_TRUE(HopCmd_IsResponse(a.received[0].data()));
  EXPECT_EQ(HopCmd_Error(a.received[0].data()), mxrt::CRouter::kErrPortNotFound);
  a.CloseFastPath();
}

// A command queued on the router for a port that then closes and opens again under the
// same number is refused at delivery, never handed to the port opened after it was
// sent; the sender is answered "port not found", as on the router's route.
TEST_F(FastPathTest, AQueuedCommandNeverReachesAPortOpenedAfterItWasSent) {
  ASSERT_EQ(a.OpenFastPath(&server, -1, false), MX_OK);
  ASSERT_EQ(b.OpenFastPath(&server, -1, false), MX_OK);
  const std::vector<uint8_t> request = Request(a, b, 0x0004);
  uint64_t route = 0;
  ASSERT_EQ(a.FastPathResolve(b.GetAddress(), &route), MX_OK);
  router.SetQueued(true);
  const uint16_t bPort = b.GetPort();
  ASSERT_EQ(a.FastPathSend(route, request.data(), 36), MX_OK);  // queued for b as it is now
  ASSERT_EQ(a.FastPathSend(route, request.data(), 36), MX_OK);
  b.CloseFastPath();
  FastPort stranger{"stranger"};
  ASSERT_EQ(stranger.OpenFastPath(&server, bPort, false), MX_OK);
  const uint64_t refusedBefore = router.FastRefusedCount();
  router.PumpAll();
  EXPECT_EQ(stranger.received.size(), 0u);
  EXPECT_EQ(b.received.size(), 0u);
  EXPECT_EQ(router.FastRefusedCount(), refusedBefore + 2);
  ASSERT_EQ(a.received.size(), 2u);
  for (const auto& answer : a.received) {
    EXPECT_TRUE(HopCmd_IsResponse(answer.data()));
    EXPECT_EQ(HopCmd_Error(answer.data()), mxrt::CRouter::kErrPortNotFound);
  }
  // The port as it is now is reached by a route resolved now, queued or not.
  ASSERT_EQ(a.FastPathResolve(stranger.GetAddress(), &route), MX_OK);
  ASSERT_EQ(a.FastPathSend(route, request.data(), 36), MX_OK);
  router.PumpAll();
  EXPECT_EQ(stranger.received.size(), 1u);
  router.SetQueued(false);
  stranger.CloseFastPath();
  a.CloseFastPath();
}

TEST_F(FastPathTest, FlaggedCommandsReachTheHandlerTheRuntimeInstalled) {
  ASSERT_EQ(a.OpenFastPath(&server, -1, false), MX_OK);
  ASSERT_EQ(b.OpenFastPath(&server, -1, false), MX_OK);
  handler.port = &b;
  ASSERT_EQ(router.InstallCmdHandler(b.GetPort(), &handler), MX_OK);
  EXPECT_EQ(handler.refs, 1);
  ASSERT_EQ(a.SendCmd(Block(Request(a, b, 0x0404))), HopSent::HandedOn);
  EXPECT_EQ(handler.handled, 1);
  EXPECT_EQ(b.received.size(), 0u);
  EXPECT_EQ(router.FastDeliveredCount(), 0u) << "flagged commands keep the router's route";
  // Removed again: the port answers the flagged command with 11.
  ASSERT_EQ(router.InstallCmdHandler(b.GetPort(), nullptr), MX_OK);
  EXPECT_EQ(handler.refs, 0);
  wire.clear();
  ASSERT_EQ(a.SendCmd(Block(Request(a, b, 0x0404))), HopSent::HandedOn);
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_TRUE(HopCmd_IsResponse(wire[1].data()));
  EXPECT_EQ(HopCmd_Error(wire[1].data()), 11u);
  EXPECT_EQ(router.InstallCmdHandler(4711, &handler), MX_E_NOT_FOUND);
  a.CloseFastPath();
  b.CloseFastPath();
}

TEST_F(FastPathTest, DevicesTalkThroughTheirChannels) {
  RecordingDevice d1, d2;
  Open(d1);
  Open(d2);
  ASSERT_TRUE(router.HasFastChannel(d1.Port().GetPort()));
  ASSERT_TRUE(router.HasFastChannel(d2.Port().GetPort()));
  ASSERT_EQ(d1.LnkReadStateReq(d2.OwnRoutingAddress(), 5), MX_OK);
  ASSERT_EQ(d1.events.size(), 1u);
  EXPECT_EQ(d1.events[0].what, "stateCon");
  EXPECT_EQ(d1.events[0].result, 0u);
  EXPECT_EQ(router.FastDeliveredCount(), 2u) << "request and answer";
  EXPECT_EQ(router.DeliveredCount(), 0u);

  // A delivery shorter than a header never reaches the device's indications.
  ASSERT_EQ(a.OpenFastPath(&server, -1, false), MX_OK);
  uint64_t route = 0;
  ASSERT_EQ(a.FastPathResolve(d2.OwnRoutingAddress(), &route), MX_OK);
  std::vector<uint8_t> request(32, 0);
  HopCmd_Init(request.data(), d2.OwnRoutingAddress(), a.GetAddress(), 4, 0x0004, 0, 0, 9);
  EXPECT_EQ(a.FastPathSend(route, request.data(), 31), MX_E_SIZE);
  EXPECT_EQ(a.received.size(), 0u);
  // Logged the first time, then only at every power of two with the count.
  EXPECT_EQ(a.FastPathSend(route, request.data(), 8), MX_E_SIZE);
  EXPECT_EQ(a.FastPathSend(route, request.data(), 31), MX_E_SIZE);
  router.PumpAll();
  const auto lines = router.Logger().Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "Fast-path delivery of 31 bytes refused: a command needs 32 (1 refused)");
  EXPECT_EQ(lines[1].text, "Fast-path delivery of 8 bytes refused: a command needs 32 (2 refused)");
  EXPECT_EQ(a.FastPathSend(route, request.data(), 32), MX_OK);
  ASSERT_EQ(a.received.size(), 1u) << "the whole request is answered";
  EXPECT_TRUE(HopCmd_IsResponse(a.received[0].data()));
  a.CloseFastPath();
  d1.MessagingClose();
  d2.MessagingClose();
  EXPECT_FALSE(router.HasFastChannel(d1.OwnRoutingAddress().port));
}

TEST_F(FastPathTest, WithoutTheRuntimesFastPathDevicesKeepTheRoutersRoute) {
  router.SetFastPathOffered(false);
  RecordingDevice d1, d2;
  Open(d1);
  Open(d2);
  EXPECT_FALSE(router.HasFastChannel(d1.Port().GetPort()));
  const std::string record = router.PortRecord(d1.Port().GetPort());
  EXPECT_EQ(dztest::ToHex(reinterpret_cast<const uint8_t*>(record.data()) + 8, 4), "04 00 00 00")
      << "the ordinary registration";
  ASSERT_EQ(d1.LnkReadStateReq(d2.OwnRoutingAddress(), 5), MX_OK);
  ASSERT_EQ(d1.events.size(), 1u);
  EXPECT_EQ(router.DeliveredCount(), 2u);
  EXPECT_EQ(router.FastDeliveredCount(), 0u);
  d1.MessagingClose();
  d2.MessagingClose();
}

}  // namespace
