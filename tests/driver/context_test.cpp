// The global context's allocation, initialisation and teardown, and the
// SystemHandle it makes.
#include <gtest/gtest.h>
#include <platform/verifier.h>

#include <cstring>

#include "driver_fixture.h"
#include "context.h"

namespace {

TEST(DriverContext, LifecycleResults)
{
    ASSERT_EQ(DrvContext, nullptr);
    EXPECT_EQ(DrvFreeContext(), StatusInvalidParameter);
    EXPECT_EQ(DrvInitializeContext(), StatusNoMemory) << "no context";

    ASSERT_EQ(DrvAllocateContext(), StatusSuccess);
    DriverContext* first = DrvContext;
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->initialized, 0UL);
    EXPECT_EQ(DrvAllocateContext(), StatusInvalidParameter);
    EXPECT_EQ(DrvContext, first) << "the existing context is untouched";

    ASSERT_EQ(DrvInitializeContext(), StatusSuccess);
    EXPECT_EQ(first->initialized, 1UL);
    EXPECT_EQ(DrvInitializeContext(), StatusInvalidParameter);
    EXPECT_EQ(first->initialized, 1UL);

    EXPECT_EQ(DrvFreeContext(), StatusSuccess);
    EXPECT_EQ(DrvContext, nullptr);
    EXPECT_EQ(DrvFreeContext(), StatusInvalidParameter);
    EXPECT_EQ(vok_test::bytesOutstanding("VOK "), 0u);
}

// A pool the initialisation cannot get: it unwinds by itself and leaves the
// context uninitialised, so the teardown frees only the record.
TEST(DriverContext, FailedInitialisationLeavesItUninitialised)
{
    for (auto kind : {platform::verifier::Allocation::PacketPool, platform::verifier::Allocation::BufferPool}) {
        ASSERT_EQ(DrvAllocateContext(), StatusSuccess);
        platform::verifier::failAllocation({kind, 1, 0, 0});
        EXPECT_EQ(DrvInitializeContext(), StatusNoMemory);
        platform::verifier::clearFailures();
        EXPECT_EQ(DrvContext->initialized, 0UL);
        EXPECT_EQ(DrvFreeContext(), StatusSuccess);
        EXPECT_EQ(vok_test::bytesOutstanding("VOK "), 0u);
    }
}

TEST(DriverContext, FreeOfAnUninitialisedContext)
{
    ASSERT_EQ(DrvAllocateContext(), StatusSuccess);
    EXPECT_EQ(DrvFreeContext(), StatusSuccess);
    EXPECT_EQ(DrvContext, nullptr);
}

class SystemHandleTest : public vok_test::DriverContextTest {};

TEST_F(SystemHandleTest, IsATaggedObjectNamedVok)
{
    DriverContext* context = DrvContext;
    EXPECT_EQ(context->freeObjectList, &context->freeObjectListRecord);
    EXPECT_EQ(context->freeObjectList->tag, TagList);
    EXPECT_EQ(context->freeObjectList->nextOffset, 8);
    EXPECT_EQ(context->freeObjectList->prevOffset, 12);
    EXPECT_EQ(context->liveObjectCount, 3UL) << "the SystemHandle, AllTraffic and POST_SCAN";

    auto* record = reinterpret_cast<PUCHAR>(context->systemHandle);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(std::memcmp(record, "SYSH", 4), 0);
    auto* name = *reinterpret_cast<PUNICODE_STRING*>(record + 0x24);
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(name->Length, 6);
    EXPECT_EQ(std::memcmp(name->Buffer, u"VOK", 6), 0);
    EXPECT_EQ(platform::verifier::tagText(DrvPluginPoolTag(context->systemHandle)), "*VOK");

    auto* characteristics = *reinterpret_cast<const ULONG* const*>(record + 0x28);
    ASSERT_NE(characteristics, nullptr);
    EXPECT_EQ(characteristics[0], 1UL);
    EXPECT_EQ(characteristics[1], 1UL);     // version
    EXPECT_EQ(characteristics[2], 768UL);   // packet-pool size
    EXPECT_EQ(characteristics[3], 1536UL);  // buffer-pool size
    for (int i = 4; i <= 16; i++) EXPECT_EQ(characteristics[i], 0UL) << "callbacks and flags";
}

TEST_F(SystemHandleTest, TeardownReturnsEveryRecycledObject)
{
    for (int i = 0; i < 5; i++) DrvFreeObject(DrvAllocateObject(TagRequestRecord));
    PVOID held[3];
    for (PVOID& p : held) p = DrvAllocateObject(TagFilterContext);
    for (PVOID p : held) DrvFreeObject(p);
    EXPECT_EQ(DrvContext->liveObjectCount, 3UL);
    EXPECT_EQ(DrvFreeContext(), StatusSuccess);
    EXPECT_EQ(vok_test::bytesOutstanding("VOK "), 0u);
}

}  // namespace
