// The format room: bounds-checked fields, the extra-field splitter, the Zip64 field and the
// fixed records, on bytes built here.

#include <archive/format/Bytes_p.h>
#include <archive/format/EndRecords_p.h>
#include <archive/format/EntryNames_p.h>
#include <archive/format/ExtraFields_p.h>
#include <archive/format/Headers_p.h>
#include <archive/format/Layout_p.h>
#include <archive/format/Records_p.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace tessim::detail::format;

using Bytes = std::vector<unsigned char>;

// Appends the low `width` bytes of `value`, lowest first: put(out, 40, 2) appends 28 00. Bits
// beyond the width are dropped.
void put(Bytes& out, std::uint64_t value, int width)
{
    for (int i = 0; i < width; ++i) out.push_back(static_cast<unsigned char>(value >> (8 * i)));
}

// Wraps `body` as one extra field: two bytes of id, two of length, then the body. The length
// always comes from the body, so tests that need a false length write the field header by hand.
Bytes field(std::uint16_t id, const Bytes& body)
{
    Bytes out;
    put(out, id, 2);
    put(out, body.size(), 2);
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

// Eight bytes per number, the form of the values in a Zip64 field. The caller lists them in the
// field's order: uncompressed size, compressed size, offset.
Bytes values(std::initializer_list<std::uint64_t> list)
{
    Bytes out;
    for (std::uint64_t value : list) put(out, value, 8);
    return out;
}

// Failure is sticky: callers may read a whole record and test ok() once at the end. Here the
// second u32 needs four bytes and finds two, and from then on even a u16 that would fit gives 0.
TEST(ByteReaderTest, AFieldPastTheEndReadsZeroAndFailsForGood)
{
    const Bytes bytes = {0x01, 0x02, 0x03, 0x04, 0x05, 0x06};
    CByteReader in(bytes.data(), bytes.size());
    EXPECT_EQ(in.u32(), 0x04030201u);
    EXPECT_TRUE(in.ok());
    EXPECT_EQ(in.u32(), 0u) << "only two bytes are left";
    EXPECT_FALSE(in.ok());
    EXPECT_EQ(in.left(), 2u) << "a failed field takes nothing";
    EXPECT_EQ(in.u16(), 0u) << "a field that would fit still fails after a failure";
    EXPECT_EQ(in.bytes(1), nullptr);
}

// Ten bytes take the u64 and leave two, so the u32 is refused whole instead of being cut. The
// array starts zeroed so that a stray byte would show.
TEST(ByteWriterTest, WritesLittleEndianAndRefusesWhatDoesNotFit)
{
    unsigned char out[10] = {};
    CByteWriter writer(out, sizeof out);
    writer.u64(0x0807060504030201ull);
    writer.u32(0xAABBCCDD); // does not fit in the two bytes left
    EXPECT_FALSE(writer.ok());
    EXPECT_EQ(writer.written(), 8u);
    EXPECT_EQ(littleEndian(out, 8), 0x0807060504030201ull);
    EXPECT_EQ(out[8], 0) << "nothing of the refused field is written";
}

// The field that overruns the block is not handed on, and the sound ones before it are kept. A
// field of length 0 is a proper field and must be reported.
TEST(ExtraFieldsTest, SplitsFieldsAndStopsAtOneThatRunsPastTheBlock)
{
    Bytes block = field(0x5455, {1, 2, 3});
    const Bytes second = field(0x7875, {});
    block.insert(block.end(), second.begin(), second.end());
    // Written by hand because field() would record the true length.
    put(block, 0x0001, 2);
    put(block, 40, 2); // claims 40 bytes; 3 follow
    block.insert(block.end(), {9, 9, 9});

    std::vector<std::uint16_t> ids;
    std::vector<std::size_t> lengths;
    forEachExtraField(block.data(), block.size(), [&](const CExtraField& f) {
        ids.push_back(f.id);
        lengths.push_back(f.length);
        return true;
    });
    EXPECT_EQ(ids, (std::vector<std::uint16_t>{0x5455, 0x7875}));
    EXPECT_EQ(lengths, (std::vector<std::size_t>{3, 0}));
}

// The three bytes hold an id and half a length, one short of the four that a field header needs.
TEST(ExtraFieldsTest, TrailingBytesTooFewForAFieldHeaderAreIgnored)
{
    Bytes block = field(0x000a, {7});
    block.insert(block.end(), {0x01, 0x00, 0x08}); // three bytes: no field header
    int seen = 0;
    // The comma operator counts the field and then returns true, the value the callback in the
    // test above returns as well.
    forEachExtraField(block.data(), block.size(), [&](const CExtraField&) { return ++seen, true; });
    EXPECT_EQ(seen, 1);
}

// The two flags are arguments to readZip64Extra() and say which 32-bit sizes held markers. The
// offset has no flag: a value left after the deferred sizes is taken as the offset.
struct Zip64Case {
    const char* what;
    Bytes block;
    bool uncompressedDeferred;
    bool compressedDeferred;
    bool unusable;
    std::optional<std::uint64_t> uncompressed;
    std::optional<std::uint64_t> compressed;
    std::optional<std::uint64_t> offset;
};

class Zip64ExtraTest : public testing::TestWithParam<Zip64Case> {};

TEST_P(Zip64ExtraTest, TakesTheValuesThatTheRecordDefers)
{
    const Zip64Case& c = GetParam();
    const CZip64Values got = readZip64Extra(c.block.data(), c.block.size(), c.uncompressedDeferred,
                                            c.compressedDeferred);
    EXPECT_EQ(got.unusable, c.unusable) << c.what;
    // The values of an unusable field mean nothing, so they are not compared; such cases list
    // nullopt as filler.
    if (c.unusable) return;
    EXPECT_EQ(got.uncompressed, c.uncompressed) << c.what;
    EXPECT_EQ(got.compressed, c.compressed) << c.what;
    EXPECT_EQ(got.localHeaderOffset, c.offset) << c.what;
}

Bytes concat(const Bytes& a, const Bytes& b)
{
    Bytes out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// A value's meaning depends on what was deferred: 9 is the compressed size when only that was
// deferred, while in {7, 3} the 7 is the uncompressed one. Two deferred sizes need 16 bytes, so a
// field of 8 is unusable. So is a size of 1 << 63, and so are two Zip64 fields, even though either
// alone would do.
INSTANTIATE_TEST_SUITE_P(
    Combinations, Zip64ExtraTest,
    testing::Values(
        Zip64Case{"uncompressed only", field(extraZip64, values({5'000'000'000})), true, false, false,
                  5'000'000'000, std::nullopt, std::nullopt},
        Zip64Case{"both sizes", field(extraZip64, values({7, 3})), true, true, false, 7, 3, std::nullopt},
        Zip64Case{"both sizes and the offset", field(extraZip64, values({7, 3, 1ull << 33})), true, true,
                  false, 7, 3, 1ull << 33},
        Zip64Case{"the offset alone", field(extraZip64, values({1ull << 32})), false, false, false,
                  std::nullopt, std::nullopt, 1ull << 32},
        Zip64Case{"a deferred size the field lacks", field(extraZip64, values({7})), true, true, true,
                  std::nullopt, std::nullopt, std::nullopt},
        Zip64Case{"no real size", field(extraZip64, values({1ull << 63})), true, false, true,
                  std::nullopt, std::nullopt, std::nullopt},
        Zip64Case{"two Zip64 fields", concat(field(extraZip64, values({1})), field(extraZip64, values({2}))),
                  true, false, true, std::nullopt, std::nullopt, std::nullopt},
        Zip64Case{"after another field", concat(field(0x5455, {1, 2, 3, 4, 5}), field(extraZip64, values({9}))),
                  false, true, false, std::nullopt, 9, std::nullopt},
        Zip64Case{"no Zip64 field", field(0x7875, {1, 4, 0, 0, 0, 0}), false, false, false, std::nullopt,
                  std::nullopt, std::nullopt}));

struct AesExtraCase {
    const char* what;
    Bytes block;
    bool present;
    // A field that is there but malformed is both present and unusable, which keeps it apart from
    // an entry without such a field.
    bool unusable;
    std::uint16_t version;
    std::uint8_t strength;
    std::uint16_t method;
};

class AesExtraTest : public testing::TestWithParam<AesExtraCase> {};

TEST_P(AesExtraTest, TakesVersionStrengthAndTheRealMethod)
{
    const AesExtraCase& c = GetParam();
    const CAesExtra got = readAesExtra(c.block.data(), c.block.size());
    EXPECT_EQ(got.present, c.present) << c.what;
    EXPECT_EQ(got.unusable, c.unusable) << c.what;
    // The remaining values count only for a usable field; the other cases fill them with zeros.
    if (!c.present || c.unusable) return;
    EXPECT_EQ(got.vendorVersion, c.version) << c.what;
    EXPECT_EQ(got.strength, c.strength) << c.what;
    EXPECT_EQ(got.method, c.method) << c.what;
}

// The field as 7-Zip writes it: AE-2, "AE", AES-256, deflate.
const Bytes aesBody = {0x02, 0x00, 'A', 'E', 0x03, 0x08, 0x00};

// The seven bytes split into version 02 00, vendor "AE", strength 03 and method 08 00, giving 2, 3
// and 8. The length must match exactly: six and eight bytes are both refused. A repeated field is
// refused even when the two are identical.
INSTANTIATE_TEST_SUITE_P(
    Fields, AesExtraTest,
    testing::Values(
        AesExtraCase{"7-Zip's field", field(extraAes, aesBody), true, false, 2, 3, 8},
        AesExtraCase{"after other fields", concat(field(0x000a, Bytes(32, 0)),
                                                  field(extraAes, {0x01, 0x00, 'A', 'E', 0x01, 0x00, 0x00})),
                     true, false, 1, 1, 0},
        AesExtraCase{"a field one byte short", field(extraAes, Bytes(aesBody.begin(), aesBody.end() - 1)), true,
                     true, 0, 0, 0},
        AesExtraCase{"a field one byte long", field(extraAes, concat(aesBody, {0})), true, true, 0, 0, 0},
        AesExtraCase{"another vendor", field(extraAes, {0x02, 0x00, 'A', 'X', 0x03, 0x08, 0x00}), true, true, 0,
                     0, 0},
        AesExtraCase{"two AES fields", concat(field(extraAes, aesBody), field(extraAes, aesBody)), true, true, 0,
                     0, 0},
        AesExtraCase{"no AES field", field(extraZip64, values({1})), false, false, 0, 0, 0}));

// The numbers fit together: a directory at 123 of 4,000,000 bytes ends at 4,000,123, where the
// record begins and where the locator must point.
TEST(EndRecordTest, Zip64RecordsPointTheLocatorAtTheRecord)
{
    // Exactly the size of both records, 56 + 20 = 76 bytes, so a byte too many fails the writer
    // and a byte too few fails the check of written().
    unsigned char out[zip64EndRecordSize + zip64LocatorSize];
    CByteWriter writer(out, sizeof out);
    writeZip64EndRecords(writer, 70'000, 4'000'000, 123, 4'000'123);
    ASSERT_TRUE(writer.ok());
    ASSERT_EQ(writer.written(), sizeof out);
    CByteReader record(out, zip64EndRecordSize);
    EXPECT_EQ(record.u32(), zip64EndRecordSignature);
    EXPECT_EQ(record.u64(), zip64EndRecordSize - 12);
    // Passes over two version fields of two bytes and two disk numbers of four.
    record.skip(12);
    EXPECT_EQ(record.u64(), 70'000u);
    EXPECT_EQ(record.u64(), 70'000u);
    EXPECT_EQ(record.u64(), 4'000'000u);
    EXPECT_EQ(record.u64(), 123u);
    const unsigned char* locator = out + zip64EndRecordSize;
    // Takes a bare pointer with no length, so the caller must make sure that a whole locator
    // follows it.
    const std::optional<CZip64Locator> read = readZip64Locator(locator);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->recordOffset, 4'000'123u);
}

// The three variable lengths are 5 + 9 + 2 = 16, added to the fixed part. Without the signature
// there is no length at all, so a caller cannot step on from bytes that are no header.
TEST(CentralHeaderTest, LengthCountsNameExtraAndComment)
{
    Bytes header;
    put(header, centralHeaderSignature, 4);
    // Pads with zeros up to position 28, where the name length stands, followed by the extra and
    // comment lengths.
    header.resize(28, 0);
    put(header, 5, 2);
    put(header, 9, 2);
    put(header, 2, 2);
    header.resize(centralHeaderSize, 0);
    EXPECT_EQ(centralHeaderLength(header.data()), centralHeaderSize + 16);
    header[0] = 0;
    EXPECT_EQ(centralHeaderLength(header.data()), std::nullopt);
}

CDirectoryEntry entryAt(std::uint64_t offset, std::uint64_t compressedSize = 10)
{
    CDirectoryEntry entry;
    entry.localHeaderOffset = offset;
    entry.compressedSize = compressedSize;
    return entry;
}

// An entry may reach up to the next higher offset, or to the directory if there is none. Entries
// that share an offset get that offset as their limit, which leaves them no room. Limits are
// capped at the directory: two entries at 1200 get 1000, not 1200.
TEST(EntryLimitsTest, EachEntryEndsWhereTheNextRecordBeginsAndSharedRecordsGetNoRoom)
{
    struct Case {
        const char* what;
        std::vector<std::uint64_t> offsets;
        // In the order of `offsets`, not sorted: for {300, 0, 100} the first limit belongs to the
        // entry at 300, which is last in the file and so reaches to the directory at 1000.
        std::vector<std::uint64_t> limits;
    };
    const std::uint64_t directory = 1000;
    const Case cases[] = {
        {"in order", {0, 100, 300}, {100, 300, directory}},
        {"out of order", {300, 0, 100}, {directory, 100, 300}},
        {"two share a record", {0, 100, 100, 500}, {100, 100, 100, directory}},
        {"all share one record", {0, 0, 0}, {0, 0, 0}},
        {"one starts in the directory", {0, 1200}, {directory, directory}},
        {"two share a record beyond the directory", {0, 1200, 1200}, {directory, directory, directory}},
        {"none", {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<CDirectoryEntry> entries;
        for (std::uint64_t offset : c.offsets) entries.push_back(entryAt(offset));
        EXPECT_EQ(entryLimits(entries, directory), c.limits) << c.what;
    }
}

TEST(LocalHeaderMismatchTest, MethodCrcAndStoredSizesMustAgree)
{
    CDirectoryEntry entry;
    entry.method = methodDeflate;
    entry.crc = 0xAABBCCDD;
    entry.compressedSize = 100;
    entry.uncompressedSize = 300;
    // Agrees with the entry in every compared field. Each case changes a fresh copy, so a refusal
    // can come only from that change.
    CLocalHeader sound;
    sound.signature = localHeaderSignature;
    sound.method = methodDeflate;
    sound.crc = 0xAABBCCDD;
    sound.compressedSize = 100;
    sound.uncompressedSize = 300;
    sound.nameLength = 7; // names may differ; only the central one counts
    struct Case {
        const char* what;
        // A plain function pointer is enough because the lambdas capture nothing.
        void (*change)(CLocalHeader&);
        bool refused;
    };
    const Case cases[] = {
        {"sound", [](CLocalHeader&) {}, false},
        {"no signature", [](CLocalHeader& h) { h.signature = 0; }, true},
        {"another method", [](CLocalHeader& h) { h.method = methodStored; }, true},
        {"another CRC", [](CLocalHeader& h) { h.crc ^= 1; }, true},
        {"another size", [](CLocalHeader& h) { h.uncompressedSize = 301; }, true},
        {"sizes after the data", [](CLocalHeader& h) {
             // With this flag the CRC and sizes come after the data, so zeros in the header are no
             // disagreement. Sizes of 0xFFFFFFFF are likewise let through, as they stand for
             // values in the Zip64 field.
             h.flags = flagDataDescriptor;
             h.crc = 0;
             h.compressedSize = h.uncompressedSize = 0;
         }, false},
        {"sizes in the Zip64 field", [](CLocalHeader& h) { h.compressedSize = h.uncompressedSize = 0xFFFFFFFF; }, false},
    };
    for (const Case& c : cases) {
        CLocalHeader local = sound;
        c.change(local);
        // The function returns null for agreement and otherwise a pointer, so only its presence is
        // tested, not the reason it gives.
        EXPECT_EQ(localHeaderMismatch(entry, local) != nullptr, c.refused) << c.what;
    }
}

// The byte test lets the reader hand out a stored name as its cleaned path without cleaning it:
// where it says "clean", cleaning must give the very same bytes; it may send a name that needs
// no change the long way (a trailing DEL, say), never the other way round.
TEST(EntryNamesTest, ACleanASCIINameIsOneThatCleaningLeavesAsItIs)
{
    // Dots are unclean only as a whole path part: "..." and "..b" pass, "." and ".." do not. A tab
    // or space is accepted inside a name but not at its edge. Empty parts, backslashes, colons and
    // non-ASCII bytes also send a name the long way.
    const struct {
        const char* name;
        bool clean;
    } cases[] = {
        {"a", true}, {"dir/sub/file.txt", true}, {"a b/c d", true}, {"x\tinside", true},
        {"...", true}, {".a/..b/c..", true}, {"a.", true}, {"~/x", true},
        {"", false}, {"/abs", false}, {"a/", false}, {"a//b", false}, {"./a", false},
        {"a/./b", false}, {"a/..", false}, {"../a", false}, {".", false}, {"..", false},
        {" lead", false}, {"trail ", false}, {"\ttab", false}, {"a\\b", false}, {"c:x", false},
        {"a:b/c", false}, {"caf\xc3\xa9", false}, {"\x7f", false}, {"\x01a", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isCleanASCIIName(c.name), c.clean) << "'" << c.name << "'";
        // Only clean names are compared with the result of real cleaning. For the others the test
        // makes no claim, since some of them may come through cleaning unchanged.
        if (c.clean) {
            EXPECT_EQ(entryNameToURI(decodeEntryName(c.name)).getPath().toUTF8(), c.name);
        }
    }
}

} // namespace
