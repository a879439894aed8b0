// A task reading and writing values by handle while the messaging context installs new
// tables: every access sees either a whole old table or a whole new one.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "os/mx_os_control.h"
#include "symbol_fixture.h"
#include "tests/support/result_print.h"

namespace symtest {
namespace {

TEST(SymbolConcurrency, ValuesByHandleWhileTablesAreReplaced) {
  const int64_t live = MxOsControl::LiveBlocks();
  {
    MemoryDevice device;
    const std::vector<uint8_t> online = SampleTable().Download2(1);
    const std::vector<uint8_t> plain = SampleTable().Download2();
    ASSERT_EQ(device.InstallDownload(LnkGroup::SymbolDownload2, plain.data(), static_cast<uint32_t>(plain.size())), LnkErr::None);
    CLnkSymbolData* data = device.AcquireSymbolData();
    const uint32_t handle = data->FindSymbol("MAIN.counter", 12)->handle;
    data->Release();

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> reads{0}, refused{0};
    std::thread task([&] {
      uint8_t value[4];
      const uint8_t four[4] = {1, 2, 3, 4};
      while (!stop.load()) {
        uint32_t length = 4;
        MxResult r = device.ReadSymbolValue(LnkGroup::ValueByHandle, handle, &length, value);
        if (r == MX_OK) {
          reads.fetch_add(1);
        } else {
          refused.fetch_add(1);
        }
        // Like the reads: taken, or refused while the tables are replaced.
        const MxResult w = device.WriteSymbolValue(LnkGroup::ValueByHandle, handle, 4, four);
        if (w == MX_OK) {
          reads.fetch_add(1);
        } else {
          refused.fetch_add(1);
        }
        CLnkSymbolData* d = device.AcquireSymbolData();
        if (d != nullptr) {
          d->FindSymbol("MAIN.point", 10);
          d->Release();
        }
      }
    });
    // Online changes keep the handle; every few rounds a plain download changes the
    // prefix, after which the old handle is refused (0x711), never dereferenced.
    while (reads.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 300 || reads.load() + refused.load() < 20000; ++i) {
      const std::vector<uint8_t>& b = i % 100 == 99 ? plain : online;
      ASSERT_EQ(device.InstallDownload(LnkGroup::SymbolDownload2, b.data(), static_cast<uint32_t>(b.size())), LnkErr::None);
    }
    stop.store(true);
    task.join();
    EXPECT_GT(reads.load() + refused.load(), 0u);
    device.ReleaseSymbolData();
  }
  EXPECT_EQ(MxOsControl::LiveBlocks(), live);
}


// A task taking, reading and releasing dynamic handles while online changes carry the
// dynamic symbols over: a handle held across the changes stays readable, and every
// reference taken is given back in whichever table holds it by then.
TEST(SymbolConcurrency, DynamicHandlesWhileOnlineChangesRun) {
  const int64_t live = MxOsControl::LiveBlocks();
  {
    MemoryDevice device;
    const std::vector<uint8_t> online = SampleTable().Download2(1, 64);
    const std::vector<uint8_t> plain = SampleTable().Download2(0, 64);
    ASSERT_EQ(device.InstallDownload(LnkGroup::SymbolDownload2, plain.data(), static_cast<uint32_t>(plain.size())), LnkErr::None);
    uint32_t held = 0;
    CLnkSymbolData* data = device.AcquireSymbolData();
    ASSERT_EQ(device.GetHandleByName(data, "MAIN.point.y", 12, &held), LnkErr::None);
    data->Release();

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> rounds{0}, heldFailures{0};
    std::thread task([&] {
      uint8_t value[4];
      while (!stop.load()) {
        uint32_t length = 2;
        if (device.ReadSymbolValue(LnkGroup::ValueByHandle, held, &length, value) != MX_OK) heldFailures.fetch_add(1);
        CLnkSymbolData* d = device.AcquireSymbolData();
        uint32_t handle = 0;
        // 0x716 while a change replaces the table.
        MxIgnore(device.GetHandleByName(d, "MAIN.point.x", 12, &handle), "the outcome varies with the racing change");
        d->Release();
        if (handle != 0) {
          length = 4;
          EXPECT_EQ(device.ReadSymbolValue(LnkGroup::ValueByHandle, handle, &length, value), MX_OK);
          MxIgnore(device.ReleaseHandle(handle), "a handle already gone leaves nothing to undo");
        }
        rounds.fetch_add(1);
      }
    });
    while (rounds.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 300 || rounds.load() < 5000; ++i)
      ASSERT_EQ(device.InstallDownload(LnkGroup::SymbolDownload2, online.data(), static_cast<uint32_t>(online.size())), LnkErr::None);
    stop.store(true);
    task.join();
    EXPECT_EQ(heldFailures.load(), 0u);
    EXPECT_EQ(device.ReleaseHandle(held), LnkErr::None);
    data = device.AcquireSymbolData();
    EXPECT_EQ(data->UsedDynamicSymbols(), 0u);
    data->Release();
    device.ReleaseSymbolData();
  }
  EXPECT_EQ(MxOsControl::LiveBlocks(), live);
}

// The task samples watches on a member of every element of an array ("pts[T].x") and
// resolves and releases such paths while the messaging context adds and deletes
// notifications on them, installs online changes and logs failing paths of its own.
class OversamplingDevice : public MemoryDevice {
 public:
  struct CountingLog : CLnkLogSink {
    std::atomic<int> lines{0};
    MxResult SendLog(uint8_t*) override {
      lines.fetch_add(1);
      return MX_OK;
    }
  } counted;
  int64_t OversamplingPeriod() const override { return 20000; }
  CLnkLogSink* GetLogSink() override { return &counted; }
};

class SelectedSampling : public DeviceTest<OversamplingDevice> {};

TEST_F(SelectedSampling, MembersSampledWhileNotificationsAndTablesChange) {
  {
    dztest::LnkTableBuilder t = SampleTable();
    t.Array("ARR_PT", "ST_Point", 16, {{0, 2}});
    t.Symbol("MAIN.pts", "ARR_PT", kByteGroup, 240, 16);
    const std::vector<uint8_t> online = t.Download2(1, 64);
    const std::vector<uint8_t> plain = t.Download2(0, 64);
    ASSERT_EQ(device.InstallDownload(LnkGroup::SymbolDownload2, plain.data(), static_cast<uint32_t>(plain.size())), LnkErr::None);
    ASSERT_EQ(device.InitNotificationContexts(10000, 1), LnkErr::None);
    const HopAddr requester{{127, 0, 0, 1, 1, 1}, 900};
    uint32_t held = 0;
    CLnkSymbolData* data = device.AcquireSymbolData();
    ASSERT_EQ(device.GetHandleByName(data, "MAIN.pts[T].x", 13, &held), LnkErr::None);
    data->Release();
    LnkNotificationAttrib a;
    a.cbLength = 4;
    a.nTransMode = LnkTransMode::ServerCycle;

    std::atomic<bool> stop{false};
    std::atomic<uint64_t> rounds{0};
    std::thread task([&] {
      int64_t now = 1000000;
      while (!stop.load()) {
        device.SampleContext(1, now += 100000);
        CLnkSymbolData* d = device.AcquireSymbolData();
        uint32_t handle = 0, none = 0;
        MxIgnore(device.GetHandleByName(d, "MAIN.pts[t].y", 13, &handle), "the outcome varies with the racing change");
        // A failing path of its own.
        MxIgnore(device.GetHandleByName(d, "MAIN.arr[0]", 11, &none), "the outcome varies with the racing change");
        d->Release();
        if (handle != 0) MxIgnore(device.ReleaseHandle(handle), "a handle already gone leaves nothing to undo");
        rounds.fetch_add(1);
      }
    });
    while (rounds.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 300 || rounds.load() < 3000; ++i) {
      // The watch's own reference, as an add request takes it.
      uint32_t again = 0, note = 0;
      CLnkSymbolData* d = device.AcquireSymbolData();
      EXPECT_EQ(device.GetHandleByName(d, "MAIN.pts[T].x", 13, &again), LnkErr::None);
      d->Release();
      EXPECT_EQ(again, held);
      EXPECT_EQ(device.AddNotification(requester, uint32_t(i), LnkGroup::ValueByHandle, held, a, &note, held), LnkErr::None);
      if (i % 10 == 0) {
        ASSERT_EQ(device.InstallDownload(LnkGroup::SymbolDownload2, online.data(), static_cast<uint32_t>(online.size())), LnkErr::None);
      }
      const std::string path = "MAIN.arr[" + std::to_string(100 + i % 200) + "]";
      uint32_t none = 0;
      d = device.AcquireSymbolData();
      MxIgnore(device.GetHandleByName(d, path.data(), path.size(), &none), "the outcome varies with the racing change");
      d->Release();
      EXPECT_EQ(device.DelNotification(requester, uint32_t(i), note), LnkErr::None);
    }
    stop.store(true);
    task.join();
    EXPECT_EQ(device.ReleaseHandle(held), LnkErr::None);
    data = device.AcquireSymbolData();
    EXPECT_EQ(data->UsedDynamicSymbols(), 0u);
    data->Release();
    EXPECT_GE(device.counted.lines.load(), 2);  // each failing path was logged
    MxIgnore(device.DropAllClients(), "teardown");
  }
}

}  // namespace
}  // namespace symtest
