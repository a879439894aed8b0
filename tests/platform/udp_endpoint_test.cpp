// The UDP endpoint stand-in over real sockets on the loopback adapter: created and
// configured the way the PubSub device does it, unicast and multicast delivery with
// destination and source, the maximum message size both ways, port and group
// bookkeeping, and the state rules.
#include "runtime/udp_endpoint.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "runtime/runtime.h"
#include "tests/support/result_print.h"

namespace {

// Addresses are plain host-order numbers in this API: received destinations and sources compare
// equal to this constant, and htonl is applied only where the test binds its own sockets.
constexpr uint32_t kLoopback = 0x7F000001;
constexpr uint32_t kTaskId = 0x3010010;

// A port nobody uses right now (asked from the stack, then let go).
uint16_t FreePort() {
  // Binding port 0 lets the stack choose a port, which getsockname reads back in network order;
  // closing the socket lets it go again for the test to use.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(kLoopback);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

// One call of OnUdpReceive: its destination, a copy of the bytes, and its source.
struct Datagram {
  uint32_t dst;
  uint16_t dstPort;
  std::vector<uint8_t> data;
  uint32_t src;
  uint16_t srcPort;
};

// References are counted from 1, the test's own, so a test can see how many the endpoint holds;
// answer is what every receive returns, which lets a test decline datagrams.
class CReceiver final : public IMxUdpReceiveCallback {
 public:
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  MxResult QueryInterface(const MxGuid&, void**) override { return MX_E_NOINTERFACE; }
  MxResult OnUdpEvent(uint32_t event, uint16_t port) override {
    events.push_back({event, port});
    return MX_OK;
  }
  MxResult OnUdpReceive(uint32_t dst, uint16_t dstPort, const uint8_t* data, uint32_t length, uint32_t src,
                        uint16_t srcPort) override {
    got.push_back({dst, dstPort, std::vector<uint8_t>(data, data + length), src, srcPort});
    return answer;
  }
  uint32_t refs = 1;
  MxResult answer = MX_OK;
  std::vector<Datagram> got;
  std::vector<std::pair<uint32_t, uint16_t>> events;
};

std::vector<uint8_t> Param(const void* p, size_t n) {
  const auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

// One endpoint as the PubSub device makes it: by class id, the six parameters in the
// device's order, then PREOP.
class Endpoint {
 public:
  // The object is created in INIT with name udp and ids 0, then each parameter is set with exactly
  // its length: one byte per option, four for the maximum size and the task, the twelve characters
  // of the mode without a NUL, and sixteen for the adapter setting.
  explicit Endpoint(mxrt::CRuntime& rt, uint32_t maxSize = 1472, MxUdpAdapterSetting adapter = {}) : m_rt(rt) {
    void* out = nullptr;
    EXPECT_EQ(rt.Server().CreateObject(MxClsids::UdpEndpoint, MxIids::Object, &out, "udp", 0, 0, kMxStateInit),
              MX_OK);
    object = static_cast<IMxObject*>(out);
    const uint8_t one = 1;
    EXPECT_EQ(object->SetObjPara(kMxPidUdpOptionA, 1, &one, 0), MX_OK);
    EXPECT_EQ(object->SetObjPara(kMxPidUdpOptionB, 1, &one, 0), MX_OK);
    EXPECT_EQ(object->SetObjPara(kMxPidUdpMaxMessageSize, 4, &maxSize, 0), MX_OK);
    EXPECT_EQ(object->SetObjPara(kMxPidUdpTask, 4, &kTaskId, 0), MX_OK);
    EXPECT_EQ(object->SetObjPara(kMxPidUdpMode, 12, "INTERNALMODE", 0), MX_OK);
    EXPECT_EQ(object->SetObjPara(kMxPidUdpAdapter, 16, &adapter, 0), MX_OK);
    EXPECT_EQ(object->QueryInterface(MxIids::UdpEndpoint, reinterpret_cast<void**>(&endpoint)), MX_OK);
    EXPECT_EQ(object->QueryInterface(MxIids::UdpPort, reinterpret_cast<void**>(&port)), MX_OK);
  }
  // Going to INIT first closes the open ports and gives back the callbacks' references, as the
  // last tests show, before the three interface references are dropped.
  ~Endpoint() {
    EXPECT_EQ(object->SetObjState(kMxStateInit, &m_rt.Server(), nullptr, 0), MX_OK);
    port->Release();
    endpoint->Release();
    object->Release();
  }
  // Takes any target state, down as well as up; OP by default.
  MxResult Up(uint32_t state = kMxStateOp) { return object->SetObjState(state, &m_rt.Server(), nullptr, 0); }
  MxUdpDiagnostics Diagnostics() {
    MxUdpDiagnostics d{};
    uint32_t n = sizeof d;
    void* p = &d;
    // n goes in as the room in d and comes back as the length, as the parameter test shows.
    EXPECT_EQ(object->GetObjPara(kMxPidUdpDiagnostics, &n, &p, 0), MX_OK);
    return d;
  }

  IMxObject* object = nullptr;
  IMxUdpEndpoint* endpoint = nullptr;
  IMxUdpPort* port = nullptr;

 private:
  mxrt::CRuntime& m_rt;
};

TEST(UdpEndpoint, ParametersReadBackWithExactLengths) {
  mxrt::CRuntime rt;
  Endpoint ep(rt, 1000);
  struct {
    uint32_t id;
    std::vector<uint8_t> value;
  } table[] = {{kMxPidUdpOptionA, {1}},
               {kMxPidUdpOptionB, {1}},
               {kMxPidUdpMaxMessageSize, {0xE8, 0x03, 0, 0}},
               {kMxPidUdpTask, Param(&kTaskId, 4)},
               {kMxPidUdpMode, Param("INTERNALMODE", 12)}};
  // Values read back byte for byte: the maximum size 1000 is 0x3E8, stored low byte first as E8 03
  // 00 00, and the mode comes back as its 12 characters with no NUL.
  for (const auto& row : table) {
    uint8_t buffer[32];
    void* p = buffer;
    uint32_t n = sizeof buffer;
    ASSERT_EQ(ep.object->GetObjPara(row.id, &n, &p, 0), MX_OK) << std::hex << row.id;
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + n), row.value) << std::hex << row.id;
    // A get with too little room reports the length it needs.
    uint32_t small = n - 1;
    // For the maximum size n is 4, so 3 bytes of room fail with MX_E_SIZE and small is set back to
    // 4.
    EXPECT_EQ(ep.object->GetObjPara(row.id, &small, &p, 0), MX_E_SIZE);
    EXPECT_EQ(small, n);
  }
  // Sets of the wrong length are refused with MX_E_SIZE, among them 2 bytes for a one-byte option,
  // 15 for the 16-byte adapter and 16 characters of mode; the diagnostics refuse 4 bytes but
  // accept the empty set that clears them.
  const uint8_t two[2] = {};
  EXPECT_EQ(ep.object->SetObjPara(kMxPidUdpOptionA, 2, two, 0), MX_E_SIZE);
  EXPECT_EQ(ep.object->SetObjPara(kMxPidUdpMaxMessageSize, 2, two, 0), MX_E_SIZE);
  EXPECT_EQ(ep.object->SetObjPara(kMxPidUdpAdapter, 15, two, 0), MX_E_SIZE);
  EXPECT_EQ(ep.object->SetObjPara(kMxPidUdpMode, 16, "INTERNALMODE1234", 0), MX_E_SIZE);
  EXPECT_EQ(ep.object->SetObjPara(kMxPidUdpDiagnostics, 4, two, 0), MX_E_SIZE);
  EXPECT_EQ(ep.object->SetObjPara(0x3011199, 1, two, 0), MX_E_PARAM_NOT_SERVED);
  // Both 65508 and 0 are refused as maximum sizes, while the values from 100 to 1472 used
  // elsewhere are accepted.
  const uint32_t tooLarge = 65508, zero = 0;
  EXPECT_EQ(ep.object->SetObjPara(kMxPidUdpMaxMessageSize, 4, &tooLarge, 0), MX_E_INVALID_PARAM);
  EXPECT_EQ(ep.object->SetObjPara(kMxPidUdpMaxMessageSize, 4, &zero, 0), MX_E_INVALID_PARAM);
  // An adapter name that fills all its bytes with no NUL is refused.
  MxUdpAdapterSetting noNul{};
  std::memset(noNul.name, 'x', sizeof noNul.name);
  EXPECT_EQ(ep.object->SetObjPara(kMxPidUdpAdapter, 16, &noNul, 0), MX_E_INVALID_PARAM);
}

// The three settings are all zero, the name lo, and the address alone; each resolves only on the
// way to PREOP, and the adapter read back then carries the loopback address while the name stays
// as given, empty for the other two.
TEST(UdpEndpoint, AdapterByNameByAddressOrDefaultResolvesToLoopback) {
  mxrt::CRuntime rt;
  MxUdpAdapterSetting byName{};
  std::strcpy(byName.name, "lo");
  MxUdpAdapterSetting byAddress{kLoopback, {}};
  for (const auto& setting : {MxUdpAdapterSetting{}, byName, byAddress}) {
    Endpoint ep(rt, 1472, setting);
    uint32_t address = 0;
    EXPECT_EQ(ep.endpoint->GetLocalAddress(&address), MxModuleError(LnkErr::Aborted));  // not resolved in INIT
    ASSERT_EQ(ep.Up(kMxStatePreop), MX_OK);
    EXPECT_EQ(ep.endpoint->GetLocalAddress(&address), MX_OK);
    EXPECT_EQ(address, kLoopback);
    MxUdpAdapterSetting back{};
    void* p = &back;
    uint32_t n = sizeof back;
    ASSERT_EQ(ep.object->GetObjPara(kMxPidUdpAdapter, &n, &p, 0), MX_OK);
    EXPECT_EQ(back.address, kLoopback);
    EXPECT_STREQ(back.name, setting.name);
  }
  // A name no interface has fails the way to PREOP with MX_E_NOT_FOUND and leaves the object in
  // INIT; an address the host does not have fails the same way.
  MxUdpAdapterSetting unknown{};
  std::strcpy(unknown.name, "nosuchif0");
  Endpoint bad(rt, 1472, unknown);
  EXPECT_EQ(bad.Up(kMxStatePreop), MX_E_NOT_FOUND);
  uint32_t state = 0;
  EXPECT_EQ(bad.object->GetObjState(&state), MX_OK);
  EXPECT_EQ(state, kMxStateInit);
  MxUdpAdapterSetting notHere{0x0A0B0C0D, {}};
  Endpoint bad2(rt, 1472, notHere);
  EXPECT_EQ(bad2.Up(kMxStatePreop), MX_E_NOT_FOUND);
}

TEST(UdpEndpoint, UnicastDatagramReachesTheOpenPortWithDestinationAndSource) {
  mxrt::CRuntime rt;
  CReceiver rx, txSide;  // callbacks outlive the endpoints that hold them
  Endpoint sender(rt), receiver(rt);
  ASSERT_EQ(sender.Up(), MX_OK);
  ASSERT_EQ(receiver.Up(), MX_OK);
  // Two ports from the stack: the receiver listens on one, and the sender opens the other so it
  // can send from it.
  const uint16_t listen = FreePort(), source = FreePort();
  ASSERT_EQ(receiver.endpoint->OpenPort(listen, &rx), MX_OK);
  ASSERT_EQ(sender.endpoint->OpenPort(source, &txSide), MX_OK);
  ASSERT_EQ(sender.port->Open(0, 0, 0), MX_OK);
  const uint8_t a[] = {1, 2, 3}, b[] = {4};
  const uint32_t sendIf = 0;
  // The third argument picks the sending port: an open port of the sender, or 0 for the endpoint's
  // own one.
  EXPECT_EQ(sender.endpoint->SendTo(kLoopback, listen, source, 3, a, 1, nullptr), MX_OK);
  EXPECT_EQ(sender.endpoint->SendTo(kLoopback, listen, 0, 1, b, 1, &sendIf), MX_OK);
  // One Poll hands over both queued datagrams, in the order they were sent.
  ASSERT_EQ(receiver.port->Poll(), MX_OK);
  ASSERT_EQ(rx.got.size(), 2u);
  EXPECT_EQ(rx.got[0].dst, kLoopback);
  EXPECT_EQ(rx.got[0].dstPort, listen);
  EXPECT_EQ(rx.got[0].data, std::vector<uint8_t>(a, a + 3));
  EXPECT_EQ(rx.got[0].src, kLoopback);
  EXPECT_EQ(rx.got[0].srcPort, source);  // left from the open source port
  EXPECT_NE(rx.got[1].srcPort, source);  // left from the endpoint's own send port
  EXPECT_EQ(rx.got[1].data, std::vector<uint8_t>(b, b + 1));
  EXPECT_EQ(receiver.Diagnostics().received, 2u);
  EXPECT_EQ(sender.Diagnostics().sent, 2u);
  // Nothing more: a poll without datagrams delivers nothing and does not wait.
  ASSERT_EQ(receiver.port->Poll(), MX_OK);
  EXPECT_EQ(rx.got.size(), 2u);
  // Sending from the open source port delivers nothing to that port's own callback.
  EXPECT_TRUE(txSide.got.empty());
}

TEST(UdpEndpoint, MaximumMessageSizeHoldsForSendingAndReceiving) {
  mxrt::CRuntime rt;
  CReceiver rx;
  // small refuses to send 101 bytes and 0 bytes; large sends 101 and 200 bytes to small's port,
  // whose poll delivers only the 100-byte datagram and counts the two longer ones as
  // droppedTooLong, while the two refused sends count as sendFailed.
  Endpoint small(rt, 100), large(rt, 200);
  ASSERT_EQ(small.Up(), MX_OK);
  ASSERT_EQ(large.Up(), MX_OK);
  const uint16_t listen = FreePort();
  ASSERT_EQ(small.endpoint->OpenPort(listen, &rx), MX_OK);
  std::vector<uint8_t> data(200, 0x5A);
  EXPECT_EQ(small.endpoint->SendTo(kLoopback, listen, 0, 101, data.data(), 1, nullptr), MX_E_SIZE);
  EXPECT_EQ(small.endpoint->SendTo(kLoopback, listen, 0, 0, data.data(), 1, nullptr), MX_E_SIZE);
  EXPECT_EQ(small.endpoint->SendTo(kLoopback, listen, 0, 100, data.data(), 1, nullptr), MX_OK);
  EXPECT_EQ(large.endpoint->SendTo(kLoopback, listen, 0, 101, data.data(), 1, nullptr), MX_OK);
  EXPECT_EQ(large.endpoint->SendTo(kLoopback, listen, 0, 200, data.data(), 1, nullptr), MX_OK);
  ASSERT_EQ(small.port->Poll(), MX_OK);
  ASSERT_EQ(rx.got.size(), 1u);
  EXPECT_EQ(rx.got[0].data.size(), 100u);
  const MxUdpDiagnostics d = small.Diagnostics();
  EXPECT_EQ(d.droppedTooLong, 2u);
  EXPECT_EQ(d.sendFailed, 2u);
  EXPECT_EQ(d.sent, 1u);
  // Clearing the counters.
  EXPECT_EQ(small.object->SetObjPara(kMxPidUdpDiagnostics, 0, nullptr, 0), MX_OK);
  EXPECT_EQ(small.Diagnostics().droppedTooLong, 0u);
}

TEST(UdpEndpoint, MulticastReachesMembersOfTheGroupOnly) {
  mxrt::CRuntime rt;
  CReceiver rx;
  Endpoint sender(rt), member(rt);
  ASSERT_EQ(sender.Up(), MX_OK);
  ASSERT_EQ(member.Up(), MX_OK);
  const uint32_t group = 0xEF0A0B0C;  // 239.10.11.12
  const uint16_t listen = FreePort();
  // The group port and the unicast port of the same number both hand their datagrams to rx; a
  // datagram sent to the group is reported with the group as destination.
  ASSERT_EQ(member.endpoint->OpenGroupPort(group, listen, &rx), MX_OK);
  ASSERT_EQ(member.endpoint->OpenPort(listen, &rx), MX_OK);  // the unicast port of the same number
  ASSERT_EQ(member.endpoint->JoinGroup(group), MX_OK);
  const uint8_t data[] = {0xAA, 0xBB};
  ASSERT_EQ(sender.endpoint->SendTo(group, listen, 0, 2, data, 1, nullptr), MX_OK);
  ASSERT_EQ(member.port->Poll(), MX_OK);
  ASSERT_EQ(rx.got.size(), 1u);
  EXPECT_EQ(rx.got[0].dst, group);
  EXPECT_EQ(rx.got[0].dstPort, listen);
  EXPECT_EQ(rx.got[0].data, std::vector<uint8_t>(data, data + 2));
  EXPECT_EQ(member.Diagnostics().groupsJoined, 1u);

  // Joins are counted: one join more, one leave, still a member; the last leave ends it.
  ASSERT_EQ(member.endpoint->JoinGroup(group), MX_OK);
  ASSERT_EQ(member.endpoint->LeaveGroup(group), MX_OK);
  ASSERT_EQ(sender.endpoint->SendTo(group, listen, 0, 2, data, 1, nullptr), MX_OK);
  ASSERT_EQ(member.port->Poll(), MX_OK);
  EXPECT_EQ(rx.got.size(), 2u);
  ASSERT_EQ(member.endpoint->LeaveGroup(group), MX_OK);
  ASSERT_EQ(sender.endpoint->SendTo(group, listen, 0, 2, data, 1, nullptr), MX_OK);
  // The datagram to a group nobody on the adapter belongs to is not delivered; a
  // unicast one sent after it is, so the poll has seen everything sent before.
  ASSERT_EQ(sender.endpoint->SendTo(kLoopback, listen, 0, 1, data, 1, nullptr), MX_OK);
  ASSERT_EQ(member.port->Poll(), MX_OK);
  ASSERT_EQ(rx.got.size(), 3u);
  EXPECT_EQ(rx.got[2].dst, kLoopback);
  // A leave after the last one finds no membership, and a unicast address is refused both as a
  // group to join and as a group to open a port for.
  EXPECT_EQ(member.endpoint->LeaveGroup(group), MX_E_NOT_FOUND);
  EXPECT_EQ(member.endpoint->JoinGroup(kLoopback), MX_E_INVALID_PARAM);
  EXPECT_EQ(member.endpoint->OpenGroupPort(kLoopback, listen, &rx), MX_E_INVALID_PARAM);
  // The group port and the unicast port count as two open ports; closing the group port a second
  // time finds it gone.
  EXPECT_EQ(member.Diagnostics().portsOpen, 2u);
  ASSERT_EQ(member.endpoint->CloseGroupPort(group, listen), MX_OK);
  EXPECT_EQ(member.endpoint->CloseGroupPort(group, listen), MX_E_NOT_FOUND);
  ASSERT_EQ(member.endpoint->ClosePort(listen), MX_OK);
}

// A socket of another program on a port, with or without address sharing.
int Bound(uint32_t address, uint16_t port, bool shared) {
  // Returns the bound descriptor or -1; shared sets SO_REUSEADDR before bind, the option that lets
  // sockets share an address.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  const int on = 1;
  if (shared) setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(address);
  a.sin_port = htons(port);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) return fd;
  close(fd);
  return -1;
}

// Address sharing only where a group's receivers need it: a unicast port is the
// endpoint's alone both ways (a port another socket holds, even one that shares
// addresses, is refused; one of ours cannot be bound by anybody else), while every
// receiver of a group on the host takes the group's datagrams.
TEST(UdpEndpoint, AUnicastPortIsTheEndpointsAloneAGroupsPortIsShared) {
  mxrt::CRuntime rt;
  CReceiver rxA, rxB;
  Endpoint a(rt), b(rt);
  ASSERT_EQ(a.Up(), MX_OK);
  ASSERT_EQ(b.Up(), MX_OK);
  const uint16_t p = FreePort();
  ASSERT_EQ(a.endpoint->OpenPort(p, &rxA), MX_OK);
  // b is refused the port a holds, and a sharing socket cannot bind it either, on the loopback
  // address or on any address.
  EXPECT_EQ(b.endpoint->OpenPort(p, &rxB), MxModuleError(LnkErr::AccessRefused));
  for (uint32_t address : {kLoopback, uint32_t{INADDR_ANY}}) {
    const int thief = Bound(address, p, true);
    EXPECT_LT(thief, 0) << std::hex << address;
    if (thief >= 0) close(thief);
  }
  const uint16_t q = FreePort();
  const int holder = Bound(INADDR_ANY, q, true);
  ASSERT_GE(holder, 0);
  // The reverse case: here a sharing socket on any address holds the port first.
  EXPECT_EQ(a.endpoint->OpenPort(q, &rxA), MxModuleError(LnkErr::AccessRefused));
  close(holder);

  const uint32_t group = 0xEF0A0B0D;
  const uint16_t g = FreePort();
  ASSERT_EQ(a.endpoint->OpenGroupPort(group, g, &rxA), MX_OK);
  ASSERT_EQ(b.endpoint->OpenGroupPort(group, g, &rxB), MX_OK);
  // Both endpoints open the same group port, and a foreign sharing socket can still bind the group
  // address on it; one send after a's join reaches both a and b, though b never joined.
  const int other = Bound(group, g, true);
  EXPECT_GE(other, 0) << "another receiver of the group";
  ASSERT_EQ(a.endpoint->JoinGroup(group), MX_OK);
  const uint8_t data[] = {9};
  ASSERT_EQ(a.endpoint->SendTo(group, g, 0, 1, data, 1, nullptr), MX_OK);
  ASSERT_EQ(a.port->Poll(), MX_OK);
  ASSERT_EQ(b.port->Poll(), MX_OK);
  EXPECT_EQ(rxA.got.size(), 1u);
  EXPECT_EQ(rxB.got.size(), 1u);
  if (other >= 0) close(other);
}

// Opening needs PREOP or above. A second open of the same port with the same callback is counted
// without a second reference, so refs is 2, while another callback is refused; each open needs its
// own close, and only the last drops portsOpen and the reference.
TEST(UdpEndpoint, PortsAreCountedAndOwnedByOneCallback) {
  mxrt::CRuntime rt;
  CReceiver rx, other;
  Endpoint ep(rt);
  const uint16_t p = FreePort();
  EXPECT_EQ(ep.endpoint->OpenPort(p, &rx), MX_E_INVALID_STATE);  // INIT
  ASSERT_EQ(ep.Up(kMxStatePreop), MX_OK);
  ASSERT_EQ(ep.endpoint->OpenPort(p, &rx), MX_OK);
  ASSERT_EQ(ep.endpoint->OpenPort(p, &rx), MX_OK);
  EXPECT_EQ(ep.endpoint->OpenPort(p, &other), MxModuleError(LnkErr::AlreadyPresent));
  EXPECT_EQ(ep.endpoint->OpenPort(0, &rx), MX_E_INVALID_PARAM);
  EXPECT_EQ(ep.endpoint->OpenPort(p, nullptr), MX_E_POINTER);
  EXPECT_EQ(rx.refs, 2u);  // one reference while the port is open
  EXPECT_EQ(ep.Diagnostics().portsOpen, 1u);
  ASSERT_EQ(ep.endpoint->ClosePort(p), MX_OK);
  EXPECT_EQ(ep.Diagnostics().portsOpen, 1u);
  ASSERT_EQ(ep.endpoint->ClosePort(p), MX_OK);
  EXPECT_EQ(ep.Diagnostics().portsOpen, 0u);
  EXPECT_EQ(rx.refs, 1u);
  EXPECT_EQ(ep.endpoint->ClosePort(p), MX_E_NOT_FOUND);

  // A port that another socket of the host holds is refused.
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(p);
  // The socket binds the port on any address without sharing, after the endpoint has closed it.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  EXPECT_EQ(ep.endpoint->OpenPort(p, &rx), MxModuleError(LnkErr::AccessRefused));
  close(fd);
}

TEST(UdpEndpoint, DatagramsNotTakenAreCountedAndTheWayDownClosesEverything) {
  mxrt::CRuntime rt;
  CReceiver rx;
  Endpoint ep(rt);
  ASSERT_EQ(ep.Up(), MX_OK);
  // Answering MX_S_NOTHING_DONE marks each delivered datagram as not taken, which notTaken counts.
  rx.answer = MX_S_NOTHING_DONE;
  const uint16_t p = FreePort();
  ASSERT_EQ(ep.endpoint->OpenPort(p, &rx), MX_OK);
  ASSERT_EQ(ep.endpoint->JoinGroup(0xEF000001), MX_OK);
  const uint8_t d[] = {7};
  // Sent from and to port p, the datagram arrives with p as its source port.
  ASSERT_EQ(ep.endpoint->SendTo(kLoopback, p, p, 1, d, 1, nullptr), MX_OK);  // to itself
  ASSERT_EQ(ep.port->Poll(), MX_OK);
  EXPECT_EQ(rx.got.size(), 1u);
  EXPECT_EQ(rx.got[0].srcPort, p);
  EXPECT_EQ(ep.Diagnostics().notTaken, 1u);

  // Down to SAFEOP and PREOP keeps the ports; INIT closes them and tells the callback.
  ASSERT_EQ(ep.Up(kMxStatePreop), MX_OK);
  EXPECT_EQ(ep.Diagnostics().portsOpen, 1u);
  // INIT reports PortClosed with the port number, gives back the callback reference and leaves the
  // joined group; afterwards sending, opening, polling and joining all fail with
  // MX_E_INVALID_STATE.
  ASSERT_EQ(ep.Up(kMxStateInit), MX_OK);
  ASSERT_EQ(rx.events.size(), 1u);
  EXPECT_EQ(rx.events[0], std::make_pair(kMxUdpEventPortClosed, p));
  EXPECT_EQ(rx.refs, 1u);
  EXPECT_EQ(ep.Diagnostics().portsOpen, 0u);
  EXPECT_EQ(ep.Diagnostics().groupsJoined, 0u);
  EXPECT_EQ(ep.endpoint->SendTo(kLoopback, p, 0, 1, d, 1, nullptr), MX_E_INVALID_STATE);
  EXPECT_EQ(ep.port->Open(0, 0, 0), MX_E_INVALID_STATE);
  EXPECT_EQ(ep.port->Poll(), MX_E_INVALID_STATE);
  EXPECT_EQ(ep.endpoint->JoinGroup(0xEF000001), MX_E_INVALID_STATE);
  // Addresses that are never sent to.
  ASSERT_EQ(ep.Up(), MX_OK);
  // Back in OP, destinations 0 and 0xFFFFFFFF and destination port 0 are refused as parameters.
  EXPECT_EQ(ep.endpoint->SendTo(0, p, 0, 1, d, 1, nullptr), MX_E_INVALID_PARAM);
  EXPECT_EQ(ep.endpoint->SendTo(0xFFFFFFFF, p, 0, 1, d, 1, nullptr), MX_E_INVALID_PARAM);
  EXPECT_EQ(ep.endpoint->SendTo(kLoopback, 0, 0, 1, d, 1, nullptr), MX_E_INVALID_PARAM);
}

// Created straight into OP with parent 0x3010000 and object id 0x3010070, the endpoint is found in
// the object server under that id; going down to INIT removes it from there.
TEST(UdpEndpoint, RegisteredUnderItsObjectIdWhileAboveInit) {
  mxrt::CRuntime rt;
  void* out = nullptr;
  ASSERT_EQ(rt.Server().CreateObject(MxClsids::UdpEndpoint, MxIids::UdpEndpoint, &out, "Udp", 0x3010000, 0x3010070,
                                     kMxStateOp),
            MX_OK);
  auto* endpoint = static_cast<IMxUdpEndpoint*>(out);
  void* byId = nullptr;
  ASSERT_EQ(rt.Server().GetObject(0x3010070, MxIids::UdpPort, &byId), MX_OK);
  static_cast<IMxUdpPort*>(byId)->Release();
  IMxObject* object = nullptr;
  ASSERT_EQ(endpoint->QueryInterface(MxIids::Object, reinterpret_cast<void**>(&object)), MX_OK);
  char name[16];
  ASSERT_EQ(object->GetObjectName(name, sizeof name), MX_OK);
  EXPECT_STREQ(name, "Udp");
  uint32_t parent = 0;
  EXPECT_EQ(object->GetParentId(&parent), MX_OK);
  EXPECT_EQ(parent, 0x3010000u);
  ASSERT_EQ(object->SetObjState(kMxStateInit, &rt.Server(), nullptr, 0), MX_OK);
  EXPECT_EQ(rt.Server().GetObject(0x3010070, MxIids::UdpPort, &byId), MX_E_NOT_FOUND);
  object->Release();
  endpoint->Release();
}

}  // namespace
