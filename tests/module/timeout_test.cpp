/*
 * Tests Timeout against a fake clock and GetAreaPointer against a table file. The fixture installs
 * FakeClock through MxOsControl::SetClock before each test, so every clock read by Timeout returns
 * m_clock.now and counts itself. The tests can then move time at will and prove when the clock is
 * not consulted.
 */
#include <gtest/gtest.h>

#include "module/base/timeout.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "table.h"
#include "tests/support/result_print.h"

namespace {

struct FakeClock {
  int64_t now = 132000000000000000LL;
  int reads = 0;
  // This is static so it fits the plain function-pointer hook. The fixture is passed back as self,
  // and the read counter lets tests check that a latched or zero-period timeout skips the clock.
  static int64_t Read(void* self) {
    auto* c = static_cast<FakeClock*>(self);
    ++c->reads;
    return c->now;
  }
};

class TimeoutTest : public ::testing::Test {
 protected:
  void SetUp() override { MxOsControl::SetClock(&FakeClock::Read, &m_clock); }
  // Clearing the hook keeps later code from calling into m_clock after the fixture is destroyed.
  void TearDown() override { MxOsControl::SetClock(nullptr, nullptr); }
  FakeClock m_clock;
};

TEST_F(TimeoutTest, ExpiresStrictlyAfterThePeriodAndLatches) {
  Timeout t;
  t.Start(10);
  EXPECT_EQ(t.period, 100000);
  EXPECT_EQ(t.startTime, m_clock.now);
  const int64_t start = m_clock.now;
  EXPECT_FALSE(t.IsExpired());
  // Start(10) gives a period of 10 × 10000 = 100000. An elapsed time equal to the period is still
  // not expired, so the comparison is strict.
  m_clock.now = start + 100000;  // exactly the period
  EXPECT_FALSE(t.IsExpired());
  EXPECT_EQ(t.lastReading, start + 100000);
  m_clock.now = start + 100001;
  EXPECT_TRUE(t.IsExpired());
  // Latched: the clock going back does not undo it, and it is not read any more.
  m_clock.now = start;
  int reads = m_clock.reads;
  EXPECT_TRUE(t.IsExpired());
  EXPECT_EQ(m_clock.reads, reads);
  // A new start clears the latch.
  t.Start(1);
  EXPECT_FALSE(t.IsExpired());
}

TEST_F(TimeoutTest, ZeroPeriodStartsExpiredWithoutReadingTheClock) {
  Timeout t;
  t.Start(0);
  int reads = m_clock.reads;
  EXPECT_TRUE(t.IsExpired());
  EXPECT_EQ(m_clock.reads, reads);
}

TEST_F(TimeoutTest, LongestPeriodAndClockJumps) {
  Timeout t;
  t.Start(0xFFFFFFFFu);  // 2^32 - 1 ms does not overflow the 100-ns period
  EXPECT_EQ(t.period, int64_t(0xFFFFFFFFu) * 10000);
  m_clock.now -= 1000000000;  // clock set back: not expired
  EXPECT_FALSE(t.IsExpired());
  // INT64_MIN minus the start overflows. Its sign is negative, so the timeout reads as not
  // expired.
  m_clock.now = INT64_MIN;  // a difference that does not fit counts by its sign
  EXPECT_FALSE(t.IsExpired());
  t.Start(1);
  // INT64_MAX − (INT64_MIN + 5) overflows positive, so the timeout reads as expired.
  t.startTime = INT64_MIN + 5;
  m_clock.now = INT64_MAX;
  EXPECT_TRUE(t.IsExpired());
}

TEST(GetAreaPointerTest, Table) {
  uint8_t area[16] = {};
  for (const auto& row : dztest::LoadTable("area_pointer.txt")) {
    SCOPED_TRACE("area_pointer.txt line " + std::to_string(row.line));
    uint32_t length = uint32_t(dztest::Int(row[2]));
    uint8_t* pointer = nullptr;
    // Row layout: columns 0, 1 and 5 are passed straight through. Column 2 is the length in and
    // column 7 the length out. Column 3 chooses whether a pointer output is given and column 4
    // whether the area is. Column 6 is the result, and column 8 is the expected offset into area,
    // or "-" for null.
    MxResult r = GetAreaPointer(dztest::Int(row[4]) ? area : nullptr, uint32_t(dztest::Int(row[0])),
                                uint32_t(dztest::Int(row[1])), &length, dztest::Int(row[3]) ? &pointer : nullptr,
                                uint32_t(dztest::Int(row[5])));
    EXPECT_EQ(r, MxResult::FromWord(uint32_t(dztest::Int(row[6]))));
    EXPECT_EQ(length, uint32_t(dztest::Int(row[7])));
    uint8_t* expected = row[8] == "-" ? nullptr : area + dztest::Int(row[8]);
    EXPECT_EQ(pointer, expected);
  }
  // A null length pointer is refused with MX_E_POINTER.
  EXPECT_EQ(GetAreaPointer(area, 16, 0, nullptr, nullptr, 0), MX_E_POINTER);
}

}  // namespace
