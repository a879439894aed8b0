// Receive of a 1,400-byte SignAndEncrypt network message through the subscriber object
// of a configured connection, at the entry the UDP endpoint calls: address and port
// check, verification, decryption, replay check and decode into the dataset image.
// AES-128-CTR and AES-256-CTR. Beside it, in alternating batches of the same run, the
// replay check alone on the same sequence numbers, so that the cost of the path
// without it shows as the difference. Runtime-allocator blocks per receive.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cstdlib>

#include "connection_bench_environment.h"
#include "os/mx_os_control.h"
#include "pubsub/uadp_replay_window.h"
#include "pubsub_key_record.h"
#include "secured_writer.h"
#include "tests/support/must.h"

namespace {

using namespace psbench;

constexpr int kExtra = 147;          // LREALs beyond the first two: a 1,400-byte message
// Messages received round and round: more than the receiver keeps nonces of, so that each
// is taken again when its turn comes.
constexpr uint32_t kRing = 2 * UadpReplayWindow::kNonceRecord;
constexpr uint32_t kStep = 65536 / kRing;  // sequence numbers apart: each newer than the last

// Messages of connection C0's writer (publisher 100, group 1, writer 1), encoded by our
// writer with the same keys; message k carries the value k in its DINT.
struct Ring {
  std::vector<Bytes> messages;
  std::vector<uint16_t> sequenceNumbers;
  std::vector<uint64_t> nonces;

  explicit Ring(uint32_t aesBits) {
    Bytes last;
    SecuredWriter writer(
        aesBits, kExtra,
        [](void* context, const uint8_t* data, uint32_t length, uint32_t, uint32_t, uint32_t) {
          static_cast<Bytes*>(context)->assign(data, data + length);
          return MxResult{MX_OK};
        },
        &last);
    // The group header's sequence number rises by one per message: keep every kStep-th.
    for (uint32_t n = 0; n < 65536; ++n) {
      DZ_MUST(writer.Write(int32_t(n / kStep)));
      if (n % kStep == 0) {
        messages.push_back(last);
        sequenceNumbers.push_back(uint16_t(n));
        // Flags, ExtendedFlags1, PublisherId (2), GroupFlags, WriterGroupId (2),
        // SequenceNumber (2), payload header (3), SecurityFlags, token (4), nonce length 8.
        if (last.size() < 26 || last[17] != 8) std::abort();
        nonces.push_back(UadpReplayWindow::NonceKey(last.data() + 18, 8));
      }
    }
  }
};

int64_t ThreadNanos() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

void SubscriberReceiveSignAndEncrypt(benchmark::State& state) {
  const uint32_t aesBits = uint32_t(state.range(0));
  const Ring ring(aesBits);
  Environment env(Configuration(1, 1e9, true, kExtra, kUadpSecuritySignAndEncrypt), kExtra);
  COpcUaPubSubConnection* sub = env.First(OpcUaPsKind::Subscriber);
  if (sub == nullptr) return state.SkipWithError("no subscriber");
  const Bytes keys = dztest::PubSubKeyRecord("SG1", 1, 0x7FFFFFFF, KeyData(aesBits));
  if (sub->SetSecurityKeys(keys.data(), uint32_t(keys.size())) != MX_OK) return state.SkipWithError("keys refused");
  for (int i = 0; i < 300 && !sub->IsOperational(); ++i) env.Step();
  if (!sub->IsOperational()) return state.SkipWithError("subscriber not operational");
  auto* receiver = static_cast<COpcUaSubscriber*>(sub);
  const uint32_t address = receiver->LocalAddress();
  const uint16_t port = sub->GetConnectionPort();

  // The replay check alone, fed the same publisher, group, token and sequence numbers.
  UadpReplayWindow window;
  DZ_MUST(window.Reset(10));
  UadpPublisherId publisher;
  publisher.type = kUadpPublisherIdUInt16;
  publisher.number = 100;
  UadpReplayWindow::Message check;
  check.publisher = &publisher;
  check.hasGroupId = true;
  check.writerGroupId = 1;
  check.tokenId = 1;
  check.bits = 16;
  check.hasNonce = true;

  constexpr int kBatch = 32;
  uint32_t next = 0, nextCheck = 0;
  int64_t receiveNs = 0, windowNs = 0, receives = 0;
  env.Step();
  const UadpCounters before = sub->Counters();
  const uint64_t allocations = MxOsControl::AllocationCount();
  for (auto _ : state) {
    const int64_t t0 = ThreadNanos();
    for (int i = 0; i < kBatch; ++i) {
      const Bytes& m = ring.messages[next];
      next = (next + 1) % kRing;
      if (receiver->OnUdpReceive(address, port, m.data(), uint32_t(m.size()), 0x7F000001u, 50000) != MX_OK)
        state.SkipWithError("receive");
    }
    const int64_t t1 = ThreadNanos();
    for (int i = 0; i < kBatch; ++i) {
      check.sequenceNumber = ring.sequenceNumbers[nextCheck];
      check.nonce = ring.nonces[nextCheck];
      nextCheck = (nextCheck + 1) % kRing;
      if (window.Check(check) != UadpReplayWindow::Verdict::Accept)
        state.SkipWithError("window");
    }
    const int64_t t2 = ThreadNanos();
    receiveNs += t1 - t0;
    windowNs += t2 - t1;
    receives += kBatch;
  }
  env.Step();  // the counters and the image reach the task
  const double n = double(receives);
  if (sub->Counters().receiveErrors != before.receiveErrors) state.SkipWithError("messages refused");
  // The DINT of the message received last.
  int32_t value = -1;
  uint32_t length = 4;
  void* p = &value;
  DZ_MUST(sub->GetObjPara(0x80000000u | (16 + 8 * kExtra), &length, &p, 0));
  if (value != int32_t((next + kRing - 1) % kRing)) state.SkipWithError("values");
  state.counters["bytes"] = double(ring.messages[0].size());
  state.counters["allocs_per_receive"] = double(MxOsControl::AllocationCount() - allocations) / n;
  state.counters["taken_per_receive"] = double(sub->Counters().received - before.received) / n;
  state.counters["us_per_receive"] = double(receiveNs) / n / 1000.0;
  state.counters["us_replay_check"] = double(windowNs) / n / 1000.0;
  state.counters["us_without_replay_check"] = double(receiveNs - windowNs) / n / 1000.0;
  state.counters["ratio_to_without"] = double(receiveNs) / double(receiveNs - windowNs);
}
BENCHMARK(SubscriberReceiveSignAndEncrypt)
    ->Arg(128)
    ->Arg(256)
    ->Repetitions(7)
    ->ReportAggregatesOnly(true)
    ->DisplayAggregatesOnly(true);

}  // namespace
