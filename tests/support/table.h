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

// Reads a table file; a missing file throws (and so fails the test).
std::vector<TableRow> LoadTableFile(const std::string& path);
// Reads DZ_TEST_DATA/<name> (the calling test program's data folder) or an absolute path.
inline std::vector<TableRow> LoadTable(const std::string& name) {
#ifdef DZ_TEST_DATA
  if (name.empty() || name[0] != '/') {
    std::string path(DZ_TEST_DATA);
    path += '/';
    path += name;
    return LoadTableFile(path);
  }
#endif
  return LoadTableFile(name);
}
std::vector<uint8_t> Hex(const std::string& text);
std::string ToHex(const uint8_t* data, size_t length);
inline std::string ToHex(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size()); }
// Integer in decimal, 0x hex or negative decimal.
int64_t Int(const std::string& text);

}  // namespace dztest
