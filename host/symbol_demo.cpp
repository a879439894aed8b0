#include "symbol_demo.h"

#include <cstdio>
#include <cstring>

#include "runtime/router.h"

namespace {
constexpr uint16_t kHostPort = 29000;
constexpr uint32_t kHeader = 32;

uint32_t U32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
void Put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// A port of the host on the router with one request outstanding at a time.
class HostPort {
 public:
  explicit HostPort(mxrt::CRouter& router) : m_router(router) {
    m_record = HopReceiveRecord{this, &HostPort::Receive};
    uint8_t record[56] = {};
    record[0] = 1;
    record[4] = static_cast<uint8_t>(kHostPort);
    record[5] = static_cast<uint8_t>(kHostPort >> 8);
    record[6] = 80;
    record[8] = 4;
    record[12] = 1 | 2;
    std::memcpy(record + 16, "Host", 4);
    const uint64_t receive = reinterpret_cast<uintptr_t>(&m_record);
    for (int i = 0; i < 8; ++i) record[48 + i] = static_cast<uint8_t>(receive >> (8 * i));
    m_open = m_router.OpenPort(record) != 0;
    m_router.GetLocalNetId(m_netId);
  }
  ~HostPort() {
    if (m_open) m_router.ClosePort(kHostPort);
  }
  bool Open() const { return m_open; }

  // Sends a request to the device's port and waits (pumping the router) for its
  // answer: the result and the answer data.
  uint32_t Request(uint16_t port, uint16_t cmd, uint32_t group, uint32_t offset, uint32_t readLength,
                   const std::vector<uint8_t>& data, std::vector<uint8_t>* answer) {
    const uint32_t head = cmd == 9 ? 16 : 12;
    const uint32_t length = head + static_cast<uint32_t>(data.size());
    uint8_t* block = m_router.AllocCmd(kHeader + length);
    if (block == nullptr) return 0x70A;
    std::memset(block, 0, kHeader);
    std::memcpy(block, m_netId, 6);
    block[6] = static_cast<uint8_t>(port);
    block[7] = static_cast<uint8_t>(port >> 8);
    std::memcpy(block + 8, m_netId, 6);
    block[14] = static_cast<uint8_t>(kHostPort);
    block[15] = static_cast<uint8_t>(kHostPort >> 8);
    block[16] = static_cast<uint8_t>(cmd);
    block[18] = 4;  // a device-messaging command
    Put32(block + 20, length);
    Put32(block + 28, ++m_invokeId);
    Put32(block + kHeader, group);
    Put32(block + kHeader + 4, offset);
    if (cmd == 9) {
      Put32(block + kHeader + 8, readLength);
      Put32(block + kHeader + 12, static_cast<uint32_t>(data.size()));
    } else {
      Put32(block + kHeader + 8, static_cast<uint32_t>(data.size()));
    }
    if (!data.empty()) std::memcpy(block + kHeader + head, data.data(), data.size());
    m_answered = false;
    m_router.Route(block);
    for (int i = 0; i < 100 && !m_answered; ++i) m_router.PumpAll();
    if (!m_answered) return 0x719;
    if (answer != nullptr) *answer = m_answer;
    return m_result;
  }

 private:
  static void Receive(void* port, uint8_t* block) { static_cast<HostPort*>(port)->Take(block); }
  void Take(uint8_t* block) {
    const uint32_t length = U32(block + 20);
    const uint32_t error = U32(block + 24);
    if ((block[18] & 1) != 0 && U32(block + 28) == m_invokeId) {
      m_answered = true;
      m_answer.clear();
      m_result = error;
      if (error == 0 && length >= 4) {
        m_result = U32(block + kHeader);
        if (length >= 8 && block[16] != 3) {
          const uint32_t n = U32(block + kHeader + 4);
          if (n <= length - 8) m_answer.assign(block + kHeader + 8, block + kHeader + 8 + n);
        }
      }
    }
    m_router.FreeCmd(block);
  }

  mxrt::CRouter& m_router;
  HopReceiveRecord m_record{};
  bool m_open = false;
  uint8_t m_netId[6] = {};
  uint32_t m_invokeId = 0;
  bool m_answered = false;
  uint32_t m_result = 0;
  std::vector<uint8_t> m_answer;
};

std::vector<uint8_t> Name(const std::string& s) {
  std::vector<uint8_t> v(s.begin(), s.end());
  v.push_back(0);
  return v;
}

int32_t Value(const std::vector<uint8_t>& v) {
  uint32_t x = 0;
  for (size_t i = 0; i < v.size() && i < 4; ++i) x |= uint32_t(v[i]) << (8 * i);
  if (v.size() == 2) return static_cast<int16_t>(x);
  return static_cast<int32_t>(x);
}
}  // namespace

int RunSymbolDemo(mxrt::CRouter& router, const SymbolDemoSetup& setup, const std::function<void()>& afterInstall) {
  HostPort host(router);
  if (!host.Open()) {
    std::printf("symbols: host port not opened\n");
    return 1;
  }
  int failures = 0;
  std::vector<uint8_t> answer;
  uint32_t r = host.Request(setup.port, 3, 0xF01C, 0, 0, setup.download, nullptr);
  std::printf("symbols: table installed on port %u: result 0x%X\n", setup.port, r);
  if (r != 0) return 1;
  if (afterInstall) afterInstall();

  r = host.Request(setup.port, 9, 0xF004, 0, 8, Name(setup.readName), &answer);
  if (r == 0) {
    std::printf("symbols: %s read by name: %d (0x%04X)\n", setup.readName.c_str(), Value(answer),
                static_cast<unsigned>(Value(answer)) & 0xFFFFu);
  } else {
    std::printf("symbols: %s read by name failed: 0x%X\n", setup.readName.c_str(), r);
    ++failures;
  }

  r = host.Request(setup.port, 9, 0xF003, 0, 4, Name(setup.writeName), &answer);
  if (r != 0 || answer.size() != 4) {
    std::printf("symbols: handle of %s not given: 0x%X\n", setup.writeName.c_str(), r);
    return failures + 1;
  }
  const uint32_t handle = U32(answer.data());
  int32_t writeValue = setup.writeValue;
  if (setup.countStarts) {
    r = host.Request(setup.port, 9, 0xF004, 0, 4, Name(setup.writeName), &answer);
    if (r != 0 || answer.size() != 4) {
      std::printf("symbols: %s read by name failed: 0x%X\n", setup.writeName.c_str(), r);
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
    std::printf("symbols: %s write by name failed: 0x%X / 0x%X\n", setup.writeName.c_str(), r, back);
    ++failures;
  }
  return failures;
}
