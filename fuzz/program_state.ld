/* The program's module state, in one piece between two symbols (see
   program_state.h); the rest of the default layout is kept. */
SECTIONS
{
  .grabvar_state : {
    grabvar_state_start = .;
    KEEP(*(.grabvar.data))
    KEEP(*(.grabvar.bss))
    grabvar_state_end = .;
  }
}
INSERT AFTER .data;
