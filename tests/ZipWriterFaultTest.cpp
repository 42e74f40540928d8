// A file system that fails under the writer: for each kind of operation, the Nth call fails, for
// N = 1, 2, ... until the scenario runs through without meeting the fault. The operation that
// meets the fault must throw the file system's own error, unchanged in type (or, for a stream
// released without close, report it); nothing may report success over it; afterwards the
// stream and the writer can still be closed, with nothing leaked (checked under ASan).
//
// Three allowances. While opening, minizip probes for a Zip64 end record and takes a failed probe
// for "none there", which is harmless, so a construction that meets a fault may succeed if
// everything after it works and the archive comes out whole. Likewise once minizip has written
// the whole archive, close only tidies (it finds the archive's end to cut older bytes after it),
// so a close that meets a fault there may succeed, the archive again read back whole. And
// minizip does not look at a tell's result: it goes on with the failed position until a seek to
// it fails, so a tell fault may surface as the file system's error for that seek.

#include <archive/ZipReader.h>
#include <archive/ZipWriter.h>

#include <framework/LocalFileSystem.h>

#include "ZipWriterTestHelpers.h"
#include "support/FaultInjectingFileSystem.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <functional>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>

// Two leaks of minizip 1.1 itself, on the failure paths that this test walks and that nothing
// outside minizip can free: zipOpenNewFileInZip4_64 keeps the central header of an entry whose
// local header could not be written, and zipOpen3 keeps the central directory that it had
// begun to load when a read or seek fails (see the construction step below).
extern "C" __attribute__((visibility("default"), used)) const char*
__lsan_default_suppressions()
{
    return "leak:zipOpenNewFileInZip4_64\n";
}
#endif

namespace tessim::test {
namespace {

/// Leak checking is off while opening fails inside minizip (its loaded central directory is
/// lost, in a function that it does not export, so no suppression can name it). That every
/// stream the writer opened is closed is checked by counting instead.
class CMinizipOpenLeaksIgnored {
public:
#if defined(__SANITIZE_ADDRESS__)
    CMinizipOpenLeaksIgnored() { __lsan_disable(); }
    ~CMinizipOpenLeaksIgnored() { __lsan_enable(); }
#else
    CMinizipOpenLeaksIgnored() {}
    ~CMinizipOpenLeaksIgnored() {}
#endif
    CMinizipOpenLeaksIgnored(const CMinizipOpenLeaksIgnored&) = delete;
    CMinizipOpenLeaksIgnored& operator=(const CMinizipOpenLeaksIgnored&) = delete;
};

using vesk::CURI;
using vesk::P;
using vesk::String;

struct FaultCase {
    const char* name;
    Operation operation;
    bool encrypted;
    bool appending; ///< to an archive with entries, rather than into a new file
    /// How the encrypted entries are encrypted: AES adds the method marking after the directory.
    CZipWriter::Encryption encryption = CZipWriter::TraditionalEncryption;
    /// The entries' method: beyond stored and deflate the method is marked in both headers, in
    /// the local one as the entry closes.
    CompressionMethod method = CompressionMethod::Deflate;
};

std::string caseName(const ::testing::TestParamInfo<FaultCase>& info)
{
    return info.param.name;
}

class ZipWriterFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ZipWriterFault, TheOperationThatMeetsTheFaultThrowsTheFileSystemsError)
{
    const FaultCase param = GetParam();
    const bool aes = param.encryption != CZipWriter::TraditionalEncryption;
    if (aes && !TESSIM_TEST_HAVE_AES) GTEST_SKIP() << "this build has no AES";
    if (!CZipWriter::canWriteMethod(param.method)) GTEST_SKIP() << "this build does not write the method";
    // Python's zipfile has no AES and no zstd: the library's own reader checks those archives.
    const bool ownReader = aes || param.method == CompressionMethod::Zstd;
    CZipEntryOptions options;
    options.method = param.method;
    TempDir dir;
    const Bytes dataA = randomBytes(300000, 1);
    const Bytes dataB = compressibleBytes(200000, 2);
    const String password(param.encrypted ? "pw" : "");
    const std::string expectedMessage = std::string("injected ") + operationName(param.operation) + " failure";

    bool ranThrough = false;
    for (std::int64_t n = 1; !ranThrough; ++n) {
        ASSERT_LT(n, 2000) << "the scenario never ran through";
        SCOPED_TRACE("fault at call " + std::to_string(n));
        const std::string name = "a" + std::to_string(n) + ".zip";
        if (param.appending) writeArchive(dir.file(name), {{"old.txt", compressibleBytes(50000, 3), {}}}, password);
        P<vesk::CLocalFileSystem> local = vesk::makeNew<vesk::CLocalFileSystem>();
        P<CFaultInjectingFileSystem> faulty = vesk::makeNew<CFaultInjectingFileSystem>(local.get());
        faulty->failNth(param.operation, n);
        DestructorReports reports;

        P<CZipWriter> writer;
        P<vesk::IOutStream> stream;
        std::string failedStep;
        // Runs one step; false once the fault has been met (and checked).
        bool recovered = false; // the fault was met where it is harmless, and the step went on
        auto step = [&](const std::string& what, const std::function<void()>& action) {
            const bool before = faulty->injected();
            try {
                action();
            } catch (const vesk::CFileSystemError& error) {
                EXPECT_FALSE(before) << what << " threw after the fault was met earlier";
                EXPECT_TRUE(faulty->injected()) << what << " threw without a fault: " << error.what();
                EXPECT_EQ(typeid(error), typeid(vesk::CFileSystemError)) << what;
                const bool injectedError = error.getMessage().toUTF8() == expectedMessage;
                const bool seekAfterFailedTell = param.operation == Operation::Tell
                    && error.getProp("uri") == dir.uri(name).toString(true);
                EXPECT_TRUE(injectedError || seekAfterFailedTell) << what << ": " << error.what();
                failedStep = what;
                return false;
            } catch (const std::exception& error) {
                ADD_FAILURE() << what << " threw something else than the file system's error: " << error.what();
                failedStep = what;
                return false;
            }
            if (faulty->injected() && !before && (what == "construction" || what == "close writer")) {
                recovered = true;
                return true;
            }
            EXPECT_EQ(faulty->injected(), before) << "the fault during " << what << " was reported as success";
            return !faulty->injected() || recovered;
        };
        auto write = [&](const Bytes& data) {
            for (std::size_t done = 0; done < data.size(); done += 65536)
                stream->write(data.data() + done, static_cast<std::int32_t>(std::min<std::size_t>(65536, data.size() - done)), 0);
        };

        const bool completed =
            step("construction", [&] {
                const CMinizipOpenLeaksIgnored ignored;
                writer = vesk::makeNew<CZipWriter>(faulty.get(), dir.uri(name), password, CZipWriter::Level6);
                writer->setEncryption(param.encryption);
            })
            && step("beginAddFile a", [&] { stream = writer->beginAddFile(CURI(String("a.bin")), {}, options); })
            && step("write a", [&] { write(dataA); })
            && step("close a", [&] { stream->close(); })
            && step("beginAddFile b", [&] { stream = writer->beginAddFile(CURI(String("dir/b.txt")), {}, options); })
            && step("write b", [&] { write(dataB); })
            && [&] {
                   // Released without close: the destructor finishes the entry and reports a
                   // failure instead of throwing it.
                   const bool before = faulty->injected();
                   stream.reset();
                   const auto recorded = reports.reports();
                   if (faulty->injected() && !before) {
                       EXPECT_EQ(recorded.size(), 1u) << "the failure while releasing the stream was not reported";
                       if (!recorded.empty()) {
                           EXPECT_EQ(recorded[0].className, "varn::CZipWriter::CFileInZipOutStream");
                           if (param.operation != Operation::Tell) {
                               EXPECT_NE(recorded[0].what.find(expectedMessage), std::string::npos)
                                   << recorded[0].what;
                           }
                       }
                       failedStep = "release b";
                       return false;
                   }
                   EXPECT_TRUE(recorded.empty());
                   return true;
               }()
            && step("close writer", [&] { writer->close(); });

        if (completed && (!faulty->injected() || recovered) && ownReader) {
            // The library's own reader checks the codes, CRCs and sizes.
            ranThrough = !faulty->injected();
            P<vesk::CLocalFileSystem> files = vesk::makeNew<vesk::CLocalFileSystem>();
            P<CZipReader> reader = vesk::makeNew<CZipReader>(files.get(), dir.uri(name), password);
            for (const Bytes* data : {&dataA, &dataB}) {
                ASSERT_TRUE(reader->nextFile());
                P<vesk::IInStream> in = reader->openCurrentFileStream();
                Bytes read(data->size() + 1);
                std::int32_t got = 0;
                std::size_t total = 0;
                do {
                    got = in->read(read.data() + total, static_cast<std::int32_t>(read.size() - total));
                    total += static_cast<std::size_t>(got);
                } while (got > 0 && total < read.size());
                read.resize(total);
                EXPECT_EQ(read, *data);
                in->close();
            }
            EXPECT_FALSE(reader->nextFile());
            continue;
        }
        if (completed && (!faulty->injected() || recovered)) {
            ranThrough = !faulty->injected();
            const Listing listing = pythonListing(dir.file(name), param.encrypted ? "pw" : "");
            ASSERT_TRUE(listing.ok) << listing.output;
            ASSERT_EQ(listing.entries.size(), param.appending ? 3u : 2u);
            EXPECT_EQ(listing.entries[param.appending ? 1 : 0].dataCrc, crcOf(dataA));
            EXPECT_EQ(listing.entries[param.appending ? 2 : 1].dataCrc, crcOf(dataB));
            continue;
        }
        if (failedStep.empty()) continue;
        // After the fault: the stream and the writer can still be closed, whatever they report.
        faulty->disarm();
        if (stream) {
            try {
                stream->close();
            } catch (const std::exception&) {
            }
            stream.reset();
        }
        if (writer) {
            try {
                writer->close();
            } catch (const std::exception&) {
            }
            // Closed now: a second close does nothing.
            EXPECT_NO_THROW(writer->close()) << "after a fault in " << failedStep;
            writer.reset();
        }
        // Every stream that the writer opened has been closed, also after a failed open that
        // minizip itself leaves open.
        const std::int64_t failedOpens =
            param.operation == Operation::Open && !failedStep.empty() ? 1 : 0;
        EXPECT_EQ(faulty->count(Operation::Close), faulty->count(Operation::Open) - failedOpens)
            << "after a fault in " << failedStep;
    }
}

INSTANTIATE_TEST_SUITE_P(
    , ZipWriterFault,
    ::testing::Values(FaultCase{"WriteNew", Operation::Write, false, false},
                      FaultCase{"SeekNew", Operation::Seek, false, false},
                      FaultCase{"TellNew", Operation::Tell, false, false},
                      FaultCase{"CloseNew", Operation::Close, false, false},
                      FaultCase{"OpenNew", Operation::Open, false, false},
                      FaultCase{"WriteEncrypted", Operation::Write, true, false},
                      FaultCase{"SeekEncrypted", Operation::Seek, true, false},
                      FaultCase{"TellEncrypted", Operation::Tell, true, false},
                      FaultCase{"WriteAes", Operation::Write, true, false, CZipWriter::Aes256},
                      FaultCase{"SeekAes", Operation::Seek, true, false, CZipWriter::Aes256},
                      FaultCase{"TellAes", Operation::Tell, true, false, CZipWriter::Aes256},
                      FaultCase{"ReadAes", Operation::Read, true, false, CZipWriter::Aes128},
                      FaultCase{"OpenAes", Operation::Open, true, false, CZipWriter::Aes128},
                      FaultCase{"WriteAesZstd", Operation::Write, true, false, CZipWriter::Aes256, CompressionMethod::Zstd},
                      FaultCase{"SeekAesZstd", Operation::Seek, true, false, CZipWriter::Aes256, CompressionMethod::Zstd},
                      FaultCase{"TellAesZstd", Operation::Tell, true, false, CZipWriter::Aes256, CompressionMethod::Zstd},
                      FaultCase{"ReadAesZstd", Operation::Read, true, false, CZipWriter::Aes256, CompressionMethod::Zstd},
                      FaultCase{"ReadZstd", Operation::Read, false, false, CZipWriter::TraditionalEncryption,
                                CompressionMethod::Zstd},
                      FaultCase{"ReadEncryptedBzip2", Operation::Read, true, false, CZipWriter::TraditionalEncryption,
                                CompressionMethod::Bzip2},
                      FaultCase{"WriteAppending", Operation::Write, false, true},
                      FaultCase{"SeekAppending", Operation::Seek, false, true},
                      FaultCase{"TellAppending", Operation::Tell, false, true},
                      FaultCase{"ReadAppending", Operation::Read, false, true},
                      FaultCase{"GetLengthAppending", Operation::GetLength, false, true}),
    caseName);

/// A fault while the writer closes, against an archive whose old comment leaves bytes after the
/// new end: what it means for the archive decides whether close reports it.
struct CloseFaultCase {
    const char* name;
    Operation operation;
    bool lastOnly;     ///< only the last call of the kind during close fails, not every one
    bool met;          ///< close makes a call of that kind
    bool reported;     ///< close throws the file system's error
    bool oldBytesCut;  ///< nothing of the old comment is left after the end record
};

class ZipWriterCloseFault : public ::testing::TestWithParam<CloseFaultCase> {};

TEST_P(ZipWriterCloseFault, CloseReportsWhatLeavesTheArchiveIncompleteAndNothingElse)
{
    const CloseFaultCase param = GetParam();
    TempDir dir;
    const Bytes first = compressibleBytes(3000, 4);
    const Bytes added = toBytes("added by the second writer");
    // The old archive ends in a comment longer than what the second writer adds; that writer
    // is told to drop the comment, so the archive ends before the file did.
    auto prepare = [&](const std::string& name) {
        writeArchive(dir.file(name), {{"first.bin", first, {}}});
        runOrFail("python3 -c \"import zipfile; z = zipfile.ZipFile('" + name
                      + "', 'a'); z.comment = b'#' * 4000; z.close()\"",
                  dir.path());
    };
    // Appends one entry through `faulty`; what close throws is passed on.
    auto append = [&](const std::string& name, CFaultInjectingFileSystem& faulty,
                      const std::function<void()>& beforeClose) {
        P<CZipWriter> writer = vesk::makeNew<CZipWriter>(&faulty, dir.uri(name), String(), CZipWriter::Level6);
        writer->setArchiveComment(String());
        writeEntries(*writer, {{"added.txt", added, {}}});
        beforeClose();
        writer->close();
    };
    P<vesk::CLocalFileSystem> local = vesk::makeNew<vesk::CLocalFileSystem>();

    // How many calls of the kind a close makes, from a run without faults.
    prepare("dry.zip");
    P<CFaultInjectingFileSystem> counting = vesk::makeNew<CFaultInjectingFileSystem>(local.get());
    std::int64_t before = 0;
    append("dry.zip", *counting, [&] { before = counting->count(param.operation); });
    const std::int64_t duringClose = counting->count(param.operation) - before;
    ASSERT_EQ(duringClose > 0, param.met) << duringClose << " calls of that kind while closing";

    prepare("a.zip");
    const std::size_t oldSize = readBytes(dir.file("a.zip")).size();
    P<CFaultInjectingFileSystem> faulty = vesk::makeNew<CFaultInjectingFileSystem>(local.get());
    bool threw = false;
    try {
        append("a.zip", *faulty, [&] {
            if (param.lastOnly) faulty->failNth(param.operation, duringClose);
            else faulty->failAlways(param.operation);
        });
    } catch (const vesk::CFileSystemError& error) {
        threw = true;
        EXPECT_EQ(error.getMessage().toUTF8(), std::string("injected ") + operationName(param.operation) + " failure");
    }
    faulty->disarm();
    EXPECT_EQ(faulty->injected(), param.met);
    EXPECT_EQ(threw, param.reported);
    // The archive is opened once, by the writer's construction.
    EXPECT_EQ(faulty->count(Operation::Open), 1);
    if (param.reported) return;

    // Whole, with both entries, old bytes after its end or not.
    const Listing listing = pythonListing(dir.file("a.zip"));
    ASSERT_TRUE(listing.ok) << listing.output;
    ASSERT_EQ(listing.entries.size(), 2u);
    EXPECT_EQ(listing.entries[0].dataCrc, crcOf(first));
    EXPECT_EQ(listing.entries[1].dataCrc, crcOf(added));
    EXPECT_EQ(listing.commentHex, "-");
    const Bytes bytes = readBytes(dir.file("a.zip"));
    const bool endsWithEndRecord = std::string(bytes.end() - 22, bytes.end() - 18) == std::string("PK\x05\x06", 4);
    EXPECT_EQ(endsWithEndRecord, param.oldBytesCut);
    if (!param.oldBytesCut) {
        EXPECT_EQ(bytes.size(), oldSize);
    }
    if (haveTool("unzip")) {
        const CommandResult unzip = run("unzip -tq " + shellQuote(dir.file("a.zip")));
        EXPECT_EQ(unzip.exitCode, 0) << unzip.output;
    }
}

INSTANTIATE_TEST_SUITE_P(
    , ZipWriterCloseFault,
    ::testing::Values(
        // Nothing opens the archive a second time, so a file system that would refuse that
        // open changes nothing.
        CloseFaultCase{"OpeningAgain", Operation::Open, false, false, false, true},
        // The position where minizip stopped, told to cut what follows: the archive is whole,
        // the old bytes stay after it.
        CloseFaultCase{"TellingTheEnd", Operation::Tell, true, true, false, false},
        // The file's length, asked to see whether old bytes follow.
        CloseFaultCase{"TellingTheLength", Operation::GetLength, false, true, false, false},
        // Real failures: the directory is not written, or the file is not closed.
        CloseFaultCase{"WritingTheDirectory", Operation::Write, false, true, true, false},
        CloseFaultCase{"ClosingTheFile", Operation::Close, false, true, true, false}),
    [](const ::testing::TestParamInfo<CloseFaultCase>& info) { return std::string(info.param.name); });

/// Releasing the last reference to a writer whose close fails lets nothing escape; the record
/// goes all the same.
TEST(ZipWriterFaultRelease, ADestructorWhoseCloseFailsLetsNothingOut)
{
    TempDir dir;
    P<vesk::CLocalFileSystem> local = vesk::makeNew<vesk::CLocalFileSystem>();
    P<CFaultInjectingFileSystem> faulty = vesk::makeNew<CFaultInjectingFileSystem>(local.get());
    DestructorReports reports;
    {
        P<CZipWriter> writer = vesk::makeNew<CZipWriter>(faulty.get(), dir.uri("a.zip"), String(),
                                                         CZipWriter::DefaultCompression);
        writeEntries(*writer, {{"a.txt", toBytes("a"), {}}});
        faulty->failAlways(Operation::Write);
        EXPECT_NO_THROW(writer.reset());
    }
    EXPECT_TRUE(faulty->injected());
    // close() reports its failure by throwing, which the destructor drops without a report.
    EXPECT_TRUE(reports.reports().empty());
}

} // namespace
} // namespace tessim::test
