// Stand-in of the runtime's data stream objects (mx_data_stream.h) over files below the
// boot project folder (paths "%MX_BOOTPRJPATH%/...", the rules of the file-access
// object: nothing outside the folder, no symbolic links followed).
//
// A file holds the stream's bytes, its label (u32 kind, u32 owner: what it holds and
// whose it is) and a 16-byte trailer: u32 "MXDL", u32 CRC-32C of the bytes and the
// label, u64 the stream's length. Files of earlier writers end with the trailer alone
// (u32 "MXDS", u32 CRC-32C of the bytes, u64 their length) and carry no label; they
// are read as before. The reader checks the trailer against the whole file when it
// opens it, so a file cut, grown or altered anywhere is refused (0x98110706) before
// anyone reads a byte of it, and a labelled file that is not what the reader expects
// (another kind, another owner) is refused with 0x9811070E; neither label nor trailer
// is part of the stream.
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
constexpr size_t kDataStreamLabel = 8;

// What a file holds and whose it is.
constexpr uint32_t kDataStreamUnlabelled = 0;      // a file of an earlier writer, or given no label
constexpr uint32_t kDataStreamPersistentData = 1;  // a device's persistent-data image
constexpr uint32_t kDataStreamRetainedState = 2;   // a device's retained state
struct DataStreamLabel {
  uint32_t kind = kDataStreamUnlabelled;
  uint32_t owner = 0;  // the object id of the device the file belongs to
};
// "the persistent data of 0x03130100", "the retained state of ...", "a stream of kind 7 of ...".
std::string DataStreamLabelText(const DataStreamLabel& label);

// What a reader expects of a file and, when it refuses one, why.
struct DataStreamOpen {
  DataStreamLabel expected;  // kind kDataStreamUnlabelled: any file
  DataStreamLabel found;     // the file's label (unlabelled for a file of an earlier writer)
  std::string why;           // why the file was refused ("it holds the retained state of 0x03130101")
};

// Opens a reader on an existing file; interface iid of it (one reference).
// 0x9811070C no such file; 0x98110704 a path outside the folder or not a plain file;
// 0x98110706 a file whose trailer does not match its bytes; 0x9811070E a labelled file
// that is not what open->expected says. open (when given) takes the label and the reason.
MxResult OpenDataStreamReader(const char* path, const MxGuid& iid, void** out,
                              DataStreamOpen* open = nullptr);
// Creates a writer for a file (its folder must exist) that labels it; one reference.
// On failure errno tells why (0x98110704 also for a read-only folder).
MxResult CreateDataStreamWriter(const char* path, IMxDataStreamWriter** out,
                                const DataStreamLabel& label = {});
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
