// What the tool prints and parses: escaped names, password lines, times, minizip results.

#include <tools/ArchiveInput.h>
#include <tools/LocalTime.h>
#include <tools/Password.h>
#include <tools/ToolError.h>

#include <framework/Errors.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace tessim::tool {
namespace {

TEST(PrintableTest, EscapesControlCharactersAndKeepsOtherText)
{
    EXPECT_EQ(printable("plain/name.txt"), "plain/name.txt");
    EXPECT_EQ(printable("Grüße ✓"), "Grüße ✓");
    EXPECT_EQ(printable("evil\x1b[31mred\r\n"), "evil\\x1B[31mred\\x0D\\x0A");
    EXPECT_EQ(printable("del\x7f"), "del\\x7F");
    // The bytes C2 9B are the UTF-8 form of U+009B, a control character, so the escape names the
    // code point and not the two bytes. The literal is split because "\x9b2" would be read as one
    // longer hex escape.
    EXPECT_EQ(printable("c1\xc2\x9b" "2J"), "c1\\u009B2J");
    // A lone E9 byte is no valid UTF-8, so it is shown as a byte with \x, unlike the decoded
    // character above.
    EXPECT_EQ(printable("latin1 \xe9t\xe9"), "latin1 \\xE9t\\xE9");
    EXPECT_EQ(quoted("a\tb"), "'a\\x09b'");
}

// Bidirectional controls make a terminal show a name in another order than it has: "x" RLO
// "txt.exe" reads as "xexe.txt". Each is escaped; characters next to them are not.
TEST(PrintableTest, EscapesBidirectionalControlsInTableAndJson)
{
    // The last row holds the neighbours of the escaped ranges, which must stay as they are: U+2029
    // and U+202F lie either side of U+202A to U+202E, U+2065 and U+206A either side of U+2066 to
    // U+2069, and U+200D just before U+200E.
    const std::pair<const char*, const char*> rows[] = {
        {"x\u202Etxt.exe", "x\\u202Etxt.exe"}, // right-to-left override
        {"\u202A\u202B\u202C\u202D", "\\u202A\\u202B\\u202C\\u202D"},
        {"\u2066a\u2067b\u2068c\u2069", "\\u2066a\\u2067b\\u2068c\\u2069"},
        {"\u200E\u200F\u061C", "\\u200E\\u200F\\u061C"},
        {"\u2029\u2065\u206A\u2028\u200D\u202F", "\u2029\u2065\u206A\u2028\u200D\u202F"},
    };
    for (const auto& [text, shown] : rows) EXPECT_EQ(printable(text), shown) << text;

    EXPECT_EQ(escapedInJson("{\"name\":\"x\u202Etxt.exe\u0085\"}"), "{\"name\":\"x\\u202etxt.exe\\u0085\"}");
    EXPECT_EQ(escapedInJson("{\"name\":\"Grüße ✓\"}"), "{\"name\":\"Grüße ✓\"}");
}

TEST(PasswordLineTest, TakesTheFirstLineWithoutItsBreak)
{
    EXPECT_EQ(firstLine("secret"), "secret");
    EXPECT_EQ(firstLine("secret\n"), "secret");
    // The carriage return goes together with the line feed; otherwise a file with Windows line
    // ends would give a password one character too long.
    EXPECT_EQ(firstLine("secret\r\nsecond line\n"), "secret");
    // Spaces may belong to a password, so only the line break is removed.
    EXPECT_EQ(firstLine(" spaced \n"), " spaced ");
    // An empty first line gives an empty password; the search does not move on to the next line.
    EXPECT_EQ(firstLine("\nsecond"), "");
}

TEST(FrameworkTextTest, RefusesNamesThatAreNotUTF8)
{
    EXPECT_EQ(toFrameworkText("Grüße", "the name").toUTF8(), "Grüße");
    try {
        toFrameworkText("bad\xff", "the name");
        // Reached only when nothing was thrown; without it the test would pass in that case.
        ADD_FAILURE() << "no error";
    } catch (const CToolError& error) {
        EXPECT_EQ(std::string(error.what()), "the name 'bad\\xFF' is not valid UTF-8");
    }
}

/// Sets (or with `value` null removes) the time zone variable, for this process's conversions.
void setZone(const char* value)
{
#ifdef _WIN32
    // An empty value removes the variable in the Windows runtime, so null and "" have the same
    // effect here.
    _putenv_s("TZ", value ? value : "");
    _tzset();
#else
    if (value)
        setenv("TZ", value, 1);
    else
        unsetenv("TZ");
    // Makes the C library read TZ again; conversions may otherwise go on using the zone it read
    // before.
    tzset();
#endif
}

// Holds the process to UTC during each test, so the expected times do not depend on the machine's
// zone, and puts the earlier setting back afterwards.
class LocalTimeTest : public testing::Test {
protected:
    void SetUp() override
    {
        const char* zone = std::getenv("TZ");
        // Copied before setZone runs, because changing the environment can invalidate the pointer
        // getenv returned. hadZone tells an unset variable from an empty one.
        if (zone) savedZone = zone;
        hadZone = zone != nullptr;
        setZone("UTC");
    }
    void TearDown() override { setZone(hadZone ? savedZone.c_str() : nullptr); }

    std::string savedZone;
    bool hadZone = false;
};

TEST_F(LocalTimeTest, ConvertsBothWaysAndRefusesImpossibleFields)
{
    const vesk::CTimeFields fields = toTimeFields(1709647629); // 2024-03-05 14:07:09 UTC
    EXPECT_EQ(formatTimeFields(fields, 'T'), "2024-03-05T14:07:09");
    EXPECT_EQ(formatTimeFields(fields, ' '), "2024-03-05 14:07:09");
    // One second earlier than the time above, hence 1709647628.
    EXPECT_EQ(toTime(vesk::CTimeFields(2024, 3, 5, 14, 7, 8, 0.0, 0, false)), std::time_t{1709647628});

    // Default-built fields stand for no time at all: they give no value and an empty text, not
    // some date.
    EXPECT_EQ(toTime(vesk::CTimeFields()), std::nullopt);
    EXPECT_EQ(formatTimeFields(vesk::CTimeFields(), 'T'), "");
    // Each row has one field just out of range. The usual C conversion would carry it over,
    // turning month 13 of 2024 into January 2025, so toTime has to refuse it instead.
    for (const vesk::CTimeFields& impossible :
         {vesk::CTimeFields(2024, 13, 1, 0, 0, 0, 0.0, 0, false),
          vesk::CTimeFields(2024, 0, 1, 0, 0, 0, 0.0, 0, false),
          vesk::CTimeFields(2024, 1, 32, 0, 0, 0, 0.0, 0, false),
          vesk::CTimeFields(2024, 1, 1, 24, 0, 0, 0.0, 0, false),
          vesk::CTimeFields(2024, 1, 1, 0, 60, 0, 0.0, 0, false),
          vesk::CTimeFields(2024, 1, 1, 0, 0, 62, 0.0, 0, false)})
        EXPECT_EQ(toTime(impossible), std::nullopt);
}

TEST(MinizipResultTest, FindsTheResultAlongTheCauseChain)
{
    vesk::CProps props;
    // The result sits on the cause and not on the outer error, so it is found only by following
    // the chain one step.
    props.add("uri", "file:///a.zip").add("result", "-106");
    const vesk::CError cause("unzOpenCurrentFile failed", "", -1, props);
    const vesk::CFileSystemError error(vesk::CFileSystemError::IOFailed, cause.clone(), "encrypted");
    EXPECT_EQ(minizipResultOf(error), -106);
    EXPECT_EQ(minizipResultOf(vesk::CIOError(vesk::CIOError::Closed)), std::nullopt);
    // Not a framework error, so there are no properties or causes to search.
    EXPECT_EQ(minizipResultOf(std::runtime_error("plain")), std::nullopt);
}

/// Errors as the library and the local file system raise them, and the line's reason for each.
TEST(DescribeTest, SaysWhyInWordsAndInFullOnlyWhenVerbose)
{
    vesk::CProps archive;
    archive.add("uri", "file:///home/me/z3.zip");
    const vesk::CFileSystemError missing(vesk::CFileSystemError::NotFound, nullptr,
                                         "Cannot open file: No such file or directory", archive);
    // Only the reason after "Cannot open file: " is kept, and the URI appears only in the verbose
    // form.
    EXPECT_EQ(describe(missing), "No such file or directory");
    EXPECT_EQ(describe(missing, true), std::string(missing.what()));
    EXPECT_NE(describe(missing, true).find("uri=file:///home/me/z3.zip"), std::string::npos);

    vesk::CProps call;
    call.add("uri", "file:///a.zip/e").add("result", "-105");
    const vesk::CIOError closeFailed(vesk::CIOError::ReadFailed, "unzCloseCurrentFile failed", call);
    const vesk::CFileSystemError crc(vesk::CFileSystemError::IOFailed, closeFailed.clone(),
                                     "CRC mismatch: the entry's data is corrupt.");
    // The entry's own message is worth more than its cause here, so the cause's failed call shows
    // up only in the verbose text below.
    EXPECT_EQ(describe(crc), "Bad CRC: the entry's data is corrupt");
    EXPECT_NE(describe(crc, true).find("result=-105"), std::string::npos);

    // A message that only names minizip's call gives way to its cause, or to its kind.
    const vesk::CFileSystemError wrapped(vesk::CFileSystemError::IOFailed, closeFailed.clone(), "zipCloseFileInZip failed");
    // Both messages merely name a call, so the text comes from the cause's kind, ReadFailed.
    EXPECT_EQ(describe(wrapped), "Read failed");
    EXPECT_EQ(describe(vesk::CError("File is not a valid ZIP archive.", "", -1, archive)), "File is not a valid ZIP archive");
    EXPECT_EQ(describe(vesk::CFileSystemError(vesk::CFileSystemError::NoSpace)), "No space left on device");
    EXPECT_EQ(describe(vesk::CIOError(vesk::CIOError::Closed)), "Closed already");
    // Short messages that start like a call are messages, not calls.
    EXPECT_EQ(describe(vesk::CError("zip", "", -1)), "zip");
    EXPECT_EQ(describe(vesk::CError("unz failed", "", -1)), "unz failed");

    const CToolError tool("cannot begin entry 'x'", crc);
    // The tool's own words come first, then the cause described by the same rules as when it
    // stands alone.
    EXPECT_EQ(describe(tool), "cannot begin entry 'x': Bad CRC: the entry's data is corrupt");
    EXPECT_EQ(describe(tool, true), "cannot begin entry 'x': " + std::string(crc.what()));
    // The line break is escaped, which keeps a report on one line.
    EXPECT_EQ(describe(std::runtime_error("plain\ntext")), "plain\\x0Atext");
}

} // namespace
} // namespace tessim::tool
