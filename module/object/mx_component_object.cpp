/*
 * Base of reference-counted objects whose states step through INIT, PREOP, SAFEOP and OP, one step
 * at a time, through virtual hooks. SetObjState walks up or down from the current state and calls
 * one hook per step. The INIT to PREOP step takes a reference to the object server, registers the
 * object id and applies the parameter list, read by MxParamListReader, through SetObjPara. The
 * held server then serves callback registration with tasks, parent lookups and logging. The
 * destructor unregisters the object and releases the server.
 */
#include "module/object/mx_component_object.h"

#include <cstdio>
#include <cstring>

#include "module/base/mx_result_text.h"
#include "module/messaging/hop_addr.h"

namespace {

bool IsObjectState(uint32_t s) {
  return s == kMxStateInit || s == kMxStatePreop || s == kMxStateSafeop || s == kMxStateOp;
}
}  // namespace

MxParamListReader::MxParamListReader(const uint8_t* list, uint32_t size) : m_list(list), m_size(size) {
  // A null list or one shorter than 12 bytes leaves the count as initialised. Otherwise the count
  // is read as 16 bits at byte 4.
  if (list != nullptr && size >= 12) m_count = HopGetU16(list + 4);
}

// Each entry is a 12-byte head (context, id, length) followed by its data. Returns false with
// malformed unset at the end of the counted entries. Returns false with malformed set when an
// entry head or its data would pass the end of the list. The end is computed in 64 bits, so a huge
// length cannot wrap.
bool MxParamListReader::Next(MxParamEntry* entry, bool* malformed) {
  *malformed = false;
  if (m_read >= m_count) return false;
  if (m_offset + 12 > m_size) {
    *malformed = true;
    return false;
  }
  const uint8_t* e = m_list + m_offset;
  entry->context = HopGetU32(e);
  entry->paramId = HopGetU32(e + 4);
  entry->length = HopGetU32(e + 8);
  uint64_t end = m_offset + 12 + uint64_t(entry->length);
  if (end > m_size) {
    *malformed = true;
    return false;
  }
  entry->data = e + 12;
  // The next entry starts at a multiple of 4 from this entry's start.
  m_offset += (12 + uint64_t(entry->length) + 3) & ~uint64_t(3);
  ++m_read;
  return true;
}

CMxComponentObject::CMxComponentObject(const MxGuid& classId) : m_classId(classId) {}

CMxComponentObject::~CMxComponentObject() {
  // Unregisters only when registration succeeded, then drops the server reference taken in
  // OnInitToPreop.
  if (m_pObjectServer != nullptr) {
    if (m_registered) MxIgnore(m_pObjectServer->UnregisterObject(m_objectId), "teardown: nothing left to undo");
    m_pObjectServer->Release();
  }
  MxMemFree(m_pName);
}

uint32_t CMxComponentObject::AddRef() { return m_refs.fetch_add(1) + 1; }

uint32_t CMxComponentObject::Release() {
  uint32_t n = m_refs.fetch_sub(1) - 1;
  // The object deletes itself when the last reference goes. The returned count must not be used to
  // reach the object afterwards.
  if (n == 0) delete this;
  return n;
}

MxResult CMxComponentObject::QueryInterface(const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  if (iid == MxIids::Base || iid == MxIids::Object || iid == MxIids::Object2) {
    *out = static_cast<IMxObject*>(this);
    AddRef();
    return MX_OK;
  }
  // Other interfaces are tried through QueryInterfaceEx, then QueryInterfaceOfKind. If the second
  // succeeds the answer is MX_OK; if both fail, the caller sees QueryInterfaceEx's error.
  const MxResult r = QueryInterfaceEx(iid, out);
  return MxSucceeded(r) || MxFailed(QueryInterfaceOfKind(iid, out)) ? r : MX_OK;
}

MxResult CMxComponentObject::QueryInterfaceEx(const MxGuid&, void** out) {
  *out = nullptr;
  return MX_E_NOINTERFACE;
}

MxResult CMxComponentObject::QueryInterfaceOfKind(const MxGuid&, void** out) {
  *out = nullptr;
  return MX_E_NOINTERFACE;
}

MxResult CMxComponentObject::GetClassId(MxGuid* classId) {
  if (classId == nullptr) return MX_E_POINTER;
  *classId = m_classId;
  return MX_OK;
}

MxResult CMxComponentObject::GetObjectId(uint32_t* objectId) {
  if (objectId == nullptr) return MX_E_POINTER;
  *objectId = m_objectId;
  return MX_OK;
}

MxResult CMxComponentObject::GetObjectName(char* buffer, uint32_t size) {
  // A null buffer or zero size returns MX_OK with nothing written. Otherwise at most size - 1
  // characters are copied: size 4 turns "Drive" into "Dri".
  if (buffer == nullptr || size == 0) return MX_OK;
  const char* name = ObjectName();
  size_t n = std::strlen(name);
  if (n > size - 1) n = size - 1;
  std::memcpy(buffer, name, n);
  buffer[n] = '\0';
  return MX_OK;
}

MxResult CMxComponentObject::SetObjectId(uint32_t objectId) {
  m_objectId = objectId;
  return MX_OK;
}

MxResult CMxComponentObject::SetObjectName(const char* name) {
  char* copy = nullptr;
  if (name != nullptr) {
    size_t n = std::strlen(name);
    // The copy is made before the old name is freed, so an allocation failure keeps the old name.
    // A null name clears it.
    copy = static_cast<char*>(MxMemAllocate(n + 1, nullptr, 0));
    if (copy == nullptr) return MX_E_OUTOFMEMORY;
    std::memcpy(copy, name, n + 1);
  }
  MxMemFree(m_pName);
  m_pName = copy;
  return MX_OK;
}

MxResult CMxComponentObject::GetObjState(uint32_t* state) {
  if (state == nullptr) return MX_E_POINTER;
  *state = m_state;
  return MX_OK;
}

MxResult CMxComponentObject::GetParentId(uint32_t* parentId) {
  if (parentId == nullptr) return MX_E_POINTER;
  *parentId = m_parentId;
  return MX_OK;
}

MxResult CMxComponentObject::SetParentId(uint32_t parentId) {
  m_parentId = parentId;
  return MX_OK;
}

MxResult CMxComponentObject::GetObjPara(uint32_t, uint32_t*, void**, uint32_t) { return MX_E_PARAM_NOT_SERVED; }

MxResult CMxComponentObject::SetObjPara(uint32_t paramId, uint32_t, const void*, uint32_t) {
  // Ids with bit 15 set are optional: accepted and ignored by a class that does not serve them.
  return (paramId & 0x8000u) ? MX_S_NOTHING_DONE : MX_E_PARAM_NOT_SERVED;
}

MxResult CMxComponentObject::SetObjState(uint32_t target, IMxObjectServer* server, const uint8_t* params,
                                         uint32_t paramsSize) {
  // Only the four states exist; anything else would walk to OP by its numeric value.
  if (!IsObjectState(target)) return MX_E_INVALID_STATE;
  uint32_t s = m_state;
  MxResult r = MX_OK;
  // Going up, each step calls its hook and stops at the first failure, leaving the object in the
  // last state reached. The parameters go only to the first step taken: OnPreopToSafeop gets them
  // only when the walk began at PREOP.
  if (target > s) {
    // OP is reachable only from SAFEOP, so INIT to OP is refused, while INIT to SAFEOP is allowed.
    if (target == kMxStateOp && s != kMxStateSafeop) return MX_E_INVALID_STATE;
    const bool beganAtPreop = (s == kMxStatePreop);
    if (s == kMxStateInit) {
      r = OnInitToPreop(server, params, paramsSize);
      if (MxFailed(r)) {
        // Whatever step of the class failed, an object left in INIT is not registered.
        if (m_registered && m_pObjectServer != nullptr) {
          MxIgnore(m_pObjectServer->UnregisterObject(m_objectId), "teardown: nothing left to undo");
          m_registered = false;
        }
        return r;
      }
      m_state = s = kMxStatePreop;
    }
    if (s == kMxStatePreop && target >= 3) {
      r = beganAtPreop ? OnPreopToSafeop(params, paramsSize) : OnPreopToSafeop(nullptr, 0);
      if (MxFailed(r)) return r;
      m_state = s = kMxStateSafeop;
    }
    if (s == kMxStateSafeop && target >= 5) {
      r = OnSafeopToOp();
      if (MxFailed(r)) return r;
      m_state = s = kMxStateOp;
    }
    return r;
  }
  if (target == s) return MX_OK;
  // From OP only SAFEOP is an allowed target. Going down, each step lowers the state before its
  // hook runs and puts it back if the hook fails, so SAFEOP to INIT takes two steps and can stop
  // at PREOP.
  if (s == kMxStateOp) {
    if (target != kMxStateSafeop) return MX_E_INVALID_STATE;
    m_state = s = kMxStateSafeop;
    r = OnOpToSafeop(target, server, params, paramsSize);
    if (MxFailed(r)) {
      m_state = kMxStateOp;
      return r;
    }
  }
  if (s == kMxStateSafeop && target < kMxStateSafeop) {
    m_state = s = kMxStatePreop;
    r = OnSafeopToPreop();
    if (MxFailed(r)) {
      m_state = kMxStateSafeop;
      return r;
    }
  }
  if (s == kMxStatePreop && target < kMxStatePreop) {
    m_state = s = kMxStateInit;
    r = OnPreopToInit();
    if (MxFailed(r)) {
      m_state = kMxStatePreop;
      return r;
    }
  }
  return r;
}

MxResult CMxComponentObject::OnInitToPreop(IMxObjectServer* server, const uint8_t* params, uint32_t paramsSize) {
  if (server == nullptr) return MX_E_POINTER;
  // The new server gets its reference before the old one is released, so passing the same server
  // again keeps it alive.
  server->AddRef();
  if (m_pObjectServer != nullptr) m_pObjectServer->Release();
  m_pObjectServer = server;
  // An object id of 0 is never registered.
  if (m_objectId != 0) {
    MxResult r = server->RegisterObject(m_objectId, static_cast<IMxObject*>(this));
    if (MxFailed(r)) {
      LogServer(kMxLogError, "'%s' (0x%08X) not started: %s (%s)", ObjectName(), m_objectId,
                r == MxModuleError(LnkErr::AlreadyPresent) ? "another object has that object id"
                                                           : "the object server did not take its object id",
                MxResultText(r).text);
      return r;
    }
    m_registered = true;
  }
  MxResult r = ApplyParameterList(params, paramsSize);
  // A failed parameter list undoes the registration but keeps the server reference.
  if (MxFailed(r) && m_registered) {
    MxIgnore(server->UnregisterObject(m_objectId), "teardown: nothing left to undo");
    m_registered = false;
  }
  return r;
}

MxResult CMxComponentObject::OnPreopToSafeop(const uint8_t*, uint32_t) { return MX_OK; }
MxResult CMxComponentObject::OnSafeopToOp() { return MX_OK; }
MxResult CMxComponentObject::OnOpToSafeop(uint32_t, IMxObjectServer*, const uint8_t*, uint32_t) { return MX_OK; }
MxResult CMxComponentObject::OnSafeopToPreop() { return MX_OK; }

MxResult CMxComponentObject::OnPreopToInit() {
  // The registration holds a reference to the object: undo it so the runtime's
  // final release can destroy the object.
  if (m_registered && m_pObjectServer != nullptr) {
    MxIgnore(m_pObjectServer->UnregisterObject(m_objectId), "teardown: nothing left to undo");
    m_registered = false;
  }
  return MX_OK;
}

MxResult CMxComponentObject::ApplyParameterList(const uint8_t* params, uint32_t paramsSize) {
  // A null list means there are no parameters. The loop stops at the first failing entry, logs it
  // and returns its result. A malformed list returns MX_E_DATA_INVALID and logs a zeroed entry.
  if (params == nullptr) return MX_OK;
  MxParamListReader reader(params, paramsSize);
  MxParamEntry e{};
  bool malformed = false;
  for (uint32_t index = 0;; ++index) {
    MxResult r;
    if (!reader.Next(&e, &malformed)) {
      if (!malformed) return MX_OK;
      // An entry that claims more bytes than the list holds.
      r = MX_E_DATA_INVALID;
      e = MxParamEntry{0, 0, 0, nullptr};
    } else {
      r = SetObjPara(e.paramId, e.length, e.data, e.context);
      if (MxSucceeded(r)) continue;
    }
    LogServer(kMxLogError, "MxSetObjPara failed ('%s' OID 0x%08X) hr = 0x%08X, PID = 0x%08X, LEN = %d%s", ObjectName(),
              m_objectId, r.Word(), e.paramId, static_cast<int>(e.length), MxResultMeaning(r).text);
    // For results matching this mask, the entry number is added from bit 12 up, counting from 1.
    // The third entry (index 2) adds 0x3000, and index 14 adds 0xF000, the largest value that fits
    // four bits.
    if ((r.Word() & 0x7FFFF000u) == 0x18110000u && index < 15)
      r = MxResult::FromWord(r.Word() + ((index + 1) << 12));
    return r;
  }
}

namespace {
// Gets the task's caller interface and registers the callback with it.
template <typename Caller, typename Callback>
MxResult RegisterWithTask(IMxObjectServer* server, uint32_t taskObjectId, const MxGuid& callerIid,
                          Callback* callback, Caller** callerOut, uint32_t* cookieOut) {
  Caller* caller = nullptr;
  MxResult r = server->GetObject(taskObjectId, callerIid, reinterpret_cast<void**>(&caller));
  if (MxFailed(r)) return r;
  uint32_t cookie = 0;
  // On success the caller interface keeps its reference together with the cookie until
  // UnregisterCallback. On failure the reference is released here.
  r = caller->Register(&cookie, callback, 0, nullptr);
  if (MxFailed(r)) {
    caller->Release();
    return r;
  }
  *callerOut = caller;
  *cookieOut = cookie;
  return MX_OK;
}
}  // namespace

MxResult CMxComponentObject::RegisterCyclicCallback(uint32_t taskObjectId, IMxCyclicCallback* callback,
                                                    MxCallbackRegistration* reg) {
  if (m_pObjectServer == nullptr || callback == nullptr || reg == nullptr) return MX_E_POINTER;
  // Filled in a local copy, so reg is left unchanged when registration fails.
  MxCallbackRegistration fresh;
  MxResult r = RegisterWithTask(m_pObjectServer, taskObjectId, MxIids::CyclicCaller, callback, &fresh.cyclicCaller,
                                &fresh.cookie);
  if (MxSucceeded(r)) *reg = fresh;
  return r;
}

MxResult CMxComponentObject::RegisterIoCallback(uint32_t taskObjectId, IMxIoCallback* callback,
                                                MxCallbackRegistration* reg) {
  if (m_pObjectServer == nullptr || callback == nullptr || reg == nullptr) return MX_E_POINTER;
  MxCallbackRegistration fresh;
  MxResult r =
      RegisterWithTask(m_pObjectServer, taskObjectId, MxIids::IoCaller, callback, &fresh.ioCaller, &fresh.cookie);
  if (MxSucceeded(r)) *reg = fresh;
  return r;
}

void CMxComponentObject::UnregisterCallback(MxCallbackRegistration* reg) {
  if (reg == nullptr) return;
  // Unregisters and releases whichever caller the registration holds, then resets reg. A second
  // call finds both pointers null and only resets.
  if (reg->cyclicCaller != nullptr) {
    MxIgnore(reg->cyclicCaller->Unregister(reg->cookie), "teardown: nothing left to undo");
    reg->cyclicCaller->Release();
  }
  if (reg->ioCaller != nullptr) {
    MxIgnore(reg->ioCaller->Unregister(reg->cookie), "teardown: nothing left to undo");
    reg->ioCaller->Release();
  }
  *reg = MxCallbackRegistration{};
}

MxResult CMxComponentObject::GetParentOfKind(MxParentKind kind, IMxObject** parent) {
  *parent = nullptr;
  if (m_pObjectServer == nullptr) return MX_E_INVALID_STATE;
  IMxObject* p = nullptr;
  MxResult r = m_pObjectServer->GetObject(m_parentId, MxIids::Object, reinterpret_cast<void**>(&p));
  // A success that returns no pointer counts as not found.
  if (MxSucceeded(r) && p == nullptr) r = MX_E_NOT_FOUND;
  if (MxFailed(r)) {
    // There, but not an object with states: a task or another object of the runtime.
    IMxBase* base = nullptr;
    // The parent counts as existing only when it lacks the object interface but still answers the
    // base lookup. It is a task when it offers the cyclic caller interface.
    const bool exists = r == MX_E_NOINTERFACE && MxSucceeded(m_pObjectServer->GetObject(
                                                     m_parentId, MxIids::Base, reinterpret_cast<void**>(&base)));
    bool task = false;
    if (base != nullptr) {
      IMxBase* caller = nullptr;
      task = MxSucceeded(base->QueryInterface(MxIids::CyclicCaller, reinterpret_cast<void**>(&caller)));
      if (caller != nullptr) caller->Release();
      base->Release();
    }
    // An existing parent without states passes only when MxParentIsOfKind accepts no object for
    // this kind.
    if (exists && MxParentIsOfKind(nullptr, kind)) return MX_OK;
    LogServer(kMxLogError, "'%s' (0x%08X) not started: its parent 0x%08X %s; it needs %s (%s)", ObjectName(),
              m_objectId, m_parentId,
              !exists ? "does not exist"
              : task  ? "is a task"
                      : "is an object of the runtime without states",
              MxParentKindText(kind), MxResultText(r).text);
    return r;
  }
  if (!MxParentIsOfKind(p, kind)) {
    p->Release();
    LogServer(kMxLogError, "'%s' (0x%08X) not started: its parent 0x%08X is not %s", ObjectName(), m_objectId,
              m_parentId, MxParentKindText(kind));
    return MxModuleError(LnkErr::Incompatible);
  }
  *parent = p;
  return MX_OK;
}

MxResult CMxComponentObject::CheckParentKind(MxParentKind kind) {
  // Parent id 0 means there is no parent, which is accepted.
  if (m_parentId == 0) return MX_OK;
  IMxObject* parent = nullptr;
  const MxResult r = GetParentOfKind(kind, &parent);
  if (parent != nullptr) parent->Release();
  return r;
}

void CMxComponentObject::LogServer(uint32_t level, const char* format, ...) {
  // Before the INIT to PREOP step there is no server, so messages are dropped.
  if (m_pObjectServer == nullptr) return;
  va_list a;
  va_start(a, format);
  MxIgnore(m_pObjectServer->LogV(level, format, a), "nowhere else to log to");
  va_end(a);
}
