// Packet and buffer services: data access at its boundaries, chain changes
// and their failures, ownership, allocation and memory.
#include <gtest/gtest.h>

#include <array>
#include <numeric>
#include <vector>

#include "packet_fixture.h"

namespace {

using vok_test::PacketTest;

class ApiPacketTest : public PacketTest {
protected:
    void SetUp() override
    {
        PacketTest::SetUp();
        std::iota(data_.begin(), data_.end(), UCHAR(0));
        packet_ = describe({{data_.data(), 14}, {data_.data() + 32, 50}});
    }
    void TearDown() override
    {
        release(packet_);
        PacketTest::TearDown();
    }
    std::array<UCHAR, 128> data_{};
    PNDIS_PACKET packet_ = nullptr;
};

TEST_F(ApiPacketTest, ReadInPlaceIgnoresTheCopyArea)
{
    UCHAR area[8] = {};
    PVOID p = area;
    EXPECT_EQ(ApiReadPacketData(system(), packet_, 12, 2, &p), StatusDataInPlace);
    EXPECT_EQ(p, data_.data() + 12);
    p = area;
    EXPECT_EQ(ApiReadPacketData(system(), packet_, 14, 50, &p), StatusDataInPlace) << "the whole second buffer";
    EXPECT_EQ(p, data_.data() + 32);
}

TEST_F(ApiPacketTest, ReadAcrossBuffersNeedsACopyArea)
{
    PVOID p = nullptr;
    EXPECT_EQ(ApiReadPacketData(system(), packet_, 12, 4, &p), StatusNeedCopyArea);
    UCHAR area[4] = {};
    p = area;
    EXPECT_EQ(ApiReadPacketData(system(), packet_, 12, 4, &p), StatusDataCopied);
    EXPECT_EQ(p, area);
    EXPECT_EQ(std::vector<UCHAR>(area, area + 4), (std::vector<UCHAR>{12, 13, 32, 33}));
}

TEST_F(ApiPacketTest, ReadBoundaries)
{
    UCHAR area[64];
    struct Case {
        ULONG offset, length;
        StatusCode expected;
    };
    for (const Case& c : {Case{0, 64, StatusDataCopied}, Case{60, 4, StatusDataInPlace},
                          Case{63, 1, StatusDataInPlace}, Case{0, 65, StatusOutOfRange},
                          Case{61, 4, StatusOutOfRange}, Case{64, 1, StatusOutOfRange},
                          Case{0xFFFFFFFFu, 2, StatusOutOfRange}, Case{2, 0xFFFFFFFFu, StatusOutOfRange}}) {
        PVOID p = area;
        EXPECT_EQ(ApiReadPacketData(system(), packet_, c.offset, c.length, &p), c.expected)
            << c.offset << "+" << c.length;
    }
}

TEST_F(ApiPacketTest, WriteWithTheEndFlagEndsThePacket)
{
    std::array<UCHAR, 30> memory{};
    PNDIS_PACKET packet = describe({{memory.data(), 10}, {memory.data() + 10, 10}, {memory.data() + 20, 10}});
    UCHAR bytes[5] = {1, 2, 3, 4, 5};
    EXPECT_EQ(ApiWritePacketData(system(), packet, 12, 5, bytes, ApiWriteEndsPacket), StatusSuccess);
    EXPECT_EQ(lengths(packet), (std::vector<ULONG>{10, 7, 0}));
    EXPECT_EQ(total(packet), 17u);
    EXPECT_EQ(memory[12], 1);
    EXPECT_EQ(memory[16], 5);

    EXPECT_EQ(ApiWritePacketData(system(), packet, 8, 4, bytes, 0), StatusSuccess) << "across a boundary";
    EXPECT_EQ(std::vector<UCHAR>(memory.begin() + 8, memory.begin() + 12), (std::vector<UCHAR>{1, 2, 3, 4}));
    EXPECT_EQ(total(packet), 17u);

    EXPECT_EQ(ApiWritePacketData(system(), packet, 15, 5, bytes, 0), StatusOutOfRange);
    EXPECT_EQ(memory[15], 1) << "what fitted stays written";
    EXPECT_EQ(memory[16], 2);
    release(packet);
}

TEST_F(ApiPacketTest, InsertingBeforeTheFirstBufferCountsItOnce)
{
    UCHAR more[6] = {};
    PNDIS_BUFFER buffer = nullptr;
    ASSERT_EQ(ApiAllocateBuffer(system(), 6, more, &buffer, ApiModeDescribe), StatusSuccess);
    EXPECT_EQ(ApiInsertBufferBefore(system(), buffer, packet_->Private.Head, packet_), StatusSuccess);
    EXPECT_EQ(total(packet_), 70u);
    EXPECT_EQ(packet_->Private.Count, 3u);
    EXPECT_EQ(packet_->Private.Head, buffer);
    EXPECT_FALSE(packet_->Private.ValidCounts);
    ULONG length = 0, count = 0;
    EXPECT_EQ(ApiQueryPacket(system(), packet_, &length, &count, nullptr, nullptr), StatusSuccess);
    EXPECT_EQ(length, 70u) << "recounted";
    EXPECT_EQ(count, 3u);
    EXPECT_TRUE(packet_->Private.ValidCounts);
}

TEST_F(ApiPacketTest, InsertAfterAndUnchainKeepTheTail)
{
    UCHAR more[6] = {};
    PNDIS_BUFFER buffer = nullptr;
    ASSERT_EQ(ApiAllocateBuffer(system(), 6, more, &buffer, ApiModeDescribe), StatusSuccess);
    PNDIS_BUFFER first = packet_->Private.Head;
    EXPECT_EQ(ApiInsertBufferAfter(system(), buffer, first, packet_), StatusSuccess);
    EXPECT_EQ(lengths(packet_), (std::vector<ULONG>{14, 6, 50}));
    PNDIS_BUFFER last = packet_->Private.Tail;
    EXPECT_EQ(ApiUnchainBuffer(system(), last, packet_), StatusSuccess);
    EXPECT_EQ(packet_->Private.Tail, buffer);
    EXPECT_EQ(last->Next, nullptr);
    EXPECT_EQ(total(packet_), 20u);
    EXPECT_EQ(ApiChainBufferAtBack(system(), packet_, last), StatusSuccess);
    EXPECT_EQ(lengths(packet_), (std::vector<ULONG>{14, 6, 50}));
    EXPECT_EQ(ApiSetBufferLength(system(), buffer, 2, packet_), StatusSuccess);
    EXPECT_EQ(total(packet_), 66u);
}

TEST_F(ApiPacketTest, FailedInsertAndUnchainLeaveTheTotals)
{
    UCHAR more[6] = {};
    PNDIS_BUFFER stranger = nullptr, buffer = nullptr;
    ASSERT_EQ(ApiAllocateBuffer(system(), 6, more, &stranger, ApiModeDescribe), StatusSuccess);
    ASSERT_EQ(ApiAllocateBuffer(system(), 6, more, &buffer, ApiModeDescribe), StatusSuccess);
    EXPECT_EQ(ApiInsertBufferBefore(system(), buffer, stranger, packet_), StatusNotFound);
    EXPECT_EQ(ApiUnchainBuffer(system(), stranger, packet_), StatusNotFound);
    EXPECT_EQ(ApiUnchainBuffer(system(), nullptr, packet_), StatusBadArgument);
    EXPECT_EQ(total(packet_), 64u);
    EXPECT_EQ(packet_->Private.Count, 2u);
    EXPECT_EQ(lengths(packet_), (std::vector<ULONG>{14, 50}));
    EXPECT_EQ(ApiFreeBuffer(system(), stranger, ApiModeDescribe), StatusSuccess);
    EXPECT_EQ(ApiFreeBuffer(system(), buffer, ApiModeDescribe), StatusSuccess);
}

TEST_F(ApiPacketTest, ReplaceBufferSwapsInPlace)
{
    UCHAR fresh[4] = {9, 9, 9, 9};
    PNDIS_BUFFER old = packet_->Private.Head;
    PNDIS_BUFFER buffer = old;
    EXPECT_EQ(ApiReplaceBuffer(system(), &buffer, fresh, 4, ApiModeCopy, packet_), StatusSuccess);
    EXPECT_NE(buffer, old);
    EXPECT_EQ(packet_->Private.Head, buffer);
    EXPECT_EQ(total(packet_), 54u);
    EXPECT_NE(MmGetSystemAddressForMdl(buffer), fresh) << "a private copy";
    ASSERT_EQ(ApiUnchainBuffer(system(), buffer, packet_), StatusSuccess);
    EXPECT_EQ(ApiFreeBuffer(system(), buffer, ApiModeCopy), StatusSuccess);
}

TEST_F(ApiPacketTest, FreeingAnotherOwnersPacketFreesNothing)
{
    vok_test::NamedOwner other(u"other");
    auto* registration = static_cast<PluginRegistration*>(other.owner());
    const UINT inUse = packetsInUse();
    EXPECT_EQ(ApiFreePacket(registration, packet_, ApiModeCopy), StatusNotOwner);
    EXPECT_TRUE(StatusIsPluginFault(StatusNotOwner));
    EXPECT_EQ(packetsInUse(), inUse);
    EXPECT_EQ(PktContext(packet_)->inPacketList, 1u);
    EXPECT_EQ(lengths(packet_), (std::vector<ULONG>{14, 50}));
    EXPECT_EQ(registration->packetCount, 0);
}

TEST_F(PacketTest, AllocationWithAndWithoutData)
{
    PNDIS_PACKET empty = nullptr, full = nullptr;
    ASSERT_EQ(ApiAllocatePacket(system(), 0, &empty), StatusSuccess);
    EXPECT_EQ(empty->Private.Head, nullptr);
    EXPECT_EQ(total(empty), 0u);
    EXPECT_EQ(empty->Private.Count, 0u);
    EXPECT_EQ(*reinterpret_cast<ULONG*>(reinterpret_cast<UCHAR*>(empty) + 0x2C), 0u);

    ASSERT_EQ(ApiAllocatePacket(system(), 100, &full), StatusSuccess);
    EXPECT_EQ(lengths(full), (std::vector<ULONG>{100}));
    EXPECT_EQ(total(full), 100u);
    EXPECT_EQ(bytes(full), std::vector<UCHAR>(100, 0)) << "zero-filled";
    EXPECT_EQ(DrvContext->pluginPacketList->head, empty) << "the packet list in allocation order";
    EXPECT_EQ(DrvContext->pluginPacketList->tail, full);

    EXPECT_EQ(ApiFreePacket(system(), full, ApiModeCopy), StatusSuccess);
    EXPECT_EQ(ApiFreePacket(system(), empty, ApiModeDescribe), StatusSuccess);
    EXPECT_EQ(DrvContext->pluginPacketList->head, nullptr);
}

TEST_F(PacketTest, BufferModesAndMemory)
{
    UCHAR data[4] = {1, 2, 3, 4};
    PNDIS_BUFFER buffer = nullptr;
    EXPECT_EQ(ApiAllocateBuffer(system(), 4, data, &buffer, 3), StatusBadArgument);
    EXPECT_EQ(buffer, nullptr);
    ASSERT_EQ(ApiAllocateBuffer(system(), 4, data, &buffer, ApiModeCopy), StatusSuccess);
    PNDIS_BUFFER copy = nullptr;
    ASSERT_EQ(ApiCopyBuffer(system(), buffer, &copy, ApiModeDescribe), StatusSuccess);
    EXPECT_EQ(MmGetSystemAddressForMdl(copy), MmGetSystemAddressForMdl(buffer));
    EXPECT_EQ(ApiFreeBuffer(system(), copy, ApiModeDescribe), StatusSuccess);
    EXPECT_EQ(ApiFreeBuffer(system(), buffer, ApiModeFreeMemory), StatusSuccess) << "0x10 frees the memory too";

    PVOID memory = reinterpret_cast<PVOID>(1);
    EXPECT_EQ(ApiAllocateMemory(system(), 0, &memory), StatusZeroSize);
    EXPECT_EQ(memory, nullptr);
    EXPECT_EQ(ApiAllocateMemory(system(), 8, nullptr), StatusZeroSize);
    ASSERT_EQ(ApiAllocateMemory(system(), 8, &memory), StatusSuccess);
    EXPECT_EQ(static_cast<UCHAR*>(memory)[7], 0);
    EXPECT_EQ(ApiFreeMemory(system(), memory), StatusSuccess);
    vok_test::NamedOwner other(u"other");
    ASSERT_EQ(ApiAllocateMemoryNoZero(system(), 8, &memory), StatusSuccess);
    EXPECT_EQ(ApiFreeMemory(static_cast<PluginRegistration*>(other.owner()), memory), StatusMemoryViolation);
    EXPECT_EQ(ApiFreeMemory(system(), memory), StatusSuccess);
}

TEST_F(PacketTest, AFaultInsideAServiceAnswersStatusException)
{
    PVOID address = nullptr;
    ULONG length = 0;
    EXPECT_EQ(ApiQueryBuffer(system(), static_cast<PNDIS_BUFFER>(vok_test::badPointer()), &address, &length),
              StatusException);
    PVOID p = nullptr;
    EXPECT_EQ(ApiReadPacketData(system(), static_cast<PNDIS_PACKET>(vok_test::badPointer()), 0, 1, &p),
              StatusException);
}

}  // namespace
