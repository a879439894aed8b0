// Index group 0xF088: the requester's level, the global level, the time, and the
// runtime interface held while any level is set.
#include <gtest/gtest.h>

#include <memory>

#include "os/mx_os_control.h"
#include "runtime/method_caller.h"
#include "symbol_fixture.h"
#include "tests/support/result_print.h"

namespace symtest {
namespace {

// Counts references, so the tests can see the device hold exactly one reference, or none.
struct CountedInterface : IMxBase {
  int refs = 0;
  uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }
  MxResult QueryInterface(const MxGuid&, void**) override { return MX_E_NOINTERFACE; }
  uint32_t Release() override { return static_cast<uint32_t>(--refs); }
};

class LevelDevice : public MemoryDevice {
 public:
  CountedInterface itf;
  bool offer = true;
  // Each successful call adds a reference; with offer cleared, a level write fails with 0x71A.
  IMxBase* QueryLevelInterface() override {
    if (!offer) return nullptr;
    itf.AddRef();
    return &itf;
  }
};

class ClientLevels : public msgtest::MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    Open(client);
    Open(other);
    Open(device);
  }
  void TearDown() override {
    client.MessagingClose();
    other.MessagingClose();
    device.MessagingClose();
    owned.reset();  // its client map's nodes go with it
    MessagingTest::TearDown();
  }
  msgtest::Event Req(msgtest::RecordingDevice& from, const char* command, uint32_t offset, uint32_t readLength,
                     uint32_t writeLength = 0) {
    from.events.clear();
    const uint8_t data[4] = {};
    // The four zero bytes go out only when writeLength is not 0.
    if (command[0] == 'R') {
      EXPECT_EQ(from.LnkReadReq(device.OwnRoutingAddress(), 1, LnkGroup::ClientLevel, offset, readLength), MX_OK);
    }
    if (command[0] == 'W') {
      EXPECT_EQ(from.LnkWriteReq(device.OwnRoutingAddress(), 1, LnkGroup::ClientLevel, offset, writeLength, data), MX_OK);
    }
    EXPECT_EQ(from.events.size(), 1u);
    return from.events.empty() ? msgtest::Event{} : from.events.back();
  }
  uint32_t Level(msgtest::RecordingDevice& from, uint32_t offset) {
    msgtest::Event e = Req(from, "R", offset, 4);
    // 0xFFFFFFFF marks a reply without 4 bytes, so a failed read cannot pass for level 0.
    return e.data.size() == 4 ? HopGetU32(e.data.data()) : 0xFFFFFFFF;
  }
  msgtest::RecordingDevice client, other;
  // device refers into owned, so TearDown can destroy it after the messaging is closed.
  std::unique_ptr<LevelDevice> owned = std::make_unique<LevelDevice>();
  LevelDevice& device = *owned;
};

TEST_F(ClientLevels, LevelsPerRequesterAndTheInterfaceHeldMeanwhile) {
  EXPECT_EQ(Level(client, 0x0000), 0u);
  // Writing 0x0002 sets the sender's level to 2; the other requester still reads 0, since levels
  // are kept per requester.
  EXPECT_EQ(Req(client, "W", 0x0002, 0).result, 0u);
  // The first level set takes the interface once.
  EXPECT_EQ(device.itf.refs, 1);
  EXPECT_EQ(Level(client, 0x0000), 2u);
  EXPECT_EQ(Level(other, 0x0000), 0u);
  EXPECT_EQ(Req(other, "W", 0x0003, 0).result, 0u);
  EXPECT_EQ(Req(client, "W", 0x0001, 0).result, 0u);  // replaces
  EXPECT_EQ(Level(client, 0x0000), 1u);
  // Neither a second requester nor a replaced level adds a reference.
  EXPECT_EQ(device.itf.refs, 1);
  // One entry for each requester.
  EXPECT_EQ(device.ClientMap().Count(), 2u);
  EXPECT_EQ(Req(client, "W", 0x0000, 0).result, 0u);
  EXPECT_EQ(Req(client, "W", 0x0000, 0).result, 0x70Cu);  // not in the map any more
  EXPECT_EQ(device.itf.refs, 1);
  EXPECT_EQ(Req(other, "W", 0x0000, 0).result, 0u);
  EXPECT_EQ(device.itf.refs, 0);  // map empty: released

  // 0x04xx sets the global level, which any requester reads, and it alone keeps the interface
  // held.
  EXPECT_EQ(Req(client, "W", 0x0402, 0).result, 0u);
  EXPECT_EQ(Level(other, 0x0400), 2u);
  EXPECT_EQ(device.itf.refs, 1);
  EXPECT_EQ(Req(client, "W", 0x0400, 0).result, 0u);
  EXPECT_EQ(device.itf.refs, 0);

  // Errors.
  EXPECT_EQ(Req(client, "W", 0x0004, 0).result, 0x703u);
  EXPECT_EQ(Req(client, "W", 0x0201, 0).result, 0x703u);
  EXPECT_EQ(Req(client, "W", 0x0001, 4, 4).result, 0x705u);
  EXPECT_EQ(Req(client, "R", 0x0000, 3).result, 0x705u);
  EXPECT_EQ(Req(client, "R", 0x0104, 4).result, 0x703u);
  EXPECT_EQ(Req(client, "R", 0x0204, 8).result, 0x703u);
  EXPECT_EQ(Req(client, "R", 0x0201, 7).result, 0x705u);
  msgtest::Event t = Req(client, "R", 0x0203, 8);
  EXPECT_EQ(t.result, 0u);
  EXPECT_EQ(t.data.size(), 8u);
  device.offer = false;
  // Without an interface the write fails and leaves no entry.
  EXPECT_EQ(Req(client, "W", 0x0001, 0).result, 0x71Au);
  EXPECT_EQ(device.ClientMap().Count(), 0u);
}

// The device takes the runtime's time interface of the levels from the object server
// it was opened through, and gives it back when no level is set any more.
TEST_F(ClientLevels, TheRuntimesTimeInterfaceIsHeldWhileALevelIsSet) {
  // A plain MemoryDevice overrides no QueryLevelInterface, so it takes the interface from the
  // server it was opened through.
  auto plain = std::make_unique<MemoryDevice>();
  Open(*plain);
  mxrt::CTimeLevels levels;
  auto req = [&](const char* command, uint32_t offset) {
    client.events.clear();
    if (command[0] == 'W') {
      EXPECT_EQ(client.LnkWriteReq(plain->OwnRoutingAddress(), 1, LnkGroup::ClientLevel, offset, 0, nullptr), MX_OK);
    }
    if (command[0] == 'R') {
      EXPECT_EQ(client.LnkReadReq(plain->OwnRoutingAddress(), 1, LnkGroup::ClientLevel, offset, 4), MX_OK);
    }
    return client.events.empty() ? 0xFFFFFFFFu : client.events.back().result;
  };
  EXPECT_EQ(req("W", 0x0002), 0x71Au);  // the runtime serves none yet
  server.SetServiceInterface(MxIids::TimeLevels, &levels);
  EXPECT_EQ(req("W", 0x0002), 0u);
  // One reference, however many levels are set.
  EXPECT_EQ(levels.Refs(), 1);
  EXPECT_EQ(req("W", 0x0403), 0u);
  EXPECT_EQ(levels.Refs(), 1);
  EXPECT_EQ(req("W", 0x0000), 0u);
  EXPECT_EQ(levels.Refs(), 1);  // the global level still holds it
  EXPECT_EQ(req("W", 0x0400), 0u);
  EXPECT_EQ(levels.Refs(), 0);
  levels.SetOffset(2, 10000000);
  // The level 2 offset is added to the time: 5000 becomes 10005000.
  EXPECT_EQ(levels.LevelTime(2, 5000), 10005000);
  EXPECT_EQ(levels.LevelTime(4, 5000), 5000);  // no such level: the system time
  // The interface is unregistered before the device is closed.
  server.SetServiceInterface(MxIids::TimeLevels, nullptr);
  plain->MessagingClose();
}

TEST(ClientMap, GrowsByFiveTimesItsNodes) {
  // A baseline, so the map's own blocks can be counted.
  const int64_t live = MxOsControl::LiveBlocks();
  {
    CLnkClientMap map;
    // The keys differ in both 32-bit halves: k = 1 gives 0x100000061.
    for (uint64_t k = 0; k < 30; ++k) ASSERT_TRUE(map.Set(k * 97 + (k << 32), static_cast<uint32_t>(k)));
    EXPECT_EQ(map.Count(), 30u);
    for (uint64_t k = 0; k < 30; ++k) {
      uint32_t v = 0;
      ASSERT_TRUE(map.Get(k * 97 + (k << 32), &v));
      EXPECT_EQ(v, k);
    }
    EXPECT_TRUE(map.Remove(5 * 97 + (5ull << 32)));
    // A key already removed is not found a second time.
    EXPECT_FALSE(map.Remove(5 * 97 + (5ull << 32)));
    EXPECT_EQ(map.Count(), 29u);
    // Three blocks are live at once, so the earlier node blocks stay allocated beside the newest.
    EXPECT_EQ(MxOsControl::LiveBlocks() - live, 3);  // 4, then 20, then 120 nodes
    // The next allocation fails while keys are added; Set's results go unchecked, and a count of
    // 144 or key 200 ends the loop.
    MxOsControl::FailAllocation(1);
    for (uint64_t k = 100; k < 200 && map.Count() < 144; ++k) map.Set(k, 1);
    MxOsControl::FailAllocation(0);
  }
  // Every block is freed with the map, even after a growth that failed.
  EXPECT_EQ(MxOsControl::LiveBlocks(), live);
}

}  // namespace
}  // namespace symtest
