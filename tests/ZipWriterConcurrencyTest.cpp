// One writer used from two threads: each writes entries through its own stream while the other
// calls beginAddFile (refused while an entry is open) or closes the writer. Run under
// ThreadSanitizer (label concurrency): the writer's lock must cover all that they share.

#include <archive/ZipWriter.h>

#include <framework/LocalFileSystem.h>

#include "ZipWriterTestHelpers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

namespace tessim::test {
namespace {

using vesk::CURI;
using vesk::P;
using vesk::String;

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
        try {
            for (int i = 0; i < entriesPerThread; ++i) {
                const std::string name = std::string(1, prefix) + "/" + std::to_string(i);
                P<vesk::IOutStream> stream;
                while (!stream) {
                    try {
                        stream = writer->beginAddFile(CURI(String(name)), {});
                    } catch (const vesk::CError& error) {
                        if (error.getMessage().toUTF8() != openEntryMessage) throw;
                        ++refusals;
                        std::this_thread::yield();
                    }
                }
                const Bytes data = compressibleBytes(20000 + static_cast<std::size_t>(i), static_cast<unsigned>(prefix + i));
                for (std::size_t done = 0; done < data.size(); done += 1000) {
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

    std::thread producer([&, stream = std::move(stream)]() mutable {
        const Bytes chunk = compressibleBytes(4096, 9);
        try {
            for (;;) {
                stream->write(chunk.data(), static_cast<std::int32_t>(chunk.size()), 0);
                written += static_cast<std::int64_t>(chunk.size());
            }
        } catch (const vesk::CFileSystemError& error) {
            if (error.getCause()) stopMessage = error.getCause()->getMessage().toUTF8();
        }
        stream.reset();
    });
    while (written < 200000) std::this_thread::yield();
    writer->close();
    producer.join();
    EXPECT_EQ(stopMessage, "Cannot write file in ZIP archive - archive has already been closed");

    const Listing listing = pythonListing(dir.file("a.zip"), GetParam());
    ASSERT_TRUE(listing.ok) << listing.output;
    ASSERT_EQ(listing.entries.size(), 1u);
    EXPECT_EQ(static_cast<std::int64_t>(listing.entries[0].dataLength), written.load());
}

INSTANTIATE_TEST_SUITE_P(, ZipWriterConcurrency, ::testing::Values("", "pw"),
                         [](const auto& info) { return std::string(*info.param ? "Encrypted" : "Plain"); });

} // namespace
} // namespace tessim::test
