// A task reading and writing values by handle while the messaging context installs new
// tables: every access sees either a whole old table or a whole new one.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "symbol_fixture.h"

namespace symtest {
namespace {

TEST(SymbolConcurrency, ValuesByHandleWhileTablesAreReplaced) {
  const int64_t live = MxOsControl::LiveBlocks();
  {
    MemoryDevice device;
    const std::vector<uint8_t> online = SampleTable().Download2(1);
    const std::vector<uint8_t> plain = SampleTable().Download2();
    ASSERT_EQ(device.InstallDownload(LnkGroup::SymbolDownload2, plain.data(), static_cast<uint32_t>(plain.size())), 0u);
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
        device.WriteSymbolValue(LnkGroup::ValueByHandle, handle, 4, four);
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
      ASSERT_EQ(device.InstallDownload(LnkGroup::SymbolDownload2, b.data(), static_cast<uint32_t>(b.size())), 0u);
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
    ASSERT_EQ(device.InstallDownload(LnkGroup::SymbolDownload2, plain.data(), static_cast<uint32_t>(plain.size())), 0u);
    uint32_t held = 0;
    CLnkSymbolData* data = device.AcquireSymbolData();
    ASSERT_EQ(device.GetHandleByName(data, "MAIN.point.y", 12, &held), 0u);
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
        device.GetHandleByName(d, "MAIN.point.x", 12, &handle);  // 0x716 while a change replaces the table
        d->Release();
        if (handle != 0) {
          length = 4;
          device.ReadSymbolValue(LnkGroup::ValueByHandle, handle, &length, value);
          device.ReleaseHandle(handle);
        }
        rounds.fetch_add(1);
      }
    });
    while (rounds.load() == 0) std::this_thread::yield();
    for (int i = 0; i < 300 || rounds.load() < 5000; ++i)
      ASSERT_EQ(device.InstallDownload(LnkGroup::SymbolDownload2, online.data(), static_cast<uint32_t>(online.size())), 0u);
    stop.store(true);
    task.join();
    EXPECT_EQ(heldFailures.load(), 0u);
    EXPECT_EQ(device.ReleaseHandle(held), 0u);
    data = device.AcquireSymbolData();
    EXPECT_EQ(data->UsedDynamicSymbols(), 0u);
    data->Release();
    device.ReleaseSymbolData();
  }
  EXPECT_EQ(MxOsControl::LiveBlocks(), live);
}

}  // namespace
}  // namespace symtest
