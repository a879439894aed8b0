// What a subscriber made by a configuration does with messages that are not simply the
// next one of its publisher, over real loopback sockets: forged copies of a genuine
// message (the next key set's token among them) change no key set, record or value;
// a genuine message that comes late never turns a value back; a publisher that starts
// again with its counter at 0 is taken at once when its number lies far behind,
// otherwise (and always when secured) once it was silent for two keep-alive times.
#include <arpa/inet.h>

#include "connection_rx_fixture.h"
#include "pubsub/uadp_replay_window.h"
#include "peer_process.h"

namespace pstest {
namespace {

using uadptest::Publisher;

constexpr double kReceiveTimeoutMs = kRxReceiveTimeoutMs;  // two keep-alive times are 200 ms

class ConnectionSequence : public ConnectionRx {};

// A key set of group SG1 (token, its key material made from the token) and, with next,
// the one of the token after it.
Bytes KeysOf(uint32_t aes, uint32_t token, bool next = false) {
  Bytes keys = GroupKeys(aes, token, uint8_t(token));
  if (!next) return keys;
  keys[0] = 2;
  const std::vector<uint8_t> material = uadptest::KeyMaterial(aes, uint8_t(token + 1));
  Put32(keys, uint32_t(material.size()));
  keys.insert(keys.end(), material.begin(), material.end());
  return keys;
}
// The current key set (token 1) and the next one (token 2) of group SG1.
Bytes CurrentAndNextKeys(uint32_t aes) { return KeysOf(aes, 1, true); }

// Copies of a genuine message with any header field changed (the next key set's token
// first, as a stranger reads it from the current one's messages) fail verification and
// change nothing: not the key sets, not the records of sequence numbers, not the image.
TEST_F(ConnectionSequence, ForgedCopiesChangeNoKeySetNoRecordAndNoValue) {
  COpcUaPubSubConnection* sub = StartRx(kUadpSecuritySignAndEncrypt, CurrentAndNextKeys(128));
  ASSERT_NE(sub, nullptr);
  Publisher a;
  Build(a, kUadpSecuritySignAndEncrypt, 128, 1, kUadpDsmSequenceNumber);
  for (int32_t v = 1; v <= 5; ++v) ASSERT_TRUE(Taken(sub, Next(a, v), v)) << v;
  CMxTlsSecurity& keys = sub->Security();
  const uint32_t state = keys.KeySetState();
  ASSERT_EQ(TokenOf(keys.CurrentKeySet()), 1u);
  ASSERT_EQ(TokenOf(keys.NextKeySet()), 2u);

  // Security header at 12: flags, token id, nonce length 8, the nonce.
  const Bytes genuine = a.sent.back();
  ASSERT_EQ(genuine[12], 0x03);
  std::vector<Bytes> forged;
  Bytes nextToken = genuine;
  nextToken[13] = 2;
  forged.push_back(nextToken);
  for (size_t i = 0; i < 26; ++i) {
    Bytes m = genuine;
    m[i] ^= i == 13 ? 0x03 : 0x01;  // token 2 again, else one bit of the field
    forged.push_back(m);
  }
  const UadpCounters before = sub->Counters();
  for (const Bytes& m : forged) Send(m);
  // The publisher's very next message, last on the same socket: once it is taken, every
  // forged copy before it has been handled, and none of them moved a record.
  ASSERT_TRUE(Taken(sub, Next(a, 6), 6)) << ::testing::PrintToString(Log());
  const UadpCounters& after = sub->Counters();
  EXPECT_GE(after.verificationsFailed, before.verificationsFailed + 10);
  EXPECT_EQ(TokenOf(keys.CurrentKeySet()), 1u);
  EXPECT_EQ(TokenOf(keys.NextKeySet()), 2u);
  EXPECT_EQ(keys.PastKeySetCount(), 0u);
  EXPECT_EQ(keys.KeySetState(), state);
  EXPECT_EQ(after.received, before.received + 1);
  EXPECT_EQ(after.decryptions, before.decryptions + 1);
  EXPECT_EQ(after.replayDropped, before.replayDropped);
  EXPECT_EQ(after.lateDropped, before.lateDropped);

  // Long after any previous key set would have been let go, token 1 is still taken.
  now += int64_t(CMxTlsSecurity::kPastKeysHeldMs + 1) * 10000;
  ASSERT_TRUE(Taken(sub, Next(a, 7), 7)) << ::testing::PrintToString(Log());
  // The group moves on when a genuine message of token 2 arrives.
  uadptest::InstallKeys(a.security, 128, 2, 2, 600000);
  ASSERT_TRUE(Taken(sub, Next(a, 8), 8));
  EXPECT_EQ(TokenOf(keys.CurrentKeySet()), 2u);
  EXPECT_TRUE(keys.IsPastToken(1));
}

// A subscriber given the group's next keys before its publisher switches to them goes
// on taking the publisher's messages of the replaced token (for the hold of its keys,
// counted from the key update), then the new token's.
TEST_F(ConnectionSequence, KeysPushedBeforeThePublisherSwitchesKeepItsMessagesTaken) {
  COpcUaPubSubConnection* sub = StartRx(kUadpSecuritySignAndEncrypt, KeysOf(256, 1));
  ASSERT_NE(sub, nullptr);
  Publisher a;
  Build(a, kUadpSecuritySignAndEncrypt, 256, 1, kUadpDsmSequenceNumber);
  int32_t v = 0;
  auto nextTaken = [&] {
    ++v;
    return Taken(sub, Next(a, v), v);
  };
  while (v < 3) ASSERT_TRUE(nextTaken());
  ASSERT_EQ(Result(Write(OpcUaPsGroup::SecurityKeys, 0, KeysOf(256, 2, true))), 0u);
  CMxTlsSecurity& keys = sub->Security();
  ASSERT_EQ(TokenOf(keys.CurrentKeySet()), 2u);
  // The publisher keeps token 1 for another 6 s, a message every 100 ms.
  for (int i = 0; i < 60; ++i) {
    now += 100 * 10000;
    ASSERT_TRUE(nextTaken()) << "message " << i << " " << ::testing::PrintToString(Log());
  }
  const Bytes heldBack = Next(a, 9999);  // token 1, never sent in time
  uadptest::InstallKeys(a.security, 256, 2, 2, 600000);
  ASSERT_TRUE(nextTaken());
  for (int i = 0; i < 41; ++i) {
    now += 100 * 10000;
    ASSERT_TRUE(nextTaken()) << "message " << i;
  }
  // 10.1 s after the key update (4.1 s after the switch) token 1's keys are gone.
  const uint32_t failed = sub->Counters().verificationsFailed;
  Send(heldBack);
  EXPECT_TRUE(CycleUntil([&] { return sub->Counters().verificationsFailed == failed + 1; }, 500));
  EXPECT_EQ(ImageDint(sub, 24), v);
  EXPECT_EQ(keys.PastKeySetCount(), 0u);
}

// Messages of the replaced token captured before a silence of two keep-alive times and
// sent again after it, inside the hold of that token's keys, are never taken: a stream
// that starts again starts on the current token. (The captures are older than the last
// nonces the subscriber keeps: the rule alone refuses them.)
TEST_F(ConnectionSequence, CapturesOfThePreviousTokenSentAfterASilenceAreNeverTaken) {
  COpcUaPubSubConnection* sub = StartRx(kUadpSecuritySignAndEncrypt, KeysOf(128, 1, true));
  ASSERT_NE(sub, nullptr);
  Publisher a;
  Build(a, kUadpSecuritySignAndEncrypt, 128, 1, kUadpDsmSequenceNumber);
  std::vector<Bytes> captured;
  for (int32_t v = 1; v <= 100 + int32_t(UadpReplayWindow::kNonceRecord); ++v) {
    const Bytes m = Next(a, v);
    if (v <= 100) captured.push_back(m);
    ASSERT_TRUE(Taken(sub, m, v)) << v;
  }
  const int32_t lastOfToken1 = 100 + int32_t(UadpReplayWindow::kNonceRecord);
  uadptest::InstallKeys(a.security, 128, 2, 2, 600000);
  ASSERT_TRUE(Taken(sub, Next(a, lastOfToken1 + 1), lastOfToken1 + 1));
  ASSERT_TRUE(sub->Security().IsPastToken(1));
  now += int64_t(2 * kReceiveTimeoutMs + 1) * 10000;
  const UadpCounters before = sub->Counters();
  for (const Bytes& m : captured) Send(m);
  ASSERT_TRUE(Taken(sub, Next(a, lastOfToken1 + 2), lastOfToken1 + 2)) << ::testing::PrintToString(Log());
  const UadpCounters& after = sub->Counters();
  EXPECT_EQ(after.received, before.received + 1);
  EXPECT_EQ(after.replayDropped, before.replayDropped + 100);
  // Refused by the rule, not for want of keys: token 1's are still held.
  EXPECT_TRUE(sub->Security().IsPastToken(1));
}

// Messages of the current token captured before a silence and sent again after it are
// refused by their nonces, while the publisher, started again at 0 with fresh nonces, is
// taken message by message between them. The bound, both sides: the nonces of the last
// kNonceRecord messages taken survive a further silence; a capture older than those is
// not told from a restart and is taken.
TEST_F(ConnectionSequence, CapturesOfTheCurrentTokenSentAfterASilenceAreRefusedWhileARestartIsTaken) {
  COpcUaPubSubConnection* sub = StartRx(kUadpSecuritySignAndEncrypt, KeysOf(256, 1));
  ASSERT_NE(sub, nullptr);
  Publisher a;
  Build(a, kUadpSecuritySignAndEncrypt, 256, 1, kUadpDsmSequenceNumber);
  std::vector<Bytes> captured;
  for (int32_t v = 1; v <= 152; ++v) {
    captured.push_back(Next(a, v));
    ASSERT_TRUE(Taken(sub, captured.back(), v)) << v;
  }
  const int64_t silence = int64_t(2 * kReceiveTimeoutMs + 1) * 10000;
  now += silence;
  Publisher restarted;
  Build(restarted, kUadpSecuritySignAndEncrypt, 256, 1, kUadpDsmSequenceNumber);
  const UadpCounters before = sub->Counters();
  for (int32_t i = 0; i < 152; ++i) {
    Send(captured[size_t(i)]);
    ASSERT_TRUE(Taken(sub, Next(restarted, 1000 + i), 1000 + i)) << i << " " << ::testing::PrintToString(Log());
  }
  const UadpCounters& after = sub->Counters();
  EXPECT_EQ(after.received, before.received + 152);
  EXPECT_EQ(after.replayDropped, before.replayDropped + 152);

  // 304 messages taken: the record holds the last 256 (the first run's from its 49th on).
  ASSERT_GT(304u, UadpReplayWindow::kNonceRecord);
  now += silence;
  EXPECT_TRUE(Dropped(sub, captured[151], kReplay));
  EXPECT_TRUE(Dropped(sub, captured[48], kReplay));
  EXPECT_TRUE(Taken(sub, captured[47], 48)) << "a capture older than the record is taken as a restart";
}

struct RefusedHeaderCase {
  const char* name;
  const char* fields;  // the refused message's writer
  uint32_t dsm;
  uint32_t major;
};

class ConnectionRefusedHeader : public ConnectionSequence, public ::testing::WithParamInterface<RefusedHeaderCase> {};

// A dataset message refused for its header (field count, major version) is not applied
// and leaves the reader's record of the last applied message as it was: a genuine
// message reordered behind it is still taken.
TEST_P(ConnectionRefusedHeader, ADataSetMessageThatIsNotAppliedLeavesTheLateRecord) {
  const RefusedHeaderCase& c = GetParam();
  COpcUaPubSubConnection* sub = StartRx(kUadpSecurityNone, {}, 1);
  ASSERT_NE(sub, nullptr);
  Publisher a;
  Build(a, kUadpSecurityNone, 128, 1, kUadpDsmSequenceNumber);
  std::vector<Bytes> m;
  for (int32_t i = 0; i <= 5; ++i) m.push_back(Next(a, i));
  // The refused message carries dataset sequence number 10 for the same writer.
  Publisher odd;
  odd.AddGroup(3, kRxNm, kUadpSecurityNone);
  odd.AddWriter(11, c.fields, 0, c.dsm).dataSet.MajorVersion = c.major;
  ASSERT_EQ(odd.Prepare(), MX_OK);
  for (int i = 0; i <= 10; ++i) ASSERT_EQ(odd.Publish(), MX_OK);
  for (int32_t i = 0; i <= 3; ++i) ASSERT_TRUE(Taken(sub, m[size_t(i)], i));
  const uint32_t failed = sub->Counters().keyFramesFailed;
  Send(odd.sent.back());
  ASSERT_TRUE(CycleUntil([&] { return sub->Counters().keyFramesFailed == failed + 1; }, 500));
  EXPECT_EQ(ImageDint(sub, 24), 3);
  EXPECT_TRUE(Taken(sub, m[5], 5)) << ::testing::PrintToString(Log());
  // The record moved with it: message 4 is now late.
  EXPECT_TRUE(Dropped(sub, m[4], kLate));
}

INSTANTIATE_TEST_SUITE_P(Header, ConnectionRefusedHeader,
                         ::testing::Values(RefusedHeaderCase{"FieldCount", "double,int32,int32", kUadpDsmSequenceNumber, 0},
                                           RefusedHeaderCase{"MajorVersion", "double,int32",
                                                             kUadpDsmSequenceNumber | kUadpDsmMajorVersion, 2}),
                         [](const ::testing::TestParamInfo<RefusedHeaderCase>& i) { return std::string(i.param.name); });

// Without security the reordering span is the whole protection: a genuine message 63
// numbers behind is late, one 64 or more behind is a publisher that started again, taken,
// and the value goes back.
TEST_F(ConnectionSequence, WithoutSecurityAMessage64OrMoreBehindIsTakenAsARestart) {
  COpcUaPubSubConnection* sub = StartRx(kUadpSecurityNone, {});
  ASSERT_NE(sub, nullptr);
  Publisher a;
  Build(a, kUadpSecurityNone, 128, 1, kUadpDsmSequenceNumber);
  std::vector<Bytes> m;
  for (int32_t i = 0; i <= 100; ++i) m.push_back(Next(a, i));
  ASSERT_TRUE(Taken(sub, m[0], 0));
  ASSERT_TRUE(Taken(sub, m[100], 100));
  EXPECT_TRUE(Dropped(sub, m[37], kLate));
  EXPECT_TRUE(Taken(sub, m[36], 36));
}

struct SequenceCase {
  const char* name;
  uint8_t security;
  uint32_t aes;
  uint32_t dsm;  // the dataset messages' own sequence numbers, or the group header's alone
};

class ConnectionSequenceCases : public ConnectionSequence, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(ConnectionSequenceCases, LateMessagesNeverTurnValuesBackAndARestartIsTakenByTheRules) {
  const SequenceCase& c = GetParam();
  const bool secured = c.security > 1;
  COpcUaPubSubConnection* sub = StartRx(c.security, GroupKeys(c.aes, 1, 1));
  ASSERT_NE(sub, nullptr);
  // Messages 0 to 141 of the first run of the publisher carry their own number as value.
  Publisher first;
  Build(first, c.security, c.aes, 1, c.dsm);
  std::vector<Bytes> m;
  for (int32_t i = 0; i <= 141; ++i) m.push_back(Next(first, i));
  for (int32_t i = 0; i <= 10; ++i) ASSERT_TRUE(Taken(sub, m[i], i)) << i;
  ASSERT_TRUE(Taken(sub, m[140], 140));
  // Held back by a relay: 20, 40 and 60 numbers behind, each genuine and never seen.
  for (int32_t late : {120, 100, 80}) EXPECT_TRUE(Dropped(sub, m[late], kLate)) << late;
  ASSERT_TRUE(Taken(sub, m[141], 141));

  // The publisher starts again with its counter at 0: 141 numbers behind.
  Publisher second;
  Build(second, c.security, c.aes, 1, c.dsm);
  if (!secured) {
    // Without security a number that far behind is a publisher that started again.
    ASSERT_TRUE(Taken(sub, Next(second, 1000), 1000));
  } else {
    // Secured, its records hold it off until they are let go: two keep-alive times
    // without a message.
    EXPECT_TRUE(Dropped(sub, Next(second, 1000), kReplay));
    now += int64_t(1.5 * kReceiveTimeoutMs) * 10000;
    EXPECT_TRUE(Dropped(sub, Next(second, 1001), kReplay));
    now += int64_t(kReceiveTimeoutMs) * 10000;
    ASSERT_TRUE(Taken(sub, Next(second, 1002), 1002)) << ::testing::PrintToString(Log());
  }
  for (int32_t v = 1003; v <= 1005; ++v) ASSERT_TRUE(Taken(sub, Next(second, v), v));

  // Started again once more, a few numbers behind the last: a reordering to the reader
  // until the silence has passed.
  Publisher third;
  Build(third, c.security, c.aes, 1, c.dsm);
  EXPECT_TRUE(Dropped(sub, Next(third, 2000), kLate));
  now += int64_t(2 * kReceiveTimeoutMs + 1) * 10000;
  ASSERT_TRUE(Taken(sub, Next(third, 2001), 2001)) << ::testing::PrintToString(Log());
  ASSERT_TRUE(Taken(sub, Next(third, 2002), 2002));
}

INSTANTIATE_TEST_SUITE_P(
    Security, ConnectionSequenceCases,
    ::testing::Values(SequenceCase{"None", kUadpSecurityNone, 128, kUadpDsmSequenceNumber},
                      SequenceCase{"NoneGroupSequence", kUadpSecurityNone, 128, 0},
                      SequenceCase{"SignAes128", kUadpSecuritySign, 128, kUadpDsmSequenceNumber},
                      SequenceCase{"SignAndEncryptAes256", kUadpSecuritySignAndEncrypt, 256, kUadpDsmSequenceNumber},
                      SequenceCase{"SignAndEncryptAes256GroupSequence", kUadpSecuritySignAndEncrypt, 256, 0}),
    [](const ::testing::TestParamInfo<SequenceCase>& i) { return std::string(i.param.name); });

struct LeftTokenCase {
  const char* name;
  uint32_t dsm;     // the dataset messages' own sequence numbers, or the group header's alone
  int32_t behind;   // how far the late message lies behind the one last applied
};
void PrintTo(const LeftTokenCase& c, std::ostream* os) { *os << c.name; }

class LeftTokenLate : public ConnectionSequence, public ::testing::WithParamInterface<LeftTokenCase> {};

// The publisher moves from token 1 to token 2 while one of its token-1 messages is held
// back and delivered after the switch, behind the one last applied by the row's count.
// A publisher that starts again starts on its newest token: a message of the token it
// left is late however far behind it lies, dropped and counted with its line, and the
// value never goes back.
TEST_P(LeftTokenLate, IsDroppedWithItsLineHoweverFarBehind) {
  const LeftTokenCase& c = GetParam();
  COpcUaPubSubConnection* sub = StartRx(kUadpSecuritySignAndEncrypt, CurrentAndNextKeys(128));
  ASSERT_NE(sub, nullptr);
  Publisher a;
  Build(a, kUadpSecuritySignAndEncrypt, 128, 1, c.dsm);
  for (int32_t v = 1; v <= 3; ++v) ASSERT_TRUE(Taken(sub, Next(a, v), v)) << v;
  const Bytes held = Next(a, 4);
  uadptest::InstallKeys(a.security, 128, 2, 2, 600000);
  for (int32_t i = 1; i < c.behind; ++i) Next(a, 4 + i);  // lost on the way
  ASSERT_TRUE(Taken(sub, Next(a, 1000), 1000)) << ::testing::PrintToString(Log());
  ASSERT_EQ(TokenOf(sub->Security().CurrentKeySet()), 2u);
  EXPECT_TRUE(Dropped(sub, held, kLate)) << ::testing::PrintToString(Log());
  EXPECT_EQ(Count("Dataset message behind the one last applied for its reader dropped"), 1)
      << ::testing::PrintToString(Log());
  ASSERT_TRUE(Taken(sub, Next(a, 1001), 1001));
}

INSTANTIATE_TEST_SUITE_P(
    Behind, LeftTokenLate,
    ::testing::Values(LeftTokenCase{"Three", kUadpDsmSequenceNumber, 3},
                      LeftTokenCase{"SixtyThree", kUadpDsmSequenceNumber, 63},
                      LeftTokenCase{"SixtyFour", kUadpDsmSequenceNumber, 64},
                      LeftTokenCase{"SixtyFive", kUadpDsmSequenceNumber, 65},
                      LeftTokenCase{"SeventyOne", kUadpDsmSequenceNumber, 71},
                      LeftTokenCase{"FiveHundred", kUadpDsmSequenceNumber, 500},
                      LeftTokenCase{"SixtyFourGroupSequence", 0, 64},
                      LeftTokenCase{"FiveHundredGroupSequence", 0, 500}),
    [](const ::testing::TestParamInfo<LeftTokenCase>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace pstest
