// JSON symbol access (index group 0xF070) as routed requests: one request that reads
// 100 symbols, one that writes and reads back a structure, and the export text of a
// structure value, and a method call with its parameters. Allocation counts come from the runtime allocator.
#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "lnk_table_builder.h"
#include "module/messaging/lnk_watch_server_module.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/method_caller.h"
#include "runtime/object_server.h"
#include "runtime/router.h"
#include "tests/support/must.h"

namespace {

// Size of the byte area behind group 0x4020. The table below places value_i at 4 * i (up to 396),
// MAIN.point at 1024 and MAIN.calc at 1040, all inside it.
constexpr uint32_t kMemory = 4096;

class JsonDevice : public CLnkWatchServerModule {
 public:
  uint8_t memory[kMemory] = {};
  // Only group 0x4020 resolves. The sum is taken in 64 bits so a large offset cannot wrap: offset
  // 4092 with size 4 ends at 4096 and passes, while offset 4093 with size 4 reaches 4097 and gives
  // nullptr.
  uint8_t* ResolveAreaPointer(uint32_t group, uint32_t offset, uint32_t size, uint32_t*) override {
    if (group != 0x4020 || uint64_t(offset) + size > kMemory) return nullptr;
    return memory + offset;
  }
};

class JsonClient : public CLnkWatchServerModule {
 public:
  uint32_t lastResult = 0;
  uint32_t lastLength = 0;
  // Keeps only the latest confirmation, so RunJson can check just the result of the last request
  // of a run.
  void LnkReadWriteCon(const HopAddr&, uint32_t, uint32_t r, uint32_t length, const uint8_t*) override {
    lastResult = r;
    lastLength = length;
  }
};

struct JsonSetup {
  mxrt::CRouter router;
  mxrt::CObjectServer server;
  JsonClient client;
  JsonDevice device;
  mxrt::CMethodCaller caller;
  JsonSetup() {
    DZ_MUST(server.RegisterObject(kMxRouterOid, static_cast<IMxRouter*>(&router)));
    server.SetServiceInterface(MxIids::MethodCaller, &caller);
    DZ_MUST(client.MessagingOpen(&server));
    DZ_MUST(device.MessagingOpen(&server));
    dztest::LnkTableBuilder t;
    // ok is a bit member at bit 48, which is byte 6 of the 8-byte structure, after x (bytes 0–3)
    // and y (bytes 4–5).
    t.Struct("ST_Point", 8).Member("x", "DINT", 0, 4).Member("y", "INT", 4, 2).BitMember("ok", "BOOL", 48, 1);
    for (uint32_t i = 0; i < 100; ++i) t.Symbol("MAIN.value_" + std::to_string(i), "DINT", 0x4020, 4 * i, 4);
    t.Symbol("MAIN.point", "ST_Point", 0x4020, 1024, 8);
    dztest::LnkMethodDef add;
    add.name = "Add";
    add.returnType = "DINT";
    add.returnSize = 4;
    add.params = {{"a", "DINT", 4, 1, 0}, {"b", "INT", 2, 1, 0}, {"sum", "LINT", 8, 2, 0}};
    t.Struct("FB_Calc", 8).Member("v", "DINT", 0, 4).Method(add);
    t.Symbol("MAIN.calc", "FB_Calc", 0x4020, 1040, 8);
    std::vector<mxrt::MethodFn> methods(1);
    // The method reads a as a 32-bit word and b as a 16-bit word, and treats words[2] as an
    // address that receives the 8-byte sum. With a = 40000 and b = -2, 39998 is written there and
    // also returned.
    methods[0] = [](void*, MxMethodCall& c) {
      const int64_t sum = int64_t(int32_t(c.words[0])) + int16_t(c.words[1]);
      std::memcpy(reinterpret_cast<void*>(uintptr_t(c.words[2])), &sum, 8);
      c.returnWord = uint32_t(sum);
      return MX_OK;
    };
    // Registered under device.memory + 1040, the same address MAIN.calc's offset resolves to
    // through ResolveAreaPointer.
    caller.RegisterObject(device.memory + 1040, std::move(methods));
    const std::vector<uint8_t> block = t.Download2();
    MxIgnore(device.InstallDownload(LnkGroup::SymbolDownload2, block.data(), static_cast<uint32_t>(block.size())),
             "the bench measures the calls below");
    // Filled after the install with the low byte of i * 13, so the symbols read non-zero values:
    // byte 1024 holds 0, byte 1025 holds 13, byte 1026 holds 26.
    for (uint32_t i = 0; i < kMemory; ++i) device.memory[i] = static_cast<uint8_t>(i * 13);
  }
  ~JsonSetup() {
    // The method caller is removed from the server before either module is closed.
    server.SetServiceInterface(MxIids::MethodCaller, nullptr);
    client.MessagingClose();
    device.MessagingClose();
  }
};

void ReportAllocations(benchmark::State& state, uint64_t before) {
  // Allocations from the given count to now, divided by the number of timed iterations.
  state.counters["allocs/op"] =
      benchmark::Counter(double(MxOsControl::AllocationCount() - before) / double(state.iterations()));
}

// One routed request per round: read-write indication, reply, confirmation.
void RunJson(benchmark::State& state, JsonSetup& s, const std::string& text, uint32_t readLength) {
  // The client sends every request to the device's own routing address through the registered
  // router.
  const HopAddr to = s.device.OwnRoutingAddress();
  const uint64_t before = MxOsControl::AllocationCount();
  // The write length is text.size() + 1, so the terminating NUL of c_str() is sent too; any
  // request the call refuses stops the run through DZ_MUST.
  for (auto _ : state)
    DZ_MUST(s.client.LnkReadWriteReq(to, 1, LnkGroup::Json, 0, readLength, static_cast<uint32_t>(text.size() + 1),
                                     text.c_str()));
  ReportAllocations(state, before);
  // Only the last confirmation is checked, because lastResult is overwritten by each round.
  if (s.client.lastResult != 0) state.SkipWithError("request failed");
}

// "JSON read of 100 symbols": [{"symbol":"MAIN.value_0"}, ...] in one request.
void BM_JsonRead100(benchmark::State& state) {
  JsonSetup s;
  std::string text = "[";
  for (uint32_t i = 0; i < 100; ++i)
    text += (i != 0 ? ",{\"symbol\":\"MAIN.value_" : "{\"symbol\":\"MAIN.value_") + std::to_string(i) + "\"}";
  text += "]";
  // The read length of 16384 bytes is the room offered for the answer to all 100 symbols.
  RunJson(state, s, text, 16384);
  state.counters["ns/symbol"] = benchmark::Counter(double(state.iterations()) * 100,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_JsonRead100);

void BM_JsonWriteStruct(benchmark::State& state) {
  JsonSetup s;
  RunJson(state, s, "{\"symbol\":\"MAIN.point\",\"value\":{\"x\":-5,\"y\":7,\"ok\":true}}", 256);
}
BENCHMARK(BM_JsonWriteStruct);

// A method call: parameters by name, the return value and the parameters answered.
void BM_JsonMethodCall(benchmark::State& state) {
  JsonSetup s;
  // a = 40000 is out of INT range but fits a DINT, and b = -2 exercises the sign of the 16-bit
  // word read by the method.
  RunJson(state, s, "{\"symbol\":\"MAIN.calc#Add\",\"parameter\":{\"a\":40000,\"b\":-2}}", 256);
}
BENCHMARK(BM_JsonMethodCall);

void BM_JsonValueExport(benchmark::State& state) {
  JsonSetup s;
  char text[128];
  const uint64_t before = MxOsControl::AllocationCount();
  for (auto _ : state) {
    // Reset to the full 128 bytes before every call, because the call receives size by pointer.
    uint32_t size = sizeof(text);
    // Exports the 8 bytes at offset 1024, which is MAIN.point's storage, as the text of an
    // ST_Point value.
    MxIgnore(s.device.GetValueJsonText("ST_Point", 8, s.device.memory + 1024, &size, text),
             "the bench measures the calls below");
    benchmark::DoNotOptimize(text);
  }
  ReportAllocations(state, before);
}
BENCHMARK(BM_JsonValueExport);

}  // namespace
