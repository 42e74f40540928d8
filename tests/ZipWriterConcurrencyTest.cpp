// One writer used from two threads: each writes entries through its own stream while the other
// calls beginAddFile (refused while an entry is open) or closes the writer. Run under
// ThreadSanitizer (label concurrency): the writer's lock must cover all that they share.

#include <archive/EntryCompressor.h>
#include <archive/ZipWriter.h>

#include <framework/LocalFileSystem.h>

#include "ZipWriterTestHelpers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <thread>

namespace tessim::test {
namespace {

using vesk::CURI;
using vesk::P;
using vesk::String;

// Drives one CZipWriter while several threads are at work, then has Python list the closed archive
// and compares it with what was written. Only one entry can be open at a time, so two threads that
// both add entries retry on the message below until the other's entry is finished. Closing the
// writer in the middle of an entry must stop the thread that writes to it. In the last test only
// the compression is parallel, and a single thread does the writing.
const char* const openEntryMessage =
    "Internal error: CZipWriter::beginAddFile called before previous added file was finished.";

class ZipWriterConcurrency : public ::testing::TestWithParam<const char*> {};

TEST_P(ZipWriterConcurrency, TwoThreadsTakeTurnsWithEntries)
{
    TempDir dir;
    P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    P<CZipWriter> writer = vesk::makeNew<CZipWriter>(fileSystem.get(), dir.uri("a.zip"), String(GetParam()),
                                                     CZipWriter::BestSpeed);
    constexpr int entriesPerThread = 40;
    std::atomic<int> refusals{0};
    std::atomic<bool> failed{false};

    auto work = [&](char prefix) {
        // An exception leaving a thread's function would end the process, so it becomes a test
        // failure here.
        try {
            for (int i = 0; i < entriesPerThread; ++i) {
                const std::string name = std::string(1, prefix) + "/" + std::to_string(i);
                P<vesk::IOutStream> stream;
                while (!stream) {
                    try {
                        stream = writer->beginAddFile(CURI(String(name)), {});
                    } catch (const vesk::CError& error) {
                        // Only the refusal for an open entry is retried. Any other error goes to
                        // the outer catch, as repeating the call might never end.
                        if (error.getMessage().toUTF8() != openEntryMessage) throw;
                        ++refusals;
                        std::this_thread::yield();
                    }
                }
                // Size and seed together are unique among the 80 entries: a/1 and b/0 share the
                // seed 98 but have 20001 and 20000 bytes. Data mixed up between the threads
                // therefore shows in the CRCs.
                const Bytes data = compressibleBytes(20000 + static_cast<std::size_t>(i), static_cast<unsigned>(prefix + i));
                for (std::size_t done = 0; done < data.size(); done += 1000) {
                    // Entry 5, of 20005 bytes, takes twenty writes of 1000 and one of 5. The yield
                    // after each lets the other thread call beginAddFile while this entry is open.
                    stream->write(data.data() + done, static_cast<std::int32_t>(std::min<std::size_t>(1000, data.size() - done)), 0);
                    std::this_thread::yield();
                }
                if (i % 2 == 0) stream->close();
                // Odd entries are finished by releasing the stream.
            }
        } catch (const std::exception& error) {
            failed = true;
            ADD_FAILURE() << error.what();
        }
    };
    std::thread first(work, 'a');
    std::thread second(work, 'b');
    first.join();
    second.join();
    writer->close();
    ASSERT_FALSE(failed);

    const Listing listing = pythonListing(dir.file("a.zip"), GetParam());
    ASSERT_TRUE(listing.ok) << listing.output;
    // Counted before the map is filled, where a name written twice would become one key.
    ASSERT_EQ(listing.entries.size(), 2u * entriesPerThread);
    std::map<std::string, std::uint32_t> crcs;
    for (const ListedEntry& entry : listing.entries) crcs[entry.name] = entry.dataCrc;
    for (char prefix : {'a', 'b'})
        for (int i = 0; i < entriesPerThread; ++i)
            EXPECT_EQ(crcs[std::string(1, prefix) + "/" + std::to_string(i)],
                      crcOf(compressibleBytes(20000 + static_cast<std::size_t>(i), static_cast<unsigned>(prefix + i))));
}

TEST_P(ZipWriterConcurrency, TheWriterClosedUnderAWritingThread)
{
    TempDir dir;
    P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    P<CZipWriter> writer = vesk::makeNew<CZipWriter>(fileSystem.get(), dir.uri("a.zip"), String(GetParam()),
                                                     CZipWriter::BestSpeed);
    P<vesk::IOutStream> stream = writer->beginAddFile(CURI(String("cut.bin")), {});
    std::atomic<std::int64_t> written{0};
    std::string stopMessage;

    // The thread takes over the test's reference, so the stream is released by the thread that
    // writes to it, after the writer was closed.
    std::thread producer([&, stream = std::move(stream)]() mutable {
        const Bytes chunk = compressibleBytes(4096, 9);
        try {
            for (;;) {
                stream->write(chunk.data(), static_cast<std::int32_t>(chunk.size()), 0);
                // Added only once write() has returned, so the refused chunk is not counted and
                // the total must equal the entry's length in the archive.
                written += static_cast<std::int64_t>(chunk.size());
            }
        } catch (const vesk::CFileSystemError& error) {
            if (error.getCause()) stopMessage = error.getCause()->getMessage().toUTF8();
        }
        stream.reset();
    });
    while (written < 200000) std::this_thread::yield();
    // At least 49 chunks, 200704 bytes, are written by now. close() has to finish the open entry
    // with what it has received, as the listing must show it whole.
    writer->close();
    producer.join();
    EXPECT_EQ(stopMessage, "Cannot write file in ZIP archive - archive has already been closed");

    const Listing listing = pythonListing(dir.file("a.zip"), GetParam());
    ASSERT_TRUE(listing.ok) << listing.output;
    ASSERT_EQ(listing.entries.size(), 1u);
    EXPECT_EQ(static_cast<std::int64_t>(listing.entries[0].dataLength), written.load());
}

// This covers the test below as well: gtest expands parameterized suites when it starts, not where
// this line stands.
INSTANTIATE_TEST_SUITE_P(, ZipWriterConcurrency, ::testing::Values("", "pw"),
                         [](const auto& info) { return std::string(*info.param ? "Encrypted" : "Plain"); });

// Compressors on several threads at once, each its own, while the writer's thread writes their
// results in order as entries of compressed data: blocks of one large entry (each with the data
// before it as dictionary) and whole small ones, all in flight together. The compressors share
// nothing, and the writer is used from one thread only; what they share is the codec table.
TEST_P(ZipWriterConcurrency, CompressorsOnManyThreadsFeedOneWriterInOrder)
{
    TempDir dir;
    P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    P<CZipWriter> writer = vesk::makeNew<CZipWriter>(fileSystem.get(), dir.uri("a.zip"), String(GetParam()),
                                                     CZipWriter::DefaultCompression);
    // Being static, it can be used in the lambdas without a capture, although std::min takes it by
    // reference.
    static constexpr std::size_t block = 32 * 1024;
    const Bytes large = compressibleBytes(block * 24 + 100, 5);
    std::vector<Bytes> small;
    // Filled before any thread starts: the lambdas below refer to its elements, which a later
    // push_back could move.
    for (unsigned i = 0; i < 24; ++i) small.push_back(compressibleBytes(1000 + i * 997, 10 + i));

    const std::size_t blocks = (large.size() + block - 1) / block;
    // There are 25 blocks, the last of 100 bytes. The futures are declared after the data their
    // threads read, so they are destroyed first, and a future from std::async waits for its thread
    // then.
    std::vector<std::future<CCompressedPiece>> pieces;
    for (std::size_t i = 0; i < blocks; ++i)
        pieces.push_back(std::async(std::launch::async, [&large, i] {
            CEntryCompressor compressor(CompressionMethod::Deflate, 6);
            const std::size_t at = i * block;
            const std::size_t size = std::min(block, large.size() - at);
            // The first block gets an empty dictionary, later ones up to dictionarySize bytes of
            // the input before them. As this is uncompressed input, no block waits for another's
            // result.
            const std::size_t dictionary = std::min(at, CEntryCompressor::dictionarySize);
            CCompressedPiece piece;
            // Only the block that reaches the end, 786432 + 100 = 786532, is marked as last, since
            // that ends the deflate stream.
            compressor.compressPiece(large.data() + at - dictionary, dictionary, large.data() + at, size,
                                     at + size == large.size(), piece);
            return piece;
        }));
    std::vector<std::future<CCompressedPiece>> wholes;
    for (const Bytes& data : small)
        wholes.push_back(std::async(std::launch::async, [&data] {
            CEntryCompressor compressor(CompressionMethod::Deflate, 1);
            CCompressedPiece piece;
            compressor.compress(data.data(), data.size(), piece);
            return piece;
        }));

    CZipEntryOptions options;
    P<ICompressedEntryStream> stream = writer->beginAddCompressedFile(CURI(String("large.txt")), {}, options);
    std::uint32_t crc = 0;
    for (auto& future : pieces) {
        // get() waits for this very block, so the pieces are joined in the order of the data
        // whichever thread is done first.
        const CCompressedPiece piece = future.get();
        stream->write(piece.bytes.data(), static_cast<std::int32_t>(piece.bytes.size()), 0);
        // 0 is the CRC of no data, so the first round yields the first piece's CRC. piece.size is
        // the uncompressed length, not the number of bytes written.
        crc = CEntryCompressor::combineCrc(crc, piece.crc, piece.size);
    }
    // finish() alone must end the entry: stream is still held when the first small entry begins.
    stream->finish(crc, static_cast<std::int64_t>(large.size()));
    options.level = 1;
    for (std::size_t i = 0; i < wholes.size(); ++i) {
        const CCompressedPiece piece = wholes[i].get();
        P<ICompressedEntryStream> entry =
            writer->beginAddCompressedFile(CURI(String("small/" + std::to_string(i))), {}, options);
        entry->write(piece.bytes.data(), static_cast<std::int32_t>(piece.bytes.size()), 0);
        entry->finish(piece.crc, piece.size);
    }
    writer->close();

    const Listing listing = pythonListing(dir.file("a.zip"), GetParam());
    ASSERT_TRUE(listing.ok) << listing.output;
    ASSERT_EQ(listing.entries.size(), 1 + small.size());
    EXPECT_EQ(listing.entries[0].dataCrc, crcOf(large));
    EXPECT_EQ(listing.entries[0].dataLength, large.size());
    for (std::size_t i = 0; i < small.size(); ++i) {
        EXPECT_EQ(listing.entries[1 + i].name, "small/" + std::to_string(i));
        EXPECT_EQ(listing.entries[1 + i].dataCrc, crcOf(small[i]));
    }
}

} // namespace
} // namespace tessim::test
