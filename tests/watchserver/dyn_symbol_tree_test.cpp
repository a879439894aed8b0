// The tree of a static symbol's dynamic symbols: many paths on one symbol, shared and
// released through the router in a mixed order, keep a balanced tree that finds each
// path again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "symbol_fixture.h"

namespace symtest {
namespace {

constexpr uint32_t kElements = 3000;

std::vector<uint8_t> NameOf(const std::string& s) {
  std::vector<uint8_t> v(s.begin(), s.end());
  v.push_back(0);
  return v;
}

// Heights of the subtrees of every node differ by at most 1, each height is right,
// and the nodes come in strictly increasing order; the node count.
uint32_t CheckTree(const LnkDynSymbolArrayEntry* n, const LnkDynSymbolArrayEntry** previous, int32_t* height) {
  if (n == nullptr) {
    *height = 0;
    return 0;
  }
  int32_t left = 0, right = 0;
  uint32_t count = CheckTree(n->link1, previous, &left);
  if (*previous != nullptr) {
    EXPECT_LT(LnkCompareDynSymbols(*previous, n), 0);
  }
  *previous = n;
  count += 1 + CheckTree(n->link2, previous, &right);
  EXPECT_LE(std::abs(left - right), 1);
  *height = 1 + std::max(left, right);
  EXPECT_EQ(n->height, *height);
  return count;
}

class DynSymbolTree : public SymbolTest {
 protected:
  void SetUp() override {
    SymbolTest::SetUp();
    dztest::LnkTableBuilder t;
    t.Array("ARR_BYTE", "BYTE", kElements, {{0, kElements}});
    t.Symbol("MAIN.bytes", "ARR_BYTE", kByteGroup, 0, kElements);
    ASSERT_EQ(Download(t.Download2(0, 2 * kElements)), 0u);
  }
  uint32_t Handle(uint32_t i) {
    msgtest::Event e = Request("RW", LnkGroup::HandleByName, 0, 4, NameOf("MAIN.bytes[" + std::to_string(i) + "]"));
    return e.result == 0 && e.data.size() == 4 ? HopGetU32(e.data.data()) : 0;
  }
  // Checks the symbol's tree; its node count.
  uint32_t Check() {
    CLnkSymbolData* data = device.AcquireSymbolData();
    data->Pools().Lock();
    const LnkSymbolIndexEntry* s = data->FindSymbol("MAIN.bytes", 10);
    const LnkDynSymbolArrayEntry* previous = nullptr;
    int32_t height = 0;
    const uint32_t count = CheckTree(static_cast<const LnkDynSymbolArrayEntry*>(s->dynamicRoot), &previous, &height);
    // An AVL tree of n nodes is at most 1.44 log2(n + 2) high.
    EXPECT_LE(height, int32_t(1.4405 * std::log2(count + 2.0)));
    data->Pools().Unlock();
    data->Release();
    return count;
  }
};

TEST_F(DynSymbolTree, ManyPathsOnOneSymbolStayBalancedSharedAndFound) {
  std::vector<uint32_t> order(kElements);
  for (uint32_t i = 0; i < kElements; ++i) order[i] = i;
  std::mt19937 random(7);
  std::shuffle(order.begin(), order.end(), random);
  std::vector<uint32_t> handles(kElements);
  for (uint32_t i : order) ASSERT_NE(handles[i] = Handle(i), 0u) << i;
  EXPECT_EQ(Check(), kElements);
  // The same path again shares the entry, found in the tree.
  for (uint32_t i = 0; i < kElements; i += 7) EXPECT_EQ(Handle(i), handles[i]) << i;
  for (uint32_t i = 0; i < kElements; i += 7) EXPECT_EQ(Request("W", LnkGroup::ReleaseHandle, handles[i], 0, {}).result, 0u);

  // Released in another mixed order: two of every three leave the tree.
  std::shuffle(order.begin(), order.end(), random);
  uint32_t left = kElements;
  for (uint32_t i : order) {
    if (i % 3 == 0) continue;
    ASSERT_EQ(Request("W", LnkGroup::ReleaseHandle, handles[i], 0, {}).result, 0u) << i;
    --left;
  }
  EXPECT_EQ(Check(), left);
  for (uint32_t i = 0; i < kElements; i += 3) EXPECT_EQ(Handle(i), handles[i]) << i;  // still there, shared
  for (uint32_t i = 1; i < kElements; i += 3) EXPECT_NE(Handle(i), handles[i]) << i;  // a new entry
  EXPECT_EQ(Check(), left + (kElements + 1) / 3);
}

}  // namespace
}  // namespace symtest
