// Routing addresses, the 32-byte command header and the records handed to the
// message router. Everything that travels as bytes is read and written byte by byte
// (little-endian), never through structure packing.
#pragma once
#include <cstdint>
#include <cstring>

#include "os/le_bytes.h"
#include "runtime/mx_interfaces.h"

// A routing address in memory: 6-byte net id and port number. Its wire form is the
// net id followed by the port, little-endian (HopAddr_Load / HopAddr_Store).
struct HopAddr {
  uint8_t netId[6];
  uint16_t port;
};

// ---- little-endian access ----------------------------------------------------------
inline uint16_t HopGetU16(const uint8_t* p) { return le::U16(p); }
inline uint32_t HopGetU32(const uint8_t* p) { return le::U32(p); }
inline uint64_t HopGetU64(const uint8_t* p) { return le::U64(p); }
inline void HopPutU16(uint8_t* p, uint16_t v) { le::Put16(p, v); }
inline void HopPutU32(uint8_t* p, uint32_t v) { le::Put32(p, v); }
inline void HopPutU64(uint8_t* p, uint64_t v) { le::Put64(p, v); }

// ---- addresses -------------------------------------------------------------------------
HopAddr HopAddr_Make(const uint8_t netId[6], uint16_t port);
HopAddr HopAddr_Load(const uint8_t* wire);
void HopAddr_Store(const HopAddr& address, uint8_t* wire);
// All 8 bytes equal.
bool HopAddr_Equal(const HopAddr& a, const HopAddr& b);
// Compares the net ids only (the port is ignored); 0 when equal.
// Kept because the runtime's interface names it; nothing in the module calls it.
int HopAddr_Compare(const HopAddr& a, const HopAddr& b);
bool HopAddr_NetIdEqual(const uint8_t a[6], const uint8_t b[6]);
// Copies source to target and completes its net id from the local one: an empty net
// id becomes the local net id; one whose first four bytes are 0 and whose last two
// are both non-zero takes the first four bytes of the local net id.
void HopAddr_FillLocalNetId(HopAddr* target, const HopAddr& source, const uint8_t localNetId[6]);
// For a net id beginning 127.254 and an index other than -1: the two low bits of the
// fourth net-id byte become the two low bits of the index; returns 1. Otherwise 0.
int HopAddr_SetLocalVariant(HopAddr* address, int32_t index);

// The module's internal sum-up address 255.255.0.0.0.0 port 0: answers addressed to
// it are captured by the device instead of being sent.
constexpr uint8_t kLnkSumUpNetId[6] = {0xFF, 0xFF, 0, 0, 0, 0};
HopAddr LnkSumUpAddress();
// True for any address whose net id is 255.255.0.0.0.0, whatever its port.
bool LnkIsSumUpAddress(const HopAddr& address);

// ---- command header (32 bytes, data behind it) -------------------------------------------
constexpr uint32_t kHopHeaderSize = 32;
constexpr uint16_t kHopFlagResponse = 0x0001;
constexpr uint16_t kHopFlagLnkCommand = 0x0004;
constexpr uint16_t kHopFlagPortHandler = 0x0400;
// Error code that a port answers for a command it cannot take.
constexpr uint32_t kHopErrRejected = 11;

namespace HopHdr {
constexpr uint32_t Target = 0;
constexpr uint32_t Source = 8;
constexpr uint32_t CmdId = 16;
constexpr uint32_t Flags = 18;
constexpr uint32_t Length = 20;
constexpr uint32_t Error = 24;
constexpr uint32_t InvokeId = 28;
}  // namespace HopHdr

inline HopAddr HopCmd_Target(const uint8_t* h) { return HopAddr_Load(h + HopHdr::Target); }
inline HopAddr HopCmd_Source(const uint8_t* h) { return HopAddr_Load(h + HopHdr::Source); }
inline uint16_t HopCmd_CmdId(const uint8_t* h) { return HopGetU16(h + HopHdr::CmdId); }
inline uint16_t HopCmd_Flags(const uint8_t* h) { return HopGetU16(h + HopHdr::Flags); }
inline uint32_t HopCmd_Length(const uint8_t* h) { return HopGetU32(h + HopHdr::Length); }
inline uint32_t HopCmd_Error(const uint8_t* h) { return HopGetU32(h + HopHdr::Error); }
inline uint32_t HopCmd_InvokeId(const uint8_t* h) { return HopGetU32(h + HopHdr::InvokeId); }
inline void HopCmd_SetTarget(uint8_t* h, const HopAddr& a) { HopAddr_Store(a, h + HopHdr::Target); }
inline void HopCmd_SetSource(uint8_t* h, const HopAddr& a) { HopAddr_Store(a, h + HopHdr::Source); }
inline void HopCmd_SetCmdId(uint8_t* h, uint16_t v) { HopPutU16(h + HopHdr::CmdId, v); }
inline void HopCmd_SetFlags(uint8_t* h, uint16_t v) { HopPutU16(h + HopHdr::Flags, v); }
inline void HopCmd_SetLength(uint8_t* h, uint32_t v) { HopPutU32(h + HopHdr::Length, v); }
inline void HopCmd_SetError(uint8_t* h, uint32_t v) { HopPutU32(h + HopHdr::Error, v); }
inline void HopCmd_SetInvokeId(uint8_t* h, uint32_t v) { HopPutU32(h + HopHdr::InvokeId, v); }
inline bool HopCmd_IsResponse(const uint8_t* h) { return (HopCmd_Flags(h) & kHopFlagResponse) != 0; }
// Whole size of a command (header and data), in 64 bits.
inline uint64_t HopCmd_Size(const uint8_t* h) { return uint64_t(kHopHeaderSize) + HopCmd_Length(h); }

// Fills a header: target, source, command id, flags, data length, error, invoke id.
void HopCmd_Init(uint8_t* h, const HopAddr& target, const HopAddr& source, uint16_t cmdId, uint16_t flags,
                 uint32_t length, uint32_t error, uint32_t invokeId);
// Swaps target and source and sets the response flag.
void HopCmd_TurnToResponse(uint8_t* h);

// ---- router records ----------------------------------------------------------------------
constexpr uint32_t kHopPortRecordSize = 56;
constexpr uint32_t kHopNameRecordSize = 58;
namespace HopPortRec {
constexpr uint32_t Kind = 0;
constexpr uint32_t Port = 4;
constexpr uint32_t Value80 = 6;
constexpr uint32_t WordA = 8;
constexpr uint32_t WordB = 12;
constexpr uint32_t Name = 16;  // 32 bytes, at most 31 characters
constexpr uint32_t Receive = 48;  // 8-byte pointer to the receive record
}  // namespace HopPortRec

// Fills the 56-byte port registration record; the receive record pointer is stored
// as its 8-byte machine value.
void HopPortRecord_InitEx(uint8_t* record, uint16_t port, const char* name, uint32_t wordA,
                          const HopReceiveRecord* receive, uint32_t wordB, uint32_t kind, uint16_t value80);

// Fills the 58-byte name record: u32 a, u16 port, u16 c, u32 d, u32 e, text (31
// characters and a zero in 32 bytes), u32 b, the address's net id.
void HopCmdRecord_Init(uint8_t* record, uint16_t port, const HopAddr& address, const char* text, uint32_t a,
                       uint32_t b, uint16_t c, uint32_t d, uint32_t e);
