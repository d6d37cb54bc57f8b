// Text and byte helpers.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "driver_fixture.h"
#include "drvtext.h"

namespace {

struct Counted {
    explicit Counted(const char16_t* text, USHORT maximum = 64)
    {
        std::size_t n = 0;
        while (text[n] != 0) n++;
        std::memcpy(units, text, n * sizeof(WCHAR));
        s.Length = static_cast<USHORT>(n * sizeof(WCHAR));
        s.MaximumLength = maximum;
        s.Buffer = units;
    }
    WCHAR units[32] = {};
    UNICODE_STRING s{};
};

TEST(DrvText, ByteSwap)
{
    EXPECT_EQ(DrvByteSwap16(0x1234), 0x3412);
    EXPECT_EQ(DrvByteSwap16(0x0050), 0x5000);
    EXPECT_EQ(DrvByteSwap16(0xFF00), 0x00FF);
}

TEST(DrvText, FindChar)
{
    const char text[] = "a=b;c";
    EXPECT_EQ(DrvFindChar(text, ';'), text + 3);
    EXPECT_EQ(DrvFindChar(text, 'a'), text);
    EXPECT_EQ(DrvFindChar(text, 'x'), nullptr);
    EXPECT_EQ(DrvFindChar("", 'a'), nullptr);
}

TEST(DrvText, CompareIgnoringCaseFoldsOnlyLetters)
{
    struct {
        const char *left, *right;
        LONG expected;
    } cases[] = {
        {"\\Device\\NdisWan", "\\DEVICE\\NDISWAN", 0},
        {"abc", "abd", 'C' - 'D'},
        {"abc", "ab", 'C'},
        {"", "a", -'A'},
        {"a{", "A[", '{' - '['},  // { and [ are not case pairs
        {"\xe4", "\xc4", 0xE4 - 0xC4},
    };
    for (const auto& c : cases) EXPECT_EQ(DrvCompareTextNoCase(c.left, c.right), c.expected) << c.left;
}

TEST(DrvText, CopyCountedString)
{
    Counted source(u"abcd");
    Counted fits(u"", 8), tooSmall(u"xy", 6);
    EXPECT_EQ(DrvCopyCountedString(&fits.s, &source.s), 0UL);
    EXPECT_EQ(fits.s.Length, 8);
    EXPECT_EQ(std::memcmp(fits.units, u"abcd", 8), 0);
    EXPECT_EQ(DrvCopyCountedString(&tooSmall.s, &source.s), 1UL);
    EXPECT_EQ(tooSmall.s.Length, 4);
    EXPECT_EQ(std::memcmp(tooSmall.units, u"xy", 4), 0);
}

TEST(DrvText, NamesEqualOverTheShorterLength)
{
    struct {
        const char16_t *left, *right;
        ULONG expected;
    } cases[] = {
        {u"VOK", u"VOK", 0}, {u"VOK", u"VOKX", 0}, {u"VOKX", u"VOK", 0},
        {u"VOK", u"VOL", 1}, {u"", u"abc", 0},     {u"a", u"b", 1},
        {u"vok", u"VOK", 1},
    };
    for (const auto& c : cases) {
        Counted l(c.left), r(c.right);
        EXPECT_EQ(DrvNamesEqual(&l.s, &r.s), c.expected);
    }
}

TEST(DrvText, NarrowCountedStringKeepsLowBytesAndCutsToTheBuffer)
{
    Counted name(u"Ab\u0143d");
    char out[8];
    std::memset(out, 'z', sizeof out);
    EXPECT_EQ(DrvNarrowCountedString(out, sizeof out, &name.s), 4UL);
    EXPECT_STREQ(out, "Ab\x43" "d");
    char small[3];
    EXPECT_EQ(DrvNarrowCountedString(small, sizeof small, &name.s), 2UL);
    EXPECT_STREQ(small, "Ab");
}

TEST(DrvText, NarrowUnitsWithAndWithoutTerminator)
{
    const WCHAR units[] = u"hello";
    char out[8];
    std::memset(out, 'z', sizeof out);
    EXPECT_EQ(DrvNarrowUnits(out, units, 3, FALSE), 3UL);
    EXPECT_EQ(std::memcmp(out, "helz", 4), 0);
    EXPECT_EQ(DrvNarrowUnits(out, units, 3, TRUE), 3UL);
    EXPECT_STREQ(out, "hel");
}

TEST(DrvText, AnsiToUnicodeAllocatesAndFrees)
{
    UNICODE_STRING s;
    ASSERT_EQ(DrvAnsiToUnicode(&s, "Order\xe9"), 0UL);
    EXPECT_EQ(s.Length, 12);
    EXPECT_GE(s.MaximumLength, 12);
    ASSERT_NE(s.Buffer, nullptr);
    EXPECT_EQ(std::memcmp(s.Buffer, u"Order\u00e9", 12), 0);
    EXPECT_GT(vok_test::bytesOutstanding("VOK "), 0u);
    DrvFreeUnicodeString(&s);
    EXPECT_EQ(s.Buffer, nullptr);
    EXPECT_EQ(s.Length, 0);
    EXPECT_EQ(s.MaximumLength, 0);
    EXPECT_EQ(vok_test::bytesOutstanding("VOK "), 0u);
}

TEST(DrvText, AnsiToUnicodeOfEmptyTextAllocatesNothing)
{
    for (const char* text : {static_cast<const char*>(nullptr), ""}) {
        UNICODE_STRING s;
        std::memset(&s, 0xAB, sizeof s);
        EXPECT_EQ(DrvAnsiToUnicode(&s, text), 0UL);
        EXPECT_EQ(s.Length, 0);
        EXPECT_EQ(s.Buffer, nullptr);
    }
    EXPECT_EQ(vok_test::bytesOutstanding("VOK "), 0u);
}

TEST(DrvText, AnsiToUnicodeRefusesTextTooLongForACountedString)
{
    std::string text(40000, 'x');
    UNICODE_STRING s;
    EXPECT_EQ(DrvAnsiToUnicode(&s, text.c_str()), 1UL);
    EXPECT_EQ(s.Buffer, nullptr);
    EXPECT_EQ(s.Length, 0);
}

TEST(DrvText, TraceDoesNothing)
{
    DrvTrace("list", 42);
    DrvTrace(nullptr, 0);
    SUCCEED();
}

}  // namespace
