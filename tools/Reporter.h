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

/// How much a command says beyond its output: -q errors only, -v a line for each entry and
/// errors with the framework's whole account (class, properties, causes).
enum class Verbosity { quiet, normal, verbose };

/// Prints "tessim: <command>: <text>" lines on standard error and counts them. A progress line
/// that is showing is cleared before each report.
class CReporter {
public:
    explicit CReporter(std::string command, Verbosity verbosity = Verbosity::normal)
        : command(std::move(command)), level(verbosity)
    {
    }

    /// Reports a failure: `what` says what failed, `error` why (in words; with -v in full). An
    /// error that names what failed itself (CNamedFailure) is printed in place of `what`.
    void fail(const std::string& what, const std::exception& error);
    void fail(const std::string& text);
    /// A remark that is not a failure; -q leaves it out.
    void note(const std::string& text);
    /// With -v, `text` on a line of its own on standard output: what was done to one entry
    /// ("inflating: src/a.c"). In archive order also from the workers of extract -j and test -j.
    void entry(const std::string& text);
    /// From now on entry() prints on standard error: standard output carries an archive.
    void setEntriesOnStandardError() noexcept { entriesOnStandardError = true; }

    Verbosity verbosity() const noexcept { return level; }
    bool verbose() const noexcept { return level == Verbosity::verbose; }
    bool quiet() const noexcept { return level == Verbosity::quiet; }

    void setProgress(CProgress* shownProgress) noexcept { progress = shownProgress; }
    /// Hands each line ("tessim: <command>: <text>" for standard error, an entry's line for
    /// standard output) to `lineSink` instead of printing it; a worker of extract -j or test -j
    /// reports through one, so that its lines keep archive order. The count stays this
    /// reporter's.
    void setSink(std::function<void(const std::string& line, bool standardOutput)> lineSink)
    {
        sink = std::move(lineSink);
    }
    int failureCount() const noexcept { return failures; }
    /// Counts failures that other reporters (workers') printed.
    void countFailures(int count) noexcept { failures += count; }
    int exitStatus() const noexcept { return failures == 0 ? exitSuccess : exitFailure; }

private:
    void print(const std::string& text);

    std::string command;
    Verbosity level;
    CProgress* progress = nullptr;
    std::function<void(const std::string& line, bool standardOutput)> sink;
    int failures = 0;
    bool entriesOnStandardError = false;
};

} // namespace tessim::tool
