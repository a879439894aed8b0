// The Lnk provider's batched field requests through the router: resolved fields are
// queued, the provider's cycle sends one read-write request at index group 0x1000
// (offset 0x340 for the fields read from the task, 0x341 for those written to it)
// to its routing address at most once a second, and the read answer fills the
// fields' data in queue order.
#include "connection_fixture.h"
#include "table.h"

namespace pstest {
namespace {

class LnkProviderRequests : public ConnectionTest {
 protected:
  void SetUp() override {
    ConnectionTest::SetUp();
    ASSERT_EQ(Create(Params()), 0);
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
    EXPECT_EQ(node.SetString(5, name), MX_OK);
    OpcUaFieldTypeDesc d;
    MxResult answer = -1;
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
  Bytes Data(uint32_t handle, uint32_t size) {
    Bytes b(size);
    uint32_t n = size;
    EXPECT_TRUE(lnk->FieldRequests().CopyData(handle, b.data(), &n));
    b.resize(n);
    return b;
  }
  COpcUaLnkProvider* lnk = nullptr;
  IOpcUaFieldInfo* info = nullptr;
  std::vector<uint32_t> handles;
  size_t seen = 0;
};

TEST_F(LnkProviderRequests, QueuedFieldsGoOutInOneRequestAndTheAnswerFillsThem) {
  const uint32_t t1 = Request("Task.T1", 0);
  const uint32_t w = Request("Task.W", 1);
  const uint32_t t2 = Request("Task.T2", 0);
  ASSERT_EQ(lnk->FieldRequests().Count(), 3u);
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
  // The write: W's data (2 bytes, set to 0x1234) by name; 4 result bytes asked.
  EXPECT_EQ(Get32(sent[1].data() + 28), kLnkFieldWriteInvokeId);
  EXPECT_EQ(dztest::ToHex(Bytes(sent[1].begin() + 32, sent[1].end())),
            dztest::ToHex(dztest::Hex("00 10 00 00 41 03 00 00 04 00 00 00 14 00 00 00"
                                      "01 00 00 00 06 00 00 00 54 61 73 6b 2e 57 02 00 00 00 00 00")));

  // The answer fills the read fields in queue order.
  const double v1 = 2.5;
  Bytes answer(reinterpret_cast<const uint8_t*>(&v1), reinterpret_cast<const uint8_t*>(&v1) + 8);
  for (uint8_t b : {0x78, 0x56, 0x34, 0x12}) answer.push_back(b);
  Answer(sent[0], kLnkFieldReadInvokeId, 0, answer);
  EXPECT_EQ(Data(t1, 8), Bytes(answer.begin(), answer.begin() + 8));
  EXPECT_EQ(Data(t2, 4), dztest::Hex("78 56 34 12"));
  EXPECT_EQ(Data(w, 2), dztest::Hex("00 00"));

  // At most once a second; the written field sends the data it was given.
  const uint8_t wData[2] = {0x34, 0x12};
  ASSERT_TRUE(lnk->FieldRequests().SetData(w, wData, 2));
  now += 5000000;  // 0.5 s
  Cycle();
  EXPECT_TRUE(Sent().empty());
  now += 6000000;
  Cycle();
  const std::vector<Bytes> again = Sent();
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(dztest::ToHex(Bytes(again[1].end() - 2, again[1].end())), "34 12");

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

TEST_F(LnkProviderRequests, AnswersThatDoNotFitOrComeFromElsewhereFillNothingBeyondThem) {
  const uint32_t t1 = Request("Task.T1", 0);
  const uint32_t t2 = Request("Task.T2", 0);
  Cycle(2);
  const std::vector<Bytes> sent = Sent();
  ASSERT_EQ(sent.size(), 1u);
  const Bytes ones(12, 0x11);
  struct Case {
    const char* what;
    uint32_t invokeId, result;
    Bytes data;
    bool foreign;
    Bytes t1, t2;
  } cases[] = {
      {"error answer", 1, 0x710, ones, false, Bytes(8, 0), Bytes(4, 0)},
      {"other invoke id", 2, 0, ones, false, Bytes(8, 0), Bytes(4, 0)},
      {"another sender", 1, 0, ones, true, Bytes(8, 0), Bytes(4, 0)},
      {"ends inside T2", 1, 0, Bytes(10, 0x22), false, Bytes(8, 0x22), Bytes(4, 0)},
      {"ends inside T1", 1, 0, Bytes(7, 0x33), false, Bytes(8, 0x22), Bytes(4, 0)},
      {"longer than asked", 1, 0, Bytes(20, 0x44), false, Bytes(8, 0x44), Bytes(4, 0x44)},
  };
  HopAddr stranger = peer->Address();
  stranger.port = 40001;
  for (const Case& c : cases) {
    Answer(sent[0], c.invokeId, c.result, c.data, c.foreign ? &stranger : nullptr);
    EXPECT_EQ(Data(t1, 8), c.t1) << c.what;
    EXPECT_EQ(Data(t2, 4), c.t2) << c.what;
  }
  EXPECT_EQ(rt->Router().LiveBlocks(), 0);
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
