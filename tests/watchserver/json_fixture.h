// A device with 512 bytes of process memory behind group 0x4020 (0x4021 for its bits),
// a fixed clock, pointer targets accepted inside its memory, and a symbol table with a
// symbol of every data type that JSON access meets; a client on the stand-in router.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../messaging/messaging_fixture.h"
#include "lnk_table_builder.h"
#include "runtime/method_caller.h"
#include "tests/support/result_print.h"

namespace jsontest {

constexpr uint32_t kByteGroup = 0x4020;
constexpr uint32_t kBitGroup = 0x4021;
constexpr uint32_t kMemorySize = 512;
// 2024-02-29T23:59:59.1234567 in 100-ns ticks since 1601.
constexpr int64_t kNow = 133537247991234567LL;

class JsonDevice : public CLnkWatchServerModule {
 public:
  uint8_t memory[kMemorySize] = {};
  int locks = 0;
  int unlocks = 0;
  // The task's code between two holds of the symbol-data lock (run as it is given back).
  std::function<void()> onUnlock;
  CLnkLogSink* log = nullptr;  // where messages go instead of the logger port
  CLnkLogSink* GetLogSink() override { return log != nullptr ? log : CLnkWatchServerModule::GetLogSink(); }
  uint8_t* ResolveAreaPointer(uint32_t group, uint32_t offset, uint32_t size, uint32_t* flags) override {
    if (group != kByteGroup && group != kBitGroup) return nullptr;
    if (uint64_t(offset) + size > kMemorySize) return nullptr;
    return memory + offset;
  }
  bool CheckPointerTarget(const uint8_t* address, uint64_t size) override {
    return address >= memory && size <= kMemorySize && address + size <= memory + kMemorySize;
  }
  int64_t GetCurrentTime(int64_t* ticks) override {
    if (ticks != nullptr) *ticks = kNow;
    return kNow;
  }
  void LockSymbolData() override { ++locks; }
  void UnlockSymbolData() override {
    ++unlocks;
    if (onUnlock) onUnlock();
  }
};

inline std::vector<uint8_t> TimeGuid(uint8_t last) {
  return {0x95, 0x19, 0x07, 0x18, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, last};
}

inline dztest::LnkMethodDef JsonMethod(const std::string& name, uint32_t slot, const std::string& returnType,
                                       uint32_t returnSize, std::vector<dztest::LnkParamDef> params) {
  dztest::LnkMethodDef m;
  m.name = name;
  m.slot = slot;
  m.returnType = returnType;
  m.returnSize = returnSize;
  m.params = std::move(params);
  return m;
}

// Offset of MAIN.calc, the object whose methods the stand-in task code answers.
constexpr uint32_t kCalcOffset = 192;

// Symbols of every data type (offsets in the memory of group 0x4020).
inline dztest::LnkTableBuilder JsonTable() {
  dztest::LnkTableBuilder t;
  dztest::LnkParamDef name{"name", "STRING(15)", 16, 1, 0};
  name.guid = dztest::LnkTextParamGuid();
  dztest::LnkParamDef counted{"out", "INT", 4, 2 | 4, 1};
  counted.elementSize = 2;
  dztest::LnkParamDef scaled{"v", "INT", 2, 1 | 2 | 4, 1};  // in and out, counted by n
  dztest::LnkParamDef taken{"out", "INT", 10, 2 | 4, 1};    // room for five, counted by the output n
  taken.elementSize = 2;
  t.Struct("FB_Calc", 24)
      .Member("total", "DINT", 0, 4)
      .Member("last", "INT", 4, 2)
      .PropertyItem("Speed", "INT", 2, 7, 8)
      .PropertyItem("Limit", "DINT", 4, 9, -1)
      .PropertyItem("Target", "INT", 2, -1, 10)
      .PropertyItem("Pos", "ST_Point", 8, 11, 12)
      .Method(JsonMethod("Add", 0, "DINT", 4, {{"a", "DINT", 4, 1, 0}, {"b", "INT", 2, 1, 0}}))
      .Method(JsonMethod("Swap", 1, "BOOL", 1, {{"io", "DINT", 4, 3, 0}, {"out", "LREAL", 8, 2, 0}}))
      .Method(JsonMethod("Greet", 2, "UDINT", 4, {name}))
      .Method(JsonMethod("Fill", 3, "", 0, {{"n", "UDINT", 4, 1, 0}, counted}))
      .Method(JsonMethod("Store", 4, "", 0, {{"v", "INT", 2, 1, 0}}))
      .Method(JsonMethod("Fail", 5, "DINT", 4, {}))
      .Method(JsonMethod("Raw", 6, "X3", 3, {{"r", "X3", 3, 3, 0}, {"pt", "ST_Point", 8, 1, 0}}))
      // Run-time bounds in front of the elements (one and two dimensions).
      .Method(JsonMethod("Sum", 13, "DINT", 4, {{"v", "INT", 2, 1 | 0x10, 0}}))
      .Method(JsonMethod("Corner", 14, "DINT", 4, {{"g", "INT", 2, 1 | 0x20, 0}}))
      .Method(JsonMethod("Scale", 15, "", 0, {{"n", "UDINT", 4, 1, 0}, scaled}))
      .Method(JsonMethod("Take", 16, "", 0, {{"n", "UDINT", 4, 2, 0}, taken}))
      .Method(JsonMethod("Points", 17, "DINT", 4, {{"pts", "ST_Point", 8, 1 | 0x10, 0}}));
  t.Struct("ST_Point", 8)
      .Member("x", "DINT", 0, 4)
      .Member("y", "INT", 4, 2)
      .BitMember("ok", "BOOL", 48, 1)
      .BitMember("mode", "BYTE", 49, 4)
      .Comment("a point")
      .Attribute("unit", "mm");
  t.Array("ARR_INT", "INT", 6, {{1, 3}});
  t.Array("ARR_2D", "DINT", 24, {{0, 2}, {1, 3}});
  t.Array("ARR_PT", "ST_Point", 16, {{0, 2}});
  t.EnumType("E_Color", "INT", 2).Enum("Red", 0).Enum("Green", 1).Enum("Blue", -2);
  // Enum values stand behind the attributes in the record.
  t.EnumType("E_Level", "INT", 2).Enum("Low", 1).Enum("High", 7).Attribute("qualified_only", "").Attribute("unit", "lvl");
  t.Alias("T_Alias", "DINT", 4);
  t.Type("POINTER TO INT", 8);
  t.Type("DT", 4).TypeId(19).Guid(TimeGuid(0x4C));
  t.Type("LDT", 8).TypeId(20).Guid(TimeGuid(0x47));
  t.Type("FILETIME64", 8).TypeId(20).Guid(TimeGuid(0x46));
  t.Struct("ST_Ref", 16).Member("v", "INT", 0, 2).Member("p", "POINTER TO INT", 8, 8);
  // Its place holds a pointer to the object whose properties it names (item flag 0x8).
  t.Struct("I_Calc", 8).PropertyItem("Speed", "INT", 2, 7, 8, 0x8).PropertyItem("Limit", "DINT", 4, 9, -1, 0x8);
  t.Symbol("MAIN.sint", "SINT", kByteGroup, 0, 1);
  t.Symbol("MAIN.usint", "USINT", kByteGroup, 1, 1);
  t.Symbol("MAIN.int", "INT", kByteGroup, 2, 2);
  t.Symbol("MAIN.uint", "UINT", kByteGroup, 4, 2);
  t.Symbol("MAIN.dint", "DINT", kByteGroup, 8, 4);
  t.Symbol("MAIN.udint", "UDINT", kByteGroup, 12, 4);
  t.Symbol("MAIN.real", "REAL", kByteGroup, 16, 4);
  t.Symbol("MAIN.lreal", "LREAL", kByteGroup, 24, 8)
      .Comment("length")
      .Attribute("unit", "m")
      .Attribute("flag", "");
  t.Symbol("MAIN.lint", "LINT", kByteGroup, 32, 8);
  t.Symbol("MAIN.ulint", "ULINT", kByteGroup, 40, 8);
  t.Symbol("MAIN.bool", "BOOL", kByteGroup, 48, 1);
  t.Symbol("MAIN.text", "STRING(7)", kByteGroup, 49, 8);
  t.Symbol("MAIN.dt", "DT", kByteGroup, 60, 4);
  t.Symbol("MAIN.ldt", "LDT", kByteGroup, 64, 8);
  t.Symbol("MAIN.ft", "FILETIME64", kByteGroup, 72, 8);
  t.Symbol("MAIN.point", "ST_Point", kByteGroup, 80, 8);
  t.Symbol("MAIN.arr", "ARR_INT", kByteGroup, 88, 6);
  t.Symbol("MAIN.grid", "ARR_2D", kByteGroup, 96, 24);
  t.Symbol("MAIN.pts", "ARR_PT", kByteGroup, 120, 16);
  t.Symbol("MAIN.color", "E_Color", kByteGroup, 136, 2);
  t.Symbol("MAIN.alias", "T_Alias", kByteGroup, 140, 4);
  t.Symbol("MAIN.ptr", "POINTER TO INT", kByteGroup, 144, 8);
  t.Symbol("MAIN.raw", "UNKNOWN_T", kByteGroup, 152, 5);
  t.Symbol("MAIN.ro", "DINT", kByteGroup, 160, 4).Flags(0x20);
  t.BitSymbol("MAIN.flag", kBitGroup, 164 * 8 + 5, 1);
  t.BitSymbol("MAIN.bits10", kBitGroup, 165 * 8 + 3, 10);
  t.Symbol("MAIN.ref", "ST_Ref", kByteGroup, 168, 16);
  t.Symbol("MAIN.calc", "FB_Calc", kByteGroup, kCalcOffset, 24);
  t.Symbol("MAIN.calcRef", "I_Calc", kByteGroup, 224, 8);
  t.Symbol("MAIN.calcAt", "I_Calc", kByteGroup, kCalcOffset + 4, 8);  // over MAIN.calc.last: Store writes it
  t.Symbol("MAIN.noArea", "DINT", 0x5000, 0, 4);
  return t;
}

class JsonTest : public msgtest::MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    Open(client);
    Open(device);
    server.SetServiceInterface(MxIids::MethodCaller, &caller);
    RegisterCalc();
    const std::vector<uint8_t> block = JsonTable().Download2(0, 64);
    EXPECT_EQ(client.LnkWriteReq(device.OwnRoutingAddress(), 1, LnkGroup::SymbolDownload2, 0,
                                 static_cast<uint32_t>(block.size()), block.data()),
              MX_OK);
    ASSERT_EQ(client.events.size(), 1u);
    ASSERT_EQ(client.events[0].result, 0u);
  }
  void TearDown() override {
    server.SetServiceInterface(MxIids::MethodCaller, nullptr);
    client.MessagingClose();
    device.MessagingClose();
    device.ReleaseSymbolData();
    MessagingTest::TearDown();
  }
  // One 0xF070 request (the text and its NUL) through the router.
  msgtest::Event Json(const std::string& text, uint32_t readLength = 4096) {
    std::vector<uint8_t> data(text.begin(), text.end());
    data.push_back(0);
    return JsonBytes(data, readLength);
  }
  msgtest::Event JsonBytes(const std::vector<uint8_t>& data, uint32_t readLength = 4096) {
    client.events.clear();
    EXPECT_EQ(client.LnkReadWriteReq(device.OwnRoutingAddress(), 7, LnkGroup::Json, 0, readLength,
                                     static_cast<uint32_t>(data.size()), data.data()),
              MX_OK);
    EXPECT_EQ(client.events.size(), 1u);
    return client.events.empty() ? msgtest::Event{} : client.events.back();
  }
  // The reply text without its NUL (which must be there).
  static std::string Reply(const msgtest::Event& e) {
    if (e.data.empty()) return "";
    EXPECT_EQ(e.data.back(), 0) << "the reply ends in its NUL";
    return std::string(e.data.begin(), e.data.end() - 1);
  }

  // The task code of MAIN.calc: Add returns a + b; Swap doubles io, answers 0.5 and
  // true; Greet returns the text's length; Fill writes n elements 11, 22, ... and a mark
  // into the object; Store writes into the object; Fail fails; Raw turns the bytes of r
  // around and returns them; Sum adds its elements; Corner answers 1000 x rows + 100 x
  // columns + its last element; Scale doubles n elements; Take gives three of its five;
  // Points adds the x of its points. Properties: Speed is the member "last", Limit is
  // 100, Target is written to bytes 12..13, Pos is bytes 16..23.
  void RegisterCalc() {
    std::vector<mxrt::MethodFn> table(18);
    auto bytes = [](const MxMethodCall& c, uint32_t w) { return reinterpret_cast<uint8_t*>(uintptr_t(c.words[w])); };
    table[0] = [](void*, MxMethodCall& c) {
      c.returnWord = uint32_t(int64_t(int32_t(c.words[0])) + int16_t(c.words[1]));  // wraps as DINT
      return MX_OK;
    };
    table[1] = [bytes](void*, MxMethodCall& c) {
      int32_t v;
      std::memcpy(&v, bytes(c, 0), 4);
      v *= 2;
      std::memcpy(bytes(c, 0), &v, 4);
      const double half = 0.5;
      std::memcpy(bytes(c, 1), &half, 8);
      c.returnWord = 1;
      return MX_OK;
    };
    table[2] = [bytes](void*, MxMethodCall& c) {
      c.returnWord = std::strlen(reinterpret_cast<const char*>(bytes(c, 0)));
      return MX_OK;
    };
    table[3] = [bytes](void* o, MxMethodCall& c) {
      static_cast<uint8_t*>(o)[6] = 0xFF;
      for (uint64_t i = 0; i < c.words[0]; ++i) {
        const int16_t v = static_cast<int16_t>(11 * (i + 1));
        std::memcpy(bytes(c, 1) + 2 * i, &v, 2);
      }
      return MX_OK;
    };
    table[4] = [](void* o, MxMethodCall& c) {
      const int16_t v = int16_t(c.words[0]);
      std::memcpy(static_cast<uint8_t*>(o) + 4, &v, 2);
      return MX_OK;
    };
    table[5] = [](void* o, MxMethodCall&) {
      static_cast<uint8_t*>(o)[7] = 0xEE;
      return MX_E_FAIL;
    };
    table[6] = [bytes](void*, MxMethodCall& c) {
      uint8_t* r = bytes(c, 0);
      std::swap(r[0], r[2]);
      c.returnWord = uint64_t(r[0]) | uint64_t(r[1]) << 8 | uint64_t(r[2]) << 16;
      return MX_OK;
    };
    table[7] = [](void* o, MxMethodCall& c) {
      c.returnWord = uint64_t(static_cast<uint8_t*>(o)[4]) | uint64_t(static_cast<uint8_t*>(o)[5]) << 8;
      return MX_OK;
    };
    table[8] = [](void* o, MxMethodCall& c) {
      std::memcpy(static_cast<uint8_t*>(o) + 4, &c.words[0], 2);
      return MX_OK;
    };
    table[9] = [](void*, MxMethodCall& c) {
      c.returnWord = 100;
      return MX_OK;
    };
    table[10] = [](void* o, MxMethodCall& c) {
      std::memcpy(static_cast<uint8_t*>(o) + 12, &c.words[0], 2);
      return MX_OK;
    };
    table[11] = [](void* o, MxMethodCall& c) {
      std::memcpy(&c.returnWord, static_cast<uint8_t*>(o) + 16, 8);
      return MX_OK;
    };
    table[12] = [](void* o, MxMethodCall& c) {
      std::memcpy(static_cast<uint8_t*>(o) + 16, &c.words[0], 8);  // eight bytes travel by value
      return MX_OK;
    };
    // Bounds pairs {lower, upper} per dimension, then the elements.
    auto bound = [bytes](const MxMethodCall& c, int d) {
      int32_t b[2];
      std::memcpy(b, bytes(c, 0) + 8 * d, 8);
      return b[1] - b[0] + 1;
    };
    auto element = [bytes](const MxMethodCall& c, int i) {
      int16_t v;
      std::memcpy(&v, bytes(c, 1) + 2 * i, 2);
      return v;
    };
    table[13] = [bound, element](void*, MxMethodCall& c) {
      int32_t sum = 0;
      for (int i = 0; i < bound(c, 0); ++i) sum += element(c, i);
      c.returnWord = static_cast<uint32_t>(sum);
      return MX_OK;
    };
    table[14] = [bound, element](void*, MxMethodCall& c) {
      const int32_t rows = bound(c, 0), cols = bound(c, 1);
      c.returnWord = static_cast<uint32_t>(1000 * rows + 100 * cols + element(c, rows * cols - 1));
      return MX_OK;
    };
    table[15] = [bytes, element](void*, MxMethodCall& c) {
      for (uint64_t i = 0; i < c.words[0]; ++i) {
        const int16_t v = static_cast<int16_t>(2 * element(c, int(i)));
        std::memcpy(bytes(c, 1) + 2 * i, &v, 2);
      }
      return MX_OK;
    };
    table[16] = [bytes](void*, MxMethodCall& c) {
      const uint32_t n = 3;
      std::memcpy(bytes(c, 0), &n, 4);
      for (int i = 0; i < 5; ++i) {
        const int16_t v = static_cast<int16_t>(i < 3 ? 11 * (i + 1) : 0x7EEE);
        std::memcpy(bytes(c, 1) + 2 * i, &v, 2);
      }
      return MX_OK;
    };
    table[17] = [bound, bytes](void*, MxMethodCall& c) {
      int32_t sum = 0;
      for (int i = 0; i < bound(c, 0); ++i) {
        int32_t x;
        std::memcpy(&x, bytes(c, 1) + 8 * i, 4);
        sum += x;
      }
      c.returnWord = static_cast<uint32_t>(sum);
      return MX_OK;
    };
    caller.RegisterObject(device.memory + kCalcOffset, std::move(table));
  }

  msgtest::RecordingDevice client;
  JsonDevice device;
  mxrt::CMethodCaller caller;
};

}  // namespace jsontest
