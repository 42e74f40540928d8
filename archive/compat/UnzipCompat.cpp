#include "UnzipCompat_p.h"

#include "FileFuncs_p.h"

#include <archive/format/ExtraFields_p.h>
#include <archive/format/Headers_p.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tessim::detail::unzcompat {

static_assert(resultParamError == UNZ_PARAMERROR && resultBadArchive == UNZ_BADZIPFILE
                  && resultInternalError == UNZ_INTERNALERROR && resultCrcError == UNZ_CRCERROR,
              "the stages report failures in minizip's numbers");

namespace {

/// minizip 1.1 takes a recorded entry count of 0xFFFF to mean "65 535 or more".
constexpr ZPOS64_T overflowedEntryCount = format::zip64Marker16;
/// The smallest Zip64 extra field: its id, its length and one 8-byte value.
constexpr uLong zip64ExtraMinimum = 4 + 8;

/// Reads the current entry's record as minizip has it into `own`, and the Zip64 values of its
/// extra fields.
int readZip64(unzFile file, uLong extraSize, unz_file_info64& own, format::CZip64Values& values)
{
    std::vector<unsigned char> extra(extraSize);
    own = unz_file_info64{};
    const int result = ::unzGetCurrentFileInfo64(file, &own, nullptr, 0, extra.data(), extraSize,
                                                 nullptr, 0);
    if (result != UNZ_OK) return result;
    extra.resize(std::min<std::size_t>(extra.size(), own.size_file_extra));
    values = format::readZip64Extra(extra.data(), extra.size(),
                                    own.uncompressed_size == format::zip64Marker32,
                                    own.compressed_size == format::zip64Marker32);
    return UNZ_OK;
}

/// Puts the sizes from the Zip64 extra field into `info` where its 32-bit sizes defer to it.
int takeZip64Sizes(unzFile file, unz_file_info64* info)
{
    if (info == nullptr) return UNZ_OK;
    if (info->uncompressed_size != format::zip64Marker32 && info->compressed_size != format::zip64Marker32)
        return UNZ_OK;
    unz_file_info64 own{};
    format::CZip64Values values;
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
    voidpf stream = funcs.zopen64_file(funcs.opaque, path,
                                       ZLIB_FILEFUNC_MODE_READ | ZLIB_FILEFUNC_MODE_EXISTING);
    if (stream == nullptr) return false;
    std::vector<unsigned char> file;
    bool readable = funcs.zseek64_file(funcs.opaque, stream, 0, ZLIB_FILEFUNC_SEEK_END) == 0;
    const ZPOS64_T size = readable ? funcs.ztell64_file(funcs.opaque, stream) : 0;
    // Only a file that can be nothing but an end record and its comment is worth reading.
    readable = readable && size >= format::endRecordSize
        && size <= format::endRecordSize + format::maxFieldLength;
    if (readable) {
        file.resize(static_cast<std::size_t>(size));
        readable = funcs.zseek64_file(funcs.opaque, stream, 0, ZLIB_FILEFUNC_SEEK_SET) == 0
            && funcs.zread_file(funcs.opaque, stream, file.data(), static_cast<uLong>(size)) == size;
    }
    (void)funcs.zclose_file(funcs.opaque, stream);
    if (!readable || !format::isEntrylessArchive(file.data(), file.size())) return false;

    bytes.assign(1, 0);
    bytes.insert(bytes.end(), file.begin(), file.end());
    position = 0;
    memoryFuncs = makeFileFuncs(this, &CEmptyArchive::open, &CEmptyArchive::read, &CEmptyArchive::write,
                                &CEmptyArchive::tell, &CEmptyArchive::seek, &CEmptyArchive::close,
                                &CEmptyArchive::testError);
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

std::int64_t CArchiveDataSource::read(unsigned char* buffer, std::size_t size)
{
    const auto take = static_cast<std::size_t>(std::min<ZPOS64_T>(size, left));
    if (take == 0) return 0;
    // As minizip does: the file is positioned before every read (minizip moves it in between),
    // and a file that ends before the entry's stored size fails the read.
    if (!archiveFile.seekTo(dataPosition) || !archiveFile.readFully(buffer, static_cast<uLong>(take)))
        return UNZ_ERRNO;
    dataPosition += take;
    left -= take;
    return static_cast<std::int64_t>(take);
}

int CCurrentFile::fail(int result, std::string why)
{
    failureText = std::move(why);
    return result;
}

int CCurrentFile::fail(CStageResult result)
{
    return fail(result.code, std::move(result.why));
}

void CCurrentFile::discard(unzFile file) noexcept
{
    if (mode == Mode::Closed) return;
    chain.close();
    mode = Mode::Closed;
    (void)::unzCloseCurrentFile(file);
}

int CCurrentFile::readFacts(unzFile file, const unz_file_info64& info, CEntryFacts& facts,
                            bool& sizeKnownToMinizip)
{
    sizeKnownToMinizip = true;
    // Only entries with extra fields can be in Zip64 form; the others cost nothing here. Sizes
    // still reading 0xFFFFFFFF had no usable Zip64 field when the record was fetched.
    if (info.size_file_extra < zip64ExtraMinimum
        && (info.size_file_extra == 0
            || (info.uncompressed_size != format::zip64Marker32
                && info.compressed_size != format::zip64Marker32)))
        return UNZ_OK;
    unz_file_info64 own{};
    format::CZip64Values values;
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
        // minizip would stop at 0xFFFFFFFF bytes and fail the CRC; read raw, the entry is bounded
        // by the compressed size alone, which minizip has right.
        facts.uncompressedSize = *values.uncompressed;
        sizeKnownToMinizip = false;
    }
    return UNZ_OK;
}

int CCurrentFile::open(unzFile file, const unz_file_info64& info, const crypto::CSecretBytes* password)
{
    // minizip closes an entry that is still open when another is opened; so does the layer,
    // so that a stream left over from the first open cannot read the second raw.
    discard(file);
    failureText.clear();
    endSeen = false;

    CEntryFacts facts;
    facts.method = static_cast<std::uint32_t>(info.compression_method);
    facts.flags = static_cast<std::uint32_t>(info.flag);
    facts.crc = static_cast<std::uint32_t>(info.crc);
    facts.dosDateTime = static_cast<std::uint32_t>(info.dosDate);
    facts.compressedSize = info.compressed_size;
    facts.uncompressedSize = info.uncompressed_size;
    if (CStageResult readable = checkReadable(facts); !readable.ok()) return fail(std::move(readable));

    bool sizeKnownToMinizip = true;
    const int factsRead = readFacts(file, info, facts, sizeKnownToMinizip);
    if (factsRead != UNZ_OK) return factsRead;

    const bool havePassword = password != nullptr && !password->empty();
    ReadPath path = ReadPath::Chain;
    if (CStageResult chosen = chooseReadPath(facts, sizeKnownToMinizip, havePassword, path); !chosen.ok())
        return fail(std::move(chosen));
    if (path == ReadPath::Minizip) {
        const int result = ::unzOpenCurrentFile(file);
        if (result == UNZ_OK) mode = Mode::Minizip;
        return result;
    }
    const bool encrypted = (facts.flags & format::flagEncrypted) != 0;
    return openChain(file, facts, encrypted ? password : nullptr);
}

int CCurrentFile::openChain(unzFile file, const CEntryFacts& facts, const crypto::CSecretBytes* password)
{
    int method = 0;
    const int result = ::unzOpenCurrentFile2(file, &method, nullptr, 1);
    if (result != UNZ_OK) return result;
    mode = Mode::Chain;
    // minizip has read and checked the local header; the data follows it.
    source.begin(::unzGetCurrentFileZStreamPos64(file), facts.compressedSize);
    CStageResult opened = chain.open(facts, source, password);
    if (!opened.ok()) {
        discard(file);
        return fail(std::move(opened));
    }
    return UNZ_OK;
}

int CCurrentFile::read(unzFile file, void* buffer, unsigned size)
{
    if (mode == Mode::Chain)
        return static_cast<int>(chain.read(static_cast<unsigned char*>(buffer), size));
    const int result = ::unzReadCurrentFile(file, buffer, size);
    if (result >= 0 && static_cast<unsigned>(result) < size) endSeen = true;
    return result;
}

int CCurrentFile::close(unzFile file)
{
    failureText.clear();
    switch (mode) {
    case Mode::Closed:
        return UNZ_OK;
    case Mode::Minizip: {
        const bool complete = ::unzeof(file) == 1;
        mode = Mode::Closed;
        const int result = ::unzCloseCurrentFile(file);
        if (result == UNZ_CRCERROR) return fail(result, codec::crcMismatchText);
        if (result != UNZ_OK) return result;
        // minizip checks the CRC only when the stated size was delivered; data that stops short
        // of it is corrupt all the same.
        if (endSeen && !complete) return fail(UNZ_CRCERROR, codec::endedEarlyText);
        return UNZ_OK;
    }
    case Mode::Chain: {
        CStageResult verdict = chain.verdict();
        chain.close();
        mode = Mode::Closed;
        const int result = ::unzCloseCurrentFile(file);
        if (result != UNZ_OK) return result;
        if (!verdict.ok()) return fail(std::move(verdict));
        return UNZ_OK;
    }
    }
    return UNZ_OK;
}

} // namespace tessim::detail::unzcompat
