// The PubSub device with the runtime's real transports: the UDP endpoint over
// loopback sockets and the MQTT client against a real mosquitto broker that is killed
// and started again.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "mosquitto_broker.h"
#include "os/mx_os_control.h"
#include "pubsub_fixture.h"
#include "required_tool.h"
#include "runtime/mqtt_client.h"
#include "runtime/udp_endpoint.h"
#include "pubsub_device_probe.h"

namespace pstest {
namespace {

uint16_t FreeUdpPort() {
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t n = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
  close(s);
  return ntohs(a.sin_port);
}

class DeviceTransports : public PubSubDeviceTest {
 protected:
  void SetUp() override {
    PubSubDeviceTest::SetUp();
    // The real runtime objects, on the real clock.
    MxOsControl::SetClock(nullptr, nullptr);
    rt->Server().RegisterRuntimeClass(MxClsids::UdpEndpoint, CreateUdpEndpointObject);
    rt->Server().RegisterRuntimeClass(MxClsids::MqttClient, CreateMqttClientObject);
  }
  // Cycles (a millisecond apart) until the condition holds; false after the limit.
  template <typename F>
  bool CycleUntil(F done, int limitMs = 10000) {
    for (int i = 0; i < limitMs; ++i) {
      Cycle();
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
};

TEST_F(DeviceTransports, UdpEndpointOnLoopbackReceivesOnTheDevicePort) {
  const uint16_t port = FreeUdpPort();
  ASSERT_EQ(Create(Params({{0, PID_PubSubUdpPort, U16(port)}})), MX_OK);
  ASSERT_TRUE(PubSubDeviceProbe::HasUdpEndpoint(dev));
  EXPECT_EQ(ReadData(Read(OpcUaPsGroup::IpAddress, 0, 16)), Text("127.0.0.1"));
  // A datagram to the device port is polled in the input update and offered to the
  // subscribers; with none it is counted as not taken.
  const int s = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const uint8_t frame[4] = {0xF1, 1, 2, 3};
  ASSERT_EQ(sendto(s, frame, sizeof(frame), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 4);
  close(s);
  EXPECT_TRUE(CycleUntil([&] {
    const Bytes d = ReadData(Read(OpcUaPsGroup::LogText, 0, 200));
    return d.size() == 136 && Get32(d.data() + 40 + 12) == 1;  // notTaken
  }, 2000));
}

// The device's own UDP port held by another program's socket: the device goes on
// without it (connections with ports of their own are not concerned) and says so once.
TEST_F(DeviceTransports, ADevicePortHeldByAnotherSocketIsLoggedAndTheDeviceGoesOn) {
  const uint16_t port = FreeUdpPort();
  const int holder = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  const MxResult r = Create(Params({{0, PID_PubSubUdpPort, U16(port)}}));
  close(holder);
  ASSERT_EQ(r, MX_OK);
  Cycle();
  EXPECT_EQ(Count("PubSub: Could not open the device's UDP port " + std::to_string(port) + " (0x"), 1)
      << ::testing::PrintToString(Log());
  EXPECT_EQ(Count("it may be held by another socket: nothing is received on it."), 1);
}

TEST_F(DeviceTransports, MqttBrokerKilledAndRestartedIsReconnected) {
  dztest::MosquittoBroker broker;
  std::string error;
  if (!broker.Start(&error)) DZ_SKIP_MISSING_TOOL() << "no mosquitto broker: " << error;
  ASSERT_EQ(Create(Params({{0, PID_PubSubCreateMqttClient, {1}},
                           {0, 0x2020103, Text("127.0.0.1")},
                           {0, 0x2020104, U16(broker.Port())},
                           {0, 0x2020116, U32(50)}})), MX_OK);
  const std::string connected = "PubSub: Successfully connected to MQTT client.";
  ASSERT_TRUE(CycleUntil([&] { return PubSubDeviceProbe::IsMqttConnected(dev); }));
  EXPECT_EQ(Count(connected), 1);
  EXPECT_EQ(PubSubDeviceProbe::StatusWord(dev) & 2, 0);
  EXPECT_TRUE(dev->IsTransportReady(1));
  broker.Kill();
  ASSERT_TRUE(CycleUntil([&] { return !PubSubDeviceProbe::IsMqttConnected(dev); }));
  EXPECT_EQ(PubSubDeviceProbe::StatusWord(dev) & 2, 2);
  bool lost = false;
  for (const auto& l : Log()) lost |= l.rfind("PubSub: Lost MQTT client connection (", 0) == 0;
  EXPECT_TRUE(lost);
  ASSERT_TRUE(broker.Restart(&error)) << error;
  ASSERT_TRUE(CycleUntil([&] { return PubSubDeviceProbe::IsMqttConnected(dev); }));
  EXPECT_EQ(Count(connected), 2);
  EXPECT_EQ(PubSubDeviceProbe::StatusWord(dev) & 2, 0);
}

}  // namespace
}  // namespace pstest
