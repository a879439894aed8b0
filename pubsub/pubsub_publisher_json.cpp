// COpcUaPublisher with the JSON mapping: the "ua-data" messages of its writer groups
// on their schedules, and the "ua-metadata", "ua-connection" and "ua-status"
// announcements once the MQTT connection is up (again), all written through the
// runtime's JSON writer object and published through the MQTT client. A message is
// published only when it was written whole; every failure is counted and returned.
#include "pubsub/pubsub_publisher_json.h"

#include <cstring>
#include <new>

#include "module/base/mx_result_text.h"
#include "os/mx_os.h"
#include "pubsub/announced_connection.h"
#include "pubsub/json_message_announce.h"
#include "pubsub/json_message_topic.h"
#include "pubsub/pubsub_connection.h"

namespace {

// Returns the group's broker transport settings only when its extension object has the broker
// encoding id, otherwise null. A null result leaves grp.queue null, and WriteJsonNetworkMessage
// and PublishJsonMetaData then reject that group with MX_E_INVALID_PARAM.
const BrokerWriterGroupTransportDataType* GroupBroker(const WriterGroupDataType& wg) {
  const OpcUaExtensionObject* t = wg.TransportSettings.Get();
  if (t == nullptr || t->GetBinaryEncodingId() != BrokerWriterGroupTransportDataType::kBinaryEncodingId) return nullptr;
  return static_cast<const BrokerWriterGroupTransportDataType*>(t);
}

// Same test for a writer; a null result leaves the entry's queue, metadata queue and guarantee at
// their constructed values.
const BrokerDataSetWriterTransportDataType* WriterBroker(const DataSetWriterDataType& dw) {
  const OpcUaExtensionObject* t = dw.TransportSettings.Get();
  if (t == nullptr || t->GetBinaryEncodingId() != BrokerDataSetWriterTransportDataType::kBinaryEncodingId)
    return nullptr;
  return static_cast<const BrokerDataSetWriterTransportDataType*>(t);
}

// A guarantee as a count the QoS rule reads (negative values are no guarantee).
uint32_t Guarantee(int32_t value) { return value > 0 ? static_cast<uint32_t>(value) : 0; }

// A text for the JSON writer: null for a null string, and only when it holds no NUL
// of its own (a key or name cut at an inner NUL would be another name).
bool WholeText(const OpcUaString& s, const char** text) {
  *text = s.Data();
  // A null string counts as whole, and the text handed to the writer stays null.
  if (s.Data() == nullptr) return true;
  // A string of Size 5 holding "ab", a NUL, then "de" gives strlen 2 and is rejected. A negative
  // Size counts as 0, so such a string is whole only when it is empty.
  return std::strlen(s.Data()) == static_cast<size_t>(s.Size() > 0 ? s.Size() : 0);
}

}  // namespace

// Reuses an existing m_pJson and writer. Otherwise it asks the object server for its factory and
// creates the writer object; the factory is released whether or not creation succeeded.
MxResult COpcUaPublisher::CreateJsonWriter() {
  if (m_pJson == nullptr) {
    m_pJson = MxNew<PsJsonPublishing>();
    if (m_pJson == nullptr) return MX_E_NO_MEMORY;
  }
  if (m_pJson->writer) return MX_OK;
  if (ObjectServer() == nullptr) return MX_E_INVALID_STATE;
  IMxObjectFactory* factory = nullptr;
  MxResult r = ObjectServer()->QueryInterface(MxIids::ObjectFactory, reinterpret_cast<void**>(&factory));
  // A call that succeeds but yields no interface is reported as MX_E_NOINTERFACE.
  if (MxFailed(r) || factory == nullptr) return MxFailed(r) ? r : MX_E_NOINTERFACE;
  void* p = nullptr;
  r = factory->CreateObject(kClsidJsonWriter, kIidJsonSaxWriter, &p, kJsonWriterObjectName, ObjectId(), 0xFFFFFFFFu,
                            kMxStateOp);
  factory->Release();
  if (MxFailed(r) || p == nullptr) return MxFailed(r) ? r : MX_E_NOINTERFACE;
  // The writer is held in m_pJson, so ReleaseJsonWriter destroys it together with m_pJson.
  m_pJson->writer.Attach(static_cast<IJsonSaxWriter*>(p));
  return MX_OK;
}

// Frees the prepared tables, then m_pJson itself, writer included; CreateJsonWriter must run
// before the next use.
void COpcUaPublisher::ReleaseJsonWriter() {
  ReleaseJson();
  MxDelete(m_pJson);
  m_pJson = nullptr;
}

// Frees the tables but keeps m_pJson and its writer. The zero counts make every loop over groups
// or writers do nothing, and announceNeeded makes the next update that may publish send the
// announcements again.
void COpcUaPublisher::ReleaseJson() {
  if (m_pJson == nullptr) return;
  PsJsonPublishing& j = *m_pJson;
  ModuleMemFree(j.writers);
  ModuleMemFree(j.groups);
  ModuleMemFree(j.fields);
  ModuleMemFree(j.batch);
  MxDelete(j.announced);
  j.writers = nullptr;
  j.groups = nullptr;
  j.fields = nullptr;
  j.batch = nullptr;
  j.announced = nullptr;
  j.writerCount = j.groupCount = 0;
  j.announceNeeded = 1;
}

MxResult COpcUaPublisher::OnPreopToInit() {
  // The base transition runs first; the writer is freed whatever it returns, and its result is
  // passed on.
  const MxResult r = COpcUaPubSubConnection::OnPreopToInit();
  ReleaseJsonWriter();
  return r;
}

// Rebuilds the JSON tables from the configuration: one entry per writer group, one per writer in a
// flat array across groups, and a shared field table sliced between the writers.
MxResult COpcUaPublisher::PrepareJson() {
  ReleaseJson();
  MxResult r = CreateJsonWriter();
  if (MxFailed(r)) {
    Log(OpcUaPsLog::Error, "Error creating the JSON writer: %s.", MxResultText(r).text);
    return r;
  }
  PsJsonPublishing& j = *m_pJson;
  const uint32_t groups = static_cast<uint32_t>(m_pConnection->WriterGroups.Count());
  uint32_t writers = 0;
  for (uint32_t g = 0; g < groups; ++g)
    writers += static_cast<uint32_t>(m_pConnection->WriterGroups[static_cast<int32_t>(g)].DataSetWriters.Count());
  uint64_t fields = 0;
  for (uint32_t d = 0; d < m_nDataSets; ++d) fields += m_pDataSets[d].fieldCount;
  // The +1 keeps each allocation size above zero even when there are no groups, writers or fields.
  j.groups = static_cast<PsJsonWriterGroup*>(ModuleMemAlloc(sizeof(PsJsonWriterGroup) * (uint64_t(groups) + 1)));
  j.writers = static_cast<PsJsonWriterEntry*>(ModuleMemAlloc(sizeof(PsJsonWriterEntry) * (uint64_t(writers) + 1)));
  j.batch = static_cast<JsonDataSetMessage*>(ModuleMemAlloc(sizeof(JsonDataSetMessage) * (uint64_t(writers) + 1)));
  j.fields = static_cast<JsonMessageField*>(ModuleMemAlloc(sizeof(JsonMessageField) * (fields + 1)));
  j.announced = MxNew<PubSubConnectionDataType>();
  // The writer entries keep each writer's dataset-message sequence number.
  if (j.writers == nullptr) return NoMemoryForCodec("Error allocating memory for dataset sequence number.");
  if (j.groups == nullptr || j.batch == nullptr || j.fields == nullptr || j.announced == nullptr)
    return NoMemoryForCodec("Error allocating memory for dataset info.");
  // nextField walks the shared field table: with datasets of 3 and 4 fields, the first writer gets
  // fields 0 to 2 and the second fields 3 to 6.
  JsonMessageField* nextField = j.fields;
  uint32_t e = 0;
  for (uint32_t g = 0; g < groups; ++g) {
    const WriterGroupDataType& wg = m_pConnection->WriterGroups[static_cast<int32_t>(g)];
    // Placement new constructs each slot of the raw allocation before its members are set.
    PsJsonWriterGroup& grp = *new (&j.groups[g]) PsJsonWriterGroup();
    grp.enabled = wg.Enabled != 0;
    const OpcUaExtensionObject* m = wg.MessageSettings.Get();
    if (m != nullptr && m->GetBinaryEncodingId() == JsonWriterGroupMessageDataType::kBinaryEncodingId)
      grp.networkMask = static_cast<const JsonWriterGroupMessageDataType*>(m)->NetworkMessageContentMask.value;
    if (const BrokerWriterGroupTransportDataType* b = GroupBroker(wg)) {
      grp.queue = &b->QueueName;
      grp.guarantee = Guarantee(b->RequestedDeliveryGuarantee);
    }
    // A group's writers occupy writers[first] up to first+count; with groups of 3 and 2 writers,
    // the second group has first 3 and count 2.
    grp.first = e;
    grp.count = static_cast<uint32_t>(wg.DataSetWriters.Count());
    for (int32_t w = 0; w < wg.DataSetWriters.Count(); ++w, ++e) {
      const DataSetWriterDataType& dw = wg.DataSetWriters[w];
      PsJsonWriterEntry& entry = *new (&j.writers[e]) PsJsonWriterEntry();
      JsonDataSetMessage& msg = entry.message;
      entry.group = g;
      msg.dataSetWriterId = dw.DataSetWriterId;
      msg.fieldContentMask = dw.DataSetFieldContentMask.value;
      // names becomes false if either the group name or the writer name holds an inner NUL.
      bool names = WholeText(wg.Name, &msg.writerGroupName) && WholeText(dw.Name, &msg.dataSetWriterName);
      const OpcUaExtensionObject* dm = dw.MessageSettings.Get();
      if (dm != nullptr && dm->GetBinaryEncodingId() == JsonDataSetWriterMessageDataType::kBinaryEncodingId)
        msg.contentMask = static_cast<const JsonDataSetWriterMessageDataType*>(dm)->DataSetMessageContentMask.value;
      if (const BrokerDataSetWriterTransportDataType* b = WriterBroker(dw)) {
        entry.queue = &b->QueueName;
        entry.metaDataQueue = &b->MetaDataQueueName;
        entry.guarantee = Guarantee(b->RequestedDeliveryGuarantee);
      }
      // The dataset is matched by its flat writer index, as in the UADP path; a writer without a
      // dataset keeps no fields and is never enabled.
      for (uint32_t d = 0; d < m_nDataSets; ++d) {
        PsDataSetRecord& rec = m_pDataSets[d];
        if (rec.configIndex != e || rec.dataSet == nullptr) continue;
        entry.metaData = rec.dataSet->GetMetaData();
        msg.majorVersion = rec.dataSet->GetMajorVersion();
        msg.minorVersion = rec.dataSet->GetMinorVersion();
        msg.image = rec.imageA;
        msg.imageSize = rec.imageSize;
        msg.fields = nextField;
        msg.fieldCount = rec.fieldCount;
        for (uint32_t f = 0; f < rec.fieldCount; ++f) {
          FieldMetaData* fm = nullptr;
          const char* name = nullptr;
          // A field with no metadata or a missing or cut name still fills its slot in the table,
          // but it fails the whole preparation below.
          if (MxFailed(rec.dataSet->GetField(f, &fm)) || fm == nullptr || !WholeText(fm->Name, &name) ||
              name == nullptr)
            names = false;
          const OpcUaFieldTypeDesc& desc = rec.fields[f].desc;
          *nextField++ = JsonMessageField{name, &desc, rec.fields[f].datasetOffset, JsonFieldBuiltInType(desc)};
        }
        // The writer publishes only if it and its group are enabled and its dataset has an image.
        entry.enabled = dw.Enabled != 0 && wg.Enabled != 0 && rec.imageA != nullptr;
      }
      if (!names) {
        Log(OpcUaPsLog::Error, "Dataset writer %u: a name holds a NUL character.",
            static_cast<unsigned>(dw.DataSetWriterId));
        // Any bad name fails the whole preparation, and every table is freed.
        ReleaseJson();
        return MX_E_INVALID_PARAM;
      }
    }
  }
  // The counts are set only after all writers have been prepared, so an earlier failure leaves
  // them at 0.
  j.groupCount = groups;
  j.writerCount = writers;
  // The announced copy is built with AnnouncedAddress::Dropped; PublishJsonConnection fails with
  // MX_E_INVALID_STATE while it is missing.
  r = AnnouncedConnection(*m_pConnection, j.announced, AnnouncedAddress::Dropped);
  if (MxFailed(r)) {
    Log(OpcUaPsLog::Error, "Error preparing the writer groups: %s.", MxResultText(r).text);
    ReleaseJson();
  }
  return r;
}

MxResult COpcUaPublisher::PublishJsonText(const char* topic, uint32_t qos, uint32_t retain) {
  if (m_pMqtt == nullptr) return MX_E_INVALID_STATE;
  const char* text = nullptr;
  // Publishes the writer's current text, so a message must be written just before this call.
  MxResult r = m_pJson->writer->GetString(&text, 0);
  if (MxFailed(r)) return r;
  if (text == nullptr) return MX_E_FAIL;
  const size_t length = std::strlen(text);
  // The MQTT call takes a 32-bit length; longer text is refused with MX_E_SIZE.
  if (length > 0xFFFFFFFFu) return MX_E_SIZE;
  return m_pMqtt->Publish(topic, text, static_cast<uint32_t>(length), qos, retain, nullptr, 0, 0, 0);
}

MxResult COpcUaPublisher::WriteJsonNetworkMessage(uint32_t group, int64_t now) {
  if (m_pJson == nullptr || group >= m_pJson->groupCount) return MX_E_INVALID_PARAM;
  PsJsonPublishing& j = *m_pJson;
  const PsJsonWriterGroup& grp = j.groups[group];
  if (grp.queue == nullptr) return MX_E_INVALID_PARAM;
  // The group's network content mask decides between single mode and one message per group.
  const bool single = JsonSingleDataSetMessage(grp.networkMask);
  MxResult last = MX_OK;
  // One network message per enabled writer in single mode, else one for the group.
  for (uint32_t k = 0; k < (single ? grp.count : 1u); ++k) {
    JsonNetworkMessage n;
    n.contentMask = grp.networkMask;
    n.publisherId = &m_pConnection->PublisherId;
    n.now = now;
    n.messages = j.batch;
    const PsJsonWriterEntry* only = nullptr;
    if (single) {
      const PsJsonWriterEntry& entry = j.writers[grp.first + k];
      // In single mode a disabled writer is skipped without being counted.
      if (!entry.enabled) continue;
      j.batch[0] = entry.message;
      n.messageCount = 1;
      only = &entry;
      if (entry.metaData != nullptr) n.dataSetClassId = entry.metaData->DataSetClassId;
    } else {
      for (uint32_t w = 0; w < grp.count; ++w) {
        const PsJsonWriterEntry& entry = j.writers[grp.first + w];
        if (entry.enabled) j.batch[n.messageCount++] = entry.message;
      }
      // With no enabled writer the group sends nothing, and its sequence numbers do not advance.
      if (n.messageCount == 0) return MX_OK;
      // When exactly one writer is enabled, only points to it, so the topic and QoS use its own
      // queue and guarantee.
      if (n.messageCount == 1)
        for (uint32_t w = 0; w < grp.count; ++w)
          if (j.writers[grp.first + w].enabled) only = &j.writers[grp.first + w];
    }
    // A message whose MessageId cannot be drawn is not sent: it would repeat the last one.
    MxResult r = m_security.GetRandom(&n.messageId, sizeof(n.messageId));
    char topic[kJsonTopicSize];
    if (MxSucceeded(r))
      r = JsonDataTopic(*grp.queue, only != nullptr ? only->queue : nullptr, only != nullptr, topic, sizeof(topic));
    if (MxSucceeded(r)) r = WriteJsonDataMessage(j.writer, n);
    if (MxSucceeded(r))
      r = PublishJsonText(topic, JsonMessageQos(grp.guarantee, only != nullptr ? only->guarantee : 0), 0);
    if (MxSucceeded(r)) {
      ++m_counters.sent;
      // keyFrames counts dataset messages: a group message holding 3 writers adds 3.
      m_counters.keyFrames += n.messageCount;
    } else {
      ++m_counters.sendFailed;
      m_counters.keyFramesFailed += n.messageCount;
      // Each failure is counted; the last failure is what the call returns.
      last = r;
    }
  }
  // The group's writers count on: their next messages carry the next numbers.
  for (uint32_t w = 0; w < grp.count; ++w) ++j.writers[grp.first + w].message.sequenceNumber;
  return last;
}

// Sends one retained "ua-metadata" message, with a fresh random id, for each enabled writer that
// has metadata. It returns the result of the last writer tried; earlier failures show only in the
// counters.
MxResult COpcUaPublisher::PublishJsonMetaData(uint32_t group) {
  if (m_pJson == nullptr || group >= m_pJson->groupCount) return MX_E_INVALID_PARAM;
  PsJsonPublishing& j = *m_pJson;
  const PsJsonWriterGroup& grp = j.groups[group];
  if (grp.queue == nullptr) return MX_E_INVALID_PARAM;
  MxResult last = MX_OK;
  for (uint32_t w = 0; w < grp.count; ++w) {
    const PsJsonWriterEntry& entry = j.writers[grp.first + w];
    if (!entry.enabled || entry.metaData == nullptr) continue;
    MxGuid id{};
    MxResult r = m_security.GetRandom(&id, sizeof(id));
    char topic[kJsonTopicSize];
    if (MxSucceeded(r)) r = JsonMetaDataTopic(*grp.queue, entry.metaDataQueue, topic, sizeof(topic));
    if (MxSucceeded(r))
      r = WriteJsonMetaDataMessage(j.writer, id, m_pConnection->PublisherId, entry.message.dataSetWriterId,
                                   *entry.metaData);
    // The retain flag 1 keeps the metadata at the broker for later subscribers.
    if (MxSucceeded(r)) r = PublishJsonText(topic, j.statusQos, 1);
    if (MxSucceeded(r)) {
      ++m_counters.sent;
      ++j.metaDataSent;
    } else {
      ++m_counters.sendFailed;
      ++j.metaDataFailed;
    }
    last = r;
  }
  return last;
}

MxResult COpcUaPublisher::PublishJsonConnection(int64_t now) {
  // Requires the announced copy built by PrepareJson.
  if (m_pJson == nullptr || m_pJson->announced == nullptr) return MX_E_INVALID_STATE;
  MxGuid id{};
  MxResult r = m_security.GetRandom(&id, sizeof(id));
  char topic[kJsonTopicSize];
  if (MxSucceeded(r)) r = JsonConnectionTopic(m_pConnection->PublisherId, topic, sizeof(topic));
  if (MxSucceeded(r))
    r = WriteJsonConnectionMessage(m_pJson->writer, id, m_pConnection->PublisherId, now, *m_pJson->announced);
  if (MxSucceeded(r)) r = PublishJsonText(topic, m_pJson->statusQos, 1);
  if (MxSucceeded(r))
    ++m_counters.sent;
  else
    ++m_counters.sendFailed;
  return r;
}

MxResult COpcUaPublisher::PublishJsonStatus(int64_t now) {
  // Unlike the connection message, only the writer is required here.
  if (m_pJson == nullptr || !m_pJson->writer) return MX_E_INVALID_STATE;
  MxGuid id{};
  MxResult r = m_security.GetRandom(&id, sizeof(id));
  char topic[kJsonTopicSize];
  if (MxSucceeded(r)) r = JsonStatusTopic(m_pConnection->PublisherId, topic, sizeof(topic));
  if (MxSucceeded(r)) r = WriteJsonStatusMessage(m_pJson->writer, id, m_pConnection->PublisherId, now, m_nStatus);
  if (MxSucceeded(r)) r = PublishJsonText(topic, m_pJson->statusQos, 1);
  if (MxSucceeded(r))
    ++m_counters.sent;
  else
    ++m_counters.sendFailed;
  return r;
}

void COpcUaPublisher::JsonOutputUpdate(int64_t now) {
  // The whole update runs under m_dataSetLock.
  m_dataSetLock.Lock();
  if (m_pJson != nullptr && m_pJson->groups != nullptr) {
    PsJsonPublishing& j = *m_pJson;
    // While no connection is requested or the state is not operational, announceNeeded stays set,
    // so the announcements go out again once the connection is back; it is cleared only by a pass
    // that fully succeeds.
    if (!m_bConnectRequest || !m_bOperational) {
      j.announceNeeded = 1;
    } else if (j.announceNeeded && m_bStarted && MxSucceeded(PublishAnnouncements(now))) {
      j.announceNeeded = 0;
    }
    // Data is published only while the connection is enabled, started and operational, after the
    // task values are copied into the datasets.
    if (m_pConnection->Enabled && m_bStarted && m_bOperational) {
      CopyTaskToDataSets();
      for (uint32_t g = 0; g < j.groupCount; ++g) {
        const WriterGroupDataType& wg = m_pConnection->WriterGroups[static_cast<int32_t>(g)];
        if (!j.groups[g].enabled) continue;
        const uint32_t cycles = PsIntervalCycles(wg.PublishingInterval, m_nCycleTimeNs);
        // A group publishes on cycles where m_nCycle is a multiple of the count that
        // PsIntervalCycles derives from its interval and the cycle time; with a count of 4, that
        // is cycles 0, 4, 8 and so on.
        if (m_nCycle % cycles == 0)
          MxIgnore(WriteJsonNetworkMessage(g, now), "a message that fails is counted as failed");
      }
    }
  }
  m_dataSetLock.Unlock();
}
