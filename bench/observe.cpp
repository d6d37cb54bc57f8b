// What watching the walks costs: the send and the receive walk of a 64-byte
// frame through three pass-through attachments, with no observer (the plain
// walk), with an observer that does nothing (the observed walk's own cost),
// with vokhost's walk watch counting verdicts per plugin (what every replay
// pays), and with the watch printing the trace as text and as JSON lines to
// /dev/null.
//
// Counters: ns_per_packet; ratio_to_plain, over the plain walk of the same
// direction measured in the same run.
#include <benchmark/benchmark.h>
#include <platform/registry.h>
#include <world/scene.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <numeric>
#include <vector>

#include "binding.h"
#include "context.h"
#include "entry.h"
#include "filter.h"
#include "handlers.h"
#include "list.h"
#include "observe.h"
#include "one_adapter.h"
#include "pass_plugin.h"
#include "tags.h"
#include "walk_trace.h"

namespace {

void ObserveNothing(PVOID, const WalkEvent*) {}

enum Mode { Plain, NoOp, Counting, TextTrace, JsonTrace };

// Three plugins, one attachment each on AllTraffic.
struct Scene : bench::OneAdapterScene {
    std::unique_ptr<bench::PassPlugin> plugins[3];

    bool build()
    {
        if (!OneAdapterScene::build(64)) return false;
        const char16_t* const names[3] = {u"p1", u"p2", u"p3"};
        for (int i = 0; i < 3; ++i) plugins[i] = std::make_unique<bench::PassPlugin>(1, names[i]);
        return true;
    }
    void tearDown()
    {
        for (auto& p : plugins) p.reset();
        OneAdapterScene::tearDown();
    }
};

// ns per packet of the plain walk, per direction, from the run's first
// (plain) case.
double plainNs[2];

template <typename Step>
void Run(benchmark::State& state, Mode mode, int direction, Step step)
{
    Scene s;
    if (!s.build()) {
        state.SkipWithError("scene");
        s.tearDown();
        return;
    }
    std::FILE* sink = mode >= TextTrace ? std::fopen("/dev/null", "w") : nullptr;
    WalkObserver nothing{&ObserveNothing, nullptr};
    std::unique_ptr<vokhost::WalkWatch> watch;
    if (mode == NoOp) DrvWalkObserver = &nothing;
    if (mode >= Counting) {
        watch = std::make_unique<vokhost::WalkWatch>(mode == TextTrace ? sink : nullptr, mode == JsonTrace ? sink : nullptr);
        watch->install();
    }
    std::size_t packets = 0;
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (!step(s)) {
            state.SkipWithError("packet not carried");
            break;
        }
        packets++;
    }
    const auto spent = std::chrono::steady_clock::now() - start;
    KeLowerIrql(old);
    DrvWalkObserver = nullptr;
    watch.reset();
    if (sink != nullptr) std::fclose(sink);
    const double ns = std::chrono::duration<double, std::nano>(spent).count() / double(packets ? packets : 1);
    if (mode == Plain) plainNs[direction] = ns;
    state.counters["ns_per_packet"] = ns;
    state.counters["ratio_to_plain"] = plainNs[direction] > 0 ? ns / plainNs[direction] : 0;
    s.tearDown();
}

void SendWalk(benchmark::State& state, Mode mode)
{
    Run(state, mode, 0, [](Scene& s) { return MacSend(s.binding, s.send.packet, 0) == NDIS_STATUS_SUCCESS; });
}
void ReceiveWalk(benchmark::State& state, Mode mode)
{
    Run(state, mode, 1, [](Scene& s) { return s.nic->indicatePrepared(); });
}
// The plain case of each direction first: the others are measured against it.
BENCHMARK_CAPTURE(SendWalk, plain, Plain);
BENCHMARK_CAPTURE(SendWalk, noop_observer, NoOp);
BENCHMARK_CAPTURE(SendWalk, counting, Counting);
BENCHMARK_CAPTURE(SendWalk, text_trace, TextTrace);
BENCHMARK_CAPTURE(SendWalk, json_trace, JsonTrace);
BENCHMARK_CAPTURE(ReceiveWalk, plain, Plain);
BENCHMARK_CAPTURE(ReceiveWalk, noop_observer, NoOp);
BENCHMARK_CAPTURE(ReceiveWalk, counting, Counting);
BENCHMARK_CAPTURE(ReceiveWalk, text_trace, TextTrace);
BENCHMARK_CAPTURE(ReceiveWalk, json_trace, JsonTrace);

}  // namespace

BENCHMARK_MAIN();
