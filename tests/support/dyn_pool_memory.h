// Stand-in of the runtime's memory for dynamic symbol pools, at port 1 of the local
// net id: a read of index group 4 asks for (index offset) bytes and is answered with
// 16 bytes {address u64, size u32, 0 u32}; a write of index group 4 with an 8-byte
// address gives the memory back. Anything else is answered 0x702 (group) or 0x705
// (size). Tests can refuse grants, answer the short 12-byte form, or hold answers.
// Only the tests start it; the host has no such port.
#pragma once
#include <cstdint>
#include <map>
#include <mutex>

#include "runtime/mx_interfaces.h"

namespace mxrt {

class CRouter;

class CDynPoolMemory {
 public:
  static constexpr uint16_t kPort = 1;
  static constexpr uint32_t kGroup = 4;

  explicit CDynPoolMemory(CRouter& router);
  ~CDynPoolMemory();  // closes the port and frees what was not given back
  CDynPoolMemory(const CDynPoolMemory&) = delete;
  CDynPoolMemory& operator=(const CDynPoolMemory&) = delete;

  bool Open();
  void Close();

  // Grants refused with this error number (0: grants served).
  void SetRefusal(uint32_t error) { m_refusal = error; }
  // Answers grants in the 12-byte form (address and size only).
  void SetShortAnswers(bool on) { m_short = on; }

  size_t Outstanding();      // grants not given back
  uint64_t GrantCount() const { return m_grants; }
  uint64_t ReturnCount() const { return m_returns; }
  uint64_t UnknownReturns() const { return m_unknownReturns; }

 private:
  static void Receive(void* port, uint8_t* block);
  void Handle(uint8_t* block);

  CRouter& m_router;
  HopReceiveRecord m_record{};
  bool m_open = false;
  std::mutex m_mutex;
  std::map<uint64_t, uint32_t> m_blocks;  // address -> size
  uint32_t m_refusal = 0;
  bool m_short = false;
  uint64_t m_grants = 0;
  uint64_t m_returns = 0;
  uint64_t m_unknownReturns = 0;
};

}  // namespace mxrt
