#include "module/base/bit_copy.h"

#include <atomic>
#include <cstring>

#include "module/base/module_globals.h"
#include "module/base/mx_spin_lock.h"
#include "os/mx_os.h"

namespace {

// Guards edge bytes when the runtime offers no hooks. One for the whole module:
// the neighbouring bits may be written by any instance.
struct EdgeLock {
  OsSpinLockRecord record{};
  EdgeLock() { OsInitializeSpinLockEx(&record, true); }
  ~EdgeLock() { OsDeleteSpinLockEx(&record, true); }
};

EdgeLock& TheEdgeLock() {
  static EdgeLock lock;
  return lock;
}

inline void MergePlain(uint8_t* p, uint8_t mask, uint8_t bits) {
  *p = static_cast<uint8_t>((*p & ~mask) | (bits & mask));
}

// Atomic as well, so that a writer that only uses atomic byte updates is not lost.
inline void MergeAtomic(uint8_t* p, uint8_t mask, uint8_t bits) {
  std::atomic_ref<uint8_t> byte(*p);
  uint8_t old = byte.load(std::memory_order_relaxed);
  while (!byte.compare_exchange_weak(old, static_cast<uint8_t>((old & ~mask) | (bits & mask)),
                                     std::memory_order_acq_rel, std::memory_order_relaxed)) {
  }
}

void MergeProtected(uint8_t* p, uint8_t mask, uint8_t bits) {
  const bool interruptMode = CMxSpinLock::InterruptMode();
  MxBitCopyEnter enter = ModuleBitCopyEnter();
  if (enter != nullptr) {
    // The hooks are a pair: leave only follows a call of enter.
    MxBitCopyLeave leave = ModuleBitCopyLeave();
    uint64_t flags = interruptMode ? OsSaveFlagsDisableInterrupts() : 0;
    uint64_t token = enter();
    MergeAtomic(p, mask, bits);
    int again = leave != nullptr ? leave(token) : 0;
    if (interruptMode && again == 0) OsRestoreFlags(flags);
    return;
  }
  OsSpinLockRecord& record = TheEdgeLock().record;
  if (interruptMode) {
    // Interrupts off alone does not keep out other processors: spin as well.
    std::atomic_ref<uint32_t> word(record.lockWord);
    uint64_t flags = OsSaveFlagsDisableInterrupts();
    while (word.exchange(1, std::memory_order_acquire) == 1) {
      OsRestoreFlags(flags);
      OsCpuPause();
      flags = OsSaveFlagsDisableInterrupts();
    }
    MergeAtomic(p, mask, bits);
    word.store(0, std::memory_order_release);
    OsRestoreFlags(flags);
  } else {
    OsAcquireSpinLockEx(&record, true);
    MergeAtomic(p, mask, bits);
    OsReleaseSpinLockEx(&record, true);
  }
}

inline void Merge(uint8_t* p, uint8_t mask, uint8_t bits, bool protect) {
  if (protect) MergeProtected(p, mask, bits);
  else MergePlain(p, mask, bits);
}

// n (1..8) bits of src from bit position pos, in the low bits of the result. Reads
// the second byte only when the bits reach into it.
inline uint8_t GetBits(const uint8_t* src, uint64_t pos, uint32_t n) {
  const uint8_t* b = src + pos / 8;
  uint32_t shift = static_cast<uint32_t>(pos % 8);
  uint32_t v = static_cast<uint32_t>(b[0]) >> shift;
  if (shift + n > 8) v |= static_cast<uint32_t>(b[1]) << (8 - shift);
  return static_cast<uint8_t>(v & ((1u << n) - 1));
}

// One destination byte of the range [start, end) in destination bits.
inline void CopyDestByte(uint8_t* dst, const uint8_t* src, uint64_t b, uint64_t start, uint64_t end,
                         uint64_t srcStart, bool protect) {
  uint64_t lo = b * 8 > start ? b * 8 : start;
  uint64_t hi = b * 8 + 8 < end ? b * 8 + 8 : end;
  uint32_t n = static_cast<uint32_t>(hi - lo);
  uint32_t shift = static_cast<uint32_t>(lo - b * 8);
  uint8_t bits = static_cast<uint8_t>(GetBits(src, srcStart + (lo - start), n) << shift);
  if (n == 8) {
    dst[b] = bits;
  } else {
    Merge(dst + b, static_cast<uint8_t>(((1u << n) - 1) << shift), bits, protect);
  }
}

void BitCopyAny(uint32_t length, uint8_t* dst, const uint8_t* src, uint32_t dOff, uint32_t sOff, bool protect) {
  const uint64_t start = dOff;
  const uint64_t end = start + length;
  const uint64_t first = start / 8;
  const uint64_t last = (end - 1) / 8;
  // When the ranges overlap, walk away from the side being written.
  uintptr_t dAddr = reinterpret_cast<uintptr_t>(dst) + dOff / 8;
  uintptr_t sAddr = reinterpret_cast<uintptr_t>(src) + sOff / 8;
  bool backward = dAddr > sAddr || (dAddr == sAddr && dOff % 8 > sOff % 8);
  if (backward) {
    for (uint64_t b = last + 1; b-- > first;) CopyDestByte(dst, src, b, start, end, sOff, protect);
  } else {
    for (uint64_t b = first; b <= last; ++b) CopyDestByte(dst, src, b, start, end, sOff, protect);
  }
}

void BitCopyAligned(uint32_t length, uint8_t* dst, const uint8_t* src, uint32_t dOff, uint32_t sOff, bool protect) {
  if (dOff % 8 != sOff % 8) {
    // Not what the kind promises; the general copy gives the right bits anyway.
    BitCopyAny(length, dst, src, dOff, sOff, protect);
    return;
  }
  const uint32_t bit = dOff % 8;
  const uint64_t end = static_cast<uint64_t>(dOff) + length;
  uint8_t* d = dst + dOff / 8;
  const uint8_t* s = src + sOff / 8;
  if (bit + static_cast<uint64_t>(length) <= 8) {
    uint8_t mask = static_cast<uint8_t>(((1u << length) - 1) << bit);
    if (mask == 0xFF) *d = *s;
    else Merge(d, mask, *s, protect);
    return;
  }
  // Partial first byte, whole bytes, partial last byte. The edge source bytes are
  // read before anything is written so that an overlap cannot feed back.
  const uint32_t tailBits = static_cast<uint32_t>(end % 8);
  const uint64_t wholeFirst = bit != 0 ? 1 : 0;                 // relative to d
  const uint64_t wholeEnd = end / 8 - dOff / 8;                  // relative to d, exclusive
  const uint8_t headSrc = *s;
  const uint8_t tailSrc = tailBits != 0 ? s[wholeEnd] : 0;
  if (wholeEnd > wholeFirst) std::memmove(d + wholeFirst, s + wholeFirst, static_cast<size_t>(wholeEnd - wholeFirst));
  if (bit != 0) Merge(d, static_cast<uint8_t>(0xFFu << bit), headSrc, protect);
  if (tailBits != 0) Merge(d + wholeEnd, static_cast<uint8_t>((1u << tailBits) - 1), tailSrc, protect);
}

void BitClear(uint32_t length, uint8_t* dst, uint32_t dOff, bool protect) {
  const uint32_t bit = dOff % 8;
  const uint64_t end = static_cast<uint64_t>(dOff) + length;
  uint8_t* d = dst + dOff / 8;
  if (bit + static_cast<uint64_t>(length) <= 8) {
    uint8_t mask = static_cast<uint8_t>(((1u << length) - 1) << bit);
    if (mask == 0xFF) *d = 0;
    else Merge(d, mask, 0, protect);
    return;
  }
  const uint32_t tailBits = static_cast<uint32_t>(end % 8);
  const uint64_t wholeFirst = bit != 0 ? 1 : 0;
  const uint64_t wholeEnd = end / 8 - dOff / 8;
  if (wholeEnd > wholeFirst) std::memset(d + wholeFirst, 0, static_cast<size_t>(wholeEnd - wholeFirst));
  if (bit != 0) Merge(d, static_cast<uint8_t>(0xFFu << bit), 0, protect);
  if (tailBits != 0) Merge(d + wholeEnd, static_cast<uint8_t>((1u << tailBits) - 1), 0, protect);
}

size_t FixedSize(uint32_t kind) { return size_t{1} << (kind - 4); }  // kinds 4..7

}  // namespace

MxResult CopyProcessImageBits(uint32_t length, uint32_t kind, uint8_t* destination, const uint8_t* source,
                              uint32_t destinationOffset, uint32_t sourceOffset) {
  const bool clear = kind >= kBitCopyClearBase;
  const uint32_t k = clear ? kind - kBitCopyClearBase : kind;
  if (k == 0 || k >= kBitCopyKindCount || kind >= kBitCopyTableSize) return MX_E_INVALID_PARAM;
  if (k == 8) return MX_OK;
  const bool bytes = k == 1 || (k >= 4 && k <= 7);
  if (bytes ? (k == 1 && length == 0) : length == 0) return MX_OK;
  if (destination == nullptr || (!clear && source == nullptr)) return MX_E_POINTER;

  if (k == 1 || (k >= 4 && k <= 7)) {
    size_t n = k == 1 ? length : FixedSize(k);
    if (clear) std::memset(destination + destinationOffset, 0, n);
    else std::memmove(destination + destinationOffset, source + sourceOffset, n);
    return MX_OK;
  }
  const bool protect = k == 2 || k == 3;
  if (clear) {
    BitClear(length, destination, destinationOffset, protect);
  } else if (k == 2 || k == 9) {
    BitCopyAligned(length, destination, source, destinationOffset, sourceOffset, protect);
  } else {
    BitCopyAny(length, destination, source, destinationOffset, sourceOffset, protect);
  }
  return MX_OK;
}
