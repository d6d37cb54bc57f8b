// Capture files from outside, through vokhost's replay: fuzzed bytes as the
// capture of --replay (frames indicated by an Ethernet adapter) or of
// --replay-send (sent by TCP/IP above it; odd-sized inputs), in a scene
// of its own per input with a plugin on AllTraffic. A capture may be
// refused or found damaged (exit 5); nothing may fault, break a platform
// rule, leave a frame outstanding or leave anything behind.
#include <platform/ndis_world.h>
#include <platform/registry.h>
#include <platform/verifier.h>
#include <sys/mman.h>
#include <unistd.h>
#include <world/scene.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "api.h"
#include "context.h"
#include "entry.h"
#include "input_scene.h"
#include "filter.h"
#include "options.h"
#include "replay.h"
#include "tags.h"

namespace {

StatusCode VOK_STDCALL Pass(ULONG, NDIS_HANDLE*, FilterContext*, PULONG, PNDIS_BUFFER*, PNDIS_PACKET*)
{
    return StatusPass;
}
StatusCode VOK_STDCALL PassReceive(ULONG, NDIS_HANDLE*, FilterContext*, PULONG, PNDIS_BUFFER*, PNDIS_BUFFER*,
                                   PNDIS_PACKET*, PULONG)
{
    return StatusPass;
}

// A memory file holding the capture, named by a path libpcap opens.
struct MemoryFile {
    int fd = -1;
    std::string path;
    MemoryFile(const std::uint8_t* data, std::size_t size)
    {
        fd = memfd_create("capture", 0);
        if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
        path = "/proc/self/fd/" + std::to_string(fd);
    }
    ~MemoryFile() { close(fd); }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::abortOnFindings();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    MemoryFile capture(data, size);
    fuzz::withScene([&](world::Scene& scene) {
        world::Adapter& nic = scene.addAdapter({.deviceName = "\\Device\\{FUZZ-NIC}", .recordWire = false});
        world::UpperProtocol& tcpip = scene.addUpperProtocol({.recordFrames = false});
        scene.bind();

        WCHAR nameText[6] = u"watch";
        UNICODE_STRING name{10, 12, nameText};
        PluginCharacteristics characteristics{};
        characteristics.version = PluginInterfaceVersion;
        characteristics.callbacks[CallbackFilterSend] = reinterpret_cast<PVOID>(&Pass);
        characteristics.callbacks[CallbackFilterReceive] = reinterpret_cast<PVOID>(&PassReceive);
        PluginRegistration plugin{};
        plugin.tag = TagPlugin;
        plugin.name = &name;
        plugin.characteristics = &characteristics;
        if (ApiRegisterPlugin(&plugin) != StatusSuccess) std::abort();
        if (ApiAttachFilter(&plugin, 1, static_cast<FilterContext*>(DrvContext->allTrafficFilter)) != StatusSuccess)
            std::abort();

        vokhost::Options options;
        (size & 1 ? options.replaySendFile : options.replayFile) = capture.path;
        const int exit = vokhost::replay(options, scene, &tcpip, nullptr);
        if (exit != vokhost::ExitClean && exit != vokhost::ExitCapture) std::abort();
        tcpip.returnPackets();
        nic.settle();
        if (tcpip.sendsOutstanding() != 0 || nic.packetsOut() != 0) std::abort();
        ApiDeregisterPlugin(&plugin);
    });
    return 0;
}
