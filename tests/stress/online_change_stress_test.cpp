// Online changes while clients work, between their real threads: four clients (or
// DZ_STRESS_CLIENTS), each on a thread of its own, take and release handles by name,
// read and write values by handle and by name, read the symbol version, call a method
// by handle and by JSON, send JSON reads and writes and add and delete notifications
// through the router, while two further clients download online changes at the same
// moments every few hundred requests, a third readies tables and installs them some
// requests later (before or across the others' next change), and the runtime's task
// samples the notifications. Every answer is checked against what the client itself
// wrote (each client owns its symbols); nothing may fail because a table was switched
// meanwhile, and every readied table is installed, one readied for a table another
// change replaced too. Built into a program of its own so that it can be run under
// ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "lnk_table_builder.h"
#include "stress_peers.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/runtime.h"
#include "watchserver/lnk_notifications.h"
#include "tests/support/result_print.h"

namespace {

constexpr uint32_t kChangeDeviceId = 0x3130701;
constexpr uint32_t kChangeTaskId = 0x3000011;
using stresstest::kByteGroup;
constexpr int kWorkers = 4;
constexpr int kMaxWorkers = 32;
constexpr int kRounds = 400;            // per worker; each round is several requests
constexpr uint64_t kRequestsPerChange = 300;
constexpr uint32_t kAreaSize = 64;      // each worker's memory

using ChangeStressDevice = stresstest::AreaDevice<kMaxWorkers * kAreaSize>;
using ChangeClient = stresstest::RouterClient;

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words, const std::vector<uint8_t>& tail = {}) {
  std::vector<uint8_t> d(words.size() * 4);
  size_t at = 0;
  for (uint32_t w : words) {
    HopPutU32(d.data() + at, w);
    at += 4;
  }
  d.insert(d.end(), tail.begin(), tail.end());
  return d;
}

std::vector<uint8_t> Text(const std::string& s) {
  std::vector<uint8_t> d(s.begin(), s.end());
  d.push_back(0);
  return d;
}

std::string Name(int worker, const char* rest) { return "W" + std::to_string(worker) + rest; }

// The table: per worker a DINT, a structure, an array and an object with a method at the
// same places in every variant; variants differ in an extra symbol and in where it lies
// in the index, so every online change renumbers nothing the clients hold.
std::vector<uint8_t> TableBlock(int variant, int workers) {
  dztest::LnkTableBuilder t;
  t.Struct("ST_Pair", 8).Member("a", "DINT", 0, 4).Member("b", "INT", 4, 2);
  t.Array("ARR_INT", "INT", 16, {{0, 8}});
  dztest::LnkMethodDef add;
  add.name = "Add";
  add.slot = 0;
  add.returnType = "DINT";
  add.returnSize = 4;
  add.params = {{"a", "DINT", 4, 1, 0}, {"b", "DINT", 4, 1, 0}};
  t.Struct("FB_Calc", 8).Member("calls", "DINT", 0, 4).Method(add);
  if (variant % 2 == 1) t.Symbol("A.extra" + std::to_string(variant), "DINT", 0x5000, 0, 4);
  for (int k = 0; k < workers; ++k) {
    const uint32_t at = uint32_t(k) * kAreaSize;
    t.Symbol(Name(k, ".v"), "DINT", kByteGroup, at, 4);
    t.Symbol(Name(k, ".s"), "ST_Pair", kByteGroup, at + 8, 8);
    t.Symbol(Name(k, ".arr"), "ARR_INT", kByteGroup, at + 16, 16);
    t.Symbol(Name(k, ".fb"), "FB_Calc", kByteGroup, at + 32, 8);
  }
  if (variant % 2 == 0) t.Symbol("Z.extra" + std::to_string(variant), "DINT", 0x5000, 0, 4);
  return t.Download2(1, 64);  // online change
}

// Requests counted by all workers, and the stops of the pacing threads (the downloaders
// and the readier): a stop at n is taken by its thread once the workers have made n
// requests, and no worker makes request n + 1 before it is taken. The thread then acts
// while the workers go on, so every stop is acted on however the threads are scheduled,
// and the actions still run between the workers' requests. Each thread names its next
// stop as it takes one.
class Pacer {
 public:
  void Register(uint64_t at) {
    std::lock_guard<std::mutex> g(m_mutex);
    m_stops.insert(at);
  }
  // A worker's request: waits (bounded) while a stop below its number is not taken.
  void Count() {
    std::unique_lock<std::mutex> g(m_mutex);
    if (!m_changed.wait_for(g, kStopWait, [&] { return m_stops.empty() || *m_stops.begin() > m_requests; }))
      ++m_overrun;
    if (++m_requests == (m_stops.empty() ? 0 : *m_stops.begin())) m_changed.notify_all();
  }
  // Waits (bounded) until the requests reach `at`, takes that stop and registers `next`;
  // false when the workers were done before reaching it.
  bool Take(uint64_t at, uint64_t next) {
    std::unique_lock<std::mutex> g(m_mutex);
    m_changed.wait_for(g, kStopWait, [&] { return m_requests >= at || m_done; });
    m_stops.erase(m_stops.find(at));
    m_stops.insert(next);
    m_changed.notify_all();
    return m_requests >= at;
  }
  void Done() {
    std::lock_guard<std::mutex> g(m_mutex);
    m_done = true;
    m_changed.notify_all();
  }
  uint64_t Requests() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_requests;
  }
  // Requests that went past a stop nobody took within kStopWait.
  uint64_t Overruns() {
    std::lock_guard<std::mutex> g(m_mutex);
    return m_overrun;
  }

 private:
  static constexpr std::chrono::seconds kStopWait{30};
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::multiset<uint64_t> m_stops;
  uint64_t m_requests = 0;
  uint64_t m_overrun = 0;
  bool m_done = false;
};

// Wrong answers: all counted, the first 20 kept.
struct Faults {
  std::mutex mutex;
  std::vector<std::string> lines;
  uint64_t count = 0;
  void Add(const std::string& what) {
    std::lock_guard<std::mutex> g(mutex);
    ++count;
    if (lines.size() < 20) lines.push_back(what);
  }
};

// A number from the environment within [1, limit], else `fallback`.
int FromEnvironment(const char* name, long limit, int fallback) {
  const char* text = std::getenv(name);
  const long n = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
  return n > 0 && n <= limit ? int(n) : fallback;
}
// Rounds per worker: kRounds, or DZ_STRESS_ROUNDS for a soak run by hand.
int Rounds() { return FromEnvironment("DZ_STRESS_ROUNDS", 100000000, kRounds); }
// Clients: kWorkers, or DZ_STRESS_CLIENTS (up to 32).
int Workers() { return FromEnvironment("DZ_STRESS_CLIENTS", kMaxWorkers, kWorkers); }

// One worker's rounds; every answer against its own model of its memory.
void Work(int k, ChangeClient& c, const HopAddr& device, Pacer& pacer, Faults& faults) {
  auto request = [&](uint16_t cmd, const std::vector<uint8_t>& data) {
    pacer.Count();
    return c.Request(device, cmd, data);
  };
  auto result = [](const std::vector<uint8_t>& a) { return a.size() >= 4 ? HopGetU32(a.data()) : 0xFFFFFFFFu; };
  auto fault = [&](int round, const std::string& what, const std::vector<uint8_t>& a) {
    faults.Add(Name(k, "") + " round " + std::to_string(round) + ": " + what + " answered 0x" +
               [&] {
                 char hex[16];
                 std::snprintf(hex, sizeof hex, "%X", result(a));
                 return std::string(hex);
               }());
  };
  auto handleOf = [&](const std::string& name, int round) -> uint32_t {
    const auto a = request(LnkCmd::ReadWrite, Words({LnkGroup::HandleByName, 0, 4, uint32_t(name.size() + 1)}, Text(name)));
    if (result(a) != 0 || a.size() != 12) {
      fault(round, "handle of " + name, a);
      return 0;
    }
    return HopGetU32(a.data() + 8);
  };
  auto release = [&](uint32_t handle, int round) {
    const auto a = request(LnkCmd::Write, Words({LnkGroup::ReleaseHandle, 0, 4}, Words({handle})));
    if (result(a) != 0) fault(round, "release", a);
  };
  // A handle held through every online change of the run.
  const uint32_t held = handleOf(Name(k, ".arr[5]"), -1);
  int16_t heldValue = 0;
  int32_t pairA = 0;
  int16_t pairB = 0;
  int32_t v = 0;
  int32_t calls = 0;  // of the worker's Add, counted by its object
  const int rounds = Rounds();
  for (int i = 0; i < rounds && held != 0; ++i) {
    // A fresh dynamic handle: written, read back and released.
    pairA = k * 1000000 + i;
    if (const uint32_t h = handleOf(Name(k, ".s.a"), i)) {
      auto w = request(LnkCmd::Write, Words({LnkGroup::ValueByHandle, h, 4}, Words({uint32_t(pairA)})));
      if (result(w) != 0) fault(i, "write by handle", w);
      auto r = request(LnkCmd::Read, Words({LnkGroup::ValueByHandle, h, 4}));
      if (result(r) != 0 || r.size() != 12 || int32_t(HopGetU32(r.data() + 8)) != pairA)
        fault(i, "read back by handle", r);
      release(h, i);
    }
    // The held handle keeps naming its element.
    heldValue = int16_t(i * 7 - k);
    std::vector<uint8_t> two(2);
    std::memcpy(two.data(), &heldValue, 2);
    auto w = request(LnkCmd::Write, Words({LnkGroup::ValueByHandle, held, 2}, two));
    if (result(w) != 0) fault(i, "write through the held handle", w);
    // Values by name (a path that becomes a dynamic symbol on the way).
    const std::string element = Name(k, ".arr[5]");
    auto n = request(LnkCmd::ReadWrite, Words({LnkGroup::ValueByName, 0, 2, uint32_t(element.size() + 1)}, Text(element)));
    if (result(n) != 0 || n.size() != 10 || std::memcmp(n.data() + 8, &heldValue, 2) != 0)
      fault(i, "value by name", n);
    // JSON: a write of one member, a read of another symbol, and the whole structure read
    // back in one document (the other member as the write by handle left it).
    v = i * 3 + k;
    pairB = int16_t(-i);
    const std::string json = "[{\"symbol\":\"" + Name(k, ".s.b") + "\",\"value\":" + std::to_string(pairB) +
                             "},{\"symbol\":\"" + Name(k, ".arr[5]") + "\"},{\"symbol\":\"" + Name(k, ".s") + "\"}]";
    auto j = request(LnkCmd::ReadWrite, Words({LnkGroup::Json, 0, 512, uint32_t(json.size() + 1)}, Text(json)));
    const std::string want = "[{\"symbol\":\"" + Name(k, ".s.b") + "\",\"value\":" + std::to_string(pairB) +
                             "},{\"symbol\":\"" + Name(k, ".arr[5]") + "\",\"value\":" + std::to_string(heldValue) +
                             "},{\"symbol\":\"" + Name(k, ".s") + "\",\"value\":{\"a\":" + std::to_string(pairA) +
                             ",\"b\":" + std::to_string(pairB) + "}}]";
    if (result(j) != 0 || j.size() < 9 || std::string(j.begin() + 8, j.end() - 1) != want)
      fault(i, "JSON " + (j.size() < 9 ? std::string() : std::string(j.begin() + 8, j.end() - 1)), j);
    // The symbol version: online changes keep it.
    auto sv = request(LnkCmd::Read, Words({LnkGroup::SymbolVersion, 0, 1}));
    if (result(sv) != 0 || sv.size() != 9 || sv[8] != uint8_t(held >> 24)) fault(i, "symbol version", sv);
    // A method called through a path, by handle and in a JSON request, where a read
    // after the call sees the count of calls the call raised.
    if (i % 4 == 2) {
      ++calls;
      const std::string call = "[{\"symbol\":\"" + Name(k, ".fb#Add") + "\",\"parameter\":{\"a\":" +
                               std::to_string(i) + ",\"b\":" + std::to_string(k) + "}},{\"symbol\":\"" +
                               Name(k, ".fb.calls") + "\"}]";
      auto m = request(LnkCmd::ReadWrite, Words({LnkGroup::Json, 0, 512, uint32_t(call.size() + 1)}, Text(call)));
      const std::string answer = "[{\"symbol\":\"" + Name(k, ".fb#Add") + "\",\"value\":" + std::to_string(i + k) +
                                 ",\"parameter\":{\"a\":" + std::to_string(i) + ",\"b\":" + std::to_string(k) +
                                 "}},{\"symbol\":\"" + Name(k, ".fb.calls") + "\",\"value\":" + std::to_string(calls) +
                                 "}]";
      if (result(m) != 0 || m.size() < 9 || std::string(m.begin() + 8, m.end() - 1) != answer) fault(i, "JSON method call", m);
    }
    if (i % 4 == 0) {
      if (const uint32_t h = handleOf(Name(k, ".fb#Add"), i)) {
        ++calls;
        auto m = request(LnkCmd::ReadWrite, Words({LnkGroup::ValueByHandle, h, 4, 8}, Words({uint32_t(i), uint32_t(k)})));
        if (result(m) != 0 || m.size() != 12 || HopGetU32(m.data() + 8) != uint32_t(i + k)) fault(i, "method call", m);
        release(h, i);
      }
    }
    // A watch on the held handle, taken and given back.
    if (i % 8 == 0) {
      std::vector<uint8_t> attrib(32, 0);
      HopPutU32(attrib.data(), 2);                              // sample size
      HopPutU32(attrib.data() + 4, LnkTransMode::ServerCycle);  // sampled by the task
      auto a = request(LnkCmd::AddDeviceNotification, Words({LnkGroup::ValueByHandle, held}, attrib));
      if (result(a) != 0 || a.size() != 8) {
        fault(i, "add notification", a);
      } else {
        auto d = request(LnkCmd::DelDeviceNotification, Words({HopGetU32(a.data() + 4)}));
        if (result(d) != 0) fault(i, "delete notification", d);
      }
    }
    // A static handle by name and its value through the handle.
    v = k * 10 + i;
    if (const uint32_t h = handleOf(Name(k, ".v"), i)) {
      auto sw = request(LnkCmd::Write, Words({LnkGroup::ValueByHandle, h, 4}, Words({uint32_t(v)})));
      auto sr = request(LnkCmd::Read, Words({LnkGroup::ValueByHandle, h, 4}));
      if (result(sw) != 0 || result(sr) != 0 || sr.size() != 12 || int32_t(HopGetU32(sr.data() + 8)) != v)
        fault(i, "static value", sr);
    }
  }
  if (held != 0) release(held, rounds);
}

TEST(OnlineChangeStress, ClientsWorkWhileTwoClientsDownloadOnlineChanges) {
  const int64_t liveAtStart = MxOsControl::LiveBlocks();
  const int workers = Workers();
  {
    mxrt::CRuntime rt;
    mxrt::CTask* task = rt.AddTask(kChangeTaskId, 500000);  // 0.5 ms
    ASSERT_NE(task, nullptr);
    auto* device = new (std::nothrow) ChangeStressDevice(0x0313FFFC);
    ASSERT_NE(device, nullptr);
    device->AddRef();
    stresstest::CountingLog log;
    device->log = &log;
    ASSERT_EQ(device->SetObjectId(kChangeDeviceId), MX_OK);
    ASSERT_EQ(device->SetObjState(kMxStatePreop, &rt.Server(), nullptr, 0), MX_OK);
    // Each object's Add(a, b) answers a + b and counts its calls in the object.
    for (int k = 0; k < workers; ++k) {
      rt.MethodCaller().RegisterObject(device->memory + k * kAreaSize + 32, {[](void* o, MxMethodCall& c) {
                                         c.returnWord = uint32_t(c.words[0] + c.words[1]);
                                         ++*static_cast<int32_t*>(o);
                                         return MX_OK;
                                       }});
    }
    std::string error;
    ASSERT_TRUE(rt.ServeNotifications(kChangeDeviceId, {kChangeTaskId}, &error)) << error;

    std::vector<ChangeClient> clients(workers + 2);
    for (auto& c : clients) ASSERT_EQ(c.OpenByServer(&rt.Server(), -1, -1, false), MX_OK);
    const HopAddr to = device->OwnRoutingAddress();
    const std::vector<uint8_t> first = TableBlock(0, workers);
    auto download = [&](ChangeClient& c, const std::vector<uint8_t>& block) {
      const auto a = c.Request(to, LnkCmd::Write,
                               Words({LnkGroup::SymbolDownload2, 0, uint32_t(block.size())}, block));
      return a.size() == 4 ? HopGetU32(a.data()) : 0xFFFFFFFFu;
    };
    ASSERT_EQ(download(clients[workers], first), 0u);
    task->Run();

    Pacer pacer;
    Faults faults;
    std::atomic<uint64_t> changes{0}, badDownloads{0};
    std::atomic<uint64_t> readied{0}, installed{0}, refused{0}, otherwise{0};
    std::mutex entriesMutex;
    std::vector<int64_t> entries;  // the dynamic entries of the table installed after each online change
    // The readier's stops: a table readied from a third of the way between the others'
    // changes (mostly before their next one) or from just before their next change
    // (mostly across it), installed 100 requests later.
    auto readyAt = [](uint64_t i) { return i * kRequestsPerChange + (i % 2 == 0 ? 100 : 275); };
    pacer.Register(kRequestsPerChange);  // each downloader's first change
    pacer.Register(kRequestsPerChange);
    pacer.Register(readyAt(0));
    // Nothing piles up from change to change: measured against the blocks alive now, with
    // the first table installed and no handle held, once every thread is done. A handle
    // taken, watched and given back first gives the table its dynamic entries and the
    // notifications their list, as the run will.
    {
      const std::string path = Name(0, ".arr[5]");
      const auto h = clients[0].Request(to, LnkCmd::ReadWrite,
                                        Words({LnkGroup::HandleByName, 0, 4, uint32_t(path.size() + 1)}, Text(path)));
      ASSERT_EQ(h.size(), 12u);
      std::vector<uint8_t> attrib(32, 0);
      HopPutU32(attrib.data(), 2);
      HopPutU32(attrib.data() + 4, LnkTransMode::ServerCycle);
      const auto n = clients[0].Request(to, LnkCmd::AddDeviceNotification,
                                        Words({LnkGroup::ValueByHandle, HopGetU32(h.data() + 8)}, attrib));
      ASSERT_EQ(n.size(), 8u);
      const auto d = clients[0].Request(to, LnkCmd::DelDeviceNotification, Words({HopGetU32(n.data() + 4)}));
      const auto r = clients[0].Request(to, LnkCmd::Write, Words({LnkGroup::ReleaseHandle, 0, 4}, Words({HopGetU32(h.data() + 8)})));
      ASSERT_EQ(d, Words({0}));
      ASSERT_EQ(r, Words({0}));
    }
    const int64_t liveBefore = MxOsControl::LiveBlocks();
    std::vector<std::thread> threads;
    for (int d = 0; d < 2; ++d) {
      threads.emplace_back([&, d] {
        // Both downloaders start their change at the same request count.
        std::vector<std::vector<uint8_t>> blocks{TableBlock(1 + d, workers), TableBlock(3 + d, workers)};
        for (uint64_t n = kRequestsPerChange, i = 0; pacer.Take(n, n + kRequestsPerChange); n += kRequestsPerChange, ++i) {
          if (download(clients[workers + d], blocks[i % 2]) != 0) ++badDownloads;
          ++changes;
          CLnkSymbolData* data = device->AcquireSymbolData();
          const int64_t count = data != nullptr ? data->DynamicSymbolCount() : 0;
          if (data != nullptr) data->Release();
          std::lock_guard<std::mutex> g(entriesMutex);
          entries.push_back(count);
        }
      });
    }
    threads.emplace_back([&] {
      for (uint64_t i = 0; pacer.Take(readyAt(i), readyAt(i) + 100); ++i) {
        const std::vector<uint8_t> block = TableBlock(5 + int(i % 2), workers);
        CLnkSymbolData* next = CLnkSymbolData::Create(block.data(), block.data() + 64,
                                                      block.data() + 64 + HopGetU32(block.data() + 8), nullptr);
        const bool ready = next != nullptr && device->PrepareOnlineChange(next) == LnkErr::None;
        if (ready) ++readied;
        // Installed at its stop, or at once when the workers are done before it.
        pacer.Take(readyAt(i) + 100, readyAt(i + 1));
        if (!ready) {
          ++otherwise;
          if (next != nullptr) next->Release();
          continue;
        }
        const LnkError result = device->LnkSymbolDownload2(next);
        if (result == LnkErr::None) {
          ++installed;
        } else {
          ++refused;
        }
      }
    });
    std::atomic<int> working{workers};
    for (int k = 0; k < workers; ++k) {
      threads.emplace_back([&, k] {
        Work(k, clients[k], to, pacer, faults);
        if (--working == 0) pacer.Done();
      });
    }
    for (auto& t : threads) t.join();
    task->Stop();

    std::printf("[ figures  ] %d clients: %llu requests, %llu online changes, %llu tables readied: %llu installed, "
                "%llu refused, %llu wrong answers\n",
                workers, static_cast<unsigned long long>(pacer.Requests()),
                static_cast<unsigned long long>(changes.load()), static_cast<unsigned long long>(readied.load()),
                static_cast<unsigned long long>(installed.load()), static_cast<unsigned long long>(refused.load()),
                static_cast<unsigned long long>(faults.count));
    EXPECT_EQ(faults.lines, std::vector<std::string>{});
    EXPECT_EQ(badDownloads.load(), 0u);
    // Every stop was taken in time, so each downloader changed the table once per
    // kRequestsPerChange requests, and a table was readied at each of the readier's stops.
    EXPECT_EQ(pacer.Overruns(), 0u);
    EXPECT_GE(changes.load(), 10u) << "online changes during " << pacer.Requests() << " requests";
    EXPECT_EQ(changes.load(), 2 * (pacer.Requests() / kRequestsPerChange));
    uint64_t stops = 0;
    while (readyAt(stops) <= pacer.Requests()) ++stops;
    EXPECT_EQ(readied.load(), stops);
    // Every readied table went in, also one readied for a table that another change
    // replaced meanwhile (readied again then), and no change was refused.
    EXPECT_GE(readied.load(), 10u);
    EXPECT_EQ(otherwise.load(), 0u);
    EXPECT_EQ(installed.load(), readied.load());
    EXPECT_EQ(log.Starting("Online change not installed"), (std::map<std::string, uint64_t>{}));
    // Nothing piles up from change to change: once the threads are done the blocks alive
    // are those before the first change, and the dynamic entries of the tables after the
    // changes of the last quarter are no more than after those of the first.
    EXPECT_EQ(MxOsControl::LiveBlocks(), liveBefore) << "live blocks";
    ASSERT_GE(entries.size(), 8u);
    const size_t quarter = entries.size() / 4;
    const int64_t early = *std::max_element(entries.begin(), entries.begin() + quarter);
    const int64_t late = *std::max_element(entries.end() - quarter, entries.end());
    EXPECT_LE(late, early + 32) << "dynamic entries";
    // Every handle went back: no dynamic symbol is left in the table installed last.
    CLnkSymbolData* data = device->AcquireSymbolData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->UsedDynamicSymbols(), 0u);
    data->Release();

    for (auto& c : clients) c.Close();
    rt.DestroyObjects();
    MxIgnore(device->DropAllClients(), "teardown");
    EXPECT_EQ(device->SetObjState(kMxStateInit, &rt.Server(), nullptr, 0), MX_OK);
    device->log = nullptr;
    device->Release();
  }
  EXPECT_EQ(MxOsControl::LiveBlocks(), liveAtStart);
}

}  // namespace
