#include "ZipCompat_p.h"

#include <archive/codec/CodecTable_p.h>
#include <archive/codec/DataCheck_p.h>
#include <archive/format/CentralHeaders_p.h>
#include <archive/format/ArchiveBytes_p.h>
#include <archive/format/DirectoryReader_p.h>
#include <archive/format/EndRecords_p.h>
#include <archive/format/ExtraFields_p.h>
#include <archive/format/Headers_p.h>
#include <archive/format/Records_p.h>

#include <framework/Errors.h>

#include <algorithm>
#include <cstring>
#include <cstddef>
#include <exception>
#include <string_view>
#include <deque>
#include <utility>
#include <vector>

namespace tessim::detail::zipcompat {

static_assert(resultParamError == ZIP_PARAMERROR && resultInternalError == ZIP_INTERNALERROR,
              "the stages report failures in minizip's numbers");

namespace {

/// The largest piece handed to one zipWriteInFileInZip call, whose size is 32 bits.
constexpr std::size_t maxWritePiece = std::size_t(1) << 30;
/// The Zip64 extra field that minizip puts in a local header: id 1, 16 bytes of sizes.
constexpr std::size_t zip64ExtraSize = 20;
/// The Zip64 extra field that minizip adds to the central header of an entry below 4 GiB that
/// begins at 4 GiB or later: id 1, the offset.
constexpr std::size_t zip64OffsetFieldSize = 12;
constexpr ZPOS64_T failedTell = static_cast<ZPOS64_T>(-1);

/// Counts the central headers in `size` bytes from `offset`; -1 when they do not fill exactly
/// that range.
std::int64_t countCentralHeaders(vesk::IInOutStream& file, std::int64_t offset, std::int64_t size)
{
    constexpr auto headerSize = static_cast<std::int64_t>(format::centralHeaderSize);
    std::vector<unsigned char> chunk(256 * 1024);
    std::int64_t count = 0;
    std::int64_t at = 0;           // next header, relative to offset
    std::int64_t chunkStart = -1;  // relative offset of chunk[0]
    std::int64_t chunkLength = 0;
    while (at < size) {
        if (at + headerSize > size) return -1;
        if (chunkStart < 0 || at < chunkStart || at + headerSize > chunkStart + chunkLength) {
            chunkStart = at;
            chunkLength = std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size()), size - at);
            file.setPosition(offset + at);
            file.readFully(chunk.data(), static_cast<std::int32_t>(chunkLength));
        }
        const std::optional<std::size_t> length = format::centralHeaderLength(chunk.data() + (at - chunkStart));
        if (!length) return -1;
        at += static_cast<std::int64_t>(*length);
        ++count;
    }
    return at == size ? count : -1;
}

/// The AES extra field of an entry of `method` under `strength`: AE-2, since the writer leaves the
/// CRC out (it would tell of the plain data).
std::vector<unsigned char> aesExtraField(unsigned strength, int method)
{
    std::vector<unsigned char> field(4 + 7);
    format::CByteWriter out(field.data(), field.size());
    out.u16(format::extraAes);
    out.u16(7);
    out.u16(format::aesVersion2);
    out.u16(format::aesVendorId);
    out.u8(strength);
    out.u16(static_cast<std::uint64_t>(method));
    return field;
}

std::vector<unsigned char> joined(const void* extra, uInt size, const std::vector<unsigned char>& more)
{
    std::vector<unsigned char> all;
    if (extra != nullptr) all.assign(static_cast<const unsigned char*>(extra), static_cast<const unsigned char*>(extra) + size);
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

/// Sets the real method in the AES field of the central header of `entry`, within `directory`
/// as minizip wrote it; false when the header holds no sound AES field naming what minizip was
/// given.
bool markAesFieldMethod(unsigned char* directory, const format::CDirectoryEntry& entry, const CMethodMark& mark)
{
    const format::CByteSpan extra = entry.extra();
    unsigned char* const block = directory + extra.offset;
    const auto length = static_cast<std::size_t>(extra.length);
    const format::CAesExtra aes = format::readAesExtra(block, length);
    if (!aes.present || aes.unusable || aes.method != mark.aesWritten) return false;
    unsigned char* methodAt = nullptr;
    format::forEachExtraField(block, length, [&](const format::CExtraField& field) {
        if (field.id != format::extraAes) return true;
        // The field's version, vendor and strength come before its method.
        methodAt = const_cast<unsigned char*>(field.body) + 5;
        return false;
    });
    if (methodAt == nullptr) return false;
    format::CByteWriter out(methodAt, 2);
    out.u16(mark.aesMethod);
    return true;
}

/// Adds the Zip64 end records, where minizip left them out, to the archive that ends at `end`;
/// the end record and its comment move behind them.
void completeZip64End(vesk::IInOutStream& file, std::int64_t end)
{
    constexpr auto endSize = static_cast<std::int64_t>(format::endRecordSize);
    constexpr auto locatorSize = static_cast<std::int64_t>(format::zip64LocatorSize);
    if (end < endSize) return;
    // minizip writes the end record last, its comment after it; it counts up to 0xFFFF.
    const std::int64_t tailSize = std::min<std::int64_t>(end, static_cast<std::int64_t>(format::endRecordSearchSpan));
    std::vector<unsigned char> tail(static_cast<std::size_t>(tailSize));
    file.setPosition(end - tailSize);
    file.readFully(tail.data(), static_cast<std::int32_t>(tailSize));
    const std::optional<format::CEndCandidate> found =
        format::findEndRecord(tail.data(), tail.size(), static_cast<std::uint64_t>(end));
    if (!found || found->trailingBytes != 0) return;
    const format::CEndRecord& record = found->record;
    if (record.entriesOnDisk != format::zip64Marker16 || record.entries != format::zip64Marker16) return;
    const auto endAt = static_cast<std::int64_t>(found->position);
    if (endAt >= locatorSize) {
        unsigned char locator[format::zip64LocatorSize];
        file.setPosition(endAt - locatorSize);
        file.readFully(locator, static_cast<std::int32_t>(locatorSize));
        if (format::readZip64Locator(locator)) return;
    }
    const std::int64_t directorySize = record.directorySize;
    const std::int64_t directoryOffset = record.directoryOffset;
    if (directoryOffset + directorySize != endAt) return;
    const std::int64_t count = countCentralHeaders(file, directoryOffset, directorySize);
    if (count < static_cast<std::int64_t>(format::zip64Marker16)) return;

    std::vector<unsigned char> records(format::zip64EndRecordSize + format::zip64LocatorSize);
    format::CByteWriter out(records.data(), records.size());
    format::writeZip64EndRecords(out, static_cast<std::uint64_t>(count),
                                 static_cast<std::uint64_t>(directorySize),
                                 static_cast<std::uint64_t>(directoryOffset),
                                 static_cast<std::uint64_t>(endAt));
    const auto tailEndAt = static_cast<std::size_t>(endAt - (end - tailSize));
    records.insert(records.end(), tail.begin() + static_cast<std::ptrdiff_t>(tailEndAt), tail.end());
    file.setPosition(endAt);
    file.write(records.data(), static_cast<std::int32_t>(records.size()), 0);
}

/// Where the stream stands; none when it cannot tell.
std::optional<std::int64_t> positionOf(vesk::IInOutStream& file) noexcept
{
    try {
        return file.getPosition();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

/// Cuts the file back to `end` when older bytes follow; leaves them when the file system cannot
/// tell the length or shorten the file.
void trimAfterEnd(vesk::IInOutStream& file, std::int64_t end) noexcept
{
    try {
        if (file.getLength() > end) file.setLength(end);
    } catch (const std::exception&) {
        // Outside the archive: readers find it from its end record all the same.
    }
}

/// The archive's first `end` bytes, read through its stream; the first failure is kept to be
/// thrown.
class CStreamArchiveBytes final : public format::IArchiveBytes {
public:
    CStreamArchiveBytes(vesk::IInOutStream& file, std::uint64_t end) noexcept : file(file), end(end) {}

    std::uint64_t size() const override { return end; }

    bool readAt(std::uint64_t offset, void* buffer, std::size_t count) override
    {
        try {
            auto* target = static_cast<unsigned char*>(buffer);
            file.setPosition(static_cast<std::int64_t>(offset));
            for (std::size_t done = 0; done < count;) {
                const std::size_t piece = std::min(count - done, maxWritePiece);
                file.readFully(target + done, static_cast<std::int32_t>(piece));
                done += piece;
            }
            return true;
        } catch (const std::exception&) {
            if (!failure) failure = std::current_exception();
            return false;
        }
    }

    std::exception_ptr failure;

private:
    vesk::IInOutStream& file;
    std::uint64_t end;
};

/// Where the growth hint that CCurrentEntry gave a central header starts in its extra block,
/// when minizip has added a Zip64 field right after it, the last field; none otherwise.
std::optional<std::size_t> hintBeforeZip64(std::string_view extra)
{
    for (const std::size_t hint : {zip64ExtraSize, zip64ExtraSize - zip64OffsetFieldSize}) {
        unsigned char expected[zip64ExtraSize];
        format::CByteWriter out(expected, sizeof expected);
        format::writeGrowthHint(out, hint);
        for (std::size_t at = extra.find(std::string_view(reinterpret_cast<const char*>(expected), hint));
             at != std::string_view::npos;
             at = extra.find(std::string_view(reinterpret_cast<const char*>(expected), hint), at + 1)) {
            const std::size_t fieldAt = at + hint;
            if (fieldAt + 4 > extra.size()) continue;
            format::CByteReader field(reinterpret_cast<const unsigned char*>(extra.data()) + fieldAt, 4);
            const std::uint16_t id = field.u16();
            const std::uint16_t length = field.u16();
            if (id == format::extraZip64 && fieldAt + 4 + length == extra.size()) return at;
        }
    }
    return std::nullopt;
}

void putField(std::vector<unsigned char>& bytes, std::size_t at, std::uint64_t value, std::size_t width)
{
    for (std::size_t i = 0; i < width; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * i));
}

void append(std::vector<unsigned char>& bytes, const void* data, std::size_t size)
{
    const auto* from = static_cast<const unsigned char*>(data);
    bytes.insert(bytes.end(), from, from + size);
}

/// For the entries of 4 GiB and more: minizip added its Zip64 field to their central headers
/// after the growth hint that stands for the local Zip64 field. The hint goes, and the central
/// Zip64 field becomes the local one, both sizes in it and both marked in the header (as the
/// local header has them), the offset after them where the header defers it. The directory and
/// the end records after it are written anew; returns the archive's new end. An archive whose
/// directory is not as minizip has just written it is left as it is.
std::int64_t joinZip64Fields(vesk::IInOutStream& file, std::int64_t end)
{
    CStreamArchiveBytes bytes(file, static_cast<std::uint64_t>(end));
    const format::CDirectoryResult result = format::readCentralDirectory(bytes);
    if (bytes.failure) std::rethrow_exception(bytes.failure);
    const format::CCentralDirectory& directory = result.directory;
    if (!result.ok() || !directory.stopsShort.empty() || directory.prefixLength != 0 || directory.trailingBytes != 0)
        return end;

    std::vector<unsigned char> rewritten;
    rewritten.reserve(directory.bytes.size());
    bool changed = false;
    for (const format::CDirectoryEntry& entry : directory.entries) {
        const unsigned char* header = directory.bytes.data() + entry.headerOffset;
        const std::string_view extra = directory.extra(entry);
        const std::string_view comment = directory.comment(entry);
        const std::optional<std::size_t> hintAt = hintBeforeZip64(extra);
        if (!hintAt || entry.zip64Defect != nullptr) {
            append(rewritten, header, format::centralHeaderSize + entry.nameLength + extra.size() + comment.size());
            continue;
        }
        const std::size_t start = rewritten.size();
        append(rewritten, header, format::centralHeaderSize + entry.nameLength);
        const bool offsetDeferred = entry.localHeaderOffset >= format::zip64Marker32
            || format::CByteReader(header + 42, 4).u32() == format::zip64Marker32;
        const std::size_t fieldLength = offsetDeferred ? 24 : 16;
        putField(rewritten, start + 20, format::zip64Marker32, 4);
        putField(rewritten, start + 24, format::zip64Marker32, 4);
        putField(rewritten, start + 30, *hintAt + 4 + fieldLength, 2);
        append(rewritten, extra.data(), *hintAt);
        unsigned char field[28];
        format::CByteWriter out(field, sizeof field);
        out.u16(format::extraZip64);
        out.u16(fieldLength);
        out.u64(entry.uncompressedSize);
        out.u64(entry.compressedSize);
        if (offsetDeferred) out.u64(entry.localHeaderOffset);
        append(rewritten, field, out.written());
        append(rewritten, comment.data(), comment.size());
        changed = true;
    }
    if (!changed) return end;

    const std::uint64_t count = directory.entries.size();
    const std::uint64_t directorySize = rewritten.size();
    const std::uint64_t directoryOffset = directory.directoryStart;
    const std::uint64_t recordsAt = directoryOffset + directorySize;
    if (directory.zip64 || count >= format::zip64Marker16 || directorySize >= format::zip64Marker32
        || directoryOffset >= format::zip64Marker32) {
        unsigned char records[format::zip64EndRecordSize + format::zip64LocatorSize];
        format::CByteWriter out(records, sizeof records);
        format::writeZip64EndRecords(out, count, directorySize, directoryOffset, recordsAt);
        append(rewritten, records, sizeof records);
    }
    unsigned char record[format::endRecordSize];
    format::CByteWriter out(record, sizeof record);
    out.u32(format::endRecordSignature);
    out.u16(0);
    out.u16(0);
    out.u16(std::min<std::uint64_t>(count, format::zip64Marker16));
    out.u16(std::min<std::uint64_t>(count, format::zip64Marker16));
    out.u32(std::min<std::uint64_t>(directorySize, format::zip64Marker32));
    out.u32(std::min<std::uint64_t>(directoryOffset, format::zip64Marker32));
    out.u16(directory.archiveComment.size());
    append(rewritten, record, sizeof record);
    append(rewritten, directory.archiveComment.data(), directory.archiveComment.size());

    file.setPosition(static_cast<std::int64_t>(directoryOffset));
    for (std::size_t done = 0; done < rewritten.size();) {
        const std::size_t piece = std::min(rewritten.size() - done, maxWritePiece);
        file.write(rewritten.data() + done, static_cast<std::int32_t>(piece), 0);
        done += piece;
    }
    const auto newEnd = static_cast<std::int64_t>(directoryOffset + rewritten.size());
    trimAfterEnd(file, newEnd);
    return newEnd;
}

} // namespace

bool markMethods(vesk::IInOutStream& file, std::int64_t end, const std::vector<CMethodMark>& marks)
{
    if (marks.empty()) return true;
    constexpr auto endSize = static_cast<std::int64_t>(format::endRecordSize);
    if (end < endSize) return false;
    // The end record as the reader finds it: the archive's comment, kept on append, follows it.
    const std::int64_t tailSize = std::min<std::int64_t>(end, static_cast<std::int64_t>(format::endRecordSearchSpan));
    std::vector<unsigned char> tail(static_cast<std::size_t>(tailSize));
    file.setPosition(end - tailSize);
    file.readFully(tail.data(), static_cast<std::int32_t>(tailSize));
    const std::optional<format::CEndCandidate> endFound =
        format::findEndRecord(tail.data(), tail.size(), static_cast<std::uint64_t>(end));
    if (!endFound || endFound->trailingBytes != 0) return false;
    const format::CEndRecord& record = endFound->record;
    const auto endAt = static_cast<std::int64_t>(endFound->position);
    std::uint64_t directoryOffset = record.directoryOffset;
    std::uint64_t directorySize = record.directorySize;
    if (directoryOffset == format::zip64Marker32 || directorySize == format::zip64Marker32) {
        constexpr auto locatorSize = static_cast<std::int64_t>(format::zip64LocatorSize);
        if (endAt < locatorSize) return false;
        unsigned char locatorBytes[format::zip64LocatorSize];
        file.setPosition(endAt - locatorSize);
        file.readFully(locatorBytes, static_cast<std::int32_t>(locatorSize));
        const std::optional<format::CZip64Locator> locator = format::readZip64Locator(locatorBytes);
        if (!locator || locator->recordOffset > static_cast<std::uint64_t>(endAt)) return false;
        unsigned char zip64End[format::zip64EndRecordSize];
        file.setPosition(static_cast<std::int64_t>(locator->recordOffset));
        file.readFully(zip64End, static_cast<std::int32_t>(sizeof zip64End));
        const std::optional<format::CZip64EndRecord> zip64 = format::readZip64EndRecord(zip64End);
        if (!zip64) return false;
        directoryOffset = zip64->directoryOffset;
        directorySize = zip64->directorySize;
    }
    if (directoryOffset > static_cast<std::uint64_t>(endAt) || directorySize > static_cast<std::uint64_t>(endAt) - directoryOffset)
        return false;

    // minizip held the whole directory in memory to write it; reading it back whole takes no more.
    std::vector<unsigned char> directory(static_cast<std::size_t>(directorySize));
    for (std::size_t done = 0; done < directory.size();) {
        const auto piece = static_cast<std::int32_t>(std::min<std::size_t>(directory.size() - done, 1u << 30));
        file.setPosition(static_cast<std::int64_t>(directoryOffset + done));
        file.readFully(directory.data() + done, piece);
        done += static_cast<std::size_t>(piece);
    }
    std::vector<bool> found(marks.size(), false);
    for (std::size_t at = 0; at < directory.size();) {
        format::CDirectoryEntry entry;
        std::size_t headerLength = 0;
        if (format::parseCentralHeader(directory.data(), directory.size(), at, entry, headerLength) != nullptr)
            return false;
        for (std::size_t i = 0; i < marks.size(); ++i) {
            if (found[i] || entry.localHeaderOffset != marks[i].localHeaderAt) continue;
            if (entry.method != marks[i].written) return false;
            // The method field follows the signature, the two versions and the flags.
            format::CByteWriter out(directory.data() + at + 10, 2);
            out.u16(marks[i].method);
            if (marks[i].aesFieldOffset && marks[i].aesMethod != marks[i].aesWritten
                && !markAesFieldMethod(directory.data(), entry, marks[i]))
                return false;
            found[i] = true;
        }
        at += headerLength;
    }
    if (std::find(found.begin(), found.end(), false) != found.end()) return false;
    for (std::size_t done = 0; done < directory.size();) {
        const auto piece = static_cast<std::int32_t>(std::min<std::size_t>(directory.size() - done, 1u << 30));
        file.setPosition(static_cast<std::int64_t>(directoryOffset + done));
        file.write(directory.data() + done, piece, 0);
        done += static_cast<std::size_t>(piece);
    }
    return true;
}

bool completeArchive(vesk::IInOutStream& file, bool zip64Entries, const std::vector<CMethodMark>& marks)
{
    // Told before anything moves the stream. Without it, the archive's end is taken to be the
    // file's, which it is unless old bytes follow; those then stay where they are.
    const std::optional<std::int64_t> end = positionOf(file);
    if (end) trimAfterEnd(file, *end);
    std::int64_t archiveEnd = end ? *end : file.getLength();
    // The methods first: they change two bytes of a header each, where minizip put them.
    if (!markMethods(file, archiveEnd, marks)) return false;
    if (zip64Entries) archiveEnd = joinZip64Fields(file, archiveEnd);
    completeZip64End(file, archiveEnd);
    return true;
}

CCurrentEntry::~CCurrentEntry()
{
    discard();
}

void CCurrentEntry::discard() noexcept
{
    descriptor.reset();
    pendingMark.reset();
    chain.close();
    throughChain = false;
    failure = ZIP_OK;
}

int CCurrentEntry::CRawEntrySink::write(const unsigned char* data, std::size_t size)
{
    int result = ZIP_OK;
    for (std::size_t done = 0; result == ZIP_OK && done < size;) {
        const std::size_t piece = std::min(maxWritePiece, size - done);
        result = ::zipWriteInFileInZip(file, data + done, static_cast<unsigned>(piece));
        done += piece;
    }
    return result;
}

int CCurrentEntry::zipOpenNewFileInZip4_64(zipFile file, const char* fileName,
                                           const zip_fileinfo* info, const void* extraLocal,
                                           uInt extraLocalSize, const void* extraGlobal,
                                           uInt extraGlobalSize, const char* comment, int method,
                                           int level, int raw, int windowBits, int memLevel,
                                           int strategy, const crypto::CSecretBytes* password,
                                           uLong crcForCrypting, uLong versionMadeBy,
                                           uLong flagBase, int zip64)
{
    const bool compressedByCaller = std::exchange(compressedNext, false);
    if (file == nullptr) return ZIP_PARAMERROR;
    // minizip closes an entry that is still open before it begins the next; one of ours must be
    // finished here, since minizip does not hold its data.
    if (throughChain) {
        const int closed = zipCloseFileInZip(file);
        if (closed != ZIP_OK) return closed;
    }
    // zlib refuses these levels only after minizip has written the local header and kept its
    // central header, which it then neither uses nor frees.
    if (method == Z_DEFLATED && raw == 0 && (level < Z_DEFAULT_COMPRESSION || level > Z_BEST_COMPRESSION))
        return Z_STREAM_ERROR;
    const bool withPassword = password != nullptr && !password->empty();
    codec::CEncoderSettings settings;
    settings.level = level;
    settings.windowBits = windowBits;
    settings.memLevel = memLevel;
    settings.strategy = strategy;
    const auto chainMethod = static_cast<std::uint32_t>(method);
    // The chain compresses only what the caller hands it: raw data is minizip's alone (stored or
    // deflate, without a password), and a method that no encoder here writes is refused before
    // anything reaches the archive.
    const bool chained = compressedByCaller
        || (raw == 0 && chooseWritePath(withPassword, chainMethod, settings) == WritePath::Chain);
    if (raw != 0 && (withPassword || method < 0 || method > 0xFFFF)) return ZIP_PARAMERROR;
    if (chained && (method < 0 || !codec::canEncode(chainMethod))) return ZIP_PARAMERROR;

    // An AES entry's field names its real method in both headers; it follows the caller's.
    const bool aes = withPassword && aesStrength != 0;
    // Only the data-descriptor form lets an entry go out without coming back to its header: on a
    // forward-only file every entry, and a traditionally encrypted one, whose check byte would
    // otherwise be its CRC's and so known only after all of its data.
    // A raw entry that had the form where it came from keeps it: its check byte may be the time's.
    const bool descriptorForm = forwardOnly != nullptr || (chained && withPassword && !aes)
        || (raw != 0 && (flagBase & format::flagDataDescriptor) != 0);
    zip_fileinfo entryInfo = info != nullptr ? *info : zip_fileinfo{};
    if (descriptorForm) {
        entryInfo.dosDate = dosDateTimeOf(entryInfo);
        info = &entryInfo;
        flagBase |= format::flagDataDescriptor;
    }
    ZPOS64_T headerStart = 0;
    if (descriptorForm) {
        headerStart = tracker.tell();
        if (headerStart == failedTell) return ZIP_ERRNO;
    }
    plainCrc = 0;
    plainSize = 0;
    const uInt callerLocalSize = extraLocal == nullptr ? 0 : extraLocalSize;
    std::vector<unsigned char> localExtra;
    std::vector<unsigned char> globalExtra;
    if (aes) {
        const std::vector<unsigned char> field = aesExtraField(aesStrength, method);
        localExtra = joined(extraLocal, extraLocalSize, field);
        globalExtra = joined(extraGlobal, extraGlobalSize, field);
        extraLocal = localExtra.data();
        extraLocalSize = static_cast<uInt>(localExtra.size());
        extraGlobal = globalExtra.data();
        extraGlobalSize = static_cast<uInt>(globalExtra.size());
    }

    // minizip begins the local header where the file stands now; with the Zip64 option its
    // Zip64 extra field follows the name and the local extra fields that minizip is given.
    localHeaderAt.reset();
    hinted = false;
    std::vector<unsigned char> centralExtra;
    nameLength = fileName == nullptr ? 1 : std::strlen(fileName); // minizip names a null "-"
    localExtraLength = extraLocal == nullptr ? 0 : extraLocalSize;
    if (zip64 != 0) {
        const ZPOS64_T position = tracker.tell();
        if (position == failedTell) return ZIP_ERRNO;
        localHeaderAt = position;
        // The central header gets room as large as that field, less what minizip adds there
        // itself for an entry that begins at 4 GiB or later (a Zip64 field with the offset):
        // a growth hint, which the local field becomes too when the entry needs no Zip64
        // (fillLocalZip64Field), so that both headers carry the same extra bytes.
        const std::size_t hint = position >= format::zip64Marker32 ? zip64ExtraSize - zip64OffsetFieldSize
                                                                   : zip64ExtraSize;
        if (extraGlobalSize + hint <= format::maxFieldLength) {
            const auto* callers = static_cast<const unsigned char*>(extraGlobal);
            centralExtra.assign(callers, callers + (extraGlobal == nullptr ? 0 : extraGlobalSize));
            centralExtra.resize(centralExtra.size() + hint);
            format::CByteWriter out(centralExtra.data() + centralExtra.size() - hint, hint);
            format::writeGrowthHint(out, hint);
            extraGlobal = centralExtra.data();
            extraGlobalSize = static_cast<uInt>(centralExtra.size());
            hinted = true;
        }
    }

    // What minizip writes of the local header: the fixed part, the name, the extra fields and
    // its own Zip64 field.
    const std::size_t headerLength = format::localHeaderSize + nameLength + localExtraLength
        + (zip64 != 0 ? zip64ExtraSize : 0);
    pendingMark.reset();
    const bool minizipKnows = method == Z_DEFLATED || method == 0;
    if (!chained) {
        // Raw data of a method that minizip refuses goes in as stored, the mark setting the rest.
        if (!minizipKnows && !markMethodFromHere(0, static_cast<std::uint16_t>(method))) return ZIP_ERRNO;
        if (descriptorForm) descriptor.begin(headerStart);
        // The level only sets flag bits here, which raw data brings with it in flagBase.
        const int opened = ::zipOpenNewFileInZip4_64(file, fileName, info, extraLocal, extraLocalSize,
                                                     extraGlobal, extraGlobalSize, comment,
                                                     minizipKnows ? method : 0, raw != 0 ? 0 : level,
                                                     raw, windowBits, memLevel, strategy, nullptr,
                                                     crcForCrypting, versionMadeBy, flagBase, zip64);
        entryOpen = opened == ZIP_OK;
        rawEntry = entryOpen && raw != 0;
        if (!entryOpen) {
            descriptor.reset();
            pendingMark.reset();
        } else if (descriptorForm) {
            descriptor.opened(headerLength, zip64 != 0);
        }
        return opened;
    }

    // The chain starts its encoder first, so that a level that it refuses leaves nothing in the
    // archive.
    sink.begin(file);
    const std::optional<std::uint16_t> descriptorTime =
        descriptorForm ? std::optional<std::uint16_t>(entryInfo.dosDate & 0xffffu) : std::nullopt;
    const int begun = compressedByCaller
        ? chain.openCompressed(withPassword ? password : nullptr, sink, aes ? aesStrength : 0, descriptorTime)
        : chain.open(chainMethod, settings, withPassword ? password : nullptr, sink, aes ? aesStrength : 0,
                     descriptorTime);
    if (begun != ZIP_OK) {
        discard();
        return begun;
    }
    // Raw mode writes what it is given as the entry's data: what the chain makes, with the
    // encryption header and ciphertext where there is a password. Without a password minizip
    // would not mark the entry encrypted, so bit 0 comes in with the caller's flags, and so do
    // the flags that the encoder's stream needs (LZMA's end marker).
    const uLong flags = flagBase | (withPassword ? format::flagEncrypted : 0) | codec::encodedFlags(chainMethod);
    // minizip is told stored for a method that it does not know, and the entry's own method
    // (stored or deflate) for an AES entry of one that it does; the mark sets the rest.
    const int minizipMethod = minizipKnows ? method : 0;
    if (aes || !minizipKnows) {
        const auto marked = static_cast<std::uint16_t>(aes ? format::methodAES : static_cast<std::uint32_t>(method));
        if (!markMethodFromHere(minizipMethod, marked)) {
            discard();
            return ZIP_ERRNO;
        }
        if (aes) {
            pendingMark->aesFieldOffset = format::localHeaderSize + nameLength + callerLocalSize;
            pendingMark->aesWritten = static_cast<std::uint16_t>(method);
            pendingMark->aesMethod = pendingMark->aesWritten;
        }
    }
    if (descriptorForm) descriptor.begin(headerStart);
    const int opened = ::zipOpenNewFileInZip4_64(file, fileName, info, extraLocal, extraLocalSize,
                                                 extraGlobal, extraGlobalSize, comment, minizipMethod,
                                                 level, 1, windowBits, memLevel, strategy, nullptr, 0,
                                                 versionMadeBy, flags, zip64);
    if (opened != ZIP_OK) {
        discard();
        return opened;
    }
    if (descriptorForm) descriptor.opened(headerLength, zip64 != 0);
    throughChain = true;
    entryOpen = true;
    aesEntry = aes;
    return ZIP_OK;
}

bool CCurrentEntry::markMethodFromHere(int written, std::uint16_t method)
{
    const ZPOS64_T headerAt = tracker.tell();
    if (headerAt == failedTell) return false;
    CMethodMark mark;
    mark.localHeaderAt = headerAt;
    mark.written = static_cast<std::uint16_t>(written);
    mark.method = method;
    pendingMark = mark;
    return true;
}

int CCurrentEntry::zipWriteInFileInZip(zipFile file, const void* data, unsigned size)
{
    // minizip updates the entry's CRC with crc32(crc, data, size), which zlib answers with 0
    // for a null pointer: an empty write from an empty buffer would reset the CRC and leave an
    // entry that every reader takes for corrupt. An empty write changes nothing, so it stops here.
    if (size == 0) return failure;
    if (failure != ZIP_OK) return failure;
    // The header goes out before the first data: an entry that stays empty may still change its
    // method (finishChained), one with data no longer.
    if (descriptor.isActive() && !descriptor.isHeaderFinal()) {
        const int finalized = makeHeaderFinal();
        if (finalized != ZIP_OK) return finalized;
    }
    if (!throughChain) {
        const int written = ::zipWriteInFileInZip(file, data, size);
        // A raw entry's CRC and size are the caller's, given when it is closed.
        if (written == ZIP_OK && descriptor.isActive() && !rawEntry) {
            plainCrc = codec::updateCrc(plainCrc, static_cast<const unsigned char*>(data), size);
            plainSize += size;
        }
        return written;
    }
    const int result = chain.write(static_cast<const unsigned char*>(data), size);
    // The encoder may have taken part of the data, which cannot be taken back: the entry can no
    // longer be finished correctly.
    if (result != ZIP_OK) failure = result;
    return result;
}

int CCurrentEntry::finishChained(zipFile file)
{
    // An empty entry of a method that minizip cannot write stays stored, as minizip's header
    // has it: no reader then meets a compressed stream of nothing. An empty AES entry of such a
    // method stays an AES entry, whose field then names stored.
    const bool beyondMinizip = pendingMark && (!pendingMark->aesFieldOffset || pendingMark->aesWritten != pendingMark->written);
    // The caller's compressed bytes are the entry's as they are, even for empty data.
    const bool emptyStored =
        beyondMinizip && !chain.isCompressedByCaller() && failure == ZIP_OK && chain.getSize() == 0;
    if (emptyStored) {
        if (pendingMark->aesFieldOffset) pendingMark->aesMethod = format::methodStored;
        else pendingMark.reset();
    }
    const int finalized = failure == ZIP_OK && descriptor.isActive() ? makeHeaderFinal() : ZIP_OK;
    const int result = failure != ZIP_OK ? failure
        : finalized != ZIP_OK          ? finalized
        : emptyStored                  ? chain.finishEmptyAsStored()
                                       : chain.finish();
    // minizip's entry is ended in every case, so that the handle can go on; after a failure
    // the entry holds less than its header says, which readers report as damaged rather than
    // as good data.
    // AE-2 leaves the CRC out: it would tell of the plain data.
    const int closed = ::zipCloseFileInZipRaw64(file, chain.getSize(), aesEntry ? 0 : chain.getCrc());
    // Even after a failure the entry is in minizip's directory: it gets its method, so that a
    // reader judges its data as what it is.
    const int marked = markLocalMethod();
    const int described = closed == ZIP_OK && descriptor.isActive()
        ? finishDescriptor(aesEntry ? 0 : chain.getCrc(), chain.getSize())
        : ZIP_OK;
    discard();
    return result != ZIP_OK ? result : closed != ZIP_OK ? closed : marked != ZIP_OK ? marked : described;
}

int CCurrentEntry::applyLocalMark(const CMethodMark& mark)
{
    const ZPOS64_T end = tracker.tell();
    if (end == failedTell) return ZIP_ERRNO;
    unsigned char bytes[format::localHeaderSize];
    if (!tracker.seekTo(mark.localHeaderAt) || !tracker.readFully(bytes, sizeof bytes)) return ZIP_ERRNO;
    // Only the header that minizip has just written is changed.
    const format::CLocalHeader header = format::readLocalHeader(bytes);
    if (header.signature != format::localHeaderSignature || header.method != mark.written)
        return tracker.seekTo(end) ? ZIP_INTERNALERROR : ZIP_ERRNO;
    unsigned char method[2];
    format::CByteWriter out(method, sizeof method);
    out.u16(mark.method);
    // The method field follows the signature, the version needed and the flags.
    if (!tracker.seekTo(mark.localHeaderAt + 8) || !tracker.writeFully(method, sizeof method))
        return ZIP_ERRNO;
    if (mark.aesFieldOffset && mark.aesMethod != mark.aesWritten) {
        // The field's id, length, version, vendor and strength come before its method.
        out = format::CByteWriter(method, sizeof method);
        out.u16(mark.aesMethod);
        if (!tracker.seekTo(mark.localHeaderAt + *mark.aesFieldOffset + 9)
            || !tracker.writeFully(method, sizeof method))
            return ZIP_ERRNO;
    }
    return tracker.seekTo(end) ? ZIP_OK : ZIP_ERRNO;
}

int CCurrentEntry::markLocalMethod()
{
    if (!pendingMark) return ZIP_OK;
    if (!descriptor.isActive()) {
        const int applied = applyLocalMark(*pendingMark);
        if (applied == ZIP_INTERNALERROR) pendingMark.reset();
        if (applied != ZIP_OK) return applied;
    }
    methodMarks.push_back(*pendingMark);
    pendingMark.reset();
    return ZIP_OK;
}

int CCurrentEntry::makeHeaderFinal()
{
    if (!descriptor.isActive() || descriptor.isHeaderFinal()) return ZIP_OK;
    if (pendingMark) {
        const int applied = applyLocalMark(*pendingMark);
        if (applied == ZIP_INTERNALERROR) pendingMark.reset();
        if (applied != ZIP_OK) return applied;
    }
    return descriptor.makeHeaderFinal();
}

int CCurrentEntry::finishDescriptor(std::uint32_t crc, std::uint64_t uncompressedSize)
{
    if (const int closed = descriptor.closed(); closed != ZIP_OK) return closed;
    const bool large = descriptor.getCompressedSize() >= format::zip64Marker32 || uncompressedSize >= format::zip64Marker32;
    // minizip has given the central header of an entry of 4 GiB or more a Zip64 field after the
    // growth hint, which completeArchive joins; the local header keeps its own field, with zero
    // sizes as the form has them, and the descriptor 8-byte sizes.
    if (hinted && large) zip64Entries = true;
    // A smaller entry needs no Zip64: on a seekable file its local field becomes the growth hint
    // of its central header, as for every other entry, and the descriptor has 4-byte sizes. On a
    // forward-only file the header left before the size was known, and keeps the field.
    if (hinted && !large && descriptor.hasZip64Field() && descriptor.canGoBack()) {
        bool becameHint = false;
        const int filled = fillLocalZip64Field(&becameHint);
        if (filled != ZIP_OK) return filled;
        if (becameHint) descriptor.dropZip64Field();
    }
    return descriptor.writeDescriptor(crc, uncompressedSize);
}

int CCurrentEntry::zipCloseFileInZipRaw64(zipFile file, ZPOS64_T uncompressedSize, uLong crc)
{
    if (!entryOpen || !rawEntry) return ZIP_PARAMERROR;
    // An entry that stayed empty has its header made final only now.
    const bool described = descriptor.isActive();
    const int finalized = described ? makeHeaderFinal() : ZIP_OK;
    const int closed = ::zipCloseFileInZipRaw64(file, uncompressedSize, crc);
    // As for an entry of the chain: even a failed entry is in the directory, with its method.
    const int marked = markLocalMethod();
    int result = finalized != ZIP_OK ? finalized : closed != ZIP_OK ? closed : marked;
    if (result == ZIP_OK)
        result = described ? finishDescriptor(static_cast<std::uint32_t>(crc), uncompressedSize) : fillLocalZip64Field();
    descriptor.reset();
    entryOpen = false;
    rawEntry = false;
    localHeaderAt.reset();
    pendingMark.reset();
    return result;
}

int CCurrentEntry::zipCloseFileInZip(zipFile file)
{
    // A raw entry closed without its CRC and size (its writer gave up on it) is damaged either
    // way; it still gets its method, so that readers judge it as what it is.
    if (rawEntry) return zipCloseFileInZipRaw64(file, 0, 0);
    // An entry in the descriptor form has its local Zip64 field settled with its descriptor
    // (finishDescriptor), not here.
    const bool described = descriptor.isActive();
    int closed = ZIP_OK;
    if (throughChain) {
        closed = finishChained(file);
    } else {
        const int finalized = described ? makeHeaderFinal() : ZIP_OK;
        closed = ::zipCloseFileInZip(file);
        if (closed == ZIP_OK && described) closed = finishDescriptor(plainCrc, plainSize);
        if (closed == ZIP_OK) closed = finalized;
        descriptor.reset();
    }
    entryOpen = false;
    const int filled = closed == ZIP_OK && !described ? fillLocalZip64Field() : ZIP_OK;
    localHeaderAt.reset();
    aesEntry = false;
    return closed != ZIP_OK ? closed : filled;
}

int CCurrentEntry::zipClose(zipFile file, const char* comment)
{
    // The open entry is finished here rather than inside zipClose, so that its local header is
    // completed before the central directory follows.
    const int result = entryOpen ? zipCloseFileInZip(file) : ZIP_OK;
    // What minizip writes from here, the directory and end records, changes once more
    // (completeArchive) before it may leave.
    if (forwardOnly != nullptr) forwardOnly->startHolding();
    const int closed = ::zipClose(file, comment);
    return result != ZIP_OK ? result : closed;
}

int CCurrentEntry::fillLocalZip64Field(bool* becameHint)
{
    if (becameHint != nullptr) *becameHint = false;
    if (!localHeaderAt) return ZIP_OK;
    const ZPOS64_T headerAt = *localHeaderAt;
    const ZPOS64_T end = tracker.tell();
    if (end == failedTell) return ZIP_ERRNO;
    unsigned char bytes[format::localHeaderSize + zip64ExtraSize];
    const ZPOS64_T extraAt = headerAt + format::localHeaderSize + nameLength + localExtraLength;
    if (!tracker.seekTo(headerAt) || !tracker.readFully(bytes, format::localHeaderSize)
        || !tracker.seekTo(extraAt) || !tracker.readFully(bytes + format::localHeaderSize, zip64ExtraSize))
        return ZIP_ERRNO;
    const format::CLocalHeader header = format::readLocalHeader(bytes);
    format::CByteReader extra(bytes + format::localHeaderSize, zip64ExtraSize);
    const std::uint16_t extraId = extra.u16();
    const std::uint16_t extraLength = extra.u16();
    const unsigned char* sizesLeft = extra.bytes(16);
    const bool asMinizipLeftIt = header.signature == format::localHeaderSignature
        && header.nameLength == nameLength && header.extraLength == localExtraLength + zip64ExtraSize
        && extraId == format::extraZip64 && extraLength == 16
        && std::all_of(sizesLeft, sizesLeft + 16, [](unsigned char b) { return b == 0; })
        // At 4 GiB and more minizip fills the field itself and marks the header's sizes so.
        && header.compressedSize != format::zip64Marker32 && header.uncompressedSize != format::zip64Marker32;
    const bool zip64Sizes = header.compressedSize == format::zip64Marker32
        || header.uncompressedSize == format::zip64Marker32;
    if (hinted && zip64Sizes) zip64Entries = true;
    if (asMinizipLeftIt) {
        unsigned char field[zip64ExtraSize];
        format::CByteWriter out(field, sizeof field);
        if (hinted) {
            // The entry needs no Zip64: its field becomes the growth hint that its central header
            // carries, and the version needed the central header's, 4.5 only for the offset.
            format::writeGrowthHint(out, sizeof field);
            unsigned char version[2];
            format::CByteWriter versionOut(version, sizeof version);
            versionOut.u16(headerAt >= format::zip64Marker32 ? format::versionZip64 : format::versionDeflate);
            if (!tracker.seekTo(headerAt + 4) || !tracker.writeFully(version, sizeof version)) return ZIP_ERRNO;
            if (becameHint != nullptr) *becameHint = true;
        } else {
            // The central header has no room to match: the field at least holds the sizes.
            out.u16(format::extraZip64);
            out.u16(16);
            out.u64(header.uncompressedSize);
            out.u64(header.compressedSize);
        }
        if (!tracker.seekTo(extraAt) || !tracker.writeFully(field, sizeof field)) return ZIP_ERRNO;
    }
    return tracker.seekTo(end) ? ZIP_OK : ZIP_ERRNO;
}

} // namespace tessim::detail::zipcompat
