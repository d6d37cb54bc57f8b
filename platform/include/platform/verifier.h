// The platform's verifier: what it found wrong, and the resources still
// outstanding. Every platform routine checks its own rules and reports here;
// tests fail on any report, vokhost prints them.
#pragma once
#include <nt/ntdef.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace platform::verifier {

struct Violation {
    std::string routine;  // the routine whose rule was broken
    std::string message;  // what was wrong
};

// Records a violation; passes it to the sink if one is installed.
void report(const char* routine, std::string message);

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
// A pool tag as its four characters read in memory ("VOK ", "*abc").
std::string tagText(ULONG tag);

}  // namespace platform::verifier
