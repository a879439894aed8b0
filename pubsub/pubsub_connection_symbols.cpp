// Symbols of other tasks: a field resolved through a symbol server whose symbol is
// owned by another task than the connection's I/O task is registered with a relay
// object of that task (one per task, created on demand), a field of the own task
// with the symbol server directly; the registered records are kept per server id
// and bound while the connection is in OP.
#include <cstddef>
#include <cstring>
#include <new>

#include "module/base/mx_format.h"
#include "module/base/mx_result_text.h"
#include "pubsub/pubsub_connection.h"
#include "pubsub/pubsub_device.h"
#include "pubsub/symbol_type_desc.h"

namespace {
// Starting node count of the map from server id to symbol list; the map is grown when an insert
// fails (see RegisterDynSymbol).
constexpr uint32_t kDynSymbolNodes = 20;
// Starting node count of the map from task id to relay object.
constexpr uint32_t kRelayNodes = 4;
constexpr uint32_t kBuckets = 97;
// Nodes that SetAt adds when the relay map is full.
constexpr uint32_t kRelayGrowBy = 5;
}  // namespace

// A circular list per server id; the head is an item without record.
struct PsDynSymbolItem {
  // Links the items of one server id's list in both directions; the head, whose record is null,
  // marks where the list starts and ends.
  PsDynSymbolItem* next;
  PsDynSymbolItem* prev;
  PsDynSymbolRecord* record;
};

namespace {
// Registration block of a relay parameter.
void RelayBlock(uint8_t block[kMxRelayBlockSize], const PsDynSymbolRecord* record) {
  // Four 64-bit words (32 bytes): the symbol size, the name pointer as a number, the written flag
  // and zero. Unregistration rebuilds the block from the same record, so the name pointer and
  // kPsDynWritten must not change while the record is registered.
  const uint64_t words[4] = {record->size, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(record->name)),
                             uint64_t(record->flags & kPsDynWritten), 0};
  std::memcpy(block, words, sizeof(words));
}
}  // namespace

// Task that owns the connection's I/O: m_nIoTask if set, else the parent's IoTask parameter, else
// kMxDefaultTaskOid. RegisterDynSymbol compares each symbol's owner task against it.
uint32_t COpcUaPubSubConnection::IoTaskOid() {
  uint32_t task = m_nIoTask;
  if (task == 0 && m_pParent != nullptr) {
    uint32_t size = 4;
    void* p = &task;
    // A failed read or a size other than 4 counts as no task.
    if (MxFailed(m_pParent->GetObjPara(OpcUaConnPid::IoTask, &size, &p, 0)) || size != 4) task = 0;
  }
  return task != 0 ? task : kMxDefaultTaskOid;
}

// Builds a record for a string NodeId, registers it and binds it. On success field.dynSymbol owns
// the record; on any failure the field keeps none and the record is freed.
MxResult COpcUaPubSubConnection::ResolveApplicationId(const OpcUaNodeId* node, PsFieldRecord& field) {
  if (node == nullptr || node->Kind() != kOpcUaIdString) return MX_E_INVALID_PARAM;
  const uint32_t serverId = field.provider != nullptr ? field.provider->GetServerId() : 0;
  if (serverId == 0) {
    char text[sizeof(m_lastAppIdLog)];
    MxSnprintf(text, sizeof(text), "Unable to resolve application id for namespace %d", node->NamespaceIndex());
    // Logged only when the text differs from the last message, so one namespace failing for many
    // fields logs once until another namespace fails in between.
    if (std::strcmp(text, m_lastAppIdLog) != 0) {
      std::memcpy(m_lastAppIdLog, text, sizeof(text));
      if (m_pDevice != nullptr) m_pDevice->Log(OpcUaPsLog::Error, this, "%s", text);
    }
    return MX_E_INVALID_PARAM;
  }
  const OpcUaString& id = node->StringId();
  const uint32_t length = id.Size() > 0 ? static_cast<uint32_t>(id.Size()) : 0;
  if (length > kLnkMaxSymbolName) return MX_E_INVALID_PARAM;
  // One allocation holds the fixed part up to text, the name and its terminator; for example, an
  // 11-character id needs offsetof(text) + 12 bytes.
  auto* record = static_cast<PsDynSymbolRecord*>(ModuleMemAlloc(offsetof(PsDynSymbolRecord, text) + length + 1));
  if (record == nullptr) return MX_E_NO_MEMORY;
  std::memset(record, 0, offsetof(PsDynSymbolRecord, text));
  if (length != 0) std::memcpy(record->text, id.Data(), length);
  record->text[length] = '\0';
  record->name = record->text;
  // Kept as 16 bits; RelayBlock passes it on to the relay.
  record->size = static_cast<uint16_t>(field.desc.totalSize);
  record->serverId = serverId;
  // A subscriber's records are marked written, and this flag picks the written or read relay
  // parameters.
  record->flags = GetKind() == OpcUaPsKind::Subscriber ? kPsDynWritten : 0;
  MxResult r = RegisterDynSymbol(record);
  if (MxFailed(r)) {
    // RegisterDynSymbol leaves record->server null on failure, so freeing here gives back only
    // memory.
    FreeDynSymbol(record);
    return r;
  }
  field.dynSymbol = record;
  r = BindDynSymbol(record);
  // BindDynSymbol returns MX_OK even when BindSymbol fails; a failed binding shows as record->id 0
  // and becomes MX_E_NOT_FOUND here.
  if (MxFailed(r) || record->id == 0) {
    // A failed binding undoes the registration.
    field.dynSymbol = nullptr;
    // Unlinks the record and frees it through FreeDynSymbol.
    UnregisterDynSymbol(record);
    return MxFailed(r) ? r : MX_E_NOT_FOUND;
  }
  return MX_OK;
}

// Chooses direct or relayed access and links the record into the list of its server id. On success
// record->server holds one reference; every failure path leaves it null, so the caller only frees
// memory.
MxResult COpcUaPubSubConnection::RegisterDynSymbol(PsDynSymbolRecord* record) {
  if (m_pDynSymbols == nullptr) {
    m_pDynSymbols = MxNew<HashMapU32>(kDynSymbolNodes, kBuckets);
    if (m_pDynSymbols == nullptr || !m_pDynSymbols->IsValid()) {
      MxDelete(m_pDynSymbols);
      m_pDynSymbols = nullptr;
      return MX_E_NO_MEMORY;
    }
  }
  void* p = nullptr;
  // The symbol server is looked up by id; the reference it returns is kept in the record or
  // released below.
  MxResult r = ObjectServer()->GetObject(record->serverId, MxIids::SymbolAccess, &p);
  if (MxFailed(r) || p == nullptr) return MxFailed(r) ? r : MX_E_NOINTERFACE;
  auto* access = static_cast<IMxSymbolAccess*>(p);
  uint32_t task = 0;
  r = access->GetOwnerTask(record->name, static_cast<uint32_t>(std::strlen(record->name)), &task);
  // Symbols owned by the I/O task are used directly; kPsDynDirect later skips relay
  // unregistration.
  if (MxSucceeded(r) && task == IoTaskOid()) {
    record->server = access;  // takes the reference
    record->flags |= kPsDynDirect;
  } else if (MxSucceeded(r)) {
    access->Release();
    // Symbols of another task go through that task's relay; the reference from RelayFor replaces
    // the access reference just released.
    record->server = RelayFor(task, record->serverId, &r);
    if (record->server == nullptr) return r;
    IMxObject* relay = nullptr;
    if (MxSucceeded(record->server->QueryInterface(MxIids::Object, reinterpret_cast<void**>(&relay))) &&
        relay != nullptr) {
      uint8_t block[kMxRelayBlockSize];
      RelayBlock(block, record);
      // The relay learns size, name and direction now; the image address follows in
      // EnableRelayedSymbols once the dataset images exist.
      r = relay->SetObjPara((record->flags & kPsDynWritten) != 0 ? MxRelayPid::RegisterWritten : MxRelayPid::RegisterRead,
                            kMxRelayBlockSize, block, 0);
      relay->Release();
    }
    if (MxFailed(r)) {
      record->server->Release();
      record->server = nullptr;
      return r;
    }
    // Tells EnableRelayedSymbols there is a field to enable.
    m_bRelayPending = 1;
  } else {
    access->Release();
    return r;
  }
  // Into the list of its server id.
  auto* item = static_cast<PsDynSymbolItem*>(ModuleMemAlloc(sizeof(PsDynSymbolItem)));
  if (item == nullptr) {
    record->server->Release();
    record->server = nullptr;
    return MX_E_NO_MEMORY;
  }
  item->record = record;
  void* value = nullptr;
  auto* head = m_pDynSymbols->Find(record->serverId, &value) ? static_cast<PsDynSymbolItem*>(value) : nullptr;
  if (head == nullptr) {
    head = static_cast<PsDynSymbolItem*>(ModuleMemAlloc(sizeof(PsDynSymbolItem)));
    bool inserted = head != nullptr && m_pDynSymbols->Insert(record->serverId, head);
    // A failed insert grows the map by five times its node count and tries once more; for example,
    // 20 nodes give Grow(100).
    if (head != nullptr && !inserted && m_pDynSymbols->Grow(5 * m_pDynSymbols->NodeTotal()))
      inserted = m_pDynSymbols->Insert(record->serverId, head);
    if (!inserted) {
      ModuleMemFree(head);
      ModuleMemFree(item);
      record->server->Release();
      record->server = nullptr;
      return MX_E_NO_MEMORY;
    }
    head->next = head->prev = head;
    head->record = nullptr;
  }
  // Appended just before the head, that is at the tail, so records keep their registration order.
  item->next = head;
  item->prev = head->prev;
  head->prev->next = item;
  head->prev = item;
  return MX_OK;
}

// Returns the relay binding of a task with a reference for the caller, creating and starting the
// relay on first use. serverId only goes into a new relay: a later call for the same task returns
// the existing relay whatever serverId it passes. *result holds the reason when null is returned.
IMxSymbolBinding* COpcUaPubSubConnection::RelayFor(uint32_t task, uint32_t serverId, MxResult* result) {
  if (m_pRelays == nullptr) {
    m_pRelays = MxNew<HashMapU32>(kRelayNodes, kBuckets);
    if (m_pRelays == nullptr || !m_pRelays->IsValid()) {
      MxDelete(m_pRelays);
      m_pRelays = nullptr;
      *result = MX_E_NO_MEMORY;
      return nullptr;
    }
  }
  void* value = nullptr;
  IMxObject* relay = m_pRelays->Find(task, &value) ? static_cast<IMxObject*>(value) : nullptr;
  if (relay == nullptr) {
    IMxObjectFactory* factory = nullptr;
    MxResult r = ObjectServer()->QueryInterface(MxIids::ObjectFactory, reinterpret_cast<void**>(&factory));
    if (MxFailed(r) || factory == nullptr) {
      *result = MxFailed(r) ? r : MX_E_NOINTERFACE;
      return nullptr;
    }
    void* p = nullptr;
    char name[48];
    MxSnprintf(name, sizeof(name), "Symbol relay 0x%08X", task);
    r = factory->CreateObject(MxClsids::SymbolRelayObject, MxIids::Object, &p, name, ObjectId(), 0xFFFFFFFFu,
                              kMxStateInit);
    factory->Release();
    if (MxFailed(r) || p == nullptr) {
      *result = MxFailed(r) ? r : MX_E_NOINTERFACE;
      return nullptr;
    }
    relay = static_cast<IMxObject*>(p);
    // Parameter list for the Preop transition: a 12-byte head whose u16 at offset 4 holds the
    // entry count 2, then two 16-byte entries with the parameter id at +4, data length 4 at +8 and
    // the u32 value at +12.
    uint8_t list[12 + 2 * 16] = {};
    HopPutU16(list + 4, 2);
    const uint32_t entries[2][2] = {{MxRelayPid::Task, task}, {MxRelayPid::Server, serverId}};
    for (int i = 0; i < 2; ++i) {
      uint8_t* e = list + 12 + 16 * i;
      HopPutU32(e + 4, entries[i][0]);
      HopPutU32(e + 8, 4);
      HopPutU32(e + 12, entries[i][1]);
    }
    // The relay is driven through Preop, Safeop and Op one state at a time; the first failure
    // stops the sequence.
    r = relay->SetObjState(kMxStatePreop, ObjectServer(), list, sizeof(list));
    if (MxSucceeded(r)) r = relay->SetObjState(kMxStateSafeop, ObjectServer(), nullptr, 0);
    if (MxSucceeded(r)) r = relay->SetObjState(kMxStateOp, ObjectServer(), nullptr, 0);
    // The map takes its own reference; a full map grows by a block of five nodes.
    if (MxSucceeded(r)) r = m_pRelays->SetAt(task, relay, kRelayGrowBy);
    if (MxFailed(r)) {
      // A relay that will not go back to Init would stay bound to the task: said once here.
      const MxResult back = relay->SetObjState(kMxStateInit, ObjectServer(), nullptr, 0);
      if (MxFailed(back))
        Log(OpcUaPsLog::Error, "The symbol relay of task 0x%08X refused to stop: %s.", task, MxResultText(back).text);
      relay->Release();
      *result = r;
      return nullptr;
    }
    // Drops the creation reference; the map's own reference keeps the relay alive.
    relay->Release();
  }
  void* binding = nullptr;
  const MxResult r = relay->QueryInterface(MxIids::SymbolRelay, &binding);
  if (MxFailed(r) || binding == nullptr) {
    *result = MxFailed(r) ? r : MX_E_NOINTERFACE;
    return nullptr;
  }
  *result = MX_OK;
  // The caller stores this reference in record->server, and FreeDynSymbol releases it.
  return static_cast<IMxSymbolBinding*>(binding);
}

// Binds through record->server, which is either the symbol server or a relay, and only in OP. A
// failed BindSymbol leaves record->id 0, and callers read the outcome from record->id.
MxResult COpcUaPubSubConnection::BindDynSymbol(PsDynSymbolRecord* record) {
  if (!InOp()) return MX_E_INVALID_STATE;
  if (record == nullptr || record->server == nullptr) return MxModuleError(LnkErr::Busy);
  const MxResult r =
      record->server->BindSymbol(record->name, static_cast<uint32_t>(std::strlen(record->name)), record);
  if (MxFailed(r)) record->id = 0;
  return MX_OK;
}

void COpcUaPubSubConnection::EnableRelayedSymbols() {
  if (!m_bRelayPending) return;
  // Held across the walk so the dataset table and its images do not change under it.
  m_dataSetLock.Lock();
  bool waiting = false;
  for (uint32_t d = 0; d < m_nDataSets; ++d) {
    PsDataSetRecord& rec = m_pDataSets[d];
    for (uint32_t f = 0; rec.fields != nullptr && f < rec.fieldCount; ++f) {
      PsFieldRecord& field = rec.fields[f];
      // Direct fields and fields already enabled are skipped, so each field is enabled once.
      if (!IsRelayed(field) || field.relayEnabled) continue;
      PsDynSymbolRecord* record = field.dynSymbol;
      // The dataset images come after the fields are resolved.
      if (rec.imageA == nullptr || record->server == nullptr || record->id == 0) {
        // Only a missing image, or a refused EnableSymbol below, keeps the pending flag set; a
        // field without server or id is skipped without keeping it set.
        waiting = waiting || rec.imageA == nullptr;
        continue;
      }
      IMxSymbolRelay* relay = nullptr;
      if (MxSucceeded(record->server->QueryInterface(MxIids::SymbolRelay, reinterpret_cast<void**>(&relay))) &&
          relay != nullptr) {
        // The relay gets the field's place in the A image; for example, datasetOffset 24 and
        // totalSize 8 give imageA + 24 and 8 bytes.
        const MxResult r = relay->EnableSymbol(record->name, static_cast<uint32_t>(std::strlen(record->name)),
                                               rec.imageA + field.datasetOffset, field.desc.totalSize);
        relay->Release();
        if (MxSucceeded(r)) field.relayEnabled = 1;
        else waiting = true;
      }
    }
  }
  m_bRelayPending = waiting ? 1 : 0;
  m_dataSetLock.Unlock();
}

// Scans every list whose key equals record->serverId, under the map lock; the returned item is
// used after the lock is released.
PsDynSymbolItem* COpcUaPubSubConnection::FindDynSymbol(const PsDynSymbolRecord* record) {
  if (m_pDynSymbols == nullptr || record == nullptr) return nullptr;
  PsDynSymbolItem* found = nullptr;
  m_pDynSymbols->Lock();
  uint32_t key = 0;
  void* value = nullptr;
  for (bool more = m_pDynSymbols->FirstLocked(&key, &value); more && found == nullptr;
       more = m_pDynSymbols->NextLocked(&key, &value)) {
    if (key != record->serverId) continue;
    auto* head = static_cast<PsDynSymbolItem*>(value);
    for (PsDynSymbolItem* i = head->next; i != head; i = i->next)
      if (i->record == record) found = i;
  }
  m_pDynSymbols->Unlock();
  return found;
}

// Gives back the bound handle, the server reference and the memory. Callers unlink the record's
// item before calling.
void COpcUaPubSubConnection::FreeDynSymbol(PsDynSymbolRecord* record) {
  if (record == nullptr) return;
  // A bound symbol holds a handle at its symbol server.
  if (record->id != 0 && ObjectServer() != nullptr) {
    IMxSymbolServer* server = nullptr;
    if (MxSucceeded(ObjectServer()->GetObject(record->serverId, MxIids::SymbolServer, reinterpret_cast<void**>(&server))) &&
        server != nullptr) {
      MxIgnore(server->ReleaseHandle(record->id), "giving a handle back: nothing left to undo");
      server->Release();
    }
  }
  if (record->server != nullptr) record->server->Release();
  ModuleMemFree(record);
}

// Sends the unregister block to the relay of a relayed record, unlinks and frees the record, and
// drops its server list once empty. A record found in no list is left untouched.
void COpcUaPubSubConnection::UnregisterDynSymbol(PsDynSymbolRecord* record) {
  PsDynSymbolItem* item = FindDynSymbol(record);
  if (item == nullptr) return;
  IMxObject* relay = nullptr;
  MxGuid classId{};
  if ((record->flags & kPsDynDirect) == 0 && record->server != nullptr &&
      MxSucceeded(record->server->QueryInterface(MxIids::Object, reinterpret_cast<void**>(&relay))) &&
      relay != nullptr) {
    // Only an object of the symbol relay class gets the unregister block.
    if (MxSucceeded(relay->GetClassId(&classId)) && classId == MxClsids::SymbolRelayObject) {
      uint8_t block[kMxRelayBlockSize];
      RelayBlock(block, record);
      MxIgnore(relay->SetObjPara(
                   (record->flags & kPsDynWritten) != 0 ? MxRelayPid::UnregisterWritten : MxRelayPid::UnregisterRead,
                   kMxRelayBlockSize, block, 0),
               "teardown: nothing left to undo");
    }
    relay->Release();
  }
  const uint32_t serverId = record->serverId;
  // The head is the only item with a null record, so walking forward from the item reaches it.
  PsDynSymbolItem* head = item->next;
  while (head->record != nullptr) head = head->next;
  item->prev->next = item->next;
  item->next->prev = item->prev;
  ModuleMemFree(item);
  FreeDynSymbol(record);
  // An empty list leaves the map.
  if (head->next == head) {
    m_pDynSymbols->Remove(serverId, nullptr);
    ModuleMemFree(head);
  }
}

// Empties the whole server-id map: each list is taken out of the map first, then each record is
// unregistered from its relay and freed together with its item.
void COpcUaPubSubConnection::ReleaseDynSymbols() {
  if (m_pDynSymbols == nullptr) return;
  uint32_t key = 0;
  void* value = nullptr;
  for (;;) {
    // The lock covers only the lookup of the first entry; the removal happens after it.
    m_pDynSymbols->Lock();
    const bool any = m_pDynSymbols->FirstLocked(&key, &value);
    m_pDynSymbols->Unlock();
    if (!any) break;
    m_pDynSymbols->Remove(key, nullptr);
    auto* head = static_cast<PsDynSymbolItem*>(value);
    for (PsDynSymbolItem* i = head->next; i != head;) {
      PsDynSymbolItem* next = i->next;
      PsDynSymbolRecord* record = i->record;
      {
        if ((record->flags & kPsDynDirect) == 0 && record->server != nullptr) {
          IMxObject* relay = nullptr;
          if (MxSucceeded(record->server->QueryInterface(MxIids::Object, reinterpret_cast<void**>(&relay))) &&
              relay != nullptr) {
            uint8_t block[kMxRelayBlockSize];
            RelayBlock(block, record);
            MxIgnore(relay->SetObjPara((record->flags & kPsDynWritten) != 0 ? MxRelayPid::UnregisterWritten
                                                                            : MxRelayPid::UnregisterRead,
                                       kMxRelayBlockSize, block, 0),
                     "teardown: nothing left to undo");
            relay->Release();
          }
        }
        FreeDynSymbol(record);
      }
      ModuleMemFree(i);
      i = next;
    }
    ModuleMemFree(head);
  }
}

// Takes every relay out of the map, lowers its state and drops it.
void COpcUaPubSubConnection::ReleaseRelayObjects() {
  if (m_pRelays == nullptr) return;
  uint32_t key = 0;
  void* value = nullptr;
  for (;;) {
    m_pRelays->Lock();
    const bool any = m_pRelays->FirstLocked(&key, &value);
    m_pRelays->Unlock();
    if (!any) break;
    auto* relay = static_cast<IMxObject*>(value);
    // The extra reference keeps the relay alive after the map drops its own.
    relay->AddRef();
    m_pRelays->RemoveRef(key);
    // Lowered one state at a time, stopping at the first failure.
    uint32_t state = 0;
    // Each step requests state >> 1 and stops at kMxStateInit or at the first refused step; a
    // relay whose state cannot be read is only released.
    if (MxSucceeded(relay->GetObjState(&state)))
      for (; state > kMxStateInit; state >>= 1)
        if (MxFailed(relay->SetObjState(state >> 1, ObjectServer(), nullptr, 0))) break;
    relay->Release();
  }
}

namespace {
// Every field of the datasets in use that has a registered record.
template <typename Fn>
void EachDynRecord(PsDataSetRecord* sets, uint32_t count, Fn fn) {
  for (uint32_t d = 0; sets != nullptr && d < count; ++d)
    for (uint32_t f = 0; sets[d].fields != nullptr && f < sets[d].fieldCount; ++f)
      if (sets[d].fields[f].dynSymbol != nullptr) fn(*sets[d].fields[f].dynSymbol);
}
}  // namespace

// Works in two modes. With serverId 0 it records each distinct server id of the fields' records in
// m_pPending, created on first use. With another id it counts that server's nonzero handles and
// copies up to *count of them; *count then holds the full number. For example, room for 2 with
// three handles writes two and reports 3, so callers measure first with handles null.
void COpcUaPubSubConnection::CollectServerHandles(uint32_t serverId, uint32_t* handles, uint32_t* count) {
  const uint32_t room = count != nullptr ? *count : 0;
  uint32_t n = 0;
  m_dataSetLock.Lock();
  if (serverId == 0 && m_pPending == nullptr) m_pPending = MxNew<HashMapU32>(kPsMaxPendingServers, kPsMapBuckets);
  EachDynRecord(m_pDataSets, m_nDataSets, [&](const PsDynSymbolRecord& record) {
    if (serverId == 0) {
      if (m_pPending != nullptr && m_pPending->IsValid() && !m_pPending->Contains(record.serverId))
        m_pPending->Insert(record.serverId, nullptr);
    } else if (record.serverId == serverId && record.id != 0) {
      if (handles != nullptr && n < room) handles[n] = record.id;
      ++n;
    }
  });
  m_dataSetLock.Unlock();
  if (count != nullptr) *count = n;
}

// Copies at most kPsMaxPendingServers ids, so servers needs room for that many, and m_pPending
// must exist.
uint32_t COpcUaPubSubConnection::PendingServerIds(uint32_t* servers) const {
  uint32_t n = 0;
  uint32_t key = 0;
  for (bool more = m_pPending->First(&key, nullptr); more && n < kPsMaxPendingServers;
       more = m_pPending->Next(&key, nullptr))
    servers[n++] = key;
  return n;
}

// Gives back each symbol server's handles in one request. For each pending server id it counts the
// handles, collects them and sends them with RequestSymbolInfo. On success the records drop their
// ids, so FreeDynSymbol does not release those handles again.
void COpcUaPubSubConnection::ReleaseServerSymbols() {
  CollectServerHandles(0, nullptr, nullptr);
  if (m_pPending == nullptr || !m_pPending->IsValid()) return;
  uint32_t servers[kPsMaxPendingServers];
  const uint32_t n = PendingServerIds(servers);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t count = 0;
    CollectServerHandles(servers[i], nullptr, &count);
    // A server awaited for its symbol information holds no handle of ours.
    if (count == 0) continue;
    // Four bytes per handle; for example, 10 handles make a 40-byte list.
    const uint64_t bytes = 4ull * count;
    auto* list = bytes <= 0xFFFFFFFFull ? static_cast<uint32_t*>(ModuleMemAlloc(static_cast<size_t>(bytes))) : nullptr;
    MxResult r = list != nullptr ? MX_OK : MX_E_NO_MEMORY;
    if (MxSucceeded(r)) CollectServerHandles(servers[i], list, &count);
    IMxSymbolInfoRequest* request = nullptr;
    if (MxSucceeded(r)) r = ObjectServer()->GetObject(servers[i], MxIids::SymbolInfoRequest, reinterpret_cast<void**>(&request));
    if (MxSucceeded(r) && request == nullptr) r = MX_E_NOINTERFACE;
    if (MxSucceeded(r)) {
      // The list length is passed in bytes.
      r = request->RequestSymbolInfo(ObjectId(), servers[i], 4 * count, list);
      request->Release();
    }
    ModuleMemFree(list);
    if (MxFailed(r)) {
      // Nothing will answer: the records give their handles back one by one when freed,
      // and the restart does not wait for this server.
      m_pPending->Remove(servers[i]);
      Log(OpcUaPsLog::Error, "Symbol handles of server 0x%08X released one by one: %s.", servers[i],
          MxResultText(r).text);
      continue;
    }
    // The handles are the server's again; its answer hands them back for release.
    const uint32_t server = servers[i];
    m_dataSetLock.Lock();
    EachDynRecord(m_pDataSets, m_nDataSets, [&](PsDynSymbolRecord& record) {
      // A zero id makes FreeDynSymbol skip ReleaseHandle for this record.
      if (record.serverId == server) record.id = 0;
    });
    m_dataSetLock.Unlock();
  }
}
