// What the tool's portable parts rely on from tools/platform/, whatever system implements it: a
// port that passes these gives the commands what they expect of it.

#include <tools/ToolError.h>
#include <tools/platform/Files.h>
#include <tools/platform/Signals.h>
#include <tools/platform/Staging.h>

#include <tests/support/TestSupport.h>

#include <gtest/gtest.h>

// Links, Unix modes, owners and signals are checked where the system has them; Windows has no
// modes or owners to give, and Wine, which runs the Windows tests, shows a Windows program a
// Unix link as what it points to.
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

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
        // The action is run for its exception alone; what it returns is dropped. Reaching the
        // lines after the handler means that nothing was thrown.
        action();
    } catch (const CToolError& error) {
        return error.what();
    }
    ADD_FAILURE() << "no CToolError";
    return std::string();
}

#ifndef _WIN32
TEST(PlatformFilesTest, StatusOfAFileThroughALinkAndOfTheLinkItself)
{
    TempDir temp;
    test::writeText(temp.file("file"), "12345");
    // chmod is not subject to the umask, so the mode is exactly 0640 when it is compared below.
    ASSERT_EQ(chmod(temp.file("file").c_str(), 0640), 0);
    const timespec times[2] = {{1700000000, 250}, {1700000000, 250}};
    ASSERT_EQ(utimensat(AT_FDCWD, temp.file("file").c_str(), times, 0), 0);
    // The target is relative, so the system resolves it from the link's own directory, wherever
    // the test runs.
    ASSERT_EQ(symlink("file", temp.file("link").c_str()), 0);
    // The device and inode numbers cannot be known beforehand, so the system's own stat supplies
    // what the identity is compared with.
    struct stat expected {};
    ASSERT_EQ(stat(temp.file("file").c_str(), &expected), 0);

    int error = 0;
    // With true the link is followed, so kind, size, times and mode must be those of the five-byte
    // file. The call below with false must describe the link instead.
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
    EXPECT_FALSE(link->identity == file->identity);

    const std::optional<FileStatus> directory = findStatus(temp.path(), true, error);
    ASSERT_TRUE(directory);
    EXPECT_EQ(directory->kind, FileKind::directory);

    // A status asked of an open descriptor must agree with one asked by path, so that a caller can
    // tell whether the two mean the same file.
    const CFileDescriptor opened = openForReading(temp.file("link"), "cannot open");
    const FileStatus same = statusOf(opened, "cannot read");
    EXPECT_EQ(same.identity, file->identity);
    EXPECT_EQ(same.modifiedNanoseconds, 250);
}

#endif

TEST(PlatformFilesTest, TheLockOfOneOpenKeepsOthersOutUntilItIsClosed)
{
    // Two opens of one file in one process conflict as two runs of the tool do.
    TempDir temp;
    test::writeText(temp.file("archive.zip"), "zip");
    // A hard link is a second name of the same file. Locking through one name must therefore keep
    // out an open made through the other.
    std::filesystem::create_hard_link(temp.file("archive.zip"), temp.file("second.zip"));
    CFileDescriptor first = openForReading(temp.file("archive.zip"), "cannot open it");
    const CFileDescriptor second = openForReading(temp.file("second.zip"), "cannot open it");
    EXPECT_TRUE(lockExclusively(first, false, "cannot lock it"));
    // With false as its second argument, a lock that is held elsewhere is reported by the result
    // and not by an exception.
    EXPECT_FALSE(lockExclusively(second, false, "cannot lock it"));
    // Another descriptor of the file closed (as a reader's is) does not give the lock up.
    openForReading(temp.file("archive.zip"), "cannot open it").close("cannot close it");
    // POSIX record locks of fcntl would fail here: they belong to the process, so they would not
    // conflict between these two opens, and closing any descriptor of the file would drop them.
    EXPECT_FALSE(lockExclusively(second, false, "cannot lock it"));
    // The lock ends with the open that took it, with no separate unlocking call, so the second
    // open can take it next.
    first.close("cannot close it");
    EXPECT_TRUE(lockExclusively(second, true, "cannot lock it"));

    int error = 0;
    // The file has the names archive.zip and second.zip, which makes two links.
    EXPECT_EQ(findStatus(temp.file("archive.zip"), true, error)->links, 2u);
}

#ifndef _WIN32
TEST(PlatformFilesTest, OwnershipIsGivenAsFarAsTheProcessMay)
{
    TempDir temp;
    test::writeText(temp.file("original"), "zip");
    // As root the original belongs to someone else, as it does when root adds to a user's
    // archive; otherwise to the process, which may give its own owner and group.
    const bool root = geteuid() == 0;
    if (root) {
        // The original must differ in owner from the process, or the copy would match it without
        // anything being given.
        ASSERT_EQ(chown(temp.file("original").c_str(), 65534, 65534), 0);
    }
    const CFileDescriptor original = openForReading(temp.file("original"), "cannot open it");
    const CFileDescriptor copy = createNewFile(temp.file("copy"), "cannot create it");
    // The open files are passed, not their paths: the first is the one to take owner and group
    // from, the second the one to give them to.
    giveOwnershipOf(original, copy, "cannot give it");
    struct stat expected {};
    struct stat given {};
    ASSERT_EQ(fstat(original.get(), &expected), 0);
    ASSERT_EQ(fstat(copy.get(), &given), 0);
    EXPECT_EQ(given.st_uid, expected.st_uid);
    EXPECT_EQ(given.st_gid, expected.st_gid);
    // This comes after the comparisons, so they have run in either case. The skip just marks that
    // an unprivileged run covered the process's own owner and no other.
    if (!root) GTEST_SKIP() << "giving another user's owner is checked as root only";
}

#endif

TEST(PlatformFilesTest, NothingThereIsTold)
{
    // create refuses an existing archive by this, and a dangling link is told from a missing file.
    TempDir temp;
    int error = 0;
    EXPECT_FALSE(findStatus(temp.file("missing"), false, error));
    EXPECT_EQ(error, ENOENT);
    error = 0;
    // Here the parent directory is missing as well, which must be told in the same way as a
    // missing last name.
    EXPECT_FALSE(findStatus(temp.file("missing/below"), true, error));
    EXPECT_EQ(error, ENOENT);
    // The message is the caller's text, a colon and the system's text for the error.
    EXPECT_EQ(failureOf([&] { openForReading(temp.file("missing"), "cannot open it"); }),
              "cannot open it: No such file or directory");
    EXPECT_EQ(failureOf([&] { directoryNames(temp.file("missing"), "cannot list it"); }),
              "cannot list it: No such file or directory");
#ifndef _WIN32
    // The target "nowhere" does not exist: following the link fails with ENOENT, while asking for
    // the link itself finds it.
    ASSERT_EQ(symlink("nowhere", temp.file("dangling").c_str()), 0);
    EXPECT_FALSE(findStatus(temp.file("dangling"), true, error));
    EXPECT_EQ(error, ENOENT);
    const std::optional<FileStatus> link = findStatus(temp.file("dangling"), false, error);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->kind, FileKind::symbolicLink);

    // Resolving needs the end of the path to exist, so a dangling link is an error here although
    // the link is there.
    EXPECT_EQ(failureOf([&] { resolvedPath(temp.file("dangling"), "cannot resolve it"); }),
              "cannot resolve it: No such file or directory");
#endif
}

TEST(PlatformFilesTest, ANewFileIsNeverOneThatWasThereAndTakesThePermissionsItIsGiven)
{
    TempDir temp;
    test::writeText(temp.file("old"), "old");
    EXPECT_EQ(failureOf([&] { createNewFile(temp.file("old"), "cannot create it"); }),
              "cannot create it: File exists");
    // The refused call must not have emptied or changed the file.
    EXPECT_EQ(test::readBytes(temp.file("old")), test::toBytes("old"));

    CFileDescriptor created = createNewFile(temp.file("new"), "cannot create it");
#ifndef _WIN32
    int error = 0;
    // Only the owner may have access at first; wider permissions come with the explicit call
    // below, through the open descriptor.
    EXPECT_EQ(findStatus(temp.file("new"), true, error)->permissions & 077, 0u);
    // Exactly these bits, whatever the process's umask would take away.
    setPermissions(created, 02751, "cannot set them");
    EXPECT_EQ(statusOf(created, "cannot read").permissions, 02751u);
#endif

    // 3 << 20 is 3145728 bytes, far more than the read buffer of 100000, so the loop below has to
    // put the content together from many reads.
    std::vector<unsigned char> data(3 << 20);
    // The second term makes blocks of 4096 bytes differ from their neighbours, so content written
    // twice, left out or out of order does not compare equal.
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 7 + i / 4096);
    writeAll(created, data.data(), data.size(), "cannot write it");
    // Closed explicitly before the file is read back. The call takes a message, and afterwards the
    // descriptor must no longer count as open.
    created.close("cannot write it");
    EXPECT_FALSE(created.isOpen());

    const CFileDescriptor reading = openForReading(temp.file("new"), "cannot open it");
    std::vector<unsigned char> back;
    std::vector<unsigned char> buffer(100000);
    for (;;) {
        const std::size_t count = readSome(reading, buffer.data(), buffer.size(), "cannot read it");
        // Zero means the end of the file, not an error; a failed read would throw with the message
        // given.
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
#ifdef _WIN32
    // The tool's own form of an absolute path on Windows: drive, '/' between the names.
    const std::string link = "real";
    // canonical gives the separators of Windows, which are turned into '/' before the comparison.
    std::string canonical = std::filesystem::canonical(temp.file("real")).u8string();
    std::replace(canonical.begin(), canonical.end(), '\\', '/');
#else
    const std::string link = "link";
    ASSERT_EQ(symlink("real", temp.file("link").c_str()), 0);
    const std::string canonical = std::filesystem::canonical(temp.file("real")).string();
#endif

    // On Unix "link/./sub/.." passes through the link to real, then into sub and back out. On
    // Windows the same path starts at real itself, so just the dots are resolved.
    EXPECT_EQ(resolvedPath(temp.file(link + "/./sub/.."), "cannot resolve it"), canonical);

    std::vector<std::string> names = directoryNames(temp.file(link), "cannot list it");
    // The system promises no order for the names, so they are sorted before they are compared as a
    // whole.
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

    // Refusing a directory with content is silent: no exception, and the file in it is still
    // there. Once that file is removed, the same call takes the directory.
    removeDirectory(temp.file("full"));
    EXPECT_TRUE(std::filesystem::exists(temp.file("full/file")));
    removeFile(temp.file("full/file"));
    removeDirectory(temp.file("full"));
    removeDirectory(temp.file("empty"));
    // A name that is already gone is passed over without an exception.
    removeFile(temp.file("missing"));
    EXPECT_FALSE(std::filesystem::exists(temp.file("full")));
    EXPECT_FALSE(std::filesystem::exists(temp.file("empty")));
}

TEST(PlatformStagingTest, UniqueDirectoriesArePrivateAndNeverTheSame)
{
    TempDir temp;
    // The prefix is a whole path: the new directory appears beside the archive, with something
    // added to the name that makes it unique.
    const std::string prefix = temp.file(".archive.zip.tessim-");
    const std::string first = makeUniqueDirectory(prefix, "cannot create it");
    const std::string second = makeUniqueDirectory(prefix, "cannot create it");
    EXPECT_NE(first, second);
    for (const std::string& directory : {first, second}) {
        // rfind with position 0 tests whether the path begins with the prefix; it finds nothing
        // further in.
        EXPECT_EQ(directory.rfind(prefix, 0), 0u) << directory;
        EXPECT_GT(directory.size(), prefix.size());
        int error = 0;
        const std::optional<FileStatus> status = findStatus(directory, false, error);
        ASSERT_TRUE(status);
        EXPECT_EQ(status->kind, FileKind::directory);
#ifndef _WIN32
        // Group and others get no access, so what is staged inside cannot be reached by other
        // ordinary users.
        EXPECT_EQ(status->permissions & 077, 0u);
#endif
    }
    // Just the last directory is made. A missing parent is an error and is not created on the way.
    EXPECT_EQ(failureOf([&] { makeUniqueDirectory(temp.file("missing/x-"), "cannot create it"); }),
              "cannot create it: No such file or directory");
}

TEST(PlatformStagingTest, MovingWithoutReplacingLeavesWhatIsThere)
{
    TempDir temp;
    test::writeText(temp.file("staged"), "new");
    test::writeText(temp.file("there"), "old");
    // A taken name is an expected outcome, told by false, and both files keep their content. Other
    // failures throw with the message given.
    EXPECT_FALSE(moveWithoutReplacing(temp.file("staged"), temp.file("there"), "cannot move it"));
    EXPECT_EQ(test::readBytes(temp.file("there")), test::toBytes("old"));
    EXPECT_EQ(test::readBytes(temp.file("staged")), test::toBytes("new"));

    EXPECT_TRUE(moveWithoutReplacing(temp.file("staged"), temp.file("free"), "cannot move it"));
    EXPECT_EQ(test::readBytes(temp.file("free")), test::toBytes("new"));
    // A successful move leaves no second name behind.
    EXPECT_FALSE(std::filesystem::exists(temp.file("staged")));

    // The counterpart replaces what has the name. It has no result to check, so a failure can only
    // show as an exception, as the second call does once the source has moved away.
    moveReplacing(temp.file("free"), temp.file("there"), "cannot move it");
    EXPECT_EQ(test::readBytes(temp.file("there")), test::toBytes("new"));
    EXPECT_FALSE(std::filesystem::exists(temp.file("free")));
    EXPECT_EQ(failureOf([&] { moveReplacing(temp.file("free"), temp.file("there"), "cannot move it"); }),
              "cannot move it: No such file or directory");
}

TEST(PlatformStagingTest, FlushingReportsWhatCannotBeFlushed)
{
    TempDir temp;
    test::writeText(temp.file("file"), "data");
    CFileDescriptor kept;
    // The descriptor is handed back through the second argument, so the caller holds the file open
    // while the write-back goes on.
    startFlushToDisk(temp.file("file"), kept);
#ifndef _WIN32
    // Windows has no write-back that starts without waiting: nothing is kept there.
    EXPECT_TRUE(kept.isOpen());
#endif
    flushToDisk(temp.file("file"), false);
    // The flag tells that the path is a directory. On Unix a new or changed name is made durable
    // by flushing the directory that holds it, apart from the file's data.
    flushToDisk(temp.path(), true);

    CFileDescriptor none;
    // Starting a flush is only a head start: a missing file leaves the descriptor closed and
    // throws nothing. The error is left to flushToDisk, which has to report it.
    startFlushToDisk(temp.file("missing"), none);
    EXPECT_FALSE(none.isOpen());
    EXPECT_EQ(failureOf([&] { flushToDisk(temp.file("missing"), false); }),
              "cannot open '" + temp.file("missing") + "': No such file or directory");
}

#ifndef _WIN32
/// Runs `armed` in a child process, sends the child SIGTERM, and returns how it ended.
template <class Arm>
int terminatedChild(const Arm& armed)
{
    // The pipe carries a single byte from child to parent, which says that the handling is set up.
    int ready[2];
    if (pipe(ready) != 0) return -1;
    const pid_t child = fork();
    if (child == 0) {
        armed();
        const char byte = 1;
        // _exit ends the child without running destructors or exit handlers, which would otherwise
        // act on its copies of the parent's objects.
        if (write(ready[1], &byte, 1) != 1) _exit(3);
        // pause returns after a handler has run, so it is repeated; the child leaves this loop
        // only by being ended by a signal.
        for (;;) pause();
    }
    char byte = 0;
    // The parent waits for the byte, which is written after `armed` has returned. Without this the
    // signal could arrive before there is anything to test.
    const bool armedInTime = read(ready[0], &byte, 1) == 1;
    close(ready[0]);
    close(ready[1]);
    if (!armedInTime) return -1;
    kill(child, SIGTERM);
    int status = 0;
    // The raw wait status is returned, so that callers can tell an end by signal from an exit
    // code.
    waitpid(child, &status, 0);
    return status;
}

TEST(PlatformSignalsTest, TerminationRemovesTheStagedFileAndItsDirectoryThenEndsTheProcess)
{
    TempDir temp;
    test::writeText(temp.file("staging/archive.zip"), "partial");
    const int status = terminatedChild([&] {
        removeOnTermination(temp.file("staging/archive.zip"), temp.file("staging"));
    });
    // An ordinary exit is not enough: the child must be seen as ended by SIGTERM, as it would be
    // without any handling.
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_FALSE(std::filesystem::exists(temp.file("staging")));
}

TEST(PlatformSignalsTest, AfterStoppingTerminationLeavesTheFilesAlone)
{
    TempDir temp;
    test::writeText(temp.file("staging/archive.zip"), "done");
    const int status = terminatedChild([&] {
        removeOnTermination(temp.file("staging/archive.zip"), temp.file("staging"));
        // From here on the archive counts as finished, and a late signal must not take it away.
        stopRemovingOnTermination();
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_EQ(test::readBytes(temp.file("staging/archive.zip")), test::toBytes("done"));
}

// extract's files under temporary names, several at once (one per worker), are removed by
// their names in their open directories; one given up stays, and so does everything once the
// last is given up.
TEST(PlatformSignalsTest, TerminationRemovesTheFilesPendingInDirectories)
{
    TempDir temp;
    for (const char* name : {"out/.a.part", "out/.b.part", "out/.kept.part", "out/.staged"})
        test::writeText(temp.file(name), "partial");
    const int status = terminatedChild([&] {
        // Static, because the lambda returns before the signal arrives. A local object would be
        // destroyed by then, and the names are removed relative to this open directory.
        static CFileDescriptor directory(open(temp.file("out").c_str(), O_RDONLY | O_DIRECTORY));
        // The directory "none" does not exist, so this registers a staged file whose directory has
        // nothing to remove. It shows that both kinds of registration are served by one signal.
        removeOnTermination(temp.file("out/.staged"), temp.file("none"));
        // In the child, a failed expectation ends it before it is ready for the signal.
        if (removeInDirectoryOnTermination(directory, ".a.part") < 0) _exit(4);
        // The number returned stands for this one registration; giving it back below must leave
        // those of .a.part and .b.part in force.
        const int kept = removeInDirectoryOnTermination(directory, ".kept.part");
        if (removeInDirectoryOnTermination(directory, ".b.part") < 0) _exit(5);
        stopRemovingInDirectoryOnTermination(kept);
        // A name of 300 characters is longer than common file systems take. It is refused with -1,
        // not cut short, which could name another file.
        if (removeInDirectoryOnTermination(directory, std::string(300, 'n')) != -1) _exit(6);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_FALSE(std::filesystem::exists(temp.file("out/.a.part")));
    EXPECT_FALSE(std::filesystem::exists(temp.file("out/.b.part")));
    EXPECT_FALSE(std::filesystem::exists(temp.file("out/.staged")));
    EXPECT_TRUE(std::filesystem::exists(temp.file("out/.kept.part")));

    // The second run uses .kept.part, which the first one left in place. Staged file and pending
    // file are both given up before the signal.
    const int after = terminatedChild([&] {
        static CFileDescriptor directory(open(temp.file("out").c_str(), O_RDONLY | O_DIRECTORY));
        removeOnTermination(temp.file("out/.staged"), temp.file("none"));
        const int ticket = removeInDirectoryOnTermination(directory, ".kept.part");
        stopRemovingOnTermination();
        stopRemovingInDirectoryOnTermination(ticket);
        struct sigaction current {};
        // With a null new action sigaction only reads the current one. After the last registration
        // is given up, the default action must be back.
        if (sigaction(SIGTERM, nullptr, &current) != 0 || current.sa_handler != SIG_DFL) _exit(4);
    });
    ASSERT_TRUE(WIFSIGNALED(after)) << after;
    EXPECT_TRUE(std::filesystem::exists(temp.file("out/.kept.part")));
}

TEST(PlatformSignalsTest, HandledWithNothingToRemoveTheSignalEndsTheProcessAsBefore)
{
    TempDir temp;
    test::writeText(temp.file("out/.given-up.part"), "partial");
    const int status = terminatedChild([&] {
        // While this object lives the signal stays handled, even with nothing registered. It is
        // static so that it still exists when the signal comes.
        static CTerminationHandling handling;
        static CFileDescriptor directory(open(temp.file("out").c_str(), O_RDONLY | O_DIRECTORY));
        // The registration is given up at once through the number it returns, so nothing is left
        // to remove.
        stopRemovingInDirectoryOnTermination(removeInDirectoryOnTermination(directory, ".given-up.part"));
        struct sigaction current {};
        // The reverse of the check in the test before: here the default action must not have come
        // back.
        if (sigaction(SIGTERM, nullptr, &current) != 0 || current.sa_handler == SIG_DFL) _exit(4);
    });
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), SIGTERM);
    EXPECT_TRUE(std::filesystem::exists(temp.file("out/.given-up.part")));
}

// nohup starts a program with SIGHUP ignored; a hang-up must not end it.
TEST(PlatformSignalsTest, ASignalThatTheProcessInheritedAsIgnoredStaysIgnored)
{
    TempDir temp;
    test::writeText(temp.file("staging/archive.zip"), "partial");
    // The dispositions are changed in a child, so the test process keeps its own.
    const pid_t child = fork();
    if (child == 0) {
        const auto ignored = [](int signalNumber) {
            struct sigaction current {};
            return sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
        };
        // This puts the child in the state that nohup would start it in, before any handling is
        // set up.
        signal(SIGHUP, SIG_IGN);
        removeOnTermination(temp.file("staging/archive.zip"), temp.file("staging"));
        if (!ignored(SIGHUP)) _exit(1);
        if (ignored(SIGTERM)) _exit(2); // the others are still handled
        stopRemovingOnTermination();
        if (!ignored(SIGHUP)) _exit(3);
        // Each failed step has an exit code of its own, because an expectation failing in the
        // child would not reach the parent's test result.
        _exit(0);
    }
    int status = 0;
    // The child ends by itself here, without being sent a signal, so its exit code is what tells
    // the result.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: ignored no more; 2: SIGTERM not handled; 3: not given back";
}

#endif

} // namespace
} // namespace tessim::tool
