// Registry of child item interfaces by name, as the client device and folder nodes
// keep it: chained buckets keyed by the name's bytes, their length and their hash.
// The registry copies the names and keeps no references to the items.
#pragma once
#include <cstdint>

#include "module/base/mx_spin_lock.h"
#include "os/mx_result.h"

struct IOpcUaClientItem;

class COpcUaNameTable {
 public:
  COpcUaNameTable() = default;
  ~COpcUaNameTable() { Destroy(); }
  COpcUaNameTable(const COpcUaNameTable&) = delete;
  COpcUaNameTable& operator=(const COpcUaNameTable&) = delete;

  MxResult Create(uint32_t bucketCount);
  void Destroy();
  MxResult Register(const char* name, IOpcUaClientItem* item);
  MxResult Unregister(const char* name);
  MxResult Lookup(const char* name, IOpcUaClientItem** item);
  // Same, for a name that is not NUL-terminated.
  MxResult LookupBytes(const char* name, uint32_t length, IOpcUaClientItem** item);
  MxResult Next(uint32_t* position, const char** name, IOpcUaClientItem** item);

 private:
  struct Entry {
    Entry* next;
    IOpcUaClientItem* item;
    uint32_t hash;
    uint32_t length;
    char name[1];  // length bytes and a NUL
  };
  Entry* FindLocked(const char* name, uint32_t length, uint32_t hash, Entry** prev) const;

  CMxSpinLock m_lock;
  Entry** m_buckets = nullptr;
  uint32_t m_bucketCount = 0;
};
