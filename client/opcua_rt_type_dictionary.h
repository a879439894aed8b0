// Structured and enumerated data types of the remote server, and the copying of
// values between their OPC UA binary form and the flat layout of task memory.
//
// Task layout: built-in scalars in their natural little-endian width; a String is
// a fixed slot (81 bytes when read from the server, the caller's slot size when
// written); a structure is the concatenation of its fields, preceded by the UInt32
// encoding mask (optional fields) or switch value (union).
//
// Every structure has one fixed task size, whatever its value holds, so that the
// fields after it stay where the task expects them:
// - an optional field keeps its slot when the mask says it is absent (zeroed when
//   read, stepped over when written);
// - a union takes the switch word and the slot of its largest field (the part that
//   the selected field leaves free is zeroed when read);
// - an array field (ValueRank 1) needs its length in ArrayDimensions and takes that
//   many element slots; fewer elements read leave the rest zeroed, more are refused;
//   all of them are written;
// - a field without a task form (ByteString, NodeId, LocalizedText, ...,
//   ExtensionObject, an array without a declared length, several dimensions) makes
//   the structure unconvertible: it is refused, never stepped over.
//
// Entries are deep copies made when added. A definition handed out by a lookup
// shares the entry's field block: it stays valid until that entry is replaced or
// the dictionary is destroyed. The conversions use the entries in place and do not
// allocate (except for a String or ByteString TypeId inside an ExtensionObject);
// filling and converting both run in the task context.
#pragma once
#include <cstdint>

#include "module/base/mx_spin_lock.h"
#include "opcua/types/generated/opcua_structures.h"
#include "opcua/types/opcua_types.h"

class COpcUaRtTypeDictionary {
 public:
  static constexpr uint32_t kStructureCapacity = 1000;
  static constexpr uint32_t kEnumCapacity = 1000;
  static constexpr uint32_t kAliasCapacity = 10000;
  static constexpr uint32_t kBucketCount = 97;
  // A String slot filled from the server.
  static constexpr uint32_t kStringSlot = 81;
  // Structures nested deeper than this are refused (a server could define a cycle).
  static constexpr uint32_t kMaxNesting = 16;
  // Largest task size of one value (far beyond any process image).
  static constexpr uint64_t kMaxTaskSize = 1u << 30;

  static constexpr MxResult kPoolFull = MxModuleError(LnkErr::NoMoreHandles);      // 0x98110716
  static constexpr MxResult kNoMemory = MxModuleError(LnkErr::NoMemory);           // 0x9811070A
  static constexpr MxResult kBadSwitch = MxModuleError(LnkErr::Aborted);           // 0x9811071F
  static constexpr MxResult kBadData = MxModuleError(LnkErr::DataInvalid);         // 0x98110706
  static constexpr MxResult kTaskTooSmall = MxModuleError(LnkErr::SizeWrong);      // 0x98110705
  static constexpr MxResult kUnknownType = MxModuleError(LnkErr::NotFound);        // 0x9811070C
  static constexpr MxResult kNotSupported = MxModuleError(LnkErr::NotSupported);   // 0x98110701
  static constexpr MxResult kNotInitialised = MxModuleError(LnkErr::NotInitialised);  // 0x98110718

  COpcUaRtTypeDictionary() = default;
  ~COpcUaRtTypeDictionary();
  COpcUaRtTypeDictionary(const COpcUaRtTypeDictionary&) = delete;
  COpcUaRtTypeDictionary& operator=(const COpcUaRtTypeDictionary&) = delete;

  bool HasStructure(const OpcUaNodeId& type) const;
  MxResult AddStructure(const OpcUaNodeId& type, const StructureDefinition& definition);
  bool HasEnum(const OpcUaNodeId& type) const;
  MxResult AddEnum(const OpcUaNodeId& type, const EnumDefinition& definition);
  MxResult AddAlias(const OpcUaNodeId& alias, const OpcUaNodeId& type);
  // Allocates the three pools; a second call keeps what exists.
  MxResult Init();

  // A decoded Variant -> task memory: the scalar, or every array element in turn.
  // Types without a task form copy nothing. On failure the task offset is unchanged.
  MxResult VariantToTask(const OpcUaVariant& value, uint8_t* task, uint32_t* taskOffset,
                         uint32_t taskSize) const;

  // Task memory -> the Variant that Write and Call send. dimensionCount 0: a scalar;
  // else an array of the product of the non-zero dimensions (ArrayDimensions are
  // kept when there are several). A structure becomes an ExtensionObject named by
  // its DefaultEncodingId, an enumeration an Int32. stringSlot: the task size of a
  // String (of each String element). The Variant is built in buffer and refers to
  // it: buffer must outlive *out; *used (when given) is how much of it. Types without
  // a task form: kNotSupported; a type the dictionary does not know: kUnknownType.
  MxResult TaskToVariant(OpcUaVariant* out, const OpcUaNodeId& type, uint32_t dimensionCount,
                         const uint32_t* dimensions, const uint8_t* task, uint32_t* taskOffset,
                         uint32_t taskSize, uint32_t stringSlot, uint8_t* buffer, uint32_t bufferSize,
                         uint32_t* used = nullptr) const;

  // Node of one map: keys and values are owned copies.
  struct Node {
    Node* next;
    OpcUaNodeId* key;
    void* value;
    uint32_t bucket;
  };
  struct Map {
    Node* pool = nullptr;
    Node* free = nullptr;
    Node* buckets[kBucketCount] = {};
    uint32_t count = 0;
    mutable CMxSpinLock lock;
  };

  static uint32_t Bucket(const OpcUaNodeId& id);

 private:
  MxResult DecodeStructureAt(const OpcUaNodeId& type, uint8_t* task, uint32_t* taskOffset,
                             uint32_t taskSize, const uint8_t* encoded, uint32_t* offset,
                             uint32_t encodedLength, uint32_t depth, bool top) const;
  MxResult EncodeStructureAt(const OpcUaNodeId& type, uint8_t* buffer, uint32_t* offset,
                             uint32_t bufferSize, const uint8_t* task, uint32_t* taskOffset,
                             uint32_t taskSize, uint32_t stringSlot, uint32_t depth, bool top) const;
  MxResult DecodeValueAt(const OpcUaNodeId& type, uint8_t* task, uint32_t* taskOffset,
                         uint32_t taskSize, const uint8_t* encoded, uint32_t* offset,
                         uint32_t encodedLength, uint32_t depth) const;
  MxResult EncodeValueAt(const OpcUaNodeId& type, uint8_t* buffer, uint32_t* offset,
                         uint32_t bufferSize, const uint8_t* task, uint32_t* taskOffset,
                         uint32_t taskSize, uint32_t stringSlot, uint32_t depth) const;
  // The structure of a data type, directly or through the alias map (the entry
  // itself, not a copy).
  const StructureDefinition* FindStructure(const OpcUaNodeId& type) const;
  MxResult TaskSizeAt(const OpcUaNodeId& type, uint32_t stringSlot, uint32_t depth,
                      uint64_t* size) const;
  MxResult StructureSizeAt(const StructureDefinition& def, uint32_t stringSlot, uint32_t depth,
                           uint64_t* size) const;
  MxResult FieldSizeAt(const StructureField& field, uint32_t stringSlot, uint32_t depth,
                       uint64_t* size) const;
  MxResult DecodeFieldAt(const StructureField& field, uint8_t* task, uint32_t* taskOffset,
                         uint32_t taskSize, const uint8_t* encoded, uint32_t* offset,
                         uint32_t encodedLength, uint32_t depth) const;
  MxResult EncodeFieldAt(const StructureField& field, uint8_t* buffer, uint32_t* offset,
                         uint32_t bufferSize, const uint8_t* task, uint32_t* taskOffset,
                         uint32_t taskSize, uint32_t stringSlot, uint32_t depth) const;
  bool IsEnumType(const OpcUaNodeId& type) const;
  // A type of namespace 0 numbered Boolean..DiagnosticInfo; *id is its number.
  static bool IsBuiltIn(const OpcUaNodeId& type, uint32_t* id);

  friend struct TypeDictionaryProbe;  // the tests' lookups and single-value conversions (tests/support/)

  Map m_structures;
  Map m_enums;
  Map m_aliases;
};
