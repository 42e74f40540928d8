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
    /// An adapter that opens files through `fileSystem`, taking a counted reference to it.
    /// A null file system is accepted; every open then fails with a CInvalidArgError. Throws
    /// nothing.
    explicit CMiniZipIO(vesk::IFileSystem* fileSystem);
    /// The copy captures its own callbacks' errors: its `opaque` points to itself. It shares the
    /// file system and starts with the other's last error.
    CMiniZipIO(const CMiniZipIO& other);
    /// Takes the other adapter's file system, table and last error, but keeps its own `opaque`,
    /// so that handles opened with this adapter's table still reach this adapter. Throws
    /// nothing.
    CMiniZipIO& operator=(const CMiniZipIO& other);
    /// Releases the file system. Handles opened with the table must be closed before.
    ~CMiniZipIO() override;

    /// The adapter's own table (not a copy), for unzOpen2_64 and zipOpen2_64.
    zlib_filefunc64_def* getFuncs() noexcept { return &funcs; }
    /// The error that the most recent failing callback captured; null until one fails. Not cleared
    /// by reading it.
    vesk::P<vesk::CError> getLastError() const { return lastError; }

    /// What `open` gives minizip as its stream pointer: one per successful open, freed by `close`.
    struct CStreamHandle {
        vesk::P<vesk::IInOutStream> stream; ///< the file system's stream on the opened file
        bool failed = false; ///< set when a read or write through this handle failed; never reset
    };

protected:
    /// minizip's open: parses `filename` (UTF-8 URI text) and opens it through the file
    /// system, for reading (access 1; with ZLIB_FILEFUNC_MODE_CREATE, option 4) or for reading
    /// and writing (access 3; with ZLIB_FILEFUNC_MODE_CREATE, option 2, creating or truncating).
    /// Returns a new CStreamHandle, or null with the error captured.
    static voidpf ZCALLBACK open(voidpf opaque, const void* filename, int mode);
    /// minizip's read: the count read (fewer than `size` at the end); 0 with the error
    /// captured and the handle marked failed.
    static uLong ZCALLBACK read(voidpf opaque, voidpf stream, void* buffer, uLong size);
    /// minizip's write: `size` when all bytes were written; 0 with the error captured and the
    /// handle marked failed.
    static uLong ZCALLBACK write(voidpf opaque, voidpf stream, const void* buffer, uLong size);
    /// minizip's tell: the stream's position; all bits set with the error captured.
    static ZPOS64_T ZCALLBACK tell(voidpf opaque, voidpf stream);
    /// minizip's seek from the start, the current position or the end: 0, or −1 with the error
    /// captured (from the end needs a stream that knows its length).
    static long ZCALLBACK seek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin);
    /// minizip's close: closes the stream and frees the handle, even when closing fails; 0, or
    /// −1 with the error captured.
    static int ZCALLBACK close(voidpf opaque, voidpf stream);
    /// minizip's error test: 1 once a read or write through the handle has failed, else 0.
    static int ZCALLBACK testError(voidpf opaque, voidpf stream);

private:
    void fillFuncs() noexcept;
    void capture(const std::exception& e) noexcept;

    vesk::P<vesk::IFileSystem> fileSystem;
    zlib_filefunc64_def funcs;
    vesk::P<vesk::CError> lastError;
};

} // namespace tessim
