#pragma once

// The data-descriptor form of an entry, which minizip 1.1 does not write: general-purpose bit 3
// set, the local header's CRC and sizes zero (its Zip64 field's sizes too), a signed data
// descriptor after the data, the true values in the central directory. The form lets an entry
// be written without going back to its local header once its data has begun: traditionally
// encrypted entries take their check byte from the DOS time instead of the CRC and stream, and
// an archive can be written to a sink that cannot seek (CForwardOnlyFile).
//
// minizip still seeks back to the local header to write the CRC and sizes when it closes the
// entry; those writes are dropped (CFileTracker::seal), so that the header stays what it was
// when it was made final, before the first byte of data.

#include "FileTracker_p.h"
#include "ForwardOnlyFile_p.h"

#include <zip.h>

#include <cstddef>
#include <cstdint>

namespace tessim::detail::zipcompat {

/// The DOS date (high half) and time (low half) that minizip stores for `info`: its dosDate when
/// set, else its split date as minizip packs it.
uLong dosDateTimeOf(const zip_fileinfo& info) noexcept;

/// One entry in the data-descriptor form on one minizip handle, from the local header to the
/// descriptor.
class CDescriptorForm {
public:
    /// `forwardOnly`: the archive's file when it cannot seek, else null. Both must outlive the
    /// form.
    CDescriptorForm(CFileTracker& tracker, CForwardOnlyFile* forwardOnly) noexcept
        : tracker(tracker), forwardOnly(forwardOnly)
    {
    }

    /// Before minizip writes the local header, which begins at `headerAt`: a forward-only file
    /// holds it from here until it is final.
    void begin(ZPOS64_T headerAt);
    /// Once minizip has written the local header, `headerLength` bytes in all; `zip64Field`: it
    /// ends in minizip's Zip64 extra field, and the descriptor then has 8-byte sizes.
    void opened(std::size_t headerLength, bool zip64Field) noexcept;
    bool isActive() const noexcept { return active; }
    bool isHeaderFinal() const noexcept { return headerFinal; }
    ZPOS64_T getHeaderAt() const noexcept { return headerAt; }

    /// Makes the local header final, before the entry's data: its CRC and sizes zero (minizip
    /// leaves the sizes marked for Zip64), the header sealed against minizip's late writes and,
    /// on a forward-only file, let go to the sink. Anything else the header is to say must be
    /// in it already. ZIP_OK or ZIP_ERRNO.
    [[nodiscard]] int makeHeaderFinal();
    /// After minizip has closed the entry, at its end: ends the seal and measures the compressed
    /// size from where the data began. ZIP_OK or ZIP_ERRNO.
    [[nodiscard]] int closed();
    /// The entry's compressed size, once closed() has measured it.
    std::uint64_t getCompressedSize() const noexcept { return compressedSize; }
    /// Whether the header still ends in minizip's Zip64 field, whose presence gives the
    /// descriptor 8-byte sizes.
    bool hasZip64Field() const noexcept { return zip64Sizes; }
    /// The header's Zip64 field has become something else (on a seekable file, where the entry
    /// turned out to need none): the descriptor has 4-byte sizes.
    void dropZip64Field() noexcept { zip64Sizes = false; }
    /// Writes the descriptor at the entry's end, with `crc`, `uncompressedSize` and the measured
    /// compressed size. ZIP_OK or ZIP_ERRNO.
    [[nodiscard]] int writeDescriptor(std::uint32_t crc, std::uint64_t uncompressedSize);
    /// Whether the header may still be changed after the data: only on a seekable file.
    bool canGoBack() const noexcept { return forwardOnly == nullptr; }

    /// Ends the form: nothing is sealed any more and nothing held for it.
    void reset() noexcept;

private:
    CFileTracker& tracker;
    CForwardOnlyFile* forwardOnly;
    bool active = false;
    bool headerFinal = false;
    bool zip64Sizes = false;
    ZPOS64_T headerAt = 0;
    std::size_t headerLength = 0;
    std::uint64_t compressedSize = 0;
};

} // namespace tessim::detail::zipcompat
