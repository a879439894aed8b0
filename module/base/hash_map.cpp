/*
 * Implements two chained hash maps over a shared node pool. ChainedPool owns blocks of fixed-size
 * nodes from ModuleMemAlloc; the first block also carries the bucket array, and unused nodes sit
 * on one free list. HashMapU32 keys nodes by a 32-bit integer. HashMap keys them by a byte range
 * it does not copy and holds a reference on each IMxBase value. Public methods take the pool's
 * spin lock and call the Locked variants, while displaced values are released after the lock is
 * dropped.
 */
#include "module/base/hash_map.h"

#include <cstring>

#include "module/base/mx_alloc.h"
#include "os/le_bytes.h"

namespace mxdetail {

// Lays out one allocation as BlockHead, then nodeCount nodes, then bucketCount bucket heads, all
// zeroed so every bucket starts empty. Any failure leaves the pool with no block and no buckets.
ChainedPool::ChainedPool(size_t nodeSize, uint32_t nodeCount, uint32_t bucketCount) : m_nodeSize(nodeSize) {
  // A map without buckets would divide by zero on every key: leave it without
  // storage instead.
  if (bucketCount == 0) return;
  // Computed in 64 bits so that large counts cannot wrap before the SIZE_MAX check.
  uint64_t bytes = sizeof(BlockHead) + static_cast<uint64_t>(nodeCount) * nodeSize +
                   static_cast<uint64_t>(bucketCount) * sizeof(Link*);
  if (bytes > SIZE_MAX) return;
  auto* block = static_cast<BlockHead*>(ModuleMemAlloc(static_cast<size_t>(bytes)));
  if (block == nullptr) return;
  std::memset(block, 0, static_cast<size_t>(bytes));
  block->next = nullptr;
  block->nodeCount = nodeCount;
  m_blocks = block;
  m_buckets = reinterpret_cast<Link**>(reinterpret_cast<uint8_t*>(block + 1) + static_cast<size_t>(nodeCount) * nodeSize);
  m_bucketCount = bucketCount;
  m_nodeTotal = nodeCount;
  ChainBlock(block, nullptr);
}

// Frees every block, including the first one, which also holds the bucket array.
ChainedPool::~ChainedPool() {
  BlockHead* block = m_blocks;
  while (block != nullptr) {
    BlockHead* next = block->next;
    ModuleMemFree(block);
    block = next;
  }
}

// m_free is set to the block's first node, so whatever the free list held before survives only
// when passed as tail.
void ChainedPool::ChainBlock(BlockHead* block, Link* tail) {
  // Address order, the block's last node continuing with tail.
  Link* next = tail;
  for (uint32_t i = block->nodeCount; i > 0; --i) {
    Link* node = NodeAt(block, i - 1);
    node->next = next;
    next = node;
  }
  m_free = next;
}

ChainedPool::Link* ChainedPool::TakeFree() {
  Link* node = m_free;
  if (node != nullptr) m_free = node->next;
  return node;
}

// New entries go to the front of their bucket, so a lookup reaches recent inserts first.
void ChainedPool::PushHead(uint32_t bucket, Link* node) {
  node->next = m_buckets[bucket];
  m_buckets[bucket] = node;
  ++m_count;
}

// prev must be the node before node in that bucket, or nullptr when node heads it, as FindLocked
// reports. The freed node goes to the front of the free list, so the next TakeFree reuses it.
void ChainedPool::Unlink(uint32_t bucket, Link* node, Link* prev) {
  if (prev != nullptr) prev->next = node->next;
  else m_buckets[bucket] = node->next;
  if (m_walkNode == node) {
    // Step back so that the walk continues with the node's successor.
    m_walkNode = prev;
    if (prev == nullptr) m_walkBucket = bucket;
  }
  node->next = m_free;
  m_free = node;
  --m_count;
}

// n of 0 means five times the current total, e.g. 16 nodes give a block of 80. Allocation and
// zeroing run outside the lock. Under the lock the total is checked again, since another grow may
// have raised it meanwhile, and a block that no longer fits is freed. Added blocks hold nodes
// only, and their nodes go in front of the existing free ones.
bool ChainedPool::AddBlock(uint32_t n) {
  if (!HasStorage()) return false;
  uint64_t want = n;
  if (want == 0) {
    CMxSpinLockGuard guard(m_lock);
    want = 5ull * m_nodeTotal;
  }
  if (want == 0 || want > UINT32_MAX) return false;
  uint64_t bytes = sizeof(BlockHead) + want * m_nodeSize;
  if (bytes > SIZE_MAX) return false;
  auto* block = static_cast<BlockHead*>(ModuleMemAlloc(static_cast<size_t>(bytes)));
  if (block == nullptr) return false;
  std::memset(block, 0, static_cast<size_t>(bytes));
  block->nodeCount = static_cast<uint32_t>(want);
  bool counted = false;
  {
    CMxSpinLockGuard guard(m_lock);
    if (static_cast<uint64_t>(m_nodeTotal) + want <= UINT32_MAX) {
      block->next = m_blocks;
      m_blocks = block;
      m_nodeTotal += static_cast<uint32_t>(want);
      ChainBlock(block, m_free);
      counted = true;
    }
  }
  if (!counted) ModuleMemFree(block);
  return counted;
}

// Empties every bucket and returns each node of each block to the free list without touching its
// contents, then resets the walk. The inner loop finds the k-th block from the front each time, so
// the cost grows with the square of the block count.
void ChainedPool::ResetNodes() {
  if (!HasStorage()) return;
  std::memset(m_buckets, 0, static_cast<size_t>(m_bucketCount) * sizeof(Link*));
  // Rebuild the free list block after block, each in address order.
  Link* tail = nullptr;
  // Chain the blocks back to front so that the list starts with the first block.
  size_t blocks = 0;
  for (BlockHead* b = m_blocks; b != nullptr; b = b->next) ++blocks;
  for (size_t k = blocks; k > 0; --k) {
    BlockHead* b = m_blocks;
    for (size_t j = 1; j < k; ++j) b = b->next;
    ChainBlock(b, tail);
    tail = m_free;
  }
  m_count = 0;
  m_walkNode = nullptr;
  m_walkBucket = 0;
}

}  // namespace mxdetail

using mxdetail::ChainedPool;

// ---- HashMapU32 -----------------------------------------------------------------------

HashMapU32::HashMapU32(uint32_t nodeCount, uint32_t bucketCount) : m_pool(sizeof(Node), nodeCount, bucketCount) {}

HashMapU32::Node* HashMapU32::FindLocked(uint32_t key, Node** prev) const {
  if (!m_pool.HasStorage()) return nullptr;
  Node* before = nullptr;
  for (auto* node = reinterpret_cast<Node*>(m_pool.Bucket(BucketOfKey(key))); node != nullptr; node = node->next) {
    if (node->key == key) {
      if (prev != nullptr) *prev = before;
      return node;
    }
    before = node;
  }
  return nullptr;
}

bool HashMapU32::InsertLocked(uint32_t key, void* value, void** replaced) {
  if (!m_pool.HasStorage()) return false;
  // An existing key keeps its node and only swaps the value, handing back the old one through
  // replaced. Inserting a new key fails only when the free list is empty.
  if (Node* node = FindLocked(key, nullptr)) {
    if (replaced != nullptr) *replaced = node->value;
    node->value = value;
    return true;
  }
  auto* node = reinterpret_cast<Node*>(m_pool.TakeFree());
  if (node == nullptr) return false;
  node->key = key;
  node->value = value;
  m_pool.PushHead(BucketOfKey(key), reinterpret_cast<ChainedPool::Link*>(node));
  return true;
}

bool HashMapU32::Insert(uint32_t key, void* value) {
  CMxSpinLockGuard guard(m_pool.m_lock);
  return InsertLocked(key, value, nullptr);
}

bool HashMapU32::Find(uint32_t key, void** value) const {
  CMxSpinLockGuard guard(m_pool.m_lock);
  Node* node = FindLocked(key, nullptr);
  if (node == nullptr) return false;
  if (value != nullptr) *value = node->value;
  return true;
}

bool HashMapU32::RemoveLocked(uint32_t key, void** oldValue) {
  Node* prev = nullptr;
  Node* node = FindLocked(key, &prev);
  if (node == nullptr) return false;
  if (oldValue != nullptr) *oldValue = node->value;
  m_pool.Unlink(BucketOfKey(key), reinterpret_cast<ChainedPool::Link*>(node),
                reinterpret_cast<ChainedPool::Link*>(prev));
  return true;
}

bool HashMapU32::Remove(uint32_t key, void** oldValue) {
  CMxSpinLockGuard guard(m_pool.m_lock);
  return RemoveLocked(key, oldValue);
}

void HashMapU32::Reset() {
  CMxSpinLockGuard guard(m_pool.m_lock);
  m_pool.ResetNodes();
}

// Takes no lock itself; AddBlock locks only around reading and changing the pool totals.
bool HashMapU32::Grow(uint32_t nodeCount) { return m_pool.AddBlock(nodeCount); }

// The map's reference is taken before the entry becomes visible, so a reader under the lock always
// sees a counted value. When the pool is full and growBy is not 0, the pool grows once and the
// insert is retried. On final failure the extra reference is dropped. The displaced value is
// released after the lock; if it is the same object, the earlier AddRef balances that release.
MxResult HashMapU32::SetAt(uint32_t key, IMxBase* value, uint32_t growBy) {
  if (value != nullptr) value->AddRef();
  void* replaced = nullptr;
  bool stored;
  {
    CMxSpinLockGuard guard(m_pool.m_lock);
    stored = InsertLocked(key, value, &replaced);
  }
  if (!stored && growBy != 0 && m_pool.AddBlock(growBy)) {
    CMxSpinLockGuard guard(m_pool.m_lock);
    stored = InsertLocked(key, value, &replaced);
  }
  if (!stored) {
    if (value != nullptr) value->Release();
    return MX_E_OUTOFMEMORY;
  }
  if (replaced != nullptr) static_cast<IMxBase*>(replaced)->Release();
  return MX_OK;
}

// Drops the reference that SetAt took for the removed value.
bool HashMapU32::RemoveRef(uint32_t key) {
  void* old = nullptr;
  if (!Remove(key, &old)) return false;
  if (old != nullptr) static_cast<IMxBase*>(old)->Release();
  return true;
}

// Values are passed out as stored, with no added reference.
bool HashMapU32::Report(ChainedPool::Link* link, uint32_t* key, void** value) {
  if (link == nullptr) return false;
  auto* node = reinterpret_cast<Node*>(link);
  if (key != nullptr) *key = node->key;
  if (value != nullptr) *value = node->value;
  return true;
}

bool HashMapU32::FirstLocked(uint32_t* key, void** value) {
  auto bucketOf = [this](ChainedPool::Link* l) { return BucketOfKey(reinterpret_cast<Node*>(l)->key); };
  return Report(m_pool.WalkFirst(bucketOf), key, value);
}

bool HashMapU32::NextLocked(uint32_t* key, void** value) {
  auto bucketOf = [this](ChainedPool::Link* l) { return BucketOfKey(reinterpret_cast<Node*>(l)->key); };
  return Report(m_pool.WalkNext(bucketOf), key, value);
}

// The lock is taken per call, so entries may change between First and Next; a removal adjusts the
// walk cursor through Unlink.
bool HashMapU32::First(uint32_t* key, void** value) {
  CMxSpinLockGuard guard(m_pool.m_lock);
  return FirstLocked(key, value);
}

bool HashMapU32::Next(uint32_t* key, void** value) {
  CMxSpinLockGuard guard(m_pool.m_lock);
  return NextLocked(key, value);
}

// ---- HashMap ----------------------------------------------------------------------------

uint32_t HashMapKey::Hash(const void* data, uint32_t length) {
  // Starts from the length, adds each byte pair as a little-endian 16-bit number, then a lone last
  // byte. Example "ab": 2 + 0x6261 = 0x6263.
  const auto* p = static_cast<const uint8_t*>(data);
  uint32_t hash = length;
  uint32_t i = 0;
  for (; i + 1 < length; i += 2) hash += le::U16(p + i);
  if (i < length) hash += p[i];
  return hash;
}

HashMapKey HashMapKey::Make(const void* data, uint32_t length) {
  // A null pointer hashes to its length, so it lands in the same bucket as any other key with that
  // length and hash.
  return HashMapKey{static_cast<const uint8_t*>(data), length, data != nullptr ? Hash(data, length) : length};
}

HashMapKey HashMapKey::FromText(const char* text) {
  size_t n = text != nullptr ? std::strlen(text) : 0;
  // Longer texts are clamped, so only their first UINT32_MAX bytes are hashed and compared.
  if (n > UINT32_MAX) n = UINT32_MAX;
  return Make(text, static_cast<uint32_t>(n));
}

HashMap::HashMap(uint32_t nodeCount, uint32_t bucketCount) : m_pool(sizeof(Node), nodeCount, bucketCount) {}

// Releases the reference held on each stored value; the blocks themselves are freed afterwards by
// the pool member's destructor.
HashMap::~HashMap() {
  if (!m_pool.HasStorage()) return;
  for (uint32_t b = 0; b < m_pool.BucketCount(); ++b)
    for (auto* node = reinterpret_cast<Node*>(m_pool.Bucket(b)); node != nullptr; node = node->next)
      if (node->value != nullptr) node->value->Release();
}

// Matches on length and bytes only; the stored hash picks the bucket but is not compared. A null
// pointer with a non-zero length never matches, and all zero-length keys match each other.
HashMap::Node* HashMap::FindLocked(const HashMapKey& key, Node** prev) const {
  if (!m_pool.HasStorage()) return nullptr;
  if (key.data == nullptr && key.length != 0) return nullptr;
  Node* before = nullptr;
  for (auto* node = reinterpret_cast<Node*>(m_pool.Bucket(key.hash % m_pool.BucketCount())); node != nullptr;
       node = node->next) {
    if (node->length == key.length && (key.length == 0 || std::memcmp(node->key, key.data, key.length) == 0)) {
      if (prev != nullptr) *prev = before;
      return node;
    }
    before = node;
  }
  return nullptr;
}

// Stores key.data itself, not a copy, so those bytes must stay valid and unchanged while the entry
// is in the map. A null value is refused. When no node can be taken, the reference taken up front
// is released and false returned.
bool HashMap::Insert(const HashMapKey& key, IMxBase* value) {
  if (value == nullptr || (key.data == nullptr && key.length != 0)) return false;
  value->AddRef();
  IMxBase* replaced = nullptr;
  bool stored = false;
  {
    CMxSpinLockGuard guard(m_pool.m_lock);
    if (Node* node = FindLocked(key, nullptr)) {
      replaced = node->value;
      node->value = value;
      stored = true;
    } else if (m_pool.HasStorage()) {
      if (auto* fresh = reinterpret_cast<Node*>(m_pool.TakeFree())) {
        fresh->key = key.data;
        fresh->length = key.length;
        fresh->hash = key.hash;
        fresh->value = value;
        m_pool.PushHead(key.hash % m_pool.BucketCount(), reinterpret_cast<ChainedPool::Link*>(fresh));
        stored = true;
      }
    }
  }
  if (!stored) {
    value->Release();
    return false;
  }
  if (replaced != nullptr) replaced->Release();
  return true;
}

bool HashMap::Contains(const HashMapKey& key) const {
  CMxSpinLockGuard guard(m_pool.m_lock);
  return FindLocked(key, nullptr) != nullptr;
}

// Returns an added reference that the caller must release, or nullptr when the key is absent.
IMxBase* HashMap::FindByName(const HashMapKey& key) const {
  CMxSpinLockGuard guard(m_pool.m_lock);
  Node* node = FindLocked(key, nullptr);
  if (node == nullptr) return nullptr;
  // Referenced under the lock: a concurrent removal cannot drop it in between.
  node->value->AddRef();
  return node->value;
}

MxResult HashMap::RemoveByName(const HashMapKey& key) {
  IMxBase* value;
  {
    CMxSpinLockGuard guard(m_pool.m_lock);
    Node* prev = nullptr;
    Node* node = FindLocked(key, &prev);
    // An absent key gives MX_E_INVALID_PARAM, and nothing is released.
    if (node == nullptr) return MX_E_INVALID_PARAM;
    value = node->value;
    m_pool.Unlink(key.hash % m_pool.BucketCount(), reinterpret_cast<ChainedPool::Link*>(node),
                  reinterpret_cast<ChainedPool::Link*>(prev));
  }
  // Released outside the lock: the object may call back into the map.
  if (value != nullptr) value->Release();
  return MX_OK;
}

// The key points at the caller's original bytes, and the value carries no added reference.
bool HashMap::Report(ChainedPool::Link* link, HashMapKey* key, IMxBase** value) {
  if (link == nullptr) return false;
  auto* node = reinterpret_cast<Node*>(link);
  if (key != nullptr) *key = HashMapKey{node->key, node->length, node->hash};
  if (value != nullptr) *value = node->value;
  return true;
}

bool HashMap::FirstLocked(HashMapKey* key, IMxBase** value) {
  // The caller must hold the lock; a node's bucket is recomputed from its stored hash, the same
  // bucket Insert used.
  auto bucketOf = [this](ChainedPool::Link* l) { return reinterpret_cast<Node*>(l)->hash % m_pool.BucketCount(); };
  return Report(m_pool.WalkFirst(bucketOf), key, value);
}

bool HashMap::NextLocked(HashMapKey* key, IMxBase** value) {
  auto bucketOf = [this](ChainedPool::Link* l) { return reinterpret_cast<Node*>(l)->hash % m_pool.BucketCount(); };
  return Report(m_pool.WalkNext(bucketOf), key, value);
}
