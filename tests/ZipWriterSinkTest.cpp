// CZipWriter on a sink that cannot seek: every entry in the data-descriptor form, nothing ever
// written twice, entry data passed on as it comes, the sink's failures thrown as they are, and
// archives that Info-ZIP, 7-Zip, Python's zipfile, bsdtar (also reading from a pipe) and the
// library's reader take.

#include <archive/ZipReader.h>
#include <archive/ZipWriter.h>

#include <framework/Errors.h>

#include "ZipReaderFixtures.h"
#include "ZipWriterTestHelpers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <optional>

namespace tessim::test {
namespace {

using vesk::CFileSystemError;
using vesk::CURI;
using vesk::P;
using vesk::String;

/// A sink that only goes forward, as a pipe does: it keeps what is written and refuses to seek
/// or shorten, so that a writer that goes back fails here. With `failAt` its Nth write (from 1)
/// fails as a full disk does.
class CForwardSink final : public vesk::CBase, public virtual vesk::IOutStream {
public:
    explicit CForwardSink(std::optional<int> failAt = std::nullopt) : failAt(failAt) {}

    std::int64_t getLength() override { return -1; }
    std::int64_t getPosition() override { return static_cast<std::int64_t>(bytes.size()); }
    CURI getURI() override { return CURI(String("pipe:sink")); }
    void setPosition(std::int64_t) override
    {
        ++seeks;
        throw CFileSystemError(CFileSystemError::Unsupported, nullptr, String("a pipe cannot seek"));
    }
    void control(int, void*) override { throw vesk::CIOError(vesk::CIOError::Unsupported); }
    void close() override { ++closes; }
    void write(const void* data, std::int32_t size, int) override
    {
        if (failAt && ++writes == *failAt)
            throw CFileSystemError(CFileSystemError::NoSpace, nullptr, String("Cannot write: No space left on device"));
        const auto* from = static_cast<const unsigned char*>(data);
        bytes.insert(bytes.end(), from, from + size);
    }
    void write(const vesk::TConstBufferSlice<unsigned char>& slice) override
    {
        write(slice.getData(), slice.getByteCount(), 0);
    }
    vesk::P<vesk::IWriteBarrier> flushWithBarrier() override
    {
        return vesk::P<vesk::IWriteBarrier>(new vesk::CDummyWriteBarrier);
    }
    void flush() override { ++flushes; }
    void setLength(std::int64_t) override
    {
        ++seeks;
        throw CFileSystemError(CFileSystemError::Unsupported, nullptr, String("a pipe cannot be shortened"));
    }

    Bytes bytes;
    int seeks = 0;
    int flushes = 0;
    int closes = 0;

private:
    std::optional<int> failAt;
    int writes = 0;
};

struct StreamedEntry {
    std::string name;
    Bytes data;
    CompressionMethod method = CompressionMethod::Deflate;
};

std::vector<StreamedEntry> streamedEntries()
{
    std::vector<StreamedEntry> entries = {
        {"text/notes.txt", compressibleBytes(300000, 41), CompressionMethod::Deflate},
        {"bin/random.bin", randomBytes(70000, 42), CompressionMethod::Stored},
        {"empty", {}, CompressionMethod::Deflate},
        {"empty-stored", {}, CompressionMethod::Stored},
    };
    if (CZipWriter::canWriteMethod(CompressionMethod::Bzip2))
        entries.push_back({"text/notes.bz2-entry", compressibleBytes(50000, 43), CompressionMethod::Bzip2});
    return entries;
}

void writeStreamed(CZipWriter& writer, const std::vector<StreamedEntry>& entries)
{
    const vesk::CTimeFields time(2024, 3, 5, 14, 7, 9, 0.0, 0, false);
    for (const StreamedEntry& entry : entries) {
        CZipEntryOptions options;
        options.method = entry.method;
        P<vesk::IOutStream> stream = writer.beginAddFile(CURI(String(entry.name)), time, options);
        for (std::size_t done = 0; done < entry.data.size(); done += 7777) {
            const std::size_t piece = std::min<std::size_t>(7777, entry.data.size() - done);
            stream->write(entry.data.data() + done, static_cast<std::int32_t>(piece), 0);
        }
        stream->close();
    }
}

struct EncryptionCase {
    const char* label;
    const char* password;
    CZipWriter::Encryption encryption;
};

const EncryptionCase encryptionCases[] = {
    {"plain", "", CZipWriter::TraditionalEncryption},
    {"zipcrypto", "s3cret", CZipWriter::TraditionalEncryption},
    {"aes256", "s3cret", CZipWriter::Aes256},
};

class ZipWriterSinkTest : public ::testing::TestWithParam<EncryptionCase> {
protected:
    void SetUp() override
    {
        if (GetParam().encryption != CZipWriter::TraditionalEncryption && !CZipWriter::supportsAes())
            GTEST_SKIP() << "this build has no AES";
    }

    P<CZipWriter> openWriter(CForwardSink& sink)
    {
        P<CZipWriter> writer = vesk::makeNew<CZipWriter>(&sink, String(GetParam().password), CZipWriter::DefaultCompression);
        if (*GetParam().password) writer->setEncryption(GetParam().encryption);
        return writer;
    }

    TempDir dir;
};

// Each entry's local header has bit 3 and zero CRC and sizes (its Zip64 field too), its data is
// followed by a signed descriptor with 8-byte sizes that holds what the central directory says,
// and nothing was ever sought or written twice.
TEST_P(ZipWriterSinkTest, EveryEntryIsInTheDescriptorFormAndNothingIsWrittenTwice)
{
    const auto sink = vesk::makeNew<CForwardSink>();
    P<CZipWriter> writer = openWriter(*sink);
    const std::vector<StreamedEntry> entries = streamedEntries();
    writeStreamed(*writer, entries);
    writer->close();
    EXPECT_EQ(sink->seeks, 0);
    EXPECT_GE(sink->flushes, 1) << "close() flushes the sink";
    EXPECT_EQ(sink->closes, 0) << "the sink stays open for its owner";

    const Bytes& bytes = sink->bytes;
    ASSERT_GE(bytes.size(), 22u);
    const std::size_t endAt = bytes.size() - 22;
    ASSERT_EQ(fieldAt(bytes, endAt, 4), 0x06054b50u);
    std::size_t central = fieldAt(bytes, endAt + 16, 4);
    ASSERT_EQ(fieldAt(bytes, endAt + 10, 2), entries.size());
    for (const StreamedEntry& entry : entries) {
        SCOPED_TRACE(entry.name);
        ASSERT_EQ(fieldAt(bytes, central, 4), 0x02014b50u);
        const std::uint64_t flags = fieldAt(bytes, central + 8, 2);
        const std::uint64_t crc = fieldAt(bytes, central + 16, 4);
        const std::uint64_t compressed = fieldAt(bytes, central + 20, 4);
        const std::uint64_t size = fieldAt(bytes, central + 24, 4);
        const std::size_t local = fieldAt(bytes, central + 42, 4);
        EXPECT_NE(flags & 8u, 0u);
        EXPECT_EQ(size, entry.data.size());
        ASSERT_EQ(fieldAt(bytes, local, 4), 0x04034b50u);
        EXPECT_EQ(fieldAt(bytes, local + 6, 2), flags);
        EXPECT_EQ(fieldAt(bytes, local + 14, 4), 0u) << "local CRC";
        EXPECT_EQ(fieldAt(bytes, local + 18, 4), 0u) << "local compressed size";
        EXPECT_EQ(fieldAt(bytes, local + 22, 4), 0u) << "local size";
        const std::size_t nameLength = fieldAt(bytes, local + 26, 2);
        const std::size_t extraLength = fieldAt(bytes, local + 28, 2);
        ASSERT_GE(extraLength, 20u);
        // minizip's Zip64 field ends the local extra fields: zero sizes, as the form has them.
        const std::size_t zip64At = local + 30 + nameLength + extraLength - 20;
        EXPECT_EQ(fieldAt(bytes, zip64At, 4), 0x00100001u);
        EXPECT_EQ(fieldAt(bytes, zip64At + 4, 8), 0u);
        EXPECT_EQ(fieldAt(bytes, zip64At + 12, 8), 0u);
        const std::size_t descriptor = local + 30 + nameLength + extraLength + compressed;
        EXPECT_EQ(fieldAt(bytes, descriptor, 4), 0x08074b50u);
        EXPECT_EQ(fieldAt(bytes, descriptor + 4, 4), crc);
        EXPECT_EQ(fieldAt(bytes, descriptor + 8, 8), compressed);
        EXPECT_EQ(fieldAt(bytes, descriptor + 16, 8), size);
        central += 46 + fieldAt(bytes, central + 28, 2) + fieldAt(bytes, central + 30, 2) + fieldAt(bytes, central + 32, 2);
    }

    // The library's reader checks every descriptor against the directory as it opens the entry.
    writeBytes(dir.file("out.zip"), bytes);
    P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    P<CZipReader> reader = vesk::makeNew<CZipReader>(fileSystem.get(), dir.uri("out.zip"), String(GetParam().password));
    for (const StreamedEntry& entry : entries) {
        ASSERT_TRUE(reader->tryGoToFile(CURI(String(entry.name)))) << entry.name;
        EXPECT_EQ(readToEnd(*reader->openCurrentFileStream()), entry.data) << entry.name;
    }
}

// The peers read the archive, from a file and, where they can, from a pipe as it was made:
// bsdtar then walks the local headers and descriptors alone.
TEST_P(ZipWriterSinkTest, ThePeersReadTheArchiveAlsoFromAPipe)
{
    if (!haveTool("unzip") || !haveTool("python3") || !haveTool("7zz") || !haveTool("bsdtar"))
        GTEST_SKIP() << "unzip, python3, 7zz or bsdtar is missing";
    const auto sink = vesk::makeNew<CForwardSink>();
    P<CZipWriter> writer = openWriter(*sink);
    const std::vector<StreamedEntry> entries = streamedEntries();
    writeStreamed(*writer, entries);
    writer->close();
    const std::string archive = dir.file("out.zip");
    writeBytes(archive, sink->bytes);
    const std::string quoted = shellQuote(archive);
    const std::string password = GetParam().password;
    const bool aes = GetParam().encryption != CZipWriter::TraditionalEncryption;

    const CommandResult sevenZip = runOrFail(tool("7zz t -p" + shellQuote(password) + " " + quoted));
    EXPECT_NE(sevenZip.output.find("Everything is Ok"), std::string::npos) << sevenZip.output;
    EXPECT_EQ(sevenZip.output.find("WARNING"), std::string::npos) << sevenZip.output;
    if (!aes) {
        // Info-ZIP unzip and Python's zipfile have no AES.
        const CommandResult unzip = runOrFail(tool("unzip -P " + shellQuote(password) + " -t " + quoted));
        EXPECT_NE(unzip.output.find("No errors detected"), std::string::npos) << unzip.output;
        const Listing listing = pythonListing(archive, password);
        ASSERT_TRUE(listing.ok) << listing.output;
        EXPECT_EQ(listing.testzip, "None");
        ASSERT_EQ(listing.entries.size(), entries.size());
    }
    const std::string passphrase = password.empty() ? std::string() : " --passphrase " + shellQuote(password);
    const CommandResult piped = runOrFail(tool("cat " + quoted + " | bsdtar -tf -" + passphrase));
    for (const StreamedEntry& entry : entries)
        EXPECT_NE(piped.output.find(entry.name + "\n"), std::string::npos) << piped.output;
    for (const StreamedEntry& entry : entries) {
        // bsdtar reads encrypted entries only of stored and deflate data; and from a pipe, where
        // it has nothing but the local headers, only those of a bzip2 (LZMA, zstd, xz) entry in
        // the descriptor form, whose end it cannot find (3.6.2: "Truncated bzip2 file body"):
        // from the file it reads that one too.
        const bool beyondDeflate = entry.method == CompressionMethod::Bzip2;
        if (!password.empty() && beyondDeflate) continue;
        const std::string source = beyondDeflate ? "bsdtar -xOf " + quoted : "cat " + quoted + " | bsdtar -xOf -";
        const std::string out = dir.file("x.out");
        runOrFail(tool(source + passphrase + " " + shellQuote(entry.name) + " > " + shellQuote(out)));
        EXPECT_EQ(readBytes(out), entry.data) << entry.name;
    }
}

// Nothing of an entry is held back: the data reaches the sink as it is written, before the
// entry is closed, whatever its encryption, so that memory does not grow with the entry.
TEST_P(ZipWriterSinkTest, AnEntrysDataReachesTheSinkBeforeItIsClosed)
{
    const auto sink = vesk::makeNew<CForwardSink>();
    P<CZipWriter> writer = openWriter(*sink);
    const Bytes data = randomBytes(4 << 20, 44);
    P<vesk::IOutStream> stream = writer->beginAddFile(CURI(String("big.bin")), {});
    stream->write(data.data(), static_cast<std::int32_t>(data.size()), 0);
    EXPECT_GT(sink->bytes.size(), 3u << 20);
    stream->close();
    writer->close();
}

// Entries copied as they are stored (CZipWriter::copyEntry) go through a pipe too: each takes the
// data-descriptor form there, nothing is sought, and the copy reads as the source does, with the
// source's password.
TEST_P(ZipWriterSinkTest, EntriesCopiedAsStoredGoThroughAPipe)
{
    P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    const std::vector<StreamedEntry> entries = streamedEntries();
    {
        P<CZipWriter> writer = vesk::makeNew<CZipWriter>(fileSystem.get(), dir.uri("source.zip"),
                                                         String(GetParam().password), CZipWriter::DefaultCompression);
        if (*GetParam().password) writer->setEncryption(GetParam().encryption);
        writeStreamed(*writer, entries);
        writer->close();
    }
    const auto sink = vesk::makeNew<CForwardSink>();
    {
        P<CZipReader> source = vesk::makeNew<CZipReader>(fileSystem.get(), dir.uri("source.zip"), String());
        P<CZipWriter> writer = vesk::makeNew<CZipWriter>(sink.get(), String(), CZipWriter::DefaultCompression);
        while (source->nextFile()) writer->copyEntry(*source);
        writer->close();
    }
    EXPECT_EQ(sink->seeks, 0);
    writeBytes(dir.file("copy.zip"), sink->bytes);
    P<CZipReader> reader = vesk::makeNew<CZipReader>(fileSystem.get(), dir.uri("copy.zip"), String(GetParam().password));
    for (const StreamedEntry& entry : entries) {
        ASSERT_TRUE(reader->tryGoToFile(CURI(String(entry.name)))) << entry.name;
        EXPECT_EQ(readToEnd(*reader->openCurrentFileStream()), entry.data) << entry.name;
    }
    if (haveTool("7zz")) {
        const std::string password = *GetParam().password ? std::string(" -p") + GetParam().password : std::string(" -p-");
        EXPECT_EQ(run(tool("7zz t" + password + " " + shellQuote(dir.file("copy.zip")))).exitCode, 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Encryption, ZipWriterSinkTest, ::testing::ValuesIn(encryptionCases),
                         [](const ::testing::TestParamInfo<EncryptionCase>& info) { return std::string(info.param.label); });

// A sink that fails at its Nth write, for every N until the archive is written whole: the
// sink's own error comes out of the call that reached it (an entry's write or close, or the
// writer's close), unchanged in type, and never a success over a broken archive.
TEST(ZipWriterSinkFaults, EveryFailureOfTheSinkIsThrownAsTheSinksOwnError)
{
    const std::vector<StreamedEntry> entries = streamedEntries();
    for (int failAt = 1;; ++failAt) {
        SCOPED_TRACE(failAt);
        const auto sink = vesk::makeNew<CForwardSink>(failAt);
        std::optional<std::string> failure;
        try {
            P<CZipWriter> writer = vesk::makeNew<CZipWriter>(sink.get(), String("pw"), CZipWriter::DefaultCompression);
            writeStreamed(*writer, entries);
            writer->close();
        } catch (const CFileSystemError& e) {
            EXPECT_EQ(e.getProblem(), CFileSystemError::NoSpace) << describe(e);
            failure = describe(e);
        } catch (const vesk::CError& e) {
            // An entry stream wraps what it cannot attribute; the sink's error must be its cause.
            failure = describe(e);
            EXPECT_NE(failure->find("No space left on device"), std::string::npos) << *failure;
        }
        if (!failure) {
            TempDir dir;
            writeBytes(dir.file("out.zip"), sink->bytes);
            P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
            P<CZipReader> reader = vesk::makeNew<CZipReader>(fileSystem.get(), dir.uri("out.zip"), String("pw"));
            for (const StreamedEntry& entry : entries) {
                ASSERT_TRUE(reader->tryGoToFile(CURI(String(entry.name))));
                EXPECT_EQ(readToEnd(*reader->openCurrentFileStream()), entry.data);
            }
            EXPECT_GT(failAt, 3) << "the archive takes several writes";
            break;
        }
        ASSERT_LT(failAt, 10000) << "the sweep does not end";
    }
}

// The directory and end records are held until the archive is complete, so that what minizip
// leaves undone is still done: the Zip64 end records of 65 535 entries, and the archive comment.
TEST(ZipWriterSinkEnd, TheEndRecordsAreCompletedBeforeTheyLeave)
{
    const auto sink = vesk::makeNew<CForwardSink>();
    P<CZipWriter> writer = vesk::makeNew<CZipWriter>(sink.get(), String(), CZipWriter::BestSpeed);
    writer->setArchiveComment(String("streamed"));
    for (int i = 0; i < 0xFFFF; ++i) writer->beginAddFile(CURI(String("e" + std::to_string(i))), {})->close();
    writer->close();
    EXPECT_EQ(sink->seeks, 0);
    TempDir dir;
    const std::string archive = dir.file("out.zip");
    writeBytes(archive, sink->bytes);
    const Bytes& bytes = sink->bytes;
    EXPECT_NE(std::string(bytes.end() - 200, bytes.end()).find(std::string("PK\x06\x06", 4)), std::string::npos);
    const Listing listing = pythonListing(archive, std::string(), false);
    ASSERT_TRUE(listing.ok) << listing.output.substr(0, 2000);
    EXPECT_EQ(listing.entries.size(), 65535u);
    EXPECT_EQ(listing.commentHex, "73747265616d6564");
    if (haveTool("7zz")) {
        const CommandResult sevenZip = run(tool("7zz t " + shellQuote(archive)));
        EXPECT_NE(sevenZip.output.find("Files: 65535"), std::string::npos) << sevenZip.output.substr(0, 2000);
    }
}

TEST(ZipWriterSinkArguments, ANullSinkIsRefused)
{
    EXPECT_THROW(vesk::makeNew<CZipWriter>(static_cast<vesk::IOutStream*>(nullptr), String(), CZipWriter::DefaultCompression),
                 vesk::CInvalidArgError);
}

} // namespace
} // namespace tessim::test
