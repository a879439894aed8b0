// Indications of the outside client service and requests through the routing port: subscription data, area reads and writes.
#include "client/opcua_client_internal.h"

using namespace opcua_client_detail;

// ---- indications ----------------------------------------------------------------------------

void COpcUaClient::LnkReadInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                              uint32_t length) {
  // Groups 0xF000 to 0xFFFF are handled by the watch-server base, before any check of the state.
  if (group >= 0xF000 && group <= 0xFFFF)
    return CLnkWatchServerModule::LnkReadInd(source, invokeId, group, offset, length);
  if (State() != kMxStateOp) {
    MxIgnore(LnkReadRes(source, invokeId, LnkErr::InvalidState.Number(), 0, nullptr), "the requester times out");
    return;
  }
  const uint32_t code = group & 0xFFFF;
  // A served group needs the top bit set and code 1 (counters) or code 2 (latency).
  if (!(group & 0x80000000u) || (code != 1 && code != 2)) {
    MxIgnore(LnkReadRes(source, invokeId, LnkErr::GroupNotServed.Number(), 0, nullptr), "the requester times out");
    return;
  }
  const void* block = code == 1 ? static_cast<const void*>(m_counters) : static_cast<const void*>(m_latency);
  const uint32_t size = code == 1 ? sizeof(m_counters) : sizeof(m_latency);
  // The requester must ask for at least the whole block. The offset is ignored, and exactly the
  // block size is returned even when length is larger.
  if (length < size) {
    MxIgnore(LnkReadRes(source, invokeId, LnkErr::SizeWrong.Number(), 0, nullptr), "the requester times out");
    return;
  }
  MxIgnore(LnkReadRes(source, invokeId, 0, size, block), "the requester times out");
}

void COpcUaClient::OnSubscriptionData(uint32_t length, const uint8_t* data) {
  if (length < 4) return;
  const uint32_t n = HopGetU32(data);
  // The layout is a u32 count n, then n 16-byte headers, then n u32 handles, then the values back
  // to back. For n = 2, heads is 44, so the values start at byte 44.
  const uint64_t heads = 4ull + 20ull * n;
  // The sum is 64-bit, so a large n cannot wrap. A packet too short for its heads is dropped
  // whole.
  if (heads > length) return;
  uint64_t off = heads;
  for (uint32_t j = 0; j < n; ++j) {
    const uint8_t* header = data + 4 + 16ull * j;
    const uint32_t handle = HopGetU32(data + 4 + 16ull * n + 4ull * j);
    void* v = nullptr;
    // A handle that is unknown gives a null child; its value is skipped by the length in its
    // header.
    auto* child = m_pHandles != nullptr && m_pHandles->Find(handle, &v) ? static_cast<IOpcUaClientItem*>(v) : nullptr;
    off += PassValueToChild(child, header, data, length, off);
    // Each value for a known child restarts subscription supervision, just like a keepalive does.
    if (child != nullptr) RestartSupervision();
  }
}

uint32_t COpcUaClient::PassValueToChild(IOpcUaClientItem* child, const uint8_t* header, const uint8_t* data,
                                        uint32_t length, uint64_t off) {
  // Header+4 holds the value length; header+0 is the status, which is passed to the child and
  // logged.
  const uint32_t vlen = HopGetU32(header + 4);
  if (child == nullptr) return vlen;
  // The child sees only the bytes that arrived for its slot.
  const uint64_t left = off < length ? length - off : 0;
  const uint32_t avail = static_cast<uint32_t>(vlen < left ? vlen : left);
  const uint8_t* value = off < length ? data + off : data + length;
  uint32_t needed = 0;
  const MxResult r = child->OnReadValue(header, value, avail, HopGetU32(header), 0, &needed);
  if (MxFailed(r)) {
    char name[128];
    ChildName(child, name, sizeof(name));
    Log(kLnkLogError, "ReadList failed on Node: \"%s\" (errCode 0x%08X) !%s", name, HopGetU32(header),
        MxResultMeaning(HopGetU32(header)).text);
  }
  // Advances by the larger of the declared length and what the child needed. For example, vlen 8
  // and needed 12 give 12.
  return vlen > needed ? vlen : needed;
}

void COpcUaClient::LnkWriteInd(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                               uint32_t length, const uint8_t* data) {
  if (group >= 0xF000 && group <= 0xFFFF)
    return CLnkWatchServerModule::LnkWriteInd(source, invokeId, group, offset, length, data);
  if (State() != kMxStateOp) {
    MxIgnore(LnkWriteRes(source, invokeId, LnkErr::InvalidState.Number()), "the requester times out");
    return;
  }
  const uint32_t code = group & 0xFFFF;
  LnkError answer = LnkErr::None;
  if (!(group & 0x80000000u)) {
    answer = LnkErr::GroupNotServed;
  } else {
    switch (code) {
      // Code 0 clears every counter.
      case 0: std::memset(m_counters, 0, sizeof(m_counters)); break;
      case 1: {
        // The log block holds the "%s" format and at most kWhole text bytes; a longer
        // text is cut with a marker rather than dropped by the log.
        constexpr uint32_t kWhole = kLnkLogDataEnd - kLnkLogHeadSize - sizeof("%s") - 1;
        constexpr char kCut[] = "...";
        char text[kWhole + 1];
        // The text ends at the first NUL or, if there is none, at length.
        const void* nul = length != 0 ? std::memchr(data, 0, length) : nullptr;
        const uint32_t textLength = nul != nullptr ? uint32_t(static_cast<const uint8_t*>(nul) - data) : length;
        const uint32_t n = textLength < kWhole ? textLength : kWhole;
        if (n != 0) std::memcpy(text, data, n);
        text[n] = '\0';
        // If cut, the last three kept characters become "..." and its NUL lands on text[kWhole].
        // For example, with kWhole 200, bytes 197 to 200 are written.
        if (textLength > kWhole) std::memcpy(text + kWhole - (sizeof(kCut) - 1), kCut, sizeof(kCut));
        Log(kLnkLogError, "%s", text);
        break;
      }
      case 3: OnSubscriptionData(length, data); break;
      case 4: {
        if (length < 4) {
          answer = LnkErr::SizeWrong;
          break;
        }
        const uint32_t id = HopGetU32(data);
        // For code 4 the offset carries the status code. Either branch ends in Reset.
        if (offset == kSvcSubscriptionInvalid)
          Log(kLnkLogError, "Subscription (Id: 0x%X) got invalid (errCode 0x%X), reset Connection!%s", id, offset,
              MxResultMeaning(offset).text);
        else
          Log(kLnkLogError, "Subscription (Id: 0x%X) status changed (0x%X), reset Connection!", id, offset);
        m_nConnState = OpcUaConn::Reset;
        break;
      }
      case 5:
        // The keepalive marks the subscription active, clears the misses and restarts supervision.
        if (m_pSub != nullptr) {
          m_pSub->flags |= 1;
          m_pSub->missed = 0;
          RestartSupervision();
        }
        break;
      case 6: {
        if (length < 8) {
          answer = LnkErr::SizeWrong;
          break;
        }
        // While this client's own connect or disconnect is in progress, the status report is
        // ignored.
        if (m_bConnectPending || m_bDisconnecting) break;
        const uint32_t status = HopGetU32(data), hr = HopGetU32(data + 4);
        switch (status) {
          case 0:
          case 3: Log(kLnkLogError, "Connection was closed, reset connection !"); break;
          case 2: Log(kLnkLogError, "Connection monitoring watchdog timeout, reset connection !"); break;
          case 4:
            m_bShutdownSeen = 1;
            Log(kLnkLogError, "Connection was closed, received Shutdown Event !");
            break;
          case 5: Log(kLnkLogError, "Connection was closed, unable to reuse session, reset connection !"); break;
          case 0xDEAD:
            Log(kLnkLogError, "Connection was closed (hr: 0x%08X), reset connection !%s", hr, MxResultMeaning(hr).text);
            break;
          default: break;
        }
        // Every status, including values not listed above, resets the connection.
        m_nConnState = OpcUaConn::Reset;
        break;
      }
      default: answer = LnkErr::GroupNotServed; break;
    }
  }
  // Exactly one answer is sent per request, with None unless a case set an error.
  MxIgnore(LnkWriteRes(source, invokeId, answer.Number()), "the requester times out");
}

uint8_t* COpcUaClient::ResolveAreaPointer(uint32_t group, uint32_t offset, uint32_t size, uint32_t* flags) {
  uint8_t* area = nullptr;
  uint32_t areaSize = 0;
  // Groups 0xF020 and 0xF021 map to the input area, and 0xF030 and 0xF031 to the output area; any
  // other group gives null.
  if (group == 0xF020 || group == 0xF021) {
    area = m_pInput;
    areaSize = m_nInputSize;
  } else if (group == 0xF030 || group == 0xF031) {
    area = m_pOutput;
    areaSize = m_nOutputSize;
  }
  // The end is checked in 64 bits. For example, offset 10 with size 8 in a 16-byte area gives
  // null.
  if (area == nullptr || uint64_t(offset) + size > areaSize) return nullptr;
  if (flags != nullptr) *flags |= kLnkAreaNoCache;
  return area + offset;
}
