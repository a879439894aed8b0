// Dynamic symbols: entries for symbol paths that are not plain static symbols (members,
// array elements, pointer and reference targets). They live in pools of the installed
// table: pool 0 comes with the table, pools 1..7 are memory the runtime grants on
// request (port 1 of the local net id). A handle's index counts through pool 0, then
// pool 1 and so on; free entries sit on a list (taken at its head, returned at its tail).
#pragma once
#include <cstddef>
#include <cstdint>

#include "module/base/mx_spin_lock.h"
#include "watchserver/lnk_symbol_records.h"

struct LnkSymbolIndexEntry;
class CLnkSymbolData;

// Flags of a dynamic symbol.
namespace LnkDynFlag {
constexpr uint32_t Bit = 0x1;        // bit-addressed: iOffs and size count bits
constexpr uint32_t Accessor = 0x2;   // method or property: no plain memory value
constexpr uint32_t ObjectPointer = 0x4;  // the object's place holds a pointer to it
constexpr uint32_t Property = 0x8;
constexpr uint32_t ObjectItemFlag = 0x2000;  // copy of the item's flag 0x8
constexpr uint32_t OverrideMember = 0x4000;   // override kind 1: <T> before a member, property or method
constexpr uint32_t OverridePointer = 0x8000;  // override kind 2 (bits 14..15): <T> behind '^'
constexpr uint32_t OverrideReference = 0xC000;  // override kind 3: <T> behind a reference
constexpr uint32_t OverrideKindMask = 0xC000;
constexpr uint32_t AnySizeShift = 9;
constexpr uint32_t AnySizeMask = 0x600;  // open dimensions of an any-size array
constexpr uint32_t NotifyMethods = 0x800;  // notification methods: `notify` is the entry's own record
constexpr uint32_t DerefOf = 0x10000;
// A path behind a per-element selection ("a[T].x"): the data is a part of the first
// element, the element data that of the array.
constexpr uint32_t SelectedPart = 0x20000;
// Kept over an online change under its handle and reference count:
constexpr uint32_t NowStatic = 0x10000000;  // with Removed: its path names a static symbol now
constexpr uint32_t Orphan = 0x20000000;    // still resolvable, but no longer fits: accesses answer 0x722
constexpr uint32_t Removed = 0x40000000;   // its path names nothing now: accesses answer 0x710
constexpr uint32_t Reserved = 0x80000000;  // taken for an old handle while a table is prepared
}  // namespace LnkDynFlag

struct LnkDynSymbolArrayEntry {
  LnkDynSymbolArrayEntry* link1;  // free: next on the free list; in use: left child in its symbol's tree
  LnkDynSymbolArrayEntry* link2;  // free: previous on the free list; in use: right child
  int32_t height;                 // in its symbol's tree (a leaf 1); 0 outside

  uint32_t handle;
  uint32_t refCnt;  // 0: free
  uint32_t iGroup;
  uint32_t iOffs;
  uint32_t pidOffs;
  uint32_t size;  // bytes (bits for a bit entry)
  uint32_t symNameLength;
  uint8_t* cachedAddress;
  LnkSymbolIndexEntry* pSym;          // the static symbol the path starts from
  const LnkDataTypeEntry* pDType;     // type of the data, null for a plain type
  LnkDynSymbolArrayEntry* pDeRef;     // the link reached through this one (pointer, reference)
  uint32_t flags;
  uint16_t typeNameLength;   // of typeName (record texts are at most 65535 bytes)
  // An any-size array reached through a pointer (flags 0x600 of this entry): its
  // lengths lie beside the pointer, lengthDelta bytes from the pointer's place,
  // lengthSize bytes, one length per open dimension.
  uint16_t lengthSize;
  const char* typeName;      // type name of the data (in the installed table)
  uint32_t derefSourceSize;  // "DEREF OF" entry: bytes of the value it gathers from
  int32_t lengthDelta;
  // Methods and properties: the method record (a property's getter) and the interface
  // named by an <<I>> override (all in the installed table).
  const uint8_t* method;
  union {
    // A property's setter.
    const uint8_t* setter;
    // Notification methods (flag 0x800), owned.
    struct LnkNotifyMethods* notify;
    // A pointer link to an any-size array: per open dimension of the entry it reaches
    // a fixed index or 0xFFFFFFFF for a dimension left open, and the element size.
    struct {
      uint32_t index[3];
      uint32_t elementSize;
    } any;
    // Per-element selection of a one-dimensional array ("a[T]", and the path behind
    // it): the element count and the element word (kLnkElementSizeMask: element bytes;
    // bit 30 't'; bit 31 text between the selector and ']'); only plain data carries it.
    struct {
      uint32_t elementCount;
      uint32_t elementWord;
    } select;
  };
  const LnkDataTypeEntry* interfaceType;
  // The members the path names inside this entry's level as a mixed-radix number: the
  // first member's position with multiplier 1; each further member m of type T turns
  // them into index x (sub-items of T) + position of m and multiplier x (sub-items of
  // T). Both 0 for no member, and when the multiplier would pass 64 bits.
  uint64_t subItemMultiplier;
  uint64_t subItemIndex;
};
constexpr uint32_t kLnkElementSizeMask = 0x3FFFFFFF;
constexpr uint32_t kLnkElementLowerCase = 0x40000000;
constexpr uint32_t kLnkElementText = 0x80000000;

// Memory of one entry in a pool: entries of 152 bytes, then one slot pointer each.
constexpr uint32_t kLnkDynEntrySize = 152;
constexpr uint32_t kLnkDynPoolBytesPerEntry = 160;
constexpr uint32_t kLnkDynPools = 8;
// Pool 0 is sized by the download, never above this; further entries come from
// pools that the runtime grants.
constexpr uint32_t kLnkDynPool0Max = 0x10000;
static_assert(sizeof(LnkDynSymbolArrayEntry) <= kLnkDynEntrySize, "a dynamic entry fits its pool slot");

class CLnkDynSymbolPools {
 public:
  CLnkDynSymbolPools() = default;
  ~CLnkDynSymbolPools();
  CLnkDynSymbolPools(const CLnkDynSymbolPools&) = delete;
  CLnkDynSymbolPools& operator=(const CLnkDynSymbolPools&) = delete;

  // Pool 0 of `count` entries (own memory); false when it cannot be allocated.
  bool InitPool0(uint32_t count, uint8_t prefix);
  // Takes runtime memory of `bytes` as the next pool; false when no pool slot is left
  // or the memory holds no entry. The memory is the runtime's (given back by the owner).
  bool AddPool(uint8_t* memory, uint32_t bytes, uint8_t prefix);
  // Gives every entry its handle under a prefix.
  void SetPrefix(uint8_t prefix);

  // Entry of a handle index, null past the pools. Callers hold Lock().
  LnkDynSymbolArrayEntry* EntryAt(uint32_t index) const;
  // A free entry (head of the free list), filled with zeros behind its handle and with
  // a reference count of 1; null when none is free. Callers hold Lock() and count the
  // entry with CountDynSymbol.
  LnkDynSymbolArrayEntry* AllocDynSymbol();
  // Counts an entry taken as used; true when fewer than 100 entries are left, so that
  // the owner asks for a further pool (after Unlock()). Callers hold Lock().
  bool CountDynSymbol() { return ++m_used + 100 >= m_total; }
  // Back to the tail of the free list. Callers hold Lock().
  void Free(LnkDynSymbolArrayEntry* entry);
  // The free entry of a handle index taken off the free list (cleared, reference count
  // 1), so that an online change can give it the same handle again; null when the
  // index is past the pools or the entry is in use. Callers hold Lock().
  LnkDynSymbolArrayEntry* AllocAt(uint32_t index);
  // Pool 0 of a table that has handed out nothing yet made room for `count` entries
  // (an online change needs a place for every handle of the table it replaces); false
  // when entries are in use, a further pool exists or memory runs out.
  bool GrowPool0(uint32_t count, uint8_t prefix);

  uint32_t Total() const { return m_total; }
  uint32_t PoolCount(uint32_t i) const { return i < kLnkDynPools ? m_count[i] : 0; }
  // The free list, for the retained state: its head (next by link1), and a rebuild
  // in a given order (ClearFreeList, then AppendFree per entry). Callers hold Lock().
  LnkDynSymbolArrayEntry* FreeHead() const { return m_head; }
  void ClearFreeList() {
    m_head = m_tail = nullptr;
    m_free = 0;
  }
  void AppendFree(LnkDynSymbolArrayEntry* entry) { Append(entry); }
  void SetUsed(uint32_t used) { m_used = used; }
  uint32_t Used() const { return m_used; }
  // Runtime memory of pool i (1..7), null when none.
  uint8_t* PoolMemory(uint32_t i) const { return i > 0 && i < kLnkDynPools ? m_memory[i] : nullptr; }
  bool HasFreePoolSlot() const;
  // Frees the records that the first `count` entries in use own (before the pools'
  // memory goes back).
  void FreeOwnedRecords(uint32_t count = UINT32_MAX);

  void Lock() { m_lock.Lock(); }
  void Unlock() { m_lock.Unlock(); }
  // Counts every entry taken or given back and every reference added or dropped, so
  // that a table readied against these pools can tell whether they changed since.
  // Callers hold Lock().
  void NoteReference() { ++m_changes; }
  uint64_t Changes() const { return m_changes; }

 private:
  void Append(LnkDynSymbolArrayEntry* entry);
  bool FillPool0(uint32_t count, uint8_t prefix);

  uint8_t* m_memory[kLnkDynPools] = {};
  uint32_t m_count[kLnkDynPools] = {};
  uint32_t m_total = 0;
  uint32_t m_used = 0;
  uint32_t m_free = 0;
  LnkDynSymbolArrayEntry* m_head = nullptr;
  LnkDynSymbolArrayEntry* m_tail = nullptr;
  uint64_t m_changes = 0;
  CMxSpinLock m_lock;
};

// The tree of a static symbol's dynamic symbols (its index entry's `dynamicRoot`): an
// AVL tree ordered by LnkCompareDynSymbols, which is 0 exactly for entries that name
// the same data the same way (compared level by level along pDeRef). Callers hold the
// pools' lock.
int LnkCompareDynSymbols(const LnkDynSymbolArrayEntry* a, const LnkDynSymbolArrayEntry* b);
// Inserts the entry; when an equal one is in the tree, nothing is inserted and that one
// is returned, else null.
LnkDynSymbolArrayEntry* LnkDynTreeInsert(void** root, LnkDynSymbolArrayEntry* entry);
// Takes the entry out; false when it is not in the tree.
bool LnkDynTreeRemove(void** root, LnkDynSymbolArrayEntry* entry);
// In order: the first entry, and the one behind `entry` (null at the end).
LnkDynSymbolArrayEntry* LnkDynTreeFirst(void* root);
LnkDynSymbolArrayEntry* LnkDynTreeNext(void* root, const LnkDynSymbolArrayEntry* entry);

// The path text of a dynamic symbol in use (its static symbol's name, members, indices,
// "^" per pointer); false when it does not fit `capacity` or the entry has no symbol.
bool GetDynSymbolPath(const CLnkSymbolData* data, const LnkDynSymbolArrayEntry* entry, char* out,
                          size_t capacity, size_t* length);
// The innermost item a path text names: its type name (null for a bit) and size, and
// how far into it the address lies (an address inside an element, a member or padding).
struct LnkNamedItem {
  const char* typeName = nullptr;
  size_t typeNameLength = 0;
  uint64_t size = 0;
  uint64_t inside = 0;
};
// The path text of the item at [offset, offset + size) of a symbol of `group` (0: any
// group): the symbol's name and the members and indices inside its type; false when
// no symbol holds it or the text does not fit. `named`, when given, receives the item
// the text ends at.
bool LnkSymbolNameByAddress(const CLnkSymbolData* data, uint32_t group, uint32_t offset, uint32_t size, char* out,
                            size_t capacity, size_t* length, LnkNamedItem* named = nullptr);
