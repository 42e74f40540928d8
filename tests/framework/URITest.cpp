#include <framework/Errors.h>
#include <framework/URI.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using vesk::CInvalidArgError;
using vesk::CURI;
using vesk::String;
using vesk::TConstOptRef;

using OptText = std::optional<std::string>;

/// A URI's components in UTF-8, for tables and readable failure output.
struct Components {
    std::string scheme;
    std::string path;
    OptText user;
    OptText password;
    OptText host;
    std::int64_t port = -1;
    OptText query;
    OptText fragment;
};

OptText utf8(const std::optional<String>& value)
{
    if (!value) return std::nullopt;
    return value->toUTF8();
}

Components componentsOf(const CURI& uri)
{
    return {uri.getScheme().toUTF8(), uri.getPath().toUTF8(), utf8(uri.getUser()),
            utf8(uri.getPassword()), utf8(uri.getHost()), uri.getPort(), utf8(uri.getQuery()),
            utf8(uri.getFragment())};
}

std::string show(const OptText& value)
{
    return value ? "'" + *value + "'" : std::string("absent");
}

std::string show(const Components& c)
{
    return "scheme='" + c.scheme + "' path='" + c.path + "' user=" + show(c.user)
        + " password=" + show(c.password) + " host=" + show(c.host)
        + " port=" + std::to_string(c.port) + " query=" + show(c.query)
        + " fragment=" + show(c.fragment);
}

void expectComponents(const Components& expected, const CURI& uri)
{
    EXPECT_EQ(show(expected), show(componentsOf(uri)));
}

CURI build(const Components& c)
{
    const std::optional<String> user = c.user ? std::optional<String>(String(*c.user)) : std::nullopt;
    const std::optional<String> password = c.password ? std::optional<String>(String(*c.password)) : std::nullopt;
    const std::optional<String> host = c.host ? std::optional<String>(String(*c.host)) : std::nullopt;
    const std::optional<String> query = c.query ? std::optional<String>(String(*c.query)) : std::nullopt;
    const std::optional<String> fragment = c.fragment ? std::optional<String>(String(*c.fragment)) : std::nullopt;
    auto ref = [](const std::optional<String>& value) {
        return value ? TConstOptRef<String>(*value) : TConstOptRef<String>();
    };
    return CURI(String(c.scheme), String(c.path), ref(user), ref(password), ref(host), c.port,
                ref(query), ref(fragment));
}

/// The relative URI that an entry name becomes: no scheme, the name as path, nothing else.
CURI relativePath(const std::string& path)
{
    return CURI(String(""), String(path), nullptr, nullptr, nullptr, -1, nullptr, nullptr);
}

std::string encoded(const CURI& uri)
{
    return uri.toString(true).toUTF8();
}

// --- Parsing ----------------------------------------------------------------------------------

TEST(URIParseTest, SplitsTextIntoDecodedComponents)
{
    const struct {
        const char* text;
        Components expected;
    } cases[] = {
        {"", {}},
        {"file:///data/a.zip", {"file", "/data/a.zip", {}, {}, "", -1, {}, {}}},
        {"file:/data/a.zip", {"file", "/data/a.zip", {}, {}, {}, -1, {}, {}}},
        {"file:///", {"file", "/", {}, {}, "", -1, {}, {}}},
        {"file://", {"file", "", {}, {}, "", -1, {}, {}}},
        {"http://u:p%3Aw@Host.example:8080/a%20b/c?q=1&r#frag",
         {"http", "/a b/c", "u", "p:w", "Host.example", 8080, "q=1&r", "frag"}},
        {"http://@h/", {"http", "/", "", {}, "h", -1, {}, {}}},
        {"http://h:/x", {"http", "/x", {}, {}, "h", -1, {}, {}}},
        {"http://[::1]:80/a", {"http", "/a", {}, {}, "[::1]", 80, {}, {}}},
        {"dir/sub/f.txt", {"", "dir/sub/f.txt", {}, {}, {}, -1, {}, {}}},
        {"a%3Ab/c", {"", "a:b/c", {}, {}, {}, -1, {}, {}}},
        {"a/", {"", "a/", {}, {}, {}, -1, {}, {}}},
        {"a//b", {"", "a//b", {}, {}, {}, -1, {}, {}}},
        {"/", {"", "/", {}, {}, {}, -1, {}, {}}},
        {"//host", {"", "", {}, {}, "host", -1, {}, {}}},
        {"a?", {"", "a", {}, {}, {}, -1, "", {}}},
        {"a#", {"", "a", {}, {}, {}, -1, {}, ""}},
        {"?q#f", {"", "", {}, {}, {}, -1, "q", "f"}},
        {"%C3%A4%25%23%3F", {"", "\xC3\xA4%#?", {}, {}, {}, -1, {}, {}}},
        {"x?a%23b#c%23d", {"", "x", {}, {}, {}, -1, "a#b", "c#d"}},
        // An encoded "/" is decoded like any other octet: paths are kept decoded.
        {"a%2Fb", {"", "a/b", {}, {}, {}, -1, {}, {}}},
        // Text with non-ASCII characters (an IRI) is read as its percent-encoded URI.
        {"file:///tmp/\xC3\xA4\xE6\x97\xA5.zip#\xC3\xA4",
         {"file", "/tmp/\xC3\xA4\xE6\x97\xA5.zip", {}, {}, "", -1, {}, "\xC3\xA4"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        expectComponents(c.expected, CURI(String(c.text)));
    }
}

TEST(URIParseTest, MalformedTextIsAnInvalidArgumentNamingTheProblemAndTheText)
{
    const struct {
        const char* text;
        const char* message;
    } cases[] = {
        {"a b", "malformed URI: invalid character ' ' (space) at offset 1"},
        {"dir/f.txt#a#b", "malformed URI: invalid character '#' at offset 11"},
        {"%zz", "malformed URI: invalid percent-encoding at offset 0"},
        {"a%2", "malformed URI: invalid percent-encoding at offset 1"},
        {"a%", "malformed URI: invalid percent-encoding at offset 1"},
        {"a%g0", "malformed URI: invalid percent-encoding at offset 1"},
        {"\xC3\xA4%x", "malformed URI: invalid percent-encoding at offset 2"},
        {":a", "malformed URI: invalid character ':' at offset 0"},
        {"http://[::1", "malformed URI: unexpected end of text"},
        {"http://h:99999/", "malformed URI: port out of range"},
        {"a\tb", "malformed URI: invalid character 0x09 at offset 1"},
        {"\xC3\xA4 x", "malformed URI: invalid character ' ' (space) at offset 2"},
        {"%FF", "malformed URI: the percent-encoded path is not UTF-8"},
        {"http://h/?%C3", "malformed URI: the percent-encoded query is not UTF-8"},
        {"http://%FE@h/", "malformed URI: the percent-encoded user is not UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            CURI uri{String(c.text)};
            ADD_FAILURE() << "parsed as " << uri.toString(true).toUTF8();
        } catch (const CInvalidArgError& e) {
            EXPECT_EQ("CURI", e.getWhere().toUTF8());
            EXPECT_EQ(c.message, e.getMessage().toUTF8());
            ASSERT_EQ(1u, e.getProps().size());
            EXPECT_EQ("text", e.getProps().entries()[0].first.toUTF8());
            EXPECT_EQ(c.text, e.getProps().entries()[0].second.toUTF8());
            EXPECT_EQ(std::string("vesk::CInvalidArgError (in CURI): ") + c.message + " (text="
                          + c.text + ")",
                      e.what());
        }
    }
}

TEST(URIParseTest, ZeroCharacterIsRefusedNotCutShort)
{
    const String text = String::fromUTF8("file:///a\0b", 11);
    try {
        CURI uri{text};
        ADD_FAILURE() << "parsed as " << uri.toString(true).toUTF8();
    } catch (const CInvalidArgError& e) {
        EXPECT_EQ("malformed URI: invalid character 0x00 at offset 9", e.getMessage().toUTF8());
    }
}

// --- Writing ----------------------------------------------------------------------------------

TEST(URIToStringTest, ComponentsRoundTripThroughEncodedText)
{
    const struct {
        Components components;
        const char* text; ///< the expected encoded text
    } cases[] = {
        {{"file", "/data/a.zip", {}, {}, "", -1, {}, {}}, "file:///data/a.zip"},
        {{"file", "/data/my file 100%.zip", {}, {}, "", -1, {}, {}},
         "file:///data/my%20file%20100%25.zip"},
        {{"file", "/d/a#b?c.zip", {}, {}, "", -1, {}, {}}, "file:///d/a%23b%3Fc.zip"},
        {{"file", "/C:/x/\xC3\xA4\xE6\x97\xA5\xF0\x9F\x98\x80", {}, {}, "", -1, {}, {}},
         "file:///C:/x/%C3%A4%E6%97%A5%F0%9F%98%80"},
        {{"http", "/p", "us er@x:y", "pa:ss@", "h\xC3\xA4st", 8080, "a b#c?d/e", "f #%"},
         "http://us%20er%40x%3Ay:pa:ss%40@h%C3%A4st:8080/p?a%20b%23c?d/e#f%20%23%25"},
        {{"http", "/", {}, {}, "[::1]", 80, {}, {}}, "http://[::1]:80/"},
        {{"http", "/", {}, {}, "[fe80::1]", -1, {}, {}}, "http://[fe80::1]/"},
        {{"http", "/", {}, {}, "a:b", -1, {}, {}}, "http://a%3Ab/"},
        // A relative path whose first segment holds ":" must not read as a scheme.
        {{"", "C:/x/y:z", {}, {}, {}, -1, {}, {}}, "C%3A/x/y:z"},
        {{"", "a:b", {}, {}, {}, -1, {}, {}}, "a%3Ab"},
        // Without an authority a path starting with "//" must not read as one.
        {{"", "//server/share", {}, {}, {}, -1, {}, {}}, "/%2Fserver/share"},
        {{"file", "//server/share", {}, {}, {}, -1, {}, {}}, "file:/%2Fserver/share"},
        {{"file", "//server/share", {}, {}, "", -1, {}, {}}, "file:////server/share"},
        {{"", "dir/sub/f.txt", {}, {}, {}, -1, {}, {}}, "dir/sub/f.txt"},
        {{"", "_", {}, {}, {}, -1, {}, {}}, "_"},
        {{"", "my file [1].txt", {}, {}, {}, -1, {}, {}}, "my%20file%20%5B1%5D.txt"},
        {{"", "", {}, {}, {}, -1, "", ""}, "?#"},
        {{"", "a/", {}, {}, {}, -1, {}, {}}, "a/"},
        {{"", "a", {}, {}, {}, -1, {}, "x"}, "a#x"},
        {{"mailto", "a@b.c", {}, {}, {}, -1, {}, {}}, "mailto:a@b.c"},
        {{"", "", {}, {}, "", -1, {}, {}}, "//"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const CURI built = build(c.components);
        EXPECT_EQ(c.text, encoded(built));
        const CURI reparsed{built.toString(true)};
        expectComponents(c.components, reparsed);
        EXPECT_EQ(built, reparsed);
        EXPECT_EQ(c.text, encoded(reparsed));
    }
}

TEST(URIToStringTest, ParsedTextIsWrittenBackAndReadsTheSame)
{
    const char* texts[] = {
        "file:///data/a.zip",
        "file:///data/a%20b.zip",
        "http://user:pw@example.com:81/p/q?x=1#y",
        "http://[::1]/x",
        "dir/sub/f.txt",
        "a%3Ab/c",
        "../a/./b",
        "/%2Fx",
        "//host/p",
        "?q",
        "#f",
        "",
    };
    for (const char* text : texts) {
        SCOPED_TRACE(text);
        const CURI parsed{String(text)};
        EXPECT_EQ(text, encoded(parsed));
        EXPECT_EQ(parsed, CURI(parsed.toString(true)));
    }
}

TEST(URIToStringTest, UnencodedFormShowsTheComponentsAsTheyAre)
{
    const CURI uri = build({"file", "/data/my file #1.zip", {}, {}, "", -1, "a b", {}});
    EXPECT_EQ("file:///data/my file #1.zip?a b", uri.toString(false).toUTF8());
}

// --- Building from components -----------------------------------------------------------------

TEST(URIComponentsTest, AuthorityGivesThePathALeadingSlash)
{
    const CURI uri = build({"file", "data/a.zip", {}, {}, "", -1, {}, {}});
    EXPECT_EQ("/data/a.zip", uri.getPath().toUTF8());
    EXPECT_EQ("file:///data/a.zip", encoded(uri));
}

TEST(URIComponentsTest, BareIPv6HostIsBracketedAndOtherHostsWithColonsEncoded)
{
    const CURI ipv6 = build({"http", "/", {}, {}, "fe80::1", -1, {}, {}});
    EXPECT_EQ("[fe80::1]", ipv6.getHost()->toUTF8());
    EXPECT_EQ("http://[fe80::1]/", encoded(ipv6));
    const CURI named = build({"http", "/", {}, {}, "a:b", -1, {}, {}});
    EXPECT_EQ("a:b", named.getHost()->toUTF8());
    EXPECT_EQ("http://a%3Ab/", encoded(named));
    EXPECT_EQ(named, CURI(named.toString(true)));
}

TEST(URIComponentsTest, InvalidSchemeOrPortIsRefused)
{
    const struct {
        Components components;
        const char* message;
        const char* property;
        const char* value;
    } cases[] = {
        {{"1http", "/", {}, {}, {}, -1, {}, {}}, "invalid scheme", "scheme", "1http"},
        {{"ht tp", "/", {}, {}, {}, -1, {}, {}}, "invalid scheme", "scheme", "ht tp"},
        {{"http", "/", {}, {}, "h", 65536, {}, {}}, "port out of range", "port", "65536"},
        {{"http", "/", {}, {}, "h", -2, {}, {}}, "port out of range", "port", "-2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        try {
            build(c.components);
            ADD_FAILURE() << "accepted";
        } catch (const CInvalidArgError& e) {
            EXPECT_EQ("CURI", e.getWhere().toUTF8());
            EXPECT_EQ(c.message, e.getMessage().toUTF8());
            EXPECT_EQ(c.value, e.getProp(c.property).toUTF8());
        }
    }
}

TEST(URIComponentsTest, EntryNamesMakeRelativeURIs)
{
    const char* names[] = {"dir/sub/f.txt", "_", "C/x/y", "a b/c d.txt", "100%.txt",
                           "q?.txt", "h#.txt", "\xC3\xA4/\xE6\x97\xA5.txt", "x:y/z"};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        const CURI uri = relativePath(name).toNormalized();
        EXPECT_FALSE(uri.isAbsolute());
        EXPECT_FALSE(uri.isEmpty());
        EXPECT_EQ(name, uri.getPath().toUTF8());
        const CURI reparsed{uri.toString(true)};
        EXPECT_EQ(uri, reparsed);
        EXPECT_FALSE(reparsed.isAbsolute());
    }
}

// --- State and equality -----------------------------------------------------------------------

TEST(URIStateTest, EmptyMeansNoComponentAtAll)
{
    EXPECT_TRUE(CURI().isEmpty());
    EXPECT_TRUE(CURI(String("")).isEmpty());
    EXPECT_TRUE(relativePath("").isEmpty());
    EXPECT_EQ(CURI(), CURI(String("")));
    const char* notEmpty[] = {"?", "#", "//", "a", "file:"};
    for (const char* text : notEmpty) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(CURI(String(text)).isEmpty());
    }
}

TEST(URIStateTest, AbsoluteMeansHasAScheme)
{
    EXPECT_TRUE(CURI(String("file:///a")).isAbsolute());
    EXPECT_TRUE(CURI(String("x:y")).isAbsolute());
    EXPECT_FALSE(CURI(String("/a")).isAbsolute());
    EXPECT_FALSE(CURI(String("//h/a")).isAbsolute());
    EXPECT_FALSE(relativePath("dir/f.txt").isAbsolute());
}

TEST(URIStateTest, EqualityComparesEveryComponent)
{
    const char* distinct[] = {"a",          "a?",          "a#",         "a?x",      "a#x",
                              "/a",         "file:/a",     "file:///a",  "FILE:///a", "//h/a",
                              "//h:1/a",    "//u@h/a",     "//u:@h/a",   "A",         "a/"};
    for (const char* left : distinct) {
        for (const char* right : distinct) {
            SCOPED_TRACE(std::string(left) + " vs " + right);
            EXPECT_EQ(std::string(left) == right, CURI(String(left)) == CURI(String(right)));
            EXPECT_EQ(std::string(left) != right, CURI(String(left)) != CURI(String(right)));
        }
    }
}

// --- Normalisation ----------------------------------------------------------------------------

TEST(URINormalizeTest, RemovesDotSegmentsWithoutClimbingAboveTheStart)
{
    const struct {
        const char* path;
        const char* normalized;
    } cases[] = {
        {"dir/sub/f.txt", "dir/sub/f.txt"},
        {"a/./b", "a/b"},
        {"./a", "a"},
        {"a/.", "a/"},
        {"a/b/..", "a/"},
        {"a/b/../c", "a/c"},
        {"../a", "a"},
        {"../../a/b", "a/b"},
        {"a/../../b", "b"},
        {"a/../..", ""},
        {"..", ""},
        {".", ""},
        {"a/..", ""},
        {"/a/../../b", "/b"},
        {"/..", "/"},
        {"/./a/", "/a/"},
        {"/a/b/../../..", "/"},
        {"a//../b", "a/b"},
        {"a//b", "a//b"},
        {"...", "..."},
        {".hidden/..x/x..", ".hidden/..x/x.."},
        {"_", "_"},
        // Dropping the dots must not turn a relative path into an absolute one.
        {".//x", ".//x"},
        {"a/..//x", ".//x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const CURI normalized = relativePath(c.path).toNormalized();
        EXPECT_EQ(c.normalized, normalized.getPath().toUTF8());
        EXPECT_EQ(normalized, normalized.toNormalized()) << "not idempotent";
        EXPECT_FALSE(normalized.isAbsolute());
    }
}

TEST(URINormalizeTest, LowersSchemeAndHostAndKeepsEverythingElse)
{
    const struct {
        const char* text;
        const char* normalized;
    } cases[] = {
        {"HTTP://User@Example.COM:80/A/./B/../C?Q=A#F", "http://User@example.com:80/A/C?Q=A#F"},
        {"File:///Data/../A.zip", "file:///A.zip"},
        {"http://h/a/../../../b", "http://h/b"},
        {"http://[FE80::A]/", "http://[fe80::a]/"},
        {"file:///data/a%20b.zip", "file:///data/a%20b.zip"},
        {"x:a/../../b", "x:b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.normalized, encoded(CURI(String(c.text)).toNormalized()));
    }
}

TEST(URINormalizeTest, LeavesANormalURIEqual)
{
    const CURI uri{String("file:///data/archive.zip?q#f")};
    EXPECT_EQ(uri, uri.toNormalized());
}

// --- Appending a relative URI -----------------------------------------------------------------

TEST(URIAppendTest, AppendsRelativeSegmentsBelowTheBasePath)
{
    const struct {
        const char* base;
        const char* relative;
        const char* combined;
    } cases[] = {
        {"file:///data/a.zip", "dir/f.txt", "file:///data/a.zip/dir/f.txt"},
        {"file:///data/a.zip", "_", "file:///data/a.zip/_"},
        {"file:///data/dir/", "f.txt", "file:///data/dir/f.txt"},
        {"file:///data/a.zip", "", "file:///data/a.zip"},
        {"file://", "a", "file:///a"},
        {"mem:a.zip", "b", "mem:a.zip/b"},
        {"", "b", "b"},
        {"http://u@h:1/a.zip?base#bf", "f?q#x", "http://u@h:1/a.zip/f?q#x"},
        {"http://h/a.zip?base", "f", "http://h/a.zip/f"},
        {"file:///data/a.zip", "my%20file.txt", "file:///data/a.zip/my%20file.txt"},
        // The appended part can never leave the base.
        {"file:///data/a.zip", "../../etc/passwd", "file:///data/a.zip/etc/passwd"},
        {"file:///data/a.zip", "x/../../y", "file:///data/a.zip/y"},
        {"file:///data/a.zip", "/abs/f", "file:///data/a.zip/abs/f"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.base) + " << " + c.relative);
        EXPECT_EQ(c.combined, encoded(CURI(String(c.base)) << CURI(String(c.relative))));
    }
}

TEST(URIAppendTest, EntryWithColonAndSpacesUnderArchive)
{
    const CURI archive{String("file:///data/a.zip")};
    const CURI entry = archive << relativePath("x:y/my f.txt");
    EXPECT_EQ("file:///data/a.zip/x:y/my%20f.txt", encoded(entry));
    EXPECT_EQ("/data/a.zip/x:y/my f.txt", entry.getPath().toUTF8());
    EXPECT_EQ(entry, CURI(entry.toString(true)));
}

TEST(URIAppendTest, RefusesToAppendAURIThatIsNotRelative)
{
    const char* notRelative[] = {"file:///x", "//host/x"};
    for (const char* text : notRelative) {
        SCOPED_TRACE(text);
        try {
            CURI(String("file:///data/a.zip")) << CURI(String(text));
            ADD_FAILURE() << "appended";
        } catch (const CInvalidArgError& e) {
            EXPECT_EQ("only a relative path can be appended below a URI", e.getMessage().toUTF8());
            EXPECT_EQ("file:///data/a.zip", e.getProp("base").toUTF8());
            EXPECT_EQ(text, e.getProp("relative").toUTF8());
        }
    }
}

} // namespace
