#include "runtime/file_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "os/mx_os.h"
#include "runtime/boot_folder.h"

namespace {

const MxResult kAccessRefused = MxModuleError(LnkErr::AccessRefused);
const MxResult kGeneral = MxModuleError(LnkErr::General);

using mxrt::SplitStorePath;
MxResult FromErrno(int e) { return mxrt::ResultOfErrno(e); }
int OpenRoot() { return mxrt::OpenBootFolder(); }
int OpenDir(const std::vector<std::string>& parts, size_t n) { return mxrt::OpenStoreDir(parts, n); }

int64_t TicksOf(const struct timespec& t) {
  return kTicks1601To1970 + static_cast<int64_t>(t.tv_sec) * kTicksPerSecond + t.tv_nsec / 100;
}

struct OpenFile {
  int fd = -1;
  int dirFd = -1;  // write: the folder that holds the temporary file
  std::string tempName, finalName;
  bool writing = false;
  bool failed = false;
};

struct Search {
  DIR* dir = nullptr;
  std::string glob;
};

class CFileAccess final : public IMxFileAccess {
 public:
  uint32_t AddRef() override { return ++m_refs; }
  uint32_t Release() override {
    uint32_t n = --m_refs;
    if (n == 0) delete this;
    return n;
  }
  MxResult QueryInterface(const MxGuid& iid, void** out) override {
    if (out == nullptr) return MX_E_POINTER;
    if (iid == MxIids::Base || iid == MxIids::FileAccess) {
      *out = static_cast<IMxFileAccess*>(this);
      AddRef();
      return MX_OK;
    }
    *out = nullptr;
    return MX_E_NOINTERFACE;
  }

  ~CFileAccess() {
    for (auto& [h, f] : m_files) Discard(f);
    for (auto& [h, s] : m_searches) closedir(s.dir);
  }

  MxResult Open(const char* path, uint32_t mode, uint32_t* handle) override {
    if (handle == nullptr) return MX_E_POINTER;
    *handle = 0;
    std::vector<std::string> parts;
    if (!SplitStorePath(path, &parts) || parts.empty()) return kAccessRefused;
    const uint32_t kind = mode & 0x3;
    if (kind != kMxFileRead && kind != kMxFileWrite) return MX_E_INVALID_PARAM;
    const bool priv = (mode & kMxFilePrivate) != 0;
    OpenFile f;
    int dirFd = OpenDir(parts, parts.size() - 1);
    if (dirFd < 0) return FromErrno(errno);
    const std::string& leaf = parts.back();
    if (kind == kMxFileRead) {
      f.fd = openat(dirFd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      int e = errno;
      close(dirFd);
      if (f.fd < 0) return FromErrno(e);
      struct stat st;
      if (fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(f.fd);
        return kAccessRefused;
      }
    } else {
      if (priv && parts.size() > 1) {
        struct stat st;
        if (fstat(dirFd, &st) == 0 && (st.st_mode & 077) != 0 && fchmod(dirFd, 0700) != 0) {
          close(dirFd);
          return kAccessRefused;
        }
      }
      static std::atomic<uint32_t> counter{0};
      for (int attempt = 0; attempt < 16 && f.fd < 0; ++attempt) {
        char name[64];
        std::snprintf(name, sizeof name, ".%s.%d.%u.tmp", "mxw", static_cast<int>(getpid()), counter++);
        f.tempName = name;
        f.fd = openat(dirFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, priv ? 0600 : 0644);
        if (f.fd < 0 && errno != EEXIST) break;
      }
      if (f.fd < 0) {
        MxResult r = FromErrno(errno);
        close(dirFd);
        return r;
      }
      if (priv) fchmod(f.fd, 0600);  // whatever the umask left
      f.dirFd = dirFd;
      f.finalName = leaf;
      f.writing = true;
    }
    std::lock_guard<std::mutex> g(m_mutex);
    *handle = m_next++;
    m_files[*handle] = f;
    return MX_OK;
  }

  MxResult Close(uint32_t handle) override {
    OpenFile f;
    {
      std::lock_guard<std::mutex> g(m_mutex);
      auto it = m_files.find(handle);
      if (it == m_files.end()) return MX_E_INVALID_PARAM;
      f = it->second;
      m_files.erase(it);
    }
    if (!f.writing) {
      close(f.fd);
      return MX_OK;
    }
    if (f.failed || fsync(f.fd) != 0) {
      Discard(f);
      return kGeneral;
    }
    close(f.fd);
    f.fd = -1;
    // rename replaces a link at the target rather than writing through it.
    if (renameat(f.dirFd, f.tempName.c_str(), f.dirFd, f.finalName.c_str()) != 0) {
      MxResult r = FromErrno(errno);
      Discard(f);
      return r;
    }
    fsync(f.dirFd);
    close(f.dirFd);
    return MX_OK;
  }

  MxResult Read(uint32_t handle, void* buffer, uint32_t size, uint32_t* read) override {
    if (read != nullptr) *read = 0;
    if (buffer == nullptr && size != 0) return MX_E_POINTER;
    int fd = FdOf(handle, false);
    if (fd < 0) return MX_E_INVALID_PARAM;
    size_t total = 0;
    while (total < size) {
      ssize_t n = ::read(fd, static_cast<uint8_t*>(buffer) + total, size - total);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return FromErrno(errno);
      if (n == 0) break;
      total += static_cast<size_t>(n);
    }
    if (read != nullptr) *read = static_cast<uint32_t>(total);
    return MX_OK;
  }

  MxResult Write(uint32_t handle, const void* data, uint32_t size, uint32_t* written) override {
    if (written != nullptr) *written = 0;
    if (data == nullptr && size != 0) return MX_E_POINTER;
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_files.find(handle);
    if (it == m_files.end() || !it->second.writing) return MX_E_INVALID_PARAM;
    size_t total = 0;
    while (total < size) {
      ssize_t n = ::write(it->second.fd, static_cast<const uint8_t*>(data) + total, size - total);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        it->second.failed = true;
        return n < 0 ? FromErrno(errno) : kGeneral;
      }
      total += static_cast<size_t>(n);
    }
    if (written != nullptr) *written = static_cast<uint32_t>(total);
    return MX_OK;
  }

  MxResult GetAttributes(const char* path, MxFileAttributes* attributes) override {
    if (attributes == nullptr) return MX_E_POINTER;
    std::vector<std::string> parts;
    if (!SplitStorePath(path, &parts)) return kAccessRefused;
    struct stat st;
    if (parts.empty()) {
      int fd = OpenRoot();
      if (fd < 0) return FromErrno(errno);
      int rc = fstat(fd, &st);
      close(fd);
      if (rc != 0) return kGeneral;
    } else {
      int dirFd = OpenDir(parts, parts.size() - 1);
      if (dirFd < 0) return FromErrno(errno);
      int rc = fstatat(dirFd, parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW);
      int e = errno;
      close(dirFd);
      if (rc != 0) return FromErrno(e);
      if (S_ISLNK(st.st_mode)) return kAccessRefused;
    }
    attributes->size = static_cast<uint64_t>(st.st_size);
    attributes->modifiedTicks = TicksOf(st.st_mtim);
    attributes->isDirectory = S_ISDIR(st.st_mode);
    return MX_OK;
  }

  MxResult FindFirst(const char* pattern, char* name, uint32_t nameSize, uint32_t* findHandle) override {
    if (findHandle == nullptr || name == nullptr || nameSize == 0) return MX_E_POINTER;
    *findHandle = 0;
    std::vector<std::string> parts;
    if (!SplitStorePath(pattern, &parts) || parts.empty()) return kAccessRefused;
    Search s;
    s.glob = parts.back();
    int dirFd = OpenDir(parts, parts.size() - 1);
    if (dirFd < 0) return FromErrno(errno);
    s.dir = fdopendir(dirFd);
    if (s.dir == nullptr) {
      close(dirFd);
      return kGeneral;
    }
    MxResult r = NextOf(s, name, nameSize);
    if (MxFailed(r)) {
      closedir(s.dir);
      return r;
    }
    std::lock_guard<std::mutex> g(m_mutex);
    *findHandle = m_next++;
    m_searches[*findHandle] = s;
    return MX_OK;
  }

  MxResult FindNext(uint32_t findHandle, char* name, uint32_t nameSize) override {
    if (name == nullptr || nameSize == 0) return MX_E_POINTER;
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_searches.find(findHandle);
    if (it == m_searches.end()) return MX_E_INVALID_PARAM;
    return NextOf(it->second, name, nameSize);
  }

  MxResult FindClose(uint32_t findHandle) override {
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_searches.find(findHandle);
    if (it == m_searches.end()) return MX_E_INVALID_PARAM;
    closedir(it->second.dir);
    m_searches.erase(it);
    return MX_OK;
  }

  MxResult CreateDirectory(const char* path) override {
    std::vector<std::string> parts;
    if (!SplitStorePath(path, &parts) || parts.empty()) return kAccessRefused;
    int dirFd = OpenDir(parts, parts.size() - 1);
    if (dirFd < 0) return FromErrno(errno);
    int rc = mkdirat(dirFd, parts.back().c_str(), 0700);
    int e = errno;
    close(dirFd);
    return rc == 0 ? MX_OK : FromErrno(e);
  }

 private:
  // Entries other than "." and ".." whose name matches the search and fits.
  static MxResult NextOf(Search& s, char* name, uint32_t nameSize) {
    while (struct dirent* d = readdir(s.dir)) {
      if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0) continue;
      if (fnmatch(s.glob.c_str(), d->d_name, FNM_PERIOD) != 0) continue;
      size_t len = std::strlen(d->d_name);
      if (len >= nameSize) continue;
      std::memcpy(name, d->d_name, len + 1);
      return MX_OK;
    }
    return MX_E_NOT_FOUND;
  }

  static void Discard(OpenFile& f) {
    if (f.fd >= 0) close(f.fd);
    if (f.writing) {
      unlinkat(f.dirFd, f.tempName.c_str(), 0);
      close(f.dirFd);
    }
    f.fd = -1;
  }

  int FdOf(uint32_t handle, bool writing) {
    std::lock_guard<std::mutex> g(m_mutex);
    auto it = m_files.find(handle);
    if (it == m_files.end() || it->second.writing != writing) return -1;
    return it->second.fd;
  }

  std::atomic<uint32_t> m_refs{1};
  std::mutex m_mutex;
  uint32_t m_next = 1;
  std::map<uint32_t, OpenFile> m_files;
  std::map<uint32_t, Search> m_searches;
};

}  // namespace

MxResult CreateFileAccessObject(const MxGuid& iid, void** out) {
  if (out == nullptr) return MX_E_POINTER;
  *out = nullptr;
  auto* object = new (std::nothrow) CFileAccess();
  if (object == nullptr) return MX_E_NO_MEMORY;
  MxResult r = object->QueryInterface(iid, out);
  object->Release();
  return r;
}
