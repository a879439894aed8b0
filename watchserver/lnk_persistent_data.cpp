// Persistent data: the image filled with current values and written to a data stream,
// the restore of saved values by symbol path, and the digest of the installed table.
#include <cstring>
#include <new>

#include "module/base/mx_alloc.h"
#include "module/base/mx_format.h"
#include "module/base/mx_result_text.h"
#include "watchserver/lnk_item_restore.h"
#include "watchserver/lnk_md5.h"
#include "watchserver/lnk_persistent_image.h"
#include "watchserver/lnk_symbol_values.h"
#include "watchserver/lnk_watch_server.h"

namespace {
// Bounds each read of the stream in RestorePersistentData: a total of 150000 bytes is read as
// 65536, 65536 and 18928 bytes.
constexpr uint32_t kPieceMax = 65536;          // records longer than this are read in pieces
// The path of a record, prefix and name together, must stay below 768 bytes so that its
// terminating zero still fits.
constexpr uint32_t kPathMax = 768;             // work area: the path text
// Records of level 64 or deeper fail, since the area keeps the prefix length of levels 0 to 63
// only.
constexpr uint32_t kLevelsMax = 64;            // work area: prefix length per level
// A level-zero symbol with this flag is never taken as the record's symbol: its own record fails
// as not found, and member records below it count as nothing.
constexpr uint32_t kSymInterface = 0x10;
// A type with this flag is left unwritten by Symbol, yet its record still counts as fully
// restored.
constexpr uint32_t kTypeNoCopy = 0x80000;

// Tallies of one restore, plus the first partly restored and first failed messages; each buffer
// has room for a full path and 128 bytes of message text.
struct Restore {
  uint32_t full = 0;
  uint32_t partly = 0;
  uint32_t failed = 0;
  char firstFailure[kPathMax + 128] = {};
  char firstPartly[kPathMax + 128] = {};
};

// Suffix appended to the first failure message. Errors not listed here add nothing.
const char* Reason(LnkError error) {
  switch (error.Number()) {
    case LnkErr::SizeWrong.Number(): return " Symbol has different size.";
    case LnkErr::DataInvalid.Number(): return " Symbol type incompatible.";
    case LnkErr::NotFound.Number(): return " Symbol not found.";
    case LnkErr::InvalidState.Number(): return " Symbol not persistent anymore.";
    default: return "";
  }
}

// Single accesses for values of 1, 2 and 4 bytes (another task may write them).
void CopySingle(uint8_t* to, const uint8_t* from, uint32_t n) {
  // Called only with 1, 2 or 4 bytes. A byte uses a relaxed atomic load and store; 2 and 4 bytes
  // pass through a local of that width, so each side is read or written once in full.
  switch (n) {
    case 1: __atomic_store_n(to, __atomic_load_n(from, __ATOMIC_RELAXED), __ATOMIC_RELAXED); break;
    case 2: {
      uint16_t v;
      std::memcpy(&v, from, 2);
      std::memcpy(to, &v, 2);
      break;
    }
    case 4: {
      uint32_t v;
      std::memcpy(&v, from, 4);
      std::memcpy(to, &v, 4);
      break;
    }
    default: std::memcpy(to, from, n);
  }
}
}  // namespace

// Two passes over the installed image. The first resolves the memory of each value record into
// a[i].cached; the second copies that memory into the record's value area and clears cached. With
// no symbol data or no image, it does nothing and returns success.
LnkError CLnkWatchServerR0::FillPersistentImage(uint32_t mode, void* context, LnkLockCallback lock,
                                                LnkLockCallback unlock) {
  // Mode 0 may pass null callbacks. Every other mode needs a context and both callbacks, because
  // mode 2 calls them per value without further null checks.
  if (mode != 0 && (context == nullptr || lock == nullptr || unlock == nullptr)) return LnkErr::Incompatible;
  CLnkSymbolData* data = AcquireSymbolData();
  if (data == nullptr) return LnkErr::None;
  CLnkPersistentImage* image = data->PersistentImage();
  if (image == nullptr) {
    data->Release();
    return LnkErr::None;
  }
  uint8_t* r = image->Records();
  LnkImageAddress* a = image->Addresses();
  // Each record starts with its length word, which counts itself. The size follows at +4, the
  // flags at +8 and the name length at +10; records are walked by adding the length word.
  for (uint32_t i = 0, pos = 0; i < image->RecordCount(); ++i) {
    const uint32_t size = HopGetU32(r + pos + 4);
    // Records without a value are skipped. Since the second pass clears cached, each call resolves
    // every address again.
    if ((HopGetU16(r + pos + 8) & LnkImageFlag::NoValue) == 0 && a[i].cached == nullptr) {
      // For example, a run of 10 bits at bit offset 13 spans (13 % 8 + 10 + 7) / 8 = 2 bytes,
      // starting at the byte that holds bit 13. The flags the resolver returns are not read here.
      uint32_t flags = 0;
      // A single bit (size 0) asks for the byte that holds it, a run of bits for the
      // bytes it spans.
      if (a[i].bits != 0)
        a[i].cached = ResolveAreaPointer(a[i].group, uint32_t(LnkBitByteOffset(a[i].group, a[i].offset)),
                                         uint32_t((uint64_t(a[i].offset % 8) + a[i].bits + 7) / 8), &flags);
      else
        a[i].cached = size != 0 ? ResolveAreaPointer(a[i].group, a[i].offset, size, &flags)
                                : ResolveAreaPointer(a[i].group, uint32_t(LnkBitByteOffset(a[i].group, a[i].offset)),
                                                     1, &flags);
    }
    pos += HopGetU32(r + pos);
  }
  // One lock around the whole copy pass when direct answers are set or mode is 1. Otherwise mode 2
  // locks per value where needed, and mode 0 copies without locking.
  const bool wholeLock = m_bDirectAnswer != 0 || mode == 1;
  // Mode 0 with direct answers may come without callbacks; the null checks here and at the unlock
  // skip them.
  if (wholeLock && lock != nullptr) lock(context);
  for (uint32_t i = 0, pos = 0; i < image->RecordCount(); ++i) {
    uint8_t* rec = r + pos;
    pos += HopGetU32(rec);
    const uint16_t flags = HopGetU16(rec + 8);
    if ((flags & LnkImageFlag::NoValue) != 0) continue;
    const uint32_t size = HopGetU32(rec + 4);
    uint8_t* value = rec + LnkImageValueOffset(HopGetU16(rec + 10));
    uint8_t* from = a[i].cached;
    if (from == nullptr) {
      // Memory that did not resolve leaves zeros in the value, one byte for a single bit.
      std::memset(value, 0, size != 0 ? size : 1);
      continue;
    }
    if (size == 0) {
      // A single bit becomes a byte holding 0 or 1. For offset 13, this is bit 5 of the byte that
      // holds it.
      value[0] = static_cast<uint8_t>((from[0] >> (a[i].offset % 8)) & 1);
    } else if (a[i].bits != 0) {
      // A bit run spans several bytes, so in mode 2 it is copied under the lock.
      if (mode == 2 && !wholeLock) lock(context);
      std::memset(value, 0, size);
      CopyBits(a[i].bits, value, from, 0, a[i].offset % 8);
      if (mode == 2 && !wholeLock) unlock(context);
    } else if (mode == 2 && !wholeLock && (size == 1 || size == 2 || size == 4)) {
      CopySingle(value, from, size);
    } else if (mode == 2 && !wholeLock) {
      lock(context);
      std::memcpy(value, from, size);
      unlock(context);
    } else {
      std::memcpy(value, from, size);
    }
    // Cleared so that the next fill resolves the address again rather than reusing this one.
    a[i].cached = nullptr;
  }
  if (wholeLock && unlock != nullptr) unlock(context);
  data->Release();
  return LnkErr::None;
}

// Writes the record count, the byte count and then the records; both counts are zero when there is
// no symbol data or no image. Data passed in by the caller stays held, while data acquired here is
// released.
MxResult CLnkWatchServerR0::SavePersistentImage(IMxDataStreamWriter* writer, CLnkSymbolData* given) {
  if (writer == nullptr) return MX_E_POINTER;
  CLnkSymbolData* data = given != nullptr ? given : AcquireSymbolData();
  CLnkPersistentImage* image = data != nullptr ? data->PersistentImage() : nullptr;
  MxResult r = writer->WriteU32(image != nullptr ? image->RecordCount() : 0);
  if (MxSucceeded(r)) r = writer->WriteU32(image != nullptr ? image->Bytes() : 0);
  if (MxSucceeded(r) && image != nullptr && image->Bytes() != 0) r = writer->WriteBytes(image->Records(), image->Bytes());
  if (given == nullptr && data != nullptr) data->Release();
  return r;
}

// Digest input of an image with every value area read as zeros (the image as built).
static void LnkDigestImageAsBuilt(const uint8_t* records, uint32_t bytes, CLnkMd5* md5) {
  // The zeros that stand for the value bytes are fed in chunks of at most 64 bytes.
  static const uint8_t kZeros[64] = {};
  uint64_t at = 0;
  while (at < bytes) {
    const uint8_t* r = records + at;
    const uint64_t left = bytes - at;
    // With fewer than a head's bytes left, length reads as 0. The record then takes the raw
    // branch, which consumes the rest of the bytes.
    const uint64_t length = left >= kLnkImageRecordHead ? HopGetU32(r) : 0;
    const uint16_t flags = left >= kLnkImageRecordHead ? HopGetU16(r + 8) : 0;
    const uint64_t valueAt = left >= kLnkImageRecordHead ? LnkImageValueOffset(HopGetU16(r + 10)) : 0;
    // Flag 0x4000 keeps the record's last 16 bytes out of the value area. If the length is below
    // 16, the unsigned subtraction wraps, valueEnd exceeds length, and the record is hashed raw.
    const uint64_t valueEnd = length - ((flags & 0x4000u) != 0 ? 16 : 0);
    if (length < kLnkImageRecordHead || length > left || (flags & 0x8000u) != 0 || valueEnd < valueAt ||
        valueEnd > length) {
      // A record without value (or one this walk cannot read) counts as it stands.
      const uint64_t n = length >= kLnkImageRecordHead && length <= left ? length : left;
      // A record whose length fits is taken whole; otherwise everything left is taken, which ends
      // the walk. Each step takes at least one byte, so the loop always ends.
      md5->Update(r, static_cast<uint32_t>(n));
      at += n;
      continue;
    }
    // For example, a record of 48 bytes with its value at 20 and flag 0x4000 hashes bytes 0 to 19,
    // then 12 zeros, then bytes 32 to 47.
    md5->Update(r, static_cast<uint32_t>(valueAt));
    for (uint64_t z = valueEnd - valueAt; z != 0;) {
      const uint32_t n = static_cast<uint32_t>(z < sizeof kZeros ? z : sizeof kZeros);
      md5->Update(kZeros, n);
      z -= n;
    }
    md5->Update(r + valueEnd, static_cast<uint32_t>(length - valueEnd));
    at += length;
  }
}

// The digest covers a head of six counts, one inner digest each for the symbol table, the type
// table and the image as built, and finally the pool 0 count. Each area adds a fixed 16 bytes; an
// empty area adds nothing.
MxResult CLnkWatchServerR0::GetStateDigest(uint8_t digest[16]) {
  CLnkSymbolData* data = AcquireSymbolData();
  if (data == nullptr) return MX_E_FAIL;
  const CLnkPersistentImage* image = data->PersistentImage();
  uint8_t head[24];
  HopPutU32(head, data->SymbolCount());
  HopPutU32(head + 4, data->SymbolBytes());
  HopPutU32(head + 8, data->TypeCount());
  HopPutU32(head + 12, data->TypeBytes());
  HopPutU32(head + 16, image != nullptr ? image->RecordCount() : 0);
  HopPutU32(head + 20, image != nullptr ? image->Bytes() : 0);
  CLnkMd5 md5;
  md5.Update(head, sizeof head);
  auto area = [&](const void* bytes, uint32_t length) {
    if (length == 0) return;
    CLnkMd5 inner;
    inner.Update(bytes, length);
    inner.Final();
    md5.Update(inner.Digest(), 16);
  };
  area(data->SymbolTable(), data->SymbolBytes());
  area(data->TypeTable(), data->TypeBytes());
  // The persistent image is the third area, taken as it was built: value areas read as
  // zeros. Values copied in later must not change the digest, or a retained state saved
  // after a persistent save would never match its own table again.
  if (image != nullptr && image->Bytes() != 0) {
    CLnkMd5 inner;
    LnkDigestImageAsBuilt(image->Records(), image->Bytes(), &inner);
    inner.Final();
    md5.Update(inner.Digest(), 16);
  }
  // A change in the count of pool 0 alone changes the digest.
  uint8_t pool0[4];
  HopPutU32(pool0, data->Pools().PoolCount(0));
  md5.Update(pool0, 4);
  md5.Final();
  std::memcpy(digest, md5.Digest(), 16);
  data->Release();
  return MX_OK;
}

namespace {
// The work area of a restore: the path text and its length at every level.
struct PathArea {
  // Holds the path of the current record. The name of level n is written right after the end of
  // level n-1's path.
  char text[kPathMax];
  // Entry n is the end of level n's path, which becomes the prefix of the level below.
  uint32_t length[kLevelsMax];
  // Restores start with no level known; a record deeper than level 0 before any level-zero record
  // fails.
  int32_t deepest = -1;  // deepest level whose length is known
};

// Count includes the first symbol, which is already named. Count 2 appends `one`; count 5 appends
// " 4" followed by `more`; count 1 appends nothing.
void AppendCount(char* text, size_t room, uint32_t count, const char* one, const char* more) {
  size_t at = std::strlen(text);
  if (count == 2) {
    MxSnprintf(text + at, room - at, "%s", one);
  } else if (count > 2) {
    MxSnprintf(text + at, room - at, " %lu%s", static_cast<unsigned long>(count - 1), more);
  }
}

// What became of one record.
enum class RecordOutcome { None, Full, Partly, Failed };

// Restores the records of one stream or image in order: each record is checked against
// its own length, the work area and the symbol it names before anything is written.
class RecordRestore {
 public:
  // A saved table without types is treated as none, so a type whose GUID changed fails as
  // incompatible instead of being restored item by item.
  RecordRestore(CLnkWatchServerR0* server, CLnkSymbolData* data, const CLnkSymbolData* saved, PathArea* area)
      : m_server(server), m_data(data), m_saved(saved != nullptr && saved->TypeCount() != 0 ? saved : nullptr),
        m_area(area) {}

  // The record of `length` bytes (its length word included); the path text names it.
  RecordOutcome Run(const uint8_t* rec, uint32_t length) {
    // The error and name are reset per record, since Error and Name are read after each Run.
    m_error = LnkErr::None;
    m_name = "?";
    const uint32_t size = HopGetU32(rec + 4);
    const uint16_t flags = HopGetU16(rec + 8);
    const uint32_t nameLength = HopGetU16(rec + 10);
    const uint32_t level = flags & LnkImageFlag::LevelMask;
    const bool hasValue = (flags & LnkImageFlag::NoValue) == 0;
    const uint64_t valueAt = LnkImageValueOffset(nameLength);
    // The GUID starts at the end of the value rounded up to 4 bytes: a value at 22 of 5 bytes
    // gives (27 + 3) & ~3 = 28.
    const uint64_t guidAt = (valueAt + size + 3) & ~3ull;
    // The record must hold its name, its value and its GUID.
    const bool nameOk =
        uint64_t(kLnkImageRecordHead) + nameLength < length && rec[kLnkImageRecordHead + nameLength] == 0;
    bool fits = nameOk;
    // A single bit (size 0) still takes one value byte.
    if (hasValue) fits = fits && valueAt + (size != 0 ? size : 1) <= length;  // size 0: one bit
    if ((flags & LnkImageFlag::Guid) != 0) fits = fits && guidAt + 16 <= length;
    const char* name = reinterpret_cast<const char*>(rec + kLnkImageRecordHead);
    if (nameOk) m_name = name;
    // The path of this level: the prefix of the level above, then this name.
    const uint32_t prefix =
        level == 0 ? 0 : (int32_t(level) - 1 <= m_area->deepest ? m_area->length[level - 1] : kPathMax);
    if (!fits || level >= kLevelsMax || prefix == kPathMax || uint64_t(prefix) + nameLength >= kPathMax) {
      // A failed level-zero record leaves no symbol, so the member records that follow count as
      // nothing or fail.
      if (level == 0) m_levelZero = nullptr;
      // A member record without a value only gives its path to deeper records, so its failure is
      // not counted.
      if (!hasValue && level != 0) return RecordOutcome::None;
      // A record too short for its own parts counts as a size mismatch; a path too long or too
      // deep counts as not found.
      return Fail(fits ? LnkErr::NotFound : LnkErr::SizeWrong);
    }
    // The name is appended right after the prefix, with nothing placed between them.
    std::memcpy(m_area->text + prefix, name, nameLength);
    m_area->text[prefix + nameLength] = 0;
    m_area->length[level] = prefix + nameLength;
    m_area->deepest = int32_t(level);
    m_name = m_area->text;
    const uint8_t* value = rec + valueAt;
    const uint8_t* guid = (flags & LnkImageFlag::Guid) != 0 ? rec + guidAt : nullptr;
    // Counts every byte from the value to the record's end, padding and GUID included.
    const uint32_t valueLength = uint32_t(length - valueAt);

    if (level == 0) {
      const LnkSymbolEntry* s = m_data->FindSymbolByName(m_area->text, nameLength, false);
      // Interface symbols are kept out, so their records fail and the records below them are
      // skipped.
      m_levelZero = s != nullptr && (s->Flags() & kSymInterface) == 0 ? s : nullptr;
      if (!hasValue) return RecordOutcome::None;
      return Symbol(size, value, valueLength, guid);
    }
    // Member records need a usable level-zero symbol above them; without one, they count as
    // nothing.
    if (!hasValue || m_levelZero == nullptr) return RecordOutcome::None;
    return MemberPath(level, size, value, valueLength, guid);
  }
  LnkError Error() const { return m_error; }
  const char* Name() const { return m_name; }

 private:
  RecordOutcome Fail(LnkError error) {
    m_error = error;
    return RecordOutcome::Failed;
  }
  // Items written against the items the current type holds.
  RecordOutcome ByItems(uint32_t pathLength, const uint8_t* guid, const uint8_t* value, uint32_t valueLength,
                        const LnkDataTypeEntry* current) {
    // The result is the number of items written. None written fails as not found; all the items of
    // the current type counts as full, fewer as partly.
    const uint64_t written = LnkRestoreItemsByGuid(m_server, m_data, m_saved, m_area->text, pathLength, kPathMax,
                                                   guid, value, valueLength);
    if (written == 0) return Fail(LnkErr::NotFound);
    return written == m_data->CountTypeItems(current) ? RecordOutcome::Full : RecordOutcome::Partly;
  }

  // The checks run in order: the symbol is found, it is persistent, its type GUID matches, then
  // bit symbols are written by handle and all others by size into their memory.
  RecordOutcome Symbol(uint32_t size, const uint8_t* value, uint32_t valueLength, const uint8_t* guid) {
    const LnkSymbolEntry* s = m_levelZero;
    if (s == nullptr) return Fail(LnkErr::NotFound);
    // This gives the "not persistent anymore" reason in the log.
    if ((s->Flags() & LnkPersistFlag::Symbol) == 0) return Fail(LnkErr::InvalidState);
    const LnkDataTypeEntry* type = m_data->FindDataType(s->TypeName(), s->TypeNameLength());
    // The comparison is made only when both the record and the symbol carry a GUID; otherwise the
    // bytes are written as they stand once the size matches.
    if (guid != nullptr && s->TypeGuid() != nullptr && std::memcmp(guid, s->TypeGuid(), 16) != 0) {
      // The type changed since the value was saved: item by item with the saved types,
      // never the old bytes into the new layout.
      if (m_saved == nullptr) return Fail(LnkErr::DataInvalid);
      return ByItems(m_area->length[0], guid, value, valueLength, type);
    }
    if ((s->Flags() & LnkSymFlag::Bit) != 0) {
      // A bit symbol is written through its handle. Size 0 sends the one byte that holds the bit.
      LnkSymbolIndexEntry* entry = m_data->FindSymbol(s->Name(), s->NameLength());
      if (entry == nullptr) return Fail(LnkErr::NotFound);
      const LnkError e = MxLnkErrorOf(
          m_server->WriteSymbolValue(LnkGroup::ValueByHandle, entry->handle, size != 0 ? size : 1, value));
      return e == LnkErr::None ? RecordOutcome::Full : Fail(e);
    }
    if (size != s->Size()) return Fail(LnkErr::SizeWrong);  // never more (or less) than the symbol holds
    uint32_t areaFlags = 0;
    // A single bit is addressed by the byte that holds it.
    const uint32_t at = size != 0 ? s->IndexOffset() : uint32_t(LnkBitByteOffset(s->IndexGroup(), s->IndexOffset()));
    uint8_t* memory = m_server->ResolveAreaPointer(s->IndexGroup(), at,
                                                   size != 0 ? size : 1, &areaFlags);
    // A symbol without memory has nothing to restore, so it counts as fully restored.
    if (memory == nullptr) return RecordOutcome::Full;  // no memory: nothing to write
    m_server->LockSymbolData();
    if (size == 0) {
      // Bit offset 13 gives mask 0x20. Only the low bit of the saved byte sets or clears it, and
      // the other bits of the byte are kept.
      const uint8_t mask = static_cast<uint8_t>(1u << (s->IndexOffset() % 8));
      memory[0] = static_cast<uint8_t>((value[0] & 1) != 0 ? memory[0] | mask : memory[0] & ~mask);
    } else if (type == nullptr) {
      std::memcpy(memory, value, size);  // a plain type: the whole value
    } else if ((type->Flags() & kTypeNoCopy) == 0) {
      CopyValueByType(m_data, type, memory, value, size);
    }
    m_server->UnlockSymbolData();
    return RecordOutcome::Full;
  }

  // Gets a handle for the path. Static handles write nothing; dynamic handles are checked under
  // the pool lock for GUID and size, then written by handle or item by item, and every handle
  // obtained here is released at the end.
  RecordOutcome MemberPath(uint32_t level, uint32_t size, const uint8_t* value, uint32_t valueLength,
                           const uint8_t* guid) {
    uint32_t handle = 0;
    if (m_server->GetHandleByName(m_data, m_area->text, m_area->length[level], &handle) != LnkErr::None || handle == 0)
      return Fail(LnkErr::NotFound);
    if ((handle & kLnkHandleDynamic) == 0) return RecordOutcome::Full;  // a static handle writes nothing
    LnkError error = LnkErr::None;
    bool byItems = false;
    // The pool lock is held only while the entry is read; the write itself runs after Unlock.
    m_data->Pools().Lock();
    LnkDynSymbolArrayEntry* entry = nullptr;
    const LnkError e = m_server->ResolveDynHandle(m_data, handle, &entry);
    // Members of plain types have no type entry; their size is what is checked.
    const LnkDataTypeEntry* type = e == LnkErr::None ? entry->pDType : nullptr;
    // A handle that no longer resolves, or an entry without a symbol, counts as not found.
    if (e != LnkErr::None || entry->pSym == nullptr) {
      error = LnkErr::NotFound;
    } else if (guid != nullptr && type != nullptr && type->TypeGuid() != nullptr &&
               std::memcmp(guid, type->TypeGuid(), 16) != 0) {
      // A changed type is restored item by item when saved types exist; otherwise it fails as
      // incompatible.
      byItems = m_saved != nullptr;
      if (!byItems) error = LnkErr::DataInvalid;
    } else if (size != entry->size) {
      error = LnkErr::SizeWrong;
    }
    m_data->Pools().Unlock();
    RecordOutcome outcome;
    if (error != LnkErr::None) {
      outcome = Fail(error);
    } else if (byItems) {
      outcome = ByItems(m_area->length[level], guid, value, valueLength, type);
    } else {
      error = MxLnkErrorOf(m_server->WriteSymbolValue(LnkGroup::ValueByHandleTyped, handle, size, value));
      outcome = error == LnkErr::None ? RecordOutcome::Full : Fail(error);
    }
    // Released on every path once a handle was obtained, including failures.
    MxIgnore(m_server->ReleaseHandle(handle), "a handle already gone leaves nothing to undo");
    return outcome;
  }

  CLnkWatchServerR0* m_server;
  CLnkSymbolData* m_data;
  const CLnkSymbolData* m_saved;
  PathArea* m_area;
  const LnkSymbolEntry* m_levelZero = nullptr;
  LnkError m_error;
  const char* m_name = "?";
};
}  // namespace

namespace {
// The records of a stream as a whole: `count` records whose length words (each at least
// a record head, each counting its own word) add up to exactly `total` bytes. 0 when
// they do, else the number (1-based) of the first record that does not fit and, in
// *at, where it begins; count + 1 when the records end before the total.
uint64_t CheckRecordWalk(const uint8_t* bytes, uint32_t count, uint32_t total, uint64_t* at) {
  // For example, count 2, total 100 and lengths 40 and 60 end at 100, giving 0. Lengths 40 and 70
  // give 2 with *at 40. Lengths 40 and 50 end at 90, giving 3 with *at 90.
  uint64_t pos = 0;
  for (uint32_t n = 0; n < count; ++n) {
    *at = pos;
    // The length word itself must lie inside the total before it is read.
    if (pos + 4 > total) return uint64_t(n) + 1;
    const uint32_t length = HopGetU32(bytes + pos);
    // Each record must be at least a head long, which also ensures the walk moves forward.
    if (length < kLnkImageRecordHead || pos + length > total) return uint64_t(n) + 1;
    pos += length;
  }
  *at = pos;
  return pos == total ? 0 : uint64_t(count) + 1;
}
}  // namespace

// *result stays 0 when nothing was restored, becomes 1 when every value of the installed image
// came back, and 2 when some values came back. Every outcome but a null stream returns MX_OK;
// problems only reach the log.
MxResult CLnkWatchServerR0::RestorePersistentData(IMxBase* stream, uint8_t* result, CLnkSymbolData* savedTypes) {
  if (result != nullptr) *result = 0;
  if (stream == nullptr) return MX_E_POINTER;
  IMxDataStreamRecords* records = nullptr;
  IMxDataStreamReader* reader = nullptr;
  // A stream without a record header restores nothing, and this is not logged.
  if (MxFailed(stream->QueryInterface(MxIids::DataStreamRecords, reinterpret_cast<void**>(&records)))) return MX_OK;
  uint32_t count = 0, total = 0;
  MxResult r = records->GetRecordCount(&count);
  if (MxSucceeded(r)) r = records->GetTotalSize(&total);
  records->Release();
  CLnkLogSink* log = GetLogSink();
  if (MxFailed(r)) {
    if (log != nullptr)
      MxIgnore(LnkLogFmt(log, kLnkLogError, "Persistent data not restored: the stream has no record header: %s.",
                         MxResultText(r).text),
               "nowhere else to log to");
    return MX_OK;
  }
  // An empty stream restores nothing, and *result stays 0.
  if (total == 0) return MX_OK;
  if (MxFailed(stream->QueryInterface(MxIids::DataStreamReader, reinterpret_cast<void**>(&reader)))) return MX_OK;
  // The whole stream is read and checked against its header before any value is
  // written: a stream cut short or with a record that does not add up is refused as a
  // whole, never restored in part.
  uint64_t remaining = 0;
  if (MxFailed(reader->GetRemaining(&remaining)) || remaining < total) {
    if (log != nullptr)
      MxIgnore(
          LnkLogFmt(log, kLnkLogError,
                    "Persistent data not restored: the stream holds %llu bytes of records, its header says %lu records "
                    "of %lu bytes.",
                    static_cast<unsigned long long>(remaining), static_cast<unsigned long>(count),
                    static_cast<unsigned long>(total)),
          "nowhere else to log to");
    reader->Release();
    return MX_OK;
  }
  CLnkSymbolData* data = AcquireSymbolData();
  PathArea* area = static_cast<PathArea*>(ModuleMemAlloc(sizeof(PathArea)));
  uint8_t* bytes = static_cast<uint8_t*>(ModuleMemAlloc(total));
  Restore* outcome = static_cast<Restore*>(ModuleMemAlloc(sizeof(Restore)));
  // Missing symbol data or any failed allocation ends the restore quietly, since the log message
  // below needs all of them.
  bool readOk = data != nullptr && area != nullptr && bytes != nullptr && outcome != nullptr;
  // Read in pieces, as a record longer than a piece is.
  for (uint32_t at = 0; readOk && at < total;) {
    const uint32_t step = total - at < kPieceMax ? total - at : kPieceMax;
    readOk = MxSucceeded(reader->ReadBytes(bytes + at, step));
    at += step;
  }
  uint64_t badAt = 0;
  // The walk runs only on bytes read in full. A non-zero result above count marks records that end
  // before the total.
  const uint64_t bad = readOk ? CheckRecordWalk(bytes, count, total, &badAt) : 0;
  if (!readOk || bad != 0) {
    if (log != nullptr && data != nullptr && area != nullptr && bytes != nullptr && outcome != nullptr) {
      if (!readOk)
        MxIgnore(LnkLogFmt(log, kLnkLogError, "Persistent data not restored: the stream could not be read (%lu bytes).",
                           static_cast<unsigned long>(total)),
                 "nowhere else to log to");
      else if (bad > count)
        MxIgnore(LnkLogFmt(log, kLnkLogError,
                           "Persistent data not restored: its %lu records end at byte %llu, its header says %lu bytes.",
                           static_cast<unsigned long>(count), static_cast<unsigned long long>(badAt),
                           static_cast<unsigned long>(total)),
                 "nowhere else to log to");
      else
        MxIgnore(
            LnkLogFmt(log, kLnkLogError,
                      "Persistent data not restored: record %llu of %lu at byte %llu runs past the %lu bytes of the "
                      "header.",
                      static_cast<unsigned long long>(bad), static_cast<unsigned long>(count),
                      static_cast<unsigned long long>(badAt), static_cast<unsigned long>(total)),
            "nowhere else to log to");
    }
    ModuleMemFree(area);
    ModuleMemFree(bytes);
    ModuleMemFree(outcome);
    if (data != nullptr) data->Release();
    reader->Release();
    return MX_OK;
  }
  // ModuleMemAlloc gives raw memory; the placement news set deepest to -1 and the tallies and
  // messages to zero.
  new (area) PathArea();
  new (outcome) Restore();
  // Raised for the span in which values are written, and lowered before the buffers are freed.
  ++m_nRestoreCount;
  // Complete when every value of the installed table's image came back.
  uint32_t valueRecords = 0;
  // Counts the records with a value in the installed table's image; *result becomes 1 only when
  // the fully restored records match this number.
  if (const CLnkPersistentImage* image = data->PersistentImage()) {
    for (uint32_t i = 0, pos = 0; i < image->RecordCount(); ++i) {
      if ((HopGetU16(image->Records() + pos + 8) & LnkImageFlag::NoValue) == 0) ++valueRecords;
      pos += HopGetU32(image->Records() + pos);
    }
  }

  RecordRestore restore(this, data, savedTypes, area);
  // The length words here were already checked by CheckRecordWalk, so the walk stays inside the
  // buffer.
  for (uint32_t n = 0, pos = 0; n < count; ++n) {
    const uint32_t length = HopGetU32(bytes + pos);
    const RecordOutcome done = restore.Run(bytes + pos, length);
    pos += length;
    switch (done) {
      case RecordOutcome::Full: ++outcome->full; break;
      case RecordOutcome::Partly:
        // Only the first partly restored record is named, by its path text or "?" when its name
        // could not be read.
        if (outcome->partly++ == 0)
          MxSnprintf(outcome->firstPartly, sizeof outcome->firstPartly,
                        "Persistent data of symbol '%s' partly restored.", restore.Name());
        break;
      case RecordOutcome::Failed:
        // As with partly restored records, only the first failure is named, followed by its
        // reason.
        if (outcome->failed++ == 0)
          MxSnprintf(outcome->firstFailure, sizeof outcome->firstFailure,
                        "Persistent data of symbol '%s' not restored.%s", restore.Name(), Reason(restore.Error()));
        break;
      case RecordOutcome::None: break;
    }
  }

  if (outcome->failed != 0) {
    AppendCount(outcome->firstFailure, sizeof outcome->firstFailure, outcome->failed,
                " Another symbol also not restored.", " further symbols also not restored.");
    // The summaries are logged at detail level, while a refused stream is logged as an error.
    if (log != nullptr) MxIgnore(LnkLogFmt(log, kLnkLogDetail, "%s", outcome->firstFailure), "nowhere else to log to");
  }
  if (outcome->partly != 0) {
    AppendCount(outcome->firstPartly, sizeof outcome->firstPartly, outcome->partly,
                " Another symbol also partly restored.", " further symbols also partly restored.");
    if (log != nullptr) MxIgnore(LnkLogFmt(log, kLnkLogDetail, "%s", outcome->firstPartly), "nowhere else to log to");
  }
  if (result != nullptr) {
    // Any failure or partly restored record keeps the result at 2. With no record written at all,
    // it stays 0.
    if (outcome->full != 0 && outcome->full == valueRecords && outcome->failed == 0 && outcome->partly == 0) {
      *result = 1;
    } else if (outcome->full + outcome->partly != 0) {
      *result = 2;
    }
  }
  --m_nRestoreCount;
  ModuleMemFree(area);
  ModuleMemFree(bytes);
  ModuleMemFree(outcome);
  data->Release();
  reader->Release();
  return MX_OK;
}

// Writes the installed table's own image back into memory and always returns 0. Records flagged
// NotRestored are skipped, and the walk stops at the first length word that is too short or runs
// past the image.
uint32_t CLnkWatchServerR0::RestorePersistentImage() {
  CLnkSymbolData* data = AcquireSymbolData();
  if (data == nullptr) return 0;
  const CLnkPersistentImage* image = data->PersistentImage();
  PathArea* area = image != nullptr ? static_cast<PathArea*>(ModuleMemAlloc(sizeof(PathArea))) : nullptr;
  if (area == nullptr) {
    data->Release();
    return 0;
  }
  new (area) PathArea();
  ++m_nRestoreCount;
  // The table's own image, with the table itself as the saved types; nothing counted.
  RecordRestore restore(this, data, data, area);
  for (uint32_t i = 0, pos = 0; i < image->RecordCount(); ++i) {
    const uint8_t* rec = image->Records() + pos;
    const uint32_t length = HopGetU32(rec);
    if (length < kLnkImageRecordHead || uint64_t(pos) + length > image->Bytes()) break;
    pos += length;
    // A skipped record leaves the path area unchanged, so its deeper records find no prefix and
    // fail.
    if ((HopGetU16(rec + 8) & LnkImageFlag::NotRestored) != 0) continue;
    restore.Run(rec, length);
  }
  --m_nRestoreCount;
  ModuleMemFree(area);
  data->Release();
  return 0;
}

namespace {
// Types marked for the image. When any is marked, only these are saved.
constexpr uint32_t kTypeForImage = 0x200000;
// 64 MiB; a larger saved table is refused before any allocation.
constexpr uint32_t kTypeTableMax = 64u << 20;  // largest saved type table taken back
}  // namespace

// Writes the type count, the byte total and then the entries in table order. It saves the marked
// types, or every type when none is marked but an image exists, or a header of zeros otherwise.
MxResult CLnkWatchServerR0::SaveTypeTable(IMxDataStreamWriter* writer, CLnkSymbolData* given) {
  if (writer == nullptr) return MX_E_POINTER;
  CLnkSymbolData* data = given != nullptr ? given : AcquireSymbolData();
  uint32_t count = 0;
  uint64_t bytes = 0;
  bool marked = false;
  for (uint32_t i = 0; data != nullptr && i < data->TypeCount(); ++i) {
    const LnkDataTypeEntry* t = data->TypeAt(i)->type;
    if ((t->Flags() & kTypeForImage) == 0) continue;
    marked = true;
    ++count;
    bytes += t->EntryLength();
  }
  // With no marked type, the whole table is saved, but only if a persistent image exists.
  const bool all = !marked && data != nullptr && data->PersistentImage() != nullptr;
  if (all) {
    count = data->TypeCount();
    bytes = 0;
    for (uint32_t i = 0; i < count; ++i) bytes += data->TypeAt(i)->type->EntryLength();
  }
  MxResult r = writer->WriteU32(marked || all ? count : 0);
  if (MxSucceeded(r)) r = writer->WriteU32(marked || all ? uint32_t(bytes) : 0);
  // In the marked case, the same flag test as in the count pass selects the entries, so the
  // written bytes match the header.
  for (uint32_t i = 0; MxSucceeded(r) && (marked || all) && i < data->TypeCount(); ++i) {
    const LnkDataTypeEntry* t = data->TypeAt(i)->type;
    if (marked && (t->Flags() & kTypeForImage) == 0) continue;
    r = writer->WriteBytes(t->Raw(), t->EntryLength());
  }
  if (given == nullptr && data != nullptr) data->Release();
  return r;
}

// Reads a table written by SaveTypeTable and builds a symbol data holding types only. Every
// refusal is logged with the header's counts, except a failed allocation.
bool CLnkWatchServerR0::LoadTypeTable(IMxDataStreamReader* reader, CLnkSymbolData** out) {
  if (out == nullptr || reader == nullptr) return false;
  *out = nullptr;
  uint32_t count = 0, bytes = 0;
  CLnkLogSink* log = GetLogSink();
  auto refuse = [&](const char* why) {
    if (log != nullptr)
      MxIgnore(LnkLogFmt(log, kLnkLogError, "Saved type table not loaded: %lu types of %lu bytes, %s.",
                         static_cast<unsigned long>(count), static_cast<unsigned long>(bytes), why),
               "nowhere else to log to");
    return false;
  };
  if (MxFailed(reader->ReadU32(&count)) || MxFailed(reader->ReadU32(&bytes)))
    return refuse("the stream ends inside its header");
  // Nothing is allocated for more bytes than the stream still holds.
  uint64_t remaining = 0;
  if (MxFailed(reader->GetRemaining(&remaining)) || remaining < bytes) return refuse("more than the stream holds");
  // Each type needs at least an entry head, so 3 types in 10 bytes are refused; 0 types in 0 bytes
  // pass and give an empty table.
  if (bytes > kTypeTableMax || uint64_t(count) * kLnkDataTypeEntryHead > bytes)
    return refuse("not a table of that many types");
  // At least one byte is allocated, so an empty table still has a buffer to pass on.
  uint8_t* types = static_cast<uint8_t*>(ModuleMemAlloc(bytes != 0 ? bytes : 1));
  if (types == nullptr) return false;
  bool ok = bytes == 0 || MxSucceeded(reader->ReadBytes(types, bytes));
  if (!ok) refuse("the stream could not be read");
  if (ok) {
    // A table of types only: the store checks every record against the byte total.
    uint8_t head[LnkDownloadHead::Size] = {};
    // A download head of format 3 with only the type counts set, so Create reads the buffer as a
    // type table.
    head[LnkDownloadHead::Format] = 3;
    HopPutU16(head + LnkDownloadHead::HeaderLength, LnkDownloadHead::Size);
    HopPutU32(head + LnkDownloadHead::TypeCount, count);
    HopPutU32(head + LnkDownloadHead::TypeBytes, bytes);
    *out = CLnkSymbolData::Create(head, types, types, nullptr);
    ok = *out != nullptr;
    if (!ok) refuse("its records do not add up");
  }
  ModuleMemFree(types);
  return ok;
}

// Each listed place is read as an interface pointer; every non-null pointer is released. With
// clear, the place is zeroed afterwards; without it, the place keeps the released pointer.
void CLnkWatchServerR0::ReleaseInterfacePointers(bool clear) {
  CLnkSymbolData* data = AcquireSymbolData();
  if (data == nullptr) return;
  if (const CLnkInterfaceList* list = data->InterfaceList()) {
    for (uint32_t i = 0; i < list->Count(); ++i) {
      uint32_t flags = 0;
      uint8_t* place = ResolveAreaPointer(list->Entries()[i].group, list->Entries()[i].offset, sizeof(void*), &flags);
      if (place == nullptr) continue;
      IMxBase* object;
      std::memcpy(&object, place, sizeof object);
      if (object == nullptr) continue;
      object->Release();
      if (clear) std::memset(place, 0, sizeof object);
    }
  }
  data->Release();
}
