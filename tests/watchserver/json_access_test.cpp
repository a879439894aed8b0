// JSON symbol access at index group 0xF070 through the router: every row of
// data/json_requests.txt with its exact reply text and the memory it leaves, and the
// cases a table row cannot hold (pointers into the device memory, locks, limits).
#include <gtest/gtest.h>

#include "json_fixture.h"
#include "os/mx_os_control.h"
#include "tests/support/result_print.h"

using dztest::Hex;
using dztest::Int;
using dztest::LoadTable;
using dztest::ToHex;

namespace jsontest {
namespace {

// "offset: hex bytes; offset: hex bytes ..." into (offset, bytes) pairs; "offset: &n"
// is the address of the device's memory byte n.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> Places(const std::string& field, const uint8_t* memory) {
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
  size_t at = 0;
  while (at < field.size()) {
    size_t end = field.find(';', at);
    if (end == std::string::npos) end = field.size();
    const std::string part = field.substr(at, end - at);
    const size_t colon = part.find(':');
    const size_t amp = part.find('&');
    if (colon != std::string::npos && amp != std::string::npos) {
      const uint8_t* address = memory + Int(part.substr(amp + 1));
      std::vector<uint8_t> bytes(sizeof(address));
      std::memcpy(bytes.data(), &address, sizeof(address));
      out.emplace_back(static_cast<uint32_t>(Int(part.substr(0, colon))), bytes);
    } else if (colon != std::string::npos) {
      out.emplace_back(static_cast<uint32_t>(Int(part.substr(0, colon))), Hex(part.substr(colon + 1)));
    }
    at = end + 1;
  }
  return out;
}

TEST_F(JsonTest, RequestsAndTheirReplies) {
  // before | request | read length | result | reply | memory after
  for (const auto& row : LoadTable("json_requests.txt")) {
    SCOPED_TRACE(row[1] + " (line " + std::to_string(row.line) + ")");
    std::memset(device.memory, 0, sizeof(device.memory));
    for (const auto& [offset, bytes] : Places(row[0], device.memory))
      std::memcpy(device.memory + offset, bytes.data(), bytes.size());
    const msgtest::Event e = Json(row[1], static_cast<uint32_t>(Int(row[2])));
    EXPECT_EQ(e.result, static_cast<uint32_t>(Int(row[3])));
    EXPECT_EQ(Reply(e), row[4]);
    if (row.size() > 5) {
      for (const auto& [offset, bytes] : Places(row[5], device.memory))
        EXPECT_EQ(ToHex(device.memory + offset, bytes.size()), ToHex(bytes)) << "memory at " << offset;
    }
  }
}

}  // namespace
}  // namespace jsontest

namespace jsontest {
namespace {

TEST_F(JsonTest, FramingAndLimitsOfTheRequestText) {
  // No write data; a text whose last byte is not its NUL.
  EXPECT_EQ(JsonBytes({}).result, 0x705u);
  EXPECT_EQ(JsonBytes({'{', '"', 'a', '"', ':', '1', '}', ' '}).result, 0x706u);
  // A NUL inside the text, and texts that are not UTF-8.
  EXPECT_EQ(JsonBytes({'{', '}', 0, ' ', 0}).result, 0x700u);
  for (const std::string bad : {"{\"a\":\"\xff\"}", "{\"\xc0\x80\":1}", "{\"a\":\"\xed\xa0\x80\"}", "[\"\xe2\x82\"]"})
    EXPECT_EQ(Json(bad).result, 0x700u) << ToHex(std::vector<uint8_t>(bad.begin(), bad.end()));
  EXPECT_EQ(Reply(Json("[\"\xc3\xa9\"]")), "[\"\xc3\xa9\"]");
  // Nesting up to 32 levels; keys up to 255 bytes.
  EXPECT_EQ(Reply(Json(std::string(32, '[') + std::string(32, ']'))), std::string(32, '[') + std::string(32, ']'));
  EXPECT_EQ(Json(std::string(33, '[') + std::string(33, ']')).result, 0x700u);
  EXPECT_EQ(Json(std::string(100000, '[')).result, 0x700u);
  EXPECT_EQ(Json("{\"" + std::string(255, 'k') + "\":1}").result, 0u);
  EXPECT_EQ(Json("{\"" + std::string(256, 'k') + "\":1}").result, 0x700u);
  // A stored value nested past the limit is refused as well.
  EXPECT_EQ(Json("{\"symbol\":\"MAIN.arr\",\"value\":" + std::string(40, '[') + std::string(40, ']') + "}").result,
            0x700u);
}

TEST_F(JsonTest, SymbolDataLockIsTakenForStoredValuesAndAlwaysGivenBack) {
  for (const char* text : {"{\"symbol\":\"MAIN.point\",\"value\":{\"x\":1},\"datatype\":0}",
                           "{\"symbol\":\"MAIN.point\",\"value\":{\"x\":1}}", "{\"symbol\":\"MAIN.dint\",\"value\":1e400}",
                           "{\"symbol\":\"MAIN.dint\",\"value\":5", "{\"symbol\":\"MAIN.dint\"}"}) {
    device.locks = device.unlocks = 0;
    Json(text);
    EXPECT_GE(device.locks, 1) << text;
    EXPECT_EQ(device.locks, device.unlocks) << text;
  }
}

TEST_F(JsonTest, PointersAreFollowedInsideTheDeviceMemoryOnly) {
  const uint8_t* target = device.memory + 2;  // MAIN.int
  device.memory[2] = 0x2A;
  std::memcpy(device.memory + 144, &target, 8);
  EXPECT_EQ(Reply(Json("{\"symbol\":\"MAIN.ptr\"}")), "{\"symbol\":\"MAIN.ptr\",\"value\":42}");
  std::memcpy(device.memory + 176, &target, 8);  // MAIN.ref.p
  device.memory[168] = 7;
  EXPECT_EQ(Reply(Json("{\"symbol\":\"MAIN.ref\"}")), "{\"symbol\":\"MAIN.ref\",\"value\":{\"v\":7,\"p\":42}}");
  const uint8_t* outside = device.memory + kMemorySize - 1;  // an INT would end past the memory
  std::memcpy(device.memory + 144, &outside, 8);
  EXPECT_EQ(Reply(Json("{\"symbol\":\"MAIN.ptr\"}")), "{\"symbol\":\"MAIN.ptr\",\"value\":null}");
  const uint8_t* null = nullptr;
  std::memcpy(device.memory + 176, &null, 8);
  EXPECT_EQ(Reply(Json("{\"symbol\":\"MAIN.ref\"}")), "{\"symbol\":\"MAIN.ref\",\"value\":{\"v\":7,\"p\":null}}");
}

TEST_F(JsonTest, SymbolsListsTheTableInItsOrder) {
  const std::string reply = Reply(Json("{\"symbols\":true,\"value\":1}"));
  EXPECT_EQ(reply.rfind("{\"symbols\":[{\"symbol\":\"MAIN.sint\",\"datatype\":\"SINT\"},"
                        "{\"symbol\":\"MAIN.usint\",\"datatype\":\"USINT\"},", 0),
            0u)
      << reply;
  EXPECT_NE(reply.find("{\"symbol\":\"MAIN.noArea\",\"datatype\":\"DINT\"}]}"), std::string::npos) << reply;
  size_t count = 0;
  for (size_t at = reply.find("\"symbol\":"); at != std::string::npos; at = reply.find("\"symbol\":", at + 1)) ++count;
  EXPECT_EQ(count, JsonTable().symbols.size());
  // Without a table there is nothing to name.
  device.ReleaseSymbolData();
  EXPECT_EQ(Reply(Json("{\"symbols\":0}")), "{\"symbols\":[]}");
  EXPECT_EQ(Reply(Json("{\"symbol\":\"MAIN.dint\",\"value\":1}")),
            "{\"symbol\":\"MAIN.dint\",\"error\":{\"MAIN.dint\":\"unknown\"}}");
}

TEST_F(JsonTest, RequestsOfTheRuntimeGiveTheReplyText) {
  const char* request = "{\"symbol\":\"MAIN.dint\",\"value\":9}";
  const std::string reply = "{\"symbol\":\"MAIN.dint\",\"value\":9}";
  uint32_t size = 0;
  EXPECT_EQ(device.ProcessJsonRequest(request, &size, nullptr), LnkErr::None);
  EXPECT_EQ(size, reply.size());
  std::vector<char> buffer(reply.size() + 1, 'x');
  size = static_cast<uint32_t>(reply.size() - 1);
  EXPECT_EQ(device.ProcessJsonRequest(request, &size, buffer.data()), LnkErr::SizeWrong);
  size = static_cast<uint32_t>(reply.size());
  EXPECT_EQ(device.ProcessJsonRequest(request, &size, buffer.data()), LnkErr::None);
  EXPECT_EQ(std::string(buffer.data(), size), reply);
  EXPECT_EQ(buffer[size], 'x') << "no room for the NUL: none written";
  size = static_cast<uint32_t>(buffer.size());
  EXPECT_EQ(device.ProcessJsonRequest(request, &size, buffer.data()), LnkErr::None);
  EXPECT_EQ(std::string(buffer.data()), reply);
  EXPECT_EQ(device.ProcessJsonRequest("{\"a\":", &size, buffer.data()), LnkErr::General);
  EXPECT_EQ(device.memory[8], 9);
}

TEST_F(JsonTest, WriteJsonValueStoresAWholeValueOrNothing) {
  struct Case {
    const char* json;
    const char* type;
    uint32_t size;
    uint32_t result;
    const char* after;  // hex of the value after the call (it starts as 11 11 ...)
  };
  const Case cases[] = {
      {"{\"x\":-2,\"ok\":true,\"mode\":3}", "ST_Point", 8, 0, "fe ff ff ff 11 11 07 11"},
      {"{\"x.y\":1}", "ST_Point", 8, 0, "01 00 00 00 11 11 11 11"},  // a key up to its first '.'
      {"{\"x\":1,\"nope\":2}", "ST_Point", 8, 0x700, "11 11 11 11 11 11 11 11"},
      {"{\"x\":\"text\"}", "ST_Point", 8, 0x700, "11 11 11 11 11 11 11 11"},
      {"{\"x\":4294967296}", "ST_Point", 8, 0x700, "11 11 11 11 11 11 11 11"},
      {"[1,2,3]", "ARR_INT", 6, 0, "01 00 02 00 03 00"},
      {"[1,2,3,4]", "ARR_INT", 6, 0x700, "11 11 11 11 11 11"},
      {"[[1],[2,3]]", "ARR_2D", 24, 0, "01 00 00 00 11 11 11 11 11 11 11 11 02 00 00 00 03 00 00 00 11 11 11 11"},
      {"\"2024-02-29T23:59:59\"", "DT", 4, 0, "7f 1a e1 65"},
      {"\"2024-02-30T23:59:59\"", "DT", 4, 0x700, "11 11 11 11"},
      {"[1,2,3] x", "ARR_INT", 6, 0x700, "11 11 11 11 11 11"},
      {"[1,2,3]", "ARR_INT", 8, 0, "11 11 11 11 11 11 11 11"},  // not the type's size: nothing
      {"[1,2,3]", "NO_SUCH_TYPE", 6, 0, "11 11 11 11 11 11"},
  };
  for (const Case& c : cases) {
    std::vector<uint8_t> value(c.size, 0x11);
    EXPECT_EQ(device.WriteJsonValue(c.json, c.type, c.size, value.data()).Number(), c.result) << c.json;
    EXPECT_EQ(ToHex(value), ToHex(Hex(c.after))) << c.json;
  }
  // A value larger than the short work buffer, and no memory for the work buffer.
  std::vector<uint8_t> grid(24, 0);
  EXPECT_EQ(device.WriteJsonValue("[[1,2,3],[4,5,6]]", "ARR_2D", 24, grid.data()), LnkErr::None);
  EXPECT_EQ(grid[20], 6);
  MxOsControl::FailAllocation(1);
  EXPECT_EQ(device.WriteJsonValue("[[9]]", "ARR_2D", 24, grid.data()), LnkErr::NoMemory);
  MxOsControl::FailAllocation(0);
  EXPECT_EQ(grid[0], 1);
}

}  // namespace
}  // namespace jsontest

namespace jsontest {
namespace {

TEST_F(JsonTest, AccessorsAreCalledOnlyWithEveryInputAndGiveTheirHandlesBack) {
  struct Case {
    const char* request;
    int calls;
  };
  const Case cases[] = {
      {"{\"symbol\":\"MAIN.calc#Add\",\"parameter\":{\"a\":1,\"b\":2}}", 1},
      {"[{\"symbol\":\"MAIN.calc#Add\",\"parameter\":{\"a\":1,\"b\":2}},{\"symbol\":\"MAIN.calc#Fail\"}]", 2},
      {"{\"symbol\":\"MAIN.calc#Add\",\"parameter\":{\"a\":1,\"b\":2},\"datatype\":0,\"info\":0}", 1},
      {"{\"symbol\":\"MAIN.calc#Add\",\"parameter\":{\"a\":1}}", 0},
      {"{\"symbol\":\"MAIN.calc#Add\",\"parameter\":{\"a\":1,\"b\":2,\"c\":3}}", 0},
      {"{\"symbol\":\"MAIN.calc#Add\",\"parameter\":{\"a\":1,\"b\":70000}}", 0},
      {"{\"symbol\":\"MAIN.calc#Add\",\"parameter\":{\"a\":1,\"b\":2}", 0},
      // Counts that travel in the input size the call; past the bound nothing is called.
      {"{\"symbol\":\"MAIN.calc#Fill\",\"parameter\":{\"n\":1}}", 1},
      {"{\"symbol\":\"MAIN.calc#Fill\",\"parameter\":{\"n\":600000}}", 0},
      {"{\"symbol\":\"MAIN.calc#Corner\",\"parameter\":{\"g\":[[1],[2]]}}", 1},
      // Properties: the getter answers; a stored value goes to the setter once the
      // whole request is good, filled by the getter where it was given only in part,
      // and the getter answers what the setter did; a request answered with an error
      // calls no getter and no setter.
      {"{\"symbol\":\"MAIN.calc.Speed\"}", 1},
      {"{\"symbol\":\"MAIN.calc.Speed\",\"value\":3}", 2},
      {"{\"symbol\":\"MAIN.calc.Pos\",\"value\":{\"y\":3}}", 3},
      {"[{\"symbol\":\"MAIN.calc.Speed\",\"value\":3},{\"symbol\":\"MAIN.calc.Speed\"}]", 3},
      {"[{\"symbol\":\"MAIN.calc.Speed\",\"value\":3},{\"symbol\":\"MAIN.int\",\"value\":40000}]", 0},
      {"[{\"symbol\":\"MAIN.calc.Speed\",\"value\":3},x]", 0},
      {"{\"symbol\":\"MAIN.calc.Speed\",\"value\":70000}", 0},
      {"[{\"symbol\":\"MAIN.calc.Speed\"},{\"symbol\":\"MAIN.sint\",\"value\":300}]", 0},
      {"[{\"symbol\":\"MAIN.calc\"},{\"symbol\":\"MAIN.sint\",\"value\":300}]", 0},
      {"{\"symbol\":\"MAIN.calc.Limit\",\"value\":3}", 0},
      {"{\"symbol\":\"MAIN.calc.Target\",\"value\":3,\"info\":0}", 1},
      // The getters of the properties inside a structure value.
      {"{\"symbol\":\"MAIN.calc\"}", 3},
  };
  for (const Case& c : cases) {
    const int before = caller.Calls();
    Json(c.request);
    EXPECT_EQ(caller.Calls() - before, c.calls) << c.request;
    CLnkSymbolData* data = device.AcquireSymbolData();
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(data->Pools().Used(), 0u) << "handles left by " << c.request;
    data->Release();
  }
  // The elements of a parameter whose bounds travel in the input are bounded too.
  std::string many = "{\"symbol\":\"MAIN.calc#Sum\",\"parameter\":{\"v\":[1";
  for (int i = 0; i < 600000; ++i) many += ",1";
  const int before = caller.Calls();
  EXPECT_EQ(Json(many + "]}}", 1 << 24).result, 0x705u);
  EXPECT_EQ(caller.Calls(), before);
  // A reply that does not fit even without the call's answer is refused before the
  // call; one whose real answer turns out too long is refused after it.
  const int calls = caller.Calls();
  EXPECT_EQ(Json("{\"symbol\":\"MAIN.calc#Add\",\"parameter\":{\"a\":1,\"b\":2}}", 26).result, 0x705u);
  EXPECT_EQ(caller.Calls(), calls);
  EXPECT_EQ(Json("{\"symbol\":\"MAIN.calc#Add\",\"parameter\":{\"a\":1,\"b\":2}}", 40).result, 0x705u);
  EXPECT_EQ(caller.Calls(), calls + 1);
  EXPECT_EQ(Reply(Json("{\"symbol\":\"MAIN.calc#Add\",\"parameter\":{\"a\":1,\"b\":2}}")),
            "{\"symbol\":\"MAIN.calc#Add\",\"value\":3,\"parameter\":{\"a\":1,\"b\":2}}");
  EXPECT_EQ(caller.Calls(), calls + 2);
  // An object the runtime does not know: the call fails and answers nothing more.
  caller.UnregisterObject(device.memory + kCalcOffset);
  EXPECT_EQ(Reply(Json("{\"symbol\":\"MAIN.calc#Add\",\"parameter\":{\"a\":1,\"b\":2}}")),
            "{\"symbol\":\"MAIN.calc#Add\"}");
}

}  // namespace
}  // namespace jsontest
