#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "module/base/mx_spin_lock.h"

namespace {

// The lock's mode is decided once at load: these tests run in the mode of this
// process, and SpinLockInterruptMode runs them again in a child whose runtime loads
// the module below user privilege.

// Two threads incrementing a plain counter under the lock lose no increment.
TEST(SpinLockTest, TwoThreadsLoseNoIncrement) {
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
TEST(SpinLockTest, HeldLockBlocksOtherThread) {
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

// Marks the child that RunThisProgramPrivileged starts (read by these tests only).
constexpr char kChildMark[] = "DZ_SPIN_LOCK_PRIVILEGED_CHILD";

// Runs the tests that `filter` selects in a child of this program that preloads the
// privilege answer of a runtime loading the module below user privilege; the child's
// exit status.
int RunThisProgramPrivileged(const char* filter) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e)
    if (std::strncmp(*e, "LD_PRELOAD=", 11) != 0) env.emplace_back(*e);
  std::string preload = "LD_PRELOAD=", mark = kChildMark;
  preload += DZ_PRIVILEGED_OS;
  mark += "=1";
  env.push_back(std::move(preload));
  env.push_back(std::move(mark));
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = "/proc/self/exe", filterArg = "--gtest_filter=";
  filterArg += filter;
  char* argv[] = {program.data(), filterArg.data(), nullptr};
  pid_t pid = 0;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, envp.data()) != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// A module loaded below user privilege locks in the interrupt mode: the lock and
// bit-copy tests pass there too, and a lock destroyed while held is released on the
// way out (a fresh lock in the same storage is free). The stand-in itself runs in
// user space: its own answer leaves the module in the OS lock mode.
TEST(SpinLockInterruptMode, ModuleLoadedBelowUserPrivilege) {
  if (std::getenv(kChildMark) == nullptr) {
    ASSERT_FALSE(OsRunsPrivileged());
    ASSERT_FALSE(CMxSpinLock::InterruptMode());
    EXPECT_EQ(RunThisProgramPrivileged("SpinLockTest.*:SpinLockInterruptMode.*:Kinds/NeighbourBitsTest.*"), 0);
    return;
  }
  ASSERT_TRUE(CMxSpinLock::InterruptMode());
  alignas(CMxSpinLock) unsigned char storage[sizeof(CMxSpinLock)];
  auto* lock = new (storage) CMxSpinLock();
  lock->Lock();
  lock->~CMxSpinLock();
  uint32_t word;
  std::memcpy(&word, storage, sizeof word);
  EXPECT_EQ(word, 0u);
}

}  // namespace
