// The writing side of the compatibility layer over the system's minizip, through its own
// interface: entries of every kind written with CCurrentEntry on a real file, then the bytes
// checked by the format room's directory reader and layout checks. What is checked is what
// minizip 1.1 gets wrong on its own: with the Zip64 option each local header carries a Zip64
// field that its central header lacks, with another version needed.

#include <archive/MiniZipIO.h>
#include <archive/compat/FileTracker_p.h>
#include <archive/compat/ZipCompat_p.h>
#include <archive/crypto/SecretBytes_p.h>
#include <archive/format/ArchiveBytes_p.h>
#include <archive/format/DirectoryReader_p.h>
#include <archive/format/Headers_p.h>
#include <archive/format/Layout_p.h>
#include <archive/format/Records_p.h>

#include <framework/LocalFileSystem.h>

#include <tests/support/TestSupport.h>

#include <gtest/gtest.h>

#include <zip.h>

#include <string>
#include <vector>

namespace {

using namespace tessim::detail;
using tessim::test::Bytes;
using tessim::test::TempDir;

/// One entry as the writer or a future caller may open it.
struct EntryCase {
    const char* name;
    int method;
    int level;
    const char* password; ///< empty: none
    Bytes data;
    /// Extra fields of the caller's own, the same in both headers.
    Bytes callersExtra;
    int zip64;
};

/// An extended-timestamp field with a modification time, as a caller gives it.
Bytes timestampField()
{
    return {0x55, 0x54, 5, 0, 1, 0x10, 0x20, 0x30, 0x40};
}

std::vector<EntryCase> entryCases()
{
    return {
        {"deflated.txt", Z_DEFLATED, 6, "", tessim::test::compressibleBytes(50000, 1), {}, 1},
        {"stored.bin", 0, 0, "", tessim::test::randomBytes(3000, 2), {}, 1},
        {"encrypted.txt", Z_DEFLATED, 9, "pw", tessim::test::compressibleBytes(7000, 3), {}, 1},
        {"empty", Z_DEFLATED, 6, "", {}, {}, 1},
        {"timestamped.txt", Z_DEFLATED, 1, "", tessim::test::toBytes("with a field of its caller's"), timestampField(), 1},
        {"without-zip64.txt", Z_DEFLATED, 6, "", tessim::test::toBytes("no Zip64 option"), {}, 0},
    };
}

/// Writes the cases into a new archive at `path` through the layer, as the writer does.
void writeCases(const TempDir& dir, const std::string& name, const std::vector<EntryCase>& cases)
{
    vesk::P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    tessim::CMiniZipIO io(fileSystem.get());
    CFileTracker tracker(io);
    zipcompat::CCurrentEntry entry(tracker);
    const std::string uri = dir.uri(name).toString(true).toUTF8();
    zipFile handle = ::zipOpen2_64(uri.c_str(), APPEND_STATUS_CREATE, nullptr, tracker.getFuncs());
    ASSERT_NE(handle, nullptr);
    for (const EntryCase& c : cases) {
        SCOPED_TRACE(c.name);
        const zip_fileinfo info{};
        const crypto::CSecretBytes secret = *c.password ? crypto::CSecretBytes(vesk::String(c.password))
                                                        : crypto::CSecretBytes();
        const void* extra = c.callersExtra.empty() ? nullptr : c.callersExtra.data();
        const auto extraSize = static_cast<uInt>(c.callersExtra.size());
        ASSERT_EQ(entry.zipOpenNewFileInZip4_64(handle, c.name, &info, extra, extraSize, extra, extraSize, "",
                                                c.method, c.level, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                                Z_DEFAULT_STRATEGY, *c.password ? &secret : nullptr, 0,
                                                11u << 8, format::flagUTF8Name, c.zip64),
                  ZIP_OK);
        ASSERT_EQ(entry.zipWriteInFileInZip(handle, c.data.data(), static_cast<unsigned>(c.data.size())), ZIP_OK);
        ASSERT_EQ(entry.zipCloseFileInZip(handle), ZIP_OK);
    }
    ASSERT_EQ(entry.zipClose(handle, ""), ZIP_OK);
    ASSERT_EQ(tracker.closeFile(), 0);
}

TEST(ZipCompatHeaders, BothHeadersOfEveryEntryHoldTheSameExtraBytesAndVersion)
{
    TempDir dir;
    const std::vector<EntryCase> cases = entryCases();
    writeCases(dir, "a.zip", cases);
    const Bytes bytes = tessim::test::readBytes(dir.file("a.zip"));

    format::CMemoryArchiveBytes archive(bytes.data(), bytes.size());
    const format::CDirectoryResult result = format::readCentralDirectory(archive);
    ASSERT_TRUE(result.ok()) << result.error;
    const format::CCentralDirectory& directory = result.directory;
    ASSERT_EQ(directory.entries.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const EntryCase& c = cases[i];
        const format::CDirectoryEntry& entry = directory.entries[i];
        SCOPED_TRACE(c.name);
        ASSERT_EQ(std::string(directory.name(entry)), c.name);
        ASSERT_LE(entry.localHeaderOffset + format::localHeaderSize, bytes.size());
        const unsigned char* local = bytes.data() + entry.localHeaderOffset;
        const format::CLocalHeader header = format::readLocalHeader(local);
        // The reader's own checks of a local header against its central one.
        const char* mismatch = format::localHeaderMismatch(entry, header);
        EXPECT_EQ(mismatch, nullptr) << mismatch;

        EXPECT_EQ(header.versionNeeded, entry.versionNeeded);
        EXPECT_EQ(entry.versionNeeded, format::versionDeflate);
        ASSERT_LE(entry.localHeaderOffset + format::localHeaderSize + header.nameLength + header.extraLength, bytes.size());
        const std::string localExtra(reinterpret_cast<const char*>(local) + format::localHeaderSize + header.nameLength,
                                     header.extraLength);
        EXPECT_EQ(localExtra, std::string(directory.extra(entry)));

        // The caller's fields first, as given; then, with the Zip64 option, the 20 bytes that
        // minizip kept for a Zip64 field, a growth hint now that the entry needs none.
        const std::string callers(c.callersExtra.begin(), c.callersExtra.end());
        ASSERT_EQ(localExtra.substr(0, callers.size()), callers);
        const std::string rest = localExtra.substr(callers.size());
        if (c.zip64 != 0) {
            ASSERT_EQ(rest.size(), 20u);
            EXPECT_EQ(rest.substr(0, 6), std::string("\x20\xa2\x10\x00\x28\xa0", 6));
        } else {
            EXPECT_EQ(rest, "");
        }
        EXPECT_EQ(entry.zip64Defect, nullptr);
        EXPECT_EQ(entry.uncompressedSize, c.data.size());
    }
    if (tessim::test::haveTool("unzip")) {
        const tessim::test::CommandResult unzip =
            tessim::test::run("unzip -tq -P pw " + tessim::test::shellQuote(dir.file("a.zip")));
        EXPECT_EQ(unzip.exitCode, 0) << unzip.output;
    }
}

/// The little-endian field of `width` bytes at `at`.
std::uint64_t fieldAt(const Bytes& bytes, std::size_t at, int width)
{
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = value << 8 | bytes[at + static_cast<std::size_t>(i)];
    return value;
}

void putField(Bytes& bytes, std::size_t at, int width, std::uint64_t value)
{
    for (int i = 0; i < width; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<unsigned char>(value >> (8 * i));
}

/// An entry of 4 GiB and more leaves its central header as minizip finishes it: the growth hint
/// given when it was opened, then minizip's Zip64 field with the size that reached 4 GiB, marked
/// in the header. Made here on a small entry (an archive of 4 GiB takes minutes; the "large"
/// writer test writes one): completing the archive replaces both with one Zip64 field holding
/// both sizes, as the local header of such an entry has them, and writes the directory and its
/// end record anew; the other entries stay as they were.
TEST(ZipCompatHeaders, AnEntryOf4GiBGetsTheZip64FieldOfItsLocalHeaderInItsCentralHeader)
{
    TempDir dir;
    const std::vector<EntryCase> cases = entryCases();
    writeCases(dir, "a.zip", cases);
    const Bytes original = tessim::test::readBytes(dir.file("a.zip"));
    format::CMemoryArchiveBytes originalBytes(original.data(), original.size());
    const format::CDirectoryResult before = format::readCentralDirectory(originalBytes);
    ASSERT_TRUE(before.ok()) << before.error;
    const std::size_t directoryStart = before.directory.directoryStart;
    constexpr std::size_t target = 4; // timestamped.txt: a field of the caller's before the hint

    // minizip's central header for it: uncompressed size marked, its Zip64 field after the hint.
    Bytes forged(original.begin(), original.begin() + static_cast<std::ptrdiff_t>(directoryStart));
    std::size_t forgedHeaderAt = 0;
    for (std::size_t i = 0; i < before.directory.entries.size(); ++i) {
        const format::CDirectoryEntry& entry = before.directory.entries[i];
        const std::size_t at = directoryStart + entry.headerOffset;
        const std::size_t length = format::centralHeaderSize + entry.nameLength + entry.extraLength + entry.commentLength;
        Bytes header(original.begin() + static_cast<std::ptrdiff_t>(at),
                     original.begin() + static_cast<std::ptrdiff_t>(at + length));
        if (i == target) {
            putField(header, 24, 4, 0xFFFFFFFF);
            putField(header, 30, 2, entry.extraLength + 12u);
            const Bytes zip64 = {1, 0, 8, 0, static_cast<unsigned char>(entry.uncompressedSize), 0, 0, 0, 0, 0, 0, 0};
            header.insert(header.begin() + static_cast<std::ptrdiff_t>(format::centralHeaderSize + entry.nameLength + entry.extraLength),
                          zip64.begin(), zip64.end());
            forgedHeaderAt = forged.size();
        }
        forged.insert(forged.end(), header.begin(), header.end());
    }
    Bytes end(original.end() - 22, original.end());
    putField(end, 12, 4, forged.size() - directoryStart);
    forged.insert(forged.end(), end.begin(), end.end());
    tessim::test::writeBytes(dir.file("a.zip"), forged);
    ASSERT_EQ(fieldAt(forged, forgedHeaderAt + 24, 4), 0xFFFFFFFFu);

    vesk::P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    {
        vesk::P<vesk::IInOutStream> file = fileSystem->openStream(
            dir.uri("a.zip"), vesk::IFileSystem::AccessReadWrite, vesk::IFileSystem::OptionNone);
        file->setPosition(static_cast<std::int64_t>(forged.size())); // where minizip left it
        ASSERT_TRUE(zipcompat::completeArchive(*file, true, {}));
        file->close();
    }

    const Bytes joined = tessim::test::readBytes(dir.file("a.zip"));
    format::CMemoryArchiveBytes joinedBytes(joined.data(), joined.size());
    const format::CDirectoryResult after = format::readCentralDirectory(joinedBytes);
    ASSERT_TRUE(after.ok()) << after.error;
    EXPECT_EQ(after.directory.trailingBytes, 0u);
    ASSERT_EQ(after.directory.entries.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const format::CDirectoryEntry& entry = after.directory.entries[i];
        EXPECT_EQ(entry.zip64Defect, nullptr);
        EXPECT_EQ(entry.uncompressedSize, cases[i].data.size());
        EXPECT_EQ(entry.compressedSize, before.directory.entries[i].compressedSize);
        const std::string extra(after.directory.extra(entry));
        if (i != target) {
            EXPECT_EQ(extra, std::string(before.directory.extra(before.directory.entries[i])));
            continue;
        }
        // The caller's field, then one Zip64 field with both sizes, both marked in the header.
        const std::size_t headerAt = directoryStart + entry.headerOffset;
        EXPECT_EQ(fieldAt(joined, headerAt + 20, 4), 0xFFFFFFFFu);
        EXPECT_EQ(fieldAt(joined, headerAt + 24, 4), 0xFFFFFFFFu);
        const Bytes timestamp = timestampField();
        ASSERT_EQ(extra.size(), timestamp.size() + 20);
        EXPECT_EQ(extra.substr(0, timestamp.size()), std::string(timestamp.begin(), timestamp.end()));
        EXPECT_EQ(extra.substr(timestamp.size(), 4), std::string("\x01\x00\x10\x00", 4));
    }
    if (tessim::test::haveTool("unzip")) {
        const tessim::test::CommandResult unzip =
            tessim::test::run("unzip -tq -P pw " + tessim::test::shellQuote(dir.file("a.zip")));
        EXPECT_EQ(unzip.exitCode, 0) << unzip.output;
    }
}

/// minizip counts entries in 16 bits and writes no Zip64 end records below 4 GiB: for 65 535
/// entries and more, completing the archive adds them, in front of the end record and the
/// archive comment that it wrote, so that readers find the true count and the comment alike.
TEST(ZipCompatEndRecords, ManyEntriesGetZip64EndRecordsInFrontOfTheComment)
{
    TempDir dir;
    constexpr std::size_t count = 65536;
    const char* const comment = "the archive's own comment";
    vesk::P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    tessim::CMiniZipIO io(fileSystem.get());
    CFileTracker tracker(io);
    zipcompat::CCurrentEntry entry(tracker);
    const std::string uri = dir.uri("many.zip").toString(true).toUTF8();
    zipFile handle = ::zipOpen2_64(uri.c_str(), APPEND_STATUS_CREATE, nullptr, tracker.getFuncs());
    ASSERT_NE(handle, nullptr);
    const zip_fileinfo info{};
    for (std::size_t i = 0; i < count; ++i) {
        const std::string name = "e" + std::to_string(i);
        ASSERT_EQ(entry.zipOpenNewFileInZip4_64(handle, name.c_str(), &info, nullptr, 0, nullptr, 0, "", 0, 0, 0,
                                                -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0,
                                                11u << 8, format::flagUTF8Name, 1),
                  ZIP_OK);
        ASSERT_EQ(entry.zipCloseFileInZip(handle), ZIP_OK);
    }
    ASSERT_EQ(entry.zipClose(handle, comment), ZIP_OK);
    vesk::IInOutStream* file = tracker.getHeldStream();
    ASSERT_NE(file, nullptr);
    ASSERT_TRUE(zipcompat::completeArchive(*file, entry.hasZip64Entries(), entry.getMethodMarks()));
    ASSERT_EQ(tracker.closeFile(), 0);

    const Bytes bytes = tessim::test::readBytes(dir.file("many.zip"));
    format::CMemoryArchiveBytes archive(bytes.data(), bytes.size());
    const format::CDirectoryResult result = format::readCentralDirectory(archive);
    ASSERT_TRUE(result.ok()) << result.error;
    EXPECT_TRUE(result.directory.zip64);
    EXPECT_EQ(result.directory.entries.size(), count);
    EXPECT_EQ(result.directory.archiveComment, comment);
    EXPECT_EQ(result.directory.trailingBytes, 0u);
    if (tessim::test::haveTool("python3")) {
        const tessim::test::CommandResult python = tessim::test::run(
            "python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); print(len(z.infolist()), z.comment.decode())\" "
            + tessim::test::shellQuote(dir.file("many.zip")));
        EXPECT_EQ(python.output, std::to_string(count) + " " + comment + "\n");
    }
}

} // namespace
