// COpcUaRtClient: the cycle state machine, the connection and the supervision that
// gives every waiting state an exit.
#include "client/opcua_rt_client.h"

#include <cstring>

#include "module/base/mx_format.h"
#include "module/base/mx_result_text.h"
#include "module/messaging/hop_addr.h"
#include "module/messaging/lnk_log.h"
#include "security/mx_tls_security.h"

MxResult COpcUaRtClient::CycleUpdate(void* taskContext) {
  if (State() != kMxStateOp || m_pSession == nullptr) return MX_E_INVALID_STATE;
  ReportDueFaultCounts();
  WriteStatusWord();
  // The connected flag follows the session: a channel lost without a report still
  // resets the client.
  if (m_bConnected != 0 && !m_pSession->IsConnected()) {
    LogOnce("OPCUA: Connection lost, reset Connection!");
    m_bConnected = 0;
    m_nCycleState = OpcUaRtCycle::CountReset;
  }
  m_pTaskContext = taskContext;
  StepState();
  m_pTaskContext = nullptr;
  MxIgnore(m_pSession->Cycle(), "the session reports its failures through the callbacks");
  FlushTally();
  // Answers taken by the session just now let the next due reads leave in this cycle
  // instead of one cycle later, which would halve the reads of a task whose cycle is
  // longer than the server's answer.
  if (m_nCycleState == OpcUaRtCycle::Operating && m_pSession->IsConnected() && ReadListsDue())
    StartReadLists();
  WriteStatusWord();
  return MX_OK;
}

void COpcUaRtClient::WriteStatusWord() {
  if (m_pInput == nullptr || m_nInputSize == 0) return;
  uint32_t keepAlive = m_nKeepAliveCountdown > 15 ? 15 : m_nKeepAliveCountdown;
  uint16_t word = uint16_t((m_bConnected != 0 ? 1u : 0u) | (keepAlive << 4) | ((uint32_t(m_nCycleState) & 0xFF) << 8));
  if (m_nInputSize >= 2)
    HopPutU16(m_pInput, word);
  else
    m_pInput[0] = uint8_t(word);
}

void COpcUaRtClient::StepState() {
  namespace C = OpcUaRtCycle;
  switch (m_nCycleState) {
    case C::Reset:
      ResetToZero();
      m_nCycleState = C::Connect;
      break;
    case C::Connect:
      StepConnect();
      break;
    case C::ReadNamespaces: {
      const MxResult r = ReadNamespaceArray();
      if (MxFailed(r)) {
        Count(OpcUaCnt::NamespaceFailures);
        EnterError("Read of the NamespaceArray not sent", r.Word());
        break;
      }
      Count(OpcUaCnt::NamespacesResolved);
      m_supervision.Start(m_nSessionTimeout);
      m_nCycleState = C::AwaitNamespaces;
      break;
    }
    case C::AwaitNamespaces:
      if (m_namespaces.Count() >= 1) {
        m_nCycleState = C::BuildLists;
      } else if (m_supervision.IsExpired()) {
        // A lost or refused answer must not keep the client here.
        EnterError("Read of the NamespaceArray not answered", kOpcUaBadTimeout);
      }
      break;
    case C::BuildLists: {
      MxResult r = BuildReadLists();
      if (MxSucceeded(r)) {
        m_nCycleState = C::ReadDataTypes;
      } else if (r == MX_E_NOT_FOUND) {
        m_nCycleState = m_pNodes != nullptr && m_pNodes->Count() != 0 ? C::Operating : C::Idle;
      } else {
        EnterError("read lists not built", r.Word());
      }
      break;
    }
    case C::ReadDataTypes: {
      const MxResult r = ReadDataTypes();
      if (MxFailed(r)) {
        EnterError("Read of the DataTypes not sent", r.Word());
        break;
      }
      m_supervision.Start(m_nSessionTimeout);
      m_nCycleState = C::AwaitDataTypes;
      break;
    }
    case C::AwaitDataTypes:
      if (m_nOutstanding == 0)
        m_nCycleState = m_mode[0] == 2 ? C::CreateSubscription : C::Operating;
      else if (m_supervision.IsExpired())
        EnterError("Read of the DataTypes not answered", kOpcUaBadTimeout);
      break;
    case C::CreateSubscription:
    case C::CreateMonitoredItems: {
      // One request per state; its answer moves on, its absence ends in an error.
      const char* service = m_nCycleState == C::CreateSubscription ? "CreateSubscription" : "CreateMonitoredItems";
      if (m_nOutstanding == 0) {
        MxResult r = m_nCycleState == C::CreateSubscription ? SendCreateSubscription() : SendCreateMonitoredItems();
        if (MxFailed(r)) EnterError(service, r.Word());
        m_supervision.Start(BackstopMs(m_nServiceTimeout));
      } else if (m_supervision.IsExpired()) {
        EnterError(service, kOpcUaBadTimeout);
      }
      break;
    }
    case C::Operating:
      StepOperating();
      break;
    case C::CountReset:
      Count(OpcUaCnt::Disconnects);
      // The next connect waits for the retry interval: a server that drops us at once
      // again is not asked again at once.
      m_retryTimer.Start(m_nConnectRetry);
      m_bConnectWait = 1;
      m_nCycleState = C::Reset;
      break;
    case C::Restart:
      m_nCycleState = C::Reset;
      break;
    case C::Error:
      // A reset for the same cause again (a set-up read that fails every time) is counted.
      if (m_errorCause[0] != 0) LogRepeated(&m_resetLine, "OPCUA: Error occured, reset Connection! (%s)", m_errorCause);
      else LogRepeated(&m_resetLine, "OPCUA: Error occured, reset Connection!");
      m_errorCause[0] = 0;
      m_nCycleState = C::CountReset;
      break;
    case C::Idle:
      // Children that registered after the lists were built are taken up; a device
      // used as a gateway only still passes its programs' requests through.
      if (m_pNodes != nullptr && m_pNodes->Count() != 0) m_nCycleState = C::BuildLists;
      else SweepPending();
      break;
    default:
      m_nCycleState = C::Reset;
      break;
  }
}

// A Connect is issued at once after the object enters OP; again only after the retry
// interval: after a refused Connect, a lost connection or a reset, and while an
// attempt has not connected. The session is asked whether it is connected right before
// it is asked again, so a session that has just connected is taken, never restarted
// by a retry; an attempt still under way is kept by the session (not counted).
void COpcUaRtClient::StepConnect() {
  if (m_bConnectIssued != 0 && m_pSession->IsConnected()) {
    m_bConnected = 1;
    m_nCycleState = OpcUaRtCycle::ReadNamespaces;
    return;
  }
  if ((m_bConnectIssued != 0 || m_bConnectWait != 0) && !m_retryTimer.IsExpired()) return;
  MxResult r;
  // Connect asks for policy None whatever the setting: a policy number the provider does
  // not know goes to ConnectEx, which refuses it with its line, whatever the login and mode.
  if (m_nUserTokenType != 0 || m_nSecurityMode != 1 || !CMxTlsSecurity::KnowsSecurityPolicy(m_nSecurityPolicy))
    r = m_pSession->ConnectEx(m_pEndpointUrl, m_nEndpointUrlLen, m_pUserName, m_nUserNameLen, m_pPassword,
                              m_nPasswordLen, m_nUserTokenType, m_nSecurityMode, m_nSecurityPolicy);
  else
    r = m_pSession->Connect(m_pEndpointUrl, m_nEndpointUrlLen);
  m_retryTimer.Start(m_nConnectRetry);
  m_bConnectWait = 1;
  if (r == kOpcUaRtConnectKept) {
    m_bConnectIssued = 1;
  } else if (MxSucceeded(r)) {
    Count(OpcUaCnt::Connects);
    m_bConnectIssued = 1;
  } else {
    Count(OpcUaCnt::ConnectFailures);
    m_bConnectIssued = 0;
  }
}

void COpcUaRtClient::EnterError(const char* what, uint32_t code) {
  MxSnprintf(m_errorCause, sizeof m_errorCause, "%s: %s", what, MxResultText(MxResult::FromWord(code)).text);
  m_nCycleState = OpcUaRtCycle::Error;
}

void COpcUaRtClient::StepOperating() {
  if (m_mode[0] == 2) {
    StepSubscription();
    if (m_nCycleState != OpcUaRtCycle::Operating) return;
  } else if (ReadListsDue()) {
    StartReadLists();
  } else if (m_nOutstanding != 0 && m_mode[0] != 2 && m_supervision.IsExpired()) {
    // Reads that are never answered must not stop the client for good.
    EnterError("ReadList not answered", kOpcUaBadTimeout);
    return;
  }
  StepWrites();
  SweepPending();
}

// Lists split after an answer that was too large are read at once: the values of the
// nodes that fit come without waiting for the read interval.
bool COpcUaRtClient::ReadListsDue() {
  return m_mode[0] != 2 && m_nOutstanding == 0 && m_nReadLists != 0 && (m_readTimer.IsExpired() || m_nSplitsDue != 0);
}

void COpcUaRtClient::StartReadLists() {
  SplitReadLists();
  SendReadLists();
  m_readTimer.Start(m_nReadInterval);
  m_supervision.Start(BackstopMs(m_nReadInterval));
}

// Back to the start: nothing of the last connection is kept but the writes not yet sent.
void COpcUaRtClient::ResetToZero() {
  m_bConnected = 0;
  m_bConnectIssued = 0;
  m_nOutstanding = 0;
  m_readTimer.Start(0);
  m_writeTimer.Start(0);
  m_supervision.Start(0);
  m_nSubscriptionId = 0;
  m_nKeepAliveCountdown = 0;
  m_nAcks = 0;
  FreeReadLists();
  {
    CMxSpinLockGuard guard(m_nsLock);
    m_namespaces.Clear();
  }
  AbandonPendingWrites(kOpcUaBadConnectionClosed);
  // Writes not yet sent are kept for the next connection: their nodes wait for them
  // and would never write again if they were dropped here.
}

void COpcUaRtClient::EnterReset() { m_nCycleState = OpcUaRtCycle::CountReset; }

void COpcUaRtClient::OnConnectionClosed() {
  m_bConnected = 0;
  if (m_nCycleState != OpcUaRtCycle::Reset && m_nCycleState != OpcUaRtCycle::Connect) EnterReset();
}
