// Hostile archives at the limits, built byte by byte by tests/hostile/make_hostile.py: entries
// that claim 2^63 and 2^64 - 1 bytes, overlapping entries, a central directory that points at
// itself, a million tiny entries, a name of 65 535 bytes, Zip64 records and offsets past the
// end, and a nested deflate bomb of about 42 KB. The reader and the tessim tool must answer each
// with errors or with work bounded by what the archive states (the tool runs under a time limit
// and its peak memory is checked), never with a crash, a hang or a runaway allocation. Their
// time and peak memory at full size are measured by bench/hostile-table.sh.
//
// ZipReaderHostileTest covers damaged ordinary archives (truncations, flipped bytes, bad
// offsets and sizes); these are the archives made to hurt.

#include "ZipReaderFixtures.h"
#include "support/TestSupport.h"

#include <archive/ZipReader.h>

#include <framework/LocalFileSystem.h>
#include <framework/MemoryFileSystem.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tessim::test {
namespace {

using vesk::CError;
using vesk::CURI;
using vesk::IInStream;
using vesk::P;
using vesk::String;

/// Peak memory that the tool may reach on any of these archives (it streams; under ASan it
/// needs several times what it needs otherwise).
constexpr long toolMemoryLimitKB = 1024 * 1024;
constexpr int toolTimeLimitSeconds = 300;

void makeHostile(const TempDir& dir, const std::string& cases, const std::string& options = std::string())
{
    runOrFail("python3 " + shellQuote(TESSIM_HOSTILE_SCRIPT) + " " + shellQuote(dir.path()) + " " + cases + " " + options);
}

struct ToolRun {
    int exitCode = -1; ///< -1: killed by a signal
    int signal = 0;
    long peakKB = 0;
    std::string output;
};

/// Runs the tool with `arguments`, its output to a file, under a time limit; its own peak
/// memory comes from wait4.
ToolRun runTool(const TempDir& dir, const std::vector<std::string>& arguments)
{
    const std::string outputFile = dir.file("tool-output.txt");
    const pid_t child = fork();
    if (child == 0) {
        std::vector<std::string> words = {"timeout", "-s", "KILL", std::to_string(toolTimeLimitSeconds), TESSIM_TOOL_PATH};
        words.insert(words.end(), arguments.begin(), arguments.end());
        std::vector<char*> argv;
        for (std::string& word : words) argv.push_back(word.data());
        argv.push_back(nullptr);
        std::FILE* out = std::freopen(outputFile.c_str(), "w", stdout);
        if (out == nullptr || dup2(fileno(stdout), STDERR_FILENO) < 0) _exit(127);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    ToolRun run;
    int status = 0;
    rusage usage{};
    if (wait4(child, &status, 0, &usage) != child) return run;
    run.peakKB = usage.ru_maxrss;
    if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) run.signal = WTERMSIG(status);
    try {
        const Bytes bytes = readBytes(outputFile);
        run.output.assign(bytes.begin(), bytes.end());
    } catch (const std::exception&) {
    }
    return run;
}

/// The tool's list and test on `archive`: each ends by itself (timeout exits 124 or kills with
/// 9 otherwise), with status 0 or 1, one line per failure, within the memory limit.
void expectToolCopes(const TempDir& dir, const std::string& archive)
{
    for (const char* command : {"list", "test"}) {
        SCOPED_TRACE(std::string("tessim ") + command);
        const ToolRun run = runTool(dir, {command, dir.file(archive)});
        EXPECT_EQ(run.signal, 0) << run.output.substr(0, 2000);
        EXPECT_TRUE(run.exitCode == 0 || run.exitCode == 1) << "exit " << run.exitCode << ": " << run.output.substr(0, 2000);
        EXPECT_LT(run.peakKB, toolMemoryLimitKB);
        if (run.exitCode == 1) {
            EXPECT_NE(run.output.find("tessim: "), std::string::npos) << run.output.substr(0, 2000);
        }
    }
}

/// What walking and reading everything gave: entries read whole, and the errors met.
struct Walk {
    bool opened = false;
    std::size_t entries = 0;
    std::size_t readWhole = 0;
    std::vector<std::string> errors;
};

/// Opens, walks with nextFile and reads every entry to its end (at most `readLimit` bytes of
/// each, then closes it early), keeping each error and going on where the reader lets it.
Walk walkAndRead(vesk::IFileSystem& fileSystem, const CURI& uri, std::int64_t readLimit = INT64_MAX,
                 const std::function<void(const std::string&, const Bytes&)>& check = nullptr)
{
    Walk walk;
    P<CZipReader> reader;
    try {
        reader = vesk::makeNew<CZipReader>(&fileSystem, uri, String());
    } catch (const CError& error) {
        walk.errors.push_back(describe(error));
        return walk;
    }
    walk.opened = true;
    Bytes piece(1 << 16);
    for (;;) {
        try {
            if (!reader->nextFile()) break;
        } catch (const CError& error) {
            walk.errors.push_back(describe(error));
            break;
        }
        ++walk.entries;
        const std::string path = reader->getCurrentFileRelativeURI().getPath().toUTF8();
        P<IInStream> stream;
        try {
            stream = reader->openCurrentFileStream();
            Bytes data;
            for (;;) {
                const std::int32_t got = stream->read(piece.data(), static_cast<std::int32_t>(piece.size()));
                if (static_cast<std::int64_t>(data.size()) < readLimit)
                    data.insert(data.end(), piece.begin(), piece.begin() + got);
                if (got < static_cast<std::int32_t>(piece.size()) || stream->getPosition() >= readLimit) break;
            }
            const bool whole = stream->isAtEnd();
            stream->close();
            if (whole) ++walk.readWhole;
            if (check) check(path, data);
        } catch (const CError& error) {
            walk.errors.push_back(describe(error));
            if (stream) {
                try {
                    stream->close();
                } catch (const CError&) {
                }
            }
        }
    }
    reader->close();
    return walk;
}

class HostileLimits : public ::testing::Test {
protected:
    void SetUp() override { TESSIM_REQUIRE_TOOL("python3"); }

    Walk walkLocal(const std::string& archive, std::int64_t readLimit = INT64_MAX,
                   const std::function<void(const std::string&, const Bytes&)>& check = nullptr)
    {
        P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
        return walkAndRead(*fileSystem, dir.uri(archive), readLimit, check);
    }

    TempDir dir;
};

TEST_F(HostileLimits, EntriesThatClaimMoreThanTheFileHoldsFailWhenRead)
{
    makeHostile(dir, "claims-2p63 claims-2p64");
    for (const char* archive : {"claims-2p63.zip", "claims-2p64.zip"}) {
        SCOPED_TRACE(archive);
        P<CZipReader> reader = openReader(dir, archive);
        ASSERT_TRUE(reader->nextFile());
        // Whatever size the reader takes from the Zip64 field (2^63 - 1, or 2^64 - 1, which
        // does not fit a signed size), it reports none that is negative.
        EXPECT_GT(reader->getCurrentFileUncompressedSize(), 0);
        reader->close();

        const Walk walk = walkLocal(archive);
        EXPECT_EQ(walk.entries, 2u);
        EXPECT_EQ(walk.readWhole, 0u) << "an entry passed although the file holds less than it claims";
        EXPECT_EQ(walk.errors.size(), 2u);
        expectToolCopes(dir, archive);
    }
}

// The zip bomb's shape: central entries that share one local record would each inflate it
// again. Python, Info-ZIP unzip and 7-Zip refuse them; so does the reader, each when opened.
TEST_F(HostileLimits, OverlappingEntriesAreRefused)
{
    makeHostile(dir, "overlapping", "--overlaps 200");
    const Walk walk = walkLocal("overlapping.zip");
    EXPECT_EQ(walk.entries, 200u);
    EXPECT_EQ(walk.readWhole, 0u);
    ASSERT_EQ(walk.errors.size(), 200u);
    EXPECT_NE(walk.errors.front().find("The entry's local record overlaps another entry"), std::string::npos)
        << walk.errors.front();
    expectToolCopes(dir, "overlapping.zip");
}

TEST_F(HostileLimits, ADirectoryThatPointsAtItselfEndsTheWalk)
{
    makeHostile(dir, "directory-loop");
    const Walk walk = walkLocal("directory-loop.zip");
    EXPECT_LE(walk.entries, 1u);
    EXPECT_FALSE(walk.errors.empty()) << "a directory of 2^64 - 1 entries that holds none passed";
    if (walk.opened) {
        P<CZipReader> reader = openReader(dir, "directory-loop.zip");
        EXPECT_ANY_THROW((void)reader->tryGoToFile(CURI(String("a"))));
    }
    expectToolCopes(dir, "directory-loop.zip");
}

TEST_F(HostileLimits, AMillionTinyEntriesAreWalkedAndFound)
{
#if defined(TESSIM_SANITIZED)
    // Under the sanitizers a million take over a minute; more than 65 535 is what matters here
    // (a Zip64 count), and the full size is measured by bench/hostile-table.sh.
    constexpr std::size_t entries = 150000;
#else
    constexpr std::size_t entries = 1000000;
#endif
    makeHostile(dir, "million-entries", "--entries " + std::to_string(entries));
    P<CZipReader> reader = openReader(dir, "million-entries.zip");
    std::size_t count = 0;
    while (reader->nextFile()) ++count;
    EXPECT_EQ(count, entries);
    const auto hexName = [](std::size_t i) {
        char name[16];
        std::snprintf(name, sizeof name, "%06zx", i);
        return CURI(String(name));
    };
    ASSERT_TRUE(reader->tryGoToFile(hexName(entries - 1))); // the last
    EXPECT_EQ(readToEnd(*reader->openCurrentFileStream()).size(), 0u);
    ASSERT_TRUE(reader->tryGoToFile(hexName(0)));
    EXPECT_FALSE(reader->tryGoToFile(hexName(entries)));
    reader->close();
    expectToolCopes(dir, "million-entries.zip");
}

TEST_F(HostileLimits, ANameOfTheGreatestLengthStaysInsideTheArchive)
{
    makeHostile(dir, "long-name");
    std::string path;
    const Walk walk = walkLocal("long-name.zip", INT64_MAX, [&](const std::string& p, const Bytes& data) {
        path = p;
        EXPECT_EQ(data, toBytes("long"));
    });
    EXPECT_TRUE(walk.errors.empty());
    EXPECT_EQ(walk.readWhole, 1u);
    // 21 845 times "../": the cleaned path never climbs.
    EXPECT_EQ(path.find(".."), std::string::npos) << path.substr(0, 100);
    expectToolCopes(dir, "long-name.zip");
    const ToolRun extract = runTool(dir, {"extract", "-d", dir.file("out"), dir.file("long-name.zip")});
    EXPECT_EQ(extract.signal, 0);
    EXPECT_TRUE(extract.exitCode == 0 || extract.exitCode == 1) << extract.output.substr(0, 2000);
    EXPECT_FALSE(std::ifstream(dir.file("long")).good()) << "extract wrote outside its directory";
}

TEST_F(HostileLimits, Zip64RecordsThatPointPastTheEndAreErrors)
{
    makeHostile(dir, "zip64-locator-past-end zip64-offsets-past-end zip64-directory-past-end");
    for (const char* archive : {"zip64-locator-past-end.zip", "zip64-offsets-past-end.zip", "zip64-directory-past-end.zip"}) {
        SCOPED_TRACE(archive);
        const Walk walk = walkLocal(archive);
        EXPECT_FALSE(walk.errors.empty());
        EXPECT_EQ(walk.readWhole, 0u);
        expectToolCopes(dir, archive);
    }
}

TEST_F(HostileLimits, ANestedBombIsOpenedOneLevelAtATime)
{
    makeHostile(dir, "nested-bomb");
    EXPECT_LT(readBytes(dir.file("nested-bomb.zip")).size(), 50u * 1024);
    // The outer level: one archive of 25 MB, read whole.
    Bytes inner;
    const Walk outer = walkLocal("nested-bomb.zip", INT64_MAX, [&](const std::string&, const Bytes& data) { inner = data; });
    ASSERT_TRUE(outer.errors.empty()) << outer.errors.front();
    ASSERT_EQ(outer.readWhole, 1u);

    // The inner level, from memory: six entries of 2^32 - 1 zero bytes. Reading 16 MiB of each
    // and closing early costs 16 MiB each, not 4 GiB.
    P<vesk::CMemoryFileSystem> memory = vesk::makeNew<vesk::CMemoryFileSystem>();
    const CURI innerURI(String("mem:///inner.zip"));
    memory->writeFile(innerURI, inner);
    {
        P<CZipReader> reader = vesk::makeNew<CZipReader>(memory.get(), innerURI, String());
        std::size_t entries = 0;
        while (reader->nextFile()) {
            ++entries;
            EXPECT_EQ(reader->getCurrentFileUncompressedSize(), 0xFFFFFFFFll);
        }
        EXPECT_EQ(entries, 6u);
    }
    const Walk level = walkAndRead(*memory, innerURI, 16 << 20, [](const std::string&, const Bytes& data) {
        EXPECT_EQ(data.size(), std::size_t{16} << 20);
        EXPECT_EQ(std::count(data.begin(), data.end(), 0), static_cast<std::ptrdiff_t>(data.size()));
    });
    EXPECT_TRUE(level.errors.empty());
    EXPECT_EQ(level.entries, 6u);
    EXPECT_EQ(level.readWhole, 0u);

    expectToolCopes(dir, "nested-bomb.zip");
}

} // namespace
} // namespace tessim::test
