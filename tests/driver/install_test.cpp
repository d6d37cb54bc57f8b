// Installation state: the removal mark, the public parameter links, the
// notify object's COM paths.
#include <gtest/gtest.h>
#include <platform/registry.h>

#include "install.h"
#include "registry_fixture.h"

namespace reg = platform::registry;
using vok_test::kServicePath;

namespace {

const char* kPublic = "\\Registry\\Machine\\Software\\Orvindale\\VOK\\Parameters";
const char* kPublicOrder = "\\Registry\\Machine\\Software\\Orvindale\\VOK\\Parameters\\Order";

// The installer's state: the public parameters (and their Order) linked to
// the service's own parameters, which have Order and Adapters subkeys.
const char* kInstalled =
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK]\n"
    "\"DeleteFlag\"=dword:00000000\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters]\n"
    "\"PacketPoolSize\"=dword:00000300\n"
    "\"Note\"=\"kept\"\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters\\Order]\n"
    "\"Count\"=dword:00000002\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters\\Order\\First]\n"
    "\"Name\"=\"alpha\"\n"
    "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters\\Adapters\\{A1}]\n"
    "\"enum\"=dword:00000001\n";

// A link key's section: SymbolicLinkValue as UTF-16 without a terminator.
std::string linkSection(const std::string& keyPath, const std::u16string& target)
{
    std::string hex;
    for (char16_t c : target) {
        char bytes[8];
        std::snprintf(bytes, sizeof bytes, "%02x,%02x,", unsigned(c & 0xFF), unsigned(c >> 8));
        hex += bytes;
    }
    if (!hex.empty()) hex.pop_back();
    return "[" + keyPath + "]\n\"SymbolicLinkValue\"=hex(6):" + hex + "\n";
}

}  // namespace

class Install : public vok_test::DriverRegistryTest {
protected:
    void installWithLinks()
    {
        load(std::string(kInstalled) +
             linkSection("HKEY_LOCAL_MACHINE\\Software\\Orvindale\\VOK\\Parameters",
                         u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters"));
        ASSERT_TRUE(reg::isLink(kPublic));
    }
};

TEST_F(Install, ClearRemovesTheFlagAndTheLinksButNotTheirTargets)
{
    installWithLinks();
    EXPECT_EQ(DrvClearUninstallState(), 0u);
    EXPECT_FALSE(reg::readValue(kServicePath, "DeleteFlag"));
    EXPECT_FALSE(reg::keyExists(kPublic));
    EXPECT_EQ(reg::readDword(std::string(kServicePath) + "\\Parameters", "PacketPoolSize"), 0x300u);
}

TEST_F(Install, ClearLeavesARealPublicKeyAlone)
{
    load("[HKEY_LOCAL_MACHINE\\Software\\Orvindale\\VOK\\Parameters]\n\"A\"=dword:00000001\n");
    EXPECT_EQ(DrvClearUninstallState(), 0u);
    EXPECT_EQ(reg::readDword(kPublic, "A"), 1u);
}

// Under a real public key, an Order that is a link is removed at start;
// a key whose "SymbolicLinkValue" is not a link value is no link and stays.
TEST_F(Install, ClearRemovesAnOrderLinkAndKeepsWhatOnlyLooksLikeOne)
{
    load(std::string(kInstalled) + "[HKEY_LOCAL_MACHINE\\Software\\Orvindale\\VOK\\Parameters]\n\"A\"=dword:00000001\n" +
         linkSection("HKEY_LOCAL_MACHINE\\Software\\Orvindale\\VOK\\Parameters\\Order",
                     u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters\\Order"));
    ASSERT_TRUE(reg::isLink(kPublicOrder));
    EXPECT_EQ(DrvClearUninstallState(), 0u);
    EXPECT_FALSE(reg::keyExists(kPublicOrder));
    EXPECT_EQ(reg::readDword(kPublic, "A"), 1u);
    EXPECT_EQ(reg::readDword(std::string(kServicePath) + "\\Parameters\\Order", "Count"), 2u);

    load("[HKEY_LOCAL_MACHINE\\Software\\Orvindale\\VOK\\Parameters\\Order]\n"
         "\"SymbolicLinkValue\"=\"\\\\Registry\\\\Machine\\\\Elsewhere\"\n");
    ASSERT_FALSE(reg::isLink(kPublicOrder));
    HANDLE key = nullptr;
    EXPECT_EQ(DrvOpenLinkKey(u"\\Registry\\Machine\\Software\\Orvindale\\VOK\\Parameters\\Order", &key, nullptr, 0),
              STATUS_UNSUCCESSFUL);
    EXPECT_EQ(DrvClearUninstallState(), 0u);
    EXPECT_TRUE(reg::keyExists(kPublicOrder));
    EXPECT_TRUE(reg::keyExists(kPublic));
}

TEST_F(Install, PrepareTurnsTheLinkIntoACopyWithoutAdapters)
{
    installWithLinks();
    DrvPrepareUninstall();
    EXPECT_FALSE(reg::isLink(kPublic));
    EXPECT_EQ(reg::readDword(kPublic, "PacketPoolSize"), 0x300u);
    EXPECT_EQ(reg::readString(kPublic, "Note"), "kept");
    EXPECT_EQ(reg::readDword(kPublicOrder, "Count"), 2u);
    EXPECT_EQ(reg::readString(std::string(kPublicOrder) + "\\First", "Name"), "alpha");
    EXPECT_FALSE(reg::keyExists(std::string(kPublic) + "\\Adapters"));
    EXPECT_EQ(reg::readDword(kServicePath, "DeleteFlag"), 1u);
    // The service's own parameters are untouched.
    EXPECT_TRUE(reg::keyExists(std::string(kServicePath) + "\\Parameters\\Adapters\\{A1}"));
}

TEST_F(Install, PrepareWithoutALinkChangesNothing)
{
    load(kInstalled);
    DrvPrepareUninstall();
    EXPECT_FALSE(reg::keyExists(kPublic));
    EXPECT_EQ(reg::readDword(kServicePath, "DeleteFlag"), 0u);
}

TEST_F(Install, CopyKeepsValuesLargerThanItsFirstBuffer)
{
    std::string big = std::string(kInstalled) +
                      "[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters]\n\"Big\"=hex:";
    for (int i = 0; i < 1000; ++i) big += (i ? ",7f" : "7f");
    big += "\n\"After\"=dword:00000005\n";
    load(big + linkSection("HKEY_LOCAL_MACHINE\\Software\\Orvindale\\VOK\\Parameters",
                           u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters"));
    DrvPrepareUninstall();
    auto copied = reg::readValue(kPublic, "Big");
    ASSERT_TRUE(copied);
    EXPECT_EQ(copied->data.size(), 1000u);
    EXPECT_EQ(reg::readDword(kPublic, "After"), 5u);
}

TEST_F(Install, CopyStopsAtALinkLoop)
{
    // A link inside the tree pointing back at the tree's root.
    installWithLinks();
    load(linkSection("HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters\\Loop",
                     u"\\Registry\\Machine\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters"));
    DrvPrepareUninstall();
    EXPECT_EQ(reg::readDword(kPublic, "PacketPoolSize"), 0x300u);
    EXPECT_EQ(reg::readDword(kServicePath, "DeleteFlag"), 1u);
}

TEST_F(Install, RepairRewritesOnlyTheKeysThatExist)
{
    load("[HKEY_LOCAL_MACHINE\\Software\\Classes\\TypeLib\\{5D0A7C31-2E64-4B9F-A1C8-3F72E90B6D14}\\1.0\\HELPDIR]\n"
         "@=\"C:\\\\old\"\n");
    DrvRepairNotifyObjectRegistration();
    auto help = reg::readValue(
        "\\Registry\\Machine\\Software\\Classes\\TypeLib\\{5D0A7C31-2E64-4B9F-A1C8-3F72E90B6D14}\\1.0\\HELPDIR", "");
    ASSERT_TRUE(help);
    EXPECT_EQ(help->type, ULONG(REG_EXPAND_SZ));
    EXPECT_EQ(help->data.size(), 44u);
    EXPECT_EQ(reg::readString(
                  "\\Registry\\Machine\\Software\\Classes\\TypeLib\\{5D0A7C31-2E64-4B9F-A1C8-3F72E90B6D14}\\1.0\\HELPDIR",
                  ""),
              "%Systemroot%\\system32");
    EXPECT_FALSE(reg::keyExists(
        "\\Registry\\Machine\\Software\\Classes\\TypeLib\\{5D0A7C31-2E64-4B9F-A1C8-3F72E90B6D14}\\1.0\\0\\win32"));
    EXPECT_FALSE(reg::keyExists(
        "\\Registry\\Machine\\Software\\Classes\\CLSID\\{c47e21b9-83d5-4f0a-b6e2-19d8a5f03c72}\\InprocServer32"));
}

TEST_F(Install, RepairWritesTheDllPathInBothServerKeys)
{
    load("[HKEY_LOCAL_MACHINE\\Software\\Classes\\TypeLib\\{5D0A7C31-2E64-4B9F-A1C8-3F72E90B6D14}\\1.0\\0\\win32]\n"
         "[HKEY_LOCAL_MACHINE\\Software\\Classes\\CLSID\\{c47e21b9-83d5-4f0a-b6e2-19d8a5f03c72}\\InprocServer32]\n");
    DrvRepairNotifyObjectRegistration();
    for (const char* key :
         {"\\Registry\\Machine\\Software\\Classes\\TypeLib\\{5D0A7C31-2E64-4B9F-A1C8-3F72E90B6D14}\\1.0\\0\\win32",
          "\\Registry\\Machine\\Software\\Classes\\CLSID\\{c47e21b9-83d5-4f0a-b6e2-19d8a5f03c72}\\InprocServer32"}) {
        auto value = reg::readValue(key, "");
        ASSERT_TRUE(value) << key;
        EXPECT_EQ(value->type, ULONG(REG_EXPAND_SZ));
        EXPECT_EQ(value->data.size(), 70u);  // 34 characters and the terminating zero
        EXPECT_EQ(reg::readString(key, ""), "%Systemroot%\\system32\\vokinobj.dll");
    }
}
