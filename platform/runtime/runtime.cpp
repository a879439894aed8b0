#include "runtime/runtime.h"

#include <dlfcn.h>

#include <cstdio>

#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/data_stream.h"
#include "runtime/file_access.h"
#include "runtime/json_reader.h"
#include "runtime/json_writer.h"
#include "runtime/mqtt_client.h"
#include "runtime/result_text.h"
#include "runtime/tcp_client.h"
#include "runtime/udp_endpoint.h"

namespace mxrt {

namespace {
// The text is ten characters plus the terminator, so 16 bytes is enough: 0x1000000 gives
// "0x01000000".
std::string HexId(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", id);
  return text;
}
}  // namespace

CRuntime::CRuntime() {
  MxIgnore(m_server.RegisterObject(kMxRouterOid, static_cast<IMxRouter*>(&m_router)), "the server starts empty");
  MxIgnore(m_server.RegisterObject(kMxSystemServicesOid, static_cast<IMxSystemServices*>(&m_services)),
           "the server starts empty");
  m_server.SetServiceInterface(MxIids::MethodCaller, &m_methods);
  m_server.SetServiceInterface(MxIids::TimeLevels, &m_timeLevels);
  m_server.RegisterRuntimeClass(MxClsids::FileAccess, CreateFileAccessObject);
  m_server.RegisterRuntimeClass(kClsidJsonWriter, CreateJsonWriterObject);
  m_server.RegisterRuntimeClass(MxClsids::JsonReader, CreateJsonReaderObject);
  m_server.RegisterRuntimeClass(MxClsids::UdpEndpoint, CreateUdpEndpointObject);
  m_server.RegisterRuntimeClass(MxClsids::MqttClient, CreateMqttClientObject);
  m_server.RegisterRuntimeClass(MxClsids::TcpClient, CreateTcpClientObject);
}

CRuntime::~CRuntime() {
  // Tasks stop first, so that no cycle runs while objects walk down, and the objects are released
  // before the module goes.
  StopTasks();
  DestroyObjects();
  UnloadModule();
  for (auto& t : m_tasks) MxIgnore(m_server.UnregisterObject(t->ObjectId()), "teardown: nothing left to undo");
  MxIgnore(m_server.UnregisterObject(kMxSystemServicesOid), "teardown: nothing left to undo");
  MxIgnore(m_server.UnregisterObject(kMxRouterOid), "teardown: nothing left to undo");
  m_server.SetServiceInterface(MxIids::MethodCaller, nullptr);
  m_server.SetServiceInterface(MxIids::TimeLevels, nullptr);
}

CTask* CRuntime::AddTask(uint32_t objectId, uint64_t cycleTimeNs) {
  // A duplicate id is refused before anything is built. If registration fails, the task is
  // destroyed with its unique_ptr.
  if (FindTask(objectId) != nullptr) return nullptr;
  auto task = std::make_unique<CTask>(objectId, cycleTimeNs);
  if (MxFailed(m_server.RegisterObject(objectId, static_cast<IMxCyclicCaller*>(task.get())))) return nullptr;
  m_tasks.push_back(std::move(task));
  return m_tasks.back().get();
}

CTask* CRuntime::FindTask(uint32_t objectId) {
  for (auto& t : m_tasks)
    if (t->ObjectId() == objectId) return t.get();
  return nullptr;
}

void CRuntime::StepTasks(uint64_t cycles) {
  for (uint64_t i = 0; i < cycles; ++i) {
    for (auto& t : m_tasks) t->Step();
    // The router is drained after each cycle, so that the commands sent in one cycle are delivered
    // before the next, up to PumpAll's default limit.
    m_router.PumpAll();
  }
}

void CRuntime::RunTasks() {
  for (auto& t : m_tasks) t->Run();
}

void CRuntime::StopTasks() {
  for (auto& t : m_tasks) t->Stop();
}

// The tasks stay held for as long as the caller keeps the returned vector; destroying it lets them
// run again.
std::vector<std::unique_lock<std::mutex>> CRuntime::HoldTasks() {
  std::vector<std::unique_lock<std::mutex>> held;
  for (auto& t : m_tasks) held.push_back(t->HoldBetweenCycles());
  return held;
}

bool CRuntime::AttachModule(DllGetMxCtrlFn getCtrl, std::string* error) {
  // The comma expression sets the error and returns false, so error must not be null.
  if (getCtrl == nullptr) return *error = "no DllGetMxCtrl", false;
  MxResult r = MxResult::FromSigned(getCtrl(&m_pCtrl));
  if (MxFailed(r) || m_pCtrl == nullptr) {
    char text[64];
    std::snprintf(text, sizeof text, "DllGetMxCtrl failed: 0x%08X", r.Word());
    *error = text;
    m_pCtrl = nullptr;
    return false;
  }
  // From here on, a failure leaves m_pCtrl set, so UnloadModule still stops, detaches and releases
  // it.
  r = m_pCtrl->Attach(m_server.HostServiceTable());
  if (MxFailed(r)) {
    char text[64];
    std::snprintf(text, sizeof text, "attaching the module failed: 0x%08X", r.Word());
    *error = text;
    return false;
  }
  if (m_pCtrl->Start(nullptr) != MX_OK) {
    *error = "the module did not start";
    return false;
  }
  return true;
}

bool CRuntime::LoadModule(const std::string& path, std::string* error) {
  // RTLD_NOW resolves every symbol at load, so a missing one fails here rather than at a later
  // call. RTLD_LOCAL keeps the module's symbols out of the global scope.
  m_hModule = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (m_hModule == nullptr) {
    const char* e = dlerror();
    *error = e ? e : "dlopen failed";
    return false;
  }
  auto fn = reinterpret_cast<DllGetMxCtrlFn>(dlsym(m_hModule, "DllGetMxCtrl"));
  // m_hModule stays open on this failure; UnloadModule closes it.
  if (fn == nullptr) return *error = "the module exports no DllGetMxCtrl", false;
  return AttachModule(fn, error);
}

void CRuntime::UnloadModule() {
  if (m_pCtrl != nullptr) {
    MxIgnore(m_pCtrl->Stop(), "the module logs a failed stop itself");
    MxIgnore(m_pCtrl->Detach(), "teardown: nothing left to undo");
    // The control object is released before dlclose, since its code lives in the library being
    // closed.
    m_pCtrl->Release();
    m_pCtrl = nullptr;
  }
  if (m_hModule != nullptr) {
    dlclose(m_hModule);
    m_hModule = nullptr;
  }
}

CIoParent* CRuntime::AddIoParent(uint32_t objectId, uint32_t taskId, uint32_t inputSize, uint32_t outputSize,
                                  std::string* why) {
  std::string reason;
  CTask* task = FindTask(taskId);
  // Only the first problem found is reported, the missing task before the sizes. kIoImageMax is 16
  // MiB, so 16777216 bytes are accepted and 16777217 are refused.
  if (task == nullptr)
    reason = "its task " + HexId(taskId) + " does not exist";
  else if (inputSize > kIoImageMax || outputSize > kIoImageMax)
    reason = "its images are larger than " + std::to_string(kIoImageMax) + " bytes";
  std::unique_ptr<CIoParent> parent;
  if (reason.empty()) {
    parent = std::make_unique<CIoParent>(m_router, objectId, inputSize, outputSize);
    const MxResult r = parent->Attach(&m_server, task);
    // An id the server already holds is told apart from any other attach failure. On failure the
    // parent is destroyed with its unique_ptr.
    if (MxFailed(r))
      reason = r == MxModuleError(LnkErr::AlreadyPresent) ? "another object has that object id"
                                                           : "it could not join its task: " + ResultText(r);
  }
  if (!reason.empty()) {
    if (why != nullptr) *why = reason;
    return nullptr;
  }
  m_ioParents.push_back(std::move(parent));
  return m_ioParents.back().get();
}

COutsideClientService* CRuntime::StartOutsideClientService(bool demoModel) {
  // The service is made once: later calls return it and ignore demoModel. A failed Open drops it,
  // so the next call tries again.
  if (!m_pOutsideService) {
    m_pOutsideService = std::make_unique<COutsideClientService>(m_router);
    if (MxFailed(m_pOutsideService->Open())) {
      m_pOutsideService.reset();
      return nullptr;
    }
    if (demoModel) m_pOutsideService->LoadDemoModel();
  }
  return m_pOutsideService.get();
}

std::string CRuntime::ParentProblem(const Project& project, size_t index, const std::vector<bool>& created) {
  const ProjectObject& o = project.objects[index];
  // A parent already in the server settles it; only otherwise is the project searched for why.
  if (o.parent == 0 || m_server.HasObject(o.parent)) return {};
  if (o.parent == o.id) return "parent " + HexId(o.parent) + " is the object itself";
  // The first other project object with the parent's id decides. For A (id 2, parent 1) at index 0
  // and B (id 1) at index 1, B is after A, so A is refused.
  for (size_t k = 0; k < project.objects.size(); ++k) {
    const ProjectObject& p = project.objects[k];
    if (p.id != o.parent || k == index) continue;
    const std::string parent = "parent '" + p.name + "' (" + HexId(p.id) + ")";
    // A parent is created before its children.
    if (k > index) return parent + " comes after it in the project; a parent comes before its children";
    if (!created[k]) return parent + " was not created";
    // An object joins the object server when it starts (INIT to PREOP).
    if (p.state == kMxStateInit)
      return parent + " was not started: its target state is INIT, a parent needs PREOP or above";
  }
  return "parent " + HexId(o.parent) + " does not exist";
}

// Objects under one parent are told apart by their names (lines, the module's lookups
// by name): a second one of a created sibling's name is not created.
std::string CRuntime::SiblingProblem(const Project& project, size_t index, const std::vector<bool>& created) {
  const ProjectObject& o = project.objects[index];
  // Unnamed objects never clash.
  if (o.name.empty()) return {};
  // Only earlier objects that were created count, so a same-named one that failed blocks nothing.
  // Top-level objects, with parent 0, are compared too.
  for (size_t k = 0; k < index; ++k) {
    const ProjectObject& s = project.objects[k];
    if (created[k] && s.parent == o.parent && s.name == o.name)
      return "its parent " + HexId(o.parent) + " has a child of that name already, " + HexId(s.id) +
             "; siblings need names of their own";
  }
  return {};
}

void CRuntime::ApplyProject(const Project& project, std::vector<std::string>* errors,
                            const std::function<void(CRuntime&)>& beforeObjects) {
  if (!project.bootProjectPath.empty()) {
    MxOsControl::SetBootProjectPath(project.bootProjectPath.c_str());
    // Saves that a crash cut short left their temporary files behind.
    const size_t stale = RemoveStaleDataStreamFiles();
    if (stale != 0)
      MxIgnore(m_server.Log(kMxLogInfo, "boot project folder %s: %zu temporary files of interrupted saves removed",
                            project.bootProjectPath.c_str(), stale),
               "nowhere else to log to");
  }
  for (const auto& r : project.registry)
    MxOsControl::RegSetValue(r.key.c_str(), r.value.c_str(), r.data.data(), static_cast<uint32_t>(r.data.size()));
  for (const auto& t : project.tasks)
    if (AddTask(t.id, t.cycleTimeNs) == nullptr) errors->push_back("task " + std::to_string(t.id) + " exists already");
  // The hook runs once the tasks exist, so it can add I/O parents that name them.
  if (beforeObjects) beforeObjects(*this);
  // The vector runs parallel to project.objects and tells the parent and sibling checks which
  // earlier objects exist.
  std::vector<bool> created(project.objects.size(), false);
  for (size_t i = 0; i < project.objects.size(); ++i) {
    const ProjectObject& o = project.objects[i];
    // snprintf cuts a message that would exceed 320 bytes instead of overflowing.
    char text[320];
    std::string parentProblem = ParentProblem(project, i, created);
    // Siblings are checked only once the parent is fine.
    if (parentProblem.empty()) parentProblem = SiblingProblem(project, i, created);
    if (!parentProblem.empty()) {
      std::snprintf(text, sizeof text, "object '%s' (0x%08X) not created: %s", o.name.c_str(), o.id,
                    parentProblem.c_str());
      errors->push_back(text);
      continue;
    }
    IMxObject* obj = nullptr;
    MxResult r = m_server.CreateObject(o.classId, MxIids::Object2, reinterpret_cast<void**>(&obj), o.name.c_str(),
                                       o.parent, o.id, o.state, o.params.data(),
                                       static_cast<uint32_t>(o.params.size()));
    if (MxFailed(r) || obj == nullptr) {
      std::snprintf(text, sizeof text, "object '%s' (0x%08X) not created: %s", o.name.c_str(), o.id,
                    ResultText(r).c_str());
      errors->push_back(text);
      continue;
    }
    // An object is marked created only when the server returns it; m_objects keeps the reference
    // that DestroyObjects releases.
    created[i] = true;
    m_objects.push_back(obj);
  }
  // Symbol state is kept only for a project with a boot project folder; otherwise Restore and Save
  // answer 0.
  m_keepSymbolState = !project.bootProjectPath.empty();
  RestoreSymbolState();
}

namespace {
std::vector<uint32_t> ObjectIds(const std::vector<IMxObject*>& objects) {
  std::vector<uint32_t> ids;
  for (IMxObject* o : objects) {
    uint32_t id = 0;
    // An object whose id cannot be read is left out of the list.
    if (MxSucceeded(o->GetObjectId(&id))) ids.push_back(id);
  }
  return ids;
}
}  // namespace

size_t CRuntime::RestoreSymbolState() { return m_keepSymbolState ? m_store.Restore(ObjectIds(m_objects)) : 0; }

size_t CRuntime::SaveSymbolState() { return m_keepSymbolState ? m_store.Save(ObjectIds(m_objects)) : 0; }

bool CRuntime::ServeNotifications(uint32_t objectId, const std::vector<uint32_t>& taskIds, std::string* error) {
  std::vector<CTask*> tasks;
  // An unknown task id goes in as null, at its position.
  for (uint32_t id : taskIds) tasks.push_back(FindTask(id));
  return m_notifications.Serve(m_server, objectId, tasks, error);
}

void CRuntime::DestroyObjects() {
  m_notifications.StopAll();  // no pass may run on a device that walks down
  SaveSymbolState();
  // Children were created after their parents: walk down in reverse order.
  for (auto it = m_objects.rbegin(); it != m_objects.rend(); ++it) {
    IMxObject* obj = *it;
    uint32_t state = 0;
    // If the state cannot be read, it stays 0, and the step through SAFEOP is skipped.
    MxIgnore(obj->GetObjState(&state), "outputs preset: not in Op");
    // Teardown goes on whatever an object answers: the runtime ends with it.
    if (state == kMxStateOp)
      MxIgnore(obj->SetObjState(kMxStateSafeop, &m_server, nullptr, 0), "teardown: nothing left to undo");
    MxIgnore(obj->SetObjState(kMxStateInit, &m_server, nullptr, 0), "teardown: nothing left to undo");
    obj->Release();
  }
  m_objects.clear();
  // Commands that objects sent while walking down are delivered before anything else goes.
  m_router.PumpAll();
}

}  // namespace mxrt
