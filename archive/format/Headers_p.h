#pragma once

// The fixed parts of the format's records, parsed from bytes and written to bytes; no I/O.

#include "Bytes_p.h"

#include <cstddef>
#include <cstdint>
#include <optional>

namespace tessim::detail::format {

/// The fixed part of a local header (localHeaderSize bytes).
struct CLocalHeader {
    std::uint32_t signature = 0;
    std::uint16_t versionNeeded = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dosTime = 0;
    std::uint16_t dosDate = 0;
    std::uint32_t crc = 0;
    std::uint32_t compressedSize = 0;
    std::uint32_t uncompressedSize = 0;
    std::uint16_t nameLength = 0;
    std::uint16_t extraLength = 0;
};

/// The fixed part of the local header in `bytes`, which must hold localHeaderSize bytes.
CLocalHeader readLocalHeader(const unsigned char* bytes) noexcept;

/// The whole length of the central header whose fixed part (centralHeaderSize bytes) is at
/// `bytes`, name, extra fields and comment included; none when the signature is not a central
/// header's.
std::optional<std::size_t> centralHeaderLength(const unsigned char* bytes) noexcept;

/// The end of central directory record.
struct CEndRecord {
    std::uint16_t disk = 0;
    std::uint16_t directoryDisk = 0;
    std::uint16_t entriesOnDisk = 0;
    std::uint16_t entries = 0;
    std::uint32_t directorySize = 0;
    std::uint32_t directoryOffset = 0;
    std::uint16_t commentLength = 0;
};

/// The end record at `bytes` (endRecordSize bytes); none when the signature is not an end
/// record's.
std::optional<CEndRecord> readEndRecord(const unsigned char* bytes) noexcept;

/// Writes the Zip64 end record for a single-disk archive whose central directory holds
/// `entries` entries in `directorySize` bytes from `directoryOffset`, followed by its locator
/// pointing at `recordAt`, where the record itself goes.
void writeZip64EndRecords(CByteWriter& out, std::uint64_t entries, std::uint64_t directorySize,
                          std::uint64_t directoryOffset, std::uint64_t recordAt) noexcept;

/// The smallest growth hint field: its id, length, signature and padding value, no padding.
inline constexpr std::size_t growthHintMinSize = 8;

/// Writes a growth hint field of `fieldSize` bytes in all (growthHintMinSize or more): the
/// field's header, the hint's signature 0xA028, the number of padding bytes, then those bytes as
/// zeros.
void writeGrowthHint(CByteWriter& out, std::size_t fieldSize) noexcept;

} // namespace tessim::detail::format
