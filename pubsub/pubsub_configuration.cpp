// Loading a PubSub configuration: decoding the UABinaryFileDataType blob, checking
// every field the device and its children use, building the creation records of all
// objects, and only then applying them (so that a configuration that cannot be
// applied leaves the running one and its children as they were).
#include <cmath>
#include <cstring>

#include "module/base/mx_format.h"
#include "module/base/mx_result_text.h"
#include "opcua/json/process_text.h"
#include "pubsub/pubsub_connection.h"
#include "pubsub/pubsub_creation_record.h"
#include "pubsub/pubsub_device.h"

namespace {
constexpr uint32_t kFileEncodingId = UABinaryFileDataType::kBinaryEncodingId;  // 15422
constexpr uint32_t kConfigEncodingId = PubSubConfigurationDataType::kBinaryEncodingId;
// Longest topic or queue name taken from a configuration.
constexpr int32_t kMaxQueueNameLength = 1024;
// Longest URL taken from a configuration.
constexpr int32_t kMaxUrlLength = 1024;
// Largest network message the transports carry.
constexpr uint32_t kMaxNetworkMessageSize = 65535;
// Longest interval in milliseconds (what fits a signed 32-bit millisecond timer).
constexpr double kMaxIntervalMs = 2147483647.0;

enum PlanTarget : uint8_t { kPublishedDataSet = 0, kReaderDataSet = 1, kPublisher = 10, kSubscriber = 11 };



uint32_t TextLength(const OpcUaString& s) { return s.Size() > 0 ? static_cast<uint32_t>(s.Size()) : 0; }

bool IntervalOk(double v) { return std::isfinite(v) && v >= 0 && v <= kMaxIntervalMs; }

// A name the device and its children use as an object name, a map key, a topic or in a
// log line: UTF-8 text without a NUL (null and empty names pass).
bool NameOk(const OpcUaString& s) {
  if (s.Size() <= 0) return true;
  const auto* p = reinterpret_cast<const uint8_t*>(s.Data());
  return std::memchr(p, 0, static_cast<size_t>(s.Size())) == nullptr && IsValidUtf8(p, static_cast<size_t>(s.Size()));
}

bool QueueNameOk(const OpcUaString& s) { return s.Size() <= kMaxQueueNameLength && NameOk(s); }

// A URL "scheme://host[:port][/...]": the port, when given, is 1 to 65535.
bool UrlOk(const OpcUaString& url) {
  if (url.Size() <= 0) return true;
  if (url.Size() > kMaxUrlLength) return false;
  const char* s = url.Data();
  const uint32_t n = static_cast<uint32_t>(url.Size());
  if (std::memchr(s, 0, n) != nullptr) return false;
  const char* sep = nullptr;
  for (uint32_t i = 0; i + 2 < n; ++i)
    if (s[i] == ':' && s[i + 1] == '/' && s[i + 2] == '/') {
      sep = s + i + 3;
      break;
    }
  if (sep == nullptr) return false;
  const char* end = s + n;
  const char* colon = nullptr;
  for (const char* p = sep; p < end && *p != '/'; ++p)
    if (*p == ':') colon = p;
  if (colon == nullptr) return true;
  uint32_t port = 0, digits = 0;
  for (const char* p = colon + 1; p < end && *p != '/'; ++p) {
    if (*p < '0' || *p > '9' || ++digits > 5) return false;
    port = port * 10 + static_cast<uint32_t>(*p - '0');
  }
  return digits != 0 && port >= 1 && port <= 65535;
}

// The transport and message settings the children read, by their binary encoding
// ids (what peers send); a settings body of another type is refused.
bool TransportOk(const OpcUaStructurePtr& p, uint32_t brokerId, uint32_t otherId, uint32_t otherId2) {
  if (!p) return true;
  const uint32_t id = p->GetBinaryEncodingId();
  if (id == brokerId) {
    if (brokerId == BrokerWriterGroupTransportDataType::kBinaryEncodingId)
      return QueueNameOk(static_cast<BrokerWriterGroupTransportDataType*>(p.Get())->QueueName);
    if (brokerId == BrokerDataSetWriterTransportDataType::kBinaryEncodingId) {
      auto* t = static_cast<BrokerDataSetWriterTransportDataType*>(p.Get());
      return QueueNameOk(t->QueueName) && QueueNameOk(t->MetaDataQueueName);
    }
    return QueueNameOk(static_cast<BrokerDataSetReaderTransportDataType*>(p.Get())->QueueName);
  }
  return (otherId != 0 && id == otherId) || (otherId2 != 0 && id == otherId2);
}

bool PublisherIdOk(const OpcUaVariant& v) {
  if (v.IsArray()) return false;
  switch (v.Type()) {
    case kOpcUaTypeNull: case kOpcUaTypeByte: case kOpcUaTypeUInt16: case kOpcUaTypeUInt32: case kOpcUaTypeUInt64:
      return true;
    case kOpcUaTypeString: {
      auto* s = static_cast<const OpcUaString*>(v.Object());
      return s == nullptr || s->Size() <= kMaxQueueNameLength;
    }
    default:
      return false;
  }
}

// Checks what the device and the children take from one connection; why says what
// does not hold when it fails.
MxResult CheckConnection(const PubSubConnectionDataType& c, const char** why) {
  *why = nullptr;
  if (!PublisherIdOk(c.PublisherId)) *why = "its PublisherId is no Byte, UInt16, UInt32, UInt64 or String";
  // A connection with groups needs its address. (An address body of an unknown type,
  // such as one sent under the TypeId instead of the DefaultBinary id, arrives as
  // none.)
  else if ((c.WriterGroups.Count() > 0 || c.ReaderGroups.Count() > 0) && !c.Address)
    *why = "it has groups but no NetworkAddressUrlDataType address";
  else if (c.Address && c.Address->GetBinaryEncodingId() != NetworkAddressUrlDataType::kBinaryEncodingId)
    *why = "its address is no NetworkAddressUrlDataType";
  else if (c.Address && !UrlOk(static_cast<NetworkAddressUrlDataType*>(c.Address.Get())->Url))
    *why = "its address Url is no scheme://host[:port] with a port from 1 to 65535";
  else if (c.Address && TextLength(static_cast<NetworkAddressUrlDataType*>(c.Address.Get())->NetworkInterface) > 255)
    *why = "its NetworkInterface is longer than 255 bytes";
  for (int32_t g = 0; *why == nullptr && g < c.WriterGroups.Count(); ++g) {
    const WriterGroupDataType& wg = c.WriterGroups[g];
    if (!IntervalOk(wg.PublishingInterval) || !IntervalOk(wg.KeepAliveTime))
      *why = "a writer group's PublishingInterval or KeepAliveTime is no number of milliseconds up to 2147483647";
    else if (wg.MaxNetworkMessageSize > kMaxNetworkMessageSize)
      *why = "a writer group's MaxNetworkMessageSize is above 65535";
    else if (TextLength(wg.SecurityGroupId) > 255)
      *why = "a writer group's SecurityGroupId is longer than 255 bytes";
    else if (!TransportOk(wg.TransportSettings, BrokerWriterGroupTransportDataType::kBinaryEncodingId,
                          DatagramWriterGroupTransportDataType::kBinaryEncodingId,
                          DatagramWriterGroupTransport2DataType::kBinaryEncodingId))
      *why = "a writer group's transport settings are of another type or name a queue that is no text";
    else if (wg.MessageSettings &&
             wg.MessageSettings->GetBinaryEncodingId() != UadpWriterGroupMessageDataType::kBinaryEncodingId &&
             wg.MessageSettings->GetBinaryEncodingId() != JsonWriterGroupMessageDataType::kBinaryEncodingId)
      *why = "a writer group's message settings are neither UADP nor JSON";
    for (int32_t w = 0; *why == nullptr && w < wg.DataSetWriters.Count(); ++w) {
      const DataSetWriterDataType& dw = wg.DataSetWriters[w];
      if (TextLength(dw.DataSetName) >= PsRecord::NameSize)
        *why = "a dataset writer's DataSetName is too long for an object name";
      else if (!TransportOk(dw.TransportSettings, BrokerDataSetWriterTransportDataType::kBinaryEncodingId, 0, 0))
        *why = "a dataset writer's transport settings are of another type or name a queue that is no text";
    }
  }
  for (int32_t g = 0; *why == nullptr && g < c.ReaderGroups.Count(); ++g) {
    const ReaderGroupDataType& rg = c.ReaderGroups[g];
    if (rg.MaxNetworkMessageSize > kMaxNetworkMessageSize)
      *why = "a reader group's MaxNetworkMessageSize is above 65535";
    for (int32_t r = 0; *why == nullptr && r < rg.DataSetReaders.Count(); ++r) {
      const DataSetReaderDataType& dr = rg.DataSetReaders[r];
      if (!PublisherIdOk(dr.PublisherId))
        *why = "a dataset reader's PublisherId is no Byte, UInt16, UInt32, UInt64 or String";
      else if (!IntervalOk(dr.MessageReceiveTimeout))
        *why = "a dataset reader's MessageReceiveTimeout is no number of milliseconds up to 2147483647";
      else if (TextLength(dr.SecurityGroupId) > 255)
        *why = "a dataset reader's SecurityGroupId is longer than 255 bytes";
      else if (!TransportOk(dr.TransportSettings, BrokerDataSetReaderTransportDataType::kBinaryEncodingId, 0, 0))
        *why = "a dataset reader's transport settings are of another type or name a queue that is no text";
      else if (dr.MessageSettings &&
               dr.MessageSettings->GetBinaryEncodingId() != UadpDataSetReaderMessageDataType::kBinaryEncodingId &&
               dr.MessageSettings->GetBinaryEncodingId() != JsonDataSetReaderMessageDataType::kBinaryEncodingId)
        *why = "a dataset reader's message settings are neither UADP nor JSON";
      else if (dr.SubscribedDataSet &&
               dr.SubscribedDataSet->GetBinaryEncodingId() != TargetVariablesDataType::kBinaryEncodingId)
        *why = "a dataset reader's subscribed dataset is no TargetVariablesDataType";
    }
  }
  return *why == nullptr ? MX_OK : MX_E_DATA_INVALID;
}

struct FailureText {
  char text[96];
};
// Why the decode stopped at offset, in words: the codecs' code for a String that is
// longer than a text may be (or runs past the input) is a bare "aborted".
FailureText DecodeFailureText(MxResult r, const uint8_t* data, uint32_t offset, uint32_t length) {
  FailureText t{};
  if (r != kOpcUaBadString) {
    MxSnprintf(t.text, sizeof t.text, "%s", MxResultText(r).text);
  } else if (offset <= length && length - offset >= 4 && int32_t(HopGetU32(data + offset)) > kOpcUaMaxStringLength) {
    MxSnprintf(t.text, sizeof t.text, "a String of %d bytes, longer than the %d bytes a text may have",
               static_cast<int>(int32_t(HopGetU32(data + offset))), static_cast<int>(kOpcUaMaxStringLength));
  } else {
    MxSnprintf(t.text, sizeof t.text, "a String whose length runs past the end of the file");
  }
  return t;
}

// The decoder skips a structure body of a type it does not know and leaves its member
// empty. Most members may be empty; these the configuration cannot work without: the
// DataSetSource of a published dataset with fields (nothing to sample them from), the
// SubscribedDataSet of a reader with fields (nowhere to write them to) and the
// TransportSettings of a writer group of an MQTT connection (no queue to publish to).
// The first one left empty so is described in what; false when there is one.
bool RequiredBodiesKnown(const PubSubConfigurationDataType& config, char* what, size_t size) {
  auto describe = [&](const OpcUaStructurePtr& member, const char* format, auto... args) {
    char name[160] = {};
    MxSnprintf(name, sizeof name, format, args...);
    if (member.DroppedEncodingId() != 0)
      MxSnprintf(what, size, "%s is of an unknown structure type (encoding id i=%u)", name,
                 static_cast<unsigned>(member.DroppedEncodingId()));
    else
      MxSnprintf(what, size, "%s is of an unknown structure type (an encoding id outside namespace 0)", name);
    return false;
  };
  for (int32_t i = 0; i < config.PublishedDataSets.Count(); ++i) {
    const PublishedDataSetDataType& pds = config.PublishedDataSets[i];
    if (pds.DataSetSource.DroppedUnknownBody() && pds.DataSetMetaData.Fields.Count() > 0)
      return describe(pds.DataSetSource, "the DataSetSource of published dataset %d ('%.*s'), which has %d fields,",
                      static_cast<int>(i), static_cast<int>(TextLength(pds.Name)),
                      pds.Name.Data() != nullptr ? pds.Name.Data() : "",
                      static_cast<int>(pds.DataSetMetaData.Fields.Count()));
  }
  for (int32_t i = 0; i < config.Connections.Count(); ++i) {
    const PubSubConnectionDataType& c = config.Connections[i];
    const bool mqtt = PsTransportOfProfile(c.TransportProfileUri) != kPsTransportUdp;
    for (int32_t g = 0; mqtt && g < c.WriterGroups.Count(); ++g)
      if (c.WriterGroups[g].TransportSettings.DroppedUnknownBody())
        return describe(c.WriterGroups[g].TransportSettings,
                        "the TransportSettings (broker queue) of writer group %d of MQTT connection %d",
                        static_cast<int>(g), static_cast<int>(i));
    for (int32_t g = 0; g < c.ReaderGroups.Count(); ++g)
      for (int32_t r = 0; r < c.ReaderGroups[g].DataSetReaders.Count(); ++r) {
        const DataSetReaderDataType& dr = c.ReaderGroups[g].DataSetReaders[r];
        if (dr.SubscribedDataSet.DroppedUnknownBody() && dr.DataSetMetaData.Fields.Count() > 0)
          return describe(dr.SubscribedDataSet,
                          "the SubscribedDataSet of dataset reader %d ('%.*s') of reader group %d of connection %d, "
                          "which has %d fields,",
                          static_cast<int>(r), static_cast<int>(TextLength(dr.Name)),
                          dr.Name.Data() != nullptr ? dr.Name.Data() : "", static_cast<int>(g), static_cast<int>(i),
                          static_cast<int>(dr.DataSetMetaData.Fields.Count()));
      }
  }
  return true;
}

// The names of a configuration that become object names, map keys and topics, and
// appear in log lines: the first one that is no text (NameOk) is described in where,
// e.g. "the Name of writer group 0 of connection 1"; false when there is one.
bool NamesOk(const PubSubConfigurationDataType& config, char* where, size_t size) {
  // The first field of the metadata whose name is no text; -1 when there is none.
  auto badField = [](const DataSetMetaDataType& meta) -> int {
    for (int32_t f = 0; f < meta.Fields.Count(); ++f)
      if (!NameOk(meta.Fields[f].Name)) return static_cast<int>(f);
    return -1;
  };
  for (int32_t i = 0; i < config.PublishedDataSets.Count(); ++i) {
    const PublishedDataSetDataType& pds = config.PublishedDataSets[i];
    const int field = badField(pds.DataSetMetaData);
    if (!NameOk(pds.Name) || !NameOk(pds.DataSetMetaData.Name)) {
      MxSnprintf(where, size, "the Name of published dataset %d", static_cast<int>(i));
      return false;
    }
    if (field >= 0) {
      MxSnprintf(where, size, "the Name of field %d of published dataset %d", field, static_cast<int>(i));
      return false;
    }
  }
  for (int32_t i = 0; i < config.Connections.Count(); ++i) {
    const PubSubConnectionDataType& c = config.Connections[i];
    const int n = static_cast<int>(i);
    if (!NameOk(c.Name)) {
      MxSnprintf(where, size, "the Name of connection %d", n);
      return false;
    }
    for (int32_t g = 0; g < c.WriterGroups.Count(); ++g) {
      const WriterGroupDataType& wg = c.WriterGroups[g];
      if (!NameOk(wg.Name) || !NameOk(wg.SecurityGroupId)) {
        MxSnprintf(where, size, "the Name or SecurityGroupId of writer group %d of connection %d", static_cast<int>(g),
                   n);
        return false;
      }
      for (int32_t w = 0; w < wg.DataSetWriters.Count(); ++w)
        if (!NameOk(wg.DataSetWriters[w].Name) || !NameOk(wg.DataSetWriters[w].DataSetName)) {
          MxSnprintf(where, size, "the Name or DataSetName of dataset writer %d of writer group %d of connection %d",
                     static_cast<int>(w), static_cast<int>(g), n);
          return false;
        }
    }
    for (int32_t g = 0; g < c.ReaderGroups.Count(); ++g) {
      const ReaderGroupDataType& rg = c.ReaderGroups[g];
      if (!NameOk(rg.Name) || !NameOk(rg.SecurityGroupId)) {
        MxSnprintf(where, size, "the Name or SecurityGroupId of reader group %d of connection %d", static_cast<int>(g),
                   n);
        return false;
      }
      for (int32_t r = 0; r < rg.DataSetReaders.Count(); ++r) {
        const DataSetReaderDataType& dr = rg.DataSetReaders[r];
        const int field = badField(dr.DataSetMetaData);
        if (!NameOk(dr.Name) || !NameOk(dr.SecurityGroupId) || !NameOk(dr.DataSetMetaData.Name) || field >= 0) {
          MxSnprintf(where, size, "the %s of dataset reader %d of reader group %d of connection %d",
                     field >= 0 ? "field names" : "Name, SecurityGroupId or dataset Name", static_cast<int>(r),
                     static_cast<int>(g), n);
          return false;
        }
      }
    }
  }
  return true;
}

const char kHeartBeat[] = "HeartBeat";

// The plan of a load: every creation record, in the order of the application walk.
class LoadPlan {
 public:
  ~LoadPlan() {
    for (uint32_t i = 0; i < m_count; ++i) ModuleMemFree(m_items[i].record);
    ModuleMemFree(m_items);
  }
  MxResult Add(PsRecordBuilder& b, uint8_t target) {
    if (m_count == m_capacity) {
      const uint32_t cap = m_capacity == 0 ? 16 : m_capacity * 2;
      auto* p = static_cast<PsPlanItem*>(MxMemReallocate(m_items, sizeof(PsPlanItem) * size_t(cap), nullptr, 0));
      if (p == nullptr) return MX_E_NO_MEMORY;
      m_items = p;
      m_capacity = cap;
    }
    uint32_t length = 0;
    uint8_t* record = b.Take(&length);
    if (record == nullptr) return MX_E_INVALID_STATE;
    m_items[m_count++] = PsPlanItem{record, length, target};
    return MX_OK;
  }
  bool HasName(const char* name, uint8_t target) const {
    for (uint32_t i = 0; i < m_count; ++i)
      if (m_items[i].target == target &&
          std::strncmp(reinterpret_cast<const char*>(m_items[i].record + PsRecord::Name), name, PsRecord::NameSize) == 0)
        return true;
    return false;
  }
  uint32_t Count() const { return m_count; }
  // Hands the items over (the caller frees them with FreePlan).
  PsPlanItem* Release(uint32_t* count) {
    PsPlanItem* items = m_items;
    *count = m_count;
    m_items = nullptr;
    m_count = m_capacity = 0;
    return items;
  }

 private:
  PsPlanItem* m_items = nullptr;
  uint32_t m_count = 0;
  uint32_t m_capacity = 0;
};

// A dataset object's record: its name ("HeartBeat" when the metadata has none), its
// metadata, and its source under sourcePid, or without one the flag that it has none.
MxResult DataSetRecord(LoadPlan& plan, const DataSetMetaDataType& meta, uint32_t sourcePid,
                       const OpcUaExtensionObject* source, uint8_t target) {
  const bool empty = meta.Name.Size() <= 0;
  const char* name = empty ? kHeartBeat : meta.Name.Data();
  const uint32_t n = empty ? sizeof(kHeartBeat) - 1 : static_cast<uint32_t>(meta.Name.Size());
  PsRecordBuilder b;
  MxResult r = b.Begin(name, n);
  if (MxSucceeded(r)) r = b.AddBytes(0x3130000, name, n);
  if (MxSucceeded(r)) r = b.AddEncoded(0x3130002, meta);
  if (MxSucceeded(r)) r = b.AddByte(0x3130007, 1);
  if (MxSucceeded(r)) r = source != nullptr ? b.AddEncoded(sourcePid, *source) : b.AddByte(0x313000A, 1);
  if (MxSucceeded(r)) r = plan.Add(b, target);
  return r;
}

MxResult CreatePublishedDataSet(LoadPlan& plan, const DataSetMetaDataType& meta,
                                const OpcUaExtensionObject* source) {
  return DataSetRecord(plan, meta, 0x3130004, source, kPublishedDataSet);
}

// Fields of a registered dataset against a subscribed dataset's targets.
bool SameFields(IOpcUaDataSet* ds, const TargetVariablesDataType& targets) {
  const int32_t n = targets.TargetVariables.Count();
  if (ds->GetFieldCount() != static_cast<uint32_t>(n < 0 ? 0 : n)) return false;
  TargetVariablesDataType* mine = ds->GetTargetVariables();
  if (mine == nullptr || mine->TargetVariables.Count() != n) return false;
  for (int32_t i = 0; i < n; ++i) {
    const FieldTargetDataType& a = mine->TargetVariables[i];
    const FieldTargetDataType& b = targets.TargetVariables[i];
    if (!(a.DataSetFieldId == b.DataSetFieldId) || !a.TargetNodeId.Equals(b.TargetNodeId) ||
        a.AttributeId != b.AttributeId)
      return false;
  }
  return true;
}

// A name as a C text; false when it does not fit an object name.
bool CopyName(const OpcUaString& name, char (&out)[PsRecord::NameSize]) {
  const uint32_t n = TextLength(name);
  if (n >= sizeof(out)) return false;
  if (n != 0) std::memcpy(out, name.Data(), n);
  out[n] = '\0';
  return true;
}

// A connection object's record: named "<connection>_<first group>", with the
// encoded connection.
MxResult BuildConnectionRecord(LoadPlan& plan, const PubSubConnectionDataType& c,
                               const OpcUaString& groupName, uint8_t target) {
  char name[PsRecord::NameSize + 1];
  const int n = MxSnprintf(name, sizeof(name), "%.*s_%.*s", static_cast<int>(TextLength(c.Name)),
                              c.Name.Data() != nullptr ? c.Name.Data() : "", static_cast<int>(TextLength(groupName)),
                              groupName.Data() != nullptr ? groupName.Data() : "");
  if (n < 0 || n >= static_cast<int>(PsRecord::NameSize)) return MX_E_DATA_INVALID;
  if (plan.HasName(name, target)) return MxModuleError(LnkErr::AlreadyPresent);
  PsRecordBuilder b;
  MxResult r = b.Begin(name, static_cast<uint32_t>(n));
  if (MxSucceeded(r)) r = b.AddByte(0x3130007, 1);
  if (MxSucceeded(r)) r = b.AddEncoded(0x3130016, c);
  if (MxSucceeded(r)) r = plan.Add(b, target);
  return r;
}

// A reader's dataset record. A dataset of the same name with other fields is
// running already: this reader's gets its own name, "Custom_DataSet_<reader>".
MxResult CreateDataSet(LoadPlan& plan, COpcUaPubSubDevice& device, DataSetMetaDataType& meta,
                       const OpcUaString& readerName, const TargetVariablesDataType* targets) {
  MxResult r = MX_OK;
  if (meta.Name.Size() > 0 && targets != nullptr) {
    char key[PsRecord::NameSize];
    if (!CopyName(meta.Name, key)) return MX_E_DATA_INVALID;
    IOpcUaDataSet* existing = device.GetDataSet(key);
    if (existing != nullptr) {
      if (!SameFields(existing, *targets)) {
        char reader[PsRecord::NameSize];
        char custom[PsRecord::NameSize + 1];
        const int n =
            CopyName(readerName, reader) ? MxSnprintf(custom, sizeof(custom), "Custom_DataSet_%s", reader) : -1;
        r = n < 0 || n >= static_cast<int>(PsRecord::NameSize) ? MX_E_DATA_INVALID : meta.Name.Assign(custom, n);
      }
      existing->Release();
    }
  }
  return MxSucceeded(r) ? DataSetRecord(plan, meta, 0x3130003, targets, kReaderDataSet) : r;
}

// The checks of a decoded configuration before anything is planned: what the device
// and its children take from it must be usable. The first refusal is one line.
MxResult CheckConfiguration(COpcUaPubSubDevice& device, const UABinaryFileDataType& file,
                            const PubSubConfigurationDataType& config) {
  auto refuse = [&device](const char* format, auto... args) {
    device.Log(OpcUaPsLog::Error, &device, format, args...);
    return MX_E_DATA_INVALID;
  };
  if (file.Namespaces.Count() > 0xFFFF)
    return refuse("PubSub configuration refused: %d namespaces, at most 65535.",
                  static_cast<int>(file.Namespaces.Count()));
  // A namespace URI is compared with the device's and shown in lines: text, as a name is.
  for (int32_t k = 0; k < file.Namespaces.Count(); ++k)
    if (!NameOk(file.Namespaces[k]))
      return refuse(
          "PubSub configuration refused: namespace %d (entry %d of the file's Namespaces) is no UTF-8 text or holds a "
          "NUL.",
          static_cast<int>(k + 1), static_cast<int>(k));
  char where[160] = {};
  if (!NamesOk(config, where, sizeof where))
    return refuse("PubSub configuration refused: %s is no UTF-8 text or holds a NUL.", where);
  char unknown[320] = {};
  if (!RequiredBodiesKnown(config, unknown, sizeof unknown))
    return refuse("PubSub configuration refused: %s; the configuration cannot work without it.", unknown);
  // Every field of a published dataset is sampled from its published variable: a field
  // without one would have nothing to be read from.
  for (int32_t i = 0; i < config.PublishedDataSets.Count(); ++i) {
    const PublishedDataSetDataType& pds = config.PublishedDataSets[i];
    const OpcUaExtensionObject* source = pds.DataSetSource.Get();
    if (source == nullptr || source->GetBinaryEncodingId() != PublishedDataItemsDataType::kBinaryEncodingId) continue;
    const int32_t fields = pds.DataSetMetaData.Fields.Count() > 0 ? pds.DataSetMetaData.Fields.Count() : 0;
    const int32_t published = static_cast<const PublishedDataItemsDataType*>(source)->PublishedData.Count();
    const int32_t variables = published > 0 ? published : 0;
    if (fields > variables)
      return refuse(
          "PubSub configuration refused: published dataset %d ('%.*s') has %d fields in its metadata but %d published "
          "variables to sample them from.",
          static_cast<int>(i), static_cast<int>(TextLength(pds.Name)), pds.Name.Data() != nullptr ? pds.Name.Data() : "",
          static_cast<int>(fields), static_cast<int>(variables));
  }
  for (int32_t i = 0; i < config.Connections.Count(); ++i) {
    const PubSubConnectionDataType& c = config.Connections[i];
    const char* why = nullptr;
    if (MxFailed(CheckConnection(c, &why)))
      return refuse("PubSub configuration refused: connection %d ('%.*s'): %s.", static_cast<int>(i),
                    static_cast<int>(TextLength(c.Name)), c.Name.Data() != nullptr ? c.Name.Data() : "", why);
  }
  return MX_OK;
}

}  // namespace

MxResult COpcUaPubSubDevice::MapNamespaces(const OpcUaArray<OpcUaString>& namespaces) {
  const int32_t n = namespaces.Count() > 0 ? namespaces.Count() : 0;
  uint16_t* table = nullptr;
  if (n > 0) {
    table = static_cast<uint16_t*>(ModuleMemAlloc(sizeof(uint16_t) * size_t(n)));
    if (table == nullptr) return MX_E_NO_MEMORY;
  }
  // The table holds 16-bit indexes: a device array beyond that never matches.
  const int32_t known = m_namespaces.Count() < 0xFFFF ? m_namespaces.Count() : 0xFFFE;
  for (int32_t k = 0; k < n; ++k) {
    uint16_t index = 0xFFFF;
    for (int32_t j = 0; j < known; ++j)
      if (namespaces[k].Equals(m_namespaces[j])) index = static_cast<uint16_t>(j + 1);
    table[k] = index;
  }
  ModuleMemFree(m_pNsTable);
  m_pNsTable = table;
  m_nNsTable = static_cast<uint32_t>(n);
  return MX_OK;
}

MxResult COpcUaPubSubDevice::LoadConfiguration(uint32_t invokeId, const HopAddr& requester, const uint8_t* data,
                                               uint32_t length) {
  if (!m_bAcceptConfig || m_bLoading || m_nDeleteState == 4 || m_nDeleteState == 2 ||
      (m_pPending != nullptr && m_pPending->Count() != 0)) {
    Log(OpcUaPsLog::Error, this, "PubSub configuration refused: %s.",
        m_bAcceptConfig ? "another configuration is being applied"
                        : "the device takes no configuration (PID_PubSubAcceptConfiguration is 0)");
    return MxModuleError(LnkErr::Busy);
  }
  if (data == nullptr && length != 0) return MX_E_POINTER;
  auto* file = MxNew<UABinaryFileDataType>();
  if (file == nullptr) return MX_E_NO_MEMORY;
  uint32_t offset = 0;
  OpcUaDecodeFailure failure;
  MxResult r = OpcUaDecodeStructure(file, data, &offset, length, &failure);
  if (MxFailed(r)) {
    // A bare ExtensionObject around the file is taken as well.
    OpcUaExtensionObject wrapped;
    uint32_t wrappedOffset = 0;
    OpcUaDecodeFailure wrappedFailure;
    OpcUaDecodeContext ctx = OpcUaDecodeContext::ForInput(length);
    ctx.failure = &wrappedFailure;
    const MxResult r2 = wrapped.Decode(data, &wrappedOffset, length, &ctx);
    if (MxSucceeded(r2) && wrapped.GetBinaryEncodingId() == kFileEncodingId && wrapped.Body() != nullptr &&
        wrapped.OwnsBody()) {
      MxDelete(file);
      file = static_cast<UABinaryFileDataType*>(wrapped.ReleaseBodyOwnership());
      offset = wrappedOffset;
      r = MX_OK;
    } else if (MxSucceeded(r2)) {
      r = MX_E_DATA_INVALID;
      Log(OpcUaPsLog::Error, this,
          "PubSub configuration refused: it is no UABinaryFileDataType, and the ExtensionObject it holds has encoding "
          "id %u, not %u.",
          wrapped.GetBinaryEncodingId(), kFileEncodingId);
    } else {
      // The form that came further is the one the sender meant.
      if (wrappedOffset > offset) {
        failure = wrappedFailure;
        offset = wrappedOffset;
        r = r2;
      }
      if (failure.bodyEnd != 0)
        Log(OpcUaPsLog::Error, this,
            "PubSub configuration refused: %s from byte %u ends at byte %u, short of the end of its body at byte %u; "
            "a count or length in it does not match the body.",
            failure.structure, failure.structureAt, offset, failure.bodyEnd);
      else
        Log(OpcUaPsLog::Error, this,
            "PubSub configuration refused: %s from byte %u could not be decoded at byte %u of %u (%s).",
            failure.structure != nullptr ? failure.structure : "the ExtensionObject around it", failure.structureAt,
            offset, length, DecodeFailureText(r, data, offset, length).text);
    }
  }
  // Bytes behind the file are no part of it: a blob cut from a longer one, or grown.
  if (MxSucceeded(r) && offset != length) {
    r = MX_E_SIZE;
    Log(OpcUaPsLog::Error, this,
        "PubSub configuration refused: its file ends at byte %u of %u; the bytes behind it are no part of it.", offset,
        length);
  }
  // Structure bodies of types that the decoder does not know (such as settings sent
  // under their TypeId instead of their DefaultBinary id) are dropped by it: the file
  // then encodes shorter than it came. Said in the log, never passed over silently.
  uint32_t understood = 0;
  if (MxSucceeded(r) && MxSucceeded(file->Encode(nullptr, &understood, kOpcUaMeasureUnbounded)) &&
      understood < offset)
    Log(OpcUaPsLog::Warning, this, "PubSub configuration holds %u bytes of unknown structure types; they are ignored.",
        offset - understood);
  PubSubConfigurationDataType* config = nullptr;
  if (MxSucceeded(r)) {
    const OpcUaVariant& body = file->Body;
    auto* eo = body.Type() == kOpcUaTypeExtensionObject && !body.IsArray()
                   ? static_cast<OpcUaExtensionObject*>(body.Object())
                   : nullptr;
    if (eo != nullptr && eo->GetBinaryEncodingId() == kConfigEncodingId && eo->Body() != nullptr) {
      config = static_cast<PubSubConfigurationDataType*>(eo->Body());
    } else {
      r = MX_E_DATA_INVALID;
      Log(OpcUaPsLog::Error, this,
          "PubSub configuration refused: the file's Body holds no PubSubConfigurationDataType.");
    }
  }
  if (MxSucceeded(r)) r = CheckConfiguration(*this, *file, *config);
  if (MxSucceeded(r)) return ApplyConfiguration(file, *config, invokeId, requester);
  MxDelete(file);
  return r;
}

// The application walk: the creation record of every published dataset, HeartBeat
// dataset, publisher, reader dataset and subscriber, in that order per connection;
// then, when all of them could be made, the application starts. Takes the file
// over: it becomes the one being loaded, or is deleted when the walk fails.
MxResult COpcUaPubSubDevice::ApplyConfiguration(UABinaryFileDataType* file, PubSubConfigurationDataType& config,
                                                uint32_t invokeId, const HopAddr& requester) {
  // Plan every record first: nothing is touched until the whole configuration holds.
  LoadPlan plan;
  MxResult r = MX_OK;
  for (int32_t i = 0; MxSucceeded(r) && i < config.PublishedDataSets.Count(); ++i) {
    PublishedDataSetDataType& pds = config.PublishedDataSets[i];
    if (!pds.DataSetMetaData.Name.Equals(pds.Name)) pds.DataSetMetaData.Name = pds.Name;
    const OpcUaExtensionObject* source = pds.DataSetSource.Get();
    if (source != nullptr && source->GetBinaryEncodingId() != PublishedDataItemsDataType::kBinaryEncodingId) {
      // Only published variables are sampled: any other source leaves the dataset
      // without items, as one without a source, and the rest of the load goes on.
      Log(OpcUaPsLog::Warning, this, "Data set source of '%.*s' holds no published variables; the data set has no items.",
          static_cast<int>(TextLength(pds.Name)), pds.Name.Data() != nullptr ? pds.Name.Data() : "");
      source = nullptr;
    }
    if (MxSucceeded(r)) r = CreatePublishedDataSet(plan, pds.DataSetMetaData, source);
  }
  bool heartBeat = false;
  for (int32_t i = 0; MxSucceeded(r) && i < config.Connections.Count(); ++i) {
    PubSubConnectionDataType& c = config.Connections[i];
    for (int32_t g = 0; MxSucceeded(r) && g < c.WriterGroups.Count(); ++g)
      for (int32_t w = 0; MxSucceeded(r) && w < c.WriterGroups[g].DataSetWriters.Count(); ++w)
        if (c.WriterGroups[g].DataSetWriters[w].DataSetName.Size() <= 0 && !heartBeat) {
          heartBeat = true;
          DataSetMetaDataType empty;
          PublishedDataItemsDataType noItems;
          r = CreatePublishedDataSet(plan, empty, &noItems);
        }
    uint32_t connectionSize = 0;
    if (MxSucceeded(r) && MxFailed(c.Encode(nullptr, &connectionSize, kOpcUaMeasureUnbounded))) r = MX_E_DATA_INVALID;
    if (MxSucceeded(r) && c.WriterGroups.Count() > 0)
      r = BuildConnectionRecord(plan, c, c.WriterGroups[0].Name, kPublisher);
    for (int32_t g = 0; MxSucceeded(r) && g < c.ReaderGroups.Count(); ++g) {
      for (int32_t k = 0; MxSucceeded(r) && k < c.ReaderGroups[g].DataSetReaders.Count(); ++k) {
        DataSetReaderDataType& dr = c.ReaderGroups[g].DataSetReaders[k];
        r = CreateDataSet(plan, *this, dr.DataSetMetaData, dr.Name,
                          static_cast<const TargetVariablesDataType*>(dr.SubscribedDataSet.Get()));
      }
    }
    if (MxSucceeded(r) && c.ReaderGroups.Count() > 0)
      r = BuildConnectionRecord(plan, c, c.ReaderGroups[0].Name, kSubscriber);
  }
  // The registries hold 255 children and 255 datasets.
  if (MxSucceeded(r) && plan.Count() > 255) r = MX_E_DATA_INVALID;
  if (MxSucceeded(r)) r = MapNamespaces(file->Namespaces);
  if (MxFailed(r)) {
    MxDelete(file);
    return r;
  }

  // Apply: from here on a failure is undone by deleting what this load created.
  m_bLoading = 1;
  m_loadRequester = requester;
  m_nLoadInvokeId = invokeId;
  m_loadFailure = MX_OK;
  m_nLoadCreated = 0;
  MxDelete(m_pLoading);
  m_pLoading = file;
  m_bHeartBeatCreated = 0;
  MxIgnore(PrepareApply(), "fails only without the registries, which the load's checks above needed");
  FreePlan();
  m_pPlan = plan.Release(&m_nPlan);
  m_nPlanNext = 0;
  ContinueLoad();
  return MX_OK;
}

// Works the plan on while the pending-creation map has room; creations that end make
// room for the next ones (ContinueLoad runs again), so a configuration may create
// more objects than the map holds at once.
void COpcUaPubSubDevice::ContinueLoad() {
  while (m_bLoading && MxSucceeded(m_loadFailure) && m_nPlanNext < m_nPlan) {
    if (m_pPending->Count() >= kPubSubPendingCreations) return;
    PsPlanItem& item = m_pPlan[m_nPlanNext++];
    const MxResult r =
        item.target >= kPublisher
            ? CreateConnection(item.record, item.length, item.target == kPublisher, m_nLoadInvokeId, m_loadRequester)
            : CreateOrUpdateObject(item.record, item.length, item.target, m_nLoadInvokeId, m_loadRequester);
    if (MxFailed(r)) m_loadFailure = MxModuleError(LnkErr::Aborted);
  }
  if (m_bLoading && m_pPending->Count() == 0) CompleteLoad();
}

void COpcUaPubSubDevice::FreePlan() {
  for (uint32_t i = 0; i < m_nPlan; ++i) ModuleMemFree(m_pPlan[i].record);
  ModuleMemFree(m_pPlan);
  m_pPlan = nullptr;
  m_nPlan = m_nPlanNext = 0;
}
