// The writer driven by arbitrary bytes: the input chooses a password (or none, and with it the
// encryption), a level, and a list of entries (name, time, data in chunks of any size, finished
// by close or by release); the archive is written into a CMemoryFileSystem, perhaps appended to
// by a second writer, perhaps closed while an entry is still open, and then read back with the
// reader and compared.
//
// Checked beyond "no crash, no foreign exception": a writer that closed without error made an
// archive that the reader opens and walks without error, with exactly the entries that were
// accepted, in order, each with its name (cleaned as the reader cleans names), its data and
// size, and its time (to the two seconds that DOS time keeps) when the time was a valid one;
// names that beginAddFile refuses are refused with CInvalidArgError and leave the writer usable.

#include "FuzzSupport.h"

#include <archive/format/EntryNames_p.h>
#include <archive/ZipReader.h>
#include <archive/ZipWriter.h>

#include <framework/MemoryFileSystem.h>
#include <framework/TimeFields.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

using tessim::CZipReader;
using tessim::CZipWriter;
using tessim::fuzz::frameworkErrorsOnly;
using vesk::CError;
using vesk::CFileSystemError;
using vesk::CInvalidArgError;
using vesk::CTimeFields;
using vesk::CURI;
using vesk::IOutStream;
using vesk::P;
using vesk::String;

const CURI archiveURI(String("mem:///fuzz/output.zip"));

struct Expected {
    String path;
    std::vector<unsigned char> data;
    CTimeFields time;
    /// False for a time whose fields DOS time cannot hold, which the writer passes on unchecked.
    bool timeKnown = true;
};

/// What the reader reports for the entry that `relative` names in the writer.
String expectedPath(const CURI& relative)
{
    // Stored as the normalised path's UTF-8, which minizip ends at a zero byte.
    const std::string stored = relative.toNormalized().getPath().toUTF8();
    return tessim::detail::format::entryNameToURI(tessim::detail::format::decodeEntryName(stored.c_str())).getPath();
}

bool isValidDosTime(int year, int month, int day, int hour, int minute, int second)
{
    return year >= 1980 && year <= 2107 && month >= 1 && month <= 12 && day >= 1 && day <= 31
        && hour <= 23 && minute <= 59 && second <= 59;
}

CURI consumeName(FuzzedDataProvider& input)
{
    const std::string text = input.ConsumeRandomLengthString(48);
    const String decoded = String::fromUTF8(text.data(), text.size());
    CURI uri;
    if (input.ConsumeBool()) {
        // Parsed as URI text: may be absolute, have an authority, a query, or not parse at all.
        if (!frameworkErrorsOnly([&] { uri = CURI(decoded); })) return CURI();
    } else {
        uri = CURI(String(), decoded, nullptr, nullptr, nullptr, -1, nullptr, nullptr);
    }
    return uri;
}

std::vector<unsigned char> consumeChunk(FuzzedDataProvider& input)
{
    if (input.ConsumeBool()) {
        const std::string bytes = input.ConsumeRandomLengthString(512);
        return std::vector<unsigned char>(bytes.begin(), bytes.end());
    }
    // A run of one byte, or a short pattern repeated: data that deflates well and is large.
    const std::string pattern = input.ConsumeRandomLengthString(8);
    const std::size_t length = input.ConsumeIntegralInRange<std::size_t>(0, 20000);
    std::vector<unsigned char> bytes(length, 0);
    if (!pattern.empty())
        for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<unsigned char>(pattern[i % pattern.size()]);
    return bytes;
}

/// Adds entries until the input says stop. The last one may be left open for the caller.
void addEntries(CZipWriter& writer, FuzzedDataProvider& input, std::vector<Expected>& expected,
                P<IOutStream>* leaveOpen)
{
    const int count = input.ConsumeIntegralInRange(0, 6);
    for (int i = 0; i < count && input.remaining_bytes() > 0; ++i) {
        const CURI name = consumeName(input);
        const int year = input.ConsumeIntegralInRange(1975, 2112);
        const int month = input.ConsumeIntegralInRange(0, 13);
        const int day = input.ConsumeIntegralInRange(0, 32);
        const int hour = input.ConsumeIntegralInRange(0, 24);
        const int minute = input.ConsumeIntegralInRange(0, 60);
        const int second = input.ConsumeIntegralInRange(0, 60);
        const bool noTime = input.ConsumeBool();
        const CTimeFields time = noTime ? CTimeFields()
                                        : CTimeFields(year, month, day, hour, minute, second, 0.0, 0, false);

        P<IOutStream> stream;
        try {
            stream = writer.beginAddFile(name, time);
        } catch (const CInvalidArgError&) {
            // An empty or absolute URI, or one with an authority: refused, nothing written.
            continue;
        } catch (const std::exception& e) {
            tessim::fuzz::fail("beginAddFile failed on memory:", e.what());
        }
        Expected entry;
        entry.path = expectedPath(name);
        // No time, or a year that DOS time cannot hold, is stored as none.
        if (!noTime && year >= 1980 && year <= 2107) {
            entry.timeKnown = isValidDosTime(year, month, day, hour, minute, second);
            entry.time = CTimeFields(year, month, day, hour, minute, second - second % 2, 0.0, 0, false);
        }

        const int chunks = input.ConsumeIntegralInRange(0, 4);
        for (int c = 0; c < chunks; ++c) {
            const std::vector<unsigned char> chunk = consumeChunk(input);
            stream->write(chunk.data(), static_cast<std::int32_t>(chunk.size()), 0);
            entry.data.insert(entry.data.end(), chunk.begin(), chunk.end());
            TESSIM_FUZZ_CHECK(stream->getPosition() == static_cast<std::int64_t>(entry.data.size()));
        }
        expected.push_back(std::move(entry));
        if (leaveOpen != nullptr && i + 1 == count && input.ConsumeBool()) {
            *leaveOpen = std::move(stream);
            return;
        }
        if (input.ConsumeBool()) stream->close();
        // Otherwise released here, which finishes the entry as close does.
    }
}

/// For looking into a finding: TESSIM_FUZZ_DUMP=path writes each archive there before it is
/// read back, and describes the entries expected on stderr.
void dump(vesk::CMemoryFileSystem& fileSystem, const String& password, const std::vector<Expected>& expected)
{
    const char* path = std::getenv("TESSIM_FUZZ_DUMP");
    if (path == nullptr) return;
    const std::vector<unsigned char> bytes = fileSystem.readFile(archiveURI);
    if (std::FILE* file = std::fopen(path, "wb")) {
        std::fwrite(bytes.data(), 1, bytes.size(), file);
        std::fclose(file);
    }
    std::fprintf(stderr, "archive: %zu bytes, password bytes:", bytes.size());
    for (unsigned char c : password.toUTF8()) std::fprintf(stderr, " %02x", c);
    std::fprintf(stderr, "\n");
    for (const Expected& entry : expected)
        std::fprintf(stderr, "entry '%s': %zu bytes\n", entry.path.toUTF8().c_str(), entry.data.size());
}

void readBack(vesk::CMemoryFileSystem& fileSystem, const String& password, const std::vector<Expected>& expected)
{
    dump(fileSystem, password, expected);
    P<CZipReader> reader = vesk::makeNew<CZipReader>(&fileSystem, archiveURI, password);
    std::vector<unsigned char> data;
    std::vector<unsigned char> buffer(65536);
    for (const Expected& entry : expected) {
        TESSIM_FUZZ_CHECK(reader->nextFile());
        TESSIM_FUZZ_CHECK(reader->getCurrentFileRelativeURI().getPath() == entry.path);
        TESSIM_FUZZ_CHECK(reader->getCurrentFileUncompressedSize() == static_cast<std::int64_t>(entry.data.size()));
        if (entry.timeKnown) TESSIM_FUZZ_CHECK(reader->getCurrentFileModifiedTimeFields() == entry.time);
        P<vesk::IInStream> stream = reader->openCurrentFileStream();
        data.clear();
        for (;;) {
            const std::int32_t got = stream->read(buffer.data(), static_cast<std::int32_t>(buffer.size()));
            data.insert(data.end(), buffer.begin(), buffer.begin() + got);
            if (got < static_cast<std::int32_t>(buffer.size())) break;
        }
        stream->close();
        TESSIM_FUZZ_CHECK(data == entry.data);
    }
    TESSIM_FUZZ_CHECK(!reader->nextFile());
    reader->close();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tessim::fuzz::installDestructorReportCounter();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    FuzzedDataProvider input(data, size);
    // A password reaches minizip as zero-terminated text; one that starts with a zero byte would
    // be a password for the writer (which encrypts with what comes before the zero: nothing) and
    // none for the reader.
    const std::string passwordBytes = input.ConsumeBool() ? input.ConsumeRandomLengthString(12) : std::string();
    const String password(std::string(passwordBytes.c_str()));
    const auto level = static_cast<CZipWriter::CompLevel>(input.ConsumeIntegralInRange(-1, 9));
    // Taken from what the input already chose, so that the seeds keep their meaning: a password's
    // length picks traditional encryption or one of the AES strengths.
    const auto encryption = CZipWriter::supportsAes() ? static_cast<CZipWriter::Encryption>(passwordBytes.size() % 4)
                                                      : CZipWriter::TraditionalEncryption;
    P<vesk::CMemoryFileSystem> fileSystem = vesk::makeNew<vesk::CMemoryFileSystem>();
    std::vector<Expected> expected;

    try {
        P<CZipWriter> writer = vesk::makeNew<CZipWriter>(fileSystem.get(), archiveURI, password, level);
        writer->setEncryption(encryption);
        addEntries(*writer, input, expected, nullptr);
        writer->close();
        readBack(*fileSystem, password, expected);

        if (input.ConsumeBool()) {
            // A second writer appends; its last entry may still be open when it closes.
            writer = vesk::makeNew<CZipWriter>(fileSystem.get(), archiveURI, password, level);
            writer->setEncryption(encryption);
            P<IOutStream> open;
            addEntries(*writer, input, expected, &open);
            writer->close();
            if (open) {
                try {
                    open->close();
                    tessim::fuzz::fail("closing a stream after its writer did not throw");
                } catch (const CFileSystemError& e) {
                    TESSIM_FUZZ_CHECK(e.getCause()
                                      && e.getCause()->getMessage()
                                          == String("Cannot close file in ZIP archive - archive has already been closed"));
                }
            }
            readBack(*fileSystem, password, expected);
        }
    } catch (const std::exception& e) {
        // Nothing fails in memory: every error here is a finding.
        tessim::fuzz::fail("writing or reading back failed:", e.what());
    }
    TESSIM_FUZZ_CHECK(tessim::fuzz::destructorReports() == 0);
    return 0;
}
