// A secured multicast subscriber under a flood: while the connection's own publisher
// sends a rising counter (SignAndEncrypt), a thread sends random datagrams, cut,
// replayed and wrongly signed copies of what it captures from the group, messages of
// the previous security token, copies that name the next key set's token, copies with
// every header field of a live message and a payload of its own; beside them a second
// publisher of the group (B) sends its own rising counter and holds some of its
// messages back to send them late, falls silent and starts again with its counter at 0.
// Live values keep arriving, no value ever goes back, no forged message moves a key
// set, B is taken again after its silence, nothing replayed is ever applied, and the log
// stays short.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

#include "connection_wire_fixture.h"
#include "peer_process.h"

namespace pstest {
namespace {

enum Kind { kRandom, kHeaderShaped, kCut, kReplayed, kWronglySigned, kOldToken, kNextToken, kHeaderCopy, kKinds };

// Where the security header of a UADP network message starts (its SecurityFlags), as a
// stranger on the segment finds it; 0 when it has none.
size_t SecurityHeaderAt(const Bytes& m) {
  size_t at = 0;
  auto byte = [&]() -> uint8_t { return at < m.size() ? m[at++] : 0; };
  const uint8_t flags = byte();
  const uint8_t ext1 = (flags & 0x80) ? byte() : 0;
  const uint8_t ext2 = (ext1 & 0x80) ? byte() : 0;
  if (flags & 0x10) at += (ext1 & 7) == 0 ? 1 : (ext1 & 7) == 1 ? 2 : (ext1 & 7) == 2 ? 4 : 8;
  if (ext1 & 0x08) at += 16;
  if (flags & 0x20) {
    const uint8_t group = byte();
    at += (group & 1 ? 2 : 0) + (group & 2 ? 4 : 0) + (group & 4 ? 2 : 0) + (group & 8 ? 2 : 0);
  }
  if (flags & 0x40) at += (ext2 & 1) ? 2 : 1 + 2 * size_t(at < m.size() ? m[at] : 0);
  if (ext1 & 0x20) at += 8;
  if (ext1 & 0x40) at += 2;
  return (ext1 & 0x10) && at + 6 < m.size() ? at : 0;
}

// Publisher B's messages, made before the flood starts: its first run, far into its
// count (from sequence number 30000 on, where a second run's numbers would stay outdated
// for all its messages), then a second run that starts again at sequence number 0 with
// values from 100000 on.
struct RestartingPublisher {
  static constexpr int kMessages = 6000;
  std::vector<Bytes> first, second;
  void Make() {
    for (int run = 0; run < 2; ++run) {
      uadptest::Publisher p;
      p.AddGroup(3, kUadpNmPublisherId | kUadpNmGroupHeader | kUadpNmWriterGroupId | kUadpNmSequenceNumber |
                        kUadpNmPayloadHeader,
                 kUadpSecuritySignAndEncrypt);
      uadptest::Writer& w = p.AddWriter(11, "double,int32", 0, kUadpDsmSequenceNumber);
      uadptest::InstallKeys(p.security, 128, 2, 2, 3600000);
      ASSERT_EQ(p.Prepare(), MX_OK);
      if (run == 0) {
        for (int i = 0; i < 30000; ++i) ASSERT_EQ(p.Publish(), MX_OK);
        p.sent.clear();
      }
      for (int i = 1; i <= kMessages; ++i) {
        uadptest::SetValue(w.fields[1], std::to_string(run * 100000 + i));
        ASSERT_EQ(p.Publish(), MX_OK);
      }
      (run == 0 ? first : second) = p.sent;
    }
  }
};

class Flooder {
 public:
  enum Phase : int { kLive, kSilent, kAgain };
  Flooder(uint16_t port, std::string group, std::vector<Bytes> oldToken, const RestartingPublisher& b)
      : m_port(port), m_group(std::move(group)), m_oldToken(std::move(oldToken)), m_b(b) {}
  ~Flooder() { Stop(); }

  bool Start() {
    if (!m_capture.Bind(m_port, m_group.c_str()) || !m_tx.Open(true)) return false;
    // Bound before the first capture, so that its own datagrams (B's among them) can be
    // told apart.
    static const uint8_t probe = 0;
    if (!m_tx.SendTo(m_port, &probe, 1, m_group.c_str())) return false;
    m_ownPort = m_tx.LocalPort();
    m_thread = std::thread([this] { Run(); });
    return true;
  }
  void Stop() {
    m_stop = true;
    if (m_thread.joinable()) m_thread.join();
  }
  // B falls silent (acknowledged once it sends nothing more) or starts again.
  void SetPhase(Phase p) { m_phase = p; }
  bool PhaseTaken(Phase p) const { return m_phaseTaken == p; }
  uint64_t Sent(Kind k) const { return m_sent[k]; }
  uint64_t SentOfB() const { return m_sentB; }
  uint64_t LateOfB() const { return m_lateB; }
  uint64_t Total() const {
    uint64_t n = 0;
    for (const auto& k : m_sent) n += k;
    return n;
  }
  // Waits, at most `bound`, until `done` holds after one of the flooder's rounds.
  template <typename F>
  bool WaitForRound(F done, std::chrono::milliseconds bound) {
    std::unique_lock<std::mutex> lock(m_roundLock);
    return m_roundDone.wait_for(lock, bound, done);
  }

 private:
  void Run() {
    std::mt19937 rng(20);
    std::vector<Bytes> recent;  // authentic messages of the publisher, newest last
    std::vector<std::pair<size_t, Bytes>> held;  // B's messages held back: due at iteration
    size_t nextB = 0;
    Phase phase = kLive;
    for (size_t iteration = 0; !m_stop; ++iteration) {
      uint16_t from = 0;
      for (int i = 0; i < 64; ++i) {
        Bytes m = m_capture.Receive(0, &from);
        if (m.empty()) break;
        if (from == m_ownPort) continue;
        if (recent.size() == 64) recent.erase(recent.begin());
        recent.push_back(std::move(m));
      }
      for (int i = 0; i < 16; ++i) {
        const Kind k = static_cast<Kind>(rng() % kKinds);
        Bytes m = Make(k, recent, rng);
        if (m.empty()) continue;
        if (m_tx.SendTo(m_port, m.data(), m.size(), m_group.c_str())) ++m_sent[k];
      }
      // B: one message per round; every seventh goes five rounds late (a reordering
      // within the window). Silent, it sends nothing, not even what it held back.
      if (phase != m_phase.load()) {
        phase = m_phase;
        held.clear();
        nextB = 0;
        m_phaseTaken = phase;
      }
      const std::vector<Bytes>* run = phase == kLive ? &m_b.first : phase == kAgain ? &m_b.second : nullptr;
      if (run != nullptr && nextB < run->size()) {
        const Bytes& m = (*run)[nextB++];
        if (nextB % 7 == 0) {
          held.emplace_back(iteration + 5, m);
        } else if (m_tx.SendTo(m_port, m.data(), m.size(), m_group.c_str())) {
          ++m_sentB;
        }
      }
      while (!held.empty() && held.front().first <= iteration) {
        if (m_tx.SendTo(m_port, held.front().second.data(), held.front().second.size(), m_group.c_str())) {
          ++m_sentB;
          ++m_lateB;
        }
        held.erase(held.begin());
      }
      {
        std::lock_guard<std::mutex> round(m_roundLock);
      }
      m_roundDone.notify_all();
      // Pacing of the traffic: the flood comes in rounds, not as one burst.
      std::this_thread::sleep_for(std::chrono::microseconds(300));
    }
  }

  Bytes Make(Kind k, const std::vector<Bytes>& recent, std::mt19937& rng) const {
    auto any = [&](const std::vector<Bytes>& from) { return from.empty() ? Bytes{} : from[rng() % from.size()]; };
    Bytes m;
    switch (k) {
      case kRandom:
      case kHeaderShaped:
        m.resize(1 + rng() % 1400);
        for (uint8_t& b : m) b = static_cast<uint8_t>(rng());
        // Version 1 with every header part announced: it gets past the first checks.
        if (k == kHeaderShaped) m[0] = 0xF1;
        break;
      case kCut:
        m = any(recent);
        if (m.size() > 1) m.resize(1 + rng() % (m.size() - 1));
        break;
      case kReplayed: m = any(recent); break;
      case kWronglySigned:
        m = any(recent);
        // A bit of the encrypted payload or of the signature.
        if (m.size() > 48) m[m.size() - 1 - rng() % 48] ^= static_cast<uint8_t>(1u << (rng() % 8));
        break;
      case kOldToken: m = any(m_oldToken); break;
      case kNextToken: {
        // A live message that names the token after its own: the next key set's.
        m = any(recent);
        const size_t at = SecurityHeaderAt(m);
        if (at == 0) return {};
        uint32_t token = Get32(m.data() + at + 1) + 1;
        for (int i = 0; i < 4; ++i) m[at + 1 + i] = static_cast<uint8_t>(token >> (8 * i));
        break;
      }
      case kHeaderCopy: {
        // Every header field of a live message (PublisherId, group header, token, nonce
        // with its sequence number), then a payload and signature of the stranger's own.
        m = any(recent);
        const size_t at = SecurityHeaderAt(m);
        if (at == 0) return {};
        for (size_t i = at + 6 + m[at + 5]; i < m.size(); ++i) m[i] = static_cast<uint8_t>(rng());
        break;
      }
      default: break;
    }
    return m;
  }

  const uint16_t m_port;
  const std::string m_group;
  const std::vector<Bytes> m_oldToken;
  const RestartingPublisher& m_b;
  uadptest::UdpSocket m_capture, m_tx;
  uint16_t m_ownPort = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<Phase> m_phase{kLive};
  std::atomic<Phase> m_phaseTaken{kLive};
  std::atomic<uint64_t> m_sent[kKinds] = {};
  std::atomic<uint64_t> m_sentB{0}, m_lateB{0};
  std::mutex m_roundLock;
  std::condition_variable m_roundDone;
  std::thread m_thread;
};

// WireConfig's connection with a second reader, of publisher B (7, group 3, writer 11),
// into Task.A1 and Task.A2. The receive time-outs give the silence after which a
// publisher's records are let go (twice the time-out): 120 s for the connection's own
// publisher (no clock jump of this test reaches it), 60 s for B (far beyond the 10 s
// jump that lets token 1 go, and beyond any pause of the flood on a loaded machine).
std::string FloodConfig(const std::string& url) {
  const std::string fields =
      R"("fields": [{"name": "T1", "builtInType": 11, "dataType": 11}, {"name": "T2", "builtInType": 6, "dataType": 6}])";
  const std::string security = R"(, "securityMode": 3, "securityGroupId": "SG1")";
  return R"({"namespaces": ["urn:dev"],
  "publishedDataSets": [{"name": "Temps", "major": 1, )" + fields + R"(,
     "items": [{"ns": 1, "id": "Task.T1"}, {"ns": 1, "id": "Task.T2"}]}],
  "connections": [{"name": "Wire", "publisherId": 100, "url": ")" + url + R"(",
     "writerGroups": [{"name": "WG1", "id": 1, "interval": 10)" + security + R"(,
                       "writers": [{"name": "W1", "id": 1, "dataSet": "Temps"}]}],
     "readerGroups": [{"name": "RG1")" + security + R"(, "readers": [
       {"name": "R1", "publisherId": 100, "writerGroupId": 1, "writerId": 1, "dataSet": "TempsIn", "major": 1,
        "timeout": 60000, )" + fields + R"(, "targets": [{"ns": 1, "id": "Task.R1"}, {"ns": 1, "id": "Task.R2"}]},
       {"name": "RB", "publisherId": 7, "writerGroupId": 3, "writerId": 11, "dataSet": "FromB", "major": 0,
        "timeout": 30000, )" + fields + R"(, "targets": [{"ns": 1, "id": "Task.A1"}, {"ns": 1, "id": "Task.A2"}]}]}]}]})";
}

// The group's keys as one record: token (lifetime an hour) and, when given, the next one.
Bytes FloodKeys(uint32_t token, uint32_t next) {
  Bytes keys = dztest::PubSubKeyRecord("SG1", token, 3600000, uadptest::KeyMaterial(128, uint8_t(token)));
  if (next == 0) return keys;
  keys[0] = 2;
  const std::vector<uint8_t> n = uadptest::KeyMaterial(128, uint8_t(next));
  Put32(keys, uint32_t(n.size()));
  keys.insert(keys.end(), n.begin(), n.end());
  return keys;
}

class ConnectionFlood : public ConnectionWire {
 protected:
  // Cycles with the publisher's counter rising each cycle; neither received value may
  // ever go back. Returns how often the own publisher's value moved on.
  int Run(int cycles) {
    int moves = 0;
    for (int i = 0; i < cycles; ++i) {
      SetDint(pub, 8, ++value);
      CycleUntil([] { return true; });
      const int32_t got = ImageDint(sub, 24), gotB = ImageDint(sub, 40);
      EXPECT_GE(got, last) << "an older value was applied after " << last;
      EXPECT_GE(gotB, lastB) << "an older value of B was applied after " << lastB;
      if (got != last) ++moves;
      last = got;
      lastB = gotB;
      // No datagram moves the key sets: token 2 in use, token 3 next.
      EXPECT_EQ(TokenOf(sub->Security().CurrentKeySet()), 2u);
      EXPECT_EQ(TokenOf(sub->Security().NextKeySet()), 3u) << "the next key set moved";
      if (i % 4 == 3) std::this_thread::yield();
    }
    return moves;
  }
  COpcUaPubSubConnection* pub = nullptr;
  COpcUaPubSubConnection* sub = nullptr;
  int32_t value = 0, last = 0, lastB = 0;
};

TEST_F(ConnectionFlood, LiveValuesKeepArrivingAndNothingReplayedLateOrForgedIsApplied) {
  StartDevice();
  dztest::LnkTableBuilder t = TaskSymbols();
  t.Symbol("Task.A1", "LREAL", 0xF020, 32, 8);
  t.Symbol("Task.A2", "DINT", 0xF020, 40, 4);
  InstallSymbols(t);
  const std::string address = Dotted(TestGroup() + 2);
  uadptest::UdpSocket capture;
  ASSERT_TRUE(capture.Bind(port, address.c_str()));
  Start(FloodConfig("opc.udp://" + address + ":" + std::to_string(port)));
  ASSERT_EQ(Result(Write(OpcUaPsGroup::SecurityKeys, 0, FloodKeys(1, 0))), 0u);
  ASSERT_TRUE(CycleUntil([&] { return BothOperational(); })) << ::testing::PrintToString(Log());
  pub = Connection(OpcUaPsKind::Publisher);
  sub = Connection(OpcUaPsKind::Subscriber);
  RestartingPublisher b;
  b.Make();
  if (HasFatalFailure()) return;

  // Token 1's messages, captured as any host on the segment could.
  for (int i = 0; i < 300; ++i) {
    SetDint(pub, 8, ++value);
    CycleUntil([] { return true; });
  }
  ASSERT_GT(ImageDint(sub, 24), 10);
  std::vector<Bytes> oldToken;
  for (Bytes m = capture.Receive(100); !m.empty(); m = capture.Receive(10)) oldToken.push_back(m);
  ASSERT_GT(oldToken.size(), 10u);
  // The group moves on to token 2, with token 3 as its next key set; token 1's keys are
  // still held for messages in flight.
  ASSERT_EQ(Result(Write(OpcUaPsGroup::SecurityKeys, 0, FloodKeys(2, 3))), 0u);
  ASSERT_TRUE(CycleUntil([&] { return TokenOf(sub->Security().CurrentKeySet()) == 2u; }))
      << "the publisher's first message of token 2";
  last = ImageDint(sub, 24);
  ASSERT_GT(Run(100), 3);
  const uint32_t keyState = sub->Security().KeySetState();

  const size_t logBefore = Log().size();
  Flooder flood(port, address, oldToken, b);
  ASSERT_TRUE(flood.Start());
  // Live values arrive in every stretch of at least 20 publications: first while token 1
  // is held, then after it has been let go; B's values arrive too, until it falls silent
  // and after it started again.
  for (int stretch = 0; stretch < 16; ++stretch) {
    if (stretch == 6) {
      ASSERT_NE(sub->Security().PreviousKeySet(), nullptr);
      now += int64_t(CMxTlsSecurity::kPreviousKeysHeldMs + 1) * 10000;
    }
    if (stretch == 10) {
      // B falls silent; after two of its keep-alive times it starts again at 0.
      EXPECT_GT(lastB, 20) << "B's values arrived";
      EXPECT_LT(lastB, 100000);
      flood.SetPhase(Flooder::kSilent);
      ASSERT_TRUE(flood.WaitForRound([&] { return flood.PhaseTaken(Flooder::kSilent); }, std::chrono::seconds(10)));
      Run(20);
      const int32_t silent = ImageDint(sub, 40);
      Run(20);
      EXPECT_EQ(ImageDint(sub, 40), silent);
      now += int64_t(2 * 30000 + 1) * 10000;
      flood.SetPhase(Flooder::kAgain);
    }
    // Each stretch has its share of the flood, however fast this machine is; what the
    // flood sends while no cycle runs waits in the socket for the next cycles.
    const uint64_t share = flood.Total() + 300;
    const int moves = Run(200);
    ASSERT_TRUE(flood.WaitForRound([&] { return flood.Total() >= share; }, std::chrono::seconds(10)))
        << "stretch " << stretch << ": " << flood.Total() << " of " << share;
    ASSERT_GT(moves, 0) << "stretch " << stretch << " " << ::testing::PrintToString(Log());
  }
  // B was taken again after its silence, with its counter started at 0.
  ASSERT_TRUE(CycleUntil([&] { return ImageDint(sub, 40) > 100000; }, 5000)) << ::testing::PrintToString(Log());
  // Token 1's copies no longer find keys; the next token's copies moved nothing.
  EXPECT_EQ(sub->Security().PreviousKeySet(), nullptr);
  EXPECT_EQ(TokenOf(sub->Security().CurrentKeySet()), 2u);
  EXPECT_EQ(TokenOf(sub->Security().NextKeySet()), 3u);
  EXPECT_EQ(sub->Security().KeySetState(), keyState);
  flood.Stop();
  for (int k = 0; k < kKinds; ++k) EXPECT_GT(flood.Sent(static_cast<Kind>(k)), 100u) << "kind " << k;
  EXPECT_GT(flood.LateOfB(), 20u);

  // Caught up with the publisher once the flood is over.
  Run(50);
  EXPECT_GE(last, value - 30);
  const UadpCounters& in = sub->Counters();
  EXPECT_GT(in.replayDropped, 100u);
  EXPECT_GT(in.verificationsFailed, 100u);
  EXPECT_GT(in.truncatedDropped, 0u);
  EXPECT_GT(in.lateDropped, 0u);
  // Every message taken is one a publisher sent: no copy was taken twice.
  EXPECT_LE(in.received, pub->Counters().sent + flood.SentOfB());
  // Thousands of refusals: each kind is logged at its first time and then only as its
  // count doubles.
  const std::vector<std::string> log = Log();
  EXPECT_LE(log.size() - logBefore, 40u) << ::testing::PrintToString(log);
}

}  // namespace
}  // namespace pstest
