// Parsing the namespace table parameter of the client devices into entry records.
#include "client/opcua_namespace_table.h"

#include <cstring>

#include "module/base/mx_alloc.h"
#include "module/messaging/hop_addr.h"

namespace {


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
  const uint32_t count = HopGetU32(data);
  // Every entry takes at least its length word; checked before anything is allocated.
  if (4 + 4 * uint64_t(count) > size) return Refuse(MX_E_SIZE, "count larger than the block can hold", 0);
  if (count > kOpcUaMaxNamespaceEntries) return Refuse(MX_E_SIZE, "more entries than namespace indexes", 0);
  OpcUaNamespaceParse p;
  if (count == 0) {
    p.used = 4;
    return p;
  }
  // First pass: the entries' bounds and the room of their texts.
  uint64_t at = 4;
  uint64_t textBytes = 0;
  for (uint32_t i = 0; i < count; ++i) {
    if (at + 4 > size) return Refuse(MX_E_SIZE, "length word past the end", i);
    const uint32_t length = HopGetU32(data + at);
    at += 4;
    if (at + length > size) return Refuse(MX_E_SIZE, "URI past the end", i);
    at += length;
    textBytes += uint64_t(length) + 1;
  }
  // One block: the records, then every URI with a terminating zero.
  const size_t records = sizeof(OpcUaNamespaceEntry) * size_t(count);
  auto* table = static_cast<OpcUaNamespaceEntry*>(ModuleMemAlloc(records + size_t(textBytes)));
  if (table == nullptr) return Refuse(MX_E_NO_MEMORY, "no memory for the entries", 0);
  char* text = reinterpret_cast<char*>(table) + records;
  at = 4;
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t length = HopGetU32(data + at);
    at += 4;
    std::memcpy(text, data + at, length);
    text[length] = '\0';
    table[i].position = i;
    table[i].serverIndex = kOpcUaNamespaceUnresolved;
    table[i].text = text;
    table[i].length = length;
    text += size_t(length) + 1;
    at += length;
  }
  p.entries = table;
  p.count = count;
  p.used = at;
  return p;
}

void FreeNamespaceTable(OpcUaNamespaceEntry* entries, uint32_t) { ModuleMemFree(entries); }
