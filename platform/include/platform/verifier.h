// The platform's verifier: what it found wrong, and the resources still
// outstanding. Every platform routine checks its own rules and reports here;
// tests fail on any report, vokhost prints them.
#pragma once
#include <nt/ntdef.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform::verifier {

struct Violation {
    std::string routine;  // the routine whose rule was broken
    std::string message;  // what was wrong
    // The driver loaded from a file whose code broke the rule, when the
    // platform can tell ("\Driver\<service>"): the innermost of its frames
    // on the reporting thread's stack, else the code that took a spin lock
    // the thread still holds. Empty for the program's own code.
    std::string driver = {};
};

// Records a violation; passes it to the sink if one is installed.
void report(const char* routine, std::string message);
// The same for a rule broken by the code at `culprit` (the routine that
// took a lock held too long, for example), which names its driver.
void report(const char* routine, std::string message, const void* culprit);

// Receives every violation as it happens (test support fails the running test).
// Passing an empty function removes the sink.
void setSink(std::function<void(const Violation&)> sink);

// Violations recorded since the last call, oldest first.
std::vector<Violation> takeViolations();

// Collects the violations reported on any thread while it lives, instead of
// passing them to the sink: for tests that provoke a violation on purpose.
class ExpectViolations {
public:
    ExpectViolations();
    ~ExpectViolations();
    ExpectViolations(const ExpectViolations&) = delete;
    ExpectViolations& operator=(const ExpectViolations&) = delete;
    // What was collected so far (a copy: other threads may still report).
    std::vector<Violation> seen() const;
    bool sawRoutine(const std::string& routine) const;

private:
    std::vector<Violation> seen_;
    std::vector<Violation>* outer_;
};

// Memory allocated with NdisAllocateMemoryWithTag and not yet freed, by tag.
struct TagUsage {
    ULONG tag;
    std::size_t blocks;
    std::size_t bytes;
};
std::vector<TagUsage> outstandingMemory();
// The same by tag and by the driver whose code allocated it (a driver
// loaded from a file; empty: the program's own code, the VOK driver among
// it), largest first.
struct MemoryLeft {
    ULONG tag;
    std::string driver;
    std::size_t blocks;
    std::size_t bytes;
};
std::vector<MemoryLeft> outstandingMemoryByDriver();
// A pool tag as its four characters read in memory ("VOK ", "*abc").
std::string tagText(ULONG tag);

}  // namespace platform::verifier

namespace platform::verifier {

// Platform objects that exist and are still held: devices, symbolic links,
// open file objects, IRPs, NDIS wrappers, miniport and protocol
// registrations, registered devices and pools. Each has a stable address
// while it lives, so a snapshot taken before a test tells what the test left.
struct OutstandingObject {
    std::string kind;         // "device", "symbolic link", "file", "IRP", "protocol", "packet pool", ...
    std::string description;  // names and owner, for the report
    const void* address;
};
std::vector<OutstandingObject> outstandingObjects();

// ---- Low resources --------------------------------------------------------
// Makes chosen allocations fail as if the system were short of memory, so a
// test can prove that the driver survives each failure point.
// Packet: NdisAllocatePacket and its Dpr forms; Buffer: NdisAllocateBuffer.
enum class Allocation { Memory, PacketPool, BufferPool, Packet, Buffer };
struct FailureRule {
    Allocation kind = Allocation::Memory;
    // Fail the nth matching allocation from now (1: the next one); 0: every
    // matching allocation until the rules are cleared.
    std::size_t nth = 1;
    // Only allocations of this many bytes (memory, buffers) or descriptors
    // (pools; for packets, the descriptors of the pool asked); 0: any.
    std::size_t length = 0;
    // Memory only: only allocations with this pool tag; 0: any tag.
    ULONG tag = 0;
};
void failAllocation(const FailureRule& rule);
// Fails each allocation of `kind` with probability `rate` (0 to 1), drawn
// from a generator seeded with `seed`, until the failures are cleared: the
// same seed fails the same attempts of the same run.
void failRandomly(Allocation kind, double rate, std::uint32_t seed);
// Removes every rule; the test support does so before each test.
void clearFailures();
// Allocations of `kind` attempted since the process started (failed ones
// included): run a scene once to count, then once per point to fail it.
std::size_t allocationCount(Allocation kind);
// Failures injected since the process started.
std::size_t injectedFailures();

}  // namespace platform::verifier
