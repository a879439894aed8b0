// The notification lists' arrays and the retained-state digest.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "watchserver/lnk_md5.h"
#include "watchserver/lnk_ptr_array.h"

namespace {

// Feeds the bytes to one digest in pieces of chunk bytes, the last piece being the remainder
// through std::min: 10 bytes at chunk 4 go in as 4, 4 and 2. On empty data the loop never runs and
// only Final is called; HexText is read after Final.
std::string Md5Hex(const std::vector<uint8_t>& data, size_t chunk) {
  CLnkMd5 md5;
  for (size_t i = 0; i < data.size(); i += chunk) md5.Update(data.data() + i, std::min(chunk, data.size() - i));
  md5.Final();
  return md5.HexText();
}

TEST(LnkMd5, Rfc1321TestSuite) {
  const struct { const char* text; const char* digest; } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"}};
  for (const auto& c : cases) {
    std::vector<uint8_t> data(c.text, c.text + strlen(c.text));
    EXPECT_EQ(Md5Hex(data, 64), c.digest) << '"' << c.text << '"';
    // The byte-by-byte pass is skipped for the empty text, where it would feed nothing, just as
    // the whole-text pass does.
    if (!data.empty()) {
      EXPECT_EQ(Md5Hex(data, 1), c.digest) << "byte by byte";
    }
  }
}

// Lengths around the padding boundaries, against md5sum of the same bytes
// ((i * 7 + 3) mod 256), fed whole, in odd pieces and byte by byte.
TEST(LnkMd5, PaddingBoundariesAgainstMd5sum) {
  const struct { size_t n; const char* digest; } cases[] = {
      {55, "52c0e574e1198de5fe3f8f11440dcb1b"},   {56, "46c9907fc908ee68b1e7b8e71286a518"},
      {63, "a62f6d59e837867693f042f5b8f5a236"},   {64, "7160b8fb5e9e4023d549c3971fbaeead"},
      {65, "70bd662e7aefbda85a0f7244167b7897"},   {119, "e84905d4214f4d1ca56c2cdcc152b143"},
      {120, "e3eb5a6c8669ea01a8c185b8abc8a5dc"},  {1000, "10046f077f2082ac19676b8079f1cb1a"},
      {100000, "59f08777fcd1aa2b8e0c8f892cfaae09"}};
  for (const auto& c : cases) {
    std::vector<uint8_t> data(c.n);
    // The uint8_t cast keeps the low byte, which gives the mod 256: i = 40 gives 283, stored as
    // 27.
    for (size_t i = 0; i < c.n; ++i) data[i] = static_cast<uint8_t>(i * 7 + 3);
    // A chunk of data.size() feeds everything in one Update. The 13-byte pieces end at offsets
    // that do not line up with the 64-byte MD5 blocks, so buffered partial blocks are exercised.
    EXPECT_EQ(Md5Hex(data, data.size()), c.digest) << c.n;
    EXPECT_EQ(Md5Hex(data, 13), c.digest) << c.n;
    // Byte-by-byte feeding is limited to the short cases so the 100000-byte case stays quick.
    if (c.n < 2000) {
      EXPECT_EQ(Md5Hex(data, 1), c.digest) << c.n;
    }
  }
  // Digest gives the raw bytes; its first and last bytes must match the first and last pairs of
  // the "abc" hex text in the suite above.
  CLnkMd5 md5;
  md5.Update("abc", 3);
  md5.Final();
  EXPECT_EQ(md5.Digest()[0], 0x90);
  EXPECT_EQ(md5.Digest()[15], 0x72);
}

TEST(LockedPtrArray, GrowthRule) {
  CLockedPtrArray a;
  int x = 0;
  // On an empty array GetAt gives null and SetAt returns 0 for out-of-range indexes; only
  // SetAtGrow extends the count.
  EXPECT_EQ(a.GetAt(0), nullptr);
  EXPECT_EQ(a.SetAt(0, &x), 0);
  ASSERT_TRUE(a.SetAtGrow(0, &x));
  EXPECT_EQ(a.GetSize(), 1);
  // The first growth allocates exactly index + 1 slots, with no spare.
  EXPECT_EQ(a.GetCapacity(), 1);
  ASSERT_TRUE(a.SetAtGrow(1, &x));  // from count 1 the automatic step is 4
  EXPECT_EQ(a.GetSize(), 2);
  EXPECT_EQ(a.GetCapacity(), 5);
  // A slot past the count reads as null even though it lies inside the capacity of 5.
  EXPECT_EQ(a.GetAt(2), nullptr);
  EXPECT_EQ(a.GetAt(a.GetSize()), nullptr);
  EXPECT_EQ(a.SetAt(a.GetSize(), &x), 0);
  EXPECT_EQ(a.SetAt(-1, &x), 0);
  EXPECT_EQ(a.GetAt(-1), nullptr);
  EXPECT_FALSE(a.SetAtGrow(-1, &x));

  // Growing by SetSize keeps the existing pointers, as the later read of slot 0 shows.
  ASSERT_TRUE(a.SetSize(8192));
  ASSERT_TRUE(a.SetAtGrow(8192, &x));  // count 8192: step 1024
  EXPECT_EQ(a.GetCapacity(), 8192 + 1024);
  EXPECT_EQ(a.GetAt(8192), &x);
  EXPECT_EQ(a.GetAt(0), &x);

  // The second argument fixes the growth step at 10; it is used again after the array is emptied.
  ASSERT_TRUE(a.SetSize(3, 10));  // within the capacity: only the count changes
  EXPECT_EQ(a.GetCapacity(), 8192 + 1024);
  ASSERT_TRUE(a.SetSize(0));
  // SetSize(0) frees the storage. Next, SetAtGrow(0) gives capacity 1 and SetAtGrow(1) adds the
  // fixed step, so 1 + 10 = 11.
  EXPECT_EQ(a.GetCapacity(), 0);
  ASSERT_TRUE(a.SetAtGrow(0, &x));
  ASSERT_TRUE(a.SetAtGrow(1, &x));
  EXPECT_EQ(a.GetCapacity(), 11);  // fixed step 10
}

TEST(LockedPtrArray, RemoveAtAndFailedGrowth) {
  CLockedPtrArray a;
  int v[6];
  for (int i = 0; i < 6; ++i) ASSERT_TRUE(a.SetAtGrow(i, &v[i]));
  // Removes v[1] and v[2] and shifts the tail down, leaving v[0], v[3], v[4], v[5].
  a.RemoveAt(1, 2);
  ASSERT_EQ(a.GetSize(), 4);
  EXPECT_EQ(a.GetAt(1), &v[3]);
  EXPECT_EQ(a.GetAt(3), &v[5]);
  a.RemoveAt(2, 2);  // the last two: only the count drops
  EXPECT_EQ(a.GetSize(), 2);
  a.RemoveAt(1, 100);  // never past the count
  EXPECT_EQ(a.GetSize(), 1);
  EXPECT_EQ(a.GetAt(0), &v[0]);

  // Makes the next allocation fail; the failed SetSize must leave the count and the contents as
  // they were. Passing 0 below turns the failure off again for later code.
  MxOsControl::FailAllocation(1);
  EXPECT_FALSE(a.SetSize(1000));
  EXPECT_EQ(a.GetSize(), 1);
  EXPECT_EQ(a.GetAt(0), &v[0]);
  MxOsControl::FailAllocation(0);
}

// Counts destructor calls over all instances; each test resets it.
struct Counted {
  static int deleted;
  ~Counted() { ++deleted; }
};
int Counted::deleted = 0;

TEST(LnkOwnedPtrArray, DeletesEachElementOnce) {
  // Taken before the scope; getting the same number after it means the array freed its storage and
  // every element.
  const int64_t live = MxOsControl::LiveBlocks();
  Counted::deleted = 0;
  {
    CLnkOwnedPtrArray<Counted> a;
    ASSERT_TRUE(a.SetAtGrow(0, MxNew<Counted>()));
    ASSERT_TRUE(a.SetAtGrow(3, MxNew<Counted>()));  // slots 1 and 2 stay null
    ASSERT_TRUE(a.SetAtGrow(4, MxNew<Counted>()));
  }
  // Exactly three deletes: the null slots 1 and 2 add none, and no element is deleted twice.
  EXPECT_EQ(Counted::deleted, 3);
  EXPECT_EQ(MxOsControl::LiveBlocks(), live);
}

// live is constructions minus destructions. The move constructor counts too, so when growth
// relocates entries live still equals the count.
struct Entry {
  static int live;
  int value = 7;
  Entry() { ++live; }
  Entry(Entry&& other) noexcept : value(other.value) { ++live; }
  ~Entry() { --live; }
};
int Entry::live = 0;

TEST(LnkInPlaceArray, EntriesConstructedAndDestroyedInPlace) {
  const int64_t blocks = MxOsControl::LiveBlocks();
  {
    CLnkInPlaceArray<Entry> a;
    ASSERT_TRUE(a.Resize(3));
    EXPECT_EQ(Entry::live, 3);
    a.GetAt(2)->value = 9;
    ASSERT_TRUE(a.Resize(4));  // growth: step 4 from count 3
    EXPECT_EQ(a.GetCapacity(), 7);
    // The value 9 is carried across the reallocation by the move constructor.
    EXPECT_EQ(a.GetAt(2)->value, 9);
    EXPECT_EQ(Entry::live, 4);
    ASSERT_TRUE(a.Resize(1));
    EXPECT_EQ(Entry::live, 1);
    // Shrinking to 1 destroyed entries 1 to 3 in place, and slot 1 is no longer readable.
    EXPECT_EQ(a.GetAt(1), nullptr);
    // Both allocation attempts fail: unchanged.
    MxOsControl::FailAllocationsFrom(1);
    EXPECT_FALSE(a.Resize(100));
    MxOsControl::FailAllocationsFrom(0);
    EXPECT_EQ(a.GetSize(), 1);
    // Only the first attempt fails: the second one serves.
    MxOsControl::FailAllocation(1);
    EXPECT_TRUE(a.Resize(100));
    EXPECT_EQ(Entry::live, 100);
  }
  // Leaving the scope destroyed every entry and freed every block.
  EXPECT_EQ(Entry::live, 0);
  EXPECT_EQ(MxOsControl::LiveBlocks(), blocks);
}

}  // namespace
