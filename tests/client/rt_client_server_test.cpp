// The own client device with its real session against the node-opcua test server
// and against our open62541 server peer, cycle by cycle: read lists of every built-in type and of arrays, writes, a
// subscription, a method call, a structure and an enumeration both ways, the
// pass-through, the statistics, a user login, and a server restart.
#include "os/mx_os_control.h"
#include "rt_client_server_fixture.h"
#include "rt_client_probe.h"
#include "rt_session_probe.h"
#include "tests/support/client_item_probe.h"
#include "tests/support/type_dictionary_probe.h"

namespace rtserver {
namespace {

TEST_P(RtClientServer, ReadListsOfEveryBuiltInTypeAndOfArrays) {
  // The offset is filled in once the nodes are created, in the order the cases are listed.
  struct Expect {
    std::string id;
    Bytes value;
    uint32_t offset;
  };
  // Unix milliseconds become OPC UA DateTime ticks: the milliseconds between the 1601 and 1970
  // epochs are added, then the sum is multiplied by 10000 to give 100-ns units.
  const int64_t date = (int64_t(1704164645678) + 11644473600000LL) * 10000;  // 2024-01-02T03:04:05.678Z
  std::vector<Expect> cases = {
      {"Scalar.Boolean", {1}, 0},
      {"Scalar.SByte", Raw<int8_t>(-12), 0},
      {"Scalar.Byte", {200}, 0},
      {"Scalar.Int16", Raw<int16_t>(-1234), 0},
      {"Scalar.UInt16", Raw<uint16_t>(54321), 0},
      {"Scalar.Int32", Raw<int32_t>(-123456789), 0},
      {"Scalar.UInt32", Raw<uint32_t>(3456789012u), 0},
      {"Scalar.Int64", Raw<int64_t>(-123), 0},
      {"Scalar.UInt64", Raw<uint64_t>(0x100000002ull), 0},
      {"Scalar.Float", Raw<float>(1.5f), 0},
      {"Scalar.Double", Raw<double>(3.25), 0},
      {"Scalar.String", Padded("Hello Morlane", 81), 0},
      {"Scalar.DateTime", Raw<int64_t>(date), 0},
      {"Scalar.Guid", {0x91, 0x2b, 0x96, 0x72, 0x75, 0xfa, 0xe6, 0x4a, 0x8d, 0x28, 0xb4, 0x04, 0xdc, 0x7d, 0xaf, 0x63}, 0},
      {"Scalar.Variant", Raw<int32_t>(7), 0},
      {"Array.Boolean", {1, 0, 1}, 0},
      {"Array.Int16", {0xff, 0xff, 2, 0, 0xfd, 0xff}, 0},
      {"Array.Int32", [] {
         // Each array case concatenates the encodings of its elements. Array.String therefore
         // takes 3 × 81 = 243 bytes, and the matrix is six Int32 values one after another, 24
         // bytes.
         Bytes b;
         for (int32_t v : {10, -20, 30, -40, 50}) {
           Bytes r = Raw(v);
           b.insert(b.end(), r.begin(), r.end());
         }
         return b;
       }(), 0},
      {"Array.Double", [] {
         Bytes b;
         for (double v : {1.5, 2.5, -3.5}) {
           Bytes r = Raw(v);
           b.insert(b.end(), r.begin(), r.end());
         }
         return b;
       }(), 0},
      {"Array.String", [] {
         Bytes b;
         for (const char* s : {"alpha", "beta", "gamma"}) {
           Bytes r = Padded(s, 81);
           b.insert(b.end(), r.begin(), r.end());
         }
         return b;
       }(), 0},
      {"Matrix.Int32", [] {
         Bytes b;
         for (int32_t v : {1, 2, 3, 4, 5, 6}) {
           Bytes r = Raw(v);
           b.insert(b.end(), r.begin(), r.end());
         }
         return b;
       }(), 0},
  };
  CreateClient();
  // Nodes come after the client, because every child's parent id is the client's.
  for (Expect& c : cases) c.offset = Node(c.id, uint32_t(c.value.size()));
  // Types without a task form are read and leave their area alone.
  const uint32_t byteString = Node("Scalar.ByteString", 8);
  ASSERT_TRUE(Until([&] { return Operating(); })) << "state " << RtClientProbe::CycleState(client);
  // 21 cases plus the ByteString node make 22 nodes, which form lists of 8, 8 and 6.
  EXPECT_EQ(RtClientProbe::ReadListCount(client), 3u);  // 22 nodes, 8 per list
  // Bit 0 of the client's status byte is set while connected; the restart test shows it clearing
  // when the server goes away.
  EXPECT_EQ(parent->Input()[0] & 1, 1);
  for (const Expect& c : cases) EXPECT_TRUE(Reads(c.offset, c.value, 5000)) << c.id;
  EXPECT_EQ(In(byteString, 8), Bytes(8, 0));
  EXPECT_GE(RtClientProbe::Statistics(client)[OpcUaCnt::ReadListOk], 22u);
  // The namespace table is fetched exactly once per connection.
  EXPECT_EQ(RtClientProbe::Statistics(client)[OpcUaCnt::NamespacesResolved], 1u);
  EXPECT_GE(RtClientProbe::NamespaceCount(client), 3u);
  // Exactly one connect means the client never reconnected during the test.
  EXPECT_EQ(RtClientProbe::Statistics(client)[OpcUaCnt::Connects], 1u);
}

TEST_P(RtClientServer, WritesInTheNodesTypeAndRefusesAMismatch) {
  CreateClient();
  const uint32_t i16 = Node("Scalar.Int16", 2, true);
  const uint32_t text = Node("Scalar.String", 81, true);
  // A 4-byte area cannot hold an 8-byte Double, so the client refuses this node's write.
  const uint32_t wide = Node("Scalar.Double", 4, true, true);  // 4 bytes for a Double
  ASSERT_TRUE(Until([&] { return Operating(); }));
  ASSERT_TRUE(Reads(i16, Raw<int16_t>(-1234)));
  // The outputs are filled before the enable byte is set, so the first write already carries these
  // values.
  SetOut(i16, Raw<int16_t>(4321));
  SetOut(text, Padded("Written by Morlane", 81));
  SetOut(wide, Raw<float>(2.0f));
  parent->Output()[0] = 0x04;  // nodes take their outputs
  // Reading the values back proves they reached the server.
  EXPECT_TRUE(Reads(i16, Raw<int16_t>(4321)));
  EXPECT_TRUE(Reads(text, Padded("Written by Morlane", 81)));
  EXPECT_TRUE(Until([&] { return RtClientProbe::Statistics(client)[OpcUaCnt::WriteListOk] >= 2; }));
  EXPECT_GE(RtClientProbe::Statistics(client)[OpcUaCnt::WriteListFailures], 1u);  // the Double refused, not sent
  // Only the Int16 and String writes succeed; the Double is not counted.
  EXPECT_EQ(RtClientProbe::Statistics(client)[OpcUaCnt::WriteListOk], 2u);
  // The server's Double is untouched.
  SetOut(i16, Raw<int16_t>(-1234));
  SetOut(text, Padded("Hello Morlane", 81));
  EXPECT_TRUE(Reads(i16, Raw<int16_t>(-1234)));
  EXPECT_TRUE(Reads(text, Padded("Hello Morlane", 81)));
  // No write may still be pending when TearDown takes the client down.
  EXPECT_TRUE(Until([&] { return RtClientProbe::PendingWrites(client) == 0; }));
}

TEST_P(RtClientServer, SubscriptionDeliversDataChangesAndKeepAlives) {
  Bytes mode = {2};
  // The Mode block is a leading 2, three words (100, 30, 5) and four trailing bytes, 17 bytes in
  // all.
  for (uint32_t v : {100u, 30u, 5u}) Put32(mode, v);
  mode.insert(mode.end(), {0, 0, 1, 0});
  CreateClient({{0, OpcUaRtClientPid::Mode, mode}});
  // The area is 16 bytes: an 8-byte time stamp, a 4-byte status and the 4-byte value at offset 12.
  const uint32_t counter = Node("Dynamic.Counter", 16, false, true);  // time stamp, status, value
  const uint32_t fixed = Node("Scalar.Int32", 4);
  ASSERT_TRUE(Until([&] { return Operating(); })) << "state " << RtClientProbe::CycleState(client);
  EXPECT_NE(RtClientProbe::SubscriptionId(client), 0u);
  char created[96];
  // The line the client logs for a new subscription, its stray 'l' after the id ("%ul") included.
  std::snprintf(created, sizeof created, "OPCUA:Subscription: created with ID: %ul | 0x%08X",
                RtClientProbe::SubscriptionId(client), RtClientProbe::SubscriptionId(client));
  bool logged = false;
  // Searches every logged line for an exact match of the expected text.
  for (const auto& l : rt->Router().Logger().Lines()) logged = logged || l.text == created;
  EXPECT_TRUE(logged) << created;
  ASSERT_TRUE(Reads(fixed, Raw<int32_t>(-123456789)));
  uint32_t first = 0;
  // Waits until the counter's first non-zero value arrives.
  ASSERT_TRUE(Until([&] {
    std::memcpy(&first, parent->Input() + counter + 12, 4);
    return first != 0;
  }));
  uint32_t later = first;
  // The destructor runs when the test body ends, including after a failed ASSERT. It prints
  // diagnostics only when the test has failed, and it is declared after first and later so it can
  // print them.
  struct Dump {
    std::function<void()> f;
    ~Dump() { f(); }
  } dump{[&] {
    if (!HasFailure()) return;
    for (const auto& l : rt->Router().Logger().Lines()) printf("PLOG %s\n", l.text.c_str());
    auto* ses = static_cast<COpcUaRtSession*>(RtClientProbe::Session(client));
    printf("client %d out %u ka %u session %d error 0x%08X good %u bad %u first %u later %u\n",
           RtClientProbe::CycleState(client), RtClientProbe::Outstanding(client),
           RtClientProbe::KeepAliveCountdown(client), ses->GetConnectionState(), RtSessionProbe::LastError(ses).Word(),
           RtClientProbe::Statistics(client)[9], RtClientProbe::Statistics(client)[10], first, later);
  }};
  // At least two further changes must arrive beyond first, which shows the subscription keeps
  // delivering.
  ASSERT_TRUE(Until([&] {
    std::memcpy(&later, parent->Input() + counter + 12, 4);
    return later > first + 1;
  }));
  // Source time stamps arrive in the item data; the keep-alive count shows in the status word.
  int64_t stamp = 0;
  std::memcpy(&stamp, parent->Input() + counter, 8);
  // The bound rejects a zero or tiny time stamp, so a real source time must have been copied.
  EXPECT_GT(stamp, int64_t(130000000000000000));
  // Bits 4 to 7 of the client's status byte.
  EXPECT_NE((parent->Input()[0] >> 4) & 0x0F, 0);
  EXPECT_GE(RtClientProbe::Statistics(client)[OpcUaCnt::ReadListOk], 3u);
}

TEST_P(RtClientServer, MethodCallWithInputsAndOutputs) {
  CreateClient();
  Bytes in = U32(2);
  // The type ids are the OPC UA built-in ones: 6 is Int32 and 11 is Double. Two inputs: an Int32
  // of 4 bytes and a Double of 8 bytes.
  for (const Bytes& r : {Record(6, 4), Record(11, 8)}) in.insert(in.end(), r.begin(), r.end());
  Bytes outDesc = U32(2);
  // The outputs are a Double (11) and a String (12) with an 81-byte area.
  for (const Bytes& r : {Record(11, 8), Record(12, 81)}) outDesc.insert(outDesc.end(), r.begin(), r.end());
  const uint16_t methodsNs = ns;
  IMxObject* m = Child(CreateOpcUaMethod, "Add",
                       {{0, 0x3130000, StringBlock(methodsNs, "Methods.Add")},
                        {0, 0x3130006, StringBlock(methodsNs, "Methods")},
                        {0, 0x3130001, U32(4)},
                        {0, 0x3130008, in},
                        {0, 0x3130009, outDesc},
                        {0, 0x3000029, Context(1000, 7 + 8 + 81, 1000, 1 + 4 + 8)}});
  auto* method = static_cast<COpcUaMethod*>(m);
  ASSERT_TRUE(Until([&] { return Operating(); }));
  parent->Output()[0] = 0x04;
  // The trigger is set only after the method is ready and its arguments are written, so the call
  // sees both inputs.
  ASSERT_TRUE(Until([&] { return ClientItemProbe::CallStep(method) == OpcUaCallStep::Ready; }));
  SetOut(1001, Raw<int32_t>(3));
  SetOut(1005, Raw<double>(0.5));
  *Out(1000) = 1;
  // The call is done when byte 1004 of the input area becomes 1.
  ASSERT_TRUE(Until([&] { return parent->Input()[1004] == 1; }));  // done
  // Byte 1006 must be zero; on failure the first input word is printed in hex.
  EXPECT_EQ(parent->Input()[1006], 0) << std::hex << *reinterpret_cast<uint32_t*>(parent->Input() + 1000);
  // 3 + 0.5 = 3.5, returned both as the Double and as the text "sum=3.5".
  EXPECT_EQ(In(1007, 8), Raw<double>(3.5));
  EXPECT_EQ(In(1015, 81), Padded("sum=3.5", 81));
  EXPECT_EQ(RtClientProbe::Statistics(client)[OpcUaCnt::MethodCallsOk], 1u);
}

// The structure with optional fields keeps a slot for an absent field: the server's
// answer for "OptionalPart" (Note absent) lands at the same offsets as a full one.
TEST_P(RtClientServer, StructureAndEnumerationBothWaysThroughTheDictionary) {
  // GTEST_SKIP ends the test for the open62541 server.
  if (GetParam() != ServerKind::NodeOpcua) GTEST_SKIP() << "the open62541 peer defines no structure types";
  CreateClient();
  // Two Doubles, an 81-byte String and an Int32: 101 bytes.
  const uint32_t point = Node("Struct.Point", 8 + 8 + 81 + 4, true);
  const uint32_t full = Node("Struct.Optional", 4 + 4 + 81 + 8);
  // The same 97 bytes as the full structure. The absent note stays zero and the Double remains at
  // offset 89.
  const uint32_t part = Node("Struct.OptionalPart", 4 + 4 + 81 + 8);
  const uint32_t mode = Node("Enum.Mode", 4, true);
  ASSERT_TRUE(Until([&] { return Operating(); }));
  struct Dump {
    std::function<void()> f;
    ~Dump() { f(); }
  } dump{[&] {
    if (!HasFailure()) return;
    for (const auto& l : rt->Router().Logger().Lines()) printf("PLOG %s\n", l.text.c_str());
    printf("write ok %u fail %u\n", RtClientProbe::Statistics(client)[13], RtClientProbe::Statistics(client)[14]);
  }};
  Bytes p1;
  for (const Bytes& b : {Raw<double>(1.25), Raw<double>(-2.5), Padded("P1", 81), Raw<int32_t>(7)})
    p1.insert(p1.end(), b.begin(), b.end());
  EXPECT_TRUE(Reads(point, p1));
  Bytes f;
  for (const Bytes& b : {U32(3), U32(11), Padded("with note", 81), Raw<double>(9.5)}) f.insert(f.end(), b.begin(), b.end());
  EXPECT_TRUE(Reads(full, f));
  Bytes pt;
  for (const Bytes& b : {U32(2), U32(12), Bytes(81, 0), Raw<double>(0.5)}) pt.insert(pt.end(), b.begin(), b.end());
  EXPECT_TRUE(Reads(part, pt));
  EXPECT_TRUE(Reads(mode, Raw<int32_t>(2)));
  EXPECT_EQ(TypeDictionaryProbe::StructureCount(RtClientProbe::Dictionary(client)), 2u);
  EXPECT_EQ(TypeDictionaryProbe::EnumCount(RtClientProbe::Dictionary(client)), 1u);
  EXPECT_EQ(TypeDictionaryProbe::AliasCount(RtClientProbe::Dictionary(client)), 3u);  // two encodings, and the enumeration's own type

  Bytes p2;
  for (const Bytes& b : {Raw<double>(4.0), Raw<double>(8.0), Padded("P2", 81), Raw<int32_t>(-9)})
    p2.insert(p2.end(), b.begin(), b.end());
  SetOut(point, p2);
  SetOut(mode, Raw<int32_t>(1));
  parent->Output()[0] = 0x04;
  EXPECT_TRUE(Reads(point, p2));
  EXPECT_TRUE(Reads(mode, Raw<int32_t>(1)));
  // The shared server gets its original structure and enumeration back, for later tests. The
  // enable byte is still 0x04, so writing the outputs is enough.
  SetOut(point, p1);
  SetOut(mode, Raw<int32_t>(2));
  EXPECT_TRUE(Reads(point, p1));
  EXPECT_TRUE(Reads(mode, Raw<int32_t>(2)));
}

// Any OPC UA request through device messaging: a ReadRequest in, its ReadResponse
// body out; the statistics block and its reset.
TEST_P(RtClientServer, PassThroughAndStatisticsThroughDeviceMessaging) {
  CreateClient();
  Node("Scalar.Int32", 4);
  ASSERT_TRUE(Until([&] { return Operating(); }));
  // The helper's ASSERTs return only from the helper, so the test checks for a fatal failure
  // itself.
  PassThroughReadOfUInt32(77);
  if (HasFatalFailure()) return;
  const uint8_t* data = nullptr;

  // Statistics: read, then cleared by a write.
  taps.clear();
  // 84 bytes: an 8-byte header (a result word and a length word) followed by counter words, where
  // counter i is at data + 8 + 4·i.
  client->LnkReadInd(Source(), 78, OpcUaRtGroup::Statistics, 0, 84);
  ASSERT_TRUE(Until([&] { return !taps.empty(); }));
  data = taps[0].data() + kHopHeaderSize;
  ASSERT_EQ(HopGetU32(data), 0u);
  ASSERT_EQ(HopGetU32(data + 4), 84u);
  EXPECT_EQ(HopGetU32(data + 8 + 4 * OpcUaCnt::Connects), 1u);
  EXPECT_GE(HopGetU32(data + 8 + 4 * OpcUaCnt::ReadListOk), 1u);
  // An empty write to the pass-through group; the check right after it, with no cycle in between,
  // shows Connects already at zero.
  client->LnkWriteInd(Source(), 79, OpcUaRtGroup::PassThrough, 0, 0, nullptr);
  EXPECT_EQ(RtClientProbe::Statistics(client)[OpcUaCnt::Connects], 0u);
  // The namespace array, encoded.
  taps.clear();
  client->LnkReadInd(Source(), 80, OpcUaRtGroup::Namespaces, 0, 4096);
  ASSERT_TRUE(Until([&] { return !taps.empty(); }));
  data = taps[0].data() + kHopHeaderSize;
  ASSERT_EQ(HopGetU32(data), 0u);
  // The encoded namespace array begins at data + 8 with its element count.
  EXPECT_EQ(HopGetU32(data + 8), RtClientProbe::NamespaceCount(client));
}

// Under a device that writes array elements one by one (parameter 0x3130008), an
// array node writes each changed element through its index range.
TEST_P(RtClientServer, ArrayElementsAreWrittenOneByOne) {
  CreateClient({{0, OpcUaRtClientPid::WriteImmediately, {1}}});
  // The dimensions block is two words, 0 and 5.
  Bytes dims = U32(0);
  Put32(dims, 5);
  // Five Int32 elements: 20 bytes.
  const uint32_t a = Node("Array.Int32", 20, true, false, dims);
  auto values = [](std::initializer_list<int32_t> v) {
    Bytes b;
    for (int32_t x : v) {
      Bytes r = Raw(x);
      b.insert(b.end(), r.begin(), r.end());
    }
    return b;
  };
  ASSERT_TRUE(Until([&] { return Operating(); }));
  ASSERT_TRUE(Reads(a, values({10, -20, 30, -40, 50})));
  // The outputs are set to the values already on the server before the enable byte, so turning
  // outputs on changes nothing there.
  SetOut(a, values({10, -20, 30, -40, 50}));
  parent->Output()[0] = 0x04;
  // At least five writes must succeed before single elements change.
  ASSERT_TRUE(Until([&] { return RtClientProbe::Statistics(client)[OpcUaCnt::WriteListOk] >= 5; }));
  // Offset 8 is element 2 (30 → 99). After that, offset 16 is element 4, the last one.
  SetOut(a + 8, Raw<int32_t>(99));
  EXPECT_TRUE(Reads(a, values({10, -20, 99, -40, 50})));
  SetOut(a + 8, Raw<int32_t>(30));
  SetOut(a + 16, Raw<int32_t>(-7));
  EXPECT_TRUE(Reads(a, values({10, -20, 30, -40, -7})));
  // Every change is undone, so the shared server keeps the array the read-list test expects.
  SetOut(a + 16, Raw<int32_t>(50));
  EXPECT_TRUE(Reads(a, values({10, -20, 30, -40, 50})));
  EXPECT_EQ(RtClientProbe::Statistics(client)[OpcUaCnt::WriteListFailures], 0u);
}

// A device without nodes (a gateway for its programs) idles connected and still
// passes requests through.
TEST_P(RtClientServer, PassThroughWithoutNodes) {
  CreateClient();
  // With no nodes the client waits in Idle instead of Operating.
  ASSERT_TRUE(Until([&] { return RtClientProbe::CycleState(client) == OpcUaRtCycle::Idle; }))
      << RtClientProbe::CycleState(client);
  EXPECT_EQ(parent->Input()[0] & 1, 1);
  PassThroughReadOfUInt32(81);
  // The pass-through request leaves the cycle state unchanged.
  EXPECT_EQ(RtClientProbe::CycleState(client), OpcUaRtCycle::Idle);
}

TEST_P(RtClientServer, UserNameLogin) {
  struct Dump {
    std::function<void()> f;
    ~Dump() { f(); }
  } dump{[&] {
    if (!HasFailure()) return;
    for (const auto& e : rt->Server().LogEntries()) printf("LOG %s\n", e.text.c_str());
    auto* ses = static_cast<COpcUaRtSession*>(RtClientProbe::Session(client));
    printf("client %d session %d error 0x%08X connects %u\n", RtClientProbe::CycleState(client),
           ses->GetConnectionState(), RtSessionProbe::LastError(ses).Word(), RtClientProbe::Statistics(client)[1]);
    for (const auto& l : rt->Router().Logger().Lines()) printf("PLOG %s\n", l.text.c_str());
  }};
  // The user name and password are the test server's constants.
  CreateClient({{0, OpcUaRtClientPid::UserTokenType, U32(1)},
                {0, OpcUaRtClientPid::UserName, Text(dztest::UaTestServer::kUser)},
                {0, OpcUaRtClientPid::Password, Text(dztest::UaTestServer::kPassword)}});
  const uint32_t v = Node("Scalar.Int32", 4);
  ASSERT_TRUE(Until([&] { return Operating(); }));
  EXPECT_TRUE(Reads(v, Raw<int32_t>(-123456789)));
}

// The server goes away and comes back: the client resets, connects again, reads
// again, and holds no more memory than before.
TEST_P(RtClientServer, ReconnectsAfterServerRestartWithoutLeaking) {
  CreateClient();
  const uint32_t v = Node("Scalar.Int32", 4);
  const uint32_t c = Node("Dynamic.Counter", 4);
  ASSERT_TRUE(Until([&] { return Operating(); }));
  ASSERT_TRUE(Reads(v, Raw<int32_t>(-123456789)));
  // Fifty cycles let the steady buffers settle before the block count is taken.
  for (int i = 0; i < 50; ++i) Cycle();
  const int64_t level = MxOsControl::LiveBlocks();
  s_server->Kill();
  // Waits for bit 0 of the client's status byte to clear once the server is gone.
  ASSERT_TRUE(Until([&] { return (parent->Input()[0] & 1) == 0; }));
  // The old value is wiped, so the next Reads can only succeed through a fresh read after
  // reconnecting.
  std::memset(parent->Input() + v, 0, 4);
  // The same port keeps the client's endpoint URL valid.
  ASSERT_TRUE(s_server->Start(s_server->Port()));
  ASSERT_TRUE(Until([&] { return Operating(); }, 20000)) << "state " << RtClientProbe::CycleState(client);
  EXPECT_TRUE(Reads(v, Raw<int32_t>(-123456789)));
  EXPECT_EQ(parent->Input()[0] & 1, 1);
  EXPECT_GE(RtClientProbe::Statistics(client)[OpcUaCnt::Disconnects], 1u);
  uint32_t before = 0, after = 0;
  std::memcpy(&before, parent->Input() + c, 4);
  // A moving counter shows that read lists flow again after the reconnect.
  ASSERT_TRUE(Until([&] {
    std::memcpy(&after, parent->Input() + c, 4);
    return after != before;
  }));
  for (int i = 0; i < 50; ++i) Cycle();
  // After the restart the client must hold exactly as many blocks as it did before the server was
  // killed.
  EXPECT_EQ(MxOsControl::LiveBlocks(), level);
}

// Once operating, the answers of the steady paths (read lists, and the data changes
// and keep-alives of a subscription) are decoded without taking memory from the
// allocator: the session's answer takes turns between two blocks.
class SteadyAnswers : public RtClientServer {
 protected:
  // allowed: allocations tolerated after settling (a subscription's answers differ
  // in size, so its two blocks may grow once more).
  void ExpectNoMemoryTaken(bool subscription, uint64_t allowed) {
    // A read interval of 0 follows the default of 50 in the parameter list.
    std::vector<mxrt::ParamSpec> extra = {{0, OpcUaRtClientPid::ReadInterval, U32(0)}};
    if (subscription) {
      Bytes mode = {2};
      // The same Mode shape as in the subscription test, with 50 as the first word.
      for (uint32_t v : {50u, 30u, 5u}) Put32(mode, v);
      mode.insert(mode.end(), {0, 0, 1, 0});
      extra.push_back({0, OpcUaRtClientPid::Mode, mode});
    }
    CreateClient(extra);
    const uint32_t text = Node("Scalar.String", 81);
    const uint32_t array = Node("Array.Double", 24);
    const uint32_t counter = Node("Dynamic.Counter", 4);
    ASSERT_TRUE(Until([&] { return Operating(); })) << "state " << RtClientProbe::CycleState(client);
    ASSERT_TRUE(Reads(text, Padded("Hello Morlane", 81)));
    const auto answers = [&] { return RtClientProbe::Statistics(client)[OpcUaCnt::ReadListOk]; };
    const auto changes = [&] {
      uint32_t v = 0;
      std::memcpy(&v, parent->Input() + counter, 4);
      return v;
    };
    // Settled: the blocks have the size of the answers.
    const uint32_t settledAnswers = answers() + (subscription ? 0 : 20), settledChanges = changes() + 2;
    ASSERT_TRUE(Until([&] { return answers() >= settledAnswers && changes() >= settledChanges; }));
    const uint64_t before = MxOsControl::AllocationCount();
    // The measurement covers 200 more read-list answers, or with a subscription 10 more counter
    // changes.
    const uint32_t from = answers() + (subscription ? 0 : 200), changedFrom = changes() + 10;
    ASSERT_TRUE(Until([&] { return answers() >= from && changes() >= changedFrom; }, 30000));
    EXPECT_LE(MxOsControl::AllocationCount() - before, allowed);
    // The first Double of Array.Double shows that arrays were still decoded during the
    // measurement.
    EXPECT_EQ(In(array, 8), Raw<double>(1.5));
  }
};

// Read lists must take no allocations at all.
TEST_P(SteadyAnswers, ReadListsTakeNoMemory) { ExpectNoMemoryTaken(false, 0); }
TEST_P(SteadyAnswers, SubscriptionAnswersTakeNoMemory) { ExpectNoMemoryTaken(true, 2); }

// A derived fixture forms its own suite, so it is instantiated separately with the same two
// servers. The lambda turns each parameter into a readable test name.
INSTANTIATE_TEST_SUITE_P(Servers, SteadyAnswers, ::testing::Values(ServerKind::NodeOpcua, ServerKind::Open62541),
                         [](const ::testing::TestParamInfo<ServerKind>& info) {
                           return info.param == ServerKind::NodeOpcua ? "NodeOpcua" : "Open62541";
                         });

INSTANTIATE_TEST_SUITE_P(Servers, RtClientServer, ::testing::Values(ServerKind::NodeOpcua, ServerKind::Open62541),
                         [](const ::testing::TestParamInfo<ServerKind>& info) {
                           return info.param == ServerKind::NodeOpcua ? "NodeOpcua" : "Open62541";
                         });

}  // namespace
}  // namespace rtserver
