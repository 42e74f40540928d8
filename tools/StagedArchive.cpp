/*
 * Builds an archive in a temporary directory and renames it into place. To change an existing
 * archive, lockOriginal comes first, then either copyOriginal, or prepareRewrite, the writing and
 * matchOriginalOwnership, and commit last; a new archive needs just the writing and commit. The
 * descriptor that holds the lock is also the source for the copy and the ownership, and the state
 * remembered from it is what commit compares with. Until commit has moved the file, the destructor
 * removes what was staged.
 */
#include <tools/StagedArchive.h>

#include <tools/PathNames.h>
#include <tools/ToolError.h>
#include <tools/platform/Signals.h>
#include <tools/platform/Staging.h>

#include <optional>
#include <vector>

namespace tessim::tool {

namespace {

// Identity notices a file put in the other's place, size and times one changed in place; the
// nanoseconds catch a change within the same second.
bool sameFileState(const FileStatus& a, const FileStatus& b)
{
    return a.identity == b.identity && a.size == b.size && a.modified == b.modified &&
           a.modifiedNanoseconds == b.modifiedNanoseconds;
}

} // namespace

CStagedArchive::CStagedArchive(const std::string& path) : finalPath(path)
{
    const auto [directory, name] = splitDirectory(finalPath);
    // Placed beside the final path so that the last step can be a rename within one file system,
    // not a copy.
    stagingDirectory = makeUniqueDirectory(directory + "/." + name + ".tessim-",
                                           "cannot create a temporary directory next to " + quoted(finalPath));
    stagedPath = stagingDirectory + "/" + name;
    removeOnTermination(stagedPath, stagingDirectory);
}

CStagedArchive::~CStagedArchive()
{
    // Closed before the removal, because some systems do not delete a file that is still open. The
    // termination cleanup is withdrawn after the removal, so a signal in between still finds it
    // registered.
    writeback = CFileDescriptor();
    if (!committed) removeStaging();
    stopRemovingOnTermination();
    // Closing it gives up the lock, now that the new archive is in place or the old one stays.
    original = CFileDescriptor();
}

void CStagedArchive::removeStaging() noexcept
{
    removeFile(stagedPath);
    removeDirectory(stagingDirectory);
}

// Locks first and then checks that the path still names the locked file. If it does not, the
// descriptor closes at the end of the round and the next round opens the new file, so
// beforeWaiting may be called more than once.
FileStatus CStagedArchive::lockOriginal(const std::string& path, const std::function<void()>& beforeWaiting)
{
    const std::string what = "cannot lock " + quoted(path);
    for (;;) {
        CFileDescriptor opened = openForReading(path, "cannot open " + quoted(path));
        FileStatus status = statusOf(opened, "cannot read " + quoted(path));
        if (status.kind != FileKind::regular) throw CToolError(quoted(path) + " is not a regular file");
        // Tried without waiting first, so that beforeWaiting runs only when the lock is really
        // held elsewhere.
        if (!lockExclusively(opened, false, what)) {
            beforeWaiting();
            lockExclusively(opened, true, what);
        }
        // The run that held the lock may have put a new archive in this one's place; the lock
        // on the file it replaced guards nothing.
        int error = 0;
        const std::optional<FileStatus> now = findStatus(path, true, error);
        if (!now) throwSystemError("cannot open " + quoted(path), error);
        if (now->identity == status.identity) {
            original = std::move(opened);
            // Read afresh, because the status taken before the lock may predate changes made by
            // the run that held it.
            return statusOf(original, "cannot read " + quoted(path));
        }
    }
}

void CStagedArchive::copyOriginal()
{
    const std::string readWhat = "cannot read " + quoted(finalPath);
    // Taken before the first byte is read, so that a change during the copy is noticed in commit.
    // The copy starts at the descriptor's current position, which is the beginning after
    // lockOriginal.
    originalState = statusOf(original, readWhat);
    haveOriginal = true;

    CFileDescriptor target = createNewFile(stagedPath, "cannot create " + quoted(stagedPath));
    giveOriginalOwnership(target);

    const std::string writeWhat = "cannot write " + quoted(stagedPath);
    std::vector<unsigned char> buffer(1 << 20);
    for (;;) {
        const std::size_t count = readSome(original, buffer.data(), buffer.size(), readWhat);
        if (count == 0) break;
        writeAll(target, buffer.data(), count, writeWhat);
    }
    target.close(writeWhat);
}

void CStagedArchive::prepareRewrite()
{
    originalState = statusOf(original, "cannot read " + quoted(finalPath));
    haveOriginal = true;
}

void CStagedArchive::matchOriginalOwnership()
{
    giveOriginalOwnership(openForReading(stagedPath, "cannot open " + quoted(stagedPath)));
}

void CStagedArchive::giveOriginalOwnership(const CFileDescriptor& target)
{
    // The owner first: changing it clears the set-user-ID and set-group-ID bits.
    giveOwnershipOf(original, target, "cannot give " + quoted(stagedPath) + " the owner of " + quoted(finalPath));
    // Uses the remembered state, so copyOriginal or prepareRewrite must have set it before.
    setPermissions(target, originalState.permissions, "cannot set the permissions of " + quoted(stagedPath));
}

void CStagedArchive::startWriteback() noexcept
{
    startFlushToDisk(stagedPath, writeback);
}

void CStagedArchive::commit(bool replace, const std::string& during)
{
    // The contents go to disk before the rename; otherwise a crash could leave the final name on a
    // file whose data was not yet written.
    flushToDisk(stagedPath, false);
    if (replace) {
        if (haveOriginal) {
            int error = 0;
            const std::optional<FileStatus> now = findStatus(finalPath, true, error);
            if (!now || !sameFileState(*now, originalState))
                throw CToolError(quoted(finalPath) + " changed while " + during + "; it is left as it is now");
        }
        // Where an open file cannot be replaced, the original has to be closed first, which also
        // ends the lock. So this comes after the check, directly before the move.
        if (!canReplaceOpenFiles()) original = CFileDescriptor();
        moveReplacing(stagedPath, finalPath, "cannot replace " + quoted(finalPath));
    } else if (!moveWithoutReplacing(stagedPath, finalPath, "cannot create " + quoted(finalPath))) {
        throw CToolError(quoted(finalPath) + " already exists");
    }
    // Set once the move has succeeded; an exception before this point leaves it false, and the
    // destructor clears the staging directory.
    committed = true;
    removeDirectory(stagingDirectory);
    // The archive is in place; making the rename itself durable is worth trying, not failing.
    try {
        flushToDisk(splitDirectory(finalPath).first, true);
    } catch (const CToolError&) {
    }
}

} // namespace tessim::tool
