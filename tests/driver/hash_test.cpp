// Hash tables: bucket counts, the default hash, head and tail filing, removal,
// the buckets' runs, and what teardown releases.
#include <gtest/gtest.h>
#include <platform/verifier.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "driver_fixture.h"
#include "hash.h"

namespace {

using vok_test::bytesOutstanding;

constexpr LONG kNext = 0x3C, kPrev = 0x40;

// An element laid out like a filed tagged object: bucket word at 16, index
// links at 0x3C/0x40.
struct Element {
    TaggedObjectHeader header;
    unsigned char body[TAGGED_OBJECT_SIZE - sizeof(TaggedObjectHeader)];
};

PVOID nextOf(Element& e) { return *reinterpret_cast<PVOID*>(reinterpret_cast<PUCHAR>(&e) + kNext); }

struct CountCase {
    ULONG requested;
    ULONG buckets;
};

class HashCountTest : public ::testing::TestWithParam<CountCase> {};

TEST_P(HashCountTest, RoundsDownToAPowerOfTwo)
{
    const CountCase& c = GetParam();
    HashTable table;
    ASSERT_EQ(HashCreate(&table, c.requested, kNext, kPrev, nullptr), ULONG(HASH_CREATED));
    EXPECT_EQ(table.tag, TagHash);
    EXPECT_EQ(std::memcmp(&table.tag, "HASH", 4), 0);
    EXPECT_EQ(table.bucketCount, c.buckets);
    EXPECT_EQ(table.mask, c.buckets - 1);
    EXPECT_EQ(table.count, 0UL);
    EXPECT_EQ(table.hashFunction, HashDefault);
    for (ULONG i = 0; i < table.bucketCount; i++) {
        List* bucket = table.buckets[i];
        ASSERT_NE(bucket, nullptr);
        EXPECT_EQ(bucket->tag, TagList);
        EXPECT_EQ(bucket->bucketIndex, i);
        EXPECT_EQ(bucket->count, 0UL);
        EXPECT_EQ(bucket->nextOffset, kNext);
        EXPECT_EQ(bucket->prevOffset, kPrev);
    }
    HashDestroy(&table);
}

INSTANTIATE_TEST_SUITE_P(Counts, HashCountTest,
                         ::testing::Values(CountCase{1, 1}, CountCase{2, 2}, CountCase{3, 2},
                                           CountCase{256, 256}, CountCase{512, 512},
                                           CountCase{1000, 512}, CountCase{1024, 1024},
                                           CountCase{1025, 1024}),
                         [](const auto& info) {
                             return "Requested" + std::to_string(info.param.requested);
                         });

TEST(HashCreate, TooLargeOrZeroCountFailsBeforeWritingAnything)
{
    for (ULONG requested : {0xFFFFFFFEUL, 0xFFFFFFFFUL, 0UL}) {
        HashTable table;
        std::memset(&table, 0xAB, sizeof table);
        HashTable before = table;
        EXPECT_EQ(HashCreate(&table, requested, kNext, kPrev, nullptr), ULONG(HASH_COUNT_TOO_LARGE))
            << requested;
        EXPECT_EQ(std::memcmp(&table, &before, sizeof table), 0) << requested;
    }
}

TEST(HashCreate, BucketArrayTooLargeForMemoryFailsAndDestroyCleansUp)
{
    HashTable table;
    std::memset(&table, 0, sizeof table);
    EXPECT_EQ(HashCreate(&table, 0xFFFFFFFDUL, kNext, kPrev, nullptr), ULONG(HASH_NO_MEMORY));
    EXPECT_EQ(table.bucketCount, 0x80000000UL);
    HashDestroy(&table);
    HashDestroy(&table);  // a second destroy finds nothing to do
    EXPECT_NE(table.tag, TagHash);
}

TEST(HashDestroy, TableNeverCreatedIsLeftAlone)
{
    HashTable table;
    std::memset(&table, 0, sizeof table);
    HashDestroy(&table);
    SUCCEED();
}

struct KeyCase {
    ULONG buckets;
    ULONG key;
    ULONG bucket;
};

class HashDefaultTest : public ::testing::TestWithParam<KeyCase> {};

TEST_P(HashDefaultTest, MapsKeyToBucket)
{
    const KeyCase& c = GetParam();
    HashTable table;
    ASSERT_EQ(HashCreate(&table, c.buckets, kNext, kPrev, nullptr), ULONG(HASH_CREATED));
    EXPECT_EQ(HashDefault(&table, c.key), c.bucket);
    List* bucket = HashBucketFor(&table, c.key);
    ASSERT_NE(bucket, nullptr);
    EXPECT_EQ(bucket->bucketIndex, c.bucket);
    HashDestroy(&table);
}

INSTANTIATE_TEST_SUITE_P(
    Keys, HashDefaultTest,
    ::testing::Values(KeyCase{1024, 5, 5}, KeyCase{1024, 1029, 5}, KeyCase{256, 13, 17},
                      KeyCase{256, 0, 0},
                      // the product wraps modulo 2^32 before the division
                      KeyCase{256, 0xFFFFFFFFUL, 18}, KeyCase{512, 0x10000, 0x10000UL * 17 / 13 % 512},
                      KeyCase{1, 12345, 0}),
    [](const auto& info) {
        return "Buckets" + std::to_string(info.param.buckets) + "Key" + std::to_string(info.param.key);
    });

ULONG lastBucketHash(HashTable* table, ULONG) { return table->mask; }
ULONG outOfRangeHash(HashTable* table, ULONG) { return table->bucketCount; }

TEST(HashBucketFor, UsesTheGivenFunctionAndRefusesAnIndexOutOfRange)
{
    HashTable table;
    ASSERT_EQ(HashCreate(&table, 64, kNext, kPrev, lastBucketHash), ULONG(HASH_CREATED));
    EXPECT_EQ(HashBucketFor(&table, 0)->bucketIndex, 63UL);
    table.hashFunction = outOfRangeHash;
    Element e{};
    EXPECT_EQ(HashBucketFor(&table, 0), nullptr);
    EXPECT_EQ(HashInsert(&table, &e, 0, 1), nullptr);
    EXPECT_EQ(table.count, 0UL);
    EXPECT_EQ(e.header.bucket, nullptr);
    HashDestroy(&table);
}

class HashFilingTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(HashCreate(&table_, 256, kNext, kPrev, nullptr), ULONG(HASH_CREATED));
        for (auto& e : elements_) e = Element{};
    }
    void TearDown() override { HashDestroy(&table_); }

    std::vector<Element*> bucketOrder(List* bucket)
    {
        std::vector<Element*> order;
        PVOID e = nullptr;
        ListFirst(&e, bucket);
        for (; e != nullptr; ListNext(&e, bucket, e, ListForward)) order.push_back(static_cast<Element*>(e));
        return order;
    }

    HashTable table_;
    Element elements_[8];
};

TEST_F(HashFilingTest, WhereOnePutsBeforeOlderElementsAnyOtherAfter)
{
    Element *a = &elements_[0], *b = &elements_[1], *c = &elements_[2];
    EXPECT_EQ(HashInsert(&table_, a, 13, 1), a);
    EXPECT_EQ(HashInsert(&table_, b, 13, 0), b);
    EXPECT_EQ(HashInsert(&table_, c, 13, 1), c);
    List* bucket = HashBucketFor(&table_, 13);
    EXPECT_EQ(bucketOrder(bucket), (std::vector<Element*>{c, a, b}));
    EXPECT_EQ(bucket->count, 3UL);
    EXPECT_EQ(table_.count, 3UL);
    for (Element* e : {a, b, c}) EXPECT_EQ(e->header.bucket, bucket);
    EXPECT_EQ(HashInsert(&table_, &elements_[3], 13, 7), &elements_[3]);
    EXPECT_EQ(bucketOrder(bucket).back(), &elements_[3]);
    for (Element* e : {a, b, c, &elements_[3]}) HashRemove(&table_, e);
}

TEST_F(HashFilingTest, RemoveRestoresCountsAndKeepsTheBucketWord)
{
    Element *a = &elements_[0], *b = &elements_[1], *other = &elements_[2];
    HashInsert(&table_, a, 13, 1);
    HashInsert(&table_, b, 13, 1);
    HashInsert(&table_, other, 0, 1);
    List* bucket = HashBucketFor(&table_, 13);
    ASSERT_EQ(table_.count, 3UL);

    EXPECT_EQ(HashRemove(&table_, a), a);
    EXPECT_EQ(bucket->count, 1UL);
    EXPECT_EQ(table_.count, 2UL);
    EXPECT_EQ(a->header.bucket, bucket);
    EXPECT_EQ(bucketOrder(bucket), (std::vector<Element*>{b}));
    EXPECT_EQ(nextOf(*b), nullptr);

    HashRemove(&table_, b);
    HashRemove(&table_, other);
    EXPECT_EQ(table_.count, 0UL);
    EXPECT_EQ(bucket->count, 0UL);
    EXPECT_EQ(bucketOrder(bucket), (std::vector<Element*>{}));
}

TEST_F(HashFilingTest, RemoveOfAnElementNeverFiledChangesNothing)
{
    Element e{};
    EXPECT_EQ(HashRemove(&table_, &e), &e);
    EXPECT_EQ(table_.count, 0UL);
}

// A bucket's run holds exactly its elements with their keys, grows past its
// first size and goes when the bucket empties; a key of another bucket
// finds no run.
TEST_F(HashFilingTest, TheRunHoldsTheBucketsElementsWithTheirKeys)
{
    ULONG sharing = 14;  // another key of key 13's bucket
    while (HashDefault(&table_, sharing) != HashDefault(&table_, 13)) ++sharing;
    ULONG elsewhere = 14;
    while (HashDefault(&table_, elsewhere) == HashDefault(&table_, 13)) ++elsewhere;
    auto run = [&](ULONG key) {
        std::vector<std::pair<ULONG, PVOID>> entries;
        const HashRun* r = HashRunFor(&table_, key);
        if (r != nullptr)
            for (ULONG i = 0; i < r->count; i++) entries.emplace_back(HashRunEntries(r)[i].key, HashRunEntries(r)[i].element);
        std::sort(entries.begin(), entries.end());
        return entries;
    };
    std::vector<std::pair<ULONG, PVOID>> expected;
    for (ULONG i = 0; i < 8; i++) {
        const ULONG key = i % 3 == 0 ? sharing : 13;
        ASSERT_EQ(HashInsert(&table_, &elements_[i], key, i % 2), &elements_[i]);
        expected.emplace_back(key, &elements_[i]);
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(run(13), expected);
    EXPECT_EQ(run(sharing), expected);
    EXPECT_EQ(HashRunFor(&table_, elsewhere), nullptr);
    EXPECT_EQ(bucketOrder(HashBucketFor(&table_, 13)).size(), 8u);
    for (ULONG i : {0u, 5u, 7u}) {
        HashRemove(&table_, &elements_[i]);
        expected.erase(std::find(expected.begin(), expected.end(),
                                 std::pair<ULONG, PVOID>(i % 3 == 0 ? sharing : 13, &elements_[i])));
        EXPECT_EQ(run(13), expected) << "after removing " << i;
    }
    HashRemove(&table_, &elements_[0]);  // a second removal finds nothing more to take
    EXPECT_EQ(run(13), expected);
    for (ULONG i : {1u, 2u, 3u, 4u, 6u}) HashRemove(&table_, &elements_[i]);
    EXPECT_EQ(HashRunFor(&table_, 13), nullptr);
    EXPECT_EQ(table_.runs[HashDefault(&table_, 13)], nullptr);  // an empty bucket keeps no run
}

// Memory for a run that is short files nothing: neither the bucket nor the
// run nor the counts change, and the element's bucket word stays clear.
TEST_F(HashFilingTest, NoMemoryForTheRunFilesNothing)
{
    Element *first = &elements_[0], *second = &elements_[1];
    platform::verifier::failAllocation({platform::verifier::Allocation::Memory, 1, 0, 0});
    EXPECT_EQ(HashInsert(&table_, first, 13, 1), nullptr);
    platform::verifier::clearFailures();
    EXPECT_EQ(table_.count, 0UL);
    EXPECT_EQ(first->header.bucket, nullptr);
    EXPECT_TRUE(bucketOrder(HashBucketFor(&table_, 13)).empty());
    EXPECT_EQ(HashRunFor(&table_, 13), nullptr);
    // A full run that cannot grow keeps what it has.
    for (ULONG i = 2; i < 6; i++) ASSERT_EQ(HashInsert(&table_, &elements_[i], 13, 1), &elements_[i]);
    platform::verifier::failAllocation({platform::verifier::Allocation::Memory, 1, 0, 0});
    EXPECT_EQ(HashInsert(&table_, second, 13, 1), nullptr);
    platform::verifier::clearFailures();
    EXPECT_EQ(table_.count, 4UL);
    EXPECT_EQ(HashRunFor(&table_, 13)->count, 4UL);
    EXPECT_EQ(bucketOrder(HashBucketFor(&table_, 13)).size(), 4u);
    for (ULONG i = 2; i < 6; i++) HashRemove(&table_, &elements_[i]);
}

// Teardown hands filed elements to the SystemHandle's plugin-memory release:
// its own plugin blocks are freed, every other record is left alone.
class HashTeardownTest : public vok_test::DriverContextTest {};

TEST_F(HashTeardownTest, DestroyFreesSystemHandleBlocksOnly)
{
    HashTable table;
    ASSERT_EQ(HashCreate(&table, 16, kNext, kPrev, nullptr), ULONG(HASH_CREATED));
    // The special filters' descriptions are the SystemHandle's blocks too.
    const std::size_t before = vok_test::bytesOutstanding("*VOK");
    SystemHandle* system = DrvContext->systemHandle;
    auto* own = static_cast<Element*>(DrvAllocatePluginMemory(sizeof(Element), system));
    vok_test::NamedOwner otherOwner(u"plug");
    auto* foreign = static_cast<Element*>(DrvAllocatePluginMemory(sizeof(Element), otherOwner.owner()));
    auto* general = static_cast<Element*>(DrvAllocateMemory(sizeof(Element)));
    auto* object = static_cast<Element*>(DrvAllocateObject(TagFilterContext));
    ASSERT_TRUE(own && foreign && general && object);
    ASSERT_GT(vok_test::bytesOutstanding("*VOK"), before);
    HashInsert(&table, own, 1, 1);
    HashInsert(&table, foreign, 1, 1);
    HashInsert(&table, general, 2, 1);
    HashInsert(&table, object, 3, 1);

    HashDestroy(&table);
    EXPECT_EQ(bytesOutstanding("*VOK"), before);
    EXPECT_EQ(table.buckets, nullptr);
    // The others are still whole blocks their owners can release.
    EXPECT_EQ(DrvFreePluginMemory(foreign, otherOwner.owner()), StatusSuccess);
    DrvFreeMemory(general);
    DrvFreeObject(object);
}

}  // namespace
