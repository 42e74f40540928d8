#pragma once

// Whether an archive's records are laid out as a sound archive's are: each entry's local record
// where its central header says, naming the same file with the same method, and its data ending
// before the next record begins. Forged layouts (many central headers over one local record, the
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

/// Why the local header `local` (its fixed part), followed by the stored name `localName` of
/// `localNameLength` bytes, does not belong to `entry`, whose stored name is `centralName`; null
/// when it does. Extra fields may differ between the two headers, and sizes and CRC are compared
/// only where the local header holds them (no data descriptor, no Zip64 marker), as every
/// common reader does.
const char* localHeaderMismatch(const CDirectoryEntry& entry, const unsigned char* centralName,
                                const CLocalHeader& local, const unsigned char* localName) noexcept;

} // namespace tessim::detail::format
