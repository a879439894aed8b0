/*
 * Builds MQTT topic names and the QoS for PubSub JSON messages, each into a caller buffer. Every
 * builder clears the buffer first, then writes the whole topic or leaves it empty with an error.
 * Data and metadata topics copy a queue name through CopyTopic. Connection and status topics
 * format the PublisherId text into a fixed pattern through PublisherIdTopic. Both paths end in
 * CheckTopic, so an empty name or one holding a wildcard is refused.
 */
#include "pubsub/json_message_topic.h"

#include <cstring>

#include "module/base/mx_format.h"
#include "opcua/json/json_text.h"
#include "opcua/types/opcua_types.h"

namespace {

// Appends length bytes at *used; false when they and the NUL do not fit.
bool Append(char* buffer, size_t size, size_t* used, const char* text, size_t length) {
  // The >= keeps one byte for the NUL: with size 8 and used 0, 7 bytes fit and 8 are refused.
  if (*used + length >= size) return false;
  std::memcpy(buffer + *used, text, length);
  *used += length;
  buffer[*used] = 0;
  return true;
}

// A topic name a broker takes for a publication.
MxResult CheckTopic(const char* topic, size_t length) {
  if (length == 0) return MX_E_INVALID_PARAM;
  for (size_t i = 0; i < length; ++i)
    if (topic[i] == '+' || topic[i] == '#') return MX_E_INVALID_PARAM;
  return MX_OK;
}

MxResult CopyTopic(const OpcUaString& name, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return MX_E_POINTER;
  buffer[0] = 0;
  // A null or empty name gives length 0, which CheckTopic then refuses as an empty topic.
  const size_t length = name.Data() != nullptr && name.Size() > 0 ? static_cast<size_t>(name.Size()) : 0;
  // A NUL inside the name would make the topic another, shorter one.
  if (length != 0 && std::memchr(name.Data(), 0, length) != nullptr) return MX_E_INVALID_PARAM;
  const MxResult c = CheckTopic(name.Data(), length);
  if (MxFailed(c)) return c;
  size_t used = 0;
  if (!Append(buffer, size, &used, name.Data(), length)) {
    // Append may have stopped partway, so the buffer is emptied again and a caller never sees part
    // of a name.
    buffer[0] = 0;
    return MX_E_SIZE;
  }
  return MX_OK;
}

bool HasText(const OpcUaString* s) { return s != nullptr && s->Data() != nullptr && s->Size() > 0; }

}  // namespace

MxResult PublisherIdText(const OpcUaVariant& publisherId, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return MX_E_POINTER;
  buffer[0] = 0;
  char number[kJsonInt64TextSize];
  const char* text = nullptr;
  // number is the scratch space Json_PublisherIdText may use for the text; a success without a
  // text still counts as no text form.
  const MxResult r = Json_PublisherIdText(publisherId, number, &text);
  if (MxFailed(r)) return r;
  if (text == nullptr) return MX_E_FAIL;
  size_t used = 0;
  return Append(buffer, size, &used, text, std::strlen(text)) ? MX_OK : MX_E_SIZE;
}

MxResult PublisherIdTopic(const char* format, const OpcUaVariant& publisherId, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return MX_E_POINTER;
  buffer[0] = 0;
  char id[kJsonPublisherIdTextSize];
  const MxResult r = PublisherIdText(publisherId, id, sizeof id);
  if (MxFailed(r)) return r;
  const int n = MxSnprintf(buffer, size, format, id);
  // MxSnprintf returns the length the whole topic would need, so n >= size means it was cut: a
  // 20-byte id after "opcua/json/status/" (18 bytes) needs 38 bytes plus the NUL and is refused in
  // a 32-byte buffer.
  if (n < 0 || static_cast<size_t>(n) >= size) {
    buffer[0] = 0;
    return MX_E_SIZE;
  }
  // A String PublisherId can carry '+' or '#', so the finished topic is checked, not only the
  // pattern.
  const MxResult c = CheckTopic(buffer, static_cast<size_t>(n));
  if (MxFailed(c)) buffer[0] = 0;
  return c;
}

MxResult JsonConnectionTopic(const OpcUaVariant& publisherId, char* buffer, size_t size) {
  return PublisherIdTopic("opcua/json/connection/%s", publisherId, buffer, size);
}

MxResult JsonStatusTopic(const OpcUaVariant& publisherId, char* buffer, size_t size) {
  return PublisherIdTopic("opcua/json/status/%s", publisherId, buffer, size);
}

MxResult JsonDataTopic(const OpcUaString& groupQueue, const OpcUaString* writerQueue, bool singleWriter,
       char* buffer, size_t size) {
  // The writer's queue is used only for a single-writer message whose queue name has text;
  // otherwise the group's queue name is used.
  return CopyTopic(singleWriter && HasText(writerQueue) ? *writerQueue : groupQueue, buffer, size);
}

MxResult JsonMetaDataTopic(const OpcUaString& groupQueue, const OpcUaString* writerMetaDataQueue, char* buffer,
           size_t size) {
  return CopyTopic(HasText(writerMetaDataQueue) ? *writerMetaDataQueue : groupQueue, buffer, size);
}

uint8_t JsonMessageQos(uint32_t groupGuarantee, uint32_t writerGuarantee) {
  const uint32_t guarantee = writerGuarantee == 2 || writerGuarantee == 4 ? writerGuarantee : groupGuarantee;
  // The writer's guarantee wins only when it is 2 or 4: writer 0 with group 2 gives 1, and writer
  // 4 with group 2 gives 2.
  return guarantee == 2 ? 1 : guarantee == 4 ? 2 : 0;
}
