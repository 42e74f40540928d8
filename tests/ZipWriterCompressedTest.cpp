// Entries whose data the caller compressed (CEntryCompressor, CZipWriter::beginAddCompressedFile):
// whole or in pieces joined into one deflate stream, plain and encrypted, read back by the
// library; what the pieces cost in ratio; and what happens when the caller gets it wrong.

#include <archive/EntryCompressor.h>
#include <archive/ZipReader.h>
#include <archive/ZipWriter.h>

#include <framework/Errors.h>
#include <framework/LocalFileSystem.h>

#include "CompressedEntryHelpers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <filesystem>

namespace tessim::test {
namespace {

using vesk::CURI;
using vesk::P;
using vesk::String;

// Hands the writer data that is already compressed and reads the archives back. Data passes
// through a CEntryCompressor into pieces, their bytes go to the entry's stream in order, and
// finish() supplies the CRC and size of the uncompressed data. An archive is read only after its
// writer was closed. Other tests compare compressed sizes with the writer's own and with a single
// zlib stream, or check which calls are refused. AES cases are skipped where haveAes is false.
constexpr bool haveAes = TESSIM_TEST_HAVE_AES;

/// One stream of the whole input, as zlib makes it with minizip's parameters.
std::size_t zlibSize(const Bytes& data, int level)
{
    // Negative window bits give a raw deflate stream without zlib's header and trailer, so its
    // size compares directly with the sum of the pieces' bytes.
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // Asked after deflateInit2 because the bound depends on the stream's parameters. With that
    // much room one Z_FINISH call takes all the input, so anything but Z_STREAM_END below is an
    // error.
    Bytes out(deflateBound(&stream, static_cast<uLong>(data.size())));
    stream.next_in = const_cast<Bytef*>(data.data());
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = out.data();
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    const std::size_t size = stream.total_out;
    deflateEnd(&stream);
    return size;
}

struct Encrypting {
    const char* name;
    // Empty for no encryption. The tests then do not call setEncryption, and the row's encryption
    // value only keeps it from being skipped in a build without AES.
    const char* password;
    CZipWriter::Encryption encryption;
    EntryEncryption reported;
};

const Encrypting encryptions[] = {
    {"Plain", "", CZipWriter::TraditionalEncryption, EntryEncryption::None},
    {"ZipCrypto", "pw", CZipWriter::TraditionalEncryption, EntryEncryption::Traditional},
    {"Aes256", "pw", CZipWriter::Aes256, EntryEncryption::AES256},
};

class CompressedEntries : public ::testing::TestWithParam<std::tuple<Encrypting, int>> {};

// Whole entries, entries of one piece and one byte more, and many pieces with the seams in
// every kind of place, read back by the library with every CRC and size checked.
TEST_P(CompressedEntries, ReadBackAsWritten)
{
    const auto [encrypting, level] = GetParam();
    if (encrypting.encryption != CZipWriter::TraditionalEncryption && !haveAes) GTEST_SKIP() << "no AES";
    TempDir dir;
    constexpr std::size_t pieceSize = 64 * 1024;
    // With pieces of 65536 bytes, the entry of 65537 leaves a last piece of one byte, the one of
    // 602169 makes nine full pieces and one of 12345, and the random one of 196615 ends in 7
    // bytes.
    const std::vector<EntrySpec> entries = {
        {"empty", {}, {}},
        {"small.txt", compressibleBytes(3000, 1), {}},
        {"exactly-one-piece.txt", compressibleBytes(pieceSize, 2), {}},
        {"one-byte-more.txt", compressibleBytes(pieceSize + 1, 3), {}},
        {"many/pieces.txt", compressibleBytes(pieceSize * 9 + 12345, 4), {}},
        {"random.bin", randomBytes(pieceSize * 3 + 7, 5), {}},
    };
    P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    {
        P<CZipWriter> writer = vesk::makeNew<CZipWriter>(fileSystem.get(), dir.uri("a.zip"),
                                                         String(encrypting.password), CZipWriter::DefaultCompression);
        if (*encrypting.password) writer->setEncryption(encrypting.encryption);
        for (const EntrySpec& entry : entries) writeCompressedEntry(*writer, entry, level, pieceSize);
        writer->close();
    }
    P<CZipReader> reader = vesk::makeNew<CZipReader>(fileSystem.get(), dir.uri("a.zip"), String(encrypting.password));
    for (const EntrySpec& entry : entries) {
        SCOPED_TRACE(entry.name);
        ASSERT_TRUE(reader->nextFile());
        const CZipEntryInfo info = reader->getCurrentFileInfo();
        EXPECT_EQ(info.storedName.toUTF8(), entry.name);
        // 8 is deflate in the ZIP format. It is expected at level 0 and for the empty entry as
        // well: these are deflate streams too, not stored entries.
        EXPECT_EQ(info.method, 8);
        EXPECT_EQ(info.encryption, encrypting.reported);
        EXPECT_EQ(info.uncompressedSize, static_cast<std::int64_t>(entry.data.size()));
        EXPECT_EQ(readEntry(*reader), entry.data);
    }
    EXPECT_FALSE(reader->nextFile());
}

// Three encryptions by six levels give 18 cases. gtest allows no minus sign in a case name, so
// level -1 is spelled out, as in PlainDefault beside Aes256Level9.
INSTANTIATE_TEST_SUITE_P(, CompressedEntries,
                         ::testing::Combine(::testing::ValuesIn(encryptions), ::testing::Values(-1, 0, 1, 2, 6, 9)),
                         [](const auto& info) {
                             const int level = std::get<1>(info.param);
                             return std::string(std::get<0>(info.param).name)
                                 + (level < 0 ? std::string("Default") : "Level" + std::to_string(level));
                         });

// A whole entry is compressed by the engine and settings that the writer itself uses for the
// level (ISA-L's levels 1 and 2 are some 2 % smaller than zlib's here, level 6 is zlib's): the
// sizes agree but for what the way the data is fed changes.
TEST(EntryCompressor, AWholeEntryIsCompressedAsTheWriterCompressesIt)
{
    TempDir dir;
    const EntrySpec entry{"a.txt", compressibleBytes(300000, 7), {}};
    P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    for (const int level : {1, 2, 6}) {
        SCOPED_TRACE(level);
        const std::string own = "own" + std::to_string(level) + ".zip";
        const std::string caller = "caller" + std::to_string(level) + ".zip";
        writeArchive(dir.file(own), {entry}, String(), static_cast<CZipWriter::CompLevel>(level));
        {
            P<CZipWriter> writer =
                vesk::makeNew<CZipWriter>(fileSystem.get(), dir.uri(caller), String(), CZipWriter::DefaultCompression);
            // The full length as piece size makes a single piece, so no seam adds to the size. The
            // level goes to the compressor; the writer stays at DefaultCompression.
            writeCompressedEntry(*writer, entry, level, entry.data.size());
            writer->close();
        }
        std::int64_t sizes[2] = {};
        for (int i = 0; i < 2; ++i) {
            P<CZipReader> reader = vesk::makeNew<CZipReader>(fileSystem.get(), dir.uri(i == 0 ? own : caller), String());
            ASSERT_TRUE(reader->nextFile());
            sizes[i] = reader->getCurrentFileInfo().compressedSize;
            EXPECT_EQ(readEntry(*reader), entry.data);
        }
        // sizes[0] is the writer's own result, sizes[1] the caller's. The tolerance is a tenth of
        // the 2 % between the engines, so using the other one at level 1 or 2 would show: of
        // 100000 bytes, 200 may differ, not 2000.
        EXPECT_NEAR(static_cast<double>(sizes[1]), static_cast<double>(sizes[0]), static_cast<double>(sizes[0]) * 0.002);
    }
}

// The pieces cost almost nothing in ratio: each has the 32 KiB before it as dictionary, and a
// seam costs a sync flush's 5 bytes. Without the dictionary each piece would start cold.
TEST(EntryCompressor, PiecesKeepTheRatioOfOneStream)
{
    // 4 MiB in pieces of 128 KiB are 32 pieces with 31 seams, so some 155 bytes of sync flushes.
    // The 1 % allowed below has to cover these and any matches lost at the seams.
    const Bytes data = compressibleBytes(4 << 20, 11);
    for (const int level : {1, 6, 9}) {
        SCOPED_TRACE(level);
        CEntryCompressor compressor(CompressionMethod::Deflate, level);
        std::uint32_t crc = 0;
        std::size_t total = 0;
        for (const CCompressedPiece& piece : compressInPieces(compressor, data, 128 * 1024, crc))
            total += piece.bytes.size();
        const std::size_t whole = zlibSize(data, level);
        EXPECT_LE(static_cast<double>(total), static_cast<double>(whole) * 1.01) << total << " against " << whole;
        EXPECT_EQ(crc, crcOf(data));
    }
}

TEST(EntryCompressor, RefusesWhatItCannotDo)
{
    // Levels run from -1, the default, to 9; 10 and -2 are the nearest values outside.
    EXPECT_THROW(CEntryCompressor(CompressionMethod::Deflate, 10), vesk::CInvalidArgError);
    EXPECT_THROW(CEntryCompressor(CompressionMethod::Deflate, -2), vesk::CInvalidArgError);
    EXPECT_THROW(CEntryCompressor(static_cast<CompressionMethod>(98), 6), vesk::CInvalidArgError);
    CEntryCompressor stored(CompressionMethod::Stored, 0);
    CCompressedPiece piece;
    const Bytes data = compressibleBytes(100, 1);
    // Stored refuses compressPiece even for a lone last piece without a dictionary. The same
    // object must still work after the refusal: compress() then passes the data through unchanged.
    EXPECT_THROW(stored.compressPiece(nullptr, 0, data.data(), data.size(), true, piece), vesk::CInvalidArgError);
    stored.compress(data.data(), data.size(), piece);
    EXPECT_EQ(piece.bytes, data);
    EXPECT_THROW(CEntryCompressor::combineCrc(0, 0, -1), vesk::CInvalidArgError);
    // The last argument is the length of the second block, 3 for "def": the first CRC has to be
    // advanced over that many bytes before the two can be joined.
    EXPECT_EQ(CEntryCompressor::combineCrc(crcOf(toBytes("abc")), crcOf(toBytes("def")), 3), crcOf(toBytes("abcdef")));
}

class CompressedEntryMisuse : public ::testing::TestWithParam<Encrypting> {};

// An entry whose CRC and size were never given is not finished as good: close() throws, and
// the entry that is left reads as damaged, not as data; the entries around it stay good.
TEST_P(CompressedEntryMisuse, CloseWithoutFinishFailsAndLeavesNoGoodEntry)
{
    const Encrypting encrypting = GetParam();
    if (encrypting.encryption != CZipWriter::TraditionalEncryption && !haveAes) GTEST_SKIP() << "no AES";
    TempDir dir;
    P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    const Bytes data = compressibleBytes(50000, 3);
    {
        P<CZipWriter> writer = vesk::makeNew<CZipWriter>(fileSystem.get(), dir.uri("a.zip"),
                                                         String(encrypting.password), CZipWriter::DefaultCompression);
        if (*encrypting.password) writer->setEncryption(encrypting.encryption);
        writeCompressedEntry(*writer, {"before.txt", data, {}}, 6, 1 << 20);
        CEntryCompressor compressor;
        CCompressedPiece piece;
        compressor.compress(data.data(), data.size(), piece);
        P<ICompressedEntryStream> stream = writer->beginAddCompressedFile(CURI(String("unfinished.txt")), {}, {});
        // The compressed data is complete; only finish() is left out, so the failure below comes
        // from the missing CRC and size alone.
        stream->write(piece.bytes.data(), static_cast<std::int32_t>(piece.bytes.size()), 0);
        try {
            stream->close();
            ADD_FAILURE() << "close() without finish() succeeded";
        } catch (const vesk::CFileSystemError& error) {
            // The message to check is on the cause, not on the error thrown, hence a try block
            // instead of EXPECT_THROW. The cause is asserted first because the next line
            // dereferences it.
            ASSERT_TRUE(error.getCause());
            EXPECT_EQ(error.getCause()->getMessage().toUTF8(), "zipCloseFileInZip failed");
        }
        EXPECT_THROW(stream->finish(piece.crc, piece.size), vesk::CIOError); // closed
        // The failed close() must have ended the entry for the writer too, or this one could not
        // begin.
        writeCompressedEntry(*writer, {"after.txt", data, {}}, 6, 1 << 20);
        writer->close();
    }
    P<CZipReader> reader = vesk::makeNew<CZipReader>(fileSystem.get(), dir.uri("a.zip"), String(encrypting.password));
    ASSERT_TRUE(reader->nextFile());
    EXPECT_EQ(readEntry(*reader), data);
    ASSERT_TRUE(reader->nextFile());
    EXPECT_EQ(reader->getCurrentFileInfo().storedName.toUTF8(), "unfinished.txt");
    // The damaged entry is still listed, so the walk reaches it and only reading it throws. The
    // kind of exception is left open, but the reader must be able to go on to the next entry.
    EXPECT_ANY_THROW(readEntry(*reader));
    ASSERT_TRUE(reader->nextFile());
    EXPECT_EQ(readEntry(*reader), data);
}

INSTANTIATE_TEST_SUITE_P(, CompressedEntryMisuse, ::testing::ValuesIn(encryptions),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CompressedEntryStream, FinishIsRefusedOnAStreamThatCompressesItself)
{
    TempDir dir;
    P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    P<CZipWriter> writer =
        vesk::makeNew<CZipWriter>(fileSystem.get(), dir.uri("a.zip"), String(), CZipWriter::DefaultCompression);
    // This stream has the ICompressedEntryStream interface as well, so the cast succeeds and the
    // refusal comes from finish() itself. The raw pointer holds no reference and is good only
    // while stream is held.
    P<vesk::IOutStream> stream = writer->beginAddFile(CURI(String("a.txt")), {});
    auto* compressed = dynamic_cast<ICompressedEntryStream*>(stream.get());
    ASSERT_NE(compressed, nullptr);
    try {
        compressed->finish(0, 0);
        ADD_FAILURE() << "finish() succeeded";
    } catch (const vesk::CFileSystemError& error) {
        EXPECT_EQ(error.getProblem(), vesk::CFileSystemError::Unsupported);
    }
    // The refused finish() must leave the entry usable: it still takes data and closes with the
    // CRC of "abc".
    stream->write("abc", 3, 0);
    stream->close();
    writer->close();
    const Listing listing = pythonListing(dir.file("a.zip"));
    ASSERT_TRUE(listing.ok) << listing.output;
    EXPECT_EQ(listing.entries.at(0).dataCrc, crcOf(toBytes("abc")));
}

} // namespace
} // namespace tessim::test
