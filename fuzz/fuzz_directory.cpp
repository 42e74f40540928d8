// The central directory reader on arbitrary bytes, given as an archive in memory.
//
// Checked beyond "no crash, no read out of bounds" (ASan):
// - a refusal has a text, holds no entries and is no I/O failure (memory does not fail);
// - an accepted directory lies within the input, in front of its end record, and every entry's
//   name, extra block and comment lie within the directory's bytes, its local header in front
//   of the directory;
// - what the reader keeps is proportional to the input: at most one entry per smallest header;
// - failing the last read the reader made turns the outcome into an I/O failure.

#include "FuzzSupport.h"

#include <archive/format/ArchiveBytes_p.h>
#include <archive/format/DirectoryReader_p.h>
#include <archive/format/Layout_p.h>
#include <archive/format/Records_p.h>

#include <cstddef>
#include <cstdint>

namespace {

using namespace tessim::detail::format;

/// The input, failing its read number `failing` (none when negative) and counting the reads.
class CFuzzBytes final : public IArchiveBytes {
public:
    CFuzzBytes(const std::uint8_t* data, std::size_t size, int failing) : memory(data, size), failing(failing) {}

    std::uint64_t size() const override { return memory.size(); }

    bool readAt(std::uint64_t offset, void* buffer, std::size_t count) override
    {
        TESSIM_FUZZ_CHECK(offset <= memory.size() && count <= memory.size() - offset);
        if (reads++ == failing) return false;
        return memory.readAt(offset, buffer, count);
    }

    int reads = 0;

private:
    CMemoryArchiveBytes memory;
    int failing;
};

bool within(const CByteSpan& span, std::size_t size)
{
    return span.offset <= size && span.length <= size - span.offset;
}

void checkAccepted(const CCentralDirectory& directory, std::size_t inputSize)
{
    const std::size_t directorySize = directory.bytes.size();
    TESSIM_FUZZ_CHECK(directory.endRecordPosition + endRecordSize <= inputSize);
    TESSIM_FUZZ_CHECK(directory.directoryStart <= directory.endRecordPosition);
    TESSIM_FUZZ_CHECK(directorySize <= directory.endRecordPosition - directory.directoryStart);
    TESSIM_FUZZ_CHECK(directory.archiveComment.size() <= maxFieldLength);
    TESSIM_FUZZ_CHECK(directory.entries.size() <= directorySize / centralHeaderSize);
    // Growing past a recorded count that was too low at most doubles the reservation.
    TESSIM_FUZZ_CHECK(directory.entries.capacity() <= 2 * (directorySize / centralHeaderSize));
    for (const CDirectoryEntry& entry : directory.entries) {
        TESSIM_FUZZ_CHECK(entry.headerOffset + centralHeaderSize <= directorySize);
        TESSIM_FUZZ_CHECK(within(entry.name(), directorySize) && within(entry.extra(), directorySize)
                          && within(entry.comment(), directorySize));
        TESSIM_FUZZ_CHECK(directory.name(entry).size() == entry.nameLength);
        TESSIM_FUZZ_CHECK(directory.extra(entry).size() == entry.extraLength);
        TESSIM_FUZZ_CHECK(directory.comment(entry).size() == entry.commentLength);
    }
    // A directory that stops short still has the entries before the fault.
    TESSIM_FUZZ_CHECK(directory.stopsShort.empty() || !directory.entries.empty());
    // Whatever the offsets claim, no entry is given room beyond the directory's start, and
    // entries that share a local record are given none.
    const std::vector<std::uint64_t> limits = entryLimits(directory.entries, directory.directoryStart);
    TESSIM_FUZZ_CHECK(limits.size() == directory.entries.size());
    for (std::size_t i = 0; i < limits.size(); ++i) {
        TESSIM_FUZZ_CHECK(limits[i] <= directory.directoryStart);
        if (directory.entries[i].localHeaderOffset < directory.directoryStart) {
            TESSIM_FUZZ_CHECK(limits[i] >= directory.entries[i].localHeaderOffset);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    CFuzzBytes input(data, size, -1);
    const CDirectoryResult result = readCentralDirectory(input);
    TESSIM_FUZZ_CHECK(!result.ioFailed);
    if (result.ok()) {
        checkAccepted(result.directory, size);
    } else {
        TESSIM_FUZZ_CHECK(!result.error.empty());
        TESSIM_FUZZ_CHECK(result.directory.entries.empty() && result.directory.bytes.empty());
    }

    if (input.reads == 0) return 0;
    CFuzzBytes failing(data, size, input.reads - 1);
    const CDirectoryResult failed = readCentralDirectory(failing);
    TESSIM_FUZZ_CHECK(failed.ioFailed && !failed.ok() && failed.directory.entries.empty());
    return 0;
}
