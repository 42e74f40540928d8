#pragma once

// Files and directories of the local system: owned descriptors, whole writes, what a path leads
// to, a directory's names. Implemented for each operating system (tools/posix/Files.cpp).

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tessim::tool {

/// An open file descriptor, closed when the object goes away.
class CFileDescriptor {
public:
    CFileDescriptor() noexcept = default;
    explicit CFileDescriptor(int fd) noexcept : fd(fd) {}
    CFileDescriptor(CFileDescriptor&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
    CFileDescriptor& operator=(CFileDescriptor&& other) noexcept;
    CFileDescriptor(const CFileDescriptor&) = delete;
    CFileDescriptor& operator=(const CFileDescriptor&) = delete;
    ~CFileDescriptor();

    /// The system's descriptor, for the platform's own code only.
    int get() const noexcept { return fd; }
    bool isOpen() const noexcept { return fd >= 0; }
    /// Closes now; throws CToolError naming `what` when close reports a failure (a write that
    /// the kernel could not complete shows up here on some file systems).
    void close(const std::string& what);

private:
    int fd = -1;
};

/// What tells one file from another: the same device and inode are the same file, whatever the
/// path that leads to it.
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    bool operator==(const FileIdentity& other) const noexcept
    {
        return device == other.device && inode == other.inode;
    }
};

enum class FileKind { regular, directory, symbolicLink, other };

/// What the tool looks at in a file's status.
struct FileStatus {
    FileKind kind = FileKind::other;
    FileIdentity identity;
    std::int64_t size = 0;
    /// The last modification, in seconds and the nanoseconds within that second.
    std::time_t modified = 0;
    long modifiedNanoseconds = 0;
    /// The permission bits: owner, group and others, set-user-ID, set-group-ID and sticky.
    std::uint32_t permissions = 0;
    /// How many names (hard links) the file has.
    std::uint64_t links = 1;
};

/// Writes all `size` bytes, retrying short writes; throws CToolError naming `what`.
void writeAll(const CFileDescriptor& file, const void* data, std::size_t size, const std::string& what);

/// Reads up to `size` bytes, retrying interruptions; 0 at the end. Throws CToolError naming
/// `what`.
std::size_t readSome(const CFileDescriptor& file, void* buffer, std::size_t size, const std::string& what);

/// Opens `path` for reading; throws CToolError "`what`: <the system's reason>".
CFileDescriptor openForReading(const std::string& path, const std::string& what);

/// Creates `path` for writing, readable and writable by its owner only; refuses (CToolError
/// "`what`: <reason>") when anything is there already.
CFileDescriptor createNewFile(const std::string& path, const std::string& what);

/// Gives the open `file` the permission bits `permissions` (see FileStatus); throws CToolError.
void setPermissions(const CFileDescriptor& file, std::uint32_t permissions, const std::string& what);

/// Gives `file` the owner and group of `original` as far as the process may: both as root,
/// the group alone where the process may give that but not the owner, neither otherwise (then
/// `file` keeps the process's, as any file it creates). Throws CToolError "`what`: <reason>"
/// for a failure other than lacking the permission.
void giveOwnershipOf(const CFileDescriptor& original, const CFileDescriptor& file, const std::string& what);

/// Takes the exclusive advisory lock on the open `file` that every run of this tool takes on an
/// archive it changes, until the descriptor is closed. Another open of the same file (in this
/// process or another) that holds it keeps it from being taken: with `wait` false the call then
/// returns false at once, with `wait` true it waits. Throws CToolError "`what`: <reason>".
bool lockExclusively(const CFileDescriptor& file, bool wait, const std::string& what);

/// The status of the open `file`; throws CToolError "`what`: <reason>".
FileStatus statusOf(const CFileDescriptor& file, const std::string& what);

/// The status of what `path` leads to, following symbolic links, or with `followLinks` false
/// of what it names itself. Empty when it cannot be had; `error` is then the system's error
/// number (ENOENT: there is nothing).
std::optional<FileStatus> findStatus(const std::string& path, bool followLinks, int& error);

/// `path` made absolute, without symbolic links, "." or ".." segments; throws CToolError
/// "`what`: <reason>", also when nothing is there.
std::string resolvedPath(const std::string& path, const std::string& what);

/// The names in directory `path` but "." and "..", in no particular order; throws CToolError
/// "`what`: <reason>" when it cannot be read to its end.
/// The target of the symbolic link at `path`; throws CToolError.
std::string readSymbolicLink(const std::string& path);

std::vector<std::string> directoryNames(const std::string& path, const std::string& what);

/// Whether `c` separates the segments of a local path: '/', and on Windows '\\' too.
bool isPathSeparator(char c) noexcept;

/// How many characters at the start of `path` name the root it starts from, with the
/// separators after it: "/" on Unix; on Windows also a drive ("C:", "C:\\") and a share
/// ("\\\\server\\share\\"). 0 for a relative path.
std::size_t rootLength(const std::string& path) noexcept;

/// Removes the file, or the empty directory, at `path` if it can; a failure is not reported.
void removeFile(const std::string& path) noexcept;
void removeDirectory(const std::string& path) noexcept;

} // namespace tessim::tool
