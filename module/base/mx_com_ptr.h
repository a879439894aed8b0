// Interface smart pointer: one interface pointer (null or holding one reference)
// and the 32-bit object id word of the object behind it.
#pragma once
#include <cstdint>

#include "os/mx_guid.h"
#include "os/mx_result.h"
#include "runtime/mx_interfaces.h"

template <typename T>
class MxComPtr {
 public:
  MxComPtr() = default;
  // Takes a reference of its own on p.
  explicit MxComPtr(T* p, uint32_t objectId = 0) : m_p(p), m_objectId(objectId) {
    if (m_p != nullptr) m_p->AddRef();
  }
  MxComPtr(const MxComPtr& other) : m_p(other.m_p), m_objectId(other.m_objectId) {
    if (m_p != nullptr) m_p->AddRef();
  }
  MxComPtr(MxComPtr&& other) noexcept : m_p(other.m_p), m_objectId(other.m_objectId) {
    other.m_p = nullptr;
    other.m_objectId = 0;
  }
  ~MxComPtr() { Release(); }

  MxComPtr& operator=(const MxComPtr& other) {
    Assign(other.m_p, other.m_objectId);
    return *this;
  }
  MxComPtr& operator=(MxComPtr&& other) noexcept {
    if (this != &other) {
      T* old = m_p;
      m_p = other.m_p;
      m_objectId = other.m_objectId;
      other.m_p = nullptr;
      other.m_objectId = 0;
      if (old != nullptr) old->Release();
    }
    return *this;
  }

  // References the new interface before releasing the old one, so assigning the
  // held pointer to itself is safe.
  void Assign(T* p, uint32_t objectId) {
    if (p != nullptr) p->AddRef();
    T* old = m_p;
    m_p = p;
    m_objectId = objectId;
    if (old != nullptr) old->Release();
  }
  void Assign(T* p) { Assign(p, m_objectId); }

  // Holds the interface iid of object (null when the query fails) and returns the
  // query's result; a null object clears the pointer and gives MX_E_NOINTERFACE.
  MxResult AssignQI(IMxBase* object, const MxGuid& iid) {
    if (object == nullptr) {
      Release();
      return MX_E_NOINTERFACE;
    }
    void* out = nullptr;
    MxResult r = object->QueryInterface(iid, &out);
    // Whatever a refusing object left in out carries no reference of ours.
    if (MxFailed(r)) out = nullptr;
    T* old = m_p;
    m_p = MxSucceeded(r) ? static_cast<T*>(out) : nullptr;
    if (old != nullptr) old->Release();
    return r;
  }

  // The same with the object held by another smart pointer, which is taken by value
  // and so releases its reference when this returns. The object id travels along.
  template <typename U>
  MxResult AssignQIFromPtr(MxComPtr<U> other, const MxGuid& iid) {
    MxResult r = AssignQI(other.Get(), iid);
    if (m_p != nullptr) m_objectId = other.ObjectId();
    return r;
  }

  void Release() {
    T* old = m_p;
    m_p = nullptr;
    if (old != nullptr) old->Release();
  }

  // Takes over a reference that the caller already owns.
  void Attach(T* p, uint32_t objectId = 0) {
    Release();
    m_p = p;
    m_objectId = objectId;
  }
  // Gives the held reference to the caller.
  T* Detach() {
    T* p = m_p;
    m_p = nullptr;
    return p;
  }

  T* Get() const { return m_p; }
  T* operator->() const { return m_p; }
  explicit operator bool() const { return m_p != nullptr; }
  uint32_t ObjectId() const { return m_objectId; }
  void SetObjectId(uint32_t objectId) { m_objectId = objectId; }

 private:
  T* m_p = nullptr;
  uint32_t m_objectId = 0;
};
