// CZipWriter and its entry stream: opening new and existing archives, the state machine, the
// checks of beginAddFile and their order, the stream's operations, and every error's type, text
// and property order. Archives are read back with Python's zipfile (which checks each CRC) and
// with the library's own reader.

#include <archive/ZipReader.h>
#include <archive/ZipWriter.h>

#include <framework/Errors.h>
#include <framework/LocalFileSystem.h>

#include "ZipWriterTestHelpers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <typeinfo>

namespace tessim::test {
namespace {

using vesk::CError;
using vesk::CFileSystemError;
using vesk::CIOError;
using vesk::CURI;
using vesk::P;
using vesk::String;

// Every test gets its own fixture object, and so its own directory, which is why names such as
// "a.zip" recur without one test meeting another's archive. Writers and streams are locals of the
// test body, so they are released before the fixture's members are.
class ZipWriterTest : public ::testing::Test {
protected:
    // An exception from the constructor passes straight through, and the tests of refused files
    // depend on that. The defaults give a writer without a password, whose entries are stored
    // unencrypted.
    P<CZipWriter> openWriter(const std::string& name, const String& password = String(),
                             CZipWriter::CompLevel level = CZipWriter::DefaultCompression)
    {
        return vesk::makeNew<CZipWriter>(fileSystem.get(), dir.uri(name), password, level);
    }
    // Gives the text that error properties carry after "uri=". It goes through the same
    // toString(true) as the tests' other URI checks, so the comparisons don't depend on where the
    // temporary directory lies.
    std::string uriText(const std::string& name) const { return dir.uri(name).toString(true).toUTF8(); }

    TempDir dir;
    P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
};

/// Expects `error` to be the library's own CError: exactly that type, the message, an empty
/// second text, −1, no cause, and the properties in order.
void expectOwnError(const CError& error, const std::string& message,
                    const std::vector<std::string>& props)
{
    // typeid on a reference to a polymorphic object gives the dynamic type, so a derived error
    // caught as CError fails here even when its message and properties match.
    EXPECT_EQ(typeid(error), typeid(CError));
    EXPECT_EQ(error.getMessage().toUTF8(), message);
    EXPECT_TRUE(error.getDetails().isEmpty());
    EXPECT_EQ(error.getNumber(), -1);
    EXPECT_FALSE(error.getCause());
    // Comparing whole vectors checks the number and order of the properties as well as their text:
    // {"result=-2", "uri=..."} does not equal the same two the other way round.
    EXPECT_EQ(propsOf(error), props);
}

/// Expects a CFileSystemError `problem` whose cause is exactly a `Cause` with that message and
/// those properties.
template <class Cause>
const Cause* expectWrapped(const CFileSystemError& error, CFileSystemError::Problem problem,
                           const std::string& message, const std::vector<std::string>& props)
{
    EXPECT_EQ(typeid(error), typeid(CFileSystemError));
    EXPECT_EQ(error.getProblem(), problem);
    // The result is a plain pointer to the cause that the error holds. Callers use it inside their
    // catch block, while the error still exists.
    const auto* cause = dynamic_cast<const Cause*>(error.getCause().get());
    EXPECT_NE(cause, nullptr) << error.what();
    // gtest's ASSERT macros return without a value, so they can't be used in a function that
    // returns a pointer. The failure is recorded with EXPECT above and null is returned by hand,
    // which is why callers test the result before they look further.
    if (cause == nullptr) return nullptr;
    // dynamic_cast also accepts types derived from Cause, so the exact type needs this second
    // check.
    EXPECT_EQ(typeid(*cause), typeid(Cause));
    EXPECT_EQ(cause->getMessage().toUTF8(), message);
    EXPECT_EQ(propsOf(*cause), props);
    EXPECT_FALSE(cause->getCause());
    return cause;
}

// Runs the operation and expects a CIOError that carries nothing but its code: no message,
// properties or cause. An exception of another type is not caught here and leaves the calling
// test, where gtest reports it as a failure. The label `what` goes with each check because callers
// run many operations through here in a loop.
void expectBareIOError(const std::function<void()>& operation, CIOError::Code code, const char* what)
{
    try {
        operation();
        ADD_FAILURE() << what << " did not throw";
    } catch (const CIOError& error) {
        EXPECT_EQ(typeid(error), typeid(CIOError)) << what;
        EXPECT_EQ(error.getCode(), code) << what;
        EXPECT_TRUE(error.getMessage().isEmpty()) << what;
        EXPECT_TRUE(error.getProps().isEmpty()) << what;
        EXPECT_FALSE(error.getCause()) << what;
    }
}

// Finds the entry by name, so the caller needs no index. A missing entry gives a text that matches
// no expected time and names the entry, so the failed comparison explains itself.
std::string entryText(const std::string& name, const Listing& listing)
{
    for (const ListedEntry& entry : listing.entries)
        if (entry.name == name) return entry.dateTime;
    return "(no entry " + name + ")";
}

// --- Opening ------------------------------------------------------------------------------------

TEST_F(ZipWriterTest, StartsANewArchiveWhereNoFileExists)
{
    // A file left at this path would make the writer take the append route, and the test would
    // pass without trying the creation of a new archive.
    ASSERT_FALSE(std::filesystem::exists(dir.file("new.zip")));
    P<CZipWriter> writer = openWriter("new.zip");
    writeEntries(*writer, {{"a.txt", toBytes("alpha"), {}}});
    writer->close();

    const Listing listing = pythonListing(dir.file("new.zip"));
    ASSERT_TRUE(listing.ok) << listing.output;
    ASSERT_EQ(listing.entries.size(), 1u);
    EXPECT_EQ(listing.entries[0].name, "a.txt");
    EXPECT_EQ(listing.entries[0].dataCrc, crcOf(toBytes("alpha")));
}

TEST_F(ZipWriterTest, AnArchiveWithoutEntriesIsStillAnArchive)
{
    // The temporary pointer lives until the end of the full expression, so close() runs on a live
    // writer, which is released before the archive is read.
    openWriter("empty.zip")->close();
    const Listing listing = pythonListing(dir.file("empty.zip"));
    ASSERT_TRUE(listing.ok) << listing.output;
    EXPECT_TRUE(listing.entries.empty());
    // An empty file is where a new archive starts, as a missing one is.
    writeBytes(dir.file("zero.zip"), {});
    // The file of length zero exists by now. A writer that demanded a valid archive in any
    // existing file would throw here, as it does for the files in
    // RefusesAFileThatIsNotAnArchiveAndLeavesItAsItWas.
    writeArchive(dir.file("zero.zip"), {{"x", toBytes("x"), {}}});
    EXPECT_EQ(pythonListing(dir.file("zero.zip")).entries.size(), 1u);
}

TEST_F(ZipWriterTest, AppendsAfterTheEntriesOfAnExistingArchive)
{
    // One entry hardly shrinks under deflate and the other shrinks well, and both are far larger
    // than their headers. An offset that went wrong on appending would then point into the wrong
    // data and show up in the CRC.
    const Bytes first = randomBytes(100000, 1);
    const Bytes second = compressibleBytes(200000, 2);
    writeArchive(dir.file("a.zip"), {{"first.bin", first, {}}});
    // This second call opens the same path again with a new writer. Had it started afresh, the
    // listing would hold two entries and lack first.bin. The empty "third" checks that an entry
    // with no data can also be appended.
    writeArchive(dir.file("a.zip"), {{"second.txt", second, {}}, {"third", {}, {}}});

    const Listing listing = pythonListing(dir.file("a.zip"));
    ASSERT_TRUE(listing.ok) << listing.output;
    // Python's testzip returns the name of the first damaged entry, or None when all of them read
    // correctly. The listing carries that result as text.
    EXPECT_EQ(listing.testzip, "None");
    ASSERT_EQ(listing.entries.size(), 3u);
    EXPECT_EQ(listing.entries[0].name, "first.bin");
    EXPECT_EQ(listing.entries[0].dataCrc, crcOf(first));
    EXPECT_EQ(listing.entries[1].name, "second.txt");
    EXPECT_EQ(listing.entries[1].dataCrc, crcOf(second));
    EXPECT_EQ(listing.entries[2].name, "third");
    EXPECT_EQ(listing.entries[2].dataLength, 0u);
}

TEST_F(ZipWriterTest, RefusesAFileThatIsNotAnArchiveAndLeavesItAsItWas)
{
    Bytes truncatedArchive;
    {
        writeArchive(dir.file("whole.zip"), {{"x.bin", randomBytes(5000, 3), {}}});
        truncatedArchive = readBytes(dir.file("whole.zip"));
        // The record that ends a ZIP archive stands at the very end of the file. Random data does
        // not compress, so half of this file stops inside the 5000 bytes of x.bin, with the
        // central directory and the end record both gone.
        truncatedArchive.resize(truncatedArchive.size() / 2);
    }
    const struct {
        const char* what;
        Bytes content;
    } cases[] = {
        {"text", toBytes("This is not a ZIP archive.\n")},
        {"random bytes", randomBytes(70000, 4)},
        {"an archive cut in half", truncatedArchive},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The content is written again in each round, so each case starts from its own bytes
        // whatever the previous one left behind.
        writeBytes(dir.file("not.zip"), c.content);
        try {
            openWriter("not.zip");
            ADD_FAILURE() << "the writer opened";
        } catch (const CError& error) {
            expectOwnError(error, "zipOpen2_64 failed", {"uri=" + uriText("not.zip")});
        }
        // This stands after the try block, so the file is compared even when the writer wrongly
        // opened it.
        EXPECT_EQ(readBytes(dir.file("not.zip")), c.content);
    }
}

TEST_F(ZipWriterTest, AFileSystemThatCannotOpenTheFileGivesItsOwnError)
{
    const CURI uri = dir.uri("no/such/dir/a.zip");
    // The wording of this error can depend on the platform, so the expected text is taken from the
    // file system itself by opening the same URI directly.
    std::string expected;
    try {
        fileSystem->openStream(uri, 3, 0);
        FAIL() << "the file system opened a file in a missing directory";
    } catch (const CFileSystemError& error) {
        expected = error.what();
    }
    try {
        vesk::makeNew<CZipWriter>(fileSystem.get(), uri, String(), CZipWriter::DefaultCompression);
        ADD_FAILURE() << "the writer opened";
    } catch (const CFileSystemError& error) {
        EXPECT_EQ(typeid(error), typeid(CFileSystemError));
        // Equal type and text show that the writer hands on the file system's error without
        // wrapping it or adding to it.
        EXPECT_EQ(error.what(), expected);
    }
}

// --- Closing ------------------------------------------------------------------------------------

TEST_F(ZipWriterTest, CloseTwiceDoesNothingTheSecondTime)
{
    P<CZipWriter> writer = openWriter("a.zip");
    writeEntries(*writer, {{"a", toBytes("a"), {}}});
    writer->close();
    // Taken after the first close has written the central directory. A second close that wrote
    // anything more, such as another directory, would change these bytes.
    const Bytes written = readBytes(dir.file("a.zip"));
    writer->close();
    EXPECT_EQ(readBytes(dir.file("a.zip")), written);
}

TEST_F(ZipWriterTest, AnArchiveKeepsItsCommentUnlessTheWriterIsGivenAnother)
{
    if (!haveTool("zip")) GTEST_SKIP() << "Info-ZIP zip is not installed";
    const struct {
        const char* what;
        // Three states are needed: nullopt leaves the setter uncalled, an empty string sets an
        // empty comment and so removes the old one, and any other text replaces it.
        std::optional<std::string> given;
        // The comment in hexadecimal, as the listing gives it: "hi" is 68 69, and "-" stands for
        // no comment at all.
        std::string expectedHex; ///< empty: the comment that the archive had
    } cases[] = {
        {"kept", std::nullopt, ""},
        {"replaced by a shorter one", std::string("hi"), "6869"},
        {"removed", std::string(), "-"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        writeText(dir.file("in/one.txt"), "one\n");
        // zip adds to an archive that already exists, so the one from the previous round has to go
        // first, together with its comment and its second entry.
        std::filesystem::remove(dir.file("c.zip"));
        runOrFail(tool("zip -q ../c.zip one.txt"), dir.file("in"));
        // Long enough that the archive ends up shorter than the file was when it is replaced.
        runOrFail(tool("printf '%01000d' 0 | zip -q -z c.zip"), dir.path());
        const std::string before = pythonListing(dir.file("c.zip")).commentHex;
        // Proves that zip really stored a comment. Otherwise the "kept" case would compare nothing
        // with nothing and pass.
        ASSERT_NE(before, "-");

        P<CZipWriter> writer = openWriter("c.zip");
        if (c.given) writer->setArchiveComment(String(*c.given));
        writeEntries(*writer, {{"two.txt", toBytes("two"), {}}});
        writer->close();
        const Listing listing = pythonListing(dir.file("c.zip"));
        ASSERT_TRUE(listing.ok) << listing.output;
        EXPECT_EQ(listing.commentHex, c.expectedHex.empty() ? before : c.expectedHex);
        EXPECT_EQ(listing.entries.size(), 2u);
        if (c.given) {
            // Nothing of the old comment is left after the new one.
            const Bytes bytes = readBytes(dir.file("c.zip"));
            // The end record has 22 fixed bytes followed by the comment, so with "hi" it must
            // begin 24 bytes before the end of the file, and with an empty comment 22. Leftover
            // bytes from the longer old comment would push the signature further from the end, and
            // the check below would miss it.
            const auto end = static_cast<std::ptrdiff_t>(22 + c.given->size());
            ASSERT_GE(static_cast<std::ptrdiff_t>(bytes.size()), end);
            EXPECT_EQ(std::string(bytes.end() - end, bytes.end() - end + 4), std::string("PK\x05\x06", 4));
        }
    }
}

// --- beginAddFile's checks, in their order ------------------------------------------------------

const char* const openEntryMessage =
    "Internal error: CZipWriter::beginAddFile called before previous added file was finished.";

// The calls below break several conditions at once: the writer is closed, an entry was left open,
// and two of the URIs are not acceptable. The one that is reported shows which check runs first.
TEST_F(ZipWriterTest, AClosedWriterIsReportedFirstWhateverTheArguments)
{
    P<CZipWriter> writer = openWriter("a.zip");
    // An open stream keeps the flag set across the writer's close: closed still comes first.
    P<vesk::IOutStream> stream = writer->beginAddFile(CURI(String("open.txt")), {});
    writer->close();
    // The first text is a valid entry name, while the empty and the absolute one would each raise
    // CInvalidArgError on a ready writer. The same Closed error for all three shows that the
    // argument plays no part.
    for (const char* text : {"b.txt", "", "http://host/x.txt"}) {
        SCOPED_TRACE(text);
        try {
            (void)writer->beginAddFile(CURI(String(text)), vesk::CTimeFields(2024, 1, 1, 0, 0, 0, 0.0, 0, false));
            ADD_FAILURE() << "beginAddFile succeeded";
        } catch (const CIOError& error) {
            EXPECT_EQ(typeid(error), typeid(CIOError));
            EXPECT_EQ(error.getCode(), CIOError::Closed);
            EXPECT_EQ(error.getMessage().toUTF8(), "ZIP file already closed");
            // The property names the archive. The refused argument does not appear in it.
            EXPECT_EQ(propsOf(error), std::vector<std::string>{"uri=" + uriText("a.zip")});
            EXPECT_FALSE(error.getCause());
        }
    }
}

TEST_F(ZipWriterTest, AnOpenEntryIsReportedBeforeTheArgumentIsLookedAt)
{
    P<CZipWriter> writer = openWriter("a.zip");
    P<vesk::IOutStream> stream = writer->beginAddFile(CURI(String("first.txt")), {});
    // Half of the data goes in before the refused calls and half after them. The CRC of "1234" at
    // the end then shows that the refusals neither finished the entry nor disturbed its data.
    stream->write("12", 2, 0);
    // The last two URIs would be refused for themselves if no entry were open, so getting the
    // open-entry message for them fixes the order of the two checks.
    for (const char* text : {"second.txt", "", "http://host/x.txt"}) {
        SCOPED_TRACE(text);
        try {
            (void)writer->beginAddFile(CURI(String(text)), {});
            ADD_FAILURE() << "beginAddFile succeeded";
        } catch (const CError& error) {
            expectOwnError(error, openEntryMessage, {"uri=" + uriText("a.zip")});
        }
    }
    // The open entry is untouched.
    stream->write("34", 2, 0);
    stream->close();
    writer->close();
    const Listing listing = pythonListing(dir.file("a.zip"));
    ASSERT_TRUE(listing.ok) << listing.output;
    ASSERT_EQ(listing.entries.size(), 1u);
    EXPECT_EQ(listing.entries[0].dataCrc, crcOf(toBytes("1234")));
}

TEST_F(ZipWriterTest, RefusesAnEmptyOrAbsoluteURI)
{
    P<CZipWriter> writer = openWriter("a.zip");
    // The refused forms are the empty URI, absolute ones with a host and with a bare path, and one
    // that has a scheme but no slash after it. A scheme is enough for refusal, even where the rest
    // looks like a relative name.
    const CURI refused[] = {
        CURI(),
        CURI(String("http://host/dir/x.txt")),
        CURI(String("file:///abs/x.txt")),
        CURI(String("zip:inner.txt")),
    };
    for (const CURI& uri : refused) {
        SCOPED_TRACE(uri.toString(true).toUTF8());
        try {
            (void)writer->beginAddFile(uri, {});
            ADD_FAILURE() << "beginAddFile succeeded";
        } catch (const vesk::CInvalidArgError& error) {
            EXPECT_EQ(typeid(error), typeid(vesk::CInvalidArgError));
            EXPECT_EQ(error.getWhere().toUTF8(), "CZipWriter::beginAddFile");
            EXPECT_EQ(error.getMessage().toUTF8(), "relativeURIInArchive is invalid");
            // Unlike the writer's state errors, which carry the archive's URI, this one carries
            // the argument itself, which for CURI() leaves nothing after the equals sign.
            EXPECT_EQ(propsOf(error),
                      std::vector<std::string>{"relativeURIInArchive=" + uri.toString(true).toUTF8()});
        }
    }
    // A refusal leaves the writer ready.
    writeEntries(*writer, {{"ok.txt", toBytes("ok"), {}}});
    writer->close();
    EXPECT_EQ(pythonListing(dir.file("a.zip")).entries.size(), 1u);
}

TEST_F(ZipWriterTest, ANewEntryCanBeBegunOnceTheStreamIsClosedOrReleased)
{
    P<CZipWriter> writer = openWriter("a.zip");
    P<vesk::IOutStream> stream = writer->beginAddFile(CURI(String("closed.txt")), {});
    stream->write("closed", 6, 0);
    stream->close();
    // The right side is evaluated before the old stream is released, so the new entry begins while
    // `stream` still holds the closed one. It works because close() has already freed the writer.
    stream = writer->beginAddFile(CURI(String("released.txt")), {});
    stream->write("released", 8, 0);
    // The release has to be a step of its own. Assigning the next stream directly would call
    // beginAddFile while this entry was still open, and that call would throw.
    stream.reset(); // finishes the entry
    stream = writer->beginAddFile(CURI(String("last.txt")), {});
    stream->close();
    writer->close();

    const Listing listing = pythonListing(dir.file("a.zip"));
    ASSERT_TRUE(listing.ok) << listing.output;
    EXPECT_EQ(listing.testzip, "None");
    ASSERT_EQ(listing.entries.size(), 3u);
    EXPECT_EQ(listing.entries[0].dataCrc, crcOf(toBytes("closed")));
    EXPECT_EQ(listing.entries[1].name, "released.txt");
    EXPECT_EQ(listing.entries[1].dataCrc, crcOf(toBytes("released")));
    EXPECT_EQ(listing.entries[2].dataLength, 0u);
}

TEST_F(ZipWriterTest, AnInvalidLevelFailsInMinizipAndLeavesTheWriterReady)
{
    for (const char* password : {"", "secret"}) {
        SCOPED_TRACE(password);
        const std::string name = std::string("level") + password + ".zip";
        // zlib's levels run from -1 to 9. The cast lets 10 through, and the constructor accepts it
        // without complaint, so the error only appears when an entry is begun and the compressor
        // is set up.
        P<CZipWriter> writer = openWriter(name, String(password), static_cast<CZipWriter::CompLevel>(10));
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                (void)writer->beginAddFile(CURI(String("x.txt")), {});
                ADD_FAILURE() << "zlib took level 10";
            } catch (const CError& error) {
                // The second attempt fails the same way: no entry was left open.
                expectOwnError(error, "zipOpenNewFileInZip4_64 failed",
                               {"result=" + std::to_string(Z_STREAM_ERROR), "uri=" + uriText(name)});
            }
        }
        writer->close();
        const Listing listing = pythonListing(dir.file(name));
        EXPECT_TRUE(listing.ok) << listing.output;
        // Neither failed attempt may leave a trace in the directory: the archive closes as a
        // valid, empty one.
        EXPECT_TRUE(listing.entries.empty());
    }
}

// --- The entry stream ---------------------------------------------------------------------------

TEST_F(ZipWriterTest, StreamCountsWhatItTakesAndRefusesToSeek)
{
    P<CZipWriter> writer = openWriter("a.zip");
    P<vesk::IOutStream> stream = writer->beginAddFile(CURI(String("dir/f.txt")), {});
    // The stream's URI is the archive's URI, a slash and the entry's path, and the same text
    // appears in the stream's own errors below.
    EXPECT_EQ(stream->getURI().toString(true).toUTF8(), uriText("a.zip") + "/dir/f.txt");
    EXPECT_EQ(stream->getPosition(), 0);
    stream->write("abc", 3, 0);
    stream->write("defgh", 5, 0);
    EXPECT_EQ(stream->getPosition(), 8);
    EXPECT_EQ(stream->getLength(), 8);
    // On an open stream a count of zero or below is accepted and does nothing, so the position
    // stays at 3 + 5 = 8. On a closed stream the negative count is refused, as the next test
    // shows.
    stream->write("ignored", 0, 0);
    stream->write("ignored", -1, 0);
    // zlib's crc32 answers 0 for a null buffer; minizip would take that as the CRC so far.
    stream->write(nullptr, 0, 0);
    EXPECT_EQ(stream->getPosition(), 8);
    const unsigned char sliceBytes[] = {'i', 'j', 'k', 'l'};
    // The slice covers three of the four bytes, which takes the position from 8 to 11. The 'l'
    // must not reach the archive, and the CRC of "abcdefghijk" at the end confirms that.
    stream->write(vesk::TConstBufferSlice<unsigned char>(sliceBytes, 3));
    EXPECT_EQ(stream->getPosition(), 11);

    P<vesk::IWriteBarrier> first = stream->flushWithBarrier();
    P<vesk::IWriteBarrier> second = stream->flushWithBarrier();
    EXPECT_TRUE(first && second);
    // Two calls with no write between them must still give separate barrier objects. Both pointers
    // are held at this point, so the addresses can't coincide through reuse.
    EXPECT_NE(first.get(), second.get());
    stream->flush();
    EXPECT_EQ(stream->getPosition(), 11);

    const std::string streamURI = stream->getURI().toString(true).toUTF8();
    // The target 11 is the current position and length. Even a call that would change nothing is
    // refused, so there is no special case for staying in place.
    for (std::int64_t target : {std::int64_t(0), std::int64_t(11), std::int64_t(100)}) {
        try {
            stream->setPosition(target);
            ADD_FAILURE() << "setPosition(" << target << ") succeeded";
        } catch (const CFileSystemError& error) {
            if (const auto* cause = expectWrapped<CError>(
                    error, CFileSystemError::Unsupported,
                    "CZipWriter::CFileInZipOutStream does not support seeking.", {"uri=" + streamURI})) {
                EXPECT_EQ(cause->getNumber(), -1);
                EXPECT_TRUE(cause->getDetails().isEmpty());
            }
        }
        try {
            stream->setLength(target);
            ADD_FAILURE() << "setLength(" << target << ") succeeded";
        } catch (const CFileSystemError& error) {
            expectWrapped<CError>(error, CFileSystemError::Unsupported,
                                  "CZipWriter::CFileInZipOutStream does not support setLength.",
                                  {"uri=" + streamURI});
        }
    }
    // This refusal is a plain CIOError without text, whereas setPosition and setLength wrap a
    // described cause in a CFileSystemError. A caller has to catch the two kinds separately.
    expectBareIOError([&] { stream->control(0, nullptr); }, CIOError::Unsupported, "control");
    EXPECT_EQ(stream->getPosition(), 11);
    stream->close();
    writer->close();

    const Listing listing = pythonListing(dir.file("a.zip"));
    ASSERT_TRUE(listing.ok) << listing.output;
    ASSERT_EQ(listing.entries.size(), 1u);
    EXPECT_EQ(listing.entries[0].name, "dir/f.txt");
    EXPECT_EQ(listing.entries[0].dataCrc, crcOf(toBytes("abcdefghijk")));
}

TEST_F(ZipWriterTest, AClosedStreamRefusesAllButGetURIAndClose)
{
    P<CZipWriter> writer = openWriter("a.zip");
    P<vesk::IOutStream> stream = writer->beginAddFile(CURI(String("x.txt")), {});
    const CURI uri = stream->getURI();
    stream->close();
    // The second close must pass silently, so code that closes on more than one path needs no flag
    // of its own.
    stream->close();
    EXPECT_EQ(stream->getURI(), uri);
    const unsigned char byte = 0;
    // The lambdas hold `stream` and `byte` by reference and run further down, while both are still
    // in scope. "write negative" matters because the same call does nothing on an open stream: its
    // failure here shows that the closed state is checked before the count.
    const std::pair<const char*, std::function<void()>> operations[] = {
        {"getLength", [&] { (void)stream->getLength(); }},
        {"getPosition", [&] { (void)stream->getPosition(); }},
        {"setPosition", [&] { stream->setPosition(0); }},
        {"control", [&] { stream->control(0, nullptr); }},
        {"write", [&] { stream->write(&byte, 1, 0); }},
        {"write negative", [&] { stream->write(&byte, -1, 0); }},
        {"write slice", [&] { stream->write(vesk::TConstBufferSlice<unsigned char>(&byte, 1)); }},
        {"flushWithBarrier", [&] { (void)stream->flushWithBarrier(); }},
        {"flush", [&] { stream->flush(); }},
        {"setLength", [&] { stream->setLength(0); }},
    };
    for (const auto& [what, operation] : operations) expectBareIOError(operation, CIOError::Closed, what);
}

TEST_F(ZipWriterTest, TheStreamKeepsItsWriterAlive)
{
    // The temporary pointer to the writer is gone at the end of this statement. From here on the
    // stream's own reference is what keeps the writer, and with it the archive, in being.
    P<vesk::IOutStream> stream = openWriter("a.zip")->beginAddFile(CURI(String("x.txt")), {});
    stream->write("kept", 4, 0);
    stream->close(); // releases the last reference: the writer closes the archive as it goes
    // The archive can only be read if its central directory has been written, which here happens
    // without any call to the writer's close().
    const Listing listing = pythonListing(dir.file("a.zip"));
    ASSERT_TRUE(listing.ok) << listing.output;
    ASSERT_EQ(listing.entries.size(), 1u);
    EXPECT_EQ(listing.entries[0].dataCrc, crcOf(toBytes("kept")));
}

// The writer closed under an open stream: minizip finishes the entry with what it was given,
// encrypted ones included, and the stream's next call finds the archive gone.
class WriterClosedUnderStream : public ZipWriterTest,
                                public ::testing::WithParamInterface<std::tuple<bool, const char*>> {};

TEST_P(WriterClosedUnderStream, TheEntryKeepsItsDataAndTheStreamReportsTheClosedArchive)
{
    // viaWrite chooses the call by which the stream finds out, a write or its own close. The
    // password decides whether the entry is encrypted.
    const auto [viaWrite, password] = GetParam();
    const Bytes data = compressibleBytes(300000, 5);
    P<CZipWriter> writer = openWriter("a.zip", String(password));
    P<vesk::IOutStream> stream = writer->beginAddFile(CURI(String("cut.txt")), {});
    stream->write(data.data(), static_cast<std::int32_t>(data.size()), 0);
    const std::string streamURI = stream->getURI().toString(true).toUTF8();
    writer->close();

    try {
        // Both calls fail with IOFailed around a WriteFailed cause and differ only in the message,
        // which names the operation.
        if (viaWrite) stream->write("more", 4, 0);
        else stream->close();
        ADD_FAILURE() << "the stream did not notice";
    } catch (const CFileSystemError& error) {
        const auto* cause = expectWrapped<CIOError>(
            error, CFileSystemError::IOFailed,
            viaWrite ? "Cannot write file in ZIP archive - archive has already been closed"
                     : "Cannot close file in ZIP archive - archive has already been closed",
            {"uri=" + streamURI});
        if (cause) {
            EXPECT_EQ(cause->getCode(), CIOError::WriteFailed);
        }
    }
    // The failed call also closes the stream. From then on it answers as any closed stream does,
    // and the close() that follows returns quietly without reporting the problem a second time.
    expectBareIOError([&] { (void)stream->getPosition(); }, CIOError::Closed, "getPosition");
    stream->close();

    const Listing listing = pythonListing(dir.file("a.zip"), password);
    ASSERT_TRUE(listing.ok) << listing.output;
    ASSERT_EQ(listing.entries.size(), 1u);
    // The CRC covers the 300000 bytes written before the writer was closed. The later "more" was
    // refused and left no trace in the entry.
    EXPECT_EQ(listing.entries[0].dataCrc, crcOf(data));
    // Bit 0 of the flags marks an encrypted entry.
    EXPECT_EQ(listing.entries[0].centralFlags & 1u, *password ? 1u : 0u);
}

// Combine pairs both ways of noticing with both passwords, which gives four runs. The empty first
// argument leaves the generated test names without a prefix.
INSTANTIATE_TEST_SUITE_P(, WriterClosedUnderStream,
                         ::testing::Combine(::testing::Bool(), ::testing::Values("", "pw")));

TEST_F(ZipWriterTest, ReleasingAStreamThatCannotFinishReportsIt)
{
    // Declared first so that it is already listening when the stream is released and is destroyed
    // after the stream and the writer. The error arises while the stream is being destroyed, so no
    // catch block could receive it and the test looks for a report in its place.
    DestructorReports reports;
    P<CZipWriter> writer = openWriter("a.zip");
    P<vesk::IOutStream> stream = writer->beginAddFile(CURI(String("x.txt")), {});
    writer->close();
    stream.reset();
    const auto recorded = reports.reports();
    // Exactly one report is allowed, so the release may neither hide the failure nor announce it
    // twice.
    ASSERT_EQ(recorded.size(), 1u);
    EXPECT_EQ(recorded[0].className, "varn::CZipWriter::CFileInZipOutStream");
    EXPECT_NE(recorded[0].what.find("Cannot close file in ZIP archive - archive has already been closed"),
              std::string::npos)
        << recorded[0].what;
}

// --- What is stored -----------------------------------------------------------------------------

TEST_F(ZipWriterTest, NamesAreTheNormalisedPathAsUTF8WithBit11)
{
    // In "a/./b/../c.txt" the dot drops out and "b" is cancelled by "..", which leaves "a/c.txt".
    // Percent escapes are decoded to the bytes they stand for, so %C3%BC becomes the UTF-8 form of
    // ü.
    const struct {
        const char* uri;
        const char* stored;
    } cases[] = {
        {"plain.txt", "plain.txt"},
        {"dir/sub/file.txt", "dir/sub/file.txt"},
        {"a/./b/../c.txt", "a/c.txt"},
        {"with%20space.txt", "with space.txt"},
        {"Gr%C3%BC%C3%9Fe/%E6%97%A5%E6%9C%AC.txt", "Grüße/日本.txt"},
    };
    std::vector<EntrySpec> entries;
    // Each entry's data is its own expected name, so the CRC check below also ties every name to
    // the right content.
    for (const auto& c : cases) entries.push_back({c.uri, toBytes(c.stored), {}});
    writeArchive(dir.file("names.zip"), entries);

    const Listing listing = pythonListing(dir.file("names.zip"));
    ASSERT_TRUE(listing.ok) << listing.output;
    ASSERT_EQ(listing.entries.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].uri);
        EXPECT_EQ(listing.entries[i].name, cases[i].stored);
        // 0x800 is bit 11, which declares the name to be UTF-8. It is expected for the pure ASCII
        // names too, and in the local header as well as the central directory, since readers may
        // consult either.
        EXPECT_EQ(listing.entries[i].centralFlags & 0x800u, 0x800u);
        EXPECT_EQ(listing.entries[i].localFlags & 0x800u, 0x800u);
        EXPECT_EQ(listing.entries[i].dataCrc, crcOf(toBytes(cases[i].stored)));
    }
}

TEST_F(ZipWriterTest, TimesAreStoredInDOSStepsWithinTheYearsDOSCanHold)
{
    using vesk::CTimeFields;
    // DOS keeps seconds in steps of two, rounded down: 9 becomes 8 and 59 becomes 58. The year is
    // a 7-bit offset from 1980, so 2107 (1980 + 127) is the last that fits, and times outside the
    // range are stored as no time at all, without being moved to the nearest year. The second case
    // also shows that the last three arguments leave no mark on the stored time.
    const struct {
        const char* name;
        CTimeFields time;
        // As Python's zipfile reads the DOS date and time. No time is an all-zero record, which
        // minizip stores as month 1 and day 0: a day that no reader takes for a date.
        const char* stored;
    } cases[] = {
        {"odd-second", CTimeFields(2024, 3, 5, 14, 7, 9, 0.0, 0, false), "2024-3-5-14-7-8"},
        {"even-second", CTimeFields(2001, 12, 31, 23, 59, 58, 0.5, 60, true), "2001-12-31-23-59-58"},
        {"first-year", CTimeFields(1980, 1, 1, 0, 0, 0, 0.0, 0, false), "1980-1-1-0-0-0"},
        {"last-year", CTimeFields(2107, 12, 31, 23, 59, 59, 0.0, 0, false), "2107-12-31-23-59-58"},
        {"empty", CTimeFields(), "1980-1-0-0-0-0"},
        {"too-early", CTimeFields(1979, 12, 31, 23, 59, 59, 0.0, 0, false), "1980-1-0-0-0-0"},
        {"too-late", CTimeFields(2108, 1, 1, 0, 0, 0, 0.0, 0, false), "1980-1-0-0-0-0"},
    };
    std::vector<EntrySpec> entries;
    for (const auto& c : cases) entries.push_back({c.name, toBytes(c.name), c.time});
    writeArchive(dir.file("times.zip"), entries);

    const Listing listing = pythonListing(dir.file("times.zip"));
    ASSERT_TRUE(listing.ok) << listing.output;
    for (const auto& c : cases) EXPECT_EQ(entryText(c.name, listing), c.stored) << c.name;
}

TEST_F(ZipWriterTest, EveryLevelDeflatesAndMarksItsFlags)
{
    // The range covers zlib's default, -1, and all its explicit levels from 0 to 9.
    for (int level = -1; level <= 9; ++level) {
        SCOPED_TRACE(level);
        const std::string name = "level" + std::to_string(level) + ".zip";
        const Bytes data = compressibleBytes(150000, static_cast<unsigned>(level + 10));
        writeArchive(dir.file(name), {{"data.txt", data, {}}, {"empty", {}, {}}}, String(),
                     static_cast<CZipWriter::CompLevel>(level));
        const Listing listing = pythonListing(dir.file(name));
        ASSERT_TRUE(listing.ok) << listing.output;
        ASSERT_EQ(listing.entries.size(), 2u);
        for (const ListedEntry& entry : listing.entries) {
            // Holds at level 0 too, where zlib does not compress: the entry is still a deflate
            // stream and is not marked as stored.
            EXPECT_EQ(entry.method, Z_DEFLATED);
            // Deflate's option bits as minizip sets them: 8 and 9 maximum, 2 fast, 1 super fast.
            const unsigned option = level >= 8 ? 2u : level == 2 ? 4u : level == 1 ? 6u : 0u;
            // Level 9 gives 0x802, level 2 gives 0x804, level 1 gives 0x806, and -1, 0 and 3 to 7
            // give plain 0x800. Equality also rules out stray bits, such as the encryption bit or
            // the data-descriptor bit.
            EXPECT_EQ(entry.centralFlags, 0x800u | option);
            EXPECT_EQ(entry.localFlags, entry.centralFlags);
        }
        EXPECT_EQ(listing.entries[0].dataCrc, crcOf(data));
        EXPECT_EQ(listing.entries[1].dataLength, 0u);
    }
}

TEST_F(ZipWriterTest, APasswordEncryptsEveryEntryAndNoneLeavesThemPlain)
{
    for (const char* password : {"", "pässwörd"}) {
        SCOPED_TRACE(password);
        // The names must differ, since writing to the same path twice would append to the first
        // archive and mix plain and encrypted entries.
        const std::string name = *password ? "enc.zip" : "plain.zip";
        const Bytes data = compressibleBytes(20000, 6);
        writeArchive(dir.file(name), {{"a.txt", data, {}}, {"b/empty", {}, {}}}, String(password));
        const Listing listing = pythonListing(dir.file(name), password);
        ASSERT_TRUE(listing.ok) << listing.output;
        EXPECT_EQ(listing.testzip, "None");
        ASSERT_EQ(listing.entries.size(), 2u);
        for (const ListedEntry& entry : listing.entries) {
            // The loop includes "b/empty", so an entry without data has to be marked as encrypted
            // as well.
            EXPECT_EQ(entry.centralFlags & 1u, *password ? 1u : 0u);
            EXPECT_EQ(entry.localFlags, entry.centralFlags);
            // Traditionally encrypted entries stream in the data-descriptor form (bit 3, the
            // check byte from the time); plain ones keep their sizes in the local header.
            EXPECT_EQ(entry.centralFlags & 8u, *password ? 8u : 0u);
        }
        EXPECT_EQ(listing.entries[0].dataCrc, crcOf(data));
    }
}

// A traditionally encrypted entry is no longer held until its CRC is known: its check byte comes
// from the DOS time (bit 3), so its data reaches the file as it is written, before the entry is
// closed, and the readers take the time's check byte.
TEST_F(ZipWriterTest, ATraditionallyEncryptedEntryReachesTheFileBeforeItIsClosed)
{
    // Random data does not shrink under deflate, so the 4 MiB written should come out at about the
    // same size. Compressible data would leave the file small and make the size check below
    // meaningless.
    const Bytes data = randomBytes(4 << 20, 45);
    {
        P<CZipWriter> writer = openWriter("enc.zip", String("pw"));
        P<vesk::IOutStream> stream =
            writer->beginAddFile(CURI(String("big.bin")), vesk::CTimeFields(2024, 3, 5, 14, 7, 9, 0.0, 0, false));
        stream->write(data.data(), static_cast<std::int32_t>(data.size()), 0);
        // Measured while the entry is still open. The limit is 3 MiB out of 4, which leaves room
        // for data that still sits in buffers. An implementation that kept the entry back until
        // its close would show almost nothing here.
        EXPECT_GT(std::filesystem::file_size(dir.file("enc.zip")), 3u << 20);
        stream->close();
        writer->close();
    }
    const Listing listing = pythonListing(dir.file("enc.zip"), "pw", false);
    ASSERT_TRUE(listing.ok) << listing.output;
    ASSERT_EQ(listing.entries.size(), 1u);
    // The value 9 is bit 0, encrypted, together with bit 3, sizes and CRC after the data.
    EXPECT_EQ(listing.entries[0].centralFlags & 9u, 9u);
    // unzip checks the check byte against the time and the CRC (Python's zipfile, as fussy, is
    // too slow a decrypter for 4 MiB).
    if (haveTool("unzip")) {
        const CommandResult unzip = run(tool("unzip -P pw -t " + shellQuote(dir.file("enc.zip"))));
        EXPECT_NE(unzip.output.find("No errors detected"), std::string::npos) << unzip.output;
    }
    P<CZipReader> reader = vesk::makeNew<CZipReader>(fileSystem.get(), dir.uri("enc.zip"), String("pw"));
    ASSERT_TRUE(reader->nextFile());
    P<vesk::IInStream> in = reader->openCurrentFileStream();
    // One byte more than the entry holds, so that surplus data from the reader would show up as a
    // length mismatch.
    Bytes back(data.size() + 1);
    std::int64_t got = 0;
    for (std::int32_t count = 1; count > 0; got += count)
        count = in->read(back.data() + got, static_cast<std::int32_t>(back.size() - static_cast<std::size_t>(got)));
    back.resize(static_cast<std::size_t>(got));
    EXPECT_EQ(back, data);
    in->close();
}

TEST_F(ZipWriterTest, TheReaderReadsBackWhatWasWritten)
{
    const vesk::CTimeFields time(2024, 3, 5, 14, 7, 9, 0.0, 0, false);
    const std::vector<EntrySpec> entries = {
        {"dir/sub/file.txt", compressibleBytes(123457, 7), time},
        {"Gr%C3%BC%C3%9Fe.bin", randomBytes(4099, 8), time},
        {"empty", {}, {}},
    };
    for (const char* password : {"", "secret"}) {
        SCOPED_TRACE(password);
        const std::string name = std::string("r") + password + ".zip";
        writeArchive(dir.file(name), entries, String(password));
        P<CZipReader> reader = vesk::makeNew<CZipReader>(fileSystem.get(), dir.uri(name), String(password));
        for (const EntrySpec& entry : entries) {
            ASSERT_TRUE(reader->nextFile());
            // The reader gives back the normalised URI with its escapes, while the archive itself
            // holds the decoded name. Both sides are compared as CURI, so the spelling in
            // EntrySpec needn't match exactly.
            EXPECT_EQ(reader->getCurrentFileRelativeURI(), CURI(String(entry.name)).toNormalized());
            EXPECT_EQ(reader->getCurrentFileUncompressedSize(), static_cast<std::int64_t>(entry.data.size()));
            const vesk::CTimeFields stored = reader->getCurrentFileModifiedTimeFields();
            if (entry.time.isEmpty()) {
                // The date that Python shows as 1980-1-0 must come back from the library's reader
                // as no time, so an empty time survives the round trip.
                EXPECT_TRUE(stored.isEmpty());
            } else {
                EXPECT_EQ(stored.getYear(), 2024);
                EXPECT_EQ(stored.getMonth(), 3);
                EXPECT_EQ(stored.getDay(), 5);
                EXPECT_EQ(stored.getHour(), 14);
                EXPECT_EQ(stored.getMinute(), 7);
                // The entry was written with second 9, and DOS's two-second steps make it 8.
                EXPECT_EQ(stored.getSecond(), 8);
            }
            P<vesk::IInStream> in = reader->openCurrentFileStream();
            Bytes read(entry.data.size() + 1);
            // A single call has to deliver the whole entry, up to 123457 bytes here. The buffer
            // has one spare byte, so an entry that came back too long would be noticed.
            const std::int32_t count = in->read(read.data(), static_cast<std::int32_t>(read.size()));
            read.resize(static_cast<std::size_t>(std::max(count, 0)));
            EXPECT_EQ(read, entry.data);
            in->close();
        }
        EXPECT_FALSE(reader->nextFile());
        reader->close();
    }
}

// --- Encryption choice -------------------------------------------------------------------------

constexpr bool haveAes = TESSIM_TEST_HAVE_AES;

TEST_F(ZipWriterTest, EachEntryIsEncryptedAsChosenWhenItIsBegunAndReadsBack)
{
    if (!haveAes) GTEST_SKIP() << "this build has no AES";
    EXPECT_TRUE(CZipWriter::supportsAes());
    // The order matters: the first entry is the traditional one and the rest use AES, and the
    // method checks below rely on those positions.
    const std::vector<std::pair<CZipWriter::Encryption, EntrySpec>> plan = {
        {CZipWriter::TraditionalEncryption, {"traditional.txt", compressibleBytes(30000, 1), {}}},
        {CZipWriter::Aes128, {"aes128.bin", randomBytes(70001, 2), {}}},
        {CZipWriter::Aes192, {"aes192/empty", {}, {}}},
        {CZipWriter::Aes256, {"aes256.txt", compressibleBytes(300000, 3), {}}},
    };
    {
        P<CZipWriter> writer = openWriter("mixed.zip", String("pw"));
        for (const auto& [encryption, entry] : plan) {
            // The choice changes between entries of one open writer and applies to the entry begun
            // next. Those already written keep what they had, which the listing and the reader
            // both confirm.
            writer->setEncryption(encryption);
            writeEntries(*writer, {entry}, 7000);
        }
        writer->close();
    }
    // Python's zipfile does not decrypt AES, so it serves here for the directory only, and the
    // contents are checked with the library's reader.
    const Listing listing = pythonListing(dir.file("mixed.zip"), std::string(), false);
    ASSERT_EQ(listing.entries.size(), plan.size()) << listing.output;
    EXPECT_EQ(listing.entries[0].method, 8);
    // An AES entry carries method 99 in the directory, which marks it as AES-encrypted, and its
    // real compression method is kept elsewhere. The traditional entry shows the ordinary 8 for
    // deflate.
    for (std::size_t i = 1; i < plan.size(); ++i) EXPECT_EQ(listing.entries[i].method, 99) << i;

    P<CZipReader> reader = vesk::makeNew<CZipReader>(fileSystem.get(), dir.uri("mixed.zip"), String("pw"));
    for (const auto& [encryption, entry] : plan) {
        ASSERT_TRUE(reader->nextFile());
        EXPECT_EQ(readEntry(*reader), entry.data) << entry.name;
    }
    reader->close();

    // The password differs from the right one only in the case of a letter. The archive opens and
    // the entry is found all the same, as names are not encrypted; the refusal comes when the
    // entry's stream is opened.
    P<CZipReader> wrong = vesk::makeNew<CZipReader>(fileSystem.get(), dir.uri("mixed.zip"), String("pW"));
    ASSERT_TRUE(wrong->tryGoToFile(CURI(String("aes256.txt"))));
    EXPECT_THROW(wrong->openCurrentFileStream(), CFileSystemError);
}

TEST_F(ZipWriterTest, AnAesEntryReachesTheArchiveAsItIsWritten)
{
    if (!haveAes) GTEST_SKIP() << "this build has no AES";
    P<CZipWriter> writer = openWriter("streamed.zip", String("pw"));
    writer->setEncryption(CZipWriter::Aes256);
    P<vesk::IOutStream> stream = writer->beginAddFile(CURI(String("big.bin")), {});
    const Bytes chunk = randomBytes(1 << 20, 4);
    // The same random megabyte is written four times. Deflate looks back at most 32 KiB, so it
    // can't see the repeats, and the output stays near 4 MiB, well above the limit below.
    for (int i = 0; i < 4; ++i) stream->write(chunk.data(), static_cast<std::int32_t>(chunk.size()), 0);
    // Nothing of the entry needs holding back: its bytes are in the file before it is closed.
    EXPECT_GT(std::filesystem::file_size(dir.file("streamed.zip")), 3u << 20);
    stream->close();
    writer->close();
}

TEST_F(ZipWriterTest, SetEncryptionRefusesWhatItCannotDo)
{
    P<CZipWriter> writer = openWriter("refused.zip", String("pw"));
    // Turns the outcome into one text, the message and the first property or "accepted", so each
    // case is a single comparison. The explicit std::string at the end is needed because every
    // return of a lambda must deduce the same type.
    const auto refusal = [&](CZipWriter::Encryption encryption) {
        try {
            writer->setEncryption(encryption);
        } catch (const vesk::CInvalidArgError& error) {
            return error.getMessage().toUTF8() + " " + propsOf(error).front();
        }
        return std::string("accepted");
    };
    // 4 is one past Aes256, whose value is 3, as the next case's property shows.
    EXPECT_EQ(refusal(static_cast<CZipWriter::Encryption>(4)),
              "encryption is not one of CZipWriter::Encryption encryption=4");
    // The build decides the expected result. Without AES the message must say so, which is
    // different from the one for a value outside the enumeration.
    EXPECT_EQ(refusal(CZipWriter::Aes256),
              haveAes ? "accepted" : "AES is not supported by this build (no crypto library) encryption=3");
    // An earlier refusal must not stop the writer from taking a valid choice.
    EXPECT_EQ(refusal(CZipWriter::TraditionalEncryption), "accepted");
    writer->close();
    try {
        // The value itself was accepted a few lines above, so only the closed state can be the
        // reason for the refusal.
        writer->setEncryption(CZipWriter::TraditionalEncryption);
        ADD_FAILURE() << "a closed writer took a choice";
    } catch (const CIOError& error) {
        EXPECT_EQ(error.getCode(), CIOError::Closed);
        EXPECT_EQ(error.getMessage().toUTF8(), "ZIP file already closed");
    }
}

TEST_F(ZipWriterTest, AesWithoutAPasswordLeavesEntriesPlain)
{
    if (!haveAes) GTEST_SKIP() << "this build has no AES";
    P<CZipWriter> writer = openWriter("plain.zip");
    // The choice is accepted even though the writer has no password. Without one there is nothing
    // to encrypt with, so the entry keeps method 8 and a clear encryption bit.
    writer->setEncryption(CZipWriter::Aes128);
    writeEntries(*writer, {{"a.txt", toBytes("plain"), {}}});
    writer->close();
    const Listing listing = pythonListing(dir.file("plain.zip"));
    ASSERT_TRUE(listing.ok) << listing.output;
    ASSERT_EQ(listing.entries.size(), 1u);
    EXPECT_EQ(listing.entries[0].method, 8);
    EXPECT_EQ(listing.entries[0].centralFlags & 1u, 0u);
}

// --- Assignment ---------------------------------------------------------------------------------

TEST_F(ZipWriterTest, AssignmentFinishesTheOwnArchiveAndCopiesTheRest)
{
    P<CZipWriter> target = openWriter("target.zip");
    writeEntries(*target, {{"kept.txt", toBytes("kept"), {}}});
    P<CZipWriter> source = openWriter("source.zip", String("pw"));
    *target = *target; // nothing happens
    // Assignment from another writer closes the target's archive. An entry accepted here shows
    // that self-assignment skips that step.
    writeEntries(*target, {{"after-self.txt", toBytes("self"), {}}});

    *target = *source;
    // Nothing has called close() on the target, so an archive that reads back with both entries
    // must have been finished by the assignment itself.
    EXPECT_EQ(pythonListing(dir.file("target.zip")).entries.size(), 2u);
    try {
        (void)target->beginAddFile(CURI(String("x")), {});
        ADD_FAILURE() << "the assigned writer took an entry";
    } catch (const CIOError& error) {
        EXPECT_EQ(error.getCode(), CIOError::Closed);
        // The target has taken over the source's URI but not its open archive: it names source.zip
        // in the error and still counts as closed. Two writers therefore don't end up writing to
        // one file.
        EXPECT_EQ(propsOf(error), std::vector<std::string>{"uri=" + uriText("source.zip")});
    }
    // The source is untouched and goes on.
    writeEntries(*source, {{"s.txt", toBytes("s"), {}}});
    source->close();
    // One readable entry shows that the target's assignment and its refused call left the source's
    // archive and password alone.
    const Listing listing = pythonListing(dir.file("source.zip"), "pw");
    ASSERT_TRUE(listing.ok) << listing.output;
    EXPECT_EQ(listing.entries.size(), 1u);
}

} // namespace
} // namespace tessim::test
