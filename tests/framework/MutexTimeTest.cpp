#include <framework/Mutex.h>
#include <framework/TimeFields.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <functional>
#include <thread>
#include <vector>

namespace {

using vesk::CMutex;
using vesk::CMutexLock;
using vesk::CTimeFields;

/// Frees `held`, which holds `mutex`, once another thread has flagged that it is about to take
/// `mutex`, and says whether that thread got `mutex` only after the free: the thread reads a flag
/// that this thread sets just before freeing, with nothing but `mutex` ordering the two. A lock
/// that let the thread in early shows the flag unset in most calls (callers repeat the call), and
/// ThreadSanitizer sees the race in every one.
bool anotherThreadGetsItOnlyWhenFreed(CMutexLock& held, vesk::IMutex& mutex)
{
    std::atomic<bool> started{false};
    bool freed = false; // guarded by `mutex` alone
    bool sawFreed = false;
    std::thread other([&] {
        started.store(true);
        CMutexLock lock(mutex);
        sawFreed = freed;
    });
    while (!started.load()) std::this_thread::yield();
    freed = true;
    held.unlock();
    other.join();
    return sawFreed;
}

/// A CMutex that counts what CMutexLock does with it. The counts change only while the lock is
/// held; a free of a lock that is not held is counted apart instead of reaching the CMutex.
class CCountingMutex : public vesk::IMutex {
public:
    void lock() override
    {
        inner.lock();
        held = true;
        ++locks;
    }
    void unlock() noexcept override
    {
        if (!held) {
            ++unheldUnlocks;
            return;
        }
        ++unlocks;
        held = false;
        inner.unlock();
    }

    int locks = 0;
    int unlocks = 0;
    int unheldUnlocks = 0;

private:
    CMutex inner;
    bool held = false;
};

TEST(MutexTest, LockGivesMutualExclusion)
{
    CMutex mutex;
    long counter = 0; // deliberately not atomic: the lock alone protects it (ThreadSanitizer)
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                CMutexLock lock(mutex);
                ++counter;
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(40000, counter);
}

TEST(MutexTest, AnotherThreadWaitsWhileTheLockIsHeld)
{
    CMutex mutex;
    int early = 0;
    for (int round = 0; round < 50; ++round) {
        CMutexLock held(mutex);
        if (!anotherThreadGetsItOnlyWhenFreed(held, mutex)) ++early;
    }
    EXPECT_EQ(early, 0) << "rounds in which the other thread took the held lock";
}

TEST(MutexTest, EarlyUnlockReleasesAndTheScopeEndDoesNotUnlockAgain)
{
    CCountingMutex mutex;
    {
        CMutexLock lock(mutex);
        ASSERT_EQ(mutex.locks, 1) << "the lock takes the mutex at once";
        lock.unlock();
        // Asserted before another thread waits for the mutex: one still held fails here.
        ASSERT_EQ(mutex.unlocks, 1) << "unlock() frees the mutex at once";
        lock.unlock();
        EXPECT_EQ(mutex.unlocks, 1) << "a second early unlock does nothing";

        // Another thread takes and frees it while this scope's lock still exists.
        bool otherTookIt = false;
        std::thread other([&] {
            CMutexLock inner(mutex);
            otherTookIt = true;
        });
        other.join();
        EXPECT_TRUE(otherTookIt);
        EXPECT_EQ(mutex.locks, 2);
        EXPECT_EQ(mutex.unlocks, 2);
    }
    EXPECT_EQ(mutex.unlocks, 2) << "the scope's end does not free it again";
    EXPECT_EQ(mutex.unheldUnlocks, 0);

    // Without an early unlock, the scope's end frees it exactly once.
    {
        CMutexLock lock(mutex);
    }
    EXPECT_EQ(mutex.locks, 3);
    EXPECT_EQ(mutex.unlocks, 3);
    EXPECT_EQ(mutex.unheldUnlocks, 0);
}

TEST(MutexTest, CopiesAndAssignmentsKeepALockOfTheirOwn)
{
    CMutex original;
    CMutexLock heldOriginal(original);
    CMutex copy(original); // a copy of a held mutex is free
    CMutex assigned;
    assigned = original; // and so is a free mutex that is assigned a held one

    // Another thread takes both while the original is held. A copy that shared the original's
    // lock would keep this thread waiting: the test would not end.
    bool tookBoth = false;
    std::thread other([&] {
        CMutexLock first(copy);
        CMutexLock second(assigned);
        tookBoth = true;
    });
    other.join();
    EXPECT_TRUE(tookBoth);
    // The original stayed held all that time: another thread still has to wait for it.
    EXPECT_TRUE(anotherThreadGetsItOnlyWhenFreed(heldOriginal, original));

    // A held mutex that is assigned a free one stays held.
    int early = 0;
    for (int round = 0; round < 50; ++round) {
        CMutex target;
        CMutexLock heldTarget(target);
        target = original;
        if (!anotherThreadGetsItOnlyWhenFreed(heldTarget, target)) ++early;
    }
    EXPECT_EQ(early, 0) << "rounds in which another thread took the assigned, held mutex";
}

/// The constructor's arguments, in its order.
struct Fields {
    int year, month, day, hour, minute, second;
    double fraction;
    int utcOffsetMinutes;
    bool daylightSaving;

    CTimeFields make() const
    {
        return CTimeFields(year, month, day, hour, minute, second, fraction, utcOffsetMinutes, daylightSaving);
    }
};

void expectFields(const CTimeFields& time, const Fields& f)
{
    EXPECT_EQ(time.getYear(), f.year);
    EXPECT_EQ(time.getMonth(), f.month);
    EXPECT_EQ(time.getDay(), f.day);
    EXPECT_EQ(time.getHour(), f.hour);
    EXPECT_EQ(time.getMinute(), f.minute);
    EXPECT_EQ(time.getSecond(), f.second);
    EXPECT_EQ(time.getFraction(), f.fraction);
    EXPECT_EQ(time.getUTCOffsetMinutes(), f.utcOffsetMinutes);
    EXPECT_EQ(time.isDaylightSaving(), f.daylightSaving);
}

TEST(TimeFieldsTest, DefaultIsEmptyAndFieldsReadBack)
{
    const CTimeFields empty;
    EXPECT_TRUE(empty.isEmpty());
    expectFields(empty, Fields{0, 0, 0, 0, 0, 0, 0.0, 0, false});

    // Most rows hold a different number in each field, so that a getter reading another field fails.
    const Fields rows[] = {
        {2024, 2, 29, 23, 59, 58, 0.25, 60, true},           // a leap day, the last minute
        {1980, 1, 1, 0, 0, 0, 0.0, 0, false},                // the earliest time a ZIP entry holds
        {2016, 12, 31, 23, 59, 60, 0.999999, -1, false},     // a leap second, a zone west of UTC
        {1969, 7, 20, 20, 17, 40, 0.5, -720, true},          // the westmost zone
        {2107, 12, 31, 23, 59, 58, 0.75, 840, false},        // the latest ZIP time, the eastmost zone
        {0, 13, 32, 24, 60, 61, 1.0, 841, true},             // out of range: nothing is checked
        {INT_MIN, -1, -2, -3, -4, -5, -0.5, INT_MAX, false}, // the int limits
        {INT_MAX, INT_MIN, 0, 1, 2, 3, 0.125, INT_MIN, true},
    };
    for (const Fields& row : rows) {
        SCOPED_TRACE(::testing::Message() << row.year << '-' << row.month << '-' << row.day << ' ' << row.hour
                                          << ':' << row.minute << ':' << row.second);
        const CTimeFields time = row.make();
        EXPECT_FALSE(time.isEmpty());
        expectFields(time, row);
        const CTimeFields copy = time;
        EXPECT_FALSE(copy.isEmpty());
        expectFields(copy, row);
        EXPECT_EQ(time, copy);
        EXPECT_FALSE(time != copy);
    }
}

TEST(TimeFieldsTest, EqualityComparesEveryFieldAndTheEmptyFlag)
{
    // Every field of the base holds a different number, so that comparing one field with another
    // fails the equal case.
    const Fields base{2024, 2, 29, 23, 59, 58, 0.25, 60, true};
    EXPECT_EQ(base.make(), base.make());
    EXPECT_FALSE(base.make() != base.make());

    const std::pair<const char*, std::function<void(Fields&)>> changes[] = {
        {"year", [](Fields& f) { f.year = 2025; }},
        {"month", [](Fields& f) { f.month = 3; }},
        {"day", [](Fields& f) { f.day = 28; }},
        {"hour", [](Fields& f) { f.hour = 22; }},
        {"minute", [](Fields& f) { f.minute = 58; }},
        {"second", [](Fields& f) { f.second = 59; }},
        {"fraction", [](Fields& f) { f.fraction = 0.5; }},
        {"utcOffsetMinutes", [](Fields& f) { f.utcOffsetMinutes = -60; }},
        {"daylightSaving", [](Fields& f) { f.daylightSaving = false; }},
    };
    for (const auto& [field, change] : changes) {
        SCOPED_TRACE(field);
        Fields changed = base;
        change(changed);
        EXPECT_NE(base.make(), changed.make());
        EXPECT_NE(changed.make(), base.make());
        EXPECT_FALSE(base.make() == changed.make());
        EXPECT_FALSE(changed.make() == base.make());
    }

    // The empty value differs from every value built from fields, all zeros included.
    for (const Fields& f : {base, Fields{0, 0, 0, 0, 0, 0, 0.0, 0, false}}) {
        SCOPED_TRACE(f.year);
        EXPECT_NE(CTimeFields(), f.make());
        EXPECT_NE(f.make(), CTimeFields());
        EXPECT_FALSE(CTimeFields() == f.make());
    }
    EXPECT_EQ(CTimeFields(), CTimeFields());
    EXPECT_FALSE(CTimeFields() != CTimeFields());
}

} // namespace
