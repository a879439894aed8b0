#include "opcua/json/json_text.h"
#include "opcua/types/opcua_types.h"

MxResult Json_WritePublisherId(JsonWriterPtr writer, OpcUaVariant publisherId) {
  if (!writer) return MX_E_POINTER;
  if (publisherId.IsArray()) return MX_E_FAIL;
  uint64_t value = 0;
  switch (publisherId.Type()) {
    case kOpcUaTypeByte: value = publisherId.Scalar<uint8_t>(); break;
    case kOpcUaTypeUInt16: value = publisherId.Scalar<uint16_t>(); break;
    case kOpcUaTypeUInt32: value = publisherId.Scalar<uint32_t>(); break;
    case kOpcUaTypeUInt64: value = publisherId.Scalar<uint64_t>(); break;
    case kOpcUaTypeString: {
      const auto* s = static_cast<const OpcUaString*>(publisherId.Object());
      return writer->String(s != nullptr ? s->Data() : nullptr);
    }
    default: return MX_E_FAIL;
  }
  char text[kJsonInt64TextSize];
  UInt64ToText(value, text, sizeof text);
  return writer->String(text);
}
