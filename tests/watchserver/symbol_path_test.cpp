// Symbol paths into dynamic symbols: members, indices, ranges, pointers and references,
// shared entries with reference counts, release, pool growth by runtime memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <thread>

#include "module/messaging/lnk_host.h"
#include "os/mx_os_control.h"
#include "tests/support/dyn_pool_memory.h"
#include "runtime/port100_logger.h"
#include "symbol_fixture.h"
#include "tests/support/result_print.h"

using dztest::Hex;
using dztest::Int;
using dztest::LoadTable;
using dztest::ToHex;

namespace symtest {
namespace {

std::vector<uint8_t> NameOf(const std::string& s) {
  std::vector<uint8_t> v(s.begin(), s.end());
  v.push_back(0);
  return v;
}

class PointerDevice : public MemoryDevice {
 public:
  bool CheckPointerTarget(const uint8_t* address, uint64_t size) override {
    return address >= memory && size <= kMemorySize && address <= memory + kMemorySize - size;
  }
};

// Download flag of a table whose longest symbol-name prefix names the symbol.
constexpr uint32_t kLongestPrefix = 0x20;

// The sample table with owned members, references, names that are prefixes of each
// other and symbols outside the served groups.
dztest::LnkTableBuilder PathTable() {
  dztest::LnkTableBuilder t = SampleTable();
  t.Struct("ST_Own", 8).Member("a", "DINT", 0, 4).Member("z", "INT", 4, 2, 0x20000).MemberAttribute(
      "MxDataItemOwner", "MAIN.real");
  t.Struct("ST_Real", 12).Member("w", "DINT", 0, 4).Member("z", "INT", 8, 2);
  t.Struct("ST_Loop", 4).Member("z", "INT", 0, 2, 0x20000).MemberAttribute("MxDataItemOwner", "MAIN.loop");
  t.Struct("ST_NoOwner", 4).Member("z", "INT", 0, 2, 0x20000);
  t.Struct("ST_Holder", 8).Member("r", "REFERENCE TO ST_Point", 0, 8, 0x4);
  t.Struct("ST_A", 16).Member("b", "ST_Point", 8, 8);
  t.Struct("FB_Props", 8)
      .PropertyItem("Val", "INT", 2, 1, -1, 0x4)
      .PropertyItem("Ref", "REFERENCE TO ST_Point", 8, 2, -1, 0x4)
      .PropertyItem("Pt", "ST_Point", 8, 3, -1)
      .PropertyItem("None", "INT", 2, -1, -1);
  t.Struct("ST_Pair", 4).Member("a", "INT", 0, 2).Member("b", "INT", 2, 2);
  // Interfaces: called through methods only, queried by GUID only, both.
  dztest::LnkMethodDef start;
  start.name = "Start";
  start.returnType = "BOOL";
  start.returnSize = 1;
  t.Struct("I_Calls", 0).Method(start);
  t.Struct("I_Guid", 0).Guid({0x51, 0x52});
  t.Struct("I_Both", 0).Method(start).Guid({0x53, 0x54});
  // Member i holds an interface pointer (item flag 0x400).
  t.Struct("ST_ItfHolder", 16).Member("i", "FB_Motor", 0, 16, 0x400);
  t.Symbol("MAIN.own", "ST_Own", kByteGroup, 150, 8);
  t.Symbol("MAIN.real", "ST_Real", kByteGroup, 160, 12);
  t.Symbol("MAIN.loop", "ST_Loop", kByteGroup, 172, 4);
  t.Symbol("MAIN.noOwner", "ST_NoOwner", kByteGroup, 172, 4);
  t.Symbol("MAIN.ref", "REFERENCE TO ST_Point", kByteGroup, 176, 8).Flags(0x4);
  t.Symbol("MAIN.holder", "ST_Holder", kByteGroup, 184, 8);
  t.Symbol("A", "ST_A", kByteGroup, 192, 16);
  t.Symbol("A.b", "ST_Point", kByteGroup, 208, 8);
  t.Symbol("MAIN.far", "ST_Point", 0x5000, 0, 8);
  t.Symbol("MAIN.pi", "ST_Point", kImageGroup, 40, 8);
  t.Symbol("MAIN.props", "FB_Props", kByteGroup, 216, 8);
  // Symbol flag 0x10: the symbol's place holds an interface pointer.
  t.Symbol("MAIN.itf", "FB_Motor", kByteGroup, 224, 16).Flags(0x10);
  t.Symbol("MAIN.itfHolder", "ST_ItfHolder", kByteGroup, 224, 16);
  // Process-image offsets in byte form (bits 30..31 = 10, byte 0x28) and in bit form (11).
  t.Symbol("MAIN.piByte", "ST_Point", kImageGroup, 0x80000028, 8);
  t.Symbol("MAIN.piBit", "ST_Point", kImageGroup, 0xC0000140, 8);
  // A bit of the process image in bit form: byte 46, bit 1.
  t.BitSymbol("MAIN.piFlag", kImageGroup, 0xC0000171, 1);
  // An array of structures (for selections with a path behind them).
  t.Array("ARR_PT", "ST_Point", 16, {{0, 2}});
  t.Symbol("MAIN.pts", "ARR_PT", kByteGroup, 240, 16);
  // ... whose elements hold arrays again.
  t.Array("ARR_B2", "BYTE", 2, {{0, 2}});
  t.Struct("ST_Row", 2).Member("v", "ARR_B2", 0, 2);
  t.Array("ARR_ROWS", "ST_Row", 4, {{0, 2}});
  t.Symbol("MAIN.rows", "ARR_ROWS", kByteGroup, 148, 4);
  // A bit array: elements of one bit each.
  t.Array("ARR_BITS", "BIT", 16, {{0, 16}}).Flags(0x20);
  t.Symbol("MAIN.flags16", "ARR_BITS", kByteGroup, 152, 2);
  // Arrays of any size of objects with methods and properties.
  t.Array("ARR_ANYFB", "FB_Motor", 0, {{0, 0}});
  t.Array("ARR_ANYPROPS", "FB_Props", 0, {{0, 0}});
  t.Type("POINTER TO ARR_ANYFB", 8);
  t.Type("POINTER TO ARR_ANYPROPS", 8);
  t.Struct("ST_AnyFb", 24)
      .Member("n", "UDINT", 0, 4)
      .Member("p", "POINTER TO ARR_ANYFB", 8, 8, 0x100000)
      .MemberAttribute("MxArrayLengthIs", "n")
      .Member("q", "POINTER TO ARR_ANYPROPS", 16, 8, 0x100000)
      .MemberAttribute("MxArrayLengthIs", "n");
  t.Symbol("MAIN.anyfb", "ST_AnyFb", kByteGroup, 0, 24);
  return t;
}

// The module clock, which spaces the lines of failures that repeat.
constexpr int64_t kMinute = 60LL * 10000000LL;
int64_t g_clock = 0;
int64_t TestClock(void*) { return g_clock; }

// Lines as the runtime's logger renders them (counts included).
class RenderedLog : public RecordingLog {
 public:
  MxResult SendLog(uint8_t* block) override {
    lines.push_back(mxrt::CPort100Logger::Render(block, LnkLogBlockLength(block)).text);
    return MX_OK;
  }
};

class SymbolPaths : public SymbolTest {
 protected:
  void SetUp() override {
    g_clock = 1000 * kMinute;
    LnkSetModuleTimeSource(&TestClock, nullptr);
    SymbolTest::SetUp();
    device.log = &log;
    ASSERT_EQ(Download(PathTable().Download2(kLongestPrefix, 8)), 0u);
    for (uint32_t i = 0; i < kMemorySize; ++i) device.memory[i] = static_cast<uint8_t>(i);
  }
  void TearDown() override {
    SymbolTest::TearDown();
    LnkSetModuleTimeSource(nullptr, nullptr);
  }
  RecordingLog log;
  uint32_t Handle(const std::string& path, uint32_t* result = nullptr) {
    msgtest::Event e = Request("RW", LnkGroup::HandleByName, 0, 4, NameOf(path));
    if (result != nullptr) *result = e.result;
    return e.data.size() == 4 ? HopGetU32(e.data.data()) : 0;
  }
  uint32_t Release(uint32_t handle) { return Request("W", LnkGroup::ReleaseHandle, handle, 0, {}).result; }
};

TEST_F(SymbolPaths, LocationsAndValuesOfPaths) {
  for (const auto& row : LoadTable("symbol_paths.txt")) {
    SCOPED_TRACE(row[0] + " (line " + std::to_string(row.line) + ")");
    log.lines.clear();
    g_clock += kMinute;  // a row of a kind logged a minute ago is no repeat
    msgtest::Event e = Request("RW", LnkGroup::InfoByName, 0, 12, NameOf(row[0]));
    EXPECT_EQ(e.result, static_cast<uint32_t>(Int(row[1])));
    // A failing path is logged once, with its reason, or not at all.
    // (The small pool's growth requests log their own lines.)
    const std::string message = row.size() > 6 ? row[6] : "";
    std::vector<std::string> parse;
    for (const auto& l : log.lines)
      if (l.rfind("CLnkWatchServerR0::LnkParseSymbol", 0) == 0) parse.push_back(l);
    EXPECT_EQ(parse, message.empty() ? std::vector<std::string>{} : std::vector<std::string>{message});
    if (e.result == 0) {
      ASSERT_EQ(e.data.size(), 12u);
      EXPECT_EQ(HopGetU32(e.data.data()), static_cast<uint32_t>(Int(row[2])));
      EXPECT_EQ(HopGetU32(e.data.data() + 4), static_cast<uint32_t>(Int(row[3])));
      EXPECT_EQ(HopGetU32(e.data.data() + 8), static_cast<uint32_t>(Int(row[4])));
    }
    if (row.size() < 6 || row[5].empty()) continue;
    e = Request("RW", LnkGroup::ValueByName, 0, 16, NameOf(row[0]));
    if (!row[5].empty() && row[5][0] == '!') {
      EXPECT_EQ(e.result, static_cast<uint32_t>(Int(row[5].substr(1))));
    } else {
      EXPECT_EQ(e.result, 0u);
      EXPECT_EQ(ToHex(e.data), ToHex(Hex(row[5])));
    }
  }
  // Every name-based request gave its handle back.
  CLnkSymbolData* data = device.AcquireSymbolData();
  EXPECT_EQ(data->UsedDynamicSymbols(), 0u);
  data->Release();
  // Paths are bounded: a name of 500 bytes or more is not resolved.
  std::string longPath = "MAIN.point";
  while (longPath.size() < 600) longPath += ".x";
  EXPECT_EQ(Request("RW", LnkGroup::HandleByName, 0, 4, NameOf(longPath)).result, 0x710u);
}

TEST_F(SymbolPaths, EachDistinctFailureLineIsLoggedAndItsRepeatsCounted) {
  RenderedLog rendered;
  device.log = &rendered;
  for (const auto& row : LoadTable("symbol_path_faults.txt")) {
    SCOPED_TRACE(row[1] + " (line " + std::to_string(row.line) + ")");
    g_clock += Int(row[0]) * 10000000LL;
    rendered.lines.clear();
    uint32_t result = 0;
    const uint32_t handle = Handle(row[1], &result);
    EXPECT_EQ(result, static_cast<uint32_t>(Int(row[2])));
    if (handle != 0) {
      EXPECT_EQ(Release(handle), 0u);
    }
    // (The small pool's growth requests log their own lines.)
    std::vector<std::string> parse;
    for (const auto& l : rendered.lines)
      if (l.rfind("CLnkWatchServerR0::LnkParseSymbol", 0) == 0) parse.push_back(l);
    std::vector<std::string> lines;
    for (size_t at = 0; row.size() > 3 && at < row[3].size();) {
      const size_t end = std::min(row[3].find("; ", at), row[3].size());
      lines.push_back(row[3].substr(at, end - at));
      at = end + 2;
    }
    EXPECT_EQ(parse, lines);
  }
  // What is counted when the device's messaging closes is reported then.
  rendered.lines.clear();
  uint32_t result = 0;
  EXPECT_EQ(Handle("MAIN.arr[0]", &result), 0u);
  EXPECT_EQ(rendered.lines, std::vector<std::string>{});
  device.MessagingClose();
  EXPECT_EQ(rendered.lines, std::vector<std::string>{"CLnkWatchServerR0::LnkParseSymbol('MAIN.arr[0]') invalid array "
                                                     "index! (1 more since the last report)"});
  device.log = &log;
}

TEST_F(SymbolPaths, AFullTableOfLinesCountsThePathsItCannotName) {
  RenderedLog rendered;
  device.log = &rendered;
  auto fail = [&](int index) {
    uint32_t r = 0;
    EXPECT_EQ(Handle("MAIN.arr[" + std::to_string(index) + "]", &r), 0u);
    EXPECT_EQ(r, 0x721u);
  };
  auto line = [](int index) {
    return "CLnkWatchServerR0::LnkParseSymbol('MAIN.arr[" + std::to_string(index) + "]') invalid array index!";
  };
  // Each distinct path has its line until the table of lines is full.
  for (int i = 0; i < int(CLnkRepeatLog::kLines); ++i) fail(100 + i);
  ASSERT_EQ(rendered.lines.size(), size_t(CLnkRepeatLog::kLines));
  EXPECT_EQ(rendered.lines.back(), line(100 + int(CLnkRepeatLog::kLines) - 1));
  // Full: the first path it cannot hold still has its line, the kind's further ones
  // within the minute are counted, whatever their path.
  rendered.lines.clear();
  for (int i = 0; i < 5; ++i) fail(200 + i);
  fail(100);  // held: a repeat of its own line
  EXPECT_EQ(rendered.lines, std::vector<std::string>{line(200)});
  // Another kind is not held back by the full table's count of this one.
  uint32_t r = 0;
  EXPECT_EQ(Handle("MAIN.nothing.x", &r), 0u);
  // A minute later the lines done with make room again: a counted one once it has
  // reported its count; the first line of the kind says how many failures went unnamed.
  g_clock += kMinute;
  rendered.lines.clear();
  fail(300);
  fail(301);
  fail(100);
  EXPECT_EQ(rendered.lines, (std::vector<std::string>{line(100) + " (1 more since the last report)",
                                                       line(300) + " (4 failures of other paths not named since the last report)",
                                                       line(301), line(100)}));
  device.log = &log;
}

// More paths fail again and again than the table has lines for: lines whose minute is
// over report their counts and make room for others, and every failure is either a
// line of its own or in a count (of its own line, or of the unnamed ones), also once
// the paths stop failing.
TEST_F(SymbolPaths, EveryFailureOfManyRepeatingPathsIsNamedOrCounted) {
  RenderedLog rendered;
  device.log = &rendered;
  constexpr int kPaths = 200;
  const std::string kind = "') invalid array index!";
  auto pathOf = [](int i) { return "MAIN.arr[" + std::to_string(100 + i) + "]"; };
  std::map<std::string, uint64_t> failures, accounted;
  uint64_t unnamed = 0;
  // A line written while `path` was asked for: its own (a failure, and the repeats it
  // counts), or the report of another line's count.
  auto account = [&](const std::string& path) {
    for (const std::string& l : rendered.lines) {
      if (l.rfind("CLnkWatchServerR0::LnkParseSymbol", 0) != 0) continue;  // (the pool's growth)
      const size_t open = l.find("('"), close = l.find(kind);
      ASSERT_TRUE(open != std::string::npos && close != std::string::npos) << l;
      const std::string named = l.substr(open + 2, close - open - 2);
      const size_t count = l.find(" (", close);
      const uint64_t n = count != std::string::npos ? std::stoull(l.substr(count + 2)) : 0;
      if (l.find("failures of other paths not named") != std::string::npos) {
        unnamed += n;
        accounted[named] += 1;
      } else if (l.find("failures of this and other paths not named") != std::string::npos) {
        unnamed += n;
        accounted[named] += 0;
      } else {
        accounted[named] += n + (named == path ? 1 : 0);
      }
    }
    rendered.lines.clear();
  };
  // Every path fails every 10 s for four minutes, in an order that changes.
  std::vector<int> order(kPaths);
  for (int i = 0; i < kPaths; ++i) order[i] = i;
  std::mt19937 shuffle(37);
  for (int second = 0; second < 240; second += 10) {
    std::shuffle(order.begin(), order.end(), shuffle);
    for (int i : order) {
      uint32_t r = 0;
      EXPECT_EQ(Handle(pathOf(i), &r), 0u);
      EXPECT_EQ(r, 0x721u);
      ++failures[pathOf(i)];
      account(pathOf(i));
    }
    g_clock += 10 * 10000000LL;
  }
  // A minute after the last failures a resolution that succeeds reports what is left.
  g_clock += kMinute;
  EXPECT_NE(Handle("MAIN.arr[1]"), 0u);
  account("MAIN.arr[1]");
  uint64_t total = 0, named = 0;
  for (const auto& [path, n] : failures) {
    total += n;
    named += accounted.count(path) != 0 ? 1 : 0;
  }
  // The places go round: each minute the lines of the minute before make room.
  EXPECT_GT(named, 2u * CLnkRepeatLog::kLines) << "paths named in a line";
  uint64_t inLines = 0;
  for (const auto& [path, n] : accounted) inLines += n;
  EXPECT_EQ(inLines + unnamed, total) << "every failure is a line or counted";
  device.log = &log;
}

TEST_F(SymbolPaths, RepeatsFromConcurrentRequestsAreAllCounted) {
  RenderedLog rendered;
  device.log = &rendered;
  CLnkSymbolData* data = device.AcquireSymbolData();
  constexpr int kThreads = 4, kEach = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        uint32_t handle = 1;
        EXPECT_EQ(device.GetHandleByName(data, "MAIN.arr[0]", 11, &handle), LnkError::FromNumber(0x721u));
        EXPECT_EQ(handle, 0u);
      }
    });
  for (auto& t : threads) t.join();
  ASSERT_EQ(rendered.lines.size(), 1u);  // one thread's line; every other one counted
  g_clock += kMinute;
  uint32_t handle = 0;
  EXPECT_EQ(device.GetHandleByName(data, "MAIN.arr[0]", 11, &handle), LnkError::FromNumber(0x721u));
  data->Release();
  ASSERT_EQ(rendered.lines.size(), 2u);
  EXPECT_EQ(rendered.lines[1], "CLnkWatchServerR0::LnkParseSymbol('MAIN.arr[0]') invalid array index! (" +
                                   std::to_string(kThreads * kEach - 1) + " more since the last report)");
  device.log = &log;
}

// The members a path names, per level of its chain (outermost first), as {index,
// multiplier}: the first member's position, then index x sub-items + position.
TEST_F(SymbolPaths, EntriesKeepTheSubItemPathOfTheirMembers) {
  using Level = std::pair<uint64_t, uint64_t>;
  const std::vector<std::pair<std::string, std::vector<Level>>> cases = {
      {"MAIN.point.y", {{1, 1}}},
      {"MAIN.motor.a.x", {{4 * 4 + 0, 4}}},  // a: 5th of FB_Motor's 5; x: 1st of ST_Point's 4
      {"MAIN.motor.a.mode", {{4 * 4 + 3, 4}}},
      {"MAIN.arr[3]", {{0, 0}}},
      {"MAIN.pts[T].y", {{1, 1}}},
      {"MAIN.holder.r.y", {{0, 1}, {1, 1}}},  // the reference member, then y behind it
      {"MAIN.anyfb.q^[1].Pt", {{2, 1}, {2, 1}}},  // the pointer q, then the property Pt
  };
  CLnkSymbolData* data = device.AcquireSymbolData();
  for (const auto& [path, levels] : cases) {
    SCOPED_TRACE(path);
    const uint32_t h = Handle(path);
    ASSERT_NE(h & kLnkHandleDynamic, 0u);
    data->Pools().Lock();
    std::vector<Level> got;
    for (const LnkDynSymbolArrayEntry* e = data->Pools().EntryAt(h & kLnkHandleIndexMask); e != nullptr; e = e->pDeRef)
      got.emplace_back(e->subItemIndex, e->subItemMultiplier);
    data->Pools().Unlock();
    EXPECT_EQ(got, levels);
    EXPECT_EQ(Release(h), 0u);
  }
  data->Release();
}

TEST_F(SymbolPaths, WithoutTheLongestPrefixFlagTheFirstSymbolPrefixTakesThePath) {
  ASSERT_EQ(Download(PathTable().Download2(0, 8)), 0u);
  msgtest::Event e = Request("RW", LnkGroup::InfoByName, 0, 12, NameOf("A.b.x"));
  ASSERT_EQ(e.result, 0u);
  EXPECT_EQ(ToHex(e.data), ToHex(Hex("20 40 00 00 c8 00 00 00 04 00 00 00")));  // A at 192, b at 8
}

TEST_F(SymbolPaths, SharedEntriesReferenceCountsAndRelease) {
  const uint32_t a = Handle("MAIN.point.x");
  ASSERT_NE(a, 0u);
  EXPECT_EQ(a >> 24, 1u);
  EXPECT_NE(a & kLnkHandleDynamic, 0u);
  EXPECT_EQ(Handle("main.point.X"), a);  // the same path shares the entry
  const uint32_t b = Handle("MAIN.point.y");
  EXPECT_NE(b, a);
  EXPECT_EQ(Request("R", LnkGroup::ValueByHandle, a, 4, {}).data, Hex("08 09 0a 0b"));
  EXPECT_EQ(Request("W", LnkGroup::ValueByHandle, a, 0, Hex("aa bb cc dd")).result, 0u);
  EXPECT_EQ(ToHex(device.memory + 8, 4), "aa bb cc dd");
  EXPECT_EQ(Request("W", LnkGroup::ValueByHandle, a, 0, Hex("aa bb cc dd ee")).result, 0x705u);
  EXPECT_EQ(Request("RW", LnkGroup::ValueByHandle, a, 4, {}).result, 0x70Du);  // not an accessor

  EXPECT_EQ(Release(a), 0u);  // 2 -> 1
  EXPECT_EQ(Request("R", LnkGroup::ValueByHandle, a, 4, {}).result, 0u);
  EXPECT_EQ(Release(a), 0u);  // 1 -> 0: back to the pool
  EXPECT_EQ(Request("R", LnkGroup::ValueByHandle, a, 4, {}).result, 0x710u);
  EXPECT_EQ(Release(a), 0x703u);
  EXPECT_EQ(Release(b), 0u);
  // A freed entry goes to the tail: the next path gets another entry first.
  const uint32_t c = Handle("MAIN.arr[3]");
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  EXPECT_EQ(Release(c), 0u);

  // Bit members through their handle.
  const uint32_t mode = Handle("MAIN.point.mode");
  EXPECT_EQ(Request("W", LnkGroup::ValueByHandle, mode, 0, Hex("05")).result, 0u);
  EXPECT_EQ(device.memory[14], 0x0A);  // bits 1..4 of byte 14: 0101
  EXPECT_EQ(Request("R", LnkGroup::ValueByHandle, mode, 1, {}).data, Hex("05"));
  EXPECT_EQ(Release(mode), 0u);

  // A plain download refuses the old dynamic handles.
  const uint32_t d = Handle("MAIN.grid[1,2]");
  ASSERT_EQ(Download(SampleTable().Download2(0, 8)), 0u);
  EXPECT_EQ(Request("R", LnkGroup::ValueByHandle, d, 4, {}).result, 0x711u);
}

TEST_F(SymbolPaths, AnEntryOfItsOwnIsNeitherSharedNorFoundBySharers) {
  const uint32_t shared = Handle("MAIN.point.x");
  CLnkSymbolData* data = device.AcquireSymbolData();
  uint32_t own = 0, own2 = 0;
  EXPECT_EQ(device.GetHandleByName(data, "MAIN.point.x", 12, &own, true), LnkErr::None);
  EXPECT_EQ(device.GetHandleByName(data, "MAIN.point.x", 12, &own2, true), LnkErr::None);
  EXPECT_NE(own & kLnkHandleDynamic, 0u);
  EXPECT_NE(own, shared);
  EXPECT_NE(own2, own);
  EXPECT_EQ(Request("R", LnkGroup::ValueByHandle, own, 4, {}).data, Hex("08 09 0a 0b"));
  // Released at once, as the address translation does: the shared entry stays as it was.
  EXPECT_EQ(Release(own), 0u);
  EXPECT_EQ(Release(own2), 0u);
  EXPECT_EQ(Handle("MAIN.point.x"), shared);
  EXPECT_EQ(Release(shared), 0u);
  EXPECT_EQ(Release(shared), 0u);
  EXPECT_EQ(data->UsedDynamicSymbols(), 0u);
  data->Release();
}

TEST_F(SymbolPaths, AHandlePastThePoolsIsRefusedAndLogged) {
  const uint32_t prefix = Handle("MAIN.point.x") & 0xFF000000u;
  const std::string message = "CLnkWatchServerR0::LnkGetDynSymbolArrayEntry, Handle(0x%x), m_nDynSymbolPools(%d)\n";
  const uint32_t past = prefix | kLnkHandleDynamic | 0x7FFFFF;
  for (const uint32_t group : {uint32_t(LnkGroup::ValueByHandle), uint32_t(LnkGroup::ReleaseHandle)}) {
    log.lines.clear();
    EXPECT_NE(Request(group == LnkGroup::ValueByHandle ? "R" : "W", group, past, 4, {}).result, 0u) << group;
    EXPECT_EQ(log.lines, std::vector<std::string>{message}) << group;
  }
  // An index inside the pools is no fault of this kind.
  log.lines.clear();
  EXPECT_EQ(Request("R", LnkGroup::ValueByHandle, prefix | kLnkHandleDynamic | 5, 4, {}).result, 0x710u);
  EXPECT_TRUE(log.lines.empty());
}

TEST_F(SymbolPaths, BoundDynamicHandles) {
  const uint32_t slot = HandleOf("MAIN.slot");
  const uint32_t x = Handle("MAIN.point.x");
  std::vector<uint8_t> word(4);
  HopPutU32(word.data(), x);
  EXPECT_EQ(Request("W", 0xF01E, slot, 0, word).result, 0u);
  EXPECT_EQ(Release(x), 0u);  // the slot still holds it
  EXPECT_EQ(Request("R", LnkGroup::ValueByHandle, x, 4, {}).result, 0u);
  EXPECT_EQ(Request("W", 0xF01E, slot, 0, Hex("00 00 00 00")).result, 0u);  // released with the slot
  EXPECT_EQ(Request("R", LnkGroup::ValueByHandle, x, 4, {}).result, 0x710u);
  EXPECT_EQ(Request("W", 0xF01E, slot, 0, word).result, 0x722u);  // not in use any more
}

class PointerPaths : public msgtest::MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    Open(client);
    Open(device);
    dztest::LnkTableBuilder t = SampleTable();
    t.Symbol("MAIN.refPoint", "REFERENCE TO ST_Point", kByteGroup, 80, 8).Flags(0x4);  // a reference
    const std::vector<uint8_t> b = t.Download2(0, 8);
    EXPECT_EQ(client.LnkWriteReq(device.OwnRoutingAddress(), 1, LnkGroup::SymbolDownload2, 0, static_cast<uint32_t>(b.size()),
                                 b.data()),
              MX_OK);
    ASSERT_EQ(client.events.back().result, 0u);
  }
  void TearDown() override {
    client.MessagingClose();
    device.ReleaseSymbolData();
    device.MessagingClose();
    MessagingTest::TearDown();
  }
  msgtest::Event Req(const char* cmd, uint32_t group, uint32_t offset, uint32_t readLength,
                     const std::vector<uint8_t>& data) {
    client.events.clear();
    if (cmd[0] == 'R' && cmd[1] == 0) {
      EXPECT_EQ(client.LnkReadReq(device.OwnRoutingAddress(), 1, group, offset, readLength), MX_OK);
    }
    if (cmd[0] == 'W') {
      EXPECT_EQ(
          client.LnkWriteReq(device.OwnRoutingAddress(), 1, group, offset, static_cast<uint32_t>(data.size()), data.data()),
          MX_OK);
    }
    if (cmd[1] == 'W') {
      EXPECT_EQ(client.LnkReadWriteReq(device.OwnRoutingAddress(), 1, group, offset, readLength,
                                       static_cast<uint32_t>(data.size()), data.data()),
                MX_OK);
    }
    return client.events.empty() ? msgtest::Event{} : client.events.back();
  }
  msgtest::RecordingDevice client;
  PointerDevice device;
};

TEST_F(PointerPaths, PointersAndReferencesAreFollowedInsideTheDeviceMemoryOnly) {
  uint8_t* target = device.memory + 200;
  std::memcpy(device.memory + 72, &target, 8);  // MAIN.pInt -> memory[200]
  uint8_t* point = device.memory + 160;
  std::memcpy(device.memory + 80, &point, 8);  // MAIN.refPoint -> memory[160]
  device.memory[200] = 0x34;
  device.memory[201] = 0x12;
  msgtest::Event e = Req("RW", LnkGroup::ValueByName, 0, 8, NameOf("MAIN.pInt^"));
  EXPECT_EQ(e.result, 0u);
  EXPECT_EQ(ToHex(e.data), "34 12");
  e = Req("RW", LnkGroup::HandleByName, 0, 4, NameOf("MAIN.refPoint.y"));
  ASSERT_EQ(e.result, 0u);
  const uint32_t y = HopGetU32(e.data.data());
  EXPECT_EQ(Req("W", LnkGroup::ValueByHandle, y, 0, Hex("77 66")).result, 0u);
  EXPECT_EQ(device.memory[164], 0x77);
  e = Req("R", 0xF012, y, 8, {});
  ASSERT_EQ(e.data.size(), 8u);
  EXPECT_EQ(HopGetU64(e.data.data()), reinterpret_cast<uintptr_t>(device.memory + 164));
  // A pointer that leaves the device's memory is never followed.
  uint8_t* outside = device.memory + kMemorySize - 1;
  std::memcpy(device.memory + 80, &outside, 8);
  EXPECT_EQ(Req("R", LnkGroup::ValueByHandle, y, 2, {}).result, 0x704u);
  std::memset(device.memory + 80, 0, 8);  // null
  EXPECT_EQ(Req("R", LnkGroup::ValueByHandle, y, 2, {}).result, 0x704u);
  EXPECT_EQ(Req("W", LnkGroup::ValueByHandle, y, 0, Hex("01 02")).result, 0x704u);
  EXPECT_EQ(Req("W", LnkGroup::ReleaseHandle, y, 0, {}).result, 0u);
}

TEST_F(PointerPaths, PoolsGrowByRuntimeMemoryAndGiveItBack) {
  mxrt::CDynPoolMemory memory(router);
  ASSERT_TRUE(memory.Open());
  const int64_t live = MxOsControl::LiveBlocks();
  std::vector<uint32_t> handles;
  // Pool 0 holds 8 entries; growth (by four times the entries so far) is asked for
  // while fewer than 100 entries would be left, and granted at once.
  for (int i = 1; i <= 10; ++i) {
    msgtest::Event e = Req("RW", LnkGroup::HandleByName, 0, 4, NameOf("MAIN.arr[" + std::to_string(i) + "]"));
    router.PumpAll();
    ASSERT_EQ(e.result, 0u) << i;
    handles.push_back(HopGetU32(e.data.data()));
  }
  EXPECT_EQ(memory.GrantCount(), 2u);
  EXPECT_EQ(memory.Outstanding(), 2u);
  CLnkSymbolData* data = device.AcquireSymbolData();
  EXPECT_EQ(data->DynamicSymbolCount(), 8u + 32u + 160u);
  EXPECT_EQ(data->UsedDynamicSymbols(), 10u);
  data->Release();
  device.memory[34] = 0x22;
  device.memory[35] = 0x23;
  EXPECT_EQ(Req("R", LnkGroup::ValueByHandle, handles[9], 2, {}).data, Hex("22 23"));
  for (uint32_t h : handles) EXPECT_EQ(Req("W", LnkGroup::ReleaseHandle, h, 0, {}).result, 0u);
  // A new table gives the granted memory back.
  const std::vector<uint8_t> b = SampleTable().Download2(0, 8);
  Req("W", LnkGroup::SymbolDownload2, 0, 0, b);
  router.PumpAll();
  EXPECT_EQ(memory.Outstanding(), 0u);
  EXPECT_EQ(memory.ReturnCount(), 2u);
  EXPECT_EQ(MxOsControl::LiveBlocks(), live);
  memory.Close();
}

// A refused pool request is asked for again only a minute later: not at every entry
// taken meanwhile, each with its request and refusal lines.
TEST_F(PointerPaths, PoolAnswersOfTheWrongSizeAreRefused) {
  g_clock = 1000 * kMinute;
  LnkSetModuleTimeSource(&TestClock, nullptr);
  RecordingLog lines;
  device.log = &lines;
  mxrt::CDynPoolMemory memory(router);
  ASSERT_TRUE(memory.Open());
  memory.SetShortAnswers(true);  // 12 bytes: address and size only
  std::vector<uint32_t> handles;
  for (int i = 1; i <= 8; ++i) {
    msgtest::Event e = Req("RW", LnkGroup::HandleByName, 0, 4, NameOf("MAIN.arr[" + std::to_string(i) + "]"));
    router.PumpAll();
    if (e.result == 0) handles.push_back(HopGetU32(e.data.data()));
  }
  EXPECT_EQ(memory.GrantCount(), 1u);
  EXPECT_EQ(lines.lines.size(), 2u) << "one request, one refusal";
  CLnkSymbolData* data = device.AcquireSymbolData();
  EXPECT_EQ(data->DynamicSymbolCount(), 8u);  // nothing taken
  data->Release();
  EXPECT_EQ(Req("RW", LnkGroup::HandleByName, 0, 4, NameOf("MAIN.arr[9]")).result, 0x716u);
  router.PumpAll();
  EXPECT_FALSE(device.PoolRequestPending());
  // A minute on, an entry given back and taken again asks once more (and is granted).
  g_clock += kMinute;
  ASSERT_FALSE(handles.empty());
  std::vector<uint8_t> word(4);
  HopPutU32(word.data(), handles.back());
  EXPECT_EQ(Req("W", LnkGroup::ReleaseHandle, 0, 0, word).result, 0u);
  memory.SetShortAnswers(false);
  const msgtest::Event again = Req("RW", LnkGroup::HandleByName, 0, 4, NameOf("MAIN.arr[10]"));
  router.PumpAll();
  EXPECT_EQ(again.result, 0u);
  EXPECT_EQ(memory.GrantCount(), 2u);
  data = device.AcquireSymbolData();
  EXPECT_GT(data->DynamicSymbolCount(), 8u);
  data->Release();
  handles.back() = again.data.size() == 4 ? HopGetU32(again.data.data()) : 0;
  for (uint32_t h : handles) {
    HopPutU32(word.data(), h);
    EXPECT_EQ(Req("W", LnkGroup::ReleaseHandle, 0, 0, word).result, 0u);
  }
  device.ReleaseSymbolData();  // gives the granted memory back
  router.PumpAll();
  memory.Close();
  device.log = nullptr;
  LnkSetModuleTimeSource(nullptr, nullptr);
}

}  // namespace
}  // namespace symtest
