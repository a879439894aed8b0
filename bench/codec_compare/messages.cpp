// Message content: what a client reads and receives in a typical cycle, and a
// PubSub configuration file of about 100 kB.
#include "messages.h"

#include <cstdio>
#include <memory>

#include "opcua/types/generated/opcua_structures.h"
#include "opcua/types/opcua_types.h"
#include "tests/support/must.h"
#include "tests/support/variant_builders.h"

namespace {

constexpr int64_t kTime = 133485408000000000ll;  // a DateTime in 2024

// Encodes in two passes: the first measures the size with no buffer, the second writes into a
// vector of exactly that size. Either failure returns an empty vector.
std::vector<uint8_t> Encode(const OpcUaExtensionObject& msg) {
  uint32_t size = 0;
  // kOpcUaMeasureUnbounded lets the measuring pass run without a size limit.
  if (MxFailed(msg.Encode(nullptr, &size, kOpcUaMeasureUnbounded))) return {};
  std::vector<uint8_t> out(size);
  uint32_t offset = 0;
  // offset starts at 0 and advances as bytes are written, with size as the bound taken from the
  // measuring pass.
  if (MxFailed(msg.Encode(out.data(), &offset, size))) return {};
  return out;
}

CompareMessage ReadResponseMessage() {
  ReadResponse r;
  r.ResponseHeader.Timestamp = kTime;
  r.ResponseHeader.RequestHandle = 0x1000;
  DZ_MUST(r.Results.Resize(1000));
  // Values run 0.0, 0.5, … 499.5; each entry has its own timestamps, with the server timestamp one
  // tick after the source timestamp.
  for (int32_t i = 0; i < 1000; ++i) {
    OpcUaDataValue* d = r.Results.At(i);
    d->mask = OpcUaDataValue::kValue | OpcUaDataValue::kSourceTimestamp | OpcUaDataValue::kServerTimestamp;
    dztest::SetDouble(d->value, 0.5 * i);
    d->sourceTimestamp = kTime + i;
    d->serverTimestamp = kTime + i + 1;
  }
  return {"ReadResponse 1000 Double", ReadResponse::kBinaryEncodingId, Encode(r)};
}

CompareMessage ReadRequestMessage() {
  ReadRequest r;
  r.RequestHeader.AuthenticationToken.SetNumeric(1, 0x5E551011);
  r.RequestHeader.Timestamp = kTime;
  r.RequestHeader.RequestHandle = 0x1000;
  r.RequestHeader.TimeoutHint = 10000;
  r.TimestampsToReturn = 2;
  DZ_MUST(r.NodesToRead.Resize(1000));
  char text[64];
  for (int32_t i = 0; i < 1000; ++i) {
    ReadValueId* v = r.NodesToRead.At(i);
    // The node names have a fixed width: i = 437 gives Line02.Station01.Value17 (437/200 = 2,
    // 437/20 = 21 and 21 % 10 = 1, 437 % 20 = 17).
    std::snprintf(text, sizeof text, "Line%02d.Station%02d.Value%03d", i / 200, (i / 20) % 10, i % 20);
    DZ_MUST(dztest::SetString(v->NodeId, 2, text));
    v->AttributeId = 13;
  }
  return {"ReadRequest 1000 ReadValueId", ReadRequest::kBinaryEncodingId, Encode(r)};
}

// The data change notification is filled first, then placed as the single body of the response's
// notification message.
CompareMessage PublishResponseMessage() {
  DataChangeNotification n;
  DZ_MUST(n.MonitoredItems.Resize(100));
  for (int32_t i = 0; i < 100; ++i) {
    MonitoredItemNotification* m = n.MonitoredItems.At(i);
    m->ClientHandle = 0x100 + i;
    m->Value.mask = OpcUaDataValue::kValue | OpcUaDataValue::kSourceTimestamp | OpcUaDataValue::kServerTimestamp;
    dztest::SetDouble(m->Value.value, 1.25 * i);
    m->Value.sourceTimestamp = kTime + i;
    m->Value.serverTimestamp = kTime + i + 3;
  }
  PublishResponse r;
  r.ResponseHeader.Timestamp = kTime;
  r.ResponseHeader.RequestHandle = 0x5000;
  r.SubscriptionId = 7;
  uint32_t available[2] = {41, 42};
  // The available sequence numbers are attached from a local stack array rather than copied
  // through Resize.
  r.AvailableSequenceNumbers.Attach(available, 2);
  r.NotificationMessage.SequenceNumber = 42;
  r.NotificationMessage.PublishTime = kTime;
  DZ_MUST(r.NotificationMessage.NotificationData.Resize(1));
  DZ_MUST(r.NotificationMessage.NotificationData.At(0)->SetBody(&n));
  // The message is encoded while the attached array is still in place, so the bytes include both
  // sequence numbers, 41 and 42.
  CompareMessage m{"PublishResponse 100 notifications", PublishResponse::kBinaryEncodingId, Encode(r)};
  // Detaches the stack array before r goes out of scope; the encoded bytes are already held in m.
  r.AvailableSequenceNumbers.Clear();
  return m;
}

void SetText(OpcUaString& s, const char* text) { DZ_MUST(s.AssignCString(text)); }

// Published datasets of 10 fields each, every one written by a dataset writer of
// one UDP connection: about 100 kB.
CompareMessage PubSubFileMessage() {
  // 58 datasets of 10 fields each give 580 published fields and 58 writers.
  constexpr int32_t kFields = 10;
  constexpr int32_t kDataSets = 58;
  // sources owns every PublishedDataItemsDataType until the function returns, so the pointers
  // handed to DataSetSource.Reset stay valid through the encoding.
  std::vector<std::unique_ptr<PublishedDataItemsDataType>> sources;
  PubSubConfigurationDataType config;
  // address is declared at function scope for the same reason: the connection's Address points to
  // it until Encode runs.
  NetworkAddressUrlDataType address;
  char text[64];
  config.Enabled = 1;
  DZ_MUST(config.PublishedDataSets.Resize(kDataSets));
  for (int32_t d = 0; d < kDataSets; ++d) {
    PublishedDataSetDataType* ds = config.PublishedDataSets.At(d);
    std::snprintf(text, sizeof text, "DataSet%03d", d);
    SetText(ds->Name, text);
    DataSetMetaDataType& meta = ds->DataSetMetaData;
    SetText(meta.Name, text);
    meta.ConfigurationVersion.MajorVersion = 1;
    meta.ConfigurationVersion.MinorVersion = 2;
    DZ_MUST(meta.Fields.Resize(kFields));
    auto source = std::make_unique<PublishedDataItemsDataType>();
    DZ_MUST(source->PublishedData.Resize(kFields));
    for (int32_t i = 0; i < kFields; ++i) {
      FieldMetaData* fm = meta.Fields.At(i);
      // Eight datasets share a line: d = 13, i = 3 gives Line01.Station05.Value03, and the last
      // dataset, d = 57, is on Line07, Station01.
      std::snprintf(text, sizeof text, "Line%02d.Station%02d.Value%02d", d / 8, d % 8, i);
      SetText(fm->Name, text);
      fm->Description.mask = OpcUaLocalizedText::kHasText | OpcUaLocalizedText::kHasLocale;
      SetText(fm->Description, "process value");
      SetText(fm->Description.locale, "en");
      // The built-in type and the numeric DataType id are both set to 11, so every field declares
      // the same type.
      fm->BuiltInType = 11;
      fm->DataType.SetNumeric(0, 11);
      fm->ValueRank = -1;
      PublishedVariableDataType* pv = source->PublishedData.At(i);
      std::snprintf(text, sizeof text, "Plant.Line%02d.Station%02d.Value%02d", d / 8, d % 8, i);
      DZ_MUST(dztest::SetString(pv->PublishedVariable, 2, text));
      pv->AttributeId = 13;
      pv->SamplingIntervalHint = 10.0;
    }
    ds->DataSetSource.Reset(source.get());
    sources.push_back(std::move(source));
  }
  DZ_MUST(config.Connections.Resize(1));
  PubSubConnectionDataType* c = config.Connections.At(0);
  SetText(c->Name, "UDP");
  c->Enabled = 1;
  dztest::SetUInt16(c->PublisherId, 4711);
  SetText(c->TransportProfileUri, "http://opcfoundation.org/UA-Profile/Transport/pubsub-udp-uadp");
  SetText(address.Url, "opc.udp://239.0.0.1:4840");
  c->Address.Reset(&address);
  DZ_MUST(c->WriterGroups.Resize(1));
  WriterGroupDataType* wg = c->WriterGroups.At(0);
  SetText(wg->Name, "WG1");
  wg->Enabled = 1;
  wg->WriterGroupId = 1;
  wg->PublishingInterval = 10.0;
  DZ_MUST(wg->DataSetWriters.Resize(kDataSets));
  for (int32_t d = 0; d < kDataSets; ++d) {
    DataSetWriterDataType* w = wg->DataSetWriters.At(d);
    std::snprintf(text, sizeof text, "Writer%03d", d);
    SetText(w->Name, text);
    w->Enabled = 1;
    // Writer ids run from 1 to 58; d + 1 keeps every id above 0.
    w->DataSetWriterId = static_cast<uint16_t>(d + 1);
    std::snprintf(text, sizeof text, "DataSet%03d", d);
    // Each writer names the dataset of the same index, so writer d publishes DataSet d.
    SetText(w->DataSetName, text);
  }
  OpcUaExtensionObject body;
  DZ_MUST(body.SetBody(&config));
  UABinaryFileDataType file;
  SetText(file.SchemaLocation, "urn:morlane:pubsub");
  // The configuration goes into the file as an extension object, under a schema location string.
  dztest::SetExtensionObject(file.Body, &body);
  return {"UABinaryFile PubSubConfiguration", UABinaryFileDataType::kBinaryEncodingId, Encode(file)};
}

}  // namespace

// The order fixes the message numbers 1 to 4 that the comparison program accepts as its second
// argument.
std::vector<CompareMessage> BuildCompareMessages() {
  return {ReadResponseMessage(), ReadRequestMessage(), PublishResponseMessage(), PubSubFileMessage()};
}
