// What the writer produces, read by the tools that people use: Info-ZIP unzip (-t and -p),
// Python's zipfile, 7-Zip and bsdtar. Every level, with and without a password (and with a
// wrong one), archives of more than 65 535 entries, entries added to an Info-ZIP archive, and
// the two headers of every entry as zipinfo compares them.

#include <archive/ZipReader.h>
#include <archive/ZipWriter.h>

#include <framework/LocalFileSystem.h>

#include "CompressedEntryHelpers.h"
#include "ZipReaderFixtures.h"
#include "ZipWriterTestHelpers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <filesystem>

namespace tessim::test {
namespace {

using vesk::CTimeFields;
using vesk::String;

// GTEST_SKIP returns from the function it stands in, so each test asks this itself and skips in
// its own body. The tests that also run zip or zipinfo check for those separately.
bool haveAllTools()
{
    return haveTool("unzip") && haveTool("python3") && haveTool("7zz") && haveTool("bsdtar");
}

// The flag is joined straight to the quoted password, so a flag that takes a separate argument
// must bring its own space: "-P " for unzip, but "-p" for 7zz. The result ends in a space so that
// more arguments can follow it directly. An empty password yields nothing at all, and the tool
// then runs without any password option.
std::string passwordOption(const char* flag, const std::string& password)
{
    return password.empty() ? std::string() : std::string(flag) + shellQuote(password) + " ";
}

// The second is odd on purpose to meet the two-second steps of DOS times in a zip header: 9 / 2 =
// 4, and 4 * 2 = 8. The checks below therefore expect 14:07:08 wherever they compare times.
const CTimeFields entryTime(2024, 3, 5, 14, 7, 9, 0.0, 0, false);

/// The entries of every archive here: a tree of names, UTF-8 among them, data that compresses
/// and data that does not, and an empty entry; one entry of megabytes, so that a deflate stream
/// of many blocks reaches the archive in many pieces.
std::vector<EntrySpec> sampleEntries()
{
    // Names are written as URIs, so anything outside ASCII is percent-escaped UTF-8:
    // "Gr%C3%BC%C3%9Fe" stands for "Grüße". The order matters too, because the listings are
    // compared with this vector index by index.
    return {
        {"readme.txt", compressibleBytes(60000, 1), entryTime},
        {"dir/large.txt", compressibleBytes(3'000'000, 3), entryTime},
        {"dir/sub/random.bin", randomBytes(40000, 2), entryTime},
        {"Gr%C3%BC%C3%9Fe/%E6%97%A5%E6%9C%AC.txt", toBytes("UTF-8 name\n"), entryTime},
        {"dir/empty", {}, entryTime},
    };
}

/// The stored name of a sample entry.
std::string storedName(const EntrySpec& entry)
{
    // Tools report and extract the unescaped path, so expected names go through the URI class
    // instead of being compared with entry.name as written.
    return vesk::CURI(String(entry.name)).toNormalized().getPath().toUTF8();
}

/// Checks that every tool reads `archive` as holding exactly `entries`, with `password`.
void expectEveryToolReads(const TempDir& dir, const std::string& archive,
                          const std::vector<EntrySpec>& entries, const std::string& password)
{
    // The commands run through a shell, so the path is quoted once here and reused in each of
    // them.
    const std::string quoted = shellQuote(archive);
    {
        SCOPED_TRACE("unzip -t");
        const CommandResult result = runOrFail(tool("unzip " + passwordOption("-P ", password) + "-t " + quoted));
        // Each name is searched for with a space after it, so a longer name that merely starts the
        // same way does not count as a match.
        EXPECT_NE(result.output.find("No errors detected"), std::string::npos) << result.output;
        // The names as stored, not translated from a DOS code page.
        for (const EntrySpec& entry : entries)
            EXPECT_NE(result.output.find("testing: " + storedName(entry) + " "), std::string::npos)
                << storedName(entry) << "\n" << result.output;
    }
    // unzip -t reports on the archive as a whole; extracting each entry to a file compares the
    // actual bytes. unzip treats the member argument as a pattern, so a new sample name containing
    // *, ? or [ would need escaping beyond the shell quoting.
    for (const EntrySpec& entry : entries) {
        SCOPED_TRACE("unzip -p " + storedName(entry));
        // One output file serves all entries, since the shell's > empties it before each run.
        const std::string out = dir.file("unzip-p.out");
        runOrFail(tool("unzip " + passwordOption("-P ", password) + "-p " + quoted + " "
                       + shellQuote(storedName(entry)) + " > " + shellQuote(out)));
        EXPECT_EQ(readBytes(out), entry.data);
    }
    {
        SCOPED_TRACE("python zipfile");
        // From here on a failed ASSERT returns from this helper, which leaves out the 7-Zip and
        // bsdtar checks below, but the calling test goes on.
        const Listing listing = pythonListing(archive, password);
        ASSERT_TRUE(listing.ok) << listing.output;
        EXPECT_EQ(listing.testzip, "None");
        // The sizes must match before the loop, which indexes both lists with the same i.
        ASSERT_EQ(listing.entries.size(), entries.size());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const ListedEntry& listed = listing.entries[i];
            EXPECT_EQ(listed.name, storedName(entries[i]));
            // dataCrc and dataLength are compared with the source data, and the size from the
            // listing is checked as well, so an entry whose data reads correctly but whose
            // recorded size is wrong still fails.
            EXPECT_EQ(listed.dataCrc, crcOf(entries[i].data));
            EXPECT_EQ(listed.dataLength, entries[i].data.size());
            EXPECT_EQ(listed.size, entries[i].data.size());
            // Bit 0 marks an encrypted entry and bit 11 (0x800) a UTF-8 name, which is expected
            // even for plain ASCII names. The mask leaves out the other bits, such as the one for
            // a data descriptor; the next check still requires them to be equal in both headers.
            EXPECT_EQ(listed.centralFlags & 0x801u, password.empty() ? 0x800u : 0x801u);
            EXPECT_EQ(listed.localFlags, listed.centralFlags);
            EXPECT_EQ(listed.dateTime, "2024-3-5-14-7-8");
        }
    }
    {
        SCOPED_TRACE("7zz t");
        const CommandResult result = runOrFail(tool("7zz t " + passwordOption("-p", password) + quoted));
        EXPECT_NE(result.output.find("Everything is Ok"), std::string::npos) << result.output;
        // 7-Zip checks each local header against its Zip64 extra field.
        EXPECT_EQ(result.output.find("WARNING"), std::string::npos) << result.output;
    }
    {
        SCOPED_TRACE("bsdtar -x");
        const std::string out = dir.file("bsdtar-out");
        // Starting from an empty directory ensures that the files read back come from this
        // extraction. It has to be created again because bsdtar's -C expects an existing
        // directory.
        std::filesystem::remove_all(out);
        std::filesystem::create_directories(out);
        // DOS times carry no time zone and are taken as local time on extraction. Running in UTC
        // makes the files' modification times comparable with utcSeconds on any machine.
        runOrFail("TZ=UTC " + tool("bsdtar -xf " + quoted + " -C " + shellQuote(out) + " "
                                   + passwordOption("--passphrase ", password)));
        const std::int64_t expected = utcSeconds(2024, 3, 5, 14, 7, 8);
        for (const EntrySpec& entry : entries) {
            const std::string path = out + "/" + storedName(entry);
            EXPECT_EQ(readBytes(path), entry.data) << path;
            EXPECT_EQ(modifiedSeconds(path), expected) << path;
        }
    }
}

/// Checks that every tool refuses `archive` with a password that is not its own.
void expectEveryToolRefuses(const TempDir& dir, const std::string& archive, const std::string& wrong)
{
    const std::string quoted = shellQuote(archive);
    // These commands are meant to fail, so they go through run, whose exit code is checked here,
    // and not through runOrFail.
    EXPECT_NE(run(tool("unzip -P " + shellQuote(wrong) + " -t " + quoted)).exitCode, 0) << "unzip";
    EXPECT_NE(run(tool("7zz t -p" + shellQuote(wrong) + " " + quoted)).exitCode, 0) << "7zz";
    // bsdtar may write files before it notices the wrong password, so it gets a directory of its
    // own, apart from the one the successful extraction uses.
    const std::string out = dir.file("refused-out");
    std::filesystem::create_directories(out);
    EXPECT_NE(run(tool("bsdtar -xf " + quoted + " -C " + shellQuote(out) + " --passphrase " + shellQuote(wrong)))
                  .exitCode,
              0)
        << "bsdtar";
    // One check byte lets a wrong password through once in 256 tries; the data then fails its
    // inflation or its CRC, so any failure to read counts as refusal.
    const Listing listing = pythonListing(archive, wrong);
    EXPECT_FALSE(listing.ok) << "python zipfile read the data with a wrong password\n" << listing.output;
}

// The parameter is the compression level and the password; an empty password means a plain
// archive.
class ZipWriterInterop : public ::testing::TestWithParam<std::tuple<int, const char*>> {};

TEST_P(ZipWriterInterop, EveryToolReadsTheArchive)
{
    if (!haveAllTools()) GTEST_SKIP() << "unzip, python3, 7zz or bsdtar is missing";
    const auto [level, password] = GetParam();
    TempDir dir;
    const std::string archive = dir.file("out.zip");
    const std::vector<EntrySpec> entries = sampleEntries();
    // The level runs through the plain integers of the test range and is cast to the enum, so -1
    // to 9 must all be values the writer accepts.
    writeArchive(archive, entries, String(password), static_cast<CZipWriter::CompLevel>(level));
    expectEveryToolReads(dir, archive, entries, password);
    // An empty C string has a zero first character, so plain archives skip this check: with no
    // encryption there is nothing for a wrong password to fail on.
    if (*password) expectEveryToolRefuses(dir, archive, "not the password");
}

// The same entries compressed by the caller (CEntryCompressor) and written as entries of
// compressed data, as create -j writes them: whole (ISA-L's levels 1 and 2 where the build has
// it, zlib otherwise) and, the large one, in 256 KiB pieces that zlib deflates with the data
// before them as dictionary, joined into one stream.
TEST_P(ZipWriterInterop, EveryToolReadsEntriesCompressedByTheCaller)
{
    if (!haveAllTools()) GTEST_SKIP() << "unzip, python3, 7zz or bsdtar is missing";
    const auto [level, password] = GetParam();
    TempDir dir;
    const std::string archive = dir.file("out.zip");
    const std::vector<EntrySpec> entries = sampleEntries();
    {
        // The inner block ends the lives of the writer and the file system before a tool opens the
        // archive.
        vesk::P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
        // The writer's own level stays at the default, since these entries arrive already
        // compressed; the level under test goes to writeCompressedEntry instead.
        vesk::P<CZipWriter> writer = vesk::makeNew<CZipWriter>(
            fileSystem.get(), vesk::CLocalFileSystem::fromLocalPath(String(archive)), String(password),
            CZipWriter::DefaultCompression);
        // Of the samples, only dir/large.txt exceeds the piece size: 3,000,000 / 262,144 is about
        // 11.4, which makes 12 pieces, the last one short. The others fit in a single piece.
        for (const EntrySpec& entry : entries) writeCompressedEntry(*writer, entry, level, 256 * 1024);
        // Closing explicitly completes the archive before the checks; the tools need the central
        // directory at its end.
        writer->close();
    }
    expectEveryToolReads(dir, archive, entries, password);
    if (*password) expectEveryToolRefuses(dir, archive, "not the password");
}

// Range excludes its end, so the levels are -1 to 9: 11 levels with 2 passwords give 22 cases for
// each TEST_P above. The second password holds a space and a non-ASCII letter, which tests the
// shell quoting and the encoding along with the encryption.
INSTANTIATE_TEST_SUITE_P(Levels, ZipWriterInterop,
                         ::testing::Combine(::testing::Range(-1, 10),
                                            ::testing::Values("", "s3cret pässword")),
                         [](const auto& info) {
                             // Test names may hold only letters, digits and underscores, so -1
                             // cannot appear as a number and becomes "Default". Level 0 without a
                             // password is named "Level0Plain". The names must also be unique
                             // within the suite.
                             const int level = std::get<0>(info.param);
                             return (level < 0 ? std::string("Default") : "Level" + std::to_string(level))
                                 + (*std::get<1>(info.param) ? "Encrypted" : "Plain");
                         });

TEST(ZipWriterInteropMany, MoreThan65535EntriesGetZip64EndRecords)
{
    if (!haveAllTools()) GTEST_SKIP() << "unzip, python3, 7zz or bsdtar is missing";
    TempDir dir;
    const std::string archive = dir.file("many.zip");
    // A count cut to 16 bits would give 70000 - 65536 = 4464, far enough from the real number to
    // be noticed in every listing.
    constexpr int count = 70000;
    {
        vesk::P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
        vesk::P<CZipWriter> writer = vesk::makeNew<CZipWriter>(
            fileSystem.get(), vesk::CLocalFileSystem::fromLocalPath(String(archive)), String(),
            CZipWriter::BestSpeed);
        for (int i = 0; i < count; ++i) {
            // Each entry's data is its own name, so data attached to the wrong entry shows up as a
            // wrong CRC. For i = 69999 the directory is 69999 / 1000 = 69, which gives
            // "d69/e69999".
            const std::string name = "d" + std::to_string(i / 1000) + "/e" + std::to_string(i);
            vesk::P<vesk::IOutStream> stream = writer->beginAddFile(vesk::CURI(String(name)), entryTime);
            stream->write(name.data(), static_cast<std::int32_t>(name.size()), 0);
            // Each entry's stream is closed before the next entry begins.
            stream->close();
        }
        writer->close();
    }
    // The Zip64 end of central directory record and its locator, which hold the real count.
    const Bytes bytes = readBytes(archive);
    // The Zip64 record (56 bytes), its locator (20) and the end record (22) take 98 bytes without
    // a comment, so the last 200 bytes hold all three. The subtraction relies on the archive being
    // longer than that, as one with this many entries is.
    const auto tail = std::string(bytes.end() - 200, bytes.end());
    EXPECT_NE(tail.find(std::string("PK\x06\x06", 4)), std::string::npos);
    EXPECT_NE(tail.find(std::string("PK\x06\x07", 4)), std::string::npos);

    const Listing listing = pythonListing(archive);
    // With this many entries a tool's output can be huge, so failure messages show just 2000
    // characters of it.
    ASSERT_TRUE(listing.ok) << listing.output.substr(0, 2000);
    EXPECT_EQ(listing.testzip, "None");
    ASSERT_EQ(listing.entries.size(), static_cast<std::size_t>(count));
    EXPECT_EQ(listing.entries.back().name, "d69/e69999");
    EXPECT_EQ(listing.entries.back().dataCrc, crcOf(toBytes("d69/e69999")));

    // unzip prints a line per entry and its verdict last, so the message takes the end of the
    // output. The min keeps the subtraction from wrapping below zero when there are fewer than
    // 2000 characters.
    const CommandResult unzip = run(tool("unzip -t " + shellQuote(archive)));
    EXPECT_EQ(unzip.exitCode, 0) << unzip.output.substr(unzip.output.size() - std::min<std::size_t>(2000, unzip.output.size()));
    EXPECT_NE(unzip.output.find("No errors detected"), std::string::npos);
    const CommandResult sevenZip = run(tool("7zz t " + shellQuote(archive)));
    EXPECT_EQ(sevenZip.exitCode, 0);
    // 7-Zip's own total is checked as well as its verdict, because a reader that stopped early
    // could still call what it had read correct.
    EXPECT_NE(sevenZip.output.find("Files: 70000"), std::string::npos) << sevenZip.output;
    EXPECT_EQ(sevenZip.output.find("WARNING"), std::string::npos) << sevenZip.output;
    const std::string out = dir.file("x");
    std::filesystem::create_directories(out);
    runOrFail(tool("bsdtar -xf " + shellQuote(archive) + " -C " + shellQuote(out)));
    // The first and the last entry stand for the rest here; the CRCs of the whole archive were
    // covered by testzip above.
    EXPECT_EQ(readBytes(out + "/d0/e0"), toBytes("d0/e0"));
    EXPECT_EQ(readBytes(out + "/d69/e69999"), toBytes("d69/e69999"));

    // Appending keeps the count: minizip reads it from the Zip64 record.
    writeArchive(archive, {{"one-more", toBytes("one more"), {}}});
    // The archive gained its entry through a new writer on the existing file. This listing is used
    // for its count and names, and the 7-Zip run below tests the data.
    const Listing appended = pythonListing(archive, std::string(), false);
    ASSERT_TRUE(appended.ok) << appended.output.substr(0, 2000);
    ASSERT_EQ(appended.entries.size(), static_cast<std::size_t>(count + 1));
    EXPECT_EQ(appended.entries.back().name, "one-more");
    const CommandResult sevenZipAppended = run(tool("7zz t " + shellQuote(archive)));
    EXPECT_NE(sevenZipAppended.output.find("Files: 70001"), std::string::npos) << sevenZipAppended.output;
}

// 65535 is the largest number the 16-bit count field can hold and at the same time its marker for
// "look elsewhere", so this is the boundary where a plain > comparison in the writer would go
// wrong.
TEST(ZipWriterInteropMany, Exactly65535EntriesAreCountedWithoutAmbiguity)
{
    if (!haveAllTools()) GTEST_SKIP() << "unzip, python3, 7zz or bsdtar is missing";
    TempDir dir;
    const std::string archive = dir.file("edge.zip");
    {
        vesk::P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
        vesk::P<CZipWriter> writer = vesk::makeNew<CZipWriter>(
            fileSystem.get(), vesk::CLocalFileSystem::fromLocalPath(String(archive)), String(),
            CZipWriter::BestSpeed);
        // i runs from 0 to 65534, which makes 65535 entries. They are closed without data, since
        // only their number matters here.
        for (int i = 0; i < 0xFFFF; ++i)
            writer->beginAddFile(vesk::CURI(String("e" + std::to_string(i))), {})->close();
        writer->close();
    }
    // The end record's 0xFFFF says "see the Zip64 record", which must then be there.
    const Bytes bytes = readBytes(archive);
    EXPECT_NE(std::string(bytes.end() - 200, bytes.end()).find(std::string("PK\x06\x06", 4)), std::string::npos);
    // With -q unzip leaves out the line per entry, so the exit code carries the result.
    const CommandResult unzip = run(tool("unzip -tq " + shellQuote(archive)));
    EXPECT_EQ(unzip.exitCode, 0) << unzip.output.substr(0, 2000);
    const CommandResult sevenZip = run(tool("7zz t " + shellQuote(archive)));
    EXPECT_NE(sevenZip.output.find("Files: 65535"), std::string::npos) << sevenZip.output;
    const Listing listing = pythonListing(archive, std::string(), false);
    ASSERT_TRUE(listing.ok);
    EXPECT_EQ(listing.entries.size(), 65535u);
}

/// An archive of three writers' entries, deflated, in stored blocks (level 0), encrypted and
/// empty: zipinfo, which walks the archive from header to header, finds nothing between the
/// entries that the directory does not account for, and each entry's local header has the
/// extra bytes and version needed of its central header. The tools and the library's reader,
/// whose layout checks compare the two headers, read it whole.
TEST(ZipWriterInteropHeaders, ZipinfoFindsBothHeadersOfEveryEntryInAgreement)
{
    // zipinfo is asked for separately because haveAllTools does not cover it.
    if (!haveAllTools() || !haveTool("zipinfo")) GTEST_SKIP() << "a tool is missing";
    TempDir dir;
    const std::string archive = dir.file("out.zip");
    const std::vector<EntrySpec> deflated = sampleEntries();
    // Random bytes at level 0 and an empty entry cover the cases where compression gains nothing
    // or has nothing to work on.
    const std::vector<EntrySpec> storedBlocks = {{"level0/random.bin", randomBytes(20000, 5), entryTime},
                                                 {"level0/empty", {}, entryTime}};
    // The encrypted entries go in last, which is why a single complaint is expected for two of
    // them: secret/empty follows the descriptor of secret/notes.txt, while secret/empty itself is
    // followed by the central directory and not by another entry. Appending more entries after
    // them would change the expected list.
    const std::vector<EntrySpec> encrypted = {{"secret/notes.txt", compressibleBytes(30000, 6), entryTime},
                                              {"secret/empty", {}, entryTime}};
    // The first call creates the file and the next two add to it, each with a writer of its own.
    writeArchive(archive, deflated);
    writeArchive(archive, storedBlocks, String(), CZipWriter::NoCompression);
    writeArchive(archive, encrypted, String("pw"));
    // The vector is joined in the order of the three calls, as the comparisons below go by index.
    std::vector<EntrySpec> all = deflated;
    all.insert(all.end(), storedBlocks.begin(), storedBlocks.end());
    all.insert(all.end(), encrypted.begin(), encrypted.end());

    // The encrypted entries carry data descriptors, which zipinfo 6.0 does not count (it says
    // the same of Python's streamed archives): the entry after one is 16 bytes "late", and
    // nothing else lies between the entries.
    EXPECT_EQ(zipinfoComplaints(archive),
              std::vector<std::string>({"  There are an extra 16 bytes preceding this file."}));
    const std::vector<HeaderPair> pairs = headerPairs(archive);
    ASSERT_EQ(pairs.size(), all.size());
    for (const HeaderPair& pair : pairs) {
        SCOPED_TRACE(pair.name);
        EXPECT_EQ(pair.localVersion, pair.centralVersion);
        // The extra bytes are compared whole, so a field that is present in one header and missing
        // from the other fails as surely as a differing value.
        EXPECT_EQ(pair.localExtra, pair.centralExtra);
    }

    // Every tool reads it whole; unencrypted entries do not mind the password.
    const std::string quoted = shellQuote(archive);
    const CommandResult unzip = runOrFail(tool("unzip -P pw -t " + quoted));
    EXPECT_NE(unzip.output.find("No errors detected"), std::string::npos) << unzip.output;
    const CommandResult sevenZip = runOrFail(tool("7zz t -ppw " + quoted));
    EXPECT_NE(sevenZip.output.find("Everything is Ok"), std::string::npos) << sevenZip.output;
    EXPECT_EQ(sevenZip.output.find("WARNING"), std::string::npos) << sevenZip.output;
    const Listing listing = pythonListing(archive, "pw");
    ASSERT_TRUE(listing.ok) << listing.output;
    EXPECT_EQ(listing.testzip, "None");
    ASSERT_EQ(listing.entries.size(), all.size());
    const std::string out = dir.file("x");
    std::filesystem::create_directories(out);
    runOrFail(tool("bsdtar -xf " + quoted + " -C " + shellQuote(out) + " --passphrase pw"));
    vesk::P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    // The library's own reader gets the same password and reads the plain entries with it too.
    vesk::P<CZipReader> reader = vesk::makeNew<CZipReader>(fileSystem.get(), dir.uri("out.zip"), String("pw"));
    const std::vector<SeenEntry> read = readAllEntries(*reader);
    ASSERT_EQ(read.size(), all.size());
    for (std::size_t i = 0; i < all.size(); ++i) {
        SCOPED_TRACE(all[i].name);
        EXPECT_EQ(listing.entries[i].dataCrc, crcOf(all[i].data));
        EXPECT_EQ(readBytes(out + "/" + storedName(all[i])), all[i].data);
        EXPECT_EQ(read[i].data, all[i].data);
    }
}

// The parameter is the password for the added entries; the entries that zip writes are unencrypted
// in both cases.
class ZipWriterInteropAppend : public ::testing::TestWithParam<const char*> {};

TEST_P(ZipWriterInteropAppend, EntriesAddedToAnInfoZipArchiveKeepItsOwn)
{
    if (!haveAllTools() || !haveTool("zip")) GTEST_SKIP() << "a tool is missing";
    const std::string password = GetParam();
    TempDir dir;
    const Bytes text = compressibleBytes(80000, 3);
    const Bytes binary = randomBytes(30000, 4);
    writeBytes(dir.file("in/docs/text.txt"), text);
    writeBytes(dir.file("in/binary.bin"), binary);
    writeBytes(dir.file("in/stored.txt"), toBytes("stored by zip -0\n"));
    const std::string archive = dir.file("base.zip");
    // zip runs inside "in" so that it stores relative names. With -r it also adds an entry for the
    // directory itself, "docs/", and -X leaves out its extra file attributes.
    runOrFail(tool("zip -q -r -X " + shellQuote(archive) + " docs binary.bin"), dir.file("in"));
    // A second run with -0 puts an uncompressed entry beside the deflated ones, so both kinds must
    // survive the append.
    runOrFail(tool("zip -q -0 -X " + shellQuote(archive) + " stored.txt"), dir.file("in"));
    // The snapshot has to be taken before the writer opens the archive and overwrites its
    // directory.
    const Bytes before = readBytes(archive);

    const std::vector<EntrySpec> added = sampleEntries();
    writeArchive(archive, added, String(password));

    // Info-ZIP's own entries come first, byte for byte where they were.
    const Bytes after = readBytes(archive);
    const Listing listing = pythonListing(archive, password);
    ASSERT_TRUE(listing.ok) << listing.output;
    EXPECT_EQ(listing.testzip, "None");
    // zip contributes four entries, docs/, docs/text.txt, binary.bin and stored.txt; with the five
    // samples that makes nine.
    ASSERT_EQ(listing.entries.size(), 4u + added.size());
    EXPECT_EQ(listing.entries[0].name, "docs/");
    EXPECT_EQ(listing.entries[1].name, "docs/text.txt");
    EXPECT_EQ(listing.entries[1].dataCrc, crcOf(text));
    EXPECT_EQ(listing.entries[2].name, "binary.bin");
    EXPECT_EQ(listing.entries[2].dataCrc, crcOf(binary));
    EXPECT_EQ(listing.entries[3].name, "stored.txt");
    EXPECT_EQ(listing.entries[3].method, 0);
    for (std::size_t i = 0; i < added.size(); ++i) {
        EXPECT_EQ(listing.entries[4 + i].name, storedName(added[i]));
        EXPECT_EQ(listing.entries[4 + i].dataCrc, crcOf(added[i].data));
    }
    // The old central directory is overwritten by the new entries; what came before it stays.
    ASSERT_GT(after.size(), before.size());
    // The end record is 22 bytes long when the archive has no comment, as here, and bytes 16 to 19
    // hold the offset of the central directory, lowest byte first. Bytes 10 27 01 00, for example,
    // give 0x12710 = 75536.
    const auto oldDirectory = before.end() - 22;
    const std::uint32_t directoryOffset = static_cast<std::uint32_t>(oldDirectory[16])
        | static_cast<std::uint32_t>(oldDirectory[17]) << 8 | static_cast<std::uint32_t>(oldDirectory[18]) << 16
        | static_cast<std::uint32_t>(oldDirectory[19]) << 24;
    // Everything before the old directory must be unchanged. The size check above guarantees that
    // the new file is long enough for this comparison.
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + directoryOffset, after.begin()));

    const std::string quoted = shellQuote(archive);
    const CommandResult unzip = runOrFail(tool("unzip " + passwordOption("-P ", password) + "-t " + quoted));
    EXPECT_NE(unzip.output.find("No errors detected"), std::string::npos) << unzip.output;
    // No password is passed even in the encrypted case, because an entry from zip must stay
    // readable without one.
    runOrFail(tool("unzip -p " + quoted + " docs/text.txt > " + shellQuote(dir.file("text.out"))));
    EXPECT_EQ(readBytes(dir.file("text.out")), text);
    runOrFail(tool("7zz t " + passwordOption("-p", password) + quoted));
    const std::string out = dir.file("x");
    std::filesystem::create_directories(out);
    runOrFail(tool("bsdtar -xf " + quoted + " -C " + shellQuote(out) + " " + passwordOption("--passphrase ", password)));
    EXPECT_EQ(readBytes(out + "/binary.bin"), binary);
    EXPECT_EQ(readBytes(out + "/" + storedName(added[0])), added[0].data);
}

// The empty prefix is allowed and leaves the test names without a leading part; "Plain" and
// "Encrypted" tell the two cases apart.
INSTANTIATE_TEST_SUITE_P(, ZipWriterInteropAppend, ::testing::Values("", "pw"),
                         [](const auto& info) { return std::string(*info.param ? "Encrypted" : "Plain"); });

// --- WinZip AES ---

constexpr bool haveAes = TESSIM_TEST_HAVE_AES;

// The password arrives as UTF-8 bytes with their length and is converted explicitly. An existing
// file at the path is added to, which the append test below relies on.
void writeAesArchive(const std::string& path, const std::vector<EntrySpec>& entries, const std::string& password,
                     CZipWriter::Encryption encryption)
{
    vesk::P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    vesk::P<CZipWriter> writer = vesk::makeNew<CZipWriter>(
        fileSystem.get(), vesk::CLocalFileSystem::fromLocalPath(String(path)), String::fromUTF8(password.data(), password.size()),
        CZipWriter::DefaultCompression);
    // The encryption is chosen before the first entry is written, so all entries of this writer
    // use it.
    writer->setEncryption(encryption);
    writeEntries(*writer, entries);
    writer->close();
}

/// 7-Zip and bsdtar extract every entry of `archive` as `entries` with `password`.
void expectAesReadersExtract(const TempDir& dir, const std::string& archive, const std::vector<EntrySpec>& entries,
                             const std::string& password, const std::string& label)
{
    const std::string quoted = shellQuote(archive);
    // 7zz takes the password joined to -p, and its test run goes through every entry before
    // anything is extracted.
    const CommandResult tested = runOrFail(tool("7zz t -p" + shellQuote(password) + " " + quoted));
    EXPECT_NE(tested.output.find("Everything is Ok"), std::string::npos) << tested.output;
    EXPECT_EQ(tested.output.find("WARNING"), std::string::npos) << tested.output;
    for (const char* reader : {"7zz", "bsdtar"}) {
        // The label and the reader's name form the directory name, so neither tool can pass on
        // files that the other one extracted.
        const std::string out = dir.file(label + "-" + reader);
        std::filesystem::create_directories(out);
        if (std::string(reader) == "7zz")
            runOrFail(tool("7zz x -y -p" + shellQuote(password) + " -o" + shellQuote(out) + " " + quoted));
        else
            runOrFail(tool("bsdtar -xf " + quoted + " -C " + shellQuote(out) + " --passphrase " + shellQuote(password)));
        // Entries are looked up by name, so their order in the vector does not matter, and an
        // entry of the archive that is missing from the vector goes unnoticed.
        for (const EntrySpec& entry : entries)
            EXPECT_EQ(readBytes(out + "/" + storedName(entry)), entry.data) << reader << " " << storedName(entry);
    }
}

class ZipWriterAesInterop : public ::testing::TestWithParam<CZipWriter::Encryption> {};

TEST_P(ZipWriterAesInterop, SevenZipAndBsdtarExtractItAndRefuseAWrongPassword)
{
    if (!haveAes) GTEST_SKIP() << "this build has no AES";
    if (!haveAllTools()) GTEST_SKIP() << "unzip, python3, 7zz or bsdtar is missing";
    TempDir dir;
    const std::string archive = dir.file("out.zip");
    const std::vector<EntrySpec> entries = sampleEntries();
    // The escapes spell the two UTF-8 bytes of "ä". The second one ends where it should because
    // the "s" after it is not a hex digit.
    const std::string password = "s3cret p\xc3\xa4ssword";
    writeAesArchive(archive, entries, password, GetParam());
    expectAesReadersExtract(dir, archive, entries, password, "right");

    // Method 99 in both headers, flagged encrypted; AE-2 leaves the CRC out.
    const Listing listing = pythonListing(archive, std::string(), false);
    ASSERT_EQ(listing.entries.size(), entries.size()) << listing.output;
    for (const ListedEntry& listed : listing.entries) {
        EXPECT_EQ(listed.method, 99) << listed.name;
        EXPECT_EQ(listed.centralFlags & 0x801u, 0x801u) << listed.name;
        EXPECT_EQ(listed.localFlags, listed.centralFlags) << listed.name;
    }
    const Bytes bytes = readBytes(archive);
    // The strength byte comes from the parameter, so a header that names another strength is not
    // counted.
    const Bytes field = {0x01, 0x99, 0x07, 0x00, 0x02, 0x00, 'A', 'E', static_cast<unsigned char>(GetParam()), 0x08, 0x00};
    std::size_t fields = 0;
    // Each search resumes one byte after the last match and ends when std::search returns the end.
    // Five entries with two headers each should give ten matches.
    for (auto at = std::search(bytes.begin(), bytes.end(), field.begin(), field.end()); at != bytes.end();
         at = std::search(at + 1, bytes.end(), field.begin(), field.end()))
        ++fields;
    EXPECT_EQ(fields, 2 * entries.size()) << "the AES field in every local and central header";

    const std::string quoted = shellQuote(archive);
    EXPECT_NE(run(tool("7zz t -p" + shellQuote("S3cret") + " " + quoted)).exitCode, 0) << "7zz";
    const std::string out = dir.file("wrong-bsdtar");
    std::filesystem::create_directories(out);
    const CommandResult bsdtar = run(tool("bsdtar -xf " + quoted + " -C " + shellQuote(out) + " --passphrase S3cret"));
    EXPECT_NE(bsdtar.exitCode, 0) << "bsdtar";
    // Info-ZIP unzip has no AES: it refuses the entries rather than give out their bytes.
    EXPECT_NE(run(tool("unzip -P " + shellQuote(password) + " -t " + quoted)).exitCode, 0) << "unzip";
}

// The suffix is computed from the enumerator: a value of 1 gives 64 + 64 = 128, and 3 gives 256.
// The same value is the strength byte searched for above, so renumbering the enum would break
// both.
INSTANTIATE_TEST_SUITE_P(Strengths, ZipWriterAesInterop,
                         ::testing::Values(CZipWriter::Aes128, CZipWriter::Aes192, CZipWriter::Aes256),
                         [](const auto& info) { return "Aes" + std::to_string(64 + 64 * info.param); });

TEST(ZipWriterAesInteropAppend, AesEntriesAddedToAnInfoZipArchiveLeaveItsEntriesAsTheyWere)
{
    if (!haveAes) GTEST_SKIP() << "this build has no AES";
    if (!haveAllTools() || !haveTool("zip")) GTEST_SKIP() << "a tool is missing";
    TempDir dir;
    const Bytes text = compressibleBytes(80000, 3);
    writeBytes(dir.file("in/text.txt"), text);
    writeBytes(dir.file("in/stored.txt"), toBytes("stored by zip -0\n"));
    const std::string archive = dir.file("base.zip");
    // This entry uses zip's traditional encryption with the same password the AES entries get, and
    // the next one is not encrypted at all. The finished archive thus mixes three kinds that one
    // password must open.
    runOrFail(tool("zip -q -X -P pw " + shellQuote(archive) + " text.txt"), dir.file("in"));
    runOrFail(tool("zip -q -0 -X " + shellQuote(archive) + " stored.txt"), dir.file("in"));

    const std::vector<EntrySpec> added = sampleEntries();
    writeAesArchive(archive, added, "pw", CZipWriter::Aes256);

    const Listing listing = pythonListing(archive, std::string(), false);
    // Two entries from zip and five samples make seven; the loop below relies on zip's two coming
    // first.
    ASSERT_EQ(listing.entries.size(), 2u + added.size()) << listing.output;
    EXPECT_EQ(listing.entries[0].method, 8) << "Info-ZIP's traditionally encrypted entry keeps its method";
    EXPECT_EQ(listing.entries[0].centralFlags & 1u, 1u);
    EXPECT_EQ(listing.entries[1].method, 0);
    for (std::size_t i = 0; i < added.size(); ++i) EXPECT_EQ(listing.entries[2 + i].method, 99) << i;

    // The two entries from zip are put last here although they are first in the archive, which is
    // fine because the helper finds them by name. It does not compare times either, so entryTime
    // is just a filler for them.
    std::vector<EntrySpec> all = added;
    all.push_back({"text.txt", text, entryTime});
    all.push_back({"stored.txt", toBytes("stored by zip -0\n"), entryTime});
    expectAesReadersExtract(dir, archive, all, "pw", "appended");
    // unzip cannot read the AES entries, so it is asked for this one by name, to show that the
    // entry still decrypts after the append.
    runOrFail(tool("unzip -P pw -p " + shellQuote(archive) + " text.txt > " + shellQuote(dir.file("text.out"))));
    EXPECT_EQ(readBytes(dir.file("text.out")), text);
}

} // namespace
} // namespace tessim::test
