// A structure symbol and a WSTRING symbol published by our publisher object over
// loopback UDP and received by our subscriber object: the field records of both
// connections carry the structure's member program and the wide conversion.
#include "connection_fixture.h"
#include "pubsub_device_probe.h"

namespace pstest {

uint16_t FreeLoopbackUdpPort();

namespace {

class UadpStructureConnection : public ConnectionTest {};

TEST_F(UadpStructureConnection, StructureAndWideStringTravelBetweenTheConnectionObjects) {
  // The port goes into the connection URL, so the publisher and subscriber connections meet on the
  // same loopback address.
  const uint16_t port = FreeLoopbackUdpPort();
  ASSERT_EQ(Create(Params({{0, PID_PubSubUdpPort, U16(FreeLoopbackUdpPort())}})), MX_OK);
  dztest::LnkTableBuilder t;
  // An 8-byte structure: INT x at offset 0, DINT y at offset 4, and BOOL ok at bit 16, the low bit
  // of byte 2.
  t.Struct("ST_Point", 8).Member("x", "INT", 0, 2).Member("y", "DINT", 4, 4).BitMember("ok", "BOOL", 16, 1);
  // Published symbols P and W sit at offsets 0 and 8 of one index group; the reader's targets RP
  // and RW sit at 32 and 40 of another.
  t.Symbol("Task.P", "ST_Point", 0xF030, 0, 8);
  // WSTRING(5) takes 12 bytes: five 16-bit characters and a terminator.
  t.Symbol("Task.W", "WSTRING(5)", 0xF030, 8, 12);
  t.Symbol("Task.RP", "ST_Point", 0xF020, 32, 8);
  t.Symbol("Task.RW", "WSTRING(5)", 0xF020, 40, 12);
  InstallSymbols(t);
  const std::string url = "opc.udp://127.0.0.1:" + std::to_string(port);
  // builtInType 22 is ExtensionObject and 12 is String. The reader names the writer's own
  // publisher, group and writer ids, so the connection takes its own loopback messages.
  ASSERT_EQ(Load(R"({"namespaces": ["urn:dev"],
  "publishedDataSets": [{"name": "Shapes", "major": 1,
     "fields": [{"name": "P", "builtInType": 22, "dataType": 22}, {"name": "W", "builtInType": 12, "dataType": 12}],
     "items": [{"ns": 1, "id": "Task.P"}, {"ns": 1, "id": "Task.W"}]}],
  "connections": [{"name": "Loop", "publisherId": 100, "url": ")" + url + R"(",
     "writerGroups": [{"name": "WG1", "id": 1, "interval": 10, "writers": [{"name": "W1", "id": 1, "dataSet": "Shapes"}]}],
     "readerGroups": [{"name": "RG1", "readers": [
       {"name": "R1", "publisherId": 100, "writerGroupId": 1, "writerId": 1, "dataSet": "ShapesIn", "major": 1,
        "fields": [{"name": "P", "builtInType": 22, "dataType": 22}, {"name": "W", "builtInType": 12, "dataType": 12}],
        "targets": [{"ns": 1, "id": "Task.RP"}, {"ns": 1, "id": "Task.RW"}]}]}]}]})"),
            0u);
  uint32_t n = 0;
  const uint16_t* table = PubSubDeviceProbe::NamespaceIndexTable(dev, &n);
  ASSERT_GE(n, 1u);
  // The provider is created for the first entry of the device's namespace index table, so at least
  // one entry is required.
  CreateProvider(table[0]);
  now += 25000000;
  auto operational = [&] {
    COpcUaPubSubConnection* pub = Connection(OpcUaPsKind::Publisher);
    COpcUaPubSubConnection* sub = Connection(OpcUaPsKind::Subscriber);
    // Both connections must exist and be operational before values are written; the log is printed
    // if cycling gives up.
    return pub != nullptr && sub != nullptr && pub->IsOperational() && sub->IsOperational();
  };
  ASSERT_TRUE(CycleUntil(operational)) << ::testing::PrintToString(Log());
  COpcUaPubSubConnection* pub = Connection(OpcUaPsKind::Publisher);
  COpcUaPubSubConnection* sub = Connection(OpcUaPsKind::Subscriber);
  // The field records show the structure and WSTRING symbols were given the Structure and
  // WideString conversions.
  ASSERT_EQ(pub->DataSetRecord(0)->uadpFields[0].conversion, UadpConversion::Structure);
  ASSERT_EQ(pub->DataSetRecord(0)->uadpFields[1].conversion, UadpConversion::WideString);

  // x = -2, y = 70000, ok set; "Grüß" with its terminator.
  const Bytes point = {0xFE, 0xFF, 0x01, 0, 0x70, 0x11, 0x01, 0x00};
  const Bytes text = {'G', 0, 'r', 0, 0xFC, 0, 0xDF, 0, 0, 0, 0, 0};
  // Offsets 0 and 8 in the parameter index are those of Task.P and Task.W.
  ASSERT_EQ(pub->SetObjPara(0x80000000u, 8, point.data(), 0), MX_OK);
  ASSERT_EQ(pub->SetObjPara(0x80000008u, 12, text.data(), 0), MX_OK);
  // Reads length bytes of the subscriber's image at the given offset, which here are those of
  // Task.RP and Task.RW.
  auto image = [&](uint32_t offset, uint32_t length) {
    Bytes b(length);
    void* p = b.data();
    EXPECT_EQ(sub->GetObjPara(0x80000000u | offset, &length, &p, 0), MX_OK);
    return b;
  };
  // Both fields travel in one dataset, so once the text has arrived the point is checked from the
  // same update.
  EXPECT_TRUE(CycleUntil([&] { return image(40, 12) == text; })) << ::testing::PrintToString(Log());
  EXPECT_EQ(image(32, 8), point);
  EXPECT_EQ(sub->Counters().receiveErrors, 0u);
}

}  // namespace
}  // namespace pstest
