/* NDIS_STATUS PlatformCallWanReceive(WAN_RECEIVE_HANDLER handler, NDIS_HANDLE link,
 *                                    PUCHAR frame, ULONG size)
 * Calls a protocol's WanReceiveHandler (stdcall, three arguments). The slot
 * is the ReceiveHandler's too, and a protocol that binds to WAN miniports
 * and to other adapters registers one routine for both forms, which then
 * pops the seven arguments of the longer one: four zero words follow the
 * three arguments, and the stack pointer is restored from the frame, as a
 * caller with a frame pointer does. */
    .text
    .globl PlatformCallWanReceive
    .type PlatformCallWanReceive, @function
PlatformCallWanReceive:
    pushl %ebp
    movl %esp, %ebp
    andl $-16, %esp
    subl $4, %esp
    pushl $0
    pushl $0
    pushl $0
    pushl $0
    pushl 20(%ebp)
    pushl 16(%ebp)
    pushl 12(%ebp)
    call *8(%ebp)
    movl %ebp, %esp
    popl %ebp
    ret
    .size PlatformCallWanReceive, .-PlatformCallWanReceive

    .section .note.GNU-stack,"",@progbits
