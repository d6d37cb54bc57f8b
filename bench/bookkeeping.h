// The per-packet bookkeeping of a send, without the plugins and the
// adapter, shared by the single-thread and the scaling benchmarks: clone a
// two-buffer 64-byte packet from the SystemHandle, read its MAC header
// length (Ethernet, 14), isolate the header (the first buffer is split),
// take the header off, give the clone three visit entries (as
// classification does: under one hold of the filter-chain lock), walk them
// in send order between the call-out enter and leave, and free everything.
#pragma once
#include <benchmark/benchmark.h>

#include <array>

#include "api_packet.h"
#include "binding.h"
#include "context.h"
#include "filter.h"
#include "packet.h"
#include "packet_visit.h"
#include "winabs.h"

namespace bench {

// The driver with three plugin filters (made as the filter services make
// them, on the chain), one attachment each.
struct Driver {
    PluginCharacteristics characteristics{};
    PluginRegistration plugin{};
    FilterContext* filters[3]{};
    FilterAttachment attachments[3]{};

    bool build()
    {
        if (!StatusIsSuccess(DrvAllocateContext()) || !StatusIsSuccess(DrvInitializeContext())) return false;
        WinDeferredInitialize();
        plugin.tag = DRV_TAG('P', 'L', 'U', 'G');
        plugin.characteristics = &characteristics;
        for (ULONG i = 0; i < 3; i++) {
            if (!StatusIsSuccess(FiltCreate(FilterTypePlugin, NULL, &filters[i]))) return false;
            attachments[i].tag = TagFilterAttachment;
            attachments[i].rank = 10 * (i + 1);
            attachments[i].plugin = &plugin;
            attachments[i].pluginValue = i;
            attachments[i].filter = filters[i];
        }
        return true;
    }

    void tearDown()
    {
        WinDeferredStop();
        DrvFreeContext();
    }
};

// One sender: its Binding and the protocol's packet it sends again and
// again, a 34-byte first buffer (MAC header and the start of the IP header)
// and a 30-byte second one, apart in memory.
struct Sender {
    std::array<UCHAR, 34> head{};
    std::array<UCHAR, 64> gap{};
    std::array<UCHAR, 30> tail{};
    PNDIS_PACKET source = nullptr;
    Binding binding{};

    bool build()
    {
        PluginRegistration* system = ApiSystemOwner();
        head[12] = 0x08;  // type 0x0800
        binding.tag = TagBinding;
        binding.headerKind = HeaderKindEthernet;
        if (!StatusIsSuccess(ApiAllocatePacket(system, 0, &source))) return false;
        for (auto [address, length] : {std::pair{head.data(), ULONG(head.size())},
                                       std::pair{tail.data(), ULONG(tail.size())}}) {
            PNDIS_BUFFER buffer = nullptr;
            if (!StatusIsSuccess(ApiAllocateBuffer(system, length, address, &buffer, ApiModeDescribe))) return false;
            ApiChainBufferAtBack(system, source, buffer);
        }
        return true;
    }

    void tearDown()
    {
        if (source != nullptr) ApiFreePacket(ApiSystemOwner(), source, ApiModeDescribe);
        source = nullptr;
    }
};

// How far a send's bookkeeping goes, for the breakdown benchmark
// (packet_send.cpp): each step adds its work, and what freeing it takes, to
// the steps before it.
enum SendStep : int {
    StepClone = 1,   // the clone, freed
    StepHeader = 2,  // its header length read and the header taken off, freed with it
    StepVisits = 3,  // three visit entries, released with the clone
    StepWalk = 4,    // the walk over them between the call-out enter and leave: the whole send
};

// The first `Steps` steps of a send's bookkeeping; false when one failed.
template <int Steps>
inline __attribute__((always_inline)) bool SendBookkeepingSteps(Driver& driver, Sender& sender)
{
    PluginRegistration* system = ApiSystemOwner();
    PNDIS_PACKET clone = nullptr;
    if (!StatusIsSuccess(WinClonePacket(system, sender.source, &clone, ApiModeDescribe))) return false;
    if (Steps == StepClone) return StatusIsSuccess(WinFreePacket(system, clone, ApiModeDescribe));
    const ULONG headerLength = PktHeaderLength(&sender.binding, clone);
    PNDIS_BUFFER header = nullptr;
    if (!StatusIsSuccess(PktTakeHeader(clone, headerLength, &header))) return false;

    ULONG visited = 0;
    if (Steps >= StepVisits) {
        RecursiveLock* chain = &DrvContext->filterChainList->lock;
        RecursiveLock* reader = WinLockAcquireShared(chain);
        for (FilterAttachment& a : driver.attachments) PktInsertVisitInPlace(clone, &a);
        WinLockReleaseShared(reader);
        PktContext(clone)->direction = PktDirectionSend;
        PktContext(clone)->origin.headerVar = header;
    }
    if (Steps >= StepWalk) {
        VisitEntry* entry = nullptr;
        WinEnterCallOut();
        for (PktFirstVisit(&entry, clone); entry != nullptr; PktNextVisitInPlace(&entry, clone)) {
            entry->packetVar = clone;
            entry->headerVar = header;
            visited++;
        }
        WinLeaveCallOut();
        benchmark::DoNotOptimize(visited);
    }

    WinFreePacketAndBuffer(system, clone, header, ApiModeDescribe);
    return Steps < StepWalk || visited == 3;
}

// One send's bookkeeping; false when a step failed. Out of line, so that a
// profiler can count it alone.
__attribute__((noinline)) inline bool SendBookkeeping(Driver& driver, Sender& sender)
{
    return SendBookkeepingSteps<StepWalk>(driver, sender);
}

}  // namespace bench
