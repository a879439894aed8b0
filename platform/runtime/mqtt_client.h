// Stand-in of the runtime's MQTT client object (mx_mqtt_client.h) over libmosquitto.
// The connection is kept by a thread of the object (connect, network loop, retries
// after kMqttPidRetryDelay); callers never wait on the network.
#pragma once
#include "runtime/mx_mqtt_client.h"

// Creates a client object in INIT and hands out interface iid of it (one reference).
// Registered with the object server as a runtime class:
//   server.RegisterRuntimeClass(MxClsids::MqttClient, CreateMqttClientObject);
MxResult CreateMqttClientObject(const MxGuid& iid, void** out);

// Test controls and views: how a test plays the runtime's side and reads it back. The runtime
// has none of them; nothing in the module calls them.
// A refusal the tests can set for every client object of the process, as a client of the
// runtime gives it: the subscription of topic refused with result. MX_OK lifts it.
void MqttClientRefuseSubscription(const char* topic, MxResult result);
