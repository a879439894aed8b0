// Browsing of folders on behalf of the client device's children.
#include "client/opcua_client_internal.h"
#include "module/base/mx_result_text.h"

using namespace opcua_client_detail;

// ---- browsing -------------------------------------------------------------------------------

uint32_t COpcUaClient::NextBrowseInvokeId() {
  // The search starts at the stored candidate and steps up, wrapping at BrowseLast. Its 4096 tries
  // cover the whole range once. For example, if 24575 is free it is returned and the next
  // candidate becomes 20480.
  uint32_t id = m_nNextBrowseInvokeId;
  for (uint32_t tries = 0; tries < OpcUaInvoke::RangeEnd - OpcUaInvoke::BrowseFirst; ++tries) {
    // Only ids that the confirmation routing sends back to the browse handler.
    if (id < OpcUaInvoke::BrowseFirst || id > OpcUaInvoke::BrowseLast) id = OpcUaInvoke::BrowseFirst;
    // Without a browse table, the first candidate is taken as free.
    if (m_pBrowseTable == nullptr || !m_pBrowseTable->Contains(id)) {
      m_nNextBrowseInvokeId = id + 1 > OpcUaInvoke::BrowseLast ? OpcUaInvoke::BrowseFirst : id + 1;
      return id;
    }
    ++id;
  }
  // Every browse id is in use. RequestBrowse reports this as no free handle.
  return 0;
}

MxResult COpcUaClient::SendBrowse(uint32_t invokeId, const uint8_t* block, uint32_t blockLength) {
  // The body's first word is the session handle, which exists only while connected.
  if (!m_bConnected) return MX_E_INVALID_STATE;
  // A return of 0 means the block is not a valid node id. Otherwise l is the part after the
  // kNodeIdBlockHead head.
  const uint32_t n = NodeIdBlockLength(block, blockLength);
  if (n == 0) return MX_E_INVALID_PARAM;
  const uint32_t l = n - kNodeIdBlockHead;
  // The body is 52 fixed bytes, then the l bytes of the node id's tail, then one trailing word.
  // For example, l = 10 gives 66 bytes, with the last word at offset 62.
  uint8_t* body = AllocCmdData(56 + l);
  if (body == nullptr) return MX_E_NO_MEMORY;
  HopPutU32(body, m_nSessionHandle);
  HopPutU32(body + 4, 100);
  HopPutU32(body + 8, 0);
  HopPutU32(body + 12, 1);
  HopPutU32(body + 16, 0);
  HopPutU32(body + 20, 255);
  HopPutU32(body + 24, 63);
  std::memcpy(body + 28, block, 8);
  HopPutU32(body + 36, l);
  HopPutU32(body + 40, 0);
  HopPutU32(body + 44, 2);
  HopPutU32(body + 48, 4);
  std::memcpy(body + 52, block + kNodeIdBlockHead, l);
  HopPutU32(body + 52 + l, 47);
  // The body is freed whether the send succeeds or not.
  MxResult r = SendServiceRequest(invokeId, OpcUaSvc::BrowseNode, kBrowseReadLength, 56 + l, body);
  FreeCmdData(body);
  return r;
}

// A folder whose browse does not go out stays unbrowsed until the next connection; its
// line says which folder and why.
MxResult COpcUaClient::RequestBrowse(IOpcUaClientItem* child) {
  if (child == nullptr || m_pBrowseTable == nullptr) return MX_E_INVALID_PARAM;
  const uint32_t id = NextBrowseInvokeId();
  MxResult r = MX_OK;
  const char* why = "no browse request handle is free";
  // The id goes into the table before the send, so that the answer can find this child. A failed
  // insert is reported the same way as having no free id.
  if (id == 0 || !m_pBrowseTable->Insert(id, child)) {
    r = kErrNoHandles;
  } else {
    uint8_t block[512];
    const uint32_t n = child->CopyNodeId(block, sizeof(block));
    why = "its node id is missing or longer than 512 bytes";
    // A return of 0 means no node id. A return larger than the buffer means the id did not fit.
    r = n != 0 && n <= sizeof(block) ? MX_OK : MX_E_INVALID_PARAM;
    if (MxSucceeded(r)) {
      why = "the request could not be sent to the client service";
      r = SendBrowse(id, block, n);
    }
    // Any failure after the insert frees the id again, so a later browse can reuse it.
    if (MxFailed(r)) m_pBrowseTable->Remove(id);
  }
  if (MxSucceeded(r)) return MX_OK;
  char name[128];
  ChildName(child, name, sizeof(name));
  Log(kLnkLogError, "Browsing Node \"%s\" not sent, %s: %s !", name, why, MxResultText(r).text);
  // The caller gets kErrAborted. The underlying code appears only in the log line.
  return kErrAborted;
}

MxResult COpcUaClient::BrowseAllFolders() {
  uint32_t pos = 0;
  const char* name = nullptr;
  IOpcUaClientItem* item = nullptr;
  MxResult r = MX_OK;
  // Every folder is tried. r keeps the last failure, and later folders are still sent.
  while (MxSucceeded(m_names.Next(&pos, &name, &item))) {
    if (item != nullptr && item->GetItemType() == kOpcUaItemFolder) {
      MxResult b = RequestBrowse(item);
      if (MxFailed(b)) r = b;
    }
  }
  return r;
}

void COpcUaClient::OnBrowseConfirm(uint32_t invokeId, uint32_t result, uint32_t length, const uint8_t* data) {
  void* v = nullptr;
  // The entry is removed at once, so the id is free again whatever the answer holds.
  const bool known = m_pBrowseTable != nullptr && m_pBrowseTable->Remove(invokeId, &v);
  auto* requester = static_cast<IOpcUaClientItem*>(v);
  if (!known || requester == nullptr)
    Log(kLnkLogError, "Process Browsing Response FAILED! Unknown invokeId 0x%X in BrowseRequestTable", invokeId);
  if (result != 0) {
    if (requester == nullptr) {
      Log(kLnkLogError, "Browsing Node(s) FAILED ! (errCode 0x%X)%s", result, MxResultMeaning(result).text);
    } else {
      char name[128];
      ChildName(requester, name, sizeof(name));
      Log(kLnkLogError, "Browsing Response for Node %s FAILED ! (errCode 0x%X)%s", name, result,
          MxResultMeaning(result).text);
    }
    return;
  }
  // A successful answer with no known requester, or one shorter than 8 bytes, is dropped.
  if (requester == nullptr || length < 8) return;
  // The reference count is at bytes 4..7. Reading of references starts at byte 8.
  const uint32_t count = HopGetU32(data + 4);
  uint64_t off = 8;
  // The bound is checked in 64 bits, so a length word near 2^32 cannot wrap the offset.
  auto need = [&](uint64_t n) { return off + n <= length; };
  auto text = [&](const uint8_t** p, uint32_t* n) {
    if (!need(4)) return false;
    *n = HopGetU32(data + off);
    off += 4;
    if (!need(*n)) return false;
    *p = data + off;
    off += *n;
    return true;
  };
  // Each reference is read as: a name string, 7 skipped bytes, a string, 13 bytes, a string, 4
  // bytes, a string, the target node id block, 4 bytes, a string, and a type node id block. The
  // first reference that is short or malformed ends the loop, and the earlier ones have already
  // been applied.
  for (uint32_t i = 0; i < count; ++i) {
    const uint8_t* name = nullptr;
    const uint8_t* skip = nullptr;
    uint32_t nameLen = 0, n = 0;
    if (!text(&name, &nameLen)) break;
    if (!need(7)) break;
    off += 7;
    if (!text(&skip, &n)) break;
    if (!need(13)) break;
    off += 13;
    if (!text(&skip, &n)) break;
    if (!need(4)) break;
    off += 4;
    if (!text(&skip, &n)) break;
    const uint8_t* target = data + off;
    // need() has kept off <= length, so this subtraction cannot underflow.
    const uint32_t targetLen = NodeIdBlockLength(target, length - off);
    if (targetLen == 0) break;
    off += targetLen;
    if (!need(4)) break;
    off += 4;
    if (!text(&skip, &n)) break;
    const uint32_t typeLen = NodeIdBlockLength(data + off, length - off);
    if (typeLen == 0) break;
    off += typeLen;
    // The name is not terminated, so its length travels with it.
    OnBrowseReference(requester, reinterpret_cast<const char*>(name), nameLen, target, targetLen);
  }
}

void COpcUaClient::OnBrowseReference(IOpcUaClientItem* requester, const char* name, uint32_t nameLength,
                                     const uint8_t* block, uint32_t blockLength) {
  INamedItemRegistry* reg = nullptr;
  // Only a requester that exposes a named-item registry can have its references matched to
  // children.
  if (MxFailed(requester->QueryInterface(OpcUaIids::NamedItemRegistry, reinterpret_cast<void**>(&reg))) ||
      reg == nullptr)
    return;
  char key[256];
  IOpcUaClientItem* child = nullptr;
  // A name of 256 bytes or more cannot fit with its terminator, so it matches no child.
  if (nameLength < sizeof(key)) {
    std::memcpy(key, name, nameLength);
    key[nameLength] = '\0';
    MxIgnore(reg->Lookup(key, &child), "a name not found leaves child null, checked below");
  }
  reg->Release();
  if (child == nullptr) return;
  // A method child also gets the requester's node id as the object that owns the method.
  if (child->GetItemType() == kOpcUaItemMethod) {
    const uint8_t* own = nullptr;
    uint32_t ownLen = 0;
    MxIgnore(requester->GetNodeId(&own, &ownLen), "outputs preset: no node id");
    MxIgnore(child->SetNodeId(block, blockLength, own, ownLen), "the child handles its own failure");
  } else {
    MxIgnore(child->SetNodeId(block, blockLength, nullptr, 0), "the child handles its own failure");
  }
  // A subfolder gets a browse of its own with a new invoke id, so the walk goes down the tree one
  // answer at a time.
  if (child->GetItemType() == kOpcUaItemFolder)
    MxIgnore(RequestBrowse(child), "a folder whose browse cannot be sent stays unbrowsed");
}
