// An entry larger than 4 GiB: written through the writer and read back with the right size and
// CRC by Info-ZIP unzip, 7-Zip, Python's zipfile and the library's reader, its two headers in
// agreement as zipinfo sees them. Needs about 2.2 GB of disk and two to three minutes; labelled
// "large", which CI leaves out (ctest -L large runs it).

#include <archive/ZipReader.h>
#include <archive/ZipWriter.h>

#include <framework/Errors.h>
#include <framework/LocalFileSystem.h>

#include "ZipWriterTestHelpers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <utility>

namespace tessim::test {
namespace {

using vesk::CURI;
using vesk::P;
using vesk::String;

/// The size and CRC of what `in` gives up to its end, read in pieces of 1 MiB.
std::pair<std::uint64_t, uLong> sizeAndCrcOf(vesk::IInStream& in)
{
    Bytes buffer(std::size_t(1) << 20);
    uLong crc = crc32(0, nullptr, 0);
    std::uint64_t total = 0;
    for (;;) {
        const std::int32_t count = in.read(buffer.data(), static_cast<std::int32_t>(buffer.size()));
        if (count <= 0) break;
        crc = crc32(crc, buffer.data(), static_cast<uInt>(count));
        total += static_cast<std::uint64_t>(count);
    }
    return {total, crc};
}

/// Writes the archive once for the suite: one entry of 4 GiB and more, then a small one.
class ZipWriterLarge : public ::testing::Test {
protected:
    static constexpr std::uint64_t size = (std::uint64_t(4) << 30) + (std::uint64_t(300) << 20) + 12345;
    static constexpr std::size_t chunk = std::size_t(1) << 20;

    static void SetUpTestSuite()
    {
        dir = new TempDir;
        const Bytes sample = compressibleBytes(std::size_t(16) << 20, 11);
        uLong running = crc32(0, nullptr, 0);
        P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
        P<CZipWriter> writer = vesk::makeNew<CZipWriter>(fileSystem.get(), dir->uri("large.zip"), String(),
                                                         CZipWriter::BestSpeed);
        P<vesk::IOutStream> stream = writer->beginAddFile(CURI(String("big/large.txt")), {});
        for (std::uint64_t done = 0; done < size;) {
            const std::size_t at = static_cast<std::size_t>(done % sample.size());
            const std::size_t piece = static_cast<std::size_t>(
                std::min<std::uint64_t>({chunk, size - done, sample.size() - at}));
            stream->write(sample.data() + at, static_cast<std::int32_t>(piece), 0);
            running = crc32(running, sample.data() + at, static_cast<uInt>(piece));
            done += piece;
        }
        writtenPosition = static_cast<std::uint64_t>(stream->getPosition());
        stream->close();
        writeEntries(*writer, {{"after.txt", toBytes("after the large one"), {}}});
        writer->close();
        crc = running;
    }
    static void TearDownTestSuite()
    {
        delete dir;
        dir = nullptr;
    }

    static inline TempDir* dir = nullptr;
    static inline uLong crc = 0;
    static inline std::uint64_t writtenPosition = 0;
};

TEST_F(ZipWriterLarge, TheToolsReadTheSizeAndCRC)
{
    const std::string archive = dir->file("large.zip");
    EXPECT_EQ(writtenPosition, size);
    const CommandResult unzip = runOrFail(tool("unzip -t " + shellQuote(archive)));
    EXPECT_NE(unzip.output.find("No errors detected"), std::string::npos) << unzip.output;
    const CommandResult sevenZip = runOrFail(tool("7zz t " + shellQuote(archive)));
    EXPECT_NE(sevenZip.output.find("Everything is Ok"), std::string::npos) << sevenZip.output;
    EXPECT_NE(sevenZip.output.find("Size:       " + std::to_string(size + 19)), std::string::npos)
        << sevenZip.output;
    const CommandResult python = runOrFail(
        tool("python3 -c \"import zipfile, sys; i = zipfile.ZipFile(sys.argv[1]).infolist()[0]; "
             "print(i.file_size, i.CRC)\" " + shellQuote(archive)));
    EXPECT_EQ(python.output, std::to_string(size) + " " + std::to_string(crc) + "\n");
}

/// zipinfo walks from header to header: the large entry's central header must account for its
/// local one, whose Zip64 field holds both sizes.
TEST_F(ZipWriterLarge, BothHeadersOfEachEntryAgree)
{
    const std::string archive = dir->file("large.zip");
    EXPECT_EQ(zipinfoComplaints(archive), std::vector<std::string>());
    const std::vector<HeaderPair> pairs = headerPairs(archive);
    ASSERT_EQ(pairs.size(), 2u);
    for (const HeaderPair& pair : pairs) {
        SCOPED_TRACE(pair.name);
        EXPECT_EQ(pair.localVersion, pair.centralVersion);
        EXPECT_EQ(pair.localExtra, pair.centralExtra);
    }
    EXPECT_EQ(pairs[0].centralVersion, "45");
    EXPECT_EQ(pairs[1].centralVersion, "20");
    const CommandResult bsdtar = runOrFail(tool("bsdtar -tvf " + shellQuote(archive)));
    EXPECT_NE(bsdtar.output.find(std::to_string(size)), std::string::npos) << bsdtar.output;
}

TEST_F(ZipWriterLarge, TheReaderReadsItBack)
{
    P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    P<CZipReader> reader = vesk::makeNew<CZipReader>(fileSystem.get(), dir->uri("large.zip"), String());
    ASSERT_TRUE(reader->nextFile());
    EXPECT_EQ(static_cast<std::uint64_t>(reader->getCurrentFileUncompressedSize()), size);
    P<vesk::IInStream> in = reader->openCurrentFileStream();
    const auto [total, readCrc] = sizeAndCrcOf(*in);
    EXPECT_EQ(total, size);
    EXPECT_EQ(readCrc, crc);
    in->close(); // checks the stored CRC and size as well
    ASSERT_TRUE(reader->nextFile());
    EXPECT_EQ(reader->getCurrentFileRelativeURI(), CURI(String("after.txt")));
    reader->close();
}

/// A file that the writer may only write forward, as it would a pipe: seeking and shortening
/// are refused, so that a writer that went back would fail here.
class CForwardFile final : public vesk::CBase, public virtual vesk::IOutStream {
public:
    explicit CForwardFile(vesk::P<vesk::IInOutStream> file) : file(std::move(file)) {}

    std::int64_t getLength() override { return -1; }
    std::int64_t getPosition() override { return file->getPosition(); }
    CURI getURI() override { return file->getURI(); }
    void setPosition(std::int64_t) override
    {
        throw vesk::CFileSystemError(vesk::CFileSystemError::Unsupported, nullptr, String("forward only"));
    }
    void control(int, void*) override { throw vesk::CIOError(vesk::CIOError::Unsupported); }
    void close() override { file->close(); }
    void write(const void* data, std::int32_t size, int option) override { file->write(data, size, option); }
    void write(const vesk::TConstBufferSlice<unsigned char>& slice) override { file->write(slice); }
    vesk::P<vesk::IWriteBarrier> flushWithBarrier() override { return file->flushWithBarrier(); }
    void flush() override { file->flush(); }
    void setLength(std::int64_t) override
    {
        throw vesk::CFileSystemError(vesk::CFileSystemError::Unsupported, nullptr, String("forward only"));
    }

private:
    vesk::P<vesk::IInOutStream> file;
};

/// Entries of 4 GiB and more in the data-descriptor form: traditionally encrypted in a file, and
/// plain into a sink that cannot seek. Their local headers keep a Zip64 field of zero sizes and
/// their descriptors 8-byte sizes; the tools and the reader read both whole.
class ZipWriterLargeStreamed : public ::testing::TestWithParam<bool> {
protected:
    static constexpr std::uint64_t size = (std::uint64_t(4) << 30) + (std::uint64_t(100) << 20) + 777;
    static constexpr std::size_t chunk = std::size_t(1) << 20;
};

TEST_P(ZipWriterLargeStreamed, TheToolsAndTheReaderReadTheEntryWhole)
{
    const bool toSink = GetParam();
    const String password = toSink ? String() : String("pw");
    TempDir dir;
    const Bytes sample = compressibleBytes(std::size_t(16) << 20, 12);
    uLong crc = crc32(0, nullptr, 0);
    {
        P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
        P<CZipWriter> writer;
        P<CForwardFile> sink;
        if (toSink) {
            sink = vesk::makeNew<CForwardFile>(fileSystem->openStream(
                dir.uri("large.zip"), vesk::IFileSystem::AccessReadWrite, vesk::IFileSystem::OptionCreateOrTruncate));
            writer = vesk::makeNew<CZipWriter>(sink.get(), password, CZipWriter::BestSpeed);
        } else {
            writer = vesk::makeNew<CZipWriter>(fileSystem.get(), dir.uri("large.zip"), password, CZipWriter::BestSpeed);
        }
        P<vesk::IOutStream> stream = writer->beginAddFile(CURI(String("big/large.txt")), {});
        for (std::uint64_t done = 0; done < size;) {
            const std::size_t at = static_cast<std::size_t>(done % sample.size());
            const std::size_t piece =
                static_cast<std::size_t>(std::min<std::uint64_t>({chunk, size - done, sample.size() - at}));
            stream->write(sample.data() + at, static_cast<std::int32_t>(piece), 0);
            crc = crc32(crc, sample.data() + at, static_cast<uInt>(piece));
            done += piece;
        }
        stream->close();
        writeEntries(*writer, {{"after.txt", toBytes("after the large one"), {}}});
        writer->close();
        if (sink) sink->close();
    }
    const std::string archive = dir.file("large.zip");
    const std::string secret = toSink ? std::string() : std::string("pw");
    const CommandResult unzip = runOrFail(tool("unzip -P " + shellQuote(secret) + " -tq " + shellQuote(archive)));
    EXPECT_NE(unzip.output.find("No errors detected"), std::string::npos) << unzip.output;
    const CommandResult sevenZip = runOrFail(tool("7zz t -p" + shellQuote(secret) + " " + shellQuote(archive)));
    EXPECT_NE(sevenZip.output.find("Everything is Ok"), std::string::npos) << sevenZip.output;
    const CommandResult python = runOrFail(
        tool("python3 -c \"import zipfile, sys; i = zipfile.ZipFile(sys.argv[1]).infolist()[0]; "
             "print(i.file_size, i.CRC, i.flag_bits & 8)\" " + shellQuote(archive)));
    EXPECT_EQ(python.output, std::to_string(size) + " " + std::to_string(crc) + " 8\n");

    P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    P<CZipReader> reader = vesk::makeNew<CZipReader>(fileSystem.get(), dir.uri("large.zip"), password);
    ASSERT_TRUE(reader->nextFile());
    P<vesk::IInStream> in = reader->openCurrentFileStream(); // checks the descriptor
    const auto [total, readCrc] = sizeAndCrcOf(*in);
    EXPECT_EQ(total, size);
    EXPECT_EQ(readCrc, crc);
    in->close();
    ASSERT_TRUE(reader->nextFile());
    EXPECT_EQ(reader->getCurrentFileRelativeURI(), CURI(String("after.txt")));
}

INSTANTIATE_TEST_SUITE_P(Form, ZipWriterLargeStreamed, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return std::string(info.param ? "PlainToASink" : "EncryptedInAFile");
                         });

} // namespace
} // namespace tessim::test
