// What the stress tests share: a device object with memory behind one byte group, and a
// client with its own routing port whose requests go through the router and whose
// answers come back in the client's thread (the router delivers at once).
#pragma once
#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "module/messaging/hop_port.h"
#include "module/object/mx_device_object.h"
#include "watchserver/lnk_watch_server.h"

namespace stresstest {

constexpr uint32_t kByteGroup = 0x4020;

// Counts the lines a device logs by their text (the format with its first "%s" filled
// by the first text argument), from any thread.
class CountingLog : public CLnkLogSink {
 public:
  MxResult SendLog(uint8_t* block) override {
    const char* format = reinterpret_cast<const char*>(block + kLnkLogHeadSize);
    std::string line = format;
    const size_t at = line.find("%s");
    if (at != std::string::npos) line.replace(at, 2, format + std::strlen(format) + 1);
    std::lock_guard<std::mutex> g(m_mutex);
    ++m_counts[line];
    return MX_OK;
  }
  uint64_t Count(const std::string& line) const {
    std::lock_guard<std::mutex> g(m_mutex);
    const auto it = m_counts.find(line);
    return it != m_counts.end() ? it->second : 0;
  }
  // Lines that begin with `prefix`, each with its count.
  std::map<std::string, uint64_t> Starting(const std::string& prefix) const {
    std::lock_guard<std::mutex> g(m_mutex);
    std::map<std::string, uint64_t> out;
    for (const auto& [line, n] : m_counts)
      if (line.rfind(prefix, 0) == 0) out[line] = n;
    return out;
  }

 private:
  mutable std::mutex m_mutex;
  std::map<std::string, uint64_t> m_counts;
};

template <uint32_t Bytes>
class AreaDevice final : public CMxDeviceObject {
 public:
  explicit AreaDevice(uint32_t classId) : CMxDeviceObject(MxClsid(classId)) {}
  alignas(8) uint8_t memory[Bytes] = {};
  CountingLog* log = nullptr;  // where the device's lines go instead of the logger port
  CLnkLogSink* GetLogSink() override { return log != nullptr ? log : CMxDeviceObject::GetLogSink(); }
  uint8_t* ResolveAreaPointer(uint32_t group, uint32_t offset, uint32_t size, uint32_t*) override {
    if (group != kByteGroup || uint64_t(offset) + size > sizeof(memory)) return nullptr;
    return memory + offset;
  }
};

class RouterClient : public CHopPortR0 {
 public:
  RouterClient() : CHopPortR0(0, "client", 4, 1) {}

  // One request to the device; the answer's data (result first), empty when none came.
  std::vector<uint8_t> Request(const HopAddr& device, uint16_t cmd, const std::vector<uint8_t>& data) {
    uint8_t* b = AllocCmd(static_cast<uint32_t>(kHopHeaderSize + data.size()));
    if (b == nullptr) return {};
    const uint32_t invokeId = ++m_invokeId;
    InitHeader(b, cmd, static_cast<uint32_t>(data.size()), device, invokeId, 0, kHopFlagLnkCommand);
    if (!data.empty()) std::memcpy(b + kHopHeaderSize, data.data(), data.size());
    MxIgnore(SendCmd(b), "a request not sent finds no answer below");
    std::lock_guard<std::mutex> g(m_mutex);
    if (m_answerId != invokeId) return {};
    return m_answer;
  }
  void OnHopCommand(uint8_t* block) override {
    std::lock_guard<std::mutex> g(m_mutex);
    const uint32_t length = HopCmd_Length(block);
    const uint8_t* d = block + kHopHeaderSize;
    if (HopCmd_IsResponse(block)) {
      m_answerId = HopCmd_InvokeId(block);
      m_answer.assign(d, d + length);
    } else if (HopCmd_CmdId(block) == LnkCmd::DeviceNotification) {
      OnNotification(d, length);
    }
    FreeCmd(block);
  }

 protected:
  // A device notification's stream (called with m_mutex held).
  virtual void OnNotification(const uint8_t* data, uint32_t length) {}
  std::mutex m_mutex;

 private:
  std::atomic<uint32_t> m_invokeId{0};
  uint32_t m_answerId = 0;
  std::vector<uint8_t> m_answer;
};

}  // namespace stresstest
