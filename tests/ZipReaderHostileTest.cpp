// Broken and hostile archives: every one gives a framework error, never a crash, a hang or
// corrupt data passed off as good.

#include "ZipReaderFixtures.h"

#include <archive/ZipReader.h>

#include <gtest/gtest.h>

#include <zlib.h>

namespace tessim::test {
namespace {

using vesk::CURI;
using vesk::IInStream;
using vesk::P;
using vesk::String;

/// Where the records of a small, plain archive are.
struct Layout {
    // Offset of the record that closes the archive and gives the place and the entry count of the
    // central directory.
    std::size_t endRecord = 0;
    std::vector<std::size_t> central; ///< offset of each central header
    std::vector<std::size_t> local;   ///< offset of each local header
};

// Finds the end record by its signature, then follows the central directory from it. The archive
// must have at least 22 bytes, the size of an end record without a comment, since the search
// starts that far before the end. Zip64 records are not looked at.
Layout layoutOf(const Bytes& bytes)
{
    Layout layout;
    // Going backwards finds the last signature first, so the same four bytes inside an entry's
    // data do not mislead the search.
    for (std::size_t at = bytes.size() - 22;; --at) {
        if (fieldAt(bytes, at, 4) == 0x06054b50) {
            layout.endRecord = at;
            break;
        }
        if (at == 0) throw std::runtime_error("no end record");
    }
    // The end record holds the entry count at offset 10 and the directory's offset at 16. In a
    // central header the local header's offset is at 42.
    std::size_t at = fieldAt(bytes, layout.endRecord + 16, 4);
    for (std::uint32_t i = 0; i < fieldAt(bytes, layout.endRecord + 10, 2); ++i) {
        layout.central.push_back(at);
        layout.local.push_back(fieldAt(bytes, at + 42, 4));
        // A central header has 46 fixed bytes followed by name, extra field and comment, whose
        // lengths are at 28, 30 and 32. With a one-letter name and nothing else the step is 47.
        at += 46 + fieldAt(bytes, at + 28, 2) + fieldAt(bytes, at + 30, 2) + fieldAt(bytes, at + 32, 2);
    }
    return layout;
}

/// Opens, walks every entry and reads it to its end; what goes wrong must be a framework error.
/// Returns the description of the first error, or "" when everything went through; `seen`
/// receives what was read.
std::string readEverything(const TempDir& dir, const std::string& name, std::vector<SeenEntry>* seen = nullptr)
{
    try {
        P<CZipReader> reader = openReader(dir, name);
        std::vector<SeenEntry> entries = readAllEntries(*reader, 4096);
        // Closing belongs to the check, as an error from it counts like one from reading.
        reader->close();
        // Handed over only when the whole walk went through, so after an error the caller's vector
        // is as it was before.
        if (seen != nullptr) *seen = std::move(entries);
        return std::string();
    } catch (const vesk::CError& e) {
        return describe(e);
    }
}

// The tests share one pattern: write a sound archive or build one by hand, change chosen fields,
// and compare the reader's answer with an exact error line. Each test has its own directory, so
// changed files do not meet those of another test.
class HostileArchiveTest : public ::testing::Test {
protected:
    void SetUp() override { TESSIM_REQUIRE_TOOL("python3"); }

    /// a.zip: stored "a" (4000 random bytes), deflated "b" (text), stored "c".
    Bytes writeSample()
    {
        // The data depends on the sizes and seeds given here. The last test computes the same
        // contents again from the same numbers, so both places have to change together.
        writeZipWithPython(dir.file("a.zip"), {{"a", randomBytes(4000, 31), PyEntry::Stored},
                                               {"b", compressibleBytes(30000, 32), PyEntry::Deflated},
                                               {"c", toBytes("cc"), PyEntry::Stored}});
        return readBytes(dir.file("a.zip"));
    }

    // The refusal comes from opening the reader, so the URI in it is that of the archive, not of
    // an entry.
    std::string notAZip(const std::string& name) const
    {
        return "vesk::CError number -1 \"File is not a valid ZIP archive.\" {uri=" + uriText(dir, name) + "}";
    }

    // Errors from closing a stream name the entry below the archive's URI. The archive is taken to
    // be a.zip, so tests that use this must write that file.
    std::string entryUri(const std::string& entry) const { return uriText(dir, "a.zip") + "/" + entry; }

    TempDir dir;
};

TEST_F(HostileArchiveTest, FilesThatAreNoArchivesAreRefused)
{
    // The sizes lie around 22 bytes, the least that an end record needs: the cases with 0, 1, 4
    // and 21 bytes are too short for one, while random data of 22 bytes and more has room for a
    // record but holds no valid one.
    const std::vector<std::pair<std::string, Bytes>> files = {
        {"empty.zip", {}},
        {"one.zip", {0x50}},
        {"signature.zip", toBytes("PK\x05\x06")},
        {"random21.zip", randomBytes(21, 1)},
        {"random22.zip", randomBytes(22, 2)},
        {"random1k.zip", randomBytes(1000, 3)},
        {"random100k.zip", randomBytes(100000, 4)},
    };
    for (const auto& [name, bytes] : files) {
        writeBytes(dir.file(name), bytes);
        // The name is copied into the lambda by an init-capture, because before C++20 a structured
        // binding cannot be captured directly.
        EXPECT_EQ(describeThrown([&, n = name] { openReader(dir, n); }), notAZip(name)) << name;
    }
}

TEST_F(HostileArchiveTest, AnEndRecordThatPromisesEntriesWithoutADirectoryIsRefused)
{
    Bytes bytes(22, 0);
    // Only the signature and the two entry counts are set. The directory's size and offset stay 0,
    // so the record promises three entries in a directory of no bytes.
    putField(bytes, 0, 4, 0x06054b50);
    putField(bytes, 8, 2, 3);
    putField(bytes, 10, 2, 3);
    writeBytes(dir.file("liar.zip"), bytes);
    EXPECT_EQ(describeThrown([&] { openReader(dir, "liar.zip"); }), notAZip("liar.zip"));
}

TEST_F(HostileArchiveTest, ATruncatedCentralDirectoryIsAnError)
{
    const Bytes bytes = writeSample();
    const Layout layout = layoutOf(bytes);

    // Cut inside the central directory: the end record is gone.
    writeBytes(dir.file("cut.zip"), Bytes(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(layout.central[1] + 10)));
    // The cut falls 10 bytes into the second central header, so neither a full directory nor an
    // end record is left and the file is refused on opening.
    EXPECT_EQ(readEverything(dir, "cut.zip"), notAZip("cut.zip"));

    // The end record counts more entries than the directory holds.
    Bytes more = bytes;
    // The count for this disk at offset 8 and the total at offset 10 are raised together, so that
    // they still agree and the archive opens. The error then shows up only on the way through the
    // directory.
    putField(more, layout.endRecord + 8, 2, 5);
    putField(more, layout.endRecord + 10, 2, 5);
    writeBytes(dir.file("more.zip"), more);
    P<CZipReader> reader = openReader(dir, "more.zip");
    for (const char* path : {"a", "b", "c"}) {
        ASSERT_TRUE(reader->nextFile());
        EXPECT_EQ(reader->getCurrentFileRelativeURI().getPath().toUTF8(), path);
    }
    // After "c" the count still promises two entries, but the next bytes are the end record and
    // not a central header. The step must report this and not return false, which would look like
    // a normal end.
    EXPECT_EQ(describeThrown([&] { (void)reader->nextFile(); }),
              "vesk::CError number -1 \"unzGoToNextFile2 failed\" {uri=" + uriText(dir, "more.zip") + ", result=-103}");
    // The failed step leaves the reader at "c", whose stated size and data still agree.
    EXPECT_EQ(reader->getCurrentFileRelativeURI().getPath().toUTF8(), "c");
    EXPECT_EQ(reader->getCurrentFileUncompressedSize(), 2);
    EXPECT_EQ(readToEnd(*reader->openCurrentFileStream()), toBytes("cc"));

    // Lookups find what comes before the broken record and fail, not miss, beyond it.
    reader = openReader(dir, "more.zip");
    ASSERT_TRUE(reader->tryGoToFile(CURI(String("c"))));
    EXPECT_EQ(readToEnd(*reader->openCurrentFileStream()), toBytes("cc"));
    // No sound record is named "zz", so the search runs on into the broken place. Answering false
    // would claim that the name is absent although the directory could not be read to its end.
    EXPECT_EQ(describeThrown([&] { (void)reader->tryGoToFile(CURI(String("zz"))); }),
              "vesk::CError number -1 \"unzLocateFile failed\" {uri=" + uriText(dir, "more.zip") + ", result=-103}");
    // The failed lookup must not spoil the reader: an entry before the broken place can still be
    // found.
    ASSERT_TRUE(reader->tryGoToFile(CURI(String("a"))));

    // The directory's stated size ends inside the second record.
    Bytes shorter = bytes;
    // The first record takes 47 bytes, so the stated size is 67 and ends 20 bytes into the second
    // record.
    putField(shorter, layout.endRecord + 12, 4, static_cast<std::uint32_t>(layout.central[1] - layout.central[0] + 20));
    writeBytes(dir.file("shorter.zip"), shorter);
    // Any framework error will do here, whether it comes from opening, walking or reading.
    EXPECT_NE(readEverything(dir, "shorter.zip"), "");
}

TEST_F(HostileArchiveTest, OffsetsOutsideTheFileAreErrors)
{
    const Bytes bytes = writeSample();
    const Layout layout = layoutOf(bytes);

    Bytes local = bytes;
    // Changes just the local header's offset in the central record of "b". The directory itself
    // stays readable, so opening the archive and finding "b" succeed, and the error comes when the
    // entry is opened.
    putField(local, layout.central[1] + 42, 4, 0x7FFFFFF0);
    writeBytes(dir.file("local.zip"), local);
    P<CZipReader> reader = openReader(dir, "local.zip");
    ASSERT_TRUE(reader->tryGoToFile(CURI(String("b"))));
    EXPECT_EQ(describeThrown([&] { reader->openCurrentFileStream(); }),
              "vesk::CFileSystemError problem 0 \"The entry's local record overlaps another entry or the central "
              "directory: the archive is forged or corrupt.\" {} <- vesk::CError number -1 \"unzOpenCurrentFile "
              "failed\" {uri=" + uriText(dir, "local.zip") + ", result=-103}");
    // The failed opening must leave no stream behind that blocks a move, and the entry after "b"
    // must still be read.
    ASSERT_TRUE(reader->tryGoToFile(CURI(String("c"))));
    EXPECT_EQ(readToEnd(*reader->openCurrentFileStream()), toBytes("cc"));

    Bytes directory = bytes;
    // Here the directory's own offset points past the end of the file, so no entry can be reached
    // and the reader refuses the archive at once.
    putField(directory, layout.endRecord + 16, 4, 0x7FFFFF00);
    writeBytes(dir.file("directory.zip"), directory);
    EXPECT_EQ(readEverything(dir, "directory.zip"), notAZip("directory.zip"));
}

TEST_F(HostileArchiveTest, SizesBeyondTheFileAreRefusedWhenOpened)
{
    Bytes bytes = writeSample();
    // The layout is taken before the patch. The offsets stay valid because the patch changes
    // values and moves no bytes.
    const Layout layout = layoutOf(bytes);
    // Both headers agree, but the data they state would run through the central directory and
    // past the end of the file.
    for (std::size_t field : {layout.central[2] + 20, layout.central[2] + 24, layout.local[2] + 18, layout.local[2] + 22})
        putField(bytes, field, 4, 0x7FFFFFF0);
    writeBytes(dir.file("a.zip"), bytes);
    P<CZipReader> reader = openReader(dir, "a.zip");
    ASSERT_TRUE(reader->tryGoToFile(CURI(String("c"))));
    // The size is reported as the directory states it; positioning alone does not check it against
    // the file.
    EXPECT_EQ(reader->getCurrentFileUncompressedSize(), 0x7FFFFFF0);
    EXPECT_EQ(describeThrown([&] { reader->openCurrentFileStream(); }),
              "vesk::CFileSystemError problem 0 \"The entry's data runs into another entry or the central directory: "
              "the archive is forged or corrupt.\" {} <- vesk::CError number -1 \"unzOpenCurrentFile failed\" {uri=" +
                  uriText(dir, "a.zip") + ", result=-103}");
}

TEST_F(HostileArchiveTest, DataThatEndsBeforeItsStatedSizeFailsAtClose)
{
    Bytes bytes = writeSample();
    const Layout layout = layoutOf(bytes);
    const std::uint32_t size = fieldAt(bytes, layout.central[1] + 24, 4);
    // Only the uncompressed size grows, in both headers alike, so opening finds no contradiction.
    // The deflate stream still ends after 30000 bytes where 30100 are stated.
    putField(bytes, layout.central[1] + 24, 4, size + 100);
    putField(bytes, layout.local[1] + 22, 4, size + 100);
    writeBytes(dir.file("a.zip"), bytes);
    P<CZipReader> reader = openReader(dir, "a.zip");
    ASSERT_TRUE(reader->tryGoToFile(CURI(String("b"))));
    P<IInStream> stream = reader->openCurrentFileStream();
    // The reads themselves succeed and the last one is merely short. The missing 100 bytes are
    // noticed by the close at the end of readToEnd.
    EXPECT_EQ(describeThrown([&] { readToEnd(*stream, 4096); }),
              "vesk::CFileSystemError problem 0 \"The entry's data ends before the size that the archive states: it "
              "is corrupt.\" {} <- vesk::CIOError code 2 \"unzCloseCurrentFile failed\" {uri=" + entryUri("b") +
                  ", result=-105}");
}

/// A one-entry archive "e" whose stored bytes, method, CRC and sizes are given as they are, so
/// that the two sizes can disagree with the data.
Bytes oneEntryArchive(int method, const Bytes& stored, std::uint32_t crc, std::uint32_t compressedSize,
                      std::uint32_t size)
{
    Bytes out;
    // Writes a number with its lowest byte first, as ZIP fields are stored.
    const auto put = [&out](std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    };
    // Local and central header have most fields in the same order, so one lambda writes both; the
    // central one has an extra version in front and more fields behind the lengths. Their size is
    // 30 and 46 bytes, each followed by the name.
    const auto header = [&](std::uint32_t signature, bool central) {
        put(signature, 4);
        if (central) put(20, 2); // version made by
        put(20, 2);
        put(0, 2);
        put(static_cast<std::uint32_t>(method), 2);
        put(0, 2);
        // The date in DOS form: 0x21 is day 1 of month 1 in year 0, which is 1 January 1980. Zeros
        // would give a month and a day that do not exist.
        put(0x21, 2);
        put(crc, 4);
        put(compressedSize, 4);
        put(size, 4);
        put(1, 2); // name length
        put(0, 2);
        if (central) {
            put(0, 2); // comment
            put(0, 2); // disk
            put(0, 2);
            put(0, 4);
            // The local header is the first thing in the archive, so its offset is 0.
            put(0, 4); // local header offset
        }
        out.push_back('e');
    };
    header(0x04034b50, false);
    out.insert(out.end(), stored.begin(), stored.end());
    // Measured and not computed, so that the end record is right for any length of the stored
    // bytes, and a refusal can come only from the values the caller chose.
    const std::size_t directoryAt = out.size();
    header(0x02014b50, true);
    const std::size_t directorySize = out.size() - directoryAt;
    put(0x06054b50, 4);
    put(0, 4);
    put(1, 2);
    put(1, 2);
    put(directorySize, 4);
    put(directoryAt, 4);
    put(0, 2);
    return out;
}

Bytes rawDeflate(const Bytes& data)
{
    // The whole stream must come out of one deflate call, so the buffer is made larger than the
    // output can get; otherwise Z_FINISH would not return Z_STREAM_END.
    Bytes out(compressBound(static_cast<uLong>(data.size())) + 64);
    z_stream z{};
    // The negative window size makes zlib write a raw deflate stream without its own header and
    // checksum, which is the form that ZIP entries hold.
    EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    // The length has to be taken from the stream state before deflateEnd; the rest of the buffer
    // is cut off.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::uint32_t crcOf(const Bytes& data, std::size_t count)
{
    // The count may be smaller than the data but not larger. This gives a CRC that is right for
    // the first part only, such as 1000 of 2000 bytes.
    return static_cast<std::uint32_t>(crc32(0, data.data(), static_cast<uInt>(count)));
}

// Data whose CRC matches the part that the archive declares, but that does not end there, is
// refused when the stream is closed after reading to the end, as unzip, 7-Zip and bsdtar
// refuse it; a stored entry whose sizes disagree is refused when it is opened.
TEST_F(HostileArchiveTest, DataThatDoesNotEndAtItsDeclaredSizesIsRefused)
{
    const Bytes text = compressibleBytes(2000, 5);
    const Bytes deflated = rawDeflate(text);
    Bytes padded = deflated;
    // Fifty zero bytes that the compressed size includes but the deflate stream does not use.
    // Text, CRC and uncompressed size are all right, so only the place where the stream ends gives
    // the error away.
    padded.insert(padded.end(), 50, 0);
    const Bytes stored(600, 'y');
    // Begins with the quote that closes the message before it, so it can be put straight behind
    // the reason.
    const std::string closeFailure = "\" {} <- vesk::CIOError code 2 \"unzCloseCurrentFile failed\" {uri=";
    struct Case {
        const char* what;
        Bytes archive;
        std::string error;
    };
    // In each bad case the CRC fits the declared size, so a check of the CRC alone would accept
    // the data. The sound entry at the end shows that archives built this way are read, and that
    // the refusals come from the altered sizes or bytes.
    const Case cases[] = {
        {"a 2000-byte deflate stream declared as 1000 bytes",
         oneEntryArchive(Z_DEFLATED, deflated, crcOf(text, 1000), static_cast<std::uint32_t>(deflated.size()), 1000),
         "vesk::CFileSystemError problem 0 \"The entry's data runs past the size that the archive states: it is "
         "corrupt." + closeFailure + entryUri("e") + ", result=-103}"},
        {"compressed bytes after the end of the deflate stream",
         oneEntryArchive(Z_DEFLATED, padded, crcOf(text, text.size()), static_cast<std::uint32_t>(padded.size()),
                         static_cast<std::uint32_t>(text.size())),
         "vesk::CFileSystemError problem 0 \"The entry's compressed data does not end where the archive states: "
         "it is corrupt." + closeFailure + entryUri("e") + ", result=-103}"},
        {"600 stored bytes declared as 10",
         oneEntryArchive(0, stored, crcOf(stored, 10), 600, 10),
         "vesk::CFileSystemError problem 0 \"The entry is stored, but its compressed size (600) does not match "
         "its size (10): it is corrupt.\" {} <- vesk::CError number -1 \"unzOpenCurrentFile failed\" {uri=" +
             uriText(dir, "a.zip") + ", result=-103}"},
        {"a sound deflated entry", oneEntryArchive(Z_DEFLATED, deflated, crcOf(text, text.size()),
                                                   static_cast<std::uint32_t>(deflated.size()),
                                                   static_cast<std::uint32_t>(text.size())),
         ""},
    };
    for (const Case& c : cases) {
        writeBytes(dir.file("a.zip"), c.archive);
        // For an entry declared as 1000 bytes, pieces of 1000 end with a full read and then one of
        // 0, while pieces of 4096 end with a short first read. The result must not depend on which
        // way the end is reached.
        for (std::int32_t chunk : {1000, 4096}) {
            std::string error;
            try {
                P<CZipReader> reader = openReader(dir, "a.zip");
                ASSERT_TRUE(reader->nextFile()) << c.what;
                P<IInStream> stream = reader->openCurrentFileStream();
                readToEnd(*stream, chunk);
            } catch (const vesk::CError& e) {
                // Stays empty when nothing was thrown, which is what the sound case expects.
                error = describe(e);
            }
            EXPECT_EQ(error, c.error) << c.what << ", read in pieces of " << chunk;
        }
    }
}

/// Two stored entries: "e" in the data-descriptor form (bit 3, zero CRC and sizes in its local
/// header, which has a Zip64 field of zero sizes with `localZip64`), followed by `descriptor`
/// as it is, then "z", a plain one, unless `last`; the central directory holds the true values.
Bytes descriptorArchive(const Bytes& data, const Bytes& descriptor, bool localZip64, bool last)
{
    Bytes out;
    const auto put = [&out](std::uint64_t value, int width) {
        for (int i = 0; i < width; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    };
    // One size serves for both size fields, since the data is stored and they are equal. The name
    // is written last, and an extra field has to follow it, so the caller appends that after this
    // returns.
    const auto header = [&](bool central, char name, std::uint32_t flags, std::uint32_t crc, std::uint32_t size,
                            std::size_t extraLength, std::size_t offset) {
        put(central ? 0x02014b50u : 0x04034b50u, 4);
        if (central) put(20, 2);
        put(20, 2);
        put(flags, 2);
        put(0, 2); // stored
        put(0, 2);
        put(0x21, 2);
        put(crc, 4);
        put(size, 4);
        put(size, 4);
        put(1, 2);
        put(extraLength, 2);
        if (central) {
            put(0, 2);
            put(0, 2);
            put(0, 2);
            put(0, 4);
            put(offset, 4);
        }
        out.push_back(static_cast<unsigned char>(name));
    };
    const Bytes other = toBytes("zz");
    const auto dataSize = static_cast<std::uint32_t>(data.size());
    // Flag value 8 is bit 3. The extra length of 20 covers the field's id and length, two bytes
    // each, and two sizes of 8 bytes.
    header(false, 'e', 8, 0, 0, localZip64 ? 20 : 0, 0);
    if (localZip64) {
        // Id 1 marks the Zip64 field and 16 is the length of its two sizes.
        put(1, 2);
        put(16, 2);
        put(0, 8);
        put(0, 8);
    }
    out.insert(out.end(), data.begin(), data.end());
    out.insert(out.end(), descriptor.begin(), descriptor.end());
    // Taken after the descriptor, whatever its length, so the directory points to the real start
    // of "z" even when the descriptor is missing or cut short.
    const std::size_t otherAt = out.size();
    if (!last) {
        header(false, 'z', 0, crcOf(other, other.size()), 2, 0, 0);
        out.insert(out.end(), other.begin(), other.end());
    }
    const std::size_t directoryAt = out.size();
    // The central record carries the true CRC and sizes and no Zip64 field, even when the local
    // header has one, because the sizes fit into 4 bytes.
    header(true, 'e', 8, crcOf(data, data.size()), dataSize, 0, 0);
    if (!last) header(true, 'z', 0, crcOf(other, other.size()), 2, 0, otherAt);
    const std::size_t directorySize = out.size() - directoryAt;
    put(0x06054b50, 4);
    put(0, 4);
    put(last ? 1 : 2, 2);
    put(last ? 1 : 2, 2);
    put(directorySize, 4);
    put(directoryAt, 4);
    put(0, 2);
    return out;
}

/// A descriptor in the bytes of one form: `signed`, sizes of `width` bytes.
Bytes descriptorBytes(bool withSignature, int width, std::uint32_t crc, std::uint64_t compressed, std::uint64_t size)
{
    Bytes out;
    const auto put = [&out](std::uint64_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
    };
    // The possible lengths are 16 bytes with the signature and 12 without it, or 24 and 20 when
    // the sizes take 8 bytes each. Nothing in the bytes says which form was used, so the reader
    // has to tell them apart.
    if (withSignature) put(0x08074b50, 4);
    put(crc, 4);
    put(compressed, width);
    put(size, width);
    return out;
}

// An entry in the data-descriptor form has no CRC or sizes in its local header, which the
// layout checks must accept; what its descriptor says is checked against the central directory
// instead when the entry is opened. Every form that writers use is read (with and without the
// optional signature, 4- and 8-byte sizes); a descriptor that is missing, cut short or says
// something else than the directory makes the entry corrupt, with the reason.
TEST_F(HostileArchiveTest, ADataDescriptorMustAgreeWithTheCentralDirectory)
{
    const Bytes data = toBytes("descriptor form");
    const std::uint32_t crc = crcOf(data, data.size());
    const std::uint64_t size = data.size();
    const std::string openFailure = "\" {} <- vesk::CError number -1 \"unzOpenCurrentFile failed\" {uri=";
    const std::string missing = "The entry's data descriptor is missing after its data: the archive is corrupt.";
    const std::string cutShort = "The entry's data descriptor is cut short: the archive is truncated or corrupt.";
    const std::string contradicts = "The entry's data descriptor gives another CRC or size than its central "
                                    "directory record: the archive is forged or corrupt.";
    struct Case {
        const char* what;
        Bytes descriptor;
        bool localZip64;
        bool last;
        std::string why; ///< empty: read whole
    };
    // Sixteen bytes. The case that is cut short keeps the first 8, the signature and the CRC, and
    // loses both sizes.
    const Bytes signed32 = descriptorBytes(true, 4, crc, size, size);
    // Each bad case differs from a sound descriptor in one respect. The Zip64 case adds 1 << 32 to
    // the size, which leaves the low 4 bytes equal, so it is caught only if all 8 are compared.
    // The last flag decides what follows the descriptor, a local header or the directory.
    const Case cases[] = {
        {"signed, 4-byte sizes", signed32, false, false, ""},
        {"signed, 4-byte sizes, before the directory", signed32, false, true, ""},
        {"without a signature", descriptorBytes(false, 4, crc, size, size), false, false, ""},
        {"Zip64: signed, 8-byte sizes", descriptorBytes(true, 8, crc, size, size), true, false, ""},
        {"Zip64 without a signature", descriptorBytes(false, 8, crc, size, size), true, true, ""},
        {"missing, the next entry follows", {}, false, false, missing},
        {"missing, the directory follows", {}, false, true, missing},
        {"cut short before the next entry", Bytes(signed32.begin(), signed32.begin() + 8), false, false, cutShort},
        {"another CRC", descriptorBytes(true, 4, crc ^ 0x10000u, size, size), false, false, contradicts},
        {"another compressed size", descriptorBytes(true, 4, crc, size + 1, size), false, false, contradicts},
        {"another size", descriptorBytes(true, 4, crc, size, size - 1), false, false, contradicts},
        {"Zip64: another size", descriptorBytes(true, 8, crc, size, size + (1ull << 32)), true, false, contradicts},
        {"no signature, another CRC", descriptorBytes(false, 4, crc + 1, size, size), false, true, contradicts},
    };
    for (const Case& c : cases) {
        writeBytes(dir.file("a.zip"), descriptorArchive(data, c.descriptor, c.localZip64, c.last));
        std::string error;
        try {
            P<CZipReader> reader = openReader(dir, "a.zip");
            ASSERT_TRUE(reader->nextFile()) << c.what;
            EXPECT_EQ(readToEnd(*reader->openCurrentFileStream()), data) << c.what;
        } catch (const vesk::CError& e) {
            error = describe(e);
        }
        // The reason is the same text for a whole group of cases, and the cause below it shows
        // that the refusal came from opening the entry and not from closing its stream.
        EXPECT_EQ(error, c.why.empty() ? std::string() : "vesk::CFileSystemError problem 0 \"" + c.why + openFailure +
                                                            uriText(dir, "a.zip") + ", result=-103}")
            << c.what;
        // The entry after a bad descriptor is still read: only the entry is corrupt.
        if (!c.last) {
            // A new reader is used, as the one above ended with its block.
            P<CZipReader> reader = openReader(dir, "a.zip");
            ASSERT_TRUE(reader->tryGoToFile(CURI(String("z")))) << c.what;
            EXPECT_EQ(readToEnd(*reader->openCurrentFileStream()), toBytes("zz")) << c.what;
        }
    }
}

TEST_F(HostileArchiveTest, ACorruptedDataByteIsACRCErrorAtClose)
{
    Bytes bytes = writeSample();
    const Layout layout = layoutOf(bytes);
    // Behind the 30 fixed bytes and the one-letter name, byte 2000 of the 4000 is altered. Stored
    // data has no structure of its own that could break, so only the CRC can show the change.
    bytes[layout.local[0] + 30 + 1 + 2000] ^= 0x40; // inside stored "a"
    writeBytes(dir.file("a.zip"), bytes);
    const std::string crcError =
        "vesk::CFileSystemError problem 0 \"CRC mismatch: the entry's data is corrupt.\" {} <- vesk::CIOError code 2 "
        "\"unzCloseCurrentFile failed\" {uri=" + entryUri("a") + ", result=-105}";

    P<CZipReader> reader = openReader(dir, "a.zip");
    ASSERT_TRUE(reader->nextFile());
    P<IInStream> stream = reader->openCurrentFileStream();
    Bytes data(5000);
    // Asking for more than the entry holds gives a short read, which takes the stream to its end.
    // The CRC can be compared only once all the data has passed.
    EXPECT_EQ(stream->read(data.data(), 5000), 4000);
    EXPECT_EQ(describeThrown([&] { stream->close(); }), crcError);
    // The first close has thrown but did its work, so a second one must do nothing and must not
    // report the error again.
    stream->close();
    EXPECT_TRUE(reader->nextFile()); // the stream is closed all the same

    // Closing before the end checks nothing.
    ASSERT_TRUE(reader->tryGoToFile(CURI(String("a"))));
    stream = reader->openCurrentFileStream();
    // Only 100 of the 4000 bytes were read, so the CRC over the whole entry is not known and the
    // close must succeed in spite of the altered byte.
    EXPECT_EQ(stream->read(data.data(), 100), 100);
    stream->close();

    // Released without close after the end: reported, not thrown.
    DestructorReports reports;
    ASSERT_TRUE(reader->tryGoToFile(CURI(String("a"))));
    stream = reader->openCurrentFileStream();
    EXPECT_EQ(stream->read(data.data(), 5000), 4000);
    // Drops the test's only pointer to the stream, so its destructor runs here and meets the CRC
    // error that no close has asked for. Exactly one report is expected.
    stream.reset();
    ASSERT_EQ(reports.reports().size(), 1u);
    EXPECT_EQ(reports.reports()[0].className, "varn::CZipReader::CFileInZipInStream");
    EXPECT_NE(reports.reports()[0].what.find("CRC mismatch"), std::string::npos) << reports.reports()[0].what;
}

TEST_F(HostileArchiveTest, ACorruptedDeflatedByteNeverPassesAsGood)
{
    const Bytes original = writeSample();
    const Layout layout = layoutOf(original);
    const std::size_t start = layout.local[1] + 30 + 1;
    // The compressed size, so that every altered byte lies inside the deflate stream and not in
    // the next header.
    const std::size_t length = fieldAt(original, layout.central[1] + 20, 4);
    // The step is a little more than a 23rd of the length, which gives at most 23 places spread
    // over the stream, its first byte included.
    for (std::size_t offset = 0; offset < length; offset += length / 23 + 1) {
        Bytes bytes = original;
        bytes[start + offset] ^= 0x10;
        writeBytes(dir.file("a.zip"), bytes);
        P<CZipReader> reader = openReader(dir, "a.zip");
        ASSERT_TRUE(reader->tryGoToFile(CURI(String("b"))));
        // The change may break the deflate stream during a read or leave it decodable with wrong
        // contents, which the CRC shows at the close. Either error is accepted, but the data must
        // not come back as good.
        EXPECT_ANY_THROW(readToEnd(*reader->openCurrentFileStream(), 4096)) << "byte " << offset;
    }
}

TEST_F(HostileArchiveTest, CorruptEncryptedDataIsACRCErrorAtClose)
{
    TESSIM_REQUIRE_TOOL("zip");
    writeBytes(dir.file("src/secret.bin"), randomBytes(3000, 41));
    // With -0 the file is stored, so the altered byte reaches the CRC without inflating in
    // between; -P gives the password.
    runOrFail("zip -q -0 -P pw ../a.zip secret.bin", dir.file("src"));
    Bytes bytes = readBytes(dir.file("a.zip"));
    const Layout layout = layoutOf(bytes);
    // The lengths of name and extra field are read from the local header, because zip may add an
    // extra field. Then come the 12 bytes of the encryption header and half of the 3000 data
    // bytes. Those 12 bytes hold the password check and stay as they are, so the entry still opens
    // with "pw".
    bytes[layout.local[0] + 30 + fieldAt(bytes, layout.local[0] + 26, 2) + fieldAt(bytes, layout.local[0] + 28, 2) + 12 + 1500] ^= 1;
    writeBytes(dir.file("a.zip"), bytes);
    P<CZipReader> reader = openReader(dir, "a.zip", "pw");
    ASSERT_TRUE(reader->nextFile());
    P<IInStream> stream = reader->openCurrentFileStream();
    EXPECT_EQ(describeThrown([&] { readToEnd(*stream, 1000); }),
              "vesk::CFileSystemError problem 0 \"CRC mismatch: the entry's data is corrupt.\" {} <- vesk::CIOError "
              "code 2 \"unzCloseCurrentFile failed\" {uri=" + entryUri("secret.bin") + ", result=-105}");
}

TEST_F(HostileArchiveTest, NamesOfTheGreatestLengthAreReadWholeAndQuickly)
{
    // Together 65535 bytes, the most that the two-byte name length can state. The different last
    // letter shows a name that lost its end.
    const std::string longName = std::string(65534, 'n') + "x";
    writeZipWithPython(dir.file("a.zip"), {{longName, toBytes("long"), PyEntry::Stored},
                                           {std::string(65535, '/'), toBytes("slashes"), PyEntry::Stored},
                                           {std::string(65535, ':'), toBytes("colons"), PyEntry::Stored},
                                           {std::string(65535, '\\'), toBytes("backslashes"), PyEntry::Stored}});
    P<CZipReader> reader = openReader(dir, "a.zip");
    // The names made only of slashes, colons or backslashes each come out as "_", however long
    // they are.
    EXPECT_EQ(walkPaths(*reader), (std::vector<std::string>{longName, "_", "_", "_"}));
    ASSERT_TRUE(reader->tryGoToFile(CURI(String(), String(longName), nullptr, nullptr, nullptr, -1, nullptr, nullptr)));
    EXPECT_EQ(readToEnd(*reader->openCurrentFileStream()), toBytes("long"));
    // Three entries now share the path "_", and the lookup gives the first of them in the order of
    // the directory.
    ASSERT_TRUE(reader->tryGoToFile(CURI(String("_"))));
    EXPECT_EQ(readToEnd(*reader->openCurrentFileStream()), toBytes("slashes"));
}

TEST_F(HostileArchiveTest, AnArchiveOf65535EntriesEndsCleanly)
{
    // A recorded count of 0xFFFF makes minizip 1.1 read past the directory instead of stopping.
    const std::string script =
        "import zipfile, sys\n"
        "z = zipfile.ZipFile(sys.argv[1], 'w')\n"
        "for i in range(65535): z.writestr('e%d' % i, b'')\n"
        "z.close()\n";
    writeText(dir.file("make.py"), script);
    runOrFail("python3 " + shellQuote(dir.file("make.py")) + " " + shellQuote(dir.file("many.zip")));
    P<CZipReader> reader = openReader(dir, "many.zip");
    std::size_t count = 0;
    while (reader->nextFile()) ++count;
    EXPECT_EQ(count, 65535u);
    // Asking again after the end must give false again and not an error or a further entry.
    EXPECT_FALSE(reader->nextFile());
    ASSERT_TRUE(reader->tryGoToFile(CURI(String("e65534"))));
    // The search passes all 65535 records and must end with a plain miss, without running on
    // behind the directory.
    EXPECT_FALSE(reader->tryGoToFile(CURI(String("e65535"))));
}

TEST_F(HostileArchiveTest, EveryTruncationAndEveryFlippedHeaderByteGivesAnErrorOrGoodData)
{
    const Bytes original = writeSample();
    const Layout layout = layoutOf(original);
    std::size_t errors = 0;
    // Takes every seventh length, starting with the empty file. The loop also checks that nothing
    // but a framework error comes out, since readEverything lets other exceptions through.
    for (std::size_t length = 0; length < original.size(); length += 7) {
        writeBytes(dir.file("t.zip"), Bytes(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(length)));
        errors += readEverything(dir, "t.zip").empty() ? 0 : 1;
    }
    EXPECT_GT(errors, 0u);
    // Headers: the local ones and the whole central directory with the end record.
    std::vector<std::size_t> offsets;
    // The 30 fixed bytes of each local header and its one-letter name.
    for (std::size_t local : layout.local)
        for (std::size_t i = 0; i < 31; ++i) offsets.push_back(local + i);
    // Runs to the end of the file and so takes in the end record. With the 93 bytes of the local
    // headers this makes 93 + 141 + 22 = 256 places, each tried with three masks.
    for (std::size_t at = layout.central[0]; at < original.size(); ++at) offsets.push_back(at);
    const std::vector<Bytes> contents = {randomBytes(4000, 31), compressibleBytes(30000, 32), toBytes("cc")};
    for (std::size_t at : offsets) {
        // The masks flip the lowest bit, the highest bit or the whole byte, so a field changes by
        // a little, by a lot or completely.
        for (unsigned char mask : {0x01, 0x80, 0xFF}) {
            Bytes bytes = original;
            bytes[at] ^= static_cast<unsigned char>(mask);
            writeBytes(dir.file("f.zip"), bytes);
            std::vector<SeenEntry> seen;
            // An error is an accepted answer here. If there is none, just the entries that were
            // seen are compared, so an altered count or name passes as long as the data is right.
            if (!readEverything(dir, "f.zip", &seen).empty()) continue;
            // Whatever went through is data that was written, under whatever name.
            for (const SeenEntry& entry : seen)
                EXPECT_NE(std::find(contents.begin(), contents.end(), entry.data), contents.end())
                    << "byte " << at << " mask " << int(mask) << " entry " << entry.path;
        }
    }
}

} // namespace
} // namespace tessim::test
