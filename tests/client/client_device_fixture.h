// The client device in the runtime stand-in, driven cycle by cycle against the
// outside client service stand-in: an I/O parent with its task image, a settable
// clock, fake child items that record what the device hands them, and builders for
// the device's parameters.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "client/opcua_client.h"
#include "module/messaging/hop_addr.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/io_parent.h"
#include "runtime/outside_client_service.h"
#include "runtime/project.h"
#include "runtime/runtime.h"
#include "tests/support/result_print.h"

namespace clitest {

using Bytes = std::vector<uint8_t>;

// Appends the value low byte first, so 0x01020304 becomes the bytes 04 03 02 01; every builder
// below lays out its words this way.
inline void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// Appends the 16-bit value in the same low-byte-first order as Put32.
inline void Put16(Bytes& b, uint16_t v) {
  b.push_back(uint8_t(v));
  b.push_back(uint8_t(v >> 8));
}
// Reads four bytes back in the order Put32 wrote them. The top byte is cast to uint32_t before the
// shift by 24, so a byte of 0x80 or more is not shifted into the sign bit of an int.
inline uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
// Wraps one 32-bit value as a four-byte buffer, the form parameters and confirm data take.
inline Bytes U32(uint32_t v) {
  Bytes b;
  Put32(b, v);
  return b;
}
// Takes the string's bytes without a terminator.
inline Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// A child item that keeps what the device gives it. A folder has a name registry for
// the items below it.
class FakeItem final : public IOpcUaClientItem, public IMxObject, public INamedItemRegistry {
 public:
  FakeItem(uint32_t key, std::string name, Bytes nodeId, uint32_t valueSize, uint32_t type = 0)
      : key(key), name(std::move(name)), nodeId(std::move(nodeId)), valueSize(valueSize), type(type) {
    // The position is fixed here from the first two node-id bytes, read low byte first;
    // SetNamespaceIndex rewrites those bytes later but leaves the position as it was. A non-empty
    // node id needs at least two bytes.
    position = this->nodeId.empty() ? 0 : uint32_t(this->nodeId[0] | this->nodeId[1] << 8);
  }
  uint32_t key;
  std::string name;
  Bytes nodeId;
  uint32_t valueSize;
  uint32_t type;
  uint32_t position = 0;
  // Handle given by the device through SetHandle; CycleUpdate passes it to WriteNode.
  uint32_t handle = 0;
  // Last status passed to OnHandleError.
  uint32_t handleError = 0;
  // Last status seen by OnReadValue; a repeat of it is answered with MX_OK instead of being turned
  // into a result.
  uint32_t lastStatus = 0;
  Bytes value;
  // The first 16 bytes of the last read's header.
  Bytes header;
  int reads = 0;
  std::vector<uint64_t> writeStatuses;
  // What every OnWriteStatus call returns; a test sets it to have the device see a failure.
  MxResult writeStatusResult = MX_OK;
  // Each confirm's status and a copy of its data, in arrival order.
  std::vector<std::pair<uint32_t, Bytes>> confirms;
  int cycles = 0;
  int restarts = 0;
  // What every CycleUpdate returns.
  MxResult cycleResult = MX_OK;
  // A value to write through the device on the next cycle.
  IOpcUaClientDevice* device = nullptr;
  // Emptied after one WriteNode, whatever that call returns, so each value is sent once.
  Bytes toWrite;
  MxResult lastWriteResult = MX_OK;
  // The 24 bytes GetObjPara hands out and ListConfig copies in when it builds a subscription.
  uint8_t monitoring[24] = {};
  // Starts at 1 for the test's own reference. AddRef and Release only count and never delete,
  // because the test owns the item.
  uint32_t refs = 1;
  // A folder: its registry was created through Create.
  bool hasNames = false;
  COpcUaNameTable names;
  // One entry per SetNodeId call; a null second block is kept as an empty one.
  std::vector<std::pair<Bytes, Bytes>> setNodeIds;  // (block, second block)

  // IMxBase
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  // The registry interface is served only while a Create has succeeded. Each served interface adds
  // a reference; an unknown one sets the output to null.
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    if (iid == MxIids::Object) {
      *out = static_cast<IMxObject*>(this);
    } else if (iid == MxIids::OpcUaClientItem) {
      *out = static_cast<IOpcUaClientItem*>(this);
    } else if (iid == OpcUaIids::NamedItemRegistry && hasNames) {
      *out = static_cast<INamedItemRegistry*>(this);
    } else {
      *out = nullptr;
      return MX_E_NOINTERFACE;
    }
    ++refs;
    return MX_OK;
  }
  // IOpcUaClientItem
  MxResult CycleUpdate(void*, bool) override {
    ++cycles;
    // A pending value is written only after Register has set the device; without it toWrite stays
    // queued.
    if (device != nullptr && !toWrite.empty()) {
      lastWriteResult = device->WriteNode(handle, 13, toWrite.data(), uint32_t(toWrite.size()), nullptr, 0, key);
      toWrite.clear();
    }
    return cycleResult;
  }
  void OnConfirm(uint32_t status, uint32_t length, const uint8_t* data) override {
    confirms.emplace_back(status, Bytes(data, data + length));
  }
  // Takes 16 header bytes from h without a length check. If fewer bytes than the value size
  // arrive, the needed size is reported: a value size of 8 with 4 bytes read reports 8, and 8 or
  // more bytes read report 0.
  MxResult OnReadValue(const uint8_t* h, const uint8_t* v, uint32_t length, uint32_t status, uint32_t,
                       uint32_t* needed) override {
    ++reads;
    header.assign(h, h + 16);
    value.assign(v, v + length);
    *needed = length < valueSize ? valueSize : 0;
    if (status == lastStatus) return MX_OK;
    lastStatus = status;
    return MxResult::FromWord(status);
  }
  MxResult OnWriteStatus(uint64_t status) override {
    writeStatuses.push_back(status);
    return writeStatusResult;
  }
  MxResult OnHandleError(uint32_t status) override {
    handleError = status;
    return MX_OK;
  }
  MxResult GetReadStatus(uint32_t*) override { return MX_E_NOTIMPL; }
  void SetHandle(uint32_t h) override { handle = h; }
  uint32_t GetHandle() override { return handle; }
  MxResult SetNamespaceIndex(uint16_t index, uint16_t) override {
    // Writes the index into the first two node-id bytes, low byte first; the second index is
    // ignored and the node id must already have two bytes.
    nodeId[0] = uint8_t(index);
    nodeId[1] = uint8_t(index >> 8);
    return MX_OK;
  }
  // Reads the same two bytes SetNamespaceIndex writes; the second index is always 0xFFFFFFFF.
  void GetNamespaceIndex(uint32_t* index, uint32_t* second) override {
    *index = nodeId[0] | nodeId[1] << 8;
    *second = 0xFFFFFFFF;
  }
  void GetNamespacePosition(uint32_t* p, uint32_t* second) override {
    *p = position;
    *second = 0xFFFFFFFF;
  }
  void GetText(const char**, uint32_t*, const char**, uint32_t*) override {}
  MxResult SetText(const void*, uint32_t, const void*, uint32_t) override { return MX_E_NOTIMPL; }
  // Hands out a pointer into the vector, which SetNodeId or SetNamespaceIndex may change.
  MxResult GetNodeId(const uint8_t** block, uint32_t* length) override {
    *block = nodeId.data();
    *length = uint32_t(nodeId.size());
    return MX_OK;
  }
  MxResult SetNodeId(const void* block, uint32_t length, const void* second, uint32_t secondLength) override {
    auto* p = static_cast<const uint8_t*>(block);
    auto* q = static_cast<const uint8_t*>(second);
    nodeId.assign(p, p + length);
    setNodeIds.emplace_back(nodeId, q != nullptr ? Bytes(q, q + secondLength) : Bytes());
    return MX_OK;
  }
  // Returns 0 and copies nothing when the buffer is smaller than the node id.
  uint32_t CopyNodeId(uint8_t* buffer, uint32_t size) override {
    if (nodeId.size() > size) return 0;
    std::memcpy(buffer, nodeId.data(), nodeId.size());
    return uint32_t(nodeId.size());
  }
  uint32_t GetItemType() override { return type; }
  uint32_t GetValueSize() override { return valueSize; }
  uint32_t GetOutputSize() override { return valueSize; }
  MxResult SetRedirect(IOpcUaClientItem*) override { return MX_E_NOTIMPL; }
  MxResult Restart() override {
    ++restarts;
    return MX_OK;
  }
  MxResult GetDataTypeIndex(uint32_t*) override { return MX_OK; }
  MxResult SetDataTypeIndex(uint32_t) override { return MX_OK; }
  // IMxObject
  MxResult GetClassId(MxGuid*) override { return MX_OK; }
  MxResult GetObjectId(uint32_t* id) override {
    *id = key;
    return MX_OK;
  }
  MxResult GetObjectName(char* buffer, uint32_t size) override {
    // snprintf cuts the name to the buffer size and still terminates it.
    std::snprintf(buffer, size, "%s", name.c_str());
    return MX_OK;
  }
  MxResult SetObjectId(uint32_t) override { return MX_OK; }
  MxResult SetObjectName(const char*) override { return MX_OK; }
  MxResult SetObjState(uint32_t, IMxObjectServer*, const uint8_t*, uint32_t) override { return MX_OK; }
  // The item always reports OP, so the device never waits for it to change state.
  MxResult GetObjState(uint32_t* s) override {
    *s = kMxStateOp;
    return MX_OK;
  }
  MxResult GetObjPara(uint32_t id, uint32_t* length, void** data, uint32_t) override {
    // Serves only this one id, and only when the caller offers at least 24 bytes; the length is
    // then set to 24.
    if (id != 0x313800B || *length < 24) return MX_E_PARAM_NOT_SERVED;
    std::memcpy(*data, monitoring, 24);
    *length = 24;
    return MX_OK;
  }
  MxResult SetObjPara(uint32_t, uint32_t, const void*, uint32_t) override { return MX_OK; }
  MxResult GetParentId(uint32_t* p) override {
    *p = 0;
    return MX_OK;
  }
  MxResult SetParentId(uint32_t) override { return MX_OK; }
  // INamedItemRegistry
  MxResult Register(const char* n, IOpcUaClientItem* item) override { return names.Register(n, item); }
  MxResult Unregister(const char* n) override { return names.Unregister(n); }
  MxResult Lookup(const char* n, IOpcUaClientItem** item) override { return names.Lookup(n, item); }
  MxResult Next(uint32_t* pos, const char** n, IOpcUaClientItem** item) override { return names.Next(pos, n, item); }
  MxResult Create(uint32_t buckets) override {
    const MxResult created = names.Create(buckets);
    // Only a successful Create makes QueryInterface serve the registry.
    if (MxSucceeded(created)) hasNames = true;  // a second Create fails on the one there
    return created;
  }
  void Destroy() override {
    // QueryInterface stops serving the registry before the table is torn down.
    hasNames = false;
    names.Destroy();
  }
};

// Read-list configuration as the runtime writes it for a set of children (list by
// list) followed by the write lists {max items, data size}.
inline Bytes ListConfig(const std::vector<std::vector<FakeItem*>>& lists,
                        const std::vector<std::pair<uint32_t, uint32_t>>& writeLists, bool subscription = false) {
  // Layout: the list count; then for each list a word of 8 per item, the node block with its
  // length, the read length, the read block with its length and the item keys; then the write-list
  // count and a pair of words for each write list.
  Bytes b;
  Put32(b, uint32_t(lists.size()));
  for (const auto& l : lists) {
    const uint32_t k = uint32_t(l.size());
    uint32_t m = 0;
    // m is the longest node-id tail past the first 12 bytes. Every node id needs at least 12
    // bytes, or the subtraction wraps.
    for (FakeItem* c : l) m = std::max<uint32_t>(m, uint32_t(c->nodeId.size() - 12));
    Bytes gh;
    Put32(gh, 0);
    Put16(gh, uint16_t(k));
    Put32(gh, m);
    // All 12-byte heads come first, then every tail padded with zeros to m + 1 bytes. With node
    // ids of 16 and 20 bytes, m is 8 and each tail slot is 9 bytes: 4 data bytes plus 5 zeros,
    // then 8 data bytes plus 1 zero.
    for (FakeItem* c : l) gh.insert(gh.end(), c->nodeId.begin(), c->nodeId.begin() + 12);
    for (FakeItem* c : l) {
      Bytes slot(c->nodeId.begin() + 12, c->nodeId.end());
      slot.resize(m + 1, 0);
      gh.insert(gh.end(), slot.begin(), slot.end());
    }
    // The read block: a zero word, a zero half-word and the item count; one zero word per item;
    // each value size; the monitoring blocks when building a subscription; then a pair {13, 0} per
    // item.
    Bytes rl;
    Put32(rl, 0);
    Put16(rl, 0);
    Put16(rl, uint16_t(k));
    uint32_t readLength = 0;
    for (size_t j = 0; j < k; ++j) Put32(rl, 0);
    for (FakeItem* c : l) {
      Put32(rl, c->valueSize);
      // Each item adds its value size plus 16 header bytes, so value sizes 4 and 2 give a read
      // length of 38.
      readLength += c->valueSize + 16;
    }
    if (subscription)
      for (FakeItem* c : l) rl.insert(rl.end(), c->monitoring, c->monitoring + 24);
    for (size_t j = 0; j < k; ++j) {
      Put32(rl, 13);
      Put32(rl, 0);
    }
    Put32(b, 8 * k);
    Put32(b, uint32_t(gh.size()));
    b.insert(b.end(), gh.begin(), gh.end());
    Put32(b, readLength);
    Put32(b, uint32_t(rl.size()));
    b.insert(b.end(), rl.begin(), rl.end());
    for (FakeItem* c : l) Put32(b, c->key);
  }
  Put32(b, uint32_t(writeLists.size()));
  for (const auto& w : writeLists) {
    Put32(b, w.first);
    Put32(b, w.second);
  }
  return b;
}

// Count, then each URI as its length and its bytes without a terminator; {"", "urn:test"} gives
// 02000000 00000000 08000000 followed by "urn:test".
inline Bytes NamespaceTable(const std::vector<std::string>& uris) {
  Bytes b;
  Put32(b, uint32_t(uris.size()));
  for (const auto& u : uris) {
    Put32(b, uint32_t(u.size()));
    b.insert(b.end(), u.begin(), u.end());
  }
  return b;
}

// Runtime context: input area (offset, size), output area (offset, size).
inline Bytes RuntimeContext(uint32_t inOffset, uint32_t inSize, uint32_t outOffset, uint32_t outSize) {
  Bytes b;
  // Eight words: two zeros, the input offset and size, a zero, a 1, and the output offset and
  // size.
  for (uint32_t v : {0u, 0u, inOffset, inSize, 0u, 1u, outOffset, outSize}) Put32(b, v);
  return b;
}

constexpr uint32_t kTaskId = 0x3000011;
constexpr uint32_t kParentId = 0x3000100;
constexpr uint32_t kDeviceId = 0x3130100;
constexpr uint16_t kDevicePort = 0x3100;
constexpr const char* kUrl = "opc.tcp://server:4840";

class ClientDeviceTest : public ::testing::Test {
 protected:
  // Reads the time through the pointer SetUp registers, so moving now moves the device's clock.
  static int64_t Clock(void* ctx) { return *static_cast<int64_t*>(ctx); }

  void SetUp() override {
    // The count of live blocks at the start; TearDown expects the same count, so any block the
    // test leaks fails it.
    m_live = MxOsControl::LiveBlocks();
    MxOsControl::SetClock(&Clock, &now);
    rt = std::make_unique<mxrt::CRuntime>();
    // Queued routing holds commands until PumpAll, so each Cycle decides when the device sees
    // them.
    rt->Router().SetQueued(true);
    task = rt->AddTask(kTaskId, 1000000);
    // The parent is attached to the task before the service opens, and it gives the device its
    // 256-byte input and output areas.
    parent = std::make_unique<mxrt::CIoParent>(rt->Router(), kParentId, 256, 256);
    ASSERT_EQ(parent->Attach(&rt->Server(), task), MX_OK);
    svc = std::make_unique<mxrt::COutsideClientService>(rt->Router());
    ASSERT_EQ(svc->Open(), MX_OK);
    nsIndex = svc->AddNamespace("urn:test");
  }

  void TearDown() override {
    // The device is destroyed first, while the runtime, parent and service it talks to still
    // exist. The clock and the allocation failure are then reset so no setting carries into the
    // next test.
    Destroy();
    parent.reset();
    svc.reset();
    rt.reset();
    MxOsControl::SetClock(nullptr, nullptr);
    MxOsControl::FailAllocation(0);
    EXPECT_EQ(MxOsControl::LiveBlocks(), m_live);
  }

  // Default parameters; extra ones are appended (a later entry of the same id wins).
  std::vector<mxrt::ParamSpec> Params(std::vector<mxrt::ParamSpec> extra = {}) {
    // The endpoint, a namespace table with "urn:test" at position 1, 16-byte input and output
    // areas at offset 0, and the port written low byte first.
    std::vector<mxrt::ParamSpec> p = {
        {0, OpcUaClientPid::EndpointUrl, Text(kUrl)},
        {0, OpcUaClientPid::NamespaceTable, NamespaceTable({"", "urn:test"})},
        {0, OpcUaClientPid::RuntimeContext, RuntimeContext(0, 16, 0, 16)},
        {0, OpcUaClientPid::DevicePort, {uint8_t(kDevicePort), uint8_t(kDevicePort >> 8)}},
    };
    p.insert(p.end(), extra.begin(), extra.end());
    return p;
  }

  // Creates the device and walks it to the target state.
  MxResult Create(const std::vector<mxrt::ParamSpec>& params, uint32_t state = kMxStateOp) {
    void* out = nullptr;
    MxResult r = CreateOpcUaClient(MxClsid(0x03130080), MxIids::Object, &out);
    // On a failed creation obj stays null, so Destroy later has nothing to take down.
    if (MxFailed(r)) return r;
    obj = static_cast<IMxObject*>(out);
    dev = static_cast<COpcUaClient*>(obj);
    EXPECT_EQ(obj->SetObjectId(kDeviceId), MX_OK);
    EXPECT_EQ(obj->SetObjectName("Client"), MX_OK);
    EXPECT_EQ(obj->SetParentId(kParentId), MX_OK);
    list = mxrt::BuildParamList(params);
    // OP is entered only from SAFEOP.
    r = obj->SetObjState(state == kMxStateOp ? kMxStateSafeop : state, &rt->Server(), list.data(),
                         uint32_t(list.size()));
    // A target below OP stops after the first transition. OP then takes a second call with no
    // parameters, because they were already given on the way to SAFEOP.
    if (MxFailed(r) || state != kMxStateOp) return r;
    return obj->SetObjState(kMxStateOp, &rt->Server(), nullptr, 0);
  }

  void Register(FakeItem* item) {
    // The item keeps the device so its CycleUpdate can send the pending toWrite.
    item->device = static_cast<IOpcUaClientDevice*>(dev);
    ASSERT_EQ(static_cast<IOpcUaClientDevice*>(dev)->RegisterChild(item->key, item), MX_OK);
  }

  void Destroy() {
    if (obj == nullptr) return;
    uint32_t s = 0;
    EXPECT_EQ(obj->GetObjState(&s), MX_OK);
    // From OP the device must go back to SAFEOP, and queued commands are pumped, before INIT is
    // set.
    if (s == kMxStateOp) {
      EXPECT_EQ(obj->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0), MX_OK);
    }
    rt->Router().PumpAll();
    EXPECT_EQ(obj->SetObjState(kMxStateInit, &rt->Server(), nullptr, 0), MX_OK);
    // A count of 0 shows the fixture held the last reference.
    EXPECT_EQ(obj->Release(), 0u);
    obj = nullptr;
    dev = nullptr;
  }

  // One task cycle, then every queued command is delivered.
  void Cycle(int n = 1, int64_t stepMs = 0) {
    for (int i = 0; i < n; ++i) {
      task->Step();
      rt->Router().PumpAll();
      // The clock moves after the pump, so the first cycle of a run sees the current time. Time
      // counts 10000 ticks per millisecond.
      now += stepMs * 10000;
    }
  }
  void Advance(int64_t ms) { now += ms * 10000; }

  // The first two input bytes read low byte first; ConnState is their high byte, so a status of
  // 0x0305 gives 3.
  uint16_t Status() { return uint16_t(parent->Input()[0] | parent->Input()[1] << 8); }
  uint32_t ConnState() { return Status() >> 8; }
  void SetControl(uint16_t v) {
    parent->Output()[0] = uint8_t(v);
    parent->Output()[1] = uint8_t(v >> 8);
  }
  // Cycles until the connection state is reached (at most n cycles).
  bool RunTo(uint32_t state, int n = 20) {
    for (int i = 0; i < n; ++i) {
      Cycle();
      // The state is checked after each cycle; after n cycles without reaching it the result is
      // false.
      if (dev->GetConnectionState() == state) return true;
    }
    return false;
  }
  std::vector<std::string> Log(uint32_t type = 0) {
    // The pump comes first so log lines still in the queue are counted; a type of 0 takes every
    // line.
    rt->Router().PumpAll();
    std::vector<std::string> out;
    for (const auto& l : rt->Router().Logger().Lines())
      if (type == 0 || l.type == type) out.push_back(l.text);
    return out;
  }
  bool Logged(const std::string& text) {
    for (const auto& l : Log())
      if (l == text) return true;
    return false;
  }

  // Items owned by the test; they outlive the device.
  FakeItem* NewItem(uint32_t key, const std::string& name, const Bytes& nodeId, uint32_t valueSize,
                    uint32_t type = 0) {
    // Each item sits behind its own unique_ptr, so a pointer handed out stays valid as the vector
    // grows.
    items.push_back(std::make_unique<FakeItem>(key, name, nodeId, valueSize, type));
    return items.back().get();
  }
  std::vector<std::unique_ptr<FakeItem>> items;
  int64_t now = 132000000000000000;
  std::unique_ptr<mxrt::CRuntime> rt;
  mxrt::CTask* task = nullptr;
  std::unique_ptr<mxrt::CIoParent> parent;
  std::unique_ptr<mxrt::COutsideClientService> svc;
  uint16_t nsIndex = 0;
  IMxObject* obj = nullptr;
  COpcUaClient* dev = nullptr;
  Bytes list;

 private:
  int64_t m_live = 0;
};

}  // namespace clitest
