// Server side of the device notifications: add and delete requests, notification
// contexts, delivery confirmations and the client queries of 0xF090 / 0xF091.
#include <cstring>

#include "module/base/mx_alloc.h"
#include "watchserver/lnk_notifications.h"
#include "watchserver/lnk_watch_server.h"

namespace {
// More contexts than any task layout needs; keeps the context arithmetic in range.
constexpr uint64_t kMaxContexts = 0x10000;
}  // namespace

bool CLnkWatchServerR0::NotificationRequester(const HopAddr& source, uint32_t invokeId, HopAddr* requester) {
  if (!LnkIsSumUpAddress(source)) {
    *requester = source;
    return true;
  }
  LnkPendingRecord* record = m_requests.Find(invokeId);
  if (record == nullptr) return false;
  *requester = HopAddr_Load(record->requester);
  return true;
}

// Walks the context's list in order and returns the first client whose address and context id
// (`m_nContextId`) match; null when the context number has no list.
CLnkWatchClient* CLnkWatchServerR0::FindWatchClient(uint32_t context, const HopAddr& address) const {
  CLnkWatchClientList* list = NotificationContext(context);
  if (list == nullptr) return nullptr;
  for (int32_t i = 0; i < list->GetSize(); ++i) {
    CLnkWatchClient* c = list->Get(i);
    if (c != nullptr && c->Is(address, m_nContextId)) return c;
  }
  return nullptr;
}

// A client still inside its sampling pass is only marked, and `SampleContext` deletes it once the
// pass returns. Otherwise it is removed from the list and deleted, so the caller must not touch
// the pointer afterwards. A client not found in that context's list is left as it is.
void CLnkWatchServerR0::EndWatchClient(uint32_t context, CLnkWatchClient* client) {
  if (client->InPass()) {
    client->SetDropPending();  // its pass still runs; SampleContext ends it
    return;
  }
  CLnkWatchClientList* list = NotificationContext(context);
  if (list == nullptr) return;
  for (int32_t i = 0; i < list->GetSize(); ++i) {
    if (list->Get(i) == client) {
      list->RemoveAt(i);
      MxDelete(client);
      return;
    }
  }
}

LnkError CLnkWatchServerR0::AddNotification(const HopAddr& source, uint32_t invokeId, uint32_t group,
                                            uint32_t offset, const LnkNotificationAttrib& attrib, uint32_t* handle,
                                            uint32_t dynHandle) {
  CLnkNotifyGuard notify(m_notifyLock);
  HopAddr requester{};
  if (!NotificationRequester(source, invokeId, &requester)) return LnkErr::ClientNotRegistered;
  *handle = 0;
  if (m_pparrWatchClients == nullptr) return LnkErr::NotInitialised;
  const uint32_t mode = attrib.nTransMode;
  // Transmission modes other than the every-call and cyclic ones share context 1.
  uint64_t context = 1;
  if (mode == LnkTransMode::EveryCall || mode == LnkTransMode::EveryCallOnChange) {
    // Every-call modes pick context cycle time + 1, so cycle 3 picks context 4. A cyclic mode
    // value m picks context m - 15.
    context = uint64_t(attrib.nCycleTime) + 1;  // 64 bits: cycle 0xFFFFFFFF must not select context 0
  } else if (mode >= LnkTransMode::CyclicFirst && mode <= LnkTransMode::CyclicLast) {
    context = mode - 15;
  }
  // The context must be below `m_nContextCount`. A cycle of 0xFFFFFFFF gives 0x100000000, which is
  // above any count `InitNotificationContexts` or `SetNotificationContextCount` allows, so it is
  // refused.
  if (context >= m_nContextCount) return LnkErr::InvalidParam;
  CLnkWatchClientList* list = m_pparrWatchClients[context];
  if (list == nullptr) return LnkErr::NotInitialised;
  const uint32_t ctx = static_cast<uint32_t>(context);

  CLnkWatchClient* client = FindWatchClient(ctx, requester);
  bool created = false;
  if (client == nullptr) {
    // A new client's buffer takes the larger of the requested length and `m_nMinWatchSize`: a
    // request for 4 with a minimum of 64 gets 64.
    const uint32_t size = attrib.cbLength > m_nMinWatchSize ? attrib.cbLength : m_nMinWatchSize;
    if (size == 0 || size > kLnkMaxWatchSize) return LnkErr::InvalidWatchSize;
    client = CLnkWatchClient::Create(this, requester, m_nContextId, size);
    if (client == nullptr) return LnkErr::NoMemory;
    if (!list->SetAtGrow(list->GetSize(), client)) {
      MxDelete(client);
      return LnkErr::NoMemory;
    }
    created = true;
  } else {
    // An existing client keeps its buffer and only grows it when the new watch asks for more.
    if (attrib.cbLength == 0) return LnkErr::InvalidWatchSize;
    if (attrib.cbLength > client->WatchSize() && !client->GrowBuffer(attrib.cbLength))
      return LnkErr::InvalidWatchSize;
  }

  SetClientTimestampSource(client, requester);

  // Handles with bit 31 would read as free watch entries: the counter ends before.
  LnkError error = LnkErr::None;
  const uint32_t h = m_nLastNotificationHandle;
  // A counter of 0 means the contexts were never set up, since `InitNotificationContexts` and
  // `DropAllClients` start it at 1. The counter advances before `AddWatch`, so a failed watch
  // still uses up its handle.
  if (h == 0 || (h & 0x80000000u) != 0) {
    error = LnkErr::NoMoreHandles;
  } else {
    m_nLastNotificationHandle = h + 1;
    int64_t now = 0;
    GetCurrentTime(&now);
    error = client->AddWatch(h, invokeId, group, offset, attrib, dynHandle, now);
    if (error != LnkErr::None) {
      // A watch that failed its set-up is not kept: it could never be sampled.
      client->RemoveWatch(h);
    } else {
      *handle = h;
    }
  }
  // A client is ended on failure only when it holds no watch and was either made by this request
  // or is not in a pass.
  if (error != LnkErr::None && client->WatchCount() == 0 && (created || !client->InPass())) EndWatchClient(ctx, client);
  return error;
}

// The level comes from `m_clients` under the requester's 8-byte stored address, and level 0 falls
// back to `m_nGlobalLevel`. The interface is AddRef'd inside the spin lock so it stays valid after
// the lock is dropped. `QueryInterface` and `SetTimestampSource` then run outside the lock.
void CLnkWatchServerR0::SetClientTimestampSource(CLnkWatchClient* client, const HopAddr& requester) {
  uint8_t key[8];
  HopAddr_Store(requester, key);
  uint32_t level = 0;
  m_clients.Get(HopGetU64(key), &level);
  IMxBase* itf = nullptr;
  {
    CMxSpinLockGuard guard(m_lock);
    if (level == 0) level = m_nGlobalLevel;
    itf = level != 0 ? m_pLevelInterface : nullptr;
    if (itf != nullptr) itf->AddRef();
  }
  if (itf == nullptr) return;
  // The interface is asked for its time operation here, never in the sampling pass.
  IMxTimeLevels* times = nullptr;
  if (MxSucceeded(itf->QueryInterface(MxIids::TimeLevels, reinterpret_cast<void**>(&times))) && times != nullptr) {
    client->SetTimestampSource(times, level);
    times->Release();
  }
  itf->Release();
}

LnkError CLnkWatchServerR0::AddNotificationRequest(const HopAddr& source, uint32_t invokeId, uint32_t group,
                                                   uint32_t offset, const uint8_t* wire, uint32_t* handle) {
  CLnkNotifyGuard notify(m_notifyLock);
  const LnkNotificationAttrib attrib = LnkNotificationAttrib::Load(wire);
  *handle = 0;
  // The symbol-version group needs no handle, only a loaded symbol table, and its watch carries no
  // dynamic entry (`dynHandle` 0).
  if (group == LnkGroup::SymbolVersion) {
    if (!SymbolsLoaded()) return LnkErr::SymbolNotFound;
    return AddNotification(source, invokeId, group, offset, attrib, handle, 0);
  }
  // Value by handle.
  CLnkSymbolData* data = AcquireSymbolData();
  if (data == nullptr) return LnkErr::SymbolNotFound;
  LnkError error = LnkErr::None;
  // The top byte of a value handle must match the prefix of the table that is installed now.
  if ((offset >> 24) != data->Prefix()) {
    error = LnkErr::WrongHandlePrefix;
  } else if ((offset & kLnkHandleDynamic) != 0) {
    // The watch holds a reference on the dynamic entry until it ends: taken in the
    // table installed now (an online change carries the entries of the one it replaces
    // before it marks it).
    data->Pools().Lock();
    // A table that was replaced while it was being acquired is exchanged for the current one. The
    // new table is acquired before the old one is released, and the pool lock is taken again each
    // time.
    while (data->Replaced()) {
      data->Pools().Unlock();
      CLnkSymbolData* next = AcquireSymbolData();
      data->Release();
      data = next;
      if (data == nullptr) return LnkErr::SymbolNotFound;
      data->Pools().Lock();
    }
    LnkDynSymbolArrayEntry* entry = nullptr;
    if (ResolveDynHandle(data, offset, &entry) != LnkErr::None || entry == nullptr) {
      error = LnkErr::OffsetNotServed;
    } else if (entry->pSym == nullptr) {
      error = LnkErr::SymbolNoRecord;
    } else if (!HasReadableValue(entry)) {
      error = LnkErr::AccessRefused;  // a write-only property or a method has nothing to sample
    } else {
      // This reference is given back through `ReleaseHandle` when `AddNotification` fails.
      // Otherwise it stays with the watch.
      ++entry->refCnt;
      data->Pools().NoteReference();
    }
    data->Pools().Unlock();
    if (error == LnkErr::None) {
      error = AddNotification(source, invokeId, group, offset, attrib, handle, offset);
      if (error != LnkErr::None) MxIgnore(ReleaseHandle(offset), "a handle already gone leaves nothing to undo");
    }
  } else {
    LnkSymbolIndexEntry* entry = nullptr;
    if (ResolveHandle(data, offset, &entry) != LnkErr::None) {
      error = LnkErr::OffsetNotServed;
    } else {
      error = AddNotification(source, invokeId, group, offset, attrib, handle, 0);
    }
  }
  // Every path that acquired a table releases it here; the `return` inside the loop above leaves
  // with no table held.
  data->Release();
  return error;
}

void CLnkWatchServerR0::LnkAddDeviceNotificationInd(const HopAddr& source, uint32_t invokeId, uint32_t group,
                                                    uint32_t offset, const uint8_t* attrib) {
  // Groups other than value-by-handle and symbol-version go to the base device handler.
  if (group != LnkGroup::ValueByHandle && group != LnkGroup::SymbolVersion) {
    CLnkDeviceR0::LnkAddDeviceNotificationInd(source, invokeId, group, offset, attrib);
    return;
  }
  uint32_t handle = 0;
  const LnkError error = AddNotificationRequest(source, invokeId, group, offset, attrib, &handle);
  // The answer carries a handle only on success, 0 otherwise.
  MxIgnore(LnkAddDeviceNotificationRes(source, invokeId, error.Number(), error == LnkErr::None ? handle : 0), "the requester times out");
}

LnkError CLnkWatchServerR0::DelNotification(const HopAddr& source, uint32_t invokeId, uint32_t handle) {
  CLnkNotifyGuard notify(m_notifyLock);
  HopAddr requester{};
  if (!NotificationRequester(source, invokeId, &requester)) return LnkErr::ClientNotRegistered;
  if (m_pparrWatchClients == nullptr) return LnkErr::NotInitialised;
  // Every context is searched for the requester's client. A `RemoveWatch` result of 0 means this
  // client did not hold the handle, so the search goes on. A result of 8 also ends the client.
  for (uint32_t ctx = 0; ctx < m_nContextCount; ++ctx) {
    CLnkWatchClient* client = FindWatchClient(ctx, requester);
    if (client == nullptr) continue;
    const uint32_t r = client->RemoveWatch(handle);
    if (r == 0) continue;
    if (r == 8) EndWatchClient(ctx, client);
    return LnkErr::None;
  }
  return LnkErrNote::NotificationNotFound;
}

void CLnkWatchServerR0::LnkDelDeviceNotificationInd(const HopAddr& source, uint32_t invokeId, uint32_t handle) {
  MxIgnore(LnkDelDeviceNotificationRes(source, invokeId, DelNotification(source, invokeId, handle).Number()),
           "the requester times out");
}

// Only the first context with a client at `source` is handled. A target-busy result raises the
// delay factor of the watch due to send, and the client survives while that factor stays at or
// below 1000. Any other result, or busy with no watch to send, ends the client.
void CLnkWatchServerR0::LnkDeviceNotificationCon(const HopAddr& source, uint32_t, uint32_t result) {
  CLnkNotifyGuard notify(m_notifyLock);
  for (uint32_t ctx = 0; ctx < m_nContextCount; ++ctx) {
    CLnkWatchClient* client = FindWatchClient(ctx, source);
    if (client == nullptr) continue;
    if (result == LnkErrNote::TargetBusy) {
      // The target is slow: the watch whose window ran out waits longer, up to a limit.
      CLnkWatch* w = client->IndexToSend() >= 0 ? client->WatchAt(client->IndexToSend()) : nullptr;
      if (w == nullptr || w->AddDelayFactor(1) <= 1000) return;
    }
    EndWatchClient(ctx, client);
    return;
  }
}

// Runs once: a second call returns 0 without changing anything. It makes `extra` + 1 lists, all or
// none; on failure the lists already made are deleted again. Only full success sets the handle
// counter to 1 and installs the array.
LnkError CLnkWatchServerR0::InitNotificationContexts(uint32_t cycleTime, uint32_t extra) {
  CLnkNotifyGuard notify(m_notifyLock);
  if (m_pparrWatchClients != nullptr) return LnkErr::None;
  const uint64_t n = uint64_t(extra) + 1;
  if (n > kMaxContexts) return LnkErr::InvalidParam;
  auto** lists = static_cast<CLnkWatchClientList**>(ModuleMemAlloc(n * sizeof(CLnkWatchClientList*)));
  if (lists == nullptr) return LnkErr::NoMemory;
  for (uint64_t i = 0; i < n; ++i) {
    lists[i] = MxNew<CLnkWatchClientList>();
    if (lists[i] == nullptr) {
      for (uint64_t k = 0; k < i; ++k) MxDelete(lists[k]);
      ModuleMemFree(lists);
      return LnkErr::NoMemory;
    }
  }
  m_nLastNotificationHandle = 1;
  m_pparrWatchClients = lists;
  m_nContextCount = static_cast<uint32_t>(n);
  m_nCycleTime = cycleTime;
  return LnkErr::None;
}

// Contexts only grow, to `highest` + 1, and the cycle time is kept. The new lists are made before
// the old pointers move over, so a failed allocation leaves the installed array untouched.
LnkError CLnkWatchServerR0::SetNotificationContextCount(uint32_t highest) {
  CLnkNotifyGuard notify(m_notifyLock);
  const uint64_t n = uint64_t(highest) + 1;
  if (n <= m_nContextCount) return LnkErr::None;
  if (n > kMaxContexts) return LnkErr::InvalidParam;
  auto** lists = static_cast<CLnkWatchClientList**>(ModuleMemAlloc(n * sizeof(CLnkWatchClientList*)));
  if (lists == nullptr) return LnkErr::NoMemory;
  for (uint64_t i = m_nContextCount; i < n; ++i) {
    lists[i] = MxNew<CLnkWatchClientList>();
    if (lists[i] == nullptr) {
      for (uint64_t k = m_nContextCount; k < i; ++k) MxDelete(lists[k]);
      ModuleMemFree(lists);
      return LnkErr::NoMemory;
    }
  }
  for (uint32_t i = 0; i < m_nContextCount; ++i) lists[i] = m_pparrWatchClients[i];
  ModuleMemFree(m_pparrWatchClients);
  m_pparrWatchClients = lists;
  m_nContextCount = static_cast<uint32_t>(n);
  return LnkErr::None;
}

// Deletes every list and the array, then resets the counter and the count to 0. A list that was
// null is reported as `NoMemory`, but the remaining lists are still deleted.
LnkError CLnkWatchServerR0::DropAllClients() {
  LnkError error = LnkErr::None;
  {
    CLnkNotifyGuard notify(m_notifyLock);
    m_nLastNotificationHandle = 1;
    if (m_pparrWatchClients != nullptr) {
      for (uint32_t i = 0; i < m_nContextCount; ++i) {
        if (m_pparrWatchClients[i] == nullptr) error = LnkErr::NoMemory;
        MxDelete(m_pparrWatchClients[i]);
      }
      ModuleMemFree(m_pparrWatchClients);
    }
    m_pparrWatchClients = nullptr;
    m_nContextCount = 0;
  }
  // After the notification lock: a download takes the table lock first.
  ReleaseSymbolData();
  return error;
}

// The result is the OR of every client's `SendNotifications` result. A client marked for dropping
// during its pass is deleted right after it. The index is not advanced after a removal, so the
// entry that takes place i is visited next.
uint32_t CLnkWatchServerR0::SampleContext(uint32_t context, int64_t now) {
  CLnkNotifyGuard notify(m_notifyLock);
  CLnkWatchClientList* list = NotificationContext(context);
  if (list == nullptr) return 0;
  uint32_t result = 0;
  for (int32_t i = 0; i < list->GetSize();) {
    CLnkWatchClient* client = list->Get(i);
    if (client == nullptr) {
      ++i;
      continue;
    }
    result |= client->SendNotifications(now);
    if (client->DropPending()) {
      list->RemoveAt(i);
      MxDelete(client);
      continue;
    }
    ++i;
  }
  return result;
}

// Fault counts are reported before the pass, and the pass uses a single time for all its clients.
uint32_t CLnkWatchServerR0::SampleContextNow(uint32_t context) {
  int64_t now = 0;
  GetCurrentTime(&now);
  ReportDueFaultCounts();
  return SampleContext(context, now);
}

bool CLnkWatchServerR0::WatchClientAccept(const HopAddr& address) const {
  CLnkNotifyGuard notify(m_notifyLock);
  // A context id of 0xFFFFFFFF searches every context from 0; any other id starts the search at
  // that context number.
  const uint32_t first = m_nContextId == 0xFFFFFFFFu ? 0 : m_nContextId;
  for (uint32_t ctx = first; ctx < m_nContextCount; ++ctx) {
    if (FindWatchClient(ctx, address) != nullptr) return true;
  }
  return false;
}

bool CLnkWatchServerR0::WatchClientList(const HopAddr& source, uint32_t invokeId, uint32_t readLength,
                                        LnkError* error) {
  CLnkNotifyGuard notify(m_notifyLock);
  if (m_pparrWatchClients == nullptr) {
    *error = LnkErr::NotInitialised;
    return false;
  }
  uint64_t watches = 0;
  uint64_t clients = 0;
  for (uint32_t ctx = 0; ctx < m_nContextCount; ++ctx) {
    CLnkWatchClientList* list = m_pparrWatchClients[ctx];
    for (int32_t i = 0; list != nullptr && i < list->GetSize(); ++i) {
      if (list->Get(i) == nullptr) continue;
      ++clients;
      watches += uint64_t(list->Get(i)->WatchCount());
    }
  }
  // A length of 4 answers only the watch count, and 8 answers the watch and client counts. Any
  // other length must hold 8 + 12 bytes per client and is cut to exactly that. With 3 clients, a
  // length of 100 answers 44 bytes and a length of 40 is refused.
  const uint64_t full = 8 + 12 * clients;
  uint32_t length = readLength;
  if (readLength != 4 && readLength != 8) {
    if (readLength < full) {
      *error = LnkErr::SizeWrong;
      return false;
    }
    length = static_cast<uint32_t>(full);
  }
  uint8_t* buffer = AllocResponseBuffer(length, 0);
  if (buffer == nullptr) {
    *error = LnkErr::NoMemory;
    return false;
  }
  uint8_t* a = buffer + kLnkResBufData;
  // Both counts are summed in 64 bits but sent as 32 bits.
  HopPutU32(a, static_cast<uint32_t>(watches));
  if (length >= 8) HopPutU32(a + 4, static_cast<uint32_t>(clients));
  if (length > 8) {
    uint8_t* rec = a + 8;
    for (uint32_t ctx = 0; ctx < m_nContextCount; ++ctx) {
      CLnkWatchClientList* list = m_pparrWatchClients[ctx];
      for (int32_t i = 0; list != nullptr && i < list->GetSize(); ++i) {
        CLnkWatchClient* c = list->Get(i);
        if (c == nullptr) continue;
        HopAddr_Store(c->Address(), rec);
        // Each record is the 8-byte client address, then the watch count shifted up 8 bits with
        // the low byte of the context: 5 watches in context 2 give 0x502.
        HopPutU32(rec + 8, (uint32_t(c->WatchCount()) << 8) | (ctx & 0xFF));
        rec += 12;
      }
    }
  }
  MxIgnore(SendResponseBuffer(false, source, invokeId, buffer), "the requester times out");
  return true;
}
