#pragma once

// Where failures go: one line each on standard error, counted for the exit status.

#include <exception>
#include <functional>
#include <string>

namespace tessim::tool {

class CProgress;

/// Exit statuses of the tool.
enum ExitStatus : int {
    exitSuccess = 0,
    /// Some entry or path failed; the others were processed.
    exitFailure = 1,
    /// The command line is wrong.
    exitUsage = 2,
};

/// Prints "tessim: <command>: <text>" lines on standard error and counts them. A progress line
/// that is showing is cleared before each report.
class CReporter {
public:
    explicit CReporter(std::string command) : command(std::move(command)) {}

    /// Reports a failure: `what` says what failed, `error` why.
    void fail(const std::string& what, const std::exception& error);
    void fail(const std::string& text);
    /// A remark that is not a failure.
    void note(const std::string& text);

    void setProgress(CProgress* shownProgress) noexcept { progress = shownProgress; }
    /// Hands each line ("tessim: <command>: <text>") to `lineSink` instead of printing it; a
    /// worker of extract -j or test -j reports through one, so that its lines keep archive
    /// order. The count stays this reporter's.
    void setSink(std::function<void(const std::string& line)> lineSink) { sink = std::move(lineSink); }
    int failureCount() const noexcept { return failures; }
    /// Counts failures that other reporters (workers') printed.
    void countFailures(int count) noexcept { failures += count; }
    int exitStatus() const noexcept { return failures == 0 ? exitSuccess : exitFailure; }

private:
    void print(const std::string& text);

    std::string command;
    CProgress* progress = nullptr;
    std::function<void(const std::string& line)> sink;
    int failures = 0;
};

} // namespace tessim::tool
