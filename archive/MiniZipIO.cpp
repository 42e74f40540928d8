/*
 * Lets minizip do its file access through framework streams. A table of static callbacks carries
 * the adapter's address as `opaque`; opening allocates a handle that minizip passes back to the
 * other callbacks until closing frees it. Exceptions must not unwind through minizip's C code, so
 * the callbacks catch them, record them in the adapter as the last error and return a failure
 * value. The handle also remembers failed reads and writes, because their return value of 0 does
 * not by itself tell minizip that something went wrong.
 */
#include <archive/MiniZipIO.h>

#include "compat/FileFuncs_p.h"

#include <framework/String.h>
#include <framework/URI.h>

#include <algorithm>
#include <cstdint>
#include <limits>

namespace tessim {

using vesk::P;

namespace {

// Stream calls take and return signed 32-bit counts, so 2147483647 is the largest request that
// survives the cast.
constexpr uLong maxStreamChunk = static_cast<uLong>(std::numeric_limits<std::int32_t>::max());

CMiniZipIO& adapterOf(voidpf opaque) noexcept
{
    return *static_cast<CMiniZipIO*>(opaque);
}

// The cast is unchecked: `stream` must be a pointer that open() returned and close() has not yet
// freed.
CMiniZipIO::CStreamHandle& handleOf(voidpf stream) noexcept
{
    return *static_cast<CMiniZipIO::CStreamHandle*>(stream);
}

/// A stream reads at most 2^31 − 1 bytes per call; larger requests take several calls. Apart
/// from the one-call path of `read`, so that its frame stays small.
__attribute__((noinline)) uLong readInPieces(vesk::IInOutStream& stream, unsigned char* target, uLong size)
{
    uLong total = 0;
    do {
        // Where uLong has 64 bits, a request for 5000000000 bytes becomes chunks of 2147483647,
        // 2147483647 and 705032706.
        const uLong chunk = std::min(size - total, maxStreamChunk);
        const std::int32_t got = stream.read(target + total, static_cast<std::int32_t>(chunk));
        const uLong delivered = got > 0 ? static_cast<uLong>(got) : 0;
        total += delivered;
        // A short chunk is taken as the end of the data. If the second chunk above delivers 100
        // bytes, the result is 2147483747 and the stream is not asked again.
        if (delivered < chunk) break;
    } while (total < size);
    return total;
}

} // namespace

CMiniZipIO::CMiniZipIO(vesk::IFileSystem* fileSystem) : fileSystem(fileSystem)
{
    fillFuncs();
}

CMiniZipIO::CMiniZipIO(const CMiniZipIO& other)
    : CBase(other), fileSystem(other.fileSystem), funcs(other.funcs), lastError(other.lastError)
{
    // The copied table still points to `other`. Left so, callbacks made through this copy would
    // use the other adapter's file system and error, and would dangle once it is destroyed.
    funcs.opaque = this;
}

CMiniZipIO& CMiniZipIO::operator=(const CMiniZipIO& other)
{
    CBase::operator=(other);
    fileSystem = other.fileSystem; // P takes the new reference before it drops the old one
    // Copying the whole table overwrites `opaque`, so this adapter's own pointer is set aside and
    // put back. Handles that are already open keep the streams they hold; only later opens use the
    // new file system.
    const voidpf ownOpaque = funcs.opaque;
    funcs = other.funcs;
    funcs.opaque = ownOpaque;
    lastError = other.lastError;
    return *this;
}

CMiniZipIO::~CMiniZipIO() = default;

void CMiniZipIO::fillFuncs() noexcept
{
    funcs = detail::makeFileFuncs(this, &CMiniZipIO::open, &CMiniZipIO::read, &CMiniZipIO::write,
                                  &CMiniZipIO::tell, &CMiniZipIO::seek, &CMiniZipIO::close,
                                  &CMiniZipIO::testError);
}

void CMiniZipIO::capture(const std::exception& e) noexcept
{
    // The callbacks return into C code, so nothing may leave here; if even recording the error
    // fails (out of memory), the failure value alone reaches minizip.
    try {
        // `lastError` is assigned only once conversion and cloning have both succeeded, so if
        // either throws, the previously recorded error stays.
        P<vesk::CError> error = vesk::CStdExceptionError::exceptionToError(&e);
        lastError = error->clone();
    } catch (...) {
    }
}

voidpf ZCALLBACK CMiniZipIO::open(voidpf opaque, const void* filename, int mode)
{
    CMiniZipIO& self = adapterOf(opaque);
    std::uint32_t access;
    std::uint32_t options;
    // The filter isolates the read and write bits. Mode 5 (read, existing) gives 5 & 3 = 1 and
    // opens for reading; mode 11 (read, write, create) gives 3 and opens for both, creating or
    // truncating. A write bit without the read bit also takes the second branch.
    if ((mode & ZLIB_FILEFUNC_MODE_READWRITEFILTER) == ZLIB_FILEFUNC_MODE_READ) {
        access = vesk::IFileSystem::AccessRead;
        options = (mode & ZLIB_FILEFUNC_MODE_CREATE) ? vesk::IFileSystem::OptionCreateIfMissing
                                                     : vesk::IFileSystem::OptionNone;
    } else {
        access = vesk::IFileSystem::AccessReadWrite;
        options = (mode & ZLIB_FILEFUNC_MODE_CREATE) ? vesk::IFileSystem::OptionCreateOrTruncate
                                                     : vesk::IFileSystem::OptionNone;
    }
    try {
        const vesk::CURI uri(vesk::String(wxString::FromUTF8(static_cast<const char*>(filename))));
        // Thrown inside the try so that a missing file system is captured and reported like any
        // other failed open.
        if (!self.fileSystem)
            throw vesk::CInvalidArgError("CMiniZipIO::open", "no file system to open the archive with",
                                         vesk::CProps().add("uri", uri.toString(true)));
        P<vesk::IInOutStream> stream = self.fileSystem->openStream(uri, access, options);
        // The handle holds a counted reference to the stream and belongs to minizip from here on;
        // close() is what deletes it.
        return new CStreamHandle{stream, false};
    } catch (const std::exception& e) {
        self.capture(e);
        return nullptr;
    }
}

uLong ZCALLBACK CMiniZipIO::read(voidpf opaque, voidpf stream, void* buffer, uLong size)
{
    CStreamHandle& handle = handleOf(stream);
    try {
        // minizip parses headers one byte per call, so this path runs millions of times on a
        // large central directory: one stream call and nothing else.
        if (size <= maxStreamChunk) {
            const std::int32_t got = handle.stream->read(buffer, static_cast<std::int32_t>(size));
            // Zero or a negative count is reported as 0 without marking the handle, so it reads as
            // the end of the data and not as an error.
            return got > 0 ? static_cast<uLong>(got) : 0;
        }
        return readInPieces(*handle.stream, static_cast<unsigned char*>(buffer), size);
    } catch (const std::exception& e) {
        // The flag is what lets testError() tell this 0 from the end of the file.
        handle.failed = true;
        adapterOf(opaque).capture(e);
        return 0;
    }
}

uLong ZCALLBACK CMiniZipIO::write(voidpf opaque, voidpf stream, const void* buffer, uLong size)
{
    CStreamHandle& handle = handleOf(stream);
    try {
        uLong total = 0;
        const auto* source = static_cast<const unsigned char*>(buffer);
        // The body runs at least once, so a write of 0 bytes still reaches the stream. If a later
        // chunk throws, the earlier ones have already been passed on although 0 is returned.
        do {
            const uLong chunk = std::min(size - total, maxStreamChunk);
            handle.stream->write(source + total, static_cast<std::int32_t>(chunk), vesk::IOutStream::None);
            total += chunk;
        } while (total < size);
        return size;
    } catch (const std::exception& e) {
        handle.failed = true;
        adapterOf(opaque).capture(e);
        return 0;
    }
}

ZPOS64_T ZCALLBACK CMiniZipIO::tell(voidpf opaque, voidpf stream)
{
    try {
        return static_cast<ZPOS64_T>(handleOf(stream).stream->getPosition());
    } catch (const std::exception& e) {
        adapterOf(opaque).capture(e);
        // The handle is not marked failed here or in seek(): both have a return value of their own
        // that means failure.
        return ~static_cast<ZPOS64_T>(0);
    }
}

long ZCALLBACK CMiniZipIO::seek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin)
{
    vesk::IInOutStream& target = *handleOf(stream).stream;
    try {
        // The sums wrap modulo 2^64, so an offset that minizip means as negative moves backwards.
        ZPOS64_T position;
        switch (origin) {
        case ZLIB_FILEFUNC_SEEK_END: {
            const std::int64_t length = target.getLength();
            // Unsigned arithmetic would turn a length of -1 into a position just before `offset`,
            // so an unknown length is refused.
            if (length == -1)
                throw vesk::CError("Cannot seek from end: stream length is unknown.", vesk::String(), -1,
                                   vesk::CProps().add("uri", target.getURI().toString(true)));
            position = offset + static_cast<ZPOS64_T>(length);
            break;
        }
        case ZLIB_FILEFUNC_SEEK_CUR:
            // At position 100, an offset of 2^64 - 30 wraps round to 70, which is 30 bytes back.
            position = offset + static_cast<ZPOS64_T>(target.getPosition());
            break;
        // Covers seeking from the start, and any origin value other than the two above.
        default:
            position = offset;
            break;
        }
        target.setPosition(static_cast<std::int64_t>(position));
        return 0;
    } catch (const std::exception& e) {
        adapterOf(opaque).capture(e);
        return -1;
    }
}

int ZCALLBACK CMiniZipIO::close(voidpf opaque, voidpf stream)
{
    CStreamHandle* handle = &handleOf(stream);
    int result = 0;
    try {
        // Closed explicitly before the handle is deleted, so that a failure can still be captured
        // and returned. The handle is freed either way, and minizip must not use the pointer
        // again.
        handle->stream->close();
    } catch (const std::exception& e) {
        adapterOf(opaque).capture(e);
        result = -1;
    }
    try {
        delete handle;
    } catch (const std::exception&) {
        // Releasing the stream is all that is left; a failure there changes nothing for minizip.
    }
    return result;
}

int ZCALLBACK CMiniZipIO::testError(voidpf, voidpf stream)
{
    // A null stream yields 0, as the conditional applies to the whole `&&` expression.
    return stream && handleOf(stream).failed ? 1 : 0;
}

} // namespace tessim
