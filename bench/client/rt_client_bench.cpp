// The own client against our open62541 test server, side by side with an open62541 C
// client (and a node-opcua client) doing the same reads on the same server: values per
// second and the whole process's CPU time per request, in single reads and in reads of
// 100, and allocations per cycle in the operating state (the polled and the
// subscription path).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/epoll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../side_by_side.h"
#include "client/opcua_node.h"
#include "client/opcua_rt_client.h"
#include "client/opcua_rt_session.h"
#include "client/ua_tcp_framing.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/io_parent.h"
#include "runtime/project.h"
#include "runtime/runtime.h"

#ifndef DZ_BINARY_DIR
#define DZ_BINARY_DIR "."
#endif
#include "tests/support/must.h"
#include "tests/support/ua_fault_proxy.h"
#include "tests/support/ua_test_server.h"
#include "rt_client_probe.h"

namespace {

using sidebyside::Cpus;
using sidebyside::Median;
using sidebyside::Pin;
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
    // The client keeps its certificate and key in the boot folder: a folder of its own under
    // the temporary folder, never the working folder (a checkout).
    static std::string boot = (std::filesystem::temp_directory_path() / "rt_client_bench_boot.XXXXXX").string();
    if (::mkdtemp(boot.data()) == nullptr) std::fprintf(stderr, "no boot folder: %s\n", std::strerror(errno));
    MxOsControl::SetBootProjectPath(boot.c_str());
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
  Rig(uint32_t nodes, bool subscription, const std::string& endpoint = "") {
    rt = std::make_unique<mxrt::CRuntime>();
    task = rt->AddTask(0x3000011, 1000000);
    parent = std::make_unique<mxrt::CIoParent>(rt->Router(), 0x3000100, 4096, 4096);
    DZ_MUST(parent->Attach(&rt->Server(), task));
    rt->Server().RegisterRuntimeClass(OpcUaClsids::RtSession, [](const MxGuid& iid, void** out) {
      return CreateOpcUaRtSession(OpcUaClsids::RtSession, iid, out);
    });
    std::string url = endpoint.empty() ? Server()->Url() : endpoint;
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
    DZ_MUST(CreateOpcUaRtClient(MxClsid(0x031300A0), MxIids::Object, &out));
    obj = static_cast<IMxObject*>(out);
    client = static_cast<COpcUaRtClient*>(obj);
    DZ_MUST(obj->SetObjectId(0x3130400));
    DZ_MUST(obj->SetObjectName("RtClient"));
    DZ_MUST(obj->SetParentId(0x3000100));
    Bytes l = mxrt::BuildParamList(p);
    DZ_MUST(obj->SetObjState(kMxStateSafeop, &rt->Server(), l.data(), uint32_t(l.size())));
    DZ_MUST(obj->SetObjState(kMxStateOp, &rt->Server(), nullptr, 0));
    const uint16_t ns = TestNamespace();
    static const char* kNames[] = {"Boolean", "SByte", "Byte",   "Int16", "UInt16", "Int32",
                                   "UInt32",  "Int64", "UInt64", "Float", "Double"};
    Bytes monitoring = {2, 1, 1, 0};
    Put32(monitoring, 50);
    Put32(monitoring, 1);
    monitoring.resize(24, 0);
    for (uint32_t i = 0; i < nodes; ++i) {
      std::string id = subscription ? "Dynamic.Counter" : std::string("Scalar.") + kNames[i % 11];
      DZ_MUST(CreateOpcUaNode(MxClsid(0x03130081), MxIids::Object, &out));
      auto* node = static_cast<IMxObject*>(out);
      children.push_back(node);
      DZ_MUST(node->SetObjectId(0x3130500 + i));
      DZ_MUST(node->SetObjectName(("N" + std::to_string(i)).c_str()));
      DZ_MUST(node->SetParentId(0x3130400));
      Bytes np = mxrt::BuildParamList({{0, 0x3130000, StringBlock(ns, id)},
                                       {0, 0x313800B, monitoring},
                                       {0, 0x313800C, {1}},
                                       {0, 0x3000029, Context(16 + 8 * i, 8)}});
      DZ_MUST(node->SetObjState(kMxStateSafeop, &rt->Server(), np.data(), uint32_t(np.size())));
      DZ_MUST(node->SetObjState(kMxStateOp, &rt->Server(), nullptr, 0));
    }
  }
  ~Rig() {
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      DZ_MUST((*it)->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0));
      DZ_MUST((*it)->SetObjState(kMxStateInit, &rt->Server(), nullptr, 0));
      (*it)->Release();
    }
    DZ_MUST(obj->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0));
    DZ_MUST(obj->SetObjState(kMxStateInit, &rt->Server(), nullptr, 0));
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
    return Until([&] {
      return RtClientProbe::CycleState(client) == OpcUaRtCycle::Operating && RtClientProbe::Statistics(client)[9] > 0;
    });
  }
  uint32_t Values() const { return RtClientProbe::Statistics(client)[OpcUaCnt::ReadListOk]; }

  std::unique_ptr<mxrt::CRuntime> rt;
  mxrt::CTask* task = nullptr;
  std::unique_ptr<mxrt::CIoParent> parent;
  IMxObject* obj = nullptr;
  COpcUaRtClient* client = nullptr;
  std::vector<IMxObject*> children;
};

// ---- side by side with open62541 ------------------------------------------------------
//
// Both clients do the same work on the wire and are measured the same way: one
// request in flight, the same ReadRequest bytes (MaxAge 0, TimestampsToReturn Neither,
// the same ReadValueIds; checked on the wire through the fault proxy before the
// measurement), the whole process's CPU time over the measured requests. The server and
// each client run on a processor of their own, the first three of those the benchmark
// was started on (`taskset -c 4-7 bench_client ...` keeps it off processors others
// use); the clients take turns, so both meet the same load of the machine, and swap
// processors and order every other round. Our client
// runs in a task that is stepped when its TCP socket has something to read (at the
// latest every 10 ms), as the open62541 client waits for its answer in epoll_wait():
// neither spins, both make three system calls per request (wait, receive, send).

constexpr int kRounds = 5;
constexpr double kSecondsPerPart = 2.0;

double ProcessCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The socket of this process connected to 127.0.0.1:port (-1: none).
int SocketTo(uint16_t port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* e = readdir(dir)) {
    const int fd = std::atoi(e->d_name);
    struct stat st {};
    if (fd <= 2 || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in peer{};
    socklen_t n = sizeof peer;
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

struct Figures {
  double requestsPerSecond = 0;
  double valuesPerSecond = 0;
  double cpuUsPerRequest = 0;
  double userUsPerRequest = 0;    // of it in user space
  double systemUsPerRequest = 0;  // and in the kernel
  double waitsPerRequest = 0;     // times the process slept for its answer
};

// User and system CPU seconds of the process so far, and its voluntary context switches.
void Usage(double* user, double* system, double* waits) {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  *user = double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6;
  *system = double(u.ru_stime.tv_sec) + double(u.ru_stime.tv_usec) / 1e6;
  *waits = double(u.ru_nvcsw);
}

// Our client for the given time: its task stepped whenever its socket is readable (and
// at the latest every 10 ms), the socket watched by an epoll set as open62541 does.
Figures MeasureOurs(Rig& rig, uint32_t nodes, uint16_t serverPort, double seconds) {
  const int fd = SocketTo(serverPort);
  const int waiter = epoll_create1(EPOLL_CLOEXEC);
  epoll_event watch{};
  watch.events = EPOLLIN;
  if (fd >= 0 && waiter >= 0) epoll_ctl(waiter, EPOLL_CTL_ADD, fd, &watch);
  auto step = [&] {
    epoll_event ready{};
    if (waiter >= 0) epoll_wait(waiter, &ready, 1, 10);
    rig.Cycle();
  };
  for (int i = 0; i < 200; ++i) step();  // settled
  const uint32_t v0 = rig.Values();
  double u0 = 0, s0 = 0, w0 = 0, u1 = 0, s1 = 0, w1 = 0;
  Usage(&u0, &s0, &w0);
  const double c0 = ProcessCpuSeconds();
  const auto t0 = std::chrono::steady_clock::now();
  double elapsed = 0;
  while (elapsed < seconds) {
    for (int i = 0; i < 64; ++i) step();
    elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  }
  const double cpu = ProcessCpuSeconds() - c0;
  Usage(&u1, &s1, &w1);
  const double values = rig.Values() - v0;
  const double requests = values != 0 ? values / nodes : 1;
  if (waiter >= 0) ::close(waiter);
  return {requests / elapsed, values / elapsed, cpu * 1e6 / requests, (u1 - u0) * 1e6 / requests,
          (s1 - s0) * 1e6 / requests, (w1 - w0) / requests};
}

// The open62541 client program for the given time on its own processor.
Figures MeasurePeer(const std::string& url, const char* part, double seconds, int cpu) {
  const std::string command = std::string(DZ_BINARY_DIR) + "/tests/peers/open62541_read_bench " + url + " " +
                              dztest::UaTestServer::kNamespace + " " + std::to_string(seconds) + " " + part + " " +
                              std::to_string(cpu);
  Figures f;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return f;
  char line[512] = {};
  while (std::fgets(line, sizeof line, pipe) != nullptr)
    std::sscanf(line,
                "{\"requestsPerSecond\":%lf,\"valuesPerSecond\":%lf,\"cpuUsPerRequest\":%lf,\"userUsPerRequest\":%lf,"
                "\"systemUsPerRequest\":%lf,\"waitsPerRequest\":%lf}",
                &f.requestsPerSecond, &f.valuesPerSecond, &f.cpuUsPerRequest, &f.userUsPerRequest,
                &f.systemUsPerRequest, &f.waitsPerRequest);
  pclose(pipe);
  return f;
}

// The first ReadRequest of `nodes` values a client sends, as it leaves on the wire.
class RequestCapture {
 public:
  explicit RequestCapture(uint32_t nodes) : m_nodes(nodes) {
    m_proxy.Start(Server()->Port());
    m_proxy.SetClientHook([this](const std::string& m) {
      std::lock_guard<std::mutex> guard(m_lock);
      if (!m_request.empty() || m.size() < 28) return false;
      UaTcpChannelMessage msg;
      uint32_t off = 0;
      if (MxFailed(UaTcp_DecodeMsgHeader(&msg, reinterpret_cast<const uint8_t*>(m.data()), &off, uint32_t(m.size()))) ||
          msg.Body.Body() == nullptr || msg.Body.Body()->GetTypeId() != ReadRequest::kTypeId)
        return false;
      // The benchmark's reads: string NodeIds of the test namespace (not the clients'
      // own reads of the namespace array or the server status).
      const auto& ids = static_cast<ReadRequest*>(msg.Body.Body())->NodesToRead;
      bool theirs = ids.Count() == int32_t(m_nodes);
      for (int32_t i = 0; theirs && i < ids.Count(); ++i)
        theirs = ids.At(uint32_t(i))->NodeId.Kind() == kOpcUaIdString && ids.At(uint32_t(i))->AttributeId == 13;
      if (theirs) m_request = m;
      return false;
    });
  }
  ~RequestCapture() { m_proxy.Stop(); }
  std::string Url() const { return m_proxy.Url(); }
  std::string Take() {
    std::lock_guard<std::mutex> guard(m_lock);
    std::string r;
    r.swap(m_request);
    return r;
  }

 private:
  uint32_t m_nodes;
  dztest::UaFaultProxy m_proxy;
  std::mutex m_lock;
  std::string m_request;
};

// The request's bytes after its RequestHeader (MaxAge, TimestampsToReturn and each
// ReadValueId, the ReadValueIds in sorted order: the clients list the nodes in their
// own orders), and the message's size. Empty when it does not decode.
std::string RequestBody(const std::string& m, uint32_t* size) {
  UaTcpChannelMessage msg;
  uint32_t off = 0;
  *size = uint32_t(m.size());
  if (MxFailed(UaTcp_DecodeMsgHeader(&msg, reinterpret_cast<const uint8_t*>(m.data()), &off, uint32_t(m.size()))) ||
      msg.Body.Body() == nullptr || msg.Body.Body()->GetTypeId() != ReadRequest::kTypeId)
    return {};
  const auto& r = *static_cast<const ReadRequest*>(msg.Body.Body());
  uint8_t b[65536];
  uint32_t at = 0;
  if (MxFailed(OpcUaEncodeScalar(r.MaxAge, b, &at, sizeof b)) ||
      MxFailed(OpcUaEncodeScalar(r.TimestampsToReturn, b, &at, sizeof b)))
    return {};
  std::string out(reinterpret_cast<const char*>(b), at);
  std::vector<std::string> ids;
  for (int32_t i = 0; i < r.NodesToRead.Count(); ++i) {
    at = 0;
    if (MxFailed(r.NodesToRead.At(uint32_t(i))->Encode(b, &at, sizeof b))) return {};
    ids.emplace_back(reinterpret_cast<const char*>(b), at);
  }
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) out += id;
  return out;
}

// Both clients' requests of `nodes` values, compared; empty when they agree, else why.
std::string CompareRequests(uint32_t nodes) {
  RequestCapture capture(nodes);
  std::string ours, theirs;
  {
    Rig rig(nodes, false, capture.Url());
    if (!rig.Operate()) return "our client did not operate through the proxy";
    ours = capture.Take();
  }
  MeasurePeer(capture.Url(), nodes == 1 ? "single" : "list", 0.2, Cpus().peer);
  theirs = capture.Take();
  if (ours.empty() || theirs.empty()) return "a client's request was not seen on the wire";
  uint32_t ourSize = 0, theirSize = 0;
  const std::string a = RequestBody(ours, &ourSize), b = RequestBody(theirs, &theirSize);
  if (a.empty() || b.empty()) return "a request does not decode";
  if (a != b) {
    auto hex = [](const std::string& t) {
      std::string h;
      char x[4];
      for (size_t i = 0; i < t.size() && i < 96; ++i) std::snprintf(x, sizeof x, "%02x", uint8_t(t[i])), h += x;
      return h;
    };
    return "the requests differ after their headers: " + hex(a) + " and " + hex(b);
  }
  if (ourSize != theirSize)
    return "the messages differ in size: " + std::to_string(ourSize) + " and " + std::to_string(theirSize) + " bytes";
  return {};
}

// Rounds of our client and the open62541 client one after the other; the medians.
void SideBySide(benchmark::State& state, uint32_t nodes) {
  const std::string why = CompareRequests(nodes);
  if (!why.empty()) {
    state.SkipWithError(why.c_str());
    return;
  }
  cpu_set_t before;
  sched_getaffinity(0, sizeof before, &before);
  if (!Pin(Server()->Pid(), Cpus().common)) {
    state.SkipWithError("the server cannot be pinned to its processor");
    return;
  }
  std::vector<double> ourRate, ourCpu, ourUser, ourSystem, ourWaits, peerRate, peerCpu, peerUser, peerSystem,
      peerWaits;
  for (auto _ : state) {
    Rig rig(nodes, false);
    if (!rig.Operate()) {
      state.SkipWithError("the client did not reach its operating state");
      break;
    }
    for (int round = 0; round < kRounds; ++round) {
      // Every other round the clients swap processors and order, so that neither
      // keeps a better processor or the place right after the other.
      const bool swapped = round % 2 == 1;
      if (!Pin(0, swapped ? Cpus().peer : Cpus().ours)) {
        state.SkipWithError("the client cannot be pinned to its processor");
        break;
      }
      Figures ours, peer;
      const auto runOurs = [&] { ours = MeasureOurs(rig, nodes, Server()->Port(), kSecondsPerPart); };
      const auto runPeer = [&] {
        peer = MeasurePeer(Server()->Url(), nodes == 1 ? "single" : "list", kSecondsPerPart,
                           swapped ? Cpus().ours : Cpus().peer);
      };
      if (swapped) {
        runPeer();
        runOurs();
      } else {
        runOurs();
        runPeer();
      }
      if (peer.requestsPerSecond == 0) {
        state.SkipWithError("the open62541 client did not report");
        break;
      }
      ourRate.push_back(ours.valuesPerSecond);
      ourCpu.push_back(ours.cpuUsPerRequest);
      ourUser.push_back(ours.userUsPerRequest);
      ourSystem.push_back(ours.systemUsPerRequest);
      ourWaits.push_back(ours.waitsPerRequest);
      peerRate.push_back(peer.valuesPerSecond);
      peerCpu.push_back(peer.cpuUsPerRequest);
      peerUser.push_back(peer.userUsPerRequest);
      peerSystem.push_back(peer.systemUsPerRequest);
      peerWaits.push_back(peer.waitsPerRequest);
    }
  }
  sched_setaffinity(0, sizeof before, &before);
  state.counters["ours values/s"] = Median(ourRate);
  state.counters["ours cpu us/read"] = Median(ourCpu);
  state.counters["ours user us/read"] = Median(ourUser);
  state.counters["ours system us/read"] = Median(ourSystem);
  state.counters["ours waits/read"] = Median(ourWaits);
  state.counters["open62541 waits/read"] = Median(peerWaits);
  state.counters["open62541 user us/read"] = Median(peerUser);
  state.counters["open62541 system us/read"] = Median(peerSystem);
  state.counters["open62541 values/s"] = Median(peerRate);
  state.counters["open62541 cpu us/read"] = Median(peerCpu);
  state.counters["values/s ratio"] = Median(peerRate) != 0 ? Median(ourRate) / Median(peerRate) : 0;
  state.counters["cpu/read ratio"] = Median(peerCpu) != 0 ? Median(ourCpu) / Median(peerCpu) : 0;
}

void BM_ReadListOf100SideBySide(benchmark::State& state) { SideBySide(state, 100); }
BENCHMARK(BM_ReadListOf100SideBySide)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_SingleReadsSideBySide(benchmark::State& state) { SideBySide(state, 1); }
BENCHMARK(BM_SingleReadsSideBySide)->Iterations(1)->Unit(benchmark::kMillisecond);

// The same reads of 100 in a task that cycles every millisecond, as the runtime runs
// one: an answer that arrives within a cycle is followed by the next read in that cycle.
void BM_RtClientReadListOf100Cycle1ms(benchmark::State& state) {
  Rig rig(100, false);
  if (!rig.Operate()) {
    state.SkipWithError("the client did not reach its operating state");
    return;
  }
  const uint32_t start = rig.Values();
  const double c0 = ProcessCpuSeconds();
  auto t0 = std::chrono::steady_clock::now();
  timespec tick{};
  clock_gettime(CLOCK_MONOTONIC, &tick);
  for (auto _ : state) {
    rig.Cycle();
    tick.tv_nsec += 1000000;
    if (tick.tv_nsec >= 1000000000) {
      tick.tv_nsec -= 1000000000;
      ++tick.tv_sec;
    }
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &tick, nullptr);
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  const double values = rig.Values() - start;
  state.counters["values/s"] = values / seconds;
  state.counters["cpu us/read"] = values != 0 ? (ProcessCpuSeconds() - c0) * 1e6 * 100 / values : 0;
}
BENCHMARK(BM_RtClientReadListOf100Cycle1ms)->Iterations(2000)->Unit(benchmark::kMicrosecond);

// The node-opcua client on the same server, on a processor of its own: a program that
// prints {"readsPerSecond":..,"valuesPerSecond":..,"cpuUsPerRead":..} (its whole
// process's CPU time per single read).
void BM_NodeOpcuaClientSameReads(benchmark::State& state) {
  const std::string command = "taskset -c " + std::to_string(Cpus().peer) + " node " + DZ_SOURCE_DIR +
                              "/tools/node/bench/read_bench.js " + Server()->Url() + " " +
                              dztest::UaTestServer::kNamespace + " 2";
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
  if (reads == 0) state.SkipWithError("the node-opcua client did not report");
  state.counters["requests/s (single)"] = reads;
  state.counters["values/s (lists of 100)"] = values;
  state.counters["cpu us/request"] = cpu;
}
BENCHMARK(BM_NodeOpcuaClientSameReads)->Iterations(1)->Unit(benchmark::kMillisecond);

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
