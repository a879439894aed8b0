// Read and write lists of the client device: built from the nodes' requests, freed.
#include "client/opcua_client_internal.h"

using namespace opcua_client_detail;

// ---- lists ----------------------------------------------------------------------------------

void COpcUaClient::FreeReadListArray(ReadList* lists, uint32_t count) {
  // Frees the three buffers of each of the first count lists and then the array itself.
  // RebuildReadLists passes only the lists it reached, so lists past count are not touched.
  if (lists == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) {
    ModuleMemFree(lists[i].ghBody);
    ModuleMemFree(lists[i].rlBody);
    ModuleMemFree(lists[i].keys);
  }
  ModuleMemFree(lists);
}

// Clearing the pointer and the count after the free leaves the device with no read lists, so a
// later rebuild or free starts from nothing.
void COpcUaClient::FreeReadLists() {
  FreeReadListArray(m_pReadLists, m_nReadLists);
  m_pReadLists = nullptr;
  m_nReadLists = 0;
}

// Besides the buffers, this resets the current write-list index and the queued-write count, so no
// write bookkeeping still refers to freed lists.
void COpcUaClient::FreeWriteLists() {
  for (uint32_t i = 0; i < m_nWriteLists; ++i) {
    WriteList& w = m_pWriteLists[i];
    ModuleMemFree(w.handles);
    ModuleMemFree(w.lengths);
    ModuleMemFree(w.itemWords);
    ModuleMemFree(w.keys);
    ModuleMemFree(w.data);
  }
  ModuleMemFree(m_pWriteLists);
  m_pWriteLists = nullptr;
  m_nWriteLists = 0;
  m_nCurrentWriteList = 0;
  m_nQueuedWrites = 0;
}

void COpcUaClient::FreeSubscription() {
  ModuleMemFree(m_pSub);
  ModuleMemFree(m_pSubRequest);
  m_pSub = nullptr;
  m_pSubRequest = nullptr;
  m_nSubRequestLength = 0;
  m_bSubWithoutItems = 0;
}

void COpcUaClient::FreeLists() {
  FreeWriteLists();
  FreeSubscription();
  FreeReadLists();
}

void COpcUaClient::FreeNamespaces() {
  FreeNamespaceTable(m_pNamespaces, m_nNamespaces);
  m_pNamespaces = nullptr;
  m_nNamespaces = 0;
}

// Only a successful rebuild moves the connection state to Disconnecting. On failure the previous
// read lists and state stay as they were.
MxResult COpcUaClient::RecalculateRequests(int32_t mode) {
  MxResult r = RebuildReadLists(mode);
  if (MxSucceeded(r)) m_nConnState = OpcUaConn::Disconnecting;
  return r;
}

MxResult COpcUaClient::RebuildReadLists(int32_t mode) {
  // A negative mode takes the configured update mode. Mode 2 adds 24 bytes of monitoring settings
  // per node to each list's second body.
  const uint32_t m = mode < 0 ? m_nUpdateMode : static_cast<uint32_t>(mode);
  if (m_pChildren == nullptr) return MX_E_INVALID_STATE;
  // Children that take part, in table order.
  uint32_t total = m_pChildren->Count();
  uint32_t* keys = AllocZeroed<uint32_t>(total);
  auto** items = AllocZeroed<IOpcUaClientItem*>(total);
  ReadList* lists = nullptr;
  uint32_t count = 0, n = 0, built = 0;
  MxResult r = MX_OK;
  if (keys == nullptr || items == nullptr) {
    r = MX_E_NO_MEMORY;
  } else {
    uint32_t key;
    void* v;
    for (bool ok = m_pChildren->First(&key, &v); ok && n < total; ok = m_pChildren->Next(&key, &v)) {
      auto* child = static_cast<IOpcUaClientItem*>(v);
      const uint32_t type = child->GetItemType();
      // Methods and folders take no part, so n can end below total. keys and items are sized for
      // the case where every child takes part.
      if (type == kOpcUaItemMethod || type == kOpcUaItemFolder) continue;
      keys[n] = key;
      items[n] = child;
      ++n;
    }
  }
  // With no taking part child, count stays 0 and the success path below replaces the read lists
  // with none.
  if (MxSucceeded(r) && n != 0) {
    const uint32_t per = m_nNodesPerRequest;
    if (per == 0) {
      r = MX_E_INVALID_PARAM;
    } else {
      // Rounds up: 10 nodes at 4 per request give 3 lists holding 4, 4 and 2 nodes, the last list
      // taking the remainder.
      count = static_cast<uint32_t>((static_cast<uint64_t>(n) + per - 1) / per);
      if (count > kMaxLists) r = MX_E_INVALID_PARAM;
    }
    if (MxSucceeded(r)) {
      lists = AllocZeroed<ReadList>(count);
      if (lists == nullptr) r = MX_E_NO_MEMORY;
    }
    for (uint32_t li = 0; MxSucceeded(r) && li < count; ++li) {
      ReadList& l = lists[li];
      l.timer.Start(0);
      const uint32_t first = li * per;
      const uint32_t k = li + 1 < count ? per : n - first;
      // A first pass finds the longest identifier in the list, because every identifier slot of
      // the first body is sized for it.
      uint32_t maxId = 0;
      for (uint32_t j = 0; j < k; ++j) {
        const uint8_t* block = nullptr;
        uint32_t len = 0;
        MxIgnore(items[first + j]->GetNodeId(&block, &len), "outputs preset: no node id");
        const uint32_t bl = NodeIdBlockLength(block, len);
        if (bl != 0 && bl - kNodeIdBlockHead > maxId) maxId = bl - kNodeIdBlockHead;
      }
      // The first body is a 10-byte head, then a 12-byte node-id head per node, then one slot of
      // maxId+1 bytes per identifier. 4 nodes with a longest identifier of 20 bytes give 10 + 33 *
      // 4 = 142.
      const uint64_t ghLen = 10ull + (static_cast<uint64_t>(maxId) + 13) * k;
      // The second body is an 8-byte head and k words left zero here. Then come k value sizes, in
      // mode 2 k 24-byte monitoring blocks, and k 8-byte attribute entries. 4 nodes in mode 2 give
      // 8 + 64 + 96 = 168.
      const uint64_t rlLen = 8ull + 16ull * k + (m == 2 ? 24ull * k : 0);
      if (ghLen > 0x7FFFFFFF || rlLen > 0x7FFFFFFF) {
        r = MX_E_NO_MEMORY;
        break;
      }
      l.count = k;
      l.ghBodyLength = static_cast<uint32_t>(ghLen);
      l.rlBodyLength = static_cast<uint32_t>(rlLen);
      l.ghReadLength = 8 * k;
      l.ghBody = AllocZeroed<uint8_t>(ghLen);
      l.rlBody = AllocZeroed<uint8_t>(rlLen);
      l.keys = AllocZeroed<uint32_t>(k);
      // Counted before the null check, so a list whose allocations only partly succeeded is freed
      // too.
      built = li + 1;
      if (l.ghBody == nullptr || l.rlBody == nullptr || l.keys == nullptr) {
        r = MX_E_NO_MEMORY;
        break;
      }
      HopPutU16(l.ghBody + 4, static_cast<uint16_t>(k));
      HopPutU32(l.ghBody + 6, maxId);
      HopPutU16(l.rlBody + 6, static_cast<uint16_t>(k));
      uint64_t readLen = 0;
      const uint64_t slots = 10ull + 12ull * k;
      const uint64_t attrs = 8ull + 8ull * k + (m == 2 ? 24ull * k : 0);
      for (uint32_t j = 0; j < k; ++j) {
        IOpcUaClientItem* c = items[first + j];
        const uint8_t* block = nullptr;
        uint32_t len = 0;
        MxIgnore(c->GetNodeId(&block, &len), "outputs preset: no node id");
        const uint32_t bl = NodeIdBlockLength(block, len);
        // A node without a valid block leaves its slots zero. Each identifier is followed by at
        // least one zero byte, since its slot is one byte longer than the longest identifier.
        if (bl != 0) {
          std::memcpy(l.ghBody + 10 + 12ull * j, block, kNodeIdBlockHead);
          std::memcpy(l.ghBody + slots + static_cast<uint64_t>(maxId + 1) * j, block + kNodeIdBlockHead,
                      bl - kNodeIdBlockHead);
        }
        const uint32_t size = c->GetValueSize();
        HopPutU32(l.rlBody + 8 + 4ull * k + 4ull * j, size);
        if (m == 2) {
          IMxObject* obj = nullptr;
          if (MxSucceeded(c->QueryInterface(MxIids::Object, reinterpret_cast<void**>(&obj))) && obj != nullptr) {
            uint32_t plen = 24;
            void* p = l.rlBody + 8 + 8ull * k + 24ull * j;
            MxIgnore(obj->GetObjPara(OpcUaClientPid::Monitoring, &plen, &p, 0),
                     "a node without its own settings keeps the defaults, checked below");
            // When the object hands back another pointer with 24 bytes, those bytes are copied.
            // When p still points at the slot, whatever the object wrote there in place stays, or
            // the zeroes do.
            if (p != l.rlBody + 8 + 8ull * k + 24ull * j && plen == 24)
              std::memcpy(l.rlBody + 8 + 8ull * k + 24ull * j, p, 24);
            obj->Release();
          }
        }
        // 13 is the OPC UA Value attribute id, written into the first word of each node's
        // attribute entry.
        HopPutU32(l.rlBody + attrs + 8ull * j, 13);
        // The expected answer holds each value plus its 16-byte item header: values of 4 and 8
        // bytes give 44.
        readLen += static_cast<uint64_t>(size) + 16;
        l.keys[j] = keys[first + j];
      }
      // A sum beyond 32 bits fails the whole rebuild, not just this list.
      if (readLen > 0xFFFFFFFFull) {
        r = MX_E_DATA_INVALID;
        break;
      }
      l.rlReadLength = static_cast<uint32_t>(readLen);
    }
  }
  ModuleMemFree(keys);
  ModuleMemFree(items);
  // On failure the half-built lists are freed and the current ones kept. On success the old lists
  // are freed only after the new ones are complete.
  if (MxFailed(r)) {
    FreeReadListArray(lists, built);
    Log(kLnkLogError, "Recalculate Requests FAILED ! (errCode 0x%X)%s", r.Word(),
        MxResultMeaning(r).text);
    return r;
  }
  FreeReadLists();
  m_pReadLists = lists;
  m_nReadLists = count;
  return MX_OK;
}
