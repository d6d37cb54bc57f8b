// Filter contexts, attachments and their ranking: the chain with its two
// special filters, create, reuse, delete and attach with their errors, the
// attach notifications, the ranking rules and the teardown.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <platform/verifier.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "checked.h"
#include "config.h"
#include "description.h"
#include "driver_fixture.h"
#include "filter.h"
#include "order.h"
#include "plugin_fixture.h"
#include "registry_fixture.h"

namespace {

using vok_test::attachCalls;
using vok_test::TestPlugin;

// One Parameters\Order subkey as export text.
std::string orderEntry(const std::string& key, ULONG type, ULONG order, const char* name)
{
    // The two lines take 22 and 23 characters with eight-digit values, 46 bytes with the
    // terminator.
    char dwords[96];
    std::snprintf(dwords, sizeof dwords, "\"Type\"=dword:%08lx\n\"Order\"=dword:%08lx\n", type, order);
    std::string text = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters\\Order\\" + key +
                       "]\n" + dwords;
    // A null name leaves the Name value out, while an empty string writes an empty one.
    if (name != nullptr) text += std::string("\"Name\"=\"") + name + "\"\n";
    return text + "\n";
}

// The text can be appended to kOrders because each section carries its own key line. The limit is
// written in hexadecimal, so 20000 becomes 00004e20.
std::string attachLimit(ULONG limit)
{
    char text[160];
    std::snprintf(text, sizeof text,
                  "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters]\n"
                  "\"FilterAttachLimit\"=dword:%08lx\n\n",
                  limit);
    return text;
}

// Plugins "Three" (3), "Five" (5), "Nine" (9); every other plugin 5.
const std::string kOrders = orderEntry("1", 0, 3, "Three") + orderEntry("2", 0, 5, "Five") +
                            orderEntry("3", 0, 9, "Nine") + orderEntry("4", 1, 5, "");

// Tests call start() themselves because the registry text must be loaded before
// DrvInitializeContext runs. After that create() and release() stand in for the services that take
// and drop filter references, and attach() puts a plugin on a filter with a value by which
// rankedValues() can recognise it.
class FilterTest : public vok_test::DriverRegistryTest {
protected:
    void SetUp() override
    {
        DriverRegistryTest::SetUp();
        // The record of calls outlives a single test, so notifications from an earlier one are
        // dropped here.
        attachCalls().clear();
    }
    // Initialises the context over `registry` export text.
    void start(const std::string& registry = kOrders)
    {
        // Empty text loads nothing, so the context is then initialised over the registry as it
        // stands.
        if (!registry.empty()) load(registry);
        ASSERT_EQ(DrvInitializeContext(), StatusSuccess);
    }

    // The context keeps the special filters as untyped pointers, which are set once start() has
    // succeeded.
    FilterContext* allTraffic() { return static_cast<FilterContext*>(DrvContext->allTrafficFilter); }
    FilterContext* postScan() { return static_cast<FilterContext*>(DrvContext->postScanFilter); }

    // Lists the filters from head to tail. The result is a copy, so a caller may change the chain
    // while going through it.
    std::vector<FilterContext*> chain()
    {
        std::vector<FilterContext*> out;
        List* list = DrvContext->filterChainList;
        // A null cursor starts at the head; ListNext puts the next element into e and returns null
        // at the end.
        for (PVOID e = nullptr; ListNext(&e, list, e, ListForward) != nullptr;) out.push_back(static_cast<FilterContext*>(e));
        return out;
    }

    // A one-term source-port description in `owner`'s memory, as the
    // create-filter service copies it.
    FilterDescription* portDescription(PVOID owner, USHORT port, ULONG kind = DescriptionSimple)
    {
        // Description and term share one block, the term directly behind the description, so one
        // DrvFreePluginMemory call gives back both.
        auto* d = static_cast<FilterDescription*>(
            DrvAllocatePluginMemory(sizeof(FilterDescription) + sizeof(FilterTerm), owner));
        EXPECT_NE(d, nullptr);
        auto* term = reinterpret_cast<FilterTerm*>(d + 1);
        d->kind = kind;
        d->version = 1;
        d->firstTerm = term;
        d->termCount = 1;
        term->opcode = OpTerm;
        // The flags say which fields of the term count; the others are ignored when descriptions
        // are compared.
        term->fieldFlags = TermSourcePort;
        term->sourcePort = port;
        return d;
    }

    // What the create-filter service does: reuse an equal filter or create
    // one owned by the plugin; either way one more reference.
    FilterContext* create(TestPlugin& plugin, USHORT port)
    {
        // The description is built first because the search for an equal filter compares against
        // it. If one is found this copy is freed again, otherwise the new filter keeps it.
        FilterDescription* d = portDescription(plugin.get(), port);
        FilterContext* context = FiltFindEqual(FilterTypePlugin, d);
        if (context != nullptr) {
            // A filter marked by an earlier release may still be on the chain. Without clearing
            // the mark, a later detach could complete the delete although the filter is in use
            // again.
            context->flags &= ~FilterDeletePending;
            EXPECT_EQ(DrvFreePluginMemory(d, plugin.get()), StatusSuccess);
        } else {
            EXPECT_EQ(FiltCreateClassified(FilterTypePlugin, d, &context), StatusSuccess);
            // The EXPECT above does not stop the function, so a failed create must leave before
            // context is used.
            if (context == nullptr) return nullptr;
            context->owner = plugin.get();
        }
        // A new context starts with a count of 0, so this makes it 1; a reused one goes from 1 to
        // 2, for example.
        context->refCount += 1;
        return context;
    }

    // What the release-filter service does.
    void release(FilterContext* context, TestPlugin& plugin)
    {
        List* list = DrvContext->filterChainList;
        // The chain lock covers both the count and the delete, so no other holder of the lock sees
        // the reference gone and the filter not yet dealt with.
        WinLockAcquire(&list->lock);
        context->refCount -= 1;
        // The count is lowered first because FiltDelete decides by what is left: with other
        // references it only marks the filter. Given the plugin's handle it also detaches that
        // plugin, and afterwards the context may no longer exist.
        EXPECT_EQ(FiltDelete(context, plugin.get()), StatusSuccess);
        WinLockRelease(&list->lock);
    }

    // Returns null if the attach fails, after reporting the failure.
    FilterAttachment* attach(FilterContext* context, TestPlugin& plugin, ULONG value)
    {
        FilterAttachment* attachment = nullptr;
        EXPECT_EQ(FiltAttach(context, plugin.get(), &attachment, value), StatusSuccess);
        return attachment;
    }

    // Detaches everything and checks the ranking is empty again.
    void detachAll()
    {
        // The loop reads the context again after each detach, so none of the filters may be marked
        // for deletion here: the last detach would delete it.
        for (FilterContext* context : chain()) {
            while (context->attachments != nullptr) FiltDetach(context->attachments);
        }
        EXPECT_EQ(RankCurrent()->count, 0u);
    }

    // The plugin values in rank order; each rank equals its slot.
    std::vector<ULONG> rankedValues()
    {
        // The slots are read in order and the stored rank is checked against the index, so a
        // missed renumbering shows up in any test that calls this.
        std::vector<ULONG> out;
        AttachmentRanking* ranking = RankCurrent();
        for (ULONG i = 0; i < ranking->count; ++i) {
            EXPECT_EQ(ranking->slots[i]->rank, i);
            out.push_back(ranking->slots[i]->pluginValue);
        }
        // The slot behind the last attachment must be null; in an empty ranking that is slot 0.
        EXPECT_EQ(ranking->slots[ranking->count], nullptr);
        return out;
    }
};

// Checks the state right after initialisation: two filters on the chain, both filed, and a ranking
// in force that is still empty.
TEST_F(FilterTest, SpecialFiltersFrameTheChain)
{
    start();
    std::vector<FilterContext*> filters = chain();
    ASSERT_EQ(filters.size(), 2u);
    EXPECT_EQ(filters[0], allTraffic());
    EXPECT_EQ(filters[1], postScan());
    EXPECT_EQ(DrvContext->filterCount, 2u);
    EXPECT_EQ(allTraffic()->tag, TagFilterContext);
    EXPECT_EQ(allTraffic()->type, ULONG(FilterTypeAllTraffic));
    EXPECT_EQ(postScan()->type, ULONG(FilterTypePostScan));
    EXPECT_STREQ(allTraffic()->description->name, "AllTraffic");
    EXPECT_STREQ(postScan()->description->name, "POST_SCAN");
    EXPECT_EQ(allTraffic()->owner, DrvContext->systemHandle);
    // Both are evaluated for every packet.
    EXPECT_EQ(allTraffic()->container, DrvContext->generalFilterList);
    EXPECT_EQ(postScan()->container, DrvContext->generalFilterList);
    AttachmentRanking* ranking = RankCurrent();
    ASSERT_NE(ranking, nullptr);
    EXPECT_EQ(ranking->state, RankingInForce);
    EXPECT_EQ(ranking->count, 0u);
    // The special filters are never deleted.
    EXPECT_EQ(FiltDelete(allTraffic(), nullptr), StatusSuccess);
    EXPECT_EQ(FiltDelete(postScan(), nullptr), StatusSuccess);
    // The deletes answer success although nothing is removed, so the unchanged chain is the real
    // proof.
    EXPECT_EQ(chain().size(), 2u);
}

// A new filter goes in directly behind AllTraffic: after ports 80 and 81 the chain reads
// AllTraffic, 81, 80, POST_SCAN.
TEST_F(FilterTest, PluginFiltersLieNewestFirstBetweenTheSpecialOnes)
{
    start();
    TestPlugin plugin(u"Five");
    FilterContext* first = create(plugin, 80);
    FilterContext* second = create(plugin, 81);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(chain(), (std::vector<FilterContext*>{allTraffic(), second, first, postScan()}));
    // The count includes the two special filters.
    EXPECT_EQ(DrvContext->filterCount, 4u);
    EXPECT_EQ(first->type, ULONG(FilterTypePlugin));
    EXPECT_EQ(first->container, DrvContext->sourcePortIndex);  // a one-term port filter is indexed
    // The older filter goes first, which takes it out from between the newer one and POST_SCAN.
    release(first, plugin);
    release(second, plugin);
    EXPECT_EQ(chain().size(), 2u);
    EXPECT_EQ(DrvContext->filterCount, 2u);
}

// The adapter name outweighs the port: the same one-term description without a name is filed in
// the source-port index.
TEST_F(FilterTest, AdapterBoundFiltersGoToTheAdapterList)
{
    start();
    TestPlugin plugin(u"Five");
    FilterDescription* d = portDescription(plugin.get(), 80);
    // The name lies on the stack, unlike the names of real plugin descriptions that share the
    // plugin's memory, so the test has to unhook it before the delete.
    char adapter[] = "eth0";
    d->adapterName = adapter;
    FilterContext* context = nullptr;
    ASSERT_EQ(FiltCreateClassified(FilterTypePlugin, d, &context), StatusSuccess);
    context->owner = plugin.get();
    EXPECT_EQ(context->container, DrvContext->adapterFilterList);
    d->adapterName = nullptr;  // the name was not part of the block
    // No reference was added after the create, so the count is still 0 and this first FiltDelete
    // removes the filter from both lists.
    EXPECT_EQ(FiltDelete(context, nullptr), StatusSuccess);
    EXPECT_EQ(DrvContext->adapterFilterList->head, nullptr);
}

// A kind that cannot be filed is refused before anything is made, so no
// context is left on the chain pointing at the caller's description.
TEST_F(FilterTest, UnknownKindIsRefusedWithNothingMade)
{
    start();
    TestPlugin plugin(u"Five");
    FilterDescription* d = portDescription(plugin.get(), 80, 1234);
    // A non-null start value shows that the refusal clears the output pointer.
    FilterContext* context = reinterpret_cast<FilterContext*>(1);
    EXPECT_EQ(FiltCreateClassified(FilterTypePlugin, d, &context), StatusInvalidParameter);
    EXPECT_EQ(context, nullptr);
    EXPECT_EQ(chain().size(), 2u);
    EXPECT_EQ(DrvContext->filterCount, 2u);
    // The refused description was not taken over, so the caller can still free it.
    EXPECT_EQ(DrvFreePluginMemory(d, plugin.get()), StatusSuccess);
    // An unknown filter type is refused in the same way, here without any description.
    EXPECT_EQ(FiltCreate(7, nullptr, &context), StatusInvalidParameter);
    EXPECT_EQ(context, nullptr);
}

// Two plugins ask for port 80 and get one context. The first release takes the count from 2 to 1
// and only marks the filter; the second takes it to 0 and removes it.
TEST_F(FilterTest, EqualDescriptionReusesTheFilterUntilTheLastRelease)
{
    start();
    TestPlugin a(u"Five"), b(u"Nine");
    FilterContext* first = create(a, 80);
    FilterContext* again = create(b, 80);
    EXPECT_EQ(again, first);
    EXPECT_EQ(FiltReferenceCount(first), 2u);
    // Two special filters and one shared filter; the second create added nothing to the chain.
    EXPECT_EQ(chain().size(), 3u);
    EXPECT_EQ(FiltFindEqual(FilterTypePlugin, first->description), first);

    release(first, b);
    EXPECT_EQ(chain().size(), 3u) << "one reference left";
    // The mark is set although a reference remains. A new create for the same description would
    // clear it again.
    EXPECT_NE(first->flags & FilterDeletePending, 0u);
    release(first, a);
    EXPECT_EQ(chain().size(), 2u);
    EXPECT_EQ(DrvContext->filterCount, 2u);
}

// An attachment keeps a filter alive even when its reference count is 0, and the mark tells the
// last detach to finish the delete.
TEST_F(FilterTest, DeleteWithAnAttachmentOnlyMarksUntilTheDetach)
{
    start();
    TestPlugin plugin(u"Five");
    FilterContext* context = create(plugin, 80);
    FilterAttachment* attachment = attach(context, plugin, 1);
    // Released without detaching: the reference goes, the attachment stays.
    List* list = DrvContext->filterChainList;
    // Written out instead of calling release() because FiltDelete gets null here: without a plugin
    // handle it detaches nobody.
    WinLockAcquire(&list->lock);
    context->refCount -= 1;
    FiltDelete(context, nullptr);
    WinLockRelease(&list->lock);
    EXPECT_EQ(chain().size(), 3u);
    EXPECT_NE(context->flags & FilterDeletePending, 0u);

    FiltDetach(attachment);
    EXPECT_EQ(chain().size(), 2u) << "the last detach completes the delete";
    // The old filter must not be found again: a count of 1 and a clear mark show that this one
    // started afresh.
    FilterContext* fresh = create(plugin, 80);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(FiltReferenceCount(fresh), 1u);
    EXPECT_EQ(fresh->flags & FilterDeletePending, 0u);
    release(fresh, plugin);
}

// Two plugins share a filter and are attached to it; the first release marks
// it, the second detaches the last attachment, which completes the delete
// from inside the release: the filter is deleted exactly once.
TEST_F(FilterTest, LastReleaseOfASharedAttachedFilterDeletesItOnce)
{
    start();
    TestPlugin a(u"Five"), b(u"Nine");
    FilterContext* context = create(a, 80);
    ASSERT_EQ(create(b, 80), context);
    attach(context, a, 1);
    attach(context, b, 2);
    // Taken with the context and both attachments alive, so these three are what the count must
    // lose.
    const ULONG live = DrvContext->liveObjectCount;

    // This takes the count from 2 to 1 and removes the attachment of b, while a still holds the
    // filter.
    release(context, b);
    EXPECT_EQ(chain().size(), 3u);
    EXPECT_NE(context->flags & FilterDeletePending, 0u);
    // Detaching a already deletes the context inside this call, so FiltDelete must not go on to
    // delete it a second time. A second free would take the live count below live - 3.
    release(context, a);
    EXPECT_EQ(chain().size(), 2u);
    EXPECT_EQ(DrvContext->filterCount, 2u);
    EXPECT_EQ(DrvContext->liveObjectCount, live - 3) << "two attachments and the context, once each";
    EXPECT_EQ(RankCurrent()->count, 0u);
}

// Records carry their tag as the first ULONG, and FiltDelete looks at it before touching anything
// else.
TEST_F(FilterTest, DeleteIgnoresRecordsWithoutTheFilterTag)
{
    start();
    PVOID other = DrvAllocateObject(TagRequestRecord);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(FiltDelete(static_cast<FilterContext*>(other), nullptr), StatusSuccess);
    // The unchanged tag shows that the record was neither freed nor altered, so the test still has
    // to free it below.
    EXPECT_EQ(*static_cast<ULONG*>(other), TagRequestRecord);
    EXPECT_EQ(DrvContext->filterCount, 2u);
    DrvFreeObject(other);
}

// A filter's attachment list has the newest at its head, so a search by plugin finds value 2.
// Adding the value reaches the older attachment behind it, and an unknown value or a plugin that
// is not attached gives null.
TEST_F(FilterTest, FindAttachmentByPluginAndValue)
{
    start();
    TestPlugin a(u"Five"), b(u"Nine");
    FilterAttachment* a1 = attach(allTraffic(), a, 1);
    FilterAttachment* a2 = attach(allTraffic(), a, 2);
    EXPECT_EQ(FiltFindAttachment(allTraffic(), a.get()), a2) << "newest first";
    EXPECT_EQ(FiltFindAttachmentByValue(allTraffic(), a.get(), 1), a1);
    EXPECT_EQ(FiltFindAttachmentByValue(allTraffic(), a.get(), 3), nullptr);
    EXPECT_EQ(FiltFindAttachment(allTraffic(), b.get()), nullptr);
    List* list = DrvContext->filterChainList;
    // FiltIsAttached requires the chain lock, so it is held for these two calls.
    WinLockAcquire(&list->lock);
    EXPECT_TRUE(FiltIsAttached(allTraffic(), a.get()));
    EXPECT_FALSE(FiltIsAttached(postScan(), a.get()));
    WinLockRelease(&list->lock);
    detachAll();
}

// Routines that need the chain lock say so in checked builds: called
// without it they report the assertion, and answer as before.
TEST_F(FilterTest, ChainLockRoutinesAssertTheLockIsHeld)
{
    SKIP_UNLESS_CHECKED();
    start();
    TestPlugin a(u"Five");
    attach(allTraffic(), a, 1);
    // Starts as false, so the check below proves that the routine went on and answered after
    // reporting the assertion.
    BOOLEAN attached = FALSE;
    // The assertion arrives as a nonfatal test failure. The macro takes it in and passes if the
    // message contains this text; without such a failure the macro itself fails.
    EXPECT_NONFATAL_FAILURE(attached = FiltIsAttached(allTraffic(), a.get()),
                            "the caller must hold &DrvContext->filterChainList->lock");
    EXPECT_TRUE(attached);
    detachAll();
}

// A plugin is told about attach and detach if it has a handler and its version is at least
// 0x10003; 0x10002 is just below that.
TEST_F(FilterTest, AttachNotificationsFollowTheCallbackVersion)
{
    start();
    struct Case {
        ULONG version;
        bool handler;
        bool notified;
    };
    const Case cases[] = {
        {PluginInterfaceVersion, true, true},
        {0x10003, true, true},
        {0x10002, true, false},  // older than the attach callback
        {PluginInterfaceVersion, false, false},
    };
    for (const Case& c : cases) {
        // Emptied per case so that the checks below count this plugin's calls alone.
        attachCalls().clear();
        TestPlugin plugin(u"Five", c.version, c.handler);
        FilterAttachment* attachment = attach(postScan(), plugin, 77);
        ASSERT_NE(attachment, nullptr);
        // The detach also leaves POST_SCAN bare for the next case, since the filter is shared by
        // the whole table.
        FiltDetach(attachment);
        if (!c.notified) {
            EXPECT_TRUE(attachCalls().empty()) << std::hex << c.version;
            continue;
        }
        // Fatal because the lines below index both entries.
        ASSERT_EQ(attachCalls().size(), 2u);
        EXPECT_EQ(attachCalls()[0].pluginValue, 77u);
        EXPECT_EQ(attachCalls()[0].filter, postScan());
        EXPECT_EQ(attachCalls()[0].event, AttachNotifyAttached);
        EXPECT_TRUE(attachCalls()[0].chainLockHeld) << "attached is told under the chain lock";
        EXPECT_EQ(attachCalls()[1].pluginValue, 77u);
        EXPECT_EQ(attachCalls()[1].event, AttachNotifyDetached);
        EXPECT_FALSE(attachCalls()[1].chainLockHeld) << "detached is told without it";
    }
}

// First the records themselves cannot be allocated, then the ranking. In both halves the state
// before the call must still be there afterwards.
TEST_F(FilterTest, ShortOfMemoryNothingIsMade)
{
    start();
    TestPlugin plugin(u"Five");
    // Freed records are kept for reuse. One of them would satisfy the attach without an
    // allocation, and the injected failure would not be reached.
    ASSERT_EQ(DrvContext->freeObjectList->head, nullptr) << "no recycled record to fall back on";
    // The failure is matched by size, and the size the verifier sees includes the frame around the
    // block.
    const std::size_t objectFrame = TAGGED_OBJECT_SIZE + MEMORY_FRAME_OVERHEAD;
    // The 0 in second place fails every allocation of this size, which is needed because both the
    // attach and the create below must fail.
    platform::verifier::failAllocation({platform::verifier::Allocation::Memory, 0, objectFrame, 0});
    FilterAttachment* attachment = reinterpret_cast<FilterAttachment*>(1);
    EXPECT_EQ(FiltAttach(allTraffic(), plugin.get(), &attachment, 1), StatusNoMemory);
    EXPECT_EQ(attachment, nullptr);
    FilterContext* context = reinterpret_cast<FilterContext*>(1);
    EXPECT_EQ(FiltCreate(FilterTypePlugin, nullptr, &context), StatusNoMemory);
    EXPECT_EQ(context, nullptr);
    // Cleared before the helpers are used again, as attach() needs a record of exactly this size.
    platform::verifier::clearFailures();
    EXPECT_EQ(allTraffic()->attachments, nullptr);
    EXPECT_EQ(RankCurrent()->count, 0u);
    EXPECT_EQ(chain().size(), 2u);

    // A new ranking cannot be had: the one in force stays.
    attach(allTraffic(), plugin, 1);
    AttachmentRanking* before = RankCurrent();
    // The 1 fails the first allocation of this size, which belongs to the new ranking, and the
    // record size used above is left alone.
    platform::verifier::failAllocation({platform::verifier::Allocation::Memory, 1, sizeof(AttachmentRanking) + MEMORY_FRAME_OVERHEAD, 0});
    EXPECT_EQ(RankRebuild(), StatusNoMemory);
    platform::verifier::clearFailures();
    // Both the pointer and the count must be unchanged: the ranking was neither replaced nor
    // emptied before the allocation failed.
    EXPECT_EQ(RankCurrent(), before);
    EXPECT_EQ(before->count, 1u);
    detachAll();
}

// Twins of a filter see its attachments whenever they change.
TEST_F(FilterTest, TwinsShareTheAttachmentsAndGoWithTheFilter)
{
    start();
    TestPlugin plugin(u"Five");
    FilterContext* context = create(plugin, 80);
    // The twin is made by hand and linked straight into the context, so the test does not depend
    // on a filter kind that creates one.
    auto* twin = static_cast<FilterContext*>(DrvAllocateObject(TagFilterContext));
    ASSERT_NE(twin, nullptr);
    context->twin = twin;
    // Counts the context and the twin but no attachment. The attachments made below are gone again
    // before the release, so they do not disturb the difference of 2.
    const ULONG live = DrvContext->liveObjectCount;

    FilterAttachment* first = attach(context, plugin, 1);
    // The twin holds the same list head as the filter, so it has to be updated at every attach and
    // at every detach that changes the head.
    EXPECT_EQ(twin->attachments, first);
    FilterAttachment* second = attach(context, plugin, 2);
    EXPECT_EQ(twin->attachments, second);
    FiltDetach(second);
    EXPECT_EQ(twin->attachments, first);
    FiltDetach(first);
    EXPECT_EQ(twin->attachments, nullptr);

    release(context, plugin);
    EXPECT_EQ(DrvContext->liveObjectCount, live - 2) << "the context and its twin";
}

// Equal order values: AllTraffic, then ordinary filters, then POST_SCAN,
// whatever the attach order.
TEST_F(FilterTest, EqualOrderValuesRankAllTrafficOrdinaryPostScan)
{
    // "Five" takes its order value from its own entry and "Unnamed" from the general one, and both
    // come to 5.
    start();
    TestPlugin five(u"Five"), other(u"Unnamed");  // both 5
    FilterContext* ordinary = create(five, 80);
    attach(postScan(), five, 1);
    attach(allTraffic(), other, 2);
    attach(ordinary, five, 3);
    EXPECT_EQ(five->orderValue, 5u);
    EXPECT_EQ(other->orderValue, 5u);
    // Values 1, 2 and 3 were attached in that order. With equal order values the kind of filter
    // decides, which puts AllTraffic's 2 first and POST_SCAN's 1 last.
    EXPECT_EQ(rankedValues(), (std::vector<ULONG>{2, 3, 1}));
    detachAll();
    release(ordinary, five);
}

// The lower order value goes first, and the kind of filter only breaks ties: POST_SCAN with 3
// comes before the ordinary filter with 5 and AllTraffic with 9. The plugin values repeat the
// order values, so the expected list can be read directly.
TEST_F(FilterTest, OrderValueDecidesBeforeTheSpecialFilters)
{
    start();
    TestPlugin five(u"Five"), three(u"Three"), nine(u"Nine");
    FilterContext* ordinary = create(five, 80);
    attach(allTraffic(), nine, 9);
    attach(ordinary, five, 5);
    attach(postScan(), three, 3);
    EXPECT_EQ(rankedValues(), (std::vector<ULONG>{3, 5, 9}));
    detachAll();
    release(ordinary, five);
}

// With equal order values the ordinary attachments keep their attach order, even across different
// filters: 1 on f, 2 on g, then 3 on f again.
TEST_F(FilterTest, TheSamePluginAttachedTwiceRanksTheNewerBehind)
{
    start();
    TestPlugin five(u"Five"), other(u"Other");  // both 5
    FilterContext* f = create(five, 80);
    FilterContext* g = create(other, 81);
    attach(postScan(), other, 9);
    FilterAttachment* older = attach(f, five, 1);
    attach(g, other, 2);
    FilterAttachment* newer = attach(f, five, 3);
    attach(allTraffic(), five, 0);
    ASSERT_NE(older, newer);
    // The filter's own list runs newest first, the opposite of the ranking.
    EXPECT_EQ(f->attachments, newer);
    EXPECT_EQ(newer->next, older);
    // 9 was attached first and 0 last, yet POST_SCAN stays at the end and AllTraffic at the front.
    EXPECT_EQ(rankedValues(), (std::vector<ULONG>{0, 1, 2, 3, 9}));

    // Removal closes the gap and renumbers.
    FiltDetach(older);
    // Value 1 held rank 1, so 2, 3 and 9 move from ranks 2, 3 and 4 to 1, 2 and 3.
    EXPECT_EQ(rankedValues(), (std::vector<ULONG>{0, 2, 3, 9}));
    detachAll();
    release(f, five);
    release(g, other);
}

// filterAttachLimit - 1 attachments at most, and never more than the
// ranking holds, whatever the parameter says.
TEST_F(FilterTest, AttachLimit)
{
    struct Case {
        ULONG limit;
        ULONG accepted;
    };
    // 20000 gives 19999, while 30000 is cut to the size of the ranking. Limits 1 and 0 both accept
    // nothing; 0 has its own case because an unsigned 0 - 1 wraps round to the largest value.
    const Case cases[] = {{20000, 19999}, {30000, RankingSlots}, {3, 2}, {1, 0}, {0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.limit);
        platform::registry::reset();
        // The first case uses the context the fixture has allocated. Each case ends by freeing its
        // context, so the following ones need a new one.
        if (DrvContext == nullptr) {
            ASSERT_EQ(DrvAllocateContext(), StatusSuccess);
        }
        start(kOrders + attachLimit(c.limit));
        ASSERT_EQ(DrvContext->filterAttachLimit, c.limit);
        {
            // No attach handler, so thousands of attachments do not each record a notification.
            TestPlugin plugin(u"Five", PluginInterfaceVersion, false);
            for (ULONG i = 0; i < c.accepted; ++i) {
                FilterAttachment* attachment = nullptr;
                ASSERT_EQ(FiltAttach(allTraffic(), plugin.get(), &attachment, i), StatusSuccess) << i;
            }
            // The next attachment is one too many: it must fail with the limit status and clear
            // the pointer.
            FilterAttachment* attachment = reinterpret_cast<FilterAttachment*>(1);
            EXPECT_EQ(FiltAttach(allTraffic(), plugin.get(), &attachment, c.accepted), StatusAttachLimit);
            EXPECT_EQ(attachment, nullptr);
            AttachmentRanking* ranking = RankCurrent();
            EXPECT_EQ(ranking->count, c.accepted);
            if (c.accepted != 0) {
                // Later attachments of one plugin rank behind earlier ones, so value and rank
                // agree in the last slot. With nothing accepted this is skipped, because the index
                // would wrap.
                EXPECT_EQ(ranking->slots[c.accepted - 1]->pluginValue, c.accepted - 1);
                EXPECT_EQ(ranking->slots[c.accepted - 1]->rank, c.accepted - 1);
            }
            detachAll();
        }
        EXPECT_EQ(DrvFreeContext(), StatusSuccess);
    }
}

// A ranking that is full refuses a direct insertion instead of moving its
// last slot out of the array.
TEST_F(FilterTest, RankInsertIntoAFullRankingFails)
{
    // FiltAttach stops at two attachments with this limit, but the ranking has three slots, so a
    // direct RankInsert still finds room for one.
    start(kOrders + attachLimit(3));
    TestPlugin three(u"Three"), nine(u"Nine");
    attach(allTraffic(), nine, 1);
    attach(allTraffic(), nine, 2);
    FilterAttachment* extra = nullptr;
    ASSERT_EQ(FiltAttach(allTraffic(), nine.get(), &extra, 3), StatusAttachLimit);
    // Built by hand to get past the limit check in FiltAttach. RankInsert needs the plugin for the
    // order value and the filter for its place among equals, so both are set first.
    auto* attachment = static_cast<FilterAttachment*>(DrvAllocateObject(TagFilterAttachment));
    attachment->plugin = three.get();
    attachment->filter = allTraffic();
    ASSERT_EQ(RankInsert(attachment, RankCurrent()), StatusSuccess);  // the third slot
    // Order value 3 comes before 9, so the new attachment takes rank 0 and moves the two others to
    // 1 and 2.
    EXPECT_EQ(attachment->rank, 0u);
    auto* another = static_cast<FilterAttachment*>(DrvAllocateObject(TagFilterAttachment));
    another->plugin = three.get();
    another->filter = allTraffic();
    EXPECT_EQ(RankInsert(another, RankCurrent()), StatusAttachLimit);
    // The 0 is the plugin value of the hand-made attachment, which was not set. The refused one
    // left no trace in the slots.
    EXPECT_EQ(rankedValues(), (std::vector<ULONG>{0, 1, 2}));
    RankRemove(attachment);
    RankRemove(another);  // not in the ranking: nothing changes
    EXPECT_EQ(rankedValues(), (std::vector<ULONG>{1, 2}));
    // These two hang on no filter, so detachAll() would not reach them.
    DrvFreeObject(attachment);
    DrvFreeObject(another);
    detachAll();
}

// Twelve attachments, four for each of three plugins, are ranked once as they arrive and once
// again after the order values have changed.
TEST_F(FilterTest, RebuildAfterNewOrderValuesRanksEveryAttachmentAtItsSlot)
{
    start();
    TestPlugin three(u"Three"), five(u"Five"), nine(u"Nine");
    FilterContext* f = create(five, 80);
    ULONG value = 0;
    // Each plugin takes four values in turn, for POST_SCAN, f, AllTraffic and f: Three has 0 to 3,
    // Five 4 to 7 and Nine 8 to 11.
    for (TestPlugin* p : {&three, &five, &nine}) {
        attach(postScan(), *p, value++);
        attach(f, *p, value++);
        attach(allTraffic(), *p, value++);
        attach(f, *p, value++);
    }
    // Within Three's block AllTraffic's 2 leads, f's 1 and 3 follow in attach order and
    // POST_SCAN's 0 ends it. The blocks of Five and Nine repeat this with 4 and 8 added.
    EXPECT_EQ(rankedValues(), (std::vector<ULONG>{2, 1, 3, 0, 6, 5, 7, 4, 10, 9, 11, 8}));

    // Nine now comes first and Three last.
    HANDLE key = nullptr;
    ASSERT_EQ(DrvRegOpenKey(DRV_HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters\\Order", &key), 0u);
    // Subkeys 1 and 3 hold Three and Nine in kOrders. Three goes from 3 to 20 and Nine from 9 to
    // 1, while Five keeps 5 and so stays in the middle.
    for (auto [subkey, order] : {std::pair<const char*, ULONG>{"1", 20}, {"3", 1}}) {
        HANDLE sub = nullptr;
        ASSERT_EQ(DrvRegOpenKey(key, subkey, &sub), 0u);
        DrvRegSetValue(sub, "Order", REG_DWORD, &order, sizeof order);
        DrvRegCloseKey(sub);
    }
    DrvRegCloseKey(key);
    AttachmentRanking* old = RankCurrent();
    // Reads the registry again, updates the plugins' order values and puts a newly built ranking
    // in force in place of the old one.
    ASSERT_EQ(FiltLoadOrder(), StatusSuccess);
    EXPECT_NE(RankCurrent(), old);
    EXPECT_EQ(RankCurrent()->state, RankingInForce);
    EXPECT_EQ(nine->orderValue, 1u);
    EXPECT_EQ(three->orderValue, 20u);
    // Every rank equals its slot (checked by rankedValues); the groups and
    // the attach order inside them survive.
    EXPECT_EQ(rankedValues(), (std::vector<ULONG>{10, 9, 11, 8, 6, 5, 7, 4, 2, 1, 3, 0}));
    detachAll();
    release(f, five);
}

// Nothing is released or detached here, so freeing the context has to cope with filters that still
// have references, attachments and a twin.
TEST_F(FilterTest, TeardownLeavesNothingBehind)
{
    start();
    TestPlugin plugin(u"Five");
    FilterContext* f = create(plugin, 80);
    FilterContext* g = create(plugin, 81);
    attach(f, plugin, 1);
    attach(allTraffic(), plugin, 2);
    attach(g, plugin, 3);
    g->twin = static_cast<FilterContext*>(DrvAllocateObject(TagFilterContext));
    // Read while the context and the plugin's record still exist. The filter descriptions lie in
    // the plugin's own memory, which is counted under this tag.
    const ULONG pluginTag = DrvPluginPoolTag(plugin.get());
    EXPECT_EQ(DrvFreeContext(), StatusSuccess);
    EXPECT_EQ(vok_test::bytesOutstanding("VOK "), 0u);
    EXPECT_EQ(vok_test::bytesOutstanding("*VOK"), 0u);
    EXPECT_EQ(vok_test::bytesOutstanding(platform::verifier::tagText(pluginTag)), 0u);
}

// Description equality, as filter reuse sees it.
struct EqualityCase {
    // Printed with a failed comparison to identify the row.
    const char* name;
    // Applied to the second description and to the second of its two terms, so a comparison that
    // stopped after the first term would miss the change.
    void (*change)(FilterDescription&, FilterTerm&);
    // The two results differ where a field counts for extended descriptions alone: the port mask,
    // the either bits and the direction.
    bool equalSimple;
    bool equalExtended;
};

// The same text at two addresses, so the "same adapter" row passes only if names are compared by
// content and not by pointer.
char kEth0[] = "eth0";
char kEth0Too[] = "eth0";
char kEth1[] = "eth1";
// Bytes without a terminator; contentLength says how many are compared. The second array again has
// equal content at another address.
UCHAR kGet[] = {'G', 'E', 'T'};
UCHAR kGetToo[] = {'G', 'E', 'T'};
UCHAR kPut[] = {'P', 'U', 'T'};

// Rows with two true results change something that does not count, such as the name, a field whose
// flag is not set or the address of equal data. In the "other base" row the description points at
// itself, which is enough to differ from null.
const EqualityCase kEquality[] = {
    {"identical", [](FilterDescription&, FilterTerm&) {}, true, true},
    {"other name", [](FilterDescription& d, FilterTerm&) { d.name = kEth1; }, true, true},
    {"other version", [](FilterDescription& d, FilterTerm&) { d.version = 2; }, false, false},
    {"other port", [](FilterDescription&, FilterTerm& t) { t.sourcePort = 81; }, false, false},
    {"other opcode (negated)", [](FilterDescription&, FilterTerm& t) { t.opcode = OpTerm | 1; }, false, false},
    {"unused field differs", [](FilterDescription&, FilterTerm& t) { t.destinationPort = 9; }, true, true},
    {"same adapter", [](FilterDescription& d, FilterTerm&) { d.adapterName = kEth0Too; }, true, true},
    {"other adapter", [](FilterDescription& d, FilterTerm&) { d.adapterName = kEth1; }, false, false},
    {"unbound", [](FilterDescription& d, FilterTerm&) { d.adapterName = nullptr; }, false, false},
    {"other base", [](FilterDescription& d, FilterTerm&) { d.baseFilter = &d; }, false, false},
    {"same content", [](FilterDescription&, FilterTerm& t) { t.content = kGetToo; }, true, true},
    {"other content", [](FilterDescription&, FilterTerm& t) { t.content = kPut; }, false, false},
    {"content elsewhere", [](FilterDescription&, FilterTerm& t) { t.contentOffset = 4; }, false, false},
    {"fixed content ignores end", [](FilterDescription&, FilterTerm& t) { t.contentEnd = 99; }, true, true},
    {"other mask", [](FilterDescription&, FilterTerm& t) { t.sourcePortMask = 0xF000; }, true, false},
    {"other either bits", [](FilterDescription&, FilterTerm& t) { t.eitherDirection = EitherAddress; }, true, false},
    {"other direction", [](FilterDescription&, FilterTerm& t) { t.direction = DirectionReceive; }, true, false},
    {"fewer terms", [](FilterDescription& d, FilterTerm&) { d.termCount = 2; }, false, false},
};

TEST(FilterDescriptionEquality, Table)
{
    for (ULONG kind : {DescriptionSimple, DescriptionExtended}) {
        for (const EqualityCase& c : kEquality) {
            // Zeroed, so fields that are not set below are equal on both sides and the second
            // term's next pointer is null.
            FilterTerm terms[2][2] = {};
            FilterDescription d[2] = {};
            for (int i = 0; i < 2; ++i) {
                d[i].kind = kind;
                d[i].version = 1;
                d[i].name = kEth0;
                d[i].adapterName = kEth0;
                d[i].firstTerm = &terms[i][0];
                d[i].termCount = 3;
                for (FilterTerm& t : terms[i]) {
                    t.opcode = OpTerm;
                    // No flag for the destination port is set, which is what makes the "unused
                    // field differs" row equal.
                    t.fieldFlags = TermSourcePort | TermSourcePortMasked | TermContentFixed | TermEitherDirection |
                                   TermDirectionBound;
                    // The "other port" row differs with or without the mask: 81 is 0x0051, which
                    // leaves 0x0000 under 0xFF00, while 0x1200 stays 0x1200.
                    t.sourcePort = 0x1200;
                    t.sourcePortMask = 0xFF00;
                    t.eitherDirection = EitherPort;
                    t.direction = DirectionSend;
                    t.content = kGet;
                    t.contentLength = 3;
                }
                terms[i][0].next = &terms[i][1];
            }
            // The third counted term is missing in both: they stop at null.
            c.change(d[1], terms[1][1]);
            const bool expected = kind == DescriptionSimple ? c.equalSimple : c.equalExtended;
            // Compared in both directions, since the result must not depend on which description
            // comes first; in the last row, for instance, the lower term count is once on the
            // right and once on the left.
            EXPECT_EQ(bool(FiltDescriptionsEqual(&d[0], &d[1])), expected) << c.name << " kind " << kind;
            EXPECT_EQ(bool(FiltDescriptionsEqual(&d[1], &d[0])), expected) << c.name << " kind " << kind;
        }
    }
}

}  // namespace
