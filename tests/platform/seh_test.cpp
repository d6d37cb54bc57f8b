// Exception guards and address validation.
#include <gtest/gtest.h>
#include <nt/ke.h>
#include <nt/seh.h>
#include <platform/verifier.h>

#include <sys/mman.h>
#include <unistd.h>

#include <thread>

namespace {

volatile int zero = 0;

void readNull() { (void)*static_cast<volatile int*>(nullptr); }
// Written in assembly: in C++ the division is undefined and sanitizers stop it.
void divideByZero()
{
    int divisor = zero;
    __asm__ volatile("movl $100, %%eax\n\tcltd\n\tidivl %0" : : "r"(divisor) : "eax", "edx");
}
void illegalInstruction() { __asm__ volatile("ud2"); }

char* readOnlyPage()
{
    void* p = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<char*>(p);
}

// Runs `fault` in a guard; answers the exception code the handler saw, or
// STATUS_SUCCESS when the guarded block ran to its end.
NTSTATUS guarded(void (*fault)(void*), void* arg)
{
    volatile NTSTATUS seen = STATUS_SUCCESS;
    SEH_TRY {
        fault(arg);
    } SEH_EXCEPT {
        seen = SEH_EXCEPTION_CODE();
    } SEH_END;
    return seen;
}

struct FaultCase {
    const char* name;
    void (*fault)(void*);
    NTSTATUS code;
};

}  // namespace

TEST(Guard, FaultsResumeInTheHandlerAndTheThreadGoesOn)
{
    char* page = readOnlyPage();
    ASSERT_NE(page, nullptr);
    const FaultCase cases[] = {
        {"null read", [](void*) { readNull(); }, STATUS_ACCESS_VIOLATION},
        {"write to read-only page", [](void* p) { *static_cast<volatile char*>(p) = 1; }, STATUS_ACCESS_VIOLATION},
        {"division by zero", [](void*) { divideByZero(); }, STATUS_INTEGER_DIVIDE_BY_ZERO},
        {"illegal instruction", [](void*) { illegalInstruction(); }, STATUS_ILLEGAL_INSTRUCTION},
        {"no fault", [](void*) {}, STATUS_SUCCESS},
    };
    for (int round = 0; round < 2; ++round) {  // the guard works again after a fault
        for (const FaultCase& c : cases) {
            EXPECT_EQ(guarded(c.fault, page), c.code) << c.name;
        }
    }
    munmap(page, 4096);
}

TEST(Guard, LocalsAndCallerStateSurvive)
{
    volatile int before = 7;
    volatile int reached = 0;
    SEH_TRY {
        reached = 1;
        readNull();
        reached = 2;
    } SEH_EXCEPT {
        EXPECT_EQ(reached, 1);
    } SEH_END;
    EXPECT_EQ(before, 7);
    EXPECT_EQ(reached, 1);
}

TEST(Guard, InnermostGuardTakesTheFaultThenTheOuterStillWorks)
{
    volatile int inner = 0, outer = 0;
    SEH_TRY {
        SEH_TRY {
            readNull();
        } SEH_EXCEPT {
            inner = 1;
        } SEH_END;
        divideByZero();
    } SEH_EXCEPT {
        outer = 1;
    } SEH_END;
    EXPECT_EQ(inner, 1);
    EXPECT_EQ(outer, 1);
}

TEST(Guard, FaultDeepInCalledCodeUnwindsToTheGuard)
{
    struct Deep {
        static int recurse(int n)
        {
            if (n <= 0) readNull();
            if (n < -1) return 0;
            return recurse(n - 1) + 1;
        }
    };
    volatile int got = 0;
    SEH_TRY {
        got = Deep::recurse(50);
    } SEH_EXCEPT {
        got = -1;
    } SEH_END;
    EXPECT_EQ(got, -1);
}

TEST(Guard, EachThreadHasItsOwnGuards)
{
    volatile int caught[4] = {};
    std::thread threads[4];
    for (int i = 0; i < 4; ++i) {
        threads[i] = std::thread([&caught, i] {
            for (int k = 0; k < 100; ++k) {
                SEH_TRY {
                    readNull();
                } SEH_EXCEPT {
                    caught[i] = caught[i] + 1;
                } SEH_END;
            }
        });
    }
    for (auto& t : threads) t.join();
    for (int i = 0; i < 4; ++i) EXPECT_EQ(caught[i], 100);
}

TEST(Guard, LeavingOutOfOrderIsAViolation)
{
    platform::verifier::ExpectViolations expect;
    SEH_FRAME a, b;
    SehPushFrame(&a);
    SehPushFrame(&b);
    SehPopFrame(&a);  // b was never popped
    EXPECT_TRUE(expect.sawRoutine("SehPopFrame"));
}

TEST(AddressValid, MappedUnmappedAndFreedPages)
{
    const long pageSize = sysconf(_SC_PAGESIZE);
    int local = 0;
    EXPECT_TRUE(MmIsAddressValid(&local));
    EXPECT_FALSE(MmIsAddressValid(nullptr));

    void* p = mmap(nullptr, 2 * pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    char* first = static_cast<char*>(p);
    char* second = first + pageSize;
    EXPECT_TRUE(MmIsAddressValid(first));
    EXPECT_TRUE(MmIsAddressValid(second + pageSize - 1));

    mprotect(second, pageSize, PROT_NONE);  // mapped but inaccessible
    EXPECT_FALSE(MmIsAddressValid(second));

    munmap(first, 2 * pageSize);  // freed
    EXPECT_FALSE(MmIsAddressValid(first));
    EXPECT_FALSE(MmIsAddressValid(second));
}

#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

// Strict seccomp kills a process on any system call but read, write and
// exit: a child that enters and leaves guards in that mode and still exits
// normally made no system call doing so.
TEST(Guard, EnteringAndLeavingMakesNoSystemCall)
{
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        volatile int ran = 0;
        SEH_TRY { ran = ran + 1; } SEH_EXCEPT { } SEH_END;  // warm up before the filter
        if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_STRICT) != 0) syscall(SYS_exit, 2);
        for (int i = 0; i < 10000; ++i) {
            (void)guarded([](void* r) { auto* p = static_cast<volatile int*>(r); *p = *p + 1; }, const_cast<int*>(&ran));
        }
        syscall(SYS_exit, ran == 10001 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "the child was killed by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}
