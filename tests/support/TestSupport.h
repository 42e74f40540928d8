#pragma once

// What many tests need: a temporary directory of their own, files as bytes, the third-party
// tools, and a capture of what destructors report.

#include <framework/Errors.h>
#include <framework/URI.h>

#include <mutex>
#include <string>
#include <vector>

namespace tessim::test {

using Bytes = std::vector<unsigned char>;

/// A fresh directory under the system's temporary directory, removed with everything in it when
/// the object goes away.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::string& path() const noexcept { return root; }
    /// `root/name`.
    std::string file(const std::string& name) const;
    /// The file: URI of `root/name`.
    vesk::CURI uri(const std::string& name) const;

private:
    std::string root;
};

Bytes readBytes(const std::string& path);
void writeBytes(const std::string& path, const Bytes& bytes);
void writeText(const std::string& path, const std::string& text);
Bytes toBytes(const std::string& text);

struct CommandResult {
    int exitCode = -1;
    std::string output; ///< stdout and stderr together
};

/// Runs `command` through /bin/sh in `directory` (when not empty), capturing its output.
CommandResult run(const std::string& command, const std::string& directory = std::string());
/// Runs `command` and fails the calling test (ADD_FAILURE) when it exits non-zero.
CommandResult runOrFail(const std::string& command, const std::string& directory = std::string());
/// Quotes `text` for the shell.
std::string shellQuote(const std::string& text);
/// True when the named program is on PATH.
bool haveTool(const std::string& program);
/// True when this build's library reads entries compressed with `method`: CMake leaves out the
/// methods whose libraries it did not find.
bool buildReads(unsigned method);

/// Deterministic pseudo-random bytes, and text-like bytes that compress.
Bytes randomBytes(std::size_t count, unsigned seed);
Bytes compressibleBytes(std::size_t count, unsigned seed);

/// Replaces the destructor-exception handler for its lifetime and records every report.
class DestructorReports {
public:
    struct Report {
        std::string className;
        std::string what;
    };

    DestructorReports();
    ~DestructorReports();
    DestructorReports(const DestructorReports&) = delete;
    DestructorReports& operator=(const DestructorReports&) = delete;

    std::vector<Report> reports() const;

private:
    mutable std::mutex mutex;
    std::vector<Report> recorded;
    vesk::DestructorExceptionHandler previous;
};

} // namespace tessim::test
