// Plugin service calls from outside: a plugin registered through VOK's
// control device, in a scene of one Ethernet adapter with TCP/IP above,
// makes a fuzzed sequence of calls through its ServiceTable with fuzzed
// numbers (lengths, offsets, modes, flags, verdicts, attribute types and
// values, OIDs, status codes, ordinals) on the objects it really holds:
// its packets and buffers, its memory, the filters, the binding. Then it
// frees what it holds and deregisters, and the scene comes down. Nothing may
// fault, break a platform rule, answer success for what it did not do, or
// leave anything behind.
//
// The objects handed in are always ones the plugin owns, as a plugin that
// keeps to the interface would: what a service does with a wild pointer is
// the exception guards' business, tested by the driver's unit tests. Every
// buffer owns memory the driver allocated (the plugin frees them with their
// memory) except free-standing ones describing the plugin's own area.
//
// Input: operations until the input ends, each an operation byte and its
// arguments.
#include <platform/ndis_world.h>
#include <platform/registry.h>
#include <platform/system.h>
#include <platform/verifier.h>
#include <vok/attribute.h>
#include <vok/connect.h>
#include <world/scene.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api_status.h"
#include "context.h"
#include "entry.h"
#include "input_scene.h"
#include "input.h"
#include "tags.h"

namespace {

// Packets whose injected walk has not ended; the plugin leaves them alone.
std::vector<PNDIS_PACKET>* walking = nullptr;

// Takes the packet out of the list that the inject case of step put it in, which lets
// Plugin::packet choose it again. SendComplete and Release both come here, and each accepted
// injection must bring exactly one such call.
void walkEnded(PNDIS_PACKET packet)
{
    if (walking == nullptr) return;
    auto it = std::find(walking->begin(), walking->end(), packet);
    if (it == walking->end()) std::abort();  // a walk ended twice, or one never begun
    walking->erase(it);
}

// Lets the packet through and leaves the output arguments alone. The callbacks are registered
// through casts to PVOID, so the compiler cannot check their signatures against what the driver
// calls; a parameter list changed here goes unnoticed.
StatusCode VOK_STDCALL Send(ULONG, NDIS_HANDLE*, FilterContext*, PULONG, PNDIS_BUFFER*, PNDIS_PACKET*)
{
    return StatusPass;
}
// A cookie of 0 marks the end of an injected walk. Filter attachments made in step carry odd
// cookies, so completions that reach the plugin through them must leave the walking list alone.
void VOK_STDCALL SendComplete(ULONG cookie, NDIS_HANDLE, FilterContext*, ULONG, PNDIS_PACKET packet)
{
    if (cookie == 0) walkEnded(packet);
}
StatusCode VOK_STDCALL Receive(ULONG, NDIS_HANDLE*, FilterContext*, PULONG, PNDIS_BUFFER*, PNDIS_BUFFER*,
                               PNDIS_PACKET*, PULONG)
{
    return StatusPass;
}
void VOK_STDCALL Release(ULONG cookie, NDIS_HANDLE, FilterContext*, ULONG, PNDIS_PACKET packet)
{
    if (cookie == 0) walkEnded(packet);
}
void VOK_STDCALL RequestComplete(NDIS_HANDLE, PNDIS_REQUEST, NDIS_STATUS) {}
StatusCode VOK_STDCALL Notify(NDIS_HANDLE, ULONG, PVOID, ULONG) { return StatusSuccess; }

const ULONG kAttributeTypes[] = {
    PacketAttributeFlags,          PacketAttributeOutOfBand,         PacketAttributeMedia802_3Priority,
    PacketAttributeMediaIrdaInfo,  PacketAttributeMediaClassFF,      PacketAttributeAllMedia,
    PacketAttributeChecksum,       PacketAttributeIpSec,             PacketAttributeLargeSend,
    PacketAttributePriority,       PacketAttributeAllPerPacket,      PacketAttributeOtherPerPacket,
    PacketAttributeEverything,
};
const NDIS_OID kOids[] = {OID_GEN_LINK_SPEED, OID_GEN_CURRENT_LOOKAHEAD, OID_GEN_MAXIMUM_TOTAL_SIZE,
                          OID_802_3_CURRENT_ADDRESS, OID_GEN_CURRENT_PACKET_FILTER, OID_PNP_CAPABILITIES,
                          OID_GEN_VLAN_ID};
const StatusCode kVerdicts[] = {StatusPass, StatusDrop, StatusAbsorb, StatusPending, StatusSuccess};

// Reduces one input byte to a table index, so no byte value is out of range. N comes from the
// argument's type, which also lets a braced list be passed. With the five entries of kVerdicts,
// byte 7 gives 7 % 5 = 2, StatusAbsorb.
template <typename T, std::size_t N>
T pick(fuzz::Input& in, const T (&table)[N])
{
    return table[in.byte() % N];
}

// The plugin and what it holds.
struct Plugin {
    WCHAR nameText[6] = u"fuzzs";
    // Lengths are in bytes: five characters make 10, and 12 counts the terminator. The string
    // points into this same object, so a Plugin must stay where it was built.
    UNICODE_STRING name{10, 12, nameText};
    PluginCharacteristics characteristics{};
    PluginRegistration registration{};
    PFILE_OBJECT file = nullptr;
    const ServiceTable* vok = nullptr;

    std::vector<PNDIS_PACKET> packets;
    std::vector<PNDIS_BUFFER> buffers;    // free-standing, owning driver memory
    // Kept apart from `buffers` because freeBuffer must be told the mode a buffer was made with,
    // and because these must not be chained: a packet is freed with its buffers' memory, and
    // `area` is not memory to free.
    std::vector<PNDIS_BUFFER> described;  // free-standing, describing `area`
    std::vector<PVOID> memory;
    std::vector<FilterContext*> attached;
    std::vector<NDIS_REQUEST> requests = std::vector<NDIS_REQUEST>(8);
    UCHAR area[2048] = {};    // the plugin's own bytes: data, copy areas, answers
    UCHAR answer[8][64] = {};  // request answers

    PluginRegistration* me() { return &registration; }
    // Chooses among the packets not in the walking list, or answers null without reading input
    // when there are none. The packet stays in `packets`; a caller that frees it must remove it
    // first.
    PNDIS_PACKET packet(fuzz::Input& in)
    {
        std::vector<PNDIS_PACKET> idle;
        for (PNDIS_PACKET p : packets)
            if (std::find(walking->begin(), walking->end(), p) == walking->end()) idle.push_back(p);
        return idle.empty() ? nullptr : idle[in.byte() % idle.size()];
    }
    // A buffer chained in `p`, by position.
    static PNDIS_BUFFER chained(fuzz::Input& in, PNDIS_PACKET p)
    {
        std::vector<PNDIS_BUFFER> chain;
        for (PNDIS_BUFFER b = p->Private.Head; b != nullptr; b = b->Next) chain.push_back(b);
        return chain.empty() ? nullptr : chain[in.byte() % chain.size()];
    }
    // Removes the chosen element and hands it to the caller, who must then free it, give it to a
    // packet, or push it back if the service refuses. An empty list gives null and consumes no
    // byte.
    template <typename T>
    static T take(std::vector<T>& from, fuzz::Input& in)
    {
        if (from.empty()) return nullptr;
        auto it = from.begin() + in.byte() % from.size();
        T out = *it;
        from.erase(it);
        return out;
    }
    ULONG length(fuzz::Input& in)
    {
        // One byte covers small lengths exactly and large ones coarsely: 0x20 gives 32, 0xF5 gives
        // 5 << 8 = 1280, and 0xFF takes a word from the input. Callers mask or check the result
        // where it must fit a buffer.
        const std::uint8_t b = in.byte();
        return b < 0xF0 ? b : b == 0xFF ? in.word() : ULONG(b & 0xF) << 8;
    }
};

// Runs one operation, selected by the first byte modulo 32. When a needed object is missing the
// step ends early, and the bytes it did not read become the next operation. Objects move between
// the lists of Plugin as their ownership changes, so that the final cleanup frees each one once. A
// service may refuse most work, but refusing to free an owned object aborts.
void step(fuzz::Input& in, Plugin& p, NDIS_HANDLE binding)
{
    const ServiceTable* vok = p.vok;
    switch (in.byte() % 32) {
    case 0: {
        PNDIS_PACKET packet = nullptr;
        const ULONG n = p.length(in) & 0xFFFF;
        if (vok->allocatePacket(p.me(), n, &packet) == StatusSuccess) {
            if (packet == nullptr) std::abort();
            p.packets.push_back(packet);
        }
        break;
    }
    case 1: {
        PNDIS_PACKET packet = p.packet(in);
        if (packet == nullptr) break;
        // The pointer leaves the list before the call, since it is dead afterwards. The plugin
        // owns the packet and no walk is using it, so freeing must succeed in either mode.
        p.packets.erase(std::find(p.packets.begin(), p.packets.end(), packet));
        const ULONG mode = (in.byte() & 1) ? VokBufferCopy : VokBufferFreeMemory;
        if (vok->freePacket(p.me(), packet, mode) != StatusSuccess) std::abort();
        break;
    }
    case 2: {
        PNDIS_PACKET packet = p.packet(in), clone = nullptr;
        if (packet != nullptr && vok->clonePacket(p.me(), packet, &clone, VokBufferCopy) == StatusSuccess)
            p.packets.push_back(clone);
        break;
    }
    case 3: {
        PNDIS_BUFFER buffer = nullptr;
        const ULONG n = p.length(in) & 0xFFF;
        const ULONG at = in.word() % sizeof p.area;
        // Compares with the room left after `at` instead of adding the two. With at = 2000 there
        // are 48 bytes left: n = 48 goes ahead, n = 49 ends the step.
        if (n > sizeof p.area - at) break;
        if (vok->allocateBuffer(p.me(), n, p.area + at, &buffer, VokBufferCopy) == StatusSuccess)
            p.buffers.push_back(buffer);
        break;
    }
    case 4: {
        PNDIS_BUFFER buffer = nullptr;
        const ULONG n = p.length(in) & 0x7FF;
        const ULONG at = in.word() % sizeof p.area;
        if (n > sizeof p.area - at) break;
        if (vok->allocateBuffer(p.me(), n, p.area + at, &buffer, VokBufferDescribe) == StatusSuccess)
            p.described.push_back(buffer);
        break;
    }
    case 5:
        if (PNDIS_BUFFER b = Plugin::take(p.buffers, in)) {
            if (vok->freeBuffer(p.me(), b, VokBufferCopy) != StatusSuccess) std::abort();
        }
        break;
    case 6:
        if (PNDIS_BUFFER b = Plugin::take(p.described, in)) {
            if (vok->freeBuffer(p.me(), b, VokBufferDescribe) != StatusSuccess) std::abort();
        }
        break;
    case 7: {  // a copy of any buffer the plugin holds
        PNDIS_BUFFER source = nullptr, copy = nullptr;
        // An odd byte asks for a buffer inside a packet; with no idle packet the choice falls back
        // to the free buffers. A packet with an empty chain leaves source null, and nothing is
        // copied.
        if (PNDIS_PACKET packet = (in.byte() & 1) ? p.packet(in) : nullptr) source = Plugin::chained(in, packet);
        else if (!p.buffers.empty()) source = p.buffers[in.byte() % p.buffers.size()];
        if (source != nullptr && vok->copyBuffer(p.me(), source, &copy, VokBufferCopy) == StatusSuccess)
            p.buffers.push_back(copy);
        break;
    }
    case 8:
    case 9: {  // chain a free buffer at the front or back
        PNDIS_PACKET packet = p.packet(in);
        if (packet == nullptr || p.buffers.empty()) break;
        PNDIS_BUFFER b = Plugin::take(p.buffers, in);
        // The direction comes from the byte just before the read position, the one take used to
        // choose the buffer, so index and direction are linked: with two free buffers, byte 3
        // picks index 1 and the front.
        const StatusCode s = (in.at[-1] & 1) ? vok->chainBufferAtFront(p.me(), packet, b)
                                             : vok->chainBufferAtBack(p.me(), packet, b);
        // On success the packet owns the buffer and takes it along when freed. On refusal the
        // buffer must go back to the list, or nobody would free it.
        if (s != StatusSuccess) p.buffers.push_back(b);
        break;
    }
    case 10:
    case 11: {  // insert a free buffer before or after a chained one
        PNDIS_PACKET packet = p.packet(in);
        if (packet == nullptr || p.buffers.empty()) break;
        PNDIS_BUFFER position = Plugin::chained(in, packet);
        if (position == nullptr) break;
        PNDIS_BUFFER b = Plugin::take(p.buffers, in);
        const StatusCode s = (in.at[-1] & 1) ? vok->insertBufferBefore(p.me(), b, position, packet)
                                             : vok->insertBufferAfter(p.me(), b, position, packet);
        if (s != StatusSuccess) p.buffers.push_back(b);
        break;
    }
    case 12: {
        PNDIS_PACKET packet = p.packet(in);
        if (packet == nullptr) break;
        if (PNDIS_BUFFER b = Plugin::chained(in, packet)) {
            if (vok->unchainBuffer(p.me(), b, packet) == StatusSuccess) p.buffers.push_back(b);
        }
        break;
    }
    case 13: {  // shorter only: a buffer never grows past its memory
        PNDIS_PACKET packet = p.packet(in);
        PNDIS_BUFFER b = packet != nullptr ? Plugin::chained(in, packet) : nullptr;
        // The remainder is below the present length, 0 to 59 for a 60-byte buffer. An empty buffer
        // is given 0 directly, because a remainder by zero would fault.
        if (b != nullptr) vok->setBufferLength(p.me(), b, b->ByteCount == 0 ? 0 : in.word() % b->ByteCount, packet);
        break;
    }
    case 14: {
        PNDIS_PACKET packet = p.packet(in);
        PNDIS_BUFFER b = packet != nullptr ? Plugin::chained(in, packet) : nullptr;
        if (b == nullptr) break;
        const ULONG n = p.length(in) & 0x3FF;
        if (n > sizeof p.area) break;
        PNDIS_BUFFER replaced = b;
        if (vok->replaceBuffer(p.me(), &replaced, p.area, n, VokBufferCopy, packet) == StatusSuccess &&
            replaced == b)
            std::abort();
        break;
    }
    case 15: {
        PNDIS_PACKET packet = p.packet(in);
        if (packet == nullptr) break;
        const ULONG offset = p.length(in), n = p.length(in);
        if (n > sizeof p.area) break;
        vok->writePacketData(p.me(), packet, offset, n, p.area, in.byte() & 1);
        break;
    }
    case 16: {
        PNDIS_PACKET packet = p.packet(in);
        if (packet == nullptr) break;
        const ULONG offset = p.length(in), n = p.length(in);
        // Goes in as a copy area or null and comes back as the place of the bytes. The area is
        // offered only when n fits its 2048 bytes. An answer of StatusDataCopied must leave data
        // pointing at it, so that answer after a null aborts too.
        PVOID data = (in.byte() & 1) && n <= sizeof p.area ? p.area : nullptr;
        const StatusCode s = vok->readPacketData(p.me(), packet, offset, n, &data);
        if (s == StatusDataCopied && data != p.area) std::abort();
        break;
    }
    case 17: {
        PNDIS_PACKET packet = p.packet(in);
        if (packet == nullptr) break;
        ULONG total = 0, count = 0;
        PNDIS_BUFFER first = nullptr, last = nullptr, walk = nullptr;
        vok->queryPacket(p.me(), packet, &total, &count, &first, &last);
        vok->queryPacket(p.me(), packet, nullptr, (in.byte() & 1) ? &count : nullptr, nullptr, nullptr);
        ULONG seen = 0;
        // Walks the chain through the service to check the reported count. The bound lets seen
        // reach count + 1 at most: with a count of 3, a longer or circular chain stops at 4 and
        // aborts instead of looping forever.
        for (vok->queryFirstBuffer(p.me(), packet, &walk); walk != nullptr && seen <= count; ++seen) {
            PVOID address = nullptr;
            ULONG length = 0;
            vok->queryBuffer(p.me(), walk, &address, &length);
            vok->nextBuffer(p.me(), &walk);
        }
        if (seen != count) std::abort();
        break;
    }
    case 18:
    case 19: {  // attributes: set, get, remove, copy, query
        PNDIS_PACKET packet = p.packet(in);
        if (packet == nullptr) break;
        const ULONG type = (in.byte() & 0x80) ? in.word() : pick(in, kAttributeTypes);
        ULONG size = in.byte() % 40;
        in.take(p.area, 40);
        switch (in.byte() % 5) {
        case 0: vok->setPacketAttribute(p.me(), type, packet, p.area, size); break;
        case 1: vok->getPacketAttribute(p.me(), type, packet, p.area, &size); break;
        case 2: vok->removePacketAttribute(p.me(), type, packet); break;
        case 3:
            if (PNDIS_PACKET other = p.packet(in)) vok->copyPacketAttribute(p.me(), type, packet, other);
            break;
        default: {
            ULONG flags = 0;
            vok->queryPacketAttributes(p.me(), packet, &flags);
        }
        }
        break;
    }
    case 20: {
        PVOID block = nullptr;
        const ULONG n = p.length(in) & 0xFFFF;
        const StatusCode s = (in.byte() & 1) ? vok->allocateMemory(p.me(), n, &block)
                                             : vok->allocateMemoryNoZero(p.me(), n, &block);
        if (s == StatusSuccess) p.memory.push_back(block);
        break;
    }
    case 21:
        if (PVOID block = Plugin::take(p.memory, in)) {
            if (vok->freeMemory(p.me(), block) != StatusSuccess) std::abort();
        }
        break;
    case 22:
    case 23: {  // inject on either path: a packet and a free header buffer
        PNDIS_PACKET packet = p.packet(in);
        if (packet == nullptr || p.buffers.empty()) break;
        // The header is lent, not given away: it stays in `buffers`, where a later step or the
        // final cleanup frees it.
        PNDIS_BUFFER header = p.buffers[in.byte() % p.buffers.size()];
        const ULONG mode = (in.byte() & 0x80 ? InjectAlwaysQueue : 0) | pick(in, {1u, 2u, 8u, 0u, 5u});
        FilterContext* filter = p.attached.empty() || (in.byte() & 1) ? nullptr : p.attached.front();
        // Entered before the call, because the walk may end inside it and walkEnded aborts on a
        // packet it cannot find.
        walking->push_back(packet);
        // The path bit comes from the byte read last: the one that decided on the filter if
        // something is attached, otherwise one of those that made up the mode.
        const StatusCode s = (in.at[-1] & 2)
                                 ? vok->sendPacket(p.me(), binding, filter, 77, header, packet, mode)
                                 : vok->indicatePacket(p.me(), binding, filter, 77, header, packet,
                                                       p.length(in), mode);
        // A refused injection must not call back, so its entry is still there to remove. Left in
        // the list, the packet would stay unusable and the final check would abort.
        if (s != StatusSuccess) walking->erase(std::find(walking->begin(), walking->end(), packet));
        // A queued walk ends on a DPC; the header must live until then.
        platform::waitForIdleDpcs();
        break;
    }
    case 24: {
        PNDIS_PACKET packet = p.packet(in);
        if (packet != nullptr) vok->resumePacket(p.me(), packet, pick(in, kVerdicts));
        break;
    }
    case 25: {  // a request of the plugin's own (the adapter answers at once)
        const std::size_t slot = in.byte() % p.requests.size();
        NDIS_REQUEST& r = p.requests[slot];
        std::memset(&r, 0, sizeof r);
        r.RequestType = (in.byte() & 1) ? NdisRequestSetInformation : NdisRequestQueryInformation;
        // The query member is filled for a set request as well: in NDIS_REQUEST both union members
        // begin with the OID, the buffer and its length.
        r.DATA.QUERY_INFORMATION.Oid = (in.byte() & 0x80) ? in.word() : pick(in, kOids);
        r.DATA.QUERY_INFORMATION.InformationBuffer = p.answer[slot];
        r.DATA.QUERY_INFORMATION.InformationBufferLength = in.byte() % (sizeof p.answer[slot] + 1);
        in.take(p.answer[slot], sizeof p.answer[slot]);
        vok->request(p.me(), binding, &r);
        break;
    }
    case 26: {  // a status, of any code, with fuzzed bytes
        const ULONG code = in.word();
        const ULONG n = in.byte() % 128;
        in.take(p.area, n);
        vok->indicateStatus(p.me(), binding, code, n != 0 ? p.area : nullptr, n, pick(in, {1u, 8u, 0u, 3u}));
        break;
    }
    case 27: {  // attach to AllTraffic or the post-scan filter, or detach
        FilterContext* filter = static_cast<FilterContext*>((in.byte() & 1) ? DrvContext->allTrafficFilter
                                                                             : DrvContext->postScanFilter);
        // The same operation toggles: a filter not in the list is attached, one in it is detached.
        // After a failed detach the entry stays, so the final cleanup tries again.
        auto it = std::find(p.attached.begin(), p.attached.end(), filter);
        if (it == p.attached.end()) {
            // Cookie 0 is the injector's own completion: attachments take others.
            if (vok->attachFilter(p.me(), in.byte() | 1u, filter) == StatusSuccess) p.attached.push_back(filter);
        } else if (vok->detachFilter(p.me(), filter) == StatusSuccess) {
            p.attached.erase(it);
        }
        break;
    }
    case 28: {  // what the plugin may ask of the binding
        ULONG value = 0;
        PUCHAR address = nullptr;
        PCHAR text = nullptr;
        vok->queryCurrentLookahead(p.me(), binding, &value);
        vok->queryMaximumTotalSize(p.me(), binding, &value);
        vok->queryMedium(p.me(), binding, &value);
        vok->queryLinkState(p.me(), binding, &value);
        vok->queryCurrentAddress(p.me(), binding, &address, &value);
        vok->queryAdapterName(p.me(), binding, &text);
        vok->queryProtocolName(p.me(), binding, &text);
        vok->queryFilterCount(p.me(), &value);
        break;
    }
    case 29: {  // the copying queries, into room of a fuzzed size
        // 0 to 2048 inclusive: the service may be told of no room at all, but not of more than
        // `area` has.
        ULONG room = in.word() % (sizeof p.area + 1);
        switch (in.byte() % 4) {
        case 0: vok->copyAddressTable(p.me(), binding, p.area, &room); break;
        case 1: vok->copyCurrentAddress(p.me(), binding, p.area, &room); break;
        case 2: vok->copyAdapterName(p.me(), binding, p.area, &room); break;
        default: vok->copyProtocolName(p.me(), binding, p.area, &room); break;
        }
        break;
    }
    case 30: {
        // The scene has a single binding, so the lookup may answer null or that one; a different
        // handle aborts.
        NDIS_HANDLE found = vok->findBinding(p.me(), in.word() % 4);
        if (found != nullptr && found != binding) std::abort();
        NDIS_HANDLE all[8];
        ULONG count = in.byte() % 9;
        vok->enumerateBindings(p.me(), all, &count);
        break;
    }
    default: {
        FilterContext* filters[64];
        ULONG count = in.byte() % 65;
        if (in.byte() & 1) vok->enumerateFilters(p.me(), filters, &count);
        else vok->enumeratePluginFilters(p.me(), filters, &count);
        break;
    }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::abortOnFindings();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Input in{data, size};
    fuzz::withScene([&](world::Scene& scene) {
        world::Adapter& nic = scene.addAdapter({.deviceName = "\\Device\\{FUZZ-NIC}"});
        world::UpperProtocol& tcpip = scene.addUpperProtocol();
        scene.bind();
        NDIS_HANDLE binding = nullptr;
        {
            // The list entry itself serves as the binding handle. With one adapter and one
            // protocol bound, the first entry is the one wanted. The lock covers just the lookup,
            // while the handle is used until the plugin disconnects.
            List* list = DrvContext->bindingList;
            WinLockAcquire(&list->lock);
            PVOID e = nullptr;
            ListFirst(&e, list);
            binding = e;
            WinLockRelease(&list->lock);
        }
        if (binding == nullptr) std::abort();

        // The callbacks reach this local list through the global pointer, which must therefore be
        // set before the plugin connects and cleared before the list goes out of scope.
        std::vector<PNDIS_PACKET> walks;
        walking = &walks;
        // Built in place and not moved afterwards: the registration points at members of this same
        // object, which must stay valid until VokDisconnect.
        auto plugin = std::make_unique<Plugin>();
        Plugin& p = *plugin;
        p.characteristics.version = PluginInterfaceVersion;
        p.characteristics.packetPoolSize = 8;
        p.characteristics.bufferPoolSize = 32;
        p.characteristics.callbacks[CallbackFilterSend] = reinterpret_cast<PVOID>(&Send);
        p.characteristics.callbacks[CallbackFilterSendComplete] = reinterpret_cast<PVOID>(&SendComplete);
        p.characteristics.callbacks[CallbackFilterReceive] = reinterpret_cast<PVOID>(&Receive);
        p.characteristics.callbacks[CallbackFilterRelease] = reinterpret_cast<PVOID>(&Release);
        p.characteristics.callbacks[CallbackRequestComplete] = reinterpret_cast<PVOID>(&RequestComplete);
        p.characteristics.callbacks[CallbackNotify] = reinterpret_cast<PVOID>(&Notify);
        p.registration.tag = TagPlugin;
        p.registration.name = &p.name;
        p.registration.characteristics = &p.characteristics;
        p.registration.objectReference = reinterpret_cast<PVOID*>(&p.file);
        if (!NT_SUCCESS(VokConnect(&p.registration, &p.file))) std::abort();
        p.vok = VokServices(&p.registration);

        // At most 256 operations; the rest of a longer input is not read.
        for (int n = 0; n < 256 && in.left > 0; ++n) step(in, p, binding);

        // Everything settles, then the plugin gives back what it holds.
        platform::waitForIdleDpcs();
        // The adapter and TCP/IP may still hold injected packets. Handing them back can queue
        // further DPCs, hence the second wait. An entry left in walks after that means a
        // completion that did not come, and its packet could not be freed.
        nic.settle();
        tcpip.returnPackets();
        platform::waitForIdleDpcs();
        if (!walks.empty()) std::abort();
        // Detaching comes first, so that the filters stop calling the plugin before its objects
        // go. Packets take their chained buffers with them, which is why the loops after theirs
        // cover free-standing buffers alone.
        for (FilterContext* f : p.attached) p.vok->detachFilter(p.me(), f);
        for (PNDIS_PACKET packet : p.packets)
            if (p.vok->freePacket(p.me(), packet, VokBufferCopy) != StatusSuccess) std::abort();
        for (PNDIS_BUFFER b : p.buffers)
            if (p.vok->freeBuffer(p.me(), b, VokBufferCopy) != StatusSuccess) std::abort();
        for (PNDIS_BUFFER b : p.described)
            if (p.vok->freeBuffer(p.me(), b, VokBufferDescribe) != StatusSuccess) std::abort();
        for (PVOID block : p.memory)
            if (p.vok->freeMemory(p.me(), block) != StatusSuccess) std::abort();
        VokDisconnect(&p.registration, &p.file);
        // A callback during the teardown of the scene then finds null in walkEnded instead of a
        // list that no longer exists.
        walking = nullptr;
    });
    return 0;
}
