#pragma once

// What CLocalFileSystem needs from the operating system. LocalFileSystem.cpp keeps the
// buffered stream, which is the same everywhere; one file per platform (LocalFileUnix.cpp, LocalFileWindows.cpp,
// chosen by framework/CMakeLists.txt) implements this header, so that a port adds a file and
// changes nothing above it.

#include <framework/Errors.h>
#include <framework/String.h>
#include <framework/URI.h>

#include <cstdint>
#include <filesystem>
#include <system_error>
#include <utility>

namespace vesk::detail {

/// What CLocalFile::open does with a missing and with an existing file.
enum class LocalOpenMode {
    ReadExisting,        ///< read only; a missing file is an error
    ReadCreating,        ///< read only; a missing file is created empty
    ReadWrite,           ///< read and write; a missing file is created empty, an existing one kept
    ReadWriteTruncating, ///< read and write; the file is created, or emptied when it exists
};

/// An open file of the local disk, read and written at offsets: it has no position of its own,
/// so the stream above decides where every byte goes. Every call that can fail takes the URI
/// that its CFileSystemError names: "<what>: <the system's text>" (for instance "Cannot read
/// file: Input/output error") with the problem that the system's error means.
///
/// Closes the file, ignoring any failure, when destroyed open.
class CLocalFile {
public:
    /// Opens `path` ("Cannot open file"). A directory is refused with NotAFile and the system's
    /// text for "is a directory", whatever the mode.
    static CLocalFile open(const String& path, LocalOpenMode mode, const CURI& uri);

    CLocalFile() noexcept = default;
    CLocalFile(CLocalFile&& other) noexcept : handle(std::exchange(other.handle, closedHandle)) {}
    CLocalFile(const CLocalFile&) = delete;
    CLocalFile& operator=(const CLocalFile&) = delete;
    CLocalFile& operator=(CLocalFile&&) = delete;
    ~CLocalFile()
    {
        if (isOpen()) closeQuietly();
    }

    bool isOpen() const noexcept { return handle != closedHandle; }

    // The rest needs an open file.

    /// One read of at most `size` bytes at `offset` ("Cannot read file"); how many came, 0 at
    /// the end of the file.
    std::int64_t readSome(void* target, std::int64_t size, std::int64_t offset, const CURI& uri);
    /// One write of at most `size` bytes, `size` > 0, at `offset` ("Cannot write file"); how
    /// many were written, at least 1.
    std::int64_t writeSome(const void* data, std::int64_t size, std::int64_t offset, const CURI& uri);
    /// The file's length on disk ("Cannot get file length").
    std::int64_t getLength(const CURI& uri);
    /// Cuts or extends the file, with zeros, to `length` ("Cannot set file length").
    void setLength(std::int64_t length, const CURI& uri);
    /// Closes the file ("Cannot close file"); it is closed even when this throws.
    void close(const CURI& uri);
    /// Closes the file and ignores any failure: for when another error is already on its way.
    void closeQuietly() noexcept;

private:
    explicit CLocalFile(std::intptr_t openHandle) noexcept : handle(openHandle) {}

    // A descriptor on Unix, a HANDLE on Windows; -1 is never an open one (on Windows it is
    // INVALID_HANDLE_VALUE).
    static constexpr std::intptr_t closedHandle = -1;
    std::intptr_t handle = closedHandle;
};

/// Throws "<what>: <the system's text for a file too large>", with the problem that error means.
/// The stream refuses a write that would end beyond the largest 64-bit position itself, before
/// its position could overflow, yet with the error the system gives for a file too large.
[[noreturn]] void throwFileTooLarge(const char* what, const CURI& uri);

// Where file URIs and local paths differ between platforms: Windows puts a drive letter after
// the URI path's leading slash (file:///C:/dir names C:/dir) and separates with backslashes.
/// `path` made absolute against the current directory, as the platform resolves it; `error`
/// is set when that fails.
std::filesystem::path absoluteLocalPath(const String& path, std::error_code& error);
/// The local path that a file URI's decoded path names.
String localPathOfURIPath(const String& uriPath);
/// The decoded path of the file URI that names `absolute`, an absolute local path.
String uriPathOfLocalPath(const std::filesystem::path& absolute);

/// Every CFileSystemError of the local file system: `problem`, `message` and the single property
/// "uri". Defined with the stream, in LocalFileSystem.cpp.
[[noreturn]] void throwFileError(CFileSystemError::Problem problem, const String& message, const CURI& uri);

} // namespace vesk::detail
