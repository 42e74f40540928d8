#pragma once

// Small POSIX helpers: owned descriptors, whole writes, unique names.

#include <cstddef>
#include <string>
#include <utility>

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

    int get() const noexcept { return fd; }
    bool isOpen() const noexcept { return fd >= 0; }
    /// Closes now; throws CToolError naming `what` when close reports a failure (a write that
    /// the kernel could not complete shows up here on some file systems).
    void close(const std::string& what);

private:
    int fd = -1;
};

/// Writes all `size` bytes, retrying short writes; throws CToolError naming `what`.
void writeAll(int fd, const void* data, std::size_t size, const std::string& what);

/// Reads up to `size` bytes, retrying interruptions; 0 at the end. Throws CToolError naming
/// `what`.
std::size_t readSome(int fd, void* buffer, std::size_t size, const std::string& what);

/// Twelve random hexadecimal digits for temporary names.
std::string randomSuffix();

/// The directory part of `path` ("." when it has none) and the last component.
std::pair<std::string, std::string> splitDirectory(const std::string& path);

} // namespace tessim::tool
