// The receiving side of the subscriber wire tests: connection "Rx", made by a
// configuration written to the device, reads writer 11 of publisher 7, group 3 into
// Task.R1 and Task.R2 over a real loopback socket; publishers the tests build send to it.
#pragma once
#include <string>

#include "connection_wire_fixture.h"
#include "peer_process.h"

namespace pstest {

constexpr uint32_t kRxNm = kUadpNmPublisherId | kUadpNmGroupHeader | kUadpNmWriterGroupId | kUadpNmSequenceNumber |
                           kUadpNmPayloadHeader;
constexpr double kRxReceiveTimeoutMs = 100;  // the reader's unless a test says otherwise

// Connection "Rx" reads writer 11 of publisher 7, group 3 into Task.R1 and Task.R2.
inline std::string RxConfig(uint16_t port, uint32_t securityMode, uint32_t major = 0,
                            double receiveTimeoutMs = kRxReceiveTimeoutMs) {
  const std::string security =
      securityMode > 1 ? R"(, "securityMode": )" + std::to_string(securityMode) + R"(, "securityGroupId": "SG1")" : "";
  return R"({"namespaces": ["urn:dev"], "publishedDataSets": [],
  "connections": [{"name": "Rx", "publisherId": 100, "url": "opc.udp://127.0.0.1:)" + std::to_string(port) + R"(",
     "readerGroups": [{"name": "RG1")" + security + R"(, "readers": [
       {"name": "FromA", "publisherId": 7, "writerGroupId": 3, "writerId": 11, "dataSet": "InA", "major": )" +
         std::to_string(major) + R"(,
        "timeout": )" + std::to_string(receiveTimeoutMs) + R"(,
        "fields": [{"name": "T1", "builtInType": 11, "dataType": 11}, {"name": "T2", "builtInType": 6, "dataType": 6}],
        "targets": [{"ns": 1, "id": "Task.R1"}, {"ns": 1, "id": "Task.R2"}]}]}]}]})";
}

class ConnectionRx : public ConnectionWire {
 protected:
  // The subscriber of RxConfig on a device started before, operational with the group's
  // keys.
  COpcUaPubSubConnection* StartRxOnDevice(uint32_t securityMode, const Bytes& keys, uint32_t major = 0,
                                          double receiveTimeoutMs = kRxReceiveTimeoutMs) {
    Start(RxConfig(port, securityMode, major, receiveTimeoutMs));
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
  COpcUaPubSubConnection* StartRx(uint32_t securityMode, const Bytes& keys, uint32_t major = 0) {
    StartDevice();
    return StartRxOnDevice(securityMode, keys, major);
  }
  // A publisher of writer 11 in group 3 as publisher 7 (the dataset messages carry their
  // own sequence numbers when dsm says so).
  static void Build(uadptest::Publisher& p, uint8_t security, uint32_t aes, uint32_t token, uint32_t dsm) {
    p.AddGroup(3, kRxNm, security);
    p.AddWriter(11, "double,int32", 0, dsm);
    if (security > 1) uadptest::InstallKeys(p.security, aes, token, uint8_t(token), 600000);
    ASSERT_EQ(p.Prepare(), MX_OK);
  }
  // The publisher's next message, carrying value.
  static Bytes Next(uadptest::Publisher& p, int32_t value) {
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

}  // namespace pstest
