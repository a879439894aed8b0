// Replay protection of secured UADP messages: the sequence-number window of one
// publisher and writer group (wrap-around, reordering, tokens), and the reader that
// drops a captured message sent again, without applying it, counted and logged bounded.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <random>
#include <sstream>

#include "os/mx_os_control.h"
#include "pubsub/uadp_replay_window.h"
#include "table.h"
#include "uadp_test_support.h"
#include "tests/support/result_print.h"

namespace {

using namespace uadptest;

// Publisher 7 (UInt16), the publisher of the window tests.
UadpPublisherId Publisher7() {
  UadpPublisherId pub;
  pub.type = kUadpPublisherIdUInt16;
  pub.number = 7;
  return pub;
}

UadpReplayWindow::Message MessageOf(const UadpPublisherId* pub, bool hasGroupId, uint16_t group, uint32_t token,
                                    uint32_t seq, uint32_t bits = 32) {
  UadpReplayWindow::Message m;
  m.publisher = pub;
  m.hasGroupId = hasGroupId;
  m.writerGroupId = group;
  m.tokenId = token;
  m.sequenceNumber = seq;
  m.bits = bits;
  return m;
}

TEST(UadpReplayWindow, CasesOfTheTable) {
  for (const dztest::TableRow& row : dztest::LoadTable("replay_window.txt")) {
    SCOPED_TRACE(row[0]);
    UadpReplayWindow w;
    ASSERT_EQ(w.Reset(4), MX_OK);
    UadpPublisherId pub = Publisher7();
    const uint32_t bits = std::stoul(row[1]);
    std::istringstream steps(row[2]);
    std::string step;
    int64_t now = 133862484300000000LL;
    uint32_t previousToken = 0;
    constexpr int64_t kSilence = 100 * 10000;  // two keep-alive times of 50 ms
    while (steps >> step) {
      SCOPED_TRACE(step);
      if (step.rfind("pub:", 0) == 0) {
        pub.number = std::stoul(step.substr(4));
        continue;
      }
      if (step.rfind("wait:", 0) == 0) {
        now += std::stoll(step.substr(5)) * 10000;
        continue;
      }
      if (step.rfind("prev:", 0) == 0) {
        previousToken = std::stoul(step.substr(5));
        continue;
      }
      const size_t colon = step.find(':'), hash = step.find('#'), eq = step.find('=');
      UadpReplayWindow::Message m = MessageOf(&pub, true, 3, std::stoul(step.substr(0, colon)),
                                              std::stoul(step.substr(colon + 1, eq - colon - 1)), bits);
      m.pastToken = previousToken != 0 && m.tokenId == previousToken;
      if (hash != std::string::npos) {
        m.hasNonce = true;
        m.nonce = std::stoull(step.substr(hash + 1, eq - hash - 1));
      }
      const UadpReplayWindow::Verdict v = w.Check(m, now, kSilence);
      const char got = v == UadpReplayWindow::Verdict::Accept ? 'a' : v == UadpReplayWindow::Verdict::Replay ? 'r' : 'o';
      EXPECT_EQ(got, step[eq + 1]);
    }
  }
}

TEST(UadpReplayWindow, StreamsBeyondTheTableAreRefusedNotEvictedUntilOneFallsSilent) {
  UadpReplayWindow w;
  ASSERT_EQ(w.Reset(2), MX_OK);
  const int64_t silence = 1000;
  auto check = [&](bool hasGroupId, uint16_t group, uint32_t seq, int64_t now) {
    return w.Check(MessageOf(nullptr, hasGroupId, group, 1, seq), now, silence);
  };
  EXPECT_EQ(check(true, 1, 10, 0), UadpReplayWindow::Verdict::Accept);
  EXPECT_EQ(check(true, 2, 10, 500), UadpReplayWindow::Verdict::Accept);
  EXPECT_EQ(check(true, 3, 10, 1000), UadpReplayWindow::Verdict::NoSlot);
  // The tracked streams still know what they took.
  EXPECT_EQ(check(true, 1, 10, 1000), UadpReplayWindow::Verdict::Replay);
  EXPECT_EQ(check(false, 0, 10, 1000), UadpReplayWindow::Verdict::NoSlot);
  // Group 1 fell silent (nothing taken for longer than its silence): its slot is free.
  EXPECT_EQ(check(true, 3, 10, 1001), UadpReplayWindow::Verdict::Accept);
  EXPECT_EQ(check(true, 2, 10, 1001), UadpReplayWindow::Verdict::Replay);
  EXPECT_EQ(check(true, 1, 11, 1001), UadpReplayWindow::Verdict::NoSlot);
}

// The nonce record keeps the last kNonceRecord nonces a stream took, through its
// silences: a replay of one of them is refused after the silence, one of an older message
// is not told from a restarted publisher and taken (the bound of the record), and fresh
// nonces of a restart are taken while the replays go on.
TEST(UadpReplayWindow, TheLastNoncesOfAStreamOutliveItsSilence) {
  UadpReplayWindow w;
  ASSERT_EQ(w.Reset(4), MX_OK);
  const UadpPublisherId pub = Publisher7();
  const int64_t silence = 1000;
  int64_t now = 0;
  auto check = [&](uint32_t seq, uint64_t nonce) {
    UadpReplayWindow::Message m = MessageOf(&pub, true, 3, 1, seq, 16);
    m.hasNonce = true;
    m.nonce = nonce;
    return w.Check(m, now, silence);
  };
  constexpr uint32_t kTaken = UadpReplayWindow::kNonceRecord + 100;
  for (uint32_t i = 0; i < kTaken; ++i) ASSERT_EQ(check(i, 0xA000 + i), UadpReplayWindow::Verdict::Accept) << i;
  now += silence + 1;
  // Each of the last kNonceRecord is refused, in order or not, and moves nothing.
  for (uint32_t i = kTaken - UadpReplayWindow::kNonceRecord; i < kTaken; ++i)
    EXPECT_EQ(check(i, 0xA000 + i), UadpReplayWindow::Verdict::Replay) << i;
  EXPECT_EQ(check(kTaken - 1, 0xA000 + kTaken - 1), UadpReplayWindow::Verdict::Replay);
  // The publisher starts again at 0 with fresh nonces, while the replays go on: each of
  // its messages is taken, none of the replays.
  for (uint32_t i = 0; i < 40; ++i) {
    EXPECT_EQ(check(i, 0xB000 + i), UadpReplayWindow::Verdict::Accept) << i;
    EXPECT_EQ(check(kTaken - 1 - i, 0xA000 + kTaken - 1 - i), UadpReplayWindow::Verdict::Replay) << i;
  }
  // The bound: after another silence, a capture older than the last kNonceRecord nonces
  // cannot be told from a restart and is taken.
  now += 2 * silence;
  EXPECT_EQ(check(5, 0xA000 + 5), UadpReplayWindow::Verdict::Accept);
}

// The record against a plain list of the last kNonceRecord nonces taken, with every
// message after a silence (so the nonce alone decides): fresh nonces and nonces taken
// before, recent or long gone, in random order.
TEST(UadpReplayWindow, TheNonceRecordHoldsExactlyTheLastNoncesTaken) {
  UadpReplayWindow w;
  ASSERT_EQ(w.Reset(1), MX_OK);
  const UadpPublisherId pub = Publisher7();
  std::mt19937_64 rng(38);
  std::deque<uint64_t> last;      // the model
  std::vector<uint64_t> ever;     // every nonce taken
  int64_t now = 0;
  for (int i = 0; i < 20000; ++i) {
    now += 2;  // past the silence of 1 tick: the sequence numbers never decide
    UadpReplayWindow::Message m = MessageOf(&pub, true, 3, 1, uint32_t(rng()), 32);
    m.hasNonce = true;
    // Half fresh, half from what was taken (about a quarter of those still recorded);
    // small values share home slots often.
    m.nonce = ever.empty() || rng() % 2 == 0 ? rng() % 5000 : ever[rng() % ever.size()];
    const bool recorded = std::find(last.begin(), last.end(), m.nonce) != last.end();
    const UadpReplayWindow::Verdict v = w.Check(m, now, 1);
    ASSERT_EQ(v, recorded ? UadpReplayWindow::Verdict::Replay : UadpReplayWindow::Verdict::Accept) << i;
    if (recorded) continue;
    ever.push_back(m.nonce);
    last.push_back(m.nonce);
    if (last.size() > UadpReplayWindow::kNonceRecord) last.pop_front();
  }
}

constexpr uint32_t kMask = kUadpNmPublisherId | kUadpNmGroupHeader | kUadpNmWriterGroupId | kUadpNmSequenceNumber |
                           kUadpNmPayloadHeader;

class UadpReplay : public ::testing::Test {
 protected:
  void SetUp() override {
    Clock::now = 133862484300000000LL;
    MxOsControl::SetClock(&Clock::Read, nullptr);
  }
  void TearDown() override { MxOsControl::SetClock(nullptr, nullptr); }
};

TEST_F(UadpReplay, CapturedMessagesSentAgainAreNeverApplied) {
  for (uint8_t security : {kUadpSecuritySign, kUadpSecuritySignAndEncrypt}) {
    SCOPED_TRACE(int(security));
    Publisher pub;
    pub.AddGroup(3, kMask, security);
    Writer& w = pub.AddWriter(11, "int32");
    InstallKeys(pub.security, 256, 1, 1, 60000);
    ASSERT_EQ(pub.Prepare(), MX_OK);
    for (const char* v : {"1", "2", "3"}) {
      SetValue(w.fields[0], v);
      ASSERT_EQ(pub.Publish(), MX_OK);
    }
    Subscriber sub;
    sub.AddGroup(security);
    // A receive time-out of a minute: the publisher's records are kept through the
    // minute of quiet below (two keep-alive times).
    sub.AddReader(3, 11, "int32").settings.MessageReceiveTimeout = 60000;
    InstallKeys(sub.security, 256, 1, 1, 60000);
    ASSERT_EQ(sub.Prepare(), MX_OK);
    EXPECT_EQ(sub.Receive(pub.sent[0]), MX_OK);
    EXPECT_EQ(sub.Receive(pub.sent[2]), MX_OK);
    EXPECT_EQ(GetValue(sub.readers[0].fields[0]), "3");
    // A late message inside the window passes it once but never turns the value back;
    // the same message twice is refused by the window.
    EXPECT_EQ(sub.Receive(pub.sent[1]), MX_OK);
    EXPECT_EQ(GetValue(sub.readers[0].fields[0]), "3");
    EXPECT_EQ(sub.codec.counters.lateDropped, 1u);
    const uint32_t received = sub.codec.counters.received;
    for (int i = 0; i < 100; ++i)
      for (const auto& m : pub.sent) EXPECT_EQ(sub.Receive(m), MX_S_NOTHING_DONE);
    EXPECT_EQ(sub.codec.counters.replayDropped, 300u);
    EXPECT_EQ(sub.codec.counters.received, received);
    // Bounded log: the first drop; a repeat only at a doubling of the count and not
    // within a minute of the last line.
    EXPECT_EQ(sub.log, (std::vector<std::string>{
                           "1 Dataset message behind the one last applied for its reader dropped (1 dropped so far).",
                           "1 Replayed or outdated secured message dropped (1 dropped so far)."}));
    Clock::now += 61 * 10000000LL;
    for (int i = 300; i < 600; ++i) EXPECT_EQ(sub.Receive(pub.sent[i % 3]), MX_S_NOTHING_DONE);
    ASSERT_EQ(sub.log.size(), 3u);
    EXPECT_EQ(sub.log.back(), "1 Replayed or outdated secured message dropped (512 dropped so far).");
    SetValue(w.fields[0], "4");
    ASSERT_EQ(pub.Publish(), MX_OK);
    EXPECT_EQ(sub.Receive(pub.sent.back()), MX_OK);
    EXPECT_EQ(GetValue(sub.readers[0].fields[0]), "4");
  }
}

TEST_F(UadpReplay, UnsecuredReceptionKeepsTakingRepeatedMessages) {
  Publisher pub;
  pub.AddGroup(3, kMask, kUadpSecurityNone);
  SetValue(pub.AddWriter(11, "int32").fields[0], "9");
  ASSERT_EQ(pub.Prepare(), MX_OK);
  ASSERT_EQ(pub.Publish(), MX_OK);
  Subscriber sub;
  sub.AddGroup(kUadpSecurityNone);
  sub.AddReader(3, 11, "int32");
  ASSERT_EQ(sub.Prepare(), MX_OK);
  EXPECT_EQ(sub.Receive(pub.sent[0]), MX_OK);
  EXPECT_EQ(sub.Receive(pub.sent[0]), MX_OK);
  EXPECT_EQ(sub.codec.counters.replayDropped, 0u);
}

}  // namespace
