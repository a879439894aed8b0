// Stand-in of the runtime's symbol relay object of a task (class {03010047-...}):
// created per owning task by a connection whose fields live in another task, it keeps
// the symbols registered with it and binds them through the task's symbol server.
//   server.RegisterRuntimeClass(MxClsids::SymbolRelayObject,
//       [&](const MxGuid& iid, void** out) { return CreateSymbolRelayObject(&server, iid, out); });
#pragma once
#include <cstdint>
#include <set>
#include <string>

#include "runtime/mx_symbol_server.h"

namespace mxrt {

MxResult CreateSymbolRelayObject(IMxObjectServer* server, const MxGuid& iid, void** out);

// What the relay objects saw, for tests (all relays together).
struct SymbolRelayLog {
  static size_t Live();                   // relay objects alive
  static size_t Registered();             // symbols registered with a live relay
  static uint32_t LastTask();             // task parameter of the latest relay
  static std::set<std::string> Names();   // registered names of all live relays
};

}  // namespace mxrt
