#pragma once

// create -j and add -j (and any command that adds files, such as update): files compressed on
// several threads and written in order, by the one thread that owns the writer.
//
// The library keeps no threads, so the tool runs them: the calling thread reads the files in
// order and cuts them into jobs (a file of up to one block whole, a larger one in blocks that
// each take the 32 KiB before them as dictionary, as pigz does); workers, each with a
// CEntryCompressor of its own, compress the jobs in any order; the calling thread writes the
// results in order as entries of compressed data (CZipWriter::beginAddCompressedFile), joining
// the blocks' CRCs. What is between being read and being written is bounded, so that memory
// stays as it is whatever the files' sizes: at most two blocks' worth of data per worker and one
// more (and their compressed bytes and dictionaries), in at most 16 jobs per worker and two more.

#include <tools/EntryWriting.h>
#include <tools/SourceTree.h>

#include <archive/ZipWriter.h>

#include <cstddef>
#include <vector>

namespace tessim::tool {

class CProgress;
class CReporter;

/// How much of a file one job takes: a file of up to this size is compressed whole, larger ones
/// in blocks of this size.
inline constexpr std::size_t parallelBlockSize = 256 * 1024;

/// What the parallel writing is given by the command that adds the entries.
struct ParallelAdd {
    tessim::CZipWriter& writer;
    tessim::CompressionMethod method;
    /// zlib's level, −1 for its default.
    int level;
    CReporter& reporter;
    CProgress& progress;
    CWritebackPacer& pacer;
    /// A file that cannot be opened stops everything (add), rather than being reported and
    /// left out (create).
    bool allOrNothing;
    /// A line for each entry once written ("  adding: NAME"), for an archive that cannot be read
    /// back for its sizes afterwards (create - to standard output).
    bool reportEntries = false;
};

/// Whether entries of `method` are compressed in parallel: deflate's, which can be cut into
/// blocks; the others are written by one thread.
bool compressesInParallel(tessim::CompressionMethod method) noexcept;

/// The workers that -j `jobs` gives for adding entries of `method`: 1 (the single-threaded
/// path) for a method that is not compressed in parallel; one per processor for 0.
int compressionWorkers(int jobs, tessim::CompressionMethod method);

/// Adds `items` to `add.writer` in their order, with `workers` (2 or more) threads compressing.
/// Messages and progress are what adding them one by one gives. Returns false when a file that
/// could not be opened stops everything (allOrNothing); throws CArchiveSpoiled (with the cause:
/// a file that cannot be read to its end, the writer's failure to write) when an entry failed
/// after it was begun, which spoils the archive. Every worker has ended when it returns or
/// throws.
[[nodiscard]] bool addInParallel(const ParallelAdd& add, const std::vector<SourceItem>& items, int workers);

} // namespace tessim::tool
