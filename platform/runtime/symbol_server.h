// Stand-in of a runtime symbol-server object: the symbol table of a task (symbol and
// data-type entries in the device-messaging record form, as a download carries them),
// lookups by name, handles, and symbol-information requests answered later.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/mx_symbol_server.h"
#include "runtime/pubsub_runtime_if.h"

namespace mxrt {

class CSymbolServer final : public IMxSymbolServer, public IMxSymbolInfoRequest, public IMxSymbolAccess {
 public:
  CSymbolServer(IMxObjectServer* server, uint32_t objectId);
  ~CSymbolServer();
  CSymbolServer(const CSymbolServer&) = delete;
  CSymbolServer& operator=(const CSymbolServer&) = delete;

  // Registers the object under its id; unregisters it.
  MxResult Attach();
  void Detach();
  // Takes a symbol table and a data-type table (records one after the other); false
  // when a record does not hold together (nothing is taken then).
  bool SetTables(const std::vector<uint8_t>& symbols, const std::vector<uint8_t>& types);

  // IMxBase (lives as long as its owner)
  uint32_t AddRef() override { return ++m_refs; }
  MxResult QueryInterface(const MxGuid& iid, void** out) override;
  uint32_t Release() override { return m_refs > 1 ? --m_refs : 1u; }
  // IMxSymbolServer
  MxResult GetSymbolCount(uint32_t* count) override;
  MxResult GetDataTypeEntry(const char* typeName, const uint8_t** entry) override;
  MxResult GetSymbolEntryByName(const char* name, const uint8_t** entry) override;
  MxResult GetHandleByName(const char* name, uint32_t* handle) override;
  MxResult ReleaseHandle(uint32_t handle) override;
  MxResult GetSymbolEntry(uint32_t handle, const uint8_t** entry) override;
  // IMxSymbolInfoRequest
  MxResult RequestSymbolInfo(uint32_t requester, uint32_t server, uint32_t size,
                             const uint32_t* handles) override;
  // IMxSymbolAccess: every symbol belongs to the owner task (the default task unless
  // set; 0: the server names no owner).
  MxResult BindSymbol(const char* name, uint32_t length, void* record) override;
  MxResult GetOwnerTask(const char* name, uint32_t length, uint32_t* task) override;

  // Test controls and views: how a test plays the runtime's side and reads it back. The runtime
  // has none of them; nothing in the module calls them.
  void SetOwnerTask(uint32_t task) { m_ownerTask = task; }
  // Delivers the symbol-information answers requested so far; their number.
  size_t DeliverPending();
  size_t HandlesOut();
  // Handle lists received so far: requester and number of handles, in order.
  std::vector<std::pair<uint32_t, uint32_t>> HandleLists();
  size_t BindCount() const { return m_binds; }
  // Handles bound to the symbol of that name and not given back yet.
  size_t BoundHandlesOut(const char* name);

 private:
  static std::string Fold(const char* text, size_t length);

  IMxObjectServer* m_server;
  uint32_t m_objectId;
  uint32_t m_refs = 1;
  std::mutex m_mutex;
  std::vector<uint8_t> m_symbols;
  std::vector<uint8_t> m_types;
  std::map<std::string, size_t> m_symbolByName;  // case-folded name -> offset
  std::map<std::string, size_t> m_typeByName;
  std::map<uint32_t, size_t> m_handles;          // handle -> symbol offset
  std::map<uint32_t, std::string> m_bound;       // bound handle -> case-folded name
  uint32_t m_nextHandle = 1;
  struct Answer {
    uint32_t requester;
    std::vector<uint32_t> handles;  // a handle list to hand back
  };
  std::deque<Answer> m_pending;                  // requests waiting for an answer
  std::vector<std::pair<uint32_t, uint32_t>> m_lists;
  uint32_t m_ownerTask = kMxDefaultTaskOid;  // the runtime's default task
  size_t m_binds = 0;
};

}  // namespace mxrt
