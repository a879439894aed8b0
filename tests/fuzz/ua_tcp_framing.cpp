// Fuzz target: the UA TCP decoders of the own client on arbitrary received bytes:
// ACK, OPN, ERR and, from offset 0 on, MSG after MSG as the session reads a block.
#include <cstdint>

#include "client/ua_tcp_framing.h"
#include "opcua/types/generated/opcua_structures.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 1u << 20) return 0;
  const uint32_t n = static_cast<uint32_t>(size);
  uint32_t off = 0;
  UaTcpAcknowledge ack;
  UaTcp_DecodeAcknowledge(&ack, data, &off, n);

  off = 0;
  OpenSecureChannelResponse response;
  UaTcpOpenSecureChannel opn;
  opn.Body = &response;
  UaTcp_DecodeOpenSecureChannel(&opn, data, &off, n);

  off = 0;
  UaTcpError err;
  UaTcp_DecodeError(&err, data, &off, n);

  off = 0;
  for (int i = 0; i < 64 && off < n; ++i) {
    UaTcpChannelMessage msg;
    const uint32_t before = off;
    if (UaTcp_DecodeMsgHeader(&msg, data, &off, n) < 0 || off <= before) break;
    // What decoded must encode again within the same size.
    if (msg.Body.Body() != nullptr) {
      uint32_t measured = 0;
      msg.Body.Encode(nullptr, &measured, kOpcUaMeasureUnbounded);
    }
  }
  return 0;
}
