/*
 * Keeps the runtime's registries in maps and vectors guarded by one mutex: class factories,
 * runtime-served class creators, numbered objects, extra service interfaces and module infos, plus
 * a log that can be kept, echoed or both. Three nested helper objects forward reference counting
 * and QueryInterface to the server, and the server's own QueryInterface hands them out.
 * CreateObject tries a runtime creator first and a registered class factory second. It then gives
 * the new object its id, name and owner and climbs it through the states one at a time, falling
 * back to init on failure. Most methods take the lock only to copy, swap or erase a pointer, then
 * call into other objects after releasing it, so a callee that re-enters the server does not block
 * on the non-recursive mutex.
 */
#include "runtime/object_server.h"

#include <cstdio>
#include <cstring>

#include "runtime/result_text.h"

namespace mxrt {

// Orders GUIDs by the 16 bytes Store writes, compared with memcmp, which gives the maps a strict
// weak order; two GUIDs are the same key only when every stored byte matches.
bool CObjectServer::GuidLess::operator()(const MxGuid& a, const MxGuid& b) const {
  uint8_t x[16], y[16];
  a.Store(x);
  b.Store(y);
  return std::memcmp(x, y, 16) < 0;
}

// The object server's factory interface.
class CObjectServer::Factory final : public IMxObjectFactory {
 public:
  // Holds a raw back pointer; the server creates it in its constructor and deletes it in its
  // destructor.
  explicit Factory(CObjectServer* server) : m_server(server) {}
  // Counting goes to the server's single count, so a reference taken through the factory is a
  // reference on the server.
  uint32_t AddRef() override { return m_server->AddRef(); }
  MxResult QueryInterface(const MxGuid& iid, void** out) override { return m_server->QueryInterface(iid, out); }
  uint32_t Release() override { return m_server->Release(); }
  MxResult CreateObject(const MxGuid& classId, const MxGuid& iid, void** out, const char* name, uint32_t ownerId,
        uint32_t objectId, uint32_t targetState) override {
    // The optional parameter list is not passed, so objects made through this interface start with
    // no initial parameters.
    return m_server->CreateObject(classId, iid, out, name, ownerId, objectId, targetState);
  }

 private:
  CObjectServer* m_server;
};

class CObjectServer::Catalogue final : public IMxCatalogue {
 public:
  explicit Catalogue(CObjectServer* server) : m_server(server) {}
  uint32_t AddRef() override { return m_server->AddRef(); }
  MxResult QueryInterface(const MxGuid& iid, void** out) override { return m_server->QueryInterface(iid, out); }
  uint32_t Release() override { return m_server->Release(); }
  // Accepts any entry and returns success without recording it; unregistering is the same.
  MxResult RegisterEntry(uint32_t, IMxBase*, const char*) override { return MX_OK; }
  MxResult UnregisterEntry(uint32_t, IMxBase*, const char*) override { return MX_OK; }

 private:
  CObjectServer* m_server;
};

class CObjectServer::ModuleRegistry final : public IMxModuleRegistry {
 public:
  explicit ModuleRegistry(CObjectServer* server) : m_server(server) {}
  uint32_t AddRef() override { return m_server->AddRef(); }
  MxResult QueryInterface(const MxGuid& iid, void** out) override { return m_server->QueryInterface(iid, out); }
  uint32_t Release() override { return m_server->Release(); }
  // Takes a reference under the server lock and appends; registering the same info twice lists it
  // twice and holds two references.
  MxResult RegisterModule(IMxModuleInfo* info) override {
    if (info == nullptr) return MX_E_POINTER;
    std::lock_guard<std::mutex> g(m_server->m_mutex);
    info->AddRef();
    m_server->m_modules.push_back(info);
    return MX_OK;
  }
  // Removes only the first matching entry, under the lock, and releases it after the lock is
  // dropped, so a Release that reaches back into the server does not block on its mutex.
  MxResult UnregisterModule(IMxModuleInfo* info) override {
    IMxModuleInfo* found = nullptr;
    {
      std::lock_guard<std::mutex> g(m_server->m_mutex);
      for (auto it = m_server->m_modules.begin(); it != m_server->m_modules.end(); ++it) {
        if (*it == info) {
          found = *it;
          m_server->m_modules.erase(it);
          break;
        }
      }
    }
    // Null or an info never registered gives MX_E_NOT_FOUND, because RegisterModule refuses null
    // and the loop finds no match.
    if (found == nullptr) return MX_E_NOT_FOUND;
    found->Release();
    return MX_OK;
  }

 private:
  CObjectServer* m_server;
};

// Wires the host record and table to this server: record slot 2 and table entry 1 point at the
// server, table entry 10 at HostQuery, which hands back the record for the matching key.
CObjectServer::CObjectServer()
    : m_factory(new Factory(this)), m_catalogue(new Catalogue(this)), m_moduleRegistry(new ModuleRegistry(this)) {
  m_hostRecord[2] = static_cast<IMxBase*>(this);
  m_hostTable.entries[1] = this;
  m_hostTable.entries[10] = reinterpret_cast<void*>(&CObjectServer::HostQuery);
}

CObjectServer::~CObjectServer() {
  // Taken out first: an object's last release may withdraw it from the server.
  std::map<uint32_t, IMxBase*> objects;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    objects.swap(m_objects);
  }
  // Each registry reference is dropped outside the lock; an object that unregisters itself during
  // this Release finds the map already empty and gets MX_E_NOT_FOUND.
  for (auto& [id, obj] : objects) obj->Release();
  // Each module info gives up the reference RegisterModule took.
  for (auto* m : m_modules) m->Release();
  delete m_factory;
  delete m_catalogue;
  delete m_moduleRegistry;
}

// Static so it can sit in the table as a plain function pointer, with the server passed back as
// context; any other key or a null context gives null.
void** CObjectServer::HostQuery(void* context, uint32_t key) {
  if (key != kMxHostServiceKey || context == nullptr) return nullptr;
  return static_cast<CObjectServer*>(context)->m_hostRecord;
}

uint32_t CObjectServer::AddRef() {
  std::lock_guard<std::mutex> g(m_mutex);
  return ++m_refs;
}
// The count never drops below 1 and nothing is deleted: at 3 this returns 2, and at 1 it stays 1
// and returns 1.
uint32_t CObjectServer::Release() {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_refs > 1 ? --m_refs : 1;
}

// Built-in iids come first, the three helpers answering for their own interfaces. Any other iid
// goes to a service set by SetServiceInterface, and that service's QueryInterface does its own
// counting; only built-in answers AddRef the server.
MxResult CObjectServer::QueryInterface(const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  if (iid == MxIids::Base || iid == MxIids::ObjectServer) *out = static_cast<IMxObjectServer*>(this);
  else if (iid == MxIids::ObjectFactory) *out = static_cast<IMxObjectFactory*>(m_factory);
  else if (iid == MxIids::Catalogue) *out = static_cast<IMxCatalogue*>(m_catalogue);
  else if (iid == MxIids::ModuleRegistry) *out = static_cast<IMxModuleRegistry*>(m_moduleRegistry);
  else {
    // The service pointer is copied under the lock and queried after it is released, so the
    // service may call back into the server.
    IMxBase* service = nullptr;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      auto it = m_services.find(iid);
      if (it != m_services.end()) service = it->second;
    }
    return service != nullptr ? service->QueryInterface(iid, out) : MX_E_NOINTERFACE;
  }
  AddRef();
  return MX_OK;
}

// One factory per class id: a second registration fails with AlreadyPresent and keeps the first.
// On success the server holds a reference to the factory.
MxResult CObjectServer::RegisterClass(const MxGuid& classId, IMxClassFactory* factory) {
  if (factory == nullptr) return MX_E_POINTER;
  std::lock_guard<std::mutex> g(m_mutex);
  if (m_classes.count(classId)) return MxModuleError(LnkErr::AlreadyPresent);
  factory->AddRef();
  m_classes[classId] = factory;
  return MX_OK;
}

// The factory is erased under the lock and released after it, the same pattern as
// UnregisterObject.
MxResult CObjectServer::UnregisterClass(const MxGuid& classId) {
  IMxClassFactory* f = nullptr;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_classes.find(classId);
    if (it == m_classes.end()) return MX_E_NOT_FOUND;
    f = it->second;
    m_classes.erase(it);
  }
  f->Release();
  return MX_OK;
}

// Id 0 is refused because CreateObject treats 0 as a request for a generated id; an id already
// taken fails with AlreadyPresent.
MxResult CObjectServer::RegisterObject(uint32_t objectId, IMxBase* object) {
  if (object == nullptr) return MX_E_POINTER;
  if (objectId == 0) return MX_E_INVALID_PARAM;
  std::lock_guard<std::mutex> g(m_mutex);
  if (m_objects.count(objectId)) return MxModuleError(LnkErr::AlreadyPresent);
  object->AddRef();
  m_objects[objectId] = object;
  return MX_OK;
}

MxResult CObjectServer::UnregisterObject(uint32_t objectId) {
  IMxBase* obj = nullptr;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_objects.find(objectId);
    if (it == m_objects.end()) return MX_E_NOT_FOUND;
    obj = it->second;
    m_objects.erase(it);
  }
  obj->Release();
  return MX_OK;
}

// The AddRef under the lock keeps the object alive if another thread unregisters it while
// QueryInterface runs unlocked; that temporary reference is dropped before returning.
MxResult CObjectServer::GetObject(uint32_t objectId, const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  IMxBase* obj = nullptr;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_objects.find(objectId);
    if (it == m_objects.end()) return MX_E_NOT_FOUND;
    obj = it->second;
    obj->AddRef();
  }
  MxResult r = obj->QueryInterface(iid, out);
  obj->Release();
  return r;
}

MxResult CObjectServer::LogV(uint32_t level, const char* format, va_list args) {
  // vsnprintf truncates longer text to 1023 characters plus the terminator, so kept and printed
  // entries never exceed that.
  char text[1024];
  if (format == nullptr) return MX_E_POINTER;
  std::vsnprintf(text, sizeof text, format, args);
  // Storing and printing share one lock, so entries from different threads print whole and in the
  // order they are kept.
  std::lock_guard<std::mutex> g(m_mutex);
  if (m_keepLog) m_log.push_back({level, text});
  if (m_echo) {
    // A level with no word is printed by its number instead.
    if (const char* word = MxLogLevelWord(level))
      std::printf("[%s] %s\n", word, text);
    else
      std::printf("[%u] %s\n", level, text);
  }
  return MX_OK;
}

// Turning keeping off swaps with an empty vector, which frees the capacity and not only the
// entries; turning it back on starts from an empty log.
void CObjectServer::SetKeepLog(bool on) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_keepLog = on;
  if (!on) std::vector<LogEntry>().swap(m_log);
}

// No reference is taken, so the caller must keep itf alive until it removes it with null; a second
// call for the same iid replaces the first.
void CObjectServer::SetServiceInterface(const MxGuid& iid, IMxBase* itf) {
  std::lock_guard<std::mutex> g(m_mutex);
  if (itf == nullptr)
    m_services.erase(iid);
  else
    m_services[iid] = itf;
}

// Replaces any creator already set for the id; in CreateObject a runtime creator wins over a
// registered class factory with the same id.
void CObjectServer::RegisterRuntimeClass(const MxGuid& classId, RuntimeClassCreator creator) {
  std::lock_guard<std::mutex> g(m_mutex);
  m_runtimeClasses[classId] = std::move(creator);
}

// Returns the pointer without AddRef; it stays valid only while the class stays registered.
IMxClassFactory* CObjectServer::FindClassFactory(const MxGuid& classId) {
  std::lock_guard<std::mutex> g(m_mutex);
  auto it = m_classes.find(classId);
  return it == m_classes.end() ? nullptr : it->second;
}

size_t CObjectServer::RegisteredClassCount() {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_classes.size();
}
size_t CObjectServer::RegisteredObjectCount() {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_objects.size();
}
std::vector<IMxModuleInfo*> CObjectServer::RegisteredModules() {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_modules;
}
bool CObjectServer::HasObject(uint32_t objectId) {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_objects.count(objectId) != 0;
}
// Starts at 0x7000000 and skips ids in the object map, then moves past the returned id, so two
// calls in a row differ even if neither id is registered. Nothing is reserved: the id is free only
// until someone registers it.
uint32_t CObjectServer::NextFreeObjectId() {
  std::lock_guard<std::mutex> g(m_mutex);
  while (m_objects.count(m_nextObjectId)) ++m_nextObjectId;
  return m_nextObjectId++;
}

MxResult CObjectServer::CreateObject(const MxGuid& classId, const MxGuid& iid, void** out, const char* name,
                                     uint32_t ownerId, uint32_t objectId, uint32_t targetState,
                                     const uint8_t* params, uint32_t paramsSize) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  // 0xFFFFFFFF asks the runtime for an object id of its own choosing.
  if (objectId == 0xFFFFFFFFu) objectId = NextFreeObjectId();
  IMxObject* obj = nullptr;
  MxResult r;
  // The creator is copied out under the lock and called without it.
  RuntimeClassCreator runtimeCreator;
  {
    std::lock_guard<std::mutex> g(m_mutex);
    auto rc = m_runtimeClasses.find(classId);
    if (rc != m_runtimeClasses.end()) runtimeCreator = rc->second;
  }
  // For a runtime class the creator is asked for the object interface first. When that fails or
  // yields null, it is called again for the caller's iid, and that result is returned as is, with
  // no id, name or states.
  if (runtimeCreator) {
    // Runtime objects with an object interface (the transports) are named and walked
    // like module objects; the others are plain objects: no states, no parameters.
    if (MxFailed(runtimeCreator(MxIids::Object, reinterpret_cast<void**>(&obj))) || obj == nullptr)
      return runtimeCreator(iid, out);
  } else {
    // A class with neither a runtime creator nor a factory gives MX_E_CLASS_NOT_SERVED; a factory
    // is asked for Object2 into the IMxObject pointer.
    IMxClassFactory* factory = FindClassFactory(classId);
    if (factory == nullptr) return MX_E_CLASS_NOT_SERVED;
    r = factory->CreateInstance(&classId, &MxIids::Object2, reinterpret_cast<void**>(&obj));
    if (MxFailed(r)) return r;
  }
  // 0 and 0xFFFFFFFF ask for a new object id.
  if (objectId == 0 || objectId == 0xFFFFFFFFu) objectId = NextFreeObjectId();
  // An object that will not take its id, name or owner is not created.
  r = obj->SetObjectId(objectId);
  // A null name skips SetObjectName, while the owner is set every time the earlier steps succeed.
  if (MxSucceeded(r) && name != nullptr) r = obj->SetObjectName(name);
  if (MxSucceeded(r)) r = obj->SetParentId(ownerId);
  // The failure is logged with its result text and the creation reference dropped, so the caller
  // gets only the error and a null out.
  if (MxFailed(r)) {
    MxIgnore(
        Log(kMxLogError, "creating object '%s' (0x%08X) failed: %s", name ? name : "", objectId, ResultText(r).c_str()),
        "nowhere else to log to");
    obj->Release();
    return r;
  }
  // States are climbed one step at a time, and only the Preop step gets the parameter list. For
  // example, a Safeop target calls Preop with params, then Safeop; a target at or below Init
  // leaves the object as created.
  if (targetState > kMxStateInit) {
    r = obj->SetObjState(kMxStatePreop, this, params, paramsSize);
    if (MxSucceeded(r) && targetState > kMxStatePreop) r = obj->SetObjState(kMxStateSafeop, this, nullptr, 0);
    if (MxSucceeded(r) && targetState > kMxStateSafeop) r = obj->SetObjState(kMxStateOp, this, nullptr, 0);
    if (MxFailed(r)) {
      MxIgnore(Log(kMxLogError, "creating object '%s' (0x%08X) failed: %s", name ? name : "", objectId,
                   ResultText(r).c_str()),
               "nowhere else to log to");
      // The object is sent back to init before release; the failure of that step is ignored so the
      // original error is returned.
      MxIgnore(obj->SetObjState(kMxStateInit, this, nullptr, 0), "undoing a failed step; its failure is returned");
      obj->Release();
      return r;
    }
  }
  // The creation reference is dropped once QueryInterface has run, so the caller holds whatever
  // reference QueryInterface gave.
  r = obj->QueryInterface(iid, out);
  obj->Release();
  return r;
}

// Returns a copy, so the caller can read it while other threads keep logging.
std::vector<LogEntry> CObjectServer::LogEntries() {
  std::lock_guard<std::mutex> g(m_mutex);
  return m_log;
}
// Empties the entries but keeps the vector's capacity, unlike SetKeepLog(false).
void CObjectServer::ClearLog() {
  std::lock_guard<std::mutex> g(m_mutex);
  m_log.clear();
}

}  // namespace mxrt
