// The Lnk provider's batched field requests through the router: resolved fields are
// queued, the provider's cycle sends one read-write request at index group 0x1000
// (offset 0x340 for the fields read from the task, 0x341 for those written to it)
// to its routing address at most once a second; an answer that cannot fill the
// fields read is refused in the log.
#include "connection_fixture.h"
#include "table.h"
#include "tests/support/variant_builders.h"

namespace pstest {
namespace {

class LnkProviderRequests : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    ASSERT_EQ(Create(Params()), MX_OK);
    dztest::LnkTableBuilder t;
    t.Symbol("Task.T1", "LREAL", 0xF030, 0, 8);
    t.Symbol("Task.T2", "DINT", 0xF030, 8, 4);
    t.Symbol("Task.W", "INT", 0xF030, 12, 2);
    InstallSymbols(t);
    // The provider asks the task at the test's port.
    void* out = nullptr;
    ASSERT_EQ(CreateOpcUaLnkProviderObject(MxClsid(0x03130096), MxIids::Object, &out), MX_OK);
    provider = static_cast<IMxObject*>(out);
    EXPECT_EQ(provider->SetObjectId(kProviderId), MX_OK);
    EXPECT_EQ(provider->SetObjectName("Provider"), MX_OK);
    EXPECT_EQ(provider->SetParentId(kDeviceId), MX_OK);
    const HopAddr task = peer->Address();
    const Bytes params = mxrt::BuildParamList({{0, OpcUaProvPid::NamespaceIndex, U16(5)},
                                               {0, OpcUaProvPid::Target, U32(kSymbolServerId)},
                                               {0, OpcUaProvPid::Address, Bytes(task.netId, task.netId + 6)},
                                               {0, OpcUaProvPid::Port, U16(task.port)}});
    ASSERT_EQ(provider->SetObjState(kMxStateSafeop, &rt->Server(), params.data(), uint32_t(params.size())), MX_OK);
    ASSERT_EQ(provider->SetObjState(kMxStateOp, &rt->Server(), nullptr, 0), MX_OK);
    lnk = static_cast<COpcUaLnkProvider*>(static_cast<COpcUaProvider*>(provider));
    ASSERT_EQ(lnk->QueryInterface(OpcUaPsIids::FieldInfo, reinterpret_cast<void**>(&info)), MX_OK);
  }
  void TearDown() override {
    for (uint32_t h : handles) EXPECT_EQ(static_cast<IOpcUaProvider*>(lnk)->ReleaseSymbolHandle(h, 0, 0), MX_OK);
    if (info != nullptr) info->Release();
    ConnectionTest::TearDown();
  }
  uint32_t Request(const char* name, uint32_t flag) {
    OpcUaNodeId node;
    EXPECT_EQ(dztest::SetString(node, 5, name), MX_OK);
    OpcUaFieldTypeDesc d;
    MxResult answer = MxResult::FromSigned(-1);
    EXPECT_EQ(info->RequestFieldInfo(&answer, 0, &node, &d, flag), MX_OK) << name;
    EXPECT_EQ(answer, MX_OK) << name;
    handles.push_back(d.symbolHandle);
    return d.symbolHandle;
  }
  // The read-write requests the task received since the last call.
  std::vector<Bytes> Sent() {
    std::vector<Bytes> out;
    for (; seen < peer->blocks.size(); ++seen)
      if (HopCmd_CmdId(peer->blocks[seen].data()) == LnkCmd::ReadWrite && !HopCmd_IsResponse(peer->blocks[seen].data()))
        out.push_back(peer->blocks[seen]);
    return out;
  }
  // The task's answer, routed to the provider through the device (the runtime routes
  // the device's net id to it).
  void Answer(const Bytes& request, uint32_t invokeId, uint32_t result, const Bytes& data,
              const HopAddr* from = nullptr) {
    Bytes d;
    Put32(d, result);
    Put32(d, uint32_t(data.size()));
    d.insert(d.end(), data.begin(), data.end());
    uint8_t* b = rt->Router().AllocCmd(uint32_t(32 + d.size()));
    HopCmd_Init(b, HopCmd_Source(request.data()), from != nullptr ? *from : peer->Address(), LnkCmd::ReadWrite,
                kHopFlagLnkCommand | kHopFlagResponse, uint32_t(d.size()), 0, invokeId);
    std::memcpy(b + 32, d.data(), d.size());
    dev->OnHopCommand(b);
    Cycle();
  }
  // The request blocks' sizes: read block, read answer, write block.
  std::vector<uint32_t> BlockSizes() {
    uint8_t block[12] = {};
    EXPECT_EQ(info->RebuildRequests(block, 0), MX_OK);
    return {Get32(block), Get32(block + 4), Get32(block + 8)};
  }
  static constexpr const char* kRefused = "Provider: Answer to the field read refused: ";
  COpcUaLnkProvider* lnk = nullptr;
  IOpcUaFieldInfo* info = nullptr;
  std::vector<uint32_t> handles;
  size_t seen = 0;
};

TEST_F(LnkProviderRequests, QueuedFieldsGoOutInOneRequestAndTheTaskAnswersThem) {
  const uint32_t t1 = Request("Task.T1", 0);
  Request("Task.W", 1);
  Request("Task.T2", 0);
  // Read block: count, then size, name length and name of T1 and T2; answer 8 + 4;
  // write block: count, name length, name, data length and W's 2 bytes.
  EXPECT_EQ(BlockSizes(), (std::vector<uint32_t>{4 + 2 * (8 + 7), 12, 4 + 4 + 6 + 4 + 2}));
  Cycle(2);  // the device cycles its children once its I/O runs
  const std::vector<Bytes> sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  // Both come from the provider's own address {device net id, box id}.
  for (const Bytes& s : sent) {
    EXPECT_EQ(HopCmd_Source(s.data()).port, lnk->GetPort());
    EXPECT_EQ(Bytes(s.begin() + 8, s.begin() + 14), Bytes(kNetId, kNetId + 6));
    EXPECT_EQ(Get32(s.data() + 32), kLnkFieldRequestGroup);
  }
  // The read: the values of T1 (8 bytes) and T2 (4) asked by name.
  EXPECT_EQ(Get32(sent[0].data() + 28), kLnkFieldReadInvokeId);
  EXPECT_EQ(dztest::ToHex(Bytes(sent[0].begin() + 32, sent[0].end())),
            dztest::ToHex(dztest::Hex("00 10 00 00 40 03 00 00 0c 00 00 00 22 00 00 00"
                                      "02 00 00 00"
                                      "08 00 00 00 07 00 00 00 54 61 73 6b 2e 54 31"
                                      "04 00 00 00 07 00 00 00 54 61 73 6b 2e 54 32")));
  // The write: W's data (2 bytes, zero as queued) by name; 4 result bytes asked.
  EXPECT_EQ(Get32(sent[1].data() + 28), kLnkFieldWriteInvokeId);
  EXPECT_EQ(dztest::ToHex(Bytes(sent[1].begin() + 32, sent[1].end())),
            dztest::ToHex(dztest::Hex("00 10 00 00 41 03 00 00 04 00 00 00 14 00 00 00"
                                      "01 00 00 00 06 00 00 00 54 61 73 6b 2e 57 02 00 00 00 00 00")));

  // The task's answers to both are taken without a word.
  Answer(sent[0], kLnkFieldReadInvokeId, 0, dztest::Hex("00 00 00 00 00 00 04 40 78 56 34 12"));
  Answer(sent[1], kLnkFieldWriteInvokeId, 0, dztest::Hex("00 00 00 00"));
  EXPECT_EQ(Count(kRefused), 0);

  // At most once a second, the same requests again.
  now += 5000000;  // 0.5 s
  Cycle();
  EXPECT_TRUE(Sent().empty());
  now += 6000000;
  Cycle();
  const std::vector<Bytes> again = Sent();
  ASSERT_EQ(again.size(), 2u);
  for (size_t i = 0; i < 2; ++i)
    EXPECT_EQ(Bytes(again[i].begin() + 28, again[i].end()), Bytes(sent[i].begin() + 28, sent[i].end()));

  // A field that gives its handle back leaves the queue: the next read asks for T2 only.
  ASSERT_EQ(static_cast<IOpcUaProvider*>(lnk)->ReleaseSymbolHandle(t1, 0, 0), MX_OK);
  handles.erase(handles.begin());
  now += 11000000;
  Cycle();
  const std::vector<Bytes> last = Sent();
  ASSERT_EQ(last.size(), 2u);
  EXPECT_EQ(Get32(last[0].data() + 40), 4u);  // read length
  EXPECT_EQ(dztest::ToHex(Bytes(last[0].begin() + 48, last[0].end())),
            dztest::ToHex(dztest::Hex("01 00 00 00 04 00 00 00 07 00 00 00 54 61 73 6b 2e 54 32")));
  EXPECT_EQ(rt->Router().LiveBlocks(), 0);
}

// Each answer against the read of T1 (8 bytes) and T2 (4): whether it is refused,
// and why.
struct AnswerCase {
  const char* what;
  uint32_t invokeId, result, length;
  bool foreign;
  const char* refused;  // the reason in the line, null when taken
};
const AnswerCase kAnswerCases[] = {
    {"Whole", 1, 0, 12, false, nullptr},
    {"LongerThanAsked", 1, 0, 20, false, nullptr},
    {"WriteAnswer", 2, 0, 4, false, nullptr},
    {"ErrorAnswer", 1, 0x710, 12, false, "the task answered 0x710 (symbol not found)"},
    {"EndsInsideT2", 1, 0, 10, false, "its 10 bytes end before the last field read"},
    {"EndsInsideT1", 1, 0, 7, false, "its 7 bytes end before the last field read"},
    {"Empty", 1, 0, 0, false, "its 0 bytes end before the last field read"},
    {"InvokeIdNeverSent", 3, 0, 12, false, "its invoke id 3 was never sent"},
    {"AnotherSender", 1, 0, 12, true, "it came from another address than the task asked"},
    {"AnotherSendersWriteAnswer", 2, 0, 4, true, "it came from another address than the task asked"},
};

class LnkProviderAnswers : public LnkProviderRequests, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(LnkProviderAnswers, AnAnswerThatCannotFillTheFieldsIsRefusedInOneLine) {
  const AnswerCase& c = GetParam();
  Request("Task.T1", 0);
  Request("Task.T2", 0);
  Cycle(2);
  const std::vector<Bytes> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  HopAddr stranger = peer->Address();
  stranger.port = 40001;
  Answer(sent[0], c.invokeId, c.result, Bytes(c.length, 0x11), c.foreign ? &stranger : nullptr);
  if (c.refused == nullptr) {
    EXPECT_EQ(Count(kRefused), 0);
  } else {
    EXPECT_EQ(Count(kRefused), 1);
    EXPECT_EQ(Count(std::string(kRefused) + c.refused), 1);
    EXPECT_EQ(Count("the fields keep their values (1 refused so far)."), 1);
  }
  EXPECT_EQ(rt->Router().LiveBlocks(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, LnkProviderAnswers, ::testing::ValuesIn(kAnswerCases),
                         [](const ::testing::TestParamInfo<AnswerCase>& i) { return std::string(i.param.what); });

// A task that keeps failing shows as a count: a line at the first refusal, then at each
// doubling of the count once a minute has passed since the last line.
TEST_F(LnkProviderRequests, RepeatedRefusalsShowAsACount) {
  Request("Task.T1", 0);
  Cycle(2);
  const std::vector<Bytes> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  for (int i = 0; i < 5; ++i) {
    Answer(sent[0], kLnkFieldReadInvokeId, 0x710, {});
    now += 610000000;  // 61 s
  }
  Answer(sent[0], kLnkFieldReadInvokeId, 0, Bytes(8, 0));  // taken
  EXPECT_EQ(Count(kRefused), 3);
  for (int n : {1, 2, 4})
    EXPECT_EQ(Count("(" + std::to_string(n) + " refused so far)."), 1) << n;
}

TEST_F(LnkProviderRequests, QueueLimitsAndRebuildSizes) {
  CLnkFieldRequestQueue q(2);
  EXPECT_EQ(q.Push(1, 0, "a", 1, 0, 4, 4), MX_OK);
  EXPECT_EQ(q.Push(2, 1, "bb", 2, kLnkFieldWritten, 3, 3), MX_OK);
  EXPECT_EQ(q.Push(3, 2, "c", 1, 0, 4, 4), MX_E_CRYPTO);  // full
  EXPECT_EQ(q.FillWriteBlock(), MX_E_NOT_INITIALISED);    // no block yet
  ASSERT_EQ(q.Rebuild(), MX_OK);
  EXPECT_EQ(q.ReadBlockLength(), 4u + 8 + 1);
  EXPECT_EQ(q.ReadAnswerLength(), 4u);
  EXPECT_EQ(q.WriteBlockLength(), 4u + 4 + 2 + 4 + 3);
  EXPECT_EQ(q.FillWriteBlock(), MX_OK);
  // A read answer larger than the limit is refused before anything is allocated.
  CLnkFieldRequestQueue big(4);
  EXPECT_EQ(big.Push(1, 0, "x", 1, 0, 8, kLnkFieldBlockMax), MX_OK);
  EXPECT_EQ(big.Push(2, 0, "y", 1, 0, 8, 1), MX_OK);
  EXPECT_EQ(big.Rebuild(), MX_E_SIZE);
  EXPECT_EQ(big.ReadBlock(), nullptr);
  EXPECT_TRUE(big.Remove(1));
  EXPECT_FALSE(big.Remove(1));
  EXPECT_EQ(big.Rebuild(), MX_OK);
  EXPECT_EQ(big.ReadAnswerLength(), 1u);
}

}  // namespace
}  // namespace pstest
