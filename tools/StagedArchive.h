#pragma once

// Archives that reach their final name only when complete.

#include <tools/platform/Files.h>

#include <functional>
#include <string>

namespace tessim::tool {

/// An archive written under a temporary directory next to its final path, ".NAME.tessim-XXXXXX",
/// and moved over the final path only by commit(), so that a failure or a crash never leaves a
/// half-written archive under the final name and never changes an existing archive. The
/// temporary directory is removed when the object goes away and when SIGINT, SIGTERM or SIGHUP
/// ends the process; only SIGKILL or a crash leaves it behind, with the original untouched.
/// The rename gives the final name a new file: another hard link to the original keeps the
/// archive as it was.
class CStagedArchive {
public:
    /// `finalPath` is where the archive goes; the temporary directory is created beside it.
    /// Throws CToolError.
    explicit CStagedArchive(const std::string& finalPath);
    ~CStagedArchive();
    CStagedArchive(const CStagedArchive&) = delete;
    CStagedArchive& operator=(const CStagedArchive&) = delete;

    /// The file to write: inside the temporary directory, with the final path's name.
    const std::string& path() const noexcept { return stagedPath; }

    /// Opens `original` and takes the lock that every run of this tool takes on an archive it
    /// changes, held until this object goes away, so that two runs never change one archive
    /// at the same time and neither loses the other's entries. When another run holds it,
    /// calls `beforeWaiting` and waits; when that run has replaced the archive meanwhile, locks
    /// the new one. Returns the status of the file locked. Throws CToolError, also when
    /// `original` is not a regular file.
    FileStatus lockOriginal(const std::string& original, const std::function<void()>& beforeWaiting);

    /// Makes the staged file a copy of the locked original, with its owner and group as far as
    /// the process may give them, and with its permission bits; remembers the original's state
    /// so that commit() can tell whether it changed meanwhile (by a writer that does not take
    /// the lock).
    void copyOriginal();

    /// For an archive written anew from the locked original's entries rather than copied from
    /// it: remembers the original's state now, before anything of it is read, so that commit()
    /// can tell whether it changed meanwhile, as after copyOriginal().
    void prepareRewrite();

    /// Gives the staged file, once written, the locked original's owner and group as far as the
    /// process may give them, and its permission bits, as copyOriginal() does for a copy.
    void matchOriginalOwnership();

    /// Flushes the staged file to disk and moves it to the final path. With `replace` it
    /// replaces the original that copyFrom() copied, refusing when that changed since;
    /// without, it refuses to replace anything that appeared at the final path. `during` says
    /// what was going on, for the refusal: "'ARCHIVE' changed while `during`; ...".
    void commit(bool replace, const std::string& during = "entries were being added");

    /// Starts writing what is written of the staged file so far to disk, without waiting: then
    /// the flush in commit() has little left to wait for, and the disk works while the writer
    /// compresses. Failures are left for commit() to find.
    void startWriteback() noexcept;

private:
    void removeStaging() noexcept;
    /// Gives `target` (the staged file) the locked original's owner, group and permission bits.
    void giveOriginalOwnership(const CFileDescriptor& target);

    std::string finalPath;
    std::string stagingDirectory;
    std::string stagedPath;
    /// The original, locked by lockOriginal.
    CFileDescriptor original;
    FileStatus originalState;
    bool haveOriginal = false;
    bool committed = false;
    /// What startWriteback() opened, kept for its next call.
    CFileDescriptor writeback;
};

} // namespace tessim::tool
