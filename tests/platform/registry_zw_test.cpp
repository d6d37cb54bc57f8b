// The kernel registry routines: open and create, names, enumeration order,
// information classes and buffer sizes, deletion, handles, access, links,
// the Rtl helpers, IRQL and concurrent use.
#include "registry_test_util.h"

#include <nt/ke.h>
#include <platform/verifier.h>

#include <map>
#include <thread>

using namespace regtest;
using platform::verifier::ExpectViolations;
namespace reg = platform::registry;

namespace {

const std::u16string kSoftware = u"\\Registry\\Machine\\Software";

class ZwRegistry : public RegistryTest {};

TEST_F(ZwRegistry, CreateReportsDispositionAndNeedsParent)
{
    HANDLE h = nullptr;
    ULONG disposition = 0;
    ASSERT_EQ(create(&h, kSoftware, nullptr, 0, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_CREATED_NEW_KEY));
    ZwClose(h);
    ASSERT_EQ(create(&h, kSoftware, nullptr, 0, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));
    ZwClose(h);

    // Only the last component is created.
    EXPECT_EQ(create(&h, kSoftware + u"\\Missing\\Leaf"), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_FALSE(reg::keyExists("\\Registry\\Machine\\Software\\Missing"));
    EXPECT_EQ(open(&h, kSoftware + u"\\Missing"), STATUS_OBJECT_NAME_NOT_FOUND);
    // Keys directly below \Registry are the hives.
    EXPECT_EQ(create(&h, u"\\Registry\\Other"), STATUS_ACCESS_DENIED);
}

TEST_F(ZwRegistry, PathSyntax)
{
    HANDLE root = nullptr, h = nullptr;
    ASSERT_EQ(open(&root, u"\\REGISTRY\\MACHINE"), STATUS_SUCCESS);
    EXPECT_EQ(open(&h, u"Registry\\Machine"), STATUS_OBJECT_PATH_SYNTAX_BAD);
    EXPECT_EQ(open(&h, u"\\Software", root), STATUS_OBJECT_PATH_SYNTAX_BAD);
    EXPECT_EQ(open(&h, u"\\Device\\Foo"), STATUS_OBJECT_PATH_NOT_FOUND);
    // Relative create and open, and an empty relative name reopens the root.
    ASSERT_EQ(create(&h, u"Software", root), STATUS_SUCCESS);
    ZwClose(h);
    ASSERT_EQ(open(&h, u"software\\", root), STATUS_SUCCESS);
    ZwClose(h);
    ASSERT_EQ(open(&h, u"", root), STATUS_SUCCESS);
    EXPECT_NE(h, root);
    ZwClose(h);
    ZwClose(root);
}

TEST_F(ZwRegistry, NamesIgnoreCaseAndKeepIt)
{
    HANDLE h = nullptr, again = nullptr;
    ASSERT_EQ(create(&h, kSoftware), STATUS_SUCCESS);
    ZwClose(h);
    ASSERT_EQ(create(&h, kSoftware + u"\\MixedCase"), STATUS_SUCCESS);
    ASSERT_EQ(setDword(h, u"ValueName", 7), STATUS_SUCCESS);
    ASSERT_EQ(setDword(h, u"VALUENAME", 8), STATUS_SUCCESS);  // the same value
    ASSERT_EQ(open(&again, u"\\registry\\machine\\SOFTWARE\\mIXEDcASE"), STATUS_SUCCESS);

    UCHAR buffer[64];
    ULONG length = 0;
    Us lower(u"valuename");
    ASSERT_EQ(ZwQueryValueKey(again, &lower, KeyValueFullInformation, buffer, sizeof buffer, &length), STATUS_SUCCESS);
    auto* full = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer);
    EXPECT_EQ(nameAt(full, FIELD_OFFSET(KEY_VALUE_FULL_INFORMATION, Name), full->NameLength), u"ValueName");
    ULONG data;
    std::memcpy(&data, buffer + full->DataOffset, 4);
    EXPECT_EQ(data, 8u);
    EXPECT_EQ(reg::valueNames("HKEY_LOCAL_MACHINE\\Software\\MixedCase"), std::vector<std::string>{"ValueName"});
    EXPECT_EQ(reg::subkeyNames("\\Registry\\Machine\\software"), std::vector<std::string>{"MixedCase"});
    ZwClose(again);
    ZwClose(h);
}

TEST_F(ZwRegistry, SubkeysSortedIgnoringCaseValuesInCreationOrder)
{
    createPath(kSoftware);
    HANDLE parent = nullptr, h = nullptr;
    ASSERT_EQ(open(&parent, kSoftware), STATUS_SUCCESS);
    for (const char16_t* name : {u"beta", u"Alpha", u"_under", u"GAMMA", u"alpha2"}) {
        ASSERT_EQ(create(&h, name, parent), STATUS_SUCCESS);
        ZwClose(h);
    }
    for (const char16_t* name : {u"zed", u"Able", u"mid"}) ASSERT_EQ(setDword(parent, name, 1), STATUS_SUCCESS);

    std::vector<std::u16string> keys;
    UCHAR buffer[128];
    ULONG length = 0;
    for (ULONG i = 0;; ++i) {
        NTSTATUS s = ZwEnumerateKey(parent, i, KeyBasicInformation, buffer, sizeof buffer, &length);
        if (s == STATUS_NO_MORE_ENTRIES) break;
        ASSERT_EQ(s, STATUS_SUCCESS);
        auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
        keys.push_back(nameAt(info, FIELD_OFFSET(KEY_BASIC_INFORMATION, Name), info->NameLength));
    }
    // '_' sorts after the upper-case letters, as names compare upcased.
    EXPECT_EQ(keys, (std::vector<std::u16string>{u"Alpha", u"alpha2", u"beta", u"GAMMA", u"_under"}));

    std::vector<std::u16string> values;
    for (ULONG i = 0;; ++i) {
        NTSTATUS s = ZwEnumerateValueKey(parent, i, KeyValueBasicInformation, buffer, sizeof buffer, &length);
        if (s == STATUS_NO_MORE_ENTRIES) break;
        ASSERT_EQ(s, STATUS_SUCCESS);
        auto* info = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer);
        EXPECT_EQ(info->Type, ULONG(REG_DWORD));
        values.push_back(nameAt(info, FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name), info->NameLength));
    }
    EXPECT_EQ(values, (std::vector<std::u16string>{u"zed", u"Able", u"mid"}));
    ZwClose(parent);
}

// Enumeration by index answers what the index names whatever the order the
// indexes come in and whatever changed in between: a model of the key is
// kept beside it, changed in step, and every answer compared with it.
TEST_F(ZwRegistry, EnumerationFollowsEveryChange)
{
    createPath(kSoftware);
    HANDLE parent = nullptr, h = nullptr;
    ASSERT_EQ(open(&parent, kSoftware), STATUS_SUCCESS);
    std::map<std::u16string, std::u16string> keys;  // by upcased name: the enumeration order
    std::vector<std::u16string> values;             // creation order
    auto name = [](int i) {
        std::string n = "n" + std::to_string(i);
        return std::u16string(n.begin(), n.end());
    };
    auto upper = [](std::u16string s) {
        for (char16_t& c : s) c = (c >= u'a' && c <= u'z') ? char16_t(c - 0x20) : c;
        return s;
    };
    UCHAR buffer[128];
    ULONG length = 0;
    auto check = [&](ULONG index) {
        NTSTATUS s = ZwEnumerateKey(parent, index, KeyBasicInformation, buffer, sizeof buffer, &length);
        if (index >= keys.size()) {
            EXPECT_EQ(s, STATUS_NO_MORE_ENTRIES);
        } else {
            ASSERT_EQ(s, STATUS_SUCCESS);
            auto* info = reinterpret_cast<KEY_BASIC_INFORMATION*>(buffer);
            EXPECT_EQ(nameAt(info, FIELD_OFFSET(KEY_BASIC_INFORMATION, Name), info->NameLength),
                      std::next(keys.begin(), index)->second) << "subkey " << index;
        }
        s = ZwEnumerateValueKey(parent, index, KeyValueBasicInformation, buffer, sizeof buffer, &length);
        if (index >= values.size()) {
            EXPECT_EQ(s, STATUS_NO_MORE_ENTRIES);
        } else {
            ASSERT_EQ(s, STATUS_SUCCESS);
            auto* info = reinterpret_cast<KEY_VALUE_BASIC_INFORMATION*>(buffer);
            EXPECT_EQ(nameAt(info, FIELD_OFFSET(KEY_VALUE_BASIC_INFORMATION, Name), info->NameLength),
                      values[index]) << "value " << index;
        }
    };
    for (int i = 0; i < 200; ++i) {
        ASSERT_EQ(create(&h, name(i), parent), STATUS_SUCCESS);
        ZwClose(h);
        keys[upper(name(i))] = name(i);
        ASSERT_EQ(setDword(parent, name(i), 1), STATUS_SUCCESS);
        values.push_back(name(i));
    }
    for (ULONG i = 0; i <= 200; ++i) check(i);          // forwards, one past the end
    for (ULONG i = 200; i-- > 0;) check(i);             // backwards
    for (ULONG i = 0; i < 200; i += 37) check(i);       // in strides
    for (ULONG i : {150u, 3u, 199u, 0u, 100u}) check(i);  // anywhere
    // Changes between steps of an enumeration.
    for (ULONG i = 0; i < 150; ++i) {
        check(i);
        if (i % 7 == 0) {
            // A value and a subkey before the position the enumeration reached.
            Us valueName(values[i / 2]);
            ASSERT_EQ(ZwDeleteValueKey(parent, &valueName), STATUS_SUCCESS);
            values.erase(values.begin() + i / 2);
            auto gone = std::next(keys.begin(), i / 2);
            ASSERT_EQ(open(&h, gone->second, parent), STATUS_SUCCESS);
            ASSERT_EQ(ZwDeleteKey(h), STATUS_SUCCESS);
            ZwClose(h);
            keys.erase(gone);
        }
        if (i % 11 == 0) {
            ASSERT_EQ(create(&h, u"A" + name(int(i)), parent), STATUS_SUCCESS);
            ZwClose(h);
            keys[upper(u"A" + name(int(i)))] = u"A" + name(int(i));
            ASSERT_EQ(setDword(parent, u"A" + name(int(i)), 2), STATUS_SUCCESS);
            values.push_back(u"A" + name(int(i)));
        }
        check(i);
    }
    ZwClose(parent);
}

// One information class and the sizes that decide its status.
struct SizeCase {
    const char* label;
    bool isValue;  // a value class (ZwQueryValueKey) or a key class (ZwEnumerateKey)
    ULONG cls;
    ULONG fixed;   // the fixed part
    ULONG full;    // everything, for the key "Child" (10 bytes of name) or the
                   // value "Value" (10 bytes of name, 6 bytes of data)
};

class InformationSizes : public RegistryTest, public ::testing::WithParamInterface<SizeCase> {};

TEST_P(InformationSizes, TooSmallOverflowAndSuccess)
{
    const SizeCase& c = GetParam();
    createPath(kSoftware + u"\\Child");
    HANDLE h = nullptr;
    ASSERT_EQ(open(&h, kSoftware), STATUS_SUCCESS);
    const UCHAR data[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(setValue(h, u"Value", REG_BINARY, data, sizeof data), STATUS_SUCCESS);
    Us valueName(u"Value");
    auto call = [&](void* buffer, ULONG length, ULONG* result) {
        return c.isValue ? ZwQueryValueKey(h, &valueName, KEY_VALUE_INFORMATION_CLASS(c.cls), buffer, length, result)
                         : ZwEnumerateKey(h, 0, KEY_INFORMATION_CLASS(c.cls), buffer, length, result);
    };

    ULONG result = 0;
    EXPECT_EQ(call(nullptr, 0, &result), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(result, c.full);

    std::vector<UCHAR> buffer(c.full + 8, 0xCC);
    result = 0;
    EXPECT_EQ(call(buffer.data(), c.fixed - 1, &result), STATUS_BUFFER_TOO_SMALL);
    EXPECT_EQ(result, c.full);
    EXPECT_EQ(buffer[0], 0xCC) << "nothing is written when the fixed part does not fit";

    if (c.full > c.fixed) {
        result = 0;
        EXPECT_EQ(call(buffer.data(), c.full - 1, &result), STATUS_BUFFER_OVERFLOW);
        EXPECT_EQ(result, c.full);
        EXPECT_EQ(buffer[c.isValue ? 0 : 8], 0) << "the fixed part is filled (TitleIndex)";
        EXPECT_EQ(buffer[c.full - 1], 0xCC) << "nothing beyond the given length is written";
    }

    std::fill(buffer.begin(), buffer.end(), 0xCC);
    EXPECT_EQ(call(buffer.data(), ULONG(buffer.size()), &result), STATUS_SUCCESS);
    EXPECT_EQ(result, c.full);
    EXPECT_EQ(buffer[c.full], 0xCC);
    ZwClose(h);
}

INSTANTIATE_TEST_SUITE_P(
    Classes, InformationSizes,
    ::testing::Values(SizeCase{"KeyBasic", false, KeyBasicInformation, 16, 16 + 10},
                      SizeCase{"KeyNode", false, KeyNodeInformation, 24, 24 + 10},
                      SizeCase{"KeyFull", false, KeyFullInformation, 44, 44},
                      SizeCase{"ValueBasic", true, KeyValueBasicInformation, 12, 12 + 10},
                      // name 20+10 = 30, data at 32 (4-aligned), 6 bytes
                      SizeCase{"ValueFull", true, KeyValueFullInformation, 20, 32 + 6},
                      SizeCase{"ValuePartial", true, KeyValuePartialInformation, 12, 12 + 6}),
    [](const ::testing::TestParamInfo<SizeCase>& info) { return std::string(info.param.label); });

TEST_F(ZwRegistry, OverflowFillsWhatFits)
{
    createPath(kSoftware);
    HANDLE h = nullptr;
    ASSERT_EQ(open(&h, kSoftware), STATUS_SUCCESS);
    const UCHAR data[6] = {1, 2, 3, 4, 5, 6};
    ASSERT_EQ(setValue(h, u"Value", REG_BINARY, data, sizeof data), STATUS_SUCCESS);
    Us name(u"Value");
    UCHAR buffer[64];
    std::memset(buffer, 0xCC, sizeof buffer);
    ULONG result = 0;
    // Room for the fixed part, the name and 2 of the 6 data bytes.
    ASSERT_EQ(ZwQueryValueKey(h, &name, KeyValueFullInformation, buffer, 34, &result), STATUS_BUFFER_OVERFLOW);
    auto* full = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer);
    EXPECT_EQ(full->Type, ULONG(REG_BINARY));
    EXPECT_EQ(full->DataOffset, 32u);
    EXPECT_EQ(full->DataLength, 6u);
    EXPECT_EQ(full->NameLength, 10u);
    EXPECT_EQ(nameAt(full, 20, 10), u"Value");
    EXPECT_EQ(buffer[32], 1);
    EXPECT_EQ(buffer[33], 2);
    EXPECT_EQ(buffer[34], 0xCC);

    // The partial class: 12-byte header and 1 byte of data.
    ASSERT_EQ(ZwQueryValueKey(h, &name, KeyValuePartialInformation, buffer, 13, &result), STATUS_BUFFER_OVERFLOW);
    auto* partial = reinterpret_cast<KEY_VALUE_PARTIAL_INFORMATION*>(buffer);
    EXPECT_EQ(partial->DataLength, 6u);
    EXPECT_EQ(partial->Data[0], 1);
    EXPECT_EQ(result, 18u);
    ZwClose(h);
}

TEST_F(ZwRegistry, QueryKeyFullNodeAndName)
{
    createPath(kSoftware + u"\\Longer Child");
    createPath(kSoftware + u"\\C");
    HANDLE h = nullptr;
    ASSERT_EQ(open(&h, u"\\registry\\machine\\software"), STATUS_SUCCESS);
    ASSERT_EQ(setDword(h, u"D", 1), STATUS_SUCCESS);
    ASSERT_EQ(setString(h, u"LongestName", u"abc"), STATUS_SUCCESS);

    UCHAR buffer[256];
    ULONG result = 0;
    ASSERT_EQ(ZwQueryKey(h, KeyFullInformation, buffer, sizeof buffer, &result), STATUS_SUCCESS);
    auto* full = reinterpret_cast<KEY_FULL_INFORMATION*>(buffer);
    EXPECT_EQ(full->SubKeys, 2u);
    EXPECT_EQ(full->MaxNameLen, 24u);  // "Longer Child"
    EXPECT_EQ(full->Values, 2u);
    EXPECT_EQ(full->MaxValueNameLen, 22u);
    EXPECT_EQ(full->MaxValueDataLen, 8u);
    EXPECT_EQ(full->ClassOffset, 0xFFFFFFFFu);
    EXPECT_EQ(full->ClassLength, 0u);
    EXPECT_NE(full->LastWriteTime.QuadPart, 0);

    ASSERT_EQ(ZwQueryKey(h, KeyNodeInformation, buffer, sizeof buffer, &result), STATUS_SUCCESS);
    auto* node = reinterpret_cast<KEY_NODE_INFORMATION*>(buffer);
    EXPECT_EQ(nameAt(node, 24, node->NameLength), u"Software");
    EXPECT_EQ(node->ClassOffset, 0xFFFFFFFFu);

    ASSERT_EQ(ZwQueryKey(h, KeyNameInformation, buffer, sizeof buffer, &result), STATUS_SUCCESS);
    auto* name = reinterpret_cast<KEY_NAME_INFORMATION*>(buffer);
    EXPECT_EQ(nameAt(name, 4, name->NameLength), u"\\REGISTRY\\MACHINE\\Software");

    EXPECT_EQ(ZwEnumerateKey(h, 0, KeyNameInformation, buffer, sizeof buffer, &result), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(ZwQueryKey(h, KEY_INFORMATION_CLASS(99), buffer, sizeof buffer, &result), STATUS_INVALID_PARAMETER);
    ZwClose(h);
}

TEST_F(ZwRegistry, ValuesSetReplaceDeleteAndDefault)
{
    createPath(kSoftware);
    HANDLE h = nullptr;
    ASSERT_EQ(open(&h, kSoftware), STATUS_SUCCESS);
    ASSERT_EQ(setString(h, u"", u"default text"), STATUS_SUCCESS);  // the unnamed value
    ASSERT_EQ(setValue(h, u"Empty", REG_BINARY, nullptr, 0), STATUS_SUCCESS);
    EXPECT_EQ(reg::readString("\\Registry\\Machine\\Software", ""), "default text");
    EXPECT_EQ(reg::readValue("\\Registry\\Machine\\Software", "empty")->data.size(), 0u);

    Us name(u"empty");
    EXPECT_EQ(ZwDeleteValueKey(h, &name), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteValueKey(h, &name), STATUS_OBJECT_NAME_NOT_FOUND);
    UCHAR buffer[32];
    ULONG result = 0;
    EXPECT_EQ(ZwQueryValueKey(h, &name, KeyValuePartialInformation, buffer, sizeof buffer, &result),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(ZwEnumerateValueKey(h, 1, KeyValuePartialInformation, buffer, sizeof buffer, &result),
              STATUS_NO_MORE_ENTRIES);
    Us dflt(u"");
    EXPECT_EQ(ZwQueryValueKey(h, &dflt, KEY_VALUE_INFORMATION_CLASS(99), buffer, sizeof buffer, &result),
              STATUS_INVALID_PARAMETER);
    ZwClose(h);
}

TEST_F(ZwRegistry, DeleteKeyRules)
{
    createPath(kSoftware + u"\\Parent\\Child");
    HANDLE parent = nullptr, child = nullptr, hive = nullptr;
    ASSERT_EQ(open(&parent, kSoftware + u"\\Parent"), STATUS_SUCCESS);
    ASSERT_EQ(open(&child, kSoftware + u"\\Parent\\Child"), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(parent), STATUS_CANNOT_DELETE);
    ASSERT_EQ(ZwDeleteKey(child), STATUS_SUCCESS);
    EXPECT_FALSE(reg::keyExists("HKEY_LOCAL_MACHINE\\Software\\Parent\\Child"));

    // The handle of the deleted key stays open but everything answers KEY_DELETED.
    UCHAR buffer[64];
    ULONG result = 0;
    EXPECT_EQ(setDword(child, u"X", 1), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwQueryKey(child, KeyBasicInformation, buffer, sizeof buffer, &result), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwEnumerateKey(child, 0, KeyBasicInformation, buffer, sizeof buffer, &result), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwDeleteKey(child), STATUS_KEY_DELETED);
    HANDLE h = nullptr;
    EXPECT_EQ(create(&h, u"Below", child), STATUS_KEY_DELETED);
    EXPECT_EQ(ZwClose(child), STATUS_SUCCESS);

    EXPECT_EQ(ZwDeleteKey(parent), STATUS_SUCCESS);  // no subkeys now
    ZwClose(parent);

    ASSERT_EQ(open(&hive, u"\\Registry\\Machine"), STATUS_SUCCESS);
    EXPECT_EQ(ZwDeleteKey(hive), STATUS_CANNOT_DELETE);
    ZwClose(hive);
}

TEST_F(ZwRegistry, HandlesAndAccess)
{
    createPath(kSoftware);
    HANDLE h = nullptr, readOnly = nullptr;
    UCHAR buffer[64];
    ULONG result = 0;
    HANDLE bogus = reinterpret_cast<HANDLE>(0x80001234);
    EXPECT_EQ(ZwQueryKey(bogus, KeyBasicInformation, buffer, sizeof buffer, &result), STATUS_INVALID_HANDLE);
    EXPECT_EQ(setDword(nullptr, u"X", 1), STATUS_INVALID_HANDLE);
    EXPECT_EQ(open(&h, u"Sub", bogus), STATUS_INVALID_HANDLE);

    ASSERT_EQ(open(&readOnly, kSoftware, nullptr, OBJ_CASE_INSENSITIVE, KEY_READ), STATUS_SUCCESS);
    EXPECT_EQ(setDword(readOnly, u"X", 1), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwDeleteKey(readOnly), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwQueryKey(readOnly, KeyBasicInformation, buffer, sizeof buffer, &result), STATUS_SUCCESS);
    ZwClose(readOnly);
    ASSERT_EQ(open(&h, kSoftware, nullptr, OBJ_CASE_INSENSITIVE, GENERIC_WRITE), STATUS_SUCCESS);
    EXPECT_EQ(setDword(h, u"X", 1), STATUS_SUCCESS);
    EXPECT_EQ(ZwQueryKey(h, KeyBasicInformation, buffer, sizeof buffer, &result), STATUS_ACCESS_DENIED);
    EXPECT_EQ(ZwQueryKey(h, KeyNameInformation, buffer, sizeof buffer, &result), STATUS_SUCCESS);
    EXPECT_EQ(reg::openKeyHandles(), 1u);
    EXPECT_EQ(ZwClose(h), STATUS_SUCCESS);

    // Closing a closed handle is a driver bug: the verifier reports it.
    ExpectViolations expect;
    EXPECT_EQ(ZwClose(h), STATUS_INVALID_HANDLE);
    EXPECT_TRUE(expect.sawRoutine("ZwClose"));
}

TEST_F(ZwRegistry, MissingResultLengthIsReported)
{
    createPath(kSoftware);
    HANDLE h = nullptr;
    ASSERT_EQ(open(&h, kSoftware), STATUS_SUCCESS);
    UCHAR buffer[64];
    {
        ExpectViolations expect;
        EXPECT_EQ(ZwQueryKey(h, KeyBasicInformation, buffer, sizeof buffer, nullptr), STATUS_INVALID_PARAMETER);
        EXPECT_TRUE(expect.sawRoutine("ZwQueryKey"));
    }
    ZwClose(h);
}

TEST_F(ZwRegistry, ResetInvalidatesOpenKeys)
{
    createPath(kSoftware);
    HANDLE h = nullptr;
    ASSERT_EQ(open(&h, kSoftware), STATUS_SUCCESS);
    reg::reset();
    EXPECT_EQ(setDword(h, u"X", 1), STATUS_KEY_DELETED);
    EXPECT_FALSE(reg::keyExists("\\Registry\\Machine\\Software"));
    EXPECT_TRUE(reg::keyExists("\\Registry\\Machine"));
    EXPECT_TRUE(reg::keyExists("\\Registry\\User"));
    ZwClose(h);
}

TEST_F(ZwRegistry, VolatileKeys)
{
    createPath(kSoftware);
    HANDLE v = nullptr, h = nullptr;
    ASSERT_EQ(create(&v, kSoftware + u"\\Volatile", nullptr, REG_OPTION_VOLATILE), STATUS_SUCCESS);
    EXPECT_EQ(create(&h, u"Stable", v), STATUS_CHILD_MUST_BE_VOLATILE);
    ASSERT_EQ(create(&h, u"AlsoVolatile", v, REG_OPTION_VOLATILE), STATUS_SUCCESS);
    ZwClose(h);
    ZwClose(v);
    // Volatile keys are not saved.
    reg::SaveResult saved = reg::saveText();
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved.text.find("Volatile"), std::string::npos);
}

// ---- Symbolic links -----------------------------------------------------

class ZwLinks : public RegistryTest {
protected:
    // \Software\Target (with "Value" = 5 and subkey Sub) and \Software\Link -> Target.
    void SetUp() override
    {
        RegistryTest::SetUp();
        createPath(kSoftware + u"\\Target\\Sub");
        HANDLE h = nullptr;
        ASSERT_EQ(open(&h, kSoftware + u"\\Target"), STATUS_SUCCESS);
        ASSERT_EQ(setDword(h, u"Value", 5), STATUS_SUCCESS);
        ZwClose(h);
        ASSERT_EQ(create(&h, kSoftware + u"\\Link", nullptr, REG_OPTION_CREATE_LINK), STATUS_SUCCESS);
        ASSERT_EQ(setLink(h, u"\\Registry\\Machine\\Software\\Target"), STATUS_SUCCESS);
        ZwClose(h);
    }
};

TEST_F(ZwLinks, PathsPassThroughTheLink)
{
    EXPECT_EQ(reg::readDword("\\Registry\\Machine\\Software\\Link", "Value"), 5u);
    EXPECT_TRUE(reg::keyExists("\\Registry\\Machine\\Software\\LINK\\sub"));
    HANDLE h = nullptr;
    ASSERT_EQ(create(&h, kSoftware + u"\\Link\\Made"), STATUS_SUCCESS);
    ZwClose(h);
    EXPECT_TRUE(reg::keyExists("\\Registry\\Machine\\Software\\Target\\Made"));
    // The link key shows as a plain key when enumerating its parent.
    EXPECT_EQ(reg::subkeyNames("\\Registry\\Machine\\Software"), (std::vector<std::string>{"Link", "Target"}));
    EXPECT_TRUE(reg::isLink("\\Registry\\Machine\\Software\\Link"));
    EXPECT_EQ(reg::linkTarget("\\Registry\\Machine\\Software\\Link"), "\\Registry\\Machine\\Software\\Target");
}

TEST_F(ZwLinks, OpenLinkOpensTheLinkItselfAndDeleteRemovesOnlyIt)
{
    HANDLE link = nullptr;
    ASSERT_EQ(open(&link, kSoftware + u"\\Link", nullptr, OBJ_CASE_INSENSITIVE | OBJ_OPENLINK), STATUS_SUCCESS);
    UCHAR buffer[256];
    ULONG result = 0;
    Us name(u"SymbolicLinkValue");
    ASSERT_EQ(ZwQueryValueKey(link, &name, KeyValueFullInformation, buffer, sizeof buffer, &result), STATUS_SUCCESS);
    auto* full = reinterpret_cast<KEY_VALUE_FULL_INFORMATION*>(buffer);
    EXPECT_EQ(full->Type, ULONG(REG_LINK));
    EXPECT_EQ(nameAt(full, full->DataOffset, full->DataLength), u"\\Registry\\Machine\\Software\\Target");
    Us value(u"Value");
    EXPECT_EQ(ZwQueryValueKey(link, &value, KeyValueFullInformation, buffer, sizeof buffer, &result),
              STATUS_OBJECT_NAME_NOT_FOUND);

    ASSERT_EQ(ZwDeleteKey(link), STATUS_SUCCESS);
    ZwClose(link);
    EXPECT_FALSE(reg::keyExists("\\Registry\\Machine\\Software\\Link"));
    EXPECT_EQ(reg::readDword("\\Registry\\Machine\\Software\\Target", "Value"), 5u);
    EXPECT_TRUE(reg::keyExists("\\Registry\\Machine\\Software\\Target\\Sub"));
}

TEST_F(ZwLinks, OpenLinkAppliesOnlyToTheLastComponent)
{
    HANDLE h = nullptr;
    ASSERT_EQ(open(&h, kSoftware + u"\\Link\\Sub", nullptr, OBJ_CASE_INSENSITIVE | OBJ_OPENLINK), STATUS_SUCCESS);
    UCHAR buffer[256];
    ULONG result = 0;
    ASSERT_EQ(ZwQueryKey(h, KeyNameInformation, buffer, sizeof buffer, &result), STATUS_SUCCESS);
    auto* name = reinterpret_cast<KEY_NAME_INFORMATION*>(buffer);
    EXPECT_EQ(nameAt(name, 4, name->NameLength), u"\\REGISTRY\\MACHINE\\Software\\Target\\Sub");
    ZwClose(h);
}

TEST_F(ZwLinks, CreateLinkOverAnExistingKeyCollides)
{
    HANDLE h = nullptr;
    EXPECT_EQ(create(&h, kSoftware + u"\\Target", nullptr, REG_OPTION_CREATE_LINK), STATUS_OBJECT_NAME_COLLISION);
    EXPECT_EQ(create(&h, kSoftware + u"\\Link", nullptr, REG_OPTION_CREATE_LINK), STATUS_OBJECT_NAME_COLLISION);
    // REG_OPTION_OPEN_LINK opens the link itself.
    ULONG disposition = 0;
    ASSERT_EQ(create(&h, kSoftware + u"\\Link", nullptr, REG_OPTION_OPEN_LINK, &disposition), STATUS_SUCCESS);
    EXPECT_EQ(disposition, ULONG(REG_OPENED_EXISTING_KEY));
    ASSERT_EQ(ZwDeleteKey(h), STATUS_SUCCESS);
    ZwClose(h);
    EXPECT_TRUE(reg::keyExists("\\Registry\\Machine\\Software\\Target"));
}

TEST_F(ZwLinks, DanglingAndLoopingLinksFail)
{
    HANDLE a = nullptr, b = nullptr, h = nullptr;
    ASSERT_EQ(create(&a, kSoftware + u"\\LoopA", nullptr, REG_OPTION_CREATE_LINK), STATUS_SUCCESS);
    ASSERT_EQ(create(&b, kSoftware + u"\\LoopB", nullptr, REG_OPTION_CREATE_LINK), STATUS_SUCCESS);
    // A link without a target yet leads nowhere.
    EXPECT_EQ(open(&h, kSoftware + u"\\LoopA"), STATUS_OBJECT_NAME_NOT_FOUND);
    ASSERT_EQ(setLink(a, u"\\Registry\\Machine\\Software\\LoopB"), STATUS_SUCCESS);
    ASSERT_EQ(setLink(b, u"\\Registry\\Machine\\Software\\LoopA\\"), STATUS_SUCCESS);
    EXPECT_EQ(open(&h, kSoftware + u"\\LoopA"), STATUS_REPARSE_POINT_NOT_RESOLVED);
    EXPECT_EQ(open(&h, kSoftware + u"\\LoopB\\Deeper"), STATUS_REPARSE_POINT_NOT_RESOLVED);
    // A chain that ends is fine.
    ASSERT_EQ(setLink(b, u"\\Registry\\Machine\\Software\\Link"), STATUS_SUCCESS);
    EXPECT_EQ(reg::readDword("\\Registry\\Machine\\Software\\LoopA", "Value"), 5u);
    ZwClose(a);
    ZwClose(b);
}

// ---- Rtl helpers --------------------------------------------------------

TEST_F(ZwRegistry, RtlDeleteRegistryValueByHandleAndPath)
{
    const std::u16string service = u"\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VOK";
    createPath(service);
    HANDLE h = nullptr;
    ASSERT_EQ(open(&h, service, nullptr, OBJ_CASE_INSENSITIVE, KEY_READ | KEY_WRITE), STATUS_SUCCESS);
    ASSERT_EQ(setDword(h, u"DeleteFlag", 1), STATUS_SUCCESS);
    ASSERT_EQ(setDword(h, u"Other", 1), STATUS_SUCCESS);
    ASSERT_EQ(setDword(h, u"Third", 1), STATUS_SUCCESS);

    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_HANDLE, reinterpret_cast<PCWSTR>(h), u"deleteflag"), STATUS_SUCCESS);
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_HANDLE, reinterpret_cast<PCWSTR>(h), u"DeleteFlag"),
              STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_EQ(reg::openKeyHandles(), 1u) << "the caller's handle stays open and no other is left";
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_SERVICES, u"VOK", u"Other"), STATUS_SUCCESS);
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_ABSOLUTE, service.c_str(), u"Third"), STATUS_SUCCESS);
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_SERVICES, u"Missing", u"Third"), STATUS_OBJECT_NAME_NOT_FOUND);
    EXPECT_TRUE(reg::valueNames("\\Registry\\Machine\\System\\CurrentControlSet\\Services\\VOK").empty());
    ZwClose(h);

    ULONG v = 3;
    EXPECT_EQ(RtlWriteRegistryValue(RTL_REGISTRY_SERVICES, u"VOK\\Parameters", u"Written", REG_DWORD, &v, 4),
              STATUS_SUCCESS);
    EXPECT_EQ(reg::readDword("HKEY_LOCAL_MACHINE\\System\\CurrentControlSet\\Services\\VOK\\Parameters", "written"), 3u);
    EXPECT_EQ(RtlDeleteRegistryValue(RTL_REGISTRY_MAXIMUM, u"x", u"y"), STATUS_INVALID_PARAMETER);
}

// ---- Rules of use -------------------------------------------------------

TEST_F(ZwRegistry, RoutinesArePassiveOnly)
{
    HANDLE h = nullptr;
    ExpectViolations expect;
    KIRQL old = KfRaiseIrql(DISPATCH_LEVEL);
    open(&h, u"\\Registry\\Machine");
    KfLowerIrql(old);
    EXPECT_TRUE(expect.sawRoutine("ZwOpenKey"));
    if (h) ZwClose(h);
}

TEST_F(ZwRegistry, ConcurrentUseKeepsEveryWrite)
{
    createPath(kSoftware);
    constexpr int kThreads = 4, kKeys = 50;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            HANDLE parent = nullptr;
            if (open(&parent, kSoftware) != STATUS_SUCCESS) return;
            for (int k = 0; k < kKeys; ++k) {
                std::u16string name = u"T" + std::u16string(1, char16_t(u'0' + t)) + u"K";
                name += char16_t(u'A' + k / 26);
                name += char16_t(u'a' + k % 26);
                HANDLE h = nullptr;
                if (create(&h, name, parent) != STATUS_SUCCESS) continue;
                setDword(h, u"N", ULONG(k));
                setDword(parent, name, ULONG(k));
                ZwClose(h);
            }
            ZwClose(parent);
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(reg::subkeyNames("\\Registry\\Machine\\Software").size(), std::size_t(kThreads * kKeys));
    EXPECT_EQ(reg::valueNames("\\Registry\\Machine\\Software").size(), std::size_t(kThreads * kKeys));
}

}  // namespace
