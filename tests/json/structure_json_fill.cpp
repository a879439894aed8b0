// The generated fill helpers of the type tests, compiled into this test program too.
#include "../types/structures_gen_fill.cpp"  // NOLINT(bugprone-suspicious-include)
