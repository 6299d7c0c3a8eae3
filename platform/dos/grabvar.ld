/* GRABVAR.EXE: a small-model MZ executable, written by objcopy -O binary.
 *
 * File: the 32-byte header (start.S), the code segment, then the data
 * segment's loaded part, each starting on a paragraph. In memory the code
 * segment and the data segment both start at offset 0 of their own segment;
 * the bss and the stacks follow the data and are not in the file. The link
 * fails when either segment would pass 64 KB. */

OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

STACK_SIZE = 4096;      /* the program's stack */
ISR_STACK_SIZE = 512;   /* the interrupt handlers' stack */

SECTIONS
{
  .mzheader 0 : AT(0) { KEEP(*(.mzheader)) }
  __image_start = 0x20;

  /* Code segment: offsets from 0. _start comes first, so that no function
   * of the program sits at offset 0, where a null pointer points. */
  .text 0 : AT(__image_start) {
    KEEP(*(.text.start))
    *(.text .text.*)
    . = ALIGN(16);
  }
  __code_size = SIZEOF(.text);

  /* Data segment: offsets from 0 again. The first bytes stay unused, so
   * that no object is at a null pointer's address. */
  .data 0 : AT(__image_start + __code_size) {
    LONG(0) LONG(0)
    *(.rodata .rodata.*)
    *(.data .data.*)
    __init_start = .;
    KEEP(*(.init_array*))
    __init_end = .;
    . = ALIGN(16);
  }
  __data_loaded = SIZEOF(.data);

  .bss __data_loaded (NOLOAD) : AT(__image_start + __code_size + __data_loaded) {
    __bss_start = .;
    *(.bss .bss.*)
    *(COMMON)
    . = ALIGN(4);
    __bss_end = .;
    . += ISR_STACK_SIZE;
    __isr_stack_top = .;
    . += STACK_SIZE;
    __stack_top = .;
  }

  /* The header's values. */
  __mz_file_size = __image_start + __code_size + __data_loaded;
  __mz_last_page = __mz_file_size % 512;
  __mz_pages = (__mz_file_size + 511) / 512;
  __mz_ss = __code_size / 16;
  __mz_min_paras = (__stack_top - __data_loaded + 15) / 16;

  ASSERT(__code_size <= 0x10000, "GRABVAR.EXE: the code does not fit its 64 KB segment")
  ASSERT(__stack_top <= 0x10000, "GRABVAR.EXE: data, bss and stacks do not fit their 64 KB segment")
  ASSERT(__init_end == __init_start, "GRABVAR.EXE: a static object needs a constructor run at start-up; none is run")

  /DISCARD/ : { *(.comment) *(.note*) *(.eh_frame*) *(.fini_array*) *(.dtors*) }
}
