// Interfaces of the runtime's symbol-server objects (symbol information of the tasks,
// used by the PubSub namespace providers). Entries are records of the device-messaging
// symbol service: a symbol entry or a data-type entry, each starting with its u32 length.
#pragma once
#include <cstdint>

#include "runtime/mx_interfaces.h"

namespace MxIids {
// Symbol lookups of a symbol server.
constexpr MxGuid SymbolServer = {0x53161D78, 0xE633, 0x41E0, {0x89, 0x4B, 0xBE, 0xAC, 0x65, 0xAD, 0xB0, 0x9A}};
// Asynchronous request of symbol information.
constexpr MxGuid SymbolInfoRequest = {0xF7C3F239, 0xDBF9, 0x4113, {0xBC, 0x2A, 0xCA, 0xC1, 0x49, 0x39, 0xDB, 0xEE}};
// Receiver of symbol-information answers.
constexpr MxGuid SymbolInfoSink = MxIid(0x00000044);
// Symbols of a server for other tasks: the owning task of a name, and binding.
constexpr MxGuid SymbolAccess = MxIid(0x0300002E);
// Binding interface of a task's symbol relay object.
constexpr MxGuid SymbolRelay = MxIid(0x03000038);
}  // namespace MxIids

namespace MxClsids {
// The runtime's symbol relay object of a task: symbols of that task made reachable
// from another task.
constexpr MxGuid SymbolRelayObject = MxClsid(0x03010047);
}  // namespace MxClsids

// Parameters of a symbol relay object.
namespace MxRelayPid {
constexpr uint32_t Task = 0x3002060;            // u32: the task that owns the symbols
constexpr uint32_t Server = 0x301006A;          // u32: the symbol server's object id
constexpr uint32_t RegisterWritten = 0x301006B;  // 32-byte registration block
constexpr uint32_t RegisterRead = 0x301006C;
constexpr uint32_t UnregisterWritten = 0x301006D;
constexpr uint32_t UnregisterRead = 0x301006E;
}  // namespace MxRelayPid
// Registration block of a relay parameter: four u64 words: the record's size word,
// the address of the symbol name (NUL-terminated), the flag bit, a spare word.
constexpr uint32_t kMxRelayBlockSize = 32;

// {03000038} and the first operation of {0300002E}: binds a symbol by name to a
// registration record, whose first u32 takes the symbol's handle.
struct IMxSymbolBinding : IMxBase {
  virtual MxResult BindSymbol(const char* name, uint32_t length, void* record) = 0;
};
// {03000038} of a relay object: a registered symbol enabled for a place in the
// caller's dataset image of `size` bytes. The owning task copies between its image
// and that place each of its cycles (into the place for a symbol registered as read,
// out of it for one registered as written) until the symbol is unregistered or the
// relay leaves OP.
struct IMxSymbolRelay : IMxSymbolBinding {
  virtual MxResult EnableSymbol(const char* name, uint32_t length, uint8_t* value, uint32_t size) = 0;
};
// {0300002E}
struct IMxSymbolAccess : IMxSymbolBinding {
  // Object id of the task that owns the symbol.
  virtual MxResult GetOwnerTask(const char* name, uint32_t length, uint32_t* task) = 0;
};

// {53161D78-E633-41E0-894B-BEAC65ADB09A}. Entries handed out stay valid while the
// server lives and its table is not replaced.
struct IMxSymbolServer : IMxBase {
  // Number of symbols of the table.
  virtual MxResult GetSymbolCount(uint32_t* count) = 0;
  // Data-type entry of a type name; 0x98110710 when unknown.
  virtual MxResult GetDataTypeEntry(const char* typeName, const uint8_t** entry) = 0;
  // Symbol entry of a name (no handle taken); 0x98110710 when unknown.
  virtual MxResult GetSymbolEntryByName(const char* name, const uint8_t** entry) = 0;
  // Handle of a symbol name; 0x98110710 when unknown.
  virtual MxResult GetHandleByName(const char* name, uint32_t* handle) = 0;
  // Gives a handle back; 0x98110710 for a handle not given out.
  virtual MxResult ReleaseHandle(uint32_t handle) = 0;
  // Symbol entry of a handle; 0x98110710 for a handle not given out.
  virtual MxResult GetSymbolEntry(uint32_t handle, const uint8_t** entry) = 0;
};

// {F7C3F239-DBF9-4113-BC2A-CAC14939DBEE}
struct IMxSymbolInfoRequest : IMxBase {
  // Asks for the symbol information on behalf of object `requester`; the answer comes
  // later through the requester's IMxSymbolInfoSink (object id `requester`). With a
  // handle list (`size` bytes of u32 handles) the requester gives those handles up:
  // the answer hands them back for release (code `size`).
  virtual MxResult RequestSymbolInfo(uint32_t requester, uint32_t server, uint32_t size,
                                     const uint32_t* handles) = 0;
};

// {00000044-0000-0000-E000-000000000064}
struct IMxSymbolInfoSink : IMxBase {
  // code 0: the information is ready; otherwise (code >> 2) words follow (handles the
  // receiver gives back).
  virtual MxResult OnSymbolInfo(uint32_t server, int32_t code, const uint32_t* words) = 0;
};
