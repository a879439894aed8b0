// Replay protection of secured UADP messages: the sequence-number window of one
// publisher and writer group (wrap-around, reordering, tokens), and the reader that
// drops a captured message sent again, without applying it, counted and logged bounded.
#include <gtest/gtest.h>

#include <sstream>

#include "pubsub/uadp_replay_window.h"
#include "table.h"
#include "uadp_test_support.h"

namespace {

using namespace uadptest;

TEST(UadpReplayWindow, CasesOfTheTable) {
  for (const dztest::TableRow& row : dztest::LoadTable("replay_window.txt")) {
    SCOPED_TRACE(row[0]);
    UadpReplayWindow w;
    ASSERT_EQ(w.Reset(4), MX_OK);
    UadpPublisherId pub;
    pub.type = kUadpPublisherIdUInt16;
    pub.number = 7;
    const uint32_t bits = std::stoul(row[1]);
    std::istringstream steps(row[2]);
    std::string step;
    int64_t now = 133862484300000000LL;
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
      const size_t colon = step.find(':'), eq = step.find('=');
      const uint32_t token = std::stoul(step.substr(0, colon));
      const uint32_t seq = std::stoul(step.substr(colon + 1, eq - colon - 1));
      const UadpReplayWindow::Verdict v = w.Check(&pub, true, 3, token, seq, bits, now, kSilence);
      const char got = v == UadpReplayWindow::Verdict::Accept ? 'a' : v == UadpReplayWindow::Verdict::Replay ? 'r' : 'o';
      EXPECT_EQ(got, step[eq + 1]);
    }
  }
}

TEST(UadpReplayWindow, StreamsBeyondTheTableAreRefusedNotEvictedUntilOneFallsSilent) {
  UadpReplayWindow w;
  ASSERT_EQ(w.Reset(2), MX_OK);
  const int64_t silence = 1000;
  EXPECT_EQ(w.Check(nullptr, true, 1, 1, 10, 32, 0, silence), UadpReplayWindow::Verdict::Accept);
  EXPECT_EQ(w.Check(nullptr, true, 2, 1, 10, 32, 500, silence), UadpReplayWindow::Verdict::Accept);
  EXPECT_EQ(w.Check(nullptr, true, 3, 1, 10, 32, 1000, silence), UadpReplayWindow::Verdict::NoSlot);
  // The tracked streams still know what they took.
  EXPECT_EQ(w.Check(nullptr, true, 1, 1, 10, 32, 1000, silence), UadpReplayWindow::Verdict::Replay);
  EXPECT_EQ(w.Check(nullptr, false, 0, 1, 10, 32, 1000, silence), UadpReplayWindow::Verdict::NoSlot);
  // Group 1 fell silent (nothing taken for longer than its silence): its slot is free.
  EXPECT_EQ(w.Check(nullptr, true, 3, 1, 10, 32, 1001, silence), UadpReplayWindow::Verdict::Accept);
  EXPECT_EQ(w.Check(nullptr, true, 2, 1, 10, 32, 1001, silence), UadpReplayWindow::Verdict::Replay);
  EXPECT_EQ(w.Check(nullptr, true, 1, 1, 11, 32, 1001, silence), UadpReplayWindow::Verdict::NoSlot);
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
      for (const auto& m : pub.sent) EXPECT_EQ(sub.Receive(m), 1);
    EXPECT_EQ(sub.codec.counters.replayDropped, 300u);
    EXPECT_EQ(sub.codec.counters.received, received);
    // Bounded log: the first drop; a repeat only at a doubling of the count and not
    // within a minute of the last line.
    EXPECT_EQ(sub.log, (std::vector<std::string>{
                           "1 Dataset message behind the one last applied for its reader dropped (1 dropped so far).",
                           "1 Replayed or outdated secured message dropped (1 dropped so far)."}));
    Clock::now += 61 * 10000000LL;
    for (int i = 300; i < 600; ++i) EXPECT_EQ(sub.Receive(pub.sent[i % 3]), 1);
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
