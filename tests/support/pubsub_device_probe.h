// The PubSub device's inner state as the tests check it: a friend of the device, so
// that the device itself keeps no accessors that only tests call.
#pragma once
#include <cstdint>

#include "pubsub/pubsub_device.h"
#include "tests/support/hash_map_walk.h"

struct PubSubDeviceProbe {
  using Device = COpcUaPubSubDevice;
  static bool HasUdpEndpoint(const Device* d) { return d->m_pUdpObject != nullptr; }
  static bool HasMqttClient(const Device* d) { return d->m_pMqtt != nullptr; }
  static bool IsMqttConnected(const Device* d) { return d->m_bMqttConnected != 0; }
  static uint32_t DroppedCommands(const Device* d) { return d->m_nDroppedCommands; }
  static uint32_t FailedImageUpdates(const Device* d) { return d->m_nFailedImageUpdates; }
  static uint32_t ChildCount(const Device* d) { return d->ChildCount(); }
  static uint32_t DataSetCount(const Device* d) { return d->m_pDataSets != nullptr ? WalkedEntries(*d->m_pDataSets) : 0; }
  static uint32_t PendingCreations(const Device* d) { return d->m_pPending != nullptr ? d->m_pPending->Count() : 0; }
  static uint32_t QueuedCommands(const Device* d) { return d->m_pCommands != nullptr ? d->m_pCommands->Count() : 0; }
  static bool IsLoading(const Device* d) { return d->m_bLoading != 0; }
  static uint32_t DeletionState(const Device* d) { return d->m_nDeleteState; }
  static const uint16_t* NamespaceIndexTable(const Device* d, uint32_t* count) {
    *count = d->m_nNsTable;
    return d->m_pNsTable;
  }
  static const uint8_t* SyncBlock(const Device* d) { return d->m_syncBlock; }
  static uint16_t StatusWord(const Device* d) { return d->m_pStatus != nullptr ? HopGetU16(d->m_pStatus) : 0; }
  static bool IsCombined(const Device* d) { return d->m_bCombined != 0; }
  static uint32_t CyclicCallerOid(const Device* d) { return d->m_nCyclicCallerOid; }
  static bool IoCallbackSkipped(const Device* d) { return d->m_bIoNotRegistered != 0; }
};
