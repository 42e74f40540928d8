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

} // namespace
