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

// A protocol packet of pools of its own over one buffer of `bytes`: an IPv4
// Ethernet frame whose other bytes count up. False when a pool or descriptor
// could not be had; tearDown() either way.
struct OwnPacket {
    std::vector<UCHAR> frame;
    NDIS_HANDLE pool = nullptr, buffers = nullptr;
    PNDIS_PACKET packet = nullptr;

    bool build(std::size_t bytes)
    {
        frame.resize(bytes);
        std::iota(frame.begin(), frame.end(), UCHAR(1));
        frame[12] = 0x08;
        frame[13] = 0x00;
        NDIS_STATUS status;
        NdisAllocatePacketPool(&status, &pool, 4, 16);
        if (status != NDIS_STATUS_SUCCESS) return false;
        NdisAllocateBufferPool(&status, &buffers, 4);
        if (status != NDIS_STATUS_SUCCESS) return false;
        NdisAllocatePacket(&status, &packet, pool);
        if (status != NDIS_STATUS_SUCCESS) return false;
        PNDIS_BUFFER b = nullptr;
        NdisAllocateBuffer(&status, &b, buffers, frame.data(), UINT(frame.size()));
        if (status != NDIS_STATUS_SUCCESS) return false;
        NdisChainBufferAtBack(packet, b);
        return true;
    }
    void tearDown()
    {
        if (packet != nullptr) {
            PNDIS_BUFFER b = nullptr;
            NdisUnchainBufferAtFront(packet, &b);
            if (b != nullptr) NdisFreeBuffer(b);
            NdisFreePacket(packet);
        }
        if (pool != nullptr) NdisFreePacketPool(pool);
        if (buffers != nullptr) NdisFreeBufferPool(buffers);
        *this = OwnPacket{};
    }
};

struct OneAdapterScene {
    std::unique_ptr<world::Scene> scene;
    world::Adapter* nic = nullptr;
    Binding* binding = nullptr;
    OwnPacket send;  // the protocol packet sent again and again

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
        return send.build(bytes) && nic->prepare(send.frame);
    }
    void tearDown()
    {
        send.tearDown();
        if (scene != nullptr) scene->teardown();
        scene.reset();
    }
};

}  // namespace bench
