/*
 * Writes extracted entries below one root directory on Linux. CTargetDirectory opens the root and
 * walks to an entry's directory one segment at a time without following links; the descriptor it
 * returns is what CPendingFile and createSymbolicLink create their names in. A pending file
 * becomes permanent only through commit, and is otherwise removed by its destructor. Replacing
 * goes through a temporary name in the same directory and a rename, so the old entry stays until
 * the new one is complete.
 */
#include <tools/platform/TargetDirectory.h>

#include <tools/PathNames.h>
#include <tools/ToolError.h>
#include <tools/platform/Signals.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace tessim::tool {

namespace {

// Returns the end of an error message, or an empty string if name can be used. A failed fstatat
// counts as no problem, because the create that follows reports its own error. Links are not
// followed, so a link to a directory counts as a link and may be replaced.
std::string existingTargetProblem(int directory, const std::string& name, bool overwrite)
{
    struct stat status {};
    if (fstatat(directory, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::string();
    if (S_ISDIR(status.st_mode)) return "is a directory";
    if (!overwrite) return "already exists (use --overwrite to replace it)";
    return std::string();
}

void makeDirectories(const std::string& path)
{
    std::string prefix;
    std::size_t position = 0;
    // For "/a/b" the prefixes are "", "/a" and "/a/b"; the empty one is skipped. After the last
    // one position is size + 1, which ends the loop.
    while (position <= path.size()) {
        const std::size_t slash = path.find('/', position);
        const std::size_t end = slash == std::string::npos ? path.size() : slash;
        prefix = path.substr(0, end);
        position = end + 1;
        if (prefix.empty() || prefix == "." || prefix == "..") continue;
        // EEXIST is also what a plain file in the way gives; the constructor's open with
        // O_DIRECTORY then refuses it.
        if (mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST)
            throwSystemError("cannot create directory " + quoted(prefix), errno);
    }
}

} // namespace

CTargetDirectory::CTargetDirectory(std::string path) : rootPath(std::move(path))
{
    makeDirectories(rootPath);
    // Links in the root path are followed, unlike those in the segments below it.
    root = CFileDescriptor(open(rootPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!root.isOpen()) throwSystemError("cannot open directory " + quoted(rootPath), errno);
}

// Needs at least count segments. The result refers to root or to the cached lastDirectory, so a
// later call for another directory changes what the reference stands for.
const CFileDescriptor& CTargetDirectory::openDirectory(const std::vector<std::string>& segments,
                                                       std::size_t count, bool create) const
{
    if (count == 0) return root;
    // The walk starts below the last directory reached when that lies on the way; most entries
    // go where the one before went, and then no call is made at all.
    std::size_t start = 0;
    // The size test comes first so that std::equal stays within the wanted segments. After {a, b},
    // a request for {a, b, c} starts at 2 and opens only c, while {a, d} starts again at the root.
    if (lastDirectory.isOpen() && lastSegments.size() <= count
        && std::equal(lastSegments.begin(), lastSegments.end(), segments.begin()))
        start = lastSegments.size();
    // Also needed for the cache: with no step to walk, current would stay closed and replace
    // lastDirectory below.
    if (start == count) return lastDirectory;
    CFileDescriptor current;
    const auto parent = [&]() { return current.isOpen() ? current.get() : start > 0 ? lastDirectory.get() : root.get(); };
    for (std::size_t i = start; i < count; ++i) {
        const char* segment = segments[i].c_str();
        // O_NOFOLLOW guards only the last component of a path, which is why each segment gets its
        // own openat.
        const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
        int next = openat(parent(), segment, flags);
        // Opening first costs an existing directory one call. EEXIST from mkdirat means that
        // someone else made it in between, and the second openat applies the same checks to it.
        if (next < 0 && errno == ENOENT && create) {
            if (mkdirat(parent(), segment, 0777) != 0 && errno != EEXIST)
                throwSystemError("cannot create directory " + quoted(describe(segments, i + 1)),
                                 errno);
            next = openat(parent(), segment, flags);
        }
        if (next < 0) {
            // Saved because fstatat may overwrite errno. The status serves only to choose a
            // clearer message than the one for the error number.
            const int error = errno;
            struct stat status {};
            if (fstatat(parent(), segment, &status, AT_SYMLINK_NOFOLLOW) == 0) {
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
    // The cache changes only after the whole walk succeeded; an error thrown in the loop leaves
    // the old directory and its segments matching.
    lastDirectory = std::move(current);
    lastSegments.assign(segments.begin(), segments.begin() + static_cast<std::ptrdiff_t>(count));
    return lastDirectory;
}

// Opens the file that write fills, either under its final name or, when replacing, under a
// temporary one. createdInPlace and temporaryName record which, for commit and the destructor.
CPendingFile::CPendingFile(const CFileDescriptor& directoryFd, std::string fileName,
                           std::string display, bool replace)
    : directory(directoryFd), name(std::move(fileName)),
      displayPath(std::move(display))
{
    if (!replace) {
        // A new file is written under its own name, taken exclusively: one change to the
        // directory per file, where a temporary name and a rename (or an unnamed file and a
        // link) cost two or three, which on a large extraction is most of the kernel's work.
        // Nothing that was there is touched, and a file that is not committed is removed.
        int ticket = -1;
        CFileDescriptor created = createExclusiveRemovedOnTermination(directory, name, [&] {
            return CFileDescriptor(openat(directory.get(), name.c_str(),
                                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        }, ticket);
        if (!created.isOpen()) {
            // Kept for the general message, since the status query may change errno.
            const int error = errno;
            const std::string problem = existingTargetProblem(directory.get(), name, false);
            if (!problem.empty()) throw CToolError(quoted(displayPath) + " " + problem);
            throwSystemError("cannot create " + quoted(displayPath), error);
        }
        file = std::move(created);
        createdInPlace = true;
        // Given to the signal handler only once it is ours, and before any signal of this
        // thread is handled: a signal during a create that fails on an existing file removes
        // nothing of the user's, and one right after the create removes this file too.
        removalTicket = ticket;
        return;
    }
    // Refuses a directory before any data is written; commit still handles one that appears later.
    const std::string problem = existingTargetProblem(directory.get(), name, true);
    if (!problem.empty()) throw CToolError(quoted(displayPath) + " " + problem);
    // Only a name that is already taken leads to another attempt; other errors end the loop at
    // once. The candidate lies in the target's own directory because a rename cannot cross file
    // systems.
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string candidate = ".tessim-" + randomSuffix() + ".part";
        int ticket = -1;
        CFileDescriptor created = createRemovedOnTermination(directory, candidate, [&] {
            return CFileDescriptor(openat(directory.get(), candidate.c_str(),
                                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        }, ticket);
        if (created.isOpen()) {
            file = std::move(created);
            temporaryName = std::move(candidate);
            removalTicket = ticket;
            return;
        }
        if (errno != EEXIST)
            throwSystemError("cannot create a file next to " + quoted(displayPath), errno);
    }
    throw CToolError("cannot find a free temporary name next to " + quoted(displayPath));
}

CPendingFile::~CPendingFile()
{
    // The unlink comes before the ticket is given up, so a signal between the two still finds the
    // file registered for removal.
    if (!committed) {
        if (createdInPlace)
            unlinkat(directory.get(), name.c_str(), 0);
        else if (!temporaryName.empty())
            unlinkat(directory.get(), temporaryName.c_str(), 0);
    }
    stopRemovingInDirectoryOnTermination(removalTicket);
}

void CPendingFile::write(const void* data, std::size_t size)
{
    writeAll(file, data, size, "cannot write " + quoted(displayPath));
}

// Call once, after the last write, since a write would change the modification time again. Mode
// and time are set through the descriptor, so they must come before the close, and a replacing
// file has both before it takes its final name.
void CPendingFile::commit(std::optional<std::time_t> modified, std::optional<std::uint32_t> permissions)
{
    // The mask drops the setuid, setgid and sticky bits: 04755 becomes 0755.
    if (permissions && fchmod(file.get(), static_cast<mode_t>(*permissions & 0777)) != 0)
        throwSystemError("cannot set the permissions of " + quoted(displayPath), errno);
    if (modified) {
        const timespec times[2] = {{*modified, 0}, {*modified, 0}};
        if (futimens(file.get(), times) != 0)
            throwSystemError("cannot set the time of " + quoted(displayPath), errno);
    }
    if (createdInPlace) {
        // A failed close leaves the file uncommitted, and so removed: its data may not all
        // have been written.
        file.close("cannot write " + quoted(displayPath));
        committed = true;
        // The exchange leaves -1 behind, so the destructor does not hand in the same ticket again.
        stopRemovingInDirectoryOnTermination(std::exchange(removalTicket, -1));
        return;
    }
    file.close("cannot write " + quoted(displayPath));
    // Replacing: the old file stays whole until the new one takes its name in one step.
    if (renameat(directory.get(), temporaryName.c_str(), directory.get(), name.c_str()) != 0) {
        // A directory took the name after the constructor's check.
        if (errno == EISDIR || errno == ENOTEMPTY || errno == EEXIST)
            throw CToolError(quoted(displayPath) + " is a directory");
        throwSystemError("cannot create " + quoted(displayPath), errno);
    }
    committed = true;
    stopRemovingInDirectoryOnTermination(std::exchange(removalTicket, -1));
}

void createSymbolicLink(const CFileDescriptor& directory, const std::string& name, const std::string& target,
                        const std::string& displayPath, bool overwrite)
{
    const std::string problem = existingTargetProblem(directory.get(), name, overwrite);
    if (!problem.empty()) throw CToolError(quoted(displayPath) + " " + problem);
    if (!overwrite) {
        if (symlinkat(target.c_str(), directory.get(), name.c_str()) == 0) return;
        // Something took the name after the check above; symlinkat never replaces.
        if (errno == EEXIST) throw CToolError(quoted(displayPath) + " already exists (use --overwrite to replace it)");
        throwSystemError("cannot create " + quoted(displayPath), errno);
    }
    // Replacing: the link is made under a temporary name and renamed over the old one, which a
    // rename replaces itself, link or file, and never follows.
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = ".tessim-" + randomSuffix() + ".part";
        if (symlinkat(target.c_str(), directory.get(), candidate.c_str()) != 0) {
            if (errno == EEXIST) continue;
            throwSystemError("cannot create " + quoted(displayPath), errno);
        }
        if (renameat(directory.get(), candidate.c_str(), directory.get(), name.c_str()) != 0) {
            const int error = errno;
            // No destructor or termination ticket stands behind this link, so a failed rename has
            // to remove it here, with errno saved first.
            unlinkat(directory.get(), candidate.c_str(), 0);
            if (error == EISDIR || error == ENOTEMPTY || error == EEXIST)
                throw CToolError(quoted(displayPath) + " is a directory");
            throwSystemError("cannot create " + quoted(displayPath), error);
        }
        return;
    }
    throw CToolError("cannot find a free temporary name next to " + quoted(displayPath));
}

// Tells whether names differing only in case may meet in one file below path, which need not exist
// yet. Failed queries answer false.
bool mayFoldCase(const std::string& path)
{
    std::string existing = path.empty() ? std::string(".") : path;
    struct stat status {};
    // Climbs to the nearest existing ancestor: "out/new/sub" with only "out" present is tried as
    // "out/new/sub", "out/new" and "out". A relative path with nothing left to cut ends at ".".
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
    // FUSE and 9P pass on another file system whose case rules are not visible here, so the answer
    // is the cautious one.
    case FUSE_SUPER_MAGIC:
    case V9FS_MAGIC:
        return true;
    default:
        break;
    }
    // Elsewhere case folding is a flag of the single directory, so the existing one is asked.
    const CFileDescriptor directory(open(existing.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    long flags = 0;
    return directory.isOpen() && ioctl(directory.get(), FS_IOC_GETFLAGS, &flags) == 0 && (flags & FS_CASEFOLD_FL) != 0;
}

// Best called once the directory is filled, as a mode without write permission can block new
// entries.
void setDirectoryPermissions(const CFileDescriptor& directory, std::uint32_t permissions, const std::string& displayPath)
{
    if (fchmod(directory.get(), static_cast<mode_t>(permissions & 0777)) != 0)
        throwSystemError("cannot set the permissions of " + quoted(displayPath), errno);
}

void setDirectoryTime(const CFileDescriptor& directory, std::time_t modified, const std::string& displayPath)
{
    // Sets access and modification time alike. Creating or renaming an entry inside updates the
    // directory's time, so this has to follow the last such change.
    const timespec times[2] = {{modified, 0}, {modified, 0}};
    if (futimens(directory.get(), times) != 0)
        throwSystemError("cannot set the time of " + quoted(displayPath), errno);
}

} // namespace tessim::tool
