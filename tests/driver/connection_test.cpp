// Connection notifications: who is asked about a start, the connection
// filter (its name, terms and sharing), followers with and without a
// filter through updates and the end, and records the driver must not
// trust.
#include <gtest/gtest.h>
#include <vok/connection.h>

#include <cstring>
#include <string>
#include <vector>

#include "api.h"
#include "api_status.h"
#include "connection.h"
#include "driver_fixture.h"
#include "filter.h"
#include "match.h"
#include "plugin_fixture.h"

using vok_test::PluginRecord;

namespace {

USHORT wire16(USHORT v) { return static_cast<USHORT>((v >> 8) | (v << 8)); }
ULONG wireAddress(UCHAR a, UCHAR b, UCHAR c, UCHAR d) { return a | (b << 8) | (c << 16) | (ULONG(d) << 24); }

// What one NotifyHandler call saw.
struct Seen {
    ULONG code;
    FilterContext* filter;
    ULONG pluginValue;
};

// A registered plugin whose NotifyHandler records each call and answers
// per code. Up to four at once, each with its own handler.
class Follower;
Follower* followers[4];

class Follower {
public:
    Follower(int slot, const std::u16string& name, ULONG version = PluginInterfaceVersion)
        : record(name, version), slot_(slot)
    {
        followers[slot] = this;
        static NotifyHandlerFn const handlers[] = {&Notify<0>, &Notify<1>, &Notify<2>, &Notify<3>};
        record.set(CallbackNotify, handlers[slot]);
        EXPECT_EQ(record.registerIt(), StatusSuccess);
    }
    ~Follower() { followers[slot_] = nullptr; }

    // Attaches with `value` to an adapter-bound filter for `adapter` with
    // `terms` (none: a filter without terms).
    FilterContext* attachAdapterFilter(const char* adapter, ULONG value, std::vector<FilterTerm> terms = {})
    {
        FilterTerm placeholder{};
        placeholder.opcode = OpTerm;
        for (std::size_t i = 0; i + 1 < terms.size(); ++i) terms[i].next = &terms[i + 1];
        FilterDescription d{};
        d.kind = DescriptionExtended;
        d.firstTerm = terms.empty() ? &placeholder : terms.data();
        d.termCount = static_cast<ULONG>(terms.size());
        char name[] = "adapter filter";
        d.name = name;
        std::string adapterName = adapter;
        d.adapterName = adapterName.data();
        FilterContext* filter = nullptr;
        EXPECT_EQ(ApiCreateFilter(get(), &d, &filter), StatusSuccess);
        EXPECT_EQ(ApiAttachFilter(get(), value, filter), StatusSuccess);
        return filter;
    }
    PluginRegistration* get() { return record.get(); }
    std::vector<ULONG> codes() const
    {
        std::vector<ULONG> out;
        for (const Seen& s : seen) out.push_back(s.code);
        return out;
    }

    PluginRecord record;
    std::vector<Seen> seen;
    StatusCode onStart = StatusNotInterested;
    StatusCode onUpdate = StatusSuccess;
    bool faultOnStart = false;

private:
    template <int N>
    static StatusCode __attribute__((stdcall)) Notify(NDIS_HANDLE binding, ULONG code, PVOID buffer, ULONG length)
    {
        Follower* me = followers[N];
        EXPECT_EQ(binding, nullptr);
        EXPECT_EQ(length, ConnectionRecordLength);
        EXPECT_TRUE(WinLockHeld(&DrvContext->filterChainList->lock));
        EXPECT_TRUE(WinLockHeld(&DrvContext->pluginList->lock));
        auto* record = static_cast<ConnectionRecord*>(buffer);
        me->seen.push_back({code, record->filter, record->pluginValue});
        if (code == NotifyConnectionStart) {
            if (me->faultOnStart) *static_cast<volatile ULONG*>(vok_test::badPointer()) = 1;
            return me->onStart;
        }
        if (code == NotifyConnectionUpdate) return me->onUpdate;
        return StatusSuccess;
    }
    int slot_;
};

// A TCP connection 10.0.0.1:1025 -> 10.0.0.2:80 on "eth1".
struct Connection {
    Connection()
    {
        record.identity = reinterpret_cast<PVOID>(0x0012AB40);
        record.adapterName = adapter;
        record.protocol = 6;
        record.localPort = wire16(1025);
        record.remotePort = wire16(80);
        record.localAddress = wireAddress(10, 0, 0, 1);
        record.remoteAddress = wireAddress(10, 0, 0, 2);
    }
    StatusCode report(ULONG code)
    {
        return ApiIndicateStatus(nullptr, nullptr, code, &record, ConnectionRecordLength, 0);
    }
    char adapter[8] = "eth1";
    ConnectionRecord record{};
};

FilterTerm destinationPortTerm(USHORT port)
{
    FilterTerm t{};
    t.opcode = OpTerm;
    t.fieldFlags = TermDestinationPort;
    t.destinationPort = wire16(port);
    return t;
}

// A packet key of the connection's packets in `direction`.
PacketKey keyOf(const ConnectionRecord& r, ULONG direction)
{
    PacketKey key{};
    key.fieldFlags = TermFrameType | TermProtocol | TermSourcePort | TermDestinationPort | TermSourceAddress |
                     TermDestinationAddress;
    key.frameType = 0x0008;
    key.protocol = r.protocol;
    const bool send = direction == DirectionSend;
    key.sourcePort = send ? r.localPort : r.remotePort;
    key.destinationPort = send ? r.remotePort : r.localPort;
    key.sourceAddress = send ? r.localAddress : r.remoteAddress;
    key.destinationAddress = send ? r.remoteAddress : r.localAddress;
    key.direction = direction;
    return key;
}

ULONG filterCount()
{
    ULONG count = 0;
    ApiQueryFilterCount(nullptr, &count);
    return count;
}

class Connections : public vok_test::DriverContextTest {};

}  // namespace

TEST_F(Connections, AStarFilterWithoutTermsIsAskedAboutEveryConnection)
{
    Follower watcher(0, u"watcher");
    FilterContext* star = watcher.attachAdapterFilter("*", 7);
    for (const char* adapter : {"eth1", "ETH2", "wan0"}) {
        Connection c;
        std::strcpy(c.adapter, adapter);
        EXPECT_EQ(c.report(NotifyConnectionStart), StatusNotInterested) << adapter;
        EXPECT_EQ(c.record.filter, nullptr);
        EXPECT_EQ(c.record.interestedList, nullptr);
    }
    ASSERT_EQ(watcher.seen.size(), 3u);
    for (const Seen& s : watcher.seen) {
        EXPECT_EQ(s.code, NotifyConnectionStart);
        EXPECT_EQ(s.filter, star);  // the filter it is asked through
        EXPECT_EQ(s.pluginValue, 7u);
    }
}

TEST_F(Connections, OnlyFiltersOfTheAdapterWhoseTermsMatchAreAsked)
{
    Follower named(0, u"named"), port80(1, u"port80"), port81(2, u"port81");
    named.attachAdapterFilter("Eth1", 1);   // the adapter's name in other case
    named.attachAdapterFilter("eth2", 2);   // another adapter
    port80.attachAdapterFilter("*any", 3, {destinationPortTerm(80)});
    port81.attachAdapterFilter("*", 4, {destinationPortTerm(81)});
    Connection c;
    EXPECT_EQ(c.report(NotifyConnectionStart), StatusNotInterested);
    ASSERT_EQ(named.seen.size(), 1u);
    EXPECT_EQ(named.seen[0].pluginValue, 1u);
    EXPECT_EQ(port80.seen.size(), 1u);
    EXPECT_TRUE(port81.seen.empty());
}

TEST_F(Connections, PluginsAskingForAFilterShareOneWithAnAttachmentEach)
{
    Follower a(0, u"alpha"), b(1, u"beta");
    a.onStart = b.onStart = StatusWantConnectionFilter;
    a.attachAdapterFilter("*", 11);
    b.attachAdapterFilter("eth1", 22);
    const ULONG before = filterCount();
    Connection c;
    EXPECT_EQ(c.report(NotifyConnectionStart), StatusWantConnectionFilter);
    FilterContext* connection = c.record.filter;
    ASSERT_NE(connection, nullptr);
    EXPECT_EQ(filterCount(), before + 1);
    EXPECT_EQ(connection->owner, (PVOID)DrvContext->systemHandle);
    EXPECT_STREQ(connection->description->name, "eth1 0012AB40");
    std::vector<std::pair<PluginRegistration*, ULONG>> attached;
    for (FilterAttachment* at = connection->attachments; at != nullptr; at = at->next)
        attached.push_back({at->plugin, at->pluginValue});
    EXPECT_EQ(attached.size(), 2u);
    EXPECT_NE(std::find(attached.begin(), attached.end(), std::make_pair(a.get(), 11UL)), attached.end());
    EXPECT_NE(std::find(attached.begin(), attached.end(), std::make_pair(b.get(), 22UL)), attached.end());

    // The filter catches the connection's packets both ways and no other.
    PacketKey send = keyOf(c.record, DirectionSend), receive = keyOf(c.record, DirectionReceive);
    EXPECT_TRUE(FiltEvaluate(connection, &send, nullptr, nullptr));
    EXPECT_TRUE(FiltEvaluate(connection, &receive, nullptr, nullptr));
    PacketKey reversed = keyOf(c.record, DirectionReceive);
    reversed.direction = DirectionSend;
    EXPECT_FALSE(FiltEvaluate(connection, &reversed, nullptr, nullptr));
    send.sourcePort = wire16(1026);
    EXPECT_FALSE(FiltEvaluate(connection, &send, nullptr, nullptr));

    // The end detaches both, tells each once, and takes the filter away.
    EXPECT_EQ(c.report(NotifyConnectionEnd), StatusSuccess);
    EXPECT_EQ(c.record.filter, nullptr);
    EXPECT_EQ(filterCount(), before);
    for (Follower* f : {&a, &b}) {
        ASSERT_EQ(f->codes(), (std::vector<ULONG>{NotifyConnectionStart, NotifyConnectionEnd}));
        EXPECT_EQ(f->seen[1].filter, connection);
        EXPECT_EQ(f->seen[1].pluginValue, f == &a ? 11u : 22u);
    }
}

TEST_F(Connections, TheTermsLeaveOutAnUnknownLocalAddress)
{
    Follower a(0, u"alpha");
    a.onStart = StatusWantConnectionFilter;
    a.attachAdapterFilter("*", 1);
    struct Case {
        ULONG local;
        ULONG sendFlags, receiveFlags;
    };
    for (const Case& k : {Case{0, 0x2000005E, 0x2000003E}, Case{wireAddress(10, 0, 0, 1), 0x2000007E, 0x2000007E}}) {
        Connection c;
        c.record.localAddress = k.local;
        ASSERT_EQ(c.report(NotifyConnectionStart), StatusWantConnectionFilter);
        const FilterTerm* send = c.record.filter->description->firstTerm;
        const FilterTerm* receive = send->next;
        EXPECT_EQ(send->fieldFlags, k.sendFlags);
        EXPECT_EQ(receive->fieldFlags, k.receiveFlags);
        EXPECT_EQ(send->direction, DirectionSend);
        EXPECT_EQ(receive->direction, DirectionReceive);
        EXPECT_EQ(send->sourcePort, c.record.localPort);
        EXPECT_EQ(receive->destinationPort, c.record.localPort);
        EXPECT_EQ(receive->next->opcode, OpOr);
        EXPECT_EQ(c.record.filter->description->creatorWord, 0x0012AB40u);
        // Without a local address a packet from any local address matches.
        PacketKey key = keyOf(c.record, DirectionSend);
        key.sourceAddress = wireAddress(192, 168, 1, 1);
        EXPECT_EQ(FiltEvaluate(c.record.filter, &key, nullptr, nullptr), k.local == 0);
        EXPECT_EQ(c.report(NotifyConnectionEnd), StatusSuccess);
    }
}

TEST_F(Connections, AFollowerWithoutFilterIsToldTheFirstUpdateOnly)
{
    Follower a(0, u"alpha"), b(1, u"beta");
    a.onStart = StatusSuccess;
    FilterContext* star = a.attachAdapterFilter("*", 5);
    b.attachAdapterFilter("*", 6);  // not interested
    Connection c;
    EXPECT_EQ(c.report(NotifyConnectionStart), StatusWantConnectionFilter);
    ASSERT_NE(c.record.interestedList, nullptr);
    EXPECT_EQ(c.record.interestedList[0].plugin, a.get());
    EXPECT_EQ(c.record.interestedList[1].plugin, nullptr);
    EXPECT_EQ(c.record.filter, nullptr);
    EXPECT_EQ(c.report(NotifyConnectionUpdate), StatusSuccess);
    EXPECT_EQ(c.record.interestedList, nullptr);
    EXPECT_EQ(c.report(NotifyConnectionUpdate), StatusSuccess);
    EXPECT_EQ(c.report(NotifyConnectionEnd), StatusSuccess);
    ASSERT_EQ(a.codes(), (std::vector<ULONG>{NotifyConnectionStart, NotifyConnectionUpdate}));
    EXPECT_EQ(a.seen[1].filter, star);
    EXPECT_EQ(a.seen[1].pluginValue, 5u);
    EXPECT_EQ(b.codes(), (std::vector<ULONG>{NotifyConnectionStart}));
}

TEST_F(Connections, UpdatesKeepFollowersUntilTheyStopAndTheFilterGoesWithTheLast)
{
    Follower a(0, u"alpha"), b(1, u"beta");
    a.onStart = b.onStart = StatusWantConnectionFilter;
    a.attachAdapterFilter("*", 1);
    b.attachAdapterFilter("*", 2);
    const ULONG before = filterCount();
    Connection c;
    ASSERT_EQ(c.report(NotifyConnectionStart), StatusWantConnectionFilter);
    FilterContext* connection = c.record.filter;
    a.onUpdate = StatusStopFollowing;
    EXPECT_EQ(c.report(NotifyConnectionUpdate), StatusSuccess);
    EXPECT_EQ(c.record.filter, connection);
    EXPECT_FALSE(FiltFindAttachment(connection, a.get()));
    EXPECT_TRUE(FiltFindAttachment(connection, b.get()));
    b.onUpdate = StatusStopFollowing;
    EXPECT_EQ(c.report(NotifyConnectionUpdate), StatusSuccess);
    EXPECT_EQ(c.record.filter, nullptr);
    EXPECT_EQ(filterCount(), before);
    EXPECT_EQ(c.report(NotifyConnectionEnd), StatusSuccess);
    EXPECT_EQ(a.codes(), (std::vector<ULONG>{NotifyConnectionStart, NotifyConnectionUpdate}));
    EXPECT_EQ(b.codes(), (std::vector<ULONG>{NotifyConnectionStart, NotifyConnectionUpdate, NotifyConnectionUpdate}));
}

TEST_F(Connections, PluginsBelowTheNotifyVersionAreNeverAsked)
{
    Follower old(0, u"old", 0x10002), current(1, u"current", 0x10003);
    old.onStart = current.onStart = StatusSuccess;
    old.attachAdapterFilter("*", 1);
    current.attachAdapterFilter("*", 2);
    Connection c;
    EXPECT_EQ(c.report(NotifyConnectionStart), StatusWantConnectionFilter);
    EXPECT_EQ(c.report(NotifyConnectionUpdate), StatusSuccess);
    EXPECT_TRUE(old.seen.empty());
    EXPECT_EQ(current.codes(), (std::vector<ULONG>{NotifyConnectionStart, NotifyConnectionUpdate}));
}

TEST_F(Connections, AFollowerThatDeregisteredIsSkipped)
{
    Follower a(0, u"alpha"), b(1, u"beta");
    a.onStart = b.onStart = StatusSuccess;
    a.attachAdapterFilter("*", 1);
    b.attachAdapterFilter("*", 2);
    Connection c;
    ASSERT_EQ(c.report(NotifyConnectionStart), StatusWantConnectionFilter);
    ASSERT_EQ(ApiDeregisterPlugin(a.get()), StatusSuccess);
    EXPECT_EQ(c.report(NotifyConnectionEnd), StatusSuccess);
    EXPECT_EQ(a.codes(), (std::vector<ULONG>{NotifyConnectionStart}));
    EXPECT_EQ(b.codes(), (std::vector<ULONG>{NotifyConnectionStart, NotifyConnectionEnd}));
}

TEST_F(Connections, AFaultingPluginLosesOnlyItsOwnAnswer)
{
    Follower faulty(0, u"faulty"), good(1, u"good");
    faulty.faultOnStart = true;
    good.onStart = StatusWantConnectionFilter;
    faulty.attachAdapterFilter("*", 1);
    good.attachAdapterFilter("*", 2);
    Connection c;
    EXPECT_EQ(c.report(NotifyConnectionStart), StatusWantConnectionFilter);
    EXPECT_EQ(good.seen.size(), 1u);
    EXPECT_FALSE(WinLockHeld(&DrvContext->filterChainList->lock));
    EXPECT_FALSE(WinLockHeld(&DrvContext->pluginList->lock));
    EXPECT_EQ(c.report(NotifyConnectionEnd), StatusSuccess);
}

TEST_F(Connections, ARecordCannotEndAFilterTheDriverDidNotMakeForAConnection)
{
    Follower a(0, u"alpha");
    FilterContext* own = a.attachAdapterFilter("*", 1);
    Connection c;
    c.record.filter = own;
    ULONG bogusList[4] = {};
    c.record.interestedList = reinterpret_cast<ConnectionFollower*>(bogusList);
    EXPECT_EQ(c.report(NotifyConnectionEnd), StatusSuccess);
    EXPECT_TRUE(FiltFindAttachment(own, a.get()));
    EXPECT_TRUE(a.seen.empty());
    EXPECT_EQ(c.record.interestedList, nullptr);
}

TEST_F(Connections, ShortRecordsAreRefused)
{
    Connection c;
    EXPECT_EQ(ApiIndicateStatus(nullptr, nullptr, NotifyConnectionStart, &c.record, ConnectionRecordLength - 1, 0),
              StatusBadArgument);
    EXPECT_EQ(ApiIndicateStatus(nullptr, nullptr, NotifyConnectionEnd, vok_test::badPointer(), 44, 0),
              StatusInvalidParameter);
}

TEST(ConnectionFilterName, AdapterBlankAndIdentityCutToTheRoom)
{
    char name[128];
    EXPECT_EQ(FiltConnectionFilterName(name, sizeof name, "eth1", reinterpret_cast<PVOID>(0xAB)), 13u);
    EXPECT_STREQ(name, "eth1 000000AB");
    const std::string longName(200, 'x');
    EXPECT_EQ(FiltConnectionFilterName(name, sizeof name, longName.c_str(), nullptr), 127u);
    EXPECT_EQ(std::string(name), std::string(127, 'x'));
    char small[8];
    FiltConnectionFilterName(small, sizeof small, "ab", reinterpret_cast<PVOID>(0x12345678));
    EXPECT_STREQ(small, "ab 1234");
}
