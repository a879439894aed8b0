// Runtime services behind the symbol service that reach into a task's code: calling
// a method of a task's object with marshalled arguments (the time interface whose
// levels the clients choose, index group 0xF088, is in mx_time_levels.h). The machine-level call of a
// task's method is the runtime's business: a module hands it the object, the slot of
// the object's interface table and the argument words, and the runtime refuses any
// object or slot that its code does not define.
#pragma once
#include <cstdint>

#include "runtime/mx_interfaces.h"
#include "runtime/mx_time_levels.h"

namespace MxIids {
constexpr MxGuid MethodCaller = MxIid(0x00000067);
}  // namespace MxIids

// One call of a method. Register form: one 8-byte word per argument in parameter
// order, holding the value itself or, for arrays, values longer than 8 bytes and
// outputs, the address of its bytes. Packed form (`packed` set): the arguments lie in
// `packedArgs` with natural alignment.
struct MxMethodCall {
  uint32_t slot;               // slot of the object's interface table
  const uint64_t* words;       // register form
  uint32_t wordCount;
  uint32_t floatMask;          // bit i: word i holds a floating-point value
  bool packed;
  const uint8_t* packedArgs;   // packed form
  uint32_t packedLength;
  uint32_t returnSize;         // 0: no return value
  bool returnFloat;            // a REAL or LREAL return comes back as a double
  uint8_t* returnBuffer;       // hidden return buffer of a return value above 8 bytes
  uint64_t returnWord;         // out: a return value of 1 to 8 bytes
  double returnDouble;         // out: a floating-point return value
};

struct IMxMethodCaller : IMxBase {
  // Calls slot `call->slot` of the object's interface table. A negative result when
  // the object or the slot is not known to the runtime.
  virtual MxResult CallMethod(void* object, MxMethodCall* call) = 0;
  // The interface of the object with that id (a reference taken), as the object's
  // own QueryInterface answers; MX_E_NOINTERFACE when it has none.
  virtual MxResult QueryObjectInterface(void* object, const MxGuid& iid, void** out) = 0;
};

