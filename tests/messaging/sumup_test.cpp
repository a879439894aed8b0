// Sum-up requests: one read-write request bundling n sub-requests that the device
// answers through its own indications, the answers captured instead of sent.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "messaging_fixture.h"
#include "os/mx_os_control.h"
#include "tests/support/lnk_watch_server_probe.h"
#include "tests/support/result_print.h"

using namespace msgtest;
using dztest::Hex;
using dztest::Int;
using dztest::LoadTable;
using dztest::ToHex;

namespace {

// Serves group 0x2000, leaves reads and writes of 0x2002 unanswered, and refuses other groups with
// 0x710; read-write also serves 0x2001 by refusing it, and hands the rest to the base class.
class SumDevice : public CLnkWatchServerModule {
 public:
  std::vector<uint8_t> written;

  void LnkReadInd(const HopAddr& s, uint32_t id, uint32_t g, uint32_t o, uint32_t n) override {
    if (g == 0x2002) return;
    // MxIgnore drops the returned result; tests inspect the refusal in the confirmation instead.
    if (g != 0x2000) return MxIgnore(LnkReadRes(s, id, 0x710, 0, nullptr), "the tests read the refusal it answers");
    uint8_t v[4];
    // A read at offset o returns bytes o, o+1, ...; at most 4 bytes, fewer when n is smaller.
    for (uint32_t i = 0; i < 4; ++i) v[i] = static_cast<uint8_t>(o + i);
    EXPECT_EQ(LnkReadRes(s, id, 0, n < 4 ? n : 4, v), MX_OK);
  }
  void LnkWriteInd(const HopAddr& s, uint32_t id, uint32_t g, uint32_t, uint32_t n, const uint8_t* d) override {
    if (g == 0x2002) return;
    if (g != 0x2000) return MxIgnore(LnkWriteRes(s, id, 0x710), "the tests read the refusal it answers");
    // Accepted write data is appended in arrival order, so a test can see which sub-requests
    // reached the device.
    written.insert(written.end(), d, d + n);
    EXPECT_EQ(LnkWriteRes(s, id, 0), MX_OK);
  }
  void LnkReadWriteInd(const HopAddr& s, uint32_t id, uint32_t g, uint32_t o, uint32_t r, uint32_t w,
                       const uint8_t* d) override {
    if (g != 0x2000 && g != 0x2001) return CLnkWatchServerModule::LnkReadWriteInd(s, id, g, o, r, w, d);
    if (g == 0x2001)
      return MxIgnore(LnkReadWriteRes(s, id, 0x710, 0, nullptr), "the tests read the refusal it answers");
    // Echoes the written bytes reversed, cut to the requested read length r.
    std::vector<uint8_t> back(d, d + w);
    std::reverse(back.begin(), back.end());
    if (back.size() > r) back.resize(r);
    EXPECT_EQ(LnkReadWriteRes(s, id, 0, static_cast<uint32_t>(back.size()), back.data()), MX_OK);
  }
  void LnkAddDeviceNotificationInd(const HopAddr& s, uint32_t id, uint32_t g, uint32_t o, const uint8_t*) override {
    // Group 0x2000 gets handle 0x100 plus offset; other groups are refused with handle 0x999.
    EXPECT_EQ(LnkAddDeviceNotificationRes(s, id, g == 0x2000 ? 0 : 0x710, g == 0x2000 ? 0x100 + o : 0x999), MX_OK);
  }
  void LnkDelDeviceNotificationInd(const HopAddr& s, uint32_t id, uint32_t handle) override {
    // Only handles of at least 0x100, the ones handed out above, are deleted successfully.
    EXPECT_EQ(LnkDelDeviceNotificationRes(s, id, handle >= 0x100 ? 0 : 0x70C), MX_OK);
  }
};

class SumUpTest : public MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    // Opened in this order, a gets port 30000 and b gets 30001.
    Open(a);
    Open(b);
  }
  void TearDown() override {
    // Devices close before the base TearDown so its leak checks see their memory released.
    a.MessagingClose();
    b.MessagingClose();
    MessagingTest::TearDown();
  }
  // Sends one sum-up and returns its confirmation.
  Event SumUp(uint32_t group, uint32_t n, uint32_t readLength, const std::vector<uint8_t>& write) {
    a.events.clear();
    wire.clear();
    // One read-write request to b; group selects the sum-up kind, and n is the number of
    // sub-requests in write.
    EXPECT_EQ(a.LnkReadWriteReq(b.OwnRoutingAddress(), 0x55, group, n, readLength, static_cast<uint32_t>(write.size()),
                                write.data()),
              MX_OK);
    // One request, one answer: the captured sub-answers never reach the router.
    EXPECT_EQ(wire.size(), 2u);
    EXPECT_EQ(a.events.size(), 1u);
    // A default Event on a missing confirmation keeps the field checks readable instead of
    // crashing.
    return a.events.empty() ? Event{} : a.events[0];
  }
  RecordingDevice a;
  SumDevice b;
};

TEST_F(SumUpTest, CasesFromTheTable) {
  // Columns: group, sub-request count, read length, write bytes, expected result, expected data.
  for (const auto& row : LoadTable("sumup.txt")) {
    SCOPED_TRACE("line " + std::to_string(row.line));
    Event e = SumUp(static_cast<uint32_t>(Int(row[0])), static_cast<uint32_t>(Int(row[1])),
                    static_cast<uint32_t>(Int(row[2])), Hex(row[3]));
    EXPECT_EQ(e.what, "readWriteCon");
    EXPECT_EQ(e.invokeId, 0x55u);
    EXPECT_EQ(e.result, static_cast<uint32_t>(Int(row[4])));
    EXPECT_EQ(ToHex(e.data), ToHex(Hex(row[5])));
    // Each sum-up must release every entry it took in b's pending table.
    EXPECT_EQ(LnkWatchServerProbe::Count(LnkWatchServerProbe::RequestTable(b)), 0u);
  }
}

TEST_F(SumUpTest, WriteSubRequestsGetTheirOwnDataBlocks) {
  SumUp(0xF081, 3, 12,
        Hex("00200000 00000000 02000000 01200000 00000000 01000000 00200000 00000000 03000000 AABB CC 112233"));
  EXPECT_EQ(ToHex(b.written), "aa bb 11 22 33");
}

TEST_F(SumUpTest, ElevenPendingIsOneTooMany) {
  // Ten requests of the device itself are still pending: no entry is left.
  LnkPendingRecord records[10] = {};
  // Ten foreign ids fill b's pending table before the sum-up needs an entry.
  for (uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(LnkWatchServerProbe::RequestTable(b).Insert(0x10000 + i, &records[i]));
  const std::vector<uint8_t> one = Hex("00200000 00000000 04000000");
  Event e = SumUp(0xF084, 1, 12, one);
  // With the table full the sum-up fails as a whole with 0x708 and returns no data.
  EXPECT_EQ(e.result, 0x708u);
  EXPECT_TRUE(e.data.empty());
  ASSERT_TRUE(LnkWatchServerProbe::RequestTable(b).Remove(0x10003));
  e = SumUp(0xF084, 1, 12, one);
  EXPECT_EQ(e.result, 0u);
  // One record: result 0, length 4, then the bytes read at offset 0.
  EXPECT_EQ(ToHex(e.data), "00 00 00 00 04 00 00 00 00 01 02 03");
  // The sub-request's entry is released again; only the nine foreign ids remain.
  EXPECT_EQ(LnkWatchServerProbe::Count(LnkWatchServerProbe::RequestTable(b)), 9u);
  // records is local, so its entries must leave the table before the test ends.
  for (uint32_t i = 0; i < 10; ++i) LnkWatchServerProbe::RequestTable(b).Remove(0x10000 + i);
}

TEST_F(SumUpTest, AnswerBlockWithoutMemoryAnswersNoMemory) {
  // The first allocation is the answer block (the request was built before arming).
  const std::vector<uint8_t> one = Hex("00200000 00000000 04000000");
  // Queued routing holds the request until PumpAll, so the allocation failure is armed only after
  // the request exists.
  router.SetQueued(true);
  ASSERT_EQ(a.LnkReadWriteReq(b.OwnRoutingAddress(), 1, 0xF084, 1, 12, 12, one.data()), MX_OK);
  MxOsControl::FailAllocation(1);
  router.PumpAll();
  MxOsControl::FailAllocation(0);
  ASSERT_EQ(a.events.size(), 1u);
  EXPECT_EQ(a.events[0].result, 0x70Au);
  // The failed answer still frees the sub-request entries.
  EXPECT_EQ(LnkWatchServerProbe::Count(LnkWatchServerProbe::RequestTable(b)), 0u);
}

TEST_F(SumUpTest, SubRequestIdsAreFreshForEverySumUp) {
  // A late answer to an earlier sum-up's id finds nothing pending.
  SumUp(0xF084, 1, 12, Hex("00200000 00000000 04000000"));
  // After the sum-up completes, none of these ids is still pending at b.
  for (uint32_t id = 0; id < 4; ++id)
    EXPECT_EQ(b.CompletePendingRequest(id, 0, 0, nullptr), MxModuleError(LnkErr::InvokeIdNotPending)) << id;
}

}  // namespace

namespace {

// Devices that only count their confirmations, for several threads at once.
class ThreadDevice : public CLnkWatchServerModule {
 public:
  // Atomic because confirmations arrive on several sender threads at once.
  std::atomic<int> good{0};
  std::atomic<int> bad{0};
  void LnkReadWriteCon(const HopAddr&, uint32_t, uint32_t result, uint32_t length, const uint8_t* data) override {
    // Two records read at offsets 1 and 5: {0,4}{0,4} 01020304 05060708.
    static const uint8_t expected[24] = {0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8};
    // Each record is {result, length}, then data: reads at offsets 1 and 5 give 01..04 and 05..08.
    if (result == 0 && length == 24 && std::memcmp(data, expected, 24) == 0)
      ++good;
    else
      ++bad;
  }
};

TEST_F(SumUpTest, SumUpsFromSeveralThreadsKeepTheirAnswersApart) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 5000;
  ThreadDevice senders[kThreads];
  for (auto& s : senders) Open(s);
  // The tap's vector is not guarded, so it is removed before threads route concurrently.
  router.SetTap(nullptr);
  const std::vector<uint8_t> records = Hex("00200000 01000000 04000000 00200000 05000000 04000000");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      // Invoke ids repeat across threads; each answer must still reach the sender that asked.
      for (int i = 0; i < kRounds; ++i)
        EXPECT_EQ(senders[t].LnkReadWriteReq(b.OwnRoutingAddress(), i, 0xF084, 2, 24, 24, records.data()), MX_OK);
    });
  for (auto& th : threads) th.join();
  for (auto& s : senders) {
    EXPECT_EQ(s.good.load(), kRounds);
    EXPECT_EQ(s.bad.load(), 0);
    s.MessagingClose();
  }
  EXPECT_EQ(LnkWatchServerProbe::Count(LnkWatchServerProbe::RequestTable(b)), 0u);
}

TEST_F(SumUpTest, CommandsSentWholeByTheDevice) {
  uint8_t own[8];
  // Returns its argument, filled with the net id 7f 00 00 01 01 01 followed by port 30000 as 30
  // 75.
  EXPECT_EQ(a.GetOwnAddress(own), own);
  EXPECT_EQ(ToHex(own, 8), "7f 00 00 01 01 01 30 75");
  // A command whose header claims more data than the buffer holds is refused.
  uint8_t* msg = a.AllocMessage(36);
  ASSERT_NE(msg, nullptr);
  // The header announces 8 data bytes, but a 36-byte buffer holds only 4, so nothing is routed.
  HopCmd_Init(msg, b.OwnRoutingAddress(), a.OwnRoutingAddress(), LnkCmd::ReadState, kHopFlagLnkCommand, 8, 0, 3);
  EXPECT_EQ(a.SendCommand(msg, 36), MX_E_DATA_INVALID);
  EXPECT_TRUE(wire.empty());
  msg = a.AllocMessage(32);
  ASSERT_NE(msg, nullptr);
  HopCmd_Init(msg, b.OwnRoutingAddress(), a.OwnRoutingAddress(), LnkCmd::ReadState, kHopFlagLnkCommand, 0, 0, 3);
  EXPECT_EQ(a.SendCommand(msg, 32), MX_OK);
  // Routing is not queued here, so the confirmation has arrived by the time SendCommand returns.
  ASSERT_EQ(a.events.size(), 1u);
  EXPECT_EQ(a.events[0].what, "stateCon");
  EXPECT_EQ(a.events[0].invokeId, 3u);
}

}  // namespace
