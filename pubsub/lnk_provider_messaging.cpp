// The Lnk provider as a device of the device-messaging protocol: like a connection
// its routing port takes the device's net id and its box id as port number, and its
// commands reach it through the device.
#include "pubsub/opcua_provider.h"

MxResult COpcUaLnkProvider::OnInitToPreop(IMxObjectServer* server, const uint8_t* params, uint32_t paramsSize) {
  MxResult r = COpcUaProvider::OnInitToPreop(server, params, paramsSize);
  if (MxFailed(r)) return r;
  // The router serves sending only: the port is not registered with it.
  r = Port().OpenByServer(server, -1, -1, true);
  if (MxFailed(r)) MxIgnore(COpcUaProvider::OnPreopToInit(), "the base's teardown cannot fail");
  return r;
}

MxResult COpcUaLnkProvider::OnPreopToInit() {
  MessagingClose();
  return COpcUaProvider::OnPreopToInit();
}

void COpcUaLnkProvider::RoutedCommand(uint8_t* block) { OnHopCommand(block); }
