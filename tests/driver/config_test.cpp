// Tuning parameters, the registry routines and the fixed-binding mark.
#include <gtest/gtest.h>
#include <platform/registry.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "config.h"
#include "registry_fixture.h"

using vok_test::kParametersPath;
namespace reg = platform::registry;

class Parameters : public vok_test::DriverRegistryTest {};

TEST_F(Parameters, FirstStartWritesEveryDefault)
{
    ASSERT_EQ(DrvReadParameters(), StatusSuccess);
    const struct {
        const char* name;
        ULONG value;
        ULONG DriverContext::*field;
    } expected[] = {
        {"PacketPoolSize", 768, &DriverContext::packetPoolSize},
        {"FragmentPoolSize", 1536, &DriverContext::fragmentPoolSize},
        {"MaximumPlugins", 24, &DriverContext::maximumPlugins},
        {"FilterAttachLimit", 20000, &DriverContext::filterAttachLimit},
        {"MtuAdjustment", 0, &DriverContext::mtuAdjustment},
        {"VerifyBindings", 1, &DriverContext::verifyBindings},
        {"LockBinding", 0, &DriverContext::lockBinding},
        {"MtuAdjustmentWan", 0, &DriverContext::mtuAdjustmentWan},
        {"ForcePluginDetach", 0, &DriverContext::forcePluginDetach},
        {"DisableTaskOffload", 0, &DriverContext::disableTaskOffload},
        {"IndicatePacket", 0, &DriverContext::indicatePacket},
        {"SchedulePacketReEnter", 1, &DriverContext::schedulePacketReEnter},
    };
    std::vector<std::string> names;
    for (const auto& e : expected) {
        names.push_back(e.name);
        auto value = reg::readValue(kParametersPath, e.name);
        ASSERT_TRUE(value) << e.name;
        EXPECT_EQ(value->type, ULONG(REG_DWORD)) << e.name;
        EXPECT_EQ(reg::readDword(kParametersPath, e.name), e.value) << e.name;
        EXPECT_EQ(DrvContext->*e.field, e.value) << e.name;
    }
    EXPECT_EQ(reg::valueNames(kParametersPath), names);  // exactly these, in reading order
    EXPECT_EQ(DrvContext->receivePacketEnabled, 1u);
}

TEST_F(Parameters, StoredValuesAreTakenAndOthersKept)
{
    load("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters]\n"
         "\"MtuAdjustment\"=dword:00000028\n"
         "\"ForcePluginDetach\"=dword:00000001\n");
    ASSERT_EQ(DrvReadParameters(), StatusSuccess);
    EXPECT_EQ(DrvContext->mtuAdjustment, 40u);
    EXPECT_EQ(DrvContext->forcePluginDetach, 1u);
    EXPECT_EQ(DrvContext->packetPoolSize, 768u);
    EXPECT_EQ(reg::readDword(kParametersPath, "MtuAdjustment"), 40u);
}

TEST_F(Parameters, OversizedValueIsReplacedByItsDefault)
{
    load("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters]\n"
         "\"PacketPoolSize\"=hex:00,10,00,00,00,00,00,00\n");
    ASSERT_EQ(DrvReadParameters(), StatusSuccess);
    EXPECT_EQ(DrvContext->packetPoolSize, 768u);
    auto value = reg::readValue(kParametersPath, "PacketPoolSize");
    ASSERT_TRUE(value);
    EXPECT_EQ(value->type, ULONG(REG_DWORD));
    EXPECT_EQ(reg::readDword(kParametersPath, "PacketPoolSize"), 768u);
}

TEST_F(Parameters, ShortStringIsTakenAsItsBytes)
{
    // A value is taken as stored whatever its type when it fits in 4 bytes:
    // a string arrives as 8-bit text.
    load("[HKEY_LOCAL_MACHINE\\SYSTEM\\CurrentControlSet\\Services\\VOK\\Parameters]\n"
         "\"MaximumPlugins\"=\"ab\"\n");
    ASSERT_EQ(DrvReadParameters(), StatusSuccess);
    EXPECT_EQ(DrvContext->maximumPlugins, ULONG('a' | 'b' << 8));
}

class RegistryRoutines : public vok_test::DriverRegistryTest {};

TEST_F(RegistryRoutines, OpenPathCreatesEveryComponent)
{
    HANDLE key = nullptr;
    EXPECT_EQ(DrvRegOpenKey(DRV_HKEY_LOCAL_MACHINE, "Software\\A\\B", &key), 1u);
    ASSERT_EQ(DrvRegOpenPath(DRV_HKEY_LOCAL_MACHINE, "Software\\A\\B", &key), 0u);
    EXPECT_TRUE(reg::keyExists("\\Registry\\Machine\\Software\\A\\B"));
    HANDLE child = nullptr;
    ASSERT_EQ(DrvRegCreateKey(key, "C\\D", &child), 0u);  // relative to an open key
    EXPECT_TRUE(reg::keyExists("\\Registry\\Machine\\Software\\A\\B\\C\\D"));
    EXPECT_EQ(DrvRegCloseKey(child), 0u);
    char name[8];
    EXPECT_EQ(DrvRegEnumKey(key, 0, name, sizeof name), 0u);
    EXPECT_STREQ(name, "C");
    EXPECT_EQ(DrvRegEnumKey(key, 1, name, sizeof name), 1u);
    EXPECT_EQ(DrvRegCloseKey(key), 0u);
}

TEST_F(RegistryRoutines, AbsolutePathIsLimited)
{
    std::string longPath = "Software\\" + std::string(260, 'x');
    HANDLE key = nullptr;
    EXPECT_EQ(DrvRegOpenKey(DRV_HKEY_LOCAL_MACHINE, longPath.c_str(), &key), 1u);
    EXPECT_EQ(DrvRegOpenPath(DRV_HKEY_LOCAL_MACHINE, longPath.c_str(), &key), 1u);
}

TEST_F(RegistryRoutines, QueryReportsTheSizeItNeeds)
{
    HANDLE key = nullptr;
    ASSERT_EQ(DrvRegOpenPath(DRV_HKEY_LOCAL_MACHINE, "Software\\Q", &key), 0u);
    ASSERT_EQ(DrvRegSetValue(key, "text", REG_SZ, "hello", 6), 0u);  // widened, with its zero
    const UCHAR blob[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    ASSERT_EQ(DrvRegSetValue(key, "blob", REG_BINARY, blob, sizeof blob), 0u);
    EXPECT_EQ(reg::readString("\\Registry\\Machine\\Software\\Q", "text"), "hello");

    ULONG type = 0, size = 6;
    char text[6];
    ASSERT_EQ(DrvRegQueryValue(key, "text", &type, text, &size), 0u);
    EXPECT_EQ(type, ULONG(REG_SZ));
    EXPECT_EQ(size, 6u);  // characters
    EXPECT_STREQ(text, "hello");

    size = 3;
    EXPECT_EQ(DrvRegQueryValue(key, "text", &type, text, &size), 1u);
    EXPECT_EQ(size, 6u);
    UCHAR bytes[10] = {};
    size = 4;
    EXPECT_EQ(DrvRegQueryValue(key, "blob", &type, bytes, &size), 1u);
    EXPECT_EQ(size, 10u);  // bytes
    ASSERT_EQ(DrvRegQueryValue(key, "blob", &type, bytes, &size), 0u);
    EXPECT_EQ(std::memcmp(bytes, blob, sizeof blob), 0);
    size = 4;
    EXPECT_EQ(DrvRegQueryValue(key, "missing", &type, bytes, &size), 1u);
    EXPECT_EQ(DrvRegCloseKey(key), 0u);
}

// The network configuration value: count at 4, entries from 8, each a
// 24-byte header with the flags in its last word, the UTF-16 id, 4 bytes.
static std::vector<UCHAR> networkConfig(const std::vector<std::pair<std::u16string, ULONG>>& components,
                                        bool cutLastId = false)
{
    std::vector<UCHAR> out(8, 0);
    ULONG count = ULONG(components.size());
    std::memcpy(&out[4], &count, 4);
    for (std::size_t i = 0; i < components.size(); ++i) {
        std::vector<UCHAR> header(24, 0);
        std::memcpy(&header[20], &components[i].second, 4);
        out.insert(out.end(), header.begin(), header.end());
        for (char16_t c : components[i].first) {
            out.push_back(UCHAR(c));
            out.push_back(UCHAR(c >> 8));
        }
        if (cutLastId && i + 1 == components.size()) break;  // the id runs to the end
        out.push_back(0);
        out.push_back(0);
        out.insert(out.end(), 4, 0);
    }
    return out;
}

class BindingLock : public vok_test::DriverRegistryTest {
protected:
    const char* kNetwork = "\\Registry\\Machine\\System\\CurrentControlSet\\Control\\Network";

    void store(const std::vector<UCHAR>& blob)
    {
        HANDLE key = nullptr;
        ASSERT_EQ(DrvRegOpenPath(DRV_HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Network", &key), 0u);
        ASSERT_EQ(DrvRegSetValue(key, "config", REG_BINARY, blob.data(), ULONG(blob.size())), 0u);
        DrvRegCloseKey(key);
    }
    std::vector<UCHAR> stored() { return reg::readValue(kNetwork, "config").value_or(reg::Value{}).data; }
    LONGLONG lastWrite()
    {
        HANDLE key = nullptr;
        EXPECT_EQ(DrvRegOpenKey(DRV_HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Network", &key), 0u);
        ULONG buffer[16];
        ULONG needed = 0;
        ZwQueryKey(key, KeyBasicInformation, buffer, sizeof buffer, &needed);
        DrvRegCloseKey(key);
        return reinterpret_cast<PKEY_BASIC_INFORMATION>(buffer)->LastWriteTime.QuadPart;
    }
};

TEST_F(BindingLock, SetsOrClearsTheFlagOnlyWhenItChanges)
{
    const struct {
        ULONG lockBinding;
        ULONG before;
        ULONG after;
        bool rewritten;
    } cases[] = {
        {1, 0x4, 0x4 | NCF_FIXED_BINDING, true},
        {1, 0x4 | NCF_FIXED_BINDING, 0x4 | NCF_FIXED_BINDING, false},
        {0, 0x4 | NCF_FIXED_BINDING, 0x4, true},
        {0, 0x4, 0x4, false},
    };
    for (const auto& c : cases) {
        store(networkConfig({{u"ms_tcpip", 0x1}, {u"orv_vok", c.before}, {u"orv_vok", 0x9}}));
        const LONGLONG before = lastWrite();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        DrvApplyBindingLock(c.lockBinding);
        auto expected = networkConfig({{u"ms_tcpip", 0x1}, {u"orv_vok", c.after}, {u"orv_vok", 0x9}});
        EXPECT_EQ(stored(), expected) << "lock " << c.lockBinding << " flags " << c.before;
        EXPECT_EQ(lastWrite() != before, c.rewritten) << "lock " << c.lockBinding << " flags " << c.before;
    }
}

TEST_F(BindingLock, IdPrefixesAndLongerIdsDoNotMatch)
{
    auto blob = networkConfig({{u"orv_vo", 0}, {u"orv_vokx", 0}});
    store(blob);
    DrvApplyBindingLock(1);
    EXPECT_EQ(stored(), blob);
}

TEST_F(BindingLock, AnIdRunningToTheEndIsNotReadPast)
{
    // The last entry's id has no terminator before the end of the value.
    auto blob = networkConfig({{u"ms_tcpip", 0}, {u"orv_vok", 0}}, /*cutLastId=*/true);
    store(blob);
    DrvApplyBindingLock(1);
    EXPECT_EQ(stored(), blob);
    // A count larger than the entries present stops at the end as well.
    auto lying = networkConfig({{u"ms_tcpip", 0}});
    lying[4] = 200;
    store(lying);
    DrvApplyBindingLock(1);
    EXPECT_EQ(stored(), lying);
}

TEST_F(BindingLock, MissingOrWrongTypedConfigChangesNothing)
{
    DrvApplyBindingLock(1);  // no Network key at all
    HANDLE key = nullptr;
    ASSERT_EQ(DrvRegOpenPath(DRV_HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Network", &key), 0u);
    DrvRegCloseKey(key);
    DrvApplyBindingLock(1);  // no "config" value
    EXPECT_FALSE(reg::readValue(kNetwork, "config"));
    ASSERT_EQ(DrvRegOpenKey(DRV_HKEY_LOCAL_MACHINE, "System\\CurrentControlSet\\Control\\Network", &key), 0u);
    ASSERT_EQ(DrvRegSetValue(key, "config", REG_DWORD, "\0\0\0\0", 4), 0u);
    DrvRegCloseKey(key);
    DrvApplyBindingLock(1);  // not binary
    EXPECT_EQ(reg::readValue(kNetwork, "config")->type, ULONG(REG_DWORD));
}
