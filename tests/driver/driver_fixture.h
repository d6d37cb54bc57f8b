// Fixtures shared by the driver's unit tests.
#pragma once
#include <gtest/gtest.h>
#include <platform/verifier.h>

#include <cstddef>
#include <string>

#include "context.h"

namespace vok_test {

// A test that needs the global context: allocated and initialised before the
// test, torn down after it, so the test leaves nothing behind.
class DriverContextTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(DrvAllocateContext(), StatusSuccess);
        ASSERT_EQ(DrvInitializeContext(), StatusSuccess);
    }
    void TearDown() override
    {
        if (DrvContext != nullptr) {
            EXPECT_EQ(DrvFreeContext(), StatusSuccess);
        }
        EXPECT_EQ(DrvContext, nullptr);
    }
};

// Bytes currently allocated from NDIS under `tag` ("VOK ", "*VOK").
inline std::size_t bytesOutstanding(const std::string& tag)
{
    for (const auto& usage : platform::verifier::outstandingMemory()) {
        if (platform::verifier::tagText(usage.tag) == tag) return usage.bytes;
    }
    return 0;
}

// An owner record of a plugin, laid out like a registration as far as the
// memory code reads it: the pointer to its counted name at byte 0x24.
struct OwnerRecord {
    unsigned char head[OWNER_NAME_OFFSET] = {};
    PUNICODE_STRING name = nullptr;
    unsigned char rest[0x4C - OWNER_NAME_OFFSET - sizeof(PUNICODE_STRING)] = {};
};
static_assert(offsetof(OwnerRecord, name) == OWNER_NAME_OFFSET);

// A plugin owner with its own name storage.
struct NamedOwner {
    explicit NamedOwner(const char16_t* text)
    {
        std::size_t n = 0;
        while (text[n] != 0) n++;
        for (std::size_t i = 0; i < n; i++) units[i] = text[i];
        name.Length = static_cast<USHORT>(n * sizeof(WCHAR));
        name.MaximumLength = sizeof units;
        name.Buffer = units;
        record.name = &name;
    }
    NamedOwner(const NamedOwner&) = delete;
    NamedOwner& operator=(const NamedOwner&) = delete;
    PVOID owner() { return &record; }
    WCHAR units[32] = {};
    UNICODE_STRING name{};
    OwnerRecord record;
};

// An address that does not exist: the first page is never mapped. Handed
// over through a volatile, as a plugin's stray pointer would be, so that the
// compiler takes it for a pointer like any other.
inline void* badPointer()
{
    void* volatile address = reinterpret_cast<void*>(0x10);
    return address;
}

}  // namespace vok_test
