// Routing addresses, router records and the routing port.
#include <gtest/gtest.h>

#include <sstream>

#include "messaging_fixture.h"
#include "module/messaging/hop_port.h"
#include "tests/support/result_print.h"

using namespace msgtest;
using dztest::Hex;
using dztest::Int;
using dztest::LoadTable;
using dztest::ToHex;

namespace {

// Up to six dot-separated decimal parts go into netId; missing parts stay zero and extra parts are
// ignored, e.g. "1.2.3" gives 1.2.3.0.0.0. Values above 255 are cut by the cast, and std::stoi
// throws on a non-numeric part.
HopAddr ParseNet(const std::string& text, uint16_t port = 0) {
  HopAddr a{};
  std::stringstream s(text);
  std::string part;
  for (int i = 0; i < 6 && std::getline(s, part, '.'); ++i) a.netId[i] = static_cast<uint8_t>(std::stoi(part));
  a.port = port;
  return a;
}

// Each row holds an input address and the expected result of filling it with the local net id;
// both use port 851, which also checks that the port is left alone.
TEST(HopAddress, FillLocalNetId) {
  const HopAddr local = ParseNet("192.168.7.9.1.1");
  for (const auto& row : LoadTable("address_fill.txt")) {
    HopAddr out{};
    HopAddr_FillLocalNetId(&out, ParseNet(row[0], 851), local.netId);
    EXPECT_TRUE(HopAddr_Equal(out, ParseNet(row[1], 851))) << "line " << row.line;
  }
}

// Row columns: address, variant index, expected return value, expected address after the call.
TEST(HopAddress, LocalVariant) {
  for (const auto& row : LoadTable("address_variant.txt")) {
    HopAddr a = ParseNet(row[0], 7);
    EXPECT_EQ(HopAddr_SetLocalVariant(&a, static_cast<int32_t>(Int(row[1]))), Int(row[2])) << "line " << row.line;
    EXPECT_TRUE(HopAddr_Equal(a, ParseNet(row[3], 7))) << "line " << row.line;
  }
}

TEST(HopAddress, EqualityAndNetIdComparison) {
  const HopAddr a = ParseNet("1.2.3.4.5.6", 10);
  const HopAddr samePortOther = ParseNet("1.2.3.4.5.7", 10);
  const HopAddr otherPort = ParseNet("1.2.3.4.5.6", 11);
  EXPECT_TRUE(HopAddr_Equal(a, a));
  EXPECT_FALSE(HopAddr_Equal(a, otherPort));
  EXPECT_FALSE(HopAddr_Equal(a, samePortOther));
  // Compare looks only at the net id: a different port still compares equal, while Equal also
  // checks the port.
  EXPECT_EQ(HopAddr_Compare(a, otherPort), 0);
  EXPECT_NE(HopAddr_Compare(a, samePortOther), 0);
  // The sum-up address is recognised by its net id alone, whatever the port; one changed byte is
  // enough to fail.
  EXPECT_TRUE(LnkIsSumUpAddress(ParseNet("255.255.0.0.0.0", 0)));
  EXPECT_TRUE(LnkIsSumUpAddress(ParseNet("255.255.0.0.0.0", 851)));
  EXPECT_FALSE(LnkIsSumUpAddress(ParseNet("255.255.0.0.0.1", 0)));
  uint8_t wire[8];
  // Six net-id bytes followed by the port in little-endian order: 0x1234 is stored as 34 12.
  HopAddr_Store(ParseNet("1.2.3.4.5.6", 0x1234), wire);
  EXPECT_EQ(ToHex(wire, 8), "01 02 03 04 05 06 34 12");
}

TEST(HopRecords, NameRecordLayout) {
  uint8_t record[kHopNameRecordSize];
  HopCmdRecord_Init(record, 0x7531, ParseNet("10.1.2.3.4.5"), "0123456789012345678901234567890123456789", 0x11,
                    0x22, 0x33, 0x44, 0x55);
  // The expected bytes show that layout and argument order differ: 0x11 leads, 0x22 follows the
  // name, and the net id comes last; the 40-character name keeps 31 characters plus a terminator
  // in a 32-byte field.
  EXPECT_EQ(ToHex(record, sizeof(record)),
            ToHex(Hex("11000000 3175 3300 44000000 55000000"
                      "30313233343536373839303132333435363738393031323334353637383930 00"
                      "22000000 0A0102030405")));
}

TEST(HopRecords, CommandHeaderTurnsIntoItsResponse) {
  uint8_t h[32];
  HopCmd_Init(h, ParseNet("1.2.3.4.5.6", 0x0102), ParseNet("7.8.9.10.11.12", 0x0304), 9, 0x0004, 0x11223344,
              0x55, 0xAABBCCDD);
  // Header: target address, source address, then little-endian fields of 2, 2, 4, 4 and 4 bytes,
  // 32 bytes in all.
  EXPECT_EQ(ToHex(h, 32), ToHex(Hex("010203040506 0201 0708090A0B0C 0403 0900 0400 44332211 55000000 DDCCBBAA")));
  HopCmd_TurnToResponse(h);
  // Turning a request into a response swaps the two addresses and changes the flags from 0x0004 to
  // 0x0005; every other byte is kept.
  EXPECT_EQ(ToHex(h, 32), ToHex(Hex("0708090A0B0C 0403 010203040506 0201 0900 0500 44332211 55000000 DDCCBBAA")));
}

// A port whose routed commands are recorded instead of rejected.
class RecordingPort : public CHopPortR0 {
 public:
  RecordingPort() : CHopPortR0(0, "", 4, 1) {}
  int routed = 0;
  // Counts commands that reach the port's routed path and frees each one, so the router's
  // live-block count returns to zero.
  void OnHopCommand(uint8_t* block) override {
    ++routed;
    FreeCmd(block);
  }
};

class PortTest : public MessagingTest {
 protected:
  // The command handler the runtime would install through the port's holder.
  struct Handler final : IMxHopCmdHandler {
    explicit Handler(PortTest* t) : self(t) {}
    // The reference count is tracked so a test can check that SetCmdHandler took exactly one
    // reference.
    uint32_t AddRef() override { return ++refs; }
    MxResult QueryInterface(const MxGuid&, void** out) override {
      *out = nullptr;
      return MX_E_NOINTERFACE;
    }
    uint32_t Release() override { return --refs; }
    uint32_t HandleCommand(uint8_t* block) override {
      ++self->handled;
      // A zero answer means the handler took the block and must free it; with a nonzero answer the
      // block stays with the port, which answers with the low 16 bits as error code.
      if (self->handlerAnswer == 0) self->port.FreeCmd(block);
      return self->handlerAnswer;
    }
    PortTest* self;
    int refs = 0;
  };
  // A request of 4 data bytes from the plain port to `port`, with these flags.
  uint8_t* Request(uint16_t flags) {
    // 36 zero bytes: a 32-byte header followed by the 4 data bytes the header announces.
    std::vector<uint8_t> b(36, 0);
    // Target is port and source is plain, so any answer goes back to plain and shows up as wire[1]
    // after the request.
    HopCmd_Init(b.data(), port.GetAddress(), plain.GetAddress(), 2, flags, 4, 0, 0x99);
    return Block(b);
  }
  // Declared before the ports, so it is destroyed after them.
  Handler handler{this};  // outlives the ports, which hold a reference
  RecordingPort port;
  CHopPortR0 plain{0, "plain", 4, 1};
  int handled = 0;
  uint32_t handlerAnswer = 0;
};

TEST_F(PortTest, OpenRegistersTheRecordAndTakesARouterPort) {
  ASSERT_EQ(port.OpenWithName(&server, "Device 1", -1, -1, false), MX_OK);
  EXPECT_TRUE(port.IsOpen());
  // The first port the router hands out is 30000, stored as 3075 in the record below.
  EXPECT_EQ(port.GetPort(), 30000);
  EXPECT_TRUE(HopAddr_Equal(port.GetAddress(), Addr(kLocalNet, 30000)));
  const std::string record = router.PortRecord(30000);
  // The record is 56 bytes long; only the leading 48 are compared: header fields, then the name
  // zero-padded to 32 bytes.
  ASSERT_EQ(record.size(), 56u);
  std::vector<uint8_t> name(32, 0);
  std::memcpy(name.data(), "Device 1", 8);
  EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>(record.data()), 48),
            ToHex(Hex("01000000 3075 5000 04000000 03000000")) + " " + ToHex(name));
  EXPECT_EQ(router.PortName(30000), "Device 1");
  port.Close();
  EXPECT_FALSE(port.IsOpen());
  EXPECT_FALSE(router.IsPortOpen(30000));
  EXPECT_EQ(port.Router(), nullptr);
}

TEST_F(PortTest, GivenPortNumberAndRefusedOpen) {
  // A given port number is taken as it is, instead of the router's next free number.
  ASSERT_EQ(port.OpenByServer(&server, 851, -1, false), MX_OK);
  EXPECT_EQ(port.GetPort(), 851);
  // The same number again is refused by the router: the port stays closed.
  EXPECT_EQ(plain.OpenByServer(&server, 851, -1, false), MX_E_NOT_INITIALISED);
  EXPECT_FALSE(plain.IsOpen());
  EXPECT_EQ(plain.Router(), nullptr);
  // The no-open flag only fetches the router.
  EXPECT_EQ(plain.OpenByServer(&server, 852, -1, true), MX_OK);
  EXPECT_FALSE(plain.IsOpen());
  EXPECT_NE(plain.Router(), nullptr);
  // Without a router object.
  mxrt::CObjectServer empty;
  // This server has no router registered, so the open fails and the port stays closed.
  EXPECT_NE(plain.OpenByServer(&empty, 853, -1, false), MX_OK);
  EXPECT_FALSE(plain.IsOpen());
  port.Close();
}

TEST_F(PortTest, PortNumber65535KeepsTheRoutersChoice) {
  // 0xFFFF is treated like -1: the router picks the number, here the first, 30000.
  ASSERT_EQ(port.OpenByServer(&server, 0xFFFF, -1, false), MX_OK);
  EXPECT_EQ(port.GetPort(), 30000);
  port.Close();
}

TEST_F(PortTest, LocalVariantsOf127_254AreLocal) {
  const uint8_t net[6] = {127, 254, 1, 8, 1, 1};
  // Set before opening, so both port addresses carry this net id.
  router.SetLocalNetId(net);
  ASSERT_EQ(port.OpenByServer(&server, -1, -1, false), MX_OK);
  ASSERT_EQ(plain.OpenByServer(&server, -1, -1, false), MX_OK);
  EXPECT_TRUE(HopAddr_Equal(port.GetAddress(), Addr(net, 30000)));
  // index | delivered to the port (else answered "net not found")
  const struct { int32_t index; bool delivered; } cases[] = {{1, true}, {3, true}, {-1, true}};
  for (const auto& c : cases) {
    HopAddr target = port.GetAddress();
    // The target is rewritten with the variant index; the router must still find the port for
    // every case.
    HopAddr_SetLocalVariant(&target, c.index);
    std::vector<uint8_t> b(32, 0);
    HopCmd_Init(b.data(), target, plain.GetAddress(), 2, 0x0004, 0, 0, 1);
    const int before = port.routed;
    EXPECT_EQ(router.Route(Block(b)), MX_OK);
    EXPECT_EQ(port.routed - before, c.delivered ? 1 : 0) << c.index;
  }
  HopAddr other = port.GetAddress();
  // Changing one net-id byte yields a net the router does not know, so the request is answered to
  // plain instead of delivered.
  other.netId[3] = 12;
  std::vector<uint8_t> b(32, 0);
  HopCmd_Init(b.data(), other, plain.GetAddress(), 2, 0x0004, 0, 0, 1);
  wire.clear();
  EXPECT_EQ(router.Route(Block(b)), MX_OK);
  // The request followed by the router's answer carrying kErrNetNotFound.
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(HopCmd_Error(wire[1].data()), mxrt::CRouter::kErrNetNotFound);
  port.Close();
  plain.Close();
}

TEST_F(PortTest, NamesKeepThirtyCharacters) {
  // Names are cut to 30 characters.
  port.SetName("0123456789012345678901234567890123456789");
  EXPECT_STREQ(port.GetName(), "012345678901234567890123456789");
  // name before | appended | name after
  const struct { const char* before; const char* text; const char* after; } cases[] = {
      {"", "abc", "abc"},
      {"dev", "x", "dev.x"},
      {"0123456789012345678901234567", "xyz", "0123456789012345678901234567.x"},
      {"01234567890123456789012345678", "xyz", "01234567890123456789012345678."},
      {"012345678901234567890123456789", "x", "012345678901234567890123456789"},
  };
  // Traced: 28 characters plus "xyz" give 28 + ".x" = 30; 29 characters keep only the dot; 30
  // characters take nothing. The appended text is cut so dot and text fit in 30.
  for (const auto& c : cases) {
    port.SetName(c.before);
    port.AppendName(c.text);
    EXPECT_STREQ(port.GetName(), c.after) << c.before;
  }
}

TEST_F(PortTest, FlaggedCommandsGoToTheCommandHandler) {
  ASSERT_EQ(port.OpenByServer(&server, -1, -1, false), MX_OK);
  ASSERT_EQ(plain.OpenByServer(&server, -1, -1, false), MX_OK);
  // Without handler: answered with 11.
  EXPECT_EQ(router.Route(Request(0x0404)), MX_OK);
  EXPECT_EQ(port.routed, 0);
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(HopCmd_Error(wire[1].data()), 11u);
  EXPECT_EQ(HopCmd_Length(wire[1].data()), 0u);
  // A handler that takes the command.
  port.SetCmdHandler(&handler);
  EXPECT_EQ(handler.refs, 1);
  wire.clear();
  EXPECT_EQ(router.Route(Request(0x0404)), MX_OK);
  EXPECT_EQ(handled, 1);
  // Only the request is routed: the handler freed the block without answering.
  EXPECT_EQ(wire.size(), 1u);
  // A handler that refuses: its code (low 16 bits) answers.
  handlerAnswer = 0x12345;
  wire.clear();
  EXPECT_EQ(router.Route(Request(0x0404)), MX_OK);
  EXPECT_EQ(handled, 2);
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(HopCmd_Error(wire[1].data()), 0x2345u);
  EXPECT_TRUE(HopCmd_IsResponse(wire[1].data()));
  // Without the flag: the routed path.
  EXPECT_EQ(router.Route(Request(0x0004)), MX_OK);
  EXPECT_EQ(port.routed, 1);
  EXPECT_EQ(handled, 2);
  port.Close();
  plain.Close();
}

TEST_F(PortTest, RejectedCommandsAreNeverBouncedBack) {
  // Two ports that reject everything: a request is answered once, the answer is not.
  ASSERT_EQ(port.OpenByServer(&server, -1, -1, false), MX_OK);
  // A plain CHopPortR0 answers requests with code 11, as the first check below shows.
  CHopPortR0 other(0, "other", 4, 1);
  ASSERT_EQ(other.OpenByServer(&server, -1, -1, false), MX_OK);
  ASSERT_EQ(plain.OpenByServer(&server, -1, -1, false), MX_OK);
  std::vector<uint8_t> b(32, 0);
  HopCmd_Init(b.data(), other.GetAddress(), plain.GetAddress(), 2, 0x0004, 0, 0, 1);
  EXPECT_EQ(router.Route(Block(b)), MX_OK);
  ASSERT_EQ(wire.size(), 2u);
  EXPECT_EQ(HopCmd_Error(wire[1].data()), 11u);
  // A request that already carries error 11 is not answered either.
  wire.clear();
  // b is reused because Block copies it; a request already carrying error 11 is not answered.
  HopCmd_SetError(b.data(), 11);
  EXPECT_EQ(router.Route(Block(b)), MX_OK);
  EXPECT_EQ(wire.size(), 1u);
  // ReplyWithError on a response frees it instead of answering.
  wire.clear();
  HopCmd_SetError(b.data(), 0);
  HopCmd_TurnToResponse(b.data());
  // Answering a response would bounce answers between ports, so the block is freed and nothing is
  // routed.
  other.ReplyWithError(Block(b), 5);
  EXPECT_TRUE(wire.empty());
  other.Close();
  port.Close();
  plain.Close();
}

TEST_F(PortTest, CopyHelpers) {
  ASSERT_EQ(port.OpenByServer(&server, -1, -1, false), MX_OK);
  std::vector<uint8_t> b(40, 0);
  // 40 bytes: header with length 8, then data bytes 1 to 8.
  HopCmd_Init(b.data(), port.GetAddress(), port.GetAddress(), 3, 4, 8, 0, 1);
  for (int i = 0; i < 8; ++i) b[32 + i] = static_cast<uint8_t>(i + 1);
  uint8_t* copy = port.CopyCmd(b.data());
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(ToHex(copy, 40), ToHex(b));
  port.FreeCmd(copy);
  // The size counts the header: 36 leaves 4 data bytes, and the length field is rewritten to
  // match.
  copy = port.CopyCmdSized(b.data(), 36);  // cut to 4 data bytes
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(HopCmd_Length(copy), 4u);
  EXPECT_EQ(ToHex(copy + 32, 4), "01 02 03 04");
  port.FreeCmd(copy);
  // Growing the copy zero-fills the new bytes and sets length 12.
  copy = port.CopyCmdSized(b.data(), 44);  // longer: zero-filled
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(HopCmd_Length(copy), 12u);
  EXPECT_EQ(ToHex(copy + 32, 12), "01 02 03 04 05 06 07 08 00 00 00 00");
  port.FreeCmd(copy);
  // Copies only the header; the 2 data bytes of the 34-byte block are zero.
  copy = port.CopyHeaderSized(b.data(), 34);
  ASSERT_NE(copy, nullptr);
  EXPECT_EQ(HopCmd_Length(copy), 2u);
  EXPECT_EQ(ToHex(copy + 32, 2), "00 00");
  port.FreeCmd(copy);
  // Sizes below the 32-byte header, and zero, return null instead of a block.
  EXPECT_EQ(port.CopyCmdSized(b.data(), 31), nullptr);
  EXPECT_EQ(port.CopyHeaderSized(b.data(), 0), nullptr);
  // Answer frame with no data, built from the request's header.
  copy = port.NewEmptyResponse(b.data());
  ASSERT_NE(copy, nullptr);
  EXPECT_TRUE(HopCmd_IsResponse(copy));
  EXPECT_EQ(HopCmd_Length(copy), 0u);
  port.FreeCmd(copy);
  port.Close();
}

TEST_F(PortTest, NoFastPathOnTheStandInRouter) {
  // This router offers no fast channel, so each fast-path call answers NotInitialised.
  EXPECT_EQ(port.FastPathSend(1, nullptr, 0), MxModuleError(LnkErr::NotInitialised));
  uint64_t route = 0;
  EXPECT_EQ(port.FastPathResolve(Addr(kLocalNet, 1), &route), MxModuleError(LnkErr::NotInitialised));
  // The port opens on the normal route; the fast path stays closed.
  EXPECT_EQ(port.OpenFastPath(&server, -1, false), MxModuleError(LnkErr::NotInitialised));
  EXPECT_TRUE(port.IsOpen());
  EXPECT_FALSE(router.HasFastChannel(port.GetPort()));
  const std::string record = router.PortRecord(port.GetPort());
  // Bytes 8 to 15 of the record differ from those of an ordinary open: 0a and 43 instead of 04 and
  // 03.
  EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>(record.data()) + 8, 8), "0a 00 00 00 43 00 00 00");
  // Closing the fast path also closes the normal port.
  port.CloseFastPath();
  EXPECT_FALSE(port.IsOpen());
}

TEST_F(PortTest, AnnounceAndWithdrawAName) {
  // Announcing fails before the port is open.
  EXPECT_EQ(port.AnnounceName(Addr(kLocalNet, 0), "x"), MxModuleError(LnkErr::NotInitialised));
  port.SetName("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123");
  ASSERT_EQ(port.OpenByServer(&server, -1, -1, false), MX_OK);
  const uint8_t partial[6] = {0, 0, 0, 0, 3, 4};
  // With a null name, the 30-character port name is announced cut to 26 characters and followed by
  // "_TP", 29 in all.
  ASSERT_EQ(port.AnnounceName(Addr(partial, 0), nullptr), MX_OK);
  EXPECT_EQ(router.AnnouncedName(30000), "ABCDEFGHIJKLMNOPQRSTUVWXYZ_TP");
  const std::string record = router.AnnounceRecord(30000);
  ASSERT_EQ(record.size(), 58u);
  std::vector<uint8_t> text(32, 0);
  std::memcpy(text.data(), "ABCDEFGHIJKLMNOPQRSTUVWXYZ_TP", 29);
  // The zero bytes of the partial net id are filled from the local one: 0.0.0.0.3.4 is sent as 7F
  // 00 00 01 03 04.
  EXPECT_EQ(ToHex(reinterpret_cast<const uint8_t*>(record.data()), 58),
            ToHex(Hex("00000000 3075 5000 05000000 02000000")) + " " + ToHex(text) + " " +
                ToHex(Hex("00000000 7F0000010304")));
  ASSERT_EQ(port.AnnounceName(Addr(partial, 0), "Named"), MX_OK);
  EXPECT_EQ(router.AnnouncedName(30000), "Named");
  // Withdrawing clears the announced name; after Close it fails with NotInitialised.
  EXPECT_EQ(port.Withdraw(), MX_OK);
  EXPECT_EQ(router.AnnouncedName(30000), "");
  port.Close();
  EXPECT_EQ(port.Withdraw(), MxModuleError(LnkErr::NotInitialised));
}

TEST_F(PortTest, ModuleAllocatorIsPreferredOverTheRouter) {
  // Blocks come from the module-wide allocator even without an open port.
  LnkSetModuleCmdAllocator(&router);
  uint8_t* b = port.AllocCmd(40);
  EXPECT_NE(b, nullptr);
  EXPECT_EQ(router.LiveBlocks(), 1);
  port.FreeCmd(b);
  LnkSetModuleCmdAllocator(nullptr);
  // Without the module allocator and without an open port, there is nothing to allocate from.
  EXPECT_EQ(port.AllocCmd(40), nullptr);
  EXPECT_EQ(router.LiveBlocks(), 0);
}

}  // namespace
