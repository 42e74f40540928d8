#include <framework/Mutex.h>
#include <framework/TimeFields.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

using vesk::CMutex;
using vesk::CMutexLock;
using vesk::CTimeFields;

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

TEST(MutexTest, EarlyUnlockReleasesAndTheScopeEndDoesNotUnlockAgain)
{
    CMutex mutex;
    {
        CMutexLock lock(mutex);
        lock.unlock();
        // Another thread can now take it; a lock still held would block here for ever.
        std::thread other([&mutex] { CMutexLock inner(mutex); });
        other.join();
        lock.unlock(); // a second early unlock does nothing
    }
    // The scope's end did not unlock a second time: the mutex still works normally.
    CMutexLock again(mutex);
}

TEST(MutexTest, CopiesAndAssignmentsKeepALockOfTheirOwn)
{
    CMutex original;
    CMutexLock held(original);
    CMutex copy(original);
    CMutex assigned;
    assigned = original;
    // Neither shares the held lock: other threads take both at once.
    std::thread other([&] {
        CMutexLock first(copy);
        CMutexLock second(assigned);
    });
    other.join();
}

TEST(TimeFieldsTest, DefaultIsEmptyAndFieldsReadBack)
{
    const CTimeFields empty;
    EXPECT_TRUE(empty.isEmpty());
    const CTimeFields time(2024, 2, 29, 23, 59, 58, 0.25, 60, true);
    EXPECT_FALSE(time.isEmpty());
    EXPECT_EQ(2024, time.getYear());
    EXPECT_EQ(2, time.getMonth());
    EXPECT_EQ(29, time.getDay());
    EXPECT_EQ(23, time.getHour());
    EXPECT_EQ(59, time.getMinute());
    EXPECT_EQ(58, time.getSecond());
    EXPECT_EQ(0.25, time.getFraction());
    EXPECT_EQ(60, time.getUTCOffsetMinutes());
    EXPECT_TRUE(time.isDaylightSaving());
    const CTimeFields copy = time;
    EXPECT_EQ(time, copy);
    EXPECT_FALSE(time != copy);
}

TEST(TimeFieldsTest, EqualityComparesEveryFieldAndTheEmptyFlag)
{
    const CTimeFields base(1980, 1, 1, 0, 0, 0, 0.0, 0, false);
    const CTimeFields different[] = {
        CTimeFields(),
        CTimeFields(1981, 1, 1, 0, 0, 0, 0.0, 0, false),
        CTimeFields(1980, 2, 1, 0, 0, 0, 0.0, 0, false),
        CTimeFields(1980, 1, 2, 0, 0, 0, 0.0, 0, false),
        CTimeFields(1980, 1, 1, 1, 0, 0, 0.0, 0, false),
        CTimeFields(1980, 1, 1, 0, 1, 0, 0.0, 0, false),
        CTimeFields(1980, 1, 1, 0, 0, 2, 0.0, 0, false),
        CTimeFields(1980, 1, 1, 0, 0, 0, 0.5, 0, false),
        CTimeFields(1980, 1, 1, 0, 0, 0, 0.0, 60, false),
        CTimeFields(1980, 1, 1, 0, 0, 0, 0.0, 0, true),
    };
    for (std::size_t i = 0; i < sizeof(different) / sizeof(different[0]); ++i) {
        SCOPED_TRACE(i);
        EXPECT_NE(base, different[i]);
        EXPECT_FALSE(base == different[i]);
    }
    // All fields zero still differs from the empty value.
    EXPECT_NE(CTimeFields(), CTimeFields(0, 0, 0, 0, 0, 0, 0.0, 0, false));
    EXPECT_EQ(CTimeFields(), CTimeFields());
}

} // namespace
