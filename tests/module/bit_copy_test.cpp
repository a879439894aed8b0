#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "module/base/bit_copy.h"
#include "module/base/module_globals.h"
#include "table.h"
#include "tests/support/result_print.h"

namespace {

bool GetBit(const std::vector<uint8_t>& b, uint64_t k) { return (b[k / 8] >> (k % 8)) & 1; }
void SetBit(std::vector<uint8_t>& b, uint64_t k, bool v) {
  if (v) b[k / 8] |= uint8_t(1u << (k % 8));
  else b[k / 8] &= uint8_t(~(1u << (k % 8)));
}

bool Served(uint32_t kind) {
  uint32_t k = kind >= 14 ? kind - 14 : kind;
  return kind < 28 && k >= 1 && k <= 10;
}

// One bit (or byte) at a time: what each kind must do to dst.
void Model(uint32_t kind, uint32_t length, std::vector<uint8_t>& dst, const std::vector<uint8_t>& src,
           uint32_t dOff, uint32_t sOff) {
  bool clear = kind >= 14;
  uint32_t k = clear ? kind - 14 : kind;
  if (k == 8) return;
  if (k == 1 || (k >= 4 && k <= 7)) {
    uint32_t n = k == 1 ? length : 1u << (k - 4);
    for (uint32_t i = 0; i < n; ++i) dst[dOff + i] = clear ? 0 : src[sOff + i];
    return;
  }
  for (uint32_t i = 0; i < length; ++i) SetBit(dst, dOff + i, clear ? false : GetBit(src, sOff + i));
}

// Bytes a case touches: exact buffers, so that a read or write past them is caught
// under the address sanitizer.
size_t Needed(uint32_t kind, uint32_t length, uint32_t offset) {
  uint32_t k = kind >= 14 ? kind - 14 : kind;
  if (k == 1) return offset + length;
  if (k >= 4 && k <= 7) return offset + (1u << (k - 4));
  return (offset + length + 7) / 8;
}

TEST(BitCopyTest, EveryKindMatchesOneBitAtATimeModel) {
  std::mt19937 rng(12345);
  for (uint32_t kind = 0; kind < 28; ++kind) {
    for (uint32_t dOff = 0; dOff < 16; ++dOff) {
      for (uint32_t sOff = 0; sOff < 16; ++sOff) {
        for (uint32_t length = 0; length <= 40; ++length) {
          std::vector<uint8_t> src(std::max<size_t>(Needed(kind, length, sOff), 1));
          std::vector<uint8_t> dst(std::max<size_t>(Needed(kind, length, dOff), 1));
          for (auto& b : src) b = uint8_t(rng());
          for (auto& b : dst) b = uint8_t(rng());
          std::vector<uint8_t> expect = dst;
          MxResult r = CopyProcessImageBits(length, kind, dst.data(), src.data(), dOff, sOff);
          if (!Served(kind)) {
            ASSERT_EQ(r, MX_E_INVALID_PARAM) << "kind " << kind;
            ASSERT_EQ(dst, expect) << "kind " << kind;
            continue;
          }
          ASSERT_EQ(r, MX_OK);
          Model(kind, length, expect, src, dOff, sOff);
          ASSERT_EQ(dztest::ToHex(dst), dztest::ToHex(expect))
              << "kind " << kind << " length " << length << " dst offset " << dOff << " src offset " << sOff;
        }
      }
    }
  }
}

// Long runs, where the bytes between the edges are moved in words.
TEST(BitCopyTest, LongRunsMatchTheModel) {
  std::mt19937 rng(4242);
  for (uint32_t kind : {2u, 3u, 9u, 10u, 14u + 3u, 14u + 10u}) {
    for (uint32_t dOff = 0; dOff < 16; ++dOff) {
      for (uint32_t sOff = 0; sOff < 16; ++sOff) {
        for (uint32_t length = 41; length <= 200; length += 3) {
          std::vector<uint8_t> src(Needed(kind, length, sOff));
          std::vector<uint8_t> dst(Needed(kind, length, dOff));
          for (auto& b : src) b = uint8_t(rng());
          for (auto& b : dst) b = uint8_t(rng());
          std::vector<uint8_t> expect = dst;
          Model(kind, length, expect, src, dOff, sOff);
          ASSERT_EQ(CopyProcessImageBits(length, kind, dst.data(), src.data(), dOff, sOff), MX_OK);
          ASSERT_EQ(dztest::ToHex(dst), dztest::ToHex(expect))
              << "kind " << kind << " length " << length << " dst offset " << dOff << " src offset " << sOff;
        }
      }
    }
  }
}

// Source and destination in the same buffer: the result is as if the source had
// been read completely first.
TEST(BitCopyTest, OverlappingRangesCopyAsThroughABuffer) {
  std::mt19937 rng(777);
  for (uint32_t kind : {2u, 3u, 9u, 10u, 1u}) {
    for (uint32_t dOff = 0; dOff < 16; ++dOff) {
      for (uint32_t sOff = 0; sOff < 16; ++sOff) {
        for (uint32_t length = 1; length <= 160; length += length < 40 ? 1 : 9) {
          std::vector<uint8_t> buf(kind == 1 ? 200 : 24);
          for (auto& b : buf) b = uint8_t(rng());
          std::vector<uint8_t> expect = buf;
          const std::vector<uint8_t> before = buf;
          Model(kind, length, expect, before, dOff, sOff);
          ASSERT_EQ(CopyProcessImageBits(length, kind, buf.data(), buf.data(), dOff, sOff), MX_OK);
          ASSERT_EQ(dztest::ToHex(buf), dztest::ToHex(expect))
              << "kind " << kind << " length " << length << " dst offset " << dOff << " src offset " << sOff;
        }
      }
    }
  }
}

// kind | length | dst offset | src offset | dst before | src | dst after | result
TEST(BitCopyTest, EdgeCaseTable) {
  for (const auto& row : dztest::LoadTable("bit_copy_edges.txt")) {
    SCOPED_TRACE("bit_copy_edges.txt line " + std::to_string(row.line));
    std::vector<uint8_t> dst = dztest::Hex(row[4]);
    std::vector<uint8_t> src = dztest::Hex(row[5]);
    MxResult r = CopyProcessImageBits(uint32_t(dztest::Int(row[1])), uint32_t(dztest::Int(row[0])), dst.data(),
                                      src.empty() ? nullptr : src.data(), uint32_t(dztest::Int(row[2])),
                                      uint32_t(dztest::Int(row[3])));
    EXPECT_EQ(r, MxResult::FromWord(uint32_t(dztest::Int(row[7]))));
    EXPECT_EQ(dztest::ToHex(dst), dztest::ToHex(dztest::Hex(row[6])));
  }
}

TEST(BitCopyTest, MissingBuffersAreRefusedWhenThereIsWork) {
  uint8_t b[8] = {};
  EXPECT_EQ(CopyProcessImageBits(3, 3, nullptr, b, 0, 0), MX_E_POINTER);
  EXPECT_EQ(CopyProcessImageBits(3, 3, b, nullptr, 0, 0), MX_E_POINTER);
  EXPECT_EQ(CopyProcessImageBits(1, 6, b, nullptr, 0, 0), MX_E_POINTER);
  EXPECT_EQ(CopyProcessImageBits(3, 14 + 3, b, nullptr, 0, 0), MX_OK);  // a clear needs no source
  EXPECT_EQ(CopyProcessImageBits(0, 3, nullptr, nullptr, 0, 0), MX_OK);
  EXPECT_EQ(CopyProcessImageBits(5, 8, nullptr, nullptr, 0, 0), MX_OK);
}

// ---- neighbouring bits written from two threads ----------------------------------------

std::mutex g_hookMutex;
std::atomic<int> g_enters{0};
std::atomic<int> g_leaves{0};
std::atomic<int> g_badTokens{0};
uint64_t HookEnter() {
  g_hookMutex.lock();
  ++g_enters;
  return 0xC0FFEE;
}
int HookLeave(uint64_t token) {
  if (token != 0xC0FFEE) ++g_badTokens;
  ++g_leaves;
  g_hookMutex.unlock();
  return 0;
}

// Without hooks the copy guards itself (an OS spin lock, or in the interrupt mode of a
// module loaded below user privilege the lock word with interrupts off: the spin-lock
// tests run these again in such a child).
enum class Guard { Own, Hooks };

class NeighbourBitsTest : public ::testing::TestWithParam<std::tuple<uint32_t, Guard>> {
 protected:
  void SetUp() override {
    if (std::get<1>(GetParam()) == Guard::Hooks) ModuleSetBitCopyHooks(HookEnter, HookLeave);
  }
  void TearDown() override { ModuleSetBitCopyHooks(nullptr, nullptr); }
};

// Thread A owns bits 2..13, thread B bits 14..25; byte 1 holds bits of both. Each
// thread keeps writing new values into its bits and reads them back: a lost update
// shows as a read-back that differs.
TEST_P(NeighbourBitsTest, NoUpdateIsLost) {
  const uint32_t kind = std::get<0>(GetParam());
  alignas(8) uint8_t image[4] = {0x03, 0x00, 0x00, 0xFC};  // bits outside both ranges set
  std::atomic<int> mismatches{0};
  constexpr int kRounds = 100000;
  auto worker = [&](uint32_t offset, uint32_t seed) {
    uint8_t src[4];
    uint8_t back[4];
    for (int i = 0; i < kRounds; ++i) {
      uint32_t v = (seed * 2654435761u) ^ (uint32_t(i) * 40503u);
      std::memcpy(src, &v, 4);
      // Equal alignment for kind 2: the source bits sit at the same bit position.
      ASSERT_EQ(CopyProcessImageBits(12, kind, image, src, offset, offset), MX_OK);
      std::memset(back, 0, 4);
      EXPECT_EQ(CopyProcessImageBits(12, 10, back, image, offset, offset), MX_OK);
      for (uint32_t b = offset; b < offset + 12; ++b) {
        if (((back[b / 8] >> (b % 8)) & 1) != ((src[b / 8] >> (b % 8)) & 1)) {
          ++mismatches;
          break;
        }
      }
    }
  };
  std::thread a(worker, 2, 1), b(worker, 14, 2);
  a.join();
  b.join();
  EXPECT_EQ(mismatches.load(), 0);
  EXPECT_EQ(image[0] & 0x03, 0x03);
  EXPECT_EQ(image[3] & 0xFC, 0xFC);
  if (std::get<1>(GetParam()) == Guard::Hooks) {
    EXPECT_GT(g_enters.load(), 0);
    EXPECT_EQ(g_enters.load(), g_leaves.load());
    EXPECT_EQ(g_badTokens.load(), 0);
  }
}

std::string NeighbourName(const ::testing::TestParamInfo<std::tuple<uint32_t, Guard>>& info) {
  static const char* const kGuards[] = {"OwnLock", "Hooks"};
  return "Kind" + std::to_string(std::get<0>(info.param)) + "_" + kGuards[int(std::get<1>(info.param))];
}

INSTANTIATE_TEST_SUITE_P(Kinds, NeighbourBitsTest,
                         ::testing::Combine(::testing::Values(2u, 3u),
                                            ::testing::Values(Guard::Own, Guard::Hooks)),
                         NeighbourName);

// The first and last byte of a range go through the critical section, even when
// fully covered; the bytes between do not.
TEST(BitCopyHooksTest, EnterRunsOncePerEdgeByte) {
  ModuleSetBitCopyHooks(HookEnter, HookLeave);
  struct Case {
    uint32_t kind, length, dOff, sOff;
    int edges;
  };
  const Case cases[] = {
      {2, 12, 4, 4, 2},       // two edge bytes, nothing between
      {2, 12, 2, 2, 2},
      {2, 32, 0, 0, 2},       // four whole bytes: two edges, two between
      {3, 16, 0, 5, 2},
      {3, 3, 5, 1, 1},        // inside one byte
      {3, 8, 8, 3, 1},
      {9, 12, 2, 2, 0},       // unprotected kinds never enter
      {10, 12, 2, 3, 0},
      {14 + 2, 12, 2, 0, 2},  // protected clear
      {14 + 3, 40, 0, 0, 2},
      {14 + 10, 12, 2, 0, 0},
  };
  for (const Case& c : cases) {
    uint8_t dst[8] = {}, src[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    int before = g_enters.load();
    ASSERT_EQ(CopyProcessImageBits(c.length, c.kind, dst, src, c.dOff, c.sOff), MX_OK);
    EXPECT_EQ(g_enters.load() - before, c.edges) << "kind " << c.kind << " length " << c.length << " at " << c.dOff;
  }
  EXPECT_EQ(g_enters.load(), g_leaves.load());
  ModuleSetBitCopyHooks(nullptr, nullptr);
}

// A leave hook without an enter hook is never called: the module's own lock is
// used and released instead.
TEST(BitCopyHooksTest, LeaveWithoutEnterIsNotCalled) {
  ModuleSetBitCopyHooks(nullptr, HookLeave);
  int before = g_leaves.load();
  uint8_t dst[2] = {}, src[2] = {0xFF, 0xFF};
  for (int i = 0; i < 3; ++i) ASSERT_EQ(CopyProcessImageBits(5, 3, dst, src, 2, 0), MX_OK);
  EXPECT_EQ(g_leaves.load(), before);
  EXPECT_EQ(dst[0], 0x7C);
  ModuleSetBitCopyHooks(nullptr, nullptr);
}

}  // namespace
