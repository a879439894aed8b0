// The connection's own checks: schedules at any cycle time, address URLs and topic
// lengths used as ports and lengths, the static key set of key mode 2 and the key
// sets of security groups.
#include "connection_fixture.h"
#include "tests/support/variant_builders.h"

namespace pstest {
namespace {

// Each row gives the interval in ms, the cycle time in ns and the expected cycle count. 2.5 ms at
// a 1 ms cycle and 250 ms at a 100 ms cycle both round 2.5 up to 3. 0.4 ms, 0 ms and negative
// intervals all give at least 1 cycle. 1e300 ms is capped at 0x3FFFFFFF.
TEST(PsIntervalCycles, RoundsHalfAwayFromZeroAndNeverDividesByZero) {
  struct Case {
    double intervalMs;
    uint64_t cycleNs;
    uint32_t cycles;
  } cases[] = {
      {10, 1000000, 10}, {0.4, 1000000, 1}, {2.5, 1000000, 3}, {250, 100000000, 3},  // 2.5 -> 3
      {10, 500000, 10},   // a cycle below 1 ms counts as 1 ms
      {10, 0, 10},        // cycle time not known yet
      {0, 1000000, 1},    {-5, 1000000, 1}, {1e300, 1000000, 0x3FFFFFFF},
  };
  // The failure message names both inputs, so a failing row can be identified among the cases.
  for (const Case& c : cases)
    EXPECT_EQ(PsIntervalCycles(c.intervalMs, c.cycleNs), c.cycles) << c.intervalMs << " ms at " << c.cycleNs << " ns";
}

// A URL is accepted only with the opc.udp scheme, a non-empty host and a port from 1 to 65535 made
// only of digits. Any text after the port, such as /path, is dropped.
TEST(SplitUrl, HostAndPortOrRefusal) {
  struct Case {
    const char* url;
    MxResult result;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"opc.udp://239.0.0.1:4840", MX_OK, "239.0.0.1", 4840},
      {"opc.udp://localhost:4841/path", MX_OK, "localhost", 4841},
      {"opc.udp://239.0.0.1", MX_E_INVALID_PARAM, "", 0},        // no port
      {"239.0.0.1:4840", MX_E_INVALID_PARAM, "", 0},             // no scheme
      {"opc.udp://239.0.0.1:70000", MX_E_INVALID_PARAM, "", 0},  // would wrap to 4464
      {"opc.udp://239.0.0.1:0", MX_E_INVALID_PARAM, "", 0},
      {"opc.udp://239.0.0.1:48a0", MX_E_INVALID_PARAM, "", 0},
      {"opc.udp://:4840", MX_E_INVALID_PARAM, "", 0},
  };
  for (const Case& c : cases) {
    // The host buffer is zeroed for every row, so a refused URL cannot leave text from an earlier
    // row.
    char host[64] = {};
    uint16_t port = 0;
    // The URL length is passed explicitly, so SplitUrl works on a length rather than on a
    // terminator.
    EXPECT_EQ(SplitUrl(c.url, uint32_t(std::strlen(c.url)), host, sizeof(host), &port), c.result) << c.url;
    if (c.result == MX_OK) {
      EXPECT_STREQ(host, c.host);
      EXPECT_EQ(port, c.port);
    }
  }
  char small[4];
  uint16_t port = 0;
  EXPECT_EQ(SplitUrl("opc.udp://239.0.0.1:1", 21, small, sizeof(small), &port), MX_E_INVALID_PARAM);
  // Dotted quads are packed with the first octet most significant, so 239 becomes 0xEF in the top
  // byte. The name localhost maps to 127.0.0.1.
  EXPECT_EQ(ParseIPv4("localhost"), 0x7F000001u);
  EXPECT_EQ(ParseIPv4("239.1.2.3"), 0xEF010203u);
}

// Encoding takes two passes. A null buffer with the unbounded limit only measures the size. The
// second pass writes into exactly that many bytes and advances offset.
Bytes Encode(const PubSubConnectionDataType& c) {
  uint32_t size = 0;
  EXPECT_EQ(c.Encode(nullptr, &size, kOpcUaMeasureUnbounded), MX_OK);
  Bytes b(size);
  uint32_t offset = 0;
  EXPECT_EQ(c.Encode(b.data(), &offset, size), MX_OK);
  return b;
}

// A UDP connection with one writer group (or, for a subscriber, one reader group) of
// security group "SG1"; a queue name of queueLength characters when not 0.
Bytes ConnectionBlob(uint32_t queueLength = 0, bool readerGroup = false) {
  // The group's security mode is 3 and its group id is SG1. SetSecurityKeys matches key records
  // against that id.
  PubSubConnectionDataType c;
  EXPECT_EQ(c.Name.AssignCString("Keys"), MX_OK);
  c.Enabled = 1;
  dztest::SetUInt16(c.PublisherId, 7);
  auto* a = MxNew<NetworkAddressUrlDataType>();
  EXPECT_EQ(a->Url.AssignCString("opc.udp://127.0.0.1:4899"), MX_OK);
  c.Address.Reset(a, true);
  EXPECT_EQ(c.WriterGroups.Resize(1), MX_OK);
  EXPECT_EQ(c.WriterGroups[0].Name.AssignCString("WG"), MX_OK);
  c.WriterGroups[0].Enabled = 1;
  c.WriterGroups[0].SecurityMode = 3;
  EXPECT_EQ(c.WriterGroups[0].SecurityGroupId.AssignCString("SG1"), MX_OK);
  if (queueLength != 0) {
    auto* t = MxNew<BrokerWriterGroupTransportDataType>();
    // The queue name is assigned with its explicit length of queueLength 'q' characters. The
    // topic-length test uses this to reach 1023 and 1024.
    EXPECT_EQ(t->QueueName.Assign(std::string(queueLength, 'q').c_str(), int32_t(queueLength)), MX_OK);
    c.WriterGroups[0].TransportSettings.Reset(t, true);
  }
  if (readerGroup) {
    // The writer group is removed before the reader group is added, so a subscriber blob holds
    // only one group.
    EXPECT_EQ(c.WriterGroups.Resize(0), MX_OK);
    EXPECT_EQ(c.ReaderGroups.Resize(1), MX_OK);
    EXPECT_EQ(c.ReaderGroups[0].Name.AssignCString("RG"), MX_OK);
    c.ReaderGroups[0].Enabled = 1;
    c.ReaderGroups[0].SecurityMode = 3;
    EXPECT_EQ(c.ReaderGroups[0].SecurityGroupId.AssignCString("SG1"), MX_OK);
  }
  return Encode(c);
}

Bytes KeyMaterial(uint8_t seed) {
  Bytes k(52);  // AES-128: signing 32, encrypting 16, nonce 4
  // Byte i is seed + i, wrapping at 256. Different seeds therefore give different key sets of the
  // same length.
  for (size_t i = 0; i < k.size(); ++i) k[i] = uint8_t(seed + i);
  return k;
}

// A security group's key record as written to the device.
Bytes KeyRecord(const std::string& group, uint32_t count, uint32_t token, uint32_t lifetimeMs,
                uint32_t nextLifetimeMs = 0) {
  // Layout in bytes: count at 0, token at 4, lifetime and a zero word at 8, next lifetime at 16, a
  // zero word at 20 and the id length at 24. Then come the id and its NUL from 28, followed by up
  // to two key blocks, each with a length prefix. For "SG1" with 2 keys that totals 28 + 4 + 2 ×
  // 56 = 144 bytes.
  Bytes r;
  Put32(r, count);
  Put32(r, token);
  for (int i = 0; i < 2; ++i) Put32(r, i == 0 ? lifetimeMs : 0);  // value A
  Put32(r, nextLifetimeMs);
  Put32(r, 0);  // value B
  Put32(r, uint32_t(group.size() + 1));
  r.insert(r.end(), group.begin(), group.end());
  r.push_back(0);
  // At most two key blocks are written, whatever count says.
  for (uint32_t k = 0; k < count && k < 2; ++k) {
    const Bytes m = KeyMaterial(uint8_t(0x40 + k));
    Put32(r, uint32_t(m.size()));
    r.insert(r.end(), m.begin(), m.end());
  }
  return r;
}

class ConnectionKeys : public ConnectionTest {
 protected:
  // The new object is stored in pubObj before it leaves INIT, so TearDown returns it to INIT and
  // releases it even when a later step fails.
  COpcUaPublisher* MakePublisher(const std::vector<mxrt::ParamSpec>& params) {
    void* out = nullptr;
    EXPECT_EQ(CreateOpcUaPublisher(MxClsid(0x0313008E), MxIids::Object, &out), MX_OK);
    pubObj = static_cast<IMxObject*>(out);
    EXPECT_EQ(pubObj->SetObjectId(0x3130500), MX_OK);
    EXPECT_EQ(pubObj->SetObjectName("Keys_WG"), MX_OK);
    EXPECT_EQ(pubObj->SetParentId(kDeviceId), MX_OK);
    const Bytes list = mxrt::BuildParamList(params);
    EXPECT_EQ(pubObj->SetObjState(kMxStatePreop, &rt->Server(), list.data(), uint32_t(list.size())), MX_OK);
    return static_cast<COpcUaPublisher*>(pubObj);
  }
  void TearDown() override {
    if (pubObj != nullptr) {
      EXPECT_EQ(pubObj->SetObjState(kMxStateInit, &rt->Server(), nullptr, 0), MX_OK);
      // A count of 0 shows the test held the last reference.
      EXPECT_EQ(pubObj->Release(), 0u);
    }
    ConnectionTest::TearDown();
  }
  // Signing succeeds only while the security context holds a current key set, so this reports
  // whether keys are present.
  bool Signs(COpcUaPublisher* p) {
    uint8_t sig[64];
    const uint8_t data[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    return p->Security().SymmetricSign(data, sizeof(data), sig) == MX_OK;
  }
  IMxObject* pubObj = nullptr;
};

TEST_F(ConnectionKeys, StaticKeySetOfKeyMode2KeepsItsTokenAndNeverExpires) {
  // SecuritySettings is 224 bytes; the topic-length test shows that 223 bytes is refused with
  // MX_E_SIZE.
  ASSERT_EQ(Create(Params({{0, PID_PubSubUdpPort, U16(FreeLoopbackUdpPort())}})), MX_OK);
  Bytes settings(224, 0);
  settings[192] = 2;  // key mode 2: static keys from parameter 0x3130013
  COpcUaPublisher* p = MakePublisher({{0, OpcUaConnPid::SecuritySettings, settings},
                                      {0, OpcUaConnPid::StaticKeys, KeyMaterial(1)},
                                      {0, OpcUaConnPid::Connection, ConnectionBlob()}});
  ASSERT_TRUE(Signs(p));
  EXPECT_EQ(p->Security().GetCurrentTokenId(), kPsStaticTokenId);
  // Past the 0x7FFFFFFF ms the record can express (about 24.9 days).
  now += int64_t(0x7FFFFFFF) * 10000 + 10000000;
  EXPECT_TRUE(Signs(p));
  EXPECT_EQ(p->Security().GetCurrentTokenId(), kPsStaticTokenId);
  now += int64_t(0x7FFFFFFF) * 10000;
  EXPECT_TRUE(Signs(p));
}

TEST_F(ConnectionKeys, SecurityGroupKeysReachTheConnectionThatNamesTheGroup) {
  ASSERT_EQ(Create(Params({{0, PID_PubSubUdpPort, U16(FreeLoopbackUdpPort())}})), MX_OK);
  COpcUaPublisher* p = MakePublisher({{0, OpcUaConnPid::Connection, ConnectionBlob()}});
  IOpcUaPubSubConnection* c = static_cast<IOpcUaPubSubConnection*>(p);
  // A record for SG2 names no group of this connection. It is ignored with MX_S_NOTHING_DONE and
  // installs no keys.
  EXPECT_EQ(c->SetSecurityKeys(KeyRecord("SG2", 2, 7, 1000).data(), uint32_t(KeyRecord("SG2", 2, 7, 1000).size())), MX_S_NOTHING_DONE);
  EXPECT_FALSE(Signs(p));
  const Bytes record = KeyRecord("SG1", 2, 7, 1000);
  ASSERT_EQ(c->SetSecurityKeys(record.data(), uint32_t(record.size())), MX_OK);
  ASSERT_TRUE(Signs(p));
  EXPECT_EQ(p->Security().GetCurrentTokenId(), 7u);
  // The current set runs out and its next one (token + 1) follows.
  now += 1001 * 10000;
  ASSERT_TRUE(Signs(p));
  EXPECT_EQ(p->Security().GetCurrentTokenId(), 8u);
  // Inner lengths that run past the record are refused, whatever they claim.
  for (size_t cut : {size_t(27), size_t(30), record.size() - 1, record.size() - 53}) {
    Bytes shortRecord(record.begin(), record.begin() + long(cut));
    EXPECT_EQ(c->SetSecurityKeys(shortRecord.data(), uint32_t(shortRecord.size())), MX_E_DATA_INVALID) << cut;
  }
  Bytes badId = record;
  badId[24] = 200;  // id length past the record's zero
  EXPECT_EQ(c->SetSecurityKeys(badId.data(), uint32_t(badId.size())), MX_E_DATA_INVALID);
  // None of the refused records replaced the key set already in use.
  EXPECT_EQ(p->Security().GetCurrentTokenId(), 8u);
}

TEST_F(ConnectionKeys, NextKeySetLivesForValueBAndOnlyThePublisherRotates) {
  ASSERT_EQ(Create(Params({{0, PID_PubSubUdpPort, U16(FreeLoopbackUdpPort())}})), MX_OK);
  COpcUaPublisher* p = MakePublisher({{0, OpcUaConnPid::Connection, ConnectionBlob()}});
  const Bytes record = KeyRecord("SG1", 2, 7, 1000, 5000);
  ASSERT_EQ(static_cast<IOpcUaPubSubConnection*>(p)->SetSecurityKeys(record.data(), uint32_t(record.size())), MX_OK);
  ASSERT_TRUE(Signs(p));
  // 1001 ms after installation the next set becomes current. It then lives for the 5000 ms given
  // as the next lifetime.
  now += 1001 * 10000;
  ASSERT_TRUE(Signs(p));
  EXPECT_EQ(p->Security().GetCurrentTokenId(), 8u);
  now += 4000 * 10000;  // within the next set's 5 s
  EXPECT_TRUE(Signs(p));
  // 1001 + 4000 + 1001 ms puts the clock past both sets. The publisher has no third set and cannot
  // sign.
  now += 1001 * 10000;
  EXPECT_FALSE(Signs(p));

  // A subscriber follows the tokens it receives: its key set does not run out.
  void* out = nullptr;
  ASSERT_EQ(CreateOpcUaSubscriber(MxClsid(0x0313008D), MxIids::Object, &out), MX_OK);
  auto* subObj = static_cast<IMxObject*>(out);
  EXPECT_EQ(subObj->SetObjectId(0x3130501), MX_OK);
  EXPECT_EQ(subObj->SetObjectName("Keys_RG"), MX_OK);
  EXPECT_EQ(subObj->SetParentId(kDeviceId), MX_OK);
  const Bytes list = mxrt::BuildParamList({{0, OpcUaConnPid::Connection, ConnectionBlob(0, true)}});
  ASSERT_EQ(subObj->SetObjState(kMxStatePreop, &rt->Server(), list.data(), uint32_t(list.size())), MX_OK);
  auto* sub = static_cast<COpcUaSubscriber*>(subObj);
  const Bytes one = KeyRecord("SG1", 1, 7, 1000);
  ASSERT_EQ(static_cast<IOpcUaPubSubConnection*>(sub)->SetSecurityKeys(one.data(), uint32_t(one.size())), MX_OK);
  const uint8_t data[4] = {1, 2, 3, 4};
  uint8_t wrong[32] = {};
  // Sixty seconds far exceeds the 1000 ms lifetime. Verify still answers Mismatch rather than a
  // no-key result, so the subscriber kept its single set.
  now += 60000 * 10000;
  EXPECT_EQ(sub->Security().SymmetricVerify(data, sizeof(data), wrong, 7), SignatureCheck::Mismatch);  // keys held, signature wrong
  EXPECT_EQ(subObj->SetObjState(kMxStateInit, &rt->Server(), nullptr, 0), MX_OK);
  EXPECT_EQ(subObj->Release(), 0u);
}

TEST_F(ConnectionKeys, TopicNamesAreLengthBoundedAndRefusedNotCut) {
  ASSERT_EQ(Create(Params({{0, PID_PubSubUdpPort, U16(FreeLoopbackUdpPort())}})), MX_OK);
  // The publisher starts with no parameters, so the connection is written only by the calls below.
  COpcUaPublisher* p = MakePublisher({});
  // The queue name is the topic. 1023 characters is accepted, while 1024 fails as a whole rather
  // than being shortened.
  const Bytes ok = ConnectionBlob(1023), tooLong = ConnectionBlob(1024);
  EXPECT_TRUE(MxFailed(p->SetObjPara(OpcUaConnPid::Connection, uint32_t(tooLong.size()), tooLong.data(), 0)));
  EXPECT_EQ(p->SetObjPara(OpcUaConnPid::Connection, uint32_t(ok.size()), ok.data(), 0), MX_OK);
  // The writer group count shows that the accepted connection replaced the configuration.
  EXPECT_EQ(p->Configuration().WriterGroups.Count(), 1);
  // Fixed lengths and parameters not served.
  EXPECT_EQ(p->SetObjPara(OpcUaConnPid::SecuritySettings, 223, Bytes(223).data(), 0), MX_E_SIZE);
  // The three parameter ids get three distinct answers: ignored, not served, and an invalid
  // transport kind value.
  EXPECT_EQ(p->SetObjPara(0x3138000, 0, nullptr, 0), MX_S_NOTHING_DONE);
  EXPECT_EQ(p->SetObjPara(0x3130009, 0, nullptr, 0), MX_E_PARAM_NOT_SERVED);
  EXPECT_EQ(p->SetObjPara(OpcUaConnPid::TransportKind, 4, U32(3).data(), 0), MX_E_INVALID_PARAM);
}

}  // namespace
}  // namespace pstest

namespace pstest {
namespace {

// Parameter 0x3130010 written with exactly 256 bytes is cut to its text and the
// terminator at INIT to PREOP; other lengths, and a full buffer without terminator, stay.
TEST_F(ConnectionKeys, FullTextBufferIsCutToItsText) {
  // Each row gives bytes written, characters before the first NUL, and the expected length read
  // back. 5 characters give 6 bytes and 0 characters give 1 byte. With 255 characters the NUL sits
  // at byte 255, so the length stays 256. With 256 characters there is no terminator, so nothing
  // changes.
  ASSERT_EQ(Create(Params({{0, PID_PubSubUdpPort, U16(FreeLoopbackUdpPort())}})), MX_OK);
  struct Case {
    uint32_t length, text;  // bytes written, characters before the first NUL
    uint32_t expected;
  } cases[] = {{256, 5, 6}, {256, 0, 1}, {256, 256, 256}, {256, 255, 256}, {100, 5, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + "/" + std::to_string(c.text));
    Bytes buffer(c.length, 0);
    for (uint32_t i = 0; i < c.text && i < c.length; ++i) buffer[i] = 'a';
    COpcUaPublisher* p =
        MakePublisher({{0, OpcUaConnPid::Buffer10, buffer}, {0, OpcUaConnPid::Connection, ConnectionBlob()}});
    // The read buffer is larger than any row and filled with 0xEE. Only the returned length is
    // compared against what was written.
    Bytes back(300, 0xEE);
    uint32_t length = uint32_t(back.size());
    void* data = back.data();
    ASSERT_EQ(p->GetObjPara(OpcUaConnPid::Buffer10, &length, &data, 0), MX_OK);
    EXPECT_EQ(length, c.expected);
    EXPECT_EQ(0, std::memcmp(back.data(), buffer.data(), length));
    // Each row retires its own publisher and clears pubObj, so TearDown does not release it a
    // second time.
    EXPECT_EQ(pubObj->SetObjState(kMxStateInit, &rt->Server(), nullptr, 0), MX_OK);
    pubObj->Release();
    pubObj = nullptr;
  }
}

}  // namespace
}  // namespace pstest
