// The runtime's TCP client object: one outgoing TCP connection, driven from the
// owner's cycle. Nothing blocks: Connect only starts the connection, Send hands the
// bytes to the socket (keeping what it cannot take yet) and Poll, called once per
// cycle, finishes a pending connect, flushes kept bytes, reads once and reports
// what happened through the owner's callback inside that call.
#pragma once
#include <cstdint>

#include "runtime/mx_interfaces.h"

namespace MxClsids {
constexpr MxGuid TcpClient = MxGuid{0x47965B50, 0xC2D7, 0x4714, {0xBA, 0x5F, 0x30, 0x15, 0x5E, 0xED, 0x06, 0xC5}};
}  // namespace MxClsids
namespace MxIids {
constexpr MxGuid TcpClient = MxGuid{0xAC1A6482, 0x203A, 0x40F9, {0x8A, 0x7F, 0xB7, 0x90, 0x1D, 0xE9, 0xD9, 0xFD}};
constexpr MxGuid TcpClientCallback = MxGuid{0x925A2020, 0xB3C4, 0x4344, {0x88, 0x07, 0x1D, 0xCF, 0x13, 0xB3, 0xD6, 0x8B}};
}  // namespace MxIids

// The owner's receive record. Poll appends received bytes at data + held (at most
// capacity - held of them) and then calls OnReceive(data, held + n), so the owner
// always sees everything it has not consumed yet from the start of its buffer. In
// OnReceive the owner moves what it keeps (an incomplete message) to the start and
// sets held to its length. With held == capacity nothing more is read.
struct TcpReceiveRecord {
  uint32_t held = 0;
  uint32_t capacity = 0;
  uint8_t* data = nullptr;
};

// What the TCP client reports; called only from inside Poll.
struct ITcpClientCallback : IMxBase {
  virtual void OnReceive(const uint8_t* data, uint32_t length) = 0;
  virtual void OnConnected() = 0;
  // The connection was lost, closed by the peer, or a connect attempt failed or
  // timed out. Not reported for the owner's own Disconnect.
  virtual void OnDisconnected() = 0;
};

struct ITcpClient : IMxBase {
  // Host name or numeric address (IPv4, or IPv6 without brackets) and port of the next
  // Connect.
  virtual MxResult SetRemoteAddress(const char* host, uint16_t port) = 0;
  // Starts connecting (MX_E_INVALID_STATE while connected or connecting). A host name
  // is looked up outside the caller: Connect never waits for a name server. Poll
  // reports OnConnected, or OnDisconnected when the attempt fails or has not succeeded
  // within timeoutMs (0: 5000 ms), the look-up included.
  virtual MxResult Connect(uint32_t timeoutMs) = 0;
  // Closes at once; kept unsent bytes are dropped. Always succeeds.
  virtual MxResult Disconnect() = 0;
  // Sends length bytes. What the socket cannot take now is kept and flushed by Poll;
  // when the keep buffer cannot hold it, nothing is sent and MX_E_SIZE is returned.
  // MX_E_NOT_READY without connection. flags: 0.
  virtual MxResult Send(const uint8_t* data, uint32_t length, uint32_t flags) = 0;
  // One step: connect completion or time-out, flushing, one read into record. When it
  // reports a connect attempt as failed (OnDisconnected of an attempt that never
  // connected), it returns why: MX_E_NOT_FOUND the host name is not known,
  // MX_E_NOT_READY its look-up failed otherwise (no name server answered), MX_E_TIMEOUT
  // no connection within the time, MX_E_FAIL the connection was refused. Else MX_OK.
  virtual MxResult Poll(ITcpClientCallback* callback, TcpReceiveRecord* record) = 0;
};
