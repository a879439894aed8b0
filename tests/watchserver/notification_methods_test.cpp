// Notification methods of a symbol path ("#First(hex)#Second(hex)"): the path forms, the
// calls that a watch on such a handle makes per pass (seen by the runtime's method
// caller) and the exact notification bytes they produce.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/method_caller.h"
#include "symbol_fixture.h"
#include "watchserver/lnk_dyn_symbols.h"
#include "watchserver/lnk_notify_methods.h"
#include "../support/lnk_notification_attrib.h"
#include "tests/support/result_print.h"

namespace {

using dztest::LnkMethodDef;
using symtest::kByteGroup;

int64_t g_now = 0;
int64_t TestClock(void*) { return g_now; }

LnkMethodDef Method(const std::string& name, uint32_t slot, const std::string& returnType, uint32_t returnSize,
                    std::vector<dztest::LnkParamDef> params) {
  LnkMethodDef m;
  m.name = name;
  m.slot = slot;
  m.returnType = returnType;
  m.returnSize = returnSize;
  m.params = std::move(params);
  return m;
}

// FB_Count objects at memory 0 (MAIN.fb) and 16 (MAIN.fb2): Value(k) answers the
// object's counter + k, Version(sel) the version word, Empty answers nothing.
dztest::LnkTableBuilder CountTable(bool swapped = false) {
  dztest::LnkTableBuilder t;
  t.Symbol("MAIN.fb", "FB_Count", kByteGroup, swapped ? 16 : 0, 16);
  t.Symbol("MAIN.fb2", "FB_Count", kByteGroup, swapped ? 0 : 16, 16);
  t.Struct("FB_Count", 16)
      .Member("n", "DINT", 0, 4)
      .Method(Method("Value", 0, "DINT", 4, {{"k", "INT", 2, 1, 0}}))
      .Method(Method("Version", 1, "UDINT", 4, {{"sel", "BYTE", 1, 1, 0}}))
      .Method(Method("Empty", 2, "", 0, {}));
  // The same call as Value, run outside the lock hooks (method flag 0x2).
  LnkMethodDef live = Method("Live", 0, "DINT", 4, {{"k", "INT", 2, 1, 0}});
  live.callFlags = 0x2;
  t.types.back().Method(live);
  return t;
}

class NotificationMethods : public symtest::SymbolTest {
 protected:
  void SetUp() override {
    g_now = 1000000;
    MxOsControl::SetClock(&TestClock, nullptr);
    SymbolTest::SetUp();
    server.SetServiceInterface(MxIids::MethodCaller, &caller);
    std::vector<mxrt::MethodFn> count(3);
    count[0] = [this](void* o, MxMethodCall& c) {
      const int16_t k = static_cast<int16_t>(c.words[0]);
      Log("Value@" + Where(o) + "(" + std::to_string(k) + ")");
      int32_t n;
      std::memcpy(&n, o, 4);
      c.returnWord = static_cast<uint32_t>(n + k);
      return failValue ? MX_E_FAIL : MX_OK;
    };
    count[1] = [this](void* o, MxMethodCall& c) {
      Log("Version@" + Where(o) + "(" + std::to_string(c.words[0] & 0xFF) + ")");
      c.returnWord = version;
      return MX_OK;
    };
    count[2] = [this](void* o, MxMethodCall&) {
      Log("Empty@" + Where(o));
      return MX_OK;
    };
    caller.RegisterObject(device.memory, count);
    caller.RegisterObject(device.memory + 16, count);
    ASSERT_EQ(Download(CountTable().Download2(0, 64)), 0u);
    device.SetServerIndex(0xFFFFFFFFu);
    ASSERT_EQ(device.InitNotificationContexts(100000, 2), LnkErr::None);
    SetCounter(0, 0x100);
    SetCounter(16, 0x200);
  }
  void TearDown() override {
    MxIgnore(device.DropAllClients(), "teardown");
    server.SetServiceInterface(MxIids::MethodCaller, nullptr);
    SymbolTest::TearDown();
    EXPECT_EQ(caller.Refs(), 0) << "method caller references left";
    MxOsControl::SetClock(nullptr, nullptr);
    MxOsControl::RegClear();
  }
  std::string Where(void* o) { return std::to_string(static_cast<uint8_t*>(o) - device.memory); }
  void Log(const std::string& text) { calls += (calls.empty() ? "" : ";") + text; }
  void SetCounter(uint32_t at, int32_t v) { std::memcpy(device.memory + at, &v, 4); }

  // Handle of a path (0xF003): the result and the handle.
  uint32_t Resolve(const std::string& path, uint32_t* handle) {
    std::vector<uint8_t> name(path.begin(), path.end());
    name.push_back(0);
    msgtest::Event e = Request("RW", LnkGroup::HandleByName, 0, 4, name);
    *handle = e.data.size() == 4 ? HopGetU32(e.data.data()) : 0;
    return e.result;
  }
  std::string PathText(uint32_t handle) {
    CLnkSymbolData* data = device.AcquireSymbolData();
    data->Pools().Lock();
    const LnkDynSymbolArrayEntry* e = data->Pools().EntryAt(handle & kLnkHandleIndexMask);
    char text[200];
    size_t length = 0;
    const bool ok = e != nullptr && GetDynSymbolPath(data, e, text, sizeof(text), &length);
    data->Pools().Unlock();
    data->Release();
    return ok ? std::string(text, length) : std::string("(none)");
  }
  msgtest::Event Add(uint32_t handle, uint32_t length, uint32_t mode, uint32_t cycle = 0) {
    LnkNotificationAttrib a;
    a.cbLength = length;
    a.nTransMode = mode;
    a.nCycleTime = cycle;
    std::vector<uint8_t> b(32);
    dztest::StoreAttrib(a, b.data());
    client.events.clear();
    EXPECT_EQ(client.LnkAddDeviceNotificationReq(device.OwnRoutingAddress(), 3, LnkGroup::ValueByHandle, handle, b.data()),
              MX_OK);
    EXPECT_EQ(client.events.size(), 1u);
    return client.events.empty() ? msgtest::Event{} : client.events.back();
  }
  std::vector<std::vector<uint8_t>> Pass(int64_t t) {
    g_now = t;
    wire.clear();
    device.SampleContext(1, t);
    std::vector<std::vector<uint8_t>> out;
    for (auto& w : wire)
      if (HopCmd_CmdId(w.data()) == LnkCmd::DeviceNotification && !HopCmd_IsResponse(w.data())) out.push_back(w);
    return out;
  }
  // One notification with one stamp of one 4-byte sample.
  std::vector<uint8_t> OneSample(int64_t time, uint32_t handle, uint32_t value) {
    std::vector<uint8_t> expect(64, 0);
    HopAddr_Store(client.OwnRoutingAddress(), expect.data());
    HopAddr_Store(device.OwnRoutingAddress(), expect.data() + 8);
    HopPutU16(expect.data() + 16, 8);
    HopPutU16(expect.data() + 18, 4);
    HopPutU32(expect.data() + 20, 32);
    HopPutU32(expect.data() + 32, 28);
    HopPutU32(expect.data() + 36, 1);
    HopPutU64(expect.data() + 40, static_cast<uint64_t>(time));
    HopPutU32(expect.data() + 48, 1);
    HopPutU32(expect.data() + 52, handle);
    HopPutU32(expect.data() + 56, 4);
    HopPutU32(expect.data() + 60, value);
    return expect;
  }

  mxrt::CMethodCaller caller;
  std::string calls;
  uint32_t version = 7;
  bool failValue = false;
};

TEST_F(NotificationMethods, PathFormsResolveOrFail) {
  struct Case {
    const char* path;
    uint32_t result;
    const char* text;  // path text of the handle
  };
  const Case cases[] = {
      {"MAIN.fb#Value(0A00)#Version(07)", 0, "MAIN.fb#Value(0a00)#Version(07)"},
      {"MAIN.fb#Value#Version", 0, "MAIN.fb#Value#Version"},
      {"MAIN.fb#Value(ff7f)", 0, "MAIN.fb#Value(ff7f)"},
      {"MAIN.fb#Value#Version(01)", 0, "MAIN.fb#Value#Version(01)"},
      {"MAIN.fb2#<FB_Count>Value(0100)#Version", 0, "MAIN.fb2#Value(0100)#Version"},
      // not a method pair: an odd, empty or non-hex argument, text behind, three methods
      {"MAIN.fb#Value(0)", 0x710, nullptr},
      {"MAIN.fb#Value(012)", 0x710, nullptr},
      {"MAIN.fb#Value()", 0x710, nullptr},
      {"MAIN.fb#Value(0g)", 0x710, nullptr},
      {"MAIN.fb#Value(01", 0x710, nullptr},
      {"MAIN.fb#Value(01)x", 0x710, nullptr},
      {"MAIN.fb#Value#", 0x710, nullptr},
      {"MAIN.fb#Value#Version#Empty", 0x710, nullptr},
      {"MAIN.fb#Value#Version.n", 0x710, nullptr},
      // a pair naming a method the type lacks
      {"MAIN.fb#Value#Nope", 0x70A, nullptr},
      {"MAIN.fb#Nope(01)", 0x70A, nullptr},
      {"MAIN.fb#Nope#Version", 0x70A, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    uint32_t handle = 0;
    EXPECT_EQ(Resolve(c.path, &handle), c.result);
    if (c.text == nullptr) continue;
    EXPECT_NE(handle & kLnkHandleDynamic, 0u);
    EXPECT_EQ(PathText(handle), c.text);
  }
  // Equal pairs share one entry; other argument bytes make another.
  uint32_t a = 0, b = 0, c = 0;
  ASSERT_EQ(Resolve("MAIN.fb#Value(0100)#Version(02)", &a), 0u);
  ASSERT_EQ(Resolve("MAIN.fb#value(0100)#Version(02)", &b), 0u);
  ASSERT_EQ(Resolve("MAIN.fb#Value(0100)#Version(03)", &c), 0u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  EXPECT_EQ(calls, "");  // resolving calls nothing
}

TEST_F(NotificationMethods, CyclicWatchSendsTheFirstMethodsResultEachCycle) {
  uint32_t h = 0;
  ASSERT_EQ(Resolve("MAIN.fb2#Value(0300)#Version(01)", &h), 0u);
  msgtest::Event ev = Add(h, 4, LnkTransMode::ServerCycle, 200000);
  ASSERT_EQ(ev.result, 0u);
  EXPECT_EQ(calls, "");
  auto cmds = Pass(2000000);
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0], OneSample(2000000, ev.handle, 0x203));
  EXPECT_EQ(calls, "Value@16(3)");
  // Within the cycle nothing is called; after it the fresh result goes out.
  calls.clear();
  EXPECT_TRUE(Pass(2100000).empty());
  EXPECT_EQ(calls, "");
  SetCounter(16, 0x300);
  cmds = Pass(2200000);
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0], OneSample(2200000, ev.handle, 0x303));
  EXPECT_EQ(calls, "Value@16(3)");
}

TEST_F(NotificationMethods, OnChangeWatchSendsWhenTheSecondMethodsResultChanges) {
  uint32_t h = 0;
  ASSERT_EQ(Resolve("MAIN.fb#Value(0100)#Version(05)", &h), 0u);
  msgtest::Event ev = Add(h, 4, LnkTransMode::ServerOnChange);
  ASSERT_EQ(ev.result, 0u);
  EXPECT_EQ(calls, "Version@0(5)");  // the starting value, reported in the first pass
  calls.clear();
  auto cmds = Pass(2000000);
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0], OneSample(2000000, ev.handle, 0x101));
  EXPECT_EQ(calls, "Version@0(5);Value@0(1)");
  // The counter alone changing sends nothing: only the second method is watched.
  calls.clear();
  SetCounter(0, 0x500);
  EXPECT_TRUE(Pass(3000000).empty());
  EXPECT_EQ(calls, "Version@0(5)");
  // A change samples the first method; the sample waits in the buffer for the end
  // of the next window, as any on-change sample taken while none was pending.
  calls.clear();
  version = 8;
  EXPECT_TRUE(Pass(4000000).empty());
  EXPECT_EQ(calls, "Version@0(5);Value@0(1)");
  calls.clear();
  cmds = Pass(5000000);
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0], OneSample(4000000, ev.handle, 0x501));
  EXPECT_EQ(calls, "Version@0(5)");
}

TEST_F(NotificationMethods, PairsKeepTheirHandlesOverAnOnlineChange) {
  uint32_t h = 0;
  ASSERT_EQ(Resolve("MAIN.fb#Value(0300)#Version", &h), 0u);
  msgtest::Event ev = Add(h, 4, LnkTransMode::ServerCycle);
  ASSERT_EQ(ev.result, 0u);
  auto cmds = Pass(2000000);
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0], OneSample(2000000, ev.handle, 0x103));
  // MAIN.fb now lies at 16: the same handle calls the object there.
  ASSERT_EQ(Download(CountTable(true).Download2(1, 64)), 0u);
  EXPECT_EQ(PathText(h), "MAIN.fb#Value(0300)#Version");
  calls.clear();
  cmds = Pass(3000000);
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0], OneSample(3000000, ev.handle, 0x203));
  EXPECT_EQ(calls, "Value@16(3)");
  uint32_t again = 0;
  ASSERT_EQ(Resolve("MAIN.fb#Value(0300)#Version", &again), 0u);
  EXPECT_EQ(again, h);
}

TEST_F(NotificationMethods, OnChangeNeedsASecondMethodWithAResult) {
  for (const char* path : {"MAIN.fb#Value(0100)", "MAIN.fb#Value#Empty"}) {
    SCOPED_TRACE(path);
    uint32_t h = 0;
    ASSERT_EQ(Resolve(path, &h), 0u);
    EXPECT_EQ(Add(h, 4, LnkTransMode::ServerOnChange).result, 0x70Bu);
  }
  EXPECT_EQ(calls, "");
}

TEST_F(NotificationMethods, FailedCallSendsAnEmptySampleAndEndsTheWatch) {
  uint32_t h = 0;
  ASSERT_EQ(Resolve("MAIN.fb#Value(0100)", &h), 0u);
  msgtest::Event ev = Add(h, 4, LnkTransMode::ServerCycle);
  ASSERT_EQ(ev.result, 0u);
  failValue = true;
  auto cmds = Pass(2000000);
  ASSERT_EQ(cmds.size(), 1u);
  std::vector<uint8_t> expect = OneSample(2000000, ev.handle, 0);
  expect.resize(60);
  HopPutU32(expect.data() + 20, 28);
  HopPutU32(expect.data() + 32, 24);
  HopPutU32(expect.data() + 56, 0);
  EXPECT_EQ(cmds[0], expect);
  calls.clear();
  EXPECT_TRUE(Pass(3000000).empty());
  EXPECT_EQ(calls, "");
}

TEST_F(NotificationMethods, RuntimeRequestForAMethodNotificationSendsNothing) {
  // No device class of the module takes samples through a hook of its own: the
  // runtime's request for a method notification sends nothing and calls nothing, also
  // for a pair whose first method runs outside the lock hooks (method flag 0x2), and
  // a watch on such a pair gets its samples as every other watch does.
  uint32_t h = 0;
  ASSERT_EQ(Resolve("MAIN.fb#Live(0200)#Version", &h), 0u);
  wire.clear();
  EXPECT_EQ(device.SendMethodNotification(client.OwnRoutingAddress(), 9, 16, 5000, h), 1u);
  EXPECT_EQ(device.SendMethodNotification(client.OwnRoutingAddress(), 9, 16, 5000, h + 1), 1u);
  EXPECT_TRUE(wire.empty());
  EXPECT_EQ(calls, "");
  const auto ev = Add(h, 4, LnkTransMode::ServerCycle);
  ASSERT_EQ(ev.result, 0u);
  calls.clear();
  auto cmds = Pass(2000000);
  EXPECT_EQ(calls, "Value@0(2)");
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0], OneSample(2000000, ev.handle, 0x102));
  EXPECT_EQ(device.ReleaseHandle(h), LnkErr::None);
}

}  // namespace
