// The own client device in the runtime stand-in with a scripted session in place of
// the real one: the session records what the client asks of it, and the test answers
// through the client's session callback, cycle by cycle. Node and method children are
// the real objects, created as the runtime creates them.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/opcua_method.h"
#include "client/opcua_node.h"
#include "client/opcua_rt_client.h"
#include "module/base/mx_result_text.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/io_parent.h"
#include "runtime/project.h"
#include "runtime/runtime.h"
#include "rt_client_probe.h"
#include "tests/support/result_print.h"

namespace rttest {

using Bytes = std::vector<uint8_t>;

// Appends v least significant byte first, so Put32(b, 0x01020304) adds 04 03 02 01; every encoder
// below builds its words this way.
inline void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
inline Bytes U32(uint32_t v) {
  Bytes b;
  Put32(b, v);
  return b;
}
// Reads four bytes least significant first; the cast on p[3] keeps the shift into the top bit from
// overflowing the int that a byte promotes to, so bytes 00 00 00 80 give 0x80000000.
inline uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }
// Joins the parts in the order given; Cat({U32(1), U32(7), Text("urn:old")}) is 15 bytes.
inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  return b;
}
// Node-id block of a numeric NodeId.
inline Bytes NumericBlock(uint16_t ns, uint32_t id) {
  // The namespace index goes in two little-endian bytes, then two zero bytes, then the words 2 and
  // 4 and the id, so NumericBlock(2, 7) is 16 bytes.
  Bytes b = {uint8_t(ns), uint8_t(ns >> 8), 0, 0};
  Put32(b, 2);
  Put32(b, 4);
  Put32(b, id);
  return b;
}
// Eight words: input offset and size in the third and fourth, output offset and size in the
// seventh and eighth, and 1 in the sixth.
inline Bytes RuntimeContext(uint32_t inOffset, uint32_t inSize, uint32_t outOffset, uint32_t outSize) {
  Bytes b;
  for (uint32_t v : {0u, 0u, inOffset, inSize, 0u, 1u, outOffset, outSize}) Put32(b, v);
  return b;
}

// Encoded DataValues: a value (its encoded Variant), optionally a status and a
// server time stamp.
inline Bytes DataValue(const Bytes& variant, uint32_t status = 0, int64_t serverTime = 0) {
  // A status or time stamp of zero is left out and its mask bit stays clear, so an explicit zero
  // status cannot be encoded; DataValue(v, 0x80000000) sets the status bit and appends that word
  // after the Variant.
  uint8_t mask = 0x01 | (status != 0 ? 0x02 : 0) | (serverTime != 0 ? 0x08 : 0);
  Bytes b = {mask};
  b.insert(b.end(), variant.begin(), variant.end());
  if (status != 0) Put32(b, status);
  if (serverTime != 0)
    for (int i = 0; i < 8; ++i) b.push_back(uint8_t(uint64_t(serverTime) >> (8 * i)));
  return b;
}
// Mask with only the status bit: a DataValue with no value, as a server sends for a failed node.
inline Bytes StatusOnly(uint32_t status) {
  Bytes b = {0x02};
  Put32(b, status);
  return b;
}
// Type byte then the value little-endian, so Int32Variant(-1) is 06 FF FF FF FF.
inline Bytes Int32Variant(int32_t v) { return Cat({{6}, U32(uint32_t(v))}); }
inline Bytes NodeIdVariant(uint16_t ns, uint32_t id) {  // four-byte form (ns < 256, id < 65536)
  // Only the low byte of ns and the low two bytes of id are kept, so larger values are cut without
  // notice.
  return {17, 1, uint8_t(ns), uint8_t(id), uint8_t(id >> 8)};
}
// Count word, then each string as a length word and its bytes: {"ab"} gives 8c, 01 00 00 00, 02 00
// 00 00, 'a', 'b'.
inline Bytes StringArrayVariant(const std::vector<std::string>& items) {
  Bytes b = {0x8c};
  Put32(b, uint32_t(items.size()));
  for (const auto& s : items) {
    Put32(b, uint32_t(s.size()));
    b.insert(b.end(), s.begin(), s.end());
  }
  return b;
}

// What the client asked of the session.
struct ReadCall {
  uint32_t handle;
  int32_t timestamps;
  std::vector<std::pair<OpcUaNodeId, uint32_t>> ids;  // NodeId, AttributeId
};
struct WriteCall {
  uint32_t handle;
  std::vector<std::pair<OpcUaNodeId, Bytes>> values;  // NodeId, encoded Variant
};

// Records what the client asks of the session; the test sets connected and sendResult to steer it
// and answers through callback. It lives inside the fixture, so references only count and never
// free it.
class FakeSession final : public IOpcUaRtSession, public IMxObject {
 public:
  // Starts at 1 for the fixture's own hold; TearDown expects 1 again, so every reference the
  // client took must have been released.
  uint32_t refs = 1;
  IOpcUaRtSessionCallback* callback = nullptr;
  bool connected = false;
  // Returned by each send method; a failure makes Read, Write, Call and SendRequest record nothing
  // while still emptying the client's arrays.
  MxResult sendResult = MX_OK;
  int connects = 0, connectExs = 0, disconnects = 0, cycles = 0, initializes = 0;
  std::string url;
  uint32_t tokenType = 0;
  std::vector<ReadCall> reads;
  uint32_t encodedReads = 0;  // reads given as encoded NodesToRead
  Bytes lastEncoded;
  std::vector<std::pair<OpcUaNodeId, uint32_t>> lastIds;
  std::vector<WriteCall> writes;
  std::vector<std::pair<uint32_t, Bytes>> calls;        // handle, encoded CallMethodRequest array
  std::vector<std::pair<uint32_t, uint32_t>> requests;  // handle, binary-encoding id
  std::vector<Bytes> requestBodies;
  std::vector<uint32_t> states;
  uint32_t objectId = 0, parentId = 0;
  std::string name;
  std::function<void()> onCycle;  // answers that arrive while the session polls

  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    if (iid == OpcUaIids::RtSession) {
      *out = static_cast<IOpcUaRtSession*>(this);
    } else if (iid == MxIids::Object || iid == MxIids::Object2 || iid == MxIids::Base) {
      *out = static_cast<IMxObject*>(this);
    } else {
      *out = nullptr;
      return MX_E_NOINTERFACE;
    }
    // Only a served interface adds a reference; the refused case leaves refs untouched.
    ++refs;
    return MX_OK;
  }
  // IOpcUaRtSession
  MxResult Initialize(IOpcUaRtSessionCallback* cb, uint32_t) override {
    callback = cb;
    ++initializes;
    return MX_OK;
  }
  MxResult SetCallback(IOpcUaRtSessionCallback*, uint32_t) override { return MX_OK; }
  MxResult Connect(const char* u, uint32_t length) override {
    ++connects;
    // strnlen stops at a terminator inside length, so a URL passed with trailing zero bytes is
    // recorded without them.
    url.assign(u, strnlen(u, length));
    return MX_OK;
  }
  MxResult ConnectEx(const char* u, uint32_t length, const char*, uint32_t, const char*, uint32_t, uint32_t token,
                     uint32_t, uint32_t) override {
    ++connectExs;
    tokenType = token;
    url.assign(u, strnlen(u, length));
    return MX_OK;
  }
  bool IsConnected() override { return connected; }
  MxResult Cycle() override {
    ++cycles;
    if (onCycle) onCycle();
    return MX_OK;
  }
  MxResult Read(uint32_t handle, double, uint32_t timestamps, OpcUaArray<ReadValueId>* ids) override {
    if (MxSucceeded(sendResult)) {
      ReadCall c{handle, int32_t(timestamps), {}};
      for (int32_t i = 0; i < ids->Count(); ++i) c.ids.emplace_back((*ids)[uint32_t(i)].NodeId, (*ids)[uint32_t(i)].AttributeId);
      reads.push_back(c);
    }
    // The array is emptied whether or not the send failed, so the client gets its array back empty
    // either way.
    ids->Clear();
    return sendResult;
  }
  // Recorded as Read records it; the same encoded list again is not decoded again (the
  // client's steady reads allocate nothing, the runtime allocator counts).
  MxResult ReadEncoded(uint32_t handle, double, uint32_t timestamps, const uint8_t* nodes,
                       uint32_t length) override {
    // Counts every call, failed ones included, before looking at sendResult.
    ++encodedReads;
    if (MxFailed(sendResult)) return sendResult;
    // Only a list that differs from the previous one is decoded; an identical list reuses lastIds,
    // so repeated reads add no decoding work.
    if (Bytes(nodes, nodes + length) != lastEncoded) {
      OpcUaArray<ReadValueId> ids;
      uint32_t at = 0;
      EXPECT_EQ(ids.Decode(nodes, &at, length), MX_OK);
      // The list must be used up exactly; trailing bytes fail the test.
      EXPECT_EQ(at, length);
      lastEncoded.assign(nodes, nodes + length);
      lastIds.clear();
      for (int32_t i = 0; i < ids.Count(); ++i)
        lastIds.emplace_back(ids[uint32_t(i)].NodeId, ids[uint32_t(i)].AttributeId);
    }
    reads.push_back(ReadCall{handle, int32_t(timestamps), lastIds});
    return sendResult;
  }
  MxResult Write(uint32_t handle, OpcUaArray<WriteValue>* values) override {
    if (MxSucceeded(sendResult)) {
      WriteCall c{handle, {}};
      for (int32_t i = 0; i < values->Count(); ++i) {
        const WriteValue& w = (*values)[uint32_t(i)];
        // Each value is encoded into 256 bytes and cut to its length; a larger value fails the
        // EXPECT.
        Bytes v(256);
        uint32_t at = 0;
        EXPECT_EQ(w.Value.value.Encode(v.data(), &at, 256), MX_OK);
        v.resize(at);
        c.values.emplace_back(w.NodeId, v);
      }
      writes.push_back(c);
    }
    values->Clear();
    return sendResult;
  }
  MxResult Call(uint32_t handle, OpcUaArray<CallMethodRequest>* methods) override {
    if (MxSucceeded(sendResult)) {
      Bytes b(4096);
      uint32_t at = 0;
      EXPECT_EQ(methods->Encode(b.data(), &at, 4096), MX_OK);
      b.resize(at);
      calls.emplace_back(handle, b);
    }
    methods->Clear();
    return sendResult;
  }
  MxResult SendRequest(uint32_t handle, const OpcUaExtensionObject* request) override {
    // A null request is refused before sendResult is looked at, and is never recorded.
    if (request == nullptr) return MX_E_INVALID_PARAM;
    if (MxSucceeded(sendResult)) {
      requests.emplace_back(handle, request->GetBinaryEncodingId());
      Bytes b(4096);
      uint32_t at = 0;
      EXPECT_EQ(request->Encode(b.data(), &at, 4096), MX_OK);
      b.resize(at);
      requestBodies.push_back(b);
    }
    return sendResult;
  }
  // Browse records nothing and always answers with an empty list.
  MxResult Browse(uint32_t, const ViewDescription&, uint32_t, OpcUaArray<BrowseDescription>* nodes) override {
    nodes->Clear();
    return MX_OK;
  }
  void Disconnect() override {
    ++disconnects;
    connected = false;
  }
  // IMxObject
  MxResult GetClassId(MxGuid* c) override {
    *c = OpcUaClsids::RtSession;
    return MX_OK;
  }
  MxResult GetObjectId(uint32_t* id) override {
    *id = objectId;
    return MX_OK;
  }
  MxResult GetObjectName(char* buffer, uint32_t size) override {
    std::snprintf(buffer, size, "%s", name.c_str());
    return MX_OK;
  }
  MxResult SetObjectId(uint32_t id) override {
    objectId = id;
    return MX_OK;
  }
  MxResult SetObjectName(const char* n) override {
    name = n;
    return MX_OK;
  }
  MxResult SetObjState(uint32_t s, IMxObjectServer*, const uint8_t*, uint32_t) override {
    states.push_back(s);
    return MX_OK;
  }
  MxResult GetObjState(uint32_t* s) override {
    *s = states.empty() ? kMxStateInit : states.back();
    return MX_OK;
  }
  MxResult GetObjPara(uint32_t, uint32_t*, void**, uint32_t) override { return MX_E_PARAM_NOT_SERVED; }
  MxResult SetObjPara(uint32_t, uint32_t, const void*, uint32_t) override { return MX_E_PARAM_NOT_SERVED; }
  MxResult GetParentId(uint32_t* p) override {
    *p = parentId;
    return MX_OK;
  }
  MxResult SetParentId(uint32_t p) override {
    parentId = p;
    return MX_OK;
  }
};

constexpr uint32_t kTaskId = 0x3000011;
constexpr uint32_t kParentId = 0x3000100;
constexpr uint32_t kClientId = 0x3130400;
constexpr const char* kUrl = "opc.tcp://127.0.0.1:4840";

class RtClientTest : public ::testing::Test {
 protected:
  // ctx is the address of now, handed over in SetUp, so the client sees whatever Advance has made
  // of it.
  static int64_t Clock(void* ctx) { return *static_cast<int64_t*>(ctx); }

  void SetUp() override {
    // Taken before anything is created, so TearDown can compare the live block count and show any
    // block the client leaves behind.
    m_live = MxOsControl::LiveBlocks();
    MxOsControl::SetClock(&Clock, &now);
    rt = std::make_unique<mxrt::CRuntime>();
    // Queued routing holds messages until PumpAll, so Cycle, Log and Destroy pump explicitly.
    rt->Router().SetQueued(true);
    task = rt->AddTask(kTaskId, 1000000);
    parent = std::make_unique<mxrt::CIoParent>(rt->Router(), kParentId, 256, 256);
    ASSERT_EQ(parent->Attach(&rt->Server(), task), MX_OK);
    // Each session the client creates is this fixture's FakeSession; QueryInterface adds the
    // reference the client later releases.
    rt->Server().RegisterRuntimeClass(OpcUaClsids::RtSession, [this](const MxGuid& iid, void** out) {
      return session.QueryInterface(iid, out);
    });
  }

  void TearDown() override {
    // Children go down in reverse order of creation, through SAFEOP to INIT, and must be freed by
    // their last Release.
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
      EXPECT_EQ((*it)->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0), MX_OK);
      EXPECT_EQ((*it)->SetObjState(kMxStateInit, &rt->Server(), nullptr, 0), MX_OK);
      EXPECT_EQ((*it)->Release(), 0u);
    }
    children.clear();
    Destroy();
    // The decoded arrays are dropped before the bytes they were decoded from, and both only after
    // the client is gone.
    arrays.clear();
    keep.clear();
    parent.reset();
    rt.reset();
    MxOsControl::SetClock(nullptr, nullptr);
    // Clock and allocation failure are reset so one test cannot leave them set for the next.
    MxOsControl::FailAllocation(0);
    EXPECT_EQ(session.refs, 1u);
    EXPECT_EQ(MxOsControl::LiveBlocks(), m_live);
  }

  std::vector<mxrt::ParamSpec> Params(std::vector<mxrt::ParamSpec> extra = {}) {
    std::vector<mxrt::ParamSpec> p = {
        {0, OpcUaRtClientPid::EndpointUrl, Text(kUrl)},
        {0, OpcUaRtClientPid::RuntimeContext, RuntimeContext(0, 16, 0, 16)},
    };
    // Extra parameters follow the URL and runtime context, so they are handed over after those
    // two.
    p.insert(p.end(), extra.begin(), extra.end());
    return p;
  }

  MxResult Create(const std::vector<mxrt::ParamSpec>& params, uint32_t state = kMxStateOp,
                  uint32_t parentId = kParentId) {
    void* out = nullptr;
    MxResult r = CreateOpcUaRtClient(MxClsid(0x031300A0), MxIids::Object, &out);
    if (MxFailed(r)) return r;
    // obj and client are set before any state change, so Destroy can take down an object whose
    // transition failed.
    obj = static_cast<IMxObject*>(out);
    client = static_cast<COpcUaRtClient*>(obj);
    EXPECT_EQ(obj->SetObjectId(kClientId), MX_OK);
    EXPECT_EQ(obj->SetObjectName("RtClient"), MX_OK);
    EXPECT_EQ(obj->SetParentId(parentId), MX_OK);
    list = mxrt::BuildParamList(params);
    // For OP the parameters travel with the step to SAFEOP and OP follows without any; any other
    // target takes the parameters directly and stops there, returning that step's result.
    r = obj->SetObjState(state == kMxStateOp ? kMxStateSafeop : state, &rt->Server(), list.data(),
                         uint32_t(list.size()));
    if (MxFailed(r) || state != kMxStateOp) return r;
    return obj->SetObjState(kMxStateOp, &rt->Server(), nullptr, 0);
  }

  void Destroy() {
    if (obj == nullptr) return;
    uint32_t s = 0;
    EXPECT_EQ(obj->GetObjState(&s), MX_OK);
    if (s == kMxStateOp) {
      EXPECT_EQ(obj->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0), MX_OK);
    }
    // Messages still queued from the client's shutdown are delivered before INIT, where it is
    // released.
    rt->Router().PumpAll();
    EXPECT_EQ(obj->SetObjState(kMxStateInit, &rt->Server(), nullptr, 0), MX_OK);
    EXPECT_EQ(obj->Release(), 0u);
    obj = nullptr;
    client = nullptr;
  }

  IMxObject* CreateChild(MxResult (*create)(const MxGuid&, const MxGuid&, void**), uint32_t id, const char* name,
                         const std::vector<mxrt::ParamSpec>& params) {
    void* out = nullptr;
    if (MxFailed(create(MxClsid(0x03130081), MxIids::Object, &out))) return nullptr;
    auto* o = static_cast<IMxObject*>(out);
    // Kept before its state changes, so TearDown takes it down even when one of those steps fails;
    // a child whose creation fails is never kept.
    children.push_back(o);
    EXPECT_EQ(o->SetObjectId(id), MX_OK);
    EXPECT_EQ(o->SetObjectName(name), MX_OK);
    EXPECT_EQ(o->SetParentId(kClientId), MX_OK);
    Bytes l = mxrt::BuildParamList(params);
    EXPECT_EQ(o->SetObjState(kMxStateSafeop, &rt->Server(), l.data(), uint32_t(l.size())), MX_OK);
    EXPECT_EQ(o->SetObjState(kMxStateOp, &rt->Server(), nullptr, 0), MX_OK);
    return o;
  }
  // A node on ns=2;i=id with an input and an output area of size bytes at offset.
  IMxObject* Node(uint32_t objectId, const char* name, uint32_t id, uint32_t offset, uint32_t size,
                  std::vector<mxrt::ParamSpec> extra = {}) {
    // The same offset and size are given for input and output.
    std::vector<mxrt::ParamSpec> p = {{0, 0x3130000, NumericBlock(2, id)},
                                      {0, 0x3000029, RuntimeContext(offset, size, offset, size)}};
    p.insert(p.end(), extra.begin(), extra.end());
    return CreateChild(CreateOpcUaNode, objectId, name, p);
  }

  void Cycle(int n = 1) {
    for (int i = 0; i < n; ++i) {
      // Time does not move here: only Advance changes now, so cycles run at one instant unless the
      // test advances it.
      task->Step();
      rt->Router().PumpAll();
    }
  }
  // One millisecond is 10000 clock units; Advance(61000) adds 610000000.
  void Advance(int64_t ms) { now += ms * 10000; }
  // The first two input bytes, low byte first.
  uint16_t Status() { return uint16_t(parent->Input()[0] | parent->Input()[1] << 8); }
  void SetWriteEnable(bool on) { parent->Output()[0] = on ? 0x04 : 0; }

  // Results array decoded from encoded DataValues (kept alive by the fixture).
  const OpcUaArray<OpcUaDataValue>& DataValues(const std::vector<Bytes>& values) {
    // The count word is put in front, then the DataValues as given.
    Bytes b;
    Put32(b, uint32_t(values.size()));
    for (const Bytes& v : values) b.insert(b.end(), v.begin(), v.end());
    // Bytes and array are held by unique_ptr in the fixture, so the returned reference stays valid
    // while later answers are added.
    keep.push_back(std::make_unique<Bytes>(b));
    arrays.push_back(std::make_unique<OpcUaArray<OpcUaDataValue>>());
    uint32_t at = 0;
    EXPECT_EQ(arrays.back()->Decode(keep.back()->data(), &at, uint32_t(keep.back()->size())), MX_OK);
    return *arrays.back();
  }
  void AnswerRead(uint32_t handle, const std::vector<Bytes>& values, uint32_t serviceResult = 0) {
    OpcUaArray<OpcUaDiagnosticInfo> none;
    // Calls the client's response handler directly, as the session would; any handle can be
    // answered, also one never sent.
    EXPECT_EQ(client->OnReadResponse(serviceResult, handle, DataValues(values), none), MX_OK);
  }
  void AnswerWrite(uint32_t handle, const std::vector<uint32_t>& statuses, uint32_t serviceResult = 0) {
    OpcUaArray<OpcUaStatusCode> results;
    // An empty list leaves results empty rather than resizing it to zero.
    if (!statuses.empty()) {
      EXPECT_EQ(results.Resize(int32_t(statuses.size())), MX_OK);
      for (size_t i = 0; i < statuses.size(); ++i) results[uint32_t(i)].value = statuses[i];
    }
    OpcUaArray<OpcUaDiagnosticInfo> none;
    EXPECT_EQ(client->OnWriteResponse(serviceResult, handle, results, none), MX_OK);
  }
  // Cycles until the client is in the state (at most n cycles).
  bool RunTo(int32_t state, int n = 20) {
    // The state is checked before each cycle, so a client already there costs no cycle; after n
    // cycles it is checked once more.
    for (int i = 0; i < n; ++i) {
      if (RtClientProbe::CycleState(client) == state) return true;
      Cycle();
    }
    return RtClientProbe::CycleState(client) == state;
  }
  // Connects and answers the namespace and DataType reads: types[i] is the DataType
  // (ns=0 numeric) of the i-th list node.
  void Operate(const std::vector<uint32_t>& types) {
    // Without this the client cannot get past connecting; the namespace read is answered with two
    // URIs.
    session.connected = true;
    ASSERT_TRUE(RunTo(OpcUaRtCycle::AwaitNamespaces));
    AnswerRead(OpcUaRtReq::NamespaceArray, {DataValue(StringArrayVariant({"http://opcfoundation.org/UA/", "urn:t"}))});
    if (types.empty()) {
      ASSERT_TRUE(RunTo(OpcUaRtCycle::Operating));
      return;
    }
    // The DataTypes are answered in list order, one per node.
    ASSERT_TRUE(RunTo(OpcUaRtCycle::AwaitDataTypes));
    std::vector<Bytes> dts;
    for (uint32_t t : types) dts.push_back(DataValue(NodeIdVariant(0, t)));
    AnswerRead(OpcUaRtReq::DataTypes, dts);
    ASSERT_TRUE(RunTo(OpcUaRtCycle::Operating));
  }
  std::vector<std::string> Log() {
    // Pumped first so lines still queued are included.
    rt->Router().PumpAll();
    std::vector<std::string> out;
    for (const auto& l : rt->Router().Logger().Lines()) out.push_back(l.text);
    return out;
  }
  // How the log names a request that timed out.
  static std::string TimedOut() { return MxResultText(MxResult::FromWord(kOpcUaBadTimeout)).text; }
  // Only whole lines that match exactly count.
  bool Logged(const std::string& text) {
    for (const auto& l : Log())
      if (l == text) return true;
    return false;
  }

  // The starting clock value; only Advance changes it.
  int64_t now = 130000000000000000;
  std::unique_ptr<mxrt::CRuntime> rt;
  mxrt::CTask* task = nullptr;
  std::unique_ptr<mxrt::CIoParent> parent;
  FakeSession session;
  IMxObject* obj = nullptr;
  COpcUaRtClient* client = nullptr;
  std::vector<IMxObject*> children;
  Bytes list;
  std::vector<std::unique_ptr<Bytes>> keep;
  std::vector<std::unique_ptr<OpcUaArray<OpcUaDataValue>>> arrays;
  int64_t m_live = 0;
};

}  // namespace rttest
