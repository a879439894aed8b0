#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "fake_object.h"
#include "module/base/hash_map.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "tests/support/hash_map_walk.h"
#include "tests/support/result_print.h"

using dztest::FakeObject;

namespace {

void* V(uintptr_t v) { return reinterpret_cast<void*>(v); }

// Every test checks that the maps give back every block they took.
class MapTest : public ::testing::Test {
 protected:
  void SetUp() override { m_live = MxOsControl::LiveBlocks(); }
  void TearDown() override {
    MxOsControl::FailAllocation(0);
    EXPECT_EQ(MxOsControl::LiveBlocks(), m_live);
  }
  int64_t m_live = 0;
};

std::map<uint32_t, uintptr_t> Walk(HashMapU32& map) {
  std::map<uint32_t, uintptr_t> seen;
  uint32_t key;
  void* value;
  for (bool more = map.First(&key, &value); more; more = map.Next(&key, &value)) {
    EXPECT_TRUE(seen.emplace(key, reinterpret_cast<uintptr_t>(value)).second) << "key visited twice: " << key;
  }
  return seen;
}

// ---- HashMapU32 -------------------------------------------------------------------------

TEST_F(MapTest, U32FillsPoolRefusesOneMoreAndStillReplaces) {
  HashMapU32 map(10, 97);
  ASSERT_TRUE(map.IsValid());
  for (uint32_t k = 0; k < 10; ++k) EXPECT_TRUE(map.Insert(1000 + k * 7, V(k + 1)));
  EXPECT_EQ(map.Count(), 10u);
  EXPECT_FALSE(map.Insert(5, V(99)));
  EXPECT_FALSE(map.Contains(5));
  // Replacing the value of a present key needs no node.
  EXPECT_TRUE(map.Insert(1000, V(42)));
  EXPECT_EQ(map.Count(), 10u);
  void* value = nullptr;
  ASSERT_TRUE(map.Find(1000, &value));
  EXPECT_EQ(value, V(42));
  // A removal frees exactly one node for a new key.
  EXPECT_TRUE(map.Remove(1000 + 3 * 7));
  EXPECT_FALSE(map.Remove(1000 + 3 * 7));
  EXPECT_TRUE(map.Insert(5, V(55)));
  EXPECT_FALSE(map.Insert(6, V(66)));
  ASSERT_TRUE(map.Find(5, &value));
  EXPECT_EQ(value, V(55));
  EXPECT_FALSE(map.Find(1000 + 3 * 7, &value));
}

// Keys that share a bucket are kept apart; removing from the middle, head and tail
// of the chain leaves the others reachable.
TEST_F(MapTest, U32CollisionsInOneBucket) {
  HashMapU32 map(8, 7);
  const uint32_t keys[] = {3, 10, 17, 24, 31};  // all 3 modulo 7
  for (uint32_t k : keys) ASSERT_TRUE(map.Insert(k, V(k * 2)));
  std::set<uint32_t> present(std::begin(keys), std::end(keys));
  // Chains push at the head: 31 is first, 3 last, 17 in the middle.
  for (uint32_t removed : {17u, 31u, 3u}) {
    ASSERT_TRUE(map.Remove(removed));
    present.erase(removed);
    for (uint32_t k : keys) {
      void* value = nullptr;
      EXPECT_EQ(map.Find(k, &value), present.count(k) == 1) << "key " << k << " after removing " << removed;
      if (present.count(k) == 1) {
        EXPECT_EQ(value, V(k * 2));
      }
    }
  }
  EXPECT_EQ(map.Count(), 2u);
  EXPECT_EQ(map.FindById(24, nullptr), 1);
  EXPECT_EQ(map.FindById(4, nullptr), 0);
}

// Removing the entry a walk stands on, then continuing, visits every remaining entry
// exactly once, whatever position in its chain the entry had.
TEST_F(MapTest, U32WalkSurvivesRemovalOfCurrentEntry) {
  for (uint32_t victimIndex = 0; victimIndex < 12; ++victimIndex) {
    HashMapU32 map(20, 5);
    std::map<uint32_t, uintptr_t> all;
    for (uint32_t k = 0; k < 12; ++k) {
      uint32_t key = k * 3 + 1;  // several per bucket, some buckets empty
      ASSERT_TRUE(map.Insert(key, V(key + 100)));
      all[key] = key + 100;
    }
    std::map<uint32_t, uintptr_t> seen;
    uint32_t key;
    void* value;
    uint32_t step = 0;
    for (bool more = map.First(&key, &value); more; more = map.Next(&key, &value), ++step) {
      ASSERT_TRUE(seen.emplace(key, reinterpret_cast<uintptr_t>(value)).second) << "visited twice: " << key;
      if (step == victimIndex) {
        ASSERT_TRUE(map.Remove(key));
      }
    }
    EXPECT_EQ(seen, all) << "victim " << victimIndex;
    EXPECT_EQ(map.Count(), 11u);
  }
}

TEST_F(MapTest, U32WalkUnderCallerLockWithRemovals) {
  HashMapU32 map(16, 4);
  for (uint32_t k = 0; k < 16; ++k) ASSERT_TRUE(map.Insert(k, V(k)));
  map.Lock();
  uint32_t key;
  std::set<uint32_t> seen;
  for (bool more = map.FirstLocked(&key, nullptr); more; more = map.NextLocked(&key, nullptr)) {
    seen.insert(key);
    if (key % 2 == 0) {
      EXPECT_TRUE(map.RemoveLocked(key));
    }
  }
  map.Unlock();
  EXPECT_EQ(seen.size(), 16u);
  EXPECT_EQ(map.Count(), 8u);
  EXPECT_EQ(Walk(map).size(), 8u);
}

TEST_F(MapTest, U32ResetMakesEveryNodeAvailable) {
  HashMapU32 map(6, 3);
  ASSERT_TRUE(map.Grow(4));
  for (uint32_t k = 0; k < 10; ++k) ASSERT_TRUE(map.Insert(k, V(1)));
  EXPECT_FALSE(map.Insert(10, V(1)));
  map.Reset();
  EXPECT_EQ(map.Count(), 0u);
  EXPECT_TRUE(Walk(map).empty());
  for (uint32_t k = 100; k < 110; ++k) EXPECT_TRUE(map.Insert(k, V(k)));
  EXPECT_FALSE(map.Insert(110, V(1)));
  EXPECT_EQ(Walk(map).size(), 10u);
}

TEST_F(MapTest, U32GrowAddsNodes) {
  HashMapU32 map(2, 97);
  ASSERT_TRUE(map.Insert(1, V(1)));
  ASSERT_TRUE(map.Insert(2, V(2)));
  EXPECT_FALSE(map.Insert(3, V(3)));
  ASSERT_TRUE(map.Grow(0));  // five times the current total
  EXPECT_EQ(map.NodeTotal(), 12u);
  for (uint32_t k = 3; k <= 12; ++k) EXPECT_TRUE(map.Insert(k, V(k)));
  EXPECT_FALSE(map.Insert(13, V(13)));
  MxOsControl::FailAllocation(1);
  EXPECT_FALSE(map.Grow(1));
  EXPECT_EQ(map.NodeTotal(), 12u);
  EXPECT_EQ(Walk(map).size(), 12u);
}

// Interface values: the map holds one reference per stored value.
TEST_F(MapTest, U32InterfaceValuesKeepReferencesBalanced) {
  FakeObject a, b;
  {
    HashMapU32 map(1, 97);
    EXPECT_EQ(map.SetAt(7, &a), MX_OK);
    EXPECT_EQ(a.Refs(), 1);
    EXPECT_EQ(map.SetAt(7, &b), MX_OK);  // replaces: a released, b referenced
    EXPECT_EQ(a.Refs(), 0);
    EXPECT_EQ(b.Refs(), 1);
    EXPECT_EQ(map.SetAt(8, &a), MX_E_OUTOFMEMORY);
    EXPECT_EQ(a.Refs(), 0);
    EXPECT_EQ(map.SetAt(8, &a, 3), MX_OK);  // the growing form adds nodes and retries
    EXPECT_EQ(a.Refs(), 1);
    MxComPtr<IMxBase> found;
    EXPECT_EQ(map.FindInterfaceById(7, found), 1);
    EXPECT_EQ(found.Get(), &b);
    EXPECT_EQ(b.Refs(), 2);
    EXPECT_EQ(map.FindInterfaceById(9, found), 0);
    EXPECT_EQ(found.Get(), &b);  // untouched when absent
    MxComPtr<IMxBase> looked;
    EXPECT_EQ(map.LookupRef(9, looked), MX_E_INVALID_PARAM);
    EXPECT_EQ(map.LookupRef(8, looked), MX_OK);
    EXPECT_EQ(a.Refs(), 2);
    looked.Release();
    found.Release();
    EXPECT_TRUE(map.RemoveRef(7));
    EXPECT_TRUE(map.RemoveRef(8));
    EXPECT_FALSE(map.RemoveRef(8));
  }
  EXPECT_EQ(a.Refs(), 0);
  EXPECT_EQ(b.Refs(), 0);
}

// Threads inserting and removing their own keys share the chains and the free list:
// nothing is lost or found twice, and every node comes back.
TEST_F(MapTest, U32ConcurrentInsertAndRemove) {
  HashMapU32 map(64, 7);
  std::atomic<int> errors{0};
  auto worker = [&](uint32_t base) {
    for (int round = 0; round < 20000; ++round) {
      for (uint32_t k = 0; k < 8; ++k)
        if (!map.Insert(base + k, V(base + k))) ++errors;
      for (uint32_t k = 0; k < 8; ++k) {
        void* value = nullptr;
        if (!map.Find(base + k, &value) || value != V(base + k)) ++errors;
        if (!map.Remove(base + k)) ++errors;
      }
    }
  };
  std::vector<std::thread> threads;
  for (uint32_t t = 0; t < 4; ++t) threads.emplace_back(worker, t * 1000);
  for (auto& t : threads) t.join();
  EXPECT_EQ(errors.load(), 0);
  EXPECT_EQ(map.Count(), 0u);
  for (uint32_t k = 0; k < 64; ++k) EXPECT_TRUE(map.Insert(k, V(k)));
  EXPECT_FALSE(map.Insert(64, V(64)));
}

// ---- HashMap (byte-string keys) ----------------------------------------------------------

TEST(HashMapKeyTest, HashIsLengthPlusLittleEndianWordsPlusOddByte) {
  struct Case {
    std::vector<uint8_t> bytes;
    uint32_t hash;
  };
  const Case cases[] = {
      {{}, 0},
      {{0x41}, 1 + 0x41},
      {{0x01, 0x02}, 2 + 0x0201},
      {{0x01, 0x02, 0x03}, 3 + 0x0201 + 0x03},
      {{0xFF, 0xFF, 0xFF, 0xFF}, 4 + 0xFFFF + 0xFFFF},
  };
  for (const Case& c : cases) EXPECT_EQ(HashMapKey::Hash(c.bytes.data(), uint32_t(c.bytes.size())), c.hash);
  // Wraps modulo 2^32 instead of overflowing.
  std::vector<uint8_t> big(1 << 17, 0xFF);
  uint64_t expect = big.size() + (big.size() / 2) * 0xFFFFull;
  EXPECT_EQ(HashMapKey::Hash(big.data(), uint32_t(big.size())), uint32_t(expect));
}

TEST_F(MapTest, NamedFillRemoveReuseWithReferences) {
  std::vector<FakeObject> objects(4);
  const char* names[] = {"DataSet1", "DataSet2", "Group", "x"};
  {
    HashMap map(3, 97);
    ASSERT_TRUE(map.IsValid());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(map.Insert(HashMapKey::FromText(names[i]), &objects[i]));
    EXPECT_FALSE(map.Insert(HashMapKey::FromText(names[3]), &objects[3]));
    EXPECT_EQ(objects[3].Refs(), 0);
    // Replacing at full: the old value released, the new one referenced.
    EXPECT_TRUE(map.Insert(HashMapKey::FromText("Group"), &objects[3]));
    EXPECT_EQ(objects[2].Refs(), 0);
    EXPECT_EQ(objects[3].Refs(), 1);

    IMxBase* found = map.FindByName(HashMapKey::FromText("DataSet2"));
    ASSERT_EQ(found, &objects[1]);
    EXPECT_EQ(objects[1].Refs(), 2);
    found->Release();
    EXPECT_EQ(map.FindByName(HashMapKey::FromText("DataSet3")), nullptr);

    EXPECT_EQ(map.RemoveByName(HashMapKey::FromText("DataSet1")), MX_OK);
    EXPECT_EQ(objects[0].Refs(), 0);
    EXPECT_EQ(map.RemoveByName(HashMapKey::FromText("DataSet1")), MX_E_INVALID_PARAM);
    EXPECT_TRUE(map.Insert(HashMapKey::FromText("x"), &objects[0]));
    EXPECT_TRUE(map.Contains(HashMapKey::FromText("x")));
    EXPECT_EQ(WalkedEntries(map), 3u);
  }
  // The map gives back what it still held.
  for (auto& o : objects) EXPECT_EQ(o.Refs(), 0);
}

// Key comparison is by length and bytes, not by hash or prefix.
TEST_F(MapTest, NamedKeysCompareByLengthAndBytes) {
  FakeObject a, b;
  HashMap map(4, 1);  // one bucket: everything collides
  // Same hash, different bytes: two entries.
  const uint8_t p1[] = {0x02, 0x00, 0x00, 0x01};  // 4 + 0x0002 + 0x0100
  const uint8_t p2[] = {0x00, 0x01, 0x02, 0x00};  // 4 + 0x0100 + 0x0002
  ASSERT_EQ(HashMapKey::Hash(p1, 4), HashMapKey::Hash(p2, 4));
  ASSERT_TRUE(map.Insert(HashMapKey::Make(p1, 4), &a));
  ASSERT_TRUE(map.Insert(HashMapKey::Make(p2, 4), &b));
  EXPECT_EQ(WalkedEntries(map), 2u);
  MxComPtr<IMxBase> got;
  ASSERT_TRUE(map.FindByName(HashMapKey::Make(p2, 4), got));
  EXPECT_EQ(got.Get(), &b);
  got.Release();

  // Same leading bytes, different length: a different key, and removing it fails.
  const char text[] = "Group1";
  ASSERT_TRUE(map.Insert(HashMapKey::Make(text, 6), &a));
  HashMapKey shorter{reinterpret_cast<const uint8_t*>(text), 5, HashMapKey::Hash(text, 6)};
  EXPECT_EQ(map.RemoveByName(shorter), MX_E_INVALID_PARAM);
  EXPECT_EQ(WalkedEntries(map), 3u);
  EXPECT_EQ(map.RemoveByName(HashMapKey::Make(text, 6)), MX_OK);
  EXPECT_EQ(map.RemoveByName(HashMapKey::Make(p1, 4)), MX_OK);
  EXPECT_EQ(map.RemoveByName(HashMapKey::Make(p2, 4)), MX_OK);
  EXPECT_EQ(WalkedEntries(map), 0u);
  EXPECT_EQ(a.Refs(), 0);
  EXPECT_EQ(b.Refs(), 0);
}

// ---- allocation failure --------------------------------------------------------------------

// A container whose storage cannot be allocated fails every operation cleanly.
TEST_F(MapTest, FailedAllocationLeavesInertMaps) {
  uint64_t before = MxOsControl::AllocationCount();
  MxOsControl::FailAllocation(1);
  HashMapU32 u32(10, 97);
  EXPECT_FALSE(u32.IsValid());
  EXPECT_FALSE(u32.Insert(1, V(1)));
  EXPECT_FALSE(u32.Find(1, nullptr));
  EXPECT_FALSE(u32.Remove(1));
  EXPECT_FALSE(u32.First(nullptr, nullptr));
  EXPECT_FALSE(u32.Next(nullptr, nullptr));
  EXPECT_FALSE(u32.Grow(5));
  u32.Reset();
  FakeObject o;
  EXPECT_EQ(u32.SetAt(1, &o, 5), MX_E_OUTOFMEMORY);
  EXPECT_EQ(o.Refs(), 0);

  MxOsControl::FailAllocation(1);
  HashMap named(10, 97);
  EXPECT_FALSE(named.IsValid());
  EXPECT_FALSE(named.Insert(HashMapKey::FromText("a"), &o));
  EXPECT_EQ(o.Refs(), 0);
  EXPECT_FALSE(named.Contains(HashMapKey::FromText("a")));
  EXPECT_EQ(named.FindByName(HashMapKey::FromText("a")), nullptr);
  EXPECT_EQ(named.RemoveByName(HashMapKey::FromText("a")), MX_E_INVALID_PARAM);
  named.Lock();
  EXPECT_FALSE(named.FirstLocked(nullptr, nullptr));
  named.Unlock();
  EXPECT_EQ(MxOsControl::AllocationCount(), before);
}

// Zero buckets would make every key's bucket a division by zero.
TEST_F(MapTest, ZeroBucketsGiveAnInertMap) {
  HashMapU32 u32(10, 0);
  EXPECT_FALSE(u32.IsValid());
  EXPECT_FALSE(u32.Insert(3, V(3)));
  HashMap named(10, 0);
  FakeObject o;
  EXPECT_FALSE(named.Insert(HashMapKey::FromText("a"), &o));
  EXPECT_EQ(o.Refs(), 0);
}

}  // namespace
