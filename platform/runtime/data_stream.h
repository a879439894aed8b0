// Stand-in of the runtime's data stream objects (mx_data_stream.h) over files below the
// boot project folder (paths "%MX_BOOTPRJPATH%/...", the rules of the file-access
// object: nothing outside the folder, no symbolic links followed).
//
// A writer writes a temporary file beside the target; CommitDataStreamWriter makes it
// the target by a rename after flushing it to disk, so a crash at any point leaves
// either the last committed file or the new one, never a mix. A writer released
// without a commit (or after a failed write) leaves the target as it was.
#pragma once
#include "runtime/mx_data_stream.h"

// Opens a reader on an existing file; interface iid of it (one reference).
// 0x9811070C no such file; 0x98110704 a path outside the folder or not a plain file.
MxResult OpenDataStreamReader(const char* path, const MxGuid& iid, void** out);
// Creates a writer for a file (its folder must exist); one reference.
MxResult CreateDataStreamWriter(const char* path, IMxDataStreamWriter** out);
// Makes what the writer wrote the file's content; the writer takes no further writes.
// 0x98110700 when a write failed or the file cannot be replaced (the old one stays);
// 0x9811070B for a writer not made by CreateDataStreamWriter.
MxResult CommitDataStreamWriter(IMxDataStreamWriter* writer);
