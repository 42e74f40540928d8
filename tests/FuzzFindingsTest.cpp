// Faults that the fuzzers found, each shown with archives that the tools of the wild make (the
// inputs that found them are kept under fuzz/regressions/ and replayed by the fuzz build).

#include "ZipReaderFixtures.h"
#include "ZipWriterTestHelpers.h"
#include "support/TestSupport.h"

#include <archive/ZipReader.h>
#include <archive/ZipWriter.h>

#include <framework/LocalFileSystem.h>

#include <gtest/gtest.h>

namespace tessim::test {
namespace {

using vesk::CURI;
using vesk::IOutStream;
using vesk::P;
using vesk::String;

/// fuzz_writer, empty-write-resets-crc: minizip updates an entry's CRC with zlib's crc32, which
/// answers 0 for a null buffer, so an empty write from an empty buffer (whose data() is null)
/// reset the CRC and every reader took the entry for corrupt.
TEST(FuzzFindings, AnEmptyWriteFromANullBufferKeepsTheEntrysCRC)
{
    TESSIM_REQUIRE_TOOL("python3");
    for (const char* password : {"", "pw"}) {
        SCOPED_TRACE(std::string("password '") + password + "'");
        TempDir dir;
        const Bytes first = compressibleBytes(10000, 1);
        const Bytes second = randomBytes(3000, 2);
        {
            P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
            P<CZipWriter> writer = vesk::makeNew<CZipWriter>(fileSystem.get(), dir.uri("a.zip"), String(password),
                                                             CZipWriter::DefaultCompression);
            P<IOutStream> stream = writer->beginAddFile(CURI(String("a.txt")), {});
            stream->write(nullptr, 0, 0);
            stream->write(first.data(), static_cast<std::int32_t>(first.size()), 0);
            stream->write(nullptr, 0, 0);
            stream->write(second.data(), static_cast<std::int32_t>(second.size()), 0);
            stream->write(nullptr, 0, 0);
            EXPECT_EQ(stream->getPosition(), 13000);
            stream->close();
            writer->close();
        }
        Bytes all = first;
        all.insert(all.end(), second.begin(), second.end());
        const Listing listing = pythonListing(dir.file("a.zip"), password);
        ASSERT_TRUE(listing.ok) << listing.output;
        EXPECT_EQ(listing.testzip, "None");
        ASSERT_EQ(listing.entries.size(), 1u);
        EXPECT_EQ(listing.entries[0].dataCrc, crcOf(all));
        if (haveTool("unzip")) {
            const std::string pw = *password ? std::string("-P ") + password + " " : std::string();
            const CommandResult unzip = run("unzip -t " + pw + shellQuote(dir.file("a.zip")));
            EXPECT_EQ(unzip.exitCode, 0) << unzip.output;
        }
        P<CZipReader> reader = openReader(dir, "a.zip", password);
        const std::vector<SeenEntry> seen = readAllEntries(*reader);
        ASSERT_EQ(seen.size(), 1u);
        EXPECT_TRUE(seen[0].data == all);
    }
}

/// fuzz_writer, encrypted-entry-output-left-in-zlib-*: reading an encrypted, deflated entry, the
/// reader stopped when the compressed data was used up, although zlib still held output from
/// it: a read that filled the caller's buffer just before the end of a long run left the rest
/// unread, and the entry was reported as ending before its size. Runs of one byte deflate to a
/// few bytes, so the last ones come out of zlib's window long after the input is gone.
TEST(FuzzFindings, EncryptedEntriesThatEndInALongRunAreReadToTheirEnd)
{
    struct Maker {
        const char* tool;
        const char* command; ///< run in the directory that holds run.bin; makes ../a.zip
    };
    const Maker makers[] = {
        {"zip", "zip -q -P pw ../a.zip run.bin"},
        {"7zz", "7zz a -bso0 -bd -tzip -ppw -mem=ZipCrypto ../a.zip run.bin"},
        {"", ""}, // the library's own writer
    };
    for (const std::size_t size : {std::size_t{4097}, std::size_t{65537}, std::size_t{65600}}) {
        const Bytes data(size, 'A');
        for (const Maker& maker : makers) {
            if (*maker.tool && !haveTool(maker.tool)) continue;
            SCOPED_TRACE(std::string("made by ") + (*maker.tool ? maker.tool : "CZipWriter") + ", " +
                         std::to_string(size) + " bytes");
            TempDir dir;
            if (*maker.tool) {
                writeBytes(dir.file("src/run.bin"), data);
                runOrFail(maker.command, dir.file("src"));
            } else {
                writeArchive(dir.file("a.zip"), {{"run.bin", data, {}}}, String("pw"));
            }
            for (const std::int32_t chunk : {4096, 65536}) {
                P<CZipReader> reader = openReader(dir, "a.zip", "pw");
                ASSERT_TRUE(reader->nextFile());
                Bytes read;
                try {
                    read = readToEnd(*reader->openCurrentFileStream(), chunk);
                } catch (const vesk::CError& error) {
                    ADD_FAILURE() << "in pieces of " << chunk << ": " << describe(error);
                }
                EXPECT_TRUE(read == data) << "in pieces of " << chunk << ": " << read.size() << " bytes";
            }
        }
    }
}

} // namespace
} // namespace tessim::test
