// COpcUaSubscriber with the JSON mapping: each MQTT message on a reader's queue is
// parsed by the runtime's JSON reader object through the reception handler, which
// stages its values; only a message read whole and checked reaches the readers'
// dataset images. The readers' receive time-outs are watched in the output update.
#include "pubsub/pubsub_subscriber_json.h"

#include <cmath>
#include <cstring>
#include <new>

#include "module/base/mx_format.h"
#include "module/base/mx_result_text.h"
#include "os/mx_os.h"
#include "pubsub/pubsub_connection.h"

namespace {

// A receive time-out in ms as ticks; none for a value that is not a positive number,
// at most a year.
int64_t TimeoutTicks(double ms) {
  // A value that is zero, negative or NaN fails the test and gives no time-out. Ticks are ms times
  // 10000, rounded up so a tiny positive value still gives at least one tick: 2.5 ms gives 25000.
  // The cap of a year also keeps an infinite or huge value from overflowing the cast.
  if (!(ms > 0)) return 0;
  const double ticks = std::ceil(ms * 10000.0);
  return ticks > 315360000000000.0 ? 315360000000000 : static_cast<int64_t>(ticks);
}

// The dataset header values a JSON DataSetMessageContentMask carries, as the dataset
// object's header-field bits (1 Timestamp, 4 Status, 32 SequenceNumber).
uint32_t JsonHeaderMask(uint32_t jsonMask) {
  // Any other bit of the JSON mask is dropped. For example, a mask of 0x1C (Timestamp, Status and
  // SequenceNumber) gives 1 | 4 | 32 = 37.
  return ((jsonMask & 0x08) != 0 ? 1u : 0u) | ((jsonMask & 0x10) != 0 ? 4u : 0u) | ((jsonMask & 0x04) != 0 ? 32u : 0u);
}

}  // namespace

// Only the network message's timestamp goes to the subscriber's output; with no output pointer
// set, it is dropped.
void PsJsonReception::OnNetworkTimestamp(int64_t ticks) {
  if (timestampOut != nullptr) *timestampOut = static_cast<uint64_t>(ticks);
}

// Out-of-range targets and readers without a bound dataset record are ignored.
void PsJsonReception::OnDataSetReceived(uint32_t target, const JsonReceivedDataSet& header) {
  if (target >= targetCount || slots[target].record == nullptr) return;
  PsJsonReaderSlot& slot = slots[target];
  UadpDataSetState& state = slot.record->state;
  // State 3 is set by the time-out in JsonCycle. The line is logged once because the state becomes
  // 2 just below.
  if (state.receiveState == 3 && log != nullptr) {
    char text[160];
    MxSnprintf(text, sizeof text, "Dataset %s - Messages received again.",
                  target < targetCount && targets != nullptr && targets[target].name != nullptr ? targets[target].name
                                                                                                : "");
    log(logContext, 0, text);
  }
  state.receiveState = 2;
  // Header bits add up until WriteHeaderOutputs writes them to the dataset and clears the mask.
  // The sequence number keeps its low 16 bits: 70000 becomes 4464.
  if (header.hasSequenceNumber) {
    state.headerMask |= 32;
    state.headerSequenceNumber = static_cast<uint16_t>(header.sequenceNumber);
    // Also the subscriber's SequenceNumber output (reader-group settings 0x3130017).
    if (sequenceNumberOut != nullptr) *sequenceNumberOut = static_cast<uint16_t>(header.sequenceNumber);
  }
  if (header.hasTimestamp) {
    state.headerMask |= 1;
    state.headerTimestamp = static_cast<uint64_t>(header.timestamp);
  }
  // Only a message that wrote values restarts the time-out, so header-only messages do not keep a
  // reader alive. The time is the one ReadJsonMessage took just before the read.
  if (header.valuesWritten) {
    slot.lastMessage = now;
    slot.armed = true;
  }
}

// Both steps can be repeated: the reception object and the parser are each made once and kept. If
// the parser cannot be made, the reception object stays for ReleaseJsonReader. A call that
// succeeds but yields no object counts as MX_E_NOINTERFACE.
MxResult COpcUaSubscriber::CreateJsonReader() {
  if (m_pJsonRx == nullptr) {
    m_pJsonRx = MxNew<PsJsonReception>();
    if (m_pJsonRx == nullptr) return MX_E_NO_MEMORY;
    m_pJsonRx->log = &COpcUaSubscriber::LogThunk;
    m_pJsonRx->logContext = this;
  }
  if (m_pJsonRx->parser != nullptr) return MX_OK;
  if (ObjectServer() == nullptr) return MX_E_INVALID_STATE;
  IMxObjectFactory* factory = nullptr;
  MxResult r = ObjectServer()->QueryInterface(MxIids::ObjectFactory, reinterpret_cast<void**>(&factory));
  if (MxFailed(r) || factory == nullptr) return MxFailed(r) ? r : MX_E_NOINTERFACE;
  void* p = nullptr;
  r = factory->CreateObject(MxClsids::JsonReader, MxIids::JsonReader, &p, "Json Reader", ObjectId(), 0xFFFFFFFFu,
                            kMxStateOp);
  factory->Release();
  if (MxFailed(r) || p == nullptr) return MxFailed(r) ? r : MX_E_NOINTERFACE;
  m_pJsonRx->parser = static_cast<IJsonSaxReader*>(p);
  return MX_OK;
}

void COpcUaSubscriber::ReleaseJsonReader() {
  // ReleaseJson reads m_pJsonRx, so it must run before the object is deleted.
  ReleaseJson();
  if (m_pJsonRx != nullptr && m_pJsonRx->parser != nullptr) m_pJsonRx->parser->Release();
  MxDelete(m_pJsonRx);
  m_pJsonRx = nullptr;
}

void COpcUaSubscriber::ReleaseJson() {
  if (m_pJsonRx == nullptr) return;
  PsJsonReception& j = *m_pJsonRx;
  // The reader's configuration points into the targets, so it is emptied before they are freed.
  // The parser and the reception object stay.
  MxIgnore(j.reader.Configure(nullptr, 0, nullptr), "emptying the configuration cannot fail");
  ModuleMemFree(j.targets);
  ModuleMemFree(j.slots);
  ModuleMemFree(j.fields);
  j.targets = nullptr;
  j.slots = nullptr;
  j.fields = nullptr;
  j.targetCount = 0;
}

MxResult COpcUaSubscriber::OnPreopToInit() {
  // The base's teardown runs first, and its result is the one returned.
  const MxResult r = COpcUaPubSubConnection::OnPreopToInit();
  ReleaseJsonReader();
  return r;
}

MxResult COpcUaSubscriber::PrepareJson() {
  ReleaseJson();
  MxResult r = CreateJsonReader();
  if (MxFailed(r)) {
    Log(OpcUaPsLog::Error, "Error creating the JSON reader: %s.", MxResultText(r).text);
    return r;
  }
  PsJsonReception& j = *m_pJsonRx;
  uint32_t readers = 0;
  for (int32_t g = 0; g < m_pConnection->ReaderGroups.Count(); ++g)
    readers += static_cast<uint32_t>(m_pConnection->ReaderGroups[g].DataSetReaders.Count());
  // The field total is summed in 64 bits. Every array gets one spare element, so zero readers or
  // fields still ask for a non-empty block.
  uint64_t fields = 0;
  for (uint32_t d = 0; d < m_nDataSets; ++d) fields += m_pDataSets[d].fieldCount;
  j.targets = static_cast<JsonReaderTarget*>(ModuleMemAlloc(sizeof(JsonReaderTarget) * (uint64_t(readers) + 1)));
  j.slots = static_cast<PsJsonReaderSlot*>(ModuleMemAlloc(sizeof(PsJsonReaderSlot) * (uint64_t(readers) + 1)));
  j.fields = static_cast<JsonMessageField*>(ModuleMemAlloc(sizeof(JsonMessageField) * (fields + 1)));
  if (j.targets == nullptr || j.slots == nullptr || j.fields == nullptr)
    return NoMemoryForCodec("Error allocating memory for dataset info.");
  JsonMessageField* nextField = j.fields;
  uint32_t e = 0;
  for (int32_t g = 0; g < m_pConnection->ReaderGroups.Count(); ++g) {
    const ReaderGroupDataType& rg = m_pConnection->ReaderGroups[g];
    for (int32_t k = 0; k < rg.DataSetReaders.Count(); ++k, ++e) {
      const DataSetReaderDataType& dr = rg.DataSetReaders[k];
      // Each reader gets a target and a slot at its configuration index e. The target stays
      // disabled, with no record in the slot, unless a dataset record with an image has that
      // index.
      JsonReaderTarget& t = *new (&j.targets[e]) JsonReaderTarget();
      PsJsonReaderSlot& slot = *new (&j.slots[e]) PsJsonReaderSlot();
      t.enabled = false;
      t.name = dr.Name.Data() != nullptr ? dr.Name.Data() : "";
      t.dataSetWriterId = dr.DataSetWriterId;
      t.publisherId = dr.PublisherId.IsEmpty() ? nullptr : &dr.PublisherId;
      t.dataSetClassId = dr.DataSetMetaData.DataSetClassId;
      t.fieldContentMask = dr.DataSetFieldContentMask.value;
      const OpcUaExtensionObject* m = dr.MessageSettings.Get();
      if (m != nullptr && m->GetBinaryEncodingId() == JsonDataSetReaderMessageDataType::kBinaryEncodingId) {
        const auto* jm = static_cast<const JsonDataSetReaderMessageDataType*>(m);
        t.networkContentMask = jm->NetworkMessageContentMask.value;
        t.dataSetContentMask = jm->DataSetMessageContentMask.value;
      }
      slot.timeoutTicks = TimeoutTicks(dr.MessageReceiveTimeout);
      for (uint32_t d = 0; d < m_nDataSets; ++d) {
        PsDataSetRecord& rec = m_pDataSets[d];
        if (rec.configIndex != e || rec.dataSet == nullptr || rec.imageA == nullptr) continue;
        t.majorVersion = rec.dataSet->GetMajorVersion();
        t.minorVersion = rec.dataSet->GetMinorVersion();
        // The dataset's name, when present, replaces the reader's name in the logs.
        if (rec.dataSet->GetName() != nullptr) t.name = rec.dataSet->GetName();
        t.image = rec.imageA;
        t.imageSize = rec.imageSize;
        // Each dataset's fields take the next run of the shared field array, in dataset-record
        // order.
        t.fields = nextField;
        t.fieldCount = rec.fieldCount;
        for (uint32_t f = 0; f < rec.fieldCount; ++f) {
          FieldMetaData* fm = nullptr;
          const char* name = nullptr;
          if (MxSucceeded(rec.dataSet->GetField(f, &fm)) && fm != nullptr && fm->Name.Data() != nullptr &&
              std::strlen(fm->Name.Data()) == static_cast<size_t>(fm->Name.Size()))
            name = fm->Name.Data();
          const OpcUaFieldTypeDesc& desc = rec.fields[f].desc;
          // A field whose name holds a NUL has no key a message can carry.
          *nextField++ = JsonMessageField{name != nullptr ? name : "", &desc, rec.fields[f].datasetOffset,
                                          JsonFieldBuiltInType(desc)};
        }
        rec.state.MajorVersion = t.majorVersion;
        rec.state.MinorVersion = t.minorVersion;
        rec.state.receiveState = 0;  // nothing received yet
        BindReader(rec, JsonHeaderMask(t.dataSetContentMask));
        slot.record = &rec;
        // A reader or group that is disabled keeps its target off, although its dataset is still
        // bound.
        t.enabled = dr.Enabled != 0 && rg.Enabled != 0;
      }
    }
  }
  // targetCount is set only after every target and slot has been built, because JsonCycle and
  // OnDataSetReceived use it as their bound.
  j.targetCount = readers;
  j.timestampOut = &m_nRxTimestamp;
  j.sequenceNumberOut = &m_nRxSequence;
  j.reader.SetLog(&j);
  // The connection's own PublisherId is matched only when it has a text form.
  char idText[kJsonPublisherIdTextSize];
  const OpcUaVariant* own = &m_pConnection->PublisherId;
  if (own->IsEmpty() || MxFailed(PublisherIdText(*own, idText, sizeof(idText)))) own = nullptr;
  // On failure, ReleaseJson sets targetCount to 0 and frees the targets. ReadJsonMessage then
  // returns MX_S_NOTHING_DONE for every message.
  r = j.reader.Configure(j.targets, readers, own);
  if (MxFailed(r)) {
    Log(OpcUaPsLog::Error, "Error preparing the reader groups: %s.", MxResultText(r).text);
    ReleaseJson();
  }
  return r;
}

// A message for a target that is missing, out of range or disabled returns MX_S_NOTHING_DONE and
// touches no counter.
MxResult COpcUaSubscriber::ReadJsonMessage(uint32_t target, const uint8_t* payload, uint32_t length) {
  PsJsonReception* j = m_pJsonRx;
  if (j == nullptr || j->parser == nullptr || j->targets == nullptr || target >= j->targetCount ||
      !j->targets[target].enabled)
    return MX_S_NOTHING_DONE;
  OsQuerySystemTime(&j->now);
  const MxResult r = j->reader.Read(j->parser, target, reinterpret_cast<const char*>(payload), length);
  // Staged values reach the dataset images only on exactly MX_OK; any other success code leaves
  // them uncommitted.
  if (r == MX_OK) j->reader.Commit(0, j);
  // A message the reader found nothing to do for still counts as received, not as an error.
  if (MxSucceeded(r) || j->reader.LastResult() == MX_S_NOTHING_DONE)
    ++m_counters.received;
  else
    ++m_counters.receiveErrors;
  return r;
}

void COpcUaSubscriber::JsonCycle(int64_t now) {
  PsJsonReception& j = *m_pJsonRx;
  for (uint32_t t = 0; t < j.targetCount; ++t) {
    PsJsonReaderSlot& slot = j.slots[t];
    // OnOperational arms every slot at the start of operation, so a reader that has received
    // nothing (state 0) also times out.
    if (!j.targets[t].enabled || slot.record == nullptr || !slot.armed || slot.timeoutTicks == 0) continue;
    const uint32_t state = slot.record->state.receiveState;
    // For example, with a time-out of 100 ms (1,000,000 ticks) and the last message at t, the
    // check at t + 1,000,001 sets state 3. It disarms the slot so the line is logged once, until
    // values arrive again.
    if ((state == 2 || state == 0) && now - slot.lastMessage > slot.timeoutTicks) {
      slot.record->state.receiveState = 3;
      slot.armed = false;
      Log(OpcUaPsLog::Error, "Dataset %s - Message receive timeout expired.", j.targets[t].name);
    }
  }
  // The totals are copied again each cycle from the reader's own counters, keeping their low 32
  // bits.
  const JsonReceiveCounters& c = j.reader.Counters();
  m_counters.keyFramesReceived = static_cast<uint32_t>(c.success[JsonMessageType::Frame]);
  m_counters.keepAlivesReceived = static_cast<uint32_t>(c.success[JsonMessageType::KeepAlive]);
}
