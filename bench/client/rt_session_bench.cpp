// The own client's session against the node-opcua test server: single reads and read
// lists of 100 values per second, cycle by cycle without pause, and the runtime
// allocations per read; beside them a node-opcua client doing the same reads on the
// same server.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>

#include "client/opcua_rt_session.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/runtime.h"
#include "tests/support/must.h"
#include "tests/support/ua_test_server.h"
#include "tests/support/variant_builders.h"

namespace {

// The server and one connected session shared by the benchmarks of this program.
class Bench {
 public:
  // A function-local static, so the test server is started and the session connected by the first
  // benchmark that calls Get, and everything is torn down by the destructor at program exit.
  static Bench& Get() {
    static Bench bench;
    return bench;
  }
  bool Ready() const { return m_ready; }
  COpcUaRtSession* Session() { return m_session; }
  uint16_t Namespace() const { return m_ns; }
  std::string Url() const { return m_server.Url(); }
  // Read value of the last answer (so that nothing is optimised away).
  int32_t answers = 0;

  // Receives the session's callbacks; only read responses change anything, and every other
  // callback is accepted and ignored.
  class Client final : public IOpcUaRtSessionCallback {
   public:
    explicit Client(Bench* b) : m_b(b) {}
    // Reference counts stay fixed at 1 because the object is a member of Bench and is never freed
    // through Release.
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    MxResult QueryInterface(const MxGuid&, void** out) override {
      *out = nullptr;
      return MX_E_NOINTERFACE;
    }
    MxResult OnReadResponse(uint32_t, uint32_t, const OpcUaArray<OpcUaDataValue>& r,
                            const OpcUaArray<OpcUaDiagnosticInfo>&) override {
      // Each read response adds exactly one answer, whatever its result count, so a read of 100
      // values still counts as one answer.
      m_b->answers += r.Count() > 0 ? 1 : 1;
      return MX_OK;
    }
    MxResult OnWriteResponse(uint32_t, uint32_t, const OpcUaArray<OpcUaStatusCode>&,
                             const OpcUaArray<OpcUaDiagnosticInfo>&) override { return MX_OK; }
    MxResult OnCallResponse(uint32_t, uint32_t, const OpcUaArray<CallMethodResult>&,
                            const OpcUaArray<OpcUaDiagnosticInfo>&) override { return MX_OK; }
    void OnBrowseResponse(uint32_t, uint32_t, const OpcUaArray<BrowseResult>&,
                          const OpcUaArray<OpcUaDiagnosticInfo>&) override {}
    void OnRequestHandleResponse(uint32_t, uint32_t, const OpcUaExtensionObject*) override {}
    void OnConnectionClosed() override {}
    // snprintf truncates to size, so a buffer shorter than six bytes receives a cut name.
    MxResult GetHostName(char* buffer, uint32_t size) override {
      std::snprintf(buffer, size, "bench");
      return MX_OK;
    }
    void OnDataChange(const PublishResponse&, uint32_t) override {}
    void OnCreateSubscriptionResponse(uint32_t, uint32_t, uint32_t, double, uint32_t, uint32_t) override {}
    void OnCreateMonitoredItemsResponse(uint32_t, uint32_t, const OpcUaArray<MonitoredItemCreateResult>&,
                                        const OpcUaArray<OpcUaDiagnosticInfo>&) override {}

   private:
    Bench* m_b;
  };

  // Runs cycles until the number of answers reaches target (bounded).
  bool CycleUntilAnswers(int32_t target) {
    // answers only grows inside Cycle, through OnReadResponse; after 50,000,000 cycles without
    // reaching target the loop gives up and the function returns false.
    for (long i = 0; i < 50000000L && answers < target; ++i) DZ_MUST(m_session->Cycle());
    return answers >= target;
  }

 private:
  // Any early return leaves m_ready false, so every benchmark skips; the destructor then tears
  // down only a session object that was actually created.
  Bench() : m_client(this) {
    // The boot project directory is created and registered before the session object is made.
    std::filesystem::create_directories(std::string(DZ_BINARY_DIR) + "/rt_session_boot");
    MxOsControl::SetBootProjectPath((std::string(DZ_BINARY_DIR) + "/rt_session_boot").c_str());
    if (!m_server.Start()) return;
    void* out = nullptr;
    if (MxFailed(CreateOpcUaRtSession(OpcUaClsids::RtSession, MxIids::Object, &out))) return;
    m_object = static_cast<IMxObject*>(out);
    m_session = static_cast<COpcUaRtSession*>(m_object);
    // States are raised one step at a time, with Initialize between safe-op and op, so the session
    // holds its callback before it becomes operational.
    DZ_MUST(m_object->SetObjState(kMxStatePreop, &m_runtime.Server(), nullptr, 0));
    DZ_MUST(m_object->SetObjState(kMxStateSafeop, &m_runtime.Server(), nullptr, 0));
    DZ_MUST(m_session->Initialize(&m_client, 0));
    DZ_MUST(m_object->SetObjState(kMxStateOp, &m_runtime.Server(), nullptr, 0));
    const std::string url = m_server.Url();
    // Connect only starts the connection; the loop below cycles the session until it reports
    // connected or 50,000,000 cycles have passed.
    DZ_MUST(m_session->Connect(url.c_str(), uint32_t(url.size())));
    for (long i = 0; i < 50000000L && !m_session->IsConnected(); ++i) DZ_MUST(m_session->Cycle());
    // The namespace index of the test namespace, from the server's own listing.
    std::string ns = m_server.Namespaces();
    uint16_t index = 0;
    // Splits the space-separated listing and counts its tokens: for "a b X", with X the test
    // namespace, m_ns becomes 2. When no token matches, m_ns stays 0, and the ready check below
    // treats 0 as not found.
    for (size_t at = 0; at < ns.size(); ++index) {
      size_t end = ns.find(' ', at);
      if (end == std::string::npos) end = ns.size();
      if (ns.compare(at, end - at, dztest::UaTestServer::kNamespace) == 0) m_ns = index;
      at = end + 1;
    }
    m_ready = m_session->IsConnected() && m_ns != 0;
  }
  // Disconnects, then steps the states back down in reverse order to init before releasing the
  // object.
  ~Bench() {
    if (m_object != nullptr) {
      m_session->Disconnect();
      for (uint32_t s : {kMxStateSafeop, kMxStatePreop, kMxStateInit})
        DZ_MUST(m_object->SetObjState(s, &m_runtime.Server(), nullptr, 0));
      m_object->Release();
    }
  }

  // Members are destroyed after the destructor body, in reverse order, so the session is shut down
  // while the runtime and the server still exist; the server is destroyed last.
  dztest::UaTestServer m_server;
  mxrt::CRuntime m_runtime;
  Client m_client;
  IMxObject* m_object = nullptr;
  COpcUaRtSession* m_session = nullptr;
  uint16_t m_ns = 0;
  bool m_ready = false;
};

// One benchmark iteration is one Read of count nodes, plus the cycles until its response arrives.
void RunReads(benchmark::State& state, int count) {
  Bench& b = Bench::Get();
  if (!b.Ready()) {
    state.SkipWithError("node-opcua test server not available");
    return;
  }
  // The request borrows a block of ReadValueIds that the benchmark keeps.
  std::vector<ReadValueId> nodes(static_cast<size_t>(count));
  static const char* kNames[] = {"Scalar.Int32", "Scalar.Double", "Scalar.UInt16", "Scalar.Boolean", "Scalar.Float"};
  for (int i = 0; i < count; ++i) {
    // Nodes cycle through the five names: node 7 reads kNames[2], Scalar.UInt16, and a list of 100
    // reads each name 20 times.
    DZ_MUST(dztest::SetString(nodes[size_t(i)].NodeId, b.Namespace(), kNames[i % 5]));
    nodes[size_t(i)].AttributeId = 13;
  }
  // owner keeps the copied ReadValueIds for the whole run; each iteration hands the session a
  // fresh list built from owner's block.
  OpcUaArray<ReadValueId> owner;
  DZ_MUST(owner.Resize(count));
  for (int i = 0; i < count; ++i) *owner.At(uint32_t(i)) = nodes[size_t(i)];
  uint64_t allocations = 0;
  int64_t reads = 0;
  for (auto _ : state) {
    OpcUaArray<ReadValueId> list;
    list.Assign(owner);  // borrowed: the session empties the holder, the block stays
    const uint64_t before = MxOsControl::AllocationCount();
    // One response is expected per read, so the target is one more answer than the current count.
    const int32_t target = b.answers + 1;
    // A failed Read, or a response that does not arrive within the cycle bound, stops the run with
    // an error.
    if (MxFailed(b.Session()->Read(0x1000, 0, 3, &list)) || !b.CycleUntilAnswers(target)) {
      state.SkipWithError("read failed");
      break;
    }
    // Only the Read and the cycles are counted, because the snapshot is taken after list is
    // filled.
    allocations += MxOsControl::AllocationCount() - before;
    ++reads;
  }
  // Items are values: 50 reads of a list of 100 report 5000 items.
  state.SetItemsProcessed(reads * count);
  state.counters["reads_per_s"] = benchmark::Counter(double(reads), benchmark::Counter::kIsRate);
  // Guards the division when no read completed.
  state.counters["allocs_per_read"] = reads > 0 ? double(allocations) / double(reads) : 0;
}

void BM_RtSessionSingleRead(benchmark::State& state) { RunReads(state, 1); }
void BM_RtSessionReadList100(benchmark::State& state) { RunReads(state, 100); }

// The node-opcua client's rates on the same server, measured by the comparison script
// that the own client's benchmark uses too: single reads, then lists of 100 values.
void BM_NodeOpcuaClientSameReads(benchmark::State& state) {
  Bench& b = Bench::Get();
  if (!b.Ready()) {
    state.SkipWithError("node-opcua test server not available");
    return;
  }
  double reads = 0, values = 0;
  for (auto _ : state) {
    // Runs the node-opcua script as a child process with its stderr discarded; its standard output
    // is parsed line by line below.
    const std::string command = "node " + std::string(DZ_SOURCE_DIR) + "/tools/node/bench/read_bench.js " + b.Url() +
                                " " + dztest::UaTestServer::kNamespace + " 2 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) break;
    char line[256] = {};
    // Only lines of exactly this JSON form set the figures, and a later matching line overwrites
    // an earlier one.
    while (std::fgets(line, sizeof line, p) != nullptr)
      std::sscanf(line, "{\"readsPerSecond\":%lf,\"valuesPerSecond\":%lf}", &reads, &values);
    pclose(p);
  }
  // reads stays 0 when the process could not be started or printed no matching line.
  if (reads <= 0) state.SkipWithError("node-opcua client did not report");
  state.counters["reads_per_s (single)"] = reads;
  state.counters["values_per_s (lists of 100)"] = values;
}

}  // namespace

// Wall time is measured because it includes the waits for the server's responses, not only this
// thread's CPU time.
BENCHMARK(BM_RtSessionSingleRead)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_RtSessionReadList100)->MinTime(2.0)->UseRealTime();
// A single iteration, since each iteration launches the script, which measures its own rates.
BENCHMARK(BM_NodeOpcuaClientSameReads)->Iterations(1)->UseRealTime();
