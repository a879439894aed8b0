/*
 * Writes and reads the retained-state file. WriteRetainedFile checks the size and opens a labelled
 * data-stream writer. It writes the magic, the table digest, the length, the 64-bit check as two
 * words and the state bytes, then commits. ReadRetainedFile opens the stream expecting the same
 * label and reads that header back. It accepts the bytes only when magic, length, check and digest
 * all match; otherwise it refuses with a reason that is logged and handed back.
 */
#include "runtime/retained_state_file.h"

#include <cerrno>
#include <string>

namespace mxrt {

// 64-bit FNV-1a: start from the offset basis, then for each byte xor it in and multiply by the
// prime, wrapping modulo 2^64; an empty range returns the basis itself.
uint64_t RetainedCheck(const uint8_t* bytes, size_t length) {
  uint64_t h = 0xCBF29CE484222325ull;
  for (size_t i = 0; i < length; ++i) {
    h ^= bytes[i];
    h *= 0x100000001B3ull;
  }
  return h;
}

MxResult WriteRetainedFile(const char* path, const uint8_t digest[16], const std::vector<uint8_t>& state,
           std::string* why, uint32_t owner) {
  std::string ignored;
  // From here on why always points somewhere, so each failure below can set it without a null
  // test.
  if (why == nullptr) why = &ignored;
  if (state.size() > kRetainedMax) {
    *why = "the state of " + std::to_string(state.size()) + " bytes is larger than a retained file takes";
    return MX_E_SIZE;
  }
  IMxDataStreamWriter* w = nullptr;
  MxResult r = CreateDataStreamWriter(path, &w, DataStreamLabel{kDataStreamRetainedState, owner});
  if (MxFailed(r)) {
    *why = std::string("creating the temporary file: ") + std::strerror(errno);
    return r;
  }
  const uint64_t check = RetainedCheck(state.data(), state.size());
  // Each write runs only if the one before succeeded, so the first failure is the result returned.
  // The check goes out low word first, the order ReadRetainedFile recombines as high << 32 | low.
  r = w->WriteU32(kRetainedMagic);
  if (MxSucceeded(r)) r = w->WriteBytes(digest, 16);
  if (MxSucceeded(r)) r = w->WriteU32(static_cast<uint32_t>(state.size()));
  if (MxSucceeded(r)) r = w->WriteU32(static_cast<uint32_t>(check));
  if (MxSucceeded(r)) r = w->WriteU32(static_cast<uint32_t>(check >> 32));
  if (MxSucceeded(r) && !state.empty()) r = w->WriteBytes(state.data(), static_cast<uint32_t>(state.size()));
  if (MxSucceeded(r)) r = CommitDataStreamWriter(w);
  if (MxFailed(r)) *why = DataStreamWriterFailure(w);
  w->Release();  // without a commit the old file stays
  return r;
}

bool ReadRetainedFile(const char* path, const uint8_t digest[16], std::vector<uint8_t>* state, MxResult* result,
                      IMxObjectServer* log, std::string* whyRefused, uint32_t owner, DataStreamLabel* found) {
  IMxDataStreamReader* reader = nullptr;
  DataStreamOpen open;
  open.expected = DataStreamLabel{kDataStreamRetainedState, owner};
  *result = OpenDataStreamReader(path, MxIids::DataStreamReader, reinterpret_cast<void**>(&reader), &open);
  if (found != nullptr) *found = open.found;
  if (MxFailed(*result)) {
    // No file is no refusal: none was kept yet.
    if (whyRefused != nullptr) *whyRefused = open.why;
    if (*result != MX_E_NOT_FOUND && log != nullptr)
      MxIgnore(log->Log(kMxLogError, "Retained state file %s refused: %s.", path, open.why.c_str()),
               "nowhere else to log to");
    return false;
  }
  uint32_t magic = 0, length = 0, low = 0, high = 0;
  uint8_t saved[16] = {};
  uint64_t left = 0;
  const char* why = nullptr;
  // GetRemaining gives the bytes after the five header fields, and the stored length must equal it
  // exactly, so one byte too many or too few refuses the file as cut.
  if (MxFailed(reader->ReadU32(&magic)) || MxFailed(reader->ReadBytes(saved, 16)) ||
      MxFailed(reader->ReadU32(&length)) || MxFailed(reader->ReadU32(&low)) || MxFailed(reader->ReadU32(&high)) ||
      MxFailed(reader->GetRemaining(&left))) {
    why = "it ends inside its header";
  } else if (magic != kRetainedMagic) {
    why = "it is not a retained state file";
  } else if (length > kRetainedMax || left != length) {
    why = "its state length does not match its size";
  } else {
    state->resize(length);
    if (length != 0 && MxFailed(reader->ReadBytes(state->data(), length)))
      why = "it could not be read";
    else if (RetainedCheck(state->data(), length) != (uint64_t(high) << 32 | low))
      why = "its check does not match its bytes";
  }
  reader->Release();
  *result = MX_E_DATA_INVALID;  // cut or altered
  // The digest is compared only once the file held together, so a damaged file reports data
  // invalid and only an intact file of another table reports the incompatible result.
  if (why == nullptr && std::memcmp(saved, digest, 16) != 0) {
    why = "it holds the state of another symbol table";
    *result = MxModuleError(LnkErr::Incompatible);
  }
  if (why != nullptr) {
    if (whyRefused != nullptr) *whyRefused = why;
    if (log != nullptr)
      MxIgnore(log->Log(kMxLogError, "Retained state file %s refused: %s.", path, why), "nowhere else to log to");
    return false;
  }
  *result = MX_OK;
  return true;
}

}  // namespace mxrt
