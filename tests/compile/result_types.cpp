// The result word, the watch server's error number and what became of a sent command
// take no value of the wrong kind, and none of them is dropped unread. Built by
// refusals.cmake once as it stands (the control, which must compile) and once per
// CASE, which must not, for the reason named on its line.
#include <cstdint>

#include "module/messaging/hop_port.h"
#include "os/mx_result.h"

MxResult Done();
LnkError Refused();

enum Code : uint32_t { kCode = 0x710u };

#if !defined(CASE)
MxResult Success() { return MxResult(); }
MxResult FromWord() { return MxResult::FromWord(0x80004005u); }
MxResult Named() { return MX_S_NOTHING_DONE; }
MxResult FromModuleError() { return MxModuleError(LnkErr::InvalidParam); }
LnkError FromNumber() { return LnkErr::InvalidParam; }
LnkError FromUnsigned(uint32_t n) { return LnkError::FromNumber(n); }
LnkError OfResult(MxResult r) { return MxLnkErrorOf(r); }
uint32_t IntoHeader() { return LnkErr::General.Number(); }
uint32_t WordOf(MxResult r) { return r.Word(); }
bool Compared(MxResult r, LnkError e) { return r == MX_E_FAIL && e != LnkErr::None && MxFailed(r); }
int Switched(MxResult r) {
  switch (r.Word()) {
    case MX_E_FAIL.Word(): return 1;
    default: return 0;
  }
}
bool Sent(CHopPortBase& port, uint8_t* block) { return port.SendCmd(block) == HopSent::HandedOn; }
void Dropped(CHopPortBase& port, uint8_t* block) {
  MxIgnore(Done(), "control");
  MxIgnore(Refused(), "control");
  MxIgnore(port.SendCmd(block), "control");
}
#elif CASE == 1  // deleted: true would read as success
MxResult FromBool() { return true; }
#elif CASE == 2  // deleted: an error number would read as a positive result
MxResult FromErrorNumber() { return 0x70Bu; }
#elif CASE == 3  // deleted
MxResult FromUnsigned(uint32_t n) { return n; }
#elif CASE == 4  // deleted: a wider number would be cut
MxResult FromWide(int64_t n) { return n; }
#elif CASE == 5  // deleted
MxResult FromUnsignedCast(uint32_t n) { return static_cast<MxResult>(n); }
#elif CASE == 6  // deleted: an error number is no result
MxResult FromLnkError() { return LnkErr::InvalidParam; }
#elif CASE == 7  // deleted: a result is no error number
LnkError FromResult() { return MX_E_FAIL; }
#elif CASE == 8  // deleted
LnkError FromBool() { return false; }
#elif CASE == 9  // deleted
LnkError FromSigned(int n) { return n; }
#elif CASE == 10  // dropped
void DropsResult() { Done(); }
#elif CASE == 11  // dropped
void DropsError() { Refused(); }
#elif CASE == 12  // dropped
void DropsSent(CHopPortBase& port, uint8_t* block) { port.SendCmd(block); }
#elif CASE == 13  // operator: what became of a command is no number
bool SentAsNumber(CHopPortBase& port, uint8_t* block) { return port.SendCmd(block) != 0; }
#elif CASE == 14  // deleted: a negative number is no named failure
MxResult FromSigned() { return -5; }
#elif CASE == 15  // deleted
MxResult CastFromLnkError(LnkError e) { return static_cast<MxResult>(e); }
#elif CASE == 16  // deleted
LnkError CastFromResult(MxResult r) { return static_cast<LnkError>(r); }
#elif CASE == 17  // deleted: an enumerator is a number
MxResult FromEnumerator() { return kCode; }
#elif CASE == 18  // deleted
LnkError FromEnumerator() { return kCode; }
#elif CASE == 19  // deleted: a double would be cut to some word
MxResult FromDouble() { return 1.0; }
#elif CASE == 20  // deleted
LnkError FromDouble() { return 1.0; }
#elif CASE == 21  // truth: a result is no bool; MxFailed and MxSucceeded test it
bool Tested(MxResult r) {
  if (r) return true;
  return false;
}
#elif CASE == 22  // deleted: a result is compared with results only
bool IsErrorNumber(MxResult r) { return r == 0x710u; }
#elif CASE == 23  // deleted
bool IsZero(MxResult r) { return r == 0; }
#elif CASE == 24  // ambiguous: a result is no error number
bool SameAsError(MxResult r, LnkError e) { return r == e; }
#elif CASE == 25  // operator: MxFailed tells a failure
bool Negative(MxResult r) { return r < 0; }
#elif CASE == 26  // conversion: the word comes back by Word() only
int32_t IntoSigned(MxResult r) { return r; }
#elif CASE == 27  // conversion: the number comes back by Number() only
uint32_t IntoNumber(LnkError e) { return e; }
#elif CASE == 28  // conversion
int IntoInt(MxResult r) {
  int x = r;
  return x;
}
#endif
