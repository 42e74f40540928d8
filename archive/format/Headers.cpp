#include "Headers_p.h"

#include "Records_p.h"

namespace tessim::detail::format {

CLocalHeader readLocalHeader(const unsigned char* bytes) noexcept
{
    CByteReader in(bytes, localHeaderSize);
    CLocalHeader header;
    header.signature = in.u32();
    header.versionNeeded = in.u16();
    header.flags = in.u16();
    header.method = in.u16();
    header.dosTime = in.u16();
    header.dosDate = in.u16();
    header.crc = in.u32();
    header.compressedSize = in.u32();
    header.uncompressedSize = in.u32();
    header.nameLength = in.u16();
    header.extraLength = in.u16();
    return header;
}

std::optional<std::size_t> centralHeaderLength(const unsigned char* bytes) noexcept
{
    CByteReader in(bytes, centralHeaderSize);
    if (in.u32() != centralHeaderSignature) return std::nullopt;
    in.skip(24); // versions, flags, method, time, CRC and sizes
    const std::size_t nameLength = in.u16();
    const std::size_t extraLength = in.u16();
    const std::size_t commentLength = in.u16();
    return centralHeaderSize + nameLength + extraLength + commentLength;
}

std::optional<CEndRecord> readEndRecord(const unsigned char* bytes) noexcept
{
    CByteReader in(bytes, endRecordSize);
    if (in.u32() != endRecordSignature) return std::nullopt;
    CEndRecord record;
    record.disk = in.u16();
    record.directoryDisk = in.u16();
    record.entriesOnDisk = in.u16();
    record.entries = in.u16();
    record.directorySize = in.u32();
    record.directoryOffset = in.u32();
    record.commentLength = in.u16();
    return record;
}

void writeZip64EndRecords(CByteWriter& out, std::uint64_t entries, std::uint64_t directorySize,
                          std::uint64_t directoryOffset, std::uint64_t recordAt) noexcept
{
    out.u32(zip64EndRecordSignature);
    out.u64(zip64EndRecordSize - 12); // the size of the rest of the record
    out.u16(versionZip64);            // version made by
    out.u16(versionZip64);            // version needed to extract
    out.u32(0);                       // this disk
    out.u32(0);                       // the disk where the central directory starts
    out.u64(entries);                 // on this disk
    out.u64(entries);                 // in all
    out.u64(directorySize);
    out.u64(directoryOffset);
    out.u32(zip64LocatorSignature);
    out.u32(0);                       // the disk with the Zip64 end record
    out.u64(recordAt);
    out.u32(1);                       // disks in all
}

void writeGrowthHint(CByteWriter& out, std::size_t fieldSize) noexcept
{
    const std::size_t padding = fieldSize - growthHintMinSize;
    out.u16(extraGrowthHint);
    out.u16(fieldSize - 4);
    out.u16(0xa028);  // the hint's signature
    out.u16(padding); // the padding that it was given
    const unsigned char zero = 0;
    for (std::size_t i = 0; i < padding; ++i) out.bytes(&zero, 1);
}

} // namespace tessim::detail::format
