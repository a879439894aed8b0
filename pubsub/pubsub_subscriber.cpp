// COpcUaSubscriber: receives the UADP network messages of one connection's reader
// groups over UDP or MQTT (JSON data messages: pubsub_subscriber_json.cpp) and writes the fields into the dataset images, which the
// output update hands to the task image; watches the readers' receive time-outs.
#include <cstring>
#include <new>

#include "module/base/mx_format.h"
#include "module/base/mx_result_text.h"
#include "module/messaging/hop_addr.h"
#include "os/mx_os.h"
#include "pubsub/json_message_reader.h"
#include "pubsub/pubsub_connection.h"
#include "pubsub/pubsub_subscriber_json.h"
#include "pubsub/uadp_subscriber_codec.h"

namespace {
uint32_t ReaderQos(int32_t guarantee) {
  if (guarantee == 2) return 1;
  if (guarantee == 4) return 2;
  return 0;
}

const BrokerDataSetReaderTransportDataType* BrokerSettings(const DataSetReaderDataType& r) {
  const OpcUaExtensionObject* t = r.TransportSettings.Get();
  if (t == nullptr || t->GetBinaryEncodingId() != BrokerDataSetReaderTransportDataType::kBinaryEncodingId)
    return nullptr;
  return static_cast<const BrokerDataSetReaderTransportDataType*>(t);
}


bool IsFixedLayout(const OpcUaString& uri) {
  const size_t n = sizeof(kPsFixedHeaderLayoutUri) - 1;
  return uri.Size() == static_cast<int32_t>(n) && std::memcmp(uri.Data(), kPsFixedHeaderLayoutUri, n) == 0;
}

// Events of the dataset object's PubSub state.
constexpr uint32_t kDataSetPaused = 1;
constexpr uint32_t kDataSetErrorClear = 2;
constexpr uint32_t kDataSetOperational = 258;
constexpr uint32_t kDataSetOperationalLost = 259;
constexpr uint32_t kDeviceUdpPortPid = 0x3130008;
}  // namespace

PsHeaderPlaces PsLayoutHeaderOutputs(uint32_t mask) {
  PsHeaderPlaces p;
  int32_t next = 2;  // the connection's status word comes first
  if ((mask & kUadpNmTimestamp) != 0) {
    p.timestamp = 8;
    next = 16;
  }
  auto place16 = [&](uint32_t bit, int32_t* at) {
    if ((mask & bit) == 0) return;
    *at = (next + 1) & ~1;
    next = *at + 2;
  };
  place16(kUadpNmPicoSeconds, &p.picoSeconds);
  place16(kUadpNmSequenceNumber, &p.sequenceNumber);
  return p;
}

COpcUaSubscriber::COpcUaSubscriber() : COpcUaPubSubConnection(MxClsid(0x0313008D)) {}

COpcUaSubscriber::~COpcUaSubscriber() {
  ReleaseCodec();
  ReleaseJsonReader();
}

MxResult COpcUaSubscriber::QueryInterfaceEx(const MxGuid& iid, void** out) {
  if (iid == OpcUaPsTransport::UdpReceiveIid) {
    *out = static_cast<IMxUdpReceiveCallback*>(this);
    AddRef();
    return MX_OK;
  }
  return COpcUaPubSubConnection::QueryInterfaceEx(iid, out);
}

MxResult COpcUaSubscriber::OnInitToPreop(IMxObjectServer* server, const uint8_t* params, uint32_t paramsSize) {
  const MxResult r = COpcUaPubSubConnection::OnInitToPreop(server, params, paramsSize);
  if (MxFailed(r)) return r;
  if (m_nTransport == kPsTransportMqttJson) {
    const MxResult j = CreateJsonReader();
    if (MxFailed(j)) {
      ReleaseJsonReader();
      MxIgnore(COpcUaPubSubConnection::OnPreopToInit(), "the base's teardown cannot fail");
      return j;
    }
  }
  m_bStarted = m_pConnection->Enabled != 0 ? 1 : 0;
  // Messages of tokens that newer keys replace may still arrive: their keys stay a while.
  m_security.KeepPastKeys(true);
  if (m_nTransport != kPsTransportUdp) {
    const MxResult c = SetDefaultMqttClientId();
    if (MxFailed(c)) {
      ReleaseJsonReader();
      MxIgnore(COpcUaPubSubConnection::OnPreopToInit(), "the base's teardown cannot fail");
      return c;
    }
  }
  return MX_OK;
}

// An MQTT client without a client id gets one made of the local net id and the
// subscriber's name, so that two runtimes on one broker never share an id.
MxResult COpcUaSubscriber::SetDefaultMqttClientId() {
  uint8_t local[8] = {};
  IMxRouter* router = Port().Router();
  if (router == nullptr || MxFailed(router->GetLocalAddress(local))) std::memset(local, 0, sizeof(local));
  char id[256];
  MxSnprintf(id, sizeof(id), "%d.%d.%d.%d.%d.%d_%s", local[0], local[1], local[2], local[3], local[4], local[5],
                ObjectName());
  return SetMqttClientIdWhenEmpty(id);
}

MxResult COpcUaSubscriber::OnSafeopToOp() {
  const MxResult r = COpcUaPubSubConnection::OnSafeopToOp();
  if (MxFailed(r)) return r;
  m_headerPlaces = PsLayoutHeaderOutputs(m_nHeaderMask);
  ReadLocalAddress();
  SubscribeAgain();
  m_bQueueNamesChecked = 0;
  return MX_OK;
}

MxResult COpcUaSubscriber::OnOpToSafeop(uint32_t state, IMxObjectServer* server, const uint8_t* params,
                                        uint32_t paramsSize) {
  const MxResult r = COpcUaPubSubConnection::OnOpToSafeop(state, server, params, paramsSize);
  m_headerPlaces = PsHeaderPlaces();
  return r;
}

// The connection's port, opened on the device's UDP endpoint with the device's receive
// callback (which hands every datagram to the subscribers): a unicast port as the
// endpoint's alone, a multicast address as a group to join on the device's adapter and
// the group's shared port. A port held by another socket fails this connection only.
MxResult COpcUaSubscriber::OpenTransport() {
  CloseTransport();
  if (m_nTransport != kPsTransportUdp || m_nPort == 0 || m_pUdp == nullptr) return MX_OK;
  IMxUdpReceiveCallback* receiver = nullptr;
  if (MxFailed(m_pParent->QueryInterface(OpcUaPsTransport::UdpReceiveIid, reinterpret_cast<void**>(&receiver))) ||
      receiver == nullptr) {
    Log(OpcUaPsLog::Error, "Invalid network adapter configuration for UDP transport.");
    return MX_E_NOINTERFACE;
  }
  const uint32_t first = m_nAddress >> 24;
  const bool multicast = first >= 224 && first <= 239;
  MxResult r = MX_OK;
  if (multicast) {
    r = m_pUdp->JoinGroup(m_nAddress);
    if (MxFailed(r)) {
      Log(OpcUaPsLog::Error, "Could not join multicast group %u.%u.%u.%u: %s.", first, (m_nAddress >> 16) & 0xFF,
          (m_nAddress >> 8) & 0xFF, m_nAddress & 0xFF, MxResultText(r).text);
      receiver->Release();
      return r;
    }
    m_nJoinedGroup = m_nAddress;
  }
  r = multicast ? m_pUdp->OpenGroupPort(m_nAddress, m_nPort, receiver) : m_pUdp->OpenPort(m_nPort, receiver);
  receiver->Release();
  if (MxFailed(r)) {
    Log(OpcUaPsLog::Error, "Could not open UDP port %u: %s; it may be held by another socket.",
        static_cast<unsigned>(m_nPort), MxResultText(r).text);
    CloseTransport();
    return r;
  }
  m_nOpenedPort = m_nPort;
  return MX_OK;
}

void COpcUaSubscriber::CloseTransport() {
  if (m_pUdp != nullptr && m_nOpenedPort != 0) {
    if (m_nJoinedGroup != 0)
      MxIgnore(m_pUdp->CloseGroupPort(m_nJoinedGroup, m_nOpenedPort), "teardown: nothing left to undo");
    else
      MxIgnore(m_pUdp->ClosePort(m_nOpenedPort), "teardown: nothing left to undo");
  }
  if (m_pUdp != nullptr && m_nJoinedGroup != 0)
    MxIgnore(m_pUdp->LeaveGroup(m_nJoinedGroup), "teardown: nothing left to undo");
  m_nOpenedPort = 0;
  m_nJoinedGroup = 0;
}

// The receiving adapter's address: the first four bytes of the UDP endpoint's adapter
// parameter (the address it resolved).
void COpcUaSubscriber::ReadLocalAddress() {
  m_nLocalAddress = 0;
  m_nDeviceUdpPort = 0;
  uint32_t size = 2;
  void* port = &m_nDeviceUdpPort;
  if (m_pParent == nullptr || MxFailed(m_pParent->GetObjPara(kDeviceUdpPortPid, &size, &port, 0)) || size != 2)
    m_nDeviceUdpPort = 0;
  if (m_pUdp == nullptr) return;
  IMxObject* endpoint = nullptr;
  if (MxFailed(m_pUdp->QueryInterface(MxIids::Object, reinterpret_cast<void**>(&endpoint))) || endpoint == nullptr)
    return;
  uint8_t adapter[16] = {};
  uint32_t length = sizeof(adapter);
  void* p = adapter;
  if (MxSucceeded(endpoint->GetObjPara(OpcUaPsTransport::PidUdpAdapter, &length, &p, 0)) && length == sizeof(adapter))
    m_nLocalAddress = HopGetU32(adapter);
  endpoint->Release();
}

MxResult COpcUaSubscriber::SetObjPara(uint32_t paramId, uint32_t length, const void* data, uint32_t context) {
  if (paramId != OpcUaConnPid::ReaderGroupMessage || context != 0)
    return COpcUaPubSubConnection::SetObjPara(paramId, length, data, context);
  if (length != 4) return MX_E_SIZE;
  if (data == nullptr) return MX_E_POINTER;
  m_dataSetLock.Lock();
  m_nHeaderMask = HopGetU32(static_cast<const uint8_t*>(data));
  // In OP the outputs follow at once.
  if (InOp()) m_headerPlaces = PsLayoutHeaderOutputs(m_nHeaderMask);
  m_dataSetLock.Unlock();
  return MX_OK;
}

MxResult COpcUaSubscriber::GetObjPara(uint32_t paramId, uint32_t* length, void** data, uint32_t context) {
  if (paramId != OpcUaConnPid::ReaderGroupMessage || context != 0)
    return COpcUaPubSubConnection::GetObjPara(paramId, length, data, context);
  if (length == nullptr || data == nullptr) return MX_E_POINTER;
  if (*data == nullptr || *length < 4) {
    *length = 4;
    return MX_E_SIZE;
  }
  HopPutU32(static_cast<uint8_t*>(*data), m_nHeaderMask);
  *length = 4;
  return MX_OK;
}

// The receive time-outs run from the start of operation, not from a first message.
void COpcUaSubscriber::OnOperational() {
  int64_t now = 0;
  OsQuerySystemTime(&now);
  m_dataSetLock.Lock();
  if (m_pCodec != nullptr) m_pCodec->StartReceiveTimeouts(now);
  if (m_pJsonRx != nullptr) {
    for (uint32_t t = 0; t < m_pJsonRx->targetCount; ++t) {
      m_pJsonRx->slots[t].lastMessage = now;
      m_pJsonRx->slots[t].armed = true;
    }
  }
  m_dataSetLock.Unlock();
}

MxResult COpcUaSubscriber::BuildDataSetList() {
  if (m_nDataSetIds != 0) return MX_OK;
  uint32_t count = 0;
  for (int32_t g = 0; g < m_pConnection->ReaderGroups.Count(); ++g)
    count += static_cast<uint32_t>(m_pConnection->ReaderGroups[g].DataSetReaders.Count());
  if (count == 0) return MX_OK;
  return FillDataSetIds(count, [&](auto add) {
    for (int32_t g = 0; g < m_pConnection->ReaderGroups.Count(); ++g) {
      const ReaderGroupDataType& rg = m_pConnection->ReaderGroups[g];
      for (int32_t k = 0; k < rg.DataSetReaders.Count(); ++k) {
        const DataSetReaderDataType& dr = rg.DataSetReaders[k];
        const bool inUse = dr.Enabled && rg.Enabled;
        // The configuration names the reader's dataset object after its metadata
        // (or "HeartBeat"); the reader's own name is tried next.
        char name[128] = "HeartBeat";
        IOpcUaDataSet* ds = nullptr;
        if (inUse && (PsNameText(dr.DataSetMetaData.Name, name, sizeof(name)) || dr.DataSetMetaData.Name.Size() <= 0))
          ds = FindDataSet(name);
        if (inUse && ds == nullptr && PsNameText(dr.Name, name, sizeof(name))) ds = FindDataSet(name);
        if (!add(inUse, ds)) return MX_E_INVALID_PARAM;
      }
    }
    return MX_OK;
  });
}

void COpcUaSubscriber::LogThunk(void* context, uint32_t level, const char* text) {
  auto* self = static_cast<COpcUaSubscriber*>(context);
  if (self->m_pDevice != nullptr) self->m_pDevice->Log(level, self, "%s", text);
}

void COpcUaSubscriber::ReleaseCodec() {
  ModuleMemFree(m_pSubscribedMask);
  m_pSubscribedMask = nullptr;
  m_nSubscribedMask = 0;
  ReleaseJson();
  MxDelete(m_pCodec);
  m_pCodec = nullptr;
  ModuleMemFree(m_pGroups);
  ModuleMemFree(m_pReaders);
  ModuleMemFree(m_pEntries);
  m_pGroups = nullptr;
  m_pReaders = nullptr;
  m_pEntries = nullptr;
  m_nGroups = m_nEntries = 0;
}

// A reader bound to its dataset: a disabled connection's datasets read Paused; the
// dataset lays out the header values its messages carry.
void COpcUaSubscriber::BindReader(PsDataSetRecord& record, uint32_t dataSetMessageContentMask) {
  if (!m_pConnection->Enabled) {
    record.state.receiveState = 1;
    record.dataSet->SetStateEvent(kDataSetPaused);
  }
  record.dataSet->SetupHeaderFields(dataSetMessageContentMask);
}

MxResult COpcUaSubscriber::PrepareCodec() {
  ReleaseCodec();
  m_bFixedLayout = 0;
  m_nRxTimestamp = 0;
  m_nRxPicoSeconds = m_nRxSequence = 0;
  const uint32_t groups = static_cast<uint32_t>(m_pConnection->ReaderGroups.Count());
  uint32_t readers = 0;
  for (uint32_t g = 0; g < groups; ++g) readers += static_cast<uint32_t>(m_pConnection->ReaderGroups[g].DataSetReaders.Count());
  if (m_nTransport != kPsTransportUdp) {
    // Which readers' queues are subscribed.
    m_pSubscribedMask = static_cast<uint8_t*>(ModuleMemAlloc(readers + 1));
    if (m_pSubscribedMask == nullptr) return NoMemoryForCodec("Error allocating memory for the subscriptions.");
    std::memset(m_pSubscribedMask, 0, readers + 1);
    m_nSubscribedMask = readers;
    SubscribeAgain();
  }
  if (m_nTransport == kPsTransportMqttJson) return PrepareJson();
  m_pGroups = static_cast<UadpReaderGroupSettings*>(ModuleMemAlloc(sizeof(UadpReaderGroupSettings) * (groups + 1)));
  m_pReaders = static_cast<UadpDataSetReaderSettings*>(ModuleMemAlloc(sizeof(UadpDataSetReaderSettings) * (readers + 1)));
  m_pEntries = static_cast<UadpReaderEntry*>(ModuleMemAlloc(sizeof(UadpReaderEntry) * (readers + 1)));
  m_pCodec = MxNew<UadpSubscriberCodec>();
  // The entries keep each reader's last dataset-message sequence number.
  if (m_pEntries == nullptr) return NoMemoryForCodec("Error allocating memory for dataset sequence number.");
  if (m_pGroups == nullptr || m_pReaders == nullptr || m_pCodec == nullptr)
    return NoMemoryForCodec("Error allocating memory for dataset info.");
  bool secured = false;
  uint32_t e = 0;
  for (uint32_t g = 0; g < groups; ++g) {
    const ReaderGroupDataType& rg = m_pConnection->ReaderGroups[static_cast<int32_t>(g)];
    UadpReaderGroupSettings& s = *new (&m_pGroups[g]) UadpReaderGroupSettings();
    s.Enabled = rg.Enabled != 0;
    s.SecurityMode = static_cast<uint8_t>(rg.SecurityMode >= 1 && rg.SecurityMode <= 3 ? rg.SecurityMode : 1);
    s.MaxNetworkMessageSize = rg.MaxNetworkMessageSize;
    s.DataSetReaderCount = static_cast<uint32_t>(rg.DataSetReaders.Count());
    secured = secured || Secured(s.SecurityMode);
    for (int32_t k = 0; k < rg.DataSetReaders.Count(); ++k, ++e) {
      const DataSetReaderDataType& dr = rg.DataSetReaders[k];
      UadpDataSetReaderSettings& rs = *new (&m_pReaders[e]) UadpDataSetReaderSettings();
      rs.Name = dr.Name.Data() != nullptr ? dr.Name.Data() : "";
      rs.Enabled = dr.Enabled != 0 && rg.Enabled != 0;
      rs.HasPublisherId = dr.PublisherId.Type() != kOpcUaTypeNull;
      rs.PublisherId = PublisherIdOf(dr.PublisherId);
      rs.WriterGroupId = dr.WriterGroupId;
      rs.DataSetWriterId = dr.DataSetWriterId;
      rs.DataSetFieldContentMask = dr.DataSetFieldContentMask.value;
      rs.MessageReceiveTimeout = dr.MessageReceiveTimeout;
      const OpcUaExtensionObject* m = dr.MessageSettings.Get();
      if (m != nullptr && m->GetBinaryEncodingId() == UadpDataSetReaderMessageDataType::kBinaryEncodingId) {
        const auto* um = static_cast<const UadpDataSetReaderMessageDataType*>(m);
        rs.HasUadpSettings = true;
        rs.GroupVersion = um->GroupVersion;
        rs.NetworkMessageNumber = um->NetworkMessageNumber;
        rs.DataSetOffset = um->DataSetOffset;
        um->DataSetClassId.Store(rs.DataSetClassId);
        rs.NetworkMessageContentMask = um->NetworkMessageContentMask.value;
        rs.DataSetMessageContentMask = um->DataSetMessageContentMask.value;
      }
      if (Secured(static_cast<uint8_t>(dr.SecurityMode))) secured = true;
      if (rs.Enabled && IsFixedLayout(dr.HeaderLayoutUri)) m_bFixedLayout = 1;
      UadpReaderEntry& entry = *new (&m_pEntries[e]) UadpReaderEntry();
      entry.reader = &rs;
      for (uint32_t d = 0; d < m_nDataSets; ++d)
        if (m_pDataSets[d].configIndex == e) {
          PsDataSetRecord& rec = m_pDataSets[d];
          entry.fields = rec.uadpFields;
          entry.fieldCount = rec.uadpFields != nullptr ? rec.fieldCount : 0;
          rec.state.MajorVersion = rec.dataSet->GetMajorVersion();
          rec.state.MinorVersion = rec.dataSet->GetMinorVersion();
          rec.state.receiveState = 0;  // nothing received yet
          entry.dataSet = &rec.state;
          BindReader(rec, rs.DataSetMessageContentMask);
        }
      if (entry.dataSet == nullptr) rs.Enabled = false;
    }
  }
  m_nGroups = groups;
  m_nEntries = readers;
  UadpSubscriberConfig c;
  c.ownPublisherId = PublisherIdOf(m_pConnection->PublisherId);
  c.maxMessageSize = MaxMessageSize();
  c.groups = m_pGroups;
  c.groupCount = groups;
  c.entries = m_pEntries;
  c.entryCount = readers;
  c.security = secured ? &m_security : nullptr;
  c.log = &COpcUaSubscriber::LogThunk;
  c.logContext = this;
  c.timestampOut = &m_nRxTimestamp;
  c.picoSecondsOut = &m_nRxPicoSeconds;
  c.sequenceNumberOut = &m_nRxSequence;
  c.fixedLayout = m_bFixedLayout != 0;
  const MxResult r = m_pCodec->Prepare(c);
  // The codec's one block holds the message and field work buffers and the chunk store.
  if (r == MX_E_NO_MEMORY) return NoMemoryForCodec("Error allocating memory for temporary buffer.");
  if (MxFailed(r)) {
    Log(OpcUaPsLog::Error, "Error preparing the reader groups: %s.", MxResultText(r).text);
    ReleaseCodec();
  }
  return r;
}

// Subscribes the queue of every enabled reader once. A reader without broker transport
// settings or with a queue name that cannot be subscribed is logged once per entry into
// OP and left (a configuration does not mend itself); a subscription the MQTT client
// refuses is counted, logged at its first time and as the count doubles, and tried again
// after kSubscribeRetryMs, while the subscriptions made stay as they are.
MxResult COpcUaSubscriber::Subscribe() {
  if (m_pMqtt == nullptr || m_pSubscribedMask == nullptr) return MX_E_INVALID_STATE;
  if (!m_subscribeRetry.IsExpired()) return MX_OK;
  bool done = true;
  uint32_t e = 0;
  for (int32_t g = 0; g < m_pConnection->ReaderGroups.Count(); ++g) {
    const ReaderGroupDataType& rg = m_pConnection->ReaderGroups[g];
    for (int32_t k = 0; k < rg.DataSetReaders.Count(); ++k, ++e) {
      const DataSetReaderDataType& dr = rg.DataSetReaders[k];
      if (!dr.Enabled || !rg.Enabled || e >= m_nSubscribedMask || m_pSubscribedMask[e] != 0) continue;
      char reader[64];
      if (!PsNameText(dr.Name, reader, sizeof(reader))) reader[0] = 0;
      const BrokerDataSetReaderTransportDataType* b = BrokerSettings(dr);
      char topic[kPsMaxTopicLength + 1];
      // Received topics are matched exactly: a queue name with a wildcard is never subscribed.
      const MxResult named = b != nullptr ? JsonReaderTopic(b->QueueName, topic, sizeof(topic)) : MX_E_INVALID_PARAM;
      if (MxFailed(named)) {
        m_pSubscribedMask[e] = 1;
        if (m_bQueueNamesChecked != 0) continue;
        if (b == nullptr)
          Log(OpcUaPsLog::Error, "Dataset reader %s - no broker transport settings: it has no queue to subscribe.", reader);
        else
          Log(OpcUaPsLog::Error,
              "Dataset reader %s - queue name refused: %s; empty, too long, or holding a wildcard or NUL.", reader,
              MxResultText(named).text);
        continue;
      }
      const MxResult r = m_pMqtt->Subscribe(topic, ReaderQos(b->RequestedDeliveryGuarantee));
      if (MxSucceeded(r)) {
        m_pSubscribedMask[e] = 1;
        continue;
      }
      done = false;
      int64_t now = 0;
      OsQuerySystemTime(&now);
      if (m_subscribeLines.Due(m_nSubscriptionsRefused, now))
        Log(OpcUaPsLog::Error, "Dataset reader %s - the MQTT client refused the subscription of %s (%s, %u refused so far).",
            reader, topic, MxResultText(r).text, m_nSubscriptionsRefused);
    }
  }
  m_bQueueNamesChecked = 1;
  m_bSubscribed = done ? 1 : 0;
  if (!done) m_subscribeRetry.Start(kSubscribeRetryMs);
  return MX_OK;
}

// Every subscription is made again (after a new connection to the broker).
void COpcUaSubscriber::SubscribeAgain() {
  m_bSubscribed = 0;
  m_subscribeRetry.Start(0);
  if (m_pSubscribedMask != nullptr) std::memset(m_pSubscribedMask, 0, m_nSubscribedMask);
}

MxResult COpcUaSubscriber::Cycle() {
  ReportDueFaultCounts();
  TakeMqttClientReport();
  if (m_nStartup == PsStartup::MqttConnect) SubscribeAgain();
  MxIgnore(StartupStateMachine(), "the machine logs and keeps its own failures");
  if (m_nStartup == PsStartup::Running && m_nTransport != kPsTransportUdp && !m_bSubscribed)
    MxIgnore(Subscribe(), "fails only without client or readers' table, which the start-up made");
  return MX_OK;
}

MxResult COpcUaSubscriber::InputUpdate(void* taskContext) {
  LearnCycleTime();
  return COpcUaPubSubConnection::InputUpdate(taskContext);
}

MxResult COpcUaSubscriber::OutputUpdate(void*) {
  if (!InOp()) return MX_E_INVALID_STATE;
  int64_t now = 0;
  OsQuerySystemTime(&now);
  m_dataSetLock.Lock();
  const bool json = m_pJsonRx != nullptr && m_pJsonRx->targets != nullptr;
  if ((m_pCodec != nullptr || json) && m_bOperational && m_bStarted) {
    if (json)
      JsonCycle(now);
    else
      m_pCodec->Cycle(now);
    CopyDataSetsToTask();
    WriteHeaderOutputs();
    for (uint32_t d = 0; d < m_nDataSets; ++d) {
      PsDataSetRecord& rec = m_pDataSets[d];
      // Nothing received yet (0) leaves the dataset's state as it is.
      if (rec.state.receiveState != 2 && rec.state.receiveState != 3) continue;
      const uint16_t want = rec.state.receiveState == 2 ? OpcUaPsState::Operational : OpcUaPsState::Error;
      if (rec.dataSet != nullptr && rec.dataSet->GetState() != want) {
        // Back from a time-out the error mark goes first, else the state stays Error.
        if (want == OpcUaPsState::Operational) rec.dataSet->SetStateEvent(kDataSetErrorClear);
        rec.dataSet->SetStateEvent(want == OpcUaPsState::Operational ? kDataSetOperational : kDataSetOperationalLost);
      }
    }
    if (!json) std::memcpy(&m_counters, &m_pCodec->counters, sizeof(m_counters));
  }
  m_dataSetLock.Unlock();
  return MX_OK;
}

void COpcUaSubscriber::WriteHeaderOutputs() {
  auto place = [this](int32_t at, uint32_t size) -> uint8_t* {
    if (at < 0 || m_pImage == nullptr || uint64_t(uint32_t(at)) + size > m_nImageSize) return nullptr;
    return m_pImage + at;
  };
  if (uint8_t* p = place(m_headerPlaces.timestamp, 8)) HopPutU64(p, m_nRxTimestamp);
  if (uint8_t* p = place(m_headerPlaces.picoSeconds, 2)) HopPutU16(p, m_nRxPicoSeconds);
  if (uint8_t* p = place(m_headerPlaces.sequenceNumber, 2)) HopPutU16(p, m_nRxSequence);
  for (uint32_t d = 0; d < m_nDataSets; ++d) {
    UadpDataSetState& st = m_pDataSets[d].state;
    if (st.headerMask == 0 || m_pDataSets[d].dataSet == nullptr) continue;
    IOpcUaDataSet* ds = m_pDataSets[d].dataSet;
    if ((st.headerMask & 1) != 0) ds->WriteHeaderFields(1, st.headerTimestamp);
    if ((st.headerMask & 2) != 0) ds->WriteHeaderFields(2, st.headerPicoSeconds);
    if ((st.headerMask & 32) != 0) ds->WriteHeaderFields(32, st.headerSequenceNumber);
    if ((st.headerMask & 4) != 0) ds->WriteHeaderFields(4, st.headerStatus);
    st.headerMask = 0;
  }
}

// The configuration, the transport kind, the addresses and the codec are replaced by the
// cycle under the dataset lock, so a datagram (handed on by a device whose poller may run
// in another task) is matched against them under that lock too.
MxResult COpcUaSubscriber::OnUdpReceive(uint32_t dstAddress, uint16_t dstPort, const uint8_t* data, uint32_t length,
                                        uint32_t, uint16_t) {
  if (!InOp()) return MX_E_INVALID_STATE;
  m_dataSetLock.Lock();
  MxResult r = MX_S_NOTHING_DONE;
  if (!m_bOperational) {
    r = MX_E_INVALID_STATE;
  } else if (m_nTransport == kPsTransportUdp && m_pConnection->Enabled && m_pCodec != nullptr) {
    const uint32_t first = m_nAddress >> 24;
    const bool multicast = first >= 224 && first <= 239;
    // Either of the connection's ports: the one of its address or the device's own.
    const bool ownPort = dstPort == m_nPort || (m_nDeviceUdpPort != 0 && dstPort == m_nDeviceUdpPort);
    if (dstAddress == (multicast ? m_nAddress : m_nLocalAddress) && ownPort)
      r = m_pCodec->ProcessNetworkMessage(data, length);
  }
  m_dataSetLock.Unlock();
  return r;
}

int32_t COpcUaSubscriber::ReaderOfTopic(const char* topic, size_t topicLength) const {
  int32_t e = 0;
  for (int32_t g = 0; g < m_pConnection->ReaderGroups.Count(); ++g) {
    const ReaderGroupDataType& rg = m_pConnection->ReaderGroups[g];
    for (int32_t k = 0; k < rg.DataSetReaders.Count(); ++k, ++e) {
      const DataSetReaderDataType& dr = rg.DataSetReaders[k];
      const BrokerDataSetReaderTransportDataType* b = BrokerSettings(dr);
      if (dr.Enabled && rg.Enabled && b != nullptr && JsonTopicIsQueue(b->QueueName, topic, topicLength)) return e;
    }
  }
  return -1;
}

// Runs on the thread of the connection's own MQTT client (or the device's client): the
// topic is matched and the message read under the dataset lock, under which the cycle
// replaces the configuration, the transport kind and the codec, and clears the
// operational mark when it does. A message is thus only taken by the readers of the
// configuration its codec was prepared for.
MxResult COpcUaSubscriber::OnMessage(const char* topic, const uint8_t* payload, uint32_t length, uint32_t, uint32_t) {
  if (!InOp()) return MX_E_INVALID_STATE;
  if (topic == nullptr) return MX_S_NOTHING_DONE;
  const size_t topicLength = strnlen(topic, kPsMaxTopicLength + 1);
  MxResult r = MX_S_NOTHING_DONE;
  m_dataSetLock.Lock();
  if (m_bOperational && (m_nTransport == kPsTransportMqttUadp || m_nTransport == kPsTransportMqttJson)) {
    const int32_t reader = ReaderOfTopic(topic, topicLength);
    if (reader >= 0 && m_nTransport == kPsTransportMqttJson)
      r = ReadJsonMessage(static_cast<uint32_t>(reader), payload, length);
    else if (reader >= 0 && m_pCodec != nullptr)
      r = m_pCodec->ProcessNetworkMessage(payload, length);
  }
  m_dataSetLock.Unlock();
  return r;
}

MxResult CreateOpcUaSubscriber(const MxGuid&, const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  auto* obj = new (std::nothrow) COpcUaSubscriber();
  if (obj == nullptr) return MX_E_NO_MEMORY;
  obj->AddRef();
  const MxResult r = obj->QueryInterface(iid, out);
  obj->Release();
  return r;
}
