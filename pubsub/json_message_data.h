// The "ua-data" JSON network message: the network message header, the dataset
// messages of one writer group with their headers, and the payload of each
// dataset, its fields read from the process image. Written from plain inputs into
// the JSON writer: the writer is emptied first, and the message is complete only
// when the result is not negative (the caller then takes the text and publishes
// it; on a failure nothing of it is to be published).
#pragma once
#include <cstdint>

#include "opcua/json/json_sax_writer.h"
#include "os/mx_guid.h"
#include "pubsub/type_descriptor.h"

class OpcUaVariant;

// JSON NetworkMessageContentMask.
namespace JsonNetworkMask {
constexpr uint32_t NetworkMessageHeader = 0x01;
constexpr uint32_t DataSetMessageHeader = 0x02;
constexpr uint32_t SingleDataSetMessage = 0x04;
constexpr uint32_t PublisherId = 0x08;
constexpr uint32_t DataSetClassId = 0x10;
}  // namespace JsonNetworkMask

// JSON DataSetMessageContentMask.
namespace JsonDataSetMask {
constexpr uint32_t DataSetWriterId = 0x001;
constexpr uint32_t MetaDataVersion = 0x002;
constexpr uint32_t SequenceNumber = 0x004;
constexpr uint32_t Timestamp = 0x008;
constexpr uint32_t Status = 0x010;
constexpr uint32_t MessageType = 0x020;
constexpr uint32_t DataSetWriterName = 0x040;
constexpr uint32_t ReversibleFieldEncoding = 0x080;
constexpr uint32_t PublisherId = 0x100;
constexpr uint32_t WriterGroupName = 0x200;
constexpr uint32_t MinorVersion = 0x400;
}  // namespace JsonDataSetMask

// DataSetFieldContentMask.
namespace JsonFieldMask {
constexpr uint32_t StatusCode = 0x01;
constexpr uint32_t SourceTimestamp = 0x02;
constexpr uint32_t ServerTimestamp = 0x04;
constexpr uint32_t SourcePicoSeconds = 0x08;
constexpr uint32_t ServerPicoSeconds = 0x10;
constexpr uint32_t RawData = 0x20;
}  // namespace JsonFieldMask

// One field of a dataset: its name from its field metadata, the descriptor of
// its process value, where the value lies in the image, and its built-in type
// (the "Type" of the reversible form).
struct JsonMessageField {
  const char* name = nullptr;
  const OpcUaFieldTypeDesc* desc = nullptr;
  uint32_t offset = 0;
  uint8_t builtInType = 0;
};

// The built-in type of a field as its resolved descriptor gives it (0: none). An
// enumeration (data type 29) travels as its Int32 value, as in UADP: 29 names no
// built-in type.
inline uint8_t JsonFieldBuiltInType(const OpcUaFieldTypeDesc& desc) {
  if (desc.dataType == 29) return 6;
  return static_cast<uint8_t>(desc.dataType > 0 && desc.dataType < 256 ? desc.dataType : 0);
}

// One dataset message: the writer's masks and header values, the fields, and the
// dataset image they are read from.
struct JsonDataSetMessage {
  uint32_t contentMask = 0;       // JSON DataSetMessageContentMask
  uint32_t fieldContentMask = 0;  // DataSetFieldContentMask
  uint16_t dataSetWriterId = 0;
  const char* writerGroupName = nullptr;
  const char* dataSetWriterName = nullptr;
  uint32_t sequenceNumber = 0;
  uint32_t majorVersion = 0;  // of the dataset's configuration version
  uint32_t minorVersion = 0;
  const JsonMessageField* fields = nullptr;
  uint32_t fieldCount = 0;
  const uint8_t* image = nullptr;
  uint32_t imageSize = 0;
};

// One network message: the group's mask, its header values and its dataset
// messages. With SingleDataSetMessage or DataSetClassId in the mask it holds
// exactly one dataset message, written as an object; otherwise an array of them.
struct JsonNetworkMessage {
  uint32_t contentMask = 0;  // JSON NetworkMessageContentMask
  MxGuid messageId{};        // 16 random bytes
  const OpcUaVariant* publisherId = nullptr;
  MxGuid dataSetClassId{};
  int64_t now = 0;  // the runtime's current time (ticks): the timestamps of the message
  const JsonDataSetMessage* messages = nullptr;
  uint32_t messageCount = 0;
};

// Whether the mask asks for one dataset message per network message.
inline bool JsonSingleDataSetMessage(uint32_t networkContentMask) {
  return (networkContentMask & (JsonNetworkMask::SingleDataSetMessage | JsonNetworkMask::DataSetClassId)) != 0;
}

// Writes the whole message. Results: 0; every writer failure; the failures of
// the field values (a value outside the image: MX_E_DATA_INVALID); MX_E_FAIL for
// a PublisherId of a type without a text; MX_E_INVALID_PARAM for a single-message
// mask with other than one dataset message, or a field without descriptor.
MxResult WriteJsonDataMessage(JsonWriterPtr writer, const JsonNetworkMessage& message);

// One dataset message as an object, or its bare payload without the
// DataSetMessageHeader bit; for callers that frame the messages themselves.
MxResult WriteJsonDataSetMessage(const JsonWriterPtr& writer, const JsonNetworkMessage& network,
                                 const JsonDataSetMessage& message);
