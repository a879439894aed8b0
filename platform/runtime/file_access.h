// Stand-in of the runtime's file-access object (class {B8F15811-...}): files below
// the boot project folder only. Paths start with "%MX_BOOTPRJPATH%"; "\" and "/"
// both separate; ".." and anything else that would leave the folder is refused, and
// symbolic links below it are never followed.
//
// Writing goes to a temporary file in the target folder that Close renames over the
// target, so a reader never sees half a file; kMxFilePrivate makes the file 0600 and
// its folder 0700. A write that failed makes Close discard the temporary file.
// Folders are created 0700. The runtime's mode words 0x11 (read) and 0x12 (write)
// are taken as well as kMxFileRead and kMxFileWrite.
#pragma once
#include "runtime/mx_interfaces.h"

// Creates a file-access object and hands out interface iid of it (one reference).
// Register with the object server as a runtime class:
//   server.RegisterRuntimeClass(MxClsids::FileAccess, CreateFileAccessObject);
MxResult CreateFileAccessObject(const MxGuid& iid, void** out);
