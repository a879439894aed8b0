// Damaged golden vectors: single-bit flips, large and negative counts written over
// the input, every truncation, lengthened input and failing allocations. Decoding
// must always return (success or failure), never read outside the input (each
// input lies in a block of exactly its size, so the sanitizers see an over-read),
// never leak (LiveBlocks() is back where it was once the value is destroyed), and
// whatever decoded must measure and encode to the measured size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "golden_vectors.h"
#include "os/mx_os_control.h"
#include "table.h"
#include "tests/support/result_print.h"

using dzgolden::GoldenVector;

namespace {

// Bounds that keep the suite within seconds under the sanitizers: every bit of the
// first bytes, one bit of every later byte; count patterns over the first bytes.
constexpr size_t kAllBitsPrefix = 512;
constexpr size_t kCountPatternPrefix = 1024;
constexpr size_t kMaxAllocationFaults = 64;

// Collects the first few findings of a vector instead of thousands of failures.
class Findings {
 public:
  void Add(const std::string& what) {
    if (m_count++ < 8) m_text << "  " << what << "\n";
  }
  size_t Count() const { return m_count; }
  std::string Text() const { return m_text.str(); }

 private:
  size_t m_count = 0;
  std::ostringstream m_text;
};

// Decodes input (copied into a block of exactly its size) into a fresh value and
// checks the invariants. Returns the decode result; *consumed the offset after it.
MxResult DecodeChecked(const GoldenVector& v, const uint8_t* data, size_t size, const std::string& label, Findings* f,
                       uint32_t* consumed = nullptr, std::vector<uint8_t>* reencoded = nullptr) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size == 0 ? 1 : size]);
  if (size != 0) std::memcpy(exact.get(), data, size);
  const int64_t blocksBefore = MxOsControl::LiveBlocks();
  MxResult r;
  {
    dzgolden::Value value(v);
    if (!value.Exists()) return MX_E_FAIL;
    uint32_t offset = 0;
    r = value.Decode(exact.get(), &offset, static_cast<uint32_t>(size));
    if (offset > size) f->Add(label + ": offset " + std::to_string(offset) + " beyond the input");
    if (consumed) *consumed = offset;
    if (MxSucceeded(r)) {
      uint32_t measured = 0;
      if (MxSucceeded(value.Encode(nullptr, &measured, kOpcUaMeasureUnbounded))) {
        std::vector<uint8_t> out(measured);
        uint32_t written = 0;
        const MxResult w = value.Encode(out.data(), &written, measured);
        if (MxFailed(w) || written != measured) {
          f->Add(label + ": measured " + std::to_string(measured) + " but writing gave " + std::to_string(written));
        }
        if (reencoded) *reencoded = std::move(out);
      }
    }
  }
  const int64_t leaked = MxOsControl::LiveBlocks() - blocksBefore;
  if (leaked != 0) f->Add(label + ": " + std::to_string(leaked) + " blocks leaked");
  return r;
}

// Whether the module reproduces the vector unchanged: only then is a truncated
// vector certain to be refused.
bool RoundTrips(const GoldenVector& v) { return dzgolden::DecodeAndEncode(v, v.bytes).Reproduced(v.bytes); }

// Every bit of the first bytes, one bit (rotating) of each later byte.
void BitFlips(const GoldenVector& v) {
  Findings f;
  std::vector<uint8_t> input = v.bytes;
  for (size_t i = 0; i < input.size(); ++i) {
    for (int bit = 0; bit < 8; ++bit) {
      if (i >= kAllBitsPrefix && bit != static_cast<int>(i % 8)) continue;
      input[i] ^= static_cast<uint8_t>(1u << bit);
      MxIgnore(DecodeChecked(v, input.data(), input.size(),
                             "flip byte " + std::to_string(i) + " bit " + std::to_string(bit), &f),
               "a damaged input may decode or not: the findings decide");
      input[i] ^= static_cast<uint8_t>(1u << bit);
    }
  }
  EXPECT_EQ(f.Count(), 0u) << __func__ << ":\n" << f.Text();
}

// Counts and lengths are Int32 fields anywhere in the input: huge, just negative
// and -1 values written at every position hit each of them.
void CountPatterns(const GoldenVector& v) {
  static const uint8_t kPatterns[][4] = {
      {0xFF, 0xFF, 0xFF, 0x7F},  // Int32 max
      {0x00, 0x00, 0x00, 0x80},  // Int32 min
      {0xFE, 0xFF, 0xFF, 0xFF},  // -2
      {0xFF, 0xFF, 0xFF, 0xFF},  // -1, the null form
      {0x00, 0x04, 0x00, 0x00},  // 1024: one past the longest String
  };
  Findings f;
  std::vector<uint8_t> input = v.bytes;
  const size_t last = std::min(input.size(), kCountPatternPrefix);
  for (size_t i = 0; i + 4 <= input.size() && i < last; ++i) {
    for (const auto& p : kPatterns) {
      uint8_t saved[4];
      std::memcpy(saved, &input[i], 4);
      std::memcpy(&input[i], p, 4);
      MxIgnore(DecodeChecked(v, input.data(), input.size(),
                             "pattern " + dztest::ToHex(p, 4) + " at " + std::to_string(i), &f),
               "a damaged input may decode or not: the findings decide");
      std::memcpy(&input[i], saved, 4);
    }
  }
  EXPECT_EQ(f.Count(), 0u) << __func__ << ":\n" << f.Text();
}

void EveryTruncationIsRefused(const GoldenVector& v) {
  const bool exact = RoundTrips(v);
  Findings f;
  for (size_t n = 0; n < v.bytes.size(); ++n) {
    const MxResult r = DecodeChecked(v, v.bytes.data(), n, "cut to " + std::to_string(n), &f);
    // Every field is present on the wire: a prefix of a vector that decodes to its
    // full length cannot be a complete value.
    if (exact && MxSucceeded(r)) f.Add("cut to " + std::to_string(n) + " decoded with success");
  }
  EXPECT_EQ(f.Count(), 0u) << __func__ << ":\n" << f.Text();
}

void TrailingBytesAreLeftUnread(const GoldenVector& v) {
  const bool exact = RoundTrips(v);
  Findings f;
  for (size_t extra : {size_t(1), size_t(7), size_t(64)}) {
    for (uint8_t fill : {uint8_t(0x00), uint8_t(0xFF), uint8_t(0xA5)}) {
      std::vector<uint8_t> input = v.bytes;
      input.insert(input.end(), extra, fill);
      const std::string label = "+" + std::to_string(extra) + " x " + dztest::ToHex(&fill, 1);
      uint32_t consumed = 0;
      std::vector<uint8_t> again;
      const MxResult r = DecodeChecked(v, input.data(), input.size(), label, &f, &consumed, &again);
      if (!exact) continue;
      if (MxFailed(r)) f.Add(label + ": decode failed");
      else if (consumed != v.bytes.size()) f.Add(label + ": consumed " + std::to_string(consumed));
      else if (again != v.bytes) f.Add(label + ": re-encoded bytes differ");
    }
  }
  EXPECT_EQ(f.Count(), 0u) << __func__ << ":\n" << f.Text();
}

// Each allocation that decoding makes is failed once: the decode returns, frees
// what it made and leaves nothing behind.
void FailingAllocations(const GoldenVector& v) {
  Findings f;
  const uint64_t before = MxOsControl::AllocationCount();
  {
    dzgolden::Value value(v);
    uint32_t offset = 0;
    MxIgnore(value.Decode(v.bytes.data(), &offset, static_cast<uint32_t>(v.bytes.size())),
             "only its allocations are counted here");
  }
  const uint64_t allocations = MxOsControl::AllocationCount() - before;
  const uint64_t step = allocations > kMaxAllocationFaults ? allocations / kMaxAllocationFaults + 1 : 1;
  for (uint64_t k = 1; k <= allocations; k += step) {
    // The value itself is allocated first (factory or MxNew inside Value); the
    // fault counts from the decode's first allocation on.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[v.bytes.size()]);
    std::memcpy(exact.get(), v.bytes.data(), v.bytes.size());
    const int64_t blocksBefore = MxOsControl::LiveBlocks();
    {
      dzgolden::Value value(v);
      uint32_t offset = 0;
      MxOsControl::FailAllocation(k);
      const MxResult r = value.Decode(exact.get(), &offset, static_cast<uint32_t>(v.bytes.size()));
      MxOsControl::FailAllocation(0);
      if (offset > v.bytes.size()) f.Add("fault " + std::to_string(k) + ": offset beyond the input");
      if (MxSucceeded(r)) {
        uint32_t measured = 0;
        if (MxSucceeded(value.Encode(nullptr, &measured, kOpcUaMeasureUnbounded))) {
          std::vector<uint8_t> out(measured);
          uint32_t written = 0;
          if (MxFailed(value.Encode(out.data(), &written, measured)) || written != measured) {
            f.Add("fault " + std::to_string(k) + ": measured and written sizes differ");
          }
        }
      }
    }
    const int64_t leaked = MxOsControl::LiveBlocks() - blocksBefore;
    if (leaked != 0) f.Add("fault " + std::to_string(k) + ": " + std::to_string(leaked) + " blocks leaked");
  }
  EXPECT_EQ(f.Count(), 0u) << __func__ << ":\n" << f.Text();
}

class GoldenMutation : public ::testing::TestWithParam<GoldenVector> {
 protected:
  void SetUp() override {
    dzgolden::Value probe(GetParam());
    ASSERT_TRUE(probe.Exists()) << "the factory has no class for " << GetParam().type;
  }
};

TEST_P(GoldenMutation, DecodingSurvivesDamage) {
  const GoldenVector& v = GetParam();
  BitFlips(v);
  CountPatterns(v);
  EveryTruncationIsRefused(v);
  TrailingBytesAreLeftUnread(v);
  FailingAllocations(v);
}

INSTANTIATE_TEST_SUITE_P(NodeOpcua, GoldenMutation, ::testing::ValuesIn(dzgolden::AllVectors()), dzgolden::VectorNamer());

}  // namespace
