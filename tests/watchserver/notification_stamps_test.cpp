// Stamps of device notifications, exact stream bytes pass by pass: clients with a level
// stamp by the level's time of the runtime's time interface (the requester's own level
// first, else the global level); oversampled arrays (per-element selections "a[T]")
// give one element per sub-pass, spread over the device's oversampling period.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/mx_time_levels.h"
#include "symbol_fixture.h"
#include "../support/lnk_notification_attrib.h"
#include "tests/support/result_print.h"

namespace {

using symtest::kByteGroup;

// Time the OS clock answers while StampClock is installed; no test here changes it, because each
// pass is given its time as an argument instead.
int64_t g_stampNow = 1000000;
int64_t StampClock(void*) { return g_stampNow; }

// Level n is n milliseconds ahead of the system time; counts its references.
struct LevelTimes : IMxTimeLevels {
  // AddRef adds one and Release takes one away, so refs is the number of references still held;
  // the level test expects 0 once the device is destroyed, which checks that every holder gave its
  // reference back.
  int refs = 0;
  int calls = 0;
  uint32_t AddRef() override { return uint32_t(++refs); }
  uint32_t Release() override { return uint32_t(--refs); }
  // Only the time-level and base interfaces are answered, and each successful query adds a
  // reference, so every query is one more reference to release.
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    if (iid != MxIids::TimeLevels && iid != MxIids::Base) return MX_E_NOINTERFACE;
    AddRef();
    *out = static_cast<IMxTimeLevels*>(this);
    return MX_OK;
  }
  // Worked example: level 2 at pass time 5000000 gives 5020000, the stamp of the first client in
  // the level test; calls counts every time the device asks for a level time.
  int64_t LevelTime(uint32_t level, int64_t now) override {
    ++calls;
    return now + int64_t(level) * 10000;
  }
};

// Hands out the shared LevelTimes as the level interface, adding a reference per request so that
// refs follows the number of holders; OversamplingPeriod reports the public period, which is 0
// until a test sets it.
class TimedDevice : public symtest::MemoryDevice {
 public:
  explicit TimedDevice(LevelTimes* times) : m_times(times) {}
  IMxBase* QueryLevelInterface() override {
    m_times->AddRef();
    return m_times;
  }
  int64_t OversamplingPeriod() const override { return period; }
  int64_t period = 0;

 private:
  LevelTimes* m_times;
};

class NotificationLevels : public msgtest::MessagingTest {
 protected:
  // The clock is installed before the messaging setup, and all four endpoints are opened before
  // the table download is sent from the client; the notification contexts must exist before any
  // watch is added, and Pass samples context 1.
  void SetUp() override {
    MxOsControl::SetClock(&StampClock, nullptr);
    MessagingTest::SetUp();
    Open(client);
    Open(other);
    Open(third);
    Open(device);
    dztest::LnkTableBuilder t;
    t.Symbol("MAIN.counter", "DINT", kByteGroup, 0, 4);
    t.Array("ARR_S", "INT", 8, {{0, 4}});
    t.Array("ARR_D", "DINT", 8, {{1, 2}});
    // Eight BIT elements packed into the single byte at 24 that MAIN.bits covers, so one sample of
    // it is one bit.
    t.Array("ARR_B", "BIT", 8, {{0, 8}}).Flags(0x20);
    // 4097 one-byte elements, used only by the refusal test to go past the sub-pass limit.
    t.Array("ARR_BIG", "BYTE", 4097, {{0, 4097}});
    t.Symbol("MAIN.samples", "ARR_S", kByteGroup, 8, 8);
    t.Symbol("MAIN.pair", "ARR_D", kByteGroup, 16, 8);
    t.Symbol("MAIN.bits", "ARR_B", kByteGroup, 24, 1);
    // Placed in another index group; it is only resolved and watched, never sampled.
    t.Symbol("MAIN.big", "ARR_BIG", 0x5000, 0, 4097);
    // Four bytes per element: v in bytes 0 and 1, then "on" at bit 16 and the three bits of "lvl"
    // at bits 17 to 19, all in byte 2.
    t.Struct("ST_Pt", 4).Member("v", "INT", 0, 2).BitMember("on", "BOOL", 16, 1).BitMember("lvl", "BYTE", 17, 3);
    t.Array("ARR_PT", "ST_Pt", 12, {{0, 3}});
    t.Symbol("MAIN.pts", "ARR_PT", kByteGroup, 32, 12);
    const auto block = t.Download2(0, 16);
    EXPECT_EQ(
        client.LnkWriteReq(device.OwnRoutingAddress(), 1, LnkGroup::SymbolDownload2, 0, uint32_t(block.size()), block.data()),
        MX_OK);
    ASSERT_EQ(client.events.back().result, 0u);
    // Notification contexts have to exist before any watch is added; Pass samples context 1.
    ASSERT_EQ(device.InitNotificationContexts(100000, 1), LnkErr::None);
    CLnkSymbolData* data = device.AcquireSymbolData();
    // 12 is the length of "MAIN.counter"; its static handle is the default target of Add and is
    // never released.
    counter = data->FindSymbol("MAIN.counter", 12)->handle;
    data->Release();
  }
  // The clients close first, and the device drops its clients before it closes and is destroyed;
  // owned may already be empty when a test has destroyed the device itself.
  void TearDown() override {
    for (auto* c : {&client, &other, &third}) c->MessagingClose();
    if (owned) {
      MxIgnore(device.DropAllClients(), "teardown");
      device.MessagingClose();
      owned.reset();  // its client map's nodes go with it
    }
    MessagingTest::TearDown();
    MxOsControl::SetClock(nullptr, nullptr);
  }
  // An empty write whose offset carries the value; 0xFFFFFFFF stands for no recorded response.
  uint32_t Write(msgtest::RecordingDevice& from, uint32_t group, uint32_t offset) {
    from.events.clear();
    EXPECT_EQ(from.LnkWriteReq(device.OwnRoutingAddress(), 1, group, offset, 0, nullptr), MX_OK);
    return from.events.empty() ? 0xFFFFFFFF : from.events.back().result;
  }
  // Handle 0 means the counter; only length and mode are set, and the notification handle of the
  // response is kept in lastHandle for later deletion.
  uint32_t Add(msgtest::RecordingDevice& from, uint32_t handle = 0, uint32_t length = 4,
               uint32_t mode = LnkTransMode::ServerCycle) {
    from.events.clear();
    LnkNotificationAttrib a;
    a.cbLength = length;
    a.nTransMode = mode;
    uint8_t wire[32];
    dztest::StoreAttrib(a, wire);
    EXPECT_EQ(from.LnkAddDeviceNotificationReq(device.OwnRoutingAddress(), 3, LnkGroup::ValueByHandle,
                                               handle != 0 ? handle : counter, wire),
              MX_OK);
    if (!from.events.empty()) lastHandle = from.events.back().handle;
    return from.events.empty() ? 0xFFFFFFFF : from.events.back().result;
  }
  // A dynamic handle of a symbol path (0 when refused).
  uint32_t HandleOf(const std::string& path) {
    // The path is sent without a terminating zero; any refusal, error result or reply that is not
    // 4 bytes gives 0.
    client.events.clear();
    EXPECT_EQ(client.LnkReadWriteReq(device.OwnRoutingAddress(), 1, LnkGroup::HandleByName, 0, 4, uint32_t(path.size()),
                                     reinterpret_cast<const uint8_t*>(path.data())),
              MX_OK);
    if (client.events.empty() || client.events.back().result != 0 || client.events.back().data.size() != 4) return 0;
    return HopGetU32(client.events.back().data.data());
  }
  // Precondition: the handle must name an existing dynamic entry, because the entry pointer is
  // read without a check; the count is read under the pool lock.
  uint32_t RefCount(uint32_t handle) {
    CLnkSymbolData* data = device.AcquireSymbolData();
    data->Pools().Lock();
    const uint32_t n = data->Pools().EntryAt(handle & kLnkHandleIndexMask)->refCnt;
    data->Pools().Unlock();
    data->Release();
    return n;
  }
  // The notification commands of one pass at time t, by target.
  std::vector<std::vector<uint8_t>> Pass(int64_t t) {
    // wire is cleared first, so only commands sent during this pass are kept, and only those that
    // are device notifications.
    wire.clear();
    device.SampleContext(1, t);
    std::vector<std::vector<uint8_t>> out;
    for (auto& w : wire)
      if (HopCmd_CmdId(w.data()) == LnkCmd::DeviceNotification) out.push_back(w);
    return out;
  }
  // The whole command of one stamp with one 4-byte sample.
  std::vector<uint8_t> Expected(const msgtest::RecordingDevice& to, uint32_t handle, uint64_t time, uint32_t value) {
    // Layout: a 32-byte header (target, source, command 8, flags 4, data length 32, invoke id 0 at
    // 28), then a stream of length 28 holding one stamp with its time and one sample (handle, size
    // 4, value).
    std::vector<uint8_t> e(64, 0);
    HopAddr_Store(to.OwnRoutingAddress(), e.data());
    HopAddr_Store(device.OwnRoutingAddress(), e.data() + 8);
    HopPutU16(e.data() + 16, 8);
    HopPutU16(e.data() + 18, 4);
    HopPutU32(e.data() + 20, 32);
    HopPutU32(e.data() + 32, 28);
    HopPutU32(e.data() + 36, 1);
    HopPutU64(e.data() + 40, time);
    HopPutU32(e.data() + 48, 1);
    HopPutU32(e.data() + 52, handle);
    HopPutU32(e.data() + 56, 4);
    HopPutU32(e.data() + 60, value);
    return e;
  }

  LevelTimes times;  // outlives the device, which holds it
  msgtest::RecordingDevice client, other, third;
  std::unique_ptr<TimedDevice> owned = std::make_unique<TimedDevice>(&times);
  TimedDevice& device = *owned;
  uint32_t counter = 0;
  uint32_t lastHandle = 0;
};

// A stamp of the stream: its time and its samples {notification handle, bytes}.
struct Stamp {
  uint64_t time;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> samples;
};

// The whole device-notification command of the stamps.
std::vector<uint8_t> Command(const HopAddr& to, const HopAddr& from, uint32_t invokeId,
                             const std::vector<Stamp>& stamps) {
  // Stream: a stamp count, then 12 bytes per stamp (time, sample count) and, per sample, handle,
  // size and bytes; for example one stamp with one 4-byte sample gives 4+12+8+4 = 28.
  std::vector<uint8_t> stream(4);
  HopPutU32(stream.data(), uint32_t(stamps.size()));
  for (const Stamp& st : stamps) {
    const size_t at = stream.size();
    stream.resize(at + 12);
    HopPutU64(stream.data() + at, st.time);
    HopPutU32(stream.data() + at + 8, uint32_t(st.samples.size()));
    for (const auto& [handle, bytes] : st.samples) {
      const size_t h = stream.size();
      stream.resize(h + 8);
      HopPutU32(stream.data() + h, handle);
      HopPutU32(stream.data() + h + 4, uint32_t(bytes.size()));
      stream.insert(stream.end(), bytes.begin(), bytes.end());
    }
  }
  std::vector<uint8_t> c(36, 0);
  HopAddr_Store(to, c.data());
  HopAddr_Store(from, c.data() + 8);
  HopPutU16(c.data() + 16, 8);
  HopPutU16(c.data() + 18, 4);
  // The data length counts the 4-byte stream length word that comes before the stream, so 28
  // becomes 32, as in Expected.
  HopPutU32(c.data() + 20, uint32_t(stream.size()) + 4);
  HopPutU32(c.data() + 28, invokeId);
  HopPutU32(c.data() + 32, uint32_t(stream.size()));
  c.insert(c.end(), stream.begin(), stream.end());
  return c;
}

TEST_F(NotificationLevels, StampsCarryTheTimeOfTheRequestersLevel) {
  HopPutU32(device.memory, 0x0A0B0C0D);
  ASSERT_EQ(Write(client, LnkGroup::ClientLevel, 0x0002), 0u);  // client: level 2
  ASSERT_EQ(Add(client), 0u);
  // other gets its watch before any global level exists, so its own level stays 0 and its stamps
  // carry the plain pass time even after the global level is set.
  ASSERT_EQ(Add(other), 0u);  // no level, no global level: the pass's time
  ASSERT_EQ(Write(other, LnkGroup::ClientLevel, 0x0403), 0u);  // global level 3 from now on
  ASSERT_EQ(Add(third), 0u);
  EXPECT_EQ(device.FindWatchClient(1, client.OwnRoutingAddress())->TimestampLevel(), 2u);
  EXPECT_EQ(device.FindWatchClient(1, other.OwnRoutingAddress())->TimestampLevel(), 0u);
  EXPECT_EQ(device.FindWatchClient(1, third.OwnRoutingAddress())->TimestampLevel(), 3u);

  for (int64_t t : {5000000, 5100000}) {
    SCOPED_TRACE(t);
    const auto cmds = Pass(t);
    ASSERT_EQ(cmds.size(), 3u);
    // Notification handles 1, 2 and 3 follow the order in which the watches were added; each pass
    // repeats the same stamps offset from its own time.
    EXPECT_EQ(cmds[0], Expected(client, 1, uint64_t(t) + 20000, 0x0A0B0C0D));
    EXPECT_EQ(cmds[1], Expected(other, 2, uint64_t(t), 0x0A0B0C0D));
    EXPECT_EQ(cmds[2], Expected(third, 3, uint64_t(t) + 30000, 0x0A0B0C0D));
  }
  EXPECT_EQ(times.calls, 4);  // once per pass of each client with a level
  // The clients hold the interface until they end, the device while a level is set.
  EXPECT_EQ(times.refs, 3);
  EXPECT_EQ(device.DropAllClients(), LnkErr::None);
  EXPECT_EQ(times.refs, 1);
  device.MessagingClose();
  owned.reset();
  EXPECT_EQ(times.refs, 0);
}

// Per case: the device's oversampling period, the watches {path, sample size, mode} and
// the stamps of each pass (time offsets from the pass; handles as 1 + watch index).
TEST_F(NotificationLevels, OversampledArraysGiveOneElementPerSubPass) {
  HopPutU64(device.memory + 8, 0x0404030302020101ull);   // MAIN.samples: 0x0101 .. 0x0404
  HopPutU64(device.memory + 16, 0x2222222211111111ull);  // MAIN.pair
  device.memory[24] = 0xB2;                              // MAIN.bits: 0,1,0,0,1,1,0,1
  using B = std::vector<uint8_t>;
  struct Watch {
    const char* path;
    uint32_t length;
    uint32_t mode;
  };
  struct Case {
    const char* name;
    int64_t period;
    std::vector<Watch> watches;
    std::vector<std::pair<int64_t, std::vector<std::pair<uint32_t, B>>>> stamps;
  };
  const uint32_t cyc = LnkTransMode::ServerCycle;
  // First case: 40000 over the four elements of samples gives sub-passes 10000 apart, and the two
  // elements of pair fall on offsets 0 and 20000.
  const std::vector<Case> cases = {
      {"two factors over 4 ms: sub-passes to their least common multiple",
       40000,
       {{"MAIN.samples[T]", 2, cyc}, {"MAIN.pair[T]", 4, LnkTransMode::EveryCall}},
       {{0, {{1, {1, 1}}, {2, {0x11, 0x11, 0x11, 0x11}}}},
        {10000, {{1, {2, 2}}}},
        {20000, {{1, {3, 3}}, {2, {0x22, 0x22, 0x22, 0x22}}}},
        {30000, {{1, {4, 4}}}}}},
      {"no period (every device class here): the first element only",
       0,
       {{"MAIN.samples[t]", 2, cyc}, {"MAIN.pair[T]", 4, cyc}},
       {{0, {{1, {1, 1}}, {2, {0x11, 0x11, 0x11, 0x11}}}}}},
      {"a bit array: one bit per sample", 80000, {{"MAIN.bits[T]", 1, 16}},
       {{0, {{1, {0}}}}, {10000, {{1, {1}}}}, {20000, {{1, {0}}}}, {30000, {{1, {0}}}},
        {40000, {{1, {1}}}}, {50000, {{1, {1}}}}, {60000, {{1, {0}}}}, {70000, {{1, {1}}}}}},
      {"a sample size that does not divide the array: no elements, other watches as ever",
       40000,
       {{"MAIN.samples[T]", 4, cyc}, {"MAIN.counter", 4, cyc}},
       {{0, {{2, {0x0D, 0x0C, 0x0B, 0x0A}}}}}},
      {"on change: oversampled arrays give nothing", 40000, {{"MAIN.samples[T]", 2, LnkTransMode::ServerOnChange}}, {}},
      {"a member of every element of an array of structures: its bytes and its bits",
       30000,
       {{"MAIN.pts[T].v", 2, cyc}, {"MAIN.pts[T].lvl", 1, cyc}},
       {{0, {{1, {0x11, 0x01}}, {2, {5}}}}, {10000, {{1, {0x22, 0x02}}, {2, {2}}}}, {20000, {{1, {0x33, 0x03}}, {2, {7}}}}}},
      {"a sample size other than the member's: no elements", 30000, {{"MAIN.pts[T].v", 4, cyc}}, {}},
  };
  // MAIN.pts: per element v = 0x0111 x (k + 1), bit "on" and the 3 bits "lvl" behind it.
  const uint8_t pts[12] = {0x11, 0x01, 0x0B, 0, 0x22, 0x02, 0x04, 0, 0x33, 0x03, 0x0E, 0};
  // Element 0 has byte 2 = 0x0B: on = 1 and lvl = 0b101 = 5; element 1 has 0x04, so lvl = 2;
  // element 2 has 0x0E, so lvl = 7, as the struct case expects.
  std::memcpy(device.memory + 32, pts, sizeof(pts));
  HopPutU32(device.memory, 0x0A0B0C0D);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The period is set before the watches of the case are added.
    device.period = c.period;
    std::vector<uint32_t> handles, notes;
    for (const Watch& w : c.watches) {
      // The counter is watched through its static handle; every other path gets a dynamic handle.
      const uint32_t h = std::string(w.path) == "MAIN.counter" ? counter : HandleOf(w.path);
      ASSERT_NE(h, 0u) << w.path;
      ASSERT_EQ(Add(client, h, w.length, w.mode), 0u) << w.path;
      handles.push_back(h);
      notes.push_back(lastHandle);
    }
    for (int64_t t : {5000000, 5100000}) {
      const auto cmds = Pass(t);
      if (c.stamps.empty()) {
        EXPECT_TRUE(cmds.empty());
        continue;
      }
      std::vector<Stamp> want;
      for (const auto& [offset, samples] : c.stamps) {
        // Offsets add to the pass time, and sample indices are 1-based into the notification
        // handles returned for the watches in order.
        Stamp st{uint64_t(t + offset), {}};
        for (const auto& [index, bytes] : samples) st.samples.emplace_back(notes[index - 1], bytes);
        want.push_back(st);
      }
      // All stamps of one pass reach the client in a single command with invoke id 0.
      ASSERT_EQ(cmds.size(), 1u) << t;
      EXPECT_EQ(cmds[0], Command(client.OwnRoutingAddress(), device.OwnRoutingAddress(), 0, want)) << t;
    }
    // Deleting every watch and releasing the dynamic handles leaves the next case with no watches
    // left over; the static counter handle is left alone.
    for (uint32_t n : notes) EXPECT_EQ(device.DelNotification(client.OwnRoutingAddress(), 0, n), LnkErr::None);
    for (uint32_t h : handles)
      if ((h & kLnkHandleDynamic) != 0) {
        EXPECT_EQ(device.ReleaseHandle(h), LnkErr::None);
      }
  }
}

TEST_F(NotificationLevels, OversamplingBeyondTheSubPassLimitIsRefused) {
  const uint32_t big = HandleOf("MAIN.big[T]");  // 4097 elements
  ASSERT_NE(big, 0u);
  // A one-byte sample over 4097 elements is refused with 0x70B.
  EXPECT_EQ(Add(client, big, 1), 0x70Bu);
  // The count of 1 is the reference from HandleOf alone, and no watch client was created for the
  // requester.
  EXPECT_EQ(RefCount(big), 1u);  // the refused watch holds no reference
  EXPECT_EQ(device.FindWatchClient(1, client.OwnRoutingAddress()), nullptr);
  // Behind a selection only the parts of its elements; one selection per path.
  EXPECT_EQ(HandleOf("MAIN.samples[T].x"), 0u);
  EXPECT_EQ(HandleOf("MAIN.samples[T][T]"), 0u);
  EXPECT_NE(HandleOf("MAIN.samples[T any text]"), 0u);
  EXPECT_EQ(device.ReleaseHandle(big), LnkErr::None);
}

}  // namespace
