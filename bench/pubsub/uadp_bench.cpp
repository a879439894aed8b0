// Cost of a secured UADP network message of about 1,400 bytes: encode + encrypt + sign
// through the writer, and receive + verify + decrypt + decode through the reader, each
// beside the raw library cost (HMAC-SHA-256 and AES-CTR over the same bytes) and with
// the allocations per message.
#include <benchmark/benchmark.h>
#include <mbedtls/aes.h>
#include <mbedtls/md.h>
#include <time.h>

#include <chrono>
#include <cstring>
#include <vector>

#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "pubsub/uadp_publisher_codec.h"
#include "pubsub/uadp_subscriber_codec.h"
#include "security/mx_tls_security.h"
#include "tests/support/must.h"

namespace {

constexpr uint32_t kElements = 168;  // a Double array: a 1,410-byte message with header and signature
constexpr uint32_t kMask = kUadpNmPublisherId | kUadpNmGroupHeader | kUadpNmWriterGroupId | kUadpNmSequenceNumber |
                           kUadpNmPayloadHeader;

std::vector<uint8_t> Key() {
  std::vector<uint8_t> key(68);
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i * 13 + 1);
  return key;
}

void InstallKey(CMxTlsSecurity& s) {
  const std::vector<uint8_t> key = Key();
  DZ_MUST(s.Init(MxComPtr<IMxObjectServer>(), 0));
  DZ_MUST(s.SetPubSubKeyLengths(1));  // AES-256
  DZ_MUST(s.SetSecurityKeys(SecurityKeySetCreate(0x7FFFFFFF, 1, key.data(), 68), nullptr));
}

// The raw library work for one message of the given size: AES-256-CTR of the payload
// and HMAC-SHA-256 of the whole message, with the same keys.
class RawMessage {
 public:
  RawMessage(uint32_t length, uint32_t payload) : m_buffer(length, 1), m_payload(payload), m_key(Key()) {
    mbedtls_md_init(&m_md);
    mbedtls_md_setup(&m_md, mbedtls_md_info_from_type(MBEDTLS_MD_SHA256), 1);
    mbedtls_aes_init(&m_aes);
    mbedtls_aes_setkey_enc(&m_aes, m_key.data() + 32, 256);
  }
  ~RawMessage() {
    mbedtls_md_free(&m_md);
    mbedtls_aes_free(&m_aes);
  }
  void Run() {
    unsigned char counter[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 0, 0, 0, 1}, stream[16];
    size_t off = 0;
    uint8_t* p = m_buffer.data() + (m_buffer.size() - m_payload);
    mbedtls_aes_crypt_ctr(&m_aes, m_payload, &off, counter, stream, p, p);
    mbedtls_md_hmac_starts(&m_md, m_key.data(), 32);
    mbedtls_md_hmac_update(&m_md, m_buffer.data(), m_buffer.size());
    mbedtls_md_hmac_finish(&m_md, m_mac);
    benchmark::DoNotOptimize(m_mac);
  }

 private:
  std::vector<uint8_t> m_buffer;
  uint32_t m_payload;
  std::vector<uint8_t> m_key;
  mbedtls_md_context_t m_md;
  mbedtls_aes_context m_aes;
  uint8_t m_mac[32];
};

int64_t ThreadNanos() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Runs ours and the raw work in alternating batches, both timed in thread CPU time
// (the machine is shared), and reports their ratio and our allocations per message.
template <typename Ours>
void SideBySide(benchmark::State& state, uint32_t length, Ours&& ours) {
  RawMessage raw(length, length - 26 - 32);
  constexpr int kBatch = 32;
  int64_t oursNs = 0, rawNs = 0, messages = 0;
  const uint64_t allocationsBefore = MxOsControl::AllocationCount();
  for (auto _ : state) {
    const int64_t t0 = ThreadNanos();
    for (int i = 0; i < kBatch; ++i) ours();
    const int64_t t1 = ThreadNanos();
    for (int i = 0; i < kBatch; ++i) raw.Run();
    const int64_t t2 = ThreadNanos();
    oursNs += t1 - t0;
    rawNs += t2 - t1;
    messages += kBatch;
  }
  const uint64_t allocations = MxOsControl::AllocationCount() - allocationsBefore;
  state.counters["bytes"] = length;
  state.counters["ns_per_msg"] = static_cast<double>(oursNs) / static_cast<double>(messages);
  state.counters["raw_ns_per_msg"] = static_cast<double>(rawNs) / static_cast<double>(messages);
  state.counters["ratio_to_raw"] = static_cast<double>(oursNs) / static_cast<double>(rawNs);
  state.counters["allocs_per_msg"] = static_cast<double>(allocations) / static_cast<double>(messages);
}

struct Writer {
  std::vector<double> image = std::vector<double>(kElements), lastSent = std::vector<double>(kElements);
  UadpField field;
  UadpDataSetWriterSettings settings;
  UadpDataSetState dataSet;
  UadpWriterEntry entry;
  UadpWriterGroupSettings group;
  CMxTlsSecurity security;
  UadpPublisherCodec codec;
  std::vector<uint8_t> last;
  static MxResult Send(void* context, const uint8_t* data, uint32_t length, uint32_t, uint32_t, uint32_t) {
    auto* w = static_cast<Writer*>(context);
    if (w->last.size() != length) w->last.resize(length);  // once: same size every time
    std::memcpy(w->last.data(), data, length);
    return MX_OK;
  }
  Writer() {
    for (uint32_t i = 0; i < kElements; ++i) image[i] = i * 0.5;
    field.builtInType = kUaDouble;
    field.elementSize = 8;
    field.dimensionCount = 1;
    field.dimensions[0] = kElements;
    field.totalSize = kElements * 8;
    field.image = reinterpret_cast<uint8_t*>(image.data());
    field.lastSent = reinterpret_cast<uint8_t*>(lastSent.data());
    settings.DataSetWriterId = 11;
    settings.DataSetMessageContentMask = kUadpDsmSequenceNumber;
    entry.writer = &settings;
    entry.fields = &field;
    entry.fieldCount = 1;
    entry.dataSet = &dataSet;
    group.WriterGroupId = 3;
    group.NetworkMessageContentMask = kMask;
    group.SecurityMode = kUadpSecuritySignAndEncrypt;
    group.DataSetWriterCount = 1;
    InstallKey(security);
    UadpPublisherConfig c;
    c.publisherId.type = kUadpPublisherIdUInt16;
    c.publisherId.number = 7;
    c.groups = &group;
    c.groupCount = 1;
    c.entries = &entry;
    c.entryCount = 1;
    c.security = &security;
    c.send = &Send;
    c.sendContext = this;
    DZ_MUST(codec.Prepare(c));
  }
};

void UadpEncodeSignEncrypt(benchmark::State& state) {
  Writer w;
  DZ_MUST(w.codec.WriteUadpNetworkMessage(0, 0));
  SideBySide(state, static_cast<uint32_t>(w.last.size()), [&] {
    w.image[0] += 1;
    w.codec.Cycle();
    if (w.codec.WriteUadpNetworkMessage(0, 0) != MX_OK) state.SkipWithError("write");
  });
}
BENCHMARK(UadpEncodeSignEncrypt);

void UadpReceiveVerifyDecryptDecode(benchmark::State& state) {
  // The reader drops a message it has taken before: four messages whose sequence
  // numbers lie a quarter of the 16-bit range apart are each newer than the one before,
  // round and round, so every receive is a new message (replay check included).
  Writer w;
  std::vector<std::vector<uint8_t>> messages;
  for (uint32_t n = 0; n <= 3 * 16384; ++n) {
    DZ_MUST(w.codec.WriteUadpNetworkMessage(0, 0));
    if (n % 16384 == 0) messages.push_back(w.last);
  }
  const std::vector<uint8_t>& message = messages[0];
  size_t next = 0;
  std::vector<double> image(kElements);
  UadpField field = w.field;
  field.image = reinterpret_cast<uint8_t*>(image.data());
  field.lastSent = nullptr;
  UadpDataSetReaderSettings reader;
  reader.PublisherId.type = kUadpPublisherIdUInt16;
  reader.PublisherId.number = 7;
  reader.WriterGroupId = 3;
  reader.DataSetWriterId = 11;
  UadpDataSetState dataSet;
  UadpReaderEntry entry;
  entry.reader = &reader;
  entry.fields = &field;
  entry.fieldCount = 1;
  entry.dataSet = &dataSet;
  UadpReaderGroupSettings group;
  group.SecurityMode = kUadpSecuritySignAndEncrypt;
  group.DataSetReaderCount = 1;
  CMxTlsSecurity security;
  InstallKey(security);
  UadpSubscriberConfig c;
  c.groups = &group;
  c.groupCount = 1;
  c.entries = &entry;
  c.entryCount = 1;
  c.security = &security;
  UadpSubscriberCodec codec;
  DZ_MUST(codec.Prepare(c));
  SideBySide(state, static_cast<uint32_t>(message.size()), [&] {
    const std::vector<uint8_t>& m = messages[next];
    next = (next + 1) % messages.size();
    if (codec.ProcessNetworkMessage(m.data(), static_cast<uint32_t>(m.size())) != MX_OK) state.SkipWithError("read");
  });
  if (image[5] != 2.5) state.SkipWithError("values");
}
BENCHMARK(UadpReceiveVerifyDecryptDecode);

}  // namespace
