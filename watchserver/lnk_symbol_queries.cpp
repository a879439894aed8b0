// Entries and locations that the runtime asks of a device object by name or handle.
#include <cstring>

#include "module/messaging/hop_addr.h"
#include "watchserver/lnk_watch_server.h"

namespace {
// Two-call size protocol. A null buffer only reports the needed length in *size and succeeds. A
// buffer that is too small gets nothing copied, *size set to the needed length and SizeWrong; for
// example, length 120 with *size 100 gives SizeWrong and *size 120. Otherwise the bytes are copied
// and *size becomes the copied length.
LnkError CopyOut(const uint8_t* bytes, uint32_t length, uint32_t* size, uint8_t* buffer) {
  if (buffer == nullptr) {
    *size = length;
    return LnkErr::None;
  }
  if (*size < length) {
    *size = length;
    return LnkErr::SizeWrong;
  }
  if (length != 0) std::memcpy(buffer, bytes, length);
  *size = length;
  return LnkErr::None;
}

// The record of a dynamic symbol of a single level, described by its data type.
LnkError BuildDynRecord(const LnkDynSymbolArrayEntry* e, const char* name, size_t nameLength, uint32_t* size,
                        uint8_t* buffer) {
  // The record is built in the symbol-entry layout: a 30-byte head, then name, type name and
  // comment, each followed by a NUL, then an optional 16-byte GUID and the attribute part.
  const LnkDataTypeEntry* t = e->pDType;
  // When type flag 0x2 is set or the type has dimensions, the record carries the type-name text
  // rather than the type's own name.
  const bool typeField = (t->Flags() & 0x2) != 0 || t->DimensionCount() != 0;
  const char* typeName = typeField ? t->TypeName() : t->Name();
  const uint32_t typeLength = typeField ? t->TypeNameLength() : t->NameLength();
  const uint8_t* guid = t->TypeGuid();
  const uint8_t* attributes = (t->Flags() & LnkTypeFlag::Attributes) != 0 ? t->Raw() + t->PartOffset(LnkTypeFlag::Attributes) : nullptr;
  size_t attributesLength = 0;
  if (attributes != nullptr) {
    // The attribute part is measured by walking it: a 2-byte count, then per record its two length
    // bytes plus 4 more. For example, one attribute with name 4 and value 2 gives 2 + 4 + 4 + 2 =
    // 12.
    const uint32_t count = lnkrec::U16(attributes, 0);
    attributesLength = 2;
    for (uint32_t i = 0; i < count; ++i) attributesLength += 4u + attributes[attributesLength] + attributes[attributesLength + 1];
  }
  // Summed in 64 bits so the total cannot wrap before the limit check. For example, name 5, type
  // name 4, empty comment and a GUID give 30+5+1+4+1+0+1+16 = 58.
  const uint64_t length = 30 + uint64_t(nameLength) + 1 + typeLength + 1 + t->CommentLength() + 1 +
                          (guid != nullptr ? 16 : 0) + attributesLength;
  // The head holds u16 text lengths, so longer names or records are refused, even on a size-only
  // query.
  if (length > 0xFFFF || nameLength > 0xFFFF) return LnkErr::Incompatible;
  // Same protocol as CopyOut: a null buffer only learns the length, and a short buffer gets
  // SizeWrong with the needed length.
  if (buffer == nullptr || *size < length) {
    *size = static_cast<uint32_t>(length);
    return buffer == nullptr ? LnkErr::None : LnkErr::SizeWrong;
  }
  uint8_t* r = buffer;
  // Zeroing first writes every NUL terminator and leaves unset flag bits clear, so the copies
  // below only fill the texts.
  std::memset(r, 0, length);
  HopPutU32(r, static_cast<uint32_t>(length));
  HopPutU32(r + 4, e->iGroup);
  HopPutU32(r + 8, e->iOffs);
  HopPutU32(r + 12, e->size);
  HopPutU32(r + 16, t->DataTypeId());
  // Record bit 0x1 is set only when the type-name text was chosen and type flag 0x100 is set. Bits
  // 0xF00 come from the static symbol when the dynamic entry has one.
  uint32_t flags = (typeField && (t->Flags() & 0x100) != 0) ? 0x1 : 0;
  if (e->pSym != nullptr) flags |= e->pSym->symbol->Flags() & 0xF00;
  if (guid != nullptr) flags |= LnkSymFlag::TypeGuid;
  if (attributes != nullptr) flags |= LnkSymFlag::Attributes;
  HopPutU32(r + 20, flags);
  // These 16-bit casts cannot truncate, as lengths above 0xFFFF were refused earlier.
  HopPutU16(r + 24, static_cast<uint16_t>(nameLength));
  HopPutU16(r + 26, static_cast<uint16_t>(typeLength));
  HopPutU16(r + 28, t->CommentLength());
  uint8_t* at = r + 30;
  std::memcpy(at, name, nameLength);
  // Each step skips a text and its NUL, which the memset already wrote.
  at += nameLength + 1;
  std::memcpy(at, typeName, typeLength);
  at += typeLength + 1;
  std::memcpy(at, t->Comment(), t->CommentLength());
  at += t->CommentLength() + 1;
  if (guid != nullptr) {
    std::memcpy(at, guid, 16);
    at += 16;
  }
  // The attribute part is copied verbatim from the data type, so the record carries the type's
  // attributes.
  if (attributes != nullptr) std::memcpy(at, attributes, attributesLength);
  *size = static_cast<uint32_t>(length);
  return LnkErr::None;
}
}  // namespace

// A null or empty name returns the whole symbol table. Otherwise the name is resolved to a handle.
// A static handle copies its stored entry verbatim, while a dynamic handle (kLnkHandleDynamic set)
// gets a record built from its type. The symbol data reference is released on every path.
LnkError CLnkWatchServerR0::GetSymbolEntryByName(const char* name, uint32_t* size, uint8_t* buffer) {
  if (size == nullptr) return LnkErr::InvalidParam;
  CLnkSymbolData* data = AcquireSymbolData();
  LnkError error = LnkErr::None;
  if (data == nullptr || !data->Loaded()) {
    error = LnkErr::SymbolNotFound;
  } else if (name == nullptr || name[0] == 0) {
    error = CopyOut(data->SymbolTable(), data->SymbolBytes(), size, buffer);
  } else {
    // The name is read to at most 500 bytes, so an unterminated name stops there.
    const size_t nameLength = strnlen(name, 500);
    uint32_t handle = 0;
    // It receives the address of data, so the reference released at the end is whatever it leaves
    // there.
    error = ResolveRequestName(&data, name, nameLength, &handle);
    if (error == LnkErr::None && (handle & kLnkHandleDynamic) == 0) {
      LnkSymbolIndexEntry* entry = nullptr;
      error = ResolveHandle(data, handle, &entry);
      if (error == LnkErr::None) error = CopyOut(entry->symbol->Raw(), entry->symbol->EntryLength(), size, buffer);
    } else if (error == LnkErr::None) {
      // The pool lock spans resolving the dynamic entry and reading it while the record is built.
      data->Pools().Lock();
      LnkDynSymbolArrayEntry* e = nullptr;
      error = ResolveDynHandle(data, handle, &e);
      // Only a dynamic entry with pidOffs zero, a data type and no dereference link can be
      // described; any other gives Incompatible.
      if (error == LnkErr::None && (e->pidOffs != 0 || e->pDType == nullptr || e->pDeRef != nullptr)) error = LnkErr::Incompatible;
      if (error == LnkErr::None) error = BuildDynRecord(e, name, nameLength, size, buffer);
      data->Pools().Unlock();
      // The dynamic handle is released on every dynamic path, and a failed release is ignored.
      MxIgnore(ReleaseHandle(handle), "a handle already gone leaves nothing to undo");
    }
  }
  if (data != nullptr) data->Release();
  return error;
}

// Same shape as the symbol query. A null or empty name returns the whole type table. Otherwise the
// type found by its name (read to at most 0xFFFF bytes) is copied verbatim, and a missing type
// gives SymbolNotFound.
LnkError CLnkWatchServerR0::GetDataTypeEntryByName(const char* name, uint32_t* size, uint8_t* buffer) {
  if (size == nullptr) return LnkErr::InvalidParam;
  CLnkSymbolData* data = AcquireSymbolData();
  LnkError error;
  if (data == nullptr || !data->Loaded()) {
    error = LnkErr::SymbolNotFound;
  } else if (name == nullptr || name[0] == 0) {
    error = CopyOut(data->TypeTable(), data->TypeBytes(), size, buffer);
  } else {
    const LnkDataTypeEntry* t = data->FindDataType(name, strnlen(name, 0xFFFF));
    error = t == nullptr ? LnkErr::SymbolNotFound : CopyOut(t->Raw(), t->EntryLength(), size, buffer);
  }
  if (data != nullptr) data->Release();
  return error;
}

// Fills location with index group, index offset and size. Handle 0 is never found. Static handles,
// and any handle while no symbol data is held, read the stored entry.
LnkError CLnkWatchServerR0::GetSymbolLocation(uint32_t handle, uint32_t location[3]) {
  if (handle == 0) return LnkErr::SymbolNotFound;
  CLnkSymbolData* data = AcquireSymbolData();
  LnkError error;
  if ((handle & kLnkHandleDynamic) == 0 || data == nullptr) {
    LnkSymbolIndexEntry* entry = nullptr;
    error = ResolveHandle(data, handle, &entry);
    if (error == LnkErr::None) {
      location[0] = entry->symbol->IndexGroup();
      location[1] = entry->symbol->IndexOffset();
      location[2] = entry->symbol->Size();
    }
  } else {
    data->Pools().Lock();
    LnkDynSymbolArrayEntry* e = nullptr;
    error = ResolveDynHandle(data, handle, &e);
    // Entries with a nonzero pidOffs or the Accessor flag are refused with Incompatible.
    if (error == LnkErr::None && (e->pidOffs != 0 || (e->flags & LnkDynFlag::Accessor) != 0)) error = LnkErr::Incompatible;
    if (error == LnkErr::None) {
      const LnkDynSymbolArrayEntry* last = e;
      while (last->pDeRef != nullptr) last = last->pDeRef;
      location[0] = last->iGroup;
      location[1] = last->iOffs;
      location[2] = last->size;
    }
    data->Pools().Unlock();
  }
  if (data != nullptr) data->Release();
  return error;
}
