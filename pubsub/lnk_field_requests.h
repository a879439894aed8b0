// The field requests of the Lnk provider, batched into device-messaging read-write
// requests to the task that owns the symbols (index group 0x1000): offset 0x340
// reads the values of the queued fields that are read from the task, offset 0x341
// writes those that are written to it. Each queued field keeps a request record
// with a data block of its byte size; the read answer fills the data blocks in
// queue order.
//
// Request blocks (all words little-endian):
//   read  (0x340): u32 count, then per read field: u32 read size, u32 name length,
//                  the name (no terminator); the answer is the values, each taking
//                  its field's read size, in the same order.
//   write (0x341): u32 count, then per written field: u32 name length, the name,
//                  u32 data length, the data; the answer is one u32 result a field.
#pragma once
#include <cstdint>

#include "module/base/mx_spin_lock.h"
#include "os/mx_result.h"

constexpr uint32_t kLnkFieldRequestCapacity = 1000;
constexpr uint32_t kLnkFieldRequestGroup = 0x1000;
constexpr uint32_t kLnkFieldReadOffset = 0x340;
constexpr uint32_t kLnkFieldWriteOffset = 0x341;
constexpr uint32_t kLnkFieldReadInvokeId = 1;
constexpr uint32_t kLnkFieldWriteInvokeId = 2;
// Request blocks and answers larger than this are refused (0x98110705).
constexpr uint32_t kLnkFieldBlockMax = 4u * 1024u * 1024u;
// Flag bit of a request: the field is written to the task.
constexpr uint8_t kLnkFieldWritten = 0x01;

// The request record of one queued field.
struct LnkFieldRequest {
  uint32_t handle;       // the field's symbol handle (the key of the request)
  uint32_t fieldIndex;
  uint32_t dataLength;   // the field's byte size: bytes of its data block
  uint32_t readSize;     // the value size of its data type: its bytes in an answer
  uint32_t writeOffset;  // where its data goes in the write block
  uint8_t flags;
  uint8_t* data;         // dataLength bytes, zeroed when queued
  uint32_t nameLength;
  char name[1];          // nameLength bytes and a NUL
};

class CLnkFieldRequestQueue {
 public:
  explicit CLnkFieldRequestQueue(uint32_t capacity = kLnkFieldRequestCapacity) : m_capacity(capacity) {}
  ~CLnkFieldRequestQueue();
  CLnkFieldRequestQueue(const CLnkFieldRequestQueue&) = delete;
  CLnkFieldRequestQueue& operator=(const CLnkFieldRequestQueue&) = delete;

  // Queues a field. Results: 0; 0x9811071F when the queue is full; 0x9811070A
  // without memory; 0x98110706 for a name longer than 65535 bytes.
  MxResult Push(uint32_t handle, uint32_t fieldIndex, const char* name, uint32_t nameLength,
                uint8_t flags, uint32_t dataLength, uint32_t readSize);
  // Removes the request of a handle (the field gave its handle back); false when none.
  bool Remove(uint32_t handle);
  void Clear();

  // Rebuilds the two request blocks from the queue when it changed. Results: 0;
  // 0x98110705 when a block or the read answer would exceed kLnkFieldBlockMax;
  // 0x9811070A without memory (no block is kept then).
  MxResult Rebuild();
  bool RebuildPending() const { return m_bRebuild != 0; }

  // The read request: block, its length and the answer length it asks for.
  const uint8_t* ReadBlock() const { return m_pReadBlock; }
  uint32_t ReadBlockLength() const { return m_nReadBlock; }
  uint32_t ReadAnswerLength() const { return m_nReadAnswer; }
  // Copies the values of a read answer into the data blocks of the read fields, in
  // queue order; a field whose part does not fit in the answer ends the walk.
  // Results: 0 when every read field got its value; 0x98110705 when the answer
  // ended early (the fields before keep what they got).
  MxResult ApplyReadAnswer(const uint8_t* data, uint32_t length);
  // Copies the data of the written fields into the write block. 0x98110718 without
  // a write block.
  MxResult FillWriteBlock();
  const uint8_t* WriteBlock() const { return m_pWriteBlock; }
  uint32_t WriteBlockLength() const { return m_nWriteBlock; }

  uint32_t Count() const;
  uint32_t ReadCount() const { return m_nRead; }
  uint32_t WrittenCount() const { return m_nWritten; }

 private:
  void FreeBlocks();

  mutable CMxSpinLock m_lock;
  LnkFieldRequest** m_pItems = nullptr;
  uint32_t m_capacity;
  uint32_t m_count = 0;
  uint32_t m_nRead = 0;
  uint32_t m_nWritten = 0;
  uint8_t m_bRebuild = 0;
  uint8_t* m_pReadBlock = nullptr;
  uint32_t m_nReadBlock = 0;
  uint32_t m_nReadAnswer = 0;
  uint8_t* m_pWriteBlock = nullptr;
  uint32_t m_nWriteBlock = 0;
};
