// COpcUaPublisher: publishes the writer groups of one connection as UADP network
// messages over UDP or through the MQTT client, on the groups' schedules (the JSON
// mapping in pubsub_publisher_json.cpp).
#include <bit>
#include <cmath>
#include <cstring>
#include <new>

#include "module/base/mx_result_text.h"
#include "os/mx_os.h"
#include "pubsub/json_message_topic.h"
#include "pubsub/pubsub_connection.h"
#include "pubsub/uadp_publisher_codec.h"

namespace {
// MQTT QoS of a RequestedDeliveryGuarantee: AtLeastOnce 1, AtMostOnce... as OPC UA maps them.
uint32_t QosOf(int32_t guarantee) {
  // Delivery guarantee 2 maps to QoS 1 and 4 to QoS 2; any other value gives 0.
  if (guarantee == 2) return 1;
  if (guarantee == 4) return 2;
  return 0;
}

// A writer published through a broker with a queue or a delivery guarantee other than
// its group's: its messages go there, so they travel in network messages of their own.
bool HasOwnQueue(const WriterGroupDataType& wg, const DataSetWriterDataType& dw) {
  // A writer without broker writer settings never has its own queue. A broker writer in a group
  // without broker group settings always has one. Otherwise it has one when its queue name is set
  // and differs in length or bytes from the group's (for example, "a/b" against "a/c"), or when
  // the two QoS levels differ.
  const OpcUaExtensionObject* wt = dw.TransportSettings.Get();
  if (wt == nullptr || wt->GetBinaryEncodingId() != BrokerDataSetWriterTransportDataType::kBinaryEncodingId)
    return false;
  const auto* bw = static_cast<const BrokerDataSetWriterTransportDataType*>(wt);
  const OpcUaExtensionObject* gt = wg.TransportSettings.Get();
  if (gt == nullptr || gt->GetBinaryEncodingId() != BrokerWriterGroupTransportDataType::kBinaryEncodingId) return true;
  const auto* bg = static_cast<const BrokerWriterGroupTransportDataType*>(gt);
  const bool otherQueue = bw->QueueName.Size() > 0 &&
                          (bw->QueueName.Size() != bg->QueueName.Size() ||
                           std::memcmp(bw->QueueName.Data(), bg->QueueName.Data(), size_t(bw->QueueName.Size())) != 0);
  return otherQueue || QosOf(bw->RequestedDeliveryGuarantee) != QosOf(bg->RequestedDeliveryGuarantee);
}
// Events of the dataset object's PubSub state.
constexpr uint32_t kDataSetDisable = 0;
// Sent when a dataset's message could not be encoded.
constexpr uint32_t kDataSetErrorSet = 3;
}  // namespace

COpcUaPublisher::COpcUaPublisher() : COpcUaPubSubConnection(MxClsid(0x0313008E)) {}

// ReleaseCodec runs first so the writers' sequence numbers are saved before the tables are freed.
COpcUaPublisher::~COpcUaPublisher() {
  ReleaseCodec();
  ReleaseJsonWriter();
  ModuleMemFree(m_pDestinations);
  ModuleMemFree(m_pWriterSequences);
}

// SendInterface is taken only at context 0 and as exactly 4 bytes; every other parameter or
// context goes to the base class.
MxResult COpcUaPublisher::SetObjPara(uint32_t paramId, uint32_t length, const void* data, uint32_t context) {
  if (paramId == OpcUaConnPid::SendInterface && context == 0) {
    if (length != 4) return MX_E_SIZE;
    if (data == nullptr) return MX_E_POINTER;
    m_nSendInterface = HopGetU32(static_cast<const uint8_t*>(data));
    return MX_OK;
  }
  return COpcUaPubSubConnection::SetObjPara(paramId, length, data, context);
}

MxResult COpcUaPublisher::GetObjPara(uint32_t paramId, uint32_t* length, void** data, uint32_t context) {
  if (paramId == OpcUaConnPid::SendInterface && context == 0) {
    if (length == nullptr || data == nullptr || *data == nullptr) return MX_E_POINTER;
    // A buffer that is too small gets the needed size (4) back with MX_E_SIZE.
    if (*length < 4) return *length = 4, MX_E_SIZE;
    HopPutU32(static_cast<uint8_t*>(*data), m_nSendInterface);
    *length = 4;
    return MX_OK;
  }
  return COpcUaPubSubConnection::GetObjPara(paramId, length, data, context);
}

// The base transition runs first. Each later failure, in the JSON writer, the name or the MQTT
// client id, tears down the JSON writer and the base again, so the object returns to Init.
MxResult COpcUaPublisher::OnInitToPreop(IMxObjectServer* server, const uint8_t* params, uint32_t paramsSize) {
  const MxResult r = COpcUaPubSubConnection::OnInitToPreop(server, params, paramsSize);
  if (MxFailed(r)) return r;
  if (m_nTransport == kPsTransportMqttJson) {
    const MxResult j = CreateJsonWriter();
    if (MxFailed(j)) {
      ReleaseJsonWriter();
      MxIgnore(COpcUaPubSubConnection::OnPreopToInit(), "the base's teardown cannot fail");
      return j;
    }
  }
  MxResult r2 = MX_OK;
  // An unmanaged publisher goes by the connection's name.
  if (!m_bManaged && m_pConnection->Name.Size() > 0) {
    char name[128];
    // The name is set only when it fits the 128-byte buffer; a longer name is skipped silently.
    if (PsNameText(m_pConnection->Name, name, sizeof(name))) r2 = SetObjectName(name);
  }
  // The publisher's key sets run out and are followed by their next ones (a subscriber
  // follows the tokens it receives instead); a static key set never runs out.
  if (!m_bStaticKeys) m_security.EnableKeyRotation();
  // Started follows the connection's Enabled flag from the configuration.
  m_bStarted = m_pConnection->Enabled != 0 ? 1 : 0;
  // An own MQTT client without a client id goes by the PublisherId.
  char id[kJsonPublisherIdTextSize];
  // Only for MQTT transports, and only when no earlier step failed; a PublisherId that cannot be
  // turned into text leaves the client id alone.
  if (MxSucceeded(r2) && m_nTransport != kPsTransportUdp &&
      MxSucceeded(PublisherIdText(m_pConnection->PublisherId, id, sizeof(id))))
    r2 = SetMqttClientIdWhenEmpty(id);
  if (MxFailed(r2)) {
    ReleaseJsonWriter();
    MxIgnore(COpcUaPubSubConnection::OnPreopToInit(), "the base's teardown cannot fail");
  }
  return r2;
}

MxResult COpcUaPublisher::BuildDataSetList() {
  // Built once: a list that already has entries is kept.
  if (m_nDataSetIds != 0) return MX_OK;
  uint32_t count = 0;
  for (int32_t g = 0; g < m_pConnection->WriterGroups.Count(); ++g)
    count += static_cast<uint32_t>(m_pConnection->WriterGroups[g].DataSetWriters.Count());
  if (count == 0) return MX_OK;
  // A writer publishes the dataset it names (or "HeartBeat").
  const MxResult r = FillDataSetIds(count, [&](auto add) {
    for (int32_t g = 0; g < m_pConnection->WriterGroups.Count(); ++g) {
      const WriterGroupDataType& wg = m_pConnection->WriterGroups[g];
      for (int32_t w = 0; w < wg.DataSetWriters.Count(); ++w) {
        const DataSetWriterDataType& dw = wg.DataSetWriters[w];
        const bool inUse = dw.Enabled && wg.Enabled;
        char name[128] = "HeartBeat";
        // A dataset name too long for the buffer refuses the whole list.
        if (inUse && dw.DataSetName.Size() > 0 && !PsNameText(dw.DataSetName, name, sizeof(name))) return MX_E_INVALID_PARAM;
        if (!add(inUse, inUse ? FindDataSet(name) : nullptr)) return MX_E_INVALID_PARAM;
      }
    }
    return MX_OK;
  });
  // Datasets of disabled writers are told only after the list is complete.
  if (MxSucceeded(r)) TellUnusedDataSets();
  return r;
}

// The dataset of a disabled writer (that no enabled writer publishes) is not in use.
void COpcUaPublisher::TellUnusedDataSets() {
  // For each disabled writer, the dataset it names (HeartBeat when the name is empty) gets the
  // disable event unless an enabled writer publishes the same object id. Names too long for the
  // buffer are skipped.
  for (int32_t g = 0, e = 0; g < m_pConnection->WriterGroups.Count(); ++g) {
    const WriterGroupDataType& wg = m_pConnection->WriterGroups[g];
    for (int32_t w = 0; w < wg.DataSetWriters.Count(); ++w, ++e) {
      const DataSetWriterDataType& dw = wg.DataSetWriters[w];
      char name[128] = "HeartBeat";
      if ((dw.Enabled && wg.Enabled) || (dw.DataSetName.Size() > 0 && !PsNameText(dw.DataSetName, name, sizeof(name))))
        continue;
      IOpcUaDataSet* ds = FindDataSet(name);
      if (ds == nullptr) continue;
      const uint32_t id = DataSetObjectId(ds);
      bool used = false;
      // An object id of 0 never counts as in use.
      for (uint32_t i = 0; i < m_nDataSetIds && !used; ++i) used = id != 0 && m_pDataSetIds[i] == id;
      if (!used) ds->SetStateEvent(kDataSetDisable);
      // FindDataSet's reference is released for every dataset found.
      ds->Release();
    }
  }
}

// The base transport comes first; then the table of group destinations is rebuilt on each call.
// Only UDP uses it, and groups without datagram-2 settings with a URL address get no entry and
// send to the connection's address.
MxResult COpcUaPublisher::SetupTransport() {
  MxResult r = COpcUaPubSubConnection::SetupTransport();
  if (MxFailed(r)) return r;
  // Writer groups with an address of their own send there.
  ModuleMemFree(m_pDestinations);
  m_pDestinations = nullptr;
  m_nDestinations = 0;
  const int32_t groups = m_pConnection->WriterGroups.Count();
  if (groups <= 0 || m_nTransport != kPsTransportUdp) return MX_OK;
  // Room for every group; m_nDestinations counts only the groups that were filled.
  m_pDestinations = static_cast<Destination*>(ModuleMemAlloc(sizeof(Destination) * size_t(groups)));
  if (m_pDestinations == nullptr) return MX_E_NO_MEMORY;
  for (int32_t g = 0; g < groups; ++g) {
    const WriterGroupDataType& wg = m_pConnection->WriterGroups[g];
    const OpcUaExtensionObject* t = wg.TransportSettings.Get();
    if (t == nullptr || t->GetBinaryEncodingId() != DatagramWriterGroupTransport2DataType::kBinaryEncodingId) continue;
    const OpcUaExtensionObject* a = static_cast<const DatagramWriterGroupTransport2DataType*>(t)->Address.Get();
    if (a == nullptr || a->GetBinaryEncodingId() != NetworkAddressUrlDataType::kBinaryEncodingId) continue;
    const OpcUaString* url = &static_cast<const NetworkAddressUrlDataType*>(a)->Url;
    // A group address with an empty URL falls back to the connection's own URL.
    if (url->Size() <= 0) {
      const OpcUaExtensionObject* own = m_pConnection->Address.Get();
      if (own == nullptr || own->GetBinaryEncodingId() != NetworkAddressUrlDataType::kBinaryEncodingId) continue;
      url = &static_cast<const NetworkAddressUrlDataType*>(own)->Url;
    }
    char host[256];
    uint16_t port = 0;
    r = SplitUrl(url->Data(), static_cast<uint32_t>(url->Size() > 0 ? url->Size() : 0), host, sizeof(host), &port);
    // A URL that cannot be split ends setup with the entries filled so far.
    if (MxFailed(r)) return r;
    m_pDestinations[m_nDestinations++] = Destination{wg.WriterGroupId, ParseIPv4(host), port};
  }
  return MX_OK;
}

void COpcUaPublisher::LogThunk(void* context, uint32_t level, const char* text) {
  // Codec callback; the context is the publisher that prepared the codec.
  static_cast<COpcUaPublisher*>(context)->Log(level, "%s", text);
}

// Codec callback for one finished network message. It finds the group's first entry by summing the
// writer counts of the groups before it: with groups of 2 and 3 writers, group 1 starts at entry
// 2, so lastEntry 4 is that group's writer 2.
MxResult COpcUaPublisher::SendThunk(void* context, const uint8_t* data, uint32_t length, uint32_t group,
                                    uint32_t lastEntry, uint32_t entryCount) {
  auto* self = static_cast<COpcUaPublisher*>(context);
  // A group of one writer, or a writer with a queue of its own (whose messages travel
  // alone), sends that writer's messages: its own queue and QoS apply.
  int32_t writer = -1;
  uint32_t first = 0;
  for (uint32_t g = 0; g < group && g < static_cast<uint32_t>(self->m_pConnection->WriterGroups.Count()); ++g)
    first += static_cast<uint32_t>(self->m_pConnection->WriterGroups[static_cast<int32_t>(g)].DataSetWriters.Count());
  // The writer's queue and QoS are used only for a message holding a single entry or an entry of a
  // writer with its own network message; otherwise writer stays -1 and the group's settings apply.
  if (lastEntry >= first && lastEntry < self->m_nEntries &&
      (entryCount == 1 || self->m_pWriters[lastEntry].OwnNetworkMessage))
    writer = static_cast<int32_t>(lastEntry - first);
  return self->SendNetworkMessage(data, length, group, writer);
}

void COpcUaPublisher::KeepWriterSequences() {
  // While the table mirrors the current entries, their live sequence numbers are copied back.
  // Clearing the flag afterwards keeps a second call from reading entries that are already freed.
  if (m_bSequencesOfEntries && m_pEntries != nullptr)
    for (uint32_t e = 0; e < m_nWriterSequences; ++e) m_pWriterSequences[e].sequenceNumber = m_pEntries[e].sequenceNumber;
  m_bSequencesOfEntries = false;
}

// The writers' table of the new entries, each writer going on with the number it had
// under the same WriterGroupId and DataSetWriterId.
MxResult COpcUaPublisher::CarryWriterSequences() {
  // One slot more than entries, so an empty configuration still allocates. Each entry starts from
  // the number held by the same group and writer ids, or at 0; with duplicate ids the last match
  // wins.
  auto* fresh = static_cast<WriterSequence*>(ModuleMemAlloc(sizeof(WriterSequence) * (m_nEntries + 1)));
  if (fresh == nullptr) return MX_E_NO_MEMORY;
  for (uint32_t g = 0, e = 0; g < m_nGroups; ++g) {
    for (uint32_t w = 0; w < m_pGroups[g].DataSetWriterCount; ++w, ++e) {
      WriterSequence& k = fresh[e];
      k = WriterSequence{m_pGroups[g].WriterGroupId, m_pWriters[e].DataSetWriterId, 0};
      for (uint32_t o = 0; o < m_nWriterSequences; ++o)
        if (m_pWriterSequences[o].writerGroupId == k.writerGroupId &&
            m_pWriterSequences[o].dataSetWriterId == k.dataSetWriterId)
          k.sequenceNumber = m_pWriterSequences[o].sequenceNumber;
      // The entry's live counter is seeded from the carried number.
      m_pEntries[e].sequenceNumber = k.sequenceNumber;
    }
  }
  ModuleMemFree(m_pWriterSequences);
  m_pWriterSequences = fresh;
  m_nWriterSequences = m_nEntries;
  m_bSequencesOfEntries = true;
  return MX_OK;
}

// The sequence numbers must be saved before m_pEntries is freed below.
void COpcUaPublisher::ReleaseCodec() {
  KeepWriterSequences();
  ReleaseJson();
  MxDelete(m_pCodec);
  m_pCodec = nullptr;
  ModuleMemFree(m_pGroups);
  ModuleMemFree(m_pWriters);
  ModuleMemFree(m_pEntries);
  m_pGroups = nullptr;
  m_pWriters = nullptr;
  m_pEntries = nullptr;
  m_nGroups = m_nEntries = 0;
}

// Builds the UADP tables from the configuration: one group setting per writer group, and one
// writer setting and entry per writer, each sized one larger so zero counts still allocate. It
// then hands them to a new codec. The JSON transport takes its own path instead.
MxResult COpcUaPublisher::PrepareCodec() {
  ReleaseCodec();
  if (m_nTransport == kPsTransportMqttJson) return PrepareJson();
  const uint32_t groups = static_cast<uint32_t>(m_pConnection->WriterGroups.Count());
  uint32_t writers = 0;
  for (uint32_t g = 0; g < groups; ++g) writers += static_cast<uint32_t>(m_pConnection->WriterGroups[g].DataSetWriters.Count());
  m_pGroups = static_cast<UadpWriterGroupSettings*>(ModuleMemAlloc(sizeof(UadpWriterGroupSettings) * (groups + 1)));
  m_pWriters = static_cast<UadpDataSetWriterSettings*>(ModuleMemAlloc(sizeof(UadpDataSetWriterSettings) * (writers + 1)));
  m_pEntries = static_cast<UadpWriterEntry*>(ModuleMemAlloc(sizeof(UadpWriterEntry) * (writers + 1)));
  m_pCodec = MxNew<UadpPublisherCodec>();
  // The entries keep each writer's dataset-message sequence number.
  if (m_pEntries == nullptr) return NoMemoryForCodec("Error allocating memory for dataset sequence number.");
  if (m_pGroups == nullptr || m_pWriters == nullptr || m_pCodec == nullptr)
    return NoMemoryForCodec("Error allocating memory for dataset info.");
  bool secured = false;
  uint32_t e = 0;
  for (uint32_t g = 0; g < groups; ++g) {
    const WriterGroupDataType& wg = m_pConnection->WriterGroups[g];
    // The memory is raw, so each setting is constructed in place before use.
    UadpWriterGroupSettings& s = *new (&m_pGroups[g]) UadpWriterGroupSettings();
    s.WriterGroupId = wg.WriterGroupId;
    s.Enabled = wg.Enabled != 0;
    // A security mode outside 1 to 3 is treated as 1.
    s.SecurityMode = static_cast<uint8_t>(wg.SecurityMode >= 1 && wg.SecurityMode <= 3 ? wg.SecurityMode : 1);
    s.MaxNetworkMessageSize = wg.MaxNetworkMessageSize;
    s.KeepAliveTime = wg.KeepAliveTime;
    s.DataSetWriterCount = static_cast<uint32_t>(wg.DataSetWriters.Count());
    const OpcUaExtensionObject* m = wg.MessageSettings.Get();
    if (m != nullptr && m->GetBinaryEncodingId() == UadpWriterGroupMessageDataType::kBinaryEncodingId) {
      const auto* um = static_cast<const UadpWriterGroupMessageDataType*>(m);
      s.GroupVersion = um->GroupVersion;
      s.NetworkMessageContentMask = um->NetworkMessageContentMask.value;
    }
    // The key material goes to the codec when any group is secured.
    secured = secured || Secured(s.SecurityMode);
    for (int32_t w = 0; w < wg.DataSetWriters.Count(); ++w, ++e) {
      const DataSetWriterDataType& dw = wg.DataSetWriters[w];
      UadpDataSetWriterSettings& ws = *new (&m_pWriters[e]) UadpDataSetWriterSettings();
      ws.DataSetWriterId = dw.DataSetWriterId;
      // A writer is enabled only when its group is enabled as well.
      ws.Enabled = dw.Enabled != 0 && wg.Enabled != 0;
      ws.DataSetFieldContentMask = dw.DataSetFieldContentMask.value;
      ws.KeyFrameCount = dw.KeyFrameCount;
      const OpcUaExtensionObject* dm = dw.MessageSettings.Get();
      if (dm != nullptr && dm->GetBinaryEncodingId() == UadpDataSetWriterMessageDataType::kBinaryEncodingId) {
        const auto* udm = static_cast<const UadpDataSetWriterMessageDataType*>(dm);
        ws.DataSetMessageContentMask = udm->DataSetMessageContentMask.value;
        ws.NetworkMessageNumber = udm->NetworkMessageNumber;
        ws.DataSetOffset = udm->DataSetOffset;
      }
      // A separate network message per writer applies only to MQTT with UADP.
      ws.OwnNetworkMessage = m_nTransport == kPsTransportMqttUadp && HasOwnQueue(wg, dw);
      UadpWriterEntry& entry = *new (&m_pEntries[e]) UadpWriterEntry();
      entry.writer = &ws;
      // The dataset record whose configIndex equals this writer's position is linked, and its
      // versions are read now; with several matches the last one wins.
      for (uint32_t d = 0; d < m_nDataSets; ++d)
        if (m_pDataSets[d].configIndex == e) {
          PsDataSetRecord& rec = m_pDataSets[d];
          entry.fields = rec.uadpFields;
          entry.fieldCount = rec.uadpFields != nullptr ? rec.fieldCount : 0;
          rec.state.MajorVersion = rec.dataSet->GetMajorVersion();
          rec.state.MinorVersion = rec.dataSet->GetMinorVersion();
          entry.dataSet = &rec.state;
        }
      // A writer with no linked dataset is disabled.
      if (entry.dataSet == nullptr) ws.Enabled = false;
    }
  }
  m_nGroups = groups;
  m_nEntries = writers;
  if (MxFailed(CarryWriterSequences())) return NoMemoryForCodec("Error allocating memory for dataset sequence number.");
  UadpPublisherConfig c;
  c.publisherId = PublisherIdOf(m_pConnection->PublisherId);
  c.maxMessageSize = MaxMessageSize();
  c.groups = m_pGroups;
  c.groupCount = groups;
  c.entries = m_pEntries;
  c.entryCount = writers;
  c.security = secured ? &m_security : nullptr;
  c.send = &COpcUaPublisher::SendThunk;
  c.sendContext = this;
  c.log = &COpcUaPublisher::LogThunk;
  c.logContext = this;
  const uint64_t ms = m_nCycleTimeNs / 1000000u;
  // Nanoseconds to milliseconds, at least 1 and capped at 32 bits; for example, a 500000 ns cycle
  // gives 0 and is raised to 1.
  c.cycleTimeMs = ms == 0 ? 1 : static_cast<uint32_t>(ms > 0xFFFFFFFFu ? 0xFFFFFFFFu : ms);
  c.sequences = &m_sequences;
  const MxResult r = m_pCodec->Prepare(c);
  // The codec's one block holds the send buffer, the key-frame work buffer and the
  // writers' message buffers.
  if (r == MX_E_NO_MEMORY) return NoMemoryForCodec("Error allocating memory for temporary buffer.");
  // Other preparation errors are logged and the half-built codec is released; lack of memory takes
  // the path above.
  if (MxFailed(r)) {
    Log(OpcUaPsLog::Error, "Error preparing the writer groups: %s.", MxResultText(r).text);
    ReleaseCodec();
  }
  return r;
}

MxResult COpcUaPublisher::InputUpdate(void* taskContext) {
  // The cycle time is learned before the base's input, so the output step uses the current value.
  LearnCycleTime();
  return COpcUaPubSubConnection::InputUpdate(taskContext);
}

MxResult COpcUaPublisher::OutputUpdate(void*) {
  // Only in Op. The UDP port is opened on first use; if opening fails, Pending is returned and the
  // next call tries again.
  if (!InOp()) return MX_E_INVALID_STATE;
  if (m_nTransport == kPsTransportUdp && !m_bTransportOpened && m_pUdpPort != nullptr) {
    if (MxFailed(m_pUdpPort->Open(0, 0, 0))) return MxModuleError(LnkErr::Pending);
    m_bTransportOpened = 1;
  }
  int64_t now = 0;
  OsQuerySystemTime(&now);
  // JSON output has its own path, but it also counts the cycle, which keeps the schedules in step.
  if (m_nTransport == kPsTransportMqttJson) {
    JsonOutputUpdate(now);
    ++m_nCycle;
    return MX_OK;
  }
  m_dataSetLock.Lock();
  // UADP announcements once the broker connection is up, and again after it was lost
  // (under the dataset lock: they read the datasets' metadata).
  if (m_nTransport == kPsTransportMqttUadp) {
    // While not connected or not operational, announcements are owed again. Once both hold, they
    // are sent when started with a codec, and a failed send leaves them owed for the next cycle.
    if (!m_bConnectRequest || !m_bOperational) m_bUadpAnnounceNeeded = 1;
    else if (m_bUadpAnnounceNeeded && m_bStarted && m_pCodec != nullptr && MxSucceeded(PublishAnnouncements(now)))
      m_bUadpAnnounceNeeded = 0;
  }
  if (m_pConnection->Enabled && m_bStarted && m_bOperational && m_pCodec != nullptr) {
    uint64_t cycleMs = m_nCycleTimeNs / 1000000u;
    if (cycleMs == 0) cycleMs = 1;
    CopyTaskToDataSets();
    for (uint32_t g = 0; g < m_nGroups; ++g) {
      const WriterGroupDataType& wg = m_pConnection->WriterGroups[static_cast<int32_t>(g)];
      if (!wg.Enabled) continue;
      // A group publishes when the cycle count matches its offset modulo its interval in cycles.
      // For example, with 10 ms cycles, an interval of 5 cycles and a 25 ms offset, round(2.5)
      // gives 3, so it publishes at cycles 3, 8, 13 and so on.
      const uint32_t cycles = PsIntervalCycles(wg.PublishingInterval, m_nCycleTimeNs);
      uint64_t offset = 0;
      const OpcUaExtensionObject* m = wg.MessageSettings.Get();
      if (m != nullptr && m->GetBinaryEncodingId() == UadpWriterGroupMessageDataType::kBinaryEncodingId) {
        const auto* um = static_cast<const UadpWriterGroupMessageDataType*>(m);
        if (um->PublishingOffset.Length() > 0) {
          const double first = std::bit_cast<double>(um->PublishingOffset.Data()[0]);
          // A non-finite or non-positive first offset is treated as 0.
          if (std::isfinite(first) && first > 0)
            offset = static_cast<uint64_t>(std::round(first / static_cast<double>(cycleMs)));
        }
      }
      if (m_nCycle % cycles == offset % cycles)
        MxIgnore(m_pCodec->WriteUadpNetworkMessage(now, g), "a message that fails is counted as failed");
    }
    // Runs once after all groups have written; the codec's counters are then copied out for
    // diagnostics.
    m_pCodec->Cycle();
    std::memcpy(&m_counters, &m_pCodec->counters, sizeof(m_counters));
    // A dataset whose message could not be encoded shows it in its state.
    for (uint32_t d = 0; d < m_nDataSets; ++d) {
      PsDataSetRecord& rec = m_pDataSets[d];
      // A receive state of 3 raises the error event only when the dataset is not already in Error,
      // so it is sent once per change.
      if (rec.state.receiveState == 3 && rec.dataSet != nullptr && rec.dataSet->GetState() != OpcUaPsState::Error)
        rec.dataSet->SetStateEvent(kDataSetErrorSet);
    }
  }
  m_dataSetLock.Unlock();
  // Counted even when nothing was published, so the group schedules keep moving.
  ++m_nCycle;
  return MX_OK;
}

// MQTT transports need a client and broker group settings. The writer's broker settings, when the
// writer index is valid, always supply the QoS but replace the queue only when their own queue
// name is set. UDP uses the connection's address and port unless the group has its own
// destination.
MxResult COpcUaPublisher::SendNetworkMessage(const uint8_t* data, uint32_t length, uint32_t group, int32_t writer) {
  if (group >= static_cast<uint32_t>(m_pConnection->WriterGroups.Count())) return MX_E_INVALID_PARAM;
  const WriterGroupDataType& wg = m_pConnection->WriterGroups[static_cast<int32_t>(group)];
  if (m_nTransport != kPsTransportUdp) {
    const OpcUaExtensionObject* t = wg.TransportSettings.Get();
    if (m_pMqtt == nullptr || t == nullptr ||
        t->GetBinaryEncodingId() != BrokerWriterGroupTransportDataType::kBinaryEncodingId)
      return MX_E_INVALID_PARAM;
    const auto* bt = static_cast<const BrokerWriterGroupTransportDataType*>(t);
    const OpcUaString* queue = &bt->QueueName;
    uint32_t qos = QosOf(bt->RequestedDeliveryGuarantee);
    if (writer >= 0 && writer < wg.DataSetWriters.Count()) {
      const OpcUaExtensionObject* wt = wg.DataSetWriters[writer].TransportSettings.Get();
      if (wt != nullptr && wt->GetBinaryEncodingId() == BrokerDataSetWriterTransportDataType::kBinaryEncodingId) {
        const auto* bw = static_cast<const BrokerDataSetWriterTransportDataType*>(wt);
        qos = QosOf(bw->RequestedDeliveryGuarantee);
        if (bw->QueueName.Size() > 0) queue = &bw->QueueName;
      }
    }
    char topic[kPsMaxTopicLength + 1];
    // The queue name is the topic and must fit kPsMaxTopicLength.
    if (!PsNameText(*queue, topic, sizeof(topic))) return MX_E_INVALID_PARAM;
    return m_pMqtt->Publish(topic, data, length, qos, 0, nullptr, 0, 0, 0);
  }
  if (m_pUdp == nullptr) return MX_E_INVALID_STATE;
  uint32_t address = m_nAddress;
  uint16_t port = m_nPort;
  for (uint32_t i = 0; i < m_nDestinations; ++i)
    if (m_pDestinations[i].writerGroupId == wg.WriterGroupId) {
      address = m_pDestinations[i].address;
      port = m_pDestinations[i].port;
      break;
    }
  // From the endpoint's own send port: a publisher never binds the port it sends to
  // (a receiver on this host may hold it).
  return m_pUdp->SendTo(address, port, 0, length, data, 1, m_nSendInterface != 0 ? &m_nSendInterface : nullptr);
}

MxResult CreateOpcUaPublisher(const MxGuid&, const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  // The temporary reference keeps the object alive through QueryInterface; after Release, only the
  // reference handed to *out is left.
  auto* obj = new (std::nothrow) COpcUaPublisher();
  if (obj == nullptr) return MX_E_NO_MEMORY;
  obj->AddRef();
  const MxResult r = obj->QueryInterface(iid, out);
  obj->Release();
  return r;
}
