// Persistent data: the image built with a table, filled with the current values,
// written to a data stream file and restored by name into a fresh device after a
// simulated restart; files cut at every length and records that do not fit their
// symbol; the digest of the installed table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "data_stream_file.h"
#include "os/mx_os.h"
#include "runtime/data_stream.h"
#include "symbol_fixture.h"
#include "watchserver/lnk_md5.h"
#include "watchserver/lnk_persistent_image.h"

namespace {

namespace fs = std::filesystem;
using symtest::kByteGroup;
using Bytes = std::vector<uint8_t>;

dztest::LnkTableBuilder PersistentTable() {
  dztest::LnkTableBuilder t;
  t.Struct("ST_Retain", 8).Member("keep", "DINT", 0, 4, 0x100).Member("tmp", "INT", 4, 2).Flags(0x100);
  t.Array("ARR_R", "ST_Retain", 16, {{1, 2}}).Flags(0x100);
  t.Symbol("P.count", "DINT", kByteGroup, 0, 4).Flags(0x1);
  t.Symbol("P.rec", "ST_Retain", kByteGroup, 8, 8);
  t.Symbol("P.arr", "ARR_R", kByteGroup, 16, 16);
  t.Symbol("P.real", "LREAL", kByteGroup, 32, 8).Flags(0x1);
  t.Symbol("P.plain", "DINT", kByteGroup, 40, 4);
  t.Symbol("P.small", "INT", kByteGroup, 44, 2).Flags(0x1);
  return t;
}

class PersistentTest : public symtest::SymbolTest {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "dz-persist-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
    fs::create_directory(m_dir / "persist");
    MxOsControl::SetBootProjectPath(m_dir.c_str());
    SymbolTest::SetUp();
    ASSERT_EQ(Download(PersistentTable().Download2(0, 16)), 0u);
  }
  void TearDown() override {
    SymbolTest::TearDown();
    MxOsControl::SetBootProjectPath("");
    fs::remove_all(m_dir);
  }
  void Put32(uint32_t at, uint32_t v) { HopPutU32(device.memory + at, v); }
  uint32_t Get32(const symtest::MemoryDevice& d, uint32_t at) { return HopGetU32(d.memory + at); }
  // Fills the image and writes it to the stream file; the file's bytes.
  Bytes SaveImage() {
    EXPECT_EQ(device.FillPersistentImage(0, nullptr, nullptr, nullptr), 0u);
    IMxDataStreamWriter* w = nullptr;
    EXPECT_EQ(CreateDataStreamWriter(kPath, &w), MX_OK);
    EXPECT_EQ(device.SavePersistentImage(w, nullptr), MX_OK);
    EXPECT_EQ(CommitDataStreamWriter(w), MX_OK);
    w->Release();
    std::ifstream in(m_dir / "persist" / "image.dat", std::ios::binary);
    return dztest::StreamBytes(Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  }
  // A stream file of these bytes (with the trailer that the runtime's reader checks).
  void PutFile(const Bytes& stream) {
    const Bytes bytes = dztest::SealedStream(stream);
    std::ofstream out(m_dir / "persist" / "image.dat", std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  // Restores the stream file into a device; the result byte (0xFF when it failed).
  uint8_t RestoreInto(CLnkWatchServerR0& d) {
    IMxBase* stream = nullptr;
    if (OpenDataStreamReader(kPath, MxIids::DataStreamReader, reinterpret_cast<void**>(&stream)) != MX_OK)
      return 0xFF;
    uint8_t result = 0xFF;
    EXPECT_EQ(d.RestorePersistentData(stream, &result, nullptr), MX_OK);
    stream->Release();
    return result;
  }
  std::vector<std::string> LogLines() {
    std::vector<std::string> out;
    // Only the restore's own texts (a pool that runs low asks for more meanwhile).
    for (auto& l : router.Logger().TakeLines())
      if (l.text.rfind("Persistent data", 0) == 0) out.push_back(l.text);
    return out;
  }
  void SetValues() {
    Put32(0, 0xA1B2C3D4);
    Put32(8, 77);                    // P.rec.keep
    HopPutU16(device.memory + 12, 5);  // P.rec.tmp (not persistent)
    Put32(16, 111);                  // P.arr[1].keep
    Put32(24, 222);                  // P.arr[2].keep
    double v = -12.5;
    std::memcpy(device.memory + 32, &v, 8);
    Put32(40, 99);                   // not persistent
    HopPutU16(device.memory + 44, 0x1234);
  }

  static constexpr const char* kPath = "%MX_BOOTPRJPATH%/persist/image.dat";
  fs::path m_dir;
};

TEST_F(PersistentTest, ImageHoldsARecordPerPersistentValueAndPathLevel) {
  CLnkSymbolData* data = device.AcquireSymbolData();
  const CLnkPersistentImage* image = data->PersistentImage();
  ASSERT_NE(image, nullptr);
  struct Want {
    const char* name;
    uint16_t flags;
    uint32_t valueSize;
    uint32_t group;
    uint32_t offset;
  };
  const std::vector<Want> want = {
      {"P.arr", 0x8000, 0, 0, 0},        {"[1]", 0x8001, 0, 0, 0},  {".keep", 2, 4, kByteGroup, 16},
      {"[2]", 0x8001, 0, 0, 0},          {".keep", 2, 4, kByteGroup, 24}, {"P.count", 0, 4, kByteGroup, 0},
      {"P.real", 0, 8, kByteGroup, 32},  {"P.rec", 0x8000, 0, 0, 0}, {".keep", 1, 4, kByteGroup, 8},
      {"P.small", 0, 2, kByteGroup, 44},
  };
  ASSERT_EQ(image->RecordCount(), want.size());
  const uint8_t* r = image->Records();
  uint32_t pos = 0;
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(i);
    const uint8_t* rec = r + pos;
    const uint32_t nameLength = HopGetU16(rec + 10);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(rec + 12), nameLength), want[i].name);
    EXPECT_EQ(HopGetU16(rec + 8), want[i].flags);
    EXPECT_EQ(HopGetU32(rec + 4), want[i].valueSize);
    const bool value = (want[i].flags & 0x8000) == 0;
    // The value area of a symbol holds at least 4 bytes; lengths are multiples of 4.
    const uint32_t area = value ? ((std::max(want[i].valueSize, 1u) + 3) & ~3u) : 0;
    EXPECT_EQ(HopGetU32(rec), 12 + ((nameLength + 4) & ~3u) + area);
    EXPECT_EQ(image->Addresses()[i].group, want[i].group);
    EXPECT_EQ(image->Addresses()[i].offset, want[i].offset);
    pos += HopGetU32(rec);
  }
  EXPECT_EQ(pos, image->Bytes());
  data->Release();
}

TEST_F(PersistentTest, ValuesSurviveARestartThroughTheStreamFile) {
  SetValues();
  const Bytes file = SaveImage();
  EXPECT_EQ(HopGetU32(file.data()), 10u);
  // The restart: a new device with the same table and cleared memory.
  symtest::MemoryDevice fresh;
  Open(fresh);
  client.events.clear();
  const Bytes block = PersistentTable().Download2(0, 16);
  client.LnkWriteReq(fresh.OwnAddress(), 1, LnkGroup::SymbolDownload2, 0, uint32_t(block.size()), block.data());
  ASSERT_EQ(client.events.back().result, 0u);
  EXPECT_EQ(RestoreInto(fresh), 1u);
  EXPECT_EQ(Get32(fresh, 0), 0xA1B2C3D4u);
  EXPECT_EQ(Get32(fresh, 8), 77u);
  EXPECT_EQ(HopGetU16(fresh.memory + 12), 0u);  // not persistent: untouched
  EXPECT_EQ(Get32(fresh, 16), 111u);
  EXPECT_EQ(Get32(fresh, 24), 222u);
  EXPECT_EQ(std::memcmp(fresh.memory + 32, device.memory + 32, 8), 0);
  EXPECT_EQ(Get32(fresh, 40), 0u);
  EXPECT_EQ(HopGetU16(fresh.memory + 44), 0x1234u);
  for (auto& l : LogLines()) ADD_FAILURE() << l;
  fresh.MessagingClose();
  fresh.ReleaseSymbolData();
}

TEST_F(PersistentTest, AFileCutAnywhereRestoresOnlyWholeRecordsAndNothingElse) {
  SetValues();
  const Bytes file = SaveImage();
  for (size_t cut = 0; cut < file.size(); ++cut) {
    SCOPED_TRACE(cut);
    PutFile(Bytes(file.begin(), file.begin() + cut));
    std::memset(device.memory, 0xEE, sizeof device.memory);
    const uint8_t result = RestoreInto(device);
    EXPECT_NE(result, 1u);
    // Bytes of no persistent value are never written.
    EXPECT_EQ(HopGetU16(device.memory + 12), 0xEEEEu);
    EXPECT_EQ(Get32(device, 40), 0xEEEEEEEEu);
    EXPECT_EQ(HopGetU16(device.memory + 46), 0xEEEEu);
    // Each value is either restored whole or left as it was.
    const uint32_t count = Get32(device, 0);
    EXPECT_TRUE(count == 0xA1B2C3D4u || count == 0xEEEEEEEEu);
    LogLines();
  }
}

TEST_F(PersistentTest, RecordsThatDoNotFitTheirSymbolAreSkippedAndReported) {
  // One record per case: name, value size claimed, value bytes given, level/flags.
  auto record = [](const std::string& name, uint32_t size, const Bytes& value, uint16_t flags) {
    Bytes r(12 + ((name.size() + 4) & ~3u), 0);
    std::memcpy(r.data() + 12, name.data(), name.size());
    r.insert(r.end(), value.begin(), value.end());
    while (r.size() % 4 != 0) r.push_back(0);
    HopPutU32(r.data(), uint32_t(r.size()));
    HopPutU32(r.data() + 4, size);
    HopPutU16(r.data() + 8, flags);
    HopPutU16(r.data() + 10, uint16_t(name.size()));
    return r;
  };
  auto stream = [](const std::vector<Bytes>& records) {
    Bytes s(8, 0);
    HopPutU32(s.data(), uint32_t(records.size()));
    uint32_t total = 0;
    for (auto& r : records) {
      s.insert(s.end(), r.begin(), r.end());
      total += uint32_t(r.size());
    }
    HopPutU32(s.data() + 4, total);
    return s;
  };
  const Bytes eight = {1, 2, 3, 4, 5, 6, 7, 8};
  std::memset(device.memory, 0xEE, sizeof device.memory);
  // P.small is 2 bytes: an 8-byte value must not run into P.small's neighbours.
  PutFile(stream({record("P.small", 8, eight, 0)}));
  EXPECT_EQ(RestoreInto(device), 0u);
  EXPECT_EQ(Get32(device, 44), 0xEEEEEEEEu);
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "Persistent data of symbol 'P.small' not restored. Symbol has different size.");
  // A value size beyond its record, a member path whose value is too long, an unknown
  // symbol, one that is not persistent: three or more failures are summed up.
  Bytes cut = record("P.count", 4, {1, 2, 3, 4}, 0);
  HopPutU32(cut.data() + 4, 4000);
  PutFile(stream({cut, record("P.rec", 0, {}, 0x8000), record(".keep", 8, eight, 1), record("P.gone", 4, {1, 2, 3, 4}, 0),
                  record("P.plain", 4, {1, 2, 3, 4}, 0), record("P.real", 8, eight, 0)}));
  EXPECT_EQ(RestoreInto(device), 2u);
  EXPECT_EQ(Get32(device, 0), 0xEEEEEEEEu);
  EXPECT_EQ(Get32(device, 8), 0xEEEEEEEEu);
  EXPECT_EQ(Get32(device, 12), 0xEEEEEEEEu);
  EXPECT_EQ(Get32(device, 40), 0xEEEEEEEEu);
  EXPECT_EQ(std::memcmp(device.memory + 32, eight.data(), 8), 0);
  lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "Persistent data of symbol 'P.count' not restored. Symbol has different size. 3 further symbols also not "
            "restored.");
  // Exactly two failures.
  PutFile(stream({record("P.gone", 4, {1, 2, 3, 4}, 0), record("P.plain", 4, {1, 2, 3, 4}, 0)}));
  EXPECT_EQ(RestoreInto(device), 0u);
  lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "Persistent data of symbol 'P.gone' not restored. Symbol not found. Another symbol also not restored.");
}

TEST_F(PersistentTest, DigestFollowsTheTable) {
  uint8_t a[16], b[16];
  ASSERT_EQ(device.GetStateDigest(a), MX_OK);
  ASSERT_EQ(device.GetStateDigest(b), MX_OK);
  EXPECT_EQ(std::memcmp(a, b, 16), 0);
  // The values of the image do not change it.
  SetValues();
  device.FillPersistentImage(0, nullptr, nullptr, nullptr);
  ASSERT_EQ(device.GetStateDigest(b), MX_OK);
  EXPECT_EQ(std::memcmp(a, b, 16), 0);
  auto t = PersistentTable();
  t.Symbol("P.more", "DINT", kByteGroup, 48, 4);
  ASSERT_EQ(Download(t.Download2(0, 16)), 0u);
  ASSERT_EQ(device.GetStateDigest(b), MX_OK);
  EXPECT_NE(std::memcmp(a, b, 16), 0);
  device.ReleaseSymbolData();
  EXPECT_EQ(device.GetStateDigest(b), MX_E_FAIL);
}

TEST_F(PersistentTest, FillModesCallTheLockOnce) {
  struct Counts {
    int lock = 0;
    int unlock = 0;
  } c;
  auto lock = [](void* p) { ++static_cast<Counts*>(p)->lock; };
  auto unlock = [](void* p) { ++static_cast<Counts*>(p)->unlock; };
  EXPECT_EQ(device.FillPersistentImage(1, nullptr, lock, unlock), 0x70Eu);
  EXPECT_EQ(device.FillPersistentImage(1, &c, lock, unlock), 0u);
  EXPECT_EQ(c.lock, 1);
  EXPECT_EQ(c.unlock, 1);
  c = Counts{};
  EXPECT_EQ(device.FillPersistentImage(2, &c, lock, unlock), 0u);
  EXPECT_EQ(c.lock, 1);  // only P.real (8 bytes) is copied under the lock
  EXPECT_EQ(c.unlock, 1);
}

}  // namespace

namespace {

TEST_F(PersistentTest, TypeTableGoesToAStreamAndComesBack) {
  IMxDataStreamWriter* w = nullptr;
  ASSERT_EQ(CreateDataStreamWriter(kPath, &w), MX_OK);
  ASSERT_EQ(device.SaveTypeTable(w, nullptr), MX_OK);
  ASSERT_EQ(CommitDataStreamWriter(w), MX_OK);
  w->Release();
  std::ifstream in(m_dir / "persist" / "image.dat", std::ios::binary);
  const Bytes file = dztest::StreamBytes(Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()));
  ASSERT_GE(file.size(), 8u);
  EXPECT_EQ(HopGetU32(file.data()), 2u);  // ST_Retain and ARR_R (the table has an image)
  auto load = [&](const Bytes& bytes, CLnkSymbolData** out) {
    PutFile(bytes);
    IMxDataStreamReader* r = nullptr;
    EXPECT_EQ(OpenDataStreamReader(kPath, MxIids::DataStreamReader, reinterpret_cast<void**>(&r)), MX_OK);
    const bool ok = device.LoadTypeTable(r, out);
    r->Release();
    return ok;
  };
  CLnkSymbolData* types = nullptr;
  ASSERT_TRUE(load(file, &types));
  ASSERT_NE(types, nullptr);
  EXPECT_EQ(types->TypeCount(), 2u);
  EXPECT_EQ(types->SymbolCount(), 0u);
  EXPECT_NE(types->FindDataType("ST_Retain"), nullptr);
  types->Release();
  // Cut anywhere, or with record lengths beyond the byte total: nothing is kept.
  for (size_t cut = 0; cut < file.size(); ++cut) {
    CLnkSymbolData* t = nullptr;
    EXPECT_FALSE(load(Bytes(file.begin(), file.begin() + cut), &t)) << cut;
    EXPECT_EQ(t, nullptr);
  }
  Bytes longer = file;
  HopPutU32(longer.data() + 8, HopGetU32(longer.data() + 8) + 4);  // first record's length word
  CLnkSymbolData* t = nullptr;
  EXPECT_FALSE(load(longer, &t));
  EXPECT_EQ(t, nullptr);
}

}  // namespace

namespace {

// An object that counts its releases.
struct Counted : IMxBase {
  int releases = 0;
  uint32_t AddRef() override { return 2; }
  MxResult QueryInterface(const MxGuid&, void**) override { return MX_E_NOINTERFACE; }
  uint32_t Release() override { return uint32_t(++releases); }
};

TEST_F(PersistentTest, InterfacePointersOfTheTableAreReleased) {
  dztest::LnkTableBuilder t;
  t.Array("ARR_IF", "I_Thing", 32, {{0, 4}});
  t.Struct("ST_Holder", 16).Member("plain", "LINT", 0, 8).Member("itf", "I_Thing", 8, 8, 0x400).Flags(0x400);
  t.Type("POINTER TO I_Thing", 8);
  t.Array("ARR_PTR", "POINTER TO I_Thing", 16, {{0, 2}});
  t.Symbol("I.one", "I_Thing", kByteGroup, 0, 8).Flags(0x10);
  t.Symbol("I.four", "ARR_IF", kByteGroup, 8, 32).Flags(0x10);
  t.Symbol("I.holder", "ST_Holder", kByteGroup, 40, 16);
  t.Symbol("I.ptrs", "ARR_PTR", kByteGroup, 56, 16).Flags(0x10);
  ASSERT_EQ(Download(t.Download2()), 0u);
  Counted objects[9];
  auto put = [&](uint32_t at, IMxBase* p) { std::memcpy(device.memory + at, &p, sizeof p); };
  put(0, &objects[0]);
  for (int i = 0; i < 4; ++i) put(8 + 8 * i, &objects[1 + i]);
  put(40, &objects[5]);  // the plain member: not an interface
  put(48, &objects[6]);
  put(56, &objects[7]);  // pointers to interfaces are not held references
  put(64, &objects[8]);
  device.ReleaseInterfacePointers(true);
  const int want[9] = {1, 1, 1, 1, 1, 0, 1, 0, 0};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(objects[i].releases, want[i]) << i;
  IMxBase* left = nullptr;
  std::memcpy(&left, device.memory + 48, sizeof left);
  EXPECT_EQ(left, nullptr);
  std::memcpy(&left, device.memory + 40, sizeof left);
  EXPECT_EQ(left, &objects[5]);
  device.ReleaseInterfacePointers(false);  // nothing held any more
  for (int i = 0; i < 9; ++i) EXPECT_EQ(objects[i].releases, want[i]) << i;
}

}  // namespace
