// The ways a caller can reach an element of an array for change, for the tests of
// arrays that leave out their destructor pass while nothing was handed out.
#pragma once
#include "opcua/types/opcua_types.h"

namespace array_reach {

enum class Reach { kAt, kData, kEnd, kIndex, kCopy, kAssign };
constexpr Reach kEveryReach[] = {Reach::kAt, Reach::kData, Reach::kEnd, Reach::kIndex, Reach::kCopy, Reach::kAssign};

// Element 1 of values, reached as how says (other borrows the block for kAssign).
template <typename T>
T* Reached(OpcUaArray<T>& values, Reach how, OpcUaArray<T>* other) {
  switch (how) {
    case Reach::kAt: return values.At(1);
    case Reach::kData: return values.Data() + 1;
    case Reach::kEnd: return values.End() - (values.Count() - 1);
    case Reach::kIndex: return &values[1];
    case Reach::kCopy: {
      const OpcUaArray<T> copy(values);
      return copy.At(1);
    }
    case Reach::kAssign: other->Assign(values); return other->Data() + 1;
  }
  return nullptr;
}

}  // namespace array_reach
