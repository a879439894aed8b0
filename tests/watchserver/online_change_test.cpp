// Online change: static and dynamic handles, bound handles and notifications across a
// table that adds, removes and changes symbols; a refused change that leaves everything
// as it was; pointer records and the re-targeting of pointer variables; merged blocks.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "symbol_fixture.h"
#include "watchserver/lnk_merged_blocks.h"
#include "watchserver/lnk_pointer_records.h"
#include "../support/lnk_notification_attrib.h"
#include "tests/support/result_print.h"

namespace symtest {
namespace {

int64_t g_now = 0;
int64_t TestClock(void*) { return g_now; }

// Memory behind the symbols, a log, and pointer values that it reports as offsets in
// its memory (so that pointer variables can be re-targeted).
class ChangeDevice : public MemoryDevice {
 public:
  RecordingLog log;
  bool convertPointers = false;
  CLnkLogSink* GetLogSink() override { return &log; }
  LnkError ConvertPointerValue(uint32_t mode, uint64_t* value) override {
    if (!convertPointers || mode != 1) return LnkErr::NotSupported;
    const uint64_t base = reinterpret_cast<uintptr_t>(memory);
    if (*value < base || *value >= base + kMemorySize) return LnkErr::NotSupported;
    *value -= base;
    return LnkErr::None;
  }
  // A download that lands while `landsOn` is being resolved, as one of another client
  // would: installed from within the resolution, before it looks at its table.
  std::vector<uint8_t> landing;
  std::string landsOn;
  LnkError GetHandleByName(CLnkSymbolData* data, const char* name, size_t length, uint32_t* handle,
                           bool noShare) override {
    if (!landing.empty() && std::string(name, length) == landsOn) {
      std::vector<uint8_t> block;
      block.swap(landing);
      EXPECT_EQ(InstallDownload(LnkGroup::SymbolDownload2, block.data(), uint32_t(block.size())), LnkErr::None);
    }
    return MemoryDevice::GetHandleByName(data, name, length, handle, noShare);
  }
};

class OnlineChange : public msgtest::MessagingTest {
 protected:
  void SetUp() override {
    g_now = 1000000;
    MxOsControl::SetClock(&TestClock, nullptr);
    MessagingTest::SetUp();
    Open(client);
    Open(device);
    device.SetServerIndex(0xFFFFFFFFu);
    ASSERT_EQ(device.InitNotificationContexts(100000, 1), LnkErr::None);
  }
  void TearDown() override {
    MxIgnore(device.DropAllClients(), "teardown");
    client.MessagingClose();
    device.MessagingClose();
    MessagingTest::TearDown();
    MxOsControl::SetClock(nullptr, nullptr);
  }
  msgtest::Event Request(const std::string& command, uint32_t group, uint32_t offset, uint32_t readLength,
                         const std::vector<uint8_t>& data) {
    return RouterRequest(client, device.OwnRoutingAddress(), command, group, offset, readLength, data);
  }
  uint32_t Download(const std::vector<uint8_t>& block) {
    return Request("W", LnkGroup::SymbolDownload2, 0, 0, block).result;
  }
  uint32_t Handle(const std::string& path) {
    msgtest::Event e = Request("RW", LnkGroup::HandleByName, 0, 4, NameOf(path));
    return e.result == 0 && e.data.size() == 4 ? HopGetU32(e.data.data()) : 0;
  }
  uint32_t Release(uint32_t handle) { return Request("W", LnkGroup::ReleaseHandle, handle, 0, {}).result; }
  // The value behind a handle as a little-endian number, or the error (with bit 63).
  uint64_t Value(uint32_t handle, uint32_t length = 4) {
    msgtest::Event e = Request("R", LnkGroup::ValueByHandle, handle, length, {});
    if (e.result != 0) return (1ull << 63) | e.result;
    uint64_t v = 0;
    for (size_t i = 0; i < e.data.size() && i < 8; ++i) v |= uint64_t(e.data[i]) << (8 * i);
    return v;
  }
  uint32_t Watch(uint32_t handle, uint32_t length) {
    LnkNotificationAttrib a;
    a.cbLength = length;
    a.nTransMode = LnkTransMode::ServerCycle;
    std::vector<uint8_t> wireAttrib(32);
    dztest::StoreAttrib(a, wireAttrib.data());
    client.events.clear();
    EXPECT_EQ(
        client.LnkAddDeviceNotificationReq(device.OwnRoutingAddress(), 3, LnkGroup::ValueByHandle, handle, wireAttrib.data()),
        MX_OK);
    return client.events.size() == 1 && client.events[0].result == 0 ? client.events[0].handle : 0;
  }
  // The samples (notification handle -> bytes) of one pass over context 1.
  std::map<uint32_t, std::vector<uint8_t>> Pass() {
    g_now += 10000000;
    wire.clear();
    device.SampleContext(1, g_now);
    std::map<uint32_t, std::vector<uint8_t>> out;
    for (auto& w : wire) {
      if (HopCmd_CmdId(w.data()) != LnkCmd::DeviceNotification || HopCmd_IsResponse(w.data())) continue;
      const uint8_t* p = w.data();
      size_t pos = 40;
      for (uint32_t s = 0, stamps = HopGetU32(p + 36); s < stamps; ++s) {
        const uint32_t n = HopGetU32(p + pos + 8);
        pos += 12;
        for (uint32_t k = 0; k < n; ++k) {
          const uint32_t size = HopGetU32(p + pos + 4);
          out[HopGetU32(p + pos)].assign(p + pos + 8, p + pos + 8 + size);
          pos += 8 + size;
        }
      }
    }
    return out;
  }
  uint32_t UsedDynamic() {
    CLnkSymbolData* data = device.AcquireSymbolData();
    const uint32_t used = data != nullptr ? data->UsedDynamicSymbols() : 0;
    if (data != nullptr) data->Release();
    return used;
  }
  void Put(uint32_t at, uint32_t value) { HopPutU32(device.memory + at, value); }

  msgtest::RecordingDevice client;
  ChangeDevice device;
};

// Before: Keep, Gone, S and T of ST_A, U of ST_B, a slot. After: Keep moved, Gone
// removed, New added, S moved, T.y grown to 4 bytes, U's member hi removed.
dztest::LnkTableBuilder Before() {
  dztest::LnkTableBuilder t;
  t.Struct("ST_A", 8).Member("x", "DINT", 0, 4).Member("y", "INT", 4, 2);
  t.Struct("ST_B", 4).Member("lo", "INT", 0, 2).Member("hi", "INT", 2, 2);
  t.Symbol("Keep", "DINT", kByteGroup, 0, 4);
  t.Symbol("Gone", "DINT", kByteGroup, 4, 4);
  t.Symbol("S", "ST_A", kByteGroup, 8, 8);
  t.Symbol("T", "ST_A", kByteGroup, 16, 8);
  t.Symbol("U", "ST_B", kByteGroup, 24, 4);
  t.Symbol("Slot", "DINT", 0xF01D, 0, 4);
  return t;
}

dztest::LnkTableBuilder After() {
  dztest::LnkTableBuilder t;
  t.Struct("ST_A", 8).Member("x", "DINT", 0, 4).Member("y", "INT", 4, 2);
  t.Struct("ST_A2", 8).Member("x", "DINT", 0, 4).Member("y", "DINT", 4, 4);
  t.Struct("ST_B", 4).Member("lo", "INT", 0, 2);
  t.Symbol("Keep", "DINT", kByteGroup, 40, 4);
  t.Symbol("New", "DINT", kByteGroup, 44, 4);
  t.Symbol("S", "ST_A", kByteGroup, 48, 8);
  t.Symbol("T", "ST_A2", kByteGroup, 16, 8);
  t.Symbol("U", "ST_B", kByteGroup, 24, 4);
  t.Symbol("Slot", "DINT", 0xF01D, 0, 4);
  return t;
}

// A name that meets a table an online change replaced while it was being resolved is
// resolved again in the table installed now, by every request that names symbols: the
// answer is the new table's (S moved from 8 to 48), never 0x716 or "unknown".
TEST_F(OnlineChange, ANameThatMeetsASwitchedTableIsResolvedInTheNewOne) {
  ASSERT_EQ(Download(Before().Download2(0, 16)), 0u);
  Put(8, 333);
  Put(48, 555);
  const std::string json = "{\"symbol\":\"S.x\"}";
  const std::vector<uint8_t> jsonText(json.c_str(), json.c_str() + json.size() + 1);
  const struct {
    const char* what;
    uint32_t group;
    uint32_t readLength;
    std::vector<uint8_t> data;
    std::string answer;  // hex, or the JSON reply
  } cases[] = {
      {"handle by name", LnkGroup::HandleByName, 4, NameOf("S.x"), "value 555"},
      {"value by name", LnkGroup::ValueByName, 4, NameOf("S.x"), "2b 02 00 00"},
      {"location by name", LnkGroup::InfoByName, 12, NameOf("S.x"), "20 40 00 00 30 00 00 00 04 00 00 00"},
      {"JSON", LnkGroup::Json, 256, jsonText, "{\"symbol\":\"S.x\",\"value\":555}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Before again (an online change back), and the change to After on its way.
    ASSERT_EQ(Download(Before().Download2(1, 16)), 0u);
    device.landing = After().Download2(1, 16);
    device.landsOn = "S.x";
    const msgtest::Event e = Request("RW", c.group, 0, c.readLength, c.data);
    EXPECT_TRUE(device.landing.empty()) << "the change landed";
    ASSERT_EQ(e.result, 0u);
    if (c.group == LnkGroup::HandleByName) {
      ASSERT_EQ(e.data.size(), 4u);
      const uint32_t handle = HopGetU32(e.data.data());
      EXPECT_EQ(Value(handle), 555u);
      EXPECT_EQ(Release(handle), 0u);
    } else if (c.group == LnkGroup::Json) {
      EXPECT_EQ(std::string(e.data.begin(), e.data.end() - 1), c.answer);
    } else {
      EXPECT_EQ(dztest::ToHex(e.data), c.answer);
    }
    EXPECT_EQ(UsedDynamic(), 0u) << "every reference given back in the table that holds it";
  }
}

TEST_F(OnlineChange, HandlesAndNotificationsAcrossAChange) {
  ASSERT_EQ(Download(Before().Download2(0, 16)), 0u);
  Put(0, 111);
  Put(4, 222);
  Put(8, 333);
  const uint32_t keep = Handle("Keep"), gone = Handle("Gone");
  const uint32_t sx = Handle("S.x"), ty = Handle("T.y"), uhi = Handle("U.hi");
  const uint32_t sy = Handle("S.y");
  ASSERT_EQ(Handle("s.y"), sy);  // shared: reference count 2
  ASSERT_TRUE(keep != 0 && gone != 0 && sx != 0 && ty != 0 && uhi != 0 && sy != 0);
  ASSERT_NE(sx & kLnkHandleDynamic, 0u);
  // The slot holds S.x (one more reference).
  std::vector<uint8_t> bound(4);
  HopPutU32(bound.data(), sx);
  ASSERT_EQ(Request("W", LnkGroup::BindHandle, Handle("Slot"), 0, bound).result, 0u);
  const uint32_t wKeep = Watch(keep, 4), wGone = Watch(gone, 4), wSx = Watch(sx, 4), wUhi = Watch(uhi, 2);
  ASSERT_TRUE(wKeep != 0 && wGone != 0 && wSx != 0 && wUhi != 0);
  ASSERT_EQ(Pass().size(), 4u);

  device.log.lines.clear();
  ASSERT_EQ(Download(After().Download2(1, 4)), 0u);
  EXPECT_EQ(device.log.lines, std::vector<std::string>{
                                  "CLnkWatchServerR0::LnkSymbolDownload2 (Online Change) Symbol 'U.hi' removed"});
  Put(40, 444);
  Put(48, 555);
  // Static handles: kept for the symbols that stay, refused for the one removed; the
  // new symbol continues the numbers under the same prefix.
  EXPECT_EQ(Handle("Keep"), keep);
  EXPECT_EQ(Value(keep), 444u);
  EXPECT_EQ(Value(gone), (1ull << 63) | 0x710);
  const uint32_t added = Handle("New");
  EXPECT_EQ(added >> 24, keep >> 24);
  EXPECT_EQ(added & kLnkHandleIndexMask, 6u);
  // Dynamic handles: S.x keeps its number and follows S; T.y changed size (0x722);
  // U.hi is gone (0x710).
  EXPECT_EQ(Value(sx), 555u);
  EXPECT_EQ(Handle("S.x"), sx);
  EXPECT_EQ(Release(sx), 0u);
  EXPECT_EQ(Value(ty), (1ull << 63) | 0x722);
  EXPECT_EQ(Value(uhi, 2), (1ull << 63) | 0x710);
  // Notifications: the surviving watches sample the new places; those of removed
  // symbols end with one empty sample each and are gone afterwards.
  auto samples = Pass();
  ASSERT_EQ(samples.size(), 4u);
  EXPECT_EQ(HopGetU32(samples[wKeep].data()), 444u);
  EXPECT_EQ(HopGetU32(samples[wSx].data()), 555u);
  EXPECT_TRUE(samples[wGone].empty());
  EXPECT_TRUE(samples[wUhi].empty());
  samples = Pass();
  EXPECT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples.count(wGone) + samples.count(wUhi), 0u);

  // Reference counts came along: S.y twice, S.x by the client, the watch and the
  // slot; the kept entries once each by the client.
  EXPECT_EQ(Release(sy), 0u);
  EXPECT_EQ(Value(sy, 2), 0u);
  EXPECT_EQ(Release(sy), 0u);
  EXPECT_EQ(Release(sy), 0x703u);
  EXPECT_EQ(Release(ty), 0u);
  EXPECT_EQ(Release(uhi), 0u);
  EXPECT_EQ(Release(uhi), 0x703u);
  EXPECT_EQ(Release(sx), 0u);  // the client's first reference
  client.events.clear();
  EXPECT_EQ(client.LnkDelDeviceNotificationReq(device.OwnRoutingAddress(), 4, wSx), MX_OK);
  ASSERT_EQ(client.events.size(), 1u);
  EXPECT_EQ(client.events[0].result, 0u);
  EXPECT_EQ(Value(sx), 555u);  // the slot still holds it
  std::vector<uint8_t> none(4, 0);
  ASSERT_EQ(Request("W", LnkGroup::BindHandle, Handle("Slot"), 0, none).result, 0u);
  EXPECT_EQ(Value(sx), (1ull << 63) | 0x710);
  EXPECT_EQ(UsedDynamic(), 0u);
}

TEST_F(OnlineChange, DynamicSymbolsMadeStaticOrKeptOverManyChanges) {
  ASSERT_EQ(Download(Before().Download2(0, 16)), 0u);
  const uint32_t sx = Handle("S.x");
  // A later table has a static symbol of that very name.
  dztest::LnkTableBuilder t = Before();
  t.Symbol("S.x", "DINT", kByteGroup, 60, 4);
  ASSERT_EQ(Download(t.Download2(1)), 0u);
  EXPECT_TRUE(device.log.Has("CLnkWatchServerR0::LnkSymbolDownload2 (Online Change) Symbol 'S.x' changed from dynamic to static"));
  EXPECT_EQ(Value(sx), (1ull << 63) | 0x710);
  // Kept entries keep their place over further changes until released.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Download(Before().Download2(1)), 0u);
  EXPECT_EQ(Value(sx), (1ull << 63) | 0x710);
  EXPECT_EQ(Release(sx), 0u);
  EXPECT_EQ(UsedDynamic(), 0u);
  // A dynamic symbol made after the changes takes a free handle.
  const uint32_t sy = Handle("S.y");
  EXPECT_EQ(Value(sy, 2), 0u);
  // A plain download ends every handle.
  ASSERT_EQ(Download(Before().Download2(0)), 0u);
  EXPECT_EQ(Value(sy, 2), (1ull << 63) | 0x711);
}

// Selections of an array ("A[T]", with a member behind it) are resolved again by their
// path text and follow the array to its new place.
TEST_F(OnlineChange, SelectionsFollowTheirArray) {
  auto table = [](uint32_t at) {
    dztest::LnkTableBuilder t = Before();
    t.Array("ARR_A", "ST_A", 16, {{0, 2}});
    t.Symbol("A", "ARR_A", kByteGroup, at, 16);
    return t;
  };
  ASSERT_EQ(Download(table(32).Download2(0, 16)), 0u);
  const uint32_t whole = Handle("A[T]"), y = Handle("A[t].y");
  ASSERT_TRUE(whole != 0 && y != 0);
  ASSERT_EQ(Download(table(64).Download2(1, 16)), 0u);
  for (const auto& l : device.log.lines) EXPECT_EQ(l.find("Online Change"), std::string::npos) << l;
  Put(68, 0x0202);
  EXPECT_EQ(Handle("A[t].y"), y);
  EXPECT_EQ(Handle("A[T]"), whole);
  EXPECT_EQ(Value(y, 2), 0x0202u);
  for (uint32_t h : {whole, whole, y, y}) EXPECT_EQ(Release(h), 0u);
  EXPECT_EQ(UsedDynamic(), 0u);
}

// Old pools full to the last entry, and a new table that asks for fewer: the new
// table makes room for every handle of the old one and for resolving the paths again.
TEST_F(OnlineChange, EveryHandleHasAPlaceInTheNewTable) {
  ASSERT_EQ(Download(Before().Download2(0, 6)), 0u);
  std::vector<uint32_t> handles;
  for (const char* p : {"S.x", "S.y", "T.x", "T.y", "U.lo", "U.hi"}) handles.push_back(Handle(p));
  ASSERT_EQ(Download(Before().Download2(1, 2)), 0u);
  for (uint32_t h : handles) EXPECT_EQ(Value(h, 2) >> 63, 0u) << std::hex << h;
  for (uint32_t h : handles) EXPECT_EQ(Release(h), 0u);
  EXPECT_EQ(UsedDynamic(), 0u);
}

// Online changes again and again with handles held: the pools of each new table keep
// the size the first change gave them (a place for each handle in use and room to
// resolve paths again), so memory stays flat however many changes come.
TEST_F(OnlineChange, PoolsKeepTheirSizeOverManyChanges) {
  ASSERT_EQ(Download(Before().Download2(0, 16)), 0u);
  Put(8, 5);
  std::vector<uint32_t> handles;
  for (const char* p : {"S.x", "T.x", "U.lo"}) handles.push_back(Handle(p));
  auto entries = [&] {
    CLnkSymbolData* data = device.AcquireSymbolData();
    const uint32_t n = data->DynamicSymbolCount();
    data->Release();
    return n;
  };
  ASSERT_EQ(Download(Before().Download2(1, 16)), 0u);
  const uint32_t first = entries();
  for (int i = 0; i < 50; ++i) {
    // A handle taken and given back between changes moves the free list on.
    const uint32_t h = Handle("S.y");
    EXPECT_EQ(Release(h), 0u);
    ASSERT_EQ(Download(Before().Download2(1, 16)), 0u);
  }
  EXPECT_EQ(entries(), first);
  EXPECT_EQ(Value(handles[0]), 5u);
  for (uint32_t h : handles) EXPECT_EQ(Release(h), 0u);
  EXPECT_EQ(UsedDynamic(), 0u);
}

// A table prepared first and installed afterwards is installed as prepared.
TEST_F(OnlineChange, APreparedTableIsInstalledAsPrepared) {
  ASSERT_EQ(Download(Before().Download2(0, 16)), 0u);
  Put(48, 9);
  const uint32_t sx = Handle("S.x"), keep = Handle("Keep");
  const std::vector<uint8_t> b = After().Download2(1, 4);
  CLnkSymbolData* next =
      CLnkSymbolData::Create(b.data(), b.data() + 64, b.data() + 64 + HopGetU32(b.data() + 8), nullptr);
  ASSERT_NE(next, nullptr);
  ASSERT_EQ(device.PrepareOnlineChange(next), LnkErr::None);
  EXPECT_TRUE(next->Prepared());
  EXPECT_EQ(next->UsedDynamicSymbols(), 1u);  // S.x, under its handle
  ASSERT_EQ(device.LnkSymbolDownload2(next), LnkErr::None);
  EXPECT_EQ(Handle("Keep"), keep);
  EXPECT_EQ(Value(sx), 9u);
  EXPECT_EQ(Release(sx), 0u);
  EXPECT_EQ(Release(sx), 0x703u);
  EXPECT_EQ(UsedDynamic(), 0u);
}

// Clients work between the readying of a table and its installation: they take,
// share, give back and bind handles. Installing brings each handle over as it stands
// then, refusing none for it; whether clients changed anything or not, a path the new
// table no longer names is logged once, when the table goes in.
TEST_F(OnlineChange, HandlesChangedAfterReadyingAreBroughtOverAtInstallation) {
  for (const bool clientsWork : {true, false}) {
    SCOPED_TRACE(clientsWork ? "clients work meanwhile" : "no client works meanwhile");
    ASSERT_EQ(Download(Before().Download2(0, 16)), 0u);
    Put(48, 9);
    Put(52, 5);
    const uint32_t sx = Handle("S.x"), tx = Handle("T.x"), uhi = Handle("U.hi");
    ASSERT_TRUE(sx != 0 && tx != 0 && uhi != 0);
    const std::vector<uint8_t> b = After().Download2(1, 4);
    CLnkSymbolData* next =
        CLnkSymbolData::Create(b.data(), b.data() + 64, b.data() + 64 + HopGetU32(b.data() + 8), nullptr);
    ASSERT_NE(next, nullptr);
    device.log.lines.clear();
    ASSERT_EQ(device.PrepareOnlineChange(next), LnkErr::None);
    EXPECT_EQ(device.log.lines, std::vector<std::string>{}) << "readying installs nothing";
    uint32_t sy = 0;
    if (clientsWork) {
      sy = Handle("S.y");                // taken
      EXPECT_EQ(Handle("S.x"), sx);      // shared
      EXPECT_EQ(Release(tx), 0u);        // given back
      std::vector<uint8_t> bound(4);     // bound into the slot
      HopPutU32(bound.data(), sy);
      ASSERT_EQ(Request("W", LnkGroup::BindHandle, Handle("Slot"), 0, bound).result, 0u);
    }
    ASSERT_EQ(device.LnkSymbolDownload2(next), LnkErr::None);
    EXPECT_EQ(device.log.lines,
              std::vector<std::string>{"CLnkWatchServerR0::LnkSymbolDownload2 (Online Change) Symbol 'U.hi' removed"});
    EXPECT_EQ(Value(sx), 9u);
    EXPECT_EQ(Value(uhi, 2), (1ull << 63) | 0x710);
    EXPECT_EQ(Release(uhi), 0u);
    if (clientsWork) {
      EXPECT_EQ(Value(sy, 2), 5u);
      EXPECT_EQ(Value(tx) >> 63, 1u) << "given back before the change";
      EXPECT_EQ(Release(sx), 0u);
      EXPECT_EQ(Release(sy), 0u);
      EXPECT_EQ(Value(sy, 2), 5u) << "the slot still holds it";
      std::vector<uint8_t> none(4, 0);
      ASSERT_EQ(Request("W", LnkGroup::BindHandle, Handle("Slot"), 0, none).result, 0u);
    } else {
      EXPECT_EQ(Release(tx), 0u);
    }
    EXPECT_EQ(Release(sx), 0u);
    EXPECT_EQ(Release(sx), 0x703u);
    EXPECT_EQ(UsedDynamic(), 0u);
  }
}

// A table readied for an installed table that another change (a download or a merged
// block) has replaced since is readied again against the table installed now and goes
// in: the handles clients took before readying, between readying and the other change
// and after it all land in it, a path it no longer names is logged once, and nothing
// readying carried from the replaced table stays behind.
TEST_F(OnlineChange, ATableReadiedForAReplacedTableIsReadiedAgainAndInstalled) {
  for (const bool merge : {false, true}) {
    SCOPED_TRACE(merge ? "a block merged meanwhile" : "a table downloaded meanwhile");
    ASSERT_EQ(Download(Before().Download2(0, 16)), 0u);
    const uint32_t sx = Handle("S.x"), uhi = Handle("U.hi");
    const std::vector<uint8_t> b = After().Download2(1, 4);
    CLnkSymbolData* next =
        CLnkSymbolData::Create(b.data(), b.data() + 64, b.data() + 64 + HopGetU32(b.data() + 8), nullptr);
    ASSERT_NE(next, nullptr);
    ASSERT_EQ(device.PrepareOnlineChange(next), LnkErr::None);
    const uint32_t tx = Handle("T.x");
    dztest::LnkTableBuilder extra;
    extra.Symbol("M", "DINT", kByteGroup, 100, 4);
    const std::vector<uint8_t> block = extra.Download();
    if (merge) {
      ASSERT_EQ(device.AddSymData(&block, block.data(), uint32_t(block.size())), MX_OK);
    } else {
      ASSERT_EQ(Download(Before().Download2(1, 16)), 0u);
    }
    const uint32_t ulo = Handle("U.lo");
    ASSERT_TRUE(sx != 0 && uhi != 0 && tx != 0 && ulo != 0);
    device.log.lines.clear();
    ASSERT_EQ(device.LnkSymbolDownload2(next), LnkErr::None);
    EXPECT_EQ(device.log.lines,
              std::vector<std::string>{"CLnkWatchServerR0::LnkSymbolDownload2 (Online Change) Symbol 'U.hi' removed"});
    EXPECT_EQ(Handle("Gone"), 0u);
    EXPECT_EQ(Handle("M"), 0u);
    Put(48, 9);
    Put(16, 8);
    Put(24, 3);
    EXPECT_EQ(Value(sx), 9u);
    EXPECT_EQ(Value(tx), 8u);
    EXPECT_EQ(Value(ulo, 2), 3u);
    EXPECT_EQ(Value(uhi, 2), (1ull << 63) | 0x710);
    for (uint32_t h : {sx, uhi, tx, ulo}) EXPECT_EQ(Release(h), 0u);
    EXPECT_EQ(UsedDynamic(), 0u);
  }
}

// Readying it again is all that can refuse a table readied for a replaced table: memory
// running out at a step of it refuses the table with one line that says why and leaves
// the installed table and the handles clients hold as they were.
TEST_F(OnlineChange, ATableThatCannotBeReadiedAgainIsRefusedWithItsLine) {
  bool refused = false, installed = false;
  for (uint64_t n = 1; n <= 32 && !installed; ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(Download(Before().Download2(0, 16)), 0u);
    Put(8, 7);
    const uint32_t sx = Handle("S.x");
    const std::vector<uint8_t> b = After().Download2(1, 4);
    CLnkSymbolData* next =
        CLnkSymbolData::Create(b.data(), b.data() + 64, b.data() + 64 + HopGetU32(b.data() + 8), nullptr);
    ASSERT_NE(next, nullptr);
    ASSERT_EQ(device.PrepareOnlineChange(next), LnkErr::None);
    ASSERT_EQ(Download(Before().Download2(1, 16)), 0u);
    device.log.lines.clear();
    MxOsControl::FailAllocation(n);
    const LnkError result = device.LnkSymbolDownload2(next);
    MxOsControl::FailAllocation(0);
    if (result == LnkErr::None) {
      installed = true;
      EXPECT_EQ(Handle("Gone"), 0u);
    } else {
      refused = true;
      EXPECT_EQ(result, LnkErr::NoMemory);
      EXPECT_EQ(device.log.lines, std::vector<std::string>{"Online change not installed: not enough memory for the "
                                                           "handles that clients hold."});
      EXPECT_NE(Handle("Gone"), 0u);
      EXPECT_EQ(Value(sx), 7u);
    }
    EXPECT_EQ(Release(sx), 0u);
    EXPECT_EQ(UsedDynamic(), 0u);
  }
  EXPECT_TRUE(refused);
  EXPECT_TRUE(installed);
}

// A readied table that goes in as a plain table keeps nothing readying carried into
// it: neither after the installed table was released, nor when it has no online flag.
// A dynamic handle of the table before never works in it, and no pool entry stays in
// use that no client holds.
TEST_F(OnlineChange, AReadiedTableInstalledPlainKeepsNothingOfTheTableBefore) {
  const struct {
    const char* what;
    bool release;
    uint32_t flags;
  } cases[] = {
      {"the installed table released before", true, 1},
      {"a table without the online flag", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(Download(Before().Download2(0, 16)), 0u);
    const uint32_t sx = Handle("S.x");
    ASSERT_NE(sx, 0u);
    const std::vector<uint8_t> b = After().Download2(c.flags, 4);
    CLnkSymbolData* next =
        CLnkSymbolData::Create(b.data(), b.data() + 64, b.data() + 64 + HopGetU32(b.data() + 8), nullptr);
    ASSERT_NE(next, nullptr);
    ASSERT_EQ(device.PrepareOnlineChange(next), LnkErr::None);
    if (c.release) device.ReleaseSymbolData();
    ASSERT_EQ(device.LnkSymbolDownload2(next), LnkErr::None);
    EXPECT_EQ(UsedDynamic(), 0u);
    Put(48, 9);
    EXPECT_EQ(Value(sx) >> 63, 1u) << "a handle of the table before";
    EXPECT_NE(Release(sx), 0u);
    const uint32_t fresh = Handle("S.x");
    EXPECT_EQ(Value(fresh), 9u);
    EXPECT_EQ(Release(fresh), 0u);
    EXPECT_EQ(UsedDynamic(), 0u);
  }
}

// Interface pointers held in symbol memory: the new table takes a reference on each
// of its own, the old table gives back each of its.
TEST_F(OnlineChange, InterfaceReferencesMoveToTheNewTable) {
  struct Counted : IMxBase {
    int refs = 1;
    uint32_t AddRef() override { return uint32_t(++refs); }
    MxResult QueryInterface(const MxGuid&, void**) override { return MX_E_NOINTERFACE; }
    uint32_t Release() override { return uint32_t(--refs); }
  } one, two;
  IMxBase* p = &one;
  std::memcpy(device.memory + 64, &p, sizeof p);
  p = &two;
  std::memcpy(device.memory + 72, &p, sizeof p);
  dztest::LnkTableBuilder t = Before();
  t.Symbol("I.one", "I_Thing", kByteGroup, 64, 8).Flags(0x10);
  ASSERT_EQ(Download(t.Download2()), 0u);
  t.Symbol("I.two", "I_Thing", kByteGroup, 72, 8).Flags(0x10);
  ASSERT_EQ(Download(t.Download2(1)), 0u);
  EXPECT_EQ(one.refs, 1);
  EXPECT_EQ(two.refs, 2);
  ASSERT_EQ(Download(Before().Download2(1)), 0u);
  EXPECT_EQ(one.refs, 0);
  EXPECT_EQ(two.refs, 1);
}

TEST_F(OnlineChange, ARefusedChangeLeavesEverythingAsItWas) {
  const std::vector<uint8_t> change = After().Download2(1, 4);
  std::vector<uint8_t> broken = change;
  HopPutU32(broken.data() + 64, 0);  // first symbol record of length 0
  // Refused blocks, and memory running out at any step of the change.
  for (uint64_t n = 0; n <= 16; ++n) {
    SCOPED_TRACE(n);
    ASSERT_EQ(Download(Before().Download2(0, 16)), 0u);
    Put(8, 77);
    const uint32_t sx = Handle("S.x"), keep = Handle("Keep"), gone = Handle("Gone");
    if (n == 0) {
      EXPECT_EQ(Download(broken), 0x70Au);
    } else {
      client.events.clear();
      MxOsControl::FailAllocation(n);
      // The request itself may be what finds no memory; its answer is checked below either way.
      const MxResult sent = client.LnkWriteReq(device.OwnRoutingAddress(), 1, LnkGroup::SymbolDownload2, 0,
                                               uint32_t(change.size()), change.data());
      EXPECT_TRUE(sent == MX_OK || sent == MX_E_NO_MEMORY) << sent.Word();
      MxOsControl::FailAllocation(0);
      router.PumpAll();
      if (Handle("New") != 0) {  // the change went through after all
        EXPECT_EQ(Value(sx), 0u);
        EXPECT_EQ(Value(gone), (1ull << 63) | 0x710);
        EXPECT_EQ(Release(sx), 0u);
        continue;
      }
    }
    EXPECT_EQ(Value(sx), 77u);
    EXPECT_EQ(Handle("Keep"), keep);
    EXPECT_EQ(Handle("Gone"), gone);
    EXPECT_EQ(Release(sx), 0u);
    EXPECT_EQ(UsedDynamic(), 0u);
  }
}

}  // namespace
}  // namespace symtest
