// Cost of a routed command round trip between two in-process devices on the
// stand-in router: request built and routed, indication, response, confirmation.
#include <benchmark/benchmark.h>

#include <cstring>

#include "module/messaging/lnk_watch_server_module.h"
#include "runtime/object_server.h"
#include "runtime/router.h"
#include "tests/support/must.h"

namespace {

// Serves the requests that the Counting module sends. Every read and write is answered at once
// with result 0, and reads carry bytes from the zero-filled value array.
class Answering : public CLnkWatchServerModule {
 public:
  uint8_t value[256] = {};
  // A read answers with n bytes of value only when n fits its 256 bytes. A request for 300 bytes
  // still gets result 0, but with a length of 0 and no data.
  void LnkReadInd(const HopAddr& s, uint32_t id, uint32_t g, uint32_t o, uint32_t n) override {
    DZ_MUST(LnkReadRes(s, id, 0, n <= sizeof(value) ? n : 0, value));
  }
  // The written data and its addressing are ignored; only the invoke id is echoed back, with
  // result 0.
  void LnkWriteInd(const HopAddr& s, uint32_t id, uint32_t, uint32_t, uint32_t, const uint8_t*) override {
    DZ_MUST(LnkWriteRes(s, id, 0));
  }
};

// The requesting side. Every read, write and read-write confirmation adds one, and each benchmark
// checks the total against its iteration count after the loop.
class Counting : public CLnkWatchServerModule {
 public:
  uint64_t confirmations = 0;
  void LnkReadCon(const HopAddr&, uint32_t, uint32_t, uint32_t, const uint8_t*) override { ++confirmations; }
  void LnkWriteCon(const HopAddr&, uint32_t, uint32_t) override { ++confirmations; }
  void LnkReadWriteCon(const HopAddr&, uint32_t, uint32_t, uint32_t, const uint8_t*) override { ++confirmations; }
};

// The router is registered in the server before either module opens messaging through that server.
// The destructor body closes both modules before the members are destroyed, so the router and
// server still exist while the modules close.
struct Setup {
  mxrt::CRouter router;
  mxrt::CObjectServer server;
  Counting a;
  Answering b;
  Setup() {
    DZ_MUST(server.RegisterObject(kMxRouterOid, static_cast<IMxRouter*>(&router)));
    DZ_MUST(a.MessagingOpen(&server));
    DZ_MUST(b.MessagingOpen(&server));
  }
  ~Setup() {
    a.MessagingClose();
    b.MessagingClose();
  }
};

void BM_ReadRoundTrip(benchmark::State& state) {
  Setup s;
  // The arguments are 4 and 256, and both are within Answering's 256-byte limit, so every answer
  // carries data.
  const uint32_t length = static_cast<uint32_t>(state.range(0));
  uint32_t id = 0;
  // Incrementing id gives each request its own invoke id.
  for (auto _ : state) DZ_MUST(s.a.LnkReadReq(s.b.OwnRoutingAddress(), ++id, 0x4020, 0, length));
  if (s.a.confirmations != static_cast<uint64_t>(state.iterations())) state.SkipWithError("lost confirmations");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadRoundTrip)->Arg(4)->Arg(256);

void BM_WriteRoundTrip(benchmark::State& state) {
  Setup s;
  uint8_t data[64] = {};
  uint32_t id = 0;
  for (auto _ : state) DZ_MUST(s.a.LnkWriteReq(s.b.OwnRoutingAddress(), ++id, 0x4020, 0, sizeof(data), data));
  if (s.a.confirmations != static_cast<uint64_t>(state.iterations())) state.SkipWithError("lost confirmations");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteRoundTrip);

// Queued delivery: the round trip through the queue, pumped one command at a time.
void BM_ReadRoundTripQueued(benchmark::State& state) {
  Setup s;
  // With queuing on, a routed command waits in the router until Pump delivers it.
  s.router.SetQueued(true);
  uint32_t id = 0;
  for (auto _ : state) {
    DZ_MUST(s.a.LnkReadReq(s.b.OwnRoutingAddress(), ++id, 0x4020, 0, 4));
    // The first Pump delivers the request to b, whose response is queued in turn. The second Pump
    // delivers that response to a, so each iteration completes one confirmation.
    s.router.Pump();
    s.router.Pump();
  }
  if (s.a.confirmations != static_cast<uint64_t>(state.iterations())) state.SkipWithError("lost confirmations");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadRoundTripQueued);

// A sum-up read of ten 4-byte values: one round trip, ten captured sub-answers.
void BM_SumUpRead10(benchmark::State& state) {
  Setup s;
  uint8_t records[120];
  // Ten 12-byte records, each holding an index group, an offset and a length. Record 3, for
  // example, occupies bytes 36 to 47 and asks for offset 12 with length 4.
  for (uint32_t i = 0; i < 10; ++i) {
    HopPutU32(records + 12 * i, 0x4020);
    HopPutU32(records + 12 * i + 4, 4 * i);
    HopPutU32(records + 12 * i + 8, 4);
  }
  uint32_t id = 0;
  // 10 is the record count, and 120 is the read length for ten 4-byte values with their
  // sub-results. The records themselves are written as the 120-byte write part.
  for (auto _ : state) DZ_MUST(s.a.LnkReadWriteReq(s.b.OwnRoutingAddress(), ++id, 0xF084, 10, 120, sizeof(records), records));
  if (s.a.confirmations != static_cast<uint64_t>(state.iterations())) state.SkipWithError("lost confirmations");
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SumUpRead10);

}  // namespace
