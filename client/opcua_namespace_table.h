// The namespace table a project writes to a client device (parameter 0x3130007):
// UInt32 count, then per entry a UInt32 length and that many bytes of namespace URI,
// packed, little-endian. Both client devices keep it as entry records.
#pragma once
#include <cstdint>

#include "os/mx_result.h"

constexpr uint32_t kOpcUaNamespaceUnresolved = 0xFFFFFFFFu;
// A NodeId's namespace index is 16 bits: a table longer than that names namespaces no
// node can use.
constexpr uint32_t kOpcUaMaxNamespaceEntries = 65536;

struct OpcUaNamespaceEntry {
  uint32_t position;     // the entry's place in the table, from 0
  uint32_t serverIndex;  // the server's index of the URI; kOpcUaNamespaceUnresolved until known
  char* text;            // copy of the URI bytes with a terminating zero added (in the table's block)
  uint32_t length;       // URI bytes, without the terminator
};

// Outcome of a parse. On success entries/count hold the new table (null/0 for a count
// of 0) and used the bytes the table took; on failure nothing is allocated and why
// names the fault (entry: the entry it was found in, when the fault is an entry's).
struct OpcUaNamespaceParse {
  MxResult result = MX_OK;
  OpcUaNamespaceEntry* entries = nullptr;
  uint32_t count = 0;
  uint64_t used = 0;
  const char* why = nullptr;
  uint32_t entry = 0;
};

// Every entry starts unresolved. MX_E_SIZE for a block that ends inside the count, a
// length word or an entry's bytes, or whose count cannot fit or passes
// kOpcUaMaxNamespaceEntries; MX_E_NO_MEMORY. The records and their texts are one
// allocation.
OpcUaNamespaceParse ParseNamespaceTable(const uint8_t* data, uint32_t size);
void FreeNamespaceTable(OpcUaNamespaceEntry* entries, uint32_t count);
