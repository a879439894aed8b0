// Persistent data: the image built with a table, filled with the current values,
// written to a data stream file and restored by name into a fresh device after a
// simulated restart; files cut at every length and records that do not fit their
// symbol; the digest of the installed table.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "data_stream_file.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "memory_data_stream.h"
#include "runtime/data_stream.h"
#include "symbol_fixture.h"
#include "watchserver/lnk_md5.h"
#include "watchserver/lnk_persistent_image.h"
#include "tests/support/result_print.h"

namespace {

namespace fs = std::filesystem;
using symtest::kByteGroup;
using Bytes = std::vector<uint8_t>;

// Builds the table that every test in this file starts from. ST_Retain marks only its member keep
// with 0x100, and ARR_R holds ST_Retain elements with indices 1..2. The symbols flagged 0x1 are
// P.count, P.real and P.small. P.rec and P.arr carry no flag and reach the image only through
// keep. P.plain has neither, and the next test shows that it gets no record.
dztest::LnkTableBuilder PersistentTable() {
  dztest::LnkTableBuilder t;
  t.Struct("ST_Retain", 8).Member("keep", "DINT", 0, 4, 0x100).Member("tmp", "INT", 4, 2).Flags(0x100);
  // With 8-byte elements and indices 1..2, element [1] lies at symbol offset 0 and [2] at 8.
  // Placed at 16, P.arr's keep members therefore sit at 16 and 24.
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
    // Download2 yields the table as a download block, and Download returns its result word, where
    // 0 means the table is installed.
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
    EXPECT_EQ(device.FillPersistentImage(0, nullptr, nullptr, nullptr), LnkErr::None);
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
    // A stream that cannot be opened reports 0xFF, and so does a restore that never sets the
    // result. Across these tests a result of 1 means every record was restored, 2 means some were
    // restored and some not, and 0 means none were.
    IMxBase* stream = nullptr;
    if (OpenDataStreamReader(kPath, MxIids::DataStreamReader, reinterpret_cast<void**>(&stream)) != MX_OK)
      return 0xFF;
    uint8_t result = 0xFF;
    EXPECT_EQ(d.RestorePersistentData(stream, &result, nullptr), MX_OK);
    stream->Release();
    return result;
  }
  // TakeLines empties the logger, so a call also throws away earlier lines. The tests rely on this
  // to start each case with an empty log.
  std::vector<std::string> LogLines() {
    std::vector<std::string> out;
    // Only the restore's own texts (a pool that runs low asks for more meanwhile).
    for (auto& l : router.Logger().TakeLines())
      if (l.text.rfind("Persistent data", 0) == 0) out.push_back(l.text);
    return out;
  }
  void SetValues() {
    // P.count: every byte differs, so a partly written value would show.
    Put32(0, 0xA1B2C3D4);
    Put32(8, 77);                    // P.rec.keep
    HopPutU16(device.memory + 12, 5);  // P.rec.tmp (not persistent)
    Put32(16, 111);                  // P.arr[1].keep
    Put32(24, 222);                  // P.arr[2].keep
    double v = -12.5;
    // P.real is copied raw and later compared byte for byte, so the byte order does not matter
    // here.
    std::memcpy(device.memory + 32, &v, 8);
    Put32(40, 99);                   // not persistent
    HopPutU16(device.memory + 44, 0x1234);
  }

  // The image filled with the current values, as the stream form: count, bytes, records.
  Bytes ImageStream() {
    // Builds the stream form in memory with no file in between. The 8-byte header holds the record
    // count and then the total record bytes, which are followed by the records themselves.
    EXPECT_EQ(device.FillPersistentImage(0, nullptr, nullptr, nullptr), LnkErr::None);
    // Every AcquireSymbolData is paired with a Release once the image pointer is no longer used.
    CLnkSymbolData* data = device.AcquireSymbolData();
    const CLnkPersistentImage* image = data->PersistentImage();
    Bytes s(8);
    HopPutU32(s.data(), image->RecordCount());
    HopPutU32(s.data() + 4, image->Bytes());
    s.insert(s.end(), image->Records(), image->Records() + image->Bytes());
    data->Release();
    return s;
  }
  // Restores stream bytes fed to the device directly; the result byte.
  uint8_t RestoreBytes(CLnkWatchServerR0& d, const Bytes& bytes) {
    // The stream lives on the stack and is never Released. It only wraps the vector, so the bytes
    // must stay alive until the restore returns.
    dztest::MemoryDataStream stream(bytes.data(), bytes.size());
    uint8_t result = 0xFF;
    EXPECT_EQ(d.RestorePersistentData(static_cast<IMxDataStreamReader*>(&stream), &result, nullptr), MX_OK);
    return result;
  }
  std::vector<std::string> LinesStartingWith(const std::string& prefix) {
    std::vector<std::string> out;
    for (auto& l : router.Logger().TakeLines())
      if (l.text.rfind(prefix, 0) == 0) out.push_back(l.text);
    return out;
  }

  // %MX_BOOTPRJPATH% is replaced by the path given to SetBootProjectPath, which is the temporary
  // directory.
  static constexpr const char* kPath = "%MX_BOOTPRJPATH%/persist/image.dat";
  fs::path m_dir;
};

// Records come in name order, and each path level gets its own record that carries no value. A
// record starts with a u32 length, then a u32 value size, a u16 of flags and a u16 name length,
// and the name begins at offset 12.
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
  // Flags 0x8000 mark a path record and the low bits give its level. The P.arr members sit at
  // level 2 under [1] and [2], while P.rec's keep sits at level 1. Path records have no address,
  // which is why their group and offset are 0.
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
    // The name area always leaves at least one byte after the name. For "P.count" (7 bytes) with a
    // 4-byte value the length is 12 + ((7+4)&~3 = 8) + 4 = 24. For "P.arr", which has no value, it
    // is 12 + 8 = 20.
    EXPECT_EQ(HopGetU32(rec), 12 + ((nameLength + 4) & ~3u) + area);
    EXPECT_EQ(image->Addresses()[i].group, want[i].group);
    EXPECT_EQ(image->Addresses()[i].offset, want[i].offset);
    // Records lie back to back, so the sum of their lengths must equal the image's byte total.
    pos += HopGetU32(rec);
  }
  EXPECT_EQ(pos, image->Bytes());
  data->Release();
}

TEST_F(PersistentTest, ValuesSurviveARestartThroughTheStreamFile) {
  SetValues();
  const Bytes file = SaveImage();
  // The stream's first word is the record count: the 10 records listed in the previous test.
  EXPECT_EQ(HopGetU32(file.data()), 10u);
  // The restart: a new device with the same table and cleared memory.
  symtest::MemoryDevice fresh;
  // The fresh device is opened and given the same table by a download write. Its memory starts
  // cleared, so 0 in any checked place means the byte was not written.
  Open(fresh);
  client.events.clear();
  const Bytes block = PersistentTable().Download2(0, 16);
  EXPECT_EQ(
      client.LnkWriteReq(fresh.OwnRoutingAddress(), 1, LnkGroup::SymbolDownload2, 0, uint32_t(block.size()), block.data()),
      MX_OK);
  ASSERT_EQ(client.events.back().result, 0u);
  // 1 means that every record found its symbol.
  EXPECT_EQ(RestoreInto(fresh), 1u);
  EXPECT_EQ(Get32(fresh, 0), 0xA1B2C3D4u);
  EXPECT_EQ(Get32(fresh, 8), 77u);
  EXPECT_EQ(HopGetU16(fresh.memory + 12), 0u);  // not persistent: untouched
  EXPECT_EQ(Get32(fresh, 16), 111u);
  EXPECT_EQ(Get32(fresh, 24), 222u);
  EXPECT_EQ(std::memcmp(fresh.memory + 32, device.memory + 32, 8), 0);
  EXPECT_EQ(Get32(fresh, 40), 0u);
  EXPECT_EQ(HopGetU16(fresh.memory + 44), 0x1234u);
  // A clean restore logs no "Persistent data" line at all.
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
    // The 0xEE marker shows which bytes the restore touched.
    std::memset(device.memory, 0xEE, sizeof device.memory);
    const uint8_t result = RestoreInto(device);
    // A cut file never counts as fully restored, not even when the cut falls exactly after a
    // record.
    EXPECT_NE(result, 1u);
    // Bytes of no persistent value are never written.
    EXPECT_EQ(HopGetU16(device.memory + 12), 0xEEEEu);
    EXPECT_EQ(Get32(device, 40), 0xEEEEEEEEu);
    // Bytes 46..47 lie just past the 2-byte P.small.
    EXPECT_EQ(HopGetU16(device.memory + 46), 0xEEEEu);
    // Each value is either restored whole or left as it was.
    const uint32_t count = Get32(device, 0);
    EXPECT_TRUE(count == 0xA1B2C3D4u || count == 0xEEEEEEEEu);
    // Drains the log so the next cut starts clean.
    LogLines();
  }
}

TEST_F(PersistentTest, RecordsThatDoNotFitTheirSymbolAreSkippedAndReported) {
  // One record per case: name, value size claimed, value bytes given, level/flags.
  auto record = [](const std::string& name, uint32_t size, const Bytes& value, uint16_t flags) {
    // The name area is sized as in the image, so "P.small" (7 bytes) gets 8 bytes and the header
    // is 12. The value is appended after it, and the whole record is padded to a multiple of 4.
    Bytes r(12 + ((name.size() + 4) & ~3u), 0);
    std::memcpy(r.data() + 12, name.data(), name.size());
    r.insert(r.end(), value.begin(), value.end());
    while (r.size() % 4 != 0) r.push_back(0);
    // The length word is written last, once padding has fixed the size.
    HopPutU32(r.data(), uint32_t(r.size()));
    HopPutU32(r.data() + 4, size);
    HopPutU16(r.data() + 8, flags);
    HopPutU16(r.data() + 10, uint16_t(name.size()));
    return r;
  };
  auto stream = [](const std::vector<Bytes>& records) {
    // The header is the record count followed by the total bytes of all records, as in
    // ImageStream.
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
  // The only record fails and nothing is restored, so the result is 0.
  EXPECT_EQ(RestoreInto(device), 0u);
  // A 32-bit read at 44 covers P.small and the two bytes after it, none of which may be written.
  EXPECT_EQ(Get32(device, 44), 0xEEEEEEEEu);
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "Persistent data of symbol 'P.small' not restored. Symbol has different size.");
  // A value size beyond its record, a member path whose value is too long, an unknown
  // symbol, one that is not persistent: three or more failures are summed up.
  Bytes cut = record("P.count", 4, {1, 2, 3, 4}, 0);
  // The record itself is only 24 bytes long, so a claimed value size of 4000 cannot fit inside it.
  HopPutU32(cut.data() + 4, 4000);
  // The case has four failures: P.count, the 8-byte value for the 4-byte P.rec.keep, the unknown
  // P.gone and the non-persistent P.plain. P.real fits, so the result is 2. The log names the
  // first failure and counts the other 3.
  PutFile(stream({cut, record("P.rec", 0, {}, 0x8000), record(".keep", 8, eight, 1), record("P.gone", 4, {1, 2, 3, 4}, 0),
                  record("P.plain", 4, {1, 2, 3, 4}, 0), record("P.real", 8, eight, 0)}));
  EXPECT_EQ(RestoreInto(device), 2u);
  EXPECT_EQ(Get32(device, 0), 0xEEEEEEEEu);
  EXPECT_EQ(Get32(device, 8), 0xEEEEEEEEu);
  // Bytes 12..15 are tmp and the padding after it, which no record addresses.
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
  // Both records fail and nothing is restored, so the result is 0. With two failures the log uses
  // the wording for a single further symbol.
  EXPECT_EQ(RestoreInto(device), 0u);
  lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0],
            "Persistent data of symbol 'P.gone' not restored. Symbol not found. Another symbol also not restored.");
}

// MD5 of the six size words, the MD5 of each non-empty area (symbols, types, the
// persistent image as built, before any value is copied in) and the entry count of the
// first dynamic pool.
Bytes ExpectedDigest(CLnkWatchServerR0& d) {
  // The input to the final MD5 is 24 bytes of size words, then 16 bytes for each area's MD5, then
  // the pool count: 24 + 48 + 4 = 76 bytes.
  CLnkSymbolData* data = d.AcquireSymbolData();
  const CLnkPersistentImage* image = data->PersistentImage();
  Bytes input(24);
  const uint32_t words[6] = {data->SymbolCount(), data->SymbolBytes(), data->TypeCount(), data->TypeBytes(),
                             image->RecordCount(), image->Bytes()};
  for (int i = 0; i < 6; ++i) HopPutU32(input.data() + 4 * i, words[i]);
  const std::pair<const uint8_t*, uint32_t> areas[3] = {{data->SymbolTable(), data->SymbolBytes()},
                                                        {data->TypeTable(), data->TypeBytes()},
                                                        {image->Records(), image->Bytes()}};
  for (const auto& [bytes, length] : areas) {
    CLnkMd5 md5;
    md5.Update(bytes, length);
    md5.Final();
    input.insert(input.end(), md5.Digest(), md5.Digest() + 16);
  }
  input.resize(input.size() + 4);
  HopPutU32(input.data() + input.size() - 4, data->Pools().PoolCount(0));
  data->Release();
  CLnkMd5 md5;
  md5.Update(input.data(), input.size());
  md5.Final();
  return Bytes(md5.Digest(), md5.Digest() + 16);
}

TEST_F(PersistentTest, DigestFollowsTheTable) {
  uint8_t a[16], b[16];
  // Two calls with nothing changed in between must give the same digest.
  ASSERT_EQ(device.GetStateDigest(a), MX_OK);
  ASSERT_EQ(device.GetStateDigest(b), MX_OK);
  EXPECT_EQ(std::memcmp(a, b, 16), 0);
  EXPECT_EQ(Bytes(a, a + 16), ExpectedDigest(device));
  // The image counts as it was built: values copied into it do not change the digest
  // (a retained state saved after a persistent save still matches its table).
  SetValues();
  // Filling copies values into the image, and the digest must not see them.
  ASSERT_EQ(device.FillPersistentImage(0, nullptr, nullptr, nullptr), LnkErr::None);
  ASSERT_EQ(device.GetStateDigest(b), MX_OK);
  EXPECT_EQ(std::memcmp(a, b, 16), 0);
  auto t = PersistentTable();
  // One more symbol at 48 changes the symbol area and counts, so the digest has to change.
  t.Symbol("P.more", "DINT", kByteGroup, 48, 4);
  ASSERT_EQ(Download(t.Download2(0, 16)), 0u);
  ASSERT_EQ(device.GetStateDigest(b), MX_OK);
  EXPECT_NE(std::memcmp(a, b, 16), 0);
  device.ReleaseSymbolData();
  // Without a table there is nothing to digest, and the call fails.
  EXPECT_EQ(device.GetStateDigest(b), MX_E_FAIL);
}

TEST_F(PersistentTest, FillModesCallTheLockOnce) {
  struct Counts {
    int lock = 0;
    int unlock = 0;
  } c;
  auto lock = [](void* p) { ++static_cast<Counts*>(p)->lock; };
  auto unlock = [](void* p) { ++static_cast<Counts*>(p)->unlock; };
  // Mode 1 with a null context is refused before either callback is called. With a context, lock
  // and unlock each run exactly once.
  EXPECT_EQ(device.FillPersistentImage(1, nullptr, lock, unlock), LnkErr::Incompatible);
  EXPECT_EQ(device.FillPersistentImage(1, &c, lock, unlock), LnkErr::None);
  EXPECT_EQ(c.lock, 1);
  EXPECT_EQ(c.unlock, 1);
  c = Counts{};
  EXPECT_EQ(device.FillPersistentImage(2, &c, lock, unlock), LnkErr::None);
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
  // The type table saves 2 types, the two that the image's records go through.
  EXPECT_EQ(HopGetU32(file.data()), 2u);  // ST_Retain and ARR_R (the table has an image)
  // Each load writes the bytes as a sealed file and then reads them back through the runtime's
  // reader, just as a restart would.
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
  // A loaded type table holds types only, with no symbols.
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
  // The first record's length word sits at offset 8, right after the count and byte-total words.
  // Adding 4 to it makes the records run past the header's total.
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
  // Elements 0..4 make a five-element array, so the 32-byte ARR_IF symbol I.four reaches 8..39.
  // Its four 8-byte slots at 8..32 are the ones the test fills.
  t.Array("ARR_IF", "I_Thing", 32, {{0, 4}});
  t.Struct("ST_Holder", 16).Member("plain", "LINT", 0, 8).Member("itf", "I_Thing", 8, 8, 0x400).Flags(0x400);
  t.Type("POINTER TO I_Thing", 8);
  t.Array("ARR_PTR", "POINTER TO I_Thing", 16, {{0, 2}});
  // 0x10 on a symbol, and 0x400 on a member and its struct, mark the slots that hold interface
  // references, as the want table below shows.
  t.Symbol("I.one", "I_Thing", kByteGroup, 0, 8).Flags(0x10);
  t.Symbol("I.four", "ARR_IF", kByteGroup, 8, 32).Flags(0x10);
  t.Symbol("I.holder", "ST_Holder", kByteGroup, 40, 16);
  t.Symbol("I.ptrs", "ARR_PTR", kByteGroup, 56, 16).Flags(0x10);
  // The table is loaded with no arguments to Download2.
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
  // Index 5 is the plain LINT member, and 7 and 8 are the POINTER TO elements. All the others are
  // released exactly once.
  const int want[9] = {1, 1, 1, 1, 1, 0, 1, 0, 0};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(objects[i].releases, want[i]) << i;
  IMxBase* left = nullptr;
  std::memcpy(&left, device.memory + 48, sizeof left);
  // A released slot is set to null, which is why a second pass finds nothing to release.
  EXPECT_EQ(left, nullptr);
  std::memcpy(&left, device.memory + 40, sizeof left);
  EXPECT_EQ(left, &objects[5]);
  device.ReleaseInterfacePointers(false);  // nothing held any more
  for (int i = 0; i < 9; ++i) EXPECT_EQ(objects[i].releases, want[i]) << i;
}

// The prefix of every message that refuses a whole stream.
constexpr const char* kRefused = "Persistent data not restored:";

TEST_F(PersistentTest, AStreamWhoseHeaderDoesNotAddUpIsRefusedWholeAndSaysWhy) {
  SetValues();
  const Bytes stream = ImageStream();
  const uint32_t count = HopGetU32(stream.data()), total = HopGetU32(stream.data() + 4);
  // The header's total covers everything after the 8-byte header.
  ASSERT_EQ(stream.size(), 8u + total);
  auto header = [&](uint32_t c, uint32_t t) {
    Bytes b = stream;
    HopPutU32(b.data(), c);
    HopPutU32(b.data() + 4, t);
    return b;
  };
  const std::string n = std::to_string(count), t = std::to_string(total);
  uint32_t lastAt = 0;  // where the last record begins
  // Follows the length words from the first record to find where the last one begins. With 10
  // records, the first 9 end at lastAt.
  for (uint32_t i = 0, pos = 0; i < count; pos += HopGetU32(stream.data() + 8 + pos), ++i) lastAt = pos;
  const struct {
    Bytes bytes;
    std::string line;
  } cases[] = {
      {Bytes(stream.begin(), stream.begin() + 7),
       "Persistent data not restored: the stream has no record header: 0x98110705 (size wrong)."},
      {header(count, total + 4), "Persistent data not restored: the stream holds " + t +
                                     " bytes of records, its header says " + n + " records of " +
                                     std::to_string(total + 4) + " bytes."},
      {header(count + 1, total), "Persistent data not restored: record " + std::to_string(count + 1) + " of " +
                                     std::to_string(count + 1) + " at byte " + t + " runs past the " + t +
                                     " bytes of the header."},
      {header(count - 1, total), "Persistent data not restored: its " + std::to_string(count - 1) +
                                     " records end at byte " + std::to_string(lastAt) + ", its header says " + t +
                                     " bytes."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::memset(device.memory, 0xEE, sizeof device.memory);
    EXPECT_EQ(RestoreBytes(device, c.bytes), 0u);
    // A refused stream writes nothing at all, so every byte keeps the marker.
    for (size_t at = 0; at < sizeof device.memory; ++at) ASSERT_EQ(device.memory[at], 0xEE) << at;
    // Exactly one line is logged, and it gives the reason.
    EXPECT_EQ(LinesStartingWith("Persistent data"), std::vector<std::string>{c.line});
  }
  // Cut at every length: nothing written, one refusal said.
  for (size_t cut = 0; cut < stream.size(); ++cut) {
    SCOPED_TRACE(cut);
    std::memset(device.memory, 0xEE, sizeof device.memory);
    // Every cut breaks the header's sums, so the whole stream is refused, including cuts that fall
    // on a record boundary.
    EXPECT_EQ(RestoreBytes(device, Bytes(stream.begin(), stream.begin() + cut)), 0u);
    for (size_t at = 0; at < sizeof device.memory; ++at) ASSERT_EQ(device.memory[at], 0xEE) << at;
    const auto lines = LinesStartingWith("Persistent data");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind(kRefused, 0), 0u) << lines[0];
  }
}

TEST_F(PersistentTest, EachByteOfAStreamFlippedEitherRefusesItOrSparesTheOtherSymbols) {
  SetValues();
  const Bytes stream = ImageStream();
  const Bytes saved(device.memory, device.memory + sizeof device.memory);
  // Per record: its place in the stream, the level-0 record it belongs to, its value's memory.
  struct Record {
    // begin and end are offsets into the stream. offset is the value's place in memory, and value
    // is false for path records.
    size_t begin, end;
    size_t owner;
    uint32_t offset, size;
    bool value;
  };
  std::vector<Record> records;
  CLnkSymbolData* data = device.AcquireSymbolData();
  const LnkImageAddress* addresses = data->PersistentImage()->Addresses();
  for (size_t pos = 8, i = 0; pos < stream.size(); ++i) {
    const uint32_t length = HopGetU32(stream.data() + pos);
    const uint16_t flags = HopGetU16(stream.data() + pos + 8);
    // A record at level 0 starts its own group. Any deeper record belongs to the group of the
    // record before it, so P.arr's five records all share P.arr's index.
    const size_t owner = (flags & 0x3FF) == 0 ? i : records.back().owner;
    records.push_back({pos, pos + length, owner, addresses[i].offset, HopGetU32(stream.data() + pos + 4),
                       (flags & 0x8000) == 0});
    pos += length;
  }
  data->Release();
  size_t refusals = 0;
  for (size_t at = 0; at < stream.size(); ++at) {
    SCOPED_TRACE(at);
    Bytes bytes = stream;
    bytes[at] ^= 0xFF;
    std::memset(device.memory, 0xEE, sizeof device.memory);
    const uint8_t result = RestoreBytes(device, bytes);
    const auto lines = LinesStartingWith("Persistent data");
    size_t hit = 0;
    while (hit < records.size() && records[hit].end <= at) ++hit;
    // The 8 header bytes and the first 4 bytes of each record are the length words.
    const bool lengthWord = at < 8 || (hit < records.size() && at < records[hit].begin + 4);
    const bool refused = !lines.empty() && lines[0].rfind(kRefused, 0) == 0;
    // The header's words and every record's length word decide where records lie.
    EXPECT_EQ(refused, lengthWord);
    if (refused) {
      ++refusals;
      EXPECT_EQ(result, 0u);
      for (size_t m = 0; m < sizeof device.memory; ++m) ASSERT_EQ(device.memory[m], 0xEE) << m;
      continue;
    }
    for (const Record& r : records)
      if (r.value && r.owner != records[hit].owner) {
        EXPECT_EQ(std::memcmp(device.memory + r.offset, saved.data() + r.offset, r.size), 0) << r.offset;
      }
    // These are the bytes of tmp's area, P.plain and the bytes after P.small, which no record may
    // write.
    for (uint32_t m : {12u, 13u, 40u, 41u, 42u, 43u, 46u, 47u}) EXPECT_EQ(device.memory[m], 0xEE) << m;
  }
  // One refusal is expected for each of the 8 header bytes and 4 for each record's length word.
  EXPECT_EQ(refusals, 8 + 4 * records.size());
}

TEST_F(PersistentTest, ARunOfPersistentBitsIsKeptAndComesBackBitByBit) {
  auto table = PersistentTable();
  // The run starts at bit 50*8+3 = 403, which is bit 3 of byte 50, and is 10 bits long, so it ends
  // at bit 4 of byte 51.
  table.BitSymbol("P.bits", symtest::kBitGroup, 50 * 8 + 3, 10).Flags(0x1);
  ASSERT_EQ(Download(table.Download2(0, 16)), 0u);
  device.memory[50] = 0xAD;  // bits 3..7 of the run: 10101; bits 0..2 of others: 101
  device.memory[51] = 0xF3;  // bits 0..4 of the run: 10011; bits 5..7 of others: 111
  const Bytes stream = ImageStream();
  // The record holds the 10 bits from bit 0 of its 2 value bytes.
  const std::string name = "P.bits";
  const auto at = std::search(stream.begin(), stream.end(), name.begin(), name.end());
  ASSERT_NE(at, stream.end());
  // The name starts 12 bytes into its record.
  const size_t record = size_t(at - stream.begin()) - 12;
  EXPECT_EQ(HopGetU32(stream.data() + record + 4), 2u);
  // "P.bits" (6 bytes) gets an 8-byte name area, so the value lies at record+20. The low 5 bits
  // come from 0xAD >> 3 = 0x15, and the high 5 from (0xF3 & 0x1F) << 5 = 0x260. Together they make
  // 0x275.
  EXPECT_EQ(HopGetU16(stream.data() + record + 12 + 8), 0x275u);
  // Back into memory whose other bits differ: only the run's bits change.
  device.memory[50] = 0x02;
  device.memory[51] = 0xE0;
  EXPECT_EQ(RestoreBytes(device, stream), 1u);
  // The run's bits are written over 0x02, keeping bits 0..2 (010) and setting bits 3..7 to 10101,
  // which gives 0xAA. In byte 51, bits 5..7 of 0xE0 are kept and bits 0..4 get 10011, which gives
  // 0xF3.
  EXPECT_EQ(device.memory[50], 0xAAu);
  EXPECT_EQ(device.memory[51], 0xF3u);
  for (auto& l : LinesStartingWith("Persistent data")) ADD_FAILURE() << l;
}

TEST_F(PersistentTest, ASavedTypeTableLargerThanItsStreamIsRefusedBeforeAnythingIsAllocated) {
  auto header = [](uint32_t count, uint32_t bytes, size_t extra) {
    Bytes b(8 + extra, 0);
    HopPutU32(b.data(), count);
    HopPutU32(b.data() + 4, bytes);
    return b;
  };
  const struct {
    Bytes stream;
    std::string line;
  } cases[] = {
      {header(1, 64u << 20, 0), "Saved type table not loaded: 1 types of 67108864 bytes, more than the stream holds."},
      {header(1, 0xFFFFFFFF, 64), "Saved type table not loaded: 1 types of 4294967295 bytes, more than the stream holds."},
      {header(2, 50, 50), "Saved type table not loaded: 2 types of 50 bytes, not a table of that many types."},
      {header(1, 50, 50), "Saved type table not loaded: 1 types of 50 bytes, its records do not add up."},
      {Bytes(6, 0), "Saved type table not loaded: 0 types of 0 bytes, the stream ends inside its header."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    dztest::MemoryDataStream stream(c.stream.data(), c.stream.size());
    CLnkSymbolData* types = nullptr;
    // The header is checked against the bytes the stream actually holds before any buffer of the
    // stated size is allocated. The check therefore allows only a small amount of allocation.
    const uint64_t before = MxOsControl::AllocatedBytes();
    EXPECT_FALSE(device.LoadTypeTable(&stream, &types));
    EXPECT_LT(MxOsControl::AllocatedBytes() - before, 4096u);
    EXPECT_EQ(types, nullptr);
    EXPECT_EQ(LinesStartingWith("Saved type table"), std::vector<std::string>{c.line});
  }
}

}  // namespace
