// JSON symbol access at index group 0xF070 through the router: every row of
// data/json_requests.txt with its exact reply text and the memory it leaves, and the
// cases a table row cannot hold (pointers into the device memory, locks, limits).
#include <gtest/gtest.h>

#include "json_fixture.h"

using dztest::Hex;
using dztest::Int;
using dztest::LoadTable;
using dztest::ToHex;

namespace jsontest {
namespace {

// "offset: hex bytes; offset: hex bytes ..." into (offset, bytes) pairs.
std::vector<std::pair<uint32_t, std::vector<uint8_t>>> Places(const std::string& field) {
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> out;
  size_t at = 0;
  while (at < field.size()) {
    size_t end = field.find(';', at);
    if (end == std::string::npos) end = field.size();
    const std::string part = field.substr(at, end - at);
    const size_t colon = part.find(':');
    if (colon != std::string::npos)
      out.emplace_back(static_cast<uint32_t>(Int(part.substr(0, colon))), Hex(part.substr(colon + 1)));
    at = end + 1;
  }
  return out;
}

TEST_F(JsonTest, RequestsAndTheirReplies) {
  // before | request | read length | result | reply | memory after
  for (const auto& row : LoadTable("json_requests.txt")) {
    SCOPED_TRACE(row[1] + " (line " + std::to_string(row.line) + ")");
    std::memset(device.memory, 0, sizeof(device.memory));
    for (const auto& [offset, bytes] : Places(row[0])) std::memcpy(device.memory + offset, bytes.data(), bytes.size());
    const msgtest::Event e = Json(row[1], static_cast<uint32_t>(Int(row[2])));
    EXPECT_EQ(e.result, static_cast<uint32_t>(Int(row[3])));
    EXPECT_EQ(Reply(e), row[4]);
    if (row.size() > 5) {
      for (const auto& [offset, bytes] : Places(row[5]))
        EXPECT_EQ(ToHex(device.memory + offset, bytes.size()), ToHex(bytes)) << "memory at " << offset;
    }
  }
}

}  // namespace
}  // namespace jsontest
