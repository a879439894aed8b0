// Symbol blocks merged into the installed table at run time: each block is the 24-byte
// head of a 0xF00D download and its symbol and data-type tables. The installed table
// is then a view over the base table (the last download) and the merged blocks in
// order; adding, removing or replacing a block builds a new view and installs it as
// an online change (CLnkWatchServerR0::PerformSymbolOnlineChange).
#pragma once
#include <cstdint>

struct LnkMergedBlock {
  const void* key;  // the caller's name for the block
  uint8_t* bytes;   // own copy: head and both tables
  uint32_t length;
};

class CLnkMergedBlocks {
 public:
  CLnkMergedBlocks() = default;
  ~CLnkMergedBlocks();
  CLnkMergedBlocks(const CLnkMergedBlocks&) = delete;
  CLnkMergedBlocks& operator=(const CLnkMergedBlocks&) = delete;

  // Appends a copy of the block; false when memory runs out.
  bool Append(const void* key, const uint8_t* block, uint32_t length);
  int32_t Find(const void* key) const;
  uint32_t Count() const { return m_nCount; }
  const LnkMergedBlock& At(uint32_t i) const { return m_pBlocks[i]; }

  // The base table's part of the view's tables.
  uint32_t baseSymbolCount = 0;
  uint32_t baseSymbolBytes = 0;
  uint32_t baseTypeCount = 0;
  uint32_t baseTypeBytes = 0;

 private:
  LnkMergedBlock* m_pBlocks = nullptr;
  uint32_t m_nCount = 0;
  uint32_t m_nCapacity = 0;
};

// Head of a merged block (the 0xF00D head): counts and table bytes.
namespace LnkMergedHead {
constexpr uint32_t Size = 24;
constexpr uint32_t SymbolCount = 0;
constexpr uint32_t SymbolBytes = 4;
constexpr uint32_t TypeCount = 8;
constexpr uint32_t TypeBytes = 12;
}  // namespace LnkMergedHead
