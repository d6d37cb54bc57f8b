// Plugins that act, end to end: a plugin's own 64-byte packet injected on
// the send path and completed to it (classification, walk over one pass
// attachment, NdisSend to an emulated adapter that answers at once,
// completion walk, the injector's completion), and the hold-and-resume
// round trip of a protocol's 64-byte packet (send walk held by the plugin,
// resumed with pass, sent, completed to the protocol).
//
// Counters: copy_ns, a 64-byte copy in the same run; ratio_to_copy, the
// packet's cost over that copy.
#include <benchmark/benchmark.h>
#include <platform/registry.h>
#include <world/scene.h>

#include <cstring>
#include <memory>
#include <numeric>
#include <vector>

#include "copy_reference.h"
#include "api.h"
#include "api_packet.h"
#include "api_status.h"
#include "binding.h"
#include "context.h"
#include "entry.h"
#include "filter.h"
#include "packet_path.h"
#include "tags.h"

namespace {

// Send is handed no InjectScene, so the timed step talks to it through these two: holding tells it
// to keep the next packet, and held carries that packet back to be resumed.
PNDIS_PACKET held = nullptr;
bool holding = false;

// With holding false each packet passes, which the injection benchmark relies on; with it true the
// walk stops at StatusPending and the packet waits in held.
StatusCode VOK_STDCALL Send(ULONG, PVOID*, FilterContext*, PULONG, PNDIS_BUFFER*, PNDIS_PACKET* packet)
{
    if (!holding) return StatusPass;
    held = *packet;
    return StatusPending;
}
void VOK_STDCALL Told(ULONG, PVOID, FilterContext*, ULONG, PNDIS_PACKET) {}

struct InjectScene {
    std::unique_ptr<world::Scene> scene;
    world::UpperProtocol* tcpip = nullptr;
    std::string upper;
    Binding* binding = nullptr;
    WCHAR text[7] = u"inject";
    // Lengths are in bytes: six characters of two bytes make 12, and 14 with the terminator. The
    // buffer points into this same object, so a copied scene would still refer to the original's
    // text.
    UNICODE_STRING name{12, 14, text};
    PluginCharacteristics characteristics{};
    PluginRegistration registration{};
    PNDIS_PACKET packet = nullptr;
    PNDIS_BUFFER header = nullptr;
    std::vector<UCHAR> frame;

    bool build()
    {
        platform::registry::reset();
        scene = std::make_unique<world::Scene>();
        auto& nic = scene->addAdapter({.recordWire = false});
        tcpip = &scene->addUpperProtocol({.recordFrames = false});
        if (scene->loadDriver("VOK", DriverEntry) != STATUS_SUCCESS) return false;
        scene->bind();
        upper = scene->upperNameOf(nic);
        binding = static_cast<Binding*>(DrvContext->bindingList->head);
        if (binding == nullptr || binding->miniportHandle == nullptr) return false;
        characteristics.version = PluginInterfaceVersion;
        characteristics.packetPoolSize = 4;
        characteristics.bufferPoolSize = 4;
        // The table holds untyped pointers, so the compiler can't check that Send and Told match
        // the signature the driver calls them with.
        characteristics.callbacks[CallbackFilterSend] = reinterpret_cast<PVOID>(&Send);
        characteristics.callbacks[CallbackFilterSendComplete] = reinterpret_cast<PVOID>(&Told);
        registration.tag = TagPlugin;
        registration.name = &name;
        registration.characteristics = &characteristics;
        if (ApiRegisterPlugin(&registration) != StatusSuccess) return false;
        if (ApiAttachFilter(&registration, 1, static_cast<FilterContext*>(DrvContext->allTrafficFilter)) !=
            StatusSuccess)
            return false;
        frame.resize(64);
        std::iota(frame.begin(), frame.end(), UCHAR(1));
        frame[12] = 0x08;
        frame[13] = 0x00;
        if (ApiAllocatePacket(&registration, 50, &packet) != StatusSuccess) return false;
        ApiWritePacketData(&registration, packet, 0, 50, frame.data() + 14, 0);
        // The header describes the frame's first 14 bytes where they lie, and the packet was
        // written from the other 50, so frame must not reallocate while header is in use.
        return ApiAllocateBuffer(&registration, 14, frame.data(), &header, ApiModeDescribe) == StatusSuccess;
    }
    // Also runs after a build that failed halfway, hence the tests. The descriptors go first,
    // while the registration they were allocated under still stands, and the scene with its driver
    // goes last.
    void tearDown()
    {
        if (header != nullptr) ApiFreeBuffer(&registration, header, ApiModeDescribe);
        if (packet != nullptr) ApiFreePacket(&registration, packet, ApiModeCopy);
        if (registration.wedge != nullptr) ApiDeregisterPlugin(&registration);
        scene->teardown();
        scene.reset();
    }
};

template <typename Step>
void Run(benchmark::State& state, Step step)
{
    InjectScene s;
    if (!s.build()) {
        state.SkipWithError("scene");
        s.tearDown();
        return;
    }
    bench::TimeSteps(state, "packet not carried", [&] { return step(s); });
    // A hold-and-resume step that fails early leaves holding set; clearing it keeps teardown and
    // the next run from having packets held.
    holding = false;
    s.tearDown();
}

void InjectAndComplete(benchmark::State& state)
{
    Run(state, [](InjectScene& s) {
        // Only StatusSuccess counts as carried, not a pending answer, because the next iteration
        // sends the same header and packet again.
        return ApiSendPacket(&s.registration, s.binding, nullptr, 0, s.header, s.packet, InjectEveryone) ==
               StatusSuccess;
    });
}
BENCHMARK(InjectAndComplete);

void HoldAndResume(benchmark::State& state)
{
    Run(state, [](InjectScene& s) {
        holding = true;
        // Cleared so that a pointer left from the previous iteration can't pass for a packet held
        // in this one.
        held = nullptr;
        if (s.tcpip->send(s.upper, s.frame) != NDIS_STATUS_PENDING || held == nullptr) return false;
        // Reset before resuming, so that a packet reaching Send from here on passes instead of
        // being held again.
        holding = false;
        return ApiResumePacket(&s.registration, held, StatusPass) == StatusSuccess;
    });
}
BENCHMARK(HoldAndResume);

BENCHMARK(bench::CopyFrame64)->Name("CopyFrame64");

}  // namespace

BENCHMARK_MAIN();
