// What a subscriber keeps of the keys that newer keys replace, through the PubSub device
// as a project runs it: a security group object and a configuration written to the
// device, the group's keys written through the device, datagrams over a real loopback
// socket. Its publisher stays on token 4 while the subscriber is handed newer keys, in
// several writes within one keep-alive time or in one write of current and future keys:
// every genuine message of token 4 is taken for the hold of its keys, counted from their
// replacement, and none after it (each refused with a count and a line), a capture of it
// sent again after the hold included. How many replaced key sets are kept is the
// security group's MaxPastKeyCount, and never fewer than the one of the token the
// publisher sends, also when a late message of an older token came after its switch; a
// set past its hold never counts. Key writes that leave keys out say so in a line.
#include <functional>

#include "connection_rx_fixture.h"

namespace pstest {
namespace {

using uadptest::Publisher;

constexpr uint32_t kToken = 4;         // the publisher's token while the keys change
constexpr double kKeepAliveMs = 1000;  // the reader's receive time-out
constexpr int64_t kMs = 10000;         // 100-ns ticks of the device's clock
constexpr char kForgottenLine[] = "Secured message of a replaced security token whose keys are no longer held dropped";

// The key record of group SG1 with count key sets from token first on (the current one,
// then the future ones), each with the key material of its token.
Bytes KeysFrom(uint32_t aes, uint32_t first, uint32_t count) {
  Bytes r;
  Put32(r, count);
  Put32(r, first);
  for (int lifetime = 0; lifetime < 2; ++lifetime) {  // value A (current), value B (next)
    Put32(r, 60000);
    Put32(r, 0);
  }
  Put32(r, 4);
  r.insert(r.end(), {'S', 'G', '1', 0});
  for (uint32_t t = first; t < first + count; ++t) {
    const std::vector<uint8_t> k = uadptest::KeyMaterial(aes, uint8_t(t));
    Put32(r, uint32_t(k.size()));
    r.insert(r.end(), k.begin(), k.end());
  }
  return r;
}

// One key write: count key sets from token first on.
struct Update {
  uint32_t first, count;
};

class KeyHoldFixture : public ConnectionRx {
 protected:
  // Subscriber "Rx" under security group object SG1 (policy from aes, MaxPastKeyCount
  // maxPast), operational with count keys from token first on (token 4's alone unless
  // said), its reader's keep-alive time keepAliveMs.
  COpcUaPubSubConnection* StartWithGroup(uint8_t security, uint32_t aes, uint32_t maxPast, uint32_t first = kToken,
                                         uint32_t count = 1, double keepAliveMs = kKeepAliveMs) {
    StartDevice();
    const Bytes list =
        mxrt::BuildParamList({{0, OpcUaSgPid::Group, SecurityGroupRecord("SG1", PubSubPolicyUri(aes), maxPast)}});
    EXPECT_EQ(rt->Server().CreateObject(MxClsid(0x0313008F), MxIids::Object, reinterpret_cast<void**>(&group), "SG1",
                                        kDeviceId, 0, kMxStateSafeop, list.data(), uint32_t(list.size())), MX_OK);
    return StartRxOnDevice(security, KeysFrom(aes, first, count), 0, keepAliveMs);
  }
  // The key writes, 300 ms apart with a message of the publisher taken between them;
  // true when all went in within one keep-alive time.
  bool WriteUpdates(const std::vector<Update>& updates, uint32_t aes, const std::function<bool()>& nextTaken) {
    const int64_t first = now;
    for (size_t u = 0; u < updates.size(); ++u) {
      if (u != 0) {
        now += 300 * kMs;
        EXPECT_TRUE(nextTaken()) << "between updates " << u << " " << ::testing::PrintToString(Log());
      }
      EXPECT_EQ(Result(Write(OpcUaPsGroup::SecurityKeys, 0, KeysFrom(aes, updates[u].first, updates[u].count))), 0u);
    }
    return !HasFailure() && now - first < int64_t(kKeepAliveMs) * kMs;
  }
  void TearDown() override {
    if (group != nullptr) {
      EXPECT_EQ(group->SetObjState(kMxStateInit, &rt->Server(), nullptr, 0), MX_OK);
      EXPECT_EQ(group->Release(), 0u);
    }
    ConnectionRx::TearDown();
  }
  IMxObject* group = nullptr;
};

struct HoldCase {
  const char* name;
  uint8_t security;
  uint32_t aes;
  uint32_t maxPastKeyCount;  // the security group's
  std::vector<Update> updates;
};
void PrintTo(const HoldCase& c, std::ostream* os) { *os << c.name; }

class KeyHold : public KeyHoldFixture, public ::testing::WithParamInterface<HoldCase> {};

TEST_P(KeyHold, TheReplacedTokenIsTakenForItsHoldAndRefusedWithALineAfterIt) {
  const HoldCase& c = GetParam();
  COpcUaPubSubConnection* sub = StartWithGroup(c.security, c.aes, c.maxPastKeyCount);
  ASSERT_NE(sub, nullptr);
  Publisher a;
  ASSERT_NO_FATAL_FAILURE(Build(a, c.security, c.aes, kToken, kUadpDsmSequenceNumber));
  int32_t v = 0;
  auto nextTaken = [&] {
    ++v;
    return Taken(sub, Next(a, v), v);
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(nextTaken());
  const int64_t replaced = now;
  ASSERT_TRUE(WriteUpdates(c.updates, c.aes, nextTaken));
  EXPECT_TRUE(sub->Security().IsPastToken(kToken));

  // The publisher stays on its token, a message every 100 ms, up to the end of the hold
  // counted from the first update.
  const int64_t holdEnd = replaced + int64_t(CMxTlsSecurity::kPastKeysHeldMs) * kMs;
  const uint32_t failedBefore = sub->Counters().verificationsFailed;
  Bytes capture;
  while (now < holdEnd - 300 * kMs) {
    now += 100 * kMs;
    ++v;
    const Bytes m = Next(a, v);
    if (capture.empty()) capture = m;
    ASSERT_TRUE(Taken(sub, m, v)) << (now - replaced) / kMs << " ms after the first update "
                                  << ::testing::PrintToString(Log());
  }
  EXPECT_EQ(sub->Counters().verificationsFailed, failedBefore);

  // After the hold its next message and the capture are refused, with one line; the
  // newest current token is taken.
  now = std::max(now.load(), holdEnd) + kMs;
  const UadpCounters before = sub->Counters();
  Send(Next(a, v + 1));
  Send(capture);
  const uint32_t newest = c.updates.back().first;
  uadptest::InstallKeys(a.security, c.aes, newest, uint8_t(newest), 600000);
  v += 2;
  ASSERT_TRUE(Taken(sub, Next(a, v), v)) << ::testing::PrintToString(Log());
  const UadpCounters& after = sub->Counters();
  EXPECT_EQ(after.forgottenKeysDropped, before.forgottenKeysDropped + 2);
  EXPECT_EQ(after.verificationsFailed, before.verificationsFailed + 2);
  EXPECT_EQ(after.received, before.received + 1);
  EXPECT_EQ(Count(kForgottenLine), 1) << ::testing::PrintToString(Log());
  EXPECT_FALSE(sub->Security().IsPastToken(kToken));
}

INSTANTIATE_TEST_SUITE_P(
    Updates, KeyHold,
    ::testing::Values(HoldCase{"TwoUpdatesSignAes128", kUadpSecuritySign, 128, 0, {{5, 1}, {6, 1}}},
                      HoldCase{"TwoUpdatesMaxPast3SignAndEncryptAes256", kUadpSecuritySignAndEncrypt, 256, 3,
                               {{5, 1}, {6, 1}}},
                      HoldCase{"CurrentAndThreeFutureKeysInOneWrite", kUadpSecuritySignAndEncrypt, 128, 0, {{5, 4}}},
                      HoldCase{"CatchUpCurrentAndNextThreeTimes", kUadpSecuritySignAndEncrypt, 128, 1,
                               {{5, 2}, {6, 2}, {8, 2}}}),
    [](const ::testing::TestParamInfo<HoldCase>& i) { return std::string(i.param.name); });

struct CountCase {
  const char* name;
  uint32_t maxPastKeyCount;
  bool skippedTokenTaken;  // token 6, replaced by 7, when the publisher moves on to it
  const char* line;        // a line about the group's setting, or null
};
void PrintTo(const CountCase& c, std::ostream* os) { *os << c.name; }

class KeyHoldCount : public KeyHoldFixture, public ::testing::WithParamInterface<CountCase> {};

// Tokens 5, 6 and 7 follow one another within a keep-alive time while the publisher is
// on token 4, whose keys are kept whatever the count. It then moves on to token 6 (it
// missed 5): taken when the group keeps that many past key sets, otherwise refused with
// the line; token 7 is taken either way.
TEST_P(KeyHoldCount, APublisherMovingToAReplacedTokenIsTakenWhileMaxPastKeyCountKeepsIt) {
  const CountCase& c = GetParam();
  COpcUaPubSubConnection* sub = StartWithGroup(kUadpSecuritySignAndEncrypt, 128, c.maxPastKeyCount);
  ASSERT_NE(sub, nullptr);
  Publisher a;
  ASSERT_NO_FATAL_FAILURE(Build(a, kUadpSecuritySignAndEncrypt, 128, kToken, kUadpDsmSequenceNumber));
  int32_t v = 0;
  auto nextTaken = [&] {
    ++v;
    return Taken(sub, Next(a, v), v);
  };
  ASSERT_TRUE(nextTaken());
  ASSERT_TRUE(WriteUpdates({{5, 1}, {6, 1}, {7, 1}}, 128, nextTaken));
  for (int i = 0; i < 3; ++i) {
    now += 100 * kMs;
    ASSERT_TRUE(nextTaken()) << "token 4 after the updates " << ::testing::PrintToString(Log());
  }
  uadptest::InstallKeys(a.security, 128, 6, 6, 600000);
  if (c.skippedTokenTaken) {
    ASSERT_TRUE(nextTaken()) << "token 6 " << ::testing::PrintToString(Log());
  } else {
    const uint32_t forgotten = sub->Counters().forgottenKeysDropped;
    Send(Next(a, v + 1));
    ASSERT_TRUE(CycleUntil([&] { return sub->Counters().forgottenKeysDropped == forgotten + 1; }, 500));
    EXPECT_EQ(ImageDint(sub, 24), v);
    EXPECT_EQ(Count(kForgottenLine), 1) << ::testing::PrintToString(Log());
    ++v;
  }
  uadptest::InstallKeys(a.security, 128, 7, 7, 600000);
  ASSERT_TRUE(nextTaken()) << "token 7 " << ::testing::PrintToString(Log());
  if (c.line != nullptr) {
    EXPECT_GE(Count(c.line), 1) << ::testing::PrintToString(Log());
  }
}

INSTANTIATE_TEST_SUITE_P(
    MaxPastKeyCount, KeyHoldCount,
    ::testing::Values(CountCase{"Zero", 0, false, nullptr}, CountCase{"One", 1, false, nullptr},
                      CountCase{"Two", 2, true, nullptr}, CountCase{"Three", 3, true, nullptr},
                      CountCase{"AboveTheBound", 1000, true,
                                "Security group SG1: MaxPastKeyCount 1000 is above 16; 16 replaced key sets are kept."}),
    [](const ::testing::TestParamInfo<CountCase>& i) { return std::string(i.param.name); });

struct LateCase {
  const char* name;
  uint32_t maxPastKeyCount;
  std::vector<Update> updates;
  bool messagesBetween;  // the publisher's messages come between the key writes
};
void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

class KeyHoldLateMessage : public KeyHoldFixture, public ::testing::WithParamInterface<LateCase> {};

// The publisher moves from token 3 to token 4 while one of its token-3 messages is held
// back by the network and delivered after the switch (dropped as late). Newer keys
// follow within a keep-alive time, with or without its messages between them: the set
// kept beyond MaxPastKeyCount is token 4's, which the publisher still sends, not that of
// the late message's token, and every token-4 message is taken.
TEST_P(KeyHoldLateMessage, ALateMessageOfTheLeftTokenNeverCostsTheKeysThePublisherSends) {
  const LateCase& c = GetParam();
  COpcUaPubSubConnection* sub = StartWithGroup(kUadpSecuritySignAndEncrypt, 128, c.maxPastKeyCount, 3, 2);
  ASSERT_NE(sub, nullptr);
  Publisher a;
  ASSERT_NO_FATAL_FAILURE(Build(a, kUadpSecuritySignAndEncrypt, 128, 3, kUadpDsmSequenceNumber));
  int32_t v = 0;
  auto nextTaken = [&] {
    ++v;
    return Taken(sub, Next(a, v), v);
  };
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(nextTaken());
  const Bytes held = Next(a, ++v);
  uadptest::InstallKeys(a.security, 128, kToken, kToken, 600000);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(nextTaken()) << "token 4 " << ::testing::PrintToString(Log());
  ASSERT_TRUE(Dropped(sub, held, kLate)) << ::testing::PrintToString(Log());

  ASSERT_TRUE(WriteUpdates(c.updates, 128, c.messagesBetween ? std::function<bool()>(nextTaken) : [] { return true; }))
      << ::testing::PrintToString(Log());
  EXPECT_TRUE(sub->Security().IsPastToken(kToken));
  EXPECT_FALSE(sub->Security().IsPastToken(3));
  for (int i = 0; i < 20; ++i) {
    now += 100 * kMs;
    ASSERT_TRUE(nextTaken()) << "token 4, message " << i << " after the updates " << ::testing::PrintToString(Log());
  }
  EXPECT_EQ(sub->Counters().forgottenKeysDropped, 0u);
  EXPECT_EQ(Count(kForgottenLine), 0) << ::testing::PrintToString(Log());
}

INSTANTIATE_TEST_SUITE_P(
    MaxPastKeyCount, KeyHoldLateMessage,
    ::testing::Values(LateCase{"Zero", 0, {{5, 2}}, true}, LateCase{"One", 1, {{5, 2}}, true},
                      LateCase{"TwoThreeUpdatesInARow", 2, {{5, 2}, {6, 2}, {7, 2}}, false},
                      LateCase{"TwoThreeUpdatesBetweenMessages", 2, {{5, 2}, {6, 2}, {7, 2}}, true}),
    [](const ::testing::TestParamInfo<LateCase>& i) { return std::string(i.param.name); });

// MaxPastKeyCount 1: token 1's set, replaced by token 2, runs out its hold while nothing
// arrives (within the publisher's keep-alive of 10 s); keys 3 then replace token 2, which
// the publisher has moved to meanwhile. The expired set is let go and does not push out
// token 2's.
TEST_F(KeyHoldFixture, ASetPastItsHoldNeverPushesOutAHeldOne) {
  COpcUaPubSubConnection* sub = StartWithGroup(kUadpSecuritySignAndEncrypt, 128, 1, 1, 1, 10000);
  ASSERT_NE(sub, nullptr);
  Publisher a;
  ASSERT_NO_FATAL_FAILURE(Build(a, kUadpSecuritySignAndEncrypt, 128, 1, kUadpDsmSequenceNumber));
  ASSERT_TRUE(Taken(sub, Next(a, 1), 1));
  ASSERT_EQ(Result(Write(OpcUaPsGroup::SecurityKeys, 0, KeysFrom(128, 2, 1))), 0u);
  now += 100 * kMs;
  ASSERT_TRUE(Taken(sub, Next(a, 2), 2)) << "token 1 in its hold";
  now += int64_t(CMxTlsSecurity::kPastKeysHeldMs + 1000) * kMs;
  ASSERT_EQ(Result(Write(OpcUaPsGroup::SecurityKeys, 0, KeysFrom(128, 3, 1))), 0u);
  EXPECT_FALSE(sub->Security().IsPastToken(1));
  EXPECT_TRUE(sub->Security().IsPastToken(2));
  uadptest::InstallKeys(a.security, 128, 2, 2, 600000);
  EXPECT_TRUE(Taken(sub, Next(a, 3), 3)) << "token 2, replaced just now " << ::testing::PrintToString(Log());
}

// A write of the current and four future keys takes the current and the next, and says
// in one line which it leaves; a record cut inside its key data is refused with a line
// saying where it ends, and changes nothing.
TEST_F(KeyHoldFixture, KeyWritesThatLeaveKeysOutSaySo) {
  COpcUaPubSubConnection* sub = StartWithGroup(kUadpSecuritySignAndEncrypt, 128, 1);
  ASSERT_NE(sub, nullptr);
  ASSERT_EQ(Result(Write(OpcUaPsGroup::SecurityKeys, 0, KeysFrom(128, 5, 5))), 0u);
  EXPECT_EQ(TokenOf(sub->Security().CurrentKeySet()), 5u);
  EXPECT_EQ(TokenOf(sub->Security().NextKeySet()), 6u);
  EXPECT_EQ(Count("Security keys of group SG1: 3 future keys after the next (tokens 7 to 9) not taken"), 1)
      << ::testing::PrintToString(Log());

  // Header 28 bytes and the id "SG1\0", then each key: its length (4) and 52 bytes.
  const Bytes whole = KeysFrom(128, 10, 2);
  ASSERT_EQ(whole.size(), 32u + 2 * 56u);
  const struct {
    size_t length;
    const char* where;
  } cuts[] = {{34, "current"}, {32 + 4 + 20, "current"}, {32 + 56 + 2, "next"}, {32 + 56 + 4 + 51, "next"}};
  for (const auto& cut : cuts) {
    SCOPED_TRACE(cut.length);
    const std::string line = "Security keys of group SG1 refused: the record of " + std::to_string(cut.length) +
                             " bytes ends inside its " + cut.where + " key.";
    EXPECT_NE(Result(Write(OpcUaPsGroup::SecurityKeys, 0, Bytes(whole.begin(), whole.begin() + cut.length))), 0u);
    EXPECT_EQ(Count(line), 1) << ::testing::PrintToString(Log());
    EXPECT_EQ(TokenOf(sub->Security().CurrentKeySet()), 5u);
    EXPECT_EQ(TokenOf(sub->Security().NextKeySet()), 6u);
  }
}

}  // namespace
}  // namespace pstest
