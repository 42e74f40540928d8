/*
 * Writes a ZIP entry whose CRC and sizes follow its data in a descriptor instead of standing in
 * the local header. The calls go in order: begin notes where the header starts, opened its length,
 * makeHeaderFinal zeroes its CRC and sizes and seals it, closed measures the compressed data, and
 * writeDescriptor writes the values out.
 */
#include "DescriptorForm_p.h"

#include <archive/format/DataDescriptor_p.h>
#include <archive/format/Records_p.h>

namespace tessim::detail::zipcompat {

namespace {

constexpr ZPOS64_T failedTell = static_cast<ZPOS64_T>(-1);
/// The CRC and the two sizes follow the signature, the version, the flags, the method and the
/// DOS time and date.
constexpr ZPOS64_T crcAndSizesAt = 14;
// Three fields of 4 bytes each, so bytes 14 to 25 of the header.
constexpr std::size_t crcAndSizesLength = 12;

} // namespace

uLong dosDateTimeOf(const zip_fileinfo& info) noexcept
{
    if (info.dosDate != 0) return info.dosDate;
    // minizip's own packing, so that the check byte taken from the time is the stored time's.
    uLong year = info.tmz_date.tm_year;
    // The years 2024, 124 and 44 all become 44, counted from 1980.
    if (year >= 1980)
        year -= 1980;
    else if (year >= 80)
        year -= 80;
    // tm_mon counts from 0 and DOS months from 1: 15 March 2024 gives 15 + 32 * 3 + 512 * 44 =
    // 22639.
    const uLong date = info.tmz_date.tm_mday + 32 * (info.tmz_date.tm_mon + 1) + 512 * year;
    const uLong time = info.tmz_date.tm_sec / 2 + 32 * info.tmz_date.tm_min + 2048 * info.tmz_date.tm_hour;
    return (date << 16) | time;
}

void CDescriptorForm::begin(ZPOS64_T at)
{
    reset();
    active = true;
    headerAt = at;
    if (forwardOnly != nullptr) forwardOnly->startHolding();
}

void CDescriptorForm::opened(std::size_t length, bool zip64Field) noexcept
{
    headerLength = length;
    zip64Sizes = zip64Field;
}

// Does nothing without an active entry or when already done, so it can be called repeatedly. After
// a failure headerFinal stays false.
int CDescriptorForm::makeHeaderFinal()
{
    if (!active || headerFinal) return ZIP_OK;
    const ZPOS64_T end = tracker.tell();
    if (end == failedTell) return ZIP_ERRNO;
    const unsigned char zeros[crcAndSizesLength] = {};
    if (!tracker.seekTo(headerAt + crcAndSizesAt) || !tracker.writeFully(zeros, sizeof zeros)
        || !tracker.seekTo(end))
        return ZIP_ERRNO;
    // Needs the length from opened, since begin sets it back to 0.
    tracker.seal(headerAt, headerLength);
    if (forwardOnly != nullptr) forwardOnly->stopHolding();
    headerFinal = true;
    return ZIP_OK;
}

int CDescriptorForm::closed()
{
    tracker.unseal();
    const ZPOS64_T end = tracker.tell();
    const ZPOS64_T dataStart = headerAt + headerLength;
    // An end before the data's start would wrap the unsigned subtraction below. A header at 1000
    // of 40 bytes and an end at 1540 give 500.
    if (end == failedTell || end < dataStart) return ZIP_ERRNO;
    compressedSize = end - dataStart;
    return ZIP_OK;
}

// Relies on closed for the compressed size and on opened for the width of the sizes.
int CDescriptorForm::writeDescriptor(std::uint32_t crc, std::uint64_t uncompressedSize)
{
    format::CDataDescriptor descriptor;
    descriptor.crc = crc;
    descriptor.compressedSize = compressedSize;
    descriptor.uncompressedSize = uncompressedSize;
    unsigned char bytes[format::maxDataDescriptorSize];
    format::CByteWriter out(bytes, sizeof bytes);
    format::writeDataDescriptor(out, descriptor, zip64Sizes);
    return tracker.writeFully(bytes, static_cast<uLong>(out.written())) ? ZIP_OK : ZIP_ERRNO;
}

void CDescriptorForm::reset() noexcept
{
    if (active) {
        tracker.unseal();
        if (forwardOnly != nullptr) forwardOnly->stopHolding();
    }
    active = false;
    headerFinal = false;
    zip64Sizes = false;
    headerLength = 0;
    compressedSize = 0;
}

} // namespace tessim::detail::zipcompat
