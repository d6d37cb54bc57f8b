// Adapter numbering under Parameters\Adapters.
#include <gtest/gtest.h>
#include <platform/registry.h>

#include "binding.h"
#include "registry_fixture.h"

namespace reg = platform::registry;

namespace {

// Owns the text that a UNICODE_STRING points at, so a driver call can take &name.us for as long as
// the Name lives.
struct Name {
    std::u16string text;
    UNICODE_STRING us{};
    explicit Name(std::u16string t) : text(std::move(t))
    {
        // Lengths are in bytes and leave out the terminator: \DEVICE\{B} has 11 characters and
        // gives 22.
        us.Length = us.MaximumLength = USHORT(text.size() * 2);
        us.Buffer = text.data();
    }
    // A copied us.Buffer would still point into the source's text, so copying is ruled out, and
    // with it the implicit move.
    Name(const Name&) = delete;
};

// The same key as the fixture's service name plus Parameters\Adapters, in the narrow form the
// registry helpers take.
const char* kAdapters = "\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters\\Adapters";

}  // namespace

class AdapterNumbering : public vok_test::DriverRegistryTest {
protected:
    Name service{u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\VOK"};
};

TEST_F(AdapterNumbering, SubkeysAreNumberedInEnumerationOrder)
{
    // {B} is loaded first and already holds 7. The expected 1, 2, 3 for {a}, {B}, {C} show that
    // neither load order nor an old number counts, and that case does not affect the order.
    load("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters\\Adapters\\{B}]\n"
         "\"enum\"=dword:00000007\n"
         "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters\\Adapters\\{a}]\n"
         "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters\\Adapters\\{C}]\n");
    ProNumberAdapterKeys(&service.us);
    EXPECT_EQ(reg::readDword(std::string(kAdapters) + "\\{a}", "enum"), 1u);
    EXPECT_EQ(reg::readDword(std::string(kAdapters) + "\\{B}", "enum"), 2u);
    EXPECT_EQ(reg::readDword(std::string(kAdapters) + "\\{C}", "enum"), 3u);

    // Lookups read the numbers; a subkey without one gets the next.
    Name b(u"\\DEVICE\\{B}"), c(u"\\DEVICE\\{c}");
    EXPECT_EQ(ProAdapterOrdinalUnder(&service.us, &b.us), 2u);
    // The device name says {c} while the key is {C}: the match ignores case.
    EXPECT_EQ(ProAdapterOrdinalUnder(&service.us, &c.us), 3u);
}

TEST_F(AdapterNumbering, NewSubkeyGetsTheNextNumberAndMissingOnesNone)
{
    load("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters\\Adapters\\{A}]\n");
    ProNumberAdapterKeys(&service.us);
    // Loaded after the numbering ran, so {New} has no number until the first lookup gives it 2,
    // the one after {A}.
    load("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters\\Adapters\\{New}]\n");
    Name fresh(u"\\DEVICE\\{New}"), absent(u"\\DEVICE\\{Absent}"), shortName(u"\\DEV");
    EXPECT_EQ(ProAdapterOrdinalUnder(&service.us, &fresh.us), 2u);
    EXPECT_EQ(reg::readDword(std::string(kAdapters) + "\\{New}", "enum"), 2u);
    EXPECT_EQ(ProAdapterOrdinalUnder(&service.us, &fresh.us), 2u);  // now stored
    EXPECT_EQ(ProAdapterOrdinalUnder(&service.us, &absent.us), PRO_NO_ORDINAL);
    EXPECT_EQ(ProAdapterOrdinalUnder(&service.us, &shortName.us), PRO_NO_ORDINAL);
}

TEST_F(AdapterNumbering, ANonDwordNumberCountsAsNone)
{
    // The value is a string, and the numbering is not run first, so the lookup meets it as loaded.
    // Unlike a missing value, it is not replaced by the next number.
    load("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters\\Adapters\\{A}]\n"
         "\"enum\"=\"1\"\n");
    Name a(u"\\DEVICE\\{A}");
    EXPECT_EQ(ProAdapterOrdinalUnder(&service.us, &a.us), PRO_NO_ORDINAL);
}

TEST_F(AdapterNumbering, WithoutTheAdaptersKeyNothingIsNumbered)
{
    // Numbering must not create the missing key either, which the last expectation checks.
    ProNumberAdapterKeys(&service.us);
    Name a(u"\\DEVICE\\{A}");
    EXPECT_EQ(ProAdapterOrdinalUnder(&service.us, &a.us), PRO_NO_ORDINAL);
    EXPECT_FALSE(reg::keyExists(kAdapters));
}

// The counter stops at 4096: numbers run to 4095, later subkeys get none.
TEST_F(AdapterNumbering, NumbersStopAt4095)
{
    std::string text;
    // The 4094 subkeys take 1 to 4094, which leaves exactly one number, 4095, for the lookups
    // below.
    for (int i = 0; i < 4094; i++)
        text += "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters\\Adapters\\{K" +
                std::to_string(i) + "}]\n";
    load(text);
    ProNumberAdapterKeys(&service.us);
    load("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters\\Adapters\\{Last}]\n"
         "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters\\Adapters\\{Over}]\n");
    Name last(u"\\DEVICE\\{Last}"), over(u"\\DEVICE\\{Over}");
    // The order of the two lookups matters: whichever comes first takes the last number.
    EXPECT_EQ(ProAdapterOrdinalUnder(&service.us, &last.us), 4095u);
    EXPECT_EQ(ProAdapterOrdinalUnder(&service.us, &over.us), PRO_NO_ORDINAL);
    // A refused subkey must also be left without a stored value.
    EXPECT_FALSE(reg::readValue(std::string(kAdapters) + "\\{Over}", "enum"));
}
