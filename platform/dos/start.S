// GRABVAR.EXE's header, entry and interrupt entry stubs (real mode, 386+).
//
// Small model: the code segment holds .text; the data segment holds the
// data, the bss and the stacks, with SS = DS = ES, as the compiler's
// 16-bit code assumes. The linker script (grabvar.ld) places the sections
// and defines the __mz_* header values.

        .code16

// --- The MZ header (32 bytes, no relocations) ------------------------------

        .section .mzheader, "a"
        .ascii  "MZ"
        .word   __mz_last_page      // bytes in the last 512-byte page (0: full)
        .word   __mz_pages          // 512-byte pages in the file
        .word   0                   // relocation entries
        .word   2                   // header size in paragraphs
        .word   __mz_min_paras      // paragraphs needed beyond the image: bss, stacks
        .word   0xFFFF              // as many as there are
        .word   __mz_ss             // SS, relative to the image: the data segment
        .word   __stack_top         // SP
        .word   0                   // checksum
        .word   _start              // IP
        .word   0                   // CS, relative to the image
        .word   0x1C                // where relocations would be
        .word   0                   // overlay
        .fill   4, 1, 0

// --- Entry ---------------------------------------------------------------------

        .section .text.start, "ax"
        .globl  _start
_start:
        // DOS enters with DS = ES = the PSP and SS:SP from the header.
        movw    %ds, %bx
        movw    %ss, %ax
        movw    %ax, %ds
        movw    %ax, %es
        movw    %ax, %cs:dgroup
        cld
        movw    $__bss_start, %di
        movw    $__bss_end, %cx
        subw    %di, %cx
        xorb    %al, %al
        rep stosb
        movw    %bx, dos_psp
        movl    $__stack_top, %esp  // the upper half too: addresses are 32-bit
        xorl    %ebp, %ebp
        pushl   $0                  // argv: the program reads no arguments
        pushl   $0                  // argc
        calll   main
        movb    $0x4C, %ah          // end with main's result as the exit status
        int     $0x21

// The program's data segment, where an interrupt finds it.
dgroup: .word   0

// --- Hardware interrupt entry ------------------------------------------------------
//
// Entry k calls dos_isr_handlers[k], a plain function. Registers are saved on
// the interrupted stack; the handler runs on a private stack, except when it
// interrupts itself (its handler re-enabled interrupts before returning), when
// the inner one goes on where the outer one is.

        .macro  isr_entry k
        pushw   $(\k * 4)
        jmp     isr_common
        .endm

        .globl  dos_isr_entry0, dos_isr_entry1, dos_isr_entry2, dos_isr_entry3
dos_isr_entry0: isr_entry 0
dos_isr_entry1: isr_entry 1
dos_isr_entry2: isr_entry 2
dos_isr_entry3: isr_entry 3

isr_common:
        pushal
        pushw   %ds
        pushw   %es
        movw    %sp, %bp
        movw    %ss:36(%bp), %bx    // the entry's table offset
        movw    %cs:dgroup, %ax
        movw    %ax, %ds
        movw    %ax, %es
        cmpw    $0, isr_depth
        jne     1f
        movw    %ss, isr_saved_ss
        movl    %esp, isr_saved_esp
        movw    %ax, %ss
        movl    $__isr_stack_top, %esp
1:      incw    isr_depth
        cld
        calll   *dos_isr_handlers(%bx)
        cli
        decw    isr_depth
        jnz     2f
        movw    isr_saved_ss, %ss
        movl    isr_saved_esp, %esp
2:      popw    %es
        popw    %ds
        popal
        addw    $2, %sp
        iret

// --- Ctrl-Break (int 23h) ------------------------------------------------------------
//
// DOS calls it inside one of the program's system calls, on the program's
// stack. dos_break returns only when the program is to carry on; the iret
// then lets DOS repeat the interrupted call.

        .globl  dos_break_entry
dos_break_entry:
        pushal
        pushw   %ds
        pushw   %es
        movw    %cs:dgroup, %ax
        movw    %ax, %ds
        movw    %ax, %es
        cld
        calll   dos_break
        popw    %es
        popw    %ds
        popal
        iret

// --- Their data ------------------------------------------------------------------------

        .section .rodata
        .globl  dos_isr_entries
dos_isr_entries:
        .word   dos_isr_entry0, dos_isr_entry1, dos_isr_entry2, dos_isr_entry3

        .section .bss
        .balign 4
isr_saved_esp:  .long 0
isr_saved_ss:   .word 0
isr_depth:      .word 0

        .section .note.GNU-stack, "", @progbits
