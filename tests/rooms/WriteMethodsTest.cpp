// Entries of every method this build writes, through the writer's compatibility layer over
// minizip as CZipWriter drives it, read back by the tools that people use: 7-Zip (every method),
// bsdtar (every method, without a password), Python's zipfile (stored, deflate, bzip2, LZMA), Info-ZIP unzip
// (stored, deflate, bzip2) and the library's own reader.

#include <archive/MiniZipIO.h>
#include <archive/ZipReader.h>
#include <archive/compat/FileTracker_p.h>
#include <archive/compat/ZipCompat_p.h>
#include <archive/format/Records_p.h>

#include <framework/LocalFileSystem.h>

#include <tests/support/TestSupport.h>

#include <gtest/gtest.h>

#include <zip.h>

#include <string>
#include <vector>

namespace tessim::test {
namespace {

using namespace tessim::detail;

struct Entry {
    std::string name;
    Bytes data;
};

// Writing and every check call this anew, so the fixed seeds must give the same bytes each time.
// The three entries cover data that shrinks, data that hardly does, and an entry in a folder with
// no data at all.
std::vector<Entry> sampleEntries()
{
    return {{"text.txt", compressibleBytes(300'000, 31)},
            {"random.bin", randomBytes(70'000, 32)},
            {"dir/empty", {}}};
}

/// Writes `entries` with `method` as CZipWriter's beginAddFile and close do, through the same
/// layer; `password` empty for none.
void writeArchive(const TempDir& dir, const std::string& name, int method, const std::string& password)
{
    const vesk::P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
    const vesk::CURI uri = dir.uri(name);
    {
        // Each object works through the one before it: the tracker wraps the I/O functions, and
        // the entry uses the tracker. Declared in this order, they are destroyed in reverse.
        CMiniZipIO io(fileSystem.get());
        CFileTracker tracker(io.getFuncs());
        zipcompat::CCurrentEntry entry(tracker);
        const std::string text = uri.toString(true).toUTF8();
        zipFile file = ::zipOpen2_64(text.c_str(), APPEND_STATUS_CREATE, nullptr, tracker.getFuncs());
        ASSERT_NE(file, nullptr);
        const crypto::CSecretBytes secret{vesk::String(password)};
        for (const Entry& e : sampleEntries()) {
            zip_fileinfo info{};
            // DOS date and time packed in 32 bits: years since 1980 from bit 25, then month, day,
            // hour, minute and seconds halved, so 44 means 2024 and the last 4 means 8 seconds.
            info.dosDate = (44u << 25) | (3u << 21) | (5u << 16) | (14u << 11) | (7u << 5) | 4u;
            // Level -1 is zlib's default, and the negative window bits ask for raw deflate data
            // without a zlib header. A null password pointer, not an empty secret, leaves the
            // entry unencrypted. The final 1 turns the Zip64 option on.
            ASSERT_EQ(entry.zipOpenNewFileInZip4_64(file, e.name.c_str(), &info, nullptr, 0, nullptr, 0, "", method,
                                                    -1, 0, -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY,
                                                    password.empty() ? nullptr : &secret, 0, 0,
                                                    format::flagUTF8Name, 1),
                      ZIP_OK)
                << e.name;
            // Several writes per entry make the layer carry its state from one call to the next:
            // 300,000 bytes go in six pieces, 70,000 as 50,000 and 20,000, and the empty entry is
            // closed without a write.
            for (std::size_t at = 0; at < e.data.size(); at += 50'000) {
                const auto piece = static_cast<unsigned>(std::min<std::size_t>(50'000, e.data.size() - at));
                ASSERT_EQ(entry.zipWriteInFileInZip(file, e.data.data() + at, piece), ZIP_OK);
            }
            ASSERT_EQ(entry.zipCloseFileInZip(file), ZIP_OK);
        }
        ASSERT_EQ(entry.zipClose(file, ""), ZIP_OK);
        tracker.closeLeftOpen();
        // The marks gathered while entries were written are applied to the finished archive, so
        // this comes after zipClose, while `entry` is still alive to hand them over.
        const vesk::P<vesk::IInOutStream> stream =
            fileSystem->openStream(uri, vesk::IFileSystem::AccessReadWrite, vesk::IFileSystem::OptionNone);
        EXPECT_TRUE(zipcompat::markMethods(*stream, entry.getMethodMarks()));
        stream->close();
    }
}

// `method` is the number stored in the zip headers. The two flags say whether Python's zipfile and
// Info-ZIP unzip can unpack it; the other readers need no flag.
struct MethodCase {
    const char* label;
    int method;
    bool python;
    bool unzip;
};

// GoogleTest finds this by argument lookup and prints the label for a parameter instead of the
// bytes of the struct.
std::ostream& operator<<(std::ostream& out, const MethodCase& c)
{
    return out << c.label;
}

class WriteMethodsTest : public ::testing::TestWithParam<MethodCase> {
protected:
    TempDir dir;
};

TEST_P(WriteMethodsTest, EveryToolReadsWhatIsWritten)
{
    const MethodCase& c = GetParam();
    // Skips the whole case for this method, whereas a missing tool below leaves out just its own
    // check.
    if (!buildReads(static_cast<unsigned>(c.method))) GTEST_SKIP() << "this build has no method " << c.method;
    for (const std::string password : {"", "secret"}) {
        SCOPED_TRACE(password.empty() ? "no password" : "with a password");
        const std::string name = password.empty() ? "plain.zip" : "encrypted.zip";
        writeArchive(dir, name, c.method, password);
        // A failed ASSERT in writeArchive returns from that function alone, so without this the
        // tools would run on an incomplete archive.
        if (HasFatalFailure()) return;
        const std::string archive = shellQuote(dir.file(name));
        const std::string pw = password.empty() ? "" : " -p" + shellQuote(password);

        // The method is the one asked for, in the central and the local header alike (7-Zip
        // reports a local header that disagrees).
        if (haveTool("python3")) {
            // getinfo reads the directory and unpacks nothing, so this works for methods 93 and 95
            // too. A differing method makes the expression True, which sys.exit turns into exit
            // code 1.
            runOrFail("python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                      "sys.exit(z.getinfo('text.txt').compress_type != " + std::to_string(c.method) + ")\" " + archive);
        }
        if (haveTool("7zz")) {
            const CommandResult tested = runOrFail("7zz t" + pw + " " + archive);
            EXPECT_NE(tested.output.find("Everything is Ok"), std::string::npos) << tested.output;
            EXPECT_EQ(tested.output.find("WARNING"), std::string::npos) << tested.output;
            for (const Entry& e : sampleEntries()) {
                // Each pass unpacks the whole archive into the same folder, so -y is needed to
                // overwrite the previous pass's files without a prompt.
                runOrFail("7zz x -y" + pw + " -o" + shellQuote(dir.file("7z-" + name)) + " " + archive + " >/dev/null");
                EXPECT_TRUE(readBytes(dir.file("7z-" + name + "/" + e.name)) == e.data) << "7-Zip " << e.name;
            }
        }
        // bsdtar 3.6.2 decrypts only stored and deflated entries, Info-ZIP's and 7-Zip's alike.
        if (haveTool("bsdtar") && (password.empty() || c.method == 0 || c.method == 8)) {
            const std::string into = dir.file("bsdtar-" + name);
            // The folder must exist first, as -C changes into it and does not create it.
            runOrFail("mkdir -p " + shellQuote(into) + " && bsdtar -xf " + archive +
                      (password.empty() ? "" : " --passphrase " + shellQuote(password)) + " -C " + shellQuote(into));
            for (const Entry& e : sampleEntries())
                EXPECT_TRUE(readBytes(into + "/" + e.name) == e.data) << "bsdtar " << e.name;
        }
        if (c.python && haveTool("python3")) {
            for (const Entry& e : sampleEntries()) {
                // Named by size because `dir/empty` would need a subfolder; the sizes 300000,
                // 70000 and 0 keep the outputs apart.
                const std::string out = dir.file("py-" + name + "-" + std::to_string(e.data.size()));
                // The empty password must still arrive as an argument, or the output path would
                // move from argv[4] to argv[3]. Encoded, it is falsy and becomes None.
                runOrFail("python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1]); "
                          "z.setpassword(sys.argv[3].encode() or None); "
                          "open(sys.argv[4], 'wb').write(z.read(sys.argv[2]))\" " + archive + " " + shellQuote(e.name) +
                          " " + shellQuote(password.empty() ? "" : password) + " " + shellQuote(out));
                EXPECT_TRUE(readBytes(out) == e.data) << "Python " << e.name;
            }
        }
        if (c.unzip && haveTool("unzip")) {
            runOrFail("unzip -tq" + (password.empty() ? std::string() : " -P " + shellQuote(password)) + " " + archive);
        }

        const vesk::P<vesk::CLocalFileSystem> fileSystem = vesk::makeNew<vesk::CLocalFileSystem>();
        const vesk::P<CZipReader> reader = vesk::makeNew<CZipReader>(fileSystem.get(), dir.uri(name), vesk::String(password));
        for (const Entry& e : sampleEntries()) {
            // Entries are expected in the order they were written.
            ASSERT_TRUE(reader->nextFile());
            EXPECT_EQ(reader->getCurrentFileRelativeURI().getPath().toUTF8(), e.name);
            const vesk::P<vesk::IInStream> stream = reader->openCurrentFileStream();
            Bytes data;
            std::vector<unsigned char> buffer(65536);
            // A short count marks the end: 300,000 bytes take four full reads and one of 37,856,
            // and the empty entry ends on its first read. Data that filled the buffer exactly
            // would take one more read, of 0.
            for (;;) {
                const std::int32_t got = stream->read(buffer.data(), static_cast<std::int32_t>(buffer.size()));
                data.insert(data.end(), buffer.begin(), buffer.begin() + got);
                if (got < static_cast<std::int32_t>(buffer.size())) break;
            }
            stream->close();
            EXPECT_TRUE(data == e.data) << "tessim " << e.name;
        }
        EXPECT_FALSE(reader->nextFile());
    }
}

// The label becomes the end of the test's name, so labels must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(Methods, WriteMethodsTest,
                         ::testing::Values(MethodCase{"Stored", 0, true, true}, MethodCase{"Deflate", 8, true, true},
                                           MethodCase{"Bzip2", 12, true, true}, MethodCase{"Lzma", 14, true, false},
                                           MethodCase{"Zstd", 93, false, false}, MethodCase{"Xz", 95, false, false}),
                         [](const ::testing::TestParamInfo<MethodCase>& info) { return std::string(info.param.label); });

} // namespace
} // namespace tessim::test
