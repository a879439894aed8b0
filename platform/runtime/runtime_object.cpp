/*
 * Implements the common side of runtime objects: reference counting, interface lookup, id, name
 * and parent accessors, and a state walk through INIT, PREOP, SAFEOP and OP. The walk moves one
 * neighbour at a time and calls the subclass's OnStep for each step. On leaving INIT it first
 * applies the initial parameter list through SetObjPara. The object id can only be set in INIT,
 * and a walk up out of INIT needs a server. The registration made on that step is undone on the
 * step that returns to INIT.
 */
#include "runtime/runtime_object.h"

#include <cstring>

#include "os/le_bytes.h"

namespace mxrt {

namespace {
// Index order is the walk order; IndexOf gives -1 for any value not in this list.
constexpr uint32_t kStates[] = {kMxStateInit, kMxStatePreop, kMxStateSafeop, kMxStateOp};
int IndexOf(uint32_t state) {
  for (int i = 0; i < 4; ++i)
    if (kStates[i] == state) return i;
  return -1;
}
using le::U32;
}  // namespace

// The object deletes itself when the last reference goes, so a caller must not touch it after a
// Release that returned 0.
uint32_t CRuntimeObject::Release() {
  const uint32_t left = --m_refs;
  if (left == 0) delete this;
  return left;
}

MxResult CRuntimeObject::QueryFaces(const MxGuid& iid, void** out, std::initializer_list<Face> faces) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  // The three object ids are checked before the faces, so a face listed under one of them is never
  // returned.
  if (iid == MxIids::Base || iid == MxIids::Object || iid == MxIids::Object2) *out = static_cast<IMxObject*>(this);
  for (const Face& f : faces)
    if (*out == nullptr && iid == f.iid) *out = f.face;
  if (*out == nullptr) return MX_E_NOINTERFACE;
  // Each success leaves one reference with the caller.
  AddRef();
  return MX_OK;
}

MxResult CRuntimeObject::GetClassId(MxGuid* classId) {
  if (classId == nullptr) return MX_E_POINTER;
  *classId = m_classId;
  return MX_OK;
}
MxResult CRuntimeObject::GetObjectId(uint32_t* objectId) {
  if (objectId == nullptr) return MX_E_POINTER;
  *objectId = m_objectId;
  return MX_OK;
}
MxResult CRuntimeObject::GetObjectName(char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return MX_E_POINTER;
  std::lock_guard<std::mutex> g(m_nameMutex);
  // The name and its terminator must both fit: a 5-character name needs a size of 6 or more.
  if (m_name.size() >= size) return MX_E_SIZE;
  std::memcpy(buffer, m_name.c_str(), m_name.size() + 1);
  return MX_OK;
}
MxResult CRuntimeObject::SetObjectId(uint32_t objectId) {
  // The id can only change in INIT, before the walk can register the object under it.
  if (m_state.load() != kMxStateInit) return MX_E_INVALID_STATE;
  m_objectId = objectId;
  return MX_OK;
}
MxResult CRuntimeObject::SetObjectName(const char* name) {
  if (name == nullptr) return MX_E_POINTER;
  std::lock_guard<std::mutex> g(m_nameMutex);
  m_name = name;
  return MX_OK;
}
MxResult CRuntimeObject::GetObjState(uint32_t* state) {
  if (state == nullptr) return MX_E_POINTER;
  *state = m_state.load();
  return MX_OK;
}
MxResult CRuntimeObject::GetParentId(uint32_t* parentId) {
  if (parentId == nullptr) return MX_E_POINTER;
  *parentId = m_parentId;
  return MX_OK;
}
MxResult CRuntimeObject::SetParentId(uint32_t parentId) {
  m_parentId = parentId;
  return MX_OK;
}

MxResult CRuntimeObject::SetObjState(uint32_t state, IMxObjectServer* server, const uint8_t* params,
                                     uint32_t paramsSize) {
  const int target = IndexOf(state);
  if (target < 0) return MX_E_INVALID_PARAM;
  std::lock_guard<std::mutex> g(m_walkMutex);
  // Example: from SAFEOP to INIT the walk steps 2 to 1, then 1 to 0, and stores each state reached
  // before taking the next step.
  for (int at = IndexOf(m_state.load()); at != target;) {
    const int next = at < target ? at + 1 : at - 1;
    const uint32_t from = kStates[at], to = kStates[next];
    // Only the step out of INIT needs the server and applies the parameters, and it does so before
    // OnStep, so a bad list stops the walk still in INIT.
    if (from == kMxStateInit) {
      if (server == nullptr) return MX_E_POINTER;
      MxResult r = ApplyParamList(params, paramsSize);
      if (MxFailed(r)) return r;
    }
    MxResult r = OnStep(from, to);
    if (MxFailed(r)) return r;
    // An object with id 0 still steps up but is not registered, and m_server stays null, so the
    // later step down skips unregistering.
    if (from == kMxStateInit && m_objectId != 0) {
      r = server->RegisterObject(m_objectId, static_cast<IMxObject*>(this));
      if (MxFailed(r)) {
        // Stepping back keeps the state and the registration in agreement: the object ends in INIT
        // and unregistered.
        MxIgnore(OnStep(to, from), "undoing a failed step; its failure is returned");
        return r;
      }
      m_server = server;
    }
    // Unregistering on the step back to INIT uses the same id the object was registered under.
    if (to == kMxStateInit && m_server != nullptr) {
      MxIgnore(m_server->UnregisterObject(m_objectId), "teardown: nothing left to undo");
      m_server = nullptr;
    }
    m_state.store(to);
    at = next;
  }
  return MX_OK;
}

MxResult CRuntimeObject::ApplyParamList(const uint8_t* params, uint32_t size) {
  if (params == nullptr || size == 0) return MX_OK;
  // A list that is not empty needs at least its 12-byte head.
  if (size < 12) return MX_E_SIZE;
  const uint32_t count = le::U16(params + 4);
  uint64_t at = 12;
  for (uint32_t i = 0; i < count; ++i) {
    // Offsets are 64-bit, so a length near 4 GiB cannot wrap past this check. Example: a length of
    // 5 pads to 8, so the entry spans 20 bytes and the next entry starts 20 bytes further on.
    if (at + 12 > size) return MX_E_SIZE;
    const uint32_t context = U32(params + at), id = U32(params + at + 4), length = U32(params + at + 8);
    const uint64_t padded = (uint64_t(length) + 3) & ~uint64_t(3);
    if (at + 12 + padded > size) return MX_E_SIZE;
    MxResult r = SetObjPara(id, length, params + at + 12, context);
    if (MxFailed(r)) return r;
    at += 12 + padded;
  }
  return MX_OK;
}

}  // namespace mxrt
