// The OS library's privilege answer of a runtime that loads the module below user
// privilege. Preloaded into a test program (LD_PRELOAD), its OsRunsPrivileged takes
// the place of the stand-in's, so the module in that process locks in interrupt mode.
#include "os/mx_os.h"

bool OsRunsPrivileged() { return true; }
