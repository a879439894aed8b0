// Values of static symbols: read and write by handle, bit values, typed writes.
#include "watchserver/lnk_symbol_values.h"

#include <cstring>

#include "module/base/bit_copy.h"
#include "os/le_bytes.h"
#include "watchserver/lnk_watch_server.h"

namespace {
// Nesting deeper than this stops copying and returns success, leaving the rest of the destination
// as it was.
constexpr int kMaxCopyDepth = 16;
// Symbol flags 0x8 (type GUID) and 0x40 together: a runtime object reached by its id.
constexpr uint32_t kRuntimeObjectSymbol = 0x48;

// Copies a value along its type: struct members one by one, aliases followed to their base, and
// arrays element by element. It returns 0, or MX_E_NOT_FOUND's word when a type is missing.
int32_t CopyByType(const CLnkSymbolData* data, const LnkDataTypeEntry* type, uint8_t* destination,
                   const uint8_t* source, uint32_t length, int depth) {
  if (type == nullptr) return static_cast<int32_t>(MX_E_NOT_FOUND.Word());
  if (depth > kMaxCopyDepth) return 0;  // a type that contains itself: leave the rest
  if (type->SubItemCount() != 0) {
    for (uint32_t k = 0; k < type->SubItemCount(); ++k) {
      const LnkDataTypeEntry* item = type->SubItem(k);
      // A member flagged SkipInCopy keeps the destination's bytes.
      if ((item->Flags() & LnkTypeFlag::SkipInCopy) != 0) continue;
      const uint64_t offset = item->ItemOffset();
      const uint64_t size = item->Size();
      if ((item->Flags() & LnkTypeFlag::BitType) != 0) {  // offset and size count bits
        // Bit members count offset and size in bits against length * 8. Example: with length 2 (16
        // bits), a member at bit 12 with size 8 ends at 20 and is skipped.
        if (offset + size > uint64_t(length) * 8) continue;
        CopyBits(size, destination, source, offset, offset);
        continue;
      }
      if (offset + size > length) continue;  // a member outside the value is left alone
      const LnkDataTypeEntry* itemType = data->FindDataType(item->TypeName(), item->TypeNameLength());
      // A member whose type is known and counts its items is copied by that type; any other member
      // is copied as plain bytes.
      if (itemType != nullptr && (itemType->Flags() & LnkTypeFlag::ItemsNotCounted) == 0) {
        CopyByType(data, itemType, destination + offset, source + offset, static_cast<uint32_t>(size), depth + 1);
      } else if (size != 0) {
        std::memcpy(destination + offset, source + offset, size);
      }
    }
    return 0;
  }
  if (type->DimensionCount() == 0) {
    // A type with no dimensions and no base type name is copied as raw bytes.
    if (type->TypeNameLength() == 0) {
      if (length != 0) std::memcpy(destination, source, length);
      return 0;
    }
    const LnkDataTypeEntry* next = data->FindDataTypeThroughAliases(type->TypeName(), type->TypeNameLength());
    if (next == nullptr) return static_cast<int32_t>(MX_E_NOT_FOUND.Word());
    // An alias that resolves to itself is copied raw instead of recursing without end.
    if (next == type) {
      if (length != 0) std::memcpy(destination, source, length);
      return 0;
    }
    return CopyByType(data, next, destination, source, length, depth + 1);
  }
  const LnkDataTypeEntry* element = data->FindDataType(type->TypeName(), type->TypeNameLength());
  // A missing element type, or one flagged ItemsNotCounted, copies nothing and still returns 0.
  if (element == nullptr || (element->Flags() & LnkTypeFlag::ItemsNotCounted) != 0) return 0;
  const uint64_t count = type->ElementCountProduct();
  if (count == 0) return 0;
  // Example: length 40 and 10 elements give 4 bytes each. A length of 5 gives 0, and nothing is
  // copied.
  const uint64_t elementSize = length / count;
  if (elementSize == 0) return 0;
  for (uint64_t i = 0; i < count; ++i)
    CopyByType(data, element, destination + i * elementSize, source + i * elementSize,
               static_cast<uint32_t>(elementSize), depth + 1);
  return 0;
}

// One access of 1, 2 or 4 bytes, so that a task writing the value at the same time
// never leaves a torn value; unaligned places fall back to a byte copy.
bool CopySingleAccess(uint8_t* destination, const uint8_t* source, uint32_t length) {
  // OR-ing both addresses sets a low bit when either one is misaligned, so one test checks both.
  const uintptr_t both = reinterpret_cast<uintptr_t>(destination) | reinterpret_cast<uintptr_t>(source);
  switch (length) {
    case 1:
      __atomic_store_n(destination, __atomic_load_n(source, __ATOMIC_RELAXED), __ATOMIC_RELAXED);
      return true;
    case 2:
      if ((both & 1) != 0) return false;
      __atomic_store_n(reinterpret_cast<uint16_t*>(destination),
                       __atomic_load_n(reinterpret_cast<const uint16_t*>(source), __ATOMIC_RELAXED),
                       __ATOMIC_RELAXED);
      return true;
    case 4:
      if ((both & 3) != 0) return false;
      __atomic_store_n(reinterpret_cast<uint32_t*>(destination),
                       __atomic_load_n(reinterpret_cast<const uint32_t*>(source), __ATOMIC_RELAXED),
                       __ATOMIC_RELAXED);
      return true;
    default:
      // Any other length returns false, and callers then copy with memcpy under the symbol data
      // lock.
      return false;
  }
}
}  // namespace

// Copies n bits from bit s of source to bit d of destination, bit 0 being the lowest bit of byte
// 0.
void CopyBits(uint64_t n, uint8_t* destination, const uint8_t* source, uint64_t d, uint64_t s) {
  if (n == 0) return;
  // Whole bytes in step go as one move; the bit copy keeps the edge bits.
  if (d % 8 == 0 && s % 8 == 0 && n % 8 == 0) {
    // memmove allows source and destination to overlap.
    std::memmove(destination + d / 8, source + s / 8, n / 8);
    return;
  }
  for (uint64_t i = 0; i < n; ++i) {
    const uint64_t from = s + i, to = d + i;
    const uint8_t bit = static_cast<uint8_t>((source[from / 8] >> (from % 8)) & 1);
    uint8_t& b = destination[to / 8];
    // Only the target bit changes. Example: s = 3, d = 0, n = 2 copy source bits 3 and 4 into
    // destination bits 0 and 1 and keep the other six bits.
    b = static_cast<uint8_t>((b & ~(1u << (to % 8))) | (bit << (to % 8)));
  }
}

int32_t CopyValueByType(const CLnkSymbolData* data, const LnkDataTypeEntry* type, uint8_t* destination,
                           const uint8_t* source, uint32_t length) {
  return CopyByType(data, type, destination, source, length, 0);
}

// ---- handles ---------------------------------------------------------------------------------

LnkError CLnkWatchServerR0::ResolveHandle(CLnkSymbolData* data, uint32_t handle,
                                          LnkSymbolIndexEntry** entry) const {
  *entry = nullptr;
  // A null table gives SymbolNotFound, so callers may pass whatever AcquireSymbolData returned.
  if (data == nullptr || !data->Loaded()) return LnkErr::SymbolNotFound;
  if ((handle >> 24) != data->Prefix()) return LnkErr::WrongHandlePrefix;
  // Dynamic handles are resolved by ResolveDynHandle; here they are refused.
  if ((handle & kLnkHandleDynamic) != 0) return LnkErr::SymbolNotFound;  // no dynamic entry in use
  const uint32_t index = handle & kLnkHandleIndexMask;
  // The index is checked against the table before the slot is fetched.
  if (index >= data->HandleTableSize()) return LnkErr::OffsetNotServed;
  *entry = data->GetSymbolSlotByHandle(handle);
  return *entry != nullptr ? LnkErr::None : LnkErr::SymbolNotFound;
}

// ---- memory of a symbol -----------------------------------------------------------------------

uint64_t LnkBitByteOffset(uint32_t group, uint64_t offset) {
  // Groups from 0x100000 with the top two offset bits set keep bit 31 and bits 24..29, divide the
  // low 24 bits by 8 and drop bit 30. Example: 0xC1000010 gives 0x81000002. Any other offset is
  // simply divided by 8, so 20 gives 2.
  if (group >= 0x100000 && (offset & 0xC0000000u) == 0xC0000000u && offset <= UINT32_MAX)
    return 0x80000000u | (offset & 0x3F000000u) | ((offset & 0xFFFFFFu) / 8);
  return offset / 8;
}

uint8_t* CLnkWatchServerR0::SymbolAddress(LnkSymbolIndexEntry* entry) {
  // The acquire load pairs with the release store below, so a cached address comes with what was
  // written before it.
  uint8_t* address = __atomic_load_n(&entry->cachedAddress, __ATOMIC_ACQUIRE);
  if (address != nullptr) return address;
  const LnkSymbolEntry* s = entry->symbol;
  uint64_t offset = s->IndexOffset();
  uint64_t size = s->Size();
  if ((s->Flags() & LnkSymFlag::Bit) != 0) {  // the bytes that hold the bits
    // The bytes covering the bits. Example: bit offset 13 and size 5 give (5 + 5 + 7) / 8 = 2
    // bytes starting at byte 1.
    size = (offset % 8 + size + 7) / 8;
    offset = LnkBitByteOffset(s->IndexGroup(), offset);
  }
  if (size > UINT32_MAX) return nullptr;
  uint32_t flags = 0;
  address = ResolveAreaPointer(s->IndexGroup(), static_cast<uint32_t>(offset), static_cast<uint32_t>(size), &flags);
  // Only a non-null address from an area without kLnkAreaNoCache is cached; a failed resolution is
  // retried on the next call.
  if (address != nullptr && (flags & kLnkAreaNoCache) == 0) __atomic_store_n(&entry->cachedAddress, address, __ATOMIC_RELEASE);
  return address;
}

LnkError CLnkWatchServerR0::ReadStaticValue(LnkSymbolIndexEntry* entry, uint32_t* length, uint8_t* destination) {
  const LnkSymbolEntry* s = entry->symbol;
  const uint32_t group = s->IndexGroup();
  if ((s->Flags() & LnkSymFlag::Bit) != 0) {
    const uint64_t bits = s->Size();
    const uint64_t need = (bits + 7) / 8;
    if (need > *length) return LnkErr::SizeWrong;
    uint8_t* address = SymbolAddress(entry);
    if (address == nullptr) {
      // Falling back to ReadSymbolValue by handle would loop back here, so group ValueByHandle
      // reports DataInvalid.
      if (group == LnkGroup::ValueByHandle) return LnkErr::DataInvalid;
      // Without an area pointer, the read goes by the symbol's group and offset.
      return MxLnkErrorOf(ReadSymbolValue(group, s->IndexOffset(), length, destination));
    }
    *length = static_cast<uint32_t>(need);
    // The destination is zeroed first, so the unused top bits of the last byte read as 0.
    if (need != 0) std::memset(destination, 0, need);
    const uint32_t bit = s->IndexOffset() % 8;
    if (bits == 1) {
      // A single bit is one atomic byte load. Example: bit offset 5 gives (byte >> 5) & 1.
      destination[0] = static_cast<uint8_t>((__atomic_load_n(address, __ATOMIC_RELAXED) >> bit) & 1);
    } else {
      LockSymbolData();
      CopyBits(bits, destination, address, 0, bit);
      UnlockSymbolData();
    }
    return LnkErr::None;
  }
  // Never more than the symbol holds: the area was resolved for its size only.
  uint32_t n = *length < s->Size() ? *length : s->Size();
  uint8_t* address = SymbolAddress(entry);
  if (address == nullptr) {
    if (group == LnkGroup::ValueByHandle) return LnkErr::DataInvalid;
    *length = n;
    return MxLnkErrorOf(ReadSymbolValue(group, s->IndexOffset(), length, destination));
  }
  *length = n;
  // With m_bDirectAnswer zero, a 1-, 2- or 4-byte aligned value is read in one access without the
  // lock.
  if (m_bDirectAnswer == 0 && CopySingleAccess(destination, address, n)) return LnkErr::None;
  LockSymbolData();
  if (n != 0) std::memcpy(destination, address, n);
  UnlockSymbolData();
  return LnkErr::None;
}

LnkError CLnkWatchServerR0::WriteStaticValue(CLnkSymbolData* data, LnkSymbolIndexEntry* entry, bool typed,
                                             uint32_t length, const uint8_t* source) {
  const LnkSymbolEntry* s = entry->symbol;
  if ((s->Flags() & LnkSymFlag::ReadOnly) != 0) return LnkErr::SymbolReadOnly;
  const uint32_t group = s->IndexGroup();
  if ((s->Flags() & LnkSymFlag::Bit) != 0) {
    const uint64_t bits = s->Size();
    // A single bit needs one byte; wider bit fields need their rounded-up bytes. Any extra input
    // is ignored.
    const uint64_t need = bits == 1 ? 1 : (bits + 7) / 8;
    if (need > length) return LnkErr::SizeWrong;
    uint8_t* address = SymbolAddress(entry);
    if (address == nullptr) {
      if (group == LnkGroup::ValueByHandle) return LnkErr::DataInvalid;
      return MxLnkErrorOf(WriteSymbolValue(group, s->IndexOffset(), length, source));
    }
    const uint32_t bit = s->IndexOffset() % 8;
    if (bits == 1) {
      const uint8_t mask = static_cast<uint8_t>(1u << bit);
      // Only the lowest bit of the first byte is written. The atomic OR or AND keeps the
      // neighbouring bits that other writers may change.
      if ((source[0] & 1) != 0) {
        __atomic_fetch_or(address, mask, __ATOMIC_RELAXED);
      } else {
        __atomic_fetch_and(address, static_cast<uint8_t>(~mask), __ATOMIC_RELAXED);
      }
    } else {
      LockSymbolData();
      // The source's bits from bit 0 go to the symbol's bit offset inside the resolved bytes.
      CopyBits(bits, address, source, bit, 0);
      UnlockSymbolData();
    }
    return LnkErr::None;
  }
  // A shorter write changes only the leading bytes of the symbol; a longer one is refused.
  if (length > s->Size()) return LnkErr::SizeWrong;
  uint8_t* address = SymbolAddress(entry);
  if (address == nullptr) {
    if (group == LnkGroup::ValueByHandle) return LnkErr::DataInvalid;
    return MxLnkErrorOf(WriteSymbolValue(group, s->IndexOffset(), length, source));
  }
  // A typed write copies member by member, so members outside the length or flagged SkipInCopy
  // keep their values.
  if (typed && entry->type != nullptr) {
    LockSymbolData();
    CopyValueByType(data, entry->type->type, address, source, length);
    UnlockSymbolData();
    return LnkErr::None;
  }
  if (m_bDirectAnswer == 0 && CopySingleAccess(address, source, length)) return LnkErr::None;
  LockSymbolData();
  if (length != 0) std::memcpy(address, source, length);
  UnlockSymbolData();
  return LnkErr::None;
}

// ---- by group and offset ------------------------------------------------------------------------

MxResult CLnkWatchServerR0::ReadSymbolValue(uint32_t group, uint32_t offset, uint32_t* length, uint8_t* destination) {
  LnkError error;
  switch (group) {
    case LnkGroup::ValueByHandle: {
      // The table is taken for this read and released below on every path, including when it is
      // null.
      CLnkSymbolData* data = AcquireSymbolData();
      // A dynamic handle is only looked at with a table; with none, ResolveHandle reports
      // SymbolNotFound.
      if ((offset & kLnkHandleDynamic) != 0 && data != nullptr) {
        data->Pools().Lock();
        LnkDynSymbolArrayEntry* entry = nullptr;
        error = ResolveDynHandle(data, offset, &entry);
        if (error == LnkErr::None) error = ReadDynValue(entry, length, destination, data);
        data->Pools().Unlock();
      } else {
        LnkSymbolIndexEntry* entry = nullptr;
        error = ResolveHandle(data, offset, &entry);
        if (error == LnkErr::None) error = ReadStaticValue(entry, length, destination);
      }
      if (data != nullptr) data->Release();
      break;
    }
    case LnkGroup::SymbolVersion: {
      // The version the installed table's handles carry (read as a download may switch it).
      CLnkSymbolData* data = AcquireSymbolData();
      if (data == nullptr || !data->Loaded()) {
        error = LnkErr::SymbolNotFound;
      } else if (*length < 1) {
        error = LnkErr::SizeWrong;
      } else {
        *length = 1;
        destination[0] = data->Prefix();
        error = LnkErr::None;
      }
      if (data != nullptr) data->Release();
      break;
    }
    case LnkGroup::Incompatible:
      error = LnkErr::Incompatible;
      break;
    default:
      error = LnkErr::GroupNotServed;
      break;
  }
  // On any error the caller sees a length of 0.
  if (error != LnkErr::None) *length = 0;
  return error == LnkErr::None ? MX_OK : MxModuleError(error);
}

MxResult CLnkWatchServerR0::WriteSymbolValue(uint32_t group, uint32_t offset, uint32_t length,
                                             const uint8_t* source) {
  LnkError error;
  // Both groups write by handle; the typed one copies along the value's data type.
  if (group == LnkGroup::ValueByHandle || group == LnkGroup::ValueByHandleTyped) {
    CLnkSymbolData* data = AcquireSymbolData();
    const bool typed = group == LnkGroup::ValueByHandleTyped;
    if ((offset & kLnkHandleDynamic) != 0 && data != nullptr) {
      data->Pools().Lock();
      LnkDynSymbolArrayEntry* entry = nullptr;
      error = ResolveDynHandle(data, offset, &entry);
      if (error == LnkErr::None) error = WriteDynValue(data, entry, typed, length, source);
      data->Pools().Unlock();
    } else {
      LnkSymbolIndexEntry* entry = nullptr;
      error = ResolveHandle(data, offset, &entry);
      if (error == LnkErr::None) error = WriteStaticValue(data, entry, typed, length, source);
    }
    if (data != nullptr) data->Release();
  } else {
    error = group == LnkGroup::Incompatible ? LnkErr::Incompatible : LnkErr::GroupNotServed;
  }
  return error == LnkErr::None ? MX_OK : MxModuleError(error);
}

// ---- dynamic symbols ---------------------------------------------------------------------

LnkError CLnkWatchServerR0::AnySizePart(const LnkDynSymbolArrayEntry* pointer, const LnkDynSymbolArrayEntry* target,
                                        uint8_t* pointerPlace, bool outer, uint64_t* offset, uint64_t* size) {
  // open is the number of open dimensions and each is the byte width of one length. Example:
  // lengthSize 8 with 2 open dimensions gives 4 bytes per length.
  const uint32_t open = (target->flags & LnkDynFlag::AnySizeMask) >> LnkDynFlag::AnySizeShift;
  const uint32_t each = target->lengthSize / open;
  // The lengths lie beside the pointer: in the outer entry's area, or behind a pointer.
  const uint8_t* lengths = nullptr;
  if (outer) {
    // For the outer link, the lengths lie lengthDelta from the pointer inside the same area, and
    // that place must fit a 32-bit offset.
    const int64_t at = int64_t(pointer->iOffs) + target->lengthDelta;
    if (at < 0 || at > int64_t(UINT32_MAX)) return LnkErr::DataInvalid;
    uint32_t flags = 0;
    lengths = ResolveAreaPointer(pointer->iGroup, static_cast<uint32_t>(at), target->lengthSize, &flags);
  } else {
    const uintptr_t base = reinterpret_cast<uintptr_t>(pointerPlace);
    const uintptr_t at = base + static_cast<uintptr_t>(static_cast<intptr_t>(target->lengthDelta));
    // The delta must not wrap: a negative one must move down and a positive one up. The lengths'
    // bytes must also pass CheckPointerTarget.
    if ((target->lengthDelta < 0 ? at > base : at < base) ||
        !CheckPointerTarget(reinterpret_cast<uint8_t*>(at), target->lengthSize))
      return LnkErr::AccessRefused;
    lengths = reinterpret_cast<const uint8_t*>(at);
  }
  if (lengths == nullptr) return LnkErr::DataInvalid;
  // From the last dimension to the first: an open one multiplies the size by its
  // length, a fixed index (below its length) moves the offset by index x stride.
  uint64_t stride = pointer->any.elementSize;
  uint64_t bytes = target->size;
  uint64_t skip = 0;
  // Example: element size 4, target size 4, lengths [3, 5] and indexes [open, 2]. d = 1 gives skip
  // 8 and stride 20; d = 0 gives bytes 12. The result is offset 8, size 12.
  for (uint32_t d = open; d-- > 0;) {
    const uint64_t length = le::Unsigned(lengths + d * each, each);
    if (length > UINT32_MAX) return LnkErr::DataInvalid;
    if (pointer->any.index[d] == 0xFFFFFFFFu) {
      bytes *= length;
    } else {
      if (pointer->any.index[d] >= length) return LnkErr::DataInvalid;
      skip += pointer->any.index[d] * stride;
    }
    stride *= length;
    // Sizes above 32 bits, and strides or offsets above 2^40, are refused.
    if (bytes > UINT32_MAX || stride > (uint64_t(1) << 40) || skip > (uint64_t(1) << 40)) return LnkErr::DataInvalid;
  }
  *offset = skip;
  *size = bytes;
  return LnkErr::None;
}

LnkDynSymbolArrayEntry* CLnkWatchServerR0::LnkGetDynSymbolArrayEntry(CLnkSymbolData* data, uint32_t handle) {
  // Only the index bits of the handle pick the entry; the caller compares the full handle
  // afterwards.
  LnkDynSymbolArrayEntry* e = data->Pools().EntryAt(handle & kLnkHandleIndexMask);
  if (e == nullptr) {
    if (CLnkLogSink* log = GetLogSink())
      MxIgnore(LnkLogFmt(log, kLnkLogError,
                         "CLnkWatchServerR0::LnkGetDynSymbolArrayEntry, Handle(0x%x), m_nDynSymbolPools(%d)\n", handle,
                         data->Pools().Total()),
               "nowhere else to log to");
  }
  return e;
}

LnkError CLnkWatchServerR0::ResolveDynHandle(CLnkSymbolData* data, uint32_t handle,
                                             LnkDynSymbolArrayEntry** entry) {
  *entry = nullptr;
  if (data == nullptr || !data->Loaded()) return LnkErr::SymbolNotFound;
  if ((handle >> 24) != data->Prefix()) return LnkErr::WrongHandlePrefix;
  LnkDynSymbolArrayEntry* e = LnkGetDynSymbolArrayEntry(data, handle);
  // Free entries, inner links and entries of another table generation are refused.
  if (e == nullptr || e->refCnt == 0 || e->handle != handle) return LnkErr::SymbolNotFound;
  // Kept over an online change that its data did not survive in the same form.
  if ((e->flags & LnkDynFlag::Orphan) != 0) return LnkErr::SymbolNoRecord;
  if (e->pSym == nullptr) return LnkErr::SymbolNotFound;
  *entry = e;
  return LnkErr::None;
}

// Address of the data of a dynamic symbol: the area of its outer link, then each
// pointer or reference followed, every target checked with CheckPointerTarget.
LnkError CLnkWatchServerR0::ResolveDynAddress(LnkDynSymbolArrayEntry* entry, uint8_t** address,
                                              uint64_t* bitOffset, uint64_t* valueSize, bool* behindGetter) {
  *address = nullptr;
  *bitOffset = 0;
  if (behindGetter != nullptr) *behindGetter = false;
  // The innermost size is the default; an any-size array replaces it with the size taken from its
  // lengths.
  if (valueSize != nullptr) {
    const LnkDynSymbolArrayEntry* last = entry;
    while (last->pDeRef != nullptr) last = last->pDeRef;
    *valueSize = last->size;
  }
  const bool bits = (entry->flags & LnkDynFlag::Bit) != 0;
  // An address that no served group holds (kept for the handle, never accessed).
  if (entry->iGroup == LnkGroup::Incompatible) return LnkErr::Incompatible;
  if (entry->pDeRef == nullptr) {
    uint8_t* cached = __atomic_load_n(&entry->cachedAddress, __ATOMIC_ACQUIRE);
    // A DerefOf entry resolves the size of its source rather than its own.
    uint64_t offset = entry->iOffs, size = (entry->flags & LnkDynFlag::DerefOf) != 0 ? entry->derefSourceSize : entry->size;
    // For an accessor, the area holds the 8-byte object the method is called on.
    if ((entry->flags & LnkDynFlag::Accessor) != 0) size = 8;  // the object a method is called on
    if (bits) {
      *bitOffset = offset % 8;
      size = (offset % 8 + size + 7) / 8;
      offset = LnkBitByteOffset(entry->iGroup, offset);
    }
    if (cached == nullptr) {
      // A process-image entry addresses its symbol's area and lies pidOffs into it.
      uint32_t flags = 0;
      // The area is resolved to cover pidOffs plus the size, and the address then moves pidOffs
      // into it.
      cached = ResolveAreaPointer(entry->iGroup, static_cast<uint32_t>(offset),
                                  static_cast<uint32_t>(size + entry->pidOffs), &flags);
      if (cached != nullptr) cached += entry->pidOffs;
      if (cached != nullptr && (flags & kLnkAreaNoCache) == 0) __atomic_store_n(&entry->cachedAddress, cached, __ATOMIC_RELEASE);
      if (cached == nullptr && (entry->flags & LnkDynFlag::Accessor) != 0 && entry->iGroup >= 0x100000 &&
          entry->pSym != nullptr) {
        // A method of a runtime object that no area holds: the object whose id is the
        // group, through the interface of the symbol's type GUID (never cached).
        const LnkSymbolEntry* s = entry->pSym->symbol;
        // Both flag bits must be set; with only one, the address stays null and DataInvalid is
        // returned.
        if ((s->Flags() & kRuntimeObjectSymbol) == kRuntimeObjectSymbol && s->TypeGuid() != nullptr)
          cached = static_cast<uint8_t*>(RuntimeObjectInterface(entry->iGroup, MxGuid::Load(s->TypeGuid())));
      }
    }
    *address = cached;
    return cached != nullptr ? LnkErr::None : LnkErr::DataInvalid;
  }
  uint32_t flags = 0;
  // A chain starts at an 8-byte pointer slot lying pidOffs into the outer area.
  uint8_t* at = ResolveAreaPointer(entry->iGroup, entry->iOffs, 8 + entry->pidOffs, &flags);
  if (at == nullptr) return LnkErr::DataInvalid;
  at += entry->pidOffs;
  const LnkDynSymbolArrayEntry* previous = entry;
  for (LnkDynSymbolArrayEntry* link = entry->pDeRef; link != nullptr; previous = link, link = link->pDeRef) {
    uint8_t* target = nullptr;
    if ((previous->flags & LnkDynFlag::Accessor) != 0) {
      // A caller that asked about getters learns that the chain passes through one; it gets
      // success with a null address and no call is made.
      if (behindGetter != nullptr) {
        *behindGetter = true;
        return LnkErr::None;
      }
      // A property link: its getter answers the address of the object behind it.
      uint8_t answer[8] = {};
      uint32_t length = sizeof(answer);
      const LnkError e = InvokeAccessor(previous, at, previous->method, nullptr, 0, &length, answer);
      if (e != LnkErr::None) return e;
      // Only a full 8-byte answer is taken; a shorter one leaves target null, which is refused
      // below.
      if (length == sizeof(answer)) std::memcpy(&target, answer, sizeof(target));
    } else {
      std::memcpy(&target, at, sizeof(target));
    }
    if (target == nullptr) return LnkErr::AccessRefused;
    const bool linkBits = (link->flags & LnkDynFlag::Bit) != 0;
    // A bit link's offset counts bits, so its byte offset is iOffs / 8.
    uint64_t offset = linkBits ? link->iOffs / 8 : link->iOffs;
    uint64_t anySize = link->size;
    if ((link->flags & LnkDynFlag::AnySizeMask) != 0) {
      uint64_t anyOffset = 0;
      // The lengths are looked up in the outer area only while previous is still the outer entry.
      const LnkError e = AnySizePart(previous, link, at, previous == entry, &anyOffset, &anySize);
      if (e != LnkErr::None) return e;
      offset += anyOffset;
      if (link->pDeRef == nullptr && valueSize != nullptr) *valueSize = anySize;
    }
    // A further pointer or an accessor object needs 8 bytes, an any-size array its computed size,
    // bits their covering bytes, DerefOf its source size, and anything else its own size.
    const uint64_t size = link->pDeRef != nullptr || (link->flags & LnkDynFlag::Accessor) != 0 ? 8
                          : (link->flags & LnkDynFlag::AnySizeMask) != 0 ? anySize
                          : linkBits                                    ? (link->iOffs % 8 + link->size + 7) / 8
                          : (link->flags & LnkDynFlag::DerefOf) != 0 ? link->derefSourceSize
                                                                        : link->size;
    const uintptr_t base = reinterpret_cast<uintptr_t>(target);
    // An offset that would wrap the address is refused before CheckPointerTarget.
    if (base + offset < base || !CheckPointerTarget(target + offset, size)) return LnkErr::AccessRefused;
    at = target + offset;
    // Only the last link's bit offset matters for the value.
    if (link->pDeRef == nullptr && linkBits) *bitOffset = link->iOffs % 8;
  }
  *address = at;
  return LnkErr::None;
}

namespace {
const LnkDynSymbolArrayEntry* Innermost(const LnkDynSymbolArrayEntry* e) {
  while (e->pDeRef != nullptr) e = e->pDeRef;
  return e;
}
}  // namespace

LnkError CLnkWatchServerR0::ReadDynValue(LnkDynSymbolArrayEntry* entry, uint32_t* length, uint8_t* destination,
                                         const CLnkSymbolData* table) {
  const LnkDynSymbolArrayEntry* data = Innermost(entry);
  if ((data->flags & LnkDynFlag::Accessor) != 0) {
    // Only a property with a getter has a value: the getter's answer.
    if ((data->flags & LnkDynFlag::Property) == 0 || data->method == nullptr) return LnkErr::AccessRefused;
    uint8_t* place = nullptr;
    uint64_t bit = 0;
    const LnkError error = ResolveDynAddress(entry, &place, &bit);
    if (error != LnkErr::None) return error;
    return InvokeAccessor(data, place, data->method, nullptr, 0, length, destination);
  }
  if ((data->flags & LnkDynFlag::DerefOf) != 0) {
    // A DerefOf value is answered only whole; the destination is zeroed before CopyDerefEntry
    // fills it.
    if (*length < data->size) return LnkErr::SizeWrong;
    std::memset(destination, 0, data->size);
    const LnkError error = CopyDerefEntry(table, entry, destination, false);
    if (error == LnkErr::None) *length = data->size;
    return error;
  }
  uint8_t* address = nullptr;
  uint64_t bit = 0;
  uint64_t valueSize = data->size;  // an any-size array's follows its lengths
  const LnkError error = ResolveDynAddress(entry, &address, &bit, &valueSize);
  if (error != LnkErr::None) {
    // Only a single-level entry not addressed by handle falls back to a read by its group and
    // offset, cut to the value's size.
    if (error == LnkErr::DataInvalid && entry->pDeRef == nullptr && entry->iGroup != LnkGroup::ValueByHandle) {
      *length = *length < data->size ? *length : data->size;
      return MxLnkErrorOf(ReadSymbolValue(entry->iGroup, entry->iOffs, length, destination));
    }
    return error;
  }
  if ((data->flags & LnkDynFlag::Bit) != 0) {
    const uint64_t need = (uint64_t(data->size) + 7) / 8;
    // A bit value of size 0 is refused as SizeWrong, as is a read too short for its bytes.
    if (need == 0 || need > *length) return LnkErr::SizeWrong;
    std::memset(destination, 0, need);
    LockSymbolData();
    CopyBits(data->size, destination, address, 0, bit);
    UnlockSymbolData();
    *length = static_cast<uint32_t>(need);
    return LnkErr::None;
  }
  const uint32_t n = *length < valueSize ? *length : static_cast<uint32_t>(valueSize);
  *length = n;
  if (m_bDirectAnswer == 0 && CopySingleAccess(destination, address, n)) return LnkErr::None;
  LockSymbolData();
  if (n != 0) std::memcpy(destination, address, n);
  UnlockSymbolData();
  return LnkErr::None;
}

LnkError CLnkWatchServerR0::WriteDynValue(CLnkSymbolData* table, LnkDynSymbolArrayEntry* entry, bool typed,
                                          uint32_t length, const uint8_t* source) {
  if (entry->pSym == nullptr) return LnkErr::SymbolNoRecord;
  if ((entry->pSym->symbol->Flags() & LnkSymFlag::ReadOnly) != 0) return LnkErr::SymbolReadOnly;
  const LnkDynSymbolArrayEntry* data = Innermost(entry);
  if ((data->flags & LnkDynFlag::Accessor) != 0) {
    // A property takes a write through its setter, with the data as its input.
    if ((data->flags & LnkDynFlag::Property) == 0 || data->setter == nullptr) return LnkErr::AccessRefused;
    uint8_t* place = nullptr;
    uint64_t bit = 0;
    const LnkError error = ResolveDynAddress(entry, &place, &bit);
    if (error != LnkErr::None) return error;
    uint32_t none = 0;
    return InvokeAccessor(data, place, data->setter, source, length, &none, nullptr);
  }
  if ((data->flags & LnkDynFlag::DerefOf) != 0) {
    // A DerefOf write must supply exactly the value's size; the true flag makes CopyDerefEntry
    // write from source.
    if (length != data->size) return LnkErr::SizeWrong;
    return CopyDerefEntry(table, entry, const_cast<uint8_t*>(source), true);
  }
  const bool bits = (data->flags & LnkDynFlag::Bit) != 0;
  const uint64_t need = bits ? (uint64_t(data->size) + 7) / 8 : data->size;
  const bool anySize = (data->flags & LnkDynFlag::AnySizeMask) != 0;
  // A bit value needs at least its bytes, and a byte value accepts at most its size. Example: 10
  // bits need 2 bytes. Any-size arrays are checked later, against their current lengths.
  if (!anySize && (bits ? length < need || need == 0 : length > need)) return LnkErr::SizeWrong;
  uint8_t* address = nullptr;
  uint64_t bit = 0;
  uint64_t valueSize = need;
  const LnkError error = ResolveDynAddress(entry, &address, &bit, &valueSize);
  if (error != LnkErr::None) {
    if (error == LnkErr::DataInvalid && entry->pDeRef == nullptr && entry->iGroup != LnkGroup::ValueByHandle)
      return MxLnkErrorOf(WriteSymbolValue(entry->iGroup, entry->iOffs, length, source));
    return error;
  }
  // Writing more than the array's current lengths allow is refused.
  if (anySize && length > valueSize) return LnkErr::SizeWrong;  // the array as long as its lengths say
  // Unlike the static write, the single-access copy here also runs under the lock.
  LockSymbolData();
  if (bits) {
    CopyBits(data->size, address, source, bit, 0);
  } else if (typed && data->pDType != nullptr) {
    CopyValueByType(table, data->pDType, address, source, length);
  } else if (m_bDirectAnswer != 0 || !CopySingleAccess(address, source, length)) {
    if (length != 0) std::memcpy(address, source, length);
  }
  UnlockSymbolData();
  return LnkErr::None;
}
