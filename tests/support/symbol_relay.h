// Stand-in of the runtime's symbol relay object of a task (class {03010047-...}):
// created per owning task by a connection whose fields live in another task, it keeps
// the symbols registered with it and binds them through the task's symbol server.
// Only the tests register it; the host runs no task that owns such relays.
//   server.RegisterRuntimeClass(MxClsids::SymbolRelayObject,
//       [&](const MxGuid& iid, void** out) { return CreateSymbolRelayObject(&server, iid, out); });
#pragma once
#include <cstdint>
#include <set>
#include <string>

#include "runtime/mx_symbol_server.h"

namespace mxrt {

MxResult CreateSymbolRelayObject(IMxObjectServer* server, const MxGuid& iid, void** out);

// One cycle of task `task` for its relays: every enabled symbol of an operational
// relay of that task is copied between the task's image (`size` bytes; the symbol at
// its offset in the symbol table) and the place its connection gave; a symbol that
// does not fit the image is passed over. Returns the number of symbols copied.
size_t RunSymbolRelays(uint32_t task, uint8_t* image, uint32_t size);

// What the relay objects saw (all relays together).
struct SymbolRelayLog {
  static size_t Live();                   // relay objects alive
  static size_t Registered();             // symbols registered with a live relay
  static uint32_t LastTask();             // task parameter of the latest relay
  static std::set<std::string> Names();   // registered names of all live relays
};

}  // namespace mxrt
