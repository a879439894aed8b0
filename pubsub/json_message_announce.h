// The JSON announcement messages of a publisher: "ua-metadata" (one per dataset
// writer), "ua-connection" and "ua-status". Each is written whole into the JSON
// writer, which is emptied first; the message is complete only when the result is
// not negative (every writer failure is returned).
#pragma once
#include <cstdint>

#include "opcua/json/json_sax_writer.h"
#include "os/mx_guid.h"

class OpcUaVariant;
class DataSetMetaDataType;
class PubSubConnectionDataType;

// {"MessageId", "MessageType": "ua-metadata", "PublisherId", "DataSetWriterId",
//  "MetaData": the dataset's metadata}.
MxResult WriteJsonMetaDataMessage(JsonWriterPtr writer, const MxGuid& messageId,
                                  const OpcUaVariant& publisherId, uint16_t dataSetWriterId,
                                  const DataSetMetaDataType& metaData);

// {"MessageId", "MessageType": "ua-connection", "PublisherId", "Timestamp",
//  "Connection": the connection as announced}. The caller hands in the announced
// form of the connection (AnnouncedConnection, its Address dropped).
MxResult WriteJsonConnectionMessage(JsonWriterPtr writer, const MxGuid& messageId,
                                    const OpcUaVariant& publisherId, int64_t now,
                                    const PubSubConnectionDataType& connection);

// {"MessageId", "MessageType": "ua-status", "PublisherId", "Timestamp",
//  "IsCyclic": false, "Status": the connection's status word}.
MxResult WriteJsonStatusMessage(JsonWriterPtr writer, const MxGuid& messageId,
                                const OpcUaVariant& publisherId, int64_t now, uint32_t status);
