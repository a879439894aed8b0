// A runtime data stream over bytes in memory, fed to the module's readers directly:
// the two record header words, then reads as they come.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "runtime/mx_data_stream.h"

namespace dztest {

class MemoryDataStream final : public IMxDataStreamReader, public IMxDataStreamRecords {
 public:
  MemoryDataStream(const uint8_t* data, size_t size) : m_data(data), m_size(size) {}
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    if (iid == MxIids::DataStreamReader) {
      *out = static_cast<IMxDataStreamReader*>(this);
    } else if (iid == MxIids::DataStreamRecords) {
      *out = static_cast<IMxDataStreamRecords*>(this);
    } else {
      return MX_E_NOINTERFACE;
    }
    return MX_OK;
  }
  MxResult ReadU32(uint32_t* value) override { return ReadBytes(value, 4); }
  MxResult ReadBytes(void* buffer, uint32_t length) override {
    if (length > m_size - m_at) return MX_E_SIZE;
    std::memcpy(buffer, m_data + m_at, length);
    m_at += length;
    return MX_OK;
  }
  MxResult GetRemaining(uint64_t* bytes) override {
    *bytes = m_size - m_at;
    return MX_OK;
  }
  MxResult GetRecordCount(uint32_t* count) override { return Header(0, count); }
  MxResult GetTotalSize(uint32_t* bytes) override { return Header(4, bytes); }

 private:
  MxResult Header(size_t at, uint32_t* out) {
    if (m_size < 8) return MX_E_SIZE;
    std::memcpy(out, m_data + at, 4);
    if (m_at < 8) m_at = 8;
    return MX_OK;
  }
  const uint8_t* m_data;
  size_t m_size;
  size_t m_at = 0;
};
}  // namespace dztest
