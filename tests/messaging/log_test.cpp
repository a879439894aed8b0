// Protocol log blocks: argument packing, sending to the logger port, and rendering
// by the stand-in logger.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "messaging_fixture.h"
#include "module/messaging/lnk_log.h"
#include "tests/support/result_print.h"

using namespace msgtest;
using dztest::Hex;
using dztest::ToHex;

namespace {

struct Built {
  MxResult result;
  uint32_t used;
  std::string signature;
  std::vector<uint8_t> block;
};

Built Build(uint32_t type, const char* format, ...) {
  Built b{};
  b.block.assign(kLnkLogBlockSize, 0xEE);
  char sig[kLnkLogSignatureSize];
  va_list args;
  va_start(args, format);
  b.result = LnkLogFmtBuild(b.block.data(), sig, sizeof(sig), type, format, args);
  va_end(args);
  b.used = HopGetU32(b.block.data() + LnkLogBlk::Used);
  b.signature = sig;
  return b;
}

// The packed argument bytes behind the format.
std::string Args(const Built& b, const char* format) {
  const size_t start = kLnkLogHeadSize + std::strlen(format) + 1;
  return ToHex(b.block.data() + start, kLnkLogHeadSize + b.used - start);
}

class CountingSink : public CLnkLogSink {
 public:
  int sent = 0;
  MxResult SendLog(uint8_t*) override {
    ++sent;
    return MX_OK;
  }
};

TEST(LnkLogFmt, PacksArgumentsByConversion) {
  Built b = Build(17, "%llu", 0x0102030405060708ull);
  EXPECT_EQ(b.result, MX_OK);
  EXPECT_EQ(b.signature, "%s%p");
  EXPECT_EQ(Args(b, "%llu"), "08 07 06 05 04 03 02 01");

  b = Build(17, "%lld", 1ll);
  EXPECT_EQ(b.result, MX_E_INVALID_PARAM);

  b = Build(17, "x=%5.2f", 1.5);
  EXPECT_EQ(b.signature, "%s%f");
  EXPECT_EQ(Args(b, "x=%5.2f"), "00 00 00 00 00 00 f8 3f");

  b = Build(17, "%*d", 7, -2);
  EXPECT_EQ(b.signature, "%s%d%d");
  EXPECT_EQ(Args(b, "%*d"), "07 00 00 00 fe ff ff ff");

  b = Build(17, "%ld %lu %c %s", int32_t{5}, uint32_t{6}, 'A', "ab");  // 32-bit words, as the log reads them
  EXPECT_EQ(b.signature, "%s%d%d%d%s");
  EXPECT_EQ(Args(b, "%ld %lu %c %s"), "05 00 00 00 06 00 00 00 41 00 00 00 61 62 00");

  b = Build(17, "%q %p 100%%", -1ll, reinterpret_cast<void*>(0x1234));
  EXPECT_EQ(b.signature, "%s%q%p");
  EXPECT_EQ(Args(b, "%q %p 100%%"), "08 ff ff ff ff ff ff ff ff 34 12 00 00 00 00 00 00");

  // Message type without bit 6; the block head is zero apart from used and type.
  b = Build(0x54, "abc");
  EXPECT_EQ(b.result, MX_OK);
  EXPECT_EQ(b.used, 4u);
  EXPECT_EQ(ToHex(b.block.data(), 52),
            ToHex(std::vector<uint8_t>(20, 0)) + " 04 00 00 00 14 00 00 00 " + ToHex(std::vector<uint8_t>(20, 0)) +
                " 61 62 63 00");
  EXPECT_EQ(b.block[kLnkLogDataEnd], 0);
}

TEST(LnkLogFmt, RefusedFormats) {
  const std::string longest(256, 'a');
  const std::string tooLong(257, 'a');
  // format | result
  const struct { const char* format; MxResult result; } cases[] = {
      {nullptr, MX_E_INVALID_PARAM},
      {tooLong.c_str(), MX_E_INVALID_PARAM},
      {longest.c_str(), MX_E_NO_MEMORY},  // 257 bytes with its NUL do not fit 255
      {"%hd", MX_E_INVALID_PARAM},
      {"%I64d", MX_E_INVALID_PARAM},
      {"%lls", MX_E_INVALID_PARAM},
      {"%llf", MX_E_INVALID_PARAM},
      {"%n", MX_E_INVALID_PARAM},
      {"%,", MX_E_INVALID_PARAM},
  };
  for (const auto& c : cases) {
    CountingSink sink;
    EXPECT_EQ(LnkLogFmt(&sink, 17, c.format, 1, 2, 3), c.result) << (c.format ? c.format : "(null)");
    EXPECT_EQ(sink.sent, 0);
  }
  CountingSink sink;
  EXPECT_EQ(LnkLogFmt(&sink, 17, "%s", static_cast<const char*>(nullptr)), MX_E_NO_MEMORY);
  EXPECT_EQ(LnkLogFmt(nullptr, 17, "x"), MX_E_INVALID_PARAM);
  EXPECT_EQ(sink.sent, 0);
}

TEST(LnkLogFmt, OnlySeventeenConversionsArePacked) {
  const char* format = "%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d%d";
  Built b = Build(17, format, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20);
  ASSERT_EQ(b.result, MX_OK);
  EXPECT_EQ(b.used, std::strlen(format) + 1 + 17 * 4);
  std::string markers = "%s";
  for (int i = 0; i < 17; ++i) markers += "%d";
  EXPECT_EQ(b.signature, markers);
  EXPECT_EQ(HopGetU32(b.block.data() + kLnkLogHeadSize + b.used - 4), 17u);
}

// The data area ends before byte 303: strings that do not fit beside the format and
// the other arguments are cut to fair shares of the room and end in "[cut]", so the
// line is sent shorter, never dropped; a string that fits is packed whole.
TEST(LnkLogFmt, StringsBeyondTheDataAreaAreCutWithAMark) {
  const std::string url = "opc.tcp://" + std::string(290, 'h') + ":4840";
  const std::string huge(4096, 'k');
  const struct {
    const char* what;
    std::function<Built()> build;
    std::string format;
    std::vector<std::string> strings;  // the strings as packed
  } cases[] = {
      // Format "%s" (3 bytes) + string: 252 bytes of string fit exactly (48+3+252 = 303).
      {"a string that just fits", [] { return Build(17, "%s", std::string(251, 'x').c_str()); }, "%s",
       {std::string(251, 'x')}},
      {"one character more", [] { return Build(17, "%s", std::string(252, 'x').c_str()); }, "%s",
       {std::string(246, 'x') + "[cut]"}},
      // Cut never inside a UTF-8 character: "\u00e9" (2 bytes) at 245..246 goes whole.
      {"a two-byte character at the cut",
       [] { return Build(17, "%s", (std::string(245, 'x') + "\u00e9" + std::string(10, 'x')).c_str()); }, "%s",
       {std::string(245, 'x') + "[cut]"}},
      // "%d%s" (5 bytes) + 4-byte integer + string and its NUL.
      {"beside an integer", [] { return Build(17, "%d%s", 1, std::string(246, 'y').c_str()); }, "%d%s",
       {std::string(240, 'y') + "[cut]"}},
      // 255 - 25 (format) - 2 NULs = 228 characters: the short reason stays whole.
      {"a long URL beside a short reason",
       [&] { return Build(17, "Disconnected from %s: %s", url.c_str(), "BadTimeout"); }, "Disconnected from %s: %s",
       {url.substr(0, 213) + "[cut]", "BadTimeout"}},
      // 255 - 6 - 2 = 247: two long strings share it, 123 each.
      {"two long strings", [&] { return Build(17, "%s: %s", huge.c_str(), url.c_str()); }, "%s: %s",
       {std::string(118, 'k') + "[cut]", url.substr(0, 118) + "[cut]"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Built b = c.build();
    ASSERT_EQ(b.result, MX_OK);
    std::string packed;
    for (const std::string& s : c.strings) packed += s + std::string(1, '\0');
    const uint8_t* at = b.block.data() + kLnkLogHeadSize + c.format.size() + 1;
    const size_t intBytes = c.format == "%d%s" ? 4 : 0;
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(at + intBytes), packed.size()), packed);
    EXPECT_EQ(b.used, c.format.size() + 1 + intBytes + packed.size());
    EXPECT_LE(kLnkLogHeadSize + b.used, kLnkLogDataEnd);
    EXPECT_EQ(b.block[kLnkLogDataEnd], 0);
  }
  // Fixed-size arguments are never cut: a format that leaves them no room sends nothing.
  CountingSink sink;
  EXPECT_EQ(LnkLogFmt(&sink, 17, (std::string(250, 'f') + "%p%s").c_str(), nullptr, "x"), MX_E_NO_MEMORY);
  EXPECT_EQ(sink.sent, 0);
}

// Two long strings with r bytes of room each, at every room from 0 to 6: a cut string
// keeps the whole "[cut]" mark and as many characters as fit before it; with less room
// than the mark the line is refused (nothing sent), never packed as "[c" or nothing. A
// short string that fits stays whole. The logger shows what was packed.
TEST(LnkLogFmt, ACutStringKeepsItsWholeMarkAtEveryRoom) {
  const std::string longText(300, 'x');
  for (uint32_t room = 0; room <= 6; ++room) {
    SCOPED_TRACE("room " + std::to_string(room) + " per string");
    // 303 - 48 - (format and its NUL) - 2 NULs = 2 * room.
    const std::string format = std::string(252 - 2 * room - 4, 'f') + "%s%s";
    for (const bool shortFirst : {false, true}) {
      const std::string first = shortFirst ? std::string(room, 's') : longText;
      const Built b = Build(17, format.c_str(), first.c_str(), longText.c_str());
      CountingSink sink;
      const MxResult sent = LnkLogFmt(&sink, 17, format.c_str(), first.c_str(), longText.c_str());
      if (room < 5) {
        EXPECT_EQ(b.result, MX_E_NO_MEMORY);
        EXPECT_EQ(sent, MX_E_NO_MEMORY);
        EXPECT_EQ(sink.sent, 0);
        continue;
      }
      ASSERT_EQ(b.result, MX_OK);
      EXPECT_EQ(sink.sent, 1);
      const std::string cut = std::string(room - 5, 'x') + "[cut]";
      const std::string firstPacked = shortFirst ? first : cut;
      const mxrt::LnkLogLine line =
          mxrt::CPort100Logger::Render(b.block.data(), static_cast<uint32_t>(b.block.size()));
      EXPECT_FALSE(line.malformed);
      EXPECT_EQ(line.text, std::string(format.size() - 4, 'f') + firstPacked + cut);
    }
  }
}

// The limit of 17 arguments counts each '*' width: a conversion whose arguments would
// pass it is not packed, and the logger shows it, and all after it, as written (the
// block used to end after its width, which the logger read as a malformed line). One
// that just fits is packed and shown whole.
TEST(LnkLogFmt, PackerAndLoggerAgreeOnTheArgumentLimit) {
  const struct {
    const char* what;
    std::function<Built()> build;
    uint32_t packed;
    std::string text;
  } cases[] = {
      {"a '*' width as the 17th argument",
       [] {
         return Build(17, "%d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d|%*d|%d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                      12, 13, 14, 15, 16, 4, 17, 18);
       },
       16, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16|%*d|%d"},
      {"a '*' width as the 16th and its value the 17th",
       [] {
         return Build(17, "%d %d %d %d %d %d %d %d %d %d %d %d %d %d %d|%*d|%d", 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                      13, 14, 15, 4, 16, 17);
       },
       17, "1 2 3 4 5 6 7 8 9 10 11 12 13 14 15|  16|%d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Built b = c.build();
    ASSERT_EQ(b.result, MX_OK);
    EXPECT_EQ(b.signature.size(), 2 * (c.packed + 1));
    const mxrt::LnkLogLine line = mxrt::CPort100Logger::Render(b.block.data(), static_cast<uint32_t>(b.block.size()));
    EXPECT_FALSE(line.malformed);
    EXPECT_EQ(line.text, c.text);
  }
}

// Widths and precisions, from the format or packed for a '*', are clamped to the room
// the line has left: a width near 2^31 used to have the logger pad for seconds.
TEST(Port100Logger, WidthsAndPrecisionsAreClampedToTheLine) {
  const struct {
    const char* what;
    std::function<Built()> build;
    std::string text;
  } cases[] = {
      {"a packed width near 2^31", [] { return Build(17, "w%*d", 0x7FFFFFF0, 5); }, "w" + std::string(1022, ' ') + "5"},
      {"a negative packed width (left-justified)", [] { return Build(17, "%*d|", -2147483647, 5); },
       "5" + std::string(1023, ' ')},
      {"a packed precision near 2^31", [] { return Build(17, "%.*d", 0x7FFFFFFF, 5); }, std::string(1023, '0') + "5"},
      {"a width in the format", [] { return Build(17, "%2147483000s", "ab"); }, std::string(1022, ' ') + "ab"},
      {"a small width stays as given", [] { return Build(17, "[%-4d|%05.1f]", 7, 2.5); }, "[7   |002.5]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Built b = c.build();
    ASSERT_EQ(b.result, MX_OK);
    const auto start = std::chrono::steady_clock::now();
    const mxrt::LnkLogLine line = mxrt::CPort100Logger::Render(b.block.data(), static_cast<uint32_t>(b.block.size()));
    // Microseconds when clamped; unclamped padding of 2^31 characters takes seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(500));
    EXPECT_FALSE(line.malformed);
    EXPECT_EQ(line.text, c.text);
  }
}

// A name that fits is the source as it is; a longer one keeps its start and its end,
// never a part of a UTF-8 character.
TEST(LnkLogSourceFromName, KeepsTheStartAndTheEndOfALongName) {
  const struct {
    const char* name;
    const char* source;
  } cases[] = {
      {"", ""},
      {"Line1", "Line1"},
      {"ABCDEFGHIJKLMNOP", "ABCDEFGHIJKLMNOP"},
      {"ABCDEFGHIJKLMNOPQ", "ABCDEFG~JKLMNOPQ"},
      {"PlantHall1.OwnClientLineA", "PlantHa~entLineA"},
      {"Halle\xC3\xA4\xC3\xB6\xC3\xBC-Linie-\xC3\x9F" "12", "Halle\xC3\xA4~nie-\xC3\x9F" "12"},
      {"Hallo\xE2\x82\xAC" "12345678901234", "Hallo~78901234"},
      {"Hall12345678901234\xE2\x82\xAC\xE2\x82\xAC" "ABC", "Hall123~\xE2\x82\xAC" "ABC"},
  };
  for (const auto& c : cases) {
    char out[kLnkLogSourceNameMax + 1];
    LnkLogSourceFromName(c.name, out);
    EXPECT_STREQ(out, c.source) << c.name;
    EXPECT_LE(std::strlen(out), kLnkLogSourceNameMax);
  }
}

// A device whose log blocks carry a source name.
class NamedDevice : public CLnkWatchServerModule {
 public:
  const char* name = "OpcUaDev";
  const char* LogSourceName() const override { return name; }
};

class LogTest : public MessagingTest {
 protected:
  static int64_t Clock(void*) { return 0x01D9000000000000LL; }
  void SetUp() override {
    MessagingTest::SetUp();
    LnkSetModuleTimeSource(&LogTest::Clock, nullptr);
  }
  void TearDown() override {
    LnkSetModuleTimeSource(nullptr, nullptr);
    d.MessagingClose();
    MessagingTest::TearDown();
  }
  NamedDevice d;
};

TEST_F(LogTest, BlocksGoToPort100OfTheOwnNetOnlyWhenThePortIsOpen) {
  EXPECT_EQ(LnkLogFmt(d.GetLogSink(), 17, "0123456789"), MX_E_INVALID_STATE);
  EXPECT_TRUE(wire.empty());
  Open(d);
  ASSERT_EQ(LnkLogFmt(d.GetLogSink(), 17, "0123456789"), MX_OK);
  ASSERT_EQ(wire.size(), 1u);
  const uint8_t* cmd = wire[0].data();
  EXPECT_TRUE(HopAddr_Equal(HopCmd_Target(cmd), Addr(kLocalNet, 100)));
  EXPECT_EQ(HopCmd_CmdId(cmd), LnkCmd::DeviceNotification);
  EXPECT_EQ(HopCmd_InvokeId(cmd), 0u);
  // 48-byte head, 11 bytes of format, one zero byte.
  EXPECT_EQ(HopGetU32(cmd + 32), 60u);
  EXPECT_EQ(HopCmd_Length(cmd), 64u);
  EXPECT_EQ(HopGetU64(cmd + 36 + LnkLogBlk::Time), static_cast<uint64_t>(Clock(nullptr)));
  const auto lines = router.Logger().TakeLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "0123456789");
  EXPECT_EQ(lines[0].source, "OpcUaDev");
  EXPECT_EQ(lines[0].type, 17u);
  EXPECT_EQ(lines[0].time, Clock(nullptr));
  EXPECT_FALSE(lines[0].malformed);
  // A source name over 16 characters is left out.
  d.name = "ABCDEFGHIJKLMNOPQ";
  ASSERT_EQ(LnkLogFmt(d.GetLogSink(), 20, "x"), MX_OK);
  EXPECT_EQ(router.Logger().TakeLines().at(0).source, "");
  d.name = "ABCDEFGHIJKLMNOP";
  ASSERT_EQ(LnkLogFmt(d.GetLogSink(), 20, "x"), MX_OK);
  EXPECT_EQ(router.Logger().TakeLines().at(0).source, "ABCDEFGHIJKLMNOP");
}

TEST_F(LogTest, RoundTripThroughTheLogger) {
  Open(d);
  CLnkLogSink* s = d.GetLogSink();
  // expected text | the call
  const std::vector<std::pair<std::string, std::function<MxResult()>>> cases = {
      {"value -5 of 7 at here", [&] { return LnkLogFmt(s, 17, "value %d of %u at %s", -5, 7u, "here"); }},
      // 32-bit values stay 32-bit values whatever their 'l'.
      {"4000000000 items, -3", [&] { return LnkLogFmt(s, 17, "%lu items, %ld", uint32_t{4000000000u}, int32_t{-3}); }},
      {"18446744073709551615|abcdef0123",
       [&] { return LnkLogFmt(s, 17, "%llu|%llx", 18446744073709551615ull, 0xABCDEF0123ull); }},
      {" 3.14|1.000000e+10", [&] { return LnkLogFmt(s, 17, "%5.2f|%e", 3.14159, 1e10); }},
      {"    42|ab  |", [&] { return LnkLogFmt(s, 17, "%*d|%-4s|", 6, 42, "ab"); }},
      {"ok 0000BEEF 0x0000000000001234", [&] {
         return LnkLogFmt(s, 17, "%c%c %08X %p", 'o', 'k', 0xBEEF, reinterpret_cast<void*>(0x1234));
       }},
      {"-2 100% done", [&] { return LnkLogFmt(s, 17, "%q 100%% done", -2ll); }},
      {"1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16 17 %d %d", [&] {
         return LnkLogFmt(s, 17, "%d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d %d", 1, 2, 3, 4, 5, 6, 7,
                          8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19);
       }},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(c.second(), MX_OK) << c.first;
    const auto lines = router.Logger().TakeLines();
    ASSERT_EQ(lines.size(), 1u) << c.first;
    EXPECT_EQ(lines[0].text, c.first);
    EXPECT_FALSE(lines[0].malformed) << c.first;
  }
}

// A device's line longer than the block (a client device's URL of 240 characters in
// its connection line) reaches the logger cut, with the mark at its end.
TEST_F(LogTest, ALineLongerThanTheBlockArrivesCutWithItsMark) {
  Open(d);
  const std::string url = "opc.tcp://" + std::string(225, 'a') + ":4840";
  ASSERT_EQ(url.size(), 240u);
  // The client device's connection lines: 255 bytes less the format (31 or 22 bytes)
  // and the URL's NUL leave 223 or 232 characters of the URL.
  ASSERT_EQ(LnkLogFmt(d.GetLogSink(), kLnkLogInfo, "Successfully connected to %s. ", url.c_str()), MX_OK);
  ASSERT_EQ(LnkLogFmt(d.GetLogSink(), kLnkLogInfo, "Disconnected from %s.", url.c_str()), MX_OK);
  const auto lines = router.Logger().TakeLines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_FALSE(lines[0].malformed);
  EXPECT_EQ(lines[0].text, "Successfully connected to " + url.substr(0, 218) + "[cut]. ");
  EXPECT_EQ(lines[1].text, "Disconnected from " + url.substr(0, 227) + "[cut].");
}

// A host that prints the lines keeps none of them (its log must not grow with a long
// run); the lines are still rendered and printed as they come.
TEST_F(LogTest, ALoggerThatOnlyEchoesKeepsNoLines) {
  Open(d);
  std::vector<std::string> echoed;
  router.Logger().SetEcho([&](const mxrt::LnkLogLine& l) { echoed.push_back(l.text); });
  router.Logger().SetKeep(false);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(LnkLogFmt(d.GetLogSink(), 17, "line %d", i), MX_OK);
  EXPECT_TRUE(router.Logger().Lines().empty());
  EXPECT_EQ(echoed, (std::vector<std::string>{"line 0", "line 1", "line 2"}));
  router.Logger().SetEcho(nullptr);
}

TEST(Port100Logger, MalformedBlocksAreMarkedNotTrusted) {
  auto block = [](const std::string& format, const std::vector<uint8_t>& args, uint32_t used) {
    std::vector<uint8_t> b(kLnkLogHeadSize + format.size() + args.size() + 2, 0);
    HopPutU32(b.data() + LnkLogBlk::Used, used);
    std::copy(format.begin(), format.end(), b.begin() + kLnkLogHeadSize);
    std::copy(args.begin(), args.end(), b.begin() + kLnkLogHeadSize + format.size() + 1);
    return b;
  };
  // block | malformed
  const struct { std::vector<uint8_t> b; bool malformed; } cases[] = {
      {block("%d", {1, 0, 0, 0}, 7), false},
      {block("%d", {1, 0, 0}, 6), true},                  // argument cut short
      {block("%s", {'a', 'b'}, 5), true},                 // string without its end
      {block("%q", {7, 1, 2, 3, 4, 5, 6, 7, 8}, 12), true},  // wrong size byte
      {block("%d", {1, 0, 0, 0}, 400), true},             // used beyond the block
      {block("ab", {}, 2), true},                          // format without its end
      {std::vector<uint8_t>(10, 0), true},                 // shorter than the head
  };
  for (const auto& c : cases) {
    const mxrt::LnkLogLine line = mxrt::CPort100Logger::Render(c.b.data(), static_cast<uint32_t>(c.b.size()));
    EXPECT_EQ(line.malformed, c.malformed) << ToHex(c.b);
  }
  mxrt::CPort100Logger logger;
  const std::vector<uint8_t> shortData = Hex("40000000 00");
  EXPECT_FALSE(logger.ReceiveNotification(shortData.data(), static_cast<uint32_t>(shortData.size())));
  EXPECT_TRUE(logger.Lines().empty());
}

}  // namespace
