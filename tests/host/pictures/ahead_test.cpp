// The queue of work done ahead: items come back in order whatever the workers' speeds, the first
// is handed over while the later ones are still being made, no more than depth are made ahead,
// and a queue dropped early stops making the rest.
#include "pictures/ahead.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>

namespace {

TEST(AheadQueue, ItemsComeBackInOrderFromSeveralWorkers)
{
    for (unsigned workers : {1u, 3u, 8u}) {
        // Early items are the slowest, so with several workers later ones are done first.
        AheadQueue<std::string> q(
            40,
            [](size_t i) {
                std::this_thread::sleep_for(std::chrono::microseconds(i % 5 == 0 ? 3000 : 100));
                return "item " + std::to_string(i);
            },
            workers, 2 * workers);
        std::string got;
        for (size_t i = 0; i < 40; i++) {
            ASSERT_TRUE(q.next(&got));
            EXPECT_EQ(got, "item " + std::to_string(i)) << workers << " workers";
        }
        EXPECT_FALSE(q.next(&got));
        EXPECT_EQ(q.taken(), 40u);
    }
}

// A make that throws costs its item, not the program: the taker gets the exception in its place
// and the items around it as they were.
TEST(AheadQueue, WhatAMakeThrowsIsThrownToTheTaker)
{
    AheadQueue<std::string> q(
        5,
        [](size_t i) {
            if (i == 2)
                throw std::runtime_error("item 2 failed");
            return "item " + std::to_string(i);
        },
        3, 6);
    std::string got;
    for (size_t i = 0; i < 5; i++) {
        if (i == 2) {
            EXPECT_THROW(q.next(&got), std::runtime_error);
            continue;
        }
        ASSERT_TRUE(q.next(&got));
        EXPECT_EQ(got, "item " + std::to_string(i));
    }
    EXPECT_FALSE(q.next(&got));
}

// Every make after the first waits until the first item was handed over: a queue that made all
// before handing any over would never hand one over (the guard ends the wait after a minute).
TEST(AheadQueue, TheFirstItemIsHandedOverBeforeTheOthersAreMade)
{
    std::mutex m;
    std::condition_variable cv;
    bool first_taken = false;
    std::atomic<int> made{0}, made_when_taken{-1};
    AheadQueue<int> q(
        16,
        [&](size_t i) {
            if (i > 0) {
                std::unique_lock<std::mutex> l(m);
                cv.wait_for(l, std::chrono::seconds(60), [&] { return first_taken; });
            }
            made++;
            return static_cast<int>(i);
        },
        4, 8);
    int v = -1;
    ASSERT_TRUE(q.next(&v));
    EXPECT_EQ(v, 0);
    made_when_taken = made.load();
    {
        std::lock_guard<std::mutex> l(m);
        first_taken = true;
    }
    cv.notify_all();
    EXPECT_EQ(made_when_taken, 1);
    for (int i = 1; i < 16; i++) {
        ASSERT_TRUE(q.next(&v));
        EXPECT_EQ(v, i);
    }
}

TEST(AheadQueue, MakesNoMoreThanDepthAheadAndStopsWhenDropped)
{
    std::atomic<size_t> highest{0};
    std::atomic<int> made{0};
    {
        AheadQueue<size_t> q(
            1000,
            [&](size_t i) {
                size_t h = highest.load();
                while (i > h && !highest.compare_exchange_weak(h, i)) {
                }
                made++;
                return i;
            },
            4, 6);
        size_t v = 0;
        for (size_t taken = 0; taken < 10; taken++) {
            ASSERT_TRUE(q.next(&v));
            EXPECT_EQ(v, taken);
            // Item i is claimed only while fewer than depth are made ahead of the ones taken.
            EXPECT_LT(highest.load(), taken + 1 + 6);
        }
    }
    // Dropped after ten: at most depth more were made, and none after the queue was gone.
    int after = made.load();
    EXPECT_LE(after, 10 + 6);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(made.load(), after);
}

// Bounded in bytes too: no item is begun while those made and not taken hold the most, but the
// one the taker waits for; so at most that many bytes' worth wait, and as many are being made
// as there are workers.
TEST(AheadQueue, MakesNoMoreThanItsBytesAheadButAlwaysTheNextOne)
{
    std::atomic<size_t> highest{0};
    const size_t item = 1 << 20, workers = 4;
    for (size_t most : {size_t(3) << 20, size_t(1)}) {
        SCOPED_TRACE(most);
        highest = 0;
        AheadQueue<std::string> q(
            40,
            [&](size_t i) {
                size_t h = highest.load();
                while (i > h && !highest.compare_exchange_weak(h, i)) {
                }
                return std::string(item, char('a' + i % 26));
            },
            workers, 40, [](const std::string &s) { return s.size(); }, most);
        std::string v;
        for (size_t taken = 0; taken < 40; taken++) {
            ASSERT_TRUE(q.next(&v));
            EXPECT_EQ(v[0], char('a' + taken % 26));
            EXPECT_LT(highest.load(), taken + 1 + (most + item - 1) / item + workers);
        }
        EXPECT_FALSE(q.next(&v));
    }
}

}  // namespace
