// Two own client devices in one runtime against both servers: the lines of each name
// their device, and a device whose set-up read fails at every attempt is reset once
// per retry interval with its lines said once and their repeats counted.
#include <atomic>
#include <memory>

#include "rt_client_fault_fixture.h"
#include "rt_client_probe.h"

namespace rtserver {
namespace {

constexpr uint32_t kOtherId = 0x3130600;
constexpr uint32_t kOtherImage = 4096;

class RtClientDevices : public RtClientFaults {
 protected:
  void TearDown() override {
    for (auto it = others.rbegin(); it != others.rend(); ++it) {
      EXPECT_EQ((*it)->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0), MX_OK);
      rt->Router().PumpAll();
      EXPECT_EQ((*it)->SetObjState(kMxStateInit, &rt->Server(), nullptr, 0), MX_OK);
      EXPECT_EQ((*it)->Release(), 0u);
    }
    others.clear();
    RtClientFaults::TearDown();
  }
  // A second device straight to the server (not through the proxy), with its status word
  // in the second half of the image and its own device port, and one node on
  // ns=test;s=id under it.
  void CreateOther(const char* name, const std::vector<mxrt::ParamSpec>& extra, const std::string& id) {
    std::vector<mxrt::ParamSpec> p = {{0, OpcUaRtClientPid::EndpointUrl, Text(s_server->Url())},
                                      {0, OpcUaRtClientPid::RuntimeContext, Context(kOtherImage, 16, kOtherImage, 16)},
                                      {0, OpcUaRtClientPid::DevicePort, {1, 0}}};
    p.insert(p.end(), extra.begin(), extra.end());
    void* out = nullptr;
    ASSERT_EQ(CreateOpcUaRtClient(MxClsid(0x031300A0), MxIids::Object, &out), MX_OK);
    others.push_back(static_cast<IMxObject*>(out));
    other = static_cast<COpcUaRtClient*>(others.back());
    EXPECT_EQ(others.back()->SetObjectId(kOtherId), MX_OK);
    EXPECT_EQ(others.back()->SetObjectName(name), MX_OK);
    EXPECT_EQ(others.back()->SetParentId(kParentId), MX_OK);
    Bytes l = mxrt::BuildParamList(p);
    ASSERT_EQ(others.back()->SetObjState(kMxStateSafeop, &rt->Server(), l.data(), uint32_t(l.size())), MX_OK);
    ASSERT_EQ(others.back()->SetObjState(kMxStateOp, &rt->Server(), nullptr, 0), MX_OK);
    void* node = nullptr;
    ASSERT_EQ(CreateOpcUaNode(MxClsid(0x03130081), MxIids::Object, &node), MX_OK);
    auto* o = static_cast<IMxObject*>(node);
    others.push_back(o);  // goes down first
    EXPECT_EQ(o->SetObjectId(kOtherId + 1), MX_OK);
    EXPECT_EQ(o->SetObjectName(id.c_str()), MX_OK);
    EXPECT_EQ(o->SetParentId(kOtherId), MX_OK);
    Bytes monitoring = {2, 1, 1, 0};
    Put32(monitoring, 50);
    Put32(monitoring, 1);
    monitoring.resize(24, 0);
    l = mxrt::BuildParamList({{0, 0x3130000, StringBlock(ns, id)},
                              {0, 0x313800B, monitoring},
                              {0, 0x3000029, Context(kOtherImage + 16, 4, kOtherImage + 16, 0)},
                              {0, 0x313800C, {1}}});
    EXPECT_EQ(o->SetObjState(kMxStateSafeop, &rt->Server(), l.data(), uint32_t(l.size())), MX_OK);
    EXPECT_EQ(o->SetObjState(kMxStateOp, &rt->Server(), nullptr, 0), MX_OK);
  }
  // Protocol log lines that hold the part, by their source.
  std::vector<std::string> Sources(const std::string& part) {
    rt->Router().PumpAll();
    std::vector<std::string> out;
    for (const auto& l : rt->Router().Logger().Lines())
      if (l.text.find(part) != std::string::npos) out.push_back(l.source);
    return out;
  }

  std::vector<IMxObject*> others;
  COpcUaRtClient* other = nullptr;
};

// The namespace read of the device behind the proxy fails at every attempt: cut there,
// or answered with a bad status. The device is reset once per retry interval (200 ms),
// and each line of the resets is said once, its repeats counted: one "connected" for the
// first attempt and one for the second, which repeats the first, one line of the
// connection's end and at most one of the error state. Its lines name it, not the other
// device, which subscribes meanwhile and whose lines name it. Their names are longer than
// a log source takes: start and end around a '~'.
TEST_P(RtClientDevices, ASetUpReadThatFailsEveryTimeIsSaidOnceAndEveryLineNamesItsDevice) {
  for (const bool cut : {true, false}) {
    SCOPED_TRACE(cut ? "cut" : "refused");
    Again();
    const std::string kNamespaceRead("\x01\x00\xcf\x08", 4);  // ns=0;i=2255 in its four-byte form
    if (cut) {
      proxy.SetClientHook([kNamespaceRead](const std::string& m) {
        return uaedit::EncodingId(m) == ReadRequest::kBinaryEncodingId && m.find(kNamespaceRead) != std::string::npos;
      });
    } else {
      proxy.SetServerHook([](std::string m) -> std::vector<std::string> {
        uaedit::Edit<ReadResponse>(&m, [](ReadResponse& r) {
          if (r.ResponseHeader.RequestHandle == OpcUaRtReq::NamespaceArray)
            r.ResponseHeader.ServiceResult.value = 0x80340000u;
        });
        return {m};
      });
    }
    Bytes mode = {2};
    for (uint32_t v : {100u, 30u, 5u}) Put32(mode, v);
    mode.insert(mode.end(), {0, 0, 1, 0});
    CreateOther("PlantHall1.OwnClientLineB", {{0, OpcUaRtClientPid::Mode, mode}}, "Dynamic.Counter");
    if (HasFatalFailure()) return;
    clientName = "PlantHall1.OwnClientLineA";
    CreateClient({{0, OpcUaRtClientPid::ConnectRetry, U32(200)}});
    Node("Scalar.Int32", 4);
    ASSERT_TRUE(Until([&] { return RtClientProbe::Statistics(client)[OpcUaCnt::Disconnects] >= 2; }, 10000));
    // Three more resets, each after the retry interval and not sooner, however long a
    // busy machine takes for the attempts between them.
    const uint32_t hellos = proxy.Hellos();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_TRUE(Until([&] { return RtClientProbe::Statistics(client)[OpcUaCnt::Disconnects] >= 5; }, 30000));
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    EXPECT_GE(RtClientProbe::Statistics(client)[OpcUaCnt::Disconnects], 5u);
    EXPECT_LE(proxy.Hellos() - hellos, uint32_t(ms.count() / 200 + 1));
    EXPECT_EQ(Lines({"OPCUA: PlantHall1.OwnClientLineA: connected to"}).size(), 2u);
    EXPECT_EQ(Lines({"OPCUA: PlantHall1.OwnClientLineA: connection to", cut ? "lost" : "closed"}).size(), 1u);
    const auto resets = Sources("OPCUA: Error occured, reset Connection!");
    EXPECT_EQ(resets, cut ? std::vector<std::string>{} : std::vector<std::string>{"PlantHa~entLineA"});
    EXPECT_TRUE(Until([&] { return !Sources("OPCUA:Subscription: created with ID").empty(); }, 10000));
    EXPECT_EQ(Sources("OPCUA:Subscription: created with ID"), std::vector<std::string>{"PlantHa~entLineB"});
    for (const auto& l : rt->Router().Logger().Lines())
      EXPECT_TRUE(l.source == "PlantHa~entLineA" || l.source == "PlantHa~entLineB") << l.source << ": " << l.text;
    DumpOnFailure();
  }
}

INSTANTIATE_TEST_SUITE_P(Servers, RtClientDevices, ::testing::Values(ServerKind::NodeOpcua, ServerKind::Open62541),
                         ServerName);

}  // namespace
}  // namespace rtserver
