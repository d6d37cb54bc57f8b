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

/* ULONG PlatformCallStdcall3(const void* routine, ULONG a, ULONG b, ULONG c)
 * Calls a three-argument stdcall routine whatever type it was declared
 * with: WanSendHandler and WanSendCompleteHandler share their slots with
 * SendHandler and SendCompleteHandler, and a driver serving both forms
 * registers one routine typed as the packet form. */
    .text
    .globl PlatformCallStdcall3
    .type PlatformCallStdcall3, @function
PlatformCallStdcall3:
    pushl %ebp
    movl %esp, %ebp
    andl $-16, %esp
    subl $4, %esp
    pushl 20(%ebp)
    pushl 16(%ebp)
    pushl 12(%ebp)
    call *8(%ebp)
    movl %ebp, %esp
    popl %ebp
    ret
    .size PlatformCallStdcall3, .-PlatformCallStdcall3

    .section .note.GNU-stack,"",@progbits
