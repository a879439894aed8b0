// The own client device's inner state as the tests check it: a friend of the device,
// so that the device itself keeps no accessors that only tests call.
#pragma once
#include <cstdint>

#include "client/opcua_rt_client.h"

struct RtClientProbe {
  using Client = COpcUaRtClient;
  static int32_t CycleState(const Client* c) { return c->m_nCycleState; }
  static uint32_t Outstanding(const Client* c) { return c->m_nOutstanding; }
  static bool IsConnected(const Client* c) { return c->m_bConnected != 0; }
  static const uint32_t* Statistics(const Client* c) { return c->m_stats; }
  static uint32_t ReadListCount(const Client* c) { return c->m_nReadLists; }
  static uint32_t NamespaceCount(const Client* c) {
    return uint32_t(c->m_namespaces.Count() > 0 ? c->m_namespaces.Count() : 0);
  }
  static const OpcUaString* Namespace(const Client* c, uint32_t i) { return c->m_namespaces.At(i); }
  // The namespace table as the project wrote it (parameter 0x3130007).
  static uint32_t NamespaceTableCount(const Client* c) { return c->m_nNamespaceTable; }
  static const OpcUaNamespaceEntry* NamespaceTableEntry(const Client* c, uint32_t i) {
    return i < c->m_nNamespaceTable ? &c->m_pNamespaceTable[i] : nullptr;
  }
  static uint32_t SubscriptionId(const Client* c) { return c->m_nSubscriptionId; }
  static uint32_t KeepAliveCountdown(const Client* c) { return c->m_nKeepAliveCountdown; }
  static uint32_t FreeWriteSlots(const Client* c) { return c->m_pFreeSlots != nullptr ? c->m_pFreeSlots->Count() : 0; }
  static uint32_t PendingWrites(const Client* c) {
    return c->m_pPendingWrites != nullptr ? c->m_pPendingWrites->Count() : 0;
  }
  static uint32_t PendingCalls(const Client* c) {
    return c->m_pPendingCalls != nullptr ? c->m_pPendingCalls->Count() : 0;
  }
  static uint32_t PendingRequests(const Client* c) {
    return c->m_pPendingRequests != nullptr ? c->m_pPendingRequests->Count() : 0;
  }
  static uint32_t QueuedWrites(const Client* c) { return c->m_nWriteEntries; }
  static const COpcUaRtTypeDictionary& Dictionary(const Client* c) { return c->m_dictionary; }
  static IOpcUaRtSession* Session(const Client* c) { return c->m_pSession; }
  static const OpcUaNodeId* NodeDataType(const Client* c, uint32_t index) { return c->NodeDataType(index); }
};
