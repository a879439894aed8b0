/*
 * Resolves a symbol name at a symbol server into a field type descriptor and the symbol's
 * location. The symbol entry gives the index group, offset, size, type id and type name. The
 * server's data-type entry for that type name is used, or, when it has none, a minimal entry built
 * in a local buffer. For arrays the element type is found the same way, LnkTypeToTypeDesc fills
 * the descriptor from the element view, and the size words are then divided by the element count.
 * The handle is kept in the descriptor only on success and given back on every failure after it
 * was taken.
 */
#include "pubsub/symbol_type_desc.h"

#include <cstring>

#include "module/messaging/hop_addr.h"

namespace {

// Symbol entry of the symbol service: length, index group, index offset, size, type
// id, flags, name / type / comment lengths, then the texts with their NULs and,
// with flag 0x8, the type GUID.
constexpr uint32_t kSymbolHead = 30;
constexpr uint32_t kSymbolFlagGuid = 0x8;
constexpr uint32_t kTypeHead = 42;

struct SymbolView {
  uint32_t group = 0, offset = 0, size = 0, typeId = 0, flags = 0;
  const char* typeName = nullptr;
  uint32_t typeNameLength = 0;
  bool hasGuid = false;
  MxGuid guid{};
};

bool ReadSymbol(const uint8_t* entry, SymbolView* v) {
  if (entry == nullptr) return false;
  const uint64_t total = HopGetU32(entry);
  if (total < kSymbolHead) return false;
  v->group = HopGetU32(entry + 4);
  v->offset = HopGetU32(entry + 8);
  v->size = HopGetU32(entry + 12);
  v->typeId = HopGetU32(entry + 16);
  v->flags = HopGetU32(entry + 20);
  const uint64_t nameLength = HopGetU16(entry + 24), typeLength = HopGetU16(entry + 26), commentLength = HopGetU16(entry + 28);
  // Each text and the GUID must end inside the entry's own length word, and pos is 64-bit so the
  // sums cannot wrap; for example, nameLength 5 puts the name at 30 to 34 and its NUL at 35, and
  // needs a total of at least 36.
  uint64_t pos = kSymbolHead;
  if (pos + nameLength + 1 > total || entry[pos + nameLength] != 0) return false;
  pos += nameLength + 1;
  if (pos + typeLength + 1 > total || entry[pos + typeLength] != 0) return false;
  v->typeName = reinterpret_cast<const char*>(entry + pos);
  v->typeNameLength = static_cast<uint32_t>(typeLength);
  pos += typeLength + 1;
  if (pos + commentLength + 1 > total || entry[pos + commentLength] != 0) return false;
  pos += commentLength + 1;
  if ((v->flags & kSymbolFlagGuid) != 0) {
    if (pos + 16 > total) return false;
    v->hasGuid = true;
    v->guid = MxGuid::Load(entry + pos);
  }
  return true;
}

// A data-type entry of a plain type that the server keeps no entry for: size, type
// id and name only.
uint32_t MakePlainEntry(uint8_t* buffer, uint32_t size, uint32_t typeId, const char* name, uint32_t nameLength) {
  std::memset(buffer, 0, kTypeHead);
  // Three NULs follow the name: its own and those of the empty type name and comment, whose length
  // words stay 0 from the memset; a 3-byte name gives 42 + 3 + 3 = 48.
  const uint32_t length = kTypeHead + nameLength + 3;
  HopPutU32(buffer, length);
  // Offsets 16 and 24 are where LnkReadTypeEntry reads size and type id; flags, dimension and
  // sub-item counts stay 0, so the entry reads as a scalar without a GUID.
  HopPutU32(buffer + 16, size);
  HopPutU32(buffer + 24, typeId);
  HopPutU16(buffer + 32, static_cast<uint16_t>(nameLength));
  std::memcpy(buffer + kTypeHead, name, nameLength);
  buffer[kTypeHead + nameLength] = 0;
  buffer[kTypeHead + nameLength + 1] = 0;
  buffer[kTypeHead + nameLength + 2] = 0;
  return length;
}

}  // namespace

MxResult SymbolToTypeDesc(IMxSymbolServer* server, ILnkTypeLookup* types, const char* name, OpcUaFieldTypeDesc* desc,
          LnkSymbolLocation* location) {
  if (server == nullptr || name == nullptr || desc == nullptr) return MX_E_INVALID_PARAM;
  char symbolName[kLnkMaxSymbolName + 1] = {};
  // strnlen stops one past the limit, so an over-long name reads as kLnkMaxSymbolName + 1 and is
  // refused, and the copy into the zeroed buffer stays NUL-terminated.
  const size_t nameLength = strnlen(name, kLnkMaxSymbolName + 1);
  if (nameLength == 0 || nameLength > kLnkMaxSymbolName) return MX_E_INVALID_PARAM;
  std::memcpy(symbolName, name, nameLength);
  // A handle kept from an earlier resolve is given back first, so a failed call leaves
  // symbolHandle at 0.
  if (desc->symbolHandle != 0) {
    MxIgnore(server->ReleaseHandle(desc->symbolHandle), "giving a handle back: nothing left to undo");
    desc->symbolHandle = 0;
  }
  uint32_t handle = 0;
  MxResult r = server->GetHandleByName(symbolName, &handle);
  if (MxFailed(r)) return r;
  const uint8_t* entry = nullptr;
  SymbolView sym;
  r = server->GetSymbolEntry(handle, &entry);
  if (MxSucceeded(r) && !ReadSymbol(entry, &sym)) r = MX_E_DATA_INVALID;
  uint8_t plain[kTypeHead + kLnkMaxSymbolName + 3];
  const uint8_t* typeEntry = nullptr;
  // The plain buffer holds a head, the name and three NULs, so a longer type name is refused
  // before MakePlainEntry could be used.
  if (MxSucceeded(r) && sym.typeNameLength > kLnkMaxSymbolName) r = MX_E_DATA_INVALID;
  if (MxSucceeded(r) && MxFailed(server->GetDataTypeEntry(sym.typeName, &typeEntry))) {
    MakePlainEntry(plain, sym.size, sym.typeId, sym.typeName, sym.typeNameLength);
    typeEntry = plain;
  }
  LnkTypeEntryView view;
  if (MxSucceeded(r)) {
    view = LnkReadTypeEntry(typeEntry, HopGetU32(typeEntry));
    if (!view.Valid()) r = MX_E_DATA_INVALID;
  }
  if (MxFailed(r)) {
    MxIgnore(server->ReleaseHandle(handle), "giving a handle back: nothing left to undo");
    return r;
  }
  // The symbol's GUID takes precedence, then the type entry's, else a default MxGuid.
  desc->typeGuid = sym.hasGuid ? sym.guid : (view.hasGuid ? view.guid : MxGuid{});
  desc->lnkTypeId = view.typeId;
  // All three size words start as the byte size of the whole field; for arrays the first two are
  // divided by the element count below.
  desc->elementSize = desc->copySize = desc->totalSize = sym.size;
  uint32_t dims[6] = {};
  const uint32_t dimCount = view.dimensionCount;
  LnkTypeEntryView elementView = view;
  // dims holds three (lower bound, count) pairs, so deeper arrays are refused before the loop
  // fills it.
  if (dimCount > 3) r = MxModuleError(LnkErr::NotSupported);
  if (MxSucceeded(r) && dimCount > 0) {
    for (uint32_t i = 0; i < dimCount; ++i) {
      dims[2 * i] = HopGetU32(view.dimensionPairs + 8u * i);
      dims[2 * i + 1] = LnkDimensionCount(view, i);
    }
    // The element type: its own entry when the server has one, else a plain one.
    char elementName[kLnkMaxSymbolName + 1];
    const uint8_t* elementEntry = nullptr;
    if (!LnkElementTypeName(view.typeName, view.typeNameLength, elementName, sizeof(elementName)))
      r = MX_E_DATA_INVALID;
    if (MxSucceeded(r) && MxFailed(server->GetDataTypeEntry(elementName, &elementEntry))) {
      const uint32_t n = static_cast<uint32_t>(std::strlen(elementName));
      MakePlainEntry(plain, 0, view.typeId, elementName, n);
      elementEntry = plain;
    }
    if (MxSucceeded(r)) {
      elementView = LnkReadTypeEntry(elementEntry, HopGetU32(elementEntry));
      if (!elementView.Valid()) r = MX_E_DATA_INVALID;
    }
    if (MxSucceeded(r)) {
      desc->lnkTypeId = elementView.typeId;
      if (elementView.hasGuid) desc->typeGuid = elementView.guid;
    }
  }
  // The data type comes from the element view, and the rank and counts come from the array's
  // pairs.
  if (MxSucceeded(r)) r = LnkTypeToTypeDesc(types, desc, elementView, dimCount, dimCount != 0 ? dims : nullptr);
  if (MxSucceeded(r) && dimCount > 0) {
    const uint64_t count = OpcUaFieldTypeDescElementCount(*desc);
    // An array of no elements has no element size: refused.
    if (count == 0) {
      r = MX_E_DATA_INVALID;
    } else {
      // For example, an array of 2 STRING elements with size 162: LnkTypeToTypeDesc drops one
      // terminator per element to 160, and dividing gives elementSize 81 and copySize 80, while
      // totalSize stays 162.
      desc->elementSize = static_cast<uint32_t>(desc->elementSize / count);
      desc->copySize = static_cast<uint32_t>(desc->copySize / count);
    }
  }
  if (MxFailed(r)) {
    MxIgnore(server->ReleaseHandle(handle), "giving a handle back: nothing left to undo");
    return r;
  }
  // The handle is kept only here; a later call with this descriptor gives it back first.
  desc->symbolHandle = handle;
  if (location != nullptr) *location = LnkSymbolLocation{sym.group, sym.offset, sym.size};
  return MX_OK;
}
