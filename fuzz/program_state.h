// Compiled ahead of each of the program's sources in the fuzz target: every
// global of the program, whatever it is, goes into the program's own state
// sections, which program_state.ld gathers between two symbols. Each run of
// the target starts from a copy of them as they were before the first, so
// that no global can be left over from the run before.
#pragma clang section bss = ".grabvar.bss" data = ".grabvar.data"
