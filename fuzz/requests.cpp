// Requests and status from outside: a scene of VOK between an Ethernet
// adapter and an NDISWAN adapter whose answers are fuzzed, TCP/IP above
// issuing fuzzed queries and sets, and the adapters indicating fuzzed status
// (WAN line-up records among them, their pointers aimed at fuzzed bytes).
// Each input gets a scene of its own, so no state (a power state set to
// sleep, an answer replaced) carries over to the next. Nothing may fault,
// break a platform rule, leave a request uncompleted or leave anything
// behind.
//
// Input: answers first (a count byte; per answer an OID index byte, a
// status byte, a length byte and the bytes), then operations until the
// input ends (an operation byte, then its arguments).
#include <platform/ndis_world.h>
#include <platform/registry.h>
#include <platform/verifier.h>
#include <world/scene.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "context.h"
#include "input.h"
#include "entry.h"
#include "input_scene.h"

namespace {

// The OIDs the driver and the protocols care about, and a few others.
const NDIS_OID kOids[] = {
    OID_GEN_MAXIMUM_LOOKAHEAD, OID_GEN_MAXIMUM_FRAME_SIZE, OID_GEN_MAXIMUM_TOTAL_SIZE, OID_GEN_CURRENT_LOOKAHEAD,
    OID_GEN_CURRENT_PACKET_FILTER, OID_GEN_LINK_SPEED, OID_GEN_MEDIA_SUPPORTED, OID_GEN_MEDIA_IN_USE,
    OID_GEN_MEDIA_CONNECT_STATUS, OID_GEN_MAC_OPTIONS, OID_GEN_MAXIMUM_SEND_PACKETS, OID_GEN_NETWORK_LAYER_ADDRESSES,
    OID_GEN_VENDOR_DESCRIPTION, OID_802_3_CURRENT_ADDRESS, OID_802_3_PERMANENT_ADDRESS, OID_802_3_MULTICAST_LIST,
    OID_802_3_MAXIMUM_LIST_SIZE, OID_WAN_CURRENT_ADDRESS, OID_WAN_GET_INFO, OID_WAN_MEDIUM_SUBTYPE,
    OID_PNP_CAPABILITIES, OID_PNP_SET_POWER, OID_PNP_QUERY_POWER, OID_TCP_TASK_OFFLOAD, OID_GEN_VLAN_ID,
    OID_GEN_PROTOCOL_OPTIONS, 0xFFFFFFFF,
};
const NDIS_STATUS kAnswers[] = {NDIS_STATUS_SUCCESS, NDIS_STATUS_NOT_SUPPORTED, NDIS_STATUS_INVALID_LENGTH,
                                NDIS_STATUS_FAILURE, NDIS_STATUS_RESOURCES, NDIS_STATUS_BUFFER_TOO_SHORT};
const NDIS_STATUS kStatuses[] = {NDIS_STATUS_MEDIA_CONNECT, NDIS_STATUS_MEDIA_DISCONNECT, NDIS_STATUS_RESET_START,
                                 NDIS_STATUS_RESET_END, NDIS_STATUS_WAN_LINE_UP, NDIS_STATUS_WAN_LINE_DOWN,
                                 NDIS_STATUS_WAN_FRAGMENT};

NDIS_OID oidOf(fuzz::Input& in)
{
    const std::uint8_t b = in.byte();
    return b < sizeof kOids / sizeof kOids[0] ? kOids[b] : 0x00010000u | b;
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
        world::Adapter& nic = scene.addAdapter({.deviceName = "\\Device\\{FUZZ-NIC}",
                                                .answers = (in.byte() & 1) ? world::Answer::Pending
                                                                           : world::Answer::Immediate});
        world::Adapter& wan = scene.addAdapter({.medium = NdisMediumWan, .deviceName = "\\Device\\NDISWANIP"});
        world::Adapter* adapters[] = {&nic, &wan};
        for (unsigned n = in.byte() % 8; n > 0; --n) {
            world::Adapter* a = adapters[in.byte() & 1];
            const NDIS_OID oid = oidOf(in);
            const NDIS_STATUS status = kAnswers[in.byte() % (sizeof kAnswers / sizeof kAnswers[0])];
            a->setAnswer(oid, status, in.bytes(in.byte()));
        }
        world::UpperProtocol& tcpip = scene.addUpperProtocol();
        scene.bind();
        for (world::Adapter* a : adapters) a->settle();

        while (in.left > 0) {
            const std::uint8_t op = in.byte();
            world::Adapter* a = adapters[op & 1];
            const std::string upper = scene.upperNameOf(*a);
            switch ((op >> 1) % 4) {
            case 0: {  // a query from above, of any length
                const NDIS_OID oid = oidOf(in);
                if (tcpip.boundTo(upper) && tcpip.query(upper, oid, in.byte()).status == NDIS_STATUS_PENDING)
                    std::abort();
                break;
            }
            case 1: {  // a set from above with fuzzed bytes
                const NDIS_OID oid = oidOf(in);
                std::vector<UCHAR> bytes = in.bytes(in.byte());
                if (tcpip.boundTo(upper) && tcpip.set(upper, oid, bytes).status == NDIS_STATUS_PENDING) std::abort();
                break;
            }
            case 2: {  // a status indication with fuzzed bytes
                const std::uint8_t which = in.byte();
                const NDIS_STATUS status =
                    which < sizeof kStatuses / sizeof kStatuses[0] ? kStatuses[which] : in.word();
                std::vector<UCHAR> bytes = in.bytes(in.byte());
                a->indicateStatus(status, bytes.empty() ? nullptr : bytes.data(), UINT(bytes.size()));
                break;
            }
            case 3: {  // a WAN line-up record, its pointers aimed at fuzzed bytes
                NDIS_WAN_LINE_UP up{};
                std::vector<UCHAR> fields = in.bytes(sizeof up);
                if (!fields.empty()) std::memcpy(&up, fields.data(), fields.size());
                std::vector<UCHAR> protocol = in.bytes(in.byte());
                std::vector<UCHAR> name = in.bytes(in.byte() & ~1u);
                up.ProtocolBuffer = protocol.empty() ? nullptr : protocol.data();
                up.ProtocolBufferLength = ULONG(protocol.size());
                up.DeviceName.Buffer = name.empty() ? nullptr : reinterpret_cast<PWSTR>(name.data());
                up.DeviceName.Length = USHORT(name.size());
                up.DeviceName.MaximumLength = USHORT(name.size());
                wan.indicateStatus(NDIS_STATUS_WAN_LINE_UP, &up, sizeof up);
                break;
            }
            }
            for (world::Adapter* each : adapters) each->settle();
        }
    });
    return 0;
}
