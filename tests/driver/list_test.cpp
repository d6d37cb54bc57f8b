// Intrusive lists: the insert, remove and walk cases, lists left inconsistent
// by an earlier fault, and the results of a fault inside each operation.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "driver_fixture.h"
#include "list.h"

namespace {

using vok_test::badPointer;

// An element with room for two link pairs: at 8/12 (the tagged-object links)
// and at 0x3C/0x40 (the filter index links).
struct Node {
    unsigned char bytes[0x48];
    int id;
};
constexpr LONG kNext = 8, kPrev = 12;

PVOID& nextOf(Node& n, LONG offset) { return *reinterpret_cast<PVOID*>(n.bytes + offset); }
PVOID& prevOf(Node& n, LONG offset) { return *reinterpret_cast<PVOID*>(n.bytes + offset + 4); }

class ListTest : public ::testing::TestWithParam<LONG> {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ListInitialize(&list_, next(), prev()), &list_);
        for (int i = 0; i < 4; i++) {
            nodes_[i] = Node{};
            nodes_[i].id = i;
        }
    }
    void TearDown() override { ListFreeLock(&list_); }

    LONG next() const { return GetParam(); }
    LONG prev() const { return GetParam() + 4; }
    PVOID& nextLink(int i) { return nextOf(nodes_[i], next()); }
    PVOID& prevLink(int i) { return prevOf(nodes_[i], next()); }

    std::vector<int> forward()
    {
        std::vector<int> ids;
        PVOID e = nullptr;
        ListFirst(&e, &list_);
        for (; e != nullptr; ListNext(&e, &list_, e, ListForward)) ids.push_back(static_cast<Node*>(e)->id);
        return ids;
    }
    std::vector<int> backward()
    {
        std::vector<int> ids;
        PVOID e = nullptr;
        ListLast(&e, &list_);
        for (; e != nullptr; ListNext(&e, &list_, e, ListBackward)) ids.push_back(static_cast<Node*>(e)->id);
        return ids;
    }

    List list_;
    Node nodes_[4];
};

TEST(ListInitialize, NullListGivesNull)
{
    EXPECT_EQ(ListInitialize(nullptr, 8, 12), nullptr);
}

TEST(ListInitialize, WritesTagAndEmptyState)
{
    List list;
    std::memset(&list, 0xAB, sizeof list);
    ASSERT_EQ(ListInitialize(&list, 0x3C, 0x40), &list);
    EXPECT_EQ(list.tag, TagList);
    EXPECT_EQ(std::memcmp(&list.tag, "LIST", 4), 0);
    EXPECT_EQ(list.head, nullptr);
    EXPECT_EQ(list.tail, nullptr);
    EXPECT_EQ(list.nextOffset, 0x3C);
    EXPECT_EQ(list.prevOffset, 0x40);
    EXPECT_EQ(list.lock.recursionCount, 0);
    EXPECT_EQ(list.lock.ownerThread, NoOwner);
    ListFreeLock(&list);
}

TEST_P(ListTest, InsertIntoEmptyListGivesSingleElementWithNullLinks)
{
    for (auto insert : {ListInsertHead, ListInsertTail}) {
        list_.head = list_.tail = nullptr;
        nextLink(0) = prevLink(0) = badPointer();
        insert(&list_, &nodes_[0]);
        EXPECT_EQ(list_.head, &nodes_[0]);
        EXPECT_EQ(list_.tail, &nodes_[0]);
        EXPECT_EQ(nextLink(0), nullptr);
        EXPECT_EQ(prevLink(0), nullptr);
    }
}

TEST_P(ListTest, InsertsBuildTheOrderBothWays)
{
    ListInsertTail(&list_, &nodes_[1]);
    ListInsertHead(&list_, &nodes_[0]);
    ListInsertTail(&list_, &nodes_[3]);
    ListInsertAfter(&list_, &nodes_[1], &nodes_[2]);  // middle
    EXPECT_EQ(forward(), (std::vector<int>{0, 1, 2, 3}));
    EXPECT_EQ(backward(), (std::vector<int>{3, 2, 1, 0}));
    EXPECT_EQ(prevLink(0), nullptr);
    EXPECT_EQ(nextLink(3), nullptr);
}

TEST_P(ListTest, InsertAfterTailAppendsAndAfterNullPrepends)
{
    ListInsertTail(&list_, &nodes_[1]);
    ListInsertAfter(&list_, &nodes_[1], &nodes_[2]);
    EXPECT_EQ(list_.tail, &nodes_[2]);
    ListInsertAfter(&list_, nullptr, &nodes_[0]);
    EXPECT_EQ(list_.head, &nodes_[0]);
    EXPECT_EQ(forward(), (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(backward(), (std::vector<int>{2, 1, 0}));
}

TEST_P(ListTest, InsertAfterOnEmptyListTakesTheEmptyBranch)
{
    nextLink(1) = nullptr;  // an anchor not on the list, looking like a tail
    ListInsertAfter(&list_, &nodes_[1], &nodes_[0]);
    EXPECT_EQ(list_.head, &nodes_[0]);
    EXPECT_EQ(list_.tail, &nodes_[0]);
}

TEST_P(ListTest, InsertTailIgnoresNullArguments)
{
    ListInsertTail(&list_, nullptr);
    ListInsertTail(nullptr, &nodes_[0]);
    EXPECT_EQ(list_.head, nullptr);
    EXPECT_EQ(list_.tail, nullptr);
}

TEST_P(ListTest, RemoveOnlyElementEmptiesTheList)
{
    ListInsertTail(&list_, &nodes_[0]);
    ListRemove(&list_, &nodes_[0]);
    EXPECT_EQ(list_.head, nullptr);
    EXPECT_EQ(list_.tail, nullptr);
}

TEST_P(ListTest, RemoveHeadOfTwoLeavesSecondAsHeadAndTail)
{
    ListInsertTail(&list_, &nodes_[0]);
    ListInsertTail(&list_, &nodes_[1]);
    ListRemove(&list_, &nodes_[0]);
    EXPECT_EQ(list_.head, &nodes_[1]);
    EXPECT_EQ(list_.tail, &nodes_[1]);
    EXPECT_EQ(prevLink(1), nullptr);
    EXPECT_EQ(nextLink(0), &nodes_[1]) << "the removed element's links are left as they were";
}

TEST_P(ListTest, RemoveTailAndMiddle)
{
    for (int i = 0; i < 4; i++) ListInsertTail(&list_, &nodes_[i]);
    ListRemove(&list_, &nodes_[3]);
    EXPECT_EQ(list_.tail, &nodes_[2]);
    EXPECT_EQ(nextLink(2), nullptr);
    ListRemove(&list_, &nodes_[1]);
    EXPECT_EQ(forward(), (std::vector<int>{0, 2}));
    EXPECT_EQ(backward(), (std::vector<int>{2, 0}));
    ListRemove(&list_, nullptr);
    ListRemove(nullptr, &nodes_[0]);
    EXPECT_EQ(forward(), (std::vector<int>{0, 2}));
}

TEST_P(ListTest, RemoveHeadTakesElementsInOrderThenNull)
{
    for (int i = 0; i < 3; i++) ListInsertTail(&list_, &nodes_[i]);
    for (int i = 0; i < 3; i++) {
        PVOID e = badPointer();
        ListRemoveHead(&e, &list_);
        EXPECT_EQ(e, &nodes_[i]);
    }
    EXPECT_EQ(list_.head, nullptr);
    EXPECT_EQ(list_.tail, nullptr);
    PVOID e = badPointer();
    ListRemoveHead(&e, &list_);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(list_.head, nullptr);
    EXPECT_EQ(list_.tail, nullptr);
    e = badPointer();
    ListRemoveHead(&e, nullptr);
    EXPECT_EQ(e, nullptr);
}

TEST_P(ListTest, NextWithUnknownDirectionGivesNull)
{
    ListInsertTail(&list_, &nodes_[0]);
    ListInsertTail(&list_, &nodes_[1]);
    for (ULONG direction : {0UL, 3UL, 0xFFFFFFFFUL}) {
        PVOID out = badPointer();
        EXPECT_EQ(ListNext(&out, &list_, &nodes_[0], direction), nullptr);
        EXPECT_EQ(out, nullptr);
    }
    PVOID out = nullptr;
    EXPECT_EQ(ListNext(&out, &list_, nullptr, ListForward), &nodes_[0]);
    EXPECT_EQ(ListNext(&out, &list_, nullptr, ListBackward), &nodes_[1]);
}

// A head without a tail is what a fault can leave behind.
TEST_P(ListTest, HeadWithoutTailCountsAsEmpty)
{
    list_.head = &nodes_[3];
    list_.tail = nullptr;
    ListInsertTail(&list_, &nodes_[0]);
    EXPECT_EQ(list_.head, &nodes_[0]);
    EXPECT_EQ(list_.tail, &nodes_[0]);

    list_.head = &nodes_[3];
    list_.tail = nullptr;
    ListInsertHead(&list_, &nodes_[1]);
    EXPECT_EQ(list_.head, &nodes_[1]);
    EXPECT_EQ(list_.tail, &nodes_[1]);

    list_.head = &nodes_[3];
    list_.tail = nullptr;
    PVOID e = badPointer();
    ListRemoveHead(&e, &list_);
    EXPECT_EQ(e, nullptr);
    EXPECT_EQ(list_.head, nullptr);

    list_.head = &nodes_[3];
    list_.tail = nullptr;
    ListRemove(&list_, &nodes_[3]);
    EXPECT_EQ(list_.head, nullptr);
    EXPECT_EQ(list_.tail, nullptr);
}

INSTANTIATE_TEST_SUITE_P(LinkOffsets, ListTest, ::testing::Values(kNext, 0x3C),
                         [](const auto& info) { return info.param == kNext ? "ObjectLinks" : "IndexLinks"; });

// Faults inside an operation: each ends in its guard with its fault result
// instead of crashing.
class ListFaultTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(ListInitialize(&list_, kNext, kPrev), &list_);
        a_ = Node{};
        b_ = Node{};
        a_.id = 1;
        b_.id = 2;
        ListInsertTail(&list_, &a_);
        ListInsertTail(&list_, &b_);
    }
    void TearDown() override { ListFreeLock(&list_); }
    List list_;
    Node a_, b_;
};

TEST_F(ListFaultTest, NextThroughCorruptedLinkEndsTheWalk)
{
    PVOID out = &a_;
    EXPECT_EQ(ListNext(&out, &list_, badPointer(), ListForward), nullptr);
    EXPECT_EQ(out, nullptr);
    out = &a_;
    EXPECT_EQ(ListNext(&out, static_cast<List*>(badPointer()), nullptr, ListBackward), nullptr);
    EXPECT_EQ(out, nullptr);
}

TEST_F(ListFaultTest, RemoveHeadWithCorruptedHeadGivesNull)
{
    list_.head = badPointer();
    PVOID out = &a_;
    ListRemoveHead(&out, &list_);
    EXPECT_EQ(out, nullptr);
    list_.head = &a_;
}

TEST_F(ListFaultTest, FirstAndLastOnCorruptedListLeaveTheOutParameter)
{
    PVOID out = &b_;
    ListFirst(&out, static_cast<List*>(badPointer()));
    EXPECT_EQ(out, &b_);
    ListLast(&out, static_cast<List*>(badPointer()));
    EXPECT_EQ(out, &b_);
}

TEST_F(ListFaultTest, InitializeOfCorruptedListGivesNull)
{
    EXPECT_EQ(ListInitialize(static_cast<List*>(badPointer()), kNext, kPrev), nullptr);
}

TEST_F(ListFaultTest, InsertOfCorruptedElementLeavesTheListAlone)
{
    ListInsertHead(&list_, badPointer());
    ListInsertTail(&list_, badPointer());
    ListInsertAfter(&list_, &a_, badPointer());  // middle insertion
    ListInsertAfter(&list_, &b_, badPointer());  // after the tail
    ListInsertAfter(&list_, nullptr, badPointer());
    PVOID out = nullptr;
    ListFirst(&out, &list_);
    EXPECT_EQ(out, &a_);
    ListLast(&out, &list_);
    EXPECT_EQ(out, &b_);
    EXPECT_EQ(nextOf(a_, kNext), &b_);
    EXPECT_EQ(prevOf(b_, kNext), &a_);
    EXPECT_EQ(prevOf(a_, kNext), nullptr);
    EXPECT_EQ(nextOf(b_, kNext), nullptr);
}

TEST_F(ListFaultTest, RemoveOfElementWithCorruptedLinksStopsAtTheFault)
{
    Node c{};
    c.id = 3;
    ListInsertTail(&list_, &c);
    nextOf(b_, kNext) = badPointer();  // middle element's next link
    ListRemove(&list_, &b_);          // p.next = n written, then n.prev faults
    EXPECT_EQ(nextOf(a_, kNext), badPointer()) << "what was written before the fault stays";
    EXPECT_EQ(list_.head, &a_);
    EXPECT_EQ(list_.tail, &c);
}

TEST_F(ListFaultTest, OperationsAfterAFaultStillWork)
{
    PVOID out = nullptr;
    ListNext(&out, &list_, badPointer(), ListForward);
    ListRemoveHead(&out, &list_);
    EXPECT_EQ(out, &a_);
    ListRemoveHead(&out, &list_);
    EXPECT_EQ(out, &b_);
}

}  // namespace
