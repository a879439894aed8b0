// Test fixture of the own client's session: the runtime stand-in, a recording client
// callback with the client's timing parameters, and a session walked to OP.
#pragma once
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "client/opcua_rt_session.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/runtime.h"
#include "tests/support/result_print.h"
#include "tests/support/variant_builders.h"

namespace rtsession {

// What the session handed to its client, one record per callback.
struct Answer {
  std::string what;  // "read", "write", "call", "browse", "pass", "publish", "subscription", "items"
  uint32_t serviceResult = 0;
  uint32_t handle = 0;
  int32_t results = 0;
  std::vector<uint32_t> statuses;  // per result, where there is one
  std::vector<OpcUaDataValue> values;  // read results (copied scalars only)
  std::vector<double> doubles;         // call outputs of type Double
  std::vector<std::string> texts;      // call outputs of type String, browse names
  uint32_t typeId = 0;                 // pass-through: TypeId of the response
  uint32_t subscriptionId = 0;
  uint32_t notifications = 0;          // data-change notifications in a PublishResponse
  std::vector<uint32_t> available;     // AvailableSequenceNumbers
};

// Stands in for the session's owning client: each session callback is turned into one Answer and
// appended to answers, and the session reads its timing parameters through GetObjPara from params;
// reference counting only counts, so the object lives as long as the test or harness holding it.
class FakeClient : public IOpcUaRtSessionCallback, public IMxObject {
 public:
  std::vector<Answer> answers;
  int connectionClosed = 0;
  // GetObjPara serves only the ids in this map, each as a four-byte value, so a test can change or
  // erase an entry before Create to alter what the session reads at Initialize.
  std::map<uint32_t, uint32_t> params{{0x313000E, 30000}, {0x313000F, 5000}, {0x3138018, 10000},
                                      {0x3130003, 1000}, {0x3130004, 1000}};
  // Called after each record is stored, with a reference to the element in answers that the next
  // push_back or clear invalidates.
  std::function<void(const Answer&)> onAnswer;

  // IMxBase (owned by the test)
  uint32_t AddRef() override { return ++refs; }
  // Never deletes: the count only lets tests check that the session's AddRef and Release calls
  // balance.
  uint32_t Release() override { return --refs; }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    // Base and RtSessionCallback both answer with the callback pointer while Object answers with
    // the IMxObject pointer; under multiple inheritance these are different addresses, so a caller
    // must use the pointer for the interface it asked for.
    if (iid == MxIids::Base || iid == OpcUaIids::RtSessionCallback) *out = static_cast<IOpcUaRtSessionCallback*>(this);
    else if (iid == MxIids::Object) *out = static_cast<IMxObject*>(this);
    else return MX_E_NOINTERFACE;
    // Each successful query adds one reference that the caller must release.
    AddRef();
    return MX_OK;
  }

  // IOpcUaRtSessionCallback
  MxResult OnReadResponse(uint32_t sr, uint32_t handle, const OpcUaArray<OpcUaDataValue>& results,
                          const OpcUaArray<OpcUaDiagnosticInfo>&) override {
    Answer a = Base("read", sr, handle, results.Count());
    for (int32_t i = 0; i < results.Count(); ++i) {
      const OpcUaDataValue& dv = *results.At(uint32_t(i));
      // A result without the status-code bit in its mask is recorded as 0 rather than as its unset
      // status field.
      a.statuses.push_back((dv.mask & OpcUaDataValue::kStatusCode) ? dv.status.value : 0);
      OpcUaDataValue copy;
      copy.mask = dv.mask;
      copy.status = dv.status;
      // Only non-array values whose type id is at most kOpcUaTypeDouble are copied; any other
      // value leaves the copy's value empty, but mask and status are still kept so values stays
      // index-aligned with statuses.
      if (dv.value.Type() <= kOpcUaTypeDouble && !dv.value.IsArray()) copy.value = dv.value;
      a.values.push_back(copy);
      // String results go to texts instead, a null Data becoming "", so texts has one entry per
      // string result rather than one per result.
      if (dv.value.Type() == kOpcUaTypeString && !dv.value.IsArray() && dv.value.Object() != nullptr) {
        const auto* s = static_cast<const OpcUaString*>(dv.value.Object());
        a.texts.push_back(s->Data() ? s->Data() : "");
      }
    }
    Add(a);
    return MX_OK;
  }
  MxResult OnWriteResponse(uint32_t sr, uint32_t handle, const OpcUaArray<OpcUaStatusCode>& results,
                           const OpcUaArray<OpcUaDiagnosticInfo>&) override {
    Answer a = Base("write", sr, handle, results.Count());
    for (int32_t i = 0; i < results.Count(); ++i) a.statuses.push_back(results.At(uint32_t(i))->value);
    Add(a);
    return MX_OK;
  }
  MxResult OnCallResponse(uint32_t sr, uint32_t handle, const OpcUaArray<CallMethodResult>& results,
                          const OpcUaArray<OpcUaDiagnosticInfo>&) override {
    Answer a = Base("call", sr, handle, results.Count());
    for (int32_t i = 0; i < results.Count(); ++i) {
      const CallMethodResult& r = *results.At(uint32_t(i));
      a.statuses.push_back(r.StatusCode.value);
      for (int32_t j = 0; j < r.OutputArguments.Count(); ++j) {
        const OpcUaVariant& v = *r.OutputArguments.At(uint32_t(j));
        // Outputs of every result are flattened in order into doubles and texts; which result an
        // output came from is not kept.
        if (v.Type() == kOpcUaTypeDouble) a.doubles.push_back(v.Scalar<double>());
        if (v.Type() == kOpcUaTypeString && v.Object() != nullptr)
          a.texts.push_back(static_cast<const OpcUaString*>(v.Object())->Data());
      }
    }
    Add(a);
    return MX_OK;
  }
  void OnBrowseResponse(uint32_t sr, uint32_t handle, const OpcUaArray<BrowseResult>& results,
                        const OpcUaArray<OpcUaDiagnosticInfo>&) override {
    // texts collects the browse names of all references of all results in one list, while statuses
    // keeps one entry per BrowseResult.
    Answer a = Base("browse", sr, handle, results.Count());
    for (int32_t i = 0; i < results.Count(); ++i) {
      const BrowseResult& r = *results.At(uint32_t(i));
      a.statuses.push_back(r.StatusCode.value);
      for (int32_t j = 0; j < r.References.Count(); ++j) {
        const OpcUaQualifiedName& name = r.References.At(uint32_t(j))->BrowseName;
        a.texts.push_back(name.Data() ? name.Data() : "");
      }
    }
    Add(a);
  }
  void OnRequestHandleResponse(uint32_t sr, uint32_t handle, const OpcUaExtensionObject* response) override {
    Answer a = Base("pass", sr, handle, 0);
    // A pass-through answer keeps only the response's TypeId, with 0 standing for a null response.
    a.typeId = response != nullptr ? response->GetTypeId() : 0;
    Add(a);
  }
  void OnConnectionClosed() override { ++connectionClosed; }
  MxResult GetHostName(char* buffer, uint32_t size) override {
    // snprintf cuts the name to fit size, so a short buffer gets a truncated, terminated name.
    std::snprintf(buffer, size, "testhost");
    return MX_OK;
  }
  void OnDataChange(const PublishResponse& response, uint32_t handle) override {
    // The publish record takes its serviceResult from the response header and has results 0.
    Answer a = Base("publish", response.ResponseHeader.ServiceResult.value, handle, 0);
    a.subscriptionId = response.SubscriptionId;
    for (int32_t i = 0; i < response.AvailableSequenceNumbers.Count(); ++i)
      a.available.push_back(*response.AvailableSequenceNumbers.At(uint32_t(i)));
    const auto& data = response.NotificationMessage.NotificationData;
    for (int32_t i = 0; i < data.Count(); ++i) {
      const OpcUaExtensionObject* body = data.At(uint32_t(i))->Body();
      // Only DataChangeNotification bodies add to notifications; with two such bodies of 3 and 2
      // items it becomes 5, and other notification types add nothing.
      if (body != nullptr && body->GetTypeId() == DataChangeNotification::kTypeId)
        a.notifications += uint32_t(static_cast<const DataChangeNotification*>(body)->MonitoredItems.Count());
    }
    Add(a);
  }
  // The revised interval and counts are ignored; only the subscription id is recorded.
  void OnCreateSubscriptionResponse(uint32_t sr, uint32_t handle, uint32_t subscriptionId, double, uint32_t,
                                    uint32_t) override {
    Answer a = Base("subscription", sr, handle, 0);
    a.subscriptionId = subscriptionId;
    Add(a);
  }
  void OnCreateMonitoredItemsResponse(uint32_t sr, uint32_t handle,
                                      const OpcUaArray<MonitoredItemCreateResult>& results,
                                      const OpcUaArray<OpcUaDiagnosticInfo>&) override {
    Answer a = Base("items", sr, handle, results.Count());
    for (int32_t i = 0; i < results.Count(); ++i) a.statuses.push_back(results.At(uint32_t(i))->StatusCode.value);
    Add(a);
  }

  // IMxObject: the client's parameters that the session reads.
  MxResult GetClassId(MxGuid*) override { return MX_E_NOTIMPL; }
  // Returns the same id that SessionHarness sets as the session's parent and passes to Initialize.
  MxResult GetObjectId(uint32_t* id) override {
    *id = 0x7100001;
    return MX_OK;
  }
  MxResult GetObjectName(char*, uint32_t) override { return MX_E_NOTIMPL; }
  MxResult SetObjectId(uint32_t) override { return MX_E_NOTIMPL; }
  MxResult SetObjectName(const char*) override { return MX_E_NOTIMPL; }
  MxResult SetObjState(uint32_t, IMxObjectServer*, const uint8_t*, uint32_t) override { return MX_E_NOTIMPL; }
  MxResult GetObjState(uint32_t*) override { return MX_E_NOTIMPL; }
  // Copies the four-byte value into the caller's buffer *data and sets *length to 4; an unknown id
  // or a buffer shorter than 4 gets MX_E_PARAM_NOT_SERVED and leaves the buffer untouched.
  MxResult GetObjPara(uint32_t id, uint32_t* length, void** data, uint32_t) override {
    auto it = params.find(id);
    if (it == params.end() || *length < 4) return MX_E_PARAM_NOT_SERVED;
    std::memcpy(*data, &it->second, 4);
    *length = 4;
    return MX_OK;
  }
  MxResult SetObjPara(uint32_t, uint32_t, const void*, uint32_t) override { return MX_E_NOTIMPL; }
  MxResult GetParentId(uint32_t*) override { return MX_E_NOTIMPL; }
  MxResult SetParentId(uint32_t) override { return MX_E_NOTIMPL; }

  size_t Count(const std::string& what) const {
    size_t n = 0;
    for (const auto& a : answers) n += a.what == what;
    return n;
  }
  // Searches from the newest record; the pointer stays valid only until answers grows or is
  // cleared.
  const Answer* Last(const std::string& what) const {
    for (auto it = answers.rbegin(); it != answers.rend(); ++it)
      if (it->what == what) return &*it;
    return nullptr;
  }

  int refs = 0;

 private:
  static Answer Base(const char* what, uint32_t sr, uint32_t handle, int32_t results) {
    Answer a;
    a.what = what;
    a.serviceResult = sr;
    a.handle = handle;
    a.results = results;
    return a;
  }
  void Add(const Answer& a) {
    answers.push_back(a);
    if (onAnswer) onAnswer(answers.back());
  }
};

// A clock that tests can hold and move; Release gives the real clock back.
class TestClock {
 public:
  // Snapshots the real time once and installs a clock that returns s_now, so time stands still
  // until AdvanceMs moves it.
  static void Hold() {
    OsQuerySystemTime(&s_now);
    MxOsControl::SetClock([](void*) { return s_now; }, nullptr);
  }
  // The clock counts in units of a ten-thousandth of a millisecond: AdvanceMs(61000) adds
  // 610,000,000 to s_now.
  static void AdvanceMs(int64_t ms) { s_now += ms * 10000; }
  // s_now keeps its last value; the next Hold reloads it from the real clock.
  static void Release() { MxOsControl::SetClock(nullptr, nullptr); }

 private:
  static inline int64_t s_now = 0;
};

// The session under test, created through the runtime stand-in and walked to OP.
class SessionHarness {
 public:
  SessionHarness() {
    // The path is static so the string handed to SetBootProjectPath stays alive for the whole
    // process.
    static const std::string boot = std::string(DZ_BINARY_DIR) + "/rt_session_boot";
    std::filesystem::create_directories(boot);
    MxOsControl::SetBootProjectPath(boot.c_str());
  }
  ~SessionHarness() { Destroy(); }

  bool Create() {
    // Test programs side by side share the boot folder: the first one creates the
    // session's own key and certificate while the others wait.
    const std::string lockPath = std::string(DZ_BINARY_DIR) + "/rt_session_boot.lock";
    // If the lock file cannot be opened, creation goes on without the lock.
    int lock = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // Blocks until no other test program holds the lock; closing the descriptor below releases it.
    if (lock >= 0) flock(lock, LOCK_EX);
    bool ok = CreateLocked();
    if (lock >= 0) close(lock);
    return ok;
  }
  bool CreateLocked() {
    void* out = nullptr;
    if (MxFailed(CreateOpcUaRtSession(OpcUaClsids::RtSession, MxIids::Object, &out))) return false;
    object = static_cast<IMxObject*>(out);
    // The static cast assumes the created object is a COpcUaRtSession derived from IMxObject.
    session = static_cast<COpcUaRtSession*>(object);
    EXPECT_EQ(object->SetObjectId(0x7200001), MX_OK);
    EXPECT_EQ(object->SetObjectName("OpcUa Rt Client Session"), MX_OK);
    EXPECT_EQ(object->SetParentId(0x7100001), MX_OK);
    // The states must be walked in order Preop, Safeop, Op; a failure returns false with object
    // already set, so Destroy still steps it down and releases it.
    if (MxFailed(object->SetObjState(kMxStatePreop, &runtime.Server(), nullptr, 0))) return false;
    if (MxFailed(object->SetObjState(kMxStateSafeop, &runtime.Server(), nullptr, 0))) return false;
    // Initialize runs between Safeop and Op, and its result is kept for tests to check rather than
    // ending creation.
    initResult = session->Initialize(&client, 0x7100001);
    return MxSucceeded(object->SetObjState(kMxStateOp, &runtime.Server(), nullptr, 0));
  }
  void Destroy() {
    if (object == nullptr) return;
    // Disconnecting first ends the connection and any waiting requests before the states go down
    // in the reverse of Create's order.
    session->Disconnect();  // as the client does when it leaves OP
    for (uint32_t state : {kMxStateSafeop, kMxStatePreop, kMxStateInit})
      EXPECT_EQ(object->SetObjState(state, &runtime.Server(), nullptr, 0), MX_OK);
    object->Release();
    // Clearing the pointers makes a second Destroy, such as the destructor's after an explicit
    // call, return at once.
    object = nullptr;
    session = nullptr;
  }

  // Cycles until pred holds, a little apart so that the server can answer; false when
  // it did not hold within maxCycles.
  bool CycleUntil(const std::function<bool()>& pred, int maxCycles = 20000) {
    // The predicate is tested both before and after each cycle, and the 200 µs pause gives the
    // server time to answer; the default 20000 cycles mean at least 4 s of sleeping before giving
    // up.
    for (int i = 0; i < maxCycles; ++i) {
      if (pred()) return true;
      EXPECT_EQ(session->Cycle(), MX_OK);
      if (pred()) return true;
      usleep(200);
    }
    // One last check after the final pause, so an answer that arrived during it still counts.
    return pred();
  }
  bool WaitConnected() { return CycleUntil([&] { return session->IsConnected(); }); }
  bool WaitAnswers(size_t n) { return CycleUntil([&] { return client.answers.size() >= n; }); }
  std::string Log() {
    std::string all;
    for (const auto& e : runtime.Server().LogEntries()) all += e.text + "\n";
    return all;
  }

  // runtime is declared before client and the session pointers, and the destructor body calls
  // Destroy before any member is destroyed, so the runtime's server is still alive for the state
  // changes.
  mxrt::CRuntime runtime;
  FakeClient client;
  IMxObject* object = nullptr;
  COpcUaRtSession* session = nullptr;
  MxResult initResult = MX_OK;
};

// A ReadValueId array of Value attributes of nodes in one namespace.
inline void AddRead(OpcUaArray<ReadValueId>* nodes, uint16_t ns, const char* id, uint32_t attribute = 13) {
  // A null id leaves the NodeId in its default state; attribute 13 is the default.
  ReadValueId node;
  if (id != nullptr) {
    EXPECT_EQ(dztest::SetString(node.NodeId, ns, id), MX_OK);
  }
  node.AttributeId = attribute;
  EXPECT_EQ(nodes->Append(node), MX_OK);
}
inline void AddRead(OpcUaArray<ReadValueId>* nodes, uint16_t ns, uint32_t numeric, uint32_t attribute = 13) {
  ReadValueId node;
  // Numeric overload: the same entry with a numeric NodeId, for ids such as 2256 used by the
  // tests.
  node.NodeId.SetNumeric(ns, numeric);
  node.AttributeId = attribute;
  EXPECT_EQ(nodes->Append(node), MX_OK);
}

}  // namespace rtsession
