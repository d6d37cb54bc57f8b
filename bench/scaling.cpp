// Throughput as processors are added: the send bookkeeping (bookkeeping.h)
// on 1, 2 and 4 threads at once, each thread a sender of its own (its own
// Binding and protocol packet) through the one driver and its three
// filters. Google Benchmark's items_per_second is the packets per second of
// all threads together (wall-clock time), so throughput that holds up shows
// as a rate that grows with the threads; over_one_thread is this run's rate
// over Bookkeeping with one thread, from the same run.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>

#include "bookkeeping.h"

namespace {

constexpr int kMostThreads = 4;

bench::Driver driver;
bench::Sender senders[kMostThreads];
bool ready = false;
double oneThreadRate = 0;

// Built once, before any run: the benchmark's threads only send.
bool BuildScene()
{
    if (!driver.build()) return false;
    for (bench::Sender& s : senders) {
        if (!s.build()) return false;
    }
    return true;
}

void Bookkeeping(benchmark::State& state)
{
    if (!ready) {
        state.SkipWithError("scene");
        return;
    }
    bench::Sender& sender = senders[state.thread_index()];
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!bench::SendBookkeeping(driver, sender)) {
            state.SkipWithError("bookkeeping failed");
            break;
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetItemsProcessed(state.iterations());
    // Thread 0 keeps the one-thread rate for the ratio of the later runs.
    if (state.thread_index() == 0 && seconds > 0) {
        const double rate = double(state.iterations()) * state.threads() / seconds;
        if (state.threads() == 1) oneThreadRate = rate;
        if (oneThreadRate > 0) state.counters["over_one_thread"] = rate / oneThreadRate;
    }
}
BENCHMARK(Bookkeeping)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    ready = BuildScene();
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (bench::Sender& s : senders) s.tearDown();
    driver.tearDown();
    return ready ? 0 : 1;
}
