/*
 * Spin lock whose mode is fixed once from OsRunsPrivileged. Unprivileged, it delegates to the OS
 * spin lock. Privileged, it spins on its own word with interrupts disabled while held, and Unlock
 * restores the flags saved by Lock.
 */
#include "module/base/mx_spin_lock.h"

#include <atomic>

namespace {
const bool g_interruptMode = OsRunsPrivileged();
}

bool CMxSpinLock::InterruptMode() { return g_interruptMode; }

CMxSpinLock::CMxSpinLock() {
  m_record.lockWord = 0;
  m_record.savedFlags = 0;
  if (!g_interruptMode) OsInitializeSpinLockEx(&m_record, false);
}

CMxSpinLock::~CMxSpinLock() {
  if (g_interruptMode) {
    if (std::atomic_ref<uint32_t>(m_record.lockWord).load() != 0) Unlock();
  } else {
    OsDeleteSpinLockEx(&m_record, false);
  }
}

void CMxSpinLock::Lock() {
  if (!g_interruptMode) {
    OsAcquireSpinLockEx(&m_record, false);
    return;
  }
  std::atomic_ref<uint32_t> word(m_record.lockWord);
  uint64_t flags = OsSaveFlagsDisableInterrupts();
  // Interrupts are enabled again between tries, so a waiting CPU still services them.
  while (word.exchange(1, std::memory_order_acquire) == 1) {
    // Take interrupts while waiting.
    OsRestoreFlags(flags);
    OsCpuPause();
    flags = OsSaveFlagsDisableInterrupts();
  }
  // Stored only once the lock is held, so a waiter never overwrites the holder's flags.
  m_record.savedFlags = flags;
}

void CMxSpinLock::Unlock() {
  if (!g_interruptMode) {
    OsReleaseSpinLockEx(&m_record, false);
    return;
  }
  // Read before the word is cleared, because once it is free another CPU may take the lock and
  // store its own flags.
  uint64_t flags = m_record.savedFlags;
  m_record.savedFlags = 0;
  std::atomic_ref<uint32_t>(m_record.lockWord).exchange(0, std::memory_order_release);
  OsRestoreFlags(flags);
}
