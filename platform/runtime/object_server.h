// Stand-in of the runtime's object server: class registration, object registry,
// object factory, module registry and the log.
#pragma once
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/mx_interfaces.h"
#include "runtime/mx_module_ctrl.h"

namespace mxrt {

struct LogEntry {
  uint32_t level;
  std::string text;
};

// Creator of a class that the runtime itself serves (file access, transports ...).
using RuntimeClassCreator = std::function<MxResult(const MxGuid& iid, void** out)>;

class CObjectServer final : public IMxObjectServer {
 public:
  CObjectServer();
  ~CObjectServer();

  // IMxBase (the object server lives as long as the runtime: counts are kept, no delete)
  uint32_t AddRef() override;
  MxResult QueryInterface(const MxGuid& iid, void** out) override;
  uint32_t Release() override;
  // IMxObjectServer
  MxResult RegisterClass(const MxGuid& classId, IMxClassFactory* factory) override;
  MxResult RegisterObject(uint32_t objectId, IMxBase* object) override;
  MxResult GetObject(uint32_t objectId, const MxGuid& iid, void** out) override;
  MxResult UnregisterClass(const MxGuid& classId) override;
  MxResult UnregisterObject(uint32_t objectId) override;
  MxResult LogV(uint32_t level, const char* format, va_list args) override;

  // Runtime side.
  void RegisterRuntimeClass(const MxGuid& classId, RuntimeClassCreator creator);
  // Creates an object of a registered class, names it and walks it to the target
  // state with its initial parameter list; the object is registered under its id.
  MxResult CreateObject(const MxGuid& classId, const MxGuid& iid, void** out, const char* name,
                        uint32_t ownerId, uint32_t objectId, uint32_t targetState,
                        const uint8_t* params = nullptr, uint32_t paramsSize = 0);
  IMxClassFactory* FindClassFactory(const MxGuid& classId);
  size_t RegisteredClassCount();
  bool HasObject(uint32_t objectId);
  std::vector<IMxModuleInfo*> RegisteredModules();
  uint32_t NextFreeObjectId();

  // A further interface that the object server answers by QueryInterface (services
  // that runtime pieces add, such as the deferred call); null removes it.
  void SetServiceInterface(const MxGuid& iid, IMxBase* itf);

  // Also print each log entry (host program).
  void SetEcho(bool on) { m_echo = on; }
  // Keep the entries for LogEntries (tests read them; the default). A host that only
  // prints them keeps none, so that a long run does not grow with its log.
  void SetKeepLog(bool on);

  // The host service table handed to a module's Attach.
  MxHostServiceTable* HostServiceTable() { return &m_hostTable; }

  // Test controls and views: how a test plays the runtime's side and reads it back. The runtime
  // has none of them; nothing in the module calls them.
  size_t RegisteredObjectCount();
  // The log entries kept so far.
  std::vector<LogEntry> LogEntries();
  void ClearLog();

 private:
  class Factory;
  class Catalogue;
  class ModuleRegistry;
  friend class Factory;
  friend class ModuleRegistry;

  static void** HostQuery(void* context, uint32_t key);

  std::mutex m_mutex;
  struct GuidLess {
    bool operator()(const MxGuid& a, const MxGuid& b) const;
  };
  std::map<MxGuid, IMxClassFactory*, GuidLess> m_classes;
  std::map<MxGuid, RuntimeClassCreator, GuidLess> m_runtimeClasses;
  std::map<uint32_t, IMxBase*> m_objects;
  std::map<MxGuid, IMxBase*, GuidLess> m_services;
  std::vector<IMxModuleInfo*> m_modules;
  std::vector<LogEntry> m_log;
  bool m_echo = false;
  bool m_keepLog = true;
  uint32_t m_nextObjectId = 0x7000000;
  uint32_t m_refs = 1;

  Factory* m_factory;
  Catalogue* m_catalogue;
  ModuleRegistry* m_moduleRegistry;
  MxHostServiceTable m_hostTable{};
  void* m_hostRecord[3]{};
};

}  // namespace mxrt
