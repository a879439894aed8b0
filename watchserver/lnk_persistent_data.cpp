// Persistent data: the image filled with current values and written to a data stream,
// the restore of saved values by symbol path, and the digest of the installed table.
#include <cstdio>
#include <cstring>
#include <new>

#include "module/base/mx_alloc.h"
#include "watchserver/lnk_md5.h"
#include "watchserver/lnk_persistent_image.h"
#include "watchserver/lnk_symbol_values.h"
#include "watchserver/lnk_watch_server.h"

namespace {
constexpr uint32_t kPieceMax = 65536;          // records longer than this are read in pieces
constexpr uint32_t kRecordMax = 16u << 20;     // longest record a restore takes
constexpr uint32_t kPathMax = 768;             // work area: the path text
constexpr uint32_t kLevelsMax = 64;            // work area: prefix length per level
constexpr uint32_t kSymInterface = 0x10;
constexpr uint32_t kTypeNoCopy = 0x80000;

struct Restore {
  uint32_t full = 0;
  uint32_t partly = 0;
  uint32_t failed = 0;
  char firstFailure[kPathMax + 128] = {};
  char firstPartly[kPathMax + 128] = {};
};

const char* Reason(uint32_t error) {
  switch (error) {
    case LnkErr::SizeWrong: return " Symbol has different size.";
    case LnkErr::DataInvalid: return " Symbol type incompatible.";
    case LnkErr::NotFound: return " Symbol not found.";
    case LnkErr::InvalidState: return " Symbol not persistent anymore.";
    default: return "";
  }
}

// Single accesses for values of 1, 2 and 4 bytes (another task may write them).
void CopySingle(uint8_t* to, const uint8_t* from, uint32_t n) {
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

uint32_t CLnkWatchServerR0::FillPersistentImage(uint32_t mode, void* context, LnkLockCallback lock,
                                                LnkLockCallback unlock) {
  if (mode != 0 && (context == nullptr || lock == nullptr || unlock == nullptr)) return LnkErr::Incompatible;
  CLnkSymbolData* data = AcquireSymbolData();
  if (data == nullptr) return 0;
  CLnkPersistentImage* image = data->PersistentImage();
  if (image == nullptr) {
    data->Release();
    return 0;
  }
  uint8_t* r = image->Records();
  LnkImageAddress* a = image->Addresses();
  for (uint32_t i = 0, pos = 0; i < image->RecordCount(); ++i) {
    const uint32_t size = HopGetU32(r + pos + 4);
    if ((HopGetU16(r + pos + 8) & LnkImageFlag::NoValue) == 0 && a[i].cached == nullptr) {
      uint32_t flags = 0;
      // A single bit (size 0) asks for the byte that holds it.
      a[i].cached = size != 0 ? ResolveAreaPointer(a[i].group, a[i].offset, size, &flags)
                              : ResolveAreaPointer(a[i].group, a[i].offset / 8, 1, &flags);
    }
    pos += HopGetU32(r + pos);
  }
  const bool wholeLock = m_bDirectAnswer != 0 || mode == 1;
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
      std::memset(value, 0, size != 0 ? size : 1);
      continue;
    }
    if (size == 0) {
      value[0] = static_cast<uint8_t>((from[0] >> (a[i].offset % 8)) & 1);
    } else if (mode == 2 && !wholeLock && (size == 1 || size == 2 || size == 4)) {
      CopySingle(value, from, size);
    } else if (mode == 2 && !wholeLock) {
      lock(context);
      std::memcpy(value, from, size);
      unlock(context);
    } else {
      std::memcpy(value, from, size);
    }
    a[i].cached = nullptr;
  }
  if (wholeLock && unlock != nullptr) unlock(context);
  data->Release();
  return 0;
}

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
  // The image follows from the two tables; its values change, so only its sizes count.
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
  char text[kPathMax];
  uint32_t length[kLevelsMax];
  int32_t deepest = -1;  // deepest level whose length is known
};

void AppendCount(char* text, size_t room, uint32_t count, const char* one, const char* more) {
  size_t at = std::strlen(text);
  if (count == 2) {
    std::snprintf(text + at, room - at, "%s", one);
  } else if (count > 2) {
    std::snprintf(text + at, room - at, " %lu%s", static_cast<unsigned long>(count - 1), more);
  }
}
}  // namespace

MxResult CLnkWatchServerR0::RestorePersistentData(IMxBase* stream, uint8_t* result, CLnkSymbolData* savedTypes) {
  (void)savedTypes;  // values are restored whole; a changed type GUID is refused
  if (result != nullptr) *result = 0;
  if (stream == nullptr) return MX_E_POINTER;
  IMxDataStreamRecords* records = nullptr;
  IMxDataStreamReader* reader = nullptr;
  if (MxFailed(stream->QueryInterface(MxIids::DataStreamRecords, reinterpret_cast<void**>(&records)))) return MX_OK;
  uint32_t count = 0, total = 0;
  MxResult r = records->GetRecordCount(&count);
  if (MxSucceeded(r)) r = records->GetTotalSize(&total);
  records->Release();
  if (MxFailed(r) || total == 0) return MX_OK;
  if (MxFailed(stream->QueryInterface(MxIids::DataStreamReader, reinterpret_cast<void**>(&reader)))) return MX_OK;
  CLnkSymbolData* data = AcquireSymbolData();
  PathArea* area = static_cast<PathArea*>(ModuleMemAlloc(sizeof(PathArea)));
  uint8_t* piece = static_cast<uint8_t*>(ModuleMemAlloc(kPieceMax));
  Restore* outcome = static_cast<Restore*>(ModuleMemAlloc(sizeof(Restore)));
  if (data == nullptr || area == nullptr || piece == nullptr || outcome == nullptr) {
    ModuleMemFree(area);
    ModuleMemFree(piece);
    ModuleMemFree(outcome);
    if (data != nullptr) data->Release();
    reader->Release();
    return MX_OK;
  }
  new (area) PathArea();
  new (outcome) Restore();
  ++m_nRestoreCount;
  const LnkSymbolEntry* levelZero = nullptr;
  // Complete when every value of the installed table's image came back.
  uint32_t valueRecords = 0;
  if (const CLnkPersistentImage* image = data->PersistentImage()) {
    for (uint32_t i = 0, pos = 0; i < image->RecordCount(); ++i) {
      if ((HopGetU16(image->Records() + pos + 8) & LnkImageFlag::NoValue) == 0) ++valueRecords;
      pos += HopGetU32(image->Records() + pos);
    }
  }

  auto fail = [&](uint32_t error, const char* name) {
    if (outcome->failed++ == 0)
      std::snprintf(outcome->firstFailure, sizeof outcome->firstFailure,
                    "Persistent data of symbol '%s' not restored.%s", name, Reason(error));
  };

  for (uint32_t n = 0; n < count; ++n) {
    uint32_t length = 0;
    if (MxFailed(reader->ReadU32(&length))) break;
    // The length counts the whole record, its own word included.
    if (length < kLnkImageRecordHead || length > kRecordMax) {
      fail(LnkErr::SizeWrong, "?");
      break;  // nothing tells where the next record starts
    }
    uint8_t* rec = piece;
    uint8_t* big = nullptr;
    if (length > kPieceMax) {
      big = static_cast<uint8_t*>(ModuleMemAlloc(length));
      if (big == nullptr) break;
      rec = big;
    }
    HopPutU32(rec, length);
    bool readOk = true;
    for (uint32_t at = 4; at < length && readOk;) {
      const uint32_t step = length - at < kPieceMax ? length - at : kPieceMax;
      readOk = MxSucceeded(reader->ReadBytes(rec + at, step));
      at += step;
    }
    if (!readOk) {
      ModuleMemFree(big);
      break;
    }
    const uint32_t size = HopGetU32(rec + 4);
    const uint16_t flags = HopGetU16(rec + 8);
    const uint32_t nameLength = HopGetU16(rec + 10);
    const uint32_t level = flags & LnkImageFlag::LevelMask;
    const bool hasValue = (flags & LnkImageFlag::NoValue) == 0;
    const uint64_t valueAt = LnkImageValueOffset(nameLength);
    const uint64_t guidAt = (valueAt + size + 3) & ~3ull;
    // The record must hold its name, its value and its GUID.
    const bool nameOk = uint64_t(kLnkImageRecordHead) + nameLength < length && rec[kLnkImageRecordHead + nameLength] == 0;
    bool fits = nameOk;
    if (hasValue) fits = fits && valueAt + (size != 0 ? size : 1) <= length;  // size 0: one bit
    if ((flags & LnkImageFlag::Guid) != 0) fits = fits && guidAt + 16 <= length;
    const char* name = reinterpret_cast<const char*>(rec + kLnkImageRecordHead);
    // The path of this level: the prefix of the level above, then this name.
    const uint32_t prefix = level == 0 ? 0 : (int32_t(level) - 1 <= area->deepest ? area->length[level - 1] : kPathMax);
    if (!fits || level >= kLevelsMax || prefix == kPathMax || uint64_t(prefix) + nameLength >= kPathMax) {
      if (hasValue || level == 0) fail(fits ? LnkErr::NotFound : LnkErr::SizeWrong, nameOk ? name : "?");
      if (level == 0) levelZero = nullptr;
      ModuleMemFree(big);
      continue;
    }
    std::memcpy(area->text + prefix, name, nameLength);
    area->text[prefix + nameLength] = 0;
    area->length[level] = prefix + nameLength;
    area->deepest = int32_t(level);
    const uint8_t* value = rec + valueAt;
    const uint8_t* guid = (flags & LnkImageFlag::Guid) != 0 ? rec + guidAt : nullptr;

    uint32_t error = 0;
    if (level == 0) {
      const LnkSymbolEntry* s = data->FindSymbolByName(area->text, nameLength, false);
      levelZero = s != nullptr && (s->Flags() & kSymInterface) == 0 ? s : nullptr;
      if (!hasValue) {
        ModuleMemFree(big);
        continue;
      }
      if (levelZero == nullptr) {
        error = LnkErr::NotFound;
      } else if ((levelZero->Flags() & LnkPersistFlag::Symbol) == 0) {
        error = LnkErr::InvalidState;
      } else if (guid != nullptr && levelZero->TypeGuid() != nullptr && std::memcmp(guid, levelZero->TypeGuid(), 16) != 0) {
        error = LnkErr::DataInvalid;
      } else if ((levelZero->Flags() & LnkSymFlag::Bit) != 0) {
        LnkSymbolIndexEntry* entry = data->FindSymbol(levelZero->Name(), levelZero->NameLength());
        error = entry != nullptr ? WriteStaticValue(data, entry, false, size != 0 ? size : 1, value) : LnkErr::NotFound;
      } else if (size != levelZero->Size()) {
        error = LnkErr::SizeWrong;  // never more (or less) than the symbol holds
      } else {
        const LnkSymbolEntry* s2 = levelZero;
        uint32_t areaFlags = 0;
        uint8_t* memory = ResolveAreaPointer(s2->IndexGroup(), size != 0 ? s2->IndexOffset() : s2->IndexOffset() / 8,
                                             size != 0 ? size : 1, &areaFlags);
        if (memory != nullptr) {
          LockSymbolData();
          if (size == 0) {
            const uint8_t mask = static_cast<uint8_t>(1u << (s2->IndexOffset() % 8));
            memory[0] = static_cast<uint8_t>((value[0] & 1) != 0 ? memory[0] | mask : memory[0] & ~mask);
          } else {
            const LnkDataTypeEntry* type = data->FindDataType(s2->TypeName(), s2->TypeNameLength());
            if (type == nullptr) {
              std::memcpy(memory, value, size);  // a plain type: the whole value
            } else if ((type->Flags() & kTypeNoCopy) == 0) {
              LnkCopyValueByType(data, type, memory, value, size);
            }
          }
          UnlockSymbolData();
        }
      }
    } else {
      if (!hasValue || levelZero == nullptr) {
        ModuleMemFree(big);
        continue;
      }
      uint32_t handle = 0;
      if (GetHandleByName(data, area->text, area->length[level], &handle) != 0 || handle == 0) {
        error = LnkErr::NotFound;
      } else if ((handle & kLnkHandleDynamic) != 0) {
        data->Pools().Lock();
        LnkDynSymbolArrayEntry* entry = nullptr;
        const uint32_t e = ResolveDynHandle(data, handle, &entry);
        // Members of plain types have no type entry; their size is what is checked.
        const LnkDataTypeEntry* type = e == 0 ? entry->pDType : nullptr;
        if (e != 0 || entry->pSym == nullptr) {
          error = LnkErr::NotFound;
        } else if (guid != nullptr && type != nullptr && type->TypeGuid() != nullptr &&
                   std::memcmp(guid, type->TypeGuid(), 16) != 0) {
          error = LnkErr::DataInvalid;
        } else if (size != entry->size) {
          error = LnkErr::SizeWrong;
        }
        data->Pools().Unlock();
        if (error == 0) error = MxLnkErrorOf(WriteSymbolValue(LnkGroup::ValueByHandleTyped, handle, size, value));
        ReleaseHandle(handle);
      }
    }
    if (error != 0) {
      fail(error, area->text);
    } else {
      ++outcome->full;
    }
    ModuleMemFree(big);
  }

  CLnkLogSink* log = GetLogSink();
  if (outcome->failed != 0) {
    AppendCount(outcome->firstFailure, sizeof outcome->firstFailure, outcome->failed,
                " Another symbol also not restored.", " further symbols also not restored.");
    if (log != nullptr) LnkLogFmt(log, kLnkLogDetail, "%s", outcome->firstFailure);
  }
  if (outcome->partly != 0) {
    AppendCount(outcome->firstPartly, sizeof outcome->firstPartly, outcome->partly,
                " Another symbol also partly restored.", " further symbols also partly restored.");
    if (log != nullptr) LnkLogFmt(log, kLnkLogDetail, "%s", outcome->firstPartly);
  }
  if (result != nullptr) {
    if (outcome->full != 0 && outcome->full == valueRecords && outcome->failed == 0) {
      *result = 1;
    } else if (outcome->full + outcome->partly != 0) {
      *result = 2;
    }
  }
  --m_nRestoreCount;
  ModuleMemFree(area);
  ModuleMemFree(piece);
  ModuleMemFree(outcome);
  data->Release();
  reader->Release();
  return MX_OK;
}

namespace {
constexpr uint32_t kTypeForImage = 0x200000;
constexpr uint32_t kTypeTableMax = 64u << 20;  // largest saved type table taken back
}  // namespace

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
  const bool all = !marked && data != nullptr && data->PersistentImage() != nullptr;
  if (all) {
    count = data->TypeCount();
    bytes = 0;
    for (uint32_t i = 0; i < count; ++i) bytes += data->TypeAt(i)->type->EntryLength();
  }
  MxResult r = writer->WriteU32(marked || all ? count : 0);
  if (MxSucceeded(r)) r = writer->WriteU32(marked || all ? uint32_t(bytes) : 0);
  for (uint32_t i = 0; MxSucceeded(r) && (marked || all) && i < data->TypeCount(); ++i) {
    const LnkDataTypeEntry* t = data->TypeAt(i)->type;
    if (marked && (t->Flags() & kTypeForImage) == 0) continue;
    r = writer->WriteBytes(t->Raw(), t->EntryLength());
  }
  if (given == nullptr && data != nullptr) data->Release();
  return r;
}

bool CLnkWatchServerR0::LoadTypeTable(IMxDataStreamReader* reader, CLnkSymbolData** out) {
  if (out == nullptr || reader == nullptr) return false;
  *out = nullptr;
  uint32_t count = 0, bytes = 0;
  if (MxFailed(reader->ReadU32(&count)) || MxFailed(reader->ReadU32(&bytes))) return false;
  if (bytes > kTypeTableMax || uint64_t(count) * kLnkDataTypeEntryHead > bytes) return false;
  uint8_t* types = static_cast<uint8_t*>(ModuleMemAlloc(bytes != 0 ? bytes : 1));
  if (types == nullptr) return false;
  bool ok = bytes == 0 || MxSucceeded(reader->ReadBytes(types, bytes));
  if (ok) {
    // A table of types only: the store checks every record against the byte total.
    uint8_t head[LnkDownloadHead::Size] = {};
    head[LnkDownloadHead::Format] = 3;
    HopPutU16(head + LnkDownloadHead::HeaderLength, LnkDownloadHead::Size);
    HopPutU32(head + LnkDownloadHead::TypeCount, count);
    HopPutU32(head + LnkDownloadHead::TypeBytes, bytes);
    *out = CLnkSymbolData::Create(head, types, types, nullptr);
    ok = *out != nullptr;
  }
  ModuleMemFree(types);
  return ok;
}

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
