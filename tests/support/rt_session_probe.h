// The own client's session state as the tests check it: a friend of the session, so
// that the session itself keeps no accessors that only tests call.
#pragma once
#include <cstdint>

#include "client/opcua_rt_session.h"

struct RtSessionProbe {
  using Session = COpcUaRtSession;
  static uint32_t OutstandingCount(const Session* s) { return s->m_nPending; }
  static uint32_t SecureChannelId(const Session* s) { return s->m_nSecureChannelId; }
  static uint32_t TokenId(const Session* s) { return s->m_nTokenId; }
  static uint32_t NextSequenceNumber(const Session* s) { return s->m_nSequenceNumber; }
  static uint32_t NextRequestId(const Session* s) { return s->m_nRequestId; }
  static uint32_t RevisedLifetime(const Session* s) { return s->m_nRevisedLifetime; }
  static uint32_t TokenRenewals(const Session* s) { return s->m_nTokenRenewals; }
  static const OpcUaNodeId& AuthenticationToken(const Session* s) { return s->m_authenticationToken; }
  static uint32_t SessionTimeoutMs(const Session* s) { return s->m_nSessionTimeout; }
  // Last result that ended a connection step or a receive pass (0: none).
  static MxResult LastError(const Session* s) { return s->m_lastError; }
};
