// What the tool's portable parts rely on from tools/platform/Files.h, whatever system implements
// it: a port that passes these gives create, add and the staged archive what they expect.

#include <tools/ToolError.h>
#include <tools/platform/Files.h>

#include <tests/support/TestSupport.h>

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

namespace tessim::tool {
namespace {

using test::TempDir;

/// The message of the CToolError that `action` throws; empty (and a test failure) without one.
template <class Action>
std::string failureOf(const Action& action)
{
    try {
        // An action that returns normally falls through to ADD_FAILURE below, which marks the test
        // failed but lets it go on. An exception of another type is not caught here and fails the
        // test as a whole.
        action();
    } catch (const CToolError& error) {
        return error.what();
    }
    ADD_FAILURE() << "no CToolError";
    return std::string();
}

TEST(PlatformFilesTest, StatusOfAFileThroughALinkAndOfTheLinkItself)
{
    TempDir temp;
    test::writeText(temp.file("file"), "12345");
    ASSERT_EQ(chmod(temp.file("file").c_str(), 0640), 0);
    // The first element is the access time, the second the modification time. The 250 nanoseconds
    // show that the part below a second is reported too.
    const timespec times[2] = {{1700000000, 250}, {1700000000, 250}};
    ASSERT_EQ(utimensat(AT_FDCWD, temp.file("file").c_str(), times, 0), 0);
    ASSERT_EQ(symlink("file", temp.file("link").c_str()), 0);
    struct stat expected {};
    ASSERT_EQ(stat(temp.file("file").c_str(), &expected), 0);

    int error = 0;
    const std::optional<FileStatus> file = findStatus(temp.file("link"), true, error);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->kind, FileKind::regular);
    EXPECT_EQ(file->identity, (FileIdentity{expected.st_dev, expected.st_ino}));
    EXPECT_EQ(file->size, 5);
    EXPECT_EQ(file->modified, 1700000000);
    EXPECT_EQ(file->modifiedNanoseconds, 250);
    EXPECT_EQ(file->permissions, 0640u);

    const std::optional<FileStatus> link = findStatus(temp.file("link"), false, error);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->kind, FileKind::symbolicLink);
    // A symbolic link has an inode of its own, so its identity must differ from that of the file
    // it names.
    EXPECT_FALSE(link->identity == file->identity);

    const std::optional<FileStatus> directory = findStatus(temp.path(), true, error);
    ASSERT_TRUE(directory);
    EXPECT_EQ(directory->kind, FileKind::directory);

    // Opening follows the link, so asking the descriptor must give the same identity as asking by
    // path with links followed.
    const CFileDescriptor opened = openForReading(temp.file("link"), "cannot open");
    const FileStatus same = statusOf(opened, "cannot read");
    EXPECT_EQ(same.identity, file->identity);
    EXPECT_EQ(same.modifiedNanoseconds, 250);
}

TEST(PlatformFilesTest, NothingThereIsTold)
{
    // create refuses an existing archive by this, and a dangling link is told from a missing file.
    TempDir temp;
    ASSERT_EQ(symlink("nowhere", temp.file("dangling").c_str()), 0);
    int error = 0;
    EXPECT_FALSE(findStatus(temp.file("missing"), false, error));
    EXPECT_EQ(error, ENOENT);
    // Cleared so that the ENOENT expected next comes from this call and is not left over from the
    // one before.
    error = 0;
    EXPECT_FALSE(findStatus(temp.file("dangling"), true, error));
    EXPECT_EQ(error, ENOENT);
    const std::optional<FileStatus> link = findStatus(temp.file("dangling"), false, error);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->kind, FileKind::symbolicLink);

    EXPECT_EQ(failureOf([&] { openForReading(temp.file("missing"), "cannot open it"); }),
              "cannot open it: No such file or directory");
    EXPECT_EQ(failureOf([&] { resolvedPath(temp.file("dangling"), "cannot resolve it"); }),
              "cannot resolve it: No such file or directory");
    EXPECT_EQ(failureOf([&] { directoryNames(temp.file("missing"), "cannot list it"); }),
              "cannot list it: No such file or directory");
}

TEST(PlatformFilesTest, ANewFileIsNeverOneThatWasThereAndTakesThePermissionsItIsGiven)
{
    TempDir temp;
    test::writeText(temp.file("old"), "old");
    EXPECT_EQ(failureOf([&] { createNewFile(temp.file("old"), "cannot create it"); }),
              "cannot create it: File exists");
    EXPECT_EQ(test::readBytes(temp.file("old")), test::toBytes("old"));

    CFileDescriptor created = createNewFile(temp.file("new"), "cannot create it");
    int error = 0;
    // 077 covers the bits of group and others: a new file gives them no access until
    // setPermissions says so.
    EXPECT_EQ(findStatus(temp.file("new"), true, error)->permissions & 077, 0u);
    // Exactly these bits, whatever the process's umask would take away.
    setPermissions(created, 02751, "cannot set them");
    // 02751 holds the set-group-ID bit, so the reported permissions reach beyond the nine read,
    // write and execute bits.
    EXPECT_EQ(statusOf(created, "cannot read").permissions, 02751u);

    std::vector<unsigned char> data(3 << 20);
    // i * 7 alone would repeat every 256 bytes; i / 4096 shifts each block by one, so byte 0 is 0
    // and byte 4096 is 1. A block lost or swapped with its neighbour then shows.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + i / 4096);
    writeAll(created, data.data(), data.size(), "cannot write it");
    created.close("cannot write it");
    EXPECT_FALSE(created.isOpen());

    const CFileDescriptor reading = openForReading(temp.file("new"), "cannot open it");
    std::vector<unsigned char> back;
    std::vector<unsigned char> buffer(100000);
    for (;;) {
        // A read may give fewer bytes than the buffer holds, so just count bytes are appended;
        // zero is the end of the file. The 3145728 bytes take at least 32 reads.
        const std::size_t count = readSome(reading, buffer.data(), buffer.size(), "cannot read it");
        if (count == 0) break;
        back.insert(back.end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(count));
    }
    EXPECT_EQ(back, data);
}

TEST(PlatformFilesTest, PathsResolveAndDirectoriesListTheirNames)
{
    TempDir temp;
    std::filesystem::create_directories(temp.file("real/sub"));
    test::writeText(temp.file("real/a.txt"), "a");
    ASSERT_EQ(symlink("real", temp.file("link").c_str()), 0);

    // The link becomes real, "." falls away and "sub/.." cancels out. The expected path is made
    // canonical as well, because the temporary directory may itself lie behind a link.
    EXPECT_EQ(resolvedPath(temp.file("link/./sub/.."), "cannot resolve it"),
              std::filesystem::canonical(temp.file("real")).string());

    std::vector<std::string> names = directoryNames(temp.file("link"), "cannot list it");
    // A directory lists its names in no fixed order. The exact comparison also shows that "." and
    // ".." are left out.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"a.txt", "sub"}));
    EXPECT_EQ(failureOf([&] { directoryNames(temp.file("real/a.txt"), "cannot list it"); }),
              "cannot list it: Not a directory");
}

TEST(PlatformFilesTest, RemovingTakesFilesAndOnlyEmptyDirectories)
{
    TempDir temp;
    test::writeText(temp.file("full/file"), "x");
    std::filesystem::create_directories(temp.file("empty"));

    // The directory still holds a file, so it must stay, and the call must not throw: an exception
    // would end the test here.
    removeDirectory(temp.file("full"));
    EXPECT_TRUE(std::filesystem::exists(temp.file("full/file")));
    removeFile(temp.file("full/file"));
    removeDirectory(temp.file("full"));
    removeDirectory(temp.file("empty"));
    // Removing what is not there is no error either.
    removeFile(temp.file("missing"));
    EXPECT_FALSE(std::filesystem::exists(temp.file("full")));
    EXPECT_FALSE(std::filesystem::exists(temp.file("empty")));
}

} // namespace
} // namespace tessim::tool
