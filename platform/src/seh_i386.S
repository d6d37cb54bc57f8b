/* int SehSaveContext(ULONG Context[6])
 * Saves the callee-saved registers, the stack pointer the caller will have
 * after the return and the return address. The fault handler resumes a guard
 * by loading them back with eax = 1, which looks to the caller like a second
 * return from this routine. */
    .text
    .globl SehSaveContext
    .type SehSaveContext, @function
SehSaveContext:
    movl 4(%esp), %eax
    movl %ebx, 0(%eax)
    movl %esi, 4(%eax)
    movl %edi, 8(%eax)
    movl %ebp, 12(%eax)
    leal 4(%esp), %ecx
    movl %ecx, 16(%eax)
    movl (%esp), %ecx
    movl %ecx, 20(%eax)
    xorl %eax, %eax
    ret
    .size SehSaveContext, .-SehSaveContext

    .section .note.GNU-stack,"",@progbits
