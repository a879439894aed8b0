// Saved symbol values: sized, saved through the device's own reads, described as JSON,
// compared with the current values and loaded back into another device; pointer
// values handed to the device's hook; and the runtime's queries of a symbol's type
// name and of a handle's type GUID, size and address.
#include <gtest/gtest.h>

#include "runtime/json_writer.h"
#include "symbol_fixture.h"
#include "watchserver/lnk_symbol_values.h"
#include "tests/support/result_print.h"

namespace {

using symtest::kBitGroup;
using symtest::kByteGroup;
using Bytes = std::vector<uint8_t>;

const Bytes kGuidPoint = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01};

// A device that reads its memory areas by group and offset (as a device class with
// memory of its own does) and converts pointer values by adding 0x100, recording each.
class SavingDevice : public symtest::MemoryDevice {
 public:
  MxResult ReadSymbolValue(uint32_t group, uint32_t offset, uint32_t* length, uint8_t* destination) override {
    if (group == kBitGroup) {
      // A read of a run of bits starting at a bit offset; the caller's length in bytes.
      std::memset(destination, 0, *length);
      CopyBits(uint64_t(*length) * 8, destination, memory, 0, offset);
      return MX_OK;
    }
    if (group != kByteGroup) return symtest::MemoryDevice::ReadSymbolValue(group, offset, length, destination);
    if (uint64_t(offset) + *length > symtest::kMemorySize) return MxModuleError(LnkErr::SizeWrong);
    std::memcpy(destination, memory + offset, *length);
    return MX_OK;
  }
  LnkError ConvertPointerValue(uint32_t mode, uint64_t* value) override {
    if (!convert) return symtest::MemoryDevice::ConvertPointerValue(mode, value);
    converted.push_back(*value);
    *value += 0x100;
    return LnkErr::None;
  }
  bool convert = false;
  std::vector<uint64_t> converted;
};

dztest::LnkTableBuilder Table() {
  dztest::LnkTableBuilder t;
  t.Type("DINT", 4);
  t.Type("INT", 2);
  t.Struct("ST_Point", 8).Member("x", "DINT", 0, 4).Member("y", "INT", 4, 2).Guid(kGuidPoint);
  t.Array("ARR_INT", "INT", 6, {{1, 3}});
  t.Symbol("S.point", "ST_Point", kByteGroup, 0, 8).Guid(kGuidPoint);
  t.Symbol("S.arr", "ARR_INT", kByteGroup, 8, 6);
  t.Symbol("S.skip", "DINT", kByteGroup, 16, 4).Extended(0x2);
  t.BitSymbol("S.bits", kBitGroup, 20 * 8 + 3, 10);
  t.Symbol("S.count", "DINT", kByteGroup, 24, 4);
  return t;
}

class SymbolsDataTest : public symtest::SymbolTest {
 protected:
  void SetUp() override {
    SymbolTest::SetUp();
    Open(saver);
    Open(other);
    for (symtest::MemoryDevice* d : {static_cast<symtest::MemoryDevice*>(&saver), &other}) Install(*d, Table());
  }
  void TearDown() override {
    for (symtest::MemoryDevice* d : {static_cast<symtest::MemoryDevice*>(&saver), &other}) {
      d->MessagingClose();
      d->ReleaseSymbolData();
    }
    SymbolTest::TearDown();
  }
  void Install(symtest::MemoryDevice& d, const dztest::LnkTableBuilder& table) {
    client.events.clear();
    const Bytes block = table.Download2(0, 16);
    EXPECT_EQ(client.LnkWriteReq(d.OwnRoutingAddress(), 1, LnkGroup::SymbolDownload2, 0, uint32_t(block.size()), block.data()),
              MX_OK);
    ASSERT_EQ(client.events.back().result, 0u);
  }
  void Fill(symtest::MemoryDevice& d) {
    for (uint32_t i = 0; i < 32; ++i) d.memory[i] = uint8_t(0x40 + i);
  }
  Bytes Save(uint32_t flag = 0, MxResult want = MX_OK) {
    uint32_t size = 0;
    EXPECT_EQ(saver.GetSymbolsDataSize(&size, nullptr, false), MX_OK);
    Bytes buffer(size + 3, 0xEE);
    uint32_t remaining = uint32_t(buffer.size());
    uint8_t* at = buffer.data();
    EXPECT_EQ(saver.SaveSymbolsData(&remaining, &at, flag, nullptr), want);
    if (want == MX_OK) {
      EXPECT_EQ(remaining, 3u);
      EXPECT_EQ(at, buffer.data() + size);
    }
    buffer.resize(size);
    return buffer;
  }
  std::vector<std::string> LogLines() {
    std::vector<std::string> out;
    for (auto& l : router.Logger().TakeLines()) out.push_back(l.text);
    return out;
  }

  SavingDevice saver;
  symtest::MemoryDevice other;
};

TEST_F(SymbolsDataTest, ValuesAreSavedInIndexOrderAndComeBackInAnotherDevice) {
  // Index order: S.arr (6), S.bits (2: its 10 bits from bit 0), S.count (4), S.point (8).
  uint32_t size = 0;
  ASSERT_EQ(saver.GetSymbolsDataSize(&size, nullptr, false), MX_OK);
  EXPECT_EQ(size, 20u);
  uint32_t entries = 0;
  ASSERT_EQ(saver.GetSymbolsDataSize(&entries, nullptr, true), MX_OK);
  CLnkSymbolData* data = saver.AcquireSymbolData();
  uint32_t want = 0;
  for (uint32_t i = 0; i < data->SymbolCount(); ++i)
    if ((data->SymbolAt(i)->symbol->ExtendedFlags() & 0x2) == 0) want += data->SymbolAt(i)->symbol->EntryLength();
  data->Release();
  EXPECT_EQ(entries, want);

  Fill(saver);
  const Bytes saved = Save();
  const uint16_t bits = uint16_t((0x54 >> 3) | (0x55 << 5)) & 0x3FF;
  const Bytes expected = {0x48, 0x49, 0x4A, 0x4B, 0x4C, 0x4D, uint8_t(bits), uint8_t(bits >> 8), 0x58, 0x59, 0x5A,
                          0x5B, 0x40, 0x41, 0x42, 0x43, 0x44, 0x45, 0x46, 0x47};
  EXPECT_EQ(saved, expected);

  // Into the other device: the bytes of each saved value (a structure up to its
  // size), nothing else.
  std::memset(other.memory, 0, sizeof other.memory);
  uint32_t remaining = uint32_t(saved.size());
  const uint8_t* at = saved.data();
  ASSERT_EQ(other.LoadSymbolsData(&remaining, &at, 0, nullptr), MX_OK);
  for (uint32_t i : {0u, 1u, 2u, 3u, 4u, 5u, 6u, 7u, 8u, 9u, 10u, 11u, 12u, 13u, 24u, 25u, 26u, 27u})
    EXPECT_EQ(other.memory[i], saver.memory[i]) << i;
  for (uint32_t i : {14u, 15u, 16u, 17u, 18u, 19u, 22u, 23u, 28u}) EXPECT_EQ(other.memory[i], 0) << i;
  EXPECT_EQ(other.memory[20], 0x54 & 0xF8);
  EXPECT_EQ(other.memory[21], 0x55 & 0x1F);

  // A buffer one byte short: nothing read, nothing advanced.
  Bytes shorter(size - 1, 0xEE);
  remaining = uint32_t(shorter.size());
  uint8_t* to = shorter.data();
  EXPECT_EQ(saver.SaveSymbolsData(&remaining, &to, 0, nullptr), MxModuleError(LnkErr::SizeWrong));
  EXPECT_EQ(remaining, size - 1);
  EXPECT_EQ(to, shorter.data());
  EXPECT_EQ(shorter, Bytes(size - 1, 0xEE));
  // A device that serves none of the groups: the read's own error.
  Bytes buffer(size);
  remaining = size;
  to = buffer.data();
  EXPECT_EQ(other.SaveSymbolsData(&remaining, &to, 0, nullptr), MxModuleError(LnkErr::GroupNotServed));
  EXPECT_EQ(remaining, size);
}

TEST_F(SymbolsDataTest, ComparingFindsTheFirstChangedItemAndSaysWhichSymbol) {
  Fill(saver);
  const Bytes saved = Save();
  auto compare = [&](uint32_t length) {
    uint32_t remaining = length;
    const uint8_t* at = saved.data();
    const MxResult r = saver.LnkCompareSymbolsData(&remaining, &at, nullptr, saver.GetLogSink());
    if (r == MX_OK) {
      EXPECT_EQ(remaining, length - saved.size());
      EXPECT_EQ(at, saved.data() + saved.size());
    } else {
      EXPECT_EQ(remaining, length);
      EXPECT_EQ(at, saved.data());
    }
    return r;
  };
  EXPECT_EQ(compare(uint32_t(saved.size())), MX_OK);
  EXPECT_EQ(compare(uint32_t(saved.size()) - 1), MxModuleError(LnkErr::SizeWrong));
  // Bytes that belong to no item, the excluded symbol, and bits beside the run do not count.
  for (uint32_t i : {6u, 7u, 14u, 16u}) saver.memory[i] ^= 0xFF;
  saver.memory[20] ^= 0x07;
  saver.memory[21] ^= 0xE0;
  EXPECT_EQ(compare(uint32_t(saved.size())), MX_OK);
  EXPECT_TRUE(LogLines().empty());
  // One changed item of each kind: its symbol named with the current and saved first words.
  const struct {
    uint32_t at;
    uint8_t mask;
    std::string line;
  } cases[] = {
      {5, 0x01, "CLnkWatchServerR0::LnkCompareSymbolsData compare symbl 'S.point' (43424140/43424140) failed"},
      {12, 0x80, "CLnkWatchServerR0::LnkCompareSymbolsData compare symbl 'S.arr' (4b4a4948/4b4a4948) failed"},
      {21, 0x01, "CLnkWatchServerR0::LnkCompareSymbolsData compare symbl 'S.bits' (28a/2aa) failed"},
      {27, 0x10, "CLnkWatchServerR0::LnkCompareSymbolsData compare symbl 'S.count' (4b5a5958/5b5a5958) failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    Fill(saver);
    saver.memory[c.at] ^= c.mask;
    EXPECT_EQ(compare(uint32_t(saved.size())), MX_E_DATA_INVALID);
    EXPECT_EQ(LogLines(), std::vector<std::string>{c.line});
  }
}

TEST_F(SymbolsDataTest, PointerValuesGoThroughTheDevicesHookOnlyWhenAsked) {
  dztest::LnkTableBuilder t;
  t.Type("LWORD", 8);
  t.Type("DINT", 4);
  t.Array("ARR_P", "LWORD", 16, {{0, 2}}).Flags(0x800000);
  t.Struct("ST_Inner", 16).Member("v", "DINT", 0, 4).Member("p", "LWORD", 8, 8, 0x800000).Flags(0x800000);
  t.Struct("ST_Ptrs", 48)
      .Member("p", "LWORD", 0, 8, 0x800000)
      .Member("arr", "ARR_P", 8, 16, 0x800000)
      .Member("inner", "ST_Inner", 24, 16)
      .Member("late", "LWORD", 44, 8, 0x800000)  // runs past the value: passed over
      .Flags(0x800000);
  t.Symbol("P.ptrs", "ST_Ptrs", kByteGroup, 0, 48);
  t.Symbol("P.raw", "LWORD", kByteGroup, 48, 8).Extended(0x1);
  Install(saver, t);
  for (uint32_t i = 0; i < 7; ++i) HopPutU32(saver.memory + 8 * i, 0x1000 + i);
  // Without the flag the values are saved as they stand.
  Bytes plain = Save(0);
  EXPECT_EQ(HopGetU32(plain.data()), 0x1000u);
  EXPECT_TRUE(saver.converted.empty());
  // With it, the hook of this system refuses (0x701), and the save with it.
  Save(1, MxModuleError(LnkErr::NotSupported));
  // A hook that converts: every pointer value in walk order, each place changed.
  saver.convert = true;
  const Bytes converted = Save(1);
  EXPECT_EQ(saver.converted, (std::vector<uint64_t>{0x1000, 0x1001, 0x1002, 0x1004, 0x1006}));
  for (uint32_t place : {0u, 8u, 16u, 32u, 48u})
    EXPECT_EQ(HopGetU32(converted.data() + place), HopGetU32(plain.data() + place) + 0x100) << place;
  for (uint32_t place : {24u, 40u}) EXPECT_EQ(HopGetU32(converted.data() + place), HopGetU32(plain.data() + place));
  // A pointer symbol that is not 8 bytes long.
  t.Symbol("P.short", "DINT", kByteGroup, 56, 4).Extended(0x1);
  Install(saver, t);
  Save(1, MX_E_DATA_INVALID);
}

TEST_F(SymbolsDataTest, TheDumpDescribesEachSavedValueWithItsPlaceInTheBuffer) {
  IJsonSaxWriter* writer = nullptr;
  ASSERT_EQ(CreateJsonWriterObject(kIidJsonSaxWriter, reinterpret_cast<void**>(&writer)), MX_OK);
  Bytes buffer(30);
  uint32_t remaining = 24;  // 6 bytes of the base taken before
  uint8_t* at = buffer.data() + 6;
  writer->AddRef();  // the dump takes one reference over
  ASSERT_EQ(saver.DumpSymbolsDataJson(&remaining, 30, &at, writer), MX_OK);
  EXPECT_EQ(remaining, 4u);
  EXPECT_EQ(at, buffer.data() + 26);
  const char* text = nullptr;
  ASSERT_EQ(writer->GetString(&text, 0), MX_OK);
  EXPECT_EQ(std::string(text),
            "{\"Name\":\"pSymData->pSymbolArray\",\"Length\":4,\"elements\":["
            "{\"name\":\"S.arr\",\"iGroup\":16416,\"iOffs\":8,\"Size\":6,\"Offset\":6},"
            "{\"name\":\"S.bits\",\"iGroup\":16417,\"iOffs\":163,\"Size\":2,\"Offset\":12},"
            "{\"name\":\"S.count\",\"iGroup\":16416,\"iOffs\":24,\"Size\":4,\"Offset\":14},"
            "{\"name\":\"S.point\",\"iGroup\":16416,\"iOffs\":0,\"Size\":8,\"Offset\":18}]}");
  // Too short for the values: the size error, nothing advanced, the writer released.
  EXPECT_EQ(writer->Reset(), MX_OK);
  remaining = 19;
  at = buffer.data();
  writer->AddRef();
  EXPECT_EQ(saver.DumpSymbolsDataJson(&remaining, 19, &at, writer), MxModuleError(LnkErr::SizeWrong));
  EXPECT_EQ(remaining, 19u);
  EXPECT_EQ(writer->Release(), 0u);
}

TEST_F(SymbolsDataTest, TypeNameAndHandleInformationForTheRuntime) {
  // GetSymbolTypeName: name | buffer size (-1: none) | error | size after | text
  const struct {
    const char* name;
    int room;
    uint32_t error;
    uint32_t size;
    const char* text;
  } names[] = {
      {"S.point", -1, 0, 9, ""},           {"S.point", 9, 0, 9, "ST_Point"}, {"s.POINT", 20, 0, 9, "ST_Point"},
      {"S.point", 8, 0x705, 9, ""},        {"S.point.y", 4, 0, 4, "INT"},    {"S.arr[2]", 4, 0, 4, "INT"},
      {"S.nope", 20, 0x710, 20, ""},        {"S.point.z", 20, 0x710, 20, ""},
  };
  for (const auto& c : names) {
    SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.room));
    char buffer[32];
    std::memset(buffer, 'x', sizeof buffer);
    uint32_t size = c.room < 0 ? 0 : uint32_t(c.room);
    EXPECT_EQ(saver.GetSymbolTypeName(c.name, &size, c.room < 0 ? nullptr : buffer).Number(), c.error);
    EXPECT_EQ(size, c.size);
    if (c.error == 0 && c.room >= 0) {
      EXPECT_STREQ(buffer, c.text);
    } else {
      EXPECT_EQ(buffer[0], 'x');
    }
  }
  // Every handle taken for a name was given back.
  CLnkSymbolData* data = saver.AcquireSymbolData();
  EXPECT_EQ(data->Pools().Used(), 0u);
  data->Release();

  // GetSymbolInfoByHandle: a static handle with the symbol's GUID, a dynamic one with its
  // type's, one without a GUID (zeros); handle 0 and a missing output.
  auto handle = [&](const char* name) {
    auto ev = symtest::RouterRequest(client, saver.OwnRoutingAddress(), "RW", LnkGroup::HandleByName, 0, 4,
                            Bytes(name, name + std::strlen(name) + 1));
    EXPECT_EQ(ev.result, 0u) << name;
    return ev.data.size() == 4 ? HopGetU32(ev.data.data()) : 0u;
  };
  const uint32_t point = handle("S.point"), member = handle("S.point.y"), dynPoint = handle("S.arr[1]");
  ASSERT_NE(member & kLnkHandleDynamic, 0u);
  uint8_t guid[16];
  uint32_t length = 0, offset = 0, group = 0;
  ASSERT_EQ(saver.GetSymbolInfoByHandle(point, guid, &length, &offset, &group), LnkErr::None);
  EXPECT_EQ(Bytes(guid, guid + 16), kGuidPoint);
  EXPECT_EQ(length, 8u);
  EXPECT_EQ(offset, 0u);
  EXPECT_EQ(group, kByteGroup);
  std::memset(guid, 0xEE, 16);
  ASSERT_EQ(saver.GetSymbolInfoByHandle(member, guid, &length, &offset, &group), LnkErr::None);
  EXPECT_EQ(Bytes(guid, guid + 16), Bytes(16, 0));
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(offset, 4u);
  EXPECT_EQ(group, kByteGroup);
  ASSERT_EQ(saver.GetSymbolInfoByHandle(dynPoint, guid, &length, &offset, &group), LnkErr::None);
  EXPECT_EQ(length, 2u);
  EXPECT_EQ(offset, 8u);
  EXPECT_EQ(saver.GetSymbolInfoByHandle(0, guid, &length, &offset, &group), LnkErr::InvokeIdNotPending);
  EXPECT_EQ(saver.GetSymbolInfoByHandle(point, nullptr, &length, &offset, &group), LnkErr::InvokeIdNotPending);
  EXPECT_EQ(saver.GetSymbolInfoByHandle(point ^ 0x01000000, guid, &length, &offset, &group), LnkErr::WrongHandlePrefix);
  EXPECT_EQ(saver.ReleaseHandle(member), LnkErr::None);
  EXPECT_EQ(saver.ReleaseHandle(dynPoint), LnkErr::None);
  EXPECT_EQ(saver.GetSymbolInfoByHandle(member, guid, &length, &offset, &group), LnkErr::SymbolNotFound);
}

}  // namespace
