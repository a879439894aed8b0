// A port of the host on the router: requests to a device's port, one outstanding at a
// time, answered through the router; device notifications handed to a sink.
#pragma once
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "os/le_bytes.h"
#include "os/mx_result_meaning.h"
#include "runtime/port_record.h"
#include "runtime/router.h"

namespace hostport {
constexpr uint32_t kHeader = mxrt::kCmdHeaderSize;

using le::Put32;
using le::U32;

// An error number of an answer (or a whole result code) as a line shows it, with what
// it means: "0x710 (symbol not found)"; bare when its meaning is not known.
inline std::string ErrorText(uint32_t error) {
  const MxResult code = error <= 0xFFFF ? MxModuleError(LnkError::FromNumber(error)) : MxResult::FromWord(error);
  char words[96];
  char text[128];
  if (MxResultWordsText(code, words, sizeof words))
    std::snprintf(text, sizeof text, "0x%X (%s)", error, words);
  else
    std::snprintf(text, sizeof text, "0x%X", error);
  return text;
}

// What went wrong with a request that was to give `expected` bytes: its error, or an
// answer of another size.
inline std::string AnswerText(uint32_t error, size_t size, size_t expected) {
  if (error != 0) return ErrorText(error);
  return "an answer of " + std::to_string(size) + " bytes, not " + std::to_string(expected);
}

// A port of the host on the router with one request outstanding at a time.
class HostPort {
 public:
  HostPort(mxrt::CRouter& router, uint16_t portNumber) : m_router(router), m_portNumber(portNumber) {
    m_record = HopReceiveRecord{this, &HostPort::Receive};
    uint8_t record[mxrt::kPortRecordSize];
    mxrt::FillPortRecord(record, m_portNumber, "Host", &m_record);
    m_open = m_router.OpenPort(record) != 0;
    m_router.GetLocalNetId(m_netId);
  }
  ~HostPort() {
    if (m_open) MxIgnore(m_router.ClosePort(m_portNumber), "teardown: nothing left to undo");
  }
  bool Open() const { return m_open; }
  // Device notifications (command 8) addressed to the port: their data, in the thread
  // of the task that sampled them. Set before the first request.
  void OnNotification(std::function<void(const uint8_t* data, uint32_t length)> sink) {
    m_notifications = std::move(sink);
  }

  // Sends a request to the device's port and waits (pumping the router) for its
  // answer: the result and the answer data.
  uint32_t Request(uint16_t port, uint16_t cmd, uint32_t group, uint32_t offset, uint32_t readLength,
                   const std::vector<uint8_t>& data, std::vector<uint8_t>* answer) {
    return Send(port, cmd, group, offset, readLength, data, false, answer);
  }
  // The same with data sent as it is (add and delete notification); the answer is
  // everything behind the result word.
  uint32_t RequestRaw(uint16_t port, uint16_t cmd, const std::vector<uint8_t>& data, std::vector<uint8_t>* answer) {
    return Send(port, cmd, 0, 0, 0, data, true, answer);
  }

 private:
  uint32_t Send(uint16_t port, uint16_t cmd, uint32_t group, uint32_t offset, uint32_t readLength,
                const std::vector<uint8_t>& data, bool raw, std::vector<uint8_t>* answer) {
    const uint32_t head = raw ? 0 : cmd == 9 ? 16 : 12;
    const uint32_t length = head + static_cast<uint32_t>(data.size());
    uint8_t* block = m_router.AllocCmd(kHeader + length);
    if (block == nullptr) return 0x70A;
    mxrt::FillLocalRequestHeader(block, m_netId, port, m_portNumber, cmd, length, ++m_invokeId);
    if (!raw) {
      Put32(block + kHeader, group);
      Put32(block + kHeader + 4, offset);
      if (cmd == 9) Put32(block + kHeader + 8, readLength);
      Put32(block + kHeader + head - 4, static_cast<uint32_t>(data.size()));
    }
    if (!data.empty()) std::memcpy(block + kHeader + head, data.data(), data.size());
    m_answered = false;
    m_raw = raw;
    MxIgnore(m_router.Route(block), "the router answers or frees a block it cannot deliver");
    for (int i = 0; i < 100 && !m_answered; ++i) m_router.PumpAll();
    if (!m_answered) return 0x719;
    if (answer != nullptr) *answer = m_answer;
    return m_result;
  }

  static void Receive(void* port, uint8_t* block) { static_cast<HostPort*>(port)->Take(block); }
  void Take(uint8_t* block) {
    const uint32_t length = U32(block + 20);
    if ((block[18] & 1) == 0 && block[16] == 8 && m_notifications) m_notifications(block + kHeader, length);
    const uint32_t error = U32(block + 24);
    if ((block[18] & 1) != 0 && U32(block + 28) == m_invokeId) {
      m_answered = true;
      m_answer.clear();
      m_result = error;
      if (error == 0 && length >= 4) {
        m_result = U32(block + kHeader);
        if (m_raw) {
          m_answer.assign(block + kHeader + 4, block + kHeader + length);
        } else if (length >= 8 && block[16] != 3) {
          const uint32_t n = U32(block + kHeader + 4);
          if (n <= length - 8) m_answer.assign(block + kHeader + 8, block + kHeader + 8 + n);
        }
      }
    }
    m_router.FreeCmd(block);
  }

  mxrt::CRouter& m_router;
  uint16_t m_portNumber;
  std::function<void(const uint8_t* data, uint32_t length)> m_notifications;
  HopReceiveRecord m_record{};
  bool m_open = false;
  uint8_t m_netId[6] = {};
  uint32_t m_invokeId = 0;
  bool m_answered = false;
  bool m_raw = false;
  uint32_t m_result = 0;
  std::vector<uint8_t> m_answer;
};

}  // namespace hostport
