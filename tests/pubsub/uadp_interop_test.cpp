// UADP against open62541 over loopback UDP, both directions: our writer to an open62541
// subscriber and an open62541 publisher to our reader, every field value checked, for
// security None, Sign and SignAndEncrypt with AES-128 and AES-256 keys, with a key
// rotation during the run of every secured case; unicast and multicast; Variant,
// RawData and DataValue field encodings.
#include <gtest/gtest.h>
#include <unistd.h>

#include <set>

#include "os/mx_os_control.h"
#include "peer_process.h"
#include "required_tool.h"
#include "table.h"
#include "uadp_test_support.h"
#include "tests/support/result_print.h"

namespace {

using namespace uadptest;
using namespace std::chrono_literals;

// The peer's type list names the same seven fields in the same order as our field spec. Entry f of
// kValues1 and kValues2 goes to field f on both sides, so all four lists must keep the same length
// and order.
constexpr char kOurFields[] = "int32,double,bool,uint16,int64,float,string16";
constexpr char kPeerTypes[] = "int32,double,boolean,uint16,int64,float,string";
const std::vector<std::string> kValues1 = {"-42", "2.5", "1", "65535", "-9000000000", "1.25", "hello"};
// Every entry differs from the same entry in kValues1. A field that kept its first value therefore
// stays unmatched in the second delivery instead of passing by accident.
const std::vector<std::string> kValues2 = {"77", "-0.125", "0", "7", "123456789012", "3.5", "world"};
// These must match the "--writer-ids" argument in PeerArgs.
const uint16_t kWriterIds[] = {11, 12};
constexpr uint32_t kKeyLifetimeMs = 60000;

// mode is the peer's --security word and security is our constant for the same setting. Nothing
// ties the two together except the instantiation list, so they must be kept in step by hand.
struct Case {
  const char* mode;  // peer option
  uint8_t security;
  uint32_t aes;
  bool multicast = false;
  uint32_t fieldMask = 0;  // DataSetFieldContentMask: 0 Variant, 0x20 RawData, else DataValue
};
constexpr char kGroup[] = "224.0.0.22";

// ToHex output contains spaces, which are removed here. The key then stays one argument on the
// peer's command line and one word in the "rotate" command.
std::string CompactHex(const std::vector<uint8_t>& v) {
  std::string s = dztest::ToHex(v);
  s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
  return s;
}

// Publisher id 7, writer group 3 and writers 11 and 12 must agree with what both tests configure
// on our side. The peer starts on token 1 with the key material of token 1, the same token our
// side is expected to report before rotation.
std::vector<std::string> PeerArgs(const Case& c, unsigned udp, unsigned opc) {
  return {"--port", std::to_string(udp), "--opc-port", std::to_string(opc), "--publisher-id", "7",
          "--writer-group-id", "3", "--writer-ids", "11,12", "--types", kPeerTypes, "--security", c.mode, "--aes",
          std::to_string(c.aes), "--key", CompactHex(KeyMaterial(c.aes, 1)), "--token", "1",
          "--address", c.multicast ? kGroup : "127.0.0.1", "--field-mask", std::to_string(c.fieldMask)};
}

class UadpInterop : public ::testing::TestWithParam<Case> {
 protected:
  // The test is skipped unless both peer programs exist and are executable. The clock is pinned to
  // a fixed tick count, so key lifetimes only run out when a test advances Clock::now.
  void SetUp() override {
    if (access(PeerPath("open62541_subscriber").c_str(), X_OK) != 0 ||
        access(PeerPath("open62541_publisher").c_str(), X_OK) != 0)
      DZ_SKIP_MISSING_TOOL() << "open62541 test peers not built";
    Clock::now = 133862484300000000LL;
    MxOsControl::SetClock(&Clock::Read, nullptr);
  }
  void TearDown() override { MxOsControl::SetClock(nullptr, nullptr); }
  bool Secured() const { return GetParam().security != kUadpSecurityNone; }
};

TEST_P(UadpInterop, OurWriterToOpen62541Subscriber) {
  const Case c = GetParam();
  Publisher pub;
  pub.AddGroup(3, kUadpNmPublisherId | kUadpNmGroupHeader | kUadpNmWriterGroupId | kUadpNmSequenceNumber |
                      kUadpNmPayloadHeader,
               c.security);
  for (uint16_t id : kWriterIds) pub.AddWriter(id, kOurFields, c.fieldMask, 0, 1);
  if (Secured()) {
    InstallKeys(pub.security, c.aes, 1, 1, kKeyLifetimeMs, 2, 2);
    pub.security.EnableKeyRotation();
  }
  ASSERT_EQ(pub.Prepare(), MX_OK);
  const unsigned port = FreePort(true);
  std::vector<std::string> args = PeerArgs(c, port, FreePort(false));
  if (c.multicast) args.push_back("--multicast");
  PeerProcess peer;
  ASSERT_TRUE(peer.Start(PeerPath("open62541_subscriber"), args));
  // Nothing is sent until the peer reports READY, so no early datagram is lost.
  ASSERT_TRUE(peer.WaitFor([](const std::string& l) { return l == "READY"; }, 10s));
  UdpSocket tx;
  ASSERT_TRUE(tx.Open(c.multicast));
  const char* to = c.multicast ? kGroup : "127.0.0.1";

  // Publishes until the peer has printed every field value of both writers.
  auto deliver = [&](const std::vector<std::string>& values) {
    for (Writer& w : pub.writers)
      for (size_t f = 0; f < w.fields.size(); ++f) SetValue(w.fields[f], values[f]);
    // Each writer/field pair expects one line. With kValues1, for example, "VALUE 11 0 -42"
    // through "VALUE 12 6 hello" gives 14 lines.
    std::set<std::string> expected;
    for (uint16_t id : kWriterIds)
      for (size_t f = 0; f < values.size(); ++f)
        expected.insert("VALUE " + std::to_string(id) + " " + std::to_string(f) + " " + values[f]);
    // Only output printed after this delivery started is matched.
    const size_t from = peer.lines.size();
    // The loop runs at most 100 rounds of about 30 ms each, and stops early once every expected
    // line has been seen.
    for (int round = 0; round < 100 && !expected.empty(); ++round) {
      // Only the messages added to pub.sent by this Publish are sent to the peer.
      const size_t before = pub.sent.size();
      if (pub.Publish() != MX_OK) return false;
      for (size_t i = before; i < pub.sent.size(); ++i) tx.SendTo(port, pub.sent[i].data(), pub.sent[i].size(), to);
      // A predicate that never matches turns WaitFor into a 30 ms wait for the peer's output.
      peer.WaitFor([&](const std::string&) { return false; }, 30ms);
      // Lines are rescanned every round, but erasing a line that is already gone does nothing, so
      // repeats and unrelated output are harmless.
      for (size_t i = from; i < peer.lines.size(); ++i) expected.erase(peer.lines[i]);
    }
    for (const std::string& e : expected) ADD_FAILURE() << "not received: " << e;
    return expected.empty();
  };
  ASSERT_TRUE(deliver(kValues1));
  if (Secured()) {
    EXPECT_EQ(pub.security.GetCurrentTokenId(), 1u);
    // The peer takes the next key set; ours switches when the current one expires.
    ASSERT_TRUE(peer.Send("rotate 2 " + CompactHex(KeyMaterial(c.aes, 2))));
    ASSERT_TRUE(peer.WaitFor([](const std::string& l) { return l == "OK rotate"; }, 5s));
    // This advances the clock one millisecond past the key lifetime at 10000 ticks per
    // millisecond: (60000 + 1) × 10000 = 600,010,000 ticks. The publisher should then switch to
    // token 2 on its next Publish.
    Clock::now += int64_t{kKeyLifetimeMs + 1} * 10000;
    ASSERT_TRUE(deliver(kValues2));
    EXPECT_EQ(pub.security.GetCurrentTokenId(), 2u);
    // The counters show that the messages were actually signed, and encrypted where required,
    // rather than sent in the clear.
    EXPECT_GT(pub.codec.counters.signatures, 0u);
    if (c.security == kUadpSecuritySignAndEncrypt) {
      EXPECT_GT(pub.codec.counters.encryptions, 0u);
    }
  } else {
    ASSERT_TRUE(deliver(kValues2));
  }
}

TEST_P(UadpInterop, Open62541PublisherToOurReader) {
  const Case c = GetParam();
  Subscriber sub;
  sub.AddGroup(c.security);
  // The reader filters on writer group 3 and UInt16 publisher id 7, matching PeerArgs.
  for (uint16_t id : kWriterIds) sub.AddReader(3, id, kOurFields, 7, kUadpPublisherIdUInt16).settings.HasUadpSettings = true;
  // Only the keys are installed here, with no rotation enabled. The switch to token 2 checked at
  // the end follows the peer's rotate.
  if (Secured()) InstallKeys(sub.security, c.aes, 1, 1, kKeyLifetimeMs, 2, 2);
  ASSERT_EQ(sub.Prepare(), MX_OK);
  const unsigned port = FreePort(true);
  UdpSocket rx;
  // The socket is bound, and for multicast cases given the group, before the peer starts, so its
  // first messages are not lost.
  ASSERT_TRUE(rx.Bind(port, c.multicast ? kGroup : nullptr));
  std::vector<std::string> args = PeerArgs(c, port, FreePort(false));
  if (c.multicast) args.push_back("--multicast");
  std::string values;
  // This builds a comma-joined list, here "-42,2.5,1,65535,-9000000000,1.25,hello". A value
  // containing a comma would break it.
  for (const std::string& v : kValues1) values += (values.empty() ? "" : ",") + v;
  args.insert(args.end(), {"--values", values, "--interval", "10"});
  PeerProcess peer;
  ASSERT_TRUE(peer.Start(PeerPath("open62541_publisher"), args));
  ASSERT_TRUE(peer.WaitFor([](const std::string& l) { return l == "READY"; }, 10s));

  // Receives until both readers hold the values.
  auto await = [&](const std::vector<std::string>& expected) {
    for (int i = 0; i < 500; ++i) {
      const std::vector<uint8_t> m = rx.Receive(20);
      peer.Drain();
      // An empty result means the receive found no message, so there is nothing to decode.
      if (m.empty()) continue;
      MxIgnore(sub.Receive(m), "the readers' values below decide");
      bool all = true;
      for (const Reader& r : sub.readers)
        for (size_t f = 0; f < r.fields.size(); ++f) all = all && GetValue(r.fields[f]) == expected[f];
      if (all) return true;
    }
    for (const Reader& r : sub.readers)
      for (size_t f = 0; f < r.fields.size(); ++f)
        EXPECT_EQ(GetValue(r.fields[f]), expected[f]) << r.name << " field " << f;
    return false;
  };
  ASSERT_TRUE(await(kValues1));
  // 2 is the state a reader shows after a message has been received; 3 is the state after a
  // time-out.
  EXPECT_EQ(sub.readers[0].dataSet.receiveState, 2u);
  // open62541 1.4 sends a single network message with RawData fields and then stops.
  if (c.fieldMask == kUadpFieldRawData) return;
  if (Secured()) {
    EXPECT_EQ(sub.security.GetCurrentTokenId(), 1u);
    // The rotate comes before the new values, so the messages carrying kValues2 are ones sent
    // after it, which the token check below relies on.
    ASSERT_TRUE(peer.Send("rotate 2 " + CompactHex(KeyMaterial(c.aes, 2))));
  }
  for (size_t f = 0; f < kValues2.size(); ++f) ASSERT_TRUE(peer.Send("set " + std::to_string(f) + " " + kValues2[f]));
  ASSERT_TRUE(await(kValues2));
  if (Secured()) {
    EXPECT_EQ(sub.security.GetCurrentTokenId(), 2u);
    EXPECT_GT(sub.codec.counters.verifications, 0u);
    if (c.security == kUadpSecuritySignAndEncrypt) {
      EXPECT_GT(sub.codec.counters.decryptions, 0u);
    }
  }
  // This holds for every case, secured or not.
  EXPECT_EQ(sub.codec.counters.unsecuredDropped, 0u);
}

// There are nine cases. Each mode string must agree with its security constant.
INSTANTIATE_TEST_SUITE_P(Security, UadpInterop,
                         ::testing::Values(Case{"none", kUadpSecurityNone, 128}, Case{"sign", kUadpSecuritySign, 128},
                                           Case{"sign", kUadpSecuritySign, 256},
                                           Case{"encrypt", kUadpSecuritySignAndEncrypt, 128},
                                           Case{"encrypt", kUadpSecuritySignAndEncrypt, 256},
                                           Case{"none", kUadpSecurityNone, 128, true},
                                           Case{"encrypt", kUadpSecuritySignAndEncrypt, 256, true},
                                           Case{"none", kUadpSecurityNone, 128, false, kUadpFieldRawData},
                                           Case{"encrypt", kUadpSecuritySignAndEncrypt, 128, false,
                                                kUadpFieldStatusCode | kUadpFieldSourceTimestamp}),
                         [](const auto& info) {
                           // Example names are "sign256", "none128multicast", "none128raw" and
                           // "encrypt128datavalue". The three none128 cases differ only by suffix,
                           // and names must stay unique.
                           const uint32_t f = info.param.fieldMask;
                           return std::string(info.param.mode) + std::to_string(info.param.aes) +
                                  (info.param.multicast ? "multicast" : "") +
                                  (f == 0 ? "" : f == kUadpFieldRawData ? "raw" : "datavalue");
                         });

}  // namespace
