// Filter attachment services: create with its copy and reuse, release,
// attach and detach, detach-all, enumerations, queries, and wild pointers
// handed to each service.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "api.h"
#include "driver_fixture.h"
#include "filter.h"
#include "plugin_fixture.h"

using vok_test::badPointer;
using vok_test::PluginRecord;

namespace {

// A one-term description: TCP destination port `port` (host order), with a
// name and optional content.
struct PortFilter {
    explicit PortFilter(USHORT port, const char* text = "port")
    {
        term.opcode = OpTerm;
        term.fieldFlags = TermDestinationPort;
        term.destinationPort = static_cast<USHORT>((port >> 8) | (port << 8));
        description.kind = DescriptionSimple;
        description.firstTerm = &term;
        description.termCount = 1;
        std::strncpy(name, text, sizeof name - 1);
        description.name = name;
    }
    FilterTerm term{};
    FilterDescription description{};
    char name[32] = {};
};

class FilterApi : public vok_test::DriverContextTest {
protected:
    void SetUp() override
    {
        DriverContextTest::SetUp();
        ASSERT_EQ(a.registerIt(), StatusSuccess);
        ASSERT_EQ(b.registerIt(), StatusSuccess);
    }
    void TearDown() override
    {
        ApiDeregisterPlugin(a.get());
        ApiDeregisterPlugin(b.get());
        DriverContextTest::TearDown();
    }
    static FilterContext* allTraffic() { return (FilterContext*)DrvContext->allTrafficFilter; }
    static FilterContext* postScan() { return (FilterContext*)DrvContext->postScanFilter; }
    PluginRecord a{u"alpha"}, b{u"beta"};
};

}  // namespace

TEST_F(FilterApi, EqualDescriptionsShareOneFilter)
{
    PortFilter first(80), second(80);
    FilterContext *fa = nullptr, *fb = nullptr;
    ASSERT_EQ(ApiCreateFilter(a.get(), &first.description, &fa), StatusSuccess);
    ASSERT_EQ(ApiCreateFilter(b.get(), &second.description, &fb), StatusSuccess);
    EXPECT_EQ(fa, fb);
    EXPECT_EQ(FiltReferenceCount(fa), 2u);
    ULONG count = 0;
    ASSERT_EQ(ApiQueryFilterCount(a.get(), &count), StatusSuccess);
    EXPECT_EQ(count, 3u);

    EXPECT_EQ(ApiReleaseFilter(a.get(), fa), StatusSuccess);
    EXPECT_EQ(fa->tag, TagFilterContext);  // still there for b
    EXPECT_EQ(ApiReleaseFilter(b.get(), fb), StatusSuccess);
    ASSERT_EQ(ApiQueryFilterCount(a.get(), &count), StatusSuccess);
    EXPECT_EQ(count, 2u);
    // A released filter handed in again is refused, not trusted.
    EXPECT_EQ(ApiReleaseFilter(a.get(), fa), StatusInvalidParameter);
    EXPECT_EQ(ApiAttachFilter(a.get(), 1, fa), StatusInvalidParameter);
}

// The copy: one block of the creator's memory, every pointer inside it,
// masked fields reduced, so a masked description equals its reduced form.
TEST_F(FilterApi, CreateCopiesTheDescriptionIntoOneBlock)
{
    PortFilter masked(0x1234, "masked");
    masked.term.fieldFlags = TermSourcePort | TermSourcePortMasked;
    masked.term.sourcePort = 0x1234;
    masked.term.sourcePortMask = 0xFF00;
    static UCHAR content[5] = {1, 2, 3, 4, 5};
    masked.term.content = content;
    masked.term.contentLength = sizeof content;
    masked.description.adapterName = const_cast<PCHAR>("*any");
    FilterContext* filter = nullptr;
    ASSERT_EQ(ApiCreateFilter(a.get(), &masked.description, &filter), StatusSuccess);

    PCHAR name = nullptr, adapter = nullptr;
    FilterDescription* copy = nullptr;
    ASSERT_EQ(ApiQueryFilterDescription(a.get(), filter, &name, &adapter, nullptr, &copy), StatusSuccess);
    ASSERT_NE(copy, &masked.description);
    const UCHAR* block = reinterpret_cast<const UCHAR*>(copy);
    const ULONG size = 40 + 88 + 8 + 7 + 5;
    auto inside = [&](const void* p) { return p >= block && p < block + size; };
    EXPECT_TRUE(inside(copy->firstTerm));
    EXPECT_TRUE(inside(copy->firstTerm->content));
    EXPECT_TRUE(inside(name));
    EXPECT_TRUE(inside(adapter));
    EXPECT_STREQ(name, "masked");
    EXPECT_STREQ(adapter, "*any");
    EXPECT_EQ(copy->firstTerm->sourcePort, 0x1200);
    EXPECT_EQ(std::memcmp(copy->firstTerm->content, content, sizeof content), 0);
    EXPECT_EQ(copy->firstTerm->next, nullptr);

    PortFilter reduced(0x1200, "masked");
    reduced.term = masked.term;
    reduced.term.sourcePort = 0x1200;
    reduced.description.adapterName = const_cast<PCHAR>("*any");
    FilterContext* same = nullptr;
    ASSERT_EQ(ApiCreateFilter(b.get(), &reduced.description, &same), StatusSuccess);
    EXPECT_EQ(same, filter);
    ApiReleaseFilter(b.get(), same);
    ApiReleaseFilter(a.get(), filter);
}

TEST_F(FilterApi, CreateRefusals)
{
    FilterContext* filter = nullptr;
    PortFilter none(80);
    none.description.firstTerm = nullptr;
    EXPECT_EQ(ApiCreateFilter(a.get(), &none.description, &filter), StatusZeroSize);

    PortFilter unknownKind(81);
    unknownKind.description.kind = 7;
    EXPECT_EQ(ApiCreateFilter(a.get(), &unknownKind.description, &filter), StatusInvalidParameter);

    PortFilter wildBase(82);
    wildBase.description.baseFilter = badPointer();
    EXPECT_EQ(ApiCreateFilter(a.get(), &wildBase.description, &filter), StatusInvalidParameter);

    PortFilter hugeCount(83);
    hugeCount.description.termCount = 0xFFFFFFFF;
    EXPECT_EQ(ApiCreateFilter(a.get(), &hugeCount.description, &filter), StatusNoMemory);

    PortFilter wildContent(84);
    wildContent.term.content = static_cast<PUCHAR>(badPointer());
    wildContent.term.contentLength = 4;
    EXPECT_EQ(ApiCreateFilter(a.get(), &wildContent.description, &filter), StatusException);

    ULONG count = 0;
    ASSERT_EQ(ApiQueryFilterCount(a.get(), &count), StatusSuccess);
    EXPECT_EQ(count, 2u);  // nothing made; the teardown check finds no copy left
}

TEST_F(FilterApi, AttachDetachAndDetachAll)
{
    PortFilter port(80);
    FilterContext* filter = nullptr;
    ASSERT_EQ(ApiCreateFilter(a.get(), &port.description, &filter), StatusSuccess);
    ASSERT_EQ(ApiAttachFilter(a.get(), 1, filter), StatusSuccess);
    ASSERT_EQ(ApiAttachFilter(a.get(), 2, filter), StatusSuccess);
    ASSERT_EQ(ApiAttachFilter(a.get(), 3, postScan()), StatusSuccess);
    ASSERT_EQ(ApiAttachFilter(b.get(), 4, filter), StatusSuccess);

    auto attachments = [](FilterContext* f, PluginRegistration* p) {
        ULONG n = 0;
        for (FilterAttachment* x = f->attachments; x != nullptr; x = x->next) n += x->plugin == p;
        return n;
    };
    // POST_SCAN ranks after the same order value's other attachments.
    FilterAttachment* scan = FiltFindAttachment(postScan(), a.get());
    EXPECT_EQ(scan->rank, RankCurrent()->count - 1);

    EXPECT_EQ(ApiDetachFilter(a.get(), filter), StatusSuccess);
    EXPECT_EQ(attachments(filter, a.get()), 1u);
    EXPECT_EQ(ApiDetachFilterByContext(a.get(), 9, filter), StatusSuccess);  // none with 9: nothing
    EXPECT_EQ(attachments(filter, a.get()), 1u);
    ASSERT_EQ(ApiAttachFilter(a.get(), 5, filter), StatusSuccess);
    EXPECT_EQ(ApiDetachFilterByContext(a.get(), 5, filter), StatusSuccess);
    EXPECT_NE(FiltFindAttachmentByValue(filter, a.get(), 1), nullptr);
    EXPECT_EQ(FiltFindAttachmentByValue(filter, a.get(), 5), nullptr);

    ASSERT_EQ(ApiAttachFilter(a.get(), 6, filter), StatusSuccess);
    EXPECT_EQ(ApiDetachAll(a.get()), StatusSuccess);
    EXPECT_EQ(DrvContext->detachAllInProgress, 0);
    EXPECT_EQ(attachments(filter, a.get()), 0u);
    EXPECT_EQ(attachments(postScan(), a.get()), 0u);
    EXPECT_EQ(attachments(filter, b.get()), 1u);
    EXPECT_EQ(FiltReferenceCount(filter), 1u);  // the plugin keeps its reference

    // Attach with a record that is not a registered plugin is refused.
    PluginRecord stranger(u"stranger");
    EXPECT_EQ(ApiAttachFilter(stranger.get(), 1, filter), StatusInvalidParameter);

    // Deregistration detaches; the filter a still references stays, marked.
    ApiDeregisterPlugin(b.get());
    EXPECT_EQ(attachments(filter, b.get()), 0u);
    ASSERT_EQ(ApiReleaseFilter(a.get(), filter), StatusSuccess);
}

TEST_F(FilterApi, EnumerationsAndQueries)
{
    PortFilter p80(80, "p80"), p81(81, "p81");
    FilterContext *f80 = nullptr, *f81 = nullptr;
    ASSERT_EQ(ApiCreateFilter(a.get(), &p80.description, &f80), StatusSuccess);
    ASSERT_EQ(ApiCreateFilter(a.get(), &p81.description, &f81), StatusSuccess);

    FilterContext* filters[8] = {};
    ULONG count = 2;
    EXPECT_EQ(ApiEnumerateFilters(a.get(), filters, &count), StatusMoreEntries);
    EXPECT_EQ(count, 2u);
    EXPECT_EQ(filters[0], allTraffic());
    EXPECT_EQ(filters[1], f81);  // newest plugin filter first
    count = 8;
    ASSERT_EQ(ApiEnumerateFilters(a.get(), filters, &count), StatusSuccess);  // the lock was left
    ASSERT_EQ(count, 4u);
    EXPECT_EQ(filters[0], allTraffic());
    EXPECT_EQ(filters[3], postScan());

    ASSERT_EQ(ApiAttachFilter(b.get(), 1, f80), StatusSuccess);
    count = 8;
    ASSERT_EQ(ApiEnumeratePluginFilters(b.get(), filters, &count), StatusSuccess);
    ASSERT_EQ(count, 1u);
    EXPECT_EQ(filters[0], f80);

    PCHAR name = nullptr;
    ASSERT_EQ(ApiQueryFilterNames(a.get(), allTraffic(), &name, nullptr, nullptr), StatusSuccess);
    EXPECT_STREQ(name, "AllTraffic");
    ASSERT_EQ(ApiQueryFilterNames(a.get(), f80, &name, nullptr, nullptr), StatusSuccess);
    EXPECT_STREQ(name, "p80");
    ApiReleaseFilter(a.get(), f80);
    ApiReleaseFilter(a.get(), f81);
}

// Wild addresses handed to each filter service: a refusal or
// StatusException, no lock left held, and the services go on working.
TEST_F(FilterApi, WildAddressesAreContained)
{
    PortFilter port(80);
    FilterContext* filter = nullptr;
    ASSERT_EQ(ApiCreateFilter(a.get(), &port.description, &filter), StatusSuccess);
    PluginRegistration* me = a.get();
    auto* wildFilter = static_cast<FilterContext*>(badPointer());
    auto* wildCount = static_cast<PULONG>(badPointer());
    auto* wildArray = static_cast<FilterContext**>(badPointer());
    auto* wildText = static_cast<PCHAR*>(badPointer());
    ULONG notAFilter[32] = {};
    ULONG room = 4;
    FilterContext* unused = nullptr;
    const struct {
        const char* what;
        StatusCode result;
        StatusCode expected;
    } cases[] = {
        {"create: wild description", ApiCreateFilter(me, (FilterDescription*)badPointer(), &unused), StatusException},
        {"create: wild out", ApiCreateFilter(me, &port.description, (FilterContext**)badPointer()), StatusException},
        {"release: wild filter", ApiReleaseFilter(me, wildFilter), StatusInvalidParameter},
        {"release: not a filter", ApiReleaseFilter(me, (FilterContext*)notAFilter), StatusInvalidParameter},
        {"attach: wild filter", ApiAttachFilter(me, 1, wildFilter), StatusInvalidParameter},
        {"detach: wild filter", ApiDetachFilter(me, wildFilter), StatusInvalidParameter},
        {"detach by value: wild", ApiDetachFilterByContext(me, 1, wildFilter), StatusInvalidParameter},
        {"enumerate: wild array", ApiEnumerateFilters(me, wildArray, &room), StatusException},
        {"enumerate: wild count", ApiEnumerateFilters(me, wildArray, wildCount), StatusException},
        {"plugin filters: wild count", ApiEnumeratePluginFilters(me, wildArray, wildCount), StatusException},
        {"count: wild out", ApiQueryFilterCount(me, wildCount), StatusException},
        {"names: wild out", ApiQueryFilterNames(me, filter, wildText, nullptr, nullptr), StatusException},
        {"description: wild filter",
         ApiQueryFilterDescription(me, wildFilter, nullptr, nullptr, nullptr, nullptr), StatusInvalidParameter},
        {"description: wild out",
         ApiQueryFilterDescription(me, filter, nullptr, nullptr, nullptr, (FilterDescription**)badPointer()),
         StatusException},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.result, c.expected) << c.what;
    }
    EXPECT_EQ(DrvContext->filterChainList->lock.recursionCount, 0);
    EXPECT_EQ(FiltReferenceCount(filter), 1u);  // the create with the wild out counted nothing
    ULONG count = 0;
    EXPECT_EQ(ApiQueryFilterCount(me, &count), StatusSuccess);
    EXPECT_EQ(count, 3u);
    ApiReleaseFilter(me, filter);
}
