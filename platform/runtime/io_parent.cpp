/*
 * Hosts client devices under one I/O device object. RegisterCyclic keeps each device by device
 * port with one reference and, for a nonzero port, opens a router port whose blocks Receive passes
 * to the device's RoutedCommand. Attach registers the object with the object server and Cycle with
 * a cyclic caller; Cycle calls CycleUpdate on each registered device. AllocArea hands out ranges
 * of the fixed input and output images and records them for FreeArea and GetAreaSize. m_mutex
 * guards the device and area lists; Detach, also run by the destructor, undoes all of it.
 */
#include "runtime/io_parent.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "runtime/port_record.h"
#include "runtime/router.h"

namespace mxrt {

namespace {
constexpr uint32_t kParamNetId = 0x3000028;
constexpr MxGuid kIoParentClass = MxClsid(0x0300FF01);

// Its address is stored in record.port, which Receive casts back. Detach and UnregisterCyclic
// delete through the record pointer, which works because the record is the first member.
struct BoxPort {
  HopReceiveRecord record;
  IOpcUaDeviceBox* box;
  CRouter* router;
};
}  // namespace

// The net id is the first six bytes of the router's local address; if the call fails, the zeroed
// buffer is copied.
CIoParent::CIoParent(CRouter& router, uint32_t objectId, uint32_t inputSize, uint32_t outputSize)
    : m_router(router), m_objectId(objectId), m_input(inputSize), m_output(outputSize) {
  uint8_t local[8] = {};
  MxIgnore(m_router.GetLocalAddress(local), "outputs preset: no net id");
  std::memcpy(m_netId, local, 6);
}

CIoParent::~CIoParent() { Detach(); }

// Falls back to an empty name and id 0 when the device has no object interface or the call fails.
// The name is cut to 127 bytes and the whole line to 191.
std::string CIoParent::DeviceName(IOpcUaDeviceBox* box) {
  char name[128] = {};
  uint32_t id = 0;
  void* object = nullptr;
  if (MxSucceeded(box->QueryInterface(MxIids::Object, &object)) && object != nullptr) {
    auto* o = static_cast<IMxObject*>(object);
    if (MxFailed(o->GetObjectName(name, sizeof name))) name[0] = 0;
    name[sizeof name - 1] = 0;
    MxIgnore(o->GetObjectId(&id), "outputs preset: id 0");
    o->Release();
  }
  char text[192];
  std::snprintf(text, sizeof text, "'%s' (0x%08X)", name, id);
  return text;
}

// Logs only once Attach has set the server; the result returned is the same either way.
MxResult CIoParent::RefusePort(uint16_t port, IOpcUaDeviceBox* box, const std::string& why) {
  if (m_pServer != nullptr)
    MxIgnore(m_pServer->Log(kMxLogError, "I/O device 0x%08X: device port %u refused to %s: %s", m_objectId, port,
                            DeviceName(box).c_str(), why.c_str()),
             "nowhere else to log to");
  return MxModuleError(LnkErr::AlreadyPresent);
}

// If the task refuses, the server registration stays and m_pServer is kept, so Detach still undoes
// it.
MxResult CIoParent::Attach(IMxObjectServer* server, IMxCyclicCaller* task) {
  MxResult r = server->RegisterObject(m_objectId, static_cast<IMxObject*>(this));
  if (MxFailed(r)) return r;
  m_pServer = server;
  if (task != nullptr) {
    r = task->Register(&m_cookie, this, 0, nullptr);
    if (MxFailed(r)) return r;
    m_pTask = task;
  }
  return MX_OK;
}

// Cleared pointers and the emptied list make a second call, such as the destructor's after an
// explicit Detach, do nothing. Ports are closed and devices released after the lock is dropped.
void CIoParent::Detach() {
  if (m_pTask != nullptr) MxIgnore(m_pTask->Unregister(m_cookie), "teardown: nothing left to undo");
  m_pTask = nullptr;
  if (m_pServer != nullptr) MxIgnore(m_pServer->UnregisterObject(m_objectId), "teardown: nothing left to undo");
  m_pServer = nullptr;
  std::vector<Box> boxes;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    boxes.swap(m_boxes);
  }
  for (Box& b : boxes) {
    if (b.receive != nullptr) {
      MxIgnore(m_router.ClosePort(b.port), "teardown: nothing left to undo");
      delete reinterpret_cast<BoxPort*>(b.receive);
    }
    b.box->Release();
  }
}

MxResult CIoParent::QueryInterface(const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  if (iid == MxIids::Base || iid == MxIids::Object || iid == MxIids::Object2)
    *out = static_cast<IMxObject*>(this);
  else if (iid == OpcUaIids::CyclicRegistry)
    *out = static_cast<IOpcUaCyclicRegistry*>(this);
  else if (iid == OpcUaIids::ImageProvider)
    *out = static_cast<IMxImageProvider*>(this);
  else if (iid == MxIids::CyclicCallback)
    *out = static_cast<IMxCyclicCallback*>(this);
  else {
    *out = nullptr;
    return MX_E_NOINTERFACE;
  }
  AddRef();
  return MX_OK;
}

MxResult CIoParent::GetClassId(MxGuid* classId) {
  if (classId == nullptr) return MX_E_POINTER;
  *classId = kIoParentClass;
  return MX_OK;
}
MxResult CIoParent::GetObjectId(uint32_t* objectId) {
  if (objectId == nullptr) return MX_E_POINTER;
  *objectId = m_objectId;
  return MX_OK;
}
MxResult CIoParent::GetObjectName(char* buffer, uint32_t size) {
  if (buffer == nullptr || size == 0) return MX_OK;
  std::snprintf(buffer, size, "%s", "IoParent");
  return MX_OK;
}
MxResult CIoParent::SetObjectId(uint32_t objectId) {
  m_objectId = objectId;
  return MX_OK;
}
MxResult CIoParent::SetObjectName(const char*) { return MX_OK; }
MxResult CIoParent::SetObjState(uint32_t, IMxObjectServer*, const uint8_t*, uint32_t) { return MX_OK; }
MxResult CIoParent::GetObjState(uint32_t* state) {
  if (state == nullptr) return MX_E_POINTER;
  *state = kMxStateOp;
  return MX_OK;
}
// A length below 6 gets 6 written back with SizeWrong, so the caller can size *data and ask again.
// A larger length is accepted and set to 6.
MxResult CIoParent::GetObjPara(uint32_t paramId, uint32_t* length, void** data, uint32_t) {
  if (length == nullptr || data == nullptr) return MX_E_POINTER;
  if (paramId != kParamNetId) return MxModuleError(LnkErr::OffsetNotServed);
  if (*length < 6) {
    *length = 6;
    return MxModuleError(LnkErr::SizeWrong);
  }
  if (*data == nullptr) return MX_E_POINTER;
  std::memcpy(*data, m_netId, 6);
  *length = 6;
  return MX_OK;
}
MxResult CIoParent::SetObjPara(uint32_t paramId, uint32_t length, const void* data, uint32_t) {
  if (paramId != kParamNetId) return MxModuleError(LnkErr::OffsetNotServed);
  if (length != 6 || data == nullptr) return MxModuleError(LnkErr::SizeWrong);
  std::memcpy(m_netId, data, 6);
  return MX_OK;
}
MxResult CIoParent::GetParentId(uint32_t* parentId) {
  if (parentId == nullptr) return MX_E_POINTER;
  *parentId = 0;
  return MX_OK;
}
MxResult CIoParent::SetParentId(uint32_t) { return MX_OK; }

void CIoParent::Receive(void* port, uint8_t* block) {
  auto* p = static_cast<BoxPort*>(port);
  p->box->RoutedCommand(block);
}

// Port 0 opens no router port, but it is still checked for duplicates, so only one device may
// register without a port.
MxResult CIoParent::RegisterCyclic(uint16_t port, IOpcUaDeviceBox* box) {
  if (box == nullptr) return MX_E_POINTER;
  std::lock_guard<std::mutex> lock(m_mutex);
  for (const Box& b : m_boxes)
    if (b.port == port) return RefusePort(port, box, "device " + DeviceName(b.box) + " of this I/O device has it");
  Box entry{port, box, nullptr};
  if (port != 0) {
    auto* bp = new BoxPort{{nullptr, &CIoParent::Receive}, box, &m_router};
    bp->record.port = bp;
    // Named after this I/O device, so that a device refused the port elsewhere is told whose it is.
    char name[32];
    std::snprintf(name, sizeof name, "IoDevice 0x%08X", m_objectId);
    uint8_t record[kPortRecordSize];
    FillPortRecord(record, port, name, &bp->record);
    // OpenPort returning 0 means refusal. The record is deleted, and the message names the logger,
    // the named holder or an unnamed one.
    if (m_router.OpenPort(record) == 0) {
      delete bp;
      const std::string holder = m_router.PortName(port);
      return RefusePort(port, box,
                        port == CRouter::kLoggerPort ? std::string("it is the logger's port")
                        : holder.empty()    ? std::string("another port of the router has it")
                                            : "the router's port '" + holder + "' has it");
    }
    entry.receive = &bp->record;
  }
  // This reference is dropped by UnregisterCyclic or Detach.
  box->AddRef();
  m_boxes.push_back(entry);
  return MX_OK;
}

// The entry leaves the list under the lock; its port is closed and the device released after the
// lock is dropped.
MxResult CIoParent::UnregisterCyclic(uint16_t port) {
  Box found{};
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = std::find_if(m_boxes.begin(), m_boxes.end(), [port](const Box& b) { return b.port == port; });
    if (it == m_boxes.end()) return MX_E_NOT_FOUND;
    found = *it;
    m_boxes.erase(it);
  }
  if (found.receive != nullptr) {
    MxIgnore(m_router.ClosePort(port), "teardown: nothing left to undo");
    delete reinterpret_cast<BoxPort*>(found.receive);
  }
  found.box->Release();
  return MX_OK;
}

MxResult CIoParent::AllocArea(uint32_t size, uint32_t offset, uint32_t kind, uint8_t** area) {
  if (area == nullptr) return MX_E_POINTER;
  *area = nullptr;
  std::vector<uint8_t>* image = kind == 0 ? &m_input : kind == 1 ? &m_output : nullptr;
  if (image == nullptr) return MX_E_INVALID_PARAM;
  // The sum is taken in 64 bits so it cannot wrap: offset 0xFFFFFFF0 with size 0x20 is
  // 0x100000010, beyond the 4096-byte default image, and is refused. Size 0 is refused too.
  if (static_cast<uint64_t>(offset) + size > image->size() || size == 0) return MX_E_SIZE;
  *area = image->data() + offset;
  std::lock_guard<std::mutex> lock(m_mutex);
  m_areas.emplace_back(*area, size);
  return MX_OK;
}

MxResult CIoParent::FreeArea(uint8_t* area) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = std::find_if(m_areas.begin(), m_areas.end(), [area](const auto& a) { return a.first == area; });
  if (it == m_areas.end()) return MX_E_NOT_FOUND;
  m_areas.erase(it);
  return MX_OK;
}

MxResult CIoParent::GetAreaSize(uint8_t* area, uint32_t* size) {
  std::lock_guard<std::mutex> lock(m_mutex);
  auto it = std::find_if(m_areas.begin(), m_areas.end(), [area](const auto& a) { return a.first == area; });
  if (it == m_areas.end()) return MX_E_NOT_FOUND;
  if (size != nullptr) *size = it->second;
  return MX_OK;
}

// The device list is copied and CycleUpdate is called without the lock, so a device that registers
// or unregisters from its cycle does not block on m_mutex.
MxResult CIoParent::Cycle(void* taskContext) {
  std::vector<IOpcUaDeviceBox*> boxes;
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    for (const Box& b : m_boxes) boxes.push_back(b.box);
  }
  for (IOpcUaDeviceBox* b : boxes) {
    MxIgnore(b->CycleUpdate(taskContext), "the parent cycles every device whatever one answers");
  }
  return MX_OK;
}

size_t CIoParent::BoxCount() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_boxes.size();
}

size_t CIoParent::AreasInUse() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_areas.size();
}

}  // namespace mxrt
