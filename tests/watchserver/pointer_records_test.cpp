// Pointer records of a table (pointer and reference variables in symbols, members and
// arrays) and the re-targeting of pointer variables by an online change that moves
// the data they point to.
#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "symbol_fixture.h"
#include "watchserver/lnk_pointer_records.h"
#include "tests/support/result_print.h"

namespace symtest {
namespace {

constexpr uint32_t kPtr = 0x8000000;  // member: a pointer; type: holds pointers

TEST(PointerRecords, WalkSymbolsMembersAndArrays) {
  dztest::LnkTableBuilder t;
  t.Struct("ST_A", 8).Member("x", "DINT", 0, 4).Member("y", "INT", 4, 2);
  t.Type("PVOID", 8);
  t.Type("POINTER TO ST_A", 8).typeName = "ST_A";
  t.Type("REFERENCE TO ST_A", 8).typeName = "ST_A";
  t.Type("POINTER TO INT", 8).typeName = "INT";  // INT is no type of the table: size 0
  t.Array("ARR_P", "POINTER TO ST_A", 32, {{0, 2}, {1, 2}});
  t.Struct("ST_P", 40)
      .Flags(kPtr)
      .Member("p", "PVOID", 0, 8, kPtr)
      .Member("unknown", "NO_SUCH_T", 8, 8, kPtr)  // a pointer of a type the table lacks
      .Member("skipped", "PVOID", 16, 8, kPtr | 0x40)
      .Member("plain", "PVOID", 24, 8)
      .Member("r", "REFERENCE TO ST_A", 32, 8, kPtr);
  t.Struct("ST_Q", 80).Flags(kPtr).Member("inner", "ST_P", 0, 40).Member("arr", "ARR_P", 40, 32, kPtr);
  t.Symbol("A_ptr", "POINTER TO ST_A", kByteGroup, 0, 8).Extended(0x8);
  t.Symbol("B_arr", "ARR_P", kByteGroup, 8, 32).Extended(0x8);
  t.Symbol("C_struct", "ST_P", kByteGroup, 40, 40);
  t.Symbol("D_nested", "ST_Q", kByteGroup, 80, 80);
  t.Symbol("E_noflag", "POINTER TO ST_A", kByteGroup, 160, 8);
  t.Symbol("F_intptr", "POINTER TO INT", kByteGroup, 168, 8).Extended(0x8);
  t.Symbol("G_unknown", "NO_SUCH_T", kByteGroup, 176, 8).Extended(0x8);
  const std::vector<uint8_t> block = t.Download2();
  CLnkSymbolData* data = CLnkSymbolData::Create(block.data(), block.data() + 64,
                                                block.data() + 64 + HopGetU32(block.data() + 8), nullptr);
  ASSERT_NE(data, nullptr);
  using Row = std::tuple<uint32_t, uint32_t>;  // offset, pointee size
  const std::vector<Row> expected = {
      {0, 8},                                  // A_ptr
      {8, 8},  {16, 8}, {24, 8}, {32, 8},      // B_arr: every element, row by row
      {40, 1}, {72, 8},                        // C_struct: p (PVOID), r
      {80, 1}, {112, 8},                       // D_nested.inner
      {120, 8}, {128, 8}, {136, 8}, {144, 8},  // D_nested.arr
      {168, 0},                                // F_intptr
  };
  const CLnkPointerRecords* records = data->PointerRecords();
  ASSERT_NE(records, nullptr);
  std::vector<Row> got;
  for (uint32_t i = 0; i < records->Count(); ++i) {
    const LnkPointerRecord& r = records->Records()[i];
    EXPECT_EQ(r.group, kByteGroup);
    EXPECT_EQ(r.address, nullptr);
    got.emplace_back(r.offset, r.pointeeSize);
  }
  EXPECT_EQ(got, expected);
  data->Release();

  // A table without pointer variables has no records.
  const std::vector<uint8_t> plain = SampleTable().Download2();
  data = CLnkSymbolData::Create(plain.data(), plain.data() + 64, plain.data() + 64 + HopGetU32(plain.data() + 8),
                                nullptr);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->PointerRecords(), nullptr);
  data->Release();
}

// Arrays of millions of elements: walks that would find nothing pass over them, walks
// that would find too much give up; the table goes in either way.
TEST(PointerRecords, HugeArraysAreBounded) {
  dztest::LnkTableBuilder t;
  t.Type("PVOID", 8);
  t.Struct("ST_Plain", 8).Member("a", "LINT", 0, 8);
  t.Struct("ST_Ptr", 8).Flags(kPtr | 0x400).Member("p", "PVOID", 0, 8, kPtr | 0x400);
  t.Array("ARR_PLAIN", "ST_Plain", 0x40000000, {{0, 0x8000000}});
  t.Array("ARR_PTR", "ST_Ptr", 0x40000000, {{0, 0x4000}, {0, 0x2000}});
  t.Symbol("Plain", "ARR_PLAIN", kByteGroup, 0, 0x40000000).Extended(0x8).Flags(0x10);
  t.Symbol("Ptrs", "ARR_PTR", kByteGroup, 0, 0x40000000).Extended(0x8).Flags(0x10);
  const std::vector<uint8_t> block = t.Download2();
  CLnkSymbolData* data = CLnkSymbolData::Create(block.data(), block.data() + 64,
                                                block.data() + 64 + HopGetU32(block.data() + 8), nullptr);
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->PointerRecords(), nullptr);
  EXPECT_EQ(data->InterfaceList(), nullptr);
  data->Release();
}

// Reports pointers into its memory as offsets there, so that they can be translated.
class ConvertingDevice : public MemoryDevice {
 public:
  bool convert = true;
  LnkError ConvertPointerValue(uint32_t mode, uint64_t* value) override {
    const uint64_t base = reinterpret_cast<uintptr_t>(memory);
    if (!convert || mode != 1 || *value < base || *value >= base + kMemorySize) return LnkErr::NotSupported;
    *value -= base;
    return LnkErr::None;
  }
};

class PointerRetarget : public DeviceTest<ConvertingDevice> {
 protected:
  uint32_t Install(const dztest::LnkTableBuilder& t, uint32_t flags) {
    const std::vector<uint8_t> b = t.Download2(flags, 8);
    return device.InstallDownload(LnkGroup::SymbolDownload2, b.data(), uint32_t(b.size())).Number();
  }
  // Target and the pointer variables P, Q (into Target.y), N (null), O (outside).
  // `pointees`: INT is described, so that a POINTER TO INT knows the size it points at.
  static dztest::LnkTableBuilder Table(uint32_t target, uint32_t p, const char* yType = "INT", uint32_t ySize = 2,
                                       bool pointees = false) {
    dztest::LnkTableBuilder t;
    if (pointees) t.Type("INT", 2);
    t.Struct("ST_A", 8).Member("x", "DINT", 0, 4).Member("y", yType, 4, ySize);
    t.Type("POINTER TO ST_A", 8).typeName = "ST_A";
    t.Type("POINTER TO INT", 8).typeName = "INT";
    t.Symbol("Target", "ST_A", kByteGroup, target, 8);
    t.Symbol("P", "POINTER TO ST_A", kByteGroup, p, 8).Extended(0x8);
    t.Symbol("Q", "POINTER TO INT", kByteGroup, 8, 8).Extended(0x8);
    t.Symbol("N", "POINTER TO INT", kByteGroup, 24, 8).Extended(0x8);
    t.Symbol("O", "POINTER TO INT", kByteGroup, 64, 8).Extended(0x8);
    return t;
  }
  uint64_t At(uint32_t offset) { return HopGetU64(device.memory + offset); }
  uint64_t Addr(uint32_t offset) { return reinterpret_cast<uintptr_t>(device.memory + offset); }
};

TEST_F(PointerRetarget, PointersFollowTheirDataToItsNewPlace) {
  ASSERT_EQ(Install(Table(32, 0), 0), 0u);
  HopPutU64(device.memory + 0, Addr(32));       // P -> Target
  HopPutU64(device.memory + 8, Addr(36));       // Q -> Target.y
  HopPutU64(device.memory + 64, 0x1234567890);  // O: not memory of the device
  // Target moves to 40, P to 16: both pointers are written at their variables' places.
  ASSERT_EQ(Install(Table(40, 16), 1), 0u);
  EXPECT_EQ(At(16), Addr(40));
  EXPECT_EQ(At(8), Addr(44));
  EXPECT_EQ(At(0), Addr(32));  // the old place of P is left alone
  EXPECT_EQ(At(24), 0u);
  EXPECT_EQ(At(64), 0x1234567890u);
  // The address translation itself, by name from one table into another.
  CLnkSymbolData* current = device.AcquireSymbolData();
  const std::vector<uint8_t> b = Table(48, 16).Download2(1, 8);
  CLnkSymbolData* next = CLnkSymbolData::Create(b.data(), b.data() + 64, b.data() + 64 + HopGetU32(b.data() + 8), nullptr);
  ASSERT_NE(next, nullptr);
  ASSERT_EQ(device.PrepareOnlineChange(next), LnkErr::None);
  EXPECT_EQ(device.TranslateAddressByName(current, next, kByteGroup, 40, 8), device.memory + 48);
  EXPECT_EQ(device.TranslateAddressByName(current, next, 0, 44, 2), device.memory + 52);
  EXPECT_EQ(device.TranslateAddressByName(current, next, 0, 200, 4), nullptr);  // nothing there
  EXPECT_EQ(device.TranslateAddressByName(current, next, 0x5000, 40, 8), nullptr);
  EXPECT_EQ(next->UsedDynamicSymbols(), 0u);  // the handles used on the way are released
  next->Release();
  current->Release();
  // A device that cannot convert pointer values leaves them as they are.
  device.convert = false;
  ASSERT_EQ(Install(Table(56, 16), 1), 0u);
  EXPECT_EQ(At(16), Addr(40));
}

// A pointer into an item (Q := ADR(Target) + k, Target {x DINT, y INT} moving from 32
// to 48, right behind N) keeps its place inside the item it points into while that item
// keeps its type and size, and goes to the item's start where the item changed; with
// the size it points at known or not (0: then Target's start is no place in N).
TEST_F(PointerRetarget, APointerIntoAnItemKeepsItsPlaceInIt) {
  const struct {
    const char* what;
    uint32_t k;
    const char* yType;
    uint32_t ySize;
    uint32_t want;
  } cases[] = {
      {"Target.x", 0, "INT", 2, 48},
      {"1 into Target.x", 1, "INT", 2, 49},
      {"2 into Target.x", 2, "INT", 2, 50},
      {"3 into Target.x", 3, "INT", 2, 51},
      {"Target.y", 4, "INT", 2, 52},
      {"1 into Target.y", 5, "INT", 2, 53},
      {"the padding behind Target.y", 6, "INT", 2, 54},
      {"1 into Target.y, which became a DINT", 5, "DINT", 4, 52},
      {"2 into Target.x, beside the changed Target.y", 2, "DINT", 4, 50},
  };
  for (const bool pointees : {false, true})
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (pointees ? ", INT described" : ", INT not described"));
      std::memset(device.memory, 0, sizeof(device.memory));
      ASSERT_EQ(Install(Table(32, 0, "INT", 2, pointees), 0), 0u);
      HopPutU64(device.memory + 8, Addr(32 + c.k));  // Q
      ASSERT_EQ(Install(Table(48, 0, c.yType, c.ySize, pointees), 1), 0u);
      EXPECT_EQ(At(8), Addr(c.want));
    }
}

// Tables readied one after another for the installed one each keep where the pointer
// variables go under themselves: the one installed moves them to its own places,
// whichever was readied last; the other, readied for a table no longer installed, is
// readied again for the table installed now when it goes in and moves them on to its
// own places.
TEST_F(PointerRetarget, EachReadiedTableKeepsItsOwnPointerTargets) {
  const struct {
    const char* what;
    std::vector<uint32_t> targets;  // of the tables readied, in order; the one at 40 goes in
  } cases[] = {
      {"A alone", {40}},
      {"A, then B", {40, 48}},
      {"B, then A", {48, 40}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::memset(device.memory, 0, sizeof(device.memory));
    ASSERT_EQ(Install(Table(32, 0), 0), 0u);
    HopPutU64(device.memory + 0, Addr(32));  // P -> Target
    std::map<uint32_t, CLnkSymbolData*> readied;
    for (uint32_t target : c.targets) {
      const std::vector<uint8_t> b = Table(target, 16).Download2(1, 8);
      CLnkSymbolData* next =
          CLnkSymbolData::Create(b.data(), b.data() + 64, b.data() + 64 + HopGetU32(b.data() + 8), nullptr);
      ASSERT_NE(next, nullptr);
      ASSERT_EQ(device.PrepareOnlineChange(next), LnkErr::None);
      readied[target] = next;
    }
    EXPECT_EQ(At(0), Addr(32)) << "readying moves nothing";
    EXPECT_EQ(At(16), 0u);
    ASSERT_EQ(device.LnkSymbolDownload2(readied[40]), LnkErr::None);
    EXPECT_EQ(At(16), Addr(40));
    readied.erase(40);
    for (auto& [target, next] : readied) {
      EXPECT_EQ(device.LnkSymbolDownload2(next), LnkErr::None);
      EXPECT_EQ(At(16), Addr(target));
    }
  }
}

}  // namespace
}  // namespace symtest
