// Watch server shell: construction from the registry, the answers of the reserved
// groups before symbols exist, sum-up reads, and answers to the internal address.
#include <gtest/gtest.h>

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

// Test device with fixed answers per group: 0x4021 fails with MX_E_DATA_INVALID, 0x4022 gives the
// one byte 0x77, and 0x4020 fills each byte with offset plus index (offset 3, length 2 gives 03
// 04).
class ValueDevice : public CLnkWatchServerModule {
 public:
  MxResult ReadSymbolValue(uint32_t group, uint32_t offset, uint32_t* length, uint8_t* destination) override {
    if (group == 0x4021) return MX_E_DATA_INVALID;
    if (group == 0x4022) {  // gives back one byte only, and nothing without room
      // With no room it returns MX_OK and leaves both length and destination unchanged.
      if (*length == 0) return MX_OK;
      destination[0] = 0x77;
      *length = 1;
      return MX_OK;
    }
    // Every other group goes to the module's own handling, so reserved groups keep their real
    // answers.
    if (group != 0x4020) return CLnkWatchServerModule::ReadSymbolValue(group, offset, length, destination);
    // Exactly *length bytes are written, and the cast wraps the value past 255.
    for (uint32_t i = 0; i < *length; ++i) destination[i] = static_cast<uint8_t>(offset + i);
    return MX_OK;
  }
};

// a records the answers it receives; w is the watch server under test.
class WatchServerTest : public MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    // Both devices are opened after the base SetUp and closed in TearDown before the base
    // TearDown, mirroring that order.
    Open(a);
    Open(w);
  }
  void TearDown() override {
    a.MessagingClose();
    w.MessagingClose();
    MessagingTest::TearDown();
  }
  RecordingDevice a;
  ValueDevice w;
};

// "*N" yields N bytes of 'a' ("*3" gives "aaa"), which keeps large writes out of the table; any
// other field is read as hex.
std::vector<uint8_t> WriteData(const std::string& field) {
  if (!field.empty() && field[0] == '*') return std::vector<uint8_t>(std::stoul(field.substr(1)), 'a');
  return Hex(field);
}

// Each case starts from a cleared registry. Absent values or values below 4096 give 4096, larger
// 4-byte values are kept up to 0xFFFFFFFF, and 2- or 8-byte values are ignored.
TEST(WatchServerConstruction, MinimumWatchSizeFromTheRegistry) {
  // stored value (-1: none) | value size | minimum watch size
  const struct { int64_t value; uint32_t size; uint32_t expected; } cases[] = {
      {-1, 4, 4096}, {100, 4, 4096}, {4096, 4, 4096}, {4097, 4, 4097}, {8192, 4, 8192},
      {0xFFFFFFFF, 4, 0xFFFFFFFF}, {8192, 2, 4096}, {8192, 8, 4096}};
  for (const auto& c : cases) {
    MxOsControl::RegClear();
    // -1 marks a case with no stored value, so the key stays absent.
    if (c.value >= 0) {
      const uint64_t v = static_cast<uint64_t>(c.value);
      // Only the first c.size bytes of the 64-bit v are handed over.
      MxOsControl::RegSetValue(kLnkRegKeySystem, kLnkRegMinWatchSize, &v, c.size);
    }
    CLnkWatchServerModule device;
    EXPECT_EQ(LnkWatchServerProbe::MinWatchSize(device), c.expected) << c.value << " size " << c.size;
    // A newly constructed device has symbol version 0 and no pending requests.
    EXPECT_EQ(device.SymbolVersion(), 0);
    EXPECT_EQ(LnkWatchServerProbe::Count(LnkWatchServerProbe::RequestTable(device)), 0u);
  }
  // Cleared again so the last case's value does not reach later tests.
  MxOsControl::RegClear();
}

TEST_F(WatchServerTest, ReservedGroupsBeforeSymbolsAreLoaded) {
  const HopAddr W = w.OwnRoutingAddress();
  // Columns: command letter, group, offset, read length, write data and expected result.
  for (const auto& row : LoadTable("watch_fixed.txt")) {
    SCOPED_TRACE(row[0] + " " + row[1] + " (line " + std::to_string(row.line) + ")");
    const uint32_t group = static_cast<uint32_t>(Int(row[1]));
    const uint32_t offset = static_cast<uint32_t>(Int(row[2]));
    const uint32_t readLength = static_cast<uint32_t>(Int(row[3]));
    const std::vector<uint8_t> data = WriteData(row[4]);
    const uint32_t n = static_cast<uint32_t>(data.size());
    // Cleared for each row, so the size check counts only this row's answer.
    a.events.clear();
    if (row[0] == "R") {
      EXPECT_EQ(a.LnkReadReq(W, 1, group, offset, readLength), MX_OK);
    }
    if (row[0] == "W") {
      EXPECT_EQ(a.LnkWriteReq(W, 1, group, offset, n, data.data()), MX_OK);
    }
    if (row[0] == "RW") {
      EXPECT_EQ(a.LnkReadWriteReq(W, 1, group, offset, readLength, n, data.data()), MX_OK);
    }
    // A letter other than R, W, RW or N sends nothing, and the next check then fails.
    if (row[0] == "N") {
      EXPECT_EQ(a.LnkAddDeviceNotificationReq(W, 1, group, offset, nullptr), MX_OK);
    }
    // An ASSERT inside the loop ends the whole test, so the rows after a missing answer are not
    // run.
    ASSERT_EQ(a.events.size(), 1u);
    EXPECT_EQ(a.events[0].result, static_cast<uint32_t>(Int(row[5])));
    // Every answer to these reserved groups carries no data and no notification handle.
    EXPECT_EQ(a.events[0].length, 0u);
    EXPECT_EQ(a.events[0].handle, 0u);
  }
}

// The value device keeps the read contract: never more than the room it is given.
TEST_F(WatchServerTest, ValueDeviceWritesNothingWithoutRoom) {
  // Only these two groups write data; the 0xEE guard shows any byte written despite zero room.
  for (uint32_t group : {0x4020u, 0x4022u}) {
    uint8_t guard[2] = {0xEE, 0xEE};
    uint32_t length = 0;
    EXPECT_EQ(w.ReadSymbolValue(group, 3, &length, guard), MX_OK);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(guard[0], 0xEE) << std::hex << group;
  }
}

TEST_F(WatchServerTest, SumUpReads) {
  // Columns: group, offset, read length, request records, expected result and expected data; each
  // request uses invoke id 3.
  for (const auto& row : LoadTable("sumup_read.txt")) {
    SCOPED_TRACE("line " + std::to_string(row.line));
    const std::vector<uint8_t> records = Hex(row[3]);
    a.events.clear();
    wire.clear();
    EXPECT_EQ(
        a.LnkReadWriteReq(w.OwnRoutingAddress(), 3, static_cast<uint32_t>(Int(row[0])), static_cast<uint32_t>(Int(row[1])),
                          static_cast<uint32_t>(Int(row[2])), static_cast<uint32_t>(records.size()), records.data()),
        MX_OK);
    ASSERT_EQ(a.events.size(), 1u);
    EXPECT_EQ(a.events[0].result, static_cast<uint32_t>(Int(row[4])));
    EXPECT_EQ(ToHex(a.events[0].data), ToHex(Hex(row[5])));
    // Each row expects exactly two entries in wire.
    EXPECT_EQ(wire.size(), 2u);
  }
}

// Answers addressed to the internal address complete the pending record in place.
TEST_F(WatchServerTest, AnswersToTheInternalAddressCompleteThePendingRequest) {
  // A record is put directly into w's request table under invoke id 5, then answered from the
  // sum-up address.
  const HopAddr self = LnkSumUpAddress();
  HopAddr selfOtherPort = self;
  // The MX_E_SIZE answer below shows that a different port on the same address still reaches the
  // pending record.
  selfOtherPort.port = 851;
  uint8_t room[4] = {};
  LnkPendingRecord rec{0x704, sizeof(room), room, 0, {}};
  ASSERT_TRUE(LnkWatchServerProbe::RequestTable(w).Insert(5, &rec));
  const uint8_t three[3] = {7, 8, 9};

  // Three bytes fit the 4-byte room: result 0 and length 3 are stored.
  EXPECT_EQ(w.LnkReadRes(self, 5, 0, 3, three), MX_OK);
  EXPECT_EQ(rec.result, 0u);
  EXPECT_EQ(rec.length, 3u);
  EXPECT_EQ(ToHex(room, 3), "07 08 09");

  // More than the room: refused, nothing stored.
  rec = LnkPendingRecord{0x704, 2, room, 0, {}};
  // Three bytes into room 2 are refused, so the result stays 0x704 and the length stays 2.
  EXPECT_EQ(w.LnkReadWriteRes(selfOtherPort, 5, 0, 3, three), MX_E_SIZE);
  EXPECT_EQ(rec.result, 0x704u);
  EXPECT_EQ(rec.length, 2u);

  // An error is stored with length 0.
  EXPECT_EQ(w.LnkReadRes(self, 5, 0x710, 3, three), MX_OK);
  EXPECT_EQ(rec.result, 0x710u);
  EXPECT_EQ(rec.length, 0u);
  EXPECT_EQ(w.LnkWriteRes(self, 5, 0), MX_OK);
  EXPECT_EQ(rec.result, 0u);
  EXPECT_EQ(w.LnkDelDeviceNotificationRes(self, 5, 0x70C), MX_OK);
  EXPECT_EQ(rec.result, 0x70Cu);
  EXPECT_EQ(w.LnkAddDeviceNotificationRes(self, 5, 0, 0x44), MX_OK);
  EXPECT_EQ(rec.handle, 0x44u);
  // An error result zeroes the handle even though 0x44 is passed.
  EXPECT_EQ(w.LnkAddDeviceNotificationRes(self, 5, 0x710, 0x44), MX_OK);
  EXPECT_EQ(rec.handle, 0u);

  // Response buffers: a read answer is captured as well as a read-write one.
  rec = LnkPendingRecord{0x704, sizeof(room), room, 0, {}};
  uint8_t* buffer = w.AllocResponseBuffer(2, 0);
  ASSERT_NE(buffer, nullptr);
  buffer[kLnkResBufData] = 0x5A;
  buffer[kLnkResBufData + 1] = 0xA5;
  // false marks a read answer, which fills the room the same way.
  EXPECT_EQ(w.SendResponseBuffer(false, self, 5, buffer), MX_OK);
  EXPECT_EQ(rec.length, 2u);
  EXPECT_EQ(ToHex(room, 2), "5a a5");

  // Unknown ids.
  EXPECT_EQ(w.LnkReadRes(self, 6, 0, 0, nullptr), MxModuleError(LnkErr::InvokeIdNotPending));
  EXPECT_EQ(w.LnkWriteRes(self, 6, 0), MxModuleError(LnkErr::InvokeIdNotPending));
  EXPECT_EQ(w.LnkAddDeviceNotificationRes(self, 6, 0, 1), MxModuleError(LnkErr::InvokeIdNotPending));
  buffer = w.AllocResponseBuffer(0, 0);
  EXPECT_EQ(w.SendResponseBuffer(true, self, 6, buffer), MxModuleError(LnkErr::InvokeIdNotPending));
  // No other answer to the internal address leaves the device either.
  EXPECT_EQ(w.LnkReadStateRes(self, 6, 0, 5, 0), MxModuleError(LnkErr::InvokeIdNotPending));
  // None of these answers produced a frame.
  EXPECT_TRUE(wire.empty());
  // Answering leaves the record in the table, and rec lives on the stack, so it is removed here.
  EXPECT_TRUE(LnkWatchServerProbe::RequestTable(w).Remove(5));
}

TEST_F(WatchServerTest, ResponseBufferIsSentAsTheAnswerCommand) {
  uint8_t* buffer = w.AllocResponseBuffer(3, 0);
  ASSERT_NE(buffer, nullptr);
  // 32 zero bytes come first, then a 4-byte result word (0) and a 4-byte length (3), with the data
  // at kLnkResBufData.
  EXPECT_EQ(ToHex(buffer, 40), ToHex(std::vector<uint8_t>(32, 0)) + " 00 00 00 00 03 00 00 00");
  std::memcpy(buffer + kLnkResBufData, "xyz", 3);
  // true sends a read-write answer, which a receives as readWriteCon.
  ASSERT_EQ(w.SendResponseBuffer(true, a.OwnRoutingAddress(), 12, buffer), MX_OK);
  ASSERT_EQ(a.events.size(), 1u);
  EXPECT_EQ(a.events[0].what, "readWriteCon");
  EXPECT_EQ(a.events[0].invokeId, 12u);
  EXPECT_EQ(std::string(a.events[0].data.begin(), a.events[0].data.end()), "xyz");
  // A non-zero result word answers no data.
  buffer = w.AllocResponseBuffer(3, 0x706);
  ASSERT_EQ(w.SendResponseBuffer(false, a.OwnRoutingAddress(), 13, buffer), MX_OK);
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(HopCmd_CmdId(wire[1].data()), LnkCmd::Read);
  // A non-zero result sends a read answer of 8 bytes with the data left out.
  EXPECT_EQ(HopCmd_Length(wire[1].data()), 8u);
  EXPECT_EQ(a.events[1].result, 0x706u);
  // A size this close to 2^32 gets null rather than a buffer.
  EXPECT_EQ(w.AllocResponseBuffer(0xFFFFFFE0u, 0), nullptr);
}

// The table holds at most ten records, and ids 97 apart collide.
TEST(RequestTable, PoolOfTenWithBucketCollisions) {
  CLnkRequestTable table;
  LnkPendingRecord r[11] = {};
  // Ids 97 apart share a bucket.
  for (uint32_t i = 0; i < 10; ++i) ASSERT_TRUE(table.Insert(3 + 97 * i, &r[i])) << i;
  // All ten slots are full, so a new id is refused.
  EXPECT_FALSE(table.Insert(1000, &r[10]));
  // Inserting an id already present replaces its record without taking a slot.
  EXPECT_TRUE(table.Insert(3 + 97 * 4, &r[10]));  // present: takes the new record
  EXPECT_EQ(table.Find(3 + 97 * 4), &r[10]);
  EXPECT_EQ(LnkWatchServerProbe::Count(table), 10u);
  EXPECT_TRUE(table.Remove(3 + 97 * 5));
  EXPECT_FALSE(table.Remove(3 + 97 * 5));
  EXPECT_EQ(table.Find(3 + 97 * 5), nullptr);
  // Removing a middle entry of a collision chain leaves the later entry still findable.
  EXPECT_EQ(table.Find(3 + 97 * 6), &r[6]);
  // The slot freed by the removal takes the id refused earlier.
  EXPECT_TRUE(table.Insert(1000, &r[5]));
  EXPECT_EQ(LnkWatchServerProbe::Count(table), 10u);
  // Id 3+97*5 is already gone, so its Remove returns false and is ignored; only 1000 is left.
  for (uint32_t i = 0; i < 10; ++i) table.Remove(3 + 97 * i);
  EXPECT_EQ(LnkWatchServerProbe::Count(table), 1u);
  EXPECT_EQ(table.Find(1000), &r[5]);
}

}  // namespace
