// JSON symbol requests through the router whose items depend on each other: they act
// in the order of the request (a call sees the writes before it, a read the calls
// before it, a property's getter its setter), a write changes only the bytes it
// names, and a call runs whenever its real answer fits the read length.
#include <gtest/gtest.h>

#include "json_fixture.h"
#include "symbol_fixture.h"
#include "tests/support/result_print.h"

using dztest::Hex;
using dztest::ToHex;

namespace jsontest {
namespace {

// J.fb: pos {x DINT, y INT} at 0, the value of property PPos at 8, that of Clamp at 16.
constexpr uint32_t kJ = 256;
constexpr uint32_t kJInt = kJ + 24;  // J.int, read by ReadInt
constexpr uint32_t kNode = 400;      // an ST_Node in memory

dztest::LnkTableBuilder OrderTable() {
  dztest::LnkTableBuilder t;
  t.Struct("ST_Pos", 8).Member("x", "DINT", 0, 4).Member("y", "INT", 4, 2);
  t.Struct("ST_Tag", 88).Member("id", "DINT", 0, 4).Member("name", "STRING(80)", 4, 81);
  t.Array("ARR_TAG10", "ST_Tag", 880, {{0, 10}});
  t.Array("ARR_TAG700", "ST_Tag", 61600, {{0, 700}});
  t.Type("POINTER TO ST_Node", 8);
  t.Struct("ST_Node", 24)
      .Member("v", "DINT", 0, 4)
      .Member("a", "POINTER TO ST_Node", 8, 8)
      .Member("b", "POINTER TO ST_Node", 16, 8);
  t.Struct("FB_J", 24)
      .Member("pos", "ST_Pos", 0, 8)
      .PropertyItem("PPos", "ST_Pos", 8, 6, 7)
      .PropertyItem("Clamp", "INT", 2, 8, 9)
      .Method(JsonMethod("BumpX", 0, "", 0, {}))
      .Method(JsonMethod("ReadInt", 1, "INT", 2, {}))
      .Method(JsonMethod("Text", 2, "", 0, {{"s", "STRING(255)", 256, 2, 0}}))
      .Method(JsonMethod("Tags", 3, "", 0, {{"t", "ARR_TAG10", 880, 2, 0}}))
      .Method(JsonMethod("ManyTags", 4, "", 0, {{"t", "ARR_TAG700", 61600, 2, 0}}))
      .Method(JsonMethod("Node", 5, "", 0, {{"n", "ST_Node", 24, 2, 0}}));
  t.Symbol("J.fb", "FB_J", kByteGroup, kJ, 24);
  t.Symbol("J.int", "INT", kByteGroup, kJInt, 2);
  return t;
}

class JsonOrderTest : public JsonTest {
 protected:
  void SetUp() override {
    JsonTest::SetUp();
    client.events.clear();
    const std::vector<uint8_t> block = OrderTable().Download2(0, 64);
    EXPECT_EQ(client.LnkWriteReq(device.OwnRoutingAddress(), 1, LnkGroup::SymbolDownload2, 0,
                                 static_cast<uint32_t>(block.size()), block.data()),
              MX_OK);
    ASSERT_EQ(client.events.size(), 1u);
    ASSERT_EQ(client.events[0].result, 0u);
    device.log = &log;
    RegisterJ();
  }
  void TearDown() override {
    device.log = nullptr;
    JsonTest::TearDown();
  }
  int32_t X() const {
    int32_t x;
    std::memcpy(&x, device.memory + kJ, 4);
    return x;
  }
  void SetPos(int32_t x, int16_t y) {
    std::memcpy(device.memory + kJ, &x, 4);
    std::memcpy(device.memory + kJ + 4, &y, 2);
  }
  size_t LinesStarting(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& l : log.lines) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
    return n;
  }

  // BumpX adds 100 to pos.x; ReadInt returns J.int; Text, Tags and ManyTags leave their
  // outputs empty; Node answers {1, a, b} with a and b the node in memory when
  // nodeLinks is set. PPos keeps its value at 8; Clamp's setter keeps at most 100.
  void RegisterJ() {
    std::vector<mxrt::MethodFn> table(10);
    auto bytes = [](const MxMethodCall& c, uint32_t w) { return reinterpret_cast<uint8_t*>(uintptr_t(c.words[w])); };
    table[0] = [](void* o, MxMethodCall&) {
      int32_t x;
      std::memcpy(&x, o, 4);
      x += 100;
      std::memcpy(o, &x, 4);
      return MX_OK;
    };
    table[1] = [](void* o, MxMethodCall& c) {
      int16_t v;
      std::memcpy(&v, static_cast<uint8_t*>(o) + (kJInt - kJ), 2);
      c.returnWord = uint16_t(v);
      return MX_OK;
    };
    for (int slot : {2, 3, 4}) table[slot] = [](void*, MxMethodCall&) { return MX_OK; };
    table[5] = [this, bytes](void*, MxMethodCall& c) {
      const int32_t v = 1;
      const uint8_t* link = nodeLinks ? device.memory + kNode : nullptr;
      std::memcpy(bytes(c, 0), &v, 4);
      std::memcpy(bytes(c, 0) + 8, &link, 8);
      std::memcpy(bytes(c, 0) + 16, &link, 8);
      return MX_OK;
    };
    table[6] = [](void* o, MxMethodCall& c) {
      std::memcpy(&c.returnWord, static_cast<uint8_t*>(o) + 8, 8);
      return MX_OK;
    };
    table[7] = [](void* o, MxMethodCall& c) {
      std::memcpy(static_cast<uint8_t*>(o) + 8, &c.words[0], 8);
      return MX_OK;
    };
    table[8] = [](void* o, MxMethodCall& c) {
      c.returnWord = uint64_t(static_cast<uint8_t*>(o)[16]) | uint64_t(static_cast<uint8_t*>(o)[17]) << 8;
      return MX_OK;
    };
    table[9] = [](void* o, MxMethodCall& c) {
      const int16_t v = std::min<int16_t>(int16_t(c.words[0]), 100);
      std::memcpy(static_cast<uint8_t*>(o) + 16, &v, 2);
      return MX_OK;
    };
    caller.RegisterObject(device.memory + kJ, std::move(table));
  }

  symtest::RecordingLog log;
  bool nodeLinks = false;
};

TEST_F(JsonOrderTest, ItemsActInRequestOrderAndWritesChangeOnlyTheBytesTheyName) {
  struct Case {
    const char* request;
    const char* reply;
    int32_t x;          // pos.x after (it starts as 10, y as 20)
    const char* after;  // hex of J.int after (it starts as 0)
  };
  const Case cases[] = {
      // A call before a write of another member: the write leaves the call's x.
      {R"([{"symbol":"J.fb#BumpX"},{"symbol":"J.fb.pos","value":{"y":9}}])",
       R"([{"symbol":"J.fb#BumpX"},{"symbol":"J.fb.pos","value":{"x":110,"y":9}}])", 110, "00 00"},
      // A call after a write sees it.
      {R"([{"symbol":"J.int","value":77},{"symbol":"J.fb#ReadInt"}])",
       R"([{"symbol":"J.int","value":77},{"symbol":"J.fb#ReadInt","value":77}])", 10, "4d 00"},
      {R"([{"symbol":"J.fb.pos.x","value":1},{"symbol":"J.fb#BumpX"},{"symbol":"J.fb.pos.x"}])",
       R"([{"symbol":"J.fb.pos.x","value":1},{"symbol":"J.fb#BumpX"},{"symbol":"J.fb.pos.x","value":101}])", 101,
       "00 00"},
      // A read before a call answers what was there; the value read back after a
      // write, what the write left.
      {R"([{"symbol":"J.fb.pos"},{"symbol":"J.fb#BumpX"},{"symbol":"J.fb.pos","value":{"x":5}}])",
       R"([{"symbol":"J.fb.pos","value":{"x":10,"y":20}},{"symbol":"J.fb#BumpX"},{"symbol":"J.fb.pos","value":{"x":5,"y":20}}])",
       5, "00 00"},
      // The same symbol written twice, a call between.
      {R"([{"symbol":"J.int","value":3},{"symbol":"J.fb#ReadInt"},{"symbol":"J.int","value":4},{"symbol":"J.fb#ReadInt"}])",
       R"([{"symbol":"J.int","value":3},{"symbol":"J.fb#ReadInt","value":3},{"symbol":"J.int","value":4},{"symbol":"J.fb#ReadInt","value":4}])",
       10, "04 00"},
  };
  for (const Case& c : cases) {
    SetPos(10, 20);
    std::memset(device.memory + kJInt, 0, 2);
    const msgtest::Event e = Json(c.request);
    EXPECT_EQ(e.result, 0u) << c.request;
    EXPECT_EQ(Reply(e), c.reply) << c.request;
    EXPECT_EQ(X(), c.x) << c.request;
    EXPECT_EQ(ToHex(device.memory + kJInt, 2), ToHex(Hex(c.after))) << c.request;
  }
}

TEST_F(JsonOrderTest, APropertyReadAfterItsWriteAsksTheGetter) {
  struct Case {
    const char* request;
    const char* reply;
    int calls;  // getters and setters
  };
  const Case cases[] = {
      // The setter keeps at most 100: every later read says so.
      {R"([{"symbol":"J.fb.Clamp","value":500},{"symbol":"J.fb.Clamp"}])",
       R"([{"symbol":"J.fb.Clamp","value":100},{"symbol":"J.fb.Clamp","value":100}])", 3},
      // A value given in part: the getter fills the rest for the setter, then answers.
      {R"([{"symbol":"J.fb.PPos","value":{"y":5}},{"symbol":"J.fb.PPos"}])",
       R"([{"symbol":"J.fb.PPos","value":{"x":7,"y":5}},{"symbol":"J.fb.PPos","value":{"x":7,"y":5}}])", 4},
  };
  for (const Case& c : cases) {
    std::memset(device.memory + kJ + 8, 0, 16);
    device.memory[kJ + 8] = 7;  // PPos.x
    const int before = caller.Calls();
    const msgtest::Event e = Json(c.request);
    EXPECT_EQ(e.result, 0u) << c.request;
    EXPECT_EQ(Reply(e), c.reply) << c.request;
    EXPECT_EQ(caller.Calls() - before, c.calls) << c.request;
  }
}

// A write of one member leaves the member the task writes whenever the lock is free
// as the task left it.
TEST_F(JsonOrderTest, AWriteOfOneMemberNeverTurnsBackAnotherThatTheTaskWrites) {
  SetPos(0, 0);
  int32_t written = 0;
  int turnedBack = 0;
  device.onUnlock = [&] {
    if (X() != written) ++turnedBack;
    ++written;
    std::memcpy(device.memory + kJ, &written, 4);
  };
  for (int k = 0; k < 3000; ++k) {
    const std::string request = R"({"symbol":"J.fb.pos","value":{"y":)" + std::to_string(k) + "}}";
    EXPECT_EQ(Json(request).result, 0u);
  }
  device.onUnlock = nullptr;
  EXPECT_GT(written, 3000);
  EXPECT_EQ(turnedBack, 0);
  EXPECT_EQ(X(), written);
  EXPECT_EQ(device.memory[kJ + 4] | device.memory[kJ + 5] << 8, 2999);
}

// A call whose real answer fits runs and answers, whatever its outputs could hold at
// most; one whose answer is too long runs, is refused 0x705 and says so in one line;
// a self-referencing output is written only as far as the read length reaches.
TEST_F(JsonOrderTest, ACallRunsWhenItsRealAnswerFitsTheReadLength) {
  std::string tags10, tags700;
  for (int i = 0; i < 700; ++i) (i < 10 ? tags10 : tags700) += std::string(i == 0 || i == 10 ? "" : ",") + R"({"id":0,"name":""})";
  tags700 = tags10 + "," + tags700;
  struct Case {
    const char* method;
    bool links;
    uint32_t readLength;
    uint32_t result;
    std::string reply;  // without the symbol
  };
  const Case cases[] = {
      {"Text", false, 256, 0, R"(,"parameter":{"s":""})"},
      {"Text", false, 1024, 0, R"(,"parameter":{"s":""})"},
      {"Tags", false, 256, 0, R"(,"parameter":{"t":[)" + tags10 + "]}"},
      {"Tags", false, 4096, 0, R"(,"parameter":{"t":[)" + tags10 + "]}"},
      {"ManyTags", false, 65536, 0, R"(,"parameter":{"t":[)" + tags700 + "]}"},
      {"ManyTags", false, 4096, 0x705, ""},
      {"Node", false, 256, 0, R"(,"parameter":{"n":{"v":1,"a":null,"b":null}})"},
      // A node that points to itself: written until the read length is used up, or
      // until the nesting bound of values, where the answer gives up its members.
      {"Node", true, 256, 0x705, ""},
      {"Node", true, 65536, 0, ""},
  };
  // The node in memory points to itself twice.
  const uint8_t* self = device.memory + kNode;
  std::memcpy(device.memory + kNode + 8, &self, 8);
  std::memcpy(device.memory + kNode + 16, &self, 8);
  const std::string prefix = "JSON request answered 0x705 after its items ran";
  for (const Case& c : cases) {
    const std::string symbol = std::string("J.fb#") + c.method;
    SCOPED_TRACE(symbol + " at " + std::to_string(c.readLength));
    nodeLinks = c.links;
    const size_t lines = LinesStarting(prefix);
    const int before = caller.Calls();
    const msgtest::Event e = Json(R"({"symbol":")" + symbol + R"("})", c.readLength);
    EXPECT_EQ(caller.Calls() - before, 1);
    EXPECT_EQ(e.result, c.result);
    if (c.result == 0) {
      EXPECT_EQ(Reply(e), R"({"symbol":")" + symbol + "\"" + c.reply + "}");
    }
    EXPECT_EQ(LinesStarting(prefix) - lines, c.result == 0 ? 0u : 1u);
  }
  // No answer could fit: refused before the call.
  const int before = caller.Calls();
  EXPECT_EQ(Json(R"({"symbol":"J.fb#Text"})", 20).result, 0x705u);
  EXPECT_EQ(caller.Calls(), before);
}

}  // namespace
}  // namespace jsontest
