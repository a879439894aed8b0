// Methods of a task's objects as the data types describe them (part 0x800 of a
// data-type entry), and their invocation with marshalled parameters through the
// runtime's method caller.
//
// Method description: length, a word, interface table slot, return size, return
// alignment, a word, 16 bytes, return type id, call flags (0x1 packed call form, 0x4
// not callable), name / return-type / comment lengths, parameter count (u16 each),
// the texts, then the parameter records: length, size, element size, data type id,
// flags (0x1 input, 0x2 output, 0x4 element count from another parameter, bits 4..5
// run-time array dimensions whose bounds travel in the input), type GUID, the 1-based
// number of the count parameter (u16), the lengths and texts of name, type, comment.
#pragma once
#include <cstddef>
#include <cstdint>

#include "runtime/mx_method_call.h"
#include "watchserver/lnk_symbol_records.h"

namespace LnkCallFlag {
constexpr uint32_t Packed = 0x1;
constexpr uint32_t KeepLocked = 0x2;  // the call runs outside the lock hooks
constexpr uint32_t NotCallable = 0x4;
}  // namespace LnkCallFlag

namespace LnkParamFlag {
constexpr uint32_t In = 0x1;
constexpr uint32_t Out = 0x2;
constexpr uint32_t CountFrom = 0x4;
constexpr uint32_t BoundsShift = 4;
constexpr uint32_t BoundsMask = 0x30;
}  // namespace LnkParamFlag

// A checked method record (the store checked its parts when the table was installed).
struct LnkMethodView {
  const uint8_t* p;
  uint32_t Slot() const { return lnkrec::U32(p, 8); }
  uint32_t ReturnSize() const { return lnkrec::U32(p, 12); }
  uint32_t ReturnTypeId() const { return lnkrec::U32(p, 40); }
  uint32_t CallFlags() const { return lnkrec::U32(p, 44); }
  uint16_t NameLength() const { return lnkrec::U16(p, 48); }
  uint16_t ReturnTypeLength() const { return lnkrec::U16(p, 50); }
  uint16_t ParamCount() const { return lnkrec::U16(p, 54); }
  const char* Name() const { return reinterpret_cast<const char*>(p) + 56; }
  const char* ReturnType() const { return Name() + NameLength() + 1; }
  // Parameter record n (its u32 length first), null past the count.
  const uint8_t* Param(uint32_t n) const;
};

// Whether a parameter record passes a zero-terminated text (its bytes end at the NUL).
bool LnkParamIsText(const uint8_t* record);

// The method of that name (case-folded) among the type's methods, or null.
const uint8_t* LnkFindMethod(const LnkDataTypeEntry* type, const char* name, size_t length);

// Calls a method of `object`: the input parameters take their bytes from `input` in
// order, the answer holds the return value and then the output parameters. Every size
// and count is checked against what arrived before the call. *outputLength in: the
// room of `output`; out: the bytes answered. An error number: 0x704 a method that is
// not callable, 0x705 input short or answer room short, 0x70B an unusable count
// parameter, 0x712 no object, no caller or a method the runtime does not know.
// `answerBytes` (when given, one word per parameter): the bytes each output parameter
// takes in the answer, 0 for the others.
LnkError InvokeMethod(IMxMethodCaller* caller, const uint8_t* method, void* object, const uint8_t* input,
                         uint32_t inputLength, uint32_t* outputLength, uint8_t* output,
                         uint32_t* answerBytes = nullptr);
