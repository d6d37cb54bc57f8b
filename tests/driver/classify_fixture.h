// Frames, packets and filter descriptions for the matching and
// classification tests: frames built from their fields, driver packets whose
// MAC header is a separate descriptor (as the paths hand them to
// classification), and descriptions laid out as the create-filter service
// copies them (one block of the owner's memory).
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "api_packet.h"
#include "binding.h"
#include "classify.h"
#include "filter.h"
#include "match.h"
#include "packet_fixture.h"
#include "plugin_fixture.h"

namespace vok_test {

inline USHORT wire16(unsigned v) { return static_cast<USHORT>(((v & 0xFF) << 8) | ((v >> 8) & 0xFF)); }
inline ULONG ip(unsigned a, unsigned b, unsigned c, unsigned d) { return a | (b << 8) | (c << 16) | (d << 24); }

using Bytes = std::vector<UCHAR>;

inline void put16(Bytes& f, size_t at, unsigned v)
{
    f[at] = static_cast<UCHAR>(v >> 8);
    f[at + 1] = static_cast<UCHAR>(v);
}
inline void put32(Bytes& f, size_t at, ULONG wireValue) { std::memcpy(&f[at], &wireValue, 4); }

// An Ethernet (DIX) frame: 14-byte header of type `type`, then `data`.
inline Bytes ethernet(unsigned type, const Bytes& data)
{
    Bytes f(14, 0);
    for (int i = 0; i < 6; i++) f[i] = static_cast<UCHAR>(0x10 + i), f[6 + i] = static_cast<UCHAR>(0x20 + i);
    put16(f, 12, type);
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

// An IPv4 header (20 bytes, protocol `protocol`) followed by `transport`.
inline Bytes ipv4(unsigned protocol, ULONG source, ULONG destination, const Bytes& transport)
{
    Bytes p(20, 0);
    p[0] = 0x45;
    put16(p, 2, static_cast<unsigned>(20 + transport.size()));
    p[8] = 64;
    p[9] = static_cast<UCHAR>(protocol);
    put32(p, 12, source);
    put32(p, 16, destination);
    p.insert(p.end(), transport.begin(), transport.end());
    return p;
}

// A 20-byte TCP header with `flags`, then `payload`.
inline Bytes tcp(unsigned sourcePort, unsigned destinationPort, unsigned flags, const Bytes& payload = {})
{
    Bytes t(20, 0);
    put16(t, 0, sourcePort);
    put16(t, 2, destinationPort);
    t[12] = 0x50;
    t[13] = static_cast<UCHAR>(flags);
    t.insert(t.end(), payload.begin(), payload.end());
    return t;
}

inline Bytes udp(unsigned sourcePort, unsigned destinationPort, const Bytes& payload = {})
{
    Bytes u(8, 0);
    put16(u, 0, sourcePort);
    put16(u, 2, destinationPort);
    put16(u, 4, static_cast<unsigned>(8 + payload.size()));
    u.insert(u.end(), payload.begin(), payload.end());
    return u;
}

inline Bytes text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// The TCP/IPv4 frame 10.0.0.1:sp -> 10.0.0.2:dp.
inline Bytes tcpFrame(unsigned sp, unsigned dp, unsigned flags = 0x10, const Bytes& payload = {})
{
    return ethernet(0x0800, ipv4(6, ip(10, 0, 0, 1), ip(10, 0, 0, 2), tcp(sp, dp, flags, payload)));
}

// A driver packet made of a frame: the first `headerLength` bytes in a
// header descriptor of their own, the rest in the packet's buffers, cut at
// `cuts` (data offsets), each piece in its own memory so no two buffers are
// adjacent.
class FramePacket {
public:
    FramePacket(const Bytes& frame, ULONG headerLength, const std::vector<ULONG>& cuts = {})
    {
        PluginRegistration* system = ApiSystemOwner();
        header_.assign(frame.begin(), frame.begin() + headerLength);
        EXPECT_EQ(ApiAllocateBuffer(system, headerLength, header_.data(), &header, ApiModeDescribe), StatusSuccess);
        EXPECT_EQ(ApiAllocatePacket(system, 0, &packet), StatusSuccess);
        std::vector<ULONG> edges{headerLength};
        for (ULONG c : cuts) edges.push_back(headerLength + c);
        edges.push_back(static_cast<ULONG>(frame.size()));
        pieces_.reserve(edges.size());
        for (size_t i = 0; i + 1 < edges.size(); i++) {
            if (edges[i + 1] <= edges[i]) continue;
            pieces_.emplace_back(frame.begin() + edges[i], frame.begin() + edges[i + 1]);
            PNDIS_BUFFER buffer = nullptr;
            EXPECT_EQ(ApiAllocateBuffer(system, static_cast<ULONG>(pieces_.back().size()), pieces_.back().data(),
                                        &buffer, ApiModeDescribe),
                      StatusSuccess);
            ApiChainBufferAtBack(system, packet, buffer);
        }
    }
    ~FramePacket()
    {
        PluginRegistration* system = ApiSystemOwner();
        EXPECT_EQ(ApiFreePacket(system, packet, ApiModeDescribe), StatusSuccess);
        EXPECT_EQ(ApiFreeBuffer(system, header, ApiModeDescribe), StatusSuccess);
    }
    FramePacket(const FramePacket&) = delete;
    FramePacket& operator=(const FramePacket&) = delete;

    // The ranks on the visit list, head to tail.
    std::vector<ULONG> visits() const
    {
        std::vector<ULONG> out;
        for (VisitEntry* e = PktContext(packet)->visitedHead; e != nullptr; e = e->nextEntry) out.push_back(e->orderKey);
        return out;
    }
    // Drops the visit list (and its filter references).
    void clearVisits() { PktReleaseVisits(packet); }

    PNDIS_PACKET packet = nullptr;
    PNDIS_BUFFER header = nullptr;

private:
    Bytes header_;
    std::vector<Bytes> pieces_;
};

// One node of a description under construction.
struct Node {
    FilterTerm term{};
    Bytes content;
};

inline Node op(ULONG opcode)
{
    Node n;
    n.term.opcode = opcode;
    return n;
}
inline Node negated(Node n)
{
    n.term.opcode |= 0x1;
    return n;
}
inline Node sourcePort(unsigned port)
{
    Node n;
    n.term.opcode = OpTerm;
    n.term.fieldFlags = TermSourcePort;
    n.term.sourcePort = wire16(port);
    return n;
}
inline Node destinationPort(unsigned port)
{
    Node n;
    n.term.opcode = OpTerm;
    n.term.fieldFlags = TermDestinationPort;
    n.term.destinationPort = wire16(port);
    return n;
}
// Extended "tcp port P": protocol 6, source port P in either direction.
inline Node eitherPort(unsigned port, unsigned protocol = 6)
{
    Node n = sourcePort(port);
    n.term.fieldFlags |= TermProtocol | TermEitherDirection;
    n.term.protocol = static_cast<USHORT>(protocol);
    n.term.eitherDirection = EitherPort;
    return n;
}
inline Node protocol(unsigned p)
{
    Node n;
    n.term.opcode = OpTerm;
    n.term.fieldFlags = TermProtocol;
    n.term.protocol = static_cast<USHORT>(p);
    return n;
}
// Content `bytes` at `offset` (fixed) or in offset .. end (window).
inline Node content(const Bytes& bytes, ULONG offset, ULONG end = 0, ULONG base = 0)
{
    Node n;
    n.term.opcode = OpTerm;
    n.term.fieldFlags = (end == 0 ? TermContentFixed : TermContentWindow) | base;
    n.term.contentOffset = offset;
    n.term.contentEnd = end;
    n.term.contentLength = static_cast<ULONG>(bytes.size());
    n.content = bytes;
    return n;
}

// A description in one block of `owner`'s memory (null owner: the
// SystemHandle's), terms linked in order, content bytes behind the terms.
inline FilterDescription* makeDescription(ULONG kind, const std::vector<Node>& nodes, PVOID owner = nullptr,
                                   const char* adapterName = nullptr, FilterContext* base = nullptr)
{
    if (owner == nullptr) owner = DrvContext->systemHandle;
    size_t size = sizeof(FilterDescription) + nodes.size() * sizeof(FilterTerm);
    for (const Node& n : nodes) size += (n.content.size() + 7) & ~size_t(7);
    const size_t nameAt = size;
    if (adapterName != nullptr) size += std::strlen(adapterName) + 1;
    auto* d = static_cast<FilterDescription*>(DrvAllocatePluginMemory(static_cast<ULONG>(size), owner));
    EXPECT_NE(d, nullptr);
    std::memset(d, 0, size);
    auto* terms = reinterpret_cast<FilterTerm*>(d + 1);
    auto* bytes = reinterpret_cast<UCHAR*>(terms + nodes.size());
    for (size_t i = 0; i < nodes.size(); i++) {
        terms[i] = nodes[i].term;
        terms[i].next = i + 1 < nodes.size() ? &terms[i + 1] : nullptr;
        if (!nodes[i].content.empty()) {
            std::memcpy(bytes, nodes[i].content.data(), nodes[i].content.size());
            terms[i].content = bytes;
            bytes += (nodes[i].content.size() + 7) & ~size_t(7);
        }
    }
    d->kind = kind;
    d->version = 1;
    d->firstTerm = nodes.empty() ? nullptr : terms;
    d->termCount = static_cast<ULONG>(nodes.size());
    d->baseFilter = base;
    if (adapterName != nullptr) {
        d->adapterName = reinterpret_cast<PCHAR>(d) + nameAt;
        std::strcpy(d->adapterName, adapterName);
    }
    return d;
}

// A test with the driver context, an Ethernet Binding and a registered
// plugin, creating filters as the create-filter service does.
class ClassifyTest : public PacketTest {
protected:
    void SetUp() override
    {
        PacketTest::SetUp();
        std::memset(&binding_, 0, sizeof binding_);
        binding_.headerKind = 0;
        binding_.headerTypePosition = 12;
        plugin_ = std::make_unique<TestPlugin>(u"Five", PluginInterfaceVersion, false);
        FiltResetClassifyCounters();
    }
    void TearDown() override
    {
        for (FilterContext* f : filters_) {
            f->refCount -= 1;
            FiltDelete(f, plugin_->get());
        }
        filters_.clear();
        plugin_.reset();
        PacketTest::TearDown();
    }

    // Creates a filter of `description` (owned by the plugin) and attaches
    // the plugin to it; answers the attachment.
    FilterAttachment* attach(FilterDescription* description, FilterContext** out = nullptr)
    {
        FilterContext* context = nullptr;
        EXPECT_EQ(FiltCreateClassified(FilterTypePlugin, description, &context), StatusSuccess);
        if (context == nullptr) return nullptr;
        context->owner = plugin_->get();
        context->refCount += 1;
        filters_.push_back(context);
        if (out != nullptr) *out = context;
        FilterAttachment* attachment = nullptr;
        EXPECT_EQ(FiltAttach(context, plugin_->get(), &attachment, 0), StatusSuccess);
        return attachment;
    }
    FilterDescription* owned(ULONG kind, const std::vector<Node>& nodes, const char* adapter = nullptr,
                             FilterContext* base = nullptr)
    {
        return makeDescription(kind, nodes, plugin_->get(), adapter, base);
    }

    // Classifies `p` in `direction`; answers the ranks visited.
    std::vector<ULONG> classify(FramePacket& p, ULONG direction = PktDirectionSend,
                                FilterAttachment* reference = nullptr, ULONG flags = 0)
    {
        p.clearVisits();
        EXPECT_EQ(FiltClassifyPacket(reference, direction, p.header, p.packet, flags, &binding_), StatusSuccess);
        return p.visits();
    }

    PacketKey keyOf(FramePacket& p)
    {
        PacketKey key;
        FiltExtractKey(p.header, p.packet, &binding_, &key);
        return key;
    }

    Binding binding_;
    std::unique_ptr<TestPlugin> plugin_;
    std::vector<FilterContext*> filters_;
};

}  // namespace vok_test
