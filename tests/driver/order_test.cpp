// The plugin order table under Parameters\Order and the order values it
// gives the plugins.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include <platform/verifier.h>

#include "memory.h"
#include "order.h"
#include "plugin_fixture.h"
#include "registry_fixture.h"

namespace {

using vok_test::TestPlugin;

const char kOrderKey[] = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters\\Order";

// One Order subkey; a null name leaves "Name" out.
std::string entry(const std::string& key, ULONG type, ULONG order, const char* name)
{
    char dwords[96];
    std::snprintf(dwords, sizeof dwords, "\"Type\"=dword:%08lx\n\"Order\"=dword:%08lx\n", type, order);
    std::string text = "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters\\Order\\" + key +
                       "]\n" + dwords;
    if (name != nullptr) text += std::string("\"Name\"=\"") + name + "\"\n";
    return text + "\n";
}

class OrderTest : public vok_test::DriverRegistryTest {
protected:
    void start(const std::string& registry)
    {
        if (!registry.empty()) load(registry);
        ASSERT_EQ(DrvInitializeContext(), StatusSuccess);
    }
    // The installed entries up to the first null slot.
    std::vector<OrderEntry*> entries()
    {
        std::vector<OrderEntry*> out;
        OrderEntry** slots = OrderSlots(DrvContext->orderTable);
        for (ULONG i = 0; slots[i] != nullptr; ++i) out.push_back(slots[i]);
        return out;
    }
    // Slots of the installed array, the terminator not counted.
    ULONG capacity()
    {
        auto* frame = reinterpret_cast<MemoryFrame*>(reinterpret_cast<PUCHAR>(DrvContext->orderTable) - sizeof(MemoryFrame));
        return frame->size / sizeof(OrderEntry*) - 1;
    }
    ULONG orderOf(const std::u16string& name)
    {
        TestPlugin plugin(name);
        FiltPluginOrder(plugin.get());
        return plugin->orderValue;
    }
};

TEST_F(OrderTest, NamesMatchIgnoringCaseAndTheDefaultCoversTheRest)
{
    start(entry("1", 0, 10, "PluginA") + entry("2", 1, 50, "") + entry("3", 0, 5, "PluginB"));
    ASSERT_EQ(entries().size(), 3u);
    EXPECT_STREQ(entries()[0]->name, "PluginA");
    EXPECT_EQ(entries()[1]->type, OrderTypeDefault);
    EXPECT_EQ(orderOf(u"PluginA"), 10u);
    EXPECT_EQ(orderOf(u"pLUGINa"), 10u);
    EXPECT_EQ(orderOf(u"PluginB"), 5u);
    EXPECT_EQ(orderOf(u"PluginC"), 50u);
    EXPECT_EQ(orderOf(u"Plugin"), 50u) << "a prefix is not a match";
}

TEST_F(OrderTest, TheLastDefaultEntryWins)
{
    start(entry("1", 1, 50, "") + entry("2", 1, 70, ""));
    EXPECT_EQ(orderOf(u"Anyone"), 70u);
}

TEST_F(OrderTest, ANamedDefaultEntryMatchesByName)
{
    start(entry("1", 1, 7, "Alpha") + entry("2", 1, 9, "Zed"));
    EXPECT_EQ(orderOf(u"alpha"), 7u) << "the name match ends the walk before the later default";
    EXPECT_EQ(orderOf(u"Zed"), 9u);
    EXPECT_EQ(orderOf(u"Other"), 9u);
}

TEST_F(OrderTest, EntriesMissingAValueAreSkipped)
{
    std::string noOrder =
        "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters\\Order\\3]\n"
        "\"Type\"=dword:00000000\n\"Name\"=\"Gamma\"\n\n";
    start(entry("1", 1, 50, "") + entry("2", 1, 90, nullptr) + noOrder + entry("4", 0, 4, "Delta"));
    ASSERT_EQ(entries().size(), 2u);
    EXPECT_EQ(orderOf(u"Unnamed"), 50u) << "the default without a name is skipped";
    EXPECT_EQ(orderOf(u"Gamma"), 50u);
    EXPECT_EQ(orderOf(u"Delta"), 4u) << "the entry after the skipped ones is read";
}

TEST_F(OrderTest, CapacityIsTheSubkeyCountButNeverBelow24)
{
    struct Case {
        int subkeys;
        ULONG capacity;
    };
    for (const Case& c : {Case{3, 24}, Case{24, 24}, Case{30, 30}}) {
        SCOPED_TRACE(c.subkeys);
        platform::registry::reset();
        if (DrvContext == nullptr) {
            ASSERT_EQ(DrvAllocateContext(), StatusSuccess);
        }
        std::string text;
        for (int i = 0; i < c.subkeys; ++i) {
            char key[16], name[24];
            std::snprintf(key, sizeof key, "k%02d", i);
            std::snprintf(name, sizeof name, "plugin%02d", i);
            text += entry(key, 0, 100 + i, name);
        }
        start(text);
        EXPECT_EQ(FiltCountOrderEntries(), c.capacity);
        EXPECT_EQ(capacity(), c.capacity);
        ASSERT_EQ(entries().size(), ULONG(c.subkeys));
        EXPECT_EQ(orderOf(u"plugin29"), c.subkeys == 30 ? 129u : 0u);
        EXPECT_EQ(orderOf(u"PLUGIN02"), 102u);
        EXPECT_EQ(DrvFreeContext(), StatusSuccess);
    }
}

TEST_F(OrderTest, AbsentKeyIsCreatedAndEveryPluginGetsZero)
{
    start("");
    EXPECT_TRUE(platform::registry::keyExists(kOrderKey));
    EXPECT_EQ(entries().size(), 0u);
    EXPECT_EQ(capacity(), 24u);
    EXPECT_EQ(orderOf(u"Anyone"), 0u);
}

// Names are compared as 8-bit text of at most 259 characters.
TEST_F(OrderTest, LongPluginNamesAreCutBeforeTheComparison)
{
    const std::string stored(259, 'x');
    start(entry("1", 0, 33, stored.c_str()) + entry("2", 1, 1, ""));
    EXPECT_EQ(orderOf(std::u16string(300, u'x')), 33u);
    EXPECT_EQ(orderOf(std::u16string(258, u'x')), 1u);
}

TEST_F(OrderTest, ReloadReplacesTheTableAndEveryRegisteredPluginsValue)
{
    start(entry("1", 0, 10, "Alpha") + entry("2", 1, 50, ""));
    TestPlugin alpha(u"Alpha"), beta(u"Beta");
    FiltApplyOrder();
    EXPECT_EQ(alpha->orderValue, 10u);
    EXPECT_EQ(beta->orderValue, 50u);

    load(entry("3", 0, 3, "Beta"));
    ASSERT_EQ(FiltLoadOrder(), StatusSuccess);
    EXPECT_EQ(entries().size(), 3u);
    EXPECT_EQ(alpha->orderValue, 10u);
    EXPECT_EQ(beta->orderValue, 3u);
}

// Every allocation of a reload fails in turn: the reload either keeps the
// installed table (no memory for the array) or installs what it could read
// (the entries it could read, in order, or the single default entry when the
// key could not be opened), and leaves no key open and nothing allocated.
TEST_F(OrderTest, SurvivesEveryAllocationFailureOfAReload)
{
    start(entry("1", 0, 10, "Alpha") + entry("2", 0, 20, "Beta"));
    using platform::verifier::Allocation;
    const std::size_t before = platform::verifier::allocationCount(Allocation::Memory);
    ASSERT_EQ(FiltLoadOrder(), StatusSuccess);
    const std::size_t points = platform::verifier::allocationCount(Allocation::Memory) - before;
    ASSERT_GT(points, 0u);
    bool refused = false, shortened = false, defaulted = false;
    for (std::size_t n = 1; n <= points; ++n) {
        SCOPED_TRACE(n);
        OrderTable* installed = DrvContext->orderTable;
        platform::verifier::failAllocation({Allocation::Memory, n, 0, 0});
        const StatusCode status = FiltLoadOrder();
        platform::verifier::clearFailures();
        EXPECT_EQ(platform::registry::openKeyHandles(), 0u);
        const std::vector<OrderEntry*> now = entries();
        if (status == StatusNoMemory) {
            refused = true;
            EXPECT_EQ(DrvContext->orderTable, installed);
            EXPECT_EQ(now.size(), 2u);
        } else if (now.size() == 1 && now[0]->name[0] == 0) {
            defaulted = true;
            EXPECT_EQ(now[0]->type, OrderTypeDefault);
            EXPECT_EQ(now[0]->order, 0u);
        } else {
            EXPECT_EQ(status, StatusSuccess);
            // A subkey that cannot be opened or read is skipped; reading
            // stops when an entry cannot be allocated.
            std::string names;
            for (OrderEntry* e : now) names += std::string(e->name) + ";";
            EXPECT_TRUE(names == "Alpha;Beta;" || names == "Alpha;" || names == "Beta;" || names.empty()) << names;
            shortened |= now.size() < 2;
        }
        ASSERT_EQ(FiltLoadOrder(), StatusSuccess);
        ASSERT_EQ(entries().size(), 2u);
    }
    EXPECT_TRUE(refused);
    EXPECT_TRUE(shortened);
    EXPECT_TRUE(defaulted);
}

}  // namespace
