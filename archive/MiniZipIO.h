#pragma once

#include <archive/Export.h>

#include <framework/Base.h>
#include <framework/Errors.h>
#include <framework/FileSystem.h>

#include <ioapi.h>

namespace tessim {

/// minizip's file functions over a framework file system.
///
/// The table that getFuncs() returns opens a stream through the file system for each file that
/// minizip opens and forwards every read, write, tell, seek and close to that stream, one stream
/// call each (two for a seek relative to the end or to the current position): no buffering, no
/// position of its own. minizip's callbacks can only return numbers, so every exception of the
/// standard family that a stream throws is caught, kept as the last error and turned into
/// minizip's failure value; the reader and the writer raise that error when minizip then fails.
///
/// minizip calls back with the table's `opaque`, which points to this adapter: it must stay alive
/// and at the same address until every archive handle opened with the table is closed.
///
/// minizip's sizes are `unsigned long`, 64 bits here, while stream sizes are signed 32 bits: a
/// read or write larger than 2^31 − 1 bytes is split into several stream calls, so nothing is lost
/// or truncated (minizip itself never asks for more than a few kilobytes at a time).
///
/// No lock: one adapter must not run callbacks on two threads at once; its owner serialises them.
class TESSIM_API CMiniZipIO : public vesk::CBase {
public:
    /// A null file system is accepted; every open then fails with a CInvalidArgError.
    explicit CMiniZipIO(vesk::IFileSystem* fileSystem);
    /// The copy captures its own callbacks' errors: its `opaque` points to itself.
    CMiniZipIO(const CMiniZipIO& other);
    CMiniZipIO& operator=(const CMiniZipIO& other);
    ~CMiniZipIO() override;

    /// The adapter's own table (not a copy), for unzOpen2_64 and zipOpen2_64.
    zlib_filefunc64_def* getFuncs() noexcept { return &funcs; }
    /// The error that the most recent failing callback captured; null until one fails. Not cleared
    /// by reading it.
    vesk::P<vesk::CError> getLastError() const { return lastError; }

    /// What `open` gives minizip as its stream pointer: one per successful open, freed by `close`.
    struct CStreamHandle {
        vesk::P<vesk::IInOutStream> stream;
        bool failed = false; ///< set when a read or write through this handle failed; never reset
    };

protected:
    static voidpf ZCALLBACK open(voidpf opaque, const void* filename, int mode);
    static uLong ZCALLBACK read(voidpf opaque, voidpf stream, void* buffer, uLong size);
    static uLong ZCALLBACK write(voidpf opaque, voidpf stream, const void* buffer, uLong size);
    static ZPOS64_T ZCALLBACK tell(voidpf opaque, voidpf stream);
    static long ZCALLBACK seek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin);
    static int ZCALLBACK close(voidpf opaque, voidpf stream);
    static int ZCALLBACK testError(voidpf opaque, voidpf stream);

private:
    void fillFuncs() noexcept;
    void capture(const std::exception& e) noexcept;

    vesk::P<vesk::IFileSystem> fileSystem;
    zlib_filefunc64_def funcs;
    vesk::P<vesk::CError> lastError;
};

} // namespace tessim
