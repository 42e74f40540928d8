#pragma once

// Extraction that never writes outside its target directory: the directories and files it
// writes. Every directory below the target is opened relative to its parent without following
// a symbolic link (O_NOFOLLOW), so a link is refused rather than followed, whoever planted it
// and when. Implemented for each operating system (tools/posix/TargetDirectory.cpp).

#include <tools/platform/Files.h>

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
    CFileDescriptor openDirectory(const std::vector<std::string>& segments, std::size_t count,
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
    std::string rootPath;
    CFileDescriptor root;
    /// The directory that the last call reached, kept open, and its segments: consecutive
    /// entries mostly lie in the same directory, and walking down to it again for each would
    /// cost two system calls per segment. It was reached without following links like any other,
    /// and this tool never puts anything else in a directory's place.
    mutable std::vector<std::string> lastSegments;
    mutable CFileDescriptor lastDirectory;
};

/// A file being extracted: written under a temporary name in its directory and given its name
/// only by commit(), so that a failed or refused entry leaves nothing behind and an existing
/// file is never half overwritten. Destroying an uncommitted file removes it.
class CPendingFile {
public:
    /// Refuses (CToolError) when `name` exists in `directory` and `overwrite` is not set, or
    /// when a directory is in the way: here, or at commit() when the file is written unnamed
    /// (the link that names it refuses an existing name itself). `displayPath` names the
    /// target in messages.
    CPendingFile(CFileDescriptor directory, std::string name, std::string displayPath,
                 bool overwrite);
    ~CPendingFile();
    CPendingFile(const CPendingFile&) = delete;
    CPendingFile& operator=(const CPendingFile&) = delete;

    void write(const void* data, std::size_t size);
    /// Sets the modification (and access) time, closes the file and moves it to its name.
    /// Without `overwrite` the move refuses to replace a file that appeared meanwhile. An
    /// existing symbolic link is replaced itself, never followed.
    void commit(std::optional<std::time_t> modified);

private:
    CFileDescriptor directory;
    std::string name;
    std::string displayPath;
    bool overwrite;
    std::string temporaryName;
    CFileDescriptor file;
    bool committed = false;
};

/// Whether the file system at `path` (or, while it does not exist, at its nearest existing
/// parent) may take names that differ in case only for the same name: FAT, exFAT, NTFS, SMB,
/// HFS+, FUSE and 9p file systems, and ext4 or f2fs directories marked case-insensitive.
bool mayFoldCase(const std::string& path);

/// Sets the modification and access time of `directory`; throws CToolError.
void setDirectoryTime(const CFileDescriptor& directory, std::time_t modified, const std::string& displayPath);

} // namespace tessim::tool
