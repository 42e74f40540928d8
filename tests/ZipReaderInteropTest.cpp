// Archives written by tools that no one here wrote — Info-ZIP zip, 7-Zip, bsdtar and Python's
// zipfile — read entry by entry: names, sizes, times and data must be what the tool was given.

#include "ZipReaderFixtures.h"

#include <archive/ZipReader.h>
#include <archive/ZipWriter.h>

#include <framework/LocalFileSystem.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace tessim::test {
namespace {

using vesk::CTimeFields;
using vesk::IInStream;
using vesk::P;

// The name holds one non-ASCII letter as the two bytes C3 A9. A hex escape takes in as many hex
// digits as follow it, so the dot is what ends the second one; a name going on with a letter from
// a to f would need the literal split there.
const char* const utf8Name = "dir/caf\xc3\xa9.txt";

/// The files every tool archives, by relative path.
std::map<std::string, Bytes> sourceFiles()
{
    // Called once to write the files and again to get the expected data, so the generated content
    // has to be the same for the same arguments. The set covers data that deflate cannot shrink,
    // data that it can, a file in a subdirectory with a non-ASCII name, and a file of no bytes.
    // The map also fixes the order in which the files are written, by path.
    return {{"big.bin", randomBytes(300000, 11)},
            {"text.txt", compressibleBytes(60000, 12)},
            {utf8Name, toBytes("a name in UTF-8")},
            {"empty", {}}};
}

/// Every file's time; the tools run with TZ=UTC, so the DOS time they store is this one.
const char* const sourceTime = "2020-02-29 13:37:42";
// Must be the same moment as sourceTime. The seconds are even because DOS time counts them in
// twos: 42 is stored as 21 and comes back as 42, while 43 would come back as 42 and fail the
// comparison. The day is a leap day, so the date fields are tried at 29 February too.
const CTimeFields storedTime(2020, 2, 29, 13, 37, 42, 0.0, 0, false);

// One row of the table of tools below. The last two members have defaults, so a row for an
// unencrypted or traditionally encrypted archive in the tool's own method can stop after the
// password.
struct ToolCase {
    const char* label;
    const char* tool;
    /// Run in the source directory; writes ../out.zip.
    const char* command;
    // Empty for an archive that is not encrypted; the test hands it to openReader either way. It
    // has to match the password spelled out in the command, since nothing derives one from the
    // other.
    const char* password;
    /// The method that text.txt must be stored with, checked with Python's zipfile so that a
    /// tool that quietly fell back to another method does not pass; 0 for the tool's default.
    unsigned method = 0;
    /// The archive is AES-encrypted: it needs a build with a crypto backend.
    bool aes = false;
};

// Tested with a plain if and not with the preprocessor, so the AES tests are compiled in every
// build and a build without AES skips them at run time.
constexpr bool haveAes = TESSIM_TEST_HAVE_AES;

// GoogleTest finds this by the argument's namespace and prints a failing case by its label;
// without it the parameter would be shown as a dump of its bytes.
std::ostream& operator<<(std::ostream& out, const ToolCase& c)
{
    return out << c.label;
}

// Builds one archive per table row in a directory of its own. All of the setup is in SetUp, since
// a skip raised there keeps the test body from running.
class ToolArchiveTest : public ::testing::TestWithParam<ToolCase> {
protected:
    // The checks for the tool, the method and AES come before any file is written, so a build or
    // machine that cannot run the case leaves early. After that the order is fixed: write the
    // sources, set their times, archive them, and then look at the method that the tool really
    // used.
    void SetUp() override
    {
        TESSIM_REQUIRE_TOOL(GetParam().tool);
        if (GetParam().method != 0 && !buildReads(GetParam().method))
            GTEST_SKIP() << "this build reads no method " << GetParam().method;
        if (GetParam().aes && !haveAes) GTEST_SKIP() << "this build has no AES";
        for (const auto& [path, data] : sourceFiles()) {
            writeBytes(dir.file("src/" + path), data);
            // Has to follow the write, which sets the modification time to now. The same time zone
            // is used here as for the tool, so local time and UTC agree and the stored DOS time
            // needs no shift.
            runOrFail("TZ=UTC touch -d " + shellQuote(sourceTime) + " " + shellQuote(dir.file("src/" + path)));
        }
        // The shell gives the TZ assignment only to the first program of a command chained with
        // &&. In a row with several steps, the program that records the files' times must
        // therefore come first.
        runOrFail(std::string("TZ=UTC ") + GetParam().command, dir.file("src"));
        // Python exits with the value of the comparison: if 12 is asked for and the entry has 8,
        // the comparison is True, the exit status is 1 and the run counts as failed; if they
        // match, False gives status 0. Only the directory is read, so no password is needed for
        // the encrypted rows. The check looks at text.txt because it is large and compressible,
        // while a tool may choose to store a random or tiny file.
        if (GetParam().method != 0)
            runOrFail("python3 -c \"import sys, zipfile; "
                      "sys.exit(zipfile.ZipFile('out.zip').getinfo('text.txt').compress_type != "
                      + std::to_string(GetParam().method) + ")\"",
                      dir.path());
    }

    // Sources go under src and the archive beside it, so a tool that archives "." does not pick up
    // its own output.
    TempDir dir;
};

// Reads the archive in two ways: first in the archive's order, crossing each file off the expected
// map, then by looking up each path. The first pass finds missing, surplus and altered entries;
// the second shows that the lookup by name leads to the same data.
TEST_P(ToolArchiveTest, ReadsEveryEntryAsTheToolWroteIt)
{
    P<CZipReader> reader = openReader(dir, "out.zip", GetParam().password);
    // A working copy that shrinks as entries turn up, so whatever is left at the end was missing
    // from the archive.
    std::map<std::string, Bytes> expected = sourceFiles();
    std::size_t files = 0;
    for (const SeenEntry& entry : readAllEntries(*reader, 5000)) {
        const auto file = expected.find(entry.path);
        if (file == expected.end()) {
            // Directory entries ("dir/", and "./" from bsdtar, which cleans to "_").
            EXPECT_TRUE(entry.path == "dir" || entry.path == "_") << entry.path;
            EXPECT_EQ(entry.uncompressedSize, 0) << entry.path;
            EXPECT_TRUE(entry.data.empty()) << entry.path;
            continue;
        }
        ++files;
        EXPECT_EQ(entry.data, file->second) << entry.path;
        EXPECT_EQ(entry.uncompressedSize, static_cast<std::int64_t>(file->second.size())) << entry.path;
        EXPECT_GE(entry.compressedSize, 0) << entry.path;
        // Checked for files alone: SetUp sets no time on directories, so theirs is whenever they
        // were made.
        EXPECT_EQ(entry.time, storedTime) << entry.path;
        // Once erased, a path that came a second time would no longer be found here and would fall
        // into the directory branch, where its name fails the check.
        expected.erase(file);
    }
    EXPECT_EQ(files, 4u);
    EXPECT_TRUE(expected.empty()) << "missing: " << (expected.empty() ? "" : expected.begin()->first);

    // Every file is found by name too.
    for (const auto& [path, data] : sourceFiles()) {
        // The path is passed as a component of its own, with the others left null. The reader is
        // still where the first pass left it, so a lookup must find entries that lie before that
        // point. A miss ends the test, because opening the current entry after it would say
        // nothing about this path.
        ASSERT_TRUE(reader->tryGoToFile(vesk::CURI(vesk::String(), vesk::String(path), nullptr, nullptr,
                                                   nullptr, -1, nullptr, nullptr)))
            << path;
        EXPECT_EQ(readToEnd(*reader->openCurrentFileStream(), 65536), data) << path;
    }
}

// Labels become part of the test names, so they must be unique and hold only letters, digits and
// underscores. The longest-comment row relies on zip writing no comment: the archive then ends in
// the two-byte comment length, which becomes 65535 before as many bytes are added, and the 22-byte
// end record starts 65557 bytes before the end of the file. In the stub rows all data moves back
// by 4000 bytes, so recorded offsets are 4000 too small until zip -A corrects them. The zstd row
// gathers an entry's data and compresses it whole when flushed.
INSTANTIATE_TEST_SUITE_P(
    Tools, ToolArchiveTest,
    ::testing::Values(ToolCase{"InfoZip", "zip", "zip -q -r ../out.zip .", ""},
                      ToolCase{"InfoZipStored", "zip", "zip -q -0 -r ../out.zip .", ""},
                      ToolCase{"InfoZipEncrypted", "zip", "zip -q -r -P secret ../out.zip .", "secret"},
                      ToolCase{"SevenZip", "7zz", "7zz a -tzip ../out.zip . >/dev/null", ""},
                      ToolCase{"SevenZipZipCrypto", "7zz",
                               "7zz a -tzip -mem=ZipCrypto -psecret ../out.zip . >/dev/null", "secret"},
                      // AE-2 (no CRC) from 7-Zip, deflated and stored; AE-1 (with CRC) from
                      // bsdtar for all but the smallest entries, with data descriptors.
                      ToolCase{"SevenZipAes256", "7zz", "7zz a -tzip -mem=AES256 -psecret ../out.zip . >/dev/null",
                               "secret", 0, true},
                      ToolCase{"SevenZipAes192Stored", "7zz",
                               "7zz a -tzip -mem=AES192 -mx=0 -psecret ../out.zip . >/dev/null", "secret", 0, true},
                      ToolCase{"SevenZipAes128", "7zz", "7zz a -tzip -mem=AES128 -psecret ../out.zip . >/dev/null",
                               "secret", 0, true},
                      ToolCase{"BsdtarAes256", "bsdtar",
                               "bsdtar --format zip --options zip:encryption=aes256 --passphrase secret "
                               "-cf ../out.zip .",
                               "secret", 0, true},
                      ToolCase{"BsdtarAes128Stored", "bsdtar",
                               "bsdtar --format zip --options zip:encryption=aes128,zip:compression=store "
                               "--passphrase secret -cf ../out.zip .",
                               "secret", 0, true},
                      ToolCase{"Bsdtar", "bsdtar", "bsdtar --format zip -cf ../out.zip .", ""},
                      ToolCase{"BsdtarStored", "bsdtar",
                               "bsdtar --format zip --options zip:compression=store -cf ../out.zip .", ""},
                      // The longest archive comment that the format allows, after the end record.
                      ToolCase{"InfoZipLongestComment", "zip",
                               "zip -q -r ../out.zip . && python3 -c \"d = bytearray(open('../out.zip', 'rb').read()); "
                               "d[-2:] = (65535).to_bytes(2, 'little'); "
                               "open('../out.zip', 'wb').write(bytes(d) + b'#' * 65535)\" && unzip -tq ../out.zip",
                               ""},
                      // A self-extractor's stub in front, with the offsets left as they were, and
                      // adjusted by zip -A.
                      ToolCase{"StubInFront", "zip",
                               "zip -q -r ../a.zip . && (head -c 4000 /dev/urandom; cat ../a.zip) > ../out.zip", ""},
                      ToolCase{"StubInFrontAdjusted", "zip",
                               "zip -q -r ../a.zip . && (head -c 4000 /dev/urandom; cat ../a.zip) > ../out.zip "
                               "&& zip -q -A ../out.zip",
                               ""},
                      // Every entry in Zip64 form, behind a stub whose length its offsets do not count.
                      ToolCase{"PythonZip64StubInFront", "python3",
                               "python3 -c \"import zipfile, os; z = zipfile.ZipFile('../a.zip', 'w'); "
                               "paths = [os.path.join(r, f)[2:] for r, d, fs in os.walk('.') for f in fs]; "
                               "[(lambda h: (h.write(open(p, 'rb').read()), h.close()))(z.open("
                               "zipfile.ZipInfo.from_file(p, p), 'w', force_zip64=True)) for p in paths]; "
                               "z.close()\" && (head -c 4000 /dev/urandom; cat ../a.zip) > ../out.zip",
                               ""},
                      // The methods beyond deflate, as each tool that writes them here does.
                      ToolCase{"SevenZipBzip2", "7zz", "7zz a -tzip -mm=BZip2 ../out.zip . >/dev/null", "", 12},
                      ToolCase{"SevenZipBzip2ZipCrypto", "7zz",
                               "7zz a -tzip -mm=BZip2 -mem=ZipCrypto -psecret ../out.zip . >/dev/null", "secret", 12},
                      // 7-Zip's LZMA entries end in the end marker and set flag bit 1.
                      ToolCase{"SevenZipLzma", "7zz", "7zz a -tzip -mm=LZMA ../out.zip . >/dev/null", "", 14},
                      ToolCase{"SevenZipLzmaUltra", "7zz", "7zz a -tzip -mm=LZMA -mx=9 ../out.zip . >/dev/null", "", 14},
                      ToolCase{"SevenZipXz", "7zz", "7zz a -tzip -mm=Xz ../out.zip . >/dev/null", "", 95},
                      ToolCase{"InfoZipBzip2", "zip", "zip -q -r -Z bzip2 ../out.zip .", "", 12},
                      ToolCase{"InfoZipBzip2Encrypted", "zip", "zip -q -r -Z bzip2 -P secret ../out.zip .", "secret", 12},
                      // Nothing here writes zstd entries on its own (bsdtar 3.6.2 writes only
                      // stored and deflate, Python 3.11 has no zstd): Python's zipfile writes the
                      // archive and the zstd tool compresses each entry.
                      ToolCase{"PythonWithZstdTool", "zstd", "python3 -c \"\n"
                               "import os, subprocess, zipfile\n"
                               "class ZstdTool:\n"
                               "    def __init__(self): self.parts = []\n"
                               "    def compress(self, data): self.parts.append(data); return b''\n"
                               "    def flush(self): return subprocess.run(['zstd', '-q', '-c', '-19'], "
                               "input=b''.join(self.parts), stdout=subprocess.PIPE, check=True).stdout\n"
                               "get, check = zipfile._get_compressor, zipfile._check_compression\n"
                               "zipfile._get_compressor = lambda kind, level=None: ZstdTool() if kind == 93 "
                               "else get(kind, level)\n"
                               "zipfile._check_compression = lambda kind: None if kind == 93 else check(kind)\n"
                               "with zipfile.ZipFile('../out.zip', 'w') as z:\n"
                               "    for root, dirs, files in os.walk('.'):\n"
                               "        for f in files:\n"
                               "            p = os.path.join(root, f)[2:]\n"
                               "            z.write(p, p, compress_type=93)\n"
                               "\"",
                               "", 93}),
    [](const ::testing::TestParamInfo<ToolCase>& info) { return std::string(info.param.label); });

// --- Encryption ---

class EncryptedArchiveTest : public ::testing::Test {
protected:
    // Writes the shared source files and runs the command in their directory. The command must
    // write ../out.zip, the name that the tests open and that opening() puts into its text. No
    // times are set, as the tests built on this compare none. It can be called again within a
    // test, which rewrites the sources with the same content.
    void makeArchive(const std::string& tool, const std::string& command)
    {
        if (!haveTool(tool)) GTEST_SKIP() << tool << " is not installed";
        for (const auto& [path, data] : sourceFiles()) writeBytes(dir.file("src/" + path), data);
        runOrFail(command, dir.file("src"));
    }

    // Builds the text that describe() gives for a failed open: a file system error with the
    // reason, linked to an error that names the failing call, the archive's URI and the numeric
    // result. The URI is that of out.zip, so a test that opens an archive of another name has to
    // compare parts of the text instead.
    std::string opening(const std::string& message, int result, const std::string& reason) const
    {
        return "vesk::CFileSystemError problem 0 \"" + reason + "\" {} <- vesk::CError number -1 \"" + message +
            "\" {uri=" + uriText(dir, "out.zip") + ", result=" + std::to_string(result) + "}";
    }

    TempDir dir;
};

// Goes through the archive with a wrong password and accepts two outcomes for an entry with data:
// a refusal when it is opened, with the exact error text, or an exception while it is read. Data
// that reads to the end without an error is the failure looked for here.
TEST_F(EncryptedArchiveTest, AWrongPasswordFailsAtOpenNotWithGarbage)
{
    makeArchive("zip", "zip -q -r -P secret ../out.zip .");
    P<CZipReader> reader = openReader(dir, "out.zip", "wrong");
    const std::string wrong = opening("unzOpenCurrentFilePassword failed", -108, "The password is wrong for this entry.");
    int refusedAtOpen = 0;
    while (reader->nextFile()) {
        // The directory entry has no data to encrypt, so it opens whatever the password is and
        // proves nothing here.
        if (reader->getCurrentFileRelativeURI().getPath().toUTF8() == "dir") continue;
        // Declared outside the try block so that a stream whose password check happened to pass
        // can still be read below.
        P<IInStream> stream;
        try {
            stream = reader->openCurrentFileStream();
        } catch (const vesk::CError& e) {
            EXPECT_EQ(describe(e), wrong);
            ++refusedAtOpen;
            continue;
        }
        // One wrong password in 256 passes the one-byte check; its data must not pass as good.
        // An empty entry has no data to tell by: it reads as empty, as with every tool.
        if (reader->getCurrentFileUncompressedSize() == 0) continue;
        // The kind of error is left open: bytes decrypted with the wrong keys may already break
        // the decoder, or may get as far as the CRC check.
        EXPECT_ANY_THROW(readToEnd(*stream, 65536)) << reader->getCurrentFileRelativeURI().getPath().toUTF8();
    }
    // The number refused can differ between runs, because the encryption header is partly random.
    // Three files have data, and all three get past the one-byte check only about once in 256 *
    // 256 * 256, or 16.8 million, runs.
    EXPECT_GE(refusedAtOpen, 1);
}

TEST_F(EncryptedArchiveTest, AnEncryptedEntryWithoutAPasswordIsRefused)
{
    makeArchive("7zz", "7zz a -tzip -mem=ZipCrypto -psecret ../out.zip . >/dev/null");
    P<CZipReader> reader = openReader(dir, "out.zip");
    ASSERT_TRUE(reader->tryGoToFile(vesk::CURI(vesk::String("text.txt"))));
    // With no password the error names unzOpenCurrentFile; with one, as in the wrong-password
    // test, it names unzOpenCurrentFilePassword. The text therefore also shows which way the
    // reader took.
    EXPECT_EQ(describeThrown([&] { reader->openCurrentFileStream(); }),
              opening("unzOpenCurrentFile failed", -106, "The entry is encrypted and no password was given."));
    // After the refusal the reader must still stand on an entry and be able to move to another, so
    // that a caller can skip what it cannot open.
    EXPECT_FALSE(reader->getCurrentFileRelativeURI().isEmpty());
    ASSERT_TRUE(reader->tryGoToFile(vesk::CURI(vesk::String("dir"))));
}

TEST_F(EncryptedArchiveTest, AESIsRefusedAndSaysSoWithoutACryptoBackend)
{
    // The reverse of the guard in the other AES tests: this one is for builds that have no
    // backend, so the refusal itself is what gets tested.
    if (haveAes) GTEST_SKIP() << "this build reads AES";
    makeArchive("7zz", "7zz a -tzip -mem=AES256 -psecret ../out.zip . >/dev/null");
    // The password is the right one, so the refusal can only come from the encryption method.
    P<CZipReader> reader = openReader(dir, "out.zip", "secret");
    ASSERT_TRUE(reader->tryGoToFile(vesk::CURI(vesk::String("text.txt"))));
    EXPECT_EQ(describeThrown([&] { reader->openCurrentFileStream(); }),
              opening("unzOpenCurrentFilePassword failed", -109,
                      "The entry is encrypted with AES (WinZip method 99), which is not supported; only "
                      "traditional PKWARE encryption is."));
    // The reader goes on: the unencrypted directory entry opens.
    ASSERT_TRUE(reader->tryGoToFile(vesk::CURI(vesk::String("dir"))));
    EXPECT_TRUE(readToEnd(*reader->openCurrentFileStream()).empty());
}

// A smaller row than ToolCase: the archives are all AES-encrypted with one password, and the tests
// look at refusals, so there is no password or method to choose.
struct AesToolCase {
    const char* label;
    const char* tool;
    /// Run in the source directory with the password "secret"; writes ../out.zip.
    const char* command;
};

std::ostream& operator<<(std::ostream& out, const AesToolCase& c)
{
    return out << c.label;
}

// Each tool appears once deflated and once stored, and once with a 128-bit and once with a 256-bit
// key. The key size changes the length of the salt in front of the data, and the method decides
// whether a decoder stands between the decrypted bytes and the caller.
const auto aesTools = ::testing::Values(
    AesToolCase{"SevenZipAes256", "7zz", "7zz a -tzip -mem=AES256 -psecret ../out.zip . >/dev/null"},
    AesToolCase{"SevenZipAes128Stored", "7zz", "7zz a -tzip -mem=AES128 -mx=0 -psecret ../out.zip . >/dev/null"},
    AesToolCase{"BsdtarAes256Stored", "bsdtar",
                "bsdtar --format zip --options zip:encryption=aes256,zip:compression=store --passphrase secret "
                "-cf ../out.zip ."},
    AesToolCase{"BsdtarAes128", "bsdtar",
                "bsdtar --format zip --options zip:encryption=aes128 --passphrase secret -cf ../out.zip ."});

// The base is already a GoogleTest fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class AesArchiveTest : public EncryptedArchiveTest, public ::testing::WithParamInterface<AesToolCase> {
protected:
    void SetUp() override
    {
        if (!haveAes) GTEST_SKIP() << "this build has no AES";
        makeArchive(GetParam().tool, GetParam().command);
    }

    // Chooses the call that the error names: the password variant when the reader was given a
    // password, right or wrong, and the plain one when it had none.
    std::string entryOpening(int result, const std::string& reason, bool withPassword = true) const
    {
        return opening(withPassword ? "unzOpenCurrentFilePassword failed" : "unzOpenCurrentFile failed", result,
                       reason);
    }

    /// The archive with one bit of big.bin's encrypted data flipped, as `name`.
    void writeAltered(const std::string& name, std::size_t intoData) const
    {
        Bytes bytes = readBytes(dir.file("out.zip"));
        // The first match is the name in the local header, which follows 30 fixed bytes. For
        // "big.bin" the header is at nameAt - 30 exactly. For "./big.bin" the match begins two
        // bytes into the name, so that position is two too far and the loop steps back until it
        // meets the signature.
        const std::size_t nameAt = findBytes(bytes, toBytes("big.bin"));
        ASSERT_NE(nameAt, std::string::npos);
        // The local header comes first; bsdtar's names start with "./".
        std::size_t header = nameAt - 30;
        while (header > 0 && fieldAt(bytes, header, 4) != 0x04034b50u) --header;
        ASSERT_EQ(fieldAt(bytes, header, 4), 0x04034b50u);
        // The data follows the fixed header, the name and the extra field, whose lengths are at
        // offsets 26 and 28. With a 7-byte name and an 11-byte extra field it starts 30 + 7 + 11 =
        // 48 bytes after the header. This data begins with the salt and the password verifier, and
        // intoData counts from there.
        const std::size_t data = header + 30 + fieldAt(bytes, header + 26, 2) + fieldAt(bytes, header + 28, 2);
        // Zip's AES runs in counter mode, so a changed bit of encrypted data changes the same bit
        // of the plain data and nothing else. The rest still decrypts as before, which is why the
        // decoder has no reason to object.
        bytes[data + intoData] ^= 0x10;
        writeBytes(dir.file(name), bytes);
    }
};

TEST_P(AesArchiveTest, AWrongOrMissingPasswordIsRefusedWhenTheEntryIsOpened)
{
    // Differs from the real password in the case of one letter, so a comparison or key derivation
    // that ignored case would show up here.
    P<CZipReader> wrong = openReader(dir, "out.zip", "Secret");
    int refused = 0;
    while (wrong->nextFile()) {
        const std::string path = wrong->getCurrentFileRelativeURI().getPath().toUTF8();
        // bsdtar leaves empty files unencrypted.
        if (wrong->getCurrentFileUncompressedSize() == 0) continue;
        P<IInStream> stream;
        try {
            stream = wrong->openCurrentFileStream();
        } catch (const vesk::CError& e) {
            EXPECT_EQ(describe(e), entryOpening(-108, "The password is wrong for this entry.")) << path;
            ++refused;
            continue;
        }
        // One wrong password in 65 536 passes the 2-byte verifier; its data must not pass as good.
        EXPECT_ANY_THROW(readToEnd(*stream, 65536)) << path;
    }
    EXPECT_GE(refused, 3);

    P<CZipReader> none = openReader(dir, "out.zip");
    ASSERT_TRUE(none->tryGoToFile(vesk::CURI(vesk::String("big.bin"))));
    // The last argument is false because this reader was opened without a password, so the plain
    // open call is the one named.
    EXPECT_EQ(describeThrown([&] { none->openCurrentFileStream(); }),
              entryOpening(-106, "The entry is encrypted and no password was given.", false));
}

TEST_P(AesArchiveTest, AlteredDataIsRefusedWhenTheEntryIsClosed)
{
    // A bit in the middle of the data and one near its start. The data is random, so deflated it
    // is kept in stored blocks, and the flipped bit passes the decoder: only the code catches it.
    for (std::size_t intoData : {std::size_t(150000), std::size_t(16 + 2 + 12)}) {
        // The nearer offset, 16 + 2 + 12 = 30, steps over a 16-byte AES-256 salt and the 2-byte
        // verifier to land 12 bytes into the encrypted data. AES-128 has an 8-byte salt, so there
        // it lands 20 bytes in. Both are beyond the 5 bytes that open a stored deflate block, so
        // the bit belongs to the file's data and not to a block length.
        writeAltered("altered.zip", intoData);
        P<CZipReader> reader = openReader(dir, "altered.zip", "secret");
        ASSERT_TRUE(reader->tryGoToFile(vesk::CURI(vesk::String("big.bin"))));
        P<IInStream> stream = reader->openCurrentFileStream();
        Bytes buffer(65536);
        std::int32_t got = 0;
        try {
            // A read shorter than the buffer marks the end. The 300000 bytes give four full reads
            // of 65536, or 262144 bytes, and a fifth of 37856 that ends the loop. The entry has to
            // be read through before it is closed, because the authentication code covers all of
            // the encrypted data.
            do {
                got = stream->read(buffer.data(), static_cast<std::int32_t>(buffer.size()));
            } while (got == static_cast<std::int32_t>(buffer.size()));
        } catch (const vesk::CError& e) {
            // Recorded without ending the test, so the error from closing is still examined.
            ADD_FAILURE() << "random data should pass the decoder: " << describe(e);
        }
        const std::string closing = describeThrown([&] { stream->close(); });
        // Parts of the text are searched for, since opening() would name out.zip and the failing
        // call here is the one that closes the entry.
        EXPECT_NE(closing.find("The entry's AES authentication code does not match: its data is corrupt or was "
                               "altered."),
                  std::string::npos)
            << closing;
        EXPECT_NE(closing.find("unzCloseCurrentFile failed"), std::string::npos) << closing;
        EXPECT_NE(closing.find("result=-105"), std::string::npos) << closing;
    }
}

TEST_F(EncryptedArchiveTest, AnAe1EntryIsCheckedByItsCrcAsWellAsItsCode)
{
    if (!haveAes) GTEST_SKIP() << "this build has no AES";
    // bsdtar writes AE-1, which keeps the CRC of the plain data, for all but the smallest entries.
    makeArchive("bsdtar", "bsdtar --format zip --options zip:encryption=aes256 --passphrase secret -cf ../out.zip .");
    Bytes bytes = readBytes(dir.file("out.zip"));
    const Bytes name = toBytes("./big.bin");
    // The name occurs first in the entry's local header and next in the central directory, so the
    // second search starts one byte after the first match.
    const std::size_t local = findBytes(bytes, name);
    const std::size_t central = findBytes(bytes, name, local + 1);
    ASSERT_NE(central, std::string::npos);
    // A central header has 46 fixed bytes before the name. The signature check that follows
    // confirms that the match was in the directory.
    const std::size_t header = central - 46;
    ASSERT_EQ(fieldAt(bytes, header, 4), 0x02014b50u);
    ASSERT_EQ(fieldAt(bytes, header + 10, 2), 99u);
    // AE-2 sets this field to zero and relies on the authentication code alone, so a value other
    // than zero is what tells the two versions apart here.
    ASSERT_NE(fieldAt(bytes, header + 16, 4), 0u) << "an AE-1 entry";
    // The code covers the encrypted data only: a CRC that lies is caught by the CRC check alone.
    // bsdtar streams the entry with a data descriptor, which must tell the same lie, or the
    // reader refuses the entry for the two disagreeing before it reads any data.
    const std::uint32_t lie = fieldAt(bytes, header + 16, 4) ^ 1u;
    putField(bytes, header + 16, 4, lie);
    ASSERT_NE(fieldAt(bytes, header + 8, 2) & 8u, 0u) << "bsdtar writes a data descriptor";
    const std::size_t localAt = fieldAt(bytes, header + 42, 4);
    // The descriptor comes straight after the entry's data. The name and extra lengths are taken
    // from the local header, whose extra field may differ from the central one, but the compressed
    // size is taken from the central header, because an entry written as a stream does not have it
    // in its local header. That size includes the salt, the verifier and the authentication code.
    const std::size_t descriptorAt = localAt + 30 + fieldAt(bytes, localAt + 26, 2) + fieldAt(bytes, localAt + 28, 2)
        + fieldAt(bytes, header + 20, 4);
    // The format makes the descriptor's signature optional. It must be present here, because the
    // CRC is then the four bytes after it.
    ASSERT_EQ(fieldAt(bytes, descriptorAt, 4), 0x08074b50u);
    putField(bytes, descriptorAt + 4, 4, lie);
    writeBytes(dir.file("out.zip"), bytes);

    P<CZipReader> reader = openReader(dir, "out.zip", "secret");
    ASSERT_TRUE(reader->tryGoToFile(vesk::CURI(vesk::String("big.bin"))));
    const std::string closing = describeThrown([&] { readToEnd(*reader->openCurrentFileStream(), 65536); });
    EXPECT_NE(closing.find("CRC mismatch: the entry's data is corrupt."), std::string::npos) << closing;
}

INSTANTIATE_TEST_SUITE_P(Tools, AesArchiveTest, aesTools,
                         [](const ::testing::TestParamInfo<AesToolCase>& info) { return std::string(info.param.label); });

// One altered AES field and the refusal it must lead to. The replacement must be 11 bytes long
// like the original, or the offsets recorded in the archive would no longer fit.
struct AesFieldCase {
    const char* what;
    /// What 7-Zip's AES field (id, length, AE-2, "AE", AES-256, deflate) becomes.
    Bytes field;
    // The cases use -109 for a field that is well formed but asks for something unsupported, and
    // -103 for one that is missing or malformed.
    int result;
    std::string reason;
};

// Declared ahead of its definition because the table of field cases calls it.
std::string readableMethods();

std::ostream& operator<<(std::ostream& out, const AesFieldCase& c)
{
    return out << c.what;
}

class AesFieldTest : public EncryptedArchiveTest, public ::testing::WithParamInterface<AesFieldCase> {};

TEST_P(AesFieldTest, AnAesFieldThatCannotBeReadIsRefusedSayingWhy)
{
    if (!haveAes) GTEST_SKIP() << "this build has no AES";
    // Only text.txt is archived, so the field occurs exactly twice and the first entry is the one
    // to open.
    makeArchive("7zz", "7zz a -tzip -mem=AES256 -psecret ../out.zip text.txt >/dev/null");
    Bytes bytes = readBytes(dir.file("out.zip"));
    // The length 11 is given because the field contains zero bytes, at the first of which a plain
    // C string would end. "AE" is a literal of its own because A and E are hex digits and would
    // otherwise be taken into the escape before them.
    ASSERT_EQ(patchBytes(bytes, std::string("\x01\x99\x07\x00\x02\x00" "AE\x03\x08\x00", 11), GetParam().field), 2u)
        << "the local and the central field";
    writeBytes(dir.file("out.zip"), bytes);
    P<CZipReader> reader = openReader(dir, "out.zip", "secret");
    ASSERT_TRUE(reader->nextFile());
    EXPECT_EQ(describeThrown([&] { reader->openCurrentFileStream(); }),
              opening("unzOpenCurrentFilePassword failed", GetParam().result, GetParam().reason));
}

const char* const aesFieldMissing = "The entry is encrypted with AES (method 99), but its AES extra field (0x9901) is "
                                    "missing or malformed: the archive is corrupt.";

// Each case changes a single byte of the field that 7-Zip writes: the strength from 3 to 4, the
// version from 2 to 3, the real method from 8 to 9, the vendor's second letter from E to X, or the
// low byte of the id from 01 to 02, which makes it 0x9902 and leaves no field with the id 0x9901.
INSTANTIATE_TEST_SUITE_P(
    Fields, AesFieldTest,
    ::testing::Values(
        AesFieldCase{"KeyStrength4", {0x01, 0x99, 0x07, 0x00, 0x02, 0x00, 'A', 'E', 0x04, 0x08, 0x00}, -109,
                     "The entry's AES key strength 4 is not supported; only 1, 2 and 3 (AES-128, -192 and -256) are."},
        AesFieldCase{"VendorVersion3", {0x01, 0x99, 0x07, 0x00, 0x03, 0x00, 'A', 'E', 0x03, 0x08, 0x00}, -109,
                     "The entry's AES vendor version 3 is not supported; only AE-1 (1) and AE-2 (2) are."},
        AesFieldCase{"RealMethodDeflate64", {0x01, 0x99, 0x07, 0x00, 0x02, 0x00, 'A', 'E', 0x03, 0x09, 0x00}, -109,
                     "The entry's compression method 9 (Deflate64) is not supported; only " + readableMethods() + " are."},
        AesFieldCase{"OtherVendor", {0x01, 0x99, 0x07, 0x00, 0x02, 0x00, 'A', 'X', 0x03, 0x08, 0x00}, -103,
                     aesFieldMissing},
        AesFieldCase{"NoAesField", {0x02, 0x99, 0x07, 0x00, 0x02, 0x00, 'A', 'E', 0x03, 0x08, 0x00}, -103,
                     aesFieldMissing}),
    [](const ::testing::TestParamInfo<AesFieldCase>& info) { return std::string(info.param.what); });

/// What the unsupported-method text lists as readable in this build.
std::string readableMethods()
{
    // The order counts, since the result is compared with the reader's message word for word. A
    // method that the reader learns to decode has to be added here in the place where the message
    // lists it.
    const std::pair<unsigned, const char*> methods[] = {{0, "stored"}, {8, "deflate"}, {12, "bzip2"},
                                                        {14, "LZMA"},  {93, "zstd"},   {95, "xz"}};
    std::vector<std::string> named;
    for (const auto& [method, name] : methods)
        if (buildReads(method)) named.push_back(std::string(name) + " (" + std::to_string(method) + ")");
    std::string text;
    // No separator goes before the first name, " and " before the last and a comma before the
    // others. Three names give "stored (0), deflate (8) and bzip2 (12)", and a single name stands
    // alone because the test for the first comes first.
    for (std::size_t i = 0; i < named.size(); ++i) text += (i == 0 ? "" : i + 1 == named.size() ? " and " : ", ") + named[i];
    return text;
}

TEST_F(EncryptedArchiveTest, UnsupportedCompressionMethodsAreRefusedByName)
{
    TESSIM_REQUIRE_TOOL("7zz");
    const struct {
        const char* option;
        const char* named;
    } methods[] = {{"Deflate64", "9 (Deflate64)"}, {"PPMd", "98 (PPMd)"}};
    for (const auto& method : methods) {
        // The 7zz command "a" adds to an archive that already exists, so the one from the previous
        // round has to go. In the first round there is nothing to remove and the result is
        // ignored.
        std::remove(dir.file("out.zip").c_str());
        makeArchive("7zz", std::string("7zz a -tzip -mm=") + method.option + " ../out.zip text.txt >/dev/null");
        P<CZipReader> reader = openReader(dir, "out.zip");
        ASSERT_TRUE(reader->nextFile());
        EXPECT_EQ(describeThrown([&] { reader->openCurrentFileStream(); }),
                  opening("unzOpenCurrentFile failed", -109,
                          std::string("The entry's compression method ") + method.named + " is not supported; only " +
                              readableMethods() + " are."));
    }
}

// --- Python's zipfile ---

class PythonArchiveTest : public ::testing::Test {
protected:
    void SetUp() override { TESSIM_REQUIRE_TOOL("python3"); }
    TempDir dir;
};

TEST_F(PythonArchiveTest, StoredDeflatedAndZip64EntriesReadBack)
{
    // The seconds are all even, as DOS time requires, and 58 is the highest it can store. The
    // first of January 1980 is the earliest date it can hold. The order of the list matters,
    // because the entries read back are compared by position.
    const std::vector<PyEntry> entries = {
        {"stored.bin", randomBytes(70000, 21), PyEntry::Stored, {2001, 2, 3, 4, 5, 6}},
        {"deflated.txt", compressibleBytes(200000, 22), PyEntry::Deflated, {2030, 11, 30, 22, 58, 0}},
        {"\xe6\x97\xa5\xe6\x9c\xac/\xe3\x83\x95\xe3\x82\xa1\xe3\x82\xa4\xe3\x83\xab.txt", toBytes("bit 11"),
         PyEntry::Deflated, {1999, 12, 31, 23, 59, 58}},
        {"empty", {}, PyEntry::Stored, {1980, 1, 1, 0, 0, 0}},
    };
    // The same entries are written in both forms and must read back alike, so the Zip64 fields may
    // change nothing that the caller sees.
    for (bool zip64 : {false, true}) {
        const std::string name = zip64 ? "zip64.zip" : "plain.zip";
        writeZipWithPython(dir.file(name), entries, zip64);
        P<CZipReader> reader = openReader(dir, name);
        const std::vector<SeenEntry> seen = readAllEntries(*reader, 8192);
        // Ends the test on a different count, because the loop below uses the same index for both
        // lists.
        ASSERT_EQ(seen.size(), entries.size()) << name;
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const PyEntry& entry = entries[i];
            EXPECT_EQ(seen[i].path, entry.name) << name;
            EXPECT_EQ(seen[i].data, entry.data) << name << " " << entry.name;
            EXPECT_EQ(seen[i].uncompressedSize, static_cast<std::int64_t>(entry.data.size()));
            // Without compression or encryption the two sizes must agree. Deflated entries are
            // left out, as their size depends on the compressor.
            if (entry.method == PyEntry::Stored) {
                EXPECT_EQ(seen[i].compressedSize, seen[i].uncompressedSize) << entry.name;
            }
            EXPECT_EQ(seen[i].time, CTimeFields(entry.time[0], entry.time[1], entry.time[2], entry.time[3],
                                                entry.time[4], entry.time[5], 0.0, 0, false))
                << entry.name;
        }
    }
}

TEST_F(PythonArchiveTest, Bzip2AndLzmaEntriesAreDecodedNotReadRaw)
{
    // minizip 1.1 without bzip2 would hand out a bzip2 entry's compressed bytes as its data.
    for (unsigned method : {12u, 14u})
        if (!buildReads(method)) GTEST_SKIP() << "this build reads no method " << method;
    const Bytes bz = compressibleBytes(500'000, 1);
    const Bytes lzma = compressibleBytes(300'000, 2);
    // The loop and the reads below rely on this order. The empty LZMA entry checks that the
    // decoder can finish without giving any output, and the deflated one at the end that the
    // reader still handles the usual method after the others.
    writeZipWithPython(dir.file("m.zip"), {{"bz", bz, PyEntry::Bzip2},
                                           {"lzma", lzma, PyEntry::Lzma},
                                           {"empty", {}, PyEntry::Lzma},
                                           {"ok", toBytes("fine"), PyEntry::Deflated}});
    P<CZipReader> reader = openReader(dir, "m.zip");
    for (const Bytes* data : {&bz, &lzma}) {
        ASSERT_TRUE(reader->nextFile());
        EXPECT_EQ(readToEnd(*reader->openCurrentFileStream(), 70'000), *data);
    }
    ASSERT_TRUE(reader->nextFile());
    EXPECT_TRUE(readToEnd(*reader->openCurrentFileStream()).empty());
    ASSERT_TRUE(reader->nextFile());
    EXPECT_EQ(readToEnd(*reader->openCurrentFileStream()), toBytes("fine"));
}

// --- The library's own writer ---

class WriterRoundTripTest : public ::testing::TestWithParam<const char*> {
protected:
    TempDir dir;
};

TEST_P(WriterRoundTripTest, ReadsWhatCZipWriterWrote)
{
    const std::string password = GetParam();
    const std::vector<std::pair<std::string, Bytes>> files = {
        {"text.txt", compressibleBytes(80000, 51)},
        {"bin/random.bin", randomBytes(70000, 52)},
        {"\xc3\xa9t\xc3\xa9.txt", toBytes("accents")},
        {"empty", {}}};
    const CTimeFields time(2019, 5, 17, 8, 9, 10, 0.0, 0, false);
    {
        // The inner block ends the lives of the writer and the file system before the archive is
        // opened for reading.
        const P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
        P<CZipWriter> writer = vesk::makeNew<CZipWriter>(fileSystem.get(), dir.uri("w.zip"), vesk::String(password),
                                                         CZipWriter::DefaultCompression);
        for (const auto& [path, data] : files) {
            P<vesk::IOutStream> out = writer->beginAddFile(
                vesk::CURI(vesk::String(), vesk::String(path), nullptr, nullptr, nullptr, -1, nullptr, nullptr), time);
            // The data pointer of an empty vector may be null, so nothing is written for an empty
            // file; opening and closing its stream is enough to create the entry.
            if (!data.empty()) out->write(data.data(), static_cast<std::int32_t>(data.size()), 0);
            out->close();
        }
        // Comes after the last entry's stream is closed and before the reader opens the file: a
        // zip archive ends with its central directory, which can be complete only once every entry
        // is known.
        writer->close();
    }
    P<CZipReader> reader = openReader(dir, "w.zip", password);
    const std::vector<SeenEntry> seen = readAllEntries(*reader, 10000);
    ASSERT_EQ(seen.size(), files.size());
    for (std::size_t i = 0; i < files.size(); ++i) {
        EXPECT_EQ(seen[i].path, files[i].first);
        EXPECT_EQ(seen[i].data, files[i].second) << files[i].first;
        EXPECT_EQ(seen[i].time, time) << files[i].first;
    }
    if (!password.empty()) {
        P<CZipReader> wrong = openReader(dir, "w.zip", "not " + password);
        ASSERT_TRUE(wrong->nextFile());
        // Opening and reading are taken together, because a wrong password may be refused at once
        // or may pass the short check and fail only on the data.
        EXPECT_ANY_THROW(readToEnd(*wrong->openCurrentFileStream()));
    }
}

// The empty password stands for an archive without encryption, for which the test leaves out the
// wrong-password part.
INSTANTIATE_TEST_SUITE_P(Passwords, WriterRoundTripTest, ::testing::Values("", "s3cret"));

} // namespace
} // namespace tessim::test
