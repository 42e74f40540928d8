// The checks that keep extraction inside its target directory.

#include <tools/SafePaths.h>
#include <tools/ToolError.h>
#include <tools/platform/TargetDirectory.h>

#include <tests/support/TestSupport.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <tuple>

namespace tessim::tool {
namespace {

using test::TempDir;
using testing::HasSubstr;

struct PathCase {
    const char* path;
    std::vector<std::string> segments;
    const char* refusal;
};

class EntryPathTest : public testing::TestWithParam<PathCase> {};

TEST_P(EntryPathTest, AcceptsRelativeNamesAndRefusesEscapes)
{
    const PathCase& row = GetParam();
    const EntryPathCheck check = checkEntryPath(row.path);
    EXPECT_EQ(check.refusal, row.refusal);
    EXPECT_EQ(check.segments, row.segments);
}

INSTANTIATE_TEST_SUITE_P(
    Names, EntryPathTest,
    testing::Values(
        PathCase{"a", {"a"}, ""},
        PathCase{"dir/sub/file.txt", {"dir", "sub", "file.txt"}, ""},
        PathCase{"Grüße/✓", {"Grüße", "✓"}, ""},
        PathCase{"..a/b..", {"..a", "b.."}, ""},
        PathCase{"", {}, "the entry has an empty name"},
        PathCase{"/etc/passwd", {}, "the entry name is an absolute path"},
        PathCase{"..\\evil", {}, "the entry name contains a backslash"},
        PathCase{"C:evil", {}, "the entry name starts with a drive letter"},
        PathCase{"c:/windows/evil", {}, "the entry name starts with a drive letter"},
        PathCase{"..", {}, "the entry name climbs out of the target directory with '..'"},
        PathCase{"../evil", {}, "the entry name climbs out of the target directory with '..'"},
        PathCase{"a/../../b", {}, "the entry name climbs out of the target directory with '..'"},
        PathCase{"a/..", {}, "the entry name climbs out of the target directory with '..'"},
        PathCase{"./a", {}, "the entry name has an empty or '.' segment"},
        PathCase{"a//b", {}, "the entry name has an empty or '.' segment"},
        PathCase{"a/", {}, "the entry name has an empty or '.' segment"}));

TEST(StoredNameTest, NamesThatWouldEscapeAreTold)
{
    const std::pair<const char*, const char*> rows[] = {
        {"a/b.txt", ""},
        {"dir\\sub\\f.txt", ""},
        {"..a/b../c..d", ""},
        {"./a", ""},
        {"dir/", ""},
        {"../evil", "the entry name climbs out of the target directory with '..'"},
        {"a/../../b", "the entry name climbs out of the target directory with '..'"},
        {"a\\..\\..\\b", "the entry name climbs out of the target directory with '..'"},
        {"a/..", "the entry name climbs out of the target directory with '..'"},
        {"..", "the entry name climbs out of the target directory with '..'"},
        {"/abs", "the entry name is an absolute path"},
        {"\\abs", "the entry name is an absolute path"},
        {"C:\\windows", "the entry name starts with a drive letter"},
        {"z:x", "the entry name starts with a drive letter"},
        // The reader drops colons and the blanks at either end before it drops ".." at the top:
        // these would be written as "evil", and are refused like "../evil".
        {" ../evil", "the entry name, read as '../evil', climbs out of the target directory with '..'"},
        {"\t../evil", "the entry name, read as '../evil', climbs out of the target directory with '..'"},
        {"../evil\n", "the entry name climbs out of the target directory with '..'"},
        {".:./..:/evil", "the entry name, read as '../../evil', climbs out of the target directory with '..'"},
        {"a/..:", "the entry name, read as 'a/..', climbs out of the target directory with '..'"},
        {"a\\.:.\\b", "the entry name, read as 'a/../b', climbs out of the target directory with '..'"},
        // Blanks inside a name are kept by the reader; " .." is a name like any other.
        {"a/ ../b", ""},
        {"\u00A0../nb", ""},
    };
    for (const auto& [stored, refusal] : rows) EXPECT_EQ(storedNameEscape(stored), refusal) << stored;
}

TEST(StoredNameTest, TellsWhetherTheReaderChangesTheCharacters)
{
    const std::tuple<const char*, const char*, bool> rows[] = {
        {"a/b.txt", "a/b.txt", false},
        {"dir\\sub\\f.txt", "dir/sub/f.txt", false},
        {"/abs/", "abs", false},
        {"dir/", "dir", false},
        {" sp.txt", "sp.txt", true},
        {"tab\t", "tab", true},
        {"a:b", "ab", true},
        {"C :/x", "C /x", true},
        {"a/ b /c", "a/ b /c", false},
    };
    for (const auto& [stored, asRead, changed] : rows) {
        EXPECT_EQ(nameAsTheReaderReadsIt(stored), asRead) << stored;
        EXPECT_EQ(readerChangesCharacters(stored), changed) << stored;
    }
}

TEST(StoredNameTest, DirectoryEntriesEndWithASeparator)
{
    EXPECT_TRUE(isDirectoryName("dir/"));
    EXPECT_TRUE(isDirectoryName("dir\\"));
    EXPECT_FALSE(isDirectoryName("dir"));
    EXPECT_FALSE(isDirectoryName(""));
}

class TargetDirectoryTest : public testing::Test {
protected:
    std::string target() const { return temp.file("out"); }

    /// Names in `directory`, to see that nothing was left behind.
    static std::vector<std::string> namesIn(const std::string& directory)
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(directory))
            names.push_back(entry.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir temp;
};

TEST_F(TargetDirectoryTest, CreatesTheTargetAndMissingDirectoriesBelowIt)
{
    const CTargetDirectory directory(temp.file("out/deeper"));
    const std::vector<std::string> segments{"a", "b", "c"};
    const CFileDescriptor& fd = directory.openDirectory(segments, 3, true);
    EXPECT_TRUE(fd.isOpen());
    EXPECT_TRUE(std::filesystem::is_directory(temp.file("out/deeper/a/b/c")));
    EXPECT_EQ(directory.describe(segments, 2), temp.file("out/deeper/a/b"));
}

TEST_F(TargetDirectoryTest, RefusesSymbolicLinksInsideTheTargetWhereverTheyPoint)
{
    const CTargetDirectory directory(target());
    std::filesystem::create_directory(temp.file("outside"));
    std::filesystem::create_directory(temp.file("out/real"));
    ASSERT_EQ(symlink("../outside", temp.file("out/escape").c_str()), 0);
    ASSERT_EQ(symlink("real", temp.file("out/inside").c_str()), 0);

    for (const char* link : {"escape", "inside"}) {
        const std::vector<std::string> segments{link, "file"};
        try {
            directory.openDirectory(segments, 1, true);
            ADD_FAILURE() << link << " was followed";
        } catch (const CToolError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "'" + temp.file("out/") + link +
                          "' is a symbolic link; extraction does not follow links");
        }
    }
    EXPECT_TRUE(namesIn(temp.file("outside")).empty());
}

TEST_F(TargetDirectoryTest, AWalkThatStartsBelowTheLastDirectoryReachedStillRefusesLinks)
{
    // Consecutive entries start their walk below the directory that the previous one reached;
    // a link further down, or beside it, is refused all the same, and other paths are found.
    const CTargetDirectory directory(target());
    std::filesystem::create_directory(temp.file("outside"));
    const std::vector<std::string> deep{"a", "b", "c"};
    directory.openDirectory(deep, 3, true);
    ASSERT_EQ(symlink("../../../outside", temp.file("out/a/b/c/down").c_str()), 0);
    ASSERT_EQ(symlink("../../outside", temp.file("out/a/b/beside").c_str()), 0);
    for (const std::vector<std::string>& segments :
         {std::vector<std::string>{"a", "b", "c", "down", "x"}, std::vector<std::string>{"a", "b", "beside", "x"}}) {
        EXPECT_THROW(directory.openDirectory(segments, segments.size() - 1, true), CToolError) << segments[2];
        directory.openDirectory(deep, 3, true); // back to a/b/c, the start of the next walk
    }
    const std::vector<std::string> other{"a", "d"};
    EXPECT_TRUE(directory.openDirectory(other, 2, true).isOpen());
    EXPECT_TRUE(std::filesystem::is_directory(temp.file("out/a/d")));
    EXPECT_TRUE(directory.openDirectory(deep, 2, false).isOpen());
    EXPECT_TRUE(namesIn(temp.file("outside")).empty());
}

TEST_F(TargetDirectoryTest, RefusesAFileWhereADirectoryIsNeeded)
{
    const CTargetDirectory directory(target());
    test::writeText(temp.file("out/file"), "x");
    const std::vector<std::string> segments{"file", "below"};
    try {
        directory.openDirectory(segments, 2, true);
        ADD_FAILURE() << "no error";
    } catch (const CToolError& error) {
        EXPECT_EQ(std::string(error.what()), "'" + temp.file("out/file") + "' exists and is not a directory");
    }
}

TEST_F(TargetDirectoryTest, APendingFileThatIsNotCommittedLeavesNothing)
{
    const CTargetDirectory directory(target());
    test::writeText(temp.file("out/old.txt"), "old");
    for (const bool overwrite : {false, true}) {
        for (const char* name : {"new.txt", "old.txt"}) {
            if (!overwrite && std::string(name) == "old.txt") continue;
            // Destroyed without commit, as when the entry's data turns out bad.
            CPendingFile file(directory.openDirectory({}, 0, true), name, name, overwrite);
            file.write("abc", 3);
        }
    }
    EXPECT_EQ(namesIn(target()), std::vector<std::string>{"old.txt"});
    EXPECT_EQ(test::readBytes(temp.file("out/old.txt")), test::toBytes("old"));

    CPendingFile file(directory.openDirectory({}, 0, true), "new.txt", "new.txt", false);
    file.write("abc", 3);
    file.commit(std::time_t{1700000000});
    EXPECT_EQ(test::readBytes(temp.file("out/new.txt")), test::toBytes("abc"));
    struct stat status {};
    ASSERT_EQ(stat(temp.file("out/new.txt").c_str(), &status), 0);
    EXPECT_EQ(status.st_mtime, 1700000000);
    EXPECT_EQ(namesIn(target()), (std::vector<std::string>{"new.txt", "old.txt"}));
}

TEST_F(TargetDirectoryTest, PendingFileRefusesToReplaceWithoutOverwrite)
{
    const CTargetDirectory directory(target());
    test::writeText(temp.file("out/old.txt"), "old");
    ASSERT_EQ(mkdir(temp.file("out/sub").c_str(), 0777), 0);
    ASSERT_EQ(symlink("old.txt", temp.file("out/link").c_str()), 0);
    // A new file takes its name when it is created, so the refusal comes then; the name stays
    // taken while the file is written.
    CPendingFile first(directory.openDirectory({}, 0, true), "taken.txt", "out/taken.txt", false);
    for (const auto& [name, message] : {std::pair{"old.txt", "'out/old.txt' already exists (use --overwrite to replace it)"},
                                        std::pair{"link", "'out/link' already exists (use --overwrite to replace it)"},
                                        std::pair{"taken.txt", "'out/taken.txt' already exists (use --overwrite to replace it)"},
                                        std::pair{"sub", "'out/sub' is a directory"}}) {
        try {
            CPendingFile file(directory.openDirectory({}, 0, true), name, std::string("out/") + name, false);
            ADD_FAILURE() << "no error for " << name;
        } catch (const CToolError& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
    EXPECT_EQ(test::readBytes(temp.file("out/old.txt")), test::toBytes("old"));
    EXPECT_TRUE(std::filesystem::is_symlink(temp.file("out/link")));
}

TEST_F(TargetDirectoryTest, OverwriteReplacesASymbolicLinkItselfNotItsTarget)
{
    const CTargetDirectory directory(target());
    test::writeText(temp.file("victim"), "precious");
    ASSERT_EQ(symlink("../victim", temp.file("out/link").c_str()), 0);
    CPendingFile file(directory.openDirectory({}, 0, true), "link", "out/link", true);
    file.write("new", 3);
    file.commit(std::nullopt);
    EXPECT_EQ(test::readBytes(temp.file("victim")), test::toBytes("precious"));
    EXPECT_FALSE(std::filesystem::is_symlink(temp.file("out/link")));
    EXPECT_EQ(test::readBytes(temp.file("out/link")), test::toBytes("new"));
}

TEST_F(TargetDirectoryTest, OverwriteDoesNotReplaceADirectory)
{
    const CTargetDirectory directory(target());
    std::filesystem::create_directory(temp.file("out/dir"));
    try {
        CPendingFile file(directory.openDirectory({}, 0, true), "dir", "out/dir", true);
        ADD_FAILURE() << "no error";
    } catch (const CToolError& error) {
        EXPECT_EQ(std::string(error.what()), "'out/dir' is a directory");
    }
}

} // namespace
} // namespace tessim::tool
