// Installing a symbol table from a download block (index groups 0xF00D and 0xF01C).
#include <cstring>

#include "module/messaging/hop_addr.h"
#include "watchserver/lnk_online_change.h"
#include "watchserver/lnk_watch_server.h"

namespace {
constexpr uint32_t kShortHead = 24;

// The 64-byte installed form of a 0xF00D head (24 bytes) and its optional extension.
void ConvertDownloadHeader(const uint8_t* head, const uint8_t* extension, uint32_t extensionLength,
                           uint8_t out[LnkDownloadHead::Size]) {
  using namespace LnkDownloadHead;
  std::memset(out, 0, Size);
  out[Format] = 3;
  HopPutU16(out + HeaderLength, Size);
  std::memcpy(out + SymbolCount, head, 20);  // counts and bytes of both tables, dynamic count
  uint32_t flags = HopGetU32(head + 20) & 1;
  if (extension != nullptr && extensionLength >= 64) {
    HopPutU32(out + WordA, HopGetU32(extension));
    const uint32_t x = HopGetU32(extension + 4);
    // Extension bits 0, 1, 3, 4, 5 become header flag bits 1, 2, 4, 5, 6.
    flags |= (x & 0x1) << 1 | (x & 0x2) << 1 | (x & 0x8) << 1 | (x & 0x10) << 1 | (x & 0x20) << 1;
    std::memcpy(out + Identifier, extension + 16, 16);
    std::memcpy(out + ExpandedSymbolBytes, extension + 32, 12);
  }
  HopPutU32(out + Flags, flags);
}
}  // namespace

bool CLnkWatchServerR0::SymbolsLoaded() const {
  CMxSpinLockGuard guard(m_lock);
  return m_pSymData != nullptr && m_pSymData->Loaded();
}

CLnkSymbolData* CLnkWatchServerR0::AcquireSymbolData() const {
  CMxSpinLockGuard guard(m_lock);
  if (m_pSymData != nullptr) m_pSymData->AddRef();
  return m_pSymData;
}

LnkError CLnkWatchServerR0::InstallDownload(uint32_t group, const uint8_t* block, uint32_t length) {
  using namespace LnkDownloadHead;
  uint8_t head[Size];
  const uint8_t* tables;
  if (group == LnkGroup::SymbolDownload) {
    if (length < kShortHead) return LnkErr::DataInvalid;
    const uint64_t tableBytes = uint64_t(HopGetU32(block + 4)) + HopGetU32(block + 12);
    if (tableBytes > length - kShortHead) return LnkErr::NoMemory;
    const uint32_t extensionLength = length - kShortHead - static_cast<uint32_t>(tableBytes);
    const uint8_t* extension = extensionLength != 0 ? block + kShortHead + tableBytes : nullptr;
    ConvertDownloadHeader(block, extension, extensionLength, head);
    tables = block + kShortHead;
  } else {
    if (length < Size) return LnkErr::SizeWrong;
    if (block[Format] != 3 && block[Format] != 4) return LnkErr::DataInvalid;
    const uint32_t headerLength = HopGetU16(block + HeaderLength);
    const uint64_t total = uint64_t(headerLength) + HopGetU32(block + SymbolBytes) + HopGetU32(block + TypeBytes);
    if (headerLength < Size || total != length) return LnkErr::SizeWrong;
    std::memcpy(head, block, Size);
    tables = block + headerLength;
  }
  CLnkSymbolData* data =
      CLnkSymbolData::Create(head, tables, tables + HopGetU32(head + SymbolBytes), GetLogSink());
  if (data == nullptr) return LnkErr::NoMemory;
  return LnkSymbolDownload2(data);
}

void CLnkWatchServerR0::LogRefusedChange(const char* reason) {
  if (CLnkLogSink* log = GetLogSink())
    MxIgnore(LnkLogFmt(log, kLnkLogError, "Online change not installed: %s.", reason), "nowhere else to log to");
}

LnkError CLnkWatchServerR0::LnkSymbolDownload2(CLnkSymbolData* data) {
  CMxSpinLockGuard table(m_tableLock);
  return SwitchSymbolData(data);
}

LnkError CLnkWatchServerR0::SwitchSymbolData(CLnkSymbolData* data) {
  // Pools the runtime grants the table once installed go back to it with the table,
  // whoever built it.
  data->SetPoolGiveBack(&CLnkWatchServerR0::GiveBackPoolMemory, this);
  CLnkSymbolData* previous = AcquireSymbolData();
  const bool online = data->OnlineChange() && previous != nullptr;
  uint8_t prefix = m_nSymVersion;
  uint32_t counter = m_nStaticHandleCounter;
  LnkError error = LnkErr::None;
  if (online) {
    // The old table's pool lock is held from the carrying of its dynamic symbols to
    // the switch, so that no dynamic symbol is made or released in between.
    previous->Pools().Lock();
    if (!data->Prepared()) {
      error = LnkPrepareOnlineChange(*this, previous, data, counter, true);
    } else if (data->PreparedSwitches() != m_nSwitches) {
      // Readied against a table that no longer stands: its handles and pointer targets
      // are that table's, so they go and the table is readied again against this one.
      LnkDropReadied(data);
      error = LnkPrepareOnlineChange(*this, previous, data, counter, true);
    } else {
      error = LnkInstallReadied(*this, previous, data);
    }
    if (error == LnkErr::NoMemory) LogRefusedChange("not enough memory for the handles that clients hold");
    if (error == LnkErr::None) {
      // New symbols continued the counter; symbols that stayed kept their numbers.
      for (uint32_t i = 0; i < data->SymbolCount(); ++i) {
        const uint32_t index = data->SymbolAt(i)->handle & kLnkHandleIndexMask;
        if (index >= counter) counter = index + 1;
      }
    }
  } else {
    // A plain download numbers everything anew: what readying carried from a table
    // (clients' dynamic symbols, bound handles, pointer targets) goes.
    if (data->Prepared()) LnkDropReadied(data);
    if (data->SymbolCount() != 0) {
      prefix = static_cast<uint8_t>(prefix + 1);
      if (prefix == 0) prefix = 1;
      counter = 0;
    }
    // A plain download numbers the symbols anew under the new prefix.
    if (!data->AssignHandles(prefix, nullptr, &counter)) error = LnkErr::NoMemory;
  }
  if (error != LnkErr::None) {
    if (online) previous->Pools().Unlock();
    if (previous != nullptr) previous->Release();
    data->Release();
    return error;
  }
  data->SetPrepared(false);
  CLnkSymbolData* old;
  // The switch, with the pointer variables it moves, while the device holds its task off.
  LockSymbolData();
  if (online) LnkRetargetPointers(*this, previous, data);
  {
    CMxSpinLockGuard guard(m_lock);
    old = m_pSymData;
    m_pSymData = data;
    m_nSymVersion = prefix;
    m_nStaticHandleCounter = counter;
  }
  ++m_nSwitches;
  if (online) {
    previous->SetReplaced();
    previous->Pools().Unlock();
    LnkSwapInterfaceReferences(*this, previous, data);
  }
  UnlockSymbolData();
  CLnkSymbolData::FreeSymbolData(previous);
  CLnkSymbolData::FreeSymbolData(old);  // the block the download handed back
  if (!online && m_nContextCount > 1) {
    // The handles of the old table are gone: a pass ends their watches with an empty
    // sample each, so that the clients learn of it at once.
    int64_t now = 0;
    GetCurrentTime(&now);
    SampleContext(1, now);
  }
  return LnkErr::None;
}

LnkError CLnkWatchServerR0::ResolveRequestName(CLnkSymbolData** data, const char* name, size_t length,
                                               uint32_t* handle) {
  for (;;) {
    const LnkError error = GetHandleByName(*data, name, length, handle);
    // Answered before the table was replaced, or in the table installed now.
    if (error == LnkErr::None || !(*data)->Replaced()) return error;
    CLnkSymbolData* next = AcquireSymbolData();
    if (next == nullptr) return LnkErr::SymbolNotFound;
    (*data)->Release();
    *data = next;
  }
}

void CLnkWatchServerR0::ReleaseSymbolData() {
  CMxSpinLockGuard table(m_tableLock);
  CLnkSymbolData* old;
  {
    CMxSpinLockGuard guard(m_lock);
    old = m_pSymData;
    m_pSymData = nullptr;
    m_nSymVersion = 0;
    m_nReserved = 0;
    m_nStaticHandleCounter = 0;
  }
  if (old != nullptr) ++m_nSwitches;
  CLnkSymbolData::FreeSymbolData(old);
}
