/*
 * Names the device's routing port after its object and announces it under at most 27 characters of
 * that name followed by "OpcUa".
 */
#include "pubsub/pubsub_device_port.h"

#include <cstring>

void PrepareDevicePort(CHopPortR0& port, const char* objectName) {
  port.SetName(objectName != nullptr ? objectName : "");
  port.SetTypeWords(kPsDevicePortFirstWord, kPsDevicePortSecondWord);
}

MxResult AnnounceDevicePort(CHopPortR0& port) {
  char text[32] = {};
  // A name of 40 characters keeps its first 27.
  const size_t n = strnlen(port.GetName(), kPsDevicePortNamePrefix);
  std::memcpy(text, port.GetName(), n);
  std::memcpy(text + n, "OpcUa", 5);
  return port.AnnounceName(port.GetAddress(), text);
}
