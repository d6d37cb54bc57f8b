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
#include "tags.h"
#include "walk_trace.h"

namespace {

StatusCode VOK_STDCALL PassSend(ULONG, PVOID*, FilterContext*, PULONG, PNDIS_BUFFER*, PNDIS_PACKET*)
{
    return StatusPass;
}
void VOK_STDCALL Told(ULONG, PVOID, FilterContext*, ULONG, PNDIS_PACKET) {}
StatusCode VOK_STDCALL PassReceive(ULONG, PVOID*, FilterContext*, PULONG, PNDIS_BUFFER*, PNDIS_BUFFER*, PNDIS_PACKET*,
                                   PULONG)
{
    return StatusPass;
}

// Three plugins, one attachment each on AllTraffic.
struct PassPlugins {
    struct One {
        WCHAR text[3];
        UNICODE_STRING name;
        PluginCharacteristics characteristics{};
        PluginRegistration registration{};
        FilterAttachment* attachment = nullptr;
    };
    One plugins[3];
    PassPlugins()
    {
        for (int i = 0; i < 3; ++i) {
            One& p = plugins[i];
            p.text[0] = u'p', p.text[1] = char16_t(u'1' + i), p.text[2] = 0;
            p.name = {4, 6, p.text};
            p.characteristics.version = PluginInterfaceVersion;
            p.characteristics.callbacks[CallbackFilterSend] = reinterpret_cast<PVOID>(&PassSend);
            p.characteristics.callbacks[CallbackFilterSendComplete] = reinterpret_cast<PVOID>(&Told);
            p.characteristics.callbacks[CallbackFilterReceive] = reinterpret_cast<PVOID>(&PassReceive);
            p.characteristics.callbacks[CallbackFilterRelease] = reinterpret_cast<PVOID>(&Told);
            p.registration.tag = TagPlugin;
            p.registration.name = &p.name;
            p.registration.characteristics = &p.characteristics;
            List* list = DrvContext->pluginList;
            WinLockAcquire(&list->lock);
            ListInsertTail(list, &p.registration);
            WinLockRelease(&list->lock);
            FiltAttach(static_cast<FilterContext*>(DrvContext->allTrafficFilter), &p.registration, &p.attachment, 0);
        }
    }
    ~PassPlugins()
    {
        for (One& p : plugins) {
            if (p.attachment != nullptr) FiltDetach(p.attachment);
            List* list = DrvContext->pluginList;
            WinLockAcquire(&list->lock);
            ListRemove(list, &p.registration);
            WinLockRelease(&list->lock);
        }
    }
};

void ObserveNothing(PVOID, const WalkEvent*) {}

enum Mode { Plain, NoOp, Counting, TextTrace, JsonTrace };

struct Scene {
    std::unique_ptr<world::Scene> scene;
    world::Adapter* nic = nullptr;
    Binding* binding = nullptr;
    std::unique_ptr<PassPlugins> plugins;
    NDIS_HANDLE pool = nullptr, buffers = nullptr;
    PNDIS_PACKET sendPacket = nullptr;
    std::vector<UCHAR> frame = std::vector<UCHAR>(64);

    bool build()
    {
        platform::registry::reset();
        scene = std::make_unique<world::Scene>();
        nic = &scene->addAdapter({.recordWire = false});
        scene->addUpperProtocol({.recordFrames = false});
        if (scene->loadDriver("VOK", DriverEntry) != STATUS_SUCCESS) return false;
        scene->bind();
        binding = static_cast<Binding*>(DrvContext->bindingList->head);
        if (binding == nullptr || binding->miniportHandle == nullptr) return false;
        plugins = std::make_unique<PassPlugins>();
        std::iota(frame.begin(), frame.end(), UCHAR(1));
        frame[12] = 0x08, frame[13] = 0x00;
        NDIS_STATUS status;
        NdisAllocatePacketPool(&status, &pool, 4, 16);
        NdisAllocateBufferPool(&status, &buffers, 4);
        NdisAllocatePacket(&status, &sendPacket, pool);
        PNDIS_BUFFER b = nullptr;
        NdisAllocateBuffer(&status, &b, buffers, frame.data(), UINT(frame.size()));
        NdisChainBufferAtBack(sendPacket, b);
        return nic->prepare(frame);
    }
    void tearDown()
    {
        if (sendPacket != nullptr) {
            PNDIS_BUFFER b = nullptr;
            NdisUnchainBufferAtFront(sendPacket, &b);
            if (b != nullptr) NdisFreeBuffer(b);
            NdisFreePacket(sendPacket);
        }
        if (pool != nullptr) NdisFreePacketPool(pool);
        if (buffers != nullptr) NdisFreeBufferPool(buffers);
        plugins.reset();
        scene->teardown();
        scene.reset();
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
    Run(state, mode, 0, [](Scene& s) { return MacSend(s.binding, s.sendPacket, 0) == NDIS_STATUS_SUCCESS; });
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
