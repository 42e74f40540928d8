// list, cat and test: the commands that only read.

#include <tools/ArchiveInput.h>
#include <tools/Commands.h>
#include <tools/EntryLanes.h>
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
#include <memory>
#include <string>
#include <vector>

namespace tessim::tool {

namespace {

struct ListRow {
    std::string name;
    std::int64_t size = 0;
    std::int64_t compressedSize = 0;
    vesk::CTimeFields modified;
};

void printJsonRow(const ListRow& row)
{
    nlohmann::ordered_json object;
    object["name"] = row.name;
    object["size"] = row.size;
    object["compressed_size"] = row.compressedSize;
    if (row.modified.isEmpty())
        object["modified"] = nullptr;
    else
        object["modified"] = formatTimeFields(row.modified, 'T');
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
/// come from the totals. The first rows are held in memory; beyond that many they go to an
/// unnamed temporary file, so that listing an archive of many millions of entries takes no
/// memory for each of them beyond what the reader holds of its central directory.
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
    void add(std::int64_t size, std::int64_t compressedSize, std::string time, std::string name)
    {
        ++count;
        // Sizes are what the archive states; a hostile one must not make the totals overflow.
        totalSize = addSizes(totalSize, size);
        totalCompressed = addSizes(totalCompressed, compressedSize);
        if (!spill && held.size() == heldAtMost) {
            spill = std::tmpfile();
            // Without a temporary file the rows stay in memory, as a small listing's do.
            if (spill) {
                for (const Row& row : held) write(row);
                held.clear();
                held.shrink_to_fit();
            }
        }
        Row row{size, compressedSize, std::move(time), std::move(name)};
        if (spill)
            write(row);
        else
            held.push_back(std::move(row));
    }

    /// Calls `print(size, compressedSize, time, name)` for each row, in the order added.
    template <class Print>
    void forEach(const Print& print)
    {
        if (!spill) {
            for (const Row& row : held) print(row.size, row.compressedSize, row.time, row.name);
            return;
        }
        errno = 0;
        if (std::fflush(spill) != 0 || std::fseek(spill, 0, SEEK_SET) != 0) fail();
        Row row;
        for (std::int64_t i = 0; i < count; ++i) {
            if (!readNumber(row.size) || !readNumber(row.compressedSize) || !readText(row.time)
                || !readText(row.name))
                fail();
            print(row.size, row.compressedSize, row.time, row.name);
        }
    }

    std::int64_t size() const noexcept { return count; }
    std::int64_t sizeTotal() const noexcept { return totalSize; }
    std::int64_t compressedTotal() const noexcept { return totalCompressed; }

private:
    struct Row {
        std::int64_t size = 0;
        std::int64_t compressedSize = 0;
        std::string time;
        std::string name;
    };

    /// About 100 MB of rows at most: the reader holds more than that of a central directory of
    /// so many entries, and writing the rows out and reading them back would cost a listing half
    /// its time.
    static constexpr std::size_t heldAtMost = std::size_t(1) << 20;

    [[noreturn]] static void fail()
    {
        if (errno != 0) throwSystemError("cannot use the listing's temporary file", errno);
        throw CToolError("cannot read the listing's temporary file back");
    }

    void write(const Row& row)
    {
        const std::uint32_t timeLength = static_cast<std::uint32_t>(row.time.size());
        const std::uint32_t nameLength = static_cast<std::uint32_t>(row.name.size());
        if (std::fwrite(&row.size, sizeof row.size, 1, spill) != 1
            || std::fwrite(&row.compressedSize, sizeof row.compressedSize, 1, spill) != 1
            || std::fwrite(&timeLength, sizeof timeLength, 1, spill) != 1
            || std::fwrite(row.time.data(), 1, timeLength, spill) != timeLength
            || std::fwrite(&nameLength, sizeof nameLength, 1, spill) != 1
            || std::fwrite(row.name.data(), 1, nameLength, spill) != nameLength)
            fail();
    }

    bool readNumber(std::int64_t& value) { return std::fread(&value, sizeof value, 1, spill) == 1; }

    bool readText(std::string& text)
    {
        std::uint32_t length = 0;
        if (std::fread(&length, sizeof length, 1, spill) != 1) return false;
        text.resize(length);
        return std::fread(text.data(), 1, length, spill) == length;
    }

    std::vector<Row> held;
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

void printTable(CTableRows& rows)
{
    const std::int64_t totalSize = rows.sizeTotal();
    const std::int64_t totalCompressed = rows.compressedTotal();
    const int sizeWidth = std::max(4, digitsOf(totalSize));
    const int compressedWidth = std::max(10, digitsOf(totalCompressed));
    const int timeWidth = 19;
    const std::string sizeRule(static_cast<std::size_t>(sizeWidth), '-');
    const std::string compressedRule(static_cast<std::size_t>(compressedWidth), '-');

    std::printf("%*s  %*s  %-*s  %s\n", sizeWidth, "Size", compressedWidth, "Compressed",
                timeWidth, "Modified", "Name");
    std::printf("%s  %s  %s  %s\n", sizeRule.c_str(), compressedRule.c_str(),
                std::string(timeWidth, '-').c_str(), "----");
    // Rows are formatted by hand into large pieces: for an archive of many entries printf's
    // parsing of the format is a good part of the listing's time.
    std::string out;
    rows.forEach([&](std::int64_t size, std::int64_t compressedSize, const std::string& time,
                     const std::string& name) {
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
    std::printf("%s  %s  %*s  %s\n", sizeRule.c_str(), compressedRule.c_str(), timeWidth, "",
                "----");
    const std::string count = std::to_string(rows.size()) + (rows.size() == 1 ? " entry" : " entries");
    std::printf("%*lld  %*lld  %*s  %s\n", sizeWidth, static_cast<long long>(totalSize),
                compressedWidth, static_cast<long long>(totalCompressed), timeWidth, "",
                count.c_str());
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
TestCounts testWithWorkers(const TestOptions& options, CPasswordSource& passwords,
                           const std::vector<std::int64_t>& weights, int workers, CReporter& reporter,
                           CProgress* progress)
{
    const auto ranges = splitByWeight(weights, workersWithinMemory(workers, weights.size()), skipWeight);
    std::vector<TestCounts> counts(ranges.size());
    runEntryLanes("test", options.archive, passwords, ranges, progress, "cannot test " + quoted(options.archive),
                  reporter, [&](EntryLane& lane) {
                      TestCounts& count = counts[static_cast<std::size_t>(lane.index)];
                      for (std::size_t entry = 0; entry < lane.count; ++entry) {
                          lane.next();
                          ++count.entries;
                          const std::string path = lane.input.currentPath();
                          try {
                              lane.input.readCurrentEntry([](const unsigned char*, std::size_t) {}, progress);
                              count.bytes += lane.input.currentSize();
                          } catch (const std::exception& error) {
                              ++count.failedEntries;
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
    CReporter reporter("list");
    CPasswordSource passwords{std::string()};
    auto fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    CTableRows rows;
    try {
        CArchiveInput input(fileSystem.get(), options.archive, passwords);
        while (input.nextFile()) {
            ListRow row{input.currentPath(), input.currentSize(), input.currentCompressedSize(),
                        input.currentTime()};
            // JSON lines go out as they come: a listing of a huge archive starts at once.
            if (options.json) {
                printJsonRow(row);
                continue;
            }
            rows.add(row.size, row.compressedSize,
                     row.modified.isEmpty() ? "-" : formatTimeFields(row.modified, ' '), printable(row.name));
        }
    } catch (const std::exception& error) {
        reporter.fail("cannot list " + quoted(options.archive), error);
    }
    try {
        if (!options.json && (rows.size() > 0 || reporter.failureCount() == 0)) printTable(rows);
    } catch (const std::exception& error) {
        reporter.fail("cannot list " + quoted(options.archive), error);
    }
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        reporter.fail("cannot write to standard output");
    return reporter.exitStatus();
}

int runCat(const CatOptions& options)
{
    CReporter reporter("cat");
    auto fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    try {
        CPasswordSource passwords(options.passwordFile);
        CArchiveInput input(fileSystem.get(), options.archive, passwords);
        for (const std::string& entry : options.entries) {
            try {
                if (!input.tryGoToFile(entry)) {
                    reporter.fail("no entry " + quoted(entry) + " in " + quoted(options.archive));
                    continue;
                }
                input.readCurrentEntry(writeToStandardOutput, nullptr);
            } catch (const std::exception& error) {
                reporter.fail("cannot read " + quoted(entry) + " from " + quoted(options.archive), error);
                if (std::ferror(stdout)) break;
            }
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
    CReporter reporter("test");
    auto fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    std::int64_t entries = 0;
    std::int64_t bytes = 0;
    int failedEntries = 0;
    bool walkedToEnd = false;
    bool opened = false;
    try {
        CPasswordSource passwords(options.passwordFile);
        std::unique_ptr<CProgress> progress;
        const bool terminal = standardErrorIsTerminal();
        int workers = workerCount(options.jobs);
        std::vector<std::int64_t> weights;
        if (terminal || workers > 1) {
            // A first walk over the central directory alone gives the totals to show and the
            // entries to share among workers.
            std::int64_t totalEntries = 0;
            std::int64_t totalBytes = 0;
            try {
                CArchiveInput scan(fileSystem.get(), options.archive, passwords);
                while (scan.nextFile()) {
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
            const TestCounts counts = testWithWorkers(options, passwords, weights, workers, reporter, progress.get());
            entries = counts.entries;
            bytes = counts.bytes;
            failedEntries = counts.failedEntries;
            walkedToEnd = counts.walkedToEnd;
        } else {
            CArchiveInput input(fileSystem.get(), options.archive, passwords);
            opened = true;
            while (input.nextFile()) {
                ++entries;
                const std::string path = input.currentPath();
                try {
                    input.readCurrentEntry([](const unsigned char*, std::size_t) {}, progress.get());
                    bytes += input.currentSize();
                } catch (const std::exception& error) {
                    ++failedEntries;
                    reporter.fail("entry " + quoted(path) + " of " + quoted(options.archive) + " is bad", error);
                }
                if (progress) progress->finishEntry();
            }
            walkedToEnd = true;
        }
        reporter.setProgress(nullptr);
    } catch (const std::exception& error) {
        reporter.setProgress(nullptr);
        reporter.fail("cannot test " + quoted(options.archive), error);
    }

    if (walkedToEnd && failedEntries == 0)
        std::printf("No errors in %s: %lld %s, %lld bytes.\n", quoted(options.archive).c_str(),
                    static_cast<long long>(entries), entries == 1 ? "entry" : "entries",
                    static_cast<long long>(bytes));
    else if (walkedToEnd)
        std::printf("%d of %lld %s in %s failed.\n", failedEntries, static_cast<long long>(entries),
                    entries == 1 ? "entry" : "entries", quoted(options.archive).c_str());
    else if (opened)
        std::printf("Testing %s stopped after %lld %s; %d failed.\n", quoted(options.archive).c_str(),
                    static_cast<long long>(entries), entries == 1 ? "entry" : "entries", failedEntries);
    if (std::fflush(stdout) != 0 || std::ferror(stdout))
        reporter.fail("cannot write to standard output");
    return reporter.exitStatus();
}

} // namespace tessim::tool
