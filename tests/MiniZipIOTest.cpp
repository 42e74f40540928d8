// The minizip I/O adapter: its callbacks' behaviours, driven through the table it hands minizip,
// over the in-memory and fault-injecting file systems; and minizip itself reading a real archive
// through it.

#include <archive/MiniZipIO.h>

#include <framework/LocalFileSystem.h>
#include <framework/MemoryFileSystem.h>

#include "support/FaultInjectingFileSystem.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <unzip.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <map>

namespace tessim::test {
namespace {

using vesk::CURI;
using vesk::P;
using vesk::String;

// The one URI that nearly all tests here open; it is also the default of Table::open. Each test,
// and each scope of the mode test, makes its own memory file system, so what one writes under this
// URI is not seen by another.
const CURI fileURI(String("mem:///data/file.bin"));

// The bytes vary, so a read from the wrong offset shows up in a comparison. Tests that compare
// contents take them from readFile before they write, instead of building them again.
P<vesk::CMemoryFileSystem> memoryWithFile(std::size_t size)
{
    P<vesk::CMemoryFileSystem> fileSystem = vesk::makeNew<vesk::CMemoryFileSystem>();
    fileSystem->writeFile(fileURI, randomBytes(size, 7));
    return fileSystem;
}

/// Calls the adapter's callbacks as minizip would.
struct Table {
    // Both members are references: `f` is the adapter's own table, so a short-lived Table works as
    // well as a kept one, but it must not outlive its adapter. Handles that open returns are not
    // closed by Table; the test has to close them.
    CMiniZipIO& io;
    zlib_filefunc64_def& f;
    explicit Table(CMiniZipIO& adapter) : io(adapter), f(*adapter.getFuncs()) {}

    void* open(int mode, const CURI& uri = fileURI)
    {
        // The callback gets the URI as text and must parse it again. The temporary UTF-8 string
        // lives until the end of this full expression, so the pointer is good only during the
        // call.
        return f.zopen64_file(f.opaque, uri.toString(true).toUTF8().c_str(), mode);
    }
    uLong read(void* s, void* buffer, uLong size) { return f.zread_file(f.opaque, s, buffer, size); }
    uLong write(void* s, const void* buffer, uLong size) { return f.zwrite_file(f.opaque, s, buffer, size); }
    ZPOS64_T tell(void* s) { return f.ztell64_file(f.opaque, s); }
    // `offset` is unsigned, so a move backwards is passed as its value modulo 2^64: -10 becomes
    // 2^64 - 10.
    long seek(void* s, ZPOS64_T offset, int origin) { return f.zseek64_file(f.opaque, s, offset, origin); }
    int close(void* s) { return f.zclose_file(f.opaque, s); }
    int testError(void* s) { return f.zerror_file(f.opaque, s); }
};

// Minizip's mode bits under short names, to be combined in the tables below: R | W | E is 1 + 2 +
// 4 = 7.
constexpr int R = ZLIB_FILEFUNC_MODE_READ, W = ZLIB_FILEFUNC_MODE_WRITE,
              E = ZLIB_FILEFUNC_MODE_EXISTING, C = ZLIB_FILEFUNC_MODE_CREATE;

TEST(MiniZipIOTest, TableHoldsTheCallbacksAndPointsToItsAdapter)
{
    P<vesk::CMemoryFileSystem> memory = memoryWithFile(100);
    // Taken before any write, so it stays the reference for the bytes that the patch must leave
    // alone.
    const Bytes original = memory->readFile(fileURI);
    // Counts the calls of each operation and passes them on to `memory`. The test's own checks
    // read `memory` directly and so do not disturb the counts.
    P<CFaultInjectingFileSystem> counted = vesk::makeNew<CFaultInjectingFileSystem>(memory.get());
    CMiniZipIO io(counted.get());
    zlib_filefunc64_def* funcs = io.getFuncs();
    EXPECT_EQ(funcs, io.getFuncs()) << "the adapter's own table, not a copy";
    ASSERT_EQ(funcs->opaque, &io);
    EXPECT_EQ(io.getLastError(), nullptr);

    // Each member, called through the table, does its own job on one handle: its answer shows the
    // work, and exactly one call of its own kind reaches the file system or the stream (none for
    // zerror_file). A member holding another's callback fails its row.
    Table t(io);
    void* s = nullptr;
    Bytes buffer(8);
    const Bytes patch = toBytes("WXYZ");
    const auto bytesOf = [&](std::size_t from, std::size_t count) {
        return Bytes(original.begin() + static_cast<std::ptrdiff_t>(from),
                     original.begin() + static_cast<std::ptrdiff_t>(from + count));
    };
    // The steps share `s`, `buffer` and the stream's position, so their order matters: the read
    // moves from 0 to 6, the write fills 6 to 9, the seek goes back to 4 and the second read
    // covers 4 to 11. The failing read comes late because it marks the handle for good, and the
    // close is last because it ends the handle.
    const struct {
        const char* call;
        Operation reaches; // Count: nothing
        std::function<void()> callAndCheck;
    } steps[] = {
        {"zopen64_file opens the file through the file system", Operation::Open,
         [&] { s = t.open(R | W | E); }},
        {"zread_file reads from the start", Operation::Read,
         [&] {
             EXPECT_EQ(t.read(s, buffer.data(), 6), 6u);
             EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + 6), bytesOf(0, 6));
         }},
        {"ztell64_file tells the position after the read", Operation::Tell, [&] { EXPECT_EQ(t.tell(s), 6u); }},
        {"zwrite_file writes there", Operation::Write, [&] { EXPECT_EQ(t.write(s, patch.data(), 4), 4u); }},
        {"zseek64_file moves back", Operation::Seek, [&] { EXPECT_EQ(t.seek(s, 4, ZLIB_FILEFUNC_SEEK_SET), 0); }},
        {"zread_file reads from the seek's target, over the written bytes", Operation::Read,
         [&] {
             EXPECT_EQ(t.read(s, buffer.data(), 8), 8u);
             // Eight bytes from offset 4: two original ones (4 and 5), the four patched ones (6 to
             // 9) and two original ones (10 and 11). A seek or write that landed one byte off
             // would change this mix.
             Bytes expected = bytesOf(4, 2);
             expected.insert(expected.end(), patch.begin(), patch.end());
             const Bytes after = bytesOf(10, 2);
             expected.insert(expected.end(), after.begin(), after.end());
             EXPECT_EQ(buffer, expected);
         }},
        {"zerror_file reports a sound handle", Operation::Count, [&] { EXPECT_EQ(t.testError(s), 0); }},
        {"zread_file fails", Operation::Read,
         [&] {
             // The step still expects one Read to be counted, so a call that is made to fail
             // counts too. Only reads fail here; the fault is lifted before the checks.
             counted->failAlways(Operation::Read);
             EXPECT_EQ(t.read(s, buffer.data(), 8), 0u);
             counted->disarm();
             // Guards the dereference below. Inside a lambda, an ASSERT returns from the lambda
             // only, so the loop over the steps goes on after it.
             ASSERT_NE(io.getLastError(), nullptr);
             EXPECT_EQ(io.getLastError()->getMessage(), String("injected read failure"));
         }},
        {"zerror_file reports the failed handle", Operation::Count, [&] { EXPECT_EQ(t.testError(s), 1); }},
        {"zclose_file closes the stream", Operation::Close, [&] { EXPECT_EQ(t.close(s), 0); }},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(step.call);
        // The counters run on from step to step, so each step is judged by the difference.
        // Operation::Count is the number of real operations and equals none of them: a step that
        // names it must leave every difference at 0.
        std::int64_t before[static_cast<int>(Operation::Count)];
        for (int op = 0; op < static_cast<int>(Operation::Count); ++op) before[op] = counted->count(Operation(op));
        step.callAndCheck();
        // Matters after the first step, where a failed open would leave `s` null for all callbacks
        // that follow. Closing does not reset `s`, so the check also holds after the last step.
        ASSERT_NE(s, nullptr) << (io.getLastError() ? io.getLastError()->what() : "");
        // Asserted: after a wrong callback, the handle may be gone.
        for (int op = 0; op < static_cast<int>(Operation::Count); ++op)
            ASSERT_EQ(counted->count(Operation(op)) - before[op], Operation(op) == step.reaches ? 1 : 0)
                << operationName(Operation(op)) << " calls";
    }
    // The patch starts at 6, where the first read ended. The comparison covers the whole file, so
    // a changed length or a stray byte fails as well.
    Bytes written = original;
    std::copy(patch.begin(), patch.end(), written.begin() + 6);
    EXPECT_EQ(memory->readFile(fileURI), written) << "the file that was opened holds the write";
}

// Each mode is told apart by what the file system did: whether a missing file was created,
// whether an existing one was truncated, and whether the stream can write.
struct ModeCase {
    // Becomes the last part of the test's name, so it must be unique in the list and made of
    // letters and digits.
    const char* name;
    int mode;
    bool opensMissingFile; // missing file: created (true) or refused (false)
    bool truncates;        // existing 10-byte file: emptied
    // When false, a write must answer 0 and mark the handle, so that testError answers 1.
    bool writable;
};

class MiniZipIOModeTest : public ::testing::TestWithParam<ModeCase> {};

// Runs each mode twice, on fresh file systems: first over an existing file of 10 bytes, then where
// the file is missing. One run could not tell "creates" from "truncates": R | W | C does both, R |
// W | E only creates.
TEST_P(MiniZipIOModeTest, ModeSelectsAccessAndOptions)
{
    const ModeCase& c = GetParam();
    {
        P<vesk::CMemoryFileSystem> fileSystem = memoryWithFile(10);
        CMiniZipIO io(fileSystem.get());
        Table t(io);
        void* s = t.open(c.mode);
        ASSERT_NE(s, nullptr) << (io.getLastError() ? io.getLastError()->what() : "");
        // At the end of the file, tell gives its length: 10 if the contents were kept, 0 if
        // opening emptied it.
        ASSERT_EQ(t.seek(s, 0, ZLIB_FILEFUNC_SEEK_END), 0);
        EXPECT_EQ(t.tell(s), c.truncates ? 0u : 10u);
        const char byte = 'x';
        EXPECT_EQ(t.write(s, &byte, 1), c.writable ? 1u : 0u);
        // A refused write marks the handle just as a failed one does, yet closing it still
        // succeeds.
        EXPECT_EQ(t.testError(s), c.writable ? 0 : 1);
        EXPECT_EQ(t.close(s), 0);
    }
    {
        P<vesk::CMemoryFileSystem> fileSystem = vesk::makeNew<vesk::CMemoryFileSystem>();
        CMiniZipIO io(fileSystem.get());
        Table t(io);
        void* s = t.open(c.mode);
        EXPECT_EQ(s != nullptr, c.opensMissingFile);
        // Looks at the file system itself: a refused open must not leave an empty file behind, and
        // R | C must create one although its stream cannot write.
        EXPECT_EQ(fileSystem->exists(fileURI), c.opensMissingFile);
        if (s) EXPECT_EQ(t.close(s), 0);
        else EXPECT_NE(io.getLastError(), nullptr);
    }
}

// The rows show which bits matter. E changes nothing (R and R | E agree), W without R acts like
// both together, and no bits at all act like W. C truncates only when the mode can write: R | C
// creates a missing file but keeps an existing one.
INSTANTIATE_TEST_SUITE_P(Modes, MiniZipIOModeTest, ::testing::Values(
    // read only, access 1, options 0: existing files only
    ModeCase{"ReadExisting", R | E, false, false, false},
    ModeCase{"Read", R, false, false, false},
    // read only with create, access 1, options 4: a missing file is created, nothing is written
    ModeCase{"ReadCreate", R | C, true, false, false},
    // read and write, access 3, options 0: never truncates, creates a missing file
    ModeCase{"ReadWriteExisting", R | W | E, true, false, true},
    ModeCase{"NoBits", 0, true, false, true},
    ModeCase{"WriteOnly", W, true, false, true},
    // read and write with create, access 3, options 2: creates or truncates
    ModeCase{"ReadWriteCreate", R | W | C, true, true, true},
    ModeCase{"WriteCreate", W | C, true, true, true}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// A callback can only answer null, so the reason for a failed open has to be fetched from
// getLastError. The cast succeeds only if the captured error kept its dynamic type, which callers
// need to reach getProblem.
TEST(MiniZipIOTest, OpenFailureIsCapturedWithItsOwnType)
{
    P<vesk::CMemoryFileSystem> memory = memoryWithFile(10);
    P<CFaultInjectingFileSystem> faulty = vesk::makeNew<CFaultInjectingFileSystem>(memory.get());
    faulty->failAlways(Operation::Open);
    CMiniZipIO io(faulty.get());
    Table t(io);
    EXPECT_EQ(t.open(R | E), nullptr);
    P<vesk::CError> error = io.getLastError();
    ASSERT_NE(error, nullptr);
    auto* fileSystemError = dynamic_cast<vesk::CFileSystemError*>(error.get());
    ASSERT_NE(fileSystemError, nullptr) << error->what();
    EXPECT_EQ(fileSystemError->getProblem(), vesk::CFileSystemError::IOFailed);
    EXPECT_EQ(error->getMessage(), String("injected open failure"));
    EXPECT_EQ(error->getProp("uri"), fileURI.toString(true));
}

// An adapter without a file system can be constructed; the missing argument comes to light only
// when a file is opened.
TEST(MiniZipIOTest, OpenWithoutFileSystemFailsWithAClearError)
{
    CMiniZipIO io(nullptr);
    Table t(io);
    EXPECT_EQ(t.open(R | E), nullptr);
    ASSERT_NE(io.getLastError(), nullptr);
    EXPECT_NE(dynamic_cast<vesk::CInvalidArgError*>(io.getLastError().get()), nullptr);
    EXPECT_EQ(io.getLastError()->getProp("uri"), fileURI.toString(true));
}

TEST(MiniZipIOTest, MalformedFileNameFailsWithoutAStream)
{
    P<vesk::CMemoryFileSystem> memory = memoryWithFile(10);
    CMiniZipIO io(memory.get());
    // Called directly, since Table::open takes a CURI and so could not pass on text that does not
    // parse as one.
    zlib_filefunc64_def& f = *io.getFuncs();
    EXPECT_EQ(f.zopen64_file(f.opaque, "http://[not a uri", R | E), nullptr);
    EXPECT_NE(io.getLastError(), nullptr);
}

struct SeekCase {
    const char* name;
    // Set with an absolute seek before the seek under test, so the cases relative to the current
    // position have a known base.
    std::int64_t start;
    ZPOS64_T offset;
    int origin;
    std::int64_t expected;
};

class MiniZipIOSeekTest : public ::testing::TestWithParam<SeekCase> {};

// Relative targets are sums modulo 2^64. EndBackwards passes 2^64 - 1 - 21 = 2^64 - 22, and 100 +
// 2^64 - 22 wraps to 78. CurrentWrapsBackwards passes 2^64 - 10 from position 40 and arrives at
// 30.
TEST_P(MiniZipIOSeekTest, SeekMovesToTheTarget)
{
    const SeekCase& c = GetParam();
    P<vesk::CMemoryFileSystem> fileSystem = memoryWithFile(100);
    CMiniZipIO io(fileSystem.get());
    Table t(io);
    void* s = t.open(R | E);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(t.seek(s, static_cast<ZPOS64_T>(c.start), ZLIB_FILEFUNC_SEEK_SET), 0);
    EXPECT_EQ(t.seek(s, c.offset, c.origin), 0);
    EXPECT_EQ(t.tell(s), static_cast<ZPOS64_T>(c.expected));
    EXPECT_EQ(t.close(s), 0);
}

// The starts are chosen so that a mixed-up origin shows: Set from 40 with offset 5 must give 5,
// where a relative seek would give 45 and one from the end 105. Origin 7 is none of minizip's
// three and must give the same 5.
INSTANTIATE_TEST_SUITE_P(Origins, MiniZipIOSeekTest, ::testing::Values(
    SeekCase{"EndZero", 0, 0, ZLIB_FILEFUNC_SEEK_END, 100},
    SeekCase{"EndBackwards", 0, ~ZPOS64_T(0) - 21, ZLIB_FILEFUNC_SEEK_END, 78}, // −22 from the end
    SeekCase{"CurrentForward", 40, 10, ZLIB_FILEFUNC_SEEK_CUR, 50},
    SeekCase{"CurrentWrapsBackwards", 40, ~ZPOS64_T(0) - 9, ZLIB_FILEFUNC_SEEK_CUR, 30}, // 2^64 − 10
    SeekCase{"Set", 40, 5, ZLIB_FILEFUNC_SEEK_SET, 5},
    SeekCase{"UnknownOriginIsAbsolute", 40, 5, 7, 5}),
    [](const ::testing::TestParamInfo<SeekCase>& info) { return std::string(info.param.name); });

/// A stream of the memory file system whose length is unknown, as a pipe's would be.
class CUnknownLengthFileSystem : public vesk::CBase, public virtual vesk::IFileSystem {
public:
    explicit CUnknownLengthFileSystem(vesk::IFileSystem* inner) : inner(inner) {}

    // Passes everything on to the inner stream except getLength, and counts the calls of
    // setPosition so that a test can prove the stream was not moved.
    class CStream : public vesk::CBase, public virtual vesk::IInOutStream {
    public:
        explicit CStream(P<vesk::IInOutStream> inner) : inner(std::move(inner)) {}
        // A negative length stands for "unknown". Used as a number, it would turn a seek to the
        // end into a seek to -1.
        std::int64_t getLength() override { return -1; }
        std::int64_t getPosition() override { return inner->getPosition(); }
        CURI getURI() override { return inner->getURI(); }
        void setPosition(std::int64_t position) override
        {
            // Counted before the call is passed on, so an attempt that throws is counted too.
            ++setPositionCalls;
            inner->setPosition(position);
        }
        void control(int command, void* argument) override { inner->control(command, argument); }
        void close() override { inner->close(); }
        void readFully(void* buffer, std::int32_t size) override { inner->readFully(buffer, size); }
        std::int32_t read(void* buffer, std::int32_t size) override { return inner->read(buffer, size); }
        std::int32_t readAvailable(void* buffer, std::int32_t size) override { return inner->readAvailable(buffer, size); }
        bool isDataAvailable() override { return inner->isDataAvailable(); }
        bool isAtEnd() override { return inner->isAtEnd(); }
        bool isEndOfStream() override { return inner->isEndOfStream(); }
        void write(const void* data, std::int32_t size, int option) override { inner->write(data, size, option); }
        void write(const vesk::TConstBufferSlice<unsigned char>& slice) override { inner->write(slice); }
        P<vesk::IWriteBarrier> flushWithBarrier() override { return inner->flushWithBarrier(); }
        void flush() override { inner->flush(); }
        void setLength(std::int64_t length) override { inner->setLength(length); }

        int setPositionCalls = 0;

    private:
        P<vesk::IInOutStream> inner;
    };

    P<vesk::IInOutStream> openStream(const CURI& uri, std::uint32_t access, const std::uint32_t& options) override
    {
        // The stream is also kept here, because the adapter hands out only an opaque handle and
        // the test needs the counter behind it. If the inner file system throws, the assignment
        // does not happen and `lastStream` stays as it was.
        lastStream = vesk::makeNew<CStream>(inner->openStream(uri, access, options));
        return lastStream;
    }

    P<CStream> lastStream;

private:
    P<vesk::IFileSystem> inner;
};

TEST(MiniZipIOTest, SeekFromEndOfStreamWithUnknownLengthFails)
{
    P<vesk::CMemoryFileSystem> memory = memoryWithFile(100);
    P<CUnknownLengthFileSystem> fileSystem = vesk::makeNew<CUnknownLengthFileSystem>(memory.get());
    CMiniZipIO io(fileSystem.get());
    Table t(io);
    void* s = t.open(R | E);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(t.seek(s, 0, ZLIB_FILEFUNC_SEEK_END), -1);
    // Holds for the whole life of the stream so far, so opening must not set the position either.
    EXPECT_EQ(fileSystem->lastStream->setPositionCalls, 0) << "the stream must not move";
    P<vesk::CError> error = io.getLastError();
    ASSERT_NE(error, nullptr);
    EXPECT_EQ(error->getMessage(), String("Cannot seek from end: stream length is unknown."));
    ASSERT_EQ(error->getProps().size(), 1u);
    EXPECT_EQ(error->getProp("uri"), fileURI.toString(true));
    // No cause, because no stream call threw: the adapter itself makes this error from the
    // negative length.
    EXPECT_EQ(error->getCause(), nullptr);
    EXPECT_EQ(t.testError(s), 0) << "a failed seek does not mark the handle";
    EXPECT_EQ(t.close(s), 0);
}

struct FailureCase {
    const char* name;
    Operation failing;
    // True for read and write only. A failed tell or seek is reported by its return value and
    // leaves the handle unmarked.
    bool marksHandle; // testError answers 1 afterwards
};

class MiniZipIOFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(MiniZipIOFailureTest, FailingCallbackReturnsItsFailureValueAndCapturesTheError)
{
    const FailureCase& c = GetParam();
    P<vesk::CMemoryFileSystem> memory = memoryWithFile(100);
    P<CFaultInjectingFileSystem> faulty = vesk::makeNew<CFaultInjectingFileSystem>(memory.get());
    CMiniZipIO io(faulty.get());
    Table t(io);
    void* s = t.open(R | W | E);
    ASSERT_NE(s, nullptr);
    // Set only after the open has succeeded, so that the callback under test is the first one to
    // fail.
    faulty->failAlways(c.failing);

    unsigned char buffer[16] = {};
    switch (c.failing) {
    case Operation::Read: EXPECT_EQ(t.read(s, buffer, sizeof buffer), 0u); break;
    case Operation::Write: EXPECT_EQ(t.write(s, buffer, sizeof buffer), 0u); break;
    // The position is unsigned, so failure is its greatest value, 2^64 - 1, which is -1 converted.
    case Operation::Tell: EXPECT_EQ(t.tell(s), std::numeric_limits<ZPOS64_T>::max()); break;
    case Operation::Seek: EXPECT_EQ(t.seek(s, 3, ZLIB_FILEFUNC_SEEK_SET), -1); break;
    // The table has no callback for the length; a seek from the end is what makes the adapter ask
    // for it.
    case Operation::GetLength: EXPECT_EQ(t.seek(s, 0, ZLIB_FILEFUNC_SEEK_END), -1); break;
    default: FAIL();
    }
    P<vesk::CError> error = io.getLastError();
    ASSERT_NE(error, nullptr);
    EXPECT_NE(dynamic_cast<vesk::CFileSystemError*>(error.get()), nullptr) << error->what();
    EXPECT_EQ(error->getMessage(), String(std::string("injected ") + operationName(c.failing) + " failure"));
    // Compares the pointers, not the messages: both calls must hand out the same error object.
    EXPECT_EQ(io.getLastError(), error) << "reading the error does not clear it";
    EXPECT_EQ(t.testError(s), c.marksHandle ? 1 : 0);

    // Lifts the fault so that the close below succeeds, which also shows that a later success
    // clears neither the handle's mark nor the captured error.
    faulty->disarm();
    EXPECT_EQ(t.testError(s), c.marksHandle ? 1 : 0) << "the flag is never reset";
    EXPECT_EQ(t.close(s), 0);
    EXPECT_EQ(io.getLastError(), error) << "a later success does not clear the error";
}

// `name` only labels the test; the expected message is built from operationName of the failing
// operation.
INSTANTIATE_TEST_SUITE_P(Operations, MiniZipIOFailureTest, ::testing::Values(
    FailureCase{"Read", Operation::Read, true},
    FailureCase{"Write", Operation::Write, true},
    FailureCase{"Tell", Operation::Tell, false},
    FailureCase{"Seek", Operation::Seek, false},
    FailureCase{"GetLength", Operation::GetLength, false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST(MiniZipIOTest, ReadAndWriteForwardToTheStream)
{
    P<vesk::CMemoryFileSystem> fileSystem = memoryWithFile(100);
    const Bytes original = fileSystem->readFile(fileURI);
    CMiniZipIO io(fileSystem.get());
    Table t(io);
    void* s = t.open(R | W | E);
    ASSERT_NE(s, nullptr);
    unsigned char buffer[64];
    EXPECT_EQ(t.read(s, buffer, 60), 60u);
    EXPECT_EQ(0, std::memcmp(buffer, original.data(), 60));
    // 60 of the 100 bytes are gone, so a request for 64 gets the last 40, and the next one gets 0.
    // Neither may count as a failure, since minizip would then see an error at every end of file.
    EXPECT_EQ(t.read(s, buffer, 64), 40u) << "a short count at the end";
    EXPECT_EQ(t.read(s, buffer, 64), 0u);
    EXPECT_EQ(t.testError(s), 0) << "the end is not an error";
    const char text[] = "appended";
    // Reading left the position at 100, so the 8 letters, without the terminating zero, extend the
    // file to 108.
    EXPECT_EQ(t.write(s, text, 8), 8u);
    EXPECT_EQ(t.tell(s), 108u);
    EXPECT_EQ(t.close(s), 0);
    EXPECT_EQ(fileSystem->readFile(fileURI).size(), 108u);
    EXPECT_EQ(io.getLastError(), nullptr);
}

TEST(MiniZipIOTest, CloseFailureStillFreesTheHandle)
{
    P<vesk::CMemoryFileSystem> memory = memoryWithFile(10);
    P<CFaultInjectingFileSystem> faulty = vesk::makeNew<CFaultInjectingFileSystem>(memory.get());
    CMiniZipIO io(faulty.get());
    Table t(io);
    void* s = t.open(R | E);
    ASSERT_NE(s, nullptr);
    faulty->failAlways(Operation::Close);
    // The handle is gone although the answer is -1, so it must not be closed again or used after
    // this.
    EXPECT_EQ(t.close(s), -1); // a leaked handle would be reported by LeakSanitizer
    ASSERT_NE(io.getLastError(), nullptr);
    EXPECT_EQ(io.getLastError()->getMessage(), String("injected close failure"));
}

TEST(MiniZipIOTest, NewerFailureReplacesTheCapturedError)
{
    P<vesk::CMemoryFileSystem> memory = memoryWithFile(10);
    P<CFaultInjectingFileSystem> faulty = vesk::makeNew<CFaultInjectingFileSystem>(memory.get());
    CMiniZipIO io(faulty.get());
    Table t(io);
    void* s = t.open(R | E);
    faulty->failAlways(Operation::Tell);
    t.tell(s);
    // Holding the first error keeps it alive, so the second cannot be created at the same address
    // and make the comparison below fail by chance.
    P<vesk::CError> first = io.getLastError();
    faulty->disarm();
    faulty->failAlways(Operation::Seek);
    t.seek(s, 1, ZLIB_FILEFUNC_SEEK_SET);
    P<vesk::CError> second = io.getLastError();
    ASSERT_NE(first, nullptr);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(first, second);
    EXPECT_EQ(second->getMessage(), String("injected seek failure"));
    faulty->disarm();
    EXPECT_EQ(t.close(s), 0);
}

TEST(MiniZipIOTest, CopyCapturesIntoItselfAndStartsWithTheOriginalsError)
{
    P<vesk::CMemoryFileSystem> memory = memoryWithFile(10);
    P<CFaultInjectingFileSystem> faulty = vesk::makeNew<CFaultInjectingFileSystem>(memory.get());
    CMiniZipIO original(faulty.get());
    // Gives the original an error of its own before it is copied. R | E does not create the
    // missing file, so the open fails without an injected fault.
    Table(original).open(R | E, CURI(String("mem:///missing")));
    P<vesk::CError> originalError = original.getLastError();
    ASSERT_NE(originalError, nullptr);

    CMiniZipIO copy(original);
    // The callbacks find their adapter through `opaque`. Copied as it stands, it would still name
    // the original: errors would be captured there, and the pointer would dangle once the original
    // was gone.
    EXPECT_EQ(copy.getFuncs()->opaque, &copy);
    EXPECT_EQ(copy.getFuncs()->zread_file, original.getFuncs()->zread_file);
    EXPECT_EQ(copy.getLastError(), originalError);

    Table t(copy);
    void* s = t.open(R | E);
    ASSERT_NE(s, nullptr);
    faulty->failAlways(Operation::Tell);
    t.tell(s);
    faulty->disarm();
    EXPECT_EQ(copy.getLastError()->getMessage(), String("injected tell failure"));
    // Both adapters share one file system, but each keeps its own error: the failed tell went
    // through the copy's table and replaced only the copy's.
    EXPECT_EQ(original.getLastError(), originalError) << "the original is untouched";
    EXPECT_EQ(t.close(s), 0);
}

TEST(MiniZipIOTest, AssignmentKeepsItsOwnTableAddress)
{
    P<vesk::CMemoryFileSystem> memory = memoryWithFile(10);
    CMiniZipIO failed(memory.get());
    Table(failed).open(R | E, CURI(String("mem:///missing")));
    ASSERT_NE(failed.getLastError(), nullptr);

    CMiniZipIO target(nullptr);
    // Takes over the file system and the error, but `opaque` must go on naming `target`. Starting
    // from a null file system makes the open below prove that the file system was replaced.
    target = failed;
    EXPECT_EQ(target.getFuncs()->opaque, &target);
    EXPECT_EQ(target.getLastError(), failed.getLastError());
    void* s = Table(target).open(R | E);
    EXPECT_NE(s, nullptr) << "the file system came along";
    if (s) Table(target).close(s);

    P<vesk::CError> before = target.getLastError();
    CMiniZipIO& alias = target;
    // `alias` is `target` itself, so this is a self-assignment; it must not lose the error that it
    // copies from.
    target = alias;
    EXPECT_EQ(target.getLastError(), before);
    EXPECT_EQ(target.getFuncs()->opaque, &target);
}

// minizip itself, reading an archive that Info-ZIP zip made, through the adapter over the local
// file system.
TEST(MiniZipIOTest, MinizipReadsAnInfoZipArchiveThroughTheAdapter)
{
    TempDir dir;
    const Bytes alpha = compressibleBytes(100000, 1);
    const Bytes beta = randomBytes(3000, 2);
    writeBytes(dir.file("src/alpha.txt"), alpha);
    writeBytes(dir.file("src/sub dir/beta.bin"), beta);
    // The archive goes outside the zipped directory, so zip does not meet its own output. With -r
    // the archive also gets an entry for "sub dir/", which the loop below skips.
    runOrFail("zip -q -r ../archive.zip .", dir.file("src"));

    P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    CMiniZipIO io(fileSystem.get());
    // The file name minizip gets is a URI in text form, since minizip passes it on unread to the
    // adapter, which parses it.
    unzFile archive = unzOpen2_64(dir.uri("archive.zip").toString(true).toUTF8().c_str(), io.getFuncs());
    ASSERT_NE(archive, nullptr) << (io.getLastError() ? io.getLastError()->what() : "");

    std::map<std::string, Bytes> found;
    // Ends at the end of the list and also on any error; the count of entries after the loop tells
    // the two apart.
    for (int r = unzGoToFirstFile(archive); r == UNZ_OK; r = unzGoToNextFile(archive)) {
        char name[512] = {};
        unz_file_info64 info;
        // The last byte of the zeroed buffer is never offered, so the name stays terminated even
        // if it fills the rest.
        ASSERT_EQ(unzGetCurrentFileInfo64(archive, &info, name, sizeof name - 1, nullptr, 0, nullptr, 0), UNZ_OK);
        if (name[std::strlen(name) - 1] == '/') continue; // directory entries
        ASSERT_EQ(unzOpenCurrentFile(archive), UNZ_OK);
        Bytes data(info.uncompressed_size);
        EXPECT_EQ(unzReadCurrentFile(archive, data.data(), static_cast<unsigned>(data.size())),
                  static_cast<int>(data.size()));
        // Minizip compares the CRC on close only if the entry was read to its end, which the
        // full-size read above ensures.
        EXPECT_EQ(unzCloseCurrentFile(archive), UNZ_OK) << "CRC checked";
        found[name] = data;
    }
    EXPECT_EQ(unzClose(archive), UNZ_OK);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found["alpha.txt"], alpha);
    EXPECT_EQ(found["sub dir/beta.bin"], beta);
    // Covers the whole run including unzClose: no callback may have failed, even where minizip
    // would have carried on.
    EXPECT_EQ(io.getLastError(), nullptr);
}

TEST(MiniZipIOTest, MinizipGetsNoHandleForAFileThatCannotBeOpened)
{
    TempDir dir;
    P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    CMiniZipIO io(fileSystem.get());
    const CURI missing = dir.uri("no such.zip");
    EXPECT_EQ(unzOpen2_64(missing.toString(true).toUTF8().c_str(), io.getFuncs()), nullptr);
    P<vesk::CError> error = io.getLastError();
    ASSERT_NE(error, nullptr);
    auto* fileSystemError = dynamic_cast<vesk::CFileSystemError*>(error.get());
    ASSERT_NE(fileSystemError, nullptr) << error->what();
    EXPECT_EQ(fileSystemError->getProblem(), vesk::CFileSystemError::NotFound);
    EXPECT_EQ(error->getProp("uri"), missing.toString(true));
}

// Exceptions must not pass through minizip's C code, so each has to end as a failure value with
// the error captured. Opening is left to succeed, so that minizip gets a handle and goes on to the
// failing operation.
TEST(MiniZipIOTest, MinizipSurvivesAStreamThatThrowsFromEveryOperation)
{
    // Random bytes, not an archive. That is what brings the Close round to its fault: minizip
    // finds no directory, gives up and closes the stream, and that close fails.
    P<vesk::CMemoryFileSystem> memory = memoryWithFile(1000);
    for (Operation op : {Operation::Read, Operation::Tell, Operation::Seek, Operation::GetLength, Operation::Close}) {
        // A new wrapper for each round, so exactly one operation fails at a time.
        P<CFaultInjectingFileSystem> faulty = vesk::makeNew<CFaultInjectingFileSystem>(memory.get());
        faulty->failAlways(op);
        CMiniZipIO io(faulty.get());
        unzFile archive = unzOpen2_64(fileURI.toString(true).toUTF8().c_str(), io.getFuncs());
        EXPECT_EQ(archive, nullptr) << operationName(op);
        if (archive) unzClose(archive);
        EXPECT_NE(io.getLastError(), nullptr) << operationName(op);
    }
}

} // namespace
} // namespace tessim::test
