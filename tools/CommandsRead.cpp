// list, cat and test: the commands that only read.

#include <tools/ArchiveInput.h>
#include <tools/Commands.h>
#include <tools/EntryLanes.h>
#include <tools/EntryPatterns.h>
#include <tools/LocalTime.h>
#include <tools/Parallel.h>
#include <tools/Progress.h>
#include <tools/Reporter.h>
#include <tools/ToolError.h>
#include <tools/platform/Terminal.h>

#include <framework/LocalFileSystem.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tessim::tool {

namespace {

struct ListRow {
    std::string name;
    std::int64_t size = 0;
    std::int64_t compressedSize = 0;
    vesk::CTimeFields modified;
};

const char* encryptionName(tessim::EntryEncryption encryption)
{
    switch (encryption) {
    case tessim::EntryEncryption::None: return "none";
    case tessim::EntryEncryption::Traditional: return "zipcrypto";
    case tessim::EntryEncryption::AES128: return "aes128";
    case tessim::EntryEncryption::AES192: return "aes192";
    case tessim::EntryEncryption::AES256: return "aes256";
    case tessim::EntryEncryption::Unknown: break;
    }
    return "unknown";
}

/// "YYYY-MM-DDTHH:MM:SSZ" of seconds since 1970 UTC. Only list's one thread calls it, so the
/// standard library's shared calendar record is safe to use.
std::string formatUTC(std::int64_t seconds)
{
    const std::time_t time = static_cast<std::time_t>(seconds);
    const std::tm* fields = std::gmtime(&time);
    if (fields == nullptr) return std::to_string(seconds);
    char text[64];
    if (std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", fields) == 0) return std::to_string(seconds);
    return text;
}

void printJsonRow(const ListRow& row, const tessim::CZipEntryInfo& info)
{
    nlohmann::ordered_json object;
    object["name"] = row.name;
    object["size"] = row.size;
    object["compressed_size"] = row.compressedSize;
    if (row.modified.isEmpty())
        object["modified"] = nullptr;
    else
        object["modified"] = formatTimeFields(row.modified, 'T');
    object["modified_utc"] = info.modifiedTimeUTC ? nlohmann::ordered_json(formatUTC(*info.modifiedTimeUTC)) : nullptr;
    object["is_dir"] = info.isDirectory;
    object["is_symlink"] = info.isSymbolicLink;
    if (info.unixMode) {
        char mode[16];
        std::snprintf(mode, sizeof mode, "0%o", static_cast<unsigned>(*info.unixMode));
        object["mode"] = mode;
    } else {
        object["mode"] = nullptr;
    }
    char crc[16];
    std::snprintf(crc, sizeof crc, "%08x", static_cast<unsigned>(info.crc));
    object["crc"] = crc;
    object["method"] = info.method;
    object["encrypted"] = encryptionName(info.encryption);
    object["comment"] = info.comment.toUTF8();
    // Escaped so that the lines are as safe on a terminal as the table, and decode to the same
    // names.
    const std::string line =
        escapedInJson(object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    std::printf("%s\n", line.c_str());
}

int digitsOf(std::int64_t value)
{
    return static_cast<int>(std::to_string(value).size());
}

/// The rows of a table, which must all be known before the first is printed: the column widths
/// come from the totals. Rows are packed one after the other into blocks of a MiB (sizes, then
/// the time and the name, each behind its length), so that holding them costs no allocation or
/// copy per row; once they pass a bound they go to an unnamed temporary file in the same form,
/// so that listing an archive of many millions of entries takes no memory for each of them
/// beyond what the reader holds of its central directory.
class CTableRows {
public:
    CTableRows() = default;
    CTableRows(const CTableRows&) = delete;
    CTableRows& operator=(const CTableRows&) = delete;
    ~CTableRows()
    {
        if (spill) std::fclose(spill);
    }

    /// `time` and `name` as they are to be printed. Throws CToolError when the temporary file
    /// cannot be written.
    void add(std::int64_t size, std::int64_t compressedSize, std::string_view time, std::string_view name,
             std::string_view mode = std::string_view())
    {
        ++count;
        // Sizes are what the archive states; a hostile one must not make the totals overflow.
        totalSize = addSizes(totalSize, size);
        totalCompressed = addSizes(totalCompressed, compressedSize);
        const std::size_t length =
            2 * sizeof(std::int64_t) + 3 * sizeof(std::uint32_t) + time.size() + name.size() + mode.size();
        if (blocks.empty() || blocks.back().capacity() - blocks.back().size() < length) {
            if (heldBytes >= heldAtMost && (spill || (spill = std::tmpfile()) != nullptr)) writeBlocks();
            // Without a temporary file the rows stay in memory, as a small listing's do.
            blocks.emplace_back().reserve(std::max(blockSize, length));
        }
        std::string& block = blocks.back();
        appendFixed(block, size);
        appendFixed(block, compressedSize);
        appendText(block, time);
        appendText(block, name);
        appendText(block, mode);
        heldBytes += length;
    }

    /// Calls `print(size, compressedSize, time, name, mode)` for each row, in the order added.
    template <class Print>
    void forEach(const Print& print)
    {
        const auto printRowAt = [&print](const std::string& packed, std::size_t& at) {
            const std::int64_t size = readFixed<std::int64_t>(packed, at);
            const std::int64_t compressedSize = readFixed<std::int64_t>(packed, at);
            const std::string_view time = readText(packed, at);
            const std::string_view name = readText(packed, at);
            const std::string_view mode = readText(packed, at);
            print(size, compressedSize, time, name, mode);
        };
        if (!spill) {
            for (const std::string& block : blocks)
                for (std::size_t at = 0; at < block.size();) printRowAt(block, at);
            return;
        }
        writeBlocks();
        errno = 0;
        if (std::fflush(spill) != 0 || std::fseek(spill, 0, SEEK_SET) != 0) fail();
        // Read back in pieces of many rows; a row is printed once it is there whole.
        std::string packed;
        std::size_t at = 0;
        for (std::int64_t row = 0; row < count; ++row) {
            if (!haveRowAt(packed, at)) {
                packed.erase(0, at);
                at = 0;
                if (!refill(packed)) fail();
            }
            printRowAt(packed, at);
        }
    }

    std::int64_t size() const noexcept { return count; }
    std::int64_t sizeTotal() const noexcept { return totalSize; }
    std::int64_t compressedTotal() const noexcept { return totalCompressed; }

private:
    /// About 64 MiB of rows in memory at most (some 600 000 rows of 60-byte names): the reader
    /// holds more than that of a central directory of so many entries, and writing the rows out
    /// and reading them back would cost a listing half its time.
    static constexpr std::size_t heldAtMost = std::size_t(64) << 20;
    static constexpr std::size_t blockSize = std::size_t(1) << 20;

    [[noreturn]] static void fail()
    {
        if (errno != 0) throwSystemError("cannot use the listing's temporary file", errno);
        throw CToolError("cannot read the listing's temporary file back");
    }

    template <class Number>
    static void appendFixed(std::string& packed, Number value)
    {
        packed.append(reinterpret_cast<const char*>(&value), sizeof value);
    }

    static void appendText(std::string& packed, std::string_view text)
    {
        appendFixed(packed, static_cast<std::uint32_t>(text.size()));
        packed.append(text);
    }

    template <class Number>
    static Number readFixed(const std::string& packed, std::size_t& at)
    {
        Number value;
        std::memcpy(&value, packed.data() + at, sizeof value);
        at += sizeof value;
        return value;
    }

    static std::string_view readText(const std::string& packed, std::size_t& at)
    {
        const auto length = readFixed<std::uint32_t>(packed, at);
        const std::string_view text(packed.data() + at, length);
        at += length;
        return text;
    }

    /// Whether the whole row that starts at `at` is in the buffer.
    static bool haveRowAt(const std::string& packed, std::size_t at)
    {
        std::size_t end = at + 2 * sizeof(std::int64_t);
        for (int text = 0; text < 3; ++text) {
            if (end + sizeof(std::uint32_t) > packed.size()) return false;
            std::uint32_t length;
            std::memcpy(&length, packed.data() + end, sizeof length);
            end += sizeof length + length;
        }
        return end <= packed.size();
    }

    /// Appends the next piece of the file to the buffer; false when the file ends first.
    bool refill(std::string& packed)
    {
        char piece[256 * 1024];
        do {
            errno = 0;
            const std::size_t got = std::fread(piece, 1, sizeof piece, spill);
            if (got == 0) return false;
            packed.append(piece, got);
        } while (!haveRowAt(packed, 0));
        return true;
    }

    void writeBlocks()
    {
        for (const std::string& block : blocks) {
            errno = 0;
            if (std::fwrite(block.data(), 1, block.size(), spill) != block.size()) fail();
        }
        blocks.clear();
        heldBytes = 0;
    }

    std::vector<std::string> blocks;
    std::size_t heldBytes = 0;
    std::FILE* spill = nullptr;
    std::int64_t count = 0;
    std::int64_t totalSize = 0;
    std::int64_t totalCompressed = 0;
};

/// `value` right-aligned in `width` columns.
void appendNumber(std::string& out, std::int64_t value, int width)
{
    char digits[24];
    const char* const end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    const auto length = static_cast<int>(end - digits);
    if (length < width) out.append(static_cast<std::size_t>(width - length), ' ');
    out.append(digits, static_cast<std::size_t>(length));
}

/// Writes `text` to standard output and empties it; a failure to write stops the command.
void writeOut(std::string& text)
{
    if (std::fwrite(text.data(), 1, text.size(), stdout) != text.size())
        throw CToolError("cannot write to standard output");
    text.clear();
}

/// The table, with a mode column for `modes` (-l); `bare` (-q) leaves out the heading and the
/// total line, so that only the rows remain.
void printTable(CTableRows& rows, bool modes, bool bare)
{
    const std::int64_t totalSize = rows.sizeTotal();
    const std::int64_t totalCompressed = rows.compressedTotal();
    const int sizeWidth = std::max(4, digitsOf(totalSize));
    const int compressedWidth = std::max(10, digitsOf(totalCompressed));
    const int timeWidth = 19;
    const std::string sizeRule(static_cast<std::size_t>(sizeWidth), '-');
    const std::string compressedRule(static_cast<std::size_t>(compressedWidth), '-');
    const char* const modeHead = modes ? "Mode        " : "";
    const char* const modeRule = modes ? "----------  " : "";
    const char* const modeBlank = modes ? "            " : "";

    if (!bare) {
        std::printf("%s%*s  %*s  %-*s  %s\n", modeHead, sizeWidth, "Size", compressedWidth, "Compressed",
                    timeWidth, "Modified", "Name");
        std::printf("%s%s  %s  %s  %s\n", modeRule, sizeRule.c_str(), compressedRule.c_str(),
                    std::string(timeWidth, '-').c_str(), "----");
    }
    // Rows are formatted by hand into large pieces: for an archive of many entries printf's
    // parsing of the format is a good part of the listing's time.
    std::string out;
    rows.forEach([&](std::int64_t size, std::int64_t compressedSize, std::string_view time,
                     std::string_view name, std::string_view mode) {
        if (modes) {
            out += mode;
            out.append(mode.size() < 12 ? 12 - mode.size() : 1, ' ');
        }
        appendNumber(out, size, sizeWidth);
        out += "  ";
        appendNumber(out, compressedSize, compressedWidth);
        out += "  ";
        out += time;
        if (static_cast<int>(time.size()) < timeWidth) out.append(static_cast<std::size_t>(timeWidth) - time.size(), ' ');
        out += "  ";
        out += name;
        out += '\n';
        if (out.size() >= 256 * 1024) writeOut(out);
    });
    writeOut(out);
    if (bare) return;
    std::printf("%s%s  %s  %*s  %s\n", modeRule, sizeRule.c_str(), compressedRule.c_str(), timeWidth, "",
                "----");
    const std::string count = std::to_string(rows.size()) + (rows.size() == 1 ? " entry" : " entries");
    std::printf("%s%*lld  %*lld  %*s  %s\n", modeBlank, sizeWidth, static_cast<long long>(totalSize),
                compressedWidth, static_cast<long long>(totalCompressed), timeWidth, "",
                count.c_str());
}

/// A Unix mode as ls -l shows it: the file type, then read, write and execute for the owner,
/// the group and others, with the setuid, setgid and sticky bits in the execute places.
std::string formatUnixMode(std::uint32_t mode)
{
    std::string text = "?rwxrwxrwx";
    switch (mode & 0170000) {
    case 0100000: text[0] = '-'; break;
    case 0040000: text[0] = 'd'; break;
    case 0120000: text[0] = 'l'; break;
    case 0020000: text[0] = 'c'; break;
    case 0060000: text[0] = 'b'; break;
    case 0010000: text[0] = 'p'; break;
    case 0140000: text[0] = 's'; break;
    default: break;
    }
    for (int bit = 0; bit < 9; ++bit)
        if ((mode & (0400u >> bit)) == 0) text[static_cast<std::size_t>(1 + bit)] = '-';
    const auto special = [&text](std::size_t at, bool set, char withExecute, char without) {
        if (set) text[at] = text[at] == '-' ? without : withExecute;
    };
    special(3, (mode & 04000) != 0, 's', 'S');
    special(6, (mode & 02000) != 0, 's', 'S');
    special(9, (mode & 01000) != 0, 't', 'T');
    return text;
}

/// Standard output as a sink; a failure to write stops the command.
void writeToStandardOutput(const unsigned char* data, std::size_t size)
{
    if (std::fwrite(data, 1, size, stdout) != size)
        throw CToolError("cannot write to standard output");
}

/// What testing found.
struct TestCounts {
    std::int64_t entries = 0;
    std::int64_t bytes = 0;
    int failedEntries = 0;
    bool walkedToEnd = false;
};

/// Reading an entry costs this much beyond its bytes (opening it, inflate's set-up), in bytes.
constexpr std::int64_t perEntryWeight = 4096;
/// What the entries before a worker's range cost it: nothing, since it starts at its first
/// entry directly (CZipReader::goToEntry).
constexpr std::int64_t skipWeight = 0;

/// Tests the entries with one worker per range of `weights` (one weight per entry, in archive
/// order), each with its own reader; messages come out in archive order.
TestCounts testWithWorkers(const TestOptions& options, const CArchiveArgument& archive, CPasswordSource& passwords,
                           const std::vector<std::int64_t>& weights, int workers, CReporter& reporter,
                           CProgress* progress)
{
    const auto ranges = splitByWeight(weights, workersWithinMemory(workers, weights.size()), skipWeight);
    std::vector<TestCounts> counts(ranges.size());
    runEntryLanes("test", archive, passwords, ranges, progress, "cannot test " + quoted(options.archive),
                  reporter, [&](EntryLane& lane) {
                      TestCounts& count = counts[static_cast<std::size_t>(lane.index)];
                      for (std::size_t entry = 0; entry < lane.count; ++entry) {
                          lane.next();
                          ++count.entries;
                          const std::string path = lane.input.currentPath();
                          const std::string shown = path + (lane.input.currentIsDirectory() ? "/" : "");
                          try {
                              lane.input.readCurrentEntry([](const unsigned char*, std::size_t) {}, progress);
                              count.bytes += lane.input.currentSize();
                              lane.reporter.entry("testing: " + shown + "  OK");
                          } catch (const std::exception& error) {
                              ++count.failedEntries;
                              lane.reporter.entry("testing: " + shown + "  FAILED");
                              lane.reporter.fail("entry " + quoted(path) + " of " + quoted(options.archive) + " is bad",
                                                 error);
                          }
                          if (progress) progress->finishEntry();
                      }
                      count.walkedToEnd = true;
                  });
    TestCounts total;
    total.walkedToEnd = true;
    for (std::size_t lane = 0; lane < counts.size(); ++lane) {
        total.entries += counts[lane].entries;
        total.bytes = addSizes(total.bytes, counts[lane].bytes);
        total.failedEntries += counts[lane].failedEntries;
        total.walkedToEnd = total.walkedToEnd && counts[lane].walkedToEnd;
    }
    return total;
}

} // namespace

int runList(const ListOptions& options)
{
    CReporter reporter("list", options.verbosity);
    CPasswordSource passwords{std::string()};
    auto fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    CEntrySelection selection(options.entries, {});
    CTableRows rows;
    try {
        const CArchiveArgument archive(options.archive);
        CArchiveInput input(fileSystem.get(), archive.path(), passwords, archive.display());
        while (input.nextFile()) {
            if (selection.restricted() && !selection.selects(input.currentPath(), input.currentIsDirectory())) continue;
            ListRow row{input.currentPath(), input.currentSize(), input.currentCompressedSize(),
                        input.currentTime()};
            // JSON lines go out as they come: a listing of a huge archive starts at once.
            if (options.json) {
                printJsonRow(row, input.currentInfo());
                continue;
            }
            // Directories end in "/", as zip and unzip list them.
            if (input.currentIsDirectory()) row.name += '/';
            char timeText[timeTextRoom];
            const std::string_view time =
                row.modified.isEmpty() ? "-" : std::string_view(timeText, writeTimeFields(row.modified, ' ', timeText));
            std::string mode;
            if (options.modes) {
                const tessim::CZipEntryInfo info = input.currentInfo();
                mode = info.unixMode ? formatUnixMode(*info.unixMode) : std::string("-");
            }
            rows.add(row.size, row.compressedSize, time, printable(std::move(row.name)), mode);
        }
        reportUnmatched(selection, reporter, options.archive);
    } catch (const std::exception& error) {
        reporter.fail("cannot list " + quoted(options.archive), error);
    }
    try {
        if (!options.json && (rows.size() > 0 || reporter.failureCount() == 0))
            printTable(rows, options.modes, reporter.quiet());
    } catch (const std::exception& error) {
        reporter.fail("cannot list " + quoted(options.archive), error);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        reporter.fail("cannot write to standard output");
    return reporter.exitStatus();
}

int runCat(const CatOptions& options)
{
    CReporter reporter("cat", options.verbosity);
    auto fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    try {
        CPasswordSource passwords(options.passwordFile);
        const CArchiveArgument archive(options.archive);
        CArchiveInput input(fileSystem.get(), archive.path(), passwords, archive.display());
        bool outputFailed = false;
        const auto writeCurrent = [&](const std::string& path) {
            try {
                input.readCurrentEntry(writeToStandardOutput, nullptr);
            } catch (const std::exception& error) {
                reporter.fail("cannot read " + quoted(path) + " from " + quoted(options.archive), error);
                outputFailed = std::ferror(stdout) != 0;
            }
        };
        for (const std::string& entry : options.entries) {
            if (outputFailed) break;
            // A file's name as the listing shows it is found at once; a pattern or a
            // directory takes a walk over every entry, in archive order.
            if (!hasWildcards(entry) && input.tryGoToFile(entry) && !input.currentIsDirectory()) {
                writeCurrent(entry);
                continue;
            }
            CEntrySelection selection({entry}, {});
            for (bool found = input.goToEntry(0); found && !outputFailed; found = input.nextFile()) {
                const std::string path = input.currentPath();
                // A directory has no data; what lies below it is selected by its own name.
                if (selection.selects(path, input.currentIsDirectory()) && !input.currentIsDirectory()) writeCurrent(path);
            }
            reportUnmatched(selection, reporter, options.archive);
        }
    } catch (const std::exception& error) {
        reporter.fail("cannot read " + quoted(options.archive), error);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        reporter.fail("cannot write to standard output");
    return reporter.exitStatus();
}

int runTest(const TestOptions& options)
{
    CReporter reporter("test", options.verbosity);
    auto fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    CEntrySelection selection(options.entries, {});
    std::int64_t entries = 0;
    std::int64_t bytes = 0;
    int failedEntries = 0;
    bool walkedToEnd = false;
    bool opened = false;
    try {
        CPasswordSource passwords(options.passwordFile);
        const CArchiveArgument archive(options.archive);
        std::unique_ptr<CProgress> progress;
        const bool terminal = standardErrorIsTerminal() && !reporter.quiet();
        // Selected entries are tested by one worker, whose walk finds them.
        int workers = selection.restricted() ? 1 : workerCount(options.jobs);
        std::vector<std::int64_t> weights;
        if (terminal || workers > 1) {
            // A first walk over the central directory alone gives the totals to show and the
            // entries to share among workers.
            std::int64_t totalEntries = 0;
            std::int64_t totalBytes = 0;
            try {
                CArchiveInput scan(fileSystem.get(), archive.path(), passwords, archive.display());
                while (scan.nextFile()) {
                    if (selection.restricted() && !selection.selects(scan.currentPath(), scan.currentIsDirectory())) continue;
                    ++totalEntries;
                    totalBytes = addSizes(totalBytes, scan.currentSize());
                    if (workers > 1) weights.push_back(entryWeight(scan.currentSize(), perEntryWeight));
                }
            } catch (const std::exception&) {
                // One worker then tests up to where the archive breaks and says how far it got.
                if (terminal) throw;
                workers = 1;
            }
            if (terminal) {
                progress = std::make_unique<CProgress>("testing", totalEntries, totalBytes);
                reporter.setProgress(progress.get());
            }
        }
        if (workers > 1 && weights.size() >= 2) {
            opened = true;
            const TestCounts counts =
                testWithWorkers(options, archive, passwords, weights, workers, reporter, progress.get());
            entries = counts.entries;
            bytes = counts.bytes;
            failedEntries = counts.failedEntries;
            walkedToEnd = counts.walkedToEnd;
        } else {
            CArchiveInput input(fileSystem.get(), archive.path(), passwords, archive.display());
            opened = true;
            while (input.nextFile()) {
                const std::string path = input.currentPath();
                if (selection.restricted() && !selection.selects(path, input.currentIsDirectory())) continue;
                ++entries;
                const std::string shown = path + (input.currentIsDirectory() ? "/" : "");
                try {
                    input.readCurrentEntry([](const unsigned char*, std::size_t) {}, progress.get());
                    bytes += input.currentSize();
                    reporter.entry("testing: " + shown + "  OK");
                } catch (const std::exception& error) {
                    ++failedEntries;
                    reporter.entry("testing: " + shown + "  FAILED");
                    reporter.fail("entry " + quoted(path) + " of " + quoted(options.archive) + " is bad", error);
                }
                if (progress) progress->finishEntry();
            }
            walkedToEnd = true;
            reportUnmatched(selection, reporter, options.archive);
        }
        reporter.setProgress(nullptr);
    } catch (const std::exception& error) {
        reporter.setProgress(nullptr);
        reporter.fail("cannot test " + quoted(options.archive), error);
    }

    const char* const noun = entries == 1 ? "entry" : "entries";
    // -q: errors only; the exit status says the rest. "No errors" only when nothing at all
    // failed, an argument that selected nothing included.
    if (reporter.quiet()) {
        // Nothing beyond the errors.
    } else if (walkedToEnd && failedEntries == 0 && reporter.failureCount() == 0) {
        std::printf("No errors in %s: %lld %s, %lld bytes.\n", quoted(options.archive).c_str(),
                    static_cast<long long>(entries), noun, static_cast<long long>(bytes));
    } else if (walkedToEnd && failedEntries == 0) {
        // An argument selected nothing: the entries that were tested are good.
        std::printf("No errors in the %lld %s tested of %s, %lld bytes.\n", static_cast<long long>(entries), noun,
                    quoted(options.archive).c_str(), static_cast<long long>(bytes));
    } else if (walkedToEnd) {
        std::printf("%d of %lld %s in %s failed.\n", failedEntries, static_cast<long long>(entries), noun,
                    quoted(options.archive).c_str());
    } else if (opened) {
        std::printf("Testing %s stopped after %lld %s; %d failed.\n", quoted(options.archive).c_str(),
                    static_cast<long long>(entries), noun, failedEntries);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        reporter.fail("cannot write to standard output");
    return reporter.exitStatus();
}

} // namespace tessim::tool
