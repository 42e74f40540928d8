#include "Layout_p.h"

#include "Records_p.h"

#include <algorithm>
#include <numeric>

namespace tessim::detail::format {

std::vector<std::uint64_t> entryLimits(const std::vector<CDirectoryEntry>& entries,
                                       std::uint64_t directoryOffset)
{
    std::vector<std::size_t> order(entries.size());
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::sort(order.begin(), order.end(), [&entries](std::size_t a, std::size_t b) {
        return entries[a].localHeaderOffset < entries[b].localHeaderOffset;
    });
    std::vector<std::uint64_t> limits(entries.size(), directoryOffset);
    for (std::size_t k = 0; k < order.size(); ++k) {
        const std::uint64_t own = entries[order[k]].localHeaderOffset;
        const bool sharedBefore = k > 0 && entries[order[k - 1]].localHeaderOffset == own;
        const bool sharedAfter = k + 1 < order.size() && entries[order[k + 1]].localHeaderOffset == own;
        if (sharedBefore || sharedAfter)
            limits[order[k]] = std::min(own, directoryOffset);
        else if (k + 1 < order.size())
            limits[order[k]] = std::min(directoryOffset, entries[order[k + 1]].localHeaderOffset);
    }
    return limits;
}

const char* localHeaderMismatch(const CDirectoryEntry& entry, const CLocalHeader& local) noexcept
{
    if (local.signature != localHeaderSignature) return "The entry's local header is missing or damaged.";
    if (local.method != entry.method)
        return "The entry's local header gives another compression method than its central "
               "directory record: the archive is forged or corrupt.";
    if ((local.flags & flagDataDescriptor) == 0) {
        const auto differs = [](std::uint32_t localValue, std::uint64_t centralValue) {
            return localValue != zip64Marker32 && localValue != centralValue;
        };
        if (local.crc != entry.crc || differs(local.compressedSize, entry.compressedSize)
            || differs(local.uncompressedSize, entry.uncompressedSize))
            return "The entry's local header gives another CRC or size than its central directory "
                   "record: the archive is forged or corrupt.";
    }
    return nullptr;
}

} // namespace tessim::detail::format
