// The connection as a device of the device-messaging protocol: its routing port
// shares the device's net id and takes the box id as port number; commands for it
// reach the device, which hands them over through the box interface. Besides the
// symbol service it answers the diagnostic read 0x80000001.
#include <cstring>

#include "pubsub/pubsub_connection.h"
#include "pubsub/pubsub_device.h"

namespace {
constexpr uint32_t kDiagnosticsGroup = 0x80000001u;
}  // namespace

MxResult COpcUaPubSubConnection::AttachRoutingPort(IMxObjectServer* server) {
  // The router is only used for sending: the port itself is never registered, its
  // commands come through the device.
  return Port().OpenByServer(server, -1, -1, true);
}

void COpcUaPubSubConnection::SetRoutingAddress() {
  uint8_t netId[6] = {};
  uint32_t size = sizeof(netId);
  void* p = netId;
  if (m_pParent == nullptr || MxFailed(m_pParent->GetObjPara(OpcUaPsPid::NetId, &size, &p, 0)) || size != 6)
    std::memset(netId, 0, sizeof(netId));
  Port().SetAddress(HopAddr_Make(netId, m_nBoxId));
}

void COpcUaPubSubConnection::DetachRoutingPort() { MessagingClose(); }

void COpcUaPubSubConnection::RoutedCommand(uint8_t* block) { OnHopCommand(block); }

void COpcUaPubSubConnection::LnkReadInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                                        uint32_t length) {
  if (IsSymbolGroup(group)) return CLnkWatchServerModule::LnkReadInd(source, invokeId, group, offset, length);
  if (!InOp()) {
    MxIgnore(LnkReadRes(source, invokeId, LnkErr::InvalidState.Number(), 0, nullptr), "the requester times out");
    return;
  }
  if (group != kDiagnosticsGroup) {
    MxIgnore(LnkReadRes(source, invokeId, MxModuleError(LnkErr::GroupNotServed).Word(), 0, nullptr),
             "the requester times out");
    return;
  }
  uint8_t record[kPubSubDiagnosticsSize];
  MxIgnore(ReadDiagnostics(record), "fails only for a null record");
  MxIgnore(LnkReadRes(source, invokeId, 0, sizeof(record), record), "the requester times out");
}
