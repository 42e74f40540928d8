#pragma once

// The records at an archive's end that say where its central directory is: finding the end
// record in the archive's tail, and the Zip64 locator and Zip64 end record in front of it. Plain
// byte parsing; the directory reader does the reading.

#include "Headers_p.h"
#include "Records_p.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tessim::detail::format {

/// How far from the archive's end an end record can start: the record and the longest comment.
inline constexpr std::size_t endRecordSearchSpan = endRecordSize + maxFieldLength;

/// An end record found in the tail.
struct CEndCandidate {
    /// Where the record starts in the archive.
    std::uint64_t position = 0;
    CEndRecord record;
    /// Bytes after the record's comment: 0 unless no record's comment reaches the archive's end.
    std::uint64_t trailingBytes = 0;
};

/// The end record in `tail`, the last `tailSize` bytes of an archive, searched backwards over the
/// last endRecordSearchSpan bytes. A signature alone proves nothing (a comment, or the last
/// entry's data, can hold one), so the last record whose comment ends exactly at the archive's end
/// wins. Only when no record does is the last one whose comment fits at all taken, the bytes after
/// it being trailing garbage: Python's zipfile, Info-ZIP unzip, 7-Zip and bsdtar all read such
/// archives (7-Zip warns).
std::optional<CEndCandidate> findEndRecord(const unsigned char* tail, std::size_t tailSize,
                                           std::uint64_t archiveSize) noexcept;

/// The Zip64 end locator (zip64LocatorSize bytes).
struct CZip64Locator {
    std::uint32_t recordDisk = 0;
    /// Where the writer put the Zip64 end record, not counting any bytes in front of the archive.
    std::uint64_t recordOffset = 0;
    std::uint32_t disks = 0;
};

/// The locator at `bytes` (zip64LocatorSize bytes); none when the signature is not a locator's.
std::optional<CZip64Locator> readZip64Locator(const unsigned char* bytes) noexcept;

/// The Zip64 end record's fixed part.
struct CZip64EndRecord {
    std::uint32_t disk = 0;
    std::uint32_t directoryDisk = 0;
    std::uint64_t entriesOnDisk = 0;
    std::uint64_t entries = 0;
    std::uint64_t directorySize = 0;
    std::uint64_t directoryOffset = 0;
};

/// The Zip64 end record at `bytes` (zip64EndRecordSize bytes); none when the signature is not
/// the record's. The record's own length field is not checked, as Python's zipfile does not:
/// writers disagree on whether it counts the leading twelve bytes, and nothing is read from the
/// extensible data it would measure.
std::optional<CZip64EndRecord> readZip64EndRecord(const unsigned char* bytes) noexcept;

} // namespace tessim::detail::format
