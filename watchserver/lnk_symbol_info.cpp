// Symbol information the runtime asks a device object for: the type name of a symbol or
// path, and the type GUID, size and address of a handle.
#include <cstring>

#include "watchserver/lnk_watch_server.h"

// Resolves the name to a temporary handle and reads the type name from either a static symbol or a
// dynamic entry. It then copies the name out with a terminating NUL. With a null buffer, only the
// needed size is returned and the error stays None.
LnkError CLnkWatchServerR0::GetSymbolTypeName(const char* name, uint32_t* size, char* buffer) {
  if (name == nullptr || size == nullptr) return LnkErr::InvalidParam;
  CLnkSymbolData* data = AcquireSymbolData();
  if (data == nullptr || !data->Loaded()) {
    if (data != nullptr) data->Release();
    return LnkErr::SymbolNotFound;
  }
  uint32_t handle = 0;
  LnkError error = ResolveRequestName(&data, name, std::strlen(name), &handle);
  // A zero handle counts as not found. Every later path goes through ReleaseHandle, so each handle
  // resolved here is given back.
  if (error != LnkErr::None || handle == 0) {
    data->Release();
    return LnkErr::SymbolNotFound;
  }
  const char* type = nullptr;
  uint64_t length = 0;
  if ((handle & kLnkHandleDynamic) == 0) {
    LnkSymbolIndexEntry* entry = nullptr;
    error = ResolveHandle(data, handle, &entry);
    if (error == LnkErr::None) {
      type = entry->symbol->TypeName();
      length = entry->symbol->TypeNameLength();
    }
  } else {
    // The pools lock is held from resolving the dynamic entry until its fields are read, so the
    // entry cannot be freed in between.
    data->Pools().Lock();
    LnkDynSymbolArrayEntry* entry = nullptr;
    error = ResolveDynHandle(data, handle, &entry);
    // Entries whose pidOffs is nonzero, or that have no data type, are refused as Incompatible.
    if (error == LnkErr::None && (entry->pidOffs != 0 || entry->pDType == nullptr)) {
      error = LnkErr::Incompatible;
    } else if (error == LnkErr::None) {
      // The type name the path gave, else the name of its data type.
      type = entry->typeNameLength != 0 ? entry->typeName : entry->pDType->Name();
      length = entry->typeNameLength != 0 ? entry->typeNameLength : entry->pDType->NameLength();
    }
    data->Pools().Unlock();
  }
  if (error == LnkErr::None) {
    // One byte more than the name, for the NUL. For example, "INT" has length 3, so *size becomes
    // 4. A buffer of 3 gets SizeWrong with *size set to 4.
    const uint64_t needed = length + 1;
    if (buffer == nullptr) {
      *size = static_cast<uint32_t>(needed);
    } else if (*size < needed) {
      *size = static_cast<uint32_t>(needed);
      error = LnkErr::SizeWrong;
    } else {
      std::memcpy(buffer, type, length);
      buffer[length] = 0;
      *size = static_cast<uint32_t>(needed);
    }
  }
  MxIgnore(ReleaseHandle(handle), "a handle already gone leaves nothing to undo");
  data->Release();
  return error;
}

// Copies the type GUID, size, index offset and index group of a static symbol or dynamic entry.
// The GUID is zero-filled when the type has none.
LnkError CLnkWatchServerR0::GetSymbolInfoByHandle(uint32_t handle, uint8_t guid[16], uint32_t* size, uint32_t* offset,
                                                  uint32_t* group) {
  // A zero handle or a missing GUID buffer answers InvokeIdNotPending, and this is checked before
  // the other outputs.
  if (handle == 0 || guid == nullptr) return LnkErr::InvokeIdNotPending;
  if (size == nullptr || offset == nullptr || group == nullptr) return LnkErr::InvalidParam;
  CLnkSymbolData* data = AcquireSymbolData();
  if (data == nullptr) return LnkErr::SymbolNotFound;
  LnkError error;
  if ((handle & kLnkHandleDynamic) == 0) {
    LnkSymbolIndexEntry* entry = nullptr;
    error = ResolveHandle(data, handle, &entry);
    if (error == LnkErr::None) {
      const LnkSymbolEntry* s = entry->symbol;
      const uint8_t* g = s->TypeGuid();
      if (g != nullptr)
        std::memcpy(guid, g, 16);
      else
        std::memset(guid, 0, 16);
      *size = s->Size();
      *offset = s->IndexOffset();
      *group = s->IndexGroup();
    }
  } else {
    // The pools lock covers both the resolve and the copying of the dynamic entry's fields.
    data->Pools().Lock();
    LnkDynSymbolArrayEntry* entry = nullptr;
    error = ResolveDynHandle(data, handle, &entry);
    // An entry with a nonzero pidOffs is refused here as well, so no output is written for it.
    if (error == LnkErr::None && entry->pidOffs != 0) error = LnkErr::Incompatible;
    if (error == LnkErr::None) {
      const uint8_t* g = entry->pDType != nullptr ? entry->pDType->TypeGuid() : nullptr;
      if (g != nullptr)
        std::memcpy(guid, g, 16);
      else
        std::memset(guid, 0, 16);
      *size = entry->size;
      *offset = entry->iOffs;
      *group = entry->iGroup;
    }
    data->Pools().Unlock();
  }
  data->Release();
  return error;
}
