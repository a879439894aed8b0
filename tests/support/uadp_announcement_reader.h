// The tests' reader of UADP discovery announcements: what a subscriber on the wire
// finds in the announcements the publisher sends.
#pragma once
#include <cstdint>

#include "opcua/types/generated/opcua_structures.h"
#include "pubsub/uadp_announcement.h"

// What the reader found in an announcement. Strings of the PublisherId point into
// the message.
struct UadpAnnouncement {
  UadpPublisherId publisherId;
  uint8_t type = 0;
  uint16_t sequenceNumber = 0;
  // Metadata.
  uint16_t dataSetWriterId = 0;
  uint32_t statusCode = 0;
  // Application information (status).
  uint16_t applicationInformationType = 0;
  bool isCyclic = false;
  int32_t state = 0;
  int64_t nextReportTime = 0;
  int64_t timestamp = 0;
};

// Reads one announcement. metaData and connections (optional) receive the decoded
// structures. Results: 0 read; 1 not a discovery announcement (other version or
// network message type); 0x98110706 a message that does not hold what its header
// says (lengths, counts and structures are checked against the message before
// use); 0x98110701 an announcement this reader does not take (secured, chunked,
// with promoted fields, or of another announcement type).
MxResult ReadUadpAnnouncement(const uint8_t* data, uint32_t length, UadpAnnouncement* out,
                              DataSetMetaDataType* metaData = nullptr,
                              OpcUaArray<PubSubConnectionDataType>* connections = nullptr);
