// Stand-in of the runtime keeping a device's retained state in a file of the boot
// project folder across a restart: it takes the state out of the device object before
// the restart and puts it into the new object after it.
//
// File (a data stream, written through a temporary file and a rename): u32 "MXRS",
// the 16-byte digest of the symbol table the state belongs to (GetStateDigest), u32
// state length, u64 FNV-1a check of the state bytes, the state bytes (SaveState).
//
// Loading refuses, before the device sees a byte: a file that is cut or altered
// (0x98110706, check or length wrong), a state of another symbol table (0x9811070E,
// digest differs) and a file whose data-stream label says it holds something else or
// belongs to another device (0x9811070E). The device's own LoadState refuses a state that does not hold
// together, and one that it would take without using every byte is not this state
// (0x98110706); both are found by the device's check alone, before anything is
// loaded. In every refused case the device keeps the state it had.
//
// Device is any object with the retained-state operations of a watch server:
// GetStateDigest(uint8_t[16]), GetStateSize(uint32_t*), SaveState(uint32_t*, uint8_t**),
// CheckState and LoadState(uint32_t*, const uint8_t**).
#pragma once
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/data_stream.h"

namespace mxrt {

constexpr uint32_t kRetainedMagic = 0x5352584D;  // "MXRS"
constexpr uint32_t kRetainedMax = 64u << 20;     // largest state taken back

uint64_t RetainedCheck(const uint8_t* bytes, size_t length);

// The whole file read back and checked against the table digest and its owner (the
// device's object id; 0 takes a file of any owner); false with *result set. Each refusal
// is logged with its reason through `log` (when given) and says it in *why (when given).
// found (when given) takes the file's label (unlabelled: a file of an earlier writer,
// whose owner cannot be checked).
bool ReadRetainedFile(const char* path, const uint8_t digest[16], std::vector<uint8_t>* state, MxResult* result,
                      IMxObjectServer* log = nullptr, std::string* why = nullptr, uint32_t owner = 0,
                      DataStreamLabel* found = nullptr);
// Writes the file labelled as the retained state of owner. A failure says in *why (when
// given) what failed and why; the previous file stays.
MxResult WriteRetainedFile(const char* path, const uint8_t digest[16],
                           const std::vector<uint8_t>& state, std::string* why = nullptr,
                           uint32_t owner = 0);

// The device's current state.
template <typename Device>
MxResult TakeRetainedState(Device& device, std::vector<uint8_t>* state) {
  uint32_t size = 0;
  MxResult r = device.GetStateSize(&size);
  if (MxFailed(r)) return r;
  state->assign(size, 0);
  uint32_t remaining = size;
  uint8_t* at = state->data();
  r = device.SaveState(&remaining, &at);
  if (MxSucceeded(r)) state->resize(size - remaining);
  return r;
}

template <typename Device>
MxResult SaveRetainedState(const char* path, Device& device, std::string* why = nullptr,
                           uint32_t owner = 0) {
  uint8_t digest[16];
  std::vector<uint8_t> state;
  MxResult r = device.GetStateDigest(digest);
  if (MxSucceeded(r)) r = TakeRetainedState(device, &state);
  if (MxFailed(r)) {
    if (why != nullptr) *why = "the device gave no state";
    return r;
  }
  return WriteRetainedFile(path, digest, state, why, owner);
}

// Refusals say why in *why (when given); owner and found as for ReadRetainedFile.
template <typename Device>
MxResult LoadRetainedState(const char* path, Device& device, IMxObjectServer* log = nullptr,
                           std::string* why = nullptr, uint32_t owner = 0,
                           DataStreamLabel* found = nullptr) {
  uint8_t digest[16];
  MxResult r = device.GetStateDigest(digest);
  if (MxFailed(r)) {
    if (why != nullptr) *why = "the device gave no table digest";
    return r;
  }
  std::vector<uint8_t> state;
  if (!ReadRetainedFile(path, digest, &state, &r, log, why, owner, found)) return r;
  // The whole buffer first, without effect: one the device would not take, or would
  // take without using every byte (not this state), changes nothing.
  uint32_t remaining = static_cast<uint32_t>(state.size());
  const uint8_t* at = state.data();
  r = device.CheckState(&remaining, &at);
  if (MxSucceeded(r) && remaining != 0) r = MX_E_DATA_INVALID;  // bytes left over: not this state
  if (MxSucceeded(r)) {
    remaining = static_cast<uint32_t>(state.size());
    at = state.data();
    r = device.LoadState(&remaining, &at);
  }
  if (MxFailed(r)) {
    char text[64];
    std::snprintf(text, sizeof text, "the device did not take its state (0x%x)", r.Word());
    if (why != nullptr) *why = text;
    if (log != nullptr)
      MxIgnore(log->Log(kMxLogError, "Retained state file %s refused: %s.", path, text), "nowhere else to log to");
  }
  return r;
}

}  // namespace mxrt
