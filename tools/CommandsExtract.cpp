// extract: entries to files below a directory, and never outside it.

#include <tools/ArchiveInput.h>
#include <tools/Commands.h>
#include <tools/EntryLanes.h>
#include <tools/EntryPatterns.h>
#include <tools/LocalTime.h>
#include <tools/Parallel.h>
#include <tools/Progress.h>
#include <tools/Reporter.h>
#include <tools/SafePaths.h>
#include <tools/ToolError.h>
#include <tools/platform/NameRules.h>
#include <tools/platform/TargetDirectory.h>

#include <framework/LocalFileSystem.h>

#include <algorithm>
#include <memory>
#include <unordered_set>
#include <utility>

namespace tessim::tool {

namespace {

/// What the first walk over the central directory learns, for the progress bar and for
/// sharing the entries among workers.
struct ArchiveOutline {
    std::int64_t entries = 0;
    std::int64_t bytes = 0;
    /// Only for several workers: each entry's share of the work, in archive order.
    std::vector<std::int64_t> weights;
    /// Only for several workers: two entries would write the same file, or one's file is
    /// another's directory. Then the order of extraction decides which one fails, so the
    /// entries are extracted in archive order by one worker.
    bool overlapping = false;
};

/// What writing a file costs beyond its bytes, in bytes of data: creating, renaming and
/// timing it take about as long as inflating this much.
constexpr std::int64_t perFileWeight = 16 * 1024;
/// What the entries before a worker's range cost it: nothing, since it starts at its first
/// entry directly (CZipReader::goToEntry).
constexpr std::int64_t skipWeight = 0;

/// The outline of the entries that `selection` selects (all of them for several workers,
/// which skip the excluded ones as they come to them).
ArchiveOutline outlineArchive(CArchiveInput& input, CEntrySelection& selection, bool forWorkers, bool namesFoldCase)
{
    ArchiveOutline outline;
    std::unordered_set<std::string> files;
    std::unordered_set<std::string> directories;
    // The parent of the previous entry, whose prefixes are all in `directories` already: entries
    // come in runs from one directory.
    std::string previousParent;
    while (input.nextFile()) {
        if (!selection.selects(input.currentPath(), input.currentIsDirectory()) && !forWorkers) continue;
        ++outline.entries;
        outline.bytes = addSizes(outline.bytes, input.currentSize());
        if (!forWorkers) continue;
        outline.weights.push_back(entryWeight(input.currentSize(), perFileWeight));
        // The path that an accepted entry writes is the reader's path as it is. Entries that
        // will be refused are counted too: a clash that involves one only costs the workers. On
        // a target that takes names in any case, names that differ in case only clash as well.
        const std::string path = namesFoldCase ? caseFolded(input.currentPath()) : input.currentPath();
        const std::size_t lastSlash = path.rfind('/');
        const std::string parent = lastSlash == std::string::npos ? std::string() : path.substr(0, lastSlash);
        if (parent != previousParent) {
            // Every proper prefix of the entry's path is a directory.
            for (std::size_t slash = parent.find('/'); slash != std::string::npos; slash = parent.find('/', slash + 1))
                directories.insert(parent.substr(0, slash));
            if (!parent.empty()) directories.insert(parent);
            previousParent = parent;
        }
        if (isDirectoryName(input.currentStoredName()))
            directories.insert(path);
        else if (!files.insert(path).second)
            outline.overlapping = true;
    }
    for (const std::string& file : files)
        if (directories.count(file) != 0) outline.overlapping = true;
    return outline;
}

struct DirectoryTime {
    std::vector<std::string> segments;
    std::optional<std::time_t> modified;
    /// The permission bits that the archive gives the directory; set last, since a directory
    /// without write permission could not be filled.
    std::optional<std::uint32_t> permissions;
};

/// Gives the directories their times, deepest first: extracting files into a directory
/// changes its time.
void setDirectoryTimes(const CTargetDirectory& target, std::vector<DirectoryTime> directories, CReporter& reporter)
{
    std::stable_sort(directories.begin(), directories.end(), [](const DirectoryTime& a, const DirectoryTime& b) {
        return a.segments.size() > b.segments.size();
    });
    for (const DirectoryTime& directory : directories) {
        const std::string display = target.describe(directory.segments, directory.segments.size());
        try {
            const CFileDescriptor& fd = target.openDirectory(directory.segments, directory.segments.size(), false);
            if (directory.modified) setDirectoryTime(fd, *directory.modified, display);
            if (directory.permissions) setDirectoryPermissions(fd, *directory.permissions, display);
        } catch (const std::exception& error) {
            reporter.fail("cannot set the time of " + quoted(display), error);
        }
    }
}

class CExtraction {
public:
    CExtraction(const ExtractOptions& options, CArchiveInput& input, CReporter& reporter,
                CProgress& progress)
        : options(options), input(input), reporter(reporter), progress(progress),
          target(options.directory), foldsCase(mayFoldCase(options.directory))
    {
    }

    /// Extracts the entry that the input is at; reports its failure.
    void extractCurrent()
    {
        const std::string path = input.currentPath();
        const std::string stored = input.currentStoredName();
        try {
            std::string refusal = storedNameEscape(stored);
            const EntryPathCheck check = checkEntryPath(path, hostNameRules());
            if (refusal.empty()) refusal = check.refusal;
            if (refusal.empty() && foldsCase) refusal = extractedNames.caseClash(path);
            if (!refusal.empty()) {
                reporter.fail("refusing entry " + quoted(stored) + " of " + quoted(options.archive) +
                              ": " + refusal);
                progress.addBytes(input.currentSize());
            } else {
                if (readerChangesCharacters(stored))
                    reporter.note("entry " + quoted(stored) + " of " + quoted(options.archive) + " is extracted as " +
                                  quoted(path) + ": the reader drops colons and blanks at either end of names");
                const tessim::CZipEntryInfo info = input.currentInfo();
                if (isDirectoryName(stored) || info.isDirectory) {
                    extractDirectory(check.segments, info);
                    reporter.entry("   creating: " + path + "/");
                } else if (info.isSymbolicLink) {
                    const std::string linkTarget = extractLink(check.segments, info);
                    reporter.entry("    linking: " + path + " -> " + linkTarget);
                } else {
                    extractFile(check.segments, info);
                    // unzip's words: a compressed entry is inflated, a stored one extracted.
                    reporter.entry((info.method == 0 ? " extracting: " : "  inflating: ") + path);
                }
            }
        } catch (const std::exception& error) {
            reporter.fail("cannot extract " + quoted(path) + " from " + quoted(options.archive), error);
        }
        progress.finishEntry();
    }

    /// The directories that had entries, with their times, in the order the entries came;
    /// they are left to setDirectoryTimes.
    std::vector<DirectoryTime> takeDirectoryTimes() { return std::exchange(directoryTimes, {}); }

    /// Gives the directories that had entries their times (see setDirectoryTimes).
    void finishDirectories() { setDirectoryTimes(target, takeDirectoryTimes(), reporter); }

private:
    /// The entry's time: exact and in UTC where an extra field has it, else the DOS time read
    /// as local time.
    std::optional<std::time_t> modifiedTime(const tessim::CZipEntryInfo& info) const
    {
        if (info.modifiedTimeUTC) return static_cast<std::time_t>(*info.modifiedTimeUTC);
        return toTime(input.currentTime());
    }

    static std::optional<std::uint32_t> permissionsOf(const tessim::CZipEntryInfo& info)
    {
        // Permission bits only: setuid, setgid and sticky bits from an archive are not trusted.
        if (!info.unixMode) return std::nullopt;
        return *info.unixMode & 0777;
    }

    void extractDirectory(const std::vector<std::string>& segments, const tessim::CZipEntryInfo& info)
    {
        target.openDirectory(segments, segments.size(), true);
        const std::optional<std::time_t> modified = modifiedTime(info);
        const std::optional<std::uint32_t> permissions = permissionsOf(info);
        if (modified || permissions) directoryTimes.push_back({segments, modified, permissions});
    }

    void extractFile(const std::vector<std::string>& segments, const tessim::CZipEntryInfo& info)
    {
        CPendingFile file(target.openDirectory(segments, segments.size() - 1, true),
                          segments.back(), target.describe(segments, segments.size()),
                          options.overwrite);
        input.readCurrentEntry(
            [&file](const unsigned char* data, std::size_t size) { file.write(data, size); },
            &progress);
        file.commit(modifiedTime(info), permissionsOf(info));
    }

    /// A symbolic link, whose target is the entry's data; refused when the target could lead
    /// out of the target directory. Returns the target.
    std::string extractLink(const std::vector<std::string>& segments, const tessim::CZipEntryInfo& info)
    {
        if (info.uncompressedSize > 4095) throw CToolError("the link's target is longer than a path may be");
        std::string linkTarget;
        input.readCurrentEntry(
            [&linkTarget](const unsigned char* data, std::size_t size) {
                if (linkTarget.size() + size > 4095) throw CToolError("the link's target is longer than a path may be");
                linkTarget.append(reinterpret_cast<const char*>(data), size);
            },
            &progress);
        const std::string refusal = symbolicLinkRefusal(segments.size() - 1, linkTarget);
        if (!refusal.empty())
            throw CToolError("refusing the symbolic link to " + quoted(linkTarget) + ": " + refusal);
        createSymbolicLink(target.openDirectory(segments, segments.size() - 1, true), segments.back(), linkTarget,
                           target.describe(segments, segments.size()), options.overwrite);
        return linkTarget;
    }

    const ExtractOptions& options;
    CArchiveInput& input;
    CReporter& reporter;
    CProgress& progress;
    CTargetDirectory target;
    /// Whether the target takes names in any case, and then the paths accepted so far.
    bool foldsCase;
    CExtractedNames extractedNames;
    std::vector<DirectoryTime> directoryTimes;
};

/// Extracts every entry with `workers` workers, each with its own reader on the archive and
/// one range of consecutive entries; messages come out in archive order, and the directories'
/// times are set at the end as one worker sets them.
void extractWithWorkers(const ExtractOptions& options, const CArchiveArgument& archive,
                        const CEntrySelection& selection, CPasswordSource& passwords, const ArchiveOutline& outline,
                        int workers, CReporter& reporter, CProgress& progress)
{
    // A target directory that cannot be made fails the command once, here, as with one worker,
    // rather than once in every worker.
    CTargetDirectory target(options.directory);
    const auto ranges = splitByWeight(outline.weights, workersWithinMemory(workers, outline.weights.size()),
                                      skipWeight);
    std::vector<std::vector<DirectoryTime>> times(ranges.size());
    runEntryLanes("extract", archive, passwords, ranges, &progress,
                  "cannot extract from " + quoted(options.archive), reporter, [&](EntryLane& lane) {
                      CExtraction extraction(options, lane.input, lane.reporter, progress);
                      try {
                          for (std::size_t entry = 0; entry < lane.count; ++entry) {
                              lane.next();
                              // Only exclusions here: the workers extract every other entry.
                              if (selection.excludes(lane.input.currentPath(), lane.input.currentIsDirectory()))
                                  progress.finishEntry();
                              else
                                  extraction.extractCurrent();
                          }
                      } catch (...) {
                          times[static_cast<std::size_t>(lane.index)] = extraction.takeDirectoryTimes();
                          throw;
                      }
                      times[static_cast<std::size_t>(lane.index)] = extraction.takeDirectoryTimes();
                  });
    // The directories' times, in the order one worker would have collected them.
    std::vector<DirectoryTime> all;
    for (std::vector<DirectoryTime>& laneTimes : times) all.insert(all.end(), laneTimes.begin(), laneTimes.end());
    setDirectoryTimes(target, std::move(all), reporter);
}

} // namespace

int runExtract(const ExtractOptions& options)
{
    CReporter reporter("extract", options.verbosity);
    auto fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    CEntrySelection selection(options.entries, options.exclusions);
    try {
        CPasswordSource passwords(options.passwordFile);
        const CArchiveArgument archive(options.archive);
        // Selected entries are extracted by one worker, whose walk finds them.
        int workers = selection.restricted() ? 1 : workerCount(options.jobs);
        ArchiveOutline outline;
        {
            CArchiveInput scan(fileSystem.get(), archive.path(), passwords, archive.display());
            outline = outlineArchive(scan, selection, workers > 1, workers > 1 && mayFoldCase(options.directory));
        }
        if (outline.overlapping || outline.entries < 2) workers = 1;
        CProgress progress("extracting", outline.entries, outline.bytes);
        if (reporter.quiet()) progress.disable();
        reporter.setProgress(&progress);
        try {
            if (workers > 1) {
                extractWithWorkers(options, archive, selection, passwords, outline, workers, reporter, progress);
                reporter.setProgress(nullptr);
                return reporter.exitStatus();
            }
            CArchiveInput input(fileSystem.get(), archive.path(), passwords, archive.display());
            CExtraction extraction(options, input, reporter, progress);
            while (input.nextFile())
                if (selection.selects(input.currentPath(), input.currentIsDirectory())) extraction.extractCurrent();
            extraction.finishDirectories();
            reportUnmatched(selection, reporter, options.archive);
        } catch (...) {
            reporter.setProgress(nullptr);
            throw;
        }
        reporter.setProgress(nullptr);
    } catch (const std::exception& error) {
        reporter.fail("cannot extract from " + quoted(options.archive), error);
    }
    return reporter.exitStatus();
}

} // namespace tessim::tool
