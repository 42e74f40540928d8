// The reader on arbitrary bytes: the input is an archive in a CMemoryFileSystem. The reader opens
// it, walks every entry with nextFile, reads each entry to its end through the entry stream
// (with buffer sizes that change from entry to entry), looks entries up by the names it saw and
// by a name taken from the input, and does all of it once without and once with a password.
//
// Nothing may crash, hang, leak or touch memory out of bounds, and every failure must be a
// framework error. Beyond that the target checks what a caller relies on:
// - an entry whose stream reads to its end and closes without error delivered exactly the size
//   that the archive states (minizip has checked its CRC by then);
// - a short read marks the end: getLength() is then the position and isAtEnd() is true;
// - the reader refuses to move while a stream is open, and a closed reader says so;
// - an entry found by tryGoToFile reports the path that was looked for, cleaned as stored
//   names are;
// - copying every entry as it is stored into a new archive (CZipWriter::copyEntry) either fails
//   with a framework error or gives an archive whose entries are the copied ones, with their
//   names, sizes and CRCs.

#include "FuzzSupport.h"

#include <archive/format/EntryNames_p.h>
#include <archive/ZipReader.h>
#include <archive/ZipWriter.h>

#include <framework/MemoryFileSystem.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using tessim::CZipReader;
using tessim::fuzz::frameworkErrorsOnly;
using vesk::CError;
using vesk::CIOError;
using vesk::CURI;
using vesk::IInStream;
using vesk::P;
using vesk::String;

/// The password of the encrypted archives in the corpus.
const char* const corpusPassword = "fuzz";
/// Read sizes, one per entry in turn: single bytes, odd sizes, minizip's own buffer, and more.
constexpr std::int32_t readSizes[] = {1, 7, 509, 4096, 16384, 65536};
/// Bytes read with a size below 4096 before the rest of the entry is read in larger pieces, so
/// that a well-compressed entry of megabytes does not take a million calls.
constexpr std::int64_t smallReadLimit = 64 * 1024;
/// Bytes read from all entries of one input. An input of a few kilobytes can inflate to a few
/// megabytes per entry, and many entries can share one piece of data; beyond this the target
/// stops reading (the hostile-archive tests cover unbounded claims).
constexpr std::int64_t totalReadLimit = 256 * 1024 * 1024;

const CURI archiveURI(String("mem:///fuzz/input.zip"));

/// The path that a lookup of `sought` matches: the sought name is cleaned as stored names are.
String cleanedSought(const CURI& sought)
{
    const std::string bytes = sought.getPath().toUTF8();
    return tessim::detail::format::entryNameToURI(tessim::detail::format::decodeEntryName(bytes.c_str())).getPath();
}

/// Reads the current entry to its end (or to the limit) and closes the stream.
void readCurrentEntry(CZipReader& reader, std::size_t entryNumber, std::int64_t& totalRead)
{
    const std::int64_t declared = reader.getCurrentFileUncompressedSize();
    (void)reader.getCurrentFileCompressedSize();
    (void)reader.getCurrentFileModifiedTimeFields();

    P<IInStream> stream;
    if (!frameworkErrorsOnly([&] { stream = reader.openCurrentFileStream(); })) return;
    TESSIM_FUZZ_CHECK(stream);
    TESSIM_FUZZ_CHECK(stream->getPosition() == 0);

    // Moving is refused while the stream is open.
    bool moved = false;
    const bool refused = !frameworkErrorsOnly([&] { moved = reader.nextFile(); });
    TESSIM_FUZZ_CHECK(refused && !moved);

    std::int32_t size = readSizes[entryNumber % (sizeof readSizes / sizeof readSizes[0])];
    std::vector<unsigned char> buffer(65536);
    std::int64_t delivered = 0;
    bool reachedEnd = false;
    const bool readWell = frameworkErrorsOnly([&] {
        while (totalRead < totalReadLimit) {
            if (size < 4096 && delivered >= smallReadLimit) size = 65536;
            const std::int32_t got = stream->read(buffer.data(), size);
            TESSIM_FUZZ_CHECK(got >= 0 && got <= size);
            delivered += got;
            totalRead += got;
            TESSIM_FUZZ_CHECK(stream->getPosition() == delivered);
            if (got < size) {
                reachedEnd = true;
                TESSIM_FUZZ_CHECK(stream->getLength() == delivered);
                TESSIM_FUZZ_CHECK(stream->isAtEnd());
                break;
            }
        }
    });
    const bool closedWell = frameworkErrorsOnly([&] { stream->close(); });
    // Closed either way: a second close does nothing.
    TESSIM_FUZZ_CHECK(frameworkErrorsOnly([&] { stream->close(); }));
    if (readWell && closedWell && reachedEnd) TESSIM_FUZZ_CHECK(delivered == declared);
}

/// Looks `sought` up; when found, the entry's path must be the sought one's, cleaned.
void lookUp(CZipReader& reader, const CURI& sought)
{
    bool found = false;
    if (!frameworkErrorsOnly([&] { found = reader.tryGoToFile(sought); })) return;
    const CURI current = reader.getCurrentFileRelativeURI();
    TESSIM_FUZZ_CHECK(found != current.isEmpty());
    if (found) TESSIM_FUZZ_CHECK(current.getPath() == cleanedSought(sought));
}

/// A name from the input's last bytes, `data[0] % 32` of them.
CURI nameFromInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0) return CURI();
    const std::size_t length = std::min<std::size_t>(data[0] % 32, size);
    const String path = String::fromUTF8(reinterpret_cast<const char*>(data + size - length), length);
    return CURI(String(), path, nullptr, nullptr, nullptr, -1, nullptr, nullptr);
}

void readArchive(vesk::IFileSystem& fileSystem, const String& password, const std::uint8_t* data,
                 std::size_t size)
{
    P<CZipReader> reader;
    if (!frameworkErrorsOnly([&] { reader = vesk::makeNew<CZipReader>(&fileSystem, archiveURI, password); }))
        return;

    // A lookup before the walk builds the index from an untouched reader.
    lookUp(*reader, nameFromInput(data, size));

    std::vector<CURI> seen;
    std::int64_t totalRead = 0;
    bool more = true;
    // The entries that a walk can meet are bounded by the archive's size: every central record
    // takes 46 bytes or more; the bound also stops a directory that would lead the walk in a
    // circle.
    const std::size_t walkLimit = size / 46 + 2;
    while (more && seen.size() <= walkLimit) {
        if (!frameworkErrorsOnly([&] { more = reader->nextFile(); })) break;
        if (!more) {
            TESSIM_FUZZ_CHECK(reader->getCurrentFileRelativeURI().isEmpty());
            TESSIM_FUZZ_CHECK(reader->getCurrentFileUncompressedSize() == 0);
            break;
        }
        const CURI current = reader->getCurrentFileRelativeURI();
        TESSIM_FUZZ_CHECK(!current.isEmpty());
        seen.push_back(current);
        readCurrentEntry(*reader, seen.size(), totalRead);
    }
    TESSIM_FUZZ_CHECK(seen.size() <= walkLimit);

    for (std::size_t i = 0; i < seen.size() && i < 64; ++i) {
        lookUp(*reader, seen[i]);
        if (i % 4 == 0 && !reader->getCurrentFileRelativeURI().isEmpty())
            readCurrentEntry(*reader, i, totalRead);
    }
    lookUp(*reader, nameFromInput(data, size));

    // A stream left open while the reader closes finds the archive gone.
    P<IInStream> dangling;
    if (!seen.empty() && frameworkErrorsOnly([&] { (void)reader->tryGoToFile(seen.front()); })
        && !reader->getCurrentFileRelativeURI().isEmpty())
        (void)frameworkErrorsOnly([&] { dangling = reader->openCurrentFileStream(); });

    (void)frameworkErrorsOnly([&] { reader->close(); });
    TESSIM_FUZZ_CHECK(frameworkErrorsOnly([&] { reader->close(); }));
    try {
        (void)reader->nextFile();
        tessim::fuzz::fail("nextFile on a closed reader did not throw");
    } catch (const CIOError& e) {
        TESSIM_FUZZ_CHECK(e.getCode() == CIOError::Closed);
    }
    if (dangling) {
        unsigned char byte = 0;
        TESSIM_FUZZ_CHECK(!frameworkErrorsOnly([&] { (void)dangling->read(&byte, 1); }));
        TESSIM_FUZZ_CHECK(frameworkErrorsOnly([&] { dangling->close(); }));
    }
}

/// What a copy must keep of an entry, as the reader reports it.
struct CopiedEntry {
    std::string path;
    std::int64_t size = 0;
    std::int64_t compressedSize = 0;
    std::uint32_t crc = 0;

    bool operator==(const CopiedEntry& other) const
    {
        return path == other.path && size == other.size && compressedSize == other.compressedSize && crc == other.crc;
    }
};

CopiedEntry copiedEntry(const CZipReader& reader)
{
    const tessim::CZipEntryInfo info = reader.getCurrentFileInfo();
    return {reader.getCurrentFileRelativePath(), info.uncompressedSize, info.compressedSize, info.crc};
}

/// Copies every entry that the walk reaches into a new archive, and reads the copy's records back.
void copyArchive(vesk::IFileSystem& fileSystem, std::size_t size)
{
    const CURI copyURI(String("mem:///fuzz/copy.zip"));
    P<CZipReader> reader;
    if (!frameworkErrorsOnly([&] { reader = vesk::makeNew<CZipReader>(&fileSystem, archiveURI, String()); }))
        return;
    P<tessim::CZipWriter> writer = vesk::makeNew<tessim::CZipWriter>(&fileSystem, copyURI, String(),
                                                                      tessim::CZipWriter::DefaultCompression);
    std::vector<CopiedEntry> copied;
    const std::size_t walkLimit = size / 46 + 2;
    bool whole = true;
    for (bool more = true; more && copied.size() <= walkLimit;) {
        if (!frameworkErrorsOnly([&] { more = reader->nextFile(); })) {
            whole = false;
            break;
        }
        if (!more) break;
        if (!frameworkErrorsOnly([&] { writer->copyEntry(*reader); })) {
            // A failed copy may leave part of an entry: the archive is not compared.
            whole = false;
            break;
        }
        copied.push_back(copiedEntry(*reader));
    }
    (void)frameworkErrorsOnly([&] { writer->copyArchiveComment(*reader); });
    if (!frameworkErrorsOnly([&] { writer->close(); })) return;
    if (!whole) return;
    P<CZipReader> copy;
    TESSIM_FUZZ_CHECK(frameworkErrorsOnly([&] { copy = vesk::makeNew<CZipReader>(&fileSystem, copyURI, String()); }));
    std::vector<CopiedEntry> read;
    bool more = true;
    TESSIM_FUZZ_CHECK(frameworkErrorsOnly([&] {
        while ((more = copy->nextFile())) read.push_back(copiedEntry(*copy));
    }));
    TESSIM_FUZZ_CHECK(read == copied);
    TESSIM_FUZZ_CHECK(copy->getArchiveComment() == reader->getArchiveComment());
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    tessim::fuzz::installDestructorReportCounter();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    P<vesk::CMemoryFileSystem> fileSystem = vesk::makeNew<vesk::CMemoryFileSystem>();
    fileSystem->writeFile(archiveURI, std::vector<unsigned char>(data, data + size));
    readArchive(*fileSystem, String(), data, size);
    readArchive(*fileSystem, String(corpusPassword), data, size);
    copyArchive(*fileSystem, size);
    TESSIM_FUZZ_CHECK(tessim::fuzz::destructorReports() == 0);
    return 0;
}
