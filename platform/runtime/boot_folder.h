// Paths below the boot project folder ("%MX_BOOTPRJPATH%/dir/file", "\" and "/" both
// separate): split into components, ".." refused, folders opened one by one without
// following symbolic links. Shared by the file-access and data stream stand-ins.
#pragma once
#include <string>
#include <vector>

#include "os/mx_result.h"

namespace mxrt {

// The components of a path below the boot folder; false when the path does not
// start with the prefix or would leave the folder.
bool SplitStorePath(const char* path, std::vector<std::string>* parts);
// The boot folder itself (a descriptor, or -1 with errno).
int OpenBootFolder();
// The folder made of the first n components, never through a link (-1 with errno).
int OpenStoreDir(const std::vector<std::string>& parts, size_t n);
// The result code of an errno value: a missing file 0x9811070C, no access or a
// read-only folder 0x98110704, a full folder 0x9811070A.
MxResult ResultOfErrno(int e);

}  // namespace mxrt
