// A device object in the runtime stand-in: its port opens with INIT to PREOP, it
// answers device-messaging commands through the router, and it logs to port 100.
#include <gtest/gtest.h>

#include <cstring>

#include "module/messaging/hop_addr.h"
#include "module/messaging/lnk_log.h"
#include "module/object/mx_device_object.h"
#include "os/mx_os_control.h"
#include "runtime/runtime.h"
#include "tests/support/result_print.h"

namespace {

// Device under test: it answers reads of group 0x1234 itself and hands every other group to
// CLnkWatchServerModule::LnkReadInd, so other commands get the base class's answers.
class TestDevice final : public CMxDeviceObject {
 public:
  TestDevice() : CMxDeviceObject(MxClsid(0x0313FFFE)) {}
  // The logger records this name as the source of each line the device logs, which the log check
  // below expects.
  const char* LogSourceName() const override { return "TestDevice"; }
  // Counts only the reads this override answered, so the test can tell them from answers given by
  // the base class.
  int reads = 0;
  void LnkReadInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                  uint32_t length) override {
    if (group != 0x1234) return CLnkWatchServerModule::LnkReadInd(source, invokeId, group, offset, length);
    ++reads;
    uint8_t value[4] = {1, 2, 3, 4};
    // The answer's data is result 0, length 4, then the bytes 1..4: 12 bytes after the 32-byte
    // header, with the value starting at offset 40.
    EXPECT_EQ(LnkReadRes(source, invokeId, 0, 4, value), MX_OK);
  }
};

// A raw port of the test that sends command blocks and keeps the answers.
struct Peer {
  mxrt::CRouter* router = nullptr;
  uint16_t port = 0;
  std::vector<std::vector<uint8_t>> answers;
  // The record pairs this Peer as the context with the static Receive, so the Peer must stay where
  // it is while its port is open.
  HopReceiveRecord receive{this, &Peer::Receive};
  static void Receive(void* self, uint8_t* block) {
    auto* p = static_cast<Peer*>(self);
    uint32_t len = HopGetU32(block + 20);
    // Byte 20 of the header holds the data length, so the copy is the 32-byte header plus that
    // many bytes, taken before the block goes back to the router.
    p->answers.emplace_back(block, block + 32 + len);
    p->router->FreeCmd(block);
  }
  void Open(mxrt::CRouter* r) {
    router = r;
    uint8_t record[56];
    port = r->GetFreePort();
    HopPortRecord_InitEx(record, port, "peer", 4, &receive, 1 | 2, 1, 80);
    ASSERT_NE(r->OpenPort(record), 0u);
  }
  void Send(const HopAddr& target, uint16_t cmd, const std::vector<uint8_t>& data, uint32_t invokeId) {
    uint8_t* b = router->AllocCmd(static_cast<uint32_t>(32 + data.size()));
    std::memset(b, 0, 32);
    HopAddr_Store(target, b);
    uint8_t local[8];
    EXPECT_EQ(router->GetLocalAddress(local), MX_OK);
    // The source is the router's local address with the peer's own port, so answers come back to
    // Receive.
    HopAddr self = HopAddr_Load(local);
    self.port = port;
    HopAddr_Store(self, b + 8);
    HopPutU16(b + 16, cmd);
    HopPutU16(b + 18, 0x0004);
    HopPutU32(b + 20, static_cast<uint32_t>(data.size()));
    HopPutU32(b + 28, invokeId);
    if (!data.empty()) std::memcpy(b + 32, data.data(), data.size());
    EXPECT_EQ(router->Route(b), MX_OK);
  }
};

TEST(DeviceObjectTest, PortLivesFromPreopToInitAndAnswersThroughTheRouter) {
  // Taken before the runtime exists, so the final check shows that everything allocated inside the
  // scope was given back.
  int64_t live = MxOsControl::LiveBlocks();
  {
    mxrt::CRuntime rt;
    auto* dev = new (std::nothrow) TestDevice();
    // The test holds its own reference; Release expects 0 at the end, so the runtime must have
    // dropped every reference it took.
    dev->AddRef();
    EXPECT_EQ(dev->SetObjectId(0x3130500), MX_OK);
    EXPECT_FALSE(rt.Router().IsPortOpen(dev->OwnRoutingAddress().port));
    ASSERT_EQ(dev->SetObjState(kMxStatePreop, &rt.Server(), nullptr, 0), MX_OK);
    const uint16_t port = dev->OwnRoutingAddress().port;
    EXPECT_TRUE(rt.Router().IsPortOpen(port));

    Peer peer;
    peer.Open(&rt.Router());
    // read 0x1234: served by the device; read device info: the default answer.
    peer.Send(dev->OwnRoutingAddress(), 2, {0x34, 0x12, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0}, 77);
    peer.Send(dev->OwnRoutingAddress(), 1, {}, 78);
    // Delivers both requests and both answers before the answers are counted.
    rt.Router().PumpAll();
    ASSERT_EQ(peer.answers.size(), 2u);
    const auto& a = peer.answers[0];
    // The request's flags 0x0004 with the response bit 0x0001 give 0x0005.
    EXPECT_EQ(HopGetU16(a.data() + 18), 0x0005);
    EXPECT_EQ(HopGetU32(a.data() + 28), 77u);
    ASSERT_EQ(a.size(), 32u + 12u);
    EXPECT_EQ(HopGetU32(a.data() + 32), 0u);
    EXPECT_EQ(HopGetU32(a.data() + 36), 4u);
    EXPECT_EQ(a[40], 1);
    EXPECT_EQ(dev->reads, 1);
    const auto& info = peer.answers[1];
    ASSERT_GE(info.size(), 32u + 24u);
    EXPECT_EQ(HopGetU32(info.data() + 32), 0x701u);
    EXPECT_STREQ(reinterpret_cast<const char*>(info.data() + 40), "NO_NAME_DEVICE");

    // A protocol log message reaches the logger with the device's source name.
    EXPECT_EQ(LnkLogFmt(dev->GetLogSink(), 17, "value %d of %s", 42, "x"), MX_OK);
    rt.Router().PumpAll();
    auto lines = rt.Router().Logger().Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "value 42 of x");
    EXPECT_EQ(lines[0].source, "TestDevice");

    ASSERT_EQ(dev->SetObjState(kMxStateInit, &rt.Server(), nullptr, 0), MX_OK);
    EXPECT_FALSE(rt.Router().IsPortOpen(port));
    // With the port closed by INIT, a log message fails with this code instead of reaching the
    // logger.
    EXPECT_EQ(LnkLogFmt(dev->GetLogSink(), 17, "late").Word(), 0x98110712u);
    EXPECT_EQ(dev->Release(), 0u);
    EXPECT_EQ(rt.Router().ClosePort(peer.port), MX_OK);
  }
  EXPECT_EQ(MxOsControl::LiveBlocks(), live);
}

}  // namespace
