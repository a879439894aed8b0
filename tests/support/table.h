// Tables of test cases kept in data files: one case a line, fields separated by '|',
// '#' starts a comment line, blank lines are skipped. Hex fields are written as
// pairs of hex digits, spaces allowed ("01 02 ff").
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace dztest {

struct TableRow {
  int line = 0;
  std::vector<std::string> fields;
  const std::string& operator[](size_t i) const { return fields.at(i); }
  size_t size() const { return fields.size(); }
};

// Reads DZ_TEST_DATA/<name> (or an absolute path); a missing file fails the test.
std::vector<TableRow> LoadTable(const std::string& name);
std::vector<uint8_t> Hex(const std::string& text);
std::string ToHex(const uint8_t* data, size_t length);
inline std::string ToHex(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size()); }
// Integer in decimal, 0x hex or negative decimal.
int64_t Int(const std::string& text);

}  // namespace dztest
