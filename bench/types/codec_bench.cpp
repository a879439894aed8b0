// Binary codec throughput of typical messages: encode, decode and the measuring
// pass, with the allocations each message costs (counted by the runtime allocator).
//
// Reported per benchmark: bytes_per_second (MB/s of encoded message),
// items_per_second (messages/s), allocs/msg and alloc_bytes/msg, msg_bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "module/base/mx_alloc.h"
#include "opcua/types/generated/opcua_structures.h"
#include "opcua/types/opcua_types.h"
#include "os/mx_os_control.h"
#include "tests/support/must.h"
#include "tests/support/variant_builders.h"

namespace {

constexpr int64_t kTime = 133485408000000000ll;  // a DateTime in 2024

// ---- messages -----------------------------------------------------------------------

void FillRequestHeader(RequestHeader& h, uint32_t handle) {
  h.AuthenticationToken.SetNumeric(1, 0x5E551011);
  h.Timestamp = kTime;
  h.RequestHandle = handle;
  h.TimeoutHint = 10000;
}

void FillResponseHeader(ResponseHeader& h, uint32_t handle) {
  h.Timestamp = kTime;
  h.RequestHandle = handle;
}

// Builds a request for items nodes with numeric ids in namespace 2 counting up from 10000, so 1000
// items use ids 10000 to 10999.
std::unique_ptr<ReadRequest> MakeReadRequest(int32_t items) {
  auto r = std::make_unique<ReadRequest>();
  FillRequestHeader(r->RequestHeader, 0x1000);
  r->TimestampsToReturn = 2;
  DZ_MUST(r->NodesToRead.Resize(items));
  for (int32_t i = 0; i < items; ++i) {
    ReadValueId* v = r->NodesToRead.At(i);
    v->NodeId.SetNumeric(2, 10000 + i);
    v->AttributeId = 13;
  }
  return r;
}

// Value i is 0.5 * i, and its server timestamp lies one tick after its source timestamp.
std::unique_ptr<ReadResponse> MakeReadResponse(int32_t items) {
  auto r = std::make_unique<ReadResponse>();
  FillResponseHeader(r->ResponseHeader, 0x1000);
  DZ_MUST(r->Results.Resize(items));
  for (int32_t i = 0; i < items; ++i) {
    OpcUaDataValue* d = r->Results.At(i);
    d->mask = OpcUaDataValue::kValue | OpcUaDataValue::kSourceTimestamp | OpcUaDataValue::kServerTimestamp;
    dztest::SetDouble(d->value, 0.5 * i);
    d->sourceTimestamp = kTime + i;
    d->serverTimestamp = kTime + i + 1;
  }
  return r;
}

// The notification lives outside the response: the response's NotificationData
// element refers to it without owning it.
struct Publish {
  DataChangeNotification notification;
  PublishResponse response;
};

// The single NotificationData element points at p->notification, so p must outlive every encode of
// the response. The benchmarks below keep the returned unique_ptr alive as a temporary until the
// end of the full expression that makes the Run call.
std::unique_ptr<Publish> MakePublishResponse(int32_t notifications) {
  auto p = std::make_unique<Publish>();
  DZ_MUST(p->notification.MonitoredItems.Resize(notifications));
  for (int32_t i = 0; i < notifications; ++i) {
    MonitoredItemNotification* n = p->notification.MonitoredItems.At(i);
    n->ClientHandle = 0x100 + i;
    n->Value.mask = OpcUaDataValue::kValue | OpcUaDataValue::kSourceTimestamp;
    dztest::SetInt32(n->Value.value, i);
    n->Value.sourceTimestamp = kTime + i;
  }
  PublishResponse& r = p->response;
  FillResponseHeader(r.ResponseHeader, 0x5000);
  r.SubscriptionId = 7;
  r.NotificationMessage.SequenceNumber = 42;
  r.NotificationMessage.PublishTime = kTime;
  DZ_MUST(r.NotificationMessage.NotificationData.Resize(1));
  DZ_MUST(r.NotificationMessage.NotificationData.At(0)->SetBody(&p->notification));
  return p;
}

// A PubSub configuration file of about 100 kB: published datasets of 10 fields
// each, every one written by a dataset writer of one UDP connection.
struct PubSubFile {
  // These own the objects handed to DataSetSource and Address by pointer, so those objects live
  // exactly as long as the configuration does.
  std::vector<std::unique_ptr<PublishedDataItemsDataType>> sources;
  std::vector<std::unique_ptr<OpcUaExtensionObject>> settings;
  PubSubConfigurationDataType config;
  OpcUaExtensionObject body;
  // The file's Body refers to body, which wraps config, so all three have to stay together in one
  // struct.
  UABinaryFileDataType file;
};

void SetText(OpcUaString& s, const char* text) { DZ_MUST(s.AssignCString(text)); }

std::unique_ptr<PubSubFile> MakePubSubFile() {
  auto f = std::make_unique<PubSubFile>();
  constexpr int32_t kFields = 10;
  // 58 data sets at about 1.7 kB each come to about 99 kB, which is where the 100 kB size comes
  // from.
  constexpr int32_t kDataSets = 58;  // about 1.7 kB each
  char text[64];
  f->config.Enabled = 1;
  DZ_MUST(f->config.PublishedDataSets.Resize(kDataSets));
  for (int32_t d = 0; d < kDataSets; ++d) {
    PublishedDataSetDataType* ds = f->config.PublishedDataSets.At(d);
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
      // d / 8 and d % 8 split the index: for example, d = 17 gives Line02.Station01.
      std::snprintf(text, sizeof text, "Line%02d.Station%02d.Value%02d", d / 8, d % 8, i);
      SetText(fm->Name, text);
      fm->Description.mask = OpcUaLocalizedText::kHasText | OpcUaLocalizedText::kHasLocale;
      SetText(fm->Description, "process value");
      SetText(fm->Description.locale, "en");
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
    f->sources.push_back(std::move(source));
  }
  DZ_MUST(f->config.Connections.Resize(1));
  PubSubConnectionDataType* c = f->config.Connections.At(0);
  SetText(c->Name, "UDP");
  c->Enabled = 1;
  dztest::SetUInt16(c->PublisherId, 4711);
  SetText(c->TransportProfileUri, "http://opcfoundation.org/UA-Profile/Transport/pubsub-udp-uadp");
  auto address = std::make_unique<NetworkAddressUrlDataType>();
  SetText(address->Url, "opc.udp://239.0.0.1:4840");
  c->Address.Reset(address.get());
  f->settings.push_back(std::move(address));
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
    // Writer ids run from 1 to 58, one for each data set, in the same order as the data set names.
    w->DataSetWriterId = static_cast<uint16_t>(d + 1);
    std::snprintf(text, sizeof text, "DataSet%03d", d);
    SetText(w->DataSetName, text);
  }
  DZ_MUST(f->body.SetBody(&f->config));
  SetText(f->file.SchemaLocation, "urn:morlane:pubsub");
  dztest::SetExtensionObject(f->file.Body, &f->body);
  return f;
}

// ---- measuring ------------------------------------------------------------------------

std::vector<uint8_t> EncodeAll(const OpcUaExtensionObject& msg) {
  uint32_t size = 0;
  if (MxFailed(msg.Encode(nullptr, &size, kOpcUaMeasureUnbounded))) return {};
  std::vector<uint8_t> out(size);
  uint32_t offset = 0;
  if (MxFailed(msg.Encode(out.data(), &offset, size))) return {};
  return out;
}

// Allocations per message over the timed loop.
class AllocationMeter {
 public:
  // Construct it right before the timed loop; Report then divides what was counted since then by
  // the iteration count.
  AllocationMeter() : m_count(MxOsControl::AllocationCount()), m_bytes(MxOsControl::AllocatedBytes()) {}
  void Report(benchmark::State& state, size_t messageBytes) {
    const double n = static_cast<double>(state.iterations());
    state.counters["allocs/msg"] = static_cast<double>(MxOsControl::AllocationCount() - m_count) / n;
    state.counters["alloc_bytes/msg"] = static_cast<double>(MxOsControl::AllocatedBytes() - m_bytes) / n;
    state.counters["msg_bytes"] = static_cast<double>(messageBytes);
    // Bytes per second are based on the encoded message size, not on the bytes allocated.
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(messageBytes));
    state.SetItemsProcessed(state.iterations());
  }

 private:
  uint64_t m_count;
  uint64_t m_bytes;
};

void RunEncode(benchmark::State& state, const OpcUaExtensionObject& msg) {
  // The reference is encoded once outside timing. After the loop it is compared with the last
  // encode written into buffer, so a run whose output changed is marked skipped.
  const std::vector<uint8_t> reference = EncodeAll(msg);
  if (reference.empty()) {
    state.SkipWithError("message does not encode");
    return;
  }
  // Exactly as large as the reference encoding, so a longer output would fail instead of
  // overrunning.
  std::vector<uint8_t> buffer(reference.size());
  AllocationMeter meter;
  for (auto _ : state) {
    uint32_t offset = 0;
    MxResult r = msg.Encode(buffer.data(), &offset, static_cast<uint32_t>(buffer.size()));
    benchmark::DoNotOptimize(r);
    benchmark::ClobberMemory();
  }
  meter.Report(state, reference.size());
  if (buffer != reference) state.SkipWithError("encoding changed between runs");
}

void RunMeasure(benchmark::State& state, const OpcUaExtensionObject& msg) {
  const std::vector<uint8_t> reference = EncodeAll(msg);
  if (reference.empty()) {
    state.SkipWithError("message does not encode");
    return;
  }
  AllocationMeter meter;
  for (auto _ : state) {
    uint32_t offset = 0;
    // Only the measuring pass runs here; offset ends at the message size and nothing is written.
    MxResult r = msg.Encode(nullptr, &offset, kOpcUaMeasureUnbounded);
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(offset);
  }
  meter.Report(state, reference.size());
}

// Decodes into a structure made by the factory from its encoding id (as a received
// message is) and destroys it again.
void RunDecode(benchmark::State& state, const OpcUaExtensionObject& msg) {
  const std::vector<uint8_t> input = EncodeAll(msg);
  if (input.empty()) {
    state.SkipWithError("message does not encode");
    return;
  }
  // The encoding id from the built message picks the class, in the same way the id found on the
  // wire would for a received message.
  const int32_t id = static_cast<int32_t>(msg.GetBinaryEncodingId());
  // Naming the table here also links the generated one rather than an empty stand-in.
  if (g_OpcUaFactoryTableSize == 0 || OpcUaStructureFactory::CreateByEncodingId(0) != nullptr) {
    state.SkipWithError("the structure factory is empty");
    return;
  }
  AllocationMeter meter;
  for (auto _ : state) {
    // Creating the object through the factory and deleting it with MxDelete are both inside the
    // timing and inside the allocation count.
    OpcUaExtensionObject* s = OpcUaStructureFactory::CreateByEncodingId(id);
    if (s == nullptr) {
      state.SkipWithError("no structure class for the message");
      break;
    }
    uint32_t offset = 0;
    MxResult r = s->Decode(input.data(), &offset, static_cast<uint32_t>(input.size()));
    // The decode has to use up the whole input; stopping early counts as a failure, just as an
    // error result does.
    if (MxFailed(r) || offset != input.size()) {
      state.SkipWithError("decode failed");
      // The object is deleted before breaking out, so a failed run does not leave it allocated.
      MxDelete(s);
      break;
    }
    benchmark::DoNotOptimize(s);
    MxDelete(s);
  }
  meter.Report(state, input.size());
}

// ---- the benchmarks ----------------------------------------------------------------------

void BM_ReadRequest_Encode(benchmark::State& s) { RunEncode(s, *MakeReadRequest(int32_t(s.range(0)))); }
void BM_ReadRequest_Measure(benchmark::State& s) { RunMeasure(s, *MakeReadRequest(int32_t(s.range(0)))); }
void BM_ReadRequest_Decode(benchmark::State& s) { RunDecode(s, *MakeReadRequest(int32_t(s.range(0)))); }
// One item gives the cost per message of a small request; 1000 items show the cost per element.
BENCHMARK(BM_ReadRequest_Encode)->Arg(1)->Arg(1000);
BENCHMARK(BM_ReadRequest_Measure)->Arg(1)->Arg(1000);
BENCHMARK(BM_ReadRequest_Decode)->Arg(1)->Arg(1000);

void BM_ReadResponse_Encode(benchmark::State& s) { RunEncode(s, *MakeReadResponse(int32_t(s.range(0)))); }
void BM_ReadResponse_Measure(benchmark::State& s) { RunMeasure(s, *MakeReadResponse(int32_t(s.range(0)))); }
void BM_ReadResponse_Decode(benchmark::State& s) { RunDecode(s, *MakeReadResponse(int32_t(s.range(0)))); }
BENCHMARK(BM_ReadResponse_Encode)->Arg(1)->Arg(1000);
BENCHMARK(BM_ReadResponse_Measure)->Arg(1)->Arg(1000);
BENCHMARK(BM_ReadResponse_Decode)->Arg(1)->Arg(1000);

// The temporary Publish lives until the end of this statement, so the notification that the
// response points at stays valid for the whole RunEncode call.
void BM_PublishResponse_Encode(benchmark::State& s) { RunEncode(s, MakePublishResponse(int32_t(s.range(0)))->response); }
void BM_PublishResponse_Measure(benchmark::State& s) { RunMeasure(s, MakePublishResponse(int32_t(s.range(0)))->response); }
void BM_PublishResponse_Decode(benchmark::State& s) { RunDecode(s, MakePublishResponse(int32_t(s.range(0)))->response); }
BENCHMARK(BM_PublishResponse_Encode)->Arg(100);
BENCHMARK(BM_PublishResponse_Measure)->Arg(100);
BENCHMARK(BM_PublishResponse_Decode)->Arg(100);

// The file is built once per benchmark run, outside the timed loop, and freed when the statement
// ends.
void BM_PubSubFile100k_Encode(benchmark::State& s) { RunEncode(s, MakePubSubFile()->file); }
void BM_PubSubFile100k_Measure(benchmark::State& s) { RunMeasure(s, MakePubSubFile()->file); }
void BM_PubSubFile100k_Decode(benchmark::State& s) { RunDecode(s, MakePubSubFile()->file); }
BENCHMARK(BM_PubSubFile100k_Encode);
BENCHMARK(BM_PubSubFile100k_Measure);
BENCHMARK(BM_PubSubFile100k_Decode);

}  // namespace
