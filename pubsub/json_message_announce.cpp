/*
 * Writes the three JSON announcement messages of a publisher into a JSON writer. Each public
 * function first refuses a null writer. WriteHead then resets the writer, opens the top object and
 * writes the common keys, and the function adds its own keys and closes the object. Every step
 * runs only while the earlier ones succeeded, so the first failure is returned and the text is
 * left incomplete.
 */
#include "pubsub/json_message_announce.h"

#include "opcua/json/json_text.h"
#include "opcua/types/generated/opcua_structures.h"

namespace {

// The opening of every announcement: MessageId, MessageType, PublisherId.
MxResult WriteHead(const JsonWriterPtr& w, const MxGuid& messageId, const char* type,
                   const OpcUaVariant& publisherId) {
  // The reset comes first because the writer may still hold an earlier message; every announcement
  // then starts at the top level of a fresh text.
  MxResult r = w->Reset();
  if (MxSucceeded(r)) r = w->StartObject();
  if (MxSucceeded(r)) r = Json_WriteKeyGuid(w, "MessageId", messageId);
  if (MxSucceeded(r)) r = w->KeyString("MessageType", type);
  if (MxSucceeded(r)) r = w->Key("PublisherId");
  if (MxSucceeded(r)) r = Json_WritePublisherId(w, publisherId);
  return r;
}

// Writes the key, then the ticks as JSON date-time text; a failure on the key skips the value.
MxResult KeyDateTime(const JsonWriterPtr& w, const char* key, int64_t ticks) {
  const MxResult r = w->Key(key);
  return MxFailed(r) ? r : Json_WriteDateTime(w, ticks);
}

// A structure under a key, as its own object.
template <typename T>
MxResult KeyStructure(const JsonWriterPtr& w, const char* key, const T& value) {
  // The key is written first, so the structure's own WriteJson supplies the value that belongs to
  // it.
  MxResult r = w->Key(key);
  if (MxFailed(r)) return r;
  uint8_t nested = 0;
  // nested starts at 0 for the structure written under this key, and the writer is handed on
  // through JsonHandOn.
  return value.WriteJson(JsonHandOn(w), &nested);
}

}  // namespace

MxResult WriteJsonMetaDataMessage(JsonWriterPtr writer, const MxGuid& messageId, const OpcUaVariant& publisherId,
                  uint16_t dataSetWriterId, const DataSetMetaDataType& metaData) {
  if (!writer) return MX_E_POINTER;
  const JsonWriterPtr& w = writer;
  MxResult r = WriteHead(w, messageId, "ua-metadata", publisherId);
  if (MxSucceeded(r)) r = w->Key("DataSetWriterId");
  // The 16-bit id is written as an unsigned number, so its value always lies in 0..65535.
  if (MxSucceeded(r)) r = w->Uint(dataSetWriterId);
  if (MxSucceeded(r)) r = KeyStructure(w, "MetaData", metaData);
  if (MxSucceeded(r)) r = w->EndObject();
  return r;
}

MxResult WriteJsonConnectionMessage(JsonWriterPtr writer, const MxGuid& messageId, const OpcUaVariant& publisherId,
                    int64_t now, const PubSubConnectionDataType& connection) {
  if (!writer) return MX_E_POINTER;
  const JsonWriterPtr& w = writer;
  MxResult r = WriteHead(w, messageId, "ua-connection", publisherId);
  // The timestamp is the caller's now in ticks, not a time read here.
  if (MxSucceeded(r)) r = KeyDateTime(w, "Timestamp", now);
  if (MxSucceeded(r)) r = KeyStructure(w, "Connection", connection);
  if (MxSucceeded(r)) r = w->EndObject();
  return r;
}

MxResult WriteJsonStatusMessage(JsonWriterPtr writer, const MxGuid& messageId, const OpcUaVariant& publisherId,
                int64_t now, uint32_t status) {
  if (!writer) return MX_E_POINTER;
  const JsonWriterPtr& w = writer;
  MxResult r = WriteHead(w, messageId, "ua-status", publisherId);
  if (MxSucceeded(r)) r = KeyDateTime(w, "Timestamp", now);
  // A status message written here is always marked as not cyclic.
  if (MxSucceeded(r)) r = w->KeyBool("IsCyclic", false);
  if (MxSucceeded(r)) r = w->Key("Status");
  if (MxSucceeded(r)) r = w->Uint(status);
  if (MxSucceeded(r)) r = w->EndObject();
  return r;
}
