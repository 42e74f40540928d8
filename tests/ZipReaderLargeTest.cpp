// Archives larger than 4 GiB with entries past the 4 GiB mark, written by the library's writer,
// Info-ZIP zip, 7-Zip and Python's zipfile: the reader finds every entry and reads it with the
// right size and content. The large entry is stored, so that each archive really passes the
// mark (about 4.3 GB of disk for each, one at a time, and a minute or two for each); labelled
// "large", which CI leaves out (ctest -L large runs it).

#include <archive/ZipReader.h>
#include <archive/ZipWriter.h>

#include <framework/LocalFileSystem.h>

#include "ZipReaderFixtures.h"
#include "ZipWriterTestHelpers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <set>
#include <string>

namespace tessim::test {
namespace {

using vesk::CURI;
using vesk::P;
using vesk::String;

constexpr std::uint64_t bigSize = (std::uint64_t(4) << 30) + (std::uint64_t(1) << 20);
const std::string afterText = "written after 4 GiB of other data";

enum class Writer { Tessim, InfoZip, SevenZip, Python };

struct LargeCase {
    const char* label;
    Writer writer;
    const char* program;
};

void PrintTo(const LargeCase& c, std::ostream* os)
{
    *os << c.label;
}

class ZipReaderLarge : public ::testing::TestWithParam<LargeCase> {
protected:
    /// src/big.bin: bigSize zero bytes (a sparse file), and src/later.txt.
    void makeSources()
    {
        std::filesystem::create_directories(dir.file("src"));
        std::FILE* big = std::fopen(dir.file("src/big.bin").c_str(), "wb");
        ASSERT_NE(big, nullptr);
        std::fclose(big);
        std::filesystem::resize_file(dir.file("src/big.bin"), bigSize);
        writeText(dir.file("src/later.txt"), afterText);
    }

    void writeWithTessim(const std::string& archive)
    {
        P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
        P<CZipWriter> writer = vesk::makeNew<CZipWriter>(fileSystem.get(), dir.uri(archive), String(),
                                                         CZipWriter::NoCompression);
        P<vesk::IOutStream> stream = writer->beginAddFile(CURI(String("big.bin")), {});
        const Bytes zeros(std::size_t(1) << 20, 0);
        for (std::uint64_t done = 0; done < bigSize; done += zeros.size())
            stream->write(zeros.data(), static_cast<std::int32_t>(zeros.size()), 0);
        stream->close();
        writeEntries(*writer, {{"later.txt", toBytes(afterText), {}}});
        writer->close();
    }

    void writeArchive(const LargeCase& c, const std::string& archive)
    {
        const std::string path = dir.file(archive);
        switch (c.writer) {
        case Writer::Tessim:
            writeWithTessim(archive);
            break;
        case Writer::InfoZip:
            runOrFail("zip -q -0 " + shellQuote(path) + " big.bin later.txt", dir.file("src"));
            break;
        case Writer::SevenZip:
            // 7-Zip writes the files in name order: "big.bin" before "later.txt".
            runOrFail("7zz a -bd -tzip -mx0 " + shellQuote(path) + " big.bin later.txt > /dev/null", dir.file("src"));
            break;
        case Writer::Python:
            runOrFail("python3 -c \"import zipfile, sys; z = zipfile.ZipFile(sys.argv[1], 'w'); "
                      "z.write('big.bin'); z.write('later.txt'); z.close()\" " + shellQuote(path),
                      dir.file("src"));
            break;
        }
    }

    TempDir dir;
};

TEST_P(ZipReaderLarge, EntriesPastTheMarkReadWithTheirContent)
{
    const LargeCase& c = GetParam();
    if (c.program != nullptr && !haveTool(c.program)) GTEST_SKIP() << c.program << " is not installed";
    makeSources();
    writeArchive(c, "large.zip");
    std::filesystem::remove(dir.file("src/big.bin"));
    ASSERT_GT(std::filesystem::file_size(dir.file("large.zip")), bigSize);

    // The small entry lies past the 4 GiB mark, as Python's zipfile sees it.
    const CommandResult offset = runOrFail(
        "python3 -c \"import zipfile, sys; print(zipfile.ZipFile(sys.argv[1]).getinfo('later.txt').header_offset)\" "
        + shellQuote(dir.file("large.zip")));
    EXPECT_GT(std::stoull(offset.output), std::uint64_t(1) << 32) << offset.output;

    P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    P<CZipReader> reader = vesk::makeNew<CZipReader>(fileSystem.get(), dir.uri("large.zip"), String());
    // A lookup of the entry past the mark, then the walk, in whatever order the writer chose.
    ASSERT_TRUE(reader->tryGoToFile(CURI(String("later.txt"))));
    EXPECT_EQ(readToEnd(*reader->openCurrentFileStream()), toBytes(afterText));
    reader = vesk::makeNew<CZipReader>(fileSystem.get(), dir.uri("large.zip"), String());
    std::set<std::string> seen;
    while (reader->nextFile()) {
        const std::string path = reader->getCurrentFileRelativeURI().getPath().toUTF8();
        seen.insert(path);
        if (path == "later.txt") {
            EXPECT_EQ(readToEnd(*reader->openCurrentFileStream()), toBytes(afterText));
            continue;
        }
        ASSERT_EQ(path, "big.bin");
        EXPECT_EQ(static_cast<std::uint64_t>(reader->getCurrentFileUncompressedSize()), bigSize);
        P<vesk::IInStream> in = reader->openCurrentFileStream();
        Bytes buffer(std::size_t(4) << 20);
        std::uint64_t total = 0;
        bool allZero = true;
        for (;;) {
            const std::int32_t count = in->read(buffer.data(), static_cast<std::int32_t>(buffer.size()));
            if (count <= 0) break;
            for (std::int32_t i = 0; i < count && allZero; ++i) allZero = buffer[static_cast<std::size_t>(i)] == 0;
            total += static_cast<std::uint64_t>(count);
        }
        EXPECT_EQ(total, bigSize);
        EXPECT_TRUE(allZero);
        in->close(); // checks the CRC and the sizes
    }
    EXPECT_EQ(seen, (std::set<std::string>{"later.txt", "big.bin"}));
    reader->close();
}

INSTANTIATE_TEST_SUITE_P(Writers, ZipReaderLarge,
                         ::testing::Values(LargeCase{"Tessim", Writer::Tessim, nullptr},
                                           LargeCase{"InfoZip", Writer::InfoZip, "zip"},
                                           LargeCase{"SevenZip", Writer::SevenZip, "7zz"},
                                           LargeCase{"Python", Writer::Python, "python3"}),
                         [](const ::testing::TestParamInfo<LargeCase>& info) { return std::string(info.param.label); });

} // namespace
} // namespace tessim::test
