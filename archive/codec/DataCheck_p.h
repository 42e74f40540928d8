#pragma once

// The size-and-CRC check of an entry's data: what the archive states against what the data is.

#include <archive/stages/Stage_p.h>

#include <cstddef>
#include <cstdint>

namespace tessim::detail::codec {

/// The texts of the two ways in which an entry's data fails its check.
inline constexpr const char* crcMismatchText = "CRC mismatch: the entry's data is corrupt.";
inline constexpr const char* endedEarlyText =
    "The entry's data ends before the size that the archive states: it is corrupt.";
/// And the two ways in which it fails to end where the archive says.
inline constexpr const char* runsPastText =
    "The entry's data runs past the size that the archive states: it is corrupt.";
inline constexpr const char* notEndingText =
    "The entry's compressed data does not end where the archive states: it is corrupt.";

/// The CRC-32 of `size` bytes, continuing from `crc` (0 to begin). One engine's file defines it
/// (Crc32Isal.cpp or Crc32Zlib.cpp), chosen by CMake.
std::uint32_t updateCrc(std::uint32_t crc, const unsigned char* data, std::size_t size) noexcept;

/// Reads what `source` gives up to the entry's stated size, keeping the CRC of it.
class CDataCheck final : public IReadStage {
public:
    /// `crcStated` false: the archive states no CRC (AE-2 entries keep 0 there), and only the
    /// size is checked.
    CDataCheck(IReadStage& source, std::uint64_t statedSize, std::uint32_t statedCrc,
               bool crcStated = true) noexcept
        : source(source), remaining(statedSize), statedCrc(statedCrc), crcStated(crcStated)
    {
    }

    std::int64_t read(unsigned char* buffer, std::size_t size) override;

    /// At the end of reading: whether the data matched what the archive states. Only data read
    /// to its end is judged; a caller that stops early has no verdict against it.
    CStageResult verdict() const noexcept;
    /// Everything that the archive states has been read.
    bool isComplete() const noexcept { return remaining == 0; }

private:
    IReadStage& source;
    std::uint64_t remaining;
    std::uint32_t statedCrc;
    bool crcStated;
    std::uint32_t crc = 0;
    bool endSeen = false;
};

} // namespace tessim::detail::codec
