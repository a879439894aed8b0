// Installing symbol tables (0xF00D, 0xF01C), the handle prefix across downloads, and
// the uploads and information groups of an installed table.
#include <gtest/gtest.h>

#include "os/mx_os_control.h"
#include "symbol_fixture.h"
#include "tests/support/result_print.h"

using dztest::ToHex;

namespace symtest {
namespace {

std::vector<uint8_t> U32s(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return out;
}
void SetU32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}

dztest::LnkTableBuilder Small(const char* second = "B") {
  dztest::LnkTableBuilder t;
  t.Struct("ST_Pair", 4).Member("lo", "INT", 0, 2).Member("hi", "INT", 2, 2);
  t.Symbol("A", "DINT", kByteGroup, 0, 4);
  t.Symbol(second, "ST_Pair", kByteGroup, 4, 4);
  return t;
}

using SymbolDownload = SymbolTest;

TEST_F(SymbolDownload, BlockChecksOfBothForms) {
  const dztest::LnkTableBuilder t = Small();
  std::vector<uint8_t> b = t.Download();
  EXPECT_EQ(Download(std::vector<uint8_t>(b.begin(), b.begin() + 23), LnkGroup::SymbolDownload), 0x706u);
  std::vector<uint8_t> longer = b;
  SetU32(longer, 4, HopGetU32(b.data() + 4) + 1);  // symbol bytes past the data
  EXPECT_EQ(Download(longer, LnkGroup::SymbolDownload), 0x70Au);
  std::vector<uint8_t> tooMany = b;
  SetU32(tooMany, 12, 0xFFFFFFF0u);  // a sum that wraps in 32 bits
  EXPECT_EQ(Download(tooMany, LnkGroup::SymbolDownload), 0x70Au);

  std::vector<uint8_t> c = t.Download2();
  EXPECT_EQ(Download(std::vector<uint8_t>(c.begin(), c.begin() + 63)), 0x705u);
  std::vector<uint8_t> format = c;
  format[0] = 5;
  EXPECT_EQ(Download(format), 0x706u);
  std::vector<uint8_t> extra = c;
  extra.push_back(0);
  EXPECT_EQ(Download(extra), 0x705u);
  std::vector<uint8_t> shortHead = c;
  shortHead[2] = 32;
  EXPECT_EQ(Download(shortHead), 0x705u);
  std::vector<uint8_t> expanded = c;
  SetU32(expanded, 32, 1000);  // compressed tables are not served
  EXPECT_EQ(Download(expanded), 0x70Au);
  std::vector<uint8_t> counts = c;
  SetU32(counts, 4, 0x7FFFFF);  // more symbols than the bytes can hold
  EXPECT_EQ(Download(counts), 0x70Au);
  std::vector<uint8_t> dynamic = c;
  SetU32(dynamic, 20, 0x800001);
  EXPECT_EQ(Download(dynamic), 0x70Au);
  EXPECT_FALSE(device.SymbolsLoaded());

  // Exactly filled: no extension; one byte more: an extension too short to be used.
  EXPECT_EQ(Download(b, LnkGroup::SymbolDownload), 0u);
  EXPECT_EQ(device.SymbolVersion(), 1);
  b.push_back(0);
  EXPECT_EQ(Download(b, LnkGroup::SymbolDownload), 0u);
  EXPECT_EQ(Download(format = t.Download2(4), LnkGroup::SymbolDownload2), 0u);
  EXPECT_EQ(device.SymbolVersion(), 3);
}

// Records that do not hold together are refused and leave the installed table alone.
TEST_F(SymbolDownload, BrokenRecordsLeaveTheTableAlone) {
  ASSERT_EQ(Download(Small().Download2()), 0u);
  const uint32_t handle = HandleOf("A");
  const std::vector<uint8_t> good = Small("C").Download2();
  const uint32_t symbolBytes = HopGetU32(good.data() + 8);
  const size_t firstType = 64 + symbolBytes;
  struct Damage { size_t at; uint32_t value; uint32_t width; } damages[] = {
      {64, 0, 4},                    // first symbol entry of length 0
      {64, 29, 4},                   // shorter than its head
      {64, 0x10000, 4},              // longer than the table
      {64 + 24, 200, 2},             // name longer than the entry
      {64 + 30 + 1, 'x', 1},         // name not NUL-terminated
      {64 + 20, 0x1000, 4},          // attributes that are not there
      {firstType, 41, 4},            // data-type entry shorter than its head
      {firstType + 40, 9, 2},        // more sub-items than the entry holds
      {firstType + 38, 0xFFFF, 2},   // dimensions past the entry
      {firstType + 28, 0x2000, 4},   // enum values that are not there
      {firstType + 28, 0x800, 4},    // methods that are not there
      {firstType + 28, 0x10000000, 4},  // a copy list that is not there
      {firstType + 28, 0x200, 4},    // a copy area of the type's size past the end
      {12, 3, 4},                    // symbol count one too many
      {12, 1, 4},                    // symbol count one too few
      {16, 0, 4},                    // types counted as none
  };
  for (const auto& d : damages) {
    std::vector<uint8_t> b = good;
    for (uint32_t i = 0; i < d.width; ++i) b[d.at + i] = static_cast<uint8_t>(d.value >> (8 * i));
    if (d.at == 12 || d.at == 16) {  // header counts sit at 4 / 12 in the 64-byte head
      b = good;
      SetU32(b, d.at == 12 ? 4 : 12, d.value);
    }
    EXPECT_EQ(Download(b), 0x70Au) << "damage at " << d.at;
    EXPECT_EQ(device.SymbolVersion(), 1);
    EXPECT_EQ(HandleOf("A"), handle);
    EXPECT_EQ(HandleOf("C"), 0u);
  }
}

TEST_F(SymbolDownload, AllocationFailuresAnswerNoMemoryAndLeakNothing) {
  const std::vector<uint8_t> b = SampleTable().Download2();
  const int64_t live = MxOsControl::LiveBlocks();
  for (uint64_t n = 1; n <= 8; ++n) {
    MxOsControl::FailAllocation(n);
    client.events.clear();
    // The request itself may be what finds no memory; its answer is checked below either way.
    const MxResult sent = client.LnkWriteReq(device.OwnRoutingAddress(), 1, LnkGroup::SymbolDownload2, 0,
                                             static_cast<uint32_t>(b.size()), b.data());
    EXPECT_TRUE(sent == MX_OK || sent == MX_E_NO_MEMORY) << sent.Word();
    MxOsControl::FailAllocation(0);
    router.PumpAll();
    device.ReleaseSymbolData();
    EXPECT_EQ(MxOsControl::LiveBlocks(), live) << n;
  }
}

TEST_F(SymbolDownload, HandlesOfAnOlderTableAreRefused) {
  ASSERT_EQ(Download(Small().Download2()), 0u);
  const uint32_t first = HandleOf("A");
  EXPECT_EQ(first >> 24, 1u);
  ASSERT_EQ(Download(Small().Download2()), 0u);
  const uint32_t second = HandleOf("A");
  EXPECT_EQ(second >> 24, 2u);
  EXPECT_EQ(Request("R", LnkGroup::ValueByHandle, first, 4, {}).result, 0x711u);
  EXPECT_EQ(Request("R", LnkGroup::ValueByHandle, second, 4, {}).result, 0u);
  // The prefix wraps from 255 to 1, never 0.
  for (int i = 3; i <= 256; ++i) ASSERT_EQ(Download(Small().Download2()), 0u);
  EXPECT_EQ(device.SymbolVersion(), 1);
  EXPECT_EQ(HandleOf("A") >> 24, 1u);
  // A table without symbols keeps the prefix.
  dztest::LnkTableBuilder empty;
  ASSERT_EQ(Download(empty.Download2()), 0u);
  EXPECT_EQ(device.SymbolVersion(), 1);
  device.ReleaseSymbolData();
  EXPECT_EQ(device.SymbolVersion(), 0);
  EXPECT_EQ(Request("R", LnkGroup::SymbolVersion, 0, 1, {}).result, 0x710u);
}

TEST_F(SymbolDownload, OnlineChangeKeepsTheHandlesOfSymbolsThatStay) {
  ASSERT_EQ(Download(Small().Download2()), 0u);
  const uint32_t a = HandleOf("A");
  const uint32_t b = HandleOf("B");
  // Keeps A, drops B, adds C.
  ASSERT_EQ(Download(Small("C").Download2(1)), 0u);
  EXPECT_EQ(HandleOf("A"), a);
  EXPECT_EQ(HandleOf("B"), 0u);
  const uint32_t c = HandleOf("C");
  EXPECT_EQ(c >> 24, a >> 24);
  EXPECT_NE(c, b);
  EXPECT_EQ(Request("R", LnkGroup::ValueByHandle, a, 4, {}).result, 0u);
  EXPECT_EQ(Request("R", LnkGroup::ValueByHandle, b, 4, {}).result, 0x710u);  // its slot is empty now
  // B comes back under a new handle.
  ASSERT_EQ(Download(Small().Download2(1)), 0u);
  EXPECT_EQ(HandleOf("A"), a);
  EXPECT_NE(HandleOf("B"), b);
  EXPECT_NE(HandleOf("B"), c);
}

TEST_F(SymbolDownload, UploadsAndInformation) {
  const dztest::LnkTableBuilder t = SampleTable();
  ASSERT_EQ(Download(t.Download2(0x10 | 0x20 | 0x40, 77)), 0u);
  const std::vector<uint8_t> symbols = t.SymbolTable();
  const std::vector<uint8_t> types = t.TypeTable();
  const uint32_t ns = static_cast<uint32_t>(t.symbols.size());
  const uint32_t nt = static_cast<uint32_t>(t.types.size());

  msgtest::Event e = Request("R", LnkGroup::SymbolUploadInfo, 0, 8, {});
  EXPECT_EQ(ToHex(e.data), ToHex(U32s({ns, static_cast<uint32_t>(symbols.size())})));
  EXPECT_EQ(Request("R", LnkGroup::SymbolUploadInfo, 0, 7, {}).result, 0x705u);
  e = Request("R", LnkGroup::UploadInfo2, 0, 63, {});
  EXPECT_EQ(ToHex(e.data), ToHex(U32s({ns, static_cast<uint32_t>(symbols.size()), nt,
                                       static_cast<uint32_t>(types.size()), 77, 0})));
  e = Request("R", LnkGroup::UploadInfo2, 0, 100, {});
  ASSERT_EQ(e.data.size(), 64u);
  // Header flag bits 4..6 are symbol data flags 3..5; bit 5 reports as bit 2.
  EXPECT_EQ(HopGetU32(e.data.data() + 32), 0x4u);
  EXPECT_EQ(Request("R", LnkGroup::UploadInfo2, 0, 23, {}).result, 0x705u);

  // Whole tables as downloaded; a short read length is refused.
  EXPECT_EQ(ToHex(Request("R", LnkGroup::SymbolUpload, 0, 100000, {}).data), ToHex(symbols));
  EXPECT_EQ(Request("R", LnkGroup::SymbolUpload, 0, static_cast<uint32_t>(symbols.size()) - 1, {}).result, 0x705u);
  EXPECT_EQ(ToHex(Request("R", LnkGroup::DataTypeUpload, 0, 100000, {}).data).size(), ToHex(types).size());
  // Entry n in index order: the first symbol by name is MAIN.alias.
  e = Request("R", LnkGroup::SymbolUpload, 1, 1000, {});
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.data.data()) + 30), "MAIN.alias");
  EXPECT_EQ(Request("R", LnkGroup::SymbolUpload, 1, 10, {}).result, 0x705u);
  e = Request("R", LnkGroup::DataTypeUpload, nt, 1000, {});
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(e.data.data()) + 42), "T_Alias");
  // Pieces from an index on, as many whole entries as fit.
  const uint32_t first = HopGetU32(Request("R", LnkGroup::SymbolUpload, 1, 1000, {}).data.data());
  const uint32_t second = HopGetU32(Request("R", LnkGroup::SymbolUpload, 2, 1000, {}).data.data());
  e = Request("R", LnkGroup::SymbolUpload, 0x80000000u, first + second + 3, {});
  EXPECT_EQ(e.result, 0u);
  EXPECT_EQ(e.data.size(), size_t(first) + second);
  EXPECT_EQ(Request("R", LnkGroup::SymbolUpload, 0x80000000u, first - 1, {}).result, 0x705u);
  EXPECT_EQ(Request("R", LnkGroup::SymbolUpload, 0x80000000u | ns, 1000, {}).result, 0x705u);
  e = Request("R", LnkGroup::SymbolUpload, 0x80000000u | (ns + 1), 1000, {});
  EXPECT_EQ(e.result, 0u);
  EXPECT_TRUE(e.data.empty());
  e = Request("R", LnkGroup::SymbolUpload, ns + 1, 1000, {});
  EXPECT_EQ(e.result, 0u);
  EXPECT_TRUE(e.data.empty());
  e = Request("R", LnkGroup::DataTypeUpload, 0x80000000u | 2, 100000, {});
  EXPECT_EQ(e.result, 0u);
  EXPECT_GT(e.data.size(), 0u);

  // The address of a symbol's data is the device's memory.
  e = Request("R", 0xF012, HandleOf("MAIN.speed"), 8, {});
  ASSERT_EQ(e.data.size(), 8u);
  EXPECT_EQ(HopGetU64(e.data.data()), reinterpret_cast<uintptr_t>(device.memory + 4));
}

TEST_F(SymbolDownload, AddressesAreCachedUnlessTheAreaSaysNot) {
  ASSERT_EQ(Download(Small().Download2()), 0u);
  const uint32_t a = HandleOf("A");
  device.resolves = 0;
  for (int i = 0; i < 3; ++i) Request("R", LnkGroup::ValueByHandle, a, 4, {});
  EXPECT_EQ(device.resolves, 1);
  device.noCache = true;
  const uint32_t b = HandleOf("B");
  for (int i = 0; i < 3; ++i) Request("R", LnkGroup::ValueByHandle, b, 4, {});
  EXPECT_EQ(device.resolves, 4);
}

}  // namespace
}  // namespace symtest
