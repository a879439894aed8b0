// Device notifications between their real threads: the runtime's task samples the
// device's context in its own thread while 16 clients, each on a thread of its own,
// add and delete notifications and send delivery confirmations through the router.
// Every add is answered with a fresh handle, every delete of a handle just given
// succeeds, and no sample reaches a client under a handle that was not its own.
// Built into a program of its own so that it can be run under ThreadSanitizer. The
// same objects stepped cycle by cycle show which task samples which context.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "lnk_table_builder.h"
#include "stress_peers.h"
#include "module/messaging/lnk_host.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/runtime.h"
#include "watchserver/lnk_notifications.h"
#include "tests/support/result_print.h"
#include "tests/support/runtime_stand_in_probe.h"

namespace {

constexpr uint32_t kDeviceId = 0x3130700;
constexpr uint32_t kTaskId = 0x3000011;
using stresstest::kByteGroup;
constexpr int kClients = 16;

using StressDevice = stresstest::AreaDevice<64>;

// A client that reads the notification streams it gets (in the task's thread).
class Client final : public stresstest::RouterClient {
 public:
  // A delivery confirmation the device takes as "busy".
  void ConfirmBusy(const HopAddr& device) {
    uint8_t* b = AllocCmd(kHopHeaderSize);
    if (b == nullptr) return;
    InitHeader(b, LnkCmd::DeviceNotification, 0, device, 0, LnkErrNote::TargetBusy,
               kHopFlagLnkCommand | kHopFlagResponse);
    MxIgnore(SendCmd(b), "a confirmation without a route is lost as any other");
  }
  void Given(uint32_t handle) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_given.insert(handle);
  }
  uint64_t Samples() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_samples;
  }
  // The handles of the samples received since the last call.
  std::vector<uint32_t> TakeSeen() {
    std::lock_guard<std::mutex> g(m_mutex);
    std::vector<uint32_t> seen;
    seen.swap(m_seen);
    return seen;
  }
  // Handles of samples that were never given to this client. A sample may come before
  // the answer of its add does (the task is quicker): asked once both are in.
  uint64_t Strangers() {
    std::lock_guard<std::mutex> g(m_mutex);
    uint64_t n = 0;
    for (uint32_t h : m_seenAll) n += m_given.count(h) == 0 ? 1 : 0;
    return n;
  }

 private:
  // Stream: length, stamp count, stamps {time u64, count u32, samples {handle, size, bytes}}.
  void OnNotification(const uint8_t* d, uint32_t length) override {
    if (length < 8) return;
    uint64_t at = 8;
    const uint32_t stamps = HopGetU32(d + 4);
    for (uint32_t s = 0; s < stamps && at + 12 <= length; ++s) {
      const uint32_t count = HopGetU32(d + at + 8);
      at += 12;
      for (uint32_t i = 0; i < count && at + 8 <= length; ++i) {
        const uint32_t handle = HopGetU32(d + at);
        at += 8 + uint64_t(HopGetU32(d + at + 4));
        ++m_samples;
        m_seen.push_back(handle);
        m_seenAll.insert(handle);
      }
    }
  }
  std::set<uint32_t> m_given;
  std::vector<uint32_t> m_seen;
  std::set<uint32_t> m_seenAll;
  uint64_t m_samples = 0;
};

std::vector<uint8_t> AddRequest(uint32_t symbolHandle, uint32_t mode) {
  std::vector<uint8_t> d(12 + 32, 0);
  HopPutU32(d.data(), LnkGroup::ValueByHandle);
  HopPutU32(d.data() + 4, symbolHandle);
  HopPutU32(d.data() + 8, 4);      // sample size
  HopPutU32(d.data() + 12, mode);  // transmission mode; delay and cycle 0
  return d;
}

std::vector<uint8_t> DelRequest(uint32_t handle) {
  std::vector<uint8_t> d(4);
  HopPutU32(d.data(), handle);
  return d;
}

// The device in PREOP with two symbols; their handles.
StressDevice* NewDevice(mxrt::CRuntime& rt, uint32_t symbols[2]) {
  auto* device = new (std::nothrow) StressDevice(0x0313FFFD);
  device->AddRef();
  for (uint8_t i = 0; i < 8; ++i) device->memory[i] = uint8_t(i + 1);
  EXPECT_EQ(device->SetObjectId(kDeviceId), MX_OK);
  EXPECT_EQ(device->SetObjState(kMxStatePreop, &rt.Server(), nullptr, 0), MX_OK);
  dztest::LnkTableBuilder table;
  table.Symbol("MAIN.a", "DINT", kByteGroup, 0, 4);
  table.Symbol("MAIN.b", "DINT", kByteGroup, 4, 4);
  const std::vector<uint8_t> download = table.Download2();
  device->LnkWriteInd(HopAddr{}, 1, LnkGroup::SymbolDownload2, 0, static_cast<uint32_t>(download.size()),
                      download.data());
  CLnkSymbolData* data = device->AcquireSymbolData();
  EXPECT_NE(data, nullptr);
  if (data == nullptr) return device;
  symbols[0] = data->FindSymbol("MAIN.a", 6)->handle;
  symbols[1] = data->FindSymbol("MAIN.b", 6)->handle;
  data->Release();
  return device;
}

TEST(NotificationTask, EachTaskCycleRunsOnePassOfTheContextItServes) {
  const int64_t liveAtStart = MxOsControl::LiveBlocks();
  {
    mxrt::CRuntime rt;
    mxrt::CTask* first = rt.AddTask(kTaskId, 10000000);  // 10 ms
    mxrt::CTask* second = rt.AddTask(kTaskId + 1, 20000000);
    uint32_t symbols[2] = {};
    StressDevice* device = NewDevice(rt, symbols);
    // object | tasks | served
    const struct { uint32_t object; std::vector<uint32_t> tasks; bool served; } rows[] = {
        {kTaskId, {kTaskId}, false},           // a task is no device
        {kDeviceId, {}, false},                // nobody to sample
        {kDeviceId, {kTaskId, 0x3000099}, false},  // a task that does not exist
        {kDeviceId + 1, {kTaskId}, false},     // no such object
    };
    for (const auto& r : rows) {
      std::string error;
      EXPECT_FALSE(rt.ServeNotifications(r.object, r.tasks, &error)) << r.object;
      EXPECT_FALSE(error.empty());
    }
    EXPECT_EQ(device->NotificationContextCount(), 0u);
    std::string error;
    ASSERT_TRUE(rt.ServeNotifications(kDeviceId, {kTaskId, kTaskId + 1}, &error)) << error;
    EXPECT_EQ(device->NotificationContextCount(), 3u);
    EXPECT_EQ(device->GetCycleTime(), 100000u) << "the first task's cycle in 100-ns units";

    Client c;
    ASSERT_EQ(c.OpenByServer(&rt.Server(), -1, -1, false), MX_OK);
    uint32_t handles[2] = {};
    const uint32_t modes[2] = {LnkTransMode::ServerCycle, LnkTransMode::CyclicFirst + 1};  // contexts 1 and 2
    for (int i = 0; i < 2; ++i) {
      const auto a = c.Request(device->OwnRoutingAddress(), LnkCmd::AddDeviceNotification, AddRequest(symbols[i], modes[i]));
      ASSERT_EQ(a.size(), 8u);
      ASSERT_EQ(HopGetU32(a.data()), 0u);
      handles[i] = HopGetU32(a.data() + 4);
      c.Given(handles[i]);
    }
    EXPECT_TRUE(c.TakeSeen().empty());
    first->Step();
    EXPECT_EQ(c.TakeSeen(), std::vector<uint32_t>{handles[0]});
    second->Step();
    EXPECT_EQ(c.TakeSeen(), std::vector<uint32_t>{handles[1]});
    first->Step();
    second->Step();
    EXPECT_EQ(c.TakeSeen(), (std::vector<uint32_t>{handles[0], handles[1]}));
    EXPECT_EQ(rt.Notifications().Passes(kDeviceId, 1), 2u);
    EXPECT_EQ(rt.Notifications().Passes(kDeviceId, 2), 2u);

    // Once the objects walk down no task samples any more.
    rt.DestroyObjects();
    EXPECT_EQ(mxrt::RuntimeStandInProbe::CallbackCount(*first), 0u);
    EXPECT_EQ(mxrt::RuntimeStandInProbe::CallbackCount(*second), 0u);
    first->Step();
    EXPECT_TRUE(c.TakeSeen().empty());
    c.Close();
    // Their buffers go back through the port (no module allocator here).
    MxIgnore(device->DropAllClients(), "teardown");
    EXPECT_EQ(device->SetObjState(kMxStateInit, &rt.Server(), nullptr, 0), MX_OK);
    device->Release();
  }
  EXPECT_EQ(MxOsControl::LiveBlocks(), liveAtStart);
}

TEST(NotificationTask, TaskSamplesWhileSixteenClientsAddAndDeleteThroughTheRouter) {
  const int64_t liveAtStart = MxOsControl::LiveBlocks();
  {
    mxrt::CRuntime rt;
    mxrt::CTask* task = rt.AddTask(kTaskId, 200000);  // 0.2 ms
    ASSERT_NE(task, nullptr);
    uint32_t symbols[2] = {};
    StressDevice* device = NewDevice(rt, symbols);

    std::string error;
    ASSERT_TRUE(rt.ServeNotifications(kDeviceId, {kTaskId}, &error)) << error;
    task->Run();

    std::vector<Client> clients(kClients);
    for (auto& c : clients) ASSERT_EQ(c.OpenByServer(&rt.Server(), -1, -1, false), MX_OK);
    std::atomic<uint64_t> badAdds{0}, badDeletes{0};
    std::mutex handlesMutex;
    std::set<uint32_t> allHandles;
    std::vector<std::thread> threads;
    for (int k = 0; k < kClients; ++k) {
      threads.emplace_back([&, k] {
        Client& c = clients[k];
        std::vector<uint32_t> held;
        for (int i = 0; i < 150; ++i) {
          // Cyclic and on-change watches of both symbols, deleted a few rounds later.
          const uint32_t mode = (i % 3 == 0) ? LnkTransMode::ServerOnChange : LnkTransMode::ServerCycle;
          const std::vector<uint8_t> a = c.Request(device->OwnRoutingAddress(), LnkCmd::AddDeviceNotification,
                                                   AddRequest(symbols[(i + k) % 2], mode));
          const uint32_t handle = a.size() == 8 ? HopGetU32(a.data() + 4) : 0;
          if (a.size() != 8 || HopGetU32(a.data()) != 0 || handle == 0 || handle == 0xFFFFFFFFu) {
            ++badAdds;
          } else {
            c.Given(handle);
            held.push_back(handle);
            std::lock_guard<std::mutex> g(handlesMutex);
            if (!allHandles.insert(handle).second) ++badAdds;  // given twice
          }
          if (held.size() > 3 || (i + k) % 5 == 0) {
            const uint32_t h = held.front();
            held.erase(held.begin());
            const std::vector<uint8_t> d = c.Request(device->OwnRoutingAddress(), LnkCmd::DelDeviceNotification,
                                                     DelRequest(h));
            if (d.size() != 4 || HopGetU32(d.data()) != 0) ++badDeletes;
          }
          if (i % 10 == 9) c.ConfirmBusy(device->OwnRoutingAddress());
          if (i % 16 == 0) std::this_thread::sleep_for(std::chrono::microseconds(300));
        }
        // Samples for the last watches before they go: a few sampling passes of the task
        // (a bounded wait).
        const uint64_t passes = rt.Notifications().Passes(kDeviceId, 1);
        EXPECT_TRUE(rt.Notifications().WaitForPasses(kDeviceId, 1, passes + 3, std::chrono::seconds(10)));
        for (uint32_t h : held) {
          const std::vector<uint8_t> d = c.Request(device->OwnRoutingAddress(), LnkCmd::DelDeviceNotification,
                                                   DelRequest(h));
          if (d.size() != 4 || HopGetU32(d.data()) != 0) ++badDeletes;
        }
      });
    }
    for (auto& t : threads) t.join();
    task->Stop();

    EXPECT_EQ(badAdds.load(), 0u);
    EXPECT_EQ(badDeletes.load(), 0u);
    EXPECT_EQ(allHandles.size(), size_t(kClients) * 150);
    EXPECT_GT(rt.Notifications().Passes(kDeviceId, 1), 0u);
    uint64_t samples = 0;
    for (auto& c : clients) {
      EXPECT_EQ(c.Strangers(), 0u) << "a sample under a handle the client was never given";
      samples += c.Samples();
    }
    EXPECT_GT(samples, 0u) << "the task sampled nothing";
    // Every watch was deleted: no client is left in the context.
    for (uint32_t ctx = 0; ctx < device->NotificationContextCount(); ++ctx) {
      CLnkWatchClientList* list = device->NotificationContext(ctx);
      EXPECT_EQ(list != nullptr ? list->GetSize() : 0, 0) << "context " << ctx;
    }
    for (auto& c : clients) c.Close();
    rt.DestroyObjects();
    EXPECT_EQ(device->SetObjState(kMxStateInit, &rt.Server(), nullptr, 0), MX_OK);
    device->Release();
  }
  EXPECT_EQ(MxOsControl::LiveBlocks(), liveAtStart);
}

}  // namespace
