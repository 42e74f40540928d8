#include "UnzipCompat_p.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tessim::detail::unzcompat {

namespace {

constexpr uLong flagEncrypted = 0x0001;
constexpr uLong flagDataDescriptor = 0x0008;
constexpr uLong flagStrongEncryption = 0x0040;
constexpr uLong methodStored = 0;
constexpr uLong methodAES = 99;
/// How much compressed data the layer reads and hands zlib at a time. minizip's own 16 KiB
/// (UNZ_BUFSIZE) makes each inflate call end after about 40 KiB of output, and every call ends
/// by copying its last 32 KiB of output into zlib's window: with larger pieces that copy and the
/// call overhead shrink to a few per cent of the data.
constexpr std::size_t inputBufferSize = 256 * 1024;
/// minizip 1.1 takes a recorded entry count of 0xFFFF to mean "65 535 or more".
constexpr ZPOS64_T overflowedEntryCount = 0xFFFF;
/// A 32-bit size or offset of this value is kept in the Zip64 extra field.
constexpr ZPOS64_T zip64Marker = 0xFFFFFFFF;
constexpr unsigned zip64ExtraId = 0x0001;
/// The smallest Zip64 extra field: its id, its length and one 8-byte value.
constexpr uLong zip64ExtraMinimum = 4 + 8;

/// What the Zip64 extra field of an entry holds. By the ZIP format it holds the uncompressed
/// size, the compressed size, the local header offset and the disk number, in that order, each
/// only when its 32-bit field reads 0xFFFFFFFF (0xFFFF for the disk).
struct Zip64Values {
    /// The record defers a value to the field that the field lacks or that is no real size
    /// (2^63 or more); or two such fields are present.
    bool unusable = false;
    std::optional<ZPOS64_T> uncompressed;
    std::optional<ZPOS64_T> compressed;
    std::optional<ZPOS64_T> localHeaderOffset;
};

ZPOS64_T littleEndian(const unsigned char* bytes, int width)
{
    ZPOS64_T value = 0;
    for (int i = width; i-- > 0;) value = (value << 8) | bytes[i];
    return value;
}

/// Parses the Zip64 extra field among the entry's extra fields; `own` is the record as minizip
/// read it, with the 32-bit sizes as stored.
Zip64Values parseZip64(const std::vector<unsigned char>& extra, const unz_file_info64& own)
{
    Zip64Values values;
    bool seen = false;
    for (std::size_t at = 0; extra.size() - at >= 4;) {
        const auto id = static_cast<unsigned>(littleEndian(&extra[at], 2));
        const auto length = static_cast<std::size_t>(littleEndian(&extra[at + 2], 2));
        const std::size_t body = at + 4;
        if (length > extra.size() - body) break; // a field running past the end is no field
        at = body + length;
        if (id != zip64ExtraId) continue;
        if (seen) {
            values.unusable = true; // which of two would be meant is anyone's guess
            break;
        }
        seen = true;
        std::size_t next = body;
        const auto take = [&](std::optional<ZPOS64_T>& value) {
            if (at - next < 8) {
                values.unusable = true;
                return;
            }
            value = littleEndian(&extra[next], 8);
            next += 8;
            if (*value >> 63 != 0) values.unusable = true;
        };
        if (own.uncompressed_size == zip64Marker) take(values.uncompressed);
        if (own.compressed_size == zip64Marker && !values.unusable) take(values.compressed);
        // minizip does not show the 32-bit offset; eight more bytes can only be the offset, as
        // the disk number takes four.
        if (!values.unusable && at - next >= 8) take(values.localHeaderOffset);
    }
    return values;
}

/// Reads the current entry's record as minizip has it into `own`, and its Zip64 values.
int readZip64(unzFile file, uLong extraSize, unz_file_info64& own, Zip64Values& values)
{
    std::vector<unsigned char> extra(extraSize);
    own = unz_file_info64{};
    const int result = ::unzGetCurrentFileInfo64(file, &own, nullptr, 0, extra.data(), extraSize,
                                                 nullptr, 0);
    if (result != UNZ_OK) return result;
    extra.resize(std::min<std::size_t>(extra.size(), own.size_file_extra));
    values = parseZip64(extra, own);
    return UNZ_OK;
}

/// Puts the sizes from the Zip64 extra field into `info` where its 32-bit sizes defer to it.
int takeZip64Sizes(unzFile file, unz_file_info64* info)
{
    if (info == nullptr) return UNZ_OK;
    if (info->uncompressed_size != zip64Marker && info->compressed_size != zip64Marker) return UNZ_OK;
    unz_file_info64 own{};
    Zip64Values values;
    const int result = readZip64(file, info->size_file_extra, own, values);
    if (result != UNZ_OK || values.unusable) return result; // refused when opened
    if (values.uncompressed) info->uncompressed_size = *values.uncompressed;
    if (values.compressed) info->compressed_size = *values.compressed;
    return UNZ_OK;
}

} // namespace

int unzGetCurrentFileInfo64(unzFile file, unz_file_info64* info, char* fileName,
                            uLong fileNameBufferSize, void* extraField, uLong extraFieldBufferSize,
                            char* comment, uLong commentBufferSize)
{
    const int result = ::unzGetCurrentFileInfo64(file, info, fileName, fileNameBufferSize, extraField,
                                                 extraFieldBufferSize, comment, commentBufferSize);
    if (result != UNZ_OK) return result;
    return takeZip64Sizes(file, info);
}

unzFile unzOpen2_64(const void* path, zlib_filefunc64_def* funcs, CEmptyArchive& empty)
{
    if (unzFile file = ::unzOpen2_64(path, funcs)) return file;
    if (funcs == nullptr || !empty.load(path, *funcs)) return nullptr;
    return ::unzOpen2_64(path, empty.getFuncs());
}

bool CEmptyArchive::load(const void* path, const zlib_filefunc64_def& funcs)
{
    // The end record: signature, two disk numbers, two entry counts, the directory's size and
    // offset, and the comment's length.
    constexpr std::size_t endRecordSize = 22;
    voidpf stream = funcs.zopen64_file(funcs.opaque, path,
                                       ZLIB_FILEFUNC_MODE_READ | ZLIB_FILEFUNC_MODE_EXISTING);
    if (stream == nullptr) return false;
    std::vector<unsigned char> file;
    bool readable = funcs.zseek64_file(funcs.opaque, stream, 0, ZLIB_FILEFUNC_SEEK_END) == 0;
    const ZPOS64_T size = readable ? funcs.ztell64_file(funcs.opaque, stream) : 0;
    readable = readable && size >= endRecordSize && size <= endRecordSize + 0xFFFF;
    if (readable) {
        file.resize(static_cast<std::size_t>(size));
        readable = funcs.zseek64_file(funcs.opaque, stream, 0, ZLIB_FILEFUNC_SEEK_SET) == 0
            && funcs.zread_file(funcs.opaque, stream, file.data(), static_cast<uLong>(size)) == size;
    }
    (void)funcs.zclose_file(funcs.opaque, stream);
    if (!readable) return false;

    const auto field = [&file](std::size_t at, std::size_t width) {
        std::uint32_t value = 0;
        for (std::size_t i = width; i-- > 0;) value = (value << 8) | file[at + i];
        return value;
    };
    const bool empty = field(0, 4) == 0x06054b50 && field(4, 2) == 0 && field(6, 2) == 0
        && field(8, 2) == 0 && field(10, 2) == 0 && field(12, 4) == 0 && field(16, 4) == 0
        && field(20, 2) == size - endRecordSize;
    if (!empty) return false;

    bytes.assign(1, 0);
    bytes.insert(bytes.end(), file.begin(), file.end());
    position = 0;
    memoryFuncs.zopen64_file = &CEmptyArchive::open;
    memoryFuncs.zread_file = &CEmptyArchive::read;
    memoryFuncs.zwrite_file = &CEmptyArchive::write;
    memoryFuncs.ztell64_file = &CEmptyArchive::tell;
    memoryFuncs.zseek64_file = &CEmptyArchive::seek;
    memoryFuncs.zclose_file = &CEmptyArchive::close;
    memoryFuncs.zerror_file = &CEmptyArchive::testError;
    memoryFuncs.opaque = this;
    return true;
}

voidpf ZCALLBACK CEmptyArchive::open(voidpf opaque, const void* /*filename*/, int /*mode*/)
{
    static_cast<CEmptyArchive*>(opaque)->position = 0;
    return opaque;
}

uLong ZCALLBACK CEmptyArchive::read(voidpf opaque, voidpf /*stream*/, void* buffer, uLong size)
{
    auto* self = static_cast<CEmptyArchive*>(opaque);
    const ZPOS64_T available = self->position < self->bytes.size() ? self->bytes.size() - self->position : 0;
    const uLong count = available < size ? static_cast<uLong>(available) : size;
    if (count == 0) return 0;
    std::copy_n(self->bytes.data() + self->position, count, static_cast<unsigned char*>(buffer));
    self->position += count;
    return count;
}

uLong ZCALLBACK CEmptyArchive::write(voidpf, voidpf, const void*, uLong)
{
    return 0;
}

ZPOS64_T ZCALLBACK CEmptyArchive::tell(voidpf opaque, voidpf /*stream*/)
{
    return static_cast<CEmptyArchive*>(opaque)->position;
}

long ZCALLBACK CEmptyArchive::seek(voidpf opaque, voidpf /*stream*/, ZPOS64_T offset, int origin)
{
    auto* self = static_cast<CEmptyArchive*>(opaque);
    ZPOS64_T base = 0;
    if (origin == ZLIB_FILEFUNC_SEEK_CUR) base = self->position;
    if (origin == ZLIB_FILEFUNC_SEEK_END) base = self->bytes.size();
    self->position = base + offset;
    return 0;
}

int ZCALLBACK CEmptyArchive::close(voidpf, voidpf)
{
    return 0;
}

int ZCALLBACK CEmptyArchive::testError(voidpf, voidpf)
{
    return 0;
}

int unzGoToFirstFile2(unzFile file, unz_file_info64* info, char* fileName,
                      uLong fileNameBufferSize, void* extraField, uLong extraFieldBufferSize,
                      char* comment, uLong commentBufferSize)
{
    if (file == nullptr) return UNZ_PARAMERROR;
    unz_global_info64 global{};
    int result = ::unzGetGlobalInfo64(file, &global);
    if (result != UNZ_OK) return result;
    // minizip 1.1 would parse the end record of an empty archive as an entry and fail.
    if (global.number_entry == 0) return UNZ_END_OF_LIST_OF_FILE;
    result = ::unzGoToFirstFile(file);
    if (result != UNZ_OK) return result;
    return unzcompat::unzGetCurrentFileInfo64(file, info, fileName, fileNameBufferSize, extraField,
                                              extraFieldBufferSize, comment, commentBufferSize);
}

int unzGoToNextFile2(unzFile file, unz_file_info64* info, char* fileName,
                     uLong fileNameBufferSize, void* extraField, uLong extraFieldBufferSize,
                     char* comment, uLong commentBufferSize)
{
    if (file == nullptr) return UNZ_PARAMERROR;
    unz64_file_pos before{};
    const bool positioned = ::unzGetFilePos64(file, &before) == UNZ_OK;
    int result = ::unzGoToNextFile(file);
    if (result == UNZ_BADZIPFILE && positioned && before.num_of_file + 1 >= overflowedEntryCount) {
        // With a recorded count of 0xFFFF minizip does not stop at the count but reads on until
        // a record fails to parse, which past the last entry is the end record.
        unz_global_info64 global{};
        if (::unzGetGlobalInfo64(file, &global) == UNZ_OK
            && global.number_entry == overflowedEntryCount)
            return UNZ_END_OF_LIST_OF_FILE;
    }
    if (result != UNZ_OK) return result;
    return unzcompat::unzGetCurrentFileInfo64(file, info, fileName, fileNameBufferSize, extraField,
                                              extraFieldBufferSize, comment, commentBufferSize);
}

int unzLocateFile(unzFile file, const char* fileName, NameComparer comparer)
{
    if (file == nullptr || fileName == nullptr || comparer == nullptr) return UNZ_PARAMERROR;
    unz64_file_pos saved{};
    const bool haveSaved = ::unzGetFilePos64(file, &saved) == UNZ_OK;
    // Room for the longest name and the zero that minizip writes after it.
    std::vector<char> storedName(maxNameBytes + 2, '\0');
    const uLong room = static_cast<uLong>(storedName.size() - 1);
    int result = unzGoToFirstFile2(file, nullptr, storedName.data(), room, nullptr, 0, nullptr, 0);
    while (result == UNZ_OK) {
        if (comparer(file, storedName.data(), fileName) == 0) return UNZ_OK;
        result = unzGoToNextFile2(file, nullptr, storedName.data(), room, nullptr, 0, nullptr, 0);
    }
    if (result == UNZ_END_OF_LIST_OF_FILE && haveSaved) {
        const int restored = ::unzGoToFilePos64(file, &saved);
        if (restored != UNZ_OK) return restored;
    }
    return result;
}

CCurrentFile::~CCurrentFile()
{
    if (inflating) inflateEnd(&inflater);
}

int CCurrentFile::fail(int result, std::string why)
{
    failureText = std::move(why);
    return result;
}

void CCurrentFile::discard(unzFile file) noexcept
{
    if (mode == Mode::Closed) return;
    cipher.reset();
    mode = Mode::Closed;
    (void)::unzCloseCurrentFile(file);
}

int CCurrentFile::open(unzFile file, const unz_file_info64& info, const char* password)
{
    // minizip closes an entry that is still open when another is opened; so does the layer,
    // so that a stream left over from the first open cannot read the second raw.
    discard(file);
    failureText.clear();
    endSeen = false;

    const bool encrypted = (info.flag & flagEncrypted) != 0;
    if (info.compression_method == methodAES)
        return fail(resultUnsupported,
                    "The entry is encrypted with AES (WinZip method 99), which is not supported; "
                    "only traditional PKWARE encryption is.");
    if (encrypted && (info.flag & flagStrongEncryption) != 0)
        return fail(resultUnsupported,
                    "The entry uses PKWARE strong encryption, which is not supported; "
                    "only traditional PKWARE encryption is.");
    if (info.compression_method != methodStored && info.compression_method != Z_DEFLATED)
        return fail(resultUnsupported, "The entry's compression method "
                                           + std::to_string(info.compression_method)
                                           + " is not supported; only stored (0) and deflate (8) are.");

    // Only entries with extra fields can be in Zip64 form; the others cost nothing here. Sizes
    // still reading 0xFFFFFFFF had no usable Zip64 field when the record was fetched.
    std::uint64_t size = info.uncompressed_size;
    bool sizeUnknownToMinizip = false;
    if (info.size_file_extra >= zip64ExtraMinimum
        || (info.size_file_extra != 0
            && (info.uncompressed_size == zip64Marker || info.compressed_size == zip64Marker))) {
        unz_file_info64 own{};
        Zip64Values values;
        const int result = readZip64(file, info.size_file_extra, own, values);
        if (result != UNZ_OK) return result;
        if (values.unusable)
            return fail(UNZ_BADZIPFILE, "The entry's Zip64 extra field lacks or garbles the sizes or "
                                        "offset that its record leaves to it.");
        if (values.compressed)
            return fail(resultUnsupported, "The entry's compressed size is stored in Zip64 form, "
                                           "which the system's minizip 1.1 cannot read; such entries "
                                           "are not supported.");
        if (values.localHeaderOffset)
            return fail(resultUnsupported, "The entry's local header offset is stored in Zip64 form, "
                                           "which the system's minizip 1.1 cannot read; such entries "
                                           "are not supported.");
        if (values.uncompressed) {
            // minizip would stop at 0xFFFFFFFF bytes and fail the CRC; read raw, it is bounded by
            // the compressed size alone, which it has right.
            size = *values.uncompressed;
            sizeUnknownToMinizip = true;
        }
    }
    if (!encrypted) {
        // Stored entries minizip copies as well as anything could, unless their size is beyond
        // it; deflated ones are inflated here from larger pieces than minizip's.
        if (sizeUnknownToMinizip || info.compression_method == Z_DEFLATED)
            return openRaw(file, info, nullptr, size);
        const int result = ::unzOpenCurrentFile(file);
        if (result == UNZ_OK) mode = Mode::Plain;
        return result;
    }
    if (password == nullptr || *password == '\0')
        return fail(resultPasswordRequired, "The entry is encrypted and no password was given.");
    return openRaw(file, info, password, size);
}

int CCurrentFile::openRaw(unzFile file, const unz_file_info64& info, const char* password,
                          std::uint64_t size)
{
    int method = 0;
    int result = ::unzOpenCurrentFile2(file, &method, nullptr, 1);
    if (result != UNZ_OK) return result;
    mode = Mode::Raw;
    // minizip has read and checked the local header; the data follows it.
    dataPosition = ::unzGetCurrentFileZStreamPos64(file);
    compressedLeft = info.compressed_size;

    if (password != nullptr) {
        unsigned char header[CPkwareCipher::headerSize];
        const int got = readCompressed(header, sizeof header);
        if (got < 0 || static_cast<std::size_t>(got) < sizeof header) {
            discard(file);
            if (got < 0) return got;
            return fail(UNZ_BADZIPFILE, "The entry is shorter than its encryption header.");
        }
        cipher.emplace(std::string(password));
        cipher->decrypt(header, sizeof header);
        // The header's last byte repeats the CRC's high byte, or the DOS time's high byte when
        // the CRC follows the data; a mismatch means the password is wrong (or, one time in 256,
        // that it is wrong and passes, which the CRC then catches).
        const bool timeChecked = (info.flag & flagDataDescriptor) != 0;
        const unsigned expected = timeChecked ? (info.dosDate >> 8) & 0xFFu : (info.crc >> 24) & 0xFFu;
        if (header[sizeof header - 1] != expected) {
            discard(file);
            return fail(resultWrongPassword, "The password is wrong for this entry.");
        }
    }

    deflated = info.compression_method == Z_DEFLATED;
    if (deflated) {
        if (!inflating) {
            inflater = z_stream{};
            if (inflateInit2(&inflater, -MAX_WBITS) != Z_OK) {
                discard(file);
                return UNZ_INTERNALERROR;
            }
            inflating = true;
            input.resize(inputBufferSize);
        } else if (inflateReset(&inflater) != Z_OK) {
            discard(file);
            return UNZ_INTERNALERROR;
        }
        inflater.avail_in = 0;
    }
    expectedCrc = static_cast<std::uint32_t>(info.crc);
    crc = 0;
    remaining = size;
    streamEnded = false;
    return UNZ_OK;
}

int CCurrentFile::read(unzFile file, void* buffer, unsigned size)
{
    if (mode == Mode::Raw) return readRaw(static_cast<unsigned char*>(buffer), size);
    const int result = ::unzReadCurrentFile(file, buffer, size);
    if (result >= 0 && static_cast<unsigned>(result) < size) endSeen = true;
    return result;
}

int CCurrentFile::readCompressed(unsigned char* buffer, std::size_t size)
{
    const auto take = static_cast<std::size_t>(std::min<ZPOS64_T>(size, compressedLeft));
    if (take == 0) return 0;
    // As minizip does: the file is positioned before every read (minizip moves it in between),
    // and a file that ends before the entry's compressed size fails the read.
    if (!archiveFile.seekTo(dataPosition) || !archiveFile.readFully(buffer, static_cast<uLong>(take)))
        return UNZ_ERRNO;
    dataPosition += take;
    compressedLeft -= take;
    return static_cast<int>(take);
}

int CCurrentFile::readRaw(unsigned char* buffer, unsigned size)
{
    if (size == 0) return 0;
    const unsigned wanted = remaining < size ? static_cast<unsigned>(remaining) : size;
    unsigned produced = 0;
    if (wanted > 0 && !streamEnded) {
        if (!deflated) {
            const int got = readCompressed(buffer, wanted);
            if (got < 0) return got;
            if (cipher) cipher->decrypt(buffer, static_cast<std::size_t>(got));
            produced = static_cast<unsigned>(got);
        } else {
            inflater.next_out = buffer;
            inflater.avail_out = wanted;
            while (inflater.avail_out > 0) {
                bool inputLeft = true;
                if (inflater.avail_in == 0) {
                    const int got = readCompressed(input.data(), input.size());
                    if (got < 0) return got;
                    if (got == 0) {
                        // The compressed data is used up, but zlib may still hold output from
                        // what it has taken: when the last read filled the caller's buffer,
                        // the rest comes out only from a further inflate.
                        inputLeft = false;
                    } else {
                        if (cipher) cipher->decrypt(input.data(), static_cast<std::size_t>(got));
                        inflater.next_in = input.data();
                        inflater.avail_in = static_cast<uInt>(got);
                    }
                }
                const int status = inflate(&inflater, Z_SYNC_FLUSH);
                if (status == Z_STREAM_END) {
                    streamEnded = true;
                    break;
                }
                if (status == Z_NEED_DICT) return Z_DATA_ERROR;
                if (status == Z_BUF_ERROR && inflater.avail_in > 0) return Z_DATA_ERROR;
                if (status != Z_OK && status != Z_BUF_ERROR) return status;
                if (!inputLeft && status == Z_BUF_ERROR) break; // no input and nothing held
            }
            produced = wanted - inflater.avail_out;
        }
        crc = static_cast<std::uint32_t>(crc32(crc, buffer, produced));
        remaining -= produced;
    }
    if (produced < size) endSeen = true;
    return static_cast<int>(produced);
}

int CCurrentFile::close(unzFile file)
{
    failureText.clear();
    const std::string crcMismatch = "CRC mismatch: the entry's data is corrupt.";
    const std::string endedEarly =
        "The entry's data ends before the size that the archive states: it is corrupt.";
    switch (mode) {
    case Mode::Closed:
        return UNZ_OK;
    case Mode::Plain: {
        const bool complete = ::unzeof(file) == 1;
        mode = Mode::Closed;
        const int result = ::unzCloseCurrentFile(file);
        if (result == UNZ_CRCERROR) return fail(result, crcMismatch);
        if (result != UNZ_OK) return result;
        // minizip checks the CRC only when the stated size was delivered; data that stops short
        // of it is corrupt all the same.
        if (endSeen && !complete) return fail(UNZ_CRCERROR, endedEarly);
        return UNZ_OK;
    }
    case Mode::Raw: {
        const bool complete = remaining == 0;
        const bool crcMatches = crc == expectedCrc;
        cipher.reset();
        mode = Mode::Closed;
        const int result = ::unzCloseCurrentFile(file);
        if (result != UNZ_OK) return result;
        if (complete && !crcMatches) return fail(UNZ_CRCERROR, crcMismatch);
        if (endSeen && !complete) return fail(UNZ_CRCERROR, endedEarly);
        return UNZ_OK;
    }
    }
    return UNZ_OK;
}

} // namespace tessim::detail::unzcompat
