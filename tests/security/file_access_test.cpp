// The file-access stand-in: only the boot project folder, no links followed,
// whole-file replacement on Close, private files and folders.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "os/mx_os_control.h"
#include "runtime/file_access.h"
#include "security_test_support.h"
#include "tests/support/result_print.h"

namespace {

namespace fs = std::filesystem;

// Each test gets a fresh file access object and a sibling folder named after the boot folder plus
// "_outside" holding a known file, so tests can check that nothing outside the boot folder is read
// or written.
class FileAccess : public ::testing::Test {
 protected:
  void SetUp() override {
    void* out = nullptr;
    ASSERT_EQ(CreateFileAccessObject(MxIids::FileAccess, &out), MX_OK);
    m_files = static_cast<IMxFileAccess*>(out);
    m_outside = m_folder.Path() + "_outside";
    fs::create_directories(m_outside);
    std::ofstream(m_outside + "/secret") << "outside";
  }
  void TearDown() override {
    m_files->Release();
    fs::remove_all(m_outside);
  }
  std::string ReadText(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Opens, writes and closes in one go, returning a Write error first and otherwise Close's
  // result, because Close is where the file is replaced and can fail on its own.
  MxResult WriteFile(const char* path, const std::string& text, uint32_t mode = kMxFileWrite) {
    uint32_t h = 0, written = 0;
    MxResult r = m_files->Open(path, mode, &h);
    if (MxFailed(r)) return r;
    r = m_files->Write(h, text.data(), static_cast<uint32_t>(text.size()), &written);
    // Close runs even after a failed Write so the handle is not left open.
    MxResult c = m_files->Close(h);
    return MxFailed(r) ? r : c;
  }
  sectest::TempBootFolder m_folder;
  std::string m_outside;
  IMxFileAccess* m_files = nullptr;
};

TEST_F(FileAccess, PathsThatLeaveTheFolderAreRefused) {
  const std::string outsideName = fs::path(m_outside).filename().string();
  const std::string viaDots = "%MX_BOOTPRJPATH%/../" + outsideName + "/secret";
  // Absolute, relative, prefix followed directly by other text, and ".." escapes with either
  // separator, after a subfolder or alone; each must fail for read, write, attributes and folder
  // creation.
  const char* refused[] = {"/etc/passwd",
                           "relative/file",
                           "%MX_BOOTPRJPATH%x/file",
                           viaDots.c_str(),
                           "%MX_BOOTPRJPATH%\\..\\x",
                           "%MX_BOOTPRJPATH%/a/../../x",
                           "%MX_BOOTPRJPATH%/.."};
  for (const char* path : refused) {
    SCOPED_TRACE(path);
    uint32_t h = 0;
    MxFileAttributes a;
    EXPECT_TRUE(MxFailed(m_files->Open(path, kMxFileRead, &h)));
    EXPECT_TRUE(MxFailed(m_files->Open(path, kMxFileWrite, &h)));
    EXPECT_TRUE(MxFailed(m_files->GetAttributes(path, &a)));
    EXPECT_TRUE(MxFailed(m_files->CreateDirectory(path)));
  }
  // The outside file keeps its content after all the refused attempts.
  EXPECT_EQ(ReadText(m_outside + "/secret"), "outside");
  // The prefix alone is the folder itself; "." components and either separator work.
  MxFileAttributes a;
  ASSERT_EQ(m_files->GetAttributes("%MX_BOOTPRJPATH%", &a), MX_OK);
  EXPECT_TRUE(a.isDirectory);
  ASSERT_EQ(m_files->CreateDirectory("%MX_BOOTPRJPATH%\\sub"), MX_OK);
  // '/', '\\' and "." mixed in one path still resolve to a file inside the folder.
  EXPECT_EQ(WriteFile("%MX_BOOTPRJPATH%/./sub\\f.txt", "hello"), MX_OK);
  EXPECT_EQ(ReadText(m_folder.Path() + "/sub/f.txt"), "hello");
}

TEST_F(FileAccess, NothingWithoutABootProjectFolder) {
  // With an empty boot path the prefix cannot resolve and calls report MX_E_NOT_FOUND; the checks
  // are EXPECTs, so the path is restored for the rest of the run.
  MxOsControl::SetBootProjectPath("");
  uint32_t h = 0;
  MxFileAttributes a;
  EXPECT_EQ(m_files->GetAttributes("%MX_BOOTPRJPATH%", &a), MX_E_NOT_FOUND);
  EXPECT_EQ(m_files->Open("%MX_BOOTPRJPATH%/f", kMxFileWrite, &h), MX_E_NOT_FOUND);
  MxOsControl::SetBootProjectPath(m_folder.Path().c_str());
}

TEST_F(FileAccess, LinksAreNeverFollowed) {
  // One link to a folder and one to a file, both pointing outside the boot folder.
  fs::create_directory_symlink(m_outside, m_folder.Path() + "/dirlink");
  fs::create_symlink(m_outside + "/secret", m_folder.Path() + "/filelink");
  uint32_t h = 0;
  MxFileAttributes a;
  EXPECT_TRUE(MxFailed(m_files->Open("%MX_BOOTPRJPATH%/dirlink/secret", kMxFileRead, &h)));
  EXPECT_TRUE(MxFailed(m_files->Open("%MX_BOOTPRJPATH%/filelink", kMxFileRead, &h)));
  EXPECT_TRUE(MxFailed(m_files->GetAttributes("%MX_BOOTPRJPATH%/filelink", &a)));
  EXPECT_TRUE(MxFailed(m_files->GetAttributes("%MX_BOOTPRJPATH%/dirlink/secret", &a)));
  EXPECT_TRUE(MxFailed(WriteFile("%MX_BOOTPRJPATH%/dirlink/new", "x")));
  // Nothing is created through the directory link.
  EXPECT_FALSE(fs::exists(m_outside + "/new"));
  // Writing over a link replaces the link, the file it pointed to stays as it was.
  EXPECT_EQ(WriteFile("%MX_BOOTPRJPATH%/filelink", "replaced", kMxFileWrite | kMxFilePrivate), MX_OK);
  // The private write replaced the link itself with a regular file.
  EXPECT_FALSE(fs::is_symlink(m_folder.Path() + "/filelink"));
  EXPECT_EQ(ReadText(m_folder.Path() + "/filelink"), "replaced");
  EXPECT_EQ(ReadText(m_outside + "/secret"), "outside");
}

TEST_F(FileAccess, WritesReplaceWholeFilesOnClose) {
  ASSERT_EQ(WriteFile("%MX_BOOTPRJPATH%/f.bin", "old"), MX_OK);
  uint32_t h = 0, written = 0;
  // Opened with a raw mode word rather than the named flags.
  ASSERT_EQ(m_files->Open("%MX_BOOTPRJPATH%/f.bin", 0x12, &h), MX_OK);  // the runtime's write mode word
  ASSERT_EQ(m_files->Write(h, "new content", 11, &written), MX_OK);
  EXPECT_EQ(written, 11u);
  // Written data is not visible before Close; the target keeps its old content until then.
  EXPECT_EQ(ReadText(m_folder.Path() + "/f.bin"), "old");  // not yet
  uint32_t search = 0;
  char name[64];
  std::set<std::string> names;
  // Listing while the write is still open finds only f.bin, so the temporary file is hidden from
  // FindFirst and FindNext.
  ASSERT_EQ(m_files->FindFirst("%MX_BOOTPRJPATH%/*", name, sizeof name, &search), MX_OK);
  do names.insert(name);
  while (MxSucceeded(m_files->FindNext(search, name, sizeof name)));
  // After the listing is exhausted, FindNext keeps reporting MX_E_NOT_FOUND.
  EXPECT_EQ(m_files->FindNext(search, name, sizeof name), MX_E_NOT_FOUND);
  EXPECT_EQ(m_files->FindClose(search), MX_OK);
  EXPECT_EQ(names, std::set<std::string>{"f.bin"});  // the temporary file is not listed
  ASSERT_EQ(m_files->Close(h), MX_OK);
  EXPECT_EQ(ReadText(m_folder.Path() + "/f.bin"), "new content");
  // A handle is invalid after its first Close, so closing it again is refused.
  EXPECT_EQ(m_files->Close(h), MX_E_INVALID_PARAM);

  // Reading back, in pieces, with the runtime's read mode word.
  ASSERT_EQ(m_files->Open("%MX_BOOTPRJPATH%/f.bin", 0x11, &h), MX_OK);
  char buf[8];
  uint32_t got = 0;
  ASSERT_EQ(m_files->Read(h, buf, 8, &got), MX_OK);
  EXPECT_EQ(got, 8u);
  ASSERT_EQ(m_files->Read(h, buf, 8, &got), MX_OK);
  // 11 bytes read through an 8-byte buffer come back as 8 and then 3.
  EXPECT_EQ(got, 3u);
  // A handle opened for reading refuses writes.
  EXPECT_EQ(m_files->Write(h, "x", 1, &got), MX_E_INVALID_PARAM);
  EXPECT_EQ(m_files->Close(h), MX_OK);
  // A pattern with no matches fails at FindFirst, leaving no search handle to close.
  EXPECT_EQ(m_files->FindFirst("%MX_BOOTPRJPATH%/*.none", name, sizeof name, &search), MX_E_NOT_FOUND);
}

TEST_F(FileAccess, PrivateFilesAndFoldersAreOwnerOnly) {
  // With the mask at 0, the 0700 and 0600 results come from the file access code, not from the
  // process mask.
  const mode_t old = umask(0);  // even with a permissive mask
  ASSERT_EQ(m_files->CreateDirectory("%MX_BOOTPRJPATH%/private"), MX_OK);
  fs::create_directory(m_folder.Path() + "/open");
  // The open folder is made 0777 first, so the private write into it must tighten it to 0700.
  chmod((m_folder.Path() + "/open").c_str(), 0777);
  EXPECT_EQ(WriteFile("%MX_BOOTPRJPATH%/private/key.pem", "k", kMxFileWrite | kMxFilePrivate), MX_OK);
  EXPECT_EQ(WriteFile("%MX_BOOTPRJPATH%/open/key.pem", "k", kMxFileWrite | kMxFilePrivate), MX_OK);
  umask(old);
  struct stat st;
  for (const char* p : {"/private", "/open"}) {
    ASSERT_EQ(stat((m_folder.Path() + p).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    ASSERT_EQ(stat((m_folder.Path() + p + "/key.pem").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << p;
  }
}

}  // namespace
