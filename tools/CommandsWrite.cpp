// create and add: files and directories into archives that reach their name only when done, or
// (create -) go to standard output as they are written.

#include <tools/ArchiveChange.h>
#include <tools/ArchiveInput.h>
#include <tools/ArchiveRewrite.h>
#include <tools/Commands.h>
#include <tools/EntryWriting.h>
#include <tools/EntryPatterns.h>
#include <tools/LocalTime.h>
#include <tools/ParallelWrite.h>
#include <tools/Progress.h>
#include <tools/Reporter.h>
#include <tools/SourceTree.h>
#include <tools/StagedArchive.h>
#include <tools/StandardOutputStream.h>
#include <tools/ToolError.h>
#include <tools/platform/Files.h>
#include <tools/platform/Terminal.h>

#include <archive/ZipWriter.h>

#include <framework/LocalFileSystem.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <optional>
#include <set>

namespace tessim::tool {

namespace {

constexpr std::size_t copyBufferSize = 1 << 20;

/// The path an entry name is compared under: without the trailing '/' of a directory.
std::string entryKey(const SourceItem& item)
{
    std::string key = item.entryName;
    if (item.isDirectory && !key.empty() && key.back() == '/') key.pop_back();
    return key;
}

/// The method that --method names (its values are checked when the command line is read).
tessim::CompressionMethod methodNamed(const std::string& name)
{
    if (name == "store") return tessim::CompressionMethod::Stored;
    if (name == "bzip2") return tessim::CompressionMethod::Bzip2;
    if (name == "lzma") return tessim::CompressionMethod::Lzma;
    if (name == "zstd") return tessim::CompressionMethod::Zstd;
    if (name == "xz") return tessim::CompressionMethod::Xz;
    return tessim::CompressionMethod::Deflate;
}

/// Refuses, before anything is written, a method whose library this build of the library lacks.
void requireWritableMethod(const WriteOptions& options)
{
    if (!tessim::CZipWriter::canWriteMethod(methodNamed(options.method)))
        throw CToolError("this build cannot write " + options.method + " entries: its library was not found "
                         "when tessim was built");
}

/// Writes one entry: a directory's empty one, or a file's data from `source`. Returns what
/// changedWhileRead says of the file.
std::string writeEntry(tessim::CZipWriter& writer, const SourceItem& item, tessim::CompressionMethod method,
                       const OpenSource& source, std::vector<unsigned char>& buffer, CProgress& progress,
                       CWritebackPacer& pacer)
{
    std::string change;
    vesk::P<vesk::IOutStream> stream;
    try {
        // Modes and the exact time, as zip records them: peers restore +x and links from them.
        stream = writer.beginAddFile(entryPathToURI(item.entryName), toTimeFields(item.modified),
                                     entryOptionsFor(item, method));
    } catch (const std::exception& error) {
        throw CArchiveSpoiled("cannot begin entry " + quoted(item.entryName), error);
    }
    try {
        if (item.isSymbolicLink) {
            stream->write(item.linkTarget.data(), static_cast<std::int32_t>(item.linkTarget.size()), vesk::IOutStream::None);
        } else if (!item.isDirectory) {
            const std::string what = "cannot read " + quoted(item.localPath);
            std::int64_t bytesRead = 0;
            for (;;) {
                const std::size_t count = readSome(source.file, buffer.data(), buffer.size(), what);
                if (count == 0) break;
                stream->write(buffer.data(), static_cast<std::int32_t>(count), vesk::IOutStream::None);
                bytesRead += static_cast<std::int64_t>(count);
                progress.addBytes(static_cast<std::int64_t>(count));
                pacer.wrote(count);
            }
            change = changedWhileRead(item, source, bytesRead);
        }
        stream->close();
    } catch (const std::exception& error) {
        try {
            stream->close();
        } catch (const std::exception&) {
        }
        throw CArchiveSpoiled("entry " + quoted(item.entryName) + " was not written whole", error);
    }
    return change;
}

/// The encryption of new entries under a password: what --encryption says, AES-256 by default
/// where the library has AES.
tessim::CZipWriter::Encryption chosenEncryption(const WriteOptions& options)
{
    if (options.encryption == "zipcrypto") return tessim::CZipWriter::TraditionalEncryption;
    if (options.encryption == "aes128") return tessim::CZipWriter::Aes128;
    if (options.encryption.empty() && !tessim::CZipWriter::supportsAes())
        return tessim::CZipWriter::TraditionalEncryption;
    return tessim::CZipWriter::Aes256;
}

/// Whether --encryption can be honoured, before anything is written: it needs a password, and
/// AES a library that has it. Reports why not.
bool encryptionUsable(const WriteOptions& options, const std::string& password, CReporter& reporter)
{
    if (options.encryption.empty()) return true;
    if (password.empty()) {
        reporter.fail("--encryption " + options.encryption +
                      " needs a password (--password-file FILE or TESSIM_PASSWORD); nothing was written");
        return false;
    }
    if (options.encryption != "zipcrypto" && !tessim::CZipWriter::supportsAes()) {
        reporter.fail("--encryption " + options.encryption +
                      ": this build of tessim has no AES (no crypto library); nothing was written");
        return false;
    }
    return true;
}

/// Opens the writer on the staged file, or on `sink` when `staged` is null, and adds `items`.
/// In `allOrNothing` mode a file that cannot be opened stops everything; otherwise it is
/// reported and left out. Returns false after a failure that spoils the archive.
bool writeItems(const WriteOptions& options, CStagedArchive* staged, vesk::IOutStream* sink,
                const std::vector<SourceItem>& items, const std::string& password,
                bool allOrNothing, CReporter& reporter)
{
    CWritebackPacer pacer(staged);
    std::int64_t totalBytes = 0;
    for (const SourceItem& item : items) totalBytes += item.size;
    CProgress progress("adding", static_cast<std::int64_t>(items.size()), totalBytes);
    if (reporter.quiet()) progress.disable();
    reporter.setProgress(&progress);
    std::vector<unsigned char> buffer(copyBufferSize);

    auto fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    vesk::P<tessim::CZipWriter> writer;
    bool spoiled = false;
    try {
        const auto level = static_cast<tessim::CZipWriter::CompLevel>(options.level);
        writer = staged != nullptr
            ? vesk::makeNew<tessim::CZipWriter>(fileSystem.get(), localPathToURI(staged->path()),
                                                vesk::String(password), level)
            : vesk::makeNew<tessim::CZipWriter>(sink, vesk::String(password), level);
        if (!password.empty()) writer->setEncryption(chosenEncryption(options));
        const tessim::CompressionMethod method = methodNamed(options.method);
        const int workers = compressionWorkers(options.jobs, method);
        if (workers > 1) {
            spoiled = !addInParallel({*writer, method, options.level, reporter, progress, pacer, allOrNothing, staged == nullptr}, items,
                                     workers);
        } else {
            for (const SourceItem& item : items) {
                OpenSource source;
                if (!item.isDirectory && !item.isSymbolicLink) {
                    try {
                        source = openSource(item);
                    } catch (const std::exception& error) {
                        reporter.fail("cannot add " + quoted(item.localPath), error);
                        if (allOrNothing) {
                            spoiled = true;
                            break;
                        }
                        progress.finishEntry();
                        continue;
                    }
                }
                const std::string change =
                    writeEntry(*writer, item, methodNamed(options.method), source, buffer, progress, pacer);
                if (!change.empty()) reporter.fail(change);
                // The archive on standard output cannot be read back for the sizes: zip's line
                // without them.
                if (staged == nullptr) reporter.entry("  adding: " + item.entryName);
                progress.finishEntry();
            }
        }
        if (!spoiled) writer->close();
    } catch (const std::exception& error) {
        reporter.fail("cannot write " + (staged != nullptr ? quoted(options.archive) : std::string("to standard output")),
                      error);
        spoiled = true;
    }
    if (spoiled && writer) {
        try {
            writer->close();
        } catch (const std::exception&) {
            // The staged file is thrown away; why it could not even be finished adds nothing.
        }
    }
    reporter.setProgress(nullptr);
    return !spoiled;
}

/// -v: zip's line for each entry from `firstNew` on, read back from the finished archive at
/// `path`, whose central directory has the compressed sizes: "adding: src/a.c (deflated 63%)",
/// "updating: ..." for the names in `replaced`.
void reportAddedEntries(const std::string& path, std::int64_t firstNew, CReporter& reporter,
                        const std::set<std::string>& replaced = {})
{
    if (!reporter.verbose()) return;
    try {
        auto fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
        CPasswordSource noPassword{std::string()};
        CArchiveInput written(fileSystem.get(), path, noPassword);
        for (bool found = written.goToEntry(firstNew); found; found = written.nextFile()) {
            const tessim::CZipEntryInfo info = written.currentInfo();
            const std::int64_t size = written.currentSize();
            const std::int64_t compressed = written.currentCompressedSize();
            // What deflate saved, rounded as zip rounds it; a stored entry saved nothing.
            const long long saved =
                size > 0 ? static_cast<long long>((100.0 * static_cast<double>(size - compressed)) / static_cast<double>(size) +
                                                  (size >= compressed ? 0.5 : -0.5))
                         : 0;
            const std::string name = written.currentPath() + (written.currentIsDirectory() ? "/" : "");
            // zip's words for deflate and store; the other methods by their names.
            const char* const verb = info.method == 8    ? "deflated"
                                     : info.method == 12 ? "bzip2"
                                     : info.method == 14 ? "lzma"
                                     : info.method == 93 ? "zstd"
                                     : info.method == 95 ? "xz"
                                                         : nullptr;
            // update's replaced entries as zip -u words them.
            const bool updated = replaced.count(written.currentPath()) != 0;
            reporter.entry((updated ? "updating: " : "  adding: ") + name +
                           (verb && size > 0 ? " (" + std::string(verb) + " " + std::to_string(saved) + "%)"
                                             : std::string(" (stored 0%)")));
        }
    } catch (const std::exception& error) {
        reporter.fail("cannot read back " + quoted(path), error);
    }
}

/// -x: whether a pattern selects an entry by the name it would have.
SourceFilter exclusionFilter(const std::vector<std::string>& exclusions)
{
    if (exclusions.empty()) return SourceFilter();
    return [selection = CEntrySelection({}, exclusions)](const std::string& entryName, bool isDirectory) {
        return selection.excludes(entryName, isDirectory);
    };
}

/// The password that encrypts new entries: from the file or the environment only, since
/// nothing tells a writer that an entry needs one.
std::string writingPassword(const WriteOptions& options)
{
    return CPasswordSource(options.passwordFile).initial();
}

/// When an entry of the archive was last changed, as far as it says: its UTC time to the second
/// where it has one, otherwise its DOS time, local and in even seconds; none without either.
struct EntryAge {
    std::optional<std::time_t> modified;
    bool exact = false;
};

EntryAge entryAge(const CArchiveInput& archive)
{
    const tessim::CZipEntryInfo info = archive.currentInfo();
    if (info.modifiedTimeUTC) return {static_cast<std::time_t>(*info.modifiedTimeUTC), true};
    return {toTime(archive.currentTime()), false};
}

/// Whether the file is newer than its entry, as zip -u asks: a DOS time, which keeps even
/// seconds only, is newer only by two seconds or more, so that an unchanged file stays as it is.
bool newerThan(const SourceItem& item, const EntryAge& age)
{
    if (!age.modified) return true;
    return item.modified > *age.modified + (age.exact ? 0 : 1);
}

} // namespace

/// What create adds: the sources that the paths name, each entry name once; a second source of
/// the same name is reported and left out.
std::vector<SourceItem> newArchiveSources(const WriteOptions& options, CReporter& reporter)
{
    std::vector<SourceItem> items;
    std::set<std::string> names;
    for (SourceItem& item :
         collectSources(options.paths, {}, reporter, options.symbolicLinks, exclusionFilter(options.exclusions))) {
        if (!names.insert(entryKey(item)).second) {
            reporter.fail("cannot add " + quoted(item.localPath) + ": an entry " + quoted(entryKey(item)) +
                          " is already being added");
            continue;
        }
        items.push_back(std::move(item));
    }
    return items;
}

/// create -: the archive goes to standard output as it is written, each entry in the
/// data-descriptor form; nothing is staged, so a failure leaves an incomplete archive there, and
/// the exit status says so.
int createToStandardOutput(const WriteOptions& options, CReporter& reporter)
{
    // zip refuses as well: an archive is no text for a terminal.
    if (standardOutputIsTerminal()) {
        reporter.fail("cannot write the archive to standard output: it is a terminal (redirect it to a file or "
                      "a pipe, or name a file '-' as './-')");
        return reporter.exitStatus();
    }
    // The lines of -v go to standard error, beside the archive rather than into it.
    reporter.setEntriesOnStandardError();
    requireWritableMethod(options);
    const std::string password = writingPassword(options);
    if (!encryptionUsable(options, password, reporter)) return reporter.exitStatus();
    std::vector<SourceItem> items = newArchiveSources(options, reporter);
    if (items.empty()) {
        reporter.fail("nothing to add; no archive was written to standard output");
        return reporter.exitStatus();
    }
    const vesk::P<CStandardOutputStream> output = vesk::makeNew<CStandardOutputStream>();
    if (!writeItems(options, nullptr, output.get(), items, password, false, reporter))
        reporter.fail("the archive on standard output is incomplete");
    return reporter.exitStatus();
}

int runCreate(const WriteOptions& options)
{
    CReporter reporter("create", options.verbosity);
    try {
        if (options.archive == "-") return createToStandardOutput(options, reporter);
        int error = 0;
        if (findStatus(options.archive, false, error)) {
            reporter.fail("cannot create " + quoted(options.archive) +
                          ": it already exists (use 'tessim add' to append to it)");
            return reporter.exitStatus();
        }
        if (error != ENOENT) throwSystemError("cannot create " + quoted(options.archive), error);
        localPathToURI(options.archive);
        requireWritableMethod(options);
        const std::string password = writingPassword(options);
        if (!encryptionUsable(options, password, reporter)) return reporter.exitStatus();

        std::vector<SourceItem> items = newArchiveSources(options, reporter);
        if (items.empty()) {
            reporter.fail("nothing to add; " + quoted(options.archive) + " was not created");
            return reporter.exitStatus();
        }

        CStagedArchive staged(options.archive);
        if (!writeItems(options, &staged, nullptr, items, password, false, reporter)) {
            reporter.fail(quoted(options.archive) + " was not created");
            return reporter.exitStatus();
        }
        staged.commit(false);
        reportAddedEntries(options.archive, 0, reporter);
    } catch (const std::exception& error) {
        reporter.fail("cannot create " + quoted(options.archive), error);
    }
    return reporter.exitStatus();
}

int runAdd(const WriteOptions& options)
{
    CReporter reporter("add", options.verbosity);
    const std::string unchanged = "nothing was added; " + quoted(options.archive) + " is unchanged";
    try {
        // Staged beside the real file, so that adding through a symbolic link keeps the link.
        const std::string archivePath = resolvedPath(options.archive, "cannot open " + quoted(options.archive));
        int error = 0;
        const std::optional<FileStatus> archiveStatus = findStatus(archivePath, true, error);
        if (!archiveStatus) throwSystemError("cannot open " + quoted(options.archive), error);
        if (archiveStatus->kind != FileKind::regular)
            throw CToolError(quoted(options.archive) + " is not a regular file");
        requireWritableMethod(options);
        const std::string password = writingPassword(options);
        if (!encryptionUsable(options, password, reporter)) return reporter.exitStatus();

        // Locked before anything of it is read: the names and the copy must both be of the
        // archive that the staged one replaces.
        CStagedArchive staged(archivePath);
        const FileStatus locked = lockForChange(staged, archivePath, options.archive, reporter);

        // The names already there: minizip would append a second entry of the same name, and
        // which of the two a reader then finds depends on the reader.
        std::set<std::string> names;
        std::int64_t existingEntries = 0;
        {
            auto fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
            CPasswordSource noPassword{std::string()};
            CArchiveInput existing(fileSystem.get(), archivePath, noPassword, options.archive);
            while (existing.nextFile()) {
                names.insert(existing.currentPath());
                ++existingEntries;
            }
        }

        std::vector<SourceItem> items;
        const std::vector<FileIdentity> excluded{locked.identity};
        for (SourceItem& item :
             collectSources(options.paths, excluded, reporter, options.symbolicLinks, exclusionFilter(options.exclusions))) {
            const std::string key = entryKey(item);
            if (!names.insert(key).second) {
                // A directory that is already there needs no second entry.
                if (item.isDirectory) continue;
                reporter.fail("cannot add " + quoted(item.localPath) + ": " +
                              quoted(options.archive) + " already has an entry " + quoted(key));
                continue;
            }
            items.push_back(std::move(item));
        }
        if (reporter.failureCount() > 0) {
            reporter.fail(unchanged);
            return reporter.exitStatus();
        }
        if (items.empty()) return reporter.exitStatus();

        staged.copyOriginal();
        if (!writeItems(options, &staged, nullptr, items, password, true, reporter)) {
            reporter.fail(unchanged);
            return reporter.exitStatus();
        }
        staged.commit(true);
        reportAddedEntries(archivePath, existingEntries, reporter);
        noteOtherNames(locked, options.archive, "has the new entries", reporter);
    } catch (const std::exception& error) {
        reporter.fail("cannot add to " + quoted(options.archive), error);
        reporter.fail(unchanged);
    }
    return reporter.exitStatus();
}

int runUpdate(const WriteOptions& options)
{
    CReporter reporter("update", options.verbosity);
    const std::string unchanged = "nothing was updated; " + quoted(options.archive) + " is unchanged";
    try {
        // Staged beside the real file, so that updating through a symbolic link keeps the link.
        const std::string archivePath = resolvedPath(options.archive, "cannot open " + quoted(options.archive));
        requireWritableMethod(options);
        const std::string password = writingPassword(options);
        if (!encryptionUsable(options, password, reporter)) return reporter.exitStatus();

        // Locked before anything of it is read: what is compared and what is kept must both be of
        // the archive that the staged one replaces.
        CStagedArchive staged(archivePath);
        const FileStatus locked = lockForChange(staged, archivePath, options.archive, reporter);

        std::map<std::string, EntryAge> entries;
        {
            auto fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
            CPasswordSource noPassword{std::string()};
            CArchiveInput existing(fileSystem.get(), archivePath, noPassword, options.archive);
            while (existing.nextFile()) entries.emplace(existing.currentPath(), entryAge(existing));
        }

        std::vector<SourceItem> items;
        std::set<std::string> replaced;
        std::set<std::string> taken;
        const std::vector<FileIdentity> excluded{locked.identity};
        for (SourceItem& item :
             collectSources(options.paths, excluded, reporter, options.symbolicLinks, exclusionFilter(options.exclusions))) {
            const std::string key = entryKey(item);
            if (!taken.insert(key).second) continue;
            const auto existing = entries.find(key);
            if (existing != entries.end()) {
                // A directory entry says nothing that a newer directory would change.
                if (item.isDirectory || !newerThan(item, existing->second)) continue;
                replaced.insert(key);
            }
            items.push_back(std::move(item));
        }
        if (reporter.failureCount() > 0) {
            reporter.fail(unchanged);
            return reporter.exitStatus();
        }
        if (items.empty()) return reporter.exitStatus();

        // Entries that stay are copied as they are stored: byte for byte where nothing is
        // replaced, entry by entry, without their replaced ones, where something is.
        std::int64_t kept = static_cast<std::int64_t>(entries.size());
        if (replaced.empty()) {
            staged.copyOriginal();
        } else {
            kept = rewriteKeeping(staged, archivePath, options.archive, [&](const std::string& name, bool) {
                return replaced.count(name) != 0;
            });
        }
        if (!writeItems(options, &staged, nullptr, items, password, true, reporter)) {
            reporter.fail(unchanged);
            return reporter.exitStatus();
        }
        staged.commit(true, "it was being updated");
        reportAddedEntries(archivePath, kept, reporter, replaced);
        noteOtherNames(locked, options.archive, "has the updated entries", reporter);
    } catch (const std::exception& error) {
        reporter.fail("cannot update " + quoted(options.archive), error);
        reporter.fail(unchanged);
    }
    return reporter.exitStatus();
}

} // namespace tessim::tool
