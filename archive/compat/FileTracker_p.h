#pragma once

#include <archive/MiniZipIO.h>

#include <ioapi.h>

namespace tessim::detail {

/// A function table that forwards every callback to an adapter's table unchanged and keeps the
/// file that minizip has open through it: minizip 1.1 opens one file per zip handle. This lets
/// the writer close what a failed open left behind, and reach the archive file between minizip's
/// calls; minizip expects the file where it left it, so whatever moves it must put it back. (The
/// reader reads the archive itself, CUnzArchive, and needs no tracker.)
///
/// minizip's close of that file is held back: the file stays open, where minizip left it, until
/// closeFile(). zipClose closes it right after writing the end record, and what minizip leaves
/// undone there (zipcompat::completeArchive) is done through the same stream before it is closed,
/// so that the archive is opened once.
class CFileTracker {
public:
    /// `io` must outlive the tracker; minizip calls back with the tracker's own table, which
    /// must stay at one address while a handle opened with it is open.
    explicit CFileTracker(CMiniZipIO& io) noexcept : CFileTracker(io.getFuncs()) {}
    CFileTracker(const CFileTracker&) = delete;
    CFileTracker& operator=(const CFileTracker&) = delete;

    zlib_filefunc64_def* getFuncs() noexcept { return &funcs; }
    bool hasOpenFile() const noexcept { return file != nullptr; }
    /// The adapter's stream on the file once minizip has closed it (after zipClose), where
    /// minizip left it; null while minizip still uses it or when there is none.
    vesk::IInOutStream* getHeldStream() const noexcept;
    /// Closes the file, held or still open, through the adapter: 0, or -1 with the error
    /// captured by the adapter as for minizip's own calls. 0 when there is none.
    [[nodiscard]] int closeFile() noexcept;
    /// closeFile() for a file whose closing has nothing left to report: what a failed
    /// zipOpen2_64 left open, or a record released without close.
    void closeLeftOpen() noexcept { (void)closeFile(); }

    /// From now on minizip's writes into the `length` bytes from `start` are dropped, the file
    /// moved past them as if they had been written: a local header that is final (an entry in
    /// the data-descriptor form, whose CRC and sizes stay zero there) keeps its bytes although
    /// minizip writes the true values into it when it closes the entry. A write that covers part
    /// of the range fails. What the tracker itself writes (writeFully) is not dropped.
    void seal(ZPOS64_T start, ZPOS64_T length) noexcept
    {
        sealStart = start;
        sealLength = length;
    }
    void unseal() noexcept { sealLength = 0; }

    // The open file, through the inner table; results as minizip's callbacks give them, and
    // failures are captured by the inner table's owner as for minizip's own calls.
    [[nodiscard]] ZPOS64_T tell();
    [[nodiscard]] bool seekTo(ZPOS64_T position);
    [[nodiscard]] bool readFully(void* buffer, uLong size);
    [[nodiscard]] bool writeFully(const void* buffer, uLong size);

private:
    /// `inner` is the adapter's table (getHeldStream takes its stream pointers for its handles).
    /// Apart from the constructor above so that this room's objects need nothing of the
    /// adapter's own code.
    explicit CFileTracker(zlib_filefunc64_def* inner) noexcept;

    static voidpf ZCALLBACK open(voidpf opaque, const void* filename, int mode);
    static uLong ZCALLBACK read(voidpf opaque, voidpf stream, void* buffer, uLong size);
    static uLong ZCALLBACK write(voidpf opaque, voidpf stream, const void* buffer, uLong size);
    static ZPOS64_T ZCALLBACK tell(voidpf opaque, voidpf stream);
    static long ZCALLBACK seek(voidpf opaque, voidpf stream, ZPOS64_T offset, int origin);
    static int ZCALLBACK close(voidpf opaque, voidpf stream);
    static int ZCALLBACK testError(voidpf opaque, voidpf stream);

    zlib_filefunc64_def* inner;
    zlib_filefunc64_def funcs{};
    voidpf file = nullptr;
    /// minizip has closed `file`; only the tracker still has it.
    bool held = false;
    ZPOS64_T sealStart = 0;
    ZPOS64_T sealLength = 0;
};

} // namespace tessim::detail
