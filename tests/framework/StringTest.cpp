#include <framework/String.h>

#include <gtest/gtest.h>

#include <climits>
#include <clocale>
#include <string>

namespace {

using vesk::String;

TEST(StringTest, UTF8RoundTripsWhateverTheCLocale)
{
    // Construction must never consult the C locale: under "C" a locale-based conversion would
    // fail on every non-ASCII byte.
    const std::string saved = std::setlocale(LC_ALL, nullptr);
    std::setlocale(LC_ALL, "C");
    const struct {
        const char* utf8;
        std::size_t characters;
    } cases[] = {
        {"", 0},
        {"plain ascii", 11},
        {"\xC3\xA4\xC3\xB6\xC3\xBC", 3},                  // äöü
        {"\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E", 3},      // 日本語
        {"\xF0\x9F\x98\x80 smile", 7},                    // outside the BMP
        {"dir/\xD0\x96/f.txt", 11},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.utf8);
        const String text(c.utf8);
        EXPECT_EQ(c.characters, text.length());
        EXPECT_EQ(c.utf8, text.toUTF8());
        EXPECT_EQ(text, String(std::string(c.utf8)));
        EXPECT_EQ(text, String::fromUTF8(c.utf8, std::char_traits<char>::length(c.utf8)));
        EXPECT_EQ(c.characters == 0, text.isEmpty());
    }
    std::setlocale(LC_ALL, saved.c_str());
}

TEST(StringTest, InvalidUTF8GivesAnEmptyString)
{
    const char* invalid[] = {
        "\xFF",               // never valid
        "abc\xC3",            // truncated sequence
        "\xC0\xAF",           // overlong "/"
        "\xED\xA0\x80",       // a UTF-16 surrogate (wxString::FromUTF8 takes it)
        "\xED\xA0\xBD\xED\xB8\x80", // an encoded surrogate pair (CESU-8), not UTF-8
        "\xF4\x90\x80\x80",   // beyond U+10FFFF: wxString takes it but cannot write it back
        "ok\x80ok",           // stray continuation byte
    };
    for (const char* bytes : invalid) {
        SCOPED_TRACE(testing::PrintToString(std::string(bytes)));
        EXPECT_TRUE(String(bytes).isEmpty());
        EXPECT_TRUE(String(std::string(bytes)).isEmpty());
    }
}

TEST(StringTest, WideAndNarrowAndNullConstructionAgree)
{
    EXPECT_EQ(String("\xC3\xA4x"), String(L"\u00E4x"));
    EXPECT_EQ(String(wxString(L"\u00E4x")), String(L"\u00E4x"));
    EXPECT_TRUE(String(static_cast<const char*>(nullptr)).isEmpty());
    EXPECT_TRUE(String(static_cast<const wchar_t*>(nullptr)).isEmpty());
    EXPECT_TRUE(String().isEmpty());
}

TEST(StringTest, ExplicitSizeKeepsZeroBytes)
{
    const String text = String::fromUTF8("a\0b", 3);
    EXPECT_EQ(3u, text.length());
    EXPECT_EQ(std::string("a\0b", 3), text.toUTF8());
    EXPECT_NE(String("a"), text);
}

TEST(StringTest, TrimRemovesLeadingAndTrailingWhiteSpaceOnly)
{
    const struct {
        const char* text;
        const char* trimmed;
    } cases[] = {
        {"", ""},
        {"a", "a"},
        {"  a b  ", "a b"},
        {"\t\n a\r\n", "a"},
        {" \v\f", ""},
        {"   ", ""},
        {"a  b", "a  b"},
        {" \xC3\xA4 ", "\xC3\xA4"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(std::string(c.text)));
        const String original(c.text);
        EXPECT_EQ(c.trimmed, original.trim().toUTF8());
        EXPECT_EQ(c.text, original.toUTF8()); // trim makes a copy
    }
}

TEST(StringTest, ComparisonAndConcatenation)
{
    EXPECT_TRUE(String("abc") == String(L"abc"));
    EXPECT_TRUE(String("abc") != String("abC"));
    EXPECT_TRUE(String("abc") != String("abc "));
    EXPECT_TRUE(String("a") < String("b"));
    EXPECT_FALSE(String("b") < String("a"));
    String joined("dir");
    joined += String("/");
    EXPECT_EQ("dir/f\xC3\xA4", (joined + String("f\xC3\xA4")).toUTF8());
}

TEST(StringTest, OrderIsCodePointOrderOnEveryPlatform)
{
    // Where wxString holds UTF-16, comparing units would put U+1F600 (a surrogate pair, D83D
    // DE00) before U+FFFD; code-point order, the order of the UTF-8 bytes, puts it after.
    const struct {
        const char* smaller;
        const char* larger;
    } cases[] = {
        {"ï¿½", "ð"},        // U+FFFD < U+1F600
        {"î", "ð"},        // U+E000 < U+10000
        {"í¿", "î"},            // U+D7FF < U+E000
        {"að", "að"},  // the pairs' second units differ
        {"ab", "abc"},
        {"", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.larger);
        const String smaller(c.smaller);
        const String larger(c.larger);
        ASSERT_LT(std::string(c.smaller), std::string(c.larger)); // the table's own order
        EXPECT_TRUE(smaller < larger);
        EXPECT_FALSE(larger < smaller);
        EXPECT_GT(0, String::compare(smaller, larger));
        EXPECT_LT(0, String::compare(larger, smaller));
        EXPECT_EQ(0, String::compare(larger, String(c.larger)));
    }
}

TEST(StringTest, IntToStringIsSignedDecimal)
{
    const struct {
        int value;
        const char* text;
    } cases[] = {
        {0, "0"}, {7, "7"}, {-1, "-1"}, {-103, "-103"}, {65536, "65536"},
        {INT_MAX, "2147483647"}, {INT_MIN, "-2147483648"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.text, vesk::intToString(c.value).toUTF8());
}

} // namespace
