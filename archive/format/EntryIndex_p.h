#pragma once

// Finding entries by name in about constant time: an index from each entry's cleaned path to
// its position in the central directory.

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace tessim::detail::format {

/// Where an entry's record lies: its offset in the central directory and its number in
/// archive order.
struct CEntryPosition {
    std::uint64_t directoryOffset = 0;
    std::uint64_t number = 0;
};

/// Gives exactly the answers of a linear search with compareEntryNames — the first entry in
/// archive order whose cleaned path equals the sought one — without cleaning every stored name
/// again on every lookup.
///
/// Where the linear search would compare raw bytes (a name whose cleaning throws), the index
/// does the same; where it cannot know the answer (the sought name does not clean, or the
/// entries were not all added), it says so and the caller searches linearly.
class CEntryIndex {
public:
    enum class Answer {
        Found,
        Absent,
        /// Only a linear search can tell.
        Unknown,
    };

    /// Empties the index; `expected` entries are to come (a hint only).
    void clear(std::uint64_t expected);
    /// Adds the entry at `position`; entries come in archive order.
    void add(const char* storedName, const CEntryPosition& position);
    /// Every entry of the archive has been added: what is not in the index is not in the archive.
    void markComplete() noexcept { complete = true; }

    /// The first entry whose name answers to `soughtName`, in `found`.
    [[nodiscard]] Answer find(const char* soughtName, CEntryPosition& found) const;

private:
    struct CRawName {
        std::string bytes;
        CEntryPosition position;
    };

    bool complete = false;
    std::unordered_map<std::wstring, CEntryPosition> byPath;
    /// Entries whose names could not be cleaned, in archive order.
    std::vector<CRawName> uncleanable;
};

} // namespace tessim::detail::format
