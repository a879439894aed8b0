// Topics and QoS of the PubSub JSON messages over MQTT. Every topic is made in the
// caller's buffer with bounded formatting: a topic that does not fit, or that
// holds a character a published topic may not hold, is refused, never cut into a
// different topic.
#pragma once
#include <cstddef>
#include <cstdint>

#include "os/mx_result.h"

class OpcUaVariant;
class OpcUaString;

// Longest PublisherId text and topic made here, NUL included.
constexpr size_t kJsonPublisherIdTextSize = 256;
constexpr size_t kJsonTopicSize = 512;

// The PublisherId as text: Byte, UInt16, UInt32 and UInt64 as unsigned decimal,
// a String as it stands. MX_E_FAIL for another type (or an array, or a null
// String), MX_E_SIZE when the text does not fit size bytes.
MxResult PublisherIdText(const OpcUaVariant& publisherId, char* buffer, size_t size);

// A topic made from format (one "%s", for the PublisherId text).
MxResult PublisherIdTopic(const char* format, const OpcUaVariant& publisherId, char* buffer,
                          size_t size);

// "opcua/json/connection/<PublisherId>" and "opcua/json/status/<PublisherId>".
MxResult JsonConnectionTopic(const OpcUaVariant& publisherId, char* buffer, size_t size);
MxResult JsonStatusTopic(const OpcUaVariant& publisherId, char* buffer, size_t size);

// Topic of a data message: the writer group's queue name, replaced by the dataset
// writer's when the message holds that one writer and its name is not empty
// (writerQueue may be null).
MxResult JsonDataTopic(const OpcUaString& groupQueue, const OpcUaString* writerQueue, bool singleWriter,
                       char* buffer, size_t size);
// Topic of a metadata message: the writer's metadata queue name when the writer
// has broker transport settings and the name is not empty, else the group's
// queue name.
MxResult JsonMetaDataTopic(const OpcUaString& groupQueue, const OpcUaString* writerMetaDataQueue,
                           char* buffer, size_t size);

// QoS of data messages from the requested delivery guarantees: 2 (at least once)
// gives 1, 4 (exactly once) gives 2, anything else 0; the writer's guarantee
// replaces the group's when it is 2 or 4.
uint8_t JsonMessageQos(uint32_t groupGuarantee, uint32_t writerGuarantee);

// Results of the topic functions: 0; MX_E_SIZE when the topic does not fit;
// MX_E_INVALID_PARAM for an empty topic or one that holds the MQTT wildcards '+'
// or '#' (a broker closes a connection that publishes to such a name).
