// The result word, the watch server's error number and what became of a sent command
// take no value of the wrong kind, and none of them is dropped unread. Built by
// refusals.cmake once as it stands (the control, which must compile) and once per
// CASE, which must not, for the reason named on its line.
#include <cstdint>

#include "module/messaging/hop_port.h"
#include "os/mx_result.h"

MxResult Done();
LnkError Refused();

#if !defined(CASE)
MxResult FromSigned() { return -5; }
MxResult FromWord() { return MxResult::FromWord(0x80004005u); }
MxResult Named() { return MX_S_NOTHING_DONE; }
MxResult FromModuleError() { return MxModuleError(LnkErr::InvalidParam); }
LnkError FromNumber() { return LnkErr::InvalidParam; }
LnkError FromUnsigned(uint32_t n) { return n; }
LnkError OfResult(MxResult r) { return MxLnkErrorOf(r); }
uint32_t IntoHeader() { return LnkErr::General; }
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
#elif CASE == 6  // conversion: an error number is no result
MxResult FromLnkError() { return LnkErr::InvalidParam; }
#elif CASE == 7  // conversion: a result is no error number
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
#endif
