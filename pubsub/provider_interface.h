// The namespace-provider interface: what a connection, the PubSub device and the
// JSON and UADP value writers ask of the provider of a field's namespace. Served by
// the provider objects and by the PubSub device for its own namespace index.
//
// Every interface starts with AddRef, QueryInterface and Release; the operations
// follow in slot order. Results are result codes unless said otherwise.
#pragma once
#include <cstdint>

#include "os/mx_guid.h"
#include "os/mx_result.h"
#include "runtime/mx_interfaces.h"

class OpcUaNodeId;
struct LnkTypeDesc;  // pubsub/type_descriptor.h

namespace OpcUaIids {
constexpr MxGuid Provider = MxIid(0x03130007);   // IOpcUaProvider
constexpr MxGuid FieldInfo = MxIid(0x03130009);  // IOpcUaFieldInfo
}  // namespace OpcUaIids

// What a provider's name map keeps under a data-type name: the data-type entry
// (the map's own copy, valid while the provider lives) and, for a structure type,
// the NodeId of its binary encoding. Structure members and array elements of named
// types are looked up through it.
struct LnkTypeInfo {
  const uint8_t* entry = nullptr;  // device-messaging data-type entry
  uint32_t entryLength = 0;        // bytes readable at entry (bounds every walk over it)
  const OpcUaNodeId* encodingId = nullptr;  // null when the type has none
};

// {03130007}
struct IOpcUaProvider : IMxBase {
  virtual uint16_t GetNamespaceIndex() = 0;
  // Fills the descriptor of the symbol behind the field's node; on success the
  // provider becomes the descriptor's provider.
  virtual MxResult GetTypeDesc(const OpcUaNodeId& node, LnkTypeDesc* desc) = 0;
  virtual MxResult ReleaseSymbolHandle(uint32_t handle) = 0;
  // Object id of the symbol server behind the provider (0: answers at once).
  virtual uint32_t GetServerId() = 0;
  // Object id of the task that owns the symbol (0 when unknown).
  virtual uint32_t GetSymbolOwner(const OpcUaNodeId& node) = 0;
  virtual uint8_t GetFirstFlag() = 0;
  virtual uint8_t GetSecondFlag() = 0;
  // Enters info under name unless the name is present; either way *info becomes
  // what the map keeps (its own copy of the entry).
  virtual MxResult EnterName(const char* name, LnkTypeInfo* info) = 0;
  virtual MxResult RemoveName(const char* name) = 0;
  // What is kept under name; 0x9811070C when the name is absent.
  virtual MxResult FindName(const char* name, LnkTypeInfo* info) = 0;

 protected:
  ~IOpcUaProvider() = default;
};
