#pragma once

// One central header, parsed from the directory's bytes into a record whose sizes and offset are
// final: what the header defers to its Zip64 extra field is taken from there.

#include "Records_p.h"

#include <cstddef>
#include <cstdint>

namespace tessim::detail::format {

/// Where a variable part of a header lies in the directory's bytes.
struct CByteSpan {
    std::uint64_t offset = 0;
    std::uint32_t length = 0;
};

/// One entry as its central header describes it.
struct CDirectoryEntry {
    /// Where the header starts in the directory's bytes.
    std::uint64_t headerOffset = 0;
    std::uint16_t versionMadeBy = 0;
    std::uint16_t versionNeeded = 0;
    std::uint16_t flags = 0;
    std::uint16_t method = 0;
    std::uint16_t dosTime = 0;
    std::uint16_t dosDate = 0;
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
    /// As recorded (Zip64 value included); the directory reader adds the bytes in front of the
    /// archive that the writer did not count.
    std::uint64_t localHeaderOffset = 0;
    /// The 16-bit field as it is (0xFFFF defers to the Zip64 field, which is not read: the reader
    /// refuses multi-disk archives by their end records).
    std::uint16_t disk = 0;
    std::uint16_t internalAttributes = 0;
    std::uint32_t externalAttributes = 0;
    // The variable parts follow the fixed one in this order: their lengths say where each is,
    // which keeps the record small and the memory proportional to the directory.
    std::uint16_t nameLength = 0;
    std::uint16_t extraLength = 0;
    std::uint16_t commentLength = 0;
    /// Why the entry's Zip64 extra field cannot give what the header defers to it; null when it
    /// can or is not needed. Such an entry is listed and refused when opened: its name is sound,
    /// its sizes or offset are not.
    const char* zip64Defect = nullptr;

    CByteSpan name() const noexcept { return CByteSpan{headerOffset + centralHeaderSize, nameLength}; }
    CByteSpan extra() const noexcept { return CByteSpan{name().offset + nameLength, extraLength}; }
    CByteSpan comment() const noexcept { return CByteSpan{extra().offset + extraLength, commentLength}; }
};

/// Parses the central header at `at` in the `size` directory bytes at `directory` into `entry`.
/// Returns null and the header's whole length in `length`, or why the header is no header: a
/// wrong signature, or a fixed or variable part that runs past the directory. A value deferred to
/// a Zip64 extra field that the field does not hold is the entry's zip64Defect; a header that
/// defers a value and has no Zip64 field at all keeps the value as it is, 0xFFFFFFFF, as Python's
/// zipfile and minizip read it.
const char* parseCentralHeader(const unsigned char* directory, std::size_t size, std::size_t at,
                               CDirectoryEntry& entry, std::size_t& length);

} // namespace tessim::detail::format
