// Fault-injection sweeps over whole scenarios. A clean run counts the file-system operations of
// the scenario; then, for every k up to that count, the k-th operation of any kind throws (and,
// for reads, separately, the k-th read comes back short). Each faulted run must end in one of
// two ways:
// - it fails, and what reaches the caller is the file system's own error (its type and message)
//   or one of the library's documented errors; the objects can still be closed (a second close
//   does nothing) and released, with nothing leaked (the suite also runs under ASan/LSan);
// - or it runs through, and then everything it delivered or wrote is complete and correct: no
//   fault passes as success over lost or corrupt data.
// The writer's scenario makes an archive with several entries, closes it, and appends encrypted
// entries with a second writer; every archive whose close succeeded is read back whole by
// Python's zipfile (and every eighth also by Info-ZIP unzip, 7-Zip and bsdtar). A fault while
// appending must leave the entries that the first writer closed readable, but for the two
// cases that appending in place cannot help (WriteSweep::knownAppendDamage); the sweep counts
// those. Each sweep prints a line with how its faults came out.
//
// ZipWriterFaultTest fails the Nth operation of one kind at a time; these sweeps fail every
// operation of the scenario in turn, reads short included, and check the results with the tools.

#include "ZipReaderFixtures.h"
#include "ZipWriterTestHelpers.h"
#include "support/FaultInjectingFileSystem.h"
#include "support/TestSupport.h"

#include <archive/ZipReader.h>
#include <archive/ZipWriter.h>

#include <framework/LocalFileSystem.h>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>

// Two leaks of minizip 1.1 itself on the failure paths that the write sweep walks, which nothing
// outside minizip can free: zipOpenNewFileInZip4_64 keeps the central header of an entry whose
// local header could not be written (suppressed here by name), and zipOpen2_64 keeps the
// central directory that it had begun to load when a read fails, in a function that it does
// not export (the writer's construction runs with leak checking off; see MinizipOpenLeaks).
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions()
{
    return "leak:zipOpenNewFileInZip4_64\n";
}
#endif

#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <typeinfo>

namespace tessim::test {
namespace {

using vesk::CError;
using vesk::CFileSystemError;
using vesk::CIOError;
using vesk::CURI;
using vesk::IInStream;
using vesk::IOutStream;
using vesk::P;
using vesk::String;

enum class Fault { Throw, ShortRead };

/// Leak checking off for its lifetime, around the writer's construction (see above).
class MinizipOpenLeaks {
public:
#if defined(__SANITIZE_ADDRESS__)
    MinizipOpenLeaks() { __lsan_disable(); }
    ~MinizipOpenLeaks() { __lsan_enable(); }
#else
    MinizipOpenLeaks() {}
    ~MinizipOpenLeaks() {}
#endif
    MinizipOpenLeaks(const MinizipOpenLeaks&) = delete;
    MinizipOpenLeaks& operator=(const MinizipOpenLeaks&) = delete;
};

/// What one faulted run ended with.
struct RunResult {
    bool completed = false;
    P<CError> error;        ///< the first error that reached the caller
    std::string failedStep; ///< where it did
    /// A stream released without close met the fault: its destructor reported it (this text).
    std::string reported;
};

/// How the faults of one sweep came out, for the closing line of the test.
struct SweepTally {
    int faults = 0;
    int asFileSystemError = 0;
    int asLibraryError = 0;
    int reportedByDestructor = 0;
    int absorbed = 0; ///< the scenario ran through, its results checked correct

    std::string summary(const std::string& name) const
    {
        return name + ": " + std::to_string(faults) + " faults injected; " + std::to_string(asFileSystemError)
            + " surfaced as the file system's error, " + std::to_string(asLibraryError)
            + " as a documented library error, " + std::to_string(reportedByDestructor)
            + " reported by a released stream's destructor, " + std::to_string(absorbed)
            + " absorbed with correct results";
    }
};

/// The file system's own error as the fault-injecting wrapper throws it, or (after minizip goes
/// on from a failed tell) the local file system's own refusal of the position that followed.
bool isFileSystemError(const CError& error, Fault fault, const std::string& archiveURIText)
{
    if (typeid(error) != typeid(CFileSystemError)) return false;
    if (fault == Fault::ShortRead) return false;
    const std::string message = error.getMessage().toUTF8();
    const bool injected = message.rfind("injected ", 0) == 0 && message.size() > 17
        && message.compare(message.size() - 8, 8, " failure") == 0;
    return (injected || error.getCause() == nullptr) && error.getProp("uri").toUTF8() == archiveURIText;
}

std::vector<std::string> propNames(const CError& error)
{
    std::vector<std::string> names;
    for (const auto& [name, value] : error.getProps().entries()) names.push_back(name.toUTF8());
    return names;
}

using Names = std::vector<std::string>;

/// One documented error of the library, by type, message and property names in order.
struct DocumentedError {
    const std::type_info* type;
    const char* message;
    Names props;
    /// For a CFileSystemError IOFailed: its cause, which must not be null.
    const DocumentedError* cause = nullptr;
};

bool matches(const CError& error, const DocumentedError& documented)
{
    if (typeid(error) != *documented.type) return false;
    if (documented.cause != nullptr) {
        const auto* wrapper = dynamic_cast<const CFileSystemError*>(&error);
        return wrapper != nullptr && wrapper->getProblem() == CFileSystemError::IOFailed && error.getCause()
            && error.getProps().entries().empty() && matches(*error.getCause(), *documented.cause);
    }
    return error.getMessage().toUTF8() == documented.message && propNames(error) == documented.props
        && !error.getCause();
}

bool isOneOf(const CError& error, const std::vector<DocumentedError>& documented)
{
    for (const DocumentedError& candidate : documented)
        if (matches(error, candidate)) return true;
    return false;
}

const DocumentedError openFailed{&typeid(CError), "unzOpenCurrentFile failed", {"uri", "result"}};
const DocumentedError openPasswordFailed{&typeid(CError), "unzOpenCurrentFilePassword failed", {"uri", "result"}};
const DocumentedError readFailed{&typeid(CIOError), "unzReadCurrentFile failed", {"uri", "result"}};
const DocumentedError closeFailed{&typeid(CIOError), "unzCloseCurrentFile failed", {"uri", "result"}};
const DocumentedError writeFailed{&typeid(CIOError), "zipWriteInFileInZip failed", {"uri", "result"}};
const DocumentedError entryCloseFailed{&typeid(CIOError), "zipCloseFileInZip failed", {"uri", "result"}};
/// readFully's error for a stream that ends early, which the writer meets where it reads the
/// archive file itself (to complete headers that minizip leaves unfinished).
const DocumentedError unexpectedEnd{&typeid(CIOError), "", {"uri"}};

const std::vector<DocumentedError> readerErrors = {
    {&typeid(CError), "File is not a valid ZIP archive.", {"uri"}},
    {&typeid(CError), "unzGoToFirstFile2 failed", {"uri", "result"}},
    {&typeid(CError), "unzGoToNextFile2 failed", {"uri", "result"}},
    {&typeid(CError), "unzClose failed", {"result", "uri"}},
    {&typeid(CFileSystemError), "", {}, &openFailed},
    {&typeid(CFileSystemError), "", {}, &openPasswordFailed},
    {&typeid(CFileSystemError), "", {}, &readFailed},
    {&typeid(CFileSystemError), "", {}, &closeFailed},
};

const std::vector<DocumentedError> writerErrors = {
    {&typeid(CError), "zipOpen2_64 failed", {"uri"}},
    {&typeid(CError), "zipOpenNewFileInZip4_64 failed", {"result", "uri"}},
    {&typeid(CError), "zipClose failed", {"result", "uri"}},
    {&typeid(CFileSystemError), "", {}, &writeFailed},
    {&typeid(CFileSystemError), "", {}, &entryCloseFailed},
    {&typeid(CFileSystemError), "", {}, &unexpectedEnd},
};

/// Runs `action` as the step `name` of a run; false (with the error recorded) when it threw.
bool step(RunResult& result, const std::string& name, const std::function<void()>& action)
{
    try {
        action();
        return true;
    } catch (const CError& error) {
        result.error = error.clone();
    } catch (const std::exception& error) {
        ADD_FAILURE() << name << " threw something that is no framework error: " << error.what();
    }
    result.failedStep = name;
    return false;
}

/// Closes what a run left open, after its fault: whatever the first close says, a second close
/// does nothing.
template <class T>
void closeTwice(P<T>& object, const std::string& what)
{
    if (!object) return;
    try {
        object->close();
    } catch (const CError&) {
        // What failed has been reported by the step that met the fault.
    }
    EXPECT_NO_THROW(object->close()) << what << " could not be closed a second time";
    object.reset();
}

/// Checks how a faulted run came out and counts it.
void judge(const RunResult& result, Fault fault, const std::string& archiveURIText,
           const std::vector<DocumentedError>& documented, bool faultMet, SweepTally& tally)
{
    if (!faultMet) return;
    ++tally.faults;
    if (result.completed) {
        ++tally.absorbed;
        return;
    }
    if (!result.reported.empty()) {
        ++tally.reportedByDestructor;
        return;
    }
    ASSERT_TRUE(result.error) << "the run stopped without an error at " << result.failedStep;
    if (isFileSystemError(*result.error, fault, archiveURIText)) {
        ++tally.asFileSystemError;
        return;
    }
    EXPECT_TRUE(isOneOf(*result.error, documented))
        << result.failedStep << " threw an error that is neither the file system's nor a documented one: "
        << describe(*result.error);
    ++tally.asLibraryError;
}

// ---------------------------------------------------------------------------------------------
// Reading

struct ReadEntry {
    std::string path;
    Bytes data;
};

class ReadSweep : public ::testing::Test {
protected:
    void SetUp() override
    {
        TESSIM_REQUIRE_TOOL("python3");
        TESSIM_REQUIRE_TOOL("zip");
        expected = {{"stored.bin", randomBytes(5000, 1)},
                    {"dir/deflated.txt", compressibleBytes(120000, 2)},
                    {"empty", {}},
                    {"random.bin", randomBytes(70000, 3)}};
        writeZipWithPython(dir.file("a.zip"), {{"stored.bin", expected[0].data, PyEntry::Stored},
                                               {"dir/deflated.txt", expected[1].data, PyEntry::Deflated},
                                               {"empty", {}, PyEntry::Deflated},
                                               {"random.bin", expected[3].data, PyEntry::Deflated}});
        // An encrypted entry after the plain ones: Info-ZIP adds it to the archive.
        expected.push_back({"secret.txt", compressibleBytes(30000, 4)});
        writeBytes(dir.file("src/secret.txt"), expected.back().data);
        runOrFail("zip -q -P pw ../a.zip secret.txt", dir.file("src"));
    }

    /// Opens, walks, reads every entry to its end in pieces of 4096 bytes, closes each stream and
    /// then the reader. `read` receives the entries that were read and closed without error.
    RunResult run(vesk::IFileSystem& fileSystem, std::vector<ReadEntry>& read)
    {
        RunResult result;
        P<CZipReader> reader;
        P<IInStream> stream;
        bool more = true;
        result.completed =
            step(result, "construction", [&] { reader = vesk::makeNew<CZipReader>(&fileSystem, dir.uri("a.zip"), String("pw")); })
            && [&] {
                   while (more) {
                       if (!step(result, "nextFile", [&] { more = reader->nextFile(); })) return false;
                       if (!more) break;
                       ReadEntry entry{reader->getCurrentFileRelativeURI().getPath().toUTF8(), {}};
                       if (!step(result, "open " + entry.path, [&] { stream = reader->openCurrentFileStream(); })
                           || !step(result, "read " + entry.path, [&] { entry.data = readToEnd(*stream, 4096); }))
                           return false;
                       stream.reset();
                       read.push_back(std::move(entry));
                   }
                   return true;
               }()
            && step(result, "close reader", [&] { reader->close(); });
        closeTwice(stream, "the entry stream");
        closeTwice(reader, "the reader");
        return result;
    }

    /// Whatever was read and closed without error is the entries' data, in order, under their
    /// own names; a run that completed read all of them. A short read while the directory is read
    /// must fail the open, never shift a name.
    void checkRead(const RunResult& result, const std::vector<ReadEntry>& read)
    {
        ASSERT_LE(read.size(), expected.size());
        for (std::size_t i = 0; i < read.size(); ++i) {
            EXPECT_EQ(read[i].path, expected[i].path) << "an entry was read under a wrong name";
            EXPECT_TRUE(read[i].data == expected[i].data) << read[i].path << " was read without error but is wrong";
        }
        if (result.completed) {
            EXPECT_EQ(read.size(), expected.size()) << "a run without error missed entries";
        }
    }

    void sweep(Fault fault)
    {
        P<vesk::CLocalFileSystem> local = vesk::makeNew<vesk::CLocalFileSystem>();
        P<CFaultInjectingFileSystem> faulty = vesk::makeNew<CFaultInjectingFileSystem>(local.get());
        std::vector<ReadEntry> read;
        ASSERT_TRUE(run(*faulty, read).completed);
        checkRead(RunResult{true, nullptr, "", ""}, read);
        const std::int64_t operations = fault == Fault::Throw ? faulty->totalCount() : faulty->count(Operation::Read);
        ASSERT_GT(operations, 10);

        DestructorReports reports;
        SweepTally tally;
        const std::string uriText = dir.uri("a.zip").toString(true).toUTF8();
        for (std::int64_t k = 1; k <= operations; ++k) {
            SCOPED_TRACE("fault at operation " + std::to_string(k));
            if (fault == Fault::Throw) faulty->failNthOfAny(k);
            else faulty->shortReadNth(k);
            read.clear();
            const RunResult result = run(*faulty, read);
            const bool met = faulty->injected();
            faulty->disarm();
            checkRead(result, read);
            judge(result, fault, uriText, readerErrors, met, tally);
        }
        EXPECT_TRUE(reports.reports().empty()) << "a destructor swallowed a failure after everything was closed";
        EXPECT_EQ(tally.faults, operations) << "some operations of the clean run were never met again";
        std::cout << tally.summary(fault == Fault::Throw ? "read sweep" : "short-read sweep") << " (of "
                  << operations << (fault == Fault::Throw ? " operations)" : " reads)") << std::endl;
    }

    TempDir dir;
    std::vector<ReadEntry> expected;
};

TEST_F(ReadSweep, EveryFailingOperation)
{
    sweep(Fault::Throw);
}

TEST_F(ReadSweep, EveryShortRead)
{
    sweep(Fault::ShortRead);
}

// ---------------------------------------------------------------------------------------------
// Writing

/// Python's zipfile (and with `allTools` Info-ZIP unzip, 7-Zip and bsdtar too) agrees that the
/// archive at `path` holds exactly `entries`, each with a matching CRC.
void expectToolsRead(const std::string& path, const std::vector<EntrySpec>& entries, const std::string& password,
                     bool allTools = true)
{
    const Listing listing = pythonListing(path, password);
    ASSERT_TRUE(listing.ok) << listing.output;
    EXPECT_EQ(listing.testzip, "None");
    ASSERT_EQ(listing.entries.size(), entries.size()) << listing.output;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(listing.entries[i].name, entries[i].name);
        EXPECT_EQ(listing.entries[i].dataCrc, crcOf(entries[i].data)) << entries[i].name;
        EXPECT_EQ(listing.entries[i].dataLength, entries[i].data.size()) << entries[i].name;
    }
    if (!allTools) return;
    const std::string quoted = shellQuote(path);
    const std::string pw = password.empty() ? "" : shellQuote(password);
    if (haveTool("unzip")) {
        const CommandResult unzip = run(tool("unzip -t " + (pw.empty() ? "" : "-P " + pw + " ") + quoted));
        EXPECT_EQ(unzip.exitCode, 0) << unzip.output;
    }
    if (haveTool("7zz")) {
        const CommandResult sevenZip = run(tool("7zz t -bd " + (pw.empty() ? "-p-" : "-p" + pw) + " " + quoted));
        EXPECT_EQ(sevenZip.exitCode, 0) << sevenZip.output;
    }
    if (haveTool("bsdtar")) {
        TempDir out;
        const CommandResult bsdtar =
            run(tool("bsdtar -xf " + quoted + (pw.empty() ? "" : " --passphrase " + pw) + " -C " + shellQuote(out.path())));
        EXPECT_EQ(bsdtar.exitCode, 0) << bsdtar.output;
        for (const EntrySpec& entry : entries)
            if (!entry.data.empty()) {
                EXPECT_TRUE(readBytes(out.file(entry.name)) == entry.data) << entry.name;
            }
    }
}

// At level 6 minizip deflates the plain entries itself; at level 1 (where the build has ISA-L)
// they go through the layer's own chain into minizip raw, and the faults must end them as well.
class WriteSweep : public ::testing::TestWithParam<CZipWriter::CompLevel> {
protected:
    void SetUp() override { TESSIM_REQUIRE_TOOL("python3"); }

    /// The first writer's entries, then the appending writer's (encrypted with "pw").
    const std::vector<EntrySpec> created = {{"a.bin", randomBytes(20000, 11), {}},
                                            {"dir/b.txt", compressibleBytes(100000, 12), {}},
                                            {"empty", {}, {}}};
    const std::vector<EntrySpec> appended = {{"secret.bin", randomBytes(15000, 13), {}},
                                             {"dir/c.txt", compressibleBytes(30000, 14), {}}};

    struct WriteRun {
        RunResult result;
        bool firstClosed = false; ///< the first writer's close succeeded
    };

    /// Writes `entries` through a writer on `name` in writes of 32 KiB; the streams are closed,
    /// except the last, which is released.
    bool writePhase(vesk::IFileSystem& fileSystem, const std::string& name, const std::vector<EntrySpec>& entries,
                    const char* password, RunResult& result, const std::string& phase)
    {
        P<CZipWriter> writer;
        P<IOutStream> stream;
        const bool done =
            step(result, phase + " construction", [&] {
                const MinizipOpenLeaks ignored;
                writer = vesk::makeNew<CZipWriter>(&fileSystem, dir.uri(name), String(password), GetParam());
            })
            && [&] {
                   for (std::size_t i = 0; i < entries.size(); ++i) {
                       const EntrySpec& entry = entries[i];
                       const bool ok =
                           step(result, phase + " begin " + entry.name,
                                [&] { stream = writer->beginAddFile(CURI(String(entry.name)), entry.time); })
                           && step(result, phase + " write " + entry.name, [&] {
                                  for (std::size_t at = 0; at < entry.data.size(); at += 32768)
                                      stream->write(entry.data.data() + at,
                                                    static_cast<std::int32_t>(std::min<std::size_t>(32768, entry.data.size() - at)), 0);
                              })
                           && (i + 1 == entries.size()
                                   ? true
                                   : step(result, phase + " close " + entry.name, [&] { stream->close(); }));
                       if (!ok) return false;
                       if (i + 1 == entries.size()) {
                           // Released without close: the destructor finishes the entry and
                           // reports what fails there instead of throwing it.
                           DestructorReports reports;
                           stream.reset();
                           if (!reports.reports().empty()) {
                               EXPECT_EQ(reports.reports()[0].className, "varn::CZipWriter::CFileInZipOutStream");
                               result.reported = reports.reports()[0].what;
                               result.failedStep = phase + " release " + entry.name;
                               return false;
                           }
                       }
                   }
                   return true;
               }()
            && step(result, phase + " close writer", [&] { writer->close(); });
        closeTwice(stream, "the entry stream");
        closeTwice(writer, "the writer");
        return done;
    }

    /// Appending works in place: minizip writes the new entries over the old central directory
    /// and writes the whole directory again at close. Two faults while appending therefore
    /// damage what the first writer had closed:
    /// - a fault while the appending writer's close writes the new directory leaves the file
    ///   without one (the tool's `add` appends to a copy for this reason);
    /// - a failed tell while minizip opens an entry: minizip takes the failed position for the
    ///   entry's header offset and goes on, and when the entry is finished (at the writer's
    ///   close) it writes the entry's CRC and sizes at that offset, which wraps to the start of
    ///   the file, into the first entry's header.
    static bool knownAppendDamage(const std::string& failedStep, Operation injected)
    {
        if (failedStep == "append close writer") return true;
        return failedStep.rfind("append begin ", 0) == 0 && injected == Operation::Tell;
    }

    /// The entries that the first writer closed are still in the archive, whole; what the
    /// failed append left after them is not looked at.
    void expectClosedEntriesKept(const std::string& name, const std::string& failedStep)
    {
        SCOPED_TRACE("the fault met " + failedStep);
        try {
            P<CZipReader> reader = openReader(dir, name, "pw");
            for (const EntrySpec& entry : created) {
                ASSERT_TRUE(reader->nextFile()) << "appending lost " << entry.name;
                EXPECT_EQ(reader->getCurrentFileRelativeURI().getPath().toUTF8(), entry.name);
                SCOPED_TRACE("reading " + entry.name);
                EXPECT_TRUE(readToEnd(*reader->openCurrentFileStream()) == entry.data) << entry.name;
            }
        } catch (const CError& error) {
            ADD_FAILURE() << "the entries closed before the append cannot be read: " << describe(error);
        }
    }

    WriteRun run(vesk::IFileSystem& fileSystem, const std::string& name)
    {
        WriteRun run;
        run.firstClosed = writePhase(fileSystem, name, created, "", run.result, "create");
        run.result.completed = run.firstClosed && writePhase(fileSystem, name, appended, "pw", run.result, "append");
        return run;
    }

    TempDir dir;
};

TEST_P(WriteSweep, EveryFailingOperation)
{
    P<vesk::CLocalFileSystem> local = vesk::makeNew<vesk::CLocalFileSystem>();
    P<CFaultInjectingFileSystem> faulty = vesk::makeNew<CFaultInjectingFileSystem>(local.get());
    std::vector<EntrySpec> all = created;
    all.insert(all.end(), appended.begin(), appended.end());

    ASSERT_TRUE(run(*faulty, "clean.zip").result.completed);
    expectToolsRead(dir.file("clean.zip"), all, "pw");
    const std::int64_t operations = faulty->totalCount();
    ASSERT_GT(operations, 10);

    SweepTally tally;
    int appendFaults = 0;
    int knownDamage = 0;
    int checked = 0;
    for (std::int64_t k = 1; k <= operations; ++k) {
        SCOPED_TRACE("fault at operation " + std::to_string(k));
        const std::string name = "a" + std::to_string(k) + ".zip";
        faulty->failNthOfAny(k);
        const WriteRun result = run(*faulty, name);
        const bool met = faulty->injected();
        faulty->disarm();
        judge(result.result, Fault::Throw, dir.uri(name).toString(true).toUTF8(), writerErrors, met, tally);
        if (result.result.completed) {
            // Closed without error over a fault: the archive must be whole. Python's zipfile
            // checks each one; the other tools every eighth, to keep the sweep short.
            expectToolsRead(dir.file(name), all, "pw", ++checked % 8 == 1);
        } else if (result.firstClosed) {
            // The fault came while appending: what the first writer closed must still be there,
            // except in the two cases that the writer cannot help (see knownAppendDamage).
            ++appendFaults;
            if (knownAppendDamage(result.result.failedStep, faulty->lastInjected())) ++knownDamage;
            else expectClosedEntriesKept(name, result.result.failedStep);
        }
    }
    EXPECT_EQ(tally.faults, operations);
    std::cout << tally.summary("write sweep") << " (of " << operations << " operations; " << appendFaults
              << " while appending, " << knownDamage << " of them in the known cases that damage the closed entries)"
              << std::endl;
}

TEST_P(WriteSweep, EveryShortReadWhileAppending)
{
    P<vesk::CLocalFileSystem> local = vesk::makeNew<vesk::CLocalFileSystem>();
    P<CFaultInjectingFileSystem> faulty = vesk::makeNew<CFaultInjectingFileSystem>(local.get());
    std::vector<EntrySpec> all = created;
    all.insert(all.end(), appended.begin(), appended.end());
    ASSERT_TRUE(run(*faulty, "clean.zip").result.completed);
    const std::int64_t reads = faulty->count(Operation::Read);
    ASSERT_GT(reads, 3);

    SweepTally tally;
    int checked = 0;
    for (std::int64_t k = 1; k <= reads; ++k) {
        SCOPED_TRACE("short read " + std::to_string(k));
        const std::string name = "s" + std::to_string(k) + ".zip";
        faulty->shortReadNth(k);
        const WriteRun result = run(*faulty, name);
        const bool met = faulty->injected();
        faulty->disarm();
        judge(result.result, Fault::ShortRead, dir.uri(name).toString(true).toUTF8(), writerErrors, met, tally);
        if (result.result.completed) expectToolsRead(dir.file(name), all, "pw", ++checked % 8 == 1);
        else if (result.firstClosed) expectClosedEntriesKept(name, result.result.failedStep);
    }
    EXPECT_EQ(tally.faults, reads);
    std::cout << tally.summary("short-read write sweep") << " (of " << reads << " reads)" << std::endl;
}

INSTANTIATE_TEST_SUITE_P(Levels, WriteSweep, ::testing::Values(CZipWriter::Level6, CZipWriter::BestSpeed),
                         [](const auto& info) { return "Level" + std::to_string(static_cast<int>(info.param)); });

} // namespace
} // namespace tessim::test
