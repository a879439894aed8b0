// The symbol groups answered from an installed table, through the router: every row of
// data/symbol_requests.txt with its exact answer bytes and the memory it leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

#include "symbol_fixture.h"

using dztest::Hex;
using dztest::Int;
using dztest::LoadTable;
using dztest::ToHex;

namespace symtest {
namespace {

// Appends the low 32 bits of v, least significant byte first.
void Put32(std::vector<uint8_t>& out, uint64_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// A type's record as installed: with 4 or more members each member's word at offset 8
// holds its place in name order.
std::vector<uint8_t> Installed(const dztest::LnkTypeDef& t) {
  std::vector<uint8_t> bytes = t.Bytes();
  const size_t n = t.members.size();
  // With fewer than 4 members the stored record is returned as built.
  if (n < 4) return bytes;
  std::vector<size_t> at;
  // The first member's start, as computed here: 42 fixed bytes, the three strings, 3 terminators
  // and 8 bytes per dimension.
  size_t pos = 42 + t.name.size() + t.typeName.size() + t.comment.size() + 3 + 8 * t.dims.size();
  for (const auto& m : t.members) {
    at.push_back(pos);
    pos += m.Bytes().size();
  }
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  auto lower = [](std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  // The stable sort ranks members by lowercased name, so equal names keep their declared order.
  // For members b, A, c, D the order is A, b, c, D, so member 0 (b) gets 1 and member 1 (A) gets
  // 0.
  std::stable_sort(order.begin(), order.end(),
                   [&](size_t a, size_t b) { return lower(t.members[a].name) < lower(t.members[b].name); });
  for (size_t k = 0; k < n; ++k) {
    // The rank is written as 16 bits, low byte first, at bytes 8 and 9 of the member.
    bytes[at[order[k]] + 8] = static_cast<uint8_t>(k);
    bytes[at[order[k]] + 9] = static_cast<uint8_t>(k >> 8);
  }
  return bytes;
}

class SymbolRequests : public SymbolTest {
 protected:
  void SetUp() override {
    SymbolTest::SetUp();
    table = SampleTable();
    ASSERT_EQ(Download(table.Download2(0, 64)), 0u);
  }
  void FillMemory() {
    // Each byte holds the low byte of its own address, so any byte copied into an answer can be
    // traced back to where it came from; three bytes are then set to fixed values.
    for (uint32_t i = 0; i < kMemorySize; ++i) device.memory[i] = static_cast<uint8_t>(i);
    device.memory[128] = 0x20;
    device.memory[130] = 0xA8;
    device.memory[131] = 0x1F;
  }
  // Takes "name" or "name,cut" and returns the matching symbol or installed type record, truncated
  // to cut bytes. The last match wins, and npos never truncates.
  std::vector<uint8_t> Record(const std::string& args, bool symbol) {
    std::string name = args;
    size_t cut = std::string::npos;
    size_t comma = args.find(',');
    if (comma != std::string::npos) {
      name = args.substr(0, comma);
      cut = std::stoul(args.substr(comma + 1));
    }
    std::vector<uint8_t> bytes;
    if (symbol) {
      for (const auto& s : table.symbols)
        if (s.name == name) bytes = s.Bytes();
    } else {
      for (const auto& t : table.types)
        if (t.name == name) bytes = Installed(t);
    }
    EXPECT_FALSE(bytes.empty()) << name;
    if (cut < bytes.size()) bytes.resize(cut);
    return bytes;
  }
  // Expands a byte field (see the data file's head).
  std::vector<uint8_t> Bytes(const std::string& field) {
    std::vector<uint8_t> out;
    // "*N" stands for N bytes of 'a'.
    if (!field.empty() && field[0] == '*') return std::vector<uint8_t>(std::stoul(field.substr(1)), 'a');
    size_t i = 0;
    std::string hex;
    while (i < field.size()) {
      size_t open = field.find('(', i);
      // A call's name starts after the last space before '(', or at i if there is none. Hex text
      // up to that point is flushed first. For example, "01 02 u16(3) n(ab)" gives 01 02, then 03
      // 00, then 'a' 'b' 0.
      size_t word = open == std::string::npos ? field.size() : field.rfind(' ', open);
      word = word == std::string::npos || word < i ? i : word + 1;
      if (open == std::string::npos) {
        hex += field.substr(i);
        break;
      }
      hex += field.substr(i, word - i);
      std::vector<uint8_t> plain = Hex(hex);
      out.insert(out.end(), plain.begin(), plain.end());
      hex.clear();
      const std::string fn = field.substr(word, open - word);
      const size_t close = field.find(')', open);
      const std::string arg = field.substr(open + 1, close - open - 1);
      // h puts a handle, u32 and u16 put little-endian integers, z puts zero bytes, s puts raw
      // text, n puts text plus a NUL, and sym and type put records.
      if (fn == "h") Put32(out, HandleOf(arg));
      if (fn == "u32") Put32(out, static_cast<uint64_t>(Int(arg)));
      if (fn == "u16") {
        out.push_back(static_cast<uint8_t>(Int(arg)));
        out.push_back(static_cast<uint8_t>(Int(arg) >> 8));
      }
      if (fn == "z") out.insert(out.end(), static_cast<size_t>(Int(arg)), 0);
      if (fn == "s" || fn == "n") out.insert(out.end(), arg.begin(), arg.end());
      if (fn == "n") out.push_back(0);
      if (fn == "sym" || fn == "type") {
        std::vector<uint8_t> r = Record(arg, fn == "sym");
        out.insert(out.end(), r.begin(), r.end());
      }
      i = close + 1;
    }
    // Any hex after the last call is flushed here.
    std::vector<uint8_t> plain = Hex(hex);
    out.insert(out.end(), plain.begin(), plain.end());
    return out;
  }
  uint32_t Number(const std::string& field) {
    // "h(NAME)" becomes that symbol's handle; anything else is parsed as an integer.
    if (field.rfind("h(", 0) == 0) return HandleOf(field.substr(2, field.size() - 3));
    return static_cast<uint32_t>(Int(field));
  }

  dztest::LnkTableBuilder table;
};

TEST_F(SymbolRequests, AnswersOfTheSymbolGroups) {
  // In each row, columns 0 to 4 feed Request, column 5 is the expected result, column 6 the
  // expected answer bytes and optional column 7 an "address:hex" memory check.
  for (const auto& row : LoadTable("symbol_requests.txt")) {
    SCOPED_TRACE(row[0] + " " + row[1] + " " + row[2] + " (line " + std::to_string(row.line) + ")");
    // Memory is refilled per row, so no row depends on writes made by an earlier one.
    FillMemory();
    const msgtest::Event e = Request(row[0], Number(row[1]), Number(row[2]), Number(row[3]), Bytes(row[4]));
    EXPECT_EQ(e.result, Number(row[5]));
    // Answers are compared as hex strings so that a mismatch prints readable bytes.
    EXPECT_EQ(ToHex(e.data), ToHex(Bytes(row[6])));
    if (row.size() > 7 && !row[7].empty()) {
      const size_t colon = row[7].find(':');
      const uint32_t at = static_cast<uint32_t>(Int(row[7].substr(0, colon)));
      const std::vector<uint8_t> want = Hex(row[7].substr(colon + 1));
      EXPECT_EQ(ToHex(device.memory + at, want.size()), ToHex(want)) << "memory at " << at;
    }
  }
}

}  // namespace
}  // namespace symtest
