#include "DirectoryReader_p.h"

#include "Bytes_p.h"
#include "EndRecords_p.h"
#include "Headers_p.h"
#include "Records_p.h"

#include <algorithm>
#include <cstring>
#include <optional>

namespace tessim::detail::format {

namespace {

/// The tail read at once: the end record's search span, and the locator and Zip64 end record
/// that may lie in front of the earliest end record.
constexpr std::size_t tailReadSize = endRecordSearchSpan + zip64LocatorSize + zip64EndRecordSize;

/// Where the end records put the directory.
struct CDirectoryPlace {
    std::uint64_t entries = 0;
    std::uint64_t size = 0;
    /// As recorded, not counting any bytes in front of the archive.
    std::uint64_t offset = 0;
    /// Where the directory ends at the latest: the first of the end records.
    std::uint64_t end = 0;
    bool zip64 = false;
};

/// One reading of a directory: each step returns false once the result holds why it stopped.
class CDirectoryReading {
public:
    explicit CDirectoryReading(IArchiveBytes& archive) : archive(archive), archiveSize(archive.size()) {}

    CDirectoryResult run()
    {
        CDirectoryPlace place;
        if (readTail() && findEnd() && placeDirectory(place) && locateDirectory(place)
            && readDirectoryBytes(place.size) && parseEntries(place) && checkCount(place) && placeLocalHeaders())
            return std::move(result);
        result.directory = CCentralDirectory();
        return std::move(result);
    }

private:
    bool refuse(std::string why)
    {
        result.error = std::move(why);
        return false;
    }

    bool ioFailure()
    {
        result.ioFailed = true;
        return refuse("reading the archive failed");
    }

    enum class Fetch { done, outside, failed };

    /// `count` bytes from `offset`, from the tail when it holds them.
    Fetch fetch(std::uint64_t offset, unsigned char* buffer, std::size_t count)
    {
        if (offset > archiveSize || count > archiveSize - offset) return Fetch::outside;
        if (offset >= tailStart && count <= tail.size() && offset - tailStart <= tail.size() - count) {
            std::memcpy(buffer, tail.data() + (offset - tailStart), count);
            return Fetch::done;
        }
        return archive.readAt(offset, buffer, count) ? Fetch::done : Fetch::failed;
    }

    bool readTail()
    {
        tail.resize(static_cast<std::size_t>(std::min<std::uint64_t>(archiveSize, tailReadSize)));
        tailStart = archiveSize - tail.size();
        return tail.empty() || archive.readAt(tailStart, tail.data(), tail.size()) || ioFailure();
    }

    bool findEnd()
    {
        const std::optional<CEndCandidate> found = findEndRecord(tail.data(), tail.size(), archiveSize);
        if (!found) return refuse("no end of central directory record in the archive's last 65 557 bytes");
        end = *found;
        CCentralDirectory& directory = result.directory;
        directory.endRecordPosition = end.position;
        directory.trailingBytes = end.trailingBytes;
        const unsigned char* comment = tail.data() + (end.position - tailStart) + endRecordSize;
        directory.archiveComment.assign(reinterpret_cast<const char*>(comment), end.record.commentLength);
        return true;
    }

    bool placeDirectory(CDirectoryPlace& place)
    {
        // The locator's bytes are in the tail: it reaches that far in front of the earliest end
        // record.
        const std::optional<CZip64Locator> locator = end.position >= zip64LocatorSize
            ? readZip64Locator(tail.data() + (end.position - zip64LocatorSize - tailStart))
            : std::nullopt;
        if (!locator) return placeBy32BitRecord(place);
        // The bytes in front of the end record can be a locator's by chance (the last entry's
        // name or comment may end in them): where the 32-bit record needs nothing of Zip64, a
        // locator that leads nowhere is taken for such bytes, as minizip, Info-ZIP and 7-Zip take
        // it.
        const bool needsZip64 = needsZip64Values(end.record);
        // Python's zipfile allows a disk count of 0 too, which some writers put there.
        if (locator->recordDisk != 0 || locator->disks > 1) {
            if (!needsZip64) return placeBy32BitRecord(place);
            return refuse("the archive spans several disks (Zip64 end locator)");
        }
        return placeByZip64Record(*locator, end.position - zip64LocatorSize, !needsZip64, place);
    }

    /// Whether the 32-bit end record defers any of its values to the Zip64 end record.
    static bool needsZip64Values(const CEndRecord& record) noexcept
    {
        return record.disk == zip64Marker16 || record.directoryDisk == zip64Marker16
            || record.entriesOnDisk == zip64Marker16 || record.entries == zip64Marker16
            || record.directorySize == zip64Marker32 || record.directoryOffset == zip64Marker32;
    }

    bool placeBy32BitRecord(CDirectoryPlace& place)
    {
        const CEndRecord& record = end.record;
        if (record.disk != 0 || record.directoryDisk != 0 || record.entriesOnDisk != record.entries)
            return refuse("the archive spans several disks (end record)");
        place = CDirectoryPlace{record.entries, record.directorySize, record.directoryOffset, end.position, false};
        return true;
    }

    /// `fallBack`: a locator that leads to no Zip64 end record leaves the 32-bit record in force.
    bool placeByZip64Record(const CZip64Locator& locator, std::uint64_t locatorPosition, bool fallBack,
                            CDirectoryPlace& place)
    {
        std::uint64_t recordPosition = 0;
        std::optional<CZip64EndRecord> record;
        if (!readZip64RecordAt(locator.recordOffset, locatorPosition, recordPosition, record)) return false;
        // Behind prepended bytes, the locator's offset misses the record by as much as the other
        // offsets miss theirs; a record right in front of the locator is the one meant.
        if (!record && locatorPosition >= zip64EndRecordSize
            && !readZip64RecordAt(locatorPosition - zip64EndRecordSize, locatorPosition, recordPosition, record))
            return false;
        if (!record && fallBack) return placeBy32BitRecord(place);
        if (!record) return refuse("the Zip64 end locator leads to no Zip64 end record");
        if (record->disk != 0 || record->directoryDisk != 0 || record->entriesOnDisk != record->entries)
            return refuse("the archive spans several disks (Zip64 end record)");
        place = CDirectoryPlace{record->entries, record->directorySize, record->directoryOffset, recordPosition, true};
        result.directory.zip64 = true;
        return true;
    }

    /// The Zip64 end record at `position` in `record`, if one is there and ends before the
    /// locator; false only when the I/O failed.
    bool readZip64RecordAt(std::uint64_t position, std::uint64_t locatorPosition, std::uint64_t& recordPosition,
                           std::optional<CZip64EndRecord>& record)
    {
        if (position > locatorPosition || locatorPosition - position < zip64EndRecordSize) return true;
        unsigned char bytes[zip64EndRecordSize];
        const Fetch fetched = fetch(position, bytes, sizeof bytes);
        if (fetched == Fetch::failed) return ioFailure();
        if (fetched == Fetch::done) record = readZip64EndRecord(bytes);
        recordPosition = position;
        return true;
    }

    bool locateDirectory(const CDirectoryPlace& place)
    {
        CCentralDirectory& directory = result.directory;
        bool found = false;
        if (!holdsDirectory(place.offset, place, found)) return false;
        if (found) {
            directory.directoryStart = place.offset;
            return checkDirectoryBounds(place.offset, place);
        }
        // The other place a directory of this size can be: right in front of the end records.
        if (place.size <= place.end && place.end - place.size >= place.offset) {
            const std::uint64_t start = place.end - place.size;
            if (!holdsDirectory(start, place, found)) return false;
            if (found) {
                directory.directoryStart = start;
                directory.prefixLength = start - place.offset;
                return true;
            }
        }
        if (!checkDirectoryBounds(place.offset, place)) return false;
        return refuse("no central header at the directory's recorded offset " + std::to_string(place.offset)
                      + " nor right in front of the end records");
    }

    bool checkDirectoryBounds(std::uint64_t start, const CDirectoryPlace& place)
    {
        if (start > archiveSize || place.size > archiveSize - start)
            return refuse("the central directory (" + std::to_string(place.size) + " bytes from "
                          + std::to_string(start) + ") runs past the end of the archive");
        if (start > place.end || place.size > place.end - start)
            return refuse("the central directory (" + std::to_string(place.size) + " bytes from "
                          + std::to_string(start) + ") runs past the end record at " + std::to_string(place.end));
        return true;
    }

    /// Whether the directory starts at `start`: a central header's signature is there, or the
    /// directory is empty and the end records are. False only when the I/O failed.
    bool holdsDirectory(std::uint64_t start, const CDirectoryPlace& place, bool& holds)
    {
        holds = false;
        if (place.size == 0) {
            holds = start == place.end;
            return true;
        }
        if (start > place.end || place.end - start < 4) return true;
        unsigned char signature[4];
        const Fetch fetched = fetch(start, signature, sizeof signature);
        if (fetched == Fetch::failed) return ioFailure();
        holds = fetched == Fetch::done && littleEndian(signature, 4) == centralHeaderSignature;
        return true;
    }

    bool readDirectoryBytes(std::uint64_t size)
    {
        // The bounds were checked against the archive's size, so this is no more than the input.
        std::vector<unsigned char>& bytes = result.directory.bytes;
        bytes.resize(static_cast<std::size_t>(size));
        const std::uint64_t start = result.directory.directoryStart;
        for (std::size_t done = 0; done < bytes.size();) {
            const std::size_t piece = std::min(directoryReadPiece, bytes.size() - done);
            if (fetch(start + done, bytes.data() + done, piece) != Fetch::done) return ioFailure();
            done += piece;
        }
        return true;
    }

    bool parseEntries(const CDirectoryPlace& place)
    {
        CCentralDirectory& directory = result.directory;
        const std::vector<unsigned char>& bytes = directory.bytes;
        // The recorded count may lie; the bytes bound it.
        directory.entries.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(place.entries, bytes.size() / centralHeaderSize)));
        for (std::size_t at = 0; at < bytes.size();) {
            CDirectoryEntry entry;
            std::size_t length = 0;
            if (const char* why = parseCentralHeader(bytes.data(), bytes.size(), at, entry, length)) {
                directory.stopsShort = "central header " + std::to_string(directory.entries.size())
                    + " at directory offset " + std::to_string(at) + ": " + why;
                return true;
            }
            directory.entries.push_back(entry);
            at += length;
        }
        return true;
    }

    bool checkCount(const CDirectoryPlace& place)
    {
        CCentralDirectory& directory = result.directory;
        const std::uint64_t found = directory.entries.size();
        // An archive of which nothing can be read is no archive.
        if (!directory.stopsShort.empty()) return found != 0 || refuse(directory.stopsShort);
        if (found == place.entries) return true;
        // minizip writes 0xFFFF for 65 535 entries and more, without Zip64 records.
        if (!place.zip64 && place.entries == zip64Marker16 && found > place.entries) return true;
        directory.stopsShort = std::string(place.zip64 ? "the Zip64 end record" : "the end record") + " counts "
            + std::to_string(place.entries) + " entries, the directory holds " + std::to_string(found);
        // Only the counted entries are the archive's, as far as its records agree at all.
        if (found > place.entries) directory.entries.resize(static_cast<std::size_t>(place.entries));
        return !directory.entries.empty() || refuse(directory.stopsShort);
    }

    bool placeLocalHeaders()
    {
        CCentralDirectory& directory = result.directory;
        // An offset at or beyond the directory's start is left to the entry's own refusal, so that
        // one forged entry does not hide the sound ones.
        for (CDirectoryEntry& entry : directory.entries) {
            const std::uint64_t room = ~std::uint64_t{0} - entry.localHeaderOffset;
            entry.localHeaderOffset += std::min(directory.prefixLength, room);
        }
        return true;
    }

    IArchiveBytes& archive;
    const std::uint64_t archiveSize;
    std::vector<unsigned char> tail;
    std::uint64_t tailStart = 0;
    CEndCandidate end;
    CDirectoryResult result;
};

} // namespace

CDirectoryResult readCentralDirectory(IArchiveBytes& archive)
{
    return CDirectoryReading(archive).run();
}

} // namespace tessim::detail::format
