#pragma once

// What an archive says about one entry beyond its name and sizes, as the reader reports it and
// as a writer is told to record it.

#include <archive/Export.h>

#include <framework/String.h>
#include <framework/TimeFields.h>
#include <framework/URI.h>

#include <cstdint>
#include <optional>

namespace tessim {

/// How an entry's data is encrypted.
enum class EntryEncryption {
    None,        ///< not encrypted
    Traditional, ///< traditional PKWARE encryption ("ZipCrypto")
    AES128,      ///< WinZip AES with a 128-bit key
    AES192,      ///< WinZip AES with a 192-bit key
    AES256,      ///< WinZip AES with a 256-bit key
    Unknown,     ///< marked encrypted in a way that the library does not know (strong encryption)
};

/// The compression methods an entry may name; the numbers are the format's. Those beyond
/// deflate are read and written where the build has their library (CZipWriter::canWriteMethod).
enum class CompressionMethod : std::uint16_t {
    Stored = 0,  ///< the data as it is
    Deflate = 8, ///< deflate, which every ZIP tool reads
    Bzip2 = 12,  ///< bzip2: read by 7-Zip, bsdtar, Python's zipfile and Info-ZIP unzip
    Lzma = 14,   ///< LZMA with its end marker: read by 7-Zip, bsdtar and Python's zipfile
    Zstd = 93,   ///< zstd: read by 7-Zip (24 and later) and bsdtar
    Xz = 95,     ///< xz: read by 7-Zip and bsdtar
};

/// The systems that "version made by" names most often; the number is the format's, and any
/// other number may appear.
enum class HostSystem : std::uint8_t {
    DOS = 0,    ///< MS-DOS and FAT file systems, and what most Windows tools write
    Unix = 3,   ///< Unix: the high 16 bits of the external attributes are the file's mode
    NTFS = 10,  ///< Windows NTFS
    VFAT = 14,  ///< Windows VFAT
    MacOSX = 19 ///< macOS: the external attributes are as Unix's
};

/// The facts of one entry, all taken from its central-directory record: reading them costs no
/// I/O.
struct CZipEntryInfo {
    /// The entry's relative URI, as CZipReader::getCurrentFileRelativeURI gives it.
    vesk::CURI relativeURI;
    /// The entry's name as stored, as CZipReader::getCurrentFileStoredName gives it.
    vesk::String storedName;
    /// The size of the data, as the directory states it.
    std::int64_t uncompressedSize = 0;
    /// The size of the stored (compressed and, when encrypted, encrypted) data.
    std::int64_t compressedSize = 0;
    /// The CRC-32 that the directory records (0 for AES entries of the AE-2 kind).
    std::uint32_t crc = 0;
    /// The method that compresses the data; for an AES entry, the method under the encryption
    /// (the record itself says 99). A number that CompressionMethod does not list is kept as it
    /// is.
    std::uint16_t method = 0;
    /// How the data is encrypted.
    EntryEncryption encryption = EntryEncryption::None;
    /// A directory: its stored name ends in "/", or its attributes say so.
    bool isDirectory = false;
    /// A symbolic link, whose target is the entry's data: its Unix mode says so.
    bool isSymbolicLink = false;
    /// The high byte of "version made by": whose attributes the external attributes are. See
    /// HostSystem.
    std::uint8_t hostSystem = 0;
    /// The external attributes as stored.
    std::uint32_t externalAttributes = 0;
    /// The Unix mode (file type and permission bits, as st_mode) when the host is Unix or macOS
    /// and the attributes carry one; empty otherwise.
    std::optional<std::uint32_t> unixMode;
    /// The DOS attributes (read-only 0x01, hidden 0x02, system 0x04, directory 0x10, archive
    /// 0x20): the low byte of the external attributes, which most hosts fill.
    std::uint8_t dosAttributes = 0;
    /// The modification time as the DOS fields store it: local time of no zone, even seconds;
    /// empty when the entry has none.
    vesk::CTimeFields modifiedTimeFields;
    /// The modification time in seconds since 1970-01-01 UTC, exact to the second, when an
    /// extra field carries it: the extended timestamp (0x5455), then NTFS times (0x000a), then
    /// the old Info-ZIP Unix field (0x5855), the first found.
    std::optional<std::int64_t> modifiedTimeUTC;
    /// The entry's comment, decoded as its name is.
    vesk::String comment;
};

/// What a writer records for a new entry besides its name, DOS time and data.
struct CZipEntryOptions {
    /// The modification time in seconds since 1970-01-01 UTC, written as an extended-timestamp
    /// extra field (0x5455) beside the DOS time, as Info-ZIP does; empty for none.
    std::optional<std::int64_t> modifiedTimeUTC;
    /// The Unix mode, file type included (S_IFREG, S_IFDIR or S_IFLNK with the permission
    /// bits): stored in the high 16 bits of the external attributes with "made by" Unix, which
    /// is what unzip, 7-Zip, bsdtar and Python read to restore permissions and links. Empty:
    /// no attributes, "made by" DOS. A directory's entry also gets the DOS directory bit.
    std::optional<std::uint32_t> unixMode;
    /// The entry's comment; empty for none.
    vesk::String comment;
    /// The method: stored, deflate, or one beyond deflate that this build writes.
    CompressionMethod method = CompressionMethod::Deflate;
    /// The level for this entry (-1 for the method's default, 0 to 9); empty: the writer's. The
    /// methods beyond deflate read it on their own scale: bzip2's block size (1 to 9, 9 for
    /// the default and 0), liblzma's preset for LZMA and xz (6 for the default and above 6),
    /// zstd's level (3 for the default, 1 for 0).
    std::optional<int> level;
};

/// The relative URI that names an entry called `name` (a plain path such as "docs/a#b.txt",
/// with "/" between its parts). Unlike parsing `name` as URI text, nothing in it has a meaning
/// of its own: "#" and "?" stay part of the name, "%" and spaces need no escaping, and the
/// URI's text form percent-encodes them. Throws CInvalidArgError when `name` is empty.
TESSIM_API vesk::CURI relativeURIForEntryName(const vesk::String& name);

} // namespace tessim
