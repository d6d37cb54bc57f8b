// Plugin registration, the service table, deregistration, termination and
// the misbehaving plugins it contains.
#include <gtest/gtest.h>
#include <platform/system.h>
#include <platform/verifier.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "api_packet.h"
#include "driver_fixture.h"
#include "filter.h"
#include "notify.h"
#include "plugin_fixture.h"

using vok_test::badPointer;
using vok_test::onPluginList;
using vok_test::PluginRecord;

namespace {

class PluginApi : public vok_test::DriverContextTest {
protected:
    void TearDown() override
    {
        ApiDeregisterWaitLimit = 5000;
        vok_test::DriverContextTest::TearDown();
    }
};

// What TerminateHandler calls reported.
struct Termination {
    StatusCode code;
    std::string message;
};
std::vector<Termination>& terminations()
{
    static std::vector<Termination> calls;
    return calls;
}
void __attribute__((stdcall)) RecordTerminate(StatusCode code, PCSTR message)
{
    terminations().push_back({code, message});
}

// A plain 8-byte pointer-free word, readable, that is no plugin block.
ULONG notPluginMemory[16];

}  // namespace

TEST_F(PluginApi, RegistrationHandsOverWedgeTableLayoutAndPools)
{
    PluginRecord first(u"first"), second(u"second");
    ASSERT_EQ(first.registerIt(), StatusSuccess);
    ASSERT_EQ(second.registerIt(), StatusSuccess);

    const Wedge* wedge = static_cast<const Wedge*>(second.registration.wedge);
    ASSERT_NE(wedge, nullptr);
    EXPECT_EQ(wedge->tag, TagWedge);
    EXPECT_EQ(wedge->serviceTable, &ApiServices);
    EXPECT_EQ(wedge->layoutTable, DrvContext->packetLayout);
    EXPECT_EQ(wedge->layoutTable[PacketLayoutTotalLength], 4u);
    EXPECT_EQ(wedge->layoutTable[PacketLayoutPool], 0x10u);
    EXPECT_NE(second.registration.packetPool, nullptr);
    EXPECT_NE(second.registration.bufferPool, nullptr);

    // Newest first on pluginList.
    PVOID head = nullptr;
    ListFirst(&head, DrvContext->pluginList);
    EXPECT_EQ(head, second.get());

    // Its pools work: a packet from the plugin's pool, freed by its owner.
    PNDIS_PACKET packet = nullptr;
    ASSERT_EQ(second.services()->allocatePacket(second.get(), 60, &packet), StatusSuccess);
    EXPECT_EQ(second.services()->freePacket(first.get(), packet, VokBufferCopy), StatusNotOwner);
    EXPECT_EQ(second.services()->freePacket(second.get(), packet, VokBufferCopy), StatusSuccess);

    EXPECT_EQ(ApiDeregisterPlugin(second.get()), StatusSuccess);
    EXPECT_EQ(second.registration.wedge, nullptr);
    EXPECT_EQ(second.registration.bufferPool, nullptr);
    EXPECT_EQ(second.registration.packetPool, nullptr);  // freed with the wedge: nothing was out
    EXPECT_FALSE(onPluginList(second.get()));
    EXPECT_TRUE(onPluginList(first.get()));
    // A deregistered record may register again, and a second deregistration
    // of a record that is not registered changes nothing.
    EXPECT_EQ(ApiDeregisterPlugin(second.get()), StatusSuccess);
    EXPECT_EQ(second.registerIt(), StatusSuccess);
    EXPECT_EQ(ApiDeregisterPlugin(nullptr), StatusInvalidParameter);
}

TEST_F(PluginApi, ServiceTableSlotsSitWhereTheInterfaceSaysAndTheReservedOnesRefuse)
{
    const PVOID* slots = reinterpret_cast<const PVOID*>(&ApiServices);
    const struct {
        ULONG slot;
        PVOID service;
    } expected[] = {
        {0, (PVOID)ApiDeregisterPlugin},   {1, (PVOID)ApiRegisterPlugin},  {2, (PVOID)ApiDetachAll},
        {3, nullptr},                      {4, nullptr},                   {9, (PVOID)ApiAttachFilter},
        {13, (PVOID)ApiDetachFilter},      {15, (PVOID)ApiFreeMemory},     {16, (PVOID)ApiQueryFilterNames},
        {24, (PVOID)ApiEnumeratePluginFilters}, {25, (PVOID)ApiEnumerateFilters}, {26, (PVOID)ApiAllocateMemory},
        {28, (PVOID)ApiAllocatePacket},    {31, (PVOID)ApiFreePacket},     {36, (PVOID)ApiNotSupported3},
        {37, (PVOID)ApiNotSupported2},     {38, (PVOID)ApiNotSupported2},  {43, (PVOID)ApiQueryFilterCount},
        {47, (PVOID)ApiCreateFilter},      {48, (PVOID)ApiReleaseFilter},  {49, (PVOID)ApiQueryFilterDescription},
        {50, (PVOID)ApiDetachFilterByContext}, {61, (PVOID)ApiAllocateMemoryNoZero},
    };
    for (const auto& e : expected) EXPECT_EQ(slots[e.slot], e.service) << "slot " << e.slot;
    EXPECT_EQ(DrvContext->serviceTable, &ApiServices);

    PluginRecord plugin;
    ASSERT_EQ(plugin.registerIt(), StatusSuccess);
    EXPECT_EQ(plugin.services()->notSupported36(plugin.get(), badPointer(), badPointer()), StatusNotSupported);
    EXPECT_EQ(plugin.services()->notSupported37(plugin.get(), badPointer()), StatusNotSupported);
    EXPECT_EQ(plugin.services()->notSupported38(plugin.get(), nullptr), StatusNotSupported);
}

// Version rules: at most 2.5; entries below their minimum version are never
// called, the others are.
TEST_F(PluginApi, VersionRules)
{
    PluginRecord newest(u"newest", 0x00020005), tooNew(u"toonew", 0x00020006);
    EXPECT_EQ(newest.registerIt(), StatusSuccess);
    EXPECT_EQ(tooNew.registerIt(), StatusBadVersion);
    EXPECT_EQ(tooNew.registration.wedge, nullptr);
    EXPECT_FALSE(onPluginList(tooNew.get()));

    static int notifications, attaches;
    notifications = attaches = 0;
    PluginRecord old(u"old", 0x00010002);
    old.set(CallbackNotify, +[](NDIS_HANDLE, ULONG, PVOID, ULONG) __attribute__((stdcall)) -> StatusCode {
        ++notifications;
        return StatusSuccess;
    });
    old.set(CallbackAttach, +[](PVOID, PVOID, ULONG) __attribute__((stdcall)) { ++attaches; });
    ASSERT_EQ(old.registerIt(), StatusSuccess);
    EXPECT_EQ(PluginOffersCallback(old.get(), CallbackNotify), StatusNoCallback);
    DrvNotifyPlugins(nullptr, NotifyBindingReady, nullptr, 0, FALSE);
    EXPECT_EQ(ApiNotifyUnloadRequest(), 0);  // no notification entry: it cannot agree
    ASSERT_EQ(ApiAttachFilter(old.get(), 1, (FilterContext*)DrvContext->allTrafficFilter), StatusSuccess);
    ASSERT_EQ(ApiDetachFilter(old.get(), (FilterContext*)DrvContext->allTrafficFilter), StatusSuccess);
    EXPECT_EQ(notifications, 0);
    EXPECT_EQ(attaches, 0);

    // The same entries at 1.3 are called.
    old.characteristics.version = 0x00010003;
    DrvNotifyPlugins(nullptr, NotifyBindingReady, nullptr, 0, FALSE);
    ASSERT_EQ(ApiAttachFilter(old.get(), 1, (FilterContext*)DrvContext->allTrafficFilter), StatusSuccess);
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(attaches, 1);
}

// Asked to detach for an unload, a plugin may detach from inside its
// answer: no driver lock is held around the call.
TEST_F(PluginApi, APluginDetachesFromInsideItsUnloadAnswer)
{
    static PluginRecord* self = nullptr;
    PluginRecord plugin(u"leaver");
    self = &plugin;
    plugin.set(CallbackNotify, +[](NDIS_HANDLE, ULONG code, PVOID, ULONG) __attribute__((stdcall)) -> StatusCode {
        if (code != NotifyUnloadRequest) return StatusSuccess;
        EXPECT_FALSE(WinLockHeld(&DrvContext->pluginList->lock));
        return ApiDetachFilter(self->get(), (FilterContext*)DrvContext->allTrafficFilter);
    });
    ASSERT_EQ(plugin.registerIt(), StatusSuccess);
    FilterContext* all = (FilterContext*)DrvContext->allTrafficFilter;
    ASSERT_EQ(ApiAttachFilter(plugin.get(), 1, all), StatusSuccess);
    EXPECT_EQ(ApiNotifyUnloadRequest(), 1);
    EXPECT_EQ(FiltFindAttachment(all, plugin.get()), nullptr);
    EXPECT_EQ(DrvContext->filterChainList->lock.recursionCount, 0);
    self = nullptr;
}

// Records a plugin builds wrongly are refused with the status named for
// each, and nothing of them stays; VOK goes on registering others.
TEST_F(PluginApi, BadRecordsAreRefused)
{
    struct Case {
        const char* what;
        void (*spoil)(PluginRecord&);
        StatusCode expected;
    };
    const Case cases[] = {
        {"no characteristics", [](PluginRecord& p) { p.registration.characteristics = nullptr; },
         StatusNoCharacteristics},
        {"characteristics unreadable",
         [](PluginRecord& p) { p.registration.characteristics = (PluginCharacteristics*)badPointer(); },
         StatusInvalidParameter},
        {"wrong tag (fields shifted)", [](PluginRecord& p) { p.registration.tag = 0; }, StatusInvalidParameter},
        {"name unreadable", [](PluginRecord& p) { p.registration.name = (PUNICODE_STRING)badPointer(); },
         StatusInvalidParameter},
        {"name text unreadable", [](PluginRecord& p) { p.registration.name->Buffer = (PWSTR)badPointer(); },
         StatusInvalidParameter},
    };
    for (const Case& c : cases) {
        PluginRecord plugin;
        c.spoil(plugin);
        EXPECT_EQ(plugin.registerIt(), c.expected) << c.what;
        EXPECT_EQ(plugin.registration.wedge, nullptr) << c.what;
        EXPECT_FALSE(onPluginList(plugin.get())) << c.what;
    }
    EXPECT_EQ(ApiRegisterPlugin((PluginRegistration*)badPointer()), StatusInvalidParameter);

    PluginRecord twice;
    ASSERT_EQ(twice.registerIt(), StatusSuccess);
    PVOID wedge = twice.registration.wedge;
    EXPECT_EQ(twice.registerIt(), StatusInvalidParameter);
    EXPECT_EQ(twice.registration.wedge, wedge);

    DrvContext->unloading = 1;
    PluginRecord late;
    EXPECT_EQ(late.registerIt(), StatusNotReady);
    DrvContext->unloading = 0;
    EXPECT_EQ(late.registerIt(), StatusSuccess);
}

TEST_F(PluginApi, PoolFailuresLeaveNothing)
{
    using platform::verifier::Allocation;
    PluginRecord plugin;
    platform::verifier::failAllocation({Allocation::PacketPool, 1, 0, 0});
    EXPECT_EQ(plugin.registerIt(), StatusNoPacket);
    platform::verifier::clearFailures();
    EXPECT_EQ(plugin.registration.wedge, nullptr);

    platform::verifier::failAllocation({Allocation::BufferPool, 1, 0, 0});
    EXPECT_EQ(plugin.registerIt(), StatusNoBuffer);
    platform::verifier::clearFailures();
    EXPECT_EQ(plugin.registration.wedge, nullptr);
    EXPECT_FALSE(onPluginList(plugin.get()));
    // The packet pool of the failed attempt went too: the verifier's
    // teardown check finds no pool left.
}

// A plugin that keeps a packet: deregistration waits for it, boundedly, and
// names the plugin when it lets it go; the packet still frees normally
// later, and its pools follow it.
TEST_F(PluginApi, DeregistrationWaitsBoundedlyForPackets)
{
    PluginRecord keeper(u"keeper");
    ASSERT_EQ(keeper.registerIt(), StatusSuccess);
    PNDIS_PACKET packet = nullptr;
    ASSERT_EQ(ApiAllocatePacket(keeper.get(), 32, &packet), StatusSuccess);

    // Freed by another thread while deregistration waits: it returns after.
    std::atomic<bool> freed{false};
    std::thread later([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        freed = true;
        ApiFreePacket(keeper.get(), packet, VokBufferCopy);
    });
    EXPECT_EQ(ApiDeregisterPlugin(keeper.get()), StatusSuccess);
    EXPECT_TRUE(freed.load());
    later.join();
    EXPECT_TRUE(platform::takeDebugOutput().empty());

    // Never freed within the bound: deregistration returns, reports it.
    ASSERT_EQ(keeper.registerIt(), StatusSuccess);
    ASSERT_EQ(ApiAllocatePacket(keeper.get(), 32, &packet), StatusSuccess);
    ApiDeregisterWaitLimit = 20;
    EXPECT_EQ(ApiDeregisterPlugin(keeper.get()), StatusSuccess);
    EXPECT_FALSE(onPluginList(keeper.get()));
    const auto lines = platform::takeDebugOutput();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("\"keeper\""), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find("1 packet"), std::string::npos) << lines[0];
    // The plugin still frees it through its record; the next deregistration
    // reclaims the departed pools (the teardown check finds none left).
    EXPECT_EQ(ApiFreePacket(keeper.get(), packet, VokBufferCopy), StatusSuccess);
}

// A departed plugin that never frees its packets: teardown reclaims them,
// with the data blocks they carry (memory it only described stays as it is).
TEST_F(PluginApi, TeardownReclaimsADepartedPluginsPackets)
{
    PluginRecord keeper(u"keeper");
    ASSERT_EQ(keeper.registerIt(), StatusSuccess);
    const std::string tag = platform::verifier::tagText(DrvPluginPoolTag(keeper.get()));
    PNDIS_PACKET empty = nullptr, full = nullptr;
    ASSERT_EQ(ApiAllocatePacket(keeper.get(), 0, &empty), StatusSuccess);
    ASSERT_EQ(ApiAllocatePacket(keeper.get(), 60, &full), StatusSuccess);
    PNDIS_BUFFER described = nullptr, copied = nullptr;
    notPluginMemory[0] = 0x5A5A5A5A;
    ASSERT_EQ(ApiAllocateBuffer(keeper.get(), 16, notPluginMemory, &described, ApiModeDescribe), StatusSuccess);
    ASSERT_EQ(ApiChainBufferAtBack(keeper.get(), full, described), StatusSuccess);
    ASSERT_EQ(ApiAllocateBuffer(keeper.get(), 24, notPluginMemory, &copied, ApiModeCopy), StatusSuccess);
    ASSERT_EQ(ApiChainBufferAtFront(keeper.get(), empty, copied), StatusSuccess);
    EXPECT_GT(vok_test::bytesOutstanding(tag), 84u);

    ApiTerminatePlugin(keeper.get(), StatusMemoryViolation, ApiViolationMessage, nullptr);
    EXPECT_FALSE(onPluginList(keeper.get()));
    EXPECT_NE(keeper.registration.packetPool, nullptr);  // kept while its packets are out
    EXPECT_EQ(DrvFreeContext(), StatusSuccess);
    EXPECT_EQ(vok_test::bytesOutstanding(tag), 0u) << "the packets' data blocks outlived the driver";
    EXPECT_EQ(notPluginMemory[0], 0x5A5A5A5Au);
}

// The table of misbehaving plugins: each is contained, answered with the
// status named for it or terminated with the message, and another plugin
// goes on working beside it.
TEST_F(PluginApi, MisbehavingPluginsAreContained)
{
    struct Case {
        const char* what;
        // Runs the misdeed of `bad` next to the well-behaved `good`; answers
        // the service's result.
        StatusCode (*misdeed)(PluginRecord& bad, PluginRecord& good);
        StatusCode expected;
        bool terminated;
    };
    const Case cases[] = {
        {"frees another plugin's block",
         [](PluginRecord& bad, PluginRecord& good) {
             PVOID block = nullptr;
             ApiAllocateMemory(good.get(), 24, &block);
             StatusCode status = ApiFreeMemory(bad.get(), block);
             EXPECT_EQ(ApiFreeMemory(good.get(), block), StatusSuccess);  // still allocated, still its owner's
             return status;
         },
         StatusMemoryViolation, true},
        {"overruns its block's trailer",
         [](PluginRecord& bad, PluginRecord&) {
             PVOID block = nullptr;
             ApiAllocateMemory(bad.get(), 24, &block);
             static_cast<UCHAR*>(block)[24] ^= 0xFF;
             StatusCode status = ApiFreeMemory(bad.get(), block);
             static_cast<UCHAR*>(block)[24] ^= 0xFF;  // mend it, so that it can go
             EXPECT_EQ(ApiFreeMemory(bad.get(), block), StatusSuccess);
             return status;
         },
         StatusMemoryViolation, true},
        {"frees another plugin's buffer memory",
         [](PluginRecord& bad, PluginRecord& good) {
             PNDIS_BUFFER buffer = nullptr;
             ApiAllocateBuffer(good.get(), 16, nullptr, &buffer, 0);
             PVOID memory = nullptr;
             ULONG length = 0;
             ApiQueryBuffer(good.get(), buffer, &memory, &length);
             PNDIS_BUFFER alias = nullptr;
             ApiAllocateBuffer(bad.get(), length, memory, &alias, ApiModeDescribe);
             StatusCode status = ApiFreeBuffer(bad.get(), alias, ApiModeCopy);
             EXPECT_EQ(ApiFreeBuffer(good.get(), buffer, ApiModeCopy), StatusSuccess);
             return status;
         },
         StatusMemoryViolation, true},
        {"frees a pointer that is not plugin memory",
         [](PluginRecord& bad, PluginRecord&) { return ApiFreeMemory(bad.get(), notPluginMemory + 8); },
         StatusInvalidParameter, false},
        {"frees a non-plugin pointer as buffer memory",
         [](PluginRecord& bad, PluginRecord&) {
             PNDIS_BUFFER buffer = nullptr;
             ApiAllocateBuffer(bad.get(), 16, notPluginMemory + 8, &buffer, ApiModeDescribe);
             return ApiFreeBuffer(bad.get(), buffer, ApiModeCopy);
         },
         StatusSuccess, false},
        {"frees null", [](PluginRecord& bad, PluginRecord&) { return ApiFreeMemory(bad.get(), nullptr); },
         StatusNoMemory, false},
        {"frees a wild address",
         [](PluginRecord& bad, PluginRecord&) { return ApiFreeMemory(bad.get(), badPointer()); }, StatusException,
         false},
    };
    for (const Case& c : cases) {
        terminations().clear();
        PluginRecord bad(u"bad"), good(u"good");
        bad.set(CallbackTerminate, RecordTerminate);
        ASSERT_EQ(bad.registerIt(), StatusSuccess);
        ASSERT_EQ(good.registerIt(), StatusSuccess);
        ASSERT_EQ(ApiAttachFilter(bad.get(), 7, (FilterContext*)DrvContext->allTrafficFilter), StatusSuccess);

        EXPECT_EQ(c.misdeed(bad, good), c.expected) << c.what;
        EXPECT_EQ(onPluginList(bad.get()), !c.terminated) << c.what;
        if (c.terminated) {
            ASSERT_EQ(terminations().size(), 1u) << c.what;
            EXPECT_EQ(terminations()[0].code, StatusMemoryViolation);
            EXPECT_EQ(terminations()[0].message, ApiViolationMessage);
            EXPECT_EQ(bad.registration.wedge, nullptr);
            EXPECT_EQ(FiltFindAttachment((FilterContext*)DrvContext->allTrafficFilter, bad.get()), nullptr);
        } else {
            EXPECT_TRUE(terminations().empty()) << c.what;
        }
        // The other plugin and the services go on.
        EXPECT_TRUE(onPluginList(good.get())) << c.what;
        FilterContext* filters[4];
        ULONG count = 4;
        EXPECT_EQ(ApiEnumerateFilters(good.get(), filters, &count), StatusSuccess) << c.what;
    }
}

// Termination rules: no TerminateHandler below version 1, the SystemHandle
// never terminated, and termination does not hold pluginList's lock while
// the plugin's attachments go (so it never takes the chain lock inside it).
TEST_F(PluginApi, TerminationRules)
{
    terminations().clear();
    PluginRecord ancient(u"ancient", 0);
    ancient.set(CallbackTerminate, RecordTerminate);
    ASSERT_EQ(ancient.registerIt(), StatusSuccess);
    PVOID block = nullptr;
    PluginRecord other(u"other");
    ASSERT_EQ(other.registerIt(), StatusSuccess);
    ASSERT_EQ(ApiAllocateMemory(other.get(), 8, &block), StatusSuccess);
    EXPECT_EQ(ApiFreeMemory(ancient.get(), block), StatusMemoryViolation);
    EXPECT_FALSE(onPluginList(ancient.get()));
    EXPECT_TRUE(terminations().empty());

    // A bad release by the driver itself terminates nothing.
    EXPECT_EQ(ApiFreeMemory(ApiSystemOwner(), block), StatusMemoryViolation);
    EXPECT_TRUE(onPluginList(other.get()));
    EXPECT_EQ(ApiFreeMemory(other.get(), block), StatusSuccess);

    static bool pluginListHeld, chainHeld, called;
    pluginListHeld = chainHeld = called = false;
    other.set(CallbackAttach, +[](PVOID, PVOID, ULONG event) __attribute__((stdcall)) {
        if (event != AttachNotifyDetached) return;
        called = true;
        pluginListHeld = DrvContext->pluginList->lock.ownerThread == KeGetCurrentThread();
        chainHeld = DrvContext->filterChainList->lock.ownerThread == KeGetCurrentThread();
    });
    ASSERT_EQ(ApiAttachFilter(other.get(), 1, (FilterContext*)DrvContext->postScanFilter), StatusSuccess);
    ApiTerminatePlugin(other.get(), StatusUnloadTermination, ApiUnloadMessage, nullptr);
    EXPECT_TRUE(called);
    EXPECT_TRUE(chainHeld);
    EXPECT_FALSE(pluginListHeld);
}

// Faults in the callbacks the driver makes outside the paths: each is
// caught, the plugin stays registered, and the next call works.
TEST_F(PluginApi, FaultingCallbacksAreContained)
{
    auto fault = []() {
        volatile ULONG* volatile wild = static_cast<volatile ULONG*>(badPointer());
        *wild = 1;
    };
    static void (*raise)() = nullptr;
    raise = fault;
    PluginRecord plugin(u"faulty");
    plugin.set(CallbackNotify, +[](NDIS_HANDLE, ULONG, PVOID, ULONG) __attribute__((stdcall)) -> StatusCode {
        raise();
        return StatusSuccess;
    });
    plugin.set(CallbackAttach, +[](PVOID, PVOID, ULONG) __attribute__((stdcall)) { raise(); });
    plugin.set(CallbackTerminate, +[](StatusCode, PCSTR) __attribute__((stdcall)) { raise(); });
    ASSERT_EQ(plugin.registerIt(), StatusSuccess);

    EXPECT_EQ(ApiNotifyUnloadRequest(), 0);  // a fault is no agreement
    EXPECT_EQ(DrvNotifyPlugins(nullptr, NotifyBindingReady, nullptr, 0, TRUE), StatusSuccess);
    FilterContext* all = (FilterContext*)DrvContext->allTrafficFilter;
    EXPECT_EQ(ApiAttachFilter(plugin.get(), 1, all), StatusSuccess);
    EXPECT_EQ(ApiDetachFilter(plugin.get(), all), StatusSuccess);
    EXPECT_EQ(FiltFindAttachment(all, plugin.get()), nullptr);
    EXPECT_TRUE(onPluginList(plugin.get()));
    EXPECT_EQ(DrvContext->filterChainList->lock.recursionCount, 0);
    EXPECT_EQ(DrvContext->pluginList->lock.recursionCount, 0);

    ApiTerminatePlugin(plugin.get(), StatusMemoryViolation, ApiViolationMessage, nullptr);
    EXPECT_FALSE(onPluginList(plugin.get()));
}

// The object reference a plugin holds is released at termination, and the
// flag tells when there was none to release.
TEST_F(PluginApi, TerminationReleasesTheObjectReference)
{
    PluginRecord plugin;
    ASSERT_EQ(plugin.registerIt(), StatusSuccess);
    UCHAR flag = 9;
    ApiTerminatePlugin(plugin.get(), StatusUnloadTermination, ApiUnloadMessage, &flag);
    EXPECT_EQ(flag, 1);  // no object reference

    PVOID wild = badPointer();
    plugin.registration.objectReference = &wild;
    ASSERT_EQ(plugin.registerIt(), StatusSuccess);
    flag = 9;
    ApiTerminatePlugin(plugin.get(), StatusUnloadTermination, ApiUnloadMessage, &flag);
    EXPECT_EQ(flag, 1);  // the variable holds no valid object
    EXPECT_EQ(wild, badPointer());

    // Not registered: nothing, no flag change beyond the reset.
    flag = 9;
    ApiTerminatePlugin(plugin.get(), StatusUnloadTermination, ApiUnloadMessage, &flag);
    EXPECT_EQ(flag, 0);
}
