// The object side of the runtime's own objects that have states and parameters (the
// transports): id, name, parent, the one-step state walk, the initial parameter list
// and the registration under the object id while the object is above INIT.
#pragma once
#include <atomic>
#include <cstdint>
#include <initializer_list>
#include <mutex>
#include <string>

#include "runtime/mx_interfaces.h"

namespace mxrt {

class CRuntimeObject : public IMxObject {
 public:
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override;

  MxResult GetClassId(MxGuid* classId) override;
  MxResult GetObjectId(uint32_t* objectId) override;
  MxResult GetObjectName(char* buffer, uint32_t size) override;
  MxResult SetObjectId(uint32_t objectId) override;
  MxResult SetObjectName(const char* name) override;
  // Walks one state at a time to the target (OnStep for each); a failing step keeps
  // the state reached and returns its result. Above INIT the object is registered
  // with the server under its object id (when it has one). INIT to PREOP applies the
  // initial parameter list (12-byte head with the u16 entry count at byte 4; entries
  // of context, id, length and the data padded to 4 bytes) through SetObjPara.
  MxResult SetObjState(uint32_t state, IMxObjectServer* server, const uint8_t* params,
                       uint32_t paramsSize) override;
  MxResult GetObjState(uint32_t* state) override;
  MxResult GetParentId(uint32_t* parentId) override;
  MxResult SetParentId(uint32_t parentId) override;

 protected:
  explicit CRuntimeObject(const MxGuid& classId) : m_classId(classId) {}
  virtual ~CRuntimeObject() = default;
  // One step between neighbouring states (from and to are state values).
  virtual MxResult OnStep(uint32_t from, uint32_t to) = 0;
  uint32_t State() const { return m_state.load(); }
  // Applies an initial parameter list; the first failure is returned.
  MxResult ApplyParamList(const uint8_t* params, uint32_t size);
  // QueryInterface of a runtime object: its object faces, then the faces of its own.
  struct Face {
    const MxGuid& iid;
    void* face;
  };
  MxResult QueryFaces(const MxGuid& iid, void** out, std::initializer_list<Face> faces);

 private:
  std::atomic<uint32_t> m_refs{1};
  const MxGuid m_classId;
  std::atomic<uint32_t> m_state{kMxStateInit};
  uint32_t m_objectId = 0;
  uint32_t m_parentId = 0;
  std::mutex m_nameMutex;
  std::string m_name;
  IMxObjectServer* m_server = nullptr;  // while registered
  std::mutex m_walkMutex;
};

}  // namespace mxrt
