#pragma once

// An entry's extra fields: one splitter that walks the block field by field, and one function
// per field that the library understands.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace tessim::detail::format {

/// One field of an extra-field block: its id and its body.
struct CExtraField {
    std::uint16_t id = 0;
    const unsigned char* body = nullptr;
    std::size_t length = 0;
};

/// Calls `visit` for each field of the block in order until it returns false. A field whose
/// length runs past the block's end is no field: the walk stops there, as it does at trailing
/// bytes too few for a field header.
void forEachExtraField(const unsigned char* block, std::size_t size,
                       const std::function<bool(const CExtraField&)>& visit);

/// What a Zip64 extra field holds. By the format it holds the uncompressed size, the
/// compressed size, the local header offset and the disk number, in that order, each only when
/// the record's own field defers to it (0xFFFFFFFF, 0xFFFF for the disk).
struct CZip64Values {
    /// The block holds a Zip64 field at all.
    bool present = false;
    /// The record defers a value that the field lacks, a value is no real size (2^63 or more),
    /// or the block holds two Zip64 fields, of which either could be meant.
    bool unusable = false;
    std::optional<std::uint64_t> uncompressed;
    std::optional<std::uint64_t> compressed;
    std::optional<std::uint64_t> localHeaderOffset;
};

/// The Zip64 values of a block; `uncompressedDeferred` and `compressedDeferred` say which of the
/// record's 32-bit sizes read 0xFFFFFFFF. Eight bytes after the sizes can only be the offset,
/// since the disk number takes four: they are taken as the offset whatever the record says.
CZip64Values readZip64Extra(const unsigned char* block, std::size_t size,
                            bool uncompressedDeferred, bool compressedDeferred);

/// The modification time in seconds since 1970 UTC that the block carries: the extended
/// timestamp (0x5455) if it has its modification time, else the NTFS field's (0x000a), else
/// the old Info-ZIP Unix field's (0x5855). Empty when none does, or when a field is too short
/// for what its flags promise.
std::optional<std::int64_t> readModifiedTimeUTC(const unsigned char* block, std::size_t size);

/// What the WinZip AES extra field (0x9901) holds: for the reader's chain, for the entry record's
/// method and encryption, and for the writer's own AES entries, whose field the layer writes.
struct CAesExtra {
    /// The block holds an AES field at all.
    bool present = false;
    /// The field is not the 7 bytes that the format gives it, its vendor id is not "AE", or the
    /// block holds two, of which either could be meant.
    bool unusable = false;
    /// 1 for AE-1, 2 for AE-2; other values are versions that no one has defined.
    std::uint16_t vendorVersion = 0;
    /// 1, 2, 3 for AES-128, -192, -256.
    std::uint8_t strength = 0;
    /// The method that the data is compressed with before it is encrypted.
    std::uint16_t method = 0;
};

/// The AES field of a block: the one parser of it.
CAesExtra readAesExtra(const unsigned char* block, std::size_t size);

} // namespace tessim::detail::format
