#pragma once

// An archive opened for reading with the run's password, and entries read to their end.

#include <tools/Password.h>
#include <tools/platform/StandardInput.h>

#include <archive/ZipEntryInfo.h>
#include <archive/ZipReader.h>

#include <framework/FileSystem.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tessim::tool {

class CProgress;

/// The minizip result that a framework error (or one in its cause chain) carries as its
/// "result" property.
std::optional<int> minizipResultOf(const std::exception& error);

/// The file: URI of a local path; throws CToolError for a path that is not UTF-8.
vesk::CURI localPathToURI(const std::string& path);

/// The relative URI that names an entry path, as a lookup or a new entry takes it: the path as
/// it is, not parsed as URI text, so that '%', '?' and '#' stay part of the name.
vesk::CURI entryPathToURI(const std::string& entryPath);

/// The ARCHIVE argument of a command that reads: a path, or "-" for an archive on standard
/// input, which is copied to a temporary file first (a file named "-" is "./-").
class CArchiveArgument {
public:
    /// Throws CNamedFailure when standard input cannot be taken (see CSpooledInput).
    explicit CArchiveArgument(const std::string& argument);

    /// The path to open, as often as needed while this object lives.
    const std::string& path() const noexcept { return openPath; }
    /// The archive as the user gave it, for messages.
    const std::string& display() const noexcept { return given; }

private:
    std::optional<CSpooledInput> spooled;
    std::string given;
    std::string openPath;
};

/// A reader over one archive that knows where its password comes from. When an entry turns
/// out to be encrypted and no password is known, the password is asked for (if standard input
/// is a terminal) and the archive reopened with it at the same entry.
class CArchiveInput {
public:
    /// Opens `path` through `fileSystem`. Throws CNamedFailure "cannot open '`display`'" (by
    /// default the path) with the reader's error as its cause, or CToolError.
    CArchiveInput(vesk::IFileSystem* fileSystem, std::string path, CPasswordSource& passwords,
                  const std::string& display = std::string());

    const std::string& path() const noexcept { return archivePath; }

    /// Like CZipReader::nextFile.
    bool nextFile();
    /// Like CZipReader::tryGoToFile with the entry path as its relative URI.
    bool tryGoToFile(const std::string& entryPath);
    /// Like CZipReader::goToEntry.
    bool goToEntry(std::int64_t index);

    /// The current entry's path as the reader reports it (its relative URI's path, UTF-8).
    std::string currentPath() const;
    /// The current entry's name as the archive stores it (UTF-8), not cleaned.
    std::string currentStoredName() const;
    bool currentIsDirectory() const;
    /// The current entry's record: attributes, mode, UTC time, method, encryption, comment.
    tessim::CZipEntryInfo currentInfo() const;
    std::int64_t currentSize() const;
    std::int64_t currentCompressedSize() const;
    vesk::CTimeFields currentTime() const;

    using Sink = std::function<void(const unsigned char* data, std::size_t size)>;

    /// Reads the current entry to its end, handing the data to `sink` in pieces. Throws when the
    /// entry cannot be opened, when its data runs past its declared size (reading stops at
    /// once: a decompression bomb is not inflated further), when it ends short of that size,
    /// and when its CRC does not match.
    void readCurrentEntry(const Sink& sink, CProgress* progress);

    /// For a worker of extract -j or test -j: called before this input looks at whether to ask
    /// for a password, and returns when every worker with earlier entries has finished, so that
    /// the first encrypted entry in archive order is the one that asks, as with one worker.
    void setBeforePrompt(std::function<void()> wait) { beforePrompt = std::move(wait); }

    /// The reader itself, at the current entry: for copying entries as they are stored.
    tessim::CZipReader& zipReader() noexcept { return *reader; }

private:
    vesk::P<vesk::IInStream> openCurrentEntry();
    void reopen(const std::string& password);

    vesk::P<vesk::IFileSystem> fileSystem;
    std::string archivePath;
    std::string displayName;
    vesk::CURI archiveURI;
    CPasswordSource& passwords;
    vesk::P<tessim::CZipReader> reader;
    /// How the reader got to its entry, so that a reopened reader gets there again.
    std::optional<std::string> lookedUp;
    std::optional<std::int64_t> startedAt;
    std::int64_t stepsSinceStart = 0;
    std::vector<unsigned char> buffer;
    std::function<void()> beforePrompt;
};

} // namespace tessim::tool
