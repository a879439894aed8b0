// Device notifications: add and delete through the router, sampling cycle by cycle in
// every transmission mode with the exact command bytes, buffer splits, the delivery
// failure rules and the limits of sizes, contexts and handles.
#include <gtest/gtest.h>

#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "symbol_fixture.h"
#include "../support/lnk_notification_attrib.h"
#include "tests/support/result_print.h"
#include "tests/support/lnk_watch_server_probe.h"

namespace {

using symtest::kByteGroup;

// The time the installed clock hook reports. Tests set it before each add and pass, so window
// starts and sample stamps depend only on the values the test chooses.
int64_t g_notifyNow = 0;
// Installed through MxOsControl::SetClock in SetUp. It ignores its context pointer and returns
// g_notifyNow.
int64_t NotifyClock(void*) { return g_notifyNow; }

// Fills an attribute and serialises it with StoreAttrib into a 32-byte buffer. Add sends this wire
// form through the router, and SumUpAddNotification copies it into its 40-byte record.
std::vector<uint8_t> AttribBytes(uint32_t length, uint32_t mode, uint32_t maxDelay, uint32_t cycle) {
  LnkNotificationAttrib a;
  a.cbLength = length;
  a.nTransMode = mode;
  a.nMaxDelay = maxDelay;
  a.nCycleTime = cycle;
  std::vector<uint8_t> b(32);
  dztest::StoreAttrib(a, b.data());
  return b;
}

// Round-trips through AttribBytes and Load. The direct AddNotification calls therefore see the
// same field values that a routed request would decode.
LnkNotificationAttrib Attrib(uint32_t length, uint32_t mode, uint32_t maxDelay = 0, uint32_t cycle = 0) {
  return LnkNotificationAttrib::Load(AttribBytes(length, mode, maxDelay, cycle).data());
}

// One sample of a decoded notification stream.
struct Sample {
  // The stamp time shared by every sample listed under one stamp in the stream.
  uint64_t time;
  uint32_t handle;
  // The sample's payload. An empty payload marks a watch that is being ended.
  std::vector<uint8_t> bytes;
};

class NotificationTest : public symtest::SymbolTest {
 protected:
  // Rebuilds the device for each test: a download, then InitNotificationContexts, which also
  // leaves later adds without NotInitialised.
  void SetUp() override {
    // The clock is set before the base SetUp runs, so anything the base set-up does already sees
    // the fixed time 1000000.
    g_notifyNow = 1000000;
    MxOsControl::SetClock(&NotifyClock, nullptr);
    SymbolTest::SetUp();
    ASSERT_EQ(Download(symtest::SampleTable().Download2()), 0u);
    device.SetServerIndex(0xFFFFFFFFu);
    ASSERT_EQ(device.InitNotificationContexts(100000, 2), LnkErr::None);  // 10 ms, contexts 0..2
  }
  // Clients are dropped while the device is still open. Clearing the registry afterwards keeps the
  // minimum watch size written by one test out of the next.
  void TearDown() override {
    MxIgnore(device.DropAllClients(), "teardown");
    SymbolTest::TearDown();
    MxOsControl::SetClock(nullptr, nullptr);
    MxOsControl::RegClear();
  }
  // Add request through the router; the answer event.
  msgtest::Event Add(uint32_t handle, uint32_t length, uint32_t mode, uint32_t maxDelay = 0, uint32_t cycle = 0,
                     msgtest::RecordingDevice* from = nullptr, uint32_t group = LnkGroup::ValueByHandle) {
    // Requests come from the fixture's client unless another recording device is passed in.
    msgtest::RecordingDevice& c = from != nullptr ? *from : client;
    // Cleared so that the single answer event counted below belongs to this request.
    c.events.clear();
    auto a = AttribBytes(length, mode, maxDelay, cycle);
    EXPECT_EQ(c.LnkAddDeviceNotificationReq(device.OwnRoutingAddress(), 3, group, handle, a.data()), MX_OK);
    EXPECT_EQ(c.events.size(), 1u);
    // On a missing answer it returns a default Event, so the caller's result checks fail instead
    // of reading an empty vector.
    return c.events.empty() ? msgtest::Event{} : c.events.back();
  }
  // Notification commands routed by one pass over context ctx at time t.
  std::vector<std::vector<uint8_t>> Pass(int64_t t, uint32_t ctx = 1, uint32_t* flags = nullptr) {
    g_notifyNow = t;
    // Cleared so that only commands routed during this one SampleContext call are collected.
    wire.clear();
    uint32_t r = device.SampleContext(ctx, t);
    if (flags != nullptr) *flags = r;
    std::vector<std::vector<uint8_t>> out;
    for (auto& w : wire)
      if (HopCmd_CmdId(w.data()) == LnkCmd::DeviceNotification && !HopCmd_IsResponse(w.data())) out.push_back(w);
    return out;
  }
  // Walks one notification command. The u32 at 32 is the stream length and the u32 at 36 the stamp
  // count. Each stamp is a u64 time and a u32 sample count. Each sample is a u32 handle, a u32
  // size and that many bytes. Example: one 4-byte sample gives a stream of 4 + 12 + 8 + 4 = 28 and
  // a command of 64 bytes.
  static std::vector<Sample> Decode(const std::vector<uint8_t>& cmd) {
    std::vector<Sample> out;
    const uint8_t* p = cmd.data();
    EXPECT_EQ(HopCmd_Length(p), HopGetU32(p + 32) + 4);
    EXPECT_EQ(cmd.size(), 36u + HopGetU32(p + 32));
    const uint32_t stamps = HopGetU32(p + 36);
    size_t pos = 40;
    for (uint32_t s = 0; s < stamps; ++s) {
      const uint64_t time = HopGetU64(p + pos);
      const uint32_t n = HopGetU32(p + pos + 8);
      pos += 12;
      for (uint32_t k = 0; k < n; ++k) {
        Sample smp{time, HopGetU32(p + pos), {}};
        const uint32_t size = HopGetU32(p + pos + 4);
        smp.bytes.assign(p + pos + 8, p + pos + 8 + size);
        pos += 8 + size;
        out.push_back(smp);
      }
    }
    // Ending exactly at the command's end proves the stamp and sample counts cover every byte,
    // with nothing trailing.
    EXPECT_EQ(pos, cmd.size());
    return out;
  }
  // Sums WatchCount over every client of every context. Tests use it to check that deletes, read
  // errors and downloads really removed watches.
  uint32_t Watches() {
    uint32_t n = 0;
    for (uint32_t c = 0; c < device.NotificationContextCount(); ++c)
      for (int32_t i = 0; i < device.NotificationContext(c)->GetSize(); ++i)
        n += device.NotificationContext(c)->Get(i)->WatchCount();
    return n;
  }
  // Writes the first four bytes of device memory. The tests read this value back through the
  // MAIN.counter handle.
  void SetCounter(uint32_t v) { HopPutU32(device.memory + 0, v); }
};

TEST_F(NotificationTest, OneSampleStreamHasExactBytes) {
  SetCounter(0x11223344);
  auto ev = Add(HandleOf("MAIN.counter"), 4, LnkTransMode::ServerCycle);
  ASSERT_EQ(ev.result, 0u);
  // The first notification handle a freshly set up device hands out is 1.
  EXPECT_EQ(ev.handle, 1u);
  auto cmds = Pass(2000000);
  ASSERT_EQ(cmds.size(), 1u);
  // 64 bytes: a 36-byte command head followed by the 28-byte stream.
  std::vector<uint8_t> expect(64, 0);
  HopAddr_Store(client.OwnRoutingAddress(), expect.data());
  HopAddr_Store(device.OwnRoutingAddress(), expect.data() + 8);
  HopPutU16(expect.data() + 16, 8);
  HopPutU16(expect.data() + 18, 4);
  HopPutU32(expect.data() + 20, 32);  // stream + its length word
  HopPutU32(expect.data() + 32, 28);  // 4 + 12 + 8 + 4
  HopPutU32(expect.data() + 36, 1);
  // The only stamp is the pass time, because a server-cycle watch samples and sends in the same
  // pass.
  HopPutU64(expect.data() + 40, 2000000);
  HopPutU32(expect.data() + 48, 1);
  // Handle 1, a 4-byte size and the counter value form the single sample.
  HopPutU32(expect.data() + 52, 1);
  HopPutU32(expect.data() + 56, 4);
  HopPutU32(expect.data() + 60, 0x11223344);
  EXPECT_EQ(cmds[0], expect);
}

TEST_F(NotificationTest, ModesSampleByTheirRules) {
  // mode, maximum delay, cycle; then the passes with a value change before some of them.
  struct Case {
    uint32_t mode;
    uint32_t cycle;
    std::vector<int> expectSamples;  // per pass: samples sent
  };
  // Passes 300 ms apart; the value changes before the third. An on-change sample taken
  // while no change is pending waits in the buffer for the next window's end.
  const std::vector<Case> cases = {
      {LnkTransMode::NoTrans, 0, {0, 0, 0, 0}},
      {LnkTransMode::ClientCycle, 0, {0, 0, 0, 0}},
      {LnkTransMode::ClientOnChange, 0, {0, 0, 0, 0}},
      {LnkTransMode::Client1Req, 0, {0, 0, 0, 0}},
      {7, 0, {0, 0, 0, 0}},
      {LnkTransMode::ServerCycle, 0, {1, 1, 1, 1}},
      // cycle 500 ms against a server cycle of 10 ms: 495 ms between samples.
      {LnkTransMode::ServerCycle, 5000000, {1, 0, 1, 0}},
      {LnkTransMode::EveryCall, 0, {1, 1, 1, 1}},
      {LnkTransMode::ServerOnChange, 0, {1, 0, 0, 1}},
      {LnkTransMode::EveryCallOnChange, 0, {1, 0, 0, 1}},
      {16, 0, {1, 1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    SetCounter(5);
    g_notifyNow = 1000000;
    // For modes 5 and 6 the cycle field selects the context, so 0 is passed to place the watch in
    // context 1. Every other mode receives the case's own cycle.
    const uint32_t cycleOrContext = (c.mode == 5 || c.mode == 6) ? 0 : c.cycle;
    auto ev = Add(HandleOf("MAIN.counter"), 4, c.mode, 0, cycleOrContext);
    ASSERT_EQ(ev.result, 0u);
    // Modes below 16 are sampled in context 1. Modes from 16 up map to context mode − 15, so mode
    // 16 also runs in context 1.
    const uint32_t ctx = (c.mode == 5 || c.mode == 6) ? 1 : (c.mode >= 16 ? c.mode - 15 : 1);
    // With 100000 ticks as 10 ms, a step of 3000000 is 300 ms, and 30000000 lies well past any
    // window started at 1000000.
    int64_t t = 30000000;
    for (size_t pass = 0; pass < c.expectSamples.size(); ++pass) {
      if (pass == 2) SetCounter(6);
      auto cmds = Pass(t, ctx);
      size_t samples = 0;
      for (auto& cmd : cmds) samples += Decode(cmd).size();
      EXPECT_EQ(samples, size_t(c.expectSamples[pass])) << "pass " << pass;
      t += 3000000;
    }
    // Dropping the clients also drops the symbol table, and a fresh download leaves the contexts
    // uninitialised. Both steps are redone so each case starts with fresh handles.
    ASSERT_EQ(device.DropAllClients(), LnkErr::None);
    ASSERT_EQ(Download(symtest::SampleTable().Download2()), 0u);
    ASSERT_EQ(device.InitNotificationContexts(100000, 2), LnkErr::None);
  }
}

TEST_F(NotificationTest, OnChangeSendsTheValueAndHoldsTheDelayBitOnlyWhileAChangeIsPending) {
  SetCounter(7);
  ASSERT_EQ(Add(HandleOf("MAIN.counter"), 4, LnkTransMode::ServerOnChange, 1000000).result, 0u);
  uint32_t flags = 0;
  // The 1000000 passed as maximum delay above is 100 ms at this clock.
  auto cmds = Pass(3000000, 1, &flags);  // first pass: the value at once
  ASSERT_EQ(cmds.size(), 1u);
  auto s = Decode(cmds[0]);
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(HopGetU32(s[0].bytes.data()), 7u);
  // Unchanged for a long time: nothing, and no flush of an empty buffer.
  EXPECT_TRUE(Pass(3100000).empty());
  EXPECT_TRUE(Pass(9000000).empty());
  // A change inside the window waits for the window's end.
  SetCounter(8);
  // The change is sampled at 9100000 but held, because the delay window that began with the last
  // send has not run out.
  EXPECT_TRUE(Pass(9100000).empty());
  cmds = Pass(10200000);
  ASSERT_EQ(cmds.size(), 1u);
  s = Decode(cmds[0]);
  ASSERT_EQ(s.size(), 1u);
  // The stamp is the time the change was sampled, not the later send time of 10200000.
  EXPECT_EQ(s[0].time, 9100000u);
  EXPECT_EQ(HopGetU32(s[0].bytes.data()), 8u);
}

TEST_F(NotificationTest, ContextsOfTheModesAndTheirLimits) {
  const uint32_t h = HandleOf("MAIN.counter");
  // Mode 5 with cycle n uses context n + 1; contexts are 0..2 here.
  EXPECT_EQ(Add(h, 4, 5, 0, 1).result, 0u);
  EXPECT_EQ(device.NotificationContext(2)->GetSize(), 1);
  // Cycle 2 would select context 3, which does not exist yet. Mode 6 is refused in the same way.
  EXPECT_EQ(Add(h, 4, 5, 0, 2).result, LnkErr::InvalidParam.Number());
  EXPECT_EQ(Add(h, 4, 6, 0, 2).result, LnkErr::InvalidParam.Number());
  // Cycle 0xFFFFFFFF must not wrap to context 0.
  EXPECT_EQ(Add(h, 4, 5, 0, 0xFFFFFFFFu).result, LnkErr::InvalidParam.Number());
  // Mode 31 maps to context 16, beyond the current contexts until the count is raised just below.
  EXPECT_EQ(Add(h, 4, 31).result, LnkErr::InvalidParam.Number());
  ASSERT_EQ(device.SetNotificationContextCount(16), LnkErr::None);
  EXPECT_EQ(device.NotificationContext(2)->GetSize(), 1);  // kept
  // After SetNotificationCounter(16) the same request lands in context 16.
  EXPECT_EQ(Add(h, 4, 31).result, 0u);
  EXPECT_EQ(device.NotificationContext(16)->GetSize(), 1);
  // Mode 16 maps back to context 1.
  EXPECT_EQ(Add(h, 4, 16).result, 0u);
  EXPECT_EQ(device.NotificationContext(1)->GetSize(), 1);
  // Other groups and failing handles.
  EXPECT_EQ(Add(h, 4, 3, 0, 0, nullptr, 0x4020).result, LnkErr::NotSupported.Number());
  // Flipping bit 24 alters only the handle's top byte, and that alone yields WrongHandlePrefix.
  EXPECT_EQ(Add(h ^ 0x01000000u, 4, 3).result, LnkErr::WrongHandlePrefix.Number());
  // Keeps the top byte but replaces the rest with 0x7000.
  EXPECT_EQ(Add((h & 0xFF000000u) | 0x7000, 4, 3).result, LnkErr::OffsetNotServed.Number());
  // The symbol-version group is accepted with handle 0 and length 1.
  EXPECT_EQ(Add(0, 1, 3, 0, 0, nullptr, LnkGroup::SymbolVersion).result, 0u);
  ASSERT_EQ(device.DropAllClients(), LnkErr::None);  // the table goes with them
  // With the table gone, the old handle no longer resolves to a symbol.
  EXPECT_EQ(Add(h, 4, 3).result, LnkErr::SymbolNotFound.Number());
  ASSERT_EQ(Download(symtest::SampleTable().Download2()), 0u);
  // After a fresh download the contexts are uninitialised again until InitNotificationContexts
  // runs.
  EXPECT_EQ(Add(HandleOf("MAIN.counter"), 4, 3).result, LnkErr::NotInitialised.Number());
}

TEST_F(NotificationTest, WatchSizesFromTheRegistryAndSizesThatWouldWrap) {
  ASSERT_EQ(device.DropAllClients(), LnkErr::None);
  uint32_t v = 8192;
  // The registry minimum is written before the second device is built.
  MxOsControl::RegSetValue(kLnkRegKeySystem, kLnkRegMinWatchSize, &v, 4);
  symtest::MemoryDevice big;
  Open(big);
  ASSERT_EQ(big.InitNotificationContexts(0, 1), LnkErr::None);
  symtest::MemoryDevice* saved = nullptr;
  (void)saved;
  client.events.clear();
  std::vector<uint8_t> block = symtest::SampleTable().Download2();
  // Downloads through the router to the second device, because the Download helper serves the
  // fixture's device.
  EXPECT_EQ(client.LnkWriteReq(big.OwnRoutingAddress(), 1, LnkGroup::SymbolDownload2, 0, uint32_t(block.size()), block.data()),
            MX_OK);
  ASSERT_EQ(client.events.back().result, 0u);
  CLnkSymbolData* data = big.AcquireSymbolData();
  // 12 is the length of "MAIN.counter".
  const uint32_t h = data->FindSymbol("MAIN.counter", 12)->handle;
  data->Release();
  uint32_t handle = 0;
  // A new client may ask for size 0 (it gets the minimum); an existing one may not.
  EXPECT_EQ(big.AddNotification(client.OwnRoutingAddress(), 1, LnkGroup::ValueByHandle, h, Attrib(0, 3), &handle, 0), LnkErr::None);
  CLnkWatchClient* c = big.FindWatchClient(1, client.OwnRoutingAddress());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->WatchSize(), 8192u);
  EXPECT_EQ(big.AddNotification(client.OwnRoutingAddress(), 1, LnkGroup::ValueByHandle, h, Attrib(0, 3), &handle, 0),
            LnkErr::InvalidWatchSize);
  // Grown by a larger sample; a size whose buffer would not fit 32 bits is refused.
  EXPECT_EQ(big.AddNotification(client.OwnRoutingAddress(), 1, LnkGroup::ValueByHandle, h, Attrib(10000, 3), &handle, 0), LnkErr::None);
  EXPECT_EQ(c->WatchSize(), 10000u);
  EXPECT_EQ(big.AddNotification(client.OwnRoutingAddress(), 1, LnkGroup::ValueByHandle, h, Attrib(0xFFFFFFF0u, 3),
                                &handle, 0),
            LnkErr::InvalidWatchSize);
  const HopAddr other = HopAddr_Make(msgtest::kLocalNet, 999);
  // The same oversized request from an unknown address is refused without leaving a half-made
  // client behind, as the next check shows.
  EXPECT_EQ(big.AddNotification(other, 1, LnkGroup::ValueByHandle, h, Attrib(0xFFFFFFF0u, 3), &handle, 0),
            LnkErr::InvalidWatchSize);
  EXPECT_EQ(big.FindWatchClient(1, other), nullptr);
  // Sizes past the largest command are refused before anything is allocated, for a
  // new client and for growing one.
  const int64_t blocks = MxOsControl::LiveBlocks();
  EXPECT_EQ(big.AddNotification(other, 1, LnkGroup::ValueByHandle, h, Attrib(kLnkMaxWatchSize + 1, 3), &handle, 0),
            LnkErr::InvalidWatchSize);
  EXPECT_EQ(big.AddNotification(client.OwnRoutingAddress(), 1, LnkGroup::ValueByHandle, h, Attrib(kLnkMaxWatchSize + 1, 3),
                                &handle, 0),
            LnkErr::InvalidWatchSize);
  EXPECT_EQ(MxOsControl::LiveBlocks(), blocks);
  // The failed grow leaves the existing size untouched.
  EXPECT_EQ(c->WatchSize(), 10000u);
  MxIgnore(big.DropAllClients(), "teardown");
  big.MessagingClose();
  // 100 or nothing gives the floor.
  MxOsControl::RegClear();
  symtest::MemoryDevice plain;
  // Once the registry is cleared, a newly built device reports the 4096 floor.
  EXPECT_EQ(LnkWatchServerProbe::MinWatchSize(plain), 4096u);
}

TEST_F(NotificationTest, EqualMaximumDelaysShareTheirWindow) {
  g_notifyNow = 1234567;
  const uint32_t h = HandleOf("MAIN.counter");
  ASSERT_EQ(Add(h, 4, 3, 1000000).result, 0u);
  CLnkWatchClient* c = device.FindWatchClient(1, client.OwnRoutingAddress());
  ASSERT_NE(c, nullptr);
  // At 1234567 with a delay of 1000000, the next multiple is 2000000.
  EXPECT_EQ(c->WatchAt(0)->GetStartTime(), 2000000);  // next multiple of the delay
  EXPECT_EQ(c->WatchAt(0)->GetLastTime(), 2000000);
  g_notifyNow = 1500000;
  ASSERT_EQ(Add(h, 4, 3, 1000000).result, 0u);
  EXPECT_EQ(c->WatchAt(1)->GetStartTime(), 2000000);  // inherited
  // A delay of 5000001 has no partner with an equal delay, so its start stays at the current time,
  // 1500000.
  ASSERT_EQ(Add(h, 4, 3, 5000001).result, 0u);
  EXPECT_EQ(c->WatchAt(2)->GetStartTime(), 1500000);  // left as it is
  // Before their window the first two yield nothing; the third samples but its delay
  // has not run out, so nothing is sent yet.
  uint32_t flags = 0;
  // At 1900000 only the third watch is inside its window. It writes a sample but sends nothing.
  EXPECT_TRUE(Pass(1900000, 1, &flags).empty());
  EXPECT_EQ(flags, LnkSampleFlag::Written);
  EXPECT_TRUE(Pass(2000000, 1, &flags).empty());
  // The shared window of the first two runs out at once for both.
  auto cmds = Pass(3000000);
  ASSERT_EQ(cmds.size(), 1u);
  auto s = Decode(cmds[0]);
  ASSERT_EQ(s.size(), 7u);  // stamps of 1900000 (1 sample), 2000000 (3) and 3000000 (3)
  EXPECT_EQ(s[0].time, 1900000u);
  EXPECT_EQ(s.back().time, 3000000u);
}

TEST_F(NotificationTest, FullBufferIsSentAndTheSampleGoesIntoTheNext) {
  // Each sample takes 8 header bytes plus 20 value bytes.
  const uint32_t h = HandleOf("MAIN.arr");  // 20 bytes: 28 per sample
  for (int i = 0; i < 200; ++i) {
    uint32_t handle = 0;
    // Mode 5 with cycle 0 places all 200 watches in context 1 under one client.
    ASSERT_EQ(device.AddNotification(client.OwnRoutingAddress(), 1, LnkGroup::ValueByHandle, h, Attrib(20, 5), &handle, 0), LnkErr::None);
  }
  auto cmds = Pass(2000000);
  ASSERT_EQ(cmds.size(), 2u);
  // Invoke ids count up per command sent to the client within the pass.
  EXPECT_EQ(HopCmd_InvokeId(cmds[0].data()), 0u);
  EXPECT_EQ(HopCmd_InvokeId(cmds[1].data()), 1u);
  // Stream room 4096 + 25: 4 + 12 + 146 x 28 = 4104 fits, one more does not.
  EXPECT_EQ(Decode(cmds[0]).size(), 146u);
  EXPECT_EQ(Decode(cmds[1]).size(), 54u);
  // Samples follow handle order. Handle 147 did not fit the first buffer, so it opens the second.
  EXPECT_EQ(Decode(cmds[1]).front().handle, 147u);
}

TEST_F(NotificationTest, StampsCollectUntilTheDelayRunsOut) {
  SetCounter(1);
  g_notifyNow = 1500000;  // the window starts at the next multiple of the delay: 2000000
  ASSERT_EQ(Add(HandleOf("MAIN.counter"), 4, 5, 1000000).result, 0u);
  // The stamp at 2000000 is only buffered, because the 100 ms window starting there has not run
  // out.
  EXPECT_TRUE(Pass(2000000).empty());
  SetCounter(2);
  EXPECT_TRUE(Pass(2500000).empty());
  auto cmds = Pass(3000000);
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(HopGetU32(cmds[0].data() + 36), 3u);  // three stamps
  auto s = Decode(cmds[0]);
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(s[0].time, 2000000u);
  EXPECT_EQ(s[1].time, 2500000u);
  EXPECT_EQ(HopGetU32(s[1].bytes.data()), 2u);
  EXPECT_EQ(s[2].time, 3000000u);
}

TEST_F(NotificationTest, DeleteRemovesTheWatchAndTheEmptyClient) {
  const uint32_t h = HandleOf("MAIN.counter");
  const uint32_t n1 = Add(h, 4, 3).handle;
  const uint32_t n2 = Add(h, 4, 3).handle;
  // Handles are issued consecutively across adds.
  EXPECT_EQ(n2, n1 + 1);
  auto Del = [&](uint32_t handle) {
    client.events.clear();
    EXPECT_EQ(client.LnkDelDeviceNotificationReq(device.OwnRoutingAddress(), 4, handle), MX_OK);
    return client.events.empty() ? 0xFFFFFFFFu : client.events.back().result;
  };
  EXPECT_EQ(Del(n1), 0u);
  // A second delete of the same handle returns 0x714, and the other watch is left in place.
  EXPECT_EQ(Del(n1), 0x714u);
  EXPECT_EQ(Watches(), 1u);
  auto s = Decode(Pass(2000000).at(0));
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].handle, n2);
  EXPECT_EQ(Del(n2), 0u);
  // Deleting the last watch removes the client from context 1 as well.
  EXPECT_EQ(device.NotificationContext(1)->GetSize(), 0);
  // Summary of 0xF091 and the 0xF090 test.
  Add(h, 4, 3);
  Add(h, 4, 3);
  // Asks for up to 100 bytes and receives a 20-byte answer: two words, the client's 8-byte address
  // and a final word.
  auto ev = Request("R", LnkGroup::WatchClientList, 0, 100, {});
  ASSERT_EQ(ev.result, 0u);
  ASSERT_EQ(ev.data.size(), 20u);
  EXPECT_EQ(HopGetU32(ev.data.data()), 2u);
  EXPECT_EQ(HopGetU32(ev.data.data() + 4), 1u);
  EXPECT_TRUE(HopAddr_Equal(HopAddr_Load(ev.data.data() + 8), client.OwnRoutingAddress()));
  EXPECT_EQ(HopGetU32(ev.data.data() + 16), (2u << 8) | 1u);
  // Asking for 4 bytes returns only the first word, while 12 bytes is refused with SizeWrong.
  EXPECT_EQ(Request("R", LnkGroup::WatchClientList, 0, 4, {}).data.size(), 4u);
  EXPECT_EQ(Request("R", LnkGroup::WatchClientList, 0, 12, {}).result, LnkErr::SizeWrong.Number());
  std::vector<uint8_t> addr(8);
  HopAddr_Store(client.OwnRoutingAddress(), addr.data());
  // The client's 8-byte address is written and one word read back. A 2-byte write is refused.
  ev = Request("RW", LnkGroup::WatchClientAccept, 0, 4, addr);
  ASSERT_EQ(ev.data.size(), 4u);
  EXPECT_EQ(HopGetU32(ev.data.data()), 1u);
  EXPECT_EQ(Request("RW", LnkGroup::WatchClientAccept, 0, 4, {1, 2}).result, LnkErr::SizeWrong.Number());
}

TEST_F(NotificationTest, BusyConfirmationsSlowTheWatchUntilTheLimit) {
  ASSERT_EQ(Add(HandleOf("MAIN.counter"), 4, 3, 0).result, 0u);
  // One pass sends one command, leaving index 0 as the command whose confirmation is awaited.
  Pass(2000000);
  CLnkWatchClient* c = device.FindWatchClient(1, client.OwnRoutingAddress());
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c->IndexToSend(), 0);
  // Each confirmation with result 0x502 raises the delay factor by one. After 999 of them it reads
  // 1000 and the client survives.
  for (int i = 0; i < 999; ++i) device.LnkDeviceNotificationCon(client.OwnRoutingAddress(), 0, 0x502);
  ASSERT_EQ(device.FindWatchClient(1, client.OwnRoutingAddress()), c);
  EXPECT_EQ(c->WatchAt(0)->GetDelayFactor(), 1000u);
  // The thousandth such confirmation ends the client.
  device.LnkDeviceNotificationCon(client.OwnRoutingAddress(), 0, 0x502);
  EXPECT_EQ(device.FindWatchClient(1, client.OwnRoutingAddress()), nullptr);
  // Any other result, 0 included, ends the client at once.
  ASSERT_EQ(Add(HandleOf("MAIN.counter"), 4, 3, 0).result, 0u);
  device.LnkDeviceNotificationCon(client.OwnRoutingAddress(), 0, 0);
  EXPECT_EQ(device.FindWatchClient(1, client.OwnRoutingAddress()), nullptr);
}

TEST_F(NotificationTest, AClientWhoseDeliveryFailsCostsNoOtherClientItsNotifications) {
  msgtest::RecordingDevice second;
  Open(second);
  msgtest::RecordingDevice third;
  Open(third);
  const uint32_t h = HandleOf("MAIN.counter");
  ASSERT_EQ(Add(h, 4, 3, 0, 0, &second).result, 0u);
  ASSERT_EQ(Add(h, 4, 3, 0, 0, &third).result, 0u);
  ASSERT_EQ(Add(h, 4, 3).result, 0u);
  // The second one goes away: its notification bounces back during the pass.
  second.MessagingClose();
  auto cmds = Pass(2000000);
  // All three commands are still routed. Only the failing client is removed, and the other two
  // remain.
  ASSERT_EQ(cmds.size(), 3u);
  EXPECT_EQ(device.FindWatchClient(1, second.OwnRoutingAddress()), nullptr);
  ASSERT_NE(device.FindWatchClient(1, third.OwnRoutingAddress()), nullptr);
  ASSERT_NE(device.FindWatchClient(1, client.OwnRoutingAddress()), nullptr);
  cmds = Pass(2500000);
  // The next pass reaches the remaining clients, third first and the fixture's client second.
  ASSERT_EQ(cmds.size(), 2u);
  EXPECT_TRUE(HopAddr_Equal(HopCmd_Target(cmds[0].data()), third.OwnRoutingAddress()));
  EXPECT_TRUE(HopAddr_Equal(HopCmd_Target(cmds[1].data()), client.OwnRoutingAddress()));
  third.MessagingClose();
}

TEST_F(NotificationTest, ReadErrorSendsAnEmptySampleAndEndsTheWatch) {
  const uint32_t bad = HandleOf("MAIN.noArea");
  const uint32_t good = HandleOf("MAIN.counter");
  // The bad watch is added first, so its sample comes first in the stream.
  ASSERT_EQ(Add(bad, 4, 3).result, 0u);
  ASSERT_EQ(Add(good, 4, 3).result, 0u);
  uint32_t flags = 0;
  auto cmds = Pass(2000000, 1, &flags);
  EXPECT_NE(flags & LnkSampleFlag::WatchRemoved, 0u);
  ASSERT_EQ(cmds.size(), 1u);
  auto s = Decode(cmds[0]);
  ASSERT_EQ(s.size(), 2u);
  // A failed read is reported as an empty sample, the same form that ends a watch.
  EXPECT_TRUE(s[0].bytes.empty());
  EXPECT_EQ(s[1].bytes.size(), 4u);
  EXPECT_EQ(Watches(), 1u);
}

TEST_F(NotificationTest, SumUpAddNamesTheRealClient) {
  // 40 bytes: a u32 group, a u32 handle and the 32-byte attribute at offset 8.
  std::vector<uint8_t> rec(40);
  HopPutU32(rec.data(), LnkGroup::ValueByHandle);
  HopPutU32(rec.data() + 4, HandleOf("MAIN.counter"));
  auto a = AttribBytes(4, 3, 0, 0);
  std::copy(a.begin(), a.end(), rec.begin() + 8);
  auto ev = Request("RW", LnkGroup::SumUpAddNotification, 1, 8, rec);
  ASSERT_EQ(ev.result, 0u);
  ASSERT_EQ(ev.data.size(), 8u);
  EXPECT_EQ(HopGetU32(ev.data.data()), 0u);
  // The second answer word is 1, the first handle this device issues.
  EXPECT_EQ(HopGetU32(ev.data.data() + 4), 1u);
  // The watch client is registered under the requesting client's address, not the sum-up address.
  EXPECT_NE(device.FindWatchClient(1, client.OwnRoutingAddress()), nullptr);
  // Because of that, a delete through the sum-up address finds no registered client.
  EXPECT_EQ(device.DelNotification(LnkSumUpAddress(), 12345, 1), LnkErr::ClientNotRegistered);
}

TEST_F(NotificationTest, SamplingPassAllocatesNothingBetweenSends) {
  const uint32_t h = HandleOf("MAIN.counter");
  for (int i = 0; i < 20; ++i) {
    uint32_t handle = 0;
    // A delay of 100000000 keeps every send out of the passes that follow, so only sampling into
    // the buffer is measured.
    ASSERT_EQ(device.AddNotification(client.OwnRoutingAddress(), 1, LnkGroup::ValueByHandle, h, Attrib(4, 5, 100000000),
                                     &handle, 0), LnkErr::None);
  }
  // The first pass is left free to allocate whatever the watches need.
  Pass(2000000);
  const uint64_t before = MxOsControl::AllocationCount();
  // Nine more passes at distinct times, none of which may allocate.
  for (int i = 1; i < 10; ++i) device.SampleContext(1, 2000000 + i);
  EXPECT_EQ(MxOsControl::AllocationCount(), before);
}

}  // namespace

namespace {

TEST_F(NotificationTest, OnlineChangeKeepsWatchesOfSymbolsThatStayAndEndsTheOthers) {
  SetCounter(3);
  // The counter is 3, the value the kept watch must report after the change.
  const uint32_t keep = Add(HandleOf("MAIN.counter"), 4, 3).handle;
  const uint32_t gone = Add(HandleOf("MAIN.speed"), 2, 3).handle;
  // The same table without MAIN.speed, as an online change.
  auto t = symtest::SampleTable();
  for (size_t i = 0; i < t.symbols.size(); ++i)
    if (t.symbols[i].name == "MAIN.speed") t.symbols.erase(t.symbols.begin() + long(i));
  // A table without MAIN.speed, downloaded as an online change.
  ASSERT_EQ(Download(t.Download2(1)), 0u);
  auto s = Decode(Pass(2000000).at(0));
  // The kept watch still sends its value, while the removed symbol's watch sends one last empty
  // sample.
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].handle, keep);
  EXPECT_EQ(HopGetU32(s[0].bytes.data()), 3u);
  EXPECT_EQ(s[1].handle, gone);
  EXPECT_TRUE(s[1].bytes.empty());  // the end of the removed symbol's watch
  EXPECT_EQ(Watches(), 1u);
  // A plain download ends every watch at once with an empty sample.
  wire.clear();
  ASSERT_EQ(Download(symtest::SampleTable().Download2()), 0u);
  size_t empties = 0;
  for (auto& w : wire)
    if (HopCmd_CmdId(w.data()) == LnkCmd::DeviceNotification)
      for (auto& smp : Decode(w)) empties += smp.bytes.empty() ? 1 : 0;
  // Only the one remaining watch was left to end.
  EXPECT_EQ(empties, 1u);
  EXPECT_EQ(Watches(), 0u);
}

}  // namespace

namespace {

// A device whose notification counter a test can move near its end.
class CounterDevice : public symtest::MemoryDevice {
 public:
  // Sets the device's protected counter directly. The next add issues exactly this value.
  void SetNotificationCounter(uint32_t next) { m_nLastNotificationHandle = next; }
};

TEST_F(NotificationTest, HandlesEndBeforeTheyWouldReadAsFreeEntries) {
  CounterDevice d;
  Open(d);
  const auto block = symtest::SampleTable().Download2();
  EXPECT_EQ(client.LnkWriteReq(d.OwnRoutingAddress(), 1, LnkGroup::SymbolDownload2, 0, uint32_t(block.size()), block.data()),
            MX_OK);
  ASSERT_EQ(d.InitNotificationContexts(0, 1), LnkErr::None);
  CLnkSymbolData* data = d.AcquireSymbolData();
  const uint32_t h = data->FindSymbol("MAIN.counter", 12)->handle;
  data->Release();
  // 0x7FFFFFFF is the largest value with bit 31 clear.
  d.SetNotificationCounter(0x7FFFFFFFu);
  uint32_t handle = 0;
  ASSERT_EQ(d.AddNotification(client.OwnRoutingAddress(), 1, 0xF005, h, Attrib(4, 3), &handle, 0), LnkErr::None);
  EXPECT_EQ(handle, 0x7FFFFFFFu);
  // The next one would have bit 31 set, which marks a free watch entry.
  EXPECT_EQ(d.AddNotification(client.OwnRoutingAddress(), 1, 0xF005, h, Attrib(4, 3), &handle, 0), LnkErr::NoMoreHandles);
  EXPECT_EQ(handle, 0u);
  CLnkWatchClient* c = d.FindWatchClient(1, client.OwnRoutingAddress());
  ASSERT_NE(c, nullptr);
  // The refused add left no extra watch behind.
  EXPECT_EQ(c->WatchCount(), 1);
  // It is sampled like any other watch (a free entry would be passed over).
  EXPECT_EQ(d.SampleContext(1, g_notifyNow) & LnkSampleFlag::Written, LnkSampleFlag::Written);
  // The handle at the limit is deleted like any other.
  EXPECT_EQ(d.DelNotification(client.OwnRoutingAddress(), 1, 0x7FFFFFFFu), LnkErr::None);
  MxIgnore(d.DropAllClients(), "teardown");
  d.MessagingClose();
}

}  // namespace
