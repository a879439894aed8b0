// Spin-locked chained hash maps over a node pool that is allocated up front:
// HashMapU32 keyed by a 32-bit (or 16-bit) number with a pointer-sized value, and
// HashMap keyed by a byte string with an interface value that the map references.
//
// A map whose storage could not be allocated stays usable: it holds nothing,
// every insertion fails and every lookup finds nothing.
//
// Walks: First/Next keep a cursor in the map. Removing the entry the cursor stands
// on moves the cursor back, so the walk continues with the remaining entries. The
// *Locked forms are for callers that hold Lock() across a whole walk.
#pragma once
#include <cstddef>
#include <cstdint>

#include "module/base/mx_com_ptr.h"
#include "module/base/mx_spin_lock.h"
#include "os/mx_result.h"
#include "runtime/mx_interfaces.h"

namespace mxdetail {

// The pool, bucket array, free list, count and walk cursor shared by both maps.
// Node must start with `Node* next`.
class ChainedPool {
 public:
  struct Link {
    Link* next;
  };

  ChainedPool(size_t nodeSize, uint32_t nodeCount, uint32_t bucketCount);
  ~ChainedPool();
  ChainedPool(const ChainedPool&) = delete;
  ChainedPool& operator=(const ChainedPool&) = delete;

  bool HasStorage() const { return m_buckets != nullptr; }
  uint32_t Count() const { return m_count; }
  uint32_t BucketCount() const { return m_bucketCount; }
  uint32_t NodeTotal() const { return m_nodeTotal; }

  // All below: the caller holds m_lock.
  Link* Bucket(uint32_t index) const { return m_buckets[index]; }
  Link* TakeFree();                                   // null when the pool is empty
  void PushHead(uint32_t bucket, Link* node);         // links a taken node, count + 1
  void Unlink(uint32_t bucket, Link* node, Link* prev);  // to the free list, count - 1
  // Adds a block of n nodes (n = 0: five times the current total); false when it
  // cannot be allocated. Allocates, so not for cyclic paths.
  bool AddBlock(uint32_t n);
  void ResetNodes();
  // Walk: bucketOf gives the bucket of a linked node.
  template <typename BucketOf>
  Link* WalkFirst(BucketOf bucketOf) {
    m_walkNode = nullptr;
    m_walkBucket = 0;
    return WalkNext(bucketOf);
  }
  template <typename BucketOf>
  Link* WalkNext(BucketOf bucketOf) {
    if (!HasStorage()) return nullptr;
    uint32_t start = m_walkBucket;
    if (m_walkNode != nullptr) {
      if (m_walkNode->next != nullptr) {
        m_walkNode = m_walkNode->next;
        return m_walkNode;
      }
      start = bucketOf(m_walkNode) + 1;
    }
    for (uint32_t b = start; b < m_bucketCount; ++b) {
      if (m_buckets[b] != nullptr) {
        m_walkNode = m_buckets[b];
        return m_walkNode;
      }
    }
    m_walkNode = nullptr;
    m_walkBucket = m_bucketCount;
    return nullptr;
  }

  mutable CMxSpinLock m_lock;

 private:
  struct BlockHead {
    BlockHead* next;
    uint32_t nodeCount;
    uint32_t reserved;
  };
  static_assert(sizeof(BlockHead) == 16);
  Link* NodeAt(BlockHead* block, uint32_t i) const {
    return reinterpret_cast<Link*>(reinterpret_cast<uint8_t*>(block + 1) + static_cast<size_t>(i) * m_nodeSize);
  }
  void ChainBlock(BlockHead* block, Link* tail);

  size_t m_nodeSize;
  BlockHead* m_blocks = nullptr;
  Link* m_free = nullptr;
  Link** m_buckets = nullptr;
  uint32_t m_count = 0;
  uint32_t m_bucketCount = 0;
  uint32_t m_nodeTotal = 0;
  // Last visited node of a walk; when null, the bucket where the walk resumes.
  Link* m_walkNode = nullptr;
  uint32_t m_walkBucket = 0;
};

}  // namespace mxdetail

class HashMapU32 {
 public:
  HashMapU32(uint32_t nodeCount, uint32_t bucketCount);
  ~HashMapU32() = default;

  bool IsValid() const { return m_pool.HasStorage(); }
  uint32_t Count() const { return m_pool.Count(); }
  uint32_t NodeTotal() const { return m_pool.NodeTotal(); }

  // Replaces the value of a present key, else takes a pool node; false when the
  // pool is empty (or the map has no storage). 16-bit keys use the same slots.
  bool Insert(uint32_t key, void* value);
  bool Find(uint32_t key, void** value) const;
  bool Contains(uint32_t key) const { return Find(key, nullptr); }
  // True when the key was present; its value goes to *oldValue when given.
  bool Remove(uint32_t key, void** oldValue = nullptr);
  void Reset();
  bool Grow(uint32_t nodeCount);

  // By id with the value copied out: 1 when found, else 0.
  // Kept because the map's interface names it; nothing in the module calls it.
  int FindById(uint32_t id, void** value) const { return Find(id, value) ? 1 : 0; }

  // Interface values: the map holds a reference on each.
  // SetAt references the new value before the old one is released; no free node:
  // MX_E_OUTOFMEMORY. growBy != 0 adds a block of growBy nodes (see Grow) and retries
  // once when the pool is empty.
  MxResult SetAt(uint32_t key, IMxBase* value, uint32_t growBy = 0);
  template <typename T>
  int FindInterfaceById(uint32_t id, MxComPtr<T>& out) const {
    CMxSpinLockGuard guard(m_pool.m_lock);
    Node* node = FindLocked(id, nullptr);
    if (node == nullptr) return 0;
    out.Assign(static_cast<T*>(static_cast<IMxBase*>(node->value)));
    return 1;
  }
  template <typename T>
  MxResult LookupRef(uint32_t key, MxComPtr<T>& out) const {
    return FindInterfaceById(key, out) ? MX_OK : MX_E_INVALID_PARAM;
  }
  // Removes key and releases its interface value (outside the lock).
  bool RemoveRef(uint32_t key);

  // Walk, one locked step at a time.
  bool First(uint32_t* key, void** value);
  bool Next(uint32_t* key, void** value);
  // Walk under a lock that the caller holds across it.
  void Lock() const { m_pool.m_lock.Lock(); }
  void Unlock() const { m_pool.m_lock.Unlock(); }
  bool FirstLocked(uint32_t* key, void** value);
  bool NextLocked(uint32_t* key, void** value);
  bool RemoveLocked(uint32_t key, void** oldValue = nullptr);

 private:
  struct Node {
    Node* next;
    uint32_t key;
    void* value;
  };
  static_assert(sizeof(Node) == 24);
  uint32_t BucketOfKey(uint32_t key) const { return key % m_pool.BucketCount(); }
  Node* FindLocked(uint32_t key, Node** prev) const;
  bool InsertLocked(uint32_t key, void* value, void** replaced);
  bool Report(mxdetail::ChainedPool::Link* link, uint32_t* key, void** value);

  mxdetail::ChainedPool m_pool;
};

// Byte-string key: the bytes are not copied and must stay valid while the entry
// exists. The hash is computed once by the caller (Make does it).
struct HashMapKey {
  const uint8_t* data;
  uint32_t length;
  uint32_t hash;

  // Length plus the sum of the bytes read as little-endian 16-bit words, plus the
  // last byte of an odd length, modulo 2^32.
  static uint32_t Hash(const void* data, uint32_t length);
  static HashMapKey Make(const void* data, uint32_t length);
  static HashMapKey FromText(const char* text);  // without the NUL
};

class HashMap {
 public:
  HashMap(uint32_t nodeCount, uint32_t bucketCount);
  // Releases the values still held.
  ~HashMap();

  bool IsValid() const { return m_pool.HasStorage(); }

  // References value; a replaced value is released (outside the lock). False when
  // the pool is empty, the map has no storage or value is null.
  bool Insert(const HashMapKey& key, IMxBase* value);
  bool Contains(const HashMapKey& key) const;
  // The stored interface with a reference taken for the caller, or null.
  IMxBase* FindByName(const HashMapKey& key) const;
  template <typename T>
  bool FindByName(const HashMapKey& key, MxComPtr<T>& out) const {
    IMxBase* p = FindByName(key);
    if (p == nullptr) return false;
    out.Attach(static_cast<T*>(p), out.ObjectId());
    return true;
  }
  // 0, or MX_E_INVALID_PARAM when the key is not present. Releases the value.
  MxResult RemoveByName(const HashMapKey& key);

  // Walk under a lock that the caller holds across it; the values are borrowed.
  void Lock() const { m_pool.m_lock.Lock(); }
  void Unlock() const { m_pool.m_lock.Unlock(); }
  bool FirstLocked(HashMapKey* key, IMxBase** value);
  bool NextLocked(HashMapKey* key, IMxBase** value);

 private:
  struct Node {
    Node* next;
    const uint8_t* key;
    uint32_t length;
    uint32_t hash;
    IMxBase* value;
  };
  static_assert(sizeof(Node) == 32);
  Node* FindLocked(const HashMapKey& key, Node** prev) const;
  bool Report(mxdetail::ChainedPool::Link* link, HashMapKey* key, IMxBase** value);

  mxdetail::ChainedPool m_pool;
};
