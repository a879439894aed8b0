// How a failed check shows a result or an error number: the word in hex and what it
// means, e.g. "0x9811070A (no memory)" or "0x710 (symbol not found)", instead of the
// bytes of the object; the same in the text a test adds to a check or a trace. Found by
// the test framework beside the types; every test that compares results includes it.
#pragma once
#include <ostream>

#include "module/base/mx_result_text.h"
#include "os/mx_result.h"

inline void PrintTo(MxResult result, std::ostream* os) { *os << MxResultText(result).text; }
inline void PrintTo(LnkError error, std::ostream* os) { *os << MxLnkErrorText(error).text; }
inline std::ostream& operator<<(std::ostream& os, MxResult result) { return os << MxResultText(result).text; }
inline std::ostream& operator<<(std::ostream& os, LnkError error) { return os << MxLnkErrorText(error).text; }
