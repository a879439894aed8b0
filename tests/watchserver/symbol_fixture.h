// A device with process memory behind two groups (0x4020 bytes, 0x4021 bits over the
// same bytes), the sample symbol table that the tests install in it, and a client
// device that records what it gets back, all on the stand-in router.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "../messaging/messaging_fixture.h"
#include "lnk_table_builder.h"
#include "tests/support/result_print.h"

namespace symtest {

constexpr uint32_t kByteGroup = 0x4020;
constexpr uint32_t kBitGroup = 0x4021;
constexpr uint32_t kImageGroup = 0x120000;  // a process-image group over the same bytes
constexpr uint32_t kMemorySize = 256;

// Keeps the format of every message logged, its first "%s" replaced by the first text
// argument.
class RecordingLog : public CLnkLogSink {
 public:
  std::vector<std::string> lines;
  MxResult SendLog(uint8_t* block) override {
    const char* format = reinterpret_cast<const char*>(block + kLnkLogHeadSize);
    std::string line = format;
    if (line.find("%s") != std::string::npos) line.replace(line.find("%s"), 2, format + line.size() + 1);
    lines.push_back(line);
    return MX_OK;
  }
  bool Has(const std::string& text) const {
    for (const auto& l : lines)
      if (l == text) return true;
    return false;
  }
};

class MemoryDevice : public CLnkWatchServerModule {
 public:
  uint8_t memory[kMemorySize] = {};
  int resolves = 0;
  bool noCache = false;
  RecordingLog* log = nullptr;  // where messages go instead of the logger port
  CLnkLogSink* GetLogSink() override { return log != nullptr ? log : CLnkWatchServerModule::GetLogSink(); }
  uint8_t* ResolveAreaPointer(uint32_t group, uint32_t offset, uint32_t size, uint32_t* flags) override {
    ++resolves;
    if (group != kByteGroup && group != kBitGroup && group != kImageGroup) return nullptr;
    // The process image's area 0 also in byte form (offset bits 30..31 = 10).
    if (group == kImageGroup && (offset & 0xFF000000u) == 0x80000000u) offset &= 0x00FFFFFFu;
    if (uint64_t(offset) + size > kMemorySize) return nullptr;
    if (noCache) *flags |= kLnkAreaNoCache;
    return memory + offset;
  }
};

// The sample table: every kind of type and symbol the requests meet.
// A name as the table stores it: its characters and a terminating zero.
inline std::vector<uint8_t> NameOf(const std::string& s) {
  std::vector<uint8_t> v(s.begin(), s.end());
  v.push_back(0);
  return v;
}

inline dztest::LnkTableBuilder SampleTable() {
  dztest::LnkTableBuilder t;
  t.Struct("ST_Point", 8)
      .Member("x", "DINT", 0, 4)
      .Member("y", "INT", 4, 2)
      .BitMember("ok", "BOOL", 48, 1)
      .BitMember("mode", "BYTE", 49, 4)
      .Comment("a point");
  t.Array("ARR_INT", "INT", 20, {{1, 10}});
  t.Array("ARR_2D", "DINT", 24, {{0, 2}, {1, 3}});
  t.Array("ARR_3D", "BYTE", 8, {{0, 2}, {0, 2}, {0, 2}});
  t.Type("POINTER TO INT", 8);
  t.Type("REFERENCE TO ST_Point", 8);
  t.EnumType("E_Color", "INT", 2).Enum("Red", 0).Enum("Green", 1).Enum("Blue", 2);
  t.Alias("T_Alias", "DINT", 4);
  dztest::LnkMethodDef start;
  start.name = "Start";
  start.returnType = "BOOL";
  start.returnSize = 1;
  start.slot = 3;
  start.params.push_back({"speed", "INT", 2, 1, 0});
  t.Struct("FB_Motor", 16)
      .Member("e", "INT", 0, 2)
      .Member("d", "INT", 2, 2)
      .Member("c", "INT", 4, 2)
      .Member("b", "INT", 6, 2)
      .Member("a", "ST_Point", 8, 8)
      .Method(start)
      .Property("Speed", "INT", 2, 4, 5)
      .Attribute("unit", "rpm")
      .Guid({0x11, 0x22, 0x33, 0x44});
  t.Symbol("MAIN.counter", "DINT", kByteGroup, 0, 4);
  t.Symbol("MAIN.speed", "INT", kByteGroup, 4, 2);
  t.Symbol("MAIN.point", "ST_Point", kByteGroup, 8, 8);
  t.Symbol("MAIN.arr", "ARR_INT", kByteGroup, 16, 20);
  t.Symbol("MAIN.grid", "ARR_2D", kByteGroup, 36, 24);
  t.Symbol("MAIN.cube", "ARR_3D", kByteGroup, 60, 8);
  t.Symbol("MAIN.pInt", "POINTER TO INT", kByteGroup, 72, 8);
  t.Symbol("MAIN.rPoint", "REFERENCE TO ST_Point", kByteGroup, 80, 8);
  t.Symbol("MAIN.color", "E_Color", kByteGroup, 88, 2);
  t.Symbol("MAIN.alias", "T_Alias", kByteGroup, 92, 4);
  t.Symbol("MAIN.motor", "FB_Motor", kByteGroup, 96, 16);
  t.Symbol("MAIN.text", "STRING(11)", kByteGroup, 112, 12);
  t.Symbol("MAIN.ro", "DINT", kByteGroup, 124, 4).Flags(0x20);
  t.BitSymbol("MAIN.flag", kBitGroup, 128 * 8 + 5, 1);
  t.BitSymbol("MAIN.bits10", kBitGroup, 130 * 8 + 3, 10);
  t.Symbol("MAIN.lreal", "LREAL", kByteGroup, 136, 8)
      .Guid({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16})
      .Attribute("unit", "m")
      .Extended(0x2)
      .Comment("length");
  t.Symbol("MAIN.noArea", "DINT", 0x5000, 0, 4);
  t.Symbol("MAIN.viaHandle", "DINT", 0xF005, 0, 4);
  t.Symbol("MAIN.slot", "DINT", 0xF01D, 0, 4);
  t.Symbol("MAIN.pastEnd", "DINT", kByteGroup, 254, 4);
  t.Symbol("MAIN.plain", "UNKNOWN_T", kByteGroup, 144, 4);
  return t;
}

// One request from client to the device at `to` ("R", "W" or "RW"); the single event
// it produced.
inline msgtest::Event RouterRequest(msgtest::RecordingDevice& client, const HopAddr& to, const std::string& command,
                                    uint32_t group, uint32_t offset, uint32_t readLength,
                                    const std::vector<uint8_t>& data) {
  client.events.clear();
  const uint32_t n = static_cast<uint32_t>(data.size());
  if (command == "R") {
    EXPECT_EQ(client.LnkReadReq(to, 7, group, offset, readLength), MX_OK);
  }
  if (command == "W") {
    EXPECT_EQ(client.LnkWriteReq(to, 7, group, offset, n, data.data()), MX_OK);
  }
  if (command == "RW") {
    EXPECT_EQ(client.LnkReadWriteReq(to, 7, group, offset, readLength, n, data.data()), MX_OK);
  }
  EXPECT_EQ(client.events.size(), 1u) << command;
  return client.events.empty() ? msgtest::Event{} : client.events.back();
}

// A client and a device of the given kind on the router, open for each test.
template <class Device>
class DeviceTest : public msgtest::MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    Open(client);
    Open(device);
  }
  void TearDown() override {
    client.MessagingClose();
    device.MessagingClose();
    device.ReleaseSymbolData();
    MessagingTest::TearDown();
  }
  // One request through the router; the single event it produced.
  msgtest::Event Request(const std::string& command, uint32_t group, uint32_t offset, uint32_t readLength,
                         const std::vector<uint8_t>& data) {
    return RouterRequest(client, device.OwnRoutingAddress(), command, group, offset, readLength, data);
  }

  msgtest::RecordingDevice client;
  Device device;
};

class SymbolTest : public DeviceTest<MemoryDevice> {
 protected:
  // Writes a download block to the device through the router; the write result.
  uint32_t Download(const std::vector<uint8_t>& block, uint32_t group = LnkGroup::SymbolDownload2) {
    client.events.clear();
    EXPECT_EQ(client.LnkWriteReq(device.OwnRoutingAddress(), 1, group, 0, static_cast<uint32_t>(block.size()), block.data()),
              MX_OK);
    EXPECT_EQ(client.events.size(), 1u);
    return client.events.empty() ? 0xFFFFFFFF : client.events.back().result;
  }
  uint32_t HandleOf(const std::string& name) {
    CLnkSymbolData* data = device.AcquireSymbolData();
    if (data == nullptr) return 0;
    const LnkSymbolIndexEntry* e = data->FindSymbol(name.data(), name.size());
    uint32_t h = e != nullptr ? e->handle : 0;
    data->Release();
    return h;
  }
};

}  // namespace symtest
