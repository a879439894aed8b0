// Node objects against a fake parent device: parameters, image layouts with and
// without the status flag, reading by itself, force-first write, shadow compare,
// WriteInterval, per-element writes of arrays, lifecycle.
#include <gtest/gtest.h>

#include <cstring>

#include "client/opcua_node.h"
#include "module/factory/module_class_factory.h"
#include "node_fake_device.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "tests/support/result_print.h"
#include "tests/support/client_item_probe.h"

using namespace itemtest;

namespace {

constexpr MxResult kServiceFailed = MxResult::FromWord(0x98110700u);

struct NodeTest : ::testing::Test {
  Harness h{CreateOpcUaNode, "Speed"};
  FakeDevice& dev = h.device;
  IOpcUaClientItem* item = nullptr;

  // Input area at offset 0 of the input image, output area at offset 0 of the output image.
  MxResult Start(uint32_t inSize, uint32_t outSize, std::vector<Param> extra = {}) {
    std::vector<Param> params = {{0x3130000, NumericBlock(2, 1001)}, {0x3000029, Context(0, inSize, 0, outSize)}};
    params.insert(params.end(), extra.begin(), extra.end());
    MxResult r = h.ToOp(params);
    item = h.Item();
    return r;
  }
  void Cycle(bool hasReadLists = true) { ASSERT_EQ(item->CycleUpdate(nullptr, hasReadLists), MX_OK); }
};

// ---- parameters ----------------------------------------------------------------------

TEST(NodeParams, SetChecksLengthsIdsAndContext) {
  Harness h(CreateOpcUaNode);
  struct Case {
    uint32_t id;
    Bytes data;
    uint32_t context;
    MxResult expected;
  } cases[] = {
      {0x3130001, U32(3), 0, MX_OK},
      {0x3130001, {1, 2, 3}, 0, MX_E_SIZE},
      {0x3130005, {1, 0}, 0, MX_E_SIZE},
      {0x313800B, Bytes(23), 0, MX_E_SIZE},
      {0x313800B, Bytes(24), 0, MX_OK},
      {0x3000029, Bytes(20), 0, MX_E_SIZE},
      {0x3130000, {}, 0, MX_OK},                 // length 0 is ignored
      {0x3130000, NumericBlock(1, 5), 0, MX_OK},
      // a block whose identifier length reaches past its bytes
      {0x3130000, {1, 0, 0, 0, 2, 0, 0, 0, 8, 0, 0, 0, 1, 2, 3, 4}, 0, MX_E_DATA_INVALID},
      {0x3130000, Bytes(11), 0, MX_E_DATA_INVALID},
      {0x3130099, U32(0), 0, MX_E_PARAM_NOT_SERVED},
      {0x3138099, U32(0), 0, MX_S_NOTHING_DONE},  // optional id (bit 15)
      {0x3130001, U32(3), 7, MxResult::FromWord(0x98110702u)},
      {0x81000000, {1}, 0, MX_E_POINTER},  // output area before OP: no image
      {0x82000000, {1}, 0, MX_E_INVALID_PARAM},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(h.child->SetObjPara(c.id, static_cast<uint32_t>(c.data.size()), c.data.data(), c.context), c.expected)
        << std::hex << c.id << " len " << c.data.size();
  }
}

TEST(NodeParams, GetGivesStoredValuesAndContextByReadOnlyFlag) {
  Harness h(CreateOpcUaNode);
  Bytes block = NumericBlock(3, 77);
  ASSERT_EQ(h.child->SetObjPara(0x3130000, uint32_t(block.size()), block.data(), 0), MX_OK);
  ASSERT_EQ(h.child->SetObjPara(0x3130004, 6, "ab\0cd", 0), MX_OK);
  Bytes ctx = Context(4, 8, 12, 8, true);
  ASSERT_EQ(h.child->SetObjPara(0x3000029, 16, ctx.data(), 0), MX_OK);

  uint8_t buf[64];
  void* p = buf;
  uint32_t len = 4;
  EXPECT_EQ(h.child->GetObjPara(0x3130000, &len, &p, 0), MX_E_SIZE);
  EXPECT_EQ(len, block.size());
  len = sizeof(buf);
  ASSERT_EQ(h.child->GetObjPara(0x3130000, &len, &p, 0), MX_OK);
  EXPECT_EQ(Bytes(buf, buf + len), block);

  p = nullptr;
  ASSERT_EQ(h.child->GetObjPara(0x3130004, &len, &p, 0), MX_OK);
  EXPECT_EQ(len, 3u);  // "ab" and its terminator
  EXPECT_STREQ(static_cast<const char*>(p), "ab");

  // 16 bytes made the node read-only; the get follows the flag.
  p = buf;
  len = sizeof(buf);
  ASSERT_EQ(h.child->GetObjPara(0x3000029, &len, &p, 0), MX_OK);
  EXPECT_EQ(len, 16u);
  uint8_t ro = 0;
  p = &ro;
  len = 1;
  ASSERT_EQ(h.child->GetObjPara(0x313800C, &len, &p, 0), MX_OK);
  EXPECT_EQ(ro, 1);
  Bytes full = Context(4, 8, 12, 8);
  ASSERT_EQ(h.child->SetObjPara(0x3000029, 32, full.data(), 0), MX_OK);
  p = &ro;
  ASSERT_EQ(h.child->GetObjPara(0x313800C, &len, &p, 0), MX_OK);
  EXPECT_EQ(ro, 0);

  // Dimensions and unknown ids are not served on get.
  p = buf;
  len = sizeof(buf);
  EXPECT_EQ(h.child->GetObjPara(0x3130002, &len, &p, 0), MX_E_PARAM_NOT_SERVED);
  EXPECT_EQ(h.child->GetObjPara(0x3130001, &len, &p, 1), MxResult::FromWord(0x98110702u));
}

TEST(NodeParams, InterfaceQueries) {
  Harness h(CreateOpcUaNode);
  ASSERT_EQ(h.ToOp({{0x3000029, Context(0, 4, 0, 4)}}), MX_OK);
  struct Case {
    uint32_t iid;
    MxResult expected;
  } cases[] = {{0x00000001, MX_OK}, {0x00000002, MX_OK}, {0x00000012, MX_OK},     {0x03130003, MX_OK},
               {0x0313000B, MX_OK}, {0x03130004, MX_OK}, {0x03130002, MX_OK},     {0x0313000E, MX_E_IF_NOT_SUPPORTED},
               {0x03130001, MX_E_IF_NOT_SUPPORTED}};
  for (const Case& c : cases) {
    void* p = nullptr;
    MxResult r = h.child->QueryInterface(MxIid(c.iid), &p);
    EXPECT_EQ(r, c.expected) << std::hex << c.iid;
    if (MxSucceeded(r)) static_cast<IMxBase*>(p)->Release();
  }
  // The device interface is the parent's own.
  void* p = nullptr;
  ASSERT_EQ(h.child->QueryInterface(OpcUaIids::ClientDevice, &p), MX_OK);
  EXPECT_EQ(p, static_cast<IOpcUaClientDevice*>(&h.device));
  static_cast<IMxBase*>(p)->Release();
}

TEST(NodeParams, ImageAccessByParameterId) {
  Harness h(CreateOpcUaNode);
  ASSERT_EQ(h.ToOp({{0x3000029, Context(8, 4, 16, 4)}}), MX_OK);
  // Byte access to the output area (area 1), bit access (bit 30) to the input area.
  uint8_t v[2] = {0xAB, 0xCD};
  EXPECT_EQ(h.child->SetObjPara(0x81000002, 2, v, 0), MX_OK);
  EXPECT_EQ(h.device.output[18], 0xAB);
  EXPECT_EQ(h.child->SetObjPara(0x81000003, 2, v, 0), MX_E_SIZE);  // no clamping on set
  uint8_t one = 1;
  EXPECT_EQ(h.child->SetObjPara(0x40000000u | 0x80000000u | 13, 1, &one, 0), MX_OK);
  EXPECT_EQ(h.device.input[9], 0x20);
  uint8_t out[4] = {};
  void* p = out;
  uint32_t len = 4;
  EXPECT_EQ(h.child->GetObjPara(0x81000002, &len, &p, 0), MX_OK);  // clamped to 2
  EXPECT_EQ(len, 2u);
  EXPECT_EQ(out[0], 0xAB);
  len = 1;
  EXPECT_EQ(h.child->GetObjPara(0xC000000D, &len, &p, 0), MX_OK);
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(h.child->GetObjPara(0x80000004, &len, &p, 0), MX_E_DATA_INVALID);  // offset at the end

  // The area layout cannot change under the areas in use.
  Bytes bigger = Context(8, 64, 16, 64);
  EXPECT_EQ(h.child->SetObjPara(0x3000029, 32, bigger.data(), 0), MX_E_INVALID_STATE);
  EXPECT_EQ(h.child->SetObjPara(0x3130005, 1, v, 0), MX_E_INVALID_STATE);
  EXPECT_EQ(h.Item()->GetValueSize(), 4u);
}

// ---- reading: values into the image ----------------------------------------------------

struct ReadCase {
  const char* name;
  bool statusFlag;
  uint32_t inSize;
  uint32_t valueLength;
  uint32_t status;
  Bytes image;  // first 16 bytes of the input image afterwards (0xEE = untouched)
  uint32_t needed;
};

TEST_F(NodeTest, ReadValueLayoutsWithAndWithoutStatusFlag) {
  const ReadCase cases[] = {
      {"plain", false, 4, 2, 0, {1, 2, 0, 0, 0xEE}, 4},
      {"plain, value longer than the area", false, 4, 6, 0, {1, 2, 3, 4, 0xEE}, 0},
      {"plain, bad status leaves the value", false, 4, 0, 0x80340000, {0xEE, 0xEE, 0xEE, 0xEE}, 4},
      {"flag", true, 16, 4, 0x40000000,
       {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0, 0, 0, 0x40, 1, 2, 3, 4, 0xEE}, 0},
      {"flag, bad status still lands", true, 16, 0, 0x80740000,
       {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0, 0, 0x74, 0x80, 0xEE}, 4},
      {"flag, area of 12 has no value room", true, 12, 4, 0,
       {0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 0xA6, 0xA7, 0xA8, 0, 0, 0, 0, 0xEE}, 0},
  };
  for (const ReadCase& c : cases) {
    SCOPED_TRACE(c.name);
    Harness hh(CreateOpcUaNode, "N");
    std::vector<Param> params = {{0x3000029, Context(0, c.inSize, 0, 4)}, {0x3130005, {uint8_t(c.statusFlag)}}};
    ASSERT_EQ(hh.ToOp(params), MX_OK);
    IOpcUaClientItem* it = hh.Item();
    std::memset(hh.device.input, 0xEE, 32);
    Bytes header = U32(c.status);
    Put32(header, c.valueLength);
    for (uint8_t b = 0xA1; b <= 0xA8; ++b) header.push_back(b);
    const uint8_t value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    uint32_t needed = 99;
    // The node answers with the status it was given.
    EXPECT_EQ(it->OnReadValue(header.data(), value, c.valueLength, c.status, 0, &needed),
              MxResult::FromWord(c.status));
    EXPECT_EQ(Bytes(hh.device.input, hh.device.input + c.image.size()), c.image);
    EXPECT_EQ(needed, c.needed);
  }
}

TEST_F(NodeTest, ReadStatusIsReportedOncePerChange) {
  ASSERT_EQ(Start(16, 4, {{0x3130005, {1}}}), MX_OK);
  Bytes header(16, 0);
  uint8_t v[4] = {};
  uint32_t needed = 0;
  EXPECT_EQ(item->OnReadValue(header.data(), v, 4, 0x80340000u, 0, &needed), MxResult::FromWord(0x80340000u));
  EXPECT_EQ(item->OnReadValue(header.data(), v, 4, 0x80340000u, 0, &needed), MX_OK);
  EXPECT_EQ(item->OnReadValue(header.data(), v, 4, 0, 0, &needed), MX_OK);  // back to good: 0 is the new status
  uint32_t status = 1;
  EXPECT_EQ(item->GetReadStatus(&status), MX_OK);
  EXPECT_EQ(status, 0u);
  EXPECT_EQ(item->OnHandleError(0x80340000u), MX_OK);
  EXPECT_EQ(item->GetReadStatus(&status), MX_OK);
  EXPECT_EQ(status, 0x80340000u);
  EXPECT_EQ(item->GetValueSize(), 4u);
}

TEST_F(NodeTest, WithoutStatusFlagReadStatusIsNotServed) {
  ASSERT_EQ(Start(4, 4), MX_OK);
  uint32_t status = 0;
  EXPECT_EQ(item->GetReadStatus(&status), MX_E_NOTIMPL);
  EXPECT_EQ(item->OnHandleError(0x80340000u), MX_E_NOTIMPL);
}

// ---- reading by itself (no read lists) --------------------------------------------------

TEST_F(NodeTest, ReadsByItselfWithHandleRequestAndInterval) {
  ASSERT_EQ(Start(4, 4), MX_OK);
  Cycle(false);
  Cycle(false);  // the handle request is pending: asked once
  ASSERT_EQ(dev.CountOf("GetNodeHandle"), 1u);
  EXPECT_EQ(dev.Last("GetNodeHandle")->key, Harness::kChildId);
  EXPECT_EQ(dev.Last("GetNodeHandle")->data, NumericBlock(2, 1001));

  // A failed answer: counted, handle stays 0, asked again.
  item->OnConfirm(0x80340000u, 0, nullptr);
  EXPECT_EQ(dev.counters[OpcUaCnt::HandleFailures], 1u);
  Cycle(false);
  ASSERT_EQ(dev.CountOf("GetNodeHandle"), 2u);
  // An answer too short for a handle is a failure as well, not a read past its data.
  const uint8_t shortAnswer[2] = {0x77, 0};
  item->OnConfirm(0, 2, shortAnswer);
  EXPECT_EQ(dev.counters[OpcUaCnt::HandleFailures], 2u);
  EXPECT_EQ(item->GetHandle(), 0u);
  Cycle(false);
  ASSERT_EQ(dev.CountOf("GetNodeHandle"), 3u);
  Bytes handle = U32(0x77);
  item->OnConfirm(0, 4, handle.data());
  EXPECT_EQ(item->GetHandle(), 0x77u);
  EXPECT_EQ(dev.counters[OpcUaCnt::HandlesObtained], 1u);

  Cycle(false);
  ASSERT_EQ(dev.CountOf("ReadNode"), 1u);
  EXPECT_EQ(dev.Last("ReadNode")->handle, 0x77u);
  EXPECT_EQ(dev.Last("ReadNode")->attribute, 13u);
  Cycle(false);  // outstanding
  EXPECT_EQ(dev.CountOf("ReadNode"), 1u);
  const uint8_t value[2] = {9, 8};
  std::memset(dev.input, 0xEE, 8);
  item->OnConfirm(0, 2, value);
  EXPECT_EQ(Bytes(dev.input, dev.input + 5), (Bytes{9, 8, 0, 0, 0xEE}));
  EXPECT_EQ(dev.counters[OpcUaCnt::ChildValues], 1u);

  Cycle(false);  // read interval (100 ms) not over
  EXPECT_EQ(dev.CountOf("ReadNode"), 1u);
  TestClock::AdvanceMs(101);
  Cycle(false);
  EXPECT_EQ(dev.CountOf("ReadNode"), 2u);

  // Read failures are counted each time and logged once per change.
  h.server.ClearLog();
  item->OnConfirm(0x80340000u, 0, nullptr);
  TestClock::AdvanceMs(101);
  Cycle(false);
  item->OnConfirm(0x80340000u, 0, nullptr);
  EXPECT_EQ(dev.counters[OpcUaCnt::ChildReadFailures], 2u);
  auto log = h.server.LogEntries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].level, 20u);
  EXPECT_EQ(
      log[0].text,
      "Read failed on Node: \"Speed\" (errCode 0x80340000) ! (The node id refers to a node that does not exist in "
      "the server address space.)");
}

TEST_F(NodeTest, ReadNodeAnswerUnderStatusFlagStaysInValuePart) {
  ASSERT_EQ(Start(16, 8, {{0x3130005, {1}}}), MX_OK);
  item->SetHandle(5);
  Cycle(false);
  ASSERT_EQ(dev.CountOf("ReadNode"), 1u);
  EXPECT_EQ(dev.Last("ReadNode")->size, 4u);  // the value part only
  std::memset(dev.input, 0xEE, 32);
  Bytes answer = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20};
  item->OnConfirm(0, uint32_t(answer.size()), answer.data());
  // Item data and status word cleared, the value behind them, nothing past the area.
  EXPECT_EQ(Bytes(dev.input, dev.input + 17), (Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2, 3, 4, 0xEE}));
}

TEST_F(NodeTest, ReadNodeThatWasNotSentIsTriedAgain) {
  ASSERT_EQ(Start(4, 4), MX_OK);
  item->SetHandle(5);
  dev.results["ReadNode"] = kServiceFailed;
  Cycle(false);
  ASSERT_EQ(dev.CountOf("ReadNode"), 1u);
  dev.results.clear();
  TestClock::AdvanceMs(101);
  Cycle(false);
  EXPECT_EQ(dev.CountOf("ReadNode"), 2u);
}

// ---- writing ---------------------------------------------------------------------------

TEST_F(NodeTest, ForceFirstWriteShadowCompareAndWriteInterval) {
  ASSERT_EQ(Start(4, 4), MX_OK);
  Cycle();  // no handle yet, no write enable
  item->SetHandle(9);
  Cycle();  // write enable clear
  EXPECT_EQ(dev.CountOf("QueueNodeWrite"), 0u);

  dev.EnableWrites(true);
  Cycle();  // the first write goes out although the value equals the zero shadow
  ASSERT_EQ(dev.CountOf("QueueNodeWrite"), 1u);
  const Call* w = dev.Last("QueueNodeWrite");
  EXPECT_EQ(w->handle, 9u);
  EXPECT_EQ(w->key, Harness::kChildId);
  EXPECT_EQ(w->attribute, 13u);
  EXPECT_EQ(w->data, (Bytes{0, 0, 0, 0}));

  dev.output[1] = 5;
  Cycle();  // write pending until its status comes
  EXPECT_EQ(dev.CountOf("QueueNodeWrite"), 1u);
  EXPECT_EQ(item->OnWriteStatus(0), MX_OK);
  Cycle();  // write interval (200 ms) not over
  EXPECT_EQ(dev.CountOf("QueueNodeWrite"), 1u);
  TestClock::AdvanceMs(201);
  Cycle();
  ASSERT_EQ(dev.CountOf("QueueNodeWrite"), 2u);
  EXPECT_EQ(dev.Last("QueueNodeWrite")->data, (Bytes{0, 5, 0, 0}));

  EXPECT_EQ(item->OnWriteStatus(0), MX_OK);
  TestClock::AdvanceMs(201);
  Cycle();  // unchanged since the last write
  EXPECT_EQ(dev.CountOf("QueueNodeWrite"), 2u);

  // A write that could not be queued is tried again and reported as out of memory.
  dev.output[0] = 1;
  dev.results["QueueNodeWrite"] = kServiceFailed;
  EXPECT_EQ(item->CycleUpdate(nullptr, true), MX_E_NO_MEMORY);
  dev.results.clear();
  Cycle();
  EXPECT_EQ(dev.CountOf("QueueNodeWrite"), 4u);
}

TEST_F(NodeTest, ReadOnRequestWritesOnlyOnControlBitAndForces) {
  ASSERT_EQ(Start(4, 4), MX_OK);
  item->SetHandle(9);
  dev.connectionState = 5;
  dev.EnableWrites(true);
  Cycle();
  EXPECT_EQ(dev.CountOf("QueueNodeWrite"), 0u);
  dev.control[0] |= 0x02;
  Cycle();
  ASSERT_EQ(dev.CountOf("QueueNodeWrite"), 1u);
  EXPECT_EQ(item->OnWriteStatus(0), MX_OK);
  TestClock::AdvanceMs(201);
  Cycle();  // unchanged, but forced
  EXPECT_EQ(dev.CountOf("QueueNodeWrite"), 2u);
}

TEST_F(NodeTest, StatusFlagOutputLayoutAndWriteStatus) {
  ASSERT_EQ(Start(16, 8, {{0x3130005, {1}}}), MX_OK);
  item->SetHandle(9);
  dev.EnableWrites(true);
  dev.output[4] = 7;
  Cycle();
  ASSERT_EQ(dev.CountOf("QueueNodeWrite"), 1u);
  EXPECT_EQ(dev.Last("QueueNodeWrite")->data, (Bytes{7, 0, 0, 0}));  // status word skipped

  // The write status lands in the first word, once-per-change result.
  EXPECT_EQ(item->OnWriteStatus(0x803B0000u), MxResult::FromWord(0x803B0000u));
  EXPECT_EQ(Get32(dev.output), 0x803B0000u);
  EXPECT_EQ(item->OnWriteStatus(0x803B0000u), MX_OK);
  // RESET releases the write but leaves the word alone.
  EXPECT_EQ(item->OnWriteStatus(kOpcUaWriteStatusReset), MX_OK);
  EXPECT_EQ(Get32(dev.output), 0x803B0000u);
  // The status word itself is no change of the value.
  TestClock::AdvanceMs(201);
  Cycle();
  EXPECT_EQ(dev.CountOf("QueueNodeWrite"), 1u);

  // A failed write confirmation: counted, status stored, logged when it is new.
  h.server.ClearLog();
  item->OnConfirm(0xE4DD0116u, 0, nullptr);
  EXPECT_EQ(dev.counters[OpcUaCnt::ChildWriteFailures], 1u);
  EXPECT_EQ(Get32(dev.output), 0xE4DD0116u);
  auto log = h.server.LogEntries();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].text, "Write failed on Node: \"Speed\" (errCode 0xE4DD0116) !");
}

// No write is lost to its status: a value the task changed while the write was
// pending is written once the status came; a write that was not confirmed (the
// retry status) shows its status and goes out again with the newest value, unchanged
// or not.
TEST_F(NodeTest, WritesAreNotLostToTheirStatus) {
  ASSERT_EQ(Start(16, 8, {{0x3130005, {1}}}), MX_OK);
  item->SetHandle(9);
  dev.EnableWrites(true);
  dev.output[4] = 1;
  Cycle();
  ASSERT_EQ(dev.CountOf("QueueNodeWrite"), 1u);
  dev.output[4] = 2;  // changed while pending
  EXPECT_EQ(item->OnWriteStatus(0), MX_OK);
  TestClock::AdvanceMs(201);
  Cycle();
  ASSERT_EQ(dev.CountOf("QueueNodeWrite"), 2u);
  EXPECT_EQ(dev.Last("QueueNodeWrite")->data, (Bytes{2, 0, 0, 0}));

  // Not confirmed: the status word says so (no node failure of its own), and the value
  // goes out again though it did not change.
  EXPECT_EQ(item->OnWriteStatus(OpcUaWriteRetry(0x80AE0000u)), MX_OK);
  EXPECT_EQ(Get32(dev.output), 0x80AE0000u);
  TestClock::AdvanceMs(201);
  Cycle();
  ASSERT_EQ(dev.CountOf("QueueNodeWrite"), 3u);
  EXPECT_EQ(dev.Last("QueueNodeWrite")->data, (Bytes{2, 0, 0, 0}));
  EXPECT_EQ(item->OnWriteStatus(0), MX_OK);
  EXPECT_EQ(Get32(dev.output), 0u);
  TestClock::AdvanceMs(201);
  Cycle();
  EXPECT_EQ(dev.CountOf("QueueNodeWrite"), 3u);
}

TEST_F(NodeTest, ReadOnlyNodeNeverWritesAndHasNoOutputArea) {
  Bytes ctx = Context(0, 4, 0, 4, true);
  ASSERT_EQ(h.ToOp({{0x3000029, ctx}}), MX_OK);
  item = h.Item();
  item->SetHandle(9);
  dev.EnableWrites(true);
  Cycle();
  EXPECT_EQ(dev.CountOf("QueueNodeWrite"), 0u);
  EXPECT_EQ(item->GetOutputSize(), 0u);
  EXPECT_EQ(dev.areasOut, 1);
  uint8_t v = 1;
  EXPECT_EQ(h.child->SetObjPara(0x81000000, 1, &v, 0), MX_OK);  // area 1: 0 and nothing else
  EXPECT_EQ(dev.output[0], 0);
}

// ---- arrays: one WriteNode per changed element ----------------------------------------

Bytes Dims(std::initializer_list<uint32_t> lengths) {
  Bytes b;
  for (uint32_t l : lengths) {
    Put32(b, 0);
    Put32(b, l);
  }
  return b;
}

TEST_F(NodeTest, PerElementWritesWithIndexVectors) {
  dev.writeImmediately = 1;
  ASSERT_EQ(Start(24, 24, {{0x3130002, Dims({2, 3})}}), MX_OK);
  auto* node = static_cast<COpcUaNode*>(h.child);
  EXPECT_EQ(ClientItemProbe::ElementCount(node), 6u);
  EXPECT_EQ(ClientItemProbe::ElementSize(node), 4u);
  item->SetHandle(9);
  dev.EnableWrites(true);
  Cycle();  // first write: every element
  ASSERT_EQ(dev.CountOf("WriteNode"), 6u);
  EXPECT_EQ(dev.CountOf("QueueNodeWrite"), 0u);
  // element 4 of a 2x3 array is [1][1]; both words of a dimension carry the index
  EXPECT_EQ(dev.calls[dev.calls.size() - 2].dims, (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}));
  EXPECT_EQ(dev.Last("WriteNode")->dims, (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 2, 0, 0, 0}));

  EXPECT_EQ(item->OnWriteStatus(0), MX_OK);
  TestClock::AdvanceMs(201);
  dev.output[12] = 0x11;  // element 3: [1][0]
  dev.output[23] = 0x22;  // element 5: [1][2]
  Cycle();
  ASSERT_EQ(dev.CountOf("WriteNode"), 8u);
  EXPECT_EQ(dev.calls[dev.calls.size() - 2].data, (Bytes{0x11, 0, 0, 0}));
  EXPECT_EQ(dev.calls[dev.calls.size() - 2].dims, (Bytes{1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(dev.Last("WriteNode")->data, (Bytes{0, 0, 0, 0x22}));

  EXPECT_EQ(item->OnWriteStatus(0), MX_OK);
  TestClock::AdvanceMs(201);
  Cycle();  // nothing changed: no write, and the interval does not restart
  EXPECT_EQ(dev.CountOf("WriteNode"), 8u);
  dev.output[0] = 1;
  Cycle();
  EXPECT_EQ(dev.CountOf("WriteNode"), 9u);
}

TEST_F(NodeTest, ElementsUnderStatusFlagDivideTheValueOnly) {
  // 4-byte status word and two 4-byte elements: each element is 4 bytes and the
  // second one ends at the end of the output area.
  dev.writeImmediately = 1;
  ASSERT_EQ(Start(20, 12, {{0x3130002, Dims({2})}, {0x3130005, {1}}}), MX_OK);
  EXPECT_EQ(ClientItemProbe::ElementSize(static_cast<COpcUaNode*>(h.child)), 4u);
  item->SetHandle(9);
  dev.EnableWrites(true);
  for (int i = 0; i < 8; ++i) dev.output[4 + i] = uint8_t(i + 1);
  dev.output[12] = 0x99;  // outside the area
  Cycle();
  ASSERT_EQ(dev.CountOf("WriteNode"), 2u);
  EXPECT_EQ(dev.calls[dev.calls.size() - 2].data, (Bytes{1, 2, 3, 4}));
  EXPECT_EQ(dev.Last("WriteNode")->data, (Bytes{5, 6, 7, 8}));
}

TEST_F(NodeTest, ArrayWithoutWriteImmediatelyGoesWholeWithItsDimensions) {
  ASSERT_EQ(Start(8, 8, {{0x3130002, Dims({2})}}), MX_OK);
  item->SetHandle(9);
  dev.EnableWrites(true);
  Cycle();
  ASSERT_EQ(dev.CountOf("QueueNodeWrite"), 1u);
  EXPECT_EQ(dev.Last("QueueNodeWrite")->data.size(), 8u);
  EXPECT_EQ(dev.Last("QueueNodeWrite")->dims, Dims({2}));
}

// ---- lifecycle ---------------------------------------------------------------------------

TEST(NodeLifecycle, RegistersAndReleasesEverythingItTakes) {
  int64_t before = MxOsControl::LiveBlocks();
  {
    Harness h(CreateOpcUaNode, "Level");
    ASSERT_EQ(h.ToOp({{0x3000029, Context(0, 4, 0, 4)}, {0x3130000, NumericBlock(1, 2)}}), MX_OK);
    EXPECT_EQ(h.device.children.count(Harness::kChildId), 1u);
    IOpcUaClientItem* found = nullptr;
    EXPECT_EQ(h.device.Lookup("Level", &found), MX_OK);
    EXPECT_EQ(found, h.Item());
    EXPECT_EQ(h.device.areasOut, 2);
    uint32_t position = 9, second = 0;
    h.Item()->GetNamespacePosition(&position, &second);
    EXPECT_EQ(position, 1u);
    EXPECT_EQ(second, 0xFFFFFFFFu);
    ASSERT_EQ(h.child->SetObjState(kMxStateSafeop, &h.server, nullptr, 0), MX_OK);
    EXPECT_EQ(h.device.children.count(Harness::kChildId), 0u);
    EXPECT_EQ(h.device.areasOut, 0);
    ASSERT_EQ(h.child->SetObjState(kMxStateInit, &h.server, nullptr, 0), MX_OK);
    EXPECT_EQ(h.device.Lookup("Level", &found), MX_E_NOT_FOUND);
    EXPECT_EQ(h.device.refs, 1u);  // only the object server's registration
  }
  EXPECT_EQ(MxOsControl::LiveBlocks(), before);
}

TEST(NodeLifecycle, FailuresOnTheWayUpUndoTheStep) {
  int64_t before = MxOsControl::LiveBlocks();
  {
    // The name is taken in the parent's registry.
    Harness h(CreateOpcUaNode, "Dup");
    FakeDevice& d = h.device;
    ASSERT_EQ(d.Register("Dup", reinterpret_cast<IOpcUaClientItem*>(uintptr_t{0x10})), MX_OK);
    Bytes list = ParamList({{0x3000029, Context(0, 4, 0, 4)}});
    EXPECT_EQ(h.child->SetObjState(kMxStatePreop, &h.server, list.data(), uint32_t(list.size())),
              MxModuleError(LnkErr::AlreadyPresent));
    EXPECT_EQ(h.server.RegisteredObjectCount(), 1u);  // the parent only
    ASSERT_EQ(d.Unregister("Dup"), MX_OK);
    // The device refuses the child at OP: the node stays in SAFEOP with its areas returned.
    d.results["RegisterChild"] = kServiceFailed;
    ASSERT_EQ(h.child->SetObjState(kMxStateSafeop, &h.server, list.data(), uint32_t(list.size())), MX_OK);
    EXPECT_EQ(h.child->SetObjState(kMxStateOp, &h.server, nullptr, 0), kServiceFailed);
    EXPECT_EQ(d.areasOut, 0);
    // An image that cannot give the area: unregistered again.
    d.results.clear();
    Bytes big = Context(0, 4, 600, 4);
    ASSERT_EQ(h.child->SetObjPara(0x3000029, 32, big.data(), 0), MX_OK);
    EXPECT_EQ(h.child->SetObjState(kMxStateOp, &h.server, nullptr, 0), MX_E_SIZE);
    EXPECT_EQ(d.children.size(), 0u);
    EXPECT_EQ(d.areasOut, 0);
  }
  EXPECT_EQ(MxOsControl::LiveBlocks(), before);
}

TEST(NodeLifecycle, AllocationFailuresLeaveNoBlocks) {
  int64_t before = MxOsControl::LiveBlocks();
  for (uint64_t n = 1; n <= 12; ++n) {
    Harness h(CreateOpcUaNode, "Alloc");
    MxOsControl::FailAllocation(n);
    MxResult r = h.ToOp({{0x3000029, Context(0, 8, 0, 8)}, {0x3130002, Dims({2})}, {0x3130000, NumericBlock(1, 2)}});
    MxOsControl::FailAllocation(0);
    if (MxFailed(r)) {
      EXPECT_TRUE((r.Word() & 0xFFFF0FFFu) == 0x9811070Au || r == MX_E_OUTOFMEMORY)
          << std::hex << r << " at allocation " << n;
    }
  }
  EXPECT_EQ(MxOsControl::LiveBlocks(), before);
}

TEST(NodeLifecycle, CreatorRefusesUnknownInterfaceWithoutLeak) {
  int64_t before = MxOsControl::LiveBlocks();
  void* p = reinterpret_cast<void*>(1);
  EXPECT_EQ(CreateOpcUaNode(MxClsid(0x03130081), MxIid(0x0313000E), &p), MX_E_IF_NOT_SUPPORTED);
  EXPECT_EQ(p, nullptr);
  ASSERT_EQ(CreateOpcUaNode(MxClsid(0x03130081), MxIids::OpcUaClientItem, &p), MX_OK);
  static_cast<IOpcUaClientItem*>(p)->Release();
  EXPECT_EQ(MxOsControl::LiveBlocks(), before);
}

TEST(NodeItemData, NodeIdTextAndRedirect) {
  Harness h(CreateOpcUaNode);
  ASSERT_EQ(h.ToOp({{0x3000029, Context(0, 4, 0, 4)}, {0x3130000, NumericBlock(4, 10)}}), MX_OK);
  IOpcUaClientItem* it = h.Item();
  EXPECT_EQ(it->SetNamespaceIndex(7, 0), MX_OK);
  uint32_t ns = 0, second = 0;
  it->GetNamespaceIndex(&ns, &second);
  EXPECT_EQ(ns, 7u);
  EXPECT_EQ(second, 0xFFFFFFFFu);
  uint8_t buf[32];
  EXPECT_EQ(it->CopyNodeId(buf, 15), 16u);  // too small: length only
  EXPECT_EQ(it->CopyNodeId(buf, 16), 16u);
  EXPECT_EQ(Bytes(buf, buf + 16), NumericBlock(7, 10));
  Bytes bad = {0, 0, 0, 0, 1, 0, 0, 0, 50, 0, 0, 0, 'x'};
  EXPECT_EQ(it->SetNodeId(bad.data(), uint32_t(bad.size()), nullptr, 0), MX_E_DATA_INVALID);
  EXPECT_EQ(it->SetText("abc", 3, nullptr, 0), MX_OK);
  const char* t = nullptr;
  uint32_t len = 0;
  it->GetText(&t, &len, nullptr, nullptr);
  EXPECT_STREQ(t, "abc");
  EXPECT_EQ(len, 4u);

  // With a redirect the cycle does nothing and values go to it.
  Harness other(CreateOpcUaNode, "Other");
  ASSERT_EQ(other.ToOp({{0x3000029, Context(8, 4, 8, 4)}}), MX_OK);
  ASSERT_EQ(it->SetRedirect(other.Item()), MX_OK);
  EXPECT_EQ(it->SetRedirect(other.Item()), MxModuleError(LnkErr::NoMoreHandles));
  Bytes header(16, 0);
  uint8_t v[4] = {1, 2, 3, 4};
  std::memset(h.device.input, 0, 4);
  EXPECT_EQ(it->OnReadValue(header.data(), v, 4, 0, 0, nullptr), MX_OK);
  EXPECT_EQ(other.device.input[8], 1);
  EXPECT_EQ(h.device.input[0], 0);
  it->SetHandle(1);
  h.device.EnableWrites(true);
  EXPECT_EQ(it->CycleUpdate(nullptr, true), MX_OK);
  EXPECT_EQ(h.device.CountOf("QueueNodeWrite"), 0u);
  EXPECT_EQ(it->SetRedirect(nullptr), MX_OK);
}

}  // namespace

namespace {

// A folder node keeps its own name registry; a node created under it registers
// there and reaches the client device through it.
TEST(NodeFolder, ChildOfFolderRegistersInFolderAndReachesDevice) {
  Harness folder(CreateOpcUaNode, "Folder");
  ASSERT_EQ(folder.ToOp({{0x3130001, U32(1)}, {0x3000029, Context(0, 0, 0, 0)}}), MX_OK);
  void* out = nullptr;
  ASSERT_EQ(CreateOpcUaNode(MxClsid(0x03130081), MxIids::Object, &out), MX_OK);
  auto* child = static_cast<IMxObject*>(out);
  EXPECT_EQ(child->SetObjectId(0x6002), MX_OK);
  EXPECT_EQ(child->SetObjectName("Inner"), MX_OK);
  EXPECT_EQ(child->SetParentId(Harness::kChildId), MX_OK);
  Bytes list = ParamList({{0x3000029, Context(40, 4, 40, 4)}});
  ASSERT_EQ(child->SetObjState(kMxStateSafeop, &folder.server, list.data(), uint32_t(list.size())), MX_OK);
  ASSERT_EQ(child->SetObjState(kMxStateOp, &folder.server, nullptr, 0), MX_OK);

  auto* registry = folder.As<INamedItemRegistry>(OpcUaIids::NamedItemRegistry);
  IOpcUaClientItem* found = nullptr;
  EXPECT_EQ(registry->Lookup("Inner", &found), MX_OK);
  EXPECT_EQ(folder.device.Lookup("Inner", &found), MX_E_NOT_FOUND);
  EXPECT_EQ(folder.device.children.count(0x6002), 1u);  // registered with the device itself
  EXPECT_EQ(folder.device.areasOut, 2);

  ASSERT_EQ(child->SetObjState(kMxStateSafeop, &folder.server, nullptr, 0), MX_OK);
  ASSERT_EQ(child->SetObjState(kMxStateInit, &folder.server, nullptr, 0), MX_OK);
  EXPECT_EQ(registry->Lookup("Inner", &found), MX_E_NOT_FOUND);
  EXPECT_EQ(child->Release(), 0u);

  // A variable node has no registry of its own.
  Harness plain(CreateOpcUaNode, "Plain");
  ASSERT_EQ(plain.ToOp({{0x3000029, Context(0, 4, 0, 4)}}), MX_OK);
  auto* none = plain.As<INamedItemRegistry>(OpcUaIids::NamedItemRegistry);
  EXPECT_EQ(none->Register("x", plain.Item()), MX_E_NOT_INITIALISED);
}

}  // namespace

namespace {

// The cyclic paths take no memory from the runtime allocator.
TEST(NodeCyclic, CycleAndValuesAllocateNothing) {
  Harness h(CreateOpcUaNode, "Cyc");
  h.device.writeImmediately = 1;
  h.device.writeInterval = 0;
  Bytes dims;
  Put32(dims, 0);
  Put32(dims, 4);
  ASSERT_EQ(h.ToOp({{0x3000029, Context(0, 28, 0, 20)}, {0x3130002, dims}, {0x3130005, {1}}}), MX_OK);
  IOpcUaClientItem* item = h.Item();
  item->SetHandle(3);
  h.device.EnableWrites(true);
  Bytes header(16, 0);
  uint8_t value[16] = {};
  uint32_t needed = 0;
  const uint64_t before = MxOsControl::AllocationCount();
  for (int i = 0; i < 50; ++i) {
    h.device.output[4 + i % 16] = uint8_t(i);
    ASSERT_EQ(item->CycleUpdate(nullptr, i % 2 == 0), MX_OK);
    EXPECT_EQ(item->OnWriteStatus(0), MX_OK);
    EXPECT_EQ(item->OnReadValue(header.data(), value, 16, 0, 0, &needed), MX_OK);
    item->OnConfirm(0, 16, value);
  }
  EXPECT_EQ(MxOsControl::AllocationCount(), before);
  EXPECT_GT(h.device.CountOf("WriteNode"), 40u);
}

}  // namespace

namespace {

// Dimension lengths that multiply to 0 or past 32 bits: one element of the whole
// value, or the whole value at once; never a division by zero or a zero-sized walk.
TEST(NodeArrays, DegenerateDimensionsWriteTheWholeValue) {
  struct Case {
    const char* name;
    std::vector<uint32_t> lengths;
    const char* op;
  } cases[] = {
      {"a zero-length dimension", {2, 0}, "WriteNode"},
      {"a product past 32 bits", {0x10000, 0x10001}, "QueueNodeWrite"},
      {"more elements than bytes", {16}, "QueueNodeWrite"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(CreateOpcUaNode, "D");
    h.device.writeImmediately = 1;
    Bytes dims;
    for (uint32_t l : c.lengths) {
      Put32(dims, 0);
      Put32(dims, l);
    }
    ASSERT_EQ(h.ToOp({{0x3000029, Context(0, 8, 0, 8)}, {0x3130002, dims}}), MX_OK);
    IOpcUaClientItem* item = h.Item();
    item->SetHandle(1);
    h.device.EnableWrites(true);
    h.device.output[7] = 9;
    ASSERT_EQ(item->CycleUpdate(nullptr, true), MX_OK);
    ASSERT_EQ(h.device.calls.size(), 2u);  // RegisterChild and one write
    EXPECT_EQ(h.device.calls[1].op, c.op);
    EXPECT_EQ(h.device.calls[1].data, (Bytes{0, 0, 0, 0, 0, 0, 0, 9}));
  }
}

}  // namespace


namespace {

// Every node class id and the method class id reach these classes through the
// module's class table.
TEST(NodeFactory, ClassTableCreatesNodesAndMethod) {
  int64_t before = MxOsControl::LiveBlocks();
  const MxClassEntry* table = ModuleClassTable();
  int nodes = 0, methods = 0;
  for (uint32_t i = 0; i < kModuleClassCount; ++i) {
    const std::string name = table[i].className;
    if (name != "DoDeZodEd!COpcUaNode" && name != "DoDeZodEd!COpcUaMethod") continue;
    ASSERT_NE(table[i].creator, nullptr) << name;
    void* p = nullptr;
    ASSERT_EQ(table[i].creator(table[i].classId, MxIids::OpcUaClientItem, &p), MX_OK) << name;
    auto* item = static_cast<IOpcUaClientItem*>(p);
    IMxObject* obj = nullptr;
    ASSERT_EQ(item->QueryInterface(MxIids::Object, reinterpret_cast<void**>(&obj)), MX_OK);
    MxGuid cls{};
    EXPECT_EQ(obj->GetClassId(&cls), MX_OK);
    if (name == "DoDeZodEd!COpcUaMethod") {
      EXPECT_EQ(cls, MxClsid(0x03130085));
      ++methods;
    } else {
      EXPECT_EQ(cls, table[i].classId);  // every node class id reports itself
      ++nodes;
    }
    obj->Release();
    EXPECT_EQ(item->Release(), 0u);
  }
  EXPECT_EQ(nodes, 10);
  EXPECT_EQ(methods, 1);
  EXPECT_EQ(MxOsControl::LiveBlocks(), before);
}

}  // namespace
