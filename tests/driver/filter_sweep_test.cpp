// Low-resource sweeps over filter creation, filing, attachment and
// classification: a table of filters is created and attached and a set of
// frames classified, in a fresh driver context each run, with one
// allocation failing per run (each point once), then at random at a few
// rates with a printed seed. A filter either is made whole or not at all;
// a classification that answers success collects what a plain evaluation
// of every attached filter collects, one that fails collects no more; and
// nothing is left allocated.
#include <gtest/gtest.h>
#include <platform/verifier.h>

#include <cstdio>
#include <cstdlib>
#include <set>

#include "classify_fixture.h"
#include "sweep_seed.h"

using platform::verifier::Allocation;

namespace {

using namespace vok_test;

// The nodes stand in postfix order, an operator after its operands: protocol(17),
// destinationPort(53), OpNot, OpAnd reads as protocol 17 and not destination port 53.
struct Shape {
    ULONG kind;
    std::vector<Node> nodes;
};

// Both kinds appear, with single terms, a negated term, a content search, operators and one
// description without terms, so a run goes through several ways of filing and evaluating a filter.
std::vector<Shape> shapes()
{
    return {
        {DescriptionSimple, {sourcePort(80)}},
        {DescriptionSimple, {destinationPort(80)}},
        {DescriptionExtended, {eitherPort(80)}},
        {DescriptionExtended, {eitherPort(53, 17)}},
        {DescriptionSimple, {negated(sourcePort(80))}},
        {DescriptionSimple, {protocol(17)}},
        {DescriptionSimple, {content(text("GET "), 0, 8, TermBasePayload)}},
        {DescriptionSimple, {sourcePort(80), sourcePort(53), op(OpOr)}},
        {DescriptionExtended, {protocol(17), destinationPort(53), op(OpNot), op(OpAnd)}},
        {DescriptionSimple, {}},
    };
}

// The TCP frames have port 80 at opposite ends, so the source-port and destination-port shapes
// tell them apart. The UDP frame goes to port 53, and the last is an ARP frame, which has no IP
// header to take ports from.
std::vector<Bytes> frames()
{
    return {
        tcpFrame(80, 3372, 0x18, text("HTTP/1.1 200 OK")),
        tcpFrame(3372, 80, 0x18, text("GET / HTTP/1.1")),
        ethernet(0x0800, ipv4(17, ip(10, 0, 0, 1), ip(10, 0, 0, 2), udp(3000, 53, text("query")))),
        ethernet(0x0806, Bytes(28, 0)),
    };
}

class FilterSweep : public ::testing::Test {
protected:
    // One run in a fresh context; `arm` runs once the plugin, the
    // descriptions and the frames exist.
    void run(const std::function<void()>& arm, const std::string& label)
    {
        // A failed ASSERT returns from run() alone, which is why the tests look at HasFatalFailure
        // after calling it.
        ASSERT_EQ(DrvAllocateContext(), StatusSuccess) << label;
        ASSERT_EQ(DrvInitializeContext(), StatusSuccess) << label;
        {
            // The inner block ends the plugin's life before DrvFreeContext is called.
            TestPlugin plugin(u"Sweep", PluginInterfaceVersion, false);
            std::vector<FilterDescription*> descriptions;
            for (const Shape& s : shapes()) descriptions.push_back(makeDescription(s.kind, s.nodes, plugin.get()));
            std::vector<std::unique_ptr<FramePacket>> packets;
            for (const Bytes& f : frames()) packets.push_back(std::make_unique<FramePacket>(f, 14, std::initializer_list<ULONG>{7, 21}));
            Binding binding{};
            // In an Ethernet header the type field lies at offset 12, behind the two six-byte
            // addresses.
            binding.headerTypePosition = 12;
            // Arming comes after the setup, so an injected failure falls on create, attach or
            // classify and not on building the inputs.
            arm();

            std::vector<FilterContext*> made;
            for (FilterDescription* d : descriptions) {
                // The non-null start value shows that a failed create writes null instead of
                // leaving the pointer as it was.
                FilterContext* context = reinterpret_cast<FilterContext*>(1);
                const StatusCode status = FiltCreateClassified(FilterTypePlugin, d, &context);
                if (status != StatusSuccess) {
                    EXPECT_EQ(status, StatusNoMemory) << label;
                    EXPECT_EQ(context, nullptr) << label;
                    // After a failed create the description still belongs to the caller; without
                    // this free it would be reported as left over at the end.
                    DrvFreePluginMemory(d, plugin.get());
                    continue;
                }
                context->owner = plugin.get();
                // This reference is taken back before FiltDelete below.
                context->refCount += 1;
                made.push_back(context);
                FilterAttachment* attachment = reinterpret_cast<FilterAttachment*>(1);
                // A failed attach leaves the filter in `made`. It may still match, but it has no
                // attachment and so adds no rank on either side of the comparison.
                const StatusCode attached = FiltAttach(context, plugin.get(), &attachment, 0);
                if (attached != StatusSuccess) {
                    EXPECT_EQ(attached, StatusNoMemory) << label;
                    EXPECT_EQ(attachment, nullptr) << label;
                }
            }
            for (auto& p : packets) {
                for (ULONG direction : {PktDirectionSend, PktDirectionReceive}) {
                    p->clearVisits();
                    const StatusCode status =
                        FiltClassifyPacket(nullptr, direction, p->header, p->packet, 0, &binding);
                    std::vector<ULONG> visited = p->visits();
                    std::set<ULONG> got(visited.begin(), visited.end());
                    // The set drops repeats, so equal sizes mean that no rank was collected twice.
                    EXPECT_EQ(got.size(), visited.size()) << label << ": a rank visited twice";
                    std::set<ULONG> plain;
                    PacketKey key;
                    FiltExtractKey(p->header, p->packet, &binding, &key);
                    // FiltExtractKey is not given the direction, so it is filled in before the
                    // evaluation.
                    key.direction = direction;
                    WinLockAcquire(&DrvContext->filterChainList->lock);
                    // The two special filters have no attachments in this test, so leaving them
                    // out of the plain evaluation loses no rank.
                    for (FilterContext* c : made)
                        if (FiltEvaluate(c, &key, p->packet, p->header))
                            for (FilterAttachment* a = c->attachments; a != nullptr; a = a->next) plain.insert(a->rank);
                    WinLockRelease(&DrvContext->filterChainList->lock);
                    if (status == StatusSuccess) {
                        EXPECT_EQ(got, plain) << label << " direction " << direction;
                    } else {
                        // After a failure ranks may be missing, but a rank that plain evaluation
                        // does not find must not appear.
                        for (ULONG r : got) EXPECT_TRUE(plain.count(r)) << label << ": rank " << r << " collected";
                    }
                    p->clearVisits();
                }
            }
            // The cleanup has to run without injected failures, and one that was not reached must
            // not carry over into the next run.
            platform::verifier::clearFailures();
            for (FilterContext* c : made) {
                c->refCount -= 1;
                FiltDelete(c, plugin.get());
            }
            packets.clear();
        }
        EXPECT_EQ(DrvFreeContext(), StatusSuccess) << label;
        for (const auto& u : platform::verifier::outstandingMemory())
            ADD_FAILURE() << label << ": memory tagged '" << platform::verifier::tagText(u.tag) << "' left";
    }
};

TEST_F(FilterSweep, EachAllocationFailsOnce)
{
    std::size_t swept = 0;
    for (Allocation kind : {Allocation::Memory, Allocation::Packet, Allocation::Buffer}) {
        std::size_t before = 0;
        // The first count is read when arm() runs, so the difference leaves out the setup: 40
        // before and 52 after would give 12 points, swept as n = 1 to 12.
        run([&] { before = platform::verifier::allocationCount(kind); }, "counting run");
        const std::size_t points = platform::verifier::allocationCount(kind) - before;
        for (std::size_t n = 1; n <= points; ++n) {
            run([&] { platform::verifier::failAllocation({kind, n, 0, 0}); },
                "kind " + std::to_string(int(kind)) + " point " + std::to_string(n));
            // The aborted run may have left its context allocated, so no further run is started on
            // top of it.
            if (HasFatalFailure()) return;
        }
        swept += points;
    }
    // Guards against a sweep that passes because no allocation was counted.
    EXPECT_GT(swept, 0u);
}

TEST_F(FilterSweep, RandomFailuresAtSeveralRates)
{
    const std::uint32_t seed = vok_test::sweepSeed("filter sweep");
    std::uint32_t next = seed;
    for (double rate : {0.05, 0.2, 0.5}) {
        for (int round = 0; round < 10; ++round) {
            // Consecutive seeds give the 30 runs different failure patterns, and the label names
            // the one needed to repeat a failing run.
            const std::uint32_t runSeed = next++;
            run([&] { platform::verifier::failRandomly(Allocation::Memory, rate, runSeed); },
                "seed " + std::to_string(runSeed) + " rate " + std::to_string(rate));
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace
