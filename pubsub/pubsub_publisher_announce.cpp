// COpcUaPublisher: the UADP announcements of a connection over MQTT (the metadata
// of every enabled dataset writer, the connection, its status), retained at the
// broker so that a subscriber that comes later still finds them, and the pass that
// sends the announcements of either mapping.
#include <cstdio>
#include <cstring>

#include "module/base/mx_alloc.h"
#include "opcua/types/generated/opcua_structures.h"
#include "pubsub/announced_connection.h"
#include "pubsub/json_message_topic.h"
#include "pubsub/pubsub_connection.h"
#include "pubsub/pubsub_publisher_json.h"
#include "pubsub/uadp_announcement.h"
#include "pubsub/uadp_publisher_codec.h"

// Sends the UADP announcements of a connection over MQTT as retained messages: the metadata of
// each enabled dataset writer in a group, the connection description and its status. Each
// announcement goes through PublishWritten, which calls the writer once without a buffer to learn
// the size, writes into a buffer of exactly that size and hands it to PublishAnnouncement.
// PublishAnnouncement publishes with the status QoS, counts the outcome in the codec counters and
// advances m_nAnnounceSequence only on success, so the next announcement carries the next number.
// PublishAnnouncements runs the pass for either mapping, JSON or UADP, chosen by m_nTransport.
template <typename Write>
MxResult COpcUaPublisher::PublishWritten(const char* topic, Write write) {
  uint32_t length = 0;
  // The first call only measures: with no buffer and no capacity, the writer reports the size it
  // needs in length.
  MxResult r = write(nullptr, 0, &length);
  uint8_t* buffer = MxSucceeded(r) ? static_cast<uint8_t*>(ModuleMemAlloc(length)) : nullptr;
  if (MxSucceeded(r) && buffer == nullptr) r = MX_E_NO_MEMORY;
  if (MxSucceeded(r)) r = write(buffer, length, &length);
  // A failure before publishing (sizing, allocation or writing) is counted in the else branch; a
  // failed publish is already counted inside PublishAnnouncement, so no failure is counted twice.
  if (MxSucceeded(r)) r = PublishAnnouncement(topic, buffer, length);
  else if (m_pCodec != nullptr) ++m_pCodec->counters.sendFailed;
  ModuleMemFree(buffer);
  return r;
}

MxResult COpcUaPublisher::PublishAnnouncement(const char* topic, const uint8_t* data, uint32_t length) {
  // The fifth argument is the retain flag, set to 1 so the broker keeps the last announcement on
  // each topic for subscribers that connect later.
  MxResult r = m_pMqtt != nullptr ? m_pMqtt->Publish(topic, data, length, m_nStatusQos, 1, nullptr, 0, 0, 0)
                                  : MX_E_INVALID_STATE;
  if (m_pCodec != nullptr) {
    if (MxSucceeded(r)) ++m_pCodec->counters.sent;
    else ++m_pCodec->counters.sendFailed;
  }
  // A failed send leaves the number unchanged, so the next attempt reuses it.
  if (MxSucceeded(r)) ++m_nAnnounceSequence;
  return r;
}

MxResult COpcUaPublisher::PublishUadpMetaData(uint32_t group) {
  if (group >= static_cast<uint32_t>(m_pConnection->WriterGroups.Count())) return MX_E_INVALID_PARAM;
  const WriterGroupDataType& wg = m_pConnection->WriterGroups[static_cast<int32_t>(group)];
  const OpcUaExtensionObject* gt = wg.TransportSettings.Get();
  const OpcUaString* groupQueue = gt != nullptr && gt->GetBinaryEncodingId() == BrokerWriterGroupTransportDataType::kBinaryEncodingId
                                      ? &static_cast<const BrokerWriterGroupTransportDataType*>(gt)->QueueName
                                      : nullptr;
  uint32_t entry = 0;
  // entry is the writer's index across all groups; with 3 writers in group 0 and 2 in group 1, the
  // first writer of group 2 is entry 5.
  for (uint32_t g = 0; g < group; ++g) entry += static_cast<uint32_t>(m_pConnection->WriterGroups[static_cast<int32_t>(g)].DataSetWriters.Count());
  const UadpPublisherId id = PublisherIdOf(m_pConnection->PublisherId);
  MxResult r = MX_OK;
  // entry advances in the loop header, so disabled and skipped writers still use up their index.
  for (int32_t w = 0; w < wg.DataSetWriters.Count(); ++w, ++entry) {
    const DataSetWriterDataType& dw = wg.DataSetWriters[w];
    if (!dw.Enabled) continue;
    const PsDataSetRecord* rec = nullptr;
    // The record whose configIndex equals entry is used; if several match, the last one wins.
    for (uint32_t d = 0; d < m_nDataSets; ++d)
      if (m_pDataSets[d].configIndex == entry) rec = &m_pDataSets[d];
    const DataSetMetaDataType* meta = rec != nullptr && rec->dataSet != nullptr ? rec->dataSet->GetMetaData() : nullptr;
    // A writer with no dataset or no metadata is skipped rather than treated as an error.
    if (meta == nullptr) continue;
    const OpcUaExtensionObject* wt = dw.TransportSettings.Get();
    const OpcUaString* writerQueue = wt != nullptr && wt->GetBinaryEncodingId() == BrokerDataSetWriterTransportDataType::kBinaryEncodingId
                                         ? &static_cast<const BrokerDataSetWriterTransportDataType*>(wt)->MetaDataQueueName
                                         : nullptr;
    char topic[kJsonTopicSize];
    const OpcUaString empty;
    // A group without broker transport settings passes an empty queue name.
    r = JsonMetaDataTopic(groupQueue != nullptr ? *groupQueue : empty, writerQueue, topic, sizeof topic);
    if (MxSucceeded(r))
      r = PublishWritten(topic, [&](uint8_t* buffer, uint32_t capacity, uint32_t* length) {
        return WriteUadpMetaDataAnnouncement(buffer, capacity, length, id, m_nAnnounceSequence, dw.DataSetWriterId,
                                             *meta);
      });
    // The first failing writer ends the pass, and the group's later writers are not announced.
    if (MxFailed(r)) return r;
  }
  return r;
}

MxResult COpcUaPublisher::PublishUadpConnection() {
  char topic[kJsonTopicSize];
  MxResult r = PublisherIdTopic("opcua/uadp/connection/%s", m_pConnection->PublisherId, topic, sizeof topic);
  if (MxFailed(r)) return r;
  auto* announced = MxNew<PubSubConnectionDataType>();
  if (announced == nullptr) return MX_E_NO_MEMORY;
  // The copy is built with AnnouncedAddress::Kept, whereas the JSON mapping prepares its copy with
  // Dropped.
  r = AnnouncedConnection(*m_pConnection, announced, AnnouncedAddress::Kept);
  if (MxSucceeded(r)) {
    const UadpPublisherId id = PublisherIdOf(m_pConnection->PublisherId);
    r = PublishWritten(topic, [&](uint8_t* buffer, uint32_t capacity, uint32_t* length) {
      // [&] captures this, so m_nAnnounceSequence is read each time the writer runs, in both the
      // sizing call and the writing call.
      return WriteUadpConnectionAnnouncement(buffer, capacity, length, id, m_nAnnounceSequence, *announced);
    });
  }
  MxDelete(announced);
  return r;
}

MxResult COpcUaPublisher::PublishUadpStatus() {
  char topic[kJsonTopicSize];
  MxResult r = PublisherIdTopic("opcua/uadp/status/%s", m_pConnection->PublisherId, topic, sizeof topic);
  if (MxFailed(r)) return r;
  const UadpPublisherId id = PublisherIdOf(m_pConnection->PublisherId);
  return PublishWritten(topic, [&](uint8_t* buffer, uint32_t capacity, uint32_t* length) {
    return WriteUadpStatusAnnouncement(buffer, capacity, length, id, m_nAnnounceSequence, m_nStatus);
  });
}

// The announcement pass in the connection's mapping: the metadata of every enabled
// writer group, then the connection and, when that went out, its status.
MxResult COpcUaPublisher::PublishAnnouncements(int64_t now) {
  const bool json = m_nTransport == kPsTransportMqttJson;
  if (json && m_pJson == nullptr) return MX_E_INVALID_STATE;
  // A disabled connection announces nothing and reports success.
  if (!m_pConnection->Enabled) return MX_OK;
  const uint32_t groups = json ? m_pJson->groupCount : static_cast<uint32_t>(m_pConnection->WriterGroups.Count());
  MxResult r = MX_OK;
  for (uint32_t g = 0; g < groups; ++g) {
    // Each mapping's enabled flag is read from its own table: the prepared JSON groups or the
    // configured writer groups.
    if (json ? !m_pJson->groups[g].enabled : !m_pConnection->WriterGroups[static_cast<int32_t>(g)].Enabled) continue;
    r = json ? PublishJsonMetaData(g) : PublishUadpMetaData(g);
  }
  if (MxFailed(r)) return r;
  r = json ? PublishJsonConnection(now) : PublishUadpConnection();
  // The status goes out only after the connection announcement has succeeded.
  if (MxSucceeded(r)) r = json ? PublishJsonStatus(now) : PublishUadpStatus();
  return r;
}
