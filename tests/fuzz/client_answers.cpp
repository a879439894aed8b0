// Fuzz target: answers of the outside client service reaching the client device.
// Any peer on the router can send a confirmation with any invoke id at any time,
// so the device is brought to a polling connection once and then gets the input's
// records {u32 invoke id, u32 result, u16 length, data} as read-write
// confirmations and as write indications (subscription data, status, log text),
// followed by one task cycle each.
#include <cstdint>
#include <cstring>
#include <memory>

#include "tests/client/client_device_fixture.h"

namespace {

using namespace clitest;

struct Bench : ClientDeviceTest {
  void TestBody() override {}
  std::unique_ptr<FakeItem> a, b;
  bool ok = false;
  Bench() {
    SetUp();
    if (::testing::Test::HasFatalFailure()) return;
    const uint16_t ns = nsIndex;
    svc->AddNode(mxrt::ocs::NumericNodeId(ns, 1001), U32(7));
    svc->AddNode(mxrt::ocs::StringNodeId(ns, "Line.Speed"), Bytes(8, 1));
    a = std::make_unique<FakeItem>(0x3130201, "A", mxrt::ocs::NumericNodeId(1, 1001), 4);
    b = std::make_unique<FakeItem>(0x3130202, "B", mxrt::ocs::StringNodeId(1, "Line.Speed"), 8);
    if (Create(Params({{0, OpcUaClientPid::RequestListConfig, ListConfig({{a.get(), b.get()}}, {{4, 64}})}})) != MX_OK)
      return;
    Register(a.get());
    Register(b.get());
    ok = RunTo(OpcUaConn::Polled);
  }
  // Hands the records of one input to the device.
  void Feed(const uint8_t* data, size_t size) {
    uint8_t service[8];
    svc->GetAddress(service);
    const HopAddr source = HopAddr_Load(service);
    size_t at = 0;
    while (at + 10 <= size) {
      uint32_t invokeId = 0, result = 0;
      uint16_t length = 0;
      std::memcpy(&invokeId, data + at, 4);
      std::memcpy(&result, data + at + 4, 4);
      std::memcpy(&length, data + at + 8, 2);
      at += 10;
      if (length > size - at) length = uint16_t(size - at);
      const uint8_t* body = length != 0 ? data + at : nullptr;
      if ((invokeId & 0x80000000u) != 0) {
        // A write indication of the service: group bit 31 with the code in the low word.
        dev->LnkWriteInd(source, invokeId, 0x80000000u | (result & 0xFFFF), result >> 16, length, body);
      } else {
        dev->LnkReadWriteCon(source, invokeId % OpcUaInvoke::RangeEnd, result, length, body);
      }
      at += length;
      Cycle();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Bench* bench = new Bench();  // lives for the whole run
  if (!bench->ok || size > 4096) return 0;
  bench->Feed(data, size);
  return 0;
}
