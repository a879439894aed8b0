// Node and method objects under the real client device and the outside service
// stand-in: created as the runtime creates them (parent = the device), driven by the
// device's cycle, values through the task image.
#include "client/opcua_method.h"
#include "client/opcua_node.h"
#include "tests/client/client_device_fixture.h"
#include "tests/support/client_device_probe.h"
#include "tests/support/client_item_probe.h"

namespace clitest {
namespace {

using mxrt::ocs::NumericNodeId;
namespace Svc = mxrt::ocs::Svc;

// Adds children (nodes, methods) under the client device that ClientDeviceTest provides. It keeps
// them in creation order so TearDown can take them down before the device.
class ItemEndToEndTest : public ClientDeviceTest {
 protected:
  // Creates a child through its creator and brings it to OP the way the runtime does. The steps
  // are: set id, name and parent (the device), go to SAFEOP with the parameter list, then go to OP
  // with no parameters. It returns nullptr only when the creator fails. A failed later step is
  // reported by EXPECT, and the object is still returned.
  IMxObject* CreateChild(MxResult (*create)(const MxGuid&, const MxGuid&, void**), uint32_t id, const char* name,
                         const std::vector<mxrt::ParamSpec>& params) {
    void* out = nullptr;
    if (MxFailed(create(MxClsid(0x03130081), MxIids::Object, &out))) return nullptr;
    auto* o = static_cast<IMxObject*>(out);
    // The child is recorded before any state change, so TearDown releases it even if a later step
    // fails.
    children.push_back(o);
    EXPECT_EQ(o->SetObjectId(id), MX_OK);
    EXPECT_EQ(o->SetObjectName(name), MX_OK);
    EXPECT_EQ(o->SetParentId(kDeviceId), MX_OK);
    Bytes l = mxrt::BuildParamList(params);
    EXPECT_EQ(o->SetObjState(kMxStateSafeop, &rt->Server(), l.data(), uint32_t(l.size())), MX_OK);
    EXPECT_EQ(o->SetObjState(kMxStateOp, &rt->Server(), nullptr, 0), MX_OK);
    return o;
  }
  // Children are walked newest first: each goes to SAFEOP, then INIT, and Release must return 0.
  // Only then does the base TearDown take the device down.
  void TearDown() override {
    // Children go before their device.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      EXPECT_EQ((*it)->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0), MX_OK);
      EXPECT_EQ((*it)->SetObjState(kMxStateInit, &rt->Server(), nullptr, 0), MX_OK);
      EXPECT_EQ((*it)->Release(), 0u);
    }
    children.clear();
    ClientDeviceTest::TearDown();
  }
  std::vector<IMxObject*> children;
};

// Builds a descriptor block: a count word of 1, then one 24-byte record that is all zero except
// byte 0 (set to 6) and byte 20 (the value size). Descriptor(4) is therefore 4 + 24 = 28 bytes.
Bytes Descriptor(uint32_t valueSize) {
  Bytes b = U32(1);
  Bytes record(24, 0);
  record[0] = 6;
  record[20] = uint8_t(valueSize);
  b.insert(b.end(), record.begin(), record.end());
  return b;
}

TEST_F(ItemEndToEndTest, NodeReadsThroughListsAndWritesThroughWriteLists) {
  const uint32_t h1 = svc->AddNode(NumericNodeId(nsIndex, 1001), U32(0x11111111));
  // cfg only feeds the read-list configuration. The node that serves the value is the real one
  // created next, with the same id and name.
  FakeItem cfg(0x3130201, "Temp", NumericNodeId(1, 1001), 4);  // describes the list only
  ASSERT_EQ(Create(Params({{0, OpcUaClientPid::RequestListConfig, ListConfig({{&cfg}}, {{4, 64}})}})), MX_OK);
  ASSERT_NE(CreateChild(CreateOpcUaNode, 0x3130201, "Temp",
                        {{0, 0x3130000, NumericNodeId(1, 1001)}, {0, 0x3000029, RuntimeContext(16, 4, 16, 4)}}),
            nullptr);
  ASSERT_TRUE(RunTo(OpcUaConn::Polled));
  Cycle(2);
  // The value read through the lists lands at input-image offset 16, where the node's area starts.
  EXPECT_EQ(Get32(parent->Input() + 16), 0x11111111u);

  // The output value goes out once writing is enabled, and again when it changes.
  parent->Output()[16] = 0xFE;
  // Bytes 16 and 17 of the output image make the little-endian value 0xCAFE. Control bit 0x0004
  // enables writing.
  parent->Output()[17] = 0xCA;
  SetControl(0x0004);
  Cycle(2);
  EXPECT_EQ(svc->Value(h1), U32(0xCAFE));
  // Changing only the low byte gives 0xCAEF, a change the node must write.
  parent->Output()[16] = 0xEF;
  Advance(1001);
  Cycle(2);
  EXPECT_EQ(svc->Value(h1), U32(0xCAEF));
  EXPECT_EQ(svc->RequestCount(Svc::WriteList), 2u);
  Advance(1001);
  Cycle(2);
  EXPECT_EQ(svc->RequestCount(Svc::WriteList), 2u);  // unchanged: nothing to write
}

TEST_F(ItemEndToEndTest, NodeWithoutReadListsReadsItsWholeValueByItself) {
  // A value of 8 bytes read by ReadNode arrives whole, behind the status prefix.
  const uint32_t h = svc->AddNode(NumericNodeId(nsIndex, 2002), {1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_EQ(Create(Params()), MX_OK);
  IMxObject* node = CreateChild(CreateOpcUaNode, 0x3130202, "Wide",
                                {{0, 0x3130000, NumericNodeId(1, 2002)},
                                 {0, 0x3130005, {1}},
                                 {0, 0x3000029, RuntimeContext(16, 20, 16, 12)}});
  ASSERT_NE(node, nullptr);
  // Cycles until the node has sent its ReadNode, at most 20 times so the test fails rather than
  // spins. The two cycles after that let the answer arrive.
  for (int i = 0; i < 20 && svc->RequestCount(Svc::ReadNode) == 0; ++i) Cycle();
  Cycle(2);
  auto* item = static_cast<COpcUaNode*>(node);
  EXPECT_EQ(item->GetHandle(), h);
  EXPECT_EQ(Bytes(parent->Input() + 28, parent->Input() + 36), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(ClientDeviceProbe::Counters(dev)[OpcUaCnt::ChildValues], 1u);
}

TEST_F(ItemEndToEndTest, MethodIsResolvedAndCalledOnRisingExecute) {
  const Bytes object = NumericNodeId(nsIndex, 400), methodId = NumericNodeId(nsIndex, 500);
  const uint32_t mh = svc->AddMethod(object, methodId, {U32(0)});
  svc->SetMethodHandler(mh, [](const std::vector<uint8_t>& in) {
    // Doubles the first 4-byte argument and treats a shorter input as 0. For example, 21 gives 42.
    uint32_t v = in.size() >= 4 ? Get32(in.data()) : 0;
    return std::vector<std::vector<uint8_t>>{U32(v * 2)};
  });
  ASSERT_EQ(Create(Params()), MX_OK);
  // The method node id goes under 0x3130000 and its object's node id under 0x3130006, matching the
  // order used in AddMethod.
  IMxObject* m = CreateChild(CreateOpcUaMethod, 0x3130301, "Double",
                             {{0, 0x3130000, NumericNodeId(1, 500)},
                              {0, 0x3130006, NumericNodeId(1, 400)},
                              {0, 0x3130004, Text("urn:test")},
                              {0, 0x3130007, Text("urn:test")},
                              {0, 0x3130008, Descriptor(4)},
                              {0, 0x3130009, Descriptor(4)},
                              {0, 0x3000029, RuntimeContext(32, 11, 32, 5)}});
  ASSERT_NE(m, nullptr);
  auto* method = static_cast<COpcUaMethod*>(m);
  // Resolving takes several cycles (namespaces, then the handle). The wait is capped at 30 cycles.
  for (int i = 0; i < 30 && ClientItemProbe::CallStep(method) != OpcUaCallStep::Ready; ++i) Cycle();
  ASSERT_EQ(ClientItemProbe::CallStep(method), OpcUaCallStep::Ready);
  EXPECT_EQ(method->GetHandle(), mh);

  uint8_t* out = parent->Output() + 32;
  // The argument is written before the execute byte, so the rising edge already sees 21. The
  // result 42 comes back at input bytes 7 to 10.
  out[1] = 21;
  out[0] = 1;
  Cycle(3);
  const uint8_t* in = parent->Input() + 32;
  EXPECT_EQ(Get32(in), 0u);
  EXPECT_EQ(in[4], 1);  // done
  EXPECT_EQ(in[6], 0);  // no error
  EXPECT_EQ(Get32(in + 7), 42u);
  EXPECT_EQ(svc->CallCount(mh), 1u);
  Cycle(3);  // execute held: no second call
  EXPECT_EQ(svc->CallCount(mh), 1u);

  // A call that the service answers with an invalid method handle restarts the
  // method, which resolves and gets its handle again.
  svc->SetCallResult(mh, 0xE4DD0119u);
  // Execute is dropped for one cycle and raised again, so the second call needs a fresh rising
  // edge.
  out[0] = 0;
  Cycle();
  out[0] = 1;
  Cycle(3);
  EXPECT_EQ(svc->CallCount(mh), 2u);
  EXPECT_EQ(ClientDeviceProbe::Counters(dev)[OpcUaCnt::MethodCallFailures], 1u);
  svc->SetCallResult(mh, 0);
  for (int i = 0; i < 30 && ClientItemProbe::CallStep(method) != OpcUaCallStep::Ready; ++i) Cycle();
  EXPECT_EQ(ClientItemProbe::CallStep(method), OpcUaCallStep::Ready);
  // A second GetMethodHandle shows that the method resolved again from the start.
  EXPECT_EQ(svc->RequestCount(Svc::GetMethodHandle), 2u);
}

}  // namespace
}  // namespace clitest
