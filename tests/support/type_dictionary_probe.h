// The own client's type dictionary as the tests reach it: a friend of the dictionary, so
// that the dictionary keeps no lookups and single-value conversions that only tests call.
// The device converts whole Variants (VariantToTask, TaskToVariant); the tests and the
// fuzz targets drive the same walks one encoded value or structure at a time.
#pragma once
#include <cstdint>

#include "client/opcua_rt_type_dictionary.h"
#include "module/base/mx_spin_lock.h"

struct TypeDictionaryProbe {
  using Dict = COpcUaRtTypeDictionary;

  static uint32_t StructureCount(const Dict& d) { return d.m_structures.count; }
  static uint32_t EnumCount(const Dict& d) { return d.m_enums.count; }
  static uint32_t AliasCount(const Dict& d) { return d.m_aliases.count; }

  // A copy of the entry stored under exactly this key (no alias followed).
  template <typename V>
  static bool Lookup(const Dict::Map& map, const OpcUaNodeId& key, V* out) {
    if (out == nullptr || map.pool == nullptr) return false;
    CMxSpinLockGuard guard(map.lock);
    for (const Dict::Node* n = map.buckets[Dict::Bucket(key)]; n != nullptr; n = n->next) {
      if (!n->key->Equals(key)) continue;
      *out = *static_cast<const V*>(n->value);
      return true;
    }
    return false;
  }
  static bool GetStructure(const Dict& d, const OpcUaNodeId& type, StructureDefinition* out) {
    return Lookup(d.m_structures, type, out);
  }
  static bool GetEnum(const Dict& d, const OpcUaNodeId& type, EnumDefinition* out) {
    return Lookup(d.m_enums, type, out);
  }
  static bool GetStructureByAlias(const Dict& d, const OpcUaNodeId& alias, StructureDefinition* out) {
    OpcUaNodeId type;
    return Lookup(d.m_aliases, alias, &type) && GetStructure(d, type, out);
  }
  static bool GetEnumByAlias(const Dict& d, const OpcUaNodeId& alias, EnumDefinition* out) {
    OpcUaNodeId type;
    return Lookup(d.m_aliases, alias, &type) && GetEnum(d, type, out);
  }

  // Encoded structure -> task memory. Offsets advance past what was consumed and written.
  static MxResult DecodeStructure(const Dict& d, const OpcUaNodeId& type, uint8_t* task, uint32_t* taskOffset,
                                  uint32_t taskSize, const uint8_t* encoded, uint32_t* offset,
                                  uint32_t encodedLength) {
    if (taskOffset == nullptr || offset == nullptr) return Dict::kBadData;
    return d.DecodeStructureAt(type, task, taskOffset, taskSize, encoded, offset, encodedLength, 0, true);
  }
  // One encoded value -> task memory; a type neither built in nor known leaves both untouched.
  static MxResult DecodeValue(const Dict& d, const OpcUaNodeId& type, uint8_t* task, uint32_t* taskOffset,
                              uint32_t taskSize, const uint8_t* encoded, uint32_t* offset, uint32_t encodedLength) {
    if (taskOffset == nullptr || offset == nullptr) return Dict::kBadData;
    uint32_t id = 0;
    if (!Dict::IsBuiltIn(type, &id) && !d.IsEnumType(type) && d.FindStructure(type) == nullptr) return MX_OK;
    return d.DecodeValueAt(type, task, taskOffset, taskSize, encoded, offset, encodedLength, 0);
  }
  // Task memory -> encoded structure (into a real buffer: there is no measuring form).
  static MxResult EncodeStructure(const Dict& d, const OpcUaNodeId& type, uint8_t* buffer, uint32_t* offset,
                                  uint32_t bufferSize, const uint8_t* task, uint32_t* taskOffset, uint32_t taskSize,
                                  uint32_t stringSlot = Dict::kStringSlot) {
    if (taskOffset == nullptr || offset == nullptr) return Dict::kBadData;
    return d.EncodeStructureAt(type, buffer, offset, bufferSize, task, taskOffset, taskSize, stringSlot, 0, true);
  }
  // One task value -> encoded bytes. stringSlot: the task size of a String.
  static MxResult EncodeValue(const Dict& d, const OpcUaNodeId& type, uint8_t* buffer, uint32_t* offset,
                              uint32_t bufferSize, const uint8_t* task, uint32_t* taskOffset, uint32_t taskSize,
                              uint32_t stringSlot) {
    if (taskOffset == nullptr || offset == nullptr) return Dict::kBadData;
    uint32_t id = 0;
    if (!Dict::IsBuiltIn(type, &id) && !d.IsEnumType(type))
      return d.EncodeStructureAt(type, buffer, offset, bufferSize, task, taskOffset, taskSize, stringSlot, 0, true);
    return d.EncodeValueAt(type, buffer, offset, bufferSize, task, taskOffset, taskSize, stringSlot, 0);
  }
};
