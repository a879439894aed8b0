// The children of the PubSub device as devices of their own: commands for a child's
// port reach it through the device and are answered from {device net id, box id};
// the device's routing port with its type words and name record; the device's own
// namespace served through the auxiliary symbol server.
#include "config_builder.h"
#include "connection_fixture.h"
#include "pubsub/pubsub_device_port.h"
#include "table.h"
#include "pubsub_device_probe.h"
#include "tests/support/variant_builders.h"

namespace pstest {
namespace {

// Builds a single connection, Loop, that both publishes and subscribes. Writer W1 of group WG1 (id
// 1) sends Task.T1 under publisherId 100, and reader R1 matches exactly publisherId 100,
// writerGroupId 1 and writerId 1. So the connection takes in its own messages and writes them to
// Task.R1. The URL is spliced in between the two raw strings.
std::string LoopbackConfig(const std::string& url) {
  return R"({"namespaces": ["urn:dev"],
  "publishedDataSets": [{"name": "Temps", "major": 1,
     "fields": [{"name": "T1", "builtInType": 11, "dataType": 11}],
     "items": [{"ns": 1, "id": "Task.T1"}]}],
  "connections": [{"name": "Loop", "publisherId": 100, "url": ")" +
         url + R"(",
     "writerGroups": [{"name": "WG1", "id": 1, "interval": 10, "writers": [{"name": "W1", "id": 1, "dataSet": "Temps"}]}],
     "readerGroups": [{"name": "RG1", "readers": [
       {"name": "R1", "publisherId": 100, "writerGroupId": 1, "writerId": 1, "dataSet": "TempsIn", "major": 1,
        "fields": [{"name": "T1", "builtInType": 11, "dataType": 11}],
        "targets": [{"ns": 1, "id": "Task.R1"}]}]}]}]})";
}

// The fixture adds a device brought up until both connections are operational, plus helpers that
// send one command to a child port and return its single answer.
class ChildRouting : public ConnectionTest {
 protected:
  // The order matters. The UDP port parameter and the symbols must be in place before Load, and
  // the provider can only be created once Load has produced the namespace index table. The URL
  // reuses the same free loopback port that is given as PID_PubSubUdpPort.
  void StartOperational() {
    ASSERT_EQ(Create(Params({{0, PID_PubSubUdpPort, U16(FreeLoopbackUdpPort())}})), MX_OK);
    dztest::LnkTableBuilder t;
    // Task.T1 is at offset 0 and Task.R1 at offset 8, each 8 bytes long and under different group
    // numbers, so the published and received values do not overlap.
    t.Symbol("Task.T1", "LREAL", 0xF030, 0, 8);
    t.Symbol("Task.R1", "LREAL", 0xF020, 8, 8);
    InstallSymbols(t);
    ASSERT_EQ(Load(LoopbackConfig("opc.udp://127.0.0.1:" + std::to_string(FreeLoopbackUdpPort()))), 0u);
    uint32_t n = 0;
    // The provider is built for the first entry of the device's namespace index table; the config
    // names only urn:dev.
    const uint16_t* table = PubSubDeviceProbe::NamespaceIndexTable(dev, &n);
    ASSERT_GE(n, 1u);
    CreateProvider(table[0]);
    // Moves the fixture clock forward once, then cycles until both connections report operational.
    // On timeout the log is printed.
    now += 25000000;
    ASSERT_TRUE(CycleUntil([&] {
      COpcUaPubSubConnection* p = Connection(OpcUaPsKind::Publisher);
      COpcUaPubSubConnection* s = Connection(OpcUaPsKind::Subscriber);
      return p != nullptr && s != nullptr && p->IsOperational() && s->IsOperational();
    })) << ::testing::PrintToString(Log());
  }
  COpcUaLnkProvider* Lnk() { return static_cast<COpcUaLnkProvider*>(static_cast<COpcUaProvider*>(provider)); }
  // Maps the first column of a table row to a child port. Any other text gives 1999, where no
  // child is registered, and the source-address checks are skipped for it.
  uint16_t PortOf(const std::string& who) {
    if (who == "pub") return Connection(OpcUaPsKind::Publisher)->GetPort();
    if (who == "sub") return Connection(OpcUaPsKind::Subscriber)->GetPort();
    if (who == "prov") return Lnk()->GetPort();
    return 1999;  // no child there
  }
  // A command for a child port: the runtime routes the device's net id to the device.
  Bytes ToChild(uint16_t port, uint16_t cmd, const Bytes& data) {
    // A fresh invoke id for each request lets answers be counted per request. Up to three cycles
    // run while nothing has arrived, and anything other than exactly one answer fails.
    const uint32_t id = ++invoke;
    dev->OnHopCommand(peer->Build(HopAddr_Make(kNetId, port), cmd, id, data));
    for (int i = 0; i < 3 && peer->CountFor(id) == 0; ++i) Cycle();
    EXPECT_EQ(peer->CountFor(id), 1u) << "exactly one answer";
    return peer->Answer(id);
  }
  // Builds the body as 32-bit words: group and offset; for ReadWrite the read length; then the
  // length for Read, or the write size otherwise; then the write bytes. Example: a Read of group
  // 0x80000001 at offset 0 with length 184 is 12 bytes with no payload. A ReadWrite with 4 write
  // bytes is 16 + 4 = 20 bytes.
  static Bytes Request(uint16_t cmd, uint32_t group, uint32_t offset, uint32_t length, const Bytes& write) {
    Bytes d;
    Put32(d, group);
    Put32(d, offset);
    if (cmd == LnkCmd::ReadWrite) Put32(d, length);
    Put32(d, cmd == LnkCmd::Read ? length : uint32_t(write.size()));
    d.insert(d.end(), write.begin(), write.end());
    return d;
  }
};

TEST_F(ChildRouting, RequestsToTheChildPortsWithExactAnswers) {
  StartOperational();
  // Row columns are: child, command, group, offset, length, write hex or "-", expected result, and
  // expected data as hex, "-" to skip the check, or "diagnostics".
  for (const auto& row : dztest::LoadTable("child_requests.txt")) {
    SCOPED_TRACE("line " + std::to_string(row.line));
    const uint16_t cmd = uint16_t(dztest::Int(row[1]));
    const uint16_t port = PortOf(row[0]);
    const Bytes a = ToChild(port, cmd,
                            Request(cmd, uint32_t(dztest::Int(row[2])), uint32_t(dztest::Int(row[3])),
                                    uint32_t(dztest::Int(row[4])), row[5] == "-" ? Bytes() : dztest::Hex(row[5])));
    // The answer must hold at least 32 bytes before its result and command fields are read.
    ASSERT_GE(a.size(), 32u);
    EXPECT_EQ(Result(a), uint32_t(dztest::Int(row[6])));
    EXPECT_EQ(HopCmd_CmdId(a.data()), cmd);
    EXPECT_TRUE(HopCmd_IsResponse(a.data()));
    if (port != 1999) {
      // The answer comes from the child's own address.
      EXPECT_EQ(HopCmd_Source(a.data()).port, port);
      // Bytes 8 to 13 of the answer must equal the device net id, so the reply comes from {device
      // net id, child port}.
      EXPECT_EQ(Bytes(a.begin() + 8, a.begin() + 14), Bytes(kNetId, kNetId + 6));
    }
    // For diagnostics only the size and the last 32-bit word, the startup state, are compared,
    // because the counters change from cycle to cycle.
    if (row[7] == "diagnostics") {
      const Bytes d = ReadData(a);
      ASSERT_EQ(d.size(), kPubSubDiagnosticsSize);
      EXPECT_EQ(Get32(d.data() + kPubSubDiagnosticsSize - 4), PsStartup::Running);
    } else if (row[7] != "-") {
      EXPECT_EQ(dztest::ToHex(ReadData(a)), dztest::ToHex(dztest::Hex(row[7])));
    }
  }
  // The publisher's diagnostics count what it sent.
  COpcUaPubSubConnection* pub = Connection(OpcUaPsKind::Publisher);
  // Waits until at least three messages have gone out, so that the counter being compared is not
  // trivially zero.
  ASSERT_TRUE(CycleUntil([&] { return pub->Counters().sent >= 3; }));
  const Bytes d = ReadData(ToChild(pub->GetPort(), LnkCmd::Read, Request(LnkCmd::Read, 0x80000001u, 0, 184, {})));
  ASSERT_EQ(d.size(), kPubSubDiagnosticsSize);
  // No cycle runs between the read and this comparison, so the sent counter must still match the
  // first diagnostics word.
  EXPECT_EQ(Get32(d.data()), pub->Counters().sent);
  // Every router block used by the requests must have been released by now.
  EXPECT_EQ(rt->Router().LiveBlocks(), 0);
}

// The diagnostics read follows the connection's current state: it answers 0x712 in SafeOp and
// succeeds again with 0 once the connection is back in Op.
TEST_F(ChildRouting, OutsideOpTheDiagnosticReadIsInvalidState) {
  StartOperational();
  COpcUaPubSubConnection* pub = Connection(OpcUaPsKind::Publisher);
  const uint16_t port = pub->GetPort();
  ASSERT_EQ(static_cast<IMxObject*>(pub)->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0), MX_OK);
  EXPECT_EQ(Result(ToChild(port, LnkCmd::Read, Request(LnkCmd::Read, 0x80000001u, 0, 184, {}))), 0x712u);
  // The symbol service still answers there (no symbols loaded).
  EXPECT_EQ(Result(ToChild(port, LnkCmd::Read, Request(LnkCmd::Read, 0xF008, 0, 1, {}))), 0x710u);
  ASSERT_EQ(static_cast<IMxObject*>(pub)->SetObjState(kMxStateOp, &rt->Server(), nullptr, 0), MX_OK);
  EXPECT_EQ(Result(ToChild(port, LnkCmd::Read, Request(LnkCmd::Read, 0x80000001u, 0, 184, {}))), 0u);
}

TEST_F(ChildRouting, DevicePortIsRegisteredAsDeviceAndAnnouncedByName) {
  // Default parameters are enough for the device port; nothing is loaded.
  ASSERT_EQ(Create(Params()), MX_OK);
  const uint16_t port = DeviceAddress().port;
  const std::string record = rt->Router().PortRecord(port);
  ASSERT_EQ(record.size(), 56u);
  // The two type words sit at offsets 8 and 12 of the 56-byte port record.
  EXPECT_EQ(Get32(reinterpret_cast<const uint8_t*>(record.data()) + 8), kPsDevicePortFirstWord);
  EXPECT_EQ(Get32(reinterpret_cast<const uint8_t*>(record.data()) + 12), kPsDevicePortSecondWord);
  EXPECT_EQ(rt->Router().PortName(port), "PubSub");

  const std::string announced = rt->Router().AnnounceRecord(port);
  ASSERT_EQ(announced.size(), 58u);
  // The expected announce record is 4 + 2 + 2 + 4 + 4 + 32 + 4 + 6 = 58 bytes, matching the size
  // asserted. The name is "PubSubOpcUa", zero-padded to 32 bytes, and only the first 6 bytes of
  // the local address buffer are used.
  Bytes expected;
  Put32(expected, 0);
  Put16(expected, port);
  Put16(expected, 80);
  Put32(expected, 5);
  Put32(expected, 2);
  Bytes name(32, 0);
  std::memcpy(name.data(), "PubSubOpcUa", 11);
  expected.insert(expected.end(), name.begin(), name.end());
  Put32(expected, 0);
  uint8_t local[8] = {};
  EXPECT_EQ(rt->Router().GetLocalAddress(local), MX_OK);
  expected.insert(expected.end(), local, local + 6);
  EXPECT_EQ(dztest::ToHex(Bytes(announced.begin(), announced.end())), dztest::ToHex(expected));

  // Going down withdraws the name before the port closes.
  Destroy();
  // Both checks use the port number read before Destroy.
  EXPECT_EQ(rt->Router().AnnouncedName(port), "");
  EXPECT_FALSE(rt->Router().IsPortOpen(port));
}

// 27 characters and the suffix exceed the 31 characters of the record's text: the
// suffix is cut, as peers that read the record expect.
TEST_F(ChildRouting, LongDeviceNamesKeep27CharactersBeforeTheSuffix) {
  // The port is opened straight on the server, with no device, to check only the naming.
  CHopPortR0 port(0, "", 4, 1);
  PrepareDevicePort(port, "A_very_long_PubSub_device_name_of_40_chars");
  ASSERT_EQ(port.OpenByServer(&rt->Server(), -1, -1, false), MX_OK);
  const std::string record = rt->Router().PortRecord(port.GetPort());
  ASSERT_EQ(record.size(), 56u);
  EXPECT_EQ(Get32(reinterpret_cast<const uint8_t*>(record.data()) + 12), kPsDevicePortSecondWord);
  ASSERT_EQ(AnnounceDevicePort(port), MX_OK);
  // The 27 characters "A_very_long_PubSub_device_n" plus "OpcU", the first four characters of the
  // suffix, give 31.
  EXPECT_EQ(rt->Router().AnnouncedName(port.GetPort()), "A_very_long_PubSub_device_nOpcU");
  // Withdraws the name before closing, the same order that Destroy is checked for.
  EXPECT_EQ(port.Withdraw(), MX_OK);
  port.Close();
}

// The device's own namespace through the auxiliary symbol server of the combined
// image mode (image object id + 2).
TEST_F(ChildRouting, DeviceNamespaceResolvesThroughTheAuxiliaryObject) {
  // The auxiliary symbol server is attached at kImageId + 2 and given its table before the device
  // is created. The table holds one DINT, Io.Speed, in group 0xF030 at offset 4 with size 4.
  mxrt::CSymbolServer aux(&rt->Server(), kImageId + 2);
  ASSERT_EQ(aux.Attach(), MX_OK);
  dztest::LnkTableBuilder t;
  t.Symbol("Io.Speed", "DINT", 0xF030, 4, 4);
  ASSERT_TRUE(aux.SetTables(t.SymbolTable(), t.TypeTable()));
  ASSERT_EQ(Create(Params({{0, OpcUaPsPid::Mode, U32(1)}, {0, OpcUaPsPid::ImageSizes, ImageSizes(16, 8, 4)}})), MX_OK);
  IOpcUaProvider* own = static_cast<IOpcUaProvider*>(dev);
  // With Mode 1 the device reports the auxiliary object's id as its own server id.
  EXPECT_EQ(own->GetServerId(), kImageId + 2);
  OpcUaNodeId node;
  EXPECT_EQ(dztest::SetString(node, 1, "Io.Speed"), MX_OK);
  OpcUaFieldTypeDesc d;
  ASSERT_EQ(own->GetTypeDesc(&node, &d), MX_OK);
  EXPECT_EQ(d.dataType, 6);
  EXPECT_EQ(d.totalSize, 4u);
  // Resolving the type holds one symbol handle on the auxiliary server until ReleaseSymbolHandle
  // returns it. Releasing handle 0 is answered with MX_E_CRYPTO.
  EXPECT_EQ(aux.HandlesOut(), 1u);
  EXPECT_EQ(own->ReleaseSymbolHandle(d.symbolHandle, 0, 0), MX_OK);
  EXPECT_EQ(aux.HandlesOut(), 0u);
  EXPECT_EQ(own->ReleaseSymbolHandle(0, 0, 0), MX_E_CRYPTO);

  EXPECT_EQ(dztest::SetString(node, 1, "Io.Missing"), MX_OK);
  OpcUaFieldTypeDesc missing;
  // An unknown name comes back as the module error SymbolNotFound, while a numeric node id is
  // refused as an invalid parameter.
  EXPECT_EQ(own->GetTypeDesc(&node, &missing), MxModuleError(LnkErr::SymbolNotFound));
  OpcUaNodeId numeric(1, 7);
  EXPECT_EQ(own->GetTypeDesc(&numeric, &missing), MX_E_INVALID_PARAM);
  // The device is destroyed before the auxiliary server it uses is detached.
  Destroy();
  aux.Detach();
}

// With default parameters and no auxiliary object, the type lookup, the handle release and the
// server id all report that nothing is served.
TEST_F(ChildRouting, WithoutAuxiliaryObjectTheDeviceNamespaceIsNotServed) {
  ASSERT_EQ(Create(Params()), MX_OK);
  IOpcUaProvider* own = static_cast<IOpcUaProvider*>(dev);
  OpcUaNodeId node;
  EXPECT_EQ(dztest::SetString(node, 1, "Io.Speed"), MX_OK);
  OpcUaFieldTypeDesc d;
  EXPECT_EQ(own->GetTypeDesc(&node, &d), MX_E_INVALID_PARAM);
  EXPECT_EQ(own->ReleaseSymbolHandle(5, 0, 0), MX_E_NOT_INITIALISED);
  EXPECT_EQ(own->GetServerId(), 0u);
}

}  // namespace
}  // namespace pstest
