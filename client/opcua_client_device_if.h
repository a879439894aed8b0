// Interfaces of the OPC UA client devices towards their children (node and method
// objects) and the name registry of child interfaces; the device's cyclic interface
// and the interfaces of the runtime I/O parent that hosts a client device are the
// runtime's (runtime/mx_io_parent_if.h).
//
// Every interface starts with AddRef, QueryInterface and Release; the operations
// follow in slot order. Results are result codes unless said otherwise.
#pragma once
#include <cstdint>

#include "runtime/mx_interfaces.h"
#include "runtime/mx_io_parent_if.h"

struct IOpcUaClientItem;  // client/opcua_client_item_if.h

namespace OpcUaIids {
constexpr MxGuid ClientDevice = MxIid(0x03130004);    // IOpcUaClientDevice
constexpr MxGuid NamedItemRegistry = MxIid(0x0313000B);
}  // namespace OpcUaIids

// Node-id block: u16 namespace (a NamespaceTable position until resolved), u16 0,
// u32 identifier type (1 String, 2 Numeric, 3 Guid, 4 ByteString), u32 identifier
// length L, L identifier bytes.
constexpr uint32_t kNodeIdBlockHead = 12;

// Item types of children.
constexpr uint32_t kOpcUaItemFolder = 1;
constexpr uint32_t kOpcUaItemMethod = 4;

// Counter block of a client device: 21 u32 counters (84 bytes).
namespace OpcUaCnt {
constexpr uint32_t Connects = 1;
constexpr uint32_t ConnectFailures = 2;
constexpr uint32_t Disconnects = 3;
constexpr uint32_t DisconnectFailures = 4;
constexpr uint32_t ListHandlesOk = 5;
constexpr uint32_t ListHandleErrors = 6;
constexpr uint32_t HandlesObtained = 7;
constexpr uint32_t HandleFailures = 8;
constexpr uint32_t ReadListOk = 9;
constexpr uint32_t ReadListFailures = 10;
constexpr uint32_t ChildValues = 11;
constexpr uint32_t ChildReadFailures = 12;
constexpr uint32_t WriteListOk = 13;
constexpr uint32_t WriteListFailures = 14;
constexpr uint32_t ChildWriteFailures = 16;
constexpr uint32_t NamespacesResolved = 17;
constexpr uint32_t NamespaceFailures = 18;
constexpr uint32_t MethodCallsOk = 19;
constexpr uint32_t MethodCallFailures = 20;
constexpr uint32_t Count = 21;
}  // namespace OpcUaCnt

// {03130004}: what a client device offers its children.
struct IOpcUaClientDevice : IMxBase {
  // Enters the child under its key (its object id). 0x98110712 before the device's
  // INIT to PREOP step, 0x98110700 for a key already present. The device keeps its
  // own reference while the child is entered.
  virtual MxResult RegisterChild(uint32_t key, IOpcUaClientItem* child) = 0;
  // 0x98110712 without table, 0x98110700 when the key is absent.
  virtual MxResult UnregisterChild(uint32_t key, IOpcUaClientItem* child) = 0;
  virtual MxResult GetIntervals(uint32_t* readInterval, uint32_t* writeInterval) = 0;
  // Sends GetNodeHandle for the node-id block (blockLength bytes, at least the
  // block's own 12 + L); the confirmation goes to the child registered under invokeId.
  virtual MxResult GetNodeHandle(const uint8_t* nodeIdBlock, uint32_t blockLength,
                                 uint32_t invokeId) = 0;
  virtual MxResult ReleaseNodeHandles(uint32_t nodeHandle, uint32_t invokeId) = 0;
  virtual MxResult GetMethodHandle(const uint8_t* methodBlock, uint32_t methodLength,
                                   const uint8_t* objectBlock, uint32_t objectLength,
                                   uint32_t invokeId) = 0;
  // Second slot of the same operation.
  virtual MxResult ReleaseNodeHandles2(uint32_t nodeHandle, uint32_t invokeId) = 0;
  // valueSize is not sent; the attribute id is normally 13 (Value).
  virtual MxResult ReadNode(uint32_t nodeHandle, uint32_t attributeId, uint32_t valueSize,
                            uint32_t invokeId) = 0;
  // Appends the value to the current write list. dimensions: dimensionCount 8-byte
  // words. 0x98110708 while a write pass is pending, 0x9811070A without write lists,
  // 0x98110706 when the value does not fit the remaining lists.
  virtual MxResult QueueNodeWrite(uint32_t nodeHandle, uint32_t attributeId, const void* value,
                                  uint32_t length, const uint8_t* dimensions, uint32_t dimensionCount,
                                  uint32_t key) = 0;
  // Queues, or sends WriteNode at once with dimensions or WriteImmediately.
  virtual MxResult WriteNode(uint32_t nodeHandle, uint32_t attributeId, const void* value,
                             uint32_t length, const uint8_t* dimensions, uint32_t dimensionCount,
                             uint32_t key) = 0;
  // Address of the 84-byte counter block (21 u32) into which children count.
  virtual MxResult GetCounterBlock(uint32_t** counters) = 0;
  // Server index of a resolved namespace URI (exact length and bytes, no terminator
  // counted); 0x9811070C when the table is empty or no resolved entry matches.
  virtual MxResult LookupNamespaceIndex(const char* uri, uint32_t length, uint16_t* index) = 0;
  virtual MxResult CallMethod(uint32_t methodHandle, const uint8_t* inputDescriptor,
                              uint32_t inputLength, const uint8_t* outputDescriptor,
                              uint32_t outputLength, const uint8_t* arguments, uint32_t argumentLength,
                              uint32_t readLength, uint32_t invokeId, uint32_t timeout) = 0;
  // Connection state number 0..9 (not a result code).
  virtual uint32_t GetConnectionState() = 0;
  // Address of the control word (first u16 of the output area); null without one.
  // Bit 1 read request, bit 2 write enable.
  virtual const uint8_t* GetControlWord() = 0;
  // Rebuilds the read lists from the children; mode -1 = the current UpdateMode.
  virtual MxResult RecalculateRequests(int32_t mode) = 0;
  // Address of the 16-byte subscription header; null without one.
  virtual const uint8_t* GetSubscriptionHeader() = 0;
};

// {0313000B}: child interfaces by name. Names are NUL-terminated texts. The registry
// keeps no references: an item unregisters itself before it goes away.
struct INamedItemRegistry : IMxBase {
  // 0x98110718 without registry, 0x9811070F when the name is taken,
  // 0x8007000E when no entry is free.
  virtual MxResult Register(const char* name, IOpcUaClientItem* item) = 0;
  // 0x9811070C when absent.
  virtual MxResult Unregister(const char* name) = 0;
  virtual MxResult Lookup(const char* name, IOpcUaClientItem** item) = 0;
  // Iteration: *position 0 starts; gives the next entry and advances *position;
  // 0x9811070C past the last entry.
  virtual MxResult Next(uint32_t* position, const char** name, IOpcUaClientItem** item) = 0;
  // 0x9811070A on allocation failure; 0x9811070F when it exists already.
  virtual MxResult Create(uint32_t bucketCount) = 0;
  virtual void Destroy() = 0;
};

// Image-area entry of the 32-byte runtime context (parameter 0x3000029): two 16-byte
// entries, input then output, each {u32 reserved, u32 area id, u32 offset, u32 size}.
constexpr uint32_t kRuntimeContextSize = 32;
constexpr uint32_t kImageEntrySize = 16;
