// Registry export files: what loads, what is refused (and that a refused file
// changes nothing), round trips of every value type and of link keys, and the
// exact text written.
#include "registry_test_util.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include <sys/stat.h>
#include <unistd.h>

using namespace regtest;
namespace reg = platform::registry;

namespace {

const std::string kHeader = "Windows Registry Editor Version 5.00\n";

class RegFile : public RegistryTest {};

std::string repeated(const std::string& piece, std::size_t times)
{
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

// hex(6) bytes of an ASCII link target.
std::string linkBytes(const std::string& target)
{
    std::string out;
    char byte[8];
    for (char c : target) {
        std::snprintf(byte, sizeof byte, "%s%02x,00", out.empty() ? "" : ",", unsigned(c));
        out += byte;
    }
    return out;
}

std::vector<std::uint8_t> bytes(std::initializer_list<int> list)
{
    std::vector<std::uint8_t> out;
    for (int b : list) out.push_back(std::uint8_t(b));
    return out;
}

std::string utf16le(const std::string& ascii)
{
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

TEST_F(RegFile, LoadsEveryValueForm)
{
    const std::string text =
        "Windows Registry Editor Version 5.00\r\n"
        "\r\n"
        "; a comment\r\n"
        "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\VOK\\Parameters]\r\n"
        "\"PacketPoolSize\"=dword:00000300\r\n"
        "\"Short\"=dword:1f\r\n"
        "@=\"default \\\"quoted\\\" C:\\\\dir\"\r\n"
        "\"Binary\"=hex:01,02,ff\r\n"
        "\"Expand\"=hex(2):25,00,41,00,25,00,00,00\r\n"
        "\"Multi\"=hex(7):61,00,00,00,62,00,00,00,00,00\r\n"
        "\"Continued\"=hex:01,02,\\\r\n"
        "  03,04\r\n"
        "\"Qword\"=hex(b):01,00,00,00,00,00,00,00\r\n"
        "\"Odd\"=hex(12345):aa\r\n"
        "\"Empty\"=hex:\r\n"
        "  \"Indented\" = \"x\" ; trailing comment\r\n"
        "[HKEY_CLASSES_ROOT\\CLSID\\{c47e21b9-83d5-4f0a-b6e2-19d8a5f03c72}\\InprocServer32]\r\n"
        "@=hex(2):25,00,00,00\r\n"
        "[HKEY_USERS\\.Default]\r\n";
    ASSERT_EQ(reg::loadText(text, "all.reg"), std::nullopt);
    const std::string params = "HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\VOK\\Parameters";
    EXPECT_EQ(reg::readDword(params, "packetpoolsize"), 768u);
    EXPECT_EQ(reg::readDword(params, "Short"), 0x1Fu);
    EXPECT_EQ(reg::readString(params, ""), "default \"quoted\" C:\\dir");
    EXPECT_EQ(reg::readValue(params, "")->data.size(), (23u + 1) * 2);
    EXPECT_EQ(reg::readValue(params, "Binary")->data, bytes({1, 2, 0xFF}));
    EXPECT_EQ(reg::readValue(params, "Binary")->type, ULONG(REG_BINARY));
    EXPECT_EQ(reg::readValue(params, "Expand")->type, ULONG(REG_EXPAND_SZ));
    EXPECT_EQ(reg::readString(params, "Expand"), "%A%");
    EXPECT_EQ(reg::readValue(params, "Multi")->type, ULONG(REG_MULTI_SZ));
    EXPECT_EQ(reg::readValue(params, "Multi")->data.size(), 10u);
    EXPECT_EQ(reg::readValue(params, "Continued")->data, bytes({1, 2, 3, 4}));
    EXPECT_EQ(reg::readValue(params, "Qword")->type, ULONG(REG_QWORD));
    EXPECT_EQ(reg::readValue(params, "Odd")->type, 0x12345u);
    EXPECT_TRUE(reg::readValue(params, "Empty")->data.empty());
    EXPECT_EQ(reg::readString(params, "Indented"), "x");
    EXPECT_EQ(reg::valueNames(params).front(), "PacketPoolSize");
    EXPECT_EQ(reg::readValue("\\Registry\\Machine\\Software\\Classes\\CLSID\\{c47e21b9-83d5-4f0a-b6e2-19d8a5f03c72}\\InprocServer32", "")->type,
              ULONG(REG_EXPAND_SZ));
    EXPECT_TRUE(reg::keyExists("\\Registry\\User\\.DEFAULT"));
}

TEST_F(RegFile, AcceptsUtf16AndUtf8WithBom)
{
    ASSERT_EQ(reg::loadText(utf16le(kHeader + "[HKEY_LOCAL_MACHINE\\A]\r\n\"V\"=dword:00000001\r\n"), "u16.reg"), std::nullopt);
    EXPECT_EQ(reg::readDword("HKEY_LOCAL_MACHINE\\A", "V"), 1u);
    ASSERT_EQ(reg::loadText("\xEF\xBB\xBF" + kHeader + "[HKEY_LOCAL_MACHINE\\B]\n\"N\xC3\xA4me\"=\"\xE2\x82\xAC\"\n", "u8.reg"),
              std::nullopt);
    EXPECT_EQ(reg::readString("HKEY_LOCAL_MACHINE\\B", "N\xC3\x84ME"), "\xE2\x82\xAC");  // Ä upcases
}

TEST_F(RegFile, RemovesKeysAndValues)
{
    ASSERT_EQ(reg::loadText(kHeader + "[HKEY_LOCAL_MACHINE\\A\\B\\C]\n\"Keep\"=dword:1\n\"Drop\"=dword:2\n[HKEY_LOCAL_MACHINE\\D]\n"),
              std::nullopt);
    ASSERT_EQ(reg::loadText(kHeader + "[-HKEY_LOCAL_MACHINE\\A\\B]\n[HKEY_LOCAL_MACHINE\\D]\n\"Drop\"=-\n"
                                      "[-HKEY_LOCAL_MACHINE\\Never\\There]\n"),
              std::nullopt);
    EXPECT_TRUE(reg::keyExists("HKEY_LOCAL_MACHINE\\A"));
    EXPECT_FALSE(reg::keyExists("HKEY_LOCAL_MACHINE\\A\\B"));
    ASSERT_EQ(reg::loadText(kHeader + "[HKEY_LOCAL_MACHINE\\D]\n\"Drop\"=dword:2\n\"Drop\"=-\n"), std::nullopt);
    EXPECT_TRUE(reg::valueNames("HKEY_LOCAL_MACHINE\\D").empty());
}

// A file that is refused: the line and a piece of the reason.
struct Refusal {
    const char* label;
    std::string text;
    unsigned line;
    const char* reason;
};

class Refused : public RegistryTest, public ::testing::WithParamInterface<Refusal> {};

TEST_P(Refused, ReportsLineAndReasonAndChangesNothing)
{
    const Refusal& r = GetParam();
    ASSERT_EQ(reg::loadText(kHeader + "[HKEY_LOCAL_MACHINE\\Existing]\n\"V\"=dword:1\n"
                                      "[HKEY_LOCAL_MACHINE\\Existing\\Sub]\n"),
              std::nullopt);
    const std::string before = reg::saveText().text;

    std::optional<reg::LoadError> error = reg::loadText(r.text, "bad.reg");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->line, r.line) << error->message();
    EXPECT_NE(error->reason.find(r.reason), std::string::npos) << error->message();
    EXPECT_EQ(error->message(), "bad.reg:" + std::to_string(r.line) + ": " + error->reason);
    EXPECT_EQ(reg::saveText().text, before) << "a refused file must leave the hive as it was";
}

// Each refused file first writes something valid, which must not survive.
const std::string kGood = kHeader + "\n[-HKEY_LOCAL_MACHINE\\Existing\\Sub]\n[HKEY_LOCAL_MACHINE\\New]\n\"X\"=dword:1\n";

INSTANTIATE_TEST_SUITE_P(
    Files, Refused,
    ::testing::Values(
        Refusal{"Empty", "", 1, "empty file"},
        Refusal{"MissingHeader", "[HKEY_LOCAL_MACHINE\\New]\n", 1, "missing header"},
        Refusal{"Regedit4", "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\New]\n", 1, "REGEDIT4"},
        Refusal{"ValueBeforeSection", kHeader + "\"X\"=dword:1\n", 2, "before any [key]"},
        Refusal{"UnknownRoot", kGood + "[HKEY_CURRENT_USER\\Software]\n", 6, "unknown root key \"HKEY_CURRENT_USER\""},
        Refusal{"ShortRoot", kGood + "[HKLM\\Software]\n", 6, "unknown root key"},
        Refusal{"UnterminatedSection", kGood + "[HKEY_LOCAL_MACHINE\\New\n", 6, "missing ']'"},
        Refusal{"EmptyComponent", kGood + "[HKEY_LOCAL_MACHINE\\New\\\\X]\n", 6, "empty key name component"},
        Refusal{"UnterminatedString", kGood + "\"Y\"=\"abc\n", 6, "unterminated string"},
        Refusal{"UnterminatedName", kGood + "\"Y=dword:1\n", 6, "unterminated string"},
        Refusal{"BadEscape", kGood + "\"Y\"=\"a\\nb\"\n", 6, "unknown escape"},
        Refusal{"BadHex", kGood + "\"Y\"=hex:01,zz\n", 6, "bad hex byte"},
        Refusal{"BadHexOnContinuation", kGood + "\"Y\"=hex:01,\\\n  02,\\\n  0x\n", 8, "bad hex"},
        Refusal{"TrailingComma", kGood + "\"Y\"=hex:01,\n", 6, "trailing ','"},
        Refusal{"ContinuationAtEnd", kGood + "\"Y\"=hex:01,\\\n", 6, "end of the file"},
        Refusal{"BadHexType", kGood + "\"Y\"=hex(q):01\n", 6, "bad value type"},
        Refusal{"DwordOutOfRange", kGood + "\"Y\"=dword:100000000\n", 6, "out of range"},
        Refusal{"DwordNotHex", kGood + "\"Y\"=dword:12xy\n", 6, "bad dword"},
        Refusal{"DwordEmpty", kGood + "\"Y\"=dword:\n", 6, "1 to 8 hex digits"},
        Refusal{"UnknownFormat", kGood + "\"Y\"=qword:1\n", 6, "unknown value format"},
        Refusal{"MissingEquals", kGood + "\"Y\" dword:1\n", 6, "expected '='"},
        Refusal{"JunkLine", kGood + "garbage\n", 6, "unrecognised line"},
        Refusal{"ValueInRemoval", kGood + "[-HKEY_LOCAL_MACHINE\\New]\n\"X\"=dword:1\n", 7, "removes its key"},
        Refusal{"RemoveRoot", kGood + "[-HKEY_LOCAL_MACHINE]\n", 6, "root key cannot be removed"},
        Refusal{"LinkWithOtherValues",
                kGood + "[HKEY_LOCAL_MACHINE\\L]\n\"SymbolicLinkValue\"=hex(6):5c,00\n\"Other\"=dword:1\n", 8,
                "holds only"},
        Refusal{"RelativeLinkTarget", kGood + "[HKEY_LOCAL_MACHINE\\L]\n\"SymbolicLinkValue\"=hex(6):41,00\n", 7,
                "absolute path"},
        Refusal{"LinkOverFullKey", kGood + "[HKEY_LOCAL_MACHINE\\Existing]\n\"SymbolicLinkValue\"=hex(6):5c,00\n", 6,
                "cannot become a symbolic link"},
        Refusal{"CreateBelowMissingLinkTarget",
                kGood + "[HKEY_LOCAL_MACHINE\\L]\n\"SymbolicLinkValue\"=hex(6):5c,00,58,00\n[HKEY_LOCAL_MACHINE\\L\\Sub]\n",
                8, "cannot create key HKEY_LOCAL_MACHINE\\L\\Sub: a symbolic link on the way has no valid target"},
        Refusal{"InvalidUtf8", kGood + "\"Y\"=\"\xC3\x28\"\n", 6, "neither UTF-8"},
        Refusal{"TooDeep", kGood + "[HKEY_LOCAL_MACHINE" + repeated("\\d", 513) + "]\n", 6, "deeper than 512 levels"},
        // The 100 KB file that once took minutes to load.
        Refusal{"FiftyThousandLevels", kGood + "[HKEY_LOCAL_MACHINE" + repeated("\\d", 50000) + "]\n", 6,
                "deeper than 512 levels"},
        Refusal{"TooDeepBelowClassesRoot", kGood + "[HKEY_CLASSES_ROOT" + repeated("\\d", 511) + "]\n", 6,
                "deeper than 512 levels"},
        Refusal{"NulInValueName", kGood + std::string("\"a\0b\"=dword:1\n", 15), 6, "value name holds a control character (U+0000)"},
        Refusal{"NewlineEscapeFreeControlInKeyName", kGood + "[HKEY_LOCAL_MACHINE\\a\x01]\n", 6,
                "key name holds a control character (U+0001)"},
        Refusal{"UnpairedHighSurrogateInKeyName",
                utf16le(kGood + "[HKEY_LOCAL_MACHINE\\") + std::string("\x3D\xD8", 2) + utf16le("]\n").substr(2), 6,
                "unpaired surrogate"},
        Refusal{"UnpairedLowSurrogate", utf16le(kGood + "\"") + std::string("\x00\xDC", 2) + utf16le("\"=dword:1\n").substr(2),
                6, "unpaired surrogate"},
        Refusal{"HighSurrogateAtTheEnd", utf16le(kGood) + std::string("\x00\xD8", 2), 6, "unpaired surrogate"},
        Refusal{"LinkLoop",
                kGood + "[HKEY_LOCAL_MACHINE\\L1]\n\"SymbolicLinkValue\"=hex(6):" + linkBytes("\\Registry\\Machine\\L2") +
                    "\n[HKEY_LOCAL_MACHINE\\L2]\n\"SymbolicLinkValue\"=hex(6):" + linkBytes("\\Registry\\Machine\\L1") +
                    "\n[HKEY_LOCAL_MACHINE\\L1\\Sub]\n",
                10, "cannot create key HKEY_LOCAL_MACHINE\\L1\\Sub: symbolic links on the way loop"},
        Refusal{"BigEndianUtf16", std::string("\xFE\xFF\0W", 4), 1, "big-endian"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return std::string(info.param.label); });

TEST_F(RegFile, MissingFileIsReported)
{
    std::optional<reg::LoadError> error = reg::loadFile("/nonexistent/dir/x.reg");
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->line, 0u);
    EXPECT_EQ(error->file, "/nonexistent/dir/x.reg");
}

TEST_F(RegFile, RoundTripOfEveryValueType)
{
    createPath(u"\\Registry\\Machine\\Software\\Types");
    HANDLE h = nullptr;
    ASSERT_EQ(open(&h, u"\\Registry\\Machine\\Software\\Types"), STATUS_SUCCESS);
    std::vector<std::uint8_t> longBinary;
    for (int i = 0; i < 300; ++i) longBinary.push_back(std::uint8_t(i * 7));
    const ULONG dword = 0xDEADBEEF;
    const ULONGLONG qword = 0x0102030405060708ULL;
    const char16_t multi[] = u"one\0two\0";
    const char16_t unterminated[] = {u'a', u'b'};
    struct {
        std::u16string name;
        ULONG type;
        std::vector<std::uint8_t> data;
    } values[] = {
        {u"", REG_SZ, bytesOf(u"the default", true)},
        {u"Sz", REG_SZ, bytesOf(u"quote \" backslash \\ ; = [x] \u00e9\u4e2d", true)},
        {u"SzUnterminated", REG_SZ, bytesOf(std::u16string(unterminated, 2), false)},
        {u"SzWithNewline", REG_SZ, bytesOf(u"line\nbreak", true)},
        {u"SzEmpty", REG_SZ, bytesOf(u"", true)},
        {u"Expand", REG_EXPAND_SZ, bytesOf(u"%Systemroot%\\system32", true)},
        {u"Binary", REG_BINARY, longBinary},
        {u"BinaryEmpty", REG_BINARY, {}},
        {u"Dword", REG_DWORD, std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&dword),
                                                         reinterpret_cast<const std::uint8_t*>(&dword) + 4)},
        {u"DwordShort", REG_DWORD, {1, 2}},
        {u"BigEndian", REG_DWORD_BIG_ENDIAN, {0, 0, 0, 1}},
        {u"LinkValueOnPlainKey", REG_LINK, bytesOf(u"\\Registry\\Machine\\X", false)},
        {u"Multi", REG_MULTI_SZ, bytesOf(std::u16string(multi, sizeof multi / 2), false)},
        {u"Qword", REG_QWORD, std::vector<std::uint8_t>(reinterpret_cast<const std::uint8_t*>(&qword),
                                                         reinterpret_cast<const std::uint8_t*>(&qword) + 8)},
        {u"None", REG_NONE, {9}},
        {u"ResourceList", REG_RESOURCE_LIST, {1, 2, 3}},
        {u"Custom", 0xABCDEF01, {4, 5}},
        {u"Name \"with\" \\ and \u00fc", REG_DWORD, {1, 0, 0, 0}},
    };
    for (const auto& v : values)
        ASSERT_EQ(setValue(h, v.name, v.type, v.data.data(), ULONG(v.data.size())), STATUS_SUCCESS);
    ZwClose(h);
    createPath(u"\\Registry\\Machine\\Software\\Types\\Empty Sub [1]");
    HANDLE user = nullptr;
    ASSERT_EQ(create(&user, u"\\Registry\\User\\.Default"), STATUS_SUCCESS);
    ASSERT_EQ(setDword(user, u"U", 1), STATUS_SUCCESS);
    ZwClose(user);

    reg::SaveResult first = reg::saveText();
    ASSERT_TRUE(first) << first.error;
    reg::reset();
    ASSERT_EQ(reg::loadText(first.text, "saved.reg"), std::nullopt) << first.text;
    for (const auto& v : values) {
        std::optional<reg::Value> got =
            reg::readValue("\\Registry\\Machine\\Software\\Types", utf8(v.name));
        ASSERT_TRUE(got.has_value());
        EXPECT_EQ(got->type, v.type);
        EXPECT_EQ(got->data, v.data);
    }
    std::vector<std::string> names = reg::valueNames("\\Registry\\Machine\\Software\\Types");
    ASSERT_EQ(names.size(), std::size(values));
    EXPECT_EQ(names[1], "Sz") << "values keep their order";
    EXPECT_TRUE(reg::keyExists("\\Registry\\Machine\\Software\\Types\\Empty Sub [1]"));
    EXPECT_EQ(reg::readDword("HKEY_USERS\\.Default", "U"), 1u);
    EXPECT_EQ(reg::saveText().text, first.text) << "saving is deterministic";
}

TEST_F(RegFile, LinkKeysRoundTrip)
{
    const std::string text = kHeader +
                             "\n[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\VOK\\Parameters]\n"
                             "\"Version\"=dword:00000002\n"
                             "\n[HKEY_LOCAL_MACHINE\\Software\\Public\\VOK\\Parameters]\n"
                             // \Registry\Machine\System\CurrentControlSet\Services\VOK\Parameters
                             "\"SymbolicLinkValue\"=hex(6):5c,00,52,00,65,00,67,00,69,00,73,00,74,00,72,00,79,00,5c,00,\\\n"
                             "  4d,00,61,00,63,00,68,00,69,00,6e,00,65,00,5c,00,53,00,79,00,73,00,74,00,65,00,\\\n"
                             "  6d,00,5c,00,43,00,75,00,72,00,72,00,65,00,6e,00,74,00,43,00,6f,00,6e,00,74,00,\\\n"
                             "  72,00,6f,00,6c,00,53,00,65,00,74,00,5c,00,53,00,65,00,72,00,76,00,69,00,63,00,\\\n"
                             "  65,00,73,00,5c,00,56,00,4f,00,4b,00,5c,00,50,00,61,00,72,00,61,00,6d,00,65,00,\\\n"
                             "  74,00,65,00,72,00,73,00\n";
    ASSERT_EQ(reg::loadText(text, "links.reg"), std::nullopt);
    const char* link = "HKEY_LOCAL_MACHINE\\Software\\Public\\VOK\\Parameters";
    EXPECT_TRUE(reg::isLink(link));
    EXPECT_EQ(reg::linkTarget(link), "\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VOK\\Parameters");
    EXPECT_EQ(reg::readDword(link, "Version"), 2u);

    // Writing through the link lands in the target, not in the link's section.
    ASSERT_EQ(reg::loadText(kHeader + "[HKEY_LOCAL_MACHINE\\Software\\Public\\VOK\\Parameters\\Order]\n"), std::nullopt);
    EXPECT_TRUE(reg::keyExists("HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\VOK\\Parameters\\Order"));

    reg::SaveResult saved = reg::saveText();
    ASSERT_TRUE(saved) << saved.error;
    EXPECT_NE(saved.text.find("[HKEY_LOCAL_MACHINE\\Software\\Public\\VOK\\Parameters]\n"
                              "\"SymbolicLinkValue\"=hex(6):5c,00,52,00"),
              std::string::npos)
        << saved.text;
    reg::reset();
    ASSERT_EQ(reg::loadText(saved.text, "again.reg"), std::nullopt);
    EXPECT_TRUE(reg::isLink(link));
    EXPECT_TRUE(reg::keyExists(std::string(link) + "\\Order"));
    EXPECT_EQ(reg::saveText().text, saved.text);

    // Removing the link's section removes the link, not its target.
    ASSERT_EQ(reg::loadText(kHeader + "[-" + link + "]\n"), std::nullopt);
    EXPECT_FALSE(reg::keyExists(link));
    EXPECT_EQ(reg::readDword("HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\VOK\\Parameters", "Version"), 2u);
}

TEST_F(RegFile, ExactTextOfASmallHive)
{
    createPath(u"\\Registry\\Machine\\Software\\b");
    createPath(u"\\Registry\\Machine\\Software\\A");
    HANDLE h = nullptr;
    ASSERT_EQ(open(&h, u"\\Registry\\Machine\\Software\\A"), STATUS_SUCCESS);
    ASSERT_EQ(setDword(h, u"Z", 0x10), STATUS_SUCCESS);
    ASSERT_EQ(setString(h, u"", u"C:\\x"), STATUS_SUCCESS);
    const UCHAR bin[] = {0xAB, 0x01};
    ASSERT_EQ(setValue(h, u"Bin", REG_BINARY, bin, 2), STATUS_SUCCESS);
    ASSERT_EQ(setString(h, u"E", u"%x%", REG_EXPAND_SZ), STATUS_SUCCESS);
    ZwClose(h);
    EXPECT_EQ(reg::saveText().text,
              "Windows Registry Editor Version 5.00\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\Software\\A]\n"
              "\"Z\"=dword:00000010\n"
              "@=\"C:\\\\x\"\n"
              "\"Bin\"=hex:ab,01\n"
              "\"E\"=hex(2):25,00,78,00,25,00,00,00\n"
              "\n"
              "[HKEY_LOCAL_MACHINE\\Software\\b]\n"
              "\n");
    EXPECT_EQ(reg::saveText("HKEY_LOCAL_MACHINE\\Software\\b").text,
              "Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\Software\\b]\n\n");
    EXPECT_FALSE(reg::saveText("\\Registry\\Machine\\Nope"));
}

TEST_F(RegFile, SaveAndLoadThroughFiles)
{
    ASSERT_EQ(reg::loadText(kHeader + "[HKEY_LOCAL_MACHINE\\F]\n\"V\"=dword:5\n"), std::nullopt);
    std::filesystem::path file = std::filesystem::temp_directory_path() /
                                 ("vok-registry-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + ".reg");
    ASSERT_EQ(reg::saveFile(file), std::nullopt);
    reg::reset();
    ASSERT_EQ(reg::loadFile(file), std::nullopt);
    EXPECT_EQ(reg::readDword("HKEY_LOCAL_MACHINE\\F", "V"), 5u);
    std::filesystem::remove(file);
}

}  // namespace

namespace {

// The deepest key a file may name, with a value, and the empty keys on the
// way: it loads, and its file is written back without a section per level.
TEST_F(RegFile, DeepestKeyLoadsAndSavesCompactly)
{
    const std::string deepest = "HKEY_LOCAL_MACHINE" + repeated("\\level", 512);
    const std::string file = kHeader + "\n[" + deepest + "]\n\"V\"=dword:00000007\n\n";
    ASSERT_EQ(reg::loadText(file), std::nullopt);
    EXPECT_EQ(reg::readDword(deepest, "V"), 7u);
    EXPECT_EQ(reg::saveText().text, file);
    // One level more through the Zw routines is refused as well.
    HANDLE h = nullptr;
    std::u16string wide = u"\\Registry\\Machine";
    for (int i = 0; i < 512; ++i) wide += u"\\level";
    EXPECT_EQ(create(&h, wide + u"\\x"), STATUS_INVALID_PARAMETER);
}

// Many values in one key and many subkeys below it: each is found, the
// enumeration gives them in order, and a save loads back to the same text.
TEST_F(RegFile, ManyValuesAndSubkeysRoundTrip)
{
    constexpr int kCount = 5000;
    std::string file = kHeader + "\n[HKEY_LOCAL_MACHINE\\Many]\n";
    for (int i = 0; i < kCount; ++i) file += "\"v" + std::to_string(i) + "\"=dword:" + std::to_string(i % 10) + "\n";
    for (int i = 0; i < kCount; ++i) file += "[HKEY_LOCAL_MACHINE\\Many\\k" + std::to_string(i) + "]\n";
    ASSERT_EQ(reg::loadText(file), std::nullopt);
    EXPECT_EQ(reg::readDword("HKEY_LOCAL_MACHINE\\Many", "V1234"), 4u);

    HANDLE h = nullptr;
    ASSERT_EQ(open(&h, u"\\Registry\\Machine\\Many"), STATUS_SUCCESS);
    std::vector<std::u16string> expected;
    for (int i = 0; i < kCount; ++i) {
        std::string n = "K" + std::to_string(i);
        expected.emplace_back(n.begin(), n.end());
    }
    std::sort(expected.begin(), expected.end());
    UCHAR buffer[256];
    ULONG length = 0;
    for (ULONG i = 0; i < ULONG(kCount); ++i) {
        ASSERT_EQ(ZwEnumerateKey(h, i, KeyBasicInformation, buffer, sizeof buffer, &length), STATUS_SUCCESS);
        auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
        std::u16string name = nameAt(info, FIELD_OFFSET(KEY_BASIC_INFORMATION, Name), info->NameLength);
        for (char16_t& c : name) c = c == u'k' ? u'K' : c;
        ASSERT_EQ(name, expected[i]) << "subkey " << i;
        ASSERT_EQ(ZwEnumerateValueKey(h, i, KeyValueBasicInformation, buffer, sizeof buffer, &length), STATUS_SUCCESS);
        auto* value = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer);
        const std::string valueName = "v" + std::to_string(i);
        ASSERT_EQ(nameAt(value, FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name), value->NameLength),
                  std::u16string(valueName.begin(), valueName.end()));
    }
    EXPECT_EQ(ZwEnumerateKey(h, kCount, KeyBasicInformation, buffer, sizeof buffer, &length), STATUS_NO_MORE_ENTRIES);
    ZwClose(h);

    const std::string saved = reg::saveText().text;
    reg::reset();
    ASSERT_EQ(reg::loadText(saved), std::nullopt);
    EXPECT_EQ(reg::saveText().text, saved);
}

// Only regular files are read: a FIFO is refused at once instead of
// blocking until a writer comes, and so is a directory.
TEST_F(RegFile, OnlyRegularFilesAreRead)
{
    const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                      ("vok-regfile-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::filesystem::path fifo = dir / "fifo.reg";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    for (const std::filesystem::path& p : {fifo, dir}) {
        std::optional<reg::LoadError> error = reg::loadFile(p);
        ASSERT_TRUE(error.has_value()) << p;
        EXPECT_EQ(error->line, 0u);
        EXPECT_EQ(error->reason, "not a regular file") << p;
    }
    std::filesystem::remove_all(dir);
}

}  // namespace
