// A secured multicast subscriber under a flood: while the connection's own publisher
// sends a rising counter (SignAndEncrypt), a thread sends random datagrams, cut,
// replayed and wrongly signed copies of what it captures from the group, messages of
// the previous security token, copies that name the next key set's token, copies with
// every header field of a live message and a payload of its own; beside them a second
// publisher of the group (B) sends its own rising counter and holds some of its
// messages back to send them late, falls silent and starts again with its counter at 0.
// Live values keep arriving, no value ever goes back, no forged message moves a key
// set, B is taken again after its silence, nothing replayed is ever applied, and the log
// stays short. The same again where keys change ahead of B, B falls silent and its own
// captured messages come again (also while it starts again), and the own publisher
// object is stopped and started.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "connection_wire_fixture.h"
#include "peer_process.h"
#include "pubsub/uadp_replay_window.h"

namespace pstest {
namespace {

enum Kind { kRandom, kHeaderShaped, kCut, kReplayed, kWronglySigned, kOldToken, kNextToken, kHeaderCopy, kKinds };

// Publisher B's messages, made before the flood starts: its first run, far into its
// count (from sequence number 30000 on, where a second run's numbers would stay outdated
// for all its messages), then a second run that starts again at sequence number 0 with
// values from 100000 on.
// Publisher B (7) with its writer group 3 and writer 11 (an LREAL and a DINT, its own
// sequence numbers), SignAndEncrypt with the group's keys of token.
void PrepareB(uadptest::Publisher& p, uint32_t token) {
  p.AddGroup(3, kUadpNmPublisherId | kUadpNmGroupHeader | kUadpNmWriterGroupId | kUadpNmSequenceNumber |
                    kUadpNmPayloadHeader,
             kUadpSecuritySignAndEncrypt);
  p.AddWriter(11, "double,int32", 0, kUadpDsmSequenceNumber);
  uadptest::InstallKeys(p.security, 128, token, uint8_t(token), 3600000);
  ASSERT_EQ(p.Prepare(), MX_OK);
}

struct RestartingPublisher {
  static constexpr int kMessages = 6000;
  std::vector<Bytes> first, second;
  void Make() {
    for (int run = 0; run < 2; ++run) {
      uadptest::Publisher p;
      ASSERT_NO_FATAL_FAILURE(PrepareB(p, 2));
      uadptest::Writer& w = p.writers[0];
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

// Publisher B's messages for the key updates: a run on token 2, its continuation on token
// 3 (the same counts going on) and a run on token 3 started again at 0, with fresh nonces.
// The values are the message's place in its run plus one, in the second run plus 100001.
struct RotatingPublisher {
  static constexpr int kMessages = 3000;
  std::vector<Bytes> onOld, onNew, again;
  static int32_t Value(const std::vector<Bytes>& run, const RotatingPublisher& b, size_t index) {
    return int32_t(index) + 1 + (&run == &b.onNew ? kMessages : &run == &b.again ? 100000 : 0);
  }
  void Make() {
    for (int restart = 0; restart < 2; ++restart) {
      uadptest::Publisher p;
      ASSERT_NO_FATAL_FAILURE(PrepareB(p, restart == 0 ? 2 : 3));
      uadptest::Writer& w = p.writers[0];
      for (int part = restart; part < 2; ++part) {
        std::vector<Bytes>& run = restart == 1 ? again : part == 0 ? onOld : onNew;
        if (part == 1 && restart == 0) uadptest::InstallKeys(p.security, 128, 3, 3, 3600000);
        p.sent.clear();
        for (int i = 0; i < kMessages; ++i) {
          uadptest::SetValue(w.fields[1], std::to_string(Value(run, *this, size_t(i))));
          ASSERT_EQ(p.Publish(), MX_OK);
        }
        run = p.sent;
      }
    }
  }
};

// What B does for a stretch: the run of messages it sends from (none: silent), how many
// of them at most before it falls silent by itself (0: no bound), whether it holds some
// back to send them late, whether the stranger sends B's own messages captured before
// (up to kPool of each run) again, and whether the rest of the flood goes on. A paced B
// sends only as many messages as the test allows it (Flooder::Allow), however many
// rounds the flooder runs meanwhile.
struct BMode {
  const std::vector<Bytes>* run = nullptr;
  size_t quota = 0;
  bool late = true;
  bool replayB = false;
  bool flood = true;
  bool paced = false;
};

class Flooder {
 public:
  static constexpr size_t kPool = 60;
  Flooder(uint16_t port, std::string group, std::vector<Bytes> oldToken, const std::vector<Bytes>* firstRun)
      : m_port(port), m_group(std::move(group)), m_oldToken(std::move(oldToken)) {
    m_mode.run = firstRun;
  }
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
  // B's next mode; true once a round has taken it up (within bound).
  bool SetMode(const BMode& mode, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    uint64_t wanted = 0;
    {
      std::lock_guard<std::mutex> g(m_modeLock);
      m_mode = mode;
      wanted = ++m_modeSet;
    }
    return WaitForRound([&] { return m_modeTaken >= wanted; }, bound);
  }
  // True once B has sent its quota and fallen silent (within bound).
  bool WaitQuotaSent(std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    return WaitForRound([&] { return m_quotaSent.load(); }, bound);
  }
  // A paced B may send `more` messages; true once it has (within bound).
  bool Allow(size_t more, std::chrono::milliseconds bound = std::chrono::seconds(10)) {
    uint64_t wanted = 0;
    {
      std::lock_guard<std::mutex> g(m_modeLock);
      m_allowance += more;
      wanted = ++m_allowed;
    }
    return WaitForRound([&] { return m_allowTaken >= wanted && m_quotaSent; }, bound);
  }
  uint64_t Sent(Kind k) const { return m_sent[k]; }
  uint64_t SentOfB() const { return m_sentB; }
  uint64_t LateOfB() const { return m_lateB; }
  uint64_t ReplaysOfB() const { return m_replaysB; }
  // The index in its run of the message B sent last.
  size_t LastIndexOfB() const { return m_lastIndexB; }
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
  bool Send(const Bytes& m) { return m_tx.SendTo(m_port, m.data(), m.size(), m_group.c_str()); }
  struct Held {
    size_t due;  // the round it goes in
    const std::vector<Bytes>* run;
    Bytes message;
  };
  // What a stranger captured of B: only messages B did send.
  static void Keep(std::deque<Bytes>& pool, const Bytes& m) {
    if (pool.size() == kPool) pool.pop_front();
    pool.push_back(m);
  }

  void Run() {
    std::mt19937 rng(20);
    std::vector<Bytes> recent;  // authentic messages of the publisher, newest last
    std::vector<Held> held;  // B's messages held back
    std::map<const std::vector<Bytes>*, size_t> next;  // where B goes on in each run
    std::map<const std::vector<Bytes>*, std::deque<Bytes>> pools;  // what B sent of each run, newest last
    BMode mode;
    uint64_t modeTaken = 0, allowTaken = 0;
    size_t sentInMode = 0;
    for (size_t iteration = 0; !m_stop; ++iteration) {
      {
        std::lock_guard<std::mutex> g(m_modeLock);
        if (m_modeSet != modeTaken) {
          mode = m_mode;
          modeTaken = m_modeSet;
          // A new mode, silent or not, drops what B held back.
          held.clear();
          sentInMode = 0;
          m_quotaSent = false;
        }
        if (m_allowed != allowTaken) {
          if (mode.paced) mode.quota += m_allowance;
          m_allowance = 0;
          allowTaken = m_allowed;
          m_quotaSent = false;
        }
      }
      uint16_t from = 0;
      for (int i = 0; i < 64; ++i) {
        Bytes m = m_capture.Receive(0, &from);
        if (m.empty()) break;
        if (from == m_ownPort) continue;
        if (recent.size() == 64) recent.erase(recent.begin());
        recent.push_back(std::move(m));
      }
      for (int i = 0; i < 16 && mode.flood; ++i) {
        const Kind k = static_cast<Kind>(rng() % kKinds);
        Bytes m = Make(k, recent, rng);
        if (m.empty()) continue;
        if (Send(m)) ++m_sent[k];
      }
      // B's own messages captured before, sent again: a few of each run each round.
      for (auto& [run, pool] : pools) {
        for (int i = 0; i < 2 && mode.replayB && !pool.empty(); ++i)
          if (Send(pool[rng() % pool.size()])) ++m_replaysB;
      }
      // B: one message per round; with late, every seventh goes five rounds late (a
      // reordering within the window). Silent, it sends nothing, not even what it held
      // back.
      const bool quotaLeft = mode.paced ? sentInMode < mode.quota : mode.quota == 0 || sentInMode < mode.quota;
      if (mode.run != nullptr && quotaLeft && next[mode.run] < mode.run->size()) {
        const size_t index = next[mode.run]++;
        const Bytes& m = (*mode.run)[index];
        m_lastIndexB = index;
        ++sentInMode;
        if (mode.late && (index + 1) % 7 == 0) {
          held.push_back(Held{iteration + 5, mode.run, m});
        } else if (Send(m)) {
          ++m_sentB;
          Keep(pools[mode.run], m);
        }
      } else if ((mode.paced || mode.quota != 0) && !quotaLeft) {
        m_quotaSent = true;
      }
      while (!held.empty() && held.front().due <= iteration) {
        if (Send(held.front().message)) {
          ++m_sentB;
          ++m_lateB;
          Keep(pools[held.front().run], held.front().message);
        }
        held.erase(held.begin());
      }
      {
        std::lock_guard<std::mutex> round(m_roundLock);
        m_modeTaken = modeTaken;
        m_allowTaken = allowTaken;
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
        const size_t at = uadptest::SecurityHeaderAt(m);
        if (at == 0) return {};
        uint32_t token = Get32(m.data() + at + 1) + 1;
        for (int i = 0; i < 4; ++i) m[at + 1 + i] = static_cast<uint8_t>(token >> (8 * i));
        break;
      }
      case kHeaderCopy: {
        // Every header field of a live message (PublisherId, group header, token, nonce
        // with its sequence number), then a payload and signature of the stranger's own.
        m = any(recent);
        const size_t at = uadptest::SecurityHeaderAt(m);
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
  uadptest::UdpSocket m_capture, m_tx;
  uint16_t m_ownPort = 0;
  std::atomic<bool> m_stop{false};
  std::mutex m_modeLock;
  BMode m_mode;
  uint64_t m_modeSet = 1;  // the first round takes the mode of the constructor
  uint64_t m_modeTaken = 0;  // under m_roundLock
  size_t m_allowance = 0;  // what a paced B may send more, under m_modeLock
  uint64_t m_allowed = 0;  // under m_modeLock
  uint64_t m_allowTaken = 0;  // under m_roundLock
  std::atomic<bool> m_quotaSent{false};
  std::atomic<size_t> m_lastIndexB{0};
  std::atomic<uint64_t> m_sent[kKinds] = {};
  std::atomic<uint64_t> m_sentB{0}, m_lateB{0}, m_replaysB{0};
  std::mutex m_roundLock;
  std::condition_variable m_roundDone;
  std::thread m_thread;
};

// WireConfig's connection with a second reader, of publisher B (7, group 3, writer 11),
// into Task.A1 and Task.A2. The receive time-outs give the silence after which a
// publisher's records are let go (twice the time-out): 120 s for the connection's own
// publisher (no clock jump of this test reaches it), 60 s for B (far beyond the 10 s
// jump that lets token 1 go, and beyond any pause of the flood on a loaded machine).
std::string FloodConfig(const std::string& url, int timeoutOfB = 30000) {
  const std::string fields = TempsFields();
  const std::string security = kSecuredBySG1;
  return R"({"namespaces": ["urn:dev"], )" + TempsPublished() + R"(,
  "connections": [{"name": "Wire", "publisherId": 100, "url": ")" + url + R"(",
     "writerGroups": [{"name": "WG1", "id": 1, "interval": 10)" + security + R"(,
                       "writers": [{"name": "W1", "id": 1, "dataSet": "Temps"}]}],
     "readerGroups": [{"name": "RG1")" + security + R"(, "readers": [
       {"name": "R1", "publisherId": 100, "writerGroupId": 1, "writerId": 1, "dataSet": "TempsIn", "major": 1,
        "timeout": 60000, )" + fields + R"(, "targets": [{"ns": 1, "id": "Task.R1"}, {"ns": 1, "id": "Task.R2"}]},
       {"name": "RB", "publisherId": 7, "writerGroupId": 3, "writerId": 11, "dataSet": "FromB", "major": 0,
        "timeout": )" + std::to_string(timeoutOfB) + R"(, )" + fields + R"(, "targets": [{"ns": 1, "id": "Task.A1"}, {"ns": 1, "id": "Task.A2"}]}]}]}]})";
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
      // No datagram moves the key sets: the current and next ones stay.
      EXPECT_EQ(TokenOf(sub->Security().CurrentKeySet()), currentToken);
      EXPECT_EQ(TokenOf(sub->Security().NextKeySet()), currentToken + 1) << "the next key set moved";
      if (i % 4 == 3) std::this_thread::yield();
    }
    return moves;
  }
  // The device on the flood's group, publishing and reading under token 1; the token's
  // messages captured as any host on the segment could; then the group on token 2 with
  // token 3 as its next key set (token 1's keys still held for messages in flight).
  void StartOnToken2(const std::string& address, int timeoutOfB, std::vector<Bytes>* oldToken) {
    StartDevice();
    dztest::LnkTableBuilder t = TaskSymbols();
    t.Symbol("Task.A1", "LREAL", 0xF020, 32, 8);
    t.Symbol("Task.A2", "DINT", 0xF020, 40, 4);
    InstallSymbols(t);
    uadptest::UdpSocket capture;
    ASSERT_TRUE(capture.Bind(port, address.c_str()));
    Start(FloodConfig("opc.udp://" + address + ":" + std::to_string(port), timeoutOfB));
    ASSERT_EQ(Result(Write(OpcUaPsGroup::SecurityKeys, 0, FloodKeys(1, 0))), 0u);
    ASSERT_TRUE(CycleUntil([&] { return BothOperational(); })) << ::testing::PrintToString(Log());
    pub = Connection(OpcUaPsKind::Publisher);
    sub = Connection(OpcUaPsKind::Subscriber);
    for (int i = 0; i < 300; ++i) {
      SetDint(pub, 8, ++value);
      CycleUntil([] { return true; });
    }
    ASSERT_GT(ImageDint(sub, 24), 10);
    for (Bytes m = capture.Receive(100); !m.empty(); m = capture.Receive(10)) oldToken->push_back(m);
    ASSERT_GT(oldToken->size(), 10u);
    ASSERT_EQ(Result(Write(OpcUaPsGroup::SecurityKeys, 0, FloodKeys(2, 3))), 0u);
    ASSERT_TRUE(CycleUntil([&] { return TokenOf(sub->Security().CurrentKeySet()) == 2u; }))
        << "the publisher's first message of token 2";
    currentToken = 2;
    last = ImageDint(sub, 24);
    ASSERT_GT(Run(100), 3);
  }
  // A stretch of 200 publications with its share of the flood, however fast this
  // machine is (what the flood sends while no cycle runs waits in the socket for the next
  // cycles); the own publisher's value moves on in it.
  void Stretch(Flooder& flood, const std::string& what) {
    const uint64_t share = flood.Total() + 300;
    const int moves = Run(200);
    ASSERT_TRUE(flood.WaitForRound([&] { return flood.Total() >= share; }, std::chrono::seconds(10)))
        << what << ": " << flood.Total() << " of " << share;
    ASSERT_GT(moves, 0) << what << " " << ::testing::PrintToString(Log());
  }
  // B's value moves on within 3000 cycles; between runs of cycles, the wait is for B's
  // next message (B silent for 5 s: it does not move on).
  bool BMovesOn(Flooder& flood) {
    const int32_t before = lastB;
    for (int i = 0; i < 150 && lastB == before; ++i) {
      const uint64_t sent = flood.SentOfB();
      Run(20);
      if (lastB != before) break;
      if (!flood.WaitForRound([&] { return flood.SentOfB() > sent; }, std::chrono::seconds(5))) return false;
    }
    return lastB != before;
  }
  // The same for a paced B: seven messages at a time (one of them late), the next seven
  // only once those were sent and the cycles read them without B's value moving on (lost
  // in a socket the flood filled). B sends about as many messages as it takes, however
  // the threads are scheduled.
  bool BMovesOnPaced(Flooder& flood) {
    const int32_t before = lastB;
    for (int i = 0; i < 50 && lastB == before; ++i) {
      if (!flood.Allow(7)) return false;
      Run(20);
    }
    return lastB != before;
  }
  COpcUaPubSubConnection* pub = nullptr;
  COpcUaPubSubConnection* sub = nullptr;
  int32_t value = 0, last = 0, lastB = 0;
  uint32_t currentToken = 1;
};

TEST_F(ConnectionFlood, LiveValuesKeepArrivingAndNothingReplayedLateOrForgedIsApplied) {
  const std::string address = Dotted(TestGroup() + 2);
  std::vector<Bytes> oldToken;
  ASSERT_NO_FATAL_FAILURE(StartOnToken2(address, 30000, &oldToken));
  RestartingPublisher b;
  b.Make();
  if (HasFatalFailure()) return;
  const uint32_t keyState = sub->Security().KeySetState();

  const size_t logBefore = Log().size();
  Flooder flood(port, address, oldToken, &b.first);
  ASSERT_TRUE(flood.Start());
  // Live values arrive in every stretch of at least 20 publications: first while token 1
  // is held, then after it has been let go; B's values arrive too, until it falls silent
  // and after it started again.
  for (int stretch = 0; stretch < 16; ++stretch) {
    if (stretch == 6) {
      ASSERT_TRUE(sub->Security().IsPastToken(1));
      now += int64_t(CMxTlsSecurity::kPastKeysHeldMs + 1) * 10000;
    }
    if (stretch == 10) {
      // B falls silent; after two of its keep-alive times it starts again at 0.
      EXPECT_GT(lastB, 20) << "B's values arrived";
      EXPECT_LT(lastB, 100000);
      ASSERT_TRUE(flood.SetMode(BMode{}));
      Run(20);
      const int32_t silent = ImageDint(sub, 40);
      Run(20);
      EXPECT_EQ(ImageDint(sub, 40), silent);
      now += int64_t(2 * 30000 + 1) * 10000;
      ASSERT_TRUE(flood.SetMode(BMode{&b.second}));
    }
    ASSERT_NO_FATAL_FAILURE(Stretch(flood, "stretch " + std::to_string(stretch)));
  }
  // B was taken again after its silence, with its counter started at 0.
  ASSERT_TRUE(CycleUntil([&] { return ImageDint(sub, 40) > 100000; }, 5000)) << ::testing::PrintToString(Log());
  // Token 1's copies no longer find keys; the next token's copies moved nothing.
  EXPECT_EQ(sub->Security().PastKeySetCount(), 0u);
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

// The same flood where keys change and streams fall silent: the group's next keys reach
// the subscriber while B still sends the token they replace; B falls silent for 3, 0.5
// and 1.25 of its keep-alive times and the stranger sends B's messages captured before
// (of the current and the previous token) again, the first time while B starts again
// at 0; the own publisher object is stopped and started. Live values keep arriving, B's
// whenever it sends, nothing of B's captured messages is applied again, no value goes
// back and no datagram moves a key set.
TEST_F(ConnectionFlood, KeyUpdatesSilencesAndRestartsUnderReplayTakeEveryGenuineMessageAndNoCapture) {
  constexpr int kKeepAliveMs = 1000;  // B's reader's receive time-out: its records go after two
  const std::string address = Dotted(TestGroup() + 1);
  std::vector<Bytes> oldToken;
  ASSERT_NO_FATAL_FAILURE(StartOnToken2(address, kKeepAliveMs, &oldToken));
  RotatingPublisher b;
  b.Make();
  if (HasFatalFailure()) return;
  const size_t logBefore = Log().size();
  Flooder flood(port, address, oldToken, &b.onOld);
  ASSERT_TRUE(flood.Start());
  ASSERT_NO_FATAL_FAILURE(Stretch(flood, "B on token 2"));
  ASSERT_TRUE(BMovesOn(flood)) << ::testing::PrintToString(Log());

  // The key server hands out token 3 (4 next): the own publisher switches at once, B
  // goes on with token 2 for a while.
  ASSERT_EQ(Result(Write(OpcUaPsGroup::SecurityKeys, 0, FloodKeys(3, 4))), 0u);
  const int64_t keyUpdate = now;
  currentToken = 3;
  ASSERT_TRUE(sub->Security().IsPastToken(2));
  for (int i = 0; i < 3; ++i) {
    ASSERT_NO_FATAL_FAILURE(Stretch(flood, "keys ahead of B " + std::to_string(i)));
    ASSERT_TRUE(BMovesOn(flood)) << "B's token 2 after the key update " << i << " " << ::testing::PrintToString(Log());
  }
  ASSERT_TRUE(flood.SetMode(BMode{&b.onNew}));
  ASSERT_TRUE(BMovesOn(flood)) << "B's token 3";

  // Its last messages of the flood sent in a quiet moment (each of them taken), B falls
  // silent; what it sent before comes again and again.
  // B's silence, on the test's clock, since its last message was taken: the check's
  // cycles (600 ms) run on it, so a silence that must stay under two keep-alive times
  // starts at most 1.4 of them.
  int64_t silentFrom = 0, silenceChecked = 0;
  auto quietThenSilent = [&](const std::vector<Bytes>& run, double keepAlives) {
    // The flood stops and what it sent is read (64 datagrams a cycle) before B's quiet
    // messages come, so that none of them finds the socket full.
    ASSERT_TRUE(flood.SetMode(BMode{nullptr, 0, false, false, false}));
    CycleUntil([] { return false; }, 30);
    ASSERT_TRUE(flood.SetMode(BMode{&run, Flooder::kPool, false, false, false}));
    ASSERT_TRUE(flood.WaitQuotaSent());
    const int32_t lastSent = RotatingPublisher::Value(run, b, flood.LastIndexOfB());
    ASSERT_TRUE(CycleUntil([&] { return ImageDint(sub, 40) == lastSent; }, 2000)) << lastSent;
    lastB = lastSent;
    silentFrom = now;
    now += int64_t(keepAlives * kKeepAliveMs) * 10000;
    ASSERT_TRUE(flood.SetMode(BMode{nullptr, 0, false, true, true}));
  };
  auto nothingOfBApplied = [&](const std::string& what) {
    const int againBefore = Count("Dataset RB - Messages received again.");
    const uint64_t replays = flood.ReplaysOfB();
    for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(Stretch(flood, what));
    ASSERT_TRUE(flood.WaitForRound([&] { return flood.ReplaysOfB() >= replays + 100; }, std::chrono::seconds(10)));
    ASSERT_NO_FATAL_FAILURE(Stretch(flood, what));
    EXPECT_EQ(ImageDint(sub, 40), lastB) << what;
    EXPECT_EQ(Count("Dataset RB - Messages received again."), againBefore) << what;
    silenceChecked = now - silentFrom;
  };
  // Three keep-alive times: B's records are let go, token 2's keys are still held.
  ASSERT_NO_FATAL_FAILURE(quietThenSilent(b.onNew, 3));
  ASSERT_TRUE(sub->Security().IsPastToken(2)) << (now - keyUpdate) / 10000 << " ms after the key update";
  ASSERT_NO_FATAL_FAILURE(nothingOfBApplied("replays after three keep-alive times"));
  // B starts again at 0 while the replays go on. From here B is paced: the nonces of its
  // last messages before the silence are what tells their copies from a restart, and they
  // stay in the record only while B's new run, with the copies still coming, stays within
  // it (checked below).
  const uint64_t sentBeforeRestart = flood.SentOfB();
  ASSERT_TRUE(flood.SetMode(BMode{&b.again, 0, true, true, true, true}));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(BMovesOnPaced(flood)) << "B started again " << i << " " << ::testing::PrintToString(Log());
  EXPECT_GT(lastB, 100000);
  for (double keepAlives : {0.5, 1.25}) {
    const std::string what = "replays after " + std::to_string(keepAlives) + " keep-alive times";
    ASSERT_NO_FATAL_FAILURE(quietThenSilent(b.again, keepAlives));
    ASSERT_NO_FATAL_FAILURE(nothingOfBApplied(what));
    EXPECT_LT(silenceChecked, int64_t(2 * kKeepAliveMs) * 10000) << what << ": B's records must still be held";
    ASSERT_TRUE(flood.SetMode(BMode{&b.again, 0, true, false, true, true}));
    ASSERT_TRUE(BMovesOnPaced(flood)) << "B again after " << what;
  }
  // The copies of B's last messages before the silence came while B's new run stayed
  // within the nonce record (their nonces are still in it).
  EXPECT_LE(flood.SentOfB() - sentBeforeRestart + Flooder::kPool, uint64_t{UadpReplayWindow::kNonceRecord});

  // The own publisher object stopped and started: taken at once, far within its reader's
  // 120 s of silence.
  const uint32_t sentBefore = pub->Counters().sent;
  ASSERT_EQ(pub->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0), MX_OK);
  CycleUntil([] { return false; }, 20);
  ASSERT_EQ(pub->SetObjState(kMxStateOp, &rt->Server(), nullptr, 0), MX_OK);
  now += 25000000;  // past its start-up wait
  ASSERT_TRUE(CycleUntil([&] { return pub->IsOperational(); }, 5000));
  // Its image starts afresh (it may send a 0 first): the next value arrives within 3 s.
  SetDint(pub, 8, ++value);
  ASSERT_TRUE(CycleUntil([&] { return ImageDint(sub, 24) == value; }, 3000)) << ::testing::PrintToString(Log());
  last = value;
  ASSERT_NO_FATAL_FAILURE(Stretch(flood, "the own publisher stopped and started"));
  ASSERT_NO_FATAL_FAILURE(Stretch(flood, "the own publisher stopped and started"));
  ASSERT_TRUE(BMovesOnPaced(flood));
  flood.Stop();

  EXPECT_EQ(TokenOf(sub->Security().CurrentKeySet()), 3u);
  EXPECT_EQ(TokenOf(sub->Security().NextKeySet()), 4u);
  for (int k = 0; k < kKinds; ++k) EXPECT_GT(flood.Sent(static_cast<Kind>(k)), 100u) << "kind " << k;
  EXPECT_GT(flood.ReplaysOfB(), 300u);
  const UadpCounters& in = sub->Counters();
  EXPECT_GT(in.replayDropped, 300u);
  // Every message taken is one a publisher sent: no copy was taken twice.
  EXPECT_LE(in.received, sentBefore + pub->Counters().sent + flood.SentOfB());
  const std::vector<std::string> log = Log();
  EXPECT_LE(log.size() - logBefore, 60u) << ::testing::PrintToString(log);
}

}  // namespace
}  // namespace pstest
