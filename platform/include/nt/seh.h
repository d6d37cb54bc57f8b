// Exception guards: the driver's structured exception handling.
//
//     SEH_TRY {
//         ... code that may touch a bad pointer ...
//     } SEH_EXCEPT {
//         ... handler: the guarded code was abandoned ...
//     } SEH_END;
//
// An access fault, illegal instruction or arithmetic fault raised on this
// thread inside the guarded block (or anything it calls) resumes in the
// handler with the stack cut back to the guard. Entering and leaving a guard
// costs two calls and no system call.
//
// Rules, as for kernel code: no object with a destructor lives across the
// guarded block, no lock is taken inside it and released outside (or the
// reverse), and the block is left only by falling off its end (no return,
// break or goto out of it). Locals changed inside the block and read in the
// handler must be volatile.
#pragma once
#include <nt/ke.h>

typedef struct _SEH_FRAME {
    ULONG Context[6];              // ebx, esi, edi, ebp, esp, eip of the guard
    struct _SEH_FRAME *Previous;   // the enclosing guard of this thread
    NTSTATUS ExceptionCode;        // STATUS_ACCESS_VIOLATION and the like
    PVOID ExceptionAddress;        // the faulting instruction
    PVOID FaultAddress;            // the address an access fault touched
} SEH_FRAME, *PSEH_FRAME;

NT_BEGIN_DECLS
// Saves the caller's registers; answers 0, and 1 when the guard is resumed
// after an exception. cdecl, written in assembly.
NTKERNELAPI int SehSaveContext(ULONG *Context) __attribute__((returns_twice));
NTKERNELAPI void NTAPI SehPushFrame(PSEH_FRAME Frame);
NTKERNELAPI void NTAPI SehPopFrame(PSEH_FRAME Frame);
NT_END_DECLS

// Entering pushes the frame on the thread's chain in place (the record's
// head is KiCurrentThread, nt/ke.h); leaving pops it, and a chain out of
// order goes to SehPopFrame, which reports it.
#define SEH_TRY                                                    \
    {                                                              \
        SEH_FRAME sehFrame_;                                       \
        sehFrame_.Previous = (PSEH_FRAME)KiCurrentThread.SehTop;   \
        sehFrame_.ExceptionCode = STATUS_SUCCESS;                  \
        KiCurrentThread.SehTop = &sehFrame_;                       \
        if (SehSaveContext(sehFrame_.Context) == 0) {
#define SEH_EXCEPT                                                 \
        if (__builtin_expect(KiCurrentThread.SehTop == &sehFrame_, 1)) \
            KiCurrentThread.SehTop = sehFrame_.Previous;           \
        else                                                       \
            SehPopFrame(&sehFrame_);                               \
        } else {
#define SEH_END \
        }       \
    }
// Inside the handler: what was raised.
#define SEH_EXCEPTION_CODE() (sehFrame_.ExceptionCode)
