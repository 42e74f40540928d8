// One reader and its entry streams used from two threads at once, as the reader's lock allows:
// positioning, reading, closing. Meant for ThreadSanitizer, which must report no race.

#include "ZipReaderFixtures.h"

#include <archive/ZipReader.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace tessim::test {
namespace {

using vesk::CURI;
using vesk::IInStream;
using vesk::P;
using vesk::String;

// The walk in the first test needs names that stay in the archive, e0 to e39; with "big" behind
// them the archive holds 41 entries.
constexpr int entryCount = 40;

std::string entryName(int i)
{
    return "e" + std::to_string(i);
}

class ZipReaderConcurrencyTest : public ::testing::Test {
protected:
    // Each test gets a fresh archive. The check for python3 comes first because the skip returns
    // from SetUp before anything is written, and googletest then leaves out the test body.
    void SetUp() override
    {
        TESSIM_REQUIRE_TOOL("python3");
        std::vector<PyEntry> entries;
        for (int i = 0; i < entryCount; ++i)
            entries.push_back({entryName(i), compressibleBytes(20000 + 1000 * static_cast<std::size_t>(i),
                                                               static_cast<unsigned>(i))});
        // Three MiB of random bytes hardly shrink when deflated, so a read of this entry lasts
        // long enough for the other thread to get in between. Seed 99 lets a test compute the same
        // bytes again and compare.
        entries.push_back({"big", randomBytes(3 << 20, 99), PyEntry::Deflated});
        writeZipWithPython(dir.file("a.zip"), entries);
    }

    TempDir dir;
};

TEST_F(ZipReaderConcurrencyTest, PositioningWaitsForAStreamReadOnAnotherThread)
{
    P<CZipReader> reader = openReader(dir, "a.zip");
    ASSERT_TRUE(reader->tryGoToFile(CURI(String("big"))));
    P<IInStream> stream = reader->openCurrentFileStream();

    std::atomic<bool> streamClosed{false};
    std::atomic<int> refusals{0};
    // The walker counts only the moves that succeed. A refused call throws before its += takes
    // effect, so the same name is tried again. Without refusals a round adds 2: the lookup lands
    // on e0 and nextFile on e1, then e2 and e3, until the count reaches 120.
    std::thread walker([&] {
        int found = 0;
        while (found < 3 * entryCount) {
            // This must be loaded before the moves. Loaded after a refusal, the flag could already
            // be true although the stream was still open when the call was refused, and the check
            // in the handler would fail without cause.
            const bool closedBefore = streamClosed.load();
            try {
                found += reader->tryGoToFile(CURI(String(entryName(found % entryCount)))) ? 1 : 0;
                found += reader->nextFile() ? 1 : 0;
            } catch (const vesk::CError& e) {
                // Refused while the stream is open; the refusal must never come after the close.
                EXPECT_NE(e.getMessage().toUTF8().find("still open"), std::string::npos) << describe(e);
                EXPECT_FALSE(closedBefore);
                ++refusals;
                std::this_thread::yield();
            }
        }
    });
    Bytes data;
    std::thread readerThread([&] {
        data = readToEnd(*stream, 4096);
        // Set only after readToEnd has returned, which closes the stream, so a true value proves
        // that the close is complete.
        streamClosed = true;
    });
    readerThread.join();
    walker.join();
    EXPECT_EQ(data, randomBytes(3 << 20, 99));
}

TEST_F(ZipReaderConcurrencyTest, TwoStreamsOnOneHandleReadOnTwoThreads)
{
    P<CZipReader> reader = openReader(dir, "a.zip");
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(reader->tryGoToFile(CURI(String("big"))));
        P<IInStream> first = reader->openCurrentFileStream();
        P<IInStream> second = reader->openCurrentFileStream();
        std::atomic<std::int64_t> total{0};
        const auto drain = [&total](IInStream& stream) {
            Bytes piece(3000);
            for (;;) {
                // Each piece goes to one of the two threads. The entry's 3145728 bytes make 1048
                // pieces of 3000 and a rest of 1728, so one thread stops at the rest and the other
                // at a read of 0 bytes.
                const std::int32_t got = stream.read(piece.data(), 3000);
                total += got;
                if (got < 3000) break;
            }
        };
        std::thread a([&] { drain(*first); });
        std::thread b([&] { drain(*second); });
        a.join();
        b.join();
        // The two streams share one minizip entry: between them they read it once.
        EXPECT_EQ(total.load(), 3 << 20);
        // Both have to be closed before the next round, whose tryGoToFile would otherwise be
        // refused for an open stream.
        first->close();
        second->close();
    }
}

TEST_F(ZipReaderConcurrencyTest, ClosingTheReaderWhileAnotherThreadReads)
{
    for (int round = 0; round < 5; ++round) {
        P<CZipReader> reader = openReader(dir, "a.zip");
        ASSERT_TRUE(reader->tryGoToFile(CURI(String("big"))));
        P<IInStream> stream = reader->openCurrentFileStream();
        std::thread readerThread([&] {
            // The handler sits inside the thread because an exception that leaves a thread's
            // function ends the whole program. A read that finishes before the close throws
            // nothing, which passes too.
            try {
                readToEnd(*stream, 1024);
            } catch (const vesk::CError& e) {
                EXPECT_NE(describe(e).find("archive has already been closed"), std::string::npos) << describe(e);
            }
        });
        std::thread closer([&] {
            // The delay grows from 0 to 4 ms over the rounds, so the close meets the read at
            // different points.
            std::this_thread::sleep_for(std::chrono::milliseconds(round));
            reader->close();
        });
        closer.join();
        readerThread.join();
        // By now the reader is closed, and readToEnd may have closed the stream or been
        // interrupted before it could. In either state this call must not throw, or the test
        // fails.
        stream->close();
    }
}

TEST_F(ZipReaderConcurrencyTest, ReadersOfOneArchiveOnSeveralThreads)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            // The threads share just the file on disk, as each opens its own reader over its own
            // file system object.
            P<CZipReader> reader = openReader(dir, "a.zip");
            const std::vector<SeenEntry> seen = readAllEntries(*reader, 8192);
            EXPECT_EQ(seen.size(), static_cast<std::size_t>(entryCount + 1));
            EXPECT_TRUE(reader->tryGoToFile(CURI(String("e7"))));
        });
    }
    for (std::thread& thread : threads) thread.join();
}

TEST_F(ZipReaderConcurrencyTest, NamesDecodedAsCP437OnSeveralThreads)
{
    std::vector<PyEntry> entries;
    for (int i = 0; i < 50; ++i) entries.push_back({"n@" + std::to_string(1000 + i), toBytes("x"), PyEntry::Stored});
    writeZipWithPython(dir.file("cp.zip"), entries);
    Bytes bytes = readBytes(dir.file("cp.zip"));
    // Python wrote plain ASCII names and so left bit 11 unset. The patch keeps the length, so no
    // header field or offset has to change with it.
    patchBytes(bytes, "n@", {'n', 0x81}); // 0x81 alone is not UTF-8; in CP437 it is "ü"
    writeBytes(dir.file("cp.zip"), bytes);

    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            P<CZipReader> reader = openReader(dir, "cp.zip");
            const std::vector<std::string> paths = walkPaths(*reader);
            ASSERT_EQ(paths.size(), 50u);
            // Entry 7 was stored as "n@1007"; after the patch and the decoding it reads "nü1007",
            // with ü as the UTF-8 bytes C3 BC.
            EXPECT_EQ(paths[7], "n\xc3\xbc" + std::to_string(1007));
            EXPECT_TRUE(reader->tryGoToFile(
                CURI(String(), String(paths[9]), nullptr, nullptr, nullptr, -1, nullptr, nullptr)));
        });
    }
    for (std::thread& thread : threads) thread.join();
}

} // namespace
} // namespace tessim::test
