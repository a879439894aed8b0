#include "runtime/data_stream.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "runtime/boot_folder.h"
#include "os/le_bytes.h"

namespace {

constexpr char kTempPrefix[] = ".mxs.";
constexpr uint32_t kTrailerMagic = 0x5344584D;   // "MXDS": a file of an earlier writer, no label
constexpr uint32_t kLabelledMagic = 0x4C44584D;  // "MXDL": the label stands before the trailer
constexpr char kTempSuffix[] = ".tmp";
constexpr int kStaleWalkDepth = 16;

const MxResult kAccessRefused = MxModuleError(LnkErr::AccessRefused);
const MxResult kGeneral = MxModuleError(LnkErr::General);

// Reads all of length bytes at offset; false on a short read or an error.
bool ReadAt(int fd, void* buffer, size_t length, uint64_t offset) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (length > 0) {
    const ssize_t n = pread(fd, p, length, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    offset += static_cast<uint64_t>(n);
    length -= static_cast<size_t>(n);
  }
  return true;
}

class CDataStreamReader final : public IMxDataStreamReader, public IMxDataStreamRecords {
 public:
  CDataStreamReader(int fd, uint64_t size) : m_fd(fd), m_size(size) {}

  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    const uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    if (out == nullptr) return MX_E_POINTER;
    if (iid == MxIids::Base || iid == MxIids::DataStreamReader) {
      *out = static_cast<IMxDataStreamReader*>(this);
    } else if (iid == MxIids::DataStreamRecords) {
      *out = static_cast<IMxDataStreamRecords*>(this);
    } else {
      *out = nullptr;
      return MX_E_NOINTERFACE;
    }
    AddRef();
    return MX_OK;
  }

  MxResult ReadU32(uint32_t* value) override {
    if (value == nullptr) return MX_E_POINTER;
    uint8_t b[4];
    MxResult r = ReadBytes(b, 4);
    if (MxSucceeded(r)) *value = le::U32(b);
    return r;
  }
  MxResult ReadBytes(void* buffer, uint32_t length) override {
    if (buffer == nullptr && length != 0) return MX_E_POINTER;
    if (length > m_size - m_position) return MX_E_SIZE;
    if (!ReadAt(m_fd, buffer, length, m_position)) return kGeneral;
    m_position += length;
    return MX_OK;
  }
  MxResult GetRemaining(uint64_t* bytes) override {
    if (bytes == nullptr) return MX_E_POINTER;
    *bytes = m_size - m_position;
    return MX_OK;
  }

  MxResult GetRecordCount(uint32_t* count) override { return HeaderWord(0, count); }
  MxResult GetTotalSize(uint32_t* bytes) override { return HeaderWord(4, bytes); }

 private:
  ~CDataStreamReader() { close(m_fd); }

  MxResult HeaderWord(uint64_t offset, uint32_t* value) {
    if (value == nullptr) return MX_E_POINTER;
    if (m_size < 8) return MX_E_SIZE;
    uint8_t b[4];
    if (!ReadAt(m_fd, b, 4, offset)) return kGeneral;
    *value = le::U32(b);
    if (m_position == 0) m_position = 8;  // the records follow
    return MX_OK;
  }

  std::atomic<uint32_t> m_refs{1};
  int m_fd;
  uint64_t m_size;
  uint64_t m_position = 0;
};

class CDataStreamWriter final : public IMxDataStreamWriter {
 public:
  CDataStreamWriter(int dirFd, int fd, std::string tempName, std::string finalName, const DataStreamLabel& label)
      : m_dirFd(dirFd), m_fd(fd), m_tempName(std::move(tempName)), m_finalName(std::move(finalName)), m_label(label) {}

  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    const uint32_t left = --m_refs;
    if (left == 0) delete this;
    return left;
  }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    if (out == nullptr) return MX_E_POINTER;
    if (iid == MxIids::Base || iid == MxIids::DataStreamWriter) {
      *out = static_cast<IMxDataStreamWriter*>(this);
      AddRef();
      return MX_OK;
    }
    *out = nullptr;
    return MX_E_NOINTERFACE;
  }

  MxResult WriteU32(uint32_t value) override {
    uint8_t b[4];
    le::Put32(b, value);
    return WriteBytes(b, 4);
  }
  MxResult WriteBytes(const void* data, uint32_t length) override {
    if (data == nullptr && length != 0) return MX_E_POINTER;
    if (m_failed) return mxrt::ResultOfErrno(m_errno);
    if (m_fd < 0) return kGeneral;
    const auto* p = static_cast<const uint8_t*>(data);
    m_crc = DataStreamCrc32c(p, length, m_crc);
    m_length += length;
    while (length > 0) {
      if (m_used == sizeof m_buffer && !Flush()) return mxrt::ResultOfErrno(m_errno);
      const uint32_t n = std::min<uint32_t>(length, static_cast<uint32_t>(sizeof m_buffer - m_used));
      std::memcpy(m_buffer + m_used, p, n);
      m_used += n;
      p += n;
      length -= n;
    }
    return MX_OK;
  }

  // Flushes to disk, then the rename makes it the file; the folder is flushed too so
  // that the new name survives a crash.
  MxResult Commit() {
    if (m_fd < 0) return MX_E_INVALID_STATE;
    uint8_t trailer[kDataStreamLabel + kDataStreamTrailer];
    le::Put32(trailer, m_label.kind);
    le::Put32(trailer + 4, m_label.owner);
    le::Put32(trailer + 8, kLabelledMagic);
    le::Put32(trailer + 12, DataStreamCrc32c(trailer, kDataStreamLabel, m_crc));
    le::Put64(trailer + 16, m_length);
    if (!m_failed && (m_used + sizeof trailer <= sizeof m_buffer || Flush())) {
      std::memcpy(m_buffer + m_used, trailer, sizeof trailer);
      m_used += sizeof trailer;
    }
    if (!m_failed && Flush() && fsync(m_fd) != 0) Fail("flushing it to disk", errno);
    if (m_failed) {
      Discard();
      return mxrt::ResultOfErrno(m_errno);
    }
    close(m_fd);
    m_fd = -1;
    if (renameat(m_dirFd, m_tempName.c_str(), m_dirFd, m_finalName.c_str()) != 0) {
      Fail("replacing the file", errno);
      unlinkat(m_dirFd, m_tempName.c_str(), 0);
      return mxrt::ResultOfErrno(m_errno);
    }
    fsync(m_dirFd);
    return MX_OK;
  }

  // What failed and why ("writing: No space left on device"); empty while nothing did.
  const std::string& Failure() const { return m_failure; }

 private:
  ~CDataStreamWriter() {
    Discard();
    close(m_dirFd);
  }

  bool Flush() {
    size_t done = 0;
    while (done < m_used) {
      const ssize_t n = write(m_fd, m_buffer + done, m_used - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        Fail("writing", n == 0 ? ENOSPC : errno);  // a write that takes nothing: no room
        return false;
      }
      done += static_cast<size_t>(n);
    }
    m_used = 0;
    return true;
  }

  void Fail(const char* what, int e) {
    m_failed = true;
    m_errno = e;
    m_failure = std::string(what) + ": " + std::strerror(e);
  }

  void Discard() {
    if (m_fd < 0) return;
    close(m_fd);
    m_fd = -1;
    unlinkat(m_dirFd, m_tempName.c_str(), 0);
  }

  std::atomic<uint32_t> m_refs{1};
  int m_dirFd;
  int m_fd;
  std::string m_tempName, m_finalName;
  DataStreamLabel m_label;
  bool m_failed = false;
  int m_errno = 0;
  std::string m_failure;
  uint32_t m_crc = 0;
  uint64_t m_length = 0;
  size_t m_used = 0;
  uint8_t m_buffer[4096];
};

}  // namespace

namespace {

// The trailer at the end of the file checked against the whole file: the stream's
// length, and the CRC-32C of the stream's bytes (and of the label that a labelled file
// holds between them and the trailer); a file cut, grown or altered anywhere is
// refused before a byte of it is read as data.
MxResult CheckTrailer(int fd, uint64_t fileSize, uint64_t* payload, DataStreamLabel* label) {
  uint8_t t[kDataStreamTrailer];
  if (fileSize < kDataStreamTrailer) return MX_E_DATA_INVALID;
  if (!ReadAt(fd, t, sizeof t, fileSize - kDataStreamTrailer)) return kGeneral;
  const uint32_t magic = le::U32(t);
  const uint64_t labelSize = magic == kLabelledMagic ? kDataStreamLabel : 0;
  if ((magic != kTrailerMagic && magic != kLabelledMagic) || fileSize < kDataStreamTrailer + labelSize)
    return MX_E_DATA_INVALID;
  *payload = fileSize - kDataStreamTrailer - labelSize;
  if (le::U64(t + 8) != *payload) return MX_E_DATA_INVALID;
  uint32_t crc = 0;
  std::vector<uint8_t> chunk(65536);
  for (uint64_t at = 0; at < *payload + labelSize;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk.size(), *payload + labelSize - at));
    if (!ReadAt(fd, chunk.data(), n, at)) return kGeneral;
    crc = DataStreamCrc32c(chunk.data(), n, crc);
    at += n;
  }
  if (crc != le::U32(t + 4)) return MX_E_DATA_INVALID;
  *label = DataStreamLabel{};
  if (labelSize != 0) {
    uint8_t l[kDataStreamLabel];
    if (!ReadAt(fd, l, sizeof l, *payload)) return kGeneral;
    label->kind = le::U32(l);
    label->owner = le::U32(l + 4);
  }
  return MX_OK;
}

// Why a file could not be opened, in the words of a refusal line.
std::string OpenFailure(int e) {
  if (e == ELOOP) return "it is a symbolic link";
  if (e == ENOENT) return "there is no such file";
  return std::string("opening it: ") + std::strerror(e);
}

}  // namespace

uint32_t DataStreamCrc32c(const uint8_t* data, size_t length, uint32_t crc) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (size_t i = 0; i < length; ++i) crc = table[(crc ^ data[i]) & 0xFF] ^ (crc >> 8);
  return ~crc;
}

std::string DataStreamLabelText(const DataStreamLabel& label) {
  char owner[16];
  std::snprintf(owner, sizeof owner, "0x%08X", label.owner);
  switch (label.kind) {
    case kDataStreamUnlabelled: return "a stream without a label";
    case kDataStreamPersistentData: return std::string("the persistent data of ") + owner;
    case kDataStreamRetainedState: return std::string("the retained state of ") + owner;
    default: return "a stream of kind " + std::to_string(label.kind) + " of " + owner;
  }
}

MxResult OpenDataStreamReader(const char* path, const MxGuid& iid, void** out, DataStreamOpen* open) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  DataStreamOpen ignored;
  if (open == nullptr) open = &ignored;
  open->found = DataStreamLabel{};
  open->why.clear();
  std::vector<std::string> parts;
  if (!mxrt::SplitStorePath(path, &parts) || parts.empty()) {
    open->why = "its path leaves the boot project folder";
    return kAccessRefused;
  }
  const int dirFd = mxrt::OpenStoreDir(parts, parts.size() - 1);
  if (dirFd < 0) {
    open->why = OpenFailure(errno);
    return mxrt::ResultOfErrno(errno);
  }
  const int fd = openat(dirFd, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  const int e = errno;
  close(dirFd);
  if (fd < 0) {
    open->why = OpenFailure(e);
    return mxrt::ResultOfErrno(e);
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    open->why = "it is not a plain file";
    return kAccessRefused;
  }
  uint64_t payload = 0;
  const MxResult checked = CheckTrailer(fd, static_cast<uint64_t>(st.st_size), &payload, &open->found);
  MxResult r = checked;
  if (MxFailed(checked)) {
    open->why = checked == MX_E_DATA_INVALID ? "its trailer does not match its bytes (cut, grown or altered)"
                                             : "reading it failed";
  } else if (open->expected.kind != kDataStreamUnlabelled && open->found.kind != kDataStreamUnlabelled &&
             (open->found.kind != open->expected.kind || open->found.owner != open->expected.owner)) {
    // A file of an earlier writer carries no label and is taken as it is.
    open->why = "it holds " + DataStreamLabelText(open->found) + ", not " + DataStreamLabelText(open->expected);
    r = MxModuleError(LnkErr::Incompatible);
  }
  if (MxFailed(r)) {
    close(fd);
    return r;
  }
  auto* reader = new (std::nothrow) CDataStreamReader(fd, payload);
  if (reader == nullptr) {
    close(fd);
    open->why = "no memory for a reader";
    return MX_E_NO_MEMORY;
  }
  r = reader->QueryInterface(iid, out);
  reader->Release();
  return r;
}

MxResult CreateDataStreamWriter(const char* path, IMxDataStreamWriter** out, const DataStreamLabel& label) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  std::vector<std::string> parts;
  if (!mxrt::SplitStorePath(path, &parts) || parts.empty()) return kAccessRefused;
  const int dirFd = mxrt::OpenStoreDir(parts, parts.size() - 1);
  if (dirFd < 0) return mxrt::ResultOfErrno(errno);
  // A target that is a link or not a plain file is not replaced.
  struct stat st;
  if (fstatat(dirFd, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISREG(st.st_mode)) {
    close(dirFd);
    return kAccessRefused;
  }
  static std::atomic<uint32_t> counter{0};
  std::string tempName;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    char name[64];
    std::snprintf(name, sizeof name, "%s%d.%u%s", kTempPrefix, static_cast<int>(getpid()), counter++, kTempSuffix);
    tempName = name;
    fd = openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const int e = errno;
    close(dirFd);
    errno = e;
    return mxrt::ResultOfErrno(e);
  }
  auto* writer = new (std::nothrow) CDataStreamWriter(dirFd, fd, tempName, parts.back(), label);
  if (writer == nullptr) {
    close(fd);
    unlinkat(dirFd, tempName.c_str(), 0);
    close(dirFd);
    return MX_E_NO_MEMORY;
  }
  *out = writer;
  return MX_OK;
}

MxResult CommitDataStreamWriter(IMxDataStreamWriter* writer) {
  auto* own = dynamic_cast<CDataStreamWriter*>(writer);
  if (own == nullptr) return MX_E_INVALID_PARAM;
  return own->Commit();
}

std::string DataStreamWriterFailure(IMxDataStreamWriter* writer) {
  auto* own = dynamic_cast<CDataStreamWriter*>(writer);
  return own != nullptr ? own->Failure() : std::string();
}

namespace {

// The process that wrote a temporary file of ours (its name ".mxs.<pid>.<n>.tmp"); 0
// for any other name.
pid_t TempFileOwner(const char* name) {
  const size_t length = std::strlen(name);
  const size_t prefix = sizeof kTempPrefix - 1, suffix = sizeof kTempSuffix - 1;
  if (length <= prefix + suffix || std::strncmp(name, kTempPrefix, prefix) != 0 ||
      std::strcmp(name + length - suffix, kTempSuffix) != 0)
    return 0;
  char* end = nullptr;
  const long pid = std::strtol(name + prefix, &end, 10);
  if (end == name + prefix || *end != '.' || pid <= 0) return 0;
  for (const char* p = end + 1; p < name + length - suffix; ++p)
    if (*p < '0' || *p > '9') return 0;
  return static_cast<pid_t>(pid);
}

// Removes the temporaries of writers whose process is gone in the folder and below
// (links are not followed); dirFd is taken.
void RemoveStaleIn(int dirFd, int depth, size_t* removed) {
  DIR* dir = fdopendir(dirFd);
  if (dir == nullptr) {
    close(dirFd);
    return;
  }
  std::vector<std::string> folders;
  while (dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st;
    if (fstatat(dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      folders.push_back(e->d_name);
      continue;
    }
    const pid_t owner = TempFileOwner(e->d_name);
    // A writer still alive (this process too) keeps its file.
    if (!S_ISREG(st.st_mode) || owner == 0 || owner == getpid() || kill(owner, 0) == 0 || errno != ESRCH) continue;
    if (unlinkat(dirfd(dir), e->d_name, 0) == 0) ++*removed;
  }
  if (depth > 0) {
    for (const std::string& f : folders) {
      const int sub = openat(dirfd(dir), f.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) RemoveStaleIn(sub, depth - 1, removed);
    }
  }
  closedir(dir);
}

}  // namespace

size_t RemoveStaleDataStreamFiles() {
  size_t removed = 0;
  const int root = mxrt::OpenBootFolder();
  if (root >= 0) RemoveStaleIn(root, kStaleWalkDepth, &removed);
  return removed;
}
