/*
 * Turns paths below the boot folder into component lists and opens their folders one level at a
 * time: SplitStorePath checks and splits the text, OpenStoreDir walks the components from
 * OpenBootFolder's descriptor, and ResultOfErrno maps the errno of a failed step to a result.
 */
#include "runtime/boot_folder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "os/mx_os.h"
#include "os/mx_os_control.h"

namespace mxrt {

namespace {
constexpr char kPrefix[] = "%MX_BOOTPRJPATH%";
}

// Any errno not listed gives the general error, 0x98110700.
MxResult ResultOfErrno(int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
      return MX_E_NOT_FOUND;
    case EACCES:
    case EPERM:
    case ELOOP:
    case EISDIR:
      return MxModuleError(LnkErr::AccessRefused);
    case ENOMEM:
      return MX_E_NO_MEMORY;
    case EEXIST:
      return MxModuleError(LnkErr::AlreadyPresent);
    // A folder that takes no writes is refused access; a full one has no room.
    case EROFS:
      return MxModuleError(LnkErr::AccessRefused);
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return MX_E_NO_MEMORY;
    default:
      return MxModuleError(LnkErr::General);
  }
}

// Both separators split, empty and "." components are dropped, and any ".." refuses the whole
// path: "%MX_BOOTPRJPATH%/a\./b" gives {"a","b"}, while "%MX_BOOTPRJPATH%x" fails.
bool SplitStorePath(const char* path, std::vector<std::string>* parts) {
  if (path == nullptr || std::strncmp(path, kPrefix, sizeof kPrefix - 1) != 0) return false;
  const char* p = path + sizeof kPrefix - 1;
  if (*p != 0 && *p != '/' && *p != '\\') return false;
  parts->clear();
  std::string cur;
  for (;; ++p) {
    if (*p == 0 || *p == '/' || *p == '\\') {
      if (cur == "..") return false;
      if (!cur.empty() && cur != ".") parts->push_back(cur);
      cur.clear();
      if (*p == 0) break;
    } else {
      cur.push_back(*p);
    }
  }
  return true;
}

int OpenBootFolder() {
  const char* root = MxOsControl::BootProjectPath();
  if (root == nullptr || *root == 0) {
    errno = ENOENT;  // no boot project folder configured
    return -1;
  }
  return open(root, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// n must not exceed parts.size(); the walk stops at the first failing openat, and that call's
// errno is kept across the close.
int OpenStoreDir(const std::vector<std::string>& parts, size_t n) {
  int fd = OpenBootFolder();
  for (size_t i = 0; fd >= 0 && i < n; ++i) {
    int next = openat(fd, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    close(fd);
    errno = e;
    fd = next;
  }
  return fd;
}

}  // namespace mxrt
