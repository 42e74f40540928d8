#pragma once

// The data descriptor: the CRC and sizes that follow an entry's data when general-purpose bit 3
// is set, since the writer knew them only after the data. Written and checked here; no I/O.

#include "Bytes_p.h"
#include "Records_p.h"

#include <cstddef>
#include <cstdint>

namespace tessim::detail::format {

inline constexpr std::uint32_t dataDescriptorSignature = 0x08074b50;
/// The signed descriptor with 4-byte sizes, and with 8-byte sizes (an entry whose local header
/// has a Zip64 extra field).
inline constexpr std::size_t dataDescriptorSize = 16;
inline constexpr std::size_t zip64DataDescriptorSize = 24;
/// The most that any form of descriptor takes.
inline constexpr std::size_t maxDataDescriptorSize = zip64DataDescriptorSize;

/// What a descriptor holds.
struct CDataDescriptor {
    std::uint32_t crc = 0;
    std::uint64_t compressedSize = 0;
    std::uint64_t uncompressedSize = 0;
};

/// The size of the signed descriptor, with 8-byte sizes or 4-byte ones.
constexpr std::size_t dataDescriptorSizeOf(bool zip64Sizes) noexcept
{
    return zip64Sizes ? zip64DataDescriptorSize : dataDescriptorSize;
}

/// Writes the signed descriptor of `descriptor` (dataDescriptorSizeOf(zip64Sizes) bytes): with
/// 8-byte sizes where the entry's local header has a Zip64 extra field, as readers that walk the
/// local records expect; 4-byte sizes must hold the sizes.
void writeDataDescriptor(CByteWriter& out, const CDataDescriptor& descriptor, bool zip64Sizes) noexcept;

/// Why the `available` bytes after an entry's data (`bytes`; as many as lie before the next
/// record or the end, up to maxDataDescriptorSize) do not begin with a descriptor of `expected`,
/// the values of the central directory; null when they do. Every form that writers use is taken: with or without the
/// signature, which the format leaves optional, and with 4-byte or 8-byte sizes, whichever holds
/// the directory's values.
const char* dataDescriptorMismatch(const unsigned char* bytes, std::size_t available,
                                   const CDataDescriptor& expected) noexcept;

} // namespace tessim::detail::format
