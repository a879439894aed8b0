/*
 * Reads a whole file into a string under a byte bound. It opens the file without blocking, uses
 * fstat to check that the descriptor is a regular file no larger than the bound, then reads to end
 * of file and fails if more than the bound arrives.
 */
#include "host_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

bool ReadBoundedFile(const std::string& path, size_t maxBytes, std::string* content, std::string* why,
                     bool* missing) {
  if (missing != nullptr) *missing = false;
  // Non-blocking: opening a FIFO without a writer would wait for one.
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    if (missing != nullptr) *missing = errno == ENOENT;
    *why = std::strerror(errno);
    return false;
  }
  struct stat st;
  bool ok = fstat(fd, &st) == 0;
  if (!ok) *why = std::strerror(errno);
  if (ok && !S_ISREG(st.st_mode)) {
    *why = S_ISDIR(st.st_mode) ? "it is a directory" : "it is not a regular file";
    ok = false;
  }
  const std::string largest = "the largest of " + std::to_string(maxBytes) + " bytes";
  if (ok && static_cast<uint64_t>(st.st_size) > maxBytes) {
    *why = "it has " + std::to_string(st.st_size) + " bytes, above " + largest;
    ok = false;
  }
  // Read to the bound and one byte more: a file that grew meanwhile is refused too.
  std::string text;
  while (ok) {
    char buffer[65536];
    // Asks for at most the bytes left up to maxBytes + 1, so a file that grew shows up as one byte
    // over; with maxBytes 10 and 10 bytes read, want is 1.
    const size_t want = std::min(sizeof buffer, maxBytes + 1 - text.size());
    const ssize_t n = read(fd, buffer, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::strerror(errno);
      ok = false;
    } else if (n == 0) {
      break;
    } else {
      text.append(buffer, static_cast<size_t>(n));
      if (text.size() > maxBytes) {
        *why = "it grew above " + largest + " while it was read";
        ok = false;
      }
    }
  }
  close(fd);
  // content is written only on success; on failure it keeps what it held.
  if (ok) *content = std::move(text);
  return ok;
}
