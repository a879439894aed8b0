// The data stream stand-ins over files of the boot project folder: words and byte runs
// written and read back, record access over the stream header, reads that do not fit,
// paths that leave the folder, and the last good file kept when a writer dies before
// it commits.
#include "runtime/data_stream.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "data_stream_file.h"
#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "tests/support/result_print.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

class DataStreamTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "dz-stream-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
    fs::create_directory(m_dir / "persist");
    MxOsControl::SetBootProjectPath(m_dir.c_str());
  }
  void TearDown() override {
    MxOsControl::SetBootProjectPath("");
    fs::remove_all(m_dir);
  }

  Bytes FileBytes(const std::string& relative) {
    std::ifstream in(m_dir / relative, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  // The stream bytes of a file, and a file of stream bytes (with its trailer).
  Bytes StreamOf(const std::string& relative) { return dztest::StreamBytes(FileBytes(relative)); }
  void PutFile(const std::string& relative, const Bytes& bytes) { PutRaw(relative, dztest::SealedStream(bytes)); }
  void PutRaw(const std::string& relative, const Bytes& bytes) {
    std::ofstream out(m_dir / relative, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  size_t EntryCount(const std::string& relative) {
    return static_cast<size_t>(std::distance(fs::directory_iterator(m_dir / relative), fs::directory_iterator()));
  }
  // Writes and commits a stream: the words, then the bytes.
  void WriteStream(const char* path, const std::vector<uint32_t>& words, const Bytes& bytes) {
    IMxDataStreamWriter* w = nullptr;
    ASSERT_EQ(CreateDataStreamWriter(path, &w), MX_OK);
    for (uint32_t v : words) ASSERT_EQ(w->WriteU32(v), MX_OK);
    ASSERT_EQ(w->WriteBytes(bytes.data(), static_cast<uint32_t>(bytes.size())), MX_OK);
    ASSERT_EQ(CommitDataStreamWriter(w), MX_OK);
    w->Release();
  }

  fs::path m_dir;
};

// A persistent-data image of two records as the watch server writes it: record
// count, byte total, then records that start with their own length.
Bytes TwoRecords(size_t secondSize) {
  Bytes records;
  auto put32 = [&records](uint32_t v) {
    for (int i = 0; i < 4; ++i) records.push_back(uint8_t(v >> (8 * i)));
  };
  put32(16);
  put32(4);
  put32(0x00030000);
  put32(0xAABBCCDD);
  put32(static_cast<uint32_t>(secondSize));
  for (size_t i = 4; i < secondSize; ++i) records.push_back(uint8_t(i));
  return records;
}

TEST_F(DataStreamTest, WordsAndRunsComeBackWithRecordAccessOverTheHeader) {
  const Bytes records = TwoRecords(6000);  // more than the writer's buffer
  WriteStream("%MX_BOOTPRJPATH%/persist/image.dat", {2, static_cast<uint32_t>(records.size())}, records);
  const Bytes file = StreamOf("persist/image.dat");
  ASSERT_EQ(FileBytes("persist/image.dat").size(), 8 + records.size() + kDataStreamLabel + kDataStreamTrailer);
  ASSERT_EQ(file.size(), 8 + records.size());
  EXPECT_EQ(Bytes(file.begin(), file.begin() + 8), (Bytes{2, 0, 0, 0, uint8_t(records.size()), uint8_t(records.size() >> 8), 0, 0}));

  // The restore's way: count and total through the record interface, then records.
  IMxDataStreamReader* reader = nullptr;
  ASSERT_EQ(OpenDataStreamReader("%MX_BOOTPRJPATH%\\persist\\image.dat", MxIids::DataStreamReader,
                                 reinterpret_cast<void**>(&reader)),
            MX_OK);
  IMxDataStreamRecords* records2 = nullptr;
  ASSERT_EQ(reader->QueryInterface(MxIids::DataStreamRecords, reinterpret_cast<void**>(&records2)), MX_OK);
  uint32_t count = 0, total = 0, length = 0;
  ASSERT_EQ(records2->GetRecordCount(&count), MX_OK);
  ASSERT_EQ(records2->GetTotalSize(&total), MX_OK);
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(total, records.size());
  ASSERT_EQ(reader->ReadU32(&length), MX_OK);
  EXPECT_EQ(length, 16u);
  Bytes first(12);
  ASSERT_EQ(reader->ReadBytes(first.data(), 12), MX_OK);
  EXPECT_EQ(first, Bytes(records.begin() + 4, records.begin() + 16));
  ASSERT_EQ(reader->ReadU32(&length), MX_OK);
  EXPECT_EQ(length, 6000u);
  Bytes second(length - 4);
  ASSERT_EQ(reader->ReadBytes(second.data(), length - 4), MX_OK);
  EXPECT_EQ(second, Bytes(records.begin() + 20, records.end()));
  uint64_t remaining = 1;
  EXPECT_EQ(reader->GetRemaining(&remaining), MX_OK);
  EXPECT_EQ(remaining, 0u);
  EXPECT_EQ(reader->ReadU32(&length), MX_E_SIZE);
  records2->Release();
  reader->Release();

  // The type table's way: the two words read as words; asking for the header later
  // does not move the reader.
  ASSERT_EQ(OpenDataStreamReader("%MX_BOOTPRJPATH%/persist/image.dat", MxIids::DataStreamReader,
                                 reinterpret_cast<void**>(&reader)),
            MX_OK);
  ASSERT_EQ(reader->ReadU32(&count), MX_OK);
  ASSERT_EQ(reader->ReadU32(&total), MX_OK);
  ASSERT_EQ(reader->ReadU32(&length), MX_OK);
  ASSERT_EQ(reader->QueryInterface(MxIids::DataStreamRecords, reinterpret_cast<void**>(&records2)), MX_OK);
  ASSERT_EQ(records2->GetRecordCount(&count), MX_OK);
  EXPECT_EQ(reader->GetRemaining(&remaining), MX_OK);
  EXPECT_EQ(remaining, file.size() - 12);
  records2->Release();
  reader->Release();
}

TEST_F(DataStreamTest, AStreamCutAtEveryLengthFailsItsReadsCleanly) {
  const Bytes records = TwoRecords(40);
  WriteStream("%MX_BOOTPRJPATH%/full.dat", {2, static_cast<uint32_t>(records.size())}, records);
  const Bytes full = StreamOf("full.dat");
  for (size_t cut = 0; cut <= full.size(); ++cut) {
    SCOPED_TRACE(cut);
    PutFile("cut.dat", Bytes(full.begin(), full.begin() + cut));
    IMxDataStreamRecords* rec = nullptr;
    ASSERT_EQ(OpenDataStreamReader("%MX_BOOTPRJPATH%/cut.dat", MxIids::DataStreamRecords, reinterpret_cast<void**>(&rec)),
              MX_OK);
    IMxDataStreamReader* reader = nullptr;
    EXPECT_EQ(rec->QueryInterface(MxIids::DataStreamReader, reinterpret_cast<void**>(&reader)), MX_OK);
    uint32_t count = 0;
    const MxResult header = rec->GetRecordCount(&count);
    EXPECT_EQ(header, cut < 8 ? MX_E_SIZE : MX_OK);
    if (MxFailed(header)) {
      uint64_t remaining = 0;
      EXPECT_EQ(reader->GetRemaining(&remaining), MX_OK);
      EXPECT_EQ(remaining, cut);  // nothing consumed
      reader->Release();
      rec->Release();
      continue;
    }
    // Read records as the restore does until a read fails; every byte read is the file's.
    size_t readBytes = 8;
    for (;;) {
      uint32_t length = 0;
      uint64_t before = 0;
      EXPECT_EQ(reader->GetRemaining(&before), MX_OK);
      if (MxFailed(reader->ReadU32(&length))) {
        uint64_t after = 0;
        EXPECT_EQ(reader->GetRemaining(&after), MX_OK);
        EXPECT_EQ(after, before);  // nothing consumed
        EXPECT_LT(before, 4u);
        break;
      }
      readBytes += 4;
      ASSERT_GE(length, 4u);
      Bytes body(length - 4);
      if (MxFailed(reader->ReadBytes(body.data(), length - 4))) {
        uint64_t after = 0;
        EXPECT_EQ(reader->GetRemaining(&after), MX_OK);
        EXPECT_EQ(after, cut - readBytes);  // nothing consumed
        EXPECT_LT(after, length - 4u);      // only a cut record fails
        break;
      }
      EXPECT_EQ(body, Bytes(full.begin() + static_cast<long>(readBytes), full.begin() + static_cast<long>(readBytes + body.size())));
      readBytes += body.size();
    }
    reader->Release();
    rec->Release();
  }
}

TEST_F(DataStreamTest, AWriterThatDiesBeforeItCommitsLeavesTheLastGoodFile) {
  const Bytes good = {1, 2, 3, 4, 5};
  WriteStream("%MX_BOOTPRJPATH%/persist/state.dat", {7}, good);
  const Bytes committed = FileBytes("persist/state.dat");

  // A process that writes half of a new stream and ends abruptly.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    IMxDataStreamWriter* w = nullptr;
    if (CreateDataStreamWriter("%MX_BOOTPRJPATH%/persist/state.dat", &w) != MX_OK) _exit(1);
    Bytes half(10000, 0xEE);
    EXPECT_EQ(w->WriteU32(9), MX_OK);
    EXPECT_EQ(w->WriteBytes(half.data(), static_cast<uint32_t>(half.size())), MX_OK);
    _exit(0);  // no commit, no clean-up
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(FileBytes("persist/state.dat"), committed);

  // A writer let go without a commit leaves the file and no temporary behind.
  const size_t entries = EntryCount("persist");
  IMxDataStreamWriter* w = nullptr;
  ASSERT_EQ(CreateDataStreamWriter("%MX_BOOTPRJPATH%/persist/state.dat", &w), MX_OK);
  EXPECT_EQ(EntryCount("persist"), entries + 1);
  ASSERT_EQ(w->WriteU32(8), MX_OK);
  w->Release();
  EXPECT_EQ(FileBytes("persist/state.dat"), committed);
  EXPECT_EQ(EntryCount("persist"), entries);

  // A committed writer replaces it whole; the writer takes nothing further.
  ASSERT_EQ(CreateDataStreamWriter("%MX_BOOTPRJPATH%/persist/state.dat", &w), MX_OK);
  ASSERT_EQ(w->WriteU32(0x01020304), MX_OK);
  ASSERT_EQ(CommitDataStreamWriter(w), MX_OK);
  EXPECT_EQ(StreamOf("persist/state.dat"), (Bytes{4, 3, 2, 1}));
  EXPECT_EQ(CommitDataStreamWriter(w), MX_E_INVALID_STATE);
  EXPECT_EQ(w->WriteU32(1), MxModuleError(LnkErr::General));
  w->Release();
  EXPECT_EQ(StreamOf("persist/state.dat"), (Bytes{4, 3, 2, 1}));
}

// The trailer holds the file together: a file cut at any length, grown by a byte, or
// with any byte altered (label and trailer included) is refused before anything is
// read; the intact file opens with label and trailer out of sight. The same holds for
// a file of an earlier writer, which ends with the trailer alone.
TEST_F(DataStreamTest, AFileCutGrownOrAlteredAnywhereIsRefusedAtOpen) {
  const Bytes records = TwoRecords(40);
  WriteStream("%MX_BOOTPRJPATH%/full.dat", {2, static_cast<uint32_t>(records.size())}, records);
  const Bytes stream = StreamOf("full.dat");
  ASSERT_EQ(stream.size(), 8 + records.size());
  for (const Bytes& file : {FileBytes("full.dat"), dztest::SealedStream(stream)}) {
    SCOPED_TRACE(file.size() - stream.size());
    auto open = [&](const Bytes& bytes) {
      PutRaw("damaged.dat", bytes);
      void* out = nullptr;
      const MxResult r = OpenDataStreamReader("%MX_BOOTPRJPATH%/damaged.dat", MxIids::DataStreamReader, &out);
      if (out != nullptr) static_cast<IMxDataStreamReader*>(out)->Release();
      return r;
    };
    for (size_t cut = 0; cut < file.size(); ++cut)
      EXPECT_EQ(open(Bytes(file.begin(), file.begin() + static_cast<long>(cut))), MX_E_DATA_INVALID) << cut;
    Bytes grown = file;
    grown.push_back(0);
    EXPECT_EQ(open(grown), MX_E_DATA_INVALID);
    for (size_t i = 0; i < file.size(); ++i) {
      Bytes altered = file;
      altered[i] ^= 0x01;
      EXPECT_EQ(open(altered), MX_E_DATA_INVALID) << i;
    }
    ASSERT_EQ(open(file), MX_OK);
    IMxDataStreamReader* reader = nullptr;
    ASSERT_EQ(OpenDataStreamReader("%MX_BOOTPRJPATH%/damaged.dat", MxIids::DataStreamReader,
                                   reinterpret_cast<void**>(&reader)),
              MX_OK);
    uint64_t remaining = 0;
    EXPECT_EQ(reader->GetRemaining(&remaining), MX_OK);
    EXPECT_EQ(remaining, stream.size());
    reader->Release();
  }
  // The check value is CRC-32C: its check input "123456789" gives 0xE3069283.
  EXPECT_EQ(DataStreamCrc32c(reinterpret_cast<const uint8_t*>("123456789"), 9), 0xE3069283u);
}

// A labelled file opens for a reader that expects what it holds and whose it is, or
// expects nothing; any other reader is refused with what the file holds. A file
// without a label (an earlier writer's) opens for every reader.
TEST_F(DataStreamTest, ALabelledFileOpensOnlyForWhatItsLabelSays) {
  IMxDataStreamWriter* w = nullptr;
  ASSERT_EQ(CreateDataStreamWriter("%MX_BOOTPRJPATH%/labelled.dat", &w, {kDataStreamPersistentData, 0x3130100}), MX_OK);
  ASSERT_EQ(w->WriteU32(7), MX_OK);
  ASSERT_EQ(CommitDataStreamWriter(w), MX_OK);
  w->Release();
  PutFile("unlabelled.dat", {7, 0, 0, 0});
  const MxResult incompatible = MxModuleError(LnkErr::Incompatible);
  struct {
    const char* path;
    DataStreamLabel expected;
    MxResult result;
    uint32_t foundKind;
    const char* why;
  } cases[] = {
      {"labelled.dat", {}, MX_OK, kDataStreamPersistentData, ""},
      {"labelled.dat", {kDataStreamPersistentData, 0x3130100}, MX_OK, kDataStreamPersistentData, ""},
      {"labelled.dat", {kDataStreamRetainedState, 0x3130100}, incompatible, kDataStreamPersistentData,
       "it holds the persistent data of 0x03130100, not the retained state of 0x03130100"},
      {"labelled.dat", {kDataStreamPersistentData, 0x3130101}, incompatible, kDataStreamPersistentData,
       "it holds the persistent data of 0x03130100, not the persistent data of 0x03130101"},
      {"unlabelled.dat", {kDataStreamRetainedState, 0x3130100}, MX_OK, kDataStreamUnlabelled, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " " + c.why);
    DataStreamOpen open;
    open.expected = c.expected;
    IMxDataStreamReader* reader = nullptr;
    EXPECT_EQ(OpenDataStreamReader((std::string("%MX_BOOTPRJPATH%/") + c.path).c_str(), MxIids::DataStreamReader,
                                   reinterpret_cast<void**>(&reader), &open),
              c.result);
    EXPECT_EQ(open.found.kind, c.foundKind);
    EXPECT_EQ(open.why, c.why);
    if (reader == nullptr) continue;
    uint32_t value = 0;
    EXPECT_EQ(reader->ReadU32(&value), MX_OK);
    EXPECT_EQ(value, 7u);
    reader->Release();
  }
}

TEST_F(DataStreamTest, PathsOutsideTheFolderLinksAndMissingFilesAreRefused) {
  fs::create_symlink("/etc/hostname", m_dir / "link.dat");
  fs::create_directory(m_dir / "dir.dat");
  PutFile("outside-check.dat", {1});
  void* out = nullptr;
  const MxResult refused = MxModuleError(LnkErr::AccessRefused);
  struct {
    const char* path;
    MxResult expected;
  } reads[] = {
      {"%MX_BOOTPRJPATH%/../outside-check.dat", refused},
      {"%MX_BOOTPRJPATH%/persist/../../x", refused},
      {"/etc/hostname", refused},
      {"%MX_BOOTPRJPATHX/x", refused},
      {"%MX_BOOTPRJPATH%", refused},
      {"%MX_BOOTPRJPATH%/link.dat", refused},
      {"%MX_BOOTPRJPATH%/dir.dat", refused},
      {"%MX_BOOTPRJPATH%/missing.dat", MX_E_NOT_FOUND},
      {"%MX_BOOTPRJPATH%/nofolder/x.dat", MX_E_NOT_FOUND},
      {"%MX_BOOTPRJPATH%/outside-check.dat", MX_OK},
  };
  for (const auto& r : reads) {
    EXPECT_EQ(OpenDataStreamReader(r.path, MxIids::DataStreamReader, &out), r.expected) << r.path;
    if (out != nullptr) static_cast<IMxDataStreamReader*>(out)->Release();
    out = nullptr;
  }
  IMxDataStreamWriter* w = nullptr;
  EXPECT_EQ(CreateDataStreamWriter("%MX_BOOTPRJPATH%/../x.dat", &w), refused);
  EXPECT_EQ(CreateDataStreamWriter("%MX_BOOTPRJPATH%/link.dat", &w), refused);  // the link's target is left alone
  EXPECT_EQ(CreateDataStreamWriter("%MX_BOOTPRJPATH%/nofolder/x.dat", &w), MX_E_NOT_FOUND);
  EXPECT_EQ(w, nullptr);
  EXPECT_TRUE(fs::is_symlink(m_dir / "link.dat"));

  // Only writers of this stand-in can be committed.
  class COther final : public IMxDataStreamWriter {
   public:
    uint32_t AddRef() override { return 1; }
    uint32_t Release() override { return 1; }
    MxResult QueryInterface(const MxGuid&, void**) override { return MX_E_NOINTERFACE; }
    MxResult WriteU32(uint32_t) override { return MX_OK; }
    MxResult WriteBytes(const void*, uint32_t) override { return MX_OK; }
  } other;
  EXPECT_EQ(CommitDataStreamWriter(&other), MX_E_INVALID_PARAM);
  EXPECT_EQ(CommitDataStreamWriter(nullptr), MX_E_INVALID_PARAM);
}

}  // namespace
