// Device notifications of clients with a level: the stamps carry the level's time of the
// runtime's time interface (the requester's own level first, else the global level);
// the samples are taken as ever. Exact stream bytes, pass by pass.
#include <gtest/gtest.h>

#include <memory>

#include "os/mx_os.h"
#include "runtime/mx_time_levels.h"
#include "symbol_fixture.h"

namespace {

using symtest::kByteGroup;

int64_t g_now = 1000000;
int64_t TestClock(void*) { return g_now; }

// Level n is n milliseconds ahead of the system time; counts its references.
struct LevelTimes : IMxTimeLevels {
  int refs = 0;
  int calls = 0;
  uint32_t AddRef() override { return uint32_t(++refs); }
  uint32_t Release() override { return uint32_t(--refs); }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    if (iid != MxIids::TimeLevels && iid != MxIids::Base) return MX_E_NOINTERFACE;
    AddRef();
    *out = static_cast<IMxTimeLevels*>(this);
    return MX_OK;
  }
  int64_t LevelTime(uint32_t level, int64_t now) override {
    ++calls;
    return now + int64_t(level) * 10000;
  }
};

class TimedDevice : public symtest::MemoryDevice {
 public:
  explicit TimedDevice(LevelTimes* times) : m_times(times) {}
  IMxBase* QueryLevelInterface() override {
    m_times->AddRef();
    return m_times;
  }

 private:
  LevelTimes* m_times;
};

class NotificationLevels : public msgtest::MessagingTest {
 protected:
  void SetUp() override {
    MxOsControl::SetClock(&TestClock, nullptr);
    MessagingTest::SetUp();
    Open(client);
    Open(other);
    Open(third);
    Open(device);
    dztest::LnkTableBuilder t;
    t.Symbol("MAIN.counter", "DINT", kByteGroup, 0, 4);
    const auto block = t.Download2();
    client.LnkWriteReq(device.OwnAddress(), 1, LnkGroup::SymbolDownload2, 0, uint32_t(block.size()), block.data());
    ASSERT_EQ(client.events.back().result, 0u);
    ASSERT_EQ(device.InitNotificationContexts(100000, 1), 0u);
    CLnkSymbolData* data = device.AcquireSymbolData();
    counter = data->FindSymbol("MAIN.counter", 12)->handle;
    data->Release();
  }
  void TearDown() override {
    for (auto* c : {&client, &other, &third}) c->MessagingClose();
    if (owned) {
      device.DropAllClients();
      device.MessagingClose();
      owned.reset();  // its client map's nodes go with it
    }
    MessagingTest::TearDown();
    MxOsControl::SetClock(nullptr, nullptr);
  }
  uint32_t Write(msgtest::RecordingDevice& from, uint32_t group, uint32_t offset) {
    from.events.clear();
    from.LnkWriteReq(device.OwnAddress(), 1, group, offset, 0, nullptr);
    return from.events.empty() ? 0xFFFFFFFF : from.events.back().result;
  }
  uint32_t Add(msgtest::RecordingDevice& from) {
    from.events.clear();
    LnkNotificationAttrib a;
    a.cbLength = 4;
    a.nTransMode = LnkTransMode::ServerCycle;
    uint8_t wire[32];
    a.Store(wire);
    from.LnkAddDeviceNotificationReq(device.OwnAddress(), 3, LnkGroup::ValueByHandle, counter, wire);
    return from.events.empty() ? 0xFFFFFFFF : from.events.back().result;
  }
  // The notification commands of one pass at time t, by target.
  std::vector<std::vector<uint8_t>> Pass(int64_t t) {
    wire.clear();
    device.SampleContext(1, t);
    std::vector<std::vector<uint8_t>> out;
    for (auto& w : wire)
      if (HopCmd_CmdId(w.data()) == LnkCmd::DeviceNotification) out.push_back(w);
    return out;
  }
  // The whole command of one stamp with one 4-byte sample.
  std::vector<uint8_t> Expected(const msgtest::RecordingDevice& to, uint32_t handle, uint64_t time, uint32_t value) {
    std::vector<uint8_t> e(64, 0);
    HopAddr_Store(to.OwnAddress(), e.data());
    HopAddr_Store(device.OwnAddress(), e.data() + 8);
    HopPutU16(e.data() + 16, 8);
    HopPutU16(e.data() + 18, 4);
    HopPutU32(e.data() + 20, 32);
    HopPutU32(e.data() + 32, 28);
    HopPutU32(e.data() + 36, 1);
    HopPutU64(e.data() + 40, time);
    HopPutU32(e.data() + 48, 1);
    HopPutU32(e.data() + 52, handle);
    HopPutU32(e.data() + 56, 4);
    HopPutU32(e.data() + 60, value);
    return e;
  }

  LevelTimes times;  // outlives the device, which holds it
  msgtest::RecordingDevice client, other, third;
  std::unique_ptr<TimedDevice> owned = std::make_unique<TimedDevice>(&times);
  TimedDevice& device = *owned;
  uint32_t counter = 0;
};

TEST_F(NotificationLevels, StampsCarryTheTimeOfTheRequestersLevel) {
  HopPutU32(device.memory, 0x0A0B0C0D);
  ASSERT_EQ(Write(client, LnkGroup::ClientLevel, 0x0002), 0u);  // client: level 2
  ASSERT_EQ(Add(client), 0u);
  ASSERT_EQ(Add(other), 0u);  // no level, no global level: the pass's time
  ASSERT_EQ(Write(other, LnkGroup::ClientLevel, 0x0403), 0u);  // global level 3 from now on
  ASSERT_EQ(Add(third), 0u);
  EXPECT_EQ(device.FindWatchClient(1, client.OwnAddress())->TimestampLevel(), 2u);
  EXPECT_EQ(device.FindWatchClient(1, other.OwnAddress())->TimestampLevel(), 0u);
  EXPECT_EQ(device.FindWatchClient(1, third.OwnAddress())->TimestampLevel(), 3u);

  for (int64_t t : {5000000, 5100000}) {
    SCOPED_TRACE(t);
    const auto cmds = Pass(t);
    ASSERT_EQ(cmds.size(), 3u);
    EXPECT_EQ(cmds[0], Expected(client, 1, uint64_t(t) + 20000, 0x0A0B0C0D));
    EXPECT_EQ(cmds[1], Expected(other, 2, uint64_t(t), 0x0A0B0C0D));
    EXPECT_EQ(cmds[2], Expected(third, 3, uint64_t(t) + 30000, 0x0A0B0C0D));
  }
  EXPECT_EQ(times.calls, 4);  // once per pass of each client with a level
  // The clients hold the interface until they end, the device while a level is set.
  EXPECT_EQ(times.refs, 3);
  device.DropAllClients();
  EXPECT_EQ(times.refs, 1);
  device.MessagingClose();
  owned.reset();
  EXPECT_EQ(times.refs, 0);
}

}  // namespace
