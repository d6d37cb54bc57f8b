// Low-resource sweeps over the packet paths and the plugin services. A scene
// of VOK bound to an adapter that answers at once and one that answers
// later (sends, transfers and requests alike), TCP/IP above; then a plugin
// registers through the control device, creates and attaches filters,
// works on packets of its own (buffers, data, attributes, clones), injects
// them on both paths, asks the lower adapters, raises a status, holds a
// protocol send and lets it go; the protocol sends frames whole and in
// pieces, the adapters indicate frames as packets, as packets to copy and
// as lookahead the protocol transfers the rest of; the plugin detaches,
// releases and leaves. The memory, packet and buffer allocations of
// everything after the bind fail one at a time (each point once), then at
// random at a few rates with a printed seed. Whatever fails, nothing may
// crash, hang, break a platform rule, leave a protocol send uncompleted, an
// adapter's packet unreturned, a transfer pending, an injected packet or a
// plugin request unanswered, or anything behind.
#include <platform/verifier.h>
#include <vok/attribute.h>
#include <vok/connect.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <deque>
#include <string>
#include <vector>

#include "api_status.h"
#include "path_plugin.h"
#include "sweep_seed.h"
#include "vok_scene.h"

using platform::verifier::Allocation;
using vok_test::VokScene;

namespace {

constexpr USHORT kWebPort = 80;
constexpr ULONG kHeader = 14;
constexpr Allocation kKinds[] = {Allocation::Memory, Allocation::PacketPool, Allocation::BufferPool, Allocation::Packet,
                                 Allocation::Buffer};

// An Ethernet frame carrying IPv4 and TCP to `port`, `size` bytes long.
std::vector<UCHAR> tcpFrame(USHORT port, std::size_t size)
{
    std::vector<UCHAR> f = vok_test::frameOf(size);
    UCHAR* ip = &f[kHeader];
    ip[0] = 0x45;
    ip[2] = static_cast<UCHAR>((size - kHeader) >> 8);
    ip[3] = static_cast<UCHAR>(size - kHeader);
    ip[6] = ip[7] = 0;  // not a fragment
    ip[9] = 6;
    ip[22] = static_cast<UCHAR>(port >> 8);
    ip[23] = static_cast<UCHAR>(port);
    return f;
}

// A plugin that registers through internal device control 0x100 and calls
// every service through its ServiceTable. What it was told is counted, so a
// run can check that each injection and each pending request was answered
// exactly once.
class SweepPlugin {
public:
    SweepPlugin()
    {
        current() = this;
        name_.Length = name_.MaximumLength = 10;
        name_.Buffer = nameText_;
        characteristics_.version = PluginInterfaceVersion;
        characteristics_.packetPoolSize = 8;
        characteristics_.bufferPoolSize = 16;
        characteristics_.callbacks[CallbackFilterSend] = reinterpret_cast<PVOID>(&Send);
        characteristics_.callbacks[CallbackFilterSendComplete] = reinterpret_cast<PVOID>(&SendComplete);
        characteristics_.callbacks[CallbackFilterReceive] = reinterpret_cast<PVOID>(&Receive);
        characteristics_.callbacks[CallbackFilterRelease] = reinterpret_cast<PVOID>(&Release);
        characteristics_.callbacks[CallbackRequestComplete] = reinterpret_cast<PVOID>(&RequestDone);
        characteristics_.callbacks[CallbackNotify] = reinterpret_cast<PVOID>(&Notify);
        registration_.tag = TagPlugin;
        registration_.name = &name_;
        registration_.characteristics = &characteristics_;
        registration_.objectReference = reinterpret_cast<PVOID*>(&file_);
    }
    ~SweepPlugin() { current() = nullptr; }
    SweepPlugin(const SweepPlugin&) = delete;
    SweepPlugin& operator=(const SweepPlugin&) = delete;

    bool connect()
    {
        const NTSTATUS status = VokConnect(&registration_, &file_);
        if (NT_SUCCESS(status)) vok_ = VokServices(&registration_);
        return vok_ != nullptr;
    }

    // Filters: one of its own on TCP port 80, and AllTraffic.
    void attach()
    {
        term_.opcode = OpTerm;
        term_.fieldFlags = TermDestinationPort;
        term_.destinationPort = static_cast<USHORT>((kWebPort >> 8) | (kWebPort << 8));
        description_.kind = DescriptionSimple;
        description_.firstTerm = &term_;
        description_.termCount = 1;
        description_.name = filterName_;
        if (vok_->createFilter(me(), &description_, &filter_) != StatusSuccess) filter_ = nullptr;
        if (filter_ != nullptr && vok_->attachFilter(me(), 2, filter_) != StatusSuccess) {
            vok_->releaseFilter(me(), filter_);
            filter_ = nullptr;
        }
        allTrafficAttached_ =
            vok_->attachFilter(me(), 1, static_cast<FilterContext*>(DrvContext->allTrafficFilter)) == StatusSuccess;
    }

    // Packets of its own on `binding`: made, written, given attributes and
    // cloned, then injected on the send and the receive path.
    void injectOn(NDIS_HANDLE binding, const std::vector<UCHAR>& frame)
    {
        for (bool send : {true, false}) {
            Own own;
            if (!make(frame, own)) continue;
            const ULONG payload = static_cast<ULONG>(frame.size() - kHeader);
            // Counted before the call: the walk may end inside it.
            own.walking = true;
            std::size_t at;
            {
                std::lock_guard guard(lock_);
                at = owns_.size();
                owns_.push_back(own);
                walking_ += 1;
            }
            const StatusCode status =
                send ? vok_->sendPacket(me(), binding, filter_, 77, own.header, own.packet, InjectEveryone)
                     : vok_->indicatePacket(me(), binding, filter_, 77, own.header, own.packet, payload, InjectEveryone);
            if (status != StatusSuccess) {
                // Refused: no walk, and no completion will come.
                std::lock_guard guard(lock_);
                owns_[at].walking = false;
                walking_ -= 1;
            }
        }
    }

    void requestOn(NDIS_HANDLE binding)
    {
        Asked* asked;
        {
            std::lock_guard guard(lock_);
            asked = &asked_.emplace_back();
        }
        NDIS_REQUEST& request = asked->request;
        request.RequestType = NdisRequestQueryInformation;
        request.DATA.QUERY_INFORMATION.Oid = OID_GEN_LINK_SPEED;
        request.DATA.QUERY_INFORMATION.InformationBuffer = &asked->linkSpeed;
        request.DATA.QUERY_INFORMATION.InformationBufferLength = sizeof asked->linkSpeed;
        // The completion may come from the adapter's thread before the call returns.
        const StatusCode status = vok_->request(me(), binding, &request);
        std::lock_guard guard(lock_);
        asked->pended = status == StatusPending;
    }

    void statusOn(NDIS_HANDLE binding) { vok_->indicateStatus(me(), binding, NDIS_STATUS_MEDIA_CONNECT, nullptr, 0, StatusModeAll); }

    // The next protocol send the plugin sees is held.
    void holdNext() { holdNext_ = true; }
    // Lets the held sends go: the first passes, the next is dropped.
    void resumeHeld()
    {
        holdNext_ = false;  // a resumed walk may call the plugin again
        std::vector<PNDIS_PACKET> held;
        {
            std::lock_guard guard(lock_);
            held.swap(held_);
        }
        StatusCode verdict = StatusPass;
        for (PNDIS_PACKET p : held) {
            vok_->resumePacket(me(), p, verdict);
            verdict = StatusDrop;
        }
    }

    // Detaches, releases its filter and deregisters; then frees its packets.
    void leave()
    {
        if (filter_ != nullptr) {
            vok_->detachFilter(me(), filter_);
            vok_->releaseFilter(me(), filter_);
        }
        if (allTrafficAttached_) vok_->detachFilter(me(), static_cast<FilterContext*>(DrvContext->allTrafficFilter));
        // Packets held and never resumed are ended by the deregistration.
        std::vector<Own> owns;
        {
            std::lock_guard guard(lock_);
            EXPECT_EQ(walking_, 0) << "injected packets whose walk never ended";
            for (const Asked& a : asked_) {
                EXPECT_LE(a.completions, 1) << "a request completed twice";
                if (a.pended) {
                    EXPECT_EQ(a.completions, 1) << "a pending request never completed";
                }
            }
            owns.swap(owns_);
        }
        for (Own& own : owns) {
            if (own.walking) continue;  // the driver may still touch it
            EXPECT_EQ(vok_->freeBuffer(me(), own.header, VokBufferCopy), StatusSuccess);
            EXPECT_EQ(vok_->freePacket(me(), own.packet, VokBufferCopy), StatusSuccess);
        }
        VokDisconnect(&registration_, &file_);
        vok_ = nullptr;
    }
    bool registered() const { return vok_ != nullptr; }

private:
    struct Own {
        PNDIS_PACKET packet = nullptr;
        PNDIS_BUFFER header = nullptr;
        bool walking = false;
    };

    PluginRegistration* me() { return &registration_; }
    static SweepPlugin*& current()
    {
        static SweepPlugin* plugin = nullptr;
        return plugin;
    }

    // A packet with the frame's payload and a header buffer with a copy of
    // its MAC header; the packet gets a priority, is read back and cloned
    // (the clone with the attribute copied is freed again).
    bool make(const std::vector<UCHAR>& frame, Own& own)
    {
        const ULONG payload = static_cast<ULONG>(frame.size() - kHeader);
        if (vok_->allocatePacket(me(), payload, &own.packet) != StatusSuccess) return false;
        if (vok_->allocateBuffer(me(), kHeader, const_cast<UCHAR*>(frame.data()), &own.header, VokBufferCopy) !=
            StatusSuccess) {
            EXPECT_EQ(vok_->freePacket(me(), own.packet, VokBufferCopy), StatusSuccess);
            return false;
        }
        vok_->writePacketData(me(), own.packet, 0, payload, const_cast<UCHAR*>(frame.data() + kHeader),
                              VokWriteEndsPacket);
        ULONG priority = 3, size = sizeof priority, flags = 0;
        vok_->setPacketAttribute(me(), PacketAttributePriority, own.packet, &priority, sizeof priority);
        vok_->getPacketAttribute(me(), PacketAttributePriority, own.packet, &priority, &size);
        vok_->queryPacketAttributes(me(), own.packet, &flags);
        // Read back in place or into a copy area of the plugin's own.
        std::vector<UCHAR> area(payload);
        PVOID data = area.data();
        vok_->readPacketData(me(), own.packet, 0, payload, &data);
        PNDIS_BUFFER copy = nullptr;
        if (vok_->copyBuffer(me(), own.header, &copy, VokBufferCopy) == StatusSuccess) {
            EXPECT_EQ(vok_->freeBuffer(me(), copy, VokBufferCopy), StatusSuccess);
        }
        PNDIS_PACKET clone = nullptr;
        if (vok_->clonePacket(me(), own.packet, &clone, VokBufferCopy) == StatusSuccess) {
            vok_->copyPacketAttribute(me(), PacketAttributeEverything, own.packet, clone);
            vok_->removePacketAttribute(me(), PacketAttributePriority, clone);
            EXPECT_EQ(vok_->freePacket(me(), clone, VokBufferCopy), StatusSuccess);
        }
        return true;
    }

    void walkEnded(PNDIS_PACKET packet)
    {
        std::lock_guard guard(lock_);
        for (Own& own : owns_) {
            if (own.packet != packet) continue;
            EXPECT_TRUE(own.walking) << "an injected packet's walk ended twice";
            own.walking = false;
            walking_ -= 1;
            return;
        }
        ADD_FAILURE() << "a walk ended with a packet the plugin never injected";
    }

    static StatusCode VOK_STDCALL Send(ULONG, NDIS_HANDLE*, FilterContext*, PULONG, PNDIS_BUFFER*,
                                       PNDIS_PACKET* packet)
    {
        SweepPlugin* me = current();
        if (me == nullptr || !me->holdNext_.exchange(false)) return StatusPass;
        std::lock_guard guard(me->lock_);
        me->held_.push_back(*packet);
        return StatusPending;
    }
    static void VOK_STDCALL SendComplete(ULONG cookie, NDIS_HANDLE, FilterContext*, ULONG, PNDIS_PACKET packet)
    {
        if (cookie == 0 && current() != nullptr) current()->walkEnded(packet);
    }
    static StatusCode VOK_STDCALL Receive(ULONG, NDIS_HANDLE*, FilterContext*, PULONG, PNDIS_BUFFER*, PNDIS_BUFFER*,
                                          PNDIS_PACKET*, PULONG)
    {
        return StatusPass;
    }
    static void VOK_STDCALL Release(ULONG cookie, NDIS_HANDLE, FilterContext*, ULONG, PNDIS_PACKET packet)
    {
        if (cookie == 0 && current() != nullptr) current()->walkEnded(packet);
    }
    static void VOK_STDCALL RequestDone(NDIS_HANDLE, PNDIS_REQUEST request, NDIS_STATUS)
    {
        SweepPlugin* me = current();
        if (me == nullptr) return;
        std::lock_guard guard(me->lock_);
        for (Asked& a : me->asked_)
            if (&a.request == request) a.completions += 1;
    }
    static StatusCode VOK_STDCALL Notify(NDIS_HANDLE, ULONG, PVOID, ULONG) { return StatusSuccess; }

    WCHAR nameText_[6] = u"sweep";
    UNICODE_STRING name_{};
    PluginCharacteristics characteristics_{};
    PluginRegistration registration_{};
    PFILE_OBJECT file_ = nullptr;
    const ServiceTable* vok_ = nullptr;
    FilterTerm term_{};
    FilterDescription description_{};
    char filterName_[8] = "web";
    FilterContext* filter_ = nullptr;
    bool allTrafficAttached_ = false;
    std::atomic<bool> holdNext_{false};

    std::mutex lock_;
    std::vector<Own> owns_;          // guarded by lock_
    int walking_ = 0;                // injections whose walk has not ended, guarded by lock_
    std::vector<PNDIS_PACKET> held_;  // guarded by lock_
    struct Asked {
        NDIS_REQUEST request{};
        ULONG linkSpeed = 0;
        bool pended = false;
        int completions = 0;
    };
    std::deque<Asked> asked_;  // guarded by lock_; a deque keeps each request in place
};

class PathSweep : public VokScene {
protected:
    // One run; the failures are armed by `arm` once both adapters are bound.
    void runScene(const std::function<void()>& arm)
    {
        ASSERT_EQ(scene->loadDriver("VOK", DriverEntry), STATUS_SUCCESS);
        world::Adapter& now = scene->addAdapter({.deviceName = "\\Device\\{PATH-NOW}"});
        world::Adapter& later = scene->addAdapter({.deviceName = "\\Device\\{PATH-LATER}",
                                                   .answers = world::Answer::Pending,
                                                   .sends = world::Answer::Pending,
                                                   .transfers = world::Answer::Pending});
        world::UpperProtocol& tcpip = scene->addUpperProtocol();
        scene->bind();
        for (world::Adapter* a : scene->adapters()) a->settle();
        std::vector<std::pair<world::Adapter*, std::string>> bound;
        for (world::Adapter* a : {&now, &later}) {
            const std::string upper = scene->upperNameOf(*a);
            ASSERT_TRUE(tcpip.boundTo(upper)) << a->name();
            bound.push_back({a, upper});
        }
        arm();

        SweepPlugin plugin;
        const bool registered = plugin.connect();
        if (registered) plugin.attach();
        const std::vector<UCHAR> web = tcpFrame(kWebPort, 120);
        const std::vector<UCHAR> other = tcpFrame(25, 90);
        for (auto& [adapter, upper] : bound) {
            Binding* binding = bindingFor(adapter->name());
            ASSERT_NE(binding, nullptr);
            if (registered) {
                plugin.injectOn(binding, web);
                plugin.requestOn(binding);
                plugin.statusOn(binding);
                plugin.holdNext();
            }
            tcpip.send(upper, web);                   // held by the plugin
            tcpip.send(upper, other, {6, 30}, true);  // in pieces
            tcpip.send(upper, web, {kHeader});
            adapter->indicate(web);
            adapter->indicate(other, {.how = world::Indication::PacketResources});
            adapter->indicate(web, {.how = world::Indication::Lookahead, .lookahead = 20});
            adapter->indicate(other, {.how = world::Indication::Packet, .cuts = {kHeader, 40}});
        }
        if (registered) plugin.resumeHeld();
        settle(tcpip);
        if (registered) plugin.leave();
        settle(tcpip);
        EXPECT_EQ(tcpip.sendsOutstanding(), 0u) << "protocol sends never completed";
        EXPECT_EQ(tcpip.transfersOutstanding(), 0u) << "transfers never completed";
        for (auto& [adapter, upper] : bound) EXPECT_EQ(adapter->packetsOut(), 0u) << adapter->name() << " packets out";
        scene->unbindAll();
    }

    void settle(world::UpperProtocol& tcpip)
    {
        for (int round = 0; round < 2; ++round) {
            EXPECT_TRUE(platform::waitForIdleDpcs());
            for (world::Adapter* a : scene->adapters()) a->settle();
            EXPECT_TRUE(tcpip.waitForSends());
            tcpip.returnPackets();
        }
    }

    void finishRun(const std::string& label)
    {
        platform::verifier::clearFailures();
        scene->teardown();
        for (const std::string& left : scene->leftovers()) ADD_FAILURE() << label << ": left behind: " << left;
        EXPECT_EQ(DrvContext, nullptr) << label;
        scene = std::make_unique<world::Scene>();
        platform::registry::reset();
        platform::ndis::resetBehaviour();
        platform::ndis::clearRecords();
    }

    std::size_t pointsOf(Allocation kind)
    {
        std::size_t before = 0;
        runScene([&] { before = platform::verifier::allocationCount(kind); });
        const std::size_t points = platform::verifier::allocationCount(kind) - before;
        finishRun("counting run");
        return points;
    }
};

TEST_F(PathSweep, EachAllocationFailsOnce)
{
    for (Allocation kind : kKinds) {
        const std::size_t points = pointsOf(kind);
        std::printf("%zu failure points of allocation kind %d\n", points, int(kind));
        EXPECT_GT(points, 0u) << "kind " << int(kind) << ": the scene allocates none: the sweep proves nothing";
        for (std::size_t n = 1; n <= points; ++n) {
            const std::string label = "kind " + std::to_string(int(kind)) + " point " + std::to_string(n);
            SCOPED_TRACE(label);
            runScene([&] { platform::verifier::failAllocation({kind, n, 0, 0}); });
            finishRun(label);
            if (HasFatalFailure() || HasFailure()) return;
        }
    }
}

TEST_F(PathSweep, RandomFailuresAtSeveralRates)
{
    const std::uint32_t seed = vok_test::sweepSeed("path sweep");
    std::uint32_t next = seed;
    for (double rate : {0.02, 0.1, 0.3}) {
        for (int round = 0; round < 8; ++round) {
            const std::uint32_t runSeed = next++;
            const std::string label = "seed " + std::to_string(runSeed) + " rate " + std::to_string(rate);
            SCOPED_TRACE(label);
            runScene([&] {
                for (Allocation kind : kKinds)
                    platform::verifier::failRandomly(kind, rate, runSeed * 3 + std::uint32_t(kind));
            });
            finishRun(label);
            if (HasFatalFailure() || HasFailure()) return;
        }
    }
}

}  // namespace
