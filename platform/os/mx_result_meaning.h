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
  const uint32_t code = result.Word();
  if ((code & 0xFFFF0000u) != MxModuleError(LnkErr::None).Word()) return 0;
  return (code >> 12) & 0xFu;
}

// The meaning of a component-object code or of a device-messaging code (with or
// without a parameter's position); null for a code of neither kind or an error
// number without a known meaning.
inline const char* MxResultWords(MxResult result) {
  static constexpr MxResultMeaningEntry kObjectResults[] = {
      {MX_OK.Word(), "success"},
      {MX_E_NOTIMPL.Word(), "not implemented"},
      {MX_E_NOINTERFACE.Word(), "interface not supported"},
      {MX_E_POINTER.Word(), "null pointer"},
      {MX_E_FAIL.Word(), "unspecified failure"},
      {MX_E_OUTOFMEMORY.Word(), "out of memory"},
  };
  static constexpr MxResultMeaningEntry kLnkErrors[] = {
      // The router's answers to a request it could not deliver.
      {0x006u, "target port not found"},
      {0x007u, "target net id not found"},
      {LnkErr::General.Number(), "general error"},
      {LnkErr::NotSupported.Number(), "not supported"},
      {LnkErr::GroupNotServed.Number(), "index group not served"},
      {LnkErr::OffsetNotServed.Number(), "index offset not served"},
      {LnkErr::AccessRefused.Number(), "access refused"},
      {LnkErr::SizeWrong.Number(), "size wrong"},
      {LnkErr::DataInvalid.Number(), "data invalid"},
      {LnkErr::NotReady.Number(), "not ready"},
      {LnkErr::Busy.Number(), "busy"},
      {LnkErr::InvokeIdNotPending.Number(), "invoke id not pending"},
      {LnkErr::NoMemory.Number(), "no memory"},
      {LnkErr::InvalidParam.Number(), "invalid parameter"},
      {LnkErr::NotFound.Number(), "not found"},
      {LnkErr::NotAccessor.Number(), "not an accessor"},
      {LnkErr::Incompatible.Number(), "incompatible"},
      {LnkErr::AlreadyPresent.Number(), "already present"},
      {LnkErr::SymbolNotFound.Number(), "symbol not found"},
      {LnkErr::WrongHandlePrefix.Number(), "wrong handle prefix"},
      {LnkErr::InvalidState.Number(), "invalid state"},
      {LnkErr::ClientNotRegistered.Number(), "client not registered"},
      {LnkErr::NoMoreHandles.Number(), "no more handles"},
      {LnkErr::InvalidWatchSize.Number(), "invalid watch size"},
      {LnkErr::NotInitialised.Number(), "not initialised"},
      {LnkErr::Timeout.Number(), "timeout"},
      {LnkErr::InterfaceNotSupported.Number(), "interface not supported"},
      {LnkErr::InvalidInterface.Number(), "invalid interface"},
      {LnkErr::ClassNotServed.Number(), "class not served"},
      {LnkErr::Pending.Number(), "pending"},
      {LnkErr::Aborted.Number(), "aborted"},
      {LnkErr::SymbolNoRecord.Number(), "symbol has no record"},
      {LnkErr::SymbolReadOnly.Number(), "symbol is read-only"},
      {LnkErr::TwoAnySizeArrays.Number(), "two arrays of any size"},
      {LnkErr::DataPointerMissing.Number(), "data pointer missing"},
  };
  const uint32_t code = result.Word();
  for (const MxResultMeaningEntry& e : kObjectResults)
    if (e.code == code) return e.meaning;
  if ((code & 0xFFFF0000u) != MxModuleError(LnkErr::None).Word()) return nullptr;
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
