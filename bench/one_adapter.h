// The walk benchmarks' scene: VOK between one emulated Ethernet adapter and
// the protocol above it, bound, keeping nothing of the wire or of what the
// protocol receives; a protocol packet over a frame of `bytes` (IPv4,
// counting bytes), ready to be sent through the virtual adapter again and
// again, and the same frame prepared for the adapter to indicate again and
// again. A benchmark adds its plugins after build() and removes them before
// tearDown().
#pragma once
#include <platform/registry.h>
#include <world/scene.h>

#include <memory>
#include <numeric>
#include <vector>

#include "binding.h"
#include "context.h"
#include "entry.h"

namespace bench {

struct OneAdapterScene {
    std::unique_ptr<world::Scene> scene;
    world::Adapter* nic = nullptr;
    Binding* binding = nullptr;
    NDIS_HANDLE pool = nullptr, buffers = nullptr;
    PNDIS_PACKET sendPacket = nullptr;
    std::vector<UCHAR> frame;

    // False when the scene could not be built; tearDown() either way.
    bool build(std::size_t bytes)
    {
        platform::registry::reset();
        scene = std::make_unique<world::Scene>();
        nic = &scene->addAdapter({.recordWire = false});
        scene->addUpperProtocol({.recordFrames = false});
        if (scene->loadDriver("VOK", DriverEntry) != STATUS_SUCCESS) return false;
        scene->bind();
        binding = static_cast<Binding*>(DrvContext->bindingList->head);
        if (binding == nullptr || binding->miniportHandle == nullptr) return false;
        frame.resize(bytes);
        std::iota(frame.begin(), frame.end(), UCHAR(1));
        frame[12] = 0x08;
        frame[13] = 0x00;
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
        if (scene != nullptr) scene->teardown();
        scene.reset();
    }
};

}  // namespace bench
