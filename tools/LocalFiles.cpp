/*
 * Wraps POSIX descriptors and the read and write calls so that failures become exceptions and
 * interrupted calls are repeated, and adds two helpers for building file names. A CFileDescriptor
 * owns its number alone, with -1 for none, and every path that gives the number up sets it to -1
 * or ends the object.
 */
#include <tools/LocalFiles.h>

#include <tools/ToolError.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <random>

namespace tessim::tool {

CFileDescriptor& CFileDescriptor::operator=(CFileDescriptor&& other) noexcept
{
    // Without this test a self-move would close the descriptor and then keep its stale number.
    if (this != &other) {
        if (fd >= 0) ::close(fd);
        fd = std::exchange(other.fd, -1);
    }
    return *this;
}

CFileDescriptor::~CFileDescriptor()
{
    // A failure here goes unnoticed, since a destructor must not throw; call close() first where
    // the result matters.
    if (fd >= 0) ::close(fd);
}

void CFileDescriptor::close(const std::string& what)
{
    if (fd < 0) return;
    // The member becomes -1 before the result is known, so the destructor does not close the
    // number again when this throws.
    const int result = ::close(std::exchange(fd, -1));
    // After EINTR the descriptor is gone on Linux; the data may still have been written.
    if (result != 0 && errno != EINTR) throwSystemError(what, errno);
}

void writeAll(int fd, const void* data, std::size_t size, const std::string& what)
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            throwSystemError(what, errno);
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
}

std::size_t readSome(int fd, void* buffer, std::size_t size, const std::string& what)
{
    for (;;) {
        const ssize_t count = ::read(fd, buffer, size);
        if (count >= 0) return static_cast<std::size_t>(count);
        if (errno != EINTR) throwSystemError(what, errno);
    }
}

std::string randomSuffix()
{
    // One generator per thread: extract -j names temporary files on several at once.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    // Sixteen digits and the terminator would fit; the mask keeps 48 bits, which is twelve digits,
    // zero-padded.
    char text[17];
    std::snprintf(text, sizeof text, "%012llx",
                  static_cast<unsigned long long>(generator() & 0xFFFFFFFFFFFFULL));
    return text;
}

std::pair<std::string, std::string> splitDirectory(const std::string& path)
{
    const std::size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return {".", path};
    // The root keeps its slash: "/a" gives "/" and "a", where the general case would give an empty
    // directory.
    if (slash == 0) return {"/", path.substr(1)};
    return {path.substr(0, slash), path.substr(slash + 1)};
}

} // namespace tessim::tool
