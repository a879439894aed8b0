/*
 * Runs the factory's life cycle against the host's object server. Attach finds the server through
 * the host service table, gets the router and registers with the server each class id that
 * Dispatch enumerates, the catalogue entries and the module information. It then attaches the
 * runtime services and runs the static initialisers once per module. Start fetches the system
 * services and calls ModuleInit; Stop and Detach undo these steps in reverse. The four interface
 * objects forward reference counting and queries to the factory, and their class operations go
 * through the pure virtual Dispatch by operation number.
 */
#include "module/factory/class_factory_base.h"

#include <cstring>

#include "module/base/mx_result_text.h"
#include "module/factory/module_runtime.h"
#include "module/factory/module_version.h"
#include "module/messaging/lnk_host.h"
#include "runtime/mx_module_ctrl.h"

bool MxRunStaticInitializers(uint32_t* exceptionCode);

namespace {
// Number of live factories; the one constructed while this is 0 becomes g_moduleFactory, which
// ModuleFactory returns.
std::atomic<int> g_factoryCount{0};
CClassFactoryBase* g_moduleFactory = nullptr;
// Shared by every factory, so the static initialisers run only on the first StartStaticObjects,
// and the stop path goes on only at the matching last StopStaticObjects.
std::atomic<int> g_staticStartCount{0};

constexpr uint32_t kStaticInitExceptionLevel = 0x94;

// The messaging side's clock: the module-wide factory's system time.
int64_t FactoryTime(void*) { return ModuleGetSystemTime(); }

// Releases the pointer and nulls it, so a later call, or the destructor after Detach or Stop,
// releases nothing twice.
template <typename T>
void ReleaseAndClear(T*& p) {
  if (p != nullptr) {
    p->Release();
    p = nullptr;
  }
}
}  // namespace

CClassFactoryBase* ModuleFactory() { return g_moduleFactory; }

CClassFactoryBase::CClassFactoryBase() {
  // Only the first factory claims the module-wide slot; later ones leave it alone.
  if (g_factoryCount.fetch_add(1) == 0) g_moduleFactory = this;
}

CClassFactoryBase::~CClassFactoryBase() {
  // The slot is cleared when the last factory goes, or when the factory holding it goes while
  // others live; in that case ModuleFactory returns null although other factories remain.
  if (g_factoryCount.fetch_sub(1) == 1) g_moduleFactory = nullptr;
  else if (g_moduleFactory == this) g_moduleFactory = nullptr;
  ReleaseAndClear(m_pObjectServer);
  ReleaseAndClear(m_pRouter);
  ReleaseAndClear(m_pSystemServices);
}

const char* CClassFactoryBase::ModuleName() const {
  const char* name = nullptr;
  // The name is preset to null, so an unnamed module gives an empty text and never null.
  MxIgnore(const_cast<CModuleInfo&>(m_moduleInfo).GetName(&name), "outputs preset: no name");
  return name ? name : "";
}

// ---- router forwarders ---------------------------------------------------------------
uint8_t* CClassFactoryBase::RouterAllocCmd(uint32_t size) { return m_pRouter ? m_pRouter->AllocCmd(size) : nullptr; }
MxResult CClassFactoryBase::RouterGetLocalAddress(uint8_t address[8]) {
  return m_pRouter ? m_pRouter->GetLocalAddress(address) : MX_E_NOT_READY;
}
void CClassFactoryBase::RouterFreeCmd(uint8_t* block) {
  if (m_pRouter && block) m_pRouter->FreeCmd(block);
}
uint16_t CClassFactoryBase::RouterGetFreePort() { return m_pRouter ? m_pRouter->GetFreePort() : 0; }
MxResult CClassFactoryBase::RouterRoute(uint8_t* block) { return m_pRouter ? m_pRouter->Route(block) : MX_E_NOT_READY; }

uint32_t CClassFactoryBase::GetSystemWord() {
  // 1 stands when there are no system services; the query's result is ignored, so otherwise the
  // word is whatever the query left in it.
  uint32_t word = 1;
  if (m_pSystemServices != nullptr)
    MxIgnore(m_pSystemServices->GetSystemWord(&word), "outputs preset: the default word");
  return word;
}

int64_t CClassFactoryBase::GetSystemTime() {
  int64_t t = 0;
  // Falls back to the OS clock when there are no system services or their query fails, so the
  // module's clocks keep running before Start and after Stop.
  if (m_pSystemServices == nullptr || MxFailed(m_pSystemServices->GetCurrentTime(&t))) OsQuerySystemTime(&t);
  return t;
}

MxResult CClassFactoryBase::GetModuleVersion(uint32_t version[4]) { return m_moduleInfo.GetModuleVersion(version); }

uint32_t CClassFactoryBase::GetVersion(uint32_t* out) {
  if (out) *out = kMxFrameworkVersion;
  return 0;
}

// ---- interfaces -----------------------------------------------------------------------
uint32_t CClassFactoryBase::AddRef() { return m_refs.fetch_add(1) + 1; }
// The factory is owned by the control object: the count never deletes it.
uint32_t CClassFactoryBase::Release() { return m_refs.fetch_sub(1) - 1; }

MxResult CClassFactoryBase::QueryInterface(const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  // Each interface handed out adds a reference to the factory itself, since every sub-object
  // forwards its counting here.
  if (iid == MxIids::Base || iid == MxIids::ClassFactory) *out = static_cast<IMxClassFactory*>(&m_classFactoryIf);
  else if (iid == MxIids::CreateInstance) *out = static_cast<IMxClassFactory*>(&m_createIf);
  else if (iid == MxIids::NamedEntry) *out = static_cast<IMxBase*>(&m_namedEntryIf);
  else if (iid == MxIids::Hold) *out = static_cast<IMxBase*>(&m_holdIf);
  else if (iid == MxIids::ModuleVersion) {
    *out = m_moduleInfo.VersionInterface();
    // The version interface belongs to the module information, so its count is raised instead of
    // the factory's, and the common AddRef below is skipped.
    m_moduleInfo.AddRef();
    return MX_OK;
  } else return MX_E_IF_NOT_SUPPORTED;
  AddRef();
  return MX_OK;
}

MxResult CClassFactoryBase::ClassFactoryIf::CreateInstance(const MxGuid* classId, const MxGuid* iid, void** out) {
  return m_f->Dispatch(1, 0, classId, iid, out, nullptr);
}
MxResult CClassFactoryBase::ClassFactoryIf::NextClassId(uint32_t* index, MxGuid* classId) {
  if (index == nullptr) return MX_E_POINTER;
  MxResult r = m_f->Dispatch(0, *index, classId, nullptr, nullptr, nullptr);
  // The index advances only on MX_OK, so the loops in Attach and Detach walk the class ids until
  // Dispatch stops answering MX_OK.
  if (r == MX_OK) ++*index;
  return r;
}
MxResult CClassFactoryBase::ClassFactoryIf::GetClassName(const MxGuid* classId, const char** name) {
  return m_f->Dispatch(2, 0, classId, nullptr, nullptr, name);
}

MxResult CClassFactoryBase::CreateIf::CreateInstance(const MxGuid* classId, const MxGuid* iid, void** out) {
  // Refuses before touching Dispatch while there is no command allocator; then operation 3 asks
  // whether the class is served, and only success leads to operation 1, the creation.
  if (ModuleCmdAllocator() == nullptr) return MX_E_NO_MEMORY;
  MxResult r = m_f->Dispatch(3, 0, classId, iid, out, nullptr);
  if (MxFailed(r)) return r;
  return m_f->Dispatch(1, 0, classId, iid, out, nullptr);
}
MxResult CClassFactoryBase::CreateIf::NextClassId(uint32_t* index, MxGuid* classId) {
  return m_f->m_classFactoryIf.NextClassId(index, classId);
}
MxResult CClassFactoryBase::CreateIf::GetClassName(const MxGuid* classId, const char** name) {
  return m_f->m_classFactoryIf.GetClassName(classId, name);
}

// Base answer for the named-entry operations: d must be set and operations 2 to 5 also need a;
// then operation 0 reports nothing done and every other operation reports the class as not served.
MxResult CClassFactoryBase::DispatchEx(uint32_t operation, void* a, void* b, void* c, void* d) {
  if (d == nullptr) return MX_E_POINTER;
  switch (operation) {
    case 2:
    case 3:
    case 4:
    case 5:
      if (a == nullptr) return MX_E_POINTER;
      break;
    default:
      break;
  }
  return operation == 0 ? MX_S_NOTHING_DONE : MX_E_CLASS_NOT_SERVED;
}

MxResult CClassFactoryBase::EnumNext(uint32_t*, IMxBase** entry, const char** name) {
  if (entry) *entry = nullptr;
  if (name) *name = nullptr;
  return MX_S_NOTHING_DONE;  // no named entries
}

// ---- life cycle -------------------------------------------------------------------------
void CClassFactoryBase::Attach(void* hostServiceTable) {
  if (hostServiceTable == nullptr) return;
  auto* table = static_cast<MxHostServiceTable*>(hostServiceTable);
  // Slot 10 of the host table holds the query function and slot 1 its first argument; the third
  // pointer of the record found is the object server's base interface.
  auto query = reinterpret_cast<MxHostQueryFn>(table->entries[10]);
  if (query == nullptr) return;
  void** record = query(table->entries[1], kMxHostServiceKey);
  if (record == nullptr || record[2] == nullptr) return;

  // Drops the server reference of an earlier Attach before overwriting it.
  ReleaseAndClear(m_pObjectServer);
  IMxBase* serverBase = static_cast<IMxBase*>(record[2]);
  if (MxFailed(serverBase->QueryInterface(MxIids::ObjectServer, reinterpret_cast<void**>(&m_pObjectServer))) ||
      m_pObjectServer == nullptr) {
    // Nulled so that Detach and the destructor release nothing; Attach ends here with nothing
    // registered.
    m_pObjectServer = nullptr;
    return;
  }

  m_routerOid = kMxRouterOid;
  ReleaseAndClear(m_pRouter);
  // Without a router, class, catalogue and module registration are all skipped, yet the runtime
  // services are still attached and the static objects started, as at the normal end.
  if (MxFailed(m_pObjectServer->GetObject(m_routerOid, MxIids::Router, reinterpret_cast<void**>(&m_pRouter)))) {
    m_pRouter = nullptr;
    AttachRuntimeServices(m_pObjectServer);
    StartStaticObjects();
    return;
  }

  uint32_t index = 0;
  MxGuid classId{};
  // A failed registration is only logged, and the walk goes on with the next class id.
  while (m_classFactoryIf.NextClassId(&index, &classId) == MX_OK) {
    MxResult r = m_pObjectServer->RegisterClass(classId, &m_classFactoryIf);
    if (MxFailed(r))
      MxIgnore(m_pObjectServer->Log(kMxLogWarningFramework, "registering a class of %s failed: %s", ModuleName(),
                                    MxResultText(r).text),
               "nowhere else to log to");
  }

  IMxCatalogue* catalogue = nullptr;
  if (MxSucceeded(m_pObjectServer->QueryInterface(MxIids::Catalogue, reinterpret_cast<void**>(&catalogue))) &&
      catalogue != nullptr) {
    uint32_t i = 0;
    IMxBase* entry = nullptr;
    const char* name = nullptr;
    // The base EnumNext answers MX_S_NOTHING_DONE, so this loop runs only when a subclass serves
    // named entries; the index is advanced here, not by EnumNext.
    while (EnumNext(&i, &entry, &name) == MX_OK) {
      const MxResult r = catalogue->RegisterEntry(i, entry, name);
      if (MxFailed(r))
        MxIgnore(m_pObjectServer->Log(kMxLogWarningFramework, "registering catalogue entry %u of %s failed: %s", i,
                                      ModuleName(), MxResultText(r).text),
                 "nowhere else to log to");
      ++i;
    }
  }

  IMxModuleRegistry* registry = nullptr;
  if (MxSucceeded(m_pObjectServer->QueryInterface(MxIids::ModuleRegistry, reinterpret_cast<void**>(&registry))) &&
      registry != nullptr) {
    const MxResult r = registry->RegisterModule(&m_moduleInfo);
    if (MxFailed(r))
      MxIgnore(m_pObjectServer->Log(kMxLogWarningFramework, "registering the module %s failed: %s", ModuleName(),
                                    MxResultText(r).text),
               "nowhere else to log to");
    registry->Release();
  }
  if (catalogue) catalogue->Release();
  // Runtime services and static objects come last, after the host knows every class.
  AttachRuntimeServices(m_pObjectServer);
  StartStaticObjects();
}

void CClassFactoryBase::Detach() {
  // Runtime services are dropped first, even when Attach never got an object server.
  AttachRuntimeServices(nullptr);
  if (m_pObjectServer != nullptr) {
    // Static objects stop before the classes are unregistered, the reverse of Attach's order.
    StopStaticObjects();
    uint32_t index = 0;
    MxGuid classId{};
    while (m_classFactoryIf.NextClassId(&index, &classId) == MX_OK) {
      MxResult r = m_pObjectServer->UnregisterClass(classId);
      // Detach reports nothing to the host; a failure is still worth a line in the log.
      if (MxFailed(r) && m_pRouter != nullptr)
        MxIgnore(m_pObjectServer->Log(kMxLogWarningFramework, "unregistering a class of %s failed: %s", ModuleName(),
                                      MxResultText(r).text),
                 "nowhere else to log to");
    }
    IMxModuleRegistry* registry = nullptr;
    if (MxSucceeded(m_pObjectServer->QueryInterface(MxIids::ModuleRegistry, reinterpret_cast<void**>(&registry))) &&
        registry != nullptr) {
      MxIgnore(registry->UnregisterModule(&m_moduleInfo), "teardown: nothing left to undo");
      registry->Release();
    }
  }
  // The system services are left for Stop to release.
  ReleaseAndClear(m_pObjectServer);
  ReleaseAndClear(m_pRouter);
}

void CClassFactoryBase::Start(void*, uint32_t* result) {
  // Each Start fetches the system services afresh, dropping any held from an earlier Start.
  if (m_pObjectServer != nullptr) {
    ReleaseAndClear(m_pSystemServices);
    if (MxFailed(m_pObjectServer->GetObject(m_systemServicesOid, MxIids::SystemServices,
                                            reinterpret_cast<void**>(&m_pSystemServices))))
      m_pSystemServices = nullptr;
  }
  if (m_pSystemServices != nullptr) {
    // A ModuleInit failure is only logged; the factory still counts as started and OnStart runs.
    const MxResult r = ModuleInit(m_pSystemServices);
    if (MxFailed(r) && m_pObjectServer != nullptr)
      MxIgnore(m_pObjectServer->Log(kMxLogWarningFramework, "%s: the system services lack an interface: %s",
                                    ModuleName(), MxResultText(r).text),
               "nowhere else to log to");
    LnkSetModuleTimeSource(&FactoryTime, nullptr);
    m_started = 1;
    OnStart();
    // *result is 0 when started and 2 when no system services could be had; in the latter case
    // OnStart does not run.
    if (result) *result = 0;
  } else if (result) {
    *result = 2;
  }
}

MxResult CClassFactoryBase::Stop() {
  // OnStop runs on every Stop, started or not; only a started factory clears the time source and
  // undoes ModuleInit.
  OnStop();
  if (m_started) {
    LnkSetModuleTimeSource(nullptr, nullptr);
    MxIgnore(ModuleInit(nullptr), "the last detach only releases what the first one took");
    m_started = 0;
  }
  ReleaseAndClear(m_pSystemServices);
  return MX_OK;
}

void CClassFactoryBase::StartStaticObjects() {
  // Only the first call across all factories runs the initialisers; later calls only raise the
  // shared count.
  if (g_staticStartCount.fetch_add(1) != 0) return;
  uint32_t code = 0;
  // On failure the exception code goes to the exception report object when one can be had, and a
  // log line follows whenever there is a server.
  if (!MxRunStaticInitializers(&code)) {
    IMxExceptionReport* report = nullptr;
    if (m_pObjectServer != nullptr &&
        MxSucceeded(m_pObjectServer->GetObject(kMxSystemServicesOid, MxIids::ExceptionReport,
                                               reinterpret_cast<void**>(&report))) &&
        report != nullptr) {
      MxIgnore(report->ReportException(0, code), "the exception is raised next whatever the report does");
      report->Release();
    }
    if (m_pObjectServer != nullptr)
      MxIgnore(m_pObjectServer->Log(kStaticInitExceptionLevel,
                                    "Exception occured or MxRaise was thrown while class factory %s initializes static "
                                    "variables. Please check your static variables and their initializing code.",
                                    ModuleName()),
               "nowhere else to log to");
  }
  // A positive overflow means more static objects than the terminator table holds; it is only
  // logged.
  int overflow = MxTerminatorOverflow();
  if (overflow > 0 && m_pObjectServer != nullptr)
    MxIgnore(
        m_pObjectServer->Log(kMxLogWarningFramework,
                             "Too many static objects detected on startup of class factory %s. Max Number of static "
                             "objects exceeded by %i item(s). This may result in a memory leak.",
                             ModuleName(), overflow),
        "nowhere else to log to");
}

void CClassFactoryBase::StopStaticObjects() {
  // The load keeps an unmatched stop from driving the shared count below zero; only the call that
  // takes it from 1 to 0 goes on, and that call runs no terminators but only logs any overflow.
  if (g_staticStartCount.load() <= 0) return;
  if (g_staticStartCount.fetch_sub(1) != 1) return;
  int overflow = MxTerminatorOverflow();
  if (overflow > 0 && m_pObjectServer != nullptr)
    MxIgnore(
        m_pObjectServer->Log(kMxLogWarningFramework,
                             "Too many static objects detected on shutdown of class factory %s. Max Number of static "
                             "objects exceeded by %i item(s). This may result in a memory leak.",
                             ModuleName(), overflow),
        "nowhere else to log to");
}
