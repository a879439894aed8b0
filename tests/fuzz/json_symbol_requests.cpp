// Fuzz target: arbitrary bytes as JSON requests of index group 0xF070 against a table
// with a symbol of every data type, sent through the router. The input:
//   read length (u16), then the write data exactly as given (terminated or not).
// Every answer that succeeds must be a NUL-terminated JSON document that fits the read
// length; an answer with an error has run nothing: no method, getter or setter was
// called and every value is as it was, unless it is 0x705 for a reply that turned out
// longer than the read length once the items had run. The same text also goes through WriteJsonValue
// into values of three types, which must either take the whole value or leave it
// unchanged. Methods of "fb" are answered by stand-in task code; no request may keep a
// symbol handle.
#include <rapidjson/document.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "lnk_table_builder.h"
#include "module/messaging/lnk_watch_server_module.h"
#include "runtime/method_caller.h"
#include "runtime/object_server.h"
#include "runtime/router.h"

namespace {
constexpr uint32_t kMemory = 256;

class Device : public CLnkWatchServerModule {
 public:
  uint8_t memory[kMemory] = {};
  uint8_t* ResolveAreaPointer(uint32_t group, uint32_t offset, uint32_t size, uint32_t* flags) override {
    if (group != 0x4020 && group != 0x4021) return nullptr;
    if (uint64_t(offset) + size > kMemory) return nullptr;
    return memory + offset;
  }
  bool CheckPointerTarget(const uint8_t* address, uint64_t size) override {
    return address >= memory && size <= kMemory && address <= memory + kMemory - size;
  }
};

class Client : public CLnkWatchServerModule {
 public:
  uint32_t result = 0;
  std::vector<uint8_t> answer;
  int answers = 0;
  void LnkReadWriteCon(const HopAddr&, uint32_t, uint32_t r, uint32_t length, const uint8_t* data) override {
    ++answers;
    result = r;
    answer.assign(data, data + (data != nullptr ? length : 0));
  }
};

std::vector<uint8_t> Guid(uint8_t last) { return {0x95, 0x19, 0x07, 0x18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last}; }

dztest::LnkMethodDef Method(const char* name, uint32_t slot, const char* returnType, uint32_t returnSize,
                           std::vector<dztest::LnkParamDef> params) {
  dztest::LnkMethodDef m;
  m.name = name;
  m.slot = slot;
  m.returnType = returnType;
  m.returnSize = returnSize;
  m.params = std::move(params);
  return m;
}

dztest::LnkTableBuilder Table() {
  dztest::LnkTableBuilder t;
  dztest::LnkParamDef text{"s", "STRING(9)", 10, 1, 0};
  text.guid = dztest::LnkTextParamGuid();
  dztest::LnkParamDef counted{"out", "INT", 6, 2 | 4, 1};
  counted.elementSize = 2;
  t.Struct("FB", 8)
      .Member("v", "DINT", 0, 4)
      .PropertyItem("P", "INT", 2, 2, 3)
      .Method(Method("M", 0, "DINT", 4,
                     {{"a", "DINT", 4, 1, 0}, text, {"o", "LREAL", 8, 2, 0}, {"io", "INT", 2, 3, 0},
                      {"st", "ST", 8, 3, 0}}))
      .Method(Method("N", 1, "", 0, {{"n", "UDINT", 4, 1, 0}, counted}))
      .Method(Method("B", 1, "", 0, {{"g", "INT", 2, 1 | 0x20, 0}}))
      .Method(Method("C", 1, "", 0, {{"n", "UDINT", 4, 1, 0}, {"v", "ST", 8, 1 | 2 | 4, 1}}));
  // Its place holds a pointer to the object of its property.
  t.Struct("IP", 8).PropertyItem("P", "INT", 2, 2, 3, 0x8);
  t.Struct("ST", 8).Member("x", "DINT", 0, 4).Member("y", "INT", 4, 2).BitMember("b", "BOOL", 48, 3);
  t.Array("ARR", "INT", 6, {{1, 3}});
  t.Array("GRID", "ST", 32, {{0, 2}, {1, 2}});
  t.Alias("AL", "DINT", 4);
  t.EnumType("EN", "INT", 2).Enum("A", 0).Enum("B", 1);
  t.Type("POINTER TO ST", 8);
  t.Type("DT", 4).TypeId(19).Guid(Guid(0x4C));
  t.Type("LDT", 8).TypeId(20).Guid(Guid(0x47));
  t.Type("FT", 8).TypeId(20).Guid(Guid(0x46));
  t.Type("RAW", 5);
  t.Symbol("a", "DINT", 0x4020, 0, 4);
  t.Symbol("s", "ST", 0x4020, 8, 8);
  t.Symbol("arr", "ARR", 0x4020, 16, 6);
  t.Symbol("grid", "GRID", 0x4020, 24, 32);
  t.Symbol("al", "AL", 0x4020, 56, 4);
  t.Symbol("en", "EN", 0x4020, 60, 2);
  t.Symbol("p", "POINTER TO ST", 0x4020, 64, 8);
  t.Symbol("dt", "DT", 0x4020, 72, 4);
  t.Symbol("ldt", "LDT", 0x4020, 80, 8);
  t.Symbol("ft", "FT", 0x4020, 88, 8);
  t.Symbol("raw", "RAW", 0x4020, 96, 5);
  t.Symbol("r", "REAL", 0x4020, 104, 4);
  t.Symbol("lr", "LREAL", 0x4020, 112, 8);
  t.Symbol("t", "STRING(9)", 0x4020, 120, 10);
  t.Symbol("u", "ULINT", 0x4020, 136, 8);
  t.Symbol("ro", "DINT", 0x4020, 144, 4).Flags(0x20);
  t.BitSymbol("bit", 0x4021, 148 * 8 + 3, 1);
  t.BitSymbol("bits", 0x4021, 150 * 8 + 5, 13);
  t.Symbol("far", "DINT", 0x4020, 254, 4);
  t.Symbol("none", "DINT", 0x7000, 0, 4);
  t.Symbol("fb", "FB", 0x4020, 160, 8);
  t.Symbol("ip", "IP", 0x4020, 168, 8);
  return t;
}

struct World {
  mxrt::CRouter router;
  mxrt::CObjectServer server;
  Device device;
  Client client;
  mxrt::CMethodCaller caller;
  World() {
    MxIgnore(server.RegisterObject(kMxRouterOid, static_cast<IMxRouter*>(&router)),
             "fuzzing: every result is an outcome to explore");
    server.SetServiceInterface(MxIids::MethodCaller, &caller);
    std::vector<mxrt::MethodFn> methods(4);
    methods[0] = [](void* o, MxMethodCall& c) {
      // Touches every parameter it is given: a, s, o, io, st.
      const char* s = reinterpret_cast<const char*>(uintptr_t(c.words[1]));
      const double d = double(int32_t(c.words[0])) + double(std::strlen(s));
      std::memcpy(reinterpret_cast<void*>(uintptr_t(c.words[2])), &d, 8);
      reinterpret_cast<uint8_t*>(uintptr_t(c.words[3]))[1] ^= 0x80;
      reinterpret_cast<uint8_t*>(uintptr_t(c.words[4]))[7] ^= 0x01;
      static_cast<uint8_t*>(o)[0] ^= 1;
      c.returnWord = c.words[0];
      return MX_OK;
    };
    methods[1] = [](void*, MxMethodCall&) { return MX_OK; };
    methods[2] = [](void* o, MxMethodCall& c) {
      c.returnWord = static_cast<uint8_t*>(o)[4];
      return MX_OK;
    };
    methods[3] = [](void* o, MxMethodCall& c) {
      static_cast<uint8_t*>(o)[4] = static_cast<uint8_t>(c.words[0]);
      return MX_OK;
    };
    caller.RegisterObject(device.memory + 160, std::move(methods));
    MxIgnore(client.MessagingOpen(&server), "fuzzing: every result is an outcome to explore");
    MxIgnore(device.MessagingOpen(&server), "fuzzing: every result is an outcome to explore");
    const std::vector<uint8_t> table = Table().Download2(0, 16);
    // The fixed table must go in, or the input explores nothing.
    if (device.InstallDownload(0xF01C, table.data(), static_cast<uint32_t>(table.size())) != LnkErr::None) std::abort();
  }
};

void Check(bool ok) {
  if (!ok) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2 || size > (1u << 16)) return 0;
  static World* w = new World();
  uint16_t readLength;
  std::memcpy(&readLength, data, 2);
  std::vector<uint8_t> request(data + 2, data + size);
  for (uint32_t i = 0; i < kMemory; ++i) w->device.memory[i] = static_cast<uint8_t>(i * 7);
  uint8_t* target = w->device.memory + 8;
  std::memcpy(w->device.memory + 64, &target, 8);  // p points at s
  uint8_t* object = w->device.memory + 160;
  std::memcpy(w->device.memory + 168, &object, 8);  // ip points at fb

  std::vector<uint8_t> before(w->device.memory, w->device.memory + kMemory);
  const int calls = w->caller.Calls();
  w->client.answers = 0;
  MxIgnore(w->client.LnkReadWriteReq(w->device.OwnRoutingAddress(), 1, 0xF070, 0, readLength,
                                     static_cast<uint32_t>(request.size()), request.data()),
           "fuzzing: every result is an outcome to explore");
  w->router.PumpAll();
  Check(w->client.answers == 1);
  if (w->client.result == 0) {
    const std::vector<uint8_t>& a = w->client.answer;
    Check(!a.empty() && a.size() <= readLength && a.back() == 0);
    Check(std::memchr(a.data(), 0, a.size()) == a.data() + a.size() - 1);
    rapidjson::Document reply;
    reply.Parse(reinterpret_cast<const char*>(a.data()));
    Check(!reply.HasParseError());
  } else if (w->client.result != 0x705) {
    Check(w->caller.Calls() == calls);
    Check(std::memcmp(before.data(), w->device.memory, kMemory) == 0);
  }

  // The same text as a value of three types: all or nothing.
  std::string text(request.begin(), request.end());
  text = text.c_str();
  const char* types[] = {"ST", "GRID", "LDT"};
  const uint32_t sizes[] = {8, 32, 8};
  for (int k = 0; k < 3; ++k) {
    std::vector<uint8_t> value(sizes[k], 0x5A);
    const LnkError error = w->device.WriteJsonValue(text.c_str(), types[k], sizes[k], value.data());
    if (error != LnkErr::None) Check(value == std::vector<uint8_t>(sizes[k], 0x5A));
  }
  uint32_t replySize = 0;
  MxIgnore(w->device.ProcessJsonRequest(text.c_str(), &replySize, nullptr), "any outcome of the input is fine here");
  CLnkSymbolData* table = w->device.AcquireSymbolData();
  Check(table != nullptr && table->Pools().Used() == 0);
  table->Release();
  return 0;
}
