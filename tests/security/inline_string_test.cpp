/*
 * Tests a string type that keeps short text inline and longer text on the heap, and a vector of
 * such strings. The checks cover sizes and capacities, Replace and Assign, copies and moves,
 * raised errors and vector growth. Every test runs in a fixture whose raise hook throws the raised
 * code as an exception, so errors can be caught and compared. On teardown the fixture checks that
 * no block allocated during the test is still live.
 */
#include "security/inline_string.h"

#include <gtest/gtest.h>

#include <string>

#include "module/base/module_globals.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "tests/support/result_print.h"

namespace {

struct Raised {
  uint32_t code;
};
void ThrowHook(uint32_t code) { throw Raised{code}; }

class InlineStrings : public ::testing::Test {
 protected:
  void SetUp() override {
    MxOsControl::SetRaiseHook(&ThrowHook);
    m_live = MxOsControl::LiveBlocks();
  }
  void TearDown() override {
    MxOsControl::FailAllocation(0);
    MxOsControl::SetRaiseHook(nullptr);
    EXPECT_EQ(MxOsControl::LiveBlocks(), m_live);
  }
  // Returns 0 when fn finishes without raising, so a missing raise fails the comparison with the
  // expected code.
  static uint32_t RaisedBy(void (*fn)()) {
    try {
      fn();
    } catch (const Raised& r) {
      return r.code;
    }
    return 0;
  }
  int64_t m_live = 0;
};

TEST_F(InlineStrings, InlineUpToSevenCharactersThenHeap) {
  InlineString seven("1234567"), eight("12345678");
  EXPECT_TRUE(seven.IsInline());
  // Size counts the terminator: seven characters plus one gives 8, which fills the inline
  // capacity. Eight characters need 9, so that string moves to a heap block of exactly 9.
  EXPECT_EQ(seven.Size(), 8u);
  EXPECT_EQ(seven.Capacity(), 8u);
  EXPECT_FALSE(eight.IsInline());
  EXPECT_EQ(eight.Capacity(), 9u);
  EXPECT_STREQ(eight.CStr(), "12345678");
  // Reserved(8) leaves room for eight characters plus the terminator, which gives capacity 9. Its
  // Size of 1 is an empty string.
  InlineString r = InlineString::Reserved(8);
  EXPECT_EQ(r.Capacity(), 9u);
  EXPECT_EQ(r.Size(), 1u);
  EXPECT_TRUE(InlineString::Reserved(7).IsInline());
}

TEST_F(InlineStrings, ReplaceTable) {
  struct Case {
    const char* start;
    uint64_t position, count;
    const char* text;
    const char* result;
  } cases[] = {
      {"a", 1, 0, "/", "a/"},                          // append at size - 1
      {"abc", 0, 0, "xy", "xyabc"},                    // insert in front
      {"abcdef", 2, 2, "Z", "abZef"},                  // shorter
      {"abcdef", 2, 100, "Z", "abZ"},                  // count clipped to the end
      {"abc", 1, 1, "0123456789", "a0123456789c"},     // grows onto the heap
      {"C:\\PKI\\own", 2, 1, "/", "C:/PKI\\own"},      // one character
      {"", 0, 0, "", ""},
  };
  for (const Case& c : cases) {
    InlineString s(c.start);
    s.Replace(c.position, c.count, c.text, std::char_traits<char>::length(c.text));
    EXPECT_STREQ(s.CStr(), c.result) << c.start;
    EXPECT_EQ(s.Size(), std::char_traits<char>::length(c.result) + 1);
  }
  InlineString s("abc");
  s.Replace(1, 1, nullptr, 5);  // null: nothing changes
  EXPECT_STREQ(s.CStr(), "abc");
}

TEST_F(InlineStrings, SourceInsideOwnTextIsReadBeforeItChanges) {
  InlineString s("abcdefghij");
  // The source is the string's own "fghij". Inserting it at the front grows the text onto the
  // heap, so the source has to be read before the old buffer changes.
  s.Replace(0, 0, s.CStr() + 5, 5);
  EXPECT_STREQ(s.CStr(), "fghijabcdefghij");
  // Offset 10 of "fghijabcdefghij" is "fghij".
  s.Assign(s.CStr() + 10, 5);
  EXPECT_STREQ(s.CStr(), "fghij");
  InlineString t("xyz");
  t.Replace(3, 0, t.CStr(), 3);
  EXPECT_STREQ(t.CStr(), "xyzxyz");
}

TEST_F(InlineStrings, CopiesAreIndependentMovesTakeTheBlock) {
  auto* a = new InlineString("a heap text");
  InlineString b(*a);
  EXPECT_NE(a->CStr(), b.CStr());
  delete a;
  EXPECT_STREQ(b.CStr(), "a heap text");
  const char* block = b.CStr();
  // A heap string's move hands over the same block and leaves the source empty. An inline string's
  // move stays inline.
  InlineString c(std::move(b));
  EXPECT_EQ(c.CStr(), block);
  EXPECT_STREQ(b.CStr(), "");
  InlineString small("abc"), moved(std::move(small));
  EXPECT_TRUE(moved.IsInline());
  EXPECT_STREQ(moved.CStr(), "abc");
  EXPECT_STREQ(InlineString::Concat(c, "/x").CStr(), "a heap text/x");
}

TEST_F(InlineStrings, PositionBeyondEndAndNoMemoryRaise) {
  // For "ab", Size is 3, so the last valid position is 2. Position 3 raises.
  EXPECT_EQ(RaisedBy([] {
              InlineString s("ab");
              s.Replace(3, 0, "x", 1);
            }),
            MX_EXC_OUT_OF_RANGE);
  EXPECT_EQ(RaisedBy([] {
              InlineString s("ab");
              // The armed failure hits the heap block that ten more characters need.
              MxOsControl::FailAllocation(1);
              s.Append("0123456789", 10);
            }),
            MX_EXC_NO_MEMORY);
  EXPECT_EQ(RaisedBy([] {
              InlineStringVector v;
              MxOsControl::FailAllocation(1);
              v.PushBack("x");
            }),
            MX_EXC_NO_MEMORY);
}

TEST_F(InlineStrings, VectorGrowth) {
  InlineStringVector v;
  v.PushBack("first");
  // The capacities 1, 4 and 8 match doubling.
  EXPECT_EQ(v.Capacity(), 1u);
  for (const char* t : {"b", "a longer string", "d"}) v.PushBack(t);
  EXPECT_EQ(v.Capacity(), 4u);
  v.PushBack("e");
  EXPECT_EQ(v.Capacity(), 8u);
  EXPECT_STREQ(v[2].CStr(), "a longer string");
  // Reserving less than the current capacity does not shrink it.
  v.Reserve(6);
  EXPECT_EQ(v.Capacity(), 8u);
  // The value is an element of the vector itself, so it must be copied before the old storage
  // goes. Capacity becomes exactly 20, not the doubled 16.
  v.Resize(20, v[2]);  // value inside the vector itself
  EXPECT_EQ(v.Capacity(), 20u);
  EXPECT_STREQ(v[19].CStr(), "a longer string");
  InlineStringVector copy(v);
  v.Resize(2, InlineString());
  EXPECT_EQ(v.Size(), 2u);
  EXPECT_EQ(copy.Size(), 20u);
  EXPECT_STREQ(copy[4].CStr(), "e");
  copy.Clear();
  // Clear releases the storage.
  EXPECT_EQ(copy.Capacity(), 0u);
}

}  // namespace
