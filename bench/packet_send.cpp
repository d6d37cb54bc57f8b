// The per-packet bookkeeping of a send (bookkeeping.h) on one thread.
//
// SendBookkeepingUpTo/n: the first n steps alone, for where the time goes.
//
// Counters: copy_ns, what copying the 64-byte frame costs in the same run;
// ratio_to_copy, the bookkeeping over that copy; and the system allocator
// calls (NdisAllocateMemoryWithTag, counted by the platform) per packet,
// which must be 0: the descriptors come from the pools, the visit entries
// from the preallocated chunks.
#include <benchmark/benchmark.h>
#include <platform/verifier.h>

#include <cstring>

#include "copy_reference.h"
#include "bookkeeping.h"

namespace {

using platform::verifier::Allocation;

// Times `send` over the scene of bookkeeping.h, with the system allocator
// calls it made.
void RunSends(benchmark::State& state, bool (*send)(bench::Driver&, bench::Sender&))
{
    bench::Driver driver;
    bench::Sender sender;
    if (!driver.build() || !sender.build()) {
        state.SkipWithError("scene");
        sender.tearDown();
        driver.tearDown();
        return;
    }
    const std::size_t memoryBefore = platform::verifier::allocationCount(Allocation::Memory);
    const std::size_t packets =
        bench::TimeSteps(state, "bookkeeping failed", [&] { return send(driver, sender); });
    const std::size_t memoryCalls = platform::verifier::allocationCount(Allocation::Memory) - memoryBefore;
    state.counters["system_allocations_per_packet"] = double(memoryCalls) / double(packets);
    state.counters["system_allocations"] = double(memoryCalls);
    sender.tearDown();
    driver.tearDown();
}

void SendPacketBookkeeping(benchmark::State& state) { RunSends(state, bench::SendBookkeeping); }
BENCHMARK(SendPacketBookkeeping);

// Where the time goes: the send's first steps alone (bookkeeping.h,
// SendStep: 1 the clone, 2 and its header, 3 and its visits; the whole send
// is the benchmark above), each with the copy of the same run.
template <int Steps>
__attribute__((noinline)) bool PartialSend(bench::Driver& driver, bench::Sender& sender)
{
    return bench::SendBookkeepingSteps<Steps>(driver, sender);
}

void SendBookkeepingUpTo(benchmark::State& state)
{
    bool (*const steps[])(bench::Driver&, bench::Sender&) = {PartialSend<bench::StepClone>,
                                                             PartialSend<bench::StepHeader>,
                                                             PartialSend<bench::StepVisits>};
    RunSends(state, steps[state.range(0) - 1]);
}
BENCHMARK(SendBookkeepingUpTo)->DenseRange(bench::StepClone, bench::StepVisits);

// The 64-byte copy on its own, for the report.
BENCHMARK(bench::CopyFrame64)->Name("CopyFrame64");

}  // namespace

BENCHMARK_MAIN();
