// VOK between emulated adapters and an upper protocol: binding, ordinals,
// media, the first queries and plugins' readiness notice.
#include <array>
#include <cstring>
#include <map>

#include <platform/io.h>
#include <platform/ndis.h>
#include <platform/verifier.h>

#include "dispatch.h"
#include "vok_scene.h"

using vok_test::VokScene;
using vok_test::WatchingPlugin;

// Drives the driver through emulated adapters and reads the outcome from its own Binding records,
// from what NDIS recorded of the virtual adapters, and from the notices a plugin received. A test
// calls start() first, then describes adapters with addAdapter(), then lets bind() attach them;
// media, failures and deferrals have to be arranged before bind(), because that is when they take
// effect. Bindings are then looked up by the lower device name, or listed with bindings() where
// their order matters. Removing an adapter drives the unbind path, after which Binding pointers
// serve only as values to compare.
class Binding_ : public VokScene {};

class Ordinals : public VokScene {
protected:
    // Both calling orders must give the list {B}, {A}, {C}: true binds A, C, B and false binds C,
    // B, A, so neither creation order matches the expected one. {C} has no registry value and
    // shows where an unnumbered Binding goes.
    void check(bool aFirst)
    {
        start();
        // Numbers written after the start's own numbering: {A} 2, {B} 1.
        loadRegistry("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters\\Adapters\\{A}]\n"
                     "\"enum\"=dword:00000002\n"
                     "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters\\Adapters\\{B}]\n"
                     "\"enum\"=dword:00000001\n");
        if (aFirst) {
            scene->addAdapter({.deviceName = "\\Device\\{A}"});
            scene->addAdapter({.deviceName = "\\Device\\{C}"});
            scene->addAdapter({.deviceName = "\\Device\\{B}"});
        } else {
            scene->addAdapter({.deviceName = "\\Device\\{C}"});
            scene->addAdapter({.deviceName = "\\Device\\{B}"});
            scene->addAdapter({.deviceName = "\\Device\\{A}"});
        }
        scene->bind();
        auto list = bindings();
        // Guards the indexing below. An ASSERT leaves only this helper, not the calling test,
        // which does no harm while check() is the last thing its callers do.
        ASSERT_EQ(list.size(), 3u);
        EXPECT_STREQ(list[0]->lowerNameNarrow, "\\Device\\{B}");
        EXPECT_EQ(list[0]->ordinal, 1u);
        EXPECT_STREQ(list[1]->lowerNameNarrow, "\\Device\\{A}");
        EXPECT_EQ(list[1]->ordinal, 2u);
        EXPECT_STREQ(list[2]->lowerNameNarrow, "\\Device\\{C}");
        // Having no number sorts after the real ordinals, even when {C} was bound first.
        EXPECT_EQ(list[2]->ordinal, PRO_NO_ORDINAL);
    }
};

// Bindings of equal ordinals, and those without one, keep the order in
// which they were made.
TEST_F(Ordinals, EqualOrdinalsKeepCreationOrder)
{
    start();
    loadRegistry("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters\\Adapters\\{P}]\n"
                 "\"enum\"=dword:00000005\n"
                 "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters\\Adapters\\{Q}]\n"
                 "\"enum\"=dword:00000005\n");
    // Binding one adapter per pass fixes the creation order as Q, Y, P, X. Q and P share ordinal 5
    // and Y and X have none, so the list becomes Q, P, Y, X. Both pairs run against the alphabet,
    // so a sort by name within equal ordinals would give P, Q, X, Y and fail.
    for (const char* name : {"\\Device\\{Q}", "\\Device\\{Y}", "\\Device\\{P}", "\\Device\\{X}"}) {
        scene->addAdapter({.deviceName = name});
        scene->bind();
    }
    std::vector<std::string> order;
    for (Binding* b : bindings()) order.push_back(b->lowerNameNarrow);
    EXPECT_EQ(order, (std::vector<std::string>{"\\Device\\{Q}", "\\Device\\{P}", "\\Device\\{Y}",
                                               "\\Device\\{X}"}));
}

TEST_F(Ordinals, ListedByOrdinalWhenBoundInOrder) { check(true); }
TEST_F(Ordinals, ListedByOrdinalWhenBoundInReverse) { check(false); }

TEST_F(Binding_, EthernetAdapterIsPresentedAndReady)
{
    start();
    auto& nic = scene->addAdapter({.medium = NdisMedium802_3, .deviceName = "\\Device\\{E1}",
                                   .mac = {0x02, 0x11, 0x22, 0x33, 0x44, 0x55}});
    auto& tcpip = scene->addUpperProtocol();
    scene->bind();
    Binding* b = bindingFor("\\Device\\{E1}");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->lowerMedium, NdisMedium802_3);
    EXPECT_EQ(b->upperMedium, ULONG(NdisMedium802_3));
    EXPECT_EQ(b->headerKind, 1u);
    // The type field of an Ethernet header follows two 6-byte addresses, hence offset 12.
    EXPECT_EQ(b->headerTypePosition, 12u);
    EXPECT_EQ(b->currentAddressLength, 6u);
    EXPECT_EQ(b->currentAddress[1], 0x11);
    EXPECT_TRUE(ProBindingReady(b));
    EXPECT_STREQ(b->protocolTag, "TCPIP");
    EXPECT_NE(b->miniportHandle, nullptr);
    // The upper protocol is checked against the virtual adapter's name, not the lower device's: it
    // has to sit on top of VOK.
    EXPECT_TRUE(tcpip.boundTo(scene->upperNameOf(nic)));
}

// Each medium the virtual adapter presents gives the Binding the header form
// the packet code reads frames by, and its own current-address query.
TEST_F(Binding_, PluginsHearOfEachReadyBindingOnce)
{
    start();
    // Created before bind(), so that it is already there to record the notices the binds cause.
    WatchingPlugin plugin;
    scene->addAdapter({.deviceName = "\\Device\\{R1}"});
    // Answers that come later: the notice waits for all three.
    scene->addAdapter({.deviceName = "\\Device\\{R2}", .answers = world::Answer::Pending});
    scene->addUpperProtocol();
    scene->bind();
    auto ready = plugin.calls(NotifyBindingReady);
    ASSERT_EQ(ready.size(), 2u);
    // Together with the count of two, this proves one notice per adapter; without it, one Binding
    // announced twice and the other never would pass.
    EXPECT_NE(ready[0].binding, ready[1].binding);
    for (const auto& call : ready) {
        Binding* b = static_cast<Binding*>(call.binding);
        EXPECT_TRUE(ProBindingReady(b));
    }
}

namespace {

// What a plugin reads of a Binding at the moment it hears it is ready.
struct ReadyView {
    // Taken from ProBindingAnswered at the notice itself, where a check made after bind() could
    // hide a notice sent too early.
    bool known;
    ULONG lookahead;
    ULONG maxTotalSize;
    ULONG addressLength;
    // Six bytes are stored whatever addressLength says; with a length of 1, only the first belongs
    // to the address.
    std::array<UCHAR, 6> address;
};

// Copies the values instead of keeping the pointer, so a test can compare the state at the notice
// with the Binding's later state.
ReadyView viewOf(const Binding* b)
{
    ReadyView v{ProBindingAnswered(b) != FALSE, b->lookahead, b->maxTotalSize,
                b->currentAddressLength, {}};
    std::memcpy(v.address.data(), b->currentAddress, sizeof v.address);
    return v;
}

// A plugin that keeps the view of each Binding it is told is ready.
struct ReadyWatcher {
    WatchingPlugin plugin;
    std::mutex lock;
    std::map<PVOID, std::vector<ReadyView>> views;  // guarded by lock

    // The callback captures this, so the watcher must stay where it was built; its mutex member
    // already rules out copying and moving. Notices other than readiness are dropped before the
    // lock is taken.
    ReadyWatcher()
    {
        plugin.onNotify = [this](PVOID binding, ULONG code) {
            if (code != NotifyBindingReady) return;
            std::lock_guard guard(lock);
            views[binding].push_back(viewOf(static_cast<Binding*>(binding)));
        };
    }
    // Returns a copy, so the caller can inspect it without holding the lock. A Binding never
    // announced yields an empty list, since the lookup inserts one. The key is the bare address,
    // so the result is meaningful only while that Binding still exists.
    std::vector<ReadyView> of(Binding* b)
    {
        std::lock_guard guard(lock);
        return views[b];
    }
};

// Tells that a query for the OID reached the adapter, however it was answered; set requests with
// the same OID do not count.
bool asked(const world::Adapter& adapter, NDIS_OID oid)
{
    for (const auto& r : adapter.requests())
        if (!r.set && r.oid == oid) return true;
    return false;
}

}  // namespace

// Every medium the protocol side opens: its header form, its address asked
// the medium's way, and the Binding announced ready once, its three values
// in place at the notice.
TEST_F(Binding_, EachPresentedMediumHasItsHeaderFormAddressAndReadiness)
{
    const ULONG kCreated = 0xFFFFFFFF;  // ARCNET: header fields as the Binding was created
    struct Case {
        const char* device;
        NDIS_MEDIUM medium;
        // The last entry doubles as the expected choice: the test compares upperMedium with
        // offered.back(). A new row with several media must therefore put the one to be presented
        // last.
        std::vector<NDIS_MEDIUM> offered;  // to the virtual adapter's initialisation
        ULONG headerKind;
        ULONG typePosition;
        NDIS_OID addressOid;
        ULONG addressLength;
    } cases[] = {
        {"\\Device\\{M1}", NdisMedium802_3, {NdisMedium802_3}, HeaderKindEthernet, 12, OID_802_3_CURRENT_ADDRESS, 6},
        {"\\Device\\{M2}", NdisMediumDix, {NdisMediumDix}, HeaderKindDix, 12, OID_802_3_CURRENT_ADDRESS, 6},
        {"\\Device\\{M3}", NdisMedium802_5, {NdisMedium802_5}, HeaderKindTokenRing, 20, OID_802_5_CURRENT_ADDRESS, 6},
        {"\\Device\\{M4}", NdisMediumFddi, {NdisMediumFddi}, HeaderKindFddi, 11, OID_FDDI_LONG_CURRENT_ADDR, 6},
        {"\\Device\\{M5}", NdisMediumArcnet878_2, {NdisMediumArcnet878_2}, kCreated, kCreated,
         OID_ARCNET_CURRENT_ADDRESS, 1},
        {"\\Device\\{M6}", NdisMediumWan, {NdisMediumWan}, HeaderKindEthernet, 12, OID_WAN_CURRENT_ADDRESS, 6},
        {"\\Device\\NDISWANIP", NdisMediumWan, {NdisMediumWan, NdisMedium802_3}, HeaderKindEthernet, 12,
         OID_802_3_CURRENT_ADDRESS, 6},
        {"\\Device\\{M7}", NdisMediumWirelessWan, {NdisMediumWirelessWan}, HeaderKindEthernet, 12,
         OID_802_3_CURRENT_ADDRESS, 6},
    };
    start();
    ReadyWatcher watcher;
    const std::array<UCHAR, 6> mac{0x02, 0x11, 0x22, 0x33, 0x44, 0x55};
    std::vector<world::Adapter*> adapters;
    for (const Case& c : cases) {
        adapters.push_back(&scene->addAdapter({.medium = c.medium, .deviceName = c.device, .mac = mac}));
        // Set before bind(), since the virtual adapter's initialisation picks from this list. The
        // NDISWANIP row offers WAN and 802.3 and expects 802.3, while {M6} offers WAN alone and
        // has to settle for it.
        platform::ndis::setInstanceMedia(scene->upperNameOf(*adapters.back()), c.offered);
    }
    scene->bind();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.device);
        // Looked up by device name, so the checks do not depend on list order; adapters[i] and
        // cases[i] stay in step because both were filled in the same order.
        Binding* b = bindingFor(c.device);
        ASSERT_NE(b, nullptr);
        EXPECT_NE(b->miniportHandle, nullptr);
        EXPECT_EQ(b->upperMedium, ULONG(c.offered.back()));
        // The sentinel skips the header checks for ARCNET; its address and readiness are still
        // tested.
        if (c.headerKind != kCreated) {
            EXPECT_EQ(b->headerKind, c.headerKind);
            EXPECT_EQ(b->headerTypePosition, c.typePosition);
        }
        EXPECT_TRUE(asked(*adapters[i], c.addressOid));
        EXPECT_TRUE(ProBindingReady(b));
        auto ready = watcher.of(b);
        ASSERT_EQ(ready.size(), 1u);
        const ReadyView& v = ready[0];
        EXPECT_TRUE(v.known);
        EXPECT_NE(v.lookahead, 0u);
        // Non-zero shows the value had arrived by the notice, and equality shows it was not
        // changed afterwards.
        EXPECT_EQ(v.lookahead, b->lookahead);
        EXPECT_NE(v.maxTotalSize, 0u);
        EXPECT_EQ(v.maxTotalSize, b->maxTotalSize);
        EXPECT_EQ(v.addressLength, c.addressLength);
        if (c.addressLength == 1) {
            // The one-byte ARCNET address is the last byte of the configured MAC, here 0x55.
            EXPECT_EQ(v.address[0], mac[5]);
        } else {
            EXPECT_EQ(v.address, mac);
        }
    }
}

// An adapter that refuses one of the three start-up queries, at once or
// later: the refusal still counts, so plugins hear the binding is ready;
// a refused address is not kept.
TEST_F(Binding_, RefusedStartUpQueriesStillMakeTheBindingReady)
{
    struct Case {
        NDIS_OID refused;
        // Applies to the adapter's answers in general, while the refusal is set for a single OID.
        // The pending rows thus cover a refusal that arrives through request completion instead of
        // from the call itself.
        world::Answer mode;
        NDIS_MEDIUM medium = NdisMedium802_3;
    } cases[] = {
        {OID_GEN_CURRENT_LOOKAHEAD, world::Answer::Immediate},  {OID_GEN_CURRENT_LOOKAHEAD, world::Answer::Pending},
        {OID_GEN_MAXIMUM_TOTAL_SIZE, world::Answer::Immediate}, {OID_GEN_MAXIMUM_TOTAL_SIZE, world::Answer::Pending},
        {OID_802_3_CURRENT_ADDRESS, world::Answer::Immediate},  {OID_802_3_CURRENT_ADDRESS, world::Answer::Pending},
        {OID_WAN_GET_INFO, world::Answer::Pending, NdisMediumWan},  // a WAN miniport's sizes
    };
    start();
    ReadyWatcher watcher;
    std::vector<std::string> names;
    for (const Case& c : cases) {
        // The size is read before the new name is added, so the devices run from {S0} to {S6},
        // matching the case indexes.
        names.push_back("\\Device\\{S" + std::to_string(names.size()) + "}");
        auto& nic = scene->addAdapter({.medium = c.medium, .deviceName = names.back(), .answers = c.mode});
        platform::ndis::setInstanceMedia(scene->upperNameOf(nic), {c.medium});
        nic.setAnswer(c.refused, NDIS_STATUS_NOT_SUPPORTED);
    }
    scene->bind();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(names[i]);
        Binding* b = bindingFor(names[i]);
        ASSERT_NE(b, nullptr);
        auto ready = watcher.of(b);
        ASSERT_EQ(ready.size(), 1u);
        EXPECT_TRUE(ready[0].known);
        // Back to zero means the refused query was counted off like the answered ones; one left
        // outstanding would hold the notice back.
        EXPECT_EQ(b->queriesStarted, 0);
        // Length 0 marks an address that was refused. Refusing a size query must not disturb it,
        // so the other rows, the WAN one included, still expect 6.
        EXPECT_EQ(ready[0].addressLength, cases[i].refused == OID_802_3_CURRENT_ADDRESS ? 0u : 6u);
        if (cases[i].refused == OID_WAN_GET_INFO) {
            // Ready does not imply a usable size: a refused WAN query leaves the maximum at 0, and
            // code acting on the notice has to allow for that.
            EXPECT_EQ(ready[0].maxTotalSize, 0u);
        }
    }
}

// A start-up query the driver cannot even allocate counts as refused.
TEST_F(Binding_, AnUnallocatedStartUpQueryStillLetsTheBindingBeReady)
{
    start();
    ReadyWatcher watcher;
    scene->addAdapter({.deviceName = "\\Device\\{U2}"});
    // The driver's own 40-byte request in its 68-byte memory frame.
    const std::size_t before = platform::verifier::injectedFailures();
    // The failure is matched by allocation size, so the 68 must follow any change to the size of
    // the driver's request structure.
    platform::verifier::failAllocation({platform::verifier::Allocation::Memory, 1, 68, 0});
    scene->bind();
    const std::size_t failed = platform::verifier::injectedFailures() - before;
    // Cleared before the first ASSERT, which could otherwise leave the test with the injection
    // still armed.
    platform::verifier::clearFailures();
    Binding* b = bindingFor("\\Device\\{U2}");
    ASSERT_NE(b, nullptr);
    // Proves the injection hit an allocation; without this check a wrong size would let the test
    // pass with nothing refused.
    EXPECT_EQ(failed, 1u);
    EXPECT_EQ(watcher.of(b).size(), 1u);
    EXPECT_TRUE(ProBindingReady(b));
}

TEST_F(Binding_, NdisWanIsPresentedAsEthernet)
{
    start();
    scene->addAdapter({.medium = NdisMediumWan, .deviceName = "\\Device\\NDISWANIP"}, "\\Device\\VOK_WAN");
    // Both media are on offer, so choosing 802.3 over the adapter's own WAN medium is the driver's
    // decision and not the lack of an alternative.
    platform::ndis::setInstanceMedia("\\Device\\VOK_WAN", {NdisMediumWan, NdisMedium802_3});
    scene->addUpperProtocol();
    scene->bind();
    Binding* b = bindingFor("\\Device\\NDISWANIP");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->isNdisWan, 1);
    EXPECT_EQ(b->lowerMedium, NdisMediumWan);
    EXPECT_EQ(b->upperMedium, ULONG(NdisMedium802_3));
    // An NDISWAN adapter gets the general size query, not the WAN one.
    EXPECT_TRUE(b->maxTotalSizeKnown);
    auto records = platform::ndis::instanceRecords();
    ASSERT_FALSE(records.empty());
    // NDIS's own record confirms the medium actually reported upwards, independently of the
    // Binding's field.
    EXPECT_EQ(records.back().medium, NdisMedium802_3);
}

TEST_F(Binding_, WanMiniportIsAskedForWanInfo)
{
    start();
    auto& wan = scene->addAdapter({.medium = NdisMediumWan, .deviceName = "\\Device\\{W1}"});
    platform::ndis::setInstanceMedia(scene->upperNameOf(wan), {NdisMediumWan});
    scene->bind();
    Binding* b = bindingFor("\\Device\\{W1}");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->isNdisWan, 0);
    EXPECT_EQ(b->upperMedium, ULONG(NdisMediumWan));
    EXPECT_EQ(b->maxTotalSize, 1500u);  // the WAN info's maximum frame size
    // The same 1500 serves as lookahead, which is why no separate lookahead query is expected
    // below.
    EXPECT_EQ(b->lookahead, 1500u);
    bool askedLookahead = false, askedWanInfo = false;
    for (const auto& r : wan.requests()) {
        askedLookahead |= r.oid == OID_GEN_CURRENT_LOOKAHEAD;
        askedWanInfo |= r.oid == OID_WAN_GET_INFO;
    }
    EXPECT_FALSE(askedLookahead);
    EXPECT_TRUE(askedWanInfo);
}

TEST_F(Binding_, UnsupportedMediumFailsTheVirtualAdapter)
{
    start();
    auto& nic = scene->addAdapter({.medium = NdisMedium802_3, .deviceName = "\\Device\\{F1}"});
    // The adapter is 802.3 but the initialisation is offered FDDI alone, so no medium matches and
    // the virtual adapter has to fail.
    platform::ndis::setInstanceMedia(scene->upperNameOf(nic), {NdisMediumFddi});
    scene->bind();
    auto records = platform::ndis::instanceRecords();
    ASSERT_FALSE(records.empty());
    EXPECT_EQ(records.back().status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(records.back().openErrorStatus, NDIS_STATUS_UNSUPPORTED_MEDIA);
    Binding* b = bindingFor("\\Device\\{F1}");
    // The Binding outlives this failure and stays listed, just without a miniport handle.
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->miniportHandle, nullptr);
}

TEST_F(Binding_, PendingOpenIsWaitedFor)
{
    start();
    scene->addAdapter({.deviceName = "\\Device\\{P1}", .pendOpen = true});
    scene->addUpperProtocol();
    scene->bind();
    Binding* b = bindingFor("\\Device\\{P1}");
    ASSERT_NE(b, nullptr);
    // The handles being present once bind() returns shows that the bind carried on after the
    // delayed open completed, up to creating the virtual adapter.
    EXPECT_NE(b->bindingHandle, nullptr);
    EXPECT_EQ(b->lowerOpen, 1u);
    EXPECT_NE(b->miniportHandle, nullptr);
}

TEST_F(Binding_, FailedOpenLeavesTheBindingWithoutHandles)
{
    start();
    scene->addAdapter({.deviceName = "\\Device\\{X1}", .failOpen = NDIS_STATUS_OPEN_FAILED});
    scene->bind();
    Binding* b = bindingFor("\\Device\\{X1}");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->bindingHandle, nullptr);
    EXPECT_EQ(b->miniportHandle, nullptr);
    // The open's own status is passed on as the result of the bind, although the Binding itself
    // remains listed.
    EXPECT_EQ(bindStatus("\\Device\\{X1}"), NDIS_STATUS_OPEN_FAILED);
}

TEST_F(Binding_, FailedInstanceClosesAndRemovesTheBinding)
{
    start();
    scene->addAdapter({.deviceName = "\\Device\\{I1}"});
    platform::ndis::failNextInstance(NDIS_STATUS_RESOURCES);
    scene->bind();
    // Unlike a failed open or an unsupported medium, which leave a Binding without handles, this
    // failure takes it off the list altogether.
    EXPECT_EQ(bindingFor("\\Device\\{I1}"), nullptr);
}

TEST_F(Binding_, BindWhileDetachingIsRefused)
{
    start();
    // Sets the driver's flag directly to imitate a detach in progress. The bind must be turned
    // away before any Binding is listed.
    DrvContext->unloading = 1;
    scene->addAdapter({.deviceName = "\\Device\\{U1}"});
    scene->bind();
    EXPECT_TRUE(bindings().empty());
    EXPECT_EQ(bindStatus("\\Device\\{U1}"), NDIS_STATUS_CLOSING);
    // Put back before TearDown runs. The checks above are EXPECTs, so a failing one cannot skip
    // this line.
    DrvContext->unloading = 0;
}

TEST_F(Binding_, UnbindTellsPluginsAndReleasesEverything)
{
    start();
    {
        // The block ends the plugin's life before TearDown looks for leftovers, so its own
        // allocations are not counted among them.
        WatchingPlugin plugin;
        auto& nic = scene->addAdapter({.deviceName = "\\Device\\{D1}"});
        scene->addUpperProtocol();
        scene->bind();
        Binding* b = bindingFor("\\Device\\{D1}");
        ASSERT_NE(b, nullptr);
        nic.remove();
        auto removed = plugin.calls(NotifyBindingRemoved);
        ASSERT_EQ(removed.size(), 1u);
        // Compares addresses only; b must not be dereferenced once the adapter has been removed.
        EXPECT_EQ(removed[0].binding, b);
        EXPECT_TRUE(bindings().empty());
    }
    // TearDown's leftovers check proves nothing of it stayed allocated.
}

// While its unbind tells plugins, a Binding answers the handle check as
// closing; a pointer that is no Binding is unknown.
TEST_F(Binding_, HandleCheckAnswersClosingDuringTheUnbind)
{
    start();
    WatchingPlugin plugin;
    std::vector<StatusCode> checks;
    plugin.onNotify = [&](PVOID binding, ULONG code) {
        // The check has to run inside the notice: the Binding still exists there but is already on
        // its way out.
        if (code == NotifyBindingRemoved) checks.push_back(ProCheckBinding(binding));
    };
    auto& nic = scene->addAdapter({.deviceName = "\\Device\\{H1}"});
    scene->bind();
    Binding* b = bindingFor("\\Device\\{H1}");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(ProCheckBinding(b), StatusSuccess);
    int notABinding = 0;
    EXPECT_EQ(ProCheckBinding(&notABinding), StatusUnknownBinding);
    nic.remove();
    // One entry also shows that the removal was announced exactly once.
    EXPECT_EQ(checks, (std::vector<StatusCode>{StatusBindingClosing}));
}

// Once the tools asked for removal, the halt of the last virtual adapter
// takes the control device away.
TEST_F(Binding_, LastHaltAfterTheRemovalRequestDeregistersTheControlDevice)
{
    start();
    auto& first = scene->addAdapter({.deviceName = "\\Device\\{G1}"});
    auto& second = scene->addAdapter({.deviceName = "\\Device\\{G2}"});
    scene->bind();
    platform::io::UserFile file;
    ASSERT_EQ(file.open("\\\\.\\VOK"), STATUS_SUCCESS);
    ULONG returned = 0;
    // The request takes effect despite this status: it is what makes the last halt below remove
    // the control device.
    EXPECT_EQ(file.deviceControl(IOCTL_VOK_DETACH_ALL, nullptr, 0, nullptr, 0, &returned), STATUS_NOT_SUPPORTED);
    file.close();
    EXPECT_NE(DrvContext->controlDeviceHandle, nullptr) << "Bindings remain";
    first.remove();
    EXPECT_NE(DrvContext->controlDeviceHandle, nullptr) << "one Binding remains";
    // The driver's handle and NDIS's list of devices are checked separately, since clearing the
    // handle alone would leave the device registered.
    EXPECT_EQ(platform::ndis::registeredDevices().size(), 1u);
    second.remove();
    EXPECT_EQ(DrvContext->controlDeviceHandle, nullptr);
    EXPECT_TRUE(platform::ndis::registeredDevices().empty());
}

TEST_F(Binding_, NewerSystemsCompleteTheUnbindFromTheHalt)
{
    // Set before start(), so the driver already sees version 6.0 when it loads.
    platform::setOsVersion(6, 0);
    start();
    // The lower close finishes later, so the unbind cannot be completed from the close call alone.
    auto& nic = scene->addAdapter({.deviceName = "\\Device\\{N1}", .pendClose = true});
    scene->addUpperProtocol();
    scene->bind();
    nic.remove();
    EXPECT_TRUE(bindings().empty());
    // Restores 5.1 for the scenes that follow; only EXPECTs come before it once the adapter is
    // removed.
    platform::setOsVersion(5, 1);
}

// A bind abandoned before NDIS initialised its virtual adapter: the
// initialisation is cancelled, or, when NDIS has already begun it, it runs
// late, fails, and only then is the Binding released.
class AbandonedBind : public VokScene {
protected:
    // Runs the shared sequence: bind with the initialisation held back, remove the adapter, then
    // let whatever is still deferred run. Either way the Binding must be gone at the end with a
    // single removal notice; the callers check what became of the initialisation.
    void abandon(bool cancelTooLate)
    {
        platform::ndis::deferInstanceInitialization(true);
        platform::ndis::cancelInstancesTooLate(cancelTooLate);
        start();
        WatchingPlugin plugin;
        auto& nic = scene->addAdapter({.deviceName = "\\Device\\{L1}"});
        scene->bind();
        Binding* b = bindingFor("\\Device\\{L1}");
        ASSERT_NE(b, nullptr);
        // Confirms that the bind returned with its initialisation still outstanding; otherwise the
        // removal below would test an ordinary unbind.
        EXPECT_EQ(b->initPending, 1);
        nic.remove();
        platform::ndis::startDeferredInstances();
        // Late work has to finish before the list is examined, because in the too-late case the
        // Binding is released only after the initialisation has failed.
        platform::ndis::waitForIdle();
        EXPECT_TRUE(bindings().empty());
        EXPECT_EQ(plugin.calls(NotifyBindingRemoved).size(), 1u);
    }
};

TEST_F(AbandonedBind, InitialisationIsCancelled)
{
    abandon(false);
    // No record at all means the initialisation never ran, as opposed to having run and failed.
    EXPECT_TRUE(platform::ndis::instanceRecords().empty()) << "a cancelled initialisation ran";
}

TEST_F(AbandonedBind, LateInitialisationFailsBeforeTheBindingIsReleased)
{
    abandon(true);
    // The late call found the bind abandoned; a freed Binding would not have
    // been recognised, and answered "resources".
    auto records = platform::ndis::instanceRecords();
    // Exactly one late run is expected, and the check also guards the indexing below.
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(records[0].openErrorStatus, NDIS_STATUS_FAILURE);
}
