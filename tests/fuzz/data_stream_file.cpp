// Fuzz target: a file of the boot project folder opened as a data stream, as the
// persistent-data restore of device 0x03130100 opens it. Whatever its bytes, the open
// either refuses it or gives a reader whose reads stay inside the stream (label and
// trailer never read as data), and a labelled file opens only when its label is the
// one expected.
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "os/mx_os.h"
#include "os/mx_os_control.h"
#include "runtime/data_stream.h"

namespace {

char g_folder[] = "/tmp/dz-fuzz-stream-XXXXXX";

void RemoveFolder() {
  unlink((std::string(g_folder) + "/stream.dat").c_str());
  rmdir(g_folder);
}

// A boot folder of its own for the run, removed at the end.
const std::string& Folder() {
  static const std::string dir = [] {
    if (mkdtemp(g_folder) == nullptr) std::abort();
    MxOsControl::SetBootProjectPath(g_folder);
    std::atexit(RemoveFolder);
    return std::string(g_folder);
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string file = Folder() + "/stream.dat";
  FILE* f = std::fopen(file.c_str(), "wb");
  if (f == nullptr) std::abort();
  if (size != 0 && std::fwrite(data, 1, size, f) != size) std::abort();
  std::fclose(f);
  IMxDataStreamReader* reader = nullptr;
  DataStreamOpen open;
  open.expected = DataStreamLabel{kDataStreamPersistentData, 0x3130100};
  if (OpenDataStreamReader("%MX_BOOTPRJPATH%/stream.dat", MxIids::DataStreamReader, reinterpret_cast<void**>(&reader),
                           &open) != MX_OK) {
    if (open.why.empty()) std::abort();  // every refusal says why
    return 0;
  }
  if (size < kDataStreamTrailer) std::abort();  // nothing short of a trailer opens
  const bool labelled = open.found.kind != kDataStreamUnlabelled;
  if (labelled && (open.found.kind != open.expected.kind || open.found.owner != open.expected.owner)) std::abort();
  uint64_t remaining = 0;
  MxIgnore(reader->GetRemaining(&remaining), "fuzzing: every result is an outcome to explore");
  // An unlabelled stream leaves the trailer out; a labelled one (kind 0 in its label
  // reads as unlabelled) the label too.
  if (remaining != size - kDataStreamTrailer && remaining != size - kDataStreamTrailer - kDataStreamLabel) std::abort();
  IMxDataStreamRecords* records = nullptr;
  MxIgnore(reader->QueryInterface(MxIids::DataStreamRecords, reinterpret_cast<void**>(&records)),
           "fuzzing: every result is an outcome to explore");
  uint32_t count = 0, total = 0;
  MxIgnore(records->GetRecordCount(&count), "fuzzing: every result is an outcome to explore");
  MxIgnore(records->GetTotalSize(&total), "fuzzing: every result is an outcome to explore");
  std::vector<uint8_t> body;
  for (uint32_t length = 0; reader->ReadU32(&length) == MX_OK && length >= 4;) {
    MxIgnore(reader->GetRemaining(&remaining), "fuzzing: every result is an outcome to explore");
    if (length - 4 > remaining) break;
    body.resize(length - 4);
    if (reader->ReadBytes(body.data(), length - 4) != MX_OK) std::abort();
  }
  records->Release();
  reader->Release();
  return 0;
}
