#pragma once

// The central directory of an archive, read from its bytes: the end records found, the directory
// located (also behind bytes in front of the archive, such as a self-extractor's stub) and every
// central header parsed. It reads the tail in one piece and the directory in pieces of
// directoryReadPiece bytes; all else is parsing in memory.

#include "ArchiveBytes_p.h"
#include "CentralHeaders_p.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tessim::detail::format {

/// How much of the directory one read asks for.
inline constexpr std::size_t directoryReadPiece = std::size_t(1) << 20;

/// An archive's central directory, and where it was found.
struct CCentralDirectory {
    /// The directory's bytes, which the entries' spans point into.
    std::vector<unsigned char> bytes;
    std::vector<CDirectoryEntry> entries;
    /// The archive comment's bytes.
    std::string archiveComment;

    /// Where the end record starts.
    std::uint64_t endRecordPosition = 0;
    /// Bytes after the end record's comment (see findEndRecord).
    std::uint64_t trailingBytes = 0;
    /// A Zip64 end record was found; its values are the ones used.
    bool zip64 = false;
    /// Where the directory starts in the archive.
    std::uint64_t directoryStart = 0;
    /// Bytes in front of the archive that its recorded offsets do not count, added to every
    /// entry's local header offset: 0 when the offsets are right as they are, also when bytes were
    /// prepended and the offsets adjusted (zip -A).
    std::uint64_t prefixLength = 0;
    /// Why the entries end before the directory does: a header that is no header, or a count
    /// that the headers do not match; empty when the directory was read whole. The entries before
    /// are sound (each parsed from its own header), and the reader can list them; stepping past
    /// them is an error, as it was while minizip read the directory record by record.
    std::string stopsShort;

    std::string_view name(const CDirectoryEntry& entry) const noexcept { return view(entry.name()); }
    std::string_view extra(const CDirectoryEntry& entry) const noexcept { return view(entry.extra()); }
    std::string_view comment(const CDirectoryEntry& entry) const noexcept { return view(entry.comment()); }

private:
    std::string_view view(const CByteSpan& span) const noexcept
    {
        return std::string_view(reinterpret_cast<const char*>(bytes.data()) + span.offset, span.length);
    }
};

/// The outcome of reading a directory.
struct CDirectoryResult {
    /// Empty when the directory was read; otherwise why the archive is refused.
    std::string error;
    /// The refusal is an I/O failure (readAt returned false), whose error the caller has.
    bool ioFailed = false;
    CCentralDirectory directory;

    bool ok() const noexcept { return error.empty(); }
};

/// Reads the central directory of `archive`.
///
/// The end record is the last one whose comment reaches the archive's end, else the last whose
/// comment fits (findEndRecord). A Zip64 locator right in front of it must lead to a Zip64 end
/// record, looked for where the locator says and, for an archive behind prepended bytes, right
/// in front of the locator; when one is found its values replace all of the 32-bit record's, as
/// Python's zipfile does.
///
/// The directory is where the end record says when a central header (or, for an empty
/// directory, the end records) is there. If not, and one is at the directory's size in front of
/// the end records, the archive was prepended without adjusting its offsets: the difference is
/// the prefix, as Python's zipfile and Info-ZIP compute it, and it is added to every entry's
/// local header offset.
///
/// Refused: no end record; an archive of several disks; a Zip64 locator without its record; a
/// directory that runs past the end records or the archive. A header that is not one or whose
/// parts run past the directory, and an entry count unlike the headers found, end the entries
/// there (stopsShort). A deferred Zip64 value that the header's field lacks is the entry's
/// zip64Defect, and a local header offset at or beyond the directory's start is kept for the
/// entry to be refused when opened. A 32-bit count of 0xFFFF without Zip64 records stands for
/// 65 535 or more entries: minizip writes such archives.
CDirectoryResult readCentralDirectory(IArchiveBytes& archive);

} // namespace tessim::detail::format
