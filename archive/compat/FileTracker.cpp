/*
 * Stands between minizip and an adapter's function table. The static callbacks get the tracker
 * back from the opaque pointer and pass the call on with the adapter's own. Open also remembers
 * the stream, write skips a sealed range, and close merely marks the remembered stream as held.
 * The member functions at the end work on that stream straight through the inner table, past the
 * seal, and closeFile() is what really closes it.
 */
#include "FileTracker_p.h"

#include "FileFuncs_p.h"

#include <utility>

namespace tessim::detail {

namespace {

constexpr ZPOS64_T failedTell = static_cast<ZPOS64_T>(-1);

CFileTracker& trackerOf(voidpf opaque) noexcept
{
    return *static_cast<CFileTracker*>(opaque);
}

} // namespace

// The table carries `this` as its opaque pointer, so a copied or moved tracker would still be
// called back at the old address.
CFileTracker::CFileTracker(zlib_filefunc64_def* inner) noexcept
    : inner(inner),
      funcs(makeFileFuncs(this, &CFileTracker::open, &CFileTracker::read, &CFileTracker::write,
                          &CFileTracker::tell, &CFileTracker::seek, &CFileTracker::close,
                          &CFileTracker::testError))
{
}

voidpf ZCALLBACK CFileTracker::open(voidpf opaque, const void* filename, int mode)
{
    CFileTracker& self = trackerOf(opaque);
    const voidpf opened = self.inner->zopen64_file(self.inner->opaque, filename, mode);
    // A failed open changes nothing here, so a stream remembered earlier stays reachable for
    // closeFile().
    if (opened != nullptr) {
        self.file = opened;
        self.held = false;
    }
    return opened;
}

uLong ZCALLBACK CFileTracker::read(voidpf opaque, voidpf stream, void* buffer, uLong size)
{
    const CFileTracker& self = trackerOf(opaque);
    return self.inner->zread_file(self.inner->opaque, stream, buffer, size);
}

uLong ZCALLBACK CFileTracker::write(voidpf opaque, voidpf stream, const void* buffer, uLong size)
{
    const CFileTracker& self = trackerOf(opaque);
    if (self.sealLength != 0 && stream == self.file && size != 0) {
        const ZPOS64_T at = self.inner->ztell64_file(self.inner->opaque, stream);
        if (at == failedTell) return 0;
        const ZPOS64_T sealEnd = self.sealStart + self.sealLength;
        // With a seal of 50 bytes from 100, a write of 12 bytes at 114 ends at 126, inside the
        // seal: the stream moves to 126 and 12 is reported, so minizip carries on as if it had
        // written them.
        if (at >= self.sealStart && at + size <= sealEnd) {
            const bool moved = self.inner->zseek64_file(self.inner->opaque, stream, at + size, ZLIB_FILEFUNC_SEEK_SET) == 0;
            return moved ? size : 0;
        }
        // A write of 20 bytes at 140 would cross the seal's end at 150, so it reports 0 bytes and
        // nothing is written. One that starts at 150 is outside and goes through.
        if (at < sealEnd && at + size > self.sealStart) return 0;
    }
    return self.inner->zwrite_file(self.inner->opaque, stream, buffer, size);
}

ZPOS64_T ZCALLBACK CFileTracker::tell(voidpf opaque, voidpf stream)
{
    const CFileTracker& self = trackerOf(opaque);
    return self.inner->ztell64_file(self.inner->opaque, stream);
}

long ZCALLBACK CFileTracker::seek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin)
{
    const CFileTracker& self = trackerOf(opaque);
    return self.inner->zseek64_file(self.inner->opaque, stream, offset, origin);
}

int ZCALLBACK CFileTracker::close(voidpf opaque, voidpf stream)
{
    CFileTracker& self = trackerOf(opaque);
    // Held open for its owner, who closes it (closeFile) once the archive is complete. Nothing
    // can fail here, so minizip's result does not depend on it.
    if (stream == self.file) {
        self.held = true;
        return 0;
    }
    return self.inner->zclose_file(self.inner->opaque, stream);
}

int ZCALLBACK CFileTracker::testError(voidpf opaque, voidpf stream)
{
    const CFileTracker& self = trackerOf(opaque);
    return self.inner->zerror_file(self.inner->opaque, stream);
}

vesk::IInOutStream* CFileTracker::getHeldStream() const noexcept
{
    // The inner table is the adapter's, whose stream pointers are its handles.
    return held && file != nullptr ? static_cast<CMiniZipIO::CStreamHandle*>(file)->stream.get() : nullptr;
}

int CFileTracker::closeFile() noexcept
{
    if (file == nullptr) return 0;
    held = false;
    // `file` is cleared whatever the close returns, so a second call finds nothing to close and
    // gives 0.
    return inner->zclose_file(inner->opaque, std::exchange(file, nullptr));
}

ZPOS64_T CFileTracker::tell()
{
    return file == nullptr ? failedTell : inner->ztell64_file(inner->opaque, file);
}

bool CFileTracker::seekTo(ZPOS64_T position)
{
    return file != nullptr
        && inner->zseek64_file(inner->opaque, file, position, ZLIB_FILEFUNC_SEEK_SET) == 0;
}

// A short read counts as failure, and the position may have moved by then; the caller has to seek
// again before relying on it.
bool CFileTracker::readFully(void* buffer, uLong size)
{
    return file != nullptr && inner->zread_file(inner->opaque, file, buffer, size) == size;
}

bool CFileTracker::writeFully(const void* buffer, uLong size)
{
    return file != nullptr && inner->zwrite_file(inner->opaque, file, buffer, size) == size;
}

} // namespace tessim::detail
