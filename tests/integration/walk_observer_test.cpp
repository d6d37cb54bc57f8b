// The walk observer: what the send and receive walks tell a host about each
// packet (its begin, each plugin visited in rank order with its verdict, the
// fate), for fresh packets both ways, holds resumed later and injections.
#include <atomic>
#include <mutex>

#include "api_status.h"
#include "observe.h"
#include "path_plugin.h"
#include "vok_scene.h"

using vok_test::frameOf;
using vok_test::PathPlugin;
using vok_test::pathLog;
using vok_test::VokScene;
using world::Indication;

namespace {

// A flat copy of one walk event, with fields that a kind doesn't use left as they came. The packet
// pointer serves as a key to compare and is not followed, since the packet may be gone by the time
// a test looks.
struct Seen {
    ULONG kind;
    ULONG direction;
    PNDIS_PACKET packet;
    const PluginRegistration* plugin;
    ULONG acted;   // Visit, Resume
    ULONG fate;    // End
    ULONG changed; // Visit
    ULONG bytes;   // Begin: header plus frame
};

// Records every event under a lock; installed for the life of the object.
class Recorder {
public:
    // `counting`: a visits-only observer that hears the visits through its
    // count routine; its observe routine records nothing.
    explicit Recorder(bool visitsOnly = false, bool counting = false)
    {
        observer_.observe = counting ? &ObserveNothing : &Observe;
        observer_.context = this;
        observer_.visitsOnly = visitsOnly;
        if (counting) observer_.countVisit = &Count;
        // Published last, once the routines and the context are in place, because from here on a
        // walk may call the observer.
        DrvWalkObserver = &observer_;
    }
    // The driver holds a plain pointer to a member of this object, so it is withdrawn before the
    // members are destroyed.
    ~Recorder() { DrvWalkObserver = nullptr; }
    std::vector<Seen> events()
    {
        std::lock_guard guard(lock_);
        return events_;
    }
    void clear()
    {
        std::lock_guard guard(lock_);
        events_.clear();
    }

private:
    // Adds up the whole buffer chain; a null head gives 0.
    static ULONG bytesOf(PNDIS_BUFFER b)
    {
        ULONG n = 0;
        for (; b != nullptr; b = b->Next) n += b->ByteCount;
        return n;
    }
    static void Observe(PVOID context, const WalkEvent* e)
    {
        auto* me = static_cast<Recorder*>(context);
        ULONG bytes = 0;
        // Sizes are taken at the begin event alone, while the buffers are sure to be there; other
        // kinds record 0. An injected packet with a 14-byte header buffer and a 46-byte body
        // counts as 60, the same as a whole 60-byte frame.
        if (e->kind == WalkEventBegin) {
            bytes = (e->header ? e->header->ByteCount : 0) + (e->frame ? bytesOf(e->frame->Private.Head) : 0);
        }
        std::lock_guard guard(me->lock_);
        me->events_.push_back({e->kind, e->direction, e->packet, e->plugin, e->acted, e->fate, e->changed, bytes});
    }
    static void ObserveNothing(PVOID context, const WalkEvent*) { static_cast<Recorder*>(context)->observed_ += 1; }
    // Builds a visit event out of the bare arguments, so that story() reads both kinds of observer
    // alike. The routine isn't told direction or packet, so they are 0 and null here, and oneKey()
    // would prove nothing about such events.
    static void Count(PVOID context, const PluginRegistration* plugin, ULONG acted, ULONG changed)
    {
        auto* me = static_cast<Recorder*>(context);
        std::lock_guard guard(me->lock_);
        me->events_.push_back({WalkEventVisit, 0, nullptr, plugin, acted, 0, changed, 0});
    }

public:
    // Counts calls of ObserveNothing. Observe doesn't touch it, so the number says something only
    // for a counting recorder.
    int observed() const { return observed_.load(); }

private:
    // Value-initialised, so countVisit stays null unless the constructor sets it.
    WalkObserver observer_{};
    std::atomic<int> observed_{0};
    std::mutex lock_;
    std::vector<Seen> events_;
};

// One walk as a line: "begin 60 | p1 pass | p2 drop | dropped p2".
std::string story(const std::vector<Seen>& events, const std::vector<PathPlugin*>& plugins)
{
    // Names a plugin by its place in `plugins`, which is the order of creation: the first is p0. A
    // record that isn't among them shows as \"?\", and the story then fails to match.
    auto name = [&](const PluginRegistration* r) -> std::string {
        if (r == nullptr) return "-";
        for (std::size_t i = 0; i < plugins.size(); ++i)
            if (plugins[i]->get() == r) return "p" + std::to_string(i);
        return "?";
    };
    // Both tables are indexed by the event's own numbers, so their order has to follow the
    // driver's acted and fate values, and a new value needs a new entry here. Index 0 is the unset
    // value and prints as nothing.
    static const char* const acted[] = {"", "pass", "drop", "absorb", "hold"};
    static const char* const fates[] = {"",     "sent", "indicated", "dropped", "absorbed", "held", "undeliverable",
                                        "refused", "unwalked"};
    std::string out;
    for (const Seen& e : events) {
        if (!out.empty()) out += " | ";
        switch (e.kind) {
        case WalkEventBegin:
            // A begin event carries a plugin only for an injection: \"begin 60\" is a fresh
            // packet, \"begin 60 injected p1\" one that p1 put in.
            out += "begin " + std::to_string(e.bytes) + (e.plugin ? " injected " + name(e.plugin) : "");
            break;
        case WalkEventResume: out += std::string("resume ") + acted[e.acted]; break;
        case WalkEventVisit:
            out += name(e.plugin) + " " + acted[e.acted] + (e.changed ? " changed" : "");
            break;
        case WalkEventEnd: out += std::string(fates[e.fate]) + (e.plugin ? " " + name(e.plugin) : ""); break;
        }
    }
    return out;
}

class WalkObserverScene : public VokScene {
protected:
    // Plugins are made after start(), as registering needs a loaded driver, and after the bind.
    // The log is cleared at the end, so tests count only the calls their own traffic causes.
    void build()
    {
        nic = &scene->addAdapter({});
        tcpip = &scene->addUpperProtocol({});
        start();
        scene->bind();
        upper = scene->upperNameOf(*nic);
        ASSERT_TRUE(tcpip->boundTo(upper));
        binding = bindingFor(nic->name());
        for (int i = 0; i < 3; ++i) plugins.push_back(std::make_unique<PathPlugin>());
        pathLog().clear();
    }
    void TearDown() override
    {
        // Plugins leave before the base teardown, which unloads the driver and expects DrvContext
        // to be null afterwards.
        plugins.clear();
        VokScene::TearDown();
    }
    std::vector<PathPlugin*> all()
    {
        std::vector<PathPlugin*> out;
        for (auto& p : plugins) out.push_back(p.get());
        return out;
    }
    // Every event is of the one packet the walk began with.
    static void oneKey(const std::vector<Seen>& events)
    {
        ASSERT_FALSE(events.empty());
        for (const Seen& e : events) EXPECT_EQ(e.packet, events.front().packet);
    }

    world::Adapter* nic = nullptr;
    world::UpperProtocol* tcpip = nullptr;
    std::string upper;
    Binding* binding = nullptr;
    std::vector<std::unique_ptr<PathPlugin>> plugins;
};

// What plugin `who` answers, and the walk the observer tells.
struct VerdictCase {
    const char* name;
    // Index of the plugin that gives `answer` while the other two pass; -1 matches no index, so
    // the whole chain passes.
    int who;
    StatusCode answer;
    const char* sendStory;
    const char* receiveStory;  // receive walks run in descending rank
};
// A verdict other than pass ends the walk, so the plugins behind it are missing from the story.
// With p1 dropping, a send tells p0 and p1 and leaves out p2; a receive starts from the other end,
// tells p2 and p1 and leaves out p0.
const VerdictCase kVerdicts[] = {
    {"all pass", -1, StatusPass, "begin 60 | p0 pass | p1 pass | p2 pass | sent",
     "begin 60 | p2 pass | p1 pass | p0 pass | indicated"},
    {"middle drops", 1, StatusDrop, "begin 60 | p0 pass | p1 drop | dropped p1",
     "begin 60 | p2 pass | p1 drop | dropped p1"},
    {"first absorbs", 0, StatusAbsorb, "begin 60 | p0 absorb | absorbed p0",
     "begin 60 | p2 pass | p1 pass | p0 absorb | absorbed p0"},
    // Send counts an unknown answer as drop; receive as pass.
    {"odd answer", 2, StatusCode(0x12345), "begin 60 | p0 pass | p1 pass | p2 drop | dropped p2",
     "begin 60 | p2 pass | p1 pass | p0 pass | indicated"},
};

TEST_F(WalkObserverScene, EachVerdictIsToldInRankOrderWithTheFateBothWays)
{
    build();
    Recorder recorder;
    for (const VerdictCase& c : kVerdicts) {
        SCOPED_TRACE(c.name);
        for (int i = 0; i < 3; ++i) {
            const StatusCode answer = i == c.who ? c.answer : StatusPass;
            // The answer is captured by value, because the handler stays installed after this loop
            // variable is gone.
            plugins[i]->onSend = [answer](PathPlugin&, PathPlugin::SendArgs&) { return answer; };
            plugins[i]->onReceive = [answer](PathPlugin&, PathPlugin::ReceiveArgs&) { return answer; };
        }
        recorder.clear();
        tcpip->send(upper, frameOf(60));
        auto events = recorder.events();
        oneKey(events);
        EXPECT_EQ(story(events, all()), c.sendStory);
        // The three ways a miniport can hand up a frame have to give the same story, so one
        // expected line serves them all.
        for (Indication how : {Indication::Packet, Indication::PacketResources, Indication::Lookahead}) {
            SCOPED_TRACE(static_cast<int>(how));
            recorder.clear();
            nic->indicate(frameOf(60), {.how = how});
            events = recorder.events();
            oneKey(events);
            EXPECT_EQ(story(events, all()), c.receiveStory);
            for (const Seen& e : events) EXPECT_EQ(e.direction, PktDirectionReceive);
        }
    }
    tcpip->waitForSends();
}

TEST_F(WalkObserverScene, ShortLookaheadIsToldOnceAfterTheTransfer)
{
    build();
    Recorder recorder;
    // The miniport shows 20 bytes of a 200-byte frame, so the rest must be fetched before plugins
    // can see it. \"begin 200\" proves that the walk started with the whole frame, and the single
    // begin that the short view wasn't walked as well.
    nic->indicate(frameOf(200), {.how = Indication::Lookahead, .lookahead = 20});
    EXPECT_EQ(story(recorder.events(), all()), "begin 200 | p2 pass | p1 pass | p0 pass | indicated");
}

TEST_F(WalkObserverScene, HeldSendIsToldHeldThenResumedUnderTheSameKey)
{
    build();
    // StatusPending is the answer that holds a packet: p2 isn't asked until p1 resumes it.
    plugins[1]->onSend = [](PathPlugin&, PathPlugin::SendArgs&) { return StatusPending; };
    Recorder recorder;
    EXPECT_EQ(tcpip->send(upper, frameOf(60)), NDIS_STATUS_PENDING);
    EXPECT_EQ(story(recorder.events(), all()), "begin 60 | p0 pass | p1 hold | held p1");
    ASSERT_NE(plugins[1]->lastHeld, nullptr);
    EXPECT_EQ(ApiResumePacket(plugins[1]->get(), plugins[1]->lastHeld, StatusPass), StatusSuccess);
    auto events = recorder.events();
    oneKey(events);
    // The walk goes on behind the holder: p1 isn't asked a second time and no second begin is
    // told. The earlier events are still in the recorder, so oneKey() compares the packet across
    // the hold.
    EXPECT_EQ(story(events, all()), "begin 60 | p0 pass | p1 hold | held p1 | resume pass | p2 pass | sent");
    EXPECT_TRUE(tcpip->waitForSends());
    EXPECT_EQ(nic->wire().size(), 1u);

    // Resumed as dropped: the fate names nobody, the holder decided.
    recorder.clear();
    EXPECT_EQ(tcpip->send(upper, frameOf(60)), NDIS_STATUS_PENDING);
    EXPECT_EQ(ApiResumePacket(plugins[1]->get(), plugins[1]->lastHeld, StatusDrop), StatusSuccess);
    EXPECT_EQ(story(recorder.events(), all()), "begin 60 | p0 pass | p1 hold | held p1 | resume drop | dropped");
    EXPECT_TRUE(tcpip->waitForSends());
    // Still the one frame of the first round: the dropped send was completed to the protocol
    // without reaching the wire.
    EXPECT_EQ(nic->wire().size(), 1u);
}

// A counting observer hears each visit as a full one does, and nothing
// else: no begin, resume or end, held or not; one with a count routine
// hears the same visits through it alone.
TEST_F(WalkObserverScene, VisitsOnlyObserverHearsTheVisitsAlone)
{
    build();
    plugins[1]->onSend = [](PathPlugin&, PathPlugin::SendArgs&) { return StatusPending; };
    plugins[0]->onReceive = [](PathPlugin&, PathPlugin::ReceiveArgs& a) {
        // The length leaves out the 14-byte Ethernet header. A 60-byte frame gives 46, which is
        // above 30 and is cut to 45, told as changed; a 40-byte frame gives 26 and is dropped.
        if (a.dataLength != nullptr && *a.dataLength > 30) {
            *a.dataLength -= 1;  // told as changed
            return StatusPass;
        }
        return StatusDrop;
    };
    for (const bool counting : {false, true}) {
        SCOPED_TRACE(counting ? "count routine" : "visit events");
        // Made anew in each pass, so its destructor withdraws the first observer before the second
        // is installed.
        Recorder recorder(true, counting);
        EXPECT_EQ(tcpip->send(upper, frameOf(60)), NDIS_STATUS_PENDING);
        ASSERT_NE(plugins[1]->lastHeld, nullptr);
        EXPECT_EQ(ApiResumePacket(plugins[1]->get(), plugins[1]->lastHeld, StatusPass), StatusSuccess);
        EXPECT_TRUE(tcpip->waitForSends());
        // The hold shows as a visit like the others, and p2 follows directly, with no \"held\" or
        // \"resume\" between them.
        EXPECT_EQ(story(recorder.events(), all()), "p0 pass | p1 hold | p2 pass");
        recorder.clear();
        nic->indicate(frameOf(60));
        EXPECT_EQ(story(recorder.events(), all()), "p2 pass | p1 pass | p0 pass changed");
        recorder.clear();
        nic->indicate(frameOf(40));
        EXPECT_EQ(story(recorder.events(), all()), "p2 pass | p1 pass | p0 drop");
        EXPECT_EQ(recorder.observed(), 0);
    }
}

TEST_F(WalkObserverScene, ReplacedPacketAndInjectionsAreTold)
{
    build();
    // 46 bytes is what a 60-byte frame holds behind its 14-byte header, so the replacement matches
    // the body it stands in for.
    PNDIS_PACKET replacement = plugins[0]->makePacket(std::vector<UCHAR>(46, 0x5A));
    plugins[0]->onSend = [&](PathPlugin&, PathPlugin::SendArgs& a) {
        *a.packet = replacement;
        return StatusPass;
    };
    plugins[0]->onSendComplete = [&](PathPlugin& me, PNDIS_PACKET p) {
        // The replacement belongs to the plugin that made it, so it is freed when its send
        // completes. Completions of other packets pass through here too and are left alone.
        if (p == replacement) me.freePacket(p);
    };
    Recorder recorder;
    tcpip->send(upper, frameOf(60));
    EXPECT_EQ(story(recorder.events(), all()), "begin 60 | p0 pass changed | p1 pass | p2 pass | sent");
    // Removed so that no later send is given the replacement, which is freed once the send above
    // completes.
    plugins[0]->onSend = nullptr;
    tcpip->waitForSends();

    // A plugin's own packet, sent and indicated beyond its attachment.
    const auto frame = frameOf(60);
    // The body alone: the header travels in a buffer of its own in the calls below.
    PNDIS_PACKET own = plugins[1]->makePacket(std::vector<UCHAR>(frame.begin() + 14, frame.end()));
    PNDIS_BUFFER header = nullptr;
    ASSERT_EQ(ApiAllocateBuffer(plugins[1]->get(), 14, const_cast<UCHAR*>(frame.data()), &header, ApiModeDescribe),
              StatusSuccess);
    auto* allTraffic = static_cast<FilterContext*>(DrvContext->allTrafficFilter);
    recorder.clear();
    ASSERT_EQ(ApiSendPacket(plugins[1]->get(), binding, allTraffic, 0, header, own, InjectBeyondOwn), StatusSuccess);
    // Beyond its own attachment a send goes on in ascending rank from p1, so p2 is visited and p0
    // is not. The indication further down runs the other way and meets p0 alone.
    EXPECT_EQ(story(recorder.events(), all()), "begin 60 injected p1 | p2 pass | sent");
    // The same packet is indicated next, so its send has to be finished first.
    tcpip->waitForSends();
    recorder.clear();
    ASSERT_EQ(ApiIndicatePacket(plugins[1]->get(), binding, allTraffic, 0, header, own, 46, InjectBeyondOwn),
              StatusSuccess);
    EXPECT_EQ(story(recorder.events(), all()), "begin 60 injected p1 | p0 pass | indicated");
    ApiFreeBuffer(plugins[1]->get(), header, ApiModeDescribe);
    plugins[1]->freePacket(own);
}

TEST_F(WalkObserverScene, FrameWithoutAHeaderIsToldRefused)
{
    build();
    Recorder recorder;
    // Ten bytes can't hold a 14-byte Ethernet header. The walk begins and ends with no visit
    // between, so no plugin is shown such a frame.
    tcpip->send(upper, std::vector<UCHAR>(10, 1));
    EXPECT_EQ(story(recorder.events(), all()), "begin 10 | refused");
    tcpip->waitForSends();
}

TEST_F(WalkObserverScene, WithoutAnObserverNothingIsToldAndTheWalksAreTheSame)
{
    build();
    plugins[1]->onSend = [](PathPlugin&, PathPlugin::SendArgs&) { return StatusDrop; };
    std::vector<Seen> seen;
    {
        Recorder recorder;
        tcpip->send(upper, frameOf(60));
        nic->indicate(frameOf(60));
        seen = recorder.events();
    }
    const auto observedCalls = pathLog().calls.size();
    EXPECT_FALSE(seen.empty());
    pathLog().clear();
    EXPECT_EQ(DrvWalkObserver, nullptr);
    tcpip->send(upper, frameOf(60));
    nic->indicate(frameOf(60));
    // The log was cleared between the rounds, so equal counts mean that the plugins were called as
    // often without an observer as with one.
    EXPECT_EQ(pathLog().calls.size(), observedCalls);
    EXPECT_TRUE(nic->wire().empty());
    // One frame from each round: p1 drops sends only, so both receives get through while the wire
    // stays empty.
    EXPECT_EQ(tcpip->received(upper).size(), 2u);
}

}  // namespace
