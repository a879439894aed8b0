// Restores around a changed table: values saved under old data types come back item by
// item through the saved type table after a simulated restart with new types; a table's
// own image restored in place; saved symbol values loaded back item by item.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/data_stream.h"
#include "symbol_fixture.h"
#include "tests/support/result_print.h"

namespace {

namespace fs = std::filesystem;
using symtest::kByteGroup;
using Bytes = std::vector<uint8_t>;

const Bytes kGuidRec = {0xA1}, kGuidRecNew = {0xA2}, kGuidArr = {0xB1}, kGuidArrNew = {0xB2};
const Bytes kGuidPair = {0xC1}, kGuidPairNew = {0xC2}, kGuidMode = {0xD1}, kGuidModeNew = {0xD2};

void BaseTypes(dztest::LnkTableBuilder& t) {
  t.Type("DINT", 4);
  t.Type("INT", 2);
}

// The table the values were saved under.
dztest::LnkTableBuilder OldTable() {
  dztest::LnkTableBuilder t;
  BaseTypes(t);
  t.Struct("ST_Rec", 8).Member("a", "DINT", 0, 4).Member("b", "INT", 4, 2).Member("c", "INT", 6, 2).Guid(kGuidRec);
  t.Array("ARR_Rec", "ST_Rec", 16, {{1, 2}}).Guid(kGuidArr);
  t.Struct("ST_Pair", 8).Member("x", "DINT", 0, 4).Member("y", "DINT", 4, 4).Guid(kGuidPair);
  t.EnumType("E_Mode", "INT", 2).Enum("Off", 0).Enum("On", 1).Enum("Auto", 2).Guid(kGuidMode);
  t.Symbol("P.arr", "ARR_Rec", kByteGroup, 0, 16).Flags(0x1).Guid(kGuidArr);
  t.Symbol("P.count", "DINT", kByteGroup, 16, 4).Flags(0x1);
  t.Symbol("P.mode", "E_Mode", kByteGroup, 20, 2).Flags(0x1).Guid(kGuidMode);
  t.Symbol("P.pair", "ST_Pair", kByteGroup, 24, 8).Flags(0x1).Guid(kGuidPair);
  t.Symbol("P.rec", "ST_Rec", kByteGroup, 32, 8).Flags(0x1).Guid(kGuidRec);
  return t;
}

// The table after the change: members moved, dropped and added, arrays longer, an
// enumeration renumbered, all symbols at new places.
dztest::LnkTableBuilder NewTable() {
  dztest::LnkTableBuilder t;
  BaseTypes(t);
  t.Struct("ST_Rec", 12).Member("a", "DINT", 0, 4).Member("c", "INT", 4, 2).Member("d", "DINT", 8, 4).Guid(
      kGuidRecNew);
  t.Array("ARR_Rec", "ST_Rec", 36, {{1, 3}}).Guid(kGuidArrNew);
  t.Struct("ST_Pair", 8).Member("y", "DINT", 0, 4).Member("x", "DINT", 4, 4).Guid(kGuidPairNew);
  t.EnumType("E_Mode", "INT", 2).Enum("Off", 0).Enum("Auto", 1).Enum("On", 2).Guid(kGuidModeNew);
  t.Symbol("P.arr", "ARR_Rec", kByteGroup, 0, 36).Flags(0x1).Guid(kGuidArrNew);
  t.Symbol("P.count", "DINT", kByteGroup, 40, 4).Flags(0x1);
  t.Symbol("P.mode", "E_Mode", kByteGroup, 44, 2).Flags(0x1).Guid(kGuidModeNew);
  t.Symbol("P.pair", "ST_Pair", kByteGroup, 48, 8).Flags(0x1).Guid(kGuidPairNew);
  t.Symbol("P.rec", "ST_Rec", kByteGroup, 56, 12).Flags(0x1).Guid(kGuidRecNew);
  return t;
}

class PersistentRestoreTest : public symtest::SymbolTest {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "dz-restore-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
    MxOsControl::SetBootProjectPath(m_dir.c_str());
    SymbolTest::SetUp();
  }
  void TearDown() override {
    fresh.MessagingClose();
    fresh.ReleaseSymbolData();
    SymbolTest::TearDown();
    MxOsControl::SetBootProjectPath("");
    fs::remove_all(m_dir);
  }
  static uint32_t Install(symtest::MemoryDevice& d, const dztest::LnkTableBuilder& table,
                          msgtest::RecordingDevice& from) {
    from.events.clear();
    const Bytes block = table.Download2(0, 16);
    EXPECT_EQ(from.LnkWriteReq(d.OwnRoutingAddress(), 1, LnkGroup::SymbolDownload2, 0, uint32_t(block.size()), block.data()),
              MX_OK);
    return from.events.empty() ? 0xFFFFFFFF : from.events.back().result;
  }
  // The image and the type table of `device` into their stream files.
  void SaveBoth() {
    ASSERT_EQ(device.FillPersistentImage(0, nullptr, nullptr, nullptr), LnkErr::None);
    for (auto [path, image] : {std::pair{kImage, true}, std::pair{kTypes, false}}) {
      IMxDataStreamWriter* w = nullptr;
      ASSERT_EQ(CreateDataStreamWriter(path, &w), MX_OK);
      ASSERT_EQ(image ? device.SavePersistentImage(w, nullptr) : device.SaveTypeTable(w, nullptr), MX_OK);
      ASSERT_EQ(CommitDataStreamWriter(w), MX_OK);
      w->Release();
    }
  }
  // Restores the image file into `fresh`, with the saved type table when asked; the
  // result byte.
  uint8_t Restore(bool withTypes) {
    CLnkSymbolData* types = nullptr;
    if (withTypes) {
      IMxDataStreamReader* r = nullptr;
      EXPECT_EQ(OpenDataStreamReader(kTypes, MxIids::DataStreamReader, reinterpret_cast<void**>(&r)), MX_OK);
      EXPECT_TRUE(fresh.LoadTypeTable(r, &types));
      r->Release();
    }
    IMxBase* stream = nullptr;
    EXPECT_EQ(OpenDataStreamReader(kImage, MxIids::DataStreamReader, reinterpret_cast<void**>(&stream)), MX_OK);
    uint8_t result = 0xFF;
    EXPECT_EQ(fresh.RestorePersistentData(stream, &result, types), MX_OK);
    stream->Release();
    if (types != nullptr) types->Release();
    return result;
  }
  std::vector<std::string> LogLines() {
    std::vector<std::string> out;
    for (auto& l : router.Logger().TakeLines())
      if (l.text.rfind("Persistent data", 0) == 0) out.push_back(l.text);
    return out;
  }
  void Put32(symtest::MemoryDevice& d, uint32_t at, uint32_t v) { HopPutU32(d.memory + at, v); }
  uint32_t Get32(const symtest::MemoryDevice& d, uint32_t at) { return HopGetU32(d.memory + at); }
  uint16_t Get16(const symtest::MemoryDevice& d, uint32_t at) { return HopGetU16(d.memory + at); }

  static constexpr const char* kImage = "%MX_BOOTPRJPATH%/image.dat";
  static constexpr const char* kTypes = "%MX_BOOTPRJPATH%/types.dat";
  fs::path m_dir;
  symtest::MemoryDevice fresh;
};

TEST_F(PersistentRestoreTest, ValuesComeBackItemByItemAfterATypeChange) {
  ASSERT_EQ(Install(device, OldTable(), client), 0u);
  // Old values: P.arr[1] {a 11, b 12, c 13}, P.arr[2] {21, 22, 23}, P.count, P.mode On,
  // P.pair {x 5, y 6}, P.rec {a 31, b 32, c 33}.
  const uint32_t arr[2][3] = {{11, 12, 13}, {21, 22, 23}};
  for (int i = 0; i < 2; ++i) {
    Put32(device, 8 * i, arr[i][0]);
    HopPutU16(device.memory + 8 * i + 4, uint16_t(arr[i][1]));
    HopPutU16(device.memory + 8 * i + 6, uint16_t(arr[i][2]));
  }
  Put32(device, 16, 0xA1B2C3D4);
  HopPutU16(device.memory + 20, 1);
  Put32(device, 24, 5);
  Put32(device, 28, 6);
  Put32(device, 32, 31);
  HopPutU16(device.memory + 36, 32);
  HopPutU16(device.memory + 38, 33);
  SaveBoth();

  // The restart with the changed table; memory starts with a marker everywhere.
  Open(fresh);
  ASSERT_EQ(Install(fresh, NewTable(), client), 0u);
  std::memset(fresh.memory, 0xEE, sizeof fresh.memory);
  LogLines();

  // Without the saved types a changed type is refused whole; the plain value comes back.
  EXPECT_EQ(Restore(false), 2u);
  EXPECT_EQ(Get32(fresh, 40), 0xA1B2C3D4u);
  EXPECT_EQ(Get32(fresh, 48), 0xEEEEEEEEu);
  auto lines = LogLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "Persistent data of symbol 'P.arr' not restored. Symbol type incompatible. 3 further symbols "
                      "also not restored.");

  std::memset(fresh.memory, 0xEE, sizeof fresh.memory);
  EXPECT_EQ(Restore(true), 2u);
  // Every item that still exists holds its saved value at its new place.
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(Get32(fresh, 12 * i), arr[i][0]);
    EXPECT_EQ(Get16(fresh, 12 * i + 4), arr[i][2]);
    EXPECT_EQ(Get32(fresh, 12 * i + 8), 0xEEEEEEEEu);  // d is new
  }
  EXPECT_EQ(Get32(fresh, 24), 0xEEEEEEEEu);  // P.arr[3] is new
  EXPECT_EQ(Get32(fresh, 40), 0xA1B2C3D4u);
  EXPECT_EQ(Get16(fresh, 44), 0xEEEEu);  // "On" has another value now: not taken
  EXPECT_EQ(Get32(fresh, 48), 6u);       // y moved to the front
  EXPECT_EQ(Get32(fresh, 52), 5u);
  EXPECT_EQ(Get32(fresh, 56), 31u);
  EXPECT_EQ(Get16(fresh, 60), 33u);
  EXPECT_EQ(Get16(fresh, 62), 0xEEEEu);  // between the members: untouched
  EXPECT_EQ(Get32(fresh, 64), 0xEEEEEEEEu);
  // Nothing behind the last symbol was written.
  for (uint32_t at = 68; at < symtest::kMemorySize; ++at) ASSERT_EQ(fresh.memory[at], 0xEE) << at;
  lines = LogLines();
  ASSERT_EQ(lines.size(), 2u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0], "Persistent data of symbol 'P.mode' not restored. Symbol not found.");
  EXPECT_EQ(lines[1], "Persistent data of symbol 'P.arr' partly restored. Another symbol also partly restored.");

  // An enumerator of the same name and value comes back.
  HopPutU16(device.memory + 20, 0);
  SaveBoth();
  HopPutU16(fresh.memory + 44, 0x5555);
  Restore(true);
  EXPECT_EQ(Get16(fresh, 44), 0u);
}

TEST_F(PersistentRestoreTest, ATablesOwnImageIsRestoredInPlace) {
  dztest::LnkTableBuilder t;
  BaseTypes(t);
  t.Struct("ST_Keep", 8).Member("keep", "DINT", 0, 4, 0x100).Member("tmp", "DINT", 4, 4).Flags(0x100);
  t.Symbol("I.count", "DINT", kByteGroup, 0, 4).Flags(0x1);
  t.Symbol("I.rec", "ST_Keep", kByteGroup, 8, 8);
  t.Symbol("I.skip", "DINT", kByteGroup, 16, 4).Flags(0x1 | 0x4000);
  ASSERT_EQ(Install(device, t, client), 0u);
  Put32(device, 0, 7);
  Put32(device, 8, 8);
  Put32(device, 12, 9);
  Put32(device, 16, 10);
  ASSERT_EQ(device.FillPersistentImage(0, nullptr, nullptr, nullptr), LnkErr::None);
  std::memset(device.memory, 0, sizeof device.memory);
  EXPECT_EQ(device.RestorePersistentImage(), 0u);
  EXPECT_EQ(Get32(device, 0), 7u);
  EXPECT_EQ(Get32(device, 8), 8u);
  EXPECT_EQ(Get32(device, 12), 0u);  // not persistent
  EXPECT_EQ(Get32(device, 16), 0u);  // marked not to be restored
  EXPECT_EQ(device.RestoreCount(), 0u);
  EXPECT_TRUE(LogLines().empty());
  device.ReleaseSymbolData();
  EXPECT_EQ(device.RestorePersistentImage(), 0u);  // no table: nothing to do
}

TEST_F(PersistentRestoreTest, SavedValuesLoadItemByItemAndACutBufferWritesNothing) {
  dztest::LnkTableBuilder t;
  BaseTypes(t);
  t.Struct("ST_Load", 12).Member("a", "DINT", 0, 4).Member("owned", "INT", 4, 2, 0x20000).Member("c", "INT", 8, 2);
  t.Symbol("L.s", "ST_Load", kByteGroup, 0, 12);
  t.Symbol("L.x", "DINT", kByteGroup, 12, 4).Extended(0x2);  // not among the saved values
  t.Symbol("L.y", "DINT", kByteGroup, 16, 4);
  ASSERT_EQ(Install(device, t, client), 0u);
  Bytes saved(16);
  for (size_t i = 0; i < saved.size(); ++i) saved[i] = uint8_t(0x10 + i);
  // Cut short: nothing written, nothing advanced.
  std::memset(device.memory, 0xEE, sizeof device.memory);
  uint32_t remaining = 15;
  const uint8_t* at = saved.data();
  EXPECT_EQ(device.LoadSymbolsData(&remaining, &at, 0, nullptr), MxModuleError(LnkErr::SizeWrong));
  EXPECT_EQ(remaining, 15u);
  EXPECT_EQ(at, saved.data());
  for (uint32_t i = 0; i < 24; ++i) ASSERT_EQ(device.memory[i], 0xEE) << i;

  remaining = 20;
  EXPECT_EQ(device.LoadSymbolsData(&remaining, &at, 0, nullptr), MX_OK);
  EXPECT_EQ(remaining, 4u);
  EXPECT_EQ(at, saved.data() + 16);
  // a, the gap before c, c and the tail come over; the owned member keeps its bytes.
  const Bytes want = {0x10, 0x11, 0x12, 0x13, 0xEE, 0xEE, 0x16, 0x17, 0x18, 0x19, 0x1A, 0x1B,
                      0xEE, 0xEE, 0xEE, 0xEE, 0x1C, 0x1D, 0x1E, 0x1F, 0xEE};
  EXPECT_EQ(Bytes(device.memory, device.memory + want.size()), want);
}

}  // namespace
