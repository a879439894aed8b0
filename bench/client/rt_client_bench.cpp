// The own client against our open62541 test server, side by side with a node-opcua
// client and an open62541 C client doing the same reads on the same server: single
// reads per second, values per second in read lists of 100, the CPU time each client
// spends per single read, and allocations per cycle in the operating state (the polled
// and the subscription path).
#include <benchmark/benchmark.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/opcua_node.h"
#include "client/opcua_rt_client.h"
#include "client/opcua_rt_session.h"
#include "os/mx_os.h"
#include "runtime/io_parent.h"
#include "runtime/project.h"
#include "runtime/runtime.h"

#ifndef DZ_BINARY_DIR
#define DZ_BINARY_DIR "."
#endif
#include "tests/support/ua_test_server.h"

namespace {

using Bytes = std::vector<uint8_t>;
void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
Bytes U32(uint32_t v) {
  Bytes b;
  Put32(b, v);
  return b;
}
Bytes StringBlock(uint16_t ns, const std::string& id) {
  Bytes b = {uint8_t(ns), uint8_t(ns >> 8), 0, 0};
  Put32(b, 1);
  Put32(b, uint32_t(id.size()));
  b.insert(b.end(), id.begin(), id.end());
  return b;
}
Bytes Context(uint32_t inOffset, uint32_t inSize) {
  Bytes b;
  for (uint32_t v : {0u, 0u, inOffset, inSize, 0u, 1u, 0u, 0u}) Put32(b, v);
  return b;
}

dztest::UaTestServer* Server() {
  static dztest::UaTestServer* server = [] {
    std::filesystem::create_directories("rt_client_bench_boot");
    MxOsControl::SetBootProjectPath("rt_client_bench_boot");
    auto* s = new dztest::UaTestServer(dztest::UaTestServer::Kind::Open62541);
    if (!s->Start()) std::fprintf(stderr, "open62541 test server did not start\n");
    return s;
  }();
  return server;
}

uint16_t TestNamespace() {
  std::string all = Server()->Namespaces();
  uint16_t index = 0;
  for (size_t at = 0; at < all.size(); ++index) {
    size_t end = all.find(' ', at);
    if (end == std::string::npos) end = all.size();
    if (all.substr(at, end - at) == dztest::UaTestServer::kNamespace) return index;
    at = end + 1;
  }
  return 0xFFFF;
}

// The client with nodes nodes under a runtime stand-in, walked to its operating state.
class Rig {
 public:
  Rig(uint32_t nodes, bool subscription) {
    rt = std::make_unique<mxrt::CRuntime>();
    task = rt->AddTask(0x3000011, 1000000);
    parent = std::make_unique<mxrt::CIoParent>(rt->Router(), 0x3000100, 4096, 4096);
    parent->Attach(&rt->Server(), task);
    rt->Server().RegisterRuntimeClass(OpcUaClsids::RtSession, [](const MxGuid& iid, void** out) {
      return CreateOpcUaRtSession(OpcUaClsids::RtSession, iid, out);
    });
    std::string url = Server()->Url();
    std::vector<mxrt::ParamSpec> p = {
        {0, OpcUaRtClientPid::EndpointUrl, Bytes(url.begin(), url.end())},
        {0, OpcUaRtClientPid::RuntimeContext, Context(0, 16)},
        {0, OpcUaRtClientPid::ReadInterval, U32(0)},
        {0, OpcUaRtClientPid::NodesPerList, U32(100)},
    };
    if (subscription) {
      Bytes mode = {2};
      for (uint32_t v : {50u, 100u, 10u}) Put32(mode, v);
      mode.insert(mode.end(), {0, 0, 0, 0});
      p.push_back({0, OpcUaRtClientPid::Mode, mode});
    }
    void* out = nullptr;
    CreateOpcUaRtClient(MxClsid(0x031300A0), MxIids::Object, &out);
    obj = static_cast<IMxObject*>(out);
    client = static_cast<COpcUaRtClient*>(obj);
    obj->SetObjectId(0x3130400);
    obj->SetObjectName("RtClient");
    obj->SetParentId(0x3000100);
    Bytes l = mxrt::BuildParamList(p);
    obj->SetObjState(kMxStateSafeop, &rt->Server(), l.data(), uint32_t(l.size()));
    obj->SetObjState(kMxStateOp, &rt->Server(), nullptr, 0);
    const uint16_t ns = TestNamespace();
    static const char* kNames[] = {"Boolean", "SByte", "Byte",   "Int16", "UInt16", "Int32",
                                   "UInt32",  "Int64", "UInt64", "Float", "Double"};
    Bytes monitoring = {2, 1, 1, 0};
    Put32(monitoring, 50);
    Put32(monitoring, 1);
    monitoring.resize(24, 0);
    for (uint32_t i = 0; i < nodes; ++i) {
      std::string id = subscription ? "Dynamic.Counter" : std::string("Scalar.") + kNames[i % 11];
      CreateOpcUaNode(MxClsid(0x03130081), MxIids::Object, &out);
      auto* node = static_cast<IMxObject*>(out);
      children.push_back(node);
      node->SetObjectId(0x3130500 + i);
      node->SetObjectName(("N" + std::to_string(i)).c_str());
      node->SetParentId(0x3130400);
      Bytes np = mxrt::BuildParamList({{0, 0x3130000, StringBlock(ns, id)},
                                       {0, 0x313800B, monitoring},
                                       {0, 0x313800C, {1}},
                                       {0, 0x3000029, Context(16 + 8 * i, 8)}});
      node->SetObjState(kMxStateSafeop, &rt->Server(), np.data(), uint32_t(np.size()));
      node->SetObjState(kMxStateOp, &rt->Server(), nullptr, 0);
    }
  }
  ~Rig() {
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      (*it)->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0);
      (*it)->SetObjState(kMxStateInit, &rt->Server(), nullptr, 0);
      (*it)->Release();
    }
    obj->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0);
    obj->SetObjState(kMxStateInit, &rt->Server(), nullptr, 0);
    obj->Release();
    parent.reset();
    rt.reset();
  }
  void Cycle() {
    task->Step();
    rt->Router().PumpAll();
  }
  bool Until(const std::function<bool()>& pred, int ms = 20000) {
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
      Cycle();
      if (pred()) return true;
    }
    return false;
  }
  bool Operate() {
    return Until([&] { return client->CycleState() == OpcUaRtCycle::Operating && client->Statistics()[9] > 0; });
  }
  uint32_t Values() const { return client->Statistics()[OpcUaCnt::ReadListOk]; }

  std::unique_ptr<mxrt::CRuntime> rt;
  mxrt::CTask* task = nullptr;
  std::unique_ptr<mxrt::CIoParent> parent;
  IMxObject* obj = nullptr;
  COpcUaRtClient* client = nullptr;
  std::vector<IMxObject*> children;
};

// The client runs in the calling thread (its TCP client is polled by its cycle).
double ThreadCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Reads as fast as the answers come: each cycle sends the next read once the last one
// is answered. Back-to-back cycles that give the processor up in between, so that the
// server on the same machine is not starved by a spinning client.
void ReadRate(benchmark::State& state, uint32_t nodes, uint32_t cycleUs = 0) {
  Rig rig(nodes, false);
  if (!rig.Operate()) {
    state.SkipWithError("the client did not reach its operating state");
    return;
  }
  // The rate is taken without a clock read per cycle: reading the thread's CPU clock
  // is a system call, two of them per cycle cost the client more than its own work.
  const uint32_t start = rig.Values();
  auto t0 = std::chrono::steady_clock::now();
  timespec tick{};
  clock_gettime(CLOCK_MONOTONIC, &tick);
  for (auto _ : state) {
    rig.Cycle();
    if (cycleUs == 0) {
      sched_yield();
      continue;
    }
    // A task with a fixed cycle, as the runtime runs one.
    tick.tv_nsec += long(cycleUs) * 1000;
    if (tick.tv_nsec >= 1000000000) {
      tick.tv_nsec -= 1000000000;
      ++tick.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &tick, nullptr);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double values = rig.Values() - start;
  // CPU time in a second pass: the cycles that take an answer and the cycle after each
  // (the one that sends the next request); the idle polling cycles of the stepped task
  // are left out, as a real task would cycle anyway.
  double cpu = 0;
  bool sends = false;
  const uint32_t cpuStart = rig.Values();
  for (int64_t i = 0; i < int64_t(state.iterations()) / 4; ++i) {
    const uint32_t before = rig.Values();
    const double c0 = ThreadCpuSeconds();
    rig.Cycle();
    const double spent = ThreadCpuSeconds() - c0;
    const bool answered = rig.Values() != before;
    if (answered || sends) cpu += spent;
    sends = answered;
    sched_yield();
  }
  const double cpuValues = rig.Values() - cpuStart;
  state.counters["values/s"] = values / seconds;
  state.counters["requests/s"] = values / nodes / seconds;
  state.counters["cpu us/request"] = cpuValues != 0 ? cpu * 1e6 * nodes / cpuValues : 0;
}

void BM_RtClientSingleReads(benchmark::State& state) { ReadRate(state, 1); }
BENCHMARK(BM_RtClientSingleReads)->Iterations(200000)->Unit(benchmark::kMicrosecond);

void BM_RtClientReadListOf100(benchmark::State& state) { ReadRate(state, 100); }
BENCHMARK(BM_RtClientReadListOf100)->Iterations(100000)->Unit(benchmark::kMicrosecond);

// The same reads in a task that cycles every millisecond: an answer that arrives within
// a cycle is followed by the next read in that cycle.
void BM_RtClientReadListOf100Cycle1ms(benchmark::State& state) { ReadRate(state, 100, 1000); }
BENCHMARK(BM_RtClientReadListOf100Cycle1ms)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// Another stack's client on the same server, same reads one after the other: a program
// that prints {"readsPerSecond":..,"valuesPerSecond":..,"cpuUsPerRead":..}.
void OtherClient(benchmark::State& state, const std::string& program, const char* name) {
  const std::string command = program + " " + Server()->Url() + " " + dztest::UaTestServer::kNamespace + " 2";
  double reads = 0, values = 0, cpu = 0;
  for (auto _ : state) {
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) break;
    char line[512] = {};
    while (std::fgets(line, sizeof line, pipe) != nullptr)
      std::sscanf(line, "{\"readsPerSecond\":%lf,\"valuesPerSecond\":%lf,\"cpuUsPerRead\":%lf}", &reads, &values,
                  &cpu);
    pclose(pipe);
  }
  if (reads == 0) state.SkipWithError((std::string("the ") + name + " client did not report").c_str());
  state.counters["requests/s (single)"] = reads;
  state.counters["values/s (lists of 100)"] = values;
  state.counters["cpu us/request"] = cpu;
}

void BM_NodeOpcuaClientSameReads(benchmark::State& state) {
  OtherClient(state, std::string("node ") + DZ_SOURCE_DIR + "/tools/node/bench/read_bench.js", "node-opcua");
}
BENCHMARK(BM_NodeOpcuaClientSameReads)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_Open62541ClientSameReads(benchmark::State& state) {
  OtherClient(state, std::string(DZ_BINARY_DIR) + "/tests/peers/open62541_read_bench", "open62541");
}
BENCHMARK(BM_Open62541ClientSameReads)->Iterations(1)->Unit(benchmark::kMillisecond);

// Runtime allocator blocks taken per cycle once the client operates.
void Allocations(benchmark::State& state, bool subscription) {
  Rig rig(100, subscription);
  if (!rig.Operate()) {
    state.SkipWithError("the client did not reach its operating state");
    return;
  }
  for (int i = 0; i < 2000; ++i) rig.Cycle();  // settled
  const uint64_t before = MxOsControl::AllocationCount();
  const uint32_t start = rig.Values();
  uint64_t cycles = 0;
  for (auto _ : state) {
    rig.Cycle();
    sched_yield();
    ++cycles;
  }
  const uint64_t allocations = MxOsControl::AllocationCount() - before;
  const uint32_t values = rig.Values() - start;
  state.counters["allocs/cycle"] = double(allocations) / double(cycles);
  state.counters["allocs/value"] = values != 0 ? double(allocations) / values : 0;
  state.counters["values"] = values;
}
void BM_RtClientAllocationsPolled(benchmark::State& state) { Allocations(state, false); }
BENCHMARK(BM_RtClientAllocationsPolled)->Iterations(50000)->Unit(benchmark::kMicrosecond);
void BM_RtClientAllocationsSubscription(benchmark::State& state) { Allocations(state, true); }
BENCHMARK(BM_RtClientAllocationsSubscription)->Iterations(50000)->Unit(benchmark::kMicrosecond);

}  // namespace
