// The PubSub device of the connection benchmarks: runtime stand-in, task, process
// image, symbol server and provider, and a configuration of connections on loopback
// ports publishing (and optionally reading back) dataset "Set", written to the device
// through the router as a project's tool writes it (security group objects and key
// records too).
#pragma once
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lnk_table_builder.h"
#include "module/messaging/hop_addr.h"
#include "module/messaging/lnk_device.h"
#include "opcua/types/generated/opcua_structures.h"
#include "os/le_bytes.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "pubsub/opcua_dataset.h"
#include "pubsub/opcua_provider.h"
#include "pubsub/opcua_security_group.h"
#include "pubsub/pubsub_connection.h"
#include "pubsub/pubsub_device.h"
#include "runtime/project.h"
#include "runtime/port_record.h"
#include "runtime/pubsub_runtime.h"
#include "runtime/runtime.h"
#include "runtime/symbol_server.h"
#include "runtime/udp_endpoint.h"
#include "tests/support/must.h"
#include "pubsub_device_probe.h"
#include "tests/support/variant_builders.h"

namespace psbench {

using Bytes = std::vector<uint8_t>;

// Class 0x0313008E gets a publisher, 0x0313008D a subscriber and 0x0313008F a security group; any
// other id goes to the dataset creator. The fixed AddRef and Release fit a factory that lives
// inside Environment.
class Factory final : public IMxClassFactory {
 public:
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  MxResult QueryInterface(const MxGuid&, void** out) override { return *out = nullptr, MX_E_NOINTERFACE; }
  MxResult CreateInstance(const MxGuid* classId, const MxGuid* iid, void** out) override {
    if (*classId == MxClsid(0x0313008E)) return CreateOpcUaPublisher(*classId, *iid, out);
    if (*classId == MxClsid(0x0313008D)) return CreateOpcUaSubscriber(*classId, *iid, out);
    if (*classId == MxClsid(0x0313008F)) return CreateOpcUaSecurityGroup(*classId, *iid, out);
    return CreateOpcUaDataSet(*classId, *iid, out);
  }
  MxResult NextClassId(uint32_t*, MxGuid*) override { return MX_S_NOTHING_DONE; }
  MxResult GetClassName(const MxGuid*, const char**) override { return MX_E_NOTIMPL; }
};

// The simulated clock that Clock returns once Environment installs it. The constructor adds
// 30000000 after its warm-up, and each Step adds 10000.
inline int64_t g_now = 132000000000000000;
inline int64_t Clock(void*) { return g_now; }

inline uint16_t g_nextPort = 0;
// The first call picks a random base from 42000 to 49999, and each later call returns the next
// number. Because the counter is one shared inline variable, every port handed out in a process
// differs, across Environments too.
inline uint16_t NextPort() {
  if (g_nextPort == 0) g_nextPort = static_cast<uint16_t>(42000 + (std::rand() % 8000));
  return g_nextPort++;
}

inline void Text(OpcUaString& s, const std::string& t) { DZ_MUST(s.AssignCString(t.c_str())); }

// connections connections on loopback ports, each publishing dataset "Set" (one DINT,
// one LREAL and `extra` LREALs) every `interval` ms (unless `publish` is clear); with
// `subscribe` each also reads its own messages, in groups of the given security mode
// and security group "SG1".
inline std::string FieldName(bool published, int f) {
  // Fields 0 and 1 have fixed names, and later fields take a numbered suffix that starts at 0.
  // Published field 4 is Task.E2, and its received counterpart is Task.F2.
  if (f < 2) return std::string(published ? (f == 0 ? "Task.A" : "Task.B") : (f == 0 ? "Task.C" : "Task.D"));
  return (published ? "Task.E" : "Task.F") + std::to_string(f - 2);
}
inline Bytes Configuration(int connections, double interval, bool subscribe, int extra = 0, uint32_t securityMode = 1,
                           bool publish = true) {
  const int fields = 2 + extra;
  auto* config = MxNew<PubSubConfigurationDataType>();
  config->Enabled = 1;
  DZ_MUST(config->PublishedDataSets.Resize(1));
  PublishedDataSetDataType& p = config->PublishedDataSets[0];
  Text(p.Name, "Set");
  Text(p.DataSetMetaData.Name, "Set");
  p.DataSetMetaData.ConfigurationVersion.MajorVersion = 1;
  DZ_MUST(p.DataSetMetaData.Fields.Resize(fields));
  auto* items = MxNew<PublishedDataItemsDataType>();
  DZ_MUST(items->PublishedData.Resize(fields));
  for (int f = 0; f < fields; ++f) {
    Text(p.DataSetMetaData.Fields[f].Name, FieldName(true, f));
    // Field 0 gets a different built-in type from the others, matching the DINT and LREAL symbols
    // that Environment declares for the same names.
    p.DataSetMetaData.Fields[f].BuiltInType = f == 0 ? 6 : 11;
    p.DataSetMetaData.Fields[f].DataType.SetNumeric(0, f == 0 ? 6 : 11);
    p.DataSetMetaData.Fields[f].ValueRank = -1;
    DZ_MUST(dztest::SetString(items->PublishedData[f].PublishedVariable, 1, FieldName(true, f).c_str()));
    items->PublishedData[f].AttributeId = 13;
  }
  p.DataSetSource.Reset(items, true);
  // Every connection gets its own loopback port from NextPort and publisher id 100 + i. Connection
  // 2, for example, publishes as 102.
  DZ_MUST(config->Connections.Resize(connections));
  for (int i = 0; i < connections; ++i) {
    PubSubConnectionDataType& c = config->Connections[i];
    Text(c.Name, "C" + std::to_string(i));
    c.Enabled = 1;
    dztest::SetUInt16(c.PublisherId, static_cast<uint16_t>(100 + i));
    Text(c.TransportProfileUri, "http://opcfoundation.org/UA-Profile/Transport/pubsub-udp-uadp");
    auto* a = MxNew<NetworkAddressUrlDataType>();
    Text(a->Url, "opc.udp://127.0.0.1:" + std::to_string(NextPort()));
    c.Address.Reset(a, true);
    // With publish clear, a connection has no writer group and can still carry the reader group
    // below.
    if (publish) {
      DZ_MUST(c.WriterGroups.Resize(1));
      WriterGroupDataType& wg = c.WriterGroups[0];
      Text(wg.Name, "WG");
      wg.Enabled = 1;
      wg.WriterGroupId = 1;
      wg.PublishingInterval = interval;
      wg.MaxNetworkMessageSize = 1472;
      wg.SecurityMode = securityMode;
      // The security group id is set only for security modes above 1.
      if (securityMode > 1) Text(wg.SecurityGroupId, "SG1");
      DZ_MUST(wg.DataSetWriters.Resize(1));
      wg.DataSetWriters[0].Enabled = 1;
      wg.DataSetWriters[0].DataSetWriterId = 1;
      wg.DataSetWriters[0].KeyFrameCount = 1;
      Text(wg.DataSetWriters[0].Name, "W");
      Text(wg.DataSetWriters[0].DataSetName, "Set");
    }
    // Without subscribe, the connection is complete here and gets no reader group.
    if (!subscribe) continue;
    DZ_MUST(c.ReaderGroups.Resize(1));
    ReaderGroupDataType& rg = c.ReaderGroups[0];
    Text(rg.Name, "RG");
    rg.Enabled = 1;
    rg.MaxNetworkMessageSize = 1472;
    rg.SecurityMode = securityMode;
    if (securityMode > 1) Text(rg.SecurityGroupId, "SG1");
    DZ_MUST(rg.DataSetReaders.Resize(1));
    DataSetReaderDataType& dr = rg.DataSetReaders[0];
    Text(dr.Name, "R");
    dr.Enabled = 1;
    // The reader selects publisher 100 + i, writer group 1 and writer 1, which is exactly its own
    // connection's writer, so each connection reads back its own messages.
    dztest::SetUInt16(dr.PublisherId, static_cast<uint16_t>(100 + i));
    dr.WriterGroupId = 1;
    dr.DataSetWriterId = 1;
    // The reader reuses the published metadata under the name In<i> and writes the fields to the
    // Task.C, Task.D and Task.F names.
    dr.DataSetMetaData = p.DataSetMetaData;
    Text(dr.DataSetMetaData.Name, "In" + std::to_string(i));
    auto* tv = MxNew<TargetVariablesDataType>();
    DZ_MUST(tv->TargetVariables.Resize(fields));
    for (int f = 0; f < fields; ++f) {
      DZ_MUST(dztest::SetString(tv->TargetVariables[f].TargetNodeId, 1, FieldName(false, f).c_str()));
      tv->TargetVariables[f].AttributeId = 13;
    }
    dr.SubscribedDataSet.Reset(tv, true);
  }
  UABinaryFileDataType file;
  DZ_MUST(file.Namespaces.Resize(1));
  DZ_MUST(file.Namespaces[0].AssignCString("urn:dev"));
  auto* eo = MxNew<OpcUaExtensionObject>();
  DZ_MUST(eo->SetBody(config, true));
  dztest::SetExtensionObject(file.Body, eo, true);
  // Two-pass encode: measure with a null buffer first, then write into a buffer of exactly the
  // measured size.
  uint32_t size = 0;
  DZ_MUST(file.Encode(nullptr, &size, kOpcUaMeasureUnbounded));
  Bytes out(size);
  uint32_t offset = 0;
  DZ_MUST(file.Encode(out.data(), &offset, size));
  return out;
}

// Little-endian byte vectors for parameter values. U16(0x1234) gives {0x34, 0x12}.
inline Bytes U16(uint16_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }
inline Bytes U32(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; }

struct Environment {
  // extra: the LREALs beyond the first two of Configuration's dataset.
  explicit Environment(const Bytes& blob, int extra = 0) {
    // The clock is installed before any object is created, so every one of them reads simulated
    // time. The destructor removes it last.
    MxOsControl::SetClock(&Clock, nullptr);
    task = rt.AddTask(0x3000011, 1000000);
    DZ_MUST(rt.Server().RegisterObject(0x3000200, static_cast<IMxProcessImage*>(&image)));
    DZ_MUST(rt.Server().RegisterObject(kMxReadinessOid, &ready));
    rt.Server().SetServiceInterface(MxIids::DeferredCall, &deferred);
    for (uint32_t k : {0x0313008Du, 0x0313008Eu, 0x0313008Fu, 0x03130091u, 0x03130092u})
      DZ_MUST(rt.Server().RegisterClass(MxClsid(k), &factory));
    rt.Server().RegisterRuntimeClass(MxClsids::UdpEndpoint, CreateUdpEndpointObject);
    ports = std::make_unique<mxrt::CSystemPorts>(rt.Server(), rt.Router());
    DZ_MUST(ports->Open());
    symbols = std::make_unique<mxrt::CSymbolServer>(&rt.Server(), 0x3500010);
    DZ_MUST(symbols->Attach());
    dztest::LnkTableBuilder t;
    // Published values from offset 0, received ones behind them.
    const uint32_t received = 16 + 8 * uint32_t(extra);
    for (int f = 0; f < 2 + extra; ++f) {
      // Field 0 takes bytes 0 to 3 and bytes 4 to 7 stay unused, so every LREAL sits at a multiple
      // of 8.
      const uint32_t offset = f == 0 ? 0 : 8 * uint32_t(f);
      t.Symbol(FieldName(true, f), f == 0 ? "DINT" : "LREAL", 0xF030, offset, f == 0 ? 4 : 8);
      t.Symbol(FieldName(false, f), f == 0 ? "DINT" : "LREAL", 0xF020, received + offset, f == 0 ? 4 : 8);
    }
    symbols->SetTables(t.SymbolTable(), t.TypeTable());
    void* out = nullptr;
    DZ_MUST(CreateOpcUaPubSubDevice(MxClsid(0x0313007E), MxIids::Object, &out));
    obj = static_cast<IMxObject*>(out);
    dev = static_cast<COpcUaPubSubDevice*>(obj);
    DZ_MUST(obj->SetObjectId(0x3130200));
    DZ_MUST(obj->SetObjectName("PubSub"));
    const uint8_t netId[6] = {10, 1, 2, 3, 1, 1};
    std::vector<uint8_t> ns = {2, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 'u', 'r', 'n', ':', 'd', 'e', 'v'};
    // The image and task ids here are the ones registered above (0x3000200 and 0x3000011), and the
    // device's UDP port is taken from the same sequence as the connection ports.
    const Bytes list = mxrt::BuildParamList({{0, OpcUaPsPid::NetId, {netId, netId + 6}},
                                             {0, OpcUaPsPid::ImageObject, U32(0x3000200)},
                                             {0, OpcUaPsPid::TaskObject, U32(0x3000011)},
                                             {0, PID_PubSubUdpPort, U16(NextPort())},
                                             {0, PID_PubSubAcceptConfiguration, {1}},
                                             {0, PID_PubSubNamespaceArray, ns}});
    DZ_MUST(obj->SetObjState(kMxStateSafeop, &rt.Server(), list.data(), uint32_t(list.size())));
    DZ_MUST(obj->SetObjState(kMxStateOp, &rt.Server(), nullptr, 0));
    // Opens the tool's port on the router with TakeAnswer as its receiver, and stops the process
    // when the router refuses it.
    uint8_t record[mxrt::kPortRecordSize];
    mxrt::FillPortRecord(record, kToolPort, "Bench", &toolReceive);
    if (rt.Router().OpenPort(record) == 0) std::abort();
    // The configuration goes to the device as a tool write. Any answer other than 0, including no
    // answer at all, prints the server log and stops the process.
    if (Write(OpcUaPsGroup::Configuration, blob) != 0) {
      for (const auto& l : rt.Server().LogEntries()) std::fprintf(stderr, "%s\n", l.text.c_str());
      std::abort();
    }
    uint32_t n = 0;
    // The provider gets the first index from the device's namespace table, or 1 when the table is
    // empty.
    const uint16_t* table = PubSubDeviceProbe::NamespaceIndexTable(dev, &n);
    DZ_MUST(CreateOpcUaLnkProviderObject(MxClsid(0x03130096), MxIids::Object, &out));
    provider = static_cast<IMxObject*>(out);
    DZ_MUST(provider->SetObjectId(0x3130400));
    DZ_MUST(provider->SetObjectName("Provider"));
    // The provider sits under the device (0x3130200) and targets the symbol server created above
    // with id 0x3500010.
    DZ_MUST(provider->SetParentId(0x3130200));
    const Bytes plist = mxrt::BuildParamList({{0, OpcUaProvPid::NamespaceIndex, U16(n != 0 ? table[0] : 1)},
                                              {0, OpcUaProvPid::Target, U32(0x3500010)}});
    DZ_MUST(provider->SetObjState(kMxStateSafeop, &rt.Server(), plist.data(), uint32_t(plist.size())));
    DZ_MUST(provider->SetObjState(kMxStateOp, &rt.Server(), nullptr, 0));
    // After 100 warm-up cycles, the clock jumps ahead once before the benchmark starts measuring.
    for (int i = 0; i < 100; ++i) Step();
    g_now += 30000000;
  }
  // Security groups go to init first, and the device goes to safeop while the provider is still
  // alive. The created ports are then shut down, followed by the device, then the provider, the
  // registrations and the tool port.
  ~Environment() {
    for (IMxObject* g : groups) {
      DZ_MUST(g->SetObjState(kMxStateInit, &rt.Server(), nullptr, 0));
      g->Release();
    }
    // The connections give their symbol handles back while the provider lives.
    DZ_MUST(obj->SetObjState(kMxStateSafeop, &rt.Server(), nullptr, 0));
    ports->ShutdownCreated();
    DZ_MUST(obj->SetObjState(kMxStateInit, &rt.Server(), nullptr, 0));
    obj->Release();
    DZ_MUST(provider->SetObjState(kMxStateInit, &rt.Server(), nullptr, 0));
    provider->Release();
    rt.Server().SetServiceInterface(MxIids::DeferredCall, nullptr);
    DZ_MUST(rt.Server().UnregisterObject(0x3000200));
    DZ_MUST(rt.Server().UnregisterObject(kMxReadinessOid));
    DZ_MUST(rt.Router().ClosePort(kToolPort));
    MxOsControl::SetClock(nullptr, nullptr);
  }
  // A write request of a project's tool to the device through the router (index group
  // and data), answered in the device's cycles: the answer's result word, 0xFFFFFFFF
  // when none came.
  uint32_t Write(uint32_t group, const Bytes& data) {
    // The request data is 12 bytes of index group, offset 0 and size, followed by the blob. A
    // 500-byte blob, for example, gives 512.
    const uint32_t length = 12 + uint32_t(data.size());
    uint8_t* block = rt.Router().AllocCmd(kHopHeaderSize + length);
    // A failed allocation returns the same value as a request that got no answer.
    if (block == nullptr) return 0xFFFFFFFFu;
    uint8_t local[8] = {};
    DZ_MUST(rt.Router().GetLocalAddress(local));
    // Sent from the router's local address at the tool port to the device. The new invoke id lets
    // TakeAnswer accept only this request's response.
    HopCmd_Init(block, dev->OwnRoutingAddress(), HopAddr_Make(local, kToolPort), LnkCmd::Write, kHopFlagLnkCommand, length, 0,
                ++invokeId);
    le::Put32(block + kHopHeaderSize, group);
    le::Put32(block + kHopHeaderSize + 4, 0);
    le::Put32(block + kHopHeaderSize + 8, uint32_t(data.size()));
    if (!data.empty()) std::memcpy(block + kHopHeaderSize + 12, data.data(), data.size());
    // Cleared before routing, because the response may arrive during Route itself or during the
    // cycles that follow.
    answered = false;
    DZ_MUST(rt.Router().Route(block));
    for (int i = 0; i < 1000 && !answered; ++i) Step();
    return answered ? answer : 0xFFFFFFFFu;
  }
  // A security group object under the device with its settings record (parameter
  // OpcUaSgPid::Group), as a project creates one for a group its connections name.
  void AddSecurityGroup(const char* name, const Bytes& settings) {
    // The group is created under the device, directly in safeop with its settings, and kept in
    // groups so the destructor can take it to init and release it.
    const Bytes list = mxrt::BuildParamList({{0, OpcUaSgPid::Group, settings}});
    IMxObject* g = nullptr;
    DZ_MUST(rt.Server().CreateObject(MxClsid(0x0313008F), MxIids::Object, reinterpret_cast<void**>(&g), name, 0x3130200,
                                     0, kMxStateSafeop, list.data(), uint32_t(list.size())));
    groups.push_back(g);
  }
  void Step() {
    // The clock advances before the task cycle, so each cycle sees a new time.
    g_now += 10000;
    task->Step();
    deferred.Pump();
  }
  // Connections that are operational.
  int Operational(uint32_t kind) {
    int n = 0;
    for (uint32_t id : ports->Created()) {
      void* p = nullptr;
      if (MxFailed(rt.Server().GetObject(id, OpcUaPsIids::Box, &p)) || p == nullptr) continue;
      auto* box = static_cast<IOpcUaPubSubBox*>(p);
      if (box->GetKind() == kind && static_cast<COpcUaPubSubConnection*>(box)->IsOperational()) ++n;
      box->Release();
    }
    return n;
  }
  // The reference is released before the pointer is returned, so the caller owns no reference and
  // must not release it.
  COpcUaPubSubConnection* First(uint32_t kind) {
    for (uint32_t id : ports->Created()) {
      void* p = nullptr;
      if (MxFailed(rt.Server().GetObject(id, OpcUaPsIids::Box, &p)) || p == nullptr) continue;
      auto* box = static_cast<IOpcUaPubSubBox*>(p);
      box->Release();
      if (box->GetKind() == kind) return static_cast<COpcUaPubSubConnection*>(box);
    }
    return nullptr;
  }
  mxrt::CRuntime rt;
  mxrt::CTask* task = nullptr;
  mxrt::CProcessImage image;
  mxrt::CReadinessObject ready;
  mxrt::CDeferredCalls deferred;
  Factory factory;
  std::unique_ptr<mxrt::CSystemPorts> ports;
  std::unique_ptr<mxrt::CSymbolServer> symbols;
  IMxObject* obj = nullptr;
  IMxObject* provider = nullptr;
  COpcUaPubSubDevice* dev = nullptr;
  std::vector<IMxObject*> groups;

 private:
  static constexpr uint16_t kToolPort = 40000;
  // Only a response carrying the current invoke id counts. The stored answer is the error code
  // when one is set, otherwise the first 4 data bytes, or 0 when fewer than 4 came. Every block is
  // freed, matched or not.
  static void TakeAnswer(void* port, uint8_t* block) {
    auto* self = static_cast<Environment*>(port);
    if (HopCmd_IsResponse(block) && HopCmd_InvokeId(block) == self->invokeId) {
      self->answered = true;
      self->answer = HopCmd_Error(block) != 0   ? HopCmd_Error(block)
                     : HopCmd_Length(block) >= 4 ? le::U32(block + kHopHeaderSize)
                                                 : 0;
    }
    self->rt.Router().FreeCmd(block);
  }
  // The receive record holds this Environment's address, and TakeAnswer casts it back.
  HopReceiveRecord toolReceive{this, &Environment::TakeAnswer};
  uint32_t invokeId = 0;
  bool answered = false;
  uint32_t answer = 0;
};

}  // namespace psbench
