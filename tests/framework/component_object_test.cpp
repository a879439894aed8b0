// The component object base: state walk, initial parameter lists, registration with
// the object server and with a task.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "module/object/mx_component_object.h"
#include "os/mx_os_control.h"
#include "runtime/object_server.h"
#include "runtime/task.h"
#include "table.h"
#include "tests/support/result_print.h"
#include "tests/support/runtime_stand_in_probe.h"

namespace {

// The word Step answers for the handler named in failing. State walk table rows expect it as a raw
// number.
constexpr MxResult kHandlerFailure = MxResult::FromWord(0x98110799u);

// Records each transition handler it runs, by short name, in calls. The handler named in failing
// answers kHandlerFailure. SetObjPara records each pid with its bytes, except failPid, which
// answers failResult.
class TestObject : public CMxComponentObject {
 public:
  TestObject() : CMxComponentObject(MxClsid(0x0313FFFF)) {}
  std::string calls;
  std::string failing;
  uint32_t failPid = 0;
  MxResult failResult = MX_E_PARAM_NOT_SERVED;
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> params;

  // The last argument is ignored. length bytes are copied from data, so a zero length records an
  // empty vector.
  MxResult SetObjPara(uint32_t pid, uint32_t length, const void* data, uint32_t) override {
    if (pid == failPid) return failResult;
    auto* p = static_cast<const uint8_t*>(data);
    params.push_back({pid, std::vector<uint8_t>(p, p + length)});
    return MX_OK;
  }

 protected:
  // Names are joined by single spaces, so a full walk up reads "IP PS SO".
  MxResult Step(const char* name) {
    if (!calls.empty()) calls += ' ';
    calls += name;
    return failing == name ? kHandlerFailure : MX_OK;
  }
  // The base step runs first. If it fails, for example on a bad parameter list, "IP" is never
  // recorded.
  MxResult OnInitToPreop(IMxObjectServer* s, const uint8_t* p, uint32_t n) override {
    MxResult r = CMxComponentObject::OnInitToPreop(s, p, n);
    if (MxFailed(r)) return r;
    return Step("IP");
  }
  MxResult OnPreopToSafeop(const uint8_t*, uint32_t) override { return Step("PS"); }
  MxResult OnSafeopToOp() override { return Step("SO"); }
  MxResult OnOpToSafeop(uint32_t, IMxObjectServer*, const uint8_t*, uint32_t) override { return Step("OS"); }
  MxResult OnSafeopToPreop() override { return Step("SP"); }
  // "PI" is recorded before the base step. When this handler is made to fail, the base undo is
  // skipped.
  MxResult OnPreopToInit() override {
    MxResult r = Step("PI");
    if (MxFailed(r)) return r;
    return CMxComponentObject::OnPreopToInit();
  }
};

// Builds an initial parameter list: 12-byte head with the count at offset 4.
std::vector<uint8_t> ParamList(const std::vector<std::pair<uint32_t, std::vector<uint8_t>>>& entries) {
  // The 16-bit count is stored little-endian at offsets 4 and 5, and the other head bytes stay
  // zero.
  std::vector<uint8_t> out(12, 0);
  out[4] = static_cast<uint8_t>(entries.size());
  out[5] = static_cast<uint8_t>(entries.size() >> 8);
  // Each entry is three little-endian words (0x11, pid, length), then the data, then 0xEE up to a
  // multiple of 4. Five data bytes make 12 + 5 = 17, padded to 20.
  for (auto& [pid, data] : entries) {
    size_t start = out.size();
    auto put32 = [&](uint32_t v) {
      for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    put32(0x11);
    put32(pid);
    put32(static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
    while ((out.size() - start) % 4) out.push_back(0xEE);  // fill bytes must not be read
  }
  return out;
}

class ComponentObjectTest : public ::testing::Test {
 protected:
  // A fresh object server for each test, so registrations and log lines never leak between tests.
  mxrt::CObjectServer server;
  // The nothrow new is followed by AddRef, so the caller holds the single reference that the final
  // Release must drop to 0.
  TestObject* Make(uint32_t oid = 0x3130100) {
    auto* o = new (std::nothrow) TestObject();
    o->AddRef();
    EXPECT_EQ(o->SetObjectId(oid), MX_OK);
    EXPECT_EQ(o->SetObjectName("Dev1"), MX_OK);
    return o;
  }
  void WalkTo(TestObject* o, uint32_t state) {
    while (o->State() < state) {
      // Steps up through 1, 2, 4 and 8, one state at a time. From 2 the next state is 4. Each step
      // must succeed.
      uint32_t next = o->State() == 1 ? 2 : o->State() == 2 ? 4 : 8;
      ASSERT_EQ(o->SetObjState(next, &server, nullptr, 0), MX_OK);
    }
  }
  // failing is cleared so no handler can block the way down. From 8 it first goes to 4, so a
  // single request for 1 is made only from 4 or below.
  void Down(TestObject* o) {
    o->failing.clear();
    if (o->State() == 8) {
      EXPECT_EQ(o->SetObjState(4, &server, nullptr, 0), MX_OK);
    }
    EXPECT_EQ(o->SetObjState(1, &server, nullptr, 0), MX_OK);
  }
};

TEST_F(ComponentObjectTest, StateWalkTable) {
  // Each row holds: start state, target state, handler to fail or "-", expected word, state after,
  // and optionally the handlers expected to run.
  for (const auto& row : dztest::LoadTable("state_walk.txt")) {
    SCOPED_TRACE("line " + std::to_string(row.line));
    int64_t live = MxOsControl::LiveBlocks();
    {
      TestObject* o = Make();
      WalkTo(o, static_cast<uint32_t>(dztest::Int(row[0])));
      o->calls.clear();
      o->failing = row[2] == "-" ? "" : row[2];
      MxResult r = o->SetObjState(static_cast<uint32_t>(dztest::Int(row[1])), &server, nullptr, 0);
      EXPECT_EQ(r.Word(), static_cast<uint32_t>(dztest::Int(row[3])));
      EXPECT_EQ(o->State(), static_cast<uint32_t>(dztest::Int(row[4])));
      EXPECT_EQ(o->calls, row.size() > 5 ? row[5] : "");
      Down(o);
      EXPECT_EQ(o->State(), 1u);
      EXPECT_EQ(o->Release(), 0u);
    }
    // Every row must give back all blocks it took, the object included.
    EXPECT_EQ(MxOsControl::LiveBlocks(), live);
  }
}

TEST_F(ComponentObjectTest, InitToPreopNeedsObjectServerAndRegistersObject) {
  TestObject* o = Make(0x3130200);
  // Without an object server the step is refused and the object stays in state 1.
  EXPECT_EQ(o->SetObjState(2, nullptr, nullptr, 0).Word(), 0x80004003u);
  EXPECT_EQ(o->State(), 1u);
  ASSERT_EQ(o->SetObjState(2, &server, nullptr, 0), MX_OK);
  IMxObject* found = nullptr;
  // Reaching state 2 registers the object under its own id.
  ASSERT_EQ(server.GetObject(0x3130200, MxIids::Object, reinterpret_cast<void**>(&found)), MX_OK);
  EXPECT_EQ(found, static_cast<IMxObject*>(o));
  found->Release();
  EXPECT_EQ(o->SetObjState(1, &server, nullptr, 0), MX_OK);
  // Returning to 1 removes the registration.
  EXPECT_EQ(server.GetObject(0x3130200, MxIids::Object, reinterpret_cast<void**>(&found)),
            MX_E_NOT_FOUND);
  EXPECT_EQ(o->Release(), 0u);
}

// The empty third entry must still be applied, and the 0xEE fill bytes must never reach
// SetObjPara.
TEST_F(ComponentObjectTest, ParameterListAppliedInOrderWithFillBytes) {
  TestObject* o = Make();
  auto list = ParamList({{0x3130001, {1, 2, 3, 4, 5}}, {0x3130002, {9}}, {0x3130003, {}}});
  ASSERT_EQ(o->SetObjState(2, &server, list.data(), static_cast<uint32_t>(list.size())), MX_OK);
  ASSERT_EQ(o->params.size(), 3u);
  EXPECT_EQ(o->params[0].first, 0x3130001u);
  EXPECT_EQ(o->params[0].second, (std::vector<uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(o->params[1].first, 0x3130002u);
  EXPECT_EQ(o->params[1].second, (std::vector<uint8_t>{9}));
  EXPECT_EQ(o->params[2].second.size(), 0u);
  Down(o);
  o->Release();
}

// The position is folded into bits 12 to 15 as index plus 1. Index 0 turns 0x98110703 into
// 0x98111703, and index 2 turns 0x98110705 into 0x98113705. Index 15 would need 16, which four
// bits cannot hold, so that word stays unchanged.
TEST_F(ComponentObjectTest, FailingParameterCarriesItsPosition) {
  struct Case {
    int entries;      // list length
    int failAt;       // 0-based index of the failing entry
    uint32_t failure; // what SetObjPara answers
    uint32_t expected;
    const char* meaning;  // what the line says the failure means, after its code
  } cases[] = {
      {3, 0, 0x98110703, 0x98111703, " (index offset not served)"},
      {3, 2, 0x98110705, 0x98113705, " (size wrong)"},
      {16, 14, 0x98110703, 0x9811F703, " (index offset not served)"},
      {16, 15, 0x98110703, 0x98110703, " (index offset not served)"},  // the sixteenth has no place left
      {3, 1, 0x80004005, 0x80004005, " (unspecified failure)"},         // not a module code
      // Already carries a position: left as it is, shown with its meaning and that position.
      {3, 1, 0x98111703, 0x98111703, " (index offset not served, at parameter 1 of its list)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failAt);
    server.ClearLog();
    TestObject* o = Make();
    std::vector<std::pair<uint32_t, std::vector<uint8_t>>> entries;
    for (int i = 0; i < c.entries; ++i) entries.push_back({0x3130000u + i, {1, 2, 3, 4}});
    o->failPid = 0x3130000u + c.failAt;
    o->failResult = MxResult::FromWord(c.failure);
    auto list = ParamList(entries);
    EXPECT_EQ((o->SetObjState(2, &server, list.data(), static_cast<uint32_t>(list.size()))).Word(),
              c.expected);
    EXPECT_EQ(o->State(), 1u);
    // Entries before the failing one have already been applied, so parameters are applied while
    // the list is read.
    EXPECT_EQ(o->params.size(), static_cast<size_t>(c.failAt));
    auto log = server.LogEntries();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].level, 20u);
    char text[200];
    std::snprintf(text, sizeof text,
                  "MxSetObjPara failed ('Dev1' OID 0x03130100) hr = 0x%08X, PID = 0x%08X, LEN = 4%s", c.failure,
                  0x3130000u + c.failAt, c.meaning);
    EXPECT_EQ(log[0].text, text);
    // A failed step leaves the object unregistered.
    IMxObject* found = nullptr;
    EXPECT_EQ(server.GetObject(0x3130100, MxIids::Object, reinterpret_cast<void**>(&found)), MX_E_NOT_FOUND);
    o->Release();
  }
}

TEST_F(ComponentObjectTest, MalformedParameterListIsRefused) {
  TestObject* o = Make();
  auto list = ParamList({{0x3130001, {1, 2, 3, 4}}, {0x3130002, {5, 6, 7, 8}}});
  // The second entry claims more data than the list holds.
  list[12 + 16 + 8] = 0xFF;
  list[12 + 16 + 9] = 0xFF;
  list[12 + 16 + 10] = 0xFF;
  list[12 + 16 + 11] = 0xFF;
  EXPECT_EQ((o->SetObjState(2, &server, list.data(), static_cast<uint32_t>(list.size()))).Word(),
            0x98112706u);
  // The first entry was applied before the bad length was found.
  EXPECT_EQ(o->params.size(), 1u);
  // A count larger than the entries present.
  TestObject* p = Make(0x3130101);
  auto shortList = ParamList({{0x3130001, {1, 2, 3, 4}}});
  // The count is raised to 2, but only one entry follows.
  shortList[4] = 2;
  EXPECT_EQ((p->SetObjState(2, &server, shortList.data(), static_cast<uint32_t>(shortList.size()))).Word(),
            0x98112706u);
  o->Release();
  p->Release();
}

// The base SetObjPara lets a pid with bit 15 (0x8000) set pass as nothing done and refuses one
// without it. GetObjPara refuses the bit-15 pid all the same.
TEST_F(ComponentObjectTest, UnservedParametersFollowBit15) {
  CMxComponentObject* o = Make();
  uint8_t b = 0;
  EXPECT_EQ(o->CMxComponentObject::SetObjPara(0x3138000, 1, &b, 0), MX_S_NOTHING_DONE);
  EXPECT_EQ((o->CMxComponentObject::SetObjPara(0x3130001, 1, &b, 0)).Word(), 0x98110703u);
  uint32_t len = 1;
  void* data = &b;
  EXPECT_EQ(o->GetObjPara(0x3138000, &len, &data, 0).Word(), 0x98110703u);
  o->Release();
}

TEST_F(ComponentObjectTest, ObjectNameCopiesAreBounded) {
  TestObject* o = Make();
  // A 4-byte buffer receives "Dev" and its terminator. A null buffer and a zero length both
  // succeed without writing.
  char buf[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(o->GetObjectName(buf, sizeof buf), MX_OK);
  EXPECT_STREQ(buf, "Dev");
  EXPECT_EQ(o->GetObjectName(nullptr, 10), MX_OK);
  buf[0] = 'q';
  EXPECT_EQ(o->GetObjectName(buf, 0), MX_OK);
  EXPECT_EQ(buf[0], 'q');
  // The first allocation fails, so the rename fails and the old name "Dev1" stays.
  MxOsControl::FailAllocation(1);
  EXPECT_EQ(o->SetObjectName("Other").Word(), 0x8007000Eu);
  MxOsControl::FailAllocation(0);
  char name[16];
  EXPECT_EQ(o->GetObjectName(name, sizeof name), MX_OK);
  EXPECT_STREQ(name, "Dev1");
  o->Release();
}

// AddRef, Release and QueryInterface are overridden to settle which base answers them. The IO
// callback is registered with task 0x3000011 on entering Op and unregistered on leaving it.
class CallbackObject : public TestObject, public IMxIoCallback {
 public:
  int inputs = 0, outputs = 0;
  MxCallbackRegistration reg;
  uint32_t AddRef() override { return TestObject::AddRef(); }
  uint32_t Release() override { return TestObject::Release(); }
  MxResult QueryInterface(const MxGuid& iid, void** out) override { return TestObject::QueryInterface(iid, out); }
  MxResult InputUpdate(void*) override { return ++inputs, MX_OK; }
  MxResult OutputUpdate(void*) override { return ++outputs, MX_OK; }
  MxResult OnSafeopToOp() override { return RegisterIoCallback(0x3000011, this, &reg); }
  MxResult OnOpToSafeop(uint32_t, IMxObjectServer*, const uint8_t*, uint32_t) override {
    UnregisterCallback(&reg);
    return MX_OK;
  }
};

TEST_F(ComponentObjectTest, IoCallbackRunsWhileInOp) {
  mxrt::CTask task(0x3000011, 1000000);
  ASSERT_EQ(server.RegisterObject(0x3000011, static_cast<IMxCyclicCaller*>(&task)), MX_OK);
  auto* o = new (std::nothrow) CallbackObject();
  o->AddRef();
  EXPECT_EQ(o->SetObjectId(0x3130300), MX_OK);
  ASSERT_EQ(o->SetObjState(4, &server, nullptr, 0), MX_OK);
  ASSERT_EQ(o->SetObjState(8, &server, nullptr, 0), MX_OK);
  // Each task step calls InputUpdate and OutputUpdate once while the object is in Op.
  task.Step();
  task.Step();
  EXPECT_EQ(o->inputs, 2);
  EXPECT_EQ(o->outputs, 2);
  ASSERT_EQ(o->SetObjState(4, &server, nullptr, 0), MX_OK);
  task.Step();
  EXPECT_EQ(o->inputs, 2);
  // Leaving Op removed the registration, so the task holds no callbacks.
  EXPECT_EQ(mxrt::RuntimeStandInProbe::CallbackCount(task), 0u);
  EXPECT_EQ(o->SetObjState(1, &server, nullptr, 0), MX_OK);
  EXPECT_EQ(server.UnregisterObject(0x3000011), MX_OK);
  EXPECT_EQ(o->Release(), 0u);
}

// No task is registered under 0x3000011, so registration fails the step to Op and the object stays
// in state 4.
TEST_F(ComponentObjectTest, RegistrationWithUnknownTaskFailsTheStep) {
  auto* o = new (std::nothrow) CallbackObject();
  o->AddRef();
  ASSERT_EQ(o->SetObjState(4, &server, nullptr, 0), MX_OK);
  EXPECT_EQ(o->SetObjState(8, &server, nullptr, 0), MX_E_NOT_FOUND);
  EXPECT_EQ(o->State(), 4u);
  EXPECT_EQ(o->SetObjState(1, &server, nullptr, 0), MX_OK);
  o->Release();
}

}  // namespace
