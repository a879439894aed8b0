// Device-messaging device: the nine commands on the wire, the default indications,
// and what the dispatch refuses before an indication is reached.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "messaging_fixture.h"
#include "os/mx_os_control.h"
#include "tests/support/result_print.h"

using namespace msgtest;
using dztest::Hex;
using dztest::LoadTable;
using dztest::ToHex;

namespace {

// Answers every command with known data (group 0x1000) and records what it was told.
class EchoDevice : public RecordingDevice {
 public:
  // The data of the last write indication, replaced on every write.
  std::vector<uint8_t> written;
  // The data of the last device notification, replaced each time.
  std::vector<uint8_t> notified;
  // Counts every overridden indication; the malformed-request test resets it and expects it to
  // stay at zero.
  int indications = 0;

  // Answers with result 0, the value 0x00010002 and the name "Echo"; the main test finds these on
  // A's infoCon event.
  void LnkReadDeviceInfoInd(const HopAddr& s, uint32_t id) override {
    ++indications;
    EXPECT_EQ(LnkReadDeviceInfoRes(s, id, 0, 0x00010002, "Echo"), MX_OK);
  }
  // Group and offset are ignored; the n data bytes are copied and acknowledged with result 0.
  void LnkWriteInd(const HopAddr& s, uint32_t id, uint32_t g, uint32_t o, uint32_t n, const uint8_t* d) override {
    ++indications;
    written.assign(d, d + n);
    EXPECT_EQ(LnkWriteRes(s, id, 0), MX_OK);
  }
  // Only reads in group 0x1000 of at most four bytes get the first n bytes of the fixed pattern.
  // For example, a read of n = 2 answers de ad. Every other read falls back to RecordingDevice's
  // default answer.
  void LnkReadInd(const HopAddr& s, uint32_t id, uint32_t g, uint32_t o, uint32_t n) override {
    ++indications;
    static const uint8_t value[4] = {0xDE, 0xAD, 0xBE, 0xEF};
    if (g == 0x1000 && n <= 4)
      EXPECT_EQ(LnkReadRes(s, id, 0, n, value), MX_OK);
    else
      RecordingDevice::LnkReadInd(s, id, g, o, n);
  }
  // Reverses the written bytes and cuts them to the requested read length r. For example, 01 02 03
  // with r = 3 answers 03 02 01, and with r = 2 it would answer 03 02.
  void LnkReadWriteInd(const HopAddr& s, uint32_t id, uint32_t g, uint32_t o, uint32_t r, uint32_t w,
                       const uint8_t* d) override {
    ++indications;
    std::vector<uint8_t> back(d, d + w);
    std::reverse(back.begin(), back.end());
    if (back.size() > r) back.resize(r);
    EXPECT_EQ(LnkReadWriteRes(s, id, 0, static_cast<uint32_t>(back.size()), back.data()), MX_OK);
  }
  // Grants handle 0x11 with result 0 for any group, offset and attributes.
  void LnkAddDeviceNotificationInd(const HopAddr& s, uint32_t id, uint32_t, uint32_t, const uint8_t*) override {
    ++indications;
    EXPECT_EQ(LnkAddDeviceNotificationRes(s, id, 0, 0x11), MX_OK);
  }
  void LnkDelDeviceNotificationInd(const HopAddr& s, uint32_t id, uint32_t) override {
    ++indications;
    EXPECT_EQ(LnkDelDeviceNotificationRes(s, id, 0), MX_OK);
  }
  // No response is sent, so only the data is recorded; this is why nine commands give A eight
  // events.
  void LnkDeviceNotificationInd(const HopAddr&, uint32_t, uint32_t n, const uint8_t* d) override {
    ++indications;
    notified.assign(d, d + n);
  }
};

class DeviceTest : public MessagingTest {
 protected:
  // a is opened before b, and the ports this order gives are asserted, because the hand-built
  // commands below carry fixed address bytes.
  void SetUp() override {
    MessagingTest::SetUp();
    Open(a);
    Open(b);
    ASSERT_EQ(a.OwnRoutingAddress().port, 30000);
    ASSERT_EQ(b.OwnRoutingAddress().port, 30001);
  }
  // Both ports are closed before the base teardown runs.
  void TearDown() override {
    a.MessagingClose();
    b.MessagingClose();
    MessagingTest::TearDown();
  }
  // Read again on every call rather than cached.
  HopAddr B() const { return b.OwnRoutingAddress(); }
  RecordingDevice a;
  EchoDevice b;
};

// Each table row gives a command name, the request bytes in hex, and the answer bytes or "-" for a
// command that gets no answer.
TEST_F(DeviceTest, NineCommandsMatchTheWireTables) {
  const uint8_t attrib[32] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                              16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30, 31};
  const uint8_t three[3] = {1, 2, 3};
  const uint8_t two[2] = {0xAA, 0xBB};
  const uint8_t four[4] = {0xCA, 0xFE, 0xBA, 0xBE};
  // send.at throws for a row name missing from this map, which fails the test instead of skipping
  // the row.
  std::map<std::string, std::function<MxResult()>> send = {
      {"readDeviceInfo", [&] { return a.LnkReadDeviceInfoReq(B(), 1); }},
      {"writeControl", [&] { return a.LnkWriteControlReq(B(), 2, 5, 0x0102, 2, two); }},
      {"readState", [&] { return a.LnkReadStateReq(B(), 3); }},
      {"write", [&] { return a.LnkWriteReq(B(), 4, 0x1000, 8, 3, three); }},
      {"read", [&] { return a.LnkReadReq(B(), 5, 0x1000, 4, 4); }},
      {"readWrite", [&] { return a.LnkReadWriteReq(B(), 6, 0x1000, 0, 3, 3, three); }},
      {"addNotify", [&] { return a.LnkAddDeviceNotificationReq(B(), 7, 0x1000, 0x10, attrib); }},
      {"delNotify", [&] { return a.LnkDelDeviceNotificationReq(B(), 8, 0x11); }},
      {"notify", [&] { return a.LnkDeviceNotificationReq(B(), 9, 4, four); }},
  };
  auto rows = LoadTable("nine_commands.txt");
  ASSERT_EQ(rows.size(), 9u);
  for (const auto& row : rows) {
    SCOPED_TRACE(row[0] + " (line " + std::to_string(row.line) + ")");
    // Cleared per row, so wire holds only this command's request and, when there is one, its
    // answer.
    wire.clear();
    ASSERT_EQ(send.at(row[0])(), MX_OK);
    const bool answered = row[2] != "-";
    ASSERT_EQ(wire.size(), answered ? 2u : 1u);
    // Both sides are compared as hex strings, so a mismatch prints readable bytes.
    EXPECT_EQ(ToHex(wire[0]), ToHex(Hex(row[1])));
    if (answered) {
      EXPECT_EQ(ToHex(wire[1]), ToHex(Hex(row[2])));
    }
  }
  // What the two sides made of it.
  EXPECT_EQ(b.indications, 7);  // write control and read state keep the defaults
  EXPECT_EQ(ToHex(b.written), "01 02 03");
  EXPECT_EQ(ToHex(b.notified), "ca fe ba be");
  // Eight events, in command order: the notify gets no confirmation.
  ASSERT_EQ(a.events.size(), 8u);
  const Event& info = a.events[0];
  EXPECT_EQ(info.what, "infoCon");
  EXPECT_EQ(info.handle, 0x00010002u);
  EXPECT_EQ(std::string(info.data.begin(), info.data.end()), "Echo");
  EXPECT_EQ(a.events[2].what, "stateCon");
  // The state in event 2 is the 5 that the earlier write-control command stored, kept by the
  // default indication.
  EXPECT_EQ(a.events[2].state1, 5) << "the state that write control set";
  EXPECT_EQ(a.events[4].what, "readCon");
  EXPECT_EQ(ToHex(a.events[4].data), "de ad be ef");
  EXPECT_EQ(a.events[5].what, "readWriteCon");
  // readWrite sent 01 02 03 and asked for three bytes back, reversed by EchoDevice.
  EXPECT_EQ(ToHex(a.events[5].data), "03 02 01");
  EXPECT_EQ(a.events[6].what, "addCon");
  EXPECT_EQ(a.events[6].handle, 0x11u);
  // Every confirmation carries result 0 and comes from B's address.
  for (const Event& e : a.events) {
    EXPECT_EQ(e.result, 0u) << e.what;
    EXPECT_TRUE(HopAddr_Equal(e.peer, B())) << e.what;
  }
}

TEST_F(DeviceTest, QueuedDeliveryAnswersOnlyWhenPumped) {
  // With queueing on, Route only stores frames; each Pump delivers one frame.
  router.SetQueued(true);
  ASSERT_EQ(a.LnkReadReq(B(), 77, 0x1000, 0, 2), MX_OK);
  EXPECT_TRUE(a.events.empty());
  EXPECT_EQ(router.QueuedCount(), 1u);
  // The first Pump hands the request to B, whose answer is queued in turn. The second Pump
  // delivers that answer to A, and the third finds the queue empty.
  ASSERT_TRUE(router.Pump());  // request reaches B, its answer is queued
  EXPECT_TRUE(a.events.empty());
  ASSERT_TRUE(router.Pump());
  ASSERT_EQ(a.events.size(), 1u);
  EXPECT_EQ(a.events[0].invokeId, 77u);
  EXPECT_EQ(ToHex(a.events[0].data), "de ad");
  EXPECT_FALSE(router.Pump());
}

TEST_F(DeviceTest, RequestArgumentsAreCheckedBeforeSending) {
  // A null data pointer with a nonzero length is refused before anything is built or sent.
  EXPECT_EQ(a.LnkWriteReq(B(), 1, 0x1000, 0, 4, nullptr), MxModuleError(LnkErr::DataPointerMissing));
  EXPECT_EQ(a.LnkWriteControlReq(B(), 1, 5, 0, 1, nullptr), MxModuleError(LnkErr::DataPointerMissing));
  EXPECT_EQ(a.LnkReadWriteReq(B(), 1, 0x1000, 0, 4, 2, nullptr), MxModuleError(LnkErr::DataPointerMissing));
  EXPECT_EQ(a.LnkReadRes(B(), 1, 0, 3, nullptr), MxModuleError(LnkErr::DataPointerMissing));
  EXPECT_EQ(a.LnkReadWriteRes(B(), 1, 0, 3, nullptr), MxModuleError(LnkErr::DataPointerMissing));
  EXPECT_TRUE(wire.empty());
  // The allocation failure is armed, then disarmed with 0, so later tests allocate normally.
  MxOsControl::FailAllocation(1);
  EXPECT_EQ(a.LnkWriteReq(B(), 1, 0x1000, 0, 1, "x"), MX_E_NO_MEMORY);
  MxOsControl::FailAllocation(0);
  EXPECT_TRUE(wire.empty());
}

TEST_F(DeviceTest, ReadAnswerWithoutMemorySendsNoMemoryInstead) {
  uint8_t big[64] = {};
  MxOsControl::FailAllocation(1);
  // The 64-byte answer cannot be allocated, so an 8-byte answer goes out instead while the call
  // still reports MX_E_NO_MEMORY.
  EXPECT_EQ(a.LnkReadRes(B(), 5, 0, sizeof(big), big), MX_E_NO_MEMORY);
  MxOsControl::FailAllocation(0);
  ASSERT_EQ(wire.size(), 1u);
  EXPECT_EQ(HopCmd_Length(wire[0].data()), 8u);
  // The eight data bytes are checked at offset 32, where the data follows the header.
  EXPECT_EQ(ToHex(wire[0].data() + 32, 8), "0a 07 00 00 00 00 00 00");
}

// A plain device: every default indication.
class DefaultsTest : public MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    Open(a);
    Open(d);
  }
  void TearDown() override {
    a.MessagingClose();
    d.MessagingClose();
    MessagingTest::TearDown();
  }
  RecordingDevice a;
  // The watch server is used without overriding anything, so every answer comes from its defaults.
  CLnkWatchServerModule d;
};

TEST_F(DefaultsTest, DefaultIndicationsAnswerNotSupported) {
  const HopAddr D = d.OwnRoutingAddress();
  const uint8_t x[4] = {1, 2, 3, 4};
  EXPECT_EQ(a.LnkReadDeviceInfoReq(D, 1), MX_OK);
  EXPECT_EQ(a.LnkReadReq(D, 2, 0x1000, 0, 4), MX_OK);
  EXPECT_EQ(a.LnkWriteReq(D, 3, 0x1000, 0, 4, x), MX_OK);
  EXPECT_EQ(a.LnkReadWriteReq(D, 4, 0x1000, 0, 4, 4, x), MX_OK);
  EXPECT_EQ(a.LnkAddDeviceNotificationReq(D, 5, 0x1000, 0, nullptr), MX_OK);
  EXPECT_EQ(a.LnkDelDeviceNotificationReq(D, 6, 1), MX_OK);
  // The device notification gets no answer, so seven requests give six events.
  EXPECT_EQ(a.LnkDeviceNotificationReq(D, 7, 4, x), MX_OK);  // ignored: no answer
  ASSERT_EQ(a.events.size(), 6u);
  // Deletes are the watch server's own: without notification contexts they answer 0x718.
  for (const Event& e : a.events) EXPECT_EQ(e.result, e.what == "delCon" ? 0x718u : 0x701u) << e.what;
  // The default device-info answer carries this name and version 0.
  EXPECT_EQ(std::string(a.events[0].data.begin(), a.events[0].data.end()), "NO_NAME_DEVICE");
  EXPECT_EQ(a.events[0].handle, 0u);  // version
  EXPECT_EQ(a.events[1].length, 0u);
  EXPECT_EQ(a.events[4].handle, 0u);
}

// States 15, 5 and 6 are accepted and stored; 7, 0 and 16 are refused with 0x701 and leave the
// last stored state. For example, after 6 is stored, 0 is refused and the state read back stays 6.
TEST_F(DefaultsTest, WriteControlStoresOnlyRunStopAndConfig) {
  const HopAddr D = d.OwnRoutingAddress();
  // state sent | result | state read back afterwards
  const struct { uint16_t state; uint32_t result; uint16_t after; } cases[] = {
      {15, 0, 15}, {7, 0x701, 15}, {5, 0, 5}, {6, 0, 6}, {0, 0x701, 6}, {16, 0x701, 6}};
  for (const auto& c : cases) {
    a.events.clear();
    // A null pointer with length 0 is accepted here, unlike the nonzero lengths refused in
    // RequestArgumentsAreCheckedBeforeSending.
    EXPECT_EQ(a.LnkWriteControlReq(D, 1, c.state, 0, 0, nullptr), MX_OK);
    EXPECT_EQ(a.LnkReadStateReq(D, 2), MX_OK);
    ASSERT_EQ(a.events.size(), 2u);
    EXPECT_EQ(a.events[0].result, c.result) << c.state;
    EXPECT_EQ(a.events[1].state1, c.after) << c.state;
    // The second state word always reads back as 0.
    EXPECT_EQ(a.events[1].state2, 0);
  }
}

// Commands built by hand: short or inconsistent data is answered 0x706 without
// reaching an indication; commands without flag 0x0004 never reach one.
TEST_F(DeviceTest, MalformedRequestsAreRefusedBeforeTheIndication) {
  // Fixed address bytes that lead every hand-built request; they reach the right ports only
  // because SetUp asserted the port numbers.
  const std::string head = "7F000001010131 75 7F000001010130 75";
  // command | flags | data | answered error (hex) or "-" (none) | answer command
  const struct { const char* cmd; const char* flags; const char* data; const char* answer; } cases[] = {
      // write: inner length 0x10 but 3 bytes arrived
      {"0300", "0400", "00100000 00000000 10000000 010203", "0600"},
      // write: inner length that wraps 12 + length in 32 bits
      {"0300", "0400", "00100000 00000000 F8FFFFFF 010203", "0600"},
      // read-write: write length beyond the data
      {"0900", "0400", "00100000 00000000 04000000 FFFFFFFF 01", "0600"},
      // read: fewer than 12 bytes
      {"0200", "0400", "00100000 00000000", "0600"},
      // write control: inner length beyond the data
      {"0500", "0400", "0500 0000 05000000 01", "0600"},
      // add notification: attributes cut short
      {"0600", "0400", "00100000 00000000 0000", "0600"},
      // delete notification: no handle
      {"0700", "0400", "", "0600"},
      // device notification: never answered, even when malformed
      {"0800", "0400", "FF000000 01", "-"},
      // no device-messaging flag: rejected by the port with error 11
      {"0200", "0000", "00100000 00000000 04000000", "0B00"},
  };
  // Each command is built as the head, command and flags, then a 4-byte length, an error word of
  // zero, invoke id 0x2A, and the data.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.data);
    std::vector<uint8_t> data = Hex(c.data);
    std::vector<uint8_t> bytes = Hex(head + c.cmd + c.flags);
    // Only the low byte of the length is filled in, which is enough because every data string here
    // is under 256 bytes.
    const uint8_t len[4] = {static_cast<uint8_t>(data.size()), 0, 0, 0};
    bytes.insert(bytes.end(), len, len + 4);
    const std::vector<uint8_t> rest = Hex("00000000 2A000000");
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    bytes.insert(bytes.end(), data.begin(), data.end());
    wire.clear();
    a.events.clear();
    // Reset, so any indication that is reached shows up as a nonzero count.
    b.indications = 0;
    // Route reports MX_OK even when the command is refused; the refusal is visible only in the
    // answer frame.
    EXPECT_EQ(router.Route(Block(bytes)), MX_OK);
    EXPECT_EQ(b.indications, 0);
    // The device notification puts only the request itself on the wire.
    if (std::string(c.answer) == "-") {
      EXPECT_EQ(wire.size(), 1u);
      continue;
    }
    ASSERT_EQ(wire.size(), 2u);
    const uint8_t* answer = wire[1].data();
    EXPECT_TRUE(HopCmd_IsResponse(answer));
    EXPECT_EQ(HopCmd_InvokeId(answer), 0x2Au);
    const uint32_t error = std::stoul(c.answer, nullptr, 16);
    // A port rejection carries error 11 in the header; the device's own refusal carries 0x706 as
    // the result word at data offset 32.
    if (error == 0x0B00) {  // rejected by the port: error code in the header
      EXPECT_EQ(HopCmd_Error(answer), 11u);
    } else {  // answered by the device: error number as the result word
      ASSERT_GE(HopCmd_Length(answer), 4u);
      EXPECT_EQ(HopGetU32(answer + 32), 0x706u);
    }
  }
}

TEST_F(DeviceTest, ConfirmationsTakeErrorCodesAndRefuseShortData) {
  // Response to A's read from B: header error code, short data, data length beyond it.
  const std::string head = "7F000001010130 75 7F000001010131 75";
  // Each row gives the command, the header error word, the data, and the result and length A
  // should record. A nonzero header error gives that error as the result; data that is too short
  // or a length beyond the data gives 0x706.
  const struct { const char* cmd; const char* error; const char* data; uint32_t result; uint32_t length; } cases[] = {
      {"0200", "07000000", "", 7, 0},
      {"0200", "00000000", "000000", 0x706, 0},
      {"0200", "00000000", "00000000 09000000 0102", 0x706, 0},
      {"0200", "00000000", "00000000 02000000 0102", 0, 2},
      {"0100", "00000000", "00000000", 0x706, 0},
      {"0400", "00000000", "00000000 0500", 0x706, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.data);
    std::vector<uint8_t> data = Hex(c.data);
    std::vector<uint8_t> bytes = Hex(head + c.cmd + "0500");
    const uint8_t len[4] = {static_cast<uint8_t>(data.size()), 0, 0, 0};
    bytes.insert(bytes.end(), len, len + 4);
    // The header error word is followed by invoke id 0x2B, which each case checks on A's event.
    const std::vector<uint8_t> rest = Hex(std::string(c.error) + "2B000000");
    bytes.insert(bytes.end(), rest.begin(), rest.end());
    bytes.insert(bytes.end(), data.begin(), data.end());
    a.events.clear();
    EXPECT_EQ(router.Route(Block(bytes)), MX_OK);
    ASSERT_EQ(a.events.size(), 1u);
    EXPECT_EQ(a.events[0].invokeId, 0x2Bu);
    EXPECT_EQ(a.events[0].result, c.result);
    EXPECT_EQ(a.events[0].length, c.length);
  }
}

TEST_F(DeviceTest, RouterRefusesCommandsFromTheInternalAddress) {
  // A request that claims 255.255.0.0.0.0 as its source could complete a pending
  // sum-up of B with foreign data: the router drops it unanswered.
  std::vector<uint8_t> bytes = Hex(
      "7F000001010131 75 FFFF00000000 0000 0300 0400 0D000000 00000000 01000000 00100000 00000000 01000000 55");
  // A snapshot, so the check counts only this refusal.
  const uint64_t refused = router.RefusedCount();
  // Unlike a malformed command, this one makes Route itself return an error, and nothing is
  // answered.
  EXPECT_EQ(router.Route(Block(bytes)), MxModuleError(LnkErr::AccessRefused));
  EXPECT_EQ(router.RefusedCount(), refused + 1);
  EXPECT_EQ(b.indications, 0);
  EXPECT_TRUE(wire.empty());
}

TEST_F(DeviceTest, UnknownPortIsAnsweredOnceWithoutPingPong) {
  HopAddr nowhere = B();
  nowhere.port = 4711;
  // The router answers the request itself with kErrPortNotFound, and A receives one confirmation
  // carrying that code as its result.
  ASSERT_EQ(a.LnkReadReq(nowhere, 9, 0x1000, 0, 4), MX_OK);
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(HopCmd_Error(wire[1].data()), mxrt::CRouter::kErrPortNotFound);
  ASSERT_EQ(a.events.size(), 1u);
  EXPECT_EQ(a.events[0].result, mxrt::CRouter::kErrPortNotFound);
  // A response to an unknown port is dropped, not answered.
  wire.clear();
  // Only the outgoing response is on the wire; no error frame comes back for it.
  ASSERT_EQ(a.LnkWriteRes(nowhere, 9, 0), MX_OK);
  EXPECT_EQ(wire.size(), 1u);
  // Unknown net id.
  const uint8_t far[6] = {10, 1, 2, 3, 1, 1};
  wire.clear();
  a.events.clear();
  // An address whose net id no route knows; A gets kErrNetNotFound as the result.
  ASSERT_EQ(a.LnkReadReq(Addr(far, 851), 10, 0x1000, 0, 4), MX_OK);
  ASSERT_EQ(a.events.size(), 1u);
  EXPECT_EQ(a.events[0].result, mxrt::CRouter::kErrNetNotFound);
}

TEST_F(DeviceTest, SendingOnAClosedPortFailsAndFreesTheBlock) {
  a.MessagingClose();
  const uint8_t x[2] = {1, 2};
  // Once the port is closed there is no allocator, so the call fails with MX_E_NO_MEMORY.
  EXPECT_EQ(a.LnkWriteReq(B(), 1, 0x1000, 0, 2, x), MX_E_NO_MEMORY);  // no allocator without router
  LnkSetModuleCmdAllocator(&router);
  // With the router set as allocator, the block can be built, but the closed port answers
  // MX_E_NOT_INITIALISED.
  EXPECT_EQ(a.LnkWriteReq(B(), 1, 0x1000, 0, 2, x), MX_E_NOT_INITIALISED);
  // The allocator is set back to null, so later tests start without it.
  LnkSetModuleCmdAllocator(nullptr);
  EXPECT_TRUE(wire.empty());
}

}  // namespace
