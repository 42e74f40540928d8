// The local file system on Windows: CreateFileW's errors, share modes, long and UTF-16 paths and
// file:///C:/ URIs. Built only for Windows; the portable contract is LocalFileSystemTest.cpp.

#include <framework/Errors.h>
#include <framework/LocalFileSystem.h>

#include <tests/support/TestSupport.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <windows.h>

namespace {

using tessim::test::Bytes;
using tessim::test::TempDir;
using tessim::test::readBytes;
using tessim::test::toBytes;
using tessim::test::writeBytes;
using vesk::CError;
using vesk::CFileSystemError;
using vesk::CLocalFileSystem;
using vesk::CURI;
using vesk::IFileSystem;
using vesk::IInOutStream;
using vesk::P;
using vesk::String;

// Runs CLocalFileSystem against real files in temporary directories and compares the outcome with
// what the Windows API and std::filesystem see at the same paths. Failures travel from
// captureError as cloned errors into expectSystemError; successful streams go through writeAll and
// readAll and are checked against the bytes on disk. The last test opens no files and only
// converts between local paths and URIs, in both directions. A test that touches the disk makes
// its own TempDir, so none depends on files left by another.
constexpr std::uint32_t Read = IFileSystem::AccessRead;
constexpr std::uint32_t ReadWrite = IFileSystem::AccessReadWrite;

// Returns a clone because the caught object ends with its handler. Null means that the body threw
// nothing; an exception of a type other than CError passes through.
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

/// A CFileSystemError with `problem`, a message "<what>: <a text of the system's>" and the one
/// property "uri".
void expectSystemError(const P<CError>& error, CFileSystemError::Problem problem, const std::string& what,
                       const CURI& uri)
{
    // A failed ASSERT leaves only this helper, not the test that called it. It still has to come
    // first, since the lines below dereference the pointer.
    ASSERT_TRUE(error) << "nothing was thrown";
    const auto* fileSystemError = dynamic_cast<const CFileSystemError*>(error.get());
    ASSERT_NE(fileSystemError, nullptr) << error->what();
    EXPECT_EQ(fileSystemError->getProblem(), problem) << error->what();
    const std::string message = error->getMessage().toUTF8();
    // Searching backwards from position 0 can match only at position 0, so this is a test for the
    // prefix.
    EXPECT_EQ(message.rfind(what + ": ", 0), 0u) << message;
    // The 2 stands for the colon and the space: "Cannot open file" has 16 characters, so the
    // message needs at least 19 to carry some text after the prefix.
    EXPECT_GT(message.size(), what.size() + 2) << message;
    EXPECT_EQ(message.find("Windows error"), std::string::npos) << "no text of the system's: " << message;
    // Windows ends its own message texts with a carriage return and a line feed, which must not
    // reach the error.
    EXPECT_EQ(message.find('\r'), std::string::npos) << message;
    ASSERT_EQ(error->getProps().size(), 1u) << error->what();
    EXPECT_EQ(error->getProp("uri"), uri.toString(true));
}

// The length is passed as a signed 32-bit number, which is ample for the short texts written here.
void writeAll(IInOutStream& stream, const Bytes& bytes)
{
    stream.write(bytes.data(), static_cast<std::int32_t>(bytes.size()), IInOutStream::None);
}

// Reads from the stream's current position, without rewinding, until a read returns zero or less.
Bytes readAll(IInOutStream& stream)
{
    Bytes all;
    unsigned char chunk[4096];
    std::int32_t got;
    while ((got = stream.read(chunk, sizeof chunk)) > 0) all.insert(all.end(), chunk, chunk + got);
    return all;
}

// CreateFileW reports a plain directory as access denied, the same code as for a real lack of
// rights, so the NotAFile rows check that the two are told apart.
TEST(LocalFileSystemWindowsTest, OpenFailuresNameTheProblemWithTheSystemsText)
{
    const struct {
        const char* name;
        // Puts the obstacle, if the row has one, into an empty directory first.
        std::function<std::string(TempDir&)> prepare; ///< returns the path to open
        std::uint32_t access;
        std::uint32_t options;
        CFileSystemError::Problem problem;
    } cases[] = {
        {"missing file", [](TempDir& d) { return d.file("missing.zip"); }, Read, 0, CFileSystemError::NotFound},
        {"missing directory", [](TempDir& d) { return d.file("no/such/dir/a.zip"); }, ReadWrite, 2,
         CFileSystemError::NotFound},
        {"file used as directory",
         [](TempDir& d) { writeBytes(d.file("plain"), toBytes("x")); return d.file("plain/a.zip"); }, ReadWrite, 0,
         CFileSystemError::NotFound},
        {"directory for reading",
         [](TempDir& d) { std::filesystem::create_directory(d.file("dir")); return d.file("dir"); }, Read, 0,
         CFileSystemError::NotAFile},
        {"directory for writing",
         [](TempDir& d) { std::filesystem::create_directory(d.file("dir")); return d.file("dir"); }, ReadWrite, 0,
         CFileSystemError::NotAFile},
        {"directory to create",
         [](TempDir& d) { std::filesystem::create_directory(d.file("dir")); return d.file("dir"); }, Read, 4,
         CFileSystemError::NotAFile},
    };
    P<CLocalFileSystem> fileSystem = vesk::makeNew<CLocalFileSystem>();
    for (const auto& row : cases) {
        SCOPED_TRACE(row.name);
        // A new directory for each row: several rows create the same name "dir". The file system
        // object is shared by all rows instead, so it has to stay usable after a failed open.
        TempDir directory;
        const std::string path = row.prepare(directory);
        const CURI uri = CLocalFileSystem::fromLocalPath(String(path));
        expectSystemError(captureError([&] { fileSystem->openStream(uri, row.access, row.options); }), row.problem,
                          "Cannot open file", uri);
    }
}

TEST(LocalFileSystemWindowsTest, AFileOpenedWithoutSharingIsASharingViolation)
{
    TempDir directory;
    writeBytes(directory.file("locked.zip"), toBytes("x"));
    // Share mode 0 refuses every other open of the file until this handle is closed. The name is
    // UTF-8, hence u8path before the wide call.
    const HANDLE exclusive = CreateFileW(std::filesystem::u8path(directory.file("locked.zip")).c_str(),
                                         GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    // CreateFileW signals failure with INVALID_HANDLE_VALUE, not null. Without a held handle the
    // rest of the test would prove nothing.
    ASSERT_NE(exclusive, INVALID_HANDLE_VALUE);
    const CURI uri = directory.uri("locked.zip");
    P<CLocalFileSystem> fileSystem = vesk::makeNew<CLocalFileSystem>();
    expectSystemError(captureError([&] { fileSystem->openStream(uri, Read, 0); }), CFileSystemError::AccessDenied,
                      "Cannot open file", uri);
    // Has to precede the second open. That the same call then succeeds shows that the handle alone
    // caused the refusal.
    CloseHandle(exclusive);
    P<IInOutStream> stream = fileSystem->openStream(uri, Read, 0);
    EXPECT_EQ(readAll(*stream), toBytes("x"));
    stream->close();
}

TEST(LocalFileSystemWindowsTest, OpenFilesAreSharedAsOnUnix)
{
    // Others may read, write, rename and delete a file while a stream has it open.
    TempDir directory;
    const CURI uri = directory.uri("shared.bin");
    P<CLocalFileSystem> fileSystem = vesk::makeNew<CLocalFileSystem>();
    // The file does not exist yet, so this open also creates it.
    P<IInOutStream> stream = fileSystem->openStream(uri, ReadWrite, 2);
    writeAll(*stream, toBytes("content"));
    // The next line reads the file by its path and not through this stream, so the bytes must have
    // left the stream by then.
    stream->flush();
    EXPECT_EQ(readBytes(directory.file("shared.bin")), toBytes("content"));
    // Windows allows this rename only if the handles already open on the file share delete access.
    std::filesystem::rename(std::filesystem::u8path(directory.file("shared.bin")),
                            std::filesystem::u8path(directory.file("renamed.bin")));
    // An open handle follows the file and not its name: these 5 bytes land after the first 7, in
    // renamed.bin.
    writeAll(*stream, toBytes(" more"));
    stream->close();
    EXPECT_EQ(readBytes(directory.file("renamed.bin")), toBytes("content more"));

    P<IInOutStream> reader = fileSystem->openStream(directory.uri("renamed.bin"), Read, 0);
    // Deletion needs the same sharing as the rename. The contents stay readable through the handle
    // that is still open.
    EXPECT_TRUE(std::filesystem::remove(std::filesystem::u8path(directory.file("renamed.bin"))));
    EXPECT_EQ(readAll(*reader), toBytes("content more"));
    reader->close();
}

TEST(LocalFileSystemWindowsTest, LongAndNonASCIIPathsRoundTrip)
{
    TempDir directory;
    // Beyond MAX_PATH (260), which only the \\?\ form of a path reaches, and names outside the
    // ANSI code page, which only the UTF-16 calls reach.
    std::string relative;
    // Six directories of 50 letters and a slash make 306 characters, while each single name stays
    // well below the 255 that a path component may have.
    for (int level = 0; level < 6; ++level) relative += std::string(50, static_cast<char>('a' + level)) + "/";
    const std::string names[] = {
        relative + "deep.bin",
        "caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x98\x80.bin", // café ☃ 😀
    };
    P<CLocalFileSystem> fileSystem = vesk::makeNew<CLocalFileSystem>();
    for (const std::string& name : names) {
        SCOPED_TRACE(name);
        const std::string path = directory.file(name);
        // Makes the six nested directories for the first name; for the second the parent is the
        // temporary directory itself.
        std::filesystem::create_directories(std::filesystem::u8path(path).parent_path());
        const CURI uri = CLocalFileSystem::fromLocalPath(String(path));
        P<IInOutStream> stream = fileSystem->openStream(uri, ReadWrite, 2);
        // Each file holds its own name, so two paths that ended up at one file would show in the
        // contents.
        writeAll(*stream, toBytes(name));
        stream->close();
        EXPECT_TRUE(std::filesystem::exists(std::filesystem::u8path(path)));
        EXPECT_EQ(readBytes(path), toBytes(name));
        P<IInOutStream> reader = fileSystem->openStream(uri, Read, 0);
        EXPECT_EQ(readAll(*reader), toBytes(name));
        reader->close();
    }
    // Guards the test itself: if the path were ever shortened below the limit, the loop would
    // still pass without trying a long path. The name is ASCII, so bytes and UTF-16 units agree in
    // number for it.
    EXPECT_GT(directory.file(names[0]).size(), 260u);
}

TEST(LocalFileSystemWindowsTest, FileURIsCarryTheDriveAfterTheirSlash)
{
    // The slash before a drive is dropped, while a path that starts with two slashes becomes a
    // network path. A bare "c:" gains a backslash because Windows reads "c:" alone as the current
    // directory of that drive. A relative URI stays relative.
    const std::pair<const char*, const char*> toLocal[] = {
        {"file:///C:/dir/a%20b.zip", "C:\\dir\\a b.zip"},
        {"file://localhost/D:/x", "D:\\x"},
        {"file:///c:", "c:\\"},
        {"file:///C:/", "C:\\"},
        {"file:///C:/caf%C3%A9/%F0%9F%98%80", "C:\\caf\xC3\xA9\\\xF0\x9F\x98\x80"},
        {"file:////server/share/a.zip", "\\\\server\\share\\a.zip"},
        {"relative/dir/a.zip", "relative\\dir\\a.zip"},
        // Not a drive: a first segment longer than a letter and a colon.
        {"file:///Cx:/a", "\\Cx:\\a"},
    };
    for (const auto& [text, path] : toLocal) {
        SCOPED_TRACE(text);
        EXPECT_EQ(CLocalFileSystem::toLocalPath(CURI(String(text))).toUTF8(), path);
    }

    const struct {
        const char* path;
        const char* text;
        const char* back; ///< the path that the URI gives back, as Windows itself writes it
    } fromLocal[] = {
        {"C:\\dir\\a b.zip", "file:///C:/dir/a%20b.zip", "C:\\dir\\a b.zip"},
        {"C:/dir/x.zip", "file:///C:/dir/x.zip", "C:\\dir\\x.zip"},
        {"C:\\dir\\..\\x.zip", "file:///C:/x.zip", "C:\\x.zip"},
        // The long-path prefixes say how to reach a file, not which one it is.
        {"\\\\?\\C:\\long\\x.zip", "file:///C:/long/x.zip", "C:\\long\\x.zip"},
        {"\\\\server\\share\\a.zip", "file:////server/share/a.zip", "\\\\server\\share\\a.zip"},
        {"\\\\?\\UNC\\server\\share\\a.zip", "file:////server/share/a.zip", "\\\\server\\share\\a.zip"},
        {"C:\\caf\xC3\xA9.zip", "file:///C:/caf%C3%A9.zip", "C:\\caf\xC3\xA9.zip"},
    };
    for (const auto& row : fromLocal) {
        SCOPED_TRACE(row.path);
        const CURI uri = CLocalFileSystem::fromLocalPath(String(row.path));
        EXPECT_EQ(uri.toString(true).toUTF8(), row.text);
        // Parses the text again instead of reusing the object, so the text alone must carry the
        // whole path.
        EXPECT_EQ(CLocalFileSystem::toLocalPath(CURI(uri.toString(true))).toUTF8(), row.back);
    }

    // Unlike toLocalPath, fromLocalPath resolves a relative path against the current directory,
    // which therefore must not change before the comparison. The wide string keeps the path out of
    // the ANSI code page.
    const CURI relative = CLocalFileSystem::fromLocalPath(String("some/file.zip"));
    EXPECT_EQ(std::filesystem::path(CLocalFileSystem::toLocalPath(relative).wx().ToStdWstring()),
              std::filesystem::current_path() / "some\\file.zip");
}

} // namespace
