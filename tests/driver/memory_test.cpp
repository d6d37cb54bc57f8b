// Framed allocators, plugin pool tags and tagged objects.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "driver_fixture.h"
#include "memory.h"

namespace {

using vok_test::bytesOutstanding;
using vok_test::NamedOwner;

const ULONG* frameWords(PVOID address) { return reinterpret_cast<const ULONG*>(address) - 6; }
PUCHAR trailerOf(PVOID address, ULONG size) { return static_cast<PUCHAR>(address) + size; }

TEST(GeneralMemory, FrameLayoutAndZeroFill)
{
    for (ULONG size : {0UL, 1UL, 10UL, 64UL}) {
        std::size_t before = bytesOutstanding("VOK ");
        PVOID p = DrvAllocateMemory(size);
        ASSERT_NE(p, nullptr) << size;
        const ULONG* header = frameWords(p);
        EXPECT_EQ(std::memcmp(&header[0], "MEM ", 4), 0);
        EXPECT_EQ(header[1], size);
        EXPECT_EQ(header[2], 0UL);  // owner
        EXPECT_EQ(header[3], 0UL);  // flags
        EXPECT_EQ(header[4], 0UL);
        EXPECT_EQ(header[5], 0UL);
        for (ULONG i = 0; i < size; i++) EXPECT_EQ(static_cast<PUCHAR>(p)[i], 0) << i;
        EXPECT_EQ(std::memcmp(trailerOf(p, size), "EMEM", 4), 0);
        EXPECT_EQ(bytesOutstanding("VOK "), before + size + 28);
        DrvFreeMemory(p);
        EXPECT_EQ(bytesOutstanding("VOK "), before);
    }
}

TEST(GeneralMemory, NoZeroVariantFramesTheBlock)
{
    PVOID p = DrvAllocateMemoryNoZero(13);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(frameWords(p)[0], TagMem);
    EXPECT_EQ(frameWords(p)[1], 13UL);
    EXPECT_EQ(frameWords(p)[3], 0UL);
    EXPECT_EQ(std::memcmp(trailerOf(p, 13), "EMEM", 4), 0);
    DrvFreeMemory(p);
    EXPECT_EQ(bytesOutstanding("VOK "), 0u);
}

TEST(GeneralMemory, SecondFreeDoesNothing)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__has_feature)
#if defined(__SANITIZE_ADDRESS__) || __has_feature(address_sanitizer)
    GTEST_SKIP() << "the second free reads the freed header, which AddressSanitizer reports";
#endif
#endif
    PVOID p = DrvAllocateMemory(32);
    ASSERT_NE(p, nullptr);
    DrvFreeMemory(p);
    EXPECT_EQ(bytesOutstanding("VOK "), 0u);
    DrvFreeMemory(p);  // the verifier would report a second NdisFreeMemory
    EXPECT_EQ(bytesOutstanding("VOK "), 0u);
}

TEST(GeneralMemory, OverwrittenTrailerOrForeignHeaderFreesNothing)
{
    PVOID p = DrvAllocateMemory(5);
    ASSERT_NE(p, nullptr);
    PUCHAR trailer = trailerOf(p, 5);
    trailer[3] = 'X';
    DrvFreeMemory(p);
    EXPECT_EQ(bytesOutstanding("VOK "), 5u + 28u);
    trailer[3] = 'M';

    NamedOwner plugin(u"abc");
    PVOID plug = DrvAllocatePluginMemory(8, plugin.owner());
    DrvFreeMemory(plug);  // not a general block
    EXPECT_EQ(bytesOutstanding("*abc"), 8u + 28u);

    DrvFreeMemory(nullptr);
    DrvFreeMemory(p);
    EXPECT_EQ(DrvFreePluginMemory(plug, plugin.owner()), StatusSuccess);
    EXPECT_EQ(bytesOutstanding("VOK "), 0u);
    EXPECT_EQ(bytesOutstanding("*abc"), 0u);
}

TEST(GeneralMemory, SizeWhoseFrameWouldWrapIsRefused)
{
    for (ULONG size : {0xFFFFFFFFUL, 0xFFFFFFE4UL}) {
        EXPECT_EQ(DrvAllocateMemory(size), nullptr) << size;
        EXPECT_EQ(DrvAllocateMemoryNoZero(size), nullptr) << size;
    }
}

TEST(PluginMemory, FrameRecordsOwnerAndZeroFills)
{
    NamedOwner plugin(u"filter");
    PVOID p = DrvAllocatePluginMemory(20, plugin.owner());
    ASSERT_NE(p, nullptr);
    const ULONG* header = frameWords(p);
    EXPECT_EQ(std::memcmp(&header[0], "PMEM", 4), 0);
    EXPECT_EQ(header[1], 20UL);
    EXPECT_EQ(header[2], reinterpret_cast<ULONG>(plugin.owner()));
    EXPECT_EQ(header[3], 0UL);
    for (ULONG i = 0; i < 20; i++) EXPECT_EQ(static_cast<PUCHAR>(p)[i], 0);
    EXPECT_EQ(std::memcmp(trailerOf(p, 20), "EMEM", 4), 0);
    EXPECT_EQ(bytesOutstanding("*fil"), 48u);

    PVOID q = DrvAllocatePluginMemoryNoZero(3, plugin.owner());
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(frameWords(q)[0], TagPmem);
    EXPECT_EQ(frameWords(q)[2], reinterpret_cast<ULONG>(plugin.owner()));
    EXPECT_EQ(std::memcmp(trailerOf(q, 3), "EMEM", 4), 0);

    EXPECT_EQ(DrvFreePluginMemory(p, plugin.owner()), StatusSuccess);
    EXPECT_EQ(DrvFreePluginMemory(q, plugin.owner()), StatusSuccess);
    EXPECT_EQ(bytesOutstanding("*fil"), 0u);
}

TEST(PluginMemory, ReleaseResults)
{
    NamedOwner mine(u"mine"), theirs(u"them");
    PVOID block = DrvAllocatePluginMemory(16, mine.owner());
    PVOID general = DrvAllocateMemory(16);
    ASSERT_TRUE(block && general);

    struct Case {
        const char* what;
        PVOID address;
        PVOID owner;
        StatusCode expected;
    } cases[] = {
        {"null", nullptr, mine.owner(), StatusNoMemory},
        {"general block", general, mine.owner(), StatusInvalidParameter},
        {"other owner", block, theirs.owner(), StatusMemoryViolation},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DrvFreePluginMemory(c.address, c.owner), c.expected) << c.what;
    }
    EXPECT_EQ(StatusMemoryViolation, 0xE1238003UL);
    EXPECT_TRUE(StatusIsPluginFault(StatusMemoryViolation));

    // Nothing was freed; the owner still can.
    EXPECT_EQ(bytesOutstanding("*min"), 16u + 28u);
    PUCHAR trailer = trailerOf(block, 16);
    trailer[0] = 0;
    EXPECT_EQ(DrvFreePluginMemory(block, mine.owner()), StatusMemoryViolation) << "overwritten trailer";
    trailer[0] = 'E';
    EXPECT_EQ(DrvFreePluginMemory(block, mine.owner()), StatusSuccess);
    EXPECT_EQ(bytesOutstanding("*min"), 0u);
    DrvFreeMemory(general);
}

struct TagCase {
    const char* what;
    const char16_t* name;  // null: the owner has no name
    USHORT lengthOverride; // nonzero: the name's Length in bytes
    const char* tag;       // as the tag reads in memory
};

class PluginPoolTagTest : public ::testing::TestWithParam<TagCase> {};

TEST_P(PluginPoolTagTest, TagFollowsNameLength)
{
    const TagCase& c = GetParam();
    NamedOwner plugin(c.name != nullptr ? c.name : u"");
    if (c.name == nullptr) plugin.record.name = nullptr;
    if (c.lengthOverride != 0) plugin.name.Length = c.lengthOverride;
    ULONG tag = DrvPluginPoolTag(plugin.owner());
    EXPECT_EQ(platform::verifier::tagText(tag), c.tag);
    EXPECT_EQ(std::memcmp(&tag, c.tag, 4), 0);

    PVOID p = DrvAllocatePluginMemory(4, plugin.owner());
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(bytesOutstanding(c.tag), 32u);
    EXPECT_EQ(DrvFreePluginMemory(p, plugin.owner()), StatusSuccess);
}

INSTANTIATE_TEST_SUITE_P(
    Names, PluginPoolTagTest,
    ::testing::Values(TagCase{"Empty", u"", 0, "*pi*"}, TagCase{"OneChar", u"Q", 0, "***Q"},
                      TagCase{"TwoChars", u"ab", 0, "**ab"}, TagCase{"ThreeChars", u"VOK", 0, "*VOK"},
                      TagCase{"LongName", u"Sniffer", 0, "*Sni"},
                      TagCase{"OddLength", u"abc", 3, "*pi*"}, TagCase{"NoName", nullptr, 0, "*pi*"}),
    [](const auto& info) { return std::string(info.param.what); });

TEST(PluginPoolTag, ComputedModulo32BitsForWideCharacters)
{
    NamedOwner plugin(u"\u0141bc");
    // ((c2 * 256 + c1) * 256 + c0) * 256 + 0x2A with c0 = 0x141
    EXPECT_EQ(DrvPluginPoolTag(plugin.owner()), ((0x63UL * 256 + 0x62) * 256 + 0x141) * 256 + 0x2A);
}

class TaggedObjectTest : public vok_test::DriverContextTest {};

TEST_F(TaggedObjectTest, LastReleasedComesBackFirstWithKindDataZeroed)
{
    ULONG live = DrvContext->liveObjectCount;
    auto* a = static_cast<PUCHAR>(DrvAllocateObject(TagFilterContext));
    auto* b = static_cast<PUCHAR>(DrvAllocateObject(TagWedge));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(std::memcmp(a, "FCXT", 4), 0);
    EXPECT_EQ(std::memcmp(b, "WDGE", 4), 0);
    EXPECT_EQ(DrvContext->liveObjectCount, live + 2);
    EXPECT_EQ(frameWords(a)[0], TagMem) << "a tagged object is a general block";
    EXPECT_EQ(frameWords(a)[1], ULONG(TAGGED_OBJECT_SIZE));
    std::memset(a + 4, 0x5A, TAGGED_OBJECT_SIZE - 4);
    std::memset(b + 4, 0x5A, TAGGED_OBJECT_SIZE - 4);

    DrvFreeObject(a);
    DrvFreeObject(b);
    EXPECT_EQ(DrvContext->liveObjectCount, live);

    auto* c = static_cast<PUCHAR>(DrvAllocateObject(TagRequestRecord));
    EXPECT_EQ(c, b);
    EXPECT_EQ(std::memcmp(c, "RQST", 4), 0);
    for (int i = 36; i < TAGGED_OBJECT_SIZE; i++) EXPECT_EQ(c[i], 0) << i;
    EXPECT_EQ(c[4], 0x5A) << "the header beyond the tag and links is kept";
    auto* d = static_cast<PUCHAR>(DrvAllocateObject(TagFilterAttachment));
    EXPECT_EQ(d, a);
    EXPECT_EQ(DrvContext->liveObjectCount, live + 2);
    DrvFreeObject(c);
    DrvFreeObject(d);
}

TEST_F(TaggedObjectTest, ReleasedObjectsStayAllocatedUntilTeardown)
{
    std::size_t before = bytesOutstanding("VOK ");
    PVOID a = DrvAllocateObject(TagFilterContext);
    DrvFreeObject(a);
    EXPECT_EQ(bytesOutstanding("VOK "), before + TAGGED_OBJECT_SIZE + 28);
    DrvFreeObject(nullptr);
    EXPECT_EQ(DrvContext->liveObjectCount, 3UL) << "only the SystemHandle and the two special filters are live";
}

}  // namespace
