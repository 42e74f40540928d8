/*
 * Wraps POSIX calls on descriptors and paths, passing on failures that matter as exceptions built
 * from errno; findStatus hands the number back instead, and the removals and the destructor drop
 * it. A CFileDescriptor owns one number, -1 meaning none, and the free functions borrow it through
 * get(). Both status functions share one conversion, so a file is described alike by path and by
 * descriptor.
 */
#include <tools/platform/Files.h>

#include <tools/ToolError.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace tessim::tool {

namespace {

FileStatus toFileStatus(const struct stat& status)
{
    FileStatus result;
    result.kind = S_ISREG(status.st_mode)   ? FileKind::regular
                  : S_ISDIR(status.st_mode) ? FileKind::directory
                  : S_ISLNK(status.st_mode) ? FileKind::symbolicLink
                                            : FileKind::other;
    result.identity = {status.st_dev, status.st_ino};
    result.size = status.st_size;
    result.modified = status.st_mtim.tv_sec;
    result.modifiedNanoseconds = status.st_mtim.tv_nsec;
    // The mask cuts off the file type: 0100644 becomes 0644, while 0104755 keeps its set-user-ID
    // bit as 04755.
    result.permissions = status.st_mode & 07777;
    result.links = status.st_nlink;
    return result;
}

} // namespace

CFileDescriptor& CFileDescriptor::operator=(CFileDescriptor&& other) noexcept
{
    // Without this check a move to itself would close the descriptor and then keep its dead
    // number.
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

CFileDescriptor::~CFileDescriptor()
{
    if (fd >= 0) ::close(fd);
}

void CFileDescriptor::close(const std::string& what)
{
    if (fd < 0) return;
    // fd becomes -1 before the result is known, so that the destructor, which may run because of
    // the throw below, cannot close a number that has since been given to another file.
    const int result = ::close(std::exchange(fd, -1));
    // After EINTR the descriptor is gone on Linux; the data may still have been written.
    if (result != 0 && errno != EINTR) throwSystemError(what, errno);
}

void writeAll(const CFileDescriptor& file, const void* data, std::size_t size, const std::string& what)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(file.get(), bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            throwSystemError(what, errno);
        }
        // If 4 of 10 bytes were taken, the next round writes the remaining 6 from offset 4.
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

std::size_t readSome(const CFileDescriptor& file, void* buffer, std::size_t size, const std::string& what)
{
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, size);
        // A short count is passed on, so a caller that wants a full buffer must call again until
        // it gets 0.
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) throwSystemError(what, errno);
    }
}

CFileDescriptor openForReading(const std::string& path, const std::string& what)
{
    CFileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.isOpen()) throwSystemError(what, errno);
    return fd;
}

CFileDescriptor createNewFile(const std::string& path, const std::string& what)
{
    // O_EXCL makes the test for an existing name and the creation one step, and refuses even a
    // dangling symbolic link.
    CFileDescriptor fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd.isOpen()) throwSystemError(what, errno);
    return fd;
}

void setPermissions(const CFileDescriptor& file, std::uint32_t permissions, const std::string& what)
{
    // Unlike the mode given to open, these bits are not narrowed by the umask.
    if (fchmod(file.get(), static_cast<mode_t>(permissions & 07777)) != 0) throwSystemError(what, errno);
}

void giveOwnershipOf(const CFileDescriptor& original, const CFileDescriptor& file, const std::string& what)
{
    struct stat status {};
    if (fstat(original.get(), &status) != 0) throwSystemError(what, errno);
    // A change of owner may clear the set-user-ID and set-group-ID bits, so permissions with those
    // bits have to be set after this.
    if (fchown(file.get(), status.st_uid, status.st_gid) == 0) return;
    if (errno != EPERM) throwSystemError(what, errno);
    // Not root: a group the process belongs to may still be given.
    if (fchown(file.get(), static_cast<uid_t>(-1), status.st_gid) != 0 && errno != EPERM)
        throwSystemError(what, errno);
}

bool lockExclusively(const CFileDescriptor& file, bool wait, const std::string& what)
{
    // flock, not fcntl's record locks: those belong to the process, so that closing any
    // descriptor of the file, such as the reader's, would give them up.
    while (flock(file.get(), wait ? LOCK_EX : LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK && !wait) return false;
        throwSystemError(what, errno);
    }
    return true;
}

FileStatus statusOf(const CFileDescriptor& file, const std::string& what)
{
    struct stat status {};
    if (fstat(file.get(), &status) != 0) throwSystemError(what, errno);
    return toFileStatus(status);
}

std::optional<FileStatus> findStatus(const std::string& path, bool followLinks, int& error)
{
    struct stat status {};
    if ((followLinks ? stat(path.c_str(), &status) : lstat(path.c_str(), &status)) != 0) {
        // Written on failure only; after a success the caller's variable holds what it held
        // before.
        error = errno;
        return std::nullopt;
    }
    return toFileStatus(status);
}

std::string resolvedPath(const std::string& path, const std::string& what)
{
    char resolved[PATH_MAX];
    if (!realpath(path.c_str(), resolved)) throwSystemError(what, errno);
    return resolved;
}

std::string readSymbolicLink(const std::string& path)
{
    char target[PATH_MAX];
    const ssize_t length = readlink(path.c_str(), target, sizeof target);
    if (length < 0) throwSystemError("cannot read the symbolic link", errno);
    // readlink cuts a long target without an error and adds no terminating null, so a full buffer
    // may hold only part of the target and is refused.
    if (static_cast<std::size_t>(length) >= sizeof target) throw CToolError("the symbolic link's target is too long");
    return std::string(target, static_cast<std::size_t>(length));
}

std::vector<std::string> directoryNames(const std::string& path, const std::string& what)
{
    DIR* directory = opendir(path.c_str());
    if (!directory) throwSystemError(what, errno);
    std::vector<std::string> names;
    errno = 0;
    while (const dirent* child = readdir(directory)) {
        if (std::strcmp(child->d_name, ".") != 0 && std::strcmp(child->d_name, "..") != 0)
            names.emplace_back(child->d_name);
        // readdir returns null both at the end and on failure, and only errno tells them apart, so
        // whatever storing the name left there must be cleared.
        errno = 0;
    }
    // Saved first, since closedir may change errno; the throw waits until the directory is closed.
    const int readError = errno;
    closedir(directory);
    if (readError != 0) throwSystemError(what, readError);
    return names;
}

bool isPathSeparator(char c) noexcept
{
    return c == '/';
}

std::size_t rootLength(const std::string& path) noexcept
{
    // Repeated slashes all count: "//a/b" gives 2, "/" gives 1, and "a/b" or an empty path gives
    // 0.
    std::size_t length = 0;
    while (length < path.size() && path[length] == '/') ++length;
    return length;
}

void removeFile(const std::string& path) noexcept
{
    // A symbolic link is removed itself, not what it leads to.
    unlink(path.c_str());
}

void removeDirectory(const std::string& path) noexcept
{
    rmdir(path.c_str());
}

} // namespace tessim::tool
