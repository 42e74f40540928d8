#pragma once

// The files and directories that create and add put into an archive.

#include <tools/Reporter.h>
#include <tools/platform/Files.h>

#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace tessim::tool {

/// Whether an entry of this name (a directory's without its '/') is to be left out.
using SourceFilter = std::function<bool(const std::string& entryName, bool isDirectory)>;

/// One entry to write.
struct SourceItem {
    /// The path to read, as the walk reached it.
    std::string localPath;
    /// The entry's name: the argument's path as given, cleaned (see entryPrefixOf), and below it
    /// the walk's names, '/'-separated; directories end with '/'.
    std::string entryName;
    bool isDirectory = false;
    std::time_t modified = 0;
    std::int64_t size = 0;
    /// The permission bits, setuid, setgid and sticky included.
    std::uint32_t permissions = 0;
    /// A symbolic link stored as one: its target is the entry's data.
    bool isSymbolicLink = false;
    std::string linkTarget;
};

/// Walks the PATH arguments: files are taken as they are, directories recursively in name
/// order, symbolic links followed (a link that leads back into a directory being walked is a
/// failure, not a loop) or, with `storeLinks`, taken as links. Entry names are the argument's
/// path as given (see entryPrefixOf) and, below a directory, the names within it; that a leading
/// '/' or ".." was removed is noted once through `reporter`. Every path that cannot be taken
/// (missing, unreadable, not a regular file or directory, a name that is not UTF-8) is reported
/// through `reporter` and left out; the walk goes on.
/// `excluded` holds the files that the walk must leave out (the archive being written, if it lies
/// in the tree). `leaveOut` (-x), when given, is asked for each entry name (a directory's without
/// its '/'); what it leaves out is not looked into, read or reported.
std::vector<SourceItem> collectSources(const std::vector<std::string>& arguments,
                                       const std::vector<FileIdentity>& excluded,
                                       CReporter& reporter, bool storeLinks = false,
                                       const SourceFilter& leaveOut = SourceFilter());

/// The name that an argument gives its entry, and what was removed to make it.
struct EntryPrefix {
    /// The argument's path without a leading '/', without what leads up to its last ".." and
    /// without "." and empty segments: "src/a.c" stays "src/a.c", "/usr/include" is
    /// "usr/include", "../x" is "x", "a/../b" is "b"; empty for ".", ".." and "/", whose entries
    /// are named by what lies below them.
    std::string prefix;
    bool removedRoot = false;
    bool removedParents = false;
};

/// The name prefix that an argument gives its entries.
EntryPrefix entryPrefixOf(const std::string& argument);

} // namespace tessim::tool
