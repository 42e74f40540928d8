/*
 * Creates staging directories, pushes written data to disk and moves finished files to their final
 * names. Flushing comes in two strengths: startFlushToDisk only starts the writing, flushToDisk
 * waits for it and reports failure. Of the two moves, one replaces the target and the other
 * reports an occupied name as false.
 */
#include <tools/platform/Staging.h>

#include <tools/ToolError.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace tessim::tool {

std::string makeUniqueDirectory(const std::string& prefix, const std::string& what)
{
    // mkdtemp overwrites the six X characters in place, hence the writable, null-terminated copy.
    const std::string pattern = prefix + "XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data())) throwSystemError(what, errno);
    return buffer.data();
}

void flushToDisk(const std::string& path, bool isDirectory)
{
    CFileDescriptor fd(open(path.c_str(), (isDirectory ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_CLOEXEC));
    if (!fd.isOpen()) throwSystemError("cannot open " + quoted(path), errno);
    // Without it a crash soon after the rename could leave the new name on an empty file.
    if (fsync(fd.get()) != 0 && errno != EINVAL) throwSystemError("cannot flush " + quoted(path), errno);
    fd.close("cannot flush " + quoted(path));
}

void startFlushToDisk(const std::string& path, CFileDescriptor& kept) noexcept
{
    // The first call opens the file; later calls reuse the kept descriptor and ignore path.
    if (!kept.isOpen()) kept = CFileDescriptor(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // Offset 0 with length 0 covers the file to its end.
    if (kept.isOpen()) sync_file_range(kept.get(), 0, 0, SYNC_FILE_RANGE_WRITE);
}

bool canReplaceOpenFiles()
{
    return true;
}

void moveReplacing(const std::string& from, const std::string& to, const std::string& what)
{
    if (rename(from.c_str(), to.c_str()) != 0) throwSystemError(what, errno);
}

bool moveWithoutReplacing(const std::string& from, const std::string& to, const std::string& what)
{
    if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return true;
    if (errno == EEXIST) return false;
    if (errno != EINVAL && errno != ENOSYS) throwSystemError(what, errno);
    // A file system without RENAME_NOREPLACE: a hard link refuses to replace as well.
    if (link(from.c_str(), to.c_str()) != 0) {
        if (errno == EEXIST) return false;
        throwSystemError(what, errno);
    }
    // Until this call both names lead to the same file.
    unlink(from.c_str());
    return true;
}

} // namespace tessim::tool
