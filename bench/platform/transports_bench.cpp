// Cost of the runtime stand-ins on the cyclic paths: the JSON reader over a PubSub data
// message of 100 fields (copying and in place, MB/s and allocations per parse), and a
// 1472-byte UDP datagram sent and polled over loopback (allocations per datagram).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/json_reader.h"
#include "runtime/runtime.h"
#include "runtime/udp_endpoint.h"
#include "tests/support/must.h"

namespace {

// Counts every SAX event and always returns MX_OK, so the parse runs to the end. AddRef and
// Release return a fixed 1 because the handler lives on the stack and is never reference-counted.
class CCounting final : public IJsonSaxHandler {
 public:
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  MxResult QueryInterface(const MxGuid&, void**) override { return MX_E_NOINTERFACE; }
  MxResult StartObject() override { return Tick(); }
  MxResult EndObject() override { return Tick(); }
  MxResult StartArray() override { return Tick(); }
  MxResult EndArray() override { return Tick(); }
  MxResult Key(const char*, uint32_t) override { return Tick(); }
  MxResult String(const char*, uint32_t) override { return Tick(); }
  MxResult Int(int32_t) override { return Tick(); }
  MxResult Uint(uint32_t) override { return Tick(); }
  MxResult Int64(int64_t) override { return Tick(); }
  MxResult Uint64(uint64_t) override { return Tick(); }
  MxResult Double(double) override { return Tick(); }
  MxResult Bool(bool) override { return Tick(); }
  MxResult Null() override { return Tick(); }
  MxResult RawNumber(const char*, uint32_t) override { return Tick(); }
  uint64_t events = 0;

 private:
  MxResult Tick() {
    ++events;
    return MX_OK;
  }
};

// A "ua-data" message with 100 fields of mixed types, as a JSON publisher sends it.
std::string DataMessage() {
  // The header and the single message's envelope come first, and the 100 payload fields are
  // appended after them.
  std::string s =
      R"({"MessageId":"5D1F3A7C-1B2C-4D5E-8F90-A1B2C3D4E5F6","MessageType":"ua-data","PublisherId":"4711",)"
      R"("Messages":[{"DataSetWriterId":1,"SequenceNumber":1234,"Timestamp":"2026-12-12T22:10:00.1234567Z","Payload":{)";
  for (int i = 0; i < 100; ++i) {
    if (i) s += ',';
    s += "\"Field" + std::to_string(i) + "\":";
    // The field type cycles with i % 4. Field 0 becomes 7, field 1 becomes 1.125e-3, field 2
    // becomes false (2 & 4 is 0), field 6 becomes true, and field 3 becomes a string.
    switch (i % 4) {
      case 0: s += std::to_string(i * 1000 + 7); break;
      case 1: s += std::to_string(i) + ".125e-3"; break;
      case 2: s += (i & 4) ? "true" : "false"; break;
      default: s += "\"text value " + std::to_string(i) + "\""; break;
    }
  }
  // Closes Payload, the message object, the Messages array and the root object, in that order.
  return s + "}}]}";
}

void JsonReaderParse(benchmark::State& state) {
  const bool inSitu = state.range(0) != 0;
  IJsonSaxReader* reader = nullptr;
  DZ_MUST(CreateJsonReaderObject(MxIids::JsonReader, reinterpret_cast<void**>(&reader)));
  const std::string text = DataMessage();
  // The extra byte holds the terminating zero that the in-situ parse gets.
  std::vector<char> buffer(text.size() + 1);
  CCounting handler;
  uint64_t allocations = 0;
  for (auto _ : state) {
    MxResult r;
    if (inSitu) {
      // An in-place parse may write into its buffer, so the text is restored before every parse,
      // and the copy is kept out of the measured time.
      state.PauseTiming();
      std::copy(text.begin(), text.end(), buffer.begin());
      buffer[text.size()] = 0;
      state.ResumeTiming();
      // The allocation count brackets the parse call alone, so the copy never adds to
      // allocs/parse.
      const uint64_t before = MxOsControl::AllocationCount();
      r = reader->ParseInSitu(&handler, buffer.data(), static_cast<uint32_t>(text.size()), 0);
      allocations += MxOsControl::AllocationCount() - before;
    } else {
      const uint64_t before = MxOsControl::AllocationCount();
      r = reader->Parse(&handler, text.data(), static_cast<uint32_t>(text.size()), 0);
      allocations += MxOsControl::AllocationCount() - before;
    }
    if (r != MX_OK) state.SkipWithError("parse failed");
  }
  // Bytes per second is counted on the text length without the terminating zero.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["allocs/parse"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(text.size());
  reader->Release();
}
BENCHMARK(JsonReaderParse)->Arg(0)->Arg(1)->ArgNames({"inSitu"});

// Adds up the length of every datagram it receives, so the benchmark can compare received bytes
// with sent bytes afterwards.
class CSink final : public IMxUdpReceiveCallback {
 public:
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  MxResult QueryInterface(const MxGuid&, void**) override { return MX_E_NOINTERFACE; }
  MxResult OnUdpEvent(uint32_t, uint16_t) override { return MX_OK; }
  MxResult OnUdpReceive(uint32_t, uint16_t, const uint8_t*, uint32_t length, uint32_t, uint16_t) override {
    bytes += length;
    return MX_OK;
  }
  uint64_t bytes = 0;
};

void UdpSendAndPoll(benchmark::State& state) {
  mxrt::CRuntime rt;
  void* out = nullptr;
  DZ_MUST(rt.Server().CreateObject(MxClsids::UdpEndpoint, MxIids::UdpEndpoint, &out, "udp", 0, 0, kMxStateOp));
  auto* endpoint = static_cast<IMxUdpEndpoint*>(out);
  IMxUdpPort* port = nullptr;
  DZ_MUST(endpoint->QueryInterface(MxIids::UdpPort, reinterpret_cast<void**>(&port)));
  CSink sink;
  const uint16_t listen = 48611;
  if (endpoint->OpenPort(listen, &sink) != MX_OK) state.SkipWithError("port in use");
  std::vector<uint8_t> datagram(1472, 0x5A);
  uint64_t allocations = 0;
  for (auto _ : state) {
    const uint64_t before = MxOsControl::AllocationCount();
    DZ_MUST(endpoint->SendTo(0x7F000001, listen, 0, 1472, datagram.data(), 1, nullptr));
    DZ_MUST(port->Poll());
    allocations += MxOsControl::AllocationCount() - before;
  }
  // Every datagram must have arrived in full. After 1,000 iterations, for example, the sink must
  // hold 1,472,000 bytes.
  if (sink.bytes != static_cast<uint64_t>(state.iterations()) * 1472) state.SkipWithError("datagrams lost");
  state.counters["allocs/datagram"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
  // Teardown order: the port is closed, the port interface is released, the object is taken to the
  // init state, and only then is the endpoint reference dropped.
  DZ_MUST(endpoint->ClosePort(listen));
  port->Release();
  IMxObject* object = nullptr;
  DZ_MUST(endpoint->QueryInterface(MxIids::Object, reinterpret_cast<void**>(&object)));
  DZ_MUST(object->SetObjState(kMxStateInit, &rt.Server(), nullptr, 0));
  object->Release();
  endpoint->Release();
}
BENCHMARK(UdpSendAndPoll);

}  // namespace
