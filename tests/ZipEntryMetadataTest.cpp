// What entries carry besides their data: modes, directories, symbolic links, exact times,
// comments, method and encryption, as the writer records them and as the reader reports them,
// checked against what Info-ZIP, Python's zipfile, 7-Zip and bsdtar write and read; and the
// names and times that the writer refuses or drops.

#include <archive/ZipEntryInfo.h>
#include <archive/ZipReader.h>
#include <archive/ZipWriter.h>

#include <framework/Errors.h>
#include <framework/LocalFileSystem.h>

#include "ZipWriterTestHelpers.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace tessim::test {
namespace {

using vesk::CURI;
using vesk::P;
using vesk::String;

// Drives each test through a round trip: a writer from openWriter fills an archive in the
// temporary directory, the writer is closed, and readInfos or an external tool then reads the
// file. The close has to come before the reading, because it completes the archive on disk. The
// library gets the archive as dir.uri(name) and the shell commands get it as dir.file(name), both
// naming the same file.
class EntryMetadataTest : public ::testing::Test {
protected:
    // With the default empty password the entries are written unencrypted. Opening a name that
    // already holds an archive adds to it, which the archive comment test uses to grow one file
    // over several writers.
    P<CZipWriter> openWriter(const std::string& name, const String& password = String())
    {
        return vesk::makeNew<CZipWriter>(fileSystem.get(), dir.uri(name), password, CZipWriter::DefaultCompression);
    }

    /// Every entry's record, by stored name.
    std::map<std::string, CZipEntryInfo> readInfos(const std::string& name, String* archiveComment = nullptr)
    {
        // The reader gets no password even for encrypted archives: names, modes, methods and the
        // kind of encryption can be read without one, and no entry's data is opened here.
        P<CZipReader> reader = vesk::makeNew<CZipReader>(fileSystem.get(), dir.uri(name), String());
        std::map<std::string, CZipEntryInfo> infos;
        while (reader->nextFile()) {
            CZipEntryInfo info = reader->getCurrentFileInfo();
            // The key is the name as stored, so a directory keeps its trailing slash and a leading
            // "./" stays. Two entries of the same name would leave just the later one, so the
            // map's size counts distinct names, not entries.
            infos[info.storedName.toUTF8()] = info;
        }
        if (archiveComment) *archiveComment = reader->getArchiveComment();
        return infos;
    }

    // Writes one complete entry. Closing the stream finishes it, and until then the writer refuses
    // to begin another. Empty data skips the write but still leaves an entry, which is how
    // directories and empty files are made. The name goes through relativeURIForEntryName so that
    // characters such as '#' and '?' stay part of it.
    void addEntry(CZipWriter& writer, const std::string& name, const std::string& data, const CZipEntryOptions& options,
                  const vesk::CTimeFields& time = vesk::CTimeFields())
    {
        P<vesk::IOutStream> stream = writer.beginAddFile(relativeURIForEntryName(String(name)), time, options);
        if (!data.empty()) stream->write(data.data(), static_cast<std::int32_t>(data.size()), 0);
        stream->close();
    }

    TempDir dir;
    P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
};

// The mode must include the file type bits above the permissions: 0100755 is a regular file with
// 0755, 0040750 a directory, 0120777 a symbolic link. Permissions alone are refused by
// beginAddFile. Without a utc value the entry carries no exact time.
CZipEntryOptions withMode(std::uint32_t mode, std::optional<std::int64_t> utc = std::nullopt)
{
    CZipEntryOptions options;
    options.unixMode = mode;
    options.modifiedTimeUTC = utc;
    return options;
}

TEST_F(EntryMetadataTest, WhatTheWriterRecordsTheReaderAndPythonReadBack)
{
    P<CZipWriter> writer = openWriter("meta.zip");
    // 1700000005 is 2023-11-14 22:13:25 UTC, the same moment as the time fields passed with it.
    // The odd second is deliberate: it tells the exact time apart from the DOS time, which rounds
    // down to 24.
    CZipEntryOptions script = withMode(0100755, 1700000005);
    script.comment = String("runs it");
    addEntry(*writer, "run.sh", "#!/bin/sh\n", script, vesk::CTimeFields(2023, 11, 14, 22, 13, 25, 0.0, 0, false));
    addEntry(*writer, "docs/", "", withMode(0040750));
    // A symbolic link's target is stored as the entry's data, so "run.sh" here is the path that
    // the link points to.
    addEntry(*writer, "latest", "run.sh", withMode(0120777));
    CZipEntryOptions stored;
    stored.method = CompressionMethod::Stored;
    addEntry(*writer, "plain.txt", "plain text, stored", stored);
    writer->setArchiveComment(String("made by the test"));
    writer->close();

    String comment;
    const auto infos = readInfos("meta.zip", &comment);
    EXPECT_EQ(comment.toUTF8(), "made by the test");
    ASSERT_EQ(infos.size(), 4u);
    const CZipEntryInfo& run = infos.at("run.sh");
    EXPECT_EQ(run.unixMode, std::optional<std::uint32_t>(0100755));
    EXPECT_EQ(run.hostSystem, static_cast<std::uint8_t>(HostSystem::Unix));
    EXPECT_EQ(run.modifiedTimeUTC, std::optional<std::int64_t>(1700000005));
    // The DOS time keeps even seconds only; the extra field has the odd one.
    EXPECT_EQ(run.modifiedTimeFields.getSecond(), 24);
    EXPECT_EQ(run.comment.toUTF8(), "runs it");
    EXPECT_EQ(run.method, static_cast<std::uint16_t>(CompressionMethod::Deflate));
    EXPECT_EQ(run.encryption, EntryEncryption::None);
    EXPECT_EQ(run.crc, crcOf(toBytes("#!/bin/sh\n")));
    EXPECT_FALSE(run.isDirectory || run.isSymbolicLink);
    EXPECT_TRUE(infos.at("docs/").isDirectory);
    EXPECT_EQ(infos.at("docs/").dosAttributes & 0x10, 0x10);
    EXPECT_TRUE(infos.at("latest").isSymbolicLink);
    EXPECT_EQ(infos.at("plain.txt").method, static_cast<std::uint16_t>(CompressionMethod::Stored));
    // An entry given no mode or UTC time must come back with both absent, not as zero, so that a
    // caller can tell "not recorded" from a real value.
    EXPECT_FALSE(infos.at("plain.txt").unixMode);
    EXPECT_FALSE(infos.at("plain.txt").modifiedTimeUTC);

    // Python sees the same, and reads every entry with its CRC checked.
    const CommandResult python = runOrFail(tool(
        "python3 -c \"import zipfile,sys\n"
        "z=zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None\n"
        "print(z.comment.decode())\n"
        "for i in z.infolist(): print(i.filename, i.create_system, oct(i.external_attr>>16), i.compress_type, i.comment.decode() or '-', i.is_dir())\" "
        + shellQuote(dir.file("meta.zip"))));
    // The columns are name, host system, Unix mode from the upper 16 bits of the external
    // attributes, method, comment and directory flag. The entry without a mode shows host 11 and
    // mode 0, where those with one show 3, the Unix host. Method 8 is deflate and 0 is stored.
    EXPECT_EQ(python.output,
              "made by the test\n"
              "run.sh 3 0o100755 8 runs it False\n"
              "docs/ 3 0o40750 8 - True\n"
              "latest 3 0o120777 8 - False\n"
              "plain.txt 11 0o0 0 - False\n");
}

TEST_F(EntryMetadataTest, PeersExtractTessimsModesAndLinks)
{
    P<CZipWriter> writer = openWriter("peer.zip");
    addEntry(*writer, "bin/run.sh", "#!/bin/sh\necho hi\n", withMode(0100755));
    addEntry(*writer, "bin/link", "run.sh", withMode(0120777));
    writer->close();
    // The archive's path is appended to each command, so an option that takes the file name, such
    // as bsdtar's -f, has to stand last.
    const struct {
        const char* peer;
        const char* command;
    } peers[] = {
        {"unzip", "unzip -q"},
        {"7zz", "7zz x -y -bd -snl -o."},
        {"bsdtar", "bsdtar -xf"},
    };
    for (const auto& peer : peers) {
        if (!haveTool(peer.peer)) continue;
        SCOPED_TRACE(peer.peer);
        // Each tool extracts into its own directory, so files left by one cannot satisfy the check
        // of the next.
        const std::string out = dir.file(std::string("out-") + peer.peer);
        runOrFail("mkdir -p " + shellQuote(out));
        runOrFail(tool(std::string(peer.command) + " " + shellQuote(dir.file("peer.zip"))), out);
        // stat does not follow the link, so its first letter shows whether a real link was made
        // and not a small file holding the text "run.sh"; readlink then confirms the target.
        const CommandResult listed = runOrFail("stat -c '%A %n' bin/run.sh bin/link && readlink bin/link", out);
        EXPECT_EQ(listed.output, "-rwxr-xr-x bin/run.sh\nlrwxrwxrwx bin/link\nrun.sh\n");
    }
    if (haveTool("zipinfo")) {
        const CommandResult info = runOrFail("zipinfo " + shellQuote(dir.file("peer.zip")));
        EXPECT_NE(info.output.find("-rwxr-xr-x"), std::string::npos) << info.output;
        EXPECT_NE(info.output.find("lrwxrwxrwx"), std::string::npos) << info.output;
    }
}

TEST_F(EntryMetadataTest, TheReaderReportsWhatPeersRecord)
{
    if (!haveTool("zip")) GTEST_SKIP() << "Info-ZIP zip is not installed";
    // The time ends in an odd second, so reading back 1700000003 proves that it came from the
    // extra field and not from the DOS time. touch needs -h to avoid following links.
    runOrFail("mkdir -p tree/sub && printf 'x' > tree/run.sh && chmod 755 tree/run.sh && ln -s run.sh tree/link"
              " && touch -h -d @1700000003 tree/run.sh tree/sub",
              dir.path());
    // -y stores the link as a link; without it zip would store the contents of run.sh under the
    // link's name.
    runOrFail(tool("TZ=UTC zip -q -r -y ../zip.zip ."), dir.file("tree"));
    runOrFail(tool("python3 -c \"import zipfile\n"
                   "z=zipfile.ZipFile('py.zip','w'); i=zipfile.ZipInfo('tool',(2020,1,2,3,4,6)); i.external_attr=0o100700<<16; i.create_system=3\n"
                   "i.comment=b'from python'; z.writestr(i,'data'); z.comment=b'py archive'; z.close()\""),
              dir.path());

    const auto fromZip = readInfos("zip.zip");
    ASSERT_TRUE(fromZip.count("run.sh") && fromZip.count("link") && fromZip.count("sub/")) << fromZip.size();
    // Masking with 0777 compares the permissions alone and leaves the file type bits out.
    EXPECT_EQ(fromZip.at("run.sh").unixMode.value_or(0) & 0777, 0755u);
    EXPECT_EQ(fromZip.at("run.sh").modifiedTimeUTC, std::optional<std::int64_t>(1700000003));
    EXPECT_TRUE(fromZip.at("link").isSymbolicLink);
    EXPECT_TRUE(fromZip.at("sub/").isDirectory);

    String comment;
    const auto fromPython = readInfos("py.zip", &comment);
    EXPECT_EQ(comment.toUTF8(), "py archive");
    ASSERT_EQ(fromPython.count("tool"), 1u);
    EXPECT_EQ(fromPython.at("tool").unixMode, std::optional<std::uint32_t>(0100700));
    EXPECT_EQ(fromPython.at("tool").comment.toUTF8(), "from python");
    // Python's zipfile writes just the DOS time for this entry, so there is no UTC time to report.
    EXPECT_FALSE(fromPython.at("tool").modifiedTimeUTC);

    if (haveTool("bsdtar")) {
        runOrFail("bsdtar --format zip -cf ../bsd.zip .", dir.file("tree"));
        const auto fromBsdtar = readInfos("bsd.zip");
        // bsdtar keeps the "./" of the directory it was given, while zip drops it. The lookup
        // needs the prefix because readInfos does not normalise names.
        ASSERT_EQ(fromBsdtar.count("./run.sh"), 1u);
        EXPECT_EQ(fromBsdtar.at("./run.sh").unixMode.value_or(0) & 0777, 0755u);
        EXPECT_EQ(fromBsdtar.at("./run.sh").modifiedTimeUTC, std::optional<std::int64_t>(1700000003));
        EXPECT_TRUE(fromBsdtar.at("./link").isSymbolicLink);
    }
}

TEST_F(EntryMetadataTest, AnArchiveCommentStaysBehindEntriesOfEveryMethod)
{
    // The methods that minizip cannot write are set in the central directory after it is
    // written, which must be found behind the comment that the archive keeps.
    P<CZipWriter> writer = openWriter("kept.zip");
    writer->setArchiveComment(String("a comment to keep"));
    addEntry(*writer, "first.txt", "first", CZipEntryOptions());
    writer->close();
    for (const CompressionMethod method : {CompressionMethod::Bzip2, CompressionMethod::Lzma, CompressionMethod::Zstd,
                                           CompressionMethod::Xz, CompressionMethod::Deflate}) {
        // Codecs depend on the build, so a method that this one cannot write is passed over, and
        // the later loop checks whatever entries were added.
        if (!CZipWriter::canWriteMethod(method)) continue;
        P<CZipWriter> more = openWriter("kept.zip");
        CZipEntryOptions options;
        options.method = method;
        // The name carries the method's number, "m8" for deflate, so the check below can compare
        // it with the method reported. The data must not be empty: an empty entry of a method that
        // minizip does not write would be recorded as stored.
        addEntry(*more, "m" + std::to_string(static_cast<int>(method)), std::string(5000, 'x'), options);
        more->close();
    }
    String comment;
    const auto infos = readInfos("kept.zip", &comment);
    EXPECT_EQ(comment.toUTF8(), "a comment to keep");
    for (const auto& [name, info] : infos) {
        if (name == "first.txt") continue;
        // An entry whose method was not patched in the central directory, or was patched on the
        // wrong entry, shows up as a number that differs from its name.
        EXPECT_EQ("m" + std::to_string(info.method), name);
    }
    const CommandResult python = runOrFail(tool("python3 -c \"import zipfile,sys; z=zipfile.ZipFile(sys.argv[1]); print(z.comment.decode())\" "
                                                + shellQuote(dir.file("kept.zip"))));
    EXPECT_EQ(python.output, "a comment to keep\n");
}

TEST_F(EntryMetadataTest, EncryptionIsReportedByKind)
{
    P<CZipWriter> writer = openWriter("enc.zip", String("secret"));
    addEntry(*writer, "a.txt", "aaa", CZipEntryOptions());
    writer->close();
    // A password without a call to setEncryption gives traditional encryption.
    EXPECT_EQ(readInfos("enc.zip").at("a.txt").encryption, EntryEncryption::Traditional);

    // Returns instead of skipping, since the writer's half of the test has already been checked.
    if (!haveTool("7zz")) return;
    writeText(dir.file("plain.txt"), std::string(4000, 'p'));
    runOrFail("7zz a -bd -psecret -mem=AES256 aes.zip plain.txt", dir.path());
    const CZipEntryInfo aes = readInfos("aes.zip").at("plain.txt");
    EXPECT_EQ(aes.encryption, EntryEncryption::AES256);
    // An AES entry's header holds a marker in place of the method, and the real one sits in the
    // AES extra field. The reader must report the real one.
    EXPECT_EQ(aes.method, static_cast<std::uint16_t>(CompressionMethod::Deflate));
}

TEST_F(EntryMetadataTest, TheWritersAesEntriesReportStrengthAndRealMethod)
{
    if (!TESSIM_TEST_HAVE_AES) GTEST_SKIP() << "this build has no AES";
    const struct {
        CZipWriter::Encryption kind;
        EntryEncryption reported;
    } strengths[] = {{CZipWriter::Aes128, EntryEncryption::AES128},
                     {CZipWriter::Aes192, EntryEncryption::AES192},
                     {CZipWriter::Aes256, EntryEncryption::AES256}};
    const CompressionMethod methods[] = {CompressionMethod::Stored, CompressionMethod::Deflate, CompressionMethod::Bzip2,
                                         CompressionMethod::Lzma,   CompressionMethod::Zstd,    CompressionMethod::Xz};
    const std::string data(5000, 'a');
    for (const auto& strength : strengths) {
        const std::string name = "aes" + std::to_string(static_cast<int>(strength.kind)) + ".zip";
        P<CZipWriter> writer = openWriter(name, String("secret"));
        // The strength is set before the first entry, so the whole archive uses it.
        writer->setEncryption(strength.kind);
        for (const CompressionMethod method : methods) {
            if (!CZipWriter::canWriteMethod(method)) continue;
            CZipEntryOptions options;
            options.method = method;
            const std::string number = std::to_string(static_cast<int>(method));
            addEntry(*writer, "m" + number, data, options);
            addEntry(*writer, "empty" + number, "", options);
        }
        writer->close();

        const std::map<std::string, CZipEntryInfo> infos = readInfos(name);
        for (const CompressionMethod method : methods) {
            if (!CZipWriter::canWriteMethod(method)) continue;
            const std::string number = std::to_string(static_cast<int>(method));
            SCOPED_TRACE(name + " method " + number);
            const CZipEntryInfo& full = infos.at("m" + number);
            EXPECT_EQ(full.encryption, strength.reported);
            EXPECT_EQ(full.method, static_cast<std::uint16_t>(method));
            // An empty entry of a method that minizip does not write stays stored, under AES too;
            // stored and deflate keep theirs.
            const CZipEntryInfo& empty = infos.at("empty" + number);
            EXPECT_EQ(empty.encryption, strength.reported);
            const bool keeps = method == CompressionMethod::Stored || method == CompressionMethod::Deflate;
            // For example, an empty deflate entry still reports 8, while an empty bzip2 entry
            // reports 0.
            EXPECT_EQ(empty.method, static_cast<std::uint16_t>(keeps ? method : CompressionMethod::Stored));
        }
        // The reader reads them all with the password, the empty ones as empty.
        P<CZipReader> reader = vesk::makeNew<CZipReader>(fileSystem.get(), dir.uri(name), String("secret"));
        while (reader->nextFile()) {
            const std::string stored = reader->getCurrentFileStoredName().toUTF8();
            const P<vesk::IInStream> stream = reader->openCurrentFileStream();
            // The buffer is one byte longer than the data, so a full entry returns 5000 of the
            // 5001 bytes asked for, and a surplus byte would make the comparison fail. One call is
            // enough because a read comes back short just at the end of the entry.
            std::string read(data.size() + 1, '\0');
            read.resize(static_cast<std::size_t>(stream->read(read.data(), static_cast<std::int32_t>(read.size()))));
            stream->close();
            EXPECT_EQ(read, stored.rfind("empty", 0) == 0 ? std::string() : data) << stored;
        }
    }
}

TEST_F(EntryMetadataTest, PlainNamesBecomeURIsThatKeepEveryCharacter)
{
    const char* const names[] = {"a#b.txt", "a#c.txt", "q?x.txt", "100%.txt", "sp ace.txt", "dir/caf\xc3\xa9.txt"};
    P<CZipWriter> writer = openWriter("names.zip");
    for (const char* name : names) addEntry(*writer, name, name, CZipEntryOptions());
    writer->close();
    const auto infos = readInfos("names.zip");
    // The count catches names that collapse: if '#' started a fragment, "a#b.txt" and "a#c.txt"
    // would both become "a".
    ASSERT_EQ(infos.size(), std::size(names));
    for (const char* name : names) EXPECT_EQ(infos.count(name), 1u) << name;
    EXPECT_THROW(relativeURIForEntryName(String()), vesk::CInvalidArgError);
}

TEST_F(EntryMetadataTest, NamesThatCarefulExtractorsRefuseAreRefusedWhenWritten)
{
    P<CZipWriter> writer = openWriter("refused.zip");
    // The first five URIs come from relativeURIForEntryName, which accepts such names, so the
    // refusal is the writer's own. The last two are parsed as plain URIs, where '?' and '#' do
    // start a query and a fragment.
    const struct {
        CURI uri;
        const char* reason;
    } cases[] = {
        {relativeURIForEntryName(String("/abs")), "an absolute path"},
        {relativeURIForEntryName(String("../up")), "a \"..\" segment"},
        {relativeURIForEntryName(String("a/../../b")), "a \"..\" segment"},
        {relativeURIForEntryName(String("a\\..\\..\\b")), "a backslash"},
        {relativeURIForEntryName(String("C:/win")), "a drive letter"},
        {CURI(String("a?query")), "a query or fragment is no part of an entry name"},
        {CURI(String("a#fragment")), "a query or fragment is no part of an entry name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uri.toString(true).toUTF8());
        try {
            (void)writer->beginAddFile(c.uri, vesk::CTimeFields());
            ADD_FAILURE() << "accepted";
        } catch (const vesk::CInvalidArgError& error) {
            EXPECT_EQ(error.getMessage().toUTF8(), "relativeURIInArchive is invalid");
            // The message is the same for all cases, so the reason property shows which rule
            // refused the name. A missing property compares as an empty string and fails the test
            // without throwing.
            EXPECT_EQ(error.getProps().get("reason").value_or(String()).toUTF8(), c.reason);
        }
    }
    // What normalises to a sound name is written as that name; the refusals left the writer ready.
    addEntry(*writer, "a/./b/../c.txt", "c", CZipEntryOptions());
    writer->close();
    // "." is dropped and "b/.." cancels out, which leaves "a/c.txt". By contrast, "a/../../b"
    // above climbs one level past the root and is refused.
    EXPECT_EQ(readInfos("refused.zip").count("a/c.txt"), 1u);
}

TEST_F(EntryMetadataTest, TimeFieldsOutOfRangeAreStoredAsNoTime)
{
    // Each case has one field out of range and the rest valid, so a missing check shows up as its
    // own failing index. Second 60, a leap second, counts as out of range too.
    const vesk::CTimeFields cases[] = {
        vesk::CTimeFields(2024, 13, 1, 0, 0, 0, 0.0, 0, false),
        vesk::CTimeFields(2024, 1, 0, 0, 0, 0, 0.0, 0, false),
        vesk::CTimeFields(2024, 1, 32, 0, 0, 0, 0.0, 0, false),
        vesk::CTimeFields(2024, 1, 1, 25, 0, 0, 0.0, 0, false),
        vesk::CTimeFields(2024, 1, 1, 0, 61, 0, 0.0, 0, false),
        vesk::CTimeFields(2024, 1, 1, 0, 0, 60, 0.0, 0, false),
    };
    P<CZipWriter> writer = openWriter("times.zip");
    int n = 0;
    for (const vesk::CTimeFields& time : cases) addEntry(*writer, "t" + std::to_string(n++), "x", CZipEntryOptions(), time);
    addEntry(*writer, "sound", "x", CZipEntryOptions(), vesk::CTimeFields(2024, 12, 31, 23, 59, 58, 0.0, 0, false));
    writer->close();
    const auto infos = readInfos("times.zip");
    // The entry itself is still written; a bad time costs it just the time and raises no error.
    for (int i = 0; i < n; ++i) EXPECT_TRUE(infos.at("t" + std::to_string(i)).modifiedTimeFields.isEmpty()) << i;
    // The sound entry sits at the upper limits of month, day, hour and minute, so a range check
    // that is one too strict would fail here.
    EXPECT_EQ(infos.at("sound").modifiedTimeFields.getMinute(), 59);
}

TEST_F(EntryMetadataTest, BadEntryOptionsAreRefusedBeforeAnythingIsWritten)
{
    P<CZipWriter> writer = openWriter("options.zip");
    CZipEntryOptions badLevel;
    // Level 10 is one above zlib's highest, 9.
    badLevel.level = 10;
    CZipEntryOptions noType;
    noType.unixMode = 0755;
    CZipEntryOptions longComment;
    // 65536 bytes is one more than the 16-bit length field of an entry comment can hold.
    longComment.comment = String(std::string(65536, 'c'));
    for (const CZipEntryOptions* options : {&badLevel, &noType, &longComment})
        EXPECT_THROW((void)writer->beginAddFile(relativeURIForEntryName(String("x")), vesk::CTimeFields(), *options),
                     vesk::CInvalidArgError);
    writer->close();
    // No refused call may leave a partial entry behind: the writer still closes normally, and the
    // archive opens with no entries.
    EXPECT_TRUE(readInfos("options.zip").empty());
}

} // namespace
} // namespace tessim::test
