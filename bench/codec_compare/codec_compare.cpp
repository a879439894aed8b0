// Side-by-side comparison of our binary codec with open62541 1.4 in one process:
// the four messages of messages.h, decoded and freed in batches of 1 and of 32
// messages alive at once, and encoded again, with glibc's default malloc (nothing
// tuned). Reported per codec: messages/s (median of 9 rounds), allocations and
// bytes held per decoded message (usable block sizes while the batch is alive),
// allocations per encode; page faults per decoded message while the rounds ran
// (memory that the allocator gave back to the kernel and touches again); and the
// ratio ours / open62541.
//   build/bench/bench_codec_compare [milliseconds per round, default 40] [message number 1-4]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sys/resource.h>

#include "../side_by_side.h"
#include "alloc_meter.h"
#include "codecs.h"
#include "messages.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRounds = 9;

struct Figures {
  double decodeRate = 0;  // messages/s, decode + free
  double decodeAllocs = 0;
  double decodeBytes = 0;
  double decodeFaults = 0;  // minor page faults per decoded message
  double encodeRate = 0;
  double encodeAllocs = 0;
  bool sameBytes = false;
  bool ok = false;
};

uint64_t MinorFaults() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return uint64_t(usage.ru_minflt);
}

// Runs body (which handles count messages) for about roundMs per round; messages/s.
template <typename F>
double Rate(int roundMs, size_t count, F&& body) {
  std::vector<double> rates;
  for (int r = 0; r < kRounds; ++r) {
    size_t done = 0;
    const auto start = Clock::now();
    auto now = start;
    do {
      body();
      done += count;
      now = Clock::now();
    } while (now - start < std::chrono::milliseconds(roundMs));
    rates.push_back(double(done) / std::chrono::duration<double>(now - start).count());
  }
  return sidebyside::Median(rates);
}

Figures Measure(Codec* codec, const CompareMessage& m, size_t batch, int roundMs) {
  Figures f;
  if (!codec->Select(m)) return f;
  std::vector<void*> values(batch, nullptr);
  // Heap figures of one batch alive at once.
  const AllocSnapshot before = AllocMeterNow();
  for (size_t i = 0; i < batch; ++i) values[i] = codec->Decode(m.encoded.data(), m.encoded.size());
  const AllocSnapshot alive = AllocMeterNow();
  for (void* v : values)
    if (v == nullptr) return f;
  f.decodeAllocs = double(alive.allocations - before.allocations) / double(batch);
  f.decodeBytes = double(alive.liveBytes - before.liveBytes) / double(batch);
  // Encoding: the same bytes again, and what one encode allocates.
  std::vector<uint8_t> out(m.encoded.size() + 64);
  const AllocSnapshot e0 = AllocMeterNow();
  const size_t written = codec->Encode(values[0], out.data(), out.size());
  f.encodeAllocs = double(AllocMeterNow().allocations - e0.allocations);
  f.sameBytes = written == m.encoded.size() && std::memcmp(out.data(), m.encoded.data(), written) == 0;
  for (void* v : values) codec->Free(v);
  bool failed = false;
  uint64_t decoded = 0;
  const uint64_t faults0 = MinorFaults();
  f.decodeRate = Rate(roundMs, batch, [&] {
    for (size_t i = 0; i < batch; ++i) {
      values[i] = codec->Decode(m.encoded.data(), m.encoded.size());
      failed |= values[i] == nullptr;
    }
    for (size_t i = 0; i < batch; ++i)
      if (values[i] != nullptr) codec->Free(values[i]);
    decoded += batch;
  });
  f.decodeFaults = decoded > 0 ? double(MinorFaults() - faults0) / double(decoded) : 0.0;
  void* one = codec->Decode(m.encoded.data(), m.encoded.size());
  if (one == nullptr || failed) return f;
  f.encodeRate = Rate(roundMs, batch, [&] {
    for (size_t i = 0; i < batch; ++i) failed |= codec->Encode(one, out.data(), out.size()) == 0;
  });
  codec->Free(one);
  f.ok = !failed;
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int roundMs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 40;
  std::vector<CompareMessage> messages = BuildCompareMessages();
  if (argc > 2) {
    const size_t pick = size_t(std::atoi(argv[2]));
    if (pick >= 1 && pick <= messages.size()) messages = {messages[pick - 1]};
  }
  std::printf("Binary codec, ours vs open62541 1.4: decode+free and encode, glibc default malloc,\n"
              "median of %d rounds of %d ms; bytes = usable heap bytes held per decoded message;\n"
              "faults = minor page faults per decoded message.\n\n",
              kRounds, roundMs);
  std::printf("%-34s %5s %-9s %12s %8s %9s %7s %12s %6s %5s\n", "message (wire bytes)", "batch", "codec",
              "decode msg/s", "allocs", "bytes", "faults", "encode msg/s", "allocs", "same");
  bool allOk = true;
  for (const CompareMessage& m : messages) {
    if (m.encoded.empty()) {
      std::printf("%s: does not encode\n", m.name.c_str());
      allOk = false;
      continue;
    }
    for (size_t batch : {size_t(1), size_t(32)}) {
      Figures ours = Measure(OurCodec(), m, batch, roundMs);
      Figures theirs = Measure(Open62541Codec(), m, batch, roundMs);
      char label[64];
      std::snprintf(label, sizeof label, "%s (%zu)", m.name.c_str(), m.encoded.size());
      for (int k = 0; k < 2; ++k) {
        const Figures& f = k == 0 ? ours : theirs;
        std::printf("%-34s %5zu %-9s %12.0f %8.1f %9.0f %7.1f %12.0f %6.1f %5s%s\n", k == 0 ? label : "", batch,
                    k == 0 ? "ours" : "open62541", f.decodeRate, f.decodeAllocs, f.decodeBytes, f.decodeFaults, f.encodeRate,
                    f.encodeAllocs, f.sameBytes ? "yes" : "no", f.ok ? "" : "  FAILED");
      }
      const auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
      std::printf("%-34s %5s %-9s %11.2fx %8s %8.2fx %7s %11.2fx\n", "", "", "ratio", ratio(ours.decodeRate, theirs.decodeRate),
                  "", ratio(ours.decodeBytes, theirs.decodeBytes), "", ratio(ours.encodeRate, theirs.encodeRate));
      allOk = allOk && ours.ok && theirs.ok;
    }
  }
  return allOk ? 0 : 1;
}
