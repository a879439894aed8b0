// Counts of failed symbol paths come out in the device's own cycle once their minute is
// over, whether requests come or not: here in the notification pass that the runtime's
// task runs for a device it serves (the client devices' own cycles are tested with them).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "module/object/mx_device_object.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/runtime.h"
#include "symbol_fixture.h"
#include "tests/support/result_print.h"

namespace symtest {
namespace {

constexpr uint32_t kDeviceId = 0x3130702;
constexpr uint32_t kTaskId = 0x3000012;
constexpr int64_t kMs = 10000;
constexpr int64_t kSecond = 1000 * kMs;

int64_t g_clock = 0;
int64_t Clock(void*) { return g_clock; }

class ServedDevice final : public CMxDeviceObject {
 public:
  ServedDevice() : CMxDeviceObject(MxClsid(0x0313FFFB)) {}
  uint8_t memory[kMemorySize] = {};
  uint8_t* ResolveAreaPointer(uint32_t group, uint32_t offset, uint32_t size, uint32_t*) override {
    if (group != kByteGroup || uint64_t(offset) + size > sizeof(memory)) return nullptr;
    return memory + offset;
  }
};

// A count line's text without its count, and whether it is one.
bool CountLine(const std::string& line, std::string* key) {
  const size_t at = line.find(" (");
  if (at == std::string::npos || line.find("since the last report)", at) == std::string::npos) return false;
  *key = line.substr(0, at);
  return true;
}

// 300 paths fail 200 times a second for three minutes while the task cycles every
// 100 ms; then no request comes for 70 s. Every count still waiting when the requests
// stop comes out in the silence within a cycle of its minute's end, and nothing is
// left for the close.
TEST(PathFaultReports, CountsComeOutInTheDeviceCycleWhetherRequestsComeOrNot) {
  g_clock = 133000000000000000LL;
  MxOsControl::SetClock(&Clock, nullptr);
  {
    mxrt::CRuntime rt;
    mxrt::CTask* task = rt.AddTask(kTaskId, 100000000);
    ASSERT_NE(task, nullptr);
    auto* device = new (std::nothrow) ServedDevice;
    ASSERT_NE(device, nullptr);
    device->AddRef();
    ASSERT_EQ(device->SetObjectId(kDeviceId), MX_OK);
    ASSERT_EQ(device->SetObjState(kMxStatePreop, &rt.Server(), nullptr, 0), MX_OK);
    std::string error;
    ASSERT_TRUE(rt.ServeNotifications(kDeviceId, {kTaskId}, &error)) << error;
    msgtest::RecordingDevice client;
    ASSERT_EQ(client.MessagingOpen(&rt.Server()), MX_OK);
    const HopAddr to = device->OwnRoutingAddress();
    ASSERT_EQ(RouterRequest(client, to, "W", LnkGroup::SymbolDownload2, 0, 0, SampleTable().Download2()).result, 0u);

    for (int64_t step = 0; step < 3 * 60 * 200; ++step) {
      const std::string path = "MAIN.arr[" + std::to_string(100 + step % 300) + "]";
      std::vector<uint8_t> name(path.begin(), path.end());
      name.push_back(0);
      ASSERT_EQ(RouterRequest(client, to, "RW", LnkGroup::HandleByName, 0, 4, name).result, 0x721u) << path;
      g_clock += 5 * kMs;
      if (step % 20 == 19) task->Step();
    }
    rt.Router().PumpAll();
    // The time of each line's last line, as its minute runs from there.
    std::map<std::string, int64_t> last;
    for (const auto& l : rt.Router().Logger().TakeLines()) {
      std::string key;
      last[CountLine(l.text, &key) ? key : l.text] = l.time;
    }
    const int64_t silence = g_clock;
    for (int i = 0; i < 700; ++i) {
      g_clock += 100 * kMs;
      task->Step();
    }
    rt.Router().PumpAll();
    const std::vector<mxrt::LnkLogLine> quiet = rt.Router().Logger().TakeLines();
    EXPECT_GT(quiet.size(), 0u) << "counts were waiting when the requests stopped";
    for (const auto& l : quiet) {
      std::string key;
      ASSERT_TRUE(CountLine(l.text, &key)) << l.text;
      ASSERT_GT(l.time, silence);
      const auto it = last.find(key);
      if (it == last.end()) continue;  // a count of paths not named, under the first of them
      EXPECT_GE(l.time - it->second, CLnkRepeatLog::kInterval) << l.text;
      EXPECT_LE(l.time - it->second, CLnkRepeatLog::kInterval + kSecond) << l.text;
    }
    // Nothing is left for the close.
    client.MessagingClose();
    rt.DestroyObjects();
    EXPECT_EQ(device->SetObjState(kMxStateInit, &rt.Server(), nullptr, 0), MX_OK);
    rt.Router().PumpAll();
    EXPECT_EQ(rt.Router().Logger().TakeLines().size(), 0u);
    device->Release();
  }
  MxOsControl::SetClock(nullptr, nullptr);
}

}  // namespace
}  // namespace symtest
