#pragma once

// What extract -j and test -j share: how many workers, which entries each takes, and standard
// error in archive order although the workers finish in any order.
//
// Each worker has its own CZipReader (and file system and buffers) on the same archive and
// takes one contiguous range of entries, so that the files it writes lie in few directories
// and the workers seldom wait for the same directory.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace tessim::tool {

class CProgress;

/// The number of processors this process may run on (what nproc prints); at least 1.
int defaultWorkerCount();

/// The most workers that -j gives: each holds a reader, buffers and descriptors of its own.
inline constexpr int maxWorkers = 256;

/// The workers that -j `jobs` asks for: one per processor for 0, never more than maxWorkers.
int workerCount(int jobs);

/// What one worker's reader holds per entry of the archive: the central directory, parsed.
inline constexpr std::int64_t readerBytesPerEntry = 160;
/// What the workers' readers may hold together.
inline constexpr std::int64_t readersMemoryBudget = std::int64_t(512) << 20;

/// `workers`, or fewer where that many readers of an archive of `entries` entries would hold
/// more than readersMemoryBudget together; at least 1.
int workersWithinMemory(int workers, std::size_t entries) noexcept;

/// a + b for sizes that an archive states, which may be anything up to 2^63 − 1: the largest
/// value when the sum does not fit.
std::int64_t addSizes(std::int64_t a, std::int64_t b) noexcept;

/// What an entry of `size` bytes weighs for splitByWeight, with `perEntry` for the work that
/// every entry costs: sizes beyond 4 GiB count as 4 GiB, so that the sums of any number of
/// weights stay far from overflowing whatever sizes an archive claims.
std::int64_t entryWeight(std::int64_t size, std::int64_t perEntry) noexcept;

/// Splits entries 0 .. weights.size() − 1 into at most `parts` contiguous, non-empty ranges
/// [first, second) in order, so that the work of the busiest worker is as small as it gets: a
/// range's work is the weight of its entries plus `skipWeight` for each entry before it, which
/// its worker's reader has to step over first. Later ranges are therefore shorter.
std::vector<std::pair<std::size_t, std::size_t>> splitByWeight(const std::vector<std::int64_t>& weights,
                                                               int parts, std::int64_t skipWeight);

/// Lines for standard error from several workers ("lanes"), printed in lane order: lane 0
/// prints at once; a later lane's lines wait until every lane before it has finished, and then
/// come out in the order they were given. Since the lanes take consecutive ranges of entries,
/// the messages come out in archive order, as a single worker prints them. Safe for use from
/// several threads.
class COrderedErrors {
public:
    /// `progress` (may be null) is cleared before each line and redrawn afterwards.
    COrderedErrors(int lanes, CProgress* progress);

    /// `line` for standard error, or with `standardOutput` for standard output.
    void print(int lane, const std::string& line, bool standardOutput = false);
    /// No more lines come from `lane`.
    void finish(int lane);
    /// Returns when every lane before `lane` has finished.
    void waitForEarlierLanes(int lane);

private:
    void emit(const std::string& line, bool standardOutput);

    std::mutex mutex;
    std::condition_variable headMoved;
    CProgress* progress;
    std::vector<std::vector<std::pair<std::string, bool>>> held;
    std::vector<bool> finished;
    int head = 0; ///< the first lane that has not finished: the one that prints at once
};

/// Runs `work(worker)` for worker = 0 .. count − 1, each on a thread of its own, and waits for
/// all of them. What a worker throws is rethrown here after all have ended (the first worker's
/// first).
void runWorkers(int count, const std::function<void(int worker)>& work);

} // namespace tessim::tool
