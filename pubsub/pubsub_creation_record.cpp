/*
 * Builds, checks and walks object creation records in the layout of pubsub_creation_record.h.
 * Begin writes the 192-byte fixed part with object id, initial state and name. AddBytes and
 * AddEncoded then append parameter entries, each a 12-byte head followed by data padded to 4
 * bytes. Take writes the two lengths and the count, hands the buffer over and leaves the builder
 * empty. PsRecord_Check validates a record from outside by walking it with PsRecord_Param.
 */
#include "pubsub/pubsub_creation_record.h"

#include <cstring>

#include "module/base/mx_alloc.h"
#include "module/messaging/hop_addr.h"
#include "opcua/types/opcua_codec.h"
#include "opcua/types/opcua_extension_object.h"

PsRecordBuilder::~PsRecordBuilder() { ModuleMemFree(m_data); }

// Grows by doubling from 256 bytes; for example, needing 300 bytes from empty gives 512. Records
// over 0x7FFFFFFF bytes are refused, so the capacity always fits in 32 bits.
MxResult PsRecordBuilder::Reserve(uint64_t more) {
  const uint64_t need = uint64_t(m_size) + more;
  if (need > 0x7FFFFFFF) return MX_E_SIZE;
  if (need <= m_capacity) return MX_OK;
  uint64_t cap = m_capacity != 0 ? m_capacity : 256;
  while (cap < need) cap *= 2;
  auto* p = static_cast<uint8_t*>(MxMemReallocate(m_data, static_cast<size_t>(cap), nullptr, 0));
  if (p == nullptr) return MX_E_NO_MEMORY;
  m_data = p;
  m_capacity = static_cast<uint32_t>(cap);
  return MX_OK;
}

MxResult PsRecordBuilder::Begin(const char* name, uint32_t nameLength) {
  // The name must fit in 127 bytes and contain no zero byte, so the zeroed name field keeps its
  // terminator.
  if (name == nullptr || nameLength >= PsRecord::NameSize || std::memchr(name, 0, nameLength) != nullptr)
    return MX_E_DATA_INVALID;
  m_size = 0;
  m_count = 0;
  MxResult r = Reserve(PsRecord::Params);
  if (MxFailed(r)) return r;
  std::memset(m_data, 0, PsRecord::Params);
  HopPutU32(m_data + PsRecord::ObjectId, 0xFFFFFFFFu);
  HopPutU32(m_data + PsRecord::InitialState, 2);
  std::memcpy(m_data + PsRecord::Name, name, nameLength);
  m_size = PsRecord::Params;
  return MX_OK;
}

MxResult PsRecordBuilder::AddBytes(uint32_t paramId, const void* data, uint32_t length) {
  // m_size 0 means Begin was not called or Take already took the record.
  if (m_size == 0) return MX_E_INVALID_STATE;
  if (length != 0 && data == nullptr) return MX_E_POINTER;
  if (m_count == 0xFFFF) return MX_E_SIZE;
  // Example: 5 data bytes take 12 + 8 = 20 bytes of record.
  const uint64_t padded = (uint64_t(length) + 3) & ~3ull;
  MxResult r = Reserve(12 + padded);
  if (MxFailed(r)) return r;
  uint8_t* p = m_data + m_size;
  HopPutU32(p, 0);
  HopPutU32(p + 4, paramId);
  HopPutU32(p + 8, length);
  if (length != 0) std::memcpy(p + 12, data, length);
  std::memset(p + 12 + length, 0, static_cast<size_t>(padded - length));
  m_size += static_cast<uint32_t>(12 + padded);
  ++m_count;
  return MX_OK;
}

MxResult PsRecordBuilder::AddEncoded(uint32_t paramId, const OpcUaExtensionObject& structure) {
  uint32_t size = 0;
  // The first pass only measures the encoding; the second writes it in place once Reserve has made
  // room.
  MxResult r = structure.Encode(nullptr, &size, kOpcUaMeasureUnbounded);
  if (MxFailed(r)) return MxModuleError(LnkErr::General);
  if (m_size == 0) return MX_E_INVALID_STATE;
  if (m_count == 0xFFFF) return MX_E_SIZE;
  const uint64_t padded = (uint64_t(size) + 3) & ~3ull;
  r = Reserve(12 + padded);
  if (MxFailed(r)) return r;
  uint8_t* p = m_data + m_size;
  uint32_t offset = 0;
  r = structure.Encode(p + 12, &offset, size);
  // The written length must equal the measured one, else the entry is left unwritten and m_size
  // unchanged.
  if (MxFailed(r) || offset != size) return MxModuleError(LnkErr::General);
  HopPutU32(p, 0);
  HopPutU32(p + 4, paramId);
  HopPutU32(p + 8, size);
  std::memset(p + 12 + size, 0, static_cast<size_t>(padded - size));
  m_size += static_cast<uint32_t>(12 + padded);
  ++m_count;
  return MX_OK;
}

uint8_t* PsRecordBuilder::Take(uint32_t* length) {
  if (m_size == 0) return nullptr;
  // Both lengths count from fixed offsets, 180 and 192. Example: one 5-byte parameter gives m_size
  // 212, a rest length of 32 and a list length of 20.
  HopPutU32(m_data + PsRecord::RestLength, m_size - 180);
  HopPutU32(m_data + PsRecord::ListLength, m_size - 192);
  HopPutU16(m_data + PsRecord::ParamCount, m_count);
  uint8_t* out = m_data;
  *length = m_size;
  m_data = nullptr;
  m_size = m_capacity = 0;
  m_count = 0;
  return out;
}

// Accepts a record only if its name is terminated, both lengths match, the parameters fill it
// exactly to its end and their number equals the stored count.
MxResult PsRecord_Check(const uint8_t* record, uint32_t length) {
  if (record == nullptr || length < PsRecord::Params) return MX_E_DATA_INVALID;
  if (std::memchr(record + PsRecord::Name, 0, PsRecord::NameSize) == nullptr) return MX_E_DATA_INVALID;
  if (HopGetU32(record + PsRecord::RestLength) != length - 180 || HopGetU32(record + PsRecord::ListLength) != length - 192)
    return MX_E_DATA_INVALID;
  uint32_t cursor = 0, id = 0, n = 0, count = 0;
  const uint8_t* data = nullptr;
  while (PsRecord_Param(record, length, &cursor, &id, &data, &n)) ++count;
  if (cursor != length || count != HopGetU16(record + PsRecord::ParamCount)) return MX_E_DATA_INVALID;
  return MX_OK;
}

bool PsRecord_Param(const uint8_t* record, uint32_t length, uint32_t* cursor, uint32_t* paramId,
                    const uint8_t** data, uint32_t* dataLength) {
  // Cursor 0 starts at the first parameter; on an empty list it is set to 192 so that Check can
  // compare it with the length.
  uint64_t at = *cursor == 0 ? PsRecord::Params : *cursor;
  if (at + 12 > length) {
    if (*cursor == 0) *cursor = static_cast<uint32_t>(at);
    return false;
  }
  const uint32_t n = HopGetU32(record + at + 8);
  const uint64_t end = at + 12 + ((uint64_t(n) + 3) & ~3ull);
  // An entry whose padded data runs past the end stops the walk with the cursor left before it,
  // which Check then reports.
  if (end > length) return false;
  *paramId = HopGetU32(record + at + 4);
  *dataLength = n;
  *data = record + at + 12;
  *cursor = static_cast<uint32_t>(end);
  return true;
}
