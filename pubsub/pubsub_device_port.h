// The PubSub device's routing port: registered with the type words 4 and 2 under the
// device's name, and announced to the router by a name record whose text ends in
// "OpcUa" (tools find the device by it).
#pragma once
#include "module/messaging/hop_port.h"

constexpr uint32_t kPsDevicePortFirstWord = 4;
constexpr uint32_t kPsDevicePortSecondWord = 2;
// Characters of the port's name kept in front of the "OpcUa" suffix.
constexpr uint32_t kPsDevicePortNamePrefix = 27;

// Names the port after the object and sets its type words (before it is opened).
void PrepareDevicePort(CHopPortR0& port, const char* objectName);
// Hands the router the 58-byte name record of the open port.
MxResult AnnounceDevicePort(CHopPortR0& port);
