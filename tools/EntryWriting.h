#pragma once

// What create and add (and every command that adds files to an archive) do for each file,
// whether one thread writes the entries or several compress them (ParallelWrite.h): opening
// the source, what the entry records, whether the file changed while it was read, and pacing
// the staged archive's writeback.

#include <tools/SourceTree.h>
#include <tools/StagedArchive.h>
#include <tools/ToolError.h>
#include <tools/platform/Files.h>

#include <archive/ZipEntryInfo.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace tessim::tool {

/// A source file open for reading, with its status when it was opened.
struct OpenSource {
    CFileDescriptor file;
    FileStatus atOpen;
};

/// Opens a source file for reading; throws CToolError. Opened before its entry is begun, so
/// that a file that cannot be read leaves no trace in the archive.
OpenSource openSource(const SourceItem& item);

/// Why the entry of a file that something wrote to while it was read is not the file as it is
/// now, nor as it was: empty when the file's size and time are as they were when it was opened
/// and all of it was read. The entry is complete and consistent (its CRC and sizes are those of
/// the bytes read), so it is kept, as tar keeps such a file; the run fails, so that nobody takes
/// the archive for a true copy.
std::string changedWhileRead(const SourceItem& item, const OpenSource& source, std::int64_t bytesRead);

/// What the entry of `item` records besides its name and DOS time: its Unix mode and exact
/// time, as zip records them (peers restore +x and links from them), and `method`.
tessim::CZipEntryOptions entryOptionsFor(const SourceItem& item, tessim::CompressionMethod method);

/// The entry failed after it was begun: the archive holds part of it, so it cannot be kept.
class CArchiveSpoiled : public CToolError {
public:
    using CToolError::CToolError;
};

/// Starts the staged archive's writeback every so many bytes of data, so that the disk writes
/// while the writer compresses and the flush at the end does not wait for all of it.
class CWritebackPacer {
public:
    /// `staged` null: the archive goes to standard output, and there is nothing to pace.
    explicit CWritebackPacer(CStagedArchive* staged) : staged(staged) {}

    void wrote(std::size_t count)
    {
        if (staged == nullptr) return;
        pending += count;
        if (pending < interval) return;
        pending = 0;
        staged->startWriteback();
    }

private:
    static constexpr std::size_t interval = 32 << 20;
    CStagedArchive* staged;
    std::size_t pending = 0;
};

} // namespace tessim::tool
