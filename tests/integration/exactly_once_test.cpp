// Exactly once, as a property: seeded random traffic both ways through one
// to four plugins whose verdicts are drawn per packet (pass, drop, absorb,
// hold then resume, replace), over adapters whose sends and the protocol's
// returns are immediate, pending or failing. Every protocol packet must be
// completed once, every lower packet returned once, each completion and
// release callback must reach exactly the filters the walk visited, and
// nothing may be left at teardown. A failure prints the seed; VOK_SEED
// replays one.
#include <cstdlib>
#include <random>

#include "path_plugin.h"
#include "vok_scene.h"

using vok_test::CallKind;
using vok_test::PathPlugin;
using vok_test::pathLog;
using vok_test::VokScene;
using world::Answer;
using world::Indication;

namespace {

// Hold and Replace are drawn for sends only; the receive handler would pass on either.
enum class Verdict { Pass, Drop, Absorb, Hold, Replace };

class ExactlyOnce : public VokScene {
protected:
    void TearDown() override
    {
        // Also called by the test between rounds: the plugins go while their scene still stands,
        // and the vector must be empty again because the next round finds plugin i at index i.
        plugins.clear();
        VokScene::TearDown();
    }
    std::vector<std::unique_ptr<PathPlugin>> plugins;
    // The handlers read their entry when called, so a change here alters what a plugin answers
    // from then on.
    std::vector<Verdict> script;  // per plugin, for the packet in flight
    // Replacement packets made by onSend and not yet freed by onSendComplete; empty once a round's
    // sends are done.
    std::vector<PNDIS_PACKET> replacements;
};

TEST_F(ExactlyOnce, EveryPacketIsCompletedAndReturnedOnceWhateverThePluginsDecide)
{
    const char* fixed = std::getenv("VOK_SEED");
    const unsigned seed = fixed != nullptr ? unsigned(std::strtoul(fixed, nullptr, 10)) : std::random_device{}();
    SCOPED_TRACE("seed " + std::to_string(seed) + " (replay with VOK_SEED=" + std::to_string(seed) + ")");
    std::mt19937 random(seed);
    // Gives 0 to n - 1. Every draw advances the one generator, so adding, removing or reordering
    // draws changes what a given seed replays.
    auto pick = [&](int n) { return int(random() % unsigned(n)); };

    const Answer sendModes[] = {Answer::Immediate, Answer::Pending};
    const int rounds = 4;
    const int packetsPerRound = 24;
    for (int round = 0; round < rounds; ++round) {
        // The framework has already set up round 0 and will take down the last one.
        if (round > 0) {
            TearDown();
            SetUp();
        }
        const Answer sendMode = sendModes[pick(2)];
        const NDIS_STATUS sendStatus = pick(3) == 0 ? NDIS_STATUS_FAILURE : NDIS_STATUS_SUCCESS;
        const bool keep = pick(2) == 0;
        auto& nic = scene->addAdapter({.sends = sendMode, .sendStatus = sendStatus,
                                       .transfers = pick(2) ? Answer::Pending : Answer::Immediate});
        auto& tcpip = scene->addUpperProtocol({.keepPackets = keep});
        start();
        scene->bind();
        const std::string upper = scene->upperNameOf(nic);
        ASSERT_TRUE(tcpip.boundTo(upper));
        const int count = 1 + pick(4);
        // Sized before any handler exists, since each indexes it with its own i.
        script.assign(count, Verdict::Pass);
        for (int i = 0; i < count; ++i) {
            auto& p = *plugins.emplace_back(std::make_unique<PathPlugin>());
            p.onSend = [this, i](PathPlugin& self, PathPlugin::SendArgs& a) {
                switch (script[i]) {
                case Verdict::Drop: return StatusDrop;
                case Verdict::Absorb: return StatusAbsorb;
                case Verdict::Hold: return StatusPending;
                case Verdict::Replace: {
                    PNDIS_PACKET mine = self.makePacket(std::vector<UCHAR>(40, UCHAR(i)));
                    replacements.push_back(mine);
                    *a.packet = mine;
                    return StatusPass;
                }
                default: return StatusPass;
                }
            };
            // Told of every completion on its path, so it frees a packet only if it is a listed
            // replacement and this plugin owns it. The entry is erased before the free, and the
            // return is needed because erasing invalidates the iterator.
            p.onSendComplete = [this](PathPlugin& self, PNDIS_PACKET packet) {
                for (auto it = replacements.begin(); it != replacements.end(); ++it) {
                    if (*it != packet || PktContext(packet)->ownerHandle != self.get()) continue;
                    // The last plugin to be told of its replacement frees it.
                    replacements.erase(it);
                    self.freePacket(packet);
                    return;
                }
            };
            p.onReceive = [this, i](PathPlugin& self, PathPlugin::ReceiveArgs& a) {
                if (script[i] == Verdict::Drop) return StatusDrop;
                if (script[i] != Verdict::Absorb) return StatusPass;
                *a.packet = self.makePacket(std::vector<UCHAR>(*a.dataLength));
                return StatusAbsorb;
            };
            // The packet may be null or belong to another owner; only the one this plugin made
            // when absorbing is freed here.
            p.onRelease = [](PathPlugin& self, PNDIS_PACKET packet) {
                if (packet != nullptr && PktContext(packet)->ownerHandle == self.get()) self.freePacket(packet);
            };
        }
        std::vector<int> ids;
        for (auto& p : plugins) ids.push_back(p->id());

        // Sends.
        for (int n = 0; n < packetsPerRound; ++n) {
            // Pass is listed twice: two chances in six, one for each other verdict.
            const Verdict choices[] = {Verdict::Pass, Verdict::Pass, Verdict::Drop, Verdict::Absorb, Verdict::Hold,
                                       Verdict::Replace};
            for (auto& v : script) v = choices[pick(6)];
            // Only the last plugin replaces, so a replacement is freed by its maker.
            for (int i = 0; i + 1 < count; ++i)
                if (script[i] == Verdict::Replace) script[i] = Verdict::Pass;
            pathLog().clear();
            tcpip.send(upper, std::vector<UCHAR>(60 + pick(200), UCHAR(n)), {14});
            std::vector<int> expected;
            // Follows the walk from plugin 0 up. A dropper is not told of the completion, an
            // absorber is and ends the walk: Pass, Hold, Drop expects ids 0 and 1. Holds are
            // resumed in this order because a second holder sees the packet only after the first
            // lets it go.
            for (int i = 0; i < count; ++i) {
                if (script[i] == Verdict::Hold) {
                    PathPlugin& holder = *plugins[i];
                    ASSERT_NE(holder.lastHeld, nullptr);
                    script[i] = Verdict::Pass;
                    vok_test::resumeHeld(holder.lastHeld, PacketFlagDecidedPass);
                    // Cleared so that the assertion above proves a new hold for the next packet.
                    holder.lastHeld = nullptr;
                }
                if (script[i] == Verdict::Drop) break;
                expected.push_back(ids[i]);
                if (script[i] == Verdict::Absorb) break;
            }
            // A pending adapter completes later, so the log is read only after the sends are done
            // and the adapter has settled.
            ASSERT_TRUE(tcpip.waitForSends());
            nic.settle();
            EXPECT_EQ(pathLog().of(CallKind::SendComplete), expected) << "send " << n;
        }
        // Only the number of results is checked, as the adapter may be set to fail its sends.
        EXPECT_EQ(tcpip.sendResults().size(), std::size_t(packetsPerRound));
        EXPECT_TRUE(replacements.empty());

        // Receives.
        std::size_t indicatedPackets = 0;
        for (int n = 0; n < packetsPerRound; ++n) {
            const Verdict choices[] = {Verdict::Pass, Verdict::Pass, Verdict::Drop, Verdict::Absorb};
            for (auto& v : script) v = choices[pick(4)];
            const Indication how = pick(2) ? Indication::Packet : Indication::Lookahead;
            // Adds 1 for a packet indication and 0 for a lookahead one, which gives the adapter no
            // packet to get back.
            indicatedPackets += how == Indication::Packet;
            pathLog().clear();
            nic.indicate(std::vector<UCHAR>(60 + pick(300), UCHAR(n)), {.how = how, .lookahead = ULONG(pick(2) * 30)});
            nic.settle();
            // Packets the protocol kept are handed back here, before the release callbacks are
            // compared.
            tcpip.returnPackets();
            std::vector<int> expected;
            int taker = -1;
            // Receives walk from the last plugin down. With four plugins and only plugin 1
            // absorbing, the releases expected are 3, 2, then 1; if it drops instead, just 3 and
            // 2.
            for (int i = count - 1; i >= 0; --i) {
                if (script[i] == Verdict::Drop) break;
                if (script[i] == Verdict::Absorb) {
                    taker = ids[i];
                    break;
                }
                expected.push_back(ids[i]);
            }
            if (taker >= 0) expected.push_back(taker);
            EXPECT_EQ(pathLog().of(CallKind::Release), expected) << "receive " << n;
        }
        EXPECT_EQ(nic.packetsOut(), 0u);
        EXPECT_EQ(nic.packetsReturned(), indicatedPackets);
        EXPECT_EQ(tcpip.transfersOutstanding(), 0u);
        // EXPECT failures do not stop a test, so a failing round ends it here, before the scene is
        // rebuilt.
        if (HasFailure()) return;
    }
}

}  // namespace
