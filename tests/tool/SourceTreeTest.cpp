// How create and add turn PATH arguments into entries.

#include <tools/SourceTree.h>

#include <tests/support/TestSupport.h>

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <filesystem>

namespace tessim::tool {
namespace {

using test::TempDir;

// One argument and what it should become. Rows are filled by position, so a row that expects only
// removedParents must still write false for removedRoot, as ".." does.
struct PrefixCase {
    const char* argument;
    const char* prefix;
    bool removedRoot = false;
    bool removedParents = false;
};

class EntryPrefixTest : public testing::TestWithParam<PrefixCase> {};

TEST_P(EntryPrefixTest, NamesKeepThePathAsGivenCleanedOfRootAndParents)
{
    const EntryPrefix name = entryPrefixOf(GetParam().argument);
    EXPECT_EQ(name.prefix, GetParam().prefix);
    EXPECT_EQ(name.removedRoot, GetParam().removedRoot);
    EXPECT_EQ(name.removedParents, GetParam().removedParents);
}

// Parents are cut, not resolved: whatever stands before the last ".." goes with it, so
// "src/deep/../c.o" gives "c.o" and not "src/c.o". Both flags can be set at once, as "/../etc"
// shows by losing its root and its "..". "." leaves an empty prefix with neither flag set, while
// "..." and "..a" are ordinary names because only a component of exactly two dots climbs.
const PrefixCase prefixCases[] = {PrefixCase{"linux", "linux"}, PrefixCase{"src/new.txt", "src/new.txt"},
                    PrefixCase{"/usr/include/linux", "usr/include/linux", true},
                    PrefixCase{"a/b/", "a/b"}, PrefixCase{"a//b", "a/b"}, PrefixCase{"a//", "a"},
                    PrefixCase{"./a/./b", "a/b"}, PrefixCase{"file.txt", "file.txt"}, PrefixCase{".", ""},
                    PrefixCase{"a/.", "a"}, PrefixCase{"..", "", false, true},
                    PrefixCase{"../x/y", "x/y", false, true}, PrefixCase{"a/../b", "b", false, true}, PrefixCase{"src/deep/../c.o", "c.o", false, true},
                    PrefixCase{"/../etc", "etc", true, true}, PrefixCase{"/", "", true},
                    PrefixCase{"...", "..."}, PrefixCase{"..a", "..a"},
#ifdef _WIN32
                    // Windows' separators and roots: a drive, a share, the \\?\ form.
                    PrefixCase{"src\\deep\\..\\c.o", "c.o", false, true}, PrefixCase{"a\\b\\", "a/b"},
                    PrefixCase{"C:\\src\\a.txt", "src/a.txt", true}, PrefixCase{"c:src", "src", true},
                    PrefixCase{"\\\\server\\share\\dir\\x", "dir/x", true},
                    PrefixCase{"\\\\?\\C:\\dir", "dir", true}, PrefixCase{"\\top", "top", true}
#else
                    // A backslash is a character of a Unix name; a colon too.
                    PrefixCase{"a\\b", "a\\b"}, PrefixCase{"C:/src", "C:/src"}
#endif
};

INSTANTIATE_TEST_SUITE_P(Arguments, EntryPrefixTest, testing::ValuesIn(prefixCases));

// Gives each test its own temporary directory and reporter. The failure count adds up over the
// collect calls of one test, so a later check of it covers the earlier calls too.
class SourceTreeTest : public testing::Test {
protected:
    // The parts of a SourceItem the cases compare; the equality operator lets EXPECT_EQ compare
    // whole vectors, order included.
    struct Seen {
        std::string entryName;
        bool isDirectory;
        std::int64_t size;
        bool operator==(const Seen& other) const
        {
            return entryName == other.entryName && isDirectory == other.isDirectory && size == other.size;
        }
    };

    // Runs collectSources and keeps the items in the order they came. Failures are not returned
    // but go to the fixture's reporter, so a test that cares must check failureCount itself.
    std::vector<Seen> collect(const std::vector<std::string>& arguments,
                              const std::vector<FileIdentity>& excluded = {})
    {
        std::vector<Seen> seen;
        for (const SourceItem& item : collectSources(arguments, excluded, reporter))
            seen.push_back({item.entryName, item.isDirectory, item.size});
        return seen;
    }

    /// Runs in the temporary directory: entry names are the paths as given, so the cases name
    /// their files relative to it, as a person adding them does.
    void SetUp() override
    {
        // Must be read before the change of directory below, or TearDown would lead back into the
        // temporary directory.
        previous = std::filesystem::current_path();
        std::filesystem::current_path(temp.path());
    }
    // The working directory belongs to the whole process, so later tests need it back. TearDown
    // runs before the fixture's members are destroyed, so the process has left the directory by
    // the time temp goes.
    void TearDown() override { std::filesystem::current_path(previous); }

    TempDir temp;
    CReporter reporter{"test"};
    std::filesystem::path previous;
};

TEST_F(SourceTreeTest, WalksDirectoriesInNameOrderWithDirectoryEntries)
{
    // b.txt is written before a/z.txt, so the order expected below cannot come from the order of
    // creation.
    test::writeText(temp.file("tree/b.txt"), "bb");
    test::writeText(temp.file("tree/a/z.txt"), "z");
    std::filesystem::create_directories(temp.file("tree/empty"));
    test::writeText(temp.file("single.txt"), "single");

    // Names are sorted inside a directory, but arguments keep the order given: "single.txt" sorts
    // before "tree/" and still comes last. Directories carry a trailing '/' and size 0; files
    // carry their byte count, such as 2 for "bb".
    const std::vector<Seen> expected{{"tree/", true, 0},      {"tree/a/", true, 0},
                                     {"tree/a/z.txt", false, 1}, {"tree/b.txt", false, 2},
                                     {"tree/empty/", true, 0},  {"single.txt", false, 6}};
    EXPECT_EQ(collect({"tree/", "single.txt"}), expected);
    EXPECT_EQ(reporter.failureCount(), 0);
    // Absolute and climbing paths lose their leading '/' and what leads up to "..", nothing else.
    const std::string own = temp.path().substr(temp.path().rfind('/') + 1);
    // "../own/tree/../tree/b.txt": everything up to the last ".." goes.
    const std::vector<Seen> cleaned{{temp.path().substr(1) + "/single.txt", false, 6}, {"tree/b.txt", false, 2}};
    // With a temporary directory of "/tmp/x", the first argument becomes "tmp/x/single.txt" and
    // the second, "../x/tree/../tree/b.txt", becomes "tree/b.txt". Cleaning a name does not count
    // as a failure.
    EXPECT_EQ(collect({temp.file("single.txt"), "../" + own + "/tree/../tree/b.txt"}), cleaned);
    EXPECT_EQ(reporter.failureCount(), 0);

    const std::vector<Seen> inside{{"a/", true, 0}, {"a/z.txt", false, 1}, {"b.txt", false, 2},
                                   {"empty/", true, 0}};
    // Comes after the cases above because their relative arguments are resolved from the temporary
    // directory. The prefix of "." is empty, so the directory itself gets no entry and its
    // children start at their own names.
    std::filesystem::current_path("tree");
    EXPECT_EQ(collect({"."}), inside);
}

// Links, fifos and names that are not UTF-8 are Unix's: Wine shows a Windows program a Unix link
// as what it points to, and Windows' names are UTF-16.
#ifndef _WIN32
TEST_F(SourceTreeTest, FollowsLinksButReportsLoopsAndWhatCannotBeAdded)
{
    test::writeText(temp.file("tree/file.txt"), "data");
    // A relative target is resolved from the link's own directory, so this reaches tree/file.txt.
    // The expected size of 4 is that of the file's data; the link's own text is 8 characters long.
    ASSERT_EQ(symlink("file.txt", temp.file("tree/link.txt").c_str()), 0);
    // Points back at tree itself, so a walk that followed it unchecked would go round without end.
    ASSERT_EQ(symlink(".", temp.file("tree/loop").c_str()), 0);
    ASSERT_EQ(symlink("nowhere", temp.file("tree/dangling").c_str()), 0);
    // Opening a fifo to read waits for a writer, and there is none here, so the walk has to turn
    // it down by its type.
    ASSERT_EQ(mkfifo(temp.file("tree/fifo").c_str(), 0600), 0);
    // The byte 0xFF cannot occur in UTF-8, which makes the name impossible to store as text.
    test::writeText(temp.file("tree/bad\xff" "name"), "x");

    const std::vector<Seen> expected{{"tree/", true, 0},
                                     {"tree/file.txt", false, 4},
                                     {"tree/link.txt", false, 4}};
    // One bad item does not stop the walk: the good files beside it still arrive, and an argument
    // that does not exist is counted in the same way.
    EXPECT_EQ(collect({"tree", "missing"}), expected);
    // bad name, dangling, fifo, loop, missing
    EXPECT_EQ(reporter.failureCount(), 5);
}

TEST_F(SourceTreeTest, WhatTheFilterLeavesOutIsNotLookedInto)
{
    test::writeText(temp.file("tree/keep.txt"), "keep");
    test::writeText(temp.file("tree/skip/inside.txt"), "x");
    ASSERT_EQ(mkfifo(temp.file("tree/skip/fifo").c_str(), 0600), 0);
    ASSERT_EQ(symlink("nowhere", temp.file("tree/gone").c_str()), 0);
    std::vector<std::pair<std::string, bool>> asked;
    // Records each question before answering it, so the test can check what was asked as well as
    // what was left out. True means leave out.
    const SourceFilter leaveOut = [&asked](const std::string& name, bool isDirectory) {
        asked.emplace_back(name, isDirectory);
        return name == "tree/skip" || name == "tree/gone";
    };
    std::vector<Seen> seen;
    for (const SourceItem& item : collectSources({"tree"}, {}, reporter, false, leaveOut))
        seen.push_back({item.entryName, item.isDirectory, item.size});
    const std::vector<Seen> expected{{"tree/", true, 0}, {"tree/keep.txt", false, 4}};
    EXPECT_EQ(seen, expected);
    // The fifo below the left-out directory and the dangling link would each be a failure.
    EXPECT_EQ(reporter.failureCount(), 0);
    // The filter sees directories without a trailing '/', in name order. Nothing below tree/skip
    // is asked about, and the dangling link is offered as a non-directory before its missing
    // target could be reported.
    const std::vector<std::pair<std::string, bool>> expectedAsked{
        {"tree", true}, {"tree/gone", false}, {"tree/keep.txt", false}, {"tree/skip", true}};
    EXPECT_EQ(asked, expectedAsked);
}

#endif

TEST_F(SourceTreeTest, LeavesOutTheArchiveBeingWritten)
{
    test::writeText(temp.file("tree/archive.zip"), "PK");
    test::writeText(temp.file("tree/keep.txt"), "keep");
    int error = 0;
    // The status is looked up by the absolute path while the walk below starts from "tree", so the
    // match has to rest on the file's identity and not on how its path is spelled.
    const std::optional<FileStatus> status = findStatus(temp.file("tree/archive.zip"), true, error);
    // Stops the test here, since the status is dereferenced below.
    ASSERT_TRUE(status);
    const std::vector<Seen> expected{{"tree/", true, 0}, {"tree/keep.txt", false, 4}};
    EXPECT_EQ(collect({"tree"}, {status->identity}), expected);
}

} // namespace
} // namespace tessim::tool
