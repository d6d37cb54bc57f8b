// A plugin's own requests to a lower adapter and the statuses it raises on a
// binding, in a scene with one Ethernet adapter and a protocol above it.
#include <sys/mman.h>
#include <vok/services.h>

#include <atomic>
#include <functional>
#include <future>
#include <thread>
#include <vector>

#include "api.h"
#include "api_status.h"
#include "vok_scene.h"

using vok_test::VokScene;

namespace {

// What the plugins' callbacks saw, in order.
struct Log {
    std::vector<std::pair<int, ULONG>> notices;  // (plugin, code)
    std::vector<std::pair<PNDIS_REQUEST, NDIS_STATUS>> completions;
    int dropper = -1;  // the plugin that answers StatusDrop
    int faulter = -1;  // the plugin that touches a bad address
    std::function<void(int plugin)> during;  // run inside each NotifyHandler call
    std::vector<std::pair<int, char>> requests;  // (plugin, 'q' request or 'r' result)
    std::function<void(int plugin, char kind)> duringRequest;  // inside each request callback
};
Log* logged = nullptr;
// A plugin's stray pointer: the first page is never mapped (read through a
// volatile, as any pointer the compiler knows nothing of).
volatile ULONG* volatile unmapped = reinterpret_cast<volatile ULONG*>(0x10);

template <int N>
StatusCode __attribute__((stdcall)) Notify(NDIS_HANDLE, ULONG code, PVOID, ULONG)
{
    logged->notices.push_back({N, code});
    if (logged->during) logged->during(N);
    if (logged->faulter == N) *unmapped = 1;
    return logged->dropper == N ? StatusDrop : StatusSuccess;
}

template <int N>
void __attribute__((stdcall)) SeeRequest(NDIS_HANDLE, PNDIS_REQUEST)
{
    logged->requests.push_back({N, 'q'});
    if (logged->duringRequest) logged->duringRequest(N, 'q');
}

template <int N>
void __attribute__((stdcall)) SeeResult(NDIS_HANDLE, PNDIS_REQUEST, PNDIS_STATUS)
{
    logged->requests.push_back({N, 'r'});
    if (logged->duringRequest) logged->duringRequest(N, 'r');
}

void __attribute__((stdcall)) RequestDone(NDIS_HANDLE, PNDIS_REQUEST request, NDIS_STATUS status)
{
    logged->completions.push_back({request, status});
}

// A plugin registered through the service, with a NotifyHandler, request and
// result handlers, and a RequestCompleteHandler.
template <int N>
struct Plugin {
    WCHAR nameText[8] = {u'p', WCHAR(u'0' + N)};
    UNICODE_STRING name{4, 16, nameText};
    PluginCharacteristics characteristics{};
    PluginRegistration registration{};
    Plugin()
    {
        characteristics.version = PluginInterfaceVersion;
        characteristics.packetPoolSize = 4;
        characteristics.bufferPoolSize = 4;
        characteristics.callbacks[CallbackNotify] = reinterpret_cast<PVOID>(&Notify<N>);
        characteristics.callbacks[CallbackRequestComplete] = reinterpret_cast<PVOID>(&RequestDone);
        characteristics.callbacks[CallbackRequest] = reinterpret_cast<PVOID>(&SeeRequest<N>);
        characteristics.callbacks[CallbackRequestResult] = reinterpret_cast<PVOID>(&SeeResult<N>);
        registration.tag = TagPlugin;
        registration.name = &name;
        registration.characteristics = &characteristics;
        EXPECT_EQ(ApiRegisterPlugin(&registration), StatusSuccess);
    }
    ~Plugin() { ApiDeregisterPlugin(&registration); }
    PluginRegistration* get() { return &registration; }
};

}  // namespace

class PluginServices : public VokScene {
protected:
    world::Adapter* nic = nullptr;
    world::UpperProtocol* tcpip = nullptr;
    std::string upper;
    Binding* binding = nullptr;
    Log log;

    void SetUp() override
    {
        VokScene::SetUp();
        logged = &log;
        start();
        nic = &scene->addAdapter({.deviceName = "\\Device\\{P1}"});
        tcpip = &scene->addUpperProtocol();
        scene->bind();
        upper = scene->upperNameOf(*nic);
        ASSERT_TRUE(tcpip->boundTo(upper));
        binding = bindingFor(nic->name());
        ASSERT_NE(binding, nullptr);
        tcpip->clearStatuses();
    }
    void TearDown() override
    {
        logged = nullptr;
        VokScene::TearDown();
    }
    // A protocol's query the lower adapter answers later, so that plugins
    // see both the request and its result.
    void queryLater()
    {
        nic->setAnswerMode(OID_GEN_LINK_SPEED, world::Answer::Pending);
        EXPECT_EQ(tcpip->query(upper, OID_GEN_LINK_SPEED, 4).status, NDIS_STATUS_SUCCESS);
    }
    StatusCode raise(PluginRegistration* from, ULONG mode, NDIS_STATUS status = NDIS_STATUS_MEDIA_CONNECT)
    {
        return ApiIndicateStatus(from, binding, (ULONG)status, nullptr, 0, mode);
    }
};

TEST_F(PluginServices, AStatusIsOfferedToTheOthersThenIndicatedUp)
{
    Plugin<1> first;
    Plugin<2> second;
    Plugin<3> third;  // pluginList: third, second, first (newest at the head)
    EXPECT_EQ(raise(second.get(), StatusModeAll), StatusSuccess);
    EXPECT_EQ(log.notices, (std::vector<std::pair<int, ULONG>>{{3, ULONG(NDIS_STATUS_MEDIA_CONNECT)},
                                                               {1, ULONG(NDIS_STATUS_MEDIA_CONNECT)}}));
    auto seen = tcpip->statuses(upper);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].status, NDIS_STATUS_MEDIA_CONNECT);
    EXPECT_EQ(tcpip->statusCompletes(upper), 1u);

    // Mode 1: only the plugins after the caller.
    log.notices.clear();
    EXPECT_EQ(raise(third.get(), StatusModeAfterCaller), StatusSuccess);
    EXPECT_EQ(log.notices, (std::vector<std::pair<int, ULONG>>{{2, ULONG(NDIS_STATUS_MEDIA_CONNECT)},
                                                               {1, ULONG(NDIS_STATUS_MEDIA_CONNECT)}}));
    EXPECT_EQ(tcpip->statuses(upper).size(), 2u);
}

TEST_F(PluginServices, AStatusAPluginDropsNeverReachesTheProtocols)
{
    Plugin<1> first;
    Plugin<2> second;
    Plugin<3> third;
    log.dropper = 2;
    EXPECT_EQ(raise(nullptr, StatusModeAll), StatusSuccess);
    EXPECT_EQ(log.notices.size(), 2u);  // third, then second, who consumed it
    EXPECT_TRUE(tcpip->statuses(upper).empty());
    EXPECT_EQ(tcpip->statusCompletes(upper), 0u);
}

TEST_F(PluginServices, StatusesAreRefusedForBadBindingsAndModes)
{
    Plugin<1> first;
    EXPECT_EQ(raise(first.get(), 2), StatusBadArgument);
    EXPECT_EQ(ApiIndicateStatus(first.get(), &log, (ULONG)NDIS_STATUS_MEDIA_CONNECT, nullptr, 0, 8),
              StatusUnknownBinding);
    binding->unbinding = 1;
    EXPECT_EQ(raise(first.get(), StatusModeAll), StatusBindingClosing);
    binding->unbinding = 0;
    const NDIS_HANDLE miniport = binding->miniportHandle;
    binding->miniportHandle = nullptr;
    EXPECT_EQ(raise(first.get(), StatusModeAll), StatusUnknownBinding);
    binding->miniportHandle = miniport;
    EXPECT_TRUE(tcpip->statuses(upper).empty());
    EXPECT_TRUE(log.notices.empty());
}

TEST_F(PluginServices, APluginsRequestIsAnsweredToIt)
{
    Plugin<1> plugin;
    ULONG value = 0;
    NDIS_REQUEST request{};
    request.RequestType = NdisRequestQueryInformation;
    request.DATA.QUERY_INFORMATION.Oid = OID_GEN_MAXIMUM_TOTAL_SIZE;
    request.DATA.QUERY_INFORMATION.InformationBuffer = &value;
    request.DATA.QUERY_INFORMATION.InformationBufferLength = sizeof value;
    EXPECT_EQ(ApiRequest(plugin.get(), binding, &request), StatusSuccess);
    EXPECT_EQ(value, 1514u);
    ASSERT_EQ(log.completions.size(), 1u);
    EXPECT_EQ(log.completions[0], std::make_pair(&request, NDIS_STATUS_SUCCESS));

    // Answered later: pending, then completed to the plugin.
    log.completions.clear();
    nic->setAnswerMode(OID_GEN_MAXIMUM_TOTAL_SIZE, world::Answer::Pending);
    EXPECT_EQ(ApiRequest(plugin.get(), binding, &request), StatusPending);
    nic->settle();
    ASSERT_EQ(log.completions.size(), 1u);
    EXPECT_EQ(log.completions[0].second, NDIS_STATUS_SUCCESS);

    // Refused by the adapter.
    log.completions.clear();
    nic->setAnswerMode(OID_GEN_MAXIMUM_TOTAL_SIZE, world::Answer::Immediate);
    nic->setAnswer(OID_GEN_MAXIMUM_TOTAL_SIZE, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(ApiRequest(plugin.get(), binding, &request), StatusRequestFailed);
    ASSERT_EQ(log.completions.size(), 1u);
    EXPECT_EQ(log.completions[0].second, NDIS_STATUS_NOT_SUPPORTED);

    // Bindings that fail validation never reach an adapter.
    log.completions.clear();
    EXPECT_EQ(ApiRequest(plugin.get(), &log, &request), StatusUnknownBinding);
    binding->unbinding = 1;
    EXPECT_EQ(ApiRequest(plugin.get(), binding, &request), StatusBindingClosing);
    binding->unbinding = 0;
    EXPECT_TRUE(log.completions.empty());
}

TEST_F(PluginServices, AFaultDuringAStatusOfferLeavesNoLockHeld)
{
    Plugin<1> first;
    Plugin<2> second;
    log.faulter = 2;
    EXPECT_EQ(raise(first.get(), StatusModeAll), StatusInvalidParameter);
    EXPECT_FALSE(WinLockHeld(&DrvContext->pluginList->lock));
    EXPECT_FALSE(WinLockHeld(&DrvContext->statusLock));
    EXPECT_TRUE(tcpip->statuses(upper).empty());
    log.faulter = -1;
    EXPECT_EQ(raise(first.get(), StatusModeAll), StatusSuccess);  // does not block
    EXPECT_EQ(tcpip->statuses(upper).size(), 1u);
}

// NotifyHandlers are called with pluginList's lock dropped, so that one may
// call a service that takes the chain lock (which comes before it): here an
// attach and a detach, from both kinds of status offer.
TEST_F(PluginServices, ANotifyHandlerAttachesAndDetachesDuringAStatusOffer)
{
    Plugin<1> first;
    Plugin<2> second;
    FilterContext* allTraffic = static_cast<FilterContext*>(DrvContext->allTrafficFilter);
    int attached = 0;
    log.during = [&](int n) {
        if (n != 1) return;
        EXPECT_FALSE(WinLockHeld(&DrvContext->pluginList->lock));
        EXPECT_EQ(ApiAttachFilter(first.get(), 5, allTraffic), StatusSuccess);
        EXPECT_EQ(ApiDetachFilter(first.get(), allTraffic), StatusSuccess);
        ++attached;
    };
    struct Case {
        const char* offer;
        std::function<void()> raiseIt;
    };
    const Case cases[] = {
        {"a plugin's status", [&] { EXPECT_EQ(raise(second.get(), StatusModeAll), StatusSuccess); }},
        {"an adapter's status", [&] { nic->indicateStatus(NDIS_STATUS_MEDIA_CONNECT); }},
    };
    for (const Case& c : cases) {
        attached = 0;
        tcpip->clearStatuses();
        c.raiseIt();
        EXPECT_EQ(attached, 1) << c.offer;
        EXPECT_EQ(tcpip->statuses(upper).size(), 1u) << c.offer;
        EXPECT_FALSE(WinLockHeld(&DrvContext->filterChainList->lock)) << c.offer;
    }
}

// A plugin that leaves during a round is not called afterwards; its wedge
// outlives the call counted on it and is reclaimed afterwards.
TEST_F(PluginServices, APluginDeregisteredDuringARoundIsNotCalled)
{
    Plugin<1> first;
    Plugin<2> second;
    Plugin<3> third;  // called first
    const auto* wedge = static_cast<const PluginWedge*>(first.get()->wedge);
    log.during = [&](int n) {
        if (n != 3) return;
        EXPECT_EQ(ApiDeregisterPlugin(first.get()), StatusSuccess);
        EXPECT_EQ(wedge->header.tag, TagWedge) << "kept while a call is counted on it";
        EXPECT_EQ(wedge->roundCalls, 1u);
    };
    EXPECT_EQ(raise(nullptr, StatusModeAll), StatusSuccess);
    EXPECT_EQ(log.notices, (std::vector<std::pair<int, ULONG>>{{3, ULONG(NDIS_STATUS_MEDIA_CONNECT)},
                                                               {2, ULONG(NDIS_STATUS_MEDIA_CONNECT)}}));
    EXPECT_EQ(tcpip->statuses(upper).size(), 1u);
}

// Request and result handlers are called with pluginList's lock dropped too:
// one attaches and detaches a filter (the chain lock) from each.
TEST_F(PluginServices, RequestHandlersAttachAndDetachDuringARequest)
{
    Plugin<1> first;
    Plugin<2> second;  // pluginList: second, first
    FilterContext* allTraffic = static_cast<FilterContext*>(DrvContext->allTrafficFilter);
    log.duringRequest = [&](int n, char) {
        if (n != 1) return;
        EXPECT_FALSE(WinLockHeld(&DrvContext->pluginList->lock));
        EXPECT_EQ(ApiAttachFilter(first.get(), 5, allTraffic), StatusSuccess);
        EXPECT_EQ(ApiDetachFilter(first.get(), allTraffic), StatusSuccess);
    };
    queryLater();
    // Requests in list order, results in reverse.
    EXPECT_EQ(log.requests, (std::vector<std::pair<int, char>>{{2, 'q'}, {1, 'q'}, {1, 'r'}, {2, 'r'}}));
    EXPECT_FALSE(WinLockHeld(&DrvContext->filterChainList->lock));
}

// A plugin that leaves during a request or result round is not called
// afterwards in it.
TEST_F(PluginServices, APluginDeregisteredDuringARequestRoundIsNotCalled)
{
    Plugin<1> first;
    Plugin<2> second;
    Plugin<3> third;  // pluginList: third, second, first
    log.duringRequest = [&](int n, char kind) {
        if (kind == 'q' && n == 3) {
            EXPECT_EQ(ApiDeregisterPlugin(first.get()), StatusSuccess);
        }
        if (kind == 'r' && n == 2) {
            EXPECT_EQ(ApiDeregisterPlugin(third.get()), StatusSuccess);
        }
    };
    queryLater();
    EXPECT_EQ(log.requests, (std::vector<std::pair<int, char>>{{3, 'q'}, {2, 'q'}, {2, 'r'}}));
}

// A deregistration waits for a NotifyHandler call that began before it.
TEST_F(PluginServices, ADeregistrationWaitsForACallInProgress)
{
    Plugin<1> first;
    std::promise<void> entered, release;
    auto go = release.get_future().share();
    log.during = [&](int) {
        entered.set_value();
        go.wait();
    };
    std::thread offer([&] { EXPECT_EQ(raise(nullptr, StatusModeAll), StatusSuccess); });
    entered.get_future().wait();
    std::atomic<bool> deregistered{false};
    std::thread leave([&] {
        EXPECT_EQ(ApiDeregisterPlugin(first.get()), StatusSuccess);
        deregistered = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(deregistered) << "returned while the plugin's handler still ran";
    release.set_value();
    offer.join();
    leave.join();
    EXPECT_TRUE(deregistered);
}

// A record tagged as a binding that faults past its tag: the status-complete
// handler contains the fault and leaves the statusLock as it found it.
TEST_F(PluginServices, AFaultInAStatusCompleteLeavesTheStatusLockFree)
{
    const long page = sysconf(_SC_PAGESIZE);
    auto* pages = static_cast<UCHAR*>(mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    ASSERT_NE(pages, MAP_FAILED);
    ASSERT_EQ(mprotect(pages + page, page, PROT_NONE), 0);
    auto* fake = reinterpret_cast<Binding*>(pages + page - offsetof(Binding, statusIndicationCount));
    fake->tag = TagBinding;
    ProStatusComplete(fake);
    EXPECT_FALSE(WinLockHeld(&DrvContext->statusLock));
    munmap(pages, 2 * page);
    nic->indicateStatus(NDIS_STATUS_MEDIA_CONNECT);  // statuses still go through
    EXPECT_EQ(tcpip->statuses(upper).size(), 1u);
    EXPECT_EQ(tcpip->statusCompletes(upper), 1u);
}
