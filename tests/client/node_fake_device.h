// A small stand-in parent for node and method objects: it serves IOpcUaClientDevice,
// the name registry, the cyclic registry and the image provider, records what the
// child asks of it and lets a test decide the answers. Also a settable clock and
// helpers to build parameter lists and node-id blocks.
#pragma once
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "client/opcua_client_device_if.h"
#include "client/opcua_client_item_if.h"
#include "client/opcua_client_registry.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/object_server.h"
#include "tests/support/must.h"

namespace itemtest {

using Bytes = std::vector<uint8_t>;

// Appends v least significant byte first. For example, 0x0102 becomes 02 01 00 00.
inline void Put32(Bytes& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
}
// Reads 4 bytes little-endian, so p needs 4 readable bytes. p[3] is widened to uint32_t before the
// shift by 24, so its top bit does not shift into int's sign bit.
inline uint32_t Get32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | uint32_t(p[3]) << 24; }
inline Bytes U32(uint32_t v) {
  Bytes b;
  Put32(b, v);
  return b;
}

// Builds a 16-byte numeric node-id block. It holds the namespace as 2 little-endian bytes plus 2
// zero bytes, a word 2, an identifier length of 4, then the id. For example, NumericBlock(7, 10)
// is the block CopyNodeId returns after SetNamespaceIndex(7).
inline Bytes NumericBlock(uint16_t ns, uint32_t id) {
  Bytes b = {uint8_t(ns), uint8_t(ns >> 8), 0, 0};
  Put32(b, 2);
  Put32(b, 4);
  Put32(b, id);
  return b;
}

// Runtime context: input entry {0, 0, offset, size}, output entry likewise; a
// read-only context has only the input entry.
inline Bytes Context(uint32_t inOffset, uint32_t inSize, uint32_t outOffset, uint32_t outSize, bool readOnly = false) {
  // A full context is 32 bytes and a read-only one is 16. Nodes decide read-only from that length.
  // The output entry's second word is 1, which marks area 1.
  Bytes b;
  Put32(b, 0);
  Put32(b, 0);
  Put32(b, inOffset);
  Put32(b, inSize);
  if (!readOnly) {
    Put32(b, 0);
    Put32(b, 1);
    Put32(b, outOffset);
    Put32(b, outSize);
  }
  return b;
}

// One entry of a parameter list: the id and its raw bytes.
struct Param {
  uint32_t id;
  Bytes data;
};
// Builds a 12-byte header whose byte 4 holds the count (one byte). Each entry follows as a zero
// word, id, unpadded length and data, padded to a multiple of 4. For example, one 3-byte parameter
// gives 12 + 12 + 3 + 1 = 28 bytes.
inline Bytes ParamList(const std::vector<Param>& params) {
  Bytes out(12, 0);
  out[4] = uint8_t(params.size());
  for (const Param& p : params) {
    Put32(out, 0);
    Put32(out, p.id);
    Put32(out, static_cast<uint32_t>(p.data.size()));
    out.insert(out.end(), p.data.begin(), p.data.end());
    while (out.size() % 4) out.push_back(0);
  }
  return out;
}

// Settable clock in 100-ns ticks.
struct TestClock {
  // A function-local static shared by every test in the process. It starts at 1e9 ticks and
  // nothing resets it, so tests rely only on differences.
  static int64_t& Now() {
    static int64_t now = 1000000000;
    return now;
  }
  // Matches the clock callback signature; the context pointer is ignored.
  static int64_t Read(void*) { return Now(); }
  // One millisecond is 10,000 ticks of 100 ns, so AdvanceMs(101) adds 1,010,000.
  static void AdvanceMs(int64_t ms) { Now() += ms * 10000; }
};

// One request the child made of the device. Fields are reused by operation: key carries the invoke
// id or child key, and size carries the value or read length.
struct Call {
  Call(std::string o, uint32_t h = 0, uint32_t k = 0, uint32_t a = 0, uint32_t s = 0, Bytes d = {})
      : op(std::move(o)), handle(h), key(k), attribute(a), size(s), data(std::move(d)) {}
  std::string op;
  uint32_t handle = 0;
  uint32_t key = 0;
  uint32_t attribute = 0;
  uint32_t size = 0;  // value size / read length
  Bytes data;         // value, node-id block, arguments
  Bytes dims;         // dimension words / method object block
  Bytes desc;         // descriptors (input then output)
  uint32_t timeout = 0;
};

// One object serves all five interfaces. QueryInterface hands out casts of this and counts them in
// refs, and nothing is ever deleted.
class FakeDevice final : public IMxObject,
                         public IOpcUaClientDevice,
                         public INamedItemRegistry,
                         public IOpcUaCyclicRegistry,
                         public IMxImageProvider {
 public:
  // AllocArea refuses any area reaching past this size. This is how an output offset of 600 fails
  // with MX_E_SIZE.
  static constexpr uint32_t kImageSize = 512;
  uint8_t input[kImageSize] = {};
  uint8_t output[kImageSize] = {};
  uint8_t control[2] = {};
  // Handed out by GetCounterBlock, so the child's counter increments land here where tests read
  // them.
  uint32_t counters[OpcUaCnt::Count] = {};
  uint32_t readInterval = 100, writeInterval = 200;
  // GetConnectionState returns this as it stands; tests change it (for example to 5) to steer the
  // child.
  uint32_t connectionState = 4;
  // Served to the child as one byte under parameter 0x3130008.
  uint8_t writeImmediately = 0;
  std::vector<Call> calls;
  // An operation missing from this map answers MX_OK.
  std::map<std::string, MxResult> results;  // result of an operation by name
  std::map<std::string, uint16_t> namespaces;  // resolved URIs
  // When set, LookupNamespaceIndex succeeds without writing *index.
  bool lookupLeavesIndex = false;              // own-client behaviour
  std::map<uint32_t, IOpcUaClientItem*> children;
  COpcUaNameTable names;
  // AllocArea calls minus FreeArea calls. A node with input and output areas shows 2 at OP and 0
  // after SAFEOP.
  int areasOut = 0;
  // Counts AddRef and Release only; the object lives as long as its owner.
  uint32_t refs = 0;

  FakeDevice() { DZ_MUST(names.Create(97)); }

  MxResult Result(const std::string& op) {
    auto it = results.find(op);
    return it == results.end() ? MX_OK : it->second;
  }
  // Each bool comparison adds 0 or 1.
  size_t CountOf(const std::string& op) const {
    size_t n = 0;
    for (const Call& c : calls) n += c.op == op;
    return n;
  }
  // Returns the newest matching call. The pointer goes stale once calls grows again, since the
  // vector may reallocate.
  const Call* Last(const std::string& op) const {
    for (auto it = calls.rbegin(); it != calls.rend(); ++it)
      if (it->op == op) return &*it;
    return nullptr;
  }
  // Overwrites all of byte 0, so bits that tests set afterwards (such as 0x02) must be ORed in
  // again.
  void EnableWrites(bool on) { control[0] = on ? 0x04 : 0; }

  // IMxBase
  uint32_t AddRef() override { return ++refs; }
  uint32_t Release() override { return --refs; }
  // *out is cleared first, so a refused interface leaves null. Base, Object and Object2 all map to
  // the IMxObject cast. Every success adds a reference.
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    *out = nullptr;
    if (iid == MxIids::Base || iid == MxIids::Object || iid == MxIids::Object2)
      *out = static_cast<IMxObject*>(this);
    else if (iid == OpcUaIids::ClientDevice)
      *out = static_cast<IOpcUaClientDevice*>(this);
    else if (iid == OpcUaIids::NamedItemRegistry)
      *out = static_cast<INamedItemRegistry*>(this);
    else if (iid == OpcUaIids::CyclicRegistry)
      *out = static_cast<IOpcUaCyclicRegistry*>(this);
    else if (iid == OpcUaIids::ImageProvider)
      *out = static_cast<IMxImageProvider*>(this);
    else
      return MX_E_IF_NOT_SUPPORTED;
    AddRef();
    return MX_OK;
  }
  // IMxObject (only what children use)
  // A client device, the kind of parent a node or method takes.
  MxResult GetClassId(MxGuid* c) override { return *c = MxClsid(0x03130080), MX_OK; }
  // Matches Harness::kParentId, under which the harness registers this device.
  MxResult GetObjectId(uint32_t* id) override {
    *id = 0x5000;
    return MX_OK;
  }
  MxResult GetObjectName(char* b, uint32_t n) override { return MX_E_NOTIMPL; }
  MxResult SetObjectId(uint32_t) override { return MX_E_NOTIMPL; }
  MxResult SetObjectName(const char*) override { return MX_E_NOTIMPL; }
  MxResult SetObjState(uint32_t, IMxObjectServer*, const uint8_t*, uint32_t) override { return MX_E_NOTIMPL; }
  MxResult GetObjState(uint32_t*) override { return MX_E_NOTIMPL; }
  // Serves only 0x3130008, into a caller buffer of at least one byte. It writes writeImmediately
  // and reports a length of 1. Every other request is not served.
  MxResult GetObjPara(uint32_t pid, uint32_t* length, void** data, uint32_t) override {
    if (pid != 0x3130008 || *length < 1 || *data == nullptr) return MX_E_PARAM_NOT_SERVED;
    *static_cast<uint8_t*>(*data) = writeImmediately;
    *length = 1;
    return MX_OK;
  }
  MxResult SetObjPara(uint32_t, uint32_t, const void*, uint32_t) override { return MX_E_NOTIMPL; }
  MxResult GetParentId(uint32_t*) override { return MX_E_NOTIMPL; }
  MxResult SetParentId(uint32_t) override { return MX_E_NOTIMPL; }

  // IOpcUaClientDevice
  MxResult RegisterChild(uint32_t key, IOpcUaClientItem* child) override {
    // The request is recorded even when the configured result fails. The child is stored only on
    // success.
    calls.push_back({"RegisterChild", 0, key});
    MxResult r = Result("RegisterChild");
    if (MxSucceeded(r)) children[key] = child;
    return r;
  }
  // Always succeeds; erasing an absent key does nothing.
  MxResult UnregisterChild(uint32_t key, IOpcUaClientItem*) override {
    calls.push_back({"UnregisterChild", 0, key});
    children.erase(key);
    return MX_OK;
  }
  MxResult GetIntervals(uint32_t* r, uint32_t* w) override {
    *r = readInterval;
    *w = writeInterval;
    return MX_OK;
  }
  // Records the node-id block with the invoke id in key. No answer follows by itself; tests
  // deliver it through OnConfirm.
  MxResult GetNodeHandle(const uint8_t* block, uint32_t length, uint32_t invokeId) override {
    Call c{"GetNodeHandle", 0, invokeId};
    c.data.assign(block, block + length);
    calls.push_back(c);
    return Result("GetNodeHandle");
  }
  MxResult ReleaseNodeHandles(uint32_t, uint32_t) override { return MX_OK; }
  // The method block goes to data and the object block to dims.
  MxResult GetMethodHandle(const uint8_t* m, uint32_t ml, const uint8_t* o, uint32_t ol, uint32_t key) override {
    Call c{"GetMethodHandle", 0, key};
    c.data.assign(m, m + ml);
    c.dims.assign(o, o + ol);
    calls.push_back(c);
    return Result("GetMethodHandle");
  }
  MxResult ReleaseNodeHandles2(uint32_t, uint32_t) override { return MX_OK; }
  MxResult ReadNode(uint32_t handle, uint32_t attribute, uint32_t size, uint32_t key) override {
    calls.push_back({"ReadNode", handle, key, attribute, size});
    return Result("ReadNode");
  }
  // Shared by QueueNodeWrite and WriteNode; op names both the record and the configured result.
  // Each dimension takes 8 bytes (two words), so count 2 copies 16 bytes.
  MxResult Write(const char* op, uint32_t handle, uint32_t attribute, const void* value, uint32_t length,
                 const uint8_t* dims, uint32_t count, uint32_t key) {
    Call c{op, handle, key, attribute, length};
    c.data.assign(static_cast<const uint8_t*>(value), static_cast<const uint8_t*>(value) + length);
    if (dims != nullptr) c.dims.assign(dims, dims + 8 * count);
    calls.push_back(c);
    return Result(op);
  }
  MxResult QueueNodeWrite(uint32_t h, uint32_t a, const void* v, uint32_t l, const uint8_t* d, uint32_t n,
                          uint32_t k) override {
    return Write("QueueNodeWrite", h, a, v, l, d, n, k);
  }
  MxResult WriteNode(uint32_t h, uint32_t a, const void* v, uint32_t l, const uint8_t* d, uint32_t n,
                     uint32_t k) override {
    return Write("WriteNode", h, a, v, l, d, n, k);
  }
  MxResult GetCounterBlock(uint32_t** out) override {
    *out = counters;
    return MX_OK;
  }
  // Recorded before anything else, so failed lookups are counted too. A null uri is treated as
  // empty, and only length bytes are compared.
  MxResult LookupNamespaceIndex(const char* uri, uint32_t length, uint16_t* index) override {
    calls.push_back({"Lookup", 0, 0, 0, length, Bytes(uri, uri + length)});
    if (lookupLeavesIndex) return MX_OK;
    auto it = namespaces.find(std::string(uri ? uri : "", length));
    if (it == namespaces.end()) return MX_E_NOT_FOUND;
    *index = it->second;
    return MX_OK;
  }
  // Arguments go to data, and the input and output descriptors are joined in that order in desc.
  // The read length goes to size.
  MxResult CallMethod(uint32_t handle, const uint8_t* in, uint32_t inLength, const uint8_t* out, uint32_t outLength,
                      const uint8_t* args, uint32_t argLength, uint32_t readLength, uint32_t key,
                      uint32_t timeout) override {
    Call c{"CallMethod", handle, key, 0, readLength};
    if (args) c.data.assign(args, args + argLength);
    if (in) c.desc.assign(in, in + inLength);
    if (out) c.desc.insert(c.desc.end(), out, out + outLength);
    c.timeout = timeout;
    calls.push_back(c);
    return Result("CallMethod");
  }
  uint32_t GetConnectionState() override { return connectionState; }
  // Returns a pointer into control, so a test's change is seen on the child's next cycle without
  // any call.
  const uint8_t* GetControlWord() override { return control; }
  MxResult RecalculateRequests(int32_t) override { return MX_OK; }
  const uint8_t* GetSubscriptionHeader() override { return nullptr; }

  // INamedItemRegistry
  MxResult Register(const char* name, IOpcUaClientItem* item) override { return names.Register(name, item); }
  MxResult Unregister(const char* name) override { return names.Unregister(name); }
  MxResult Lookup(const char* name, IOpcUaClientItem** item) override { return names.Lookup(name, item); }
  MxResult Next(uint32_t* p, const char** n, IOpcUaClientItem** i) override { return names.Next(p, n, i); }
  MxResult Create(uint32_t b) override { return names.Create(b); }
  void Destroy() override { names.Destroy(); }

  // IOpcUaCyclicRegistry
  MxResult RegisterCyclic(uint16_t, IOpcUaDeviceBox*) override { return MX_E_NOTIMPL; }
  MxResult UnregisterCyclic(uint16_t) override { return MX_E_NOTIMPL; }

  // IMxImageProvider
  MxResult AllocArea(uint32_t size, uint32_t offset, uint32_t kind, uint8_t** area) override {
    // The sum is taken in 64 bits so a huge offset cannot wrap past the check. Any kind other than
    // input gets the output image.
    if (uint64_t(offset) + size > kImageSize) return MX_E_SIZE;
    *area = (kind == kImageInput ? input : output) + offset;
    ++areasOut;
    return MX_OK;
  }
  // The pointer is not checked; only the count goes down.
  MxResult FreeArea(uint8_t*) override {
    --areasOut;
    return MX_OK;
  }
  MxResult GetAreaSize(uint8_t*, uint32_t*) override { return MX_E_NOTIMPL; }
};

}  // namespace itemtest

namespace itemtest {

// Object server with the fake parent registered, the test clock installed and a
// child created through its class-factory creator.
class Harness {
 public:
  static constexpr uint32_t kParentId = 0x5000;
  static constexpr uint32_t kChildId = 0x6001;
  mxrt::CObjectServer server;
  FakeDevice device;
  IMxObject* child = nullptr;

  using Creator = MxResult (*)(const MxGuid&, const MxGuid&, void**);
  // Installs the test clock and registers the device under kParentId. It then creates the child
  // and gives it an id, a name and its parent before any state change. If the creator fails, child
  // stays null.
  explicit Harness(Creator create, const char* name = "Item", const MxGuid& classId = MxClsid(0x03130081)) {
    MxOsControl::SetClock(&TestClock::Read, nullptr);
    DZ_MUST(server.RegisterObject(kParentId, static_cast<IMxObject*>(&device)));
    if (MxSucceeded(create(classId, MxIids::Object, reinterpret_cast<void**>(&child)))) {
      DZ_MUST(child->SetObjectId(kChildId));
      DZ_MUST(child->SetObjectName(name));
      DZ_MUST(child->SetParentId(kParentId));
    }
  }
  // Going down mirrors going up: SAFEOP only when the child reached OP, then INIT, then Release.
  // Only then is the device unregistered and the clock removed.
  ~Harness() {
    if (child != nullptr) {
      uint32_t state = 0;
      DZ_MUST(child->GetObjState(&state));
      if (state == kMxStateOp) DZ_MUST(child->SetObjState(kMxStateSafeop, &server, nullptr, 0));
      DZ_MUST(child->SetObjState(kMxStateInit, &server, nullptr, 0));
      child->Release();
    }
    DZ_MUST(server.UnregisterObject(kParentId));
    MxOsControl::SetClock(nullptr, nullptr);
  }
  // INIT to OP with the parameters.
  MxResult ToOp(const std::vector<Param>& params) {
    Bytes list = ParamList(params);
    MxResult r = child->SetObjState(kMxStateSafeop, &server, list.data(), static_cast<uint32_t>(list.size()));
    if (MxFailed(r)) return r;
    return child->SetObjState(kMxStateOp, &server, nullptr, 0);
  }
  template <typename T>
  T* As(const MxGuid& iid) {
    void* p = nullptr;
    if (MxFailed(child->QueryInterface(iid, &p))) return nullptr;
    child->Release();  // the harness keeps the object alive
    return static_cast<T*>(p);
  }
  IOpcUaClientItem* Item() { return As<IOpcUaClientItem>(MxIids::OpcUaClientItem); }
};

}  // namespace itemtest
