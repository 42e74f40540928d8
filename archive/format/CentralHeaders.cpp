#include "CentralHeaders_p.h"

#include "Bytes_p.h"
#include "ExtraFields_p.h"
#include "Records_p.h"

namespace tessim::detail::format {

namespace {

/// Takes the values that the header defers (its 32-bit field reads 0xFFFFFFFF) from the Zip64
/// extra field; null, or why not (the entry's values are then left as they are).
const char* applyZip64(const unsigned char* extra, std::size_t extraLength, CDirectoryEntry& entry)
{
    const bool uncompressedDeferred = entry.uncompressedSize == zip64Marker32;
    const bool compressedDeferred = entry.compressedSize == zip64Marker32;
    const bool offsetDeferred = entry.localHeaderOffset == zip64Marker32;
    if (!uncompressedDeferred && !compressedDeferred && !offsetDeferred) return nullptr;

    const CZip64Values values = readZip64Extra(extra, extraLength, uncompressedDeferred, compressedDeferred);
    // No Zip64 field at all: the 32-bit values are meant as they are (a size of 4 GiB - 1).
    if (!values.present) return nullptr;
    if (values.unusable) return "its Zip64 extra field lacks a deferred size, holds no real size or is there twice";
    if (uncompressedDeferred && !values.uncompressed) return "it defers its uncompressed size to a Zip64 extra field that lacks it";
    if (compressedDeferred && !values.compressed) return "it defers its compressed size to a Zip64 extra field that lacks it";
    // readZip64Extra takes eight bytes after the sizes as the offset whatever the header says;
    // only a deferred offset is replaced.
    if (offsetDeferred && !values.localHeaderOffset)
        return "it defers its local header offset to a Zip64 extra field that lacks it";
    if (uncompressedDeferred) entry.uncompressedSize = *values.uncompressed;
    if (compressedDeferred) entry.compressedSize = *values.compressed;
    if (offsetDeferred) entry.localHeaderOffset = *values.localHeaderOffset;
    return nullptr;
}

} // namespace

const char* parseCentralHeader(const unsigned char* directory, std::size_t size, std::size_t at,
                               CDirectoryEntry& entry, std::size_t& length)
{
    if (at > size || size - at < centralHeaderSize) return "its fixed part runs past the directory";
    CByteReader in(directory + at, size - at);
    if (in.u32() != centralHeaderSignature) return "its signature is not a central header's";
    entry.headerOffset = at;
    entry.versionMadeBy = in.u16();
    entry.versionNeeded = in.u16();
    entry.flags = in.u16();
    entry.method = in.u16();
    entry.dosTime = in.u16();
    entry.dosDate = in.u16();
    entry.crc = in.u32();
    entry.compressedSize = in.u32();
    entry.uncompressedSize = in.u32();
    entry.nameLength = in.u16();
    entry.extraLength = in.u16();
    entry.commentLength = in.u16();
    entry.disk = in.u16();
    entry.internalAttributes = in.u16();
    entry.externalAttributes = in.u32();
    entry.localHeaderOffset = in.u32();
    const unsigned char* name = in.bytes(std::size_t(entry.nameLength) + entry.extraLength + entry.commentLength);
    if (name == nullptr) return "its name, extra fields or comment run past the directory";
    length = in.position();
    entry.zip64Defect = applyZip64(name + entry.nameLength, entry.extraLength, entry);
    return nullptr;
}

} // namespace tessim::detail::format
