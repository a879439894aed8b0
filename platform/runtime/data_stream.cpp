#include "runtime/data_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "runtime/boot_folder.h"

namespace {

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
    if (MxSucceeded(r)) *value = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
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
    *value = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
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
  CDataStreamWriter(int dirFd, int fd, std::string tempName, std::string finalName)
      : m_dirFd(dirFd), m_fd(fd), m_tempName(std::move(tempName)), m_finalName(std::move(finalName)) {}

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
    const uint8_t b[4] = {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
    return WriteBytes(b, 4);
  }
  MxResult WriteBytes(const void* data, uint32_t length) override {
    if (data == nullptr && length != 0) return MX_E_POINTER;
    if (m_failed || m_fd < 0) return kGeneral;
    const auto* p = static_cast<const uint8_t*>(data);
    while (length > 0) {
      if (m_used == sizeof m_buffer && !Flush()) return kGeneral;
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
    if (m_failed || !Flush() || fsync(m_fd) != 0) {
      Discard();
      return kGeneral;
    }
    close(m_fd);
    m_fd = -1;
    if (renameat(m_dirFd, m_tempName.c_str(), m_dirFd, m_finalName.c_str()) != 0) {
      unlinkat(m_dirFd, m_tempName.c_str(), 0);
      return kGeneral;
    }
    fsync(m_dirFd);
    return MX_OK;
  }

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
        m_failed = true;
        return false;
      }
      done += static_cast<size_t>(n);
    }
    m_used = 0;
    return true;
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
  bool m_failed = false;
  size_t m_used = 0;
  uint8_t m_buffer[4096];
};

}  // namespace

MxResult OpenDataStreamReader(const char* path, const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  std::vector<std::string> parts;
  if (!mxrt::SplitStorePath(path, &parts) || parts.empty()) return kAccessRefused;
  const int dirFd = mxrt::OpenStoreDir(parts, parts.size() - 1);
  if (dirFd < 0) return mxrt::ResultOfErrno(errno);
  const int fd = openat(dirFd, parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  const int e = errno;
  close(dirFd);
  if (fd < 0) return mxrt::ResultOfErrno(e);
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return kAccessRefused;
  }
  auto* reader = new (std::nothrow) CDataStreamReader(fd, static_cast<uint64_t>(st.st_size));
  if (reader == nullptr) {
    close(fd);
    return MX_E_NO_MEMORY;
  }
  MxResult r = reader->QueryInterface(iid, out);
  reader->Release();
  return r;
}

MxResult CreateDataStreamWriter(const char* path, IMxDataStreamWriter** out) {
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
    std::snprintf(name, sizeof name, ".mxs.%d.%u.tmp", static_cast<int>(getpid()), counter++);
    tempName = name;
    fd = openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) {
    const MxResult r = mxrt::ResultOfErrno(errno);
    close(dirFd);
    return r;
  }
  auto* writer = new (std::nothrow) CDataStreamWriter(dirFd, fd, tempName, parts.back());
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
