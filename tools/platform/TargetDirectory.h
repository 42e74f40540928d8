#pragma once

// Extraction that never writes outside its target directory: the directories and files it
// writes. Every directory below the target is opened relative to its parent without following
// a symbolic link (O_NOFOLLOW), so a link is refused rather than followed, whoever planted it
// and when. Implemented for each operating system (tools/posix/TargetDirectory.cpp).

#include <tools/platform/Files.h>
#include <tools/platform/Signals.h>

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

namespace tessim::tool {

/// The directory that extraction writes into.
class CTargetDirectory {
public:
    /// Opens `path`, creating it and its missing parents first. The path itself is the user's
    /// choice and may lead through symbolic links; nothing below it may. Throws CToolError.
    explicit CTargetDirectory(std::string path);

    const std::string& path() const noexcept { return rootPath; }

    /// Opens the directory named by the first `count` segments, creating missing ones when
    /// `create` is set. Throws CToolError when a segment is a symbolic link or not a directory.
    /// The descriptor belongs to this object and stays open until the next call: extraction
    /// finishes with one directory before it opens the next.
    const CFileDescriptor& openDirectory(const std::vector<std::string>& segments, std::size_t count,
                                         bool create) const;

    /// "DIR/seg/seg" for messages.
    std::string describe(const std::vector<std::string>& segments, std::size_t count) const
    {
        std::string text = rootPath;
        for (std::size_t i = 0; i < count && i < segments.size(); ++i) {
            if (!text.empty() && text.back() != '/') text += '/';
            text += segments[i];
        }
        return text;
    }

private:
    /// For the files that extraction writes under temporary names (CPendingFile).
    CTerminationHandling termination;
    std::string rootPath;
    CFileDescriptor root;
    /// The directory that the last call reached, kept open, and its segments: consecutive
    /// entries mostly lie in the same directory, and walking down to it again for each would
    /// cost two system calls per segment. It was reached without following links like any other,
    /// and this tool never puts anything else in a directory's place.
    mutable std::vector<std::string> lastSegments;
    mutable CFileDescriptor lastDirectory;
};

/// Creates a symbolic link `name` to `target` in `directory`, without following anything; the
/// caller has checked the target (symbolicLinkRefusal). Refuses (CToolError) an existing name
/// unless `overwrite`, and a directory in the way always; with `overwrite` the link replaces
/// the old name in one step. `displayPath` names it in messages.
void createSymbolicLink(const CFileDescriptor& directory, const std::string& name, const std::string& target,
                        const std::string& displayPath, bool overwrite);

/// A file being extracted. A new file is written under its name, taken exclusively when the
/// file is created; a file that replaces another (overwrite) is written under a temporary name
/// and takes its name only at commit(), so that the old file is never half overwritten. Either
/// way a failed or refused entry leaves nothing behind: destroying an uncommitted file removes
/// it, and so does SIGINT, SIGTERM or SIGHUP ending the process (platform/Signals.h).
class CPendingFile {
public:
    /// Refuses (CToolError) when `name` exists in `directory` and `overwrite` is not set, or
    /// when a directory is in the way. `displayPath` names the target in messages.
    /// `directory` must stay open until the file is committed or destroyed.
    CPendingFile(const CFileDescriptor& directory, std::string name, std::string displayPath,
                 bool overwrite);
    ~CPendingFile();
    CPendingFile(const CPendingFile&) = delete;
    CPendingFile& operator=(const CPendingFile&) = delete;

    void write(const void* data, std::size_t size);
    /// Sets the modification (and access) time and closes the file; a replacing file then
    /// takes its name. An existing symbolic link is replaced itself, never followed.
    /// `permissions` (the low nine bits of a Unix mode) replace the ones the file was created
    /// with; setuid, setgid and sticky bits are never set.
    void commit(std::optional<std::time_t> modified, std::optional<std::uint32_t> permissions = std::nullopt);

private:
    const CFileDescriptor& directory;
    std::string name;
    std::string displayPath;
    std::string temporaryName;
    CFileDescriptor file;
    /// Written under its own name, which it took when created.
    bool createdInPlace = false;
    bool committed = false;
    /// removeInDirectoryOnTermination's ticket for the name the file is written under.
    int removalTicket = -1;
};

/// Whether the file system at `path` (or, while it does not exist, at its nearest existing
/// parent) may take names that differ in case only for the same name: FAT, exFAT, NTFS, SMB,
/// HFS+, FUSE and 9p file systems, and ext4 or f2fs directories marked case-insensitive.
bool mayFoldCase(const std::string& path);

/// Sets the modification and access time of `directory`; throws CToolError.
/// Gives the directory the permission bits `permissions` (the low nine bits only).
void setDirectoryPermissions(const CFileDescriptor& directory, std::uint32_t permissions, const std::string& displayPath);

void setDirectoryTime(const CFileDescriptor& directory, std::time_t modified, const std::string& displayPath);

} // namespace tessim::tool
