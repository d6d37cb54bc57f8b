// Information requests through the virtual adapter, and status indications
// from the lower adapter up to the protocols.
#include <cstring>
#include <mutex>
#include <string>

#include "vok_scene.h"

using vok_test::VokScene;
using vok_test::WatchingPlugin;

namespace {

// Reads four bytes at byte offset `at` in host byte order. Data that ends before at + 4 gives 0
// instead of a read past the end, so callers expecting 0 check the request's status first.
ULONG wordOf(const std::vector<UCHAR>& data, std::size_t at = 0)
{
    ULONG value = 0;
    if (data.size() >= at + 4) std::memcpy(&value, data.data() + at, 4);
    return value;
}

// The counterpart of wordOf: the four bytes of a ULONG as the buffer of a set request.
std::vector<UCHAR> wordBytes(ULONG value)
{
    std::vector<UCHAR> out(4);
    std::memcpy(out.data(), &value, 4);
    return out;
}

// A network-layer address list of `count` IPv4 addresses 10.0.0.n.
std::vector<UCHAR> ipv4List(int count)
{
    // The list header takes six bytes: a four-byte address count, then a two-byte address type.
    // The type fits in its low byte, so the high byte keeps its zero.
    std::vector<UCHAR> out(6, 0);
    LONG n = count;
    std::memcpy(out.data(), &n, 4);
    out[4] = NDIS_PROTOCOL_ID_TCP_IP;
    for (int i = 0; i < count; ++i) {
        NETWORK_ADDRESS_IP ip{};
        // In little-endian memory the low byte comes first: i = 0 gives 0x0100000A, stored as 10,
        // 0, 0, 1. The last byte is i + 1, so entry 31 ends in 32.
        ip.in_addr = 0x0000000A | (ULONG(i + 1) << 24);
        USHORT length = sizeof ip, type = NDIS_PROTOCOL_ID_TCP_IP;
        UCHAR head[4];
        // Each record is a two-byte length, a two-byte type and then the data. The length counts
        // only the data, 16 bytes here, so a record takes 20 bytes and the second one starts at
        // offset 26.
        std::memcpy(head, &length, 2);
        std::memcpy(head + 2, &type, 2);
        out.insert(out.end(), head, head + 4);
        const UCHAR* bytes = reinterpret_cast<const UCHAR*>(&ip);
        out.insert(out.end(), bytes, bytes + sizeof ip);
    }
    return out;
}

// Plugins on pluginList that log what their request callbacks see; the
// second changes the completion status of the protocol's request.
struct RequestLog {
    std::mutex lock;
    std::vector<std::string> calls;  // guarded by lock
    void add(std::string call)
    {
        std::lock_guard guard(lock);
        calls.push_back(std::move(call));
    }
};
// The callbacks are plain functions whose parameters carry no log, so they reach it through this
// pointer. They don't test it for null: it must be set before a RequestPlugin joins the list and
// cleared only after the last one has left.
RequestLog* requestLog = nullptr;
// Differs from the success the adapter answers with, so a test can tell whether a plugin's change
// reached the next plugin and the protocol.
const NDIS_STATUS kChangedStatus = NDIS_STATUS_NOT_ACCEPTED;

// N gives each plugin a function of its own, so the log shows which one was called. The Oid is the
// first field of both the query and the set form of NDIS_REQUEST, so reading it through
// QUERY_INFORMATION works for either.
template <int N>
void __attribute__((stdcall)) SeeRequest(NDIS_HANDLE, PNDIS_REQUEST request)
{
    requestLog->add("request " + std::to_string(N) + " " + std::to_string(request->DATA.QUERY_INFORMATION.Oid));
}

// The status is logged before it is changed: plugin 2 records what it was given, and whoever is
// called after it records kChangedStatus.
template <int N>
void __attribute__((stdcall)) SeeResult(NDIS_HANDLE, PNDIS_REQUEST, PNDIS_STATUS status)
{
    requestLog->add("result " + std::to_string(N) + " " + std::to_string(*status));
    if (N == 2) *status = kChangedStatus;
}

// Links a registration straight into the driver's plugin list for as long as the object lives. The
// list and the registration point into the object itself, so it must not be copied or moved while
// listed, and it must be destroyed while DrvContext still exists.
template <int N>
struct RequestPlugin {
    WCHAR nameText[8] = u"request";
    // UNICODE_STRING lengths are in bytes: seven characters make 14, and 16 with the terminator.
    UNICODE_STRING name{14, 16, nameText};
    PluginCharacteristics characteristics{};
    PluginRegistration registration{};

    RequestPlugin()
    {
        characteristics.version = PluginInterfaceVersion;
        characteristics.callbacks[CallbackRequest] = reinterpret_cast<PVOID>(&SeeRequest<N>);
        characteristics.callbacks[CallbackRequestResult] = reinterpret_cast<PVOID>(&SeeResult<N>);
        registration.tag = TagPlugin;
        registration.name = &name;
        registration.characteristics = &characteristics;
        List* list = DrvContext->pluginList;
        WinLockAcquire(&list->lock);
        // Inserting at the tail makes the order of construction the list order, which the expected
        // call order in the test below depends on.
        ListInsertTail(list, &registration);
        WinLockRelease(&list->lock);
    }
    // Takes the registration off under the same lock before its memory goes, so that the driver's
    // walks of the list no longer meet it.
    ~RequestPlugin()
    {
        List* list = DrvContext->pluginList;
        WinLockAcquire(&list->lock);
        ListRemove(list, &registration);
        WinLockRelease(&list->lock);
    }
};

}  // namespace

// Fixture for one lower adapter with one protocol bound to the virtual adapter above it. It leaves
// start() to each test, because registry settings have to be loaded before the driver starts, and
// bindOne() comes after both.
class Requests : public VokScene {
protected:
    world::Adapter* nic = nullptr;
    world::UpperProtocol* tcpip = nullptr;
    std::string upper;

    void bindOne(world::AdapterConfig config = {})
    {
        // Tests that set only other fields, such as maxFrameSize, leave the name empty and get
        // this one.
        if (config.deviceName.empty()) config.deviceName = "\\Device\\{Q1}";
        nic = &scene->addAdapter(config);
        tcpip = &scene->addUpperProtocol();
        scene->bind();
        upper = scene->upperNameOf(*nic);
        ASSERT_TRUE(tcpip->boundTo(upper));
    }
};

// The adjustment is 0x28, or 40. An answer given at once comes through as the adapter's 1500,
// while one that pends is lowered on completion: 1500 - 40 = 1460.
TEST_F(Requests, MtuAdjustmentAppliesToAsynchronousAnswers)
{
    loadRegistry("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters]\n"
                 "\"MtuAdjustment\"=dword:00000028\n");
    start();
    bindOne({.maxFrameSize = 1500});
    auto sync = tcpip->query(upper, OID_GEN_MAXIMUM_FRAME_SIZE, 4);
    EXPECT_EQ(sync.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(wordOf(sync.data), 1500u);

    nic->setAnswerMode(OID_GEN_MAXIMUM_FRAME_SIZE, world::Answer::Pending);
    auto async = tcpip->query(upper, OID_GEN_MAXIMUM_FRAME_SIZE, 4);
    EXPECT_EQ(async.status, NDIS_STATUS_SUCCESS);
    EXPECT_TRUE(async.pended);
    EXPECT_EQ(wordOf(async.data), 1460u);
}

// Walks the virtual adapter through D3, a refused D2 while asleep, and D0. The order matters: each
// expected status depends on the state left by the set before it.
TEST_F(Requests, PowerSetsAreAnsweredLocally)
{
    start();
    bindOne();
    nic->clearRequests();
    EXPECT_EQ(tcpip->set(upper, OID_PNP_SET_POWER, wordBytes(NdisDeviceStateD3)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(bindingFor(nic->name())->lowerAsleep, 1);
    EXPECT_EQ(tcpip->set(upper, OID_PNP_SET_POWER, wordBytes(NdisDeviceStateD2)).status, NDIS_STATUS_FAILURE);
    // Queries fail while the virtual adapter sleeps; D0 wakes it.
    EXPECT_EQ(tcpip->query(upper, OID_GEN_LINK_SPEED, 4).status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(tcpip->set(upper, OID_PNP_SET_POWER, wordBytes(NdisDeviceStateD0)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(bindingFor(nic->name())->lowerAsleep, 0);
    // Two bytes cannot hold the four-byte power state, so the set is refused for its length.
    EXPECT_EQ(tcpip->set(upper, OID_PNP_SET_POWER, {1, 0}).status, NDIS_STATUS_INVALID_LENGTH);
    for (const auto& r : nic->requests()) EXPECT_NE(r.oid, ULONG(OID_PNP_SET_POWER)) << "forwarded";
    EXPECT_EQ(tcpip->query(upper, OID_PNP_QUERY_POWER, 0).status, NDIS_STATUS_SUCCESS);
}

// The structure is a flags word followed by three wake-up states, for magic packet, pattern and
// link change, at offsets 4, 8 and 12. Zero means unspecified, so no wake-up is offered. Together
// they take the 16 bytes reported as needed.
TEST_F(Requests, PowerCapabilitiesLoseTheirWakeUpStates)
{
    start();
    bindOne();
    auto caps = tcpip->query(upper, OID_PNP_CAPABILITIES, 16);
    ASSERT_EQ(caps.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(wordOf(caps.data, 4), 0u);
    EXPECT_EQ(wordOf(caps.data, 8), 0u);
    EXPECT_EQ(wordOf(caps.data, 12), 0u);
    auto shortBuffer = tcpip->query(upper, OID_PNP_CAPABILITIES, 8);
    EXPECT_EQ(shortBuffer.status, NDIS_STATUS_BUFFER_TOO_SHORT);
    EXPECT_EQ(shortBuffer.bytesNeeded, 16u);
}

// The table holds 32 entries of 24 bytes, hence 768. The remaining eight addresses are left out,
// yet the set succeeds and reports all 6 + 40 * 20 = 806 bytes as read. The plugin gets one notice
// with the whole table, not one per address.
TEST_F(Requests, FortyAddressesKeepThirtyTwoAndNotifyOnce)
{
    start();
    WatchingPlugin plugin;
    bindOne();
    auto result = tcpip->set(upper, OID_GEN_NETWORK_LAYER_ADDRESSES, ipv4List(40));
    EXPECT_EQ(result.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(result.bytesDone, ipv4List(40).size());
    Binding* b = bindingFor(nic->name());
    EXPECT_EQ(b->addressTableLength, 768u);
    // Only the four address bytes are kept, although the record's data is 16 bytes long.
    EXPECT_EQ(b->addressTable[0].length, 4);
    EXPECT_EQ(b->addressTable[0].address[0], 10);
    EXPECT_EQ(b->addressTable[31].address[3], 32);
    auto notices = plugin.calls(NotifyAddressesChanged);
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].buffer.size(), 768u);
}

// IPv4 and IPv6 records are captured, each from its place in its record;
// other address types are skipped.
TEST_F(Requests, AddressListsKeepIpv4AndIpv6)
{
    start();
    bindOne();
    auto list = ipv4List(1);
    // Overwrites the low byte of the count, which was 1, to cover the two records appended below.
    list[0] = 3;  // three records
    auto record = [&](USHORT type, const std::vector<UCHAR>& data) {
        const USHORT length = static_cast<USHORT>(data.size());
        list.push_back(UCHAR(length));
        list.push_back(UCHAR(length >> 8));
        list.push_back(UCHAR(type));
        list.push_back(UCHAR(type >> 8));
        list.insert(list.end(), data.begin(), data.end());
    };
    // The address bytes run from 0xA0 to 0xAF behind eight zero bytes, so a copy taken from the
    // wrong offset would show in the first or last byte checked below.
    std::vector<UCHAR> v6(24, 0);  // eight bytes before the address
    for (int i = 0; i < 16; i++) v6[8 + i] = UCHAR(0xA0 + i);
    record(23, v6);
    record(99, std::vector<UCHAR>(8, 0xEE));
    EXPECT_EQ(tcpip->set(upper, OID_GEN_NETWORK_LAYER_ADDRESSES, list).status, NDIS_STATUS_SUCCESS);
    Binding* b = bindingFor(nic->name());
    // Two entries of 24 bytes: the record of type 99 takes no slot, and it does not stop the set
    // from succeeding.
    ASSERT_EQ(b->addressTableLength, 48u);
    EXPECT_EQ(b->addressTable[0].type, 2);
    EXPECT_EQ(b->addressTable[0].length, 4);
    EXPECT_EQ(b->addressTable[1].type, 23);
    EXPECT_EQ(b->addressTable[1].length, 16);
    EXPECT_EQ(b->addressTable[1].address[0], 0xA0);
    EXPECT_EQ(b->addressTable[1].address[15], 0xAF);
}

TEST_F(Requests, AddressListsAreReadWithinTheirLength)
{
    start();
    WatchingPlugin plugin;
    bindOne();
    auto list = ipv4List(2);
    // The second record claims more bytes than the buffer holds: the first
    // is kept, the list is not passed down, and the protocol hears success.
    auto lying = list;
    // Offset 26 is the low byte of the second record's length. It changes from 16 to 200 while
    // only 16 bytes of data remain.
    lying[6 + 20] = 200;
    nic->clearRequests();
    auto result = tcpip->set(upper, OID_GEN_NETWORK_LAYER_ADDRESSES, lying);
    EXPECT_EQ(result.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(result.bytesDone, lying.size());
    EXPECT_EQ(result.bytesNeeded, 0u);
    EXPECT_EQ(bindingFor(nic->name())->addressTableLength, 24u);
    EXPECT_TRUE(nic->requests().empty()) << "a malformed list was forwarded";
    // A count beyond the records present: the list ends at the buffer's end.
    auto counted = list;
    counted[0] = 9;
    EXPECT_EQ(tcpip->set(upper, OID_GEN_NETWORK_LAYER_ADDRESSES, counted).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(bindingFor(nic->name())->addressTableLength, 48u);
    // Only the list with the excessive count went down, since the malformed one had left the
    // request log empty.
    EXPECT_EQ(nic->requests().size(), 1u);
    auto notices = plugin.calls(NotifyAddressesChanged);
    // One notice for each set, the malformed one included; the first carries the single entry that
    // was kept.
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].buffer.size(), 24u);
}

// The adapter is set to over-report by 12 bytes, yet the protocol is told 4, the size of its own
// buffer. Both the immediate and the pended path are checked, as each reports the count on its own
// occasion.
TEST_F(Requests, AnAnswerLargerThanTheBufferIsReportedAsTheBuffer)
{
    start();
    bindOne({.overReportBytes = 12});
    auto sync = tcpip->query(upper, OID_GEN_LINK_SPEED, 4);
    EXPECT_EQ(sync.status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(sync.bytesDone, 4u);
    EXPECT_EQ(sync.bytesNeeded, 0u);
    nic->setAnswerMode(OID_GEN_LINK_SPEED, world::Answer::Pending);
    auto async = tcpip->query(upper, OID_GEN_LINK_SPEED, 4);
    EXPECT_EQ(async.bytesDone, 4u);
}

// The protocol's set is answered as not supported, while the adapter receives one set with the
// protocol's encapsulation and no task: OffsetFirstTask 0 means that no task follows the header.
TEST_F(Requests, TaskOffloadSwitchedOffWhenDisabled)
{
    loadRegistry("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters]\n"
                 "\"DisableTaskOffload\"=dword:00000001\n");
    start();
    bindOne({.taskOffload = true});
    NDIS_TASK_OFFLOAD_HEADER header{};
    header.Version = NDIS_TASK_OFFLOAD_VERSION;
    header.Size = sizeof header;
    header.EncapsulationFormat.Encapsulation = IEEE_802_3_Encapsulation;
    header.EncapsulationFormat.EncapsulationHeaderSize = 14;
    std::vector<UCHAR> bytes(sizeof header);
    std::memcpy(bytes.data(), &header, sizeof header);
    // Drops the requests made during binding, so that the count below covers only what this set
    // causes.
    nic->clearRequests();
    EXPECT_EQ(tcpip->set(upper, OID_TCP_TASK_OFFLOAD, bytes).status, NDIS_STATUS_NOT_SUPPORTED);
    nic->settle();
    auto seen = nic->requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].set);
    ASSERT_EQ(seen[0].data.size(), sizeof header);
    NDIS_TASK_OFFLOAD_HEADER sent;
    std::memcpy(&sent, seen[0].data.data(), sizeof sent);
    EXPECT_EQ(sent.OffsetFirstTask, 0u);
    EXPECT_EQ(sent.EncapsulationFormat.Encapsulation, IEEE_802_3_Encapsulation);
    EXPECT_EQ(sent.EncapsulationFormat.EncapsulationHeaderSize, 14u);
    // A header shorter than its fixed part is not read and nothing is sent.
    nic->clearRequests();
    bytes.resize(10);
    EXPECT_EQ(tcpip->set(upper, OID_TCP_TASK_OFFLOAD, bytes).status, NDIS_STATUS_NOT_SUPPORTED);
    nic->settle();
    EXPECT_TRUE(nic->requests().empty());
}

TEST_F(Requests, SetsAreRecordedInTheBinding)
{
    start();
    bindOne();
    // Answered at once, and answered later: both recorded.
    EXPECT_EQ(tcpip->set(upper, OID_GEN_CURRENT_LOOKAHEAD, wordBytes(256)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(bindingFor(nic->name())->lookahead, 256u);
    EXPECT_EQ(tcpip->set(upper, OID_GEN_VLAN_ID, wordBytes(7)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(bindingFor(nic->name())->vlanId, 7u);
    // A refused set leaves the Binding as it was.
    nic->setAnswer(OID_GEN_VLAN_ID, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(tcpip->set(upper, OID_GEN_VLAN_ID, wordBytes(9)).status, NDIS_STATUS_NOT_SUPPORTED);
    EXPECT_EQ(bindingFor(nic->name())->vlanId, 7u);
    // Without success restored here, the set to 42 below would be refused and vlanId would stay 7.
    nic->setAnswer(OID_GEN_VLAN_ID, NDIS_STATUS_SUCCESS);
    // The pended sets use values not used before, 128 and 42, so a value left from the first half
    // cannot pass for a recorded one.
    nic->setAnswerMode(OID_GEN_CURRENT_LOOKAHEAD, world::Answer::Pending);
    EXPECT_EQ(tcpip->set(upper, OID_GEN_CURRENT_LOOKAHEAD, wordBytes(128)).status, NDIS_STATUS_SUCCESS);
    // Recorded on the asynchronous completion.
    EXPECT_EQ(bindingFor(nic->name())->lookahead, 128u);
    nic->setAnswerMode(OID_GEN_VLAN_ID, world::Answer::Pending);
    EXPECT_EQ(tcpip->set(upper, OID_GEN_VLAN_ID, wordBytes(42)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(bindingFor(nic->name())->vlanId, 42u);
}

// A WAN miniport's paddings are taken from an asynchronous answer to the
// protocol's WAN information query only.
TEST_F(Requests, WanPaddingsComeFromAsynchronousAnswers)
{
    start();
    auto& wan = scene->addAdapter({.medium = NdisMediumWan, .deviceName = "\\Device\\{W2}"});
    // The media are set before the bind, since that is when the virtual adapter is brought up.
    platform::ndis::setInstanceMedia(scene->upperNameOf(wan), {NdisMediumWan});
    auto& proto = scene->addUpperProtocol({.media = {NdisMediumWan}});
    scene->bind();
    const std::string up = scene->upperNameOf(wan);
    Binding* b = bindingFor("\\Device\\{W2}");
    ASSERT_NE(b, nullptr);
    // Answered at once, the query succeeds but leaves both paddings at zero. The same query
    // answered later fills them in.
    EXPECT_EQ(proto.query(up, OID_WAN_GET_INFO, sizeof(NDIS_WAN_INFO)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(b->wanHeaderPadding, 0u);
    EXPECT_EQ(b->wanTailPadding, 0u);
    wan.setAnswerMode(OID_WAN_GET_INFO, world::Answer::Pending);
    EXPECT_EQ(proto.query(up, OID_WAN_GET_INFO, sizeof(NDIS_WAN_INFO)).status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(b->wanHeaderPadding, 14u);
    EXPECT_EQ(b->wanTailPadding, 4u);
}

// Plugins see each protocol request before it goes down, in list order, and
// its result in reverse order, each after the change of the one before.
TEST_F(Requests, PluginsSeeRequestsInListOrderAndResultsInReverse)
{
    start();
    RequestLog log;
    requestLog = &log;
    {
        RequestPlugin<1> first;
        RequestPlugin<2> second;
        bindOne();
        nic->setAnswerMode(OID_GEN_LINK_SPEED, world::Answer::Pending);
        auto result = tcpip->query(upper, OID_GEN_LINK_SPEED, 4);
        // Plugin 1 is called last and leaves the status alone, so the protocol receives what
        // plugin 2 put there.
        EXPECT_EQ(result.status, kChangedStatus);
    }
    requestLog = nullptr;
    const std::string oid = std::to_string(OID_GEN_LINK_SPEED);
    const std::vector<std::string> expected = {"request 1 " + oid, "request 2 " + oid,
                                               "result 2 " + std::to_string(NDIS_STATUS_SUCCESS),
                                               "result 1 " + std::to_string(kChangedStatus)};
    std::vector<std::string> seen;
    // Binding sends requests of its own, so request entries are kept only for this OID. Result
    // entries carry no OID and are all kept, so a result from any other request would make the
    // comparison fail.
    for (const std::string& call : log.calls)
        if (call.find(oid) != std::string::npos || call.rfind("result", 0) == 0) seen.push_back(call);
    EXPECT_EQ(seen, expected);
}

// The protocol's address list is taken whatever the lower adapter says of it.
TEST_F(Requests, AddressSetsSucceedWhateverTheLowerAdapterAnswers)
{
    start();
    bindOne();
    nic->setAnswer(OID_GEN_NETWORK_LAYER_ADDRESSES, NDIS_STATUS_FAILURE);
    const auto list = ipv4List(2);
    // The failure can arrive at once or on completion, and both must turn into success with the
    // whole list counted. The check of `pended` shows that the intended path was really taken.
    for (world::Answer mode : {world::Answer::Immediate, world::Answer::Pending}) {
        nic->setAnswerMode(OID_GEN_NETWORK_LAYER_ADDRESSES, mode);
        auto result = tcpip->set(upper, OID_GEN_NETWORK_LAYER_ADDRESSES, list);
        EXPECT_EQ(result.pended, mode == world::Answer::Pending);
        EXPECT_EQ(result.status, NDIS_STATUS_SUCCESS);
        EXPECT_EQ(result.bytesDone, list.size());
        EXPECT_EQ(result.bytesNeeded, 0u);
    }
}

// Queries the virtual adapter answers itself, and the boundaries of their
// buffers.
TEST_F(Requests, LocalAnswersAndBufferBoundaries)
{
    start();
    bindOne();
    nic->clearRequests();
    EXPECT_EQ(tcpip->query(upper, OID_PNP_QUERY_POWER, 0).status, NDIS_STATUS_SUCCESS);
    // One byte short of the 16 the structure needs: refused by the virtual adapter itself, without
    // asking the lower one.
    EXPECT_EQ(tcpip->query(upper, OID_PNP_CAPABILITIES, 15).status, NDIS_STATUS_BUFFER_TOO_SHORT);
    for (const auto& r : nic->requests()) ADD_FAILURE() << "forwarded " << std::hex << r.oid;
    EXPECT_EQ(tcpip->query(upper, OID_PNP_CAPABILITIES, 16).status, NDIS_STATUS_SUCCESS);

    // A buffer that is not memory: refused before anything is sent.
    Binding* b = bindingFor(nic->name());
    ULONG written = 7, needed = 7;
    // Calls the miniport's handler directly in order to hand it an address of the test's choosing.
    EXPECT_EQ(MacQueryInformation(b, OID_GEN_LINK_SPEED, reinterpret_cast<PVOID>(0x10), 4, &written, &needed),
              NDIS_STATUS_INVALID_PARAMETER);
    // The one request is the 16-byte capabilities query above, so the refused query added nothing.
    EXPECT_EQ(nic->requests().size(), 1u);
}

// With the lower adapter asleep a protocol's request is held back, not sent;
// once the virtual adapter itself went to sleep it is refused.
TEST_F(Requests, RequestsWaitWhileTheLowerAdapterSleeps)
{
    start();
    bindOne();
    Binding* b = bindingFor(nic->name());
    nic->clearRequests();
    ULONG speed = 0, written = 0, needed = 0;
    // Sets only the lower adapter's state, as the protocol has not put the virtual adapter to
    // sleep. That alone is enough for the query to be held: it pends, marked both deferred and in
    // progress.
    b->lowerPowerState = NdisDeviceStateD3;
    EXPECT_EQ(MacQueryInformation(b, OID_GEN_LINK_SPEED, &speed, 4, &written, &needed), NDIS_STATUS_PENDING);
    EXPECT_EQ(b->requestDeferred, 1);
    EXPECT_EQ(b->requestInProgress, 1);
    // Now the virtual adapter sleeps too, and a new request fails at once instead of waiting.
    b->lowerAsleep = 1;
    b->virtualPowerState = NdisDeviceStateD3;
    EXPECT_EQ(MacSetInformation(b, OID_GEN_CURRENT_LOOKAHEAD, &speed, 4, &written, &needed), NDIS_STATUS_FAILURE);
    b->virtualPowerState = NdisDeviceStateD0;
    nic->settle();
    EXPECT_TRUE(nic->requests().empty());
    // Nothing of it reached NDIS: put the Binding back as it was.
    b->requestDeferred = 0;
    b->requestInProgress = 0;
    b->lowerAsleep = 0;
    b->lowerPowerState = NdisDeviceStateD0;
}

// Adds nothing to the fixture; it only groups the status tests under a name of their own.
class Status : public Requests {};

// The plugin asks for the status to be dropped. The protocol then sees neither the status nor its
// completion, but the binding still records the disconnect as media state 3, and the plugin itself
// is told once.
TEST_F(Status, SuppressedStatusStillSetsTheMediaState)
{
    start();
    WatchingPlugin plugin(StatusDrop);
    bindOne();
    tcpip->clearStatuses();
    nic->mediaDisconnect();
    EXPECT_EQ(bindingFor(nic->name())->mediaState, 3u);
    EXPECT_TRUE(tcpip->statuses(upper).empty());
    EXPECT_EQ(tcpip->statusCompletes(upper), 0u);
    EXPECT_EQ(plugin.calls(ULONG(NDIS_STATUS_MEDIA_DISCONNECT)).size(), 1u);
}

TEST_F(Status, TwoIndicationsOneComplete)
{
    start();
    WatchingPlugin plugin;
    bindOne();
    tcpip->clearStatuses();
    nic->indicateStatus(NDIS_STATUS_MEDIA_CONNECT, nullptr, 0, false);
    nic->indicateStatus(NDIS_STATUS_RESET_START, nullptr, 0, false);
    nic->indicateStatusComplete();
    nic->indicateStatusComplete();  // nothing since the last one: not passed up
    auto seen = tcpip->statuses(upper);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].status, NDIS_STATUS_MEDIA_CONNECT);
    EXPECT_EQ(tcpip->statusCompletes(upper), 1u);
    // The connect set this state, and the reset status that followed did not disturb it.
    EXPECT_EQ(bindingFor(nic->name())->mediaState, 1u);
}

// The WAN adjustment is 0x64, or 100, so the maximum total size, the second word of the line-up
// data, goes from 1500 to 1400. The protocol and the plugin each see the status once, with the
// lowered size.
TEST_F(Status, WanLineUpIsIndicatedFirstAndOnce)
{
    loadRegistry("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters]\n"
                 "\"MtuAdjustmentWan\"=dword:00000064\n");
    start();
    WatchingPlugin plugin;
    auto& wan = scene->addAdapter({.medium = NdisMediumWan, .deviceName = "\\Device\\NDISWANIP"});
    platform::ndis::setInstanceMedia(scene->upperNameOf(wan), {NdisMediumWan, NdisMedium802_3});
    auto& proto = scene->addUpperProtocol();
    scene->bind();
    const std::string up = scene->upperNameOf(wan);
    // Clears what binding indicated, so that the count of one below belongs to the line-up.
    proto.clearStatuses();
    wan.wanLineUp({.maximumTotalSize = 1500});
    auto seen = proto.statuses(up);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].status, NDIS_STATUS_WAN_LINE_UP);
    EXPECT_EQ(wordOf(seen[0].buffer, 4), 1400u);
    auto told = plugin.calls(ULONG(NDIS_STATUS_WAN_LINE_UP));
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(wordOf(told[0].buffer, 4), 1400u);
}

TEST_F(Status, ResetsAreNotPassedDown)
{
    start();
    bindOne();
    // Starts as TRUE so that the FALSE checked below must have been written by MacReset.
    BOOLEAN addressing = TRUE;
    EXPECT_EQ(MacReset(&addressing, bindingFor(nic->name())), NDIS_STATUS_SUCCESS);
    EXPECT_FALSE(addressing);
}
