// The reader's lifecycle, navigation, entry information and entry stream: states, error texts
// and property orders, on archives written by Python's zipfile.

#include "ZipReaderFixtures.h"
#include "support/FaultInjectingFileSystem.h"

#include <archive/ZipReader.h>

#include <framework/LocalFileSystem.h>

#include <gtest/gtest.h>

#include <cstring>

namespace tessim::test {

/// Looks at the reader's private state where the public interface cannot show it.
struct CZipReaderPeer {
    // These accessors read private members, which compiles only while CZipReader names this struct
    // as a friend; renaming it or moving it to another namespace breaks that grant.
    static bool atFirstEntry(const CZipReader& reader) { return reader.atFirstEntry; }
    static bool entryStreamOpen(const CZipReader& reader) { return reader.entryStreamOpen; }
    static bool hasPassword(const CZipReader& reader) { return reader.hasPassword; }
    // Hands out a reference into the reader, so the buffer must not be used after the reader is
    // gone.
    static const vesk::TBuffer<char>& nameBuffer(const CZipReader& reader) { return reader.nameBuffer; }
};

namespace {

using vesk::CURI;
using vesk::CTimeFields;
using vesk::IInStream;
using vesk::P;
using vesk::String;

/// A relative URI with `path` as its path, built from components so that any text will do.
CURI relative(const std::string& path)
{
    return CURI(String(), String(path), nullptr, nullptr, nullptr, -1, nullptr, nullptr);
}

// GoogleTest builds a new fixture object for each test, so each one starts with its own TempDir
// and no archives left over from another.
class ZipReaderTest : public ::testing::Test {
protected:
    // Derived fixtures must call this before their own set-up, because the archives they write
    // come from Python.
    void SetUp() override { TESSIM_REQUIRE_TOOL("python3"); }

    /// a.zip with the entries a (2500 bytes), b (deflated text), c (empty), d.
    void writeABCD()
    {
        // Many tests depend on this order and these contents. The 2500 bytes of a split into reads
        // of 1000, 1000 and 500, b is large enough for partial reads, and c covers the empty
        // entry. The seeds 1 and 2 are repeated wherever a test regenerates the expected bytes, so
        // sizes and seeds must change together with those tests.
        writeZipWithPython(dir.file("a.zip"), {{"a", randomBytes(2500, 1), PyEntry::Stored},
                                               {"b", compressibleBytes(100000, 2), PyEntry::Deflated},
                                               {"c", {}, PyEntry::Deflated},
                                               {"d", toBytes("last"), PyEntry::Stored}});
    }

    // Error texts carry the archive's URI as a property, so the expected strings are assembled
    // from this rather than from a fixed path.
    std::string archiveUri(const std::string& name = "a.zip") const { return uriText(dir, name); }

    // As a base class member this is destroyed after the members of derived fixtures, so a reader
    // or file system held there goes first.
    TempDir dir;
};

// --- Lifecycle ---

TEST_F(ZipReaderTest, AFileThatIsNotAnArchiveIsRefused)
{
    // The text contains no end of central directory record, which is what marks a ZIP archive, so
    // the file opens but cannot be accepted.
    writeText(dir.file("text.zip"), "this is not a zip archive at all, just some text\n");
    // describeThrown turns the exception into one string with class, code, message and properties,
    // so a single comparison pins each of them, including the order of the properties.
    EXPECT_EQ(describeThrown([&] { openReader(dir, "text.zip"); }),
              "vesk::CError number -1 \"File is not a valid ZIP archive.\" {uri=" + archiveUri("text.zip") + "}");
}

TEST_F(ZipReaderTest, AFileThatCannotBeOpenedGivesTheFileSystemsOwnError)
{
    // Catching the concrete class gives access to getProblem. An exception of another type would
    // escape the handler and fail the test as well.
    try {
        openReader(dir, "missing.zip");
        FAIL() << "no error";
    } catch (const vesk::CFileSystemError& e) {
        EXPECT_EQ(e.getProblem(), vesk::CFileSystemError::NotFound) << describe(e);
        EXPECT_NE(e.getMessage().toUTF8(), "File is not a valid ZIP archive.");
    }
}

TEST_F(ZipReaderTest, PasswordPresenceIsFixedAtConstruction)
{
    writeABCD();
    // The flag comes back by value, so the temporary reader may be destroyed at the end of the
    // statement. No entry has been touched, so the answer can come only from construction.
    EXPECT_FALSE(CZipReaderPeer::hasPassword(*openReader(dir, "a.zip")));
    EXPECT_TRUE(CZipReaderPeer::hasPassword(*openReader(dir, "a.zip", "secret")));
}

TEST_F(ZipReaderTest, CloseIsFinalAndIdempotent)
{
    writeABCD();
    P<CZipReader> reader = openReader(dir, "a.zip");
    // Positioning at a before closing matters: a closed reader that is not positioned gives a
    // different error from openCurrentFileStream.
    ASSERT_TRUE(reader->nextFile());
    reader->close();
    reader->close();
    const std::string closed = "vesk::CIOError code 10 \"ZIP file already closed\" {uri=" + archiveUri() + "}";
    EXPECT_EQ(describeThrown([&] { (void)reader->nextFile(); }), closed);
    // A lookup on a closed reader throws; returning false would look like an entry that does not
    // exist, and b does exist.
    EXPECT_EQ(describeThrown([&] { (void)reader->tryGoToFile(relative("b")); }), closed);
    // Positioned when closed: the closed error; the entry's URI stays, its details go.
    EXPECT_EQ(describeThrown([&] { reader->openCurrentFileStream(); }), closed);
    EXPECT_EQ(reader->getCurrentFileRelativeURI().getPath().toUTF8(), "a");
    // Entry a has 2500 bytes, so a zero here shows that the details were dropped and not merely
    // left alone.
    EXPECT_EQ(reader->getCurrentFileUncompressedSize(), 0);
    EXPECT_EQ(reader->getCurrentFileCompressedSize(), 0);
    EXPECT_TRUE(reader->getCurrentFileModifiedTimeFields().isEmpty());
}

TEST_F(ZipReaderTest, AClosedReaderThatIsNotPositionedSaysSoWhenAskedForAStream)
{
    writeABCD();
    P<CZipReader> reader = openReader(dir, "a.zip");
    // Closed without any nextFile, the reader is both closed and unpositioned. The expected text
    // shows that the missing position is checked before the closed state.
    reader->close();
    EXPECT_EQ(describeThrown([&] { reader->openCurrentFileStream(); }),
              "vesk::CError number -1 \"CZipReader not positioned at a file. Cannot open stream.\" {uri=" +
                  archiveUri() + "}");
}

TEST_F(ZipReaderTest, AssignmentCopiesTheFieldsButLeavesTheArchiveWithItsOwner)
{
    writeABCD();
    // The lengths 2 and 3 differ from each other and from those in a.zip, so a size or content
    // read later tells which entry and archive it came from.
    writeZipWithPython(dir.file("other.zip"), {{"x", toBytes("xx")}, {"y", toBytes("yyy")}});
    P<CZipReader> target = openReader(dir, "a.zip");
    P<CZipReader> source = openReader(dir, "other.zip");
    // Both readers stand on an entry, so the assignment has a position to overwrite in the target
    // and one to copy from the source.
    ASSERT_TRUE(target->nextFile());
    ASSERT_TRUE(source->nextFile());

    *target = *source;

    EXPECT_EQ(target->getCurrentFileRelativeURI().getPath().toUTF8(), "x");
    // The URI of x was copied but the open archive was not, so the target answers like a closed
    // reader: size 0 here, although x holds 2 bytes.
    EXPECT_EQ(target->getCurrentFileUncompressedSize(), 0);
    // The error names other.zip although the target was opened on a.zip, because the archive's URI
    // is among the copied fields.
    EXPECT_EQ(describeThrown([&] { (void)target->nextFile(); }),
              "vesk::CIOError code 10 \"ZIP file already closed\" {uri=" + archiveUri("other.zip") + "}");
    // The source is untouched and goes on.
    EXPECT_EQ(source->getCurrentFileUncompressedSize(), 2);
    // Reaching y shows that the failed nextFile on the target did not move the source.
    ASSERT_TRUE(source->nextFile());
    EXPECT_EQ(readToEnd(*source->openCurrentFileStream()), toBytes("yyy"));

    // Assigning a reader to itself changes nothing.
    *source = *source;
    // The source stands on its last entry. It must keep that position, and the nextFile below must
    // report the end with false; a reader that had let go of its archive would throw the closed
    // error.
    EXPECT_EQ(source->getCurrentFileRelativeURI().getPath().toUTF8(), "y");
    EXPECT_FALSE(source->nextFile());
}

TEST_F(ZipReaderTest, DestroyingAnOpenReaderClosesItQuietly)
{
    writeABCD();
    // Declared outside the inner scope so that it is still collecting when the reader's destructor
    // runs at the closing brace.
    DestructorReports reports;
    {
        P<CZipReader> reader = openReader(dir, "a.zip");
        ASSERT_TRUE(reader->nextFile());
    }
    EXPECT_TRUE(reports.reports().empty());
}

// --- Navigation ---

TEST_F(ZipReaderTest, WalksEntriesInOrderAndStaysAtTheEnd)
{
    writeZipWithPython(dir.file("a.zip"), {{"a", toBytes("1")}, {"b", toBytes("22")}});
    P<CZipReader> reader = openReader(dir, "a.zip");
    // True means that no entry has been taken yet, so the next nextFile goes to the first entry
    // instead of advancing past one.
    EXPECT_TRUE(CZipReaderPeer::atFirstEntry(*reader));
    ASSERT_TRUE(reader->nextFile());
    EXPECT_EQ(reader->getCurrentFileRelativeURI(), relative("a"));
    EXPECT_FALSE(CZipReaderPeer::atFirstEntry(*reader));
    ASSERT_TRUE(reader->nextFile());
    EXPECT_EQ(reader->getCurrentFileRelativeURI(), relative("b"));
    EXPECT_EQ(reader->getCurrentFileUncompressedSize(), 2);
    // The second round shows that the end is a stable state: another nextFile neither wraps round
    // to a nor throws, and the details stay empty.
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(reader->nextFile());
        EXPECT_TRUE(reader->getCurrentFileRelativeURI().isEmpty());
        EXPECT_EQ(reader->getCurrentFileUncompressedSize(), 0);
        EXPECT_EQ(reader->getCurrentFileCompressedSize(), 0);
        EXPECT_TRUE(reader->getCurrentFileModifiedTimeFields().isEmpty());
        EXPECT_FALSE(CZipReaderPeer::atFirstEntry(*reader));
    }
    EXPECT_EQ(describeThrown([&] { reader->openCurrentFileStream(); }),
              "vesk::CError number -1 \"CZipReader not positioned at a file. Cannot open stream.\" {uri=" +
                  archiveUri() + "}");
}

TEST_F(ZipReaderTest, AnEmptyArchiveEndsAtOnceAndStaysBeforeTheFirstEntry)
{
    writeZipWithPython(dir.file("empty.zip"), {});
    P<CZipReader> reader = openReader(dir, "empty.zip");
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(reader->nextFile());
        // Unlike a walk that has run off the end, where the flag is false, an empty archive has no
        // first entry to take and the flag stays true on each attempt.
        EXPECT_TRUE(CZipReaderPeer::atFirstEntry(*reader));
    }
    EXPECT_FALSE(reader->tryGoToFile(relative("a")));
}

TEST_F(ZipReaderTest, LookupsMoveAndANextFileContinuesAfterTheFoundEntry)
{
    writeABCD();
    P<CZipReader> reader = openReader(dir, "a.zip");

    // A miss before the first entry keeps the reader there.
    EXPECT_FALSE(reader->tryGoToFile(relative("nothing")));
    EXPECT_TRUE(CZipReaderPeer::atFirstEntry(*reader));
    ASSERT_TRUE(reader->nextFile());
    EXPECT_EQ(reader->getCurrentFileRelativeURI(), relative("a"));

    // The reader jumps from a over b to c, so the nextFile that follows must give d. A walk
    // position kept apart from the lookup would give b instead.
    ASSERT_TRUE(reader->tryGoToFile(relative("c")));
    EXPECT_EQ(reader->getCurrentFileRelativeURI(), relative("c"));
    ASSERT_TRUE(reader->nextFile());
    EXPECT_EQ(reader->getCurrentFileRelativeURI(), relative("d"));

    // Backwards, then a miss: not positioned, and minizip's position is where it was.
    ASSERT_TRUE(reader->tryGoToFile(relative("a")));
    // The miss takes away the current entry but not the place in the walk: minizip still stands at
    // a, which is why the nextFile below reaches b.
    EXPECT_FALSE(reader->tryGoToFile(relative("nothing")));
    EXPECT_TRUE(reader->getCurrentFileRelativeURI().isEmpty());
    EXPECT_FALSE(CZipReaderPeer::atFirstEntry(*reader));
    ASSERT_TRUE(reader->nextFile());
    EXPECT_EQ(reader->getCurrentFileRelativeURI(), relative("b"));

    // A miss while positioned at the last entry, then the end.
    ASSERT_TRUE(reader->tryGoToFile(relative("d")));
    // With the place kept at d, there is nothing after it, so the nextFile that follows reports
    // the end rather than starting again.
    EXPECT_FALSE(reader->tryGoToFile(relative("nothing")));
    EXPECT_FALSE(reader->nextFile());
}

// One row pairs the name written into the archive with the relative path the reader must make of
// it.
struct NameCase {
    const char* stored;
    const char* path;
};

// Adds nothing to the base; GoogleTest names a suite after its fixture class, so this groups the
// name tests under a title of their own.
class EntryNameTest : public ZipReaderTest {};

TEST_F(EntryNameTest, StoredNamesAreCleanedIntoRelativePaths)
{
    // The rows also pin the order of the cleaning steps. "/abs/p/" loses its leading slash while
    // ":/a" and " /a" end up as "/a", so slashes at the ends must not be trimmed again once a
    // colon or space has gone. Names with nothing left become "_", since an empty path is how an
    // unpositioned reader looks.
    const NameCase cases[] = {
        {"dir\\sub\\f.txt", "dir/sub/f.txt"},
        {"/abs/p/", "abs/p"},
        {"C:/x/y", "C/x/y"},
        {"", "_"},
        {"/", "_"},
        {"///", "_"},
        {":", "_"},
        {"   ", "_"},
        {":/a", "/a"},
        {" /a", "/a"},
        {"a/./b/../c", "a/c"},
        {"../../etc/passwd", "etc/passwd"},
        // Names that normalise to nothing must not look like "not positioned".
        {"./", "_"},
        {".", "_"},
        {"a/..", "_"},
        {"./dir/", "dir"},
        {"  spaced name.txt  ", "spaced name.txt"},
        // Names that cleaning leaves as they are take a shorter way; these lie at its edges.
        {"a/.../b", "a/.../b"},
        {"x/..y/.z", "x/..y/.z"},
        {"a//b", "a//b"},
        {"tab\there", "tab\there"},
        {"\tlead", "lead"},
        {"trail/", "trail"},
        {"\xc3\xa9t\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.txt", "\xc3\xa9t\xc3\xa9/\xe6\x97\xa5\xe6\x9c\xac.txt"},
    };
    std::vector<PyEntry> entries;
    // Entries are written in table order, so the walk below can compare row by row.
    for (const NameCase& c : cases) entries.push_back({c.stored, toBytes(c.stored), PyEntry::Stored});
    writeZipWithPython(dir.file("names.zip"), entries);

    P<CZipReader> reader = openReader(dir, "names.zip");
    for (const NameCase& c : cases) {
        ASSERT_TRUE(reader->nextFile()) << c.stored;
        const CURI uri = reader->getCurrentFileRelativeURI();
        EXPECT_EQ(uri.getPath().toUTF8(), c.path) << "stored name '" << c.stored << "'";
        // Holds even for the rows whose path is "/a": a leading slash in the path does not make
        // the URI absolute.
        EXPECT_FALSE(uri.isAbsolute());
        // Cleaning affects the URI alone; the stored name comes back unchanged, for example
        // "C:/x/y" beside the path "C/x/y".
        EXPECT_EQ(reader->getCurrentFileStoredName().toUTF8(), c.stored) << "kept as stored";
    }
    EXPECT_FALSE(reader->nextFile());
    EXPECT_TRUE(reader->getCurrentFileStoredName().isEmpty()) << "not positioned";
}

TEST_F(EntryNameTest, LookupsMatchNamesThatCleanToTheSamePathFirstInArchiveOrder)
{
    // The middle three names all clean to docs/a.txt. Each entry contains its own index, so the
    // data read tells which of the duplicates a lookup chose.
    writeZipWithPython(dir.file("dup.zip"), {{"x", toBytes("0")},
                                             {"docs\\a.txt", toBytes("1")},
                                             {"/docs/a.txt", toBytes("2")},
                                             {"docs/a.txt/", toBytes("3")},
                                             {"y", toBytes("4")}});
    P<CZipReader> reader = openReader(dir, "dup.zip");
    // The sought path is matched in normalised form too: "docs/x/../a.txt" finds the same entry as
    // "docs/a.txt". Each repeat starts from the found entry and must still give the first match,
    // not the next.
    for (const char* sought : {"docs/a.txt", "docs/./a.txt", "docs/x/../a.txt"}) {
        ASSERT_TRUE(reader->tryGoToFile(relative(sought))) << sought;
        // The stream is a temporary, released at the end of the statement. That closes it, and
        // without this the next lookup would be refused because of an open stream.
        EXPECT_EQ(readToEnd(*reader->openCurrentFileStream()), toBytes("1")) << sought;
    }
    // The duplicates are reached by walking on.
    ASSERT_TRUE(reader->tryGoToFile(relative("docs/a.txt")));
    for (const char* expected : {"2", "3", "4"}) {
        ASSERT_TRUE(reader->nextFile());
        // Contents "2" and "3" belong to the remaining duplicates, and "4" is the entry y behind
        // them.
        EXPECT_EQ(reader->getCurrentFileRelativeURI().getPath().toUTF8(),
                  std::string(expected) == "4" ? "y" : "docs/a.txt");
        EXPECT_EQ(readToEnd(*reader->openCurrentFileStream()), toBytes(expected));
    }
}

TEST_F(EntryNameTest, IndexedLookupsGiveWhatTheWalkGives)
{
    // Every entry must be found by its own relative URI, at the first entry with that path,
    // for names with separators, duplicates, normalisation, non-ASCII text and great length.
    std::vector<PyEntry> entries;
    // 300 + 1 + 2000 characters make a name of 2301 bytes with one separator.
    const std::string longName = std::string(300, 'L') + "/" + std::string(2000, 'n');
    // Several names share a path on purpose: "dir/b" with "dir\b", "dir/./c" with "dir/c", "q/"
    // with "q", "/" with the empty name, and "x:y" with "xy". "DIR/b" differs from "dir/b" in case
    // alone and must be found as an entry of its own.
    const std::vector<std::string> names = {
        "a", "dir/b", "dir\\b", "DIR/b", "dir/./c", "dir/c", "\xc3\xa9\xc3\xa8", longName,
        "q/", "q", "/", "", "x:y", "xy", "sp ace"};
    for (std::size_t i = 0; i < names.size(); ++i)
        entries.push_back({names[i], toBytes(std::to_string(i)), PyEntry::Stored});
    writeZipWithPython(dir.file("index.zip"), entries);

    P<CZipReader> reader = openReader(dir, "index.zip");
    // The expected paths come from the reader's own walk, so the test compares lookup with walk
    // and needs no second table. The walk leaves the reader at the end, and the first lookup has
    // to start from there.
    std::vector<std::string> paths = walkPaths(*reader);
    ASSERT_EQ(paths.size(), names.size());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // Of entries with equal paths the lookup must give the earliest. For i = 2, "dir\b" has
        // the path "dir/b", which first occurs at index 1, so the content must be "1" and the next
        // entry is number 2.
        const std::size_t first =
            static_cast<std::size_t>(std::find(paths.begin(), paths.end(), paths[i]) - paths.begin());
        ASSERT_TRUE(reader->tryGoToFile(relative(paths[i]))) << paths[i];
        EXPECT_EQ(readToEnd(*reader->openCurrentFileStream()), toBytes(std::to_string(first))) << paths[i];
        // The walk goes on after the found entry.
        if (first + 1 < paths.size()) {
            ASSERT_TRUE(reader->nextFile());
            EXPECT_EQ(reader->getCurrentFileRelativeURI().getPath().toUTF8(), paths[first + 1]);
        } else {
            // Reached when the found entry is the last one, here "sp ace".
            EXPECT_FALSE(reader->nextFile());
        }
    }
    // Near misses: "b" is the tail of "dir/b", "dir" its beginning, "dir/b/c" runs past it, and
    // the single accented letter begins a longer stored name. None may match on part of a path.
    for (const char* missing : {"b", "dir", "dir/b/c", "zz", "\xc3\xa9"})
        EXPECT_FALSE(reader->tryGoToFile(relative(missing))) << missing;
}

TEST_F(EntryNameTest, NamesThatAreNotUTF8AreReadAsCP437)
{
    // No tool on Linux writes a CP437 name without bit 11; patch one in. 0x82 0x84 0x94 are
    // é ä ö in CP437 and are not valid UTF-8 on their own.
    writeZipWithPython(dir.file("cp.zip"), {{"caf@@@.txt", toBytes("cp437")}, {"plain", toBytes("p")}});
    Bytes bytes = readBytes(dir.file("cp.zip"));
    // The replacement has the same 10 bytes of length as the placeholder, so the offsets and
    // length fields in the archive stay right. Two hits are expected because ZIP stores a name
    // both in the local header and in the central directory.
    ASSERT_EQ(patchBytes(bytes, "caf@@@.txt", {'c', 'a', 'f', 0x82, 0x84, 0x94, '.', 't', 'x', 't'}), 2u);
    writeBytes(dir.file("cp.zip"), bytes);

    P<CZipReader> reader = openReader(dir, "cp.zip");
    ASSERT_TRUE(reader->nextFile());
    // The same three letters in UTF-8, two bytes each.
    const std::string expected = "caf\xc3\xa9\xc3\xa4\xc3\xb6.txt";
    EXPECT_EQ(reader->getCurrentFileRelativeURI().getPath().toUTF8(), expected);
    // Moves on to the second entry so that the lookup has to go back and find the converted name,
    // not just stay where it is.
    ASSERT_TRUE(reader->nextFile());
    ASSERT_TRUE(reader->tryGoToFile(relative(expected)));
    EXPECT_EQ(readToEnd(*reader->openCurrentFileStream()), toBytes("cp437"));
}

TEST_F(ZipReaderTest, GoToEntryMovesByNumberAndANextFileContinuesAfterIt)
{
    writeABCD();
    P<CZipReader> reader = openReader(dir, "a.zip");
    // One move by number followed by one nextFile.
    struct Step {
        std::int64_t index;
        const char* found; ///< null: no such entry
        const char* next;  ///< what a nextFile then reaches; null: the end
    };
    // The order of the steps matters, since each starts where the previous nextFile stopped. After
    // {0, "a", "b"} the reader is at b; index 4 does not exist and leaves the place alone, so
    // nextFile gives c, and after -1 it gives d. The last step moves back to b from beyond the
    // end.
    const Step steps[] = {
        {2, "c", "d"}, {0, "a", "b"}, {4, nullptr, "c"}, {-1, nullptr, "d"}, {3, "d", nullptr}, {1, "b", "c"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.index);
        // Indexes count from zero in archive order. One outside 0 to 3 gives false without
        // throwing.
        EXPECT_EQ(reader->goToEntry(step.index), step.found != nullptr);
        if (step.found != nullptr) {
            EXPECT_EQ(reader->getCurrentFileRelativeURI(), relative(step.found));
        } else {
            EXPECT_TRUE(reader->getCurrentFileRelativeURI().isEmpty());
            EXPECT_EQ(reader->getCurrentFileUncompressedSize(), 0);
        }
        EXPECT_EQ(reader->nextFile(), step.next != nullptr);
        if (step.next != nullptr) {
            EXPECT_EQ(reader->getCurrentFileRelativeURI(), relative(step.next));
        }
    }

    // From here on the subject is goToEntry against an open stream and then a closed reader.
    ASSERT_TRUE(reader->goToEntry(1));
    EXPECT_EQ(reader->getCurrentFileUncompressedSize(), 100000);
    P<IInStream> stream = reader->openCurrentFileStream();
    EXPECT_EQ(describeThrown([&] { (void)reader->goToEntry(0); }),
              "vesk::CError number -1 \"CZipReader cannot advance to another file because the current file is "
              "still open.\" {uri=" + archiveUri() + "}");
    // The refused move must not have disturbed the stream, so the whole entry still comes out.
    EXPECT_EQ(readToEnd(*stream), compressibleBytes(100000, 2));
    // Closed before the reader, because a stream closed after its reader reports that the archive
    // is gone.
    stream->close();
    reader->close();
    EXPECT_EQ(describeThrown([&] { (void)reader->goToEntry(0); }),
              "vesk::CIOError code 10 \"ZIP file already closed\" {uri=" + archiveUri() + "}");
}

TEST_F(ZipReaderTest, TheNameBufferIsZeroBeyondEachName)
{
    // Long names followed by short ones: what a long name left behind must be gone.
    std::vector<PyEntry> entries;
    // Short names follow long ones, and 65535 is the longest name that ZIP's 16-bit length field
    // allows. The letter depends on the length, 3 giving 'd' and 5000 giving 'i', so leftovers
    // would differ from the new name.
    for (std::size_t length : {5000u, 3u, 65535u, 1u, 700u, 699u, 12000u})
        entries.push_back({std::string(length, static_cast<char>('a' + length % 26)), toBytes("x"), PyEntry::Stored});
    writeZipWithPython(dir.file("long.zip"), entries);

    P<CZipReader> reader = openReader(dir, "long.zip");
    const auto expectZeroBeyondName = [&](const std::string& what) {
        const vesk::TBuffer<char>& buffer = CZipReaderPeer::nameBuffer(*reader);
        // 0x10001 is 65537: room for the longest name of 65535 bytes, its terminating zero and one
        // byte more. A failed assertion here leaves the lambda, not the test.
        ASSERT_EQ(buffer.getLength(), 0x10001);
        const std::size_t nameLength = std::strlen(buffer.getData());
        std::size_t nonZero = 0;
        // Counts from the terminator to the end of the buffer. After the 5000-byte name, the
        // 3-byte one must leave bytes 3 to 4999 zero again.
        for (std::size_t i = nameLength; i < 0x10001; ++i) nonZero += buffer.getData()[i] != 0;
        EXPECT_EQ(nonZero, 0u) << what;
    };
    for (const PyEntry& entry : entries) {
        ASSERT_TRUE(reader->nextFile());
        EXPECT_EQ(reader->getCurrentFileRelativeURI().getPath().toUTF8(), entry.name);
        expectZeroBeyondName("after " + std::to_string(entry.name.size()));
    }
    EXPECT_FALSE(reader->nextFile());
    expectZeroBeyondName("at the end");
    // Past the last entry there is no current name, so the buffer must be empty as well and not
    // keep the 12000-byte name.
    EXPECT_EQ(std::strlen(CZipReaderPeer::nameBuffer(*reader).getData()), 0u);
    // Rebuilds the longest name by the rule used above: 65535 % 26 is 15, which gives the letter
    // 'p'. The one-letter lookup after it checks that this name is wiped too.
    ASSERT_TRUE(reader->tryGoToFile(relative(std::string(65535, 'a' + 65535 % 26))));
    expectZeroBeyondName("after a lookup");
    ASSERT_TRUE(reader->tryGoToFile(relative(std::string(1, 'a' + 1 % 26))));
    expectZeroBeyondName("after a second lookup");
}

TEST_F(ZipReaderTest, SizesAndTimesAreThoseStored)
{
    const Bytes text = compressibleBytes(50000, 3);
    // The odd second 31 tests rounding, while 58 is even and survives. Month 0 and day 0 form no
    // calendar date, so that entry must report empty time fields instead of made-up ones.
    writeZipWithPython(dir.file("t.zip"), {{"deflated", text, PyEntry::Deflated, {2021, 7, 14, 13, 45, 31}},
                                           {"stored", text, PyEntry::Stored, {2020, 12, 31, 23, 59, 58}},
                                           {"zero-date", toBytes("z"), PyEntry::Stored, {1980, 0, 0, 0, 0, 0}}});
    P<CZipReader> reader = openReader(dir, "t.zip");
    ASSERT_TRUE(reader->nextFile());
    EXPECT_EQ(reader->getCurrentFileUncompressedSize(), 50000);
    EXPECT_GT(reader->getCurrentFileCompressedSize(), 0);
    // A bound and not an exact size, because the deflated length depends on the compressor. Under
    // half of 50000 is enough to tell it from the uncompressed size.
    EXPECT_LT(reader->getCurrentFileCompressedSize(), 25000);
    // DOS time keeps even seconds.
    EXPECT_EQ(reader->getCurrentFileModifiedTimeFields(), CTimeFields(2021, 7, 14, 13, 45, 30, 0.0, 0, false));
    ASSERT_TRUE(reader->nextFile());
    // Stored data is not compressed, so both sizes are equal.
    EXPECT_EQ(reader->getCurrentFileCompressedSize(), 50000);
    EXPECT_EQ(reader->getCurrentFileModifiedTimeFields(), CTimeFields(2020, 12, 31, 23, 59, 58, 0.0, 0, false));
    ASSERT_TRUE(reader->nextFile());
    EXPECT_TRUE(reader->getCurrentFileModifiedTimeFields().isEmpty());
}

// --- Entry stream ---

class EntryStreamTest : public ZipReaderTest {
protected:
    void SetUp() override
    {
        // The base checks for Python first; writeABCD needs it.
        ZipReaderTest::SetUp();
        writeABCD();
        reader = openReader(dir, "a.zip");
    }

    P<IInStream> openAt(const char* path)
    {
        // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that
        // returns a value. After a miss the next line throws, as the reader is not positioned.
        EXPECT_TRUE(reader->tryGoToFile(relative(path))) << path;
        return reader->openCurrentFileStream();
    }

    // An entry's URI is the archive's URI with the entry path appended, such as one ending in
    // a.zip/b.
    std::string entryUri(const char* path) const { return archiveUri() + "/" + path; }

    // Kept in the fixture so that a test can close, replace or release the reader while a stream
    // from it is still open.
    P<CZipReader> reader;
};

TEST_F(EntryStreamTest, ReadsInPiecesAndTheShortPieceMarksTheEnd)
{
    P<IInStream> stream = openAt("a");
    EXPECT_TRUE(CZipReaderPeer::entryStreamOpen(*reader));
    EXPECT_EQ(stream->getLength(), 2500);
    EXPECT_EQ(stream->getURI().toString(true).toUTF8(), entryUri("a"));
    EXPECT_TRUE(stream->isDataAvailable());
    Bytes data(1000);
    Bytes all;
    // 2500 bytes in reads of 1000 give 1000, 1000, 500 and then 0.
    for (std::int32_t expected : {1000, 1000, 500, 0}) {
        // Checked before each read, so it turns true in the fourth round: the 500-byte piece has
        // already shown the end.
        EXPECT_EQ(stream->isEndOfStream(), expected == 0);
        EXPECT_EQ(stream->read(data.data(), 1000), expected);
        // Takes just the bytes the read reported; the rest of the buffer still holds the previous
        // piece.
        all.insert(all.end(), data.begin(), data.begin() + expected);
        if (expected == 500) {
            EXPECT_TRUE(stream->isAtEnd());
            // The length is that of the whole entry and does not shrink as data is consumed.
            EXPECT_EQ(stream->getLength(), 2500);
        }
    }
    EXPECT_EQ(stream->getPosition(), 2500);
    EXPECT_EQ(all, randomBytes(2500, 1));
    stream->close();
    EXPECT_FALSE(CZipReaderPeer::entryStreamOpen(*reader));
}

TEST_F(EntryStreamTest, EmptyAndNegativeReadsChangeNothing)
{
    P<IInStream> stream = openAt("a");
    Bytes data(10);
    EXPECT_EQ(stream->read(data.data(), 0), 0);
    // A negative count is treated like zero and not as an error.
    EXPECT_EQ(stream->read(data.data(), -5), 0);
    EXPECT_EQ(stream->readAvailable(data.data(), 0), 0);
    EXPECT_EQ(stream->getPosition(), 0);
    EXPECT_EQ(stream->getLength(), 2500);
    EXPECT_FALSE(stream->isAtEnd());
}

TEST_F(EntryStreamTest, AnEmptyEntryIsAtItsEndBeforeAnyRead)
{
    P<IInStream> stream = openAt("c");
    // Entry c has no data, so the end is known without the short read that marks it in longer
    // entries.
    EXPECT_TRUE(stream->isAtEnd());
    EXPECT_EQ(stream->getLength(), 0);
    Bytes data(4);
    EXPECT_EQ(stream->read(data.data(), 4), 0);
    stream->close();
}

TEST_F(EntryStreamTest, ReadFullyPastTheEndFailsAndCountsWhatItRead)
{
    P<IInStream> stream = openAt("a");
    Bytes data(3000);
    // Asks for 3000 bytes of an entry of 2500. The outer file system error wraps the I/O error,
    // and the entry's URI is attached to the inner one.
    EXPECT_EQ(describeThrown([&] { stream->readFully(data.data(), 3000); }),
              "vesk::CFileSystemError problem 0 \"\" {} <- vesk::CIOError code 4 \"\" {uri=" + entryUri("a") + "}");
    // The 2500 bytes that did arrive count, although the call as a whole failed.
    EXPECT_EQ(stream->getPosition(), 2500);
    EXPECT_TRUE(stream->isAtEnd());
    stream->close();

    // Asking for exactly the four bytes of "last" is the boundary at which readFully must still
    // succeed.
    P<IInStream> exact = openAt("d");
    Bytes four(4);
    exact->readFully(four.data(), 4);
    EXPECT_EQ(four, toBytes("last"));
}

TEST_F(EntryStreamTest, SeekingAndControlAreRefused)
{
    P<IInStream> stream = openAt("b");
    // Position 0 is where the stream already stands and -1 is no valid position, yet all three get
    // the same refusal: the target is not considered.
    for (std::int64_t target : {std::int64_t{0}, std::int64_t{10}, std::int64_t{-1}})
        EXPECT_EQ(describeThrown([&] { stream->setPosition(target); }),
                  "vesk::CFileSystemError problem 6 \"\" {} <- vesk::CError number -1 "
                  "\"CZipReader::CFileInZipInStream does not support seeking.\" {uri=" + entryUri("b") + "}");
    EXPECT_EQ(describeThrown([&] { stream->control(1, nullptr); }), "vesk::CIOError code 14 \"\" {}");
    EXPECT_EQ(stream->getPosition(), 0);
}

TEST_F(EntryStreamTest, AClosedStreamRefusesEverythingButItsURIAndClose)
{
    P<IInStream> stream = openAt("b");
    stream->close();
    // A second close must be quiet; the remaining operations must throw.
    stream->close();
    EXPECT_EQ(stream->getURI().toString(true).toUTF8(), entryUri("b"));
    Bytes data(8);
    // The name beside each call appears in the failure message, since the expected error carries
    // no URI or operation to tell the calls apart.
    const std::vector<std::pair<const char*, std::function<void()>>> operations = {
        {"getLength", [&] { stream->getLength(); }},
        {"getPosition", [&] { stream->getPosition(); }},
        {"setPosition", [&] { stream->setPosition(0); }},
        {"control", [&] { stream->control(0, nullptr); }},
        {"read", [&] { stream->read(data.data(), 8); }},
        {"readFully", [&] { stream->readFully(data.data(), 8); }},
        {"readAvailable", [&] { stream->readAvailable(data.data(), 8); }},
        {"isDataAvailable", [&] { stream->isDataAvailable(); }},
        {"isAtEnd", [&] { stream->isAtEnd(); }},
        {"isEndOfStream", [&] { stream->isEndOfStream(); }},
    };
    for (const auto& [name, operation] : operations)
        EXPECT_EQ(describeThrown(operation), "vesk::CIOError code 10 \"\" {}") << name;
}

TEST_F(EntryStreamTest, PositioningIsRefusedWhileAStreamIsOpen)
{
    ASSERT_TRUE(reader->nextFile());
    P<IInStream> stream = reader->openCurrentFileStream();
    // nextFile and tryGoToFile refuse with different words, "next file" and "another file", so
    // both texts are pinned.
    EXPECT_EQ(describeThrown([&] { (void)reader->nextFile(); }),
              "vesk::CError number -1 \"CZipReader cannot advance to next file because the current file is "
              "still open.\" {uri=" + archiveUri() + "}");
    EXPECT_EQ(describeThrown([&] { (void)reader->tryGoToFile(relative("b")); }),
              "vesk::CError number -1 \"CZipReader cannot advance to another file because the current file is "
              "still open.\" {uri=" + archiveUri() + "}");
    // A refused move leaves the reader where it was, still on a.
    EXPECT_EQ(reader->getCurrentFileRelativeURI(), relative("a"));
    EXPECT_FALSE(CZipReaderPeer::atFirstEntry(*reader));
    stream->close();
    ASSERT_TRUE(reader->nextFile());
    EXPECT_EQ(reader->getCurrentFileRelativeURI(), relative("b"));

    // Released without close: the destructor closes it.
    stream = reader->openCurrentFileStream();
    stream.reset();
    EXPECT_FALSE(CZipReaderPeer::entryStreamOpen(*reader));
    // The lookup succeeds only if releasing the stream also lifted the ban on moving.
    ASSERT_TRUE(reader->tryGoToFile(relative("d")));
}

// The reader closed under an open stream: whatever the stream does next finds the archive gone.
enum class NextStep { Read, Close, Release };

// A row tells what the stream does after its reader was closed and which failure must come of it.
struct NextStepCase {
    const char* name;
    NextStep next;
    const char* entry;
    std::int32_t readBefore; ///< bytes read before the reader closes
    /// Read, Close: what the step throws, all but the entry's URI and the closing brace that end
    /// it. Release: what the report of the stream's destructor says, somewhere in its text.
    const char* failure;
};

// GoogleTest finds this overload by argument-dependent lookup, so it must stay in the namespace of
// NextStepCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const NextStepCase& c, std::ostream* os) { *os << c.name; }

class ReaderClosedUnderEntryStream : public EntryStreamTest,
                                     public ::testing::WithParamInterface<NextStepCase> {};

TEST_P(ReaderClosedUnderEntryStream, TheStreamsNextStepReportsTheClosedArchive)
{
    const NextStepCase& c = GetParam();
    // Created before the stream, so it is destroyed after it and also sees reports from a stream
    // that goes at the end of the test.
    DestructorReports reports;
    P<IInStream> stream = openAt(c.entry);
    Bytes data(100);
    if (c.readBefore > 0) {
        ASSERT_EQ(stream->read(data.data(), c.readBefore), c.readBefore);
    }
    // Nothing is thrown here although a stream is open; the failure surfaces at the stream's next
    // step.
    reader->close();

    switch (c.next) {
    case NextStep::Read:
        EXPECT_EQ(describeThrown([&] { stream->read(data.data(), 100); }),
                  c.failure + entryUri(c.entry) + "}");
        break;
    case NextStep::Close:
        EXPECT_EQ(describeThrown([&] { stream->close(); }), c.failure + entryUri(c.entry) + "}");
        break;
    case NextStep::Release:
        stream.reset();
        break;
    }
    // Whichever step failed, the reader no longer counts a stream as open.
    EXPECT_FALSE(CZipReaderPeer::entryStreamOpen(*reader));
    // Null after Release. After Read or Close the failed step has left the stream closed, so
    // getPosition gives the plain closed error.
    if (stream) {
        EXPECT_EQ(describeThrown([&] { stream->getPosition(); }), "vesk::CIOError code 10 \"\" {}");
        stream->close(); // a later close is quiet
        stream.reset();
    }

    const auto seen = reports.reports();
    if (c.next != NextStep::Release) {
        EXPECT_TRUE(seen.empty()) << "a stream whose failure was thrown does not report it again";
        return;
    }
    // A destructor has no caller to throw to, so the failed close arrives as exactly one report.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].className, "varn::CZipReader::CFileInZipInStream");
    // A search and not a comparison, because the report's text holds more than the message.
    EXPECT_NE(seen[0].what.find(c.failure), std::string::npos) << seen[0].what;
}

// The prefix is empty, so the name from the lambda at the end is what tells the cases apart.
// GoogleTest requires those names to be unique and free of spaces.
INSTANTIATE_TEST_SUITE_P(, ReaderClosedUnderEntryStream, ::testing::Values(
    NextStepCase{"Read", NextStep::Read, "b", 100,
        "vesk::CFileSystemError problem 0 \"\" {} <- vesk::CIOError code 10 \"Cannot read file in ZIP archive - "
        "archive has already been closed\" {uri="},
    NextStepCase{"Close", NextStep::Close, "a", 0,
        "vesk::CFileSystemError problem 0 \"\" {} <- vesk::CIOError code 2 \"Cannot close file in ZIP archive - "
        "archive has already been closed\" {uri="},
    NextStepCase{"Release", NextStep::Release, "b", 0,
        "Cannot close file in ZIP archive - archive has already been closed"}),
    [](const ::testing::TestParamInfo<NextStepCase>& info) { return std::string(info.param.name); });

TEST_F(EntryStreamTest, TheStreamKeepsItsReaderAlive)
{
    P<IInStream> stream = openAt("b");
    // Drops the fixture's reference, leaving the stream's own as what keeps the archive open for
    // the 100000 bytes below.
    reader.reset();
    EXPECT_EQ(readToEnd(*stream, 4096), compressibleBytes(100000, 2));
}

TEST_F(EntryStreamTest, ASecondStreamOnTheSameEntrySharesTheHandle)
{
    P<IInStream> first = openAt("a");
    // Opening again is allowed while a stream is open; it is moving to another entry that is
    // refused.
    P<IInStream> second = reader->openCurrentFileStream();
    Bytes data(10);
    EXPECT_EQ(second->read(data.data(), 10), 10);
    first->close(); // ends the entry for both
    // The flag belongs to the reader and not to a stream, so it is cleared although the second
    // stream has not been closed.
    EXPECT_FALSE(CZipReaderPeer::entryStreamOpen(*reader));
    // The second stream does not know that the entry has ended, so its read reaches minizip, which
    // answers -102, its parameter error, because no entry is open.
    EXPECT_EQ(describeThrown([&] { second->read(data.data(), 10); }),
              "vesk::CFileSystemError problem 0 \"\" {} <- vesk::CIOError code 2 \"unzReadCurrentFile failed\" {uri=" +
                  entryUri("a") + ", result=-102}");
    // Closing the second stream stays quiet although the entry was already ended through the
    // first.
    second->close();
    ASSERT_TRUE(reader->nextFile());
}

TEST_F(EntryStreamTest, ClosingBeforeTheEndIsNotAnError)
{
    P<IInStream> stream = openAt("b");
    Bytes data(10);
    // Reads 10 of 100000 bytes. The entry's checksum covers the whole content, so an early close
    // has nothing to compare and must not report a mismatch.
    ASSERT_EQ(stream->read(data.data(), 10), 10);
    stream->close();
}

TEST_F(EntryStreamTest, DataMatchesForEveryReadSize)
{
    // Covers single bytes, a size that does not divide 100000 (7 leaves 5 over), and sizes up to
    // one beyond the entry. The stream is released at the end of each round, which lets the next
    // openAt move.
    for (std::int32_t chunk : {1, 7, 4096, 65536, 1 << 20}) {
        P<IInStream> stream = openAt("b");
        EXPECT_EQ(readToEnd(*stream, chunk), compressibleBytes(100000, 2)) << chunk;
    }
}

TEST_F(EntryStreamTest, AnEntryWhoseCompressedDataSpansManyReadsOfTheFileComesOutWhole)
{
    // The compressed data is read from the file a few hundred KiB at a time: this entry takes
    // about a dozen such reads, and no read size may lose or repeat a byte at their seams.
    Bytes content = compressibleBytes(4 << 20, 3);
    // Random bytes hardly compress, so this 1 MiB alone keeps the compressed data large enough to
    // need many reads.
    const Bytes noise = randomBytes(1 << 20, 4);
    content.insert(content.begin() + (1 << 20), noise.begin(), noise.end());
    writeZipWithPython(dir.file("big.zip"), {{"big", content, PyEntry::Deflated}});
    reader = openReader(dir, "big.zip");
    // The sizes fall at different places relative to the file reads. 16 MiB exceeds the entry's 5
    // MiB, so a single call has to deliver everything.
    for (std::int32_t chunk : {4096, 100000, (1 << 20) + 3, 16 << 20}) {
        P<IInStream> stream = openAt("big");
        EXPECT_EQ(readToEnd(*stream, chunk), content) << chunk;
        stream->close();
    }
}

TEST_F(EntryStreamTest, APasswordDoesNotStandInTheWayOfUnencryptedEntries)
{
    reader = openReader(dir, "a.zip", "secret");
    const std::vector<SeenEntry> seen = readAllEntries(*reader);
    ASSERT_EQ(seen.size(), 4u);
    // Index 1 is b, the deflated entry; the password must not have altered its data.
    EXPECT_EQ(seen[1].data, compressibleBytes(100000, 2));
}

// --- Failures below the reader ---

class ZipReaderFaultTest : public ZipReaderTest {
protected:
    void SetUp() override
    {
        ZipReaderTest::SetUp();
        writeABCD();
        // The archive is written directly to disk beforehand, so the counted operations are those
        // made through this wrapper. It passes calls on to the local file system and fails them on
        // demand.
        faults = vesk::makeNew<CFaultInjectingFileSystem>(vesk::makeNew<vesk::CLocalFileSystem>().get());
    }

    P<CZipReader> open() { return vesk::makeNew<CZipReader>(faults.get(), dir.uri("a.zip"), String()); }

    P<CFaultInjectingFileSystem> faults;
};

TEST_F(ZipReaderFaultTest, TheFileSystemsErrorIsRaisedUnchanged)
{
    faults->failNth(Operation::Open, 1);
    const std::string injected = describeThrown([&] { open(); });
    EXPECT_NE(injected.find("injected"), std::string::npos) << injected;
    // rfind with start position 0 finds a match only at the beginning, so this is a prefix test:
    // the error arrives as the file system's own and is not wrapped in another.
    EXPECT_EQ(injected.rfind("vesk::CFileSystemError problem 0", 0), 0u) << injected;

    // The central directory is read when the archive is opened, in a few large reads.
    faults->disarm();
    // The first read falls within the opening, so the constructor itself must raise the injected
    // error.
    faults->failNth(Operation::Read, 1);
    EXPECT_NE(describeThrown([&] { open(); }).find("injected read failure"), std::string::npos);
    faults->disarm();
    P<CZipReader> reader = open();
    EXPECT_TRUE(CZipReaderPeer::atFirstEntry(*reader));
    ASSERT_TRUE(reader->nextFile());
    EXPECT_EQ(reader->getCurrentFileRelativeURI(), relative("a"));

    P<IInStream> stream = reader->openCurrentFileStream();
    // Armed after the stream was opened, so the next read is the one that fetches the entry's
    // data.
    faults->failNth(Operation::Read, 1);
    Bytes data(100);
    EXPECT_NE(describeThrown([&] { stream->read(data.data(), 100); }).find("injected read failure"), std::string::npos);
    // A failed read does not end the stream, unlike a read after the reader was closed. The entry
    // stays open and the close below must succeed once the fault is gone.
    EXPECT_TRUE(CZipReaderPeer::entryStreamOpen(*reader));
    faults->disarm();
    stream->close();
}

TEST_F(ZipReaderFaultTest, AnEarlierErrorIsNotBlamedForALaterFailure)
{
    P<CZipReader> reader = open();
    ASSERT_TRUE(reader->tryGoToFile(relative("a")));
    P<IInStream> stream = reader->openCurrentFileStream();
    // Leaves one failure behind on this reader, so that a stale error exists which the second half
    // could wrongly pick up.
    faults->failNth(Operation::Read, 1);
    Bytes data(3000);
    EXPECT_NE(describeThrown([&] { stream->read(data.data(), 100); }).find("injected"), std::string::npos);
    faults->disarm();
    stream->close();

    // A short read makes minizip fail with its I/O result although nothing threw this time.
    ASSERT_TRUE(reader->tryGoToFile(relative("a")));
    stream = reader->openCurrentFileStream();
    faults->shortReadNth(1);
    // The text must name minizip's own result, -1, which is its I/O error value, and must not
    // repeat the injected error of the first half.
    EXPECT_EQ(describeThrown([&] { stream->read(data.data(), 3000); }),
              "vesk::CFileSystemError problem 0 \"\" {} <- vesk::CIOError code 2 \"unzReadCurrentFile failed\" {uri=" +
                  archiveUri() + "/a, result=-1}");
}

TEST_F(ZipReaderFaultTest, EveryFailingOperationGivesAFrameworkErrorAndNothingLeaks)
{
    // Fail the 1st, 2nd, ... operation of a whole session until the session gets through.
    bool completed = false;
    // The bound ends the loop if the session never gets through; the final expectation then fails.
    for (std::int64_t n = 1; n < 5000 && !completed; ++n) {
        faults->disarm();
        faults->failNthOfAny(n);
        try {
            P<CZipReader> reader = open();
            const std::vector<SeenEntry> seen = readAllEntries(*reader, 3000);
            ASSERT_TRUE(reader->tryGoToFile(relative("b")));
            reader->close();
            // No injected fault means that n lies beyond the last operation of the session, so
            // each earlier one has had its turn. A session that gets through despite a fault does
            // not count, and the loop goes on.
            if (!faults->injected()) {
                ASSERT_EQ(seen.size(), 4u);
                EXPECT_EQ(seen[1].data, compressibleBytes(100000, 2));
                completed = true;
            }
        } catch (const vesk::CError&) {
            // An error is acceptable when a fault caused it. Exceptions outside the framework's
            // hierarchy are not caught here and fail the test.
            EXPECT_TRUE(faults->injected()) << "failed at " << n << " without an injected fault";
        }
    }
    EXPECT_TRUE(completed);
}

} // namespace
} // namespace tessim::test
