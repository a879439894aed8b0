// Table of the requests a device sent to itself (sum-up sub-requests): invoke id ->
// output record. A fixed pool of ten entries, so at most ten are pending at once;
// 97 buckets by invoke id; all under one spin lock.
#pragma once
#include <cstdint>

#include "module/base/mx_spin_lock.h"
#include "os/mx_result.h"

// Where a captured answer goes: result, length (in: room of data, out: bytes
// stored), data; handle for an add-notification answer.
struct LnkPendingRecord {
  uint32_t result;
  uint32_t length;
  uint8_t* data;
  uint32_t handle;
  // Who asked for the sub-request (the notification requests name their real client).
  uint8_t requester[8];
};

class CLnkRequestTable {
  friend struct LnkWatchServerProbe;

 public:
  static constexpr uint32_t kBuckets = 97;
  static constexpr uint32_t kPoolSize = 10;

  CLnkRequestTable();
  virtual ~CLnkRequestTable() = default;
  CLnkRequestTable(const CLnkRequestTable&) = delete;
  CLnkRequestTable& operator=(const CLnkRequestTable&) = delete;

  // An existing id gets the new record; false when no entry is free.
  bool Insert(uint32_t invokeId, LnkPendingRecord* record);
  LnkPendingRecord* Find(uint32_t invokeId);
  // Removes the id; false when it was not present.
  bool Remove(uint32_t invokeId);

  // Stores an answer in the id's record: a non-zero result with length 0; a length
  // above the record's room gives 0x98110705 and stores nothing. 0x98110709 for an
  // id that is not pending.
  MxResult Complete(uint32_t invokeId, uint32_t result, uint32_t length, const void* data);
  // Stores an add-notification answer: the result and, on success, the handle.
  MxResult CompleteNotification(uint32_t invokeId, uint32_t result, uint32_t handle);

 private:
  struct Entry {
    Entry* nextInBucket;
    Entry* nextInAll;
    Entry* prevInAll;
    uint32_t invokeId;
    LnkPendingRecord* record;
  };
  Entry* FindLocked(uint32_t invokeId);

  Entry m_pool[kPoolSize];
  Entry* m_pFree = nullptr;
  Entry* m_pAll = nullptr;
  Entry* m_buckets[kBuckets] = {};
  uint32_t m_nCount = 0;
  CMxSpinLock m_lock;
};
