/*
 * Scans the archive's tail backwards for the end record, and decodes the two Zip64 records from
 * bytes the caller has already fetched. The decoders test only the signature and return disks,
 * counts and offsets as stored, for the directory reader to judge. They take no length, so the
 * caller must supply each record's full fixed size.
 */
#include "EndRecords_p.h"

#include "Bytes_p.h"
#include "Records_p.h"

namespace tessim::detail::format {

std::optional<CEndCandidate> findEndRecord(const unsigned char* tail, std::size_t tailSize,
                                           std::uint64_t archiveSize) noexcept
{
    if (tailSize < endRecordSize || tailSize > archiveSize) return std::nullopt;
    const std::uint64_t tailStart = archiveSize - tailSize;
    const std::size_t lowest = tailSize > endRecordSearchSpan ? tailSize - endRecordSearchSpan : 0;
    std::optional<CEndCandidate> withTrailingBytes;
    // `at` starts one too high because the test decrements it before the body runs: a tail of
    // exactly endRecordSize bytes starts at 1 and tries offset 0.
    for (std::size_t at = tailSize - endRecordSize + 1; at-- > lowest;) {
        if (littleEndian(tail + at, 4) != endRecordSignature) continue;
        const std::optional<CEndRecord> record = readEndRecord(tail + at);
        const std::size_t commentEnd = at + endRecordSize + record->commentLength;
        // Also keeps the unsigned subtraction below from wrapping.
        if (commentEnd > tailSize) continue;
        CEndCandidate candidate{tailStart + at, *record, tailSize - commentEnd};
        if (candidate.trailingBytes == 0) return candidate;
        // The first fit is the one nearest the end; the scan goes on, since an earlier record may
        // still end exactly.
        if (!withTrailingBytes) withTrailingBytes = candidate;
    }
    return withTrailingBytes;
}

std::optional<CZip64Locator> readZip64Locator(const unsigned char* bytes) noexcept
{
    CByteReader in(bytes, zip64LocatorSize);
    if (in.u32() != zip64LocatorSignature) return std::nullopt;
    CZip64Locator locator;
    locator.recordDisk = in.u32();
    locator.recordOffset = in.u64();
    locator.disks = in.u32();
    return locator;
}

std::optional<CZip64EndRecord> readZip64EndRecord(const unsigned char* bytes) noexcept
{
    CByteReader in(bytes, zip64EndRecordSize);
    if (in.u32() != zip64EndRecordSignature) return std::nullopt;
    // These 12 bytes must be skipped for the disk numbers to be read from offset 16.
    in.skip(8 + 2 + 2); // the record's length, version made by, version needed
    CZip64EndRecord record;
    record.disk = in.u32();
    record.directoryDisk = in.u32();
    record.entriesOnDisk = in.u64();
    record.entries = in.u64();
    record.directorySize = in.u64();
    record.directoryOffset = in.u64();
    return record;
}

} // namespace tessim::detail::format
