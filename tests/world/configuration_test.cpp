// Protocol configuration: the parameter types against the registry value types.
#include <gtest/gtest.h>
#include <nt/ndis.h>
#include <platform/registry.h>
#include <platform/verifier.h>

#include <string>

namespace {

struct Name {
    std::u16string text;
    NDIS_STRING s;
    explicit Name(std::u16string t) : text(std::move(t))
    {
        s.Length = s.MaximumLength = static_cast<USHORT>(text.size() * 2);
        s.Buffer = text.data();
    }
};

std::string narrow(const NDIS_STRING& s)
{
    std::string out;
    for (USHORT i = 0; i < s.Length / 2; ++i) out.push_back(s.Buffer[i] == 0 ? '|' : static_cast<char>(s.Buffer[i]));
    return out;
}

class Configuration : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::registry::reset();
        ASSERT_FALSE(platform::registry::loadText(
            "Windows Registry Editor Version 5.00\n\n"
            "[HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\{A}\\Parameters\\P]\n"
            "\"Dword\"=dword:0000002a\n"
            "\"Text\"=\"hello\"\n"
            "\"Number\"=\"123\"\n"
            "\"Hex\"=\"1f\"\n"
            "\"Multi\"=hex(7):61,00,00,00,62,00,63,00,00,00,00,00\n"
            "\"Blob\"=hex:01,02,03\n"));
        Name path(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\{A}\\Parameters\\P");
        NDIS_STATUS status;
        NdisOpenProtocolConfiguration(&status, &handle, &path.s);
        ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    }
    void TearDown() override
    {
        if (handle != nullptr) NdisCloseConfiguration(handle);
        platform::registry::reset();
    }
    PNDIS_CONFIGURATION_PARAMETER read(const char16_t* keyword, NDIS_PARAMETER_TYPE type, NDIS_STATUS* status)
    {
        Name k(keyword);
        PNDIS_CONFIGURATION_PARAMETER p;
        NdisReadConfiguration(status, &p, handle, &k.s, type);
        return p;
    }
    NDIS_HANDLE handle = nullptr;
};

TEST_F(Configuration, ValuesByParameterType)
{
    NDIS_STATUS status;
    EXPECT_EQ(read(u"Dword", NdisParameterInteger, &status)->ParameterData.IntegerData, 42u);
    EXPECT_EQ(read(u"Number", NdisParameterInteger, &status)->ParameterData.IntegerData, 123u);
    EXPECT_EQ(read(u"Hex", NdisParameterHexInteger, &status)->ParameterData.IntegerData, 0x1fu);
    EXPECT_EQ(narrow(read(u"Text", NdisParameterString, &status)->ParameterData.StringData), "hello");
    EXPECT_EQ(narrow(read(u"Multi", NdisParameterString, &status)->ParameterData.StringData), "a");
    EXPECT_EQ(narrow(read(u"Multi", NdisParameterMultiString, &status)->ParameterData.StringData), "a|bc|");
    auto* blob = read(u"Blob", NdisParameterBinary, &status);
    ASSERT_EQ(status, NDIS_STATUS_SUCCESS);
    EXPECT_EQ(blob->ParameterData.BinaryData.Length, 3);
}

TEST_F(Configuration, MissingOrMismatchedValuesFail)
{
    struct Case {
        const char16_t* keyword;
        NDIS_PARAMETER_TYPE type;
    } cases[] = {{u"Absent", NdisParameterString},
                 {u"Text", NdisParameterInteger},
                 {u"Dword", NdisParameterString},
                 {u"Blob", NdisParameterMultiString}};
    for (const Case& c : cases) {
        NDIS_STATUS status;
        EXPECT_EQ(read(c.keyword, c.type, &status), nullptr);
        EXPECT_EQ(status, NDIS_STATUS_FAILURE);
    }
}

TEST(ConfigurationOpen, MissingKeyFailsAndLeavesNothing)
{
    platform::registry::reset();
    Name path(u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\{NONE}\\Parameters\\P");
    NDIS_STATUS status;
    NDIS_HANDLE handle;
    NdisOpenProtocolConfiguration(&status, &handle, &path.s);
    EXPECT_EQ(status, NDIS_STATUS_FAILURE);
    EXPECT_EQ(handle, nullptr);
}

}  // namespace
