#include "symbol_relay.h"

#include <cstring>
#include <mutex>
#include <map>
#include <new>
#include <vector>

#include "os/le_bytes.h"
#include "runtime/runtime_object.h"

namespace mxrt {

class CSymbolRelay;

namespace {
// Guards g_relays, g_lastTask and every relay's m_names; the free functions below reach relays
// only through g_relays while holding this lock.
std::mutex g_mutex;
// Every live relay in creation order: the constructor adds it and the destructor removes it.
std::vector<CSymbolRelay*> g_relays;
// The Task parameter last set on any relay, kept even after that relay is gone.
uint32_t g_lastTask = 0;

using le::U64;
}  // namespace

class CSymbolRelay final : public CRuntimeObject, public IMxSymbolRelay {
 public:
  explicit CSymbolRelay(IMxObjectServer* server) : CRuntimeObject(MxClsids::SymbolRelayObject), m_server(server) {
    std::lock_guard<std::mutex> g(g_mutex);
    g_relays.push_back(this);
  }
  ~CSymbolRelay() override {
    std::lock_guard<std::mutex> g(g_mutex);
    for (size_t i = 0; i < g_relays.size(); ++i)
      if (g_relays[i] == this) g_relays.erase(g_relays.begin() + static_cast<long>(i));
  }
  uint32_t AddRef() override { return CRuntimeObject::AddRef(); }
  uint32_t Release() override { return CRuntimeObject::Release(); }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    return QueryFaces(iid, out, {{MxIids::SymbolRelay, static_cast<IMxSymbolRelay*>(this)}});
  }

  MxResult SetObjPara(uint32_t paramId, uint32_t length, const void* data, uint32_t) override {
    const auto* d = static_cast<const uint8_t*>(data);
    switch (paramId) {
      case MxRelayPid::Task:
      case MxRelayPid::Server:
        // Task and Server take a 4-byte value read with le::U32 and are accepted in any state;
        // only Task is also recorded in g_lastTask.
        if (length != 4 || d == nullptr) return MX_E_SIZE;
        (paramId == MxRelayPid::Task ? m_task : m_serverId) = le::U32(d);
        if (paramId == MxRelayPid::Task) {
          std::lock_guard<std::mutex> g(g_mutex);
          g_lastTask = m_task;
        }
        return MX_OK;
      case MxRelayPid::RegisterWritten:
      case MxRelayPid::RegisterRead:
      case MxRelayPid::UnregisterWritten:
      case MxRelayPid::UnregisterRead: {
        // The block must be exactly kMxRelayBlockSize bytes and the relay operational; the name
        // pointer is carried as a 64-bit value at byte 8.
        if (length != kMxRelayBlockSize || d == nullptr) return MX_E_SIZE;
        if (State() != kMxStateOp) return MX_E_INVALID_STATE;
        const char* name = reinterpret_cast<const char*>(static_cast<uintptr_t>(U64(d + 8)));
        if (name == nullptr) return MX_E_POINTER;
        std::lock_guard<std::mutex> g(g_mutex);
        // Registering a name again replaces its entry with a fresh one that is not yet enabled;
        // unregistering an unknown name fails with MX_E_NOT_FOUND.
        if (paramId == MxRelayPid::RegisterWritten || paramId == MxRelayPid::RegisterRead)
          m_names[name] = Symbol{paramId == MxRelayPid::RegisterWritten, nullptr, 0, 0};
        else if (m_names.erase(name) == 0)
          return MX_E_NOT_FOUND;
        return MX_OK;
      }
      default:
        return MX_E_PARAM_NOT_SERVED;
    }
  }
  MxResult GetObjPara(uint32_t, uint32_t*, void**, uint32_t) override { return MX_E_PARAM_NOT_SERVED; }

  // Binds a registered symbol through the task's symbol server.
  MxResult BindSymbol(const char* name, uint32_t length, void* record) override {
    if (name == nullptr || record == nullptr) return MX_E_POINTER;
    {
      std::lock_guard<std::mutex> g(g_mutex);
      // The lookup uses at most length bytes of name, stopping earlier at a terminator; the lock
      // is dropped before the server is called.
      if (m_names.count(std::string(name, strnlen(name, length))) == 0) return MX_E_NOT_FOUND;
    }
    if (m_server == nullptr) return MX_E_NOT_FOUND;
    void* p = nullptr;
    // The symbol access interface of object m_serverId does the binding; its reference is released
    // after the call, and its result is returned unchanged.
    if (MxFailed(m_server->GetObject(m_serverId, MxIids::SymbolAccess, &p)) || p == nullptr) return MX_E_NOT_FOUND;
    auto* access = static_cast<IMxSymbolAccess*>(p);
    const MxResult r = access->BindSymbol(name, length, record);
    access->Release();
    return r;
  }

  // The symbol's offset in the task image comes from its symbol-table entry.
  MxResult EnableSymbol(const char* name, uint32_t length, uint8_t* value, uint32_t size) override {
    if (name == nullptr || value == nullptr) return MX_E_POINTER;
    if (State() != kMxStateOp) return MX_E_INVALID_STATE;
    const std::string text(name, strnlen(name, length));
    void* p = nullptr;
    // The symbol-table entry is looked up before g_mutex is taken, so an unregistered name still
    // costs a server lookup and only then fails.
    if (m_server == nullptr || MxFailed(m_server->GetObject(m_serverId, MxIids::SymbolServer, &p)) || p == nullptr)
      return MX_E_NOT_FOUND;
    auto* server = static_cast<IMxSymbolServer*>(p);
    const uint8_t* entry = nullptr;
    MxResult r = server->GetSymbolEntryByName(text.c_str(), &entry);
    uint32_t offset = 0;
    // The offset is the 32-bit value at byte 8 of the entry, read only on success; the server
    // reference is dropped before the result is checked.
    if (MxSucceeded(r) && entry != nullptr) offset = le::U32(entry + 8);
    server->Release();
    if (MxFailed(r) || entry == nullptr) return MX_E_NOT_FOUND;
    std::lock_guard<std::mutex> g(g_mutex);
    auto it = m_names.find(text);
    if (it == m_names.end()) return MX_E_NOT_FOUND;
    // Enabling again overwrites the place, size and offset; registering the name again clears
    // them.
    it->second.value = value;
    it->second.size = size;
    it->second.offset = offset;
    return MX_OK;
  }

  // Under g_mutex.
  size_t Copy(uint8_t* image, uint32_t imageSize) {
    if (State() != kMxStateOp) return 0;
    size_t n = 0;
    for (auto& [name, s] : m_names) {
      // The sum is taken in 64 bits so it cannot wrap: offset 0xFFFFFFF0 with size 0x20 gives
      // 0x100000010, which exceeds any image, whereas 32-bit arithmetic would give 0x10 and pass.
      if (s.value == nullptr || uint64_t{s.offset} + s.size > imageSize) continue;
      // A written symbol goes from the connection's place into the image; a read one goes from the
      // image to the place.
      if (s.written)
        std::memcpy(image + s.offset, s.value, s.size);
      else
        std::memcpy(s.value, image + s.offset, s.size);
      ++n;
    }
    return n;
  }

  struct Symbol {
    bool written;
    uint8_t* value;  // the connection's place, once enabled
    uint32_t size;
    uint32_t offset;  // in the task image
  };
  std::map<std::string, Symbol> m_names;
  uint32_t m_task = 0;

 protected:
  MxResult OnStep(uint32_t, uint32_t to) override {
    // Leaving for Init forgets every registration, so the symbols must be registered and enabled
    // again once the relay is next operational.
    if (to == kMxStateInit) {
      std::lock_guard<std::mutex> g(g_mutex);
      m_names.clear();
    }
    return MX_OK;
  }

 private:
  IMxObjectServer* m_server;
  uint32_t m_serverId = 0;
};

MxResult CreateSymbolRelayObject(IMxObjectServer* server, const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  // The constructor puts the relay into g_relays; the local reference is released once
  // QueryInterface has handed out the requested interface, and its result is returned unchanged.
  auto* relay = new (std::nothrow) CSymbolRelay(server);
  if (relay == nullptr) return MX_E_NO_MEMORY;
  const MxResult r = relay->QueryInterface(iid, out);
  relay->Release();
  return r;
}

size_t SymbolRelayLog::Live() {
  std::lock_guard<std::mutex> g(g_mutex);
  return g_relays.size();
}

size_t SymbolRelayLog::Registered() {
  std::lock_guard<std::mutex> g(g_mutex);
  size_t n = 0;
  // Counts the registrations of every live relay, whatever its state and whether or not they are
  // enabled.
  for (CSymbolRelay* r : g_relays) n += r->m_names.size();
  return n;
}

uint32_t SymbolRelayLog::LastTask() {
  std::lock_guard<std::mutex> g(g_mutex);
  return g_lastTask;
}

std::set<std::string> SymbolRelayLog::Names() {
  std::lock_guard<std::mutex> g(g_mutex);
  std::set<std::string> out;
  for (CSymbolRelay* r : g_relays)
    for (const auto& entry : r->m_names) out.insert(entry.first);
  return out;
}

size_t RunSymbolRelays(uint32_t task, uint8_t* image, uint32_t size) {
  if (image == nullptr) return 0;
  std::lock_guard<std::mutex> g(g_mutex);
  size_t n = 0;
  // Only relays whose Task parameter equals task take part; each adds the number of symbols its
  // Copy moved, and a relay that is not operational adds none.
  for (CSymbolRelay* r : g_relays)
    if (r->m_task == task) n += r->Copy(image, size);
  return n;
}

}  // namespace mxrt
