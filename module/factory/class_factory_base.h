// The framework's class factory: registers the module's classes with the object
// server, creates objects by class id, holds the router and system services for the
// module, and carries the module information.
#pragma once
#include <atomic>
#include <cstdint>

#include "module/factory/module_info.h"
#include "runtime/mx_interfaces.h"

class CClassFactoryBase {
 public:
  CClassFactoryBase();
  virtual ~CClassFactoryBase();
  CClassFactoryBase(const CClassFactoryBase&) = delete;
  CClassFactoryBase& operator=(const CClassFactoryBase&) = delete;

  // Main factory operations, in the framework's order but for GetSystemTime, the one the
  // module's clocks call. ModuleAlloc and ModuleFree go through the first and third.
  // Kept because the runtime's interface names them; nothing in the module calls them.
  uint8_t* RouterAllocCmd(uint32_t size);
  MxResult RouterGetLocalAddress(uint8_t address[8]);
  void RouterFreeCmd(uint8_t* block);
  uint16_t RouterGetFreePort();
  MxResult RouterRoute(uint8_t* block);
  uint32_t GetSystemWord();
  MxResult GetModuleVersion(uint32_t version[4]);
  uint32_t GetVersion(uint32_t* out);
  int64_t GetSystemTime();
  virtual void Attach(void* hostServiceTable);
  virtual void Detach();
  virtual void Start(void* arg, uint32_t* result);
  virtual MxResult Stop();
  virtual void OnStart() {}
  virtual void OnStop() {}
  // Operation 0: enumerate class ids; 1: create; 2: class name; 3: is it served?
  virtual MxResult Dispatch(uint32_t operation, uint32_t index, const MxGuid* classId,
                            const MxGuid* iid, void** out, const char** nameOut) = 0;
  virtual MxResult DispatchEx(uint32_t operation, void* a, void* b, void* c, void* d);
  virtual MxResult EnumNext(uint32_t* index, IMxBase** entry, const char** name);
  virtual MxResult HeldObjectHook(IMxBase** out) {
    *out = nullptr;
    return MX_OK;
  }
  void StartStaticObjects();
  void StopStaticObjects();

  // The factory's interfaces.
  MxResult QueryInterface(const MxGuid& iid, void** out);
  uint32_t AddRef();
  uint32_t Release();

  IMxObjectServer* ObjectServer() const { return m_pObjectServer; }
  CModuleInfo& ModuleInformation() { return m_moduleInfo; }
  const char* ModuleName() const;

 private:
  // The class-factory interface {00000001}/{00000046}.
  class ClassFactoryIf final : public IMxClassFactory {
   public:
    explicit ClassFactoryIf(CClassFactoryBase* f) : m_f(f) {}
    uint32_t AddRef() override { return m_f->AddRef(); }
    MxResult QueryInterface(const MxGuid& iid, void** out) override {
      return m_f->QueryInterface(iid, out);
    }
    uint32_t Release() override { return m_f->Release(); }
    MxResult CreateInstance(const MxGuid* classId, const MxGuid* iid, void** out) override;
    MxResult NextClassId(uint32_t* index, MxGuid* classId) override;
    MxResult GetClassName(const MxGuid* classId, const char** name) override;

   private:
    CClassFactoryBase* m_f;
  };
  // The create interface {0000004F}: refuses while the runtime services are missing.
  class CreateIf final : public IMxClassFactory {
   public:
    explicit CreateIf(CClassFactoryBase* f) : m_f(f) {}
    uint32_t AddRef() override { return m_f->AddRef(); }
    MxResult QueryInterface(const MxGuid& iid, void** out) override {
      return m_f->QueryInterface(iid, out);
    }
    uint32_t Release() override { return m_f->Release(); }
    MxResult CreateInstance(const MxGuid* classId, const MxGuid* iid, void** out) override;
    MxResult NextClassId(uint32_t* index, MxGuid* classId) override;
    MxResult GetClassName(const MxGuid* classId, const char** name) override;

   private:
    CClassFactoryBase* m_f;
  };
  // Named entries {00000055} and hold {00000022}: nothing to serve in this module.
  class NamedEntryIf final : public IMxBase {
   public:
    explicit NamedEntryIf(CClassFactoryBase* f) : m_f(f) {}
    uint32_t AddRef() override { return m_f->AddRef(); }
    MxResult QueryInterface(const MxGuid& iid, void** out) override {
      return m_f->QueryInterface(iid, out);
    }
    uint32_t Release() override { return m_f->Release(); }
    virtual MxResult CreateEntry(void* a, void* b, void* c, void* d) {
      return m_f->DispatchEx(1, a, b, c, d);
    }
    virtual MxResult Hook() { return MX_OK; }
    virtual MxResult TestEntry(void* a, void* b, void* c, void* d) {
      return m_f->DispatchEx(3, a, b, c, d);
    }

   private:
    CClassFactoryBase* m_f;
  };
  class HoldIf final : public IMxBase {
   public:
    explicit HoldIf(CClassFactoryBase* f) : m_f(f) {}
    uint32_t AddRef() override { return m_f->AddRef(); }
    MxResult QueryInterface(const MxGuid& iid, void** out) override {
      return m_f->QueryInterface(iid, out);
    }
    uint32_t Release() override { return m_f->Release(); }
    virtual MxResult Hold() { return MX_S_NOTHING_DONE; }
    virtual MxResult Unhold() { return MX_S_NOTHING_DONE; }

   private:
    CClassFactoryBase* m_f;
  };

  ClassFactoryIf m_classFactoryIf{this};
  CreateIf m_createIf{this};
  NamedEntryIf m_namedEntryIf{this};
  HoldIf m_holdIf{this};
  std::atomic<uint32_t> m_refs{0};
  IMxObjectServer* m_pObjectServer = nullptr;
  uint32_t m_routerOid = kMxRouterOid;
  IMxRouter* m_pRouter = nullptr;
  IMxSystemServices* m_pSystemServices = nullptr;
  uint32_t m_systemServicesOid = kMxSystemServicesOid;
  CModuleInfo m_moduleInfo;
  uint32_t m_started = 0;
};
