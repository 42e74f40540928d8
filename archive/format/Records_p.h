#pragma once

// The ZIP format's numbers, defined once: record signatures and fixed sizes, general-purpose
// flags, compression methods, extra-field ids and the values that defer a field to Zip64.

#include <cstddef>
#include <cstdint>

namespace tessim::detail::format {

// Record signatures.
inline constexpr std::uint32_t localHeaderSignature = 0x04034b50;
inline constexpr std::uint32_t centralHeaderSignature = 0x02014b50;
inline constexpr std::uint32_t endRecordSignature = 0x06054b50;
inline constexpr std::uint32_t zip64EndRecordSignature = 0x06064b50;
inline constexpr std::uint32_t zip64LocatorSignature = 0x07064b50;

// Fixed sizes, before the variable parts (name, extra fields, comment).
inline constexpr std::size_t localHeaderSize = 30;
inline constexpr std::size_t centralHeaderSize = 46;
/// The end record: signature, two disk numbers, two entry counts, the directory's size and
/// offset, and the comment's length.
inline constexpr std::size_t endRecordSize = 22;
/// The Zip64 end record without its extensible data.
inline constexpr std::size_t zip64EndRecordSize = 56;
inline constexpr std::size_t zip64LocatorSize = 20;
/// The longest name, extra-field block or comment: their lengths are kept in two bytes.
inline constexpr std::size_t maxFieldLength = 0xFFFF;

// General-purpose flag bits.
inline constexpr std::uint32_t flagEncrypted = 0x0001;
/// Sizes and CRC follow the data; the local header's are zero (and the check byte of
/// traditional encryption comes from the DOS time).
inline constexpr std::uint32_t flagDataDescriptor = 0x0008;
inline constexpr std::uint32_t flagStrongEncryption = 0x0040;
inline constexpr std::uint32_t flagUTF8Name = 0x0800;

// Compression methods.
inline constexpr std::uint32_t methodStored = 0;
inline constexpr std::uint32_t methodDeflate = 8;
/// WinZip AES: the real method is in the AES extra field.
inline constexpr std::uint32_t methodAES = 99;

// Extra-field ids.
inline constexpr std::uint16_t extraZip64 = 0x0001;
/// NTFS times: 64-bit counts of 100 ns since 1601, in attribute tag 1.
inline constexpr std::uint16_t extraNTFS = 0x000a;
/// Info-ZIP's extended timestamp: a flags byte, then 32-bit Unix times.
inline constexpr std::uint16_t extraExtendedTimestamp = 0x5455;
/// Info-ZIP's older Unix field: access and modification times, then optional ids.
inline constexpr std::uint16_t extraInfoZipUnix = 0x5855;
/// WinZip AES: the vendor version, "AE", the key strength and the real compression method.
inline constexpr std::uint16_t extraAes = 0x9901;
/// The AES field's vendor id, the bytes "AE" read as a little-endian number.
inline constexpr std::uint16_t aesVendorId = 0x4541;
/// AE-1 entries keep their CRC; AE-2 entries store 0 there and rely on the authentication code.
inline constexpr std::uint16_t aesVersion1 = 1;
inline constexpr std::uint16_t aesVersion2 = 2;
/// Microsoft's "growth hint": room kept in a header for fields to come; readers skip it.
inline constexpr std::uint16_t extraGrowthHint = 0xa220;

/// A 32-bit size or offset of this value is kept in the Zip64 extra field.
inline constexpr std::uint64_t zip64Marker32 = 0xFFFFFFFF;
/// A 16-bit count or disk number of this value is kept in the Zip64 end record.
inline constexpr std::uint64_t zip64Marker16 = 0xFFFF;
/// "Version needed to extract" and "made by" for Zip64 records: 4.5.
inline constexpr std::uint16_t versionZip64 = 45;
/// "Version needed to extract" for deflated or encrypted entries without Zip64: 2.0.
inline constexpr std::uint16_t versionDeflate = 20;

} // namespace tessim::detail::format
