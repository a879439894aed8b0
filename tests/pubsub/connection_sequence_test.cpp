// What a subscriber made by a configuration does with messages that are not simply the
// next one of its publisher, over real loopback sockets: forged copies of a genuine
// message (the next key set's token among them) change no key set, record or value;
// a genuine message that comes late never turns a value back; a publisher that starts
// again with its counter at 0 is taken at once when its number lies far behind,
// otherwise (and always when secured) once it was silent for two keep-alive times.
#include <arpa/inet.h>

#include "connection_wire_fixture.h"
#include "peer_process.h"

namespace pstest {
namespace {

using uadptest::Publisher;

constexpr uint32_t kNm = kUadpNmPublisherId | kUadpNmGroupHeader | kUadpNmWriterGroupId | kUadpNmSequenceNumber |
                         kUadpNmPayloadHeader;
constexpr double kReceiveTimeoutMs = 100;  // the reader's: two keep-alive times are 200 ms

// Connection "Rx" reads writer 11 of publisher 7, group 3 into Task.R1 and Task.R2.
std::string RxConfig(uint16_t port, uint32_t securityMode) {
  const std::string security =
      securityMode > 1 ? R"(, "securityMode": )" + std::to_string(securityMode) + R"(, "securityGroupId": "SG1")" : "";
  return R"({"namespaces": ["urn:dev"], "publishedDataSets": [],
  "connections": [{"name": "Rx", "publisherId": 100, "url": "opc.udp://127.0.0.1:)" + std::to_string(port) + R"(",
     "readerGroups": [{"name": "RG1")" + security + R"(, "readers": [
       {"name": "FromA", "publisherId": 7, "writerGroupId": 3, "writerId": 11, "dataSet": "InA", "major": 0,
        "timeout": )" + std::to_string(kReceiveTimeoutMs) + R"(,
        "fields": [{"name": "T1", "builtInType": 11, "dataType": 11}, {"name": "T2", "builtInType": 6, "dataType": 6}],
        "targets": [{"ns": 1, "id": "Task.R1"}, {"ns": 1, "id": "Task.R2"}]}]}]}]})";
}

class ConnectionSequence : public ConnectionWire {
 protected:
  // The subscriber of RxConfig, operational with the group's keys.
  COpcUaPubSubConnection* StartRx(uint32_t securityMode, const Bytes& keys) {
    StartDevice();
    Start(RxConfig(port, securityMode));
    if (securityMode > 1) {
      EXPECT_EQ(Result(Write(OpcUaPsGroup::SecurityKeys, 0, keys)), 0u);
    }
    COpcUaPubSubConnection* sub = nullptr;
    EXPECT_TRUE(CycleUntil([&] {
      sub = Connection(OpcUaPsKind::Subscriber);
      return sub != nullptr && sub->IsOperational();
    })) << ::testing::PrintToString(Log());
    return sub;
  }
  // A publisher of writer 11 in group 3 as publisher 7 (the dataset messages carry their
  // own sequence numbers when dsm says so).
  static void Build(Publisher& p, uint8_t security, uint32_t aes, uint32_t token, uint32_t dsm) {
    p.AddGroup(3, kNm, security);
    p.AddWriter(11, "double,int32", 0, dsm);
    if (security > 1) uadptest::InstallKeys(p.security, aes, token, uint8_t(token), 600000);
    ASSERT_EQ(p.Prepare(), MX_OK);
  }
  // The publisher's next message, carrying value.
  static Bytes Next(Publisher& p, int32_t value) {
    uadptest::SetValue(p.writers[0].fields[1], std::to_string(value));
    EXPECT_EQ(p.Publish(), MX_OK);
    return p.sent.back();
  }
  void Send(const Bytes& m) { ASSERT_TRUE(tx.SendTo(port, m.data(), m.size())); }
  // Sends a message that must be taken: the image shows value.
  bool Taken(COpcUaPubSubConnection* sub, const Bytes& m, int32_t value) {
    Send(m);
    return CycleUntil([&] { return ImageDint(sub, 24) == value; }, 500);
  }
  // Sends a message that must not be taken: its drop is counted as late or as a replay
  // (kind selects which), and the image keeps what it had.
  enum DropKind { kLate, kReplay, kEither };
  bool Dropped(COpcUaPubSubConnection* sub, const Bytes& m, DropKind kind) {
    auto count = [&] {
      const UadpCounters& c = sub->Counters();
      return (kind != kReplay ? c.lateDropped : 0) + (kind != kLate ? c.replayDropped : 0);
    };
    const uint32_t before = count();
    const int32_t value = ImageDint(sub, 24);
    Send(m);
    return CycleUntil([&] { return count() != before; }, 500) && ImageDint(sub, 24) == value;
  }
  void SetUp() override {
    ConnectionWire::SetUp();
    ASSERT_TRUE(tx.Open());
  }
  uadptest::UdpSocket tx;
};

// The current key set (token 1) and the next one (token 2) of group SG1.
Bytes CurrentAndNextKeys(uint32_t aes) {
  Bytes keys = GroupKeys(aes, 1, 1);
  keys[0] = 2;
  const std::vector<uint8_t> next = uadptest::KeyMaterial(aes, 2);
  Put32(keys, uint32_t(next.size()));
  keys.insert(keys.end(), next.begin(), next.end());
  return keys;
}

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
  EXPECT_EQ(keys.PreviousKeySet(), nullptr);
  EXPECT_EQ(keys.KeySetState(), state);
  EXPECT_EQ(after.received, before.received + 1);
  EXPECT_EQ(after.decryptions, before.decryptions + 1);
  EXPECT_EQ(after.replayDropped, before.replayDropped);
  EXPECT_EQ(after.lateDropped, before.lateDropped);

  // Long after any previous key set would have been let go, token 1 is still taken.
  now += int64_t(CMxTlsSecurity::kPreviousKeysHeldMs + 1) * 10000;
  ASSERT_TRUE(Taken(sub, Next(a, 7), 7)) << ::testing::PrintToString(Log());
  // The group moves on when a genuine message of token 2 arrives.
  uadptest::InstallKeys(a.security, 128, 2, 2, 600000);
  ASSERT_TRUE(Taken(sub, Next(a, 8), 8));
  EXPECT_EQ(TokenOf(keys.CurrentKeySet()), 2u);
  EXPECT_EQ(TokenOf(keys.PreviousKeySet()), 1u);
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

}  // namespace
}  // namespace pstest
