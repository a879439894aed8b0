// Lines that a failure repeats: the first line of a kind goes out at once; the same
// kind again within a minute is only counted, and the next line of that kind after the
// minute carries the count. A kind is the line's format text.
#pragma once
#include <cstdint>

#include "module/base/mx_spin_lock.h"

class CLnkRepeatLog {
 public:
  // Minute in the 100-ns ticks of the server's clock.
  static constexpr int64_t kInterval = 60LL * 10000000LL;
  static constexpr uint32_t kKinds = 48;

  // Whether a line of `kind` goes out at `now`; *repeats the lines of that kind left
  // out since the last one that went out. Kinds past the table always go out.
  bool Admit(const char* kind, int64_t now, uint32_t* repeats);

 private:
  struct Slot {
    const char* kind;
    int64_t logged;
    uint32_t repeats;
  };
  Slot m_slots[kKinds] = {};
  uint32_t m_nUsed = 0;
  CMxSpinLock m_lock;
};
