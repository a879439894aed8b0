// Stand-in of the runtime's data stream objects (mx_data_stream.h) over files below the
// boot project folder (paths "%MX_BOOTPRJPATH%/...", the rules of the file-access
// object: nothing outside the folder, no symbolic links followed).
//
// A file holds the stream's bytes and a 16-byte trailer: u32 "MXDS", u32 CRC-32C of the
// bytes, u64 their length. The reader checks the trailer against the whole file when
// it opens it, so a file cut, grown or altered anywhere is refused (0x98110706) before
// anyone reads a byte of it; the trailer itself is never part of the stream.
//
// A writer writes a temporary file beside the target; CommitDataStreamWriter makes it
// the target by a rename after flushing it to disk, so a crash at any point leaves
// either the last committed file or the new one, never a mix. A writer released
// without a commit (or after a failed write) leaves the target as it was.
#pragma once
#include <cstddef>
#include <string>

#include "runtime/mx_data_stream.h"

constexpr size_t kDataStreamTrailer = 16;

// Opens a reader on an existing file; interface iid of it (one reference).
// 0x9811070C no such file; 0x98110704 a path outside the folder or not a plain file;
// 0x98110706 a file whose trailer does not match its bytes.
MxResult OpenDataStreamReader(const char* path, const MxGuid& iid, void** out);
// Creates a writer for a file (its folder must exist); one reference. On failure errno
// tells why (0x98110704 also for a read-only folder).
MxResult CreateDataStreamWriter(const char* path, IMxDataStreamWriter** out);
// Makes what the writer wrote the file's content; the writer takes no further writes.
// When a write failed or the file cannot be replaced the old one stays and the result
// says why: 0x9811070A no room left, 0x98110704 no access or a read-only folder,
// 0x98110700 anything else; 0x9811070B for a writer not made by CreateDataStreamWriter.
MxResult CommitDataStreamWriter(IMxDataStreamWriter* writer);
// What failed in a writer and why ("writing: No space left on device"); empty while
// nothing has.
std::string DataStreamWriterFailure(IMxDataStreamWriter* writer);
// CRC-32C (Castagnoli) of data, continuing from crc (0 to start).
uint32_t DataStreamCrc32c(const uint8_t* data, size_t length, uint32_t crc = 0);
// Removes the temporary files that writers of processes no longer running left in the
// boot folder and its subfolders (a save cut short by a crash); the number removed.
size_t RemoveStaleDataStreamFiles();
