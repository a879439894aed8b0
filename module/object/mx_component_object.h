// Base of every object that the class factory creates: the runtime addresses it by
// object id, sets and reads its parameters by id and walks it through the object
// states INIT (1), PREOP (2), SAFEOP (4) and OP (8), one state at a time.
#pragma once
#include <atomic>
#include <cstdint>

#include "module/base/mx_alloc.h"
#include "module/object/mx_parent_kind.h"
#include "runtime/mx_interfaces.h"

// A callback registered with a task: the caller interface and the cookie.
struct MxCallbackRegistration {
  IMxCyclicCaller* cyclicCaller = nullptr;
  IMxIoCaller* ioCaller = nullptr;
  uint32_t cookie = 0;
};

// Reader of the initial parameter list: a 12-byte head (entry count u16 at offset 4)
// and entries {context u32, parameter id u32, length u32, data, fill to 4}.
struct MxParamEntry {
  uint32_t context;
  uint32_t paramId;
  uint32_t length;
  const uint8_t* data;
};
class MxParamListReader {
 public:
  MxParamListReader(const uint8_t* list, uint32_t size);
  // Next entry; false at the end or (with *malformed set) when an entry does not fit.
  bool Next(MxParamEntry* entry, bool* malformed);

 private:
  const uint8_t* m_list;
  uint64_t m_size;
  uint64_t m_offset = 12;
  uint32_t m_count = 0;
  uint32_t m_read = 0;
};

class CMxComponentObject : public IMxObject, public MxHeapObject {
 public:
  explicit CMxComponentObject(const MxGuid& classId);
  virtual ~CMxComponentObject();
  CMxComponentObject(const CMxComponentObject&) = delete;
  CMxComponentObject& operator=(const CMxComponentObject&) = delete;

  // IMxBase
  uint32_t AddRef() override;
  MxResult QueryInterface(const MxGuid& iid, void** out) override;
  uint32_t Release() override;

  // IMxObject
  MxResult GetClassId(MxGuid* classId) override;
  MxResult GetObjectId(uint32_t* objectId) override;
  MxResult GetObjectName(char* buffer, uint32_t size) override;
  MxResult SetObjectId(uint32_t objectId) override;
  MxResult SetObjectName(const char* name) override;
  MxResult SetObjState(uint32_t state, IMxObjectServer* server, const uint8_t* params,
                       uint32_t paramsSize) override;
  MxResult GetObjState(uint32_t* state) override;
  MxResult GetObjPara(uint32_t paramId, uint32_t* length, void** data, uint32_t context) override;
  MxResult SetObjPara(uint32_t paramId, uint32_t length, const void* data, uint32_t context) override;
  MxResult GetParentId(uint32_t* parentId) override;
  MxResult SetParentId(uint32_t parentId) override;

  uint32_t ObjectId() const { return m_objectId; }
  uint32_t ParentId() const { return m_parentId; }
  uint32_t State() const { return m_state.load(); }
  const char* ObjectName() const { return m_pName ? m_pName : ""; }
  IMxObjectServer* ObjectServer() const { return m_pObjectServer; }

 protected:
  // The six state handlers. OnInitToPreop's base does the common part (keep the
  // object server, register the object, apply the initial parameter list); a class
  // calls it first and adds its own steps on success. OnPreopToInit's base undoes it.
  virtual MxResult OnInitToPreop(IMxObjectServer* server, const uint8_t* params, uint32_t paramsSize);
  virtual MxResult OnPreopToSafeop(const uint8_t* params, uint32_t paramsSize);
  virtual MxResult OnSafeopToOp();
  virtual MxResult OnOpToSafeop(uint32_t state, IMxObjectServer* server, const uint8_t* params,
                                uint32_t paramsSize);
  virtual MxResult OnSafeopToPreop();
  virtual MxResult OnPreopToInit();

  // Further interfaces of a class (called after the object interfaces).
  virtual MxResult QueryInterfaceEx(const MxGuid& iid, void** out);
  // Interfaces that every object of a kind offers the runtime (asked when the class's
  // own QueryInterfaceEx has none).
  virtual MxResult QueryInterfaceOfKind(const MxGuid& iid, void** out);

  // Applies an initial parameter list through SetObjPara; the first failure ends it
  // and is logged; its position (1..15) goes into bits 12-15 of a module code.
  MxResult ApplyParameterList(const uint8_t* params, uint32_t paramsSize);

  // Callback registration with the task of the given object id.
  MxResult RegisterCyclicCallback(uint32_t taskObjectId, IMxCyclicCallback* callback,
                                  MxCallbackRegistration* reg);
  MxResult RegisterIoCallback(uint32_t taskObjectId, IMxIoCallback* callback,
                              MxCallbackRegistration* reg);
  void UnregisterCallback(MxCallbackRegistration* reg);

  // The parent object (IMxObject, one reference) when it is of the kind. A parent of
  // another kind is refused with one line and 0x9811070E; one that cannot be had gives
  // the object server's result. From INIT to PREOP on.
  MxResult GetParentOfKind(MxParentKind kind, IMxObject** parent);
  // The same check for an object that keeps nothing of its parent; parent id 0 (none)
  // passes.
  MxResult CheckParentKind(MxParentKind kind);

  // Log through the object server (nothing before INIT to PREOP).
  void LogServer(uint32_t level, const char* format, ...) __attribute__((format(printf, 3, 4)));

 private:
  MxGuid m_classId;
  std::atomic<uint32_t> m_refs{0};
  uint32_t m_objectId = 0;
  uint32_t m_parentId = 0;
  char* m_pName = nullptr;
  // Atomic: threads that call into an object (a client's callback thread) ask its state.
  std::atomic<uint32_t> m_state{kMxStateInit};
  IMxObjectServer* m_pObjectServer = nullptr;
  bool m_registered = false;
};
