// Many threads on one reader and on one writer, in rounds that each end with the reader's or
// the writer's close racing the streams that are still being read or written. Run under
// ThreadSanitizer (label concurrency): no race, no deadlock, no use after free; and every
// operation either does its work correctly or is refused with one of the documented errors.
//
// The threads keep to the library's rules: the operations that take the object's lock
// (nextFile, tryGoToFile, close, beginAddFile and the streams' read, write and close) run on any
// thread at any time; those that take none (openCurrentFileStream and the reader's accessors)
// run under a lock of the caller's that the positioning and the reader's close share. Each round
// runs for a fixed short time, so the test is bounded however fast the machine is.

#include "ZipReaderFixtures.h"
#include "ZipWriterTestHelpers.h"
#include "support/TestSupport.h"

#include <archive/ZipReader.h>
#include <archive/ZipWriter.h>

#include <framework/LocalFileSystem.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <random>
#include <thread>

namespace tessim::test {
namespace {

using Clock = std::chrono::steady_clock;
using vesk::CError;
using vesk::CURI;
using vesk::IInStream;
using vesk::IOutStream;
using vesk::P;
using vesk::String;

constexpr int threadCount = 8;
constexpr int roundCount = 6;
constexpr auto roundTime = std::chrono::milliseconds(250);

/// True when `error` (or its cause) carries one of `messages`.
bool saysOneOf(const CError& error, std::initializer_list<const char*> messages)
{
    for (const CError* e = &error; e != nullptr; e = e->getCause().get())
        for (const char* message : messages)
            if (e->getMessage().toUTF8() == message) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------

class ReaderStress : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override
    {
        TESSIM_REQUIRE_TOOL("python3");
        for (int i = 0; i < 30; ++i) {
            const std::string name = "d" + std::to_string(i % 4) + "/e" + std::to_string(i);
            contents[name] = i % 3 == 0 ? randomBytes(2000 + 700 * static_cast<std::size_t>(i), static_cast<unsigned>(i))
                                        : compressibleBytes(5000 + 3000 * static_cast<std::size_t>(i), static_cast<unsigned>(i));
        }
        const bool encrypted = *GetParam() != '\0';
        std::vector<PyEntry> entries;
        for (const auto& [name, data] : contents)
            entries.push_back({name, data, entries.size() % 2 ? PyEntry::Stored : PyEntry::Deflated});
        writeZipWithPython(dir.file("a.zip"), entries);
        if (encrypted) {
            // The same entries, encrypted by Info-ZIP, which the reader decrypts itself.
            TESSIM_REQUIRE_TOOL("zip");
            for (const auto& [name, data] : contents) writeBytes(dir.file("src/" + name), data);
            std::remove(dir.file("a.zip").c_str());
            runOrFail("zip -q -r -D -P pw ../a.zip d0 d1 d2 d3", dir.file("src"));
        }
    }

    std::map<std::string, Bytes> contents;
    TempDir dir;
};

TEST_P(ReaderStress, ThreadsShareOneReaderUntilItIsClosedUnderThem)
{
    const char* const stillOpen[] = {"CZipReader cannot advance to next file because the current file is still open.",
                                     "CZipReader cannot advance to another file because the current file is still open."};
    std::vector<std::string> names;
    for (const auto& entry : contents) names.push_back(entry.first);
    std::atomic<long> entriesRead{0};
    std::atomic<long> refusals{0};
    std::atomic<long> cutByClose{0};

    for (int round = 0; round < roundCount; ++round) {
        P<CZipReader> reader = openReader(dir, "a.zip", GetParam());
        std::mutex callerLock; // for the operations that take no lock of the reader's
        std::atomic<bool> closed{false};
        const auto deadline = Clock::now() + roundTime;

        auto work = [&](unsigned seed) {
            std::mt19937 random(seed);
            Bytes piece(1 + random() % 9000);
            while (!closed) {
                P<IInStream> stream;
                std::string name;
                try {
                    {
                        std::lock_guard<std::mutex> lock(callerLock);
                        bool found;
                        if (random() % 3 == 0) {
                            found = reader->nextFile();
                        } else {
                            found = reader->tryGoToFile(CURI(String(names[random() % names.size()])));
                        }
                        if (!found) continue;
                        name = reader->getCurrentFileRelativeURI().getPath().toUTF8();
                        EXPECT_EQ(reader->getCurrentFileUncompressedSize(),
                                  static_cast<std::int64_t>(contents.at(name).size()));
                        stream = reader->openCurrentFileStream();
                    }
                    // Read without the caller's lock: other threads position (and are refused)
                    // or close the reader meanwhile.
                    Bytes data;
                    for (;;) {
                        const std::int32_t got = stream->read(piece.data(), static_cast<std::int32_t>(piece.size()));
                        data.insert(data.end(), piece.begin(), piece.begin() + got);
                        if (got < static_cast<std::int32_t>(piece.size())) break;
                        if (random() % 16 == 0) std::this_thread::yield();
                    }
                    stream->close();
                    EXPECT_TRUE(data == contents.at(name)) << name;
                    ++entriesRead;
                } catch (const CError& error) {
                    if (saysOneOf(error, {stillOpen[0], stillOpen[1]})) {
                        ++refusals;
                    } else if (saysOneOf(error, {"ZIP file already closed",
                                                 "Cannot read file in ZIP archive - archive has already been closed",
                                                 "Cannot close file in ZIP archive - archive has already been closed"})) {
                        ++cutByClose;
                    } else {
                        ADD_FAILURE() << describe(error);
                    }
                    if (stream) {
                        try {
                            stream->close();
                        } catch (const CError& again) {
                            EXPECT_TRUE(saysOneOf(again, {"Cannot close file in ZIP archive - archive has already been closed"}))
                                << describe(again);
                        }
                    }
                    std::this_thread::yield();
                }
            }
        };

        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t) threads.emplace_back(work, static_cast<unsigned>(round * 100 + t));
        std::this_thread::sleep_until(deadline);
        {
            // The reader's close takes its own lock; the caller's keeps it apart from
            // openCurrentFileStream, which takes none.
            std::lock_guard<std::mutex> lock(callerLock);
            reader->close();
            closed = true;
        }
        for (std::thread& thread : threads) thread.join();
        EXPECT_NO_THROW(reader->close());
        // The streams hold the reader until they close: releasing it last destroys it here.
        reader.reset();
    }
    EXPECT_GT(entriesRead.load(), 0);
    std::cout << entriesRead << " entries read whole, " << refusals << " moves refused while a stream was open, "
              << cutByClose << " reads cut by the reader's close, in " << roundCount << " rounds of " << threadCount
              << " threads" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(, ReaderStress, ::testing::Values("", "pw"),
                         [](const auto& info) { return std::string(*info.param ? "Encrypted" : "Plain"); });

// ---------------------------------------------------------------------------------------------

/// What one thread wrote: each entry's name and the bytes that its stream accepted.
struct Written {
    std::string name;
    Bytes data;
};

class WriterStress : public ::testing::TestWithParam<const char*> {};

TEST_P(WriterStress, ThreadsShareOneWriterUntilItIsClosedUnderThem)
{
    TESSIM_REQUIRE_TOOL("python3");
    const char* const entryOpen =
        "Internal error: CZipWriter::beginAddFile called before previous added file was finished.";
    long entriesWritten = 0;
    long refusalsSeen = 0;
    // A stream released after the writer's close cannot finish its entry (the close did):
    // its destructor reports that, which is all it may do.
    DestructorReports reports;

    for (int round = 0; round < roundCount / 2; ++round) {
        TempDir dir;
        P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
        P<CZipWriter> writer = vesk::makeNew<CZipWriter>(fileSystem.get(), dir.uri("a.zip"), String(GetParam()),
                                                         CZipWriter::BestSpeed);
        std::atomic<bool> closed{false};
        std::atomic<long> refusals{0};
        std::vector<std::vector<Written>> written(threadCount);
        const auto deadline = Clock::now() + roundTime;

        auto work = [&](int t) {
            std::mt19937 random(static_cast<unsigned>(round * 100 + t));
            for (int i = 0; !closed; ++i) {
                const std::string name = "t" + std::to_string(t) + "/e" + std::to_string(i);
                const Bytes data = random() % 2 ? compressibleBytes(1000 + random() % 30000, random())
                                                : randomBytes(random() % 8000, random());
                P<IOutStream> stream;
                try {
                    stream = writer->beginAddFile(CURI(String(name)), {});
                } catch (const CError& error) {
                    if (saysOneOf(error, {entryOpen})) ++refusals;
                    else EXPECT_TRUE(saysOneOf(error, {"ZIP file already closed"})) << describe(error);
                    std::this_thread::yield();
                    continue;
                }
                written[static_cast<std::size_t>(t)].push_back({name, {}});
                Bytes& accepted = written[static_cast<std::size_t>(t)].back().data;
                try {
                    for (std::size_t at = 0; at < data.size();) {
                        const std::size_t piece = std::min<std::size_t>(1 + random() % 4000, data.size() - at);
                        stream->write(data.data() + at, static_cast<std::int32_t>(piece), 0);
                        accepted.insert(accepted.end(), data.begin() + static_cast<std::ptrdiff_t>(at),
                                        data.begin() + static_cast<std::ptrdiff_t>(at + piece));
                        at += piece;
                        if (random() % 8 == 0) std::this_thread::yield();
                    }
                    if (random() % 2) stream->close();
                    else stream.reset(); // released: the destructor finishes the entry
                } catch (const CError& error) {
                    // Only the writer's close stops a stream; the entry keeps what was accepted.
                    EXPECT_TRUE(saysOneOf(error, {"Cannot write file in ZIP archive - archive has already been closed",
                                                  "Cannot close file in ZIP archive - archive has already been closed"}))
                        << describe(error);
                    EXPECT_NO_THROW(stream->close());
                }
            }
        };

        std::vector<std::thread> threads;
        for (int t = 0; t < threadCount; ++t) threads.emplace_back(work, t);
        std::this_thread::sleep_until(deadline);
        writer->close();
        closed = true;
        for (std::thread& thread : threads) thread.join();
        EXPECT_NO_THROW(writer->close());
        writer.reset();

        // Every entry begun is in the archive with exactly the bytes that its stream accepted,
        // the one cut by the close included.
        std::map<std::string, const Bytes*> expected;
        for (const auto& perThread : written)
            for (const Written& entry : perThread) expected[entry.name] = &entry.data;
        // Info-ZIP checks every CRC; the reader compares every byte (Python's decryption would
        // take seconds for this many entries).
        if (haveTool("unzip")) {
            const std::string pw = *GetParam() ? std::string("-P ") + GetParam() + " " : std::string();
            const CommandResult unzip = run("unzip -tqq " + pw + shellQuote(dir.file("a.zip")));
            EXPECT_EQ(unzip.exitCode, 0) << unzip.output;
        }
        P<CZipReader> reader = openReader(dir, "a.zip", GetParam());
        std::size_t seen = 0;
        while (reader->nextFile()) {
            const std::string name = reader->getCurrentFileRelativeURI().getPath().toUTF8();
            ASSERT_EQ(expected.count(name), 1u) << name;
            EXPECT_TRUE(readToEnd(*reader->openCurrentFileStream(), 65536) == *expected[name]) << name;
            ++seen;
        }
        EXPECT_EQ(seen, expected.size());
        entriesWritten += static_cast<long>(expected.size());
        refusalsSeen += refusals;
    }
    for (const DestructorReports::Report& report : reports.reports())
        EXPECT_NE(report.what.find("Cannot close file in ZIP archive - archive has already been closed"), std::string::npos)
            << report.what;
    EXPECT_GT(entriesWritten, 0);
    std::cout << entriesWritten << " entries written, " << refusalsSeen << " beginAddFile refused while an entry was open, in "
              << roundCount / 2 << " rounds of " << threadCount << " threads" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(, WriterStress, ::testing::Values("", "pw"),
                         [](const auto& info) { return std::string(*info.param ? "Encrypted" : "Plain"); });

} // namespace
} // namespace tessim::test
