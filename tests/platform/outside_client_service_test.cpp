// The outside client service stand-in, driven through the router by a bare fake
// device port that sends raw command blocks and records everything it receives.
#include "runtime/outside_client_service.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <stdexcept>
#include <tuple>
#include <string>
#include <vector>

#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "os/le_bytes.h"
#include "runtime/port_record.h"
#include "runtime/router.h"
#include "table.h"
#include "tests/support/result_print.h"

namespace {

using mxrt::COutsideClientService;
namespace ocs = mxrt::ocs;
using Bytes = std::vector<uint8_t>;

// Fixed clock value returned by FixedClock; subscription timestamps carry it as two little-endian
// words, low word first: 0x05060708 then 0x01020304.
constexpr int64_t kNow = 0x0102030405060708;
// Session handle the service gives on its first connect. Bench checks it after its Connect, and a
// later reconnect yields kSession + 1.
constexpr uint32_t kSession = 0x5E550001;
// Port the fake device opens on the router; it is also written into bytes 6..7 of the device
// address.
constexpr uint16_t kDevicePort = 30500;

using le::Put16;
using le::Put32;
using le::U16;
using le::U32;
// Appends v in little-endian order, so 0x11223344 becomes 44 33 22 11.
void Add32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// Joins the parts in the order given, with no padding between them.
Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}
// Each word becomes four little-endian bytes, so W32({1, 2}) is 01 00 00 00 02 00 00 00.
Bytes W32(std::initializer_list<uint32_t> words) {
  Bytes out;
  for (uint32_t w : words) Add32(out, w);
  return out;
}
// Copies the characters only. Callers that need a terminating zero push it themselves, as
// ConnectBody does for the URL.
Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// Installed by the fixture so every timestamp the service stamps equals kNow. The context pointer
// is ignored.
int64_t FixedClock(void*) { return kNow; }

// What the fake device received.
struct Received {
  // Taken from the 32-byte header: command at offset 16, flags at 18, error at 24 and invoke id at
  // 28. The data length comes from offset 20.
  uint16_t command = 0, flags = 0;
  uint32_t error = 0, invokeId = 0;
  Bytes target, source, data;
  // Read-write answers: {result, length, data}.
  uint32_t Result() const { return data.size() >= 4 ? U32(data.data()) : 0xFFFFFFFF; }
  // Skips the result and length words, the first 8 bytes. The result is empty when fewer than 8
  // bytes arrived. Result() above returns 0xFFFFFFFF on short data, so a missing answer never
  // reads as success.
  Bytes Payload() const { return data.size() >= 8 ? Bytes(data.begin() + 8, data.end()) : Bytes(); }
};

// A bare routing port: sends raw blocks, records what arrives, answers indications.
class FakeDevice {
 public:
  // Opens a port whose receive record points back at this object through OnReceive. It then takes
  // the router's local address and puts the port number into bytes 6..7, so the address is net id
  // plus port.
  FakeDevice(mxrt::CRouter& router, uint16_t port) : m_router(router) {
    m_receive.port = this;
    m_receive.fn = &FakeDevice::OnReceive;
    uint8_t record[mxrt::kPortRecordSize];
    mxrt::FillPortRecord(record, port, "FakeDevice", &m_receive);
    EXPECT_NE(router.OpenPort(record), 0u);
    EXPECT_EQ(router.GetLocalAddress(address), MX_OK);
    Put16(address + 6, port);
  }
  // Closes the port by reading the number back from the address, so the router stops calling
  // OnReceive on a destroyed object.
  ~FakeDevice() { EXPECT_EQ(m_router.ClosePort(U16(address + 6)), MX_OK); }

  // Copies the whole block, header included, into a router-allocated command block and routes it.
  // The receiver releases the block with FreeCmd, as OnReceive does. Bench's destructor checks
  // that no blocks stay live.
  void Send(const Bytes& whole) {
    uint8_t* b = m_router.AllocCmd(uint32_t(whole.size()));
    std::memcpy(b, whole.data(), whole.size());
    EXPECT_EQ(m_router.Route(b), MX_OK);
  }
  // A command to target from this device: header and data.
  Bytes Command(const uint8_t target[8], uint16_t command, uint16_t flags, uint32_t invokeId, const Bytes& data) {
    // Header layout: target address in bytes 0..7, this device's address in bytes 8..15, command,
    // flags, data length, error word left zero at offset 24, and invoke id at offset 28. The data
    // follows after byte 32.
    Bytes b(32);
    std::memcpy(b.data(), target, 8);
    std::memcpy(b.data() + 8, address, 8);
    Put16(b.data() + 16, command);
    Put16(b.data() + 18, flags);
    Put32(b.data() + 20, uint32_t(data.size()));
    Put32(b.data() + 28, invokeId);
    b.insert(b.end(), data.begin(), data.end());
    return b;
  }

  // Net id in bytes 0..5 and port in bytes 6..7. It is filled in by the constructor.
  uint8_t address[8] = {};
  // Every block delivered to this port, in arrival order. That includes answers to its requests
  // and the service's indications.
  std::vector<Received> received;
  // First word of every answer this device gives to an indication. The service records it and
  // tests read it back through IndicationAnswers.
  uint32_t indicationResult = 0;
  // Data returned for read indications (command 2). Its default length of 84 equals the length
  // used for the counters indication.
  Bytes counterBlock = Bytes(84, 0x5A);

 private:
  // Static trampoline: the router passes the record's port pointer, which the constructor set to
  // this object.
  static void OnReceive(void* port, uint8_t* block) {
    auto* self = static_cast<FakeDevice*>(port);
    Received r;
    r.target.assign(block, block + 8);
    r.source.assign(block + 8, block + 16);
    r.command = U16(block + 16);
    r.flags = U16(block + 18);
    r.error = U32(block + 24);
    r.invokeId = U32(block + 28);
    // The data length comes from the header word at offset 20, so only the bytes the sender
    // declared are copied.
    r.data.assign(block + 32, block + 32 + U32(block + 20));
    self->received.push_back(r);
    // Flags bit 0 clear marks a request, so indications from the service get an answer. Answers
    // carry bit 0 set (0x0005), which keeps the two devices from answering each other forever.
    if ((r.flags & 1) == 0) self->AnswerIndication(block);
    // Freed only after AnswerIndication, because that step still reads target, source, command and
    // invoke id from the block.
    self->m_router.FreeCmd(block);
  }
  // Builds a response by swapping the target and source addresses and keeping the command and
  // invoke id. Flags become 5, so bit 0 marks a response.
  void AnswerIndication(const uint8_t* block) {
    Bytes data = W32({indicationResult});
    // A read (command 2) answers {result, length, data} with counterBlock as data. Every other
    // command answers only the result word.
    if (U16(block + 16) == 2) {
      Add32(data, uint32_t(counterBlock.size()));
      data.insert(data.end(), counterBlock.begin(), counterBlock.end());
    }
    Bytes b(32);
    std::memcpy(b.data(), block + 8, 8);
    std::memcpy(b.data() + 8, block, 8);
    Put16(b.data() + 16, U16(block + 16));
    // Flags 5 set bit 0, so the service treats this block as the answer to its indication.
    Put16(b.data() + 18, 5);
    Put32(b.data() + 20, uint32_t(data.size()));
    Put32(b.data() + 28, U32(block + 28));
    b.insert(b.end(), data.begin(), data.end());
    Send(b);
  }

  // Referenced, not owned. The router must outlive the device, which Bench's member order ensures.
  mxrt::CRouter& m_router;
  // Registered with the router through the port record. Its address must stay fixed while the port
  // is open.
  HopReceiveRecord m_receive{};
};

// Node-id block from a namespace index, identifier type and identifier text, built by
// ocs::NodeIdBlock from the string's bytes without a terminator.
std::vector<uint8_t> Block(uint16_t ns, uint32_t type, const std::string& id) {
  return ocs::NodeIdBlock(ns, type, id.data(), uint32_t(id.size()));
}

Bytes ConnectBody(const std::string& url) {
  Bytes u = Text(url);
  u.push_back(0);
  return Cat({W32({1, (80u << 16) | 1, (256u << 16) | 1, 0, 5000, 3, 16, uint32_t(u.size())}), Text("604"),
              Text("MX3 OpcUa Client"), u});
}

// Ten words, then client name, URL with zero, user and password, the last two without terminators.
// The fourth word, 1, is reported by LastConnect as userTokenType, and the sixth, 5000, as the
// timeout. The last four words are the four text lengths.
Bytes ConnectExBody(const std::string& url, const std::string& user, const std::string& password) {
  Bytes u = Text(url);
  u.push_back(0);
  return Cat({W32({1, (80u << 16) | 1, (256u << 16) | 1, 1, 0, 5000, 16, uint32_t(u.size()), uint32_t(user.size()),
                   uint32_t(password.size())}),
              Text("MX3 OpcUa Client"), u, Text(user), Text(password)});
}

// Router, service with the fixture model, and a connected fake device.
//   ns 1 "urn:test:a", ns 2 "urn:test:b"
//   0x1001 ns1 "A" = 44 33 22 11; 0x1002 ns1 i=7 = AA BB; 0x1003 ns2 "Bad" status 0x80310000;
//   0x1004 ns1 "RO" read only; 0x1005 ns1 "Arr" 2x2 of u16;
//   method 0x2001 "M" on "Obj": one input, output u32 0xCAFEBABE; "Obj" browses to "A".
struct Bench {
  // Members are built in order, so the router exists before the service and device take references
  // to it. They are destroyed in reverse, so the device port closes while the router still lives.
  mxrt::CRouter router;
  COutsideClientService service{router};
  FakeDevice device{router, kDevicePort};
  // Invoke id for Call, incremented per call, so every answer can be matched to its request.
  uint32_t nextInvoke = 0x100;

  // Handles are assigned in call order: namespaces 1 and 2, nodes 0x1001 to 0x1005, and method
  // 0x2001. The expected values depend on keeping this order. With connect set, the fixture's
  // Connect must answer kSession. received is then cleared so each test starts with no blocks
  // recorded.
  explicit Bench(bool connect = true) {
    EXPECT_EQ(service.Open(), MX_OK);
    EXPECT_EQ(service.AddNamespace("urn:test:a"), 1);
    EXPECT_EQ(service.AddNamespace("urn:test:b"), 2);
    EXPECT_EQ(service.AddNode(Block(1, 1, "A"), W32({0x11223344})), 0x1001u);
    EXPECT_EQ(service.AddNode(ocs::NumericNodeId(1, 7), {0xAA, 0xBB}), 0x1002u);
    EXPECT_EQ(service.AddNode(Block(2, 1, "Bad"), Bytes(4, 0), 0x80310000), 0x1003u);
    EXPECT_EQ(service.AddNode(Block(1, 1, "RO"), Bytes(4, 0)), 0x1004u);
    service.SetWritable(0x1004, false);
    EXPECT_EQ(service.AddNode(Block(1, 1, "Arr"), {1, 0, 2, 0, 3, 0, 4, 0}), 0x1005u);
    service.SetDimensions(0x1005, {2, 2});
    EXPECT_EQ(service.AddMethod(Block(1, 1, "Obj"), Block(1, 1, "M"), {W32({0xCAFEBABE})}, 1), 0x2001u);
    service.AddBrowseChild(Block(1, 1, "Obj"), "A", Block(1, 1, "A"), 2);
    if (connect) {
      Received r = Call(ocs::Svc::Connect, 4, ConnectBody("opc.tcp://srv:4840"));
      EXPECT_EQ(r.Result(), 0u);
      EXPECT_EQ(service.SessionHandle(), kSession);
      device.received.clear();
    }
  }
  // Delivers anything still queued, so each block is received and freed before the leak check.
  ~Bench() {
    router.PumpAll();
    EXPECT_EQ(router.LiveBlocks(), 0) << "command blocks leaked";
  }
  // The service's router address, used as the target of requests and the expected source of its
  // answers.
  Bytes ServiceAddress() {
    Bytes a(8);
    service.GetAddress(a.data());
    return a;
  }
  // A read-write request (command 9, flags 4) whose data is {index group, service as index offset,
  // read length, write length} followed by the body. The write length is taken from the body, so a
  // body cut short stays consistent with its header.
  Bytes RequestBlock(uint32_t svc, uint32_t readLength, const Bytes& body, uint32_t invokeId,
                     uint32_t group = ocs::kIndexGroup) {
    Bytes a = ServiceAddress();
    return device.Command(a.data(), 9, 0x0004, invokeId, Cat({W32({group, svc, readLength, uint32_t(body.size())}), body}));
  }
  // Sends without pumping, so tests can control when the router delivers and when held or delayed
  // answers go out.
  void Request(uint32_t svc, uint32_t readLength, const Bytes& body, uint32_t invokeId) {
    device.Send(RequestBlock(svc, readLength, body, invokeId));
  }
  // Sends one request and returns its answer, which must be the only thing received.
  Received Call(uint32_t svc, uint32_t readLength, const Bytes& body) {
    // Taken before sending so the answer's invoke id can be checked against it.
    const uint32_t id = nextInvoke++;
    const size_t before = device.received.size();
    Request(svc, readLength, body, id);
    router.PumpAll();
    // Exactly one new block is expected. A held, dropped or doubled answer fails here.
    EXPECT_EQ(device.received.size(), before + 1) << "service " << svc;
    // Returns an empty Received, whose Result() is 0xFFFFFFFF, so callers comparing results fail
    // instead of reading past the data.
    if (device.received.size() != before + 1) return Received{};
    Received r = device.received.back();
    // Every answer: read-write response from the service to the requester, same id,
    // {result, length, data} with no data behind a failure.
    EXPECT_EQ(r.command, 9);
    // Flags 5 mark a response, the same value the fake device uses when it answers indications.
    EXPECT_EQ(r.flags, 0x0005);
    EXPECT_EQ(r.invokeId, id);
    EXPECT_EQ(r.error, 0u);
    EXPECT_EQ(r.target, Bytes(device.address, device.address + 8));
    EXPECT_EQ(r.source, ServiceAddress());
    EXPECT_GE(r.data.size(), 8u);
    if (r.data.size() >= 8) {
      // The length word must equal the data after the 8-byte head, for example 12 bytes in total
      // for a 4-byte read.
      EXPECT_EQ(U32(r.data.data() + 4), r.data.size() - 8);
      if (r.Result() != 0) {
        // A failed result carries no data, only the two head words.
        EXPECT_EQ(r.data.size(), 8u);
      }
    }
    return r;
  }
};

// The clock is replaced per test and reset in TearDown, so no test leaves the fixed clock
// installed.
class OutsideClientServiceTest : public ::testing::Test {
 protected:
  void SetUp() override { MxOsControl::SetClock(&FixedClock, nullptr); }
  void TearDown() override { MxOsControl::SetClock(nullptr, nullptr); }
};

// ---- the 15 services --------------------------------------------------------------------------

TEST_F(OutsideClientServiceTest, EachServiceAnswersItsTableAndRefusesWrongBodyLengths) {
  // Seven columns per row: name, service, read length, body hex, expected result, expected payload
  // hex, and the result for a body one byte longer (empty to skip that check).
  const auto rows = dztest::LoadTable("outside_client_requests.txt");
  ASSERT_GE(rows.size(), 15u);
  // One flag per service index, set by a row that expects success. At the end this proves each
  // service had at least one good request.
  std::vector<bool> seen(ocs::kServiceCount, false);
  for (const auto& row : rows) {
    SCOPED_TRACE("line " + std::to_string(row.line) + ": " + row[0]);
    ASSERT_EQ(row.size(), 7u);
    const uint32_t svc = uint32_t(dztest::Int(row[1]));
    const uint32_t readLength = uint32_t(dztest::Int(row[2]));
    const Bytes body = dztest::Hex(row[3]);
    const uint32_t result = uint32_t(dztest::Int(row[4]));
    // ServiceIndex is negative for a number that is not a service, so a row with a bad service
    // stops here.
    ASSERT_GE(ocs::ServiceIndex(svc), 0);
    // A fresh bench per row, so writes or session changes from one row cannot affect the next.
    Bench b;
    // Starts from the service's count after the fixture's Connect, which is 1 for the Connect row
    // and 0 for the others.
    uint32_t sent = b.service.RequestCount(svc);
    if (result == 0) {
      seen[ocs::ServiceIndex(svc)] = true;
      // Every shorter body is refused before anything is read beyond it.
      for (size_t k = 0; k < body.size(); ++k) {
        Received r = b.Call(svc, readLength, Bytes(body.begin(), body.begin() + k));
        ASSERT_TRUE(r.Result() == 0x705u || r.Result() == 0x706u) << "prefix of " << k << " bytes: " << std::hex
                                                                     << r.Result();
        // Refused prefixes still reach the service and count as requests, which the check below
        // relies on.
        ++sent;
      }
      // An empty seventh column means the row does not test a longer body.
      if (!row[6].empty()) {
        Bytes longer = body;
        longer.push_back(0);
        EXPECT_EQ(b.Call(svc, readLength, longer).Result(), uint32_t(dztest::Int(row[6]))) << "one byte more";
        ++sent;
      }
    }
    // The full body is sent last, so LastRequest and LastResult below describe it.
    Received r = b.Call(svc, readLength, body);
    ++sent;
    EXPECT_EQ(r.Result(), result) << std::hex << r.Result();
    EXPECT_EQ(dztest::ToHex(r.Payload()), dztest::ToHex(dztest::Hex(row[5])));
    // Counts every prefix, the longer body and the full body, so none was answered without
    // reaching the service.
    EXPECT_EQ(b.service.RequestCount(svc), sent);
    EXPECT_EQ(b.service.LastRequest(svc), body);
    EXPECT_EQ(b.service.LastResult(svc), result);
  }
  // Fails for each service that no row with result 0 covered.
  for (uint32_t i = 0; i < ocs::kServiceCount; ++i) {
    EXPECT_TRUE(seen[i]) << "no valid row for service " << ocs::kServices[i];
  }
}

// Each body declares lengths that only fit the body when 32-bit arithmetic wraps. For Connect,
// 0xFFFFFFE0 + 0x10 + 0x10 = 2^32 wraps to 0, so the 32-byte head plus texts would claim exactly
// the 32 bytes sent.
TEST_F(OutsideClientServiceTest, HugeCountsAndSizesAreRefusedWithoutReadingOrAllocating) {
  Bench b;
  const Bytes sid = W32({kSession});
  struct Case {
    const char* name;
    uint32_t svc;
    uint32_t readLength;
    Bytes body;
  } cases[] = {
      // Lengths whose sums or products wrap to the body length in 32 bits, or run far past it.
      {"Connect text lengths wrap", ocs::Svc::Connect, 4, W32({1, 0, 0, 0, 0, 0xFFFFFFE0u, 0x10, 0x10})},
      {"ConnectEx text lengths wrap", ocs::Svc::ConnectEx, 4,
       W32({1, 0, 0, 0, 0, 0, 0x10, 0x10, 0xFFFFFFE0u, 0x10})},
      {"GetNamespaces length wraps", ocs::Svc::GetNamespaces, 0, Cat({sid, W32({0xFFFFFFF8u})})},
      {"GetNodeHandle length wraps", ocs::Svc::GetNodeHandle, 4, Cat({sid, W32({1, 1, 0xFFFFFFF0u})})},
      {"GetNodeHandles slot size wraps", ocs::Svc::GetNodeHandles, 0xFFFFFFFFu,
       Cat({sid, {0xFF, 0xFF}, W32({0xFFFFFFF3u})})},
      {"WriteNode dimensions wrap", ocs::Svc::WriteNode, 0, Cat({sid, W32({0x1001, 13, 0, 0x20000000u})})},
      {"WriteList item length wraps", ocs::Svc::WriteList, 8,
       Cat({sid, {0, 0, 1, 0}, W32({0x1001, 0xFFFFFFF0u, 13, 0}), W32({0})})},
      {"GetMethodHandle sizes wrap", ocs::Svc::GetMethodHandle, 4, Cat({sid, W32({0xFFFFFFF4u, 12})})},
      {"CallMethod counts wrap", ocs::Svc::CallMethod, 0xFFFFFFFFu,
       Cat({sid, W32({0x2001, 0, 0x10000000u, 0x10000000u})})},
      {"BrowseNode identifier length wraps", ocs::Svc::BrowseNode, 186808,
       Cat({sid, W32({100, 0, 1, 0, 255, 63, 1, 1, 0xFFFFFFFCu, 0, 2, 4})})},
      // a ReadList whose slots ask for gigabytes
      {"ReadList huge slot", ocs::Svc::ReadList, 0xFFFFFFFFu,
       Cat({sid, {0, 0, 1, 0}, W32({0x1001, 0xFFFFFF00u, 13, 0})})},
  };
  // Every case must be refused with 0x705 and still answered, since Call expects exactly one
  // block.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(b.Call(c.svc, c.readLength, c.body).Result(), 0x705u);
  }
  // MalformedCount must have grown by one per case, here 11.
  EXPECT_EQ(b.service.MalformedCount(), sizeof(cases) / sizeof(cases[0]));
}

// Each block is sent raw, so header fields such as the command or flags can differ from what
// RequestBlock builds.
TEST_F(OutsideClientServiceTest, RequestsOutsideTheServicesAreAnsweredWithProtocolErrors) {
  Bench b;
  const Bytes svcAddress = b.ServiceAddress();
  struct Case {
    const char* name;
    Bytes block;
    uint16_t command;
    uint32_t headerError;
    Bytes data;  // expected answer data; empty with no answer expected when noAnswer
    bool noAnswer;
  } cases[] = {
      {"index group not served", b.RequestBlock(ocs::Svc::ReadNode, 4, W32({kSession, 0x1001, 13, 0}), 1, 0x40001), 9,
       0, W32({0x702, 0}), false},
      {"index offset not a service", b.RequestBlock(19, 4, W32({kSession}), 2), 9, 0, W32({0x703, 0}), false},
      {"write length beyond the data",
       b.device.Command(svcAddress.data(), 9, 4, 3, W32({ocs::kIndexGroup, ocs::Svc::ReadNode, 4, 17, kSession, 0x1001, 13, 0})),
       9, 0, W32({0x705, 0}), false},
      {"read-write head cut", b.device.Command(svcAddress.data(), 9, 4, 4, W32({ocs::kIndexGroup, 80, 4})), 9, 0,
       W32({0x705, 0}), false},
      {"not a device-messaging command", b.device.Command(svcAddress.data(), 9, 0, 5, W32({ocs::kIndexGroup, 80, 4, 0})),
       9, 11, {}, false},
      {"read", b.device.Command(svcAddress.data(), 2, 4, 6, W32({ocs::kIndexGroup, 80, 4})), 2, 0, W32({0x701, 0}),
       false},
      {"write", b.device.Command(svcAddress.data(), 3, 4, 7, W32({ocs::kIndexGroup, 80, 0})), 3, 0, W32({0x701}),
       false},
      {"read device info", b.device.Command(svcAddress.data(), 1, 4, 8, {}), 1, 0,
       Cat({W32({0, 1}), Text("DiVuzAdOruzez"), Bytes(3, 0)}), false},
      {"device notification", b.device.Command(svcAddress.data(), 8, 4, 9, W32({0})), 0, 0, {}, true},
  };
  // received is cleared per case, so each case sees only its own answer.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b.device.received.clear();
    b.device.Send(c.block);
    b.router.PumpAll();
    // The device notification (command 8) must produce no answer at all.
    if (c.noAnswer) {
      EXPECT_TRUE(b.device.received.empty());
      continue;
    }
    ASSERT_EQ(b.device.received.size(), 1u);
    const Received& r = b.device.received[0];
    EXPECT_EQ(r.command, c.command);
    // Bit 0 marks a response. Only it is checked because the other flag bits are not fixed here.
    EXPECT_EQ(r.flags & 1, 1);
    EXPECT_EQ(r.error, c.headerError);
    // The invoke id is echoed from offset 28 of the sent block, even for requests the service
    // refuses.
    EXPECT_EQ(r.invokeId, U32(c.block.data() + 28));
    // Compared byte for byte: read and read-write answers carry {result, length}, while the write
    // answer is a single result word.
    EXPECT_EQ(dztest::ToHex(r.data), dztest::ToHex(c.data));
  }
  // Only the fixture's Connect reached a service.
  for (uint32_t svc : ocs::kServices) EXPECT_EQ(b.service.RequestCount(svc), svc == ocs::Svc::Connect ? 1u : 0u) << svc;
}

// A fresh bench, so node values start as the fixture set them.
TEST_F(OutsideClientServiceTest, WritesChangeTheModelOnlyWhenTheyAreGood) {
  Bench b;
  const Bytes sid = W32({kSession});
  // Whole value, then read back through the service.
  ASSERT_EQ(b.Call(ocs::Svc::WriteNode, 0, Cat({sid, W32({0x1001, 13, 4, 0, 0x0A0B0C0D})})).Result(), 0u);
  // A ReadNode body is {session, handle, 13, 0}. Reading back through the service shows the write
  // changed the value it serves.
  EXPECT_EQ(b.Call(ocs::Svc::ReadNode, 4, Cat({sid, W32({0x1001, 13, 0})})).Payload(), W32({0x0A0B0C0D}));
  // One element [1][0] of the 2x2 array: the third u16, row-major.
  ASSERT_EQ(b.Call(ocs::Svc::WriteNode, 0, Cat({sid, W32({0x1005, 13, 2, 2, 1, 1, 0, 0}), {0x0D, 0x0E}})).Result(), 0u);
  // Index [1][0] of a 2x2 row-major array is element 1*2+0 = 2. For u16 that is byte offset 4, so
  // bytes 4..5 change from 03 00 to 0D 0E and the rest stay.
  EXPECT_EQ(b.service.Value(0x1005), (Bytes{1, 0, 2, 0, 0x0D, 0x0E, 4, 0}));
  // A failing item of a WriteList leaves its node alone, the good one is written.
  Received r = b.Call(ocs::Svc::WriteList, 16,
                      Cat({sid, {0, 0, 2, 0}, W32({0x1004, 4, 13, 0, 0x99999999}), W32({0x1002, 2, 13, 0}), {0x12, 0x34},
                           W32({0})}));
  // Two words per item, hence read length 16 for two items. The read-only 0x1004 gets
  // kBadNotWritable, and 0x1002 gets 0 and 0.
  EXPECT_EQ(r.Payload(), W32({ocs::kBadNotWritable, 0, 0, 0}));
  // The refused item keeps its four zero bytes.
  EXPECT_EQ(b.service.Value(0x1004), Bytes(4, 0));
  // The second item was written even though the first failed.
  EXPECT_EQ(b.service.Value(0x1002), (Bytes{0x12, 0x34}));
  // A write result set for the node: both words come back, the value stays.
  b.service.SetWriteResult(0x1002, 0x80AB0000, 0x1234);
  // One item, so the read length is 8, one pair of words.
  r = b.Call(ocs::Svc::WriteList, 8, Cat({sid, {0, 0, 1, 0}, W32({0x1002, 2, 13, 0}), {0x56, 0x78}, W32({0})}));
  // Both configured words come back for the item: 0x80AB0000 and 0x1234.
  EXPECT_EQ(r.Payload(), W32({0x80AB0000, 0x1234}));
  // With a write result set, the value stays 12 34 rather than 56 78.
  EXPECT_EQ(b.service.Value(0x1002), (Bytes{0x12, 0x34}));
  // WriteNode answers the first configured word as its result.
  EXPECT_EQ(b.Call(ocs::Svc::WriteNode, 0, Cat({sid, W32({0x1002, 13, 2, 0}), {0x56, 0x78}})).Result(), 0x80AB0000u);
}

// The fixture's method 0x2001 has one input and answers 0xCAFEBABE unless a call result is set.
TEST_F(OutsideClientServiceTest, MethodCallsSeeTheirArgumentsAndAnswerTheConfiguredResult) {
  Bench b;
  // Argument record used twice in the call body. Its fields are passed as they stand.
  const Bytes rec = Cat({W32({7, 0xFFFFFFFF, 0, 0, 0, 4})});
  // {session, method 0x2001, 5000, 1, 1}, two records, then the input bytes 42 00 00 00 EE.
  const Bytes call = Cat({W32({kSession, 0x2001, 5000, 1, 1}), rec, rec, W32({0x42}), {0xEE}});
  // Read length 40 is the answer room requested for the call.
  ASSERT_EQ(b.Call(ocs::Svc::CallMethod, 40, call).Result(), 0u);
  // The service keeps the trailing input bytes exactly as sent, all 5 of them.
  EXPECT_EQ(b.service.LastCallInput(0x2001), Cat({W32({0x42}), {0xEE}}));
  EXPECT_EQ(b.service.CallCount(0x2001), 1u);
  // Replaces the method's result for later calls.
  b.service.SetCallResult(0x2001, 0x80AA0000);
  // The configured result comes back. Call also checks that a failed answer carries no data.
  EXPECT_EQ(b.Call(ocs::Svc::CallMethod, 40, call).Result(), 0x80AA0000u);
  // The failing call is still counted as a call.
  EXPECT_EQ(b.service.CallCount(0x2001), 2u);
}

// ---- sessions and connects --------------------------------------------------------------------

TEST_F(OutsideClientServiceTest, ConnectFailuresEndpointAndUserChecks) {
  // No fixture connect, so the connect results below are the first ones the service gives.
  Bench b(false);
  const Bytes url = ConnectBody("opc.tcp://srv:4840");
  // The next two connects fail with 6 and the third succeeds, as the calls below show.
  b.service.SetConnectFails(6, 2);
  EXPECT_EQ(b.Call(ocs::Svc::Connect, 4, url).Result(), 6u);
  EXPECT_EQ(b.Call(ocs::Svc::Connect, 4, url).Result(), 6u);
  // Failed connects leave no session.
  EXPECT_EQ(b.service.SessionHandle(), 0u);
  Received r = b.Call(ocs::Svc::Connect, 4, url);
  EXPECT_EQ(r.Result(), 0u);
  // A successful connect answers the session handle as its only payload word.
  EXPECT_EQ(r.Payload(), W32({kSession}));

  // The service now expects another endpoint. A connect to the old URL gets kErrConnectionClosed.
  b.service.SetEndpointUrl("opc.tcp://other:4840");
  EXPECT_EQ(b.Call(ocs::Svc::Connect, 4, url).Result(), ocs::kErrConnectionClosed);
  EXPECT_EQ(b.Call(ocs::Svc::Connect, 4, ConnectBody("opc.tcp://other:4840")).Result(), 0u);

  // ConnectEx now checks user and password. A wrong password gets kBadUserAccessDenied.
  b.service.SetUser("op", "pw");
  EXPECT_EQ(b.Call(ocs::Svc::ConnectEx, 4, ConnectExBody("opc.tcp://other:4840", "op", "px")).Result(),
            ocs::kBadUserAccessDenied);
  EXPECT_EQ(b.Call(ocs::Svc::ConnectEx, 4, ConnectExBody("opc.tcp://other:4840", "op", "pw")).Result(), 0u);
  // Records the accepted ConnectEx fields as parsed from ConnectExBody's words and texts.
  const auto info = b.service.LastConnect();
  EXPECT_TRUE(info.extended);
  EXPECT_EQ(info.user, "op");
  EXPECT_EQ(info.password, "pw");
  EXPECT_EQ(info.url, "opc.tcp://other:4840");
  EXPECT_EQ(info.userTokenType, 1u);
  // (80 << 16) | 1 is 0x00500001, the second word sent.
  EXPECT_EQ(info.policyWord, (80u << 16) | 1);
  EXPECT_EQ(info.word2, (256u << 16) | 1);
  EXPECT_EQ(info.timeout, 5000u);
}

// A URL that names no server (no scheme, no host) is refused with BadTcpEndpointUrlInvalid
// by both connects, as the real service refuses it; no session is made.
TEST_F(OutsideClientServiceTest, AUrlThatNamesNoServerIsRefused) {
  // Each URL is tried with both connect forms.
  Bench b(false);
  struct Case {
    const char* url;
    uint32_t result;
  };
  // Hosts that are empty or missing are refused. A URL without a port, or with a bracketed address
  // and a path, is accepted.
  const Case cases[] = {
      {"opc.", ocs::kBadTcpEndpointUrlInvalid},        {"opc.tcp://", ocs::kBadTcpEndpointUrlInvalid},
      {"opc.tcp://:4840", ocs::kBadTcpEndpointUrlInvalid}, {"://srv:4840", ocs::kBadTcpEndpointUrlInvalid},
      {"srv:4840", ocs::kBadTcpEndpointUrlInvalid},    {"opc.tcp://[]:4840", ocs::kBadTcpEndpointUrlInvalid},
      {"opc.tcp://srv", 0},                            {"opc.tcp://[::1]:4840/UA", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(b.Call(ocs::Svc::Connect, 4, ConnectBody(c.url)).Result(), c.result);
    EXPECT_EQ(b.Call(ocs::Svc::ConnectEx, 4, ConnectExBody(c.url, "op", "pw")).Result(), c.result);
    // A session exists only after a successful connect.
    EXPECT_EQ(b.service.SessionHandle() != 0, c.result == 0);
    // Disconnects so the next case starts without a session. Otherwise the check above would see
    // the previous case's handle.
    if (b.service.SessionHandle() != 0) {
      ASSERT_EQ(b.Call(ocs::Svc::Disconnect, 4, W32({b.service.SessionHandle()})).Result(), 0u);
    }
  }
}

// The request's source address is changed so it no longer matches the router's net id.
TEST_F(OutsideClientServiceTest, PasswordIsRefusedFromAnotherRouter) {
  Bench b(false);
  Bytes block = b.RequestBlock(ocs::Svc::ConnectEx, 4, ConnectExBody("opc.tcp://srv:4840", "op", "pw"), 9);
  // Bytes 8..15 are the source address. Changing its first two bytes changes the net id, but not
  // the port.
  block[8] = 10;  // source net id 10.0.0.1.1.1: not this router
  block[9] = 0;
  b.device.Send(block);
  b.router.PumpAll();
  // The request reached the service and counted, but was answered with 0x704.
  EXPECT_EQ(b.service.RequestCount(ocs::Svc::ConnectEx), 1u);
  EXPECT_EQ(b.service.LastResult(ocs::Svc::ConnectEx), 0x704u);
  // No session was made from the refused password.
  EXPECT_EQ(b.service.SessionHandle(), 0u);
}

// Starts with a connected session whose handle is kSession.
TEST_F(OutsideClientServiceTest, EndedSessionsRefuseTheirHandle) {
  Bench b;
  // ReadNode of node 0x1001 under the first session.
  const Bytes read = W32({kSession, 0x1001, 13, 0});
  // A Disconnect body is only the session handle.
  ASSERT_EQ(b.Call(ocs::Svc::Disconnect, 0, W32({kSession})).Result(), 0u);
  // After Disconnect, the old handle is refused with kErrInvalidSession.
  EXPECT_EQ(b.Call(ocs::Svc::ReadNode, 4, read).Result(), ocs::kErrInvalidSession);
  // The reconnect gives the new handle kSession + 1, as the read two lines below shows.
  ASSERT_EQ(b.Call(ocs::Svc::Connect, 4, ConnectBody("opc.tcp://srv:4840")).Result(), 0u);
  EXPECT_EQ(b.Call(ocs::Svc::ReadNode, 4, read).Result(), ocs::kErrInvalidSession);  // the old handle
  EXPECT_EQ(b.Call(ocs::Svc::ReadNode, 4, W32({kSession + 1, 0x1001, 13, 0})).Result(), 0u);
  // Ending the session from the service side also refuses its handle.
  b.service.EndSession();
  EXPECT_EQ(b.Call(ocs::Svc::ReadNode, 4, W32({kSession + 1, 0x1001, 13, 0})).Result(), ocs::kErrInvalidSession);
}

// After Close the service's port is gone, so the router answers for it.
TEST_F(OutsideClientServiceTest, ClosedServiceIsAnsweredByTheRouter) {
  Bench b;
  b.service.Close();
  b.device.Send(b.RequestBlock(ocs::Svc::ReadNode, 4, W32({kSession, 0x1001, 13, 0}), 77));
  b.router.PumpAll();
  ASSERT_EQ(b.device.received.size(), 1u);
  // The router's error is in the header word at offset 24, not in the data.
  EXPECT_EQ(b.device.received[0].error, mxrt::CRouter::kErrPortNotFound);
  EXPECT_EQ(b.device.received[0].invokeId, 77u);
  // Reopening restores the port. The earlier session handle is still accepted.
  EXPECT_EQ(b.service.Open(), MX_OK);
  EXPECT_EQ(b.Call(ocs::Svc::ReadNode, 4, W32({kSession, 0x1001, 13, 0})).Result(), 0u);
}

// ---- controls ------------------------------------------------------------------------------------

TEST_F(OutsideClientServiceTest, OverrideReplacesResultAndDataOfOneServiceOnly) {
  // The override applies only to ReadNode.
  Bench b;
  const Bytes read = W32({kSession, 0x1001, 13, 0});
  // ReadNode now answers kErrConnectionClosed with no data.
  b.service.OverrideResult(ocs::Svc::ReadNode, ocs::kErrConnectionClosed);
  EXPECT_EQ(b.Call(ocs::Svc::ReadNode, 4, read).Result(), ocs::kErrConnectionClosed);
  // Another service still answers normally: block "A" maps to handle 0x1001.
  EXPECT_EQ(b.Call(ocs::Svc::GetNodeHandle, 4, Cat({W32({kSession}), Block(1, 1, "A")})).Payload(), W32({0x1001}));
  // Clearing the override restores the real value 0x11223344.
  b.service.ClearOverride(ocs::Svc::ReadNode);
  EXPECT_EQ(b.Call(ocs::Svc::ReadNode, 4, read).Payload(), W32({0x11223344}));
}

// Requests are sent without pumping so all three are queued before delivery.
TEST_F(OutsideClientServiceTest, HeldAnswersWaitForReleaseInOrder) {
  Bench b;
  // Holding ReadNode keeps its answers until Release or ClearControls.
  b.service.Hold(ocs::Svc::ReadNode);
  b.Request(ocs::Svc::ReadNode, 4, W32({kSession, 0x1001, 13, 0}), 11);
  b.Request(ocs::Svc::ReadNode, 4, W32({kSession, 0x1002, 13, 0}), 12);
  b.Request(ocs::Svc::ReleaseNodeHandles, 4, W32({kSession, 0x1001}), 13);
  // Delivers all three requests. Only the unheld ReleaseNodeHandles answer (id 13) reaches the
  // device.
  b.router.PumpAll();
  // Pump releases delayed answers, not held ones, so it sends none here.
  EXPECT_EQ(b.service.Pump(), 0u);  // pumping does not release held answers
  ASSERT_EQ(b.device.received.size(), 1u);
  EXPECT_EQ(b.device.received[0].invokeId, 13u);
  // Both ReadNode answers wait in the service.
  EXPECT_EQ(b.service.PendingAnswers(), 2u);
  // Release sends the held answers in request order: 11, then 12.
  b.service.Release(ocs::Svc::ReadNode);
  b.router.PumpAll();
  ASSERT_EQ(b.device.received.size(), 3u);
  EXPECT_EQ(b.device.received[1].invokeId, 11u);
  EXPECT_EQ(b.device.received[1].Payload(), W32({0x11223344}));
  EXPECT_EQ(b.device.received[2].invokeId, 12u);
  EXPECT_EQ(b.device.received[2].Payload(), (Bytes{0xAA, 0xBB}));
  EXPECT_EQ(b.service.PendingAnswers(), 0u);
  // Released: answers flow again.
  EXPECT_EQ(b.Call(ocs::Svc::ReadNode, 4, W32({kSession, 0x1001, 13, 0})).Result(), 0u);
  // Clearing all controls lets held answers go too.
  b.service.Hold(ocs::Svc::GetNamespaces);
  // The GetNamespaces body is {session, text length 10, "urn:test:a"}.
  b.Request(ocs::Svc::GetNamespaces, 0, Cat({W32({kSession, 10}), Text("urn:test:a")}), 14);
  b.router.PumpAll();
  EXPECT_EQ(b.service.PendingAnswers(), 1u);
  // ClearControls also releases held answers.
  b.service.ClearControls();
  b.router.PumpAll();
  EXPECT_EQ(b.device.received.back().invokeId, 14u);
  EXPECT_EQ(b.service.PendingAnswers(), 0u);
}

// With a delay of 3, the answer is sent on the third Pump after the request.
TEST_F(OutsideClientServiceTest, DelayedAnswersGoOutOnTheNthPump) {
  Bench b;
  b.service.Delay(ocs::Svc::ReadList, 3);
  // {session}, the bytes 00 00 01 00, then one item: {handle 0x1001, slot 4, 13, 0}.
  const Bytes list = Cat({W32({kSession}), {0, 0, 1, 0}, W32({0x1001, 4, 13, 0})});
  b.Request(ocs::Svc::ReadList, 20, list, 8192);
  b.router.PumpAll();
  // Pumps 1 and 2 send nothing. Pump returns how many answers it sent.
  for (int pump = 1; pump <= 2; ++pump) {
    EXPECT_EQ(b.service.Pump(), 0u) << pump;
    b.router.PumpAll();
    EXPECT_TRUE(b.device.received.empty()) << pump;
  }
  // The third pump sends the one delayed answer.
  EXPECT_EQ(b.service.Pump(), 1u);
  b.router.PumpAll();
  ASSERT_EQ(b.device.received.size(), 1u);
  EXPECT_EQ(b.device.received[0].invokeId, 8192u);
  EXPECT_EQ(b.device.received[0].Result(), 0u);
  // A delay of 0 turns delaying off, so Call gets its answer at once.
  b.service.Delay(ocs::Svc::ReadList, 0);
  EXPECT_EQ(b.Call(ocs::Svc::ReadList, 20, list).Result(), 0u);
}

// A dropped answer is never sent, but the write still happens.
TEST_F(OutsideClientServiceTest, DroppedAnswersNeverComeButTheRequestIsServed) {
  Bench b;
  b.service.Drop(ocs::Svc::WriteNode);
  b.Request(ocs::Svc::WriteNode, 0, W32({kSession, 0x1001, 13, 4, 0, 0x77777777}), 5);
  b.router.PumpAll();
  // Pumping does not bring a dropped answer back.
  for (int i = 0; i < 5; ++i) b.service.Pump();
  b.router.PumpAll();
  EXPECT_TRUE(b.device.received.empty());
  // A dropped answer is not kept as pending.
  EXPECT_EQ(b.service.PendingAnswers(), 0u);
  EXPECT_EQ(b.service.RequestCount(ocs::Svc::WriteNode), 1u);
  // The write took effect even without an answer.
  EXPECT_EQ(b.service.Value(0x1001), W32({0x77777777}));
  // ClearControls ends the drop, so the next write is answered.
  b.service.ClearControls();
  EXPECT_EQ(b.Call(ocs::Svc::WriteNode, 0, W32({kSession, 0x1001, 13, 4, 0, 0x66666666})).Result(), 0u);
}

// In queued mode, Route only queues and each Pump delivers one block.
TEST_F(OutsideClientServiceTest, QueuedRouterDeliversRequestAndAnswerOneStepEach) {
  Bench b;
  // From here Route queues blocks instead of delivering them at once.
  b.router.SetQueued(true);
  b.Request(ocs::Svc::ReadNode, 4, W32({kSession, 0x1001, 13, 0}), 21);
  // Nothing delivered yet, so the service has not seen the request.
  EXPECT_EQ(b.service.RequestCount(ocs::Svc::ReadNode), 0u);
  // The first step delivers the request. The service's answer goes into the queue.
  ASSERT_TRUE(b.router.Pump());  // request reaches the service, its answer is queued
  EXPECT_EQ(b.service.RequestCount(ocs::Svc::ReadNode), 1u);
  EXPECT_TRUE(b.device.received.empty());
  EXPECT_EQ(b.router.QueuedCount(), 1u);
  ASSERT_TRUE(b.router.Pump());  // the answer reaches the device
  ASSERT_EQ(b.device.received.size(), 1u);
  EXPECT_EQ(b.device.received[0].invokeId, 21u);
  // An empty queue makes Pump return false.
  EXPECT_FALSE(b.router.Pump());
}

// ---- indications -----------------------------------------------------------------------------------

// The device receives a write request from the service in group 0x80000000 | code.
void ExpectWriteIndication(Bench& b, const Received& r, uint32_t code, uint32_t offset, const Bytes& data) {
  // Indications are write requests (command 3, flags 4). Bit 0 is clear, so the fake device
  // answers them.
  EXPECT_EQ(r.command, 3);
  EXPECT_EQ(r.flags, 0x0004);
  EXPECT_EQ(r.target, Bytes(b.device.address, b.device.address + 8));
  EXPECT_EQ(r.source, b.ServiceAddress());
  // The data is {group 0x80000000 | code, offset, length} followed by the payload.
  ASSERT_GE(r.data.size(), 12u);
  EXPECT_EQ(U32(r.data.data()), 0x80000000u | code);
  EXPECT_EQ(U32(r.data.data() + 4), offset);
  // The length word must match the bytes after the 12-byte head.
  EXPECT_EQ(U32(r.data.data() + 8), r.data.size() - 12);
  EXPECT_EQ(dztest::ToHex(Bytes(r.data.begin() + 12, r.data.end())), dztest::ToHex(data));
}

// Subscribes to nodes A and B, then checks the data indications.
TEST_F(OutsideClientServiceTest, SubscriptionDataCarriesChangedValuesInTheirSlots) {
  Bench b;
  // Header words echoed in the Subscription answer, followed by the subscription id.
  const Bytes header = W32({1000, 30, 5, 0});
  // Items: A in a slot of 4, the 2-byte B in a slot of 4.
  const Bytes body = Cat({header, W32({kSession}), {0, 0, 2, 0}, W32({0x1001, 0x1002, 4, 4, 13, 0, 13, 0})});
  // The body is header, session, the bytes 00 00 02 00, the handles 0x1001 and 0x1002, slots 4 and
  // 4, and two {13, 0} pairs.
  Received r = b.Call(ocs::Svc::Subscription, 40, body);
  ASSERT_EQ(r.Result(), 0u);
  // The answer echoes the 16-byte header and adds subscription id 1.
  EXPECT_EQ(r.Payload(), Cat({header, W32({1})}));
  EXPECT_EQ(b.service.SubscriptionId(), 1u);
  // kNow as two little-endian words, low word first.
  const Bytes ts = W32({0x05060708, 0x01020304});

  // The first send includes every item, since none was sent before.
  ASSERT_EQ(b.service.SendSubscriptionData(), MX_OK);
  // The Subscription answer came first and the indication second.
  ASSERT_EQ(b.device.received.size(), 2u);  // the Subscription answer, then the indication
  // Layout: item count, a {status, length} pair plus timestamp per item, the handles, then the
  // values each padded to its slot. B's 2 bytes AA BB get two zero bytes to fill 4.
  ExpectWriteIndication(b, b.device.received[1], 3, 0,
                        Cat({W32({2}), W32({0, 4}), ts, W32({0, 2}), ts, W32({0x1001, 0x1002}), W32({0x11223344}),
                             {0xAA, 0xBB, 0, 0}}));
  // Unchanged values are not sent again; a changed one alone is.
  EXPECT_EQ(b.service.SendSubscriptionData(), MX_E_NOT_FOUND);
  // Sets 3 bytes with status 0x00960000, marking only B as changed.
  ASSERT_TRUE(b.service.SetValue(0x1002, {0x01, 0x02, 0x03}, 0x00960000));
  ASSERT_EQ(b.service.SendSubscriptionData(), MX_OK);
  // Count 1, status 0x00960000, length 3, and value 01 02 03 padded with one zero to the slot of
  // 4.
  ExpectWriteIndication(b, b.device.received.back(), 3, 0,
                        Cat({W32({1}), W32({0x00960000, 3}), ts, W32({0x1002}), {0x01, 0x02, 0x03, 0}}));
  // Passing true sends every item. The count word right after the 12-byte head is 2.
  ASSERT_EQ(b.service.SendSubscriptionData(true), MX_OK);
  EXPECT_EQ(U32(b.device.received.back().data.data() + 12), 2u);
  // The device answered each indication.
  const auto answers = b.service.IndicationAnswers();
  // One answer per indication sent, three in total.
  ASSERT_EQ(answers.size(), 3u);
  for (const auto& a : answers) {
    EXPECT_EQ(a.command, 3);
    EXPECT_EQ(a.result, 0u);
  }
  // The first answer belongs to the first indication, matched by invoke id.
  EXPECT_EQ(answers[0].invokeId, b.device.received[1].invokeId);
}

// With a session but no subscription, sending subscription data is refused.
TEST_F(OutsideClientServiceTest, SubscriptionDataNeedsASubscription) {
  Bench b;
  EXPECT_EQ(b.service.SendSubscriptionData(true), MX_E_INVALID_STATE);
  Bench unconnected(false);
  // Without a session, a keep-alive is refused and nothing is sent.
  EXPECT_EQ(unconnected.service.SendKeepAlive(), MX_E_INVALID_STATE);
  EXPECT_TRUE(unconnected.device.received.empty());
}

TEST_F(OutsideClientServiceTest, StatusIndicationsReachTheDeviceWithTheirBytes) {
  Bench b;
  // The device answers every indication with 0x712, which the service records.
  b.device.indicationResult = 0x712;
  struct Case {
    const char* name;
    std::function<MxResult()> send;
    uint32_t code, offset;
    Bytes data;
  } cases[] = {
      {"keep-alive", [&] { return b.service.SendKeepAlive(); }, 5, 0, {}},
      {"connection status", [&] { return b.service.SendConnectionStatus(0xDEAD, 0x80070005); }, 6, 0,
       W32({0xDEAD, 0x80070005})},
      {"subscription status", [&] { return b.service.SendSubscriptionStatus(ocs::kErrSubscriptionInvalid); }, 4,
       ocs::kErrSubscriptionInvalid, W32({0})},
      {"log text", [&] { return b.service.SendLogText("ua: hello"); }, 1, 0, Cat({Text("ua: hello"), {0}})},
      {"clear counters", [&] { return b.service.SendClearCounters(); }, 0, 0, {}},
  };
  // Each indication must use an invoke id different from the one before it.
  uint32_t previousId = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    b.device.received.clear();
    ASSERT_EQ(c.send(), MX_OK);
    ASSERT_EQ(b.device.received.size(), 1u);
    ExpectWriteIndication(b, b.device.received[0], c.code, c.offset, c.data);
    // Consecutive indications never share an invoke id.
    EXPECT_NE(b.device.received[0].invokeId, previousId);
    previousId = b.device.received[0].invokeId;
    // The device's answer result is recorded for the indication just sent.
    EXPECT_EQ(b.service.IndicationAnswers().back().result, 0x712u);
  }
}

// Read indications are read requests (command 2). The device answers each with counterBlock.
TEST_F(OutsideClientServiceTest, ReadIndicationsFetchTheDeviceBlocks) {
  Bench b;
  // Each tuple holds a member function, its indication code and the expected read length.
  for (auto [send, code, length] : {std::tuple{&COutsideClientService::SendReadCounters, 1u, 84u},
                                    std::tuple{&COutsideClientService::SendReadLatency, 2u, 32u}}) {
    b.device.received.clear();
    // Filled with the code's value, so the returned data shows which indication it answered.
    b.device.counterBlock = Bytes(length, uint8_t(code));
    // Calls the member through the pointer taken from the tuple.
    ASSERT_EQ((b.service.*send)(), MX_OK);
    ASSERT_EQ(b.device.received.size(), 1u);
    const Received& r = b.device.received[0];
    EXPECT_EQ(r.command, 2);
    EXPECT_EQ(r.flags, 0x0004);
    // The read request data is {group 0x80000000 | code, offset 0, read length}.
    EXPECT_EQ(r.data, W32({0x80000000u | code, 0, length}));
    const auto a = b.service.IndicationAnswers().back();
    EXPECT_EQ(a.command, 2);
    EXPECT_EQ(a.invokeId, r.invokeId);
    // The service keeps the data the device answered, byte for byte.
    EXPECT_EQ(a.data, Bytes(length, uint8_t(code)));
  }
}

// ---- demo model ------------------------------------------------------------------------------------

// Reads the browse records as the client device will: name and target node-id block.
std::vector<std::pair<std::string, Bytes>> ParseBrowse(const Bytes& a) {
  // Each record yields its name and its target node-id block. Other fields are stepped over.
  std::vector<std::pair<std::string, Bytes>> out;
  // Fewer than 8 bytes cannot hold the head words, so no records come back.
  if (a.size() < 8) return out;
  // Parsing starts after the result and length words. The record count is the word at offset 4.
  size_t p = 8;
  // True when n more bytes remain from p. This guards every read below.
  auto need = [&](size_t n) { return p + n <= a.size(); };
  // A length-prefixed text. A cut throws, and gtest reports the uncaught exception as a test
  // failure.
  auto text = [&]() -> std::string {
    if (!need(4)) throw std::runtime_error("cut");
    const uint32_t n = U32(&a[p]);
    p += 4;
    if (!need(n)) throw std::runtime_error("cut");
    std::string s(a.begin() + p, a.begin() + p + n);
    p += n;
    return s;
  };
  // Reads a 12-byte head plus the identifier length held at bytes 8..11. For "Demo" that is 12 + 4
  // = 16 bytes.
  auto block = [&]() -> Bytes {
    if (!need(12) || !need(12 + size_t(U32(&a[p + 8])))) throw std::runtime_error("cut");
    Bytes blk(a.begin() + p, a.begin() + p + 12 + U32(&a[p + 8]));
    p += blk.size();
    return blk;
  };
  // The record count is taken from the answer's word at offset 4.
  for (uint32_t i = 0; i < U32(&a[4]); ++i) {
    const std::string name = text();
    // Steps over 7 fixed bytes: 4, then 2, then 1.
    p += 4 + 2 + 1;
    text();
    // Steps over 13 fixed bytes: 1, then 4, then 8.
    p += 1 + 4 + 8;
    text();
    p += 4;
    text();
    Bytes target = block();
    p += 4;
    text();
    block();
    out.emplace_back(name, target);
  }
  // Every byte must be consumed, so a record with extra or missing fields fails.
  EXPECT_EQ(p, a.size());
  return out;
}

// Uses its own router and service instead of Bench, so only the demo model is loaded.
TEST_F(OutsideClientServiceTest, DemoModelBrowsesReadsAndAdds) {
  mxrt::CRouter router;
  COutsideClientService service(router);
  FakeDevice device(router, kDevicePort);
  ASSERT_EQ(service.Open(), MX_OK);
  service.LoadDemoModel();
  uint8_t svcAddress[8];
  service.GetAddress(svcAddress);
  // Each call clears received and sends invoke id 1, then returns the single answer or an empty
  // Received.
  auto call = [&](uint32_t svc, uint32_t readLength, const Bytes& body) {
    device.received.clear();
    device.Send(device.Command(svcAddress, 9, 4, 1, Cat({W32({ocs::kIndexGroup, svc, readLength, uint32_t(body.size())}), body})));
    router.PumpAll();
    EXPECT_EQ(device.received.size(), 1u);
    return device.received.empty() ? Received{} : device.received.back();
  };
  // The session handle comes back as the payload and is reused as the first 4 bytes of later
  // bodies.
  Received r = call(ocs::Svc::Connect, 4, ConnectBody("opc.tcp://localhost:4840"));
  ASSERT_EQ(r.Result(), 0u);
  const Bytes sid = r.Payload();
  const std::string uri = "urn:morlane:demo";
  // Looking up the demo namespace answers the two bytes 01 00.
  ASSERT_EQ(call(ocs::Svc::GetNamespaces, 0, Cat({sid, W32({uint32_t(uri.size())}), Text(uri)})).Payload(),
            (Bytes{1, 0}));
  const Bytes demo = Block(1, 1, "Demo");
  // Browses the Demo node with read length 186808, then parses the records with ParseBrowse.
  r = call(ocs::Svc::BrowseNode, 186808,
           Cat({sid, W32({100, 0, 1, 0, 255, 63}), Bytes(demo.begin(), demo.begin() + 8), W32({4, 0, 2, 4}),
                Text("Demo"), W32({47})}));
  ASSERT_EQ(r.Result(), 0u);
  const auto refs = ParseBrowse(r.Payload());
  // Four references. The test checks only the first, Counter, and the last, Add.
  ASSERT_EQ(refs.size(), 4u);
  EXPECT_EQ(refs[0].first, "Counter");
  EXPECT_EQ(refs[0].second, Block(1, 1, "Demo.Counter"));
  EXPECT_EQ(refs[3].first, "Add");
  EXPECT_EQ(refs[3].second, Block(1, 1, "Demo.Add"));

  // The target block from the browse gives a handle for ReadNode.
  r = call(ocs::Svc::GetNodeHandle, 4, Cat({sid, refs[0].second}));
  ASSERT_EQ(r.Result(), 0u);
  const uint32_t counter = U32(r.Payload().data());
  // Two demo steps make the counter read 2, as the read below checks.
  service.StepDemo();
  service.StepDemo();
  EXPECT_EQ(call(ocs::Svc::ReadNode, 4, Cat({sid, W32({counter, 13, 0})})).Payload(), W32({2}));
  // The demo counter cannot be written and answers kBadNotWritable.
  EXPECT_EQ(call(ocs::Svc::WriteNode, 0, Cat({sid, W32({counter, 13, 4, 0, 9})})).Result(), ocs::kBadNotWritable);

  // The two size words are the block lengths: 16 = 12 + 4 for "Demo", and 20 = 12 + 8 for
  // "Demo.Add".
  r = call(ocs::Svc::GetMethodHandle, 4, Cat({sid, W32({16, 20}), demo, refs[3].second}));
  ASSERT_EQ(r.Result(), 0u);
  const Bytes rec = W32({6, 0xFFFFFFFF, 0, 0, 0, 4});
  // The method handle from the payload, then {5000, 2, 1}, three argument records, and the two
  // inputs 40 and 2.
  r = call(ocs::Svc::CallMethod, 64,
           Cat({sid, Bytes(r.Payload()), W32({5000, 2, 1}), rec, rec, rec, W32({40, 2})}));
  ASSERT_EQ(r.Result(), 0u);
  // The answer ends with 42, the sum of the inputs 40 and 2, after {1, 0} and one record.
  EXPECT_EQ(r.Payload(), Cat({W32({1, 0}), rec, W32({42})}));
  // No Bench destructor runs here, so the leak check is done by hand after delivering anything
  // queued.
  router.PumpAll();
  EXPECT_EQ(router.LiveBlocks(), 0);
}

}  // namespace
