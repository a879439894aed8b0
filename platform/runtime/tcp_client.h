// Stand-in of the runtime's TCP client object (class {47965B50-...}) over a
// non-blocking socket. Created by the object server's factory for whoever asks for
// the class; it is a runtime object with an object face (id, name, parent, state),
// whose state changes it only records.
#pragma once
#include <sys/socket.h>

#include <functional>

#include "runtime/tcp_client_if.h"

// Register with the object server as a runtime class:
//   server.RegisterRuntimeClass(MxClsids::TcpClient, CreateTcpClientObject);
MxResult CreateTcpClientObject(const MxGuid& iid, void** out);

// Bytes the client keeps when the socket cannot take a Send at once.
constexpr uint32_t kTcpClientKeepSize = 256 * 1024;
// Connect time-out when Connect is given 0.
constexpr uint32_t kTcpClientDefaultConnectTimeoutMs = 5000;

// How a host name becomes an address: 0 and the address, or an EAI_* code of
// getaddrinfo. Called on a thread of its own, never in a caller's cycle.
using TcpNameResolver = std::function<int(const char* host, uint16_t port, sockaddr_storage* address,
                                          socklen_t* length)>;

// Test controls and views: how a test plays a peer's side and reads it back. The runtime
// has none of them; nothing in the module calls them.
// A resolver of the test's own in place of the name server (a slow one, one that knows
// test names); null puts getaddrinfo back.
void SetTcpNameResolver(TcpNameResolver resolver);
