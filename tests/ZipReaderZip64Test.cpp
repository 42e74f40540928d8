// Entries whose sizes or offset the central directory keeps in a Zip64 extra field, as for
// entries of 4 GiB and more, without writing 4 GiB: small archives written by Python's zipfile
// or Info-ZIP zip get their central directory rewritten into Zip64 form (see inZip64Form).
// The system's minizip 1.1 does not take these values from the extra field itself.

#include "ZipReaderFixtures.h"

#include <archive/ZipReader.h>

#include <gtest/gtest.h>

#include <optional>
#include <ostream>

namespace tessim::test {
namespace {

using vesk::CURI;
using vesk::IInStream;
using vesk::P;
using vesk::String;

void append(Bytes& bytes, int width, std::uint64_t value)
{
    bytes.resize(bytes.size() + static_cast<std::size_t>(width));
    putField(bytes, bytes.size() - static_cast<std::size_t>(width), width, value);
}

enum Zip64Field : unsigned { uncompressedField = 1, compressedField = 2, offsetField = 4 };

/// How the first entry's central header is put into Zip64 form.
struct Zip64Form {
    /// The 32-bit fields that read 0xFFFFFFFF, their values following in a Zip64 extra field.
    unsigned fields = uncompressedField;
    /// What the Zip64 field gives as the uncompressed size, when not the true one.
    std::optional<std::uint64_t> statedSize = std::nullopt;
    /// Bytes cut from the end of the Zip64 field's values.
    std::size_t cut = 0;
};

/// The archive (of one disk, without Zip64 records) with the first central header in Zip64
/// form: the chosen 32-bit fields read 0xFFFFFFFF, "version needed" is 4.5, and a Zip64 extra
/// field (header id 0x0001) with the values in the order of the ZIP format, uncompressed size,
/// compressed size, local header offset, follows the entry's own extra fields. The local header's
/// sizes read 0xFFFFFFFF as well where the central ones do (without a Zip64 field of its own,
/// which would move the data); the data stays as it is.
Bytes inZip64Form(const Bytes& archive, const Zip64Form& form)
{
    std::size_t end = archive.size() - 22;
    while (fieldAt(archive, end, 4) != 0x06054b50) {
        if (end == 0) throw std::runtime_error("no end record");
        --end;
    }
    const std::size_t directory = static_cast<std::size_t>(fieldAt(archive, end + 16, 4));
    Bytes out(archive.begin(), archive.begin() + static_cast<std::ptrdiff_t>(directory));
    std::size_t at = directory;
    for (std::uint64_t entry = 0; entry < fieldAt(archive, end + 10, 2); ++entry) {
        const std::size_t name = static_cast<std::size_t>(fieldAt(archive, at + 28, 2));
        const std::size_t extra = static_cast<std::size_t>(fieldAt(archive, at + 30, 2));
        const std::size_t comment = static_cast<std::size_t>(fieldAt(archive, at + 32, 2));
        Bytes header(archive.begin() + static_cast<std::ptrdiff_t>(at),
                     archive.begin() + static_cast<std::ptrdiff_t>(at + 46 + name + extra));
        if (entry == 0) {
            const std::size_t local = static_cast<std::size_t>(fieldAt(header, 42, 4));
            Bytes values;
            if (form.fields & uncompressedField) {
                append(values, 8, form.statedSize.value_or(fieldAt(header, 24, 4)));
                putField(header, 24, 4, 0xFFFFFFFF);
                putField(out, local + 22, 4, 0xFFFFFFFF);
            }
            if (form.fields & compressedField) {
                append(values, 8, fieldAt(header, 20, 4));
                putField(header, 20, 4, 0xFFFFFFFF);
                putField(out, local + 18, 4, 0xFFFFFFFF);
            }
            if (form.fields & offsetField) {
                append(values, 8, fieldAt(header, 42, 4));
                putField(header, 42, 4, 0xFFFFFFFF);
            }
            values.resize(values.size() - form.cut);
            putField(header, 6, 2, 45);
            append(header, 2, 0x0001);
            append(header, 2, values.size());
            header.insert(header.end(), values.begin(), values.end());
            putField(header, 30, 2, extra + 4 + values.size());
        }
        header.insert(header.end(), archive.begin() + static_cast<std::ptrdiff_t>(at + 46 + name + extra),
                      archive.begin() + static_cast<std::ptrdiff_t>(at + 46 + name + extra + comment));
        out.insert(out.end(), header.begin(), header.end());
        at += 46 + name + extra + comment;
    }
    const std::size_t directorySize = out.size() - directory;
    out.insert(out.end(), archive.begin() + static_cast<std::ptrdiff_t>(end), archive.end());
    putField(out, out.size() - (archive.size() - end) + 12, 4, directorySize);
    return out;
}

enum class Source { PythonStored, PythonDeflated, ZipEncrypted, ZipEncryptedStored };

/// What the reader must make of the entry.
enum class Outcome { Reads, RefusedAtOpen, FailsAtClose };

struct Zip64Case {
    const char* label;
    Source source;
    Zip64Form form;
    Outcome outcome;
    int result = 0;     ///< the minizip or layer result of a failure
    const char* reason = ""; ///< the failure's reason
    bool corruptData = false; ///< one data byte flipped
};

void PrintTo(const Zip64Case& c, std::ostream* os)
{
    *os << c.label;
}

const char* const endedEarly = "The entry's data ends before the size that the archive states: it is corrupt.";
const char* const crcMismatch = "CRC mismatch: the entry's data is corrupt.";
const char* const unusable = "The entry's Zip64 extra field lacks or garbles the sizes or offset that its record "
                             "leaves to it.";

const Zip64Case zip64Cases[] = {
    {"StoredUncompressedSize", Source::PythonStored, {uncompressedField}, Outcome::Reads},
    {"DeflatedUncompressedSize", Source::PythonDeflated, {uncompressedField}, Outcome::Reads},
    {"EncryptedUncompressedSize", Source::ZipEncrypted, {uncompressedField}, Outcome::Reads},
    {"CorruptStoredData", Source::PythonStored, {uncompressedField}, Outcome::FailsAtClose, -105, crcMismatch, true},
    {"EncryptedStoredUncompressedSize", Source::ZipEncryptedStored, {uncompressedField}, Outcome::Reads},
    {"CorruptEncryptedData", Source::ZipEncryptedStored, {uncompressedField}, Outcome::FailsAtClose, -105, crcMismatch, true},
    {"StatedSizeTooLarge", Source::PythonDeflated, {uncompressedField, 123456 + 1000}, Outcome::FailsAtClose, -105,
     endedEarly},
    {"StatedSizeTooSmall", Source::PythonDeflated, {uncompressedField, 123456 - 1}, Outcome::FailsAtClose, -105,
     crcMismatch},
    // Every combination of fields reads (these were refused while minizip 1.1 parsed the directory).
    {"BothSizes", Source::PythonDeflated, {uncompressedField | compressedField}, Outcome::Reads},
    {"CompressedSize", Source::PythonStored, {compressedField}, Outcome::Reads},
    {"Offset", Source::PythonDeflated, {offsetField}, Outcome::Reads},
    {"EncryptedOffset", Source::ZipEncrypted, {offsetField}, Outcome::Reads},
    {"AllThree", Source::PythonDeflated, {uncompressedField | compressedField | offsetField}, Outcome::Reads},
    {"TruncatedZip64Field", Source::PythonDeflated, {uncompressedField, std::nullopt, 3}, Outcome::RefusedAtOpen,
     -103, unusable},
    {"SizeBeyond2To63", Source::PythonDeflated, {uncompressedField, std::uint64_t(1) << 63}, Outcome::RefusedAtOpen,
     -103, unusable},
};

class Zip64EntryTest : public ::testing::TestWithParam<Zip64Case> {
protected:
    void SetUp() override { TESSIM_REQUIRE_TOOL("python3"); }

    /// a.zip: the entry "big" (123 456 bytes), then "after.txt"; returns the bytes of "big".
    Bytes writeArchive(Source source)
    {
        const bool stored = source == Source::PythonStored || source == Source::ZipEncryptedStored;
        Bytes data = stored ? randomBytes(123456, 61) : compressibleBytes(123456, 62);
        if (source == Source::ZipEncrypted || source == Source::ZipEncryptedStored) {
            if (!haveTool("zip")) return {};
            writeBytes(dir.file("src/big"), data);
            writeBytes(dir.file("src/after.txt"), toBytes("after the big one"));
            runOrFail(std::string("zip -q -X -P pw ") + (source == Source::ZipEncryptedStored ? "-0 " : "")
                          + "../a.zip big after.txt",
                      dir.file("src"));
        } else {
            writeZipWithPython(dir.file("a.zip"),
                               {{"big", data, source == Source::PythonStored ? PyEntry::Stored : PyEntry::Deflated},
                                {"after.txt", toBytes("after the big one"), PyEntry::Deflated}});
        }
        return data;
    }

    std::string entryUri(const std::string& entry) const { return uriText(dir, "a.zip") + "/" + entry; }

    TempDir dir;
};

TEST_P(Zip64EntryTest, SizesComeFromTheZip64FieldAndTheDataIsCheckedOrRefused)
{
    const Zip64Case& c = GetParam();
    const Bytes data = writeArchive(c.source);
    if (data.empty()) GTEST_SKIP() << "zip is not installed";
    const bool encrypted = c.source == Source::ZipEncrypted || c.source == Source::ZipEncryptedStored;
    const Bytes original = readBytes(dir.file("a.zip"));
    const std::uint64_t compressedSize = fieldAt(original, fieldAt(original, original.size() - 22 + 16, 4) + 20, 4);
    Bytes bytes = inZip64Form(original, c.form);
    if (c.corruptData) {
        const std::size_t start = 30 + fieldAt(bytes, 26, 2) + fieldAt(bytes, 28, 2) + (encrypted ? 12 : 0);
        bytes.at(start + 5000) ^= 0x20;
    }
    writeBytes(dir.file("a.zip"), bytes);
    // Python's zipfile reads the rewritten archive's sizes from the Zip64 field as well.
    if (c.outcome == Outcome::Reads) {
        const CommandResult python = runOrFail(
            "python3 -c \"import zipfile, sys; z = zipfile.ZipFile(sys.argv[1]); z.setpassword(b'pw'); "
            "print(z.testzip(), z.infolist()[0].file_size)\" " + shellQuote(dir.file("a.zip")));
        EXPECT_EQ(python.output, "None 123456\n");
    }

    const std::uint64_t statedSize = c.form.statedSize.value_or(data.size());
    P<CZipReader> reader = openReader(dir, "a.zip", encrypted ? "pw" : "");
    // The walk and a lookup report the sizes from the Zip64 field.
    ASSERT_TRUE(reader->nextFile());
    if (c.reason != unusable) {
        EXPECT_EQ(static_cast<std::uint64_t>(reader->getCurrentFileUncompressedSize()), statedSize);
        EXPECT_EQ(static_cast<std::uint64_t>(reader->getCurrentFileCompressedSize()), compressedSize);
    }
    ASSERT_TRUE(reader->nextFile());
    ASSERT_TRUE(reader->tryGoToFile(CURI(String("big"))));
    if (c.reason != unusable) {
        EXPECT_EQ(static_cast<std::uint64_t>(reader->getCurrentFileUncompressedSize()), statedSize);
    }

    const std::string opener = encrypted ? "unzOpenCurrentFilePassword failed" : "unzOpenCurrentFile failed";
    switch (c.outcome) {
    case Outcome::Reads: {
        P<IInStream> stream = reader->openCurrentFileStream();
        EXPECT_EQ(static_cast<std::uint64_t>(stream->getLength()), statedSize);
        EXPECT_EQ(readToEnd(*stream, 7001), data); // closes, checking the CRC and size
        break;
    }
    case Outcome::RefusedAtOpen:
        EXPECT_EQ(describeThrown([&] { reader->openCurrentFileStream(); }),
                  "vesk::CFileSystemError problem 0 \"" + std::string(c.reason) + "\" {} <- vesk::CError number -1 \"" +
                      opener + "\" {uri=" + uriText(dir, "a.zip") + ", result=" + std::to_string(c.result) + "}");
        break;
    case Outcome::FailsAtClose: {
        P<IInStream> stream = reader->openCurrentFileStream();
        EXPECT_EQ(describeThrown([&] { readToEnd(*stream, 7001); }),
                  "vesk::CFileSystemError problem 0 \"" + std::string(c.reason) +
                      "\" {} <- vesk::CIOError code 2 \"unzCloseCurrentFile failed\" {uri=" + entryUri("big") +
                      ", result=" + std::to_string(c.result) + "}");
        break;
    }
    }
    // The entry after it, in plain form, reads whatever became of this one.
    ASSERT_TRUE(reader->nextFile());
    EXPECT_EQ(reader->getCurrentFileRelativeURI(), CURI(String("after.txt")));
    EXPECT_EQ(readToEnd(*reader->openCurrentFileStream()), toBytes("after the big one"));
    reader->close();
}

INSTANTIATE_TEST_SUITE_P(Zip64Forms, Zip64EntryTest, ::testing::ValuesIn(zip64Cases),
                         [](const ::testing::TestParamInfo<Zip64Case>& info) { return std::string(info.param.label); });

} // namespace
} // namespace tessim::test
