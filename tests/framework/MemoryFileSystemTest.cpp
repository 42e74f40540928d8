// Tests of CMemoryFileSystem's own behaviour. The stream contract that it shares with the local
// file system (access table, closed streams, the model-checked random run) is in
// LocalFileSystemTest.cpp, instantiated for every file system.

#include <framework/Errors.h>
#include <framework/MemoryFileSystem.h>

#include <tests/support/TestSupport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace {

using tessim::test::Bytes;
using tessim::test::randomBytes;
using tessim::test::toBytes;
using vesk::CError;
using vesk::CFileSystemError;
using vesk::CMemoryFileSystem;
using vesk::CURI;
using vesk::IFileSystem;
using vesk::IInOutStream;
using vesk::P;
using vesk::String;

// Checks CMemoryFileSystem first from one thread and then from several. Files are reached by two
// routes, the whole-file calls (writeFile, readFile, exists, remove) and the streams from
// openStream, and most tests write by one route and look by the other to show that both act on the
// same stored bytes. A stream brings its own position, while the bytes belong to the file and
// outlast its removal as long as a stream is open. Each test makes its own file system, so no
// names carry over.
constexpr std::uint32_t Read = IFileSystem::AccessRead;
constexpr std::uint32_t ReadWrite = IFileSystem::AccessReadWrite;

CURI uriOf(const char* text)
{
    return CURI(String(text));
}

// Null stands for "nothing was thrown", which expectNotFound reports as a failure. The clone is
// needed because the caught reference is no longer valid after the handler.
template <class F>
P<CError> captureError(F&& body)
{
    try {
        body();
    } catch (const CError& e) {
        return e.clone();
    }
    return nullptr;
}

// The text is fixed here and does not come from the system, so the whole message is compared and
// not only its start.
void expectNotFound(const P<CError>& error, const std::string& message, const CURI& uri)
{
    ASSERT_TRUE(error) << "nothing was thrown";
    const auto* fileSystemError = dynamic_cast<const CFileSystemError*>(error.get());
    ASSERT_NE(fileSystemError, nullptr) << error->what();
    EXPECT_EQ(fileSystemError->getProblem(), CFileSystemError::NotFound);
    EXPECT_EQ(error->getMessage().toUTF8(), message);
    // Must be an ASSERT, since the next lines index the first entry.
    ASSERT_EQ(error->getProps().size(), 1u);
    EXPECT_EQ(error->getProps().entries()[0].first.toUTF8(), "uri");
    EXPECT_EQ(error->getProps().entries()[0].second.toUTF8(), uri.toString(true).toUTF8());
}

// Starts at the current position. For "archive" the first read gives 7 bytes and the second gives
// 0, which ends the loop; longer files take several chunks of 64.
Bytes readAll(IInOutStream& stream)
{
    Bytes bytes;
    unsigned char chunk[64];
    std::int32_t got;
    while ((got = stream.read(chunk, sizeof chunk)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    return bytes;
}

void writeAll(IInOutStream& stream, const Bytes& bytes)
{
    stream.write(bytes.data(), static_cast<std::int32_t>(bytes.size()), IInOutStream::None);
}

TEST(MemoryFileSystemTest, FilesAreKeyedByTheNormalisedURI)
{
    P<CMemoryFileSystem> fileSystem = vesk::makeNew<CMemoryFileSystem>();
    // The "." segment disappears and "sub/.." cancels out, which leaves mem:/dir/a.zip as the key.
    fileSystem->writeFile(uriOf("mem:/dir/./sub/../a.zip"), toBytes("archive"));
    EXPECT_TRUE(fileSystem->exists(uriOf("mem:/dir/a.zip")));
    // The scheme is compared without regard to case, the path with it, and the scheme is part of
    // the key.
    EXPECT_TRUE(fileSystem->exists(uriOf("MEM:/dir/a.zip")));
    EXPECT_FALSE(fileSystem->exists(uriOf("mem:/dir/A.zip")));
    EXPECT_FALSE(fileSystem->exists(uriOf("other:/dir/a.zip")));

    P<IInOutStream> stream = fileSystem->openStream(uriOf("mem:/dir/a.zip"), Read, 0);
    EXPECT_EQ(readAll(*stream), toBytes("archive"));
    // The stream keeps the URI it was opened with.
    EXPECT_EQ(stream->getURI(), uriOf("mem:/dir/a.zip"));
    stream->close();
}

TEST(MemoryFileSystemTest, MissingFilesAreNotFound)
{
    P<CMemoryFileSystem> fileSystem = vesk::makeNew<CMemoryFileSystem>();
    const CURI uri = uriOf("mem:/missing.zip");
    // Opening for reading with no options does not create the file, whereas ReadWrite with no
    // options does, as the tests below rely on.
    expectNotFound(captureError([&] { fileSystem->openStream(uri, Read, 0); }),
                   "Cannot open file: No such file or directory", uri);
    expectNotFound(captureError([&] { (void)fileSystem->readFile(uri); }),
                   "Cannot read file: No such file or directory", uri);
    // Neither failed call may leave an empty entry behind.
    EXPECT_FALSE(fileSystem->exists(uri));
}

TEST(MemoryFileSystemTest, RemovedFileStaysReadableThroughOpenStreams)
{
    P<CMemoryFileSystem> fileSystem = vesk::makeNew<CMemoryFileSystem>();
    const CURI uri = uriOf("mem:/gone.bin");
    fileSystem->writeFile(uri, toBytes("still here"));
    P<IInOutStream> stream = fileSystem->openStream(uri, ReadWrite, 0);
    // Takes away only the name; the open stream keeps the bytes.
    fileSystem->remove(uri);
    EXPECT_FALSE(fileSystem->exists(uri));
    expectNotFound(captureError([&] { fileSystem->openStream(uri, Read, 0); }),
                   "Cannot open file: No such file or directory", uri);
    EXPECT_EQ(readAll(*stream), toBytes("still here"));
    // The read left the position at 10, the end of "still here", so this extends the nameless
    // file. Neither the write nor the close may register the name again.
    writeAll(*stream, toBytes("!"));
    stream->close();
    EXPECT_FALSE(fileSystem->exists(uri)) << "a stream on a removed file brought it back";
    fileSystem->remove(uri); // removing what is not there does nothing
}

TEST(MemoryFileSystemTest, StreamsOnOneFileShareBytesButNotPositions)
{
    P<CMemoryFileSystem> fileSystem = vesk::makeNew<CMemoryFileSystem>();
    const CURI uri = uriOf("mem:/shared.bin");
    // Creates the file, so it has to come before the read-only open, which would not.
    P<IInOutStream> first = fileSystem->openStream(uri, ReadWrite, 0);
    P<IInOutStream> second = fileSystem->openStream(uri, Read, 0);
    writeAll(*first, toBytes("hello world"));
    EXPECT_EQ(first->getPosition(), 11);
    EXPECT_EQ(second->getPosition(), 0);
    EXPECT_EQ(second->getLength(), 11);
    unsigned char buffer[5];
    ASSERT_EQ(second->read(buffer, 5), 5);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "hello");

    // Truncation through a third open is seen by both, and so is a replacement by writeFile.
    P<IInOutStream> third = fileSystem->openStream(uri, ReadWrite, IFileSystem::OptionCreateOrTruncate);
    EXPECT_EQ(first->getLength(), 0);
    // The second stream still stands at 5, now past the end of an empty file. Reading there gives
    // 0 bytes and is no error.
    EXPECT_EQ(second->read(buffer, 5), 0);
    fileSystem->writeFile(uri, toBytes("replaced"));
    EXPECT_EQ(third->getLength(), 8);
    // From position 5 the read would return only "ced".
    second->setPosition(0);
    EXPECT_EQ(readAll(*second), toBytes("replaced"));
    first->close();
    second->close();
    third->close();
}

TEST(MemoryFileSystemTest, WritingPastTheEndFillsTheGapWithZeros)
{
    P<CMemoryFileSystem> fileSystem = vesk::makeNew<CMemoryFileSystem>();
    const CURI uri = uriOf("mem:/gap.bin");
    P<IInOutStream> stream = fileSystem->openStream(uri, ReadWrite, 0);
    writeAll(*stream, toBytes("ab"));
    // The length is 2 at this point, so the write that follows has to supply 99998 zeros, at
    // offsets 2 to 99999.
    stream->setPosition(100000);
    writeAll(*stream, toBytes("z"));
    EXPECT_EQ(stream->getLength(), 100001);
    stream->close();
    Bytes expected(100001, 0);
    expected[0] = 'a';
    expected[1] = 'b';
    expected[100000] = 'z';
    EXPECT_EQ(fileSystem->readFile(uri), expected);
}

TEST(MemoryFileSystemTest, ReadFileReturnsACopy)
{
    P<CMemoryFileSystem> fileSystem = vesk::makeNew<CMemoryFileSystem>();
    const CURI uri = uriOf("mem:/copy.bin");
    fileSystem->writeFile(uri, toBytes("abc"));
    Bytes copy = fileSystem->readFile(uri);
    copy[0] = 'X';
    EXPECT_EQ(fileSystem->readFile(uri), toBytes("abc"));
}

/// Two threads write interleaved blocks of one file through two streams and read their own
/// blocks back while a third measures the length; every byte must end where its writer put it.
TEST(MemoryFileSystemTest, StreamsOnOneFileFromSeveralThreads)
{
    P<CMemoryFileSystem> fileSystem = vesk::makeNew<CMemoryFileSystem>();
    const CURI uri = uriOf("mem:/threads.bin");
    constexpr int blocks = 2000;
    constexpr int blockSize = 61;
    // The threads only count what goes wrong, and the main thread checks the total once they have
    // been joined.
    std::atomic<int> mismatches{0};
    std::atomic<bool> done{false};

    // Parity 0 takes blocks 0, 2, up to 1998 and parity 1 takes 1, 3, up to 1999. No byte has two
    // writers, yet every block borders on one of the other thread's. If block 1 arrives before
    // block 0, bytes 0 to 60 are first a gap of zeros that block 0 must then replace.
    auto writer = [&](int parity) {
        P<IInOutStream> stream = fileSystem->openStream(uri, ReadWrite, 0);
        for (int block = parity; block < blocks; block += 2) {
            // The block number is the seed, so the final check can produce the same bytes again
            // without keeping them.
            const Bytes data = randomBytes(blockSize, static_cast<unsigned>(block));
            stream->setPosition(std::int64_t(block) * blockSize);
            writeAll(*stream, data);
            Bytes back(blockSize);
            // The write moved the position to the end of the block, so it has to go back before
            // the read.
            stream->setPosition(std::int64_t(block) * blockSize);
            if (stream->read(back.data(), blockSize) != blockSize || back != data) ++mismatches;
        }
        stream->close();
    };
    std::thread measurer([&] {
        // This thread may run before either writer has created the file, so the open must succeed
        // in any order.
        P<IInOutStream> stream = fileSystem->openStream(uri, Read, 4);
        std::int64_t last = 0;
        while (!done) {
            const std::int64_t length = stream->getLength();
            // Nobody truncates the file, so its length may grow or stand still but never shrink.
            if (length < last) ++mismatches;
            last = length;
        }
        stream->close();
    });
    std::thread even(writer, 0);
    std::thread odd(writer, 1);
    even.join();
    odd.join();
    // Has to stand between the joins: set earlier, it would stop the measuring while writers still
    // run; set after measurer.join(), it would never be reached, as the loop waits for it.
    done = true;
    measurer.join();

    EXPECT_EQ(mismatches.load(), 0);
    const Bytes content = fileSystem->readFile(uri);
    // 2000 blocks of 61 bytes are 122000. The loop below compares at fixed offsets and would run
    // past the end of a shorter result.
    ASSERT_EQ(content.size(), std::size_t(blocks) * blockSize);
    for (int block = 0; block < blocks; ++block) {
        const Bytes expected = randomBytes(blockSize, static_cast<unsigned>(block));
        // Block 3, for example, begins at byte 183.
        ASSERT_TRUE(std::equal(expected.begin(), expected.end(), content.begin() + std::ptrdiff_t(block) * blockSize))
            << "block " << block;
    }
}

TEST(MemoryFileSystemTest, OpeningAndRemovingFromSeveralThreads)
{
    P<CMemoryFileSystem> fileSystem = vesk::makeNew<CMemoryFileSystem>();
    auto worker = [&](int id) {
        for (int round = 0; round < 300; ++round) {
            // The id gives each thread seven names of its own, so the threads compete for the file
            // system's table of files but not for contents, and each must read back exactly what
            // it wrote.
            const CURI uri(String("mem:/t" + std::to_string(id) + "/" + std::to_string(round % 7)));
            P<IInOutStream> stream = fileSystem->openStream(uri, ReadWrite, IFileSystem::OptionCreateOrTruncate);
            writeAll(*stream, toBytes(std::to_string(round)));
            stream->close();
            if (fileSystem->readFile(uri) != toBytes(std::to_string(round))) ADD_FAILURE() << "round " << round;
            // Lets later rounds meet both cases. Round 0 removes name 0, round 7 creates it again
            // and leaves it, and round 14 finds it there and truncates it.
            if (round % 3 == 0) fileSystem->remove(uri);
        }
    };
    std::vector<std::thread> threads;
    for (int id = 0; id < 4; ++id) threads.emplace_back(worker, id);
    // The workers hold the file system by reference, so they must finish before it goes out of
    // scope.
    for (auto& thread : threads) thread.join();
}

} // namespace
