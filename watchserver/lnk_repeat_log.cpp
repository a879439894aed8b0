#include "watchserver/lnk_repeat_log.h"

#include <cstring>

bool CLnkRepeatLog::Admit(const char* kind, int64_t now, uint32_t* repeats) {
  *repeats = 0;
  CMxSpinLockGuard guard(m_lock);
  for (uint32_t i = 0; i < m_nUsed; ++i) {
    Slot& s = m_slots[i];
    // The same text may stand at more than one address.
    if (s.kind != kind && std::strcmp(s.kind, kind) != 0) continue;
    if (now - s.logged < kInterval && now >= s.logged) {
      if (s.repeats != UINT32_MAX) ++s.repeats;
      return false;
    }
    *repeats = s.repeats;
    s.repeats = 0;
    s.logged = now;
    return true;
  }
  if (m_nUsed < kKinds) m_slots[m_nUsed++] = Slot{kind, now, 0};
  return true;
}
