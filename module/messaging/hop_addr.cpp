/*
 * Builds, reads and compares routing addresses, and fills the 32-byte command header and the
 * router's fixed-size records. All of this is done byte by byte in little-endian order through the
 * Hop get and put helpers. A response is made in place by swapping the header's two addresses.
 */
#include "module/messaging/hop_addr.h"

HopAddr HopAddr_Make(const uint8_t netId[6], uint16_t port) {
  HopAddr a{};
  std::memcpy(a.netId, netId, 6);
  a.port = port;
  return a;
}

HopAddr HopAddr_Load(const uint8_t* wire) {
  HopAddr a{};
  std::memcpy(a.netId, wire, 6);
  // The wire form is 8 bytes: the net id at offset 0 and the little-endian port at offset 6.
  a.port = HopGetU16(wire + 6);
  return a;
}

void HopAddr_Store(const HopAddr& address, uint8_t* wire) {
  std::memcpy(wire, address.netId, 6);
  HopPutU16(wire + 6, address.port);
}

bool HopAddr_NetIdEqual(const uint8_t a[6], const uint8_t b[6]) { return std::memcmp(a, b, 6) == 0; }

bool HopAddr_Equal(const HopAddr& a, const HopAddr& b) {
  return HopAddr_NetIdEqual(a.netId, b.netId) && a.port == b.port;
}

// Compares the net ids only: two addresses that differ just in port compare equal here, while
// HopAddr_Equal reports them as different.
int HopAddr_Compare(const HopAddr& a, const HopAddr& b) { return std::memcmp(a.netId, b.netId, 6); }

void HopAddr_FillLocalNetId(HopAddr* target, const HopAddr& source, const uint8_t localNetId[6]) {
  *target = source;
  const uint8_t* n = source.netId;
  // With local net id 10.1.2.3.1.1, source 0.0.0.0.0.0 becomes 10.1.2.3.1.1 and 0.0.0.0.3.1
  // becomes 10.1.2.3.3.1. Source 0.0.0.0.0.5 stays as it is, because only one of its last two
  // bytes is non-zero.
  if (n[0] == 0 && n[1] == 0 && n[2] == 0 && n[3] == 0) {
    if (n[4] == 0 && n[5] == 0)
      std::memcpy(target->netId, localNetId, 6);
    else if (n[4] != 0 && n[5] != 0)
      std::memcpy(target->netId, localNetId, 4);
  }
}

int HopAddr_SetLocalVariant(HopAddr* address, int32_t index) {
  if (index == -1 || address->netId[0] != 127 || address->netId[1] != 254) return 0;
  // Only the two low bits change. Byte 13 with index 6 gives (13 & ~3) | (6 & 3) = 14. A negative
  // index such as -2 contributes 2.
  address->netId[3] = static_cast<uint8_t>((address->netId[3] & ~3u) | (static_cast<uint32_t>(index) & 3u));
  return 1;
}

HopAddr LnkSumUpAddress() { return HopAddr_Make(kLnkSumUpNetId, 0); }

bool LnkIsSumUpAddress(const HopAddr& address) { return HopAddr_NetIdEqual(address.netId, kLnkSumUpNetId); }

void HopCmd_Init(uint8_t* h, const HopAddr& target, const HopAddr& source, uint16_t cmdId, uint16_t flags,
                 uint32_t length, uint32_t error, uint32_t invokeId) {
  HopCmd_SetTarget(h, target);
  HopCmd_SetSource(h, source);
  HopCmd_SetCmdId(h, cmdId);
  HopCmd_SetFlags(h, flags);
  HopCmd_SetLength(h, length);
  HopCmd_SetError(h, error);
  HopCmd_SetInvokeId(h, invokeId);
}

void HopCmd_TurnToResponse(uint8_t* h) {
  uint8_t tmp[8];
  // Both addresses are 8 bytes long. Length, error and invoke id stay as they were, so a caller
  // that wants an empty answer must clear the length itself.
  std::memcpy(tmp, h + HopHdr::Target, 8);
  std::memcpy(h + HopHdr::Target, h + HopHdr::Source, 8);
  std::memcpy(h + HopHdr::Source, tmp, 8);
  HopCmd_SetFlags(h, static_cast<uint16_t>(HopCmd_Flags(h) | kHopFlagResponse));
}

namespace {
// Copies at most max characters of text into a zeroed field of max + 1 bytes.
void PutText(uint8_t* field, uint32_t fieldSize, const char* text, uint32_t max) {
  // Zeroing the whole field first gives zero padding behind the text, and a terminating zero
  // whenever fieldSize exceeds max.
  std::memset(field, 0, fieldSize);
  if (text == nullptr) return;
  uint32_t n = 0;
  while (n < max && text[n] != '\0') ++n;
  std::memcpy(field, text, n);
}
}  // namespace

void HopPortRecord_InitEx(uint8_t* record, uint16_t port, const char* name, uint32_t wordA,
                          const HopReceiveRecord* receive, uint32_t wordB, uint32_t kind, uint16_t value80) {
  std::memset(record, 0, kHopPortRecordSize);
  HopPutU32(record + HopPortRec::Kind, kind);
  HopPutU16(record + HopPortRec::Port, port);
  HopPutU16(record + HopPortRec::Value80, value80);
  HopPutU32(record + HopPortRec::WordA, wordA);
  HopPutU32(record + HopPortRec::WordB, wordB);
  PutText(record + HopPortRec::Name, 32, name, 31);
  // Widened to 64 bits, so the slot takes 8 bytes whatever the pointer size.
  HopPutU64(record + HopPortRec::Receive, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(receive)));
}

void HopCmdRecord_Init(uint8_t* record, uint16_t port, const HopAddr& address, const char* text, uint32_t a,
                       uint32_t b, uint16_t c, uint32_t d, uint32_t e) {
  // All 58 bytes are written below, so the record needs no prior zeroing. Only the address's net
  // id is stored, never its port.
  HopPutU32(record + 0, a);
  HopPutU16(record + 4, port);
  HopPutU16(record + 6, c);
  HopPutU32(record + 8, d);
  HopPutU32(record + 12, e);
  PutText(record + 16, 32, text, 31);
  HopPutU32(record + 48, b);
  std::memcpy(record + 52, address.netId, 6);
}
