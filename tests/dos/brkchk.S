// BRKCHK.COM, a test helper that stays resident: what MS-DOS does for a
// Ctrl-C, which DOSBox 0.74's DOS leaves out, and a Ctrl-C typed at a
// chosen moment.
//
// - Break checking: at every DOS call once the program has asked for it
//   (int 21h AX=3301h DL=1, as BREAK=ON), otherwise at the console calls
//   01h-0Ch, a Ctrl-C waiting in the BIOS keyboard buffer is taken out and
//   int 23h is issued with the caller's registers; when the handler returns
//   with iret, the call goes on.
// - The key: after the program's KEY_AT-th write to standard output
//   (int 21h AH=40h, BX=1), Ctrl-C (scan code 2Eh, character 03h) is put into
//   the BIOS keyboard buffer, as the keyboard interrupt does for a key press.
        .code16
        .text
        .globl  _start
_start:
        jmp     install

        .equ    KEY_AT, 100

old21:  .long   0
writes: .word   0
every:  .byte   0       // break checking at every call

hook21:
        cmpw    $0x3301, %ax
        jne     1f
        movb    %dl, %cs:every
1:      cmpb    $0, %cs:every
        jne     check
        cmpb    $0x01, %ah
        jb      count
        cmpb    $0x0C, %ah
        ja      count
check:  pushw   %ax
        movb    $0x01, %ah
        int     $0x16           // ZF clear: a key waits, in AX
        jz      nokey
        cmpb    $0x03, %al
        jne     nokey
        xorb    %ah, %ah
        int     $0x16           // taken out
        popw    %ax
        int     $0x23
        jmp     count
nokey:  popw    %ax
count:  cmpb    $0x40, %ah
        jne     chain
        cmpw    $1, %bx
        jne     chain
        incw    %cs:writes
        cmpw    $KEY_AT, %cs:writes
        jne     chain
        pushw   %ax
        pushw   %cx
        movb    $0x05, %ah
        movw    $0x2E03, %cx
        int     $0x16
        popw    %cx
        popw    %ax
chain:  ljmp    *%cs:old21

install:
        movw    $0x3521, %ax
        int     $0x21
        movw    %bx, old21
        movw    %es, old21 + 2
        movw    $0x2521, %ax
        movw    $hook21, %dx
        int     $0x21
        movw    $((install - _start + 0x100 + 15) >> 4), %dx
        movw    $0x3100, %ax    // stay resident up to install
        int     $0x21

        .section .note.GNU-stack, "", @progbits
