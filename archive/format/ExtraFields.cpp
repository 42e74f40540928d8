#include "ExtraFields_p.h"

#include "Bytes_p.h"
#include "Records_p.h"

namespace tessim::detail::format {

namespace {

/// The body of one Zip64 field; values as CZip64Values describes them.
void readZip64Body(const CExtraField& field, bool uncompressedDeferred, bool compressedDeferred,
                   CZip64Values& values)
{
    CByteReader body(field.body, field.length);
    const auto take = [&](std::optional<std::uint64_t>& value) {
        const std::uint64_t read = body.u64();
        if (!body.ok() || read >> 63 != 0) {
            values.unusable = true;
            return;
        }
        value = read;
    };
    if (uncompressedDeferred) take(values.uncompressed);
    if (compressedDeferred && !values.unusable) take(values.compressed);
    if (!values.unusable && body.left() >= 8) take(values.localHeaderOffset);
}

} // namespace

void forEachExtraField(const unsigned char* block, std::size_t size,
                       const std::function<bool(const CExtraField&)>& visit)
{
    CByteReader reader(block, size);
    while (reader.left() >= 4) {
        CExtraField field;
        field.id = reader.u16();
        field.length = reader.u16();
        field.body = reader.bytes(field.length);
        if (field.body == nullptr) return;
        if (!visit(field)) return;
    }
}

CZip64Values readZip64Extra(const unsigned char* block, std::size_t size,
                            bool uncompressedDeferred, bool compressedDeferred)
{
    CZip64Values values;
    bool seen = false;
    forEachExtraField(block, size, [&](const CExtraField& field) {
        if (field.id != extraZip64) return true;
        if (seen) {
            values.unusable = true;
            return false;
        }
        seen = true;
        values.present = true;
        readZip64Body(field, uncompressedDeferred, compressedDeferred, values);
        return true;
    });
    return values;
}

namespace {

/// Seconds between 1601-01-01 and 1970-01-01, NTFS's epoch and Unix's.
constexpr std::int64_t ntfsEpochOffset = 11644473600;

std::optional<std::int64_t> extendedTimestampMtime(const CExtraField& field)
{
    CByteReader body(field.body, field.length);
    const std::uint8_t flags = body.u8();
    // Bit 0: the modification time comes first. The central header's copy usually has it
    // alone, whatever the flags say of the others.
    if (!body.ok() || (flags & 1) == 0) return std::nullopt;
    const auto seconds = static_cast<std::int32_t>(body.u32());
    if (!body.ok()) return std::nullopt;
    return seconds;
}

std::optional<std::int64_t> ntfsMtime(const CExtraField& field)
{
    CByteReader body(field.body, field.length);
    body.skip(4); // reserved
    while (body.ok() && body.left() >= 4) {
        const std::uint16_t tag = body.u16();
        const std::uint16_t length = body.u16();
        if (tag == 1 && length >= 24) {
            const std::uint64_t ticks = body.u64();
            if (!body.ok() || ticks >> 63 != 0) return std::nullopt;
            return static_cast<std::int64_t>(ticks / 10000000) - ntfsEpochOffset;
        }
        if (body.bytes(length) == nullptr) return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::int64_t> infoZipUnixMtime(const CExtraField& field)
{
    CByteReader body(field.body, field.length);
    body.skip(4); // access time
    const auto seconds = static_cast<std::int32_t>(body.u32());
    if (!body.ok()) return std::nullopt;
    return seconds;
}

} // namespace

std::optional<std::int64_t> readModifiedTimeUTC(const unsigned char* block, std::size_t size)
{
    std::optional<std::int64_t> extended, ntfs, infoZip;
    forEachExtraField(block, size, [&](const CExtraField& field) {
        if (field.id == extraExtendedTimestamp && !extended) extended = extendedTimestampMtime(field);
        if (field.id == extraNTFS && !ntfs) ntfs = ntfsMtime(field);
        if (field.id == extraInfoZipUnix && !infoZip) infoZip = infoZipUnixMtime(field);
        return true;
    });
    if (extended) return extended;
    if (ntfs) return ntfs;
    return infoZip;
}

CAesExtra readAesExtra(const unsigned char* block, std::size_t size)
{
    CAesExtra values;
    forEachExtraField(block, size, [&](const CExtraField& field) {
        if (field.id != extraAes) return true;
        if (values.present) {
            values.unusable = true;
            return false;
        }
        values.present = true;
        CByteReader body(field.body, field.length);
        values.vendorVersion = body.u16();
        const std::uint16_t vendor = body.u16();
        values.strength = body.u8();
        values.method = body.u16();
        if (field.length != 7 || !body.ok() || vendor != aesVendorId) values.unusable = true;
        return true;
    });
    return values;
}

} // namespace tessim::detail::format
