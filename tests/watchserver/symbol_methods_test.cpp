// Methods and properties of a task's objects reached through symbol paths: every row of
// data/symbol_methods.txt resolves a path, makes one request and checks the exact answer
// and the calls that reached the task's code (none when a request is refused).
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "runtime/method_caller.h"
#include "symbol_fixture.h"
#include "../support/lnk_notification_attrib.h"
#include "tests/support/result_print.h"

using dztest::Hex;
using dztest::Int;
using dztest::LnkMethodDef;
using dztest::LnkParamDef;
using dztest::LoadTable;
using dztest::ToHex;

namespace symtest {
namespace {

// Objects of the table: FB_Drive at memory 0 (MAIN.drive), 32 (MAIN.drive2, also the
// target of MAIN.pDrive and of MAIN.holder.itf), 64 (MAIN.roDrive), 80 (MAIN.spare, not
// known to the runtime); MAIN.drives.p points at memory 0, an array of three drives
// (elements 0 and 2 are objects); the sub-object and the interface objects live in the
// device.
class MethodDevice : public MemoryDevice {
 public:
  // The Sub getter returns the address of sub and the interface getter returns runItf, so the
  // task's code reaches these two objects outside memory; CheckPointerTarget accepts them too.
  alignas(8) uint8_t sub[8] = {};
  alignas(8) uint8_t runItf[8] = {};
  // A target passes only if all of [address, address + size) lies inside one of the three buffers.
  // The test compares address - base with n - size rather than computing address + size. For
  // example, memory + 250 with size 8 fails because 250 > 256 - 8.
  bool CheckPointerTarget(const uint8_t* address, uint64_t size) override {
    auto inside = [&](const uint8_t* base, uint64_t n) {
      return address >= base && size <= n && uint64_t(address - base) <= n - size;
    };
    return inside(memory, kMemorySize) || inside(sub, sizeof(sub)) || inside(runItf, sizeof(runItf));
  }
};

// Counts its references so that TearDown can require refs back at 0. It answers no interface
// query.
struct QueryItf : IMxBase {
  uint32_t AddRef() override { return static_cast<uint32_t>(++refs); }
  MxResult QueryInterface(const MxGuid&, void**) override { return MX_E_NOINTERFACE; }
  uint32_t Release() override { return static_cast<uint32_t>(--refs); }
  int refs = 0;
};

// The GUID of I_Query in the table. RuntimeObject answers it, and it is also the interface that
// RegisterObjectInterface binds on memory 0.
const std::vector<uint8_t> kQueryGuid = {0xA1, 0xA2, 0xA3, 0xA4, 0xB1, 0xB2, 0xC1, 0xC2,
                                         0xD1, 0xD2, 0xD3, 0xD4, 0xD5, 0xD6, 0xD7, 0xD8};

// A runtime object registered under the id of a process-image group, which no area
// of the device holds: it answers the query interface.
constexpr uint32_t kObjectGroup = 0x130000;
// Its own AddRef and Release count nothing. A successful query adds a reference to the held
// QueryItf, and the requester must release that reference for TearDown's check on query.refs to
// pass.
struct RuntimeObject : IMxBase {
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    if (!(iid == MxGuid::Load(kQueryGuid.data()))) return MX_E_NOINTERFACE;
    itf->AddRef();
    *out = static_cast<IMxBase*>(itf);
    return MX_OK;
  }
  QueryItf* itf = nullptr;
};

// Builds a table method entry; callFlags defaults to 0, which the methods without special calling
// needs use.
LnkMethodDef Method(const std::string& name, uint32_t slot, const std::string& returnType, uint32_t returnSize,
                    std::vector<LnkParamDef> params, uint32_t callFlags = 0) {
  LnkMethodDef m;
  m.name = name;
  m.slot = slot;
  m.returnType = returnType;
  m.returnSize = returnSize;
  m.params = std::move(params);
  m.callFlags = callFlags;
  return m;
}

// Slot numbers match the index of the function registered for them: Start at slot 3 is drive[3].
// In PropertyItem, the two numbers after the size are the getter and setter slots, with -1 meaning
// none. For example, Speed uses 4 and 5 (getSpeed, setSpeed), Limit has only getter 6, Target has
// only setter 7, and NoAcc has neither.
dztest::LnkTableBuilder MethodTable() {
  dztest::LnkTableBuilder t;
  // FB_Sub's Reset at slot 0 and Level setter at slot 1 match the two functions registered for
  // device.sub.
  t.Struct("FB_Sub", 8).Method(Method("Reset", 0, "", 0, {})).PropertyItem("Level", "INT", 2, -1, 1);
  // I_Run carries interface number 7. Its Go at slot 1 and __GetInterfaceReference at slot 2 match
  // the runItf registration and withItf[2].
  t.Type("I_Run", 8).InterfaceNumber(7).Method(Method("Go", 1, "", 0, {}))
      .Method(Method("__GetInterfaceReference", 2, "PVOID", 8, {{"id", "UDINT", 4, 1, 0}}));
  t.Type("I_Query", 8).Guid(kQueryGuid).Method(Method("Ping", 0, "DINT", 4, {}));
  // A text parameter of 81 bytes, marked by the text-parameter GUID. Say receives its address.
  LnkParamDef text{"text", "STRING(80)", 81, 1, 0};
  text.guid = dztest::LnkTextParamGuid();
  // Ten bytes of two-byte elements gives room for five INTs, which is why Fill writes at most five
  // and Take fills all five.
  LnkParamDef out{"out", "INT", 10, 2 | 4, 1};
  out.elementSize = 2;
  LnkParamDef arr{"arr", "INT", 2, 1 | 0x10, 0};
  // Four bytes of two-byte elements, used by Bad beside a three-byte parameter type.
  LnkParamDef badCount{"arr", "INT", 4, 1 | 4, 1};
  badCount.elementSize = 2;
  // Member rpm sits at offset 4, the same bytes that getSpeed reads and setSpeed writes, so the
  // Speed property and rpm show one value.
  t.Struct("FB_Drive", 16)
      .Member("x", "DINT", 0, 4)
      .Member("rpm", "INT", 4, 2)
      .PropertyItem("Speed", "INT", 2, 4, 5)
      .PropertyItem("Limit", "INT", 2, 6, -1)
      .PropertyItem("Target", "INT", 2, -1, 7)
      .PropertyItem("Sub", "FB_Sub", 8, 8, -1)
      .PropertyItem("NoAcc", "INT", 2, -1, -1)
      .Method(Method("Start", 3, "BOOL", 1, {{"speed", "INT", 2, 1, 0}}))
      .Method(Method("Fill", 9, "UDINT", 4, {{"n", "UDINT", 4, 1, 0}, out}))
      .Method(Method("Name", 10, "STRING(11)", 12, {}))
      .Method(Method("Ratio", 11, "REAL", 4, {}))
      .Method(Method("Scale", 12, "", 0, {{"f", "LREAL", 8, 1, 0}, {"k", "INT", 2, 1, 0}}))
      .Method(Method("Pack", 13, "", 0, {{"a", "BYTE", 1, 1, 0}, {"b", "DINT", 4, 1, 0}}, 0x1))
      .Method(Method("Locked", 14, "", 0, {}, 0x4))
      .Method(Method("Sum", 15, "DINT", 4, {arr}))
      .Method(Method("Say", 16, "UDINT", 4, {text}))
      .Method(Method("Bad", 17, "", 0, {{"c", "X3", 3, 1, 0}, badCount}))
      .Method(Method("Twice", 18, "", 0, {{"v", "DINT", 4, 3, 0}}))
      .Method(Method("Outs", 19, "", 0, {{"a", "INT", 2, 2, 0}, {"b", "DINT", 4, 2, 0}}))
      .Method(Method("Take", 20, "", 0, {{"n", "UDINT", 4, 2, 0}, out}));
  t.Type("POINTER TO FB_Drive", 8);
  // The member itf has item flag 0x8. FillMemory stores the address of memory + 32 in its eight
  // bytes at 48.
  t.Struct("ST_Holder", 8).Member("itf", "FB_Drive", 0, 8, 0x8);
  t.Symbol("MAIN.drive", "FB_Drive", kByteGroup, 0, 16);
  t.Symbol("MAIN.pDrive", "POINTER TO FB_Drive", kByteGroup, 16, 8);
  t.Symbol("MAIN.drive2", "FB_Drive", kByteGroup, 32, 16);
  t.Symbol("MAIN.holder", "ST_Holder", kByteGroup, 48, 8);
  // Flag 0x20 is the only difference between this symbol and MAIN.drive2, apart from its place.
  t.Symbol("MAIN.roDrive", "FB_Drive", kByteGroup, 64, 16).Flags(0x20);
  // Memory 80 gets a speed from FillMemory but is never registered with the caller.
  t.Symbol("MAIN.spare", "FB_Drive", kByteGroup, 80, 16);
  // An array of any size of drives behind a pointer, its length beside it.
  t.Array("ARR_DRIVES", "FB_Drive", 0, {{0, 0}});
  t.Type("POINTER TO ARR_DRIVES", 8);
  // n at offset 0 gives the element count of the array that p points to. FillMemory sets n to 3
  // and p to memory 0, so elements sit at 0, 16 and 32.
  t.Struct("ST_Drives", 16)
      .Member("n", "UDINT", 0, 4)
      .Member("p", "POINTER TO ARR_DRIVES", 8, 8, 0x100000)
      .MemberAttribute("MxArrayLengthIs", "n");
  t.Symbol("MAIN.drives", "ST_Drives", kByteGroup, 96, 16);
  // Both symbols name the same runtime object and GUID. They differ only in flag 0x40.
  // MemoryDevice resolves no area for kObjectGroup.
  t.Symbol("MAIN.rtQuery", "I_Query", kObjectGroup, 0, 8).Guid(kQueryGuid).Flags(0x40);
  t.Symbol("MAIN.rtPlain", "I_Query", kObjectGroup, 0, 8).Guid(kQueryGuid);
  return t;
}

// The order in SetUp matters. The caller is installed as the MethodCaller service and the objects
// are registered before the table download, so every row starts with a complete runtime.
class SymbolMethods : public msgtest::MessagingTest {
 protected:
  void SetUp() override {
    MessagingTest::SetUp();
    Open(client);
    Open(device);
    server.SetServiceInterface(MxIids::MethodCaller, &caller);
    RegisterObjects();
    client.events.clear();
    // The events list is cleared just before, so the single event checked is the download's
    // answer.
    const std::vector<uint8_t> block = MethodTable().Download2(0, 64);
    EXPECT_EQ(client.LnkWriteReq(device.OwnRoutingAddress(), 1, LnkGroup::SymbolDownload2, 0,
                                 static_cast<uint32_t>(block.size()), block.data()),
              MX_OK);
    // A refused download ends the test, since no row could resolve a path.
    ASSERT_EQ(client.events.size(), 1u);
    ASSERT_EQ(client.events.back().result, 0u);
  }
  // The service is removed before the devices close. The reference checks come last: the caller
  // and the query interface must each be back at zero once everything is released.
  void TearDown() override {
    server.SetServiceInterface(MxIids::MethodCaller, nullptr);
    client.MessagingClose();
    device.MessagingClose();
    device.ReleaseSymbolData();
    EXPECT_EQ(caller.Refs(), 0) << "method caller references left";
    EXPECT_EQ(query.refs, 0) << "interface references left";
    MessagingTest::TearDown();
  }

  // Names the object a call reached: "sub", "itf", "query", or otherwise its offset into memory.
  // For example, MAIN.drive2 gives "32".
  std::string Where(void* object) {
    auto* p = static_cast<uint8_t*>(object);
    if (p == device.sub) return "sub";
    if (p == device.runItf) return "itf";
    // Compared through IMxBase* because query is registered with the caller under that pointer.
    if (object == static_cast<IMxBase*>(&query)) return "query";
    return std::to_string(p - device.memory);
  }
  // Entries are joined with ';', giving strings such as "getSub@0;setLevel@sub(3)" that rows
  // compare whole.
  void Log(const std::string& text) { calls += (calls.empty() ? "" : ";") + text; }
  // Sign-extends the low 2 or 4 bytes of a call word; any other width is taken as the whole word.
  // For example, word 0xFFFE with 2 bytes gives -2.
  static int64_t Signed(uint64_t word, int bytes) {
    return bytes == 2 ? int16_t(word) : bytes == 4 ? int32_t(word) : int64_t(word);
  }

  // Index i of drive serves table slot i up to Take at 20; slots 0 to 2 are left empty.
  void RegisterObjects() {
    std::vector<mxrt::MethodFn> drive(21);
    // Returns TRUE (1) only for a speed above zero.
    drive[3] = [this](void* o, MxMethodCall& c) {
      Log("Start@" + Where(o) + "(" + std::to_string(Signed(c.words[0], 2)) + ")");
      c.returnWord = Signed(c.words[0], 2) > 0 ? 1 : 0;
      return MX_OK;
    };
    // Reads the INT at offset 4 of the object. After FillMemory this gives 5 for memory 0 and 37
    // for memory 32.
    drive[4] = [this](void* o, MxMethodCall& c) {
      Log("getSpeed@" + Where(o));
      int16_t v;
      std::memcpy(&v, static_cast<uint8_t*>(o) + 4, 2);
      c.returnWord = static_cast<uint16_t>(v);
      return MX_OK;
    };
    // Writes the INT back at offset 4, so a later getSpeed, or a read of rpm, sees the new value.
    drive[5] = [this](void* o, MxMethodCall& c) {
      Log("setSpeed@" + Where(o) + "(" + std::to_string(Signed(c.words[0], 2)) + ")");
      const int16_t v = static_cast<int16_t>(c.words[0]);
      std::memcpy(static_cast<uint8_t*>(o) + 4, &v, 2);
      return MX_OK;
    };
    // Returns 100 for every object.
    drive[6] = [this](void* o, MxMethodCall& c) {
      Log("getLimit@" + Where(o));
      c.returnWord = 100;
      return MX_OK;
    };
    // Only logs, because Target is write-only.
    drive[7] = [this](void* o, MxMethodCall& c) {
      Log("setTarget@" + Where(o) + "(" + std::to_string(Signed(c.words[0], 2)) + ")");
      return MX_OK;
    };
    // Returns the address of device.sub, which the server must accept as an FB_Sub to reach Level
    // behind it.
    drive[8] = [this](void* o, MxMethodCall& c) {
      Log("getSub@" + Where(o));
      c.returnWord = reinterpret_cast<uintptr_t>(device.sub);
      return MX_OK;
    };
    // words[1] holds the address of the room for out. At most five elements are written even when
    // n is larger. For n = 3 the result is 11 00 22 00 33 00, and n is returned.
    drive[9] = [this](void* o, MxMethodCall& c) {
      // Fill(n, out[]): n elements 0x11, 0x22, ... into the room the answer gives.
      const uint32_t n = static_cast<uint32_t>(c.words[0]);
      auto* out = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(c.words[1]));
      Log("Fill@" + Where(o) + "(" + std::to_string(n) + ")");
      for (uint32_t i = 0; i < n && i < 5; ++i) {
        out[2 * i] = static_cast<uint8_t>(0x11 * (i + 1));
        out[2 * i + 1] = 0;
      }
      c.returnWord = n;
      return MX_OK;
    };
    // The STRING(11) result goes through returnBuffer, which holds 12 bytes: nine characters, two
    // zeros and the literal's terminator.
    drive[10] = [this](void* o, MxMethodCall& c) {
      Log("Name@" + Where(o) + (c.returnBuffer != nullptr ? "(hidden)" : "(none)"));
      if (c.returnBuffer != nullptr) std::memcpy(c.returnBuffer, "drive-one\0\0", 12);
      return MX_OK;
    };
    // Logs whether the call marked a floating-point return, then returns 1.5.
    drive[11] = [this](void* o, MxMethodCall& c) {
      Log(std::string("Ratio@") + Where(o) + (c.returnFloat ? "(float)" : "(int)"));
      c.returnDouble = 1.5;
      return MX_OK;
    };
    // f arrives as the bits of words[0] and k in words[1]. For example, f = 1.5 logs as "1.50",
    // since only four characters of to_string are kept.
    drive[12] = [this](void* o, MxMethodCall& c) {
      double f;
      std::memcpy(&f, &c.words[0], 8);
      Log("Scale@" + Where(o) + "(" + std::to_string(f).substr(0, 4) + "," + std::to_string(Signed(c.words[1], 2)) +
          ",mask=" + std::to_string(c.floatMask) + ")");
      return MX_OK;
    };
    // Logs the packed argument bytes if the call was packed, or "registers" if it was not.
    drive[13] = [this](void* o, MxMethodCall& c) {
      Log("Pack@" + Where(o) + "(" + (c.packed ? ToHex(c.packedArgs, c.packedLength) : std::string("registers")) + ")");
      return MX_OK;
    };
    // Only logs; the method carries call flag 0x4.
    drive[14] = [this](void* o, MxMethodCall&) {
      Log("Locked@" + Where(o));
      return MX_OK;
    };
    // Sums bounds[1] - bounds[0] + 1 elements. For example, bounds 1..3 add three INTs.
    drive[15] = [this](void* o, MxMethodCall& c) {
      // Sum(arr[*]): the bounds pair, then the elements.
      const auto* bounds = reinterpret_cast<const int32_t*>(static_cast<uintptr_t>(c.words[0]));
      const auto* arr = reinterpret_cast<const int16_t*>(static_cast<uintptr_t>(c.words[1]));
      int32_t sum = 0;
      for (int32_t i = 0; i <= bounds[1] - bounds[0]; ++i) sum += arr[i];
      Log("Sum@" + Where(o) + "[" + std::to_string(bounds[0]) + ".." + std::to_string(bounds[1]) + "]");
      c.returnWord = static_cast<uint32_t>(sum);
      return MX_OK;
    };
    // Returns the length of the zero-terminated text it was given.
    drive[16] = [this](void* o, MxMethodCall& c) {
      const char* text = reinterpret_cast<const char*>(static_cast<uintptr_t>(c.words[0]));
      Log("Say@" + Where(o) + "(" + text + ")");
      c.returnWord = std::strlen(text);
      return MX_OK;
    };
    drive[17] = [this](void* o, MxMethodCall&) {
      Log("Bad@" + Where(o));
      return MX_OK;
    };
    // The DINT is passed by address and doubled in place, which is where the answer's value comes
    // from.
    drive[18] = [this](void* o, MxMethodCall& c) {
      auto* v = reinterpret_cast<int32_t*>(static_cast<uintptr_t>(c.words[0]));
      Log("Twice@" + Where(o) + "(" + std::to_string(*v) + ")");
      *v *= 2;
      return MX_OK;
    };
    // Both outputs are written through addresses in host byte order: -2 as an INT and 0x01020304
    // as a DINT.
    drive[19] = [this](void* o, MxMethodCall& c) {
      Log("Outs@" + Where(o));
      const int16_t a = -2;
      const int32_t b = 0x01020304;
      std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(c.words[0])), &a, 2);
      std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(c.words[1])), &b, 4);
      return MX_OK;
    };
    // Sets n to 3 but fills all five slots. The two past n hold 0xEE, which appear only in an
    // answer that does not stop at n elements.
    drive[20] = [this](void* o, MxMethodCall& c) {
      // Take(out n, out arr[n]): three of the five elements it has room for.
      Log("Take@" + Where(o));
      const uint32_t n = 3;
      std::memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(c.words[0])), &n, 4);
      auto* out = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(c.words[1]));
      // Only the low byte of each INT is written; the high byte keeps whatever the room held.
      for (uint32_t i = 0; i < 5; ++i) out[2 * i] = static_cast<uint8_t>(i < n ? 0x11 * (i + 1) : 0xEE);
      return MX_OK;
    };
    // The same table serves the drives at 0, 32 and 64.
    for (uint32_t at : {0u, 32u, 64u}) caller.RegisterObject(device.memory + at, drive);
    // The sub-object's slots 0 and 1 are Reset and the Level setter, matching FB_Sub.
    caller.RegisterObject(device.sub, {[this](void* o, MxMethodCall&) {
                                         Log("Reset@" + Where(o));
                                         return MX_OK;
                                       },
                                       [this](void* o, MxMethodCall& c) {
                                         Log("setLevel@" + Where(o) + "(" + std::to_string(Signed(c.words[0], 2)) + ")");
                                         return MX_OK;
                                       }});
    // MAIN.drive answers interface number 7 with its interface object.
    std::vector<mxrt::MethodFn> withItf = drive;
    // Returns the interface object only for interface number 7, I_Run's number. Any other id
    // returns 0.
    withItf[2] = [this](void* o, MxMethodCall& c) {
      Log("GetItf@" + Where(o) + "(" + std::to_string(c.words[0]) + ")");
      c.returnWord = c.words[0] == 7 ? reinterpret_cast<uintptr_t>(device.runItf) : 0;
      return MX_OK;
    };
    // Memory 0 is registered again, this time with the copy that fills slot 2. The drives at 32
    // and 64 have nothing in slot 2.
    caller.RegisterObject(device.memory, withItf);
    // Slot 0 stays empty and slot 1 is Go, as in I_Run.
    caller.RegisterObject(device.runItf, {nullptr, [this](void* o, MxMethodCall&) {
                                            Log("Go@" + Where(o));
                                            return MX_OK;
                                          }});
    // Binds the query interface on MAIN.drive's object under kQueryGuid.
    caller.RegisterObjectInterface(device.memory, MxGuid::Load(kQueryGuid.data()), &query);
    runtimeObject.itf = &query;
    // The server now reaches runtimeObject under kObjectGroup, and its query hands out the same
    // QueryItf.
    EXPECT_EQ(server.RegisterObject(kObjectGroup, &runtimeObject), MX_OK);
    // Ping at slot 0 returns 42 when called on the queried interface.
    caller.RegisterObject(static_cast<IMxBase*>(&query), {[this](void* o, MxMethodCall& c) {
                            Log("Ping@" + Where(o));
                            c.returnWord = 42;
                            return MX_OK;
                          }});
  }

  // Rebuilt for every row, so writes made by one row never reach the next.
  void FillMemory() {
    std::memset(device.memory, 0, kMemorySize);
    for (uint32_t at : {0u, 32u, 64u, 80u}) {
      // The speed at offset 4 becomes at + 5, giving 5, 37, 69 and 85; the high byte stays 0 after
      // memset.
      device.memory[at + 4] = static_cast<uint8_t>(at + 5);  // speed
    }
    uint8_t* target = device.memory + 32;
    // Host pointers stored as eight raw bytes, the form that pointer and holder paths follow.
    std::memcpy(device.memory + 16, &target, 8);  // MAIN.pDrive
    std::memcpy(device.memory + 48, &target, 8);  // MAIN.holder.itf
    // Three elements from memory 0 means elements 0 and 2 fall on registered drives. Element 1, at
    // 16, holds MAIN.pDrive's bytes.
    device.memory[96] = 3;  // MAIN.drives: three drives of 16 bytes from memory 0 on
    uint8_t* drives = device.memory;
    std::memcpy(device.memory + 104, &drives, 8);
  }

  // Expects exactly one answer to each request. If there is none it returns an empty Event, so
  // later checks fail rather than read stale data.
  msgtest::Event Send(const std::string& command, uint32_t group, uint32_t offset, uint32_t readLength,
                      const std::vector<uint8_t>& data) {
    client.events.clear();
    const uint32_t n = static_cast<uint32_t>(data.size());
    if (command == "R") {
      EXPECT_EQ(client.LnkReadReq(device.OwnRoutingAddress(), 7, group, offset, readLength), MX_OK);
    }
    if (command == "W") {
      EXPECT_EQ(client.LnkWriteReq(device.OwnRoutingAddress(), 7, group, offset, n, data.data()), MX_OK);
    }
    if (command == "RW") {
      EXPECT_EQ(client.LnkReadWriteReq(device.OwnRoutingAddress(), 7, group, offset, readLength, n, data.data()), MX_OK);
    }
    EXPECT_EQ(client.events.size(), 1u);
    return client.events.empty() ? msgtest::Event{} : client.events.back();
  }
  // The zero-terminated path that by-name requests carry as their data.
  std::vector<uint8_t> Name(const std::string& path) {
    std::vector<uint8_t> name(path.begin(), path.end());
    name.push_back(0);
    return name;
  }

  msgtest::RecordingDevice client;
  MethodDevice device;
  mxrt::CMethodCaller caller;
  QueryItf query;
  RuntimeObject runtimeObject;
  // Every call into task code appends here. Each row clears it before its request.
  std::string calls;
};

TEST_F(SymbolMethods, CallsThroughPathsWithTheirParameters) {
  // Row columns are: command, path, hex data, read length, result, hex answer (or text for J),
  // then optionally the expected calls and an "offset:hex" memory check.
  for (const auto& row : LoadTable("symbol_methods.txt")) {
    const std::string& command = row[0];
    const std::string path = row[1];
    SCOPED_TRACE(command + " " + path + " (line " + std::to_string(row.line) + ")");
    FillMemory();
    calls.clear();
    const std::vector<uint8_t> data = Hex(row[2]);
    const uint32_t readLength = static_cast<uint32_t>(Int(row[3]));
    msgtest::Event e;
    if (command == "J") {
      e = Send("RW", LnkGroup::Json, 0, readLength, Name(path));
      EXPECT_EQ(e.result, static_cast<uint32_t>(Int(row[4])));
      // A JSON answer ends in a zero byte, which the comparison drops.
      EXPECT_EQ(e.data.empty() ? std::string() : std::string(e.data.begin(), e.data.end() - 1), row[5]);
    } else if (command == "N" || command == "I" || command == "E") {
      const uint32_t group = command == "N"   ? LnkGroup::ValueByName
                             : command == "I" ? LnkGroup::InfoByName
                                              : LnkGroup::EntryByName;
      e = Send("RW", group, 0, readLength, Name(path));
    } else {
      // A refused handle, or an answer not four bytes long, becomes the row's event. This lets
      // rows expect path errors.
      msgtest::Event h = Send("RW", LnkGroup::HandleByName, 0, 4, Name(path));
      if (h.result != 0 || h.data.size() != 4) {
        e = h;
      } else {
        const uint32_t handle = HopGetU32(h.data.data());
        e = Send(command, LnkGroup::ValueByHandle, handle, readLength, data);
        uint8_t release[4];
        HopPutU32(release, handle);
        // Each handle is released at once, so no dynamic entry outlives its row.
        EXPECT_EQ(Send("W", LnkGroup::ReleaseHandle, 0, 0, std::vector<uint8_t>(release, release + 4)).result, 0u);
      }
    }
    if (command != "J") {
      EXPECT_EQ(e.result, static_cast<uint32_t>(Int(row[4])));
      EXPECT_EQ(ToHex(e.data), ToHex(Hex(row[5])));
    }
    // A row with no calls column expects that no task code ran.
    EXPECT_EQ(calls, row.size() > 6 ? row[6] : std::string());
    // For example, "32:05 00" compares the two bytes at memory 32 with 05 00.
    if (row.size() > 7 && !row[7].empty()) {
      const size_t colon = row[7].find(':');
      const uint32_t at = static_cast<uint32_t>(Int(row[7].substr(0, colon)));
      const std::vector<uint8_t> want = Hex(row[7].substr(colon + 1));
      EXPECT_EQ(ToHex(device.memory + at, want.size()), ToHex(want)) << "memory at " << at;
    }
  }
}

TEST_F(SymbolMethods, WithoutTheRuntimesCallerNothingIsCalled) {
  FillMemory();
  // With the service gone, paths still resolve to handles, but any call through them must be
  // refused.
  server.SetServiceInterface(MxIids::MethodCaller, nullptr);
  const msgtest::Event h = Send("RW", LnkGroup::HandleByName, 0, 4, Name("MAIN.drive#Start"));
  ASSERT_EQ(h.result, 0u);
  const uint32_t handle = HopGetU32(h.data.data());
  // Two bytes carry Start's INT argument and the BOOL answer needs one.
  EXPECT_EQ(Send("RW", LnkGroup::ValueByHandle, handle, 1, {5, 0}).result, LnkErr::InvalidState.Number());
  EXPECT_EQ(Send("RW", LnkGroup::ValueByName, 0, 2, Name("MAIN.drive.Speed")).result, LnkErr::InvalidState.Number());
  EXPECT_EQ(calls, "");
}

// A JSON request whose setters' objects are checked before anything runs: the check
// follows no property link, whose getter is task code, so a request refused for a later
// setter has called nothing. With every object there, the link's getter runs once,
// then each setter in its turn, and the getter of a property read back after its setter.
TEST_F(SymbolMethods, CheckingTheSettersObjectsCallsNoGetter) {
  FillMemory();
  const std::string request =
      "[{\"symbol\":\"MAIN.drive.Sub.Level\",\"value\":3},{\"symbol\":\"MAIN.holder.itf.Speed\",\"value\":1}]";
  std::vector<uint8_t> text(request.begin(), request.end());
  text.push_back(0);
  // The pointer is kept so that it can be restored for the second request.
  uint8_t* itf = nullptr;
  std::memcpy(&itf, device.memory + 48, 8);
  std::memset(device.memory + 48, 0, 8);  // MAIN.holder.itf's object is gone
  EXPECT_EQ(Send("RW", LnkGroup::Json, 0, 4096, text).result, LnkErr::InvalidState.Number());
  EXPECT_EQ(calls, "");
  std::memcpy(device.memory + 48, &itf, 8);
  EXPECT_EQ(Send("RW", LnkGroup::Json, 0, 4096, text).result, 0u);
  EXPECT_EQ(calls, "getSub@0;setLevel@sub(3);setSpeed@32(1);getSpeed@32");
}

// A watch on a property samples its getter; a write-only property or a method has no
// value to watch.
TEST_F(SymbolMethods, WatchesOnPropertiesNeedAGetter) {
  FillMemory();
  ASSERT_EQ(device.InitNotificationContexts(100000, 1), LnkErr::None);
  // Takes a handle for path, then adds a watch on that handle. The lambda returns the add's
  // result, or 0xFFFFFFFF if no answer came.
  auto add = [&](const std::string& path, uint32_t* handle) {
    msgtest::Event h = Send("RW", LnkGroup::HandleByName, 0, 4, Name(path));
    *handle = h.data.size() == 4 ? HopGetU32(h.data.data()) : 0;
    LnkNotificationAttrib a{};
    // Two bytes per sample, the size of an INT.
    a.cbLength = 2;
    a.nTransMode = 4;  // on change: the value is read when the watch starts
    std::vector<uint8_t> attrib(32);
    dztest::StoreAttrib(a, attrib.data());
    client.events.clear();
    EXPECT_EQ(
        client.LnkAddDeviceNotificationReq(device.OwnRoutingAddress(), 3, LnkGroup::ValueByHandle, *handle, attrib.data()),
        MX_OK);
    return client.events.empty() ? 0xFFFFFFFFu : client.events.back().result;
  };
  uint32_t target = 0, start = 0, speed = 0;
  EXPECT_EQ(add("MAIN.drive.Target", &target), LnkErr::AccessRefused.Number());
  EXPECT_EQ(add("MAIN.drive#Start", &start), LnkErr::AccessRefused.Number());
  EXPECT_EQ(calls, "");
  EXPECT_EQ(add("MAIN.drive.Speed", &speed), 0u);
  EXPECT_EQ(calls, "getSpeed@0");
  // Handles taken for refused watches are released too.
  for (uint32_t h : {target, start, speed}) EXPECT_EQ(device.ReleaseHandle(h), LnkErr::None);
  MxIgnore(device.DropAllClients(), "teardown");  // ends the watch and drops the table
}

TEST_F(SymbolMethods, EqualPathsShareOneEntryAndDifferentAccessorsDoNot) {
  auto handle = [&](const std::string& path) {
    msgtest::Event h = Send("RW", LnkGroup::HandleByName, 0, 4, Name(path));
    return h.data.size() == 4 ? HopGetU32(h.data.data()) : 0u;
  };
  const uint32_t a = handle("MAIN.drive#Start");
  // Differs only in letter case and must get the same entry.
  const uint32_t b = handle("main.DRIVE#start");
  const uint32_t c = handle("MAIN.drive.Speed");
  const uint32_t d = handle("MAIN.drive.Limit");
  EXPECT_NE(a, 0u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_NE(c, d);
  // A property path resolves to a dynamic entry.
  EXPECT_NE(c & kLnkHandleDynamic, 0u);
  // a and b are released separately, since each handle request counted one reference on the shared
  // entry.
  for (uint32_t h : {a, b, c, d}) EXPECT_EQ(device.ReleaseHandle(h), LnkErr::None);
}

}  // namespace
}  // namespace symtest
