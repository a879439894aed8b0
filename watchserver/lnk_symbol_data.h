// An installed symbol table: a copy of the downloaded symbol and data-type tables,
// the symbol index and data-type index (sorted by the case-folding name order), the
// handle table of static handles, and the lookups that the watch server, the value
// access and the PubSub namespace providers use.
//
// Lifetime: the server owns the installed table and may replace it by a download at
// any time; a reader keeps it alive with CLnkSymbolDataRef (see lnk_watch_server.h,
// AcquireSymbolData). Everything below only reads the table, so any number of readers
// may use it at once; the cached data addresses are atomic.
//
// Lookup API (names are compared case-folded, A..Z as a..z; all lookups bisect the
// sorted indexes, never allocate and return null when nothing matches):
//   FindSymbol(name)                     symbol index entry of exactly that name
//   FindSymbolByName(name, partial)      symbol entry; partial: the name cut at the first of
//                                        . [ ^ # < that names a symbol, then the next ...
//   FindDataType(name)                   data-type entry of exactly that name
//   FindDataTypeThroughAliases(name)     follows types that only rename another type
//   LookupDataTypeByName(name, aliases)  data-type index entry (aliases of equal size)
//   FindDataTypeByAddress(...)           the type of the item at group / offset
//   GetTypeSizeByName(name)              size of a known type, else of the plain type
//   CountTypeItems(type)                 number of leaf values of a type
//   GetSymbolSlotByHandle(handle)        static handle slot (null past the table)
// Symbol and data-type records are described in lnk_symbol_records.h. Symbol paths
// (members, indices, ranges, pointers, references) are resolved by the server's
// CLnkWatchServerR0::GetHandleByName into dynamic handles of this table's pools
// (lnk_dyn_symbols.h); values go through ReadSymbolValue / WriteSymbolValue with
// group 0xF005 and the handle as index offset.
#pragma once
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "module/messaging/lnk_log.h"
#include "watchserver/lnk_dyn_symbols.h"
#include "watchserver/lnk_symbol_records.h"

// Static and dynamic parts of a symbol handle.
constexpr uint32_t kLnkHandleDynamic = 0x800000;
constexpr uint32_t kLnkHandleIndexMask = 0x7FFFFF;

struct LnkTypeIndexEntry {
  const LnkDataTypeEntry* type;
  // Sub-items sorted by name (types with 4 or more sub-items), else null.
  const LnkDataTypeEntry** sortedSubItems;
  // Method records sorted by name (types with 4 or more methods), else null.
  uint16_t methodCount;
  const uint8_t** sortedMethods;
};

struct LnkSymbolIndexEntry {
  const LnkSymbolEntry* symbol;
  const LnkTypeIndexEntry* type;  // the data type named by the symbol's type name, or null
  uint32_t handle;
  uint32_t boundHandle;  // group 0xF01D slots: the handle bound into it
  void* dynamicRoot;     // tree of the dynamic symbols starting here
  // Data address once resolved (unless the area asked not to cache it); read and
  // written with atomic loads and stores.
  uint8_t* cachedAddress;
};

// The 64-byte header of a download block in its installed form.
namespace LnkDownloadHead {
constexpr uint32_t Size = 64;
constexpr uint32_t Format = 0;        // u8: 3 or 4
constexpr uint32_t HeaderLength = 2;  // u16
constexpr uint32_t SymbolCount = 4;
constexpr uint32_t SymbolBytes = 8;
constexpr uint32_t TypeCount = 12;
constexpr uint32_t TypeBytes = 16;
constexpr uint32_t DynamicCount = 20;
constexpr uint32_t WordA = 24;
constexpr uint32_t Flags = 28;
constexpr uint32_t ExpandedSymbolBytes = 32;
constexpr uint32_t ExpandedTypeBytes = 36;
constexpr uint32_t NameVersion = 40;
constexpr uint32_t Identifier = 48;
}  // namespace LnkDownloadHead

// Most dynamic entries a table may ask for (the handle's 23-bit index).
constexpr uint32_t kLnkMaxDynamicSymbols = 0x800000;
// Most static symbols (their handles share the 23-bit index).
constexpr uint32_t kLnkMaxStaticSymbols = 0x7FFFFF;

class CLnkPersistentImage;
class CLnkInterfaceList;
class CLnkPointerRecords;
class CLnkMergedBlocks;

class CLnkSymbolData {
 public:
  // Builds a table from a checked 64-byte header and the two tables that follow it;
  // null (and the reason logged at level 20 through `log`, when given) when a record
  // does not hold together, a count disagrees or memory runs out.
  static CLnkSymbolData* Create(const uint8_t* header, const uint8_t* symbols, const uint8_t* types,
                                CLnkLogSink* log);
  void AddRef() { m_refs.fetch_add(1, std::memory_order_relaxed); }
  void Release();
  // Gives up the caller's reference of a block (the one a download handed back, or a
  // view that failed) and clears the caller's pointer. The last reference frees the
  // block: the memory of its pools 1..7 goes back to the runtime, then its tables,
  // persistent-data image and side blocks.
  static void FreeSymbolData(CLnkSymbolData*& data) {
    if (data != nullptr) data->Release();
    data = nullptr;
  }

  // ---- counts and tables ----
  uint32_t SymbolCount() const { return m_nSymbols; }
  uint32_t SymbolBytes() const { return m_nSymbolBytes; }
  uint32_t TypeCount() const { return m_nTypes; }
  uint32_t TypeBytes() const { return m_nTypeBytes; }
  const uint8_t* SymbolTable() const { return m_pSymbolTable; }
  const uint8_t* TypeTable() const { return m_pTypeTable; }
  uint32_t DynamicSymbolCount() const { return m_pools.Total(); }
  uint32_t UsedDynamicSymbols() const { return m_pools.Used(); }
  // The dynamic symbol pools of this table.
  CLnkDynSymbolPools& Pools() { return m_pools; }
  // Called for the runtime memory of each granted pool when the table goes away.
  void SetPoolGiveBack(void (*fn)(void* context, uint8_t* memory), void* context) {
    m_giveBack = fn;
    m_giveBackContext = context;
  }
  uint32_t FlagsWord() const { return m_nFlags; }
  uint32_t WordA() const { return m_nWordA; }
  bool OnlineChange() const { return m_bOnlineChange; }
  // The persistent-data image of this table, null when it has none.
  CLnkPersistentImage* PersistentImage() const { return m_pImage; }
  // The interface pointers held in this table's symbol memory, null when none.
  CLnkInterfaceList* InterfaceList() const { return m_pInterfaces; }
  bool Loaded() const { return m_bLoaded; }

  // ---- online change ----
  // Prepared: handles and dynamic symbols already carried from the installed table.
  bool Prepared() const { return m_bPrepared; }
  void SetPrepared(bool prepared) { m_bPrepared = prepared; }
  // What a table was readied against: the server's count of installed tables and the
  // change count of the installed table's pools at that moment (see
  // CLnkDynSymbolPools::Changes). Installing it is sound only while the same table is
  // installed; the dynamic symbols it carries are current only while the count holds.
  void SetPreparedFor(uint32_t switches, uint64_t poolChanges) {
    m_nPreparedSwitches = switches;
    m_nPreparedChanges = poolChanges;
  }
  uint32_t PreparedSwitches() const { return m_nPreparedSwitches; }
  uint64_t PreparedChanges() const { return m_nPreparedChanges; }
  // The pointer variables of the table this one takes the place of, with what readying
  // found in them and where they go under this table (the table takes them); null when
  // there are none.
  CLnkPointerRecords* PointerMoves() const { return m_pMoves; }
  void SetPointerMoves(CLnkPointerRecords* moves);
  // Set (under the pool lock) when a newer table took this one's place: dynamic
  // symbols are no longer created here.
  bool Replaced() const { return m_bReplaced; }
  void SetReplaced() { m_bReplaced = true; }
  // Pointer variables of the symbol memory, null when none (lnk_pointer_records.h).
  CLnkPointerRecords* PointerRecords() const { return m_pPointers; }
  // The base table and merged blocks this view was built from, null for a plain
  // download (lnk_merged_blocks.h). Taken by the table.
  CLnkMergedBlocks* MergedBlocks() const { return m_pMerged; }
  void SetMergedBlocks(CLnkMergedBlocks* merged);
  // Header fields kept for a merged view.
  uint32_t NameVersion() const { return m_nNameVersion; }
  const uint8_t* Identifier() const { return m_identifier; }
  // A merged view: data types of equal names reduced to the first (a differing one
  // logged), then the symbols' types looked up again.
  void CollapseMergedTypes(CLnkLogSink* log);

  // Symbol index in name order, i < SymbolCount().
  LnkSymbolIndexEntry* SymbolAt(uint32_t i) const { return i < m_nSymbols ? &m_pSymbols[i] : nullptr; }
  const LnkTypeIndexEntry* TypeAt(uint32_t i) const { return i < m_nTypes ? &m_pTypes[i] : nullptr; }

  // ---- handles ----
  // Slot of a static handle (its index bits; prefix and dynamic bit are the caller's
  // checks); null past the handle table or for an empty slot.
  LnkSymbolIndexEntry* GetSymbolSlotByHandle(uint32_t handle) const {
    const uint32_t index = handle & kLnkHandleIndexMask;
    return index < m_nHandleTable ? m_ppHandleTable[index] : nullptr;
  }
  uint32_t HandleTableSize() const { return m_nHandleTable; }
  // Top byte of the handles given out for this table.
  uint8_t Prefix() const { return m_nPrefix; }
  // Gives every symbol its static handle: names also in `previous` keep their handle
  // index there, the others continue `*counter`. False when memory runs out.
  bool AssignHandles(uint8_t prefix, const CLnkSymbolData* previous, uint32_t* counter);

  // ---- lookups ----
  LnkSymbolIndexEntry* FindSymbol(const char* name, size_t length) const;
  const LnkSymbolEntry* FindSymbolByName(const char* name, size_t length, bool partial) const;
  const LnkTypeIndexEntry* LookupDataTypeByName(const char* name, size_t length, bool aliases) const;
  const LnkDataTypeEntry* FindDataType(const char* name, size_t length) const;
  const LnkDataTypeEntry* FindDataType(const char* name) const { return FindDataType(name, std::strlen(name)); }
  const LnkDataTypeEntry* FindDataTypeByPrefix(const char* text, size_t length) const {
    return FindDataType(text, length);
  }
  const LnkDataTypeEntry* FindDataTypeThroughAliases(const char* name, size_t length) const;
  // The method record of that name of a type of this table (its sorted method table
  // when it has one), null when none.
  const uint8_t* FindMethod(const LnkDataTypeEntry* type, const char* name, size_t length) const;
  // The sub-item of that name of a type of this table (its sorted sub-item table when
  // it has one), null when none.
  const LnkDataTypeEntry* FindSubItem(const LnkDataTypeEntry* type, const char* name, size_t length) const;
  // The type of the item at [offset, offset + value) (or, with the item-offset flag,
  // whose item-offset word is value) inside the first symbol of that group (0: any).
  const LnkDataTypeEntry* FindDataTypeByAddress(uint32_t group, uint32_t offset, uint32_t value,
                                                bool itemOffset) const;
  const LnkDataTypeEntry* FindSubItemTypeByOffset(const LnkDataTypeEntry* type, uint32_t offset, uint32_t value,
                                                  bool itemOffset, int depth = 0) const;
  // Kept because the runtime's interface names it; nothing in the module calls it.
  uint32_t GetTypeSizeByName(const char* name) const;
  // Leaf values of a type (structures summed over their counted members, arrays
  // multiplied); saturates at UINT32_MAX.
  uint64_t CountTypeItems(const LnkDataTypeEntry* type, int depth = 0) const;
  // Element size times every non-zero element count of a named array type; 0 when the
  // name or its element type is unknown. Dimensions of 0 elements raise *openDims.
  // Kept because the runtime's interface names it; nothing in the module calls it.
  uint64_t GetArrayTypeSize(const char* name, uint32_t* openDims) const;

  CLnkSymbolData() = default;
  ~CLnkSymbolData();

 private:
  bool Build(const uint8_t* header, const uint8_t* symbols, const uint8_t* types, CLnkLogSink* log);

  std::atomic<int32_t> m_refs{1};
  uint8_t* m_pTables = nullptr;  // copy of both tables
  const uint8_t* m_pSymbolTable = nullptr;
  const uint8_t* m_pTypeTable = nullptr;
  uint32_t m_nSymbols = 0;
  uint32_t m_nSymbolBytes = 0;
  uint32_t m_nTypes = 0;
  uint32_t m_nTypeBytes = 0;
  LnkSymbolIndexEntry* m_pSymbols = nullptr;
  LnkTypeIndexEntry* m_pTypes = nullptr;
  const LnkDataTypeEntry** m_ppSubItemTables = nullptr;  // the sorted sub-item tables, one block
  const uint8_t** m_ppMethodTables = nullptr;            // the sorted method tables, one block
  LnkSymbolIndexEntry** m_ppHandleTable = nullptr;
  uint32_t m_nHandleTable = 0;
  uint32_t m_nDynSymbolPools = 0;
  CLnkDynSymbolPools m_pools;
  void (*m_giveBack)(void*, uint8_t*) = nullptr;
  void* m_giveBackContext = nullptr;
  uint32_t m_nFlags = 0;
  uint32_t m_nWordA = 0;
  uint32_t m_nNameVersion = 0;
  uint8_t m_identifier[16] = {};
  uint8_t m_nPrefix = 0;
  bool m_bOnlineChange = false;
  bool m_bLoaded = false;
  CLnkPersistentImage* m_pImage = nullptr;
  CLnkInterfaceList* m_pInterfaces = nullptr;
  CLnkPointerRecords* m_pPointers = nullptr;
  CLnkPointerRecords* m_pMoves = nullptr;
  CLnkMergedBlocks* m_pMerged = nullptr;
  bool m_bPrepared = false;
  bool m_bReplaced = false;
  uint32_t m_nPreparedSwitches = 0;
  uint64_t m_nPreparedChanges = 0;
};
