// How extract -j and test -j share entries among workers and keep their messages in order.

#include <tools/Parallel.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <numeric>
#include <stdexcept>
#include <string>
#include <thread>
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
// The Windows call also takes a buffer size, here 65536 bytes, and a mode; binary mode keeps line
// ends untranslated, so captured text compares equal to "\n".
#define pipe(fds) _pipe(fds, 1 << 16, _O_BINARY)
#define dup _dup
#define dup2 _dup2
#define close _close
#define read _read
#define STDERR_FILENO 2
#else
#include <unistd.h>
#endif
#include <vector>

namespace tessim::tool {
namespace {

using Ranges = std::vector<std::pair<std::size_t, std::size_t>>;

/// The work of each range as the split counts it.
std::vector<std::int64_t> workOf(const Ranges& ranges, const std::vector<std::int64_t>& weights, std::int64_t skip)
{
    std::vector<std::int64_t> work;
    for (const auto& [first, end] : ranges)
        work.push_back(skip * static_cast<std::int64_t>(first)
                       + std::accumulate(weights.begin() + static_cast<std::ptrdiff_t>(first),
                                         weights.begin() + static_cast<std::ptrdiff_t>(end), std::int64_t{0}));
    return work;
}

struct SplitCase {
    const char* what;
    std::vector<std::int64_t> weights;
    int parts;
    std::int64_t skip;
    /// 0: any number up to `parts`.
    std::size_t expectedRanges;
    /// The busiest range may take at most this share above the ideal of total / parts.
    double slack;
};

TEST(SplitByWeightTest, RangesAreContiguousNonEmptyCoverEverythingAndAreBalanced)
{
    std::vector<std::int64_t> uniform(10000, 100);
    std::vector<std::int64_t> skewed(5000, 10);
    skewed[17] = 400000; // eight times all the others together
    std::vector<std::int64_t> mixed;
    // The weights run from 16384 to at most 66383. As 7919 and 50000 share no factor, the 3000
    // values are all different, in a fixed but scattered order.
    for (int i = 0; i < 3000; ++i) mixed.push_back(16384 + (i * 7919) % 50000);
    const SplitCase cases[] = {
        {"uniform, 4 parts", uniform, 4, 0, 4, 0.01},
        {"uniform, 15 parts", uniform, 15, 0, 15, 0.01},
        {"uniform with skipping", uniform, 4, 5, 4, 0.05},
        {"fewer entries than parts", std::vector<std::int64_t>(3, 1), 8, 0, 3, 10.0},
        {"one entry", std::vector<std::int64_t>(1, 42), 4, 0, 1, 10.0},
        {"one part", mixed, 1, 0, 1, 0.0},
        {"mixed sizes", mixed, 6, 512, 6, 0.05},
        // The busiest worker has the large entry whatever the others do.
        {"one huge entry", skewed, 4, 0, 0, 0.01},
    };
    for (const SplitCase& c : cases) {
        const Ranges ranges = splitByWeight(c.weights, c.parts, c.skip);
        if (c.expectedRanges != 0)
            ASSERT_EQ(ranges.size(), c.expectedRanges) << c.what;
        else
            ASSERT_LE(ranges.size(), static_cast<std::size_t>(c.parts)) << c.what;
        // Each range must start where the one before ended and be non-empty, and the last must end
        // at the number of weights. Together these checks rule out gaps, overlaps and missing
        // entries.
        std::size_t next = 0;
        for (const auto& [first, end] : ranges) {
            EXPECT_EQ(first, next) << c.what;
            EXPECT_LT(first, end) << c.what;
            next = end;
        }
        EXPECT_EQ(next, c.weights.size()) << c.what;
        const std::vector<std::int64_t> work = workOf(ranges, c.weights, c.skip);
        const std::int64_t total = std::accumulate(work.begin(), work.end(), std::int64_t{0});
        const std::int64_t busiest = *std::max_element(work.begin(), work.end());
        const std::int64_t heaviest = *std::max_element(c.weights.begin(), c.weights.end());
        // An entry can't be divided, so the busiest range carries at least the heaviest weight,
        // even where total / parts is smaller. For the huge entry the total is 449990 and a
        // quarter of it about 112498, so the limit comes from 400000: times 1.01, plus 1, that is
        // 404001.
        EXPECT_LE(static_cast<double>(busiest),
                  std::max<double>(static_cast<double>(heaviest), total / static_cast<double>(c.parts)) * (1 + c.slack) + 1)
            << c.what;
    }
    EXPECT_TRUE(splitByWeight({}, 4, 0).empty());
}

TEST(SplitByWeightTest, SkippingMakesLaterRangesShorter)
{
    const std::vector<std::int64_t> weights(8000, 100);
    const Ranges ranges = splitByWeight(weights, 4, 20);
    // ASSERT stops the test here, before the loop compares neighbouring ranges.
    ASSERT_EQ(ranges.size(), 4u);
    // With equal weights, only the skipping cost separates the ranges: one that starts at entry
    // 2000 already carries 2000 * 20 = 40000, as much as 400 entries of its own. A balanced split
    // must therefore give later ranges fewer entries.
    for (std::size_t i = 1; i < ranges.size(); ++i)
        EXPECT_LT(ranges[i].second - ranges[i].first, ranges[i - 1].second - ranges[i - 1].first);
}

/// Standard error into a pipe for the duration of a test.
class CCapturedStandardError {
public:
    CCapturedStandardError()
    {
        // Text buffered earlier has to leave before the descriptor changes, or it would end up in
        // the captured output.
        std::fflush(stderr);
        if (pipe(fds) != 0) throw std::runtime_error("pipe");
        saved = dup(STDERR_FILENO);
        dup2(fds[1], STDERR_FILENO);
        // Descriptor 2 is now this object's only write end. If this copy stayed open, the reading
        // loop in finish() would never see the end of the pipe.
        close(fds[1]);
    }
    ~CCapturedStandardError()
    {
        // saved is -1 once finish() has restored standard error; otherwise, as when a test leaves
        // early, it is put back here.
        if (saved >= 0) restore();
        close(fds[0]);
    }
    // Restores standard error first, which closes the last write end and lets read return 0 after
    // the remaining text. May be called only once, as restore() needs a valid saved descriptor.
    // Nothing drains the pipe before this point, so the output of a test has to fit into the
    // pipe's buffer.
    std::string finish()
    {
        restore();
        std::string text;
        char buffer[4096];
        for (long got; (got = read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(got));
        return text;
    }

private:
    void restore()
    {
        // Pushes text still buffered in stderr into the pipe while descriptor 2 refers to it.
        std::fflush(stderr);
        dup2(saved, STDERR_FILENO);
        close(saved);
        saved = -1;
    }
    int fds[2] = {-1, -1};
    int saved = -1;
};

TEST(OrderedErrorsTest, LinesComeOutInLaneOrderWhateverOrderTheLanesFinishIn)
{
    constexpr int lanes = 6;
    constexpr int linesPerLane = 50;
    CCapturedStandardError captured;
    {
        // The enclosing block ends the life of errors before captured.finish() reads, so anything
        // written up to its destruction is part of the comparison.
        COrderedErrors errors(lanes, nullptr);
        // The last lanes finish first, lane 0 last of all.
        runWorkers(lanes, [&](int lane) {
            // Lane 0 sleeps 30 ms and lane 5 only 5 ms, so the lanes tend to print in the reverse
            // of the expected order.
            std::this_thread::sleep_for(std::chrono::milliseconds(5 * (lanes - lane)));
            for (int line = 0; line < linesPerLane; ++line)
                errors.print(lane, "lane " + std::to_string(lane) + " line " + std::to_string(line));
            errors.finish(lane);
        });
    }
    std::string expected;
    for (int lane = 0; lane < lanes; ++lane)
        for (int line = 0; line < linesPerLane; ++line)
            expected += "lane " + std::to_string(lane) + " line " + std::to_string(line) + "\n";
    EXPECT_EQ(captured.finish(), expected);
}

TEST(OrderedErrorsTest, WaitingForEarlierLanesReturnsOnlyWhenTheyHaveFinished)
{
    COrderedErrors errors(3, nullptr);
    std::atomic<int> finished{0};
    std::atomic<bool> sawAllEarlier{false};
    runWorkers(3, [&](int lane) {
        if (lane == 2) {
            errors.waitForEarlierLanes(2);
            // Must see both increments. The other lanes raise finished before they call
            // errors.finish, so a wait that returns after both calls can't read less than 2, while
            // one that returns at once would most likely read 0 during their 20 ms sleep.
            sawAllEarlier = finished.load() == 2;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ++finished;
        }
        errors.finish(lane);
    });
    EXPECT_TRUE(sawAllEarlier);
    errors.waitForEarlierLanes(0); // nothing before lane 0
}

TEST(RunWorkersTest, EveryWorkerRunsAndTheFirstWorkersFailureIsRethrownAfterAllEnded)
{
    std::atomic<int> ran{0};
    try {
        runWorkers(5, [&](int worker) {
            // Counted before the throw, so the two failing workers are included in the 5 expected
            // below.
            ++ran;
            if (worker == 1 || worker == 3) throw std::runtime_error("worker " + std::to_string(worker));
        });
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
        // Workers 1 and 3 may throw in either order in time; the expected exception is that of the
        // lower worker number, which keeps the result independent of scheduling.
        EXPECT_EQ(std::string(error.what()), "worker 1");
    }
    EXPECT_EQ(ran.load(), 5);
}

TEST(DefaultWorkerCountTest, IsWhatTheProcessMayRunOn)
{
    const int count = defaultWorkerCount();
    EXPECT_GE(count, 1);
    EXPECT_LE(count, static_cast<int>(std::thread::hardware_concurrency()));
}

TEST(WorkerCountTest, JobsAsGivenUpToTheCapAndOnePerProcessorForNone)
{
    EXPECT_EQ(workerCount(1), 1);
    EXPECT_EQ(workerCount(3), 3);
    EXPECT_EQ(workerCount(maxWorkers), maxWorkers);
    EXPECT_EQ(workerCount(maxWorkers + 1), maxWorkers);
    EXPECT_EQ(workerCount(1 << 30), maxWorkers);
    // Zero asks for the default count, which is capped like an explicit number.
    EXPECT_EQ(workerCount(0), std::min(defaultWorkerCount(), maxWorkers));
}

TEST(WorkersWithinMemoryTest, FewerWorkersWhereTheirReadersWouldHoldTooMuch)
{
    // The number of readers that fit into the budget, rounded down by the integer division. It
    // can't be used for 0 entries, where it would divide by zero, so that case has a literal
    // expectation.
    const auto fitting = [](std::size_t entries) {
        return static_cast<int>(readersMemoryBudget / (static_cast<std::int64_t>(entries) * readerBytesPerEntry));
    };
    EXPECT_EQ(workersWithinMemory(15, 0), 15);
    EXPECT_EQ(workersWithinMemory(15, 100000), std::min(15, fitting(100000)));
    // No std::min with 15 here, unlike the line above: at a million entries the budget itself must
    // be the limit, which the next check confirms.
    EXPECT_EQ(workersWithinMemory(15, 1000000), fitting(1000000));
    EXPECT_LT(workersWithinMemory(15, 1000000), 15);
    EXPECT_EQ(workersWithinMemory(15, std::size_t(1) << 40), 1) << "one worker whatever the count";
    EXPECT_EQ(workersWithinMemory(1, 1000000), 1);
}

} // namespace
} // namespace tessim::tool
