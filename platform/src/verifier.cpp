// The verifier's record of rule violations and the level checks that
// platform routines call at entry.
#include "internal.h"
#include "thread.h"

#include <platform/verifier.h>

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

}  // namespace

namespace platform::verifier {

void report(const char* routine, std::string message)
{
    Violation v{routine, std::move(message)};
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
