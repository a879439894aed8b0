// The runtime's UDP endpoint object (class MxClsids::UdpEndpoint): UDP ports with a
// receive callback, polled from the owner's input update, and datagrams sent to an
// IPv4 address and port. The owner creates it as IMxObject, sets its parameters and
// walks it through the object states with itself.
//
// IPv4 addresses travel as u32 values with the first part of the dotted text in the
// top byte (127.0.0.1 = 0x7F000001); ports as u16 values in host order.
#pragma once
#include <cstdint>

#include "runtime/mx_interfaces.h"

namespace MxClsids {
constexpr MxGuid UdpEndpoint = MxClsid(0x03010070);
}  // namespace MxClsids

namespace MxIids {
constexpr MxGuid UdpEndpoint = MxIid(0x03010097);         // IMxUdpEndpoint
constexpr MxGuid UdpPort = MxIid(0x0301009D);             // IMxUdpPort
constexpr MxGuid UdpReceiveCallback = MxIid(0x030100A0);  // IMxUdpReceiveCallback
}  // namespace MxIids

// Object parameters of the endpoint (exact lengths; 0x98110705 otherwise).
constexpr uint32_t kMxPidUdpDiagnostics = 0x3011108;    // get: 96 bytes (MxUdpDiagnostics); set with length 0 clears
constexpr uint32_t kMxPidUdpOptionA = 0x3011109;        // 1 byte, stored and read back
constexpr uint32_t kMxPidUdpOptionB = 0x301110F;        // 1 byte, stored and read back
constexpr uint32_t kMxPidUdpMode = 0x3011110;           // text of 1 to 15 bytes ("INTERNALMODE"), no NUL needed
constexpr uint32_t kMxPidUdpMaxMessageSize = 0x3011112; // u32, 1 to 65507; default 1472
constexpr uint32_t kMxPidUdpTask = 0x3002040;           // u32 task object id, stored and read back
constexpr uint32_t kMxPidUdpAdapter = 0x3002050;        // 16 bytes, MxUdpAdapterSetting

// The adapter setting (16 bytes): the adapter by its IPv4 address or, when the address
// is 0, by its interface name ("lo", "eth0"); both empty selects the loopback adapter.
// The endpoint receives only datagrams that arrive through that adapter (or are
// addressed to its address by a sender on the same host), and its
// multicast datagrams leave through it. Reading the parameter back gives the address
// the endpoint resolved (from PREOP on) and the name as set.
struct MxUdpAdapterSetting {
  uint32_t address;  // u32 in the form above, little-endian in the 16 bytes
  char name[12];     // NUL-padded; 11 characters at most
};
static_assert(sizeof(MxUdpAdapterSetting) == 16);

// Diagnostic counters (parameter kMxPidUdpDiagnostics), 96 bytes.
struct MxUdpDiagnostics {
  uint32_t sent;              // datagrams handed to the network
  uint32_t sendFailed;        // refused (size, state, address) or failed in the network stack
  uint32_t received;          // datagrams taken by a callback (answer 0)
  uint32_t notTaken;          // datagrams a callback answered with 1 or a failure
  uint32_t droppedTooLong;    // longer than the maximum message size
  uint32_t droppedForeign;    // arrived through another adapter
  uint32_t receiveErrors;     // errors of the network stack while receiving
  uint32_t portsOpen;         // ports open now
  uint32_t groupsJoined;      // multicast groups joined now
  uint32_t reserved[15];
};
static_assert(sizeof(MxUdpDiagnostics) == 96);

// Receive callback ({030100A0}): registered with OpenPort, called from Poll in the
// poller's context. OnUdpReceive answers 0 when it took the datagram, 1 when it was not
// meant for it, a failure code otherwise; data is valid during the call only.
struct IMxUdpReceiveCallback : IMxBase {
  // Endpoint events (kMxUdpEventPortClosed when the port the callback was registered
  // for is closed by the endpoint itself, on its way down to INIT). The answer is ignored.
  virtual MxResult OnUdpEvent(uint32_t event, uint16_t port) = 0;
  virtual MxResult OnUdpReceive(uint32_t dstAddress, uint16_t dstPort, const uint8_t* data,
                                uint32_t length, uint32_t srcAddress, uint16_t srcPort) = 0;
};
constexpr uint32_t kMxUdpEventPortClosed = 1;

// Endpoint interface ({03010097}). Everything works from PREOP on: INIT to PREOP
// resolves the adapter (an adapter that does not exist fails the step with
// 0x9811070C); going down to INIT closes every port and leaves every group.
struct IMxUdpEndpoint : IMxBase {
  // Opens a unicast UDP port on the adapter's address, the endpoint's alone: a port that
  // another socket of the host holds (whatever its options) fails, and nobody else can
  // bind it while it is open. Datagrams from other adapters are dropped. Opening an open
  // port again with the same callback counts one more opening (each ClosePort takes one
  // back); another callback: 0x9811070F. Null callback 0x80004003; port 0 0x9811070B;
  // below PREOP 0x98110712; the network stack's refusal (port in use) 0x98110704.
  virtual MxResult OpenPort(uint16_t port, IMxUdpReceiveCallback* callback) = 0;
  // Takes one opening back; the last closes the socket and releases the callback.
  // A port that is not open: 0x9811070C.
  virtual MxResult ClosePort(uint16_t port) = 0;
  // The same for the port of a multicast group: bound to the group's address with
  // SO_REUSEADDR, so that every receiver of the group on this host (other endpoints,
  // other programs) takes its datagrams; counted apart from the unicast port of the
  // same number. Not a multicast address: 0x9811070B. Membership is JoinGroup's.
  virtual MxResult OpenGroupPort(uint32_t group, uint16_t port, IMxUdpReceiveCallback* callback) = 0;
  virtual MxResult CloseGroupPort(uint32_t group, uint16_t port) = 0;
  // Sends one datagram of length bytes to address:port. It leaves from sourcePort when
  // that port is open on this endpoint, else from the endpoint's own send port (bound
  // to the adapter's address); unicast datagrams are routed by their destination.
  // flags: 1 as the publisher passes; other bits are reserved (0). sendInterface: null
  // or a word whose non-zero value is the interface index (if_nametoindex) that
  // multicast datagrams leave by instead of the adapter. Never blocks: a datagram the
  // stack cannot take now fails with 0x98110708.
  // Results: 0; 0x98110705 empty or longer than the maximum message size; 0x98110712
  // before PREOP; 0x9811070B address 0, broadcast or port 0; 0x98110700 other failures.
  virtual MxResult SendTo(uint32_t address, uint16_t port, uint16_t sourcePort, uint32_t length,
                          const uint8_t* data, uint32_t flags, const uint32_t* sendInterface) = 0;
  // The IPv4 address of the adapter; 0x9811071F while it is not resolved (below PREOP).
  virtual MxResult GetLocalAddress(uint32_t* address) = 0;
  // Joins and leaves a multicast group (224.0.0.0 to 239.255.255.255) on the adapter,
  // counted like ports; datagrams to the group reach the group's open port.
  // Not a multicast address: 0x9811070B; not resolved adapter: 0x98110712.
  virtual MxResult JoinGroup(uint32_t group) = 0;
  virtual MxResult LeaveGroup(uint32_t group) = 0;
};

// Port interface ({0301009D}): the poll and the opening of the send side.
struct IMxUdpPort : IMxBase {
  // Prepares the endpoint's own send port (the publisher calls it once with three
  // zeros before it sends); 0, or 0x98110712 below PREOP.
  virtual MxResult Open(uint32_t reserved1, uint32_t reserved2, uint32_t reserved3) = 0;
  // Delivers the datagrams that have arrived (at most 64 per port and call) to the
  // callbacks of their ports, in the caller's context. Never blocks.
  virtual MxResult Poll() = 0;
};
