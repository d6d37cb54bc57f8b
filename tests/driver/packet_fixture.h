// Packets of the SystemHandle for the packet tests: built from byte ranges
// the test owns, freed again at the end of each test.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

#include "api_packet.h"
#include "driver_fixture.h"
#include "packet.h"

namespace vok_test {

class PacketTest : public DriverContextTest {
protected:
    PluginRegistration* system() { return ApiSystemOwner(); }

    // A packet whose buffers describe the given ranges (no copy).
    PNDIS_PACKET describe(std::initializer_list<std::pair<UCHAR*, ULONG>> ranges)
    {
        PNDIS_PACKET packet = nullptr;
        EXPECT_EQ(ApiAllocatePacket(system(), 0, &packet), StatusSuccess);
        for (const auto& [address, length] : ranges) {
            PNDIS_BUFFER buffer = nullptr;
            EXPECT_EQ(ApiAllocateBuffer(system(), length, address, &buffer, ApiModeDescribe), StatusSuccess);
            ApiChainBufferAtBack(system(), packet, buffer);
        }
        return packet;
    }

    // Frees a packet of the SystemHandle; a header that owns its memory is
    // freed with it.
    void release(PNDIS_PACKET packet)
    {
        if (PktContext(packet)->packetFlags & PacketFlagHeaderOwnsMemory) {
            PNDIS_BUFFER header = packet->Private.Head;
            ASSERT_EQ(ApiUnchainBuffer(system(), header, packet), StatusSuccess);
            ASSERT_EQ(ApiFreeBuffer(system(), header, ApiModeCopy), StatusSuccess);
        }
        EXPECT_EQ(ApiFreePacket(system(), packet, ApiModeDescribe), StatusSuccess);
    }

    static std::vector<ULONG> lengths(PNDIS_PACKET packet)
    {
        std::vector<ULONG> out;
        for (PNDIS_BUFFER b = packet->Private.Head; b != nullptr; b = b->Next) out.push_back(b->ByteCount);
        return out;
    }

    static std::vector<UCHAR> bytes(PNDIS_PACKET packet)
    {
        std::vector<UCHAR> out;
        for (PNDIS_BUFFER b = packet->Private.Head; b != nullptr; b = b->Next) {
            auto* p = static_cast<UCHAR*>(MmGetSystemAddressForMdl(b));
            out.insert(out.end(), p, p + b->ByteCount);
        }
        return out;
    }

    static ULONG total(PNDIS_PACKET packet) { return packet->Private.TotalLength; }

    static ULONG freeChunks() { return WinChunkFreeCount(); }

    static UINT packetsInUse() { return NdisPacketPoolUsage(DrvContext->systemHandle->packetPool); }
};

}  // namespace vok_test
