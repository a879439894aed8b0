// The runtime stand-in as one piece: object server, system services, message router
// with its logger, tasks and the runtime's own classes; it loads a module, creates
// the objects of a project and walks everything down again.
#pragma once
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "runtime/boot_store.h"
#include "runtime/mx_module_ctrl.h"
#include "runtime/io_parent.h"
#include "runtime/method_caller.h"
#include "runtime/notification_service.h"
#include "runtime/object_server.h"
#include "runtime/outside_client_service.h"
#include "runtime/project.h"
#include "runtime/router.h"
#include "runtime/system_services.h"
#include "runtime/task.h"

namespace mxrt {

// Largest process image of an I/O parent, each direction.
constexpr uint32_t kIoImageMax = 16u << 20;

class CRuntime {
 public:
  CRuntime();
  ~CRuntime();
  CRuntime(const CRuntime&) = delete;
  CRuntime& operator=(const CRuntime&) = delete;

  CObjectServer& Server() { return m_server; }
  // Calls into the tasks' code, and the time of the client levels.
  CMethodCaller& MethodCaller() { return m_methods; }
  CTimeLevels& TimeLevels() { return m_timeLevels; }
  CSystemServices& Services() { return m_services; }
  CRouter& Router() { return m_router; }

  CTask* AddTask(uint32_t objectId, uint64_t cycleTimeNs);
  CTask* FindTask(uint32_t objectId);
  void StepTasks(uint64_t cycles);
  void RunTasks();   // each task on its own thread
  void StopTasks();
  // Holds every running task between two of its cycles while the locks are held, so
  // that the caller may read and write the images and objects the tasks work with.
  std::vector<std::unique_lock<std::mutex>> HoldTasks();

  // Loads a module file (dlopen), then attaches and starts it.
  bool LoadModule(const std::string& path, std::string* error);
  // The same for a module linked into the program.
  bool AttachModule(DllGetMxCtrlFn getCtrl, std::string* error);
  void UnloadModule();

  // Applies the project's settings, creates its tasks and objects in order.
  // Objects that fail are reported in errors and skipped. beforeObjects runs once the
  // tasks exist, before the first object is created.
  void ApplyProject(const Project& project, std::vector<std::string>* errors,
                    const std::function<void(CRuntime&)>& beforeObjects = {});

  // An I/O parent for client devices, registered under its object id and cycled by
  // the task; null, with why in words, when the task does not exist, the id is taken
  // or a size is above kIoImageMax.
  CIoParent* AddIoParent(uint32_t objectId, uint32_t taskId, uint32_t inputSize, uint32_t outputSize,
                         std::string* why = nullptr);
  // The outside client service on the local router (opened), with its demo model.
  COutsideClientService* StartOutsideClientService(bool demoModel);
  COutsideClientService* OutsideClientService() { return m_pOutsideService.get(); }
  // The symbol state of the project's devices in the boot project folder (a project
  // that names one): restored for every device that has its symbol table and was not
  // restored yet (ApplyProject does it once the objects run; call it again after a
  // symbol download), saved on the project's period and by DestroyObjects. The
  // number of devices restored / of failed saves.
  size_t RestoreSymbolState();
  size_t SaveSymbolState();
  // The device's notification contexts 1..n sampled by the n tasks, each in its cycle.
  bool ServeNotifications(uint32_t objectId, const std::vector<uint32_t>& taskIds, std::string* error);
  CNotificationService& Notifications() { return m_notifications; }
  // Stops the notification passes, then walks the created objects down to INIT in
  // reverse order and releases them (their symbol state saved first).
  void DestroyObjects();
  size_t ObjectCount() const { return m_objects.size(); }

 private:
  // Why the parent of the project's object at index cannot take it: it is the object
  // itself, was not created, comes after it, was not started, or does not exist; empty
  // when the parent is there (or the object names none). created: the project's
  // objects made so far.
  std::string ParentProblem(const Project& project, size_t index, const std::vector<bool>& created);
  // Why objects[index] may not join its siblings (one of them has its name); empty when it may.
  static std::string SiblingProblem(const Project& project, size_t index, const std::vector<bool>& created);

  CObjectServer m_server;
  CMethodCaller m_methods;
  CTimeLevels m_timeLevels;
  CSystemServices m_services;
  CRouter m_router;
  std::vector<std::unique_ptr<CTask>> m_tasks;
  std::vector<IMxObject*> m_objects;
  CBootStore m_store{m_server};
  bool m_keepSymbolState = false;
  CNotificationService m_notifications;
  // Declared after the tasks and objects: they go first.
  std::unique_ptr<COutsideClientService> m_pOutsideService;
  std::vector<std::unique_ptr<CIoParent>> m_ioParents;
  IMxModuleCtrl* m_pCtrl = nullptr;
  void* m_hModule = nullptr;
};

}  // namespace mxrt
