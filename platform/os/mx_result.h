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
// failure says so with MxIgnore. It converts to and from the signed 32-bit word
// implicitly, so comparisons, switches and the words of the wire read it as the number
// it is. A bool or an unsigned number does not become a result: true would read as
// success and an error number such as 0x70Bu as a positive result; a result word of
// a header or a code written in hex is taken with FromWord.
class [[nodiscard]] MxResult {
 public:
  constexpr MxResult() = default;
  constexpr MxResult(int32_t word) : m_word(word) {}
  template <typename T>
    requires std::is_integral_v<T> && (std::is_unsigned_v<T> || sizeof(T) > sizeof(int32_t))
  MxResult(T) = delete;
  constexpr operator int32_t() const { return m_word; }
  // The result whose 32-bit word is `word` (0x80004005u is MX_E_FAIL).
  static constexpr MxResult FromWord(uint32_t word) { return MxResult(static_cast<int32_t>(word)); }

 private:
  int32_t m_word = 0;
};
// The runtime's interfaces pass the result as a 32-bit word: the class has exactly that
// shape and is returned in a register like the word itself.
static_assert(sizeof(MxResult) == sizeof(int32_t) && alignof(MxResult) == alignof(int32_t));
static_assert(std::is_trivially_copyable_v<MxResult> && std::is_standard_layout_v<MxResult>);

// Drops a result on purpose; `why` says why nothing is to be done about a failure there.
constexpr void MxIgnore(MxResult, const char* /*why*/) {}

constexpr MxResult MX_OK = 0;
// Success with nothing done: an optional parameter that the class does not serve, a
// message that is not for the object, a delta frame without a changed field.
constexpr MxResult MX_S_NOTHING_DONE = 1;
constexpr bool MxFailed(MxResult r) { return r < 0; }
constexpr bool MxSucceeded(MxResult r) { return r >= 0; }

// Component-object results at the edges of the runtime.
constexpr MxResult MX_E_NOTIMPL = MxResult::FromWord(0x80004001u);
constexpr MxResult MX_E_NOINTERFACE = MxResult::FromWord(0x80004002u);
constexpr MxResult MX_E_POINTER = MxResult::FromWord(0x80004003u);
constexpr MxResult MX_E_FAIL = MxResult::FromWord(0x80004005u);
constexpr MxResult MX_E_OUTOFMEMORY = MxResult::FromWord(0x8007000Eu);

// A device-messaging error number (0 for none), as the watch server answers a request.
// A type of its own, checked like MxResult: a call whose error number is dropped unread
// does not build, and neither a bool, a signed number nor a result word becomes one
// (a failure code would be taken for an error number, an error number for a positive
// result). It converts to the 32-bit word implicitly, for the headers it goes into.
class [[nodiscard]] LnkError {
 public:
  constexpr LnkError() = default;
  constexpr LnkError(uint32_t number) : m_number(number) {}
  template <typename T>
    requires std::is_integral_v<T> &&
             (!std::is_unsigned_v<T> || std::is_same_v<T, bool> || sizeof(T) > sizeof(uint32_t))
  LnkError(T) = delete;
  constexpr operator uint32_t() const { return m_number; }

 private:
  uint32_t m_number = 0;
};
static_assert(sizeof(LnkError) == sizeof(uint32_t) && std::is_trivially_copyable_v<LnkError>);
// Drops an error number on purpose, as MxIgnore drops a result.
constexpr void MxIgnore(LnkError, const char* /*why*/) {}

// Error numbers of the device-messaging protocol.
namespace LnkErr {
constexpr LnkError None{};
constexpr LnkError General{0x700u};
constexpr LnkError NotSupported{0x701u};
constexpr LnkError GroupNotServed{0x702u};
constexpr LnkError OffsetNotServed{0x703u};
constexpr LnkError AccessRefused{0x704u};
constexpr LnkError SizeWrong{0x705u};
constexpr LnkError DataInvalid{0x706u};
constexpr LnkError NotReady{0x707u};
constexpr LnkError Busy{0x708u};
constexpr LnkError InvokeIdNotPending{0x709u};
constexpr LnkError NoMemory{0x70Au};
constexpr LnkError InvalidParam{0x70Bu};
constexpr LnkError NotFound{0x70Cu};
constexpr LnkError NotAccessor{0x70Du};
constexpr LnkError Incompatible{0x70Eu};
constexpr LnkError AlreadyPresent{0x70Fu};
constexpr LnkError SymbolNotFound{0x710u};
constexpr LnkError WrongHandlePrefix{0x711u};
constexpr LnkError InvalidState{0x712u};
constexpr LnkError ClientNotRegistered{0x715u};
constexpr LnkError NoMoreHandles{0x716u};
constexpr LnkError InvalidWatchSize{0x717u};
constexpr LnkError NotInitialised{0x718u};
constexpr LnkError Timeout{0x719u};
constexpr LnkError InterfaceNotSupported{0x71Au};
constexpr LnkError InvalidInterface{0x71Bu};
constexpr LnkError ClassNotServed{0x71Cu};
constexpr LnkError Pending{0x71Eu};
constexpr LnkError Aborted{0x71Fu};
constexpr LnkError SymbolNoRecord{0x722u};
constexpr LnkError SymbolReadOnly{0x723u};
constexpr LnkError TwoAnySizeArrays{0x734u};
constexpr LnkError DataPointerMissing{0x741u};
}  // namespace LnkErr

// The module code of an error number: 0x9811xxxx.
constexpr MxResult MxModuleError(uint32_t lnkError) {
  return MxResult::FromWord(0x98110000u | (lnkError & 0xFFFFu));
}
// The error number carried by a module code (0x700 for anything else that failed).
constexpr LnkError MxLnkErrorOf(MxResult r) {
  if (r >= 0) return LnkErr::None;
  return (static_cast<uint32_t>(r) & 0xFFFF0000u) == 0x98110000u ? LnkError{static_cast<uint32_t>(r) & 0xFFFFu}
                                                                  : LnkErr::General;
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
