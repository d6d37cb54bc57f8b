// WAN links: NDISWAN's IP line-ups recorded in the binding and handed to
// plugins, and the links a WAN miniport's line-ups teach the driver.
#include <world/wan.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "api_binding.h"
#include "vok_scene.h"
#include "wanppp.h"

using vok_test::VokScene;
using vok_test::WatchingPlugin;

namespace {

using Address = std::array<UCHAR, 6>;
using Ipv4 = std::array<UCHAR, 4>;

// A link of NDISWAN: its two IPv4 addresses and its two 6-byte addresses.
struct Link {
    Ipv4 a, b;
    Address local, remote;
};

Link link(UCHAR n)
{
    return {{10, 0, 0, n}, {10, 0, 1, n}, {0x20, 0, 0, 0, 0, n}, {0x30, 0, 0, 0, 0, n}};
}

// Copied rather than read through a cast, since the offset need not be aligned. The caller makes
// sure that at + 4 bytes are there.
ULONG wordOf(const std::vector<UCHAR>& data, std::size_t at)
{
    ULONG value = 0;
    std::memcpy(&value, data.data() + at, 4);
    return value;
}

class NdisWan : public VokScene {
protected:
    world::Adapter* wan = nullptr;
    world::UpperProtocol* tcpip = nullptr;
    Binding* binding = nullptr;

    // Loads the driver itself, so registry values and the system version have to be set before the
    // call. A test can call it again after replacing the scene; the three members are then set
    // anew.
    void bindWan()
    {
        start();
        wan = &scene->addAdapter({.medium = NdisMediumWan, .deviceName = "\\Device\\NDISWANIP"});
        // Set between adding the adapter and bind(), so the virtual instance already has its media
        // when the binding is made.
        platform::ndis::setInstanceMedia(scene->upperNameOf(*wan), {NdisMediumWan, NdisMedium802_3});
        tcpip = &scene->addUpperProtocol();
        scene->bind();
        binding = bindingFor(wan->name());
        ASSERT_NE(binding, nullptr);
    }
    // 0x0800 is the EtherType of IPv4. The version picks the layout of the protocol buffer, so it
    // has to agree with the system version the test has set; the defaults stand for 5.1.
    void lineUp(const Link& l, USHORT protocol = 0x0800, ULONG major = 5, ULONG minor = 1)
    {
        world::Adapter::LineUp up;
        up.maximumTotalSize = 1500;
        up.local = l.local;
        up.remote = l.remote;
        up.protocolType = protocol;
        up.protocolBuffer = world::ndiswanProtocolBuffer(major, minor, l.a, l.b, 40);
        up.deviceName = "\\DEVICE\\NDISWANIP_LIN\u00C9";  // UTF-8, one UTF-16 unit at the end
        wan->wanLineUp(up);
    }
    // The address table as a plugin copies it.
    std::vector<BindingAddress> table()
    {
        // Asks twice: a null area yields the size in bytes, which is turned into a number of
        // entries, and the second call fills them. The entries are copies, so they stay readable
        // after the driver's table changes.
        ULONG length = 0;
        EXPECT_EQ(ApiCopyAddressTable(nullptr, binding, nullptr, &length), StatusBufferTooSmall);
        std::vector<BindingAddress> out(length / sizeof(BindingAddress));
        EXPECT_EQ(ApiCopyAddressTable(nullptr, binding, out.data(), &length), StatusSuccess);
        return out;
    }
    // Address A sits in the entry's `unused` bytes, while address B opens the `address` field.
    static Ipv4 aOf(const BindingAddress& e) { return {e.unused[0], e.unused[1], e.unused[2], e.unused[3]}; }
};

TEST_F(NdisWan, LineUpIsRecordedAndHandedOutWhole)
{
    // Loaded before the driver starts. The value is hexadecimal: 0x64 is 100, which turns the
    // line-up's 1500 into the 1400 checked below.
    loadRegistry("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters]\n"
                 "\"MtuAdjustmentWan\"=dword:00000064\n");
    bindWan();
    lineUp(link(1));
    auto entries = table();
    ASSERT_EQ(entries.size(), 1u);
    const BindingAddress& e = entries[0];
    // 4 bytes of address B, 6 of the local and 6 of the remote address make 16; address A lies
    // outside the counted part.
    EXPECT_EQ(e.length, 16);
    EXPECT_EQ(e.type, WAN_LINK_ADDRESS_TYPE);
    EXPECT_EQ(aOf(e), link(1).a);
    EXPECT_EQ(std::memcmp(e.address, link(1).b.data(), 4), 0);
    EXPECT_EQ(std::memcmp(e.address + 4, link(1).local.data(), 6), 0);
    EXPECT_EQ(std::memcmp(e.address + 10, link(1).remote.data(), 6), 0);

    // The line-up copy: record, protocol buffer, device name, all pointing
    // into the caller's area.
    ULONG length = 0;
    EXPECT_EQ(ApiCopyAddressData(nullptr, binding, (PVOID)&e, nullptr, &length), StatusBufferTooSmall);
    // 40 bytes of protocol buffer, 22 UTF-16 units of name at 2 bytes each, and 52 for the rest,
    // 136 in all. Inside the area the record comes first, the protocol buffer starts at 48 and the
    // name at 48 + 40 = 88.
    EXPECT_EQ(length, 40u + 22 * 2 + 52);
    std::vector<UCHAR> area(length + 1);
    UCHAR* odd = area.data() + 1;  // an odd area: the pointers still match the bytes
    ASSERT_EQ(ApiCopyAddressData(nullptr, binding, (PVOID)&e, odd, &length), StatusSuccess);
    // The record starts at an odd address, so it is copied to an aligned variable before its
    // fields are read.
    NDIS_WAN_LINE_UP record;
    std::memcpy(&record, odd, sizeof record);
    EXPECT_EQ(record.MaximumTotalSize, 1400u) << "after MtuAdjustmentWan";
    EXPECT_EQ(record.ProtocolBuffer, odd + 48);
    EXPECT_EQ(std::memcmp(record.ProtocolBuffer, world::ndiswanProtocolBuffer(5, 1, link(1).a, link(1).b, 40).data(),
                          40),
              0);
    ASSERT_EQ(record.DeviceName.Length, 44);
    EXPECT_EQ(record.DeviceName.MaximumLength, 44);
    EXPECT_EQ(reinterpret_cast<const UCHAR*>(record.DeviceName.Buffer), odd + 88);
    EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t*>(odd + 88), 22), u"\\DEVICE\\NDISWANIP_LIN\u00C9");

    auto seen = tcpip->statuses(scene->upperNameOf(*wan));
    ASSERT_EQ(seen.size(), 1u);
    // Bytes 4 to 7 of the record are MaximumTotalSize, so the protocol above hears the reduced
    // size too, not just the plugins.
    EXPECT_EQ(wordOf(seen[0].buffer, 4), 1400u);
}

TEST_F(NdisWan, KnownLinksAndOtherProtocols)
{
    bindWan();
    WatchingPlugin plugin;
    lineUp(link(1));
    // The same link a second time: it must not add an entry, though it is still indicated.
    lineUp(link(1));
    lineUp(link(2), 0x8137);  // not IP: indicated, not recorded
    world::Adapter::LineUp shortBuffer;
    shortBuffer.protocolBuffer.assign(14, 1);  // room for address A only
    wan->wanLineUp(shortBuffer);
    EXPECT_EQ(table().size(), 1u);
    // The two counts add up to the four line-ups: the one that made a new entry comes as
    // NotifyWanLineUp, the other three under the plain status code.
    EXPECT_EQ(plugin.calls(ULONG(NDIS_STATUS_WAN_LINE_UP)).size(), 3u);
    EXPECT_EQ(plugin.calls(NotifyWanLineUp).size(), 1u);
    EXPECT_EQ(tcpip->statuses(scene->upperNameOf(*wan)).size(), 4u) << "every line-up reaches the protocols once";
}

TEST_F(NdisWan, LineDownTakesOutOneEntryAndItsCopy)
{
    bindWan();
    for (UCHAR n = 1; n <= 5; ++n) lineUp(link(n));
    // A link from the middle goes, so the entries behind it have to close up: 1, 2, 4, 5 remain in
    // their old order. The remote address comes first in the call.
    wan->wanLineDown(link(3).remote, link(3).local);
    auto entries = table();
    ASSERT_EQ(entries.size(), 4u);
    const UCHAR left[] = {1, 2, 4, 5};
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(aOf(entries[i]), link(left[i]).a);
        // 1000 bytes is more than a copy needs, so one call is enough without asking for the size.
        ULONG length = 1000;
        std::vector<UCHAR> area(length);
        ASSERT_EQ(ApiCopyAddressData(nullptr, binding, &entries[i], area.data(), &length), StatusSuccess);
        // Byte 20 of the record is where the local address starts. A copy left behind by its entry
        // would show the address of another link here.
        EXPECT_EQ(std::memcmp(area.data() + 20, link(left[i]).local.data(), 6), 0) << "the copy moved with its entry";
    }
    wan->wanLineDown(link(9).remote, link(9).local);
    EXPECT_EQ(table().size(), 4u) << "an unknown link changes nothing";
}

TEST_F(NdisWan, AddressesOfTheNewerSystems)
{
    struct Case {
        ULONG major, minor;
    };
    for (const Case& c : {Case{5, 0}, Case{6, 0}, Case{6, 1}, Case{10, 0}}) {
        // Set before bindWan() loads the driver, which is why each version gets a fresh scene and
        // a fresh load.
        platform::setOsVersion(c.major, c.minor);
        bindWan();
        lineUp(link(7), 0x0800, c.major, c.minor);
        auto entries = table();
        ASSERT_EQ(entries.size(), 1u) << c.major << "." << c.minor;
        EXPECT_EQ(aOf(entries[0]), link(7).a) << c.major << "." << c.minor;
        EXPECT_EQ(std::memcmp(entries[0].address, link(7).b.data(), 4), 0) << c.major << "." << c.minor;
        scene->teardown();
        scene = std::make_unique<world::Scene>();
    }
    // Back to 5.1, the version lineUp() assumes, so later tests in the same process don't inherit
    // 10.0.
    platform::setOsVersion(5, 1);
}

TEST_F(NdisWan, NetworkAddressesLeaveTheLinksAlone)
{
    bindWan();
    lineUp(link(1));
    // One IPv4 address set from above.
    std::vector<UCHAR> list(6, 0);
    // A list head of 6 bytes: a 4-byte count of 1 and a 2-byte address type. Each address then has
    // a 4-byte head of its own, with length and type, before its data.
    list[0] = 1;
    list[4] = NDIS_PROTOCOL_ID_TCP_IP;
    const UCHAR head[4] = {sizeof(NETWORK_ADDRESS_IP), 0, NDIS_PROTOCOL_ID_TCP_IP, 0};
    list.insert(list.end(), head, head + 4);
    NETWORK_ADDRESS_IP ip{};
    // In little-endian memory the bytes are 0A 00 00 01, that is 10.0.0.1. Link 1 has the same
    // address A, yet the two must stay separate entries.
    ip.in_addr = 0x0100000A;
    const UCHAR* bytes = reinterpret_cast<const UCHAR*>(&ip);
    list.insert(list.end(), bytes, bytes + sizeof ip);
    tcpip->set(scene->upperNameOf(*wan), OID_GEN_NETWORK_LAYER_ADDRESSES, list);

    auto entries = table();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].type, WAN_LINK_ADDRESS_TYPE);
    EXPECT_EQ(entries[1].length, 4);
    ULONG length = 1000;
    std::vector<UCHAR> area(length);
    // The length goes in as 1000 and comes back as 0, so a caller can tell \"nothing to copy\"
    // from an area that really is too small.
    EXPECT_EQ(ApiCopyAddressData(nullptr, binding, &entries[1], area.data(), &length), StatusBufferTooSmall)
        << "an IPv4 address has no copy";
    EXPECT_EQ(length, 0u);
    length = 1000;
    EXPECT_EQ(ApiCopyAddressData(nullptr, binding, &entries[0], area.data(), &length), StatusSuccess);
    BindingAddress nowhere{};
    length = 77;
    // An address that isn't in the table counts as success and leaves the length as it was, so the
    // status alone doesn't prove that something was copied.
    EXPECT_EQ(ApiCopyAddressData(nullptr, binding, &nowhere, area.data(), &length), StatusSuccess);
    EXPECT_EQ(length, 77u) << "no entry of that address";
}

TEST_F(NdisWan, FullTableStillIndicates)
{
    bindWan();
    // Each n is a new link, so the last two find the table full. The counter is a UCHAR: the bound
    // has to stay below 255, or the loop would not end.
    for (UCHAR n = 1; n <= BINDING_ADDRESS_ENTRIES + 2; ++n) lineUp(link(n));
    EXPECT_EQ(table().size(), std::size_t(BINDING_ADDRESS_ENTRIES));
    // The two links that got no entry were still passed up to the protocol.
    EXPECT_EQ(tcpip->statuses(scene->upperNameOf(*wan)).size(), std::size_t(BINDING_ADDRESS_ENTRIES + 2));
}

// A WAN miniport below, a WAN protocol above the virtual WAN miniport.
class WanMiniport : public VokScene {
protected:
    world::Adapter* wan = nullptr;
    world::UpperProtocol* ndiswan = nullptr;
    Binding* binding = nullptr;
    std::string upper;

    void SetUp() override
    {
        VokScene::SetUp();
        start();
        // sends() is virtual and is called from SetUp, not from a constructor, so the answer of a
        // derived fixture takes effect.
        wan = &scene->addAdapter(
            {.medium = NdisMediumWan, .deviceName = "\\Device\\{WANMINIPORT}", .sends = sends()});
        ndiswan = &scene->addUpperProtocol({.name = "NDISWAN",
                                            .media = {NdisMediumWan},
                                            .wan = true,
                                            .onStatus = world::WanLinkContexts(0xC0DE0001)});
        scene->bind();
        upper = scene->upperNameOf(*wan);
        ASSERT_TRUE(ndiswan->boundTo(upper));
        binding = bindingFor(wan->name());
        ASSERT_NE(binding, nullptr);
        ASSERT_TRUE(WanIsMiniport(binding));
    }
    virtual world::Answer sends() const { return world::Answer::Immediate; }
    // A frame naming link `key` at bytes 2-5 (as sent) or 8-11 (received).
    static std::array<UCHAR, 14> frame(ULONG key, std::size_t at)
    {
        std::array<UCHAR, 14> f{};
        std::memcpy(f.data() + at, &key, 4);
        return f;
    }
    // Uses the layout of a sent frame, with the key at byte 2. `handles` is filled by the lookup,
    // so read it only after true came back.
    bool find(ULONG key, WanLinkHandles* handles)
    {
        auto f = frame(key, 2);
        return WanFindLink(binding, f.data(), handles);
    }
};

TEST_F(WanMiniport, LinksAreLearnedFromLineUpsAndForgottenAtLineDown)
{
    // The number has two roles: it is the miniport's handle for the link and also the key by which
    // frames name it.
    const NDIS_HANDLE lowerHandle = (NDIS_HANDLE)0x77;
    NDIS_HANDLE context = world::wanMiniportLineUp(*wan, lowerHandle);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(WanLinkBinding(context), binding) << "the miniport names the link with its record";

    auto seen = ndiswan->statuses(upper);
    ASSERT_EQ(seen.size(), 1u);
    const auto* up = reinterpret_cast<const NDIS_MAC_LINE_UP*>(seen[0].buffer.data());
    EXPECT_EQ(up->NdisLinkHandle, lowerHandle);
    EXPECT_EQ(up->NdisLinkContext, nullptr) << "a new link";

    WanLinkHandles handles{};
    ASSERT_TRUE(find(0x77, &handles));
    EXPECT_EQ(handles.lowerLinkHandle, lowerHandle);
    EXPECT_EQ(handles.upperLinkContext, (NDIS_HANDLE)0xC0DE0001);
    auto received = frame(0x77, 8);
    // The lookup reads its key at byte 2 of the pointer it is given. Moving on by 6 puts byte 8 of
    // a received frame there, so one routine serves both directions.
    EXPECT_TRUE(WanFindLink(binding, received.data() + 6, &handles)) << "a received frame names it at byte 8";
    EXPECT_FALSE(find(0x78, &handles));

    // The miniport tells of the same link again: the protocol sees its own
    // context, and the link stays one.
    const NDIS_HANDLE second = world::wanMiniportLineUp(*wan, (NDIS_HANDLE)0x99);
    // Passing the context back marks the line-up as one for a known link, so the same context has
    // to come out instead of a new record.
    EXPECT_EQ(world::wanMiniportLineUp(*wan, lowerHandle, context, 576), context);
    seen = ndiswan->statuses(upper);
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(reinterpret_cast<const NDIS_MAC_LINE_UP*>(seen[2].buffer.data())->NdisLinkContext,
              (NDIS_HANDLE)0xC0DE0001);
    ASSERT_TRUE(find(0x99, &handles));
    EXPECT_EQ(handles.upperLinkContext, (NDIS_HANDLE)0xC0DE0002);

    world::wanMiniportLineDown(*wan, context);
    seen = ndiswan->statuses(upper);
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[3].status, NDIS_STATUS_WAN_LINE_DOWN);
    // The miniport names the link by the driver's record, the protocol by its own context. The
    // driver has to swap one for the other in the status it passes up.
    EXPECT_EQ(*reinterpret_cast<const NDIS_HANDLE*>(seen[3].buffer.data()), (NDIS_HANDLE)0xC0DE0001)
        << "the protocol above hears of its own link";
    EXPECT_FALSE(find(0x77, &handles));
    EXPECT_EQ(WanLinkBinding(context), nullptr);
    EXPECT_TRUE(find(0x99, &handles)) << "the other link stays";
    EXPECT_NE(second, nullptr);

    // A new link takes the record the line-down left.
    EXPECT_EQ(world::wanMiniportLineUp(*wan, (NDIS_HANDLE)0x55), context);
    ASSERT_TRUE(find(0x55, &handles));
    EXPECT_EQ(handles.upperLinkContext, (NDIS_HANDLE)0xC0DE0003);
    EXPECT_EQ(WanLinkBinding(context), binding);
    // The link still up at teardown is freed with the binding (the scene's
    // leftovers would show it).
}

TEST_F(WanMiniport, UnknownLineDownPassesUnchanged)
{
    world::wanMiniportLineDown(*wan, (NDIS_HANDLE)0x1234);
    auto seen = ndiswan->statuses(upper);
    ASSERT_EQ(seen.size(), 1u);
    // With no link of that handle there is nothing to translate, so the protocol gets the
    // miniport's own value.
    EXPECT_EQ(*reinterpret_cast<const NDIS_HANDLE*>(seen[0].buffer.data()), (NDIS_HANDLE)0x1234);
}

// Frames pass straight through by link both ways: a send goes down on the
// link its bytes 2-5 name, with that link's lower handle; a receive goes up
// on the link its bytes 8-11 name, with the context the protocol gave it.
TEST_F(WanMiniport, TrafficPassesBothWaysByLink)
{
    const NDIS_HANDLE first = world::wanMiniportLineUp(*wan, (NDIS_HANDLE)0x77);
    const NDIS_HANDLE second = world::wanMiniportLineUp(*wan, (NDIS_HANDLE)0x99);
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);

    std::vector<UCHAR> out(64, 0x5A);
    auto key = frame(0x99, 2);
    // Six bytes are enough to carry the key at 2 to 5; the rest keeps its 0x5A pattern, so the
    // comparison with the wire shows that the frame went down unaltered.
    std::copy(key.begin(), key.begin() + 6, out.begin());
    EXPECT_EQ(ndiswan->wanSend(upper, (NDIS_HANDLE)0xC0DE0002, out), NDIS_STATUS_SUCCESS);
    ASSERT_EQ(wan->wire().size(), 1u);
    // The protocol sent on its second context and the miniport sees its own handle 0x99, so both
    // ends of the link were matched.
    EXPECT_EQ(wan->wire()[0].link, (NDIS_HANDLE)0x99);
    EXPECT_EQ(wan->wire()[0].bytes, out);
    EXPECT_EQ(ndiswan->wanSendResults(), std::vector<NDIS_STATUS>{NDIS_STATUS_SUCCESS});

    std::vector<UCHAR> in(80, 0xA5);
    key = frame(0x77, 8);
    // A received frame has its key at 8 to 11, so twelve bytes are copied here. The context given
    // to wanIndicate belongs to the same link, 0x77.
    std::copy(key.begin(), key.begin() + 12, in.begin());
    EXPECT_EQ(wan->wanIndicate(first, in), NDIS_STATUS_SUCCESS);
    auto got = ndiswan->wanReceived();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].link, (NDIS_HANDLE)0xC0DE0001);
    EXPECT_EQ(got[0].bytes, in);
    EXPECT_EQ(ndiswan->receiveCompletes(upper), 1u);
}

// No link up for the key: the send and the receive are refused and nothing
// passes; a line-down takes its link out of traffic and leaves the other.
TEST_F(WanMiniport, UnknownAndDownLinksAreRefused)
{
    const NDIS_HANDLE first = world::wanMiniportLineUp(*wan, (NDIS_HANDLE)0x77);
    world::wanMiniportLineUp(*wan, (NDIS_HANDLE)0x99);
    auto sent = [](ULONG link) {
        auto f = frame(link, 2);
        return std::vector<UCHAR>(f.begin(), f.end());
    };
    auto received = [](ULONG link) {
        auto f = frame(link, 8);
        return std::vector<UCHAR>(f.begin(), f.end());
    };
    EXPECT_EQ(ndiswan->wanSend(upper, nullptr, sent(0x55)), NDIS_STATUS_FAILURE);
    // Four bytes end in the middle of the key, which runs from byte 2 through byte 5.
    EXPECT_EQ(ndiswan->wanSend(upper, nullptr, {0x00, 0x00, 0x77, 0x00}), NDIS_STATUS_FAILURE) << "too short to name one";
    EXPECT_EQ(wan->wanIndicate(first, received(0x55)), NDIS_STATUS_FAILURE);
    // The frame names a link that is up, but the null context doesn't, and that is enough to
    // refuse it.
    EXPECT_EQ(wan->wanIndicate(nullptr, received(0x77)), NDIS_STATUS_FAILURE) << "a link never lined up";

    world::wanMiniportLineDown(*wan, first);
    EXPECT_EQ(ndiswan->wanSend(upper, nullptr, sent(0x77)), NDIS_STATUS_FAILURE);
    EXPECT_EQ(wan->wanIndicate(first, received(0x77)), NDIS_STATUS_FAILURE);
    // Checked before the last send, so an entry on the wire can only come from a send that should
    // have been refused.
    EXPECT_TRUE(wan->wire().empty());
    EXPECT_TRUE(ndiswan->wanReceived().empty());

    // The other link still carries traffic, so the refusals above come from the link and not from
    // the binding as a whole.
    EXPECT_EQ(ndiswan->wanSend(upper, nullptr, sent(0x99)), NDIS_STATUS_SUCCESS);
    EXPECT_EQ(wan->wire().size(), 1u);
}

// Sends the miniport completes later, with a line-down among them: each is
// completed to the protocol once, and the link takes no more traffic.
class WanMiniportPending : public WanMiniport {
protected:
    world::Answer sends() const override { return world::Answer::Pending; }
};

TEST_F(WanMiniportPending, LineDownDuringTrafficCompletesEverySendOnce)
{
    const NDIS_HANDLE link = world::wanMiniportLineUp(*wan, (NDIS_HANDLE)0x77);
    auto f = frame(0x77, 2);
    const std::vector<UCHAR> out(f.begin(), f.end());
    std::size_t pended = 0;
    for (int i = 0; i < 20; ++i) {
        // The line goes down after ten sends, 0 to 9, which the miniport still holds; the ten that
        // follow have to be refused.
        if (i == 10) world::wanMiniportLineDown(*wan, link);
        const NDIS_STATUS status = ndiswan->wanSend(upper, nullptr, out);
        EXPECT_EQ(status, i < 10 ? NDIS_STATUS_PENDING : NDIS_STATUS_FAILURE) << i;
        // The comparison adds 1 or 0, so pended ends at 10 when the statuses are as expected.
        pended += status == NDIS_STATUS_PENDING;
    }
    // Has the miniport finish what it holds, after the line-down, so the completions arrive for a
    // link that is already gone.
    wan->settle();
    ASSERT_TRUE(ndiswan->waitForSends());
    const auto results = ndiswan->wanSendResults();
    // Refused sends are among the results too: 10 successes and 10 failures make 20. More would
    // mean a send completed twice, fewer one that was lost.
    EXPECT_EQ(results.size(), 20u);
    EXPECT_EQ(std::count(results.begin(), results.end(), NDIS_STATUS_SUCCESS), std::ptrdiff_t(pended));
    EXPECT_EQ(wan->wire().size(), pended);
}

}  // namespace
