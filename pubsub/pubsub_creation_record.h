// The object creation record of the runtime's object server, as the PubSub device
// builds it for every object that a configuration creates or updates:
//   0 class id (16) | 16 object id | 20 parent id | 24 initial state | 28 zero (20)
//   48 name (128, zero-terminated) | 176 length after this field | 180 length of the
//   parameter list after its 12-byte head | 184 parameter count (u16) | 186 zero (6)
//   192 parameters {u32 0, u32 id, u32 length, data padded to 4}
#pragma once
#include <cstdint>

#include "os/mx_guid.h"
#include "os/mx_result.h"

class OpcUaExtensionObject;

namespace PsRecord {
constexpr uint32_t ClassId = 0;
constexpr uint32_t ObjectId = 16;
constexpr uint32_t ParentId = 20;
constexpr uint32_t InitialState = 24;
constexpr uint32_t Name = 48;
constexpr uint32_t NameSize = 128;
constexpr uint32_t RestLength = 176;
constexpr uint32_t ListLength = 180;
constexpr uint32_t ParamCount = 184;
constexpr uint32_t Params = 192;
constexpr uint32_t ListHead = 180;  // the parameter list as the object server reads it
}  // namespace PsRecord

// Builds a record into a buffer from the module allocator (two passes: measure, write).
class PsRecordBuilder {
 public:
  PsRecordBuilder() = default;
  ~PsRecordBuilder();
  PsRecordBuilder(const PsRecordBuilder&) = delete;
  PsRecordBuilder& operator=(const PsRecordBuilder&) = delete;

  // Name of at most 127 characters, else 0x98110706.
  MxResult Begin(const char* name, uint32_t nameLength);
  MxResult AddBytes(uint32_t paramId, const void* data, uint32_t length);
  MxResult AddByte(uint32_t paramId, uint8_t value) { return AddBytes(paramId, &value, 1); }
  // The structure's own binary form (no ExtensionObject header).
  MxResult AddEncoded(uint32_t paramId, const OpcUaExtensionObject& structure);
  // Hands the finished record over (the caller frees it with ModuleMemFree).
  uint8_t* Take(uint32_t* length);

 private:
  MxResult Reserve(uint64_t more);
  uint8_t* m_data = nullptr;
  uint32_t m_size = 0;
  uint32_t m_capacity = 0;
  uint16_t m_count = 0;
};

// Checks the lengths and the parameter list of a record that came from outside.
MxResult PsRecord_Check(const uint8_t* record, uint32_t length);
// Walks the parameters: index-th entry (id, data, length); false past the end.
bool PsRecord_Param(const uint8_t* record, uint32_t length, uint32_t* cursor, uint32_t* paramId,
                    const uint8_t** data, uint32_t* dataLength);
