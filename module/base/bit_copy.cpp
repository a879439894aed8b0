#include "module/base/bit_copy.h"

#include <atomic>
#include <bit>
#include <cstring>

#include "module/base/module_globals.h"
#include "module/base/mx_spin_lock.h"
#include "os/le_bytes.h"
#include "os/mx_os.h"

namespace {

static_assert(std::endian::native == std::endian::little, "the word copy assumes little-endian bytes");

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

// One edge byte of the destination range [start, end) in destination bits.
inline void CopyDestByte(uint8_t* dst, const uint8_t* src, uint64_t b, uint64_t start, uint64_t end,
                         uint64_t srcStart, bool protect) {
  uint64_t lo = b * 8 > start ? b * 8 : start;
  uint64_t hi = b * 8 + 8 < end ? b * 8 + 8 : end;
  uint32_t n = static_cast<uint32_t>(hi - lo);
  uint32_t shift = static_cast<uint32_t>(lo - b * 8);
  uint8_t bits = static_cast<uint8_t>(GetBits(src, srcStart + (lo - start), n) << shift);
  Merge(dst + b, static_cast<uint8_t>(((1u << n) - 1) << shift), bits, protect);
}

// Inner destination byte i from the source bits at bit shift of s[i]: every source
// bit it takes lies inside the copied range.
inline uint8_t InnerByte(const uint8_t* s, size_t i, uint32_t shift) {
  return shift == 0 ? s[i] : static_cast<uint8_t>((s[i] >> shift) | (s[i + 1] << (8 - shift)));
}

// The first and the last byte of a range are its edge bytes, merged even when the
// range covers them completely; only the bytes between are written whole.
void BitCopyAny(uint32_t length, uint8_t* dst, const uint8_t* src, uint32_t dOff, uint32_t sOff, bool protect) {
  const uint64_t start = dOff;
  const uint64_t end = start + length;
  const uint64_t first = start / 8;
  const uint64_t last = (end - 1) / 8;
  if (first == last) {
    CopyDestByte(dst, src, first, start, end, sOff, protect);
    return;
  }
  // Source bit of the first byte between the edges.
  const uint64_t srcInner = sOff + ((first + 1) * 8 - start);
  const uint8_t* s = src + srcInner / 8;
  const uint32_t shift = static_cast<uint32_t>(srcInner % 8);
  uint8_t* d = dst + first + 1;
  const size_t n = static_cast<size_t>(last - first - 1);
  // When the ranges overlap with the destination behind the source, walk backwards
  // so that no source byte is overwritten before it is read.
  const uintptr_t dAddr = reinterpret_cast<uintptr_t>(dst) + dOff / 8;
  const uintptr_t sAddr = reinterpret_cast<uintptr_t>(src) + sOff / 8;
  const uintptr_t dLast = reinterpret_cast<uintptr_t>(dst) + last;
  const uintptr_t sLast = reinterpret_cast<uintptr_t>(src) + (static_cast<uint64_t>(sOff) + length - 1) / 8;
  const bool overlap = dAddr <= sLast && sAddr <= dLast;
  if (overlap && (dAddr > sAddr || (dAddr == sAddr && dOff % 8 > sOff % 8))) {
    CopyDestByte(dst, src, last, start, end, sOff, protect);
    for (size_t i = n; i-- > 0;) d[i] = InnerByte(s, i, shift);
    CopyDestByte(dst, src, first, start, end, sOff, protect);
  } else {
    CopyDestByte(dst, src, first, start, end, sOff, protect);
    size_t i = 0;
    // Eight bytes at a time; s[i + 8] is read only when inner byte i + 7 needs it.
    for (; i + 8 <= n; i += 8) {
      uint64_t word = le::Get<uint64_t>(s + i);
      if (shift != 0) word = (word >> shift) | (static_cast<uint64_t>(s[i + 8]) << (64 - shift));
      le::Put(d + i, word);
    }
    for (; i < n; ++i) d[i] = InnerByte(s, i, shift);
    CopyDestByte(dst, src, last, start, end, sOff, protect);
  }
}

// Masks of the edge bytes of a multi-byte range: from the start bit upward in the
// first byte, below the end in the last.
inline uint8_t HeadMask(uint32_t dOff) { return static_cast<uint8_t>(0xFFu << (dOff % 8)); }
inline uint8_t TailMask(uint64_t end) {
  uint32_t bits = static_cast<uint32_t>((end - 1) % 8) + 1;
  return static_cast<uint8_t>((1u << bits) - 1);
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
    Merge(d, static_cast<uint8_t>(((1u << length) - 1) << bit), *s, protect);
    return;
  }
  // The edge source bytes are read before anything is written so that an overlap
  // cannot feed back.
  const uint64_t lastIndex = (end - 1) / 8 - dOff / 8;
  const uint8_t headSrc = s[0];
  const uint8_t tailSrc = s[lastIndex];
  if (lastIndex > 1) std::memmove(d + 1, s + 1, static_cast<size_t>(lastIndex - 1));
  Merge(d, HeadMask(dOff), headSrc, protect);
  Merge(d + lastIndex, TailMask(end), tailSrc, protect);
}

void BitClear(uint32_t length, uint8_t* dst, uint32_t dOff, bool protect) {
  const uint32_t bit = dOff % 8;
  const uint64_t end = static_cast<uint64_t>(dOff) + length;
  uint8_t* d = dst + dOff / 8;
  if (bit + static_cast<uint64_t>(length) <= 8) {
    Merge(d, static_cast<uint8_t>(((1u << length) - 1) << bit), 0, protect);
    return;
  }
  const uint64_t lastIndex = (end - 1) / 8 - dOff / 8;
  if (lastIndex > 1) std::memset(d + 1, 0, static_cast<size_t>(lastIndex - 1));
  Merge(d, HeadMask(dOff), 0, protect);
  Merge(d + lastIndex, TailMask(end), 0, protect);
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
