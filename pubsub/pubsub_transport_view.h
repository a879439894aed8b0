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
}  // namespace OpcUaPsTransport
