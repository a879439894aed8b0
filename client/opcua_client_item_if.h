// The interfaces through which a client device drives its child objects (node and
// method objects): IOpcUaClientItem, and IOpcUaRtMethodItem, through which the own
// client reads a method's node ids and hands it its method handle.
//
// Node-id block (as the children keep it): u16 namespace index, u16 0, u32 identifier
// type (1 String, 2 Numeric, 3 Guid, 4 ByteString), u32 identifier length, the
// identifier bytes.
//
// Operations that take two of a thing (namespace indexes, texts, node-id blocks) are
// shaped for the method, which has a method node and an object node; a node uses the
// first and ignores the second (and gives 0xFFFFFFFF / null for it).
#pragma once
#include <cstdint>

#include "runtime/mx_interfaces.h"

namespace MxIids {
constexpr MxGuid OpcUaClientItem = MxIid(0x03130003);
constexpr MxGuid OpcUaRtMethodItem = MxIid(0x0313000E);
}  // namespace MxIids

// Item header of a read value (ReadList answers, subscription data): u32 status,
// u32 value length, 8 bytes of item data (the value's time stamp).
constexpr uint32_t kOpcUaItemHeaderSize = 16;

// Write status that releases a pending write without touching the image ("RESET").
constexpr uint64_t kOpcUaWriteStatusReset = 0x5245534554ull;
// High word of a write status that says the write was not confirmed (no answer, or
// the whole request refused): the low word is the status for the image, and the node
// writes its newest value again as soon as it may write ("RTRY").
constexpr uint64_t kOpcUaWriteStatusRetry = 0x5254525900000000ull;
constexpr uint64_t OpcUaWriteRetry(uint32_t status) { return kOpcUaWriteStatusRetry | status; }
constexpr bool IsOpcUaWriteRetry(uint64_t status) { return (status >> 32) == (kOpcUaWriteStatusRetry >> 32); }

struct IOpcUaClientItem : IMxBase {
  // One cycle of the child in the task's context.
  virtual MxResult CycleUpdate(void* taskContext, bool hasReadLists) = 0;
  // Confirmation of a request that the child sent under its key, with the status word
  // of the answer (0: good).
  virtual void OnConfirm(uint32_t status, uint32_t length, const uint8_t* data) = 0;
  // A value read for the child: the 16-byte item header, the value bytes and their
  // length, the value's status. *needed is set to the child's value size when the
  // value was shorter (so that the caller can step over the slot), else 0. The result
  // is 0 while the status stays the same, else the new status (once per change).
  virtual MxResult OnReadValue(const uint8_t* header, const uint8_t* value, uint32_t length,
                               uint32_t status, uint32_t flag, uint32_t* needed) = 0;
  // The 8-byte status of a write (low word: status; high word: second status).
  virtual MxResult OnWriteStatus(uint64_t status) = 0;
  virtual MxResult OnHandleError(uint32_t status) = 0;
  // Status word of the input area (0x80004001 without the status flag).
  virtual MxResult GetReadStatus(uint32_t* status) = 0;
  virtual void SetHandle(uint32_t handle) = 0;
  virtual uint32_t GetHandle() = 0;
  // Server namespace indexes, written into the first word of the node-id block(s).
  virtual MxResult SetNamespaceIndex(uint16_t index, uint16_t second) = 0;
  // First word(s) of the node-id block(s).
  virtual void GetNamespaceIndex(uint32_t* index, uint32_t* second) = 0;
  // Configured namespace table positions (kept at PREOP to SAFEOP).
  virtual void GetNamespacePosition(uint32_t* position, uint32_t* second) = 0;
  // Kept texts with their lengths (terminator counted; 0 when none).
  virtual void GetText(const char** text, uint32_t* length, const char** second, uint32_t* secondLength) = 0;
  // Replaces the text(s) only when they differ.
  virtual MxResult SetText(const void* text, uint32_t length, const void* second,
                           uint32_t secondLength) = 0;
  virtual MxResult GetNodeId(const uint8_t** block, uint32_t* length) = 0;
  // Replaces the node-id block(s) only when they differ.
  virtual MxResult SetNodeId(const void* block, uint32_t length, const void* second,
                             uint32_t secondLength) = 0;
  // Copies the (node's, or the method's object) node-id block when it fits in size
  // bytes; returns its length (0 when there is none).
  virtual uint32_t CopyNodeId(uint8_t* buffer, uint32_t size) = 0;
  virtual uint32_t GetItemType() = 0;
  virtual uint32_t GetValueSize() = 0;
  virtual uint32_t GetOutputSize() = 0;
  // Values and statuses go to the redirect instead of the image (null removes it).
  virtual MxResult SetRedirect(IOpcUaClientItem* redirect) = 0;
  // Starts the child over (a method resolves namespaces and its handle again).
  virtual MxResult Restart() = 0;
  virtual MxResult GetDataTypeIndex(uint32_t* index) = 0;
  virtual MxResult SetDataTypeIndex(uint32_t index) = 0;

 protected:
  ~IOpcUaClientItem() = default;
};

struct IOpcUaRtMethodItem : IMxBase {
  // Pointer to the block; returns its length.
  virtual uint32_t GetMethodNodeId(const uint8_t** block) = 0;
  virtual uint32_t GetObjectNodeId(const uint8_t** block) = 0;
  virtual MxResult SetMethodHandle(uint32_t handle) = 0;

 protected:
  ~IOpcUaRtMethodItem() = default;
};
