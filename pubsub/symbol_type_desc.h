// The type descriptor of a runtime symbol: the symbol's entry and data type are
// read from a symbol server and turned into a dataset field's type descriptor.
#pragma once
#include <cstdint>

#include "os/mx_result.h"
#include "pubsub/type_descriptor.h"
#include "runtime/mx_symbol_server.h"

// Where a symbol's value lives: its index group and offset, and its byte size.
struct LnkSymbolLocation {
  uint32_t indexGroup = 0;
  uint32_t indexOffset = 0;
  uint32_t size = 0;
};

// Symbol names are at most this long (the name is copied into a bounded buffer).
constexpr uint32_t kLnkMaxSymbolName = 1024;

// Resolves `name` at `server` into desc (the handle taken is kept in
// desc->symbolHandle, a handle held before is given back first) and, when asked,
// the symbol's location. types serves the structures' member walk (may be null).
// Results: 0; 0x9811070B for a missing server, name or descriptor; the server's
// lookup failure; 0x98110706 for an entry that does not hold together or an array
// with an element count of 0; the failure of LnkTypeToTypeDesc. On failure no
// handle stays taken.
MxResult SymbolToTypeDesc(IMxSymbolServer* server, ILnkTypeLookup* types, const char* name,
                          OpcUaFieldTypeDesc* desc, LnkSymbolLocation* location);
