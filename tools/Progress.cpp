/*
 * Counts finished entries and bytes and redraws one terminal line from them. The public methods
 * that count, clear or print take the mutex and then call clearLine() or update(), which expect it
 * to be held; since the mutex is not recursive, those two must not call back into the locking
 * methods. Whether the line is on the screen is kept in `shown`, so clearing twice does no harm.
 */
#include <tools/Progress.h>

#include <tools/platform/Terminal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tessim::tool {

namespace {

// Divides by 1024 until the value fits its unit, stopping at TiB: 1536 gives "1.5 KiB", 512 gives
// "512 B".
std::string formatBytes(double bytes)
{
    static const char* const units[] = {"B", "KiB", "MiB", "GiB", "TiB"};
    int unit = 0;
    while (bytes >= 1024.0 && unit < 4) {
        bytes /= 1024.0;
        ++unit;
    }
    char text[32];
    std::snprintf(text, sizeof text, unit == 0 ? "%.0f %s" : "%.1f %s", bytes, units[unit]);
    return text;
}

std::string formatDuration(double seconds)
{
    // Rounded to whole seconds before it is split, so that 59.6 gives "1:00" and not "0:60".
    const long total = static_cast<long>(seconds + 0.5);
    char text[32];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%ld:%02ld:%02ld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%ld:%02ld", total / 60, total % 60);
    return text;
}

int terminalWidth()
{
    const int columns = standardErrorColumns();
    return columns > 0 ? columns : 80;
}

} // namespace

CProgress::CProgress(std::string verb, std::int64_t totalEntries, std::int64_t totalBytes)
    : verb(std::move(verb)), totalEntries(totalEntries), totalBytes(totalBytes),
      enabled(standardErrorIsTerminal()), start(Clock::now()), lastDraw(start)
{
    if (const char* delay = std::getenv("TESSIM_PROGRESS_DELAY")) {
        char* end = nullptr;
        const double value = std::strtod(delay, &end);
        // The whole text must be a finite number from 0 up; for "2s", "nan" or an empty value the
        // default delay stays.
        if (end != delay && *end == '\0' && value >= 0 && std::isfinite(value)) delaySeconds = value;
    }
}

CProgress::~CProgress()
{
    clear();
}

void CProgress::addBytes(std::int64_t count)
{
    const std::lock_guard<std::mutex> lock(mutex);
    bytesDone += count;
    update(false);
}

void CProgress::finishEntry()
{
    const std::lock_guard<std::mutex> lock(mutex);
    ++entriesDone;
    // The last entry forces a redraw, so that the final count is not held back by the 200 ms
    // limit; the delay still applies.
    update(entriesDone == totalEntries);
}

void CProgress::clear()
{
    const std::lock_guard<std::mutex> lock(mutex);
    clearLine();
}

void CProgress::printAbove(const std::string& line)
{
    const std::lock_guard<std::mutex> lock(mutex);
    clearLine();
    // Buffered standard output goes out first, so that on a shared terminal the lines appear in
    // the order they were written.
    std::fflush(stdout);
    std::fprintf(stderr, "%s\n", line.c_str());
    std::fflush(stderr);
}

void CProgress::clearLine()
{
    if (!shown) return;
    std::fputs("\r\x1b[K", stderr);
    std::fflush(stderr);
    shown = false;
}

void CProgress::update(bool force)
{
    if (!enabled) return;
    const Clock::time_point now = Clock::now();
    const double seconds = std::chrono::duration<double>(now - start).count();
    if (seconds < delaySeconds) return;
    // Limits redrawing to five times a second. After a clear the line is not shown, so the next
    // update draws it without waiting.
    if (shown && !force && now - lastDraw < std::chrono::milliseconds(200)) return;
    lastDraw = now;
    const std::string line = render(seconds, terminalWidth());
    std::fprintf(stderr, "\r%s\x1b[K", line.c_str());
    std::fflush(stderr);
    shown = true;
}

std::string CProgress::render(double seconds, int width) const
{
    // Bytes measure the work better than entries, which count only when the byte total is 0. The
    // cap keeps the share at 1 when more bytes arrive than were announced.
    const double fraction =
        totalBytes > 0   ? std::min(1.0, static_cast<double>(bytesDone) / static_cast<double>(totalBytes))
        : totalEntries > 0 ? std::min(1.0, static_cast<double>(entriesDone) / static_cast<double>(totalEntries))
                           : 0.0;
    const double rate = seconds > 0 ? static_cast<double>(bytesDone) / seconds : 0.0;

    std::string details = verb + " " + std::to_string(entriesDone) + "/" +
                          std::to_string(totalEntries) + " entries, " +
                          formatBytes(static_cast<double>(bytesDone)) + " of " +
                          formatBytes(static_cast<double>(totalBytes)) + ", " +
                          formatBytes(rate) + "/s";
    // Assumes the rest goes at the pace so far: 10 s for a quarter leaves 10 * 0.75 / 0.25 = 30 s.
    // A fraction of 0 would divide by zero.
    if (fraction > 0 && fraction < 1)
        details += ", " + formatDuration(seconds * (1 - fraction) / fraction) + " left";

    char percent[8];
    std::snprintf(percent, sizeof percent, "%3d%% ", static_cast<int>(fraction * 100));
    // The bar takes what the text leaves of the line, but never less than 10 columns; the
    // whole line stays one column short of the width so that the terminal does not wrap.
    const int room = width - 1 - static_cast<int>(details.size()) - 8;
    std::string line = percent;
    // The 8 columns set aside are five for the percentage and three for the brackets and the
    // space. With width 80 and 50 characters of details, 21 remain for the bar, and the line is 79
    // long.
    if (room >= 10) {
        const int barWidth = std::min(room, 30);
        const int filled = static_cast<int>(fraction * barWidth);
        line += "[" + std::string(static_cast<std::size_t>(filled), '#') +
                std::string(static_cast<std::size_t>(barWidth - filled), '.') + "] ";
    }
    line += details;
    if (static_cast<int>(line.size()) > width - 1) line.resize(static_cast<std::size_t>(std::max(0, width - 1)));
    return line;
}

} // namespace tessim::tool
