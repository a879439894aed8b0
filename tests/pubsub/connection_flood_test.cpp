// A secured multicast subscriber under a flood: while the connection's own publisher
// sends a rising counter (SignAndEncrypt), a thread sends random datagrams, cut,
// replayed and wrongly signed copies of what it captures from the group, and messages
// of the previous security token. Live values keep arriving, nothing replayed is ever
// applied, and the log stays short.
#include <atomic>
#include <mutex>
#include <random>
#include <thread>

#include "connection_wire_fixture.h"
#include "peer_process.h"

namespace pstest {
namespace {

enum Kind { kRandom, kHeaderShaped, kCut, kReplayed, kWronglySigned, kOldToken, kKinds };

class Flooder {
 public:
  Flooder(uint16_t port, std::string group, std::vector<Bytes> oldToken)
      : m_port(port), m_group(std::move(group)), m_oldToken(std::move(oldToken)) {}
  ~Flooder() { Stop(); }

  bool Start() {
    if (!m_capture.Bind(m_port, m_group.c_str()) || !m_tx.Open(true)) return false;
    // Bound before the first capture, so that its own datagrams can be told apart.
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
  uint64_t Sent(Kind k) const { return m_sent[k]; }
  uint64_t Total() const {
    uint64_t n = 0;
    for (const auto& k : m_sent) n += k;
    return n;
  }

 private:
  void Run() {
    std::mt19937 rng(20);
    std::vector<Bytes> recent;  // authentic messages of the publisher, newest last
    while (!m_stop) {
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
      default: break;
    }
    return m;
  }

  const uint16_t m_port;
  const std::string m_group;
  const std::vector<Bytes> m_oldToken;
  uadptest::UdpSocket m_capture, m_tx;
  uint16_t m_ownPort = 0;
  std::atomic<bool> m_stop{false};
  std::atomic<uint64_t> m_sent[kKinds] = {};
  std::thread m_thread;
};

class ConnectionFlood : public ConnectionWire {
 protected:
  // Cycles with the publisher's counter rising each cycle; the received value may
  // never go back. Returns how often it moved on.
  int Run(int cycles) {
    int moves = 0;
    for (int i = 0; i < cycles; ++i) {
      SetDint(pub, 8, ++value);
      CycleUntil([] { return true; });
      const int32_t got = ImageDint(sub, 24);
      EXPECT_GE(got, last) << "an older value was applied after " << last;
      if (got != last) ++moves;
      last = got;
      if (i % 4 == 3) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return moves;
  }
  COpcUaPubSubConnection* pub = nullptr;
  COpcUaPubSubConnection* sub = nullptr;
  int32_t value = 0, last = 0;
};

TEST_F(ConnectionFlood, LiveValuesKeepArrivingAndNothingReplayedIsApplied) {
  StartDevice();
  const std::string address = Dotted(TestGroup() + 2);
  uadptest::UdpSocket capture;
  ASSERT_TRUE(capture.Bind(port, address.c_str()));
  Start(WireConfig("opc.udp://" + address + ":" + std::to_string(port),
                   R"(, "securityMode": 3, "securityGroupId": "SG1")"));
  ASSERT_EQ(Result(Write(OpcUaPsGroup::SecurityKeys, 0, GroupKeys(128, 1, 1))), 0u);
  ASSERT_TRUE(CycleUntil([&] { return BothOperational(); })) << ::testing::PrintToString(Log());
  pub = Connection(OpcUaPsKind::Publisher);
  sub = Connection(OpcUaPsKind::Subscriber);

  // Token 1's messages, captured as any host on the segment could.
  ASSERT_GT(Run(300), 10);
  std::vector<Bytes> oldToken;
  for (Bytes m = capture.Receive(100); !m.empty(); m = capture.Receive(10)) oldToken.push_back(m);
  ASSERT_GT(oldToken.size(), 10u);
  // The group moves on to token 2; token 1's keys are still held for messages in flight.
  ASSERT_EQ(Result(Write(OpcUaPsGroup::SecurityKeys, 0, GroupKeys(128, 2, 2))), 0u);
  ASSERT_GT(Run(100), 3);

  const size_t logBefore = Log().size();
  Flooder flood(port, address, oldToken);
  ASSERT_TRUE(flood.Start());
  // Live values arrive in every stretch of at least 20 publications, first while token 1
  // is held, then after it has been let go.
  for (int stretch = 0; stretch < 16; ++stretch) {
    if (stretch == 8) {
      ASSERT_NE(sub->Security().PreviousKeySet(), nullptr);
      now += int64_t(CMxTlsSecurity::kPreviousKeysHeldMs + 1) * 10000;
    }
    // Each stretch has its share of the flood, however fast this machine is; what the
    // flood sends while no cycle runs waits in the socket for the next cycles.
    const uint64_t share = flood.Total() + 300;
    const int moves = Run(200);
    for (int wait = 0; wait < 5000 && flood.Total() < share; ++wait)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_GE(flood.Total(), share) << "stretch " << stretch;
    ASSERT_GT(moves, 0) << "stretch " << stretch << " " << ::testing::PrintToString(Log());
  }
  // Token 1's copies no longer find keys.
  EXPECT_EQ(sub->Security().PreviousKeySet(), nullptr);
  EXPECT_EQ(sub->Security().CurrentKeySet()->tokenId, 2u);
  flood.Stop();
  for (int k = 0; k < kKinds; ++k) EXPECT_GT(flood.Sent(static_cast<Kind>(k)), 100u) << "kind " << k;

  // Caught up with the publisher once the flood is over.
  Run(50);
  EXPECT_GE(last, value - 30);
  const UadpCounters& in = sub->Counters();
  EXPECT_GT(in.replayDropped, 100u);
  EXPECT_GT(in.verificationsFailed, 100u);
  EXPECT_GT(in.truncatedDropped, 0u);
  // Every message taken is one the publisher sent: no copy was taken twice.
  EXPECT_LE(in.received, pub->Counters().sent);
  // Thousands of refusals: each kind is logged at its first time and then only as its
  // count doubles.
  const std::vector<std::string> log = Log();
  EXPECT_LE(log.size() - logBefore, 32u) << ::testing::PrintToString(log);
}

}  // namespace
}  // namespace pstest
