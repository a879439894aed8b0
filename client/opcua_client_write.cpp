// Writes of the client device: single writes, write lists and their confirmations.
#include "client/opcua_client_internal.h"

using namespace opcua_client_detail;

// Appends one value to the current write list; m_nCurrentWriteList counts from 1, so list n is
// m_pWriteLists[n - 1]. The dimension parameters are not used, since WriteNode queues only writes
// without dimensions.
MxResult COpcUaClient::QueueNodeWrite(uint32_t nodeHandle, uint32_t attributeId, const void* value, uint32_t length,
                                      const uint8_t*, uint32_t, uint32_t key) {
  // While a pass awaits its confirmations, the lists are not changed.
  if (m_bWritePassPending) return kErrBusy;
  if (m_nCurrentWriteList == 0 || m_pWriteLists == nullptr) {
    // Called from the children's cycles: the message goes out once, not every cycle.
    if (!m_bConfigFailLogged) Log(kLnkLogError, "Configuration Failed ! - Activate Configuration again");
    m_bConfigFailLogged = 1;
    return MX_E_NO_MEMORY;
  }
  // Cleared so the message can appear again after a later failure.
  m_bConfigFailLogged = 0;
  if (length != 0 && value == nullptr) return MX_E_POINTER;
  WriteList* w = &m_pWriteLists[m_nCurrentWriteList - 1];
  auto fits = [length](const WriteList* l) {
    // The sum is taken in 64 bits, so it cannot wrap. Example: bytesUsed 1000, dataSize 1024 and
    // length 30 give 1030, which does not fit.
    return l->itemCount < l->maxItems && static_cast<uint64_t>(l->bytesUsed) + length <= l->dataSize;
  };
  // A full list (by items, or by data for this value) hands over to the next one.
  if (!fits(w) && m_nCurrentWriteList < m_nWriteLists) {
    ++m_nCurrentWriteList;
    w = &m_pWriteLists[m_nCurrentWriteList - 1];
  }
  if (!fits(w)) return MX_E_DATA_INVALID;
  // Counts the items in all lists; ResetWriteLists sets it back to 0.
  ++m_nQueuedWrites;
  const uint32_t j = w->itemCount;
  w->handles[j] = nodeHandle;
  w->lengths[j] = length;
  w->keys[j] = key;
  // The 64-bit word holds the attribute id in its low half; SendWriteLists sends it as two u32
  // words.
  w->itemWords[j] = attributeId;
  if (length != 0) std::memcpy(w->data + w->bytesUsed, value, length);
  w->bytesUsed += length;
  ++w->itemCount;
  return MX_OK;
}

MxResult COpcUaClient::WriteNode(uint32_t nodeHandle, uint32_t attributeId, const void* value, uint32_t length,
                                 const uint8_t* dimensions, uint32_t dimensionCount, uint32_t key) {
  // Writes with dimensions, and all writes when immediate writing is on, go out at once as a
  // single request.
  if (dimensionCount == 0 && !m_bWriteImmediately)
    return QueueNodeWrite(nodeHandle, attributeId, value, length, dimensions, dimensionCount, key);
  if ((length != 0 && value == nullptr) || (dimensionCount != 0 && dimensions == nullptr)) return MX_E_POINTER;
  // A 20-byte head (session, node, attribute, length, dimension count), 8 bytes per dimension,
  // then the value. Example: 2 dimensions and 4 value bytes give 40. Computed in 64 bits so that
  // the 24-bit limit check is exact.
  const uint64_t total = 20ull + 8ull * dimensionCount + length;
  if (total > 0xFFFFFF) return MX_E_INVALID_PARAM;
  uint8_t* body = AllocCmdData(static_cast<uint32_t>(total));
  if (body == nullptr) {
    ++m_counters[OpcUaCnt::ChildWriteFailures];
    return MX_E_NO_MEMORY;
  }
  HopPutU32(body, m_nSessionHandle);
  HopPutU32(body + 4, nodeHandle);
  HopPutU32(body + 8, attributeId);
  HopPutU32(body + 12, length);
  HopPutU32(body + 16, dimensionCount);
  if (dimensionCount != 0) std::memcpy(body + 20, dimensions, 8ull * dimensionCount);
  if (length != 0) std::memcpy(body + 20 + 8ull * dimensionCount, value, length);
  MxResult r = SendServiceRequest(key, OpcUaSvc::WriteNode, 0, static_cast<uint32_t>(total), body);
  FreeCmdData(body);
  if (MxFailed(r)) {
    ++m_counters[OpcUaCnt::ChildWriteFailures];
    // The specific send error is counted but not returned.
    return kErrGeneral;
  }
  return r;
}

// Sends each used list as its own request. Layout: u32 session, u16 0, u16 item count, then per
// item a 16-byte head (handle, length, two attribute words) and its value, then a u32 0. Example:
// 3 items with 10 value bytes give 12 + 48 + 10 = 70.
MxResult COpcUaClient::SendWriteLists() {
  MxResult r = MX_OK;
  // Every used list is pending before the first goes out, so that an early
  // confirmation does not end the pass while lists are still to be sent.
  for (uint32_t i = 0; i < m_nCurrentWriteList && i < m_nWriteLists; ++i)
    if (m_pWriteLists[i].itemCount != 0) {
      m_pWriteLists[i].pending = 1;
      m_pWriteLists[i].sendTime = Now();
    }
  for (uint32_t i = 0; i < m_nCurrentWriteList && i < m_nWriteLists; ++i) {
    WriteList& w = m_pWriteLists[i];
    if (w.itemCount == 0) continue;
    const uint64_t total = 12ull + 16ull * w.itemCount + w.bytesUsed;
    uint8_t* body = total <= 0xFFFFFF ? AllocCmdData(static_cast<uint32_t>(total)) : nullptr;
    if (body == nullptr) {
      ++m_counters[OpcUaCnt::WriteListFailures];
      // On any failure all lists are reset and the remaining lists are not sent.
      ResetWriteLists();
      return MX_E_NO_MEMORY;
    }
    HopPutU32(body, m_nSessionHandle);
    HopPutU16(body + 4, 0);
    HopPutU16(body + 6, static_cast<uint16_t>(w.itemCount));
    uint64_t off = 8, data = 0;
    for (uint32_t j = 0; j < w.itemCount; ++j) {
      HopPutU32(body + off, w.handles[j]);
      HopPutU32(body + off + 4, w.lengths[j]);
      HopPutU32(body + off + 8, static_cast<uint32_t>(w.itemWords[j]));
      HopPutU32(body + off + 12, static_cast<uint32_t>(w.itemWords[j] >> 32));
      off += 16;
      if (w.lengths[j] != 0) std::memcpy(body + off, w.data + data, w.lengths[j]);
      off += w.lengths[j];
      data += w.lengths[j];
    }
    HopPutU32(body + off, 0);
    // The invoke id carries the list index, which OnWriteListConfirm receives as i; 8 per item
    // matches the 64-bit status per item that it reads.
    r = SendServiceRequest(OpcUaInvoke::WriteList + i, OpcUaSvc::WriteList, 8 * w.itemCount,
                           static_cast<uint32_t>(total), body);
    FreeCmdData(body);
    if (MxFailed(r)) {
      ++m_counters[OpcUaCnt::WriteListFailures];
      ResetWriteLists();
      return kErrGeneral;
    }
  }
  return r;
}

// Each queued item's child gets a reset status before its slot is cleared, so no child waits for a
// confirmation that will not come.
void COpcUaClient::ResetWriteLists() {
  for (uint32_t i = 0; i < m_nWriteLists; ++i) {
    WriteList& w = m_pWriteLists[i];
    for (uint32_t j = 0; j < w.itemCount; ++j) {
      if (IOpcUaClientItem* child = FindChild(w.keys[j]))
        MxIgnore(child->OnWriteStatus(kOpcUaWriteStatusReset), "the child handles its own failure");
    }
    w.itemCount = 0;
    w.bytesUsed = 0;
    w.pending = 0;
    std::memset(w.handles, 0, sizeof(uint32_t) * static_cast<size_t>(w.maxItems));
    std::memset(w.lengths, 0, sizeof(uint32_t) * static_cast<size_t>(w.maxItems));
    std::memset(w.itemWords, 0, sizeof(uint64_t) * static_cast<size_t>(w.maxItems));
    std::memset(w.keys, 0, sizeof(uint32_t) * static_cast<size_t>(w.maxItems));
    if (w.dataSize != 0) std::memset(w.data, 0, w.dataSize);
  }
  m_nQueuedWrites = 0;
  // Filling starts again at the first list.
  if (m_nWriteLists != 0) m_nCurrentWriteList = 1;
}

void COpcUaClient::OnWriteListConfirm(uint32_t i, uint32_t result, uint32_t length, const uint8_t* data) {
  if (i >= m_nWriteLists) return;
  WriteList& w = m_pWriteLists[i];
  UpdateLatency(w.sendTime, 5);
  if (result == 0) {
    for (uint32_t j = 0; j < w.itemCount; ++j) {
      IOpcUaClientItem* child = FindChild(w.keys[j]);
      if (child == nullptr) continue;
      // Items without a status in a short answer are released as discarded.
      const bool have = 8ull * j + 8 <= length;
      // Example: a 16-byte answer for 3 items gives items 0 and 1 their statuses, and item 2 gets
      // the reset status.
      const uint64_t status = have ? HopGetU64(data + 8ull * j) : kOpcUaWriteStatusReset;
      if (MxFailed(child->OnWriteStatus(status))) {
        char name[128];
        ChildName(child, name, sizeof(name));
        const uint32_t lo = static_cast<uint32_t>(status), hi = static_cast<uint32_t>(status >> 32);
        // The high word is shown only when it is non-zero.
        if (hi != 0)
          Log(kLnkLogError, "WriteList failed on Node: \"%s\" (errCode 0x%08X | 0x%08X) !%s", name, lo, hi,
              MxResultMeaning(lo).text);
        else
          Log(kLnkLogError, "WriteList failed on Node: \"%s\" (errCode 0x%08X) !%s", name, lo,
              MxResultMeaning(lo).text);
        ++m_counters[OpcUaCnt::WriteListFailures];
      }
    }
    ++m_counters[OpcUaCnt::WriteListOk];
  } else if (!m_bDisconnecting) {
    ++m_counters[OpcUaCnt::WriteListFailures];
    ConnectionError(result, "WriteList failed (errCode 0x%X) !%s");
  }
  w.pending = 0;
  bool anyPending = false;
  for (uint32_t j = 0; j < m_nWriteLists; ++j)
    if (m_pWriteLists[j].pending) anyPending = true;
  // The pass ends only when no list is pending any more; the lists are then emptied for the next
  // pass.
  if (!anyPending) {
    m_bWritePassPending = 0;
    ResetWriteLists();
  }
}
