// Throughput as processors are added, on 1, 2 and 4 threads at once:
//   - Bookkeeping: the send bookkeeping (bookkeeping.h), each thread a
//     sender of its own (its own Binding and protocol packet) through the
//     one driver and its three filters;
//   - SendWalk: the send walk end to end (bench_walk's SendWalk/1/64), each
//     thread sending its own 64-byte protocol packet on its own binding, to
//     an emulated adapter of its own that answers at once, with one
//     pass-through plugin attached to AllTraffic.
// Google Benchmark's items_per_second is the packets per second of all
// threads together (wall-clock time), so throughput that holds up shows as
// a rate that grows with the threads; over_one_thread is this run's rate
// over the same benchmark with one thread, from the same run. Each run
// builds its driver before the threads start and tears it down after.
#include <benchmark/benchmark.h>
#include <platform/registry.h>
#include <world/scene.h>

#include <chrono>
#include <memory>
#include <vector>

#include "binding.h"
#include "bookkeeping.h"
#include "entry.h"
#include "one_adapter.h"
#include "packet_path.h"
#include "pass_plugin.h"

namespace {

constexpr int kMostThreads = 4;

// The rate of all threads together, reported by thread 0, and its ratio to
// `oneThread`, which the one-thread run sets.
void Report(benchmark::State& state, std::chrono::steady_clock::time_point start, double& oneThread)
{
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() != 0 || seconds <= 0) return;
    const double rate = double(state.iterations()) * state.threads() / seconds;
    if (state.threads() == 1) oneThread = rate;
    if (oneThread > 0) state.counters["over_one_thread"] = rate / oneThread;
}

// ---- Bookkeeping -----------------------------------------------------------------

bench::Driver driver;
bench::Sender senders[kMostThreads];
bool driverReady = false;
double bookkeepingOneThread = 0;

void BuildDriver(const benchmark::State&)
{
    driverReady = driver.build();
    for (bench::Sender& s : senders) driverReady = driverReady && s.build();
}

void TearDownDriver(const benchmark::State&)
{
    for (bench::Sender& s : senders) s.tearDown();
    driver.tearDown();
}

void Bookkeeping(benchmark::State& state)
{
    if (!driverReady) {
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
    Report(state, start, bookkeepingOneThread);
}
BENCHMARK(Bookkeeping)
    ->Setup(BuildDriver)
    ->Teardown(TearDownDriver)
    ->Threads(1)
    ->Threads(2)
    ->Threads(4)
    ->UseRealTime();

// ---- SendWalk --------------------------------------------------------------------

// One sender of the walk: its protocol packet over a 64-byte frame.
struct WalkSender {
    bench::OwnPacket send;
    Binding* binding = nullptr;

    bool build(Binding* on)
    {
        binding = on;
        return send.build(64);
    }
    void tearDown()
    {
        send.tearDown();
        binding = nullptr;
    }
};

struct WalkScene {
    std::unique_ptr<world::Scene> scene;
    std::unique_ptr<bench::PassPlugin> plugin;
    WalkSender senders[kMostThreads];

    bool build()
    {
        platform::registry::reset();
        scene = std::make_unique<world::Scene>();
        for (int i = 0; i < kMostThreads; ++i) scene->addAdapter({.recordWire = false});
        scene->addUpperProtocol({.recordFrames = false});
        if (scene->loadDriver("VOK", DriverEntry) != STATUS_SUCCESS) return false;
        scene->bind();
        plugin = std::make_unique<bench::PassPlugin>(1);
        int i = 0;
        for (PVOID e = DrvContext->bindingList->head; e != nullptr && i < kMostThreads; e = static_cast<Binding*>(e)->next) {
            Binding* binding = static_cast<Binding*>(e);
            if (binding->miniportHandle == nullptr || !senders[i].build(binding)) return false;
            ++i;
        }
        return i == kMostThreads;
    }
    void tearDown()
    {
        for (WalkSender& s : senders) s.tearDown();
        plugin.reset();
        if (scene != nullptr) scene->teardown();
        scene.reset();
    }
};

WalkScene walkScene;
bool walkReady = false;
double walkOneThread = 0;

void BuildWalk(const benchmark::State&) { walkReady = walkScene.build(); }
void TearDownWalk(const benchmark::State&) { walkScene.tearDown(); }

void SendWalk(benchmark::State& state)
{
    if (!walkReady) {
        state.SkipWithError("scene");
        return;
    }
    WalkSender& sender = walkScene.senders[state.thread_index()];
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (MacSend(sender.binding, sender.send.packet, 0) != NDIS_STATUS_SUCCESS) {
            state.SkipWithError("packet not carried");
            break;
        }
    }
    KeLowerIrql(old);
    Report(state, start, walkOneThread);
}
BENCHMARK(SendWalk)->Setup(BuildWalk)->Teardown(TearDownWalk)->Threads(1)->Threads(2)->Threads(4)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
