// A per-thread word of the module.
#pragma once

// The module is loaded with dlopen. A plain thread_local of a loaded library lives in a
// block the C library allocates on each thread's first use (an allocation in a task's
// first cycle), found through __tls_get_addr on every access; the address sanitizer's
// leak check of some compiler releases also guesses that block's bounds from the bytes
// before it and can fault on the guess. The module's few per-thread words take the
// static TLS room the loader keeps for loaded libraries instead: no allocation, no call.
#define MX_THREAD_WORD thread_local __attribute__((tls_model("initial-exec")))
