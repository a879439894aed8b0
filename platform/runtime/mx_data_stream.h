// The runtime's data stream objects for persistent symbol data: a reader with record
// access and a writer. Words are u32 little-endian; byte runs are copied as they stand.
// The runtime hands a stream to the module's operation that reads or writes it.
//
// Record access: a stream written as u32 record count, u32 total size of the records,
// then the records, each beginning with a u32 length that counts the whole record.
#pragma once
#include <cstdint>

#include "runtime/mx_interfaces.h"

namespace MxIids {
constexpr MxGuid DataStreamReader = MxGuid{0x06F3B9CE, 0x179E, 0x47FA, {0x91, 0x3D, 0x52, 0x90, 0xAE, 0xE0, 0x9A, 0x7E}};
constexpr MxGuid DataStreamRecords = MxGuid{0xFAD29836, 0x5A73, 0x4AB5, {0x9E, 0x60, 0x6E, 0xD7, 0xA9, 0x86, 0xBD, 0xA6}};
constexpr MxGuid DataStreamWriter = MxGuid{0x934670B5, 0x77DF, 0x428B, {0x83, 0x16, 0xFE, 0x3B, 0xF5, 0xC9, 0xBA, 0xAF}};
}  // namespace MxIids

// Reader ({06F3B9CE}); the same object answers IMxDataStreamRecords.
struct IMxDataStreamReader : IMxBase {
  // Reads the next u32. Fewer than 4 bytes left: 0x98110705 and nothing is consumed.
  virtual MxResult ReadU32(uint32_t* value) = 0;
  // Reads exactly length bytes. Fewer left: 0x98110705 and nothing is consumed.
  virtual MxResult ReadBytes(void* buffer, uint32_t length) = 0;
  // Bytes not yet read.
  virtual MxResult GetRemaining(uint64_t* bytes) = 0;
};

// Record access ({FAD29836}): the two header words of the stream. Asked while nothing
// has been read yet, the reader moves behind them, so that the next ReadU32 gives the
// length of the first record. A stream shorter than the 8 header bytes: 0x98110705.
struct IMxDataStreamRecords : IMxBase {
  virtual MxResult GetRecordCount(uint32_t* count) = 0;
  virtual MxResult GetTotalSize(uint32_t* bytes) = 0;
};

// Writer ({934670B5}). A failed write fails every later write too (the stream is then
// not kept).
struct IMxDataStreamWriter : IMxBase {
  virtual MxResult WriteU32(uint32_t value) = 0;
  virtual MxResult WriteBytes(const void* data, uint32_t length) = 0;
};
