#include "symbol_demo.h"

#include <cstdio>
#include <cstring>

#include "host_port.h"

namespace {
using hostport::AnswerText;
using hostport::ErrorText;
using hostport::HostPort;
using hostport::Put32;
using hostport::U32;
constexpr uint16_t kHostPort = 29000;

std::vector<uint8_t> Name(const std::string& s) {
  std::vector<uint8_t> v(s.begin(), s.end());
  v.push_back(0);
  return v;
}

int32_t Value(const std::vector<uint8_t>& v) {
  const auto x = static_cast<uint32_t>(le::Unsigned(v.data(), v.size() < 4 ? static_cast<uint32_t>(v.size()) : 4));
  if (v.size() == 2) return static_cast<int16_t>(x);
  return static_cast<int32_t>(x);
}
}  // namespace

int RunSymbolDemo(mxrt::CRouter& router, const SymbolDemoSetup& setup, const std::function<void()>& afterInstall) {
  HostPort host(router, kHostPort);
  if (!host.Open()) {
    std::printf("symbols: host port not opened\n");
    return 1;
  }
  int failures = 0;
  std::vector<uint8_t> answer;
  uint32_t r = host.Request(setup.port, 3, 0xF01C, 0, 0, setup.download, nullptr);
  std::printf("symbols: table installed on port %u: result %s\n", setup.port, ErrorText(r).c_str());
  if (r != 0) return 1;
  if (afterInstall) afterInstall();

  r = host.Request(setup.port, 9, 0xF004, 0, 8, Name(setup.readName), &answer);
  if (r == 0) {
    std::printf("symbols: %s read by name: %d (0x%04X)\n", setup.readName.c_str(), Value(answer),
                static_cast<unsigned>(Value(answer)) & 0xFFFFu);
  } else {
    std::printf("symbols: %s read by name failed: %s\n", setup.readName.c_str(), ErrorText(r).c_str());
    ++failures;
  }

  r = host.Request(setup.port, 9, 0xF003, 0, 4, Name(setup.writeName), &answer);
  if (r != 0 || answer.size() != 4) {
    std::printf("symbols: handle of %s not given: %s\n", setup.writeName.c_str(),
                AnswerText(r, answer.size(), 4).c_str());
    return failures + 1;
  }
  const uint32_t handle = U32(answer.data());
  int32_t writeValue = setup.writeValue;
  if (setup.countStarts) {
    r = host.Request(setup.port, 9, 0xF004, 0, 4, Name(setup.writeName), &answer);
    if (r != 0 || answer.size() != 4) {
      std::printf("symbols: %s read by name failed: %s\n", setup.writeName.c_str(),
                  AnswerText(r, answer.size(), 4).c_str());
      return failures + 1;
    }
    std::printf("symbols: %s (persistent) holds %d from the boot project folder: started %d times before\n",
                setup.writeName.c_str(), Value(answer), Value(answer));
    writeValue = Value(answer) + 1;
  }
  std::vector<uint8_t> value(4);
  Put32(value.data(), static_cast<uint32_t>(writeValue));
  r = host.Request(setup.port, 3, 0xF005, handle, 0, value, nullptr);
  host.Request(setup.port, 3, 0xF006, handle, 0, {}, nullptr);
  const uint32_t back = host.Request(setup.port, 9, 0xF004, 0, 4, Name(setup.writeName), &answer);
  if (r == 0 && back == 0) {
    std::printf("symbols: %s written by name: %d, read back: %d\n", setup.writeName.c_str(), writeValue,
                Value(answer));
    if (Value(answer) != writeValue) ++failures;
  } else {
    std::printf("symbols: %s write by name failed: %s / read back: %s\n", setup.writeName.c_str(),
                ErrorText(r).c_str(), ErrorText(back).c_str());
    ++failures;
  }
  return failures;
}
