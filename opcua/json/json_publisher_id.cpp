/*
 * Turns a PublisherId Variant into text and writes it as one JSON string: the numeric types become
 * unsigned decimal text in the caller's stack buffer, a String gives its own characters, and any
 * other type or an array fails before the writer is touched.
 */
#include "opcua/json/json_text.h"
#include "opcua/types/opcua_types.h"

MxResult Json_PublisherIdText(const OpcUaVariant& publisherId, char (&number)[kJsonInt64TextSize], const char** text) {
  *text = nullptr;
  if (publisherId.IsArray()) return MX_E_FAIL;
  uint64_t value = 0;
  switch (publisherId.Type()) {
    case kOpcUaTypeByte: value = publisherId.Scalar<uint8_t>(); break;
    case kOpcUaTypeUInt16: value = publisherId.Scalar<uint16_t>(); break;
    case kOpcUaTypeUInt32: value = publisherId.Scalar<uint32_t>(); break;
    case kOpcUaTypeUInt64: value = publisherId.Scalar<uint64_t>(); break;
    case kOpcUaTypeString: {
      const auto* s = static_cast<const OpcUaString*>(publisherId.Object());
      *text = s != nullptr ? s->Data() : nullptr;
      return MX_OK;
    }
    default: return MX_E_FAIL;
  }
  // Every numeric type is widened to 64 bits first, so a Byte 7 and a UInt64 7 both give "7".
  if (!UInt64ToText(value, number, sizeof number)) return MX_E_FAIL;
  *text = number;
  return MX_OK;
}

MxResult Json_WritePublisherId(JsonWriterPtr writer, OpcUaVariant publisherId) {
  if (!writer) return MX_E_POINTER;
  char number[kJsonInt64TextSize];
  const char* text = nullptr;
  const MxResult r = Json_PublisherIdText(publisherId, number, &text);
  if (MxFailed(r)) return r;
  return writer->String(text);
}
