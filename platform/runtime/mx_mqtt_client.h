// The runtime's MQTT client object (class MxClsids::MqttClient, interface IMqttClient):
// one connection to a broker, kept up in the background, with publish, subscribe and
// a callback for received messages and connection changes. Created through the object
// factory under kMqttClientObjectName (or the per-connection name), configured by its
// object parameters and walked through the object states by its owner.
#pragma once
#include <cstdint>

#include "runtime/mx_interfaces.h"

namespace MxClsids {
constexpr MxGuid MqttClient = MxGuid{0x978857F8, 0x4A76, 0x4AC4, {0xA0, 0xC3, 0xF3, 0x03, 0xE3, 0xE3, 0x9C, 0x57}};
}  // namespace MxClsids

namespace MxIids {
constexpr MxGuid MqttClient = MxGuid{0xA2F4D049, 0x1A8F, 0x4B00, {0x92, 0x0D, 0x2E, 0x8C, 0x9B, 0x5C, 0x0E, 0xFC}};
constexpr MxGuid MqttClientCallback =
    MxGuid{0xF0A0368F, 0x8F25, 0x441E, {0x9D, 0xF6, 0x22, 0x99, 0x35, 0x79, 0x1A, 0xEE}};
}  // namespace MxIids

constexpr const char* kMqttClientObjectName = "OPC UA Pub/Sub MQTT Client";
constexpr const char* kMqttClientObjectNameFormat = "OPC UA Pub/Sub MQTT Client:%d";

// Error numbers of the connection state (those of the MQTT library).
constexpr int32_t kMqttErrConnPending = -1;  // a connection attempt is under way
constexpr int32_t kMqttErrSuccess = 0;       // connected
constexpr int32_t kMqttErrNoMem = 1;
constexpr int32_t kMqttErrProtocol = 2;
constexpr int32_t kMqttErrInval = 3;
constexpr int32_t kMqttErrNoConn = 4;        // not connected and no attempt made yet
constexpr int32_t kMqttErrConnRefused = 5;   // the broker refused the connection
constexpr int32_t kMqttErrConnLost = 7;
constexpr int32_t kMqttErrPayloadSize = 9;
constexpr int32_t kMqttErrAuth = 11;
constexpr int32_t kMqttErrErrno = 14;        // the network stack failed (broker not reachable)

// Object parameters (the ids the PubSub objects pass through). Texts are given without
// NUL; lengths are checked (0x98110705).
constexpr uint32_t kMqttPidClientId = 0x2020101;      // text, 0 to 255 bytes; empty: the library makes one up
constexpr uint32_t kMqttPidHost = 0x2020103;          // text, 1 to 255 bytes; default "127.0.0.1"
constexpr uint32_t kMqttPidPort = 0x2020104;          // u16 or u32 (2 or 4 bytes), 1 to 65535; default 1883
constexpr uint32_t kMqttPidUserName = 0x2020106;      // text, 0 to 255 bytes
constexpr uint32_t kMqttPidPassword = 0x2020107;      // text, 0 to 255 bytes; write only (get: 0x98110704)
constexpr uint32_t kMqttPidKeepAlive = 0x2020111;     // u32 seconds, 5 to 65535; default 60
constexpr uint32_t kMqttPidCleanSession = 0x2020113;  // 1 byte; default 1
constexpr uint32_t kMqttPidRetryDelay = 0x2020116;    // u32 ms between connection attempts, 10 to 600000; default 1000
// The other forwarded ids (0x2020117 to 0x2020119, 0x202011A to 0x202011C, 0x202011E,
// 0x202011F, 0x2020124, 0x2020125, 0x2020127, 0x2020129, 0x202012B) are stored (up to
// 1024 bytes) and read back; any other id gives 0x98110703.
// Parameters take effect at the next connection attempt.

// Callback interface ({F0A0368F}): called from the client's own context (not the
// caller's cycle). Texts and payloads are valid during the call only.
struct IMqttClientCallback : IMxBase {
  // A message of a subscribed topic; topic is NUL-terminated.
  virtual MxResult OnMessage(const char* topic, const uint8_t* payload, uint32_t length, uint32_t qos,
                             uint32_t retain) = 0;
  // The broker acknowledged a subscription / a publication of QoS 1 or 2.
  virtual MxResult OnSubscribed(int32_t messageId) = 0;
  virtual MxResult OnPublished(int32_t messageId) = 0;
  // The connection came up (connected 1, error number 0) or went down (connected 0,
  // the error number of the state).
  virtual MxResult OnConnectionState(uint32_t connected, int32_t errorNumber) = 0;
};

// Client interface ({A2F4D049}).
struct IMqttClient : IMxBase {
  // Reports the connection state in *errorNumber (0 connected, kMqttErrConnPending,
  // kMqttErrNoConn, or the reason of the last failed attempt or of the loss while the
  // client tries again). A non-null callback becomes the one the client calls
  // (replacing the previous one; a reference is kept). A non-zero connect starts
  // connecting when the client is in OP and not yet connecting; 0 only reports.
  // Never blocks. Result 0, or 0x80004003 for a null errorNumber.
  virtual MxResult GetConnectionState(IMqttClientCallback* callback, uint32_t connect,
                                      int32_t* errorNumber) = 0;
  // Queues one message for the broker; never blocks. topic: NUL-terminated, 1 to 65535
  // bytes, no wildcards; qos 0 to 2; retain 0 or 1. messageId: null or where the id of
  // the message goes; reserved words 0.
  // Results: 0; 0x98110707 not connected; 0x9811070B bad topic, QoS or payload size;
  // 0x9811070A no memory; 0x98110700 other library failures.
  virtual MxResult Publish(const char* topic, const void* payload, uint32_t length, uint32_t qos,
                           uint32_t retain, int32_t* messageId, uint32_t reserved1, uint32_t reserved2,
                           uint32_t reserved3) = 0;
  // Subscribes a topic filter (wildcards allowed); the client keeps its subscriptions
  // and makes them again after every reconnection. Not connected: the subscription is
  // kept and made at the next connection, result 0. 0x9811070B bad filter or QoS;
  // 0x98110716 more than 256 subscriptions.
  virtual MxResult Subscribe(const char* topic, uint32_t qos) = 0;
  // Drops a subscription (0x9811070C when the client has none for that filter).
  virtual MxResult Unsubscribe(const char* topic) = 0;
};
