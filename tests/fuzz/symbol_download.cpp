// Fuzz target: a symbol table installed from arbitrary download bytes (first byte:
// 0 the 24-byte 0xF00D form, else the 64-byte 0xF01C form), then every lookup and
// record accessor walked over what was installed.
#include <cstdint>
#include <cstring>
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
    for (uint32_t k = 0; k <= s->AttributeCount() && k < 64; ++k) s->Attribute(k, &a);
    s->ExtendedFlags();
    s->TypeGuid();
    char text[256];
    LnkGetSymbolNameByAddress(data, s->IndexGroup(), s->IndexOffset(), 1, text, sizeof(text));
    uint32_t textSize = sizeof(text);
    LnkGetTypeNameByAddress(data, s->IndexGroup(), s->IndexOffset(), 1, &textSize, text);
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
      LnkCollectTypeNames(data, t->Name(), i % 2 == 0, &count, &names, nullptr);
    }
    LnkAttribute a;
    for (uint32_t k = 0; k < t->AttributeCount() && k < 64; ++k) t->Attribute(k, &a);
    const char* name;
    const uint8_t* value;
    for (uint32_t k = 0; k < t->EnumCount() && k < 64; ++k) t->EnumValue(k, &name, &value);
    t->TypeGuid();
    const uint32_t size = t->Size() < scratch.size() / 2 ? t->Size() : static_cast<uint32_t>(scratch.size() / 2);
    LnkCopyValueByType(data, t, scratch.data(), scratch.data() + scratch.size() / 2, size);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* input, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  static CLnkWatchServerModule* server = new CLnkWatchServerModule();
  const uint32_t group = input[0] == 0 ? LnkGroup::SymbolDownload : LnkGroup::SymbolDownload2;
  std::vector<uint8_t> block(input + 1, input + size);  // exactly the bytes, so overreads are caught
  if (server->InstallDownload(group, block.data(), static_cast<uint32_t>(block.size())) == 0) {
    CLnkSymbolData* data = server->AcquireSymbolData();
    if (data != nullptr) {
      Walk(data);
      data->Release();
    }
  }
  server->ReleaseSymbolData();
  return 0;
}
