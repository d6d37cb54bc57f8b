// The packet paths end to end, without the world's bookkeeping around them:
// a prepared protocol packet sent through the virtual adapter's send
// handler (send walk, NdisSend to an emulated adapter that answers at once,
// completion walk), and a prepared lower packet indicated by the emulated
// adapter (receive walk, indication up as the same packet, the protocol's
// return, release walk, return to the adapter), with 0, 1 or 3 pass-through
// plugin attachments on AllTraffic, at 64 and 1514 bytes.
//
// Counters: copy_ns, a 64-byte copy in the same run; ratio_to_copy, the
// packet's cost over that copy; system_allocations_per_packet, calls of the
// system allocator (NdisAllocateMemoryWithTag) per packet, which must be 0.
#include <benchmark/benchmark.h>
#include <platform/registry.h>
#include <platform/verifier.h>
#include <world/scene.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "copy_reference.h"
#include "one_adapter.h"
#include "pass_plugin.h"
#include "api_packet.h"
#include "binding.h"
#include "context.h"
#include "entry.h"
#include "filter.h"
#include "handlers.h"
#include "list.h"
#include "packet_path.h"
#include "tags.h"

namespace {

using platform::verifier::Allocation;

struct WalkScene : bench::OneAdapterScene {
    std::unique_ptr<bench::PassPlugin> plugin;

    bool build(int attachments, std::size_t bytes)
    {
        if (!OneAdapterScene::build(bytes)) return false;
        if (attachments > 0) plugin = std::make_unique<bench::PassPlugin>(attachments);
        return true;
    }
    void tearDown()
    {
        plugin.reset();
        OneAdapterScene::tearDown();
    }
};

template <typename Step>
void Run(benchmark::State& state, Step step)
{
    WalkScene s;
    if (!s.build(int(state.range(0)), std::size_t(state.range(1)))) {
        state.SkipWithError("scene");
        s.tearDown();
        return;
    }
    const std::size_t before = platform::verifier::allocationCount(Allocation::Memory);
    KIRQL old;
    KeRaiseIrql(DISPATCH_LEVEL, &old);
    const std::size_t packets = bench::TimeSteps(state, "packet not carried", [&] { return step(s); });
    KeLowerIrql(old);
    const std::size_t calls = platform::verifier::allocationCount(Allocation::Memory) - before;
    state.counters["system_allocations_per_packet"] = double(calls) / double(packets);
    s.tearDown();
}

void SendWalk(benchmark::State& state)
{
    Run(state, [](WalkScene& s) { return MacSend(s.binding, s.send.packet, 0) == NDIS_STATUS_SUCCESS; });
}
BENCHMARK(SendWalk)->ArgsProduct({{0, 1, 3}, {64, 1514}});

void ReceiveWalk(benchmark::State& state)
{
    Run(state, [](WalkScene& s) { return s.nic->indicatePrepared(); });
}
BENCHMARK(ReceiveWalk)->ArgsProduct({{0, 1, 3}, {64, 1514}});

BENCHMARK(bench::CopyFrame64)->Name("CopyFrame64");

}  // namespace

BENCHMARK_MAIN();
