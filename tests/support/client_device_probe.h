// The client device's inner state as the tests and benchmarks check it: a friend of the
// device, so that the device itself keeps no views that only tests call.
#pragma once
#include <cstdint>

#include "client/opcua_client.h"

struct ClientDeviceProbe {
  using Device = COpcUaClient;
  static const uint32_t* Counters(const Device* d) { return d->m_counters; }
  static const uint32_t* Latency(const Device* d) { return d->m_latency; }
  static uint32_t ReadListCount(const Device* d) { return d->m_nReadLists; }
  static uint32_t OutstandingRequests(const Device* d) { return d->m_nOutstanding; }
  static uint32_t WaitingRequests(const Device* d) { return d->m_pWaiting != nullptr ? d->m_pWaiting->Count() : 0; }
  static uint32_t QueuedWrites(const Device* d) { return d->m_nQueuedWrites; }
  static const HopAddr& ServiceAddress(const Device* d) { return d->m_serviceAddr; }
  static uint32_t SubscriptionId(const Device* d) { return d->m_pSub != nullptr ? d->m_pSub->id : 0; }
  static uint32_t MissedKeepAlives(const Device* d) { return d->m_pSub != nullptr ? d->m_pSub->missed : 0; }
};
