// The dataset object under the PubSub device: its name, parameters, PubSub state,
// message header fields in its image area and its view for online updates.
#include "pubsub_fixture.h"
#include "table.h"
#include "tests/support/opcua_dataset_probe.h"

namespace pstest {
namespace {

// Encodes in two passes: a first call with no buffer and an unbounded limit only measures the
// size, then a buffer of exactly that size is filled from offset zero. A failing encode marks the
// test failed through EXPECT_EQ but the bytes are still returned.
Bytes Encode(const OpcUaExtensionObject& s) {
  uint32_t size = 0;
  EXPECT_EQ(s.Encode(nullptr, &size, kOpcUaMeasureUnbounded), MX_OK);
  Bytes b(size);
  uint32_t offset = 0;
  EXPECT_EQ(s.Encode(b.data(), &offset, size), MX_OK);
  return b;
}

// Builds encoded dataset metadata with the given major configuration version and `fields` fields,
// each named "F". A null name leaves the metadata name unset, which lets a dataset fall back to
// its object name.
Bytes Meta(const char* name, uint32_t major, uint32_t fields = 1) {
  DataSetMetaDataType m;
  if (name != nullptr) {
    EXPECT_EQ(m.Name.AssignCString(name), MX_OK);
  }
  m.ConfigurationVersion.MajorVersion = major;
  EXPECT_EQ(m.Fields.Resize(static_cast<int32_t>(fields)), MX_OK);
  for (uint32_t i = 0; i < fields; ++i) {
    EXPECT_EQ(m.Fields[i].Name.AssignCString("F"), MX_OK);
    m.Fields[i].BuiltInType = 6;
    m.Fields[i].DataType.SetNumeric(0, 6);
  }
  return Encode(m);
}

// Image area list: entry {word, area id, word, size} per area.
Bytes Areas(std::vector<std::pair<uint32_t, uint32_t>> idAndSize) {
  // Each pair adds four 32-bit words; for example {{7, 4}} gives the words 0, 7, 0, 4, which is
  // one area with id 7 and size 4.
  Bytes b;
  for (auto& a : idAndSize)
    for (uint32_t v : {0u, a.first, 0u, a.second}) Put32(b, v);
  return b;
}

// Creates datasets through the object server and, in TearDown, takes every one back down: an
// object still in OP goes to SAFEOP first, then each goes to INIT and is released, before the
// device's own teardown runs.
class DataSet : public PubSubDeviceTest {
 protected:
  // Creates an object of the dataset class under `parent` (the device by default) and drives it
  // straight to `state`, with all parameter specs passed as one built list. Only a non-null object
  // is kept in `made`, so a failed create leaves TearDown nothing to take down.
  IMxObject* MakeDataSet(const char* objectName, std::vector<mxrt::ParamSpec> params, uint32_t parent = kDeviceId,
                         uint32_t state = kMxStateOp) {
    const Bytes list = mxrt::BuildParamList(params);
    IMxObject* o = nullptr;
    const MxResult r = rt->Server().CreateObject(MxClsid(0x03130091), MxIids::Object, reinterpret_cast<void**>(&o),
                                                 objectName, parent, 0, state, list.data(), uint32_t(list.size()));
    EXPECT_EQ(r, MX_OK);
    if (o != nullptr) made.push_back(o);
    return o;
  }
  // A plain downcast, valid only for objects that MakeDataSet created.
  static COpcUaDataSet* Ds(IMxObject* o) { return static_cast<COpcUaDataSet*>(o); }
  void TearDown() override {
    for (IMxObject* o : made) {
      uint32_t s = 0;
      EXPECT_EQ(o->GetObjState(&s), MX_OK);
      if (s == kMxStateOp) {
        EXPECT_EQ(o->SetObjState(kMxStateSafeop, &rt->Server(), nullptr, 0), MX_OK);
      }
      EXPECT_EQ(o->SetObjState(kMxStateInit, &rt->Server(), nullptr, 0), MX_OK);
      o->Release();
    }
    PubSubDeviceTest::TearDown();
  }
  // Objects to take down, walked in the order they were pushed; a test may reorder them so that a
  // child goes down before its parent.
  std::vector<IMxObject*> made;
};

TEST_F(DataSet, NameComesFromTheMetadataElseTheObjectAndRegistersWithTheDevice) {
  ASSERT_EQ(Create(Params()), MX_OK);
  // The first metadata carries a name and the second has none, so the two datasets show both
  // sources of the name.
  IMxObject* a = MakeDataSet("ObjA", {{0, 0x3130002, Meta("Temps", 1)}});
  IMxObject* b = MakeDataSet("ObjB", {{0, 0x3130002, Meta(nullptr, 1)}});
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_STREQ(Ds(a)->GetName(), "Temps");
  EXPECT_STREQ(Ds(b)->GetName(), "ObjB");
  // The device finds the dataset by the resolved name; the returned interface holds a reference,
  // which is released below.
  IOpcUaDataSet* found = dev->GetDataSet("Temps");
  EXPECT_EQ(found, static_cast<IOpcUaDataSet*>(Ds(a)));
  if (found != nullptr) found->Release();
  // A second dataset of the same name cannot register: SAFEOP fails.
  const Bytes list = mxrt::BuildParamList({{0, 0x3130002, Meta("Temps", 1)}});
  // c is never pushed to made, so TearDown leaves it alone; only the result word of its create is
  // checked.
  IMxObject* c = nullptr;
  EXPECT_EQ((rt->Server().CreateObject(MxClsid(0x03130091), MxIids::Object, reinterpret_cast<void**>(&c),
                                               "ObjC", kDeviceId, 0, kMxStateSafeop, list.data(),
                                               uint32_t(list.size()))).Word(),
            0x9811070Fu);
}

TEST_F(DataSet, UnderAConnectionTheNameCarriesTheConnectionName) {
  ASSERT_EQ(Create(Params()), MX_OK);
  IMxObject* conn = nullptr;
  // The connection gets the object id 0x7100000 and is taken to SAFEOP, so that the dataset below
  // can name it as its parent.
  ASSERT_EQ(rt->Server().CreateObject(MxClsid(0x0313008E), MxIids::Object, reinterpret_cast<void**>(&conn), "Pub1",
                                      kDeviceId, 0x7100000, kMxStateSafeop), MX_OK);
  made.push_back(conn);
  IMxObject* ds = MakeDataSet("Obj", {{0, 0x3130002, Meta("Temps", 1)}}, 0x7100000, kMxStateSafeop);
  ASSERT_NE(ds, nullptr);
  // The name is the connection's object name, an underscore and the metadata name: "Pub1" and
  // "Temps" give "Pub1_Temps".
  EXPECT_STREQ(Ds(ds)->GetName(), "Pub1_Temps");
  // made is walked down in creation order: the dataset first.
  std::swap(made[0], made[1]);
}

TEST_F(DataSet, ParameterTable) {
  ASSERT_EQ(Create(Params()), MX_OK);
  // INIT to PREOP names it after the object (the metadata has no name).
  IMxObject* ds = MakeDataSet("Obj", {{0, 0x3130000, Text("Given")}}, kDeviceId, kMxStatePreop);
  // The text written to 0x3130000 at creation does not become the name.
  EXPECT_STREQ(Ds(ds)->GetName(), "Obj");
  // Each row writes data to a parameter id with context 0 and gives the exact result word; for
  // example 0x3130007 takes one byte but refuses two, and 0x313000A refuses an empty write.
  struct {
    uint32_t id;
    Bytes data;
    uint32_t result;
  } writes[] = {{0x3130007, {1}, 0},          {0x3130007, {1, 0}, 0x98110705}, {0x313000A, {1}, 0},
                {0x313000A, {}, 0x98110705},  {0x3138001, {1}, 1},             {0x3130001, {1}, 0x98110703},
                {0x3130002, {1, 2, 3}, 0x98110706}, {0x3130000, Text("Name"), 0}};
  for (const auto& w : writes)
    EXPECT_EQ((ds->SetObjPara(w.id, uint32_t(w.data.size()), w.data.data(), 0)).Word(), w.result) << std::hex << w.id;
  // The same one-byte write that succeeded with context 0 is refused with context 1.
  EXPECT_EQ(ds->SetObjPara(0x3130007, 1, "\1", 1).Word(), 0x98110702u);
  uint8_t buffer[8] = {};
  uint32_t n = 2;
  void* p = buffer;
  // A 2-byte length is too short for the 4-byte text "Name": the read fails and sets n to the
  // length it needs.
  EXPECT_EQ(ds->GetObjPara(0x3130000, &n, &p, 0).Word(), 0x98110705u);
  EXPECT_EQ(n, 4u);
  n = sizeof(buffer);
  // With the full 8-byte buffer the read succeeds and n comes back as the text's 4 bytes.
  ASSERT_EQ(ds->GetObjPara(0x3130000, &n, &p, 0), MX_OK);
  EXPECT_EQ(Bytes(buffer, buffer + n), Text("Name"));
  n = sizeof(buffer);
  // The metadata parameter can be written, but GetObjPara refuses to read it.
  EXPECT_EQ(ds->GetObjPara(0x3130002, &n, &p, 0).Word(), 0x98110703u);
  auto* po = static_cast<IOpcUaPubSubObject*>(Ds(ds));
  EXPECT_FALSE(po->IsProtected());  // managed
}

TEST_F(DataSet, HeaderFieldsLaidOutByAreaSize) {
  ASSERT_EQ(Create(Params()), MX_OK);
  // Each case gives the area size, the header mask and the byte offset where each header field
  // must appear in the area.
  struct {
    uint32_t size, mask;
    int ts, pico, seq, status;  // offsets, -1 absent
  } cases[] = {{9, 0x01, -1, -1, -1, -1}, {20, 0x23, 8, 16, 18, -1}, {16, 0x23, 8, -1, -1, -1},
               {10, 0x01, -1, -1, -1, -1}, {8, 0x26, -1, 2, 4, 6},    {24, 0x27, 8, 16, 18, 20}};
  uint32_t areaId = 0x100;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.mask));
    ++areaId;  // an area of its own per case
    IMxObject* ds = MakeDataSet(("Obj" + std::to_string(areaId)).c_str(),
                                {{0, 0x3000029, Areas({{areaId, c.size}})}, {0, 0x3130007, {0}}});
    ASSERT_NE(ds, nullptr);
    uint8_t* area = DataSetProbe::FirstArea(Ds(ds));
    ASSERT_NE(area, nullptr);
    // The expected offsets show that the layout depends on the area size as well as the mask: mask
    // 0x23 puts the timestamp at 8 and two 2-byte fields at 16 and 18 in a 20-byte area, but only
    // the timestamp in a 16-byte area.
    Ds(ds)->SetupHeaderFields(c.mask);
    Ds(ds)->WriteHeaderFields(c.mask, 0xA1A2A3A4A5A6A7A8ull);
    // Every byte outside the placed fields must stay zero; the whole area is compared as hex text.
    Bytes expected(c.size, 0);
    // Writes the low n bytes of v at offset `at`, lowest byte first, so each 2-byte field expects
    // A8 A7 and the 8-byte timestamp expects A8 down to A1.
    auto put = [&](int at, uint64_t v, int n) {
      if (at < 0) return;
      for (int i = 0; i < n; ++i) expected[size_t(at + i)] = uint8_t(v >> (8 * i));
    };
    put(c.ts, 0xA1A2A3A4A5A6A7A8ull, 8);
    put(c.pico, 0xA7A8, 2);
    put(c.seq, 0xA7A8, 2);
    put(c.status, 0xA7A8, 2);
    EXPECT_EQ(dztest::ToHex(area, c.size), dztest::ToHex(expected));
  }
}

// Metadata that names namespaces takes the device's namespace array at PREOP to
// SAFEOP; metadata without any keeps none.
TEST_F(DataSet, MetadataNamespacesComeFromTheDevice) {
  ASSERT_EQ(Create(Params()), MX_OK);
  // Built by hand so that the metadata carries its own namespace entry, "urn:stale", which the
  // device's array must replace.
  DataSetMetaDataType m;
  EXPECT_EQ(m.Name.AssignCString("WithNs"), MX_OK);
  EXPECT_EQ(m.Namespaces.Resize(1), MX_OK);
  EXPECT_EQ(m.Namespaces[0].AssignCString("urn:stale"), MX_OK);
  IMxObject* with = MakeDataSet("ObjA", {{0, 0x3130002, Encode(m)}}, kDeviceId, kMxStateSafeop);
  IMxObject* without = MakeDataSet("ObjB", {{0, 0x3130002, Meta("NoNs", 1)}}, kDeviceId, kMxStateSafeop);
  ASSERT_NE(with, nullptr);
  ASSERT_NE(without, nullptr);
  const OpcUaArray<OpcUaString>& ns = Ds(with)->GetMetaData()->Namespaces;
  // After SAFEOP the single stale entry is gone, and the three namespaces of the device stand in
  // its place, the OPC UA base namespace first.
  ASSERT_EQ(ns.Count(), 3);
  EXPECT_STREQ(ns[0].Data(), "http://opcfoundation.org/UA/");
  EXPECT_STREQ(ns[1].Data(), "urn:dev");
  EXPECT_STREQ(ns[2].Data(), "urn:other");
  // EXPECT_LE lets the count be zero or negative, so both an empty array and a null one pass.
  EXPECT_LE(Ds(without)->GetMetaData()->Namespaces.Count(), 0);
}

TEST_F(DataSet, StateEventsAndTheStateWord) {
  ASSERT_EQ(Create(Params()), MX_OK);
  // One 4-byte area with id 7; the state is expected in its first byte.
  IMxObject* ds = MakeDataSet("Obj", {{0, 0x3000029, Areas({{7, 4}})}});
  auto* d = static_cast<IOpcUaDataSet*>(Ds(ds));
  struct {
    uint32_t event;
    uint16_t state;
  } steps[] = {{258, 2}, {3, 3}, {2, 2}, {1, 1}, {0, 0}, {258, 0}, {1, 1}, {259, 1}, {2, 1}};
  for (const auto& s : steps) {
    d->SetStateEvent(s.event);
    EXPECT_EQ(d->GetState(), s.state) << s.event;
    EXPECT_EQ(DataSetProbe::FirstArea(Ds(ds))[0], s.state);
  }
}

TEST_F(DataSet, OnlineUpdateSeesOnlyRelevantChanges) {
  ASSERT_EQ(Create(Params()), MX_OK);
  IMxObject* ds = MakeDataSet("Obj", {{0, 0x3130002, Meta("Temps", 3)}});
  auto* po = static_cast<IOpcUaPubSubObject*>(Ds(ds));
  // `same` keeps major version 3 and only adds a second field; `other` moves the major version to
  // 4.
  const Bytes same = Meta("Temps", 3, 2), other = Meta("Temps", 4);
  // So a different field count under the same major version is no change, a new major version is a
  // change, and 3 bytes that do not decode count as changed.
  EXPECT_FALSE(po->HasChanged(0x3130002, same.data(), uint32_t(same.size())));
  EXPECT_TRUE(po->HasChanged(0x3130002, other.data(), uint32_t(other.size())));
  EXPECT_TRUE(po->HasChanged(0x3130002, other.data(), 3));  // undecodable
  // The name parameter and 0x3130007 report no change here, even with no data.
  EXPECT_FALSE(po->HasChanged(0x3130000, nullptr, 0));
  EXPECT_FALSE(po->HasChanged(0x3130007, nullptr, 0));
  // For these ids NeedsRestart does not look at the data: it is true for the metadata parameter
  // even with none, and false for 0x3130007.
  EXPECT_TRUE(po->NeedsRestart(0x3130002, nullptr, 0));
  EXPECT_FALSE(po->NeedsRestart(0x3130007, nullptr, 0));
  uint8_t custom = 1;
  // Data for 0x313000A counts as changed here.
  EXPECT_TRUE(po->HasChanged(0x313000A, &custom, 1));
  FieldMetaData* f = nullptr;
  // The metadata holds one field, so index 0 is found and index 1 is refused; GetFieldDataType
  // still fails for field 0.
  EXPECT_EQ(static_cast<IOpcUaDataSet*>(Ds(ds))->GetField(0, &f), MX_OK);
  EXPECT_EQ((static_cast<IOpcUaDataSet*>(Ds(ds))->GetField(1, &f)).Word(), 0x9811070Bu);
  OpcUaExtensionObject* t = nullptr;
  EXPECT_EQ((static_cast<IOpcUaDataSet*>(Ds(ds))->GetFieldDataType(0, &t)).Word(), 0x9811070Cu);
}

// Published items: a change of the first item's namespace, or items where there were
// none (also the null array, count -1) need an update.
TEST_F(DataSet, OnlineUpdateOfPublishedItems) {
  // Encodes n published items whose variables are all in namespace ns, with numeric ids 100, 101
  // and so on; a negative n returns the raw count bytes and encodes no structure.
  auto items = [](int32_t n, uint16_t ns) {
    if (n < 0) return Bytes{0xFF, 0xFF, 0xFF, 0xFF};  // the null array (count -1)
    PublishedDataItemsDataType p;
    EXPECT_EQ(p.PublishedData.Resize(n), MX_OK);
    for (int32_t i = 0; i < n; ++i) p.PublishedData.At(uint32_t(i))->PublishedVariable.SetNumeric(ns, 100 + i);
    return Encode(p);
  };
  // Each case gives the item count that the dataset holds (always in namespace 1), the offered
  // count and namespace, and the expected HasChanged result. For example, 2 held and 1 offered in
  // namespace 1 is no change, the same in namespace 2 is a change, and offering none or the null
  // array is no change.
  struct Case {
    int32_t held;
    int32_t offered;
    uint16_t offeredNs;
    bool changed;
  } cases[] = {
      {-1, 1, 1, true}, {0, 1, 1, true}, {2, 1, 1, false}, {2, 1, 2, true}, {2, 0, 1, false}, {1, -1, 1, false},
  };
  ASSERT_EQ(Create(Params()), MX_OK);
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(k);
    // Each case gets its own object name, so the datasets do not collide at registration.
    IMxObject* ds = MakeDataSet(("Obj" + std::to_string(k++)).c_str(), {{0, 0x3130004, items(c.held, 1)}});
    auto* po = static_cast<IOpcUaPubSubObject*>(Ds(ds));
    const Bytes offered = items(c.offered, c.offeredNs);
    EXPECT_EQ(po->HasChanged(0x3130004, offered.data(), uint32_t(offered.size())), c.changed);
  }
}

}  // namespace
}  // namespace pstest
