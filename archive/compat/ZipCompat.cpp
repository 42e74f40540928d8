#include "ZipCompat_p.h"

#include <archive/format/EndRecords_p.h>
#include <archive/format/ExtraFields_p.h>
#include <archive/format/Headers_p.h>
#include <archive/format/Records_p.h>

#include <framework/Errors.h>

#include <algorithm>
#include <cstring>
#include <cstddef>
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

/// Where the central directory that ends the archive at `end` lies, as minizip writes the end:
/// the directory, perhaps the Zip64 end record and its locator, and the end record without a
/// comment. None for an end that is not so.
std::optional<std::pair<std::int64_t, std::int64_t>> findDirectory(vesk::IInOutStream& file, std::int64_t end)
{
    constexpr auto endSize = static_cast<std::int64_t>(format::endRecordSize);
    constexpr auto locatorSize = static_cast<std::int64_t>(format::zip64LocatorSize);
    constexpr auto zip64Size = static_cast<std::int64_t>(format::zip64EndRecordSize);
    if (end < endSize) return std::nullopt;
    const std::int64_t endAt = end - endSize;
    unsigned char bytes[format::endRecordSize];
    file.setPosition(endAt);
    file.readFully(bytes, static_cast<std::int32_t>(endSize));
    const std::optional<format::CEndRecord> record = format::readEndRecord(bytes);
    if (!record || record->commentLength != 0) return std::nullopt;
    std::int64_t directoryEnd = endAt;
    std::int64_t directorySize = record->directorySize;
    if (endAt >= locatorSize + zip64Size) {
        unsigned char locator[format::zip64LocatorSize];
        file.setPosition(endAt - locatorSize);
        file.readFully(locator, static_cast<std::int32_t>(locatorSize));
        if (format::readZip64Locator(locator)) {
            unsigned char zip64[format::zip64EndRecordSize];
            directoryEnd = endAt - locatorSize - zip64Size;
            file.setPosition(directoryEnd);
            file.readFully(zip64, static_cast<std::int32_t>(zip64Size));
            const std::optional<format::CZip64EndRecord> zip64Record = format::readZip64EndRecord(zip64);
            if (!zip64Record || zip64Record->directorySize > static_cast<std::uint64_t>(directoryEnd))
                return std::nullopt;
            directorySize = static_cast<std::int64_t>(zip64Record->directorySize);
        }
    }
    if (directorySize > directoryEnd) return std::nullopt;
    return std::make_pair(directoryEnd - directorySize, directorySize);
}

} // namespace

std::uint64_t markAesEntries(vesk::IInOutStream& file, std::int64_t end, std::uint64_t newEntries)
{
    if (newEntries == 0) return 0;
    const auto directory = findDirectory(file, end);
    if (!directory) return 0;
    const auto [start, size] = *directory;
    constexpr auto headerSize = static_cast<std::int64_t>(format::centralHeaderSize);

    // Where each of the last `newEntries` headers starts, walked in large pieces.
    std::deque<std::int64_t> last;
    std::vector<unsigned char> chunk(256 * 1024);
    std::int64_t at = 0;
    std::int64_t chunkStart = -1;
    std::int64_t chunkLength = 0;
    while (at < size) {
        if (at + headerSize > size) return 0;
        if (chunkStart < 0 || at < chunkStart || at + headerSize > chunkStart + chunkLength) {
            chunkStart = at;
            chunkLength = std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size()), size - at);
            file.setPosition(start + at);
            file.readFully(chunk.data(), static_cast<std::int32_t>(chunkLength));
        }
        const std::optional<std::size_t> length = format::centralHeaderLength(chunk.data() + (at - chunkStart));
        if (!length) return 0;
        last.push_back(start + at);
        if (last.size() > newEntries) last.pop_front();
        at += static_cast<std::int64_t>(*length);
    }
    if (at != size) return 0;

    std::uint64_t marked = 0;
    std::vector<unsigned char> header(format::centralHeaderSize + 2 * format::maxFieldLength);
    for (const std::int64_t headerAt : last) {
        file.setPosition(headerAt);
        file.readFully(header.data(), static_cast<std::int32_t>(headerSize));
        format::CByteReader fields(header.data(), format::centralHeaderSize);
        fields.skip(8);
        const std::uint16_t flags = fields.u16();
        const std::uint16_t method = fields.u16();
        fields.skip(16);
        const std::uint16_t nameLength = fields.u16();
        const std::uint16_t extraLength = fields.u16();
        if ((flags & format::flagEncrypted) == 0 || method == format::methodAES || extraLength == 0) continue;
        file.readFully(header.data() + headerSize, static_cast<std::int32_t>(nameLength + extraLength));
        const format::CAesExtra aes =
            format::readAesExtra(header.data() + headerSize + nameLength, extraLength);
        if (!aes.present || aes.unusable || aes.method != method) continue;
        unsigned char aesMethod[2];
        format::CByteWriter out(aesMethod, sizeof aesMethod);
        out.u16(format::methodAES);
        file.setPosition(headerAt + 10);
        file.write(aesMethod, 2, 0);
        ++marked;
    }
    return marked;
}

void completeZip64End(vesk::IInOutStream& file)
{
    constexpr auto endSize = static_cast<std::int64_t>(format::endRecordSize);
    constexpr auto locatorSize = static_cast<std::int64_t>(format::zip64LocatorSize);
    const std::int64_t length = file.getLength();
    if (length < endSize) return;
    const std::int64_t endAt = length - endSize;
    unsigned char end[format::endRecordSize];
    file.setPosition(endAt);
    file.readFully(end, static_cast<std::int32_t>(endSize));
    // minizip writes the end record last, with no comment; it counts up to 0xFFFF.
    const std::optional<format::CEndRecord> record = format::readEndRecord(end);
    if (!record || record->commentLength != 0) return;
    if (record->entriesOnDisk != format::zip64Marker16 || record->entries != format::zip64Marker16) return;
    if (endAt >= locatorSize) {
        unsigned char locator[format::zip64LocatorSize];
        file.setPosition(endAt - locatorSize);
        file.readFully(locator, static_cast<std::int32_t>(locatorSize));
        if (format::readZip64Locator(locator)) return;
    }
    const std::int64_t directorySize = record->directorySize;
    const std::int64_t directoryOffset = record->directoryOffset;
    if (directoryOffset + directorySize != endAt) return;
    const std::int64_t count = countCentralHeaders(file, directoryOffset, directorySize);
    if (count < static_cast<std::int64_t>(format::zip64Marker16)) return;

    unsigned char records[format::zip64EndRecordSize + format::zip64LocatorSize + format::endRecordSize];
    format::CByteWriter out(records, sizeof records);
    format::writeZip64EndRecords(out, static_cast<std::uint64_t>(count),
                                 static_cast<std::uint64_t>(directorySize),
                                 static_cast<std::uint64_t>(directoryOffset),
                                 static_cast<std::uint64_t>(endAt));
    out.bytes(end, format::endRecordSize);
    file.setPosition(endAt);
    file.write(records, static_cast<std::int32_t>(sizeof records), 0);
}

void trimAfterEnd(vesk::IInOutStream& file, std::int64_t end)
{
    if (end < 0 || file.getLength() <= end) return;
    try {
        file.setLength(end);
    } catch (const vesk::CFileSystemError& error) {
        if (error.getProblem() != vesk::CFileSystemError::Unsupported) throw;
    } catch (const vesk::CIOError& error) {
        if (error.getCode() != vesk::CIOError::Unsupported) throw;
    }
}

CCurrentEntry::~CCurrentEntry()
{
    discard();
}

void CCurrentEntry::discard() noexcept
{
    chain.close();
    encrypting = false;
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
    if (file == nullptr) return ZIP_PARAMERROR;
    // minizip closes an entry that is still open before it begins the next; one of ours must be
    // finished here, since minizip does not hold its data.
    if (encrypting) {
        const int closed = zipCloseFileInZip(file);
        if (closed != ZIP_OK) return closed;
    }
    // zlib refuses these levels only after minizip has written the local header and kept its
    // central header, which it then neither uses nor frees.
    if (method == Z_DEFLATED && raw == 0 && (level < Z_DEFAULT_COMPRESSION || level > Z_BEST_COMPRESSION))
        return Z_STREAM_ERROR;
    const bool withPassword = password != nullptr && !password->empty();
    if (withPassword && (method != Z_DEFLATED || raw != 0)) return ZIP_PARAMERROR;

    const bool aes = withPassword && aesStrength != 0;
    const bool callerLocalExtra = extraLocalSize != 0;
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

    // minizip begins the local header where the file stands now; with the Zip64 option the Zip64
    // extra field follows the name and the extra field that minizip is given. Its sizes are
    // filled in only after no extra field of the caller's or after the AES field alone, whose
    // length is known here.
    localHeaderAt.reset();
    zip64Header = zip64 != 0 && !callerLocalExtra;
    localExtraLength = aes ? localExtra.size() : 0;
    aesEntry = false;
    if (zip64Header || aes) {
        const ZPOS64_T position = tracker.tell();
        if (position == failedTell) return ZIP_ERRNO;
        localHeaderAt = position;
        nameLength = fileName == nullptr ? 1 : std::strlen(fileName); // minizip names a null "-"
    }

    if (chooseWritePath(withPassword) == WritePath::Minizip) {
        const int opened = ::zipOpenNewFileInZip4_64(file, fileName, info, extraLocal, extraLocalSize,
                                                     extraGlobal, extraGlobalSize, comment, method,
                                                     level, raw, windowBits, memLevel, strategy,
                                                     nullptr, crcForCrypting, versionMadeBy,
                                                     flagBase, zip64);
        entryOpen = opened == ZIP_OK;
        if (entryOpen) ++entriesOpened;
        return opened;
    }

    // The chain starts its encoder first, so that a level that zlib refuses leaves nothing in
    // the archive.
    codec::CEncoderSettings settings;
    settings.level = level;
    settings.windowBits = windowBits;
    settings.memLevel = memLevel;
    settings.strategy = strategy;
    sink.begin(file);
    const int begun = chain.open(static_cast<std::uint32_t>(method), settings, *password, sink,
                                 aes ? aesStrength : 0);
    if (begun != ZIP_OK) {
        discard();
        return begun;
    }
    // Raw mode writes what it is given as the entry's data: the header and ciphertext that the
    // chain makes. Without a password minizip would not mark the entry encrypted, so bit 0 comes
    // in with the caller's flags.
    const int opened = ::zipOpenNewFileInZip4_64(file, fileName, info, extraLocal, extraLocalSize,
                                                 extraGlobal, extraGlobalSize, comment, method, level,
                                                 1, windowBits, memLevel, strategy, nullptr, 0,
                                                 versionMadeBy, flagBase | format::flagEncrypted, zip64);
    if (opened != ZIP_OK) {
        discard();
        return opened;
    }
    encrypting = true;
    entryOpen = true;
    ++entriesOpened;
    if (aes) {
        aesEntry = true;
        aesRealMethod = static_cast<std::uint16_t>(method);
        ++aesEntriesOpened;
    }
    return ZIP_OK;
}

int CCurrentEntry::zipWriteInFileInZip(zipFile file, const void* data, unsigned size)
{
    // minizip updates the entry's CRC with crc32(crc, data, size), which zlib answers with 0
    // for a null pointer: an empty write from an empty buffer would reset the CRC and leave an
    // entry that every reader takes for corrupt. An empty write changes nothing, so it stops here.
    if (size == 0) return failure;
    if (!encrypting) return ::zipWriteInFileInZip(file, data, size);
    if (failure != ZIP_OK) return failure;
    const int result = chain.write(static_cast<const unsigned char*>(data), size);
    // The encoder may have taken part of the data, which cannot be taken back: the entry can no
    // longer be finished correctly.
    if (result != ZIP_OK) failure = result;
    return result;
}

int CCurrentEntry::finishEncrypted(zipFile file)
{
    const int result = failure != ZIP_OK ? failure : chain.finish();
    // minizip's entry is ended in every case, so that the handle can go on; after a failure
    // the entry holds less than its header says, which readers report as damaged rather than
    // as good data.
    // AE-2 leaves the CRC out: it would tell of the plain data.
    const int closed = ::zipCloseFileInZipRaw64(file, chain.getSize(), aesEntry ? 0 : chain.getCrc());
    discard();
    return result != ZIP_OK ? result : closed;
}

int CCurrentEntry::zipCloseFileInZip(zipFile file)
{
    const int closed = encrypting ? finishEncrypted(file) : ::zipCloseFileInZip(file);
    entryOpen = false;
    int filled = closed == ZIP_OK ? fillLocalZip64Sizes() : ZIP_OK;
    // Even after a failure, so that the entry's two headers agree on its method.
    const int marked = markLocalAes();
    if (filled == ZIP_OK) filled = marked;
    localHeaderAt.reset();
    aesEntry = false;
    return closed != ZIP_OK ? closed : filled;
}

int CCurrentEntry::zipClose(zipFile file, const char* comment)
{
    // The open entry is finished here rather than inside zipClose, so that its local header is
    // completed before the central directory follows.
    const int result = entryOpen ? zipCloseFileInZip(file) : ZIP_OK;
    const int closed = ::zipClose(file, comment);
    return result != ZIP_OK ? result : closed;
}

int CCurrentEntry::fillLocalZip64Sizes()
{
    if (!localHeaderAt || !zip64Header) return ZIP_OK;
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
    if (asMinizipLeftIt) {
        unsigned char sizes[16];
        format::CByteWriter out(sizes, sizeof sizes);
        out.u64(header.uncompressedSize);
        out.u64(header.compressedSize);
        if (!tracker.seekTo(extraAt + 4) || !tracker.writeFully(sizes, sizeof sizes)) return ZIP_ERRNO;
    }
    return tracker.seekTo(end) ? ZIP_OK : ZIP_ERRNO;
}

int CCurrentEntry::markLocalAes()
{
    if (!aesEntry || !localHeaderAt) return ZIP_OK;
    const ZPOS64_T headerAt = *localHeaderAt;
    const ZPOS64_T end = tracker.tell();
    if (end == failedTell) return ZIP_ERRNO;
    unsigned char bytes[format::localHeaderSize];
    if (!tracker.seekTo(headerAt) || !tracker.readFully(bytes, sizeof bytes)) return ZIP_ERRNO;
    const format::CLocalHeader header = format::readLocalHeader(bytes);
    if (header.signature == format::localHeaderSignature && header.method == aesRealMethod) {
        unsigned char method[2];
        format::CByteWriter out(method, sizeof method);
        out.u16(format::methodAES);
        if (!tracker.seekTo(headerAt + 8) || !tracker.writeFully(method, sizeof method)) return ZIP_ERRNO;
    }
    return tracker.seekTo(end) ? ZIP_OK : ZIP_ERRNO;
}

} // namespace tessim::detail::zipcompat
