// Method objects against a fake parent device: the call steps, answers and their
// output values, the call time-out, the restart on an invalid method handle, the
// handle retry, parameters and the own client's method interface.
#include <gtest/gtest.h>

#include <cstring>

#include "client/opcua_method.h"
#include "node_fake_device.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "tests/support/result_print.h"
#include "tests/support/client_item_probe.h"

using namespace itemtest;

namespace {

// A failure result a test makes a device call return.
constexpr MxResult kFail = MxResult::FromWord(0x98110700u);
// The status the method writes when an answer does not come in time.
constexpr uint32_t kTimeoutCode = 0x98110719u;

// A count, then one 24-byte record per argument with bytes 4 to 7 set to 0xFF and the size in byte
// 20. The total is 4 + 24 × n bytes, so {4, 2} gives 52.
Bytes Descriptor(std::initializer_list<uint32_t> sizes) {
  Bytes b;
  Put32(b, static_cast<uint32_t>(sizes.size()));
  for (uint32_t s : sizes) {
    Bytes record(24, 0);
    record[0] = 6;  // Int32
    record[4] = 0xFF, record[5] = 0xFF, record[6] = 0xFF, record[7] = 0xFF;
    record[20] = uint8_t(s);
    b.insert(b.end(), record.begin(), record.end());
  }
  return b;
}

// A CallMethod answer: u32 count, u32 0, count zeroed records, the values.
Bytes Answer(uint32_t count, const Bytes& values) {
  // The total is 8 + 24 × count + the values, so Answer(2, six bytes) is 62 bytes long.
  Bytes b = U32(count);
  Put32(b, 0);
  b.resize(b.size() + 24 * count, 0);
  b.insert(b.end(), values.begin(), values.end());
  return b;
}

struct MethodTest : ::testing::Test {
  Harness h{CreateOpcUaMethod, "Reset"};
  FakeDevice& dev = h.device;
  IOpcUaClientItem* item = nullptr;
  COpcUaMethod* method = nullptr;
  static constexpr uint32_t kInSize = 13;  // header 7 + outputs 4 and 2
  static constexpr uint32_t kOutSize = 7;  // execute + 6 argument bytes

  MxResult Start(std::vector<Param> extra = {}, uint32_t inSize = kInSize) {
    // 0x3130000 and 0x3130006 hold the method and object node blocks, 0x3130008 and 0x3130009 the
    // input and output descriptors, 0x313000A the call time-out of 300 and 0x3000029 the areas. Of
    // the two namespace texts, only the second carries a terminator.
    std::vector<Param> params = {{0x3130000, NumericBlock(1, 500)},
                                 {0x3130006, NumericBlock(2, 400)},
                                 {0x3130004, {'u', 'r', 'n', ':', 'm'}},
                                 {0x3130007, {'u', 'r', 'n', ':', 'o', 0}},
                                 {0x3130008, Descriptor({4, 2})},
                                 {0x3130009, Descriptor({4, 2})},
                                 {0x313000A, U32(300)},
                                 {0x3000029, Context(0, inSize, 0, kOutSize)}};
    params.insert(params.end(), extra.begin(), extra.end());
    // The fake server's table maps the configured texts to indexes 5 and 6, which the handle
    // request must carry in place of 1 and 2.
    dev.namespaces = {{"urn:m", 5}, {"urn:o", 6}};
    MxResult r = h.ToOp(params);
    item = h.Item();
    method = static_cast<COpcUaMethod*>(h.child);
    return r;
  }
  void Cycle() { ASSERT_EQ(item->CycleUpdate(nullptr, false), MX_OK); }
  // Status header of the input area: code, done, busy, error.
  struct Status {
    uint32_t code;
    uint8_t done, busy, error;
    bool operator==(const Status& o) const {
      return code == o.code && done == o.done && busy == o.busy && error == o.error;
    }
  };
  // Input bytes 0 to 3 hold the code low byte first; bytes 4, 5 and 6 hold done, busy and error.
  Status Read() const { return {Get32(dev.input), dev.input[4], dev.input[5], dev.input[6]}; }
  // Steps 0 to 3 with handle 0x33.
  void ToReady() {
    Cycle();  // 0 -> 1
    Cycle();  // namespaces
    Cycle();  // handle request
    Bytes handle = U32(0x33);
    item->OnConfirm(0, 4, handle.data());
    Cycle();
    ASSERT_EQ(ClientItemProbe::CallStep(method), OpcUaCallStep::Ready);
  }
  void Execute(uint8_t on) {
    // Output byte 0 is execute. Any change from zero to nonzero is an edge, which is why
    // Execute(2) after Execute(0) calls again.
    dev.output[0] = on;
    Cycle();
  }
};

// gtest uses this to print a failed Status comparison in hex.
void PrintTo(const MethodTest::Status& s, std::ostream* os) {
  *os << std::hex << "{code 0x" << s.code << ", done " << int(s.done) << ", busy " << int(s.busy) << ", error "
      << int(s.error) << "}";
}

TEST_F(MethodTest, CallStepsFromResolveToAnswer) {
  ASSERT_EQ(Start(), MX_OK);
  Cycle();
  EXPECT_EQ(ClientItemProbe::CallStep(method), OpcUaCallStep::Namespaces);
  EXPECT_EQ(Read(), (Status{0, 0, 1, 0}));
  Cycle();
  ASSERT_EQ(dev.CountOf("Lookup"), 2u);
  EXPECT_EQ(dev.calls[0 + dev.calls.size() - 2].data, (Bytes{'u', 'r', 'n', ':', 'm'}));  // no terminator
  Cycle();
  const Call* get = dev.Last("GetMethodHandle");
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(get->key, Harness::kChildId);
  EXPECT_EQ(get->data, NumericBlock(5, 500));  // server indexes written in
  EXPECT_EQ(get->dims, NumericBlock(6, 400));
  uint32_t m = 0, o = 0;
  item->GetNamespacePosition(&m, &o);
  EXPECT_EQ(m, 1u);
  EXPECT_EQ(o, 2u);
  Cycle();  // still waiting for the handle
  EXPECT_EQ(dev.CountOf("GetMethodHandle"), 1u);
  Bytes handle = U32(0x33);
  item->OnConfirm(0, 4, handle.data());
  // The counter goes up as soon as the confirm arrives, before the next cycle.
  EXPECT_EQ(dev.counters[OpcUaCnt::HandlesObtained], 1u);
  Cycle();
  EXPECT_EQ(ClientItemProbe::CallStep(method), OpcUaCallStep::Ready);
  EXPECT_EQ(Read(), (Status{0, 0, 0, 0}));

  // Output bytes 1 to 6 are the argument bytes the call sends.
  for (int i = 0; i < 6; ++i) dev.output[1 + i] = uint8_t(0x10 + i);
  Execute(1);
  const Call* call = dev.Last("CallMethod");
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(call->handle, 0x33u);
  EXPECT_EQ(call->key, Harness::kChildId);
  EXPECT_EQ(call->timeout, 300u);
  // 13 − 3 + 24 × 2 gives 58.
  EXPECT_EQ(call->size, kInSize - 3 + 24 * 2);
  EXPECT_EQ(call->data, (Bytes{0x10, 0x11, 0x12, 0x13, 0x14, 0x15}));
  Bytes desc = Descriptor({4, 2});
  // The call carries the input descriptor followed by the output descriptor; here the two are the
  // same.
  desc.insert(desc.end(), desc.begin(), desc.end());
  EXPECT_EQ(call->desc, desc);
  EXPECT_EQ(Read(), (Status{0, 0, 1, 0}));
  EXPECT_EQ(ClientItemProbe::CallStep(method), OpcUaCallStep::Calling);

  // The answer's six value bytes land at input bytes 7 to 12, done is set and busy is cleared.
  Bytes answer = Answer(2, {1, 2, 3, 4, 5, 6});
  item->OnConfirm(0, uint32_t(answer.size()), answer.data());
  EXPECT_EQ(Read(), (Status{0, 1, 0, 0}));
  EXPECT_EQ(Bytes(dev.input + 7, dev.input + 13), (Bytes{1, 2, 3, 4, 5, 6}));
  EXPECT_EQ(dev.counters[OpcUaCnt::MethodCallsOk], 1u);
  EXPECT_EQ(ClientItemProbe::CallStep(method), OpcUaCallStep::Ready);

  // Holding execute calls once; falling clears the status; rising calls again.
  Cycle();
  EXPECT_EQ(dev.CountOf("CallMethod"), 1u);
  Execute(0);
  EXPECT_EQ(Read(), (Status{0, 0, 0, 0}));
  Execute(2);
  EXPECT_EQ(dev.CountOf("CallMethod"), 2u);
}

TEST_F(MethodTest, CallTimesOutAndLateAnswerIsIgnored) {
  ASSERT_EQ(Start(), MX_OK);
  ToReady();
  Execute(1);
  TestClock::AdvanceMs(300);  // exactly the time-out: not yet
  Cycle();
  EXPECT_EQ(ClientItemProbe::CallStep(method), OpcUaCallStep::Calling);
  TestClock::AdvanceMs(1);
  Cycle();
  // After 301 ms the call fails with the time-out code: done and error are set, busy is cleared
  // and the method is ready again.
  EXPECT_EQ(Read(), (Status{kTimeoutCode, 1, 0, 1}));
  EXPECT_EQ(dev.counters[OpcUaCnt::MethodCallFailures], 1u);
  EXPECT_EQ(ClientItemProbe::CallStep(method), OpcUaCallStep::Ready);
  Bytes answer = Answer(2, {1, 2, 3, 4, 5, 6});
  // The answer arrives after the time-out and changes neither the status nor the value bytes.
  item->OnConfirm(0, uint32_t(answer.size()), answer.data());
  EXPECT_EQ(Read(), (Status{kTimeoutCode, 1, 0, 1}));
  EXPECT_EQ(dev.input[7], 0);
  Cycle();  // execute still held
  EXPECT_EQ(dev.CountOf("CallMethod"), 1u);
}

TEST_F(MethodTest, InvalidMethodHandleRestartsFromResolve) {
  ASSERT_EQ(Start(), MX_OK);
  ToReady();
  Execute(1);
  // This status restarts the method from Resolve, and it is still reported as an error.
  item->OnConfirm(0xE4DD0119u, 0, nullptr);
  EXPECT_EQ(Read(), (Status{0xE4DD0119u, 1, 0, 1}));
  EXPECT_EQ(ClientItemProbe::CallStep(method), OpcUaCallStep::Resolve);
  Cycle();
  // The next cycle drops the old handle.
  EXPECT_EQ(item->GetHandle(), 0u);
  Cycle();
  Cycle();
  // Each resolve asks for both namespace texts, so two resolves make four lookups.
  EXPECT_EQ(dev.CountOf("Lookup"), 4u);
  EXPECT_EQ(dev.CountOf("GetMethodHandle"), 2u);

  // Any other failure keeps the handle and stays ready.
  Bytes handle = U32(0x34);
  item->OnConfirm(0, 4, handle.data());
  Cycle();
  Execute(0);
  Execute(1);
  EXPECT_EQ(dev.Last("CallMethod")->handle, 0x34u);
  // Any status other than the invalid-handle one leaves the step at Ready.
  item->OnConfirm(0x80AB0000u, 0, nullptr);
  EXPECT_EQ(Read(), (Status{0x80AB0000u, 1, 0, 1}));
  EXPECT_EQ(ClientItemProbe::CallStep(method), OpcUaCallStep::Ready);
  // The invalid-handle failure counted too, so the count is 2.
  EXPECT_EQ(dev.counters[OpcUaCnt::MethodCallFailures], 2u);
}

TEST_F(MethodTest, AnswersThatDoNotFitCopyNothing) {
  struct Case {
    const char* name;
    Bytes answer;
    uint32_t inSize;
  } cases[] = {
      {"other output count", Answer(1, {1, 2, 3, 4, 5, 6}), kInSize},
      {"answer shorter than its values", Answer(2, {1, 2, 3, 4, 5}), kInSize},
      {"answer shorter than its records", Bytes{2, 0, 0, 0, 0, 0, 0, 0, 1}, kInSize},
      {"answer without count", Bytes{2, 0}, kInSize},
      {"values larger than the input area", Answer(2, {1, 2, 3, 4, 5, 6}), kInSize - 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh harness per case keeps counters and the input area from leaking between cases.
    Harness hh(CreateOpcUaMethod, "M");
    std::vector<Param> params = {{0x3130000, NumericBlock(0, 1)},   {0x3130006, NumericBlock(0, 2)},
                                 {0x3130009, Descriptor({4, 2})},  {0x3000029, Context(0, c.inSize, 0, 1)}};
    // With indexes left as configured, no namespace table is needed to reach the handle request.
    hh.device.lookupLeavesIndex = true;
    ASSERT_EQ(hh.ToOp(params), MX_OK);
    IOpcUaClientItem* it = hh.Item();
    // Filling the area with 0xEE shows any byte an answer writes.
    std::memset(hh.device.input, 0xEE, 32);
    // Three cycles reach the handle request, and the next cycle after the handle confirm reaches
    // Ready.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(it->CycleUpdate(nullptr, false), MX_OK);
    Bytes handle = U32(1);
    it->OnConfirm(0, 4, handle.data());
    EXPECT_EQ(it->CycleUpdate(nullptr, false), MX_OK);
    hh.device.output[0] = 1;
    EXPECT_EQ(it->CycleUpdate(nullptr, false), MX_OK);
    ASSERT_EQ(hh.device.CountOf("CallMethod"), 1u);
    it->OnConfirm(0, uint32_t(c.answer.size()), c.answer.data());
    EXPECT_EQ(Get32(hh.device.input), 0x98110706u);
    EXPECT_EQ(hh.device.input[4], 1);  // done
    EXPECT_EQ(hh.device.input[6], 1);  // error
    EXPECT_EQ(Bytes(hh.device.input + 7, hh.device.input + 14), Bytes(7, 0xEE));
    EXPECT_EQ(hh.device.counters[OpcUaCnt::MethodCallFailures], 1u);
  }
}

TEST_F(MethodTest, HandleFailureRetriesAfterOneSecond) {
  ASSERT_EQ(Start(), MX_OK);
  Cycle();
  Cycle();
  Cycle();
  ASSERT_EQ(dev.CountOf("GetMethodHandle"), 1u);
  item->OnConfirm(0x80750000u, 0, nullptr);
  // Busy stays set beside the error while the handle is retried.
  EXPECT_EQ(Read(), (Status{0x80750000u, 0, 1, 1}));
  EXPECT_EQ(dev.counters[OpcUaCnt::HandleFailures], 1u);
  // At exactly 1000 ms no new request is made; one more millisecond brings it.
  TestClock::AdvanceMs(1000);
  Cycle();
  EXPECT_EQ(dev.CountOf("GetMethodHandle"), 1u);
  TestClock::AdvanceMs(1);
  Cycle();
  EXPECT_EQ(dev.CountOf("GetMethodHandle"), 2u);
  // A short handle answer is a failure, not a read past the data.
  uint8_t two[2] = {1, 2};
  item->OnConfirm(0, 2, two);
  EXPECT_EQ(dev.counters[OpcUaCnt::HandleFailures], 2u);
  EXPECT_EQ(item->GetHandle(), 0u);
}

TEST_F(MethodTest, UnresolvedNamespaceKeepsStepOneAndOwnClientPassesIt) {
  ASSERT_EQ(Start(), MX_OK);
  // Without the second text's index the method stays in the Namespaces step and never asks for a
  // handle.
  dev.namespaces.erase("urn:o");
  Cycle();
  Cycle();
  Cycle();
  EXPECT_EQ(ClientItemProbe::CallStep(method), OpcUaCallStep::Namespaces);
  EXPECT_EQ(dev.CountOf("GetMethodHandle"), 0u);

  // A parent that does not remap leaves the configured indexes.
  dev.lookupLeavesIndex = true;
  Cycle();
  Cycle();
  ASSERT_EQ(dev.CountOf("GetMethodHandle"), 1u);
  // The object block keeps its configured index 2.
  EXPECT_EQ(dev.Last("GetMethodHandle")->dims, NumericBlock(2, 400));
}

TEST_F(MethodTest, CallThatCannotBeSentReportsAndWaitsForANewEdge) {
  ASSERT_EQ(Start(), MX_OK);
  ToReady();
  dev.results["CallMethod"] = kFail;
  Execute(1);
  // A call the device refuses is reported with done and error set, and the method stays ready
  // without a retry.
  EXPECT_EQ(Read(), (Status{kFail.Word(), 1, 0, 1}));
  EXPECT_EQ(dev.counters[OpcUaCnt::MethodCallFailures], 1u);
  EXPECT_EQ(ClientItemProbe::CallStep(method), OpcUaCallStep::Ready);
  dev.results.clear();
  Cycle();
  EXPECT_EQ(dev.CountOf("CallMethod"), 1u);
  // Only a new edge of execute sends the call again.
  Execute(0);
  Execute(1);
  EXPECT_EQ(dev.CountOf("CallMethod"), 2u);
}

TEST_F(MethodTest, ReadLengthOfATinyInputAreaDoesNotWrap) {
  // No outputs and an input area of 2 bytes: the room for the answer is none, not
  // a negative length turned into 4 GB.
  ASSERT_EQ(Start({{0x3130009, Descriptor({})}}, 2), MX_OK);
  ToReady();
  Execute(1);
  ASSERT_EQ(dev.CountOf("CallMethod"), 1u);
  EXPECT_EQ(dev.Last("CallMethod")->size, 0u);
  // No room for the status header: a report writes nothing, not even into the area's 2 bytes.
  const Bytes before(dev.input, dev.input + 8);
  // With an input area of 2 bytes the 7-byte header does not fit, so the report leaves all 8 bytes
  // as they were.
  method->Report(1, 1, 1, 0x12345678u);
  EXPECT_EQ(Bytes(dev.input, dev.input + 8), before);
}

// ---- parameters and item data ---------------------------------------------------------

TEST(MethodParams, SetAndGet) {
  Harness h(CreateOpcUaMethod);
  struct Case {
    uint32_t id;
    Bytes data;
    MxResult expected;
  } cases[] = {
      {0x3130001, U32(4), MX_OK},           {0x3130001, Bytes(2), MX_E_SIZE},
      {0x313000A, U32(100), MX_OK},         {0x313000A, Bytes(5), MX_E_SIZE},
      {0x3000029, Bytes(16), MX_E_SIZE},    {0x3000029, Bytes(32), MX_OK},
      {0x3130006, Bytes(11), MX_E_DATA_INVALID},
      {0x3130008, Bytes{1}, MX_OK},  // too short for a count: none
      {0x313000B, U32(0), MX_E_PARAM_NOT_SERVED},
      {0x3138011, U32(0), MX_S_NOTHING_DONE},
  };
  for (const Case& c : cases)
    EXPECT_EQ(h.child->SetObjPara(c.id, uint32_t(c.data.size()), c.data.data(), 0), c.expected) << std::hex << c.id;
  // A nonzero last argument, here 3, is refused with this failure word even though the data is
  // valid.
  EXPECT_EQ(h.child->SetObjPara(0x3130001, 4, U32(1).data(), 3), MxResult::FromWord(0x98110702u));

  uint8_t buf[64];
  void* p = buf;
  uint32_t len = sizeof(buf);
  // These ids can be set but are not read back.
  for (uint32_t id : {0x3130007u, 0x3130008u, 0x3130009u, 0x313000Au})
    EXPECT_EQ(h.child->GetObjPara(id, &len, &p, 0), MX_E_PARAM_NOT_SERVED) << std::hex << id;
  ASSERT_EQ(h.child->GetObjPara(0x3130001, &len, &p, 0), MX_OK);
  // The 4 set first is read back, because the later 2-byte value was refused and changed nothing.
  EXPECT_EQ(Get32(buf), 4u);
}

// A descriptor is a count and one 24-byte record per argument: one whose count its
// records do not match is refused with a line that says so (the call would send other
// arguments than the task wrote, or none), and the method is not started.
TEST(MethodParams, ADescriptorWhoseCountItsRecordsDoNotMatchIsRefused) {
  const Bytes two = Descriptor({4, 2});
  const struct {
    const char* what;
    uint32_t id;
    Bytes data;
    const char* line;
  } cases[] = {
      {"input: a count of 2 in 4 bytes", 0x3130008, Bytes(two.begin(), two.begin() + 4),
       "'Item' (0x00006001): input descriptor of 4 bytes refused: its count of 2 arguments needs 52 bytes"},
      {"input: a count of 1 before 2 records", 0x3130008, [&] {
         Bytes b = two;
         b[0] = 1;
         return b;
       }(),
       "'Item' (0x00006001): input descriptor of 52 bytes refused: its count of 1 arguments needs 28 bytes"},
      {"output: a record cut", 0x3130009, Bytes(two.begin(), two.end() - 1),
       "'Item' (0x00006001): output descriptor of 51 bytes refused: its count of 2 arguments needs 52 bytes"},
  };
  // Counts the log entries that contain the given text.
  auto lines = [](Harness& h, const std::string& text) {
    int n = 0;
    for (const auto& e : h.server.LogEntries()) n += e.text.find(text) != std::string::npos ? 1 : 0;
    return n;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h(CreateOpcUaMethod);
    // The transition to OP fails and exactly one line names the refused descriptor.
    EXPECT_TRUE(MxFailed(h.ToOp({{c.id, c.data}})));
    EXPECT_EQ(lines(h, c.line), 1);
  }
  // The healthy neighbour: count and records agree.
  Harness h(CreateOpcUaMethod);
  EXPECT_EQ(h.ToOp({{0x3130008, two}, {0x3130009, two}}), MX_OK);
  EXPECT_EQ(lines(h, "descriptor"), 0);
}

TEST(MethodItem, NodeIdsTextsAndOwnClientInterface) {
  Harness h(CreateOpcUaMethod);
  ASSERT_EQ(h.ToOp({{0x3130000, NumericBlock(1, 10)}, {0x3130006, NumericBlock(1, 20)}}), MX_OK);
  IOpcUaClientItem* it = h.Item();
  auto* rt = h.As<IOpcUaRtMethodItem>(MxIids::OpcUaRtMethodItem);
  ASSERT_NE(rt, nullptr);
  const uint8_t* block = nullptr;
  // Each node block is 16 bytes; the method block is the one set as 0x3130000.
  EXPECT_EQ(rt->GetMethodNodeId(&block), 16u);
  EXPECT_EQ(Bytes(block, block + 16), NumericBlock(1, 10));
  EXPECT_EQ(rt->GetObjectNodeId(&block), 16u);
  // The handle given through this interface is the item's handle.
  EXPECT_EQ(rt->SetMethodHandle(42), MX_OK);
  EXPECT_EQ(it->GetHandle(), 42u);

  // Both blocks are replaced when either differs; CopyNodeId gives the object block.
  Bytes m = NumericBlock(3, 11), o = NumericBlock(4, 21);
  ASSERT_EQ(it->SetNodeId(m.data(), uint32_t(m.size()), o.data(), uint32_t(o.size())), MX_OK);
  uint8_t buf[32];
  EXPECT_EQ(it->CopyNodeId(buf, sizeof(buf)), 16u);
  EXPECT_EQ(Bytes(buf, buf + 16), o);
  EXPECT_EQ(it->SetNamespaceIndex(8, 9), MX_OK);
  uint32_t a = 0, b = 0;
  it->GetNamespaceIndex(&a, &b);
  EXPECT_EQ(a, 8u);
  EXPECT_EQ(b, 9u);
  EXPECT_EQ(it->SetText("urn:a", 5, "urn:b", 6), MX_OK);
  const char *t1 = nullptr, *t2 = nullptr;
  uint32_t l1 = 0, l2 = 0;
  it->GetText(&t1, &l1, &t2, &l2);
  EXPECT_STREQ(t1, "urn:a");
  // Both texts come back with a terminator, so "urn:a" given in 5 bytes reads back with a length
  // of 6.
  EXPECT_EQ(l1, 6u);
  EXPECT_STREQ(t2, "urn:b");
  EXPECT_EQ(l2, 6u);

  // What a method does not serve.
  uint32_t x = 0;
  EXPECT_EQ(it->OnWriteStatus(0), MX_E_NOTIMPL);
  EXPECT_EQ(it->GetReadStatus(&x), MX_E_NOTIMPL);
  EXPECT_EQ(it->SetRedirect(nullptr), MX_E_NOTIMPL);
  void* p = nullptr;
  // The registry is refused with MX_E_IF_NOT_SUPPORTED.
  EXPECT_EQ(h.child->QueryInterface(OpcUaIids::NamedItemRegistry, &p), MX_E_IF_NOT_SUPPORTED);
}

TEST(MethodLifecycle, RegistersReleasesAndLeavesNoBlocks) {
  int64_t before = MxOsControl::LiveBlocks();
  {
    Harness h(CreateOpcUaMethod, "Start");
    ASSERT_EQ(h.ToOp({{0x3000029, Context(0, 8, 0, 4)}, {0x3130008, Descriptor({4})}}), MX_OK);
    // In OP the method is registered under its child id, both of its areas are taken and its name
    // can be looked up.
    EXPECT_EQ(h.device.children.count(Harness::kChildId), 1u);
    EXPECT_EQ(h.device.areasOut, 2);
    IOpcUaClientItem* found = nullptr;
    EXPECT_EQ(h.device.Lookup("Start", &found), MX_OK);
    Bytes bigger = Context(0, 64, 0, 64);
    // While in OP the areas cannot be changed, and the value size stays the 8-byte input size.
    EXPECT_EQ(h.child->SetObjPara(0x3000029, 32, bigger.data(), 0), MX_E_INVALID_STATE);
    EXPECT_EQ(h.Item()->GetValueSize(), 8u);
    // SAFEOP returns both areas and drops the child; INIT then removes its name.
    ASSERT_EQ(h.child->SetObjState(kMxStateSafeop, &h.server, nullptr, 0), MX_OK);
    EXPECT_EQ(h.device.areasOut, 0);
    EXPECT_EQ(h.device.children.size(), 0u);
    ASSERT_EQ(h.child->SetObjState(kMxStateInit, &h.server, nullptr, 0), MX_OK);
    EXPECT_EQ(h.device.Lookup("Start", &found), MX_E_NOT_FOUND);
  }
  // The nth allocation fails for each n from 1 to 10, so each creation step meets a failure once.
  for (uint64_t n = 1; n <= 10; ++n) {
    Harness h(CreateOpcUaMethod, "Alloc");
    MxOsControl::FailAllocation(n);
    MxIgnore(h.ToOp({{0x3130000, NumericBlock(0, 1)}, {0x3130004, {'u'}}, {0x3130008, Descriptor({4})}}),
             "any step may fail under the failing allocation: only the live blocks count");
    MxOsControl::FailAllocation(0);
  }
  // No failed or finished run may leave a block behind.
  EXPECT_EQ(MxOsControl::LiveBlocks(), before);
}

}  // namespace
