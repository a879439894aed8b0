// Fuzz target: answers of the Lnk provider's batched field read. The first bytes
// describe the queued fields (count, then per field its flag, data length and read
// size); the rest is the answer applied to them, then the queue is rebuilt and the
// write block filled.
#include <cstdint>
#include <cstring>

#include "pubsub/lnk_field_requests.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  CLnkFieldRequestQueue queue(16);
  const uint32_t fields = data[0] % 8;
  size_t at = 1;
  for (uint32_t i = 0; i < fields && at + 3 <= size; ++i, at += 3) {
    const uint8_t flags = data[at] & 1;
    const uint32_t dataLength = data[at + 1];
    // Read sizes up to 64 KiB, so that answers run short as well as long.
    const uint32_t readSize = uint32_t(data[at + 2]) << (data[at] & 0x8 ? 8 : 0);
    char name[4] = {'f', char('0' + i), 0, 0};
    MxIgnore(queue.Push(i + 1, i, name, 2, flags, dataLength, readSize),
             "fuzzing: every result is an outcome to explore");
  }
  MxIgnore(queue.Rebuild(), "fuzzing: every result is an outcome to explore");
  const uint8_t* answer = data + at;
  const uint32_t length = static_cast<uint32_t>(size - at);
  MxIgnore(queue.ApplyReadAnswer(length != 0 ? answer : nullptr, length),
           "fuzzing: every result is an outcome to explore");
  MxIgnore(queue.FillWriteBlock(), "fuzzing: every result is an outcome to explore");
  if (fields != 0) queue.Remove(1);
  MxIgnore(queue.Rebuild(), "fuzzing: every result is an outcome to explore");
  MxIgnore(queue.ApplyReadAnswer(length != 0 ? answer : nullptr, length),
           "fuzzing: every result is an outcome to explore");
  return 0;
}
