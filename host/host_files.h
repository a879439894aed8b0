// Files the host reads (the project, a PubSub configuration, a key file): regular files
// only, each up to a bound. A folder, a FIFO or a device is refused before a byte is
// read, and opening one never blocks.
#pragma once
#include <cstddef>
#include <string>

// The whole file, at most maxBytes; false with *why ("it is a directory", "it is not a
// regular file", "it has 209715200 bytes, above the largest of 16777216 bytes", or the
// system's reason) and *missing set when the file does not exist.
bool ReadBoundedFile(const std::string& path, size_t maxBytes, std::string* content, std::string* why,
                     bool* missing = nullptr);
