// Levels of requesting clients (index group 0xF088): a spin-locked chained hash map
// keyed by the requester's 8-byte routing address (bucket = (upper 32 bits XOR lower
// 32 bits) mod 97), with a node pool of 4 that grows by five times its nodes when empty.
#pragma once
#include <cstdint>

#include "module/base/mx_spin_lock.h"

class CLnkClientMap {
 public:
  static constexpr uint32_t kBuckets = 97;
  static constexpr uint32_t kFirstNodes = 4;

  CLnkClientMap() = default;
  ~CLnkClientMap();
  CLnkClientMap(const CLnkClientMap&) = delete;
  CLnkClientMap& operator=(const CLnkClientMap&) = delete;

  // Replaces the value of a present key or adds it; false when no node can be had.
  bool Set(uint64_t key, uint32_t value);
  bool Get(uint64_t key, uint32_t* value);
  // False when the key is absent.
  bool Remove(uint64_t key);
  uint32_t Count();

 private:
  struct Node {
    Node* next;
    uint64_t key;
    uint32_t value;
  };
  struct Block {
    Block* next;
    uint32_t count;
  };
  static uint32_t BucketOf(uint64_t key) {
    return (static_cast<uint32_t>(key >> 32) ^ static_cast<uint32_t>(key)) % kBuckets;
  }
  bool AddBlockLocked();

  Node* m_buckets[kBuckets] = {};
  Node* m_free = nullptr;
  Block* m_blocks = nullptr;
  uint32_t m_nodeTotal = 0;
  uint32_t m_count = 0;
  CMxSpinLock m_lock;
};
