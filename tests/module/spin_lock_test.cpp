#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <new>
#include <thread>

#include "module/base/mx_spin_lock.h"

namespace {

class SpinLockTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    m_saved = CMxSpinLock::InterruptMode();
    CMxSpinLock::SetInterruptMode(GetParam());
  }
  void TearDown() override { CMxSpinLock::SetInterruptMode(m_saved); }
  bool m_saved = false;
};

// Two threads incrementing a plain counter under the lock lose no increment.
TEST_P(SpinLockTest, TwoThreadsLoseNoIncrement) {
  CMxSpinLock lock;
  uint64_t counter = 0;
  constexpr int kRounds = 200000;
  auto work = [&] {
    for (int i = 0; i < kRounds; ++i) {
      CMxSpinLockGuard guard(lock);
      // Read and write apart so that a missing exclusion shows as lost updates.
      uint64_t v = counter;
      std::atomic_signal_fence(std::memory_order_seq_cst);
      counter = v + 1;
    }
  };
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(counter, 2u * kRounds);
}

// A held lock keeps a second locker waiting until it is unlocked.
TEST_P(SpinLockTest, HeldLockBlocksOtherThread) {
  CMxSpinLock lock;
  std::atomic<bool> trying{false}, entered{false};
  lock.Lock();
  std::thread t([&] {
    trying = true;
    lock.Lock();
    entered = true;
    lock.Unlock();
  });
  // The other thread is at the lock (bounded wait); while this one holds it, it stays out
  // however long it spins.
  for (int i = 0; i < 100000 && !trying; ++i) std::this_thread::yield();
  ASSERT_TRUE(trying.load());
  for (int i = 0; i < 1000; ++i) std::this_thread::yield();
  EXPECT_FALSE(entered.load());
  lock.Unlock();
  t.join();
  EXPECT_TRUE(entered.load());
  // Usable again afterwards.
  lock.Lock();
  lock.Unlock();
}

INSTANTIATE_TEST_SUITE_P(Modes, SpinLockTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "InterruptMode" : "OsMode"; });

// In the interrupt mode a lock destroyed while held is released on the way out:
// a fresh lock in the same storage is free.
TEST(SpinLockInterruptMode, DestroyingHeldLockReleasesIt) {
  bool saved = CMxSpinLock::InterruptMode();
  CMxSpinLock::SetInterruptMode(true);
  alignas(CMxSpinLock) unsigned char storage[sizeof(CMxSpinLock)];
  auto* lock = new (storage) CMxSpinLock();
  lock->Lock();
  lock->~CMxSpinLock();
  uint32_t word;
  std::memcpy(&word, storage, sizeof word);
  EXPECT_EQ(word, 0u);
  CMxSpinLock::SetInterruptMode(saved);
}

}  // namespace
