// Parsing the namespace table parameter of the client devices into entry records.
#include "client/opcua_namespace_table.h"

#include <cstring>

#include "module/base/mx_alloc.h"

namespace {

uint32_t Le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

OpcUaNamespaceParse Refuse(MxResult result, const char* why, uint32_t entry) {
  OpcUaNamespaceParse p;
  p.result = result;
  p.why = why;
  p.entry = entry;
  return p;
}

}  // namespace

OpcUaNamespaceParse ParseNamespaceTable(const uint8_t* data, uint32_t size) {
  if (size < 4 || data == nullptr) return Refuse(MX_E_SIZE, "shorter than its count", 0);
  const uint32_t count = Le32(data);
  // Every entry takes at least its length word; checked before the records are allocated.
  if (4 + 4 * uint64_t(count) > size) return Refuse(MX_E_SIZE, "count larger than the block can hold", 0);
  OpcUaNamespaceParse p;
  if (count == 0) {
    p.used = 4;
    return p;
  }
  auto* table = static_cast<OpcUaNamespaceEntry*>(ModuleMemAlloc(sizeof(OpcUaNamespaceEntry) * size_t(count)));
  if (table == nullptr) return Refuse(MX_E_NO_MEMORY, "no memory for the entries", 0);
  std::memset(table, 0, sizeof(OpcUaNamespaceEntry) * size_t(count));
  uint64_t at = 4;
  for (uint32_t i = 0; i < count; ++i) {
    const char* why = nullptr;
    MxResult r = MX_E_SIZE;
    if (at + 4 > size) {
      why = "length word past the end";
    } else {
      const uint32_t length = Le32(data + at);
      at += 4;
      if (at + length > size) {
        why = "URI past the end";
      } else if ((table[i].text = static_cast<char*>(ModuleMemAlloc(size_t(length) + 1))) == nullptr) {
        why = "no memory for the URI";
        r = MX_E_NO_MEMORY;
      } else {
        std::memcpy(table[i].text, data + at, length);
        table[i].text[length] = '\0';
        table[i].position = i;
        table[i].serverIndex = kOpcUaNamespaceUnresolved;
        table[i].length = length;
        at += length;
      }
    }
    if (why != nullptr) {
      FreeNamespaceTable(table, i);
      return Refuse(r, why, i);
    }
  }
  p.entries = table;
  p.count = count;
  p.used = at;
  return p;
}

void FreeNamespaceTable(OpcUaNamespaceEntry* entries, uint32_t count) {
  if (entries == nullptr) return;
  for (uint32_t i = 0; i < count; ++i) ModuleMemFree(entries[i].text);
  ModuleMemFree(entries);
}
