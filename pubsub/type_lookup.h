// Lookup of named data types for the type descriptors: the data-type entry and
// the encoding NodeId of a structure type by its name. The namespace provider of a
// field serves it (a provider object derives from it next to its runtime
// interfaces); the descriptors keep it as a plain pointer, valid while the field's
// provider is held by its field record.
#pragma once
#include <cstdint>

#include "os/mx_result.h"

class OpcUaNodeId;

// What is known under a data-type name: the data-type entry (valid while the
// lookup lives) and, for a structure type, the NodeId of its binary encoding.
struct LnkTypeInfo {
  const uint8_t* entry = nullptr;  // device-messaging data-type entry
  uint32_t entryLength = 0;        // bytes readable at entry (bounds every walk over it)
  const OpcUaNodeId* encodingId = nullptr;  // null when the type has none
};

class ILnkTypeLookup {
 public:
  // The type of that name; 0x9811070C when it is not known.
  virtual MxResult FindType(const char* name, LnkTypeInfo* info) = 0;

 protected:
  ~ILnkTypeLookup() = default;
};
