/*
 * Reads the test-case tables described in table.h and converts their fields: LoadTableFile splits
 * each kept line into trimmed fields, Hex and ToHex turn bytes to and from text, and Int parses
 * integers.
 */
#include "table.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace dztest {
namespace {
std::string Trim(const std::string& s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return s.substr(b, e - b);
}
}  // namespace

std::vector<TableRow> LoadTableFile(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open table " + path);
  std::vector<TableRow> rows;
  std::string line;
  // Every line read is counted, skipped ones too, so row.line is the line's number in the file.
  int n = 0;
  while (std::getline(in, line)) {
    ++n;
    std::string t = Trim(line);
    // The '#' test runs after trimming, so an indented '#' line is a comment too.
    if (t.empty() || t[0] == '#') continue;
    TableRow row;
    row.line = n;
    size_t start = 0;
    for (;;) {
      // Each '|' ends a field, so "a||b" gives three fields with an empty middle one, and a
      // trailing '|' gives an empty last field; a line without '|' is one field.
      size_t bar = t.find('|', start);
      row.fields.push_back(Trim(t.substr(start, bar == std::string::npos ? std::string::npos : bar - start)));
      if (bar == std::string::npos) break;
      start = bar + 1;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::vector<uint8_t> Hex(const std::string& text) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : text) {
    // Whitespace is skipped even inside a pair: "0 1" gives 0x01.
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else throw std::runtime_error("bad hex digit in '" + text + "'");
    if (hi < 0) hi = v;
    else {
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  if (hi >= 0) throw std::runtime_error("odd hex length in '" + text + "'");
  return out;
}

std::string ToHex(const uint8_t* data, size_t length) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < length; ++i) {
    // Lower-case pairs separated by single spaces: {0x01, 0xab} gives "01 ab", the form Hex reads
    // back.
    if (i) s += ' ';
    s += d[data[i] >> 4];
    s += d[data[i] & 15];
  }
  return s;
}

int64_t Int(const std::string& text) {
  std::string t = Trim(text);
  // Base 0 follows the prefix: "0x1f" gives 31, "-5" gives -5, and a leading zero means octal, so
  // "010" gives 8; text without digits gives 0.
  return static_cast<int64_t>(std::strtoll(t.c_str(), nullptr, 0));
}

}  // namespace dztest
