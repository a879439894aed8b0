// What the PubSub device uses of the runtime's UDP endpoint and MQTT client objects:
// their ids and the operations the device calls, and the callbacks it serves.
#pragma once
#include <cstdint>

#include "runtime/mx_interfaces.h"

namespace OpcUaPsTransport {
constexpr MxGuid UdpEndpointClass = MxClsid(0x03010070);
constexpr MxGuid UdpPortIid = MxIid(0x0301009D);
constexpr MxGuid UdpEndpointIid = MxIid(0x03010097);
constexpr MxGuid UdpReceiveIid = MxIid(0x030100A0);
constexpr MxGuid MqttClientClass =
    MxGuid{0x978857F8, 0x4A76, 0x4AC4, {0xA0, 0xC3, 0xF3, 0x03, 0xE3, 0xE3, 0x9C, 0x57}};
constexpr MxGuid MqttClientIid = MxGuid{0xA2F4D049, 0x1A8F, 0x4B00, {0x92, 0x0D, 0x2E, 0x8C, 0x9B, 0x5C, 0x0E, 0xFC}};
constexpr MxGuid MqttCallbackIid =
    MxGuid{0xF0A0368F, 0x8F25, 0x441E, {0x9D, 0xF6, 0x22, 0x99, 0x35, 0x79, 0x1A, 0xEE}};
// UDP endpoint parameters set by the device.
constexpr uint32_t PidUdpFlagA = 0x3011109;
constexpr uint32_t PidUdpFlagB = 0x301110F;
constexpr uint32_t PidUdpMaxMessage = 0x3011112;
constexpr uint32_t PidUdpTask = 0x3002040;
constexpr uint32_t PidUdpMode = 0x3011110;
constexpr uint32_t PidUdpAdapter = 0x3002050;
constexpr uint32_t PidUdpDiagnostics = 0x3011108;
constexpr uint32_t PidMqttClientId = 0x2020101;
}  // namespace OpcUaPsTransport

// Receive callback of a UDP port ({030100A0}): 0 when the datagram was taken.
struct IUdpReceiveCallback : IMxBase {
  virtual MxResult Framework() = 0;
  virtual MxResult OnDatagram(uint32_t destinationIp, uint16_t destinationPort, const uint8_t* data,
                              uint32_t length, uint32_t sourceIp, uint16_t sourcePort) = 0;
};

// Port side of the UDP endpoint ({0301009D}).
struct IUdpEndpointPort : IMxBase {
  virtual MxResult OpenPort(uint16_t port, IUdpReceiveCallback* callback) = 0;
  virtual MxResult ClosePort(uint16_t port) = 0;
  // Delivers the datagrams received since the last poll to the callbacks.
  virtual MxResult Poll() = 0;
  virtual MxResult SendTo(uint32_t ip, uint16_t port, uint16_t sourcePort, const uint8_t* data, uint32_t length) = 0;
  virtual MxResult GetIpAddress(uint32_t* ip) = 0;
};

// Callbacks of the MQTT client ({F0A0368F}).
struct IMqttClientCallback : IMxBase {
  virtual MxResult OnMessage(const char* topic, const uint8_t* payload, uint32_t length, uint32_t qos,
                             uint32_t retain) = 0;
  virtual MxResult OnSubscribed(uint32_t id) = 0;
  virtual MxResult OnPublished(uint32_t id) = 0;
  virtual MxResult OnConnectionState(uint32_t connected) = 0;
};

// The MQTT client ({A2F4D049}). The connection state call also drives the client:
// with *enable non-zero it connects; errorNumber is 0 while connected.
struct IMqttClient : IMxBase {
  virtual MxResult GetConnectionState(IMqttClientCallback* callback, uint8_t* enable, int32_t* errorNumber) = 0;
  virtual MxResult Publish(const char* topic, const uint8_t* payload, uint32_t length, uint32_t qos,
                           bool retain) = 0;
  virtual MxResult Subscribe(const char* topic, uint32_t qos) = 0;
  virtual MxResult Unsubscribe(const char* topic) = 0;
};
