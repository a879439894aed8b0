// Fuzz target: a symbol table installed from arbitrary download bytes (first byte:
// 0 the 24-byte 0xF00D form, else the 64-byte 0xF01C form), then every lookup and
// record accessor walked over what was installed.
// A first byte with bit 7 set splits the rest: a u16 length, a first block installed
// plainly (bit 0 of the first byte picks the form of both blocks), dynamic symbols on
// every member of its symbols, then the second block as an online change and as a
// merged block (0xF00D form), each followed by the walk and the release of the handles.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "module/messaging/lnk_watch_server_module.h"
#include "watchserver/lnk_method_call.h"
#include "watchserver/lnk_symbol_values.h"
#include "watchserver/lnk_type_names.h"

namespace {
void Walk(CLnkSymbolData* data) {
  for (uint32_t i = 0; i < data->SymbolCount(); ++i) {
    const LnkSymbolEntry* s = data->SymbolAt(i)->symbol;
    data->FindSymbolByName(s->Name(), s->NameLength(), true);
    data->FindDataTypeThroughAliases(s->TypeName(), s->TypeNameLength());
    data->LookupDataTypeByName(s->TypeName(), s->TypeNameLength(), true);
    data->FindDataTypeByAddress(s->IndexGroup(), s->IndexOffset(), 1, false);
    data->FindDataTypeByAddress(0, s->IndexOffset(), 4, true);
    LnkAttribute a;
    for (uint32_t k = 0; k <= s->GetSymbolAttributeCount() && k < 64; ++k) s->GetSymbolAttribute(k, &a);
    s->ExtendedFlags();
    s->TypeGuid();
    char text[256];
    LnkGetSymbolNameByAddress(data, s->IndexGroup(), s->IndexOffset(), 1, text, sizeof(text));
    uint32_t textSize = sizeof(text);
    MxIgnore(LnkGetTypeNameByAddress(data, s->IndexGroup(), s->IndexOffset(), 1, &textSize, text),
             "any outcome of the input is fine here");
  }
  std::vector<uint8_t> scratch(4096);
  for (uint32_t i = 0; i < data->TypeCount(); ++i) {
    const LnkDataTypeEntry* t = data->TypeAt(i)->type;
    data->CountTypeItems(t);
    uint32_t open = 0;
    data->GetArrayTypeSize(t->Name(), &open);
    data->GetTypeSizeByName(t->Name());
    for (uint32_t k = 0; k < t->SubItemCount(); ++k) t->SubItem(k)->Name();
    for (uint32_t k = 0; k < t->MethodCount() && k < 64; ++k) {
      const LnkMethodView m{t->Method(k)};
      LnkFindMethod(t, m.Name(), m.NameLength());
      for (uint32_t p = 0; p < m.ParamCount() && p < 64; ++p) m.Param(p);
    }
    if (i < 64) {
      uint32_t count = 0, names = 0;
      MxIgnore(LnkCollectTypeNames(data, t->Name(), i % 2 == 0, &count, &names, nullptr),
               "any outcome of the input is fine here");
    }
    LnkAttribute a;
    for (uint32_t k = 0; k < t->AttributeCount() && k < 64; ++k) t->Attribute(k, &a);
    const char* name;
    const uint8_t* value;
    for (uint32_t k = 0; k < t->EnumCount() && k < 64; ++k) t->EnumValue(k, &name, &value);
    t->TypeGuid();
    const uint32_t size = t->Size() < scratch.size() / 2 ? t->Size() : static_cast<uint32_t>(scratch.size() / 2);
    CopyValueByType(data, t, scratch.data(), scratch.data() + scratch.size() / 2, size);
  }
}

// Handles of every symbol and of each of its members, in the installed table.
std::vector<uint32_t> TakeHandles(CLnkWatchServerModule* server) {
  std::vector<uint32_t> handles;
  CLnkSymbolData* data = server->AcquireSymbolData();
  if (data == nullptr) return handles;
  for (uint32_t i = 0; i < data->SymbolCount() && handles.size() < 256; ++i) {
    const LnkSymbolIndexEntry* e = data->SymbolAt(i);
    const std::string name(e->symbol->Name(), e->symbol->NameLength());
    const uint32_t members = e->type != nullptr ? e->type->type->SubItemCount() : 0;
    for (uint32_t k = 0; k <= members && k < 8; ++k) {
      std::string path = name;
      if (k != 0) {
        const LnkDataTypeEntry* item = e->type->type->SubItem(k - 1);
        path += "." + std::string(item->Name(), item->NameLength());
      }
      uint32_t handle = 0;
      MxIgnore(server->GetHandleByName(data, path.data(), path.size(), &handle),
               "any outcome of the input is fine here");
      if (handle != 0) handles.push_back(handle);
    }
  }
  data->Release();
  return handles;
}

void WalkInstalled(CLnkWatchServerModule* server, const std::vector<uint32_t>& handles) {
  CLnkSymbolData* data = server->AcquireSymbolData();
  if (data == nullptr) return;
  Walk(data);
  data->Release();
  uint8_t value[64];
  for (uint32_t h : handles) {
    uint32_t length = sizeof(value);
    MxIgnore(server->ReadSymbolValue(LnkGroup::ValueByHandle, h, &length, value),
             "fuzzing: every result is an outcome to explore");
  }
}

void OnlineChange(CLnkWatchServerModule* server, bool shortForm, const uint8_t* first, size_t firstLength,
                  const uint8_t* second, size_t secondLength) {
  const uint32_t group = shortForm ? LnkGroup::SymbolDownload : LnkGroup::SymbolDownload2;
  std::vector<uint8_t> a(first, first + firstLength);
  if (server->InstallDownload(group, a.data(), static_cast<uint32_t>(a.size())) != LnkErr::None) return;
  std::vector<uint32_t> handles = TakeHandles(server);
  // The second block as an online change of the first.
  std::vector<uint8_t> b(second, second + secondLength);
  const size_t flagsAt = shortForm ? 20 : LnkDownloadHead::Flags;
  if (b.size() >= flagsAt + 4) b[flagsAt] |= 1;
  MxIgnore(server->InstallDownload(group, b.data(), static_cast<uint32_t>(b.size())),
           "any outcome of the input is fine here");
  WalkInstalled(server, handles);
  // The second block merged into the table and taken out again.
  if (shortForm && MxSucceeded(server->AddSymData(&b, b.data(), static_cast<uint32_t>(b.size())))) {
    WalkInstalled(server, handles);
    MxIgnore(server->RemoveSymData(&b), "fuzzing: every result is an outcome to explore");
    WalkInstalled(server, handles);
  }
  for (uint32_t h : handles) MxIgnore(server->ReleaseHandle(h), "any outcome of the input is fine here");
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  static CLnkWatchServerModule* server = new CLnkWatchServerModule();
  if ((input[0] & 0x80) != 0) {
    if (size < 3) return 0;
    const size_t firstLength = size_t(input[1]) | size_t(input[2]) << 8;
    if (firstLength > size - 3) return 0;
    OnlineChange(server, (input[0] & 1) == 0, input + 3, firstLength, input + 3 + firstLength,
                 size - 3 - firstLength);
    server->ReleaseSymbolData();
    return 0;
  }
  const uint32_t group = input[0] == 0 ? LnkGroup::SymbolDownload : LnkGroup::SymbolDownload2;
  std::vector<uint8_t> block(input + 1, input + size);  // exactly the bytes, so overreads are caught
  if (server->InstallDownload(group, block.data(), static_cast<uint32_t>(block.size())) == LnkErr::None) {
    CLnkSymbolData* data = server->AcquireSymbolData();
    if (data != nullptr) {
      Walk(data);
      data->Release();
    }
  }
  server->ReleaseSymbolData();
  return 0;
}
