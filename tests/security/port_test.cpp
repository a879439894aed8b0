// Platform functions given to the cryptographic library.
#include <gtest/gtest.h>

#include <cstring>

#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "security/mx_tls_port.h"
#include "security/mx_tls_security.h"
#include "tests/support/result_print.h"

namespace {

int64_t g_now = 0;
int64_t ReadClock(void*) { return g_now; }

TEST(TlsPort, TimeIsUnixSecondsRoundedTowardZero) {
  MxOsControl::SetClock(&ReadClock, nullptr);
  struct Case {
    int64_t ticks, seconds;
  } cases[] = {{116444736000000000LL, 0},
               {116444736010000000LL, 1},
               {116444736019999999LL, 1},
               {116444735990000001LL, 0},  // toward zero, not floor
               {116444735980000000LL, -2},
               {133862484305000000LL, 1741774830}};
  for (const Case& c : cases) {
    g_now = c.ticks;
    int64_t stored = 12345;
    EXPECT_EQ(MxTlsPlatformTime(&stored), c.seconds) << c.ticks;
    EXPECT_EQ(stored, c.seconds);
    EXPECT_EQ(MxTlsPlatformTime(nullptr), c.seconds);
  }
  MxOsControl::SetClock(nullptr, nullptr);
}

TEST(TlsPort, SnprintfReportsCutTextAsFailure) {
  char buf[8];
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(MxTlsPlatformSnprintf(buf, 4, "%s", "abc"), 3);
  EXPECT_STREQ(buf, "abc");
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(MxTlsPlatformSnprintf(buf, 4, "%s", "abcd"), -1);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(buf[4], 'x');  // nothing past size
  EXPECT_EQ(MxTlsPlatformSnprintf(buf, 4, "%d", 123456), -1);
  EXPECT_STREQ(buf, "123");
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(MxTlsPlatformSnprintf(buf, 0, "%s", "a"), -1);
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(MxTlsPlatformSnprintf(nullptr, 4, "%s", "a"), -1);
  EXPECT_EQ(MxTlsPlatformSnprintf(buf, 4, nullptr), -1);
  EXPECT_EQ(buf[0], 'x');
}

TEST(TlsPort, CallocChecksOverflowAndZeroesThroughTheRuntimeAllocator) {
  const uint64_t before = MxOsControl::AllocationCount();
  EXPECT_EQ(MxTlsPlatformCalloc(0x100000000ULL, 0x100000000ULL), nullptr);
  EXPECT_EQ(MxTlsPlatformCalloc(SIZE_MAX, 2), nullptr);
  EXPECT_EQ(MxOsControl::AllocationCount(), before);  // nothing was asked of the allocator

  const int64_t live = MxOsControl::LiveBlocks();
  auto* p = static_cast<uint8_t*>(MxTlsPlatformCalloc(16, 4));
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(MxOsControl::LiveBlocks(), live + 1);
  for (int i = 0; i < 64; ++i) ASSERT_EQ(p[i], 0);
  MxTlsPlatformFree(p);
  EXPECT_EQ(MxOsControl::LiveBlocks(), live);

  MxOsControl::FailAllocation(1);
  EXPECT_EQ(MxTlsPlatformCalloc(1, 1), nullptr);
  MxOsControl::FailAllocation(0);
}

TEST(TlsPort, FailingRandomSourceFailsPollEntropyAndInit) {
  uint8_t out[64];
  size_t produced = 0;
  EXPECT_EQ(mbedtls_hardware_poll(nullptr, out, sizeof out, &produced), 0);
  EXPECT_EQ(produced, sizeof out);
  EXPECT_EQ(MxTlsEntropyGather(nullptr, out, 48), 0);
  EXPECT_NE(MxTlsEntropyGather(nullptr, out, 65), 0);

  MxOsControl::SetRandomFailure(true);
  EXPECT_EQ(mbedtls_hardware_poll(nullptr, out, sizeof out, &produced), -1);
  EXPECT_NE(MxTlsEntropyGather(nullptr, out, 48), 0);
  {
    CMxTlsSecurity sec;
    EXPECT_EQ(sec.Init(MxComPtr<IMxObjectServer>(), 0), MX_E_CRYPTO);
    uint8_t nonce[16];
    EXPECT_EQ(sec.GetRandom(nonce, sizeof nonce), MX_E_CRYPTO);
  }
  MxOsControl::SetRandomFailure(false);

  CMxTlsSecurity sec;
  ASSERT_EQ(sec.Init(MxComPtr<IMxObjectServer>(), 0), MX_OK);
  // Nonces of every size the owners draw, and more than one generator request.
  uint8_t a[2000] = {}, b[2000] = {};
  for (uint32_t n : {4u, 16u, 32u, 2000u}) {
    ASSERT_EQ(sec.GetRandom(a, n), MX_OK);
    ASSERT_EQ(sec.GetRandom(b, n), MX_OK);
    EXPECT_NE(std::memcmp(a, b, n), 0) << n;
  }
  EXPECT_NE(std::memcmp(a + 1500, b + 1500, 500), 0);
}

}  // namespace
