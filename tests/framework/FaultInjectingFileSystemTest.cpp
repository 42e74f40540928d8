// Tests of the fault-injecting file system that the archive tests rely on: that it counts what
// it should, fails exactly the call it was told to, and otherwise changes nothing.

#include <framework/Errors.h>
#include <framework/LocalFileSystem.h>
#include <framework/MemoryFileSystem.h>

#include <tests/support/FaultInjectingFileSystem.h>
#include <tests/support/TestSupport.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using tessim::test::Bytes;
using tessim::test::CFaultInjectingFileSystem;
using tessim::test::Operation;
using tessim::test::TempDir;
using tessim::test::operationName;
using tessim::test::readBytes;
using tessim::test::toBytes;
using vesk::CError;
using vesk::CFileSystemError;
using vesk::CIOError;
using vesk::CMemoryFileSystem;
using vesk::CURI;
using vesk::IFileSystem;
using vesk::IInOutStream;
using vesk::P;
using vesk::String;

constexpr std::uint32_t Read = IFileSystem::AccessRead;
constexpr std::uint32_t ReadWrite = IFileSystem::AccessReadWrite;

// Returns a clone because the caught object ends with its handler. The result is null when the
// body throws nothing; exceptions that are not a CError pass through to the caller.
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

// Checks the exact shape of an injected error, so that a genuine failure from the inner file
// system can't be mistaken for one. The URI is the only property and there is no cause. Its fatal
// assertions end this helper but not the calling test.
void expectInjected(const P<CError>& error, Operation operation, const CURI& uri)
{
    ASSERT_TRUE(error) << "nothing was thrown";
    const auto* fileSystemError = dynamic_cast<const CFileSystemError*>(error.get());
    ASSERT_NE(fileSystemError, nullptr) << error->what();
    EXPECT_EQ(fileSystemError->getProblem(), CFileSystemError::IOFailed);
    EXPECT_EQ(error->getMessage().toUTF8(), std::string("injected ") + operationName(operation) + " failure");
    ASSERT_EQ(error->getProps().size(), 1u);
    EXPECT_EQ(error->getProps().entries()[0].first.toUTF8(), "uri");
    EXPECT_EQ(error->getProps().entries()[0].second.toUTF8(), uri.toString(true).toUTF8());
    EXPECT_FALSE(error->getCause());
}

class FaultInjectingFileSystemTest : public ::testing::Test {
protected:
    FaultInjectingFileSystemTest()
    {
        // Writes straight to the memory file system, past the fault-injecting wrapper, so
        // preparing the file adds nothing to the counts. All members are already initialized when
        // the constructor body runs.
        memory->writeFile(uri, toBytes("0123456789abcdef"));
    }

    P<IInOutStream> open(std::uint32_t access = ReadWrite) { return faulty->openStream(uri, access, 0); }

    const CURI uri{String("mem:/data/file.bin")};
    // Must be declared before the wrapper below, whose initializer uses it; members are
    // initialized in declaration order.
    P<CMemoryFileSystem> memory = vesk::makeNew<CMemoryFileSystem>();
    P<CFaultInjectingFileSystem> faulty = vesk::makeNew<CFaultInjectingFileSystem>(memory.get());
};

TEST_F(FaultInjectingFileSystemTest, CountsEachOperationByKind)
{
    // This open is itself counted, as the one Open in the table below.
    P<IInOutStream> stream = open();
    unsigned char buffer[4];
    const unsigned char data[2] = {'x', 'y'};
    (void)stream->read(buffer, 4);
    (void)stream->read(buffer, 4);
    (void)stream->readAvailable(buffer, 4);
    // Both overloads of write count as the same operation, just as readAvailable counts as a read.
    stream->write(data, 2, IInOutStream::None);
    stream->write(vesk::TConstBufferSlice<unsigned char>(data, 2));
    (void)stream->getPosition();
    stream->setPosition(1);
    (void)stream->getLength();
    // Not counted: these are not among the operations that can be made to fail.
    (void)stream->getURI();
    stream->flush();
    (void)stream->isAtEnd();
    (void)stream->flushWithBarrier();
    stream->close();

    const std::pair<Operation, std::int64_t> expected[] = {
        {Operation::Open, 1}, {Operation::Read, 3},      {Operation::Write, 2}, {Operation::Tell, 1},
        {Operation::Seek, 1}, {Operation::GetLength, 1}, {Operation::Close, 1},
    };
    std::int64_t sum = 0;
    for (const auto& [operation, count] : expected) {
        EXPECT_EQ(faulty->count(operation), count) << operationName(operation);
        sum += count;
    }
    // The total equals the sum of the listed kinds, so the uncounted calls above did not slip in
    // under some other kind.
    EXPECT_EQ(faulty->totalCount(), sum);
    EXPECT_FALSE(faulty->injected());
    // Three reads of 4 bytes leave the position at 12, and the two writes of "xy" then replace the
    // last four bytes, "cdef".
    EXPECT_EQ(memory->readFile(uri), toBytes("0123456789abxyxy"));
}

TEST_F(FaultInjectingFileSystemTest, EachOperationFailsOnceWithItsOwnMessage)
{
    unsigned char buffer[4];
    const unsigned char data[2] = {'x', 'y'};
    // Open and Close are missing here because they need a different setup; each has a test of its
    // own below.
    const std::pair<Operation, std::function<void(IInOutStream&)>> operations[] = {
        {Operation::Read, [&](IInOutStream& s) { (void)s.read(buffer, 4); }},
        {Operation::Write, [&](IInOutStream& s) { s.write(data, 2, IInOutStream::None); }},
        {Operation::Tell, [&](IInOutStream& s) { (void)s.getPosition(); }},
        {Operation::Seek, [&](IInOutStream& s) { s.setPosition(3); }},
        {Operation::GetLength, [&](IInOutStream& s) { (void)s.getLength(); }},
    };
    for (const auto& entry : operations) {
        const Operation operation = entry.first;
        const auto& call = entry.second;
        SCOPED_TRACE(operationName(operation));
        P<IInOutStream> stream = open();
        // Armed after the stream is open, and for the first matching call from now on.
        faulty->failNth(operation, 1);
        // Counts add up over the life of the wrapper and arming does not reset them, so the test
        // compares with the value just before the call.
        const std::int64_t before = faulty->count(operation);
        expectInjected(captureError([&] { call(*stream); }), operation, uri);
        EXPECT_EQ(faulty->count(operation), before + 1) << "a failed call counts";
        EXPECT_TRUE(faulty->injected());
        EXPECT_EQ(faulty->lastInjected(), operation);
        // The failed call never reached the inner stream, and the next one goes through.
        EXPECT_EQ(memory->readFile(uri), toBytes("0123456789abcdef"));
        // Arming works for one failure only, so repeating the same call without disarming
        // succeeds.
        EXPECT_NO_THROW(call(*stream));
        stream->close();
        // The successful write has changed the file, and the next row expects the original
        // contents again.
        memory->writeFile(uri, toBytes("0123456789abcdef"));
    }
}

TEST_F(FaultInjectingFileSystemTest, FailedOpenDoesNotReachTheInnerFileSystem)
{
    const CURI missing(String("mem:/data/new.bin"));
    faulty->failNth(Operation::Open, 1);
    expectInjected(captureError([&] { faulty->openStream(missing, ReadWrite, 0); }), Operation::Open, missing);
    EXPECT_FALSE(memory->exists(missing));
    // The same call now goes through and creates the file. This shows that its absence after the
    // first attempt came from the injected failure and not from the open mode.
    P<IInOutStream> stream = faulty->openStream(missing, ReadWrite, 0);
    EXPECT_TRUE(memory->exists(missing));
    stream->close();
}

TEST_F(FaultInjectingFileSystemTest, FailedCloseStillClosesTheInnerStream)
{
    // Uses a real directory, so that the bytes can be read back from disk independently of the
    // stream.
    TempDir directory;
    // The inner file system is created as a temporary, so after this statement only the wrapper
    // can keep it alive.
    P<CFaultInjectingFileSystem> local =
        vesk::makeNew<CFaultInjectingFileSystem>(vesk::makeNew<vesk::CLocalFileSystem>().get());
    const CURI fileURI = directory.uri("closed.bin");
    P<IInOutStream> stream = local->openStream(fileURI, ReadWrite, IFileSystem::OptionCreateOrTruncate);
    const Bytes data = toBytes("buffered until close");
    stream->write(data.data(), static_cast<std::int32_t>(data.size()), IInOutStream::None);
    local->failNth(Operation::Close, 1);
    expectInjected(captureError([&] { stream->close(); }), Operation::Close, fileURI);
    // The data has arrived on disk although close reported a failure: the inner stream was closed
    // first or regardless. Otherwise the file handle and buffered bytes would be left hanging
    // after each simulated failure.
    EXPECT_EQ(readBytes(directory.file("closed.bin")), data);
    const P<CError> after = captureError([&] { (void)stream->getLength(); });
    ASSERT_TRUE(after);
    ASSERT_NE(dynamic_cast<const CIOError*>(after.get()), nullptr) << after->what();
    // The inner stream's own Closed error comes through, which proves that it really was closed.
    // The static cast is valid because the assertion above has checked the type.
    EXPECT_EQ(static_cast<const CIOError&>(*after).getCode(), CIOError::Closed);
}

TEST_F(FaultInjectingFileSystemTest, NthReadFailsAndOnlyThatOne)
{
    P<IInOutStream> stream = open(Read);
    faulty->failNth(Operation::Read, 3);
    unsigned char buffer[2];
    EXPECT_EQ(stream->read(buffer, 2), 2);
    EXPECT_EQ(stream->read(buffer, 2), 2);
    expectInjected(captureError([&] { (void)stream->read(buffer, 2); }), Operation::Read, uri);
    EXPECT_EQ(stream->read(buffer, 2), 2);
    // The two good reads took "0123". The failed one consumed nothing, so the next read gives "45"
    // and not "67".
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 2), "45") << "the failed read moved the stream";
    EXPECT_TRUE(faulty->injected());
    stream->close();
}

TEST_F(FaultInjectingFileSystemTest, CountingStartsWhenArmed)
{
    P<IInOutStream> stream = open(Read);
    unsigned char buffer[1];
    for (int i = 0; i < 5; ++i) (void)stream->read(buffer, 1);
    // Five reads have already happened. The count for the failure starts here, so the sixth read
    // passes and the seventh fails, while the overall counter runs on to 7.
    faulty->failNth(Operation::Read, 2);
    EXPECT_NO_THROW((void)stream->read(buffer, 1));
    expectInjected(captureError([&] { (void)stream->read(buffer, 1); }), Operation::Read, uri);
    EXPECT_EQ(faulty->count(Operation::Read), 7);
    stream->close();
}

TEST_F(FaultInjectingFileSystemTest, FailAlwaysUntilDisarmed)
{
    P<IInOutStream> stream = open();
    faulty->failAlways(Operation::Write);
    const unsigned char data[1] = {'!'};
    // Unlike failNth, the failure does not wear off after the first hit.
    for (int i = 0; i < 3; ++i)
        expectInjected(captureError([&] { stream->write(data, 1, IInOutStream::None); }), Operation::Write, uri);
    EXPECT_NO_THROW((void)stream->getPosition()) << "other operations are not affected";
    faulty->disarm();
    EXPECT_NO_THROW(stream->write(data, 1, IInOutStream::None));
    stream->close();
    // The three failed writes did not move the position, so the one that succeeded after disarming
    // lands on byte 0.
    EXPECT_EQ(memory->readFile(uri), toBytes("!123456789abcdef"));
}

TEST_F(FaultInjectingFileSystemTest, ShortReadReturnsHalfAndTheNextReadContinues)
{
    P<IInOutStream> stream = open(Read);
    // A short read is not an error: the call returns normally with fewer bytes than asked for,
    // which callers must be able to handle.
    faulty->shortReadNth(2);
    unsigned char buffer[16];
    ASSERT_EQ(stream->read(buffer, 4), 4);
    // Asked for 8 bytes at position 4 but given half, "4567". The position moves by the 4 bytes
    // delivered, so the next read starts at "89ab" and nothing is skipped.
    ASSERT_EQ(stream->read(buffer, 8), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "4567");
    EXPECT_TRUE(faulty->injected());
    EXPECT_EQ(faulty->lastInjected(), Operation::Read);
    ASSERT_EQ(stream->read(buffer, 4), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 4), "89ab");
    // One byte left: a short read gives none of it, and it is still there afterwards.
    stream->setPosition(15);
    faulty->shortReadNth(1);
    // Half of the single remaining byte rounds down to 0. A result of 0 therefore doesn't prove
    // the end of the file here, and the following read still returns the "f".
    EXPECT_EQ(stream->read(buffer, 4), 0);
    EXPECT_EQ(stream->read(buffer, 4), 1);
    EXPECT_EQ(buffer[0], 'f');
    stream->close();
}

/// Walks N = 1, 2, ... over a fixed scenario, as the archive tests do: each N fails exactly the
/// Nth operation, and the walk ends at the first N that the scenario survives.
TEST_F(FaultInjectingFileSystemTest, SweepOverEveryOperationOfAScenario)
{
    std::vector<Operation> failedAt;
    // Opens its own stream on each run, so every pass begins with the same first operation
    // whatever happened to the previous one.
    auto scenario = [&] {
        P<IInOutStream> stream = faulty->openStream(uri, ReadWrite, 0); // 1 open
        unsigned char buffer[4];
        const unsigned char data[2] = {'x', 'y'};
        (void)stream->getLength();                // 2
        stream->setPosition(2);                   // 3
        (void)stream->read(buffer, 4);            // 4
        stream->write(data, 2, IInOutStream::None); // 5
        (void)stream->getPosition();              // 6
        stream->close();                          // 7
    };
    // A run without faults measures the length of the scenario. The difference is used because the
    // counter is never assumed to start at 0.
    const std::int64_t start = faulty->totalCount();
    scenario();
    const std::int64_t operations = faulty->totalCount() - start;
    ASSERT_EQ(operations, 7);

    std::int64_t n = 1;
    for (;; ++n) {
        // Arming again starts a new count and clears the record of the previous failure; without
        // that, the check below would stay true and the loop would not end at the right place.
        faulty->failNthOfAny(n);
        const P<CError> error = captureError(scenario);
        // With seven operations, N = 8 is never reached. The scenario then completes, nothing has
        // been injected, and no error may have been captured.
        if (!faulty->injected()) {
            EXPECT_FALSE(error) << error->what();
            break;
        }
        ASSERT_TRUE(error) << "n = " << n;
        failedAt.push_back(faulty->lastInjected());
        // A guard against an endless loop, should the wrapper go on reporting failures past the
        // end of the scenario.
        ASSERT_LT(n, 100) << "the sweep does not end";
    }
    EXPECT_EQ(n, operations + 1);
    const std::vector<Operation> expected = {Operation::Open, Operation::GetLength, Operation::Seek, Operation::Read,
                                             Operation::Write, Operation::Tell,     Operation::Close};
    // Each N hit a different call, in the order the scenario makes them, so no operation was
    // skipped or failed twice.
    EXPECT_EQ(failedAt, expected);
}

TEST_F(FaultInjectingFileSystemTest, CountsFromSeveralThreadsAndFailsExactlyOnce)
{
    constexpr int threads = 4;
    constexpr int callsEach = 2500;
    // All streams are opened up front on the main thread, one for each worker. The threads share
    // only the wrapper's counters, which are what is being tested.
    std::vector<P<IInOutStream>> streams;
    for (int i = 0; i < threads; ++i) streams.push_back(open(Read));
    const std::int64_t before = faulty->count(Operation::Tell);
    // Four threads make 10000 calls in all, so call 5000 falls in the middle of the run. Which
    // thread gets it is left open.
    faulty->failNth(Operation::Tell, 5000);
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        // The index is captured by value because the loop variable changes while the threads are
        // running.
        workers.emplace_back([&, i] {
            for (int call = 0; call < callsEach; ++call) {
                // An exception that left the thread function would terminate the program, so the
                // failure is caught and counted here.
                try {
                    (void)streams[static_cast<std::size_t>(i)]->getPosition();
                } catch (const CFileSystemError&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& worker : workers) worker.join();
    EXPECT_EQ(faulty->count(Operation::Tell) - before, threads * callsEach);
    // Exactly one thread may see the failure: 0 would mean that the trigger was missed, 2 that two
    // threads took the same count.
    EXPECT_EQ(failures.load(), 1);
    for (auto& stream : streams) stream->close();
}

TEST_F(FaultInjectingFileSystemTest, RefusesToArmForNoCall)
{
    // Calls are numbered from 1, so 0 and negative numbers name no call. Refusing them at once
    // keeps a test from waiting for a fault that can never happen.
    EXPECT_THROW(faulty->failNth(Operation::Read, 0), vesk::CInvalidArgError);
    EXPECT_THROW(faulty->shortReadNth(-1), vesk::CInvalidArgError);
}

} // namespace
