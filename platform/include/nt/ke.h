// Kernel and HAL routines: interrupt request levels, thread identity, spin
// locks, address validation and the operating-system version.
#pragma once
#include <nt/ntdef.h>

typedef UCHAR KIRQL, *PKIRQL;
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define HIGH_LEVEL 31

typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;

// The kernel thread object. Only its address is meaningful to drivers: it is
// a stable identity for as long as the thread lives.
typedef struct _KTHREAD *PKTHREAD, *PRKTHREAD;

// Dispatcher header shared by waitable objects. 16 bytes, as on Windows.
typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Absolute;
    UCHAR Size;
    UCHAR Inserted;
    LONG SignalState;
    PVOID WaitListHead[2];
} DISPATCHER_HEADER;
NT_ASSERT_LAYOUT(sizeof(DISPATCHER_HEADER) == 16);

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef enum _EVENT_TYPE { NotificationEvent, SynchronizationEvent } EVENT_TYPE;

typedef CCHAR KPROCESSOR_MODE;
#define KernelMode 0
#define UserMode 1

typedef enum _KWAIT_REASON { Executive = 0, UserRequest = 6 } KWAIT_REASON;
typedef LONG KPRIORITY;

NT_BEGIN_DECLS

NTKERNELAPI KIRQL NTAPI KeGetCurrentIrql(void);
NTKERNELAPI KIRQL FASTCALL KfRaiseIrql(KIRQL NewIrql);
NTKERNELAPI void FASTCALL KfLowerIrql(KIRQL NewIrql);
NTKERNELAPI PKTHREAD NTAPI KeGetCurrentThread(void);

NTKERNELAPI void NTAPI KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
NTKERNELAPI KIRQL FASTCALL KfAcquireSpinLock(PKSPIN_LOCK SpinLock);
NTKERNELAPI void FASTCALL KfReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
NTKERNELAPI void FASTCALL KefAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
NTKERNELAPI void FASTCALL KefReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);

// Kernel events. A notification event stays set until it is reset; a
// synchronization event lets one waiter through and resets itself.
// KeInitializeEvent: any IRQL. KeSetEvent, KeResetEvent, KeClearEvent:
// IRQL <= DISPATCH_LEVEL.
NTKERNELAPI void NTAPI KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
NTKERNELAPI LONG NTAPI KeSetEvent(PRKEVENT Event, KPRIORITY Increment, BOOLEAN Wait);
NTKERNELAPI LONG NTAPI KeResetEvent(PRKEVENT Event);
NTKERNELAPI void NTAPI KeClearEvent(PRKEVENT Event);
NTKERNELAPI LONG NTAPI KeReadStateEvent(PRKEVENT Event);
// Waits for an event. Timeout: null waits forever; negative is relative, in
// 100-nanosecond units; 0 only tests. IRQL <= APC_LEVEL, or DISPATCH_LEVEL
// with a zero timeout. Answers STATUS_SUCCESS or STATUS_TIMEOUT.
NTKERNELAPI NTSTATUS NTAPI KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                                                 BOOLEAN Alertable, PLARGE_INTEGER Timeout);

NTKERNELAPI BOOLEAN NTAPI MmIsAddressValid(PVOID VirtualAddress);
// Formats a line for the debugger (printf formats); answers 0. cdecl.
NTKERNELAPI ULONG DbgPrint(PCSTR Format, ...) __attribute__((format(printf, 1, 2)));

NTKERNELAPI BOOLEAN NTAPI PsGetVersion(PULONG MajorVersion, PULONG MinorVersion,
                                       PULONG BuildNumber, PUNICODE_STRING CSDVersion);

NT_END_DECLS

// The head of the running thread's kernel record. The inline forms below
// read it directly, as Windows' own inline routines read the processor
// control region; anything unusual goes to the exported routine, which
// reports it to the verifier.
typedef struct _KTHREAD_HEAD {
    KIRQL Irql;
    ULONG SpinLocksHeld;
    PVOID SehTop;  // innermost exception guard frame
} KTHREAD_HEAD;

NT_BEGIN_DECLS
extern __thread KTHREAD_HEAD KiCurrentThread __attribute__((tls_model("initial-exec"), visibility("default")));
NT_END_DECLS

// KeGetCurrentThread, KfRaiseIrql and KfLowerIrql without the call.
static inline __attribute__((always_inline)) PKTHREAD KeGetCurrentThreadInline(void)
{
    return (PKTHREAD)&KiCurrentThread;
}

static inline __attribute__((always_inline)) KIRQL KfRaiseIrqlInline(KIRQL NewIrql)
{
    KIRQL old = KiCurrentThread.Irql;
    if (__builtin_expect(NewIrql < old, 0)) return KfRaiseIrql(NewIrql);
    KiCurrentThread.Irql = NewIrql;
    return old;
}

static inline __attribute__((always_inline)) void KfLowerIrqlInline(KIRQL NewIrql)
{
    if (__builtin_expect(NewIrql > KiCurrentThread.Irql ||
                             (NewIrql < DISPATCH_LEVEL && KiCurrentThread.SpinLocksHeld != 0),
                         0)) {
        KfLowerIrql(NewIrql);
        return;
    }
    KiCurrentThread.Irql = NewIrql;
}

// Adds one to (or takes one from) a 32-bit value that other processors
// update too, with one locked instruction and no call; answers the new
// value. Any IRQL.
static inline __attribute__((always_inline)) LONG InterlockedIncrement(LONG volatile* Addend)
{
    return __atomic_add_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}

static inline __attribute__((always_inline)) LONG InterlockedDecrement(LONG volatile* Addend)
{
    return __atomic_sub_fetch(Addend, 1, __ATOMIC_SEQ_CST);
}

#define KeRaiseIrql(NewIrql, OldIrql) (*(OldIrql) = KfRaiseIrql(NewIrql))
#define KeLowerIrql(NewIrql) KfLowerIrql(NewIrql)
#define KeAcquireSpinLock(Lock, OldIrql) (*(OldIrql) = KfAcquireSpinLock(Lock))
#define KeReleaseSpinLock(Lock, NewIrql) KfReleaseSpinLock((Lock), (NewIrql))
#define KeAcquireSpinLockAtDpcLevel(Lock) KefAcquireSpinLockAtDpcLevel(Lock)
#define KeReleaseSpinLockFromDpcLevel(Lock) KefReleaseSpinLockFromDpcLevel(Lock)

NT_BEGIN_DECLS
// Reports a failed assertion of a checked build to the verifier; execution
// goes on.
NTKERNELAPI void NTAPI RtlAssert(PVOID FailedAssertion, PVOID FileName, ULONG LineNumber,
                                 PCHAR Message);
NT_END_DECLS

#if defined(VOK_CHECKED)
#define ASSERT(exp) ((exp) ? (void)0 : RtlAssert((PVOID) #exp, (PVOID)__FILE__, __LINE__, NULL))
#define ASSERTMSG(msg, exp) \
    ((exp) ? (void)0 : RtlAssert((PVOID) #exp, (PVOID)__FILE__, __LINE__, (PCHAR)(msg)))
#else
#define ASSERT(exp) ((void)0)
#define ASSERTMSG(msg, exp) ((void)0)
#endif
// Precondition on the caller's interrupt request level.
#define ASSERT_IRQL_LESS_OR_EQUAL(level) ASSERT(KeGetCurrentIrql() <= (level))
#define ASSERT_IRQL_EQUAL(level) ASSERT(KeGetCurrentIrql() == (level))

#include <nt/kedpc.h>
