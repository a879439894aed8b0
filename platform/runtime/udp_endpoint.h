// Stand-in of the runtime's UDP endpoint object (mx_udp_endpoint.h) over Linux UDP
// sockets: non-blocking sockets polled by the owner, destination address of each
// datagram from IP_PKTINFO, multicast through the adapter with loop-back on.
#pragma once
#include "runtime/mx_udp_endpoint.h"

// Creates an endpoint object in INIT and hands out interface iid of it (one reference).
// Registered with the object server as a runtime class:
//   server.RegisterRuntimeClass(MxClsids::UdpEndpoint, CreateUdpEndpointObject);
MxResult CreateUdpEndpointObject(const MxGuid& iid, void** out);
