/*
 * Serves memory grants over the router for tests. Open registers a receive record at port kPort,
 * and the router's call to the static Receive reaches Handle with the object as its port pointer.
 * Handle answers each request in a newly allocated block. Grants are calloc'd blocks kept in
 * m_blocks under m_mutex, which Handle, Outstanding and the destructor share. A give-back frees a
 * block only if its address is in that map.
 */
#include "dyn_pool_memory.h"

#include <cstdlib>
#include <cstring>

#include "os/le_bytes.h"
#include "runtime/port_record.h"
#include "runtime/router.h"

namespace mxrt {

namespace {
// Offset of the request data. The 32-byte header holds the target (0..7), the source (8..15), the
// command (16), the flags (18), the data length (20), a word answered as 0 (24) and a word echoed
// back (28).
constexpr uint32_t kHeader = 32;
// Largest grant is 64 << 20 bytes; a request for more, or for 0 bytes, is answered 0x70A.
constexpr uint32_t kMaxGrant = 64u << 20;

using le::Put32;
using le::Put64;
using le::U32;
}  // namespace

CDynPoolMemory::CDynPoolMemory(CRouter& router) : m_router(router) {}

CDynPoolMemory::~CDynPoolMemory() {
  Close();
  // After the port is closed, frees every grant still recorded; the map keys are the addresses
  // calloc returned.
  for (auto& b : m_blocks) std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(b.first)));
}

bool CDynPoolMemory::Open() {
  if (m_open) return true;
  // The record lives in the object and FillPortRecord is given its address, so the object must
  // outlive the open port.
  m_record = HopReceiveRecord{this, &CDynPoolMemory::Receive};
  uint8_t record[kPortRecordSize];
  FillPortRecord(record, kPort, "DynSymPoolMemory", &m_record);
  m_open = m_router.OpenPort(record) != 0;
  return m_open;
}

void CDynPoolMemory::Close() {
  if (!m_open) return;
  MxIgnore(m_router.ClosePort(kPort), "teardown: nothing left to undo");
  m_open = false;
}

size_t CDynPoolMemory::Outstanding() {
  std::lock_guard<std::mutex> lock(m_mutex);
  return m_blocks.size();
}

void CDynPoolMemory::Receive(void* port, uint8_t* block) { static_cast<CDynPoolMemory*>(port)->Handle(block); }

// Answers a request in a new block: target and source swapped, response flag, the
// answer data (result first).
void CDynPoolMemory::Handle(uint8_t* block) {
  const uint16_t cmd = le::U16(block + 16);
  const uint16_t flags = le::U16(block + 18);
  const uint32_t length = U32(block + 20);
  // Flag bit 0 marks a response. Responses, and commands other than 2 (grant) and 3 (give back),
  // are dropped without an answer, but the block still goes back to the router.
  if ((flags & 1) != 0 || (cmd != 2 && cmd != 3)) {
    m_router.FreeCmd(block);
    return;
  }
  uint8_t answer[24] = {};
  uint32_t answerLength = 4;
  uint32_t result = 0;
  // Both commands need at least 12 data bytes (group, offset, length): 0x706 when shorter, 0x702
  // when the group is not kGroup.
  if (length < 12 || U32(block + kHeader) != kGroup) {
    result = length < 12 ? 0x706 : 0x702;
  } else if (cmd == 2) {
    const uint32_t want = U32(block + kHeader + 4);
    // A refusal set by the test takes precedence over the size checks.
    if (m_refusal != 0) {
      result = m_refusal;
    } else if (want == 0 || want > kMaxGrant) {
      result = 0x70A;
    } else {
      void* memory = std::calloc(1, want);
      if (memory == nullptr) {
        result = 0x70A;
      } else {
        {
          std::lock_guard<std::mutex> lock(m_mutex);
          m_blocks[reinterpret_cast<uintptr_t>(memory)] = want;
        }
        ++m_grants;
        // Example: want 100 with full answers gives n 16 and answerLength 24: result 0, length 16,
        // the address, size 100 and a zero word from the zero-initialised answer. The short form
        // gives n 12 and answerLength 20.
        const uint32_t n = m_short ? 12 : 16;
        Put32(answer + 4, n);
        Put64(answer + 8, reinterpret_cast<uintptr_t>(memory));
        Put32(answer + 16, want);
        answerLength = 8 + n;
      }
    }
    if (result != 0) answerLength = 8;  // result and a length of 0
  } else {
    const uint32_t dataLength = U32(block + kHeader + 8);
    // A give-back carries exactly an 8-byte address after the group, offset and length words, so
    // its data is at least 20 bytes.
    if (dataLength != 8 || length < 12 + 8) {
      result = 0x705;
    } else {
      uint64_t address = 0;
      // The address is read little-endian from data bytes 12..19.
      for (int i = 7; i >= 0; --i) address = address << 8 | block[kHeader + 12 + i];
      std::lock_guard<std::mutex> lock(m_mutex);
      auto it = m_blocks.find(address);
      if (it == m_blocks.end()) {
        ++m_unknownReturns;
        // An address never granted, or already given back, is counted as unknown and nothing is
        // freed.
        result = 0x70C;
      } else {
        std::free(reinterpret_cast<void*>(static_cast<uintptr_t>(address)));
        m_blocks.erase(it);
        ++m_returns;
      }
    }
  }
  if (cmd == 2 && result != 0) answerLength = 8;  // a read answer carries its length word
  Put32(answer, result);
  uint8_t* out = m_router.AllocCmd(kHeader + answerLength);
  if (out != nullptr) {
    std::memcpy(out, block + 8, 8);  // to the requester
    std::memcpy(out + 8, block, 8);  // from here
    out[16] = static_cast<uint8_t>(cmd);
    out[17] = 0;
    // The answer keeps the request's flags with bit 0 set to mark it as a response.
    const uint16_t responseFlags = static_cast<uint16_t>((flags & ~1u) | 1u);
    le::Put16(out + 18, responseFlags);
    Put32(out + 20, answerLength);
    Put32(out + 24, 0);
    // Bytes 28..31 of the request are echoed unchanged.
    std::memcpy(out + 28, block + 28, 4);
    std::memcpy(out + kHeader, answer, answerLength);
    MxIgnore(m_router.Route(out), "the requester times out");
  }
  // The request block is freed on every path, including when no answer block could be allocated.
  m_router.FreeCmd(block);
}

}  // namespace mxrt
