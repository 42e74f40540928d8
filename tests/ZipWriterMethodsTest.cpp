// Entries of every method this build writes, from CZipWriter and from `tessim create --method`,
// plain, traditionally encrypted and WinZip AES-encrypted, read back by the tools that people
// use: 7-Zip (every method, AES over every method too), bsdtar (every method, without a
// password), Python's zipfile (stored, deflate, bzip2, LZMA; no AES), Info-ZIP unzip (stored,
// deflate, bzip2; no AES) and the library's own reader.

#include <archive/ZipReader.h>
#include <archive/ZipWriter.h>

#include <framework/Errors.h>
#include <framework/LocalFileSystem.h>

#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tessim::test {
namespace {

struct Entry {
    std::string name;
    Bytes data;
};

std::vector<Entry> sampleEntries()
{
    return {{"text.txt", compressibleBytes(300'000, 31)},
            {"random.bin", randomBytes(70'000, 32)},
            {"dir/empty", {}}};
}

constexpr bool haveAes = TESSIM_TEST_HAVE_AES;

/// How an archive of the sample entries is encrypted.
struct Encryption {
    const char* what;
    /// Empty for none.
    std::string password;
    bool aes;
    /// The tool's --encryption; empty for its default with a password, AES-256.
    const char* toolOption;
};

const Encryption encryptions[] = {{"no password", "", false, ""},
                                  {"traditional encryption", "secret", false, "zipcrypto"},
                                  {"AES-256", "secret", true, ""}};

/// Writes the sample entries with `method` through CZipWriter, encrypted as `encryption` says.
void writeArchive(const TempDir& dir, const std::string& name, CompressionMethod method, const Encryption& encryption)
{
    const vesk::P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    const vesk::P<CZipWriter> writer = vesk::makeNew<CZipWriter>(fileSystem.get(), dir.uri(name),
                                                                 vesk::String(encryption.password),
                                                                 CZipWriter::DefaultCompression);
    if (encryption.aes) writer->setEncryption(CZipWriter::Aes256);
    CZipEntryOptions options;
    options.method = method;
    for (const Entry& e : sampleEntries()) {
        const vesk::P<vesk::IOutStream> out = writer->beginAddFile(
            relativeURIForEntryName(vesk::String(e.name)), vesk::CTimeFields(2024, 3, 5, 14, 7, 8, 0.0, 0, false),
            options);
        for (std::size_t at = 0; at < e.data.size(); at += 50'000) {
            const auto piece = static_cast<std::int32_t>(std::min<std::size_t>(50'000, e.data.size() - at));
            out->write(e.data.data() + at, piece, vesk::IOutStream::None);
        }
        out->close();
    }
    writer->close();
}

struct MethodCase {
    const char* label;
    CompressionMethod method;
    /// The tool's name for it.
    const char* option;
    bool python;
    bool unzip;
};

std::ostream& operator<<(std::ostream& out, const MethodCase& c)
{
    return out << c.label;
}

class WriteMethodsTest : public ::testing::TestWithParam<MethodCase> {
protected:
    TempDir dir;

    /// Checks that every tool that reads the method (under AES where `aes`) reads `name` as
    /// holding the sample entries.
    void expectEveryToolReads(const std::string& name, const std::string& password, bool aes);
};

TEST_P(WriteMethodsTest, EveryToolReadsWhatTheWriterWrote)
{
    const MethodCase& c = GetParam();
    const auto number = static_cast<unsigned>(c.method);
    if (!buildReads(number)) GTEST_SKIP() << "this build has no method " << number;
    EXPECT_TRUE(CZipWriter::canWriteMethod(c.method));
    for (const Encryption& encryption : encryptions) {
        if (encryption.aes && !haveAes) continue;
        SCOPED_TRACE(encryption.what);
        const std::string name = std::string(encryption.aes ? "aes" : encryption.password.empty() ? "plain" : "encrypted") + ".zip";
        writeArchive(dir, name, c.method, encryption);
        expectEveryToolReads(name, encryption.password, encryption.aes);
    }
}

TEST_P(WriteMethodsTest, EveryToolReadsWhatTessimCreateWrote)
{
    const MethodCase& c = GetParam();
    if (!buildReads(static_cast<unsigned>(c.method))) GTEST_SKIP() << "this build has no method " << c.option;
    for (const Entry& e : sampleEntries()) writeBytes(dir.file("src/" + e.name), e.data);
    runOrFail("printf 'secret\\n' > pw", dir.file("src"));
    for (const Encryption& encryption : encryptions) {
        // Without AES in the build the tool's default with a password is traditional encryption.
        const bool aes = encryption.aes && haveAes;
        SCOPED_TRACE(encryption.what);
        const std::string name = std::string(encryption.aes ? "aes" : encryption.password.empty() ? "plain" : "encrypted") + ".zip";
        runOrFail(std::string(TESSIM_TOOL_PATH) + " create --method " + c.option +
                      (encryption.password.empty() ? "" : " --password-file pw") +
                      (*encryption.toolOption == 0 ? "" : std::string(" --encryption ") + encryption.toolOption) +
                      " ../" + name + " text.txt random.bin dir",
                  dir.file("src"));
        expectEveryToolReads(name, encryption.password, aes);
    }
}

void WriteMethodsTest::expectEveryToolReads(const std::string& name, const std::string& password, bool aes)
{
    const MethodCase& c = GetParam();
    const auto number = static_cast<int>(c.method);
    {
        const std::string archive = shellQuote(dir.file(name));
        const std::string pw = password.empty() ? "" : " -p" + shellQuote(password);

        // The method is the one asked for, in the central and the local header alike (7-Zip
        // reports a local header that disagrees).
        // Under AES the method is 99 and the AES field (0x9901, 7 bytes) names the real one.
        if (haveTool("python3") && !aes) {
            runOrFail("python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                      "sys.exit(z.getinfo('text.txt').compress_type != " + std::to_string(number) + ")\" " + archive);
        }
        if (haveTool("python3") && aes) {
            runOrFail("python3 -c \"import sys, zipfile; i = zipfile.ZipFile(sys.argv[1]).getinfo('text.txt'); "
                      "k = i.extra.find(bytes([1, 0x99, 7, 0])); "
                      "sys.exit(not (i.compress_type == 99 and k >= 0 and "
                      "int.from_bytes(i.extra[k + 9:k + 11], 'little') == " + std::to_string(number) + "))\" " + archive);
        }
        if (haveTool("7zz")) {
            const CommandResult tested = runOrFail("7zz t" + pw + " " + archive);
            EXPECT_NE(tested.output.find("Everything is Ok"), std::string::npos) << tested.output;
            EXPECT_EQ(tested.output.find("WARNING"), std::string::npos) << tested.output;
            runOrFail("7zz x -y" + pw + " -o" + shellQuote(dir.file("7z-" + name)) + " " + archive + " >/dev/null");
            for (const Entry& e : sampleEntries())
                EXPECT_TRUE(readBytes(dir.file("7z-" + name + "/" + e.name)) == e.data) << "7-Zip " << e.name;
        }
        // bsdtar 3.6.2 decrypts only stored and deflated entries, Info-ZIP's and 7-Zip's alike.
        if (haveTool("bsdtar") && (password.empty() || number == 0 || number == 8)) {
            const std::string into = dir.file("bsdtar-" + name);
            runOrFail("mkdir -p " + shellQuote(into) + " && bsdtar -xf " + archive +
                      (password.empty() ? "" : " --passphrase " + shellQuote(password)) + " -C " + shellQuote(into));
            for (const Entry& e : sampleEntries())
                EXPECT_TRUE(readBytes(into + "/" + e.name) == e.data) << "bsdtar " << e.name;
        }
        // Neither Python's zipfile nor Info-ZIP unzip reads AES entries.
        if (c.python && !aes && haveTool("python3")) {
            for (const Entry& e : sampleEntries()) {
                const std::string out = dir.file("py-" + name + "-" + std::to_string(e.data.size()));
                runOrFail("python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                          "z.setpassword(sys.argv[3].encode() or None); "
                          "open(sys.argv[4], 'wb').write(z.read(sys.argv[2]))\" " + archive + " " + shellQuote(e.name) +
                          " " + shellQuote(password.empty() ? "" : password) + " " + shellQuote(out));
                EXPECT_TRUE(readBytes(out) == e.data) << "Python " << e.name;
            }
        }
        if (c.unzip && !aes && haveTool("unzip")) {
            runOrFail("unzip -tq" + (password.empty() ? std::string() : " -P " + shellQuote(password)) + " " + archive);
        }

        const vesk::P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
        const vesk::P<CZipReader> reader = vesk::makeNew<CZipReader>(fileSystem.get(), dir.uri(name), vesk::String(password));
        // By name: the tool adds the directory's own entry too.
        for (const Entry& e : sampleEntries()) {
            ASSERT_TRUE(reader->tryGoToFile(relativeURIForEntryName(vesk::String(e.name)))) << e.name;
            const vesk::P<vesk::IInStream> stream = reader->openCurrentFileStream();
            Bytes data;
            std::vector<unsigned char> buffer(65536);
            for (;;) {
                const std::int32_t got = stream->read(buffer.data(), static_cast<std::int32_t>(buffer.size()));
                data.insert(data.end(), buffer.begin(), buffer.begin() + got);
                if (got < static_cast<std::int32_t>(buffer.size())) break;
            }
            stream->close();
            EXPECT_TRUE(data == e.data) << "tessim " << e.name;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Methods, WriteMethodsTest,
                         ::testing::Values(MethodCase{"Stored", CompressionMethod::Stored, "store", true, true},
                                           MethodCase{"Deflate", CompressionMethod::Deflate, "deflate", true, true},
                                           MethodCase{"Bzip2", CompressionMethod::Bzip2, "bzip2", true, true},
                                           MethodCase{"Lzma", CompressionMethod::Lzma, "lzma", true, false},
                                           MethodCase{"Zstd", CompressionMethod::Zstd, "zstd", false, false},
                                           MethodCase{"Xz", CompressionMethod::Xz, "xz", false, false}),
                         [](const ::testing::TestParamInfo<MethodCase>& info) { return std::string(info.param.label); });

TEST(WriteMethodsRefusalTest, AMethodThatTheBuildDoesNotWriteIsRefusedBeforeTheEntryBegins)
{
    TempDir dir;
    const vesk::P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    const vesk::P<CZipWriter> writer =
        vesk::makeNew<CZipWriter>(fileSystem.get(), dir.uri("a.zip"), vesk::String(), CZipWriter::DefaultCompression);
    // Deflate64, PPMd and AES's number are never written; the others where the build has them.
    for (const unsigned number : {9u, 98u, 99u, 12u, 14u, 93u, 95u}) {
        const auto method = static_cast<CompressionMethod>(number);
        const bool writable = number != 9 && number != 98 && number != 99 && buildReads(number);
        EXPECT_EQ(CZipWriter::canWriteMethod(method), writable) << number;
        if (writable) continue;
        CZipEntryOptions options;
        options.method = method;
        try {
            (void)writer->beginAddFile(relativeURIForEntryName(vesk::String("x")),
                                       vesk::CTimeFields(2024, 3, 5, 14, 7, 8, 0.0, 0, false), options);
            ADD_FAILURE() << "method " << number << " was taken";
        } catch (const vesk::CInvalidArgError& error) {
            EXPECT_EQ(std::string(error.what()).find("entry options are invalid") != std::string::npos, true) << std::string(error.what());
            EXPECT_NE(std::string(error.what()).find("a method that this build does not write"), std::string::npos)
                << std::string(error.what());
        }
    }
    // Nothing was begun: the archive holds no entry.
    writer->close();
    const vesk::P<CZipReader> reader = vesk::makeNew<CZipReader>(fileSystem.get(), dir.uri("a.zip"), vesk::String());
    EXPECT_FALSE(reader->nextFile());
}

} // namespace
} // namespace tessim::test
