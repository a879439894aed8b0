// State walk of the PubSub device: what each step creates, opens, registers and
// logs, and what the steps undo on failure; the MQTT connection watch of the cycle.
#include "os/mx_os_control.h"
#include "pubsub_fixture.h"
#include "table.h"
#include "pubsub_device_probe.h"
#include "tests/support/runtime_stand_in_probe.h"

namespace pstest {
namespace {

class DeviceStates : public PubSubDeviceTest {};

TEST_F(DeviceStates, InitToPreopCreatesTheUdpEndpointAndWaitsForTheSyncAnswer) {
  ASSERT_EQ(Create(Params({{0, PID_PubSubMaxMessageSize, U32(1400)}}), kMxStatePreop), MX_OK);
  ASSERT_TRUE(PubSubDeviceProbe::HasUdpEndpoint(dev));
  EXPECT_EQ(udp.state, kMxStatePreop);
  // The endpoint's parameters, in this order.
  std::vector<std::pair<uint32_t, Bytes>> expected = {
      {0x3011109, {1}}, {0x301110F, {1}}, {0x3011112, U32(1400)}, {0x3002040, U32(kTaskId)},
      {0x3011110, Text("INTERNALMODE")}, {0x3002050, Bytes(16, 0)}};
  EXPECT_EQ(udp.params, expected);
  // The synchronisation answer is kept; the event waited on 60 s at most.
  EXPECT_EQ(PubSubDeviceProbe::SyncBlock(dev)[0], 0xA0);
  EXPECT_EQ(PubSubDeviceProbe::SyncBlock(dev)[79], 0xA0 + 79);
  EXPECT_EQ(MxOsControl::LastEventWait(), 60000u);
  // The device provides its own namespace index.
  IOpcUaProvider* p = dev->GetProvider(1);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->GetNamespaceIndex(), 1);
  p->Release();
}

TEST_F(DeviceStates, NoTaskObjectNoUdpEndpoint) {
  ASSERT_EQ(Create(Params({{0, OpcUaPsPid::TaskObject, U32(0)}})), MX_OK);
  EXPECT_FALSE(PubSubDeviceProbe::HasUdpEndpoint(dev));
}

TEST_F(DeviceStates, SyncAnswerThatNeverComesTimesOut) {
  ports->HoldSyncAnswer(true);
  MxOsControl::SetEventWaitCap(20);
  const MxResult r = Create(Params(), kMxStatePreop);
  MxOsControl::SetEventWaitCap(0);
  EXPECT_EQ(r.Word(), 0x98110719u);
  EXPECT_EQ(MxOsControl::LastEventWait(), 60000u);
  uint32_t s = 0;
  EXPECT_EQ(obj->GetObjState(&s), MX_OK);
  EXPECT_EQ(s, kMxStateInit);
  // Everything of the failed step is undone: the endpoint went back to INIT.
  EXPECT_EQ(udp.state, kMxStateInit);
  EXPECT_EQ(udp.refs, 1u);
}

TEST_F(DeviceStates, FailingParameterIsLoggedWithItsPosition) {
  const MxResult r = Create(Params({{0, PID_PubSubUdpPort, U32(5)}}), kMxStatePreop);
  // The seventh entry (position 6) failed: 7 << 12 added to the module code.
  EXPECT_EQ(r.Word(), 0x98117705u);
  EXPECT_TRUE(
      Logged("MxSetObjPara failed ('PubSub' OID 0x03130200) hr = 0x98110705, PID = 0x03130008, LEN = 4 (size wrong)"));
}

TEST_F(DeviceStates, UdpEndpointThatCannotBeCreatedFailsTheStep) {
  udpFails = true;
  EXPECT_TRUE(MxFailed(Create(Params(), kMxStatePreop)));
  uint32_t s = 0;
  EXPECT_EQ(obj->GetObjState(&s), MX_OK);
  EXPECT_EQ(s, kMxStateInit);
}

TEST_F(DeviceStates, OpOpensThePortAllocatesTheImageAndRegistersCallbacks) {
  ASSERT_EQ(Create(Params()), MX_OK);
  EXPECT_EQ(udp.state, kMxStateOp);
  EXPECT_EQ(udp.ports.count(4840), 1u);
  EXPECT_EQ(image->AreasInUse(), 2u);
  uint32_t size = 0;
  const uint8_t* in = image->Area(0, &size);
  ASSERT_NE(in, nullptr);
  EXPECT_EQ(size, 64u);
  // Status word, then the net id.
  EXPECT_EQ(Bytes(in + 2, in + 8), Bytes(kNetId, kNetId + 6));
  // I/O callback and cyclic callback (mode 2: the I/O caller's task).
  EXPECT_EQ(mxrt::RuntimeStandInProbe::CallbackCount(*task), 2u);
  EXPECT_EQ(PubSubDeviceProbe::CyclicCallerOid(dev), kTaskId);
  Cycle();
  EXPECT_EQ(udp.polls, 1u);
  EXPECT_EQ(image->InputUpdates(), 1u);
  EXPECT_EQ(image->OutputUpdates(), 1u);
  // Back to SAFEOP: everything of OP is given back.
  ASSERT_EQ(obj->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0), MX_OK);
  EXPECT_EQ(udp.ports.size(), 0u);
  EXPECT_EQ(image->AreasInUse(), 0u);
  EXPECT_EQ(mxrt::RuntimeStandInProbe::CallbackCount(*task), 0u);
  EXPECT_EQ(udp.state, kMxStateSafeop);
  // And OP again.
  ASSERT_EQ(obj->SetObjState(kMxStateOp, &rt->Server(), nullptr, 0), MX_OK);
  EXPECT_EQ(mxrt::RuntimeStandInProbe::CallbackCount(*task), 2u);
}

TEST_F(DeviceStates, ReadyRuntimeServesTheIoCallbackItself) {
  ready.SetResult(MX_OK);
  ASSERT_EQ(Create(Params({{0, OpcUaPsPid::IoCaller, U32(0x3000055)}})), MX_OK);
  EXPECT_TRUE(PubSubDeviceProbe::IoCallbackSkipped(dev));
  EXPECT_EQ(PubSubDeviceProbe::CyclicCallerOid(dev), kTaskId);
  EXPECT_EQ(mxrt::RuntimeStandInProbe::CallbackCount(*task), 1u);
}

TEST_F(DeviceStates, PortThatCannotOpenLeavesTheDeviceWithoutUdp) {
  udp.openResult = MX_E_FAIL;
  ASSERT_EQ(Create(Params()), MX_OK);
  const Bytes a = Read(OpcUaPsGroup::IpAddress, 0, 16);
  EXPECT_EQ(ReadData(a), Text("0.0.0.0"));
}

TEST_F(DeviceStates, MqttWatchLogsLossesAndRetriesAtMostEveryFiveSeconds) {
  ASSERT_EQ(Create(Params({{0, PID_PubSubCreateMqttClient, {1}}})), MX_OK);
  const int64_t start = now;
  for (const auto& row : dztest::LoadTable("mqtt_watch.txt")) {
    SCOPED_TRACE("line " + std::to_string(row.line));
    now = start + dztest::Int(row[0]) * 10000;
    mqtt.error = int32_t(dztest::Int(row[1]));
    rt->Server().ClearLog();
    Cycle();
    const std::vector<std::string> log = Log();
    if (row[2] == "-")
      EXPECT_TRUE(log.empty()) << log.front();
    else
      EXPECT_EQ(log, std::vector<std::string>{row[2]});
    EXPECT_EQ((PubSubDeviceProbe::StatusWord(dev) >> 1) & 1, dztest::Int(row[3]));
  }
}

// The device's MQTT client without a client id is given the network id's; a client that
// refuses it fails the start, which is undone, with a line.
TEST_F(DeviceStates, AClientIdTheMqttClientRefusesFailsTheStart) {
  mqtt.clientIdResult = MX_E_INVALID_PARAM;
  const MxResult r = Create(Params({{0, PID_PubSubCreateMqttClient, {1}}}), kMxStatePreop);
  EXPECT_EQ(r, MX_E_INVALID_PARAM);
  uint32_t s = 0;
  EXPECT_EQ(obj->GetObjState(&s), MX_OK);
  EXPECT_EQ(s, kMxStateInit);
  EXPECT_EQ(mqtt.state, kMxStateInit);
  EXPECT_EQ(udp.state, kMxStateInit);
  EXPECT_TRUE(Logged("PubSub: The MQTT client refused the client id 10.1.2.3.1.1_Device: 0x9811070B (invalid parameter)."))
      << ::testing::PrintToString(Log());
  // Taken, it is the network id's.
  Destroy();
  mqtt.clientIdResult = MX_OK;
  ASSERT_EQ(Create(Params({{0, PID_PubSubCreateMqttClient, {1}}}), kMxStatePreop), MX_OK);
  EXPECT_EQ(mqtt.params[kMqttPidClientId], Text("10.1.2.3.1.1_Device"));
}

// What the runtime refuses the device in its cycle and start is logged: failed image
// updates at the first time and then as their count doubles, a port name the router
// does not take once.
TEST_F(DeviceStates, RefusedImageUpdatesAndPortNameAreLogged) {
  rt->Router().RefuseAnnouncements(MxModuleError(LnkErr::NoMoreHandles));
  ASSERT_EQ(Create(Params()), MX_OK);
  rt->Router().RefuseAnnouncements(MX_OK);
  EXPECT_EQ(Count("The router did not take the port name of the device"), 1) << ::testing::PrintToString(Log());
  Cycle(3);
  EXPECT_EQ(PubSubDeviceProbe::FailedImageUpdates(dev), 0u);
  image->SetUpdateResult(MX_E_NOT_READY);
  Cycle(100);
  image->SetUpdateResult(MX_OK);
  EXPECT_EQ(PubSubDeviceProbe::FailedImageUpdates(dev), 200u);
  // The first failure; the next line waits for a doubling of the count a minute later.
  EXPECT_EQ(Count("PubSub: The image object failed the input update (0x98110707 (not ready); failed updates so far: 1): "
                  "the areas keep their last values."),
            1)
      << ::testing::PrintToString(Log());
  EXPECT_EQ(Count("The image object failed"), 1);
  now += 61 * 10000000LL;
  image->SetUpdateResult(MX_E_NOT_READY);
  Cycle(30);
  image->SetUpdateResult(MX_OK);
  EXPECT_EQ(Count("The image object failed the output update (0x98110707 (not ready); failed updates so far: 256)"), 1);
  EXPECT_EQ(Count("The image object failed"), 2);
}

TEST_F(DeviceStates, StatusBitsWithoutMqttClientAndLinkReport) {
  ASSERT_EQ(Create(Params()), MX_OK);
  Cycle(2);
  EXPECT_EQ(PubSubDeviceProbe::StatusWord(dev), 0);
  EXPECT_EQ(static_cast<IMxNetworkTaskCallback*>(dev)->LinkState(1), MX_OK);
  EXPECT_EQ(PubSubDeviceProbe::StatusWord(dev), 1);
  EXPECT_EQ(static_cast<IMxNetworkTaskCallback*>(dev)->LinkState(0), MX_OK);
  EXPECT_EQ(PubSubDeviceProbe::StatusWord(dev), 0);
}

}  // namespace
}  // namespace pstest
