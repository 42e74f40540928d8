/*
 * Opens an archive through minizip's file callbacks and has the format code parse its central
 * directory. open() finds the file's size and then lends itself to the parser through
 * CFunctionBytes, whose reads come back to readAt(); the handle and `fileSize` must therefore be
 * set first. After success the handle stays open for further reads until close() or the
 * destructor.
 */
#include "UnzipArchive_p.h"

#include <limits>

namespace tessim::detail::unzcompat {

namespace {

/// The archive file through minizip's file functions, read by position.
class CFunctionBytes final : public format::IArchiveBytes {
public:
    CFunctionBytes(CUnzArchive& archive) noexcept : archive(archive) {}

    std::uint64_t size() const override { return archive.getFileSize(); }

    bool readAt(std::uint64_t offset, void* buffer, std::size_t count) override
    {
        return archive.readAt(offset, buffer, count);
    }

private:
    CUnzArchive& archive;
};

} // namespace

CUnzArchive::~CUnzArchive()
{
    (void)close();
}

int CUnzArchive::open(const void* path)
{
    file = funcs.zopen64_file(funcs.opaque, path, ZLIB_FILEFUNC_MODE_READ | ZLIB_FILEFUNC_MODE_EXISTING);
    if (file == nullptr) return UNZ_ERRNO;
    if (funcs.zseek64_file(funcs.opaque, file, 0, ZLIB_FILEFUNC_SEEK_END) != 0) {
        (void)close();
        return UNZ_ERRNO;
    }
    const ZPOS64_T end = funcs.ztell64_file(funcs.opaque, file);
    if (end == static_cast<ZPOS64_T>(-1)) {
        (void)close();
        return UNZ_ERRNO;
    }
    fileSize = end;
    CFunctionBytes bytes(*this);
    format::CDirectoryResult read = format::readCentralDirectory(bytes);
    if (!read.ok()) {
        failureText = std::move(read.error);
        (void)close();
        // Tells a file that could not be read from one that was read but makes no valid archive.
        return read.ioFailed ? UNZ_ERRNO : UNZ_BADZIPFILE;
    }
    directory = std::move(read.directory);
    // One past the last index, so no entry is selected yet.
    current = directory.entries.size();
    return UNZ_OK;
}

std::uint64_t CUnzArchive::getLimit(std::size_t entry)
{
    // Worked out for all entries at the first call and kept; differing sizes mean that this has
    // not happened yet. `entry` must be below the entry count.
    if (limits.size() != directory.entries.size())
        limits = format::entryLimits(directory.entries, directory.directoryStart);
    return limits[entry];
}

int CUnzArchive::close()
{
    if (file == nullptr) return UNZ_OK;
    const int closed = funcs.zclose_file(funcs.opaque, file);
    // Cleared even when closing failed, so the destructor does not close the handle again.
    file = nullptr;
    return closed == 0 ? UNZ_OK : UNZ_ERRNO;
}

bool CUnzArchive::readAt(std::uint64_t offset, void* buffer, std::size_t size)
{
    if (file == nullptr) return false;
    if (funcs.zseek64_file(funcs.opaque, file, offset, ZLIB_FILEFUNC_SEEK_SET) != 0) return false;
    // minizip's count is an unsigned long, 32 bits on Windows.
    auto* target = static_cast<unsigned char*>(buffer);
    // Half the 32-bit range, 2147483647: a read of 5000000000 bytes takes two full pieces and one
    // of 705032706.
    constexpr std::size_t maxPiece = std::numeric_limits<std::uint32_t>::max() >> 1;
    while (size != 0) {
        const std::size_t piece = size < maxPiece ? size : maxPiece;
        // A short read fails the whole call, with the buffer possibly filled in part.
        if (funcs.zread_file(funcs.opaque, file, target, static_cast<uLong>(piece)) != piece) return false;
        target += piece;
        size -= piece;
    }
    return true;
}

} // namespace tessim::detail::unzcompat
