// Fuzz target: the own client's session taking arbitrary bytes from its server.
// Byte 0 chooses the moment: even, after the session is active with requests of
// every kind awaiting answers (request ids 5 to 13 on channel 0x55, token 0x77);
// odd, right after HEL, where ACK, OPN and ERR are expected. The rest arrives in
// pieces of (byte 1 + 1) bytes, one piece per cycle.
#include <cstdint>
#include <cstdio>
#include <memory>

#include "../client/rt_session_fake_peer.h"
#include "client/opcua_rt_session.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/runtime.h"

namespace {

// A client that takes every answer and does nothing with it.
class NullClient final : public IOpcUaRtSessionCallback {
 public:
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    if (iid == MxIids::Base || iid == OpcUaIids::RtSessionCallback) {
      *out = static_cast<IOpcUaRtSessionCallback*>(this);
      return MX_OK;
    }
    *out = nullptr;
    return MX_E_NOINTERFACE;
  }
  MxResult OnReadResponse(uint32_t, uint32_t, const OpcUaArray<OpcUaDataValue>& r,
                          const OpcUaArray<OpcUaDiagnosticInfo>&) override {
    Touch(r.Count());
    return MX_OK;
  }
  MxResult OnWriteResponse(uint32_t, uint32_t, const OpcUaArray<OpcUaStatusCode>& r,
                           const OpcUaArray<OpcUaDiagnosticInfo>&) override {
    Touch(r.Count());
    return MX_OK;
  }
  MxResult OnCallResponse(uint32_t, uint32_t, const OpcUaArray<CallMethodResult>& r,
                          const OpcUaArray<OpcUaDiagnosticInfo>&) override {
    Touch(r.Count());
    return MX_OK;
  }
  void OnBrowseResponse(uint32_t, uint32_t, const OpcUaArray<BrowseResult>& r,
                        const OpcUaArray<OpcUaDiagnosticInfo>&) override {
    Touch(r.Count());
  }
  void OnRequestHandleResponse(uint32_t, uint32_t, const OpcUaExtensionObject* r) override {
    Touch(r != nullptr ? int32_t(r->GetTypeId()) : 0);
  }
  void OnConnectionClosed() override {}
  MxResult GetHostName(char* buffer, uint32_t size) override {
    std::snprintf(buffer, size, "fuzz");
    return MX_OK;
  }
  void OnDataChange(const PublishResponse& r, uint32_t) override {
    Touch(r.NotificationMessage.NotificationData.Count());
  }
  void OnCreateSubscriptionResponse(uint32_t, uint32_t, uint32_t id, double, uint32_t, uint32_t) override {
    Touch(int32_t(id));
  }
  void OnCreateMonitoredItemsResponse(uint32_t, uint32_t, const OpcUaArray<MonitoredItemCreateResult>& r,
                                      const OpcUaArray<OpcUaDiagnosticInfo>&) override {
    Touch(r.Count());
  }

 private:
  void Touch(int32_t v) { m_sink = m_sink + uint32_t(v); }
  volatile uint32_t m_sink = 0;
};

void SendRequestsOfEveryKind(COpcUaRtSession* s) {
  OpcUaArray<ReadValueId> reads;
  MxIgnore(reads.Append(ReadValueId()), "fuzzing: every result is an outcome to explore");
  MxIgnore(s->Read(0x1000, 0, 3, &reads), "fuzzing: every result is an outcome to explore");
  OpcUaArray<WriteValue> writes;
  MxIgnore(writes.Append(WriteValue()), "fuzzing: every result is an outcome to explore");
  MxIgnore(s->Write(0x2000, &writes), "fuzzing: every result is an outcome to explore");
  OpcUaArray<CallMethodRequest> calls;
  MxIgnore(calls.Append(CallMethodRequest()), "fuzzing: every result is an outcome to explore");
  MxIgnore(s->Call(0x5000, &calls), "fuzzing: every result is an outcome to explore");
  PublishRequest publish;
  MxIgnore(s->SendRequest(0xB00B, &publish), "fuzzing: every result is an outcome to explore");
  QueryFirstRequest query;
  MxIgnore(s->SendRequest(0x3000, &query), "fuzzing: every result is an outcome to explore");
  CreateSubscriptionRequest subscription;
  MxIgnore(s->SendRequest(0xB000, &subscription), "fuzzing: every result is an outcome to explore");
  CreateMonitoredItemsRequest items;
  MxIgnore(s->SendRequest(0xB010, &items), "fuzzing: every result is an outcome to explore");
  OpcUaArray<BrowseDescription> browse;
  MxIgnore(browse.Append(BrowseDescription()), "fuzzing: every result is an outcome to explore");
  MxIgnore(s->Browse(0x6000, ViewDescription(), 0, &browse), "fuzzing: every result is an outcome to explore");
}

}  // namespace

// One runtime, peer and session for the whole run (setting the session up seeds its
// security provider, which is slow); every input starts a fresh connection.
struct Harness {
  mxrt::CRuntime runtime;
  NullClient client;
  rtsession::FakePeer peer;
  IMxObject* object = nullptr;
  COpcUaRtSession* session = nullptr;
  Harness() {
    // A clock that moves a millisecond with every reading: waits and supervision
    // time-outs come within a bounded number of cycles.
    MxOsControl::SetClock(
        [](void*) {
          static int64_t now = 133862484300000000LL;
          return now += 10000;
        },
        nullptr);
    peer.Install(runtime.Server());
    void* out = nullptr;
    if (MxFailed(CreateOpcUaRtSession(OpcUaClsids::RtSession, MxIids::Object, &out))) return;
    object = static_cast<IMxObject*>(out);
    session = static_cast<COpcUaRtSession*>(object);
    MxIgnore(object->SetObjState(kMxStatePreop, &runtime.Server(), nullptr, 0),
             "fuzzing: every result is an outcome to explore");
    MxIgnore(object->SetObjState(kMxStateSafeop, &runtime.Server(), nullptr, 0),
             "fuzzing: every result is an outcome to explore");
    MxIgnore(session->Initialize(&client, 0),
             "fuzzing: every result is an outcome to explore");  // without PKI store: nothing here needs it
    MxIgnore(object->SetObjState(kMxStateOp, &runtime.Server(), nullptr, 0),
             "fuzzing: every result is an outcome to explore");
  }
};

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > 1u << 20) return 0;
  static Harness* h = new Harness();
  if (h->session == nullptr) return 0;
  COpcUaRtSession* session = h->session;
  rtsession::FakePeer& peer = h->peer;
  const bool early = (data[0] & 1) != 0;
  static const char kUrl[] = "opc.tcp://fuzz:4840";
  peer.sent.clear();
  peer.piece = 1u << 20;
  peer.mute = early;
  peer.answerReads = false;
  MxIgnore(session->Connect(kUrl, sizeof kUrl), "fuzzing: every result is an outcome to explore");
  for (int i = 0; i < 10 && !session->IsConnected(); ++i)
    MxIgnore(session->Cycle(), "fuzzing: every result is an outcome to explore");
  if (!early) {
    MxIgnore(session->Cycle(), "fuzzing: every result is an outcome to explore");  // the keep-alive (request id 5)
    SendRequestsOfEveryKind(session);
  }
  peer.piece = uint32_t(data[1]) + 1;
  peer.Inject(std::vector<uint8_t>(data + 2, data + size));
  const size_t cycles = (size - 2) / peer.piece + 4;
  for (size_t i = 0; i < cycles && i < 100000; ++i)
    MxIgnore(session->Cycle(), "fuzzing: every result is an outcome to explore");
  session->Disconnect();
  return 0;
}
