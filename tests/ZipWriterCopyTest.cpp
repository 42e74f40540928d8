// CZipWriter::copyEntry: entries copied from a reader as they are stored, of every method and
// encryption, checked byte for byte against the source and by the peer tools.

#include <archive/ZipReader.h>
#include <archive/ZipWriter.h>

#include <framework/Errors.h>
#include <framework/LocalFileSystem.h>

#include "ZipWriterTestHelpers.h"
#include "support/FaultInjectingFileSystem.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessim::test {
namespace {

using vesk::CLocalFileSystem;
using vesk::CURI;
using vesk::P;
using vesk::String;

CURI uriOf(const std::string& path)
{
    return CLocalFileSystem::fromLocalPath(String(path));
}

/// Every entry as the archive stores it, one line each: name, method, flags, CRC, sizes, DOS
/// time, attributes, "made by", comment, the extra fields that a copy keeps (all but Zip64 and
/// padding), in both headers, and a digest of the stored bytes. Also whether a data descriptor
/// that agrees with the directory follows the data of an entry with flag bit 3.
std::vector<std::string> storedEntries(const std::string& path)
{
    static const char* const script = R"PY(
import hashlib, struct, sys, zipfile
def kept(extra):
    out, at = b'', 0
    while at + 4 <= len(extra):
        fid, n = struct.unpack_from('<HH', extra, at)
        if at + 4 + n > len(extra): break
        if fid not in (0x0001, 0xa220): out += extra[at:at + 4 + n]
        at += 4 + n
    return out.hex() or '-'
data = open(sys.argv[1], 'rb').read()
for i in zipfile.ZipFile(sys.argv[1]).infolist():
    at = i.header_offset
    n, x = struct.unpack_from('<HH', data, at + 26)
    start = at + 30 + n + x
    stored = data[start:start + i.compress_size]
    descriptor = '-'
    if i.flag_bits & 8:
        sig, crc, csize, usize = struct.unpack_from('<IIII', data, start + i.compress_size)
        descriptor = 'descriptor-ok' if (sig, crc, csize, usize) == (0x08074b50, i.CRC, i.compress_size, i.file_size) else 'descriptor-bad'
    print(i.orig_filename.encode('utf-8', 'surrogateescape').hex(), i.compress_type, i.flag_bits, i.CRC,
          i.compress_size, i.file_size, '-'.join(map(str, i.date_time)), i.internal_attr, i.external_attr,
          i.create_system, i.create_version, i.comment.hex() or '-', kept(i.extra),
          kept(data[at + 30 + n:start]), hashlib.sha256(stored).hexdigest(), descriptor)
)PY";
    TempDir scriptDir;
    writeText(scriptDir.file("stored.py"), script);
    const CommandResult result = runOrFail("python3 " + shellQuote(scriptDir.file("stored.py")) + " " + shellQuote(path));
    std::vector<std::string> lines;
    std::istringstream text(result.output);
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
}

/// Copies every entry of `from` into a new archive at `to`, and its comment, through a writer
/// without a password.
void copyArchive(const std::string& from, const std::string& to)
{
    P<CLocalFileSystem> fileSystem = vesk::makeNew<CLocalFileSystem>();
    P<CZipReader> reader = vesk::makeNew<CZipReader>(fileSystem.get(), uriOf(from), String());
    P<CZipWriter> writer = vesk::makeNew<CZipWriter>(fileSystem.get(), uriOf(to), String(), CZipWriter::DefaultCompression);
    while (reader->nextFile()) writer->copyEntry(*reader);
    writer->copyArchiveComment(*reader);
    writer->close();
    reader->close();
}

/// What each entry of the archive reads as through a reader with `password`.
std::vector<std::pair<std::string, Bytes>> readAll(const std::string& path, const std::string& password)
{
    P<CLocalFileSystem> fileSystem = vesk::makeNew<CLocalFileSystem>();
    P<CZipReader> reader = vesk::makeNew<CZipReader>(fileSystem.get(), uriOf(path), String(password));
    std::vector<std::pair<std::string, Bytes>> entries;
    while (reader->nextFile()) {
        P<vesk::IInStream> stream = reader->openCurrentFileStream();
        Bytes data(static_cast<std::size_t>(reader->getCurrentFileUncompressedSize()));
        if (!data.empty()) stream->readFully(data.data(), static_cast<std::int32_t>(data.size()));
        stream->close();
        entries.emplace_back(reader->getCurrentFileStoredName().toUTF8(), data);
    }
    return entries;
}

void addEntry(CZipWriter& writer, const std::string& name, const Bytes& data, const CZipEntryOptions& options)
{
    P<vesk::IOutStream> stream =
        writer.beginAddFile(CURI(String(name)), vesk::CTimeFields(2024, 5, 17, 13, 45, 30, 0, 0, false), options);
    if (!data.empty()) stream->write(data.data(), static_cast<std::int32_t>(data.size()), 0);
    stream->close();
}

class ZipWriterCopyTest : public ::testing::Test {
protected:
    TempDir dir;
};

// One archive with an entry of each kind that the writer makes: every method of this build,
// stored, empty, a directory, a mode, a UTC time and a comment, and entries encrypted
// traditionally and with AES, each under its own password. The copy is made without any
// password, stores every entry byte for byte as the source does, and reads back as the source's
// data with each password.
TEST_F(ZipWriterCopyTest, CopiesEveryKindOfEntryAsItIsStored)
{
    const std::string source = dir.file("source.zip");
    const Bytes text = compressibleBytes(300 * 1024, 7);
    P<CLocalFileSystem> fileSystem = vesk::makeNew<CLocalFileSystem>();
    {
        P<CZipWriter> writer = vesk::makeNew<CZipWriter>(fileSystem.get(), uriOf(source), String(), CZipWriter::DefaultCompression);
        for (const CompressionMethod method : {CompressionMethod::Deflate, CompressionMethod::Stored,
                                               CompressionMethod::Bzip2, CompressionMethod::Lzma,
                                               CompressionMethod::Zstd, CompressionMethod::Xz}) {
            if (!CZipWriter::canWriteMethod(method)) continue;
            CZipEntryOptions options;
            options.method = method;
            addEntry(*writer, "method-" + std::to_string(static_cast<int>(method)) + ".txt", text, options);
        }
        CZipEntryOptions described;
        described.unixMode = 0100755;
        described.modifiedTimeUTC = 1715953530;
        described.comment = String("an entry's comment");
        addEntry(*writer, "src/run.sh", toBytes("#!/bin/sh\necho hi\n"), described);
        addEntry(*writer, "empty", Bytes(), CZipEntryOptions());
        CZipEntryOptions directory;
        directory.unixMode = 040755;
        addEntry(*writer, "src/", Bytes(), directory);
        writer->setArchiveComment(String("the archive's comment"));
        writer->close();
    }
    {
        P<CZipWriter> writer = vesk::makeNew<CZipWriter>(fileSystem.get(), uriOf(source), String("zip-secret"), CZipWriter::DefaultCompression);
        writeEntries(*writer, {EntrySpec{"traditional.txt", text, vesk::CTimeFields(2023, 1, 2, 3, 4, 6, 0, 0, false)}});
        writer->close();
    }
    if (CZipWriter::supportsAes()) {
        P<CZipWriter> writer = vesk::makeNew<CZipWriter>(fileSystem.get(), uriOf(source), String("aes-secret"), CZipWriter::DefaultCompression);
        writer->setEncryption(CZipWriter::Aes256);
        CZipEntryOptions options;
        options.method = CompressionMethod::Deflate;
        addEntry(*writer, "aes.txt", text, options);
        writer->close();
    }

    const std::string copy = dir.file("copy.zip");
    copyArchive(source, copy);

    EXPECT_EQ(storedEntries(copy), storedEntries(source));
    EXPECT_EQ(pythonListing(copy, "", false).commentHex, pythonListing(source, "", false).commentHex);
    // Each password reads its own entries; the others' are left alone.
    for (const std::string password : {"zip-secret", "aes-secret"}) {
        std::vector<std::pair<std::string, Bytes>> fromSource;
        std::vector<std::pair<std::string, Bytes>> fromCopy;
        for (auto* entries : {&fromSource, &fromCopy}) {
            const bool isCopy = entries == &fromCopy;
            P<CZipReader> reader =
                vesk::makeNew<CZipReader>(fileSystem.get(), uriOf(isCopy ? copy : source), String(password));
            while (reader->nextFile()) {
                const CZipEntryInfo info = reader->getCurrentFileInfo();
                const bool mine = info.encryption == EntryEncryption::None
                               || (password == "zip-secret") == (info.encryption == EntryEncryption::Traditional);
                if (!mine) continue;
                P<vesk::IInStream> stream = reader->openCurrentFileStream();
                Bytes data(static_cast<std::size_t>(info.uncompressedSize));
                if (!data.empty()) stream->readFully(data.data(), static_cast<std::int32_t>(data.size()));
                stream->close();
                entries->emplace_back(reader->getCurrentFileStoredName().toUTF8(), data);
            }
        }
        EXPECT_EQ(fromCopy, fromSource) << password;
        EXPECT_FALSE(fromCopy.empty());
    }
    if (haveTool("7zz")) {
        // 7-Zip takes one password for the archive: each password fails on the other's entry
        // alone, in the copy as in the source.
        const auto errorsOf = [](const std::string& path, const std::string& password) {
            const CommandResult tested = run(tool("7zz t -p" + password + " " + shellQuote(path)));
            std::vector<std::string> errors;
            std::istringstream lines(tested.output);
            for (std::string line; std::getline(lines, line);)
                if (line.rfind("ERROR:", 0) == 0) errors.push_back(line);
            return errors;
        };
        for (const std::string password : {"zip-secret", "aes-secret"}) {
            const std::vector<std::string> errors = errorsOf(copy, password);
            EXPECT_EQ(errors, errorsOf(source, password));
            const std::string other = password == "zip-secret" ? "aes.txt" : "traditional.txt";
            if (CZipWriter::supportsAes()) {
                EXPECT_EQ(errors, std::vector<std::string>{"ERROR: Wrong password : " + other});
            }
        }
    }
}

// Info-ZIP's zip, writing to a pipe, defers CRC and sizes to data descriptors (flag bit 3), and
// the check byte of an encrypted entry then comes from its time. The copy keeps bit 3 and
// follows each entry with a descriptor that agrees with the directory; every peer reads it.
TEST_F(ZipWriterCopyTest, EntriesWithDataDescriptorsKeepThem)
{
    if (!haveTool("zip")) GTEST_SKIP() << "Info-ZIP zip is not installed";
    const std::string source = dir.file("streamed.zip");
    const Bytes text = compressibleBytes(200 * 1024, 3);
    writeBytes(dir.file("input"), text);
    runOrFail("cd " + shellQuote(dir.path()) + " && zip -q -P s3cret - - < input | cat > streamed.zip");
    runOrFail("cd " + shellQuote(dir.path()) + " && zip -q - - < input | cat > plain.zip");
    for (const std::string& name : {std::string("streamed.zip"), std::string("plain.zip")}) {
        SCOPED_TRACE(name);
        const std::string copy = dir.file("copy-" + name);
        copyArchive(dir.file(name), copy);
        const std::vector<std::string> stored = storedEntries(copy);
        ASSERT_EQ(stored.size(), 1u);
        EXPECT_NE(stored[0].find("descriptor-ok"), std::string::npos) << stored[0];
        // Everything but the descriptor's own verdict is the source's.
        std::vector<std::string> fromSource = storedEntries(dir.file(name));
        ASSERT_EQ(fromSource.size(), 1u);
        EXPECT_EQ(stored[0].substr(0, stored[0].rfind(' ')), fromSource[0].substr(0, fromSource[0].rfind(' ')));

        const std::vector<std::pair<std::string, Bytes>> read = readAll(copy, "s3cret");
        ASSERT_EQ(read.size(), 1u);
        EXPECT_EQ(read[0].second, text);
        EXPECT_EQ(run(tool("unzip -tq -P s3cret " + shellQuote(copy))).exitCode, 0);
        EXPECT_TRUE(pythonListing(copy, "s3cret").ok);
        if (haveTool("7zz")) {
            EXPECT_EQ(run(tool("7zz t -ps3cret " + shellQuote(copy))).exitCode, 0);
        }
        if (haveTool("bsdtar")) {
            EXPECT_EQ(run("bsdtar --passphrase s3cret -xOf " + shellQuote(copy) + " > /dev/null").exitCode, 0);
        }
    }
}

// A method that this build cannot read (7-Zip's Deflate64) is copied all the same, and 7-Zip
// still reads the copy: rewriting an archive needs nothing of its entries' codecs.
TEST_F(ZipWriterCopyTest, EntriesThatThisBuildCannotReadAreCopied)
{
    if (!haveTool("7zz")) GTEST_SKIP() << "7-Zip is not installed";
    writeBytes(dir.file("input.txt"), compressibleBytes(150 * 1024, 9));
    runOrFail(tool("cd " + shellQuote(dir.path()) + " && 7zz a -tzip -mm=Deflate64 d64.zip input.txt"));
    const std::string copy = dir.file("copy.zip");
    copyArchive(dir.file("d64.zip"), copy);
    EXPECT_EQ(storedEntries(copy), storedEntries(dir.file("d64.zip")));
    const std::vector<std::string> stored = storedEntries(copy);
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_NE(stored[0].find(" 9 "), std::string::npos) << "method 9 kept: " << stored[0];
    EXPECT_EQ(run(tool("7zz t " + shellQuote(copy))).exitCode, 0);
}

// What copyEntry refuses, with the writer left able to go on.
TEST_F(ZipWriterCopyTest, RefusesWhatCannotBeCopied)
{
    const std::string source = dir.file("source.zip");
    writeArchive(source, {{"a.txt", toBytes("alpha"), {}}, {"b.txt", toBytes("beta"), {}}});
    P<CLocalFileSystem> fileSystem = vesk::makeNew<CLocalFileSystem>();
    P<CZipReader> reader = vesk::makeNew<CZipReader>(fileSystem.get(), uriOf(source), String());
    P<CZipWriter> writer = vesk::makeNew<CZipWriter>(fileSystem.get(), uriOf(dir.file("copy.zip")), String(), CZipWriter::DefaultCompression);

    const auto messageOf = [&](const std::function<void()>& attempt) {
        try {
            attempt();
        } catch (const vesk::CError& error) {
            return error.getMessage().toUTF8();
        }
        return std::string("nothing thrown");
    };
    EXPECT_EQ(messageOf([&] { writer->copyEntry(*reader); }),
              "CZipReader not positioned at a file. Cannot copy entry.");
    ASSERT_TRUE(reader->nextFile());
    {
        P<vesk::IInStream> open = reader->openCurrentFileStream();
        EXPECT_EQ(messageOf([&] { writer->copyEntry(*reader); }),
                  "CZipReader has an open entry stream. Cannot copy entry.");
        open->close();
    }
    {
        P<vesk::IOutStream> open = writer->beginAddFile(CURI(String("new.txt")), vesk::CTimeFields());
        EXPECT_EQ(messageOf([&] { writer->copyEntry(*reader); }),
                  "Internal error: CZipWriter::copyEntry called before previous added file was finished.");
        open->close();
    }
    writer->copyEntry(*reader);
    writer->close();
    EXPECT_THROW(writer->copyEntry(*reader), vesk::CIOError);
    reader->close();
    P<CZipWriter> another = vesk::makeNew<CZipWriter>(fileSystem.get(), uriOf(dir.file("other.zip")), String(), CZipWriter::DefaultCompression);
    EXPECT_THROW(another->copyEntry(*reader), vesk::CIOError);
    another->close();

    const std::vector<std::pair<std::string, Bytes>> copied = readAll(dir.file("copy.zip"), "");
    ASSERT_EQ(copied.size(), 2u);
    EXPECT_EQ(copied[0].first, "new.txt");
    EXPECT_EQ(copied[1], (std::pair<std::string, Bytes>("a.txt", toBytes("alpha"))));
}

// A read of the source that fails part-way through the stored data fails the copy with the file
// system's error; it never passes for a copied entry.
TEST_F(ZipWriterCopyTest, AFailingSourceFailsTheCopy)
{
    const std::string source = dir.file("source.zip");
    writeArchive(source, {{"big.bin", randomBytes(3 << 20, 5), {}}});
    P<CLocalFileSystem> local = vesk::makeNew<CLocalFileSystem>();
    for (std::int64_t failing = 1; failing <= 3; ++failing) {
        SCOPED_TRACE(failing);
        P<CFaultInjectingFileSystem> faulty = vesk::makeNew<CFaultInjectingFileSystem>(local.get());
        P<CZipReader> reader = vesk::makeNew<CZipReader>(faulty.get(), uriOf(source), String());
        ASSERT_TRUE(reader->nextFile());
        P<CZipWriter> writer =
            vesk::makeNew<CZipWriter>(local.get(), uriOf(dir.file("copy" + std::to_string(failing) + ".zip")), String(),
                                      CZipWriter::DefaultCompression);
        faulty->failNth(Operation::Read, failing);
        EXPECT_THROW(writer->copyEntry(*reader), vesk::CFileSystemError);
        EXPECT_TRUE(faulty->injected());
        writer->close();
    }
}

} // namespace
} // namespace tessim::test
