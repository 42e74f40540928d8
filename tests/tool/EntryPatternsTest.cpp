// Which entries ENTRY arguments and -x exclusions select: unzip's wildcards on the reader's
// names, and directory names that select what lies below them.

#include <tools/EntryPatterns.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessim::tool {
namespace {

struct MatchCase {
    const char* pattern;
    const char* name;
    bool matches;
};

class WildcardTest : public testing::TestWithParam<MatchCase> {};

TEST_P(WildcardTest, MatchesAsUnzipDoes)
{
    const MatchCase& c = GetParam();
    EXPECT_EQ(wildcardMatches(c.pattern, c.name), c.matches) << c.pattern << " against " << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Wildcards, WildcardTest,
    testing::Values(
        // '*' crosses '/', unlike a shell's or fnmatch's with FNM_PATHNAME.
        MatchCase{"*.h", "a.h", true}, MatchCase{"*.h", "src/deep/a.h", true},
        MatchCase{"src/*.h", "src/deep/a.h", true}, MatchCase{"*.h", "a.hpp", false},
        MatchCase{"*", "", true}, MatchCase{"a*b*c", "abc", true}, MatchCase{"a*b*c", "a-b-c-b", false},
        MatchCase{"*.txt", ".hidden.txt", true},
        // '?' is one character, a UTF-8 sequence counted once.
        MatchCase{"?.txt", "a.txt", true}, MatchCase{"?.txt", "ab.txt", false},
        MatchCase{"?.txt", "ü.txt", true}, MatchCase{"??.txt", "ü.txt", false}, MatchCase{"a?c", "a/c", true},
        // Sets: ranges, negation with '!' or '^', a literal leading '-', the first ']' closes.
        MatchCase{"[abc].txt", "b.txt", true}, MatchCase{"[abc].txt", "d.txt", false},
        MatchCase{"file[0-9]", "file7", true}, MatchCase{"file[0-9]", "filex", false},
        MatchCase{"[!0-9]x", "ax", true}, MatchCase{"[!0-9]x", "5x", false}, MatchCase{"[^a]", "b", true},
        MatchCase{"[-a]", "-", true}, MatchCase{"[a-]", "-", true}, MatchCase{"[]]", "]", false},
        MatchCase{"[]]", "]]", false}, MatchCase{"[ä-ö]", "ö", true}, MatchCase{"[ä-ö]", "z", false},
        // A set without its ']' makes the pattern match nothing, as with unzip.
        MatchCase{"[abc", "[abc", false}, MatchCase{"*[", "x[", false},
        // '\\' takes the next character literally.
        MatchCase{"\\*.txt", "*.txt", true}, MatchCase{"\\*.txt", "a.txt", false},
        MatchCase{"[\\]]", "]", true},
        // Case matters, as with unzip without -C.
        MatchCase{"*.H", "a.h", false}));

TEST(WildcardTest, ManyStarsDoNotTakeExponentialTime)
{
    // With backtracking over every star this would take some 30!/(15!·15!) steps.
    const std::string name(3000, 'a');
    EXPECT_FALSE(wildcardMatches("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*b", name));
    EXPECT_TRUE(wildcardMatches("*a*a*a*a*a*a*a*a*a*a*a*a*a*a*a*", name));
}

class SelectionTest : public testing::TestWithParam<MatchCase> {};

TEST_P(SelectionTest, SelectsTheNameOrWhatLiesBelowIt)
{
    const MatchCase& c = GetParam();
    EXPECT_EQ(patternSelects(c.pattern, c.name), c.matches) << c.pattern << " against " << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Names, SelectionTest,
    testing::Values(MatchCase{"src", "src", true}, MatchCase{"src", "src/a.c", true},
                    MatchCase{"src", "src/deep/a.c", true}, MatchCase{"src/", "src/a.c", true},
                    MatchCase{"src//", "src", true}, MatchCase{"src", "srcs/a.c", false},
                    MatchCase{"src", "other/src", false},
                    // Patterns select what they match, as with unzip, not what lies below it.
                    MatchCase{"sr?", "src/a.c", false}, MatchCase{"s*", "src/a.c", true},
                    MatchCase{"*.d", "x.d/a.c", false}, MatchCase{"*/deep", "src/deep/a.c", false},
                    // A name whose characters are wildcards is still found under its own name.
                    MatchCase{"file[1].txt", "file[1].txt", true}, MatchCase{"file[1].txt", "file1.txt", true},
                    MatchCase{"a\\b", "a\\b", true}));

TEST(SelectionTest, DirectoriesMatchWithTheirSlash)
{
    EXPECT_TRUE(patternSelects("*/", "src/deep", true));
    EXPECT_FALSE(patternSelects("*/", "src/deep.txt", false));
    EXPECT_TRUE(patternSelects("src/*", "src/deep", true));
}

TEST(EntrySelectionTest, WithoutArgumentsSelectsAllButTheExcluded)
{
    CEntrySelection selection({}, {"*.o", "build", "cache/*"});
    EXPECT_FALSE(selection.restricted());
    EXPECT_TRUE(selection.selects("src/a.c"));
    EXPECT_FALSE(selection.selects("src/a.o"));
    EXPECT_FALSE(selection.selects("build", true));
    EXPECT_FALSE(selection.selects("build/x.c"));
    // As with unzip -x, which sees the directory as "cache/": "cache/*" leaves it out too.
    EXPECT_FALSE(selection.selects("cache", true));
    EXPECT_FALSE(selection.selects("cache/x"));
    EXPECT_TRUE(selection.selects("cache", false));
    EXPECT_TRUE(selection.unmatched().empty());
}

TEST(EntrySelectionTest, ReportsEachArgumentThatSelectedNothing)
{
    CEntrySelection selection({"*.c", "src", "missing", "*.zzz", "src/a.c"}, {"*.h"});
    EXPECT_TRUE(selection.restricted());
    EXPECT_TRUE(selection.selects("src/a.c"));
    EXPECT_FALSE(selection.selects("src/a.h"));
    EXPECT_FALSE(selection.selects("doc/readme"));
    // Overlapping arguments all count as used by the entry that both select.
    EXPECT_EQ(selection.unmatched(), (std::vector<std::string>{"missing", "*.zzz"}));
}

TEST(EntrySelectionTest, AnArgumentMatchedOnlyByExcludedEntriesSelectedNothing)
{
    CEntrySelection selection({"*.h"}, {"*.h"});
    EXPECT_FALSE(selection.selects("a.h"));
    EXPECT_EQ(selection.unmatched(), (std::vector<std::string>{"*.h"}));
}

} // namespace
} // namespace tessim::tool
