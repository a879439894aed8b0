// Item-by-item restore of a persistent value after a change of its data type.
#include "watchserver/lnk_item_restore.h"

#include <cstring>

#include "module/base/mx_format.h"
#include "os/le_bytes.h"
#include "watchserver/lnk_symbol_values.h"
#include "watchserver/lnk_watch_server.h"

namespace {
// Types that hold themselves through their GUIDs must not recurse without end.
constexpr int kMaxDepth = 16;
// Items passed over by the restore: not counted, owned by another item, not counted
// as items of their own.
constexpr uint32_t kSkipItem = 0x40 | 0x20000 | 0x80000;
// Most bits of a bit member taken apart on its own.
constexpr uint32_t kMaxBitBytes = 64;
const uint8_t kNoGuid[16] = {};

bool SameGuid(const uint8_t* a, const uint8_t* b) { return std::memcmp(a, b, 16) == 0; }

// The current item of a path: its handle, its data type and whether it is bit-typed.
struct CurrentItem {
  uint32_t handle = 0;
  bool dynamic = false;
  const LnkDataTypeEntry* type = nullptr;
  bool bits = false;
};

// Walks a saved value by its saved type and restores it item by item. Each level extends the path
// text in m_path, resolves the extended path on the installed table, and either writes the saved
// bytes into that item or takes the item apart further. Each call returns how many items it wrote.
class ItemRestore {
 public:
  ItemRestore(CLnkWatchServerR0* server, CLnkSymbolData* installed, const CLnkSymbolData* saved, char* path,
              uint32_t room)
      : m_server(server), m_data(installed), m_saved(saved), m_path(path), m_room(room) {}

  // Depth grows only when a type is looked up by GUID, not per array or structure level. A GUID
  // missing from the saved table yields 0.
  uint64_t ByGuid(uint32_t length, const uint8_t* guid, const uint8_t* value, uint64_t avail, int depth) {
    if (depth > kMaxDepth) return 0;
    const LnkDataTypeEntry* t = SavedByGuid(guid);
    if (t == nullptr) return 0;
    return Saved(t, length, value, avail, depth + 1);
  }

 private:
  // Dimensions are checked first, so a type with both dimensions and sub-items is handled as an
  // array.
  uint64_t Saved(const LnkDataTypeEntry* t, uint32_t length, const uint8_t* value, uint64_t avail, int depth) {
    if (t->DimensionCount() != 0) return Array(t, length, value, avail, depth);
    if (t->SubItemCount() != 0) return Struct(t, length, value, avail, depth);
    return Plain(t, length, value, avail, depth);
  }

  // The first type of the saved table, in table order, with this type GUID.
  const LnkDataTypeEntry* SavedByGuid(const uint8_t* guid) const {
    // A linear walk over variable-length entries, each stepped by its own EntryLength.
    const uint8_t* p = m_saved->TypeTable();
    for (uint32_t i = 0; i < m_saved->TypeCount(); ++i) {
      const auto* t = reinterpret_cast<const LnkDataTypeEntry*>(p);
      if (t->TypeGuid() != nullptr && SameGuid(t->TypeGuid(), guid)) return t;
      p += t->EntryLength();
    }
    return nullptr;
  }

  // Appends text at `length`; false when the path would not fit its room.
  bool Append(uint32_t length, const char* text, size_t n, uint32_t* out) {
    // The extra byte is for the terminating NUL. For example, with room 10 and length 7, two more
    // bytes fit (7 + 2 + 1 = 10) and the NUL lands at index 9.
    if (uint64_t(length) + n + 1 > m_room) return false;
    std::memcpy(m_path + length, text, n);
    m_path[length + n] = 0;
    *out = uint32_t(length + n);
    return true;
  }
  // Cutting puts the terminator back, so the caller's shorter path is what the next Append
  // extends.
  void Cut(uint32_t length) { m_path[length] = 0; }

  // The installed item of the path; false (nothing held) when it has no handle.
  bool Resolve(uint32_t length, CurrentItem* item) {
    // A handle of 0 counts as not found. Once true is returned a handle is held and must go
    // through Release, even when item->type stays null.
    if (m_server->GetHandleByName(m_data, m_path, length, &item->handle) != LnkErr::None || item->handle == 0) return false;
    item->dynamic = (item->handle & kLnkHandleDynamic) != 0;
    if (item->dynamic) {
      // Dynamic entries live in the pools, so their fields are read only under the pools' lock.
      m_data->Pools().Lock();
      LnkDynSymbolArrayEntry* e = nullptr;
      if (m_server->ResolveDynHandle(m_data, item->handle, &e) == LnkErr::None && e != nullptr) {
        item->type = e->pDType;
        item->bits = (e->flags & LnkDynFlag::Bit) != 0;
      }
      m_data->Pools().Unlock();
    } else {
      LnkSymbolIndexEntry* s = nullptr;
      if (m_server->ResolveHandle(m_data, item->handle, &s) == LnkErr::None && s != nullptr) {
        // Null when the installed table has no type of that name; callers then write nothing for
        // the item.
        item->type = m_data->FindDataType(s->symbol->TypeName(), s->symbol->TypeNameLength());
        item->bits = (s->symbol->Flags() & LnkSymFlag::Bit) != 0;
      }
    }
    return true;
  }
  void Release(const CurrentItem& item) {
    MxIgnore(m_server->ReleaseHandle(item.handle), "a handle already gone leaves nothing to undo");
  }

  bool Write(const CurrentItem& item, const uint8_t* value, uint32_t size) {
    // True only when the write through the typed by-handle group succeeds.
    return MxSucceeded(m_server->WriteSymbolValue(LnkGroup::ValueByHandleTyped, item.handle, size, value));
  }

  // Arrays: every element by its index text, the first dimension outermost.
  uint64_t Array(const LnkDataTypeEntry* t, uint32_t length, const uint8_t* value, uint64_t avail, int depth) {
    // The element type is looked up by the array's type name in the saved table.
    const LnkDataTypeEntry* element = m_saved->FindDataType(t->TypeName(), t->TypeNameLength());
    if (element == nullptr) return 0;
    return Dimension(t, element, 0, length, value, avail, t->Size(), depth);
  }

  uint64_t Dimension(const LnkDataTypeEntry* t, const LnkDataTypeEntry* element, uint32_t d, uint32_t length,
                     const uint8_t* value, uint64_t avail, uint64_t levelSize, int depth) {
    const uint32_t dims = t->DimensionCount();
    const LnkArrayBound bound = t->Dimension(d);
    if (bound.elementCount == 0) return 0;
    // The step is one index's share of the current level's bytes. For a 24-byte array of
    // dimensions [2,3], level 0 steps 12 bytes and level 1 steps 12 / 3 = 4.
    const uint64_t step = levelSize / bound.elementCount;
    if (step == 0) return 0;
    uint64_t count = 0;
    for (uint32_t i = 0; i < bound.elementCount; ++i) {
      const uint64_t at = uint64_t(i) * step;
      if (at >= avail) break;  // the rest lies behind the saved value
      char text[32];
      const long index = long(bound.lowerBound) + long(i);
      // For two dimensions with lower bound 0, index texts "[0," then "1]" build "a[0,1]". A
      // middle dimension of three writes "1,".
      const char* form = dims == 1 ? "[%ld]" : d == 0 ? "[%ld," : d + 1 == dims ? "%ld]" : "%ld,";
      const int n = MxSnprintf(text, sizeof text, form, index);
      uint32_t next = 0;
      // A failed format, or a path that no longer fits, ends this dimension: later elements are
      // not restored.
      if (n <= 0 || !Append(length, text, size_t(n), &next)) break;
      if (d + 1 == dims) {
        count += Leaf(element, next, value + at, avail - at, depth);
      } else {
        // The step becomes the next dimension's level size, so inner steps divide only this
        // element's bytes.
        count += Dimension(t, element, d + 1, next, value + at, avail - at, step, depth);
      }
      // The path is cut back after every element so the next index replaces this one.
      Cut(length);
    }
    return count;
  }

  // An element at the last dimension: only a dynamic item with a type counts.
  uint64_t Leaf(const LnkDataTypeEntry* element, uint32_t length, const uint8_t* value, uint64_t avail, int depth) {
    CurrentItem item;
    if (!Resolve(length, &item)) return 0;
    uint64_t count = 0;
    // Only an element that resolves to a dynamic handle with a known type is written; any other
    // resolved item is still released.
    if (item.dynamic && item.type != nullptr) {
      const uint8_t* savedGuid = element->TypeGuid();
      const uint8_t* currentGuid = item.type->TypeGuid();
      // When the element's type GUID changed, the saved bytes are taken apart by the saved element
      // type. Otherwise the element's bytes at its item offset are written whole.
      if (savedGuid != nullptr && currentGuid != nullptr && !SameGuid(savedGuid, currentGuid)) {
        count = ByGuid(length, savedGuid, value, avail, depth);
      } else if (uint64_t(element->ItemOffset()) + element->Size() <= avail &&
                 Write(item, value + element->ItemOffset(), element->Size())) {
        count = m_saved->CountTypeItems(element);
      }
    }
    Release(item);
    return count;
  }

  // Structures: every member by "." and its name.
  uint64_t Struct(const LnkDataTypeEntry* t, uint32_t length, const uint8_t* value, uint64_t avail, int depth) {
    uint32_t dot = 0;
    // The dot is appended once; each member name goes after it and is cut back to it. The final
    // Cut(length) also removes the dot.
    if (!Append(length, ".", 1, &dot)) return 0;
    uint64_t count = 0;
    for (uint32_t k = 0; k < t->SubItemCount(); ++k) {
      const LnkDataTypeEntry* sub = t->SubItem(k);
      if ((sub->Flags() & kSkipItem) != 0) continue;
      uint32_t next = 0;
      // A member name that does not fit is passed over, but the remaining members are still tried.
      if (!Append(dot, sub->Name(), sub->NameLength(), &next)) continue;
      count += Member(sub, next, value, avail, depth);
      Cut(dot);
    }
    Cut(length);
    return count;
  }

  uint64_t Member(const LnkDataTypeEntry* sub, uint32_t length, const uint8_t* value, uint64_t avail, int depth) {
    CurrentItem item;
    if (!Resolve(length, &item)) return 0;
    uint64_t count = 0;
    const bool subBits = (sub->Flags() & LnkTypeFlag::BitType) != 0;
    if (item.type != nullptr) {
      const uint8_t* currentGuid = item.type->TypeGuid();
      const uint8_t* savedGuid = sub->TypeGuid() != nullptr ? sub->TypeGuid() : kNoGuid;
      // For a static item the GUIDs are always compared, with a member lacking a saved GUID
      // compared as kNoGuid. A dynamic item is compared only when the saved member carries a GUID.
      // A bit-typed current type is never taken apart.
      const bool check = currentGuid != nullptr && (!item.dynamic || sub->TypeGuid() != nullptr);
      if (check && !SameGuid(savedGuid, currentGuid) && (item.type->Flags() & LnkTypeFlag::BitType) == 0) {
        // The member's own type changed too: taken apart by its saved type.
        const uint64_t at = sub->ItemOffset();
        // A changed bit member, or one whose offset lies past the saved bytes, restores nothing.
        if (!subBits && at < avail) count = ByGuid(length, savedGuid, value + at, avail - at, depth);
      } else if (WriteMember(item, sub, value, avail)) {
        // The count comes from the installed table for the item's current type.
        count = m_data->CountTypeItems(item.type);
      }
    }
    Release(item);
    return count;
  }

  // A member's saved bytes (a bit member's bits, moved to bit 0) into its item.
  bool WriteMember(const CurrentItem& item, const LnkDataTypeEntry* sub, const uint8_t* value, uint64_t avail) {
    const uint64_t offset = sub->ItemOffset();
    const uint64_t size = sub->Size();
    if ((sub->Flags() & LnkTypeFlag::BitType) != 0) {
      const uint64_t bytes = (size + 7) / 8;
      // Bits are written only into an item flagged as bits, and only when the member's last bit
      // lies inside the saved value. For example, 3 bits at bit offset 10 need avail of at least 2
      // bytes and are written as 1 byte.
      if (size == 0 || bytes > kMaxBitBytes || offset + size > avail * 8 || !item.bits) return false;
      uint8_t bits[kMaxBitBytes] = {};
      CopyBits(size, bits, value, 0, offset);
      return Write(item, bits, uint32_t(bytes));
    }
    // A byte member must lie wholly inside the saved value.
    if (offset + size > avail) return false;
    return Write(item, value + offset, uint32_t(size));
  }

  // A type without dimensions and sub-items: plain, alias or enumeration.
  uint64_t Plain(const LnkDataTypeEntry* t, uint32_t length, const uint8_t* value, uint64_t avail, int depth) {
    CurrentItem item;
    if (!Resolve(length, &item)) return 0;
    uint64_t count = 0;
    const LnkDataTypeEntry* current = item.type;
    // A plain item is restored only when the current type has the saved type's name. An
    // enumeration on one side only restores nothing.
    if (current != nullptr && current->NameLength() == t->NameLength() &&
        std::memcmp(current->Name(), t->Name(), t->NameLength()) == 0) {
      const bool savedEnum = (t->Flags() & LnkTypeFlag::EnumValues) != 0;
      const bool currentEnum = (current->Flags() & LnkTypeFlag::EnumValues) != 0;
      if (savedEnum && currentEnum) {
        count = Enumerator(item, t, current, value, avail) ? 1 : 0;
      } else if (!savedEnum && !currentEnum) {
        const LnkDataTypeEntry* savedBase = BaseOf(m_saved, t);
        const LnkDataTypeEntry* currentBase = BaseOf(m_data, current);
        if (savedBase != nullptr && currentBase != nullptr) {
          const uint8_t* sg = savedBase->TypeGuid();
          const uint8_t* cg = currentBase->TypeGuid();
          // When the alias chains end in types with different GUIDs, the value is taken apart by
          // the saved base type. Otherwise the installed base type's size in bytes is written from
          // the value's start.
          if (sg != nullptr && cg != nullptr && !SameGuid(sg, cg)) {
            count = ByGuid(length, sg, value, avail, depth);
          } else if (currentBase->Size() <= avail && Write(item, value, currentBase->Size())) {
            count = m_data->CountTypeItems(currentBase);
          }
        }
      }
    }
    Release(item);
    return count;
  }

  // The type a plain type stands for: itself without a type name, else the end of its
  // alias chain.
  static const LnkDataTypeEntry* BaseOf(const CLnkSymbolData* table, const LnkDataTypeEntry* t) {
    // A type without a type name is its own base; otherwise the alias chain is followed in the
    // given table.
    if (t->TypeNameLength() == 0) return t;
    return table->FindDataTypeThroughAliases(t->TypeName(), t->TypeNameLength());
  }

  static bool ReadEnumValue(const uint8_t* p, uint32_t size, uint64_t* out) {
    // Sizes other than 1, 2, 4 and 8 read as 0, and the function still returns true.
    if (size != 1 && size != 2 && size != 4 && size != 8) {
      *out = 0;
      return true;
    }
    *out = le::Unsigned(p, size);
    return true;
  }

  // An enumeration value goes over by the name of its enumerator.
  bool Enumerator(const CurrentItem& item, const LnkDataTypeEntry* saved, const LnkDataTypeEntry* current,
                  const uint8_t* value, uint64_t avail) {
    if (saved->Size() > avail) return false;
    uint64_t savedValue = 0;
    ReadEnumValue(value, saved->Size(), &savedValue);
    const char* savedName = nullptr;
    // The first saved enumerator whose value equals the saved value gives the name to look for.
    for (uint32_t n = 0; n < saved->EnumCount() && savedName == nullptr; ++n) {
      const char* name;
      const uint8_t* bytes;
      uint64_t v = 0;
      if (saved->EnumValue(n, &name, &bytes) && ReadEnumValue(bytes, saved->Size(), &v) && v == savedValue)
        savedName = name;
    }
    if (savedName == nullptr) return false;
    // The current type must hold an enumerator with both the same value and the same name. For
    // example, saved Red = 1 is written only if the current Red is also 1; a current Red = 2
    // leaves the item untouched.
    for (uint32_t n = 0; n < current->EnumCount(); ++n) {
      const char* name;
      const uint8_t* bytes;
      uint64_t v = 0;
      if (!current->EnumValue(n, &name, &bytes) || !ReadEnumValue(bytes, current->Size(), &v) || v != savedValue)
        continue;
      if (std::strcmp(name, savedName) != 0) continue;
      return Write(item, bytes, current->Size());
    }
    return false;
  }

  CLnkWatchServerR0* m_server;
  CLnkSymbolData* m_data;
  const CLnkSymbolData* m_saved;
  char* m_path;
  uint32_t m_room;
};
}  // namespace

uint64_t LnkRestoreItemsByGuid(CLnkWatchServerR0* server, CLnkSymbolData* installed, const CLnkSymbolData* saved,
                               char* path, uint32_t pathLength, uint32_t pathRoom, const uint8_t* guid,
                               const uint8_t* value, uint32_t valueLength) {
  // pathLength must be below pathRoom so that the NUL at pathLength fits.
  if (server == nullptr || installed == nullptr || saved == nullptr || path == nullptr || guid == nullptr ||
      pathLength >= pathRoom)
    return 0;
  ItemRestore restore(server, installed, saved, path, pathRoom);
  const uint64_t count = restore.ByGuid(pathLength, guid, value, valueLength, 0);
  // The path text given by the caller is terminated again at its original length.
  path[pathLength] = 0;
  return count;
}
