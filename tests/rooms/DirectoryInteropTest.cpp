// The directory reader on archives that the tools in the wild write, checked against Python's
// zipfile listing of the same file: names, sizes, CRCs, local header offsets and the comment.

#include <archive/format/ArchiveBytes_p.h>
#include <archive/format/Bytes_p.h>
#include <archive/format/DirectoryReader_p.h>
#include <archive/format/Records_p.h>

#include <tests/support/TestSupport.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace tessim::detail::format;
using tessim::test::Bytes;
using tessim::test::TempDir;

struct InteropCase {
    const char* what;
    /// The tools the command needs besides sh and python3.
    std::vector<std::string> tools;
    /// Makes `archive.zip` in a directory that holds the files of makeSources().
    std::string command;
    /// The archive holds bytes in front that its offsets do not count.
    bool unadjustedPrefix;
    /// The tool writes Zip64 end records.
    bool zip64Records = false;
};

void PrintTo(const InteropCase& c, std::ostream* out)
{
    *out << c.what;
}

/// A text that deflates, random bytes, an empty file, a directory and a non-ASCII name; a stub
/// to put in front.
void makeSources(const TempDir& dir)
{
    using namespace tessim::test;
    std::string text;
    for (int i = 0; i < 200; ++i) text += "central directory line " + std::to_string(i) + "\n";
    run("mkdir -p " + shellQuote(dir.file("sub/deeper")));
    writeText(dir.file("notes.txt"), text);
    writeBytes(dir.file("sub/data.bin"), randomBytes(5000, 11));
    writeText(dir.file("sub/empty"), "");
    writeText(dir.file("gr\xC3\xBC\xC3\x9F" "e.txt"), "hello\n");
    writeBytes(dir.file("stub"), randomBytes(3000, 5));
}

const char* const pythonWriter = R"PY(
import sys, zipfile
with zipfile.ZipFile('archive.zip', 'w', zipfile.ZIP_DEFLATED) as z:
    z.write('notes.txt')
    with z.open('big/forced.bin', 'w', force_zip64=True) as f:
        f.write(open('sub/data.bin', 'rb').read())
    z.writestr('stored.txt', 'stored text', compress_type=zipfile.ZIP_STORED)
    z.writestr('dir/', '')
    z.comment = b'written by zipfile'
)PY";

/// One line per entry (name in hex, sizes, CRC, header offset), after a line with the comment
/// in hex and the entry count.
const char* const pythonLister = R"PY(
import sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
print(z.comment.hex(), len(z.infolist()))
for i in z.infolist():
    name = i.orig_filename.encode('utf-8' if i.flag_bits & 0x800 else 'cp437')
    print(name.hex(), i.file_size, i.compress_size, i.CRC, i.header_offset)
)PY";

std::string hex(std::string_view bytes)
{
    std::string out;
    char digits[3];
    for (unsigned char byte : bytes) {
        std::snprintf(digits, sizeof digits, "%02x", byte);
        out += digits;
    }
    return out;
}

/// The directory in the lister's words.
std::string listing(const CCentralDirectory& directory)
{
    std::ostringstream out;
    out << hex(directory.archiveComment) << ' ' << directory.entries.size() << '\n';
    for (const CDirectoryEntry& entry : directory.entries)
        out << hex(directory.name(entry)) << ' ' << entry.uncompressedSize << ' ' << entry.compressedSize << ' '
            << entry.crc << ' ' << entry.localHeaderOffset << '\n';
    return out.str();
}

class DirectoryInteropTest : public testing::TestWithParam<InteropCase> {};

TEST_P(DirectoryInteropTest, AgreesWithPythonsListing)
{
    using namespace tessim::test;
    const InteropCase& c = GetParam();
    std::vector<std::string> tools = c.tools;
    tools.push_back("python3");
    for (const std::string& tool : tools)
        if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed";

    TempDir dir;
    makeSources(dir);
    writeText(dir.file("writer.py"), pythonWriter);
    writeText(dir.file("lister.py"), pythonLister);
    ASSERT_EQ(runOrFail(c.command, dir.path()).exitCode, 0) << c.what;
    const CommandResult expected = runOrFail("python3 lister.py archive.zip", dir.path());
    ASSERT_EQ(expected.exitCode, 0);

    const Bytes bytes = readBytes(dir.file("archive.zip"));
    CMemoryArchiveBytes archive(bytes.data(), bytes.size());
    const CDirectoryResult result = readCentralDirectory(archive);
    ASSERT_TRUE(result.ok()) << c.what << ": " << result.error;
    EXPECT_EQ(listing(result.directory), expected.output) << c.what;
    EXPECT_EQ(result.directory.prefixLength != 0, c.unadjustedPrefix) << c.what;
    EXPECT_EQ(result.directory.zip64, c.zip64Records) << c.what;
    for (const CDirectoryEntry& entry : result.directory.entries) {
        ASSERT_LE(entry.localHeaderOffset + 4, bytes.size());
        EXPECT_EQ(littleEndian(bytes.data() + entry.localHeaderOffset, 4), localHeaderSignature)
            << c.what << ": " << result.directory.name(entry);
    }
}

const std::string zipSources = "notes.txt sub gr\xC3\xBC\xC3\x9F" "e.txt";

INSTANTIATE_TEST_SUITE_P(
    Tools, DirectoryInteropTest,
    testing::Values(
        InteropCase{"Info-ZIP zip", {"zip"}, "zip -q -r archive.zip " + zipSources, false},
        InteropCase{"Info-ZIP zip with a comment", {"zip"},
                    "zip -q -r a.zip " + zipSources + " && echo 'an archive comment' | zip -q -z a.zip && mv a.zip archive.zip",
                    false},
        InteropCase{"Info-ZIP zip, Zip64 forced", {"zip"}, "zip -q -fz -r archive.zip " + zipSources, false, true},
        InteropCase{"Info-ZIP zip to a pipe", {"zip"}, "zip -q -r - " + zipSources + " > archive.zip", false},
        InteropCase{"a stub in front", {"zip"}, "zip -q -r a.zip " + zipSources + " && cat stub a.zip > archive.zip",
                    true},
        InteropCase{"a stub in front, zip -A", {"zip"},
                    "zip -q -r a.zip " + zipSources + " && cat stub a.zip > archive.zip && zip -q -A archive.zip", false},
        InteropCase{"a stub in front of Zip64", {"zip"},
                    "zip -q -fz -r a.zip " + zipSources + " && cat stub a.zip > archive.zip", true, true},
        InteropCase{"Python's zipfile, one entry forced to Zip64", {}, "python3 writer.py", false},
        InteropCase{"Python's zipfile behind a stub", {}, "python3 writer.py && mv archive.zip a.zip && cat stub a.zip > archive.zip", true},
        InteropCase{"7-Zip", {"7zz"}, "7zz a -tzip -bd archive.zip " + zipSources + " >/dev/null", false},
        InteropCase{"bsdtar", {"bsdtar"}, "bsdtar --format zip -cf archive.zip " + zipSources, false},
        InteropCase{"bsdtar, stored", {"bsdtar"},
                    "bsdtar --format zip --options zip:compression=store -cf archive.zip " + zipSources, false}));

} // namespace
