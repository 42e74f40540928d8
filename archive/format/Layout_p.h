#pragma once

// Whether an archive's records are laid out as a sound archive's are: each entry's local record
// where its central header says, with the same method, and its data ending before the next
// record begins. Forged layouts (many central headers over one local record, the
// overlapping "zip bomb") and headers that contradict each other are refused here.

#include "CentralHeaders_p.h"
#include "Headers_p.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tessim::detail::format {

/// For each entry, where the bytes that it may occupy end: the next entry's local header, or the
/// central directory after the last one. Entries that share a local header get their own offset,
/// so that nothing of them fits. `directoryOffset` is where the central directory starts.
std::vector<std::uint64_t> entryLimits(const std::vector<CDirectoryEntry>& entries,
                                       std::uint64_t directoryOffset);

/// Why the local header `local` (its fixed part) does not belong to `entry`; null when it does.
/// The method must be the same; sizes and CRC are compared only where the local header holds
/// them (no data descriptor, no Zip64 marker). Extra fields may differ, and so may the names:
/// Python's zipfile rewrites a central directory with names encoded anew (an archive of Info-ZIP
/// given a comment by Python), which Python and 7-Zip read and Info-ZIP's unzip reads with a
/// warning, under the central name, as this reader does.
const char* localHeaderMismatch(const CDirectoryEntry& entry, const CLocalHeader& local) noexcept;

} // namespace tessim::detail::format
