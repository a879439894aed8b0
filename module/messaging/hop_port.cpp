/*
 * Implements message-router ports. CHopPortBase provides the command helpers: copying and resizing
 * blocks, building headers from the port's own address, answering with an error and keeping a
 * bounded dotted name; its own SendCmd only discards. CHopPortR0 binds to a router taken from an
 * object server and registers a receive record whose thunk leads each delivered block to
 * OnReceive; it can also add a fast-path channel. Blocks come from the module-wide allocator when
 * the messaging side has one, otherwise from the router, and sending tries the fast path before
 * the router.
 */
#include "module/messaging/hop_port.h"

#include <cstring>

#include "module/messaging/lnk_host.h"

CHopPortBase::CHopPortBase() = default;

HopSent CHopPortBase::SendCmd(uint8_t* block) {
  // Takes ownership in every case: the block is freed and reported as dropped.
  if (block != nullptr) FreeCmd(block);
  return HopSent::Dropped;
}

void CHopPortBase::RejectCmd(const uint8_t* cmd) {
  // Answers are never answered, and a command already carrying the refusal code gets no second
  // refusal, so two ports cannot keep refusing each other. The command itself is left to the
  // caller.
  if (cmd == nullptr || HopCmd_IsResponse(cmd) || HopCmd_Error(cmd) == kHopErrRejected) return;
  uint8_t* answer = NewEmptyResponse(cmd);
  if (answer == nullptr) return;
  HopCmd_SetError(answer, kHopErrRejected);
  MxIgnore(SendCmd(answer), "a refusal that finds no route is lost: the requester times out");
}

uint8_t* CHopPortBase::CopyCmd(const uint8_t* cmd) {
  uint64_t size = HopCmd_Size(cmd);
  // AllocCmd takes 32 bits. A data length of 0xFFFFFFF0 gives a size of 0x100000010, so such a
  // command cannot be copied.
  if (size > UINT32_MAX) return nullptr;
  uint8_t* copy = AllocCmd(static_cast<uint32_t>(size));
  if (copy != nullptr) std::memcpy(copy, cmd, static_cast<size_t>(size));
  return copy;
}

uint8_t* CHopPortBase::CopyCmdSized(const uint8_t* cmd, uint32_t size) {
  if (size < kHopHeaderSize) return nullptr;
  uint8_t* copy = AllocCmd(size);
  if (copy == nullptr) return nullptr;
  uint64_t have = HopCmd_Size(cmd);
  // Copies whichever is shorter. A 40-byte command copied into 64 bytes gets 24 zero bytes and
  // length 32; copied into 36 bytes, it loses 4 data bytes and gets length 4.
  size_t n = have < size ? static_cast<size_t>(have) : size;
  std::memcpy(copy, cmd, n);
  if (n < size) std::memset(copy + n, 0, size - n);
  HopCmd_SetLength(copy, size - kHopHeaderSize);
  return copy;
}

uint8_t* CHopPortBase::CopyHeaderSized(const uint8_t* header, uint32_t size) {
  if (size < kHopHeaderSize) return nullptr;
  uint8_t* copy = AllocCmd(size);
  if (copy == nullptr) return nullptr;
  std::memcpy(copy, header, kHopHeaderSize);
  // Only the header is kept; the data area is zeroed and the length rewritten to match size.
  std::memset(copy + kHopHeaderSize, 0, size - kHopHeaderSize);
  HopCmd_SetLength(copy, size - kHopHeaderSize);
  return copy;
}

void CHopPortBase::CopyBytes(void* destination, const void* source, uint32_t count) {
  // Uses memmove, so the two ranges may overlap.
  if (count != 0) std::memmove(destination, source, count);
}

void CHopPortBase::CopyCmdTo(uint8_t* destination, const uint8_t* cmd) {
  std::memmove(destination, cmd, static_cast<size_t>(HopCmd_Size(cmd)));
}

void CHopPortBase::CopyHeaderTo(uint8_t* destination, const uint8_t* header) {
  std::memmove(destination, header, kHopHeaderSize);
}

void CHopPortBase::ReplyWithError(uint8_t* cmd, uint32_t error) {
  if (cmd == nullptr) return;
  // An answer is not answered back; its block is freed instead. Either way, the call consumes the
  // block.
  if (HopCmd_IsResponse(cmd)) {
    FreeCmd(cmd);
    return;
  }
  HopCmd_TurnToResponse(cmd);
  // The block is reused in place. Setting the length to zero drops the data, so the answer travels
  // as a bare header.
  HopCmd_SetLength(cmd, 0);
  HopCmd_SetError(cmd, error);
  MxIgnore(SendCmd(cmd), "an answer that finds no route is lost: the requester times out");
}

void CHopPortBase::GetNetId(uint8_t netId[6]) const { std::memcpy(netId, m_address.netId, 6); }

void CHopPortBase::InitHeader(uint8_t* header, uint16_t cmdId, uint32_t length, const HopAddr& target,
                              uint32_t invokeId, uint32_t error, uint16_t flags) const {
  // The port's own address is always the source.
  HopCmd_Init(header, target, m_address, cmdId, flags, length, error, invokeId);
}

void CHopPortBase::InitHeaderTo(uint8_t* header, uint16_t cmdId, uint32_t length, const uint8_t targetNetId[6],
                                uint16_t targetPort, uint32_t invokeId, uint32_t error, uint16_t flags) const {
  HopCmd_Init(header, HopAddr_Make(targetNetId, targetPort), m_address, cmdId, flags, length, error, invokeId);
}

void CHopPortBase::CopyAsResponse(uint8_t* destination, const uint8_t* header) {
  std::memmove(destination, header, kHopHeaderSize);
  HopCmd_TurnToResponse(destination);
}

uint8_t* CHopPortBase::NewEmptyResponse(const uint8_t* header) {
  uint8_t* answer = AllocCmd(kHopHeaderSize);
  if (answer == nullptr) return nullptr;
  CopyAsResponse(answer, header);
  // The error field keeps the original's value until the caller sets one.
  HopCmd_SetLength(answer, 0);
  return answer;
}

void CHopPortBase::SetName(const char* text) {
  std::memset(m_name, 0, sizeof(m_name));
  if (text == nullptr) return;
  uint32_t n = 0;
  while (n < kHopPortNameMax && text[n] != '\0') ++n;
  std::memcpy(m_name, text, n);
}

void CHopPortBase::AppendName(const char* text) {
  if (text == nullptr) return;
  uint32_t used = static_cast<uint32_t>(std::strlen(m_name));
  // A dot separates the parts when the name is not empty: "Dev" plus "Rx" gives "Dev.Rx".
  // Characters beyond kHopPortNameMax are dropped.
  if (used != 0 && used < kHopPortNameMax) m_name[used++] = '.';
  while (used < kHopPortNameMax && *text != '\0') m_name[used++] = *text++;
  m_name[used] = '\0';
}

// ---- CHopPortR0 ---------------------------------------------------------------------------

CHopPortR0::CHopPortR0(uint16_t port, const char* name, uint32_t firstWord, uint32_t secondWord) {
  m_address.port = port;
  m_firstWord = firstWord;
  m_secondWord = secondWord;
  SetName(name);
  // Open passes the address of m_receive to the router, so incoming blocks come back to this
  // object through ReceiveThunk.
  m_receive.port = this;
  m_receive.fn = &CHopPortR0::ReceiveThunk;
}

CHopPortR0::~CHopPortR0() {
  // CloseFastPath closes the normal port as well; the handler is dropped last.
  CloseFastPath();
  SetCmdHandler(nullptr);
}

MxResult CHopPortR0::HandlerHolder::QueryInterface(const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  *out = iid == MxIids::Base ? this : nullptr;
  return *out != nullptr ? MX_OK : MX_E_NOINTERFACE;
}

MxResult CHopPortR0::HandlerHolder::SetCmdHandler(IMxHopCmdHandler* handler) {
  m_pPort->SetCmdHandler(handler);
  return MX_OK;
}

MxResult CHopPortR0::FastReceive::QueryInterface(const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  *out = iid == MxIids::Base ? this : nullptr;
  return *out != nullptr ? MX_OK : MX_E_NOINTERFACE;
}

MxResult CHopPortR0::FastReceive::ReceiveFast(uint8_t* block, uint32_t length) {
  if (block == nullptr) return MX_E_POINTER;
  // The header must be whole and the data it announces inside the block.
  if (length < kHopHeaderSize || HopCmd_Size(block) > length) {
    m_pPort->OnDeliveryRefused(length, length < kHopHeaderSize ? 0 : HopCmd_Size(block));
    m_pPort->FreeCmd(block);
    return MX_E_SIZE;
  }
  m_pPort->OnReceive(block);
  return MX_OK;
}

void CHopPortR0::SetCmdHandler(IMxHopCmdHandler* handler) {
  // The new handler is counted before the swap, and the old one is released after the lock, so no
  // Release runs under the spin lock.
  if (handler != nullptr) handler->AddRef();
  IMxHopCmdHandler* old;
  {
    CMxSpinLockGuard guard(m_handlerLock);
    old = m_pCmdHandler;
    m_pCmdHandler = handler;
  }
  if (old != nullptr) old->Release();
}

IMxHopCmdHandler* CHopPortR0::AcquireCmdHandler() {
  CMxSpinLockGuard guard(m_handlerLock);
  // The reference is taken under the lock, so a concurrent SetCmdHandler cannot release the
  // handler while the caller uses it. The caller must Release it.
  if (m_pCmdHandler != nullptr) m_pCmdHandler->AddRef();
  return m_pCmdHandler;
}

void CHopPortR0::ReceiveThunk(void* port, uint8_t* block) { static_cast<CHopPortR0*>(port)->OnReceive(block); }

void CHopPortR0::ReleaseRouter() {
  if (m_pRouter != nullptr) {
    m_pRouter->Release();
    m_pRouter = nullptr;
  }
}

MxResult CHopPortR0::Open(IMxRouter* router) {
  if (router != m_pRouter) {
    if (router != nullptr) router->AddRef();
    ReleaseRouter();
    m_pRouter = router;
  }
  if (m_pRouter == nullptr) return MX_E_NOT_INITIALISED;
  // Port 0 asks the router for a free number, which then stays with the port for later opens.
  if (m_address.port == 0) m_address.port = m_pRouter->GetFreePort();
  uint8_t local[8] = {};
  // If the router gives no local address, the previous net id stays.
  if (MxSucceeded(m_pRouter->GetLocalAddress(local))) std::memcpy(m_address.netId, local, 6);
  uint8_t record[kHopPortRecordSize];
  // The registration always sets bit 2 of the second word and uses kind 1.
  HopPortRecord_InitEx(record, m_address.port, m_name, m_firstWord, &m_receive, m_secondWord | 2u, 1,
                       kHopPortRecordValue);
  m_handle = m_pRouter->OpenPort(record);
  // A zero handle means the router refused the port; OnOpened runs only on success.
  if (m_handle == 0) return MX_E_NOT_INITIALISED;
  OnOpened();
  return MX_OK;
}

MxResult CHopPortR0::OpenByServer(IMxObjectServer* server, int32_t port, int32_t firstWord, bool noOpen) {
  // -1, also given as its 16-bit form 65535, keeps the port number (0: the router's choice).
  if (port != -1 && port != 0xFFFF) m_address.port = static_cast<uint16_t>(port);
  if (firstWord != -1) m_firstWord = static_cast<uint32_t>(firstWord);
  // Any earlier router is dropped first, even when the server is null.
  ReleaseRouter();
  if (server == nullptr) return MX_E_POINTER;
  void* router = nullptr;
  MxResult r = server->GetObject(m_routerOid, MxIids::Router, &router);
  if (MxFailed(r) || router == nullptr) return MxFailed(r) ? r : MX_E_NOINTERFACE;
  m_pRouter = static_cast<IMxRouter*>(router);
  // With noOpen the port holds the router but registers nothing, so it has no handle.
  if (noOpen) return MX_OK;
  MxIgnore(Open(m_pRouter), "a port that did not open has no handle, checked next");
  // A failed Open also gives up the router, leaving the port unbound.
  if (m_handle == 0) {
    ReleaseRouter();
    return MX_E_NOT_INITIALISED;
  }
  return MX_OK;
}

MxResult CHopPortR0::OpenWithName(IMxObjectServer* server, const char* name, int32_t port, int32_t firstWord,
                                  bool noOpen) {
  SetName(name);
  return OpenByServer(server, port, firstWord, noOpen);
}

MxResult CHopPortR0::OpenFastPath(IMxObjectServer* server, int32_t port, bool noOpen) {
  // Starts from a closed state: any channel and the normal port are closed first.
  CloseFastPath();
  // The flag bit stays set in the second word for later opens too, and the first word becomes 10.
  m_secondWord |= 64u;
  MxResult r = OpenByServer(server, port, 10, noOpen);
  if (MxFailed(r)) return r;
  // A router without a fast path leaves the port on the normal route.
  void* itf = nullptr;
  if (MxFailed(m_pRouter->QueryInterface(MxIids::RouterFastPath, &itf)) || itf == nullptr)
    return MX_E_NOT_INITIALISED;
  auto* fast = static_cast<IMxRouterFastPath*>(itf);
  IMxFastPathChannel* channel = nullptr;
  if (MxFailed(fast->Open(&m_holder, &m_fastReceive, &channel)) || channel == nullptr) {
    fast->Release();
    return MX_E_NOT_INITIALISED;
  }
  // The reference from the fast-path query is kept until CloseFastPath.
  m_pFastPathRouter = fast;
  m_fastHandle = channel->GetHandle();
  m_pFastPath = channel;
  return MX_OK;
}

MxResult CHopPortR0::OpenFastPathWithName(IMxObjectServer* server, const char* name, int32_t port, bool noOpen) {
  SetName(name);
  return OpenFastPath(server, port, noOpen);
}

void CHopPortR0::CloseFastPath() {
  if (m_pFastPath != nullptr) {
    // The channel is closed by handle through the fast-path interface before both references are
    // released.
    MxIgnore(m_pFastPathRouter->Close(m_fastHandle), "teardown: nothing left to undo");
    m_pFastPath->Release();
    m_pFastPathRouter->Release();
    m_pFastPath = nullptr;
    m_pFastPathRouter = nullptr;
    m_fastHandle = 0;
  }
  Close();
}

void CHopPortR0::Close() {
  // OnClosing runs only for an open port, and before the router is let go. The router reference is
  // dropped even when nothing was open.
  if (m_handle != 0) OnClosing();
  if (m_handle != 0 && m_pRouter != nullptr)
    MxIgnore(m_pRouter->ClosePort(m_address.port), "teardown: nothing left to undo");
  m_handle = 0;
  ReleaseRouter();
}

void CHopPortR0::OnHopCommand(uint8_t* block) {
  // Default for commands without the port-handler flag: refuse, then free the block, because
  // RejectCmd leaves it.
  RejectCmd(block);
  FreeCmd(block);
}

MxResult CHopPortR0::FastPathHandle(uint32_t* handle) {
  // Each fast-path accessor fails with MX_E_NOT_INITIALISED when no channel is open, before it
  // looks at its output pointer.
  if (m_pFastPath == nullptr) return MX_E_NOT_INITIALISED;
  if (handle == nullptr) return MX_E_POINTER;
  *handle = m_pFastPath->GetHandle();
  return MX_OK;
}

MxResult CHopPortR0::FastPathPort(uint16_t* port) {
  if (m_pFastPath == nullptr) return MX_E_NOT_INITIALISED;
  if (port == nullptr) return MX_E_POINTER;
  *port = m_pFastPath->GetPort();
  return MX_OK;
}

MxResult CHopPortR0::FastPathAlloc(uint32_t size, uint8_t** block) {
  if (m_pFastPath == nullptr) return MX_E_NOT_INITIALISED;
  if (block == nullptr) return MX_E_POINTER;
  *block = m_pFastPath->AllocCmd(size);
  return *block != nullptr ? MX_OK : MX_E_NO_MEMORY;
}

MxResult CHopPortR0::FastPathFree(uint8_t* block) {
  if (m_pFastPath == nullptr) return MX_E_NOT_INITIALISED;
  if (block != nullptr) m_pFastPath->FreeCmd(block);
  return MX_OK;
}

MxResult CHopPortR0::FastPathSend(uint64_t route, const uint8_t* header, uint32_t length) {
  if (m_pFastPath == nullptr) return MX_E_NOT_INITIALISED;
  if (header == nullptr) return MX_E_POINTER;
  return m_pFastPath->Send(route, header, length);
}

MxResult CHopPortR0::FastPathReleaseRoute(uint64_t route) {
  if (m_pFastPath == nullptr) return MX_E_NOT_INITIALISED;
  return m_pFastPath->ReleaseRoute(route);
}

MxResult CHopPortR0::FastPathMaxLength(uint32_t* length) {
  if (m_pFastPath == nullptr) return MX_E_NOT_INITIALISED;
  if (length == nullptr) return MX_E_POINTER;
  *length = m_pFastPath->GetMaxLength();
  return MX_OK;
}

MxResult CHopPortR0::FastPathLocalAddress(HopAddr* address) {
  if (m_pFastPath == nullptr) return MX_E_NOT_INITIALISED;
  if (address == nullptr) return MX_E_POINTER;
  uint8_t wire[8] = {};
  MxResult r = m_pFastPath->GetLocalAddress(wire);
  if (MxSucceeded(r)) *address = HopAddr_Load(wire);
  return r;
}

MxResult CHopPortR0::FastPathResolve(const HopAddr& target, uint64_t* route) {
  if (m_pFastPath == nullptr) return MX_E_NOT_INITIALISED;
  if (route == nullptr) return MX_E_POINTER;
  uint8_t wire[8];
  // The channel resolves the address from its 8-byte wire form.
  HopAddr_Store(target, wire);
  return m_pFastPath->Resolve(wire, kMxFastPathResolveValue, route);
}

MxResult CHopPortR0::FastPathCounters(uint64_t* sent, uint64_t* refused) {
  if (m_pFastPath == nullptr) return MX_E_NOT_INITIALISED;
  if (sent == nullptr || refused == nullptr) return MX_E_POINTER;
  return m_pFastPath->GetCounters(sent, refused);
}

uint8_t* CHopPortR0::AllocViaRouter(uint32_t size) {
  return m_pRouter != nullptr ? m_pRouter->AllocCmd(size) : nullptr;
}

void CHopPortR0::FreeViaRouter(uint8_t* block) {
  if (m_pRouter != nullptr && block != nullptr) m_pRouter->FreeCmd(block);
}

MxResult CHopPortR0::AnnounceName(const HopAddr& address, const char* text) {
  HopAddr full{};
  // The announced address takes its missing net-id bytes from the port's own net id.
  HopAddr_FillLocalNetId(&full, address, m_address.netId);
  if (m_handle == 0 || m_pRouter == nullptr) return MX_E_NOT_INITIALISED;
  char name[32] = {};
  if (text != nullptr) {
    // Given text keeps at most 31 characters, so the last byte stays zero.
    std::memcpy(name, text, strnlen(text, 31));
  } else {
    // Without text, the port's name, cut to 26 characters, gets "_TP" appended: "Dev" gives
    // "Dev_TP". The longest result, 29 characters, still leaves zero bytes at the end of the
    // 32-byte buffer.
    size_t n = strnlen(m_name, 26);
    std::memcpy(name, m_name, n);
    std::memcpy(name + n, "_TP", 3);
  }
  uint8_t record[kHopNameRecordSize];
  HopCmdRecord_Init(record, m_address.port, full, name, 0, 0, kHopPortRecordValue, 5, 2);
  return m_pRouter->Announce(record);
}

MxResult CHopPortR0::Withdraw() {
  if (m_handle == 0 || m_pRouter == nullptr) return MX_E_NOT_INITIALISED;
  return m_pRouter->Withdraw(m_address.port);
}

HopSent CHopPortR0::SendCmd(uint8_t* block) {
  if (block == nullptr) return HopSent::Dropped;
  // Commands for a port handler always take the router; others try the fast path first.
  if (m_pFastPath != nullptr && (HopCmd_Flags(block) & kHopFlagPortHandler) == 0) {
    uint64_t route = 0;
    if (MxSucceeded(FastPathResolve(HopCmd_Target(block), &route))) {
      // The channel copies the command: the block stays ours. A route that went away
      // meanwhile leaves the command to the router, which answers for a lost target.
      const uint64_t size = HopCmd_Size(block);
      if (size <= UINT32_MAX && MxSucceeded(m_pFastPath->Send(route, block, static_cast<uint32_t>(size)))) {
        FreeCmd(block);
        return HopSent::HandedOn;
      }
    }
  }
  // A failed resolve or send falls through to the router. With no router, the block is freed and
  // the command is lost.
  if (m_pRouter == nullptr) {
    FreeCmd(block);
    return HopSent::Dropped;
  }
  // The router frees a block it refuses: the command is then lost, not sent.
  return MxSucceeded(m_pRouter->Route(block)) ? HopSent::HandedOn : HopSent::Dropped;
}

void CHopPortR0::OnReceive(uint8_t* block) {
  if (block == nullptr) return;
  if ((HopCmd_Flags(block) & kHopFlagPortHandler) == 0) {
    OnHopCommand(block);
    return;
  }
  IMxHopCmdHandler* handler = AcquireCmdHandler();
  // With no handler installed, the command is refused with kHopErrRejected.
  const uint32_t code = handler != nullptr ? handler->HandleCommand(block) : kHopErrRejected;
  if (handler != nullptr) handler->Release();
  // Zero means the handler took care of the block. A non-zero code is answered with its low 16
  // bits, so 0x0001000B goes out as 11, and ReplyWithError consumes the block.
  if (code == 0) return;
  ReplyWithError(block, code & 0xFFFFu);
}

uint8_t* CHopPortR0::AllocCmd(uint32_t size) {
  // The module-wide allocator, when the messaging side holds one, comes before the router; FreeCmd
  // checks in the same order.
  if (IMxCmdAllocator* a = LnkModuleCmdAllocator()) return a->Alloc(size);
  return AllocViaRouter(size);
}

void CHopPortR0::FreeCmd(uint8_t* block) {
  if (block == nullptr) return;
  if (IMxCmdAllocator* a = LnkModuleCmdAllocator()) {
    a->Free(block);
    return;
  }
  FreeViaRouter(block);
}
