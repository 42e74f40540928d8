// Tests of CLocalFileSystem, and the stream contract that every file system of the framework
// keeps (the access table, closed streams, and a model-checked run of random operations), run
// here against the local file system with several buffer sizes, the memory file system and the
// fault-injecting wrapper when it injects nothing.

#include <framework/Errors.h>
#include <framework/LocalFileSystem.h>
#include <framework/MemoryFileSystem.h>

#include <tests/support/FaultInjectingFileSystem.h>
#include <tests/support/TestSupport.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <typeinfo>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using tessim::test::Bytes;
using tessim::test::CFaultInjectingFileSystem;
using tessim::test::TempDir;
using tessim::test::randomBytes;
using tessim::test::readBytes;
using tessim::test::toBytes;
using tessim::test::writeBytes;
using vesk::CError;
using vesk::CFileSystemError;
using vesk::CIOError;
using vesk::CLocalFileSystem;
using vesk::CMemoryFileSystem;
using vesk::CURI;
using vesk::IFileSystem;
using vesk::IInOutStream;
using vesk::P;
using vesk::String;

constexpr std::uint32_t Read = IFileSystem::AccessRead;
constexpr std::uint32_t ReadWrite = IFileSystem::AccessReadWrite;
// Computed in 64 bits, because the positions built from it do not fit in 32: 4 * GiB is 2^32 and 5
// * GiB is 5368709120.
constexpr std::int64_t GiB = std::int64_t(1) << 30;

// Runs `body` and hands back a clone of the CError it throws, or null when it returns normally.
// The clone outlives the catch block, and the callers downcast it, so it has to keep the thrown
// type. An exception of another type passes through and fails the test.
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

/// The error is a CFileSystemError with this problem and message, the single property "uri"
/// naming `uri`, and no cause.
void expectFileSystemError(const P<CError>& error, CFileSystemError::Problem problem,
                           const std::string& message, const CURI& uri)
{
    // An ASSERT in a helper returns from the helper, not from the test that called it, so the
    // calling test goes on after a failure here. The null check comes first because the lines
    // below dereference the error.
    ASSERT_TRUE(error) << "nothing was thrown";
    const auto* fileSystemError = dynamic_cast<const CFileSystemError*>(error.get());
    ASSERT_NE(fileSystemError, nullptr) << error->what();
    EXPECT_EQ(fileSystemError->getProblem(), problem) << error->what();
    EXPECT_EQ(error->getMessage().toUTF8(), message);
    ASSERT_EQ(error->getProps().size(), 1u) << error->what();
    EXPECT_EQ(error->getProps().entries()[0].first.toUTF8(), "uri");
    // The property is compared with the toString(true) form, in which a space appears as %20, not
    // with the decoded path.
    EXPECT_EQ(error->getProps().entries()[0].second.toUTF8(), uri.toString(true).toUTF8());
    EXPECT_FALSE(error->getCause());
}

/// A bare CIOError with `code`: no message, no properties, no cause.
void expectBareIOError(const P<CError>& error, CIOError::Code code)
{
    ASSERT_TRUE(error) << "nothing was thrown";
    const CError& thrown = *error;
    // The exact type is required, so a CFileSystemError or another class derived from CIOError
    // does not pass. This check is also what makes the static_cast below valid.
    ASSERT_TRUE(typeid(thrown) == typeid(CIOError)) << error->what();
    EXPECT_EQ(static_cast<const CIOError&>(*error).getCode(), code);
    EXPECT_TRUE(error->getMessage().isEmpty());
    EXPECT_TRUE(error->getProps().isEmpty());
    EXPECT_FALSE(error->getCause());
}

// Reads from the current position until a read returns 0, and leaves the position at the end. 250
// remaining bytes take reads of 100, 100 and 50 and a fourth that returns 0. The chunk of 100 is
// larger than the stream buffers of 1, 5 and 7 bytes and smaller than those of 4096 and 64 KiB, so
// both relations get exercised.
Bytes readAll(IInOutStream& stream)
{
    Bytes bytes;
    unsigned char chunk[100];
    std::int32_t got;
    while ((got = stream.read(chunk, sizeof chunk)) > 0) bytes.insert(bytes.end(), chunk, chunk + got);
    return bytes;
}

// Writes everything in a single call at the current position, without flushing. The size is
// narrowed to 32 bits, so `bytes` must stay below 2 GiB.
void writeAll(IInOutStream& stream, const Bytes& bytes)
{
    stream.write(bytes.data(), static_cast<std::int32_t>(bytes.size()), IInOutStream::None);
}

// ---------------------------------------------------------------------------------------------
// The file systems under test, each with a way to put and inspect files behind its back.

enum class Kind { Local, LocalBuffer1, LocalBuffer7, LocalBuffer4096, LocalUnbuffered, Memory,
                  WrappedMemory, WrappedLocal };

// The result becomes part of generated test names, so it has to be unique for each kind and made
// of letters and digits.
const char* kindName(Kind kind)
{
    switch (kind) {
    case Kind::Local: return "Local";
    case Kind::LocalBuffer1: return "LocalBuffer1";
    case Kind::LocalBuffer7: return "LocalBuffer7";
    case Kind::LocalBuffer4096: return "LocalBuffer4096";
    case Kind::LocalUnbuffered: return "LocalUnbuffered";
    case Kind::Memory: return "Memory";
    case Kind::WrappedMemory: return "WrappedMemory";
    case Kind::WrappedLocal: return "WrappedLocal";
    }
    // Reached only for a value outside the enumeration; the switch has no default so that a
    // compiler can warn when a new kind is not handled.
    return "?";
}

// The parameter list of both suites below. A new Kind is tested only once it is added here,
// besides kindName and the switch in the constructor of FileSystemUnderTest.
const Kind allKinds[] = {Kind::Local,           Kind::LocalBuffer1, Kind::LocalBuffer7,
                         Kind::LocalBuffer4096, Kind::LocalUnbuffered, Kind::Memory,
                         Kind::WrappedMemory,   Kind::WrappedLocal};

// Couples a file system with direct access to the storage beneath it. `memory` is set for the two
// memory kinds and null for the others, and that alone decides whether uri, put and contents use
// the memory store or the temporary directory. put and contents bypass the wrapper and any open
// stream, so they show what has really reached the storage.
class FileSystemUnderTest {
public:
    explicit FileSystemUnderTest(Kind kind)
    {
        switch (kind) {
        // The default constructor chooses the buffer, so its 64 KiB is repeated here by hand. The
        // random tests derive their request sizes from this number.
        case Kind::Local: fileSystem = vesk::makeNew<CLocalFileSystem>(); bufferSize = 64 * 1024; break;
        case Kind::LocalBuffer1: fileSystem = vesk::makeNew<CLocalFileSystem>(1); bufferSize = 1; break;
        case Kind::LocalBuffer7: fileSystem = vesk::makeNew<CLocalFileSystem>(7); bufferSize = 7; break;
        case Kind::LocalBuffer4096:
            fileSystem = vesk::makeNew<CLocalFileSystem>(4096);
            bufferSize = 4096;
            break;
        // bufferSize keeps its initial 0, which stands for a stream without a buffer.
        case Kind::LocalUnbuffered: fileSystem = vesk::makeNew<CLocalFileSystem>(0); break;
        // Both pointers refer to the same object: one for the stream interface, the other for
        // writing and reading files directly.
        case Kind::Memory: memory = vesk::makeNew<CMemoryFileSystem>(); fileSystem = memory; break;
        case Kind::WrappedMemory:
            memory = vesk::makeNew<CMemoryFileSystem>();
            // `memory` keeps pointing at the inner file system, so put and contents reach the
            // files without passing through the wrapper.
            fileSystem = vesk::makeNew<CFaultInjectingFileSystem>(memory.get());
            break;
        case Kind::WrappedLocal:
            // The P around the local file system ends with this statement, so this kind depends on
            // the wrapper holding a reference of its own. A buffer of 5 bytes adds a size that the
            // unwrapped kinds do not have.
            fileSystem = vesk::makeNew<CFaultInjectingFileSystem>(vesk::makeNew<CLocalFileSystem>(5).get());
            bufferSize = 5;
            break;
        }
    }

    IFileSystem& get() { return *fileSystem; }
    /// Bytes of the stream's buffer; 0 when it has none.
    std::int32_t buffer() const { return bufferSize; }

    // Names the same file that put and contents address: "f.bin" is mem:/files/f.bin for the
    // memory kinds and a file in the temporary directory for the rest.
    CURI uri(const std::string& name) const
    {
        return memory ? CURI(String("mem:/files/" + name)) : directory.uri(name);
    }
    void put(const std::string& name, const Bytes& bytes)
    {
        if (memory) memory->writeFile(uri(name), bytes);
        else writeBytes(directory.file(name), bytes);
    }
    // Nothing is returned for a missing file and an empty vector for an empty one; the access
    // table relies on this difference. Existence is therefore tested before reading.
    std::optional<Bytes> contents(const std::string& name) const
    {
        if (memory) {
            if (!memory->exists(uri(name))) return std::nullopt;
            return memory->readFile(uri(name));
        }
        if (!std::filesystem::exists(directory.file(name))) return std::nullopt;
        return readBytes(directory.file(name));
    }

private:
    // Declared first and so destroyed last: the file system is released before the directory that
    // its files live in is removed. The memory kinds get a directory as well but leave it unused.
    TempDir directory;
    P<CMemoryFileSystem> memory;
    P<IFileSystem> fileSystem;
    std::int32_t bufferSize = 0;
};

// ---------------------------------------------------------------------------------------------
// Access and options: what each combination does to a missing and to an existing file.

enum class Outcome { Opens, NotFound, Unsupported };

// One row: the arguments of openStream, whether the file exists beforehand, and what must follow.
// The last two flags matter for rows that open; in the refused rows they are false.
struct AccessCase {
    std::uint32_t access;
    std::uint32_t options;
    bool existing;
    Outcome outcome;
    bool existsAfter; ///< the file is there once the stream is closed
    bool emptied;     ///< the stream starts on an empty file (created or truncated)
    bool writable;
};

// The rows follow a few rules. Read needs an existing file unless option 4 creates it, while
// ReadWrite creates a missing one even with no options. Option 2 empties the file and is refused
// without write access; together with 4 it still empties. Unknown bits, as in access 7 or options
// 8 and 1, are refused, as is access 0 or 2, and no refusal may create or alter a file.
const AccessCase accessCases[] = {
    {Read, 0, false, Outcome::NotFound, false, false, false},
    {Read, 0, true, Outcome::Opens, true, false, false},
    {Read, 4, false, Outcome::Opens, true, true, false},
    {Read, 4, true, Outcome::Opens, true, false, false},
    {ReadWrite, 0, false, Outcome::Opens, true, true, true},
    {ReadWrite, 0, true, Outcome::Opens, true, false, true},
    {ReadWrite, 2, false, Outcome::Opens, true, true, true},
    {ReadWrite, 2, true, Outcome::Opens, true, true, true},
    {ReadWrite, 4, true, Outcome::Opens, true, false, true},
    {ReadWrite, 6, true, Outcome::Opens, true, true, true},
    {Read, 2, false, Outcome::Unsupported, false, false, false},
    {Read, 2, true, Outcome::Unsupported, true, false, false},
    {0, 0, true, Outcome::Unsupported, true, false, false},
    {2, 0, false, Outcome::Unsupported, false, false, false},
    {7, 4, false, Outcome::Unsupported, false, false, false},
    {ReadWrite, 8, false, Outcome::Unsupported, false, false, false},
    {Read, 1, true, Outcome::Unsupported, true, false, false},
};

/// The text that a file system gives for a missing file: the memory file system's own, or the
/// operating system's for the local one.
std::string notFoundText(Kind kind)
{
#if defined(_WIN32)
    // Both local kinds, wrapped or not, report the system's text; the memory kinds fall through to
    // the fixed text at the end.
    if (kind != Kind::Memory && kind != Kind::WrappedMemory) {
        wchar_t text[512] = {};
        // The text is asked from Windows at run time because it depends on the language of the
        // system, so a literal would fail on some machines.
        const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                                            ERROR_FILE_NOT_FOUND, 0, text, 512, nullptr);
        std::wstring message(text, length);
        // System messages end in a carriage return and a line feed, which the expected error
        // message does not contain, so trailing line ends and spaces are cut off.
        while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' '))
            message.pop_back();
        return String(message.c_str()).toUTF8();
    }
#else
    (void)kind;
#endif
    // On Unix this is the system's own text for a missing file, so the local and the memory kinds
    // agree on it.
    return "No such file or directory";
}

// Combines 8 kinds with 17 rows, which gives 136 tests, each with a file system of its own.
class AccessTableTest : public ::testing::TestWithParam<std::tuple<Kind, AccessCase>> {};

// Opens the file as the row says and compares the error or the stream with the row. A stream that
// opens is then read, written and closed, and the stored file is compared last, so a row also
// proves what its access lets through.
TEST_P(AccessTableTest, OpensCreatesTruncatesOrRefuses)
{
    const Kind kind = std::get<0>(GetParam());
    const AccessCase row = std::get<1>(GetParam());
    FileSystemUnderTest fileSystem(kind);
    const Bytes original = toBytes("existing content");
    if (row.existing) fileSystem.put("f.bin", original);
    const CURI uri = fileSystem.uri("f.bin");

    P<IInOutStream> stream;
    // The lambda assigns to the outer `stream`, which stays null when openStream throws. The test
    // then looks at either the error or the stream.
    const P<CError> error = captureError([&] { stream = fileSystem.get().openStream(uri, row.access, row.options); });
    switch (row.outcome) {
    case Outcome::NotFound:
        expectFileSystemError(error, CFileSystemError::NotFound, "Cannot open file: " + notFoundText(kind), uri);
        break;
    case Outcome::Unsupported:
        expectFileSystemError(error, CFileSystemError::Unsupported,
                              "Cannot open file: unsupported access " + std::to_string(row.access)
                                  + " with options " + std::to_string(row.options),
                              uri);
        break;
    case Outcome::Opens: {
        // The streamed text is evaluated only when the assertion fails, so the null `error` is not
        // dereferenced on success.
        ASSERT_FALSE(error) << error->what();
        ASSERT_TRUE(stream);
        const Bytes expected = row.emptied ? Bytes() : original;
        EXPECT_EQ(stream->getLength(), static_cast<std::int64_t>(expected.size()));
        // Reading to the end also leaves the position there, so the write that follows appends.
        // For a writable existing file the 16 bytes of "existing content" become 21 with "+more".
        EXPECT_EQ(readAll(*stream), expected);
        const Bytes more = toBytes("+more");
        // The flush belongs inside the capture: a buffered stream may accept the bytes at first
        // and meet a failure only when it writes them out.
        const P<CError> writeError = captureError([&] {
            writeAll(*stream, more);
            stream->flush();
        });
        if (row.writable) {
            EXPECT_FALSE(writeError) << writeError->what();
        } else {
            expectFileSystemError(writeError, CFileSystemError::AccessDenied,
                                  "Cannot write file: the file is open for reading only", uri);
        }
        stream->close();
        Bytes after = expected;
        // For a read-only stream `after` stays equal to what was read, so the refused write must
        // leave no trace; a file just created by option 4 stays empty.
        if (row.writable) after.insert(after.end(), more.begin(), more.end());
        EXPECT_EQ(fileSystem.contents("f.bin"), std::optional<Bytes>(after));
        break;
    }
    }
    // Checked for every outcome. For the refused opens of a missing file it proves that the
    // refusal came before the file was created.
    EXPECT_EQ(fileSystem.contents("f.bin").has_value(), row.existsAfter);
    if (row.outcome != Outcome::Opens && row.existing) {
        EXPECT_EQ(fileSystem.contents("f.bin"), std::optional<Bytes>(original)) << "a refused open changed the file";
    }
}

// Builds names such as Memory_access0_options0_existing. GoogleTest demands unique names, so two
// rows may not share access, options and existence.
std::string accessCaseName(const ::testing::TestParamInfo<std::tuple<Kind, AccessCase>>& info)
{
    const auto& [kind, row] = info.param;
    return std::string(kindName(kind)) + "_access" + std::to_string(row.access) + "_options"
        + std::to_string(row.options) + (row.existing ? "_existing" : "_missing");
}

INSTANTIATE_TEST_SUITE_P(AllFileSystems, AccessTableTest,
                         ::testing::Combine(::testing::ValuesIn(allKinds), ::testing::ValuesIn(accessCases)),
                         accessCaseName);

// ---------------------------------------------------------------------------------------------
// Streams of every file system.

class StreamContractTest : public ::testing::TestWithParam<Kind> {
protected:
    // GoogleTest constructs the fixture anew for each test and sets the parameter before that, so
    // GetParam() can be used here and no test sees files of another.
    FileSystemUnderTest fileSystem{GetParam()};
};

std::string kindParamName(const ::testing::TestParamInfo<Kind>& info)
{
    return kindName(info.param);
}

// The instantiation may precede the tests: GoogleTest combines the two when it registers tests at
// start-up, so each TEST_P of this suite below runs for all the kinds.
INSTANTIATE_TEST_SUITE_P(AllFileSystems, StreamContractTest, ::testing::ValuesIn(allKinds), kindParamName);

TEST_P(StreamContractTest, ClosedStreamRefusesEverythingButGetURIAndClose)
{
    const CURI uri = fileSystem.uri("closed.bin");
    P<IInOutStream> stream = fileSystem.get().openStream(uri, ReadWrite, IFileSystem::OptionCreateOrTruncate);
    writeAll(*stream, toBytes("written before close"));
    stream->close();
    // Nothing was flushed before, so the content shows that close itself wrote out what was
    // buffered.
    EXPECT_EQ(fileSystem.contents("closed.bin"), std::optional<Bytes>(toBytes("written before close")));

    unsigned char buffer[8] = {};
    const unsigned char data[4] = {1, 2, 3, 4};
    // Each entry makes one call on the closed stream. The reads and writes of size 0 are there
    // because a shortcut for empty requests could otherwise return before the check for a closed
    // stream.
    const std::pair<const char*, std::function<void()>> operations[] = {
        {"getLength", [&] { (void)stream->getLength(); }},
        {"getPosition", [&] { (void)stream->getPosition(); }},
        {"setPosition", [&] { stream->setPosition(0); }},
        {"control", [&] { stream->control(0, nullptr); }},
        {"readFully", [&] { stream->readFully(buffer, 1); }},
        {"read", [&] { (void)stream->read(buffer, 1); }},
        {"read of nothing", [&] { (void)stream->read(buffer, 0); }},
        {"readAvailable", [&] { (void)stream->readAvailable(buffer, 1); }},
        {"isDataAvailable", [&] { (void)stream->isDataAvailable(); }},
        {"isAtEnd", [&] { (void)stream->isAtEnd(); }},
        {"isEndOfStream", [&] { (void)stream->isEndOfStream(); }},
        {"write", [&] { stream->write(data, 4, IInOutStream::None); }},
        {"write of nothing", [&] { stream->write(data, 0, IInOutStream::None); }},
        {"write slice", [&] { stream->write(vesk::TConstBufferSlice<unsigned char>(data, 4)); }},
        {"flushWithBarrier", [&] { (void)stream->flushWithBarrier(); }},
        {"flush", [&] { stream->flush(); }},
        {"setLength", [&] { stream->setLength(0); }},
    };
    for (const auto& [name, operation] : operations) {
        SCOPED_TRACE(name);
        expectBareIOError(captureError(operation), CIOError::Closed);
    }
    // The URI stays available after closing, and a second close does nothing.
    EXPECT_EQ(stream->getURI(), uri);
    EXPECT_NO_THROW(stream->close());
    // The refused writes and the refused setLength(0) must not have touched the file.
    EXPECT_EQ(fileSystem.contents("closed.bin"), std::optional<Bytes>(toBytes("written before close")));
}

TEST_P(StreamContractTest, ControlIsUnsupportedAndFlushGivesABarrier)
{
    P<IInOutStream> stream = fileSystem.get().openStream(fileSystem.uri("c.bin"), ReadWrite, 0);
    expectBareIOError(captureError([&] { stream->control(1, nullptr); }), CIOError::Unsupported);
    writeAll(*stream, toBytes("abc"));
    // True means that the flush acted as a barrier. The comparison below is made while the stream
    // is still open, so the bytes must have arrived through the flush and not through close.
    EXPECT_TRUE(stream->flushWithBarrier());
    EXPECT_EQ(fileSystem.contents("c.bin"), std::optional<Bytes>(toBytes("abc")));
    stream->close();
}

TEST_P(StreamContractTest, ShortReadAtTheEndIsNotAnError)
{
    fileSystem.put("ten.bin", toBytes("0123456789"));
    const CURI uri = fileSystem.uri("ten.bin");
    P<IInOutStream> stream = fileSystem.get().openStream(uri, Read, 0);
    unsigned char buffer[16] = {};
    // Six of the ten bytes remain from here, so a request for 16 returns 6 and the position stops
    // at 10. The next read returns 0 instead of throwing.
    stream->setPosition(4);
    EXPECT_FALSE(stream->isAtEnd());
    EXPECT_TRUE(stream->isDataAvailable());
    EXPECT_EQ(stream->read(buffer, 16), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "456789");
    EXPECT_EQ(stream->read(buffer, 16), 0);
    EXPECT_EQ(stream->getPosition(), 10);
    EXPECT_TRUE(stream->isAtEnd());
    EXPECT_TRUE(stream->isEndOfStream());
    EXPECT_FALSE(stream->isDataAvailable());

    // Beyond the end: nothing to read, and the position stays where it was set.
    stream->setPosition(1000);
    EXPECT_EQ(stream->read(buffer, 4), 0);
    EXPECT_EQ(stream->getPosition(), 1000);

    // readFully turns the short count into an error naming the stream.
    stream->setPosition(8);
    // Two bytes remain at position 8 and four are demanded. The outer error is a CFileSystemError
    // with IOFailed; its cause is a CIOError with UnexpectedEnd, which carries no message but has
    // the "uri" property.
    const P<CError> error = captureError([&] { stream->readFully(buffer, 4); });
    ASSERT_TRUE(error);
    const auto* fileSystemError = dynamic_cast<const CFileSystemError*>(error.get());
    ASSERT_NE(fileSystemError, nullptr) << error->what();
    EXPECT_EQ(fileSystemError->getProblem(), CFileSystemError::IOFailed);
    ASSERT_TRUE(error->getCause());
    const auto* cause = dynamic_cast<const CIOError*>(error->getCause().get());
    ASSERT_NE(cause, nullptr);
    EXPECT_EQ(cause->getCode(), CIOError::UnexpectedEnd);
    EXPECT_TRUE(cause->getMessage().isEmpty());
    EXPECT_EQ(cause->getProp("uri").toUTF8(), uri.toString(true).toUTF8());
    stream->close();
}

TEST_P(StreamContractTest, NegativeArgumentsAreRefusedWithoutMoving)
{
    fileSystem.put("n.bin", toBytes("0123456789"));
    const CURI uri = fileSystem.uri("n.bin");
    P<IInOutStream> stream = fileSystem.get().openStream(uri, ReadWrite, 0);
    unsigned char buffer[4] = {};
    // Moves the position off 0 first, so that a refused call that resets or shifts it shows up in
    // the final check. With a large enough buffer the stream has also read ahead by now, and the
    // logical position must still be 2.
    ASSERT_EQ(stream->read(buffer, 2), 2);
    expectFileSystemError(captureError([&] { stream->setPosition(-1); }), CFileSystemError::IOFailed,
                          "Cannot seek in file: negative position -1", uri);
    expectFileSystemError(captureError([&] { (void)stream->read(buffer, -1); }), CFileSystemError::IOFailed,
                          "Cannot read file: negative size -1", uri);
    expectFileSystemError(captureError([&] { stream->write(buffer, -5, IInOutStream::None); }),
                          CFileSystemError::IOFailed, "Cannot write file: negative size -5", uri);
    expectFileSystemError(captureError([&] { stream->setLength(-2); }), CFileSystemError::IOFailed,
                          "Cannot set file length: negative length -2", uri);
    EXPECT_EQ(stream->getPosition(), 2);
    EXPECT_EQ(stream->getLength(), 10);
    stream->close();
}

TEST_P(StreamContractTest, ReadOnlyStreamRefusesWritingAndResizing)
{
    fileSystem.put("ro.bin", toBytes("keep"));
    const CURI uri = fileSystem.uri("ro.bin");
    P<IInOutStream> stream = fileSystem.get().openStream(uri, Read, 0);
    const unsigned char data[2] = {'x', 'y'};
    // The refusal must come from the write call itself. Were the bytes buffered first, the error
    // would surface only at a flush or at close.
    expectFileSystemError(captureError([&] { stream->write(data, 2, IInOutStream::None); }),
                          CFileSystemError::AccessDenied, "Cannot write file: the file is open for reading only", uri);
    expectFileSystemError(captureError([&] { stream->setLength(1); }), CFileSystemError::AccessDenied,
                          "Cannot set file length: the file is open for reading only", uri);
    EXPECT_EQ(stream->getPosition(), 0);
    stream->close();
    EXPECT_EQ(fileSystem.contents("ro.bin"), std::optional<Bytes>(toBytes("keep")));
}

TEST_P(StreamContractTest, WriteAfterReadsLandsAtThePositionAndReadsSeeIt)
{
    fileSystem.put("w.bin", toBytes("0123456789"));
    P<IInOutStream> stream = fileSystem.get().openStream(fileSystem.uri("w.bin"), ReadWrite, 0);
    unsigned char buffer[8] = {};
    // A buffered stream may have fetched all ten bytes here, leaving the underlying file far ahead
    // of position 3. The write below must still go to 3 and not to where the file stands.
    ASSERT_EQ(stream->read(buffer, 3), 3);
    writeAll(*stream, toBytes("ab"));
    EXPECT_EQ(stream->getPosition(), 5);
    // The write replaced '3' and '4', giving 012ab56789, and reading goes on behind it at 5. The
    // later read from 2 must see the new bytes even if they have not reached the file.
    EXPECT_EQ(readAll(*stream), toBytes("56789"));
    stream->setPosition(2);
    EXPECT_EQ(readAll(*stream), toBytes("2ab56789"));
    // Past the end: the gap reads as zeros and the length counts what is not yet written.
    stream->setPosition(12);
    // The file has 10 bytes, so a write at 12 leaves 10 and 11 as the gap and makes the length 13.
    // Moving the position alone does not lengthen the file.
    writeAll(*stream, toBytes("Z"));
    EXPECT_EQ(stream->getLength(), 13);
    stream->setPosition(9);
    EXPECT_EQ(readAll(*stream), (Bytes{'9', 0, 0, 'Z'}));
    stream->close();
    Bytes expected = toBytes("012ab56789");
    expected.insert(expected.end(), {0, 0, 'Z'});
    EXPECT_EQ(fileSystem.contents("w.bin"), std::optional<Bytes>(expected));
}

TEST_P(StreamContractTest, SetLengthTruncatesAndExtends)
{
    fileSystem.put("l.bin", toBytes("0123456789"));
    P<IInOutStream> stream = fileSystem.get().openStream(fileSystem.uri("l.bin"), ReadWrite, 0);
    unsigned char buffer[4] = {};
    ASSERT_EQ(stream->read(buffer, 4), 4);
    // Lands on bytes 4 and 5 and leaves the position at 6, so the truncation below falls in the
    // middle of data that may still be buffered.
    writeAll(*stream, toBytes("xy"));
    stream->setLength(5);
    EXPECT_EQ(stream->getLength(), 5);
    // Truncating does not pull the position back: it stays at 6, beyond the new end at 5, and
    // reading there gives 0 bytes.
    EXPECT_EQ(stream->getPosition(), 6);
    EXPECT_EQ(stream->read(buffer, 4), 0);
    // Bytes 5 to 7 must come back as zeros. The 'y' that was written at 5 may not reappear,
    // neither from the file nor from the stream's buffer.
    stream->setLength(8);
    stream->setPosition(0);
    EXPECT_EQ(readAll(*stream), (Bytes{'0', '1', '2', '3', 'x', 0, 0, 0}));
    stream->close();
    EXPECT_EQ(fileSystem.contents("l.bin"), std::optional<Bytes>(Bytes{'0', '1', '2', '3', 'x', 0, 0, 0}));
}

TEST_P(StreamContractTest, ReleasingTheLastReferenceWritesAndCloses)
{
    {
        // The stream is neither flushed nor closed explicitly. The end of the block drops the only
        // reference, and the destruction of the stream has to save the data before the file is
        // compared.
        P<IInOutStream> stream = fileSystem.get().openStream(fileSystem.uri("r.bin"), ReadWrite, 2);
        writeAll(*stream, toBytes("unflushed"));
    }
    EXPECT_EQ(fileSystem.contents("r.bin"), std::optional<Bytes>(toBytes("unflushed")));
}

/// Random reads, writes, seeks, flushes and resizes against a plain vector that says what the file
/// must hold: the property that the stream's buffer stays coherent whatever the order of calls.
TEST_P(StreamContractTest, RandomOperationsMatchAModel)
{
    // A fixed seed makes a failure repeatable. The distributions may differ between standard
    // libraries, so the same sequence of steps is certain only with the same library.
    std::mt19937 random(20240611);
    Bytes model = randomBytes(1500, 7);
    fileSystem.put("model.bin", model);
    P<IInOutStream> stream = fileSystem.get().openStream(fileSystem.uri("model.bin"), ReadWrite, 0);

    // Sizes around the buffer's: small requests stay inside it, large ones go around it. (The
    // default 64 KiB buffer holds the whole file here, which is a case of its own.)
    const int span = std::clamp(fileSystem.buffer(), 64, 4096);
    auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
    // Six requests in ten are 0 to 8 bytes, three are 1 to `span`, and one is `span` to 2 * span +
    // 3. With a span of 64 the largest is 131 bytes, which is exactly the size of `buffer` below.
    auto size = [&]() -> std::int32_t {
        const int kind = pick(0, 9);
        if (kind < 6) return pick(0, 8);
        if (kind < 9) return pick(1, span);
        return pick(span, 2 * span + 3);
    };

    // The position the stream should have, tracked here and not taken from the stream, so that
    // each step can compare the two.
    std::int64_t position = 0;
    Bytes buffer(static_cast<std::size_t>(2 * span + 3));
    // Out of 100 steps about 35 read, 30 write, 20 seek, 7 ask for the length, 3 flush, 2 resize
    // and 3 ask for the end. Flushes are kept rare so that many writes remain buffered while other
    // calls are made.
    for (int step = 0; step < 6000; ++step) {
        const int what = pick(0, 99);
        std::string operation;
        if (what < 35) {
            const std::int32_t n = size();
            operation = "read " + std::to_string(n);
            const std::int32_t got = stream->read(buffer.data(), n);
            // The position can lie beyond the end. With 1500 bytes and position 1520 the
            // difference is -20, which becomes 0; the size is cast to a signed type first because
            // an unsigned subtraction would wrap.
            const std::int64_t available = std::max<std::int64_t>(0, static_cast<std::int64_t>(model.size()) - position);
            const std::int32_t expected = static_cast<std::int32_t>(std::min<std::int64_t>(n, available));
            ASSERT_EQ(got, expected) << "step " << step << ": " << operation << " at " << position;
            ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, model.begin() + position))
                << "step " << step << ": " << operation << " at " << position;
            position += got;
        } else if (what < 65) {
            const std::int32_t n = size();
            operation = "write " + std::to_string(n);
            const Bytes data = randomBytes(static_cast<std::size_t>(n), static_cast<unsigned>(step));
            stream->write(data.data(), n, IInOutStream::None);
            // A write of nothing must not lengthen the file even when the position is beyond the
            // end, so the model is left alone then.
            if (n > 0) {
                // resize fills the gap with zeros, just as the file must. With 1500 bytes, 4 bytes
                // written at 1510 give 1514, and bytes 1500 to 1509 are zero.
                if (position + n > static_cast<std::int64_t>(model.size())) model.resize(static_cast<std::size_t>(position + n));
                std::copy(data.begin(), data.end(), model.begin() + position);
            }
            position += n;
        } else if (what < 85) {
            const std::int64_t length = static_cast<std::int64_t>(model.size());
            const int where = pick(0, 3);
            // Short hops of up to 16 bytes tend to stay within or near the buffered range, where a
            // stream may move without touching the file; the clamp keeps the position from
            // becoming negative. The other choices are anywhere in the file, its end, and beyond
            // it.
            if (where == 0) position = std::max<std::int64_t>(0, position + pick(-16, 16));
            else if (where == 1) position = pick(0, static_cast<int>(length));
            else if (where == 2) position = length;
            else position = length + pick(1, 40); // beyond the end: a later write leaves a gap
            operation = "seek " + std::to_string(position);
            stream->setPosition(position);
        } else if (what < 92) {
            operation = "length";
            // Writes may still be buffered here, and the length has to count them.
            ASSERT_EQ(stream->getLength(), static_cast<std::int64_t>(model.size())) << "step " << step;
        } else if (what < 95) {
            operation = "flush and compare";
            // contents looks at the storage and not at the stream, so the comparison holds only
            // after a flush.
            stream->flush();
            ASSERT_EQ(fileSystem.contents("model.bin"), std::optional<Bytes>(model)) << "step " << step;
        } else if (what < 97) {
            const int length = pick(0, static_cast<int>(model.size()) + 50);
            operation = "setLength " + std::to_string(length);
            // The tracked position is deliberately not changed. A shorter length can leave it
            // beyond the end, and the steps that follow run from there.
            stream->setLength(length);
            model.resize(static_cast<std::size_t>(length));
        } else {
            operation = "isAtEnd";
            // A position beyond the end counts as being at the end too.
            ASSERT_EQ(stream->isAtEnd(), position >= static_cast<std::int64_t>(model.size())) << "step " << step;
        }
        // Checked after every step, so a wrong position is reported at the call that caused it and
        // not at some later read.
        ASSERT_EQ(stream->getPosition(), position) << "step " << step << ": " << operation;
    }
    ASSERT_EQ(stream->getLength(), static_cast<std::int64_t>(model.size()));
    stream->close();
    EXPECT_EQ(fileSystem.contents("model.bin"), std::optional<Bytes>(model));
}

TEST_P(StreamContractTest, ReadOnlyStreamJumpingBetweenTwoRegionsReadsWhatTheFileHolds)
{
    // A ZIP reader's pattern: records read on from one place (the central directory), data read
    // on from another, with jumps between them, now and then somewhere else or to the end. A
    // read-only local stream keeps two windows for this; every byte must still be the file's.
    const int span = std::clamp(fileSystem.buffer(), 64, 64 * 1024);
    // With a span of 64 the file has 593 bytes. The extra 17 keep the length from being a multiple
    // of the span, so the last stretch of the file is a partial one.
    const std::int64_t length = 9 * static_cast<std::int64_t>(span) + 17;
    const Bytes file = randomBytes(static_cast<std::size_t>(length), 5);
    fileSystem.put("regions.bin", file);
    P<IInOutStream> stream = fileSystem.get().openStream(fileSystem.uri("regions.bin"), Read, 0);

    std::mt19937 random(20240612);
    auto pick = [&](std::int64_t low, std::int64_t high) {
        return std::uniform_int_distribution<std::int64_t>(low, high)(random);
    };
    std::int64_t regions[2] = {length - 2 * span, 0};
    // While a region is being read, its place is kept in `position`. Its entry in `regions` is
    // brought up to date when the other region takes over or when the end of the file is reached.
    int current = 0;
    std::int64_t position = 0;
    Bytes buffer(static_cast<std::size_t>(3 * span));
    for (int step = 0; step < 4000; ++step) {
        // About 30 steps in 100 jump to the other region, 2 go to a random place, 2 go to the end
        // and 66 read. Of those reads 46 take 1 to 4 bytes, 15 take 5 to `span`, and 5 take up to
        // three spans, which is the size of `buffer`.
        const int what = static_cast<int>(pick(0, 99));
        if (what < 30) {
            // Back to where the other region's reading stopped.
            regions[current] = position;
            current = 1 - current;
            position = regions[current];
            stream->setPosition(position);
        } else if (what < 34) {
            position = what < 32 ? pick(0, length) : length;
            stream->setPosition(position);
        } else {
            const std::int32_t n = static_cast<std::int32_t>(what < 80 ? pick(1, 4) : what < 95 ? pick(5, span) : pick(span, 3 * span));
            const std::int32_t got = stream->read(buffer.data(), n);
            // No lower bound of zero is needed here, unlike in the model test: neither the seeks
            // nor the reads take the position beyond `length`.
            const std::int32_t expected = static_cast<std::int32_t>(std::min<std::int64_t>(n, length - position));
            ASSERT_EQ(got, expected) << "step " << step << ": read " << n << " at " << position;
            ASSERT_TRUE(std::equal(buffer.begin(), buffer.begin() + got, file.begin() + position))
                << "step " << step << ": read " << n << " at " << position;
            position += got;
            // Without a new starting place both regions would end up at the end of the file and
            // the remaining reads would return nothing. This also covers a read that returned 0
            // after a seek to the end.
            if (position == length) {
                position = regions[current] = pick(0, length - 1);
                stream->setPosition(position);
            }
        }
        ASSERT_EQ(stream->getPosition(), position) << "step " << step;
        ASSERT_EQ(stream->isAtEnd(), position >= length) << "step " << step;
    }
    stream->close();
}

// ---------------------------------------------------------------------------------------------
// The local file system alone.

TEST(LocalFileSystemTest, PositionsBeyondFourGiBInASparseFile)
{
    TempDir directory;
    const CURI uri = directory.uri("sparse.bin");
    P<CLocalFileSystem> fileSystem = vesk::makeNew<CLocalFileSystem>();
    // That is 5368709123, which an offset cut down to 32 bits cannot represent, and it is not
    // aligned to any block size.
    const std::int64_t tail = 5 * GiB + 3;
    {
        P<IInOutStream> stream = fileSystem->openStream(uri, ReadWrite, IFileSystem::OptionCreateOrTruncate);
        writeAll(*stream, toBytes("head"));
        stream->setPosition(tail);
        writeAll(*stream, toBytes("tail"));
        EXPECT_EQ(stream->getPosition(), tail + 4);
        EXPECT_EQ(stream->getLength(), tail + 4);
        // Straddling 2^32 inside the hole: zeros, then a write there read back before flushing.
        stream->setPosition(4 * GiB - 2);
        writeAll(*stream, toBytes("mid!"));
        stream->setPosition(4 * GiB - 3);
        unsigned char bytes[6] = {};
        ASSERT_EQ(stream->read(bytes, 6), 6);
        // The length is given explicitly because the expected text begins with a zero byte, at
        // which a plain C string would end.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 6), std::string("\0mid!\0", 6));
        stream->close();
    }
    EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(directory.file("sparse.bin"))), tail + 4);
#if !defined(_WIN32)
    // A Windows file is sparse only when asked to be; NTFS writes the hole out.
    struct stat info;
    ASSERT_EQ(::stat(directory.file("sparse.bin").c_str(), &info), 0);
    // st_blocks counts units of 512 bytes. A hole that had been written out would take more than 5
    // GiB, so 16 MiB leaves ample room for the block size of the file system.
    EXPECT_LT(static_cast<std::int64_t>(info.st_blocks) * 512, 16 * 1024 * 1024) << "the hole was written out";
#endif

    P<IInOutStream> stream = fileSystem->openStream(uri, Read, 0);
    EXPECT_EQ(stream->getLength(), tail + 4);
    // Two zeros of the hole and the four bytes of "tail" remain from here, so the request for 16
    // returns 6. The file has been reopened, so nothing comes from the buffer of the stream that
    // wrote it.
    stream->setPosition(tail - 2);
    unsigned char bytes[16] = {};
    ASSERT_EQ(stream->read(bytes, 16), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 6), std::string("\0\0tail", 6));
    EXPECT_EQ(stream->getPosition(), tail + 4);
    stream->setPosition(4 * GiB - 2);
    ASSERT_EQ(stream->read(bytes, 4), 4);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(bytes), 4), "mid!");
    stream->close();
}

#if !defined(_WIN32)
// What Unix says when opening and using files fails; Windows has its own texts, codes and devices
// (LocalFileSystemWindowsTest.cpp).

struct OpenErrorCase {
    const char* name;
    // Called with a fresh temporary directory, in which it first creates whatever the case needs.
    std::function<std::string(TempDir&)> prepare; ///< returns the path to open
    std::uint32_t access;
    std::uint32_t options;
    CFileSystemError::Problem problem;
    const char* message;
};

TEST(LocalFileSystemTest, OpenFailuresNameTheCauseAndTheURI)
{
    // A path that leads through a plain file counts as NotFound too, but keeps the system's own
    // text. On Unix open() accepts a directory for reading, so that row depends on the file system
    // checking for a directory itself.
    const OpenErrorCase cases[] = {
        {"missing file", [](TempDir& d) { return d.file("missing.zip"); }, Read, 0,
         CFileSystemError::NotFound, "Cannot open file: No such file or directory"},
        {"missing directory", [](TempDir& d) { return d.file("no/such/dir/a.zip"); }, ReadWrite, 2,
         CFileSystemError::NotFound, "Cannot open file: No such file or directory"},
        {"file used as directory",
         [](TempDir& d) { writeBytes(d.file("plain"), toBytes("x")); return d.file("plain/a.zip"); },
         ReadWrite, 0, CFileSystemError::NotFound, "Cannot open file: Not a directory"},
        {"directory for reading",
         [](TempDir& d) { std::filesystem::create_directory(d.file("dir")); return d.file("dir"); },
         Read, 0, CFileSystemError::NotAFile, "Cannot open file: Is a directory"},
        {"directory for writing",
         [](TempDir& d) { std::filesystem::create_directory(d.file("dir")); return d.file("dir"); },
         ReadWrite, 0, CFileSystemError::NotAFile, "Cannot open file: Is a directory"},
        {"directory to create",
         [](TempDir& d) { std::filesystem::create_directory(d.file("dir")); return d.file("dir"); },
         Read, 4, CFileSystemError::NotAFile, "Cannot open file: Is a directory"},
    };
    P<CLocalFileSystem> fileSystem = vesk::makeNew<CLocalFileSystem>();
    for (const OpenErrorCase& row : cases) {
        SCOPED_TRACE(row.name);
        // A new directory for each row, since three of them create an entry with the same name.
        TempDir directory;
        const CURI uri = CLocalFileSystem::fromLocalPath(String(row.prepare(directory)));
        expectFileSystemError(captureError([&] { fileSystem->openStream(uri, row.access, row.options); }),
                              row.problem, row.message, uri);
    }
}

/// Runs `body` in a child process that has given up root; its exit code is the result, 100 when
/// the child could not change user.
int runAsNobody(const std::function<int()>& body)
{
    const pid_t child = ::fork();
    // The child leaves through _exit, so it runs neither the rest of the tests nor the destructors
    // of the parent's objects; a TempDir destroyed in the child would remove the directory under
    // the parent. An assertion failing in the child would not reach the parent's report, hence the
    // exit code.
    if (child == 0) {
        int code = 100;
        // The order matters: once the user ID has been given up, the process may no longer change
        // its groups. If any of the three calls fails, `body` is not run and the code stays 100.
        if (::setgroups(0, nullptr) == 0 && ::setgid(65534) == 0 && ::setuid(65534) == 0) code = body();
        ::_exit(code);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child) return -1;
    // A child killed by a signal gives -1, like a failed fork or wait. An exit status carries 8
    // bits, so `body` must return 0 to 255, and not 100.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(LocalFileSystemTest, PermissionDeniedIsAccessDenied)
{
    TempDir directory;
    writeBytes(directory.file("secret.zip"), toBytes("x"));
    ASSERT_EQ(::chmod(directory.file("secret.zip").c_str(), 0), 0);
    // Everyone may enter the directory but not create files in it, which is what refuses new.zip.
    // Write permission is given back after the checks because TempDir needs it to delete the
    // contents.
    ASSERT_EQ(::chmod(directory.path().c_str(), 0555), 0);
    const CURI secret = directory.uri("secret.zip");
    const CURI created = directory.uri("new.zip");
    P<CLocalFileSystem> fileSystem = vesk::makeNew<CLocalFileSystem>();

    // Each check returns 0 when it holds; the number says which one failed.
    auto checks = [&]() -> int {
        const std::pair<CURI, std::uint32_t> attempts[] = {{secret, Read}, {secret, ReadWrite}, {created, ReadWrite}};
        int number = 1;
        for (const auto& attempt : attempts) {
            const CURI& uri = attempt.first;
            const P<CError> error = captureError([&] { fileSystem->openStream(uri, attempt.second, 0); });
            // If the open succeeded, `error` is null; the cast then yields null as well and the
            // first condition reports the failure before anything is dereferenced.
            const auto* fileSystemError = dynamic_cast<const CFileSystemError*>(error.get());
            if (!fileSystemError || fileSystemError->getProblem() != CFileSystemError::AccessDenied
                || error->getMessage().toUTF8() != "Cannot open file: Permission denied"
                || error->getProps().size() != 1 || error->getProp("uri") != uri.toString(true))
                return number;
            ++number;
        }
        return 0;
    };
    int result;
    if (::geteuid() == 0) {
        // root passes every permission check; a child that has become nobody does not.
        result = runAsNobody(checks);
        if (result == 100) GTEST_SKIP() << "cannot drop root privileges here";
    } else {
        result = checks();
    }
    ::chmod(directory.path().c_str(), 0700);
    EXPECT_EQ(result, 0) << "check " << result << " failed";
    // The refused open must not have left an empty file behind.
    EXPECT_FALSE(std::filesystem::exists(directory.file("new.zip")));
}

/// Lowers the soft limit of open files so that the next open fails, for its lifetime.
class FileLimit {
public:
    FileLimit()
    {
        ::getrlimit(RLIMIT_NOFILE, &saved);
        // open() returns the lowest free descriptor, so all the numbers below `probe` are in use.
        // The limit is one more than the highest number allowed: if `probe` is 5, a limit of 5
        // permits 0 to 4 and the next open fails.
        const int probe = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        ::close(probe);
        rlimit lowered = saved;
        // Only the soft limit is lowered. The hard limit stays as it was, so the destructor can
        // raise the soft one again without privileges.
        lowered.rlim_cur = static_cast<rlim_t>(probe);
        ::setrlimit(RLIMIT_NOFILE, &lowered);
    }
    ~FileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved); }

private:
    rlimit saved{};
};

TEST(LocalFileSystemTest, TooManyOpenFiles)
{
#ifdef TESSIM_SANITIZED
    GTEST_SKIP() << "the sanitizers' own checks need file descriptors, which this test uses up";
#endif
    TempDir directory;
    writeBytes(directory.file("a.zip"), toBytes("x"));
    const CURI uri = directory.uri("a.zip");
    P<CLocalFileSystem> fileSystem = vesk::makeNew<CLocalFileSystem>();
    P<CError> error;
    {
        // The limit covers the open alone and ends with the block, before the result is checked,
        // so that GoogleTest and the cleanup can open files again. The test file is created before
        // the limit for the same reason.
        FileLimit limit;
        error = captureError([&] { fileSystem->openStream(uri, Read, 0); });
    }
    expectFileSystemError(error, CFileSystemError::TooManyOpenFiles, "Cannot open file: Too many open files", uri);
}

TEST(LocalFileSystemTest, FullDeviceFailsTheFlushAndTheCloseButStillCloses)
{
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    const CURI uri = CLocalFileSystem::fromLocalPath("/dev/full");
    // /dev/full accepts an open but fails each write with "No space left on device". The buffer of
    // 16 bytes holds the 8 bytes of "buffered", so that the first error appears at the flush.
    P<CLocalFileSystem> fileSystem = vesk::makeNew<CLocalFileSystem>(16);
    P<IInOutStream> stream = fileSystem->openStream(uri, ReadWrite, 0);
    writeAll(*stream, toBytes("buffered")); // fits the buffer: nothing is written yet
    expectFileSystemError(captureError([&] { stream->flush(); }), CFileSystemError::NoSpace,
                          "Cannot write file: No space left on device", uri);
    // 64 bytes do not fit the buffer, so this write has to reach the device and fails within the
    // call.
    expectFileSystemError(captureError([&] { writeAll(*stream, Bytes(64, 'x')); }), CFileSystemError::NoSpace,
                          "Cannot write file: No space left on device", uri);
    // The failed flush must not have discarded the data, so close tries to write once more and
    // reports the error instead of losing the bytes silently.
    expectFileSystemError(captureError([&] { stream->close(); }), CFileSystemError::NoSpace,
                          "Cannot write file: No space left on device", uri);
    // Although close threw, the stream now counts as closed: other calls are refused and a further
    // close is silent, so a caller need not retry.
    expectBareIOError(captureError([&] { (void)stream->getPosition(); }), CIOError::Closed);
    EXPECT_NO_THROW(stream->close());
}

struct SystemFailureCase {
    const char* name;
    const char* device; ///< the file to open; none: a new file in a temporary directory
    std::uint32_t access;
    std::function<void(IInOutStream&)> operation;
    const char* message;
    // Where the stream must stand after the failure: a failed read, write or resize may not move
    // it from where the operation had set it.
    std::int64_t positionAfter;
};

TEST(LocalFileSystemTest, FailedCallsAfterOpenNameTheCauseAndKeepThePosition)
{
    // A constant expression, so the lambdas below can use its value without capturing it.
    constexpr std::int64_t largest = std::numeric_limits<std::int64_t>::max();
    // In the last case three bytes from largest - 2 would end at largest + 1, which a signed
    // 64-bit position cannot hold. The error has to come from the write call itself, even when the
    // bytes would fit into the buffer.
    const SystemFailureCase cases[] = {
        // Address 16 of this process is never mapped, so the kernel cannot read there.
        {"read where the device has nothing", "/proc/self/mem", Read,
         [](IInOutStream& stream) {
             stream.setPosition(16);
             unsigned char bytes[4];
             (void)stream.read(bytes, 4);
         },
         "Cannot read file: Input/output error", 16},
        {"resizing a device", "/dev/full", ReadWrite, [](IInOutStream& stream) { stream.setLength(1); },
         "Cannot set file length: Invalid argument", 0},
        {"writing past the largest position", nullptr, ReadWrite,
         [](IInOutStream& stream) {
             stream.setPosition(largest - 2);
             writeAll(stream, toBytes("abc"));
         },
         "Cannot write file: File too large", largest - 2},
    };
    // A buffer larger than the requests, a small one and none at all must lead to the same error
    // and the same position.
    for (const std::int32_t bufferSize : {64 * 1024, 7, 0}) {
        P<CLocalFileSystem> fileSystem = vesk::makeNew<CLocalFileSystem>(bufferSize);
        for (const SystemFailureCase& row : cases) {
            SCOPED_TRACE(std::string(row.name) + ", buffer " + std::to_string(bufferSize));
            if (row.device && !std::filesystem::exists(row.device)) GTEST_SKIP() << "no " << row.device;
            TempDir directory;
            const CURI uri = row.device ? CLocalFileSystem::fromLocalPath(String(row.device)) : directory.uri("new.bin");
            P<IInOutStream> stream = fileSystem->openStream(uri, row.access, 0);
            expectFileSystemError(captureError([&] { row.operation(*stream); }), CFileSystemError::IOFailed,
                                  row.message, uri);
            EXPECT_EQ(stream->getPosition(), row.positionAfter);
            // Not wrapped in captureError: the refused operation must leave nothing pending that
            // would make close throw.
            stream->close();
        }
    }
}

#endif // !_WIN32

TEST(LocalFileSystemTest, NonLocalURIsAreInvalid)
{
    // Besides other schemes and hosts, user information, a query and a fragment are refused, since
    // none of them can be expressed in a local path. The last two URIs have no path at all and get
    // a message of their own.
    const std::pair<CURI, const char*> cases[] = {
        {CURI(String("http://example.com/a.zip")), "Not a local file URI"},
        {CURI(String("file://server/share/a.zip")), "Not a local file URI"},
        {CURI(String("//server/share/a.zip")), "Not a local file URI"},
        {CURI(String("file://user@localhost/tmp/a.zip")), "Not a local file URI"},
        {CURI(String("file:///tmp/a.zip?part=1")), "Not a local file URI"},
        {CURI(String("file:///tmp/a.zip#entry")), "Not a local file URI"},
        {CURI(), "The URI names no local path"},
        {CURI(String("file:")), "The URI names no local path"},
    };
    P<CLocalFileSystem> fileSystem = vesk::makeNew<CLocalFileSystem>();
    for (const auto& [givenURI, message] : cases) {
        const CURI uri = givenURI; // a lambda cannot capture a structured binding
        SCOPED_TRACE(uri.toString(true).toUTF8());
        expectFileSystemError(captureError([&] { (void)CLocalFileSystem::toLocalPath(uri); }),
                              CFileSystemError::InvalidURI, message, uri);
        // openStream must report the same problem and message as toLocalPath, and the URI exactly
        // as it was given.
        expectFileSystemError(captureError([&] { fileSystem->openStream(uri, ReadWrite, 0); }),
                              CFileSystemError::InvalidURI, message, uri);
    }
}

#if !defined(_WIN32)
TEST(LocalFileSystemTest, LocalPathsAndFileURIs)
{
    // The scheme is matched regardless of case, and localhost counts as no host. Escapes are
    // decoded to UTF-8 bytes, so %C3%A9 becomes the two bytes C3 A9. References without a scheme
    // are taken as paths, and a relative one stays relative.
    const std::pair<const char*, const char*> paths[] = {
        {"file:///tmp/a.zip", "/tmp/a.zip"},
        {"file://localhost/tmp/a.zip", "/tmp/a.zip"},
        {"FILE:///tmp/a.zip", "/tmp/a.zip"},
        {"file:///tmp/with%20space/%C3%A9t%C3%A9.zip", "/tmp/with space/\xC3\xA9t\xC3\xA9.zip"},
        {"/tmp/plain.zip", "/tmp/plain.zip"},
        {"relative/dir/a.zip", "relative/dir/a.zip"},
    };
    for (const auto& [text, path] : paths) {
        SCOPED_TRACE(text);
        EXPECT_EQ(CLocalFileSystem::toLocalPath(CURI(String(text))).toUTF8(), path);
    }

    const CURI uri = CLocalFileSystem::fromLocalPath(String("/tmp/with space/\xC3\xA9t\xC3\xA9.zip"));
    EXPECT_EQ(uri.getScheme().toUTF8(), "file");
    EXPECT_EQ(uri.toString(true).toUTF8(), "file:///tmp/with%20space/%C3%A9t%C3%A9.zip");
    // The round trip goes through the encoded text and not through the CURI object, so it proves
    // that the encoding loses nothing.
    EXPECT_EQ(CLocalFileSystem::toLocalPath(CURI(uri.toString(true))).toUTF8(), "/tmp/with space/\xC3\xA9t\xC3\xA9.zip");

    // fromLocalPath makes a relative path absolute against the current directory, unlike
    // toLocalPath, which leaves a relative reference as it is.
    const CURI relative = CLocalFileSystem::fromLocalPath(String("some/file.zip"));
    EXPECT_EQ(CLocalFileSystem::toLocalPath(relative).toUTF8(),
              (std::filesystem::current_path() / "some/file.zip").string());

    EXPECT_THROW(CLocalFileSystem::fromLocalPath(String()), vesk::CInvalidArgError);
}

#endif // !_WIN32

TEST(LocalFileSystemTest, OpensThroughAURIWithoutScheme)
{
    TempDir directory;
    writeBytes(directory.file("plain name.bin"), toBytes("content"));
    P<CLocalFileSystem> fileSystem = vesk::makeNew<CLocalFileSystem>();
    // Built from its parts with an empty scheme and a path holding a plain space, so the file
    // opens only if the path is used as given, with no file: prefix required.
    const CURI uri("", String(directory.file("plain name.bin")), nullptr, nullptr, nullptr, -1, nullptr, nullptr);
    P<IInOutStream> stream = fileSystem->openStream(uri, Read, 0);
    EXPECT_EQ(readAll(*stream), toBytes("content"));
    // The stream reports the URI it was opened with, not one rewritten with a file scheme.
    EXPECT_EQ(stream->getURI(), uri);
    stream->close();
}

TEST(LocalFileSystemTest, NegativeBufferSizeIsRefused)
{
    // Zero is the smallest valid size and means no buffer, so -1 is the first value to be refused.
    EXPECT_THROW(CLocalFileSystem(-1), vesk::CInvalidArgError);
}

TEST(LocalFileSystemTest, TwoStreamsOnOneFileSeeEachOthersFlushedWrites)
{
    TempDir directory;
    const CURI uri = directory.uri("shared.bin");
    P<CLocalFileSystem> fileSystem = vesk::makeNew<CLocalFileSystem>(8);
    P<IInOutStream> writer = fileSystem->openStream(uri, ReadWrite, 2);
    writeAll(*writer, toBytes("first"));
    // Needed before the reader looks: the 5 bytes fit the writer's buffer of 8 and might otherwise
    // not be in the file yet.
    writer->flush();
    P<IInOutStream> reader = fileSystem->openStream(uri, Read, 0);
    EXPECT_EQ(readAll(*reader), toBytes("first"));
    // These 7 bytes are not flushed explicitly; the close below brings them into the file. The
    // reader has already met the end once and must not remember it as final.
    writeAll(*writer, toBytes(" second"));
    writer->close();
    // What the reader buffered ended at the old end, so it goes to the file for the rest.
    EXPECT_EQ(readAll(*reader), toBytes(" second"));
    reader->close();
}

} // namespace
