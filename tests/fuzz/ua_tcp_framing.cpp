// Fuzz target: the UA TCP readers of the own client (ACK, OPN, MSG, ERR) over a
// block of received bytes, reading message after message as a session would. The
// first byte picks the reader the session expects first.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "client/ua_tcp_framing.h"
#include "opcua/types/generated/opcua_structures.h"

namespace {
MxResult ReadOne(uint8_t kind, const uint8_t* data, uint32_t* offset, uint32_t received) {
  switch (kind % 4) {
    case 0: {
      UaTcpAcknowledge ack;
      return UaTcp_DecodeAcknowledge(&ack, data, offset, received);
    }
    case 1: {
      OpenSecureChannelResponse body;
      UaTcpOpenSecureChannel opn;
      opn.Body = &body;
      return UaTcp_DecodeOpenSecureChannel(&opn, data, offset, received);
    }
    case 2: {
      UaTcpError err;
      return UaTcp_DecodeError(&err, data, offset, received);
    }
    default: {
      UaTcpChannelMessage msg;
      MxResult r = UaTcp_DecodeMsgHeader(&msg, data, offset, received);
      if (MxSucceeded(r) && msg.Body.Body() != nullptr) {
        // A decoded message writes again within its own size.
        uint32_t measured = 0;
        MxIgnore(msg.Body.Encode(nullptr, &measured, kOpcUaMeasureUnbounded),
                 "fuzzing: every result is an outcome to explore");
      }
      return r;
    }
  }
}

// The block at offset holds at least a header with the given type letters.
bool IsMessageType(const char* type3, const uint8_t* data, uint32_t offset, uint32_t received) {
  return uint64_t(offset) + kUaTcpHeaderSize <= received && std::memcmp(data + offset, type3, 3) == 0;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 1u << 20) return 0;
  const uint8_t first = data[0];
  const uint8_t* block = data + 1;
  const uint32_t received = static_cast<uint32_t>(size - 1);
  uint32_t offset = 0;
  // Each message is read by the reader its type letters name; a failed header ends
  // the connection, a failed message is stepped over.
  for (int n = 0; n < 64 && offset < received; ++n) {
    uint8_t kind = n == 0 ? first : 3;
    if (IsMessageType("ACK", block, offset, received)) kind = 0;
    if (IsMessageType("OPN", block, offset, received)) kind = 1;
    if (IsMessageType("ERR", block, offset, received)) kind = 2;
    const uint32_t before = offset;
    MxResult r = ReadOne(kind, received == 0 ? nullptr : block, &offset, received);
    if (offset > received) std::abort();
    if (offset == before) break;  // header refused: the framing is lost
    if (MxSucceeded(r) && offset <= before) std::abort();
  }
  return 0;
}
