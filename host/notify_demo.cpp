#include "notify_demo.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>

#include "host_port.h"
#include "runtime/runtime.h"

namespace {
using hostport::AnswerText;
using hostport::ErrorText;
using hostport::HostPort;
using hostport::Put32;
using hostport::U32;
constexpr uint16_t kNotifyPort = 29002;  // 29000 and 29001 are the other demos'
constexpr uint32_t kServerCycleMode = 3;
}  // namespace

void ServeNotifications(mxrt::CRuntime& rt, const NotifySetup& setup, std::vector<std::string>* errors) {
  for (const auto& s : setup.served) {
    std::string error;
    if (!rt.ServeNotifications(s.object, s.tasks, &error)) {
      char line[160];
      std::snprintf(line, sizeof(line), "notifications of object 0x%X not served: %s", s.object, error.c_str());
      errors->push_back(line);
    }
  }
}

struct NotifyDemo::State {
  State(mxrt::CRuntime& r, const NotifySetup& s) : rt(r), setup(s), host(r.Router(), kNotifyPort) {}
  mxrt::CRuntime& rt;
  NotifySetup setup;
  HostPort host;
  std::atomic<uint32_t> handle{0};
  std::atomic<uint64_t> samples{0};
  std::mutex mutex;
  int32_t last = 0;
  std::chrono::steady_clock::time_point watchedSince;
};

NotifyDemo::NotifyDemo(mxrt::CRuntime& rt, const NotifySetup& setup) : m_state(std::make_unique<State>(rt, setup)) {
  State* s = m_state.get();
  // Stream: length, stamp count, stamps {time u64, count u32, samples {handle, size, bytes}}.
  s->host.OnNotification([s](const uint8_t* d, uint32_t length) {
    if (length < 8) return;
    uint64_t at = 8;
    for (uint32_t stamp = 0, stamps = U32(d + 4); stamp < stamps && at + 12 <= length; ++stamp) {
      const uint32_t count = U32(d + at + 8);
      at += 12;
      for (uint32_t i = 0; i < count && at + 8 <= length; ++i) {
        const uint32_t size = U32(d + at + 4);
        if (at + 8 + size > length) return;
        if (U32(d + at) == s->handle && size >= 2) {
          std::lock_guard<std::mutex> g(s->mutex);
          s->last = size >= 4 ? static_cast<int32_t>(U32(d + at + 8)) : static_cast<int16_t>(le::U16(d + at + 8));
          ++s->samples;
        }
        at += 8 + uint64_t(size);
      }
    }
  });
}

NotifyDemo::~NotifyDemo() = default;

int NotifyDemo::Start() {
  State* s = m_state.get();
  if (!s->host.Open()) return std::printf("notifications: host port not opened\n"), 1;
  std::vector<uint8_t> name(s->setup.symbol.begin(), s->setup.symbol.end());
  name.push_back(0);
  std::vector<uint8_t> answer;
  uint32_t r = s->host.Request(s->setup.port, 9, 0xF003, 0, 4, name, &answer);
  if (r != 0 || answer.size() != 4)
    return std::printf("notifications: handle of %s not given: %s\n", s->setup.symbol.c_str(),
                       AnswerText(r, answer.size(), 4).c_str()),
           1;
  // Value by handle, sent by the device's task at the given cycle.
  std::vector<uint8_t> add(12 + 32, 0);
  Put32(add.data(), 0xF005);
  Put32(add.data() + 4, U32(answer.data()));
  Put32(add.data() + 8, 4);
  Put32(add.data() + 12, kServerCycleMode);
  Put32(add.data() + 20, s->setup.cycleUs * 10);
  r = s->host.RequestRaw(s->setup.port, 6, add, &answer);
  // A device whose notification contexts were not opened answers "not initialised":
  // the project's notificationContexts names no object of it.
  if (r == 0x718)
    return std::printf("notifications: %s not watched: %s: the device on port %u has no notification contexts; "
                       "notificationContexts must name it\n",
                       s->setup.symbol.c_str(), AnswerText(r, answer.size(), 4).c_str(), s->setup.port),
           1;
  if (r != 0 || answer.size() != 4)
    return std::printf("notifications: %s not watched: %s\n", s->setup.symbol.c_str(),
                       AnswerText(r, answer.size(), 4).c_str()),
           1;
  s->handle = U32(answer.data());
  s->watchedSince = std::chrono::steady_clock::now();
  std::printf("notifications: %s watched on port %u under handle %u, every %u us\n", s->setup.symbol.c_str(),
              s->setup.port, s->handle.load(), s->setup.cycleUs);
  return 0;
}

int NotifyDemo::Stop() {
  State* s = m_state.get();
  if (s->handle == 0) return 0;
  std::vector<uint8_t> del(4);
  Put32(del.data(), s->handle.load());
  const uint32_t r = s->host.RequestRaw(s->setup.port, 7, del, nullptr);
  int32_t last;
  {
    std::lock_guard<std::mutex> g(s->mutex);
    last = s->last;
  }
  std::printf("notifications: %llu samples of %s received through the router (last %d), deleted: %s\n",
              static_cast<unsigned long long>(s->samples.load()), s->setup.symbol.c_str(), last, ErrorText(r).c_str());
  if (s->samples.load() == 0) {
    const auto watched = std::chrono::steady_clock::now() - s->watchedSince;
    std::printf("notifications: no sample of %s arrived in the %lld ms it was watched; the device sends one every "
                "%u us of its clock (run more cycles, or with --run)\n",
                s->setup.symbol.c_str(),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(watched).count()),
                s->setup.cycleUs);
  }
  if (s->setup.fastPath)
    std::printf("router: %llu commands delivered through the fast path\n",
                static_cast<unsigned long long>(s->rt.Router().FastDeliveredCount()));
  s->handle = 0;
  return (r != 0 || s->samples.load() == 0) ? 1 : 0;
}
