#include <tools/platform/TargetDirectory.h>

#include <tools/PathNames.h>
#include <tools/ToolError.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace tessim::tool {

namespace {

std::string existingTargetProblem(int directory, const std::string& name, bool overwrite)
{
    struct stat status {};
    if (fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::string();
    if (S_ISDIR(status.st_mode)) return "is a directory";
    if (!overwrite) return "already exists (use --overwrite to replace it)";
    return std::string();
}

/// Whether unnamed files (O_TMPFILE) can be given a name: that goes through /proc/self/fd,
/// which a chroot or a container may lack.
bool canLinkUnnamedFiles()
{
    static const bool available = access("/proc/self/fd", X_OK) == 0;
    return available;
}

void makeDirectories(const std::string& path)
{
    std::string prefix;
    std::size_t position = 0;
    while (position <= path.size()) {
        const std::size_t slash = path.find('/', position);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        prefix = path.substr(0, end);
        position = end + 1;
        if (prefix.empty() || prefix == "." || prefix == "..") continue;
        if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST)
            throwSystemError("cannot create directory " + quoted(prefix), errno);
    }
}

} // namespace

CTargetDirectory::CTargetDirectory(std::string path) : rootPath(std::move(path))
{
    makeDirectories(rootPath);
    root = CFileDescriptor(open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.isOpen()) throwSystemError("cannot open directory " + quoted(rootPath), errno);
}

CFileDescriptor CTargetDirectory::openDirectory(const std::vector<std::string>& segments,
                                                std::size_t count, bool create) const
{
    // The walk starts below the last directory reached when that lies on the way.
    std::size_t start = 0;
    if (lastDirectory.isOpen() && lastSegments.size() <= count
        && std::equal(lastSegments.begin(), lastSegments.end(), segments.begin()))
        start = lastSegments.size();
    CFileDescriptor current(dup(start > 0 ? lastDirectory.get() : root.get()));
    if (!current.isOpen()) throwSystemError("cannot open directory " + quoted(rootPath), errno);
    for (std::size_t i = start; i < count; ++i) {
        const char* segment = segments[i].c_str();
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = openat(current.get(), segment, flags);
        if (next < 0 && errno == ENOENT && create) {
            if (mkdirat(current.get(), segment, 0777) != 0 && errno != EEXIST)
                throwSystemError("cannot create directory " + quoted(describe(segments, i + 1)),
                                 errno);
            next = openat(current.get(), segment, flags);
        }
        if (next < 0) {
            const int error = errno;
            struct stat status {};
            if (fstatat(current.get(), segment, &status, AT_SYMLINK_NOFOLLOW) == 0) {
                if (S_ISLNK(status.st_mode))
                    throw CToolError(quoted(describe(segments, i + 1)) +
                                     " is a symbolic link; extraction does not follow links");
                if (!S_ISDIR(status.st_mode))
                    throw CToolError(quoted(describe(segments, i + 1)) +
                                     " exists and is not a directory");
            }
            throwSystemError("cannot open directory " + quoted(describe(segments, i + 1)), error);
        }
        current = CFileDescriptor(next);
    }
    if (count > start) {
        lastDirectory = CFileDescriptor(dup(current.get()));
        lastSegments.assign(segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(count));
    }
    return current;
}

CPendingFile::CPendingFile(CFileDescriptor directoryFd, std::string fileName,
                           std::string display, bool replace)
    : directory(std::move(directoryFd)), name(std::move(fileName)),
      displayPath(std::move(display)), overwrite(replace)
{
    if (!overwrite && canLinkUnnamedFiles()) {
        // A file without a name in the directory, linked under its name by commit(): one change
        // to the directory per file instead of three (create, and rename's removal and
        // insertion), which on a large extraction is most of the kernel's work. The link
        // refuses an existing name itself, so the name is looked at only then: a lookup of a
        // name that is not there costs a search of the directory on disk.
        const int fd = openat(directory.get(), ".", O_WRONLY | O_TMPFILE | O_CLOEXEC, 0666);
        if (fd >= 0) {
            file = CFileDescriptor(fd);
            return;
        }
        // File systems without unnamed files say so in several ways; a name does instead.
        if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL)
            throwSystemError("cannot create a file next to " + quoted(displayPath), errno);
    }
    const std::string problem = existingTargetProblem(directory.get(), name, overwrite);
    if (!problem.empty()) throw CToolError(quoted(displayPath) + " " + problem);
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = ".tessim-" + randomSuffix() + ".part";
        const int fd = openat(directory.get(), candidate.c_str(),
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd >= 0) {
            file = CFileDescriptor(fd);
            temporaryName = std::move(candidate);
            return;
        }
        if (errno != EEXIST)
            throwSystemError("cannot create a file next to " + quoted(displayPath), errno);
    }
    throw CToolError("cannot find a free temporary name next to " + quoted(displayPath));
}

CPendingFile::~CPendingFile()
{
    if (!committed && !temporaryName.empty()) unlinkat(directory.get(), temporaryName.c_str(), 0);
}

void CPendingFile::write(const void* data, std::size_t size)
{
    writeAll(file, data, size, "cannot write " + quoted(displayPath));
}

void CPendingFile::commit(std::optional<std::time_t> modified)
{
    if (modified) {
        const timespec times[2] = {{*modified, 0}, {*modified, 0}};
        if (futimens(file.get(), times) != 0)
            throwSystemError("cannot set the time of " + quoted(displayPath), errno);
    }
    if (temporaryName.empty()) {
        // An unnamed file gets its name by a link, which never replaces what has appeared there.
        const std::string self = "/proc/self/fd/" + std::to_string(file.get());
        if (linkat(AT_FDCWD, self.c_str(), directory.get(), name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) {
                const std::string problem = existingTargetProblem(directory.get(), name, false);
                throw CToolError(quoted(displayPath) + " "
                                 + (problem.empty() ? "already exists (use --overwrite to replace it)" : problem));
            }
            throwSystemError("cannot create " + quoted(displayPath), errno);
        }
        try {
            file.close("cannot write " + quoted(displayPath));
        } catch (const std::exception&) {
            // The data may not all have been written: the file must not stay under its name.
            unlinkat(directory.get(), name.c_str(), 0);
            throw;
        }
        committed = true;
        return;
    }
    file.close("cannot write " + quoted(displayPath));

    const char* from = temporaryName.c_str();
    const char* to = name.c_str();
    if (overwrite) {
        if (renameat(directory.get(), from, directory.get(), to) != 0) {
            if (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST)
                throw CToolError(quoted(displayPath) + " is a directory");
            throwSystemError("cannot create " + quoted(displayPath), errno);
        }
    } else if (renameat2(directory.get(), from, directory.get(), to, RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST)
            throw CToolError(quoted(displayPath) + " already exists (use --overwrite to replace it)");
        if (errno != EINVAL && errno != ENOSYS) throwSystemError("cannot create " + quoted(displayPath), errno);
        // A file system without RENAME_NOREPLACE: a hard link refuses to replace as well.
        if (linkat(directory.get(), from, directory.get(), to, 0) != 0) {
            if (errno == EEXIST)
                throw CToolError(quoted(displayPath) + " already exists (use --overwrite to replace it)");
            throwSystemError("cannot create " + quoted(displayPath), errno);
        }
        unlinkat(directory.get(), from, 0);
    }
    committed = true;
}

bool mayFoldCase(const std::string& path)
{
    std::string existing = path.empty() ? std::string(".") : path;
    struct stat status {};
    while (stat(existing.c_str(), &status) != 0) {
        const std::size_t slash = existing.find_last_of('/');
        if (slash == std::string::npos) {
            existing = ".";
            break;
        }
        existing = slash == 0 ? std::string("/") : existing.substr(0, slash);
    }
    struct statfs system {};
    if (statfs(existing.c_str(), &system) != 0) return false;
    switch (static_cast<unsigned long>(system.f_type)) {
    case MSDOS_SUPER_MAGIC:
    case EXFAT_SUPER_MAGIC:
    case 0x5346544e: // NTFS
    case 0x7366746e: // ntfs3
    case SMB_SUPER_MAGIC:
    case CIFS_SUPER_MAGIC:
    case SMB2_SUPER_MAGIC:
    case 0x482b: // HFS+
    case FUSE_SUPER_MAGIC:
    case V9FS_MAGIC:
        return true;
    default:
        break;
    }
    const CFileDescriptor directory(open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    long flags = 0;
    return directory.isOpen() && ioctl(directory.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
}

void setDirectoryTime(const CFileDescriptor& directory, std::time_t modified, const std::string& displayPath)
{
    const timespec times[2] = {{modified, 0}, {modified, 0}};
    if (futimens(directory.get(), times) != 0)
        throwSystemError("cannot set the time of " + quoted(displayPath), errno);
}

} // namespace tessim::tool
