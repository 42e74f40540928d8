// The directory reader on archives built here byte by byte: where the end records are, Zip64 in
// every combination, bytes in front of the archive, and every refusal.

#include <archive/format/ArchiveBytes_p.h>
#include <archive/format/DirectoryReader_p.h>
#include <archive/format/Records_p.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using namespace tessim::detail::format;

using Bytes = std::vector<unsigned char>;

// Appends the low `width` bytes of `value`, lowest byte first, as ZIP stores its numbers: put(out,
// 0x6000, 2) appends 00 60. Higher bits are dropped without notice, so the caller must pick a
// width that holds the value.
void put(Bytes& out, std::uint64_t value, int width)
{
    for (int i = 0; i < width; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// Writes neither a length nor a terminator; the headers carry the lengths, so each caller puts the
// matching size field in front itself.
void putText(Bytes& out, const std::string& text)
{
    out.insert(out.end(), text.begin(), text.end());
}

/// Overwrites `width` bytes at `at` with `value`.
void patch(Bytes& bytes, std::uint64_t at, std::uint64_t value, int width)
{
    // Overwrites in place and lets the size stand, so the positions kept in Built still hold after
    // a patch. Nothing checks `at`: the whole range must already lie inside the vector.
    for (int i = 0; i < width; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

/// One entry to write; its data is stored as it is.
struct Entry {
    std::string name;
    // Written unchanged, so data.size() serves as both the compressed and the uncompressed size.
    std::string data;
    std::string comment;
    // Which of the central header's fields go to a Zip64 extra field.
    bool deferUncompressed = false;
    bool deferCompressed = false;
    // The three flags are independent of Layout::zip64: an entry may defer its values although the
    // archive has no Zip64 end records.
    bool deferOffset = false;
    /// The header defers its fields but its Zip64 field holds none of them.
    bool zip64FieldEmpty = false;
    /// Another extra field in front of the Zip64 one.
    bool otherFieldFirst = false;
};

enum class Zip64Records {
    none,
    /// The Zip64 end record and its locator, the 32-bit record holding markers.
    withLocator,
    /// The Zip64 end record and its locator, the 32-bit record holding real values.
    withLocatorAndValues,
    /// A Zip64 end record but no locator: nothing leads to it.
    withoutLocator,
};

// A default Layout is an empty archive: build() then writes nothing but the 22 bytes of an end
// record.
struct Layout {
    std::vector<Entry> entries;
    std::string comment;
    Zip64Records zip64 = Zip64Records::none;
    /// Bytes of extensible data after the Zip64 end record.
    std::size_t zip64Extensible = 0;
    /// Bytes in front of the archive, and whether the offsets count them.
    std::size_t stub = 0;
    // When false, build() subtracts `stub` from the offsets it writes, as if the archive had been
    // made alone and the stub put in front later. The reader then has to find the difference
    // itself.
    bool offsetsCountStub = true;
    // These bytes follow the archive comment and are not counted in its length field.
    std::size_t trailing = 0;
};

/// An archive and what is true about it.
struct Built {
    // Positions in this struct are indexes into `bytes`, stub included, even where the offsets
    // written into the archive leave the stub out. Tests can therefore patch through them
    // directly.
    Bytes bytes;
    std::vector<std::uint64_t> localOffsets; ///< in the file
    std::vector<std::uint32_t> crcs;
    std::vector<std::uint64_t> headerPositions; ///< central headers', in the file
    std::uint64_t directoryStart = 0;
    std::uint64_t directorySize = 0;
    std::uint64_t zip64RecordPosition = 0;
    // Stays 0 unless a locator was written, just as zip64RecordPosition stays 0 without a Zip64
    // record; patching through either makes sense only for a layout that has the record.
    std::uint64_t locatorPosition = 0;
    std::uint64_t endPosition = 0;
};

// Bitwise CRC-32 with the reflected polynomial, computed here so that the expected value does not
// come from the code under test. Empty data gives ~0xFFFFFFFF, which is 0.
std::uint32_t crc32(const std::string& data)
{
    std::uint32_t crc = 0xFFFFFFFF;
    for (unsigned char byte : data) {
        crc ^= byte;
        // 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so the polynomial
        // is mixed in only when a 1 is shifted out.
        for (int bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// Writes the 30 fixed bytes, the name and the data. The real sizes stand here even when the
// entry's central header defers them to Zip64.
void writeLocalHeader(Bytes& out, const Entry& entry, std::uint32_t crc)
{
    put(out, localHeaderSignature, 4);
    put(out, 20, 2);          // version needed
    put(out, 0, 2);           // flags
    put(out, methodStored, 2);
    put(out, 0x6000, 2);      // time
    put(out, 0x5821, 2);      // date
    put(out, crc, 4);
    put(out, entry.data.size(), 4);
    put(out, entry.data.size(), 4);
    put(out, entry.name.size(), 2);
    put(out, 0, 2);
    putText(out, entry.name);
    putText(out, entry.data);
}

// Builds the extra block of one central header. With all three values deferred the Zip64 field is
// 4 + 24 = 28 bytes; the other field in front adds 9 more. `offset` must already be the value to
// record, with any shift taken off.
Bytes centralExtra(const Entry& entry, std::uint64_t offset)
{
    Bytes extra;
    if (entry.otherFieldFirst) {
        put(extra, 0x5455, 2);
        put(extra, 5, 2);
        put(extra, 0x0102030401, 5);
    }
    // With nothing deferred there is no Zip64 field at all, though the block may still hold the
    // other field.
    if (!entry.deferUncompressed && !entry.deferCompressed && !entry.deferOffset) return extra;
    Bytes body;
    // For an empty field the id and a length of 0 are still written, so the header's markers point
    // to a field that has no values to give.
    if (!entry.zip64FieldEmpty) {
        // The order is fixed: uncompressed size, compressed size, offset. A value that is not
        // deferred leaves no gap, so the first eight bytes mean different things in different
        // entries.
        if (entry.deferUncompressed) put(body, entry.data.size(), 8);
        if (entry.deferCompressed) put(body, entry.data.size(), 8);
        if (entry.deferOffset) put(body, offset, 8);
    }
    put(extra, extraZip64, 2);
    put(extra, body.size(), 2);
    extra.insert(extra.end(), body.begin(), body.end());
    return extra;
}

// Writes 46 fixed bytes, then name, extra block and comment. Tests patch by position within this
// header: the name length is at 28 and the local header offset at 42, so the field order and
// widths here must stay as they are.
void writeCentralHeader(Bytes& out, const Entry& entry, std::uint32_t crc, std::uint64_t offset)
{
    // Built before the fixed part because that part records the block's length.
    const Bytes extra = centralExtra(entry, offset);
    put(out, centralHeaderSignature, 4);
    put(out, 0x031E, 2);      // made by: Unix, 3.0
    put(out, 20, 2);
    put(out, flagUTF8Name, 2);
    put(out, methodStored, 2);
    put(out, 0x6000, 2);
    put(out, 0x5821, 2);
    put(out, crc, 4);
    // The compressed size comes first here, the other way round from the Zip64 field. A deferred
    // value is replaced by the marker that sends the reader to that field.
    put(out, entry.deferCompressed ? zip64Marker32 : entry.data.size(), 4);
    put(out, entry.deferUncompressed ? zip64Marker32 : entry.data.size(), 4);
    put(out, entry.name.size(), 2);
    put(out, extra.size(), 2);
    put(out, entry.comment.size(), 2);
    put(out, 0, 2);           // disk
    put(out, 1, 2);           // internal attributes: text
    put(out, 0x81A40000, 4);  // external attributes: -rw-r--r--
    put(out, entry.deferOffset ? zip64Marker32 : offset, 4);
    putText(out, entry.name);
    out.insert(out.end(), extra.begin(), extra.end());
    putText(out, entry.comment);
}

// Needs directoryStart and directorySize to be set already. Tests patch the record by position:
// disk number at 16, the two entry counts at 24 and 32, directory size at 40, directory offset at
// 48. In the locator, the number of disks is at 16.
void writeZip64Records(Bytes& out, const Layout& layout, Built& built, std::uint64_t shift)
{
    built.zip64RecordPosition = out.size();
    put(out, zip64EndRecordSignature, 4);
    // The record's own size leaves out the signature and this field, 4 + 8 = 12 bytes, but counts
    // the extensible data: 56 - 12 = 44, or 54 with ten extra bytes.
    put(out, zip64EndRecordSize - 12 + layout.zip64Extensible, 8);
    put(out, versionZip64, 2);
    put(out, versionZip64, 2);
    put(out, 0, 4);
    put(out, 0, 4);
    put(out, layout.entries.size(), 8);
    put(out, layout.entries.size(), 8);
    put(out, built.directorySize, 8);
    put(out, built.directoryStart - shift, 8);
    out.insert(out.end(), layout.zip64Extensible, 'x');
    // Without a locator, writeEndRecord() puts real values in the 32-bit record, so the directory
    // can still be found.
    if (layout.zip64 == Zip64Records::withoutLocator) return;
    built.locatorPosition = out.size();
    put(out, zip64LocatorSignature, 4);
    put(out, 0, 4);
    // The record's offset is shifted like the others, so with an uncounted stub the locator points
    // `stub` bytes too low and the reader must allow for that.
    put(out, built.zip64RecordPosition - shift, 8);
    put(out, 1, 4);
}

// Writes the 22 fixed bytes and the comment. Tests patch by position: the disk numbers are at 4
// and 6, the counts at 8 and 10, the directory size at 12 and its offset at 16.
void writeEndRecord(Bytes& out, const Layout& layout, Built& built, std::uint64_t shift)
{
    // Markers appear only when a locator exists to lead to the real values; withLocatorAndValues
    // writes the same Zip64 records but keeps real numbers here.
    const bool markers = layout.zip64 == Zip64Records::withLocator;
    built.endPosition = out.size();
    put(out, endRecordSignature, 4);
    put(out, 0, 2);
    put(out, 0, 2);
    put(out, markers ? zip64Marker16 : layout.entries.size(), 2);
    put(out, markers ? zip64Marker16 : layout.entries.size(), 2);
    put(out, markers ? zip64Marker32 : built.directorySize, 4);
    put(out, markers ? zip64Marker32 : built.directoryStart - shift, 4);
    put(out, layout.comment.size(), 2);
    putText(out, layout.comment);
}

// Lays the parts out in file order: stub, local headers with data, central headers, Zip64 records,
// end record, trailing bytes. Each step records positions from the current length of `out`, which
// later steps write as offsets, so the order cannot change.
Built build(const Layout& layout)
{
    Built built;
    Bytes& out = built.bytes;
    out.assign(layout.stub, 'S');
    // The amount taken off written offsets. With an uncounted stub of 1000 the first entry records
    // offset 0, while localOffsets[0] is 1000.
    const std::uint64_t shift = layout.offsetsCountStub ? 0 : layout.stub;
    for (const Entry& entry : layout.entries) {
        built.localOffsets.push_back(out.size());
        built.crcs.push_back(crc32(entry.data));
        writeLocalHeader(out, entry, built.crcs.back());
    }
    built.directoryStart = out.size();
    for (std::size_t i = 0; i < layout.entries.size(); ++i) {
        built.headerPositions.push_back(out.size());
        writeCentralHeader(out, layout.entries[i], built.crcs[i], built.localOffsets[i] - shift);
    }
    // Measured before the Zip64 records are appended, because they do not belong to the directory.
    built.directorySize = out.size() - built.directoryStart;
    if (layout.zip64 != Zip64Records::none) writeZip64Records(out, layout, built, shift);
    writeEndRecord(out, layout, built, shift);
    out.insert(out.end(), layout.trailing, 'T');
    return built;
}

// Some callers pass a temporary and ask the result for names afterwards, so these tests need a
// result that remains usable once the bytes are gone.
CDirectoryResult readBytes(const Bytes& bytes)
{
    CMemoryArchiveBytes archive(bytes.data(), bytes.size());
    return readCentralDirectory(archive);
}

// A file with a comment, a directory without data, and a longer file without a comment. The last
// entry's missing comment matters: its extra block ends the directory, and one case below patches
// the offset there.
std::vector<Entry> threeEntries()
{
    return {Entry{"a.txt", "hello\n", "first", false, false, false, false, false},
            Entry{"dir/", "", "", false, false, false, false, false},
            Entry{"dir/b.bin", std::string(300, 'b'), "", false, false, false, false, false}};
}

// The base of most cases. The local part takes 41 + 34 + 339 = 414 bytes and the directory 56 + 50
// + 55 = 161, so the end record starts at 575 and the archive is 607 bytes long.
Layout plain()
{
    Layout layout;
    layout.entries = threeEntries();
    layout.comment = "an archive";
    return layout;
}

// Defers the same fields in all three entries although their values would fit in 32 bits; the
// reader must go by the markers, not by the magnitude.
Layout withZip64(bool uncompressed, bool compressed, bool offset, Zip64Records records)
{
    Layout layout = plain();
    for (Entry& entry : layout.entries) {
        entry.deferUncompressed = uncompressed;
        entry.deferCompressed = compressed;
        entry.deferOffset = offset;
    }
    // Makes the reader step over a foreign field to reach this entry's Zip64 field, which it
    // cannot do by looking only at the start of the block.
    layout.entries[2].otherFieldFirst = true;
    layout.zip64 = records;
    return layout;
}

// With Zip64 records the entries also defer their offsets, so an uncounted stub has to be added to
// values from the extra fields as well as to 32-bit ones.
Layout withStub(Zip64Records records, bool offsetsCountStub)
{
    Layout layout = records == Zip64Records::none ? plain() : withZip64(true, true, true, records);
    layout.stub = 1000;
    layout.offsetsCountStub = offsetsCountStub;
    return layout;
}

/// An end-record signature in the comment, followed by `length` as its comment length.
std::string commentWithFakeEndRecord(std::uint16_t length)
{
    Bytes fake;
    put(fake, endRecordSignature, 4);
    // Stands in for the fields between signature and comment length, which makes the fake exactly
    // 22 bytes long. Six bytes of text follow it, so a `length` of 6 would make it end with the
    // archive.
    fake.insert(fake.end(), 16, 0);
    put(fake, length, 2);
    return "before " + std::string(fake.begin(), fake.end()) + " after";
}

struct AcceptCase {
    const char* what;
    Layout layout;
    /// What the reader must find in front of the offsets it reports.
    std::uint64_t prefix;
    // Whether the reader must report Zip64 end records. Deferred values in the entries alone do
    // not count: those cases expect false.
    bool zip64;
};

// GoogleTest finds this overload by argument type and prints the case's name instead of a dump of
// its bytes.
void PrintTo(const AcceptCase& c, std::ostream* out)
{
    *out << c.what;
}

class DirectoryAcceptTest : public testing::TestWithParam<AcceptCase> {};

// Compares what the reader reports with what build() noted while writing, so a new layout needs no
// expected positions worked out by hand, only its prefix and Zip64 flag.
TEST_P(DirectoryAcceptTest, ReportsEveryEntryAsWritten)
{
    const AcceptCase& c = GetParam();
    const Built built = build(c.layout);
    const CDirectoryResult result = readBytes(built.bytes);
    ASSERT_TRUE(result.ok()) << c.what << ": " << result.error;
    const CCentralDirectory& directory = result.directory;
    EXPECT_EQ(directory.archiveComment, c.layout.comment);
    EXPECT_EQ(directory.endRecordPosition, built.endPosition);
    EXPECT_EQ(directory.trailingBytes, c.layout.trailing);
    // A position in the file: the prefix is already included, as it is in the local header offsets
    // below.
    EXPECT_EQ(directory.directoryStart, built.directoryStart);
    EXPECT_EQ(directory.prefixLength, c.prefix);
    EXPECT_EQ(directory.zip64, c.zip64);
    ASSERT_EQ(directory.entries.size(), c.layout.entries.size());
    for (std::size_t i = 0; i < directory.entries.size(); ++i) {
        const CDirectoryEntry& got = directory.entries[i];
        const Entry& wrote = c.layout.entries[i];
        EXPECT_EQ(directory.name(got), wrote.name);
        EXPECT_EQ(directory.comment(got), wrote.comment);
        EXPECT_EQ(got.uncompressedSize, wrote.data.size()) << wrote.name;
        EXPECT_EQ(got.compressedSize, wrote.data.size()) << wrote.name;
        EXPECT_EQ(got.localHeaderOffset, built.localOffsets[i]) << wrote.name;
        EXPECT_EQ(got.crc, built.crcs[i]) << wrote.name;
        // Relative to the start of the directory, unlike localHeaderOffset: in the plain layout
        // the second header is at 56, not at 470.
        EXPECT_EQ(got.headerOffset, built.headerPositions[i] - built.directoryStart);
        EXPECT_EQ(got.versionMadeBy, 0x031E);
        EXPECT_EQ(got.versionNeeded, 20);
        EXPECT_EQ(got.flags, flagUTF8Name);
        EXPECT_EQ(got.method, methodStored);
        EXPECT_EQ(got.dosTime, 0x6000);
        EXPECT_EQ(got.dosDate, 0x5821);
        EXPECT_EQ(got.disk, 0);
        EXPECT_EQ(got.internalAttributes, 1);
        EXPECT_EQ(got.externalAttributes, 0x81A40000u);
        EXPECT_EQ(directory.extra(got).size(), got.extraLength);
    }
}

// Takes the layout by value, so `change` works on a copy and cases can be written as a single
// expression.
Layout with(Layout layout, const std::function<void(Layout&)>& change)
{
    change(layout);
    return layout;
}

// The fake end records have six bytes behind them: a length of 0x4000 overruns the archive and a
// length of 1 leaves five bytes over. The real record ends exactly with the file and must win,
// though it comes earlier. Trailing garbage must still be accepted when no record fits exactly.
// The longest comment puts the end record 65,557 bytes before the end. Without its locator, the
// Zip64 record is just 56 bytes between directory and end record, so the recorded offset has to be
// believed.
INSTANTIATE_TEST_SUITE_P(
    Layouts, DirectoryAcceptTest,
    testing::Values(
        AcceptCase{"plain", plain(), 0, false},
        AcceptCase{"empty archive", Layout{}, 0, false},
        AcceptCase{"the longest comment", with(plain(), [](Layout& l) { l.comment.assign(0xFFFF, 'c'); }), 0, false},
        AcceptCase{"a fake end record in the comment that reaches too far",
                   with(plain(), [](Layout& l) { l.comment = commentWithFakeEndRecord(0x4000); }), 0, false},
        AcceptCase{"a fake end record in the comment that falls short",
                   with(plain(), [](Layout& l) { l.comment = commentWithFakeEndRecord(1); }), 0, false},
        AcceptCase{"trailing garbage", with(plain(), [](Layout& l) { l.trailing = 7; }), 0, false},
        AcceptCase{"Zip64 uncompressed only", withZip64(true, false, false, Zip64Records::none), 0, false},
        AcceptCase{"Zip64 compressed only", withZip64(false, true, false, Zip64Records::none), 0, false},
        AcceptCase{"Zip64 offset only", withZip64(false, false, true, Zip64Records::none), 0, false},
        AcceptCase{"Zip64 all three", withZip64(true, true, true, Zip64Records::none), 0, false},
        AcceptCase{"Zip64 uncompressed only, end records", withZip64(true, false, false, Zip64Records::withLocator), 0, true},
        AcceptCase{"Zip64 compressed only, end records", withZip64(false, true, false, Zip64Records::withLocator), 0, true},
        AcceptCase{"Zip64 offset only, end records", withZip64(false, false, true, Zip64Records::withLocator), 0, true},
        AcceptCase{"Zip64 all three, end records", withZip64(true, true, true, Zip64Records::withLocator), 0, true},
        AcceptCase{"Zip64 end records, 32-bit values too",
                   withZip64(true, true, true, Zip64Records::withLocatorAndValues), 0, true},
        AcceptCase{"Zip64 end record without its locator", withZip64(true, true, true, Zip64Records::withoutLocator), 0,
                   false},
        AcceptCase{"Zip64 extensible data", with(withZip64(true, true, true, Zip64Records::withLocator),
                                                 [](Layout& l) { l.zip64Extensible = 10; }),
                   0, true},
        AcceptCase{"stub, offsets adjusted", withStub(Zip64Records::none, true), 0, false},
        AcceptCase{"stub, offsets not adjusted", withStub(Zip64Records::none, false), 1000, false},
        AcceptCase{"Zip64 stub, offsets adjusted", withStub(Zip64Records::withLocator, true), 0, true},
        AcceptCase{"Zip64 stub, offsets not adjusted", withStub(Zip64Records::withLocator, false), 1000, true},
        AcceptCase{"empty archive behind a stub, offsets adjusted",
                   with(Layout{}, [](Layout& l) { l.stub = 100; }), 0, false}));

TEST(DirectoryReaderTest, Zip64ValuesWinOverThe32BitRecord)
{
    // No entry defers anything and the 32-bit record holds real numbers, so the two counts patched
    // below are the sole disagreement.
    Built built = build(withZip64(false, false, false, Zip64Records::withLocatorAndValues));
    patch(built.bytes, built.endPosition + 8, 2, 2); // both 32-bit counts say 2 of 3 entries
    patch(built.bytes, built.endPosition + 10, 2, 2);
    const CDirectoryResult result = readBytes(built.bytes);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_EQ(result.directory.entries.size(), 3u);
}

/// 65 536 entries whose headers all point at one local header, counted as minizip counts them.
Built manyEntries(std::size_t count, std::uint16_t recordedCount)
{
    Layout layout;
    layout.entries = {Entry{"x", "", "", false, false, false, false, false}};
    // Builds one entry and then multiplies its header: the directory starts at 31 and one header
    // takes 47 bytes, so 65,536 of them make 3,080,192 bytes.
    Built built = build(layout);
    Bytes& out = built.bytes;
    // The end record and the header are copied out first, because the resize below cuts both off
    // and the inserts may move the storage.
    const Bytes end(out.begin() + static_cast<std::ptrdiff_t>(built.endPosition), out.end());
    const Bytes header(out.begin() + static_cast<std::ptrdiff_t>(built.directoryStart),
                       out.begin() + static_cast<std::ptrdiff_t>(built.endPosition));
    out.resize(built.directoryStart);
    for (std::size_t i = 0; i < count; ++i) out.insert(out.end(), header.begin(), header.end());
    // Only endPosition is brought up to date. directorySize and headerPositions still describe the
    // single header, so callers must take the size from endPosition - directoryStart.
    built.endPosition = out.size();
    out.insert(out.end(), end.begin(), end.end());
    patch(out, built.endPosition + 8, recordedCount, 2);
    patch(out, built.endPosition + 10, recordedCount, 2);
    // The recorded directory offset needs no patch, since the directory still starts where it did.
    patch(out, built.endPosition + 12, built.endPosition - built.directoryStart, 4);
    return built;
}

// A 16-bit field cannot hold 65,536, so a count of 0xFFFF without Zip64 records must not stop the
// reader at 65,535 entries. When the directory holds fewer, they are still read and the
// disagreement goes to stopsShort.
TEST(DirectoryReaderTest, ACountOfFFFFStandsFor65535OrMore)
{
    const CDirectoryResult many = readBytes(manyEntries(65'536, 0xFFFF).bytes);
    ASSERT_TRUE(many.ok()) << many.error;
    EXPECT_EQ(many.directory.entries.size(), 65'536u);
    EXPECT_EQ(many.directory.name(many.directory.entries.back()), "x");

    const CDirectoryResult few = readBytes(manyEntries(3, 0xFFFF).bytes);
    ASSERT_TRUE(few.ok()) << few.error;
    EXPECT_EQ(few.directory.entries.size(), 3u);
    EXPECT_NE(few.directory.stopsShort.find("counts 65535 entries, the directory holds 3"), std::string::npos)
        << few.directory.stopsShort;
}

/// Counts the reads, so that reading per field shows.
class CCountingBytes final : public IArchiveBytes {
public:
    // `failingRead` is the zero-based number of the read that fails. The default -1 matches none,
    // as `reads` counts up from 0.
    explicit CCountingBytes(const Bytes& bytes, int failingRead = -1)
        : memory(bytes.data(), bytes.size()), failingRead(failingRead) {}
    std::uint64_t size() const override { return memory.size(); }
    bool readAt(std::uint64_t offset, void* buffer, std::size_t count) override
    {
        // The increment comes before the outcome is known, so a failed read is counted too.
        if (reads++ == failingRead) return false;
        // Records a test failure instead of just returning false, so a reader that asks beyond the
        // end is noticed even if it copes with the refusal.
        EXPECT_LE(offset + count, memory.size()) << "a read beyond the end";
        return memory.readAt(offset, buffer, count);
    }
    int reads = 0;

private:
    CMemoryArchiveBytes memory;
    int failingRead;
};

TEST(DirectoryReaderTest, ReadsTheTailOnceAndTheDirectoryInLargePieces)
{
    const Built built = manyEntries(65'536, 0xFFFF);
    CCountingBytes archive(built.bytes);
    ASSERT_TRUE(readCentralDirectory(archive).ok());
    // Taken from the positions because manyEntries() leaves built.directorySize at the size of one
    // header.
    const std::uint64_t directorySize = built.endPosition - built.directoryStart;
    // The tail, one probe for the directory's first signature, and the pieces.
    EXPECT_LE(archive.reads, 2 + static_cast<int>(directorySize / directoryReadPiece + 1));

    // Kept in a named variable so that the bytes outlive the read; a temporary would be gone once
    // `small` had been constructed.
    const Bytes smallBytes = build(withZip64(true, true, true, Zip64Records::withLocator)).bytes;
    CCountingBytes small(smallBytes);
    ASSERT_TRUE(readCentralDirectory(small).ok());
    // This archive is 776 bytes long, so its end records and directory all come with the first
    // read.
    EXPECT_EQ(small.reads, 1) << "the tail holds all of a small archive";
}

// Fails the first three reads in turn: the tail, the probe for the first signature and a piece of
// the directory. ioFailed sets this apart from a damaged archive, and no entries may be left over
// from the part that was read.
TEST(DirectoryReaderTest, AFailedReadIsReportedAsSuch)
{
    // The recorded count is the true one, so the failing read is the archive's sole fault. The
    // directory takes 30,000 * 47 = 1,410,000 bytes.
    const Built built = manyEntries(30'000, 30'000);
    for (int failing = 0; failing < 3; ++failing) {
        CCountingBytes archive(built.bytes, failing);
        const CDirectoryResult result = readCentralDirectory(archive);
        EXPECT_TRUE(result.ioFailed) << "read " << failing << ": " << result.error;
        EXPECT_FALSE(result.ok());
        EXPECT_TRUE(result.directory.entries.empty());
    }
}

struct RefuseCase {
    const char* what;
    // A function rather than finished bytes, so an archive is built only when its case runs.
    std::function<Bytes()> make;
    /// A piece of the error text that names the cause.
    const char* cause;
};

void PrintTo(const RefuseCase& c, std::ostream* out)
{
    *out << c.what;
}

class DirectoryRefuseTest : public testing::TestWithParam<RefuseCase> {};

// A refusal must blame the archive and not the reading, so ioFailed has to stay false, and the
// error must contain the cause the case names.
TEST_P(DirectoryRefuseTest, NamesTheCause)
{
    const RefuseCase& c = GetParam();
    const CDirectoryResult result = readBytes(c.make());
    ASSERT_FALSE(result.ok()) << c.what;
    EXPECT_FALSE(result.ioFailed) << c.what;
    EXPECT_NE(result.error.find(c.cause), std::string::npos) << c.what << ": " << result.error;
    EXPECT_TRUE(result.directory.entries.empty());
}

/// `layout` built and then changed by `change`.
std::function<Bytes()> broken(const Layout& layout, const std::function<void(Built&)>& change)
{
    // Captures copies, because the function runs long after the temporaries passed in are gone.
    // `change` gets the whole Built so that it can aim by recorded positions, but only the bytes
    // are returned.
    return [layout, change] {
        Built built = build(layout);
        change(built);
        return built.bytes;
    };
}

// The plain entries with everything deferred: the Zip64 record is at 668, its locator at 724 and
// the end record at 744. Cases share it freely, since broken() copies it.
const Layout zip64Layout = withZip64(true, true, true, Zip64Records::withLocator);

// Limits are tested one step over: a plain directory of 162 bytes from 414 ends at 576, past the
// end record at 575 but inside the archive, which is a different message from leaving the archive
// altogether. The offset ~0ull - 3 plus the directory's 254 bytes wraps round to 250, so a reader
// that simply added the two would see a small, plausible end; the case demands a refusal.
INSTANTIATE_TEST_SUITE_P(
    Faults, DirectoryRefuseTest,
    testing::Values(
        RefuseCase{"no end record", [] { return Bytes(100, 'z'); }, "no end of central directory record"},
        RefuseCase{"nothing at all", [] { return Bytes(); }, "no end of central directory record"},
        RefuseCase{"the end record cut short",
                   broken(plain(), [](Built& b) { b.bytes.resize(b.endPosition + 15); }),
                   "no end of central directory record"},
        RefuseCase{"the comment cut short", broken(plain(), [](Built& b) { b.bytes.pop_back(); }),
                   "no end of central directory record"},
        RefuseCase{"the directory runs past the end record",
                   broken(plain(), [](Built& b) { patch(b.bytes, b.endPosition + 12, b.directorySize + 1, 4); }),
                   "runs past the end record"},
        RefuseCase{"the directory runs past the archive",
                   broken(plain(), [](Built& b) { patch(b.bytes, b.endPosition + 12, 0x7FFFFFFF, 4); }),
                   "runs past the end of the archive"},
        RefuseCase{"the Zip64 directory runs past the archive",
                   broken(zip64Layout, [](Built& b) { patch(b.bytes, b.zip64RecordPosition + 40, 1ull << 62, 8); }),
                   "runs past the end of the archive"},
        RefuseCase{"the Zip64 directory runs into the Zip64 end record",
                   broken(zip64Layout, [](Built& b) { patch(b.bytes, b.zip64RecordPosition + 40, b.directorySize + 1, 8); }),
                   "runs past the end record"},
        RefuseCase{"an offset far past the archive",
                   broken(zip64Layout, [](Built& b) { patch(b.bytes, b.zip64RecordPosition + 48, ~0ull - 3, 8); }),
                   "runs past the end of the archive"},
        RefuseCase{"no central header where recorded nor in front of the end record",
                   broken(plain(), [](Built& b) { b.bytes[b.directoryStart] = 'X'; }), "no central header"},
        RefuseCase{"a second disk in the end record",
                   broken(plain(), [](Built& b) { patch(b.bytes, b.endPosition + 4, 1, 2); }), "several disks"},
        RefuseCase{"the directory on another disk",
                   broken(plain(), [](Built& b) { patch(b.bytes, b.endPosition + 6, 1, 2); }), "several disks"},
        RefuseCase{"a second disk in the Zip64 end record",
                   broken(zip64Layout, [](Built& b) { patch(b.bytes, b.zip64RecordPosition + 16, 1, 4); }),
                   "several disks"},
        RefuseCase{"two disks in the locator",
                   broken(zip64Layout, [](Built& b) { patch(b.bytes, b.locatorPosition + 16, 2, 4); }),
                   "several disks"},
        RefuseCase{"a locator that leads nowhere",
                   broken(zip64Layout, [](Built& b) { b.bytes[b.zip64RecordPosition] = 'X'; }),
                   "leads to no Zip64 end record"}));


/// A directory that is found but whose entries end early, or whose entries carry a defect that
/// is theirs alone: read, so that the sound entries can be listed, with the cause where the reader
/// looks for it.
struct ShortCase {
    const char* what;
    std::function<Bytes()> make;
    std::size_t entries;      ///< read before the directory stops short
    const char* stopsShort;   ///< in CCentralDirectory::stopsShort; "" when read whole
    std::size_t defective;    ///< the entry whose zip64Defect names `defect`
    const char* defect;       ///< "" for none
};

void PrintTo(const ShortCase& c, std::ostream* out)
{
    *out << c.what;
}

class DirectoryShortTest : public testing::TestWithParam<ShortCase> {};

// These archives are accepted: result.ok() holds although something is wrong. A fault that ends
// the walk goes to stopsShort, a fault of a single entry to that entry's zip64Defect.
TEST_P(DirectoryShortTest, KeepsTheSoundEntriesAndNamesTheCause)
{
    const ShortCase& c = GetParam();
    const CDirectoryResult result = readBytes(c.make());
    ASSERT_TRUE(result.ok()) << c.what << ": " << result.error;
    const CCentralDirectory& directory = result.directory;
    EXPECT_EQ(directory.entries.size(), c.entries) << c.what;
    // Needs its own branch, because searching for an empty string succeeds in any text and would
    // prove nothing.
    if (*c.stopsShort == '\0') {
        EXPECT_TRUE(directory.stopsShort.empty()) << c.what << ": " << directory.stopsShort;
    } else {
        EXPECT_NE(directory.stopsShort.find(c.stopsShort), std::string::npos) << c.what << ": " << directory.stopsShort;
    }
    for (std::size_t i = 0; i < directory.entries.size(); ++i) {
        const char* defect = directory.entries[i].zip64Defect;
        // Entries other than the named one must have no defect, which shows that one bad Zip64
        // field does not spoil its neighbours.
        if (*c.defect != '\0' && i == c.defective) {
            // Has to stop the test here: the next line builds a std::string, which must not be
            // given a null pointer.
            ASSERT_NE(defect, nullptr) << c.what;
            EXPECT_NE(std::string(defect).find(c.defect), std::string::npos) << c.what << ": " << defect;
        } else {
            EXPECT_EQ(defect, nullptr) << c.what << ", entry " << i;
        }
    }
}

// When a header cannot be read, the entries before it are kept: a bad signature on header 1 leaves
// one, an overlong name in header 2 leaves two. The last two cases give local offsets that cannot
// be right, yet expect no complaint, as the directory reader leaves that check to the opening of
// the entry.
INSTANTIATE_TEST_SUITE_P(
    Faults, DirectoryShortTest,
    testing::Values(
        ShortCase{"one entry more counted",
                  broken(plain(), [](Built& b) {
                      patch(b.bytes, b.endPosition + 8, 4, 2);
                      patch(b.bytes, b.endPosition + 10, 4, 2);
                  }),
                  3, "counts 4 entries, the directory holds 3", 0, ""},
        ShortCase{"one entry fewer counted in the Zip64 record",
                  broken(zip64Layout, [](Built& b) {
                      // Both counts are changed together, so they agree with each other and
                      // disagree only with the directory.
                      patch(b.bytes, b.zip64RecordPosition + 24, 2, 8);
                      patch(b.bytes, b.zip64RecordPosition + 32, 2, 8);
                  }),
                  2, "counts 2 entries, the directory holds 3", 0, ""},
        ShortCase{"a wrong signature on a later header",
                  broken(plain(), [](Built& b) { b.bytes[b.headerPositions[1]] = 'Q'; }), 1,
                  "central header 1 at directory offset", 0, ""},
        ShortCase{"a name that runs past the directory",
                  broken(plain(), [](Built& b) { patch(b.bytes, b.headerPositions[2] + 28, 0x1000, 2); }), 2,
                  "run past the directory", 0, ""},
        ShortCase{"bytes too few for a header at the directory's end",
                  broken(plain(), [](Built& b) {
                      // Ten bytes are fewer than a header's 46. Inserting them moves the end
                      // record, but b.endPosition keeps its old value, hence the + 10 in the next
                      // line. The patched size, 161 + 10 = 171, makes them part of the directory.
                      b.bytes.insert(b.bytes.begin() + static_cast<std::ptrdiff_t>(b.endPosition), 10, 0);
                      patch(b.bytes, b.endPosition + 10 + 12, b.directorySize + 10, 4);
                  }),
                  3, "fixed part runs past the directory", 0, ""},
        ShortCase{"a deferred value that the Zip64 field lacks",
                  [] {
                      Layout layout = withZip64(false, false, true, Zip64Records::none);
                      // The middle entry's header still holds the offset marker, but its Zip64
                      // field has length 0. All three entries are kept and only entry 1 is marked.
                      layout.entries[1].zip64FieldEmpty = true;
                      return build(layout).bytes;
                  },
                  3, "", 1, "lacks it"},
        ShortCase{"a deferred size that the Zip64 field lacks",
                  [] {
                      Layout layout = withZip64(true, false, false, Zip64Records::none);
                      layout.entries[0].zip64FieldEmpty = true;
                      return build(layout).bytes;
                  },
                  3, "", 0, "Zip64 extra field lacks a deferred size"},
        ShortCase{"a local header at the directory, refused when the entry is opened",
                  broken(plain(), [](Built& b) { patch(b.bytes, b.headerPositions[1] + 42, b.directoryStart, 4); }),
                  3, "", 0, ""},
        ShortCase{"a Zip64 local header beyond the directory, refused when the entry is opened",
                  broken(zip64Layout, [](Built& b) {
                      // The last entry's Zip64 field ends the directory with its offset.
                      patch(b.bytes, b.directoryStart + b.directorySize - 8, 1ull << 40, 8);
                  }),
                  3, "", 0, ""}));

// The same fault as an overlong name in a later header, but in the first one: with no entry before
// it there is nothing to list, so the archive is refused instead of being reported as stopping
// short.
TEST(DirectoryReaderTest, AnArchiveOfWhichNoEntryCanBeReadIsRefused)
{
    const CDirectoryResult result =
        readBytes(broken(plain(), [](Built& b) { patch(b.bytes, b.headerPositions[0] + 28, 0xF000, 2); })());
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error.find("central header 0 at directory offset"), std::string::npos) << result.error;
}

} // namespace
