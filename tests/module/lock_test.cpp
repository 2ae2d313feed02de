// The object lock (RecursiveLock): mutual exclusion among threads that meet it taken, also
// when they have to wait rather than spin, and re-entry by its holder.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "module/recursive_lock.h"

namespace {

TEST(RecursiveLock, KeepsThreadsOutWhileHeldAndLetsItsHolderReenter) {
    RecursiveLock cs;
    long counter = 0;      // changed only under the lock, in two steps that must not interleave
    long overlaps = 0;     // a thread that found another inside
    volatile LONG inside = 0;
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                CsLock outer(cs);
                CsLock again(cs);  // the holder enters once more
                if (InterlockedIncrement(&inside) != 1) ++overlaps;
                const long seen = counter;
                // Now and then the holder stays a while, so that the others stop spinning and
                // wait on the lock word.
                if (i % 2000 == t) Sleep(2);
                counter = seen + 1;
                InterlockedDecrement(&inside);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(overlaps, 0);
    EXPECT_EQ(counter, static_cast<long>(kThreads) * kRounds);
}

}  // namespace
