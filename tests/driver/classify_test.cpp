// Filing and classification: where each description is filed, what a
// packet collects through the indexes, twins and the general list, the
// reference-attachment rule, and unfiling.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>

#include "classify_fixture.h"
#include "filing.h"

namespace {

using namespace vok_test;

// Files filters through attach(), runs built frames through classify() and compares the attachment
// ranks left on the packet's visit list. The tests also read a filter's container, twin and
// matchTerm to see which index or list took it, since a right verdict alone would not tell an
// index hit from a walk of the general list. A packet with visits holds filter references, so the
// tests clear them before the fixture's TearDown deletes the filters. The two helpers here read
// the driver's shared containers without taking a lock.
class ClassifyFilingTest : public ClassifyTest {
protected:
    static ULONG count(HashTable* index) { return index->count; }
    // Walks the containerNext chain from the list's head, so an empty list gives 0. The two
    // special filters, AllTraffic and PostScan, live on this list too, which is why a test that
    // adds nothing to it expects 2.
    static ULONG generalCount()
    {
        ULONG n = 0;
        for (auto* c = static_cast<FilterContext*>(DrvContext->generalFilterList->head); c != nullptr;
             c = c->containerNext)
            n++;
        return n;
    }
};

TEST_F(ClassifyFilingTest, OnlySpecialFiltersNeedNoKey)
{
    FilterAttachment* all = nullptr;
    FilterAttachment* post = nullptr;
    // The last argument places the attachments in order, 1 before 2. The expected vector below is
    // compared element by element, so this order is part of the check.
    ASSERT_EQ(FiltAttach(static_cast<FilterContext*>(DrvContext->allTrafficFilter), plugin_->get(), &all, 1),
              StatusSuccess);
    ASSERT_EQ(FiltAttach(static_cast<FilterContext*>(DrvContext->postScanFilter), plugin_->get(), &post, 2),
              StatusSuccess);
    FramePacket p(tcpFrame(80, 5000), 14);
    EXPECT_EQ(classify(p), (std::vector<ULONG>{all->rank, post->rank}));
    // The packet is collected by both filters although no key was extracted: neither filter has a
    // field to compare, and no index holds a filter that would need one.
    EXPECT_EQ(FiltClassifyCounters()->keysExtracted, 0u);
    EXPECT_EQ(PktContext(p.packet)->attachmentTable, DrvContext->attachmentRanking);
    EXPECT_EQ(PktContext(p.packet)->direction, PktDirectionSend);
    // The visits refer to these two filters, so they go before the attachments are detached.
    p.clearVisits();
    FiltDetach(all);
    FiltDetach(post);
}

TEST_F(ClassifyFilingTest, NoAttachmentNoWork)
{
    FramePacket p(tcpFrame(80, 5000), 14);
    EXPECT_TRUE(classify(p, PktDirectionReceive).empty());
    // The direction is recorded on the packet even when nothing is collected.
    EXPECT_EQ(PktContext(p.packet)->direction, PktDirectionReceive);
    EXPECT_EQ(FiltClassifyCounters()->generalEvaluations, 0u);
}

TEST_F(ClassifyFilingTest, SourcePortFilterIsFoundOnlyThroughItsBucket)
{
    FilterContext* context = nullptr;
    FilterAttachment* a = attach(owned(DescriptionSimple, {sourcePort(80)}), &context);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(context->container, DrvContext->sourcePortIndex);
    // The match term points into the description's own block and is no copy, so the description
    // has to live as long as the filed filter.
    EXPECT_EQ(context->matchTerm, context->description->firstTerm);
    EXPECT_EQ(generalCount(), 2u);  // the special filters only

    FramePacket from80(tcpFrame(80, 5000), 14);
    EXPECT_EQ(classify(from80), (std::vector<ULONG>{a->rank}));
    // One entry in the bucket gives one comparison; the two special filters on the general list do
    // not count here.
    EXPECT_EQ(FiltClassifyCounters()->indexComparisons, 1u);
    // The counters are reset for each port, so the expected values are per packet. A key is still
    // extracted each time because the index is not empty. Port 1104 lands in the bucket that holds
    // port 80, yet makes no comparison: an entry with another port is passed over before its term
    // is compared.
    for (unsigned port : {81u, 1104u, 0u}) {  // 1104 = 80 + 1024 shares port 80's bucket
        FiltResetClassifyCounters();
        FramePacket other(tcpFrame(port, 5000), 14);
        EXPECT_TRUE(classify(other).empty()) << port;
        EXPECT_EQ(FiltClassifyCounters()->keysExtracted, 1u);
        EXPECT_EQ(FiltClassifyCounters()->indexComparisons, 0u) << port;
    }
    from80.clearVisits();
}

TEST_F(ClassifyFilingTest, MaskedOrNegatedOneTermFiltersGoElsewhere)
{
    // Masked source port with a destination address: the address index.
    Node maskedWithAddress = sourcePort(80);
    // A masked port stands for a set of values and cannot choose one bucket, so the exact
    // destination address does. The mask 0xFFFF keeps all bits of the port, which shows that the
    // flag decides the filing and not the mask's value.
    maskedWithAddress.term.fieldFlags |= TermSourcePortMasked | TermDestinationAddress;
    maskedWithAddress.term.sourcePortMask = 0xFFFF;
    maskedWithAddress.term.destinationAddress = ip(10, 0, 0, 2);
    FilterContext* extended = nullptr;
    attach(owned(DescriptionExtended, {maskedWithAddress}), &extended);
    EXPECT_EQ(extended->container, DrvContext->destinationAddressIndex);
    // Masked alone: the general list.
    Node masked = sourcePort(80);
    // With the mask flag set, the term has no exact field left to file it under.
    masked.term.fieldFlags |= TermSourcePortMasked;
    masked.term.sourcePortMask = 0xFF00;
    FilterContext* general = nullptr;
    attach(owned(DescriptionExtended, {masked}), &general);
    EXPECT_EQ(general->container, DrvContext->generalFilterList);
    // Negated: the general list, where the negation is applied.
    FilterContext* negatedPort = nullptr;
    // A bucket lookup finds packets that have port 80, while this filter wants those that do not,
    // so no single bucket could serve it.
    FilterAttachment* n = attach(owned(DescriptionSimple, {negated(sourcePort(80))}), &negatedPort);
    EXPECT_EQ(negatedPort->container, DrvContext->generalFilterList);
    FramePacket from80(tcpFrame(80, 5000), 14);
    FramePacket from81(tcpFrame(81, 5000), 14);
    std::vector<ULONG> v80 = classify(from80);
    std::vector<ULONG> v81 = classify(from81);
    // Counts one rank instead of comparing whole vectors, because other filters of this test match
    // as well: the first one takes the frame from port 80 to 10.0.0.2.
    EXPECT_EQ(std::count(v80.begin(), v80.end(), n->rank), 0);
    EXPECT_EQ(std::count(v81.begin(), v81.end(), n->rank), 1);
    // Content, and a base filter: never in an index.
    FilterContext* withContent = nullptr;
    // Offset 54 is the first payload byte of a TCP frame built by the fixture: 14 bytes Ethernet,
    // 20 bytes IPv4, 20 bytes TCP. The exact source port added below would be enough for the index
    // by itself; the content keeps the filter out of it.
    Node portAndContent = content(text("GET"), 54);
    portAndContent.term.fieldFlags |= TermSourcePort;
    portAndContent.term.sourcePort = wire16(80);
    attach(owned(DescriptionExtended, {portAndContent}), &withContent);
    EXPECT_EQ(withContent->container, DrvContext->generalFilterList);
    FilterContext* based = nullptr;
    // The same single term was indexed in the test before this one. The only difference is the
    // base filter in the last argument, so that alone sends it to the general list.
    attach(owned(DescriptionSimple, {sourcePort(80)}, nullptr, negatedPort), &based);
    EXPECT_EQ(based->container, DrvContext->generalFilterList);
    from80.clearVisits();
    from81.clearVisits();
}

// A simple term passes over its either-direction, mask and direction bits:
// it is filed by its first exact field and found for exactly the packets its
// evaluation selects.
TEST_F(ClassifyFilingTest, SimpleTermsWithModifiersAreIndexed)
{
    Node either = sourcePort(80);
    // In an extended description this bit would bring a twin under the destination port. In a
    // simple one it has no effect, hence the null twin below.
    either.term.fieldFlags |= TermEitherDirection;
    either.term.eitherDirection = EitherPort;
    FilterContext* byPort = nullptr;
    FilterAttachment* p = attach(owned(DescriptionSimple, {either}), &byPort);
    EXPECT_EQ(byPort->container, DrvContext->sourcePortIndex);
    EXPECT_EQ(byPort->twin, nullptr);
    Node masked = sourcePort(53);
    // The masked source port is skipped as a filing field, and the destination address is the
    // first exact one. The term also carries a direction, which a simple description passes over
    // like the either-direction bit.
    masked.term.fieldFlags |= TermSourcePortMasked | TermDestinationAddress | TermDirectionBound | TermEitherDirection;
    masked.term.eitherDirection = EitherPort;
    masked.term.sourcePortMask = 0xFFFF;
    masked.term.destinationAddress = ip(10, 0, 0, 2);
    masked.term.direction = DirectionReceive;
    FilterContext* byAddress = nullptr;
    FilterAttachment* m = attach(owned(DescriptionSimple, {masked}), &byAddress);
    EXPECT_EQ(byAddress->container, DrvContext->destinationAddressIndex);

    FramePacket from80(tcpFrame(80, 5000), 14);
    FramePacket to80(tcpFrame(5000, 80), 14);
    FramePacket from53(tcpFrame(53, 5000), 14);
    EXPECT_EQ(classify(from80), (std::vector<ULONG>{p->rank}));
    // The same packet object is used again: classify() drops the earlier visits first, so the
    // result is that of this call alone.
    EXPECT_EQ(classify(from80, PktDirectionReceive), (std::vector<ULONG>{p->rank}));
    EXPECT_TRUE(classify(to80).empty());
    // The term is bound to the receive direction, but the packet is sent and still collected.
    EXPECT_EQ(classify(from53, PktDirectionSend), (std::vector<ULONG>{m->rank}));
    FramePacket to53(tcpFrame(5000, 53), 14);  // reaches the term through the address's bucket
    EXPECT_TRUE(classify(to53).empty());
    from80.clearVisits();
    from53.clearVisits();
}

// The filter is filed under source port 80 and its twin under destination port 80, so a packet
// from or to that port needs one bucket lookup per index and no second term. The frame with port
// 80 on both sides is found through both entries and must still be visited once.
TEST_F(ClassifyFilingTest, EitherDirectionFilterIsFoundThroughItsTwinAndVisitedOnce)
{
    FilterContext* context = nullptr;
    FilterAttachment* a = attach(owned(DescriptionExtended, {eitherPort(80)}), &context);
    ASSERT_NE(context->twin, nullptr);
    FilterContext* twin = context->twin;
    EXPECT_EQ(context->container, DrvContext->sourcePortIndex);
    EXPECT_EQ(twin->container, DrvContext->destinationPortIndex);
    // Both entries share the attachments, so a hit through the twin gives the same rank as a hit
    // through the filter itself.
    EXPECT_EQ(twin->attachments, context->attachments);
    // The link runs one way, from the filter to its twin.
    EXPECT_EQ(twin->twin, nullptr);

    FramePacket from80(tcpFrame(80, 5000), 14);
    FramePacket to80(tcpFrame(5000, 80), 14);
    FramePacket both(tcpFrame(80, 80), 14);
    FramePacket neither(tcpFrame(5000, 5001), 14);
    for (FramePacket* p : {&from80, &to80, &both}) {
        EXPECT_EQ(classify(*p), (std::vector<ULONG>{a->rank}));
        EXPECT_EQ(PktContext(p->packet)->visitCount, 1u);
        p->clearVisits();
    }
    EXPECT_TRUE(classify(neither).empty());
    // The one reference left is the one that attach() added. A higher count would mean that a
    // cleared visit had kept its reference.
    EXPECT_EQ(FiltReferenceCount(context), 1u);  // the visit references went with the visits

    // Deleting the filter takes its twin out of the index.
    FiltDetach(a);
    // TearDown drops a reference and deletes each filter on this list. The list is emptied first
    // because the test does both itself below; otherwise the filter would be deleted twice.
    filters_.clear();
    context->refCount -= 1;
    FiltDelete(context, nullptr);
    // The twin was never on the fixture's list, so the empty destination port index shows that
    // FiltDelete removed it along with its filter.
    EXPECT_EQ(count(DrvContext->sourcePortIndex), 0u);
    EXPECT_EQ(count(DrvContext->destinationPortIndex), 0u);
}

TEST_F(ClassifyFilingTest, TwoTermConnectionShapeIsFiledUnderBothTerms)
{
    // The shape of the driver's connection filters: send term, receive term, or.
    Node send = sourcePort(1025);
    // Terms are in postfix order: the two operands first, then the operator that joins them.
    // Either term alone selects the packet, so each can be filed by its own source port, here 1025
    // and 80.
    send.term.fieldFlags |= TermDestinationPort | TermProtocol | TermDirectionBound;
    send.term.destinationPort = wire16(80);
    send.term.protocol = 6;
    send.term.direction = DirectionSend;
    Node receive = sourcePort(80);
    receive.term.fieldFlags |= TermDestinationPort | TermProtocol | TermDirectionBound;
    receive.term.destinationPort = wire16(1025);
    receive.term.protocol = 6;
    receive.term.direction = DirectionReceive;
    FilterContext* context = nullptr;
    FilterAttachment* a = attach(owned(DescriptionExtended, {send, receive, op(OpOr)}), &context);
    ASSERT_NE(context->twin, nullptr);
    EXPECT_EQ(context->container, DrvContext->sourcePortIndex);
    EXPECT_EQ(context->twin->container, DrvContext->sourcePortIndex);
    // The twin is matched by the second term, the filter by the first. If both pointed at the same
    // term, one of the two directions would be lost.
    EXPECT_EQ(context->twin->matchTerm, context->description->firstTerm->next);
    EXPECT_EQ(count(DrvContext->sourcePortIndex), 2u);

    FramePacket out(tcpFrame(1025, 80), 14);
    FramePacket in(tcpFrame(80, 1025), 14);
    EXPECT_EQ(classify(out, PktDirectionSend), (std::vector<ULONG>{a->rank}));
    // The ports lead to the bucket of the send term, but an extended term honours its direction,
    // so the received packet is refused.
    EXPECT_TRUE(classify(out, PktDirectionReceive).empty());
    EXPECT_EQ(classify(in, PktDirectionReceive), (std::vector<ULONG>{a->rank}));
    EXPECT_TRUE(classify(in, PktDirectionSend).empty());
    out.clearVisits();
    in.clearVisits();

    // A negated term breaks the shape: the general list, nothing indexed.
    FilterContext* other = nullptr;
    // negated() takes its node by value, so the term used above stays as it was. A filter that
    // accepts whatever the second term rejects has no port to be filed under, so the whole filter
    // goes to the general list, not just that term.
    attach(owned(DescriptionExtended, {send, negated(receive), op(OpOr)}), &other);
    EXPECT_EQ(other->container, DrvContext->generalFilterList);
    EXPECT_EQ(other->twin, nullptr);
}

// An adapter name decides the filing before the terms do: source port 80 would otherwise be
// indexed and match the frame below. The name "*" counts as a name too, even with no terms at all.
TEST_F(ClassifyFilingTest, AdapterBoundFiltersAreNeverCollected)
{
    FilterContext* bound = nullptr;
    FilterAttachment* a = attach(owned(DescriptionSimple, {sourcePort(80)}, "eth0"), &bound);
    FilterContext* any = nullptr;
    attach(owned(DescriptionExtended, {}, "*"), &any);
    EXPECT_EQ(bound->container, DrvContext->adapterFilterList);
    EXPECT_EQ(any->container, DrvContext->adapterFilterList);
    FramePacket from80(tcpFrame(80, 5000), 14);
    EXPECT_TRUE(classify(from80).empty());
    EXPECT_TRUE(classify(from80, PktDirectionReceive).empty());
    (void)a;
}

TEST_F(ClassifyFilingTest, ReferenceAttachmentLimitsTheCollectedRanks)
{
    // Eight attachments to AllTraffic: ranks 0 .. 7.
    auto* all = static_cast<FilterContext*>(DrvContext->allTrafficFilter);
    std::vector<FilterAttachment*> attachments(8);
    for (ULONG i = 0; i < attachments.size(); i++) {
        // These attachments bypass the fixture's attach(), because the filter belongs to the
        // driver context and must not be deleted by TearDown. The rank is asserted since the
        // expected vectors below are literal numbers.
        ASSERT_EQ(FiltAttach(all, plugin_->get(), &attachments[i], i), StatusSuccess);
        ASSERT_EQ(attachments[i]->rank, i);
    }
    FilterAttachment* five = attachments[5];
    FramePacket p(tcpFrame(80, 5000), 14);
    // Relative to the reference, a sent packet collects the higher ranks and a received one the
    // lower ranks. With rank 5 that gives 6 and 7, or 0 to 4; the flag adds 5 itself to either
    // side. The visits ascend in both directions.
    EXPECT_EQ(classify(p, PktDirectionSend, five), (std::vector<ULONG>{6, 7}));
    EXPECT_EQ(classify(p, PktDirectionSend, five, ClassifyIncludeReference), (std::vector<ULONG>{5, 6, 7}));
    EXPECT_EQ(classify(p, PktDirectionReceive, five), (std::vector<ULONG>{0, 1, 2, 3, 4}));
    EXPECT_EQ(classify(p, PktDirectionReceive, five, ClassifyIncludeReference),
              (std::vector<ULONG>{0, 1, 2, 3, 4, 5}));
    EXPECT_EQ(classify(p).size(), 8u);
    p.clearVisits();
    for (FilterAttachment* a : attachments) FiltDetach(a);
}

TEST_F(ClassifyFilingTest, ByteValueAndAddressIndexes)
{
    Node syn;
    syn.term.opcode = OpTerm;
    syn.term.fieldFlags = TermByteValue;
    // The value is the TCP flags byte with SYN alone, which the fixture's tcp() writes at offset
    // 13 of the TCP header.
    syn.term.byteValue = 0x02;
    FilterContext* bySyn = nullptr;
    FilterAttachment* s = attach(owned(DescriptionExtended, {syn}), &bySyn);
    EXPECT_EQ(bySyn->container, DrvContext->byteValueIndex);
    Node host;
    host.term.opcode = OpTerm;
    host.term.fieldFlags = TermSourceAddress | TermEitherDirection;
    host.term.eitherDirection = EitherAddress;
    host.term.sourceAddress = ip(10, 0, 0, 2);
    FilterContext* byHost = nullptr;
    FilterAttachment* h = attach(owned(DescriptionExtended, {host}), &byHost);
    EXPECT_EQ(byHost->container, DrvContext->sourceAddressIndex);
    ASSERT_NE(byHost->twin, nullptr);
    EXPECT_EQ(byHost->twin->container, DrvContext->destinationAddressIndex);
    // With only the ports' either-direction bit the address has no twin: a
    // packet to 10.0.0.3 does not collect it.
    Node sourceOnly = host;
    // Copied from the host term, so address and either-direction setting are the only changes. The
    // setting names the ports, and an address filter without the address setting gets no twin.
    sourceOnly.term.sourceAddress = ip(10, 0, 0, 3);
    sourceOnly.term.eitherDirection = EitherPort;
    FilterContext* bySource = nullptr;
    FilterAttachment* so = attach(owned(DescriptionExtended, {sourceOnly}), &bySource);
    EXPECT_EQ(bySource->container, DrvContext->sourceAddressIndex);
    EXPECT_EQ(bySource->twin, nullptr);
    FramePacket to3(ethernet(0x0800, ipv4(6, ip(10, 0, 0, 1), ip(10, 0, 0, 3), tcp(1025, 80, 0x10))), 14);
    FramePacket from3(ethernet(0x0800, ipv4(6, ip(10, 0, 0, 3), ip(10, 0, 0, 1), tcp(1025, 80, 0x10))), 14);
    EXPECT_TRUE(classify(to3).empty());
    EXPECT_EQ(classify(from3), (std::vector<ULONG>{so->rank}));
    to3.clearVisits();
    from3.clearVisits();

    FramePacket synTo2(tcpFrame(1025, 80, 0x02), 14);  // 10.0.0.1 -> 10.0.0.2
    std::vector<ULONG> expected{s->rank, h->rank};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(classify(synTo2), expected);
    FramePacket ackTo2(tcpFrame(1025, 80, 0x10), 14);
    EXPECT_EQ(classify(ackTo2), (std::vector<ULONG>{h->rank}));
    synTo2.clearVisits();
    ackTo2.clearVisits();
}

}  // namespace

// A term whose other field the key lacks is not compared: the key's bytes
// there are no value (here they hold the 0 the term asks for).
TEST_F(ClassifyFilingTest, ATermNeedingAFieldTheKeyLacksIsPassedOver)
{
    // The term asks for source port 1025 and destination port 0. The packet built below ends after
    // the 20-byte IPv4 header and two bytes of UDP, so its destination port cannot be read.
    Node both = sourcePort(1025);
    both.term.fieldFlags |= TermDestinationPort;
    both.term.destinationPort = 0;
    FilterContext* context = nullptr;
    FilterAttachment* a = attach(owned(DescriptionSimple, {both}), &context);
    ASSERT_EQ(context->container, DrvContext->sourcePortIndex);
    Bytes portOnly = ipv4(17, ip(1, 2, 3, 4), ip(5, 6, 7, 8), udp(1025, 0));
    portOnly.resize(22);  // the source port alone
    FramePacket p(ethernet(0x0800, portOnly), 14);
    // Zeroed, so the destination port bytes hold 0 whatever the extraction leaves out. A lookup
    // that compared them without checking the key's field flags would match the term by accident.
    PacketKey key{};
    FiltExtractKey(p.header, p.packet, &binding_, &key);
    ASSERT_EQ(key.fieldFlags & (TermSourcePort | TermDestinationPort), TermSourcePort);
    // Extraction is given no direction, so the caller has to fill it in before the key is used.
    key.direction = PktDirectionSend;
    p.clearVisits();
    // The lookup is called directly here, without the classification around it, so the test takes
    // the shared lock itself and keeps the returned handle for the release.
    RecursiveLock* reader = WinLockAcquireShared(&DrvContext->filterChainList->lock);
    // The port is passed as the plain number 1025, while the term stores it in wire order as
    // 0x0104.
    FiltLookupIndex(DrvContext->sourcePortIndex, 1025, &key, nullptr, 0, p.packet, p.header);
    WinLockReleaseShared(reader);
    EXPECT_TRUE(p.visits().empty());
    key.fieldFlags |= TermDestinationPort;  // with the field the same bucket collects it
    reader = WinLockAcquireShared(&DrvContext->filterChainList->lock);
    FiltLookupIndex(DrvContext->sourcePortIndex, 1025, &key, nullptr, 0, p.packet, p.header);
    WinLockReleaseShared(reader);
    EXPECT_EQ(p.visits(), (std::vector<ULONG>{a->rank}));
    p.clearVisits();
}

// Indexed terms that name more than the field they are filed under: the
// lookup compares every other named field as the term's family does, so a
// packet collects exactly the filters that the full evaluation selects.
TEST_F(ClassifyFilingTest, IndexedTermsCompareEveryNamedField)
{
    // Adds a field's flag and its value together. The node comes in by value, so shared ones such
    // as fromHost are not changed by the rows built from them.
    auto with = [](Node n, ULONG field, auto set) {
        n.term.fieldFlags |= field;
        set(n.term);
        return n;
    };
    // The fixture's ethernet() writes 0x10 to 0x15 as the destination, so the first address fits
    // the frames below and the second differs in its last byte.
    const UCHAR destinationMac[6] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x15};
    const UCHAR otherMac[6] = {0x10, 0x11, 0x12, 0x13, 0x14, 0x16};
    auto protocolIs = [](unsigned p) { return [p](FilterTerm& t) { t.protocol = static_cast<USHORT>(p); }; };
    auto toAddress = [](ULONG a) { return [a](FilterTerm& t) { t.destinationAddress = a; }; };
    auto fromAddress = [](ULONG a) { return [a](FilterTerm& t) { t.sourceAddress = a; }; };
    auto toMac = [](const UCHAR* m) { return [m](FilterTerm& t) { std::memcpy(t.destinationMac, m, 6); }; };
    Node fromHost;
    fromHost.term.opcode = OpTerm;
    fromHost.term.fieldFlags = TermSourceAddress;
    fromHost.term.sourceAddress = ip(10, 0, 0, 1);
    Node eitherHost = fromHost;
    eitherHost.term.fieldFlags |= TermEitherDirection;
    eitherHost.term.eitherDirection = EitherAddress;
    // The order of the rows matters: later checks address rows 2, 8 and 9 by position, counting
    // from 0, and the final loop leaves out the last two. New rows belong where these positions
    // stay valid, or the checks must follow.
    const struct {
        ULONG kind;
        Node term;
    } filters[] = {
        {DescriptionSimple, with(sourcePort(80), TermProtocol, protocolIs(6))},
        {DescriptionSimple, with(with(destinationPort(53), TermProtocol, protocolIs(17)), TermDestinationAddress,
                                 toAddress(ip(10, 0, 0, 2)))},
        {DescriptionExtended, eitherPort(80)},
        {DescriptionExtended, eitherPort(53, 17)},
        {DescriptionSimple, with(fromHost, TermDestinationMac, toMac(destinationMac))},
        {DescriptionExtended, with(with(eitherHost, TermFrameType, [](FilterTerm& t) { t.frameType = wire16(0x0800); }),
                                   TermMedium, [](FilterTerm& t) { t.medium = 0; })},
        {DescriptionExtended, with(eitherPort(1025, 6), TermDestinationAddress, toAddress(ip(10, 0, 0, 9)))},
        // Bound to the receive direction: compared in place, direction first.
        {DescriptionExtended, with(with(eitherPort(53, 17), TermDirectionBound,
                                        [](FilterTerm& t) { t.direction = DirectionReceive; }),
                                   TermDestinationAddress, toAddress(ip(10, 0, 0, 1)))},
        // Either-direction with only the ports' bit: the address is the source's alone.
        {DescriptionExtended, with(eitherPort(1025, 6), TermSourceAddress, fromAddress(ip(10, 0, 0, 2)))},
        // Simple terms pass over their modifiers: port 80 from the source only,
        // port 53 exactly under a mask, in any direction.
        {DescriptionSimple, eitherPort(80)},
        {DescriptionSimple, with(with(destinationPort(53), TermDestinationAddress, toAddress(ip(10, 0, 0, 1))),
                                 TermDestinationPortMasked | TermDirectionBound,
                                 [](FilterTerm& t) { t.destinationPortMask = 0x00FF, t.direction = DirectionReceive; })},
        // These two never match: another MAC, another medium.
        {DescriptionSimple, with(fromHost, TermDestinationMac, toMac(otherMac))},
        {DescriptionSimple, with(destinationPort(80), TermMedium, [](FilterTerm& t) { t.medium = 1; })},
    };
    std::vector<FilterContext*> contexts;
    std::vector<FilterAttachment*> attachments;
    for (const auto& f : filters) {
        FilterContext* context = nullptr;
        attachments.push_back(attach(owned(f.kind, {f.term}), &context));
        // A filter on the general list has no match term and would not exercise the index lookup
        // that this test compares with the full evaluation.
        ASSERT_NE(context->matchTerm, nullptr) << "filter " << contexts.size() << " is indexed";
        contexts.push_back(context);
    }
    const Bytes frames[] = {
        tcpFrame(1025, 80),
        tcpFrame(80, 1025),
        ethernet(0x0800, ipv4(17, ip(10, 0, 0, 1), ip(10, 0, 0, 2), udp(1025, 80))),
        ethernet(0x0800, ipv4(17, ip(10, 0, 0, 1), ip(10, 0, 0, 2), udp(53, 53))),
        ethernet(0x0800, ipv4(17, ip(10, 0, 0, 3), ip(10, 0, 0, 1), udp(4000, 53))),
        ethernet(0x0800, ipv4(6, ip(10, 0, 0, 9), ip(10, 0, 0, 1), tcp(80, 53, 0x10))),
        ethernet(0x0800, ipv4(6, ip(10, 0, 0, 5), ip(10, 0, 0, 9), tcp(5000, 1025, 0x10))),
        ethernet(0x0800, ipv4(6, ip(10, 0, 0, 2), ip(10, 0, 0, 1), tcp(1025, 80, 0x10))),
        ethernet(0x0800, ipv4(17, ip(10, 0, 0, 1), ip(10, 0, 0, 2), udp(80, 1025))),  // port 80, not TCP
    };
    std::vector<int> selected(contexts.size()), rejected(contexts.size());
    for (const Bytes& frame : frames) {
        // Both directions are needed because filter 7 is bound to receiving: frame 4 selects it
        // when received and not when sent.
        for (ULONG direction : {PktDirectionSend, PktDirectionReceive}) {
            FramePacket p(frame, 14);
            std::vector<ULONG> visited = classify(p, direction);
            // Sets, because the visits come in rank order while the verdicts below are gathered in
            // table order.
            std::set<ULONG> indexed(visited.begin(), visited.end()), plain;
            PacketKey key = keyOf(p);
            key.direction = direction;
            // FiltEvaluate is called directly on each filter, wherever it is filed, so the test
            // holds the chain lock across the loop. It is released before the visits are cleared.
            WinLockAcquire(&DrvContext->filterChainList->lock);
            for (size_t i = 0; i < contexts.size(); i++) {
                const bool matched = FiltEvaluate(contexts[i], &key, p.packet, p.header);
                if (matched) plain.insert(attachments[i]->rank);
                (matched ? selected : rejected)[i]++;
            }
            WinLockRelease(&DrvContext->filterChainList->lock);
            EXPECT_EQ(indexed, plain) << "frame " << &frame - frames << " direction " << direction;
            p.clearVisits();
        }
    }
    // Both sides of the comparison above could pass over a bit alike: the
    // verdicts of the first frame (10.0.0.1:1025 -> 10.0.0.2:80) say what
    // each of the new filters must do.
    {
        FramePacket first(frames[0], 14);
        std::vector<ULONG> visited = classify(first);
        // True for exactly one visit of the filter in row i of the table.
        auto visits = [&](size_t i) { return std::count(visited.begin(), visited.end(), attachments[i]->rank) == 1; };
        EXPECT_FALSE(visits(8)) << "the source address 10.0.0.1 is not 10.0.0.2; the destination does not count";
        // Rows 2 and 9 are built from the same term, eitherPort(80); only the description kind
        // differs, so the two opposite verdicts here come from the kind alone.
        EXPECT_FALSE(visits(9)) << "a simple term does not take port 80 as the destination port";
        EXPECT_TRUE(visits(2)) << "an extended either-direction port 80 does";
        first.clearVisits();
    }
    // Each filter got 18 verdicts, from nine frames in two directions. At least one of each kind
    // is required, since a filter that always or never matched could agree on both sides without
    // testing its fields.
    for (size_t i = 0; i + 2 < contexts.size(); i++) {  // not vacuous: the frames tell these apart
        EXPECT_GT(selected[i], 0) << i;
        EXPECT_GT(rejected[i], 0) << i;
    }
    for (FilterAttachment* a : attachments) FiltDetach(a);
}
