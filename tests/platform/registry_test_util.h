// Shared helpers of the registry tests: a fixture that starts from an empty
// hive and checks that no key handle is left open, and thin wrappers over the
// Zw routines that take UTF-16 literals.
#pragma once
#include <gtest/gtest.h>
#include <nt/zw.h>
#include <platform/registry.h>

#include <cstring>
#include <string>
#include <vector>

namespace regtest {

struct Us {
    std::u16string text;
    UNICODE_STRING us;
    explicit Us(std::u16string t) : text(std::move(t))
    {
        us.Length = USHORT(text.size() * 2);
        us.MaximumLength = USHORT(text.size() * 2 + 2);
        us.Buffer = text.data();
    }
    Us(const Us&) = delete;
    UNICODE_STRING* operator&() { return &us; }
};

inline NTSTATUS open(HANDLE* key, const std::u16string& path, HANDLE root = nullptr,
                     ULONG attributes = OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE,
                     ACCESS_MASK access = KEY_ALL_ACCESS)
{
    Us name(path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name.us, attributes, root, nullptr);
    return ZwOpenKey(key, access, &oa);
}

inline NTSTATUS create(HANDLE* key, const std::u16string& path, HANDLE root = nullptr,
                       ULONG options = REG_OPTION_NON_VOLATILE, ULONG* disposition = nullptr,
                       ACCESS_MASK access = KEY_ALL_ACCESS)
{
    Us name(path);
    OBJECT_ATTRIBUTES oa;
    InitializeObjectAttributes(&oa, &name.us, OBJ_CASE_INSENSITIVE | OBJ_KERNEL_HANDLE, root, nullptr);
    return ZwCreateKey(key, access, &oa, 0, nullptr, options, disposition);
}

// Creates every component of an absolute path, closing the keys.
inline void createPath(const std::u16string& path)
{
    std::size_t pos = std::u16string(u"\\Registry\\Machine").size();
    while (pos < path.size()) {
        std::size_t end = path.find(u'\\', pos + 1);
        if (end == std::u16string::npos) end = path.size();
        HANDLE h = nullptr;
        ASSERT_EQ(create(&h, path.substr(0, end)), STATUS_SUCCESS);
        ZwClose(h);
        pos = end;
    }
}

inline NTSTATUS setValue(HANDLE key, const std::u16string& name, ULONG type, const void* data, ULONG size)
{
    Us n(name);
    return ZwSetValueKey(key, &n.us, 0, type, const_cast<void*>(data), size);
}

inline NTSTATUS setDword(HANDLE key, const std::u16string& name, ULONG v)
{
    return setValue(key, name, REG_DWORD, &v, 4);
}

// UTF-16 text with its terminator, as REG_SZ data.
inline NTSTATUS setString(HANDLE key, const std::u16string& name, const std::u16string& text, ULONG type = REG_SZ)
{
    return setValue(key, name, type, text.c_str(), ULONG((text.size() + 1) * 2));
}

// A link target: UTF-16 without terminator.
inline NTSTATUS setLink(HANDLE key, const std::u16string& target)
{
    return setValue(key, u"SymbolicLinkValue", REG_LINK, target.data(), ULONG(target.size() * 2));
}

inline std::vector<std::uint8_t> bytesOf(const std::u16string& s, bool terminator)
{
    std::vector<std::uint8_t> out;
    for (char16_t c : s) {
        out.push_back(std::uint8_t(c));
        out.push_back(std::uint8_t(c >> 8));
    }
    if (terminator) out.insert(out.end(), {0, 0});
    return out;
}

inline std::u16string nameAt(const void* base, std::size_t offset, ULONG bytes)
{
    std::u16string s(bytes / 2, u'\0');
    std::memcpy(s.data(), static_cast<const std::uint8_t*>(base) + offset, bytes);
    return s;
}

// UTF-8 of text in the Basic Multilingual Plane.
inline std::string utf8(const std::u16string& s)
{
    std::string out;
    for (char16_t c : s) {
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { platform::registry::reset(); }
    void TearDown() override
    {
        EXPECT_EQ(platform::registry::openKeyHandles(), 0u) << "a key handle was left open";
        platform::registry::reset();
    }
};

}  // namespace regtest
