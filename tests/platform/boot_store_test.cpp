// The runtime keeping a device's symbol state in the boot project folder: saves on a
// full and on a read-only folder give the reason's result code and one log line with
// what failed and why (repeats only counted), the previous file stays intact; a
// saving process killed half-way leaves no temporary file after the next start; a
// file is restored only into the device and as the kind its label names (files
// without a label, as earlier writers left them, are read as before), and a file
// refused says why.
#include "runtime/boot_store.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "data_stream_file.h"
#include "runtime/data_stream.h"
#include "runtime/mx_symbol_store.h"
#include "runtime/runtime.h"
#include "tests/support/result_print.h"

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

constexpr uint32_t kDevice = 0x3130100;

// A device's store that writes an image of a chosen size and keeps a small state.
class CFakeStore final : public IMxSymbolStore {
 public:
  uint32_t AddRef() override { return 1; }
  uint32_t Release() override { return 1; }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    if (iid != MxIids::SymbolStore && iid != MxIids::Base) return *out = nullptr, MX_E_NOINTERFACE;
    *out = static_cast<IMxSymbolStore*>(this);
    return MX_OK;
  }
  MxResult SavePersistentImageTo(IMxDataStreamWriter* w) override {
    MxResult r = w->WriteU32(1);
    if (MxSucceeded(r)) r = w->WriteU32(static_cast<uint32_t>(image.size()));
    if (MxSucceeded(r)) r = w->WriteBytes(image.data(), static_cast<uint32_t>(image.size()));
    return r;
  }
  MxResult RestorePersistentDataFrom(IMxBase*, uint8_t* result) override {
    ++restores;
    return *result = taken, MX_OK;
  }
  MxResult GetRetainedDigest(uint8_t digest[16]) override { return std::memset(digest, 7, 16), MX_OK; }
  MxResult GetRetainedSize(uint32_t* size) override { return *size += static_cast<uint32_t>(state.size()), MX_OK; }
  MxResult SaveRetained(uint32_t* remaining, uint8_t** position) override {
    std::memcpy(*position, state.data(), state.size());
    *position += state.size();
    *remaining -= static_cast<uint32_t>(state.size());
    return MX_OK;
  }
  MxResult CheckRetained(uint32_t* remaining, const uint8_t** position) override {
    *position += *remaining;
    *remaining = 0;
    return MX_OK;
  }
  MxResult LoadRetained(uint32_t* remaining, const uint8_t** position) override {
    ++restores;
    return CheckRetained(remaining, position);
  }

  Bytes image = Bytes(100, 0xAB);
  Bytes state = Bytes(8, 0x55);
  int restores = 0;  // persistent images and retained states taken
  uint8_t taken = 1;  // what a restore of persistent data answers: 1 every value, 2 some, 0 none
};

class BootStoreTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "dz-bootstore-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    m_dir = pattern;
    MxOsControl::SetBootProjectPath(m_dir.c_str());
    ASSERT_EQ(m_server.RegisterObject(kDevice, &m_device), MX_OK);
  }
  void TearDown() override {
    EXPECT_EQ(m_server.UnregisterObject(kDevice), MX_OK);
    if (m_mounted) umount(m_dir.c_str());
    chmod(m_dir.c_str(), 0700);
    MxOsControl::SetBootProjectPath("");
    fs::remove_all(m_dir);
  }
  Bytes FileBytes(const std::string& name) {
    std::ifstream in(m_dir / name, std::ios::binary);
    return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }
  std::vector<std::string> ErrorLines() {
    std::vector<std::string> out;
    for (const auto& e : m_server.LogEntries())
      if (e.level == kMxLogError) out.push_back(e.text);
    m_server.ClearLog();
    return out;
  }
  size_t TempFiles() {
    size_t n = 0;
    for (const auto& e : fs::directory_iterator(m_dir)) n += e.path().filename().string().rfind(".mxs.", 0) == 0;
    return n;
  }

  fs::path m_dir;
  bool m_mounted = false;
  mxrt::CObjectServer m_server;
  CFakeStore m_device;
};

// Each case makes the folder refuse the next save in its own way; the file of the
// last good save stays, the result and the one log line name the reason.
TEST_F(BootStoreTest, ASaveOnAFullOrReadOnlyFolderSaysWhyAndKeepsThePreviousFile) {
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(mount("tmpfs", m_dir.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
    m_mounted = true;
  }
  mxrt::CBootStore store(m_server);
  const std::string image = "Persistent_0x03130100.mxp";
  ASSERT_EQ(store.Save({kDevice}), 0u);
  ASSERT_TRUE(ErrorLines().empty());
  const Bytes good = FileBytes(image);
  ASSERT_EQ(good.size(), 108u + kDataStreamLabel + kDataStreamTrailer);

  struct Case {
    const char* name;
    MxResult result;
    const char* why;
    size_t files;  // that fail: the big image alone, or the retained state too
  };
  // Without root: a file-size limit stands for the full folder, a folder without
  // write permission for the read-only one.
  const Case cases[] = {
      {"full", MX_E_NO_MEMORY, root ? "writing: No space left on device" : "writing: File too large", 1},
      {"read-only", MxModuleError(LnkErr::AccessRefused),
       root ? "creating the temporary file: Read-only file system" : "creating the temporary file: Permission denied", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rlimit before{};
    getrlimit(RLIMIT_FSIZE, &before);
    if (std::strcmp(c.name, "full") == 0) {
      m_device.image.assign(200000, 0xCD);
      if (!root) {
        signal(SIGXFSZ, SIG_IGN);
        rlimit small{16384, before.rlim_max};
        setrlimit(RLIMIT_FSIZE, &small);
      }
    } else {
      m_device.image.assign(100, 0xEF);
      if (root) ASSERT_EQ(mount(nullptr, m_dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
      else chmod(m_dir.c_str(), 0500);
    }
    // The file's own writer, asked directly: the result code says why.
    IMxDataStreamWriter* w = nullptr;
    MxResult direct = CreateDataStreamWriter("%MX_BOOTPRJPATH%/other.dat", &w);
    if (MxSucceeded(direct)) {
      direct = w->WriteBytes(m_device.image.data(), static_cast<uint32_t>(m_device.image.size()));
      if (MxSucceeded(direct)) direct = CommitDataStreamWriter(w);
      w->Release();
    }
    EXPECT_EQ(direct, c.result);

    EXPECT_EQ(store.Save({kDevice}), 1u);  // one device whose save failed
    auto lines = ErrorLines();
    ASSERT_EQ(lines.size(), c.files);
    if (c.files == 2) {
      EXPECT_NE(lines[1].find("saving retained state of '' (0x03130100)"), std::string::npos);
    }
    EXPECT_NE(lines[0].find("saving persistent data of '' (0x03130100) to %MX_BOOTPRJPATH%/" + image), std::string::npos)
        << lines[0];
    char code[16];
    std::snprintf(code, sizeof code, "0x%08X", c.result.Word());
    EXPECT_NE(lines[0].find(std::string("failed: ") + code + " (" + c.why + ")"), std::string::npos) << lines[0];
    EXPECT_EQ(FileBytes(image), good);
    EXPECT_EQ(TempFiles(), 0u);
    // The same failure again is counted, not told again in full: lines at 2 and 4,
    // with its reason in words.
    for (int i = 0; i < 3; ++i) store.Save({kDevice});
    lines = ErrorLines();
    ASSERT_EQ(lines.size(), 2 * c.files);
    EXPECT_NE(lines[0].find("failed again: " + std::string(code) + " (" + c.why + "), 2 times in a row"),
              std::string::npos)
        << lines[0];
    EXPECT_NE(lines.back().find("4 times in a row"), std::string::npos) << lines.back();
    EXPECT_EQ(FileBytes(image), good);

    // Room again: the save works and says so once.
    setrlimit(RLIMIT_FSIZE, &before);
    if (root && std::strcmp(c.name, "read-only") == 0) {
      ASSERT_EQ(mount(nullptr, m_dir.c_str(), nullptr, MS_REMOUNT, nullptr), 0);
    }
    chmod(m_dir.c_str(), 0700);
    m_device.image.assign(100, 0xAB);
    EXPECT_EQ(store.Save({kDevice}), 0u);
    EXPECT_TRUE(ErrorLines().empty());
    EXPECT_EQ(FileBytes(image), good);
  }
}

// A process killed while it saves leaves its temporary file; the next start of the
// runtime on that folder removes it, but not the file of a writer still at work.
TEST_F(BootStoreTest, AKilledSaveLeavesNoTemporaryFileAfterTheNextStart) {
  for (int round = 0; round < 3; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      IMxDataStreamWriter* w = nullptr;
      if (CreateDataStreamWriter("%MX_BOOTPRJPATH%/Retained_0x03130100.mxr", &w) != MX_OK) _exit(1);
      const Bytes half(10000, 0xEE);
      EXPECT_EQ(w->WriteBytes(half.data(), static_cast<uint32_t>(half.size())), MX_OK);
      raise(SIGKILL);
      _exit(2);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  }
  ASSERT_EQ(TempFiles(), 3u);
  IMxDataStreamWriter* working = nullptr;
  ASSERT_EQ(CreateDataStreamWriter("%MX_BOOTPRJPATH%/Persistent_0x03130100.mxp", &working), MX_OK);
  ASSERT_EQ(TempFiles(), 4u);

  mxrt::CRuntime rt;
  mxrt::Project project;
  project.bootProjectPath = m_dir.string();
  std::vector<std::string> errors;
  rt.ApplyProject(project, &errors);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(TempFiles(), 1u);  // the live writer's
  bool told = false;
  for (const auto& e : rt.Server().LogEntries())
    told = told || e.text.find("3 temporary files of interrupted saves removed") != std::string::npos;
  EXPECT_TRUE(told);
  ASSERT_EQ(working->WriteU32(5), MX_OK);
  EXPECT_EQ(CommitDataStreamWriter(working), MX_OK);
  working->Release();
  EXPECT_EQ(TempFiles(), 0u);
}

// Each case puts a file where another belongs; the device takes nothing and the one
// line says what the file holds and what was expected.
TEST_F(BootStoreTest, AFileIsRestoredOnlyAsTheKindAndIntoTheDeviceItsLabelNames) {
  constexpr uint32_t kOther = 0x3130101;
  CFakeStore other;
  ASSERT_EQ(m_server.RegisterObject(kOther, &other), MX_OK);
  {
    mxrt::CBootStore store(m_server);
    ASSERT_EQ(store.Save({kDevice, kOther}), 0u);
  }
  const std::string persistent = "Persistent_0x03130100.mxp", retained = "Retained_0x03130100.mxr";
  const Bytes files[] = {FileBytes(persistent), FileBytes(retained), FileBytes("Persistent_0x03130101.mxp"),
                         FileBytes("Retained_0x03130101.mxr")};
  const std::string notPersistent = " not restored from %MX_BOOTPRJPATH%/" + persistent + ": 0x9811070E (it holds ";
  const std::string notRetained = " not restored from %MX_BOOTPRJPATH%/" + retained + ": 0x9811070E (it holds ";
  struct Case {
    const char* name;
    int persistentFrom, retainedFrom;  // index into files
    int taken;                         // images and states the device took
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"the retained state copied over the persistent data", 1, 1, 1,
       {"persistent data of '' (0x03130100)" + notPersistent +
            "the retained state of 0x03130100, not the persistent data of 0x03130100)",
        "retained state of '' (0x03130100) restored"}},
      {"the persistent data copied over the retained state", 0, 0, 1,
       {"persistent data of '' (0x03130100) restored", "retained state of '' (0x03130100)" + notRetained +
        "the persistent data of 0x03130100, not the retained state of 0x03130100)"}},
      {"both files of another device, renamed", 2, 3, 0,
       {"persistent data of '' (0x03130100)" + notPersistent +
            "the persistent data of 0x03130101, not the persistent data of 0x03130100)",
        "retained state of '' (0x03130100)" + notRetained +
            "the retained state of 0x03130101, not the retained state of 0x03130100)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(m_dir / persistent, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(files[c.persistentFrom].data()), std::streamsize(files[c.persistentFrom].size()));
    std::ofstream(m_dir / retained, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(files[c.retainedFrom].data()), std::streamsize(files[c.retainedFrom].size()));
    m_device.restores = 0;
    m_server.ClearLog();
    mxrt::CBootStore store(m_server);
    store.Restore({kDevice});
    std::vector<std::string> lines;
    for (const auto& e : m_server.LogEntries()) lines.push_back(e.text);
    ASSERT_EQ(lines.size(), c.lines.size());
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_NE(lines[i].find(c.lines[i]), std::string::npos) << lines[i];
    EXPECT_EQ(m_device.restores, c.taken);
  }
  EXPECT_EQ(m_server.UnregisterObject(kOther), MX_OK);
}

// Files of earlier writers end with the trailer alone, without a label: both are
// restored as they were before, each with a line that says the file carries no label
// (a labelled file of any device becomes one by losing its label). A stream the device
// takes no value of is the device's to refuse in its own line: no "restored" line.
TEST_F(BootStoreTest, FilesWithoutALabelAreRestoredWithALineThatSaysSo) {
  {
    mxrt::CBootStore store(m_server);
    ASSERT_EQ(store.Save({kDevice}), 0u);
  }
  for (const char* name : {"Persistent_0x03130100.mxp", "Retained_0x03130100.mxr"}) {
    const Bytes labelled = FileBytes(name);
    const Bytes stream = dztest::StreamBytes(labelled);
    ASSERT_EQ(stream.size() + kDataStreamLabel + kDataStreamTrailer, labelled.size());
    const Bytes unlabelled = dztest::SealedStream(stream);
    std::ofstream(m_dir / name, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(unlabelled.data()), std::streamsize(unlabelled.size()));
  }
  const std::string noLabel =
      "; the file carries no label (saved before files were labelled, or its label taken off), so whose it is was "
      "not checked";
  for (uint8_t taken : {1, 0}) {
    SCOPED_TRACE(int(taken));
    m_device.taken = taken;
    m_device.restores = 0;
    m_server.ClearLog();
    mxrt::CBootStore store(m_server);
    EXPECT_EQ(store.Restore({kDevice}), 1u);
    EXPECT_EQ(m_device.restores, 2);
    std::vector<std::string> lines;
    for (const auto& e : m_server.LogEntries()) lines.push_back(e.text);
    std::vector<std::string> expected = {
        "retained state of '' (0x03130100) restored from %MX_BOOTPRJPATH%/Retained_0x03130100.mxr" + noLabel};
    if (taken == 1)
      expected.insert(expected.begin(),
                      "persistent data of '' (0x03130100) restored from "
                      "%MX_BOOTPRJPATH%/Persistent_0x03130100.mxp: every value" +
                          noLabel);
    EXPECT_EQ(lines, expected);
  }
}

// A file that cannot be taken is refused with the reason it was not, whatever failed.
TEST_F(BootStoreTest, ARefusedFileSaysTheRealReason) {
  {
    mxrt::CBootStore store(m_server);
    ASSERT_EQ(store.Save({kDevice}), 0u);
  }
  const std::string names[] = {"Persistent_0x03130100.mxp", "Retained_0x03130100.mxr"};
  Bytes good[2];
  for (int i = 0; i < 2; ++i) good[i] = FileBytes(names[i]);
  struct Case {
    const char* name;
    std::function<void(const fs::path&, const Bytes&)> make;
    const char* code;
    const char* why;
  };
  const Case cases[] = {
      {"a folder", [](const fs::path& p, const Bytes&) { fs::create_directory(p); }, "0x98110704", "it is not a plain file"},
      {"a symbolic link", [](const fs::path& p, const Bytes&) { fs::create_symlink("/etc/hostname", p); }, "0x98110704",
       "it is a symbolic link"},
      {"cut by one byte",
       [](const fs::path& p, const Bytes& b) {
         std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size() - 1));
       },
       "0x98110706", "its trailer does not match its bytes (cut, grown or altered)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (int i = 0; i < 2; ++i) {
      fs::remove(m_dir / names[i]);
      c.make(m_dir / names[i], good[i]);
    }
    m_server.ClearLog();
    mxrt::CBootStore store(m_server);
    EXPECT_EQ(store.Restore({kDevice}), 0u);
    const auto lines = ErrorLines();
    ASSERT_EQ(lines.size(), 2u);
    for (int i = 0; i < 2; ++i)
      EXPECT_NE(lines[i].find(names[i] + ": " + c.code + " (" + c.why + ")"), std::string::npos) << lines[i];
    for (int i = 0; i < 2; ++i) fs::remove_all(m_dir / names[i]);
  }
  // A boot folder whose path the operating system refuses: its words.
  const std::string longPath = m_dir.string() + "/" + std::string(5000, 'a');
  MxOsControl::SetBootProjectPath(longPath.c_str());
  m_server.ClearLog();
  mxrt::CBootStore store(m_server);
  EXPECT_EQ(store.Restore({kDevice}), 0u);
  const auto lines = ErrorLines();
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) EXPECT_NE(l.find("(opening it: File name too long)"), std::string::npos) << l;
}

}  // namespace
