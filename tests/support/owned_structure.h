// A structure made through the class table, owned by a test and freed through the
// runtime allocator that made it.
#pragma once
#include <memory>

#include "module/base/mx_alloc.h"
#include "opcua/types/generated/opcua_structures.h"

namespace dztest {

struct StructureDeleter {
  void operator()(OpcUaExtensionObject* p) const { MxDelete(p); }
};
using OwnedStructure = std::unique_ptr<OpcUaExtensionObject, StructureDeleter>;

}  // namespace dztest
