// Typed views of symbol paths (<T> in front of a symbol and behind '^') and "DEREF OF"
// copies gathered through a type's copy list, with every copy kept inside the value
// and the device's memory.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "symbol_fixture.h"
#include "tests/support/result_print.h"

using dztest::Hex;
using dztest::Int;
using dztest::LoadTable;
using dztest::ToHex;

namespace symtest {
namespace {

std::vector<uint8_t> NameOf(const std::string& s) {
  // Names are sent with a trailing NUL byte.
  std::vector<uint8_t> v(s.begin(), s.end());
  v.push_back(0);
  return v;
}

// One copy-list record: source offset, destination offset, size, sub-item, copy flags.
void Record(std::vector<uint8_t>& list, uint32_t source, uint32_t destination, uint32_t size, uint16_t item,
            uint16_t flags) {
  // Each record is 16 bytes: three 32-bit fields, then two 16-bit fields, all low byte first.
  for (uint32_t v : {source, destination, size})
    for (int i = 0; i < 4; ++i) list.push_back(static_cast<uint8_t>(v >> (8 * i)));
  for (uint16_t v : {item, flags})
    for (int i = 0; i < 2; ++i) list.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
std::vector<uint8_t> List(const std::vector<std::vector<uint32_t>>& records) {
  // A two-byte count precedes the records; its high byte is always 0, so this helper serves at
  // most 255 records.
  std::vector<uint8_t> list{static_cast<uint8_t>(records.size()), 0};
  for (const auto& r : records)
    Record(list, r[0], r[1], r[2], static_cast<uint16_t>(r[3]), static_cast<uint16_t>(r[4]));
  return list;
}

dztest::LnkTableBuilder TypedTable() {
  dztest::LnkTableBuilder t;
  t.Struct("ST_Pair", 4).Member("a", "INT", 0, 2).Member("b", "INT", 2, 2);
  t.Struct("ST_Node", 24)
      .Member("value", "DINT", 0, 4)
      .Member("pv", "POINTER TO INT", 8, 8)
      .Member("pNull", "POINTER TO INT", 16, 8);
  t.Type("POINTER TO INT", 8);
  t.Type("POINTER TO ST_Node", 8);
  // value, *pv, *pNull (null allowed)
  t.Struct("DEREF OF ST_Node", 8)
      .Member("value", "DINT", 0, 4)
      .Member("v", "INT", 4, 2)
      .Member("n", "INT", 6, 2)
      .DerefList(List({{0, 0, 4, 0, 0}, {8, 4, 2, 1, 1}, {16, 6, 2, 2, 5}}));
  t.Struct("ST_Outer", 16).Member("pNode", "POINTER TO ST_Node", 0, 8).Member("tag", "INT", 8, 2);
  // The outer copy list copies the 8-byte node through pNode (flags 3) and the tag from 8 to 8.
  t.Struct("DEREF OF ST_Outer", 10)
      .Member("node", "DEREF OF ST_Node", 0, 8)
      .Member("tag", "INT", 8, 2)
      .DerefList(List({{0, 0, 8, 0, 3}, {8, 8, 2, 1, 0}}));
  t.Struct("ST_Bad", 8).Member("x", "DINT", 0, 4);
  // The second record reads 8 bytes from source offset 4, reaching past the 8-byte value.
  t.Struct("DEREF OF ST_Bad", 8).DerefList(List({{0, 0, 4, 0, 0}, {4, 0, 8, 0, 0}}));
  t.Struct("ST_Wrap", 8).Member("x", "DINT", 0, 4);
  // Source 0xFFFFFFFC plus size 8 wraps 32 bits to 4.
  t.Struct("DEREF OF ST_Wrap", 8).DerefList(List({{0xFFFFFFFC, 0, 8, 0, 0}}));
  t.Symbol("MAIN.counter", "DINT", kByteGroup, 0, 4);
  t.Symbol("MAIN.pair", "ST_Pair", kByteGroup, 4, 4);
  t.Symbol("MAIN.node", "ST_Node", kByteGroup, 32, 24);
  t.Symbol("MAIN.pNode", "POINTER TO ST_Node", kByteGroup, 64, 8);
  t.Symbol("MAIN.pInt", "POINTER TO INT", kByteGroup, 72, 8);
  t.Symbol("MAIN.outer", "ST_Outer", kByteGroup, 80, 16);
  t.Symbol("MAIN.bad", "ST_Bad", kByteGroup, 100, 8);
  t.Symbol("MAIN.wrap", "ST_Wrap", kByteGroup, 108, 8);
  t.Type("REFERENCE TO ST_Node", 8);
  // Paths through this reference report group 0xF016 in their records, where pointer dereferences
  // report 0xF014.
  t.Symbol("MAIN.rNode", "REFERENCE TO ST_Node", kByteGroup, 128, 8).Flags(0x4);
  return t;
}

class PointerDevice : public MemoryDevice {
 public:
  bool CheckPointerTarget(const uint8_t* address, uint64_t size) override {
    // A range is accepted only if it lies wholly inside memory. Testing size against kMemorySize
    // first keeps memory + kMemorySize - size from falling below memory. With 2 bytes at
    // kMemorySize - 1, the check fails.
    return address >= memory && size <= kMemorySize && address <= memory + kMemorySize - size;
  }
};

class TypedPaths : public msgtest::MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    Open(client);
    Open(device);
    // Each byte holds its own offset, so a value read back shows where it came from; for example
    // 0x20 comes from offset 32.
    for (uint32_t i = 0; i < kMemorySize; ++i) device.memory[i] = static_cast<uint8_t>(i);
    SetPointer(40, 200);  // MAIN.node.pv
    SetPointer(48, -1);   // MAIN.node.pNull
    SetPointer(64, 32);   // MAIN.pNode -> MAIN.node
    SetPointer(72, 120);  // MAIN.pInt
    SetPointer(80, 32);   // MAIN.outer.pNode -> MAIN.node
    SetPointer(128, 32);  // MAIN.rNode -> MAIN.node
    const std::vector<uint8_t> block = TypedTable().Download2(0, 8);
    EXPECT_EQ(client.LnkWriteReq(device.OwnRoutingAddress(), 1, LnkGroup::SymbolDownload2, 0,
                                 static_cast<uint32_t>(block.size()), block.data()),
              MX_OK);
    // The download must answer with exactly one event carrying result 0.
    ASSERT_FALSE(client.events.empty());
    ASSERT_EQ(client.events.back().result, 0u);
  }
  void TearDown() override {
    client.MessagingClose();
    device.MessagingClose();
    device.ReleaseSymbolData();
    MessagingTest::TearDown();
  }
  void SetPointer(uint32_t at, int target) {
    // A negative target stores a null pointer; the others store native addresses into the device
    // memory.
    uint8_t* p = target < 0 ? nullptr : device.memory + target;
    std::memcpy(device.memory + at, &p, sizeof(p));
  }
  msgtest::Event Req(const char* cmd, uint32_t group, uint32_t offset, uint32_t readLength,
                     const std::vector<uint8_t>& data) {
    client.events.clear();
    const uint32_t n = static_cast<uint32_t>(data.size());
    if (std::strcmp(cmd, "R") == 0) {
      EXPECT_EQ(client.LnkReadReq(device.OwnRoutingAddress(), 1, group, offset, readLength), MX_OK);
    }
    if (std::strcmp(cmd, "W") == 0) {
      EXPECT_EQ(client.LnkWriteReq(device.OwnRoutingAddress(), 1, group, offset, n, data.data()), MX_OK);
    }
    if (std::strcmp(cmd, "RW") == 0) {
      EXPECT_EQ(client.LnkReadWriteReq(device.OwnRoutingAddress(), 1, group, offset, readLength, n, data.data()), MX_OK);
    }
    // Each request must produce exactly one event; an empty Event is returned when none arrived.
    EXPECT_EQ(client.events.size(), 1u);
    return client.events.empty() ? msgtest::Event{} : client.events.back();
  }
  uint32_t Handle(const std::string& path) {
    msgtest::Event e = Req("RW", LnkGroup::HandleByName, 0, 4, NameOf(path));
    EXPECT_EQ(e.result, 0u) << path;
    // A reply that is not 4 bytes yields handle 0.
    return e.data.size() == 4 ? HopGetU32(e.data.data()) : 0;
  }
  uint32_t UsedDynamic() {
    CLnkSymbolData* data = device.AcquireSymbolData();
    // Tests end expecting 0, which shows every handle and name lookup gave back its dynamic
    // symbols.
    const uint32_t n = data->UsedDynamicSymbols();
    data->Release();
    return n;
  }

  msgtest::RecordingDevice client;
  PointerDevice device;
};

TEST_F(TypedPaths, LocationsAndValuesOfTypedAndDerefPaths) {
  for (const auto& row : LoadTable("symbol_typed_paths.txt")) {
    SCOPED_TRACE(row[0] + " (line " + std::to_string(row.line) + ")");
    // Each row gives a path, the InfoByName result, three 32-bit words, and either the value in
    // hex or '!' followed by the expected error.
    msgtest::Event e = Req("RW", LnkGroup::InfoByName, 0, 12, NameOf(row[0]));
    EXPECT_EQ(e.result, static_cast<uint32_t>(Int(row[1])));
    if (e.result != 0) continue;
    ASSERT_EQ(e.data.size(), 12u);
    EXPECT_EQ(HopGetU32(e.data.data()), static_cast<uint32_t>(Int(row[2])));
    EXPECT_EQ(HopGetU32(e.data.data() + 4), static_cast<uint32_t>(Int(row[3])));
    EXPECT_EQ(HopGetU32(e.data.data() + 8), static_cast<uint32_t>(Int(row[4])));
    e = Req("RW", LnkGroup::ValueByName, 0, 16, NameOf(row[0]));
    if (!row[5].empty() && row[5][0] == '!') {
      EXPECT_EQ(e.result, static_cast<uint32_t>(Int(row[5].substr(1))));
    } else {
      EXPECT_EQ(e.result, 0u);
      EXPECT_EQ(ToHex(e.data), ToHex(Hex(row[5])));
    }
  }
  EXPECT_EQ(UsedDynamic(), 0u);
}

TEST_F(TypedPaths, DerefCopiesFollowOnlyPointersIntoTheDeviceMemory) {
  const uint32_t h = Handle("MAIN.node^");
  // 7 bytes is less than the 8-byte DEREF OF ST_Node value.
  EXPECT_EQ(Req("R", LnkGroup::ValueByHandle, h, 7, {}).result, 0x705u);  // shorter than the copy
  msgtest::Event e = Req("R", LnkGroup::ValueByHandle, h, 64, {});
  EXPECT_EQ(e.result, 0u);
  // value comes from bytes 32..35; pv points at 200, giving c8 c9; pNull is null and reads as
  // zeros.
  EXPECT_EQ(ToHex(e.data), "20 21 22 23 c8 c9 00 00");
  // Written back item by item; the null pointer that may be null is skipped.
  EXPECT_EQ(Req("W", LnkGroup::ValueByHandle, h, 0, Hex("01 02 03 04 05 06 07 08")).result, 0u);
  // The write lands at MAIN.node's value and at pv's target 200.
  EXPECT_EQ(ToHex(device.memory + 32, 4), "01 02 03 04");
  EXPECT_EQ(ToHex(device.memory + 200, 2), "05 06");
  // A write must match the value's 8 bytes exactly; 7 and 9 both fail, while the read of 64 above
  // succeeded.
  EXPECT_EQ(Req("W", LnkGroup::ValueByHandle, h, 0, Hex("01 02 03 04 05 06 07")).result, 0x705u);
  EXPECT_EQ(Req("W", LnkGroup::ValueByHandle, h, 0, Hex("01 02 03 04 05 06 07 08 09")).result, 0x705u);
  // A pointer of the copy list that leaves the memory, or a null one that must not be
  // null, fails the copy without touching anything outside.
  SetPointer(40, kMemorySize - 1);
  // A 2-byte target at kMemorySize - 1 fails CheckPointerTarget.
  EXPECT_EQ(Req("R", LnkGroup::ValueByHandle, h, 8, {}).result, 0x706u);
  EXPECT_EQ(Req("W", LnkGroup::ValueByHandle, h, 0, Hex("01 02 03 04 05 06 07 08")).result, 0x706u);
  SetPointer(40, -1);
  // pv's record does not allow null, unlike pNull's.
  EXPECT_EQ(Req("R", LnkGroup::ValueByHandle, h, 8, {}).result, 0x706u);
  EXPECT_EQ(Req("W", LnkGroup::ReleaseHandle, h, 0, {}).result, 0u);
  // Nested copies follow the same rule.
  const uint32_t outer = Handle("MAIN.outer^");
  EXPECT_EQ(Req("R", LnkGroup::ValueByHandle, outer, 10, {}).result, 0x706u);
  SetPointer(40, 210);
  e = Req("R", LnkGroup::ValueByHandle, outer, 10, {});
  EXPECT_EQ(e.result, 0u);
  EXPECT_EQ(ToHex(e.data), "01 02 03 04 d2 d3 00 00 58 59");
  // The node is placed 8 bytes before the end of memory, so its pointer members at 8 and 16 lie
  // outside it.
  SetPointer(80, kMemorySize - 8);
  EXPECT_EQ(Req("R", LnkGroup::ValueByHandle, outer, 10, {}).result, 0x706u);
  EXPECT_EQ(Req("W", LnkGroup::ReleaseHandle, outer, 0, {}).result, 0u);
  EXPECT_EQ(UsedDynamic(), 0u);
}

TEST_F(TypedPaths, TypedViewsAreDistinctEntries) {
  const uint32_t plain = Handle("MAIN.pInt^");
  const uint32_t typed = Handle("MAIN.pInt^<ST_Pair>");
  EXPECT_NE(plain, typed);
  // The same typed path returns the same handle, so it is taken twice and released twice below.
  EXPECT_EQ(Handle("MAIN.pInt^<ST_Pair>"), typed);  // shared
  msgtest::Event e = Req("R", LnkGroup::ValueByHandle, plain, 8, {});
  // pInt points at 120: an INT gives 2 bytes, and the ST_Pair view gives 4, each shorter than the
  // read length.
  EXPECT_EQ(ToHex(e.data), "78 79");
  e = Req("R", LnkGroup::ValueByHandle, typed, 8, {});
  EXPECT_EQ(ToHex(e.data), "78 79 7a 7b");
  for (uint32_t h : {plain, typed, typed}) EXPECT_EQ(Req("W", LnkGroup::ReleaseHandle, h, 0, {}).result, 0u);
  EXPECT_EQ(UsedDynamic(), 0u);
}

TEST_F(TypedPaths, RecordsOfDynamicSymbolsByHandle) {
  struct Case {
    const char* path;
    uint32_t group, offset, size;
    const char* typeName;
  } cases[] = {{"MAIN.pInt^<ST_Pair>", 0xF014, 0, 4, "ST_Pair"},
               {"MAIN.pInt^<ST_Pair>.b", 0xF014, 2, 2, "INT"},
               {"MAIN.node^", 0x4020, 32, 8, "DEREF OF ST_Node"},
               {"MAIN.pNode^.value", 0xF014, 0, 4, "DINT"},
               {"MAIN.rNode<ST_Pair>.b", 0xF016, 2, 2, "INT"},
               {"MAIN.rNode<ST_Pair>", 0xF016, 0, 4, "ST_Pair"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const uint32_t h = Handle(c.path);
    msgtest::Event e = Req("R", LnkGroup::EntryByHandle, h, 1000, {});
    ASSERT_EQ(e.result, 0u);
    ASSERT_GE(e.data.size(), 30u);
    const std::vector<uint8_t> record = e.data;
    const uint8_t* r = record.data();
    // The first word is the length of the whole record.
    EXPECT_EQ(HopGetU32(r), record.size());
    EXPECT_EQ(HopGetU32(r + 4), c.group);
    EXPECT_EQ(HopGetU32(r + 8), c.offset);
    EXPECT_EQ(HopGetU32(r + 12), c.size);
    // The name length sits at byte 24 and the type-name length at 26; the name starts at 30, then
    // a NUL, then the type name.
    const uint16_t nameLength = HopGetU16(r + 24), typeLength = HopGetU16(r + 26);
    ASSERT_EQ(nameLength, std::strlen(c.path));
    // Both strings are checked to lie within the reply before they are read.
    ASSERT_LE(30u + nameLength + 1 + typeLength, e.data.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 30), nameLength), c.path);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(r + 31 + nameLength), typeLength), c.typeName);
    // Cut to the read length, the length word still counts the whole record.
    e = Req("R", LnkGroup::EntryByHandle, h, 6, {});
    ASSERT_EQ(e.data.size(), 6u);
    EXPECT_EQ(HopGetU32(e.data.data()), HopGetU32(r));
    EXPECT_EQ(Req("W", LnkGroup::ReleaseHandle, h, 0, {}).result, 0u);
    // A released handle names no record.
    EXPECT_EQ(Req("R", LnkGroup::EntryByHandle, h, 1000, {}).result, 0x710u);
  }
  // An index past the pools names no record either.
  const uint32_t h = Handle("MAIN.node^");
  // Setting all 23 low bits of the handle gives an index beyond every pool.
  EXPECT_EQ(Req("R", LnkGroup::EntryByHandle, h | 0x7FFFFF, 1000, {}).result, 0x710u);
  EXPECT_EQ(Req("W", LnkGroup::ReleaseHandle, h, 0, {}).result, 0u);
  EXPECT_EQ(UsedDynamic(), 0u);
}

}  // namespace
}  // namespace symtest
