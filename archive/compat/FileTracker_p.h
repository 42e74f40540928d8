#pragma once

#include <ioapi.h>

#include <optional>

namespace tessim::detail {

/// A function table that forwards every callback to another one unchanged and keeps the file
/// that minizip has open through it: minizip 1.1 opens one file per zip handle. This lets the
/// writer close what a failed open left behind, and reach the archive file between minizip's
/// calls; minizip expects the file where it left it, so whatever moves it must put it back. (The
/// reader reads the archive itself, CUnzArchive, and needs no tracker.)
class CFileTracker {
public:
    /// `inner` must outlive the tracker; minizip calls back with the tracker's own table, which
    /// must stay at one address while a handle opened with it is open.
    explicit CFileTracker(zlib_filefunc64_def* inner) noexcept;
    CFileTracker(const CFileTracker&) = delete;
    CFileTracker& operator=(const CFileTracker&) = delete;

    zlib_filefunc64_def* getFuncs() noexcept { return &funcs; }
    bool hasOpenFile() const noexcept { return file != nullptr; }
    /// Where the file stood when minizip closed it: after zipClose, the archive's end. None
    /// while it is open or when that position could not be told.
    std::optional<ZPOS64_T> getClosedAt() const noexcept { return closedAt; }
    /// Closes the file that minizip opened and did not close (after a failed zipOpen2_64).
    void closeLeftOpen() noexcept;

    // The open file, through the inner table; results as minizip's callbacks give them, and
    // failures are captured by the inner table's owner as for minizip's own calls.
    [[nodiscard]] ZPOS64_T tell();
    [[nodiscard]] bool seekTo(ZPOS64_T position);
    [[nodiscard]] bool readFully(void* buffer, uLong size);
    [[nodiscard]] bool writeFully(const void* buffer, uLong size);

private:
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
    std::optional<ZPOS64_T> closedAt;
};

} // namespace tessim::detail
