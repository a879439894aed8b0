/*
 * Keeps one 32-bit value per 64-bit key in a chained hash of 97 buckets, and each public call
 * holds the map's spin lock for its whole run. Nodes are carved from blocks that live until
 * destruction. Remove pushes a node onto the free list, and Set pops one, adding a block first
 * when the list is empty.
 */
#include "watchserver/lnk_client_map.h"

#include "module/base/mx_alloc.h"

// Nodes sit inside their blocks, so freeing the block chain frees every node.
CLnkClientMap::~CLnkClientMap() {
  while (m_blocks != nullptr) {
    Block* next = m_blocks->next;
    ModuleMemFree(m_blocks);
    m_blocks = next;
  }
}

bool CLnkClientMap::AddBlockLocked() {
  // Block sizes go 4, then 20 (total 24), then 120 (total 144). A block above 0x100000 nodes is
  // refused, and Set then returns false.
  const uint64_t n = m_nodeTotal == 0 ? kFirstNodes : 5ull * m_nodeTotal;
  if (n > 0x100000) return false;
  auto* block = static_cast<Block*>(ModuleMemAlloc(sizeof(Block) + size_t(n) * sizeof(Node)));
  if (block == nullptr) return false;
  block->next = m_blocks;
  block->count = static_cast<uint32_t>(n);
  m_blocks = block;
  // The nodes start right after the block header in the same allocation.
  Node* nodes = reinterpret_cast<Node*>(block + 1);
  for (uint64_t i = 0; i < n; ++i) {
    nodes[i].next = m_free;
    m_free = &nodes[i];
  }
  m_nodeTotal += static_cast<uint32_t>(n);
  return true;
}

bool CLnkClientMap::Set(uint64_t key, uint32_t value) {
  CMxSpinLockGuard guard(m_lock);
  const uint32_t b = BucketOf(key);
  for (Node* n = m_buckets[b]; n != nullptr; n = n->next) {
    if (n->key == key) {
      n->value = value;
      return true;
    }
  }
  // Set already holds m_lock, which AddBlockLocked relies on.
  if (m_free == nullptr && !AddBlockLocked()) return false;
  Node* n = m_free;
  m_free = n->next;
  n->key = key;
  n->value = value;
  n->next = m_buckets[b];
  m_buckets[b] = n;
  ++m_count;
  return true;
}

bool CLnkClientMap::Get(uint64_t key, uint32_t* value) {
  CMxSpinLockGuard guard(m_lock);
  for (Node* n = m_buckets[BucketOf(key)]; n != nullptr; n = n->next) {
    if (n->key == key) {
      *value = n->value;
      return true;
    }
  }
  return false;
}

bool CLnkClientMap::Remove(uint64_t key) {
  CMxSpinLockGuard guard(m_lock);
  Node** link = &m_buckets[BucketOf(key)];
  // link points at whichever pointer refers to n, so unlinking works the same for a bucket head
  // and a later node.
  for (Node* n = *link; n != nullptr; link = &n->next, n = n->next) {
    if (n->key == key) {
      *link = n->next;
      n->next = m_free;
      m_free = n;
      --m_count;
      return true;
    }
  }
  return false;
}

uint32_t CLnkClientMap::Count() {
  CMxSpinLockGuard guard(m_lock);
  return m_count;
}
