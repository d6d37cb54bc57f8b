// Binding information services: what plugins read of each binding, for
// every medium of the world, with the copy services' length reporting.
#include <array>
#include <cstring>

#include <vok/services.h>

#include "api_binding.h"
#include "vok_scene.h"

using vok_test::VokScene;

namespace {

// An address no mapping covers: a fault inside a service.
PVOID const kBadPointer = reinterpret_cast<PVOID>(0x10);

struct MediumCase {
    NDIS_MEDIUM medium;
    const char* device;
    ULONG addressLength;  // of the current address the driver asked for
};

const MediumCase kMedia[] = {
    {NdisMedium802_3, "\\Device\\{E8023}", 6},   {NdisMediumDix, "\\Device\\{EDIX}", 6},
    {NdisMedium802_5, "\\Device\\{TR}", 6},      {NdisMediumFddi, "\\Device\\{FDDI}", 6},
    {NdisMediumArcnet878_2, "\\Device\\{ARC}", 1}, {NdisMediumWan, "\\Device\\{WANMP}", 6},
    {NdisMediumWan, "\\Device\\NDISWANIP", 6},   {NdisMediumWirelessWan, "\\Device\\{WWAN}", 6},
};

class BindingInfo : public VokScene {
protected:
    std::vector<world::Adapter*> nics;

    void bindAll()
    {
        start();
        UCHAR n = 1;
        for (const MediumCase& c : kMedia) {
            world::AdapterConfig config{.medium = c.medium, .deviceName = c.device};
            config.mac = {0x02, 0, 0x5e, 0, 0, n++};
            nics.push_back(&scene->addAdapter(config));
        }
        scene->addUpperProtocol({.media = {NdisMedium802_3, NdisMediumDix, NdisMedium802_5, NdisMediumFddi,
                                           NdisMediumArcnet878_2, NdisMediumWan, NdisMediumWirelessWan}});
        scene->bind();
    }
    using CopyService = StatusCode(VOK_STDCALL*)(PluginRegistration*, NDIS_HANDLE, PVOID, PULONG);
    static ULONG needed(CopyService copy, Binding* b)
    {
        ULONG length = 0;
        EXPECT_EQ(copy(nullptr, b, nullptr, &length), StatusBufferTooSmall);
        return length;
    }
};

TEST_F(BindingInfo, EveryMediumOfTheWorld)
{
    bindAll();
    for (std::size_t i = 0; i < std::size(kMedia); ++i) {
        const MediumCase& c = kMedia[i];
        SCOPED_TRACE(c.device);
        Binding* b = bindingFor(c.device);
        ASSERT_NE(b, nullptr);
        const world::AdapterConfig& config = nics[i]->config();

        ULONG medium = 0, lookahead = 0, total = 0, state = 0;
        EXPECT_EQ(ApiQueryMedium(nullptr, b, &medium), StatusSuccess);
        EXPECT_EQ(medium, ULONG(c.medium));
        EXPECT_EQ(ApiQueryCurrentLookahead(nullptr, b, &lookahead), StatusSuccess);
        EXPECT_EQ(ApiQueryMaximumTotalSize(nullptr, b, &total), StatusSuccess);
        if (c.medium == NdisMediumWan && !b->isNdisWan) {
            EXPECT_EQ(total, config.wanInfo.MaxFrameSize) << "a WAN miniport's sizes come from its WAN information";
            EXPECT_EQ(lookahead, config.wanInfo.MaxFrameSize);
        } else {
            EXPECT_EQ(total, config.maxTotalSize);
            EXPECT_EQ(lookahead, config.lookahead);
        }

        PUCHAR address = nullptr;
        ULONG addressLength = 0;
        EXPECT_EQ(ApiQueryCurrentAddress(nullptr, b, &address, &addressLength), StatusSuccess);
        EXPECT_EQ(address, b->currentAddress);
        EXPECT_EQ(addressLength, c.addressLength);
        std::array<UCHAR, 6> copied{};
        ULONG length = 6;
        EXPECT_EQ(ApiCopyCurrentAddress(nullptr, b, copied.data(), &length), StatusSuccess);
        EXPECT_EQ(length, c.addressLength);
        if (c.addressLength == 6) {
            EXPECT_EQ(copied, config.mac);
        }

        PCHAR name = nullptr;
        EXPECT_EQ(ApiQueryAdapterName(nullptr, b, &name), StatusSuccess);
        EXPECT_STREQ(name, c.device);
        char text[64] = {};
        length = sizeof text;
        EXPECT_EQ(ApiCopyAdapterName(nullptr, b, text, &length), StatusSuccess);
        EXPECT_EQ(length, std::strlen(c.device) + 1);
        EXPECT_STREQ(text, c.device);

        EXPECT_EQ(ApiQueryProtocolName(nullptr, b, &name), StatusSuccess);
        EXPECT_STREQ(name, "TCPIP");
        EXPECT_EQ(ApiQueryLinkState(nullptr, b, &state), StatusSuccess);
        nics[i]->mediaDisconnect();
        EXPECT_EQ(ApiQueryLinkState(nullptr, b, &state), StatusSuccess);
        EXPECT_EQ(state, 3u);
        nics[i]->mediaConnect();
        EXPECT_EQ(ApiQueryLinkState(nullptr, b, &state), StatusSuccess);
        EXPECT_EQ(state, 2u);
    }
}

TEST_F(BindingInfo, CopiesReportTheLengthTheyNeed)
{
    bindAll();
    Binding* b = bindingFor(kMedia[0].device);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(needed(ApiCopyAdapterName, b), std::strlen(kMedia[0].device) + 1);
    EXPECT_EQ(needed(ApiCopyCurrentAddress, b), 6u);
    EXPECT_EQ(needed(ApiCopyProtocolName, b), 256u);

    std::vector<UCHAR> area(256, 0xEE);
    ULONG length = 255;
    EXPECT_EQ(ApiCopyProtocolName(nullptr, b, area.data(), &length), StatusBufferTooSmall);
    EXPECT_EQ(length, 256u);
    EXPECT_EQ(area[0], 0xEE) << "nothing copied";
    length = 256;
    EXPECT_EQ(ApiCopyProtocolName(nullptr, b, area.data(), &length), StatusSuccess);
    EXPECT_STREQ(reinterpret_cast<char*>(area.data()), "TCPIP");

    ULONG count = 0;
    EXPECT_EQ(ApiCopyAddressTable(nullptr, b, nullptr, &count), StatusSuccess) << "an empty table needs nothing";
    EXPECT_EQ(count, 0u);
}

TEST_F(BindingInfo, CopiesNeverReadPastTheBindingsFields)
{
    bindAll();
    Binding* b = bindingFor(kMedia[0].device);
    ASSERT_NE(b, nullptr);
    // Lengths grown past their fields, and a name that fills its field.
    b->currentAddressLength = 4000;
    b->addressTableLength = 0x10000;
    std::memset(b->lowerNameNarrow, 'x', sizeof b->lowerNameNarrow);
    EXPECT_EQ(needed(ApiCopyCurrentAddress, b), sizeof b->currentAddress);
    EXPECT_EQ(needed(ApiCopyAddressTable, b), sizeof b->addressTable);
    EXPECT_EQ(needed(ApiCopyAdapterName, b), sizeof b->lowerNameNarrow + 1);
    std::vector<char> name(sizeof b->lowerNameNarrow + 1, 'y');
    ULONG length = ULONG(name.size());
    EXPECT_EQ(ApiCopyAdapterName(nullptr, b, name.data(), &length), StatusSuccess);
    EXPECT_EQ(name.back(), 0) << "the copy ends the text";
    EXPECT_EQ(name[sizeof b->lowerNameNarrow - 1], 'x');
    b->addressTableLength = 0;
    b->currentAddressLength = 6;
}

TEST_F(BindingInfo, EnumerateFindAndStaleHandles)
{
    bindAll();
    std::vector<Binding*> listed = bindings();
    ASSERT_EQ(listed.size(), std::size(kMedia));
    NDIS_HANDLE one[2] = {nullptr, (NDIS_HANDLE)0x5E5E};
    ULONG count = 1;
    EXPECT_EQ(ApiEnumerateBindings(nullptr, one, &count), StatusMoreEntries);
    EXPECT_EQ(count, std::size(kMedia));
    EXPECT_EQ(one[0], listed[0]);
    EXPECT_EQ(one[1], (NDIS_HANDLE)0x5E5E) << "nothing past the count given";
    std::vector<NDIS_HANDLE> all(16);
    count = ULONG(all.size());
    EXPECT_EQ(ApiEnumerateBindings(nullptr, all.data(), &count), StatusSuccess);
    EXPECT_EQ(std::vector<NDIS_HANDLE>(all.begin(), all.begin() + count),
              std::vector<NDIS_HANDLE>(listed.begin(), listed.end()));

    listed[2]->ordinal = 42;
    EXPECT_EQ(ApiFindBinding(nullptr, 42), listed[2]);
    EXPECT_EQ(ApiFindBinding(nullptr, 4242), nullptr);

    // Closing, then gone.
    Binding* b = listed[0];
    ULONG length = 6;
    UCHAR address[6];
    b->unbinding = 1;
    EXPECT_EQ(ApiCopyCurrentAddress(nullptr, b, address, &length), StatusBindingClosing);
    ULONG state = 0;
    EXPECT_EQ(ApiQueryLinkState(nullptr, b, &state), StatusBindingClosing);
    b->unbinding = 0;
    const std::string gone = b->lowerNameNarrow;
    ASSERT_TRUE(platform::ndis::unbind("VOK", gone));
    EXPECT_EQ(ApiCopyCurrentAddress(nullptr, b, address, &length), StatusUnknownBinding);
    EXPECT_EQ(ApiCopyAddressData(nullptr, b, address, address, &length), StatusUnknownBinding);
    EXPECT_EQ(ApiQueryLinkState(nullptr, b, &state), StatusUnknownBinding);
}

TEST_F(BindingInfo, QueriesWithoutChecks)
{
    bindAll();
    Binding* b = bindingFor(kMedia[0].device);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(ApiQueryMedium(nullptr, b, nullptr), StatusInvalidParameter);
    PCHAR name = nullptr;
    EXPECT_EQ(ApiQueryProtocolName(nullptr, kBadPointer, &name), StatusException);
    b->protocolTag[0] = 0;
    EXPECT_EQ(ApiQueryProtocolName(nullptr, b, &name), StatusSuccess);
    EXPECT_STREQ(name, "TCPIP") << "an empty name is set first";
    const ULONG words[4] = {1, 2, 3, 0xFEEDu};
    ULONG word = 0;
    EXPECT_EQ(ApiReadObjectWord(nullptr, (PVOID)words, &word), StatusSuccess);
    EXPECT_EQ(word, 0xFEEDu);
    EXPECT_EQ(ApiReadObjectWord(nullptr, kBadPointer, &word), StatusException);
}

TEST_F(BindingInfo, PluginsReachTheServicesThroughTheirTable)
{
    bindAll();
    Binding* b = bindingFor(kMedia[0].device);
    ASSERT_NE(b, nullptr);
    const ServiceTable* services = DrvContext->serviceTable;
    NDIS_HANDLE first = nullptr;
    ULONG count = 1;
    EXPECT_EQ(services->enumerateBindings(nullptr, &first, &count), StatusMoreEntries);
    EXPECT_EQ(first, bindings()[0]);
    char text[256];
    ULONG length = sizeof text;
    EXPECT_EQ(services->copyProtocolName(nullptr, b, text, &length), StatusSuccess);
    EXPECT_STREQ(text, "TCPIP");
    EXPECT_EQ(services->findBinding(nullptr, b->ordinal), b);
    ULONG medium = 0;
    EXPECT_EQ(services->queryMedium(nullptr, b, &medium), StatusSuccess);
    EXPECT_EQ(medium, ULONG(NdisMedium802_3));
}

}  // namespace
