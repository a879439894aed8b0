// Creation, online update and deletion of the device's children: the creation
// protocol with the runtime (ports 10 and 12), the pending-creation map, the end of
// a configuration load and its undoing when a step fails.
#include <cstring>

#include "module/base/mx_result_text.h"
#include "pubsub/pubsub_creation_record.h"
#include "pubsub/pubsub_device.h"

// One creation in flight, kept in m_pPending under number, which is also the invoke id of every
// write it sends. Each successful write confirmation moves state on: 0 takes the same-named object
// to Safeop, 1 takes it to Init, 2 sends the creation record, 3 finds the new object and sets it
// to Op, and the confirmation received in state 4 ends the creation.
struct COpcUaPubSubDevice::PendingCreation {
  uint32_t state;
  uint32_t number;
  uint32_t invokeId;
  HopAddr requester;
  uint32_t objectId;  // the same-named object (states 0, 1), then the new one
  uint32_t length;
  // Trailing storage for the creation record; the entry is allocated with length bytes past the
  // struct, so record holds all of it.
  uint8_t record[1];
};

namespace {
constexpr uint16_t kStatePort = 10;
constexpr uint16_t kCreatePort = 12;
// Index group of the 12-byte state writes (object id, target state, zero), sent both to the state
// port and to the create port.
constexpr uint32_t kStateGroup = 0x100;
// Index group of the write that carries the creation record to the create port.
constexpr uint32_t kCreateGroup = 3;

bool NameIs(IMxObject* obj, const char* name) {
  // One byte longer than NameSize and zero-filled, so a name of full length still ends in a
  // terminator; strncmp then compares at most NameSize characters.
  char buffer[PsRecord::NameSize + 1] = {};
  MxIgnore(obj->GetObjectName(buffer, sizeof(buffer)), "the buffer starts empty and stays so");
  return std::strncmp(buffer, name, PsRecord::NameSize) == 0;
}
}  // namespace

// Looks for a child or a dataset with that object name.
void COpcUaPubSubDevice::FindChildByName(const char* name, IOpcUaPubSubObject** object, uint32_t* objectId,
                                         bool* exists) {
  *object = nullptr;
  *objectId = 0;
  *exists = false;
  // Returns true on a name match, which stops the walk. exists is set even when the object lacks
  // the PubSubObject interface; the caller then gets a null object but a true exists, and creation
  // starts by stopping the old object.
  auto visit = [&](IMxBase* value) -> bool {
    IMxObject* obj = nullptr;
    if (MxFailed(value->QueryInterface(MxIids::Object, reinterpret_cast<void**>(&obj))) || obj == nullptr) return false;
    const bool match = NameIs(obj, name);
    if (match) {
      *exists = true;
      // An id that cannot be read is reported as 0.
      if (MxFailed(obj->GetObjectId(objectId))) *objectId = 0;
      if (MxFailed(value->QueryInterface(OpcUaPsIids::PubSubObject, reinterpret_cast<void**>(object))))
        *object = nullptr;
    }
    // Only the Object interface is dropped here; the PubSubObject reference put in *object belongs
    // to the caller.
    obj->Release();
    return match;
  };
  // Children are searched before datasets, and a match among children skips the dataset map.
  if (m_pChildren != nullptr) {
    m_pChildren->Lock();
    uint32_t key = 0;
    void* value = nullptr;
    bool found = false;
    // The map stays locked for the whole walk, and the walk ends at the first match.
    for (bool more = m_pChildren->FirstLocked(&key, &value); more && !found; more = m_pChildren->NextLocked(&key, &value))
      found = visit(static_cast<IOpcUaPubSubBox*>(value));
    m_pChildren->Unlock();
    if (found) return;
  }
  if (m_pDataSets != nullptr) {
    m_pDataSets->Lock();
    HashMapKey key{};
    IMxBase* value = nullptr;
    bool found = false;
    for (bool more = m_pDataSets->FirstLocked(&key, &value); more && !found; more = m_pDataSets->NextLocked(&key, &value))
      found = visit(value);
    m_pDataSets->Unlock();
  }
}

// Starts an apply by clearing the used mark of every child and dataset that has the PubSubObject
// interface. UpdateParameters marks the objects the new configuration names, and FinishApply
// deletes those still at 0. When either map is missing, nothing is marked.
MxResult COpcUaPubSubDevice::PrepareApply() {
  auto mark = [](IMxBase* value) {
    IOpcUaPubSubObject* o = nullptr;
    if (MxSucceeded(value->QueryInterface(OpcUaPsIids::PubSubObject, reinterpret_cast<void**>(&o))) && o != nullptr) {
      o->SetUsed(0);
      o->Release();
    }
  };
  if (m_pChildren == nullptr || m_pDataSets == nullptr) return MX_E_INVALID_STATE;
  m_pChildren->Lock();
  uint32_t key = 0;
  void* value = nullptr;
  for (bool more = m_pChildren->FirstLocked(&key, &value); more; more = m_pChildren->NextLocked(&key, &value))
    mark(static_cast<IOpcUaPubSubBox*>(value));
  m_pChildren->Unlock();
  m_pDataSets->Lock();
  HashMapKey name{};
  IMxBase* ds = nullptr;
  for (bool more = m_pDataSets->FirstLocked(&name, &ds); more; more = m_pDataSets->NextLocked(&name, &ds)) mark(ds);
  m_pDataSets->Unlock();
  return MX_OK;
}

// Marks the object used, then walks the record's parameters and writes only those whose value
// really differs. The first parameter that needs a restart stops the object once, and
// EndUpdate(restart) closes the update, even when nothing was written.
MxResult COpcUaPubSubDevice::UpdateParameters(IOpcUaPubSubObject* child, const uint8_t* record, uint32_t length) {
  child->SetUsed(1);
  IMxObject* obj = nullptr;
  MxResult r = child->QueryInterface(MxIids::Object, reinterpret_cast<void**>(&obj));
  uint32_t written = 0;
  bool restart = false;
  uint32_t cursor = 0, id = 0, n = 0;
  const uint8_t* data = nullptr;
  uint8_t* current = nullptr;
  // The walk ends when the record has no more parameters or when the interface query or a write
  // has failed.
  while (MxSucceeded(r) && PsRecord_Param(record, length, &cursor, &id, &data, &n)) {
    if (!child->HasChanged(id, data, n)) continue;
    // Same length and bytes as now: nothing to write.
    uint32_t have = n;
    // At least one byte, so a zero-length parameter still gets a buffer to read into.
    current = static_cast<uint8_t*>(ModuleMemAlloc(n != 0 ? n : 1));
    if (current == nullptr) {
      r = MX_E_NO_MEMORY;
      break;
    }
    void* p = current;
    // have goes in as the buffer size and comes back as the length read, and p may be redirected,
    // so the comparison below uses p and have rather than current.
    const MxResult g = obj->GetObjPara(id, &have, &p, 0);
    // Equal only when the read succeeded with the same length and the same bytes. For example, a
    // 4-byte value reading back as 4 identical bytes is skipped; a 2-byte read is written.
    const bool same = MxSucceeded(g) && have == n && p != nullptr && (n == 0 || std::memcmp(p, data, n) == 0);
    ModuleMemFree(current);
    current = nullptr;
    if (same) continue;
    // NeedsRestart is asked only until the first true, so StopForUpdate runs at most once per
    // update.
    if (!restart && child->NeedsRestart(id, data, n)) {
      MxIgnore(child->StopForUpdate(), "stopping for an update cannot fail");
      restart = true;
    }
    // A failed write leaves r failed, which ends the loop and turns the whole update into Aborted.
    r = obj->SetObjPara(id, n, data, 0);
    if (MxSucceeded(r)) ++written;
  }
  if (obj != nullptr) obj->Release();
  // Any failure is logged with its code and reported as Aborted, without calling EndUpdate.
  if (MxFailed(r)) {
    Log(OpcUaPsLog::Error, this, "Error updating pubsub object (hr=0x%X)%s", r.Word(),
        MxResultMeaning(r).text);
    return MxModuleError(LnkErr::Aborted);
  }
  if (written == 1)
    Log(OpcUaPsLog::Info, this,
        restart ? "Successfully updated 1 parameter. Statemachine restarting..." : "Successfully updated 1 parameter.");
  else if (written != 0)
    Log(OpcUaPsLog::Info, this,
        restart ? "Successfully updated %d parameters. Statemachine restarting..." : "Successfully updated %d parameters.",
        static_cast<int>(written));
  // A failing EndUpdate also reports Aborted.
  return MxFailed(child->EndUpdate(restart)) ? MxModuleError(LnkErr::Aborted) : MX_OK;
}

MxResult COpcUaPubSubDevice::CreateOrUpdateObject(uint8_t* record, uint32_t length, uint32_t kind, uint32_t invokeId,
                                                  const HopAddr& requester) {
  // Kinds 0 to 3 choose one of four consecutive class ids; any larger kind is refused before the
  // record is touched.
  if (kind > 3) return MX_E_DATA_INVALID;
  return CreateOrUpdateClass(MxClsid(0x03130091 + kind), record, length, invokeId, requester);
}

MxResult COpcUaPubSubDevice::CreateConnection(uint8_t* record, uint32_t length, bool publisher, uint32_t invokeId,
                                              const HopAddr& requester) {
  // The publisher and subscriber connection classes; the publisher id matches the one
  // COpcUaPublisher's constructor passes.
  return CreateOrUpdateClass(MxClsid(publisher ? 0x0313008E : 0x0313008D), record, length, invokeId, requester);
}

// Stamps the class id, an object id of 0xFFFFFFFF, this device as parent and Safeop as initial
// state into the caller's record. A same-named object with the PubSubObject interface is updated
// in place; otherwise a pending creation starts and kPubSubPending is returned, and EndCreation
// later sends the real result to the requester.
MxResult COpcUaPubSubDevice::CreateOrUpdateClass(const MxGuid& classId, uint8_t* record, uint32_t length,
                                                 uint32_t invokeId, const HopAddr& requester) {
  if (MxFailed(PsRecord_Check(record, length))) return MX_E_DATA_INVALID;
  classId.Store(record + PsRecord::ClassId);
  HopPutU32(record + PsRecord::ObjectId, 0xFFFFFFFFu);
  HopPutU32(record + PsRecord::ParentId, ObjectId());
  HopPutU32(record + PsRecord::InitialState, kMxStateSafeop);
  const char* name = reinterpret_cast<const char*>(record + PsRecord::Name);
  IOpcUaPubSubObject* existing = nullptr;
  uint32_t existingId = 0;
  bool exists = false;
  FindChildByName(name, &existing, &existingId, &exists);
  if (existing != nullptr) {
    const MxResult r = UpdateParameters(existing, record, length);
    existing->Release();
    return r;
  }
  // HeartBeat is created at most once per device; a later request without an existing object
  // returns OK and creates nothing.
  if (std::strcmp(name, "HeartBeat") == 0) {
    if (m_bHeartBeatCreated) return MX_OK;
    m_bHeartBeatCreated = 1;
  }
  if (m_pPending == nullptr) return MX_E_INVALID_STATE;
  // A full map refuses; an entry is never replaced.
  if (m_pPending->Count() >= kPubSubPendingCreations) return MxModuleError(LnkErr::NoMoreHandles);
  // Header plus record; the one-byte record array leaves a spare byte.
  auto* entry = static_cast<PendingCreation*>(ModuleMemAlloc(sizeof(PendingCreation) + length));
  if (entry == nullptr) return MX_E_NO_MEMORY;
  // Numbers below 0x100 are skipped after wrapping, and numbers still pending are passed over. For
  // example, with m_nNextCreation at 0xFFFFFFFF the entry gets 0xFFFFFFFF and the counter restarts
  // at 0x100.
  do {
    entry->number = m_nNextCreation++;
    if (m_nNextCreation == 0) m_nNextCreation = 0x100;
  } while (m_pPending->Contains(entry->number));
  // A same-named object without the update interface is first taken to Safeop and then Init; with
  // no such object, creation starts directly with the record.
  entry->state = exists ? 0 : 2;
  entry->invokeId = invokeId;
  entry->requester = requester;
  entry->objectId = existingId;
  entry->length = length;
  std::memcpy(entry->record, record, length);
  if (!m_pPending->Insert(entry->number, entry)) {
    ModuleMemFree(entry);
    return MxModuleError(LnkErr::NoMoreHandles);
  }
  // The first write could not be sent: the entry is withdrawn, so no confirmation will find it.
  if (MxFailed(StartCreation(entry))) {
    m_pPending->Remove(entry->number);
    ModuleMemFree(entry);
    return MX_E_DATA_INVALID;
  }
  return kPubSubPending;
}

// Sends one write for the entry's current state and advances state. LnkWriteCon calls it again
// after each successful confirmation, so the steps run strictly one at a time.
MxResult COpcUaPubSubDevice::StartCreation(PendingCreation* entry) {
  const HopAddr statePort = LocalAddress(kStatePort);
  const HopAddr createPort = LocalAddress(kCreatePort);
  uint8_t request[12];
  switch (entry->state) {
    case 0:
    case 1:
      HopPutU32(request, entry->objectId);
      HopPutU32(request + 4, entry->state == 0 ? kMxStateSafeop : kMxStateInit);
      HopPutU32(request + 8, 0);
      ++entry->state;
      // After the increment, the Safeop write (now state 1) goes to the state port and the Init
      // write (now state 2) goes to the create port.
      return LnkWriteReq(entry->state == 1 ? statePort : createPort, entry->number, kStateGroup, 0, 12, request);
    case 2:
      entry->state = 3;
      return LnkWriteReq(createPort, entry->number, kCreateGroup, 0, entry->length, entry->record);
    case 3: {
      IOpcUaPubSubObject* obj = nullptr;
      bool exists = false;
      // The new object is found by its name, and its id replaces objectId; if it is not found, the
      // creation ends with MX_E_NOT_FOUND through LnkWriteCon.
      FindChildByName(reinterpret_cast<const char*>(entry->record + PsRecord::Name), &obj, &entry->objectId, &exists);
      if (obj != nullptr) obj->Release();
      if (!exists) return MX_E_NOT_FOUND;
      // During a load, every created id is kept so that a failed load can delete them. The array
      // grows to 16, then doubles (16, 32, 64...), and a failed reallocation leaves the old array
      // in place.
      if (m_bLoading) {
        if (m_nLoadCreated == m_nLoadCreatedCap) {
          const uint32_t cap = m_nLoadCreatedCap == 0 ? 16 : m_nLoadCreatedCap * 2;
          auto* p = static_cast<uint32_t*>(MxMemReallocate(m_pLoadCreated, sizeof(uint32_t) * size_t(cap), nullptr, 0));
          if (p == nullptr) return MX_E_NO_MEMORY;
          m_pLoadCreated = p;
          m_nLoadCreatedCap = cap;
        }
        m_pLoadCreated[m_nLoadCreated++] = entry->objectId;
      }
      HopPutU32(request, entry->objectId);
      HopPutU32(request + 4, kMxStateOp);
      HopPutU32(request + 8, 0);
      entry->state = 4;
      // The confirmation of this Op write arrives with state 4 and ends the creation with success.
      return LnkWriteReq(statePort, entry->number, kStateGroup, 0, 12, request);
    }
    default:
      return MX_E_INVALID_STATE;
  }
}

// Confirmations whose invoke id is not a pending number go to the base class. For a pending entry,
// an error result ends it, a success in state 4 ends it with 0, and any other success runs the
// next step; a step that cannot be sent ends the creation with its link error number.
void COpcUaPubSubDevice::LnkWriteCon(const HopAddr& source, uint32_t invokeId, uint32_t result) {
  void* value = nullptr;
  if (m_pPending == nullptr || !m_pPending->Find(invokeId, &value) || value == nullptr)
    return CMxDeviceObject::LnkWriteCon(source, invokeId, result);
  auto* entry = static_cast<PendingCreation*>(value);
  if (result != 0) return EndCreation(entry, result);
  if (entry->state == 4) return EndCreation(entry, 0);
  const MxResult r = StartCreation(entry);
  if (MxFailed(r)) EndCreation(entry, MxLnkErrorOf(r).Number());
}

// The entry leaves the map and is freed before any reply, so requester and invokeId are copied
// first. Outside a load the result goes straight to the requester; during a load it feeds the
// load's state instead.
void COpcUaPubSubDevice::EndCreation(PendingCreation* entry, uint32_t result) {
  m_pPending->Remove(entry->number);
  const HopAddr requester = entry->requester;
  const uint32_t invokeId = entry->invokeId;
  ModuleMemFree(entry);
  if (!m_bLoading) {
    MxIgnore(LnkWriteRes(requester, invokeId, result), "the requester times out");
    return;
  }
  // Only the first failure of a load is kept; later ones leave m_loadFailure unchanged.
  if (result != 0 && MxSucceeded(m_loadFailure)) m_loadFailure = MxModuleError(LnkError::FromNumber(result));
  ContinueLoad();
}

// Sets every used mark to 1, so a following FinishApply would collect nothing. Unlike
// PrepareApply, it expects both maps to exist.
void COpcUaPubSubDevice::MarkAllUsed() {
  auto mark = [](IMxBase* value) {
    IOpcUaPubSubObject* o = nullptr;
    if (MxSucceeded(value->QueryInterface(OpcUaPsIids::PubSubObject, reinterpret_cast<void**>(&o))) && o != nullptr) {
      o->SetUsed(1);
      o->Release();
    }
  };
  m_pChildren->Lock();
  uint32_t key = 0;
  void* value = nullptr;
  for (bool more = m_pChildren->FirstLocked(&key, &value); more; more = m_pChildren->NextLocked(&key, &value))
    mark(static_cast<IOpcUaPubSubBox*>(value));
  m_pChildren->Unlock();
  m_pDataSets->Lock();
  HashMapKey name{};
  IMxBase* ds = nullptr;
  for (bool more = m_pDataSets->FirstLocked(&name, &ds); more; more = m_pDataSets->NextLocked(&name, &ds)) mark(ds);
  m_pDataSets->Unlock();
}

// All creations of a load have ended: finish it, or undo what it created.
void COpcUaPubSubDevice::CompleteLoad() {
  // FreePlan runs first on both paths. On success, a pending FinishApply means a delete pass is
  // running and the load stays open; any other result installs the new configuration through
  // ReleaseLoad.
  if (!m_bLoading) return;
  FreePlan();
  if (MxSucceeded(m_loadFailure)) {
    const MxResult r = FinishApply(m_loadRequester, m_nLoadInvokeId);
    if (r == kPubSubPending) return;
    ReleaseLoad();
    return;
  }
  Log(OpcUaPsLog::Error, this, "Error applying pubsub configuration: %s", MxResultText(m_loadFailure).text);
  // Objects that existed before the load are protected from deletion by marking all of them used.
  MarkAllUsed();
  // With objects created by this load and no delete pass in state 4 or 2, their ids become the
  // delete list and the reply waits for that pass; otherwise the load is aborted at once.
  if (m_nLoadCreated != 0 && m_nDeleteState != 4 && m_nDeleteState != 2) {
    ModuleMemFree(m_pDeleteIds);
    // Ownership of the array moves to the delete list; the load's pointer and counts are cleared
    // so the array is not freed twice.
    m_pDeleteIds = m_pLoadCreated;
    m_nDeleteCount = m_nLoadCreated;
    m_pLoadCreated = nullptr;
    m_nLoadCreated = m_nLoadCreatedCap = 0;
    m_deleteRequester = m_loadRequester;
    m_nDeleteInvokeId = m_nLoadInvokeId;
    m_nDeleteState = 4;
    return;
  }
  AbortLoad(m_loadFailure);
}

// Drops the half-loaded configuration, keeps m_pConfig as it was, and replies with the failure's
// link error number. The result is copied before m_loadFailure is reset so the next load starts
// clean.
void COpcUaPubSubDevice::AbortLoad(MxResult result) {
  MxDelete(m_pLoading);
  m_pLoading = nullptr;
  m_bLoading = 0;
  m_nLoadCreated = 0;
  const MxResult failure = result;
  m_loadFailure = MX_OK;
  MxIgnore(LnkWriteRes(m_loadRequester, m_nLoadInvokeId, MxLnkErrorOf(failure).Number()), "the requester times out");
}

MxResult COpcUaPubSubDevice::FinishApply(const HopAddr& requester, uint32_t invokeId) {
  // A delete pass in state 4 or 2 is still running, so a second one is refused as Busy.
  if (m_nDeleteState == 4 || m_nDeleteState == 2) return MxModuleError(LnkErr::Busy);
  if (m_pChildren == nullptr || m_pDataSets == nullptr) return MX_E_INVALID_STATE;
  // At most 510 ids are gathered per pass; unmarked objects beyond that are not collected.
  uint32_t ids[510];
  uint32_t n = 0;
  auto collect = [&](IMxBase* value) {
    IOpcUaPubSubObject* o = nullptr;
    if (MxFailed(value->QueryInterface(OpcUaPsIids::PubSubObject, reinterpret_cast<void**>(&o))) || o == nullptr) return;
    IMxObject* obj = nullptr;
    // Only objects the new configuration left unmarked and that are not protected are collected.
    if (o->GetUsed() == 0 && !o->IsProtected() &&
        MxSucceeded(value->QueryInterface(MxIids::Object, reinterpret_cast<void**>(&obj))) && obj != nullptr) {
      if (n < 510 && MxSucceeded(obj->GetObjectId(&ids[n]))) ++n;
      obj->Release();
    }
    o->Release();
  };
  m_pChildren->Lock();
  uint32_t key = 0;
  void* value = nullptr;
  for (bool more = m_pChildren->FirstLocked(&key, &value); more; more = m_pChildren->NextLocked(&key, &value))
    collect(static_cast<IOpcUaPubSubBox*>(value));
  m_pChildren->Unlock();
  m_pDataSets->Lock();
  HashMapKey name{};
  IMxBase* ds = nullptr;
  for (bool more = m_pDataSets->FirstLocked(&name, &ds); more; more = m_pDataSets->NextLocked(&name, &ds)) collect(ds);
  m_pDataSets->Unlock();
  // Nothing to delete: the apply completes at once with OK.
  if (n == 0) return MX_OK;
  auto* list = static_cast<uint32_t*>(ModuleMemAlloc(sizeof(uint32_t) * n));
  if (list == nullptr) return MX_E_NO_MEMORY;
  std::memcpy(list, ids, sizeof(uint32_t) * n);
  // The gathered ids replace any previous delete list, and state 4 hands them to the delete pass;
  // the reply waits for it.
  ModuleMemFree(m_pDeleteIds);
  m_pDeleteIds = list;
  m_nDeleteCount = n;
  m_deleteRequester = requester;
  m_nDeleteInvokeId = invokeId;
  m_nDeleteState = 4;
  return kPubSubPending;
}

// The loaded configuration replaces the active one, which is deleted, and the requester receives
// success.
void COpcUaPubSubDevice::ReleaseLoad() {
  if (!m_bLoading) return;
  MxDelete(m_pConfig);
  m_pConfig = m_pLoading;
  m_pLoading = nullptr;
  m_bLoading = 0;
  m_nLoadCreated = 0;
  MxIgnore(LnkWriteRes(m_loadRequester, m_nLoadInvokeId, 0), "the requester times out");
}
