#include <tools/StagedArchive.h>

#include <tools/PathNames.h>
#include <tools/ToolError.h>
#include <tools/platform/Files.h>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

namespace tessim::tool {

namespace {

// What the signal handler removes; fixed buffers, since a handler may not allocate.
char signalFile[4096];
char signalDirectory[4096];
volatile sig_atomic_t signalCleanupArmed = 0;

void removeStagingAndDie(int signalNumber)
{
    if (signalCleanupArmed) {
        unlink(signalFile);
        rmdir(signalDirectory);
    }
    signal(signalNumber, SIG_DFL);
    raise(signalNumber);
}

void armSignalCleanup(const std::string& file, const std::string& directory)
{
    if (file.size() >= sizeof signalFile || directory.size() >= sizeof signalDirectory) return;
    signalCleanupArmed = 0;
    std::memcpy(signalFile, file.c_str(), file.size() + 1);
    std::memcpy(signalDirectory, directory.c_str(), directory.size() + 1);
    struct sigaction action {};
    action.sa_handler = removeStagingAndDie;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) sigaction(signalNumber, &action, nullptr);
    signalCleanupArmed = 1;
}

void disarmSignalCleanup()
{
    signalCleanupArmed = 0;
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) signal(signalNumber, SIG_DFL);
}

void syncFile(const std::string& path, int openFlags)
{
    CFileDescriptor fd(open(path.c_str(), openFlags | O_CLOEXEC));
    if (!fd.isOpen()) throwSystemError("cannot open " + quoted(path), errno);
    // Without it a crash soon after the rename could leave the new name on an empty file.
    if (fsync(fd.get()) != 0 && errno != EINVAL) throwSystemError("cannot flush " + quoted(path), errno);
    fd.close("cannot flush " + quoted(path));
}

bool sameFileState(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

} // namespace

CStagedArchive::CStagedArchive(const std::string& path) : finalPath(path)
{
    const auto [directory, name] = splitDirectory(finalPath);
    std::string pattern = directory + "/." + name + ".tessim-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (!mkdtemp(buffer.data()))
        throwSystemError("cannot create a temporary directory next to " + quoted(finalPath), errno);
    stagingDirectory = buffer.data();
    stagedPath = stagingDirectory + "/" + name;
    armSignalCleanup(stagedPath, stagingDirectory);
}

CStagedArchive::~CStagedArchive()
{
    if (writebackFd >= 0) close(writebackFd);
    if (!committed) removeStaging();
    disarmSignalCleanup();
}

void CStagedArchive::removeStaging() noexcept
{
    unlink(stagedPath.c_str());
    rmdir(stagingDirectory.c_str());
}

void CStagedArchive::copyFrom(const std::string& original)
{
    CFileDescriptor source(open(original.c_str(), O_RDONLY | O_CLOEXEC));
    if (!source.isOpen()) throwSystemError("cannot open " + quoted(original), errno);
    if (fstat(source.get(), &originalState) != 0) throwSystemError("cannot read " + quoted(original), errno);
    if (!S_ISREG(originalState.st_mode)) throw CToolError(quoted(original) + " is not a regular file");
    haveOriginal = true;

    CFileDescriptor target(open(stagedPath.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!target.isOpen()) throwSystemError("cannot create " + quoted(stagedPath), errno);
    if (fchmod(target.get(), originalState.st_mode & 07777) != 0)
        throwSystemError("cannot set the permissions of " + quoted(stagedPath), errno);

    const std::string readWhat = "cannot read " + quoted(original);
    const std::string writeWhat = "cannot write " + quoted(stagedPath);
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        const std::size_t count = readSome(source, buffer.data(), buffer.size(), readWhat);
        if (count == 0) break;
        writeAll(target, buffer.data(), count, writeWhat);
    }
    target.close(writeWhat);
}

void CStagedArchive::startWriteback() noexcept
{
    if (writebackFd < 0) writebackFd = open(stagedPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (writebackFd >= 0) sync_file_range(writebackFd, 0, 0, SYNC_FILE_RANGE_WRITE);
}

void CStagedArchive::commit(bool replace)
{
    syncFile(stagedPath, O_RDONLY);
    if (replace) {
        struct stat now {};
        if (haveOriginal && (stat(finalPath.c_str(), &now) != 0 || !sameFileState(now, originalState)))
            throw CToolError(quoted(finalPath) + " changed while entries were being added; it is left as it is now");
        if (rename(stagedPath.c_str(), finalPath.c_str()) != 0)
            throwSystemError("cannot replace " + quoted(finalPath), errno);
    } else if (renameat2(AT_FDCWD, stagedPath.c_str(), AT_FDCWD, finalPath.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST) throw CToolError(quoted(finalPath) + " already exists");
        if (errno != EINVAL && errno != ENOSYS) throwSystemError("cannot create " + quoted(finalPath), errno);
        if (link(stagedPath.c_str(), finalPath.c_str()) != 0) {
            if (errno == EEXIST) throw CToolError(quoted(finalPath) + " already exists");
            throwSystemError("cannot create " + quoted(finalPath), errno);
        }
        unlink(stagedPath.c_str());
    }
    committed = true;
    rmdir(stagingDirectory.c_str());
    // The archive is in place; making the rename itself durable is worth trying, not failing.
    try {
        syncFile(splitDirectory(finalPath).first, O_RDONLY | O_DIRECTORY);
    } catch (const CToolError&) {
    }
}

} // namespace tessim::tool
