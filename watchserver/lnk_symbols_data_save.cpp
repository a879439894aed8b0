// Saved symbol values: the buffer of every saved symbol's value in index order (the
// form LoadSymbolsData writes back), its size, its JSON description, its comparison
// with the current values, and the walks that hand pointer values to
// ConvertPointerValue.
#include <algorithm>
#include <cstring>

#include "module/base/mx_thread_word.h"
#include "opcua/json/json_sax_writer.h"
#include "watchserver/lnk_symbol_values.h"
#include "watchserver/lnk_watch_server.h"

namespace {
constexpr uint32_t kExtPointerValue = 0x1;        // extended symbol flag: the value is a pointer
constexpr uint32_t kPointerValue = 0x800000;      // type or item holding pointer values
constexpr uint32_t kItemOwned = 0x20000;          // item owned by another item: no room of its own
constexpr uint32_t kItemNotCounted = 0x80000;     // item without a value of its own ...
constexpr int kMaxDepth = 32;                     // types nested deeper end a walk

// The saved symbols of a table, in index order.
template <typename Fn>
MxResult ForSaved(const CLnkSymbolData* table, Fn fn) {
  // The index order fixes the buffer layout, so SaveSymbolsData, DumpSymbolsDataJson and
  // LnkCompareSymbolsData agree on where each value lies. Symbols that are not saved take no room
  // at all.
  for (uint32_t i = 0; i < table->SymbolCount(); ++i) {
    const LnkSymbolEntry* s = table->SymbolAt(i)->symbol;
    if ((s->ExtendedFlags() & kLnkExtNotSaved) != 0) continue;
    const MxResult r = fn(s);
    // The first failing step ends the walk and its result is returned unchanged. Steps that
    // already ran keep their effects.
    if (MxFailed(r)) return r;
  }
  return MX_OK;
}

// Sums in 64 bits so that a total above UINT32_MAX stays exact and can be compared with a 32-bit
// remaining count.
uint64_t SavedTotal(const CLnkSymbolData* table) {
  uint64_t total = 0;
  MxIgnore(ForSaved(table,
                    [&](const LnkSymbolEntry* s) {
                      total += LnkSavedValueBytes(s);
                      return MX_OK;
                    }),
           "the walk cannot fail: each step returns MX_OK");
  return total;
}

// LnkErr::None maps to MX_OK, and any other code is wrapped by MxModuleError so that it can travel
// back through ForSaved's MxResult steps.
MxResult AsResult(LnkError error) { return error == LnkErr::None ? MX_OK : MxModuleError(error); }

// The array's stride at dimension d: its size divided by the element counts of
// dimensions 0 to d (a count of 0 divides nothing).
uint64_t Stride(const LnkDataTypeEntry* t, uint32_t d) {
  uint64_t divisor = 1;
  for (uint32_t k = 0; k <= d; ++k) {
    const uint32_t n = t->Dimension(k).elementCount;
    // A zero count is skipped rather than multiplied, so the divisor is never 0. For example, size
    // 24 with counts 2 and 3 gives stride 12 (one row) at d=0 and 4 (one element) at d=1.
    if (n != 0) divisor *= n;
  }
  return t->Size() / divisor;
}

// A walk into types nested deeper than kMaxDepth ends: types of a table can name
// each other in a circle.
MX_THREAD_WORD int t_walkDepth = 0;
// The constructor raises the per-thread depth and sets ok while it stays within kMaxDepth. The
// destructor lowers it on every return, so a call that refuses to go deeper still restores the
// count.
struct DepthGuard {
  bool ok;
  DepthGuard() : ok(++t_walkDepth <= kMaxDepth) {}
  ~DepthGuard() { --t_walkDepth; }
};

}  // namespace

// A pointer value of 8 bytes at `at` (with `room` bytes there) through the hook; one
// that does not fit is passed over.
MxResult CLnkWatchServerR0::ConvertAt(uint32_t mode, uint8_t* at, uint64_t room) {
  // A value shorter than 8 bytes is left untouched and counts as success, so a short item at the
  // end of a buffer does not fail a walk.
  if (room < 8) return MX_OK;
  uint64_t value;
  // Copied through a local because `at` lies at an arbitrary byte offset inside the buffer.
  std::memcpy(&value, at, 8);
  const LnkError e = ConvertPointerValue(mode, &value);
  // The bytes at `at` are written back only after a successful conversion, so a failure leaves
  // them as they were.
  if (e != LnkErr::None) return AsResult(e);
  std::memcpy(at, &value, 8);
  return MX_OK;
}

namespace {
// Reads at most 4 bytes into a zeroed word, so a value of 1 to 3 bytes is padded with zeros and 0
// bytes gives 0. The word is used for the values in the compare log.
uint32_t FirstWord(const uint8_t* p, uint64_t n) {
  uint8_t word[4] = {};
  std::memcpy(word, p, std::min<uint64_t>(n, 4));
  return HopGetU32(word);
}

// Bit k counts from the least significant bit of byte k/8. For example, k=10 reads bit 2 of byte
// 1.
bool Bit(const uint8_t* p, uint64_t k) { return ((p[k / 8] >> (k % 8)) & 1) != 0; }

// An item or type without a value of its own (unless it holds pointer values).
bool NotLoaded(uint32_t flags) { return (flags & kItemNotCounted) != 0 && (flags & kPointerValue) == 0; }

// Compares a saved value with the current one as its type describes it: structures
// member by member, arrays element by element; bytes between members, and items that
// LoadSymbolsData leaves as they are, do not count.
class ValueCompare {
 public:
  explicit ValueCompare(const CLnkSymbolData* table) : m_table(table) {}

  // The cases are tried in order: members before dimensions, dimensions before type names. A
  // missing type or a depth past kMaxDepth falls back to comparing all length bytes.
  bool Equal(const LnkDataTypeEntry* t, const uint8_t* now, const uint8_t* saved, uint64_t length, int depth) {
    if (length == 0) return true;
    if (t == nullptr || depth > kMaxDepth) return std::memcmp(now, saved, length) == 0;
    if (t->SubItemCount() != 0) return Struct(t, now, saved, length, depth);
    if (t->DimensionCount() != 0) {
      // The element type is named by the array's type name. An unknown or not-loaded element type
      // makes the whole array count as equal.
      const LnkDataTypeEntry* element = m_table->FindDataType(t->TypeName(), t->TypeNameLength());
      const uint64_t count = t->ElementCountProduct();
      // Elements that a load leaves as they are do not count.
      if (element == nullptr || NotLoaded(element->Flags()) || count == 0) return true;
      // The element size is the smaller of the declared size and length, split evenly. For
      // example, size 40 with count 10 gives 4-byte elements. When there are more elements than
      // bytes, the size is 0 and nothing is compared.
      const uint64_t size = std::min<uint64_t>(t->Size(), length) / count;
      for (uint64_t i = 0; size != 0 && i < count; ++i)
        if (!Equal(element, now + i * size, saved + i * size, size, depth + 1)) return false;
      return true;
    }
    // A named type that is not an enumeration is followed through aliases. One that resolves to
    // itself falls through to the byte comparison instead of recursing.
    if (t->TypeNameLength() != 0 && (t->Flags() & LnkTypeFlag::EnumValues) == 0) {
      const LnkDataTypeEntry* next = m_table->FindDataTypeThroughAliases(t->TypeName(), t->TypeNameLength());
      if (next == nullptr) return true;  // an unknown type: a load leaves the value as it is
      if (next != t) return Equal(next, now, saved, length, depth + 1);
    }
    return std::memcmp(now, saved, length) == 0;
  }

 private:
  // Owned members, not-loaded members and members running past length are skipped, so padding and
  // anything outside the members never make a difference.
  bool Struct(const LnkDataTypeEntry* t, const uint8_t* now, const uint8_t* saved, uint64_t length, int depth) {
    for (uint32_t k = 0; k < t->SubItemCount(); ++k) {
      const LnkDataTypeEntry* item = t->SubItem(k);
      const uint32_t flags = item->Flags();
      if ((flags & kItemOwned) != 0 || NotLoaded(flags)) continue;
      const uint64_t offset = item->ItemOffset(), size = item->Size();
      if ((flags & LnkTypeFlag::BitType) != 0) {  // offset and size count bits
        // Bit members are bounded by length*8. For example, offset 3 with size 2 compares bits 3
        // and 4 of byte 0.
        if (offset + size > length * 8) continue;
        for (uint64_t b = offset; b < offset + size; ++b)
          if (Bit(now, b) != Bit(saved, b)) return false;
        continue;
      }
      if (offset + size > length) continue;
      const LnkDataTypeEntry* type = m_table->FindDataType(item->TypeName(), item->TypeNameLength());
      // A member whose type is unknown is not skipped: Equal then compares its bytes directly.
      if (type != nullptr && NotLoaded(type->Flags())) continue;
      if (!Equal(type, now + offset, saved + offset, size, depth + 1)) return false;
    }
    return true;
  }

  const CLnkSymbolData* m_table;
};
}  // namespace

// entryLengths sums the symbols' entry lengths instead of their saved value sizes, in both cases
// over saved symbols only. A table acquired here is released here, while a given table stays with
// the caller.
MxResult CLnkWatchServerR0::GetSymbolsDataSize(uint32_t* size, CLnkSymbolData* given, bool entryLengths) {
  if (size == nullptr) return MX_E_POINTER;
  *size = 0;
  CLnkSymbolData* table = given != nullptr ? given : AcquireSymbolData();
  // With no installed table the call succeeds with size 0.
  if (table == nullptr) return MX_OK;
  uint64_t total = 0;
  MxIgnore(ForSaved(table,
                    [&](const LnkSymbolEntry* s) {
                      total += entryLengths ? s->EntryLength() : LnkSavedValueBytes(s);
                      return MX_OK;
                    }),
           "the walk cannot fail: each step returns MX_OK");
  if (given == nullptr) table->Release();
  // The 64-bit sum lets an oversize total be reported as MX_E_SIZE instead of wrapping. *size then
  // stays 0.
  if (total > UINT32_MAX) return MX_E_SIZE;
  *size = static_cast<uint32_t>(total);
  return MX_OK;
}

// Writes each saved value back to back from *position. The whole total is checked against
// *remaining before anything is written. The cursor and remaining count move only when every
// symbol succeeded, so after a failure partway the bytes written so far stay in the buffer but the
// cursor does not move.
MxResult CLnkWatchServerR0::SaveSymbolsData(uint32_t* remaining, uint8_t** position, uint32_t flag,
                                            CLnkSymbolData* given) {
  if (remaining == nullptr || position == nullptr || *position == nullptr) return MX_E_POINTER;
  CLnkSymbolData* table = given != nullptr ? given : AcquireSymbolData();
  if (table == nullptr) return MX_OK;
  const uint64_t total = SavedTotal(table);
  MxResult r = total > *remaining ? MX_E_SIZE : MX_OK;
  uint8_t* at = *position;
  if (MxSucceeded(r)) {
    r = ForSaved(table, [&](const LnkSymbolEntry* s) {
      const uint64_t bytes = LnkSavedValueBytes(s);
      uint32_t length = static_cast<uint32_t>(bytes);
      // length goes in as the room and comes back as the number of bytes the read delivered.
      MxResult read = ReadSymbolValue(s->IndexGroup(), s->IndexOffset(), &length, at);
      if (MxFailed(read)) return AsResult(MxLnkErrorOf(read));
      if (length < bytes) std::memset(at + length, 0, bytes - length);  // a shorter answer: the rest is 0
      // A run of bits keeps only its own bits.
      if ((s->Flags() & LnkSymFlag::Bit) != 0 && s->Size() % 8 != 0)
        at[bytes - 1] = static_cast<uint8_t>(at[bytes - 1] & ((1u << (s->Size() % 8)) - 1));
      // With a nonzero flag, a symbol marked as a pointer value must be exactly 8 bytes. It is
      // converted with mode 1 and overwritten in place.
      if (flag != 0 && (s->ExtendedFlags() & kExtPointerValue) != 0) {
        if (bytes != 8) return MX_E_DATA_INVALID;
        uint64_t value;
        std::memcpy(&value, at, 8);
        const LnkError e = ConvertPointerValue(1, &value);
        if (e != LnkErr::None) return AsResult(e);
        std::memcpy(at, &value, 8);
      }
      // Pointer values nested inside a type flagged kPointerValue are converted by walking that
      // type's members and arrays over this symbol's bytes.
      if (flag != 0) {
        const LnkDataTypeEntry* type = table->FindDataType(s->TypeName(), s->TypeNameLength());
        if (type != nullptr && (type->Flags() & kPointerValue) != 0) {
          const MxResult walk = WalkTypeElements(1, type, table, at, bytes);
          if (MxFailed(walk)) return walk;
        }
      }
      // The cursor moves by the saved size even when the read returned fewer bytes, because the
      // rest was zero-filled.
      at += bytes;
      return MX_OK;
    });
  }
  if (MxSucceeded(r)) {
    *remaining -= static_cast<uint32_t>(total);
    *position += total;
  }
  if (given == nullptr) table->Release();
  return r;
}

// Describes the layout SaveSymbolsData writes without copying any value. *remaining must not
// exceed baseLength, and baseLength minus *remaining is the offset of the first value.
MxResult CLnkWatchServerR0::DumpSymbolsDataJson(uint32_t* remaining, uint32_t baseLength, uint8_t** position,
                                                IJsonSaxWriter* writer) {
  JsonWriterPtr json = JsonAdopt(writer);
  if (remaining == nullptr || position == nullptr || *position == nullptr || !json) return MX_E_POINTER;
  if (*remaining > baseLength) return MX_E_INVALID_PARAM;
  CLnkSymbolData* table = AcquireSymbolData();
  if (table == nullptr) return MX_OK;
  const uint64_t total = SavedTotal(table);
  uint32_t count = 0;
  MxIgnore(ForSaved(table,
                    [&](const LnkSymbolEntry*) {
                      ++count;
                      return MX_OK;
                    }),
           "the walk cannot fail: each step returns MX_OK");
  // Without room for the whole total, no JSON is written at all.
  MxResult r = total > *remaining ? MX_E_SIZE : MX_OK;
  if (MxSucceeded(r)) r = json->StartObject();
  if (MxSucceeded(r)) r = json->KeyString("Name", "pSymData->pSymbolArray");
  if (MxSucceeded(r)) r = json->Key("Length");
  if (MxSucceeded(r)) r = json->Uint(count);
  if (MxSucceeded(r)) r = json->Key("elements");
  if (MxSucceeded(r)) r = json->StartArray();
  // For example, baseLength 100 and remaining 60 put the first value at Offset 40 and the next at
  // 40 plus the first symbol's saved size.
  uint64_t offset = baseLength - *remaining;
  if (MxSucceeded(r)) {
    r = ForSaved(table, [&](const LnkSymbolEntry* s) {
      MxResult w = json->StartObject();
      if (MxSucceeded(w)) w = json->KeyString("name", s->Name());
      if (MxSucceeded(w)) w = json->Key("iGroup");
      if (MxSucceeded(w)) w = json->Uint(s->IndexGroup());
      if (MxSucceeded(w)) w = json->Key("iOffs");
      if (MxSucceeded(w)) w = json->Uint(s->IndexOffset());
      if (MxSucceeded(w)) w = json->Key("Size");
      if (MxSucceeded(w)) w = json->Uint64(LnkSavedValueBytes(s));
      if (MxSucceeded(w)) w = json->Key("Offset");
      if (MxSucceeded(w)) w = json->Uint64(offset);
      if (MxSucceeded(w)) w = json->EndObject();
      offset += LnkSavedValueBytes(s);
      return w;
    });
  }
  if (MxSucceeded(r)) r = json->EndArray();
  if (MxSucceeded(r)) r = json->EndObject();
  // On success the cursor skips the same total bytes that saving would have written.
  if (MxSucceeded(r)) {
    *remaining -= static_cast<uint32_t>(total);
    *position += total;
  }
  // The table is always acquired in this method, so it is always released here.
  table->Release();
  return r;
}

// Reads a buffer in the saved layout and compares each value with live memory. The first
// difference ends the walk with MX_E_DATA_INVALID and is logged with the first word of both
// values.
MxResult CLnkWatchServerR0::LnkCompareSymbolsData(uint32_t* remaining, const uint8_t** position,
                                                  CLnkSymbolData* given, CLnkLogSink* log) {
  if (remaining == nullptr || position == nullptr || *position == nullptr) return MX_E_POINTER;
  CLnkSymbolData* table = given != nullptr ? given : AcquireSymbolData();
  if (table == nullptr) return MX_OK;
  ValueCompare compare(table);
  const uint8_t* saved = *position;
  uint64_t at = 0;
  MxResult r = ForSaved(table, [&](const LnkSymbolEntry* s) {
    const uint64_t bytes = LnkSavedValueBytes(s);
    // Room is checked per symbol, so a short buffer fails only when the walk reaches a value that
    // crosses its end.
    if (at + bytes > *remaining) return MX_E_SIZE;
    const bool bits = (s->Flags() & LnkSymFlag::Bit) != 0;
    const uint64_t offset = bits ? LnkBitByteOffset(s->IndexGroup(), s->IndexOffset()) : s->IndexOffset();
    // For a bit symbol, span covers the bits from IndexOffset%8. For example, in-byte bit 5 with
    // size 6 needs (5+6+7)/8 = 2 bytes.
    const uint64_t span = bits ? (s->IndexOffset() % 8 + uint64_t(s->Size()) + 7) / 8 : bytes;
    uint32_t areaFlags = 0;
    // A span of 0 or above UINT32_MAX is not resolved.
    const uint8_t* memory = span != 0 && span <= UINT32_MAX
                                ? ResolveAreaPointer(s->IndexGroup(), uint32_t(offset), uint32_t(span), &areaFlags)
                                : nullptr;
    const uint8_t* value = saved + at;
    // at advances before the memory check, so a symbol whose memory cannot be resolved is passed
    // over as equal yet still consumes its saved bytes.
    at += bytes;
    if (memory == nullptr) return MX_OK;
    bool equal = true;
    uint32_t now = 0;
    // The reads of live memory and the comparison happen under the symbol-data lock, which is
    // released before logging.
    LockSymbolData();
    if (bits) {
      // Saved bits start at bit 0, while the live bits start at IndexOffset%8.
      for (uint64_t k = 0; equal && k < s->Size(); ++k) equal = Bit(memory, s->IndexOffset() % 8 + k) == Bit(value, k);
      uint8_t current[4] = {};
      // At most 32 bits are copied for the logged word.
      CopyBits(std::min<uint64_t>(s->Size(), 32), current, memory, 0, s->IndexOffset() % 8);
      now = HopGetU32(current);
    } else if ((s->ExtendedFlags() & kExtPointerValue) != 0 && bytes == 8) {
      // A pointer value as the device gives it back for comparing.
      uint64_t v;
      std::memcpy(&v, value, 8);
      // The saved copy is converted with mode 0 and then compared raw against live memory.
      MxIgnore(ConvertPointerValue(0, &v), "one that does not convert is compared as it is");
      equal = std::memcmp(memory, &v, 8) == 0;
      now = FirstWord(memory, bytes);
    } else {
      // ValueCompare ignores padding and not-loaded members, and an unknown type becomes a plain
      // byte comparison.
      equal = compare.Equal(table->FindDataType(s->TypeName(), s->TypeNameLength()), memory, value, bytes, 0);
      now = FirstWord(memory, bytes);
    }
    UnlockSymbolData();
    if (equal) return MX_OK;
    if (log != nullptr)
      MxIgnore(
          LnkLogFmt(log, kLnkLogDetail, "CLnkWatchServerR0::LnkCompareSymbolsData compare symbl '%s' (%x/%x) failed",
                    s->Name(), now, FirstWord(value, bytes)),
          "nowhere else to log to");
    return MX_E_DATA_INVALID;
  });
  // The cursor advances over all saved values only when every one matched.
  if (MxSucceeded(r)) {
    *remaining -= static_cast<uint32_t>(at);
    *position += at;
  }
  if (given == nullptr) table->Release();
  return r;
}

// Converts the pointer values inside one value of this type in place. Arrays go by dimension. In a
// structure, a member flagged kPointerValue is itself a pointer (or an array of them) and is
// converted, while a member whose type carries the flag is walked further. Each member gets only
// the bytes left in length.
MxResult CLnkWatchServerR0::WalkTypeElements(uint32_t mode, const LnkDataTypeEntry* type,
                                             const CLnkSymbolData* table, uint8_t* address, uint64_t length) {
  DepthGuard guard;
  // Null input or a depth beyond the limit ends quietly with success, and nothing further is
  // converted on that path.
  if (type == nullptr || table == nullptr || address == nullptr || !guard.ok) return MX_OK;
  if (type->DimensionCount() != 0) return WalkArrayTypeElements(mode, type, 0, table, address, length);
  for (uint32_t k = 0; k < type->SubItemCount(); ++k) {
    const LnkDataTypeEntry* item = type->SubItem(k);
    if ((item->Flags() & kItemOwned) != 0 || item->ItemOffset() >= length) continue;
    uint8_t* at = address + item->ItemOffset();
    // For example, a 16-byte member at offset 8 of a 20-byte value gets room 12.
    const uint64_t room = std::min<uint64_t>(item->Size(), length - item->ItemOffset());
    const LnkDataTypeEntry* itemType = table->FindDataType(item->TypeName(), item->TypeNameLength());
    MxResult r = MX_OK;
    if ((item->Flags() & kPointerValue) != 0) {
      if (itemType != nullptr && itemType->DimensionCount() != 0) {
        r = WalkArrayElements(mode, itemType, 0, at, room);
      } else {
        r = ConvertAt(mode, at, room);
      }
    } else if (itemType != nullptr && (itemType->Flags() & kPointerValue) != 0) {
      r = WalkTypeElements(mode, itemType, table, at, room);
    }
    if (MxFailed(r)) return r;
  }
  return MX_OK;
}

// Handles one dimension per call. Inner dimensions recurse with dim+1 on each stride-sized slice,
// and the last dimension hands each element to WalkTypeElements with the element type the array
// names.
MxResult CLnkWatchServerR0::WalkArrayTypeElements(uint32_t mode, const LnkDataTypeEntry* type, uint32_t dim,
                                                  const CLnkSymbolData* table, uint8_t* address, uint64_t length) {
  DepthGuard guard;
  if (type == nullptr || address == nullptr || dim >= type->DimensionCount() || !guard.ok) return MX_OK;
  const uint64_t stride = Stride(type, dim);
  if (stride == 0) return MX_OK;
  const bool last = dim + 1 == type->DimensionCount();
  const LnkDataTypeEntry* element =
      last && table != nullptr ? table->FindDataType(type->TypeName(), type->TypeNameLength()) : nullptr;
  if (last && element == nullptr) return MX_OK;  // an unknown element type ends the walk
  // Stops at the declared count or at the end of length, whichever comes first, so the last slice
  // may be short.
  for (uint64_t i = 0; i < type->Dimension(dim).elementCount && i * stride < length; ++i) {
    const uint64_t room = std::min(stride, length - i * stride);
    const MxResult r = last ? WalkTypeElements(mode, element, table, address + i * stride, room)
                            : WalkArrayTypeElements(mode, type, dim + 1, table, address + i * stride, room);
    if (MxFailed(r)) return r;
  }
  return MX_OK;
}

// Uses the same traversal for arrays whose elements are pointer values. Each element of the last
// dimension goes to ConvertAt, so elements shorter than 8 bytes are passed over.
MxResult CLnkWatchServerR0::WalkArrayElements(uint32_t mode, const LnkDataTypeEntry* type, uint32_t dim,
                                              uint8_t* address, uint64_t length) {
  DepthGuard guard;
  if (type == nullptr || address == nullptr || dim >= type->DimensionCount() || !guard.ok) return MX_OK;
  const uint64_t stride = Stride(type, dim);
  if (stride == 0) return MX_OK;
  const bool last = dim + 1 == type->DimensionCount();
  for (uint64_t i = 0; i < type->Dimension(dim).elementCount && i * stride < length; ++i) {
    uint8_t* at = address + i * stride;
    const uint64_t room = std::min(stride, length - i * stride);
    const MxResult r = last ? ConvertAt(mode, at, room) : WalkArrayElements(mode, type, dim + 1, at, room);
    if (MxFailed(r)) return r;
  }
  return MX_OK;
}
