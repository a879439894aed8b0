// Fuzz target: requests of the symbol groups against an installed sample table, as a
// client would send them through the router. Each request in the input:
//   command (u8: read, write, read-write), group selector (u8), index offset (u32),
//   read length (u16), write length (u16), write data.
// A group selector below 64 picks one of the symbol groups, else 0xF000 + selector.
// Offsets below 64 name the handle of symbol (offset mod count) instead, offsets 64..127
// the dynamic handle of index offset - 64 under the table's prefix. Methods and property
// accessors of the objects at memory 160 (also reached through M.pfb) run stand-in code.
#include <cstdlib>
#include <cstdint>
#include <cstring>
#include <vector>

#include "lnk_table_builder.h"
#include "module/messaging/lnk_watch_server_module.h"
#include "runtime/method_caller.h"
#include "runtime/object_server.h"
#include "runtime/router.h"

namespace {
constexpr uint32_t kMemory = 512;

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

class Client : public CLnkWatchServerModule {};

// A copy list: records {source offset, destination offset, size, sub-item, copy flags}.
std::vector<uint8_t> List(const std::vector<std::vector<uint32_t>>& records) {
  std::vector<uint8_t> list{static_cast<uint8_t>(records.size()), 0};
  for (const auto& r : records) {
    for (int k = 0; k < 3; ++k)
      for (int i = 0; i < 4; ++i) list.push_back(static_cast<uint8_t>(r[k] >> (8 * i)));
    for (int k = 3; k < 5; ++k)
      for (int i = 0; i < 2; ++i) list.push_back(static_cast<uint8_t>(r[k] >> (8 * i)));
  }
  return list;
}

dztest::LnkTableBuilder Table() {
  dztest::LnkTableBuilder t;
  t.Struct("ST", 8).Member("x", "DINT", 0, 4).Member("y", "INT", 4, 2).BitMember("b", "BOOL", 48, 3);
  t.Array("ARR", "INT", 20, {{1, 10}});
  t.Alias("AL", "DINT", 4);
  t.Symbol("M.a", "DINT", 0x4020, 0, 4);
  t.Symbol("M.s", "ST", 0x4020, 8, 8);
  t.Symbol("M.arr", "ARR", 0x4020, 16, 20);
  t.Symbol("M.al", "AL", 0x4020, 40, 4);
  t.Symbol("M.ro", "DINT", 0x4020, 44, 4).Flags(0x20);
  t.BitSymbol("M.bit", 0x4021, 48 * 8 + 3, 1);
  t.BitSymbol("M.bits", 0x4021, 50 * 8 + 5, 13);
  t.Symbol("M.far", "DINT", 0x4020, 510, 4);
  t.Symbol("M.slot", "DINT", 0xF01D, 0, 4);
  t.Symbol("M.none", "DINT", 0x7000, 0, 4);
  t.Symbol("M.self", "DINT", 0xF005, 0, 4);
  t.Type("POINTER TO ST", 8);
  t.Symbol("M.p", "POINTER TO ST", 0x4020, 56, 8);
  t.Array("GRID", "ST", 48, {{0, 2}, {1, 3}});
  t.Symbol("M.grid", "GRID", 0x4020, 64, 48);
  // "DEREF OF" copies: plain, through a pointer, nested, and one reaching past its value.
  t.Struct("DEREF OF ST", 6).DerefList(List({{0, 0, 4, 0, 0}, {4, 4, 2, 0, 0}}));
  t.Struct("PS", 24).Member("p", "POINTER TO ST", 0, 8).Member("q", "POINTER TO ST", 8, 8).Member("v", "INT", 16, 2);
  t.Struct("DEREF OF PS", 10)
      .Member("node", "DEREF OF ST", 0, 6)
      .Member("v", "INT", 6, 2)
      .DerefList(List({{0, 0, 6, 0, 3}, {16, 6, 2, 1, 0}, {8, 8, 2, 0, 5}}));
  t.Symbol("M.ps", "PS", 0x4020, 112, 24);
  t.Struct("WR", 8).Member("x", "DINT", 0, 4);
  t.Struct("DEREF OF WR", 8).DerefList(List({{0xFFFFFFFC, 0, 8, 0, 0}, {0, 4, 0xFFFFFFFE, 0, 1}}));
  t.Symbol("M.wr", "WR", 0x4020, 136, 8);
  // Objects with methods and properties, an interface by number and one by GUID.
  dztest::LnkMethodDef getItf{"__GetInterfaceReference", "PVOID", 8, 1, 0, {{"n", "UDINT", 4, 1, 0}}};
  dztest::LnkMethodDef go{"Go", "DINT", 4, 2, 0, {}};
  t.Type("I_N", 8).InterfaceNumber(3).Method(getItf).Method(go);
  t.Type("I_G", 8).Guid({1, 2, 3}).Method(go);
  dztest::LnkParamDef out{"out", "INT", 10, 2 | 4, 1, 2, {}};
  dztest::LnkParamDef bounds{"b", "INT", 2, 1 | 0x20, 0, 0, {}};
  dztest::LnkParamDef text{"t", "STRING", 81, 1, 0, 0, dztest::LnkTextParamGuid()};
  t.Struct("FB", 16)
      .Member("v", "INT", 0, 2)
      .PropertyItem("P", "INT", 2, 0, 1)
      .PropertyItem("Q", "FB", 8, 3, -1)
      .PropertyItem("R", "INT", 2, -1, -1)
      .Method({"M", "DINT", 4, 4, 0, {{"n", "UDINT", 4, 1, 0}, out}})
      .Method({"T", "LREAL", 8, 5, 1, {text, {"f", "REAL", 4, 1, 0}, bounds}})
      .Method({"S", "STRING(20)", 21, 6, 0, {{"x", "DINT", 4, 3, 0}}})
      .Method({"L", "", 0, 7, 4, {}});
  t.Type("POINTER TO FB", 8);
  t.Symbol("M.fb", "FB", 0x4020, 160, 16);
  t.Symbol("M.pfb", "POINTER TO FB", 0x4020, 176, 8);
  t.Symbol("M.cfb", "FB", 0x4020, 184, 16).Flags(0x80);
  // An array of any size whose length lies beside its pointer.
  t.Array("AANY", "INT", 0, {{0, 0}});
  t.Array("AANY2", "BYTE", 0, {{0, 0}, {0, 0}});
  t.Type("POINTER TO AANY", 8);
  t.Type("POINTER TO AANY2", 8);
  t.Struct("BUF", 32)
      .Member("n", "UDINT", 0, 4)
      .Member("p", "POINTER TO AANY", 8, 8, 0x100000)
      .MemberAttribute("MxArrayLengthIs", "n")
      .Member("m", "UINT", 16, 2)
      .Member("q", "POINTER TO AANY2", 24, 8, 0x100000)
      .MemberAttribute("MxArrayLengthIs", "m");
  t.Symbol("M.buf", "BUF", 0x4020, 200, 32);
  // Owned members (one owner names itself), a reference symbol and a reference member,
  // a process-image group and one no access serves.
  t.Struct("OWN", 8).Member("a", "DINT", 0, 4).Member("z", "INT", 4, 2, 0x20000).MemberAttribute(
      "MxDataItemOwner", "M.s");
  t.Struct("RING", 4).Member("y", "INT", 0, 2, 0x20000).MemberAttribute("MxDataItemOwner", "M.ring");
  t.Symbol("M.own", "OWN", 0x4020, 232, 8);
  t.Symbol("M.ring", "RING", 0x4020, 240, 4);
  t.Type("REFERENCE TO ST", 8);
  t.Struct("HOLD", 8).Member("r", "REFERENCE TO ST", 0, 8, 0x4);
  t.Symbol("M.ref", "REFERENCE TO ST", 0x4020, 56, 8).Flags(0x4);
  t.Symbol("M.hold", "HOLD", 0x4020, 56, 8);
  t.Symbol("M.pi", "ST", 0x120000, 8, 8);
  t.Symbol("M.out", "ST", 0x5000, 8, 8);
  // Selections of an array of structures, and objects in an array of any size.
  t.Array("STS", "ST", 16, {{0, 2}});
  t.Symbol("M.sts", "STS", 0x4020, 256, 16);
  t.Array("AFB", "FB", 0, {{0, 0}});
  t.Type("POINTER TO AFB", 8);
  t.Struct("FBS", 16).Member("n", "UDINT", 0, 4).Member("f", "POINTER TO AFB", 8, 8, 0x100000).MemberAttribute(
      "MxArrayLengthIs", "n");
  t.Symbol("M.fbs", "FBS", 0x4020, 272, 16);
  return t;
}

const uint32_t kGroups[] = {0xF003, 0xF004, 0xF005, 0xF006, 0xF007, 0xF008, 0xF009, 0xF00B, 0xF00C,
                            0xF00D, 0xF00E, 0xF00F, 0xF011, 0xF012, 0xF013, 0xF014, 0xF018, 0xF019,
                            0xF01C, 0xF01E, 0xF024, 0xF080, 0xF083, 0xF088, 0xF090, 0xF091, 0xF0A0};

struct World {
  mxrt::CRouter router;
  mxrt::CObjectServer server;
  Device device;
  Client client;
  mxrt::CMethodCaller caller;
  std::vector<uint8_t> table;
  World() {
    MxIgnore(server.RegisterObject(kMxRouterOid, static_cast<IMxRouter*>(&router)),
             "fuzzing: every result is an outcome to explore");
    MxIgnore(client.MessagingOpen(&server), "fuzzing: every result is an outcome to explore");
    MxIgnore(device.MessagingOpen(&server), "fuzzing: every result is an outcome to explore");
    table = Table().Download2(0, 16);
    server.SetServiceInterface(MxIids::MethodCaller, &caller);
    // Every slot answers a word pointing into the device's memory and writes nothing.
    uint8_t* fb = device.memory + 160;
    std::vector<mxrt::MethodFn> slots(8, [fb](void*, MxMethodCall& c) {
      c.returnWord = reinterpret_cast<uintptr_t>(fb);
      c.returnDouble = 0.5;
      return MX_OK;
    });
    caller.RegisterObject(fb, slots);
    std::memcpy(device.memory + 176, &fb, 8);  // M.pfb
    std::memcpy(device.memory + 184, &fb, 8);  // M.cfb holds a pointer to its object
    uint8_t* items = device.memory + 8;
    device.memory[200] = 3;  // M.buf.n
    std::memcpy(device.memory + 208, &items, 8);
    device.memory[216] = 2;  // M.buf.m: 2 x 3
    device.memory[217] = 3;
    std::memcpy(device.memory + 224, &items, 8);
    uint8_t* target = device.memory + 8;
    std::memcpy(device.memory + 56, &target, 8);  // M.p points at M.s
    std::memcpy(device.memory + 112, &target, 8);  // M.ps.p points at M.s, M.ps.q is null
  }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > (1u << 16)) return 0;
  static World* w = new World();
  // The fixed table must go in, or the input explores nothing.
  if (w->device.InstallDownload(0xF01C, w->table.data(), static_cast<uint32_t>(w->table.size())) != LnkErr::None) std::abort();
  CLnkSymbolData* table = w->device.AcquireSymbolData();
  size_t at = 0;
  while (at + 14 <= size) {
    const uint8_t command = data[at] % 3;
    const uint8_t selector = data[at + 1];
    uint32_t offset;
    std::memcpy(&offset, data + at + 2, 4);
    uint16_t readLength, writeLength;
    std::memcpy(&readLength, data + at + 6, 2);
    std::memcpy(&writeLength, data + at + 8, 2);
    at += 10;
    if (writeLength > size - at) writeLength = static_cast<uint16_t>(size - at);
    std::vector<uint8_t> payload(data + at, data + at + writeLength);
    at += writeLength;
    const uint32_t group = selector < 64 ? kGroups[selector % (sizeof(kGroups) / sizeof(kGroups[0]))]
                                         : 0xF000u + selector;
    if (offset < 64 && table != nullptr && table->SymbolCount() != 0)
      offset = table->SymbolAt(offset % table->SymbolCount())->handle;
    else if (offset < 128 && table != nullptr)
      offset = (uint32_t(table->Prefix()) << 24) | kLnkHandleDynamic | (offset - 64);
    const HopAddr to = w->device.OwnRoutingAddress();
    if (command == 0)
      MxIgnore(w->client.LnkReadReq(to, 1, group, offset, readLength),
               "fuzzing: every result is an outcome to explore");
    if (command == 1)
      MxIgnore(w->client.LnkWriteReq(to, 1, group, offset, writeLength, payload.data()),
               "fuzzing: every result is an outcome to explore");
    if (command == 2)
      MxIgnore(w->client.LnkReadWriteReq(to, 1, group, offset, readLength, writeLength, payload.data()),
               "fuzzing: every result is an outcome to explore");
    w->router.PumpAll();
  }
  if (table != nullptr) table->Release();
  w->router.PumpAll();
  w->device.ReleaseSymbolData();
  return 0;
}
