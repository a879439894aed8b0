// Saved symbol values (the values of every symbol back to back in index order) written
// back into symbol memory, item by item by the symbols' data types.
#include <algorithm>
#include <cstring>

#include "watchserver/lnk_symbol_values.h"
#include "watchserver/lnk_watch_server.h"

namespace {
// Writes saved symbol values back into symbol memory. LoadSymbolsData first adds up the saved
// bytes of every symbol not marked as not saved and refuses a buffer that is too short. It then
// walks the symbols again in index order, resolves each symbol's memory area and copies its value
// while the symbol data is locked. Bit symbols go through CopyBits. Other symbols go through
// ItemCopy, which follows the symbol's data type so that owned items, uncounted items and types
// the alias lookup cannot find keep the value already in memory.
constexpr uint32_t kItemOwned = 0x20000;      // item owned by another item
constexpr uint32_t kItemNotCounted = 0x80000;  // item without a value of its own ...
constexpr uint32_t kItemPointerValue = 0x800000;  // ... unless it holds a pointer value
constexpr int kMaxDepth = 16;

// True when an item keeps its value in memory: it is owned by another item, or it is not counted
// and has no pointer-value bit. For example, flags 0x80000 give true and 0x880000 give false.
bool LeftUnchanged(uint32_t flags) {
  return (flags & kItemOwned) != 0 || ((flags & kItemNotCounted) != 0 && (flags & kItemPointerValue) == 0);
}

class ItemCopy {
 public:
  explicit ItemCopy(const CLnkSymbolData* table) : m_table(table) {}

  // Copies `length` bytes of a value of type t; nothing outside [0, length) is touched.
  void Copy(const LnkDataTypeEntry* t, uint8_t* to, const uint8_t* from, uint64_t length, int depth) {
    if (length == 0) return;
    // Without a type, or beyond kMaxDepth, the bytes are copied whole, so an alias chain or a type
    // that refers to itself stops after 16 levels.
    if (t == nullptr || depth > kMaxDepth) {
      std::memcpy(to, from, length);
      return;
    }
    if (t->SubItemCount() != 0) {
      Struct(t, to, from, length, depth);
    } else if (t->DimensionCount() != 0) {
      Array(t, to, from, length, depth);
    } else if (t->TypeNameLength() == 0 || (t->Flags() & LnkTypeFlag::EnumValues) != 0) {
      std::memcpy(to, from, length);  // a plain value or an enumeration
    } else {
      // A named type with no members and no dimensions is resolved through aliases. If the target
      // is the type itself or a plain unnamed value, the bytes are copied directly.
      const LnkDataTypeEntry* next = m_table->FindDataTypeThroughAliases(t->TypeName(), t->TypeNameLength());
      if (next == nullptr) return;  // an unknown type: the item keeps its value
      if (next == t || (next->SubItemCount() == 0 && next->DimensionCount() == 0 && next->TypeNameLength() == 0)) {
        std::memcpy(to, from, length);
      } else {
        Copy(next, to, from, length, depth + 1);
      }
    }
  }

 private:
  static void Bytes(uint8_t* to, const uint8_t* from, uint64_t begin, uint64_t end) {
    if (end > begin) std::memcpy(to + begin, from + begin, end - begin);
  }

  void Struct(const LnkDataTypeEntry* t, uint8_t* to, const uint8_t* from, uint64_t length, int depth) {
    // Members are handled in table order. The gap before each member is copied from the source
    // starting at done, and kept members only move done forward. Bytes from done up to min(type
    // size, length) are copied at the end.
    uint64_t done = 0;  // bytes before this position are copied or kept
    for (uint32_t k = 0; k < t->SubItemCount(); ++k) {
      const LnkDataTypeEntry* item = t->SubItem(k);
      const uint64_t offset = item->ItemOffset();
      const uint64_t size = item->Size();
      if ((item->Flags() & LnkTypeFlag::BitType) != 0) {  // offset and size count bits
        // Example: a bit member at offset 10 with size 3 copies byte 0, then bits 10..12, and
        // moves done to 2.
        if (offset + size > length * 8) continue;
        if (LeftUnchanged(item->Flags())) {
          done = std::max(done, (offset + size + 7) / 8);
          continue;
        }
        Bytes(to, from, done, offset / 8);
        CopyBits(size, to, from, offset, offset);
        done = std::max(done, (offset + size + 7) / 8);
        continue;
      }
      if (offset + size > length) continue;  // an item outside the value is left alone
      if (LeftUnchanged(item->Flags())) {
        done = std::max(done, offset + size);
        continue;
      }
      Bytes(to, from, done, offset);
      const LnkDataTypeEntry* itemType = m_table->FindDataType(item->TypeName(), item->TypeNameLength());
      if (itemType == nullptr) {
        Bytes(to, from, offset, offset + size);
      } else if (!LeftUnchanged(itemType->Flags() & (kItemNotCounted | kItemPointerValue))) {
        Copy(itemType, to + offset, from + offset, size, depth + 1);
      }
      done = std::max(done, offset + size);
    }
    Bytes(to, from, done, std::min<uint64_t>(t->Size(), length));
  }

  void Array(const LnkDataTypeEntry* t, uint8_t* to, const uint8_t* from, uint64_t length, int depth) {
    const LnkDataTypeEntry* element = m_table->FindDataType(t->TypeName(), t->TypeNameLength());
    if (element == nullptr || LeftUnchanged(element->Flags() & (kItemNotCounted | kItemPointerValue))) return;
    const uint64_t count = t->ElementCountProduct();
    if (count == 0) return;
    // A Size of 10 with 3 elements gives elements of 3 bytes, so byte 9 is left untouched.
    const uint64_t size = std::min<uint64_t>(t->Size(), length) / count;
    if (size == 0) return;
    for (uint64_t i = 0; i < count; ++i) Copy(element, to + i * size, from + i * size, size, depth + 1);
  }

  const CLnkSymbolData* m_table;
};
}  // namespace

MxResult CLnkWatchServerR0::LoadSymbolsData(uint32_t* remaining, const uint8_t** position, uint32_t flag,
                                            CLnkSymbolData* given) {
  (void)flag;
  if (remaining == nullptr || position == nullptr || *position == nullptr) return MX_E_POINTER;
  CLnkSymbolData* table = given != nullptr ? given : AcquireSymbolData();
  // With no table there is nothing to load, and the position does not advance.
  if (table == nullptr) return MX_OK;
  // The whole buffer is checked first: a buffer that ends early writes nothing.
  uint64_t total = 0;
  for (uint32_t i = 0; i < table->SymbolCount(); ++i) {
    const LnkSymbolEntry* s = table->SymbolAt(i)->symbol;
    if ((s->ExtendedFlags() & kLnkExtNotSaved) == 0) total += LnkSavedValueBytes(s);
  }
  if (total > *remaining) {
    // Only a table this call acquired is released; a given table stays with the caller.
    if (given == nullptr) table->Release();
    return MX_E_SIZE;
  }
  ItemCopy copy(table);
  const uint8_t* from = *position;
  for (uint32_t i = 0; i < table->SymbolCount(); ++i) {
    const LnkSymbolEntry* s = table->SymbolAt(i)->symbol;
    if ((s->ExtendedFlags() & kLnkExtNotSaved) != 0) continue;
    const uint64_t bytes = LnkSavedValueBytes(s);
    const bool bits = (s->Flags() & LnkSymFlag::Bit) != 0;
    uint32_t areaFlags = 0;
    // Example: IndexOffset 13 and Size 5 give a span of (5+5+7)/8 = 2 bytes, so the saved bits
    // land at bits 5..9 of the resolved area.
    const uint64_t offset = bits ? LnkBitByteOffset(s->IndexGroup(), s->IndexOffset()) : s->IndexOffset();
    const uint64_t span = bits ? (s->IndexOffset() % 8 + uint64_t(s->Size()) + 7) / 8 : bytes;
    uint8_t* memory = span != 0 && span <= UINT32_MAX
                          ? ResolveAreaPointer(s->IndexGroup(), uint32_t(offset), uint32_t(span), &areaFlags)
                          : nullptr;
    if (memory != nullptr) {
      LockSymbolData();
      if (bits) {
        // Saved bits start at bit 0 of the saved value.
        CopyBits(s->Size(), memory, from, s->IndexOffset() % 8, 0);
      } else {
        copy.Copy(table->FindDataType(s->TypeName(), s->TypeNameLength()), memory, from, bytes, 0);
      }
      UnlockSymbolData();
    }
    // The buffer moves forward even when the area cannot be resolved, which keeps later symbols
    // aligned with their saved bytes.
    from += bytes;
  }
  *remaining -= uint32_t(total);
  *position += total;
  if (given == nullptr) table->Release();
  return MX_OK;
}
