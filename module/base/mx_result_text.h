// Readable results for log lines.
#pragma once
#include <cstdint>

#include "os/mx_result.h"

// A result as a log line shows it: the code in 8 upper-case hex digits and, in
// parentheses, what it means, e.g. "0x9811070E (incompatible)" or
// "0x80120000 (Certificate is invalid.)". A code without a known meaning stays bare.
struct MxResultString {
  char text[224];
};

// The text of a result; use it within the statement that logs it:
//   Log(kMxLogError, "... failed: %s", MxResultText(r).text);
MxResultString MxResultText(MxResult result);

// The meaning alone, for a line whose own words already show the code (a text that
// stays as it is): " (no memory)", or "" for a code without a known meaning.
//   Log(kMxLogError, "Read key file failed! (errCode 0x%08X)%s", code, MxResultMeaning(r).text);
MxResultString MxResultMeaning(MxResult result);

// A device-messaging error number as a line shows it, with what it means:
// "0x710 (symbol not found)"; bare when its meaning is not known.
MxResultString MxLnkErrorText(LnkError error);

// The same for a code that arrives as a 32-bit word (a status word of an answer).
inline MxResultString MxResultText(uint32_t code) { return MxResultText(MxResult::FromWord(code)); }
inline MxResultString MxResultMeaning(uint32_t code) { return MxResultMeaning(MxResult::FromWord(code)); }
