// Files of the runtime's data streams as tests make them by hand: the stream's bytes
// of a file (its label and trailer left off), and a file holding given stream bytes
// with the trailer that the reader checks and no label (as earlier writers left them).
#pragma once
#include <cstdint>
#include <vector>

#include "runtime/data_stream.h"

namespace dztest {

inline std::vector<uint8_t> StreamBytes(const std::vector<uint8_t>& file) {
  if (file.size() < kDataStreamTrailer) return {};
  // "MXDL" at the trailer's start: a label stands before it.
  const uint8_t* t = file.data() + file.size() - kDataStreamTrailer;
  const size_t label = t[0] == 'M' && t[1] == 'X' && t[2] == 'D' && t[3] == 'L' ? kDataStreamLabel : 0;
  if (file.size() < kDataStreamTrailer + label) return {};
  return std::vector<uint8_t>(file.begin(), file.end() - static_cast<long>(kDataStreamTrailer + label));
}

inline std::vector<uint8_t> SealedStream(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> file = bytes;
  const uint32_t crc = DataStreamCrc32c(bytes.data(), bytes.size());
  const uint64_t length = bytes.size();
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(0x5344584Du >> (8 * i)));
  for (int i = 0; i < 4; ++i) file.push_back(static_cast<uint8_t>(crc >> (8 * i)));
  for (int i = 0; i < 8; ++i) file.push_back(static_cast<uint8_t>(length >> (8 * i)));
  return file;
}

}  // namespace dztest
