// Carrying what clients hold from the installed table into the one that an online
// change installs (watchserver/lnk_online_change.cpp).
#pragma once
#include <cstdint>

#include "os/mx_result.h"

class CLnkWatchServerR0;
class CLnkSymbolData;

// Readies `next` for installation in place of `current` (whose pool lock the caller
// holds; null when nothing is installed): static handles by name (new symbols continue
// `counter`), dynamic symbols under their handles and reference counts, bound handles,
// and where the pointer variables of `current` go (kept by `next`). Changes nothing in
// `current`. `installing`: `next` is installed right after (removed dynamic symbols are
// logged). An error number; `next` is marked prepared on success.
LnkError LnkPrepareOnlineChange(CLnkWatchServerR0& server, CLnkSymbolData* current, CLnkSymbolData* next,
                                uint32_t counter, bool installing);
// Completes a table readied for `current` (still installed) at its installation: the
// dynamic symbols and bound handles are brought over again when clients changed them
// since. An error number.
LnkError LnkInstallReadied(CLnkWatchServerR0& server, CLnkSymbolData* current, CLnkSymbolData* next);
// Gives back everything readying placed in `next` (dynamic symbols, bound handles,
// pointer moves), so that it can be readied again or installed without them.
void LnkDropReadied(CLnkSymbolData* next);
// Points the pointer variables that readying `next` recorded at their data's new place.
void LnkRetargetPointers(CLnkWatchServerR0& server, CLnkSymbolData* current, CLnkSymbolData* next);
// The interface pointers of `next` get a reference, those of `current` lose theirs.
void LnkSwapInterfaceReferences(CLnkWatchServerR0& server, CLnkSymbolData* current, CLnkSymbolData* next);
