// Plugins that act on the paths: packets injected on send and receive,
// scoped by the injector's own attachment, walked at once or queued by the
// call-out depth, and held send packets resumed.
#include <algorithm>
#include <numeric>
#include <thread>

#include <platform/verifier.h>

#include "api_status.h"
#include "path_plugin.h"
#include "vok_scene.h"

using vok_test::CallKind;
using vok_test::frameOf;
using vok_test::PathCall;
using vok_test::PathPlugin;
using vok_test::pathLog;
using vok_test::VokScene;

namespace {

// Drives injection and resume on a scene of one adapter, one upper protocol and three plugins
// sharing a binding. A test builds the scene, sets send hooks where it needs them, then injects a
// plugin's own frame or sends from the protocol, waiting for idle DPCs where a walk may be queued.
// The outcome is read from the shared path log, the adapter's wire and the protocol's results. An
// injected packet stays in use until the completion or release logged under cookie 0, so its frame
// object has to live at least that long.
const std::size_t kHeader = 14;

// A frame of a plugin's own: a header buffer and a packet with the rest.
struct OwnFrame {
    OwnFrame(PathPlugin& maker, std::vector<UCHAR> bytes) : plugin(&maker), frame(std::move(bytes))
    {
        // The split is at byte 14: a 64-byte frame gives a 14-byte header buffer and a packet of
        // 50 bytes. The constructor reads the member, because the argument has been moved from.
        packet = maker.makePacket(std::vector<UCHAR>(frame.begin() + kHeader, frame.end()));
        EXPECT_EQ(ApiAllocateBuffer(maker.get(), kHeader, frame.data(), &header, ApiModeDescribe), StatusSuccess);
    }
    ~OwnFrame()
    {
        ApiFreeBuffer(plugin->get(), header, ApiModeDescribe);
        plugin->freePacket(packet);
    }
    ULONG payload() const { return static_cast<ULONG>(frame.size() - kHeader); }
    // Borrowed. The destructor frees both parts through this plugin's handle, so the plugin has to
    // outlive the frame.
    PathPlugin* plugin;
    std::vector<UCHAR> frame;
    PNDIS_PACKET packet = nullptr;
    PNDIS_BUFFER header = nullptr;
};

// The calls of `kind` made with `packet`, by plugin id (0: a cookie of 0).
std::vector<int> callsWith(CallKind kind, PNDIS_PACKET packet)
{
    // Queued packets are walked on other threads, which log their calls too, so the list is read
    // under its lock.
    std::lock_guard guard(pathLog().lock);
    std::vector<int> out;
    for (const PathCall& c : pathLog().calls)
        if (c.kind == kind && c.packet == packet) out.push_back(c.plugin);
    return out;
}

// A plugin's index is its place among the filters: a send passes 0, 1, 2 and a receive passes 2,
// 1, 0. The expected lists in the tests rest on this order, which comes from the order build()
// creates the plugins in.
class Injection : public VokScene {
protected:
    void build(ULONG processors = 0)
    {
        // Plugin id 0 is never a live plugin here: a call logged as 0 is
        // the injector's own, made with cookie 0.
        if (pathLog().plugins.empty()) pathLog().plugins.push_back(nullptr);
        // Zero keeps the platform's own processor count.
        if (processors != 0) platform::setActiveProcessors(processors);
        nic = &scene->addAdapter({});
        tcpip = &scene->addUpperProtocol({});
        start();
        scene->bind();
        upper = scene->upperNameOf(*nic);
        ASSERT_TRUE(tcpip->boundTo(upper));
        binding = bindingFor(nic->name());
        ASSERT_NE(binding, nullptr);
        for (int i = 0; i < 3; ++i) plugins.push_back(std::make_unique<PathPlugin>());
        // Whatever the set-up logged is dropped, so tests can compare whole lists of calls.
        pathLog().clear();
    }
    void TearDown() override
    {
        // The plugins go while the scene is still up; the base class takes that down next.
        plugins.clear();
        VokScene::TearDown();
    }
    PathPlugin& p(int i) { return *plugins[i]; }
    std::vector<int> ids(std::initializer_list<int> indexes)
    {
        std::vector<int> out;
        // A negative index stands for the injector's own completion, so ids({0, -1}) is the id of
        // plugin 0 followed by 0.
        for (int i : indexes) out.push_back(i < 0 ? 0 : plugins[i]->id());
        return out;
    }
    static FilterContext* allTraffic() { return static_cast<FilterContext*>(DrvContext->allTrafficFilter); }
    StatusCode send(int from, OwnFrame& f, ULONG mode, FilterContext* filter = allTraffic())
    {
        return ApiSendPacket(p(from).get(), binding, filter, 77, f.header, f.packet, mode);
    }
    StatusCode indicate(int from, OwnFrame& f, ULONG mode, FilterContext* filter = allTraffic())
    {
        return ApiIndicatePacket(p(from).get(), binding, filter, 77, f.header, f.packet, f.payload(), mode);
    }
    // The call goes through plugin 0's handle whoever holds the packet; the held replacement below
    // is resumed this way although plugin 1 holds it.
    StatusCode resume(PNDIS_PACKET held, StatusCode verdict) { return ApiResumePacket(p(0).get(), held, verdict); }

    world::Adapter* nic = nullptr;
    world::UpperProtocol* tcpip = nullptr;
    std::string upper;
    Binding* binding = nullptr;
    std::vector<std::unique_ptr<PathPlugin>> plugins;
};

}  // namespace

TEST_F(Injection, ASentPacketIsSeenOnlyBeyondTheInjectorAndCompletesToIt)
{
    build();
    struct Case {
        ULONG mode;
        std::vector<int> seen;  // plugin indexes, -1 the injector's completion
    };
    // Plugin 1 injects each time. Beyond its own place only 2 is left, from its own place 1 and 2,
    // and for everyone all three. Queueing changes when the packet is walked, not who sees it.
    for (const Case& k : {Case{InjectBeyondOwn, {2}}, Case{InjectFromOwn, {1, 2}}, Case{InjectEveryone, {0, 1, 2}},
                          Case{InjectAlwaysQueue | InjectBeyondOwn, {2}}}) {
        pathLog().clear();
        nic->clearWire();
        OwnFrame f(p(1), frameOf(64));
        ASSERT_EQ(send(1, f, k.mode), StatusSuccess) << k.mode;
        // The queued case is walked from a DPC, and the frame must not be freed before its
        // completion has come.
        ASSERT_TRUE(platform::waitForIdleDpcs());
        std::vector<int> sends, completes;
        for (int i : k.seen) sends.push_back(plugins[i]->id());
        // Filters are completed in the order they saw the send, with the injector last: sends {1,
        // 2} give completions {1, 2, 0}, by index and then cookie.
        completes = sends;
        completes.push_back(0);
        EXPECT_EQ(callsWith(CallKind::Send, f.packet), sends) << k.mode;
        EXPECT_EQ(callsWith(CallKind::SendComplete, f.packet), completes) << k.mode;
        ASSERT_EQ(nic->wire().size(), 1u);
        EXPECT_EQ(nic->wire()[0].bytes, f.frame);
    }
    EXPECT_EQ(tcpip->sendResults().size(), 0u);  // nothing of the protocol's
}

TEST_F(Injection, AnIndicatedPacketIsSeenOnlyBelowTheInjectorAndReleasedToIt)
{
    build();
    struct Case {
        ULONG mode;
        std::vector<int> seen;  // descending rank
    };
    // Receives run the other way, so beyond plugin 1 lies plugin 0 here, where a send would have
    // gone on to 2.
    for (const Case& k : {Case{InjectBeyondOwn, {0}}, Case{InjectFromOwn, {1, 0}}, Case{InjectEveryone, {2, 1, 0}},
                          Case{InjectAlwaysQueue | InjectFromOwn, {1, 0}}}) {
        pathLog().clear();
        tcpip->clearReceived();
        OwnFrame f(p(1), frameOf(80, 9));
        ASSERT_EQ(indicate(1, f, k.mode), StatusSuccess) << k.mode;
        ASSERT_TRUE(platform::waitForIdleDpcs());
        std::vector<int> receives;
        for (int i : k.seen) receives.push_back(plugins[i]->id());
        EXPECT_EQ(pathLog().of(CallKind::Receive), receives) << k.mode;
        std::vector<int> releases = pathLog().of(CallKind::Release);
        ASSERT_FALSE(releases.empty());
        // Only the last release is pinned down; the order among the filters before it is left
        // open.
        EXPECT_EQ(releases.back(), 0) << "the injector is released last, with cookie 0";
        auto got = tcpip->received(upper);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].bytes, f.frame);
    }
}

TEST_F(Injection, ReEntryIsWalkedAtOnceUpToTheLimitAndQueuedBeyondIt)
{
    build();
    const std::thread::id test = std::this_thread::get_id();
    std::unique_ptr<OwnFrame> x, y;
    std::thread::id yWalkedOn;
    ULONG xDepth = 0;
    // The protocol's frame reaches 0, which injects X (depth 1: walked at
    // once); X reaches 1, which injects Y (depth 2: queued).
    p(0).onSend = [&](PathPlugin& self, PathPlugin::SendArgs& a) {
        // The test on x limits this hook to one injection, made during the walk of the protocol's
        // frame.
        if (x == nullptr && *a.packet != nullptr) {
            // Stored before the call below, because plugin 1's hook runs inside that call and
            // recognises X by this pointer.
            x = std::make_unique<OwnFrame>(self, frameOf(60, 100));
            // Read before injecting, while only the walk of the protocol's frame is under way,
            // hence the 1 expected later.
            xDepth = WinCallOutDepth();
            EXPECT_EQ(ApiSendPacket(self.get(), binding, allTraffic(), 0, x->header, x->packet, InjectBeyondOwn),
                      StatusSuccess);
            // Y, queued meanwhile, may be on the wire already.
            const auto wire = nic->wire();
            EXPECT_TRUE(std::any_of(wire.begin(), wire.end(), [&](const auto& f) { return f.bytes == x->frame; }))
                << "X went down before the protocol's frame";
        }
        return StatusPass;
    };
    p(1).onSend = [&](PathPlugin& self, PathPlugin::SendArgs& a) {
        if (x != nullptr && *a.packet == x->packet && y == nullptr) {
            // Y is stored before it is queued, since plugin 2 compares against it from another
            // thread.
            y = std::make_unique<OwnFrame>(self, frameOf(60, 200));
            EXPECT_EQ(ApiSendPacket(self.get(), binding, allTraffic(), 0, y->header, y->packet, InjectBeyondOwn),
                      StatusSuccess);
        }
        return StatusPass;
    };
    p(2).onSend = [&](PathPlugin&, PathPlugin::SendArgs& a) {
        if (y != nullptr && *a.packet == y->packet) yWalkedOn = std::this_thread::get_id();
        return StatusPass;
    };
    EXPECT_EQ(tcpip->send(upper, frameOf(64)), NDIS_STATUS_SUCCESS);
    ASSERT_TRUE(platform::waitForIdleDpcs());
    EXPECT_EQ(xDepth, 1u);
    ASSERT_NE(y, nullptr);
    // A default thread id would mean that plugin 2 never saw Y, and the next check alone would not
    // notice.
    EXPECT_NE(yWalkedOn, std::thread::id());
    EXPECT_NE(yWalkedOn, test) << "Y was walked by the deferred queue";
    const auto wire = nic->wire();
    ASSERT_EQ(wire.size(), 3u);
    // X goes down before the protocol's frame. Y is walked on another
    // processor while X and the protocol's frame finish their walks here:
    // it may reach the wire before either.
    auto place = [&](const std::vector<UCHAR>& frame) {
        // Gives the frame's index on the wire, or 3, the size, when it is missing. Below 3
        // therefore means present, and X being placed before the protocol's frame proves X present
        // as well.
        return std::find_if(wire.begin(), wire.end(), [&](const auto& f) { return f.bytes == frame; }) - wire.begin();
    };
    EXPECT_LT(place(x->frame), place(frameOf(64)));
    EXPECT_LT(place(frameOf(64)), 3);
    EXPECT_LT(place(y->frame), 3);
}

TEST_F(Injection, QueuedPacketsAreWalkedInOrder)
{
    // One processor, so that two DPCs cannot walk packets side by side and the wire order can
    // stand for the queue order.
    build(0x1);
    std::vector<std::unique_ptr<OwnFrame>> frames;
    for (UCHAR i = 0; i < 6; ++i) {
        // The frames are kept until the queue has drained, and seeds 0, 20, up to 100 make each
        // one recognisable on the wire.
        frames.push_back(std::make_unique<OwnFrame>(p(2), frameOf(60, UCHAR(i * 20))));
        ASSERT_EQ(send(2, *frames.back(), InjectAlwaysQueue | InjectEveryone), StatusSuccess);
    }
    ASSERT_TRUE(platform::waitForIdleDpcs());
    const auto wire = nic->wire();
    ASSERT_EQ(wire.size(), frames.size());
    for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_EQ(wire[i].bytes, frames[i]->frame) << i;
    for (auto& f : frames) EXPECT_EQ(callsWith(CallKind::SendComplete, f->packet).back(), 0);
}

TEST_F(Injection, InjectionsThatCannotBeWalkedCompleteToTheInjectorOnce)
{
    build();
    OwnFrame f(p(1), frameOf(64));
    // Set by hand to put the driver in the middle of detaching. The call still reports success,
    // but no filter sees the packet and it comes back through a single completion.
    DrvContext->detachAllInProgress = 1;
    EXPECT_EQ(send(1, f, InjectEveryone), StatusSuccess);
    // Put back before the checks, so that the teardown does not run with the flag set.
    DrvContext->detachAllInProgress = 0;
    EXPECT_TRUE(nic->wire().empty());
    EXPECT_TRUE(callsWith(CallKind::Send, f.packet).empty());
    EXPECT_EQ(callsWith(CallKind::SendComplete, f.packet), std::vector<int>{0});
}

TEST_F(Injection, RefusedInjections)
{
    build();
    OwnFrame f(p(1), frameOf(64));
    // The packet was made by plugin 1, so plugin 0 may not send it.
    EXPECT_EQ(send(0, f, InjectEveryone), StatusNotOwner);
    // The address of the frame is a valid pointer but no binding, which has to be noticed on both
    // paths.
    EXPECT_EQ(ApiSendPacket(p(1).get(), &f, nullptr, 0, f.header, f.packet, InjectEveryone), StatusBindingInvalid);
    EXPECT_EQ(ApiIndicatePacket(p(1).get(), &f, nullptr, 0, f.header, f.packet, 1, InjectEveryone),
              StatusBindingInvalid);
    // Asks for 51 bytes of a packet that carries 50.
    EXPECT_EQ(ApiIndicatePacket(p(1).get(), binding, nullptr, 0, f.header, f.packet, f.payload() + 1, InjectEveryone),
              StatusNotRemovable);
    auto* postScan = static_cast<FilterContext*>(DrvContext->postScanFilter);
    EXPECT_EQ(indicate(1, f, InjectBeyondOwn, postScan), StatusBadArgument);  // not attached there
    EXPECT_EQ(send(1, f, InjectBeyondOwn, reinterpret_cast<FilterContext*>(&f)), StatusBadArgument);
    EXPECT_EQ(ApiSendPacket(p(1).get(), binding, nullptr, 0, f.header, nullptr, 1), StatusBadArgument);
    EXPECT_TRUE(nic->wire().empty());
    // A refusal makes no completion call either, so the frame is still the caller's to free.
    EXPECT_TRUE(pathLog().calls.empty());
}

TEST_F(Injection, AHeldSendIsResumedOnceWithItsVerdict)
{
    build();
    p(0).onSend = [](PathPlugin&, PathPlugin::SendArgs&) { return StatusPending; };
    EXPECT_EQ(tcpip->send(upper, frameOf(64)), NDIS_STATUS_PENDING);
    PNDIS_PACKET held = p(0).lastHeld;
    ASSERT_NE(held, nullptr);
    // Pending is not a verdict. The refusal leaves the packet held, as the next resume shows by
    // succeeding.
    EXPECT_EQ(resume(held, StatusPending), StatusBadArgument);
    EXPECT_EQ(resume(held, StatusPass), StatusSuccess);
    EXPECT_EQ(resume(held, StatusPass), StatusBadArgument) << "resumed already";
    // The walk goes on at plugin 1 after the resume; the holder is not asked a second time.
    EXPECT_EQ(pathLog().of(CallKind::Send), ids({0, 1, 2}));
    EXPECT_EQ(nic->wire().size(), 1u);
    EXPECT_EQ(tcpip->sendResults(), std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS});

    // Dropped: nothing goes down and the protocol's packet completes; the
    // holder dropped it, so nobody is told (no filter before it).
    pathLog().clear();
    EXPECT_EQ(tcpip->send(upper, frameOf(64)), NDIS_STATUS_PENDING);
    EXPECT_EQ(resume(p(0).lastHeld, StatusDrop), StatusSuccess);
    EXPECT_EQ(pathLog().of(CallKind::Send), ids({0}));
    EXPECT_TRUE(pathLog().of(CallKind::SendComplete).empty());
    // The wire is not cleared between the rounds, so this is still the frame of the first one,
    // while the send results grow to 2 and then 3.
    EXPECT_EQ(nic->wire().size(), 1u);
    EXPECT_EQ(tcpip->sendResults().size(), 2u);

    // On a binding that is closing the walk cannot go on: the packet ends
    // as dropped, completed once, and the caller learns why.
    EXPECT_EQ(tcpip->send(upper, frameOf(64)), NDIS_STATUS_PENDING);
    // Set by hand for the one resume only, and cleared again so that the binding can be taken down
    // normally.
    binding->unbinding = 1;
    EXPECT_EQ(resume(p(0).lastHeld, StatusPass), StatusBindingClosing);
    binding->unbinding = 0;
    EXPECT_EQ(nic->wire().size(), 1u);
    EXPECT_EQ(tcpip->sendResults().size(), 3u);
    // Passed, dropped and refused by a closing binding: after all three ends no packet of the
    // driver's pool is still in use.
    EXPECT_EQ(NdisPacketPoolUsage(DrvContext->systemHandle->packetPool), 0u);
}

// Sends still held when their binding is unbound: each ends once, as
// dropped, shown to the filters before its holder and completed to its
// owner; the unbind does not wait for the holders, and their late resumes
// are refused.
TEST_F(Injection, HeldSendsEndOnceAsDroppedWhenTheirBindingIsUnbound)
{
    build();
    OwnFrame own(p(1), frameOf(64, 9));
    const UINT idle = NdisPacketPoolUsage(DrvContext->systemHandle->packetPool);  // the injector's own
    p(1).onSend = [](PathPlugin&, PathPlugin::SendArgs&) { return StatusPending; };
    EXPECT_EQ(tcpip->send(upper, frameOf(64)), NDIS_STATUS_PENDING);
    PNDIS_PACKET heldSend = p(1).lastHeld;
    ASSERT_NE(heldSend, nullptr);
    p(1).onSend = nullptr;
    p(2).onSend = [](PathPlugin&, PathPlugin::SendArgs&) { return StatusPending; };
    // Injected beyond plugin 1, so only plugin 2 sees it. The injection reports success even
    // though the packet is then held.
    ASSERT_EQ(send(1, own, InjectBeyondOwn), StatusSuccess);
    ASSERT_EQ(p(2).lastHeld, own.packet);
    // From here on the log holds only what the unbind and the late resumes cause.
    pathLog().clear();

    ASSERT_TRUE(platform::ndis::unbind("VOK", nic->name()));
    EXPECT_FALSE(tcpip->boundTo(upper));
    EXPECT_EQ(tcpip->sendResults(), std::vector<NDIS_STATUS>{NDIS_STATUS_FAILURE});
    // Plugin 1 held this one, so plugin 0 is the only filter that had passed it and has to be
    // told.
    EXPECT_EQ(callsWith(CallKind::SendComplete, heldSend), ids({0}));
    // No filter had passed this one before plugin 2 held it, so the completion goes to the
    // injector alone.
    EXPECT_EQ(callsWith(CallKind::SendComplete, own.packet), ids({-1}));
    EXPECT_TRUE(nic->wire().empty());
    EXPECT_EQ(resume(heldSend, StatusPass), StatusBadArgument);
    EXPECT_EQ(resume(own.packet, StatusPass), StatusBadArgument);
    // One completion for each of the two packets; the refused resumes added none.
    EXPECT_EQ(pathLog().of(CallKind::SendComplete).size(), 2u);
    EXPECT_TRUE(platform::verifier::takeViolations().empty());
    EXPECT_EQ(NdisPacketPoolUsage(DrvContext->systemHandle->packetPool), idle);
}

TEST_F(Injection, AHeldReplacementGoesDownTheOriginalBindingAndTheProtocolCompletesOnce)
{
    build();
    std::unique_ptr<OwnFrame> replacement;
    p(0).onSend = [&](PathPlugin& self, PathPlugin::SendArgs& a) {
        // Kept outside the hook, because the packet is still in use after the hook returns: plugin
        // 1 holds it and the resume sends it down.
        replacement = std::make_unique<OwnFrame>(self, frameOf(64, 50));
        *a.packet = replacement->packet;
        return StatusPass;
    };
    p(1).onSend = [](PathPlugin&, PathPlugin::SendArgs&) { return StatusPending; };
    EXPECT_EQ(tcpip->send(upper, frameOf(64)), NDIS_STATUS_PENDING);
    ASSERT_NE(replacement, nullptr);
    // Filters after the swap get the replacement, so that is the packet to resume, not the
    // protocol's.
    ASSERT_EQ(p(1).lastHeld, replacement->packet);
    EXPECT_EQ(resume(replacement->packet, StatusPass), StatusSuccess);
    EXPECT_EQ(pathLog().of(CallKind::Send), ids({0, 1, 2}));
    const auto wire = nic->wire();
    ASSERT_EQ(wire.size(), 1u);
    // The protocol's header in front of the replacement's payload.
    std::vector<UCHAR> expected = frameOf(64);
    // Bytes 0 to 13 stay the protocol's and bytes 14 to 63 come from the replacement.
    std::copy(replacement->frame.begin() + kHeader, replacement->frame.end(), expected.begin() + kHeader);
    EXPECT_EQ(wire[0].bytes, expected);
    // The swap is hidden from the protocol, which gets one completion for the packet it sent.
    EXPECT_EQ(tcpip->sendResults(), std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS});
    EXPECT_EQ(callsWith(CallKind::SendComplete, replacement->packet), ids({0, 1, 2}));
    // Freed before the count, since the replacement's own packet is taken from the same pool.
    replacement.reset();
    EXPECT_EQ(NdisPacketPoolUsage(DrvContext->systemHandle->packetPool), 0u);
}
