/*
 * Writes a "ua-data" JSON network message from plain inputs. WriteJsonDataMessage checks the
 * counts, resets the writer and opens the network header when the mask asks for it. It then calls
 * WriteJsonDataSetMessages, which writes one dataset message alone or an array of them. Each
 * dataset message writes the header keys its mask selects and then its payload, in which each
 * field with a JSON form is written in raw, Variant or DataValue form. One Chain carries the
 * result through each function, so the first failure is kept and later writer calls are skipped.
 */
#include "pubsub/json_message_data.h"

#include "opcua/json/json_text.h"
#include "opcua/types/opcua_types.h"
#include "pubsub/process_value_json.h"

namespace {

// The running result of a chain of writer calls: each step runs only while no
// call has failed, and the first failure is the result.
class Chain {
 public:
  bool Ok() const { return MxSucceeded(m_result); }
  // Once a failure is held, later results are dropped, so a success can never hide it. Callers
  // also test Ok() before each step so that the writer is not called again after a failure.
  void operator<<(MxResult r) {
    if (Ok()) m_result = r;
  }
  MxResult Result() const { return m_result; }

 private:
  MxResult m_result = MX_OK;
};

MxResult KeyUint(const JsonWriterPtr& w, const char* key, uint32_t value) {
  const MxResult r = w->Key(key);
  return MxFailed(r) ? r : w->Uint(value);
}

MxResult KeyDateTime(const JsonWriterPtr& w, const char* key, int64_t ticks) {
  const MxResult r = w->Key(key);
  return MxFailed(r) ? r : Json_WriteDateTime(w, ticks);
}

MxResult KeyPublisherId(const JsonWriterPtr& w, const OpcUaVariant* publisherId) {
  // A missing publisher id fails the message instead of leaving the key out, because the mask
  // asked for that key.
  if (publisherId == nullptr) return MX_E_FAIL;
  const MxResult r = w->Key("PublisherId");
  return MxFailed(r) ? r : Json_WritePublisherId(w, *publisherId);
}

// The process value of a field: one value, or a JSON array of the elements of an
// array field (one to three dimensions).
MxResult WriteJsonRawField(const JsonWriterPtr& w, const JsonDataSetMessage& m,
                           const JsonMessageField& f, bool reversible) {
  const OpcUaFieldTypeDesc& d = *f.desc;
  uint32_t at = f.offset;
  // A scalar (valueRank below 1) or a rank above 3 is written as one value. at is passed by
  // address, so in the loop below each call continues from where the previous element ended.
  if (d.valueRank < 1 || d.valueRank > 3) return Json_WriteProcessValue(d, m.image, m.imageSize, &at, w, reversible);
  MxResult r = w->StartArray();
  // The count comes from the descriptor. The values go into one flat JSON array whatever the rank.
  const uint64_t count = OpcUaFieldTypeDescElementCount(d);
  for (uint64_t i = 0; i < count && MxSucceeded(r); ++i)
    r = Json_WriteProcessValue(d, m.image, m.imageSize, &at, w, reversible);
  return MxFailed(r) ? r : w->EndArray();
}

// The Variant form: the raw value, or {"Type": n, "Body": value} when reversible.
MxResult WriteJsonVariantField(const JsonWriterPtr& w, const JsonDataSetMessage& m,
                               const JsonMessageField& f) {
  const bool reversible = (m.contentMask & JsonDataSetMask::ReversibleFieldEncoding) != 0;
  // Without ReversibleFieldEncoding the Variant form is the bare value, the same text that raw
  // data gives.
  if (!reversible) return WriteJsonRawField(w, m, f, false);
  Chain c;
  c << w->StartObject();
  // Type is the field's built-in type number as JsonFieldBuiltInType resolved it; for example, an
  // enumeration field carries 6.
  if (c.Ok()) c << KeyUint(w, "Type", f.builtInType);
  if (c.Ok()) c << w->Key("Body");
  if (c.Ok()) c << WriteJsonRawField(w, m, f, true);
  if (c.Ok()) c << w->EndObject();
  return c.Result();
}

// The DataValue form: "Value", then the status and the time stamps the mask asks for.
MxResult WriteDataValueField(const JsonWriterPtr& w, const JsonNetworkMessage& n,
                             const JsonDataSetMessage& m, const JsonMessageField& f) {
  // The status and the picoseconds are always written as 0, and both timestamps are n.now: no
  // per-field status or time is carried here.
  const uint32_t fm = m.fieldContentMask;
  Chain c;
  c << w->StartObject();
  if (c.Ok()) c << w->Key("Value");
  if (c.Ok()) c << WriteJsonVariantField(w, m, f);
  // The keys of the OPC UA JSON DataValue: standard readers refuse any other spelling.
  if (c.Ok() && (fm & JsonFieldMask::StatusCode) != 0) c << KeyUint(w, "Status", 0);
  if (c.Ok() && (fm & JsonFieldMask::SourceTimestamp) != 0) {
    c << KeyDateTime(w, "SourceTimestamp", n.now);
    // Picoseconds are written only inside their timestamp's branch. SourcePicoSeconds without
    // SourceTimestamp therefore writes nothing.
    if (c.Ok() && (fm & JsonFieldMask::SourcePicoSeconds) != 0) c << KeyUint(w, "SourcePicoseconds", 0);
  }
  if (c.Ok() && (fm & JsonFieldMask::ServerTimestamp) != 0) {
    c << KeyDateTime(w, "ServerTimestamp", n.now);
    if (c.Ok() && (fm & JsonFieldMask::ServerPicoSeconds) != 0) c << KeyUint(w, "ServerPicoseconds", 0);
  }
  if (c.Ok()) c << w->EndObject();
  return c.Result();
}

MxResult WritePayload(const JsonWriterPtr& w, const JsonNetworkMessage& n,
                      const JsonDataSetMessage& m) {
  Chain c;
  c << w->StartObject();
  for (uint32_t i = 0; i < m.fieldCount && c.Ok(); ++i) {
    const JsonMessageField& f = m.fields[i];
    // A field without descriptor or name stops the whole message with MX_E_INVALID_PARAM.
    if (f.desc == nullptr || f.name == nullptr) return MX_E_INVALID_PARAM;
    // A value without a JSON form leaves its key out: no key without a value.
    if (!Json_ProcessValueHasForm(*f.desc)) continue;
    c << w->Key(f.name);
    if (!c.Ok()) break;
    const uint32_t fm = m.fieldContentMask;
    // RawData wins over the DataValue bits. Any of the low five bits (StatusCode through
    // ServerPicoSeconds, 0x1F) selects the DataValue object, and no bits selects the Variant form.
    // For example, 0x21 gives raw, 0x02 gives DataValue and 0 gives Variant.
    if ((fm & JsonFieldMask::RawData) != 0)
      c << WriteJsonRawField(w, m, f, (m.contentMask & JsonDataSetMask::ReversibleFieldEncoding) != 0);
    else if ((fm & 0x1F) != 0)
      c << WriteDataValueField(w, n, m, f);
    else
      c << WriteJsonVariantField(w, m, f);
  }
  if (c.Ok()) c << w->EndObject();
  return c.Result();
}

}  // namespace

MxResult WriteJsonDataSetMessage(const JsonWriterPtr& w, const JsonNetworkMessage& n, const JsonDataSetMessage& m) {
  if (!w) return MX_E_POINTER;
  // A non-zero field count needs a field array. Zero fields with a null array is an empty payload
  // object.
  if (m.fieldCount != 0 && m.fields == nullptr) return MX_E_INVALID_PARAM;
  // Without DataSetMessageHeader the dataset message is the payload object alone, and none of the
  // header keys below are written.
  if ((n.contentMask & JsonNetworkMask::DataSetMessageHeader) == 0) return WritePayload(w, n, m);

  const uint32_t mm = m.contentMask;
  Chain c;
  c << w->StartObject();
  if (c.Ok() && (mm & JsonDataSetMask::DataSetWriterId) != 0) c << KeyUint(w, "DataSetWriterId", m.dataSetWriterId);
  if (c.Ok() && (mm & JsonDataSetMask::PublisherId) != 0) c << KeyPublisherId(w, n.publisherId);
  if (c.Ok() && (mm & JsonDataSetMask::WriterGroupName) != 0) c << w->KeyString("WriterGroupName", m.writerGroupName);
  if (c.Ok() && (mm & JsonDataSetMask::DataSetWriterName) != 0)
    c << w->KeyString("DataSetWriterName", m.dataSetWriterName);
  if (c.Ok() && (mm & JsonDataSetMask::SequenceNumber) != 0) c << KeyUint(w, "SequenceNumber", m.sequenceNumber);
  // MetaDataVersion is a nested object holding both numbers. The MinorVersion bit (0x400) writes
  // the minor number at this level, and both bits may be set together.
  if (c.Ok() && (mm & JsonDataSetMask::MetaDataVersion) != 0) {
    c << w->Key("MetaDataVersion");
    if (c.Ok()) c << w->StartObject();
    if (c.Ok()) c << KeyUint(w, "MajorVersion", m.majorVersion);
    if (c.Ok()) c << KeyUint(w, "MinorVersion", m.minorVersion);
    if (c.Ok()) c << w->EndObject();
  }
  if (c.Ok() && (mm & JsonDataSetMask::MinorVersion) != 0) c << KeyUint(w, "MinorVersion", m.minorVersion);
  if (c.Ok() && (mm & JsonDataSetMask::Timestamp) != 0) c << KeyDateTime(w, "Timestamp", n.now);
  // Status is always written as 0.
  if (c.Ok() && (mm & JsonDataSetMask::Status) != 0) c << KeyUint(w, "Status", 0);
  // The type is always ua-keyframe, since every field that has a JSON form is written each time.
  if (c.Ok() && (mm & JsonDataSetMask::MessageType) != 0) c << w->KeyString("MessageType", "ua-keyframe");
  if (c.Ok()) c << w->Key("Payload");
  if (c.Ok()) c << WritePayload(w, n, m);
  if (c.Ok()) c << w->EndObject();
  return c.Result();
}

namespace {
// The dataset messages of a network message: the one message alone, or the array
// of all of them.
MxResult WriteJsonDataSetMessages(const JsonWriterPtr& w, const JsonNetworkMessage& n, bool single) {
  // single is only used after WriteJsonDataMessage required exactly one message, so messages[0]
  // exists.
  if (single) return WriteJsonDataSetMessage(w, n, n.messages[0]);
  Chain c;
  c << w->StartArray();
  for (uint32_t i = 0; i < n.messageCount && c.Ok(); ++i) c << WriteJsonDataSetMessage(w, n, n.messages[i]);
  if (c.Ok()) c << w->EndArray();
  return c.Result();
}
}  // namespace

MxResult WriteJsonDataMessage(JsonWriterPtr writer, const JsonNetworkMessage& n) {
  if (!writer) return MX_E_POINTER;
  // DataSetClassId also selects single mode through JsonSingleDataSetMessage, so a mask of 0x10
  // with two messages is refused here.
  const bool single = JsonSingleDataSetMessage(n.contentMask);
  if (single && n.messageCount != 1) return MX_E_INVALID_PARAM;
  // Zero messages with a null array is allowed: the array form then writes an empty array.
  if (n.messageCount != 0 && n.messages == nullptr) return MX_E_INVALID_PARAM;
  const JsonWriterPtr& w = writer;
  Chain c;
  c << w->Reset();
  // Without the network header the dataset messages are the whole text: a bare object in single
  // mode, otherwise a bare array.
  const bool header = (n.contentMask & JsonNetworkMask::NetworkMessageHeader) != 0;
  if (header) {
    if (c.Ok()) c << w->StartObject();
    if (c.Ok()) c << Json_WriteKeyGuid(w, "MessageId", n.messageId);
    if (c.Ok()) c << w->KeyString("MessageType", "ua-data");
    if (c.Ok() && (n.contentMask & JsonNetworkMask::PublisherId) != 0) c << KeyPublisherId(w, n.publisherId);
    if (c.Ok() && (n.contentMask & JsonNetworkMask::DataSetClassId) != 0)
      c << Json_WriteKeyGuid(w, "DataSetClassId", n.dataSetClassId);
    if (c.Ok()) c << w->Key("Messages");
  }
  if (c.Ok()) c << WriteJsonDataSetMessages(w, n, single);
  // The header object is closed only when it was opened, and only after the messages succeeded.
  if (header && c.Ok()) c << w->EndObject();
  return c.Result();
}
