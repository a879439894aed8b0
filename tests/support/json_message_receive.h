// One received JSON text as the subscriber takes it: read, then committed when it was
// read whole (what the subscriber's reception does per message).
#pragma once
#include <cstdint>

#include "pubsub/json_message_reader.h"

namespace dztest {
inline MxResult ReceiveJson(CJsonMessageReader& reader, IJsonSaxReader* parser, uint32_t target, const char* text,
                            uint32_t length, uint32_t cycle, IJsonReceiveSink* sink) {
  const MxResult r = reader.Read(parser, target, text, length);
  if (r == MX_OK) reader.Commit(cycle, sink);
  return r;
}
}  // namespace dztest
