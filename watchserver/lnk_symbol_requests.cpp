// Answers of the symbol groups that consult the installed table: handles and values
// by name, symbol and data-type information, uploads, bound handles.
#include <cstring>

#include "module/messaging/hop_addr.h"
#include "watchserver/lnk_merged_blocks.h"
#include "watchserver/lnk_watch_server.h"

namespace {
// A name in request data: up to its first NUL, never past the data.
size_t NameLength(const uint8_t* data, uint32_t length) {
  const void* nul = length != 0 ? std::memchr(data, 0, length) : nullptr;
  return nul != nullptr ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data) : length;
}

}  // namespace

void CLnkWatchServerR0::AnswerBytes(bool readWrite, const HopAddr& target, uint32_t invokeId, const void* data,
                                    uint32_t length) {
  if (readWrite) {
    MxIgnore(LnkReadWriteRes(target, invokeId, 0, length, data), "the requester times out");
  } else {
    MxIgnore(LnkReadRes(target, invokeId, 0, length, data), "the requester times out");
  }
}

// 0xF003, 0xF004, 0xF007, 0xF009 and 0xF0A0 (read-write): a symbol name in the data.
bool CLnkWatchServerR0::HandleByNameRequest(const HopAddr& source, uint32_t invokeId, uint32_t group,
                                            uint32_t readLength, uint32_t writeLength, const uint8_t* data,
                                            LnkError* error) {
  // A HandleByName read shorter than 4 bytes cannot hold even the handle, so it is refused before
  // the table is looked at.
  if (group == LnkGroup::HandleByName && readLength < 4) {
    *error = LnkErr::SizeWrong;
    return false;
  }
  // The table is taken once here; the name lookup, the handle resolution and every answer below
  // all use this same table.
  LnkDataRef table(*this);
  if (!table.Loaded()) {
    *error = LnkErr::SymbolNotFound;
    return false;
  }
  // The name runs to its first NUL inside writeLength (see NameLength), so a name without a NUL
  // never reads past the request data.
  uint32_t handle = 0;
  *error = ResolveRequestName(table.place(), reinterpret_cast<const char*>(data), NameLength(data, writeLength), &handle);
  if (*error != LnkErr::None) return false;
  // A dynamic handle goes to DynamicByName, which from here on also decides whether the handle is
  // released.
  if ((handle & kLnkHandleDynamic) != 0) return DynamicByName(source, invokeId, group, readLength, table.get(), handle, error);
  LnkSymbolIndexEntry* entry = nullptr;
  *error = ResolveHandle(table.get(), handle, &entry);
  // Stays false on every error path, so the return value tells whether an answer went out.
  bool answered = false;
  if (*error == LnkErr::None) {
    const LnkSymbolEntry* s = entry->symbol;
    switch (group) {
      case LnkGroup::HandleByName: {
        // A read of exactly 4 bytes asks for the handle alone. Returning here skips the
        // ReleaseHandle at the end, so the handle stays with the client.
        if (readLength == 4) {
          uint8_t answer[4];
          HopPutU32(answer, handle);
          AnswerBytes(true, source, invokeId, answer, 4);
          return true;  // the handle is the client's now
        }
        // If the table knows the symbol's type, its name and size are answered; otherwise the
        // symbol's own type name and size are used.
        const LnkDataTypeEntry* type = table.get()->FindDataType(s->TypeName(), s->TypeNameLength());
        const char* typeName = type != nullptr ? type->Name() : s->TypeName();
        const uint32_t typeLength = type != nullptr ? type->NameLength() : s->TypeNameLength();
        // 4 bytes handle, 4 size, 4 zero, 2 name length, the name and its NUL. Example: type name
        // "INT" (3 bytes) needs 15 + 3 = 18 bytes.
        const uint32_t need = 15 + typeLength;
        if (readLength < need) {
          *error = LnkErr::SizeWrong;
          // The break, not a return, leads to the ReleaseHandle at the end, so the refused handle
          // does not stay allocated.
          break;
        }
        uint8_t* buffer = AllocResponseBuffer(need, 0);
        if (buffer == nullptr) {
          *error = LnkErr::NoMemory;
          break;
        }
        // The response buffer carries a header, so the answer's own bytes start at kLnkResBufData.
        uint8_t* out = buffer + kLnkResBufData;
        HopPutU32(out, handle);
        HopPutU32(out + 4, type != nullptr ? type->Size() : s->Size());
        HopPutU32(out + 8, 0);
        HopPutU16(out + 12, static_cast<uint16_t>(typeLength));
        std::memcpy(out + 14, typeName, typeLength);
        out[14 + typeLength] = 0;
        MxIgnore(SendResponseBuffer(true, source, invokeId, buffer), "the requester times out");
        // Like the 4-byte answer, the extended answer returns without releasing, so the client
        // keeps the handle in both cases.
        return true;
      }
      case LnkGroup::ValueByName: {
        uint8_t* buffer = AllocResponseBuffer(readLength, 0);
        if (buffer == nullptr) {
          *error = LnkErr::NoMemory;
          break;
        }
        uint32_t length = readLength;
        *error = ReadStaticValue(entry, &length, buffer + kLnkResBufData);
        if (*error != LnkErr::None) {
          // The buffer was never handed to SendResponseBuffer, so it is freed here.
          FreeCmdData(buffer);
          break;
        }
        HopPutU32(buffer + kLnkResBufLength, length);
        MxIgnore(SendResponseBuffer(true, source, invokeId, buffer), "the requester times out");
        answered = true;
        break;
      }
      case LnkGroup::InfoByName: {
        // The answer is three words: index group, index offset and size of the symbol.
        if (readLength < 12) {
          *error = LnkErr::SizeWrong;
          break;
        }
        uint8_t answer[12];
        HopPutU32(answer, s->IndexGroup());
        HopPutU32(answer + 4, s->IndexOffset());
        HopPutU32(answer + 8, s->Size());
        AnswerBytes(true, source, invokeId, answer, 12);
        answered = true;
        break;
      }
      case LnkGroup::EntryByName: {
        // The raw symbol entry is answered and cut to the requested length when that is shorter.
        const uint32_t n = readLength < s->EntryLength() ? readLength : s->EntryLength();
        AnswerBytes(true, source, invokeId, s->Raw(), n);
        answered = true;
        break;
      }
      case LnkGroup::AccessInfo: {
        uint8_t answer[8];
        *error = AccessInfo(handle, answer);
        if (*error == LnkErr::None) {
          AnswerBytes(true, source, invokeId, answer, 8);
          answered = true;
        }
        break;
      }
      default:
        *error = LnkErr::GroupNotServed;
        break;
    }
  }
  // Every name-based group except HandleByName ends here, so the handle taken for the request is
  // released whether or not it was answered.
  MxIgnore(ReleaseHandle(handle), "a handle already gone leaves nothing to undo");
  return answered;
}

// The name-based groups for a path that gave a dynamic handle. Answers are built under
// the pool lock and sent after it.
bool CLnkWatchServerR0::DynamicByName(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t readLength,
                                     CLnkSymbolData* data, uint32_t handle, LnkError* error) {
  // Holds the short answers (4 bytes for a handle, 12 for info), which are sent after the pool
  // lock is dropped.
  uint8_t small[16];
  uint32_t answerLength = 0;
  uint8_t* buffer = nullptr;
  bool keep = false;  // the handle stays with the client
  // The pool lock is held while e and its links are read; sending waits until after the Unlock
  // below.
  data->Pools().Lock();
  LnkDynSymbolArrayEntry* e = nullptr;
  *error = ResolveDynHandle(data, handle, &e);
  if (*error == LnkErr::None) {
    const LnkDynSymbolArrayEntry* inner = e;
    while (inner->pDeRef != nullptr) inner = inner->pDeRef;
    const bool bits = (inner->flags & LnkDynFlag::Bit) != 0;
    // Bit sizes are rounded up to whole bytes. Example: 9 bits give (9 + 7) / 8 = 2 bytes.
    const uint32_t size = bits ? static_cast<uint32_t>((uint64_t(inner->size) + 7) / 8) : inner->size;
    switch (group) {
      case LnkGroup::HandleByName: {
        // A length that cannot fit the 16-bit field in the answer is treated as no type name at
        // all.
        const uint32_t typeLength = inner->typeNameLength < 0xFFFF ? inner->typeNameLength : 0;
        HopPutU32(small, handle);
        if (readLength == 4) {
          answerLength = 4;
        } else if (readLength < 15 + typeLength) {
          *error = LnkErr::SizeWrong;
        } else if ((buffer = AllocResponseBuffer(15 + typeLength, 0)) == nullptr) {
          *error = LnkErr::NoMemory;
        } else {
          uint8_t* out = buffer + kLnkResBufData;
          HopPutU32(out, handle);
          HopPutU32(out + 4, size);
          HopPutU32(out + 8, 0);
          HopPutU16(out + 12, static_cast<uint16_t>(typeLength));
          if (typeLength != 0) std::memcpy(out + 14, inner->typeName, typeLength);
          out[14 + typeLength] = 0;
        }
        // As on the static path, a successful HandleByName answer leaves the handle with the
        // client; any error lets it be released.
        keep = *error == LnkErr::None;
        break;
      }
      case LnkGroup::ValueByName: {
        buffer = AllocResponseBuffer(readLength, 0);
        if (buffer == nullptr) {
          *error = LnkErr::NoMemory;
          break;
        }
        uint32_t length = readLength;
        uint8_t* place = nullptr;
        // An accessor that is not a property is a method. It is invoked without input, and its
        // output becomes the value.
        if ((inner->flags & (LnkDynFlag::Accessor | LnkDynFlag::Property)) == LnkDynFlag::Accessor) {
          // A method named by a path is invoked without input.
          *error = AccessorPlace(e, &place);
          if (*error == LnkErr::None)
            *error = InvokeAccessor(inner, place, inner->method, nullptr, 0, &length, buffer + kLnkResBufData);
        } else {
          *error = ReadDynValue(e, &length, buffer + kLnkResBufData, data);
        }
        // The length is written even on error; the error check after the unlock then frees this
        // buffer instead of sending it.
        HopPutU32(buffer + kLnkResBufLength, length);
        break;
      }
      case LnkGroup::InfoByName:
        // An entry that lies pidOffs into an area, or that is a property, has no group and offset
        // a client could use, so it is refused.
        if (e->pidOffs != 0 || (e->flags & LnkDynFlag::Property) != 0) {
          *error = LnkErr::Incompatible;
        } else if (readLength < 12) {
          *error = LnkErr::SizeWrong;
        } else {
          // An inner property reports the Incompatible group, so that a read by that group and
          // offset ends in LnkErr::Incompatible.
          HopPutU32(small, (inner->flags & LnkDynFlag::Property) != 0 ? LnkGroup::Incompatible : inner->iGroup);
          HopPutU32(small + 4, inner->iOffs);
          HopPutU32(small + 8, inner->size);
          answerLength = 12;
        }
        break;
      case LnkGroup::AccessInfo:
        *error = LnkErr::SymbolNoRecord;
        break;
      case LnkGroup::EntryByName:
        // The returned buffer and error go through the same free-or-send step after the unlock.
        buffer = DynSymbolReadWrite(data, e, readLength, error);
        break;
      default:
        *error = LnkErr::SymbolNotFound;
        break;
    }
  }
  data->Pools().Unlock();
  // The handle is released only after the pool lock is dropped.
  if (!keep) MxIgnore(ReleaseHandle(handle), "a handle already gone leaves nothing to undo");
  if (buffer != nullptr) {
    // A buffer with an error was never sent, so it is freed and the error goes to the caller.
    if (*error != LnkErr::None) {
      FreeCmdData(buffer);
      return false;
    }
    MxIgnore(SendResponseBuffer(true, source, invokeId, buffer), "the requester times out");
    return true;
  }
  if (*error != LnkErr::None) return false;
  // Reached with no buffer and no error: the 4- or 12-byte answer built in small.
  AnswerBytes(true, source, invokeId, small, answerLength);
  return true;
}

bool CLnkWatchServerR0::ValueByHandleRead(const HopAddr& source, uint32_t invokeId, uint32_t handle,
                                          uint32_t readLength, LnkError* error) {
  uint8_t* buffer = AllocResponseBuffer(readLength, 0);
  if (buffer == nullptr) {
    *error = LnkErr::NoMemory;
    return false;
  }
  uint32_t length = readLength;
  *error = MxLnkErrorOf(ReadSymbolValue(LnkGroup::ValueByHandle, handle, &length, buffer + kLnkResBufData));
  if (*error != LnkErr::None) {
    FreeCmdData(buffer);
    return false;
  }
  // The answered length never exceeds the requested length.
  HopPutU32(buffer + kLnkResBufLength, length < readLength ? length : readLength);
  MxIgnore(SendResponseBuffer(false, source, invokeId, buffer), "the requester times out");
  return true;
}

LnkError CLnkWatchServerR0::AccessInfo(uint32_t handle, uint8_t answer[8]) {
  LnkDataRef table(*this);
  LnkSymbolIndexEntry* entry = nullptr;
  LnkError error = ResolveHandle(table.get(), handle, &entry);
  if (error != LnkErr::None) return error;
  const LnkSymbolEntry* s = entry->symbol;
  uint32_t a = 0, b = 0;
  // a and b come from the access of the symbol's area; b is then refined by the type access of
  // flag bits 8..11. Example: flags 0x0300 give type 3. Either query failing reports
  // SymbolNoRecord.
  if (QueryAreaAccess(s->IndexGroup(), s->IndexOffset(), s->Size(), &a, &b) != LnkErr::None) return LnkErr::SymbolNoRecord;
  if (QueryTypeAccess((s->Flags() >> 8) & 0xF, &b) != LnkErr::None) return LnkErr::SymbolNoRecord;
  HopPutU32(answer, a);
  HopPutU32(answer + 4, b);
  return LnkErr::None;
}

// Reads of 0xF008, 0xF00C, 0xF00F, 0xF012, 0xF024 and 0xF0A0.
bool CLnkWatchServerR0::InfoRead(const HopAddr& source, uint32_t invokeId, uint32_t group, uint32_t offset,
                                 uint32_t readLength, LnkError* error) {
  // Both size checks come before the table is looked at, so a short read is refused even without a
  // table.
  if (group == LnkGroup::SymbolUploadInfo && readLength < 8) {
    *error = LnkErr::SizeWrong;
    return false;
  }
  if (group == LnkGroup::UploadInfo2 && readLength < 24) {
    *error = LnkErr::SizeWrong;
    return false;
  }
  LnkDataRef table(*this);
  if (!table.Loaded()) {
    *error = LnkErr::SymbolNotFound;
    return false;
  }
  CLnkSymbolData* data = table.get();
  switch (group) {
    case LnkGroup::SymbolVersion: {
      // The version byte is the table's prefix, the value that the top byte of each of its handles
      // carries.
      uint8_t version = data->Prefix();
      uint32_t length = 1;
      if (readLength < 1) {
        *error = LnkErr::SizeWrong;
        return false;
      }
      AnswerBytes(false, source, invokeId, &version, length);
      return true;
    }
    case LnkGroup::SymbolUploadInfo: {
      uint8_t answer[8];
      HopPutU32(answer, data->SymbolCount());
      HopPutU32(answer + 4, data->SymbolBytes());
      AnswerBytes(false, source, invokeId, answer, 8);
      return true;
    }
    case LnkGroup::UploadInfo2: {
      uint8_t answer[64] = {};
      HopPutU32(answer, data->SymbolCount());
      HopPutU32(answer + 4, data->SymbolBytes());
      HopPutU32(answer + 8, data->TypeCount());
      HopPutU32(answer + 12, data->TypeBytes());
      HopPutU32(answer + 16, data->DynamicSymbolCount());
      HopPutU32(answer + 20, data->UsedDynamicSymbols());
      // A read of 24 to 63 bytes gets the six counts only; 64 or more also gets the fields below,
      // with the rest zero.
      if (readLength < 64) {
        AnswerBytes(false, source, invokeId, answer, 24);
        return true;
      }
      const uint32_t flags = data->FlagsWord();
      HopPutU32(answer + 24, m_nReserved);
      HopPutU32(answer + 28, data->WordA());
      // Flag bits 0 and 1 are kept, and bit 5 moves to bit 2. Example: flags 0x23 give 0x3 | 0x4 =
      // 0x7.
      HopPutU32(answer + 32, (flags & 0x3) | ((flags >> 5) & 1) << 2);
      AnswerBytes(false, source, invokeId, answer, 64);
      return true;
    }
    // For these three groups the offset is the handle; they continue below the switch.
    case LnkGroup::AddressByHandle:
    case LnkGroup::EntryByHandle:
    case LnkGroup::AccessInfo:
      break;
    default:
      *error = LnkErr::GroupNotServed;
      return false;
  }
  if ((offset & kLnkHandleDynamic) != 0 && group == LnkGroup::AddressByHandle) {
    uint8_t answer[8];
    data->Pools().Lock();
    LnkDynSymbolArrayEntry* e = nullptr;
    *error = ResolveDynHandle(data, offset, &e);
    uint8_t* address = nullptr;
    uint64_t bit = 0;
    // The size is checked only after the handle resolves, so a bad handle reports its own error
    // first.
    if (*error == LnkErr::None && readLength < 8) *error = LnkErr::SizeWrong;
    if (*error == LnkErr::None) *error = ResolveDynAddress(e, &address, &bit);
    data->Pools().Unlock();
    if (*error != LnkErr::None) return false;
    // The address is answered as 64 bits whatever the pointer width is.
    HopPutU64(answer, reinterpret_cast<uintptr_t>(address));
    AnswerBytes(false, source, invokeId, answer, 8);
    return true;
  }
  if ((offset & kLnkHandleDynamic) != 0 && group == LnkGroup::EntryByHandle) {
    data->Pools().Lock();
    LnkDynSymbolArrayEntry* e = nullptr;
    *error = ResolveDynHandle(data, offset, &e);
    // Nothing is built when the handle fails; a null buffer then means an error is already set.
    uint8_t* buffer = *error == LnkErr::None ? DynSymbolReadWrite(data, e, readLength, error) : nullptr;
    data->Pools().Unlock();
    if (buffer == nullptr) return false;
    MxIgnore(SendResponseBuffer(false, source, invokeId, buffer), "the requester times out");
    return true;
  }
  // From here the offset is a static handle; a dynamic one of another group fails in
  // ResolveHandle.
  LnkSymbolIndexEntry* entry = nullptr;
  *error = ResolveHandle(data, offset, &entry);
  if (*error != LnkErr::None) return false;
  if (group == LnkGroup::EntryByHandle) {
    const LnkSymbolEntry* s = entry->symbol;
    AnswerBytes(false, source, invokeId, s->Raw(), readLength < s->EntryLength() ? readLength : s->EntryLength());
    return true;
  }
  if (group == LnkGroup::AccessInfo) {
    uint8_t answer[8];
    *error = AccessInfo(offset, answer);
    if (*error != LnkErr::None) return false;
    AnswerBytes(false, source, invokeId, answer, 8);
    return true;
  }
  // Only AddressByHandle is left here: the answer is the symbol's 8-byte address.
  if (readLength < 8) {
    *error = LnkErr::SizeWrong;
    return false;
  }
  // A null address means the symbol's area could not be resolved for its offset and size.
  uint8_t* address = SymbolAddress(entry);
  if (address == nullptr) {
    *error = LnkErr::DataInvalid;
    return false;
  }
  uint8_t answer[8];
  HopPutU64(answer, reinterpret_cast<uintptr_t>(address));
  AnswerBytes(false, source, invokeId, answer, 8);
  return true;
}

namespace {
// Entries of a table in index order from `start` that fit into `room`: their count
// and bytes. `entryOf` gives entry i's record and length.
template <typename EntryOf>
void FitEntries(uint32_t start, uint32_t count, uint32_t room, EntryOf entryOf, uint32_t* n, uint32_t* bytes) {
  *n = 0;
  *bytes = 0;
  // Counting stops at the first entry that does not fit, even if later ones would. Adding in 64
  // bits keeps the sum from wrapping. Example: room 100 and lengths 40, 40, 40 give n = 2 and
  // bytes = 80.
  for (uint32_t i = start; i < count; ++i) {
    uint32_t length = 0;
    entryOf(i, &length);
    if (uint64_t(*bytes) + length > room) break;
    *bytes += length;
    ++*n;
  }
}

// Entries [start, start + n) in index order, `bytes` in all, as the answer.
template <typename EntryOf>
LnkError AnswerEntries(CLnkWatchServerR0& server, const HopAddr& source, uint32_t invokeId, uint32_t start, uint32_t n,
                       uint32_t bytes, EntryOf entryOf) {
  // The buffer is allocated before the lock is taken; the lock covers only the copies.
  uint8_t* buffer = server.AllocResponseBuffer(bytes, 0);
  if (buffer == nullptr) return LnkErr::NoMemory;
  uint8_t* out = buffer + kLnkResBufData;
  server.LockSymbolData();
  for (uint32_t i = start; i < start + n; ++i) {
    uint32_t length = 0;
    // entryOf is called again here, so it must give the same lengths FitEntries counted, or the
    // copies would not match the buffer.
    const uint8_t* record = entryOf(i, &length);
    std::memcpy(out, record, length);
    out += length;
  }
  server.UnlockSymbolData();
  MxIgnore(server.SendResponseBuffer(false, source, invokeId, buffer), "the requester times out");
  return LnkErr::None;
}

// Uploads of both tables share one rule: offset 0 the whole table; 1..count the
// offset-th entry; bit 31 set (or any offset past the count) entries from index
// (offset & 0x7FFFFFFF) on, as many as fit. With `indexOrder` the whole table is its
// entries in index order too (a merged view, whose parts lie in other orders).
template <typename EntryOf>
LnkError Upload(CLnkWatchServerR0& server, const HopAddr& source, uint32_t invokeId, uint32_t offset,
                uint32_t readLength, uint32_t count, const uint8_t* table, uint32_t tableBytes, EntryOf entryOf,
                bool indexOrder = false) {
  if (offset == 0) {
    // The whole table is answered only when the read can hold all of it.
    if (readLength < tableBytes) return LnkErr::SizeWrong;
    if (indexOrder) {
      uint32_t n = 0, bytes = 0;
      // With room equal to the table's bytes, every entry fits when the entry lengths add up to
      // the table size.
      FitEntries(0, count, tableBytes, entryOf, &n, &bytes);
      return AnswerEntries(server, source, invokeId, 0, n, bytes, entryOf);
    }
    uint8_t* buffer = server.AllocResponseBuffer(tableBytes, 0);
    if (buffer == nullptr) return LnkErr::NoMemory;
    server.LockSymbolData();
    if (tableBytes != 0) std::memcpy(buffer + kLnkResBufData, table, tableBytes);
    server.UnlockSymbolData();
    MxIgnore(server.SendResponseBuffer(false, source, invokeId, buffer), "the requester times out");
    return LnkErr::None;
  }
  // Offsets 1..count are one-based. Example: offset 1 answers entry 0.
  if (offset <= count) {
    uint32_t length = 0;
    const uint8_t* record = entryOf(offset - 1, &length);
    if (readLength < length) return LnkErr::SizeWrong;
    server.AnswerBytes(false, source, invokeId, record, length);
    return LnkErr::None;
  }
  // Example: offset 0x80000002 starts at entry 2. An offset past the count without bit 31, or one
  // whose start lies beyond the count, gets an empty answer.
  const uint32_t start = offset & 0x7FFFFFFF;
  if (start > count || (offset & 0x80000000u) == 0) {
    server.AnswerBytes(false, source, invokeId, nullptr, 0);
    return LnkErr::None;
  }
  uint32_t n = 0, bytes = 0;
  FitEntries(start, count, readLength, entryOf, &n, &bytes);
  // No entry fits when the first one is longer than the read, or when start equals the count; both
  // are refused as SizeWrong.
  if (n == 0) return LnkErr::SizeWrong;
  return AnswerEntries(server, source, invokeId, start, n, bytes, entryOf);
}
}  // namespace

bool CLnkWatchServerR0::UploadSymbols(const HopAddr& source, uint32_t invokeId, uint32_t offset,
                                      uint32_t readLength, LnkError* error) {
  LnkDataRef table(*this);
  if (!table.Loaded()) {
    *error = LnkErr::SymbolNotFound;
    return false;
  }
  CLnkSymbolData* data = table.get();
  *error = Upload(*this, source, invokeId, offset, readLength, data->SymbolCount(), data->SymbolTable(),
                  data->SymbolBytes(), [data](uint32_t i, uint32_t* length) {
                    const LnkSymbolEntry* s = data->SymbolAt(i)->symbol;
                    *length = s->EntryLength();
                    return s->Raw();
                  }, data->MergedBlocks() != nullptr && data->MergedBlocks()->Count() != 0);
  return *error == LnkErr::None;
}

bool CLnkWatchServerR0::UploadDataTypes(const HopAddr& source, uint32_t invokeId, uint32_t offset,
                                        uint32_t readLength, LnkError* error) {
  LnkDataRef table(*this);
  if (!table.Loaded()) {
    *error = LnkErr::SymbolNotFound;
    return false;
  }
  CLnkSymbolData* data = table.get();
  *error = Upload(*this, source, invokeId, offset, readLength, data->TypeCount(), data->TypeTable(),
                  data->TypeBytes(), [data](uint32_t i, uint32_t* length) {
                    const LnkDataTypeEntry* t = data->TypeAt(i)->type;
                    *length = t->EntryLength();
                    return t->Raw();
                  });
  return *error == LnkErr::None;
}

bool CLnkWatchServerR0::DataTypeByName(const HopAddr& source, uint32_t invokeId, uint32_t readLength,
                                       uint32_t writeLength, const uint8_t* data, LnkError* error) {
  // A name length at or above kLnkDataTypeNameMax is refused before any lookup.
  if (writeLength >= kLnkDataTypeNameMax) {
    *error = LnkErr::DataInvalid;
    return false;
  }
  LnkDataRef table(*this);
  const LnkDataTypeEntry* type =
      table.Loaded() ? table.get()->FindDataType(reinterpret_cast<const char*>(data), NameLength(data, writeLength))
                     : nullptr;
  if (type == nullptr) {
    *error = LnkErr::SymbolNotFound;
    return false;
  }
  // A 4-byte read gets the first 4 bytes of the type's raw entry; any other read must hold the
  // whole entry.
  if (readLength == 4) {
    AnswerBytes(true, source, invokeId, type->Raw(), 4);
    return true;
  }
  if (readLength < type->EntryLength()) {
    *error = LnkErr::SizeWrong;
    return false;
  }
  AnswerBytes(true, source, invokeId, type->Raw(), type->EntryLength());
  return true;
}

// 0xF01E: binds a handle into a static symbol of group 0xF01D, or with 0 releases it.
LnkError CLnkWatchServerR0::BindHandle(uint32_t offset, uint32_t length, const uint8_t* data) {
  // The slot belongs to the installed table: no online change carries the slots over
  // while a handle goes into one.
  CMxSpinLockGuard tables(m_tableLock);
  LnkDataRef table(*this);
  if (!table.Loaded()) return LnkErr::SymbolNotFound;
  // A slot is always a static symbol, so a dynamic handle here is refused: with WrongHandlePrefix
  // if its prefix is not the table's, otherwise as not served.
  if ((offset & kLnkHandleDynamic) != 0) return (offset >> 24) != table.get()->Prefix() ? LnkErr::WrongHandlePrefix
                                                                                         : LnkErr::GroupNotServed;
  LnkSymbolIndexEntry* slot = nullptr;
  LnkError error = ResolveHandle(table.get(), offset, &slot);
  if (error != LnkErr::None) return error;
  // Only symbols of group 0xF01D hold a bound handle.
  if (slot->symbol->IndexGroup() != 0xF01D) return LnkErr::GroupNotServed;
  // The data must be exactly one 4-byte handle, or 0 to unbind.
  if (length != 4) return LnkErr::SizeWrong;
  const uint32_t handle = HopGetU32(data);
  // A table readied meanwhile carries the slots as they were: it brings them over again.
  auto noteChange = [&] {
    table.get()->Pools().Lock();
    table.get()->Pools().NoteReference();
    table.get()->Pools().Unlock();
  };
  if (handle == 0) {
    // The exchange makes exactly one caller see the old handle, so it is released once even when
    // two unbinds race.
    const uint32_t bound = __atomic_exchange_n(&slot->boundHandle, 0u, __ATOMIC_ACQ_REL);
    if (bound != 0) MxIgnore(ReleaseHandle(bound), "a handle already gone leaves nothing to undo");
    noteChange();
    return LnkErr::None;
  }
  // The handle to bind must come from the installed table, as its top byte shows.
  if ((handle >> 24) != table.get()->Prefix()) return LnkErr::WrongHandlePrefix;
  if ((handle & kLnkHandleDynamic) != 0) {
    CLnkDynSymbolPools& pools = table.get()->Pools();
    pools.Lock();
    LnkDynSymbolArrayEntry* e = nullptr;
    const LnkError error = ResolveDynHandle(table.get(), handle, &e);
    if (error == LnkErr::None) {
      // The count and the note change under the same lock that ResolveDynHandle is called under,
      // so its refCnt check sees the slot's reference.
      ++e->refCnt;  // the slot holds it now
      pools.NoteReference();
    }
    pools.Unlock();
    if (error != LnkErr::None) return LnkErr::SymbolNoRecord;
    __atomic_store_n(&slot->boundHandle, handle, __ATOMIC_RELEASE);
    return LnkErr::None;
  }
  LnkSymbolIndexEntry* target = nullptr;
  // A static handle is bound only if it resolves in this table.
  if (ResolveHandle(table.get(), handle, &target) != LnkErr::None) return LnkErr::SymbolNotFound;
  __atomic_store_n(&slot->boundHandle, handle, __ATOMIC_RELEASE);
  noteChange();
  return LnkErr::None;
}
