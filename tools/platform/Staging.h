#pragma once

// What a staged archive needs to reach its final name safely: a private directory beside it,
// data that is on the disk before the name points at it, and a move that replaces nothing it
// must not. Implemented for each operating system (tools/posix/Staging.cpp).

#include <tools/platform/Files.h>

#include <string>

namespace tessim::tool {

/// Creates a new directory named `prefix` and six more characters that make the name unique,
/// accessible to its owner only; returns its path. Throws CToolError "`what`: <reason>".
std::string makeUniqueDirectory(const std::string& prefix, const std::string& what);

/// Waits until what was written to the file (or, with `isDirectory`, the directory) at `path`
/// is on the disk. Throws CToolError "cannot open/flush 'PATH': <reason>".
void flushToDisk(const std::string& path, bool isDirectory);

/// Starts writing what the file at `path` holds so far to the disk, without waiting for it.
/// `kept` keeps what this opens for the next call. Failures are left for flushToDisk to find.
void startFlushToDisk(const std::string& path, CFileDescriptor& kept) noexcept;

/// Whether moveReplacing may replace a file that the process still has open. Where it may not
/// (Windows' rename under Wine refuses a target open anywhere, even shared for deletion), the
/// staged archive gives up its lock on the original just before the move: a run that takes
/// the lock then finds the archive replaced, before or at its own move, and adds nothing.
bool canReplaceOpenFiles();

/// Moves `from` to `to`, replacing what is there; throws CToolError "`what`: <reason>".
void moveReplacing(const std::string& from, const std::string& to, const std::string& what);

/// Moves `from` to `to` unless something is there, even on a file system that cannot rename
/// without replacing; false when something is. Throws CToolError "`what`: <reason>".
bool moveWithoutReplacing(const std::string& from, const std::string& to, const std::string& what);

} // namespace tessim::tool
