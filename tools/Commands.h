#pragma once

// The tool's commands. Each returns the process's exit status (see ExitStatus).

#include <tools/Reporter.h>

#include <string>
#include <vector>

namespace tessim::tool {

/// What every command takes.
struct CommonOptions {
    Verbosity verbosity = Verbosity::normal;
};

/// ENTRY arguments of the commands that read: names as list shows them or unzip's wildcards
/// ('*', '?', "[...]"); a directory's name selects what lies below it (see EntryPatterns.h).

struct ListOptions : CommonOptions {
    /// The archive's path, or "-" for standard input.
    std::string archive;
    std::vector<std::string> entries;
    bool json = false;
    /// A first column with each entry's Unix mode, as ls -l and zipinfo show it.
    bool modes = false;
};

struct CatOptions : CommonOptions {
    std::string archive;
    std::vector<std::string> entries;
    std::string passwordFile;
};

struct ExtractOptions : CommonOptions {
    std::string archive;
    std::vector<std::string> entries;
    /// -x: entries not to extract, however they were selected.
    std::vector<std::string> exclusions;
    std::string directory = ".";
    bool overwrite = false;
    std::string passwordFile;
    /// Workers when extracting every entry; 0: one per processor.
    int jobs = 0;
};

struct TestOptions : CommonOptions {
    std::string archive;
    std::vector<std::string> entries;
    std::string passwordFile;
    /// Workers; 0: one per processor.
    int jobs = 0;
};

struct WriteOptions : CommonOptions {
    std::string archive;
    std::vector<std::string> paths;
    /// -x: entry names (as they would be stored) to leave out, with what lies below them.
    std::vector<std::string> exclusions;
    /// zlib's level, −1 for its default.
    int level = -1;
    /// The compression method's name: deflate, store, bzip2, lzma, zstd or xz.
    std::string method = "deflate";
    std::string passwordFile;
    /// Store symbolic links as links (their target as data) instead of following them.
    bool symbolicLinks = false;
    /// With a password: "aes256", "aes128" or "zipcrypto"; empty for the default, AES-256 (or
    /// zipcrypto in a build without AES).
    std::string encryption;
    /// Workers that compress at once (deflate); 0: one per processor; 1: one thread, no workers.
    int jobs = 0;
};

struct DeleteOptions : CommonOptions {
    std::string archive;
    /// The entries to take out: names or patterns, as the commands that read take them.
    std::vector<std::string> entries;
};

/// Prints each (selected) entry's name, sizes and time in columns with a total line, or one
/// JSON object per line.
int runList(const ListOptions& options);
/// Writes the selected entries' data to standard output: argument by argument, each one's
/// entries in archive order.
int runCat(const CatOptions& options);
/// Extracts all or the selected entries below a directory, never outside it. All entries are
/// shared among options.jobs workers, each with its own reader; files, messages (in archive
/// order) and exit status are those of one worker.
int runExtract(const ExtractOptions& options);
/// Reads every (selected) entry to its end so that sizes and CRCs are checked, with
/// options.jobs workers as extract has them.
int runTest(const TestOptions& options);
/// Writes a new archive; refuses an existing one.
int runCreate(const WriteOptions& options);
/// Appends to an existing archive; the original stays as it was unless everything succeeds.
int runAdd(const WriteOptions& options);
/// Replaces the entries whose file is newer than the entry and adds the files that have none,
/// as zip -u does; the other entries are kept as they are stored. The original stays as it was
/// unless everything succeeds.
int runUpdate(const WriteOptions& options);
/// Takes the selected entries out of an archive, which is written anew from the others as they
/// are stored; the original stays as it was unless everything succeeds.
int runDelete(const DeleteOptions& options);

} // namespace tessim::tool
