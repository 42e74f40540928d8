// The checks that keep extraction inside its target directory.

#include <tools/SafePaths.h>
#include <tools/ToolError.h>
#include <tools/platform/TargetDirectory.h>

#include <tests/support/TestSupport.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>


#include <filesystem>
#include <tuple>

namespace tessim::tool {
namespace {

using test::TempDir;
using testing::HasSubstr;

// One row of the tables below. An empty refusal means that the path is accepted and must split
// into exactly these segments; a refused path must yield no segments at all.
struct PathCase {
    const char* path;
    std::vector<std::string> segments;
    const char* refusal;
};

// Carries the rows for the Unix rules. GoogleTest runs each TEST_P of a fixture class with the
// rows given to that class, so the Windows rows need a class of their own.
class EntryPathTest : public testing::TestWithParam<PathCase> {};

TEST_P(EntryPathTest, AcceptsRelativeNamesAndRefusesEscapes)
{
    const PathCase& row = GetParam();
    // The rules are passed in and do not follow the system the test runs on, so both sets can be
    // tested anywhere.
    const EntryPathCheck check = checkEntryPath(row.path, NameRules::Unix);
    EXPECT_EQ(check.refusal, row.refusal);
    EXPECT_EQ(check.segments, row.segments);
}

// Dots count only as a whole segment: "..a" and "b.." are ordinary names. Any ".." is refused,
// even in "a/..", which would end at the target itself. Backslashes and drive letters are refused
// under the Unix rules too.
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

// Takes the same kind of row as the Unix fixture, but checks it against the Windows rules.
class WindowsEntryPathTest : public testing::TestWithParam<PathCase> {};

TEST_P(WindowsEntryPathTest, RefusesWhatWindowsWouldTakeForAnotherFileOrADevice)
{
    const PathCase& row = GetParam();
    const EntryPathCheck check = checkEntryPath(row.path, NameRules::Windows);
    EXPECT_EQ(check.refusal, row.refusal);
    EXPECT_EQ(check.segments, row.segments);
    // What Windows takes, Unix takes too.
    if (check.refusal.empty()) {
        // The Windows rules may only add refusals. The reverse does not hold: "..a/b.." passes
        // under Unix and is refused here for its trailing dots.
        EXPECT_EQ(checkEntryPath(row.path, NameRules::Unix).refusal, "");
    }
}

// These two messages name no segment, so one text serves several rows.
constexpr const char* stream = "the entry name contains ':', which names an alternate data stream on Windows";
constexpr const char* trailing = "the entry name has a segment ending in a dot or a space, which Windows drops";

// A device is recognised by what stands before the first dot, in either case and without blanks at
// its end: "Aux.tar.gz" counts as Aux, "prn .txt" as prn. It is refused as a directory too, as in
// "LPT9/x". The message quotes the segment, so "a/nul" is reported as 'nul'. Of several characters
// that are not taken the first is named, '<' for "a<b>", and a control character is written as its
// hexadecimal code.
INSTANTIATE_TEST_SUITE_P(
    Names, WindowsEntryPathTest,
    testing::Values(
        PathCase{"dir/sub/file.txt", {"dir", "sub", "file.txt"}, ""},
        PathCase{"Grüße/✓", {"Grüße", "✓"}, ""},
        PathCase{".hidden/a.b.c", {".hidden", "a.b.c"}, ""},
        // Device names need the whole base name: these are ordinary files.
        PathCase{"CONSOLE.txt", {"CONSOLE.txt"}, ""},
        PathCase{"com10", {"com10"}, ""},
        PathCase{"xnul", {"xnul"}, ""},
        PathCase{"LPT", {"LPT"}, ""},
        PathCase{"a/nul", {}, "the entry name 'nul' is a device on Windows"},
        PathCase{"CON", {}, "the entry name 'CON' is a device on Windows"},
        PathCase{"dir/Aux.tar.gz", {}, "the entry name 'Aux.tar.gz' is a device on Windows"},
        PathCase{"com1.txt", {}, "the entry name 'com1.txt' is a device on Windows"},
        PathCase{"LPT9/x", {}, "the entry name 'LPT9' is a device on Windows"},
        PathCase{"COM\xC2\xB9", {}, "the entry name 'COM\xC2\xB9' is a device on Windows"},
        PathCase{"prn .txt", {}, "the entry name 'prn .txt' is a device on Windows"},
        PathCase{"conout$", {}, "the entry name 'conout$' is a device on Windows"},
        PathCase{"a.txt:hidden", {}, stream},
        PathCase{"dir/file::$DATA", {}, stream},
        PathCase{"..a/b..", {}, trailing},
        PathCase{"a./b", {}, trailing},
        PathCase{"a/b ", {}, trailing},
        // Characters that no Windows file name takes (NTFS refuses them, or Win32 reads them as
        // wildcards and redirections).
        PathCase{"what?.txt", {}, "the entry name contains '?', which Windows does not take in a file name"},
        PathCase{"dir/*star", {}, "the entry name contains '*', which Windows does not take in a file name"},
        PathCase{"a<b>", {}, "the entry name contains '<', which Windows does not take in a file name"},
        PathCase{"pipe|d/x", {}, "the entry name contains '|', which Windows does not take in a file name"},
        PathCase{"\"quoted\"", {}, "the entry name contains '\"', which Windows does not take in a file name"},
        PathCase{"tab\there", {}, "the entry name contains '\\x09', which Windows does not take in a file name"},
        // The rules for every platform come first: UNC and device paths are absolute or hold
        // backslashes, and a drive letter is refused as such.
        PathCase{"//server/share/x", {}, "the entry name is an absolute path"},
        PathCase{"\\\\?\\C:\\x", {}, "the entry name contains a backslash"},
        PathCase{"C:evil", {}, "the entry name starts with a drive letter"},
        PathCase{"..\\evil", {}, "the entry name contains a backslash"},
        PathCase{"../x", {}, "the entry name climbs out of the target directory with '..'"}));

TEST(ExtractedNamesTest, RefusesANameThatDiffersOnlyInCaseFromOneExtractedBefore)
{
    // The object remembers the names it has accepted, so the order of the calls below is part of
    // the test.
    CExtractedNames names;
    EXPECT_EQ(names.caseClash("docs/README"), "");
    // This differs from docs/README by its extension as well as in case, so it is no clash and is
    // remembered as another name.
    EXPECT_EQ(names.caseClash("docs/readme.txt"), "");
    EXPECT_EQ(names.caseClash("Grüße/Straße"), "");
    // The same name again is an overwrite, which --overwrite decides as on any target.
    EXPECT_EQ(names.caseClash("docs/README"), "");
    const std::string clash = ", extracted before, and the target directory takes the two for one file";
    EXPECT_EQ(names.caseClash("docs/readme"), "the name differs only in case from 'docs/README'" + clash);
    // The whole path is compared, so a difference in the case of a directory counts as well.
    EXPECT_EQ(names.caseClash("DOCS/README"), "the name differs only in case from 'docs/README'" + clash);
    // "ß" is not taken as equal to "SS": letters are compared one for one. This spelling is
    // therefore a new name.
    EXPECT_EQ(names.caseClash("GRÜSSE/straße"), "");
    // It still clashes with the spelling accepted first, and the message quotes that one, not the
    // "GRÜSSE" form accepted in between.
    EXPECT_EQ(names.caseClash("grüße/straße"), "the name differs only in case from 'Grüße/Straße'" + clash);
    // A refused name is not taken: the first spelling stays the one compared with.
    EXPECT_EQ(names.caseClash("Docs/Readme"), "the name differs only in case from 'docs/README'" + clash);
}

TEST(StoredNameTest, NamesThatWouldEscapeAreTold)
{
    // Each row pairs a stored name with the refusal expected, empty for none. This check is milder
    // than checkEntryPath: "./a", "dir/" and backslashes pass, as long as no segment is "..". The
    // name is judged both as stored and as read. In "a\.:.\b" the colon goes and the backslashes
    // become '/', which gives "a/../b". The read form is quoted only where the stored name does
    // not climb by itself, so "../evil" with a line end gets the plain message.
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
    // The stored name is added to a failure, since the line number is the same for all rows.
    for (const auto& [stored, refusal] : rows) EXPECT_EQ(storedNameEscape(stored), refusal) << stored;
}

TEST(StoredNameTest, TellsWhetherTheReaderChangesTheCharacters)
{
    // The columns are the stored name, the name as read, and whether characters were changed.
    // Turning '\' into '/' and dropping separators at the ends do not count as a change; dropping
    // a colon or a blank at either end does. Blanks beside an inner separator stay, as in "a/ b
    // /c".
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
        // The flag is not simply a comparison of the two names: "dir/" is read as "dir" and still
        // counts as unchanged.
        EXPECT_EQ(readerChangesCharacters(stored), changed) << stored;
    }
}

TEST(StoredNameTest, DirectoryEntriesEndWithASeparator)
{
    EXPECT_TRUE(isDirectoryName("dir/"));
    EXPECT_TRUE(isDirectoryName("dir\\"));
    EXPECT_FALSE(isDirectoryName("dir"));
    // An empty name has no last character to look at and must simply be no directory.
    EXPECT_FALSE(isDirectoryName(""));
}

// GoogleTest makes a new fixture object for each test, so every test starts with a temporary
// directory of its own. The target lies one level below it, which leaves room beside the target
// for files that extraction must not touch.
class TargetDirectoryTest : public testing::Test {
protected:
    /// A symbolic link at `path` to `target`. Not on Windows: Wine, which runs the Windows
    /// tests, makes a Unix link and shows it to a Windows program as what it points to.
    static void makeLink(const std::string& target, const std::string& path)
    {
#ifdef _WIN32
        (void)target;
        (void)path;
        // GTEST_SKIP returns from this function only. A test that calls it has to look at
        // IsSkipped() and return by itself, or it would go on without its link.
        GTEST_SKIP() << "symbolic links are Unix links under Wine, which a Windows program does not see";
#else
        std::filesystem::create_symlink(target, path);
#endif
    }

    // Gives only the path. The directory comes into being when a CTargetDirectory is constructed
    // for it, so the tests do that before they put files in it.
    std::string target() const { return temp.file("out"); }

    /// Names in `directory`, to see that nothing was left behind.
    static std::vector<std::string> namesIn(const std::string& directory)
    {
        std::vector<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(directory))
            names.push_back(entry.path().filename().string());
        // directory_iterator gives the names in no fixed order, and the tests compare whole lists.
        std::sort(names.begin(), names.end());
        return names;
    }

    TempDir temp;
};

TEST_F(TargetDirectoryTest, CreatesTheTargetAndMissingDirectoriesBelowIt)
{
    // Neither "out" nor "deeper" exists yet, so more than one level has to be made for the target
    // itself.
    const CTargetDirectory directory(temp.file("out/deeper"));
    const std::vector<std::string> segments{"a", "b", "c"};
    // The number says how many of the leading segments to open, and true that missing ones are
    // created.
    const CFileDescriptor& fd = directory.openDirectory(segments, 3, true);
    EXPECT_TRUE(fd.isOpen());
    EXPECT_TRUE(std::filesystem::is_directory(temp.file("out/deeper/a/b/c")));
    // describe takes the same kind of count: 2 of the three segments give the path down to b.
    EXPECT_EQ(directory.describe(segments, 2), temp.file("out/deeper/a/b"));
}

TEST_F(TargetDirectoryTest, RefusesSymbolicLinksInsideTheTargetWhereverTheyPoint)
{
    const CTargetDirectory directory(target());
    std::filesystem::create_directory(temp.file("outside"));
    std::filesystem::create_directory(temp.file("out/real"));
    // The target is relative to the directory that holds the link, so from out it leads to the
    // directory beside it.
    makeLink("../outside", temp.file("out/escape"));
    if (IsSkipped()) return;
    // This link stays within the target, and is refused all the same: the rule does not depend on
    // where a link leads.
    makeLink("real", temp.file("out/inside"));

    for (const char* link : {"escape", "inside"}) {
        // With a count of 1 just the link is opened as a directory; "file" stands for the name
        // that would be written in it.
        const std::vector<std::string> segments{link, "file"};
        try {
            directory.openDirectory(segments, 1, true);
            // Reached only when the link was accepted. ADD_FAILURE lets the loop go on to the
            // other link.
            ADD_FAILURE() << link << " was followed";
        } catch (const CToolError& error) {
            EXPECT_EQ(std::string(error.what()),
                      "'" + temp.file("out/") + link +
                          "' is a symbolic link; extraction does not follow links");
        }
    }
    // The refusal must come before anything is created behind the link.
    EXPECT_TRUE(namesIn(temp.file("outside")).empty());
}

TEST_F(TargetDirectoryTest, AWalkThatStartsBelowTheLastDirectoryReachedStillRefusesLinks)
{
    // Consecutive entries start their walk below the directory that the previous one reached;
    // a link further down, or beside it, is refused all the same, and other paths are found.
    const CTargetDirectory directory(target());
    std::filesystem::create_directory(temp.file("outside"));
    const std::vector<std::string> deep{"a", "b", "c"};
    // Creates a/b/c and leaves it as the directory reached last, from which the next walk may
    // start.
    directory.openDirectory(deep, 3, true);
    makeLink("../../../outside", temp.file("out/a/b/c/down"));
    if (IsSkipped()) return;
    makeLink("../../outside", temp.file("out/a/b/beside"));
    for (const std::vector<std::string>& segments :
         {std::vector<std::string>{"a", "b", "c", "down", "x"}, std::vector<std::string>{"a", "b", "beside", "x"}}) {
        // The last segment is the file's name and is left out of the count: 4 segments lead to
        // "down", 3 to "beside". The first walk goes on below a/b/c, the second leaves it at b.
        EXPECT_THROW(directory.openDirectory(segments, segments.size() - 1, true), CToolError) << segments[2];
        directory.openDirectory(deep, 3, true); // back to a/b/c, the start of the next walk
    }
    const std::vector<std::string> other{"a", "d"};
    // Only "a" is shared with the directory reached last, so the walk has to turn off there, and
    // must create d below a and not below c.
    EXPECT_TRUE(directory.openDirectory(other, 2, true).isOpen());
    EXPECT_TRUE(std::filesystem::is_directory(temp.file("out/a/d")));
    // With false nothing is created; a/b exists already, above the directory a/b/c that was
    // reached before.
    EXPECT_TRUE(directory.openDirectory(deep, 2, false).isOpen());
    EXPECT_TRUE(namesIn(temp.file("outside")).empty());
}

TEST_F(TargetDirectoryTest, RefusesAFileWhereADirectoryIsNeeded)
{
    const CTargetDirectory directory(target());
    // Written after the target is constructed, in the place where the walk needs a directory.
    test::writeText(temp.file("out/file"), "x");
    const std::vector<std::string> segments{"file", "below"};
    try {
        directory.openDirectory(segments, 2, true);
        ADD_FAILURE() << "no error";
    } catch (const CToolError& error) {
        // The message names the segment that stopped the walk, not the full path asked for, which
        // would end in "below".
        EXPECT_EQ(std::string(error.what()), "'" + temp.file("out/file") + "' exists and is not a directory");
    }
}

TEST_F(TargetDirectoryTest, APendingFileThatIsNotCommittedLeavesNothing)
{
    const CTargetDirectory directory(target());
    test::writeText(temp.file("out/old.txt"), "old");
    for (const bool overwrite : {false, true}) {
        for (const char* name : {"new.txt", "old.txt"}) {
            // Without overwrite an existing name is refused when the pending file is constructed,
            // so this pairing has nothing to drop. Three of the four are left.
            if (!overwrite && std::string(name) == "old.txt") continue;
            // Destroyed without commit, as when the entry's data turns out bad.
            CPendingFile file(directory.openDirectory({}, 0, true), name, name, overwrite);
            file.write("abc", 3);
        }
    }
    // Neither new.txt nor any temporary name may remain, and old.txt is there even after its
    // replacement was begun and dropped.
    EXPECT_EQ(namesIn(target()), std::vector<std::string>{"old.txt"});
    EXPECT_EQ(test::readBytes(temp.file("out/old.txt")), test::toBytes("old"));

    // No segments and a count of 0 give the target directory itself. That new.txt can be taken
    // without overwrite shows that the dropped file gave its name up.
    CPendingFile file(directory.openDirectory({}, 0, true), "new.txt", "new.txt", false);
    file.write("abc", 3);
    // The time passed to commit becomes the modification time of the finished file, which is
    // checked below to the second.
    file.commit(std::time_t{1700000000});
    EXPECT_EQ(test::readBytes(temp.file("out/new.txt")), test::toBytes("abc"));
    int error = 0;
    const std::optional<FileStatus> status = findStatus(temp.file("out/new.txt"), false, error);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->modified, 1700000000);
    // The complete list shows that commit leaves no temporary name beside the finished file.
    EXPECT_EQ(namesIn(target()), (std::vector<std::string>{"new.txt", "old.txt"}));
}

TEST_F(TargetDirectoryTest, PendingFileRefusesToReplaceWithoutOverwrite)
{
    const CTargetDirectory directory(target());
    test::writeText(temp.file("out/old.txt"), "old");
    std::filesystem::create_directory(temp.file("out/sub"));
#ifndef _WIN32
    std::filesystem::create_symlink("old.txt", temp.file("out/link"));
#endif
    // A new file takes its name when it is created, so the refusal comes then; the name stays
    // taken while the file is written.
    CPendingFile first(directory.openDirectory({}, 0, true), "taken.txt", "out/taken.txt", false);
    // Each name is taken in another way: by a file, by a link, which counts by itself and not by
    // what it points to, by the file still pending, and by a directory. The directory's message
    // does not suggest --overwrite, because that would not replace it either.
    for (const auto& [name, message] : {std::pair{"old.txt", "'out/old.txt' already exists (use --overwrite to replace it)"},
#ifndef _WIN32
                                        std::pair{"link", "'out/link' already exists (use --overwrite to replace it)"},
#endif
                                        std::pair{"taken.txt", "'out/taken.txt' already exists (use --overwrite to replace it)"},
                                        std::pair{"sub", "'out/sub' is a directory"}}) {
        try {
            // The name in the directory and the name for messages are passed separately, which is
            // why the texts say 'out/...'. The constructor itself has to throw.
            CPendingFile file(directory.openDirectory({}, 0, true), name, std::string("out/") + name, false);
            ADD_FAILURE() << "no error for " << name;
        } catch (const CToolError& error) {
            EXPECT_EQ(std::string(error.what()), message);
        }
    }
    EXPECT_EQ(test::readBytes(temp.file("out/old.txt")), test::toBytes("old"));
#ifndef _WIN32
    // The link must still be a link after the refusal.
    EXPECT_TRUE(std::filesystem::is_symlink(temp.file("out/link")));
#endif
}

TEST_F(TargetDirectoryTest, OverwriteReplacesASymbolicLinkItselfNotItsTarget)
{
    const CTargetDirectory directory(target());
    test::writeText(temp.file("victim"), "precious");
    // The link leads out of the target to a file whose content would show any write that followed
    // it.
    makeLink("../victim", temp.file("out/link"));
    if (IsSkipped()) return;
    CPendingFile file(directory.openDirectory({}, 0, true), "link", "out/link", true);
    file.write("new", 3);
    // No time is given with nullopt, so here commit only has to put the file in its place.
    file.commit(std::nullopt);
    EXPECT_EQ(test::readBytes(temp.file("victim")), test::toBytes("precious"));
    // The name now belongs to a regular file. The link was replaced as a directory entry, and its
    // former target was never opened for writing.
    EXPECT_FALSE(std::filesystem::is_symlink(temp.file("out/link")));
    EXPECT_EQ(test::readBytes(temp.file("out/link")), test::toBytes("new"));
}

TEST_F(TargetDirectoryTest, OverwriteDoesNotReplaceADirectory)
{
    const CTargetDirectory directory(target());
    std::filesystem::create_directory(temp.file("out/dir"));
    try {
        // Even with overwrite the refusal comes at construction, before any data is written, and
        // the directory keeps its name.
        CPendingFile file(directory.openDirectory({}, 0, true), "dir", "out/dir", true);
        ADD_FAILURE() << "no error";
    } catch (const CToolError& error) {
        EXPECT_EQ(std::string(error.what()), "'out/dir' is a directory");
    }
}

} // namespace
} // namespace tessim::tool
