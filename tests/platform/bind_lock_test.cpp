// The bind lock's two sides: readers hold only their stripe, and whoever
// holds the whole lock sees no reader inside.
#include "ndis_bind_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

using platform::detail::BindLock;
using platform::detail::StripedCount;
using platform::detail::bindStripe;
using platform::detail::kBindStripes;

namespace {

TEST(BindLock, ThreadsGetStripesOfTheirOwn)
{
    constexpr int kThreads = 4;
    std::vector<unsigned> stripes(kThreads);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    // All alive at once, so that none of them can be handed a stripe twice.
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            stripes[i] = bindStripe();
            EXPECT_EQ(bindStripe(), stripes[i]);  // the same stripe every time
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(std::set<unsigned>(stripes.begin(), stripes.end()).size(), std::size_t(kThreads));
    for (unsigned s : stripes) EXPECT_LT(s, kBindStripes);
}

// Readers raise their part of a count and lower it again inside one hold of
// their stripe; the whole lock must never find it raised.
TEST(BindLock, TheWholeLockSeesNoReaderInside)
{
    BindLock lock;
    StripedCount inside;
    constexpr int kReaders = 4;
    constexpr int kRounds = 20000;
    std::atomic<bool> go{false};
    std::atomic<int> done{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            const unsigned stripe = bindStripe();
            while (!go.load()) std::this_thread::yield();
            for (int n = 0; n < kRounds; ++n) {
                lock.lockStripe(stripe);
                inside.add(stripe, 1);
                // A compiler barrier keeps the raised count in memory for a while.
                for (int spin = 0; spin < 20; ++spin) std::atomic_signal_fence(std::memory_order_seq_cst);
                inside.add(stripe, -1);
                lock.unlockStripe(stripe);
            }
            done.fetch_add(1);
        });
    }
    go = true;
    int seenInside = 0;
    int holds = 0;
    while (done.load() < kReaders) {
        lock.lock();
        seenInside += inside.total() != 0;
        lock.unlock();
        ++holds;
    }
    EXPECT_GT(holds, 0);
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(seenInside, 0);
    lock.lock();
    EXPECT_EQ(inside.total(), 0);
    lock.unlock();
}

}  // namespace
