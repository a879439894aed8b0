// Object parameters of the PubSub device: exact lengths, defaults, forwarding to the
// MQTT client object and the image access by parameter id.
#include "pubsub_fixture.h"
#include "table.h"
#include "pubsub_device_probe.h"

namespace pstest {
namespace {

class DeviceParams : public PubSubDeviceTest {};

// Each row of device_params.txt gives a parameter id, the hex data to write, the expected result
// word, and the expected read-back in hex, or "-" to skip the read.
TEST_F(DeviceParams, TableOfWritesAndReadBacks) {
  // The device is created only up to PREOP.
  ASSERT_EQ(Create(Params(), kMxStatePreop), MX_OK);
  for (const auto& row : dztest::LoadTable("device_params.txt")) {
    SCOPED_TRACE("line " + std::to_string(row.line));
    const uint32_t id = uint32_t(dztest::Int(row[0]));
    const Bytes data = dztest::Hex(row[1]);
    EXPECT_EQ((obj->SetObjPara(id, uint32_t(data.size()), data.data(), 0)).Word(), uint32_t(dztest::Int(row[2])));
    if (row[3] == "-") continue;
    uint8_t buffer[64] = {};
    uint32_t length = sizeof(buffer);
    void* p = buffer;
    // The read uses a 64-byte buffer, so every row's value must fit in 64 bytes; length comes back
    // as the value's own length.
    ASSERT_EQ(obj->GetObjPara(id, &length, &p, 0), MX_OK);
    EXPECT_EQ(dztest::ToHex(static_cast<uint8_t*>(p), length), dztest::ToHex(dztest::Hex(row[3])));
  }
}

TEST_F(DeviceParams, DefaultsAndContextArgument) {
  // Created with no parameters, so every read below shows a default.
  ASSERT_EQ(Create({}, kMxStatePreop), MX_OK);
  struct {
    uint32_t id;
    Bytes value;
  } defaults[] = {{PID_PubSubUdpPort, U16(4840)},          {PID_PubSubMaxMessageSize, U32(1472)},
                  {OpcUaPsPid::Mode, U32(2)},                {OpcUaPsPid::RuntimeValue111, U16(58)},
                  {OpcUaPsPid::OwnNamespaceIndex, U16(1)},   {PID_PubSubAcceptConfiguration, {0}},
                  {PID_PubSubCreateMqttClient, {0}}};
  // Each read must return exactly these bytes, the length included, from an 8-byte buffer.
  for (const auto& d : defaults) {
    uint8_t buffer[8] = {};
    uint32_t length = sizeof(buffer);
    void* p = buffer;
    ASSERT_EQ(obj->GetObjPara(d.id, &length, &p, 0), MX_OK) << std::hex << d.id;
    EXPECT_EQ(Bytes(buffer, buffer + length), d.value) << std::hex << d.id;
  }
  const uint8_t one = 1;
  // A write that works with context 0 is refused when the context argument is 5.
  EXPECT_EQ(obj->SetObjPara(PID_PubSubAcceptConfiguration, 1, &one, 5).Word(), 0x98110702u);
}

TEST_F(DeviceParams, MqttParametersReachTheClientObject) {
  // With the create flag set, the device makes an MQTT client object.
  ASSERT_EQ(Create(Params({{0, PID_PubSubCreateMqttClient, {1}}}), kMxStateSafeop), MX_OK);
  ASSERT_TRUE(PubSubDeviceProbe::HasMqttClient(dev));
  EXPECT_EQ(mqtt.state, kMxStateSafeop);  // follows the device
  const Bytes host = Text("127.0.0.1");
  // The host is written on the device by its parameter id and lands unchanged under the same id in
  // the client's parameters.
  EXPECT_EQ(obj->SetObjPara(0x2020103, uint32_t(host.size()), host.data(), 0), MX_OK);
  EXPECT_EQ(mqtt.params[0x2020103], host);
  // An empty client id became the net id text.
  EXPECT_EQ(mqtt.params[0x2020101], Text("10.1.2.3.1.1_Device"));
}

TEST_F(DeviceParams, SetClientIdIsKept) {
  // The id is set before Create, so the device finds a client id already present and must keep it
  // rather than put the net id text in its place.
  mqtt.params[0x2020101] = Text("mine");
  ASSERT_EQ(Create(Params({{0, PID_PubSubCreateMqttClient, {1}}}), kMxStatePreop), MX_OK);
  EXPECT_EQ(mqtt.params[0x2020101], Text("mine"));
}

TEST_F(DeviceParams, ImageAccessByParameterId) {
  ASSERT_EQ(Create(Params()), MX_OK);
  // Bit write at 0xC0000013: bit 3 of byte 2 of area 0.
  const uint8_t on = 1, off = 0;
  ASSERT_EQ(obj->SetObjPara(0xC0000013u, 1, &on, 0), MX_OK);
  uint8_t* in = nullptr;
  uint32_t n = 4;
  // A pointer into area 0 lets the bit be checked in place, and the later clear be checked without
  // another read.
  ASSERT_EQ(dev->GetAreaPointer(0, 0, &n, &in, 0), MX_OK);
  EXPECT_EQ(in[2] & 0x08, 0x08);
  uint8_t bit = 0;
  uint32_t len = 1;
  void* p = &bit;
  ASSERT_EQ(obj->GetObjPara(0xC0000013u, &len, &p, 0), MX_OK);
  EXPECT_EQ(bit, 1);
  ASSERT_EQ(obj->SetObjPara(0xC0000013u, 1, &off, 0), MX_OK);
  EXPECT_EQ(in[2] & 0x08, 0);
  // Byte write into the output area (area 1) and past its end.
  const uint8_t bytes[4] = {1, 2, 3, 4};
  // The first write fits the area; the second, at a higher offset, runs past its end and is
  // refused.
  EXPECT_EQ(obj->SetObjPara(0x81000004u, 4, bytes, 0), MX_OK);
  EXPECT_EQ(obj->SetObjPara(0x8100001Eu, 4, bytes, 0).Word(), 0x98110705u);
  EXPECT_EQ(obj->SetObjPara(0x80000040u, 1, bytes, 0).Word(), 0x98110706u);
  EXPECT_EQ(obj->SetObjPara(0x85000000u, 1, bytes, 0).Word(), 0x9811070Bu);
}

TEST_F(DeviceParams, CombinedModeMapsThreeAreas) {
  // Mode 1 with image sizes 16, 8 and 4 makes the device combined.
  ASSERT_EQ(Create(Params({{0, OpcUaPsPid::Mode, U32(1)}, {0, OpcUaPsPid::ImageSizes, ImageSizes(16, 8, 4)}})), MX_OK);
  EXPECT_TRUE(PubSubDeviceProbe::IsCombined(dev));
  // Size queries (length 0, no pointer).
  uint32_t n = 0;
  ASSERT_EQ(dev->GetAreaPointer(1, 0, &n, nullptr, 0), MX_OK);
  EXPECT_EQ(n, 24u);  // entry 0 plus entry 1
  n = 0;
  // Area 2 is the third size, 4.
  ASSERT_EQ(dev->GetAreaPointer(2, 0, &n, nullptr, 0), MX_OK);
  EXPECT_EQ(n, 4u);
  // In this mode there is no area 3.
  EXPECT_EQ(dev->GetAreaPointer(3, 0, &n, nullptr, 0).Word(), 0x9811070Bu);
}

}  // namespace
}  // namespace pstest
