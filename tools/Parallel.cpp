/*
 * Decides how many workers to run and which entries each takes, runs them on threads, and puts
 * their messages in order. splitByWeight searches for the smallest workable limit by trying
 * fillRanges with one after another. COrderedErrors guards its lanes with one mutex: lines of
 * lanes behind the head are held until finish() moves the head up to them, so each lane must call
 * finish(), or the later lanes stay silent and waitForEarlierLanes blocks.
 */
#include <tools/Parallel.h>

#include <tools/Progress.h>
#include <tools/platform/Processors.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <limits>
#include <thread>

namespace tessim::tool {

int defaultWorkerCount()
{
    const int count = availableProcessors();
    return count > 0 ? count : 1;
}

int workersWithinMemory(int workers, std::size_t entries) noexcept
{
    // At least 1, so that an archive without entries does not cause a division by zero below.
    const std::int64_t perReader = std::max<std::int64_t>(1, static_cast<std::int64_t>(entries) * readerBytesPerEntry);
    // For 1,000,000 entries a reader takes 160,000,000 bytes, and the budget of 536,870,912 fits 3
    // of them.
    const std::int64_t fitting = std::max<std::int64_t>(1, readersMemoryBudget / perReader);
    return static_cast<int>(std::min<std::int64_t>(workers, fitting));
}

int workerCount(int jobs)
{
    return std::min(jobs > 0 ? jobs : defaultWorkerCount(), maxWorkers);
}

namespace {

/// The ranges that give no worker more than `limit` of work, each as long as that allows (and
/// at least one entry); `parts` + 1 of them, the last with all that is left, when `limit` is
/// too small.
std::vector<std::pair<std::size_t, std::size_t>> fillRanges(const std::vector<std::int64_t>& weights, int parts,
                                                            std::int64_t skipWeight, std::int64_t limit)
{
    std::vector<std::pair<std::size_t, std::size_t>> ranges;
    std::size_t first = 0;
    while (first < weights.size()) {
        if (static_cast<int>(ranges.size()) == parts) {
            ranges.emplace_back(first, weights.size()); // the sign that `limit` is too small
            break;
        }
        // The first entry is taken even when it exceeds `limit`, so every round advances. The skip
        // cost depends on `first` alone: with a skipWeight of 1, a range starting at entry 2
        // begins with 2 plus that entry's weight.
        std::int64_t work = skipWeight * static_cast<std::int64_t>(first) + weights[first];
        std::size_t end = first + 1;
        while (end < weights.size() && work + weights[end] <= limit) work += weights[end++];
        ranges.emplace_back(first, end);
        first = end;
    }
    return ranges;
}

} // namespace

std::int64_t addSizes(std::int64_t a, std::int64_t b) noexcept
{
    std::int64_t sum = 0;
    // A sum overflows only when both numbers have the same sign, so the sign of b tells which end
    // was passed.
    if (__builtin_add_overflow(a, b, &sum)) return b < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
    return sum;
}

std::int64_t entryWeight(std::int64_t size, std::int64_t perEntry) noexcept
{
    return std::clamp<std::int64_t>(size, 0, std::int64_t{1} << 32) + perEntry;
}

std::vector<std::pair<std::size_t, std::size_t>> splitByWeight(const std::vector<std::int64_t>& weights, int parts,
                                                               std::int64_t skipWeight)
{
    if (weights.empty() || parts < 1) return {};
    std::int64_t total = 0;
    std::int64_t heaviest = 0;
    for (const std::int64_t weight : weights) {
        total += weight;
        heaviest = std::max(heaviest, weight);
    }
    // The smallest limit that `parts` ranges can keep, to a thousandth of itself.
    std::int64_t low = std::max(heaviest, (total + parts - 1) / parts);
    // One range holding everything costs `total`, so this limit can always be kept. The search
    // lowers `high` only to limits that passed, so the final call never yields more than `parts`
    // ranges.
    std::int64_t high = total + skipWeight * static_cast<std::int64_t>(weights.size());
    // Below 1000, low / 1000 is 0 and the search is exact. Four weights of 4 with 2 parts and a
    // skipWeight of 1 start at 8 to 20 and end at 10: [0, 2) costs 8 and [2, 4) costs 2 + 8.
    while (high - low > low / 1000) {
        const std::int64_t middle = low + (high - low) / 2;
        if (static_cast<int>(fillRanges(weights, parts, skipWeight, middle).size()) <= parts)
            high = middle;
        else
            low = middle + 1;
    }
    return fillRanges(weights, parts, skipWeight, high);
}

COrderedErrors::COrderedErrors(int lanes, CProgress* progress)
    : progress(progress), held(static_cast<std::size_t>(lanes)), finished(static_cast<std::size_t>(lanes), false)
{
}

// Callers hold the mutex, which keeps lines of different lanes from mixing.
void COrderedErrors::emit(const std::string& line, bool standardOutput)
{
    if (standardOutput) {
        if (progress) progress->clear();
        std::printf("%s\n", line.c_str());
        std::fflush(stdout);
        return;
    }
    if (progress) {
        progress->printAbove(line);
        return;
    }
    // Flushed first, so that where both streams go to the same place, earlier output appears
    // before this line.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void COrderedErrors::print(int lane, const std::string& line, bool standardOutput)
{
    const std::lock_guard<std::mutex> lock(mutex);
    if (lane == head)
        emit(line, standardOutput);
    else
        held[static_cast<std::size_t>(lane)].emplace_back(line, standardOutput);
}

void COrderedErrors::finish(int lane)
{
    const std::lock_guard<std::mutex> lock(mutex);
    // If lane 1 finishes before lane 0, the loop stops at lane 0 at once. When lane 0 finishes,
    // lane 1's lines come out, the head passes on to lane 2, and what that has held so far is
    // printed too.
    finished[static_cast<std::size_t>(lane)] = true;
    // Every lane that is now at the head prints what it held; finished ones hand on at once.
    while (head < static_cast<int>(finished.size())) {
        std::vector<std::pair<std::string, bool>>& lines = held[static_cast<std::size_t>(head)];
        for (const auto& [line, standardOutput] : lines) emit(line, standardOutput);
        lines.clear();
        lines.shrink_to_fit();
        // An unfinished lane stays the head with its held lines already printed, and print() now
        // emits its next ones directly.
        if (!finished[static_cast<std::size_t>(head)]) break;
        ++head;
    }
    headMoved.notify_all();
}

void COrderedErrors::waitForEarlierLanes(int lane)
{
    std::unique_lock<std::mutex> lock(mutex);
    // The head passes a lane only once it has finished, so reaching `lane` means that all before
    // it are done.
    headMoved.wait(lock, [this, lane] { return head >= lane; });
}

void runWorkers(int count, const std::function<void(int worker)>& work)
{
    // One slot per worker, so the threads store their failures without a lock; the slots are read
    // only after the joins.
    std::vector<std::exception_ptr> failures(static_cast<std::size_t>(count));
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(count));
    try {
        for (int worker = 0; worker < count; ++worker) {
            // `worker` is captured by value because the loop goes on changing it; the references
            // stay valid because every path joins the threads before returning.
            threads.emplace_back([&work, &failures, worker] {
                try {
                    work(worker);
                } catch (...) {
                    // An exception leaving a thread's function would end the whole process.
                    failures[static_cast<std::size_t>(worker)] = std::current_exception();
                }
            });
        }
    } catch (...) {
        // No thread to be had: the ones that run are waited for before the failure goes on.
        for (std::thread& thread : threads) thread.join();
        throw;
    }
    for (std::thread& thread : threads) thread.join();
    // Only the failure of the lowest-numbered worker goes on; those of the others are dropped.
    for (const std::exception_ptr& failure : failures)
        if (failure) std::rethrow_exception(failure);
}

} // namespace tessim::tool
