#include <gtest/gtest.h>

#include <thread>

#include "module/base/ptr_ring_queue.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"

namespace {

void* P(uintptr_t v) { return reinterpret_cast<void*>(v); }

TEST(PtrRingQueueTest, FullRingRefusesThenAcceptsAfterPopInOrder) {
  int64_t live = MxOsControl::LiveBlocks();
  {
    PtrRingQueue ring(1000);
    ASSERT_TRUE(ring.IsValid());
    for (uintptr_t i = 1; i <= 1000; ++i) ASSERT_TRUE(ring.Push(P(i)));
    EXPECT_FALSE(ring.Push(P(1001)));
    EXPECT_EQ(ring.Count(), 1000u);
    void* item = nullptr;
    ASSERT_TRUE(ring.Pop(&item));
    EXPECT_EQ(item, P(1));
    EXPECT_TRUE(ring.Push(P(1001)));  // wraps into the freed slot
    EXPECT_FALSE(ring.Push(P(1002)));
    // Oldest first, across the wrap.
    for (uintptr_t i = 2; i <= 1001; ++i) {
      ASSERT_TRUE(ring.Pop(&item));
      ASSERT_EQ(item, P(i));
    }
    EXPECT_FALSE(ring.Pop(&item));
    EXPECT_EQ(ring.Count(), 0u);
  }
  EXPECT_EQ(MxOsControl::LiveBlocks(), live);
}

// No buffer (negative or zero capacity, failed allocation): every push and pop fails.
TEST(PtrRingQueueTest, RingWithoutBufferRefusesEverything) {
  int64_t live = MxOsControl::LiveBlocks();
  for (int32_t capacity : {-1, 0, 16}) {
    if (capacity == 16) MxOsControl::FailAllocation(1);
    PtrRingQueue ring(capacity);
    EXPECT_FALSE(ring.IsValid()) << capacity;
    EXPECT_FALSE(ring.Push(P(1)));
    void* item = P(7);
    EXPECT_FALSE(ring.Pop(&item));
    EXPECT_EQ(item, P(7));
  }
  MxOsControl::FailAllocation(0);
  EXPECT_EQ(MxOsControl::LiveBlocks(), live);
}

// One producer, one consumer: every item arrives once and in order, through a small ring
// that runs full and empty on nearly every item and a large one that wraps a hundred
// times. The waiting side yields; on a machine whose processors are all busy a yield can
// cost a whole time slice, so the counts stay at what shows the hand-over rather than
// what fills the time.
TEST(PtrRingQueueTest, ProducerAndConsumerThreads) {
  const struct {
    uint32_t capacity;
    uintptr_t items;
  } cases[] = {{8, 4000}, {1024, 100000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    PtrRingQueue ring(c.capacity);
    std::thread producer([&] {
      for (uintptr_t i = 1; i <= c.items;) {
        if (ring.Push(P(i))) {
          ++i;
        } else {
          std::this_thread::yield();  // full: let the consumer run (both may share one core)
        }
      }
    });
    // Every item is taken, right or wrong, so that the producer always ends.
    uintptr_t expected = 1, misplaced = 0;
    while (expected <= c.items) {
      void* item;
      if (ring.Pop(&item)) {
        if (item != P(expected)) ++misplaced;
        ++expected;
      } else {
        std::this_thread::yield();
      }
    }
    producer.join();
    EXPECT_EQ(misplaced, 0u);
    void* extra = nullptr;
    EXPECT_FALSE(ring.Pop(&extra));
  }
}

}  // namespace
