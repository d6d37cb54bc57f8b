// The bind lock's two sides: readers hold only their stripe, and whoever
// holds the whole lock sees no reader inside.
#include "ndis_bind_internal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <thread>
#include <vector>

using platform::detail::BindLock;
using platform::detail::BindReader;
using platform::detail::kNoStripe;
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
    constexpr int kHolds = 300;
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::vector<std::thread> readers;
    for (int r = 0; r < kReaders; ++r) {
        readers.emplace_back([&] {
            const unsigned stripe = bindStripe();
            while (!stop.load(std::memory_order_relaxed)) {
                lock.lockStripe(stripe);
                inside.add(stripe, 1);
                // The raised count stays in memory (a compiler barrier) for a while.
                std::atomic_signal_fence(std::memory_order_seq_cst);
                for (int spin = 0; spin < 100; ++spin) __builtin_ia32_pause();
                std::atomic_signal_fence(std::memory_order_seq_cst);
                inside.add(stripe, -1);
                lock.unlockStripe(stripe);
                rounds.fetch_add(1, std::memory_order_relaxed);
            }
        });
    }
    while (rounds.load() < 100) std::this_thread::yield();  // the readers are under way
    int seenInside = 0;
    for (int n = 0; n < kHolds; ++n) {
        lock.lock();
        seenInside += inside.total() != 0;
        lock.unlock();
        std::this_thread::sleep_for(std::chrono::microseconds(20));
    }
    stop = true;
    for (std::thread& t : readers) t.join();
    EXPECT_EQ(seenInside, 0);
}

// A stripe goes back when its thread ends: many more threads than stripes,
// one after another, each find one.
TEST(BindLock, StripesComeBackWhenTheirThreadsEnd)
{
    for (unsigned i = 0; i < 3 * kBindStripes; ++i) {
        unsigned stripe = kNoStripe;
        std::thread([&] { stripe = bindStripe(); }).join();
        ASSERT_LT(stripe, kBindStripes) << "thread " << i;
    }
}

// A thread that reads once more after its stripe went back (from the end
// of a thread-local record made before its first read) reads under the
// writer side: it takes no stripe it could never give back.
TEST(BindLock, AReadAfterTheStripeWentBackTakesNoStripe)
{
    struct ReadsAtExit {
        unsigned* seen = nullptr;
        ~ReadsAtExit()
        {
            BindReader reader;
            *seen = reader.stripe();
        }
    };
    for (unsigned i = 0; i < 2 * kBindStripes; ++i) {
        unsigned atExit = 0;
        std::thread([&] {
            thread_local ReadsAtExit reads;
            reads.seen = &atExit;
            (void)bindStripe();  // the stripe's owner is made after `reads`, so it ends first
        }).join();
        ASSERT_EQ(atExit, kNoStripe) << "thread " << i;
    }
    unsigned stripe = kNoStripe;
    std::thread([&] { stripe = bindStripe(); }).join();
    EXPECT_LT(stripe, kBindStripes) << "every stripe still comes back";
}

// More threads alive at once than there are stripes: the ones without a
// stripe read under the writer side, and every count they add is summed.
TEST(BindLock, ThreadsBeyondTheStripesStillCount)
{
    constexpr unsigned kThreads = kBindStripes + 8;
    constexpr int kRounds = 200;
    StripedCount count;
    std::atomic<unsigned> ready{0};
    std::atomic<unsigned> withoutStripe{0};
    std::vector<std::thread> threads;
    for (unsigned i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            if (bindStripe() == kNoStripe) withoutStripe.fetch_add(1);
            ready.fetch_add(1);
            while (ready.load() < kThreads) std::this_thread::yield();  // all alive before any ends
            for (int n = 0; n < kRounds; ++n) {
                BindReader reader;
                count.add(reader.stripe(), 1);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_GE(withoutStripe.load(), kThreads - kBindStripes);
    std::lock_guard guard(platform::detail::bindState().lock);
    EXPECT_EQ(count.total(), static_cast<int>(kThreads) * kRounds);
}

}  // namespace
