// Whole UA TCP messages as the fault proxy's hooks see them, read and rewritten with
// the module's own codec: the body type of a message, a server answer of a given type
// changed and written again, an answer split into two chunks.
#pragma once
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "client/ua_tcp_framing.h"

namespace uaedit {

inline uint32_t Get32(const std::string& m, size_t at) {
  uint32_t v = 0;
  if (m.size() >= at + 4) std::memcpy(&v, m.data() + at, 4);
  return v;
}

// The binary-encoding id of a MSG's body (0 when the message is no MSG or its
// encoding id is not a numeric one of namespace 0).
inline uint32_t EncodingId(const std::string& m) {
  if (m.size() < 28 || m.compare(0, 3, "MSG") != 0) return 0;
  const auto* b = reinterpret_cast<const uint8_t*>(m.data()) + 24;
  switch (b[0]) {
    case 0x00: return b[1];
    case 0x01: return b[1] == 0 ? uint32_t(b[2]) | uint32_t(b[3]) << 8 : 0;
    case 0x02: return m.size() >= 31 && b[1] == 0 && b[2] == 0 ? Get32(m, 27) : 0;
    default: return 0;
  }
}

// A server's final MSG whose body is a T: decoded, changed and written again (true).
// Any other message is left as it is (false).
template <typename T>
bool Edit(std::string* message, const std::function<void(T&)>& change) {
  if (message->size() < 24 || message->compare(0, 4, "MSGF") != 0 || EncodingId(*message) != T::kBinaryEncodingId)
    return false;
  UaTcpChannelMessage msg;
  uint32_t off = 0;
  if (MxFailed(UaTcp_DecodeMsgHeader(&msg, reinterpret_cast<const uint8_t*>(message->data()), &off,
                                     uint32_t(message->size()))) ||
      msg.Body.Body() == nullptr)
    return false;
  change(*static_cast<T*>(msg.Body.Body()));
  std::vector<uint8_t> out(message->size() + 65536);
  uint32_t at = 0;
  if (MxFailed(UaTcp_EncodeMsg(msg, out.data(), &at, uint32_t(out.size())))) return false;
  message->assign(reinterpret_cast<const char*>(out.data()), at);
  return true;
}

// The MSG as an intermediate chunk ('C') with the first half of its body and a final
// chunk with the rest, each with the message's own headers.
inline std::vector<std::string> SplitInTwoChunks(const std::string& m) {
  if (m.size() < 26 || m.compare(0, 4, "MSGF") != 0) return {m};
  const size_t half = 24 + (m.size() - 24) / 2;
  std::string first = m.substr(0, half);
  std::string last = m.substr(0, 24) + m.substr(half);
  first[3] = 'C';
  const uint32_t firstSize = uint32_t(first.size()), lastSize = uint32_t(last.size());
  std::memcpy(&first[4], &firstSize, 4);
  std::memcpy(&last[4], &lastSize, 4);
  return {first, last};
}

}  // namespace uaedit
