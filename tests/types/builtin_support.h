// Helpers shared by the built-in value class tests.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "opcua/types/opcua_types.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "table.h"
#include "tests/support/result_print.h"

namespace builtin_test {

// Checks that a test gives back every block it allocated through the runtime.
class LeakCheck : public ::testing::Test {
 protected:
  void SetUp() override { m_live = MxOsControl::LiveBlocks(); }
  void TearDown() override {
    MxOsControl::FailAllocation(0);
    EXPECT_EQ(MxOsControl::LiveBlocks(), m_live) << "blocks leaked";
  }
  int64_t m_live = 0;
};

// Measures, encodes into an exact buffer and returns the bytes (empty + failure
// result on error).
template <typename T>
MxResult EncodeToVector(const T& value, std::vector<uint8_t>* out) {
  uint32_t measured = 0;
  MxResult r = value.Encode(nullptr, &measured, kOpcUaMeasureUnbounded);
  if (MxFailed(r)) return r;
  out->assign(measured, 0xCD);
  uint32_t offset = 0;
  r = value.Encode(out->data(), &offset, measured);
  if (MxSucceeded(r) && offset != measured) return MX_E_FAIL;
  return r;
}

// The value's encoding in hex, or "failed <result>".
template <typename T>
std::string EncodeHex(const T& value) {
  std::vector<uint8_t> out;
  MxResult r = EncodeToVector(value, &out);
  return MxFailed(r) ? "failed " + std::to_string(static_cast<int32_t>(r.Word())) : dztest::ToHex(out);
}

// Hex text as ToHex writes it (lower case, spaced), to compare with EncodeHex.
inline std::string Lower(const std::string& hex) { return dztest::ToHex(dztest::Hex(hex)); }

inline std::vector<uint8_t> Bytes(std::initializer_list<int> list) {
  std::vector<uint8_t> v;
  for (int b : list) v.push_back(static_cast<uint8_t>(b));
  return v;
}

}  // namespace builtin_test
