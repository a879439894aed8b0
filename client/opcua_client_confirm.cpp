// Confirmations of the outside client service: connection, namespaces, handles, read lists, subscription.
#include "client/opcua_client_internal.h"

using namespace opcua_client_detail;

// ---- confirmations --------------------------------------------------------------------------

void COpcUaClient::UpdateLatency(uint64_t sendTime, uint32_t first) {
  // A sendTime of 0 means the list was never sent.
  if (sendTime == 0) return;
  const uint64_t now = Now();
  if (now == 0) return;
  // For example, a difference of 25000 stores 25.
  const uint32_t t = static_cast<uint32_t>(static_cast<int64_t>(now - sendTime) / 1000);
  m_latency[first] = t;
  if (t < m_latency[first + 1]) m_latency[first + 1] = t;
  if (t > m_latency[first + 2]) m_latency[first + 2] = t;
}

void COpcUaClient::LnkReadWriteCon(const HopAddr&, uint32_t invokeId, uint32_t result, uint32_t length,
                                   const uint8_t* data) {
  // A null payload is treated as an empty one, so the handlers can rely on length alone.
  if (data == nullptr) length = 0;
  // Connect and Disconnect answers do not count against the outstanding requests.
  if (invokeId != OpcUaInvoke::Connect && invokeId != OpcUaInvoke::Disconnect && m_nOutstanding > 0)
    --m_nOutstanding;
  namespace I = OpcUaInvoke;
  if (invokeId == I::Connect) return OnConnectConfirm(result, length, data);
  if (invokeId == I::Disconnect) return OnDisconnectConfirm(result);
  if (invokeId == I::GetNamespaces) return OnNamespacesConfirm(result, length, data);
  if (invokeId >= I::GetNodeHandles && invokeId < I::ReadList)
    return OnHandlesConfirm(invokeId - I::GetNodeHandles, result, length, data);
  if (invokeId >= I::ReadList && invokeId < I::Subscription)
    return OnReadListConfirm(invokeId - I::ReadList, result, length, data);
  if (invokeId >= I::Subscription && invokeId < I::WriteList) return OnSubscriptionConfirm(result, length, data);
  if (invokeId >= I::WriteList && invokeId < I::BrowseFirst)
    return OnWriteListConfirm(invokeId - I::WriteList, result, length, data);
  if (invokeId >= I::BrowseFirst && invokeId <= I::BrowseLast) return OnBrowseConfirm(invokeId, result, length, data);
  // Any other id is a child's own request, keyed by the invoke id the child chose.
  if (IOpcUaClientItem* child = FindChild(invokeId))
    child->OnConfirm(result, length, data);
}

void COpcUaClient::OnConnectConfirm(uint32_t result, uint32_t length, const uint8_t* data) {
  // Success needs exactly a 4-byte session handle. Any other answer counts as a failed connect.
  if (result == 0 && length == 4) {
    m_nSessionHandle = HopGetU32(data);
    m_bConnected = 1;
    m_bConnectFailArmed = 0;
    m_connectTimer.Start(0);
    // The old copy is replaced. If the allocation fails, m_pConnectedUrl stays null.
    ModuleMemFree(m_pConnectedUrl);
    m_pConnectedUrl = nullptr;
    if (m_pEndpointUrl != nullptr) {
      const size_t n = std::strlen(m_pEndpointUrl);
      m_pConnectedUrl = static_cast<char*>(ModuleMemAlloc(n + 1));
      if (m_pConnectedUrl != nullptr) std::memcpy(m_pConnectedUrl, m_pEndpointUrl, n + 1);
    }
    ++m_counters[OpcUaCnt::Connects];
    Log(kLnkLogInfo, "Successfully connected to %s. ", LoggedUrl(m_pEndpointUrl).text);
  } else {
    // At most one error line per arming, and none after shutdown. Every failure is still counted
    // below.
    if (m_bConnectFailArmed && !m_bShutdownSeen) {
      m_bConnectFailArmed = 0;
      const LoggedUrl shown(m_pEndpointUrl);
      const char* url = shown.text;
      if (result == kSvcNotRunning)
        Log(kLnkLogError, "Could not connect to %s (errCode 0x%X), DiVuzAdOruzez not running !%s", url, result,
            MxResultMeaning(result).text);
      else if (result == kSvcCertificates)
        Log(kLnkLogError, "Could not connect to %s (errCode 0x%X), check Certificates on each side !%s", url, result,
            MxResultMeaning(result).text);
      else
        Log(kLnkLogError, "Could not connect to %s (errCode 0x%X) !%s", url, result, MxResultMeaning(result).text);
    }
    ++m_counters[OpcUaCnt::ConnectFailures];
  }
  // Cleared on both paths, so the next connect attempt is not blocked.
  m_bConnectPending = 0;
}

void COpcUaClient::OnDisconnectConfirm(uint32_t result) {
  if (result == 0) {
    Log(kLnkLogInfo, "Disconnected from %s.", LoggedUrl(m_pConnectedUrl).text);
    ++m_counters[OpcUaCnt::Disconnects];
  } else {
    ++m_counters[OpcUaCnt::DisconnectFailures];
  }
  // The connection state is cleared even when the disconnect failed. A failure only changes which
  // counter goes up.
  m_connectTimer.Start(0);
  m_bDisconnecting = 0;
  m_bConnected = 0;
  m_nSessionHandle = 0;
}

void COpcUaClient::OnNamespacesConfirm(uint32_t result, uint32_t length, const uint8_t* data) {
  // Namespaces are resolved one per answer. The 2-byte index goes into the first unresolved entry.
  // For example, if the answer is 3 for an entry at position 1, that entry gets 3 and
  // m_bNsIndexDiffers is set.
  if (result == 0 && length >= 2) {
    for (uint32_t i = 0; i < m_nNamespaces; ++i) {
      Namespace& e = m_pNamespaces[i];
      if (e.serverIndex != kUnresolved) continue;
      e.serverIndex = HopGetU16(data);
      if (e.serverIndex != e.position) m_bNsIndexDiffers = 1;
      break;
    }
    ++m_counters[OpcUaCnt::NamespacesResolved];
  } else if (!m_bDisconnecting) {
    ++m_counters[OpcUaCnt::NamespaceFailures];
    Log(kLnkLogError, "Error while resolving namespace !");
    m_nConnState = OpcUaConn::Reset;
  }
  // Cleared on every outcome, so the next namespace request can go out.
  m_bNsRequestPending = 0;
}

void COpcUaClient::OnHandlesConfirm(uint32_t i, uint32_t result, uint32_t length, const uint8_t* data) {
  // i is the invoke id minus GetNodeHandles. An answer for a list that does not exist is ignored.
  if (i >= m_nReadLists) return;
  ReadList& l = m_pReadLists[i];
  l.flags &= ~kListHandlePending;
  const uint32_t k = l.count;
  // An answer must carry a status and a handle for every node of the list.
  if (result == 0 && static_cast<uint64_t>(length) < 8ull * k) result = LnkErr::DataInvalid.Number();
  if (result == 0) {
    uint32_t errors = 0;
    // The first-error line is written once per list, even across repeated answers.
    const bool reported = (l.flags & kListHandleError) != 0;
    for (uint32_t j = 0; j < k; ++j) {
      const uint32_t status = HopGetU32(data + 4ull * j);
      IOpcUaClientItem* child = FindChild(l.keys[j]);
      if (status != 0) {
        if (child != nullptr) MxIgnore(child->OnHandleError(status), "the child handles its own failure");
        if (!reported && errors == 0) {
          char name[128];
          ChildName(child, name, sizeof(name));
          Log(kLnkLogError, "Error getting node handle(s) (list request %d of %d) ! (eg. for %s (errCode 0x%08X)) !%s",
              static_cast<int>(i + 1), static_cast<int>(m_nReadLists), name, status, MxResultMeaning(status).text);
        }
        l.flags |= kListHandleError;
        ++errors;
      } else {
        const uint32_t handle = HopGetU32(data + 4ull * k + 4ull * j);
        // The handle goes into node j's slot in the read request body, which is the next request
        // this list sends.
        HopPutU32(l.rlBody + 8 + 4ull * j, handle);
        if (child != nullptr) {
          child->SetHandle(handle);
          if (m_pHandles != nullptr && !m_pHandles->Insert(handle, child) && m_pHandles->Grow(0))
            m_pHandles->Insert(handle, child);
        }
      }
    }
    if (errors != 0) {
      ++m_counters[OpcUaCnt::ListHandleErrors];
      Log(kLnkLogDetail, "Aquired %d node handle(s) of %d requested (list request %d of %d) !",
          static_cast<int>(k - errors), static_cast<int>(k), static_cast<int>(i + 1),
          static_cast<int>(m_nReadLists));
    } else {
      if (m_nReadLists == 1)
        Log(kLnkLogInfo, "Aquired all node handles.");
      else
        Log(kLnkLogInfo, "Aquired all node handles (list request %d of %d).", static_cast<int>(i + 1),
            static_cast<int>(m_nReadLists));
      ++m_counters[OpcUaCnt::ListHandlesOk];
      l.flags |= kListHandles;
    }
  } else if (!m_bDisconnecting) {
    Log(kLnkLogError, "Error while getting node handle(s) (errCode 0x%08X) !%s", result, MxResultMeaning(result).text);
    l.flags |= kListHandleError;
    ++m_counters[OpcUaCnt::ListHandleErrors];
  }
  // Reset waits until every list has finished, with either handles or an error, and is triggered
  // only if at least one list failed.
  bool done = true, anyError = false;
  for (uint32_t j = 0; j < m_nReadLists; ++j) {
    const uint32_t f = m_pReadLists[j].flags;
    if (!(f & (kListHandles | kListHandleError))) done = false;
    if (f & kListHandleError) anyError = true;
  }
  if (done && anyError) {
    Log(kLnkLogError, "Error while getting node handle(s) ! Reset Connection !");
    m_nConnState = OpcUaConn::Reset;
  }
}

void COpcUaClient::ConnectionError(uint32_t result, const char* ownText) {
  // The service's connection events have texts of their own and always reset the
  // connection; any other failure takes the caller's text and resets only when the
  // service is not running.
  const char* text = ownText;
  // Only the not-running code resets without a text of its own. Any other unknown code logs
  // ownText and leaves the state unchanged.
  bool reset = result == kSvcNotRunning;
  switch (result) {
    case kSvcClosed:
      text = "Connection was closed, or host not reachable (errCode 0x%X), reset connection !%s";
      reset = true;
      break;
    case kSvcTimeout:
      text = "Received timeout event (errCode 0x%X), reset connection !%s";
      reset = true;
      break;
    case kSvcInvalidHandle:
      text = "Received invalid handle event (errCode 0x%X), reset connection !%s";
      reset = true;
      break;
    case kSvcInvalidNodeHandle:
      text = "Received invalid node handle event (errCode 0x%X), reset connection !%s";
      reset = true;
      break;
    default:
      break;
  }
  // Both texts are used as the format, so ownText must take %X and then %s.
  MxIgnore(LnkLogFmt(GetLogSink(), kLnkLogError, text, result, MxResultMeaning(result).text), "nowhere else to log to");
  if (reset) m_nConnState = OpcUaConn::Reset;
}

void COpcUaClient::OnReadListConfirm(uint32_t i, uint32_t result, uint32_t length, const uint8_t* data) {
  if (i >= m_nReadLists) return;
  ReadList& l = m_pReadLists[i];
  UpdateLatency(l.sendTime, 2);
  if (result == 0) {
    const uint32_t k = l.count;
    // The answer holds K 16-byte headers and then the values. PassValueToChild returns how far to
    // step. For example, K = 2 puts the first value at byte 32. Headers past the answer's length
    // stop the loop.
    const uint64_t heads = 16ull * k;
    uint64_t off = heads;
    for (uint32_t j = 0; j < k && 16ull * j + 16 <= length; ++j) {
      // A key with no child gives null, which is passed on as is.
      off += PassValueToChild(FindChild(l.keys[j]), data + 16ull * j, data, length, off);
    }
    ++m_counters[OpcUaCnt::ReadListOk];
  } else if (!m_bDisconnecting) {
    ++m_counters[OpcUaCnt::ReadListFailures];
    ConnectionError(result, "ReadList failed (errCode 0x%X) !%s");
  }
  // Pending is cleared on every outcome, so the list can be sent again.
  l.flags &= ~kListReadPending;
  if (AllReadTimersExpired()) STATUS_SET(2u, false);
}

void COpcUaClient::OnSubscriptionConfirm(uint32_t result, uint32_t length, const uint8_t* data) {
  // Without a configured subscription, the answer is ignored.
  if (m_pSub == nullptr || m_pSubRequest == nullptr) return;
  // The answer is the revised header followed by the subscription id.
  if (result == 0 && length < 20) result = LnkErr::DataInvalid.Number();
  if (result != 0) {
    if (!m_bDisconnecting) {
      Log(kLnkLogError, "Received subscription data is invalid (errCode 0x%X), reset connection !%s", result,
          MxResultMeaning(result).text);
      m_nConnState = OpcUaConn::Reset;
    }
    return;
  }
  // The id is always taken from the last four bytes, however long the answer is.
  const uint32_t id = HopGetU32(data + length - 4);
  m_pSub->id = id;
  const uint8_t* req = m_pSubRequest;
  // Compares the five header fields that were sent with what the server returned.
  const bool same = HopGetU32(req) == HopGetU32(data) && HopGetU32(req + 4) == HopGetU32(data + 4) && HopGetU32(req + 8) == HopGetU32(data + 8) &&
                    req[12] == data[12] && req[13] == data[13];
  if (same) {
    Log(kLnkLogInfo, "Subscription created, Id: 0x%X.", id);
  } else {
    Log(kLnkLogDetail, "Subscription Details Returned for Id: 0x%X", id);
    Log(kLnkLogDetail, "changed the following internally:");
    if (HopGetU32(req + 4) != HopGetU32(data + 4))
      Log(kLnkLogDetail, "\t\t- LifetimeCount: %d -> %d", static_cast<int>(HopGetU32(req + 4)),
          static_cast<int>(HopGetU32(data + 4)));
    if (HopGetU32(req + 8) != HopGetU32(data + 8))
      Log(kLnkLogDetail, "\t\t- MaxKeepAliveCount: %d -> %d", static_cast<int>(HopGetU32(req + 8)),
          static_cast<int>(HopGetU32(data + 8)));
    if (req[12] != data[12]) Log(kLnkLogDetail, "\t\t- MaxNotificationPerPublish: %d -> %d", req[12], data[12]);
    if (req[13] != data[13]) Log(kLnkLogDetail, "\t\t- Priority: %d -> %d", req[13], data[13]);
    if (HopGetU32(req) != HopGetU32(data))
      Log(kLnkLogDetail, "\t\t- PublishIntervall: %d -> %d", static_cast<int>(HopGetU32(req)),
          static_cast<int>(HopGetU32(data)));
    // Adopts the server's 16 revised header bytes, so GetSubscriptionHeader reports them from now
    // on.
    std::memcpy(m_pSubRequest, data, 16);
  }
  // Runs after every successful answer, whether or not the header changed.
  RestartSupervision();
}
