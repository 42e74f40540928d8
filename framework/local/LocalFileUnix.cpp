// CLocalFile on Unix: a descriptor, pread and pwrite, and errno for the errors.

#include <framework/local/LocalFile_p.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace vesk::detail {

namespace {

// Offsets and lengths arrive as `std::int64_t` and are cast to `off_t`; a 32-bit `off_t` would cut
// off positions beyond 2 GiB.
static_assert(sizeof(off_t) == 8, "file positions must be 64-bit");

// strerror_r is the XSI function (int) or the GNU one (char*) depending on the feature macros.
[[maybe_unused]] const char* chooseErrorText(int result, const char* buffer)
{
    return result == 0 ? buffer : "Unknown error";
}
// The GNU function may return a fixed string and leave the buffer untouched, so its result is used
// and not the buffer.
[[maybe_unused]] const char* chooseErrorText(const char* result, const char*)
{
    return result;
}

// Overload resolution on the return type of `strerror_r` picks the matching `chooseErrorText`, so
// no feature macro is tested here.
String systemErrorText(int error)
{
    char buffer[256];
    buffer[0] = '\0';
    return String(chooseErrorText(strerror_r(error, buffer, sizeof buffer), buffer));
}

CFileSystemError::Problem problemOf(int error)
{
    switch (error) {
    case ENOENT:
    // A path that goes through a regular file, such as "a.txt/b", names nothing that exists, so it
    // counts as not found.
    case ENOTDIR:
        return CFileSystemError::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return CFileSystemError::AccessDenied;
    case EEXIST:
        return CFileSystemError::AlreadyExists;
    case EISDIR:
        return CFileSystemError::NotAFile;
    case ENOSPC:
    case EDQUOT:
        return CFileSystemError::NoSpace;
    case EMFILE:
    case ENFILE:
        return CFileSystemError::TooManyOpenFiles;
    default:
        return CFileSystemError::IOFailed;
    }
}

/// "<what>: <the system's text for error>", with the problem that the error number names.
[[noreturn]] void throwSystemError(const char* what, int error, const CURI& uri)
{
    throwFileError(problemOf(error), String(what) + ": " + systemErrorText(error), uri);
}

int flagsOf(LocalOpenMode mode)
{
    switch (mode) {
    case LocalOpenMode::ReadExisting: return O_RDONLY;
    case LocalOpenMode::ReadCreating: return O_RDONLY | O_CREAT;
    case LocalOpenMode::ReadWrite: return O_RDWR | O_CREAT;
    case LocalOpenMode::ReadWriteTruncating: return O_RDWR | O_CREAT | O_TRUNC;
    }
    // Reached only for a value outside the enumerators; it opens read-only and creates nothing.
    return O_RDONLY;
}

} // namespace

CLocalFile CLocalFile::open(const String& path, LocalOpenMode mode, const CURI& uri)
{
    const std::string nativePath = path.toUTF8();
    int fd;
    do {
        // `O_CLOEXEC` keeps the descriptor from programs started with exec. The mode 0666 matters
        // only when a file is created, and the process's umask reduces it.
        fd = ::open(nativePath.c_str(), flagsOf(mode) | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throwSystemError("Cannot open file", errno, uri);
    // From here the descriptor belongs to `file`; the throws below do not close it themselves.
    CLocalFile file(fd);

    // Linux opens a directory read-only without complaint; reading it would fail later.
    struct stat info;
    if (::fstat(fd, &info) != 0) throwSystemError("Cannot open file", errno, uri);
    // `fstat` succeeded, so `errno` says nothing useful; `EISDIR` is supplied by hand and becomes
    // `NotAFile`, as when the system itself refuses to open a directory for writing.
    if (S_ISDIR(info.st_mode)) throwSystemError("Cannot open file", EISDIR, uri);
    return file;
}

// Reads at `offset` without using or moving the descriptor's file position. It may return fewer
// bytes than asked, and 0 at the end of the file, so a caller that needs them all must loop.
// `size` must not be negative, as it is cast to an unsigned type.
std::int64_t CLocalFile::readSome(void* target, std::int64_t size, std::int64_t offset, const CURI& uri)
{
    for (;;) {
        const ssize_t got = ::pread(static_cast<int>(handle), target, static_cast<std::size_t>(size),
                                    static_cast<off_t>(offset));
        if (got >= 0) return got;
        const int error = errno;
        if (error != EINTR) throwSystemError("Cannot read file", error, uri);
    }
}

// Returns at least 1 but perhaps less than `size`, so the caller continues from the returned
// count. `size` must be positive, because a write of nothing ends in an error.
std::int64_t CLocalFile::writeSome(const void* data, std::int64_t size, std::int64_t offset, const CURI& uri)
{
    for (;;) {
        const ssize_t written = ::pwrite(static_cast<int>(handle), data, static_cast<std::size_t>(size),
                                         static_cast<off_t>(offset));
        if (written > 0) return written;
        // A return of 0 sets no `errno`; throwing `EIO` also keeps a caller's loop from spinning
        // without progress.
        if (written == 0) throwSystemError("Cannot write file", EIO, uri);
        const int error = errno;
        if (error != EINTR) throwSystemError("Cannot write file", error, uri);
    }
}

std::int64_t CLocalFile::getLength(const CURI& uri)
{
    struct stat info;
    if (::fstat(static_cast<int>(handle), &info) != 0) throwSystemError("Cannot get file length", errno, uri);
    return info.st_size;
}

// Shortening discards the data past `length`; lengthening fills the gap with zero bytes.
void CLocalFile::setLength(std::int64_t length, const CURI& uri)
{
    int result;
    do {
        result = ::ftruncate(static_cast<int>(handle), static_cast<off_t>(length));
    } while (result != 0 && errno == EINTR);
    if (result != 0) throwSystemError("Cannot set file length", errno, uri);
}

void CLocalFile::close(const CURI& uri)
{
    // The handle is marked closed before the result is known, so even when this throws, the number
    // is not closed again; by then it could belong to another file.
    const int result = ::close(static_cast<int>(std::exchange(handle, closedHandle)));
    const int error = errno;
    // After EINTR Linux has released the descriptor all the same; only real errors count.
    if (result != 0 && error != EINTR) throwSystemError("Cannot close file", error, uri);
}

// Drops any error, including a delayed write failure that `close` would report.
void CLocalFile::closeQuietly() noexcept
{
    ::close(static_cast<int>(std::exchange(handle, closedHandle)));
}

// Makes no system call: `EFBIG` supplies the message text, and `problemOf` maps it to `IOFailed`
// by default.
void throwFileTooLarge(const char* what, const CURI& uri)
{
    throwSystemError(what, EFBIG, uri);
}

// A relative path is joined to the current directory; the file need not exist. Failure to resolve
// it is reported through `error`.
std::filesystem::path absoluteLocalPath(const String& path, std::error_code& error)
{
    return std::filesystem::absolute(std::filesystem::path(path.toUTF8()), error);
}

// Unix paths and decoded URI paths both separate with "/" and start at the root with it, so no
// conversion is needed in either direction.
String localPathOfURIPath(const String& uriPath)
{
    return uriPath;
}

String uriPathOfLocalPath(const std::filesystem::path& absolute)
{
    return String(absolute.string());
}

} // namespace vesk::detail
