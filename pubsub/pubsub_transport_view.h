// What the PubSub device uses of the runtime's UDP endpoint and MQTT client objects:
// their ids and parameters under the names the PubSub code uses.
#pragma once
#include <cstdint>

#include "runtime/mx_interfaces.h"
#include "runtime/mx_mqtt_client.h"
#include "runtime/mx_udp_endpoint.h"

namespace OpcUaPsTransport {
constexpr MxGuid UdpEndpointClass = MxClsids::UdpEndpoint;
constexpr MxGuid UdpPortIid = MxIids::UdpPort;
constexpr MxGuid UdpEndpointIid = MxIids::UdpEndpoint;
constexpr MxGuid UdpReceiveIid = MxIids::UdpReceiveCallback;
constexpr MxGuid MqttClientClass = MxClsids::MqttClient;
constexpr MxGuid MqttClientIid = MxIids::MqttClient;
constexpr MxGuid MqttCallbackIid = MxIids::MqttClientCallback;
// UDP endpoint parameters set by the device.
constexpr uint32_t PidUdpFlagA = kMxPidUdpOptionA;
constexpr uint32_t PidUdpFlagB = kMxPidUdpOptionB;
constexpr uint32_t PidUdpMaxMessage = kMxPidUdpMaxMessageSize;
constexpr uint32_t PidUdpTask = kMxPidUdpTask;
constexpr uint32_t PidUdpMode = kMxPidUdpMode;
constexpr uint32_t PidUdpAdapter = kMxPidUdpAdapter;
constexpr uint32_t PidUdpDiagnostics = kMxPidUdpDiagnostics;
constexpr uint32_t PidMqttClientId = kMqttPidClientId;

// The MQTT client's parameters that the device and a connection hand on to their MQTT
// client object.
inline bool IsMqttParam(uint32_t id) {
  switch (id) {
    case 0x2020101: case 0x2020103: case 0x2020104: case 0x2020106: case 0x2020107: case 0x2020111:
    case 0x2020113: case 0x2020116: case 0x2020117: case 0x2020118: case 0x2020119: case 0x202011A:
    case 0x202011B: case 0x202011C: case 0x202011E: case 0x202011F: case 0x2020124: case 0x2020125:
    case 0x2020127: case 0x2020129: case 0x202012B:
      return true;
    default:
      return false;
  }
}
}  // namespace OpcUaPsTransport
