/*
 * Turns a compact JSON description into an encoded OPC UA PubSub configuration file for the tests.
 * BuildConfigBlob parses the description with rapidjson and fills a PubSubConfigurationDataType
 * with its published data sets and its connections, each with writer and reader groups. It wraps
 * the configuration in an extension object inside a UABinaryFileDataType and encodes it in two
 * passes: first it measures the size, then it writes. Missing keys fall back to defaults
 * throughout. ConnectionBlob decodes such a blob and re-encodes only its first connection.
 * NodeConfigBlob gets a blob for the same description file from an external node script, so the
 * two can be compared byte for byte.
 */
#include "config_builder.h"

#include <rapidjson/document.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "opcua/types/generated/opcua_structures.h"
#include "opcua/types/opcua_types.h"
#include "table.h"
#include "tests/support/must.h"
#include "tests/support/variant_builders.h"

namespace pstest {
namespace {

using Json = rapidjson::Value;

// node-opcua writes empty strings where a description leaves a text out.
// (Assign makes a null string of an empty text; the empty literal is borrowed.)
void SetText(OpcUaString& s, const char* v = "") {
  if (*v == '\0')
    s.AssignBorrowed("");
  else
    DZ_MUST(s.AssignCString(v));
}
// An absent key, or a value that is not a string, gives the empty text rather than a null string.
void SetText(OpcUaString& s, const Json& o, const char* key) {
  SetText(s, o.HasMember(key) && o[key].IsString() ? o[key].GetString() : "");
}
// Returns def when the key is missing or holds no number; for example, maxNetworkMessageSize falls
// back to 1472 this way.
uint32_t Uint(const Json& o, const char* key, uint32_t def = 0) {
  return o.HasMember(key) && o[key].IsNumber() ? o[key].GetUint() : def;
}
// Enabled unless the description says "enabled": false.
uint8_t EnabledFlag(const Json& o) { return o.HasMember("enabled") && o["enabled"].IsBool() && !o["enabled"].GetBool() ? 0 : 1; }
double Dbl(const Json& o, const char* key, double def = 0) {
  return o.HasMember(key) && o[key].IsNumber() ? o[key].GetDouble() : def;
}
// A missing or non-array member yields one shared static empty array, so loops over it run zero
// times. The returned reference stays valid after the call.
const Json& Arr(const Json& o, const char* key) {
  static const Json kEmpty(rapidjson::kArrayType);
  return o.HasMember(key) && o[key].IsArray() ? o[key] : kEmpty;
}

// A string id makes a string node id with its explicit length, and anything else is read as a
// numeric id. Example: {"ns": 1, "id": "Task.T1"} becomes a string node in namespace 1.
void SetNodeId(OpcUaNodeId& n, uint16_t ns, const Json& id) {
  if (id.IsString())
    DZ_MUST(n.SetString(ns, id.GetString(), static_cast<int32_t>(id.GetStringLength())));
  else
    n.SetNumeric(ns, id.GetUint());
}

// Without a publisherId the variant is left as it was. A string id goes in as a newly allocated
// OpcUaString; a number is stored as a UInt16, so 100 stays 100.
void PublisherId(OpcUaVariant& v, const Json& o) {
  if (!o.HasMember("publisherId")) return;
  const Json& p = o["publisherId"];
  if (p.IsString()) {
    auto* s = MxNew<OpcUaString>();
    DZ_MUST(s->AssignCString(p.GetString()));
    dztest::SetString(v, s, true);
  } else {
    dztest::SetUInt16(v, static_cast<uint16_t>(p.GetUint()));
  }
}

// Sizes the field list to the JSON array and fills each entry's name, builtInType and a
// namespace-0 numeric DataType. ValueRank defaults to -1 when absent. Only MajorVersion of the
// configuration version is set here.
void Meta(DataSetMetaDataType& m, const char* name, const Json& fields, uint32_t major) {
  SetText(m.Name, name);
  SetText(m.Description);
  DZ_MUST(m.Fields.Resize(static_cast<int32_t>(fields.Size())));
  for (rapidjson::SizeType i = 0; i < fields.Size(); ++i) {
    FieldMetaData& f = m.Fields[i];
    SetText(f.Name, fields[i], "name");
    SetText(f.Description);
    f.BuiltInType = static_cast<uint8_t>(Uint(fields[i], "builtInType"));
    f.DataType.SetNumeric(0, Uint(fields[i], "dataType"));
    f.ValueRank = fields[i].HasMember("valueRank") ? fields[i]["valueRank"].GetInt() : -1;
  }
  m.ConfigurationVersion.MajorVersion = major;
}

// Without a url the connection gets no address. Otherwise the address is a NetworkAddressUrl with
// an empty network interface.
void Address(PubSubConnectionDataType& c, const Json& o) {
  if (!o.HasMember("url")) return;
  auto* a = MxNew<NetworkAddressUrlDataType>();
  SetText(a->NetworkInterface);
  SetText(a->Url, o, "url");
  c.Address.Reset(a, true);
}

// Writer groups are always enabled here. Writers honour "enabled" through EnabledFlag and always
// get KeyFrameCount 1.
void WriterGroups(PubSubConnectionDataType& c, const Json& groups) {
  DZ_MUST(c.WriterGroups.Resize(static_cast<int32_t>(groups.Size())));
  for (rapidjson::SizeType g = 0; g < groups.Size(); ++g) {
    WriterGroupDataType& wg = c.WriterGroups[g];
    const Json& d = groups[g];
    SetText(wg.Name, d, "name");
    wg.Enabled = 1;
    SetText(wg.SecurityGroupId, d, "securityGroupId");
    wg.SecurityMode = static_cast<int32_t>(Uint(d, "securityMode"));
    wg.MaxNetworkMessageSize = Uint(d, "maxNetworkMessageSize", 1472);
    wg.WriterGroupId = static_cast<uint16_t>(Uint(d, "id"));
    wg.PublishingInterval = Dbl(d, "interval");
    wg.KeepAliveTime = Dbl(d, "keepAlive");
    SetText(wg.HeaderLayoutUri);
    // A queueName is what marks a broker writer group; without it, TransportSettings stays
    // untouched.
    if (d.HasMember("queueName")) {
      // A writer group published through a broker.
      auto* t = MxNew<BrokerWriterGroupTransportDataType>();
      SetText(t->QueueName, d, "queueName");
      SetText(t->ResourceUri);
      SetText(t->AuthenticationProfileUri);
      t->RequestedDeliveryGuarantee = static_cast<int32_t>(Uint(d, "guarantee"));
      wg.TransportSettings.Reset(t, true);
    }
    if (d.HasMember("nmMask")) {
      // UADP message settings of the group: its NetworkMessageContentMask.
      auto* m = MxNew<UadpWriterGroupMessageDataType>();
      m->NetworkMessageContentMask.value = Uint(d, "nmMask");
      wg.MessageSettings.Reset(m, true);
    }
    // When both nmMask and jsonNm are given, this Reset replaces the UADP settings, so the JSON
    // settings win.
    if (d.HasMember("jsonNm")) {
      // JSON message settings of the group.
      auto* m = MxNew<JsonWriterGroupMessageDataType>();
      m->NetworkMessageContentMask.value = Uint(d, "jsonNm");
      wg.MessageSettings.Reset(m, true);
    }
    const Json& writers = Arr(d, "writers");
    DZ_MUST(wg.DataSetWriters.Resize(static_cast<int32_t>(writers.Size())));
    for (rapidjson::SizeType w = 0; w < writers.Size(); ++w) {
      DataSetWriterDataType& dw = wg.DataSetWriters[w];
      SetText(dw.Name, writers[w], "name");
      dw.Enabled = EnabledFlag(writers[w]);
      dw.DataSetWriterId = static_cast<uint16_t>(Uint(writers[w], "id"));
      dw.KeyFrameCount = 1;
      SetText(dw.DataSetName, writers[w], "dataSet");
      dw.DataSetFieldContentMask.value = Uint(writers[w], "fieldMask");
      if (writers[w].HasMember("jsonDsm")) {
        auto* m = MxNew<JsonDataSetWriterMessageDataType>();
        m->DataSetMessageContentMask.value = Uint(writers[w], "jsonDsm");
        dw.MessageSettings.Reset(m, true);
      }
      // A writer with queues of its own (data and/or metadata).
      const bool uadpMeta = writers[w].HasMember("metaDataQueue");
      if (writers[w].HasMember("queueName") || writers[w].HasMember("metaQueueName") || uadpMeta) {
        auto* t = MxNew<BrokerDataSetWriterTransportDataType>();
        SetText(t->QueueName, writers[w], "queueName");
        SetText(t->ResourceUri);
        SetText(t->AuthenticationProfileUri);
        SetText(t->MetaDataQueueName, writers[w], uadpMeta ? "metaDataQueue" : "metaQueueName");
        t->RequestedDeliveryGuarantee = static_cast<int32_t>(Uint(writers[w], "guarantee"));
        dw.TransportSettings.Reset(t, true);
      }
    }
  }
}

// A reader group follows "enabled", but each reader inside it is always enabled. Each reader
// carries its own copy of the data set metadata, named by "dataSet" or left empty.
void ReaderGroups(PubSubConnectionDataType& c, const Json& groups) {
  DZ_MUST(c.ReaderGroups.Resize(static_cast<int32_t>(groups.Size())));
  for (rapidjson::SizeType g = 0; g < groups.Size(); ++g) {
    ReaderGroupDataType& rg = c.ReaderGroups[g];
    const Json& d = groups[g];
    SetText(rg.Name, d, "name");
    rg.Enabled = EnabledFlag(d);
    SetText(rg.SecurityGroupId, d, "securityGroupId");
    rg.SecurityMode = static_cast<int32_t>(Uint(d, "securityMode"));
    rg.MaxNetworkMessageSize = Uint(d, "maxNetworkMessageSize", 1472);
    const Json& readers = Arr(d, "readers");
    DZ_MUST(rg.DataSetReaders.Resize(static_cast<int32_t>(readers.Size())));
    for (rapidjson::SizeType r = 0; r < readers.Size(); ++r) {
      DataSetReaderDataType& dr = rg.DataSetReaders[r];
      const Json& rd = readers[r];
      SetText(dr.Name, rd, "name");
      dr.Enabled = 1;
      PublisherId(dr.PublisherId, rd);
      dr.WriterGroupId = static_cast<uint16_t>(Uint(rd, "writerGroupId"));
      dr.DataSetWriterId = static_cast<uint16_t>(Uint(rd, "writerId"));
      Meta(dr.DataSetMetaData, rd.HasMember("dataSet") ? rd["dataSet"].GetString() : "", Arr(rd, "fields"),
           Uint(rd, "major"));
      dr.MessageReceiveTimeout = Dbl(rd, "timeout");
      dr.DataSetFieldContentMask.value = Uint(rd, "fieldMask");
      // UADP reader settings come from uadpDsm together with uadpNm, groupVersion,
      // networkMessageNumber and dataSetOffset; each of these reads 0 when absent.
      if (rd.HasMember("uadpDsm")) {
        auto* m = MxNew<UadpDataSetReaderMessageDataType>();
        m->DataSetMessageContentMask.value = Uint(rd, "uadpDsm");
        m->NetworkMessageContentMask.value = Uint(rd, "uadpNm");
        m->GroupVersion = Uint(rd, "groupVersion");
        m->NetworkMessageNumber = static_cast<uint16_t>(Uint(rd, "networkMessageNumber"));
        m->DataSetOffset = static_cast<uint16_t>(Uint(rd, "dataSetOffset"));
        dr.MessageSettings.Reset(m, true);
      }
      // JSON settings are built when either jsonNm or jsonDsm is present. They are applied after
      // the UADP ones and so replace them if both kinds are described.
      if (rd.HasMember("jsonNm") || rd.HasMember("jsonDsm")) {
        auto* m = MxNew<JsonDataSetReaderMessageDataType>();
        m->NetworkMessageContentMask.value = Uint(rd, "jsonNm");
        m->DataSetMessageContentMask.value = Uint(rd, "jsonDsm");
        dr.MessageSettings.Reset(m, true);
      }
      SetText(dr.HeaderLayoutUri, rd, "headerLayoutUri");
      SetText(dr.SecurityGroupId);
      if (rd.HasMember("queueName")) {
        auto* t = MxNew<BrokerDataSetReaderTransportDataType>();
        SetText(t->QueueName, rd, "queueName");
        SetText(t->ResourceUri);
        SetText(t->AuthenticationProfileUri);
        SetText(t->MetaDataQueueName);
        t->RequestedDeliveryGuarantee = static_cast<int32_t>(Uint(rd, "guarantee"));
        dr.TransportSettings.Reset(t, true);
      }
      // SubscribedDataSet is always a TargetVariables list, which is empty when no targets are
      // given. Each target must have an "id" member, because it is read without a check.
      auto* tv = MxNew<TargetVariablesDataType>();
      const Json& targets = Arr(rd, "targets");
      DZ_MUST(tv->TargetVariables.Resize(static_cast<int32_t>(targets.Size())));
      for (rapidjson::SizeType k = 0; k < targets.Size(); ++k) {
        FieldTargetDataType& ft = tv->TargetVariables[k];
        SetText(ft.ReceiverIndexRange);
        SetNodeId(ft.TargetNodeId, static_cast<uint16_t>(Uint(targets[k], "ns")), targets[k]["id"]);
        ft.AttributeId = 13;
        SetText(ft.WriteIndexRange);
      }
      dr.SubscribedDataSet.Reset(tv, true);
    }
  }
}

}  // namespace

// Builds the whole file, decodes it again and encodes only Connections[0], measuring first and
// then writing. The result is empty if building, decoding or encoding fails, if there is no
// connection, or if the written size differs from the measured one. The error text from
// BuildConfigBlob is dropped.
std::vector<uint8_t> ConnectionBlob(const std::string& descriptionJson) {
  std::string error;
  const std::vector<uint8_t> blob = BuildConfigBlob(descriptionJson, &error);
  if (blob.empty()) return {};
  UABinaryFileDataType file;
  uint32_t offset = 0;
  if (MxFailed(file.Decode(blob.data(), &offset, uint32_t(blob.size())))) return {};
  auto* eo = static_cast<OpcUaExtensionObject*>(file.Body.Object());
  if (eo == nullptr || eo->Body() == nullptr) return {};
  const auto* config = static_cast<const PubSubConfigurationDataType*>(eo->Body());
  if (config->Connections.Count() < 1) return {};
  uint32_t size = 0;
  if (MxFailed(config->Connections[0].Encode(nullptr, &size, kOpcUaMeasureUnbounded))) return {};
  std::vector<uint8_t> out(size);
  uint32_t written = 0;
  if (MxFailed(config->Connections[0].Encode(out.data(), &written, size)) || written != size) return {};
  return out;
}

std::vector<uint8_t> BuildConfigBlob(const std::string& descriptionJson, std::string* error) {
  rapidjson::Document doc;
  doc.Parse(descriptionJson.c_str(), descriptionJson.size());
  // Each failure path sets *error and returns an empty vector through a comma expression, so error
  // must not be null.
  if (doc.HasParseError() || !doc.IsObject()) return *error = "description is no JSON object", std::vector<uint8_t>();
  auto* config = MxNew<PubSubConfigurationDataType>();
  config->Enabled = 1;
  const Json& pds = Arr(doc, "publishedDataSets");
  DZ_MUST(config->PublishedDataSets.Resize(static_cast<int32_t>(pds.Size())));
  for (rapidjson::SizeType i = 0; i < pds.Size(); ++i) {
    PublishedDataSetDataType& p = config->PublishedDataSets[i];
    const Json& d = pds[i];
    SetText(p.Name, d, "name");
    // The metadata name is metaName when present and otherwise the data set's name, so a data set
    // with neither key cannot be read.
    Meta(p.DataSetMetaData, d.HasMember("metaName") ? d["metaName"].GetString() : d["name"].GetString(),
         Arr(d, "fields"), Uint(d, "major"));
    // Published items are always set as the source. A "source" of "events" then replaces them with
    // an events source, so the item list is built but not used in that case.
    auto* items = MxNew<PublishedDataItemsDataType>();
    const Json& list = Arr(d, "items");
    DZ_MUST(items->PublishedData.Resize(static_cast<int32_t>(list.Size())));
    for (rapidjson::SizeType k = 0; k < list.Size(); ++k) {
      PublishedVariableDataType& v = items->PublishedData[k];
      SetNodeId(v.PublishedVariable, static_cast<uint16_t>(Uint(list[k], "ns")), list[k]["id"]);
      v.AttributeId = 13;
    }
    p.DataSetSource.Reset(items, true);
    if (d.HasMember("source") && std::string(d["source"].GetString()) == "events") {
      auto* events = MxNew<PublishedEventsDataType>();
      events->EventNotifier.SetNumeric(0, 2253);  // the Server object
      p.DataSetSource.Reset(events, true);
    }
  }
  const Json& conns = Arr(doc, "connections");
  DZ_MUST(config->Connections.Resize(static_cast<int32_t>(conns.Size())));
  for (rapidjson::SizeType i = 0; i < conns.Size(); ++i) {
    PubSubConnectionDataType& c = config->Connections[i];
    const Json& d = conns[i];
    SetText(c.Name, d, "name");
    c.Enabled = EnabledFlag(d);
    PublisherId(c.PublisherId, d);
    // Without "profile", the connection gets the UDP-UADP transport profile URI.
    SetText(c.TransportProfileUri, d.HasMember("profile") ? d["profile"].GetString()
                                                       : "http://opcfoundation.org/UA-Profile/Transport/pubsub-udp-uadp");
    Address(c, d);
    WriterGroups(c, Arr(d, "writerGroups"));
    ReaderGroups(c, Arr(d, "readerGroups"));
  }
  UABinaryFileDataType file;
  // The namespaces array becomes the file's namespace table in the same order, which is the order
  // of the namespace indexes the description refers to.
  const Json& ns = Arr(doc, "namespaces");
  DZ_MUST(file.Namespaces.Resize(static_cast<int32_t>(ns.Size())));
  for (rapidjson::SizeType i = 0; i < ns.Size(); ++i) DZ_MUST(file.Namespaces[i].AssignCString(ns[i].GetString()));
  SetText(file.SchemaLocation);
  auto* eo = MxNew<OpcUaExtensionObject>();
  DZ_MUST(eo->SetBody(config, true));
  dztest::SetExtensionObject(file.Body, eo, true);
  // A null buffer with kOpcUaMeasureUnbounded only measures; the second Encode then writes exactly
  // that many bytes.
  uint32_t size = 0;
  if (MxFailed(file.Encode(nullptr, &size, kOpcUaMeasureUnbounded))) return *error = "measure failed", std::vector<uint8_t>();
  std::vector<uint8_t> out(size);
  uint32_t offset = 0;
  if (MxFailed(file.Encode(out.data(), &offset, size))) return *error = "encode failed", std::vector<uint8_t>();
  // A description may name another encoding id for the addresses, as a faulty peer
  // would send them: the DefaultBinary id 21152 is replaced in the encoded bytes.
  for (rapidjson::SizeType i = 0; i < conns.Size(); ++i) {
    // Every match of the five-byte pattern anywhere in the blob is rewritten, not only the matches
    // inside this connection.
    if (!conns[i].HasMember("addressEncoding")) continue;
    const uint32_t id = conns[i]["addressEncoding"].GetUint();
    const uint8_t from[5] = {0x01, 0x00, 0xA0, 0x52, 0x01};
    for (size_t k = 0; k + 5 <= out.size(); ++k)
      if (std::memcmp(out.data() + k, from, 5) == 0) {
        // The id replaces bytes 2 and 3 of the match, low byte first. Example: an id of 300 writes
        // 0x2C and then 0x01.
        out[k + 2] = uint8_t(id);
        out[k + 3] = uint8_t(id >> 8);
      }
  }
  return out;
}

// Reads the named description from the test data configs directory. A file that cannot be opened
// gives an empty string.
std::string ReadConfigDescription(const std::string& name) {
  std::ifstream in(DZ_TEST_DATA "/configs/" + name);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs node on the same description file with stderr merged into stdout and collects all the
// output. A non-zero exit status hands that output back as the error; otherwise trailing line
// breaks are stripped and the rest is read as hex.
std::vector<uint8_t> NodeConfigBlob(const std::string& name, std::string* error) {
  const std::string cmd =
      "node " DZ_SOURCE_DIR "/tools/node/pubsub/make_config.js " DZ_TEST_DATA "/configs/" + name + " 2>&1";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return *error = "cannot run node", std::vector<uint8_t>();
  std::string text;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof(buffer), p)) > 0) text.append(buffer, n);
  const int status = pclose(p);
  if (status != 0) return *error = text, std::vector<uint8_t>();
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return dztest::Hex(text);
}

}  // namespace pstest
