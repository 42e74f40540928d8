#include "DataDescriptor_p.h"

#include <initializer_list>

namespace tessim::detail::format {

void writeDataDescriptor(CByteWriter& out, const CDataDescriptor& descriptor, bool zip64Sizes) noexcept
{
    out.u32(dataDescriptorSignature);
    out.u32(descriptor.crc);
    if (zip64Sizes) {
        out.u64(descriptor.compressedSize);
        out.u64(descriptor.uncompressedSize);
    } else {
        out.u32(descriptor.compressedSize);
        out.u32(descriptor.uncompressedSize);
    }
}

namespace {

/// Whether `bytes` begin with a descriptor of `expected` in one form (with or without the
/// signature, sizes of `width` bytes); false when `available` bytes are too few for that form.
bool holds(const unsigned char* bytes, std::size_t available, bool withSignature, std::size_t width,
           const CDataDescriptor& expected) noexcept
{
    const std::size_t size = (withSignature ? 4 : 0) + 4 + 2 * width;
    if (available < size) return false;
    CByteReader in(bytes, size);
    if (withSignature && in.u32() != dataDescriptorSignature) return false;
    const std::uint32_t crc = in.u32();
    const std::uint64_t compressed = width == 8 ? in.u64() : in.u32();
    const std::uint64_t uncompressed = width == 8 ? in.u64() : in.u32();
    return crc == expected.crc && compressed == expected.compressedSize
        && uncompressed == expected.uncompressedSize;
}

} // namespace

const char* dataDescriptorMismatch(const unsigned char* bytes, std::size_t available,
                                   const CDataDescriptor& expected) noexcept
{
    for (const bool withSignature : {true, false})
        for (const std::size_t width : {std::size_t{4}, std::size_t{8}})
            if (holds(bytes, available, withSignature, width, expected)) return nullptr;
    // No room at all: the next record, or the end of the file, follows the data.
    if (available == 0) return "The entry's data descriptor is missing after its data: the archive is corrupt.";
    // Less than the smallest form, no signature and 4-byte sizes.
    if (available < 12)
        return "The entry's data descriptor is cut short: the archive is truncated or corrupt.";
    return "The entry's data descriptor gives another CRC or size than its central directory record: "
           "the archive is forged or corrupt.";
}

} // namespace tessim::detail::format
