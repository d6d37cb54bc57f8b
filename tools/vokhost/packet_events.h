// What the replay loop tells an observer about each packet it moves: when it
// starts with one (the frame as the capture holds it) and when it is done
// with it (what reached the edges meanwhile). Both calls come from the
// replay loop's thread, in packet order, the done call before the next
// packet starts. Without an observer the loop pays one test per packet.
#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace vokhost {

enum class PacketDirection {
    Receive,  // indicated by an adapter, on its way up to the protocol
    Send,     // sent by the upper protocol, on its way down to an adapter
};

struct PacketStart {
    std::uint64_t number;                  // the capture's record number, from 1
    PacketDirection direction;
    std::span<const unsigned char> frame;  // the bytes captured, MAC header first
    std::uint32_t originalLength;          // the frame's length on the captured wire (>= frame.size())
    std::int64_t seconds;                  // the capture's time stamp
    std::uint32_t microseconds;
    const std::string& adapter;            // the adapter's device name ("\Device\...")
};

struct PacketEnd {
    std::uint64_t number;
    PacketDirection direction;
    bool accepted;                  // the adapter indicated it / the protocol's send was taken
    std::uint32_t reachedProtocol;  // frames that reached the protocol while the packet moved
    std::uint32_t reachedWire;      // frames that reached an adapter's wire meanwhile
    bool outstanding;               // not given back yet when the loop moved on (held, or a pending send)
};

class PacketEvents {
public:
    virtual ~PacketEvents() = default;
    // Whether the observer takes the per-packet calls at all; asked once,
    // before the first packet.
    virtual bool wantsPackets() const { return true; }
    virtual void packetStarted(const PacketStart& packet) = 0;
    virtual void packetDone(const PacketEnd& packet) = 0;
    // Called while the end-of-run summary is printed, after the packet
    // counts: a section of the observer's own (verdicts per plugin).
    virtual void printSummary() {}
};

}  // namespace vokhost
