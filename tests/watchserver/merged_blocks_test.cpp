// Symbol blocks merged into the installed table and taken out again: each change is an
// online change of a view over the base table and the blocks, so handles of symbols
// that stay are kept; data types of one name collapse into the first.
#include <gtest/gtest.h>

#include <string>

#include "symbol_fixture.h"
#include "tests/support/result_print.h"

namespace symtest {
namespace {

constexpr MxResult kNotInitialised = MxResult::FromWord(0x98110718u);
constexpr MxResult kNotFound = MxResult::FromWord(0x9811070Cu);
constexpr MxResult kCheckFailed = MxResult::FromWord(0x80004005u);

class LoggingDevice : public MemoryDevice {
 public:
  class Log : public CLnkLogSink {
   public:
    std::vector<std::string> lines;
    MxResult SendLog(uint8_t* block) override {
      const char* format = reinterpret_cast<const char*>(block + kLnkLogHeadSize);
      std::string line = format;
      const size_t at = line.find("%s");
      if (at != std::string::npos) line.replace(at, 2, format + line.size() + 1);
      lines.push_back(line);
      return MX_OK;
    }
  } log;
  CLnkLogSink* GetLogSink() override { return &log; }
};

class MergedBlocks : public DeviceTest<LoggingDevice> {
 protected:
  uint32_t Handle(const std::string& path) {
    msgtest::Event e = Request("RW", LnkGroup::HandleByName, 0, 4, NameOf(path));
    return e.result == 0 && e.data.size() == 4 ? HopGetU32(e.data.data()) : 0;
  }
  uint32_t Read(uint32_t handle) { return Request("R", LnkGroup::ValueByHandle, handle, 2, {}).result; }
  uint32_t SymbolCount() {
    msgtest::Event e = Request("R", LnkGroup::SymbolUploadInfo, 0, 8, {});
    return e.result == 0 ? HopGetU32(e.data.data()) : 0;
  }
  MxResult Add(const std::vector<uint8_t>& block) {
    return device.AddSymData(&block, block.data(), uint32_t(block.size()));
  }
};

dztest::LnkTableBuilder SymbolBlock(const std::string& prefix, uint32_t offset, uint32_t pairSize = 4) {
  dztest::LnkTableBuilder t;
  t.Struct("ST_Pair", pairSize).Member("lo", "INT", 0, 2).Member("hi", "INT", 2, 2);
  t.Symbol(prefix + ".a", "ST_Pair", kByteGroup, offset, 4);
  t.Symbol(prefix + ".b", "DINT", kByteGroup, offset + 4, 4);
  return t;
}

TEST_F(MergedBlocks, AddRemoveAndReplaceKeepTheHandlesOfWhatStays) {
  // Nothing installed: nothing to take out; a block merges into an empty table that
  // keeps prefix 0, and no symbol gets the handle 0.
  EXPECT_EQ(device.RemoveSymData(this), kNotInitialised);
  const std::vector<uint8_t> one = SymbolBlock("One", 0).Download();
  const std::vector<uint8_t> two = SymbolBlock("Two", 16).Download();
  ASSERT_EQ(Add(one), MX_OK);
  EXPECT_EQ(device.SymbolVersion(), 0);
  const uint32_t oneB = Handle("One.b");
  const uint32_t oneHi = Handle("One.a.hi");
  EXPECT_NE(oneB, 0u);
  EXPECT_EQ(oneB >> 24, 0u);
  EXPECT_EQ(Read(oneB), 0u);
  EXPECT_EQ(Read(oneHi), 0u);

  // A second block: the same type again collapses quietly; the handles stay.
  ASSERT_EQ(Add(two), MX_OK);
  EXPECT_TRUE(device.log.lines.empty());
  EXPECT_EQ(SymbolCount(), 4u);
  EXPECT_EQ(Handle("One.b"), oneB);
  EXPECT_EQ(Handle("One.a.hi"), oneHi);
  const uint32_t twoB = Handle("Two.b");
  EXPECT_EQ(Read(twoB), 0u);
  EXPECT_EQ(Add(two), MxResult::FromWord(0x9811070Fu));  // already merged

  // Taking out a block that is not merged changes nothing.
  const std::vector<uint8_t> stranger = SymbolBlock("X", 32).Download();
  EXPECT_EQ(device.RemoveSymData(&stranger), kNotFound);
  EXPECT_EQ(SymbolCount(), 4u);

  // Taking out the first: its static and dynamic handles answer 0x710, the rest stay.
  ASSERT_EQ(device.RemoveSymData(&one), MX_OK);
  EXPECT_EQ(SymbolCount(), 2u);
  EXPECT_EQ(Read(oneB), 0x710u);
  EXPECT_EQ(Read(oneHi), 0x710u);
  EXPECT_EQ(Handle("Two.b"), twoB);

  // Replacing the second by a block that names Two.b again and adds Two.c.
  dztest::LnkTableBuilder changed = SymbolBlock("Two", 16);
  changed.Symbol("Two.c", "INT", kByteGroup, 40, 2);
  const std::vector<uint8_t> twoChanged = changed.Download();
  ASSERT_EQ(device.ReplaceSymData(&two, &twoChanged, twoChanged.data(), uint32_t(twoChanged.size())), MX_OK);
  EXPECT_EQ(SymbolCount(), 3u);
  EXPECT_EQ(Handle("Two.b"), twoB);
  EXPECT_NE(Handle("Two.c"), 0u);
  EXPECT_EQ(Request("W", LnkGroup::ReleaseHandle, oneHi, 0, {}).result, 0u);
}

TEST_F(MergedBlocks, BlocksMergeIntoADownloadedTable) {
  ASSERT_EQ(Request("W", LnkGroup::SymbolDownload2, 0, 0, SymbolBlock("Base", 0).Download2()).result, 0u);
  const uint32_t base = Handle("Base.b");
  EXPECT_EQ(base >> 24, 1u);
  // A block whose type of the same name differs: logged, the base table's type stands.
  const std::vector<uint8_t> other = SymbolBlock("Other", 16, 6).Download();
  ASSERT_EQ(Add(other), MX_OK);
  EXPECT_EQ(device.log.lines, std::vector<std::string>{
                                  "CLnkWatchServerR0::PerformSymbolOnlineChange, different data type with same name "
                                  "'ST_Pair'"});
  EXPECT_EQ(Handle("Base.b"), base);
  const uint32_t otherB = Handle("Other.b");
  EXPECT_EQ(otherB >> 24, 1u);
  msgtest::Event e = Request("RW", LnkGroup::DataTypeByName, 0, 1000, NameOf("ST_Pair"));
  ASSERT_EQ(e.result, 0u);
  EXPECT_EQ(HopGetU32(e.data.data() + 16), 4u);  // the size of the base table's ST_Pair

  // Blocks that do not hold together are refused with the reason logged.
  struct Broken {
    const char* what;
    size_t at;
    uint32_t value;
    const char* message;
  } broken[] = {
      {"symbol record of length 0", 24, 0, "CLnkWatchServerR0::PerformSymbolOnlineChange, offs > m_nSymSize!"},
      {"symbol count one too few", 0, 1, "CLnkWatchServerR0::PerformSymbolOnlineChange, offs != m_nSymSize!"},
      {"type count one too many", 8, 2, "CLnkWatchServerR0::PerformSymbolOnlineChange, offs > m_nDataTSize!"},
      {"table bytes past the block", 12, 0x10000, nullptr},
  };
  for (const auto& b : broken) {
    SCOPED_TRACE(b.what);
    std::vector<uint8_t> block = SymbolBlock("Bad", 40).Download();
    HopPutU32(block.data() + b.at, b.value);
    device.log.lines.clear();
    EXPECT_EQ(Add(block), kCheckFailed);
    if (b.message != nullptr) {
      EXPECT_EQ(device.log.lines, std::vector<std::string>{b.message});
    }
    EXPECT_EQ(Handle("Bad.b"), 0u);
    EXPECT_EQ(Handle("Other.b"), otherB);
  }
  // Taking the block out leaves the base table as downloaded.
  ASSERT_EQ(device.RemoveSymData(&other), MX_OK);
  EXPECT_EQ(SymbolCount(), 2u);
  EXPECT_EQ(Handle("Base.b"), base);
  EXPECT_EQ(Handle("Other.b"), 0u);
}

TEST_F(MergedBlocks, UploadsOfAMergedViewAnswerInIndexOrder) {
  dztest::LnkTableBuilder base;
  base.Symbol("Zeta", "DINT", kByteGroup, 0, 4);
  ASSERT_EQ(Request("W", LnkGroup::SymbolDownload2, 0, 0, base.Download2()).result, 0u);
  dztest::LnkTableBuilder block;
  block.Symbol("Mid", "DINT", kByteGroup, 4, 4);
  block.Symbol("Alpha", "DINT", kByteGroup, 8, 4);
  ASSERT_EQ(Add(block.Download()), MX_OK);
  const uint32_t all = uint32_t(base.SymbolTable().size() + block.SymbolTable().size());
  for (const auto& row : dztest::LoadTable("merged_uploads.txt")) {
    SCOPED_TRACE(row[0] + " " + row[1] + " (line " + std::to_string(row.line) + ")");
    const uint32_t readLength = row[1] == "all" ? all : row[1] == "all-1" ? all - 1 : uint32_t(dztest::Int(row[1]));
    const msgtest::Event e = Request("R", LnkGroup::SymbolUpload, uint32_t(dztest::Int(row[0])), readLength, {});
    EXPECT_EQ(e.result, uint32_t(dztest::Int(row[2])));
    std::string names;
    for (size_t at = 0; at + 30 <= e.data.size();) {
      const uint32_t length = HopGetU32(e.data.data() + at);
      const uint16_t nameLength = HopGetU16(e.data.data() + at + 24);
      ASSERT_TRUE(length >= 30u + nameLength && at + length <= e.data.size());
      names += (names.empty() ? "" : " ") + std::string(reinterpret_cast<const char*>(e.data.data() + at + 30), nameLength);
      at += length;
    }
    EXPECT_EQ(names, row.size() > 3 ? row[3] : "");
  }
}

}  // namespace
}  // namespace symtest
