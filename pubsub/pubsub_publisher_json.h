// What a publisher with the JSON mapping keeps: the runtime's JSON writer object
// (from INIT to PREOP until PREOP to INIT) and, while its writer groups are
// prepared, the dataset messages of every dataset writer with their fields, the
// groups with their topics, and the announced form of the connection.
#pragma once
#include <cstdint>

#include "opcua/json/json_sax_writer.h"
#include "opcua/types/generated/opcua_structures.h"
#include "pubsub/json_message_data.h"

// One dataset writer of the publisher (configuration order over all groups).
struct PsJsonWriterEntry {
  JsonDataSetMessage message;  // masks, header values and fields of its dataset messages
  uint32_t group = 0;          // its writer group (configuration index)
  bool enabled = false;        // enabled, in an enabled group, with a dataset in use
  const DataSetMetaDataType* metaData = nullptr;
  const OpcUaString* queue = nullptr;          // its broker QueueName (null: no broker settings)
  const OpcUaString* metaDataQueue = nullptr;  // its broker MetaDataQueueName
  uint32_t guarantee = 0;                      // its RequestedDeliveryGuarantee
};

// One writer group.
struct PsJsonWriterGroup {
  bool enabled = false;
  uint32_t networkMask = 0;  // JSON NetworkMessageContentMask
  uint32_t first = 0, count = 0;  // its writers in the writer entries
  const OpcUaString* queue = nullptr;  // its broker QueueName (null: no broker settings)
  uint32_t guarantee = 0;
};

struct PsJsonPublishing {
  JsonWriterPtr writer;  // the runtime's "Json Writer" object

  // Prepared with the writer groups (empty while they are not).
  PsJsonWriterEntry* writers = nullptr;
  uint32_t writerCount = 0;
  PsJsonWriterGroup* groups = nullptr;
  uint32_t groupCount = 0;
  JsonMessageField* fields = nullptr;    // the fields of all writers
  JsonDataSetMessage* batch = nullptr;   // the dataset messages of one network message
  PubSubConnectionDataType* announced = nullptr;  // the connection as the connection message shows it
  uint8_t announceNeeded = 1;
  uint8_t statusQos = 1;
  uint32_t metaDataSent = 0, metaDataFailed = 0;
};
