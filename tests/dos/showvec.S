// SHOWVEC.COM, a test helper: prints the interrupt vectors 0Bh and 0Ch (the
// serial ports' IRQ 3 and 4) and the 8259's mask register, as
//   0B=SSSS:OOOO 0C=SSSS:OOOO 21=MM
// so that a test can compare them before and after a program.
        .code16
        .text
        .globl  _start
_start:
        movb    $0x0B, %cl
        call    vector
        movb    $0x0C, %cl
        call    vector
        movw    $'2' | ('1' << 8), %ax
        call    put2
        movb    $'=', %dl
        call    putc
        inb     $0x21, %al
        call    hex8
        movb    $'\r', %dl
        call    putc
        movb    $'\n', %dl
        call    putc
        movw    $0x4C00, %ax
        int     $0x21

// "VV=SSSS:OOOO " for the vector in CL.
vector:
        movb    %cl, %al
        call    hex8
        movb    $'=', %dl
        call    putc
        movb    $0x35, %ah
        movb    %cl, %al
        int     $0x21
        movw    %es, %ax
        call    hex16
        movb    $':', %dl
        call    putc
        movw    %bx, %ax
        call    hex16
        movb    $' ', %dl
        call    putc
        ret

put2:   pushw   %ax
        movb    %al, %dl
        call    putc
        popw    %ax
        movb    %ah, %dl
        jmp     putc

hex16:  pushw   %ax
        movb    %ah, %al
        call    hex8
        popw    %ax
hex8:   pushw   %ax
        shrb    $4, %al
        call    digit
        popw    %ax
digit:  andb    $0x0F, %al
        addb    $'0', %al
        cmpb    $'9', %al
        jbe     1f
        addb    $'A' - '9' - 1, %al
1:      movb    %al, %dl
putc:   pushw   %ax
        movb    $0x02, %ah
        int     $0x21
        popw    %ax
        ret

        .section .note.GNU-stack, "", @progbits
