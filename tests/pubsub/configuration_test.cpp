// Configurations written to the PubSub device at index group 0x8000000D: children
// created, updated in place and deleted; configurations that fail change nothing.
// The blobs come from readable descriptions, encoded by our encoder and by node-opcua.
#include <algorithm>
#include <cmath>

#include "config_builder.h"
#include "pubsub_fixture.h"
#include "table.h"

namespace pstest {
namespace {

class Configuration : public PubSubDeviceTest {
 protected:
  Bytes Blob(const std::string& name) {
    std::string error;
    Bytes b = BuildConfigBlob(ReadConfigDescription(name), &error);
    EXPECT_FALSE(b.empty()) << error;
    return b;
  }
  uint32_t Load(const Bytes& blob) { return Result(Write(OpcUaPsGroup::Configuration, 0, blob, 20)); }
  uint32_t LoadFile(const std::string& name) { return Load(Blob(name)); }

  // Object ids of the registered datasets and of the children of a kind.
  std::set<uint32_t> Ids(uint32_t group) {
    const Bytes d = ReadData(Read(group, 0, 1024));
    std::set<uint32_t> ids;
    for (size_t i = 0; i + 4 <= d.size(); i += 4) ids.insert(Get32(d.data() + i));
    return ids;
  }
  // Names of the objects a group lists, through the object server.
  std::set<std::string> Names(uint32_t group) {
    std::set<std::string> names;
    for (uint32_t id : Ids(group)) {
      IMxObject* o = nullptr;
      if (MxFailed(rt->Server().GetObject(id, MxIids::Object, reinterpret_cast<void**>(&o)))) continue;
      char name[130] = {};
      o->GetObjectName(name, sizeof(name));
      names.insert(name);
      o->Release();
    }
    return names;
  }
  Bytes CurrentBlob() { return ReadData(Read(OpcUaPsGroup::Configuration, 0, 65536)); }
  std::string DataSetName(uint32_t id) {
    IOpcUaDataSet* ds = nullptr;
    if (MxFailed(rt->Server().GetObject(id, OpcUaPsIids::DataSet, reinterpret_cast<void**>(&ds)))) return "";
    std::string n = ds->GetName();
    ds->Release();
    return n;
  }
};

TEST_F(Configuration, OurEncoderWritesWhatNodeOpcuaWrites) {
  // (bad_address.json names an encoding id that node-opcua does not write.)
  for (const char* name : {"first.json", "second.json", "bad_port.json", "extra.json"}) {
    SCOPED_TRACE(name);
    std::string error;
    const Bytes theirs = NodeConfigBlob(name, &error);
    if (theirs.empty()) GTEST_SKIP() << "node-opcua not available: " << error;
    const Bytes ours = Blob(name);
    size_t at = 0;
    while (at < ours.size() && at < theirs.size() && ours[at] == theirs[at]) ++at;
    EXPECT_EQ(at, theirs.size()) << "first difference at " << at << ": ours "
                                 << dztest::ToHex(ours.data() + at, std::min<size_t>(16, ours.size() - at)) << ", theirs "
                                 << dztest::ToHex(theirs.data() + at, std::min<size_t>(16, theirs.size() - at));
    EXPECT_EQ(ours.size(), theirs.size());
  }
}

TEST_F(Configuration, WrittenUpdatedAndAFailingThirdChangesNothing) {
  ASSERT_EQ(Create(Params()), 0);
  // 1: two published datasets (one under its own name, not its metadata's), a reader
  // dataset and a subscriber.
  ASSERT_EQ(LoadFile("first.json"), 0u);
  EXPECT_FALSE(dev->IsLoading());
  EXPECT_EQ(Names(OpcUaPsGroup::DataSets), (std::set<std::string>{"Temps", "Flows", "Inputs"}));
  EXPECT_EQ(Names(OpcUaPsGroup::Subscribers), (std::set<std::string>{"Udp1_RG1"}));
  EXPECT_TRUE(Ids(OpcUaPsGroup::Publishers).empty());
  uint32_t n = 0;
  const uint16_t* table = dev->NamespaceIndexTable(&n);
  ASSERT_EQ(n, 1u);
  EXPECT_EQ(table[0], 2);  // "urn:dev" is the device's second namespace
  const std::set<uint32_t> firstIds = Ids(OpcUaPsGroup::DataSets);

  // 2: Temps updated in place, Flows deleted, Inputs kept, a publisher with a
  // HeartBeat dataset for its writers without a dataset (two connections, one dataset).
  rt->Server().ClearLog();
  ASSERT_EQ(LoadFile("second.json"), 0u);
  EXPECT_EQ(Names(OpcUaPsGroup::DataSets), (std::set<std::string>{"Temps", "Inputs", "HeartBeat"}));
  EXPECT_EQ(Names(OpcUaPsGroup::Publishers), (std::set<std::string>{"Udp2_WG1", "Udp3_WG2"}));
  EXPECT_EQ(Names(OpcUaPsGroup::Subscribers), (std::set<std::string>{"Udp1_RG1"}));
  EXPECT_TRUE(Logged("PubSub: Successfully updated 2 parameters. Statemachine restarting..."));
  EXPECT_TRUE(Logged("PubSub: Successfully deleted 1 unused pubsub objects."));
  const std::set<uint32_t> secondIds = Ids(OpcUaPsGroup::DataSets);
  size_t kept = 0;
  for (uint32_t id : firstIds) kept += secondIds.count(id);
  EXPECT_EQ(kept, 2u);  // Temps and Inputs are the same objects
  IOpcUaDataSet* temps = dev->GetDataSet("Temps");
  ASSERT_NE(temps, nullptr);
  EXPECT_EQ(temps->GetMajorVersion(), 2u);
  temps->Release();
  const Bytes second = CurrentBlob();
  EXPECT_EQ(second, Blob("second.json"));

  // 3: an address with the TypeId where peers send the DefaultBinary id: refused,
  // nothing changes.
  EXPECT_EQ(LoadFile("bad_address.json"), 0x706u);
  EXPECT_EQ(Ids(OpcUaPsGroup::DataSets), secondIds);
  EXPECT_EQ(CurrentBlob(), second);
  // A port beyond 65535: refused as well.
  EXPECT_EQ(LoadFile("bad_port.json"), 0x706u);
  EXPECT_EQ(Ids(OpcUaPsGroup::DataSets), secondIds);
  // Undecodable bytes.
  EXPECT_EQ(Load(Bytes{1, 2, 3}), 0x706u);
  EXPECT_EQ(CurrentBlob(), second);
  EXPECT_FALSE(dev->IsLoading());
}

TEST_F(Configuration, ARefusedCreationUndoesTheLoad) {
  ASSERT_EQ(Create(Params()), 0);
  ASSERT_EQ(LoadFile("second.json"), 0u);
  const std::set<uint32_t> before = Ids(OpcUaPsGroup::DataSets);
  const Bytes blob = CurrentBlob();
  // The runtime refuses the publisher of the next configuration: its new dataset
  // "Extra" is deleted again, and Temps (updated in place) stays.
  ports->FailCreation(MxClsid(0x0313008E), LnkErr::NoMemory);
  EXPECT_EQ(LoadFile("extra.json"), 0x70Au);
  EXPECT_EQ(Ids(OpcUaPsGroup::DataSets), before);
  EXPECT_EQ(Names(OpcUaPsGroup::Publishers), (std::set<std::string>{"Udp2_WG1", "Udp3_WG2"}));
  EXPECT_EQ(CurrentBlob(), blob);
  EXPECT_FALSE(dev->IsLoading());
  // The next load works again.
  ports->ClearFailures();
  EXPECT_EQ(LoadFile("extra.json"), 0u);
  EXPECT_EQ(Names(OpcUaPsGroup::DataSets), (std::set<std::string>{"Temps", "Extra"}));
}

TEST_F(Configuration, BareExtensionObjectLoadsAndOtherEncodingIdsDoNot) {
  ASSERT_EQ(Create(Params()), 0);
  const Bytes file = Blob("first.json");
  Bytes wrapped = {0x01, 0x00};  // four-byte NodeId, namespace 0
  Put16(wrapped, 15422);
  wrapped.push_back(0x01);  // binary body
  Put32(wrapped, uint32_t(file.size()));
  wrapped.insert(wrapped.end(), file.begin(), file.end());
  Bytes other = wrapped;
  other[2] = uint8_t(15006 & 0xFF);  // the TypeId instead of the encoding id
  other[3] = uint8_t(15006 >> 8);
  EXPECT_EQ(Load(other), 0x706u);
  EXPECT_EQ(Load(wrapped), 0u);
  EXPECT_EQ(Names(OpcUaPsGroup::DataSets), (std::set<std::string>{"Temps", "Flows", "Inputs"}));
}

TEST_F(Configuration, LoadsAreRefusedWhileOneRuns) {
  ASSERT_EQ(Create(Params()), 0);
  const Bytes blob = Blob("first.json");
  Bytes d;
  Put32(d, OpcUaPsGroup::Configuration);
  Put32(d, 0);
  Put32(d, uint32_t(blob.size()));
  d.insert(d.end(), blob.begin(), blob.end());
  peer->Send(DeviceAddress(), LnkCmd::Write, 9001, d);
  peer->Send(DeviceAddress(), LnkCmd::Write, 9002, d);
  for (int i = 0; i < 20 && peer->CountFor(9001) == 0; ++i) Cycle();
  EXPECT_EQ(Result(peer->Answer(9001)), 0u);
  EXPECT_EQ(Result(peer->Answer(9002)), 0x98110700u);
  EXPECT_EQ(peer->CountFor(9001), 1u);
  EXPECT_EQ(peer->CountFor(9002), 1u);
}

TEST_F(Configuration, ReaderDatasetWithOtherFieldsGetsACustomName) {
  ASSERT_EQ(Create(Params()), 0);
  ASSERT_EQ(LoadFile("first.json"), 0u);
  // "Inputs" exists with one target; a reader of the same dataset name but with other
  // targets gets its own dataset.
  std::string text = ReadConfigDescription("first.json");
  const std::string from = "\"targets\": [{\"ns\": 1, \"id\": \"Task.I1\"}]";
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, from.size(), "\"targets\": [{\"ns\": 1, \"id\": \"Task.Other\"}]");
  std::string error;
  ASSERT_EQ(Load(BuildConfigBlob(text, &error)), 0u);
  EXPECT_EQ(Names(OpcUaPsGroup::DataSets), (std::set<std::string>{"Temps", "Flows", "Custom_DataSet_R1"}));
}

// A published dataset whose source is no list of published variables (here events)
// is created without items, as one without a source; the rest of the load applies.
TEST_F(Configuration, ASourceOtherThanPublishedVariablesGivesADatasetWithoutItems) {
  ASSERT_EQ(Create(Params()), 0);
  std::string text = ReadConfigDescription("first.json");
  const std::string from = "{\"name\": \"Flows\",";
  const size_t at = text.find(from);
  ASSERT_NE(at, std::string::npos);
  text.replace(at, from.size(), from + " \"source\": \"events\",");
  std::string error;
  ASSERT_EQ(Load(BuildConfigBlob(text, &error)), 0u) << error;
  EXPECT_EQ(Names(OpcUaPsGroup::DataSets), (std::set<std::string>{"Temps", "Flows", "Inputs"}));
  EXPECT_EQ(Names(OpcUaPsGroup::Subscribers), (std::set<std::string>{"Udp1_RG1"}));
  const struct {
    const char* name;
    int32_t items;
    bool custom;
  } cases[] = {{"Flows", 0, true}, {"Temps", 2, false}};
  for (const auto& c : cases) {
    IOpcUaDataSet* ds = dev->GetDataSet(c.name);
    ASSERT_NE(ds, nullptr) << c.name;
    EXPECT_EQ(std::max(ds->GetPublishedDataItems()->PublishedData.Count(), 0), c.items) << c.name;
    EXPECT_EQ(ds->IsCustom() != 0, c.custom) << c.name;
    ds->Release();
  }
  EXPECT_TRUE(Logged("PubSub: Data set source of 'Flows' holds no published variables; the data set has no items."))
      << ::testing::PrintToString(Log());
}

TEST_F(Configuration, FullPendingMapRefusesCleanly) {
  ASSERT_EQ(Create(Params()), 0);
  // Ten creations held by a runtime that does not answer yet, driven one by one.
  rt->Router().SetQueued(true);
  uint32_t answered = 0;
  for (uint32_t i = 0; i < kPubSubPendingCreations + 1; ++i) {
    char name[32];
    std::snprintf(name, sizeof(name), "Set%u", i);
    Bytes record(192, 0);
    std::memcpy(record.data() + 48, name, std::strlen(name));
    record[176] = 12;  // 192 - 180
    const uint32_t before = dev->PendingCreations();
    const MxResult r = dev->CreateOrUpdateObject(record.data(), uint32_t(record.size()), 0, 5000 + i, peer->Address());
    if (i < kPubSubPendingCreations) {
      EXPECT_EQ(r, kPubSubPending);
      EXPECT_EQ(dev->PendingCreations(), before + 1);
    } else {
      EXPECT_EQ(uint32_t(r), 0x98110716u);
      EXPECT_EQ(dev->PendingCreations(), kPubSubPendingCreations);
    }
  }
  rt->Router().SetQueued(false);
  for (int i = 0; i < 50 && dev->PendingCreations() != 0; ++i) {
    rt->Router().PumpAll();
    Cycle();
  }
  for (uint32_t i = 0; i < kPubSubPendingCreations; ++i) answered += peer->CountFor(5000 + i) == 1 ? 1 : 0;
  EXPECT_EQ(answered, kPubSubPendingCreations);
  EXPECT_EQ(Ids(OpcUaPsGroup::DataSets).size(), kPubSubPendingCreations);
}

}  // namespace
}  // namespace pstest

namespace pstest {
namespace {

// The pending-creation map holds 10 entries: a configuration of more new objects is
// worked through as creations end, instead of failing at the eleventh.
TEST_F(Configuration, MoreObjectsThanPendingSlotsAreCreated) {
  ASSERT_EQ(Create(Params()), 0);
  std::string json = "{\"namespaces\": [\"urn:dev\"], \"publishedDataSets\": [";
  for (int i = 0; i < 25; ++i) {
    json += std::string(i ? "," : "") + "{\"name\": \"Set" + std::to_string(i) +
            "\", \"major\": 1, \"fields\": [{\"name\": \"F\", \"builtInType\": 6, \"dataType\": 6}], "
            "\"items\": [{\"ns\": 1, \"id\": \"Task.F" + std::to_string(i) + "\"}]}";
  }
  json += "]}";
  std::string error;
  const Bytes blob = BuildConfigBlob(json, &error);
  ASSERT_FALSE(blob.empty()) << error;
  EXPECT_EQ(Load(blob), 0u);
  EXPECT_EQ(Ids(OpcUaPsGroup::DataSets).size(), 25u);
}

}  // namespace
}  // namespace pstest

namespace pstest {
namespace {

// Fields that the children use as lengths, intervals, ports and topics are checked
// before anything is applied.
TEST_F(Configuration, FieldsOutOfRangeAreRefusedBeforeAnythingChanges) {
  ASSERT_EQ(Create(Params()), 0);
  ASSERT_EQ(LoadFile("extra.json"), 0u);
  const Bytes good = CurrentBlob();
  const std::set<uint32_t> before = Ids(OpcUaPsGroup::DataSets);
  // Each case changes the first writer group of the configuration.
  struct Case {
    const char* what;
    void (*change)(WriterGroupDataType&);
    uint32_t expected;
  } cases[] = {
      {"message size above 65535", [](WriterGroupDataType& g) { g.MaxNetworkMessageSize = 70000; }, 0x706},
      {"interval not a number", [](WriterGroupDataType& g) { g.PublishingInterval = std::nan(""); }, 0x706},
      {"negative keep-alive", [](WriterGroupDataType& g) { g.KeepAliveTime = -1; }, 0x706},
      {"queue name holding a NUL",
       [](WriterGroupDataType& g) {
         auto* t = MxNew<BrokerWriterGroupTransportDataType>();
         t->QueueName.Assign("plant\0x", 7);
         g.TransportSettings.Reset(t, true);
       },
       0x706},
      {"transport settings of a reader type",
       [](WriterGroupDataType& g) { g.TransportSettings.Reset(MxNew<BrokerDataSetReaderTransportDataType>(), true); },
       0x706},
      {"queue name of 100 characters",
       [](WriterGroupDataType& g) {
         auto* t = MxNew<BrokerWriterGroupTransportDataType>();
         t->QueueName.AssignCString(std::string(100, 'q').c_str());
         g.TransportSettings.Reset(t, true);
       },
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    UABinaryFileDataType file;
    uint32_t offset = 0;
    ASSERT_EQ(file.Decode(good.data(), &offset, uint32_t(good.size())), 0);
    auto* eo = static_cast<OpcUaExtensionObject*>(file.Body.Object());
    auto* config = static_cast<PubSubConfigurationDataType*>(eo->Body());
    c.change(config->Connections[0].WriterGroups[0]);
    uint32_t size = 0;
    ASSERT_EQ(file.Encode(nullptr, &size, kOpcUaMeasureUnbounded), 0);
    Bytes blob(size);
    offset = 0;
    ASSERT_EQ(file.Encode(blob.data(), &offset, size), 0);
    EXPECT_EQ(Load(blob), c.expected);
    EXPECT_EQ(Ids(OpcUaPsGroup::DataSets), before);
    if (c.expected != 0) EXPECT_EQ(CurrentBlob(), good);
  }
}

}  // namespace
}  // namespace pstest

namespace pstest {
namespace {

// Reader settings sent under their TypeId (15653) instead of the DefaultBinary id
// (15718) are not understood: the load goes on without them and says so.
TEST_F(Configuration, SettingsUnderTheirTypeIdAreReportedNotPassedOverSilently) {
  ASSERT_EQ(Create(Params()), 0);
  const Bytes first = Blob("first.json");
  UABinaryFileDataType file;
  uint32_t offset = 0;
  ASSERT_EQ(file.Decode(first.data(), &offset, uint32_t(first.size())), 0);
  auto* config = static_cast<PubSubConfigurationDataType*>(static_cast<OpcUaExtensionObject*>(file.Body.Object())->Body());
  auto* settings = MxNew<UadpDataSetReaderMessageDataType>();
  settings->NetworkMessageNumber = 1;
  config->Connections[0].ReaderGroups[0].DataSetReaders[0].MessageSettings.Reset(settings, true);
  uint32_t size = 0;
  ASSERT_EQ(file.Encode(nullptr, &size, kOpcUaMeasureUnbounded), 0);
  Bytes blob(size);
  offset = 0;
  ASSERT_EQ(file.Encode(blob.data(), &offset, size), 0);
  // Accepted under the DefaultBinary id, without a word.
  EXPECT_EQ(Load(blob), 0u);
  bool warned = false;
  for (const auto& l : Log()) warned |= l.find("unknown structure types") != std::string::npos;
  EXPECT_FALSE(warned);
  // The same under the TypeId.
  const uint8_t from[4] = {0x01, 0x00, 0x66, 0x3D};
  size_t patched = 0;
  for (size_t k = 0; k + 4 <= blob.size(); ++k)
    if (std::memcmp(blob.data() + k, from, 4) == 0) {
      blob[k + 2] = 0x25;
      ++patched;
    }
  ASSERT_EQ(patched, 1u);
  EXPECT_EQ(Load(blob), 0u);
  for (const auto& l : Log()) warned |= l.find("unknown structure types; they are ignored.") != std::string::npos;
  EXPECT_TRUE(warned);
}

}  // namespace
}  // namespace pstest
