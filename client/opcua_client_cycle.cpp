// Cycle of the client device: control and status words, connection state machine, read and subscription steps.
#include "client/opcua_client_internal.h"
#include "module/base/mx_result_text.h"

using namespace opcua_client_detail;

// ---- cycle ----------------------------------------------------------------------------------

MxResult COpcUaClient::CycleUpdate(void* taskContext) {
  // Outside OP the cycle returns an invalid-state result at once, without touching the control
  // word, the state machine or the children.
  if (State() != kMxStateOp) return MX_E_INVALID_STATE;
  ReportDueFaultCounts();
  // Bit 0 (mask 1) of the control word is the reset request, and mask 2 is the read request tested
  // below.
  const uint16_t ctl = ReadWord(m_pOutput, m_nOutputSize);
  // While the reset bit stays set, each cycle forces Reset again and clears the pending rebuild,
  // the browse table and the count of outstanding answers.
  if (m_pOutput != nullptr && (ctl & 1)) {
    m_nConnState = OpcUaConn::Reset;
    m_bRebuildAfterConnect = 0;
    if (m_pBrowseTable != nullptr) m_pBrowseTable->Reset();
    m_nOutstanding = 0;
  }
  if (m_pOutput != nullptr) {
    uint16_t s = ReadWord(m_pInput, m_nInputSize);
    // Control bits 3 and 4 are mirrored into status bits 2 and 3, and all other status bits are
    // kept. For example, ctl 0x0018 with status 0x0103 gives 0x010F.
    s = static_cast<uint16_t>((s & ~0x000Cu) | ((ctl >> 1) & 0x000Cu));
    WriteWord(m_pInput, m_nInputSize, s);
  }
  STATUS_SET(1u, m_bConnected != 0);
  // The latency written at the end covers the state step, the children and the queued requests.
  const uint64_t start = Now();
  StepState();
  const uint32_t st = m_nConnState;
  // Children run only in states where values flow: Polled, Subscribed, or OnRequest while the read
  // request bit (mask 2) is set.
  if (st == OpcUaConn::Polled || st == OpcUaConn::Subscribed || (st == OpcUaConn::OnRequest && (ctl & 2)))
    RunChildren(taskContext);
  // The high byte of the status word carries the low 8 bits of the state left by this cycle's
  // step, and the low byte keeps the bits set above. For example, state 7 with low byte 0x0C gives
  // 0x070C.
  WriteWord(m_pInput, m_nInputSize,
            static_cast<uint16_t>((ReadWord(m_pInput, m_nInputSize) & 0x00FF) | ((m_nConnState & 0xFF) << 8)));
  ProcessQueuedRequests();
  const uint64_t end = Now();
  // The elapsed Now() difference is divided by 1000 and stored in slot 1 of the latency block,
  // which LnkReadInd hands out for group code 2.
  m_latency[1] = static_cast<uint32_t>(static_cast<int64_t>(end - start) / 1000);
  return MX_OK;
}

// Also returns true when there are no read lists, because the loop never runs.
bool COpcUaClient::AllReadTimersExpired() {
  for (uint32_t i = 0; i < m_nReadLists; ++i)
    if (!m_pReadLists[i].timer.IsExpired()) return false;
  return true;
}

void COpcUaClient::SendReadLists() {
  for (uint32_t i = 0; i < m_nReadLists; ++i) {
    ReadList& l = m_pReadLists[i];
    // A list is skipped while its last read is unanswered or its interval is still running, so
    // each list has at most one read in flight.
    if ((l.flags & kListReadPending) || !l.timer.IsExpired()) continue;
    HopPutU32(l.rlBody, m_nSessionHandle);
    l.flags |= kListReadPending;
    // The interval is restarted before the send, so the next read of this list is due one interval
    // after this one.
    l.timer.Start(m_nReadInterval);
    l.sendTime = Now();
    // The invoke id is the ReadList base plus the list index, which keeps the lists' confirmations
    // apart. If the send fails, the flag is cleared and the timer is set to 0, so the next cycle
    // tries again.
    if (MxFailed(SendServiceRequest(OpcUaInvoke::ReadList + i, OpcUaSvc::ReadList, l.rlReadLength, l.rlBodyLength,
                                    l.rlBody))) {
      l.flags &= ~kListReadPending;
      l.timer.Start(0);
    }
  }
}

void COpcUaClient::RestartSupervision() {
  if (m_pSub == nullptr || m_pSubRequest == nullptr) return;
  // The supervision time is the product of the header's first two u32 values, computed in 64 bits
  // and then clamped. For example, 500 and 3 give 1500.
  m_pSub->timer.Start(ClampMs(static_cast<uint64_t>(HopGetU32(m_pSubRequest)) * HopGetU32(m_pSubRequest + 4)));
}

void COpcUaClient::StepSubscription() {
  if (m_pSub == nullptr || m_pSubRequest == nullptr) return;
  const uint32_t maxKeepAlive = HopGetU32(m_pSubRequest + 8);
  // The connection is reset only when the miss count reaches the header's third u32 exactly. The
  // count is cleared in Idle and by the keepalive indication (group code 5).
  if (m_pSub->missed == maxKeepAlive) {
    Log(kLnkLogError, "Subscription Keepalives reached maximum, reset Connection!");
    m_nConnState = OpcUaConn::Reset;
    return;
  }
  // Flag bit 0 marks a requested or running subscription. Each time supervision runs out, one miss
  // is counted and the timer restarts.
  if ((m_pSub->flags & 1) && m_pSub->timer.IsExpired()) {
    ++m_pSub->missed;
    // The low 4 bits of the miss count go to status bits 4 to 7, so a miss count of 3 shows as
    // 0x0030 and counts above 15 wrap.
    WriteWord(m_pInput, m_nInputSize,
              static_cast<uint16_t>((ReadWord(m_pInput, m_nInputSize) & ~0x00F0u) | ((m_pSub->missed & 0xF) << 4)));
    RestartSupervision();
  }
  // A subscription is requested only when none is flagged, no id is held and at least one read
  // list exists. Only list 0 supplies the items.
  if (!(m_pSub->flags & 1) && m_pSub->id == 0 && m_nReadLists != 0) {
    ReadList& l = m_pReadLists[0];
    // The lists may have been rebuilt since the header came: size the request anew.
    const uint32_t body = m_bSubWithoutItems ? 0 : l.rlBodyLength;
    // The request is the 16-byte header plus list 0's read body, so a 40-byte body needs 56 bytes.
    // If the allocation fails, the old buffer stays and the next cycle tries again.
    if (m_nSubRequestLength != 16 + body) {
      uint8_t* b = AllocZeroed<uint8_t>(16ull + body);
      if (b == nullptr) return;
      std::memcpy(b, m_pSubRequest, 16);
      ModuleMemFree(m_pSubRequest);
      m_pSubRequest = b;
      m_nSubRequestLength = 16 + body;
    }
    if (body != 0) {
      std::memcpy(m_pSubRequest + 16, l.rlBody, body);
      // As in SendReadLists, the current session handle overwrites the first u32 of the copied
      // body.
      HopPutU32(m_pSubRequest + 16, m_nSessionHandle);
    }
    // The flag is set before the send so that supervision starts. A failed send clears it, and
    // because the id is still 0 the request is sent again next cycle.
    m_pSub->flags |= 1;
    RestartSupervision();
    l.sendTime = Now();
    if (MxFailed(SendServiceRequest(OpcUaInvoke::Subscription, OpcUaSvc::Subscription, l.rlReadLength,
                                    m_nSubRequestLength, m_pSubRequest)))
      m_pSub->flags &= ~1u;
  }
}

void COpcUaClient::RemapNamespaces() {
  // A position beyond the namespace table gives kUnresolved.
  auto indexOf = [this](uint32_t position) -> uint32_t {
    if (position < m_nNamespaces) return m_pNamespaces[position].serverIndex;
    return kUnresolved;
  };
  if (m_pChildren != nullptr) {
    uint32_t key;
    void* v;
    for (bool ok = m_pChildren->First(&key, &v); ok; ok = m_pChildren->Next(&key, &v)) {
      auto* c = static_cast<IOpcUaClientItem*>(v);
      uint32_t p1 = kUnresolved, p2 = kUnresolved;
      c->GetNamespacePosition(&p1, &p2);
      const uint32_t i1 = indexOf(p1);
      // Only a second position that is present is looked up; an absent one stays kUnresolved.
      const uint32_t i2 = p2 == kUnresolved ? kUnresolved : indexOf(p2);
      MxIgnore(c->SetNamespaceIndex(static_cast<uint16_t>(i1), static_cast<uint16_t>(i2)),
               "the child handles its own failure");
    }
  }
  for (uint32_t i = 0; i < m_nReadLists; ++i) {
    ReadList& l = m_pReadLists[i];
    for (uint32_t j = 0; j < l.count; ++j) {
      // Item j's namespace u16 is taken at byte 10 + 12*j of the GetNodeHandles body, so item 2
      // sits at byte 34. An unresolved position is left as it is.
      uint8_t* ns = l.ghBody + 10 + 12ull * j;
      const uint32_t idx = indexOf(HopGetU16(ns));
      if (idx != kUnresolved) HopPutU16(ns, static_cast<uint16_t>(idx));
    }
  }
  m_bNsIndexDiffers = 0;
}

void COpcUaClient::StepState() {
  const uint16_t ctl = ReadWord(m_pOutput, m_nOutputSize);
  switch (m_nConnState) {
    case OpcUaConn::Idle:
      // Timer 0 makes the first connect attempt due at once.
      m_bConnected = m_bConnectPending = m_bDisconnecting = 0;
      m_bConnectFailArmed = 1;
      m_connectTimer.Start(0);
      m_bNsRequestPending = 0;
      // A new connection starts without answers owed from the old one.
      m_nOutstanding = 0;
      if (m_nUpdateMode == 1) STATUS_SET(2u, false);
      if (m_nUpdateMode == 2 && m_pSub != nullptr) {
        m_pSub->flags &= ~1u;
        m_pSub->id = 0;
        m_pSub->missed = 0;
        STATUS_SET(0xF0u, false);
      }
      // Clears the low three flag bits of every list before a new session starts.
      for (uint32_t i = 0; i < m_nReadLists; ++i) m_pReadLists[i].flags &= ~7u;
      ResetWriteLists();
      // Leaves Idle only once the reset bit is clear.
      if (!(ctl & 1)) m_nConnState = OpcUaConn::Connecting;
      break;
    case OpcUaConn::Connecting:
      if (!m_bConnected) {
        // Only one attempt runs at a time, and a new one starts only after the connect timer has
        // run out.
        if (!m_bConnectPending && m_connectTimer.IsExpired())
          MxIgnore(Connect(), "a failed attempt is tried again when the connect timer runs out");
        break;
      }
      // On connecting, the handle table is emptied and every method child is restarted.
      ClearHandleTable();
      m_nConnState = OpcUaConn::Namespaces;
      if (m_pChildren != nullptr) {
        uint32_t key;
        void* v;
        for (bool ok = m_pChildren->First(&key, &v); ok; ok = m_pChildren->Next(&key, &v)) {
          auto* c = static_cast<IOpcUaClientItem*>(v);
          if (c->GetItemType() == kOpcUaItemMethod) MxIgnore(c->Restart(), "the child handles its own failure");
        }
      }
      break;
    case OpcUaConn::Namespaces:
      // The step waits while a namespace request is unanswered. A failed GetNamespaces keeps the
      // state, so the next cycle retries.
      if (m_bNsRequestPending) break;
      if (MxFailed(GetNamespaces())) break;
      if (m_bNsIndexDiffers) RemapNamespaces();
      // A pending rebuild goes through Browsing, which waits until the browse table is empty.
      if (m_bRebuildAfterConnect) {
        m_nConnState = OpcUaConn::Browsing;
        MxIgnore(BrowseAllFolders(), "a folder whose browse cannot be sent stays unbrowsed");
      } else {
        m_nConnState = OpcUaConn::Handles;
      }
      break;
    case OpcUaConn::Handles: {
      // Both this loop and the check below stop as soon as the state changes during the sends.
      for (uint32_t i = 0; i < m_nReadLists && m_nConnState == OpcUaConn::Handles; ++i) {
        ReadList& l = m_pReadLists[i];
        if (l.flags & kListHandles) continue;
        if (l.flags & (kListHandlePending | kListHandleError)) continue;
        HopPutU32(l.ghBody, m_nSessionHandle);
        l.flags |= kListHandlePending;
        if (MxFailed(SendServiceRequest(OpcUaInvoke::GetNodeHandles + i, OpcUaSvc::GetNodeHandles, l.ghReadLength,
                                        l.ghBodyLength, l.ghBody)))
          l.flags &= ~kListHandlePending;
      }
      if (m_nConnState != OpcUaConn::Handles) break;
      bool all = true;
      // The machine stays in Handles until every list carries kListHandles; with no lists it moves
      // on at once.
      for (uint32_t i = 0; i < m_nReadLists; ++i)
        if (!(m_pReadLists[i].flags & kListHandles)) all = false;
      if (!all) break;
      // Start times are staggered as interval*i/count, computed in 64 bits. For example, interval
      // 100 with 4 lists gives 0, 25, 50 and 75.
      for (uint32_t i = 0; i < m_nReadLists; ++i)
        m_pReadLists[i].timer.Start(
            static_cast<uint32_t>(static_cast<uint64_t>(m_nReadInterval) * i / m_nReadLists));
      // UpdateMode 2 leads to Subscribed, 1 to OnRequest, and any other value to Polled.
      m_nConnState = m_nUpdateMode == 2 ? OpcUaConn::Subscribed
                     : m_nUpdateMode == 1 ? OpcUaConn::OnRequest
                                          : OpcUaConn::Polled;
      break;
    }
    case OpcUaConn::Polled:
      SendReadLists();
      break;
    case OpcUaConn::OnRequest:
      if (!(ctl & 2)) {
        // The request-active status (mask 2) drops only once every list's interval has run out.
        if (AllReadTimersExpired()) STATUS_SET(2u, false);
        break;
      }
      STATUS_SET(2u, true);
      SendReadLists();
      break;
    case OpcUaConn::Subscribed:
      StepSubscription();
      break;
    case OpcUaConn::Disconnecting:
      // Disconnect is called on every cycle in this state. Idle follows only when the client is
      // disconnected, the timer has run out and no disconnect is in progress.
      MxIgnore(Disconnect(false), "Disconnect counts a close it cannot send and gives the session up");
      if (!m_bConnected && m_connectTimer.IsExpired() && !m_bDisconnecting) m_nConnState = OpcUaConn::Idle;
      break;
    case OpcUaConn::Reset:
      // Without an output area there is no reset bit to wait for.
      if (!(ctl & 1)) {
        m_connectTimer.Start(0);
        m_nConnState = OpcUaConn::Disconnecting;
      }
      break;
    case OpcUaConn::Browsing:
      if (m_pBrowseTable == nullptr || m_pBrowseTable->Count() == 0) {
        // Mode -1 rebuilds with the current UpdateMode. A failure is logged, but the state still
        // moves on to Handles.
        const MxResult r = RebuildReadLists(-1);
        if (MxFailed(r)) Log(kLnkLogError, "Rebuilding the read lists failed: %s.", MxResultText(r).text);
        m_bRebuildAfterConnect = 0;
        m_nConnState = OpcUaConn::Handles;
      }
      break;
    default:
      // Any unknown state number falls back to Reset.
      m_nConnState = OpcUaConn::Reset;
      break;
  }
}

void COpcUaClient::RunChildren(void* taskContext) {
  bool failed = false;
  if (m_pChildren != nullptr) {
    const bool hasLists = m_nReadLists != 0;
    uint32_t key;
    void* v;
    for (bool ok = m_pChildren->First(&key, &v); ok; ok = m_pChildren->Next(&key, &v)) {
      // Stops at the first child that fails. hasLists tells each child whether any read list
      // exists.
      if (MxFailed(static_cast<IOpcUaClientItem*>(v)->CycleUpdate(taskContext, hasLists))) {
        failed = true;
        break;
      }
    }
  }
  // A write pass starts only when writes are queued, no pass is pending and the write interval has
  // run out.
  if (m_nQueuedWrites > 0 && !m_bWritePassPending && m_writeTimer.IsExpired()) {
    if (failed) {
      // After a child failure, the queued writes are discarded instead of being sent.
      ResetWriteLists();
    } else {
      // The pending flag is set before the send and cleared if the send fails, so the next cycle
      // retries. The interval restarts only after a successful send.
      m_bWritePassPending = 1;
      if (MxSucceeded(SendWriteLists()))
        m_writeTimer.Start(m_nWriteInterval);
      else
        m_bWritePassPending = 0;
    }
  }
}
