// The module's spin lock. Normally over the OS spin-lock functions; when the module
// runs below user privilege (decided once at load) every lock disables interrupts
// and spins on an atomic exchange instead, taking interrupts between attempts.
#pragma once
#include <cstdint>

#include "os/mx_os.h"

class CMxSpinLock {
 public:
  CMxSpinLock();
  ~CMxSpinLock();
  CMxSpinLock(const CMxSpinLock&) = delete;
  CMxSpinLock& operator=(const CMxSpinLock&) = delete;

  void Lock();
  void Unlock();

  // Module-wide mode, decided once at load from the privilege the module runs with.
  static bool InterruptMode();

 private:
  OsSpinLockRecord m_record;
};

class CMxSpinLockGuard {
 public:
  explicit CMxSpinLockGuard(CMxSpinLock& lock) : m_lock(lock) { m_lock.Lock(); }
  ~CMxSpinLockGuard() { m_lock.Unlock(); }
  CMxSpinLockGuard(const CMxSpinLockGuard&) = delete;
  CMxSpinLockGuard& operator=(const CMxSpinLockGuard&) = delete;

 private:
  CMxSpinLock& m_lock;
};
