// Stand-in of the runtime's system-services object (object id 0x2000000).
#pragma once
#include <atomic>
#include <string>
#include <vector>
#include <mutex>

#include "runtime/mx_interfaces.h"

namespace mxrt {

// One object serves all three faces. Its count never frees it, so it lives as long as its owner.
class CSystemServices final : public IMxSystemServices, public IMxRealtimeServices, public IMxExceptionReport {
 public:
  uint32_t AddRef() override { return ++m_refs; }
  // The count never drops below 1, so an extra Release cannot free the object.
  uint32_t Release() override { return m_refs > 1 ? --m_refs : 1u; }
  MxResult QueryInterface(const MxGuid& iid, void** out) override;

  MxResult GetSystemWord(uint32_t* word) override;
  MxResult GetCurrentTime(int64_t* ticks) override;
  MxResult GetHostName(char* buffer, uint32_t size) override;
  MxResult GetBitCopyHooks(MxBitCopyEnter* enter, MxBitCopyLeave* leave) override;
  MxResult ReportException(uint32_t reserved, uint32_t code) override;

  // Test control.
  void SetBitCopyHooks(MxBitCopyEnter enter, MxBitCopyLeave leave) {
    m_enter = enter;
    m_leave = leave;
  }

 private:
  // RuntimeStandInProbe may read the private fields, such as the exception log.
  friend struct RuntimeStandInProbe;
  std::atomic<uint32_t> m_refs{1};
  MxBitCopyEnter m_enter = nullptr;
  MxBitCopyLeave m_leave = nullptr;
  std::mutex m_mutex;
  // Exception codes in report order, guarded by m_mutex.
  std::vector<uint32_t> m_exceptions;
};

}  // namespace mxrt
