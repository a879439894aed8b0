// Result codes shared by the runtime and its modules.
// A result is a signed 32-bit word: 0 success, negative failure. The module's own
// failures carry a device-messaging error number in the low 16 bits (0x9811xxxx).
#pragma once
#include <cstdint>
#include <type_traits>

// The result word as a type of its own, so that the compiler checks every call that
// returns one: a caller that drops it unread does not compile under the project's
// warnings-as-errors build, whether the call is direct, virtual or through a function
// pointer, and whatever the declaration says. A caller with nothing to do about a
// failure says so with MxIgnore. Nothing becomes a result and a result becomes nothing
// without a name: a number, a bool, an enumerator, a double or an error number would
// each read as some result (true as success, an error number such as 0x70Bu as a
// positive result), so a word of a header or a code written in hex is taken with
// FromWord, and the word goes back into a header or a switch with Word(). Results
// compare with results only; MxFailed and MxSucceeded test one.
class [[nodiscard]] MxResult {
 public:
  constexpr MxResult() = default;  // success
  template <class T>
  MxResult(T) = delete;
  // The result whose 32-bit word is `word` (0x80004005u is MX_E_FAIL).
  static constexpr MxResult FromWord(uint32_t word) {
    MxResult r;
    r.m_word = word;
    return r;
  }
  // The result of a library that answers a signed code (0 success, negative failure).
  static constexpr MxResult FromSigned(int32_t code) { return FromWord(static_cast<uint32_t>(code)); }
  constexpr uint32_t Word() const { return m_word; }
  friend constexpr bool operator==(MxResult, MxResult) = default;

 private:
  uint32_t m_word = 0;
};
// The runtime's interfaces pass the result as a 32-bit word: the class has exactly that
// shape and is returned in a register like the word itself.
static_assert(sizeof(MxResult) == sizeof(int32_t) && alignof(MxResult) == alignof(int32_t));
static_assert(std::is_trivially_copyable_v<MxResult> && std::is_standard_layout_v<MxResult>);

// Drops a result on purpose; `why` says why nothing is to be done about a failure there.
constexpr void MxIgnore(MxResult, const char* /*why*/) {}

constexpr MxResult MX_OK{};
// Success with nothing done: an optional parameter that the class does not serve, a
// message that is not for the object, a delta frame without a changed field.
constexpr MxResult MX_S_NOTHING_DONE = MxResult::FromWord(1u);
// A result fails when the sign bit of its word is set.
constexpr bool MxFailed(MxResult r) { return (r.Word() & 0x80000000u) != 0; }
constexpr bool MxSucceeded(MxResult r) { return !MxFailed(r); }

// Component-object results at the edges of the runtime.
constexpr MxResult MX_E_NOTIMPL = MxResult::FromWord(0x80004001u);
constexpr MxResult MX_E_NOINTERFACE = MxResult::FromWord(0x80004002u);
constexpr MxResult MX_E_POINTER = MxResult::FromWord(0x80004003u);
constexpr MxResult MX_E_FAIL = MxResult::FromWord(0x80004005u);
constexpr MxResult MX_E_OUTOFMEMORY = MxResult::FromWord(0x8007000Eu);

// A device-messaging error number (0 for none), as the watch server answers a request.
// A type of its own, checked like MxResult: a call whose error number is dropped unread
// does not build, and nothing becomes one without a name (a failure code would be taken
// for an error number, an error number for a positive result): a number is taken with
// FromNumber and goes back into a header with Number(). Error numbers compare with
// error numbers only.
class [[nodiscard]] LnkError {
 public:
  constexpr LnkError() = default;  // none
  template <class T>
  LnkError(T) = delete;
  static constexpr LnkError FromNumber(uint32_t number) {
    LnkError e;
    e.m_number = number;
    return e;
  }
  constexpr uint32_t Number() const { return m_number; }
  friend constexpr bool operator==(LnkError, LnkError) = default;

 private:
  uint32_t m_number = 0;
};
static_assert(sizeof(LnkError) == sizeof(uint32_t) && std::is_trivially_copyable_v<LnkError>);
// Drops an error number on purpose, as MxIgnore drops a result.
constexpr void MxIgnore(LnkError, const char* /*why*/) {}

// Error numbers of the device-messaging protocol.
namespace LnkErr {
constexpr LnkError None{};
constexpr LnkError General = LnkError::FromNumber(0x700u);
constexpr LnkError NotSupported = LnkError::FromNumber(0x701u);
constexpr LnkError GroupNotServed = LnkError::FromNumber(0x702u);
constexpr LnkError OffsetNotServed = LnkError::FromNumber(0x703u);
constexpr LnkError AccessRefused = LnkError::FromNumber(0x704u);
constexpr LnkError SizeWrong = LnkError::FromNumber(0x705u);
constexpr LnkError DataInvalid = LnkError::FromNumber(0x706u);
constexpr LnkError NotReady = LnkError::FromNumber(0x707u);
constexpr LnkError Busy = LnkError::FromNumber(0x708u);
constexpr LnkError InvokeIdNotPending = LnkError::FromNumber(0x709u);
constexpr LnkError NoMemory = LnkError::FromNumber(0x70Au);
constexpr LnkError InvalidParam = LnkError::FromNumber(0x70Bu);
constexpr LnkError NotFound = LnkError::FromNumber(0x70Cu);
constexpr LnkError NotAccessor = LnkError::FromNumber(0x70Du);
constexpr LnkError Incompatible = LnkError::FromNumber(0x70Eu);
constexpr LnkError AlreadyPresent = LnkError::FromNumber(0x70Fu);
constexpr LnkError SymbolNotFound = LnkError::FromNumber(0x710u);
constexpr LnkError WrongHandlePrefix = LnkError::FromNumber(0x711u);
constexpr LnkError InvalidState = LnkError::FromNumber(0x712u);
constexpr LnkError ClientNotRegistered = LnkError::FromNumber(0x715u);
constexpr LnkError NoMoreHandles = LnkError::FromNumber(0x716u);
constexpr LnkError InvalidWatchSize = LnkError::FromNumber(0x717u);
constexpr LnkError NotInitialised = LnkError::FromNumber(0x718u);
constexpr LnkError Timeout = LnkError::FromNumber(0x719u);
constexpr LnkError InterfaceNotSupported = LnkError::FromNumber(0x71Au);
constexpr LnkError InvalidInterface = LnkError::FromNumber(0x71Bu);
constexpr LnkError ClassNotServed = LnkError::FromNumber(0x71Cu);
constexpr LnkError Pending = LnkError::FromNumber(0x71Eu);
constexpr LnkError Aborted = LnkError::FromNumber(0x71Fu);
constexpr LnkError SymbolNoRecord = LnkError::FromNumber(0x722u);
constexpr LnkError SymbolReadOnly = LnkError::FromNumber(0x723u);
constexpr LnkError TwoAnySizeArrays = LnkError::FromNumber(0x734u);
constexpr LnkError DataPointerMissing = LnkError::FromNumber(0x741u);
}  // namespace LnkErr

// The module code of an error number: 0x9811xxxx.
constexpr MxResult MxModuleError(LnkError lnkError) {
  return MxResult::FromWord(0x98110000u | (lnkError.Number() & 0xFFFFu));
}
// The error number carried by a module code (0x700 for anything else that failed).
constexpr LnkError MxLnkErrorOf(MxResult r) {
  if (MxSucceeded(r)) return LnkErr::None;
  return (r.Word() & 0xFFFF0000u) == 0x98110000u ? LnkError::FromNumber(r.Word() & 0xFFFFu) : LnkErr::General;
}

constexpr MxResult MX_E_DATA_INVALID = MxModuleError(LnkErr::DataInvalid);
constexpr MxResult MX_E_SIZE = MxModuleError(LnkErr::SizeWrong);
constexpr MxResult MX_E_NO_MEMORY = MxModuleError(LnkErr::NoMemory);
constexpr MxResult MX_E_INVALID_PARAM = MxModuleError(LnkErr::InvalidParam);
constexpr MxResult MX_E_NOT_FOUND = MxModuleError(LnkErr::NotFound);
constexpr MxResult MX_E_INVALID_STATE = MxModuleError(LnkErr::InvalidState);
constexpr MxResult MX_E_PARAM_NOT_SERVED = MxModuleError(LnkErr::OffsetNotServed);
constexpr MxResult MX_E_NOT_READY = MxModuleError(LnkErr::NotReady);
constexpr MxResult MX_E_TIMEOUT = MxModuleError(LnkErr::Timeout);
constexpr MxResult MX_E_CLASS_NOT_SERVED = MxModuleError(LnkErr::ClassNotServed);
constexpr MxResult MX_E_NOT_INITIALISED = MxModuleError(LnkErr::NotInitialised);
constexpr MxResult MX_E_IF_NOT_SUPPORTED = MxModuleError(LnkErr::InterfaceNotSupported);
constexpr MxResult MX_E_CRYPTO = MxModuleError(LnkErr::Aborted);

// Non-continuable exceptions of the runtime.
constexpr uint32_t MX_EXC_NO_MEMORY = 0xE8910102u;
constexpr uint32_t MX_EXC_OUT_OF_RANGE = 0xE8910202u;
