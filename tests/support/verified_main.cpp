// Test main with the verifier always on: a test fails when any platform rule
// is broken while it runs, when it leaves NdisAllocateMemoryWithTag memory
// allocated or platform objects held (devices, links, files, IRPs, NDIS
// registrations, pools), or when it leaves its thread above PASSIVE_LEVEL.
// Injected allocation failures never outlive a test.
#include <gtest/gtest.h>
#include <nt/ke.h>
#include <platform/verifier.h>

#include <map>
#include <set>
#include <sstream>

namespace {

using platform::verifier::TagUsage;

std::map<ULONG, TagUsage> byTag(const std::vector<TagUsage>& usage)
{
    std::map<ULONG, TagUsage> out;
    for (const TagUsage& u : usage) out[u.tag] = u;
    return out;
}

std::string objectKey(const platform::verifier::OutstandingObject& o)
{
    std::ostringstream key;
    key << o.kind << '|' << o.description << '|' << o.address;
    return key.str();
}

std::set<std::string> objectKeys()
{
    std::set<std::string> keys;
    for (const auto& o : platform::verifier::outstandingObjects()) keys.insert(objectKey(o));
    return keys;
}

class VerifierListener : public ::testing::EmptyTestEventListener {
    std::map<ULONG, TagUsage> before_;
    std::set<std::string> objectsBefore_;

    void OnTestStart(const ::testing::TestInfo&) override
    {
        platform::verifier::takeViolations();
        platform::verifier::clearFailures();
        before_ = byTag(platform::verifier::outstandingMemory());
        objectsBefore_ = objectKeys();
    }

    // Runs before the result printer (see main), so a failure added here
    // shows in the test's own result.
    void OnTestEnd(const ::testing::TestInfo&) override
    {
        for (const auto& [tag, now] : byTag(platform::verifier::outstandingMemory())) {
            auto it = before_.find(tag);
            std::size_t blocks = it == before_.end() ? 0 : it->second.blocks;
            std::size_t bytes = it == before_.end() ? 0 : it->second.bytes;
            if (now.blocks > blocks) {
                ADD_FAILURE() << "verifier: memory left allocated with pool tag '"
                              << platform::verifier::tagText(tag) << "': " << now.blocks - blocks
                              << " block(s), " << now.bytes - bytes << " bytes";
            }
        }
        for (const auto& o : platform::verifier::outstandingObjects()) {
            if (objectsBefore_.count(objectKey(o)) == 0) {
                ADD_FAILURE() << "verifier: " << o.kind << " left: " << o.description;
            }
        }
        platform::verifier::clearFailures();
        if (KeGetCurrentIrql() != PASSIVE_LEVEL) {
            ADD_FAILURE() << "verifier: test left its thread at IRQL " << int(KeGetCurrentIrql());
            KfLowerIrql(PASSIVE_LEVEL);
        }
    }
};

}  // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    platform::verifier::setSink([](const platform::verifier::Violation& v) {
        ADD_FAILURE() << "verifier: " << v.routine << ": " << v.message;
    });
    auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
    auto* printer = listeners.Release(listeners.default_result_printer());
    listeners.Append(new VerifierListener);
    if (printer != nullptr) listeners.Append(printer);
    return RUN_ALL_TESTS();
}
