// What a result code means, in words, for the log lines of the runtime and its
// modules: the component-object codes and the device-messaging error numbers
// (0x9811xxxx). A module adds the meanings of its own kinds of code (OPC UA
// StatusCodes) around it.
#pragma once
#include <cstddef>
#include <cstdint>

#include "os/mx_result.h"

struct MxResultMeaningEntry {
  uint32_t code;
  const char* meaning;
};

// The position (1 to 15) of the failing parameter that an object adds in bits 12 to
// 15 of a device-messaging code when it applies a list of parameters; 0 for a code
// that carries none (the error numbers themselves end below 0x1000).
inline uint32_t MxFailedParameterPosition(MxResult result) {
  const uint32_t code = static_cast<uint32_t>(result);
  if ((code & 0xFFFF0000u) != static_cast<uint32_t>(MxModuleError(0))) return 0;
  return (code >> 12) & 0xFu;
}

// The meaning of a component-object code or of a device-messaging code (with or
// without a parameter's position); null for a code of neither kind or an error
// number without a known meaning.
inline const char* MxResultWords(MxResult result) {
  static constexpr MxResultMeaningEntry kObjectResults[] = {
      {static_cast<uint32_t>(MX_OK), "success"},
      {static_cast<uint32_t>(MX_E_NOTIMPL), "not implemented"},
      {static_cast<uint32_t>(MX_E_NOINTERFACE), "interface not supported"},
      {static_cast<uint32_t>(MX_E_POINTER), "null pointer"},
      {static_cast<uint32_t>(MX_E_FAIL), "unspecified failure"},
      {static_cast<uint32_t>(MX_E_OUTOFMEMORY), "out of memory"},
  };
  static constexpr MxResultMeaningEntry kLnkErrors[] = {
      // The router's answers to a request it could not deliver.
      {0x006u, "target port not found"},
      {0x007u, "target net id not found"},
      {LnkErr::General, "general error"},
      {LnkErr::NotSupported, "not supported"},
      {LnkErr::GroupNotServed, "index group not served"},
      {LnkErr::OffsetNotServed, "index offset not served"},
      {LnkErr::AccessRefused, "access refused"},
      {LnkErr::SizeWrong, "size wrong"},
      {LnkErr::DataInvalid, "data invalid"},
      {LnkErr::NotReady, "not ready"},
      {LnkErr::Busy, "busy"},
      {LnkErr::InvokeIdNotPending, "invoke id not pending"},
      {LnkErr::NoMemory, "no memory"},
      {LnkErr::InvalidParam, "invalid parameter"},
      {LnkErr::NotFound, "not found"},
      {LnkErr::NotAccessor, "not an accessor"},
      {LnkErr::Incompatible, "incompatible"},
      {LnkErr::AlreadyPresent, "already present"},
      {LnkErr::SymbolNotFound, "symbol not found"},
      {LnkErr::WrongHandlePrefix, "wrong handle prefix"},
      {LnkErr::InvalidState, "invalid state"},
      {LnkErr::ClientNotRegistered, "client not registered"},
      {LnkErr::NoMoreHandles, "no more handles"},
      {LnkErr::InvalidWatchSize, "invalid watch size"},
      {LnkErr::NotInitialised, "not initialised"},
      {LnkErr::Timeout, "timeout"},
      {LnkErr::InterfaceNotSupported, "interface not supported"},
      {LnkErr::InvalidInterface, "invalid interface"},
      {LnkErr::ClassNotServed, "class not served"},
      {LnkErr::Pending, "pending"},
      {LnkErr::Aborted, "aborted"},
      {LnkErr::SymbolNoRecord, "symbol has no record"},
      {LnkErr::SymbolReadOnly, "symbol is read-only"},
      {LnkErr::TwoAnySizeArrays, "two arrays of any size"},
      {LnkErr::DataPointerMissing, "data pointer missing"},
  };
  const uint32_t code = static_cast<uint32_t>(result);
  for (const MxResultMeaningEntry& e : kObjectResults)
    if (e.code == code) return e.meaning;
  if ((code & 0xFFFF0000u) != static_cast<uint32_t>(MxModuleError(0))) return nullptr;
  for (const MxResultMeaningEntry& e : kLnkErrors)
    if (e.code == (code & 0x0FFFu)) return e.meaning;
  return nullptr;
}

// The words of a result for a line, into out (at least 64 bytes): its meaning, and for
// a code that carries the position of a failing parameter that position too ("size
// wrong, at parameter 9 of its list"). False (out empty) for a code without a known
// meaning.
inline bool MxResultWordsText(MxResult result, char* out, size_t size) {
  out[0] = 0;
  const char* words = MxResultWords(result);
  if (words == nullptr || size < 64) return false;
  size_t n = 0;
  auto put = [&](const char* text) {
    while (*text != 0 && n + 1 < size) out[n++] = *text++;
  };
  put(words);
  if (const uint32_t position = MxFailedParameterPosition(result)) {
    const char digits[3] = {position >= 10 ? '1' : static_cast<char>('0' + position),
                            position >= 10 ? static_cast<char>('0' + position - 10) : '\0', '\0'};
    put(", at parameter ");
    put(digits);
    put(" of its list");
  }
  out[n] = 0;
  return true;
}
