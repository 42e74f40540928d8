#include "ZipCompat_p.h"

#include <framework/Errors.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstring>
#include <cstddef>
#include <new>
#include <random>
#include <stdexcept>
#include <utility>

namespace tessim::detail::zipcompat {

namespace {

/// Held bytes start at this size and grow by half of what they hold, so that a large entry
/// reallocates few times.
constexpr std::size_t firstHeldSize = 64 * 1024;
/// The largest piece handed to one zipWriteInFileInZip call, whose size is 32 bits.
constexpr std::size_t maxWritePiece = std::size_t(1) << 30;
/// Flag bit 0: the entry is encrypted.
constexpr uLong flagEncrypted = 0x1;

/// The 11 bytes of the encryption header that are not the check byte. They only need to differ
/// from entry to entry; the cipher is what hides them.
void fillRandom(unsigned char* bytes, std::size_t count)
{
    try {
        std::random_device device;
        for (std::size_t i = 0; i < count; ++i)
            bytes[i] = static_cast<unsigned char>(device() & 0xff);
        return;
    } catch (const std::exception&) {
        // No entropy source: fall through to a generator seeded from the clock.
    }
    std::mt19937 generator(static_cast<std::mt19937::result_type>(
        std::chrono::steady_clock::now().time_since_epoch().count()));
    for (std::size_t i = 0; i < count; ++i)
        bytes[i] = static_cast<unsigned char>(generator() & 0xff);
}

std::uint32_t get32(const unsigned char* bytes) noexcept
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8
        | static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::uint16_t get16(const unsigned char* bytes) noexcept
{
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

void put(unsigned char*& out, std::uint64_t value, int size) noexcept
{
    for (int i = 0; i < size; ++i) *out++ = static_cast<unsigned char>(value >> (8 * i));
}

constexpr std::uint32_t endSignature = 0x06054b50;
constexpr std::uint32_t zip64EndSignature = 0x06064b50;
constexpr std::uint32_t zip64LocatorSignature = 0x07064b50;
constexpr std::uint32_t centralHeaderSignature = 0x02014b50;
constexpr std::int64_t endSize = 22;
constexpr std::int64_t locatorSize = 20;
constexpr std::int64_t centralHeaderSize = 46;

/// Counts the central headers in `size` bytes from `offset`; -1 when they do not fill exactly
/// that range.
std::int64_t countCentralHeaders(vesk::IInOutStream& file, std::int64_t offset, std::int64_t size)
{
    std::vector<unsigned char> chunk(256 * 1024);
    std::int64_t count = 0;
    std::int64_t at = 0;           // next header, relative to offset
    std::int64_t chunkStart = -1;  // relative offset of chunk[0]
    std::int64_t chunkLength = 0;
    while (at < size) {
        if (at + centralHeaderSize > size) return -1;
        if (chunkStart < 0 || at < chunkStart || at + centralHeaderSize > chunkStart + chunkLength) {
            chunkStart = at;
            chunkLength = std::min<std::int64_t>(static_cast<std::int64_t>(chunk.size()), size - at);
            file.setPosition(offset + at);
            file.readFully(chunk.data(), static_cast<std::int32_t>(chunkLength));
        }
        const unsigned char* header = chunk.data() + (at - chunkStart);
        if (get32(header) != centralHeaderSignature) return -1;
        at += centralHeaderSize + get16(header + 28) + get16(header + 30) + get16(header + 32);
        ++count;
    }
    return at == size ? count : -1;
}

constexpr std::uint32_t localHeaderSignature = 0x04034b50;
constexpr std::size_t localHeaderSize = 30;
/// The Zip64 extra field that minizip puts in a local header: id 1, 16 bytes of sizes.
constexpr std::size_t zip64ExtraSize = 20;
constexpr ZPOS64_T failedTell = static_cast<ZPOS64_T>(-1);

} // namespace

void completeZip64End(vesk::IInOutStream& file)
{
    const std::int64_t length = file.getLength();
    if (length < endSize) return;
    const std::int64_t endAt = length - endSize;
    unsigned char end[endSize];
    file.setPosition(endAt);
    file.readFully(end, static_cast<std::int32_t>(endSize));
    // minizip writes the end record last, with no comment; it counts up to 0xFFFF.
    if (get32(end) != endSignature || get16(end + 20) != 0) return;
    if (get16(end + 8) != 0xFFFF || get16(end + 10) != 0xFFFF) return;
    if (endAt >= locatorSize) {
        unsigned char locator[locatorSize];
        file.setPosition(endAt - locatorSize);
        file.readFully(locator, static_cast<std::int32_t>(locatorSize));
        if (get32(locator) == zip64LocatorSignature) return;
    }
    const std::int64_t directorySize = get32(end + 12);
    const std::int64_t directoryOffset = get32(end + 16);
    if (directoryOffset + directorySize != endAt) return;
    const std::int64_t count = countCentralHeaders(file, directoryOffset, directorySize);
    if (count < 0xFFFF) return;

    unsigned char records[56 + locatorSize + endSize];
    unsigned char* out = records;
    put(out, zip64EndSignature, 4);
    put(out, 44, 8); // the size of the rest of the record
    put(out, 45, 2); // version made by: 4.5, Zip64
    put(out, 45, 2); // version needed to extract
    put(out, 0, 4);  // this disk
    put(out, 0, 4);  // the disk where the central directory starts
    put(out, static_cast<std::uint64_t>(count), 8);
    put(out, static_cast<std::uint64_t>(count), 8);
    put(out, static_cast<std::uint64_t>(directorySize), 8);
    put(out, static_cast<std::uint64_t>(directoryOffset), 8);
    put(out, zip64LocatorSignature, 4);
    put(out, 0, 4); // the disk with the Zip64 end record
    put(out, static_cast<std::uint64_t>(endAt), 8);
    put(out, 1, 4); // disks in all
    std::copy(end, end + endSize, out);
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
    if (deflating) (void)deflateEnd(&deflater);
    deflating = false;
    encrypting = false;
    deflater = z_stream{};
    std::fill(password.begin(), password.end(), '\0');
    password.clear();
    std::vector<unsigned char>().swap(held);
    crc = 0;
    uncompressedSize = 0;
    failure = ZIP_OK;
}

int CCurrentEntry::zipOpenNewFileInZip4_64(zipFile file, const char* fileName,
                                           const zip_fileinfo* info, const void* extraLocal,
                                           uInt extraLocalSize, const void* extraGlobal,
                                           uInt extraGlobalSize, const char* comment, int method,
                                           int level, int raw, int windowBits, int memLevel,
                                           int strategy, const char* password,
                                           uLong crcForCrypting, uLong versionMadeBy,
                                           uLong flagBase, int zip64)
{
    if (file == nullptr) return ZIP_PARAMERROR;
    // minizip closes an entry that is still open before it begins the next; one of ours must be
    // finished here, since minizip does not hold its data.
    if (encrypting) {
        const int closed = finishEncrypted(file);
        if (closed != ZIP_OK) return closed;
    }
    // zlib refuses these levels only after minizip has written the local header and kept its
    // central header, which it then neither uses nor frees.
    if (method == Z_DEFLATED && raw == 0 && (level < Z_DEFAULT_COMPRESSION || level > Z_BEST_COMPRESSION))
        return Z_STREAM_ERROR;
    if (password != nullptr && (method != Z_DEFLATED || raw != 0)) return ZIP_PARAMERROR;

    // minizip begins the local header where the file stands now; with the Zip64 option and no
    // local extra field of the caller's, the Zip64 extra field follows the name.
    localHeaderAt.reset();
    if (zip64 != 0 && extraLocalSize == 0) {
        const ZPOS64_T position = tracker.tell();
        if (position == failedTell) return ZIP_ERRNO;
        localHeaderAt = position;
        nameLength = fileName == nullptr ? 1 : std::strlen(fileName); // minizip names a null "-"
    }

    if (password == nullptr) {
        const int opened = ::zipOpenNewFileInZip4_64(file, fileName, info, extraLocal, extraLocalSize,
                                                     extraGlobal, extraGlobalSize, comment, method,
                                                     level, raw, windowBits, memLevel, strategy,
                                                     nullptr, crcForCrypting, versionMadeBy,
                                                     flagBase, zip64);
        entryOpen = opened == ZIP_OK;
        return opened;
    }

    // The deflater comes first, so that a level that zlib refuses leaves nothing in the archive.
    deflater = z_stream{};
    const int initialised = deflateInit2(&deflater, level, Z_DEFLATED, windowBits, memLevel, strategy);
    if (initialised != Z_OK) {
        deflater = z_stream{};
        return initialised;
    }
    deflating = true;
    try {
        this->password = password;
    } catch (const std::bad_alloc&) {
        discard();
        return ZIP_INTERNALERROR;
    }
    // Raw mode writes what it is given as the entry's data: the header and ciphertext built
    // here. Without a password minizip would not mark the entry encrypted, so bit 0 comes in
    // with the caller's flags.
    const int opened = ::zipOpenNewFileInZip4_64(file, fileName, info, extraLocal, extraLocalSize,
                                                 extraGlobal, extraGlobalSize, comment, method, level,
                                                 1, windowBits, memLevel, strategy, nullptr, 0,
                                                 versionMadeBy, flagBase | flagEncrypted, zip64);
    if (opened != ZIP_OK) {
        discard();
        return opened;
    }
    encrypting = true;
    entryOpen = true;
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
    const auto* bytes = static_cast<const unsigned char*>(data);
    const int result = deflateInto(bytes, size, Z_NO_FLUSH);
    if (result != ZIP_OK) {
        // zlib may have taken part of the data, which cannot be taken back: the entry can no
        // longer be finished correctly.
        failure = result;
        return result;
    }
    crc = static_cast<std::uint32_t>(crc32(crc, bytes, size));
    uncompressedSize += size;
    return ZIP_OK;
}

int CCurrentEntry::deflateInto(const unsigned char* data, uInt size, int flush)
{
    deflater.next_in = const_cast<Bytef*>(data);
    deflater.avail_in = size;
    for (;;) {
        const std::size_t used = static_cast<std::size_t>(deflater.total_out);
        if (held.size() - used < 1024) {
            try {
                held.resize(std::max(firstHeldSize, held.size() + held.size() / 2));
            } catch (const std::bad_alloc&) {
                return ZIP_INTERNALERROR;
            } catch (const std::length_error&) {
                return ZIP_INTERNALERROR;
            }
        }
        const std::size_t room = std::min<std::size_t>(held.size() - used, UINT_MAX);
        deflater.next_out = held.data() + used;
        deflater.avail_out = static_cast<uInt>(room);
        const int result = deflate(&deflater, flush);
        if (result == Z_STREAM_END) return ZIP_OK;
        if (result != Z_OK && result != Z_BUF_ERROR) return result;
        // Not finishing: done once all input is taken and zlib did not fill the room it had.
        if (flush != Z_FINISH && deflater.avail_in == 0 && deflater.avail_out != 0) return ZIP_OK;
    }
}

int CCurrentEntry::finishEncrypted(zipFile file)
{
    int result = failure != ZIP_OK ? failure : deflateInto(nullptr, 0, Z_FINISH);
    const std::size_t compressedSize = static_cast<std::size_t>(deflater.total_out);
    if (result == ZIP_OK) {
        unsigned char header[CPkwareCipher::headerSize];
        fillRandom(header, CPkwareCipher::headerSize - 1);
        // The check byte by which readers test the password: the CRC's high byte.
        header[CPkwareCipher::headerSize - 1] = static_cast<unsigned char>(crc >> 24);
        CPkwareCipher cipher(password);
        cipher.encrypt(header, CPkwareCipher::headerSize);
        cipher.encrypt(held.data(), compressedSize);
        result = ::zipWriteInFileInZip(file, header, CPkwareCipher::headerSize);
        for (std::size_t done = 0; result == ZIP_OK && done < compressedSize;) {
            const std::size_t piece = std::min(maxWritePiece, compressedSize - done);
            result = ::zipWriteInFileInZip(file, held.data() + done, static_cast<unsigned>(piece));
            done += piece;
        }
    }
    // minizip's entry is ended in every case, so that the handle can go on; after a failure
    // the entry holds less than its header says, which readers report as damaged rather than
    // as good data.
    const int closed = ::zipCloseFileInZipRaw64(file, uncompressedSize, crc);
    discard();
    return result != ZIP_OK ? result : closed;
}

int CCurrentEntry::zipCloseFileInZip(zipFile file)
{
    const int closed = encrypting ? finishEncrypted(file) : ::zipCloseFileInZip(file);
    entryOpen = false;
    const int filled = closed == ZIP_OK ? fillLocalZip64Sizes() : ZIP_OK;
    localHeaderAt.reset();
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
    if (!localHeaderAt) return ZIP_OK;
    const ZPOS64_T headerAt = *localHeaderAt;
    const ZPOS64_T end = tracker.tell();
    if (end == failedTell) return ZIP_ERRNO;
    unsigned char header[localHeaderSize + zip64ExtraSize];
    const ZPOS64_T extraAt = headerAt + localHeaderSize + nameLength;
    if (!tracker.seekTo(headerAt) || !tracker.readFully(header, localHeaderSize)
        || !tracker.seekTo(extraAt) || !tracker.readFully(header + localHeaderSize, zip64ExtraSize))
        return ZIP_ERRNO;
    const unsigned char* extra = header + localHeaderSize;
    const std::uint32_t compressedSize = get32(header + 18);
    const std::uint32_t uncompressedSize = get32(header + 22);
    const bool asMinizipLeftIt = get32(header) == localHeaderSignature
        && get16(header + 26) == nameLength && get16(header + 28) == zip64ExtraSize
        && get16(extra) == 0x0001 && get16(extra + 2) == 16
        && std::all_of(extra + 4, extra + zip64ExtraSize, [](unsigned char b) { return b == 0; })
        // At 4 GiB and more minizip fills the field itself and marks the header's sizes so.
        && compressedSize != 0xFFFFFFFFu && uncompressedSize != 0xFFFFFFFFu;
    if (asMinizipLeftIt) {
        unsigned char sizes[16];
        unsigned char* out = sizes;
        put(out, uncompressedSize, 8);
        put(out, compressedSize, 8);
        if (!tracker.seekTo(extraAt + 4) || !tracker.writeFully(sizes, sizeof sizes)) return ZIP_ERRNO;
    }
    return tracker.seekTo(end) ? ZIP_OK : ZIP_ERRNO;
}

} // namespace tessim::detail::zipcompat
