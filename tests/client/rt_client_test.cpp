// The own client device cycle by cycle against a scripted session: parameters, the
// object states, the connection, read lists, writes, method calls and the faults of
// the write path, the connected flag and the waiting states.
#include "os/mx_os_control.h"
#include "tests/client/rt_client_fixture.h"
#include "rt_client_probe.h"
#include "tests/support/client_item_probe.h"
#include "tests/support/variant_builders.h"

namespace rttest {
namespace {

constexpr uint32_t kBadNotWritable = 0x803B0000u;

TEST_F(RtClientTest, ParametersHaveTheirSizesAndDefaults) {
  ASSERT_EQ(Create(Params(), kMxStatePreop), MX_OK);
  struct Case {
    uint32_t id;
    uint32_t size;
    uint32_t defaultValue;
  } cases[] = {
      {OpcUaRtClientPid::ReadInterval, 4, 1000},   {OpcUaRtClientPid::WriteInterval, 4, 1000},
      {OpcUaRtClientPid::NodesPerList, 4, 100},    {OpcUaRtClientPid::SecurityMode, 4, 1},
      {OpcUaRtClientPid::SecurityPolicy, 4, 1},    {OpcUaRtClientPid::SessionTimeout, 4, 30000},
      {OpcUaRtClientPid::ConnectRetry, 4, 5000},   {OpcUaRtClientPid::Reserved12, 2, 80},
      {OpcUaRtClientPid::Reserved13, 2, 256},      {OpcUaRtClientPid::ServiceTimeout, 4, 10000},
      {OpcUaRtClientPid::UserTokenType, 4, 0},     {OpcUaRtClientPid::DevicePort, 2, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    uint32_t value = 0, length = 4;
    void* p = &value;
    ASSERT_EQ(obj->GetObjPara(c.id, &length, &p, 0), MX_OK);
    EXPECT_EQ(length, c.size);
    EXPECT_EQ(value, c.defaultValue);
    uint32_t wrong = 0;
    EXPECT_EQ(obj->SetObjPara(c.id, c.size + 1, &wrong, 0).Word(), 0x98110705u);
    uint32_t small = 0, one = 1;
    void* q = &small;
    EXPECT_EQ(obj->GetObjPara(c.id, &one, &q, 0).Word(), 0x98110705u);
    EXPECT_EQ(one, c.size);
  }
  // Unknown ids; bit 15 makes a set succeed quietly. Texts are set only.
  uint32_t v = 0, length = 4;
  void* p = &v;
  EXPECT_EQ(obj->SetObjPara(0x3130099, 4, &v, 0).Word(), 0x98110703u);
  EXPECT_EQ(obj->SetObjPara(0x3138099, 4, &v, 0), MX_S_NOTHING_DONE);
  EXPECT_EQ(obj->GetObjPara(OpcUaRtClientPid::Password, &length, &p, 0).Word(), 0x98110703u);
  // The endpoint URL is kept with its terminator.
  void* url = nullptr;
  length = 0;
  ASSERT_EQ(obj->GetObjPara(OpcUaRtClientPid::EndpointUrl, &length, &url, 0), MX_OK);
  EXPECT_EQ(length, std::strlen(kUrl) + 1);
  EXPECT_STREQ(static_cast<const char*>(url), kUrl);
  // The namespace table is checked entry by entry.
  Bytes table = Cat({U32(2), U32(3), Text("abc"), U32(5), Text("de")});
  EXPECT_EQ((obj->SetObjPara(OpcUaRtClientPid::NamespaceTable, uint32_t(table.size()),
                                                  table.data(), 0)).Word(),
            0x98110705u);
  table = Cat({U32(2), U32(3), Text("abc"), U32(2), Text("de")});
  EXPECT_EQ(obj->SetObjPara(OpcUaRtClientPid::NamespaceTable, uint32_t(table.size()), table.data(), 0), MX_OK);
  // The mode: at least its word. In mode 2, bytes 1 to 16 are the subscription settings,
  // taken from a block of 17 bytes or more (what follows them is not read); a shorter
  // block in mode 2 keeps the settings there were, and says so in one line when it holds
  // part of them.
  auto modeNow = [&] {
    uint8_t kept[32] = {};
    void* k = kept;
    uint32_t n = sizeof kept;
    EXPECT_EQ(obj->GetObjPara(OpcUaRtClientPid::Mode, &n, &k, 0), MX_OK);
    return Bytes(kept, kept + n);
  };
  const Bytes mode = Cat({{2}, U32(250), U32(30), U32(5), {0, 0, 1, 0}});
  ASSERT_EQ(obj->SetObjPara(OpcUaRtClientPid::Mode, uint32_t(mode.size()), mode.data(), 0), MX_OK);
  EXPECT_EQ(obj->SetObjPara(OpcUaRtClientPid::Mode, 3, mode.data(), 0).Word(), 0x98110705u);
  for (uint32_t n : {4u, 5u, 16u}) {
    Bytes shorter = mode;
    shorter.resize(n);
    EXPECT_EQ(obj->SetObjPara(OpcUaRtClientPid::Mode, n, shorter.data(), 0), MX_OK) << n;
    EXPECT_EQ(modeNow(), mode) << n;
    size_t said = 0;
    for (const auto& e : rt->Server().LogEntries())
      said += e.text.find("Subscription settings not taken ('RtClient' OID 0x03130400): mode 2 with " +
                          std::to_string(n) + " bytes, the settings are bytes 1 to 16 (LEN = 17 or more); kept: "
                          "250 ms, lifetime 30, keep-alive 5") != std::string::npos;
    EXPECT_EQ(said, n == 4 ? 0u : 1u) << n;
  }
  for (uint32_t n : {18u, 64u}) {
    Bytes longer = Cat({{2}, U32(100 + n), U32(40), U32(4), {1, 2, 1, 0}});
    const Bytes taken = longer;
    longer.resize(n, 0x77);
    EXPECT_EQ(obj->SetObjPara(OpcUaRtClientPid::Mode, n, longer.data(), 0), MX_OK) << n;
    EXPECT_EQ(modeNow(), taken) << n;
  }
  EXPECT_EQ(obj->SetObjPara(OpcUaRtClientPid::Mode, 4, U32(0).data(), 0), MX_OK);
  EXPECT_EQ(modeNow(), U32(0));
}

TEST_F(RtClientTest, StatesCreateInitializeAndReleaseTheSession) {
  ASSERT_EQ(Create(Params({{0, OpcUaRtClientPid::DevicePort, {0x34, 0x12}}})), MX_OK);
  EXPECT_EQ(session.name, "OpcUa Rt Client Session");
  EXPECT_EQ(session.parentId, kClientId);
  EXPECT_EQ(session.initializes, 1);
  EXPECT_EQ(session.callback, static_cast<IOpcUaRtSessionCallback*>(client));
  EXPECT_EQ(session.states.back(), kMxStateOp);
  EXPECT_EQ(parent->BoxCount(), 1u);
  ASSERT_EQ(obj->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0), MX_OK);
  EXPECT_EQ(session.disconnects, 1);
  EXPECT_EQ(parent->BoxCount(), 0u);
  EXPECT_EQ(session.states.back(), kMxStateSafeop);
  ASSERT_EQ(obj->SetObjState(kMxStateInit, &rt->Server(), nullptr, 0), MX_OK);
  EXPECT_EQ(session.states.back(), kMxStateInit);
  EXPECT_EQ(session.refs, 1u);
}

// Without a parent there is no image and no task to run in: entering OP is refused
// with a line that says what the client needs, as the client device says it.
TEST_F(RtClientTest, WithoutAParentEnteringOpIsRefusedWithALineSayingWhatItNeeds) {
  EXPECT_EQ(Create(Params(), kMxStateOp, 0).Word(), 0x98110712u);
  std::vector<std::string> lines;
  for (const auto& e : rt->Server().LogEntries())
    if (e.text.find("not started") != std::string::npos) lines.push_back(e.text);
  EXPECT_EQ(lines, std::vector<std::string>{"'RtClient' (0x03130400) not started: its parent 0x00000000 does not exist; "
                                            "it needs an I/O device of the runtime (0x9811070C (not found))"});
  EXPECT_EQ(session.states.back(), kMxStateSafeop);
}

TEST_F(RtClientTest, ConnectsReadsNamespacesAndPollsReadLists) {
  ASSERT_EQ(Create(Params({{0, OpcUaRtClientPid::NodesPerList, U32(2)}})), MX_OK);
  Node(0x3130501, "A", 11, 16, 4);
  Node(0x3130502, "B", 12, 20, 4, {{0, 0x3130005, {1}}, {0, 0x3000029, RuntimeContext(20, 16, 20, 8)}});
  Node(0x3130503, "C", 13, 40, 8);
  Cycle(3);
  EXPECT_EQ(session.connects, 1);
  EXPECT_EQ(session.url, kUrl);
  EXPECT_EQ(RtClientProbe::CycleState(client), OpcUaRtCycle::Connect);
  EXPECT_EQ(Status() & 1, 0);
  Operate({6, 6, 11});
  EXPECT_EQ(Status() & 1, 1);
  EXPECT_EQ(RtClientProbe::NamespaceCount(client), 2u);
  // Namespace read, then the DataType of every list node.
  ASSERT_GE(session.reads.size(), 2u);
  EXPECT_EQ(session.reads[0].handle, 0xA000u);
  EXPECT_EQ(session.reads[0].ids[0].first.Numeric(), 2255u);
  EXPECT_EQ(session.reads[1].handle, 0xA002u);
  EXPECT_EQ(session.reads[1].ids.size(), 3u);
  EXPECT_EQ(session.reads[1].ids[0].second, 14u);
  ASSERT_NE(RtClientProbe::NodeDataType(client, 2), nullptr);
  EXPECT_EQ(RtClientProbe::NodeDataType(client, 2)->Numeric(), 11u);

  // Two lists of at most two nodes; the list of B asks for server time stamps.
  Cycle();
  EXPECT_EQ(RtClientProbe::ReadListCount(client), 2u);
  ASSERT_EQ(session.reads.size(), 4u);
  EXPECT_EQ(session.reads[2].handle, 0x1000u);
  EXPECT_EQ(session.reads[3].handle, 0x1001u);
  EXPECT_EQ(RtClientProbe::Outstanding(client), 2u);
  size_t listOfB = session.reads[2].ids.size() == 2 ? 2 : 3;
  EXPECT_EQ(session.reads[listOfB].timestamps, 1);
  std::vector<Bytes> values;
  for (const auto& id : session.reads[2].ids) {
    uint32_t n = id.first.Numeric();
    values.push_back(n == 13 ? DataValue(Cat({{11}, {0, 0, 0, 0, 0, 0, 0xf0, 0x3f}})) : DataValue(Int32Variant(int32_t(n * 100)), 0, 777));
  }
  AnswerRead(0x1000, values);
  values.clear();
  for (const auto& id : session.reads[3].ids) {
    uint32_t n = id.first.Numeric();
    values.push_back(n == 13 ? DataValue(Cat({{11}, {0, 0, 0, 0, 0, 0, 0xf0, 0x3f}})) : DataValue(Int32Variant(int32_t(n * 100)), 0, 777));
  }
  AnswerRead(0x1001, values);
  EXPECT_EQ(RtClientProbe::Outstanding(client), 0u);
  EXPECT_EQ(Get32(parent->Input() + 16), 1100u);
  // B has the status flag: time stamp, status, value.
  EXPECT_EQ(Get32(parent->Input() + 20), 777u);
  EXPECT_EQ(Get32(parent->Input() + 28), 0u);
  EXPECT_EQ(Get32(parent->Input() + 32), 1200u);
  EXPECT_EQ(parent->Input()[47], 0x3f);
  EXPECT_EQ(RtClientProbe::Statistics(client)[OpcUaCnt::ReadListOk], 3u);
  // The next reads wait for the read interval.
  Cycle();
  EXPECT_EQ(session.reads.size(), 4u);
  Advance(1001);
  Cycle();
  EXPECT_EQ(session.reads.size(), 6u);
}

// A list whose answer is too large is read again at once in two halves, until the node
// that does not fit is read alone: the others get their values, that node alone its
// status and one line; the line comes again, with the count of its repeats, only after
// a minute, and a node that fits again is read without a line.
TEST_F(RtClientTest, AListWhoseAnswerIsTooLargeIsHalvedUntilTheNodeThatDoesNotFitIsReadAlone) {
  ASSERT_EQ(Create(Params({{0, OpcUaRtClientPid::NodesPerList, U32(4)}})), MX_OK);
  const char* names[] = {"A", "Big", "C", "D"};
  for (uint32_t i = 0; i < 4; ++i)
    Node(0x3130501 + i, names[i], 11 + i, 16 + 16 * i, 12, {{0, 0x3130005, {1}},
                                                             {0, 0x3000029, RuntimeContext(16 + 16 * i, 16, 0, 0)}});
  Operate({6, 6, 6, 6});
  // Answers every read list: too large while Big is in it, else a value per node.
  auto answer = [&](size_t from) {
    const size_t to = session.reads.size();
    for (size_t r = from; r < to; ++r) {
      std::vector<Bytes> values;
      bool big = false;
      for (const auto& id : session.reads[r].ids) {
        big = big || id.first.Numeric() == 12;
        values.push_back(DataValue(Int32Variant(int32_t(id.first.Numeric() * 10))));
      }
      AnswerRead(session.reads[r].handle, big ? std::vector<Bytes>{} : values, big ? 0x80B90000u : 0);
    }
    return to;
  };
  Cycle();
  size_t seen = session.reads.size() - 1;
  ASSERT_EQ(session.reads[seen].handle, 0x1000u);
  ASSERT_EQ(session.reads[seen].ids.size(), 4u);  // one list of four
  for (int pass = 0; pass < 2; ++pass) {
    seen = answer(seen);
    Cycle();  // the halves go out at once
  }
  seen = answer(seen);
  ASSERT_EQ(RtClientProbe::ReadListCount(client), 3u);  // {A}, {Big}, {C, D}
  for (uint32_t i : {0u, 2u, 3u}) EXPECT_EQ(Get32(parent->Input() + 16 + 16 * i + 12), (11 + i) * 10) << names[i];
  EXPECT_EQ(Get32(parent->Input() + 16 + 16 + 8), 0x80B90000u);
  const std::string line =
      "ReadList failed on Node: \"Big\": 0x80B90000 - The response message size exceeds limits set by the client. "
      "(errCode 0x80B90000) ! (its value alone is larger than an answer of 65536 bytes may be)";
  EXPECT_TRUE(Logged(line));
  for (int pass = 0; pass < 5; ++pass) {
    Advance(1001);
    Cycle();
    seen = answer(seen);
  }
  Advance(60000);
  Cycle();
  seen = answer(seen);
  EXPECT_TRUE(Logged(line + " (6 times since the last report)"));
  size_t lines = 0;
  for (const auto& l : Log()) lines += l.find("ReadList failed") != std::string::npos ? 1 : 0;
  EXPECT_EQ(lines, 2u);
}

// What was learned of a node too large for an answer outlasts the connection: after
// a reconnection it is read alone from the first pass on (the others of its list
// keep being read), and it is named once whatever connections come and however its
// value swings across the limit; its repeats are counted into a line at most once a
// minute.
TEST_F(RtClientTest, ANodeTooLargeIsNamedOnceAndReadAloneAfterAReconnection) {
  ASSERT_EQ(Create(Params({{0, OpcUaRtClientPid::NodesPerList, U32(4)}, {0, OpcUaRtClientPid::ConnectRetry,
                                                                          U32(100)}})), MX_OK);
  const char* names[] = {"A", "Big", "C", "D"};
  for (uint32_t i = 0; i < 4; ++i)
    Node(0x3130501 + i, names[i], 11 + i, 16 + 16 * i, 12, {{0, 0x3130005, {1}},
                                                             {0, 0x3000029, RuntimeContext(16 + 16 * i, 16, 0, 0)}});
  bool bigFits = false;
  size_t answered = 0;
  // Answers the lists sent since the last call: too large while Big is in one, unless
  // it fits; returns how many lists it answered.
  auto answerLists = [&] {
    size_t lists = 0;
    for (; answered < session.reads.size(); ++answered) {
      const ReadCall& read = session.reads[answered];
      if (read.handle < OpcUaRtReq::ReadListFirst || read.handle > OpcUaRtReq::ReadListLast) continue;
      ++lists;
      std::vector<Bytes> values;
      bool big = false;
      for (const auto& id : read.ids) {
        big = big || id.first.Numeric() == 12;
        values.push_back(DataValue(Int32Variant(int32_t(id.first.Numeric() * 10))));
      }
      const bool tooLarge = big && !bigFits;
      AnswerRead(read.handle, tooLarge ? std::vector<Bytes>{} : values, tooLarge ? 0x80B90000u : 0);
    }
    return lists;
  };
  auto named = [&] {
    size_t n = 0;
    for (const auto& l : Log()) n += l.find("ReadList failed on Node: \"Big\"") != std::string::npos;
    return n;
  };
  Operate({6, 6, 6, 6});
  for (int pass = 0; pass < 3; ++pass) {
    Cycle();
    answerLists();
  }
  ASSERT_EQ(RtClientProbe::ReadListCount(client), 3u);  // {A}, {Big}, {C, D}
  EXPECT_EQ(named(), 1u);
  for (int connection = 0; connection < 3; ++connection) {
    session.connected = false;
    Cycle(3);
    Advance(101);
    answered = session.reads.size();
    Operate({6, 6, 6, 6});
    // The first pass reads Big alone already.
    Cycle();
    const size_t first = answered;
    bigFits = connection == 1;  // its value swings below the limit and back
    ASSERT_EQ(answerLists(), 3u);
    size_t alone = 0;
    for (size_t r = first; r < session.reads.size(); ++r)
      alone += session.reads[r].ids.size() == 1 && session.reads[r].ids[0].first.Numeric() == 12;
    EXPECT_EQ(alone, 1u);
    for (uint32_t i : {0u, 2u, 3u}) EXPECT_EQ(Get32(parent->Input() + 16 + 16 * i + 12), (11 + i) * 10) << names[i];
    Advance(1001);
  }
  EXPECT_EQ(named(), 1u);
  Advance(60000);
  Cycle();
  answerLists();
  EXPECT_EQ(named(), 2u);
  EXPECT_TRUE(Logged("ReadList failed on Node: \"Big\": 0x80B90000 - The response message size exceeds limits set by "
                     "the client. (errCode 0x80B90000) ! (its value alone is larger than an answer of 65536 bytes may "
                     "be) (3 times since the last report)"));
}

// Faults of the write path: the value goes out in the node's own DataType, a size
// that does not match it is refused and counted, the result reaches the node that
// was written, and a write without answer frees its slot and its node.
TEST_F(RtClientTest, WritesUseTheNodesDataTypeAndReachTheWrittenNode) {
  ASSERT_EQ(Create(Params()), MX_OK);
  IMxObject* a = Node(0x3130601, "A", 21, 16, 8, {{0, 0x3130005, {1}}, {0, 0x3000029, RuntimeContext(16, 16, 16, 8)}});
  IMxObject* b = Node(0x3130602, "B", 22, 40, 8, {{0, 0x3130005, {1}}, {0, 0x3000029, RuntimeContext(40, 16, 40, 8)}});
  Node(0x3130603, "Wide", 23, 64, 4);
  (void)a;
  (void)b;
  Operate({10, 6, 11});  // A Float, B Int32, Wide Double on a 4-byte value
  // Only B's output changes from what A last wrote.
  SetWriteEnable(true);
  uint8_t* out = parent->Output();
  out[44] = 7;   // B's value after its status word
  out[20] = 0;   // A's value: 0.0f
  out[64] = 1;   // Wide
  Cycle();
  ASSERT_EQ(session.writes.size(), 1u);
  const WriteCall& w = session.writes[0];
  ASSERT_EQ(w.values.size(), 2u);  // Wide is refused before sending
  std::vector<uint32_t> written;
  for (const auto& v : w.values) {
    written.push_back(v.first.Numeric());
    if (v.first.Numeric() == 21) {
      EXPECT_EQ(v.second, (Bytes{10, 0, 0, 0, 0}));  // Float, not Int32
    }
    if (v.first.Numeric() == 22) {
      EXPECT_EQ(v.second, (Bytes{6, 7, 0, 0, 0}));
    }
  }
  EXPECT_EQ(RtClientProbe::Statistics(client)[OpcUaCnt::WriteListFailures], 1u);
  EXPECT_TRUE(Logged("WriteList failed on Node: \"Wide\": 0x80740000 - The value supplied for the attribute is not "
                     "of the same type as the attribute's value. (errCode 0x80740000) !"));
  EXPECT_EQ(RtClientProbe::FreeWriteSlots(client), 19u);

  // The result of each entry goes to the node that was written.
  std::vector<uint32_t> statuses;
  for (uint32_t n : written) statuses.push_back(n == 22 ? kBadNotWritable : 0);
  AnswerWrite(w.handle, statuses);
  EXPECT_EQ(Get32(parent->Output() + 40), kBadNotWritable);  // B's write status
  EXPECT_EQ(Get32(parent->Output() + 16), 0u);               // A's stays good
  EXPECT_EQ(RtClientProbe::FreeWriteSlots(client), 20u);
  EXPECT_EQ(RtClientProbe::Statistics(client)[OpcUaCnt::WriteListOk], 1u);
  EXPECT_EQ(RtClientProbe::Statistics(client)[OpcUaCnt::WriteListFailures], 2u);

  // A write that is never answered: the session ends every request it sent, by its
  // service time-out at the latest; the client's own supervision only frees a slot
  // the session would never end, after the service time-out and twice its margin.
  out[44] = 8;
  Advance(1001);
  Cycle();
  ASSERT_EQ(session.writes.size(), 2u);
  AnswerRead(0x1000, {}, 0x800A0000u);  // the read list sent with it ends: only the write waits
  EXPECT_EQ(RtClientProbe::FreeWriteSlots(client), 19u);
  Advance(11000);
  Cycle();
  EXPECT_EQ(RtClientProbe::FreeWriteSlots(client), 19u);
  Advance(1100);
  Cycle();
  EXPECT_EQ(RtClientProbe::FreeWriteSlots(client), 20u);
  EXPECT_EQ(Get32(parent->Output() + 40), 0x800A0000u);  // BadTimeout
  // A late answer to the given-up write changes nothing.
  AnswerWrite(session.writes[1].handle, {0});
  EXPECT_EQ(Get32(parent->Output() + 40), 0x800A0000u);
  // Not confirmed: the node's newest value goes out again, though it did not change.
  Cycle();
  ASSERT_EQ(session.writes.size(), 3u);
  ASSERT_EQ(session.writes[2].values.size(), 1u);
  EXPECT_EQ(session.writes[2].values[0].second, (Bytes{6, 8, 0, 0, 0}));
  AnswerWrite(session.writes[2].handle, {0});
  EXPECT_EQ(Get32(parent->Output() + 40), 0u);
  // The node writes again when its value changes.
  out[44] = 9;
  Advance(1001);
  Cycle();
  EXPECT_EQ(session.writes.size(), 4u);
}

// Answers whose request tables are gone (the DataType read's node table, the write
// side's read lists) are refused.
TEST_F(RtClientTest, AnswersWithoutTheirTablesAreRefused) {
  ASSERT_EQ(Create(Params()), MX_OK);
  OpcUaArray<OpcUaDiagnosticInfo> none;
  OpcUaArray<OpcUaStatusCode> results;
  EXPECT_EQ(client->OnReadResponse(0, OpcUaRtReq::DataTypes, DataValues({DataValue(NodeIdVariant(0, 6))}), none),
            MX_E_NOT_READY);
  EXPECT_EQ(client->OnWriteResponse(0, OpcUaRtReq::WriteSlotFirst, results, none), MX_E_NOT_READY);
  Node(0x3130901, "A", 41, 16, 4);
  Operate({6});
  EXPECT_EQ(client->OnReadResponse(0, OpcUaRtReq::DataTypes, DataValues({DataValue(NodeIdVariant(0, 6))}), none),
            MX_OK);
  EXPECT_EQ(client->OnWriteResponse(0, OpcUaRtReq::WriteSlotFirst, results, none), MX_OK);
}

// Writes still queued when the connection resets (every slot taken) are kept: after
// the reconnect they go out, and their node writes again afterwards.
TEST_F(RtClientTest, WritesQueuedAtAResetAreSentAfterTheReconnect) {
  ASSERT_EQ(Create(Params({{0, OpcUaRtClientPid::ConnectRetry, U32(100)}})), MX_OK);
  constexpr uint32_t kNodes = 21;
  std::vector<uint32_t> types;
  for (uint32_t i = 0; i < kNodes; ++i) {
    const std::string name = "N" + std::to_string(i);
    Node(0x3130800 + i, name.c_str(), 100 + i, 16 + 4 * i, 4);
    types.push_back(6);
  }
  Operate(types);
  SetWriteEnable(true);
  Cycle();  // the first write of every node, in one request
  ASSERT_EQ(session.writes.size(), 1u);
  AnswerWrite(session.writes[0].handle, std::vector<uint32_t>(kNodes, 0));
  Advance(1001);
  // One node changes per cycle: twenty writes take the slots, the last one waits.
  for (uint32_t i = 0; i < kNodes; ++i) {
    parent->Output()[16 + 4 * i] = uint8_t(i + 1);
    Cycle();
  }
  ASSERT_EQ(session.writes.size(), 21u);
  EXPECT_EQ(RtClientProbe::FreeWriteSlots(client), 0u);
  session.connected = false;
  Cycle(3);
  Advance(101);  // the retry interval, well within the nodes' write interval
  Operate(types);
  Cycle();
  ASSERT_EQ(session.writes.size(), 22u);
  ASSERT_EQ(session.writes.back().values.size(), 1u);
  EXPECT_EQ(session.writes.back().values[0].first.Numeric(), 100 + kNodes - 1);
  EXPECT_EQ(session.writes.back().values[0].second, (Bytes{6, kNodes, 0, 0, 0}));
  AnswerWrite(session.writes.back().handle, {0});
  // Every node writes again, the one that was queued among them.
  Advance(1001);
  for (uint32_t i = 0; i < kNodes; ++i) parent->Output()[16 + 4 * i] = uint8_t(50 + i);
  Cycle();
  ASSERT_EQ(session.writes.size(), 23u);
  EXPECT_EQ(session.writes.back().values.size(), size_t(kNodes));
}

// The connected flag follows the session; a channel gone without a report resets
// the client, which connects again.
TEST_F(RtClientTest, ConnectedFlagFollowsTheSession) {
  ASSERT_EQ(Create(Params()), MX_OK);
  Node(0x3130701, "A", 31, 16, 4);
  Operate({6});
  EXPECT_EQ(Status() & 1, 1);
  EXPECT_EQ(Status() >> 8, uint32_t(OpcUaRtCycle::Operating));
  session.connected = false;
  Cycle();
  EXPECT_EQ(Status() & 1, 0);
  // The next connect waits for the retry interval (5 s by default), not a cycle.
  Cycle(3);
  EXPECT_EQ(session.connects, 1);
  EXPECT_EQ(RtClientProbe::Statistics(client)[OpcUaCnt::Disconnects], 1u);
  Advance(4990);
  Cycle(3);
  EXPECT_EQ(session.connects, 1);
  Advance(11);
  Cycle();
  EXPECT_EQ(session.connects, 2);
  Operate({6});
  EXPECT_EQ(Status() & 1, 1);
}

// Every waiting state has an exit: an unanswered namespace read ends in a reset.
TEST_F(RtClientTest, UnansweredNamespaceReadEndsInAReset) {
  ASSERT_EQ(Create(Params({{0, OpcUaRtClientPid::SessionTimeout, U32(2000)}})), MX_OK);
  session.connected = true;
  ASSERT_TRUE(RunTo(OpcUaRtCycle::AwaitNamespaces));
  Cycle(5);
  EXPECT_EQ(RtClientProbe::CycleState(client), OpcUaRtCycle::AwaitNamespaces);
  Advance(2001);
  Cycle(5);
  EXPECT_TRUE(
      Logged("OPCUA: Error occured, reset Connection! (Read of the NamespaceArray not answered: " + TimedOut() + ")"));
  Advance(5001);  // the retry interval
  Cycle();
  EXPECT_EQ(session.connects, 2);
}

// Without nodes the client idles; nodes that come later are taken up.
TEST_F(RtClientTest, IdleClientTakesUpLaterNodes) {
  ASSERT_EQ(Create(Params()), MX_OK);
  session.connected = true;
  ASSERT_TRUE(RunTo(OpcUaRtCycle::AwaitNamespaces));
  AnswerRead(OpcUaRtReq::NamespaceArray, {DataValue(StringArrayVariant({"http://opcfoundation.org/UA/"}))});
  ASSERT_TRUE(RunTo(OpcUaRtCycle::Idle));
  Node(0x3130801, "Late", 41, 16, 4);
  ASSERT_TRUE(RunTo(OpcUaRtCycle::AwaitDataTypes));
}

// A method called with inputs gets its outputs; a second call while the first waits
// is refused; a bad call status reports 0x740.
TEST_F(RtClientTest, MethodCallsThroughTheSession) {
  ASSERT_EQ(Create(Params()), MX_OK);
  Bytes in = Cat({U32(1), {6, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}, Bytes(12, 0), U32(4)});
  Bytes outDesc = Cat({U32(1), {6, 0, 0, 0, 0xff, 0xff, 0xff, 0xff}, Bytes(12, 0), U32(4)});
  IMxObject* m = CreateChild(CreateOpcUaMethod, 0x3130901, "Double",
                             {{0, 0x3130000, NumericBlock(2, 500)},
                              {0, 0x3130006, NumericBlock(2, 400)},
                              {0, 0x3130001, U32(4)},
                              {0, 0x3130008, in},
                              {0, 0x3130009, outDesc},
                              {0, 0x3000029, RuntimeContext(32, 11, 32, 5)}});
  ASSERT_NE(m, nullptr);
  auto* method = static_cast<COpcUaMethod*>(m);
  Operate({});
  SetWriteEnable(true);
  for (int i = 0; i < 5 && ClientItemProbe::CallStep(method) != OpcUaCallStep::Ready; ++i) Cycle();
  ASSERT_EQ(ClientItemProbe::CallStep(method), OpcUaCallStep::Ready);
  EXPECT_EQ(method->GetHandle(), 1u);
  uint8_t* out = parent->Output() + 32;
  out[1] = 21;
  out[0] = 1;
  Cycle();
  ASSERT_EQ(session.calls.size(), 1u);
  // One CallMethodRequest: ObjectId ns=2;i=400, MethodId ns=2;i=500, one Int32 21.
  EXPECT_EQ(session.calls[0].second,
            (Bytes{1, 0, 0, 0, 1, 2, 0x90, 1, 1, 2, 0xf4, 1, 1, 0, 0, 0, 6, 21, 0, 0, 0}));
  EXPECT_EQ(RtClientProbe::PendingCalls(client), 1u);
  // The answer: one output Int32 42.
  OpcUaArray<CallMethodResult> results;
  EXPECT_EQ(results.Resize(1), MX_OK);
  EXPECT_EQ(results[0].OutputArguments.Resize(1), MX_OK);
  dztest::SetInt32(results[0].OutputArguments[0], 42);
  OpcUaArray<OpcUaDiagnosticInfo> none;
  EXPECT_EQ(client->OnCallResponse(0, session.calls[0].first, results, none), MX_OK);
  Cycle();
  const uint8_t* result = parent->Input() + 32;
  EXPECT_EQ(Get32(result), 0u);
  EXPECT_EQ(result[4], 1);  // done
  EXPECT_EQ(result[6], 0);  // no error
  EXPECT_EQ(Get32(result + 7), 42u);
  EXPECT_EQ(RtClientProbe::PendingCalls(client), 0u);
  // Again, answered with a bad status of the method.
  out[0] = 0;
  Cycle();
  out[0] = 1;
  Cycle();
  ASSERT_EQ(session.calls.size(), 2u);
  results[0].StatusCode.value = 0x80750000u;
  EXPECT_EQ(client->OnCallResponse(0, session.calls[1].first, results, none), MX_OK);
  Cycle();
  EXPECT_EQ(result[6], 1);
  EXPECT_EQ(Get32(result), 0x740u);
  EXPECT_EQ(RtClientProbe::Statistics(client)[OpcUaCnt::MethodCallsOk], 1u);
  EXPECT_EQ(RtClientProbe::Statistics(client)[OpcUaCnt::MethodCallFailures], 1u);
}

}  // namespace
}  // namespace rttest

namespace rttest {
namespace {

// Subscription answers: every answer frees its request, also CreateSubscription and a
// PublishResponse with more notifications to come, so that the next Publish goes out.
TEST_F(RtClientTest, EverySubscriptionAnswerFreesItsRequest) {
  Bytes mode = {2};
  for (uint32_t v : {100u, 10u, 3u}) Put32(mode, v);
  mode.insert(mode.end(), {0, 0, 0, 0});
  ASSERT_EQ(Create(Params({{0, OpcUaRtClientPid::Mode, mode}})), MX_OK);
  Node(0x3130a01, "A", 51, 16, 4);
  session.connected = true;
  ASSERT_TRUE(RunTo(OpcUaRtCycle::AwaitNamespaces));
  AnswerRead(OpcUaRtReq::NamespaceArray, {DataValue(StringArrayVariant({"http://opcfoundation.org/UA/"}))});
  ASSERT_TRUE(RunTo(OpcUaRtCycle::AwaitDataTypes));
  AnswerRead(OpcUaRtReq::DataTypes, {DataValue(NodeIdVariant(0, 6))});
  ASSERT_TRUE(RunTo(OpcUaRtCycle::CreateSubscription));
  Cycle();
  ASSERT_EQ(session.requests.size(), 1u);
  EXPECT_EQ(session.requests[0].first, 0xB000u);
  EXPECT_EQ(RtClientProbe::Outstanding(client), 1u);
  client->OnCreateSubscriptionResponse(0, 0xB000, 77, 100.0, 3, 10);
  EXPECT_EQ(RtClientProbe::Outstanding(client), 0u);
  Cycle();
  ASSERT_EQ(session.requests.size(), 2u);
  EXPECT_EQ(session.requests[1].first, 0xB010u);
  OpcUaArray<MonitoredItemCreateResult> items;
  OpcUaArray<OpcUaDiagnosticInfo> none;
  client->OnCreateMonitoredItemsResponse(0, 0xB010, items, none);
  ASSERT_EQ(RtClientProbe::CycleState(client), OpcUaRtCycle::Operating);
  Cycle();
  ASSERT_EQ(session.requests.size(), 3u);
  EXPECT_EQ(session.requests[2].first, 0xB00Bu);

  // A data change with more notifications to come.
  PublishResponse response;
  response.SubscriptionId = 77;
  response.MoreNotifications = 1;
  uint32_t sequence[1] = {5};
  response.AvailableSequenceNumbers.Attach(sequence, 1);
  auto* change = MxNew<DataChangeNotification>();
  EXPECT_EQ(change->MonitoredItems.Resize(1), MX_OK);
  change->MonitoredItems[0].ClientHandle = 0x3130a01;
  change->MonitoredItems[0].Value.mask = OpcUaDataValue::kValue;
  dztest::SetInt32(change->MonitoredItems[0].Value.value, 1234);
  EXPECT_EQ(response.NotificationMessage.NotificationData.Resize(1), MX_OK);
  EXPECT_EQ(response.NotificationMessage.NotificationData[0].SetBody(change, true), MX_OK);
  client->OnDataChange(response, 0xB00B);
  EXPECT_EQ(Get32(parent->Input() + 16), 1234u);
  EXPECT_EQ(RtClientProbe::Outstanding(client), 0u);
  Cycle();
  ASSERT_EQ(session.requests.size(), 4u);
  // The next Publish acknowledges what the last answer made available.
  EXPECT_EQ(session.requestBodies[3].size(), 0u + session.requestBodies[2].size() + 8);
  EXPECT_EQ(Get32(session.requestBodies[3].data() + session.requestBodies[3].size() - 4), 5u);
  response.AvailableSequenceNumbers.Attach(nullptr, 0);
}

// The keep-alive countdown runs down while Publish goes unanswered and resets the
// connection at 0; it shows in the status word.
TEST_F(RtClientTest, MissingPublishAnswersResetTheConnection) {
  Bytes mode = {2};
  for (uint32_t v : {100u, 10u, 2u}) Put32(mode, v);
  mode.insert(mode.end(), {0, 0, 0, 0});
  ASSERT_EQ(Create(Params({{0, OpcUaRtClientPid::Mode, mode}})), MX_OK);
  Node(0x3130b01, "A", 61, 16, 4);
  session.connected = true;
  ASSERT_TRUE(RunTo(OpcUaRtCycle::AwaitNamespaces));
  AnswerRead(OpcUaRtReq::NamespaceArray, {DataValue(StringArrayVariant({"http://opcfoundation.org/UA/"}))});
  ASSERT_TRUE(RunTo(OpcUaRtCycle::AwaitDataTypes));
  AnswerRead(OpcUaRtReq::DataTypes, {DataValue(NodeIdVariant(0, 6))});
  ASSERT_TRUE(RunTo(OpcUaRtCycle::CreateSubscription));
  Cycle();
  client->OnCreateSubscriptionResponse(0, 0xB000, 9, 100.0, 2, 10);
  Cycle();
  OpcUaArray<MonitoredItemCreateResult> items;
  OpcUaArray<OpcUaDiagnosticInfo> none;
  client->OnCreateMonitoredItemsResponse(0, 0xB010, items, none);
  Cycle();
  EXPECT_EQ((Status() >> 4) & 0xF, 2);
  for (int i = 0; i < 2; ++i) {
    Advance(1001);
    Cycle();
  }
  EXPECT_EQ((Status() >> 4) & 0xF, 0);
  Advance(1001);
  Cycle();
  EXPECT_TRUE(Logged("OPCUA:Subscription: Keepalives reached maximum, reset Connection!"));
  Cycle(3);
  Advance(5001);  // the retry interval
  Cycle();
  EXPECT_EQ(session.connects, 2);
}

}  // namespace
}  // namespace rttest

namespace rttest {
namespace {

// The steady polled path of the client itself takes nothing from the allocator:
// sending the read lists, taking their answers into the nodes.
TEST_F(RtClientTest, SteadyPolledCyclesDoNotAllocate) {
  ASSERT_EQ(Create(Params({{0, OpcUaRtClientPid::ReadInterval, U32(0)}})), MX_OK);
  Node(0x3130c01, "A", 71, 16, 4);
  Node(0x3130c02, "B", 72, 20, 81);
  Operate({6, 12});
  Cycle();
  ASSERT_EQ(session.reads.back().handle, 0x1000u);
  std::vector<Bytes> values;
  for (const auto& id : session.reads.back().ids)
    values.push_back(id.first.Numeric() == 71 ? DataValue(Int32Variant(5)) : DataValue({12, 2, 0, 0, 0, 'o', 'k'}));
  const OpcUaArray<OpcUaDataValue>& answer = DataValues(values);
  OpcUaArray<OpcUaDiagnosticInfo> none;
  session.reads.reserve(session.reads.size() + 200);
  const uint64_t before = MxOsControl::AllocationCount();
  for (int i = 0; i < 100; ++i) {
    EXPECT_EQ(client->OnReadResponse(0, 0x1000, answer, none), MX_OK);
    Cycle();
  }
  // The scripted session records each read (its own vectors); the client adds nothing.
  EXPECT_EQ(MxOsControl::AllocationCount() - before, 0u);
  EXPECT_EQ(Get32(parent->Input() + 16), 5u);
  EXPECT_EQ(parent->Input()[20], 'o');
  EXPECT_EQ(RtClientProbe::Statistics(client)[OpcUaCnt::ReadListOk], 200u);
}

}  // namespace
}  // namespace rttest

namespace rttest {
namespace {

// Passed-through requests take the handles 0x3000 to 0x3FFF in turn and start over.
TEST_F(RtClientTest, PassThroughHandlesWrapAround) {
  ASSERT_EQ(Create(Params()), MX_OK);
  Node(0x3130d01, "A", 81, 16, 4);
  Operate({6});
  ReadRequest request;
  EXPECT_EQ(request.NodesToRead.Resize(1), MX_OK);
  request.NodesToRead[0].NodeId.SetNumeric(0, 2258);
  request.NodesToRead[0].AttributeId = 13;
  OpcUaExtensionObject envelope;
  EXPECT_EQ(envelope.SetBody(&request), MX_OK);
  Bytes wire(256);
  uint32_t at = 0;
  ASSERT_EQ(envelope.Encode(wire.data(), &at, 256), MX_OK);
  wire.resize(at);
  EXPECT_EQ(envelope.SetBody(nullptr), MX_OK);
  uint8_t local[8] = {};
  EXPECT_EQ(rt->Router().GetLocalAddress(local), MX_OK);
  const HopAddr source = HopAddr_Make(local, 0x7777);
  ReadResponse response;
  for (uint32_t i = 0; i <= 0x1000; ++i) {
    client->LnkReadWriteInd(source, i, OpcUaRtGroup::PassThrough, 0, 256, uint32_t(wire.size()), wire.data());
    Cycle();
    ASSERT_EQ(session.requests.size(), 1u);
    ASSERT_EQ(session.requests.back().first, 0x3000 + (i & 0xFFF)) << i;
    EXPECT_EQ(session.requests.back().second, ReadRequest::kBinaryEncodingId);
    client->OnRequestHandleResponse(0, session.requests.back().first, &response);
    session.requests.clear();
    session.requestBodies.clear();
  }
  EXPECT_EQ(RtClientProbe::PendingRequests(client), 0u);
}

// Subscription settings count only when all 16 bytes follow the mode byte: the mode
// word alone subscribes with the defaults. (A block between the two lengths is refused:
// ParametersHaveTheirSizesAndDefaults.)
TEST_F(RtClientTest, TheModeWordAloneSubscribesWithTheDefaultSettings) {
  Bytes mode = {2, 0, 0, 0};
  ASSERT_EQ(Create(Params({{0, OpcUaRtClientPid::Mode, mode}})), MX_OK);
  Node(0x3130e01, "A", 91, 16, 4);
  session.connected = true;
  ASSERT_TRUE(RunTo(OpcUaRtCycle::AwaitNamespaces));
  AnswerRead(OpcUaRtReq::NamespaceArray, {DataValue(StringArrayVariant({"http://opcfoundation.org/UA/"}))});
  ASSERT_TRUE(RunTo(OpcUaRtCycle::AwaitDataTypes));
  AnswerRead(OpcUaRtReq::DataTypes, {DataValue(NodeIdVariant(0, 6))});
  ASSERT_TRUE(RunTo(OpcUaRtCycle::CreateSubscription));
  Cycle();
  ASSERT_EQ(session.requestBodies.size(), 1u);
  CreateSubscriptionRequest sent;
  uint32_t at = 0;
  ASSERT_EQ(sent.Decode(session.requestBodies[0].data(), &at, uint32_t(session.requestBodies[0].size())), MX_OK);
  EXPECT_EQ(sent.RequestedPublishingInterval, 1000.0);
  // The default lifetime of 10 intervals, raised to outlive an answer as late as the
  // service time-out (10 s) and the session's margin (1 s) allow: 12 intervals.
  EXPECT_EQ(sent.RequestedLifetimeCount, 12u);
  EXPECT_EQ(sent.RequestedMaxKeepAliveCount, 3u);
  EXPECT_EQ(sent.PublishingEnabled, 1);
}

}  // namespace
}  // namespace rttest

namespace rttest {
namespace {

// Read lists that are never answered end in a reset instead of stopping the reads.
// A read list answered while the session polls goes out again in that same cycle: a
// server that answers within a cycle is read every cycle, not every second one.
TEST_F(RtClientTest, AnsweredReadListsGoOutAgainInTheCycleOfTheAnswer) {
  ASSERT_EQ(Create(Params({{0, OpcUaRtClientPid::ReadInterval, U32(0)}})), MX_OK);
  Node(0x3130f11, "A", 111, 16, 4);
  Operate({6});
  // Each read is answered in the cycle after the one that sent it (the first one may
  // have left in the cycle that reached the operating state).
  const size_t first = session.reads.size();
  const size_t start = first - RtClientProbe::Outstanding(client);
  size_t answered = start, sentBefore = first;
  session.onCycle = [&] {
    for (; answered < sentBefore; ++answered)
      AnswerRead(session.reads[answered].handle, {DataValue(Int32Variant(int32_t(answered)))});
  };
  for (int i = 0; i < 10; ++i) {
    sentBefore = session.reads.size();
    Cycle();
  }
  EXPECT_EQ(session.reads.size() - first, 10u);
  EXPECT_EQ(RtClientProbe::Statistics(client)[OpcUaCnt::ReadListOk], uint32_t(answered - start));
  EXPECT_EQ(RtClientProbe::Outstanding(client), 1u);
  session.onCycle = nullptr;
}

// The value buffer is shared by all nodes: a short text after a long one, and a text
// after a number, leave nothing of the earlier value in the node's slot.
TEST_F(RtClientTest, ShortTextAfterLongerValuesLeavesNoTrace) {
  ASSERT_EQ(Create(Params()), MX_OK);
  Node(0x3130f21, "Text", 121, 16, 81);
  Node(0x3130f22, "Number", 122, 100, 4);
  Operate({12, 6});
  auto text = [](const std::string& t) {
    Bytes b = {12};
    Put32(b, uint32_t(t.size()));
    b.insert(b.end(), t.begin(), t.end());
    return DataValue(b);
  };
  const std::string longText(60, 'x');
  const std::vector<std::pair<Bytes, Bytes>> rounds = {
      {text(longText), DataValue(Int32Variant(-1))},
      {text("AB"), DataValue(Int32Variant(7))},
      {text("C"), DataValue(Int32Variant(-1))},
  };
  for (const auto& [t, n] : rounds) {
    Advance(1001);
    Cycle();
    ASSERT_EQ(RtClientProbe::Outstanding(client), 1u);
    AnswerRead(0x1000, {t, n});
  }
  const uint8_t* slot = parent->Input() + 16;
  EXPECT_EQ(slot[0], 'C');
  for (uint32_t i = 1; i < 81; ++i) ASSERT_EQ(slot[i], 0u) << "byte " << i;
  EXPECT_EQ(Get32(parent->Input() + 100), 0xFFFFFFFFu);
}

TEST_F(RtClientTest, UnansweredReadListsEndInAReset) {
  ASSERT_EQ(Create(Params()), MX_OK);
  Node(0x3130f01, "A", 101, 16, 4);
  Operate({6});
  Cycle();
  ASSERT_EQ(RtClientProbe::Outstanding(client), 1u);
  Advance(11000);
  Cycle(3);
  EXPECT_EQ(RtClientProbe::CycleState(client), OpcUaRtCycle::Operating);
  Advance(1001);
  Cycle(5);
  EXPECT_TRUE(Logged("OPCUA: Error occured, reset Connection! (ReadList not answered: " + TimedOut() + ")"));
  Advance(5001);  // the retry interval
  Cycle();
  EXPECT_EQ(session.connects, 2);
}

// An output area outside the task's image refuses OP and leaves nothing of the task
// held: no box registered, no area in use.
TEST_F(RtClientTest, OpRefusedForAnAreaOutsideTheImageHoldsNothing) {
  EXPECT_NE(Create(Params({{0, OpcUaRtClientPid::RuntimeContext, RuntimeContext(0, 16, 250, 16)}})), MX_OK);
  EXPECT_EQ(parent->BoxCount(), 0u);
  EXPECT_EQ(parent->AreasInUse(), 0u);
}

// The task's parent as a project may have it: everything is the I/O parent's, but its
// net id (0x3000028) cannot be read.
class NetIdlessParent final : public IMxObject {
 public:
  explicit NetIdlessParent(mxrt::CIoParent& inner) : m_inner(inner) {}
  uint32_t AddRef() override { return m_inner.AddRef(); }
  uint32_t Release() override { return m_inner.Release(); }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    if (iid == MxIids::Object || iid == MxIids::Base) {
      *out = static_cast<IMxObject*>(this);
      AddRef();
      return MX_OK;
    }
    return m_inner.QueryInterface(iid, out);
  }
  MxResult GetClassId(MxGuid* c) override { return m_inner.GetClassId(c); }
  MxResult GetObjectId(uint32_t* id) override { return m_inner.GetObjectId(id); }
  MxResult GetObjectName(char* b, uint32_t n) override { return m_inner.GetObjectName(b, n); }
  MxResult SetObjectId(uint32_t id) override { return m_inner.SetObjectId(id); }
  MxResult SetObjectName(const char* n) override { return m_inner.SetObjectName(n); }
  MxResult SetObjState(uint32_t s, IMxObjectServer* o, const uint8_t* p, uint32_t n) override {
    return m_inner.SetObjState(s, o, p, n);
  }
  MxResult GetObjState(uint32_t* s) override { return m_inner.GetObjState(s); }
  MxResult GetObjPara(uint32_t, uint32_t*, void**, uint32_t) override { return MX_E_PARAM_NOT_SERVED; }
  MxResult SetObjPara(uint32_t id, uint32_t n, const void* d, uint32_t c) override {
    return m_inner.SetObjPara(id, n, d, c);
  }
  MxResult GetParentId(uint32_t* p) override { return m_inner.GetParentId(p); }
  MxResult SetParentId(uint32_t p) override { return m_inner.SetParentId(p); }

 private:
  mxrt::CIoParent& m_inner;
};

// A device with a port of its own answers under the task's net id: a parent that
// cannot tell it refuses OP, and nothing of the task stays held.
TEST_F(RtClientTest, OpRefusedWhenTheParentCannotTellItsNetId) {
  NetIdlessParent netIdless(*parent);
  parent->Detach();
  ASSERT_EQ(rt->Server().RegisterObject(kParentId, static_cast<IMxObject*>(&netIdless)), MX_OK);
  EXPECT_EQ(Create(Params({{0, OpcUaRtClientPid::DevicePort, {0x34, 0x12}}})), MX_E_PARAM_NOT_SERVED);
  EXPECT_EQ(parent->BoxCount(), 0u);
  EXPECT_EQ(parent->AreasInUse(), 0u);
  Destroy();
  EXPECT_EQ(rt->Server().UnregisterObject(kParentId), MX_OK);
}

}  // namespace
}  // namespace rttest
