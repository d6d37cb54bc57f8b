// The verifier's record of rule violations and the level checks that
// platform routines call at entry.
#include "internal.h"
#include "io_internal.h"
#include "thread.h"

#include <platform/verifier.h>

#include <execinfo.h>

#include <mutex>

namespace {

struct State {
    std::mutex lock;
    std::vector<platform::verifier::Violation> log;          // guarded by lock
    std::function<void(const platform::verifier::Violation&)> sink;  // guarded by lock
    std::vector<platform::verifier::Violation>* expected = nullptr;  // guarded by lock
};

State& state()
{
    static State* s = new State;  // lives until exit: reports may come late
    return *s;
}

// The driver loaded from a file whose code is the innermost on this
// thread's stack, else the taker of a spin lock the thread holds; empty when
// neither is a driver's file. Only on a report: a stack walk is slow.
std::string blamedDriver()
{
    using namespace platform::detail;
    if (!anyImageLoaded()) return {};
    void* frames[48];
    const int depth = backtrace(frames, 48);
    for (int i = 1; i < depth; ++i) {
        // A return address points just past its call.
        std::string name = imageDriverName(static_cast<char*>(frames[i]) - 1);
        if (!name.empty()) return name;
    }
    for (const void* taker : heldLockTakers()) {
        std::string name = imageDriverName(taker);
        if (!name.empty()) return name;
    }
    return {};
}

void record(platform::verifier::Violation v)
{
    using platform::verifier::Violation;
    std::function<void(const Violation&)> sink;
    {
        State& s = state();
        std::lock_guard guard(s.lock);
        if (s.expected != nullptr) {
            s.expected->push_back(v);
            return;
        }
        s.log.push_back(v);
        sink = s.sink;
    }
    if (sink) sink(v);
}

}  // namespace

namespace platform::verifier {

void report(const char* routine, std::string message)
{
    record({routine, std::move(message), blamedDriver()});
}

void report(const char* routine, std::string message, const void* culprit)
{
    std::string driver = platform::detail::imageDriverName(culprit);
    record({routine, std::move(message), driver.empty() ? blamedDriver() : driver});
}

void setSink(std::function<void(const Violation&)> sink)
{
    State& s = state();
    std::lock_guard guard(s.lock);
    s.sink = std::move(sink);
}

std::vector<Violation> takeViolations()
{
    State& s = state();
    std::lock_guard guard(s.lock);
    std::vector<Violation> out;
    out.swap(s.log);
    return out;
}

ExpectViolations::ExpectViolations()
{
    State& s = state();
    std::lock_guard guard(s.lock);
    outer_ = s.expected;
    s.expected = &seen_;
}

ExpectViolations::~ExpectViolations()
{
    State& s = state();
    std::lock_guard guard(s.lock);
    s.expected = outer_;
}

bool ExpectViolations::sawRoutine(const std::string& routine) const
{
    State& s = state();
    std::lock_guard guard(s.lock);
    for (const Violation& v : seen_) {
        if (v.routine == routine) return true;
    }
    return false;
}

std::vector<Violation> ExpectViolations::seen() const
{
    State& s = state();
    std::lock_guard guard(s.lock);
    return seen_;
}

}  // namespace platform::verifier

namespace platform::detail {

void reportIrqlAbove(const char* routine, KIRQL maxIrql)
{
    verifier::report(routine, "called at IRQL " + std::to_string(self().irql) + "; the highest allowed is " +
                                  std::to_string(maxIrql));
}

bool requirePassive(const char* routine)
{
    KIRQL level = self().irql;
    if (level == PASSIVE_LEVEL) return true;
    verifier::report(routine, "called at IRQL " + std::to_string(level) + "; this routine runs only at PASSIVE_LEVEL");
    return false;
}

}  // namespace platform::detail
