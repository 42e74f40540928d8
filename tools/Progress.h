#pragma once

// A progress line on standard error for work that takes a while.

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace tessim::tool {

/// Shows entries and bytes done, the rate and the time left on one line of standard error,
/// redrawn in place. It appears only when standard error is a terminal and the work has run
/// longer than a delay (1.5 s; the environment variable TESSIM_PROGRESS_DELAY gives another in
/// seconds), so that quick commands and pipes never see it. Reports printed while it shows
/// must go through clear() first.
class CProgress {
public:
    /// `totalBytes` may be 0 when unknown; `verb` names the work ("extracting").
    CProgress(std::string verb, std::int64_t totalEntries, std::int64_t totalBytes);
    ~CProgress();
    CProgress(const CProgress&) = delete;
    CProgress& operator=(const CProgress&) = delete;

    void addBytes(std::int64_t count);
    void finishEntry();
    /// Removes the line if it is shown; the next update draws it again.
    void clear();
    /// Removes the line if it is shown and prints `line` and a line break on standard error in
    /// one step, so that no other thread draws the progress line in between.
    void printAbove(const std::string& line);

    /// Never shows the line (-q); call before the work starts.
    void disable() noexcept { enabled = false; }
    /// Whether a progress line may appear at all (standard error is a terminal).
    bool isEnabled() const noexcept { return enabled; }

private:
    void update(bool force);
    void clearLine();
    std::string render(double seconds, int width) const;

    using Clock = std::chrono::steady_clock;

    /// addBytes, finishEntry, clear and printAbove may come from several threads (extract -j).
    std::mutex mutex;
    std::string verb;
    std::int64_t totalEntries;
    std::int64_t totalBytes;
    std::int64_t entriesDone = 0;
    std::int64_t bytesDone = 0;
    bool enabled = false;
    bool shown = false;
    double delaySeconds = 1.5;
    Clock::time_point start;
    Clock::time_point lastDraw;
};

} // namespace tessim::tool
